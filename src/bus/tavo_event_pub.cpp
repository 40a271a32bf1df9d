// The host's event publications.
#include "bus/tavo_event_pub.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/tavo_aes.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_data_tool.h"
#include "link/tavo_socket.h"
#include "mqtt/local_mqtt_event.h"

namespace {

const char *str_or_empty(const char *s) {
    return s ? s : "";
}
std::string host_mac() {
    return str_or_empty(product_get_host_mac_str());
}
std::string home_mac() {
    return str_or_empty(product_get_mac_str());
}
std::string host_mid() {
    return str_or_empty(product_get_mid_str());
}

// A copy of a record's fields taken under its lock (`mac` never changes and needs none).
tavo_subdev_fields fields_of(const tavo_subdev_list *r) {
    // The cast copies only the tavo_subdev_fields base, so the mutex is not copied and the caller
    // gets a consistent snapshot it can read after the lock is released.
    std::lock_guard lk(r->mtx);
    return static_cast<const tavo_subdev_fields &>(*r);
}

std::string data_text(const std::vector<char> &buf) {
    if (buf.empty()) return {};  // never filled: no storage behind data()
    // strnlen caps the length at the buffer size, so a buffer with no terminator is taken whole
    // instead of being read past; {'a','b','\0','x'} gives "ab".
    return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

// Wraps `inner` and queues it; -1 when nothing was built or the queue refused.
int publish_envelope(const std::string &topic, const std::string &cid, int i,
                     const std::string &tcid, const std::string &inner, int retain) {
    // An empty result from the envelope builder counts as failure; otherwise the queue's own
    // return value is passed back unchanged.
    std::string env = event_msg_package_aseemble(cid.c_str(), i, tcid.c_str(), 0, inner.c_str());
    if (env.empty()) {
        TAVO_LOGW("msg_json json is null");
        return -1;
    }
    return mqtt_event_publish(topic.c_str(), env.c_str(), env.size(), retain);
}

// Payload layer around `plaintext`, then the envelope.
int publish_payload(const std::string &topic, const std::string &mac, const std::string &sub,
                    const std::string &mid, const cJSON *plaintext, const std::string &cid, int i,
                    const std::string &tcid, int retain) {
    // The payload object is serialized without formatting and becomes the envelope's inner text,
    // so the two layers nest: envelope around payload around plaintext.
    auto payload = event_msg_payload_aseemble(mac.c_str(), sub.c_str(), mid.c_str(), plaintext);
    if (!payload) {
        TAVO_LOGW("pload json is null");
        return -1;
    }
    return publish_envelope(topic, cid, i, tcid, print_unformatted(payload.get()), retain);
}

// "a/b/c" from levels that are MACs; empty (and a W line) when one is refused.
std::string mac_topic(const char *prefix, std::initializer_list<std::string> macs) {
    // Each level is checked before it is appended, and the prefix doubles as the label in the
    // warning; mac_topic("devinfo", {"AABBCCDDEEFF", "112233445566"}) gives
    // "devinfo/AABBCCDDEEFF/112233445566", while a level of 11 characters returns "".
    std::string t = prefix;
    for (const auto &m : macs) {
        if (!event_topic_mac_ok(m.c_str(), prefix)) return {};
        t += "/" + m;
    }
    return t;
}

// Wraps one text into a one-element array, the form event_type_1_publish uses when cols and data
// are not given as JSON arrays.
cJSON *array_of_text(const char *s) {
    cJSON *a = cJSON_CreateArray();
    cJSON_AddItemToArray(a, cJSON_CreateString(s));
    return a;
}

// The 13 positional items of a device record.
cJSON *infolist_of(const tavo_subdev_fields &f) {
    // Readers see these items by position only, so the order here is the format; a record without
    // devExt still fills its slot with "" so that later items keep their places.
    cJSON *a = cJSON_CreateArray();
    cJSON_AddItemToArray(a, cJSON_CreateString(f.mac));
    cJSON_AddItemToArray(a, cJSON_CreateString(f.mid));
    cJSON_AddItemToArray(a, cJSON_CreateNumber(f.macId));
    cJSON_AddItemToArray(a, cJSON_CreateNumber(f.dev_type));
    cJSON_AddItemToArray(a, cJSON_CreateNumber(f.roomId));
    cJSON_AddItemToArray(a, cJSON_CreateString(f.hid));
    cJSON_AddItemToArray(a, cJSON_CreateString(f.ver));
    cJSON_AddItemToArray(a, cJSON_CreateString(f.vender));
    cJSON_AddItemToArray(a, cJSON_CreateString(f.key));
    cJSON_AddItemToArray(a, cJSON_CreateString(f.name));
    cJSON_AddItemToArray(a, cJSON_CreateString(f.devExt ? f.devExt->c_str() : ""));
    cJSON_AddItemToArray(a, cJSON_CreateString(f.noteName));
    cJSON_AddItemToArray(a, cJSON_CreateNumber(f.f_register));
    return a;
}

int type7_fields(const std::string &dev_mac, const tavo_subdev_fields &sf, int newly,
                 const char *topic, int retain) {
    // An empty dev_mac falls back to the home MAC. With no topic the default is devinfo/<mac>/<sub
    // MAC> and the envelope's number is 1; with a topic from the caller it is 0.
    std::string mac = dev_mac.empty() ? home_mac() : dev_mac;
    std::string t = topic ? std::string(topic) : mac_topic("devinfo", {mac, sf.mac});
    if (t.empty()) return -1;
    tavo_cjson_ptr plain(cJSON_CreateObject());
    if (!plain) {
        TAVO_LOGW("create json failed");
        return -1;
    }
    cJSON_AddStringToObject(plain.get(), "t", "devinfo");
    // Any nonzero newly is sent as 1.
    cJSON_AddNumberToObject(plain.get(), "newly", newly ? 1 : 0);
    cJSON_AddItemToObject(plain.get(), "infolist", infolist_of(sf));
    return publish_payload(t, mac, sf.mac, sf.mid, plain.get(), host_mac(), topic ? 0 : 1, sf.mac,
                           retain);
}

// Copies `src` into a fixed field; false (nothing copied) when it does not fit.
template <size_t N, size_t M>
bool copy_field(char (&dst)[N], const char (&src)[M]) {
    // n >= M means the source had no terminator inside its M bytes; n >= N means the text plus its
    // terminator will not fit. With N = 8, a 7-character source is copied (8 bytes with the NUL)
    // and an 8-character one is refused, leaving dst untouched.
    size_t n = strnlen(src, M);
    if (n >= N || n >= M) return false;  // too long, or not terminated
    // n + 1 bytes are copied so the terminator comes along.
    memcpy(dst, src, n + 1);
    return true;
}

std::string cid_for(const std::string &sub_mac) {
    std::string home = home_mac();
    // A record carrying the home MAC is sent under that MAC; every other record is sent under the
    // host MAC.
    return sub_mac == home ? home : host_mac();
}

// The stored status of a record: its "jsonStatus" member when present, else the whole document.
tavo_cjson_ptr stored_status(const tavo_subdev_fields &f) {
    // Parse failure, including an empty data buffer, gives null, and callers treat that as "no
    // status".
    tavo_cjson_ptr root(cJSON_Parse(data_text(f.data).c_str()));
    if (!root) return nullptr;
    cJSON *js = cJSON_GetObjectItem(root.get(), "jsonStatus");
    // The member belongs to root, which is released when this returns, so a deep copy is returned
    // instead.
    if (js) return tavo_cjson_ptr(cJSON_Duplicate(js, 1));
    return root;
}

// MACs waiting for a delayed room/set publication; mu guards macs.
struct room_delay_state {
    std::mutex mu;
    std::vector<std::string> macs;
};
room_delay_state &room_delay() {
    // Allocated once and never freed, so it stays valid through static destruction for any late
    // caller.
    static auto *s = new room_delay_state;
    return *s;
}

}  // namespace

bool event_topic_mac_ok(const char *mac, const char *what) {
    size_t n = mac ? strnlen(mac, 64) : 0;
    // A MAC is accepted as a topic level only if it has 12 to 16 characters and contains none of
    // '/', '+' or '#', the MQTT level separator and wildcards. A null MAC gives n = 0 and is
    // refused before strpbrk can see it.
    if (n < 12 || n > 16 || strpbrk(mac, "/+#")) {
        TAVO_LOGW("%s: mac \"%s\" cannot stand in a topic", what, mac ? mac : "(null)");
        return false;
    }
    return true;
}

// ---- builders

int event_type_0_publish(const char *topic, const tavo_subdev_list *dev,
                         const tavo_subdev_list *sub, const char *plaintext, int retain) {
    if (!topic || !plaintext) {
        TAVO_LOGW("topic or plaintext is null");
        return -1;
    }
    // Text that is not JSON is sent as a JSON string, so "hello" travels as "\"hello\"".
    tavo_cjson_ptr plain(cJSON_Parse(plaintext));
    if (!plain) plain.reset(cJSON_CreateString(plaintext));
    if (!plain) {
        TAVO_LOGW("create json failed");
        return -1;
    }
    // mac is read without the lock because it never changes; mid is copied under the lock. Without
    // dev the payload names the host, and without sub it names the host's mid.
    std::string mac = dev ? dev->mac : host_mac();
    std::string sub_mac = sub ? sub->mac : "";
    std::string mid = sub ? std::string(fields_of(sub).mid) : host_mid();
    // Only the "soUpdateRes" topic gets envelope number 1; every other topic gets 0.
    int i = strcmp(topic, "soUpdateRes") == 0 ? 1 : 0;
    // The envelope names this host as its sender: a parent's MAC there would make every reader
    // (this host after a restart included) open it with that device's key.
    return publish_payload(topic, mac, sub_mac, mid, plain.get(), host_mac(), i, sub_mac, retain);
}

int event_type_1_publish(const char *topic, const char *cols, const char *dat_str, int dat_int,
                         const char *sub_mac) {
    if (!topic || !cols) {
        TAVO_LOGW("topic or cols is null");
        return -1;
    }
    // dat_str may be null; jd then stays null and counts as "not an array".
    tavo_cjson_ptr jc(cJSON_Parse(cols));
    tavo_cjson_ptr jd(dat_str ? cJSON_Parse(dat_str) : nullptr);
    bool ca = jc && cJSON_IsArray(jc.get());
    bool da = jd && cJSON_IsArray(jd.get());
    // cols and data must both be JSON arrays or both not be. cols "[\"a\",\"b\"]" with a null
    // dat_str, or cols "[1]" with dat_str "x", is refused here.
    if (ca != da) {
        TAVO_LOGW("parameter type illegal");
        return -1;
    }
    // In the non-array case each text becomes a one-element array: cols "matching" and dat_str
    // "matched" become ["matching"] and ["matched"]. With a null dat_str the data becomes
    // [dat_int].
    if (!ca) {
        jc.reset(array_of_text(cols));
        jd.reset(dat_str ? array_of_text(dat_str) : cJSON_CreateArray());
        if (!dat_str) cJSON_AddItemToArray(jd.get(), cJSON_CreateNumber(dat_int));
    }
    auto plain = event_msg_plaintext_aseemble(jc.get(), jd.get());
    if (!plain) {
        TAVO_LOGW("create json failed");
        return -1;
    }
    std::string host = host_mac();
    std::string sub = str_or_empty(sub_mac);
    // The host MAC serves as both the payload's MAC and the envelope's sender; the sub MAC (""
    // when null) is also used as the target, and the message is never retained.
    return publish_payload(topic, host, sub, host_mid(), plain.get(), host, 0, sub, 0);
}

int event_type_7_publish(const tavo_subdev_list *dev, const tavo_subdev_list *sub, int newly,
                         const char *topic, int retain) {
    if (!sub) {
        TAVO_LOGW("pload json is null");
        return -1;
    }
    // The parent's MAC is read without the lock, while the sub's fields come from a locked copy.
    return type7_fields(dev ? dev->mac : "", fields_of(sub), newly, topic, retain);
}

// ---- column/value events

int event_host_publish(const char *cols, const char *dat_str, int dat_int) {
    if (!cols) {
        TAVO_LOGW("cols is null");
        return -1;
    }
    // The "/host" column/value event; the same shape is used for "/parameter" and "/subDevList"
    // below.
    return event_type_1_publish("/host", cols, dat_str, dat_int, nullptr);
}

int event_parameter_publish(const char *cols, const char *dat_str, int dat_int) {
    if (!cols) {
        TAVO_LOGW("cols is null");
        return -1;
    }
    return event_type_1_publish("/parameter", cols, dat_str, dat_int, nullptr);
}

int event_subDevList_publish(const char *cols, const char *dat_str, int dat_int) {
    if (!cols) {
        TAVO_LOGW("cols is null");
        return -1;
    }
    return event_type_1_publish("/subDevList", cols, dat_str, dat_int, nullptr);
}

int uds_subdev_status_check_publish(int dev_type, const char *cols, const char *sub_mac) {
    const char *topic = nullptr;
    // 485 and MJGATEWAY devices share one topic. Any type not listed here returns 0 without
    // publishing, so the caller sees success.
    switch (dev_type) {
        case DEV_TYPE_CAN:
            topic = "can/check";
            break;
        case DEV_TYPE_485:
        case DEV_TYPE_MJGATEWAY:
            topic = "485/check";
            break;
        case DEV_TYPE_LUMASET:
            topic = "lumaset/check";
            break;
        case DEV_TYPE_OPGATEWAY:
            topic = "opGateway/check";
            break;
        case DEV_TYPE_OPDEV:
            topic = "opDevices/check";
            break;
        default:
            return 0;
    }
    // A null dat_str with dat_int 1 makes the data [1] against the given cols.
    return event_type_1_publish(topic, cols, nullptr, 1, sub_mac);
}

int event_match_state_publish() {
    // Sent as cols ["matching"] with data ["matched"] or ["unmatch"].
    return event_host_publish("matching", product_get_match_status() ? "matched" : "unmatch", 0);
}

// ---- device records

int event_pub_http_devinfo_publish(const tavo_subdev_list *sub, int newly) {
    if (!sub) return -1;
    // Uses the devInfoHttp/<home>/<sub> topic, so type7_fields sets envelope number 0; the message
    // is retained.
    std::string t = mac_topic("devInfoHttp", {home_mac(), sub->mac});
    return t.empty() ? -1 : event_type_7_publish(nullptr, sub, newly, t.c_str(), 1);
}

int event_subsub_devinfo_publish(const tavo_subdev_list *parent, const tavo_subdev_list *sub) {
    if (!parent || !sub) return -1;
    // The parent's MAC goes into the payload while the topic still uses the home MAC; newly is
    // always 0.
    std::string t = mac_topic("devInfoHttp", {home_mac(), sub->mac});
    return t.empty() ? -1 : event_type_7_publish(parent, sub, 0, t.c_str(), 1);
}

int event_sub_devinfo_publish(const tavo_subdev_list *sub, int newly) {
    // Null topic, so the default devinfo/<home>/<sub> topic is used with envelope number 1,
    // retained.
    return event_type_7_publish(nullptr, sub, newly, nullptr, 1);
}

int event_virtual_devinfo_publish(const tavo_subdev_list *sub) {
    // Always reported as newly added and never retained.
    return event_type_7_publish(nullptr, sub, 1, nullptr, 0);
}

int event_syncAckHttp_devListPush_publish(const tavo_subdev_list *sub, int /*newly*/) {
    if (!sub) return -1;
    std::string t = mac_topic("syncAckHttp", {sub->mac});
    // The topic carries only the sub's MAC, and newly is always sent as 0 whatever the caller
    // passed.
    return t.empty() ? -1 : event_type_7_publish(nullptr, sub, 0, t.c_str(), 0);
}

int event_opDevices_info_publish(const tavo_subdev_list *parent, const tavo_subdev_list *sub,
                                 int type, int newly) {
    if (!sub) return -1;
    std::string t;
    // An opGateway record always goes to one fixed topic; an opDevices record gets its own MAC as
    // a level. Any other type is refused.
    if (type == DEV_TYPE_OPGATEWAY)
        t = "opGateway/subInfo";
    else if (type == DEV_TYPE_OPDEV)
        t = mac_topic("opDevices/subInfo", {sub->mac});
    else {
        TAVO_LOGW("parameter type illegal");
        return -1;
    }
    return t.empty() ? -1 : event_type_7_publish(parent, sub, newly, t.c_str(), 1);
}

int event_syncAckHttp_subdev_info_publish(const tavo_subdev_info *info) {
    if (!info) return -1;
    tavo_subdev_fields f;
    // Each text field must fit with its terminator, or the entry is dropped as a whole. Fields not
    // copied here keep whatever a default-constructed tavo_subdev_fields holds.
    if (!copy_field(f.mac, info->mac) || !copy_field(f.mid, info->mid) ||
        !copy_field(f.hid, info->hid) || !copy_field(f.ver, info->ver) ||
        !copy_field(f.vender, info->vender) || !copy_field(f.key, info->key) ||
        !copy_field(f.name, info->name)) {
        // %.16s bounds the printed MAC, since it may be the field that failed for lacking a
        // terminator.
        TAVO_LOGW("linking entry does not fit a device record: %.16s", info->mac);
        return -1;
    }
    f.macId = info->macId;
    f.roomId = info->roomId;
    f.dev_type = info->dev_type;
    f.online = info->online;
    std::string t = mac_topic("syncAckHttp", {f.mac});
    // The empty dev MAC makes type7_fields use the home MAC in the payload.
    return t.empty() ? -1 : type7_fields("", f, 0, t.c_str(), 0);
}

int event_syncAckHttp_send(bool registered, tavo_subdev_info_list *list, int kind) {
    int r = 0;
    // Registered mode walks a snapshot of the live device list; otherwise it walks the given info
    // list. Entries for which product_dev_type_isPaired returns nonzero are skipped. A failed
    // publish sets the result to -1, but the walk still continues.
    if (registered) {
        for (const auto &rec : product_devlist_snapshot()) {
            if (!rec) continue;
            auto f = fields_of(rec.get());
            if (product_dev_type_isPaired(f.dev_type, kind, f.mid) != 0) continue;
            if (event_syncAckHttp_devListPush_publish(rec.get(), 0) != 0) r = -1;
        }
        return r;
    }
    if (!list) {
        TAVO_LOGW("dev or list is NULL");
        return -1;
    }
    for (const auto &info : product_subdev_info_list_snapshot(list)) {
        if (product_dev_type_isPaired(info.dev_type, kind, info.mid) != 0) continue;
        if (event_syncAckHttp_subdev_info_publish(&info) != 0) r = -1;
    }
    return r;
}

// ---- plaintext events

namespace {
// Builds {"t":"roomList","roomList":<parsed list>} on <prefix>/<home MAC> and passes it as text to
// event_type_0_publish, which parses it again. The message is retained.
int room_list_publish(const char *prefix, const char *roomlist) {
    if (!roomlist) {
        TAVO_LOGW("topic or plaintext is null");
        return -1;
    }
    std::string t = mac_topic(prefix, {home_mac()});
    if (t.empty()) return -1;
    tavo_cjson_ptr plain(cJSON_CreateObject());
    cJSON_AddStringToObject(plain.get(), "t", "roomList");
    cJSON *list = cJSON_Parse(roomlist);
    if (!list) {
        TAVO_LOGW("create json failed");
        return -1;
    }
    // From here on plain owns the parsed list; on the earlier parse failure nothing had been
    // added.
    cJSON_AddItemToObject(plain.get(), "roomList", list);
    return event_type_0_publish(t.c_str(), nullptr, nullptr, print_unformatted(plain.get()).c_str(),
                                1);
}
}  // namespace

int event_roomListInfo_publish(const char *roomlist) {
    return room_list_publish("roominfo", roomlist);
}

int event_roomInfoHttp_publish(const char *roomlist) {
    return room_list_publish("roomInfoHttp", roomlist);
}

int event_event_persistent_publish(const tavo_subdev_list *dev, const tavo_subdev_list *sub) {
    if (!sub) return -1;
    if (!event_topic_mac_ok(sub->mac, "store4massage/event")) return -1;
    tavo_cjson_ptr arr(cJSON_CreateArray());
    // Event names longer than TAVO_EVENT_BUF_SIZE are left out of the array; the rest keep their
    // order.
    for (const auto &name : product_subsubdev_events_get(sub))
        if (name.size() <= TAVO_EVENT_BUF_SIZE)
            cJSON_AddItemToArray(arr.get(), cJSON_CreateString(name.c_str()));
    // Built directly rather than through mac_topic because the prefix holds a slash; the MAC was
    // checked just above.
    std::string t = std::string("store4massage/event/") + sub->mac;
    return event_type_0_publish(t.c_str(), dev, sub, print_unformatted(arr.get()).c_str(), 1);
}

int event_scene_rsp_publish(const tavo_subdev_list *sub, bool failed) {
    if (!sub) return -1;
    auto f = fields_of(sub);
    // The reqId comes from the record's stored binCmd, which must parse as a JSON object. Without
    // it no response is sent.
    tavo_cjson_ptr cmd(cJSON_Parse(data_text(f.binCmd).c_str()));
    cJSON *req = cmd ? cJSON_GetObjectItem(cmd.get(), "reqId") : nullptr;
    if (!req) {
        TAVO_LOGW("Haven't reqId");
        return -1;
    }
    tavo_cjson_ptr plain(cJSON_CreateObject());
    cJSON_AddItemToObject(plain.get(), "reqId", cJSON_Duplicate(req, 1));
    // r is 500 when the scene failed and 200 otherwise.
    cJSON_AddNumberToObject(plain.get(), "r", failed ? 500 : 200);
    return event_type_0_publish("scene/resp", nullptr, nullptr,
                                print_unformatted(plain.get()).c_str(), 0);
}

int event_update_roomId_publish(const cJSON *json) {
    if (!json) {
        TAVO_LOGW("topic or plaintext is null");
        return -1;
    }
    return event_type_0_publish("/updateRoomId", nullptr, nullptr, print_unformatted(json).c_str(),
                                0);
}

int event_soUpdateRes_publish(int res) {
    // Text such as {"r":3}; the soUpdateRes topic gives this envelope number 1 in
    // event_type_0_publish.
    std::string plain = "{\"r\":" + std::to_string(res) + "}";
    return event_type_0_publish("soUpdateRes", nullptr, nullptr, plain.c_str(), 0);
}

int publish_groupCtrl_event(const char *text) {
    return event_type_0_publish("/GroupCtrl", nullptr, nullptr, text, 0);
}

int cloud_backup_result(int r, const char *fileId) {
    tavo_cjson_ptr plain(cJSON_CreateObject());
    cJSON_AddNumberToObject(plain.get(), "r", r);
    cJSON_AddStringToObject(plain.get(), "fileId", str_or_empty(fileId));
    cJSON_AddStringToObject(plain.get(), "t", "cloudReplaceRes");
    return event_type_0_publish("restore/cloud/result", nullptr, nullptr,
                                print_unformatted(plain.get()).c_str(), 0);
}

int event_failDevHttp_publish(int kind, const char *requestId) {
    tavo_cjson_ptr plain(cJSON_CreateObject());
    cJSON_AddStringToObject(plain.get(), "t", "CheckRes");
    cJSON *online = nullptr, *offline;
    // Kind 0 splits devices into "online" and "offline". Any other kind fills only "failDev", and
    // since online stays null, online devices are left out there.
    if (kind == 0) {
        online = cJSON_AddArrayToObject(plain.get(), "online");
        offline = cJSON_AddArrayToObject(plain.get(), "offline");
    } else {
        offline = cJSON_AddArrayToObject(plain.get(), "failDev");
    }
    const std::string host = host_mac(), home = home_mac();
    for (const auto &rec : product_devlist_snapshot()) {
        if (!rec) continue;
        auto f = fields_of(rec.get());
        // NONE and MINIPRO records are never listed, and neither is a record carrying the host or
        // home MAC.
        if (f.dev_type == DEV_TYPE_NONE || f.dev_type == DEV_TYPE_MINIPRO) continue;
        if (host == f.mac || home == f.mac) {
            TAVO_LOGW("why the subList have host info %s??????", f.mac);
            continue;
        }
        cJSON *to = f.online ? online : offline;
        if (to) cJSON_AddItemToArray(to, cJSON_CreateString(f.mac));
    }
    cJSON_AddStringToObject(plain.get(), "requestId", str_or_empty(requestId));
    return event_type_0_publish("checkDevAckHttp", nullptr, nullptr,
                                print_unformatted(plain.get()).c_str(), 0);
}

int publish_cbackup_restart_event() {
    tavo_cjson_ptr plain(cJSON_CreateObject());
    cJSON_AddStringToObject(plain.get(), "t", "appInfo");
    cJSON *backup = cJSON_AddObjectToObject(plain.get(), "cloudBackup");
    cJSON_AddNumberToObject(backup, "cloud_backup_sw", product_get_cloud_backup_sw());
    cJSON_AddStringToObject(backup, "cloud_backup_time",
                            str_or_empty(product_get_cloud_backup_time()));
    cJSON *restart = cJSON_AddObjectToObject(plain.get(), "restart");
    cJSON_AddNumberToObject(restart, "restart_timer_sw", product_get_restart_sw());
    cJSON *info = cJSON_AddObjectToObject(restart, "restart_timer_info");
    // Pairs each published name with the key passed to product_get_restart_time_info.
    const std::pair<const char *, const char *> parts[] = {{"restart_month", "month"},
                                                           {"restart_day", "day"},
                                                           {"restart_hour", "hour"},
                                                           {"restart_min", "minutes"}};
    for (const auto &[name, key] : parts)
        cJSON_AddNumberToObject(info, name, product_get_restart_time_info(key));
    cJSON_AddNumberToObject(info, "restart_interval", product_get_restart_interval());
    return event_type_0_publish("/appInsInfo", nullptr, nullptr,
                                print_unformatted(plain.get()).c_str(), 1);
}

// ---- direct envelopes

int event_host_onlinesub_publish() {
    // Joins the MACs of online devices with '|': A and B give "A|B", and none give "". The result
    // is sent as a JSON string.
    const std::string host = host_mac();
    std::string joined;
    for (const auto &rec : product_devlist_snapshot()) {
        // Comparing mac needs no lock; the online state and type come from the locked copy.
        if (!rec || host == rec->mac) continue;
        auto f = fields_of(rec.get());
        if (!f.online || f.dev_type == DEV_TYPE_NONE || f.dev_type == DEV_TYPE_MINIPRO) continue;
        if (!joined.empty()) joined += "|";
        joined += f.mac;
    }
    tavo_cjson_ptr plain(cJSON_CreateString(joined.c_str()));
    return publish_payload("/onlineSub", home_mac(), "", host_mid(), plain.get(), host, 0, "", 0);
}

int event_room_set_publish(const char *mid, const char *sub_mac, uint32_t room) {
    if (!sub_mac) return -1;
    tavo_cjson_ptr doc(cJSON_CreateObject());
    cJSON_AddStringToObject(doc.get(), "mac", home_mac().c_str());
    cJSON_AddStringToObject(doc.get(), "subMac", sub_mac);
    cJSON_AddStringToObject(doc.get(), "mid", str_or_empty(mid));
    cJSON_AddNumberToObject(doc.get(), "roomid", room);
    // Sent as a bare envelope without the payload layer, from the host MAC to the sub MAC, never
    // retained.
    return publish_envelope("room/set", host_mac(), 0, sub_mac, print_unformatted(doc.get()), 0);
}

int event_room_set_delay_publish(const char *sub_mac, bool send_now) {
    auto &s = room_delay();
    std::lock_guard lk(s.mu);
    // Only MACs that currently have a record are queued, at most TAVO_SUBDEV_MAX of them and each
    // only once. The lock is held through the publishing below, so queueing waits while a flush is
    // running.
    if (sub_mac && product_get_subdev_form_host(sub_mac) && s.macs.size() < TAVO_SUBDEV_MAX) {
        bool known = false;
        for (const auto &m : s.macs) known = known || m == sub_mac;
        if (!known) s.macs.emplace_back(sub_mac);
    }
    // Calls with A then B then A again, followed by one call with send_now, queue [A, B] and send
    // two room/set messages.
    if (!send_now) return 0;
    int r = 0;
    for (const auto &m : s.macs) {
        // The record is looked up again when sending, so the current mid and roomId go out. A MAC
        // whose record is gone is skipped, but it is still cleared from the queue.
        auto rec = product_get_subdev_form_host(m.c_str());
        if (!rec) continue;
        auto f = fields_of(rec.get());
        if (event_room_set_publish(f.mid, f.mac, f.roomId) != 0) r = -1;
    }
    s.macs.clear();
    return r;
}

int event_switch_bind_publish(const cJSON *json) {
    if (!json) {
        TAVO_LOGW("topic or plaintext is null");
        return -1;
    }
    // The caller's JSON is used as the plaintext as it is, under the home MAC and host mid.
    return publish_payload("switchBindRes", home_mac(), "", host_mid(), json, host_mac(), 0, "", 0);
}

int event_device_event_publish(const tavo_subdev_list *dev, const tavo_subdev_list *sub,
                               const char *event_text) {
    if (!sub || !event_text) {
        TAVO_LOGW("topic or plaintext is null");
        return -1;
    }
    std::string t = mac_topic("device/event", {sub->mac});
    if (t.empty()) return -1;
    // Unlike event_type_0_publish, text that is not JSON is refused here rather than sent as a
    // string.
    tavo_cjson_ptr ev(cJSON_Parse(event_text));
    if (!ev) {
        TAVO_LOGW("create json failed");
        return -1;
    }
    std::string mac = dev ? dev->mac : host_mac();
    // Without dev the payload names the host; the message is retained on device/event/<sub MAC>.
    return publish_payload(t, mac, sub->mac, fields_of(sub).mid, ev.get(), host_mac(), 0, sub->mac,
                           1);
}

int event_sub_subdev_status_publish(const tavo_subdev_list *parent, const tavo_subdev_list *sub) {
    if (!parent || !sub) return -1;
    auto f = fields_of(sub);
    // The sub's stored data must be JSON. The parent's MAC is both the payload MAC and the
    // envelope sender, and the target is left empty.
    tavo_cjson_ptr st(cJSON_Parse(data_text(f.data).c_str()));
    if (!st) {
        TAVO_LOGW("create json failed");
        return -1;
    }
    return publish_payload("lock/status", parent->mac, f.mac, f.mid, st.get(), parent->mac, 0, "",
                           0);
}

// ---- device status and control

int even_dev_ctrl_publish(const tavo_subdev_list *sub, int kind) {
    if (!sub) return -1;
    auto f = fields_of(sub);
    const std::string home = home_mac();
    const std::string cid = cid_for(f.mac);
    switch (kind) {
        case UDS_TYPE_STATUS: {
            // Uses jsonStatus when present, else the whole stored document. An "opt" member
            // selects the opt/p pair; otherwise cols/dat is used.
            auto st = stored_status(f);
            if (!st) {
                TAVO_LOGW("%s has no status data", f.mac);
                return -1;
            }
            bool opt = cJSON_HasObjectItem(st.get(), "opt");
            cJSON *cols = cJSON_GetObjectItem(st.get(), opt ? "opt" : "cols");
            cJSON *dat = cJSON_GetObjectItem(st.get(), opt ? "p" : "dat");
            auto plain = event_msg_plaintext_aseemble(cols, dat);
            if (!plain) {
                TAVO_LOGW("create json failed");
                return -1;
            }
            cJSON_AddNumberToObject(plain.get(), "r", 200);
            cJSON_AddStringToObject(plain.get(), "t", "dat");
            cJSON_AddStringToObject(plain.get(), "mid", f.mid);
            cJSON_AddStringToObject(plain.get(), "mac", f.mac);
            std::string t = mac_topic("/jsonStatus", {home, f.mac});
            if (t.empty()) return -1;
            // The plaintext goes straight into the envelope with no payload layer, on
            // /jsonStatus/<home>/<sub MAC>.
            return publish_envelope(t, cid, 0, f.mac, print_unformatted(plain.get()), 0);
        }
        case UDS_TYPE_CTRL:
            // Forwards the record's stored binCmd text as the command.
            return even_dev_cmd_publish(sub, data_text(f.binCmd));
        case UDS_TYPE_CALCULATIONSTATUS:
        case UDS_TYPE_STATUS_MQTT: {
            // Here opt and p are read from the top level of the stored data, not from jsonStatus,
            // and both must be arrays.
            tavo_cjson_ptr st(cJSON_Parse(data_text(f.data).c_str()));
            cJSON *opt = st ? cJSON_GetObjectItem(st.get(), "opt") : nullptr;
            cJSON *p = st ? cJSON_GetObjectItem(st.get(), "p") : nullptr;
            if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
                TAVO_LOGW("%s has no \"opt\"/\"p\" status", f.mac);
                return -1;
            }
            tavo_cjson_ptr plain(cJSON_CreateObject());
            cJSON_AddStringToObject(plain.get(), "t", "dat");
            if (kind == UDS_TYPE_STATUS_MQTT) {
                cJSON_AddItemToObject(plain.get(), "cols", cJSON_Duplicate(opt, 1));
                cJSON_AddItemToObject(plain.get(), "dat", cJSON_Duplicate(p, 1));
                // A host-type record carrying the home MAC publishes under /jsonStatus/<home>
                // alone; every other record gets its own MAC as a second level.
                bool own = f.dev_type == DEV_TYPE_HOST && home == f.mac;
                std::string t = own ? mac_topic("/jsonStatus", {home})
                                    : mac_topic("/jsonStatus", {home, f.mac});
                if (t.empty()) return -1;
                return publish_envelope(t, cid, 0, f.mac, print_unformatted(plain.get()), 0);
            }
            static const char *const kKept[] = {"PVGenedPwt", "PSSGoCPwt",  "PVPwtGen",
                                                "PSSPwtGen",  "PSSPwtCons", "QuantityElectricity"};
            cJSON *cols = cJSON_AddArrayToObject(plain.get(), "cols");
            cJSON *dat = cJSON_AddArrayToObject(plain.get(), "dat");
            // Items are paired by index up to the shorter array, and only names in kKept survive.
            // opt ["PVPwtGen","X"] with p [5,7] gives cols ["PVPwtGen"] and dat [5].
            int n = std::min(cJSON_GetArraySize(opt), cJSON_GetArraySize(p));
            for (int k = 0; k < n; ++k) {
                const char *name = cJSON_GetStringValue(cJSON_GetArrayItem(opt, k));
                if (!name) continue;
                for (const char *kept : kKept) {
                    if (strcmp(name, kept) != 0) continue;
                    cJSON_AddItemToArray(cols, cJSON_CreateString(name));
                    cJSON_AddItemToArray(dat, cJSON_Duplicate(cJSON_GetArrayItem(p, k), 1));
                }
            }
            // If no name was kept, nothing is published.
            if (cJSON_GetArraySize(cols) == 0) return -1;
            std::string t = mac_topic("calculationstatus", {f.mac});
            if (t.empty()) return -1;
            // cid is used as both the payload MAC and the envelope sender here.
            return publish_payload(t, cid, f.mac, f.mid, plain.get(), cid, 0, f.mac, 0);
        }
        default:
            TAVO_LOGW("parameter type illegal");
            return -1;
    }
}

