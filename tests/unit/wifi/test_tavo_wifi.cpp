// The Wi-Fi manager against the sandbox's stateful wpa_cli, pidof, kill and wpa_supplicant
// stand-ins: what reaches wpa_cli, the networks it ends up with, the states it reports, and the
// join confirmation driven by the basic timer's tick.
#include <gtest/gtest.h>

#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "testkit/testkit.h"
#include "wifi/tavo_wifi.h"

namespace {

// Lowercase hex of each byte, high nibble first; e.g. "A" (0x41) gives "41". The tests expect this
// form in a network's ssid field.
std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += std::string{d[c >> 4], d[c & 15]};
    return h;
}

// Each test gets a fresh sandbox and log capture. TearDown stops any confirmation run first, then
// empties the hooks, so a later test starts with neither a running confirmation nor an earlier
// test's callback.
class WifiTest : public ::testing::Test {
  protected:
    void SetUp() override { tavo_log_level_set(TAVO_LOG_INFO); }
    void TearDown() override {
        wifi_connect_confirm_stop();
        wifi_confirm_hooks_set({});
    }

    // The stand-in's networks: id -> directory.
    std::vector<int> networks() const {
        // Every entry under var/wpa/net whose name does not start with '.' is read as an id with
        // atoi. The list is sorted ascending, so back() is the highest id. A missing directory
        // gives an empty list.
        std::vector<int> ids;
        if (DIR *d = opendir(sb.path("/var/wpa/net").c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
            closedir(d);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::string field(int id, const std::string &name) const {
        // Returns the file's raw contents, trailing newline included (hence "1\n" for enabled).
        // When the file is absent it returns "<unset>", which tells a missing setting apart from
        // an empty one.
        std::string p = sb.path("/var/wpa/net/" + std::to_string(id) + "/" + name);
        return testkit::file_exists(p) ? testkit::read_file(p) : "<unset>";
    }
    int wpa_calls() const {
        int n = 0;
        // rfind(prefix, 0) == 0 is a prefix test: only lines that start with "wpa_cli " are
        // counted.
        for (const auto &l : lines(sb.calls())) n += l.rfind("wpa_cli ", 0) == 0;
        return n;
    }
    // Splits on '\n'. A final newline adds no empty entry, but an empty line in the middle does:
    // "a\nb\n" gives {"a","b"}, while "a\n\nb" gives {"a","","b"}.
    static std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            out.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    void status(const std::string &text) { testkit::write_file(sb.path("/var/wpa_status"), text); }
    void ticks(int n) {
        // Ticks run on the test thread, one after another. By the confirmation test's own count,
        // ten ticks make one status check.
        for (int i = 0; i < n; ++i) tavo_timer_tick();
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
};

}  // namespace

// Text from the air reaches wpa_cli only as data: the SSID as hex, the password quoted whole.
TEST_F(WifiTest, HostileCredentialsReachWpaCliAsLiteralArguments) {
    // A shell that ever read these would create the marker file named by $P.
    const std::string pwned = sb.path("/var/pwned");
    // The marker path is reachable only by expanding $P, so only a shell that interpreted these
    // strings could create it.
    setenv("P", pwned.c_str(), 1);
    struct Case {
        std::string ssid, psw;
    } cases[] = {
        {"Home\"; reboot; \"", "pa\"ss'word;ls"},
        {"$(touch $P)", "$(touch $P)"},
        {"`touch $P`", "`touch $P` x"},
        {"x'$(touch $P)'", "'\"$(touch $P)\"'"},
        {"two\nlines", "12345678"},
        {"semi;colon && rm -rf /", "a b c d e f g h"},
        {"back\\slash", "\\\\\\\\\\\\\\\\"},
    };
    // The ssids differ in every case, so each join adds a network. The highest id is the one just
    // added.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ssid);
        ASSERT_EQ(wifi_connect(c.ssid.c_str(), c.psw.c_str()), 0) << log.text();
        std::vector<int> ids = networks();
        ASSERT_FALSE(ids.empty());
        int id = ids.back();
        EXPECT_EQ(field(id, "ssid"), hex(c.ssid));
        // The password is wrapped in double quotes exactly as given, with nothing inside escaped.
        EXPECT_EQ(field(id, "psk"), "\"" + c.psw + "\"");
        // A quoted password gets both WPA-PSK and SAE with ieee80211w 1. A 64-hex raw key gets
        // WPA-PSK only; see the next tests.
        EXPECT_EQ(field(id, "key_mgmt"), "WPA-PSK SAE");
        EXPECT_EQ(field(id, "ieee80211w"), "1");
        EXPECT_EQ(field(id, "enabled"), "1\n");
    }
    EXPECT_FALSE(testkit::file_exists(pwned));
    EXPECT_EQ(sb.calls().find("reboot"), std::string::npos);
    // After a join the status reads WIFI_CONNECTTING; nothing here has confirmed the join yet.
    EXPECT_EQ(tavo_wifi_status_get(), WIFI_CONNECTTING);
}

TEST_F(WifiTest, CredentialsThatCouldNotBeDataAreRefusedBeforeWpaCli) {
    struct Case {
        const char *what;
        std::string ssid, psw;
        bool ok;
    } cases[] = {
        {"open network", "cafe", "", true},
        {"8 printable", "cafe", "12345678", true},
        {"63 printable", "cafe", std::string(63, '~'), true},
        {"64 hex", "cafe", std::string(64, 'a'), true},
        {"32-byte ssid", std::string(32, 's'), "12345678", true},
        {"7 characters", "cafe", "1234567", false},
        {"64 not hex", "cafe", std::string(63, 'a') + "g", false},
        {"65 characters", "cafe", std::string(65, 'a'), false},
        {"newline in password", "cafe", "1234\n5678", false},
        {"control byte", "cafe",
         std::string("1234\x01"
                     "5678"),
         false},
        {"non-ascii", "cafe", "p\xc3\xa4ssword", false},
        {"empty ssid", "", "12345678", false},
        {"33-byte ssid", std::string(33, 's'), "12345678", false},
    };
    // The boundaries are a password of 0 bytes (open) or 8 to 63 printable ASCII bytes, or exactly
    // 64 hex digits, and an ssid of 1 to 32 bytes. Validity and the connect result must agree in
    // every case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wifi_credentials_valid(c.ssid.c_str(), c.psw.c_str()), c.ok);
        // The count is taken per case, so wpa_cli lines from earlier accepted cases don't count
        // against a refused one.
        int before = wpa_calls();
        EXPECT_EQ(wifi_connect(c.ssid.c_str(), c.psw.c_str()), c.ok ? 0 : -1);
        if (!c.ok) {
            // A refused case must add no wpa_cli line at all; it is rejected before anything is
            // run.
            EXPECT_EQ(wpa_calls(), before);
        }
    }
    EXPECT_FALSE(wifi_credentials_valid(nullptr, ""));
}

TEST_F(WifiTest, OneNetworkPerSsidOpenOnlyWithoutPasswordAndTheListIsBounded) {
    ASSERT_EQ(wifi_connect("cafe", "12345678"), 0);
    // A second join to the same SSID updates that network's psk instead of adding a second
    // network.
    ASSERT_EQ(wifi_connect("cafe", "87654321"), 0);
    std::vector<int> ids = networks();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(field(ids[0], "psk"), "\"87654321\"");

    // An empty password gives key_mgmt NONE and leaves no psk file at all.
    ASSERT_EQ(wifi_connect("open", ""), 0);
    ids = networks();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(field(ids[1], "key_mgmt"), "NONE");
    EXPECT_EQ(field(ids[1], "psk"), "<unset>");

    ASSERT_EQ(wifi_connect("raw", std::string(64, 'b').c_str()), 0);
    EXPECT_EQ(field(networks().back(), "psk"), std::string(64, 'b'));  // raw key, unquoted
    EXPECT_EQ(field(networks().back(), "key_mgmt"), "WPA-PSK");

    // That adds WIFI_MAX_NETWORKS + 2 distinct SSIDs on top of the three networks so far. The list
    // stays at WIFI_MAX_NETWORKS, and the highest id holds the last one joined.
    for (int i = 0; i < WIFI_MAX_NETWORKS + 2; ++i)
        ASSERT_EQ(wifi_connect(("net" + std::to_string(i)).c_str(), "12345678"), 0);
    ids = networks();
    EXPECT_EQ(int(ids.size()), WIFI_MAX_NETWORKS);
    // The newest are kept.
    EXPECT_EQ(field(ids.back(), "ssid"), hex("net" + std::to_string(WIFI_MAX_NETWORKS + 2 - 1)));

    int list[32];
    // The result is capped by the given capacity: 32 returns all WIFI_MAX_NETWORKS ids, 3 returns
    // 3. The list is filled lowest id first.
    EXPECT_EQ(wifi_get_network_list(list, 32), WIFI_MAX_NETWORKS);
    EXPECT_EQ(wifi_get_network_list(list, 3), 3);
    EXPECT_EQ(list[0], ids[0]);
    // Removal goes by SSID, not by id.
    EXPECT_EQ(wifi_remove_network(("net" + std::to_string(WIFI_MAX_NETWORKS + 2 - 1)).c_str()), 0);
    EXPECT_EQ(int(networks().size()), WIFI_MAX_NETWORKS - 1);
}

TEST_F(WifiTest, SupplicantStartsOnDemandAndStops) {
    // Before any join there is no supplicant: the check fails and the state is unknown.
    EXPECT_EQ(wifi_check(), -1);
    EXPECT_EQ(wifi_get_connection_state(), WIFI_UNKNOWN_STATE);  // no control interface
    ASSERT_EQ(wifi_connect("cafe", "12345678"), 0);
    EXPECT_TRUE(log.contains("wifi isn't running!"));
    // Through its own unit, so it is never a child of the host (nor stopped with it).
    EXPECT_NE(sb.calls().find("systemctl start tavo-wpa-supplicant.service"), std::string::npos);
    EXPECT_EQ(sb.calls().find("wpa_supplicant -i"), std::string::npos);
    EXPECT_EQ(wifi_check(), 0);

    // Switching off stops the unit through systemctl and must never use kill. Switching on again
    // leaves the status at WIFI_IDLE.
    EXPECT_EQ(tavo_wifi_off(), 0);
    EXPECT_EQ(wifi_check(), -1);
    EXPECT_EQ(tavo_wifi_status_get(), WIFI_DISABLE);
    EXPECT_TRUE(log.contains("WiFi is turned off successfully"));
    EXPECT_NE(sb.calls().find("systemctl stop tavo-wpa-supplicant.service"), std::string::npos);
    EXPECT_EQ(sb.calls().find("kill"), std::string::npos);

    EXPECT_EQ(tavo_wifi_on(), 0);
    EXPECT_TRUE(log.contains("wifi on seccess!"));
    EXPECT_EQ(tavo_wifi_status_get(), WIFI_IDLE);
    EXPECT_EQ(wifi_check(), 0);
}

TEST_F(WifiTest, StatusAndScanResultsParse) {
    ASSERT_EQ(wifi_init(), 0);
    struct Case {
        const char *state;
        int expect;
        wifi_status_t status;
    } cases[] = {
        {"COMPLETED", WIFI_CONNECTED, WIFI_SUCCESS},
        {"DISCONNECTED", WIFI_DISCONNECTED, WIFI_DISCONNET},
        {"SCANNING", WIFI_CONNECTING, WIFI_CONNECTTING},
        {"4WAY_HANDSHAKE", WIFI_CONNECTING, WIFI_CONNECTTING},
        {"INTERFACE_DISABLED", WIFI_UNKNOWN_STATE, WIFI_CONNECTTING},
    };
    // Each wpa_state sets both the connection state and the status. INTERFACE_DISABLED gives an
    // unknown state while the status reads WIFI_CONNECTTING.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        status(std::string("bssid=00:11:22:33:44:55\nwpa_state=") + c.state + "\n");
        EXPECT_EQ(wifi_get_connection_state(), c.expect);
        EXPECT_EQ(tavo_wifi_status_get(), c.status);
    }

