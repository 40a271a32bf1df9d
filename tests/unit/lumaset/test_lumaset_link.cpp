/*
 * Checks the lumaset serial link: builders put AT messages on four rings, the sender serves them
 * in a fixed order, unanswered scene messages are retried and reported, and timed actions fire on
 * the tick. The Link fixture's serve and run drive the sender and the ticks, while its sent,
 * results and log members record what went out. Each case calls lumaset_link_reset first so that
 * only one message is queued, and then reads the ring state through lumaset_queue_snapshot.
 * Further tests cover hex conversion, opening the serial port on a pseudo-terminal, and refreshing
 * the device table from the host device list.
 */
#include <pty.h>
#include <termios.h>

#include <cstring>
#include <functional>

#include "device/tavo_devlist.h"
#include "kwobleparser.h"
#include "lumaset_fixture.h"

using namespace lutest;

namespace {

// The ring that holds messages, how many it holds, and the message at its send position.
struct Queued {
    lumaset_queue_id q;
    int count;
    lumaset_msg_t head;
};

// Scans all four rings and keeps the last non-empty one, so it is only meaningful when a single
// builder has queued. With every ring empty the count is 0 and the ring reads as LU_QUEUE.
Queued only_queued() {
    Queued out{LU_QUEUE, 0, {}};
    for (lumaset_queue_id q : {LU_QUEUE, LU_SCENE_BIND_QUEUE, LU_SCENE_QUEUE, LU_RETRY_QUEUE}) {
        lumaset_msg_queue r = lumaset_queue_snapshot(q);
        // The message at send_index is the one served next, which is the head when the ring has
        // not wrapped.
        if (r.save_count) out = {q, r.save_count, r.msg[r.send_index]};
    }
    return out;
}

// Copies only atlen bytes, so unused buffer space never enters the comparison.
Bytes data_of(const lumaset_msg_t &m) {
    return Bytes(m.atdata, m.atdata + m.atlen);
}

// Decoding must return 0; a failure is reported and the zero-filled payload is returned anyway.
kwoble_payload decoded(const lumaset_msg_t &m) {
    kwoble_payload p{};
    EXPECT_EQ(kwoble_payload_decode(m.atdata, m.atlen, &p), 0);
    return p;
}

}  // namespace

