// The network monitor, one pass at a time, against the sandbox stand-ins; the probe answers or
// loses as the test says, and the ICMP probe itself is tried on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "link/tavo_cloud.h"
#include "link/tavo_icmp.h"
#include "testkit/testkit.h"

namespace cd = tavo::cloud_detail;

namespace {

// SetUp unsets the probe variables so the default targets apply, sets the net status to 0 and
// installs hooks that record publishes, Wi-Fi calls and probes. wifi_state and factory are read
// through hooks, so a test can change them between passes.
class NetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        for (int i = 1; i <= 4; ++i) unsetenv(("TAVO_NET_PROBE_" + std::to_string(i)).c_str());
        tavo_log_level_set(TAVO_LOG_INFO);
        ASSERT_EQ(tavo_flash_init(), 0);
        tavo_dev_info_t info{};
        ASSERT_EQ(product_set_info(&info), 0);
        product_set_net_status(0);
        reachable(true);
        tavo_cloud_hooks h;
        h.host_publish = [this](const char *cols, const char *dat) {
            published.push_back(std::string(cols) + "=" + dat);
            return 0;
        };
        h.wifi_switch = [this](bool on) { return wifi.push_back(on ? "on" : "off"), 0; };
        h.wifi_join = [this](const char *ssid, const char *psw) {
            return wifi.push_back(std::string("join ") + ssid + "/" + psw), 0;
        };
        h.wifi_state = [this] { return wifi_state; };
        h.factory_mode = [this] { return factory; };
        // The probe answers with `up`, so reachability follows reachable() and no packet is sent.
        h.reachability_probe = [this](const std::string &target) {
            probes.push_back(target);
            return up;
        };
        tavo_cloud_hooks_set(h);
        log.clear();
    }
    void TearDown() override {
        // The monitor thread is stopped before the hooks are cleared, because it calls hooks that
        // capture this fixture.
        net_monitor_server_stop();
        tavo_cloud_hooks_set({});
    }

    void reachable(bool answer) { up = answer; }
    int probed(const std::string &target) const {
        return static_cast<int>(std::count(probes.begin(), probes.end(), target));
    }
    // The monitor reads cable presence from this carrier file inside the sandbox.
    void carrier(const char *v) {
        testkit::write_file(sb.path("/sys/class/net/eth0/carrier"), std::string(v) + "\n");
    }
    // Counts occurrences of needle in the sandbox's record of commands run, searching again from
    // one past each match.
    int calls_with(const std::string &needle) const {
        int n = 0;
        std::string calls = sb.calls();
        for (size_t p = calls.find(needle); p != std::string::npos; p = calls.find(needle, p + 1))
            ++n;
        return n;
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    std::vector<std::string> published, wifi, probes;
    bool up = true;
    int wifi_state = 0;
    bool factory = false;
};

}  // namespace

// ping's summary as busybox and iputils print it: only a loss below 100% is an answer (iputils
// puts "packet" where busybox has the figure, and may add an error count before it).
TEST(PingSummary, ALossBelowAllIsAnAnswer) {
    struct Case {
        const char *out;
        bool answered;
    } cases[] = {
        {"1 packets transmitted, 1 packets received, 0% packet loss\n", true},
        {"3 packets transmitted, 0 packets received, 100% packet loss\n", false},
        {"3 packets transmitted, 2 received, 33.3333% packet loss, time 2003ms\n", true},
        {"3 packets transmitted, 0 received, 100% packet loss, time 2046ms\n", false},
        {"3 packets transmitted, 0 received, +3 errors, 100% packet loss, time 2040ms\n", false},
        {"ping: bad address 'nowhere'\n", false},
        {"", false},
    };
    // Each case pairs ping output with the expected verdict; text with no loss figure, including
    // "", counts as no answer.
    for (const auto &c : cases) EXPECT_EQ(cd::ping_some_answered(c.out), c.answered) << c.out;
}

