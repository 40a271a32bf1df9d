// The configuration service on the BLE host layer, against the controller and phone simulator on
// a real pty at the sandbox's /dev/ttyS7 (the phone's CP splitter and joiner are its own). The
// timers are driven by tavo_timer_tick(); the request queue is the hook, which records what the
// service posts.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ble/ble_adv.h"
#include "ble/ble_config.h"
#include "ble/ble_config_cp.h"
#include "ble_sim.h"
#include "sim_cp.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "testkit/testkit.h"

namespace {

const std::array<uint8_t, 6> kMac{0x02, 0x54, 0x41, 0x56, 0x4f, 0x01};
constexpr const char *kHid = "480215093316+QXR20K7V1.109.img";

struct Posted {
    std::string text, cid;
    connect_type_t type;
    data_type_t data_type;
};

class BleConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        ASSERT_EQ(tavo_flash_init(), 0);
        tavo_dev_info_t info{};
        std::memcpy(info.host_mac, kMac.data(), 6);
        std::snprintf(info.host_mac_str, sizeof info.host_mac_str, "025441564f01");
        std::snprintf(info.hid, sizeof info.hid, "%s", kHid);
        ASSERT_EQ(product_set_info(&info), 0);
        ctl = std::make_unique<ble_sim_controller>();
        ASSERT_EQ(ctl->open(), 0);
        ASSERT_EQ(ctl->link(sb.path("/dev/ttyS7")), 0);
        phone = std::make_unique<ble_sim_phone>(*ctl);
        ble_config_hooks_set({[this](request_type_t *r) {
            std::lock_guard lk(mu);
            posted.push_back(
                {std::string(r->data, r->size), r->cid, r->sockinfo->type, r->data_type});
            return 0;
        }});
        ASSERT_EQ(tavo_combo_server(), 0);
        ASSERT_TRUE(testkit::eventually([] { return tavo_bt_ready(); }));
    }
    void TearDown() override {
        tavo_combo_server_stop();
        ble_config_hooks_set({});
        if (ctl) ctl->stop();
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tavo_timer_tick();
    }
    std::vector<Posted> requests() {
        std::lock_guard lk(mu);
        return posted;
    }
    // Advertises on request (or because it still should), the phone connects with `mtu` and
    // switches notifications on.
    void connect(uint16_t mtu, bool ask = true) {
        if (ask) {
            ASSERT_EQ(tavo_bt_status_set(BT_TOADV), 0);
        }
        ticks(10);
        ASSERT_TRUE(testkit::eventually([&] { return ctl->advertising(); }));
        ASSERT_TRUE(phone->connect());
        if (mtu != 23) {
            ASSERT_EQ(phone->exchange_mtu(mtu), mtu);
        }
        ASSERT_TRUE(testkit::eventually([&] { return tavo_bt_mtu_get() == mtu - 3; }));
        ASSERT_TRUE(phone->write(12, {0x01, 0x00}));
        ASSERT_TRUE(testkit::eventually(
            [] { return tavo_bt_status_get() == BT_CONNECTED && tavo_bt_conHandle_get() != 0; }));
    }
    // The next text the phone puts together, the send timer running meanwhile.
    std::optional<std::string> receive() {
        for (int i = 0; i < 100; ++i) {
            ticks(5);
            if (auto t = phone->wait_text(100)) return t;
        }
        return std::nullopt;
    }
    void posted_eventually(size_t n) {
        ASSERT_TRUE(testkit::eventually([&] { return requests().size() >= n; }));
    }
    // Writes `text` the way a phone must: in parts of at most MTU - 3 bytes.
    void write(const std::string &text) {
        size_t part = phone->mtu() - 3;
        for (size_t off = 0; off < text.size(); off += part) {
            std::string p = text.substr(off, part);
            ASSERT_TRUE(phone->write(9, ble_bytes(p.begin(), p.end())));
        }
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    std::unique_ptr<ble_sim_controller> ctl;
    std::unique_ptr<ble_sim_phone> phone;
    std::mutex mu;
    std::vector<Posted> posted;
};

}  // namespace

TEST_F(BleConfigTest, AdvertisesOnlyWhenAskedAndStopsWhenToldIdle) {
    ticks(50);
    EXPECT_FALSE(ctl->advertising());
    EXPECT_EQ(tavo_bt_status_get(), BT_DISABLE);
    // The send timer found nothing to send and said nothing about it.
    EXPECT_FALSE(log.contains("list is empty"));
    EXPECT_TRUE(log.contains("blutooth mac is 025441564f01"));

    ASSERT_EQ(tavo_bt_status_set(BT_TOADV), 0);
    EXPECT_TRUE(log.contains("----------------bluetooth change to BT_TOADV"));
    ticks(10);
    ASSERT_TRUE(testkit::eventually([&] { return ctl->advertising(); }));
    EXPECT_EQ(tavo_bt_status_get(), BT_ADV);
    EXPECT_EQ(phone->check_advertising(kMac, BLE_DEFAULT_COMPANY_ID), "");

    ASSERT_EQ(tavo_bt_status_set(BT_TOIDLE), 0);
    ticks(10);
    ASSERT_TRUE(testkit::eventually([&] { return !ctl->advertising(); }));
    EXPECT_EQ(tavo_bt_status_get(), BT_IDLE);
    EXPECT_EQ(tavo_bt_status_set(bt_status_t(9)), -2);
}

