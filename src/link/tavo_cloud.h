// Request dispatch, the host's event handler and the network monitor.
//
// Every packet the host receives, whatever its transport, becomes one request on the request
// queue. One thread, "request_handle_task", takes them one at a time: it unwraps the "pack"
// envelope, picks the sender's record and key, decrypts, runs the command table
// (request_handle), and wraps, encrypts and sends the answer on the transport the request came
// from. Modules that need to send a packet of their own post a send-only request naming a send
// builder (tavo_send_packet).
//
// Queue bodies carry no addresses: the text, the socket information and the context of a request
// wait in an owned side table under a sequence id, and the body is {"type","size","id"}.
//
// Contexts handed to the queue (request_type_t::ctx):
//  - MQTT packet to parse: a `new std::string` holding the target MAC, or null. The queue takes
//    it over on the call, sent or not.
//  - BLE send-only request: points to an int (the "bleinfo" Wi-Fi result); copied on the call.
//  - any other request: the target record, which must be a record of the device list (found by
//    identity, then held by reference until handled). Use tavo_send_packet_to() with a
//    shared_ptr for a record outside the list.
//
// Contexts of posted events (tavo_event_loop_send) are owned by the event handler, which deletes
// them: record events carry `new tavo_subdev_ptr` (see tavo_cloud_post_record_event), text
// events (4112 with the "DevCheck" plaintext) a `new std::string`, 4104 a `new uint32_t` scene id,
// 4105 a `new int` mode.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tavo_request.h"
#include "device/tavo_handle_hooks.h"
#include "link/tavo_socket.h"
#include "device/tavo_devlist.h"
#include "core/tavo_socket_types.h"

// Request task buffers: a packet text holds at most TAVO_REQUEST_BUF_SIZE - 1 characters.
inline constexpr size_t TAVO_REQUEST_BUF_SIZE = 20480;
inline constexpr size_t TAVO_RESPONSE_BUF_SIZE = 20480;

// Event numbers of the host's event handler.
enum : uint32_t {
    TAVO_EVENT_FLASH_ERASE = 4097,
    TAVO_EVENT_SCAN = 4098,
    TAVO_EVENT_SYNC_DEV = 4099,
    TAVO_EVENT_JSON_STATUS = 4100,
    TAVO_EVENT_BIN_CMD = 4101,
    TAVO_EVENT_DEVINFO = 4102,
    TAVO_EVENT_SYNC_DONE = 4103,
    TAVO_EVENT_DEFAULT_SCENE = 4104,
    TAVO_EVENT_MQTT_CHANGE = 4105,
    TAVO_EVENT_MINIAPP_RES = 4106,
    TAVO_EVENT_JSON_STATUS_MQTT = 4107,
    TAVO_EVENT_BIN_STATUS = 4108,
    TAVO_EVENT_ROOMLIST = 4109,
    TAVO_EVENT_DEV_CHECKING = 4112,
    TAVO_EVENT_TIMER_BROADCAST = 4114,
    TAVO_EVENT_TIMER_INFO = 4115,
    // 4116 is TAVO_EVENT_CONNECT_STATUS (link/tavo_socket.h)
    TAVO_EVENT_PAIR_TIMEOUT = 4117,
    TAVO_EVENT_STATUS_SYNC = 4118,
    TAVO_EVENT_ONLINE_SYNC = 4119,
    TAVO_EVENT_DEVINFO_NEWLY = 4120,
    TAVO_EVENT_HTTP_DEVINFO = 4121,
    // ctx: a `new std::string` holding the MAC; the handler deletes it.
    TAVO_EVENT_HTTP_DELDEVINFO = 4122,
    TAVO_EVENT_HTTP_DEVINFO_NEWLY = 4123,
    TAVO_EVENT_HTTP_ROOM = 4124,
};

// ---- request queue and request task

// Creates the request queue when it does not exist, starts "request_handle_task", registers the
// queue as the links' request sender and the cloud broker (mqtt_publish_api) as their MQTT sender,
// initialises the event loop with tavo_event_loop_cb and creates the periodic "hb_timeout" timer
// (46 s). 0; the thread error; -1 when the queue or the timer cannot be made.
int device_handle_create();
// The command table the request task runs each request through. The table stands above the
// links, so whoever assembles the host hands it down before device_handle_create; until then a
// request is refused with a W line (-1).
struct tavo_request_dispatcher {
    // a packet parsed from req_data (DATA_TYPE_NEED_PARSE)
    int (*parsed)(request_data_t *data, cJSON *root, aes_key_t key,
                  tavo_subdev_list *dev) = nullptr;
    // a send builder named by req_data
    int (*named)(request_data_t *data, aes_key_t key, tavo_subdev_list *dev) = nullptr;
};
void tavo_request_dispatcher_set(tavo_request_dispatcher dispatcher);
// Stops the request task, the event loop and the timers of this module and removes the queue
// (orderly shutdown, tests). Requests still queued are dropped.
void device_handle_destroy();

