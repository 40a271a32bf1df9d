// The paged device-list push from the app, the host's list sync towards the app, the on-line and
// check-result pages, the RS-485 configuration, and the module's hooks and registration.
#include "command/tavo_handle_list.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "bus/tavo_event.h"
#include "bus/tavo_event_pub.h"
#include "command/tavo_list_internal.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_flash.h"
#include "core/tavo_sys.h"
#include "link/tavo_cloud.h"

using namespace tavo_handle_detail;
namespace ld = tavo::list_detail;

// ---------------------------------------------------------------- hooks and shared helpers

namespace {

// Guards g_hooks. Every reader takes a copy under this lock and calls the copy with no lock held.
std::mutex g_hooks_mu;
tavo_list_hooks g_hooks;

}  // namespace

namespace tavo::list_detail {

// Returns the hooks by value, so a hook that is replaced meanwhile cannot change a call already
// under way.
tavo_list_hooks hooks() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

// Serialises the answer and sends it through the app's retry path. An empty text or a failed send
// logs `what` and then an empty line, and gives -1.
int app_retry_send(tavo_subdev_list *dev, const cJSON *answer, const char *what) {
    std::string text = print_unformatted(answer);
    if (text.empty() || miniApp_retry_response_send(dev, text.c_str()) != 0) {
        TAVO_LOGW("%s", what);
        TAVO_LOGW("%s", "");
        return -1;
    }
    return 0;
}

}  // namespace tavo::list_detail

// Replaces the whole set. Any hook the new set leaves empty is empty afterwards, including the
// defaults filled in by tavo_handle_list_init.
void tavo_list_hooks_set(tavo_list_hooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(hooks);
}

