// Device records from local applications: positional records, the open-platform gateway and
// devices, the mini-app's registrations, the host's own sub-devices and sub-sub-devices, their
// event names, and device deletion.
#include <climits>
#include <memory>

#include "bus/tavo_event_dispatch.h"
#include "bus/tavo_event_dispatch_internal.h"
#include "bus/tavo_event_pub.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "link/tavo_cloud.h"

namespace dd = tavo::dispatch_detail;

namespace {

// Given as the hid to bus-type records (CAN, 485 and the two gateway types) that reach devinfo_own
// with an empty hid.
constexpr const char *kBusDefaultHid = "5803714092651+QXR20K7V1.0.bin";

// Item `i` as a text copied into `dst`; false (W line) when missing, not a text or too long.
template <size_t N>
bool item_text(const cJSON *list, int i, char (&dst)[N], const char *what) {
    // cJSON_GetArrayItem gives null past the end of the list, and GetStringValue gives null for a
    // non-text, so a short list and a wrongly typed item both stop here.
    const char *s = cJSON_GetStringValue(cJSON_GetArrayItem(list, i));
    if (!s) {
        TAVO_LOGW("infolist item %d (%s) is not a text, record refused", i, what);
        return false;
    }
    // copy_text refuses a text of N or more characters and leaves dst untouched. For a char[18]
    // field, 17 characters fit with the terminator and 18 are refused.
    if (!dd::copy_text(dst, s)) {
        TAVO_LOGW("infolist item %d (%s) longer than %zu, record refused", i, what, N - 1);
        return false;
    }
    return true;
}

// Both bounds are inclusive and compared as doubles, so a fraction inside the range passes and the
// caller's int cast truncates it: 3.7 for dev_type becomes type 3.
bool item_number(const cJSON *list, int i, double lo, double hi, double *out, const char *what) {
    const cJSON *n = cJSON_GetArrayItem(list, i);
    if (!cJSON_IsNumber(n) || n->valuedouble < lo || n->valuedouble > hi) {
        TAVO_LOGW("infolist item %d (%s) is not a number in %g..%g, record refused", i, what, lo,
                  hi);
        return false;
    }
    *out = n->valuedouble;
    return true;
}

bool is_bus_type(dev_type_t t) {
    return t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_MJGATEWAY ||
           t == DEV_TYPE_PWRGATEWAY;
}

// CAN devices are subscribed under the fixed model "60"; every other type uses its own mid.
// Without the hook only an info line is logged.
void plugin_subscribe(const tavo_subdev_fields &f) {
    const char *mid = f.dev_type == DEV_TYPE_CAN ? "60" : f.mid;
    if (auto fn = dd::hooks().plugin_subscribe_add)
        fn(mid);
    else
        dd::absent("plug-in subscription list");
}

// A device that has sent no status yet is asked for it.
void check_publications(const tavo_subdev_ptr &dev) {
    // Any non-empty status text means the device has already reported, so nothing is asked for.
    tavo_subdev_fields f = dd::fields_of(dev);
    if (!f.data.empty() && f.data[0] != '\0') return;
    // Every type gets the online check. Lighting (LUMASET) devices are the only ones spared the
    // status check.
    uds_subdev_status_check_publish(f.dev_type, "online", f.mac);
    if (f.dev_type != DEV_TYPE_LUMASET)
        uds_subdev_status_check_publish(f.dev_type, "status", f.mac);
}

// Only open-platform gateway and device records are announced on their own topic; other types
// publish nothing here. `newly` is passed through.
void subinfo_publish(const tavo_subdev_ptr &dev, dev_type_t type, int newly) {
    if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV)
        event_opDevices_info_publish(nullptr, dev.get(), type, newly);
}

// The cloud's room id as the local one; 0 (W line) when unknown.
uint32_t local_room(uint32_t cloud) {
    // A negative lookup result means the cloud id is unknown. The record is then kept with room 0
    // rather than refused.
    int r = product_get_roomId_form_rooomlist(cloud);
    if (r < 0) {
        TAVO_LOGW("cloud id %d change to %d failed", int(cloud), r);
        return 0;
    }
    return uint32_t(r);
}

// -1 when the command hooks have no reset_command_send; otherwise the hook's own result.
int reset_command(const tavo_subdev_ptr &dev) {
    auto fn = dd::handle_hooks().reset_command_send;
    if (!fn) {
        dd::absent("device control");
        return -1;
    }
    return fn(dev.get());
}

