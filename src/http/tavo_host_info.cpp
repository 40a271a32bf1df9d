/*
 * Keeps the host's status record and publishes it as a JSON array on host/info/resp. The record
 * holds the version, address, plug-in version, bus health, network flag and running time.
 * build_record gathers these from platform calls, set_host_run_info stores the result in g_current
 * under g_mu, and the info getters copy from it. A watcher thread started by
 * host_info_service_start rebuilds the record every period. It republishes only when the bus
 * flags, address or plug-in version differ from what was last published, which is tracked apart
 * under g_watch_mu. The clock and the publisher can be replaced through setters guarded by their
 * own mutexes.
 */
#include "http/tavo_host_info.h"

#include <pthread.h>

#include <sys/statvfs.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <cjson/cJSON.h>

#include "bus/tavo_event_pub.h"
#include "core/tavo_command.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "device/tavo_devlist.h"
#include "device/tavo_so_config.h"

namespace {

constexpr const char *kModel = "HC-KV52";
// Upper bound on the days shown in the running-time text.
constexpr long long kMaxDays = 99999;

// g_mu guards both g_current and g_run.
std::mutex g_mu;
info_2_miniapp_t g_current{};
host_run_time_t g_run{};
// Atomic because set_host_net writes it without taking g_mu.
std::atomic<int> g_net{0};

std::mutex g_pub_mu;
host_info_publisher_t g_publisher;

std::mutex g_clock_mu;
std::function<time_t()> g_wall;
std::function<long long()> g_uptime;
// Taken at static initialisation, so the fallback uptime counts from process start, not from boot.
const auto g_started = std::chrono::steady_clock::now();

// Uses the replacement wall clock if one is set. The hook runs under g_clock_mu, so it must not
// call host_info_clock_set.
time_t wall_now() {
    std::lock_guard lk(g_clock_mu);
    return g_wall ? g_wall() : time(nullptr);
}

long long uptime_seconds() {
    std::lock_guard lk(g_clock_mu);
    if (g_uptime) return g_uptime();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            g_started)
        .count();
}

template <size_t N>
void copy_text(char (&dst)[N], const std::string &s) {
    // snprintf cuts an overlong text to N-1 bytes and always terminates it.
    std::snprintf(dst, N, "%s", s.c_str());
}

