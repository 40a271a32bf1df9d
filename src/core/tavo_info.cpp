// Locks of this file, in the order they are taken (a lock is never taken while a later one in
// this list is held):
//   1. g_maker_mu (recursive): one key/password maker at a time, across its loads, save, the
//      service's configuration commands and restart.
//   2. g_save_mu: every change of a persisted field together with its save, so the file receives
//      the saves in the order the record changed.
//   The parameter store's own lock (inside tavo_info_save/tavo_info_load) comes after 1 and 2
//   and is never taken under g_mu.
//   3. g_mu: the record's fields for writers and whole-record copies. A leaf: nothing is loaded,
//      saved or run while it is held, so a reader never waits behind the flash.
//   g_mid_mu (model configuration) is held alone, never together with any of the above.
#include "tavo_info.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "core/tavo_command.h"
#include "core/tavo_flash.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "core/tavo_data_tool.h"

namespace {

// Persisted host settings read and written through the product_* accessors below.
struct host_settings_t {
    // Each text field keeps at most its size minus one characters plus a terminator, because
    // put_text refuses longer text; for example, province takes up to 63 characters.
    char province[64];
    char city[64];
    char APIDomain[64];
    char lng[64];
    char lat[64];
    // Kept as a 4-byte number under the store key "GnetID", unlike the text fields around it.
    uint32_t GnetID;
    char orderID[64];
    // The 128-byte Wi-Fi fields take up to 127 characters. wifiPsw is registered with the log mask
    // whenever it is loaded or set.
    char ssid[128];
    char wifiPsw[128];
};

// The device record. product_set_info fills it, the setters below change it, and text getters only
// ever hand out per-thread copies of its fields.
tavo_dev_info_t g_info{};
host_settings_t g_host{};
// Memory-only application settings: nothing in this file saves any of its fields, so they start at
// zero after each boot.
app_ins_info_t g_ins{};
// Read and written atomically, without g_mu.
std::atomic<int> g_standby{0};

// Writers of fields serialise here, and the text getters copy under it.
std::mutex g_mu;
// Orders the saves of persisted fields (see the lock order at the top).
std::mutex g_save_mu;
// The makers run shell commands and may run from start-up and from a factory reset.
std::recursive_mutex g_maker_mu;

// Holds 62 characters, so generate_random_string draws an index from 0 to 61, each with equal
// chance.
constexpr const char *kKeyCharset62 =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Used only when the configuration has no TAVO_NTP_SERVER value.
constexpr const char *kNtpServerDefault = "pool.ntp.org";
// A glob for find's -name test. It is shell-quoted so that find, not the shell, matches it.
constexpr const char *kSubdevPackagePattern = "homeassistant_config_V*.tar.gz";

// The stored texts that are secrets: the log masks them from the moment they are known.
void secret_note(const char *name, std::string_view v) {
    // Names are compared exactly, so "homeKey" matches but "home_key" does not. A null name
    // matches nothing, and then v is not registered.
    static constexpr const char *kSecrets[] = {"randomkey", "homeKey", "mqttPsw",
                                               "redisPsw",  "wifiPsw", "Gnetkey"};
    for (const char *k : kSecrets)
        if (name && std::strcmp(name, k) == 0) tavo_log_secret_add(v);
}

// Copies `v` into a fixed text field; refuses text that does not fit.
template <size_t N>
bool put_text(char (&field)[N], std::string_view v, const char *name) {
    // The ">=" leaves room for the terminator: a 64-byte field accepts 63 characters and refuses
    // 64. A refused value leaves the field untouched.
    if (v.size() >= N) {
        TAVO_LOGW("%s too long (%zu characters, at most %zu): refused", name, v.size(), N - 1);
        return false;
    }
    // Registered before the copy, so any log line that prints the field afterwards already has it
    // masked.
    secret_note(name, v);
    std::memcpy(field, v.data(), v.size());
    // Zeroing the tail removes any longer old value. The whole N bytes are later compared by
    // strncmp and copied for saving.
    std::memset(field + v.size(), 0, N - v.size());
    return true;
}

template <size_t N>
void clear_text(char (&field)[N]) {
    std::memset(field, 0, N);
}

// Memory-only text setter.
template <size_t N>
int set_plain_text(char (&field)[N], const char *text, const char *name) {
    // A null argument gives -2, which tells it apart from -1 for a text too long for the field.
    if (!text) {
        TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", name);
        return -2;
    }
    // Only the record changes: these fields are never written to the store.
    std::lock_guard lk(g_mu);
    return put_text(field, text, name) ? 0 : -1;
}

// Persisting text setter: compares with the record and saves only a changed value. The record
// changes under g_mu; the save runs on a copy after it is released.
template <size_t N>
int persist_text(char (&field)[N], const char *text, const char *key) {
    // A null or empty text is refused with -1, so this path can never store an empty value or
    // clear a setting.
    if (!text || !*text) return -1;
    // Held across the change and its save, so two persisting setters reach the file in the same
    // order in which they changed the record.
    std::lock_guard sk(g_save_mu);
    char copy[N];
    {
        std::lock_guard lk(g_mu);
        // An unchanged value returns 0 without touching the file.
        if (std::strncmp(field, text, N) == 0) return 0;
        // A text that does not fit returns -1 with both the record and the file unchanged.
        if (!put_text(field, text, key)) return -1;
        // The copy is taken under g_mu, so the save, which runs after g_mu is released, never sees
        // a half-written field, and g_mu stays a leaf lock.
        std::memcpy(copy, field, N);
    }
    // If the save fails, the record already holds the new value and the caller gets -1.
    return tavo_info_save(key, copy, int(N), TYPE_STRING) == 0 ? 0 : -1;
}

// T must be 2 or 4 bytes wide, the widths tavo_info_save stores. The callers pass int32_t,
// uint16_t and uint32_t.
template <typename T>
int persist_number(T &field, T value, const char *key) {
    std::lock_guard sk(g_save_mu);
    {
        std::lock_guard lk(g_mu);
        // An equal value skips the save, so repeated sets of the same number do not rewrite the
        // file and its backups.
        if (field == value) return 0;
        field = value;
    }
    // The save uses the argument rather than the field, so g_mu need not be held while the file is
    // written.
    return tavo_info_save(key, &value, int(sizeof(T)), TYPE_NUMBER) == 0 ? 0 : -1;
}

// Start-up loads: the stored value goes into the field only when it was found.
template <size_t N>
void load_into(const char *key, char (&field)[N]) {
    // The zeroed buffer and a capacity of N mean at most N-1 characters arrive.
    char v[N] = {};
    // A key that is not stored leaves the field as product_set_info copied it from the caller.
    if (tavo_info_load(key, v, int(N), TYPE_STRING) != 0) return;
    v[N - 1] = '\0';
    // Secrets found in the store are registered before they can reach any log line.
    secret_note(key, v);
    std::lock_guard lk(g_mu);
    std::memcpy(field, v, N);
}

template <typename T>
void load_into(const char *key, T &field) {
    T v{};
    // The width follows T: uint16_t is loaded as a 2-byte unsigned number, and int32_t or uint32_t
    // as a 4-byte one.
    if (tavo_info_load(key, &v, int(sizeof(T)), TYPE_NUMBER) != 0) return;
    std::lock_guard lk(g_mu);
    field = v;
}

// A stored text counts as present only when it is not empty: an empty key or password is never
// a usable value.
template <size_t N>
bool load_stored_text(const char *key, char (&out)[N]) {
    // Cleared first so that a failed load leaves an empty text. For example, a stored "" counts as
    // absent, and the maker creates a new value.
    std::memset(out, 0, N);
    return tavo_info_load(key, out, int(N), TYPE_STRING) == 0 && out[0] != '\0';
}

// Removes trailing newlines, carriage returns, spaces and tabs; for example, "eth0 output\n" loses
// only the final newline.
std::string trim_right(std::string s) {
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// Quotes a value for the shell, so a value with spaces or quotes reaches the command as one
// argument.
std::string q(std::string_view v) {
    return tavo_shell_quote(v);
}

// Puts a value a maker made into the record and saves it (only makers write these fields, under
// g_maker_mu). A refused save leaves the service that uses the value untouched.
template <size_t N>
int save_maker_text(const char *key, char (&field)[N], std::string_view value) {
    // Unlike persist_text, there is no comparison with the old value and an empty value is
    // accepted: the maker's value is always stored.
    std::lock_guard sk(g_save_mu);
    char copy[N];
    {
        std::lock_guard lk(g_mu);
        // A value too long for the field returns -1 before anything is saved.
        if (!put_text(field, value, key)) return -1;
        std::memcpy(copy, field, N);
    }
    // On a failed save the record already holds the value. The caller returns before queueing the
    // server update.
    if (tavo_info_save(key, copy, int(N), TYPE_STRING) == 0) return 0;
    TAVO_LOGW("%s could not be stored: its service keeps its old setting", key);
    return -1;
}

// Gives atomic access to the plain byte inside g_info, so calibration can compare-and-swap it
// without taking g_mu.
std::atomic_ref<uint8_t> calibration_state() {
    return std::atomic_ref<uint8_t>(g_info.time_calibration);
}

// Copies /etc/<name> into the configuration directory. 0 or -1.
int copy_config_template(const char *name) {
    // A failure to create the directory is not reported here; it shows up as a failure of cp.
    std::error_code ec;
    std::filesystem::create_directories(tavo_path(TAVO_CONFIGS_DIR), ec);
    std::string src = tavo_path(std::string("/etc/") + name);
    std::string dst = tavo_path(std::string(TAVO_CONFIGS_DIR) + "/" + name);
    // Both paths are shell-quoted, and a failing cp gives -1 before the mode is touched.
    if (tavo_executeCommand_nonret("cp " + q(src) + " " + q(dst)) != 0) return -1;
    // it is where the host's passwords are added: the servers run as root and read it so
    return chmod(dst.c_str(), 0600) == 0 ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------- the record as a whole

int product_set_info(const tavo_dev_info_t *product_info) {
    TAVO_CHECK_ARG(product_info);
    // Registered before any maker runs, so a factory reset from here on makes new keys through
    // reset_host_randomkey_psw.
    tavo_info_set_reset_hook([] { reset_host_randomkey_psw(); });
    {
        std::lock_guard lk(g_mu);
        // The whole record comes from the caller. Below, only values found in the store overwrite
        // the caller's fields.
        g_info = *product_info;
        // Whatever the caller handed in, every text keeps its terminator.
        g_info.hid[sizeof g_info.hid - 1] = '\0';
        // Cleared first, so an image name without a version leaves hidver empty instead of keeping
        // the caller's text.
        clear_text(g_info.hidver);
        char ver[sizeof g_info.hid] = {};
        if (version_extract_in_string(g_info.hid, ver, sizeof ver, ".img") == 0)
            put_text(g_info.hidver, ver, "hidver");
        else
            TAVO_LOGW("no firmware version in image name: %s", g_info.hid);
    }

    // Reads the eth0 address. A failure is only logged and start-up goes on.
    if (product_set_LwIP_ip(1) != 0) TAVO_LOGW("host ip set fail!");
    // Sets host_mac and host_mac_str from ifconfig, and its result is not checked.
    // product_set_host_mac then replaces host_mac_str with the MAC file's text.
    product_set_mac();
    // The MAC file is tried twice, 2 seconds apart. A second failure reboots, because the makers
    // below need host_mac_str.
    if (product_set_host_mac() != 0) {
        TAVO_LOGW("host mac set fail!");
        tavo_startup_sleep(2);
        if (product_set_host_mac() != 0) {
            TAVO_LOGW("host mac set fail on second times,it will reboot now!");
            tavo_reboot();
        }
    }

    // The order matters: mqttUser comes from host_mac_str, mqttPsw hashes random_key, and the
    // Redis password copies mqttPsw.
    product_set_random_key();
    product_set_mqttuser();
    product_set_mqttpsw();
    product_set_redispsw();

    {
        // No persisting setter may interleave its change between a load and its field.
        std::lock_guard sk(g_save_mu);
        // Store keys do not always match field names: "domain" fills APIDomain, "homeMac" fills
        // home_mac_str and "homeKey" fills home_key.
        load_into("Gnetkey", g_info.Gnetkey);
        load_into("dishost", g_info.dishost);
        load_into("disport", g_info.disport);
        load_into("homeId", g_info.homeId);
        load_into("nluport", g_info.nluport);
        load_into("nluhost", g_info.nluhost);
        load_into("province", g_host.province);
        load_into("city", g_host.city);
        load_into("domain", g_host.APIDomain);
        load_into("lng", g_host.lng);
        load_into("lat", g_host.lat);
        load_into("GnetID", g_host.GnetID);
        load_into("orderID", g_host.orderID);
        load_into("nluinfo_flag", g_info.nluinfo_flag);
        load_into("homeMac", g_info.home_mac_str);
        load_into("homeKey", g_info.home_key);
        load_into("ssid", g_host.ssid);
        load_into("wifiPsw", g_host.wifiPsw);
        std::lock_guard lk(g_mu);
        // Set to 1 when Gnetkey is non-empty after the loads, whether it came from the store or
        // from the caller, and to 0 otherwise.
        std::atomic_ref<uint8_t>(g_info.is_matched).store(g_info.Gnetkey[0] != '\0' ? 1 : 0);
    }
    return 0;
}

int product_get_info(tavo_dev_info_t *product_info) {
    TAVO_CHECK_ARG(product_info);
    // The whole record is copied in one g_mu hold, so every field comes from the same moment.
    std::lock_guard lk(g_mu);
    *product_info = g_info;
    return 0;
}

// ---------------------------------------------------------------- getters

namespace {
// A text field as this thread last read it: copied whole under g_mu, so a setter on another
// thread never changes it mid-read (an address read while "192.168.1.10" becomes "10.0.0.5" must
// be one or the other). It stays valid until this thread reads the same field again.
template <auto Record, auto Field>
const char *text_copy() {
    // N comes from the member's declared size; for example, a 64-byte field gives a 64-byte
    // buffer.
    constexpr size_t N = sizeof((*Record).*Field);
    // The template is instantiated once per field, so each field has its own buffer per thread.
    // Reading hid does not overwrite a pointer this thread got from product_get_version.
    thread_local char copy[N];
    std::lock_guard lk(g_mu);
    std::memcpy(copy, (*Record).*Field, N);
    // Forces a terminator even if the field is full.
    copy[N - 1] = '\0';
    return copy;
}
// A number field, read and written under g_mu like the texts.
template <auto Record, auto Field>
auto value_of() {
    // The value is returned by copy while g_mu is held.
    std::lock_guard lk(g_mu);
    return (*Record).*Field;
}
// V is converted to the field's type on assignment; for example, a bool is stored into
// hostRestoreStatus. The function always returns 0.
template <auto Record, auto Field, typename V>
int set_value(V v) {
    std::lock_guard lk(g_mu);
    (*Record).*Field = v;
    return 0;
}
}  // namespace

const char *product_get_hid() {
    return text_copy<&g_info, &tavo_dev_info_t::hid>();
}
const char *product_get_hidver() {
    return text_copy<&g_info, &tavo_dev_info_t::hidver>();
}
const char *product_get_version() {
    return text_copy<&g_info, &tavo_dev_info_t::version>();
}
const char *product_get_protocol_ver() {
    return text_copy<&g_info, &tavo_dev_info_t::protocol_ver>();
}
const char *product_get_default_key() {
    return text_copy<&g_info, &tavo_dev_info_t::default_key>();
}
const char *product_get_random_key() {
    return text_copy<&g_info, &tavo_dev_info_t::random_key>();
}
const char *product_get_Gnetkey() {
    return text_copy<&g_info, &tavo_dev_info_t::Gnetkey>();
}
uint32_t product_get_mid() {
    return value_of<&g_info, &tavo_dev_info_t::mid>();
}
const char *product_get_mid_str() {
    return text_copy<&g_info, &tavo_dev_info_t::mid_str>();
}
uint32_t product_get_MidType() {
    return value_of<&g_info, &tavo_dev_info_t::MidType>();
}
const char *product_get_product_name() {
    return text_copy<&g_info, &tavo_dev_info_t::product_name>();
}
uint8_t product_get_server_state() {
    return value_of<&g_info, &tavo_dev_info_t::server_state>();
}
const char *product_get_dat_host() {
    return text_copy<&g_info, &tavo_dev_info_t::dathost>();
}
uint16_t product_get_dat_port() {
    return value_of<&g_info, &tavo_dev_info_t::datport>();
}
const char *product_get_tcp_host() {
    return text_copy<&g_info, &tavo_dev_info_t::tcphost>();
}
uint16_t product_get_tcp_port() {
    return value_of<&g_info, &tavo_dev_info_t::tcpport>();
}
const char *product_get_dis_host() {
    return text_copy<&g_info, &tavo_dev_info_t::dishost>();
}
uint16_t product_get_dis_port() {
    return value_of<&g_info, &tavo_dev_info_t::disport>();
}
const char *product_get_nlu_host() {
    return text_copy<&g_info, &tavo_dev_info_t::nluhost>();
}
uint16_t product_get_nlu_port() {
    return value_of<&g_info, &tavo_dev_info_t::nluport>();
}
const char *product_get_reportclientID() {
    return text_copy<&g_info, &tavo_dev_info_t::reportclientID>();
}
const char *product_get_host_mac_str() {
    return text_copy<&g_info, &tavo_dev_info_t::host_mac_str>();
}
const char *product_get_mac_str() {
    return text_copy<&g_info, &tavo_dev_info_t::home_mac_str>();
}
const char *product_get_home_key() {
    return text_copy<&g_info, &tavo_dev_info_t::home_key>();
}
const char *product_get_bssid_str() {
    return text_copy<&g_info, &tavo_dev_info_t::bssid_str>();
}
const char *product_get_LwIP_ip() {
    return text_copy<&g_info, &tavo_dev_info_t::LwIP_ip>();
}
// Returns the record's own 6-byte array, not a per-thread copy. product_set_mac writes those bytes
// under g_mu.
const uint8_t *product_get_host_mac() {
    return g_info.host_mac;
}
uint8_t product_get_server_time_enable() {
    return value_of<&g_info, &tavo_dev_info_t::server_time_enable>();
}
uint8_t product_get_time_calibration() {
    // Read atomically through calibration_state, without g_mu, like the calibration state machine.
    return calibration_state().load();
}
uint8_t product_get_ReportFreq() {
    return value_of<&g_info, &tavo_dev_info_t::ReportFreq>();
}
int32_t product_get_homeId() {
    return value_of<&g_info, &tavo_dev_info_t::homeId>();
}
uint8_t product_get_lumasetCnt() {
    return value_of<&g_info, &tavo_dev_info_t::lumasetCnt>();
}
uint8_t product_get_match_status() {
    // An atomic load, matching the atomic stores and updates of is_matched.
    return std::atomic_ref<uint8_t>(g_info.is_matched).load();
}
uint8_t product_get_net_status() {
    return value_of<&g_info, &tavo_dev_info_t::is_connected>();
}
const char *product_get_mqttuser() {
    return text_copy<&g_info, &tavo_dev_info_t::mqttUser>();
}
const char *product_get_mqttpsw() {
    return text_copy<&g_info, &tavo_dev_info_t::mqttPsw>();
}
const char *product_get_redispsw() {
    return text_copy<&g_info, &tavo_dev_info_t::redisPsw>();
}
const char *product_get_homeHost_mid_str() {
    return text_copy<&g_info, &tavo_dev_info_t::homeHostMid_str>();
}
bool product_get_resotre_status() {
    return value_of<&g_info, &tavo_dev_info_t::hostRestoreStatus>();
}
int32_t product_get_nluinfo_flag() {
    return value_of<&g_info, &tavo_dev_info_t::nluinfo_flag>();
}

const char *product_get_province() {
    return text_copy<&g_host, &host_settings_t::province>();
}
const char *product_get_city() {
    return text_copy<&g_host, &host_settings_t::city>();
}
const char *product_get_APIDomain() {
    return text_copy<&g_host, &host_settings_t::APIDomain>();
}
const char *product_get_lng() {
    return text_copy<&g_host, &host_settings_t::lng>();
}
const char *product_get_lat() {
    return text_copy<&g_host, &host_settings_t::lat>();
}
uint32_t product_get_GnetID() {
    return value_of<&g_host, &host_settings_t::GnetID>();
}
const char *product_get_orderID() {
    return text_copy<&g_host, &host_settings_t::orderID>();
}
const char *product_get_ssid() {
    return text_copy<&g_host, &host_settings_t::ssid>();
}
const char *product_get_wifiPsw() {
    return text_copy<&g_host, &host_settings_t::wifiPsw>();
}

int32_t product_get_cloud_backup_sw() {
    return value_of<&g_ins, &app_ins_info_t::cloud_backup_sw>();
}
int32_t product_get_restart_sw() {
    return value_of<&g_ins, &app_ins_info_t::restart_timer_sw>();
}
int32_t product_get_restart_interval() {
    return value_of<&g_ins, &app_ins_info_t::host_restart_interval>();
}
const char *product_get_cloud_backup_time() {
    return text_copy<&g_ins, &app_ins_info_t::cloud_backup_time>();
}
int32_t product_get_restore_download() {
    return value_of<&g_ins, &app_ins_info_t::restore_download>();
}

namespace {
// The match is exact and case-sensitive: "hour" gives g_ins.restart_hour, and "Hour" or any other
// name gives null.
int32_t *restart_field(std::string_view key) {
    if (key == "month") return &g_ins.restart_month;
    if (key == "day") return &g_ins.restart_day;
    if (key == "hour") return &g_ins.restart_hour;
    if (key == "minutes") return &g_ins.restart_minutes;
    return nullptr;
}
}  // namespace

int32_t product_get_restart_time_info(const char *key_string) {
    // A null or unknown key returns -1 with a warning. Otherwise the field's value is returned.
    if (!key_string) {
        TAVO_LOGW("key_string is null");
        return -1;
    }
    int32_t *f = restart_field(key_string);
    if (!f) {
        TAVO_LOGW("key_string is error type -->%s", key_string);
        return -1;
    }
    return *f;
}

// ---------------------------------------------------------------- plain setters

int product_set_server_state(uint8_t state) {
    return set_value<&g_info, &tavo_dev_info_t::server_state>(state);
}

int product_set_dat_server_info(const char *host, uint16_t port) {
    // A null host keeps the old host and still sets the port. A host too long for the field
    // returns -1 and leaves the port unchanged.
    if (host && set_plain_text(g_info.dathost, host, "dathost") != 0) return -1;
    return set_value<&g_info, &tavo_dev_info_t::datport>(port);
}

int product_set_tcp_server_info(const char *host, uint16_t port) {
    if (host && set_plain_text(g_info.tcphost, host, "tcphost") != 0) return -1;
    return set_value<&g_info, &tavo_dev_info_t::tcpport>(port);
}

int product_set_mid_str(const char *mid_str) {
    return set_plain_text(g_info.mid_str, mid_str, "mid_str");
}

// The number and its lowercase hex text change in one g_mu hold, so no reader sees them disagree;
// for example, 4660 gives "1234". 16 bytes hold the 8 digits of any uint32_t.
int product_set_mid(uint32_t mid) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", mid);
    std::lock_guard lk(g_mu);
    g_info.mid = mid;
    return put_text(g_info.mid_str, text, "mid_str") ? 0 : -1;
}

int product_set_MidType(uint32_t type) {
    return set_value<&g_info, &tavo_dev_info_t::MidType>(type);
}

// Kept as lowercase hex text only; for example, 16 becomes "10".
int product_set_dev_protocol_ver(uint32_t ver) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", ver);
    return set_plain_text(g_info.protocol_ver, text, "protocol_ver");
}

int product_set_server_time_enable(uint8_t enable) {
    return set_value<&g_info, &tavo_dev_info_t::server_time_enable>(enable);
}

int product_set_lumasetCnt(uint8_t count) {
    return set_value<&g_info, &tavo_dev_info_t::lumasetCnt>(count);
}

int product_set_time_calibration(uint8_t state) {
    // An atomic store, so it never waits behind g_mu.
    calibration_state().store(state);
    return 0;
}

// bssid must point to at least 6 bytes. They become 12 lowercase hex digits; for example, bytes a0
// 1b 2c 3d 4e 5f give "a01b2c3d4e5f".
int product_set_bssid_str(const uint8_t *bssid) {
    TAVO_CHECK_ARG(bssid);
    char text[17];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", bssid[0], bssid[1], bssid[2],
                  bssid[3], bssid[4], bssid[5]);
    return set_plain_text(g_info.bssid_str, text, "bssid_str");
}