// Parses the "t": "devinfo" plaintext of a devInfoHttp event.
const cJSON *devinfo_list(const cJSON *plain) {
    // t must be exactly "devinfo" and infolist must be an array; either miss returns null before
    // any parse.
    const char *t = dd::text_of(plain, "t");
    const cJSON *list = dd::member(plain, "infolist");
    if (!t || std::strcmp(t, "devinfo") != 0 || !cJSON_IsArray(list)) {
        TAVO_LOGW("t isn't devinfo or infolist is not an array");
        return nullptr;
    }
    return list;
}

// A record registered by the installer's mini-app.
int devinfo_from_miniapp(const cJSON *infolist) {
    tavo_subdev_fields f;
    if (event_infolist_parse(infolist, &f) != 0) return -1;
    // Returns 0, so the event counts as handled although nothing is stored.
    if (std::strchr(f.mid, '_')) return 0;  // a virtual device
    const dev_type_t type = f.dev_type;
    // Bus types and central controllers keep the online flag they arrived with; every other type
    // is marked online.
    if (type != DEV_TYPE_CAN && type != DEV_TYPE_485 && type != DEV_TYPE_PWRGATEWAY &&
        type != DEV_TYPE_CENTCTRL)
        f.online = 1;
    // Central controllers get ULONG_MAX, the largest tick value; every other type gets the current
    // tick.
    f.hb_ticks = type == DEV_TYPE_CENTCTRL ? ULONG_MAX : tavo_get_ticks();
    f.roomId = local_room(f.roomId);
    f.f_register = SERVER_REGISTERED;
    // The earlier room is read before product_add_subdev_to_host overwrites the record; otherwise
    // a move could not be detected afterwards.
    tavo_subdev_ptr before = product_get_subdev_form_host(f.mac);
    const uint32_t old_room = before ? dd::fields_of(before).roomId : 0;
    tavo_subdev_ptr dev = product_add_subdev_to_host(&f);
    if (!dev) {
        TAVO_LOGW("product_add_subdev_to_host failed ");
        return -1;
    }
    {
        std::lock_guard lk(dev->mtx);
        // The registered flag is also set on the stored record itself, under its lock.
        dev->f_register = SERVER_REGISTERED;
    }
    auto h = dd::hooks();
    if (type == DEV_TYPE_UDP || type == DEV_TYPE_LUMASET)
        event_room_set_publish(f.mid, f.mac, f.roomId);
    if (type == DEV_TYPE_UDP) {
        if (h.udp_room_set)
            h.udp_room_set(dev, f.roomId);
        else
            dd::absent("device control");
        // Example: a stored device in room 3 arrives with room 5. roomId is put back to 3, so
        // event_room_set_apply sees a 3→5 move and carries the room's scenes along.
        if (before && old_room != f.roomId) {
            {
                std::lock_guard lk(dev->mtx);
                dev->roomId = old_room;  // the handling below sees the move
            }
            event_room_set_apply("devInfoHttp", f.mac, f.roomId);
        }
    } else if (type == DEV_TYPE_LUMASET) {
        if (h.lumaset_online_add)
            h.lumaset_online_add(f.mac);
        else
            dd::absent("lumaset control");
    }
    // Bus types skip the type adapter. An adapter failure returns -1 even though the record is
    // already stored and its room published.
    if (type != DEV_TYPE_CAN && type != DEV_TYPE_485 &&
        product_subdev_type_adapter(dev.get()) != 0) {
        TAVO_LOGW("device type adapter failed,mac :%s ,type:%d", f.mac, int(type));
        return -1;
    }
    // Publication order: the device record with newly 1, the open-platform info, the plug-in
    // subscription, then status requests for a silent device.
    event_pub_http_devinfo_publish(dev.get(), 1);
    subinfo_publish(dev, type, 1);
    plugin_subscribe(f);
    check_publications(dev);
    return 0;
}

