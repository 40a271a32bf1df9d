// A new host provisioned over BLE end to end: five clicks of the key ("/key" matching) make it
// advertise, `ble-sim --provision` plays the phone and the access point, the host joins Wi-Fi
// through the sandbox's wpa_cli and answers "bleinfo", and after "homeBind" the app reaches it on
// the LAN under the new home key.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "testkit/brokers.h"
#include "testkit/host.h"

using namespace std::chrono_literals;

namespace {

bool click5(testkit::HostSandbox &sb) {
    return system(("'" + std::string(TAVO_PANEL_BIN) + "' --root '" + sb.root() +
                   "' click 5 >/dev/null")
                      .c_str()) == 0;
}

}  // namespace

TEST(BleProvision, PhoneProvisionsAFreshHostEndToEnd) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("combo server running....", 40s)) << d.output();
    ASSERT_TRUE(d.wait_for("/key is been insered", 30s)) << d.output();

    const std::string log = sb.path("/var/ble-sim.log");
    testkit::Process phone({BLE_SIM_BIN, "--provision", "--root", sb.root(), "--mtu", "100",
                            "--ssid", "Tavo \"Home\"; $(reboot)", "--psw", "s3cret pass'word",
                            "--gnet-key", "0A1B2C3D", "--home-id", "42", "--timeout", "30000"},
                           log);
    ASSERT_TRUE(d.wait_for("blutooth mac is", 20s)) << d.output();
    // Nothing advertises until the key asks for it.
    EXPECT_EQ(d.output().find("bluetooth change to BT_ADV"), std::string::npos);
    ASSERT_TRUE(click5(sb));
    ASSERT_TRUE(d.wait_for("bluetooth change to BT_ADV", 20s)) << d.output();

    EXPECT_EQ(phone.wait(), 0) << testkit::read_file(log) << d.output();
    const std::string said = testkit::read_file(log);
    EXPECT_NE(said.find("<- {\"t\":\"blekey\""), std::string::npos) << said;
    EXPECT_NE(said.find("CP packets)"), std::string::npos) << said;
    EXPECT_NE(said.find("<- {\"t\":\"GnetOK\",\"GNetID\":7"), std::string::npos) << said;
    EXPECT_NE(said.find("\"wificon\":1"), std::string::npos) << said;
    const std::string home_key = testkit::line_after(said, "home key ");
    EXPECT_EQ(testkit::line_after(said, "provisioned: home "),
              "001AB60400000042, home key " + home_key);
    ASSERT_EQ(home_key.size(), 16u) << said;

    // The join reached wpa_cli as literal arguments: the SSID as hex, the password quoted whole.
    const std::string calls = sb.calls();
    EXPECT_NE(calls.find("wpa_cli -i wlan0 set_network 0 ssid "
                         "5461766f2022486f6d65223b2024287265626f6f7429"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("wpa_cli -i wlan0 set_network 0 psk "
                         "\\\"s3cret\\ pass\\'word\\\""),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("wpa_cli -i wlan0 enable_network 0"), std::string::npos) << calls;
    // The supplicant is the Wi-Fi unit's, started through systemd, never a child of the host.
    EXPECT_NE(calls.find("systemctl start tavo-wpa-supplicant.service"), std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("wpa_supplicant -i"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("\nreboot"), std::string::npos) << calls;
    EXPECT_TRUE(d.wait_for("wifi connected", 5s)) << d.output();
    EXPECT_TRUE(d.wait_for("sendind bleinfo data , pair status : 1", 5s)) << d.output();
    // The match completes 3 s after bleinfo and advertising stops.
    EXPECT_TRUE(d.wait_for("bluetooth change to BT_IDLE", 10s)) << d.output();

    // The app on the LAN: bound under the default key it gets the new home key, under which the
    // host then answers.
    const std::string client = "'" + testkit::binary_dir() + "/tools/tavo-client/tavo-client'";
    const std::string bind =
        testkit::shell_output(client + " '{\"t\":\"UBind\",\"devCnt\":0}' 2>/dev/null");
    EXPECT_NE(bind.find("\"key\":\t\"" + home_key + "\""), std::string::npos) << bind;
    EXPECT_NE(bind.find("\"mac\":\t\"001AB60400000042\""), std::string::npos) << bind;
    const std::string utm =
        testkit::shell_output(client + " --key " + home_key + " 'i0 {\"t\":\"Utm\"}' 2>/dev/null");
    EXPECT_NE(utm.find("\"t\":\t\"resUtm\""), std::string::npos) << d.output();
}

// One matching window, two phones: the first writes half a packet and leaves; the second finds
// the host advertising again, binds, loses its link, reconnects while the host still matches and
// finishes. Each phone is its own controller on the serial line, as a fresh radio would be. No
// cable: the host stays on Wi-Fi, and stopping the host leaves the supplicant running.
TEST(BleProvision, AStrayPhoneAndALostLinkDoNotStopProvisioning) {
    testkit::HostSandbox sb;
    testkit::write_file(sb.path("/sys/class/net/eth0/carrier"), "0\n");
    ASSERT_TRUE(sb.start_services());
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("combo server running....", 40s)) << d.output();
    ASSERT_TRUE(d.wait_for("/key is been insered", 30s)) << d.output();

    const std::string log2 = sb.path("/var/ble-sim-2.log");
    testkit::Process stray({BLE_SIM_BIN, "--wait", "500", "--timeout", "30000",
                            R"({"t":"pack","i":1,"uid":9,"pIn":1,"pack":"AAAABBBB)"},
                           log2);
    ASSERT_TRUE(d.wait_for("blutooth mac is", 20s)) << d.output();
    ASSERT_TRUE(click5(sb));
    EXPECT_EQ(stray.wait(), 0) << testkit::read_file(log2) << d.output();
    ASSERT_TRUE(d.wait_for("unfinished BLE packet dropped", 20s)) << d.output();

    const std::string log3 = sb.path("/var/ble-sim-3.log");
    testkit::Process phone({BLE_SIM_BIN, "--provision", "--root", sb.root(), "--drop-after-bind",
                            "--home-id", "42", "--timeout", "30000"},
                           log3);
    EXPECT_EQ(phone.wait(), 0) << testkit::read_file(log3) << d.output();
    const std::string said = testkit::read_file(log3);
    EXPECT_NE(said.find("<- {\"t\":\"blekey\""), std::string::npos) << said;
    EXPECT_NE(said.find("link lost"), std::string::npos) << said;
    EXPECT_NE(said.find("provisioned: home 001AB60400000042"), std::string::npos) << said;
    EXPECT_EQ(said.find("fault"), std::string::npos) << said;

    // The host stops (as for a restart or an upgrade): the supplicant, in its own unit, stays.
    ASSERT_TRUE(d.wait_for("wifi connected", 10s)) << d.output();
    EXPECT_EQ(d.terminate(SIGTERM, 20s), 0) << d.output();
    const std::string calls = sb.calls();
    EXPECT_NE(calls.find("systemctl start tavo-wpa-supplicant.service"), std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("systemctl stop tavo-wpa-supplicant"), std::string::npos) << calls;
    EXPECT_FALSE(testkit::read_file(sb.path("/run/wpa_supplicant.pid")).empty()) << calls;
}