// The address text without surrounding white space (the command that reads it leaves a newline).
std::string current_ip() {
    std::string s = product_get_LwIP_ip();
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string current_sover() {
    // The host's own model has an entry only once a plug-in bundle named it: without one the
    // default stands, which is no failure worth a line at every look.
    auto v = so_config_version_find(product_get_mid_str());
    // The version is kept only when it fits the record's field with its terminator; otherwise the
    // default is reported.
    if (v && v->size() < sizeof(info_2_miniapp_t::soVer)) return *v;
    return TAVO_HOST_DEFAULT_SOVER;
}

struct bus_health {
    int can = 0, unit = 0;
};

// Reports each bus as 1 when at least one of its devices is online. With no CAN and no 485 device
// at all, both flags stay 0; with 3 CAN devices all offline, can is 0. Each device's lock is held
// only while its type and online flag are read.
bus_health current_bus(bool log_faults) {
    int can_total = 0, can_off = 0, rs_total = 0, rs_off = 0;
    for (const auto &d : product_devlist_snapshot()) {
        if (!d) continue;
        std::lock_guard lk(d->mtx);
        if (d->dev_type == DEV_TYPE_CAN) {
            ++can_total;
            if (!d->online) ++can_off;
        } else if (d->dev_type == DEV_TYPE_485 || d->dev_type == DEV_TYPE_MJGATEWAY) {
            ++rs_total;
            if (!d->online) ++rs_off;
        }
    }
    bus_health h;
    if (can_total == 0 && rs_total == 0) return h;
    h.can = can_total > 0 && can_off < can_total ? 1 : 0;
    h.unit = rs_total > 0 && rs_off < rs_total ? 1 : 0;
    if (log_faults) {
        // A bus that stays down is told once, when it goes down, not on every rebuild.
        static std::atomic<int> logged_can{1}, logged_unit{1};
        if (logged_can.exchange(h.can) != h.can) {
            if (!h.can)
                TAVO_LOGI("@@@@@@@@@@@@@@@@ can fault! @@@@@@@@@@@@@@@@");
            else
                TAVO_LOGI("can bus works again");
        }
        if (logged_unit.exchange(h.unit) != h.unit) {
            if (!h.unit)
                TAVO_LOGI("@@@@@@@@@@@@@@@@ 485 fault! @@@@@@@@@@@@@@@@");
            else
                TAVO_LOGI("485 bus works again");
        }
    }
    return h;
}

// With a calibrated clock and a known start, running time is wall time since start: start 1000 and
// now 4600 give 3600 s, which is 60 minutes. Otherwise process uptime is used.
long long running_minutes() {
    host_run_time_t run;
    {
        std::lock_guard lk(g_mu);
        run = g_run;
    }
    long long seconds;
    if (product_get_time_calibration() == TAVO_TIME_CALIBRATED && run.start_time > 0)
        seconds = static_cast<long long>(wall_now()) - static_cast<long long>(run.start_time);
    else
        seconds = uptime_seconds();
    return seconds / 60;
}

info_2_miniapp_t build_record() {
    info_2_miniapp_t r{};
    // At most four characters of the hardware version follow the V.
    std::snprintf(r.ver, sizeof r.ver, "V%.4s", product_get_hidver());
    copy_text(r.ipv4, current_ip());
    copy_text(r.soVer, current_sover());
    copy_text(r.devMap, kModel);
    copy_text(r.devModel, kModel);
    r.systemStatus = 1;
    r.net = g_net.load();
    // true lets this rebuild log a bus going down or coming back.
    bus_health h = current_bus(true);
    r.can = h.can;
    r.unit = h.unit;
    host_run_time_format(running_minutes(), r.runTime, sizeof r.runTime);
    return r;
}

// Compares only the fields whose change should trigger a new publication; running time and the
// network flag are ignored.
bool same_watched(const info_2_miniapp_t &a, const info_2_miniapp_t &b) {
    return a.can == b.can && a.unit == b.unit && std::strcmp(a.ipv4, b.ipv4) == 0 &&
           std::strcmp(a.soVer, b.soVer) == 0;
}

// The array order must match kCols column by column, and the unit flag is the "485" column. An
// installed publisher replaces event_type_1_publish.
int publish(const info_2_miniapp_t &r) {
    cJSON *dat = cJSON_CreateArray();
    if (!dat) TAVO_NO_MEM(sizeof(cJSON));
    cJSON_AddItemToArray(dat, cJSON_CreateString(r.devMap));
    cJSON_AddItemToArray(dat, cJSON_CreateString(r.devModel));
    cJSON_AddItemToArray(dat, cJSON_CreateString(r.ipv4));
    cJSON_AddItemToArray(dat, cJSON_CreateString(r.ver));
    cJSON_AddItemToArray(dat, cJSON_CreateString(r.soVer));
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(r.can));
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(r.unit));
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(r.net));
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(r.systemStatus));
    cJSON_AddItemToArray(dat, cJSON_CreateString(r.runTime));
    char *text = cJSON_PrintUnformatted(dat);
    cJSON_Delete(dat);
    if (!text) TAVO_NO_MEM(0);
    static const char *kCols =
        R"(["devMap","devModel","ipv4","ver","soVer","can","485","net","systemStatus","runTime"])";
    host_info_publisher_t pub;
    {
        std::lock_guard lk(g_pub_mu);
        // Copied under the lock and called outside it, so a slow publisher does not block
        // host_info_publisher_set.
        pub = g_publisher;
    }
    int ret = pub ? pub("host/info/resp", kCols, text)
                  : event_type_1_publish("host/info/resp", kCols, text, 0, nullptr);
    cJSON_free(text);
    return ret;
}

