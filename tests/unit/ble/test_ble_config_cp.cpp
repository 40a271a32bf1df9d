// The configuration service's text framing: answers cut into CP packets and MTU-sized
// notifications, and the phone's writes put back together into packets.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ble/ble_config_cp.h"
#include "core/tavo_log.h"
#include "testkit/testkit.h"

namespace {

std::string pack_packet(size_t pack_len) {
    std::string p;
    for (size_t i = 0; i < pack_len; ++i) p += "ABCDEFGHabcdefgh0123+/="[i % 23];
    return R"({"t":"pack","i":0,"uid":7,"pIn":1,"pack":")" + p + "\"}";
}

std::string member(const std::string &json, const char *name) {
    cJSON *j = cJSON_Parse(json.c_str());
    const cJSON *m = cJSON_GetObjectItem(j, name);
    std::string out = cJSON_IsString(m)   ? m->valuestring
                      : cJSON_IsNumber(m) ? std::to_string(m->valueint)
                                          : "";
    cJSON_Delete(j);
    return out;
}

std::string cp(int pins, int pin, const std::string &tag, const std::string &text) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "t", "CP");
    cJSON_AddNumberToObject(o, "pins", pins);
    cJSON_AddNumberToObject(o, "pin", pin);
    cJSON_AddStringToObject(o, "tag", tag.c_str());
    cJSON_AddStringToObject(o, "CP", text.c_str());
    char *s = cJSON_PrintUnformatted(o);
    std::string out = s;
    cJSON_free(s);
    cJSON_Delete(o);
    return out;
}

class CpTest : public ::testing::Test {
  protected:
    void SetUp() override { tavo_log_level_set(TAVO_LOG_INFO); }
    testkit::LogCapture log;
};

}  // namespace

TEST_F(CpTest, AnswersOver120BytesGoAsChunksOfAtMost50CharactersThatJoinBack) {
    EXPECT_EQ(ble_cp_outgoing(std::string(120, 'a')),
              std::vector<std::string>{std::string(120, 'a')});

    const std::string text(121, 'b');
    auto out = ble_cp_outgoing(text);
    ASSERT_EQ(out.size(), 3u);
    const std::string tag = member(out[0], "tag");
    EXPECT_EQ(tag.size(), 6u);
    std::vector<size_t> sizes;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(member(out[i], "t"), "CP");
        EXPECT_EQ(member(out[i], "pins"), "3");
        EXPECT_EQ(member(out[i], "pin"), std::to_string(i + 1));
        EXPECT_EQ(member(out[i], "tag"), tag);
        sizes.push_back(member(out[i], "CP").size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 21}));
    EXPECT_NE(ble_cp_outgoing(text)[0], out[0]) << "a new tag per message";

    // Texts that print longer than they are: every packet stays within 120 bytes, no UTF-8
    // sequence is cut, and the chunks join back to the text.
    const std::string hostile[] = {
        std::string(300, '"'),
        std::string(200, '\x01'),
        "\xe4\xbd\xa0\xe5\xa5\xbd " + std::string(60, 'x') + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80" +
            std::string(100, '\\'),
    };
    for (const auto &h : hostile) {
        for (const auto &p : ble_cp_outgoing(h)) {
            EXPECT_LE(p.size(), BLE_CP_DIRECT_MAX) << p;
            std::string part = member(p, "CP");
            EXPECT_LE(part.size(), BLE_CP_CHUNK_CHARS);
            EXPECT_FALSE(!part.empty() && (static_cast<unsigned char>(part[0]) & 0xC0) == 0x80);
        }
        std::string joined;
        for (const auto &p : ble_cp_outgoing(h)) joined += member(p, "CP");
        EXPECT_EQ(joined, h);
    }
}

