// Device identity: the one record of the host's names, keys and server addresses, its getters and
// setters (the persisting ones compare first and write the parameter file only on a change), the
// key and password makers, the system clock helpers, the model configuration, the sub-device
// configuration package and the reboot.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Field layout is observable (product_get_info copies it whole, callers print the texts), so
// every text field keeps its size and its last byte is always a terminator.
typedef struct {
    char hid[40];
    char tcphost[32];
    char dathost[32];
    char dishost[33];
    char nluhost[33];
    char reportclientID[32];
    char host_mac_str[17];
    char home_mac_str[17];
    char ble_mac_str[17];
    char bssid_str[17];
    char systime[20];
    char default_key[17];
    char random_key[17];
    char home_key[17];
    char Gnetkey[9];
    char protocol_ver[16];
    char product_name[16];
    char LwIP_ip[16];
    char mid_str[9];  // a 32-bit model id as "%x" takes 8 characters
    char homeHostMid_str[16];
    char hidver[8];
    char version[8];
    uint8_t host_mac[6];
    uint32_t mid;
    uint32_t MidType;
    int32_t lock;
    int32_t homeId;
    uint16_t tcpport;
    uint16_t datport;
    uint16_t disport;
    uint16_t nluport;
    uint8_t server_state;
    uint8_t ReportFreq;
    uint8_t server_time_enable;
    uint8_t time_calibration;
    uint8_t lumasetCnt;
    uint8_t is_matched;
    uint8_t is_connected;
    int32_t nluinfo_flag;
    char mqttUser[20];
    char mqttPsw[33];
    char redisPsw[33];
    bool hostRestoreStatus;
} tavo_dev_info_t;

// Installer settings (schedules and backup read them); not persisted here.
typedef struct {
    int32_t cloud_backup_sw;
    int32_t restart_timer_sw;
    char cloud_backup_time[128];
    int32_t host_restart_interval;
    int32_t restart_month;
    int32_t restart_day;
    int32_t restart_hour;
    int32_t restart_minutes;
    int32_t restore_download;
} app_ins_info_t;

// time_calibration states.
inline constexpr uint8_t TAVO_TIME_NOT_CALIBRATED = 0;
inline constexpr uint8_t TAVO_TIME_CALIBRATING = 1;
inline constexpr uint8_t TAVO_TIME_CALIBRATED = 2;

// product_systime_calibrate kinds.
inline constexpr int TAVO_CALIBRATE_MANUAL = 0;
inline constexpr int TAVO_CALIBRATE_AUTO = 1;

// Platform paths of this module (always through tavo_path()).
#define TAVO_HOME_DIR "/data/homeassistant/"
#define TAVO_DATA_DIR "/data/homeassistant/data/"
#define TAVO_MACFILE_PATH "/data/homeassistant/data/MACFile.config"
#define TAVO_MID_CONFIG_PATH "/data/homeassistant/data/mid_config.json"
#define TAVO_CONFIGS_DIR "/data/homeassistant/configs"
#define TAVO_PLUGIN_LIB_DIR "/data/homeassistant/data/lib/"
#define TAVO_WDT_HEARTBEAT_PATH "/data/homeassistant/SoftWDT/tavo_hc_orvik.hb"

// ---- the record as a whole
// Copies `info` in and completes it from the network interface, the MAC file and the parameter
// file. 0, or -2 for a null pointer.
int product_set_info(const tavo_dev_info_t *info);
// Copies the whole record out. 0, or -2 for a null pointer.
int product_get_info(tavo_dev_info_t *out);