// Posts one request. `request->data` holds `request->size` characters (a packet text, or a send
// builder's name); the text, *sockinfo and the context are taken over as described at the top.
// A text longer than TAVO_REQUEST_BUF_SIZE - 1 is refused. 0 or -1 (W line); -2 for a null
// request, text or socket information.
int tavo_request_queue_send(request_type_t *request);
// Takes the next request (blocking). On entry `request->data` is a buffer of `request->size`
// bytes and `request->sockinfo` points to the socket information to fill. On return the text is
// terminated, `size` is its length and `ctx` points to a tavo_request_context that stays valid
// until the next receive on this thread (null when the request has none). 0 or -1.
int tavo_request_queue_recv(request_type_t *request);

// What a request carried besides its text, owned by the receiving thread.
struct tavo_request_context {
    tavo_subdev_ptr record;          // target record
    std::optional<std::string> mac;  // MQTT target MAC
    std::optional<int> value;        // BLE send-only value ("bleinfo")
};

// Posts a send-only request for the builder `name` on `type` (socket information {fd -1, type}).
// 0 or -1 with W "tavo_send_packet queue send is fail!".
int tavo_send_packet(const char *name, connect_type_t type, void *ctx);
// The same with the target record held by reference.
int tavo_send_packet_to(const char *name, connect_type_t type, tavo_subdev_ptr record);

// ---- event handler

// The host's event handler (run by the event loop). 0 or -1.
int tavo_event_loop_cb(uint32_t event, void *ctx);
// Posts `event` with `record` boxed as the handler expects. 0 or -1 (the box is released).
int tavo_cloud_post_record_event(uint32_t event, tavo_subdev_ptr record);

// ---- heartbeats and the connection list

// One heartbeat age check at `now` (clock ticks): networked records whose last heartbeat is
// more than 90 s old go offline, younger offline ones online. Posts 4116 when any changed and
// returns how many did. The "hb_timeout" timer runs it with tavo_get_ticks().
int tavo_hb_timeout_check(unsigned long now);
// Posts {"t":"connect","onlineSub":on,"offlineSub":off} (empty arrays for null) as a plaintext
// request over MQTT; its answer is published retained on "connect/<home MAC>". 0 or -1.
int tavo_send_udpdev_connect(const cJSON *online_array, const cJSON *offline_array);
// Debounced upload: 2 s after the last of a burst of calls, at once on every 20th call of a
// burst. 0 or -1.
int tavo_connect_upload_delay();

// ---- answers to the app

// Sends `text` to the app at once and up to ten more times one second apart, until
// checkRes_send_retry_cansle(). `record` must be a record of the device list. 0 or -1.
int miniApp_retry_response_send(tavo_subdev_list *record, const char *text);
// Stops the resending at the next expiry.
void checkRes_send_retry_cansle();
int checkRes_devOnlinePush_send(tavo_subdev_list *record, int index, bool start);
int checkRes_checkResPush_send(tavo_subdev_list *record, int index, bool start);
// {"t":"devListPush","i":index,"sum":sum,"devList":array}; `array` is copied. A null record
// means the app's record ("miniApp").
int miniApp_devListPush_Package_send(tavo_subdev_list *record, int index, int sum,
                                     const cJSON *array);
// Up to 10 entries from `index`: of the registered records of `kind` (registered), else of the
// linking list `list`.
int tavo_miniApp_devListPush_send(tavo_subdev_list *record, bool registered, int index,
                                  tavo_subdev_info_list *list, int kind);

// ---- cloud MQTT state and host status

// Event 4105: mode 0 disconnected (-1), 2 connected (connection upload and status upload),
// any non-zero mode then publishes the host status. -2 for null.
int tavo_send_hoststatus_to_mqtt(const int *mode);
// Posts 4105 with mode 1. 0 or -1.
int tavo_host_status_upload_mqtt();

// ---- default scene, Wi-Fi join confirmation

// Runs the default scene through the registered device control. 0 or -1.
int tavo_send_default_scene(uint32_t scene_id);
// Runs the Wi-Fi join confirmation through the registered BLE service. 0 or -1.
int tavo_wifi_connect_confirm();

// ---- network monitor

// Starts "net_monitor_thread". 0, -1 when it already runs, or the thread error.
int net_monitor_server();
// Stops it and waits (tests, orderly shutdown).
void net_monitor_server_stop();
// The probe targets: TAVO_NET_PROBE_1..4, with the field defaults (loopback in a sandbox).
std::string tavo_net_probe_target(int index);

// ---- services of modules that start later

