// The BLE configuration service: a phone finds the host by its advertisement (only while
// another service asks for it, BT_TOADV), connects, writes command packets into the command
// characteristic and gets the answers as notifications of the answer characteristic.
//
// Writes go into the receive list (first in, first out) and are joined into packets by the
// receive thread (ble_config_cp.h); each whole packet becomes one request of the request queue
// over SOCKET_CONNECT_TYPE_BLE. Answers come back through tavo_bt_data_send into the send list
// as texts that fit one notification (CP packets where needed), which the 500-ms send timer
// drains one per expiry. The 1000-ms status timer starts and stops advertising and drops a packet
// left unfinished for BLE_RX_SILENCE_TICKS expiries. Both timers are basic timers, so tests drive
// them with tavo_timer_tick(). Each connection and disconnection empties both lists and the
// unfinished packet; a lost link while advertising is wanted (BT_TOADV not yet ended by
// BT_TOIDLE) advertises again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/tavo_socket_types.h"

typedef enum {
    BT_DISABLE = 0,
    BT_TOIDLE = 1,  // advertising should stop
    BT_IDLE = 2,
    BT_TOADV = 3,  // advertising should start
    BT_ADV = 4,
    BT_CONNECTED = 5,
    BT_DISCONNECT = 6,
} bt_status_t;

struct comboInfo_t {
    uint8_t bleMac[6];
    char bleMacStr[13];
    char ssid[33];
    char password[65];
    int mtu;  // usable notification payload: the exchanged MTU less 3
    int wifi_status;
    bt_status_t bt_status;
    uint16_t bt_connect_handle;  // 0 = none
};

inline constexpr size_t BLE_SEND_LIST_MAX = 512;     // texts waiting to be notified
inline constexpr size_t BLE_RECEIVE_LIST_MAX = 256;  // writes waiting to be joined
inline constexpr long BLE_SEND_PERIOD_MS = 500;
inline constexpr long BLE_STATUS_PERIOD_MS = 1000;
// Status timer expiries without a write after which an unfinished packet is dropped.
inline constexpr int BLE_RX_SILENCE_TICKS = 3;

struct ble_config_hooks {
    // Posts one request (tavo_request_queue_send). 0 on success.
    std::function<int(request_type_t *request)> request_send;
};
void ble_config_hooks_set(ble_config_hooks hooks);

// Starts the service: the Bluetooth stack on the controller's serial device (TAVO_ROOT mapped;
// a missing device is waited for), the receive thread and the two timers. 0, or -1 with
// "create tavo_combo_thread thread failed!!!".
int tavo_combo_server(const std::string &device = "/dev/ttyS7");
// Stops all of it and forgets the state (tests, orderly shutdown).
void tavo_combo_server_stop();

int tavo_bt_status_set(bt_status_t status);
bt_status_t tavo_bt_status_get();
// Queues one answer for the phone: as it is up to 120 bytes, else as CP packets. 0, or -1 when
// the send list is full (W line) or the arguments are null.
int tavo_bt_data_send(const char *data, size_t len);
// The host's MAC as the service uses it (six bytes), the usable payload, the connection.
const uint8_t *tavo_bt_mac_get();
int tavo_bt_mtu_get();
uint16_t tavo_bt_conHandle_get();
bool tavo_bt_ready();
// Copies of at most 32 and 64 characters, always terminated; longer text is refused (-1).
int tavo_wifi_ssid_set(const char *ssid);
int tavo_wifi_psw_set(const char *psw);
comboInfo_t tavo_combo_info_get();
