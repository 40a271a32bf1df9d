/*
 * Drives the BLE host against a scripted controller: every byte the host writes lands in the wire
 * collector, the fixture answers commands through test_controller and feeds the replies back with
 * on_bytes at a simulated clock `now`, and each host event appends a line to `seen` so tests can
 * check events and their order. `next` marks the first packet not yet answered, which lets a test
 * leave commands unanswered or replay them. The later tests run ble_stack on its own thread
 * against a pseudo-terminal linked as /dev/ttyS7 inside a sandbox, and the last reads the company
 * id from the environment.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "ble/ble_adv.h"
#include "ble/ble_host.h"
#include "ble/ble_stack.h"
#include "ble_test_util.h"
#include "testkit/testkit.h"

namespace {

const std::array<uint8_t, 6> kMac{0x02, 0x54, 0x41, 0x56, 0x4f, 0x01};
const std::array<uint8_t, 6> kPhone{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Handle 0x0040, which the event lines print as 64.
constexpr uint16_t kHandle = 0x0040;

// The set-up commands in the order the host sends them, each only after the previous one
// completes, for a controller with LE ACL buffers.
const std::vector<uint16_t> kSetUp = {
    HCI_OP_RESET,        HCI_OP_SET_EVENT_MASK,      HCI_OP_LE_SET_EVENT_MASK,
    HCI_OP_READ_BD_ADDR, HCI_OP_LE_READ_BUFFER_SIZE, HCI_OP_LE_SET_RANDOM_ADDRESS};
const std::vector<uint16_t> kAdvertise = {HCI_OP_LE_SET_ADV_PARAMS, HCI_OP_LE_SET_ADV_DATA,
                                          HCI_OP_LE_SET_SCAN_RSP_DATA, HCI_OP_LE_SET_ADV_ENABLE};

class Host : public testing::Test {
  protected:
    // The writer lambda and the callbacks reach members through `this`; `host` is declared last,
    // so wire, ctl and seen are built before its constructor runs.
    Host() : host({kMac, 0x1234}, events(), [this](const ble_bytes &b) { wire.take(b); }) {}

    ble_host_events events() {
        ble_host_events ev;
        ev.on_ready = [this](const std::array<uint8_t, 6> &a) { log("ready " + ble_mac_text(a)); };
        ev.on_advertising = [this](bool on) { log(on ? "adv on" : "adv off"); };
        ev.on_connected = [this](uint16_t h) { log("conn " + std::to_string(h)); };
        ev.on_disconnected = [this](uint16_t h, uint8_t r) {
            log("disc " + std::to_string(h) + " " + std::to_string(r));
        };
        ev.on_mtu = [this](uint16_t m) { log("mtu " + std::to_string(m)); };
        ev.on_notify = [this](bool on) { log(on ? "notify on" : "notify off"); };
        ev.on_write = [this](const uint8_t *d, size_t n) {
            log("write " + std::string(reinterpret_cast<const char *>(d), n));
        };
        ev.hardware_id = [] { return std::string("HW-1"); };
        return ev;
    }
    void log(const std::string &s) { seen.push_back(s); }
    // Incoming bytes carry the current simulated time, against which the host measures its
    // partial-packet and command deadlines.
    void in(const ble_bytes &b) { host.on_bytes(b.data(), b.size(), now); }

    // Answers every command not answered yet, including those the answers cause; the opcodes
    // in order.
    std::vector<uint16_t> answer_all() {
        std::vector<uint16_t> ops;
        // Answers can make the host send more commands, so the loop re-reads the packet count
        // instead of a fixed range; packets that are not commands are stepped over but still
        // advance `next`.
        while (next < wire.packets.size()) {
            const h4_packet &p = wire.packets[next++];
            if (p.type != H4_COMMAND) continue;
            ops.push_back(h4_opcode(p));
            in(ctl.answer(p));
        }
        return ops;
    }
    std::vector<h4_packet> commands_since(size_t from) const {
        std::vector<h4_packet> out;
        for (size_t i = from; i < wire.packets.size(); ++i)
            if (wire.packets[i].type == H4_COMMAND) out.push_back(wire.packets[i]);
        return out;
    }
    void bring_up() {
        host.start(now);
        ASSERT_EQ(answer_all(), kSetUp);
        ASSERT_TRUE(host.ready());
    }
    void connect() {
        in(hci_ev_le_connection_complete(kHandle, kPhone));
        ASSERT_EQ(host.connection(), kHandle);
    }
    // An L2CAP PDU from the phone, cut at `frag` bytes.
    void phone_sends(uint16_t cid, const ble_bytes &payload, size_t frag = 27) {
        for (const auto &f :
             acl_fragment(kHandle, l2cap_pdu(cid, payload), frag, ACL_PB_FIRST_FLUSH))
            in(f);
    }
    // The L2CAP PDUs the host sent since `from`, reassembled.
    std::vector<ble_bytes> host_pdus(size_t from = 0) {
        std::vector<ble_bytes> out;
        // A fresh reassembler per call rebuilds every PDU from `from` on, and each fragment is
        // checked to use the link's handle and to fit the controller's LE ACL length.
        acl_reassembler r(1024);
        for (size_t i = from; i < wire.packets.size(); ++i) {
            const h4_packet &p = wire.packets[i];
            if (p.type != H4_ACL) continue;
            const uint8_t *d = nullptr;
            auto h = acl_parse(p.body, &d);
            EXPECT_TRUE(h && h->handle == kHandle && h->len <= ctl.le_acl_len);
            uint16_t cid;
            ble_bytes payload;
            if (r.feed(*h, d, &cid, &payload) == acl_reassembler::result::pdu)
                out.push_back(l2cap_pdu(cid, payload));
        }
        return out;
    }
    size_t acl_count() const {
        size_t n = 0;
        for (const auto &p : wire.packets) n += p.type == H4_ACL;
        return n;
    }

    testkit::LogCapture logs;
    int64_t now = 1000;
    test_controller ctl;
    h4_collector wire;
    // Index of the first host packet answer_all has not handled; tests move it to skip or replay
    // commands.
    size_t next = 0;
    std::vector<std::string> seen;
    ble_host host;
};

// Two controllers: one with LE ACL buffers and no public address, and one reporting LE length 0,
// which makes the host also read the shared buffer size, with a public address that the ready
// event reports instead of kMac. Either way the random address from kMac is set last.
TEST_F(Host, SetUpSendsOneCommandAtATime) {
    struct Case {
        const char *name;
        uint16_t le_len;
        std::array<uint8_t, 6> bd;
        std::vector<uint16_t> ops;
        std::string ready;
    } cases[] = {
        {"LE buffers, no public address", 27, {}, kSetUp, "ready 025441564f01"},
        {"shared buffers, public address",
         0,
         {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
         {HCI_OP_RESET, HCI_OP_SET_EVENT_MASK, HCI_OP_LE_SET_EVENT_MASK, HCI_OP_READ_BD_ADDR,
          HCI_OP_LE_READ_BUFFER_SIZE, HCI_OP_READ_BUFFER_SIZE, HCI_OP_LE_SET_RANDOM_ADDRESS},
         "ready aabbccddeeff"},
    };
    for (const auto &c : cases) {
        // Clears what the previous case left so each case starts from an empty wire.
        wire.packets.clear();
        next = 0;
        seen.clear();
        ctl.le_acl_len = c.le_len;
        ctl.bd_addr = c.bd;
        host.start(now);
        // Nothing after the reset until the reset completes.
        ASSERT_EQ(wire.packets.size(), 1u) << c.name;
        EXPECT_EQ(h4_frame(H4_COMMAND, wire.packets[0].body), hexb("01 03 0c 00"));
        std::vector<uint16_t> ops;
        while (next < wire.packets.size()) {
            size_t before = wire.packets.size();
            ops.push_back(h4_opcode(wire.packets[next]));
            in(ctl.answer(wire.packets[next++]));
            // Answering one command causes at most one more, so the host never has two commands
            // outstanding during set-up.
            EXPECT_LE(wire.packets.size(), before + 1) << c.name;
        }
        EXPECT_EQ(ops, c.ops) << c.name;
        EXPECT_TRUE(host.ready()) << c.name;
        EXPECT_EQ(seen, std::vector<std::string>{c.ready}) << c.name;
        // The final command sets the random address with kMac's bytes reversed.
        EXPECT_EQ(h4_frame(H4_COMMAND, commands_since(0).back().body),
                  hexb("01 05 20 06 01 4f 56 41 54 02"));
    }
}

// advertise before start returns 0 and is held until set-up ends; then the four advertising
// commands follow the six set-up ones.
TEST_F(Host, AdvertisingAskedEarlyStartsOnceReadyAndStopsOnRequest) {
    EXPECT_EQ(host.advertise(true, kMac), 0);
    host.start(now);
    std::vector<uint16_t> want = kSetUp;
    want.insert(want.end(), kAdvertise.begin(), kAdvertise.end());
    size_t from = 0;
    EXPECT_EQ(answer_all(), want);
    auto cmds = commands_since(from);
    ASSERT_EQ(cmds.size(), 10u);
    // Parameters at index 6: interval 0x0030 as minimum and maximum, own address type 1 (random),
    // and channel map 0x07 near the end.
    EXPECT_EQ(h4_frame(H4_COMMAND, cmds[6].body),
              hexb("01 06 20 0f 30 00 30 00 00 01 00 00 00 00 00 00 00 07 00"));
    ble_bytes adv = hci_cmd_le_set_adv_data(HCI_OP_LE_SET_ADV_DATA, ble_adv_data(0x1234, kMac));
    EXPECT_EQ(h4_frame(H4_COMMAND, cmds[7].body), adv);
    EXPECT_EQ(cmds[7].body[3], 22);  // significant length
    EXPECT_EQ(cmds[8].body[3], 29);
    // The name starts at body offset 6, after the two opcode bytes, the parameter length, the
    // significant length and the AD length and type bytes.
    EXPECT_EQ(std::string(cmds[8].body.begin() + 6, cmds[8].body.begin() + 33),
              "KX-HCenter_47553_10_4f01_FC");
    EXPECT_TRUE(host.advertising());
    // Asked again while advertising: new payloads, parameters left alone (the controller
    // refuses them while advertising).
    EXPECT_EQ(host.advertise(true, kMac), 0);
    // A second request while advertising resends only the data, scan response and enable commands.
    EXPECT_EQ(answer_all(),
              (std::vector<uint16_t>{HCI_OP_LE_SET_ADV_DATA, HCI_OP_LE_SET_SCAN_RSP_DATA,
                                     HCI_OP_LE_SET_ADV_ENABLE}));
    EXPECT_EQ(host.advertise(false, kMac), 0);
    EXPECT_EQ(answer_all(), std::vector<uint16_t>{HCI_OP_LE_SET_ADV_ENABLE});
    // The last enable command ends with 0x00, turning advertising off.
    EXPECT_EQ(commands_since(0).back().body.back(), 0x00);
    EXPECT_FALSE(host.advertising());
    EXPECT_EQ(seen, (std::vector<std::string>{"ready 025441564f01", "adv on", "adv off"}));
}

// The controller allows two outstanding ACL packets, so the host holds ATT answers and
// notification fragments back and releases them as number-of-completed-packets events return
// credits.
TEST_F(Host, AttTrafficMovesAgainstTheControllersCredits) {
    bring_up();
    host.advertise(true, kMac);
    answer_all();
    connect();
    EXPECT_FALSE(host.advertising());
    // MTU request cut into two fragments; the answer takes one credit.
    phone_sends(L2CAP_CID_ATT, hexb("02 f7 00"), 3);
    // A write request to handle 0x000c with value 01 00, which the events show turns notifications
    // on; the next writes the text {"t":1} to handle 0x0009, which reaches on_write.
    phone_sends(L2CAP_CID_ATT, hexb("12 0c 00 01 00"));
    phone_sends(L2CAP_CID_ATT, hexb("12 09 00 7b 22 74 22 3a 31 7d"));
    // Two credits: the third answer waits.
    EXPECT_EQ(host_pdus(),
              (std::vector<ble_bytes>{hexb("03 00 04 00 03 f7 00"), hexb("01 00 04 00 13")}));
    // Completing two packets returns both credits, letting the held write response go out.
    in(hci_ev_completed_packets(kHandle, 2));
    EXPECT_EQ(host_pdus().size(), 3u);
    in(hci_ev_completed_packets(kHandle, 1));

    // A 200-byte notification: 207 bytes of L2CAP, eight 27-byte fragments, two at a time.
    ble_bytes text(200, 'x');
    size_t before = acl_count();
    size_t pdus_before = host_pdus().size();
    // notify returns 0 although only two of the eight fragments leave now; the rest wait for
    // credits.
    EXPECT_EQ(host.notify(text.data(), text.size()), 0);
    EXPECT_EQ(acl_count() - before, 2u);
    for (int i = 0; i < 3; ++i) in(hci_ev_completed_packets(kHandle, 2));
    EXPECT_EQ(acl_count() - before, 8u);
    auto pdus = host_pdus();
    ASSERT_EQ(pdus.size(), pdus_before + 1);
    // L2CAP length 0x00cb, 203, on channel 4, then the notification opcode 0x1b and handle 0x000b
    // before the 200 bytes.
    ble_bytes want = hexb("cb 00 04 00 1b 0b 00");
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(pdus.back(), want);
    // Credits never exceed what the controller has; a surplus completion changes nothing.
    in(hci_ev_completed_packets(kHandle, 9));
    text.resize(245);  // MTU 247 - 3 fits, one more does not
    // 245 bytes plus the 3-byte notification header exceed the MTU of 247, so notify refuses with
    // -1.
    EXPECT_EQ(host.notify(text.data(), text.size()), -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready 025441564f01", "adv on", "adv off", "conn 64",
                                              "mtu 247", "notify on", "write {\"t\":1}"}));
    // Pairing is refused, signaling requests rejected.
    size_t n = host_pdus().size();
    // Pairing gets Pairing Failed (code 0x05) with reason 0x05, pairing not supported; the
    // signaling request gets a Command Reject carrying its identifier 0x05 and reason 0, command
    // not understood.
    phone_sends(L2CAP_CID_SMP, hexb("01 03 00 01 10 07 07"));
    phone_sends(L2CAP_CID_LE_SIGNALING, hexb("14 05 0a 00 80 00 40 00 f7 00 01 00"));
    auto last = host_pdus();
    ASSERT_EQ(last.size(), n + 2);
    EXPECT_EQ(last[n], hexb("02 00 06 00 05 05"));
    EXPECT_EQ(last[n + 1], hexb("06 00 05 00 01 05 02 00 00 00"));
}

// Each case breaks the link in a different way and expects exactly one controller reset, after
// which set-up is replayed, advertising resumes if it was on, and a live connection is reported
// lost.
TEST_F(Host, BadStreamResetsTheControllerAndRestoresAdvertising) {
    struct Case {
        const char *name;
        ble_bytes bytes;
        int64_t wait_ms;  // time passed before the tick
        bool connected;
    } cases[] = {
        {"garbage indicator", hexb("55"), 0, false},
        {"hardware error event", hexb("04 10 01 00"), 0, true},
        {"ACL beyond any buffer", hexb("02 40 00 ff 0f"), 0, true},
        {"command never answered", {}, ble_host::COMMAND_TIMEOUT_MS + 1, false},
    };
    for (const auto &c : cases) {
        host.advertise(false, kMac);  // fresh: nothing wanted from the last case
        wire.packets.clear();
        next = 0;
        bring_up();
        if (c.connected) {
            connect();
        } else {
            host.advertise(true, kMac);
            answer_all();
            ASSERT_TRUE(host.advertising()) << c.name;
        }
        if (c.wait_ms) {
            host.advertise(true, kMac);  // four commands, the first left unanswered
            // Marks those commands as handled so nothing answers them and the command deadline
            // runs out.
            next = wire.packets.size();
        }
        seen.clear();
        unsigned resets = host.resets();
        // Packets from here on belong to the recovery; the only command expected at once is the
        // reset.
        size_t from = wire.packets.size();
        in(c.bytes);
        now += c.wait_ms;
        host.tick(now);
        EXPECT_EQ(host.resets(), resets + 1) << c.name;
        EXPECT_FALSE(host.ready()) << c.name;
        auto cmds = commands_since(from);
        ASSERT_EQ(cmds.size(), 1u) << c.name;
        EXPECT_EQ(h4_opcode(cmds[0]), HCI_OP_RESET) << c.name;
        // More garbage while the reset is under way is skipped, not another reset.
        in(hexb("ff 00 55"));
        EXPECT_EQ(host.resets(), resets + 1) << c.name;
        // Rewinds to the reset so answer_all answers it and the whole set-up it triggers.
        next = from;
        std::vector<uint16_t> want = kSetUp;
        if (!c.connected) want.insert(want.end(), kAdvertise.begin(), kAdvertise.end());
        EXPECT_EQ(answer_all(), want) << c.name;
        EXPECT_EQ(host.connection(), 0) << c.name;
        EXPECT_EQ(host.advertising(), !c.connected) << c.name;
        // A connected case reports the link lost with reason 8 before the new ready event; an
        // advertising case reports advertising off, then ready, then advertising on again.
        std::vector<std::string> events =
            c.connected ? std::vector<std::string>{"disc 64 8", "ready 025441564f01"}
                        : std::vector<std::string>{"adv off", "ready 025441564f01", "adv on"};
        EXPECT_EQ(seen, events) << c.name;
        now += 10;
    }
    EXPECT_TRUE(logs.contains("resetting the bluetooth controller"));
}

// The reset completes but grants zero command credits, leaving the host unable to send; half the
// command timeout is not enough to give up, a full one more triggers a second reset.
TEST_F(Host, ControllerThatGrantsNoCommandCreditsIsReset) {
    host.start(now);
    // The reset completes but allows no further command.
    in(hci_ev_command_complete(HCI_OP_RESET, {0x00}, 0));
    EXPECT_EQ(commands_since(0).size(), 1u);
    now += ble_host::COMMAND_TIMEOUT_MS / 2;
    host.tick(now);
    EXPECT_EQ(host.resets(), 0u);
    now += ble_host::COMMAND_TIMEOUT_MS;
    host.tick(now);
    EXPECT_EQ(host.resets(), 1u);
    EXPECT_TRUE(logs.contains("no HCI command credits"));
    auto cmds = commands_since(0);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(h4_opcode(cmds[1]), HCI_OP_RESET);
}

// A packet cut short is held until PARTIAL_TIMEOUT_MS of silence, then dropped with a log line but
// no reset, and the next event parses from a clean start.
TEST_F(Host, TruncatedPacketIsDroppedAfterSilence) {
    bring_up();
    in(hexb("04 0e 04 01 03"));  // a completion cut short
    now += 100;
    host.tick(now);  // still waiting for the rest
    now += ble_host::PARTIAL_TIMEOUT_MS;
    host.tick(now);
    EXPECT_TRUE(logs.contains("truncated HCI packet dropped"));
    in(hci_ev_le_connection_complete(kHandle, kPhone));
    EXPECT_EQ(host.connection(), kHandle);
    EXPECT_EQ(host.resets(), 0u);
}

// The stack's thread sleeps until this: nothing while the controller is idle, else the
// earliest of a half-received packet's and an unanswered command's deadline.
TEST_F(Host, NextTickIsTheEarliestDeadlineOrNone) {
    bring_up();
    EXPECT_EQ(host.next_tick_ms(), INT64_MAX);
    // The clock moves on first, so the deadline below has to be measured from `now` at the bytes'
    // arrival.
    now += 5000;
    host.tick(now);
    in(hexb("04 0e 04 01 03"));  // a completion cut short
    // The deadline is one past the timeout: a tick a millisecond earlier keeps the partial packet,
    // the tick at the deadline drops it.
    EXPECT_EQ(host.next_tick_ms(), now + ble_host::PARTIAL_TIMEOUT_MS + 1);
    host.tick(host.next_tick_ms() - 1);
    EXPECT_FALSE(logs.contains("truncated HCI packet dropped"));
    host.tick(now = host.next_tick_ms());
    EXPECT_TRUE(logs.contains("truncated HCI packet dropped"));
    EXPECT_EQ(host.next_tick_ms(), INT64_MAX);
    host.advertise(true, kMac);  // the first command goes out and waits for its answer
    // The first advertising command starts a deadline of COMMAND_TIMEOUT_MS + 1 from its sending;
    // once every command is answered no deadline remains.
    EXPECT_EQ(host.next_tick_ms(), now + ble_host::COMMAND_TIMEOUT_MS + 1);
    answer_all();
    EXPECT_EQ(host.next_tick_ms(), INT64_MAX);
    EXPECT_EQ(host.resets(), 0u);
}

// Only one link is kept: a second connection complete is answered by disconnecting that handle
// with reason 0x13, and its later disconnection event leaves the first link alone. disconnect
// fails with -1 without a link and otherwise sends reason 0x13 for the current handle.
TEST_F(Host, OneLinkAndItsEnd) {
    bring_up();
    EXPECT_EQ(host.disconnect(), -1);
    connect();
    size_t from = wire.packets.size();
    in(hci_ev_le_connection_complete(0x0041, kPhone));
    EXPECT_EQ(host.connection(), kHandle);
    auto cmds = commands_since(from);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(h4_frame(H4_COMMAND, cmds[0].body), hexb("01 06 04 03 41 00 13"));
    answer_all();
    in(hci_ev_disconnection_complete(0x0041, 0x16));  // not ours: nothing happens
    EXPECT_EQ(host.connection(), kHandle);

    EXPECT_EQ(host.disconnect(), 0);
    EXPECT_EQ(h4_frame(H4_COMMAND, commands_since(from).back().body), hexb("01 06 04 03 40 00 13"));
    answer_all();
    // The link's own disconnection, reason 0x16 (22), clears it and reaches on_disconnected.
    in(hci_ev_disconnection_complete(kHandle, 0x16));
    EXPECT_EQ(host.connection(), 0);
    EXPECT_EQ(seen.back(), "disc 64 22");
    // ATT for the old link is not answered; nothing can be notified.
    size_t acl = acl_count();
    phone_sends(L2CAP_CID_ATT, hexb("02 f7 00"));
    EXPECT_EQ(acl_count(), acl);
    EXPECT_EQ(host.notify(reinterpret_cast<const uint8_t *>("x"), 1), -1);
}

// ---- the serial transport and its thread, through a real pty

struct Pty {
    // Master side of a pseudo-terminal; the test plays the controller on it while the stack opens
    // the slave through a symlink.
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    // Reads H4 commands from the line until one arrives or `ms` pass.
    bool read_command(h4_collector &c, size_t want, int ms = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (c.packets.size() < want && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {master, POLLIN, 0};
            // Polls in 50 ms slices so the deadline is rechecked even when nothing arrives.
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) c.take(ble_bytes(buf, buf + n));
        }
        return c.packets.size() >= want;
    }
    void write_all(const ble_bytes &b) {
        ASSERT_EQ(write(master, b.data(), b.size()), ssize_t(b.size()));
    }
    // Reads up to `n` more commands, answering each as the controller; their opcodes (fewer
    // when the line falls silent).
    std::vector<uint16_t> serve(h4_collector &wire, test_controller &ctl, size_t n) {
        std::vector<uint16_t> ops;
        // Each step waits for one more command beyond those collected, answers it, and stops early
        // if none comes within read_command's default three seconds.
        for (size_t at = wire.packets.size(), end = at + n; at < end; ++at) {
            if (!read_command(wire, at + 1)) break;
            ops.push_back(h4_opcode(wire.packets[at]));
            write_all(ctl.answer(wire.packets[at]));
        }
        return ops;
    }
};

// The stack finds the device through the sandboxed /dev/ttyS7, finishes set-up over the line, and,
// because on_ready asks for advertising, sends the advertising commands too.
TEST(BleStack, RunsTheHostOnTheSandboxedSerialDevice) {
    testkit::Sandbox sb;
    testkit::LogCapture logs;
    Pty pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_EQ(symlink(pty.slave.c_str(), sb.path("/dev/ttyS7").c_str()), 0);

    std::atomic<bool> advertising{false};
    ble_stack *self = nullptr;
    ble_host_events ev;
    // Events run on the stack's thread outside its lock: calling back in must not deadlock.
    ev.on_ready = [&](const std::array<uint8_t, 6> &) { self->advertise(true, kMac); };
    ev.on_advertising = [&](bool on) { advertising = on; };
    ble_stack stack({kMac, 0x1234}, ev);
    // Set after construction and before start, so the callbacks started by start can use it.
    self = &stack;
    ASSERT_EQ(stack.start(), 0);

    test_controller ctl;
    h4_collector wire;
    std::vector<uint16_t> want = kSetUp;
    want.insert(want.end(), kAdvertise.begin(), kAdvertise.end());
    EXPECT_EQ(pty.serve(wire, ctl, want.size()), want);
    // Events arrive on the stack's thread, so the flag is atomic and polled through eventually.
    EXPECT_TRUE(testkit::eventually([&] { return advertising.load(); }));
    EXPECT_TRUE(stack.ready());
    stack.stop();
}

// The thread sleeps while nothing is due, yet a command sent after a long idle is timed from
// its sending, and one left unanswered still resets the controller on time.
TEST(BleStack, AnIdleStackStillKeepsItsDeadlines) {
    testkit::Sandbox sb;
    testkit::LogCapture logs;
    Pty pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_EQ(symlink(pty.slave.c_str(), sb.path("/dev/ttyS7").c_str()), 0);
    std::atomic<bool> ready{false};
    ble_host_events ev;
    ev.on_ready = [&](const std::array<uint8_t, 6> &) { ready = true; };
    ble_stack stack({kMac, 0x1234}, ev);
    ASSERT_EQ(stack.start(), 0);
    test_controller ctl;
    h4_collector wire;
    ASSERT_EQ(pty.serve(wire, ctl, kSetUp.size()).size(), kSetUp.size());
    ASSERT_TRUE(testkit::eventually([&] { return ready.load(); }));
    // Idles past COMMAND_TIMEOUT_MS before the next command, so resets() staying 0 below shows the
    // deadline starts at the command's sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(ble_host::COMMAND_TIMEOUT_MS + 500));
    ASSERT_EQ(stack.advertise(true, kMac), 0);
    EXPECT_EQ(pty.serve(wire, ctl, kAdvertise.size()), kAdvertise);
    EXPECT_TRUE(testkit::eventually([&] { return stack.advertising(); }));
    EXPECT_EQ(stack.resets(), 0u);
    // Stopping advertising is left unanswered: the controller is reset.
    ASSERT_EQ(stack.advertise(false, kMac), 0);
    const size_t sent = wire.packets.size();
    // Waits for two packets after the disable, the unanswered command and then the reset, allowing
    // the command timeout plus three seconds.
    ASSERT_TRUE(pty.read_command(wire, sent + 2, int(ble_host::COMMAND_TIMEOUT_MS) + 3000));
    EXPECT_EQ(h4_opcode(wire.packets[sent + 1]), HCI_OP_RESET);
    EXPECT_EQ(stack.resets(), 1u);
    stack.stop();
}

// start succeeds even when the device cannot be opened; the stack logs the failure and keeps
// trying, so a device linked later receives the reset.
TEST(BleStack, MissingDeviceIsWaitedFor) {
    testkit::Sandbox sb;
    testkit::LogCapture logs;
    ble_stack stack({kMac, 0x1234}, {});
    EXPECT_EQ(stack.start(), 0);
    EXPECT_TRUE(logs.contains("/dev/ttyS7 open failed"));
    EXPECT_FALSE(stack.ready());
    // The controller shows up later: the stack opens it and sets it up.
    Pty pty;
    ASSERT_EQ(symlink(pty.slave.c_str(), sb.path("/dev/ttyS7").c_str()), 0);
    h4_collector wire;
    ASSERT_TRUE(pty.read_command(wire, 1));
    EXPECT_EQ(h4_opcode(wire.packets[0]), HCI_OP_RESET);
    stack.stop();
}

// Accepts hexadecimal with 0x or decimal; unset falls back to 0xFFFF silently, while values beyond
// 16 bits, negative or with non-digits fall back with a warning, four in this table.
TEST(BleStack, CompanyIdFromConfiguration) {
    testkit::LogCapture logs;
    struct Case {
        const char *value;  // nullptr: unset
        uint16_t want;
    } cases[] = {{nullptr, 0xFFFF}, {"0x05F1", 0x05F1}, {"1521", 1521}, {"0x10000", 0xFFFF},
                 {"-1", 0xFFFF},    {"abc", 0xFFFF},    {"12x", 0xFFFF}};
    for (const auto &c : cases) {
        if (c.value)
            setenv("TAVO_BLE_COMPANY_ID", c.value, 1);
        else
            unsetenv("TAVO_BLE_COMPANY_ID");
        EXPECT_EQ(ble_company_id(), c.want) << (c.value ? c.value : "unset");
    }
    unsetenv("TAVO_BLE_COMPANY_ID");
    EXPECT_EQ(logs.count("is not a 16-bit number"), 4);
}

}  // namespace
