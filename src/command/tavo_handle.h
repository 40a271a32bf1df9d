// The command table and the send-builder table that the request task searches (the request
// record handed to every handler is core/tavo_request.h), and the session commands of a peer:
// binding, heartbeat, time, connection lists, acknowledgements, login credentials, the app's
// configuration buffer, the upgrade trigger and the commands relayed by the BLE configuration
// application. tavo_handle.cpp holds the tables and the dispatch; each command family has its own
// file (tavo_handle_session.cpp, tavo_handle_app.cpp, tavo_handle_ble.cpp).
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

#include "core/tavo_request.h"
#include "device/tavo_devlist.h"
#include "device/tavo_handle_hooks.h"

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

// Event numbers posted by the commands.
inline constexpr uint32_t TAVO_EVENT_DEVCONNECT_UPLOAD = 4116;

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
