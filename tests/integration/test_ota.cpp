// Firmware update of the sandboxed daemon, driven from outside: the app sends "upgrade" with
// `tavo-client`, the package comes from tools/http-sim/cloud-http-sim, and the sandbox's
// installer stand-in logs the package it was started with.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "core/tavo_data_tool.h"
#include "testkit/host.h"
#include "testkit/http_sim.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kHomeMac = "001AB60400000051";
constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";
// The package file name: it is served under /ota/ by the simulator, and it is also the inner
// archive in each card file.
constexpr const char *kPackage = "480215093316+QXR20K7.tar.gz";

// Each search resumes one character after the previous hit, so overlapping hits all count: "aa" in
// "aaa" gives 2.
int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

class OtaHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fixed seed gives the same 204800-byte body on every run, so the 65536-byte cut in
        // the first test always falls inside the package.
        std::mt19937 gen(11);
        body.resize(200 * 1024);
        for (auto &c : body) c = static_cast<char>(gen() & 0xFF);
        testkit::write_file(files.file(kPackage), body);
        digest = md5_to_hex_string_small(body);

        // The params file is written after the services start and before the daemon is
        // constructed.
        ASSERT_TRUE(sb.start_services());
        testkit::write_file(
            sb.path("/data/homeassistant/data/tavo_params.json"),
            std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"}");
        // The certificate and key the HTTPS simulator serves with; they are issued by the same CA
        // whose file the daemon gets.
        ASSERT_TRUE(ca.issue("fw", &cert, &key));
        // The daemon trusts the test CA and waits 1 s instead of 5 s between tries.
        setenv("TAVO_CA_FILE", ca.cert().c_str(), 1);
        setenv("TAVO_OTA_BACKOFF_S", "1", 1);
        // The two variables are set only around this construction, so the daemon is started with
        // them and later processes are not.
        daemon = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        unsetenv("TAVO_CA_FILE");
        unsetenv("TAVO_OTA_BACKOFF_S");
        // The test must not send "upgrade" before both handles report success.
        ASSERT_TRUE(daemon->wait_for("tavo_socket_handle is success!", 30s)) << daemon->output();
        ASSERT_TRUE(daemon->wait_for("device_handle_create is success!", 10s)) << daemon->output();
    }
    // Stops the daemon before the sandbox and the temp dir are destroyed.
    void TearDown() override { daemon.reset(); }

    // The bound app's "upgrade" under its key; tavo-client's output.
    std::string upgrade(const std::string &url) {
        // One tavo-client call sends the bind packet, then the upgrade packet, both under
        // kHomeKey; stderr is folded into the returned output.
        const std::string packet =
            std::string(R"(i0 {"t":"upgrade","mac":")") + kHomeMac + R"(","url":")" + url + "\"}";
        return testkit::shell_output(
            testkit::shell_quote(testkit::binary_dir() + "/tools/tavo-client/tavo-client") +
            " -q --port " + std::to_string(sb.udp_port()) + " --key " + kHomeKey + " " +
            testkit::shell_quote(R"(i1 {"t":"UBind","mac":"miniApp","devCnt":0})") + " " +
            testkit::shell_quote(packet) + " 2>&1");
    }
    std::string installer_line() const {
        // For example "tavo_hc_ota ota package md5=<digest> size=204800".
        return "tavo_hc_ota ota package md5=" + digest + " size=" + std::to_string(body.size());
    }

    testkit::TempDir files;
    testkit::TestCa ca;
    std::string cert, key;
    std::string body, digest;
    testkit::HostSandbox sb;
    std::unique_ptr<testkit::Daemon> daemon;
};