// Each builder puts its message on its ring, with its command, bytes, repeats and copies.
TEST_F(Link, BuildersFillTheirRings) {
    struct Case {
        const char *name;
        std::function<int()> build;
        lumaset_queue_id q;
        int copies;
        const char *atcmd;
        int repeat;
        Bytes data;  // raw bytes; empty for library payloads checked below
    };
    const uint8_t cmd[] = {0x01, 0x02};
    const Case cases[] = {
        {"type", at_type_msg_add_queue, LU_QUEUE, 1, "AT+TYPE", 1, {}},
        {"monitor", at_monitor_msg_add_queue, LU_QUEUE, 1, "AT+MONITOR ", 1, {}},
        {"curtain",
         [] { return at_three_parties_curtain_group_ctrl_msg_add_queue(0x0134, 55, 1); },
         LU_QUEUE,
         2,
         "AT+CTRL",
         1,
         {0x08, 0x02, 0x34, 0x00, 55, 0x00, 0xFF, 0x00, 0x00}},
        {"reset",
         [] { return at_ctrl_reset_msg_add_queue(0x1234); },
         LU_RETRY_QUEUE,
         2,
         "AT+CTRL",
         1,
         {0x04, 0x02, 0x34, 0x90}},
        {"roomset",
         [] { return at_roomset_msg_add_queue(5, 2, 300); },
         LU_RETRY_QUEUE,
         1,
         "AT+CTRL",
         1,
         {0x05, 0x02, 0x2C, 0x80, 0x02, 0x05}},
        {"bigscene",
         [] { return at_bigscene_msg_add_queue(9); },
         LU_RETRY_QUEUE,
         1,
         "AT+IHG",
         1,
         {0xFF}},
        {"test scene",
         [] { return at_scene_test_ctrl_msg_add_queue(0x010203); },
         LU_QUEUE,
         1,
         "AT+CTRL",
         1,
         {0x04, 0x0B, 0x01, 0x02, 0x03}},
        {"ctrl", [&] { return at_ctrl_msg_add_queue(300, cmd, 2); }, LU_QUEUE, 2, "AT+IHG", 1, {}},
        {"group",
         [&] { return at_lumaset_all_ctrl_msg_add_queue(4, cmd, 1); },
         LU_SCENE_QUEUE,
         1,
         "AT+IHG",
         3,
         {}},
        {"scene",
         [&] { return at_scene_msg_add_queue(261, 7, cmd, 2, "req-1"); },
         LU_SCENE_QUEUE,
         1,
         "AT+IHG",
         3,
         {}},
        {"bind",
         [] { return at_scene_msg_bind_queue(5, 3, 17, "req-2"); },
         LU_SCENE_BIND_QUEUE,
         1,
         "AT+IHG",
         3,
         {}},
        {"unbind",
         [] { return at_scene_msg_unbind_queue(5, 3, 17, "req-3"); },
         LU_SCENE_BIND_QUEUE,
         1,
         "AT+IHG",
         3,
         {}},
        {"cube reset",
         [] { return at_cube_reset_msg_queue(12345, 15, 40); },
         LU_QUEUE,
         2,
         "AT+IHG",
         1,
         {}},
        {"switch reset",
         [] { return at_scene_switch_reset_msg_queue(12345, 15, 40); },
         LU_RETRY_QUEUE,
         2,
         "AT+IHG",
         1,
         {}},
        {"scene ctrl",
         [] { return at_scene_ctrl_msg_add_queue(0x0705); },
         LU_QUEUE,
         3,
         "AT+IHG",
         1,
         {}},
    };
    // Resetting before each case empties every ring, so only_queued sees this case's message
    // alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lumaset_link_reset();
        ASSERT_EQ(c.build(), 0);
        Queued got = only_queued();
        EXPECT_EQ(got.q, c.q);
        EXPECT_EQ(got.count, c.copies);
        EXPECT_STREQ(got.head.atcmd, c.atcmd);
        EXPECT_EQ(got.head.repeat_times, c.repeat);
        // Library-encoded payloads have no expected bytes in the table and are checked through
        // decoding below.
        if (!c.data.empty()) {
            EXPECT_EQ(data_of(got.head), c.data);
        }
    }

    lumaset_link_reset();
    ASSERT_EQ(at_scene_msg_add_queue(261, 7, cmd, 2, "req-1"), 0);
    Queued s = only_queued();
    EXPECT_STREQ(s.head.scene_reqId, "req-1");
    // The decoded scene is 261, not its low byte 5, so the full id reaches the payload.
    EXPECT_EQ(decoded(s.head).scene, 261u);

    lumaset_link_reset();
    ASSERT_EQ(at_scene_msg_unbind_queue(5, 3, 17, "r"), 0);
    // Unbind clears the bind flag and the blswitch bind sets it, with its own opcode.
    EXPECT_EQ(only_queued().head.scene_bind, 0);
    lumaset_link_reset();
    ASSERT_EQ(at_blswitch_scene_msg_bind_queue(5, 3, 17, "r"), 0);
    EXPECT_EQ(only_queued().head.scene_bind, 1);
    EXPECT_EQ(decoded(only_queued().head).opcode, KWOBLE_OP_SCENE_BIND_SUPER_PANEL);

    // device binding: scene id = device address (low 8 bits), key = kind << 4 | keyid
    lumaset_link_reset();
    // The scene 0xFF is the low byte of 0x1FF. The key 0x23 is kind 2 shifted left by four, OR'd
    // with key id 3, so only the low four bits of 0x13 reach it.
    ASSERT_EQ(at_device_msg_bind_queue(0x13, 20, 0x1FF, 2), 0);
    kwoble_payload p = decoded(only_queued().head);
    EXPECT_EQ(p.scene, 0xFFu);
    EXPECT_EQ(p.key, 0x23);
    EXPECT_EQ(p.addr, 20);

    // the scene sent by the host is remembered for echo suppression
    lumaset_link_reset();
    at_scene_ctrl_msg_add_queue(0x0705);
    // Sending scene 0x0705 records it, so an echo of the same id matches while 0x0706 does not.
    EXPECT_EQ(send_scene_id_compare(0x0705), 1);
    EXPECT_EQ(send_scene_id_compare(0x0706), 0);
}

