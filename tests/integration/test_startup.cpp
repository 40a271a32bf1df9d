// The daemon started twice in one sandbox root: the first start makes the host's keys and
// passwords and restarts the broker and Redis once; the second changes nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "testkit/host.h"

namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> stored_texts(const std::string &params) {
    std::map<std::string, std::string> out;
    cJSON *root = cJSON_Parse(params.c_str());
    for (const char *key : {"randomkey", "mqttUser", "mqttPsw", "redisPsw"}) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, key);
        out[key] = cJSON_IsString(item) ? item->valuestring : "";
    }
    cJSON_Delete(root);
    return out;
}

std::string printed_randomkey(const std::string &output) {
    std::smatch m;
    static const std::regex re("randomkey -> ([0-9A-Za-z]{16})");
    return std::regex_search(output, m, re) ? m[1].str() : "";
}

}  // namespace

TEST(Startup, FirstStartMakesKeysSecondStartKeepsThem) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    const std::string params = sb.path("/data/homeassistant/data/tavo_params.json");
    std::map<std::string, std::string> first;
    {
        testkit::Daemon d(testkit::HostSandbox::daemon_program());
        ASSERT_TRUE(d.wait_for("randomkey -> ", 30s)) << d.output();
        // The watchdog is fed 10 s after the timers start.
        ASSERT_TRUE(d.wait_for("feed watchdog", 30s)) << d.output();
        std::string out = d.output();
        d.stop();

        EXPECT_NE(out.find("----------------------480215093316+QXR20K7V1.109.img-------------"
                           "--------"),
                  std::string::npos);
        for (const char *line :
             {"LwIP_ip ->127.0.0.1", "HWaddr ->02:54:41:56:4F:01", "read host mac success: ",
              "mqttPsw is ", "create tavo_basictimer_create thread success!!!",
              "timer second_timer is already exist!", "ble configuration service not present"})
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        EXPECT_EQ(out.find("sandbox refused command"), std::string::npos) << out;

        first = stored_texts(testkit::read_file(params));
        std::string mac = testkit::read_file(sb.path("/data/homeassistant/data/MACFile.config"));
        EXPECT_EQ(mac.size(), 16u);
        EXPECT_EQ(mac.substr(0, 12), "025441564f01");
        EXPECT_EQ(first["randomkey"].size(), 16u);
        EXPECT_EQ(printed_randomkey(out), first["randomkey"]);
        EXPECT_EQ(first["mqttUser"], mac);
        EXPECT_EQ(first["mqttPsw"].size(), 32u);
        EXPECT_EQ(first["redisPsw"], first["mqttPsw"]);

        std::string calls = sb.calls();
        EXPECT_NE(calls.find("ifconfig eth0"), std::string::npos) << calls;
        EXPECT_NE(calls.find("systemctl restart mosquitto"), std::string::npos) << calls;
        EXPECT_NE(calls.find("systemctl restart redis"), std::string::npos) << calls;
        EXPECT_EQ(testkit::read_file(sb.path("/data/homeassistant/SoftWDT/tavo_hc_orvik.hb")),
                  "1\n");
    }

    const size_t calls_before = sb.calls().size();
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("create tavo_basictimer_create thread success!!!", 30s)) << d.output();
    ASSERT_TRUE(d.wait_for("randomkey -> ", 10s)) << d.output();
    std::string out = d.output();
    d.stop();

    EXPECT_EQ(stored_texts(testkit::read_file(params)), first);
    EXPECT_EQ(printed_randomkey(out), first["randomkey"]);
    for (const char *line : {"randomkey is already exists!", "mqttUser is already exists!",
                             "mqttPsw is already exists!", "redisPsw is already exists!"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    std::string new_calls = sb.calls().substr(calls_before);
    EXPECT_NE(new_calls.find("ifconfig eth0"), std::string::npos) << new_calls;
    EXPECT_EQ(new_calls.find("systemctl restart"), std::string::npos) << new_calls;
    EXPECT_EQ(out.find("sandbox refused command"), std::string::npos) << out;
}

// A parameter file and every backup holding garbage: the first start sets the file aside and
// stores the keys it makes; the second start reads them back instead of making new ones and
// restarting the broker and Redis again.
TEST(Startup, BrokenStoreWithoutBackupIsSetAsideAndTheNextStartKeepsTheKeys) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    const std::string dir = sb.path("/data/homeassistant/data/");
    testkit::write_file(dir + "tavo_params.json", "{\"t\":\"params\",\"randomkey\":\"abc");
    for (int i = 0; i < 10; ++i)
        testkit::write_file(dir + "params_file_bk_" + std::to_string(i), "garbage");
    testkit::write_file(sb.path("/usr/local/etc/tavo_params_bk.json"), "garbage");

    auto start = [&] {
        testkit::Daemon d(testkit::HostSandbox::daemon_program());
        EXPECT_TRUE(d.wait_for("randomkey -> ", 30s)) << d.output();
        std::string out = d.output();
        d.stop();
        return out;
    };
    std::string out = start();
    EXPECT_NE(out.find("moved aside to " + dir + "tavo_params.json.broken-"), std::string::npos)
        << out;
    auto first = stored_texts(testkit::read_file(dir + "tavo_params.json"));
    EXPECT_EQ(first["randomkey"].size(), 16u);
    EXPECT_EQ(first["mqttPsw"].size(), 32u);
    EXPECT_EQ(printed_randomkey(out), first["randomkey"]);

    const size_t calls_before = sb.calls().size();
    out = start();
    EXPECT_EQ(stored_texts(testkit::read_file(dir + "tavo_params.json")), first);
    EXPECT_EQ(printed_randomkey(out), first["randomkey"]);
    EXPECT_EQ(out.find("moved aside"), std::string::npos) << out;
    EXPECT_EQ(sb.calls().substr(calls_before).find("systemctl restart"), std::string::npos)
        << sb.calls();
}
