// Protocol tests of the BLE host layer against the controller and phone simulator, through a real
// pty linked at the sandbox's /dev/ttyS7. The fixture plays the configuration service: it asks for
// advertising, answers each write with a notification and advertises again after a disconnection.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble_stack.h"
#include "core/tavo_log.h"
#include "ble_sim.h"
#include "testkit/brokers.h"
#include "testkit/testkit.h"

namespace {

const std::array<uint8_t, 6> kMac{0x02, 0x54, 0x41, 0x56, 0x4f, 0x01};
constexpr uint16_t kCompany = 0x1234;
const std::string kHardware = "480215093316+QXR20K7V1.109.img/HW-REV-C/SERIAL-0000000000042";

const std::vector<uint16_t> kStartUp = {HCI_OP_RESET,
                                        HCI_OP_SET_EVENT_MASK,
                                        HCI_OP_LE_SET_EVENT_MASK,
                                        HCI_OP_READ_BD_ADDR,
                                        HCI_OP_LE_READ_BUFFER_SIZE,
                                        HCI_OP_LE_SET_RANDOM_ADDRESS,
                                        HCI_OP_LE_SET_ADV_PARAMS,
                                        HCI_OP_LE_SET_ADV_DATA,
                                        HCI_OP_LE_SET_SCAN_RSP_DATA,
                                        HCI_OP_LE_SET_ADV_ENABLE};

ble_bytes text_bytes(const std::string &s) {
    return ble_bytes(s.begin(), s.end());
}

class BleSim : public testing::Test {
  protected:
    void start(ble_sim_options o = {}) {
        ctl = std::make_unique<ble_sim_controller>(o);
        ASSERT_EQ(ctl->open(), 0);
        ASSERT_EQ(ctl->link(sb.path("/dev/ttyS7")), 0);
        phone = std::make_unique<ble_sim_phone>(*ctl);
        stack = std::make_unique<ble_stack>(ble_host_config{kMac, kCompany}, service_events());
        ASSERT_EQ(stack->start(), 0);
    }
    void TearDown() override {
        if (stack) stack->stop();
        if (ctl) ctl->stop();
    }
    ble_host_events service_events() {
        ble_host_events ev;
        ev.on_ready = [this](const std::array<uint8_t, 6> &) {
            if (!asked.exchange(true)) stack->advertise(true, kMac);
        };
        ev.on_disconnected = [this](uint16_t, uint8_t) {
            ++disconnections;
            stack->advertise(true, kMac);
        };
        ev.on_write = [this](const uint8_t *d, size_t n) {
            std::string text(reinterpret_cast<const char *>(d), n);
            {
                std::lock_guard<std::mutex> lk(mu);
                written.push_back(text);
            }
            std::string answer = "ack:" + text;
            answer.resize(std::min<size_t>(answer.size(), stack->mtu() - 3));
            stack->notify(reinterpret_cast<const uint8_t *>(answer.data()), answer.size());
        };
        ev.hardware_id = [] { return kHardware; };
        return ev;
    }
    bool wait_advertising() {
        return testkit::eventually([&] { return ctl->advertising(); });
    }
    // Connects, exchanges `mtu`, discovers and switches notifications on; the handles found.
    void session(uint16_t mtu, uint16_t *command, uint16_t *hardware) {
        ASSERT_TRUE(wait_advertising());
        ASSERT_TRUE(phone->connect());
        ASSERT_EQ(phone->exchange_mtu(mtu), mtu);
        ASSERT_TRUE(testkit::eventually([&] { return stack->mtu() == mtu; }));
        auto services = phone->discover();
        ASSERT_EQ(services.size(), 3u);
        EXPECT_EQ(services[0].uuid, (ble_bytes{0x00, 0x18}));
        EXPECT_EQ(services[1].uuid, (ble_bytes{0x01, 0x18}));
        const auto &cfg = services[2];
        EXPECT_EQ(cfg.uuid, gatt_config_service_uuid());
        EXPECT_EQ(cfg.start, 7);
        EXPECT_EQ(cfg.end, 16);
        ASSERT_EQ(cfg.chars.size(), 4u);
        struct Want {
            uint16_t uuid, value, cccd;
            uint8_t props;
        } want[] = {{0xFD03, 9, 0, 0x08},
                    {0xFD04, 11, 12, 0x10},
                    {0xFD05, 14, 0, 0x02},
                    {0xFD06, 16, 0, 0x02}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(cfg.chars[i].uuid,
                      (ble_bytes{uint8_t(want[i].uuid), uint8_t(want[i].uuid >> 8)}));
            EXPECT_EQ(cfg.chars[i].value, want[i].value);
            EXPECT_EQ(cfg.chars[i].cccd, want[i].cccd);
            EXPECT_EQ(cfg.chars[i].props, want[i].props);
        }
        // Notifications on: a CCCD write of one byte is refused, two bytes accepted.
        EXPECT_FALSE(phone->write(12, {0x01}));
        EXPECT_EQ(phone->last_error(), 0x0D);
        ASSERT_TRUE(phone->write(12, {0x01, 0x00}));
        *command = cfg.chars[0].value;
        *hardware = cfg.chars[3].value;
    }

