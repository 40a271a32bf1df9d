// The command table and the send-builder table that the request task searches, the request
// record handed to every handler, and the session commands of a peer: binding, heartbeat,
// time, connection lists, acknowledgements, login credentials, the app's configuration buffer,
// the upgrade trigger and the commands relayed by the BLE configuration application.
// tavo_handle.cpp holds the tables and the dispatch; each command family has its own file
// (tavo_handle_session.cpp, tavo_handle_app.cpp, tavo_handle_ble.cpp).
//
// Both tables keep their full ordered list of names from the start. Handlers that live in other
// modules join their entry by name (request_handle_register / request_send_register) when those
// modules start; until then the entry answers exactly as an unknown command would (-1).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "device/tavo_devlist.h"
#include "core/tavo_socket_types.h"

// The key an answer is encrypted with, and the key a request arrived under.
typedef enum : int {
    AES_KEY_TYPE_RANDOM = 0,   // the peer's own key (the request task chooses which)
    AES_KEY_TYPE_DEFAULT = 1,  // the fixed default key
    AES_KEY_TYPE_NONE = 2,     // plaintext
} aes_key_t;

// Who sent a request, as the request task classifies it from the transport, the key the packet
// opened under and the sender's record. Each command admits a set of these besides its key
// level.
typedef enum : uint8_t {
    TAVO_SENDER_UNSET = 0,    // not classified: the key level alone decides (in-process callers)
    TAVO_SENDER_LOCAL,        // a process on the appliance: event bus, local broker, the host
    TAVO_SENDER_CLOUD,        // the cloud broker or the cloud link, encrypted
    TAVO_SENDER_APP,          // the bound app on the LAN, under its own key
    TAVO_SENDER_CONTROLLER,   // a bound central controller on the LAN, under its own key
    TAVO_SENDER_DEVICE,       // any other bound device on the LAN, under its own key
    TAVO_SENDER_DEFAULT_KEY,  // a LAN peer under the public default key
    TAVO_SENDER_BLE,          // the phone over BLE, encrypted
    TAVO_SENDER_PLAIN_PEER,   // plaintext from outside the appliance: LAN, cloud or BLE
    TAVO_SENDER_COUNT
} tavo_sender_t;

// The log's name of a sender class.
const char *tavo_sender_name(tavo_sender_t sender);

// One request and its answer. The request task owns the buffers; a handler writes its answer
// into rsp_data (never past rsp_bufSize: request_buffer_expand or request_reply_* grow it).
struct request_data_t {
    char *req_data = nullptr;  // packet text (req_size characters), or a send builder's name
    size_t req_size = 0;
    size_t req_bufSize = 0;
    char *rsp_data = nullptr;  // answer text, terminated
    size_t rsp_size = 0;       // 0 = no answer
    size_t rsp_bufSize = 0;
    aes_key_t rsp_key = AES_KEY_TYPE_RANDOM;
    data_type_t data_type = DATA_TYPE_NEED_PARSE;
    void *ctx = nullptr;  // the "bleinfo" builder: points to an int, the Wi-Fi join result
    // Transport the request came over; the commands relayed by the BLE configuration
    // application run only when it is SOCKET_CONNECT_TYPE_BLE.
    connect_type_t conn_type = SOCKET_CONNECT_TYPE_NONE;
    // The sender's class; the request task sets it for every packet it runs.
    tavo_sender_t sender = TAVO_SENDER_UNSET;

    // Storage behind req_data / rsp_data once request_data_init or a growth made them.
    std::vector<char> req_store;
    std::vector<char> rsp_store;

    request_data_t() = default;
    request_data_t(const request_data_t &) = delete;
    request_data_t &operator=(const request_data_t &) = delete;
    request_data_t(request_data_t &&) = default;  // vector storage keeps its address
    request_data_t &operator=(request_data_t &&) = default;
};

