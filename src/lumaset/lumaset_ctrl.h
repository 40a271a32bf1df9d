// Control and events of the lighting subsystem: the topic dispatch of the main thread, the two
// encrypted envelope forms, control per device type, plug-in instructions, deletion, pairing and
// reset, rooms and key bindings, status reports to local applications, online changes, group
// control, the body-sensor hold time and the pairing, lock and panel-scene events.
//
// The topic handlers run on the subsystem's main thread one message at a time; the functions
// other modules call (room set, applet delete, group control, new device) run on their callers'
// threads and share only the device tables (locked in lumaset_db) and the link's rings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "lumaset/lumaset_db.h"
#include "mqtt/local_mqtt_event.h"

inline constexpr size_t LU_PACK_MAX = 16384;         // "pack" of an envelope
inline constexpr size_t LU_ADHESION_MAX = 102400;    // a multi-object payload
inline constexpr size_t LU_ADHESION_ITEMS = 256;     // objects of a multi-object payload
inline constexpr size_t LU_PLUGIN_OUT = 1024;        // a plug-in's instruction or status
inline constexpr size_t LU_STATUS_BUF = 1024;        // a status text kept for the cloud
inline constexpr size_t LU_CLOUD_STATUS_MAX = 1024;  // devices whose cloud status waits

// ---- dispatch

// One message of the "lumaset_123" subscription: split into its top-level objects, each handed
// to every row of the 14-row table whose key begins the topic.
void lumaset_event_dispatch(const std::string &topic, const std::string &payload);

// ---- envelopes

// Request form: "tcid" (first 12 characters) names a device of the table, "pack" decrypted
// with the home key. Null for a response ("r"), an unknown target or any failure.
tavo_cjson_ptr lumaset_request_event_pack_get(const char *text);
// Event form: "pack" decrypted with the host's random key.
tavo_cjson_ptr lumaset_event_pack_get(const char *text);
// Cuts a payload into its top-level objects (at most 256 of at most 16384 characters; a payload
// longer than 102400 characters gives none).
std::vector<std::string> get_adhesion_json(const std::string &payload);

// ---- topic handlers

int lumaset_ctrl_handle(const char *topic, const char *payload);
int lumaset_device_delete_handle(const char *topic, const char *payload);
int lumaset_key_handle(const char *topic, const char *payload);
int lumaset_status_handle(const char *topic, const char *payload);
int lumaset_device_bind_handle(const char *topic, const char *payload);

// ---- plug-ins and instructions

// The device table's rows for a MAC (first 12 characters) or an address.
std::vector<host_lumaset_devcie_info_t> lumaset_rows_by_mac(const char *mac);
std::vector<host_lumaset_devcie_info_t> lumaset_rows_by_addr(int addr);
// `json_to_hex` of the type's plug-in: the instruction text, or nullopt.
std::optional<std::string> lumaset_plugin_to_hex(const char *mid, const std::string &json);
// Executes one plug-in instruction for `dev`. 0 when something was queued, -1 otherwise.
int lumaset_cmd_to_at(const char *instruction, const host_lumaset_devcie_info_t &dev);
// Converts `json` with the device's plug-in, adds "reqId" when given, and executes it `times`
// times. 0 or -1.
int lumaset_plugin_execute(const host_lumaset_devcie_info_t &dev, const cJSON *json,
                           const char *reqId, int times);

// ---- called by other modules

int lumaset_device_applet_delete_handle(const char *mac);
int lumaset_room_set_handle(const char *mac, const char *mid, uint32_t roomid);
int new_online_device_list(const char *mac);
// The MACs added since the last call, emptied (taken at a device-table refresh).
std::vector<std::string> lumaset_new_device_list_take();
int lumaset_device_all_ctrl(uint32_t room, int pow, int devtype, int lum, int colortemp,
                            int curpercent);
// Scene broadcast of device control: the id on the mesh, remembered as the panel scene.
int lumaset_scene_broadcast(uint32_t sceneid);
int linkpad2_send_flag_list();

// ---- events

// A normalised AT+MDATA frame of `dev` (source 0 real, 2 synthetic) to local applications.
void lumaset_host_status_event_send(const host_lumaset_devcie_info_t &dev, const uint8_t *frame,
                                    int len, int source);
void lumaset_online_change_check_send();
void body_sensor_long_time_send();
void lumaset_pair_send(int value);
void lumaset_scene_lock_send(int lock1, int lock2);
void lumaset_scene_lock3_send();
void lumaset_linkpad_sceneid_send(uint32_t id);
void lumaset_linkpad2_sceneid_send(uint32_t id);
// An event {"mac":host,"sub":sub,"mid":mid,"plaintext":body} in the package envelope (key
// selector 0) on `topic`. 0 or -1.
int lumaset_event_publish(const char *topic, const cJSON *plaintext, const char *sub = "",
                          const char *mid = "");
// Test seam: publications go to `sink` instead of the broker (nullptr: the broker).
void lumaset_publish_sink_set(
    std::function<void(const std::string &topic, const std::string &text)> sink);
// Every publication of the subsystem.
int lumaset_publish(const std::string &topic, const std::string &text);

// Cloud status reports waiting, one per device (a device reporting again meanwhile adds
// nothing). The flush, every 100 ms, posts the oldest one when the event loop is at most half
// full.
void lumaset_cloud_status_flush();
size_t lumaset_cloud_status_waiting();
// Whether the 100-ms flush of those reports runs (only while some wait).
bool lumaset_cloud_flush_ticking();
void lumaset_cloud_status_reset();  // tests

// Fills the link's hooks with the control, query and scene parts, and starts the cloud status
// flush.
void lumaset_ctrl_hooks_install();

// What the host lends the subsystem, set at start-up; unset ones log "... not present".
struct lumaset_host_hooks {
    // a device-list entry's status was stored: the cloud status report (event 4100)
    std::function<int(const std::string &mac)> cloud_status;
    // the scene command of a networked device (operation type 2 removes the scene)
    std::function<int(const std::string &mac, uint32_t scene)> scene_remove;
};
void lumaset_host_hooks_set(lumaset_host_hooks hooks);
lumaset_host_hooks lumaset_host_hooks_get();

// Shared by the parts: whether `mid` is one of `set`.
bool lumaset_mid_in(const char *mid, std::initializer_list<const char *> set);