TEST_F(OtaHost, UpgradeFetchesResumesAndStartsTheInstallerOnceWithTheVerifiedPackage) {
    // HEAD, then a GET cut after 64 KiB: the download resumes from there.
    testkit::HttpSim sim(files.path(), {"--drop-after", "65536", "--drop-times", "2"}, cert, key);
    // The path carries the package name and its size, e.g.
    // /ota/480215093316+QXR20K7.tar.gz/204800.
    const std::string url =
        sim.url(std::string("/ota/") + kPackage + "/" + std::to_string(body.size()));
    upgrade(url);
    ASSERT_TRUE(testkit::eventually(
        [&] { return sb.calls().find("tavo_hc_ota ota") != std::string::npos; }, 30s))
        << daemon->output();
    EXPECT_TRUE(daemon->wait_for("Download ota pack successfully !!!", 5s)) << daemon->output();
    // Two dropped transfers must still lead to exactly one installer start.
    EXPECT_EQ(count(sb.calls(), "tavo_hc_ota ota"), 1) << sb.calls();
    EXPECT_NE(sb.calls().find(installer_line()), std::string::npos) << sb.calls();
    EXPECT_EQ(sb.calls().find("reboot"), std::string::npos) << sb.calls();
    bool resumed = false;
    // The resume is proven by a request whose range starts at the drop point, 65536.
    for (const auto &l : sim.log_lines())
        if (l.find("\"range\": \"bytes=65536-\"") != std::string::npos) resumed = true;
    EXPECT_TRUE(resumed);
}

TEST_F(OtaHost, UpgradeWithAWrongDigestNeverStartsTheInstaller) {
    testkit::HttpSim sim(files.path(), {"--wrong-digest"}, cert, key);
    upgrade(sim.url(std::string("/ota/") + kPackage + "/" + std::to_string(body.size())));
    // Five failed checks, a wait after each but the last, then the failure is announced and the
    // host keeps running.
    ASSERT_TRUE(daemon->wait_for("firmware update given up", 90s)) << daemon->output();
    // Five attempts with a 1 s backoff leave four retry notices, well inside the 90 s wait.
    EXPECT_EQ(count(daemon->output(), "firmware update tries again in"), 4) << daemon->output();
    EXPECT_EQ(sb.calls().find("reboot"), std::string::npos) << sb.calls();
    EXPECT_EQ(sb.calls().find("tavo_hc_ota"), std::string::npos) << sb.calls();
    // The failure is recorded in the system operation log as well as in the daemon output.
    EXPECT_NE(testkit::read_file(sb.path("/data/homeassistant/data/system_oper.log"))
                  .find("OTA pack downloaded error!"),
              std::string::npos);
}

TEST_F(OtaHost, CardInsertedWhileRunningInstallsItsNewestPackageAboveTheRunningOneOnce) {
    // The card: three update files; the running image is version 1.109.
    testkit::TempDir work;
    const std::string card = work.file("card");
    std::string newest;
    // The order 1.100, 1.200, 1.150 puts the newest version in the middle, so taking the first or
    // last card file would fail the check.
    for (const char *v : {"1.100", "1.200", "1.150"}) {
        const std::string dir = work.file(std::string("v") + v);
        testkit::write_file(dir + "/content/firmware.img", std::string("firmware ") + v);
        // Each card file U_QXR20KV<v>.tar.gz wraps an inner kPackage archive holding firmware.img.
        testkit::shell_output("mkdir -p " + testkit::shell_quote(card) + " && tar -czf " +
                              testkit::shell_quote(dir + "/" + kPackage) + " -C " +
                              testkit::shell_quote(dir + "/content") +
                              " firmware.img && tar -czf " +
                              testkit::shell_quote(card + "/U_QXR20KV" + v + ".tar.gz") + " -C " +
                              testkit::shell_quote(dir) + " " + testkit::shell_quote(kPackage));
        // The expected digest is that of the inner 1.200 package, not of the card file.
        if (std::string(v) == "1.200")
            newest = md5_to_hex_string_small(testkit::read_file(dir + "/" + kPackage));
    }
    // Inserted at once: the device node appears with the card's files.
    testkit::shell_output("mv " + testkit::shell_quote(card) + " " +
                          testkit::shell_quote(sb.path("/dev/mmcblk1p1")));
    ASSERT_TRUE(testkit::eventually(
        [&] { return sb.calls().find("tavo_hc_ota ota") != std::string::npos; }, 40s))
        << daemon->output();
    EXPECT_NE(sb.calls().find("tavo_hc_ota ota package md5=" + newest), std::string::npos)
        << sb.calls();
    // The node must be mounted on the sdcard directory before installing.
    EXPECT_NE(
        sb.calls().find("mount " + sb.path("/dev/mmcblk1p1") + " " + sb.path("/home/root/sdcard")),
        std::string::npos)
        << sb.calls();
    // Three card files, two of them above 1.109, must still give one install.
    EXPECT_EQ(count(sb.calls(), "tavo_hc_ota ota"), 1) << sb.calls();
}

}  // namespace