int product_set_net_status(uint8_t connected) {
    return set_value<&g_info, &tavo_dev_info_t::is_connected>(connected);
}

int product_set_match_status(uint8_t matched) {
    // Logs on every call, even when the value is unchanged. product_update_match_status logs only
    // on a change.
    std::atomic_ref<uint8_t>(g_info.is_matched).store(matched);
    TAVO_LOGI("host match status change to %d", matched);
    return 0;
}

int product_set_resotre_status(bool restoring) {
    return set_value<&g_info, &tavo_dev_info_t::hostRestoreStatus>(restoring);
}

int product_set_cloud_backup_sw(int32_t sw) {
    return set_value<&g_ins, &app_ins_info_t::cloud_backup_sw>(sw);
}

int product_set_restart_sw(int32_t sw) {
    return set_value<&g_ins, &app_ins_info_t::restart_timer_sw>(sw);
}

int product_set_cloud_backup_timer(const char *time_text) {
    return set_plain_text(g_ins.cloud_backup_time, time_text, "cloud_backup_time");
}

int product_set_restart_interval(int32_t interval) {
    return set_value<&g_ins, &app_ins_info_t::host_restart_interval>(interval);
}

int product_set_restore_download(int32_t value) {
    return set_value<&g_ins, &app_ins_info_t::restore_download>(value);
}