// Runs `edit` with the lock held. It must not call hooks(), tavo_list_hooks_set or this function
// again, because std::mutex is not recursive.
void tavo_list_hooks_update(const std::function<void(tavo_list_hooks &)> &edit) {
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

// ---------------------------------------------------------------- device-list push

namespace {

// The running device-list push: flags of the exchange, the room-update list and the size of
// the last page taken in.
struct devlist_exchange {
    // Guards every field below. request_handle_devListPush holds it for the whole page, item
    // handling and hook calls included.
    std::mutex mu;
    // Set together with user_pairing by "pairMod" 1, and kept for the rest of the push.
    bool room_setting = false;
    bool user_pairing = false;
    // Set by "operType" 1. With a "sum" above 1 it also turns on `update` and routes each item's
    // record through the cloud event post.
    bool changed = false;
    bool update = false;
    // Collects {mac, roomId, name} for each stored item while `update` is on. It is published once
    // when the push ends.
    cjson_ptr room_updates{nullptr, cJSON_Delete};
    // The item count of the last in-step page, echoed as "num" in devListPushRes. An out-of-step
    // page leaves it unchanged.
    int last_num = 0;
};
// A function-local static, built on first use. The push and tavo_handle_list_reset share this one
// instance.
devlist_exchange &exchange() {
    static devlist_exchange x;
    return x;
}

// A text item that fits a field of N bytes (terminator included).
template <size_t N>
bool fits(const char (&)[N], const char *s) {
    // The terminator must fit too. For an 18-byte field, 17 characters pass and 18 are refused.
    return strlen(s) < N;
}

bool whole_number(const cJSON *item) {
    // The bounds are those of int32, so the item's valueint holds the number exactly.
    return whole_in(item, -2147483648.0, 2147483647.0);
}

// What one page of the push tells every item.
struct page_flags {
    bool room_setting, user_pairing, changed, update;
    int sum;
};

// The room an item names: with user pairing the room table's short id of "roomId"; a room the
// table does not hold is no room (0), never the look-up's -1.
uint32_t item_room(uint32_t room_id, bool user_pairing, const char *mac) {
    // Without user pairing the app's id is used as is, so 7 gives 7. With pairing, room 7 becomes
    // its short id, or 0 when roomId_to_sId gives a negative value.
    if (!user_pairing) return room_id;
    int sid = roomId_to_sId(room_id);
    if (sid < 0) {
        TAVO_LOGW("'%s' room %u is not in the room table, no room set", mac, room_id);
        return 0;
    }
    return static_cast<uint32_t>(sid);
}

bool status_online_type(dev_type_t t) {
    // Bus devices and the gateway or central types start off-line (0). Every other type starts
    // on-line.
    return t != DEV_TYPE_CAN && t != DEV_TYPE_485 && t != DEV_TYPE_PWRGATEWAY &&
           t != DEV_TYPE_CENTCTRL && t != DEV_TYPE_MJGATEWAY;
}

// One item of a page; false when it was skipped.
bool devlist_item(const cJSON *item, const page_flags &pf, cJSON *room_updates) {
    // The steps are: check the texts, build the fields over any stored record, publish a virtual
    // item, or adapt, store and publish a real one, then the pairing and room follow-ups.
    const auto h = ld::hooks();
    const cJSON *jmac = member(item, "mac"), *jname = member(item, "name"),
                *jroom = member(item, "roomId"), *jmid = member(item, "mid"),
                *jhid = member(item, "hid"), *jkey = member(item, "key"),
                *jver = member(item, "ver"), *jvender = member(item, "vender");
    const char *mac = text_of(jmac), *name = text_of(jname), *mid = text_of(jmid),
               *hid = text_of(jhid), *key = text_of(jkey), *ver = text_of(jver),
               *vender = text_of(jvender);
    // All seven texts and a numeric "roomId" are required. One missing key skips the item.
    if (!mac || !name || !cJSON_IsNumber(jroom) || !mid || !hid || !key || !ver || !vender) {
        TAVO_LOGW("jmac jname jname jroomId jmid jhid key jver jvender is NULL");
        return false;
    }
    // An empty MAC or name skips the item without a log line.
    if (!*mac || !*name) return false;
    // Limits the id to the uint32 range, so the cast when the room is computed is exact.
    if (!whole_in(jroom, 0, 4294967295.0)) {
        TAVO_LOGW("'%s' roomId out of range, refused", mac);
        return false;
    }
    const cJSON *jmacId = member(item, "macId");
    // "macId" is optional. When present it must be a whole number from -1 to 255.
    if (jmacId && !whole_in(jmacId, -1, 255)) {
        TAVO_LOGW("'%s' macId out of range (-1..255), refused", mac);
        return false;
    }
    const char *note = text_of(member(item, "devNoteName"));
    // Only the field sizes of `probe` are used here, to size-check each text before anything is
    // copied.
    tavo_subdev_fields probe;
    struct {
        const char *what, *text;
        bool ok;
    } texts[] = {{"mac", mac, fits(probe.mac, mac)},
                 {"name", name, fits(probe.name, name)},
                 {"mid", mid, fits(probe.mid, mid)},
                 {"hid", hid, fits(probe.hid, hid)},
                 {"key", key, fits(probe.key, key)},
                 {"ver", ver, fits(probe.ver, ver)},
                 {"vender", vender, fits(probe.vender, vender)},
                 {"devNoteName", note, !note || fits(probe.noteName, note)}};
    // One text that is too long refuses the whole item. The MAC is logged to at most 16 characters
    // because it may be the text that overflows.
    for (const auto &t : texts) {
        if (!t.ok) {
            TAVO_LOGW("'%.16s' %s of %zu characters does not fit, refused", mac, t.what,
                      strlen(t.text));
            return false;
        }
    }
    // `ext` stays null unless "devExt" is present, so an absent key keeps the stored extension. A
    // string is taken as it is, other JSON is printed, and backslashes are filtered. An empty
    // value still replaces the stored one, with an empty text.
    std::shared_ptr<std::string> ext;
    if (const cJSON *jext = member(item, "devExt")) {
        const char *e = text_of(jext);
        std::string s = e ? e : print_unformatted(jext);
        TAVO_LOGI("devExt is %s", s.c_str());
        ext =
            std::make_shared<std::string>(s.empty() ? std::string() : string_char_filter(s, '\\'));
        if (s.empty()) TAVO_LOGI("devExt malloc :%p", ext.get());
    }

    // A "mid" that contains '_' marks a virtual device. Such a device is never looked up in or
    // stored to the host list.
    const bool is_virtual = strchr(mid, '_') != nullptr;
    tavo_subdev_ptr stored = is_virtual ? nullptr : product_get_subdev_form_host(mac);
    // The look-up can return a record whose MAC only starts with this one, so an inexact match
    // counts as no record.
    if (stored && strcmp(stored->mac, mac) != 0) stored = nullptr;  // a longer MAC's prefix
    tavo_subdev_fields f;
    // Copying the stored fields under their lock keeps whatever the item does not carry, such as
    // type and state. A new device starts from default fields plus its MAC.
    if (stored) {
        std::lock_guard lk(stored->mtx);
        f = static_cast<const tavo_subdev_fields &>(*stored);
    } else {
        text_put(f.mac, mac);
    }
    const uint32_t room = item_room(uint32_t(jroom->valuedouble), pf.user_pairing, mac);
    // This runs only for a known UDP device whose room changes. The event-bus room set and the
    // room command go out with the stored record, before the new fields are written.
    if (stored && f.dev_type == DEV_TYPE_UDP && f.roomId != room) {
        if (h.device_room_set)
            h.device_room_set(mac, room);
        else
            ld::absent("event-bus room set");
        if (h.room_command)
            h.room_command(stored, room);
        else
            ld::absent("device control room command");
    }
    f.roomId = room;
    text_put(f.name, name);
    text_put(f.mid, mid);
    text_put(f.hid, hid);
    text_put(f.key, key);
    text_put(f.ver, ver);
    text_put(f.vender, vender);
    if (jmacId) f.macId = jmacId->valueint;
    if (note) text_put(f.noteName, note);
    if (ext) f.devExt = ext;

    // A fresh record that is not yet in the host list. Its fields are adjusted here and stored
    // later as a copy.
    auto rec = std::make_shared<tavo_subdev_list>(f);
    // A virtual record is marked on-line with the current ticks and only published. It is never
    // stored.
    if (is_virtual) {
        rec->online = 1;
        rec->hb_ticks = tavo_get_ticks();
        if (h.virtual_devinfo_publish)
            h.virtual_devinfo_publish(rec);
        else
            ld::absent("virtual device publication");
        return true;
    }
    // The CAN and RS-485 types skip the type adapter. A failing adapter refuses the item.
    if (f.dev_type != DEV_TYPE_CAN && f.dev_type != DEV_TYPE_485 &&
        product_subdev_type_adapter(rec.get()) != 0) {
        TAVO_LOGW("device type adapter failed,mac :%s ,type:%d", mac, int(ld::type_of(rec.get())));
        return false;
    }
    const dev_type_t type = ld::type_of(rec.get());
    {
        std::lock_guard lk(rec->mtx);
        rec->online = status_online_type(type) ? 1 : 0;
        // The central controller gets ULONG_MAX as its heartbeat tick. Every other type gets the
        // current ticks.
        rec->hb_ticks = type == DEV_TYPE_CENTCTRL ? ULONG_MAX : tavo_get_ticks();
    }
    if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV) {
        if (h.opdevices_publish)
            h.opdevices_publish(rec, type);
        else
            ld::absent("open-platform device publication");
    }
    // Room updates are collected only while the push's `update` flag is on and the array exists.
    if (pf.update && room_updates) {
        cJSON *u = cJSON_CreateObject();
        cJSON_AddStringToObject(u, "mac", mac);
        cJSON_AddNumberToObject(u, "roomId", room);
        cJSON_AddStringToObject(u, "name", name);
        cJSON_AddItemToArray(room_updates, u);
    }
    // A snapshot taken under rec's lock, because the store call takes a plain field set.
    tavo_subdev_fields to_store;
    {
        std::lock_guard lk(rec->mtx);
        to_store = static_cast<const tavo_subdev_fields &>(*rec);
    }
    // The record kept by the host list, which may be an existing one. Null means it was not
    // stored, and the item counts as skipped.
    tavo_subdev_ptr kept = product_add_subdev_to_host(&to_store);
    if (!kept) return false;
    {
        // Storing an existing record keeps its type and state: the push decides them.
        std::lock_guard lk(kept->mtx);
        kept->dev_type = type;
        kept->online = to_store.online;
        kept->hb_ticks = to_store.hb_ticks;
        kept->bind_pending = false;  // the app knows it: a completed binding
    }
    // With "operType" 1 and a sum above 1, the record goes out as a cloud event post. Otherwise it
    // goes through the devinfo hook. A failure is only logged.
    if (pf.changed && pf.sum > 1) {
        if (tavo_cloud_post_record_event(TAVO_EVENT_DEVINFO, kept) != 0)
            TAVO_LOGW("tavo_event_loop_send %u is fail!", unsigned(TAVO_EVENT_DEVINFO));
    } else if (h.devinfo_publish) {
        h.devinfo_publish(kept);
    } else {
        ld::absent("device record publication");
    }
    {
        std::lock_guard lk(kept->mtx);
        // Marked as registered only after it was published.
        kept->f_register = SERVER_REGISTERED;
    }
    // A new lighting module is announced only during user pairing.
    if (type == DEV_TYPE_LUMASET && pf.user_pairing) {
        if (h.lumaset_new_online)
            h.lumaset_new_online(mac);
        else
            ld::absent("lumaset new online device list");
    }
    // During pairing, UDP and lighting devices get a delayed room-set publication and a room
    // command for the kept record.
    if (pf.room_setting && (type == DEV_TYPE_UDP || type == DEV_TYPE_LUMASET)) {
        if (h.room_set_delay)
            h.room_set_delay(mac);
        else
            ld::absent("room set publication");
        if (h.room_command)
            h.room_command(kept, room);
        else
            ld::absent("device control room command");
    }
    return true;
}

}  // namespace