// An echo from loopback is an answer; a probe that gets no echo back (the kernel refuses to send
// to the broadcast address), or a name that does not resolve, is a loss within the deadline; a
// stop ends the wait early.
TEST(IcmpEcho, LoopbackAnswersAndTheRestIsLost) {
    // The first echo doubles as a check that an ICMP socket may be opened; without one the test is
    // skipped.
    if (tavo_icmp_echo("127.0.0.1", 2000) == TAVO_ICMP_NO_SOCKET)
        GTEST_SKIP() << "no ICMP socket may be opened by this user";
    struct Case {
        const char *host;
        int deadline_ms;
        tavo_icmp_result want;
    } cases[] = {
        {"127.0.0.1", 2000, TAVO_ICMP_ANSWERED},
        {"localhost", 2000, TAVO_ICMP_ANSWERED},
        {"255.255.255.255", 300, TAVO_ICMP_LOST},
        {"not a host", 300, TAVO_ICMP_LOST},
        {nullptr, 300, TAVO_ICMP_LOST},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tavo_icmp_echo(c.host, c.deadline_ms), c.want) << (c.host ? c.host : "null");
    // The stop callback returns true at once, so a 60 s deadline has to end well inside 30 s.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tavo_icmp_echo("255.255.255.255", 60000, [] { return true; }), TAVO_ICMP_LOST);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST_F(NetTest, TwoLostPassesAnnounceTheLossOnceAndTheReturnOnce) {
    // net_monitor_state carries the loss count, the Wi-Fi choice and the seconds counter from pass
    // to pass; a new one is a freshly started monitor.
    cd::net_monitor_state s;
    // A baseline, so only the ifconfig run made by this pass is counted.
    const int ifconfigs = calls_with("ifconfig eth0");
    // The pass returns true here; it returns false in factory mode, as a later test shows.
    EXPECT_TRUE(cd::net_monitor_pass(s));  // first pass, reachable
    EXPECT_EQ(product_get_net_status(), 1);
    EXPECT_EQ(published, std::vector<std::string>{"net=connected"});
    EXPECT_EQ(probed("127.0.0.1"), 1);  // the first target answered
    EXPECT_EQ(calls_with("pidof udhcpc"), 1);
    EXPECT_EQ(calls_with("udhcpc -i eth0 -x hostname:TAVO-HC-KV52"), 1);
    // LwIP_ip refreshed for the wired link
    EXPECT_EQ(calls_with("ifconfig eth0"), ifconfigs + 1);
    EXPECT_TRUE(log.contains("eth status is 1"));
    EXPECT_TRUE(log.contains("net is connected"));

    // The first lost pass leaves the status at 1 and probes every target, which raises the
    // loopback count by four.
    reachable(false);
    cd::net_monitor_pass(s);  // one loss is forgiven
    EXPECT_EQ(product_get_net_status(), 1);
    EXPECT_EQ(probed("127.0.0.1"), 1 + 4);  // every target tried
    // The second lost pass in a row sets the status to 0 and publishes "unconnect".
    cd::net_monitor_pass(s);
    EXPECT_EQ(product_get_net_status(), 0);
    cd::net_monitor_pass(s);  // still lost: the DHCP client restarts, nothing is announced
    EXPECT_EQ(calls_with("pidof udhcpc"), 2);
    EXPECT_EQ(published, (std::vector<std::string>{"net=connected", "net=unconnect"}));
    EXPECT_EQ(log.count("net is loss"), 3);

    // After two reachable passes the status is back at 1, "connected" is published once more and
    // the DHCP client is checked a third time.
    reachable(true);
    cd::net_monitor_pass(s);
    cd::net_monitor_pass(s);
    EXPECT_EQ(product_get_net_status(), 1);
    EXPECT_EQ(published,
              (std::vector<std::string>{"net=connected", "net=unconnect", "net=connected"}));
    EXPECT_EQ(calls_with("pidof udhcpc"), 3);
}

TEST_F(NetTest, AHostThatStartsOfflineAnnouncesItOnce) {
    // Starting with status 0, two lost passes publish "unconnect" only once.
    reachable(false);
    cd::net_monitor_state s;
    cd::net_monitor_pass(s);
    cd::net_monitor_pass(s);
    EXPECT_EQ(published, std::vector<std::string>{"net=unconnect"});
    EXPECT_EQ(calls_with("pidof udhcpc"), 2);
}

TEST_F(NetTest, ProbeTargetsAreConfigurationAndStayOnLoopbackInTheSandbox) {
    // Target 1 defaults to loopback; a slot past the fourth is "".
    EXPECT_EQ(tavo_net_probe_target(1), "127.0.0.1");
    EXPECT_EQ(tavo_net_probe_target(5), "");
    setenv("TAVO_NET_PROBE_1", "10.1.2.3", 1);
    setenv("TAVO_NET_PROBE_2", "127.0.0.2;reboot", 1);
    setenv("TAVO_NET_PROBE_3", "127.0.0.3", 1);
    cd::net_monitor_state s;
    EXPECT_TRUE(cd::net_monitor_pass(s));
    EXPECT_EQ(product_get_net_status(), 1);
    EXPECT_TRUE(log.contains("probe target 10.1.2.3 refused: only loopback is reachable"));
    EXPECT_TRUE(log.contains("probe target '127.0.0.2;reboot' is not a host name, skipped"));
    EXPECT_EQ(calls_with("10.1.2.3"), 0);
    EXPECT_EQ(probed("10.1.2.3"), 0);
    EXPECT_EQ(calls_with("reboot"), 0);
    EXPECT_EQ(probed("127.0.0.3"), 1);
    // Target 4 keeps its loopback default but is not probed, because target 3 answered first.
    EXPECT_EQ(probed("127.0.0.1"), 0);  // stopped at the first that answered
    for (int i = 1; i <= 3; ++i) unsetenv(("TAVO_NET_PROBE_" + std::to_string(i)).c_str());
}