int product_set_restart_time(const char *key_string, int32_t value) {
    // A null key gives -1. An unknown key only logs a warning and still returns 0, with nothing
    // stored.
    if (!key_string) {
        TAVO_LOGW("key_string is null ");
        return -1;
    }
    int32_t *f = restart_field(key_string);
    if (!f)
        TAVO_LOGW("key_string is error type -->%s", key_string);
    else
        *f = value;
    return 0;
}

// ---------------------------------------------------------------- persisting setters

int product_set_homeId(int32_t homeId) {
    return persist_number(g_info.homeId, homeId, "homeId");
}

int product_set_Gnetkey(const char *key) {
    return persist_text(g_info.Gnetkey, key, "Gnetkey");
}

int product_set_dis_server_info(const char *host, uint16_t port) {
    // A null or empty host, or a zero port, leaves that part as it was. Each part is saved on its
    // own, and a failure of either gives -1 after both are tried.
    int ret = 0;
    if (host && *host && persist_text(g_info.dishost, host, "dishost") != 0) ret = -1;
    if (port != 0 && persist_number(g_info.disport, port, "disport") != 0) ret = -1;
    return ret;
}

int product_set_nlu_server_info(const char *host, uint16_t port) {
    // Flag value 1 means the stored NLU host and port came in a call that gave both. Once it is
    // set, a call with a null host or a zero port changes nothing and returns 0.
    const bool from_dis = product_get_nluinfo_flag() == 1;
    if (from_dis && (!host || port == 0)) {
        TAVO_LOGI("nluinfo has been gotten from dis server");
        return 0;
    }
    int ret = 0;
    // The flag is saved before the host and port, and only when both are given. For example, with
    // the flag at 0, ("h", 0) saves the host alone and leaves the flag at 0.
    if (host && *host && port != 0 && !from_dis &&
        persist_number(g_info.nluinfo_flag, int32_t(1), "nluinfo_flag") != 0)
        ret = -1;
    if (host && *host && persist_text(g_info.nluhost, host, "nluhost") != 0) ret = -1;
    if (port != 0 && persist_number(g_info.nluport, port, "nluport") != 0) ret = -1;
    return ret;
}