// Pages must arrive in order. With the host position miniprocurCnt at 0, a page with i=0 and 10
// items moves it to 10, so the next page must carry i=10. A page out of step is ignored, but a
// reply is still sent.
int request_handle_devListPush(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    // Only a request from the app may push the list.
    if (!ld::from_app(dev)) {
        TAVO_LOGW("dev_type is err, -> %d", dev ? int(ld::type_of(dev)) : -1);
        return -1;
    }
    const cJSON *list = member(root, "devList"), *ji = member(root, "i");
    // "i" must be a whole int32. "sum" is optional and becomes 0.
    if (!cJSON_IsArray(list) || !whole_number(ji)) {
        TAVO_LOGW("jdevList or ji is NULL!");
        return -1;
    }
    const int i = ji->valueint;
    const cJSON *pair = member(root, "pairMod"), *oper = member(root, "operType"),
                *jsum = member(root, "sum");
    const int sum = whole_number(jsum) ? jsum->valueint : 0;
    const int items = cJSON_GetArraySize(list);

    auto &x = exchange();
    // Lock order is the exchange lock, then the device-list lock. The device-list lock is released
    // before the items are handled, because item handling takes it again.
    std::lock_guard xl(x.mu);
    bool in_step;
    {
        auto lk = product_devlist_lock();
        tavo_host_info_t *host = product_get_host_list();
        // A negative "i" is never in step.
        in_step = i >= 0 && uint32_t(i) == host->miniprocurCnt;
        if (!in_step) {
            TAVO_LOGW("i value[%d] is unequal to host_info->miniprocurCnt[%d] !", i,
                      int(host->miniprocurCnt));
        } else {
            // Only a page in step moves the position the app resumes from.
            host->miniprocurCnt += uint32_t(items);
        }
    }
    if (in_step) {
        // A page with i=0 starts a new push, so the flags and room updates of any earlier one are
        // dropped.
        if (i == 0) {
            x.room_setting = x.user_pairing = x.changed = x.update = false;
            x.room_updates.reset();
        }
        // These flags only ever turn on during a push. A later page without "pairMod" keeps them.
        if (whole_number(pair) && pair->valueint == 1) x.room_setting = x.user_pairing = true;
        if (whole_number(oper) && oper->valueint == 1) x.changed = true;
        if (x.changed && sum > 1) {
            x.update = true;
            // The array is created on the first page that turns on `update`, or again if an
            // earlier end of push cleared it.
            if (i == 0 || !x.room_updates) x.room_updates.reset(cJSON_CreateArray());
        }
        const page_flags pf{x.room_setting, x.user_pairing, x.changed, x.update, sum};
        const cJSON *item;
        // Skipped items are not retried. The position has already moved by the whole page size,
        // skipped items included.
        cJSON_ArrayForEach(item, list) devlist_item(item, pf, x.room_updates.get());
        x.last_num = items;
    }

    // Re-read after the items, so the reply reflects this page.
    uint32_t cnt, cur;
    {
        auto lk = product_devlist_lock();
        cnt = product_get_host_list()->miniproCnt;
        cur = product_get_host_list()->miniprocurCnt;
    }
    auto reply = new_object();
    // With 25 expected and 20 taken in, the app gets devListPushRes and sends the next page. At 25
    // of 25 the push ends with syncDone.
    if (cur < cnt) {
        cJSON_AddStringToObject(reply.get(), "t", "devListPushRes");
        cJSON_AddNumberToObject(reply.get(), "i", i);
        cJSON_AddNumberToObject(reply.get(), "num", x.last_num);
        cJSON_AddNumberToObject(reply.get(), "sum", cnt);
        return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
    }
    // The sync-done event is posted before the reply is built.
    post_event(TAVO_EVENT_SYNC_DONE);
    cJSON_AddStringToObject(reply.get(), "t", "syncDone");
    cJSON_AddStringToObject(reply.get(), "mac", ld::home_mac().c_str());
    cJSON_AddNumberToObject(reply.get(), "sum", cur);
    // The collected room changes are published once, then cleared together with `update`.
    if (x.update && x.room_updates) {
        if (auto fn = ld::hooks().update_roomId_publish)
            fn(x.room_updates.get());
        else
            ld::absent("room update publication");
        x.room_updates.reset();
        x.update = false;
    }
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- list sync towards the app

namespace {

// The linking list chosen by a sync type (0 all linked devices, 1 CAN, 2 RS-485), else null.
tavo_subdev_info_list *linking_list(int type) {
    // Type 0 selects all linked devices. The RS-485 type and the MJ gateway share the RS-485
    // linking list. Any other type has no linking list.
    tavo_host_info_t *host = product_get_host_list();
    switch (type) {
        case 0:
            return host->subLinkingList.get();
        case DEV_TYPE_CAN:
            return host->list_can_linking.get();
        case DEV_TYPE_485:
        case DEV_TYPE_MJGATEWAY:
            return host->list_485_linking.get();
        default:
            return nullptr;
    }
}

uint32_t list_count(tavo_subdev_info_list *list) {
    std::lock_guard lk(list->lock);
    return list->subdev_count;
}

void synced_index_set(tavo_subdev_info_list *list, uint32_t v) {
    std::lock_guard lk(list->lock);
    list->synced_index = v;
}

// Asks the bus side to report its status again. Type 0 covers both buses. Other types do nothing.
void bus_rereport(int type) {
    auto fn = ld::hooks().status_check_publish;
    if (!fn) {
        ld::absent("bus status check publication");
        return;
    }
    if (type == 0 || type == DEV_TYPE_CAN) fn(DEV_TYPE_CAN, "status", "0");
    if (type == 0 || type == DEV_TYPE_485 || type == DEV_TYPE_MJGATEWAY)
        fn(DEV_TYPE_485, "status", "0");
}

// Starts the push of type `type` to `app` (null: nobody to push to). `*sum` receives the size
// of the selection. The push's result.
int selection_push(tavo_subdev_list *app, int type, int *sum, bool from_bus) {
    {
        auto lk = product_devlist_lock();
        // Records the type being synced, so a later devListPushRes knows which selection to
        // continue.
        product_get_host_list()->t_syncPersistent = static_cast<dev_type_t>(type);
    }
    if (tavo_subdev_info_list *list = linking_list(type)) {
        // The synced index is 0 only for an MJ gateway sync started from the bus. Otherwise it is
        // UINT32_MAX.
        synced_index_set(list, from_bus && type == DEV_TYPE_MJGATEWAY ? 0 : UINT32_MAX);
        *sum = int(list_count(list));
        if (!app) return 0;
        return tavo_miniApp_devListPush_send(app, false, 0, list, DEV_TYPE_NONE);
    }
    // The open-platform gateway has no list here. Its sum is 0, and the sync becomes a status
    // check publication.
    if (type == DEV_TYPE_OPGATEWAY) {
        *sum = 0;
        auto fn = ld::hooks().status_check_publish;
        if (!fn) {
            ld::absent("open-platform status check publication");
            return -1;
        }
        return fn(DEV_TYPE_OPGATEWAY, "status", "0");
    }
    {
        // Any other type is counted in the main device list and pushed by type from index 0.
        auto lk = product_devlist_lock();
        tavo_host_info_t *host = product_get_host_list();
        *sum = product_subDevList_devType_count(host->subList.data(), int(host->devCnt), type);
    }
    if (!app) return 0;
    return tavo_miniApp_devListPush_send(app, true, 0, nullptr, type);
}

}  // namespace

// "oper" 0 ends a sync: the type is set to DEV_TYPE_MAX and the retries are cancelled. "oper" 1
// starts one for a "type" from 0 to DEV_TYPE_ALL_MAX.
int request_handle_syncPersistent(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    if (!root || !data || !dev) {
        TAVO_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    const cJSON *t = member(root, "t"), *oper = member(root, "oper"), *type = member(root, "type");
    if (!t || !oper) {
        TAVO_LOGW("t_json or oper_json is NULL!");
        return -1;
    }
    if (!whole_number(oper)) {
        TAVO_LOGW("oper_json isn't oper_json!");
        return -1;
    }
    if (oper->valueint == 0) {
        TAVO_LOGI("oper_json->valueint == 0");
        {
            auto lk = product_devlist_lock();
            product_get_host_list()->t_syncPersistent = DEV_TYPE_MAX;
        }
        checkRes_send_retry_cansle();
        return 0;
    }
    if (oper->valueint != 1) {
        TAVO_LOGW("value error!");
        return -1;
    }
    if (!whole_in(type, 0, DEV_TYPE_ALL_MAX)) {
        TAVO_LOGW("type value error!");
        return -1;
    }
    TAVO_LOGI("oper_json->valueint == %d ; type_json == %d", oper->valueint, type->valueint);
    int sum = 0;
    // The push starts before the ack goes out. The push's result is returned only when the ack was
    // sent.
    const int r = selection_push(dev, type->valueint, &sum, false);
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "syncPersistentAck");
    cJSON_AddStringToObject(reply.get(), "mac", ld::home_mac().c_str());
    cJSON_AddNumberToObject(reply.get(), "sum", sum);
    if (request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM) != 0) return -1;
    return r;
}