// Gives `data` zeroed request and response buffers of the given capacities. 0, -2 for null.
int request_data_init(request_data_t *data, size_t req_capacity, size_t rsp_capacity);
// Grows the response buffer to size + 1024 bytes, keeping its text. 0 (also when it is already
// larger than `size`), -1 for a null record.
int request_buffer_expand(request_data_t *data, size_t size);
// The common answer writing: `text` (or `reply` printed unformatted) becomes the answer under
// `key`, the buffer grown when needed. 0, or -1 with rsp_size 0.
int request_reply_text(request_data_t *data, std::string_view text, aes_key_t key);
int request_reply_json(request_data_t *data, const cJSON *reply, aes_key_t key);

// A command handler: the parsed packet, the request, the sender's record. 0 or -1.
typedef int (*request_handle_fn)(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
// A send builder: fills the answer of `data` for the sending path. 0 or -1.
typedef int (*request_send_fn)(request_data_t *data, tavo_subdev_list *dev);

inline constexpr int TAVO_HANDLES_SLOTS = 64;

// Runs the command or send builder named by the request.
//  - DATA_TYPE_ONLY_SEND: req_data names a send builder (case-insensitive); -1 when none.
//  - DATA_TYPE_NEED_PARSE: the packet's "t" names a command (case-insensitive); the handler runs
//    only when `aes_keytype` is at most the entry's key level and the entry admits the request's
//    sender class (W line otherwise), else -1.
// rsp_size is 0 before the builder or handler runs. -2 for a null request.
int request_handle(request_data_t *request_data, aes_key_t aes_keytype, tavo_subdev_list *dev_list);
// The same for a packet the caller has already parsed from req_data (the caller keeps `root`;
// handlers may change it). Requests other than DATA_TYPE_NEED_PARSE go to request_handle.
int request_handle_parsed(request_data_t *request_data, cJSON *root, aes_key_t aes_keytype,
                          tavo_subdev_list *dev_list);

// Whether the command named `t` (case-insensitive) is taken from `sender`; false for a name that
// is not in the table. The key level is checked separately.
bool request_sender_admitted(const char *t, tavo_sender_t sender);

// Puts a handler into the entry named `name` (exact spelling of the table, e.g. "status",
// "cmd", "AddTiming"); the entry keeps its position and key level. Replaces an earlier
// handler. 0, or -1 for a name that is not in the table (W line), -2 for null arguments.
int request_handle_register(const char *name, request_handle_fn handler);
// The same for the send-builder table ("scan", "binCmd", "soLoadState", ...).
int request_send_register(const char *name, request_send_fn builder);

// ---- what the commands need from modules that start later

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

// Event numbers posted by the commands.
inline constexpr uint32_t TAVO_EVENT_DEVCONNECT_UPLOAD = 4116;
// ctx: a `new std::string` holding the MAC; the event handler deletes it.
inline constexpr uint32_t TAVO_EVENT_HTTP_DELDEVINFO = 4122;

inline constexpr const char *TAVO_CONFIG_BUFFER_PATH = "/data/homeassistant/data/config_buffer";
inline constexpr int TAVO_BT_TOIDLE = 1;
// New devices one LAN address may bind: TAVO_BIND_BURST at once, then one every
// TAVO_BIND_REFILL_S seconds; addresses remembered at most.
inline constexpr int TAVO_BIND_BURST = 200;
inline constexpr int TAVO_BIND_REFILL_S = 10;
inline constexpr size_t TAVO_BIND_SOURCES_MAX = 1024;

// ---- the commands of this module (entries of the command table)
int request_handle_UBind(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_connect(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_hb(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_Utm(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_ret(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_res(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_upgrade(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_configStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_getLoginInfo(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_bind_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_subBDev_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_GnetDev_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_bleCheck_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_homeBind_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev);

// ---- the send builders of this module
int tavo_send_miniAppRsp(request_data_t *data, tavo_subdev_list *dev);
int tavo_send_bleinfo(request_data_t *data, tavo_subdev_list *dev);
int tavo_send_soLoadState(request_data_t *data, tavo_subdev_list *dev);