// One of the host's own sub-devices as a bus process or the cloud side keeps it.
int devinfo_own(const cJSON *infolist) {
    tavo_subdev_fields f;
    if (event_infolist_parse(infolist, &f) != 0) return -1;
    bool persist = false;
    tavo_subdev_ptr existing = product_get_subdev_form_host(f.mac);
    // Only records with no linking-list id that are not released enter here. They are given an id,
    // marked registered, and networked devices have their room synced.
    if (f.macId == -1 && f.f_register != SERVER_RELEASE) {
        tavo_subdev_list probe(f);
        // assign_macId works on a scratch entry built from f. Result 1 means an id was given; it
        // is copied back and the record is marked for republishing.
        if (assign_macId(&probe) == 1) {
            f.macId = probe.macId;
            persist = true;
        } else {
            TAVO_LOGW("The assignment of the MAC ID has failed.");
        }
        if (f.f_register != SERVER_REGISTERED) {
            f.f_register = SERVER_REGISTERED;
            persist = true;
        }
        if (f.dev_type == DEV_TYPE_UDP) {
            f.roomId = local_room(f.roomId);
            const uint32_t old_room = existing ? dd::fields_of(existing).roomId : 0;
            // A move needs an existing record, a different room and a non-zero new room, so a
            // failed room lookup (0) never moves a device.
            if (existing && old_room != f.roomId && f.roomId != 0) {
                event_room_set_publish(f.mid, f.mac, f.roomId);
                if (auto fn = dd::hooks().udp_room_set)
                    fn(existing, f.roomId);
                else
                    dd::absent("device control");
                event_room_set_apply("devInfoHttp", f.mac, f.roomId);
            }
        }
    }
    // Example: macId 7 sets the counter to 8, while -1 leaves it alone.
    if (f.macId >= 0) macId_set(f.macId + 1);  // the next linking-list id is a free one
    const dev_type_t type = f.dev_type;
    if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV || type == DEV_TYPE_LUMASET)
        f.online = 1;
    if (type == DEV_TYPE_CENTCTRL) f.hb_ticks = ULONG_MAX;
    const char *host = product_get_host_mac_str();
    // The host's own record is always marked online, whatever its type.
    if (host && std::strcmp(host, f.mac) == 0) f.online = 1;
    // The hid is filled in only when empty, so a bus record's own hid is kept.
    if (is_bus_type(type) && f.hid[0] == '\0') dd::copy_text(f.hid, kBusDefaultHid);
    tavo_subdev_ptr dev = product_add_subdev_to_host(&f);
    if (!dev) {
        TAVO_LOGW("product_add_subdev_to_host failed ");
        return -1;
    }
    subinfo_publish(dev, type, 0);
    // Republished with newly 0, and only when this call gave the record an id or registration.
    if (persist) event_pub_http_devinfo_publish(dev.get(), 0);
    check_publications(dev);
    plugin_subscribe(f);
    return 0;
}

// A device behind one of the host's sub-devices.
int devinfo_subsub(const char *parent_mac, const cJSON *infolist) {
    // The parent must already be in the host's list; the record is parsed only after that check.
    tavo_subdev_ptr parent = product_get_subdev_form_host(parent_mac);
    if (!parent) {
        TAVO_LOGW("This device does not belong to the devices under this home host.");
        return -1;
    }
    tavo_subdev_fields f;
    if (event_infolist_parse(infolist, &f) != 0) return -1;
    if (!product_add_subsubdev_to_host(parent.get(), &f)) {
        TAVO_LOGW("add subdev[%s] in sub[%s] list fail", f.mac, parent_mac);
        return -1;
    }
    TAVO_LOGI("add subdev[%s] in sub[%s] list success", f.mac, parent_mac);
    return 0;
}

// Level `n` (0-based) of a topic, or nullopt when it has fewer levels.
std::optional<std::string> topic_level(const char *topic, int n) {
    // Example: "devInfoHttp/AABB/x" gives "AABB" for n=1 and "devInfoHttp" for n=0. "a" with n=1
    // gives nullopt, and "a/" with n=1 gives an empty text.
    std::string_view t(topic);
    for (int i = 0; i < n; ++i) {
        size_t slash = t.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        t.remove_prefix(slash + 1);
    }
    return std::string(t.substr(0, t.find('/')));
}

}  // namespace