// The event-bus form of syncPersistent. It has the same oper rules, and it asks the buses to
// report again first.
int tavo_syncPersistent_handle(const cJSON *plaintext) {
    if (!plaintext) {
        TAVO_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    const cJSON *oper = member(plaintext, "oper"), *type = member(plaintext, "type");
    if (!whole_number(oper)) {
        TAVO_LOGW("oper_json isn't oper_json!");
        return -1;
    }
    if (oper->valueint == 0) {
        {
            auto lk = product_devlist_lock();
            product_get_host_list()->t_syncPersistent = DEV_TYPE_MAX;
        }
        checkRes_send_retry_cansle();
        return 0;
    }
    if (oper->valueint != 1 || !whole_in(type, 0, DEV_TYPE_ALL_MAX)) {
        TAVO_LOGW("type value error!");
        return -1;
    }
    const int kind = type->valueint;
    if (kind <= DEV_TYPE_485 || kind == DEV_TYPE_MJGATEWAY) bus_rereport(kind);
    tavo_subdev_ptr app = product_get_subdev_form_host(TAVO_APP_MAC);
    int sum = 0;
    // With the app known, its list is pushed directly. Otherwise the selection state is set up
    // without a push, and the cloud HTTP ack is sent instead.
    if (app) return selection_push(app.get(), kind, &sum, true);
    selection_push(nullptr, kind, &sum, true);
    auto fn = ld::hooks().syncAckHttp_send;
    if (!fn) {
        ld::absent("cloud HTTP sync publication");
        return -1;
    }
    tavo_subdev_info_list *list = linking_list(kind);
    // The first argument is true when the type has no linking list. In that case the type is
    // passed instead of DEV_TYPE_NONE.
    return fn(list == nullptr, list, list ? int(DEV_TYPE_NONE) : kind);
}

// The app's ack of a page. Example: i=20 and num=10 give next=30. With sum 30 the sync is done and
// the retries are cancelled. It goes on only if a linking list now holds more than 30 entries.
int request_handle_devListPushRes(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const cJSON *t = member(root, "t"), *ji = member(root, "i"), *jnum = member(root, "num"),
                *jsum = member(root, "sum");
    if (!t || !ji || !jnum || !jsum) {
        TAVO_LOGW("t_json or i_json or num_json or sum_json is NULL!");
        return -1;
    }
    if (!whole_in(ji, 0, INT_MAX) || !whole_in(jnum, 0, INT_MAX) || !whole_in(jsum, 0, INT_MAX)) {
        TAVO_LOGW("type isn't oper_json!");
        return -1;
    }
    const long i = ji->valueint, num = jnum->valueint, sum = jsum->valueint;
    int type;
    {
        auto lk = product_devlist_lock();
        type = product_get_host_list()->t_syncPersistent;
    }
    // Only types up to DEV_TYPE_485 look for a linking list here. Any other type continues the
    // by-type push from `next`.
    tavo_subdev_info_list *list = type <= DEV_TYPE_485 ? linking_list(type) : nullptr;
    const long next = i + num;
    if (next >= sum) {
        TAVO_LOGI("sync done!");
        checkRes_send_retry_cansle();
        if (!list || sum >= long(list_count(list))) return 0;
    }
    if (!list) return tavo_miniApp_devListPush_send(dev, true, int(next), nullptr, type);
    const uint32_t count = list_count(list);
    // The index is clamped to the list size. A next of 30 on a 25-entry list pushes from 25.
    const uint32_t index = next > long(count) ? count : uint32_t(next);
    synced_index_set(list, index);
    return tavo_miniApp_devListPush_send(dev, false, int(index), list, DEV_TYPE_NONE);
}

// ---------------------------------------------------------------- on-line and check pages

namespace {

// Shared by the on-line and check-result pages. "t" must match `name`. "i" and "num" are limited
// to INT_MAX/2, so their sum fits an int. That sum is the index of the next page.
int page_res(cJSON *root, request_data_t *data, tavo_subdev_list *dev, const char *name,
             bool online) {
    if (!root || !data || !dev) {
        TAVO_LOGW("jroot or data or dev_lis t is NULL!");
        return -1;
    }
    const char *t = text_of(member(root, "t"));
    const cJSON *ji = member(root, "i"), *jnum = member(root, "num");
    if (!t || !ji || !jnum) {
        TAVO_LOGW("t_json or i_json or num_json t is NULL!");
        return -1;
    }
    if (strcmp(t, name) != 0) {
        TAVO_LOGW(online ? "it's no DevOnlineRes package!" : "it's no CheckResRes package!");
        return -1;
    }
    if (!whole_in(ji, 0, INT_MAX / 2) || !whole_in(jnum, 0, INT_MAX / 2)) {
        TAVO_LOGW("t_json or i_json or num_json t is NULL!");
        return -1;
    }
    const int index = ji->valueint + jnum->valueint;
    int r = online ? checkRes_devOnlinePush_send(dev, index, false)
                   : checkRes_checkResPush_send(dev, index, false);
    if (r != 0) {
        TAVO_LOGW("checkRes_devOnlinePush_send failed!");
        return -1;
    }
    return 0;
}

// Ends a page series and always cancels the retries. For the on-line pages, a "sum" that differs
// from the device count is only logged and still gives 0.
int page_done(cJSON *root, const char *name, bool online) {
    if (!root) {
        TAVO_LOGW("jroot or data or dev_lis t is NULL!");
        return -1;
    }
    const char *t = text_of(member(root, "t"));
    const cJSON *jsum = member(root, "sum");
    if (!t || !jsum) {
        TAVO_LOGW("t_json or sum_json t is NULL!");
        return -1;
    }
    if (strcmp(t, name) != 0) {
        TAVO_LOGW(online ? "It's not DevOnlineDone Package!" : "It's not CheckResDone Package!");
        return -1;
    }
    if (online) {
        uint32_t cnt;
        {
            auto lk = product_devlist_lock();
            cnt = product_get_host_list()->devCnt;
        }
        if (!cJSON_IsNumber(jsum) || jsum->valuedouble != double(cnt))
            TAVO_LOGW("devOnline push number failed!dev count is %d ,push number is %d", int(cnt),
                      cJSON_IsNumber(jsum) ? jsum->valueint : -1);
    }
    checkRes_send_retry_cansle();
    return 0;
}

}  // namespace

int request_handle_DevOnlineRes(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    return page_res(root, data, dev, "DevOnlineRes", true);
}

int request_handle_CheckResRes(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    return page_res(root, data, dev, "CheckResRes", false);
}

int request_handle_DevOnlineDone(cJSON *root, request_data_t *, tavo_subdev_list *) {
    return page_done(root, "DevOnlineDone", true);
}

int request_handle_CheckResDone(cJSON *root, request_data_t *, tavo_subdev_list *) {
    return page_done(root, "CheckResDone", false);
}

// ---------------------------------------------------------------- RS-485 configuration

int request_handle_485Configure(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    // The "configure" JSON is saved as text. Only a saved file triggers the "485Config"/"upgrade"
    // host publication.
    if (!root || !data || !dev) {
        TAVO_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    const cJSON *t = member(root, "t"), *cfg = member(root, "configure");
    if (!t || !cfg) {
        TAVO_LOGW("t_json or cfg_json is NULL!");
        return -1;
    }
    const std::string text = print_unformatted(cfg);
    const bool saved = !text.empty() && save_file(TAVO_485_CONFIG_PATH, text.c_str()) == 0;
    if (saved) {
        if (auto fn = ld::hooks().host_publish)
            fn("485Config", "upgrade");
        else
            ld::absent("host state publication");
    } else {
        TAVO_LOGW("%s not saved", TAVO_485_CONFIG_PATH);
    }
    auto ack = new_object();
    cJSON_AddStringToObject(ack.get(), "t", "485ConfigureAck");
    // The ack is sent in both cases, with 200 when the file was saved and 500 otherwise.
    cJSON_AddNumberToObject(ack.get(), "r", saved ? 200 : 500);
    const std::string ack_str = print_unformatted(ack.get());
    if (ack_str.empty()) {
        TAVO_LOGW("ack__str is NULL!");
        return -1;
    }
    return miniApp_retry_response_send(dev, ack_str.c_str());
}

// ---------------------------------------------------------------- send builders

namespace {

// Guards g_updev_text, the one upDevList text waiting to be sent.
std::mutex g_updev_mu;
std::optional<std::string> g_updev_text;

}  // namespace

// Carries the current position "i", so the app resumes pushing from there.
int tavo_send_syncDev(request_data_t *data, tavo_subdev_list *) {
    TAVO_CHECK_ARG(data);
    uint32_t cur;
    {
        auto lk = product_devlist_lock();
        cur = product_get_host_list()->miniprocurCnt;
    }
    auto o = new_object();
    cJSON_AddStringToObject(o.get(), "t", "syncDev");
    cJSON_AddStringToObject(o.get(), "cid", ld::home_mac().c_str());
    cJSON_AddNumberToObject(o.get(), "i", cur);
    return request_reply_json(data, o.get(), AES_KEY_TYPE_RANDOM);
}

// While the push is incomplete (cur below cnt), nothing is sent and 0 is returned.
int tavo_send_syncDone(request_data_t *data, tavo_subdev_list *) {
    TAVO_CHECK_ARG(data);
    uint32_t cnt, cur;
    {
        auto lk = product_devlist_lock();
        cnt = product_get_host_list()->miniproCnt;
        cur = product_get_host_list()->miniprocurCnt;
    }
    if (cur < cnt) return 0;
    auto o = new_object();
    cJSON_AddStringToObject(o.get(), "t", "syncDone");
    cJSON_AddStringToObject(o.get(), "mac", ld::home_mac().c_str());
    cJSON_AddNumberToObject(o.get(), "sum", cur);
    std::string text = print_unformatted(o.get());
    TAVO_LOGI("send syncDone :%s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

// Replaces any text not yet sent.
void tavo_upDevList_prepare(std::string text) {
    std::lock_guard lk(g_updev_mu);
    g_updev_text = std::move(text);
}

int tavo_send_upDevList(request_data_t *data, tavo_subdev_list *) {
    TAVO_CHECK_ARG(data);
    std::optional<std::string> text;
    {
        std::lock_guard lk(g_updev_mu);
        // The swap takes the text out, so each prepared text is sent at most once.
        text.swap(g_updev_text);
    }
    // Nothing is pending, or the text is empty: 0, and nothing is sent.
    if (!text || text->empty()) return 0;
    return request_reply_text(data, *text, AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- registration

void tavo_handle_list_reset() {
    {
        // Clears the push exchange, the pending upDevList text and the room and scene state.
        auto &x = exchange();
        std::lock_guard lk(x.mu);
        x.room_setting = x.user_pairing = x.changed = x.update = false;
        x.room_updates.reset();
        x.last_num = 0;
    }
    {
        std::lock_guard lk(g_updev_mu);
        g_updev_text.reset();
    }
    ld::room_reset();
    ld::scene_reset();
}

namespace {

// Fills only the hooks that are still empty, so a hook installed earlier is kept.
void publication_defaults(tavo_list_hooks &h) {
    if (!h.virtual_devinfo_publish)
        h.virtual_devinfo_publish = [](const tavo_subdev_ptr &d) {
            return event_virtual_devinfo_publish(d.get());
        };
    if (!h.opdevices_publish)
        h.opdevices_publish = [](const tavo_subdev_ptr &d, int type) {
            return event_opDevices_info_publish(nullptr, d.get(), type, 1);
        };
    if (!h.devinfo_publish)
        h.devinfo_publish = [](const tavo_subdev_ptr &d) {
            return event_sub_devinfo_publish(d.get(), 1);
        };
    if (!h.room_set_delay)
        h.room_set_delay = [](const char *mac) { return event_room_set_delay_publish(mac, false); };
    if (!h.update_roomId_publish) h.update_roomId_publish = event_update_roomId_publish;
    if (!h.switch_bind_publish) h.switch_bind_publish = event_switch_bind_publish;
    if (!h.host_publish)
        h.host_publish = [](const char *cols, const char *dat) {
            return event_host_publish(cols, dat, 0);
        };
    if (!h.status_check_publish) h.status_check_publish = uds_subdev_status_check_publish;
    if (!h.syncAckHttp_send) h.syncAckHttp_send = event_syncAckHttp_send;
    if (!h.mqtt_publish)
        h.mqtt_publish = [](const std::string &topic, const std::string &env) {
            return mqtt_event_publish(topic.c_str(), env.c_str(), env.size(), 0);
        };
    if (!h.bus_publish)
        h.bus_publish = [](const std::string &frame) {
            return event_publish(frame.c_str(), frame.size());
        };
    if (!h.plaintext_publish)
        h.plaintext_publish = [](const char *topic, const std::string &plain) {
            return event_type_0_publish(topic, nullptr, nullptr, plain.c_str(), 0);
        };
}

}  // namespace

// Registers each handler and send builder. A failed registration makes the result -1, but the rest
// are still registered.
int tavo_handle_list_init() {
    struct {
        const char *name;
        request_handle_fn fn;
    } handlers[] = {
        {"devListPush", request_handle_devListPush},
        {"devListPushRes", request_handle_devListPushRes},
        {"syncPersistent", request_handle_syncPersistent},
        {"roomListPush", request_handle_roomListPush},
        {"upRoomInfo", request_handle_upRoomInfo},
        {"DevOnlineRes", request_handle_DevOnlineRes},
        {"DevOnlineDone", request_handle_DevOnlineDone},
        {"CheckResRes", request_handle_CheckResRes},
        {"CheckResDone", request_handle_CheckResDone},
        {"485Configure", request_handle_485Configure},
        {"sceneSinglepush", request_handle_sceneSinglepush},
        {"CheckSceneExe", request_handle_CheckSceneExe},
        {"switchBindPush", request_handle_switchBindPush},
        {"updownFlag", request_handle_updownFlag},
    };
    struct {
        const char *name;
        request_send_fn fn;
    } builders[] = {
        {"syncDev", tavo_send_syncDev},
        {"syncDone", tavo_send_syncDone},
        {"upDevList", tavo_send_upDevList},
        {"sceneSingleSetRes", tavo_send_sceneSingleSetRes},
    };
    int r = 0;
    for (const auto &h : handlers)
        if (request_handle_register(h.name, h.fn) != 0) r = -1;
    for (const auto &b : builders)
        if (request_send_register(b.name, b.fn) != 0) r = -1;
    // The defaults are applied under the hooks lock. A later tavo_list_hooks_set replaces them
    // unless it supplies its own.
    tavo_list_hooks_update(publication_defaults);
    return r;
}
