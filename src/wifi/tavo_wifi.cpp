/*
 * Drives wpa_supplicant through `wpa_cli -i wlan0` argument vectors and parses its text replies
 * into network ids, connection states, the current network and scan results. Every public call
 * takes the one recursive lock, and the *_locked helpers assume it is held, so wifi_connect can
 * run check_locked, init_locked and remove_ssid_locked under its own lock. g_status records the
 * last known state: off, on, a join started, or what `status` last reported. A join makes sure the
 * supplicant runs, removes same-SSID networks and the lowest ids beyond the limit, then adds and
 * configures one network, removing it again if any step fails.
 */
#include "wifi/tavo_wifi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/tavo_command.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace {

// One caller at a time: a join is a sequence of commands that must not interleave with the
// network monitor's or another join's.
std::recursive_mutex g_mu;
// Atomic so tavo_wifi_status_get reads it without g_mu; every write happens under g_mu.
std::atomic<wifi_status_t> g_status{WIFI_DISABLE};

// An all-whitespace or empty input gives an empty string: when no first non-space exists, no last
// one exists either.
std::string trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// Splits on "\n" and drops one trailing "\r" per line; a final newline adds no empty line, e.g.
// "a\r\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        pos = nl + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// "wpa_cli -i wlan0 ARGS..."; 0 when it ran and did not answer FAIL. The output into *out.
int wpa(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::vector<std::string> argv = {"wpa_cli", "-i", WIFI_IFACE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    int rc = tavo_run_argv(argv, &text);
    // The reply is handed back even when the command counts as failed.
    if (out) *out = text;
    // A prefix test on the trimmed reply, so "FAIL" and any reply starting with it, such as
    // "FAIL-BUSY", both count as failure.
    if (rc != 0 || trimmed(text).rfind("FAIL", 0) == 0) {
        TAVO_LOGW("%s command  execution failed!", joined(argv).c_str());
        return -1;
    }
    return 0;
}

// A whole number printed alone (a network id, a process id); -1 otherwise.
long whole_number(const std::string &text, long max) {
    std::string t = trimmed(text);
    // Only ASCII digits, at most 9 of them, so strtol cannot overflow a long; "-3", "12 34" or ""
    // give -1. With max 1000000, " 42\n" gives 42 and "1000001" gives -1.
    if (t.empty() || t.size() > 9 ||
        !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
        return -1;
    long v = std::strtol(t.c_str(), nullptr, 10);
    return v <= max ? v : -1;
}

// An empty view counts as hex; callers pass non-empty text or handle the empty case themselves.
bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Two lowercase digits per byte, high nibble first: "Ab" becomes "4162".
std::string hex_of(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// The SSID of "get_network ID ssid": wpa_supplicant prints it quoted when printable, else hex.
std::string ssid_from_config(const std::string &value) {
    // Quotes are stripped; an odd length or a non-hex value is returned unchanged; otherwise each
    // pair is decoded, e.g. "414243" becomes "ABC".
    std::string v = trimmed(value);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    if (v.size() % 2 || !is_hex(v)) return v;
    std::string s;
    for (size_t i = 0; i < v.size(); i += 2) s += char(std::strtol(v.substr(i, 2).c_str(), 0, 16));
    return s;
}

// Copies at most `cap` - 1 bytes and always terminates.
void copy_bounded(char *dst, size_t cap, std::string_view src) {
    // `cap` must be at least 1; longer sources are cut at cap - 1 bytes.
    size_t n = std::min(src.size(), cap - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Appends to *ids without clearing it; lines whose first tab field is not a whole number up to
// 1000000 are skipped, so -1 comes only from list_networks itself failing.
int network_ids(std::vector<int> *ids) {
    std::string out;
    if (wpa({"list_networks"}, &out) != 0) return -1;
    auto lines = lines_of(out);
    for (size_t i = 1; i < lines.size(); ++i) {  // the first line is the header
        long id = whole_number(lines[i].substr(0, lines[i].find('\t')), 1000000);
        if (id >= 0) ids->push_back(int(id));
    }
    return 0;
}

int remove_id(int id) {
    return wpa({"remove_network", std::to_string(id)});
}

// Checks every configured network; one whose ssid cannot be read is skipped, and a failed removal
// makes the result -1 without stopping the remaining removals.
int remove_ssid_locked(const std::string &ssid) {
    std::vector<int> ids;
    if (network_ids(&ids) != 0) return -1;
    int ret = 0;
    for (int id : ids) {
        std::string value;
        if (wpa({"get_network", std::to_string(id), "ssid"}, &value) != 0) continue;
        if (ssid_from_config(value) == ssid && remove_id(id) != 0) ret = -1;
    }
    return ret;
}

int check_locked() {
    std::string out;
    int rc = tavo_run_argv({"pidof", "wpa_supplicant"}, &out);
    // The first line of pidof's output must be a single whole number from 1 to 2^30; an empty
    // output or a non-zero exit gives -1.
    return rc == 0 && whole_number(lines_of(out).empty() ? "" : lines_of(out)[0], 1L << 30) > 0
               ? 0
               : -1;
}

// The supplicant runs in its own unit: started here, it is not in the host's control group, so a
// stop or restart of the host leaves Wi-Fi up.
int init_locked() {
    if (check_locked() == 0) return 0;
    std::vector<std::string> argv = {"systemctl", "start", WIFI_SUPPLICANT_UNIT};
    if (tavo_run_argv(argv) != 0) {
        TAVO_LOGW("%s command execution failed!", joined(argv).c_str());
        return -1;
    }
    // Success is judged by pidof seeing the process, not by systemctl's exit status alone.
    return check_locked();
}

}  // namespace

bool wifi_credentials_valid(const char *ssid, const char *password) {
    if (!ssid || !password) return false;
    // strnlen stops at max + 1, so an over-long string counts as 33 or 65 bytes and is refused
    // without being read to its end.
    size_t s = strnlen(ssid, WIFI_SSID_MAX + 1);
    if (s == 0 || s > WIFI_SSID_MAX) return false;
    size_t p = strnlen(password, WIFI_PSK_MAX + 1);
    if (p == 0) return true;
    // Exactly 64 characters is read as a raw key and must be all hex digits; 63 characters or
    // fewer is a passphrase.
    if (p == WIFI_PSK_MAX) return is_hex({password, p});
    if (p < 8 || p > WIFI_PSK_MAX - 1) return false;
    // Bytes 0x20 to 0x7e pass; a tab, control byte or any byte at or above 0x80 is refused.
    return std::all_of(password, password + p,
                       [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

wifi_status_t tavo_wifi_status_get() {
    return g_status.load();
}

int wifi_check() {
    std::lock_guard lk(g_mu);
    return check_locked();
}

int wifi_init() {
    std::lock_guard lk(g_mu);
    return init_locked();
}

int tavo_wifi_on() {
    std::lock_guard lk(g_mu);
    const bool was_on = g_status.load() != WIFI_DISABLE;
    // Already on with the supplicant running does nothing; on but not running restarts it; off
    // starts it, and init_locked returns 0 at once if it already runs.
    if (was_on && check_locked() == 0) return 0;
    if (was_on) TAVO_LOGI("wifi restart!");
    if (init_locked() != 0) {
        TAVO_LOGI("wifi on failed!");
        return -1;
    }
    TAVO_LOGI("wifi on seccess!");
    g_status = WIFI_IDLE;
    return 0;
}

int tavo_wifi_off() {
    std::lock_guard lk(g_mu);
    if (tavo_run_argv({"systemctl", "stop", WIFI_SUPPLICANT_UNIT}) != 0)
        TAVO_LOGW("systemctl stop %s failed", WIFI_SUPPLICANT_UNIT);
    // Off counts only when pidof no longer finds the supplicant; a failed systemctl is just
    // logged, and if the process still runs g_status keeps its value.
    if (check_locked() == 0) {
        TAVO_LOGI("Failed to turn off the Wi-Fi.");
        return -1;
    }
    g_status = WIFI_DISABLE;
    TAVO_LOGI("WiFi is turned off successfully");
    return 0;
}

int wifi_connect(const char *ssid, const char *password) {
    // Checked before the lock and before any command, so refused credentials run nothing.
    if (!wifi_credentials_valid(ssid, password)) {
        TAVO_LOGW(
            "wifi credentials refused: the SSID must have 1-%zu bytes, the password 8-%zu "
            "printable characters, %zu hex digits or none",
            WIFI_SSID_MAX, WIFI_PSK_MAX - 1, WIFI_PSK_MAX);
        return -1;
    }
    std::lock_guard lk(g_mu);
    if (check_locked() != 0) {
        TAVO_LOGW("wifi isn't running!");
        if (init_locked() != 0) {
            TAVO_LOGW("wifi run failed , give up connect!");
            return -1;
        }
    }
    const std::string name(ssid), psw(password);
    // One network per SSID, and never more than WIFI_MAX_NETWORKS of them.
    if (remove_ssid_locked(name) != 0) return -1;
    std::vector<int> ids;
    if (network_ids(&ids) != 0) return -1;
    std::sort(ids.begin(), ids.end());
    // Keeps at most WIFI_MAX_NETWORKS - 1 existing networks so the new one reaches the limit: with
    // ids 0..9 (ten) the loop removes 0, 1 and 2, leaving seven plus the new one.
    for (size_t i = 0; i + WIFI_MAX_NETWORKS <= ids.size(); ++i) {
        TAVO_LOGI("network %d removed: at most %d networks are kept", ids[i], WIFI_MAX_NETWORKS);
        if (remove_id(ids[i]) != 0) return -1;
    }

    std::string out;
    if (wpa({"add_network"}, &out) != 0) return -1;
    // add_network prints only the new id; any other reply is refused before a set_network is sent.
    long id_num = whole_number(out, 1000000);
    if (id_num < 0) {
        TAVO_LOGW("add_network answered \"%s\", not a network id", trimmed(out).c_str());
        return -1;
    }
    const std::string id = std::to_string(id_num);
    // An unquoted ssid value is read by wpa_supplicant as hex, so the SSID's bytes reach it
    // unchanged.
    std::vector<std::vector<std::string>> steps = {{"set_network", id, "ssid", hex_of(name)}};
    if (psw.empty()) {
        steps.push_back({"set_network", id, "key_mgmt", "NONE"});
    } else if (psw.size() == WIFI_PSK_MAX) {
        // Passed unquoted, the 64 hex digits are taken as the key itself; ieee80211w 1 makes
        // management frame protection optional.
        steps.push_back({"set_network", id, "psk", psw});  // the raw key, in hex
        steps.push_back({"set_network", id, "key_mgmt", "WPA-PSK"});
        steps.push_back({"set_network", id, "ieee80211w", "1"});
    } else {
        // The quoted passphrase allows both WPA-PSK and SAE.
        steps.push_back({"set_network", id, "psk", "\"" + psw + "\""});
        steps.push_back({"set_network", id, "key_mgmt", "WPA-PSK SAE"});
        steps.push_back({"set_network", id, "ieee80211w", "1"});
    }
    steps.push_back({"enable_network", id});
    for (const auto &s : steps) {
        if (wpa(s) != 0) {
            // The removal's own result is ignored; networks removed before add_network stay
            // removed.
            remove_id(int(id_num));  // no half-made network stays behind
            return -1;
        }
    }
    // Only means the join was started; wifi_get_connection_state reports the outcome.
    g_status = WIFI_CONNECTTING;
    return 0;
}

int wifi_get_connection_state() {
    std::lock_guard lk(g_mu);
    std::string out;
    if (wpa({"status"}, &out) != 0) return WIFI_UNKNOWN_STATE;
    for (const auto &line : lines_of(out)) {
        if (line.rfind("wpa_state=", 0) != 0) continue;
        // Only the first wpa_state line is used; states not listed below, such as INACTIVE, give
        // WIFI_UNKNOWN_STATE and leave g_status as it was.
        std::string state = line.substr(10);
        if (state == "COMPLETED") {
            g_status = WIFI_SUCCESS;
            return WIFI_CONNECTED;
        }
        if (state == "DISCONNECTED") {
            g_status = WIFI_DISCONNET;
            return WIFI_DISCONNECTED;
        }
        if (state == "SCANNING" || state == "ASSOCIATING" || state == "4WAY_HANDSHAKE" ||
            state == "AUTHENTICATING") {
            g_status = WIFI_CONNECTTING;
            return WIFI_CONNECTING;
        }
        break;
    }
    return WIFI_UNKNOWN_STATE;
}

int wifi_disconnect() {
    std::lock_guard lk(g_mu);
    return wpa({"disconnect"});
}

int wifi_save_config() {
    std::lock_guard lk(g_mu);
    return wpa({"save_config"});
}

int wifi_get_current_network(wifi_network_info *info) {
    TAVO_CHECK_ARG(info);
    std::lock_guard lk(g_mu);
    std::string out;
    if (wpa({"status"}, &out) != 0) return -1;
    *info = {};
    // Keys are matched at the start of a line: "ssid=" is not the tail of "bssid=".
    for (const auto &line : lines_of(out)) {
        if (line.rfind("bssid=", 0) == 0)
            copy_bounded(info->bssid, sizeof info->bssid, std::string_view(line).substr(6));
        else if (line.rfind("ssid=", 0) == 0)
            copy_bounded(info->ssid, sizeof info->ssid, std::string_view(line).substr(5));
        else if (line.rfind("freq=", 0) == 0)
            info->freq = std::atoi(line.c_str() + 5);
    }
    return 0;
}

int wifi_remove_network(const char *ssid) {
    TAVO_CHECK_ARG(ssid);
    std::lock_guard lk(g_mu);
    return remove_ssid_locked(ssid);
}

int wifi_get_network_list(int *ids, int max) {
    TAVO_CHECK_ARG(ids);
    std::lock_guard lk(g_mu);
    std::vector<int> v;
    if (network_ids(&v) != 0) return -1;
    // A max of zero or less copies nothing and returns 0; extra ids beyond max are dropped in
    // wpa_cli's order.
    int n = std::min<int>(max, int(v.size()));
    std::copy_n(v.begin(), std::max(n, 0), ids);
    return std::max(n, 0);
}

int wifi_get_scan_results(wifi_scan_result *results, int max) {
    TAVO_CHECK_ARG(results);
    std::lock_guard lk(g_mu);
    std::string out;
    if (wpa({"scan_results"}, &out) != 0) return -1;
    auto lines = lines_of(out);
    int n = 0;
    // bssid \t frequency \t signal level \t flags \t ssid (the rest of the line, spaces and all)
    for (size_t i = 1; i < lines.size() && n < max; ++i) {
        std::vector<std::string_view> f;
        std::string_view rest = lines[i];
        for (int k = 0; k < 4; ++k) {
            size_t tab = rest.find('\t');
            if (tab == std::string_view::npos) break;
            f.push_back(rest.substr(0, tab));
            rest.remove_prefix(tab + 1);
        }
        // Header and lines with fewer than four tabs are skipped without using a slot; the SSID is
        // what follows the fourth tab, cut to 32 bytes.
        if (f.size() < 4) continue;
        wifi_scan_result &r = results[n];
        r = {};
        copy_bounded(r.bssid, sizeof r.bssid, f[0]);
        // atoi yields 0 for a field that is not a number.
        r.freq = std::atoi(std::string(f[1]).c_str());
        r.signal = std::atoi(std::string(f[2]).c_str());
        copy_bounded(r.ssid, sizeof r.ssid, rest);
        ++n;
    }
    return n;
}
