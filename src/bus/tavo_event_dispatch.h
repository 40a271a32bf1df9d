// Inbound events: the dispatch table that picks a handler by topic prefix, and the handlers that
// act on the device list, the request queue and host state, and answer with publications.
// Every handler runs on the one inbound thread; the table is registered with the inbound path by
// tavo_event_dispatch_init().
//
// Services of modules that are not part of this build (schedules, the Redis store, HTTP, backup,
// firmware, the panel, lighting control, BLE, the cloud MQTT link, the scene and device-check
// commands) are reached through tavo_event_dispatch_hooks. An unset hook logs "<service> not
// present" and the handler answers as that service's failure would.
#pragma once

#include <cjson/cJSON.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/tavo_socket_types.h"
#include "device/tavo_devlist.h"

// A handler takes (topic, document) and returns 0 or -1 (the result only feeds a log line).
typedef int (*event_handle_fn)(const char *topic, cJSON *doc);

struct event_handle_map_t {
    const char *prefix;  // at most 31 characters
    event_handle_fn handle;
};
inline constexpr size_t TAVO_EVENT_HANDLE_ROWS = 37;
const std::array<event_handle_map_t, TAVO_EVENT_HANDLE_ROWS> &event_handle_map();

// Calls the handler of the first row whose prefix starts `topic`. -1 ("topic can't paired") when
// none does, or for a null topic.
int event_dispatch_handle(const char *topic, cJSON *doc);

// Registers event_dispatch_handle with the inbound path and the matching time-out and the
// online/status checks with the host's event handler. 0.
int tavo_event_dispatch_init();

// Stops and forgets the timers of the handlers (tests, orderly shutdown).
void tavo_event_dispatch_reset();

// BLE advertising states asked for by the handlers.
inline constexpr int TAVO_BT_STATE_TOIDLE = 1;
inline constexpr int TAVO_BT_STATE_TOADV = 3;

// Timer names and periods.
inline constexpr const char *TAVO_MATCHING_TIMER = "matching_timeout";
inline constexpr long TAVO_MATCHING_TIMEOUT_MS = 1800000;
inline constexpr long TAVO_DEV_CHECK_DELAY_MS = 5000;

// One schedule of a "TimerInfo" restore.
struct tavo_event_schedule_t {
    int timeid = 0, mday = 0, hour = 0, min = 0, enable = 0;
    std::string action;  // printed unformatted
    bool central_control = false;
};

struct tavo_event_dispatch_hooks {
    // The request queue; unset: tavo_request_queue_send.
    std::function<int(request_type_t *request)> request_send;
    // BLE service: advertising state.
    std::function<void(int state)> ble_state_set;
    // Cloud MQTT link: disconnect.
    std::function<int()> cloud_mqtt_disconnect;
    // Backup and restore: a non-blocking backup, a non-blocking SD-card restore, the cloud
    // restore request of the plaintext.
    std::function<int(int mode)> backup_start;
    std::function<int(int mode, bool restore_touch)> restore_start;
    std::function<int(const cJSON *plaintext)> cloud_restore_request;
    // HTTP service: host network state, the host-information response.
    std::function<void(int state)> net_state_set;
    std::function<int()> host_info_publish;
    // Firmware update: the version check's text result, nullopt on failure.
    std::function<std::optional<std::string>()> firmware_version_check;
    // Schedules: how many exist, add one for a device, empty a device's schedules.
    std::function<size_t()> schedule_count;
    std::function<int(const tavo_subdev_ptr &dev, const tavo_event_schedule_t &s)> schedule_add;
    std::function<int(const char *mac)> schedules_clear;
    // Redis store: the scene touch status push, the room list reload.
    std::function<int(const cJSON *doc)> scene_touch_push;
    std::function<int()> room_list_reload;
    // Lighting control: delete a light, move it to a room, put it on the online list (the list
    // is refreshed after).
    std::function<int(const char *mac)> lumaset_delete;
    std::function<int(const char *mac, uint32_t room)> lumaset_room_move;
    std::function<int(const char *mac)> lumaset_online_add;
    // Panel: factory reset, then the reset-done notice and the reboot.
    std::function<void()> factory_reset;
    std::function<void()> reset_done_reboot;
    // Commands: the device check, the persistent sync, the scene bind and unbind responses,
    // the scene setting of a networked device (the scene id's command text, its "reqId" or
    // null), the deletion of a device's scene.
    std::function<int(const cJSON *plaintext)> dev_check;
    std::function<int(const cJSON *plaintext)> persistent_sync;
    std::function<int(const cJSON *doc, bool bind)> scene_bind_resp;
    std::function<int(const tavo_subdev_ptr &dev, uint32_t scene_id, const char *cmd,
                      const char *req_id)>
        udp_scene_set;
    std::function<int(const tavo_subdev_ptr &dev, uint32_t scene_id)> udp_scene_delete;
    // Device control: give a networked device its room.
    std::function<int(const tavo_subdev_ptr &dev, uint32_t room)> udp_room_set;
    // Plug-ins: add a model to the plug-in MQTT subscription list.
    std::function<int(const char *mid)> plugin_subscribe_add;
};
// Replaces all hooks (tests); modules register theirs with tavo_event_dispatch_hooks_update.
void tavo_event_dispatch_hooks_set(tavo_event_dispatch_hooks hooks);
void tavo_event_dispatch_hooks_update(const std::function<void(tavo_event_dispatch_hooks &)> &edit);