    testkit::Sandbox sb;
    testkit::LogCapture logs;
    std::unique_ptr<ble_sim_controller> ctl;
    std::unique_ptr<ble_sim_phone> phone;
    std::unique_ptr<ble_stack> stack;
    std::atomic<bool> asked{false};
    std::atomic<int> disconnections{0};
    std::mutex mu;
    std::vector<std::string> written;
};

TEST_F(BleSim, ResetAndAdvertisingSequenceCarryTheHostsBytes) {
    tavo_log_level_set(TAVO_LOG_INFO);
    start();
    ASSERT_TRUE(wait_advertising());
    EXPECT_EQ(ctl->opcodes(), kStartUp);
    EXPECT_EQ(ctl->random_address(), kMac);
    EXPECT_EQ(ctl->adv_params(),
              (ble_bytes{0x30, 0x00, 0x30, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x07, 0x00}));
    EXPECT_EQ(phone->check_advertising(kMac, kCompany), "");
    EXPECT_EQ(ctl->scan_response().size(), 29u);
    EXPECT_TRUE(logs.contains("bluetooth controller ready, address 025441564f01"));
    // Nobody connects unless the host advertises.
    stack->advertise(false, kMac);
    ASSERT_TRUE(testkit::eventually([&] { return !ctl->advertising(); }));
    EXPECT_FALSE(phone->connect());
}

class BleSimMtu : public BleSim, public testing::WithParamInterface<uint16_t> {};

TEST_P(BleSimMtu, WriteNotifyReadDisconnectAndAdvertiseAgain) {
    uint16_t mtu = GetParam();
    start();
    for (int round = 0; round < 2; ++round) {
        uint16_t command = 0, hardware = 0;
        session(mtu, &command, &hardware);
        ASSERT_EQ(command, 9);
        // The longest write the MTU allows: past 27 bytes it reaches the host in fragments, and
        // the answer comes back the same way.
        std::string text(mtu - 3, 'w');
        text.replace(0, 8, "{\"t\":1, ");
        size_t before = ctl->host_fragments();
        ASSERT_TRUE(phone->write(command, text_bytes(text)));
        auto n = phone->wait_notification();
        ASSERT_TRUE(n);
        std::string answer = ("ack:" + text).substr(0, mtu - 3);
        EXPECT_EQ(std::string(n->begin() + 3, n->end()), answer);
        EXPECT_EQ((*n)[1], 11);  // the answer characteristic's handle
        // Write response and notification: one fragment each at MTU 23, several at 247.
        EXPECT_EQ(ctl->host_fragments() - before, mtu > 23 ? 1 + (mtu + 4 + 26) / 27 : 2u);
        {
            std::lock_guard<std::mutex> lk(mu);
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(written.back(), text);
        }
        // The hardware id is longer than MTU 23 allows in one read.
        auto id = phone->read_long(hardware);
        ASSERT_TRUE(id);
        EXPECT_EQ(std::string(id->begin(), id->end()), kHardware);
        phone->disconnect();
        ASSERT_TRUE(testkit::eventually([&] { return disconnections == round + 1; }));
        EXPECT_EQ(stack->connection(), 0);
    }
    EXPECT_TRUE(wait_advertising());
    EXPECT_EQ(ctl->faults(), std::vector<std::string>{});
    EXPECT_EQ(stack->resets(), 0u);
    auto t = phone->transcript();
    EXPECT_NE(std::find(t.begin(), t.end(), "connect: LE connection complete"), t.end());
}

INSTANTIATE_TEST_SUITE_P(Mtu, BleSimMtu, testing::Values(23, 247));

TEST_F(BleSim, NotificationsWaitForCredits) {
    ble_sim_options o;
    o.auto_credits = false;
    o.acl_count = 2;
    start(o);
    ASSERT_TRUE(wait_advertising());
    ASSERT_TRUE(phone->connect());
    ASSERT_EQ(phone->exchange_mtu(247), 247);
    ctl->grant_credits(1);
    ASSERT_TRUE(phone->write(12, {0x01, 0x00}));
    ctl->grant_credits(1);
    ASSERT_TRUE(testkit::eventually([&] { return ctl->credits_in_use() == 0; }));
    // A Write Command of 200 bytes; the 204-byte answer is 211 bytes of L2CAP: 8 fragments.
    size_t before = ctl->host_fragments();
    ble_bytes cmd{0x52, 0x09, 0x00};
    cmd.insert(cmd.end(), 200, 'c');
    ctl->send_l2cap(0x0004, cmd);
    ASSERT_TRUE(testkit::eventually([&] { return ctl->host_fragments() - before == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ctl->host_fragments() - before, 2u);  // no third fragment without a credit
    for (size_t sent = 2; sent < 8; sent = ctl->host_fragments() - before) {
        ctl->grant_credits(2);
        ASSERT_TRUE(testkit::eventually([&] { return ctl->host_fragments() - before > sent; }));
    }
    EXPECT_EQ(ctl->host_fragments() - before, 8u);
    auto n = phone->wait_notification();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->size(), 3u + 204u);
    EXPECT_EQ(ctl->faults(), std::vector<std::string>{});
}

// Flow control held off: a notification asked for by another thread (the service's send timer)
// is queued, not written by that thread, and reaches the phone once the line moves again.
TEST_F(BleSim, NotificationsWaitForTheLineNotTheirCaller) {
    start();
    uint16_t command = 0, hardware = 0;
    session(247, &command, &hardware);
    ASSERT_TRUE(ctl->hold_flow(true));
    const std::string text = "held back by flow control";
    ASSERT_EQ(stack->notify(reinterpret_cast<const uint8_t *>(text.data()), text.size()), 0);
    EXPECT_GT(stack->pending_bytes(), 0u);
    EXPECT_FALSE(phone->wait_notification(300));
    ASSERT_TRUE(ctl->hold_flow(false));
    auto n = phone->wait_notification();
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(n->begin() + 3, n->end()), text);
    EXPECT_EQ(stack->pending_bytes(), 0u);
    EXPECT_FALSE(logs.contains("bluetooth serial write failed"));
}

TEST_F(BleSim, HostEndsTheLink) {
    start();
    uint16_t command = 0, hardware = 0;
    session(23, &command, &hardware);
    EXPECT_EQ(stack->disconnect(), 0);
    ASSERT_TRUE(testkit::eventually([&] { return disconnections == 1; }));
    EXPECT_EQ(ctl->connection(), 0);
    auto ops = ctl->opcodes();
    EXPECT_NE(std::find(ops.begin(), ops.end(), HCI_OP_DISCONNECT), ops.end());
    EXPECT_TRUE(wait_advertising());
}

TEST_F(BleSim, GarbageAndTruncatedPacketsAreRecoveredFrom) {
    start();
    ASSERT_TRUE(wait_advertising());
    // A truncated event followed by silence is dropped without a reset.
    ctl->send_raw({0x04, 0x0e, 0x04, 0x01});
    ASSERT_TRUE(logs.wait_for("truncated HCI packet dropped"));
    EXPECT_EQ(ctl->resets(), 1u);
    uint16_t command = 0, hardware = 0;
    session(23, &command, &hardware);
    // Garbage on a live link: the controller is reset, the link is gone, advertising resumes.
    ctl->send_raw({0x55, 0xaa, 0x00, 0xff, 0x04});
    ASSERT_TRUE(testkit::eventually([&] { return disconnections == 1; }));
    ASSERT_TRUE(testkit::eventually([&] { return ctl->resets() == 2u; }));
    EXPECT_TRUE(logs.contains("resetting the bluetooth controller"));
    ASSERT_TRUE(wait_advertising());
    EXPECT_GE(stack->resets(), 1u);
    // A controller reset drops the link on its side too.
    EXPECT_EQ(ctl->connection(), 0);
    session(247, &command, &hardware);
    ASSERT_TRUE(phone->write(command, text_bytes("{\"t\":\"after\"}")));
    auto n = phone->wait_notification();
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(n->begin() + 3, n->end()), "ack:{\"t\":\"after\"}");
}

