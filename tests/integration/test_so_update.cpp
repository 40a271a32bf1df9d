// Plug-in updates of the sandboxed daemon, driven from outside: the announcements go through the
// local broker (mosquitto_pub), the host bundle comes from the simulated cloud over HTTPS checked
// against a test CA, and an appliance's status report shows which build of lib60001.so converts
// it before and after the update.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "testkit/host.h"
#include "testkit/http_sim.h"
#include "testkit/net.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kHomeMac = "001AB60400000007";
constexpr const char *kHomeKey = "HomeKey012345678";
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
constexpr const char *kDevMac = "d0d1d2d3d4d5";
constexpr const char *kDevKey = "DevKey0123456789";
constexpr const char *kTopic = "firmware/47553_480215093316/";

// Encrypts `inner` under `key` and wraps the result in the envelope the host reads: the channel
// `i`, the sender `cid`, an optional target `tcid`, and a fixed msgId of 1. If the encryption
// yields nothing, the "pack" field is left empty rather than failing here, so the host is the one
// to reject the message.
std::string pack(const std::string &inner, const char *key, int i, const std::string &cid,
                 const std::string &tcid = "") {
    auto wire = tavo_aes_encrypt_str(key, inner);
    return R"({"t":"pack","i":)" + std::to_string(i) + R"(,"cid":")" + cid + R"(","tcid":")" +
           tcid + R"(","msgId":1,"pack":")" + (wire ? *wire : "") + "\"}";
}

// Returns a string member of a JSON file. A missing file, unparsable text, an absent key or a
// non-string value all give "", because the cJSON getters pass a null along and the last step maps
// null to the empty string.
std::string param(const std::string &file, const char *key) {
    cJSON *j = cJSON_Parse(testkit::read_file(file).c_str());
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, key));
    std::string out = s ? s : "";
    cJSON_Delete(j);
    return out;
}

