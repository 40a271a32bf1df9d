// The factory test node against a station on loopback, and the MQTT factory test's handler.
// Waits are the panel's seconds, 10 ms each here (TAVO_TEST_FAST_SLEEP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/tavo_aes.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "panel/tavo_factory.h"
#include "panel/tavo_leds.h"
#include "panel/tavo_panel.h"
#include "panel/tavo_test_node.h"
#include "testkit/brokers.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

std::string station_line(const char *t) {
    auto wire = tavo_aes_encrypt_str(TAVO_DEFAULT_KEY, std::string("{\"t\":\"") + t + "\"}");
    return wire ? *wire + "\n" : "";
}

// "opt=p" of a report line.
std::string report_of(const std::string &line) {
    auto plain = tavo_aes_decrypt_str(TAVO_DEFAULT_KEY, line);
    if (!plain) return "?";
    cJSON *j = cJSON_Parse(plain->c_str());
    const char *opt = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "opt"));
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(j, "p");
    std::string out = std::string(opt ? opt : "?") + "=" +
                      (cJSON_IsNumber(p) ? std::to_string(p->valueint) : "?");
    cJSON_Delete(j);
    return out;
}

class Station {
  public:
    explicit Station(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = testkit::eventually(
            [&] { return connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0; });
    }
    ~Station() { close_now(); }
    bool ok() const { return ok_; }
    void send_text(const std::string &s) {
        ASSERT_EQ(send(fd_, s.data(), s.size(), 0), ssize_t(s.size()));
    }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Report lines until the host closes, `until` is among them or `limit` passes; true when it
    // closed.
    bool read_to_end(std::chrono::milliseconds limit, std::vector<std::string> &reports,
                     const std::string &until = "") {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string rx;
        char buf[512];
        while (std::chrono::steady_clock::now() < end) {
            if (!until.empty() && std::find(reports.begin(), reports.end(), until) != reports.end())
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            rx.append(buf, size_t(n));
            for (size_t nl; (nl = rx.find('\n')) != std::string::npos; rx.erase(0, nl + 1))
                reports.push_back(report_of(rx.substr(0, nl)));
        }
        return false;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

class TestNode : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
        port = testkit::free_tcp_port();
        setenv("TAVO_FACTORY_PORT", std::to_string(port).c_str(), 1);
        leds_test_reset(nullptr, [] { return int64_t(0); });
        tavo_panel_hooks_update([this](tavo_panel_hooks &h) {
            h.event_publish = [this](const char *t, const char *c, const char *v) {
                std::lock_guard lk(mu);
                published.push_back(std::string(t) + " " + c + "=" + v);
                return 0;
            };
        });
    }
    void enter() {
        factory_mode_enter();
        ASSERT_EQ(test_node_init(), 0);
    }
    bool ended() {
        return testkit::eventually([] { return !test_node_running(); }, 10s);
    }

    testkit::Sandbox sb;
    testkit::LogCapture cap;
    int port = 0;
    std::mutex mu;
    V published;
};

}  // namespace

TEST(TestNodeLines, ReportsAndRequestsUnderTheIdentityKey) {
    testkit::LogCapture cap;
    EXPECT_EQ(report_of(test_node_report_line("can", 1)), "can=1");
    EXPECT_EQ(test_node_request_of(station_line("start")), "start");
    EXPECT_EQ(test_node_request_of(station_line("stop") + "\r"), "stop");
    auto other_key = tavo_aes_encrypt_str("0123456789abcdef", "{\"t\":\"start\"}");
    ASSERT_TRUE(other_key);
    for (const std::string &bad : {std::string("garbage"), *other_key, std::string()}) {
        cap.clear();
        EXPECT_EQ(test_node_request_of(bad), "");
    }
}

