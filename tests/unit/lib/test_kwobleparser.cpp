/*
 * Checks the Kwoble payload builders and their decoder: each lumaset_* builder writes one
 * operation's bytes into a caller's buffer and returns the length, or -1 when it refuses. run()
 * puts every builder through one sentinel-filled buffer, so a test sees exactly the bytes that
 * were claimed and any stray write shows up. The built bytes are then passed to
 * kwoble_payload_decode, which must give back the opcode and the fields. Further tests cover
 * 24-bit scene ids, size limits and missing arguments, the stored network key, and malformed input
 * to the decoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kwobleparser.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Build = std::function<int(uint8_t *buf, int size)>;

// Command bytes shared by several builders; cases pass a count of 1, 2 or 3 to use a prefix of
// them.
const uint8_t kCmd[] = {0x11, 0x22, 0x33};
// Five bytes passed to the color-mode builder, either whole or with a count of 0.
const uint8_t kFlags[] = {0x82, 0x01, 0x04, 0x05, 0x06};
// A single 16-bit address; the query case expects it written high byte first, 0x01 then 0x23.
const uint16_t kAddr[] = {0x0123};

// Calls a builder with `size` as its limit while the stack buffer stays 8 bytes larger than
// KWOBLE_PAYLOAD_MAX, so a write past `size` lands on sentinel bytes the loop below can see. A
// negative return becomes an empty vector, which the size tests use as their sign of refusal.
Bytes run(const Build &b, int size = KWOBLE_PAYLOAD_MAX) {
    uint8_t buf[KWOBLE_PAYLOAD_MAX + 8];
    // 0xEE is the sentinel. The check starts at n, not at size, so bytes the builder was allowed
    // to use but did not claim must also stay as they were.
    memset(buf, 0xEE, sizeof buf);
    int n = b(buf, size);
    if (n < 0) return {};
    EXPECT_LE(n, size);
    // nothing past the returned length is touched
    for (size_t i = size_t(n); i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE) << i;
    return Bytes(buf, buf + n);
}

// One builder call, named for SCOPED_TRACE, with the exact bytes it must produce.
struct Case {
    const char *name;
    Build build;
    Bytes want;
};

}  // namespace

// Every operation's bytes as the header documents them, and each decodes back to its arguments.
TEST(Kwobleparser, ThirteenOperationsWriteTheDocumentedPayload) {
    // Multi-byte fields are expected high byte first: 0x1234 becomes 0x12 0x34 and 300 becomes
    // 0x01 0x2C. The group id -22486 is written as its 16-bit pattern, 65536 - 22486 = 43050 =
    // 0xA82A. Scene ids take three bytes, so 256 becomes 0x00 0x01 0x00. unbind_panel's last
    // argument 7 comes out as 0x01, so that flag is written as 0 or 1.
    const Case cases[] = {
        {"device_control",
         [](uint8_t *b, int n) { return lumaset_device_control(0x1234, kCmd, 3, b, n, 1); },
         {0x01, 0x12, 0x34, 0x01, 0x03, 0x11, 0x22, 0x33}},
        {"backlight",
         [](uint8_t *b, int n) { return lumaset_device_backlight_control_v2(7, 80, b, n); },
         {0x02, 0x00, 0x07, 80}},
        {"group_control",
         [](uint8_t *b, int n) { return lumaset_group_control(5, -22486, kCmd, 1, b, n, 0); },
         {0x03, 0x05, 0xA8, 0x2A, 0x00, 0x01, 0x11}},
        {"color_mode",
         [](uint8_t *b, int n) { return lumaset_device_color_mode(10, 3, kFlags, 5, b, n); },
         {0x04, 0x00, 0x0A, 0x03, 0x05, 0x82, 0x01, 0x04, 0x05, 0x06}},
        {"color_mode_none",
         [](uint8_t *b, int n) { return lumaset_device_color_mode(10, 3, kFlags, 0, b, n); },
         {0x04, 0x00, 0x0A, 0x03, 0x00}},
        {"modify_room",
         [](uint8_t *b, int n) { return lumaset_device_modify_roomId(300, 9, b, n); },
         {0x05, 0x01, 0x2C, 0x09}},
        {"query",
         [](uint8_t *b, int n) { return lumaset_query_all_device_status_v2(kAddr, 1, 79, b, n); },
         {0x06, 79, 0x01, 0x01, 0x23}},
        {"scene_bind_device",
         [](uint8_t *b, int n) {
             // Traced layout: opcode 0x07, scene 0x010203 in three bytes, 17 as 0x00 0x11, the
             // final 0 as one byte, the count 2, then the first two bytes of kCmd.
             return lumaset_scene_bind_device(0x010203, 17, kCmd, 2, b, n, 0);
         },
         {0x07, 0x01, 0x02, 0x03, 0x00, 0x11, 0x00, 0x02, 0x11, 0x22}},
        {"scene_remove_device",
         [](uint8_t *b, int n) { return lumaset_scene_remove_device(256, 999, b, n, 1); },
         {0x08, 0x00, 0x01, 0x00, 0x03, 0xE7, 0x01}},
        {"bind_panel",
         [](uint8_t *b, int n) { return lumaset_scene_bind_panel(12345, 15, 2, b, n, 0); },
         {0x09, 0x00, 0x30, 0x39, 0x00, 0x0F, 0x02, 0x00}},
        {"bind_super_panel",
         [](uint8_t *b, int n) { return lumaset_scene_bind_super_panel(1, 2, 3, b, n, 0); },
         {0x0A, 0x00, 0x00, 0x01, 0x00, 0x02, 0x03, 0x00}},
        {"unbind_panel",
         [](uint8_t *b, int n) {
             // All-ones inputs: 0xFFFFFF fills the three scene bytes and 65535 fills the next two.
             return lumaset_scene_unbind_panel(0xFFFFFF, 65535, 0x21, b, n, 7);
         },
         {0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x21, 0x01}},
        {"scene_control",
         [](uint8_t *b, int n) { return lumaset_scene_control(0x0705, b, n, 0); },
         {0x0C, 0x00, 0x07, 0x05, 0x00}},
    };
    // Each built payload must also decode, and the decoded opcode must equal the payload's first
    // byte.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes got = run(c.build);
        EXPECT_EQ(got, c.want);
        kwoble_payload p;
        ASSERT_EQ(kwoble_payload_decode(got.data(), int(got.size()), &p), 0);
        EXPECT_EQ(p.opcode, c.want[0]);
    }
    // A round trip with every field non-trivial, so decode is seen to fill scene, addr, is_long
    // and the command bytes, not only the opcode.
    kwoble_payload p;
    Bytes b = run([](uint8_t *buf, int n) {
        return lumaset_scene_bind_device(0xABCDEF, 300, kCmd, 3, buf, n, 1);
    });
    ASSERT_EQ(kwoble_payload_decode(b.data(), int(b.size()), &p), 0);
    EXPECT_EQ(p.scene, 0xABCDEFu);
    EXPECT_EQ(p.addr, 300);
    EXPECT_EQ(p.is_long, 1);
    EXPECT_EQ(Bytes(p.data, p.data + p.n), Bytes(kCmd, kCmd + 3));
}

// Scene ids keep 24 bits: n and n+256 (and n+65536) are different payloads; wider ids are refused.
TEST(Kwobleparser, SceneIdsKeepTheirWidth) {
    // Builds a bind_panel payload for `id` and returns the scene that decode reads back from it.
    auto scene_of = [](uint32_t id) {
        Bytes b = run(
            [id](uint8_t *buf, int n) { return lumaset_scene_bind_panel(id, 1, 0, buf, n, 0); });
        kwoble_payload p{};
        EXPECT_EQ(kwoble_payload_decode(b.data(), int(b.size()), &p), 0);
        return p.scene;
    };
    EXPECT_EQ(scene_of(5), 5u);
    // 5 + 256 differs from 5 only in the middle byte, and 5 + 65536 only in the top byte, so a
    // dropped byte would turn either result back into 5.
    EXPECT_EQ(scene_of(5 + 256), 261u);
    EXPECT_EQ(scene_of(5 + 65536), 65541u);
    uint8_t buf[KWOBLE_PAYLOAD_MAX];
    // 0x1000000 is the smallest id that needs 25 bits; each scene builder must return -1 for it.
    EXPECT_EQ(lumaset_scene_control(0x1000000, buf, sizeof buf, 0), -1);
    EXPECT_EQ(lumaset_scene_remove_device(0x1000000, 1, buf, sizeof buf, 0), -1);
    EXPECT_EQ(lumaset_scene_unbind_panel(0x1000000, 1, 0, buf, sizeof buf, 0), -1);
}

// A payload never runs past the buffer it was given: too small or a command that cannot fit in
// 50 bytes fails without writing beyond `size`.
TEST(Kwobleparser, RefusesWhatDoesNotFit) {
    uint8_t big[60] = {};
    // With a 5-byte header, 45 command bytes make exactly 50 bytes and are accepted; 46 would make
    // 51 and are refused.
    EXPECT_TRUE(run([&](uint8_t *b, int n) {
                    return lumaset_device_control(1, big, 45, b, n, 0);
                }).size() == 50);
    EXPECT_TRUE(run([&](uint8_t *b, int n) {
                    return lumaset_device_control(1, big, 46, b, n, 0);
                }).empty());
    // This builder's header is 8 bytes, so 43 command bytes would make 51.
    EXPECT_TRUE(run([&](uint8_t *b, int n) {
                    return lumaset_scene_bind_device(1, 1, big, 43, b, n, 0);
                }).empty());
    // a caller's smaller buffer is respected
    EXPECT_TRUE(
        run([](uint8_t *b, int n) { return lumaset_device_modify_roomId(1, 2, b, n); }, 3).empty());
    // modify_roomId writes 4 bytes: a 3-byte limit fails and a 4-byte limit succeeds.
    EXPECT_EQ(
        run([](uint8_t *b, int n) { return lumaset_device_modify_roomId(1, 2, b, n); }, 4).size(),
        4u);
    // missing arguments
    uint8_t buf[KWOBLE_PAYLOAD_MAX];
    EXPECT_EQ(lumaset_device_control(1, nullptr, 2, buf, sizeof buf, 0), -1);
    // A null output buffer is refused even when a nonzero size is given.
    EXPECT_EQ(lumaset_scene_control(1, nullptr, 50, 0), -1);
    EXPECT_EQ(lumaset_query_all_device_status_v2(nullptr, 1, 79, buf, sizeof buf), -1);
    // A zero address count is refused just like a null address list.
    EXPECT_EQ(lumaset_query_all_device_status_v2(kAddr, 0, 79, buf, sizeof buf), -1);
    EXPECT_EQ(lumaset_variable_init(nullptr, 0), -1);
}

// After lumaset_variable_init stores a 4-byte key, kwoble_network_key returns 1 and copies back
// the same bytes.
TEST(Kwobleparser, NetworkKeyIsKept) {
    uint8_t key[4];
    const uint8_t given[4] = {0x12, 0x34, 0xAB, 0xCD};
    ASSERT_EQ(lumaset_variable_init(given, 0), 0);
    EXPECT_EQ(kwoble_network_key(key), 1);
    EXPECT_EQ(Bytes(key, key + 4), Bytes(given, given + 4));
}

// The decoder refuses truncated, overlong and unknown payloads.
TEST(Kwobleparser, DecoderRefusesMalformedPayloads) {
    kwoble_payload p;
    // Each entry is a separate failure: empty input, opcodes 0x00 and 0x0D outside the 0x01..0x0C
    // range the builders write, a backlight payload off its fixed length by one either way, and
    // counts that claim more command bytes or addresses than follow.
    const Bytes bad[] = {
        {},
        {0x00},
        {0x0D, 0x00},
        {0x02, 0x00, 0x07},                    // one byte short
        {0x02, 0x00, 0x07, 0x50, 0x00},        // one byte over
        {0x01, 0x00, 0x01, 0x00, 0x05, 0x11},  // command count past the end
        {0x06, 79, 0x00},                      // query of no address
        {0x06, 79, 0x02, 0x00, 0x01},          // second address missing
    };
    for (const auto &b : bad) EXPECT_EQ(kwoble_payload_decode(b.data(), int(b.size()), &p), -1);
}