TEST_F(BleSim, ANewControllerOnTheLineIsSetUpAgain) {
    start();
    uint16_t command = 0, hardware = 0;
    session(23, &command, &hardware);
    // The controller goes away (its pty closes): the link is reported lost at once, and another
    // controller that takes the device's place is set up.
    ctl->stop();
    ASSERT_TRUE(testkit::eventually([&] { return disconnections == 1; }));
    EXPECT_FALSE(stack->ready());
    ble_sim_controller next;
    ASSERT_EQ(next.open(), 0);
    ASSERT_EQ(next.link(sb.path("/dev/ttyS7")), 0);
    ASSERT_TRUE(testkit::eventually([&] { return next.advertising(); }));
    EXPECT_EQ(next.opcodes(), kStartUp);
    EXPECT_TRUE(logs.contains("bluetooth serial line hung up"));
    stack->stop();
    next.stop();
}

// The command's stall mode: nothing the host writes gets through while it runs; once it stops,
// the host sees the line hang up.
TEST_F(BleSim, CommandHoldsFlowControlOff) {
    std::string link = sb.path("/dev/ttyS7");
    testkit::Process sim({BLE_SIM_BIN, "--link", link, "--hold-flow"}, sb.path("/sim.log"));
    ASSERT_TRUE(testkit::eventually([&] {
        return testkit::read_file(sb.path("/sim.log")).find("holding flow control off") !=
               std::string::npos;
    })) << testkit::read_file(sb.path("/sim.log"));
    stack = std::make_unique<ble_stack>(ble_host_config{kMac, kCompany}, service_events());
    ASSERT_EQ(stack->start(), 0);
    ASSERT_TRUE(testkit::eventually([&] { return stack->pending_bytes() > 0; }));
    EXPECT_FALSE(stack->ready());
    sim.stop();
    EXPECT_TRUE(logs.wait_for("bluetooth serial line hung up"));
}

TEST_F(BleSim, CommandRunsAPhoneSessionAgainstTheHost) {
    std::string link = sb.path("/dev/ttyS7");
    std::string cmd = std::string(BLE_SIM_BIN) + " --link " + link +
                      " --company 0x1234 --wait 300 --timeout 10000 hello 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    ASSERT_TRUE(testkit::eventually([&] { return access(link.c_str(), F_OK) == 0; }));
    stack = std::make_unique<ble_stack>(ble_host_config{kMac, kCompany}, service_events());
    ASSERT_EQ(stack->start(), 0);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("scan: found \"KX-HCenter_47553_10_4f01_FC\""), std::string::npos) << out;
    EXPECT_NE(out.find("hardware id: \"" + kHardware + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("notification: \"ack:hello\""), std::string::npos) << out;
    EXPECT_NE(out.find("-> Exchange MTU Request"), std::string::npos) << out;
}

}  // namespace