int product_set_GnetID(uint32_t id) {
    return persist_number(g_host.GnetID, id, "GnetID");
}

int product_set_mac_str(const char *home_mac) {
    return persist_text(g_info.home_mac_str, home_mac, "homeMac");
}
int product_set_home_key(const char *key) {
    return persist_text(g_info.home_key, key, "homeKey");
}
int product_set_province(const char *t) {
    return persist_text(g_host.province, t, "province");
}
int product_set_city(const char *t) {
    return persist_text(g_host.city, t, "city");
}
int product_set_APIDomain(const char *t) {
    return persist_text(g_host.APIDomain, t, "domain");
}
int product_set_lng(const char *t) {
    return persist_text(g_host.lng, t, "lng");
}
int product_set_lat(const char *t) {
    return persist_text(g_host.lat, t, "lat");
}
int product_set_orderID(const char *t) {
    return persist_text(g_host.orderID, t, "orderID");
}
int product_set_ssid(const char *t) {
    return persist_text(g_host.ssid, t, "ssid");
}
int product_set_wifiPsw(const char *t) {
    return persist_text(g_host.wifiPsw, t, "wifiPsw");
}

// ---------------------------------------------------------------- addresses

int product_set_LwIP_ip(int isEth) {
    // A non-zero isEth selects eth0, zero selects wlan0. The pipeline prints the text after
    // "addr:" on the "inet addr" line.
    std::string cmd = std::string("ifconfig ") + (isEth ? "eth0" : "wlan0") +
                      " | grep 'inet addr' | awk '{ print $2}' | awk -F: '{print $2}'";
    auto out = tavo_executeCommand(cmd);
    // A null result means the command could not be run. The field is then left as it was.
    if (!out) {
        TAVO_LOGW("f_ifconfig file popen is fail!");
        return -1;
    }
    // The first line only, without its line end (an address is at most 15 characters).
    std::string ip = trim_right(out->substr(0, out->find('\n')).substr(0, 15));
    {
        std::lock_guard lk(g_mu);
        put_text(g_info.LwIP_ip, ip, "LwIP_ip");
    }
    TAVO_LOGI("LwIP_ip ->%s", g_info.LwIP_ip);
    return 0;
}