    // "ssid=" is the start of its own line, never the tail of "bssid="; long values are cut
    // and terminated.
    status("bssid=00:11:22:33:44:55\nfreq=2437\nssid=" + std::string(40, 'x') +
           "\nwpa_state=COMPLETED\n");
    wifi_network_info info;
    // Filling with 0x7f means any byte left unwritten shows up as garbage. So the 32-character
    // ssid must be cut and terminated explicitly.
    std::memset(&info, 0x7f, sizeof info);
    ASSERT_EQ(wifi_get_current_network(&info), 0);
    EXPECT_STREQ(info.bssid, "00:11:22:33:44:55");
    EXPECT_EQ(std::string(info.ssid), std::string(32, 'x'));
    EXPECT_EQ(info.freq, 2437);
    status("bssid=00:11:22:33:44:55\nwpa_state=SCANNING\n");
    // A status without an ssid line yields an empty ssid, not the previous value.
    ASSERT_EQ(wifi_get_current_network(&info), 0);
    EXPECT_STREQ(info.ssid, "");

    // Lines are bssid, freq, signal, flags and ssid, separated by tabs. The line without tabs is
    // skipped, an empty ssid is allowed and a 40-byte ssid is cut to 32, so three results come
    // back. A capacity of 1 returns just 1.
    testkit::write_file(sb.path("/var/wpa_scan_results"),
                        "00:11:22:33:44:55\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\tMy Home Net\n"
                        "66:77:88:99:aa:bb\t5180\t-71\t[ESS]\t\n"
                        "broken line without tabs\n"
                        "cc:dd:ee:ff:00:11\t2462\t-80\t[ESS]\t" +
                            std::string(40, 'L') + "\n");
    wifi_scan_result r[8];
    ASSERT_EQ(wifi_get_scan_results(r, 8), 3);
    EXPECT_STREQ(r[0].bssid, "00:11:22:33:44:55");
    EXPECT_EQ(r[0].freq, 2412);
    EXPECT_EQ(r[0].signal, -40);
    EXPECT_STREQ(r[0].ssid, "My Home Net");
    EXPECT_STREQ(r[1].ssid, "");
    EXPECT_EQ(std::string(r[2].ssid), std::string(32, 'L'));
    EXPECT_EQ(wifi_get_scan_results(r, 1), 1);
}