int event_infolist_parse(const cJSON *infolist, tavo_subdev_fields *out) {
    if (!cJSON_IsArray(infolist) || !out) {
        TAVO_LOGW("infolist is not an array");
        return -1;
    }
    const int n = cJSON_GetArraySize(infolist);
    // Items 0..9 are required; 10, 11 and 12 are optional.
    if (n < 10) {
        TAVO_LOGW("infolist has %d items, record refused", n);
        return -1;
    }
    double mac_id, type, room;
    // || stops at the first bad item. A bad hid leaves mac and mid copied but none of the numbers,
    // since those are assigned only after every required item passes.
    if (!item_text(infolist, 0, out->mac, "mac") || !item_text(infolist, 1, out->mid, "mid") ||
        !item_number(infolist, 2, -1, 255, &mac_id, "macId") ||
        !item_number(infolist, 3, 0, DEV_TYPE_MAX - 1, &type, "dev_type") ||
        !item_number(infolist, 4, 0, UINT32_MAX, &room, "roomId") ||
        !item_text(infolist, 5, out->hid, "hid") || !item_text(infolist, 6, out->ver, "ver") ||
        !item_text(infolist, 7, out->vender, "vender") ||
        !item_text(infolist, 8, out->key, "key") || !item_text(infolist, 9, out->name, "name"))
        return -1;
    out->macId = int32_t(mac_id);
    out->dev_type = dev_type_t(int(type));
    out->roomId = uint32_t(room);
    // The extension as the app stored it: a JSON text (or the JSON itself); empty means none.
    if (n > 10) {
        const cJSON *ext = cJSON_GetArrayItem(infolist, 10);
        std::string text = cJSON_IsString(ext)                         ? ext->valuestring
                           : cJSON_IsObject(ext) || cJSON_IsArray(ext) ? print_unformatted(ext)
                                                                       : std::string();
        if (!text.empty()) out->devExt = std::make_shared<std::string>(std::move(text));
    }
    if (n > 11 && !item_text(infolist, 11, out->noteName, "noteName")) return -1;
    if (n > 12) {
        double reg;
        // f_register must lie in SERVER_UNREGISTER..SERVER_RELEASE, both inclusive.
        if (!item_number(infolist, 12, SERVER_UNREGISTER, SERVER_RELEASE, &reg, "f_register"))
            return -1;
        out->f_register = register_flag_t(int(reg));
    }
    return 0;
}

int event_device_release(const char *mac, tavo_release_keep_t keep, bool post_deleted) {
    tavo_subdev_ptr dev = mac ? product_get_subdev_form_host(mac) : nullptr;
    if (!dev) {
        TAVO_LOGW("dev delete fail,find not dev --> %s", mac ? mac : "");
        return -1;
    }
    const dev_type_t type = dd::type_of(dev);
    // DELETE releases nothing; KEEP_UDP releases networked devices; KEEP_UDP_CCU also releases
    // central controllers. A central controller under KEEP_UDP is therefore deleted.
    if ((keep != TAVO_RELEASE_DELETE && type == DEV_TYPE_UDP) ||
        (keep == TAVO_RELEASE_KEEP_UDP_CCU && type == DEV_TYPE_CENTCTRL)) {
        {
            std::lock_guard lk(dev->mtx);
            dev->name[0] = '\0';
            dev->f_register = SERVER_RELEASE;
            if (type == DEV_TYPE_UDP) dev->macId = -1;
        }
        // The released record is republished with newly 0. Only a networked device is sent the
        // reset, and its result is returned.
        event_pub_http_devinfo_publish(dev.get(), 0);
        return type == DEV_TYPE_UDP ? reset_command(dev) : 0;
    }
    // The list drops its reference; a thread still holding the record keeps it alive.
    if (product_delete_subdev_form_host(dev->mac) != 0) return -1;
    // Lights are also dropped from the lighting subsystem, after they leave the list.
    if (type == DEV_TYPE_LUMASET) {
        if (auto fn = dd::hooks().lumaset_delete)
            fn(dev->mac);
        else
            dd::absent("lumaset control");
    }
    if (post_deleted) {
        // The event carries a heap copy of the MAC. The loop owns it only when the send succeeds;
        // otherwise the unique_ptr frees it.
        auto copy = std::make_unique<std::string>(dev->mac);
        if (tavo_event_loop_send(TAVO_EVENT_HTTP_DELDEVINFO, copy.get()) == 0)
            (void)copy.release();
        else
            TAVO_LOGW("device deletion event lost");
    }
    return 0;
}

// The parsed record is answered as a device-list push acknowledgement; nothing is added to the
// host's list.
int env_opGateway_info_handle(const char *, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    tavo_subdev_fields f;
    if (event_infolist_parse(dd::member(plain, "infolist"), &f) != 0) return -1;
    tavo_subdev_list rec(f);
    return event_syncAckHttp_devListPush_publish(&rec, 0);
}