TEST_F(Link, ColourBuildersPassTheirFlagSequences) {
    struct Case {
        bool temp;
        int colour;
        Bytes flags;
    } cases[] = {
        {false, 5, {0x82, 0x01, 0x04, 0x05, 0x06}},
        {false, 16, {0x84, 0x00}},
        {false, 17, {}},
        {false, 0, {}},
        {true, 1, {0x10, 0x08, 0x18}},
        {true, 8, {0x87, 0x00}},
        {true, 9, {}},
    };
    // Every colour and temperature message goes on the scene ring and carries the value 3
    // unchanged. Out-of-range colours such as 0 and 17, or temperature 9, queue with no flag
    // bytes.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.colour);
        lumaset_link_reset();
        ASSERT_EQ(c.temp ? at_led_temp_ctrl_msg_add_queue(9, c.colour, 3)
                         : at_led_color_ctrl_msg_add_queue(9, c.colour, 3),
                  0);
        Queued q = only_queued();
        EXPECT_EQ(q.q, LU_SCENE_QUEUE);
        kwoble_payload p = decoded(q.head);
        EXPECT_EQ(p.value, 3);
        EXPECT_EQ(Bytes(p.data, p.data + p.n), c.flags);
    }
}

// A scene request id that does not fit its field is refused, not cut.
TEST_F(Link, SceneRequestIdOver127IsRefused) {
    const uint8_t cmd[] = {1};
    // A 128-character id is refused with -1 and nothing is queued; 127 is the longest that fits.
    EXPECT_EQ(at_scene_msg_add_queue(1, 2, cmd, 1, std::string(128, 'r').c_str()), -1);
    EXPECT_EQ(at_scene_msg_bind_queue(1, 0, 2, std::string(200, 'r').c_str()), -1);
    EXPECT_EQ(only_queued().count, 0);
    ASSERT_EQ(at_scene_msg_add_queue(1, 2, cmd, 1, std::string(127, 'r').c_str()), 0);
    EXPECT_EQ(strlen(only_queued().head.scene_reqId), 127u);
}

// The frames of the send table, byte for byte.
TEST_F(Link, FramesOfTheSendTable) {
    // The key's eight hex digits reach the AT+SETINFO frame as the bytes 1A 2B 3C 4D, upper or
    // lower case alike.
    ASSERT_EQ(product_set_Gnetkey("1a2B3c4D"), 0);
    const uint8_t cmd[] = {0xAA, 0xBB};
    struct Case {
        std::function<int()> build;
        Bytes frame;
    } cases[] = {
        {at_type_msg_add_queue, cat(bytes("AT+TYPE"), {0x2F, 0xAD, 0x2F, 0xAD})},
        {at_setinfo_msg_add_queue,
         cat(bytes("AT+SETINFO"), {0x06, 0x1A, 0x2B, 0x3C, 0x4D, 0x01, 0x00})},
        {at_pairstart_msg_add_queue, bytes("AT+PAIRSTART 7")},
        {at_pairsave_msg_add_queue, bytes("AT+PAIRSAVE")},
        {at_pairstop_msg_add_queue, bytes("AT+PAIRSTOP")},
        {at_monitor_msg_add_queue, bytes("AT+MONITOR 3")},
        {[] { return at_ctrl_reset_msg_add_queue(7); }, cat(bytes("AT+CTRL"), {4, 2, 7, 0x90})},
        {[&] { return at_ctrl_msg_add_queue(7, cmd, 2); },
         cat(bytes("AT+IHG"), {7, 0x01, 0x00, 0x07, 0x00, 0x02, 0xAA, 0xBB})},
    };
    for (const auto &c : cases) {
        lumaset_link_reset();
        ASSERT_EQ(c.build(), 0);
        // serve hands the queued message to the sender, and the frame it wrote is the last one in
        // sent.
        serve();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().frame, c.frame);
        sent.clear();
    }
    // AT+SETINFO goes out only for a key of 8 hex digits
    lumaset_link_reset();
    // The x is not a hex digit, so the message is queued but dropped when sent, with a log line.
    ASSERT_EQ(product_set_Gnetkey("1a2b3c4x"), 0);
    at_setinfo_msg_add_queue();
    serve();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains("AT+SETINFO not sent"));
}

