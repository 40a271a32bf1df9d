// The services the commands (and the inbound event handlers) call into, registered by the
// modules that own them when those start. Kept below the links and the bus so that both reach
// the services without including the command table.
#pragma once

#include <functional>
#include <string>

#include "device/tavo_devlist.h"

// Set once at start-up by the modules that own these services. Every hook is called without a
// lock held. An unset hook does nothing, and the command says so in a log line where the peer
// would otherwise believe the work was done.
struct tavo_handle_hooks {
    // device control: the reset and status-check commands of a networked device, and the
    // command queue's acknowledgement (mac, true = success)
    std::function<int(tavo_subdev_list *dev)> reset_command_send;
    std::function<int(tavo_subdev_list *dev)> status_check_send;
    std::function<int(const char *mac, bool success)> bincmd_res;
    // cancels the resending of the pending answer to the app
    std::function<void()> app_retry_cancel;
    // event-bus publications: the on-line list, "/host" and "/parameter" states
    std::function<int()> onlinesub_publish;
    std::function<int(const char *cols, const char *dat_str, int dat_int)> host_publish;
    std::function<int(const char *cols, const char *dat_str, int dat_int)> parameter_publish;
    // starts the firmware update from `url`
    std::function<int(const char *url)> ota_start;
    // the lighting module: its MAC, and the queued AT+SETINFO after a network-key change
    std::function<std::string()> lumaset_mac;
    std::function<int()> lumaset_setinfo;
    // Wi-Fi on and join, then the join confirmation that answers "bleinfo"
    std::function<int(const char *ssid, const char *psw)> wifi_join;
    std::function<int()> wifi_connect_confirm;
    // BLE advertising state (1 = BT_TOIDLE)
    std::function<void(int state)> ble_state_set;
};
// Replaces all hooks (tests); services register theirs with tavo_handle_hooks_update so they do
// not wipe each other's.
void tavo_handle_hooks_set(tavo_handle_hooks hooks);
void tavo_handle_hooks_update(const std::function<void(tavo_handle_hooks &)> &edit);

// A copy of the hooks as they stand.
tavo_handle_hooks tavo_handle_hooks_get();
