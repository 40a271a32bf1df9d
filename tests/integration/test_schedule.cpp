// A schedule end to end: an appliance bound over TCP asks the sandboxed daemon for a one-shot
// schedule one minute ahead ("AddTiming"); the "tres" comes back on the local broker, the
// schedule reaches the appliance as "binCmd" when its minute comes and is then shown disabled.
// The daemon's clock is put TAVO_CLOCK_OFFSET seconds off so that its minute begins soon after
// the request: the test waits well under 70 s.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "core/tavo_aes.h"
#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/net.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kHomeMac = "001AB60400000051";
constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
constexpr const char *kDevMac = "e0e1e2e3e4e5";
constexpr const char *kDevKey = "Dk3vR8nQ1tY6bW0z";

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
json_ptr parse(const std::string &s) {
    return json_ptr(cJSON_Parse(s.c_str()), cJSON_Delete);
}
std::string text_member(const cJSON *o, const char *k) {
    const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, k));
    return v ? v : "";
}

std::string pack(const std::string &inner, const char *key, int i, const std::string &cid) {
    auto wire = tavo_aes_encrypt_str(key, inner);
    json_ptr o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(o.get(), "t", "pack");
    cJSON_AddNumberToObject(o.get(), "i", i);
    cJSON_AddStringToObject(o.get(), "cid", cid.c_str());
    cJSON_AddStringToObject(o.get(), "tcid", kHomeMac);
    cJSON_AddNumberToObject(o.get(), "msgId", 1);
    cJSON_AddStringToObject(o.get(), "pack", wire ? wire->c_str() : "");
    char *p = cJSON_PrintUnformatted(o.get());
    std::string out = p;
    cJSON_free(p);
    return out;
}

// The decrypted "pack" of an envelope under the first key that opens it.
std::string open_pack(const std::string &envelope, std::initializer_list<std::string> keys) {
    auto env = parse(envelope);
    const std::string wire = text_member(env.get(), "pack");
    for (const auto &k : keys)
        if (auto plain = tavo_aes_decrypt_str(k, wire)) return *plain;
    return "";
}

// Seconds to add to the real clock so that the daemon's clock (UTC+8) reads second 20 now.
long offset_to_second_20() {
    const time_t now = time(nullptr);
    return (20 - long(now % 60) + 60) % 60;
}

class ScheduleHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sb.start_services());
        testkit::write_file(
            sb.path("/data/homeassistant/data/tavo_params.json"),
            std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"}");
        offset = offset_to_second_20();
        setenv("TAVO_CLOCK_OFFSET", std::to_string(offset).c_str(), 1);
        daemon = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        unsetenv("TAVO_CLOCK_OFFSET");
        ASSERT_TRUE(daemon->wait_for("tavo_timer_app thread is success!", 30s)) << daemon->output();
        ASSERT_TRUE(daemon->wait_for("clientid [master_control] sub 38 successfully", 40s))
            << daemon->output();
        auto params =
            parse(testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json")));
        random_key = text_member(params.get(), "randomkey");
        const std::string user = text_member(params.get(), "mqttUser"),
                          psw = text_member(params.get(), "mqttPsw");
        sub = testkit::Process(
            {"mosquitto_sub", "-p", std::to_string(sb.mqtt_port()), "-u", user, "-P", psw, "-v",
             "-t", "TimerProbe", "-t", "TimerRsp/#", "-t", "TimerBroadcast/#", "-t", "TimerInfo/#"},
            sb.path("/var/timer-sub.log"));
        // The subscription stands once a probe comes back.
        ASSERT_TRUE(testkit::eventually(
            [&] {
                testkit::Process pub({"mosquitto_pub", "-p", std::to_string(sb.mqtt_port()), "-u",
                                      user, "-P", psw, "-t", "TimerProbe", "-m", "x"},
                                     sb.path("/var/timer-pub.log"));
                pub.wait();
                return testkit::read_file(sb.path("/var/timer-sub.log")).find("TimerProbe") !=
                       std::string::npos;
            },
            10s));
    }
    void TearDown() override {
        sub.stop();
        daemon.reset();
    }

    // The opened payloads of the messages seen on topics starting with `prefix`.
    std::string bus(const std::string &prefix) {
        std::string all = testkit::read_file(sb.path("/var/timer-sub.log")), out;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            std::string line =
                all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? all.size() : nl + 1;
            size_t sp = line.find(' ');
            if (line.rfind(prefix, 0) != 0 || sp == std::string::npos) continue;
            out += open_pack(line.substr(sp + 1), {random_key, kHomeKey}) + "\n";
        }
        return out;
    }

    const bool plugin_env_ = setenv("TAVO_PLUGIN_DIR", TAVO_TEST_PLUGIN_DIR, 1) == 0;
    testkit::HostSandbox sb;
    std::unique_ptr<testkit::Daemon> daemon;
    testkit::Process sub;
    std::string random_key;
    long offset = 0;
};

}  // namespace

