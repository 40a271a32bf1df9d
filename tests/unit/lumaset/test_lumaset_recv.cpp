#include <atomic>
#include <cstring>
#include <thread>

#include "lumaset/lumaset_recv.h"
#include "lumaset_fixture.h"

using namespace lutest;

namespace {

std::vector<Bytes> *g_seen;

void observe(const uint8_t *f, int n) {
    if (g_seen) g_seen->push_back(Bytes(f, f + n));
}

// An AT+MDATA report: byte 9 the range, byte 13 the address, byte 15 the kind, then `status`.
Bytes mdata(uint8_t addr, uint8_t kind, Bytes status, uint8_t range = 0x00) {
    Bytes f = bytes("AT+MDATA");
    f.push_back(0x01);   // 8
    f.push_back(range);  // 9
    for (int i = 10; i < 13; ++i) f.push_back(0);
    f.push_back(addr);  // 13
    f.push_back(0x00);  // 14
    f.push_back(kind);  // 15
    return cat(f, status);
}

class Recv : public Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        g_seen = &seen;
        lumaset_recv_observer_set(observe);
    }
    void TearDown() override {
        lumaset_recv_observer_set(nullptr);
        g_seen = nullptr;
        Link::TearDown();
    }
    // One read, then the line goes quiet.
    void feed(const Bytes &b) {
        lumaset_uart_data_check(b.data(), int(b.size()));
        lumaset_uart_data_flush();
    }
    std::vector<Bytes> seen;
};

Bytes part(const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
}

}  // namespace

// Frames are cut by their lengths whatever the reads: split across reads, back to back, after
// noise. The 26- and 30-byte reports that follow another frame arrive whole.
TEST_F(Recv, FramesAreCutByTheirLengthsAcrossReads) {
    device(12, "aabbccddee12", "46745");  // 22-byte report
    device(20, "aabbccddee20", "58235");  // 30
    device(21, "aabbccddee21", "49451");  // 26
    const Bytes ackctrl = bytes("AT+ACKCTRL"), ackmon = bytes("AT+ACKMON");
    const Bytes light = mdata(12, 0x01, {1, 2, 3, 4, 5, 6});
    const Bytes r30 = mdata(20, 0x01, Bytes(14, 0x30));
    const Bytes r26 = mdata(21, 0x01, Bytes(10, 0x26));
    const Bytes scene = cat(bytes("AT+SCENE"), {2, 1, 3, 5});
    ASSERT_EQ(r30.size(), 30u);
    ASSERT_EQ(r26.size(), 26u);
    const Bytes stream = cat(cat(cat(cat(ackctrl, r30), r26), cat(light, scene)), ackmon);
    const std::vector<Bytes> all = {ackctrl, r30, r26, light, scene, ackmon};
    struct Case {
        const char *name;
        std::vector<Bytes> reads;
        std::vector<Bytes> frames;
    } cases[] = {
        {"ack then 30-byte report", {cat(ackctrl, r30)}, {ackctrl, r30}},
        {"report then 26-byte report", {cat(light, r26)}, {light, r26}},
        {"report split in its header", {part(light, 0, 10), part(light, 10, 99)}, {light}},
        {"name split", {part(ackmon, 0, 2), part(ackmon, 2, 99)}, {ackmon}},
        {"split before the address",
         {part(r30, 0, 12), part(r30, 12, 29), part(r30, 29, 99)},
         {r30}},
        {"leading noise", {cat(bytes("\x01zz\xff"), ackmon)}, {ackmon}},
        {"noise between frames", {cat(cat(ackctrl, Bytes{0x00, 0x07}), ackmon)}, {ackctrl, ackmon}},
        {"whole stream in one read", {stream}, all},
        {"no frame", {bytes("garbage AT-")}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        for (const auto &r : c.reads) lumaset_uart_data_check(r.data(), int(r.size()));
        EXPECT_EQ(seen, c.frames);  // complete before the line goes quiet
        lumaset_uart_data_flush();
        EXPECT_EQ(seen, c.frames);
        EXPECT_EQ(lumaset_uart_data_pending(), 0u);
    }
    // the stream byte by byte
    seen.clear();
    for (uint8_t b : stream) lumaset_uart_data_check(&b, 1);
    EXPECT_EQ(seen, all);
    // and the reports reached the status path with their types' lengths
    statuses.clear();
    feed(cat(ackctrl, r30));
    feed(cat(light, r26));
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].size(), 25u);
    EXPECT_EQ(statuses[2].size(), 21u);
}