// One whole JSON text per notification at every MTU: a text that fits goes as it is, a longer one
// as CP packets printed within the payload, and with a payload of 50 bytes or less nothing that
// needs CP packets goes at all.
TEST_F(CpTest, EachNotificationIsOneTextWithinThePayload) {
    const std::string small = R"({"t":"pack","pack":"ok"})";  // 25 bytes
    const std::string mid(110, 'm'), answer = pack_packet(400);
    enum How { dropped, whole, chunked };
    struct Case {
        size_t mtu;
        How small_how, mid_how, answer_how;
    } cases[] = {
        {23, dropped, dropped, dropped}, {50, whole, dropped, dropped},
        {51, whole, dropped, dropped},   {54, whole, dropped, dropped},
        {100, whole, chunked, chunked},  {122, whole, whole, chunked},
        {123, whole, whole, chunked},    {247, whole, whole, chunked},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mtu);
        const size_t payload = c.mtu - 3;
        auto check = [&](const std::string &text, How how) {
            auto out = ble_cp_outgoing(text, payload);
            if (how == dropped) {
                EXPECT_TRUE(out.empty());
                return;
            }
            if (how == whole) {
                EXPECT_EQ(out, std::vector<std::string>{text});
                return;
            }
            ASSERT_GT(out.size(), 1u);
            std::string joined;
            for (size_t i = 0; i < out.size(); ++i) {
                EXPECT_LE(out[i].size(), std::min(payload, BLE_CP_DIRECT_MAX)) << out[i];
                EXPECT_EQ(member(out[i], "t"), "CP");
                EXPECT_EQ(member(out[i], "pin"), std::to_string(i + 1));
                EXPECT_EQ(member(out[i], "pins"), std::to_string(out.size()));
                joined += member(out[i], "CP");
            }
            EXPECT_EQ(joined, text);
        };
        check(small, c.small_how);
        check(mid, c.mid_how);
        check(answer, c.answer_how);
    }
    // The narrowest payload that still carries a long answer: numbers of one digit leave one
    // character per packet, so more than nine packets cannot be printed within 51 bytes.
    EXPECT_EQ(ble_cp_outgoing(std::string(9, 'x') + std::string(112, 'y'), 51).size(), 0u);
    EXPECT_EQ(ble_cp_chunks(std::string(9, 'x'), "abcdef", 51).size(), 9u);
}

TEST_F(CpTest, PacketsSpreadOverWritesComeOutWholeAndInOrder) {
    ble_cp_receiver r;
    const std::string a = pack_packet(100), b = pack_packet(30);
    const std::string both = a + b;
    std::vector<std::string> got;
    for (size_t pos = 0; pos < both.size(); pos += 20) {
        auto out = r.feed(std::string_view(both).substr(pos, 20));
        got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(log.contains("data is incomplete,"));
    EXPECT_EQ(r.buffered(), 0u);

    // Braces inside the text do not end a packet early.
    const std::string braces = R"({"t":"pack","pack":"}{ \"}"})";
    EXPECT_EQ(r.feed(braces), std::vector<std::string>{braces});

    // Junk before a packet empties the buffer; the next packet is taken again.
    EXPECT_TRUE(r.feed("xx{\"t\":").empty());
    EXPECT_TRUE(log.contains("first byte isn't {"));
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_EQ(r.feed(a), std::vector<std::string>{a});
    // Neither pack nor CP.
    EXPECT_TRUE(r.feed(R"({"t":"hello"})").empty());

    // An abandoned packet does not swallow the packets after it: a write that starts a new one
    // drops it, however the new one is split.
    EXPECT_TRUE(r.feed(R"({"t":"pack","i":1,"pack":"AAAABBBB)").empty());
    for (const std::string &next : {a, b}) {
        std::vector<std::string> out;
        for (size_t pos = 0; pos < next.size(); pos += 20) {
            auto o = r.feed(std::string_view(next).substr(pos, 20));
            out.insert(out.end(), o.begin(), o.end());
        }
        EXPECT_EQ(out, std::vector<std::string>{next});
    }
    EXPECT_EQ(log.count("unfinished BLE packet of 34 bytes dropped: a new packet starts"), 1);
}

TEST_F(CpTest, ShuffledAndDuplicatedChunksMakeOneRequest) {
    const std::string packet = pack_packet(700);
    auto chunks = ble_cp_chunks(packet, "Ab3dE6");
    ASSERT_GT(chunks.size(), 10u);
    std::vector<std::string> sent = chunks;
    sent.insert(sent.end(), chunks.begin(), chunks.begin() + 3);  // three again
    std::mt19937 rng(7);
    std::shuffle(sent.begin(), sent.end(), rng);
    // The last copy of the last-needed chunk completes it; everything after is a new message
    // that stays partial.
    ble_cp_receiver r;
    std::vector<std::string> got;
    for (const auto &c : sent) {
        auto out = r.feed(c);
        got.insert(got.end(), out.begin(), out.end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], packet);
    EXPECT_LT(r.chunks_held(), 4);
}