int even_dev_cmd_publish(const tavo_subdev_list *sub, const std::string &cmd) {
    if (!sub) return -1;
    auto f = fields_of(sub);
    // The command must parse as JSON, but it is the original text, not a reprint, that is
    // encrypted with the record's key.
    tavo_cjson_ptr j(cJSON_Parse(cmd.c_str()));
    if (!j) {
        TAVO_LOGW("dev_info->binCmd is NULL!");
        return -1;
    }
    std::string t = mac_topic("/jsonRequest", {home_mac(), f.mac});
    if (t.empty()) return -1;
    auto wire = tavo_aes_encrypt_str(f.key, cmd);
    if (!wire) {
        // The key goes through tavo_log_secret before it is logged.
        TAVO_LOGW("aes encrypt fail,pack is %s,random_key is %s", cmd.c_str(),
                  tavo_log_secret(f.key).c_str());
        return -1;
    }
    // Envelope number 2 marks this path; the target is the sub MAC.
    return publish_envelope(t, cid_for(f.mac), 2, f.mac, *wire, 0);
}

int even_dev_ctrl_publish(const char *text, int kind) {
    // Only the two timer kinds are accepted by this text overload.
    if (kind != UDS_TYPE_TIMER_BROACSAST && kind != UDS_TYPE_TIMERINFO) {
        TAVO_LOGW("parameter type illegal");
        return -1;
    }
    tavo_cjson_ptr doc(text ? cJSON_Parse(text) : nullptr);
    if (!doc) {
        TAVO_LOGW("the broadcast text cjson parse fail!!!!!!!!!!!!!");
        return -1;
    }
    const bool info = kind == UDS_TYPE_TIMERINFO;
    std::string t = mac_topic(info ? "TimerInfo" : "TimerBroadcast", {home_mac()});
    if (t.empty()) return -1;
    const std::string host = host_mac();
    // The stored schedule list is restored only when it names the home host.
    const std::string owner = info && !home_mac().empty() ? home_mac() : host;
    return publish_payload(t, owner, "", "", doc.get(), host, 0, "", info ? 1 : 0);
}