// Watcher state: what was last published.
std::mutex g_watch_mu;
// false means no baseline yet, and host_info_watch_once then only records one.
bool g_have_published = false;
info_2_miniapp_t g_published{};

void note_published(const info_2_miniapp_t &r) {
    std::lock_guard lk(g_watch_mu);
    g_published = r;
    g_have_published = true;
}

struct service {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};
service g_service;

}  // namespace

// Splits minutes into days, hours and minutes: 1500 gives 1 day, 1 hour and 0 minutes. Negative
// input counts as 0, days stop at kMaxDays, and an all-zero span is shown as one minute. The unit
// characters take several bytes each.
void host_run_time_format(long long minutes, char *out, size_t size) {
    if (!out || size == 0) return;
    if (minutes < 0) minutes = 0;
    long long days = minutes / 1440, hours = (minutes % 1440) / 60, mins = minutes % 60;
    if (days > kMaxDays) days = kMaxDays;
    if (days == 0 && hours == 0 && mins == 0) mins = 1;
    char text[64];
    std::snprintf(text, sizeof text, "%lld天%lld时%lld分", days, hours, mins);
    // never cut inside a unit's bytes: a text that does not fit is left empty
    if (std::strlen(text) < size)
        std::memcpy(out, text, std::strlen(text) + 1);
    else
        out[0] = '\0';
}

void set_host_run_info() {
    info_2_miniapp_t r = build_record();
    std::lock_guard lk(g_mu);
    g_current = r;
}

// Publishes a freshly built record and, on success, makes it the watcher's baseline so the same
// state is not sent again.
int hostInfo_response_publish() {
    set_host_run_info();
    info_2_miniapp_t r = get_host_run_info();
    int ret = publish(r);
    if (ret == 0) note_published(r);
    return ret;
}

// Compares fresh bus flags, address and plug-in version against the stored record, not the
// published one, and names the first field that differs. Returns 1 after refreshing the stored
// record and 0 when nothing changed; it never publishes. false keeps this check from logging bus
// changes.
int compare_host_run_info() {
    info_2_miniapp_t now{};
    bus_health h = current_bus(false);
    now.can = h.can;
    now.unit = h.unit;
    copy_text(now.ipv4, current_ip());
    copy_text(now.soVer, current_sover());
    info_2_miniapp_t cur = get_host_run_info();
    const char *why = nullptr;
    if (now.can != cur.can)
        why = "can status change";
    else if (now.unit != cur.unit)
        why = "485 status change";
    else if (std::strcmp(now.ipv4, cur.ipv4) != 0)
        why = "ip change";
    else if (std::strcmp(now.soVer, cur.soVer) != 0)
        why = "soVer change";
    if (!why) {
        TAVO_LOGI("host run info is not change");
        return 0;
    }
    set_host_run_info();
    TAVO_LOGI("%s", why);
    return 1;
}

void set_host_net(int flag) {
    g_net = flag;
}

void set_host_run_time(time_t time, bool is_start) {
    std::lock_guard lk(g_mu);
    if (is_start)
        g_run.start_time = time;
    else
        g_run.current_time = time;
}

host_run_time_t get_host_run_time() {
    std::lock_guard lk(g_mu);
    return g_run;
}

info_2_miniapp_t get_host_run_info() {
    std::lock_guard lk(g_mu);
    return g_current;
}

std::string get_host_ip_info() {
    return get_host_run_info().ipv4;
}
std::string get_host_sover_info() {
    return get_host_run_info().soVer;
}
int get_host_can_info() {
    return get_host_run_info().can;
}
int get_host_485_info() {
    return get_host_run_info().unit;
}
int get_host_net_info() {
    return get_host_run_info().net;
}
int get_host_systemStatus_info() {
    return get_host_run_info().systemStatus;
}