TEST_F(CpTest, OutOfRangeChunksAreRefusedWithoutHarmingTheMessage) {
    ble_cp_receiver r;
    const std::string packet = pack_packet(60);  // 100-odd bytes: 3 chunks of 50
    auto chunks = ble_cp_chunks(packet, "tag123");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_TRUE(r.feed(chunks[0]).empty());
    const std::string bad[] = {
        cp(3, 0, "tag123", "x"),
        cp(3, 4, "tag123", "x"),
        cp(65, 1, "tag123", "x"),
        cp(0, 0, "tag123", "x"),
        R"({"t":"CP","pins":3,"pin":1.5,"tag":"tag123","CP":"x"})",
        R"({"t":"CP","pins":"3","pin":2,"tag":"tag123","CP":"x"})",
        R"({"t":"CP","pins":3,"pin":-2,"tag":"tag123","CP":"x"})",
        R"({"t":"CP","pins":3,"pin":2,"tag":"tag12","CP":"x"})",
        R"({"t":"CP","pins":3,"pin":2,"tag":"tag1234","CP":"x"})",
        R"({"t":"CP","pins":3,"pin":2,"CP":"x"})",
        R"({"t":"CP","pins":3,"pin":2,"tag":"tag123","CP":7})",
        R"({"t":"CP","pins":1e300,"pin":2,"tag":"tag123","CP":"x"})",
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b);
        log.clear();
        EXPECT_TRUE(r.feed(b).empty());
        EXPECT_TRUE(log.contains("Invalid JSON structure in CP pack"));
        EXPECT_EQ(r.chunks_held(), 1);
    }
    EXPECT_TRUE(r.feed(chunks[2]).empty());
    EXPECT_EQ(r.feed(chunks[1]), std::vector<std::string>{packet});
}

TEST_F(CpTest, ANewTagOrCountDropsTheUnfinishedMessage) {
    ble_cp_receiver r;
    const std::string old_packet = pack_packet(60), new_packet = pack_packet(90);
    auto old_chunks = ble_cp_chunks(old_packet, "oldtag");
    auto new_chunks = ble_cp_chunks(new_packet, "newtag");
    EXPECT_TRUE(r.feed(old_chunks[0]).empty());
    EXPECT_TRUE(r.feed(old_chunks[1]).empty());
    std::vector<std::string> got;
    for (const auto &c : new_chunks) {
        auto out = r.feed(c);
        got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(log.contains("unfinished chunked message oldtag (2 of 3) dropped"));
    // The old message's last chunk now starts a message of its own.
    EXPECT_TRUE(r.feed(old_chunks[2]).empty());
    EXPECT_EQ(got, std::vector<std::string>{new_packet});

    // Chunks that join into no JSON packet.
    ble_cp_receiver r2;
    EXPECT_TRUE(r2.feed(cp(2, 1, "abcdef", "no json ")).empty());
    EXPECT_TRUE(r2.feed(cp(2, 2, "abcdef", "here")).empty());
    EXPECT_TRUE(log.contains("holds no whole JSON packet"));
}

TEST_F(CpTest, OverLongInputIsDroppedWithAWarning) {
    ble_cp_receiver r;
    // An unfinished packet that grows past the request buffer.
    std::string big = "{\"pack\":\"" + std::string(BLE_RX_BUFFER_MAX, 'a');
    for (size_t pos = 0; pos < big.size(); pos += 244)
        r.feed(std::string_view(big).substr(pos, 244));
    EXPECT_TRUE(log.contains("BLE packet longer than 20479 bytes"));
    EXPECT_LT(r.buffered(), 244u * 2);
    r.clear();
    const std::string ok = pack_packet(10);
    EXPECT_EQ(r.feed(ok), std::vector<std::string>{ok});

    // A chunked message whose chunks add up past the limit.
    const std::string part(BLE_RX_BUFFER_MAX / 2 + 1, 'z');
    EXPECT_TRUE(r.feed(cp(3, 1, "bigbig", part)).empty());
    EXPECT_TRUE(r.feed(cp(3, 2, "bigbig", part)).empty());
    EXPECT_TRUE(log.contains("chunked message bigbig longer than 20479 bytes, dropped"));
    EXPECT_EQ(r.chunks_held(), 0);
}