int product_set_mac() {
    // The fifth column of the HWaddr line is the colon-separated MAC address.
    auto out = tavo_executeCommand("ifconfig eth0 | grep 'HWaddr' | awk '{ print $5}'");
    if (!out) {
        TAVO_LOGW("f_ifconfig file popen is fail!");
        return -1;
    }
    // 18 characters cover the 17 of the address plus a line end, which trim_right removes.
    std::string text = trim_right(out->substr(0, 18));
    TAVO_LOGI("HWaddr ->%s", text.c_str());
    unsigned b[6];
    char tail;
    // The trailing %c turns any extra character into a seventh match, so only exactly six hex
    // pairs count; for example, "aa:bb:cc:dd:ee:ff" gives 6.
    if (std::sscanf(text.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x%c", &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &tail) != 6) {
        TAVO_LOGW("HWaddr is not a MAC address: %s", text.c_str());
        return -1;
    }
    char str[13];
    // Produces 12 lowercase hex digits with no separators, such as "aabbccddeeff".
    std::snprintf(str, sizeof str, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    std::lock_guard lk(g_mu);
    // The bytes and their text change in one g_mu hold.
    for (int i = 0; i < 6; ++i) g_info.host_mac[i] = uint8_t(b[i]);
    put_text(g_info.host_mac_str, str, "host_mac_str");
    return 0;
}

int product_set_host_mac() {
    // A missing file reads as empty and fails the length check below.
    std::string text = read_file(tavo_path(TAVO_MACFILE_PATH).c_str());
    // 12 hex digits of the wired MAC and 4 decimal digits; the text names topics and files, so
    // nothing else is accepted.
    bool ok = text.size() == 16;
    // All 16 characters must be hex digits, and the last four must also be decimal. For example,
    // "A0B1C2D3E4F5" followed by "0427" passes. A trailing newline makes the length 17, so the
    // text is refused.
    for (size_t i = 0; ok && i < text.size(); ++i)
        ok = std::isxdigit(static_cast<unsigned char>(text[i])) &&
             (i < 12 || std::isdigit(static_cast<unsigned char>(text[i])));
    if (!ok) {
        TAVO_LOGW("read host mac error: %s", text.c_str());
        return -1;
    }
    {
        std::lock_guard lk(g_mu);
        // Replaces the host_mac_str that product_set_mac derived from ifconfig.
        put_text(g_info.host_mac_str, text, "host_mac_str");
    }
    TAVO_LOGI("read host mac success: %s", text.c_str());
    return 0;
}

int product_set_home_mac() {
    // The store key here is "home_mac", not "homeMac", which product_set_mac_str writes. A
    // capacity of 17 lets at most 16 characters arrive.
    char mac[17] = {};
    if (tavo_info_load("home_mac", mac, sizeof mac, TYPE_STRING) != 0) {
        TAVO_LOGW("Failed to load home_mac from JSON");
        return -1;
    }
    size_t len = std::strlen(mac);
    // Anything other than exactly 16 characters leaves home_mac_str unchanged.
    if (len != 16) {
        TAVO_LOGW("Invalid home_mac length: %d, value: %s", int(len), mac);
        return -1;
    }
    {
        std::lock_guard lk(g_mu);
        put_text(g_info.home_mac_str, mac, "home_mac_str");
    }
    TAVO_LOGI("Home MAC loaded: %s", mac);
    return 0;
}

// ---------------------------------------------------------------- key and password makers

namespace {

void broker_password_apply(const std::string &user, const std::string &psw) {
    // The configuration template is copied before the password file is touched, and the copy's
    // result is not checked.
    copy_config_template("mosquitto.conf");
    std::string passwd = tavo_path(std::string(TAVO_CONFIGS_DIR) + "/mqtt_passwd");
    // mosquitto_passwd -b updates an existing file, so a missing one is first created empty with
    // mode 0600.
    if (access(passwd.c_str(), F_OK) != 0) {
        int fd = ::open(passwd.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            TAVO_LOGW("%s create fail (%s)", passwd.c_str(), strerror(errno));
            return;
        }
        ::close(fd);
    }
    tavo_executeCommand_nonret("mosquitto_passwd -b " + q(passwd) + " " + q(user) + " " + q(psw));
    // Readable by the broker's group alone (a broker that drops to its own user reads it through
    // that group); set after the tool, which may write the file anew.
    if (const group *g = getgrnam("mosquitto")) {
        // Passing uid_t(-1) keeps the owner and changes only the group. Without a mosquitto group,
        // this step is skipped.
        if (chown(passwd.c_str(), uid_t(-1), g->gr_gid) != 0)
            TAVO_LOGW("%s group not set: %s", passwd.c_str(), strerror(errno));
    }
    if (chmod(passwd.c_str(), 0640) != 0)
        TAVO_LOGW("%s mode not set: %s", passwd.c_str(), strerror(errno));
    // The broker reads its password file only at start, so it is restarted after each change.
    std::string restart = "systemctl restart mosquitto";
    tavo_executeCommand_nonret(restart);
    TAVO_LOGI("cmd is %s", restart.c_str());
}

void redis_password_apply(const std::string &psw) {
    // The template is copied anew before the requirepass line is appended.
    copy_config_template("redis.conf");
    std::string conf = tavo_path(std::string(TAVO_CONFIGS_DIR) + "/redis.conf");
    // The whole "requirepass <psw>" line is quoted as one echo argument, so the password's
    // characters stay literal.
    tavo_executeCommand_nonret("echo " + q(std::string("requirepass ") + psw) + " >> " + q(conf));
    std::string restart = "systemctl restart redis";
    tavo_executeCommand_nonret(restart);
    TAVO_LOGI("cmd is %s", restart.c_str());
}

// A server restart takes a second or more (Redis writes its data first): the passwords are
// applied on one thread, one server after the other in the order asked, off the start-up path.
struct server_apply {
    // mu guards every field of the queue, and cv wakes product_server_password_wait.
    std::mutex mu;
    std::condition_variable cv;
    // Jobs run first in, first out, each tagged with the server it updates.
    std::deque<std::pair<tavo_server_t, std::function<void()>>> jobs;
    // Indexed by tavo_server_t; it counts each server's jobs that are queued or still running.
    int pending[2] = {0, 0};
    // True while one thread drains the queue. It stops a second runner from starting.
    bool running = false;
};

server_apply &applier() {
    static auto *a = new server_apply;  // outlives static destructors: the thread may still run
    return *a;
}

// The lock is dropped while a job runs, so apply_later can queue more jobs meanwhile. pending
// drops only after the job has finished.
void apply_jobs_run() {
    auto &a = applier();
    std::unique_lock lk(a.mu);
    while (!a.jobs.empty()) {
        auto [server, job] = std::move(a.jobs.front());
        a.jobs.pop_front();
        lk.unlock();
        job();
        lk.lock();
        --a.pending[server];
        a.cv.notify_all();
    }
    // Cleared under the lock when the queue is empty, so a job queued afterwards starts a new
    // runner instead of being left behind.
    a.running = false;
}

void apply_later(tavo_server_t server, std::function<void()> job) {
    auto &a = applier();
    {
        std::lock_guard lk(a.mu);
        // Counted before the job is queued, so a wait that starts after this call returns also
        // waits for this job.
        ++a.pending[server];
        a.jobs.emplace_back(server, std::move(job));
        // When a runner is already draining the queue, it will take this job, and nothing more is
        // started.
        if (a.running) return;
        a.running = true;
    }
    // Without a thread the caller applies it itself, as it waits for nothing else.
    if (tavo_pthread_create_detach(nullptr, nullptr, apply_jobs_run, "server_passwd") != 0)
        apply_jobs_run();
}

}  // namespace

// A key already in the store is only loaded, and -1 reports that case. A new 16-character key is
// made only when the store has none.
int product_set_random_key() {
    std::lock_guard mk(g_maker_mu);
    char stored[17];
    if (load_stored_text("randomkey", stored)) {
        {
            std::lock_guard lk(g_mu);
            put_text(g_info.random_key, stored, "randomkey");
        }
        TAVO_LOGI("randomkey is already exists! -> %s", tavo_log_secret(stored).c_str());
        return -1;
    }
    char key[17] = {};
    // The 17-byte buffer holds the 16 characters plus a terminator.
    random_key_create(key, 16);
    return save_maker_text("randomkey", g_info.random_key, key);
}

// The user name is the MAC file's 16-character text from host_mac_str, which fits the 20-byte
// buffer.
int product_set_mqttuser() {
    std::lock_guard mk(g_maker_mu);
    char stored[20];
    if (load_stored_text("mqttUser", stored)) {
        {
            std::lock_guard lk(g_mu);
            put_text(g_info.mqttUser, stored, "mqttUser");
        }
        TAVO_LOGI("mqttUser is already exists! -> %s", stored);
        return -1;
    }
    return save_maker_text("mqttUser", g_info.mqttUser, g_info.host_mac_str);
}

int product_set_mqttpsw() {
    std::lock_guard mk(g_maker_mu);
    // 33 bytes hold a 32-digit hex digest plus its terminator.
    char stored[33];
    if (load_stored_text("mqttPsw", stored)) {
        {
            std::lock_guard lk(g_mu);
            put_text(g_info.mqttPsw, stored, "mqttPsw");
        }
        TAVO_LOGI("mqttPsw is already exists! -> %s", tavo_log_secret(stored).c_str());
        return -1;
    }
    char salt[7];
    generate_random_string(salt, 6);
    // The MD5 hex digest of random_key followed by a 6-character random salt gives 32 hex digits.
    // The salt itself is not kept.
    std::string psw = md5_to_hex_string(std::string(g_info.random_key) + salt);
    TAVO_LOGI("mqttPsw is %s", tavo_log_secret(psw).c_str());
    // Stored before the broker learns it: a password the store refused would be made anew and
    // the broker restarted again at every boot.
    if (save_maker_text("mqttPsw", g_info.mqttPsw, psw) != 0) return -1;
    std::string user;
    {
        std::lock_guard lk(g_mu);
        user = g_info.mqttUser;
    }
    apply_later(TAVO_SERVER_BROKER, [user, psw] { broker_password_apply(user, psw); });
    return 0;
}

// Returns true when no job for that server is queued or running, at once if none was queued, and
// false when the timeout passes first.
bool product_server_password_wait(tavo_server_t server, long timeout_ms) {
    auto &a = applier();
    std::unique_lock lk(a.mu);
    return a.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                         [&] { return a.pending[server] == 0; });
}

int product_set_redispsw() {
    std::lock_guard mk(g_maker_mu);
    char stored[33];
    if (load_stored_text("redisPsw", stored)) {
        {
            std::lock_guard lk(g_mu);
            put_text(g_info.redisPsw, stored, "redisPsw");
        }
        TAVO_LOGI("redisPsw is already exists! -> %s", tavo_log_secret(stored).c_str());
        return -1;
    }
    // The Redis password is the MQTT password taken from the record.
    if (save_maker_text("redisPsw", g_info.redisPsw, g_info.mqttPsw) != 0) return -1;
    std::string psw;
    {
        std::lock_guard lk(g_mu);
        psw = g_info.redisPsw;
    }
    apply_later(TAVO_SERVER_REDIS, [psw] { redis_password_apply(psw); });
    return 0;
}

// The makers create new values only when the store has none for their keys, as after
// tavo_info_clear removes the file. Otherwise they reload the stored values into the cleared
// fields.
int reset_host_randomkey_psw() {
    std::lock_guard mk(g_maker_mu);
    {
        std::lock_guard lk(g_mu);
        clear_text(g_info.random_key);
        clear_text(g_info.mqttUser);
        clear_text(g_info.mqttPsw);
        clear_text(g_info.redisPsw);
    }
    // The same order as at start-up, for the same dependencies.
    product_set_random_key();
    product_set_mqttuser();
    product_set_mqttpsw();
    product_set_redispsw();
    return 0;
}

// out must hold n + 1 bytes; for example, n = 6 needs the 7-byte buffer the salt uses.
int generate_random_string(char *out, size_t n) {
    TAVO_CHECK_ARG(out);
    // The operating system's source: a password must not follow from the time of day.
    std::random_device rd;
    std::uniform_int_distribution<int> pick(0, 61);
    for (size_t i = 0; i < n; ++i) out[i] = kKeyCharset62[pick(rd)];
    out[n] = '\0';
    return 0;
}

// ---------------------------------------------------------------- system time

const char *product_get_systime() {
    auto out = tavo_executeCommand("date \"+%Y-%m-%d %H:%M:%S\"");
    // Up to 19 characters in the form YYYY-MM-DD HH:MM:SS. A failed command stores and returns an
    // empty text.
    std::string text = out ? trim_right(out->substr(0, 19)) : std::string();
    {
        std::lock_guard lk(g_mu);
        put_text(g_info.systime, text, "systime");
    }
    // Read back through text_copy, so the caller gets this thread's copy rather than the shared
    // field.
    return text_copy<&g_info, &tavo_dev_info_t::systime>();
}

int product_set_systime(const char *text, int timezone) {
    TAVO_CHECK_ARG(text);
    struct tm tm {};
    // The text must be "YYYY-MM-DD HH:MM:SS" with all six numbers present. Anything else returns
    // -1 before the clock is touched.
    if (std::sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
        TAVO_LOGW("systime is not a time: %s", text);
        return -1;
    }
    // struct tm counts years from 1900 and months from 0. An isdst of -1 lets mktime work out
    // daylight saving itself.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == time_t(-1)) {
        TAVO_LOGW("systime is not a time: %s", text);
        return -1;
    }
    // timezone is a shift in whole hours; for example, 10:00:00 with timezone 8 becomes 18:00:00.
    // localtime_r carries any overflow into the next day.
    t += time_t(timezone) * 3600;
    struct tm shifted {};
    localtime_r(&t, &shifted);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &shifted);
    TAVO_LOGW("systime -> %s", when);

    // timedatectl refuses set-time while NTP synchronisation is active, so it is switched off
    // first.
    tavo_executeCommand_nonret("timedatectl set-ntp false");
    tavo_executeCommand_nonret("timedatectl set-time " + q(when));
    // Fields 4 and 5 of the "Local time" line are the date and the time.
    auto status =
        tavo_executeCommand("timedatectl status | grep 'Local time' | awk '{print $4\" \"$5}'");
    int ret;
    if (!status) {
        TAVO_LOGW("f_timestatus file popen is fail!");
        ret = -1;
    } else if (status->compare(0, 16, when, 16) == 0) {
        TAVO_LOGI("RTC time set success!");
        ret = 0;
    } else {
        TAVO_LOGW("RTC time set fail! time:%s", trim_right(status->substr(0, 19)).c_str());
        ret = -1;
    }
    // NTP is switched back on whatever the outcome.
    tavo_executeCommand_nonret("timedatectl set-ntp true");
    return ret;
}