// At the smallest MTU: a chunked command written in 20-byte parts, its chunks out of order and
// one twice, becomes one BLE request. Answers go one whole text per notification: what fits 20
// bytes goes, what would need CP packets cannot (the payload is 50 bytes or less) and is refused.
TEST_F(BleConfigTest, ChunkedCommandInAtMtu23AndOnlyAnswersThatFitGoOut) {
    connect(23);
    auto id = phone->read_long(16);
    ASSERT_TRUE(id);
    EXPECT_EQ(std::string(id->begin(), id->end()), kHid);

    std::string pack(500, 'Q');
    const std::string packet = R"({"t":"pack","i":0,"uid":5,"pIn":1,"pack":")" + pack + "\"}";
    auto chunks = simcp::split(packet, "phone1");
    ASSERT_GT(chunks.size(), 3u);
    chunks.push_back(chunks[2]);
    std::mt19937 rng(3);
    std::shuffle(chunks.begin(), chunks.end(), rng);
    for (const auto &c : chunks) write(c);
    posted_eventually(1);
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, packet);
    EXPECT_EQ(r[0].type, SOCKET_CONNECT_TYPE_BLE);
    EXPECT_EQ(r[0].data_type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(r[0].cid, product_get_host_mac_str());

    const std::string answer = R"({"t":"pack","pack":")" + std::string(300, 'A') + "\"}";
    EXPECT_EQ(tavo_bt_data_send(answer.data(), answer.size()), -1);
    EXPECT_TRUE(log.contains("does not fit notifications of 20 bytes, dropped"));
    const std::string fits = R"({"t":"ok","n":1234})";
    ASSERT_EQ(tavo_bt_data_send(fits.data(), fits.size()), 0);
    EXPECT_EQ(receive(), fits);
    EXPECT_EQ(phone->text_faults(), std::vector<std::string>{});
}

// Every notification is one whole text the phone can parse, at every MTU: short answers as they
// are, long ones as CP packets printed within the payload; with a payload of 50 bytes or less a
// text that needs CP packets is refused.
class BleConfigMtu : public BleConfigTest, public testing::WithParamInterface<uint16_t> {};

TEST_P(BleConfigMtu, AnswersReachThePhoneWholeOrAreRefused) {
    const uint16_t mtu = GetParam();
    const size_t payload = mtu - 3;
    connect(mtu);
    const std::string texts[] = {
        R"({"t":"k","v":1})",                                       // 15 bytes
        R"({"t":"pack","pack":")" + std::string(88, 'm') + "\"}",   // 110 bytes
        R"({"t":"pack","pack":")" + std::string(478, 'L') + "\"}",  // 500 bytes
    };
    for (const auto &text : texts) {
        SCOPED_TRACE(text.size());
        const bool fits = text.size() <= std::min<size_t>(payload, 120);
        const bool sent = fits || payload > 50;
        ASSERT_EQ(tavo_bt_data_send(text.data(), text.size()), sent ? 0 : -1);
        if (!sent) continue;
        const size_t before = phone->text_faults().size();
        EXPECT_EQ(receive(), text);
        EXPECT_EQ(phone->text_faults().size(), before) << phone->text_faults().back();
    }
    EXPECT_EQ(phone->text_faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Mtu, BleConfigMtu, testing::Values(23, 50, 51, 100, 122, 247));

// A phone that leaves in the middle of a packet, with an answer still queued for it: the next
// phone finds the host advertising again (the matching window is still open), its first packet is
// a request of its own, and the first answer it gets is its own.
TEST_F(BleConfigTest, APhoneLeavingMidPacketDoesNotBlockTheNext) {
    connect(247);
    write(R"({"t":"pack","i":1,"uid":1,"pack":"AAAABBBB)");
    ASSERT_TRUE(log.wait_for("data is incomplete,"));
    const std::string stale = R"({"t":"stale answer"})";
    ASSERT_EQ(tavo_bt_data_send(stale.data(), stale.size()), 0);
    phone->disconnect();
    ASSERT_TRUE(testkit::eventually([] { return tavo_bt_conHandle_get() == 0; }));
    ASSERT_TRUE(log.wait_for("unfinished BLE packet dropped"));

    connect(100, false);
    const std::string packet = R"({"t":"pack","i":1,"uid":2,"pIn":1,"pack":"CCCCDDDD"})";
    write(packet);
    posted_eventually(1);
    EXPECT_EQ(requests().at(0).text, packet);
    const std::string fresh = R"({"t":"fresh answer"})";
    ASSERT_EQ(tavo_bt_data_send(fresh.data(), fresh.size()), 0);
    EXPECT_EQ(receive(), fresh);
}