// With every ring holding messages only lu_queue is served (200-ms gaps) until it is empty.
TEST_F(Link, PlainRingIsServedFirst) {
    const uint8_t cmd[] = {1};
    // One message each goes on the bind and scene rings, two reset copies on the retry ring, and
    // three test-scene messages on lu_queue.
    at_scene_msg_bind_queue(1, 0, 2, "b");
    at_scene_msg_add_queue(1, 3, cmd, 1, "s");
    at_ctrl_reset_msg_add_queue(4);  // two copies on the retry ring
    for (int i = 0; i < 3; ++i) at_scene_test_ctrl_msg_add_queue(uint32_t(i));
    serve();
    run(12);
    ASSERT_GE(sent.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        // Each frame carries the test scene id as three bytes, and consecutive frames are 2 ticks
        // of 100 ms apart.
        EXPECT_EQ(sent[size_t(i)].frame, cat(bytes("AT+CTRL"), {4, 0x0B, 0, 0, uint8_t(i)}));
        if (i) {
            EXPECT_EQ(sent[size_t(i)].tick - sent[size_t(i - 1)].tick, 2);
        }
    }
    // then the scene-bind ring
    ASSERT_EQ(sent[3].frame.size(), 15u);
    // The fourth frame already comes from the bind ring, with the bind opcode at offset 7.
    EXPECT_EQ(sent[3].frame[7], KWOBLE_OP_SCENE_BIND_PANEL);
    EXPECT_EQ(lumaset_queue_snapshot(LU_QUEUE).save_count, 0);
}

TEST_F(Link, FullRingDropsThe1025thMessage) {
    // Fills lu_queue to its capacity of LU_QUEUE_SIZE messages; one more is refused with -1 and
    // logged.
    for (int i = 0; i < LU_QUEUE_SIZE; ++i) ASSERT_EQ(at_monitor_msg_add_queue(), 0);
    EXPECT_EQ(at_monitor_msg_add_queue(), -1);
    EXPECT_EQ(lumaset_queue_snapshot(LU_QUEUE).save_count, LU_QUEUE_SIZE);
    EXPECT_TRUE(log.contains("[lumaset_msg_queue_add]lu_queue is full"));
    // the ring wraps: one served message makes room for exactly one more
    serve();
    // Sending one message frees exactly one slot, so a single add succeeds and the next fails.
    run(3);
    EXPECT_EQ(at_monitor_msg_add_queue(), 0);
    EXPECT_EQ(at_monitor_msg_add_queue(), -1);
}

// Polling 10, 11 and 13 in one frame: 00 40 07 00 0A 0B, then a wait of 6 ticks.
TEST_F(Link, BypassListBitmap) {
    const uint16_t list[] = {13, 10, 11};
    // The bitmap starts at the lowest address, 10, and bit i stands for address 10 + i. So 10, 11
    // and 13 set bits 0, 1 and 3, giving 0x0B.
    ASSERT_EQ(at_bypass_list_msg_add_queue(list, 3), 0);
    // The low bits of the wait hold 6 ticks for this three-device poll.
    EXPECT_EQ(lumaset_tm_100ms_get().Query_Wait_Time, 0x4006);
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, cat(bytes("AT+BYPASS"), {0x00, 0x40, 0x07, 0x00, 0x0A, 0x0B}));

    // a device far above the others never writes past the message
    lumaset_link_reset();
    const uint16_t wide[] = {10, 26, 65535};
    // Address 26 is bit 16, the low bit of the third bitmap byte, which gives 01 00 01; 65535 is
    // skipped with a log line instead of widening the message.
    ASSERT_EQ(at_bypass_list_msg_add_queue(wide, 3), 0);
    Queued q = only_queued();
    EXPECT_EQ(data_of(q.head), Bytes({0x00, 0x40, 0x07, 0x00, 0x0A, 0x01, 0x00, 0x01}));
    EXPECT_TRUE(log.contains("address 65535 too far above 10"));

    // one address falls back to the single query with its 3-s wait
    lumaset_link_reset();
    ASSERT_EQ(at_bypass_list_msg_add_queue(list, 1), 0);
    EXPECT_STREQ(only_queued().head.atcmd, "AT+IHG");
    // 0x1E is 30 ticks of 100 ms, matching the 3-s wait of a single query.
    EXPECT_EQ(lumaset_tm_100ms_get().Query_Wait_Time, 0x401E);
}