// ---- getters (a text getter returns this thread's copy of the field, taken whole; it stays valid
// until the same thread calls the same getter again)
const char *product_get_hid();
const char *product_get_hidver();
const char *product_get_version();
const char *product_get_protocol_ver();
const char *product_get_default_key();
// The fixed key of key type 1, shared by every host and peer.
inline constexpr const char *TAVO_DEFAULT_KEY = "q7T2mV#9k4P!zR6w";
const char *product_get_random_key();
const char *product_get_Gnetkey();
uint32_t product_get_mid();
const char *product_get_mid_str();
uint32_t product_get_MidType();
const char *product_get_product_name();
uint8_t product_get_server_state();
const char *product_get_dat_host();
uint16_t product_get_dat_port();
const char *product_get_tcp_host();
uint16_t product_get_tcp_port();
const char *product_get_dis_host();
uint16_t product_get_dis_port();
const char *product_get_nlu_host();
uint16_t product_get_nlu_port();
const char *product_get_reportclientID();
const char *product_get_host_mac_str();
// The home host's identity text (home_mac_str).
const char *product_get_mac_str();
const char *product_get_home_key();
const char *product_get_bssid_str();
const char *product_get_LwIP_ip();
const uint8_t *product_get_host_mac();
uint8_t product_get_server_time_enable();
uint8_t product_get_time_calibration();
uint8_t product_get_ReportFreq();
int32_t product_get_homeId();
uint8_t product_get_lumasetCnt();
uint8_t product_get_match_status();
uint8_t product_get_net_status();
const char *product_get_mqttuser();
const char *product_get_mqttpsw();
const char *product_get_redispsw();
const char *product_get_homeHost_mid_str();
bool product_get_resotre_status();
int32_t product_get_nluinfo_flag();

// Persisted host settings (location, cloud API domain, binding order, Wi-Fi credentials).
const char *product_get_province();
const char *product_get_city();
const char *product_get_APIDomain();
const char *product_get_lng();
const char *product_get_lat();
uint32_t product_get_GnetID();
const char *product_get_orderID();
const char *product_get_ssid();
const char *product_get_wifiPsw();

// Installer settings.
int32_t product_get_cloud_backup_sw();
int32_t product_get_restart_sw();
int32_t product_get_restart_interval();
const char *product_get_cloud_backup_time();
int32_t product_get_restore_download();
// "month", "day", "hour" or "minutes": the stored value; -1 for a null or unknown key.
int32_t product_get_restart_time_info(const char *key);

// ---- plain setters (memory only). Texts that do not fit are refused with a W line and -1.
int product_set_server_state(uint8_t state);
int product_set_dat_server_info(const char *host, uint16_t port);
int product_set_tcp_server_info(const char *host, uint16_t port);
int product_set_mid_str(const char *mid_str);
// Also rewrites mid_str as "%x" of the number.
int product_set_mid(uint32_t mid);
int product_set_MidType(uint32_t type);
// Writes "%x" of `ver` into protocol_ver.
int product_set_dev_protocol_ver(uint32_t ver);
int product_set_server_time_enable(uint8_t enable);
int product_set_lumasetCnt(uint8_t count);
int product_set_time_calibration(uint8_t state);
// Six bytes, written as 12 lowercase hex digits. -2 for a null pointer.
int product_set_bssid_str(const uint8_t *bssid);
int product_set_net_status(uint8_t connected);
int product_set_match_status(uint8_t matched);
int product_set_resotre_status(bool restoring);
int product_set_cloud_backup_sw(int32_t sw);
int product_set_restart_sw(int32_t sw);
int product_set_cloud_backup_timer(const char *time_text);
int product_set_restart_interval(int32_t interval);
int product_set_restore_download(int32_t value);
// "month", "day", "hour" or "minutes". -1 for a null key; an unknown key is logged and gives 0.
int product_set_restart_time(const char *key, int32_t value);

// ---- persisting setters: compare with the record and save only on a change.
// Return 0 (also when nothing changed), -1 for a null or empty text, a text that does not fit
// or a failed save.
int product_set_homeId(int32_t homeId);
int product_set_Gnetkey(const char *key);
int product_set_dis_server_info(const char *host, uint16_t port);
int product_set_nlu_server_info(const char *host, uint16_t port);
int product_set_GnetID(uint32_t id);
int product_set_mac_str(const char *home_mac);
int product_set_home_key(const char *key);
int product_set_province(const char *text);
int product_set_city(const char *text);
int product_set_APIDomain(const char *text);
int product_set_lng(const char *text);
int product_set_lat(const char *text);
int product_set_orderID(const char *text);
int product_set_ssid(const char *text);
int product_set_wifiPsw(const char *text);

