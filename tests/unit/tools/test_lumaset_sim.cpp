#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kwobleparser.h"
#include "lumaset_sim.h"

namespace {

lusim_bytes bytes(const std::string &s) {
    return lusim_bytes(s.begin(), s.end());
}
lusim_bytes cat(lusim_bytes a, const lusim_bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Sim : testing::Test {
    std::vector<std::string> log;
    lumaset_sim sim{[this](const std::string &s) { log.push_back(s); }};
    bool logged(const std::string &needle) const {
        for (const auto &l : log)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::vector<lusim_bytes> host(const lusim_bytes &b) {
        return sim.from_host(b.data(), b.size());
    }
    std::vector<lusim_bytes> ihg(const uint8_t *p, int n) {
        return host(cat(cat(bytes("AT+IHG"), {uint8_t(n)}), lusim_bytes(p, p + n)));
    }
};

}  // namespace

// The module's answers to the host's commands, with the lengths the host accepts.
TEST_F(Sim, AcknowledgesEachCommand) {
    struct Case {
        lusim_bytes in;
        std::vector<lusim_bytes> out;
    } cases[] = {
        {cat(bytes("AT+TYPE"), {0x2F, 0xAD, 0x2F, 0xAD}),
         {bytes("AT+ACKTYPE"),
          cat(bytes("AT+RSPC"), {0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC})}},
        {cat(bytes("AT+SETINFO"), {6, 1, 2, 3, 4, 1, 0}), {bytes("AT+ACKSET")}},
        {bytes("AT+PAIRSTART 7"), {bytes("AT+ACKSTART")}},
        {bytes("AT+PAIRSAVE"), {bytes("AT+ACKSAVE")}},
        {bytes("AT+PAIRSTOP"), {cat(bytes("AT+ACKSTOP"), {0})}},
        {bytes("AT+MONITOR 3"), {bytes("AT+ACKMON")}},
        {cat(bytes("AT+CTRL"), {4, 0x0B, 0, 0, 1}), {bytes("AT+ACKCTRL")}},
    };
    sim.set_mac("123456789abc");
    for (const auto &c : cases) EXPECT_EQ(host(c.in), c.out) << log.back();
    EXPECT_NE(log[0].find("rx AT+TYPE | 41 54 2b"), std::string::npos);
}

// Status reports carry each type's number of bytes; addresses above 255 use the upper range.
TEST_F(Sim, StatusReportsInEachTypesLayout) {
    sim.control("light 12 46745 on");
    sim.control("light 261 38664");
    lusim_bytes r = sim.mdata(12, 0x01);
    ASSERT_EQ(r.size(), 22u);
    EXPECT_EQ(lusim_bytes(r.begin(), r.begin() + 8), bytes("AT+MDATA"));
    EXPECT_EQ(r[9], 0x00);
    EXPECT_EQ(r[13], 12);
    EXPECT_EQ(r[15], 0x01);
    EXPECT_EQ(r[16], 0x80);  // on, full level
    lusim_bytes h = sim.mdata(261, 0x01);
    EXPECT_EQ(h.size(), 22u);  // the upper range carries six bytes whatever the type
    EXPECT_EQ(h[9], 0xC1);
    EXPECT_EQ(h[13], 5);
    EXPECT_EQ(sim.control("mdata 12 0x21"), std::vector<lusim_bytes>{sim.mdata(12, 0x21)});
}

// Mesh payloads are decoded: a scene binding is confirmed by the light, a status query answered
// for known lights only, a poll bitmap answered per address, a reset removes the light.
TEST_F(Sim, AnswersMeshPayloads) {
    sim.control("light 7 46745");
    uint8_t p[50];
    const uint8_t cmd[] = {0x80};
    int n = lumaset_scene_bind_device(0x0102, 7, cmd, 1, p, 50, 0);
    auto out = ihg(p, n);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], bytes("AT+ACKIHG"));
    EXPECT_EQ(out[1], sim.mdata(7, 0x12));
    EXPECT_TRUE(logged("rx AT+IHG scene_bind_device addr=7 scene=258"));

    const uint16_t addr = 8;
    n = lumaset_query_all_device_status_v2(&addr, 1, 79, p, 50);
    EXPECT_EQ(ihg(p, n).size(), 1u);  // a silent address: only the module's acknowledgement

    sim.control("light 10 46745");
    sim.control("light 13 46745");
    out = host(cat(bytes("AT+BYPASS"), {0x00, 0x40, 0x07, 0x00, 0x0A, 0x0B}));
    EXPECT_EQ(out,
              (std::vector<lusim_bytes>{bytes("AT+ACKBYP"), sim.mdata(10, 1), sim.mdata(13, 1)}));

    host(cat(bytes("AT+CTRL"), {0x04, 0x02, 10, 0x90}));
    EXPECT_EQ(sim.lights().count(10), 0u);
}