// The monitor and the BLE commands join at the same time: each join's commands stay together.
TEST_F(WifiTest, ConcurrentCallersAreSerialised) {
    ASSERT_EQ(wifi_init(), 0);
    std::vector<std::thread> ts;
    // Three threads make three joins each, nine in all, and each join is followed by a status
    // query.
    for (int t = 0; t < 3; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 3; ++i) {
                std::string ssid = "t" + std::to_string(t) + "n" + std::to_string(i);
                wifi_connect(ssid.c_str(), "12345678");
                wifi_get_connection_state();
            }
        });
    for (auto &t : ts) t.join();
    bool inside = false;
    int joins = 0;
    // Between an add_network and its enable_network only set_network lines may appear. That
    // includes the other threads' status queries, so the joins and the state reads share one lock.
    for (const auto &l : lines(sb.calls())) {
        if (l.find(" add_network") != std::string::npos) {
            EXPECT_FALSE(inside) << "a join began inside another:\n" << sb.calls();
            inside = true;
        } else if (l.find(" enable_network") != std::string::npos) {
            inside = false;
            ++joins;
        } else if (inside) {
            EXPECT_NE(l.find(" set_network "), std::string::npos) << l;
        }
    }
    EXPECT_EQ(joins, 9);
    // Every network ends up enabled.
    for (int id : networks()) EXPECT_EQ(field(id, "enabled"), "1\n");
}

