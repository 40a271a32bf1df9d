// The host's own events for the local applications: three envelope builders and the
// publications made with them, handed to the local MQTT publish queues, plus the one deletion
// notice that travels on the Unix-socket bus. Every call builds text and queues it; none blocks
// on a peer. Records are read under their own lock; callers must not hold it.
#pragma once

#include <cstdint>
#include <string>

#include "bus/tavo_event.h"
#include "core/tavo_socket_types.h"
#include "device/tavo_devlist.h"

// Kinds of even_dev_ctrl_publish.
enum uds_type_t {
    UDS_TYPE_STATUS = 1,
    UDS_TYPE_CTRL = 2,
    UDS_TYPE_CALCULATIONSTATUS = 4,
    UDS_TYPE_STATUS_MQTT = 5,
    UDS_TYPE_TIMER_BROACSAST = 6,
    UDS_TYPE_TIMERINFO = 7,
};

// A MAC that may stand as a topic level: 12 to 16 characters, none of "/", "+", "#". A refused
// one is logged (W) with `what`.
bool event_topic_mac_ok(const char *mac, const char *what = "mac");

// ---- builders: 0 queued, -1 refused or not built

// Plaintext event: payload "mac" = dev's MAC (else the host's), "sub" = sub's MAC (else empty),
// "mid" = sub's model (else the host's); "plaintext" = `plaintext` parsed (a text that is not
// JSON is carried as a JSON string). "i" 1 on "soUpdateRes", else 0.
int event_type_0_publish(const char *topic, const tavo_subdev_list *dev,
                         const tavo_subdev_list *sub, const char *plaintext, int retain);
// Column/value event {"cols": [...], "dat": [...]} from the host, never retained. `cols` and
// `dat_str` are both JSON arrays (used as they are) or both plain (one-element arrays; a null
// `dat_str` sends `dat_int`); one of each is refused.
int event_type_1_publish(const char *topic, const char *cols, const char *dat_str, int dat_int,
                         const char *sub_mac);
// Device record {"t": "devinfo", "newly", "infolist": [13 positional items]} of `sub`; payload
// "mac" = dev's MAC (else the home host's). Without a topic: "devinfo/<mac>/<sub>" under "i" 1.
int event_type_7_publish(const tavo_subdev_list *dev, const tavo_subdev_list *sub, int newly,
                         const char *topic, int retain);

// ---- column/value events

int event_host_publish(const char *cols, const char *dat_str, int dat_int);
int event_parameter_publish(const char *cols, const char *dat_str, int dat_int);
int event_subDevList_publish(const char *cols, const char *dat_str, int dat_int);
// "can/check", "485/check", "lumaset/check", "opGateway/check", "opDevices/check" by type; other
// types send nothing and return 0. `sub_mac` "0" = every device of the type.
int uds_subdev_status_check_publish(int dev_type, const char *cols, const char *sub_mac);
// "/host" "matching": "matched" or "unmatch" from the match status.
int event_match_state_publish();

// ---- device records

int event_pub_http_devinfo_publish(const tavo_subdev_list *sub, int newly);
int event_subsub_devinfo_publish(const tavo_subdev_list *parent, const tavo_subdev_list *sub);
int event_sub_devinfo_publish(const tavo_subdev_list *sub, int newly);
int event_virtual_devinfo_publish(const tavo_subdev_list *sub);
int event_syncAckHttp_devListPush_publish(const tavo_subdev_list *sub, int newly);
int event_opDevices_info_publish(const tavo_subdev_list *parent, const tavo_subdev_list *sub,
                                 int type, int newly);
// One linking-list entry as a device record on "syncAckHttp/<mac>".
int event_syncAckHttp_subdev_info_publish(const tavo_subdev_info *info);
// Publishes on "syncAckHttp" every record of the registered list (`registered`) or of `list`
// that the type selector `kind` takes in. Walks a snapshot, so the list may change meanwhile.
int event_syncAckHttp_send(bool registered, tavo_subdev_info_list *list, int kind);

// ---- plaintext events

int event_roomListInfo_publish(const char *roomlist);
int event_roomInfoHttp_publish(const char *roomlist);
int event_event_persistent_publish(const tavo_subdev_list *dev, const tavo_subdev_list *sub);
int event_scene_rsp_publish(const tavo_subdev_list *sub, bool failed);
int event_update_roomId_publish(const cJSON *json);
int event_soUpdateRes_publish(int res);
int publish_groupCtrl_event(const char *text);
int cloud_backup_result(int r, const char *fileId);
// "checkDevAckHttp" of the device self-check: kind 0 (start) lists the devices "online" and
// "offline", any other kind (result) the off-line ones as "failDev"; the host and apps left out.
int event_failDevHttp_publish(int kind, const char *requestId);
// "/appInsInfo" (retained): the stored cloud-backup and scheduled-restart settings.
int publish_cbackup_restart_event();

// ---- direct envelopes

// "/onlineSub": the MACs of the on-line sub-devices joined by "|" as a text plaintext.
int event_host_onlinesub_publish();
int event_room_set_publish(const char *mid, const char *sub_mac, uint32_t room);
// Collects `sub_mac` (when registered); with `send_now` publishes "room/set" for every collected
// device and empties the collection.
int event_room_set_delay_publish(const char *sub_mac, bool send_now);
int event_switch_bind_publish(const cJSON *json);
int event_device_event_publish(const tavo_subdev_list *dev, const tavo_subdev_list *sub,
                               const char *event_text);
int event_sub_subdev_status_publish(const tavo_subdev_list *parent, const tavo_subdev_list *sub);

// ---- device status and control

// Kinds 1, 2, 4, 5: from the record `sub`.
int even_dev_ctrl_publish(const tavo_subdev_list *sub, int kind);
// The control command `cmd` for the device on "/jsonRequest/<home>/<mac>", under its key: the
// command given, not whatever its command buffer holds by the time the message is built.
int even_dev_cmd_publish(const tavo_subdev_list *sub, const std::string &cmd);
// Kinds 6, 7: from a JSON text.
int even_dev_ctrl_publish(const char *text, int kind);

// ---- Unix-socket bus

// "delDevInfoHttp/<home>/<sub>" with an empty plaintext object.
int event_pub_http_deldevinfo_publish(const char *sub_mac);

// ---- answers to requests that came over the event bus

// Sends an answer of the request task on the event bus: published on `info.topic`. -1 (W line)
// when the request named no answer topic or one that cannot be published on ("+", "#").
int event_answer_send(const char *data, size_t size, const dev_socket_t &info);
// Posts `text` to the request queue as a request of connection type `type` whose answer goes to
// `answer_topic` (null or empty: the request expects no answer). A topic that does not fit the
// request's topic field is refused, never cut. 0 or -1.
int event_local_request_post(const char *text, size_t len, connect_type_t type,
                             const char *answer_topic);