// Returns the raw system() status with both output streams discarded, so 0 means the command
// exited with status 0; callers assert on that alone.
int run(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Resumes each search one character after the previous hit, so overlapping matches count: "aa" in
// "aaa" gives 2.
int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Build one and a registry at 1.0.0 are installed before the daemon starts. The test checks that
// build one converts a report, then announces the bundle, then checks that the very same report is
// converted by build two.
TEST(SoUpdate, AnnouncedHostBundleInstallsTheNewBuildThatTheNextConversionUses) {
    // The cloud's host bundle: a registry naming 60001 at 2.0.0 and the second build of it.
    testkit::TempDir files, parts;
    const std::string build2 = testkit::binary_dir() + "/plugins/build2";
    // Build two comes from the test build tree; without it the bundle would carry no new library.
    ASSERT_TRUE(testkit::file_exists(build2 + "/lib60001.so"));
    testkit::write_file(parts.file("cfg/so_config.json"),
                        R"({"60001":{"ver":"2.0.0","mapping":"60001","name":"lib60001.so"}})");
    // The cloud bundle is nested: the outer 47553.tar.gz holds two inner archives, one with the
    // new registry and one with the new library.
    ASSERT_EQ(run("mkdir -p '" + parts.file("b") + "'"), 0);
    ASSERT_EQ(run("tar -czf '" + parts.file("b/host_cfg.tar.gz") + "' -C '" + parts.file("cfg") +
                  "' so_config.json"),
              0);
    ASSERT_EQ(
        run("tar -czf '" + parts.file("b/lib60001.tar.gz") + "' -C '" + build2 + "' lib60001.so"),
        0);
    ASSERT_EQ(run("tar -czf '" + files.file("47553.tar.gz") + "' -C '" + parts.file("b") +
                  "' host_cfg.tar.gz lib60001.tar.gz"),
              0);
    // The outer archive's MD5 is sent as the m= query of the download URL announced at 284.
    auto digest = md5_compute_file_string(files.file("47553.tar.gz").c_str());
    ASSERT_TRUE(digest);

    testkit::TestCa ca;
    std::string cert, key;
    ASSERT_TRUE(ca.issue("cloud", &cert, &key));
    testkit::HttpSim sim(files.path(), {}, cert, key);
    // The daemon inherits these variables when it is started at 242. They are unset right after,
    // so they reach only that process.
    setenv("TAVO_CA_FILE", ca.cert().c_str(), 1);
    // the simulator is the plug-in server archives must come from
    setenv("TAVO_SO_SERVER", ("https://127.0.0.1:" + std::to_string(sim.port())).c_str(), 1);

    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    // The sandbox starts with build one and a registry naming 60001 at 1.0.0, so the first report
    // must go through the old build.
    testkit::write_file(sb.path("/data/homeassistant/data/lib/lib60001.so"),
                        testkit::read_file(testkit::binary_dir() + "/plugins/lib60001.so"));
    testkit::write_file(sb.path("/data/homeassistant/data/so_config.json"),
                        R"({"60001":{"ver":"1.0.0","mapping":"60001","name":"lib60001.so"}})");
    testkit::write_file(
        sb.path("/data/homeassistant/data/tavo_params.json"),
        std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"}");
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    unsetenv("TAVO_CA_FILE");
    unsetenv("TAVO_SO_SERVER");
    // Publishing before the daemon has subscribed to the number topic would lose the announcement,
    // so these log lines gate the cloud steps.
    ASSERT_TRUE(d.wait_for("tavo_socket_handle is success!", 30s)) << d.output();
    ASSERT_TRUE(d.wait_for(std::string("topic:") + kTopic + "number", 30s)) << d.output();
    ASSERT_TRUE(d.wait_for("local mqtt sub 1 topics", 30s)) << d.output();

    // An appliance of model 60001 binds and reports its status: the first build converts it.
    testkit::Fd dev_in(testkit::udp_bound("127.0.0.2", sb.udp_dev_port()));
    // The host's replies arrive on dev_in, which is bound to the appliance port; dev_out sends
    // from an ephemeral port on the same address.
    testkit::Fd dev_out(testkit::udp_bound("127.0.0.2", 0));
    ASSERT_GE(dev_in.fd, 0);
    testkit::send_udp(dev_out.fd,
                      pack(std::string(R"({"t":"UBind","mac":")") + kDevMac +
                               R"(","mid":"60001","devkey":")" + kDevKey + "\"}",
                           kDefaultKey, 1, kDevMac),
                      sb.udp_port());
    // An empty receive means the bind went unanswered, and the status report below would then have
    // no bound appliance.
    ASSERT_FALSE(testkit::recv_from(dev_in.fd).first.empty()) << d.output();
    // The last byte is overwritten with the low byte of the sum of the first eleven:
    // 165+1+1+1+24+3+0+0+235+60+0 = 490, and 490 & 0xFF = 234 (0xEA).
    const unsigned char frame[12] = {0xA5, 0x01, 1, 1, 24, 3, 0, 0x00, 0xEB, 60, 0, 0};
    std::string bytes(reinterpret_cast<const char *>(frame), sizeof frame);
    unsigned sum = 0;
    for (size_t i = 0; i < 11; ++i) sum += static_cast<unsigned char>(bytes[i]);
    bytes[11] = static_cast<char>(sum & 0xFF);
    const std::string report = pack(std::string(R"({"t":"binStatus","mac":")") + kDevMac +
                                        R"(","binStatus":")" + tavo_base64_encode(bytes) + "\"}",
                                    kDevKey, 0, kDevMac, kHomeMac);
    const std::string converted = R"(dev_list->data -> {"t":"dat","opt":["Pow","Mod","SetTem")";
    testkit::send_udp(dev_out.fd, report, sb.udp_port());
    ASSERT_TRUE(d.wait_for(converted, 20s)) << d.output();
    // Before the update no converted output may carry the second build's mark; otherwise the check
    // at 310 would prove nothing.
    EXPECT_EQ(count(d.output(), "\"build\":2"), 0);

    // The cloud announces number 1 for the host's model, then what number 1 is.
    std::string params = sb.path("/data/homeassistant/data/tavo_params.json");
    const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(sb.mqtt_port()) +
                            " -u '" + param(params, "mqttUser") + "' -P '" +
                            param(params, "mqttPsw") + "' -q 1";
    // Announces the list [1], encrypted under the default key, on the number topic; the daemon
    // then subscribes to the topic for 1.
    ASSERT_EQ(run(pub + " -t '" + kTopic + "number' -m '" +
                  *tavo_aes_encrypt_str(kDefaultKey, "[1]") + "'"),
              0);
    ASSERT_TRUE(d.wait_for(std::string("topic:") + kTopic + "1", 20s)) << d.output();
    // The subscription line has already been printed once at start-up, so a second occurrence
    // shows the new topic is live before its details are published.
    ASSERT_TRUE(
        testkit::eventually([&] { return count(d.output(), "local mqtt sub 1 topics") >= 2; }, 20s))
        << d.output();
    const std::string info = R"({"mid":"47553","code":"480215093316","so":{"fileHttps":")" +
                             sim.url("/so/47553.tar.gz?m=" + *digest) +
                             R"(","version":"1.0.1"},"lua":"","filter":""})";
    ASSERT_EQ(
        run(pub + " -t '" + kTopic + "1' -m '" + *tavo_aes_encrypt_str(kDefaultKey, info) + "'"),
        0);
    ASSERT_TRUE(d.wait_for("update 47553 so version to 1.0.1 successfully!", 30s)) << d.output();
    EXPECT_TRUE(d.wait_for("so file refresh successfully [2]", 1s)) << d.output();
    EXPECT_TRUE(sim.wait_requests(1));
    // The simulator logs the path without the query string, so the first request is matched on the
    // archive path alone.
    EXPECT_NE(sim.log_lines().at(0).find("\"path\": \"/so/47553.tar.gz\""), std::string::npos)
        << sim.log_lines().at(0);

    // After the update the registry must hold both the library version taken from the bundle's
    // inner registry (2.0.0) and the bundle's own announced version (1.0.1).
    cJSON *reg =
        cJSON_Parse(testkit::read_file(sb.path("/data/homeassistant/data/so_config.json")).c_str());
    ASSERT_TRUE(reg);
    auto ver = [&](const char *mid) {
        const char *s =
            cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(reg, mid), "ver"));
        return std::string(s ? s : "");
    };
    EXPECT_EQ(ver("60001"), "2.0.0");
    EXPECT_EQ(ver("47553"), "1.0.1");
    cJSON_Delete(reg);

    // The next report is converted by the new build.
    testkit::send_udp(dev_out.fd, report, sb.udp_port());
    EXPECT_TRUE(d.wait_for("\"build\":2", 20s)) << d.output();
}

}  // namespace