TEST_F(WifiTest, ConfirmationSendsBleinfoOnceJoinedAndSwitchesWifiOffOnCable) {
    std::mutex mu;
    std::vector<int> sent;
    // The hook runs on the confirmation's thread, so the list is guarded by mu; sends() returns a
    // copy taken under the lock.
    wifi_confirm_hooks_set({[&](int s) {
        std::lock_guard lk(mu);
        sent.push_back(s);
        return 0;
    }});
    auto sends = [&] {
        std::lock_guard lk(mu);
        return sent;
    };
    ASSERT_EQ(wifi_connect("cafe", "12345678"), 0);
    status("wpa_state=ASSOCIATING\n");
    ASSERT_EQ(wifi_connect_confirm(), 0);
    // A second call while the first confirmation runs also returns 0.
    EXPECT_EQ(wifi_connect_confirm(), 0);
    EXPECT_TRUE(log.contains("wifi connect confirm now!"));
    ticks(30);  // three checks, still associating
    // The status checks run off the test thread, so the test waits for at least three status lines
    // to reach the call log.
    ASSERT_TRUE(testkit::eventually([&] {
        auto l = lines(sb.calls());
        return std::count(l.begin(), l.end(), "wpa_cli -i wlan0 status") >= 3;
    }));
    EXPECT_TRUE(sends().empty());
    status("wpa_state=COMPLETED\n");
    // Ten more ticks make one more check, which sees COMPLETED. The confirmation ends after
    // sending WIFI_CONNECTED exactly once.
    ticks(10);
    ASSERT_TRUE(testkit::eventually([&] { return !wifi_connect_confirm_running(); }));
    EXPECT_EQ(sends(), std::vector<int>{WIFI_CONNECTED});
    EXPECT_TRUE(log.contains("wifi connected"));
    // The sandbox's cable is in: Wi-Fi goes off after the answer.
    EXPECT_EQ(wifi_check(), -1);
}

