#include "tavo_init.h"

#include "core/tavo_log.h"

// One function per step, in start order. A subsystem whose service is not part of this build
// says so with one I line; it never claims to run. Each later service replaces its line here
// without moving the order.
namespace {

void start_local_mqtt() {
    TAVO_LOGI("local mqtt service not present");
}

void start_log_level_watcher() {
    server_log_module();
}

void start_sd_card() {
    TAVO_LOGI("sd card service not present");
}

void start_schedules() {
    TAVO_LOGI("schedule service not present");
}

void start_event_bus() {
    TAVO_LOGI("event bus service not present");
}

void start_key() {
    TAVO_LOGI("key service not present");
}

void start_leds() {
    TAVO_LOGI("led service not present");
}

void start_command_retry() {
    TAVO_LOGI("command retry service not present");
}

// On success: I "tavo_socket_handle is success!".
void start_udp_receive() {
    TAVO_LOGI("udp receive service not present");
}

// Request queue, request task, event loop with the host's event handler, "hb_timeout" timer.
// On success: I "device_handle_create is success!".
void start_request_dispatch() {
    TAVO_LOGI("request dispatch service not present");
}

void start_cloud_mqtt() {
    TAVO_LOGI("cloud mqtt service not present");
}

void start_plugin_refresh() {
    TAVO_LOGI("plugin refresh service not present");
}

// Waits until "master_control" is registered.
void start_master_control_subscription() {
    TAVO_LOGI("master_control subscription not present");
}

void start_net_monitor() {
    TAVO_LOGI("network monitor not present");
}

void start_lumaset() {
    TAVO_LOGI("lumaset service not present");
}

void start_local_device_monitor() {
    TAVO_LOGI("local device monitor not present");
}

void start_http_service() {
    TAVO_LOGI("http service not present");
}

void start_backup() {
    TAVO_LOGI("backup service not present");
}

void start_app_info() {
    TAVO_LOGI("app information service not present");
}

void start_false_status_push() {
    TAVO_LOGI("false status push service not present");
}

// With the service: I "combo server running...." and then its start, whose result tavo_init
// returns.
int start_ble_config() {
    TAVO_LOGI("ble configuration service not present");
    return -1;
}

}  // namespace

int tavo_init() {
    start_local_mqtt();                   // 1
    start_log_level_watcher();            // 2
    start_sd_card();                      // 3
    start_schedules();                    // 4
    start_event_bus();                    // 5
    start_key();                          // 6
    start_leds();                         // 7
    start_command_retry();                // 8
    start_udp_receive();                  // 9
    start_request_dispatch();             // 10
    start_cloud_mqtt();                   // 11
    start_plugin_refresh();               // 12
    start_master_control_subscription();  // 13
    start_net_monitor();                  // 14
    start_lumaset();                      // 15
    start_local_device_monitor();         // 16
    start_http_service();                 // 17
    start_backup();                       // 18
    start_app_info();                     // 19
    start_false_status_push();            // 20
    return start_ble_config();            // 21
}