int product_synctime_autoSync() {
    std::string server = tavo_config("TAVO_NTP_SERVER", kNtpServerDefault);
    auto out = tavo_executeCommand("ntpdate " + q(server));
    if (!out) {
        TAVO_LOGW("read failed!");
        TAVO_LOGW("the ntpdate failed!");
        return -1;
    }
    // Success is judged by "offset" appearing in the first 1024 characters of the output. The exit
    // status is not used.
    if (out->substr(0, 1024).find("offset") == std::string::npos) {
        TAVO_LOGW("the ntpdate failed!");
        return -1;
    }
    TAVO_LOGI("the ntpdate success!");
    return 0;
}

namespace {
std::mutex g_calibrated_mu;
std::function<void()> g_calibrated;

// The hook is copied under the lock and called after the lock is released. A hook that calls
// product_systime_calibrated_hook_set therefore does not block on this lock.
std::function<void()> calibrated_hook() {
    std::lock_guard lk(g_calibrated_mu);
    return g_calibrated;
}
}  // namespace

void product_systime_calibrated_hook_set(std::function<void()> fn) {
    std::lock_guard lk(g_calibrated_mu);
    g_calibrated = std::move(fn);
}

int product_systime_calibrate(int kind, const char *text) {
    auto state = calibration_state();
    // Only one caller can move the state to CALIBRATING. On a failed swap, seen is reloaded and
    // re-checked, so a caller arriving during a calibration gets -1.
    uint8_t seen = state.load();
    do {
        if (seen == TAVO_TIME_CALIBRATED) {
            TAVO_LOGI("the system time is calibrated!");
            return 0;
        }
        if (seen == TAVO_TIME_CALIBRATING) {
            TAVO_LOGI("the system time is calibrating!");
            return -1;
        }
    } while (!state.compare_exchange_weak(seen, TAVO_TIME_CALIBRATING));

    // Any kind other than manual or automatic leaves ok false, so the state returns to not
    // calibrated.
    bool ok = false;
    if (kind == TAVO_CALIBRATE_MANUAL) {
        TAVO_LOGI("calibrate the system time by manual,time:%s", text ? text : "(null)");
        // A manual time is applied with a timezone shift of 0.
        ok = text && product_set_systime(text, 0) == 0;
    } else if (kind == TAVO_CALIBRATE_AUTO) {
        TAVO_LOGI("calibrate the system time by automatic");
        ok = product_synctime_autoSync() == 0;
    }
    if (!ok) {
        // Going back to not calibrated lets a later call try again.
        state.store(TAVO_TIME_NOT_CALIBRATED);
        return -1;
    }
    state.store(TAVO_TIME_CALIBRATED);
    // The missing hook is logged once per process, not on every calibration.
    static std::atomic<bool> absent_logged{false};
    if (auto fn = calibrated_hook())
        fn();
    else if (!absent_logged.exchange(true))
        TAVO_LOGI("schedule service not present: next run times not refreshed");
    return 0;
}

