// The real daemon reaching its cloud: tools/cloud-dispatch as the distribution server and a
// second, password-protected mosquitto as the cloud broker, beside the sandbox's local broker.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/tavo_aes.h"
#include "testkit/brokers.h"
#include "testkit/host.h"

using namespace std::chrono_literals;

namespace {

using testkit::shell_output;
using testkit::shell_quote;

constexpr const char *kHome = "001AB60400000042";
constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";

std::string json_text(const cJSON *o, const char *name) {
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, name));
    return s ? s : "";
}

// The inner document of an envelope under `key`, unformatted; "" when it does not open.
std::string open_pack(const std::string &envelope, const char *key) {
    cJSON *env = cJSON_Parse(envelope.c_str());
    auto plain = tavo_aes_decrypt_str(key, json_text(env, "pack"));
    cJSON_Delete(env);
    if (!plain) return "";
    cJSON *inner = cJSON_Parse(plain->c_str());
    char *s = cJSON_PrintUnformatted(inner);
    std::string out = s ? s : "";
    cJSON_free(s);
    cJSON_Delete(inner);
    return out;
}

std::string pack(const std::string &inner, const char *key, const std::string &cid,
                 const std::string &tcid) {
    auto wire = tavo_aes_encrypt_str(key, inner);
    return R"({"t":"pack","i":0,"cid":")" + cid + R"(","tcid":")" + tcid + R"(","pack":")" +
           (wire ? *wire : "") + "\"}";
}

}  // namespace

class CloudHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sb.start_services());
        dis_port = testkit::free_tcp_port();
        dispatch = std::make_unique<testkit::Process>(
            std::vector<std::string>{
                testkit::binary_dir() + "/tools/cloud-dispatch/tavo-cloud-dispatch", "--port",
                std::to_string(dis_port), "--mqtt-port", std::to_string(cloud.port()), "--user",
                cloud.user(), "--password", cloud.password()},
            sb.root() + "/var/cloud-dispatch.log");
        ASSERT_TRUE(testkit::eventually([&] { return testkit::tcp_port_open(dis_port); }));
        // The distribution server comes from the parameter file.
        unsetenv("TAVO_DIS_HOST");
        unsetenv("TAVO_DIS_PORT");
        testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"),
                            std::string(R"({"homeMac":")") + kHome + R"(","homeKey":")" + kHomeKey +
                                R"(","dishost":"127.0.0.1","disport":)" + std::to_string(dis_port) +
                                "}");
        daemon = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
    }
    void TearDown() override { daemon.reset(); }

    // mosquitto_pub / mosquitto_sub on the sandbox's local broker, with the host's credentials.
    std::string local_auth() {
        return " -h 127.0.0.1 -p " + std::to_string(sb.mqtt_port()) + " -u " +
               shell_quote(sb.param("mqttUser")) + " -P " + shell_quote(sb.param("mqttPsw"));
    }

    testkit::HostSandbox sb;
    testkit::MosquittoBroker cloud{"cloud", "cloud-secret"};
    int dis_port = 0;
    std::unique_ptr<testkit::Process> dispatch;
    std::unique_ptr<testkit::Daemon> daemon;
};

TEST_F(CloudHost, FetchesItsBrokerAnswersTheCloudBridgesStatusAndSurvivesABrokerRestart) {
    auto &d = *daemon;
    ASSERT_TRUE(d.wait_for("[Inital]:MQTT firstly connect successfully!", 40s)) << d.output();
    EXPECT_NE(d.output().find(std::string("mqtt client_id=") + kHome + "-"), std::string::npos);
    // The link state reaches the event loop (4105).
    EXPECT_TRUE(d.wait_for("The mqtt server is connected.", 5s)) << d.output();
    EXPECT_NE(testkit::read_file(sb.root() + "/var/cloud-dispatch.log")
                  .find(std::string(R"({"t":"dis","mac":")") + kHome +
                        R"(","needMqtt":1,"nlu":1}: answered)"),
              std::string::npos);

    // The connection list the host uploads on connecting stays retained on the cloud broker.
    testkit::MqttSubscriber conn(cloud, {"connect/#"});
    ASSERT_TRUE(conn.wait_count(1, 15s)) << d.output();
    EXPECT_EQ(conn.messages()[0].topic, std::string("connect/") + kHome);

    testkit::MqttSubscriber watch(cloud, {"response/#", "jsonStatus/#"});
    ASSERT_TRUE(watch.wait_subscribed());
    // The host publishes status of its own as well: look for the one message expected.
    auto seen = [](const testkit::MqttSubscriber &s, const std::string &topic,
                   const std::string &needle) {
        return testkit::eventually(
            [&] {
                for (const auto &m : s.messages())
                    if (m.topic == topic &&
                        open_pack(m.payload, kHomeKey).find(needle) != std::string::npos)
                        return true;
                return false;
            },
            15s);
    };
    const std::string req_topic = std::string("request/") + kHome + "/" + kHome;
    const std::string resp_topic = std::string("response/") + kHome + "/" + kHome;
    const std::string status_req =
        pack(std::string(R"({"t":"status","mac":")") + kHome + R"(","cols":["ver","mid"]})",
             kHomeKey, "cloudapp", kHome);
    EXPECT_EQ(cloud.publish(req_topic, status_req), 0);
    // The host's own version and model, as the LAN gets them.
    EXPECT_TRUE(seen(watch, resp_topic, R"("cols":["ver","mid"],"dat":["V3.2.MF","47553"])"))
        << d.output();
    EXPECT_TRUE(seen(watch, resp_topic, R"("t":"dat")"));

    // A status on the local broker is bridged to the cloud under the home key.
    const std::string auth = local_auth();
    auto status = pack(R"({"mid":"1","opt":["Pow"],"p":[1]})", kHomeKey, kHome, "");
    shell_output("mosquitto_pub" + auth + " -q 2 -t " +
                 shell_quote(std::string("/jsonStatus/") + kHome + "/" + kHome) + " -m " +
                 shell_quote(status));
    EXPECT_TRUE(seen(watch, std::string("jsonStatus/") + kHome, R"({"cols":["Pow"],"dat":[1]})"))
        << d.output();

    // The cloud broker goes away and comes back: the host fetches it again, reconnects and
    // subscribes again.
    cloud.kill_hard();
    ASSERT_TRUE(d.wait_for("[C_Reconnect]:Connection lost", 20s)) << d.output();
    ASSERT_TRUE(cloud.start());
    ASSERT_TRUE(d.wait_for("[Monitor]:get the parameters successfully", 30s)) << d.output();
    testkit::MqttSubscriber again(cloud, {"response/#"});
    ASSERT_TRUE(again.wait_subscribed());
    bool answered = false;
    for (int i = 0; i < 30 && !answered; ++i) {
        cloud.publish(req_topic, pack(R"({"t":"Utm"})", kHomeKey, "cloudapp", kHome));
        answered = testkit::eventually(
            [&] {
                for (const auto &m : again.messages())
                    if (m.topic == resp_topic &&
                        open_pack(m.payload, kHomeKey).find("resUtm") != std::string::npos)
                        return true;
                return false;
            },
            1s);
    }
    EXPECT_TRUE(answered) << d.output();

    // No cloud answer was left on the local broker.
    std::string retained =
        shell_output("mosquitto_sub" + auth +
                     " -v -W 2 -t 'response/#' -t 'connect/#' -t 'jsonStatus/#' 2>/dev/null");
    EXPECT_EQ(retained, "");
}
