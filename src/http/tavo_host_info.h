// The host information record: model, address, versions, bus health, network state and running
// time, for the mini-app and the cloud. Published on the local bus as "host/info/resp" when asked
// ("host/info/request") and again whenever CAN or RS-485 health, the IP address or the plug-in
// version changes.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

struct info_2_miniapp_t {
    char devMap[11];
    char devModel[11];
    char ipv4[16];
    char ver[9];
    char soVer[33];
    char sdCap[126];
    int can;   // 1: the CAN bus works
    int unit;  // 1: the RS-485 bus works
    int net;   // cloud MQTT connected
    int systemStatus;
    char runTime[20];  // "%d天%d时%d分", bounded: at most 99999 days
};

struct host_run_time_t {
    time_t start_time;
    time_t current_time;
};

// Plug-in version reported when the registry holds none for the host's model.
inline constexpr const char *TAVO_HOST_DEFAULT_SOVER = "V1.00.16";

void set_host_run_info();
// Rebuilds and publishes the record. 0, or -1 when it could not be queued.
int hostInfo_response_publish();
// 1 when CAN or RS-485 health, the IP address or the plug-in version differ from the current
// record (which is then rebuilt), else 0.
int compare_host_run_info();
void set_host_net(int flag);
void set_host_run_time(time_t time, bool is_start);
host_run_time_t get_host_run_time();

std::string get_host_ip_info();
std::string get_host_sover_info();
int get_host_can_info();
int get_host_485_info();
int get_host_net_info();
int get_host_systemStatus_info();
// A copy of the current record.
info_2_miniapp_t get_host_run_info();

// "%d天%d时%d分" of `minutes` into `out` (at least 20 bytes): negative counts as 0, zero as one
// minute, days are capped at 99999 so the text and its multi-byte units always fit.
void host_run_time_format(long long minutes, char *out, size_t size);

// "%.1fGB/%.1fGB" (used, total) of the file system holding `path`. 0 or -1.
int get_sd_card_capacity(const char *path, char *buffer, size_t size);
// "已使用%.1fGB(共%.1fGB)" from "df"; empty when `path` is missing or the total is below 0.01 GB.
int get_disk_usage(const char *path, char *buffer, size_t size);

// Clocks: wall-clock seconds and seconds since the start (monotonic). Null restores the real
// ones (tests).
void host_info_clock_set(std::function<time_t()> wall, std::function<long long()> uptime);

// Where the record goes: event_type_1_publish(topic, cols, dat, 0, null) unless replaced (tests);
// null restores it.
using host_info_publisher_t =
    std::function<int(const char *topic, const char *cols, const char *dat)>;
void host_info_publisher_set(host_info_publisher_t publisher);

// The watcher: every `period_ms` publishes the record again when CAN, RS-485, IP or soVer
// changed since it was last published. host_info_watch_once() is one pass: 1 when it published.
int host_info_service_start(int period_ms = 10000);
void host_info_service_stop();
int host_info_watch_once();
