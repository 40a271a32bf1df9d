// The secrets a host handles while it is set up and used: made at the first start (random key,
// local MQTT and Redis passwords), given over BLE (Wi-Fi password, lighting network key, home
// key), handed to the app when it binds, and used for a cloud backup (open-platform keys) and a
// firmware update the app asks for. None may appear in clear in the host's log, and every file
// the host wrote that holds one is its owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tavo_data_tool.h"
#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/http_sim.h"

using namespace std::chrono_literals;

namespace {}  // namespace

TEST(SecretsJourney, ProvisionBindBackupAndUpdateLeaveNoSecretInTheLogAndNoneInAFileOthersMayRead) {
    // The open platform (backups) over HTTP and the firmware server over HTTPS with a test CA.
    testkit::TempDir files;
    const std::string package = "480215093316+QXR20K7.tar.gz", firmware(150 * 1024, '\x3c');
    testkit::write_file(files.file(package), firmware);
    testkit::HttpSim open_platform(files.path());
    testkit::TestCa ca;
    std::string cert, cert_key;
    ASSERT_TRUE(ca.issue("fw", &cert, &cert_key));
    testkit::HttpSim fw_server(files.path(), {}, cert, cert_key);
    setenv("TAVO_OPEN_API", open_platform.url("/orvanteliApi").c_str(), 1);
    setenv("TAVO_CA_FILE", ca.cert().c_str(), 1);

    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    unsetenv("TAVO_OPEN_API");
    unsetenv("TAVO_CA_FILE");
    ASSERT_TRUE(d.wait_for("combo server running....", 40s)) << d.output();
    ASSERT_TRUE(d.wait_for("/key is been insered", 30s)) << d.output();

    // Provisioned over BLE, as the maker's app does it.
    const std::string wifi_psw = "s3cret pass'word", gnet_key = "0A1B2C3D";
    const std::string phone_log = sb.path("/var/ble-sim.log");
    testkit::Process phone(
        {BLE_SIM_BIN, "--provision", "--root", sb.root(), "--ssid", "Home", "--psw", wifi_psw,
         "--gnet-key", gnet_key, "--home-id", "42", "--timeout", "30000"},
        phone_log);
    ASSERT_TRUE(d.wait_for("blutooth mac is", 20s)) << d.output();
    ASSERT_EQ(system(("'" + std::string(TAVO_PANEL_BIN) + "' --root '" + sb.root() +
                      "' click 5 >/dev/null")
                         .c_str()),
              0);
    ASSERT_EQ(phone.wait(), 0) << testkit::read_file(phone_log) << d.output();
    const std::string home_key = testkit::line_after(testkit::read_file(phone_log), "home key ");
    ASSERT_EQ(home_key.size(), 16u) << testkit::read_file(phone_log);
    ASSERT_TRUE(d.wait_for("sendind bleinfo data , pair status : 1", 20s)) << d.output();

    // The app binds on the LAN and is given the home key.
    const std::string client = "'" + testkit::binary_dir() + "/tools/tavo-client/tavo-client'";
    const std::string bind =
        testkit::shell_output(client + " '{\"t\":\"UBind\",\"devCnt\":0}' 2>/dev/null");
    ASSERT_NE(bind.find(home_key), std::string::npos) << bind << d.output();

    // The app switches cloud backups on and the key asks for one: uploaded to the open platform.
    const std::string user = sb.param("mqttUser"), mqtt_psw = sb.param("mqttPsw"),
                      random_key = sb.param("randomkey");
    auto emit = [&](const std::string &topic, const std::string &plaintext) {
        const std::string doc = R"({"mac":"x","sub":"","mid":"","plaintext":)" + plaintext + "}";
        testkit::write_file(
            sb.path("/var/secrets-emit"),
            testkit::shell_output(client + " --emit -i 0 --cid " + testkit::shell_quote(user) +
                                  " --key " + testkit::shell_quote(random_key) + " " +
                                  testkit::shell_quote(doc)));
        testkit::shell_output("mosquitto_pub -p " + std::to_string(sb.mqtt_port()) + " -u " +
                              testkit::shell_quote(user) + " -P " + testkit::shell_quote(mqtt_psw) +
                              " -t " + testkit::shell_quote(topic) + " -l <" +
                              testkit::shell_quote(sb.path("/var/secrets-emit")));
    };
    emit("/appInsInfo",
         R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":""}})");
    emit("/key", R"({"cols":["key"],"dat":["backup"]})");
    ASSERT_TRUE(d.wait_for("webBackup success", 60s)) << d.output();
    ASSERT_TRUE(open_platform.wait_requests(1));

    // The app asks for a firmware update under the home key: fetched, checked and installed.
    const std::string upgrade =
        R"(i0 {"t":"upgrade","mac":")" + sb.param("homeMac") + R"(","url":")" +
        fw_server.url("/ota/" + package + "/" + std::to_string(firmware.size())) + "\"}";
    testkit::shell_output(client + " -q --port " + std::to_string(sb.udp_port()) + " --key " +
                          testkit::shell_quote(home_key) + " " +
                          testkit::shell_quote(R"(i1 {"t":"UBind","mac":"miniApp","devCnt":0})") +
                          " " + testkit::shell_quote(upgrade) + " 2>&1");
    ASSERT_TRUE(d.wait_for("Download ota pack successfully !!!", 60s)) << d.output();
    ASSERT_TRUE(testkit::eventually(
        [&] {
            return sb.calls().find("tavo_hc_ota ota package md5=" +
                                   md5_to_hex_string_small(firmware)) != std::string::npos;
        },
        20s))
        << sb.calls();

    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"Wi-Fi password", wifi_psw},
        {"lighting network key", gnet_key},
        {"home key", home_key},
        {"random key", sb.param("randomkey")},
        {"local MQTT password", sb.param("mqttPsw")},
        {"Redis password", sb.param("redisPsw")},
        {"open-platform key", "Lxcpiqlg0654RUAK"},
        {"open-platform third key", "RtVbNq"},
    };
    const std::string log = d.output();
    for (const auto &[what, secret] : secrets) {
        ASSERT_GE(secret.size(), 6u) << what;
        EXPECT_EQ(log.find(secret), std::string::npos) << what << " in the log";
    }
    // A line that shows one shows its first two characters and length only.
    EXPECT_NE(
        log.find("Psw:" + wifi_psw.substr(0, 2) + "...(" + std::to_string(wifi_psw.size()) + ")"),
        std::string::npos)
        << log;

    // Every file the host wrote under its root that holds a secret is the owner's alone; the
    // stand-ins' call log (var/) is the sandbox's, not the host's.
    int holders = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(sb.root())) {
        if (!e.is_regular_file() || e.path().string().find(sb.root() + "/var/") == 0) continue;
        const std::string text = testkit::read_file(e.path().string());
        for (const auto &[what, secret] : secrets) {
            if (text.find(secret) == std::string::npos) continue;
            ++holders;
            struct stat st {};
            ASSERT_EQ(stat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " holds the " << what << " with mode "
                                            << std::oct << (st.st_mode & 0777);
        }
    }
    EXPECT_GT(holders, 0);  // the parameter file and its backups at least
    const std::string params = sb.path("/data/homeassistant/data/tavo_params.json");
    struct stat st {};
    ASSERT_EQ(stat(params.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