// No carrier file to read (no wired port, or a driver without one): a join is not undone.
TEST_F(WifiTest, ConfirmationWithoutACarrierFileKeepsWifiOn) {
    // Only the carrier file is removed. The join is kept: one answer, Wi-Fi still on, and no
    // systemctl stop.
    ASSERT_EQ(unlink(sb.path("/sys/class/net/eth0/carrier").c_str()), 0);
    std::atomic<int> count{0};
    wifi_confirm_hooks_set({[&](int) { return ++count, 0; }});
    ASSERT_EQ(wifi_connect("cafe", "12345678"), 0);
    status("wpa_state=COMPLETED\n");
    ASSERT_EQ(wifi_connect_confirm(), 0);
    ticks(10);
    ASSERT_TRUE(testkit::eventually([&] { return !wifi_connect_confirm_running(); }));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(wifi_check(), 0);
    EXPECT_EQ(sb.calls().find("systemctl stop"), std::string::npos);
}

TEST_F(WifiTest, ConfirmationTimesOutWithTheLastStateAndMayRunAgain) {
    // A carrier of "0" means no cable, so a timeout must leave Wi-Fi on.
    testkit::write_file(sb.path("/sys/class/net/eth0/carrier"), "0\n");
    std::atomic<int> last{-1}, count{0};
    wifi_confirm_hooks_set({[&](int s) { return last = s, ++count, 0; }});
    ASSERT_EQ(wifi_init(), 0);
    status("wpa_state=DISCONNECTED\n");
    ASSERT_EQ(wifi_connect_confirm(), 0);
    // After 590 ticks no answer may arrive within 200 ms. Ten more ticks, 600 in all, reach the
    // timeout, and the hook gets the last state seen, WIFI_DISCONNECTED, once.
    ticks(590);
    EXPECT_FALSE(testkit::eventually([&] { return count > 0; }, std::chrono::milliseconds(200)));
    ticks(10);
    ASSERT_TRUE(testkit::eventually([&] { return !wifi_connect_confirm_running(); }));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(last, WIFI_DISCONNECTED);
    EXPECT_TRUE(log.contains("wifi connect  time-out!"));
    EXPECT_EQ(wifi_check(), 0);  // no cable: Wi-Fi stays on

    // Once the first run has ended, a new confirmation can start. It sends a second answer, this
    // time WIFI_CONNECTED.
    status("wpa_state=COMPLETED\n");
    ASSERT_EQ(wifi_connect_confirm(), 0);
    ticks(10);
    ASSERT_TRUE(testkit::eventually([&] { return count == 2; }));
    EXPECT_EQ(last, WIFI_CONNECTED);
}