// ---- addresses
// LwIP_ip from ifconfig of eth0 (isEth != 0) or wlan0. 0 or -1.
int product_set_LwIP_ip(int isEth);
// host_mac and host_mac_str (12 hex digits) from ifconfig eth0. 0 or -1.
int product_set_mac();
// host_mac_str from the 16-character MAC file. 0 or -1.
int product_set_host_mac();
// home_mac_str from the stored "home_mac". 0 or -1.
int product_set_home_mac();

// ---- key and password makers: each returns -1 without changing anything when the parameter
// file already holds its value (not an error), else 0 once the new value is saved.
int product_set_random_key();
int product_set_mqttuser();
int product_set_mqttpsw();
int product_set_redispsw();
// Clears the four values in memory and makes them again (factory reset).
int reset_host_randomkey_psw();

// The broker and Redis learn a new password on a thread of their own (their files, then a
// restart), in the order the passwords were made, while the caller goes on.
enum tavo_server_t { TAVO_SERVER_BROKER = 0, TAVO_SERVER_REDIS = 1 };
// Waits up to `timeout_ms` until every password handed to `server` is in force there: true when
// none is pending. A client calls it before it tries the new password, which the server would
// otherwise refuse (and the client back off for seconds).
bool product_server_password_wait(tavo_server_t server, long timeout_ms);
// n characters of [a-zA-Z0-9] and a terminator into `out` (n + 1 bytes). 0, or -2 for null.
int generate_random_string(char *out, size_t n);

// ---- system time
// "YYYY-mm-dd HH:MM:SS" from `date`, kept in the record's systime field.
const char *product_get_systime();
// Sets the clock to `text` ("%04d-%02d-%02d %02d:%02d:%02d") shifted by `timezone` hours.
// `text` is not modified. 0 when the clock reads back the new time, else -1.
int product_set_systime(const char *text, int timezone);
// ntpdate against the configured server. 0 when it reported an offset, else -1.
int product_synctime_autoSync();
// Calibrates once: 0 when calibrated (now or already), -1 while another calibration runs or on
// failure.
int product_systime_calibrate(int kind, const char *text);
// Called (no lock held) each time a calibration succeeded: the schedules recompute their next
// runs. Null: the calibration logs that no schedule service is present.
void product_systime_calibrated_hook_set(std::function<void()> fn);

// ---- model configuration (mid_config.json)
int tavo_mid_config_init();
int tavo_mid_config_refresh();
int tavo_mid_config_update();
// The parsed configuration, or null. A reader holds the document it got for as long as it needs
// it; a document replaced by refresh/update is freed when its last reader lets go.
std::shared_ptr<cJSON> tavo_mid_config_get();

// ---- sub-device configuration package ("homeassistant_config_V*.tar.gz")
int tavo_subdev_config_upgrade_from_package();

// ---- process-wide stand-by flag
void tavo_set_standby_flag(int flag);
int tavo_get_standby_flag();

// ---- host state changed by inbound events, read by the host-status record
// Read-modify-write without a lost update: `next` maps the current value to the new one and may
// run more than once while another thread changes it meanwhile. Both return the value before.
uint8_t product_update_match_status(const std::function<uint8_t(uint8_t)> &next);
int tavo_update_standby_flag(const std::function<int(int)> &next);
int32_t product_get_scene_lock();
void product_set_scene_lock(int32_t value);
int32_t product_get_bind_result();
void product_set_bind_result(int32_t value);
// The open-platform gateway tokens (JSON text, empty when none).
std::string product_get_op_token();
void product_set_op_token(const std::string &json_text);

// ---- reboot: "sync", 8 s, "reboot".
void tavo_reboot();
// The same on a thread of its own, for callers on a shared thread (timer tick, inbound events)
// that must not sleep 8 s; a reboot already under way is not started twice.
void tavo_reboot_detached();

// Sleeps `seconds`. TAVO_TEST_FAST_SLEEP=1 in the environment turns each second into 10 ms; it
// exists for the test suites only and is never set on an appliance.
void tavo_startup_sleep(unsigned seconds);