// An unanswered scene-set message goes out three times at 1-s gaps; on the next service call
// its failure is reported with the request id.
TEST_F(Link, UnansweredSceneSetReports500) {
    // Registers address 30 with a type code, which decides the failure code reported.
    device(30, "aabbccddee30", "40368");
    const uint8_t cmd[] = {0x80};
    ASSERT_EQ(at_scene_msg_add_queue(0x0102, 30, cmd, 1, "req-9"), 0);
    serve();
    run(40);
    ASSERT_EQ(sent.size(), 3u);
    // Retries are 10 ticks apart, one second, and after the third send the request fails with code
    // 500 and leaves the ring.
    EXPECT_EQ(sent[1].tick - sent[0].tick, 10);
    EXPECT_EQ(sent[2].tick - sent[1].tick, 10);
    EXPECT_EQ(results, (std::vector<Result>{{LU_SCENE_SET, "req-9", 500}}));
    EXPECT_EQ(lumaset_queue_snapshot(LU_SCENE_QUEUE).save_count, 0);
}

// The failure code depends on the device type and the ring.
TEST_F(Link, FailedSceneResultByType) {
    struct Case {
        const char *mid;
        bool bind_ring;
        Result want;
    } cases[] = {
        {"59763", true, {LU_SCENE_BIND, "r", 500}}, {"51465", true, {LU_SCENE_BIND, "r", 200}},
        {"46745", false, {LU_SCENE_SET, "r", 500}},  // colour lights confirm: silence failed
        {"50219", false, {LU_SCENE_SET, "r", 200}}, {"50219", true, {LU_SCENE_SET, "r", 500}},
    };
    int addr = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mid);
        lumaset_link_reset();
        results.clear();
        // Each case uses a new address, so a device from an earlier case cannot answer for it.
        device(++addr, "m", c.mid);
        const uint8_t cmd[] = {1};
        if (c.bind_ring)
            at_scene_msg_bind_queue(1, 0, uint16_t(addr), "r");
        else
            at_scene_msg_add_queue(1, uint16_t(addr), cmd, 1, "r");
        serve();
        run(40);
        // The reported code depends on both the type code and the ring the message went out on, as
        // 50219 shows: 200 on the scene ring, 500 on the bind ring.
        EXPECT_EQ(results, std::vector<Result>{c.want});
    }
}

// Timers: the twice-daily whole-house query, the offline query every 60 s, the hold-time report.
TEST_F(Link, TickRunsTheTimedActions) {
    struct tm at {};
    at.tm_hour = 8;
    at.tm_min = 59;
    at.tm_sec = 58;
    // The clock starts two seconds before 09:00; run(10) advances one second, and when the seconds
    // reach 60 the time becomes exactly 09:00:00.
    lumaset_clock_set([&] { return at; });
    for (int s = 0; s < 4; ++s) {
        run(10);
        at.tm_sec += 1;
        if (at.tm_sec == 60) at = tm{0, 0, 9, 0, 0, 0, 0, 0, 0, 0, nullptr};
    }
    // Crossing into the hour fires the whole-house query once.
    EXPECT_EQ(whole, 1);
    at.tm_hour = 10;
    // At 10:00 the whole-house query does not repeat, while the offline query and the hold-time
    // report each fire once in 600 ticks, 60 s.
    run(600);
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(offline, 1);  // 60 s after start, then re-armed
    EXPECT_EQ(body, 1);
    run(600);
    EXPECT_EQ(offline, 2);
    EXPECT_EQ(body, 2);
    // A null clock restores the default so later tests see real time.
    lumaset_clock_set(nullptr);
}

TEST_F(Link, SentScenesAgeOutAfterOneSecond) {
    send_scene_id_add(77);
    // After 9 ticks the id is still remembered; the tenth tick, one second in, drops it.
    run(9);
    EXPECT_EQ(send_scene_id_compare(77), 1);
    run(1);
    EXPECT_EQ(send_scene_id_compare(77), 0);
}

