// The Wi-Fi manager: wpa_supplicant on wlan0 driven through `wpa_cli -i wlan0`, and the join
// confirmation that tells the phone (over BLE) whether the host joined.
//
// Every call runs wpa_cli with an argument vector (tavo_run_argv), never through a shell: the
// SSID goes as hex, a password only as 8-63 printable characters (quoted for wpa_supplicant) or
// 64 hex digits, and network ids are whole numbers read back from wpa_cli. All calls, from the
// network monitor and from the BLE commands alike, are serialised by one lock, so a join is never
// interleaved with another caller's commands.
#pragma once

#include <cstddef>
#include <functional>

typedef enum {
    WIFI_DISABLE = 0,
    WIFI_IDLE = 1,
    WIFI_CONNECTTING = 2,
    WIFI_DISCONNET = 3,
    WIFI_RECONNET = 4,
    WIFI_SUCCESS = 5,
    WIFI_FAILED = 6,
} wifi_status_t;

// What wifi_get_connection_state() reports.
typedef enum {
    WIFI_DISCONNECTED = 0,
    WIFI_CONNECTING = 1,
    WIFI_CONNECTED = 2,
    WIFI_CONNECTION_FAILED = 3,
    WIFI_UNKNOWN_STATE = 4,
} wifi_connection_state_t;

inline constexpr size_t WIFI_SSID_MAX = 32;  // bytes of an SSID
inline constexpr size_t WIFI_PSK_MAX = 64;   // 63 printable characters, or 64 hex digits
inline constexpr int WIFI_MAX_NETWORKS = 8;  // configured networks kept at most
inline constexpr const char *WIFI_IFACE = "wlan0";
inline constexpr const char *WIFI_CONF_PATH = "/etc/wpa_supplicant.conf";  // the unit reads it
// The supplicant's own systemd unit (deploy/systemd): the host starts and stops it, never runs
// wpa_supplicant itself.
inline constexpr const char *WIFI_SUPPLICANT_UNIT = "tavo-wpa-supplicant.service";

struct wifi_network_info {
    char bssid[18];  // "xx:xx:xx:xx:xx:xx"
    char ssid[WIFI_SSID_MAX + 1];
    int freq;
};

struct wifi_scan_result {
    char bssid[18];
    int freq;
    int signal;
    char ssid[WIFI_SSID_MAX + 1];
};

// True when wpa_supplicant can take these credentials without any of them being read as
// anything but data: an SSID of 1-32 bytes, a password that is empty (open network), 8-63
// printable ASCII characters or exactly 64 hex digits.
bool wifi_credentials_valid(const char *ssid, const char *password);

// 0 when wpa_supplicant runs ("pidof wpa_supplicant" prints its id), else -1.
int wifi_check();
// Starts wpa_supplicant's unit unless the supplicant runs. 0 or -1.
int wifi_init();
int tavo_wifi_on();
int tavo_wifi_off();
wifi_status_t tavo_wifi_status_get();

// Replaces every configured network with this SSID by one new network (WPA-PSK/SAE with the
// password, or open when the password is empty) and enables it. Refused (-1, nothing run) for
// credentials wifi_credentials_valid() refuses. 0 or -1.
int wifi_connect(const char *ssid, const char *password);
int wifi_get_connection_state();
int wifi_disconnect();
int wifi_get_current_network(wifi_network_info *info);
int wifi_save_config();
// Removes every network with this SSID. 0 (also when none had it) or -1.
int wifi_remove_network(const char *ssid);
// Ids of the configured networks, at most `max`. The count, or -1.
int wifi_get_network_list(int *ids, int max);
// The last scan, at most `max` entries. The count, or -1.
int wifi_get_scan_results(wifi_scan_result *results, int max);

// ---- join confirmation

// What the confirmation needs from the services around it.
struct wifi_confirm_hooks {
    // Sends "bleinfo" to the phone with the connection state (2 joined).
    std::function<int(int state)> bleinfo_send;
};
void wifi_confirm_hooks_set(wifi_confirm_hooks hooks);

// Checks the connection state once a second (the basic timer "wifi_confirm_timer") up to 60
// times; joined (2) or failed (3) sends "bleinfo" at once, otherwise it is sent with the last
// state after the 60th check. Then Wi-Fi is switched off when the wired link is up. While one
// confirmation runs, another call logs W "wifi connect confirm now!" and returns 0. 0 or -1.
int wifi_connect_confirm();
// Ends a running confirmation without sending (tests, shutdown) and waits for its thread.
void wifi_connect_confirm_stop();
bool wifi_connect_confirm_running();