// A station that starts the test and stays to the end: at pass 30 the interfaces that did not
// answer are reported 0, one that answers later is reported 1, and at pass 60 the test ends:
// the station sees the connection close, factory mode is over and DHCP restarts on eth1.
TEST_F(TestNode, AStationRunsTheTestToItsEnd) {
    enter();
    Station st(port);
    ASSERT_TRUE(st.ok());
    st.send_text(station_line("start"));
    ASSERT_TRUE(testkit::eventually([] { return flag_test_node == TEST_NODE_RUNNING; }));
    std::vector<std::string> reports;
    st.read_to_end(10s, reports, "blue=0");  // pass 30
    flag_can_corre = true;
    EXPECT_TRUE(st.read_to_end(10s, reports));
    // the SD card is reported early and again at pass 30
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, V({"485=0", "blue=0", "can=0", "can=1", "tf=0", "tf=0"}));
    EXPECT_TRUE(cap.contains("factory test ended: 60 passes"));
    EXPECT_TRUE(ended());
    EXPECT_FALSE(status_factory_mode());
    EXPECT_EQ(flag_test_node, TEST_NODE_IDLE);
    EXPECT_NE(sb.calls().find("pidof udhcpc"), std::string::npos);
    EXPECT_NE(sb.calls().find("udhcpc -ieth1"), std::string::npos);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(published, V({"/key key=matching"}));
    }
}

// A station that leaves early ends the test at once: nothing is written to the dead socket (no
// SIGPIPE), no report loop keeps running, and the next factory entry serves a new station.
TEST_F(TestNode, AStationThatLeavesEarlyEndsTheTestCleanly) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        enter();
        {
            Station st(port);
            ASSERT_TRUE(st.ok());
            st.send_text(station_line("start"));
            ASSERT_TRUE(testkit::eventually([] { return flag_test_node == TEST_NODE_RUNNING; }));
            flag_blue_core = true;  // the report loop would write to the station
        }
        ASSERT_TRUE(ended());
        EXPECT_TRUE(cap.contains("factory test ended: the station closed the connection"));
        EXPECT_FALSE(status_factory_mode());
        EXPECT_EQ(flag_test_node, TEST_NODE_IDLE);
    }
}

TEST_F(TestNode, StopAndFactoryExitEndTheTest) {
    for (const char *how : {"stop", "end", "exit"}) {
        SCOPED_TRACE(how);
        cap.clear();
        enter();
        Station st(port);
        ASSERT_TRUE(st.ok());
        st.send_text(station_line("start"));
        ASSERT_TRUE(testkit::eventually([] { return flag_test_node == TEST_NODE_RUNNING; }));
        if (std::string(how) == "exit")
            factory_exit_requested = true;
        else
            st.send_text(station_line(how));
        std::vector<std::string> reports;
        EXPECT_TRUE(st.read_to_end(5s, reports));
        ASSERT_TRUE(ended());
        EXPECT_TRUE(cap.contains("factory test ended: stopped")) << cap.text();
        EXPECT_FALSE(factory_exit_requested);
    }
}

namespace {
class FactoryMqtt : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        ASSERT_EQ(tavo_flash_init(), 0);
        product_set_random_key();
        leds_test_reset(nullptr, [] { return int64_t(0); });
        tavo_panel_hooks_update([this](tavo_panel_hooks &h) {
            h.mqtt_publish = [this](const char *t, const std::string &text) {
                std::lock_guard lk(mu);
                out.push_back(std::string(t) + " " + text);
                return 0;
            };
            h.plaintext_publish = [this](const char *t, const std::string &text) {
                std::lock_guard lk(mu);
                out.push_back(std::string(t) + " " + text);
                return 0;
            };
            h.subscribe = [this](const char *id, const char *t, panel_msg_cb) {
                std::lock_guard lk(mu);
                subs.push_back(std::string(id) + " " + t);
                return 0;
            };
        });
    }
    std::string event(const char *t, const std::string &cid = "CC0123456789") {
        auto pack =
            tavo_aes_encrypt_str(product_get_random_key(), std::string("{\"t\":\"") + t + "\"}");
        return "{\"cid\":\"" + cid + "\",\"t\":\"pack\",\"i\":0,\"pack\":\"" + pack.value_or("") +
               "\"}";
    }
    V got() {
        std::lock_guard lk(mu);
        return out;
    }
    bool has(const std::string &line) {
        return testkit::eventually([&] {
            for (const auto &l : got())
                if (l == line) return true;
            return false;
        });
    }
    // The last factory data published, as a JSON row.
    std::string last_data() {
        std::string row;
        for (const auto &l : got())
            if (l.rfind("Factory/data ", 0) == 0) row = l.substr(13);
        return row;
    }
    testkit::Sandbox sb;
    testkit::LogCapture cap;
    std::mutex mu;
    V out, subs;
};
}  // namespace