// The same phone stays but stops half-way: after a few silent seconds the unfinished packet is
// dropped and the next one is read on its own.
TEST_F(BleConfigTest, AnUnfinishedPacketIsDroppedAfterASilence) {
    connect(247);
    write(R"({"t":"pack","i":1,"uid":1,"pack":"AAAABBBB)");
    ASSERT_TRUE(log.wait_for("data is incomplete,"));
    ticks(10 * (BLE_RX_SILENCE_TICKS + 1));
    ASSERT_TRUE(log.wait_for("unfinished BLE packet dropped"));
    EXPECT_TRUE(log.contains("the phone fell silent"));
    const std::string packet = R"({"t":"pack","i":1,"uid":2,"pIn":1,"pack":"CCCCDDDD"})";
    write(packet);
    posted_eventually(1);
    EXPECT_EQ(requests().at(0).text, packet);
}

TEST_F(BleConfigTest, NothingIsNotifiedWhileDisconnectedAndNothingIsKept) {
    connect(185);
    const std::string hello = R"({"t":"pack","i":1,"pack":"short"})";
    ASSERT_EQ(tavo_bt_data_send(hello.data(), hello.size()), 0);
    ticks(5);
    auto n = phone->wait_notification();
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(n->begin() + 3, n->end()), hello);

    phone->disconnect();
    ASSERT_TRUE(testkit::eventually([] { return tavo_bt_conHandle_get() == 0; }));
    EXPECT_NE(tavo_bt_status_get(), BT_CONNECTED);
    const std::string short_text = R"({"t":"x"})";
    ASSERT_EQ(tavo_bt_data_send(short_text.data(), short_text.size()), 0);
    ticks(20);
    EXPECT_EQ(log.count("bluetooth is disconnect now!"), 1);
}

// The match completes while the phone is still connected: it keeps its link and its answers;
// advertising stops for good once it leaves.
TEST_F(BleConfigTest, IdleAskedForDuringAConnectionWaitsForTheDisconnection) {
    connect(64);
    ASSERT_EQ(tavo_bt_status_set(BT_TOIDLE), 0);
    // notifications switched on (again) after the request must not cancel it
    ASSERT_TRUE(phone->write(12, {0x01, 0x00}));
    EXPECT_EQ(tavo_bt_status_get(), BT_CONNECTED);
    EXPECT_NE(tavo_bt_conHandle_get(), 0);
    const std::string hello = R"({"t":"pack","i":1,"pack":"homeBindOk"})";
    ASSERT_EQ(tavo_bt_data_send(hello.data(), hello.size()), 0);
    ticks(10);
    auto n = phone->wait_notification();
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(n->begin() + 3, n->end()), hello);

    // The idle request goes ahead once the phone has left (it may already have reached idle).
    phone->disconnect();
    ASSERT_TRUE(testkit::eventually([] {
        const auto s = tavo_bt_status_get();
        return s == BT_TOIDLE || s == BT_IDLE;
    })) << "status "
        << int(tavo_bt_status_get());
    ticks(10);
    ASSERT_TRUE(testkit::eventually([] { return tavo_bt_status_get() == BT_IDLE; }))
        << "status " << int(tavo_bt_status_get());
    EXPECT_FALSE(ctl->advertising());
}

TEST_F(BleConfigTest, CopiesOfNamesAndKeysKeepTheirTerminator) {
    EXPECT_EQ(tavo_wifi_ssid_set(std::string(32, 's').c_str()), 0);
    EXPECT_EQ(tavo_wifi_psw_set(std::string(64, 'p').c_str()), 0);
    EXPECT_EQ(std::string(tavo_combo_info_get().ssid), std::string(32, 's'));
    EXPECT_EQ(std::string(tavo_combo_info_get().password), std::string(64, 'p'));
    EXPECT_EQ(tavo_wifi_ssid_set(std::string(33, 'x').c_str()), -1);
    EXPECT_EQ(tavo_wifi_psw_set(std::string(65, 'x').c_str()), -1);
    EXPECT_EQ(std::string(tavo_combo_info_get().ssid), std::string(32, 's'));
    EXPECT_EQ(std::string(tavo_combo_info_get().password), std::string(64, 'p'));
}