TEST(LumasetHex, Conversions) {
    const uint8_t src[] = {0x12, 0xAB, 0x00};
    char out[8];
    // Three bytes need six characters plus a terminator, so a buffer of 5 fails with 0; the output
    // is lower case.
    EXPECT_EQ(HexToString(src, 3, out, 5), 0);
    ASSERT_EQ(HexToString(src, 3, out, sizeof out), 1);
    EXPECT_STREQ(out, "12ab00");
    uint8_t bin[3];
    // Mixed-case input is accepted, and 0 is returned both for a non-hex character and for input
    // too short for the bytes asked.
    ASSERT_EQ(StringToHex("12AbcD", 6, bin, 3), 1);
    EXPECT_EQ(Bytes(bin, bin + 3), Bytes({0x12, 0xAB, 0xCD}));
    EXPECT_EQ(StringToHex("12xbcd", 6, bin, 3), 0);
    EXPECT_EQ(StringToHex("12ab", 4, bin, 3), 0);  // too short for three bytes
}

// The port is opened raw at 38400 8N1; unsupported settings fail.
TEST(LumasetUart, OpensRaw8N1) {
    int master, slave;
    char name[64];
    // A pseudo-terminal stands in for the serial port so its termios settings can be read back.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    int fd = uart_open(name, 38400, 8, 1, 'n');
    ASSERT_GT(fd, 0);
    struct termios t {};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
    // Raw mode: no canonical input, echo or signal keys, no output processing, and no flow control
    // or CR translation on input.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (IXON | ICRNL));
    close(fd);
    testkit::LogCapture log;
    // 115200 is not among the supported speeds, and data size 6, parity x and stop bits 3 each
    // fail with their own log line.
    EXPECT_EQ(uart_open(name, 115200, 8, 1, 'n'), -1);
    EXPECT_TRUE(log.contains("set uart_speed_set faield"));
    EXPECT_EQ(uart_open(name, 9600, 6, 1, 'n'), -1);
    EXPECT_TRUE(log.contains("Unsupported data size."));
    EXPECT_EQ(uart_open(name, 9600, 8, 1, 'x'), -1);
    EXPECT_TRUE(log.contains("Unsupported parity."));
    EXPECT_EQ(uart_open(name, 9600, 8, 3, 'n'), -1);
    EXPECT_TRUE(log.contains("Unsupported stopbits."));
    // a pty keeps its own framing flags, so only the speed of another setting shows here
    fd = uart_open(name, 4800, 7, 2, 'e');
    ASSERT_GT(fd, 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B4800));
    close(fd);
    close(master);
    close(slave);
}

// The device table follows the device list: lumaset entries only; an empty list leaves it.
TEST_F(Link, RefreshFromTheDeviceList) {
    // Gives the table one row before the device list is emptied.
    device(99, "keepme", "46745");
    product_devlist_reset();
    // The list is empty, so refresh leaves the table, and its one row, as it was.
    lumaset_refresh_sublist();
    std::vector<host_lumaset_devcie_info_t> rows;
    EXPECT_EQ(lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, nullptr, 0, &rows), 1);

    tavo_subdev_fields a, b;
    snprintf(a.mac, sizeof a.mac, "A4C1380F0102");
    snprintf(a.mid, sizeof a.mid, "46745");
    a.macId = 12;
    a.roomId = 3;
    a.dev_type = DEV_TYPE_LUMASET;
    a.online = 0;
    snprintf(b.mac, sizeof b.mac, "B4C1380F0102");
    b.dev_type = DEV_TYPE_UDP;
    ASSERT_TRUE(product_add_subdev_to_host(&a));
    ASSERT_TRUE(product_add_subdev_to_host(&b));
    // Only the lumaset device is copied, with macId as address, roomId as group and its online
    // flag; the UDP device is skipped.
    lumaset_refresh_sublist();
    ASSERT_EQ(lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, nullptr, 0, &rows), 1);
    EXPECT_EQ(rows[0].addr, 12);
    EXPECT_STREQ(rows[0].mac, "A4C1380F0102");
    EXPECT_EQ(rows[0].gid, 3);
    EXPECT_EQ(rows[0].online, 0);
    EXPECT_EQ(rows[0].rowid, -1);
    // the start value refreshes the table 5 s after start
    EXPECT_EQ(lumaset_tm_1s_get().Sublist_Refresh_Time, 0x4005);
    lumaset_all_refresh_list();
    EXPECT_EQ(lumaset_tm_1s_get().Sublist_Refresh_Time, 0x4002);
}