TEST_F(Sim, ControlLines) {
    EXPECT_EQ(sim.control("pair"), std::vector<lusim_bytes>{bytes("AT+PAIRSUCC")});
    EXPECT_EQ(sim.control("scene 0x010305"),
              std::vector<lusim_bytes>{cat(bytes("AT+SCENE"), {2, 1, 3, 5})});
    EXPECT_TRUE(sim.control("bogus").empty());
    EXPECT_TRUE(logged("control line not understood: bogus"));
}

// The devices keep their state as devices do: a control changes it and the report says so; a
// scene stored on a light is recalled by the scene's control; group control reaches the room.
TEST_F(Sim, DevicesKeepTheirState) {
    sim.control("light 7 46745");
    sim.control("light 8 47294");
    uint8_t p[50];
    auto control = [&](uint16_t addr, lusim_bytes cmd) {
        int n = lumaset_device_control(addr, cmd.data(), uint8_t(cmd.size()), p, 50, 0);
        return ihg(p, n);
    };
    auto level = [&] { return sim.mdata(7, 1)[16]; };
    EXPECT_EQ(level(), 0);
    auto out = control(7, {63, 0, 0, 0, 0xFF, 0xFF});  // 50 %
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1][16], 63);
    control(7, {0x80, 0, 0, 0, 100, 155});  // on, colour temperature kept at the level
    EXPECT_EQ(level(), 63);
    EXPECT_EQ(sim.mdata(7, 1)[20], 100);
    EXPECT_EQ(sim.mdata(7, 1)[21], 155);
    control(8, {0x05, 0x03});
    EXPECT_EQ(sim.mdata(8, 1)[16], 0x05);

    // scene memory: stored off, then recalled
    const uint8_t off[] = {0x00};
    int n = lumaset_scene_bind_device(0x0102, 7, off, 1, p, 50, 0);
    ihg(p, n);
    n = lumaset_scene_control(0x0102, p, 50, 0);
    out = ihg(p, n);
    ASSERT_EQ(out.size(), 2u);  // the acknowledgement, then the light's report of its change
    EXPECT_EQ(out[1][16], 0);
    n = lumaset_scene_control(0x0102, p, 50, 0);
    EXPECT_EQ(ihg(p, n).size(), 1u);  // nothing changed: nothing to report

    // group control: only the lights of the room
    sim.control("light 9 46745");
    n = lumaset_device_modify_roomId(9, 4, p, 50);
    ihg(p, n);
    const uint8_t on[] = {0x80};
    n = lumaset_group_control(4, -22486, on, 1, p, 50, 0);
    out = ihg(p, n);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1][13], 9);
    EXPECT_EQ(level(), 0);
}

// The host's frames are cut by their lengths however the reads split them.
TEST_F(Sim, HostFramesSplitAnywhere) {
    sim.control("light 7 46745");
    uint8_t p[50];
    const uint8_t cmd[] = {0x80, 0, 0, 0, 0xFF, 0xFF};
    int n = lumaset_device_control(7, cmd, sizeof cmd, p, 50, 0);
    lusim_bytes stream = cat(cat(bytes("AT+TYPE"), {0x2F, 0xAD, 0x2F, 0xAD}),
                             cat(cat(bytes("AT+IHG"), {uint8_t(n)}), lusim_bytes(p, p + n)));
    stream = cat(stream, cat(bytes("AT+CTRL"), {0x04, 0x0B, 0, 0, 1}));
    stream = cat(stream, bytes("AT+MONITOR 3"));
    lumaset_sim whole([](const std::string &) {});
    whole.control("light 7 46745");
    const auto expected = whole.from_host(stream.data(), stream.size());
    ASSERT_EQ(expected.size(), 6u);  // ACKTYPE, RSPC, ACKIHG, the report, ACKCTRL, ACKMON
    std::vector<lusim_bytes> got;
    for (uint8_t b : stream) {
        auto o = sim.from_host(&b, 1, false);
        got.insert(got.end(), o.begin(), o.end());
    }
    auto o = sim.from_host(nullptr, 0, true);
    got.insert(got.end(), o.begin(), o.end());
    EXPECT_EQ(got, expected);
}

// Modes: silence answers nothing; garbage is noise that never starts a frame; babble reports
// every device in turn.
TEST_F(Sim, Modes) {
    sim.control("light 3 46745");
    sim.control("light 5 47294");
    sim.control("mode silence");
    EXPECT_TRUE(host(bytes("AT+MONITOR 3")).empty());
    EXPECT_TRUE(logged("rx AT+MONITOR  | "));
    sim.control("mode garbage");
    for (int i = 0; i < 200; ++i) {
        lusim_bytes g = sim.noise();
        ASSERT_FALSE(g.empty());
        EXPECT_EQ(std::count(g.begin(), g.end(), uint8_t('A')), 0);
    }
    EXPECT_EQ(host(bytes("AT+MONITOR 3")), std::vector<lusim_bytes>{bytes("AT+ACKMON")});
    sim.control("mode babble 50");
    EXPECT_EQ(sim.babble_rate(), 50u);
    EXPECT_EQ(sim.babble(), sim.mdata(3, 1));
    EXPECT_EQ(sim.babble(), sim.mdata(5, 1));
    EXPECT_EQ(sim.babble(), sim.mdata(3, 1));
}