// Set once at start-up by the modules that own these services; each is called without a lock
// held. An unset hook makes the event or step say, in an I line, that its service is not
// present.
struct tavo_cloud_hooks {
    // event-bus publications
    std::function<int(const tavo_subdev_ptr &dev, bool newly)> devinfo_publish;       // 4102/4120
    std::function<int(const tavo_subdev_ptr &dev)> online_check_publish;              // 4120
    std::function<int(const tavo_subdev_ptr &dev, bool newly)> http_devinfo_publish;  // 4121/4123
    std::function<int(const std::string &text)> roomlist_publish;                     // 4109
    std::function<int(const std::string &text)> room_http_publish;                    // 4124
    std::function<int(bool timer_info, const std::string &text)> timer_publish;       // 4114/4115
    std::function<int(const char *cols, const char *dat)> host_publish;               // "net"
    // sync done (4103): lighting list refresh, delayed room list and "upgrade" sub-device list
    // publication, the status check of the bus devices 5 s later (kind: DEV_TYPE_CAN,
    // DEV_TYPE_485 or DEV_TYPE_GROUP_CAN_485)
    std::function<int()> lumaset_list_refresh;
    std::function<int()> sync_lists_publish;
    std::function<int(int kind)> bus_status_check;
    // device control: default scene (4104), device check (4112) with the "DevCheck" plaintext
    std::function<int(uint32_t scene_id)> default_scene;
    std::function<int(const std::string &plaintext)> dev_checking;
    // inbound event handlers: pairing time-out (4117), status and online sync (4118/4119); each
    // takes over the event's context
    std::function<int(uint32_t event, void *ctx)> sync_event;
    // cloud MQTT connected: status upload of every device; host status records
    std::function<int()> devices_status_upload;
    std::function<int()> host_status_publish;
    // extra answer members for MQTT answers (a new cJSON item, or null)
    std::function<cJSON *(const char *request_text)> scene_extras;
    // Wi-Fi manager and BLE service
    std::function<bool()> factory_mode;
    std::function<int(bool on)> wifi_switch;
    std::function<int(const char *ssid, const char *psw)> wifi_join;
    std::function<int()> wifi_state;  // 2 connected, 3 failed
    std::function<int()> wifi_connect_confirm;
    // reachability of one probe target; empty: ICMP echo (tests answer or lose at will)
    std::function<bool(const std::string &target)> reachability_probe;
};
// Replaces all hooks (tests); services register theirs with tavo_cloud_hooks_update so they do
// not wipe each other's.
void tavo_cloud_hooks_set(tavo_cloud_hooks hooks);
void tavo_cloud_hooks_update(const std::function<void(tavo_cloud_hooks &)> &edit);

namespace tavo::cloud_detail {
// Handles one request on the caller's thread with a request task state of its own, as the task
// does: 0 when handled (answered or nothing to answer), -1 when dropped or refused.
int request_process(request_type_t *request);
// The UDP / cloud TCP reader's intake (registered as the links' request runner): while the
// request task runs, is idle and nothing is queued, the request runs at once on the caller's
// thread with the task's state, under the lock that lets one request run at a time; otherwise
// it is queued behind the others, so no request overtakes one posted before it. `tree` is the
// request text parsed (or null). 0 when run or queued, -1 or -2 as tavo_request_queue_send.
int request_run_now(request_type_t *request, tavo_json_tree tree);

// The answer envelope, printed as cJSON prints it unformatted: "t" "pack", "i", then over BLE
// "pIn" 1 and "uid" 0, otherwise "cid", "tcid" and "msgId"; "pack"; "enNet" when not negative;
// "extras" when given.
struct answer_envelope {
    int key = 0;
    bool ble = false;
    std::string_view cid, tcid;
    uint32_t msgId = 0;
    std::string_view pack;
    int enNet = -1;
    const cJSON *extras = nullptr;
};
// Replaces `out` with the envelope's text. 0, or -1 when the extras cannot be printed.
int answer_envelope_print(const answer_envelope &e, std::string &out);
// Appends `text` (up to a zero byte, as a C string) as a JSON string, escaped as cJSON escapes.
void json_string_append(std::string &out, std::string_view text);
// Network monitor state and one pass of it (without the pause after it). False in factory
// mode, when the pass does nothing.
struct net_monitor_state {
    bool wifi = false;  // mode
    int loss = 0;
    bool loss_announced = true;
    bool first_pass = true;
    long seconds = 0;
    // Lines said when their state changes, not at every pass.
    bool said_connected = false;
    std::string said_carrier = "?";
};
bool net_monitor_pass(net_monitor_state &state);
// Whether ping's output reports fewer than all probes lost ("..., N% packet loss", N < 100).
bool ping_some_answered(std::string_view summary);
// The 4103 counter and the bus sync flags.
void sync_state_reset();
// Test seam: runs before each request the task handles, on the thread that handles it (so a
// test can hold the request task still). Null removes it.
void request_task_seam_set(std::function<void()> seam);
}  // namespace tavo::cloud_detail
