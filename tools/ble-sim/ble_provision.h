// The phone's side of a whole provisioning over BLE, as the maker's app does it: bind (the host
// hands out its key under the default key), the network settings in chunked packets under that
// key ("GnetDev"), the wait for "bleinfo" while the host joins Wi-Fi, then "homeBind".
// In a sandbox the phone also plays the access point: once the host's wpa_cli has enabled the
// network (ROOT/var/calls.log), it writes "wpa_state=COMPLETED" into ROOT/var/wpa_status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ble_sim.h"

struct ble_provision_options {
    std::string ssid = "TavoHome";
    std::string psw = "correct horse";
    std::string gnet_key = "0a1b2c3d";
    uint32_t gnet_id = 7;
    std::string dis_host = "127.0.0.1";
    int home_id = 42;
    std::string home_mac, home_key;  // empty: the host's first home
    std::string default_key;         // the fixed key of key type 1
    std::string root;                // sandbox root to play the access point in; empty: none
    uint16_t mtu = 247;
    uint16_t company = 0xFFFF;
    int timeout_ms = 60000;        // for advertising and for each answer
    bool drop_after_bind = false;  // lose the link after "blekey", reconnect, go on
};

struct ble_provision_result {
    std::string host_key;  // from "blekey"
    std::string home_mac, home_key;
    int wificon = 0;
};

// Runs the provisioning; `say` gets one line per step. 0, 2 when the host never advertised, or
// 1 with the reason said.
int ble_provision_run(ble_sim_controller &ctl, ble_sim_phone &phone, const ble_provision_options &o,
                      ble_provision_result *result,
                      const std::function<void(const std::string &)> &say);