// A pause of the line inside a report of known length does not end it; one after a frame of
// unknown length does.
TEST_F(Recv, APauseInsideAReportOfKnownLengthDoesNotCutIt) {
    device(20, "aabbccddee20", "58235");  // 30-byte report
    const Bytes r30 = mdata(20, 0x01, Bytes(14, 0x30));
    const Bytes stranger = mdata(77, 0x01, {1, 2, 3});
    for (size_t at : {5, 12, 20, 29}) {
        SCOPED_TRACE(at);
        seen.clear();
        lumaset_uart_data_check(r30.data(), int(at));
        lumaset_uart_data_quiet();
        EXPECT_TRUE(seen.empty());
        lumaset_uart_data_check(r30.data() + at, int(r30.size() - at));
        EXPECT_EQ(seen, std::vector<Bytes>{r30});
    }
    seen.clear();
    lumaset_uart_data_check(stranger.data(), int(stranger.size()));
    lumaset_uart_data_quiet();
    EXPECT_EQ(seen, std::vector<Bytes>{stranger});
    EXPECT_EQ(lumaset_uart_data_pending(), 0u);
}

// A frame whose length is not known (a report of a device not in the table, a frame of another
// name) ends at the next frame or when the line goes quiet; one never exceeds its buffer.
TEST_F(Recv, FramesOfUnknownLength) {
    const Bytes stranger = mdata(77, 0x01, {1, 2, 3});
    const Bytes other = cat(bytes("AT+XYZ"), {1, 2});
    lumaset_uart_data_check(stranger.data(), int(stranger.size()));
    lumaset_uart_data_check(other.data(), int(other.size()));
    EXPECT_EQ(seen, std::vector<Bytes>{stranger});
    lumaset_uart_data_flush();
    EXPECT_EQ(seen, (std::vector<Bytes>{stranger, other}));

    seen.clear();
    feed(cat(bytes("AT+XYZ"), Bytes(200, 0x11)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), size_t(LU_FRAME_MAX));
    // more than the accumulator holds in one read: nothing is lost
    seen.clear();
    Bytes huge;
    for (int i = 0; i < 300; ++i) huge = cat(huge, bytes("AT+ACKMON"));  // 2700 bytes
    feed(huge);
    EXPECT_EQ(seen.size(), 300u);
}

// Acknowledgements finish the lu_queue head only at their exact length.
TEST_F(Recv, AcknowledgementsNeedTheirLength) {
    struct Case {
        std::function<int()> queue;
        Bytes ack;
        bool finishes;
    } cases[] = {
        {at_pairstop_msg_add_queue, bytes("AT+ACKSTOP"), false},
        {at_pairstop_msg_add_queue, bytes("AT+ACKSTOP\x01"), true},
        {at_monitor_msg_add_queue, bytes("AT+ACKMON"), true},
        {at_monitor_msg_add_queue, bytes("AT+ACKMO"), false},
        {at_pairstart_msg_add_queue, bytes("AT+ACKSTART"), true},
        {at_monitor_msg_add_queue, bytes("AT+ACKSTART"), false},  // answers another command
    };
    for (const auto &c : cases) {
        lumaset_link_reset();
        ASSERT_EQ(c.queue(), 0);
        lumaset_tm_100ms_edit([](tm_100ms_t &t) { t.Msg_Send_Time = 0x4002; });
        feed(c.ack);
        lumaset_msg_queue head = lumaset_queue_snapshot(LU_QUEUE);
        EXPECT_EQ(head.msg[head.send_index].repeat_times == 0, c.finishes) << c.ack.size();
        EXPECT_EQ(lumaset_tm_100ms_get().Msg_Send_Time == 0, c.finishes);
    }
}