// ---------------------------------------------------------------- model configuration

namespace {
std::mutex g_mid_mu;
std::shared_ptr<cJSON> g_mid_json;

// The whole file is parsed at once. The tree is owned by a shared_ptr whose deleter is
// cJSON_Delete.
std::shared_ptr<cJSON> mid_config_read() {
    std::string path = tavo_path(TAVO_MID_CONFIG_PATH);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        TAVO_LOGW("read is fail form %s", path.c_str());
        return nullptr;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    cJSON *json = cJSON_Parse(ss.str().c_str());
    if (!json) {
        TAVO_LOGW("!!!!mid config parse to json failed!!!!");
        return nullptr;
    }
    return std::shared_ptr<cJSON>(json, cJSON_Delete);
}

}  // namespace

int tavo_mid_config_init() {
    // The file is read and parsed before g_mid_mu is taken, so the lock is held only for the swap.
    // A failed read leaves g_mid_json null.
    auto json = mid_config_read();
    std::lock_guard lk(g_mid_mu);
    g_mid_json = std::move(json);
    return g_mid_json ? 0 : -1;
}

// Behaves like init: a failed refresh drops the configuration that was loaded.
int tavo_mid_config_refresh() {
    return tavo_mid_config_init();
}

int tavo_mid_config_update() {
    auto json = mid_config_read();
    std::lock_guard lk(g_mid_mu);
    // Unlike init, a failed update keeps the configuration that was loaded.
    if (!json) {
        TAVO_LOGW("mid configuration update failed");
        return -1;
    }
    g_mid_json = std::move(json);
    TAVO_LOGI("mid configuration update successed");
    return 0;
}

