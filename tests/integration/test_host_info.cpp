// The sandboxed host answers "host/info/request" on the local broker with its host information
// record, as a local application sees it from outside (mosquitto_pub / mosquitto_sub).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <cjson/cJSON.h>

#include "core/tavo_aes.h"
#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

// Runs one round trip through the real daemon: wait for startup, subscribe to the answer topic,
// publish an encrypted request until an answer arrives, then decrypt it and check the record's
// columns and leading values.
TEST(HostInfo, SandboxedHostAnswersTheRequestOnTheBus) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    // The randomkey line is awaited so that sb.param("randomkey") below already holds the key the
    // host answers under.
    ASSERT_TRUE(d.wait_for("randomkey -> ", 30s)) << d.output();
    ASSERT_TRUE(d.wait_for("master_control", 30s)) << d.output();

    std::string user = sb.param("mqttUser"), psw = sb.param("mqttPsw"),
                key = sb.param("randomkey");
    ASSERT_FALSE(user.empty());
    std::string port = std::to_string(sb.mqtt_port());

    testkit::TempDir tmp;
    // With -C 1 mosquitto_sub exits after one message, and -W 30 bounds its wait, so sub.out holds
    // at most the first answer.
    testkit::Process sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-u", user, "-P", psw,
                          "-t", "host/info/resp", "-C", "1", "-W", "30"},
                         tmp.file("sub.out"));
    std::this_thread::sleep_for(500ms);  // let the subscription stand

    // The inner payload is encrypted with the host's random key and becomes the "pack" string of
    // an envelope whose cid is the broker user and whose key selector "i" is 0.
    auto wire = tavo_aes_encrypt_str(
        key, R"({"mac":")" + user + R"(","sub":"","mid":"","plaintext":{"cols":[],"dat":[]}})");
    ASSERT_TRUE(wire);
    std::string envelope =
        R"({"cid":")" + user + R"(","tcid":"","uid":0,"t":"pack","i":0,"pack":")" + *wire + "\"}";
    // A request published before the daemon subscribes is lost, so publishing repeats: each try
    // waits up to 3s for output, and all tries together up to 20s.
    ASSERT_TRUE(testkit::eventually(
        [&] {
            std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + port + " -u '" + user + "' -P '" +
                              psw + "' -q 1 -t host/info/request -m '" + envelope + "'";
            // A nonzero exit from mosquitto_pub counts as a failed try, not as a test failure.
            if (system(cmd.c_str()) != 0) return false;
            return testkit::eventually(
                [&] { return !testkit::read_file(tmp.file("sub.out")).empty(); }, 3s);
        },
        20s))
        << d.output();

    std::string answer = testkit::read_file(tmp.file("sub.out"));
    cJSON *env = cJSON_Parse(answer.c_str());
    ASSERT_TRUE(env) << answer;
    auto plain = tavo_aes_decrypt_str(
        key, cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(env, "pack")));
    cJSON_Delete(env);
    ASSERT_TRUE(plain) << answer;
    cJSON *payload = cJSON_Parse(plain->c_str());
    ASSERT_TRUE(payload) << *plain;
    cJSON *pt = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
    char *cols = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(pt, "cols"));
    char *dat = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(pt, "dat"));
    EXPECT_STREQ(
        cols,
        R"(["devMap","devModel","ipv4","ver","soVer","can","485","net","systemStatus","runTime"])");
    // rfind at position 0 is a prefix test: only the first nine values and the opening quote of
    // runTime are fixed, and the runTime value itself is left unchecked.
    EXPECT_EQ(std::string(dat).rfind(
                  R"(["HC-KV52","HC-KV52","127.0.0.1","V1.10","V1.00.16",0,0,0,1,")", 0),
              0u)
        << dat;
    // The printed strings come from cJSON's allocator, so they are released with cJSON_free.
    cJSON_free(cols);
    cJSON_free(dat);
    cJSON_Delete(payload);
}

}  // namespace