// Start, two interfaces answer, the others are given up after the 60-s wait; end drops the data.
TEST_F(FactoryMqtt, RecordsAnswersAndGivesUpOnTheRest) {
    ASSERT_EQ(tavo_FactoryTest_init(), 0);
    const std::string lumaset = tavo_factory_lumaset_topic();
    EXPECT_EQ(lumaset, std::string("/jsonRequest/") + product_get_host_mac_str() + "/");
    tavo_factory_message("Factory/request", "");
    EXPECT_TRUE(has("Factory/request/resp {\"t\":\"factory\"}"));

    tavo_factory_message("Factory/can", "x");  // before the start: not recorded
    tavo_factory_message("Factory/event", event("start"));
    EXPECT_EQ(flag_test_node, TEST_NODE_RUNNING);
    EXPECT_EQ(tavo_factory_cid(), "CC0123456789");
    EXPECT_TRUE(has("Factory/cmd/can {\"t\":\"on\"}"));
    EXPECT_TRUE(has("Factory/cmd/485 {\"t\":\"off\"}"));
    tavo_factory_message("Factory/can", "x");
    tavo_factory_message(lumaset + "A4C1380F0102/x", "{}");
    // NET at the start, CAN and BLE after the 5-s "on" step, RS-485 given up after 60 s
    ASSERT_TRUE(
        testkit::eventually([&] { return last_data().find("RS485-1") != std::string::npos; }));
    cJSON *j = cJSON_Parse(last_data().c_str());
    const cJSON *row = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j, "data"), 0);
    auto secs = [&](const char *k) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(row, k);
        return cJSON_IsNumber(v) ? v->valueint : -100;
    };
    EXPECT_EQ(cJSON_GetArraySize(row), 4);
    // Scaled seconds are 10 ms: only the bounds the test's steps guarantee are checked (a slow
    // machine or qemu may record NET a few scaled seconds late, never past the give-up).
    EXPECT_GE(secs("NET"), 0);
    EXPECT_LT(secs("NET"), 60);
    EXPECT_GE(secs("CAN"), 5);
    EXPECT_GE(secs("BLE"), 5);
    EXPECT_LT(secs("BLE"), 60);
    EXPECT_EQ(secs("RS485-1"), -1);
    cJSON_Delete(j);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(subs,
                  V({"factory Factory/request", "factory Factory/event", "factory " + lumaset + "#",
                     "factory Factory/can", "factory Factory/485-1"}));
    }
    tavo_factory_message("Factory/event", event("end"));
    EXPECT_EQ(flag_test_node, TEST_NODE_IDLE);
    EXPECT_EQ(tavo_factory_data_text(), "{\"t\":\"data\",\"data\":[{}]}");
}

// A station that starts and never ends: test mode (no key reset, no pairing) ends by itself once
// the results have waited long enough, and the next start runs a new test.
TEST_F(FactoryMqtt, AStartWithoutEndEndsAfterATimeOut) {
    ASSERT_EQ(tavo_FactoryTest_init(), 0);
    tavo_factory_message("Factory/event", event("start"));
    EXPECT_EQ(flag_test_node, TEST_NODE_RUNNING);
    ASSERT_TRUE(cap.wait_for("test mode ended", 30s)) << cap.text();
    EXPECT_EQ(flag_test_node, TEST_NODE_IDLE);
    EXPECT_NE(last_data().find("\"RS485-1\":-1"), std::string::npos) << last_data();
    tavo_factory_message("Factory/event", event("start"));
    EXPECT_EQ(flag_test_node, TEST_NODE_RUNNING);
    tavo_factory_message("Factory/event", event("end"));
    EXPECT_EQ(flag_test_node, TEST_NODE_IDLE);
}

TEST_F(FactoryMqtt, ALongCidOrAForeignKeyStartsNothing) {
    ASSERT_EQ(tavo_FactoryTest_init(), 0);
    tavo_factory_message("Factory/event", event("start", std::string(21, 'c')));
    EXPECT_TRUE(cap.contains("cid of 21 characters refused"));
    auto foreign = tavo_aes_encrypt_str("0123456789abcdef", "{\"t\":\"start\"}");
    tavo_factory_message("Factory/event",
                         "{\"cid\":\"c\",\"t\":\"pack\",\"i\":0,\"pack\":\"" + *foreign + "\"}");
    tavo_factory_message("Factory/event", "not json");
    EXPECT_EQ(flag_test_node, TEST_NODE_IDLE);
}