std::shared_ptr<cJSON> tavo_mid_config_get() {
    std::lock_guard lk(g_mid_mu);
    // Holders of the returned pointer keep their tree alive even after a later update replaces
    // g_mid_json.
    return g_mid_json;
}

// ---------------------------------------------------------------- sub-device configuration

int tavo_subdev_config_upgrade_from_package() {
    std::string home = tavo_path(TAVO_HOME_DIR);
    auto found = tavo_executeCommand("find " + q(home) + " -maxdepth 1 -type f -name " +
                                     q(kSubdevPackagePattern));
    // Only the first package found is handled in one call. find prints nothing when there is none,
    // which gives an empty name.
    std::string package = found ? found->substr(0, found->find('\n')) : std::string();
    if (package.empty()) {
        TAVO_LOGI("Haven't devices config files need to upgrade!!!");
        return 0;
    }
    std::string lib = tavo_path(TAVO_PLUGIN_LIB_DIR);
    std::string data = tavo_path(TAVO_DATA_DIR);
    std::error_code ec;
    std::filesystem::create_directories(lib, ec);

    // The package name comes from the file system: it travels as an argument, never as shell
    // text.
    std::string out;
    // Built only for the log lines; the command itself runs from the argument list.
    std::string shown = "tar -xzvf " + package + " -C " + lib;
    int rc = tavo_run_argv({"tar", "-xzvf", package, "-C", lib}, &out);
    TAVO_LOGI("executing command [%s],result:%s", shown.c_str(), out.c_str());
    if (rc != 0) {
        TAVO_LOGW("%s failed!!!", shown.c_str());
        return -1;
    }
    out.clear();
    // The package is removed only after a successful extraction, and the result of rm is only
    // logged.
    tavo_run_argv({"rm", "-rf", package}, &out);
    TAVO_LOGI("executing command [%s],result:%s", ("rm -rf " + package).c_str(), out.c_str());

    // The directory is quoted and the "*.json" glob is left outside the quotes, so the shell
    // expands it.
    std::string mv = "mv " + q(lib) + "*.json " + q(data);
    auto mv_out = tavo_executeCommand(mv);
    TAVO_LOGI("executing command [%s],result:%s", mv.c_str(), mv_out ? mv_out->c_str() : "");
    // Flushes the extracted and moved files to storage.
    auto sync_out = tavo_executeCommand("sync");
    TAVO_LOGI("executing command [%s],result:%s", "sync", sync_out ? sync_out->c_str() : "");
    return 0;
}

// ---------------------------------------------------------------- stand-by, reboot, sleeps

void tavo_set_standby_flag(int flag) {
    g_standby.store(flag);
}
int tavo_get_standby_flag() {
    return g_standby.load();
}

namespace {
// Plain atomics: read and written without any lock.
std::atomic<int32_t> g_scene_lock{0}, g_bind_result{0};
std::mutex g_token_mu;
std::string g_op_token;

// next may run more than once when another thread gets in between, so it must depend only on its
// argument. The value returned is the one before the successful swap; for example, next(x) = x + 1
// turns 0 into 1 and returns 0.
template <typename T, typename F>
T update_atomic(std::atomic_ref<T> a, const F &next) {
    T old = a.load();
    while (!a.compare_exchange_weak(old, next(old))) {
    }
    return old;
}
}  // namespace

uint8_t product_update_match_status(const std::function<uint8_t(uint8_t)> &next) {
    uint8_t old = update_atomic(std::atomic_ref<uint8_t>(g_info.is_matched), next);
    // The value is read again with a separate load, and the change is logged only when it differs
    // from the old one.
    uint8_t now = product_get_match_status();
    if (now != old) TAVO_LOGI("host match status change to %d", now);
    return old;
}
// The same swap loop on g_standby, returning the value before the update.
int tavo_update_standby_flag(const std::function<int(int)> &next) {
    int old = g_standby.load();
    while (!g_standby.compare_exchange_weak(old, next(old))) {
    }
    return old;
}
int32_t product_get_scene_lock() {
    return g_scene_lock.load();
}
void product_set_scene_lock(int32_t value) {
    g_scene_lock.store(value);
}
int32_t product_get_bind_result() {
    return g_bind_result.load();
}
void product_set_bind_result(int32_t value) {
    g_bind_result.store(value);
}
std::string product_get_op_token() {
    std::lock_guard lk(g_token_mu);
    return g_op_token;
}
void product_set_op_token(const std::string &json_text) {
    // the token texts inside are secrets
    if (cJSON *j = cJSON_Parse(json_text.c_str())) {
        // Walks the parsed tree with a stack and registers every string value with the log mask
        // before the text is stored. Text that does not parse is still stored, with nothing
        // registered.
        std::vector<const cJSON *> todo{j};
        while (!todo.empty()) {
            const cJSON *n = todo.back();
            todo.pop_back();
            if (cJSON_IsString(n)) tavo_log_secret_add(n->valuestring);
            for (const cJSON *c = n->child; c; c = c->next) todo.push_back(c);
        }
        cJSON_Delete(j);
    }
    std::lock_guard lk(g_token_mu);
    g_op_token = json_text;
}

void tavo_reboot() {
    // Flushes file systems, waits 8 seconds (shortened under the test variable), then reboots.
    tavo_executeCommand_nonret("sync");
    tavo_startup_sleep(8);
    tavo_executeCommand_nonret("reboot");
}

void tavo_reboot_detached() {
    static std::atomic<bool> started{false};
    // Only the first call starts a reboot; later calls return at once.
    if (started.exchange(true)) return;
    try {
        std::thread([] { tavo_reboot(); }).detach();
    } catch (const std::system_error &) {
        TAVO_LOGW("reboot thread cannot start: rebooting on this thread");
        // When the thread cannot be created, the reboot runs on the calling thread, which blocks
        // it.
        tavo_reboot();
    }
}

void tavo_startup_sleep(unsigned seconds) {
    // Test suites only: never set on an appliance.
    const char *fast = std::getenv("TAVO_TEST_FAST_SLEEP");
    // Each second becomes 10 ms only when the variable is exactly "1". Any other value, or none,
    // keeps 1000 ms.
    auto per_second = (fast && std::strcmp(fast, "1") == 0) ? std::chrono::milliseconds(10)
                                                            : std::chrono::milliseconds(1000);
    std::this_thread::sleep_for(per_second * seconds);
}