// AT+ACKTYPE of 10 bytes queues AT+MONITOR whatever the head; a shorter one nothing.
// AT+PAIRSUCC reports the pairing and queues AT+PAIRSAVE; AT+ACKSAVE queues stop and monitor.
TEST_F(Recv, ModuleStartAndPairing) {
    at_pairstart_msg_add_queue();
    feed(bytes("AT+ACKTYPE"));
    lumaset_msg_queue q = lumaset_queue_snapshot(LU_QUEUE);
    ASSERT_EQ(q.save_count, 2);
    EXPECT_STREQ(q.msg[1].atcmd, "AT+MONITOR ");
    EXPECT_EQ(q.msg[0].repeat_times, 1);
    feed(bytes("AT+ACKTYP"));  // cut short by a quiet line
    EXPECT_EQ(lumaset_queue_snapshot(LU_QUEUE).save_count, 2);

    // a joined device is news only while a pairing runs (AT+PAIRSTART sent, AT+PAIRSTOP not yet)
    lumaset_link_reset();
    feed(bytes("AT+PAIRSUCC"));
    EXPECT_TRUE(pairs.empty());
    EXPECT_EQ(lumaset_queue_count(LU_QUEUE), 0);
    at_pairstart_msg_add_queue();
    serve();  // AT+PAIRSTART goes out
    feed(bytes("AT+ACKSTART"));
    run(1);  // and is finished
    ASSERT_EQ(lumaset_queue_count(LU_QUEUE), 0);
    feed(bytes("AT+PAIRSUCC"));
    EXPECT_EQ(pairs, std::vector<int>{1});
    feed(bytes("AT+ACKSAVE"));
    q = lumaset_queue_snapshot(LU_QUEUE);
    ASSERT_EQ(q.save_count, 3);
    auto at = [&](int k) { return q.msg[(q.send_index + k) % LU_QUEUE_SIZE]; };
    EXPECT_STREQ(at(0).atcmd, "AT+PAIRSAVE");
    EXPECT_EQ(at(0).repeat_times, 0);  // acknowledged
    EXPECT_STREQ(at(1).atcmd, "AT+PAIRSTOP");
    EXPECT_STREQ(at(2).atcmd, "AT+MONITOR ");
    run(10);  // AT+PAIRSTOP goes out: the pairing is over
    feed(bytes("AT+PAIRSUCC"));
    EXPECT_EQ(pairs, std::vector<int>{1});
}

// A scene-set message answered by its light goes out once and gives 200; nothing more follows.
TEST_F(Recv, AnsweredSceneSetGives200Once) {
    device(7, "aabbccddee07", "46745");
    const uint8_t cmd[] = {0x80};
    ASSERT_EQ(at_scene_msg_add_queue(0x0102, 7, cmd, 1, "req-7"), 0);
    serve();
    ASSERT_EQ(sent.size(), 1u);
    // the light confirms twice within the gap: one request, one result
    feed(mdata(7, 0x12, {0, 0, 0, 0, 0, 0}));
    feed(mdata(7, 0x12, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(results, (std::vector<Result>{{LU_SCENE_SET, "req-7", 200}}));
    run(40);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(lumaset_queue_snapshot(LU_SCENE_QUEUE).save_count, 0);
    EXPECT_TRUE(statuses.empty());  // a confirmation is not a status report
}

// A light's report of kind 0x12 confirms the scene-bind head addressed to it at once; a scene
// switch's confirmation answers with the bind or unbind result.
TEST_F(Recv, ConfirmationsOfTheBindRing) {
    device(17, "aabbccddee17", "46745");
    device(18, "aabbccddee18", "59763");
    at_scene_msg_bind_queue(5, 2, 17, "light");
    feed(mdata(17, 0x12, {0, 0, 0, 0, 0, 0}));
    at_scene_msg_unbind_queue(5, 2, 18, "switch");
    serve();
    run(12);  // the confirmed head is finished and the next one goes out
    feed(mdata(18, 0x02, {0, 0, 0, 0}));
    EXPECT_EQ(results, (std::vector<Result>{{LU_SCENE_SET, "light", 200},
                                            {LU_SCENE_UNBIND, "switch", 200}}));
}

// Status reports are normalised per device type; the device comes on line and its polls are
// cleared.
TEST_F(Recv, StatusReportsAreNormalised) {
    device(12, "aabbccddee12", "46745", 0);
    device(261, "aabbccdde261", "57425", 1);
    feed(mdata(12, 0x01, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xEE, 0xEE}));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0],
              cat(bytes("AT+MDATA"), {12, 0, 0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    std::vector<host_lumaset_devcie_info_t> rows;
    ASSERT_EQ(lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, "ADDR", 12, &rows), 1);
    EXPECT_EQ(rows[0].online, 1);
    EXPECT_EQ(polls, std::vector<uint16_t>{12});

    // the upper range: address 256 + byte 13, bytes 15-21 whatever the type
    feed(mdata(5, 0x01, {1, 2, 3, 4, 5, 6, 7}, 0xC1));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(status_addrs[1], 261);
    EXPECT_EQ(statuses[1].size(), 17u);

    // a report too short for its type is not reported but still counts as a sign of life
    feed(mdata(12, 0x01, {1, 2}));
    EXPECT_EQ(statuses.size(), 2u);
    EXPECT_EQ(polls.size(), 3u);
    // bytes beyond the type's report are not part of it, nor a frame of their own
    feed(cat(mdata(12, 0x01, {1, 2, 3, 4, 5, 6}), Bytes(30, 1)));
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[2].size(), 17u);
    EXPECT_EQ(polls.size(), 4u);
}