// Used space is total blocks minus free blocks, so blocks reserved for the superuser count as
// free. Both figures are in GiB with one decimal. Returns -1 on bad arguments, a failing statvfs
// or a text that does not fit.
int get_sd_card_capacity(const char *path, char *buffer, size_t size) {
    if (!path || !buffer || size == 0) return -1;
    struct statvfs st {};
    if (statvfs(tavo_path(path).c_str(), &st) != 0) return -1;
    double gb = 1024.0 * 1024.0 * 1024.0;
    double total = double(st.f_blocks) * double(st.f_frsize) / gb;
    double used = double(st.f_blocks - st.f_bfree) * double(st.f_frsize) / gb;
    int n = std::snprintf(buffer, size, "%.1fGB/%.1fGB", used, total);
    return n >= 0 && size_t(n) < size ? 0 : -1;
}

// Runs df -k and parses its last non-empty line as filesystem, total KB and used KB; 8388608 KB
// shows as 8.0GB. A failing df, a line that does not parse, a total under 0.01 GB or a text too
// long all return 0 with an empty buffer.
int get_disk_usage(const char *path, char *buffer, size_t size) {
    if (!path || !buffer || size == 0) return -1;
    buffer[0] = '\0';
    std::string out;
    std::string p = tavo_path(path);
    if (tavo_run_argv({"df", "-k", p}, &out) != 0) return 0;
    std::istringstream in(out);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    std::istringstream fields(last);
    std::string fs;
    long long total_kb = 0, used_kb = 0;
    if (!(fields >> fs >> total_kb >> used_kb)) return 0;
    double total = double(total_kb) / (1024.0 * 1024.0), used = double(used_kb) / (1024.0 * 1024.0);
    if (total < 0.01) return 0;
    int n = std::snprintf(buffer, size, "已使用%.1fGB(共%.1fGB)", used, total);
    if (n < 0 || size_t(n) >= size) buffer[0] = '\0';
    return 0;
}

void host_info_clock_set(std::function<time_t()> wall, std::function<long long()> uptime) {
    std::lock_guard lk(g_clock_mu);
    g_wall = std::move(wall);
    g_uptime = std::move(uptime);
}

void host_info_publisher_set(host_info_publisher_t publisher) {
    std::lock_guard lk(g_pub_mu);
    g_publisher = std::move(publisher);
}

// One watcher pass: rebuild the record, compare it with the last published one and publish on a
// change. Returns 1 only when a changed record was published. A failed publish returns 0 and keeps
// the old baseline, so the next pass tries again.
int host_info_watch_once() {
    info_2_miniapp_t r = build_record();
    {
        std::lock_guard lk(g_watch_mu);
        if (!g_have_published) {
            // the first pass only takes the baseline
            g_published = r;
            g_have_published = true;
            return 0;
        }
        if (same_watched(r, g_published)) return 0;
    }
    {
        // The stored record is updated before publishing, so getters see the new state even if
        // publishing fails.
        std::lock_guard lk(g_mu);
        g_current = r;
    }
    TAVO_LOGI("host information changed: publishing it again");
    if (publish(r) != 0) return 0;
    note_published(r);
    return 1;
}

int host_info_service_start(int period_ms) {
    std::lock_guard lk(g_service.mu);
    if (g_service.thread.joinable()) return -1;
    g_service.stop = false;
    set_host_run_info();
    host_info_watch_once();
    try {
        g_service.thread = std::thread([period_ms] {
            pthread_setname_np(pthread_self(), "host_info");
            std::unique_lock lk(g_service.mu);
            while (!g_service.cv.wait_for(lk, std::chrono::milliseconds(period_ms),
                                          [] { return g_service.stop; })) {
                lk.unlock();
                host_info_watch_once();
                lk.lock();
            }
        });
    } catch (const std::system_error &) {
        TAVO_LOGW("host information watcher could not start");
        return -1;
    }
    return 0;
}

// stop is set under the lock, so the thread cannot miss it between its check and its wait; then
// the thread is woken and joined. Once joined, the thread is no longer joinable, so the service
// can be started again.
void host_info_service_stop() {
    {
        std::lock_guard lk(g_service.mu);
        g_service.stop = true;
    }
    g_service.cv.notify_all();
    if (g_service.thread.joinable()) g_service.thread.join();
}