// ---- Unix-socket bus

int event_pub_http_deldevinfo_publish(const char *sub_mac) {
    // A null sub_mac becomes "", which fails the MAC check, so nothing is sent.
    std::string t = mac_topic("delDevInfoHttp", {home_mac(), str_or_empty(sub_mac)});
    if (t.empty()) return -1;
    tavo_cjson_ptr plain(cJSON_CreateObject());
    auto payload = event_msg_payload_aseemble(home_mac().c_str(), sub_mac, "", plain.get());
    // The frame goes over the Unix-socket bus through event_publish, not through
    // mqtt_event_publish, and carries an empty payload object.
    auto frame = event_msg_send_aseemble(0, t.c_str(), payload.get(), "host", "data", false);
    if (!frame) {
        TAVO_LOGW("msg_json json is null");
        return -1;
    }
    std::string text = print_unformatted(frame.get());
    return event_publish(text.c_str(), text.size());
}

// ---- answers to requests that came over the event bus

int event_answer_send(const char *data, size_t size, const dev_socket_t &info) {
    // The topic is read only up to the field's size, so a field with no terminator is not read
    // past.
    std::string topic(info.topic, strnlen(info.topic, sizeof info.topic));
    // A topic that is empty or contains '+' or '#', the MQTT wildcards, cannot be published to, so
    // the answer is dropped.
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
        TAVO_LOGW("event-bus answer has no usable topic (\"%s\"), %zu bytes not sent",
                  topic.c_str(), size);
        return -1;
    }
    // The bytes are forwarded unchanged and never retained.
    return mqtt_event_publish(topic.c_str(), data, size, 0);
}

int event_local_request_post(const char *text, size_t len, connect_type_t type,
                             const char *answer_topic) {
    if (!text) {
        TAVO_LOGW("topic or plaintext is null");
        return -1;
    }
    dev_socket_t sock;
    // fd -1 means no socket is attached to this request; an answer goes to the topic copied below.
    sock.fd = -1;
    sock.type = type;
    if (answer_topic) {
        size_t n = strnlen(answer_topic, sizeof sock.topic);
        // The topic must fit together with its terminator, or the request is not posted at all.
        if (n >= sizeof sock.topic) {
            TAVO_LOGW("answer topic %.64s... does not fit, request not posted", answer_topic);
            return -1;
        }
        memcpy(sock.topic, answer_topic, n + 1);
    }
    // The request is handed to the socket queue along with the assembled sock; any nonzero status
    // from the queue becomes -1.
    if (tavo_socket_request_post(text, len, &sock) != 0) {
        TAVO_LOGW("tavo_request_queue_send is fail!");
        return -1;
    }
    return 0;
}
