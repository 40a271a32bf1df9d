// The app's configuration exchanges: the paged device-list push and the host's list sync towards
// the app (tavo_handle_list.cpp), the room table (tavo_handle_room.cpp), and scene create/delete,
// the execution check, switch bind/unbind, the up-down flag and the scene-tag extras
// (tavo_handle_scene.cpp), with the asynchronous answers that arrive on the local broker.
//
// tavo_handle_list_init() joins the handlers and builders to the command tables and points the
// publication hooks at the host's event publications; start-up adds the service hooks.
//
// State: each exchange keeps one running exchange (position counters, kept request ids,
// collected answers). The device-list counters live in the host record under the list lock; the
// rest is guarded here, because the scene and bind answers arrive on broker callback threads
// while the request task runs the commands.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <string>

#include "command/tavo_handle.h"
#include "device/tavo_devlist.h"

// Joins every handler and builder of this module to the tables and installs the publication
// hooks (kept when already set). 0 or -1.
int tavo_handle_list_init();

// Longest kept request ids: a scene request id and the up-down request id. Longer ones are
// refused with the command's error answer.
inline constexpr size_t TAVO_SCENE_REQID_MAX = 30;
inline constexpr size_t TAVO_UPDOWN_REQID_MAX = 49;
inline constexpr const char *TAVO_485_CONFIG_PATH = "/data/homeassistant/data/485Com.config";
inline constexpr const char *TAVO_WHOLE_HOME_ROOM = "全屋";

// ---- device list (tavo_handle_list.cpp)
int request_handle_devListPush(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_devListPushRes(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_syncPersistent(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_DevOnlineRes(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_DevOnlineDone(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_CheckResRes(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_CheckResDone(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_485Configure(cJSON *root, request_data_t *data, tavo_subdev_list *dev);

// The selection of "syncPersistent" started by an event-bus message (its plaintext, with "oper"
// and "type"): also asks the bus services to re-report, and without an app record reports
// through the cloud HTTP side. 0 or -1.
int tavo_syncPersistent_handle(const cJSON *plaintext);

// {"t":"syncDev","cid":home MAC,"i":received count}.
int tavo_send_syncDev(request_data_t *data, tavo_subdev_list *dev);
// {"t":"syncDone","mac":home MAC,"sum":received count} once every announced device came in;
// before that no answer.
int tavo_send_syncDone(request_data_t *data, tavo_subdev_list *dev);
// The prepared device-list text, sent once; no answer when none is prepared.
int tavo_send_upDevList(request_data_t *data, tavo_subdev_list *dev);
// Prepares the text of the next "upDevList" send (replaces an unsent one).
void tavo_upDevList_prepare(std::string text);

// ---- rooms (tavo_handle_room.cpp)
int request_handle_roomListPush(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_upRoomInfo(cJSON *root, request_data_t *data, tavo_subdev_list *dev);

// ---- scenes, switch bind, up-down flag (tavo_handle_scene.cpp)
int request_handle_sceneSinglepush(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_CheckSceneExe(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_switchBindPush(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_updownFlag(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
// The app record's prepared scene result.
int tavo_send_sceneSingleSetRes(request_data_t *data, tavo_subdev_list *dev);

// Answers on "scene/create/resp", "scene/delete/resp" and "scene/checkExe/resp": the envelope
// text as received. 0 or -1.
int scene_create_resp(const char *topic, const char *evt_data);
int scene_delete_resp(const char *topic, const char *evt_data);
int scene_checkExe_resp(const char *topic, const char *evt_data);
// A decoded bind / unbind answer (the event document with its "plaintext"). 0 or -1.
int magic_bind_resp_payload_handle(const cJSON *doc);
int magic_unbind_resp_payload_handle(const cJSON *doc);
// {"dev":1,"offline":[...]} for a reply text whose "opt" names "SceneTag", else null.
cJSON *tavo_sceneTag_extras_res(const char *text);

// ---- what this module needs from others

// Publications default to the host's event publications (tavo_handle_list_init); the services
// are registered at start-up. Each is called without the list lock or a record's lock held. An
// unset service is logged as "... not present" and counts as that service's failure.
struct tavo_list_hooks {
    // publications
    std::function<int(const tavo_subdev_ptr &dev)> virtual_devinfo_publish;
    std::function<int(const tavo_subdev_ptr &dev, int type)> opdevices_publish;
    std::function<int(const tavo_subdev_ptr &dev)> devinfo_publish;
    std::function<int(const char *mac)> room_set_delay;
    std::function<int(const cJSON *list)> update_roomId_publish;
    std::function<int(const cJSON *result)> switch_bind_publish;
    std::function<int(const char *cols, const char *dat)> host_publish;
    std::function<int(int type, const char *cols, const char *mac)> status_check_publish;
    std::function<int(bool registered, tavo_subdev_info_list *list, int kind)> syncAckHttp_send;
    // an event envelope on a local-broker topic, a frame on the Unix-socket bus, a plaintext event
    std::function<int(const std::string &topic, const std::string &envelope)> mqtt_publish;
    std::function<int(const std::string &frame)> bus_publish;
    std::function<int(const char *topic, const std::string &plaintext)> plaintext_publish;
    // services
    std::function<int(const char *mac, uint32_t room)> device_room_set;  // event-bus room set
    std::function<int(const tavo_subdev_ptr &dev, uint32_t room)> room_command;  // device control
    std::function<int(const char *mac)> lumaset_new_online;                      // lighting
    // subscribes client "demo_1" to `topic`; the callback gets (topic, envelope text)
    std::function<int(const char *topic,
                      std::function<void(const char *topic, const char *text)> callback)>
        scene_subscribe;
    // hands a scene result to the app's file channel, which may be waiting for it
    std::function<void(const std::string &text)> scene_reply;
};
void tavo_list_hooks_set(tavo_list_hooks hooks);
void tavo_list_hooks_update(const std::function<void(tavo_list_hooks &)> &edit);

// Forgets every running exchange (tests).
void tavo_handle_list_reset();