int env_opDevices_handle(const char *, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    tavo_subdev_fields f;
    if (event_infolist_parse(dd::member(plain, "infolist"), &f) != 0) return -1;
    // The id counter moves past the record's id before adaptation, whether or not the adapter
    // succeeds.
    if (f.macId >= 0) macId_set(f.macId + 1);
    tavo_subdev_list probe(f);
    // The adapter runs on a scratch entry, and its fields are read back under that entry's lock,
    // so the adapted values are what gets stored.
    if (product_subdev_type_adapter(&probe) != 0) {
        TAVO_LOGW("product_subdev_type_adapter failed ");
        return -1;
    }
    {
        std::lock_guard lk(probe.mtx);
        f = static_cast<const tavo_subdev_fields &>(probe);
    }
    f.f_register = SERVER_REGISTERED;
    const dev_type_t type = f.dev_type;
    if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV) f.online = 1;
    tavo_subdev_ptr dev = product_add_subdev_to_host(&f);
    if (!dev) {
        TAVO_LOGW("product_add_subdev_to_host failed ");
        return -1;
    }
    event_pub_http_devinfo_publish(dev.get(), 1);
    subinfo_publish(dev, type, 1);
    return 0;
}

int env_devInfoHttp_handle(const char *topic, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    // Level 1 names the owner. The home MAC goes to devinfo_own and any other MAC to
    // devinfo_subsub, unless a "pairMode" member of any value sends the record to
    // devinfo_from_miniapp first.
    auto mac = topic_level(topic, 1);
    if (!mac || mac->empty()) {
        TAVO_LOGW("match failed!");
        return -1;
    }
    const cJSON *list = devinfo_list(plain);
    if (!list) return -1;
    if (dd::member(plain, "pairMode")) return devinfo_from_miniapp(list);
    // Only item 0 is checked here; the full parse happens in the chosen path.
    const char *first = cJSON_GetStringValue(cJSON_GetArrayItem(list, 0));
    if (!first || !*first) {
        TAVO_LOGW("infolist item 0 is not a mac text");
        return -1;
    }
    const char *home = product_get_mac_str();
    if (home && *mac == home) return devinfo_own(list);
    return devinfo_subsub(mac->c_str(), list);
}

int env_delDevInfoHttp_handle(const char *topic, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    // An object plaintext is the host's own deletion notice coming back, answered with 0.
    if (cJSON_IsObject(plain)) {
        TAVO_LOGI("host send delete data,ignore");
        return 0;
    }
    // The local application's request carries a text; anything else is no request to delete.
    if (!cJSON_IsString(plain)) {
        TAVO_LOGW("delDevInfoHttp plaintext is neither the host's notice nor a request, refused");
        return -1;
    }
    // The MAC is the third topic level, e.g. "delDevInfoHttp/x/AABB" names "AABB".
    auto mac = topic_level(topic, 2);
    if (!mac || !event_topic_mac_ok(mac->c_str(), "delDevInfoHttp")) return -1;
    // Deleted devices also lose their retained record, or the next start would bring them back.
    return event_device_release(mac->c_str(), TAVO_RELEASE_KEEP_UDP, true);
}

// Here mac and sub are top-level text members, not parts of the plaintext.
int env_event_names_handle(const char *, cJSON *doc) {
    const cJSON *plain = dd::member(doc, "plaintext");
    const char *mac = dd::text_of(doc, "mac");
    const char *sub = dd::text_of(doc, "sub");
    if (!plain || !mac || !sub) {
        TAVO_LOGW("plaintext_json or mac_json or sub_json is null");
        return -1;
    }
    tavo_subdev_ptr parent = product_get_subdev_form_host(mac);
    if (!parent) {
        TAVO_LOGW("the parent device [%s] isn't exist", mac);
        return -1;
    }
    // The duplicate check comes before the array check, so a child that already has events answers
    // 0 even for a malformed payload.
    tavo_subdev_ptr child = product_get_subsubdev_form_host(mac, sub);
    if (child && !product_subsubdev_events_get(child.get()).empty()) {
        TAVO_LOGI("ignore [store4massage] duplicate subscriptions");
        return 0;
    }
    if (!cJSON_IsArray(plain)) {
        TAVO_LOGW("the event json package type is not cjson_array!");
        return -1;
    }
    if (!child) {
        TAVO_LOGW("Under %s, %s is not exist", mac, sub);
        return -1;
    }
    const cJSON *item;
    // Items that are not texts are skipped, and each text is inserted with the flag false.
    cJSON_ArrayForEach(item, plain) {
        if (const char *ev = cJSON_GetStringValue(item))
            product_subsubdev_event_insert(parent.get(), child.get(), ev, false);
    }
    return 0;
}