// A device that was deleted but still reports is told again to leave the mesh.
TEST_F(Recv, DeletedDevicesAreResetAgain) {
    host_delete_info_t cube{33, "aabbccddee33", "48699"}, lamp{34, "aabbccddee34", "46745"};
    ASSERT_EQ(lumaset_delete_sql_table_insert(LU_DELETE_DB, LU_DELETE_TABLE, &cube), 1);
    ASSERT_EQ(lumaset_delete_sql_table_insert(LU_DELETE_DB, LU_DELETE_TABLE, &lamp), 1);
    feed(mdata(33, 0x01, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(lumaset_queue_snapshot(LU_QUEUE).save_count, 4);  // two calls, two copies each
    EXPECT_TRUE(log.contains("[LUMASET]device is unknown cube equipment"));
    feed(mdata(34, 0x01, {1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(lumaset_queue_snapshot(LU_RETRY_QUEUE).save_count, 10);
    feed(mdata(35, 0x01, {1, 2, 3, 4, 5, 6, 7}));  // neither known nor deleted: dropped
    EXPECT_EQ(lumaset_queue_snapshot(LU_RETRY_QUEUE).save_count, 10);
    EXPECT_TRUE(statuses.empty());
}

// The module's MAC is taken from the one AT+RSPC that answers each AT+TYPE; others are junk.
TEST_F(Recv, ModuleMacFromRspc) {
    const Bytes rspc = cat(bytes("AT+RSPC"), {0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    const Bytes other = cat(bytes("AT+RSPC"), {0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    feed(rspc);  // the host did not ask
    EXPECT_EQ(lumaset_get_lumaset_mac(), "");
    at_type_msg_add_queue();
    serve();
    feed(cat(bytes("AT+RSPC"), {1, 2, 3}));  // too short: still waited for
    feed(rspc);
    EXPECT_EQ(lumaset_get_lumaset_mac(), "123456789abc");
    feed(other);
    EXPECT_EQ(lumaset_get_lumaset_mac(), "123456789abc");
}

// Panel scenes: the default-scene handler, the second-kind event once per change, echo
// suppression of scenes the host sent itself, default scene ids.
TEST_F(Recv, SceneBroadcasts) {
    auto scene = [](uint8_t kind, uint8_t a, uint8_t b, uint8_t c) {
        return cat(bytes("AT+SCENE"), {kind, a, b, c});
    };
    feed(scene(2, 0x01, 0x03, 0x05));
    feed(scene(2, 0x01, 0x03, 0x05));
    EXPECT_EQ(defaults, (std::vector<uint32_t>{0x010305, 0x010305}));
    EXPECT_EQ(panel2, std::vector<uint32_t>{0x010305});
    EXPECT_EQ(panel1, (std::vector<uint32_t>{0x010305, 0x010305}));
    run(20);  // the remembered scene is forgotten after a second
    feed(scene(2, 0x01, 0x03, 0x05));
    EXPECT_EQ(panel2.size(), 2u);

    send_scene_id_add(0x000707);
    feed(scene(2, 0x00, 0x07, 0x07));
    EXPECT_EQ(panel1.size(), 3u);  // the host's own scene is not echoed
    feed(scene(2, 0x00, 0x00, 0x0C));
    EXPECT_EQ(lumaset_default_scene_get(), 0x0Cu);
    feed(scene(2, 0x00, 0x09, 0x01));  // ignored entirely
    EXPECT_EQ(defaults.size(), 5u);
    feed(scene(2, 0x00, 0x01, 0x02));  // factory test scene: the test frame is queued
    EXPECT_STREQ(lumaset_queue_snapshot(LU_QUEUE).msg[0].atcmd, "AT+CTRL");
}

// AT+ACKIHG answers an AT+IHG frame: it finishes an AT+IHG head of the plain or retry ring, not
// an AT+BYPASS head (AT+ACKBYP answers that) and not a scene message, which waits for its device.
TEST_F(Recv, AckIhgFinishesTheFrameItAnswers) {
    const uint8_t cmd[] = {1};
    const uint16_t polls_of[] = {10, 11};
    struct Case {
        std::function<int()> queue;
        lumaset_queue_id q;
        int repeat_after;
    } cases[] = {
        {[&] { return at_ctrl_msg_add_queue(7, cmd, 1); }, LU_QUEUE, 0},
        {[] { return at_other_roomset_msg_add_queue(2, 7); }, LU_RETRY_QUEUE, 0},
        {[&] { return at_bypass_list_msg_add_queue(polls_of, 2); }, LU_QUEUE, 1},
        {[] { return at_scene_msg_bind_queue(5, 1, 7, "b"); }, LU_SCENE_BIND_QUEUE, 3},
    };
    for (const auto &c : cases) {
        lumaset_link_reset();
        ASSERT_EQ(c.queue(), 0);
        feed(bytes("AT+ACKIHG"));
        lumaset_msg_queue r = lumaset_queue_snapshot(c.q);
        EXPECT_EQ(r.msg[r.send_index].repeat_times, c.repeat_after) << r.msg[r.send_index].atcmd;
    }
}

// Builders on several threads, the service, the tick, the timeout actions and the receive path
// all at once: every message is served and the rings end empty (run under ThreadSanitizer too).
TEST_F(Recv, ThreadsShareTheRings) {
    fcntl(sp[0], F_SETFL, O_NONBLOCK);
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    const int n = 30;
    producers.emplace_back([] {
        for (int i = 0; i < n; ++i) at_monitor_msg_add_queue();
    });
    producers.emplace_back([] {
        for (int i = 0; i < n; ++i) at_ctrl_reset_msg_add_queue(uint16_t(i));
    });
    producers.emplace_back([] {
        for (int i = 0; i < n; ++i) at_scene_msg_bind_queue(uint32_t(i), 1, 7, "b");
    });
    producers.emplace_back([this, &done] {
        while (!done) {
            feed(bytes("AT+ACKMONAT+ACKIHG"));
            send_scene_id_add(5);
        }
    });
    std::thread tick([&] {
        while (!done) lumaset_timer_cb();
    });
    std::thread check([&] {
        while (!done) lumaset_event_timeout_handle();
    });
    std::thread serve([&] {
        while (!done) {
            lumaset_msg_queue_check();
            written();
        }
    });
    auto empty = [] {
        for (lumaset_queue_id q : {LU_QUEUE, LU_SCENE_BIND_QUEUE, LU_SCENE_QUEUE, LU_RETRY_QUEUE})
            if (lumaset_queue_snapshot(q).save_count) return false;
        return true;
    };
    for (int i = 0; i < 3; ++i) producers[size_t(i)].join();
    bool drained = testkit::eventually(empty, std::chrono::seconds(60));
    done = true;
    producers[3].join();
    tick.join();
    check.join();
    serve.join();
    EXPECT_TRUE(drained);
}

// The normalised frame's length for each device type.
TEST_F(Recv, NormalisedLengthPerType) {
    const struct {
        const char *mid;
        size_t len;
    } cases[] = {{"58854", 15}, {"59763", 15}, {"44338", 18}, {"37665", 18},
                 {"49451", 21}, {"46745", 17}, {"49644", 17}, {"57425", 14},
                 {"41952", 14}, {"40368", 16}, {"48699", 16}, {"46978", 13},
                 {"50306", 13}, {"58235", 25}, {"38664", 12}, {"11111", 0}};
    uint8_t addr = 50;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mid);
        device(++addr, "m", c.mid);
        statuses.clear();
        feed(mdata(addr, 0x01, Bytes(23, 0x5A)));  // 39 bytes: enough for every type
        if (c.len == 0) {
            EXPECT_TRUE(statuses.empty());
            continue;
        }
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].size(), c.len);
        EXPECT_EQ(statuses[0][8], addr);
        EXPECT_EQ(statuses[0][10], 0x01);
        EXPECT_EQ(statuses[0].back(), 0x5A);
    }
}

// Scene-ring traffic no app request waits for (a colour gradient, group control, a scene delete)
// gives no scene result, whether the light confirms it or not.
TEST_F(Recv, SceneRingTrafficWithoutARequestGivesNoResult) {
    device(9, "aabbccddee09", "46745");
    const uint8_t on[] = {0x80};
    const struct {
        const char *name;
        std::function<int()> queue;
    } cases[] = {
        {"colour gradient", [] { return at_led_color_ctrl_msg_add_queue(9, 5, 3); }},
        {"group control", [&] { return at_lumaset_all_ctrl_msg_add_queue(1, on, 1); }},
        {"scene delete", [] { return at_scene_msg_delete_queue(0x0102, 9); }},
    };
    for (const auto &c : cases) {
        for (bool confirmed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (confirmed ? " confirmed" : " unconfirmed"));
            lumaset_link_reset();
            results.clear();
            ASSERT_EQ(c.queue(), 0);
            serve();
            if (confirmed) feed(mdata(9, 0x12, {0, 0, 0, 0, 0, 0}));
            run(40);
            EXPECT_EQ(lumaset_queue_count(LU_SCENE_QUEUE), 0);
            EXPECT_TRUE(results.empty());
        }
    }
}