TEST_F(ScheduleHost, OneShotScheduleReachesATcpApplianceAsBinCmdAndIsThenDisabled) {
    testkit::Fd dev(testkit::tcp_connect(sb.tcp_port()));
    ASSERT_GE(dev.fd, 0);
    const std::string bind = pack(std::string(R"({"t":"UBind","mac":")") + kDevMac +
                                      R"(","mid":"60001","devkey":")" + kDevKey + "\"}",
                                  kDefaultKey, 1, kDevMac);
    send(dev.fd, bind.data(), bind.size(), MSG_NOSIGNAL);
    std::string line = testkit::stream_line(dev.fd);
    ASSERT_NE(open_pack(line, {kDevKey}).find("UBindok"), std::string::npos)
        << line << daemon->output();

    // Its status (on, cooling, 24 degrees, as the reference plug-in frames it): device control
    // converts commands against it.
    const std::string status = pack(std::string(R"({"t":"binStatus","mac":")") + kDevMac +
                                        R"(","binStatus":"pQEBARgDAADrPADq"})",
                                    kDevKey, 0, kDevMac);
    send(dev.fd, status.data(), status.size(), MSG_NOSIGNAL);
    line = testkit::stream_line(dev.fd);
    ASSERT_NE(open_pack(line, {kDevKey}).find(R"("r":200)"), std::string::npos)
        << line << daemon->output();

    // The next minute of the daemon's clock (UTC+8), or the one after when it is about to turn.
    const time_t host_now = time(nullptr) + offset + 28800;
    struct tm t {};
    gmtime_r(&host_now, &t);
    const time_t at = host_now - t.tm_sec + (t.tm_sec < 45 ? 60 : 120);
    gmtime_r(&at, &t);
    const std::string add = std::string(R"({"t":"AddTiming","mac":")") + kDevMac +
                            R"(","timeid":7,"mday":0,"hour":)" + std::to_string(t.tm_hour) +
                            R"(,"min":)" + std::to_string(t.tm_min) +
                            R"(,"enable":1,"action":{"opt":["Pow"],"p":[1]}})";
    const std::string req = pack(add, kDevKey, 0, kDevMac);
    send(dev.fd, req.data(), req.size(), MSG_NOSIGNAL);

    const std::string rsp_topic = std::string("TimerRsp/") + kHomeMac + "/" + kDevMac;
    EXPECT_TRUE(testkit::eventually(
        [&] {
            return bus(rsp_topic).find(R"("t":"tres","r":200,"timeid":7)") != std::string::npos;
        },
        10s))
        << bus(rsp_topic) << daemon->output();

    // The command arrives when the minute comes (the checker looks every 20 s).
    std::string bincmd;
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (bincmd.empty() && std::chrono::steady_clock::now() < until) {
        line = testkit::stream_line(dev.fd, 1000);
        if (open_pack(line, {kDevKey}).find(R"("t":"binCmd")") != std::string::npos) bincmd = line;
    }
    ASSERT_FALSE(bincmd.empty()) << daemon->output();
    EXPECT_TRUE(daemon->wait_for("operate command:{\"opt\":[\"Pow\"],\"p\":[1]}", 1s));

    // Shown disabled: the update notice and the list with "enable" 0.
    const std::string home = kHomeMac;
    EXPECT_TRUE(testkit::eventually(
        [&] {
            return bus("TimerBroadcast/" + home).find(R"("t":"UpdateTiming")") !=
                       std::string::npos &&
                   bus("TimerInfo/" + home).find(R"("timeid":7,)") != std::string::npos &&
                   bus("TimerInfo/" + home).rfind(R"("enable":0)") != std::string::npos;
        },
        10s))
        << bus("Timer") << daemon->output();
    EXPECT_NE(bus("TimerBroadcast/" + home).find(R"("enable":0)"), std::string::npos);
}