// ---- handlers (rows of the table)

int env_online_handle(const char *topic, cJSON *doc);          // "/online"
int env_setting_handle(const char *topic, cJSON *doc);         // column/value settings
int env_status_handle(const char *topic, cJSON *doc);          // "/jsonStatus", "/fakeStatus"
int env_forward_handle(const char *topic, cJSON *doc);         // "Timer/set", "switchBindPush"
int env_jsonRequest_handle(const char *topic, cJSON *doc);     // control request
int env_pair_handle(const char *topic, cJSON *doc);            // "/lumaset/pair"
int env_opGateway_info_handle(const char *topic, cJSON *doc);  // "opGateway/info"
int env_opDevices_handle(const char *topic, cJSON *doc);       // "opDevices/update"
int env_binStatus_handle(const char *topic, cJSON *doc);       // binary status
int env_jsonResponse_handle(const char *topic, cJSON *doc);    // control response
int env_scene_touch_handle(const char *topic, cJSON *doc);     // scene touch
int env_event_names_handle(const char *topic, cJSON *doc);     // "store4massage/event/"
int env_timerInfo_handle(const char *topic, cJSON *doc);       // schedule restore
int env_devInfoHttp_handle(const char *topic, cJSON *doc);     // "devInfoHttp"
int env_http_relay_handle(const char *topic, cJSON *doc);      // rooms, device check, sync
int env_delDevInfoHttp_handle(const char *topic, cJSON *doc);  // "delDevInfoHttp"
int env_room_set_handle(const char *topic, cJSON *doc);        // "room/set"
int env_scene_set_handle(const char *topic, cJSON *doc);       // "scene/set/"
int env_soUpdate_handle(const char *topic, cJSON *doc);        // "soUpdate"
int env_hb_handle(const char *topic, cJSON *doc);              // "/hb"
int env_notice_handle(const char *topic, cJSON *doc);          // "/notice"
int env_bind_resp_handle(const char *topic, cJSON *doc);       // scene bind/unbind responses
int env_appInsInfo_handle(const char *topic, cJSON *doc);      // "/appInsInfo"
int env_restore_touch_handle(const char *topic, cJSON *doc);   // "restore/cloud/touch"
int env_host_info_handle(const char *topic, cJSON *doc);       // "host/info/request"
int env_udpdev_check_handle(const char *topic, cJSON *doc);    // "udpdev/check"

// Event-loop messages 4117 (matching time-out), 4118 (status check), 4119 (online check). 0/-1.
int env_sync_event_handle(uint32_t event, void *ctx);

// ---- pieces shared by the handler families

// A positional device record ("infolist", 13 items) into `out`. Refused item by item (W line,
// -1, `out` partly filled): a text that does not fit its field, a macId outside -1..255, a
// dev_type outside the type enumeration, a missing item.
int event_infolist_parse(const cJSON *infolist, tavo_subdev_fields *out);

// Queues `doc` printed unformatted as a local request of `type`, naming `dev` (may be null).
// 0 or -1 ("tavo_request_queue_send is fail!").
int event_request_forward(const cJSON *doc, connect_type_t type, const tavo_subdev_ptr &dev);

// The room-set handling of a registered device: stores the room, moves the device's room
// scenes (networked devices) or the light (lighting), and republishes the record when `topic`
// begins "room/set" or "/notice". 0 or -1.
int event_room_set_apply(const char *topic, const char *sub_mac, uint32_t room);

// What event_device_release keeps: released records stay in the list, deleted ones leave it.
enum tavo_release_keep_t {
    TAVO_RELEASE_DELETE = 0,        // every device is deleted
    TAVO_RELEASE_KEEP_UDP = 1,      // networked devices are released
    TAVO_RELEASE_KEEP_UDP_CCU = 2,  // networked devices and central controllers are released
};
// Releases or deletes the device named `mac`. Released: name cleared, f_register 2, a
// networked device's macId -1, republished on "devInfoHttp", a networked device is sent the
// reset command. Deleted: removed from the list (lights also from the lighting subsystem), then,
// with `post_deleted`, 4122 carries its MAC. A thread that still holds a deleted record keeps it
// alive. 0, -1 for an unknown MAC.
int event_device_release(const char *mac, tavo_release_keep_t keep, bool post_deleted);