TEST_F(NetTest, WiredLinkLossFallsBackToStoredWifiAndBack) {
    // Carrier "0" means no cable, but with no stored SSID and password the monitor stays on the
    // wired link.
    carrier("0");
    cd::net_monitor_state s;
    cd::net_monitor_pass(s);  // no credentials: stays wired
    EXPECT_TRUE(wifi.empty());
    ASSERT_EQ(product_set_ssid("home"), 0);
    ASSERT_EQ(product_set_wifiPsw("secret"), 0);
    product_set_net_status(0);
    cd::net_monitor_pass(s);
    EXPECT_EQ(wifi, (std::vector<std::string>{"on", "join home/secret"}));
    // The log shows the first two characters of the password and its length, 6.
    EXPECT_TRUE(log.contains("change to wifi connect,ssid:home , psw :se...(6)"));
    EXPECT_EQ(calls_with("ifconfig wlan0"), 1);  // the address of the Wi-Fi link
    // Wi-Fi state 3 is logged as not connected and retried; by the pass at state 2 the list holds
    // a second join.
    wifi_state = 3;
    cd::net_monitor_pass(s);
    EXPECT_TRUE(log.contains("wifi unconnect!retry...."));
    wifi_state = 2;
    cd::net_monitor_pass(s);
    EXPECT_EQ(wifi, (std::vector<std::string>{"on", "join home/secret", "join home/secret"}));
    // Once the cable is back, Wi-Fi is switched off and the wired link is used again.
    carrier("1");
    cd::net_monitor_pass(s);
    EXPECT_EQ(wifi.back(), "off");
    EXPECT_TRUE(log.contains("change to eth connect"));
}

// Only a carrier of "1" is a cable: a missing, empty or unreadable carrier file must not switch a
// working Wi-Fi link off.
TEST_F(NetTest, OnlyACarrierOfOneCountsAsACable) {
    // Stored credentials, so a case without a cable keeps Wi-Fi rather than having nothing to fall
    // back to.
    ASSERT_EQ(product_set_ssid("home"), 0);
    ASSERT_EQ(product_set_wifiPsw("secret"), 0);
    const std::string path = sb.path("/sys/class/net/eth0/carrier");
    struct Case {
        const char *name;
        std::function<void()> set;
        bool cable;
    } cases[] = {
        {"1", [&] { carrier("1"); }, true},
        {"0", [&] { carrier("0"); }, false},
        {"missing", [&] { unlink(path.c_str()); }, false},
        {"empty", [&] { testkit::write_file(path, ""); }, false},
        {"unreadable", [&] { unlink(path.c_str()), mkdir(path.c_str(), 0700); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        cd::net_monitor_state s;
        // Each case starts on a joined Wi-Fi link; only a cable should make the pass switch it
        // off.
        s.wifi = true;  // joined before
        wifi.clear();
        wifi_state = 2;
        product_set_net_status(0);
        cd::net_monitor_pass(s);
        EXPECT_EQ(s.wifi, !c.cable);
        EXPECT_EQ(!wifi.empty() && wifi.back() == "off", c.cable);
        // Removes the directory left by the unreadable case; on a plain file rmdir just fails, and
        // the next case writes its own file.
        rmdir(path.c_str());
    }
}

TEST_F(NetTest, DailyClockCalibrationAndFactoryMode) {
    cd::net_monitor_state s;
    // 86395 is 5 s short of 86400, 24 hours, so this pass crosses the day: the clock is marked
    // uncalibrated and the counter restarts at 0.
    s.seconds = 86395;
    product_set_time_calibration(TAVO_TIME_CALIBRATED);
    cd::net_monitor_pass(s);
    EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_NOT_CALIBRATED);
    EXPECT_EQ(s.seconds, 0);
    EXPECT_TRUE(log.contains("Triggering 24-hour periodic synchronization of system time. "));

    // In factory mode a pass returns false at once: no probe and no count.
    factory = true;
    const size_t before = probes.size();
    EXPECT_FALSE(cd::net_monitor_pass(s));
    EXPECT_EQ(probes.size(), before);
    EXPECT_EQ(s.seconds, 0);
}

// The monitor's own probe: ICMP from the process, no ping program run.
TEST_F(NetTest, MonitorThreadRunsPassesUntilStopped) {
    // Clearing only the probe hook leaves the others in place, so the thread probes with ICMP from
    // the process.
    tavo_cloud_hooks_update([](tavo_cloud_hooks &h) { h.reachability_probe = nullptr; });
    ASSERT_EQ(net_monitor_server(), 0);
    // A second start while the thread runs is refused.
    EXPECT_EQ(net_monitor_server(), -1);
    EXPECT_TRUE(log.wait_for("Net monitor server!"));
    EXPECT_TRUE(log.wait_for("net is connected"));
    EXPECT_EQ(calls_with("ping"), 0);
    net_monitor_server_stop();
    // After a stop the monitor can be started again.
    ASSERT_EQ(net_monitor_server(), 0);  // can start again
}
