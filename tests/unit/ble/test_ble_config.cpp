// The configuration service on the BLE host layer, against the controller and phone simulator on
// a real pty at the sandbox's /dev/ttyS7. The timers are driven by tavo_timer_tick(); the
// request queue is the hook, which records what the service posts.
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
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "testkit/testkit.h"

namespace {

const std::array<uint8_t, 6> kMac{0x02, 0x54, 0x41, 0x56, 0x4f, 0x01};
constexpr const char *kHid = "480215093316+QXR20K7V1.109.img";

std::string member(const std::string &json, const char *name) {
    cJSON *j = cJSON_Parse(json.c_str());
    const cJSON *m = cJSON_GetObjectItem(j, name);
    std::string out = cJSON_IsString(m) ? m->valuestring : "";
    cJSON_Delete(j);
    return out;
}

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
            posted.push_back({std::string(r->data, r->size), r->cid, r->sockinfo->type,
                              r->data_type});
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
    // Advertises on request, the phone connects with `mtu` and switches notifications on.
    void connect(uint16_t mtu) {
        ASSERT_EQ(tavo_bt_status_set(BT_TOADV), 0);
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
// one twice, becomes one BLE request; a long answer comes back in notifications of at most 20
// bytes, one text per 500 ms.
TEST_F(BleConfigTest, ChunkedCommandInAndLongAnswerOutAtMtu23) {
    connect(23);
    auto id = phone->read_long(16);
    ASSERT_TRUE(id);
    EXPECT_EQ(std::string(id->begin(), id->end()), kHid);

    std::string pack(500, 'Q');
    const std::string packet = R"({"t":"pack","i":0,"uid":5,"pIn":1,"pack":")" + pack + "\"}";
    auto chunks = ble_cp_chunks(packet, "phone1");
    chunks.push_back(chunks[2]);
    std::mt19937 rng(3);
    std::shuffle(chunks.begin(), chunks.end(), rng);
    for (const auto &c : chunks) write(c);
    ASSERT_TRUE(testkit::eventually([&] { return !requests().empty(); }));
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, packet);
    EXPECT_EQ(r[0].type, SOCKET_CONNECT_TYPE_BLE);
    EXPECT_EQ(r[0].data_type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(r[0].cid, product_get_host_mac_str());

    const std::string answer = R"({"t":"pack","i":0,"pIn":1,"uid":0,"pack":")" +
                               std::string(300, 'A') + "\"}";
    ASSERT_EQ(tavo_bt_data_send(answer.data(), answer.size()), 0);
    const size_t texts = ble_cp_outgoing(answer).size();
    ASSERT_GT(texts, 3u);
    std::string joined;
    for (size_t i = 0; i < texts; ++i) {
        ticks(5);
        std::string text;
        while (ble_json_object_end(text) == std::string::npos) {
            auto n = phone->wait_notification();
            ASSERT_TRUE(n) << "text " << i << " incomplete: " << text;
            EXPECT_EQ((*n)[0], 0x1B);
            EXPECT_LE(n->size() - 3, 20u);
            text.append(n->begin() + 3, n->end());
        }
        EXPECT_EQ(member(text, "t"), "CP");
        joined += member(text, "CP");
    }
    EXPECT_EQ(joined, answer);
    EXPECT_FALSE(phone->wait_notification(100)) << "one text per send timer expiry";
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
    ASSERT_TRUE(testkit::eventually([] { return tavo_bt_status_get() == BT_DISCONNECT; }));
    EXPECT_EQ(tavo_bt_conHandle_get(), 0);
    ASSERT_EQ(tavo_bt_data_send(hello.data(), hello.size()), 0);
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
    ASSERT_TRUE(testkit::eventually(
        [] {
            const auto s = tavo_bt_status_get();
            return s == BT_TOIDLE || s == BT_IDLE;
        }))
        << "status " << int(tavo_bt_status_get());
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
