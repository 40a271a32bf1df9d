// Rooms, scenes, notices and the relays to other services: room set and the room table, scene
// set, scene touch, scene bind responses, schedule restore, the device check and persistent
// sync, and the cloud's notices (room moves, device removal, the host's own removal).
#include <fstream>

#include "bus/tavo_event_dispatch.h"
#include "bus/tavo_event_dispatch_internal.h"
#include "bus/tavo_event_pub.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace dd = tavo::dispatch_detail;

namespace {

// Passed through tavo_path before opening. host_deleted appends one "BeDelete" line to it.
constexpr const char *kSystemOperLog = "/data/homeassistant/data/system_oper.log";
// req_id_store sizes an empty command buffer to this many bytes.
constexpr size_t kCmdBufSize = 1024;
// A room's scenes are (room x 65536) + 1 and + 2, so a room id must fit 16 bits.
constexpr uint32_t kRoomMax = 0xFFFF;

// Prefix test; s must not be null.
bool starts(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// For example, room 3 gives scenes 196609 and 196610. Room ids are at most kRoomMax, and 65535 ×
// 65536 + 2 still fits in 32 bits.
uint32_t room_scene(uint32_t room, uint32_t n) {
    return room * 65536u + n;
}

// The room scenes of a networked device follow it from `old_room` to `room`.
void room_scenes_move(const tavo_subdev_ptr &dev, uint32_t old_room, uint32_t room) {
    // Room 0 means no room: no scenes are deleted for an old room 0 and none are created for a new
    // room 0. Scene 1 sends Pow 1 and scene 2 sends Pow 0. Each half reports an absent hook on its
    // own.
    auto h = dd::hooks();
    if (old_room != 0) {
        if (!h.udp_scene_delete) {
            dd::absent("scene setting");
        } else {
            h.udp_scene_delete(dev, room_scene(old_room, 1));
            h.udp_scene_delete(dev, room_scene(old_room, 2));
        }
    }
    if (room != 0) {
        if (!h.udp_scene_set) {
            dd::absent("scene setting");
        } else {
            h.udp_scene_set(dev, room_scene(room, 1), R"({"t":"cmd","opt":["Pow"],"p":[1]})",
                            nullptr);
            h.udp_scene_set(dev, room_scene(room, 2), R"({"t":"cmd","opt":["Pow"],"p":[0]})",
                            nullptr);
        }
    }
}

// Stores {"reqId": ...} in the device's command buffer for the scene response; a request id
// that does not fit the buffer is refused.
bool req_id_store(const tavo_subdev_ptr &dev, const cJSON *req_id) {
    // The request id is copied into a new object and printed outside the device lock; only the
    // buffer work is done under dev->mtx.
    tavo_cjson_ptr o(cJSON_CreateObject());
    cJSON_AddItemToObject(o.get(), "reqId", cJSON_Duplicate(req_id, 1));
    std::string text = print_unformatted(o.get());
    std::lock_guard lk(dev->mtx);
    if (dev->binCmd.empty()) dev->binCmd.assign(kCmdBufSize, '\0');
    // The text must be strictly shorter than the buffer so at least one zero byte follows it. With
    // a 1024-byte buffer, 1023 characters fit and 1024 are refused.
    if (text.size() >= dev->binCmd.size()) {
        TAVO_LOGW("reqId of %zu characters does not fit the command buffer, refused", text.size());
        return false;
    }
    // The whole buffer is zeroed first, so no bytes of an earlier, longer id remain after the
    // copy.
    std::fill(dev->binCmd.begin(), dev->binCmd.end(), '\0');
    std::memcpy(dev->binCmd.data(), text.data(), text.size());
    return true;
}

// Replaces the host's room table with the message's "roomList", holding the device-list lock for
// the whole rebuild.
int room_table_set(const cJSON *plain) {
    const char *t = dd::text_of(plain, "t");
    const cJSON *list = dd::member(plain, "roomList");
    if (!t || std::strcmp(t, "roomList") != 0 || !cJSON_IsArray(list)) {
        TAVO_LOGW("t isn't roomList or roomList is not an array");
        return -1;
    }
    auto lk = product_devlist_lock();
    auto &rooms = product_get_host_list()->roomlist;
    // The table is cleared before any entry is read. A list whose entries are all invalid
    // therefore leaves an empty table, not the old one.
    rooms.fill(tavo_room_t{});
    size_t n = 0;
    const cJSON *item;
    // n counts only accepted rooms, so rejected entries take no slot. Entries past the table's
    // capacity are ignored with a warning.
    cJSON_ArrayForEach(item, list) {
        if (n >= rooms.size()) {
            TAVO_LOGW("more than %zu rooms, the rest ignored", rooms.size());
            break;
        }
        const cJSON *id = dd::member(item, "id"), *sid = dd::member(item, "sId");
        const char *name = dd::text_of(item, "name");
        if (!cJSON_IsNumber(id) || !cJSON_IsNumber(sid) || !name) {
            TAVO_LOGW("jid or jsId or jname is NULL ");
            continue;
        }
        tavo_room_t room;
        if (!json_uint32(id, &room.id) || !json_uint32(sid, &room.sId)) {
            TAVO_LOGW("room '%.32s' with an id that is no whole number 0..%u, refused", name,
                      UINT32_MAX);
            continue;
        }
        // copy_text refuses a name that does not fit room.name, and the whole room is skipped.
        if (!dd::copy_text(room.name, name)) {
            TAVO_LOGW("room name of %zu characters does not fit, room %d refused",
                      std::strlen(name), id->valueint);
            continue;
        }
        rooms[n++] = room;
        TAVO_LOGI("id:%d,sId:%d,name:%s", int(room.id), int(room.sId), room.name);
    }
    return 0;
}

// The host itself was removed from the home: factory reset and reboot.
int host_deleted() {
    // Without the factory-reset hook nothing happens and -1 is returned. Otherwise the steps run
    // in order: reset, log line, pause, then reboot.
    TAVO_LOGI("this homeAssistant is  deleted!!");
    auto h = dd::hooks();
    if (!h.factory_reset) {
        dd::absent("factory reset service");
        return -1;
    }
    h.factory_reset();
    // A temporary stream in append mode; a failed open or write is not checked.
    std::ofstream(tavo_path(kSystemOperLog), std::ios::app) << "BeDelete\n";
    tavo_startup_sleep(7);
    if (h.reset_done_reboot)
        h.reset_done_reboot();
    else
        dd::absent("reset notice and reboot");
    return 0;
}

// Applies a cloud notice that a device changed room. The cloud room id is mapped to the local id
// through the room table.
int notice_room(const char *topic, const cJSON *detail) {
    const char *mac = dd::text_of(detail, "mac");
    const cJSON *room = dd::member(detail, "roomId");
    uint32_t cloud_room = 0;
    if (!mac || !cJSON_IsNumber(room)) {
        TAVO_LOGW("json_submac or json_roomid is null");
        return -1;
    }
    if (!json_uint32(room, &cloud_room)) {
        TAVO_LOGW("room id %g is no whole number 0..%u, refused", room->valuedouble, UINT32_MAX);
        return -1;
    }
    tavo_subdev_ptr dev = product_get_subdev_form_host(mac);
    if (!dev) return -1;
    int local = product_get_roomId_form_rooomlist(cloud_room);
    // An unknown cloud room maps to local room 0, which removes the device from its room.
    if (local < 0) {
        TAVO_LOGW("cloud id %d change to %d failed", room->valueint, local);
        local = 0;
    }
    auto f = dd::fields_of(dev);
    // An unchanged room returns 0 at once: no scene moves and no device-info publish.
    if (f.roomId == uint32_t(local)) {
        TAVO_LOGI("%s dev roomid is equal -->%d", mac, local);
        return 0;
    }
    // Passes f.mac, the device's own MAC, so the exact-match check in event_room_set_apply holds.
    // For UDP devices that call already moves the room scenes; udp_room_set is sent in addition.
    int r = event_room_set_apply(topic, f.mac, uint32_t(local));
    if (f.dev_type == DEV_TYPE_UDP) {
        if (auto fn = dd::hooks().udp_room_set)
            fn(dev, uint32_t(local));
        else
            dd::absent("device control");
    }
    return r;
}

// Handles a removal notice. The host's own MAC triggers host_deleted. An unknown MAC returns -1.
// Otherwise the device's schedules are cleared before it is released. Action 1 releases with
// TAVO_RELEASE_KEEP_UDP_CCU, and action 2 with TAVO_RELEASE_DELETE.
int notice_remove(const cJSON *detail, int action) {
    const char *mac = dd::text_of(detail, "mac");
    if (!mac) {
        TAVO_LOGW("json_mac is null or type is error");
        return -1;
    }
    const char *host = product_get_host_mac_str();
    if (host && std::strcmp(mac, host) == 0) return host_deleted();
    if (!product_get_subdev_form_host(mac)) return -1;
    if (auto fn = dd::hooks().schedules_clear)
        fn(mac);
    else
        dd::absent("schedule service");
    return event_device_release(mac, action == 1 ? TAVO_RELEASE_KEEP_UDP_CCU : TAVO_RELEASE_DELETE,
                                true);
}

}  // namespace

// Sets one device's room and moves its room scenes. Checks run in order: exact MAC match, then
// room range. Only after both pass is roomId swapped under dev->mtx.
int event_room_set_apply(const char *topic, const char *sub_mac, uint32_t room) {
    tavo_subdev_ptr dev = sub_mac ? product_get_subdev_form_host(sub_mac) : nullptr;
    // The look-up also finds a longer MAC that starts with a 12-character one: not this device.
    if (!dev || std::strcmp(dev->mac, sub_mac) != 0) {
        TAVO_LOGW("room set: device %s isn't exist", sub_mac ? sub_mac : "");
        return -1;
    }
    if (room > kRoomMax) {
        TAVO_LOGW("room id %u out of range, refused", room);
        return -1;
    }
    uint32_t old_room;
    dev_type_t type;
    {
        std::lock_guard lk(dev->mtx);
        old_room = dev->roomId;
        type = dev->dev_type;
        dev->roomId = room;
    }
    // Scenes are moved outside the device lock, and only when the room really changed.
    if (old_room != room) {
        if (type == DEV_TYPE_UDP) {
            room_scenes_move(dev, old_room, room);
        } else if (type == DEV_TYPE_LUMASET) {
            if (auto fn = dd::hooks().lumaset_room_move)
                fn(dev->mac, room);
            else
                dd::absent("lumaset control");
        }
    }
    // topic may be null. Only "room/set" and "/notice" topics publish device info, and they do so
    // even when the room did not change.
    if (topic && (starts(topic, "room/set") || starts(topic, "/notice")))
        event_pub_http_devinfo_publish(dev.get(), 0);
    return 0;
}

// Handles a direct room-set request for one sub-device.
int env_room_set_handle(const char *topic, cJSON *doc) {
    const char *sub = dd::text_of(doc, "subMac");
    const cJSON *room = dd::member(doc, "roomid");
    if (!sub || !cJSON_IsNumber(room)) {
        TAVO_LOGW("json_sub or json_roomid  is null!");
        return -1;
    }
    // The range is checked on the double before the cast, so -1 or 70000 are refused rather than
    // wrapped. A fraction such as 3.7 truncates to room 3.
    if (room->valuedouble < 0 || room->valuedouble > kRoomMax) {
        TAVO_LOGW("room id out of range, refused");
        return -1;
    }
    return event_room_set_apply(topic, sub, uint32_t(room->valuedouble));
}

// Sets a scene on a sub-device. The request must name this host's MAC; non-UDP targets are
// accepted with 0 and ignored.
int env_scene_set_handle(const char *, cJSON *doc) {
    const char *mac = dd::text_of(doc, "mac");
    const char *sub = dd::text_of(doc, "subMac");
    const cJSON *type = dd::member(doc, "type"), *cmd = dd::member(doc, "cmd"),
                *scene = dd::member(doc, "subSceneID"), *req_id = dd::member(doc, "reqId");
    uint32_t scene_id = 0;
    if (!mac || !sub || !type || !cmd || !cJSON_IsNumber(scene)) {
        TAVO_LOGW("mac or subMac or type or cmd or subSceneID is null");
        return -1;
    }
    if (!json_uint32(scene, &scene_id)) {
        TAVO_LOGW("subSceneID %g is no whole number 0..%u, refused", scene->valuedouble,
                  UINT32_MAX);
        return -1;
    }
    const char *home = product_get_mac_str();
    if (!home || std::strcmp(mac, home) != 0) {
        TAVO_LOGW("mac isn't this host:%s!", mac);
        return -1;
    }
    tavo_subdev_ptr dev = product_get_subdev_form_host(sub);
    if (!dev) {
        TAVO_LOGW("the target device [%s] isn't exit!", sub);
        return -1;
    }
    if (dd::type_of(dev) != DEV_TYPE_UDP) {
        TAVO_LOGI("the target device isn't UDP,ignore!");
        return 0;
    }
    // A string command is sent as its text, and any other JSON as its printed form. The same
    // applies to reqId.
    std::string cmd_text =
        cJSON_IsString(cmd) ? std::string(cmd->valuestring) : print_unformatted(cmd);
    std::string req_text =
        cJSON_IsString(req_id) ? std::string(req_id->valuestring) : print_unformatted(req_id);
    auto set = dd::hooks().udp_scene_set;
    int r = -1;
    if (set)
        r = set(dev, scene_id, cmd_text.c_str(), req_id ? req_text.c_str() : nullptr);
    else
        dd::absent("scene setting");
    // On failure, including a missing hook (r stays -1), a request that carried a reqId gets a
    // scene response. It is sent only if the id fits the command buffer.
    if (r != 0 && req_id && req_id_store(dev, req_id)) event_scene_rsp_publish(dev.get(), true);
    return r;
}

// Only numeric types act. Type 1 reloads the room list. Type 0 dispatches on action: 0 is a room
// move, and 1 or 2 is a removal. A non-number action becomes -1 and, like any other value, returns
// 0.
int env_notice_handle(const char *topic, cJSON *doc) {
    const cJSON *type = dd::member(doc, "type"), *action = dd::member(doc, "action"),
                *detail = dd::member(doc, "detail");
    if (!type || !action || !detail) {
        TAVO_LOGW("type_json or action_json or detail_json is null");
        return -1;
    }
    if (!cJSON_IsNumber(type)) return 0;
    const int a = cJSON_IsNumber(action) ? action->valueint : -1;
    if (type->valueint == 1) {
        auto fn = dd::hooks().room_list_reload;
        if (!fn) {
            dd::absent("redis room list");
            return -1;
        }
        return fn();
    }
    if (type->valueint != 0) return 0;
    if (a == 0) return notice_room(topic, detail);
    if (a == 1 || a == 2) return notice_remove(detail, a);
    return 0;
}

// Dispatch is by topic prefix. "roomInfoHttp" rebuilds the room table here; "checkDevHttp" goes to
// dev_check; every other topic goes to persistent_sync.
int env_http_relay_handle(const char *topic, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    if (starts(topic, "roomInfoHttp")) return room_table_set(plain);
    auto h = dd::hooks();
    const bool check = starts(topic, "checkDevHttp");
    // A reference into h, which stays alive for the rest of the call.
    const auto &fn = check ? h.dev_check : h.persistent_sync;
    if (!fn) {
        dd::absent(check ? "device check" : "persistent sync");
        return -1;
    }
    return fn(plain);
}

int env_bind_resp_handle(const char *topic, cJSON *doc) {
    auto fn = dd::hooks().scene_bind_resp;
    if (!fn) {
        dd::absent("scene bind response");
        return -1;
    }
    // The second argument is true only for "scene/bind/resp" topics.
    return fn(doc, starts(topic, "scene/bind/resp"));
}

int env_scene_touch_handle(const char *topic, cJSON *doc) {
    // "/linkpad2" topics pass only their plaintext; other topics pass the whole document.
    const cJSON *what = starts(topic, "/linkpad2") ? dd::member(doc, "plaintext") : doc;
    if (!what) {
        TAVO_LOGW("plaintext_json is null!");
        return -1;
    }
    auto fn = dd::hooks().scene_touch_push;
    if (!fn) {
        dd::absent("redis scene touch");
        return -1;
    }
    return fn(what);
}

int env_timerInfo_handle(const char *, cJSON *doc) {
    const cJSON *plain = dd::member(doc, "plaintext");
    if (!plain || !dd::text_of(doc, "mac") || !dd::member(doc, "sub")) {
        TAVO_LOGW("plaintext_json or mac_json or sub_json is null");
        return -1;
    }
    auto h = dd::hooks();
    if (!h.schedule_count || !h.schedule_add) {
        dd::absent("schedule service");
        return -1;
    }
    // Schedules are restored only into an empty schedule list. A non-empty list makes the whole
    // message a no-op returning 0, so a repeated restore does not add duplicates.
    if (h.schedule_count() != 0) {
        TAVO_LOGI("timer_app_list node size is not equal to 0,ignore");
        return 0;
    }
    const char *t = dd::text_of(plain, "t");
    const cJSON *list = dd::member(plain, "list");
    if (!t || std::strcmp(t, "Timedat") != 0 || !cJSON_IsArray(list)) {
        TAVO_LOGW("t isn't Timedat or list is not an array");
        return -1;
    }
    int ret = 0;
    const cJSON *item;
    // Entries with a missing or mistyped field, or an unregistered device, are skipped. A failed
    // add sets the result to -1, but the remaining entries are still added.
    cJSON_ArrayForEach(item, list) {
        const char *mac = dd::text_of(item, "mac");
        const cJSON *id = dd::member(item, "timeid"), *act = dd::member(item, "action"),
                    *mday = dd::member(item, "mday"), *hour = dd::member(item, "hour"),
                    *min = dd::member(item, "min"), *en = dd::member(item, "enable");
        if (!mac || !cJSON_IsNumber(id) || !act || !cJSON_IsNumber(mday) || !cJSON_IsNumber(hour) ||
            !cJSON_IsNumber(min) || !cJSON_IsNumber(en)) {
            TAVO_LOGW("mac or timeid or action or mday or hour or min or enable is NULL ");
            continue;
        }
        tavo_subdev_ptr dev = product_get_subdev_form_host(mac);
        if (!dev) continue;
        tavo_event_schedule_t s;
        s.timeid = id->valueint;
        s.mday = mday->valueint;
        s.hour = hour->valueint;
        s.min = min->valueint;
        s.enable = en->valueint;
        s.action = print_unformatted(act);
        // Marks schedules whose device is a central controller.
        s.central_control = dd::type_of(dev) == DEV_TYPE_CENTCTRL;
        if (h.schedule_add(dev, s) != 0) {
            TAVO_LOGW("%s add %d timer failed ", mac, s.timeid);
            ret = -1;
        }
    }
    return ret;
}
