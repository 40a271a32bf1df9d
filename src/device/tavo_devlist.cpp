/*
 * Keeps the host's device records and the linking lists of bus devices seen on the wire. Records
 * are shared pointers packed densely in the first devCnt slots of subList, with the app's record
 * kept last, and per-type counters updated as records come and go. The recursive list lock is
 * always taken before a record's own mutex, and each linking list has its own lock. Records and
 * extension data that are dropped are released only after the locks are let go, and hooks are
 * copied under hooks_mtx and called with no lock held.
 */
#include "device/tavo_devlist.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "core/tavo_info.h"
#include "core/tavo_log.h"

namespace {

// Error line and null for functions that hand out a record.
#define DEVLIST_CHECK_ARG_NULL(cond)                          \
    do {                                                      \
        if (!(cond)) {                                        \
            TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", #cond); \
            return nullptr;                                   \
        }                                                     \
    } while (0)

// Capacities of the CAN, 485 and summary linking lists; the summary list's 300 equals the other
// two together, since every entry added to a type list is also added to the summary list.
constexpr uint32_t kCanLinkingSize = 100;
constexpr uint32_t k485LinkingSize = 200;
constexpr uint32_t kSumLinkingSize = 300;
// Written over the hid of a CAN or 485 record that is added again without a name.
constexpr const char *kBusHidDefault = "480215093316+QXR20K7V1.109.img";
// Fixed hid, ver and vender texts given to every entry that linkinglist_busdev_add creates.
constexpr const char *kLinkHid = "5803714092651+QXR20K7V1.0.bin";
constexpr const char *kLinkVer = "V3.2.MF";
constexpr const char *kLinkVender = "1";

// The one process-wide state. The list lock is recursive, so a caller holding
// product_devlist_lock() can still call the functions here that take it again. Hooks have their
// own mutex, so replacing them never waits on the list. macid_counter hands out ids from 1, and
// added_seq stamps each new record so the oldest pending binding can be found.
struct devlist_state {
    std::recursive_mutex mtx;  // the list lock
    tavo_host_info_t host;
    std::mutex hooks_mtx;
    tavo_devlist_hooks hooks;
    std::atomic<int> macid_counter{1};
    uint64_t added_seq = 0;  // under the list lock

    // The three linking lists are created once here; product_devlist_reset() keeps these objects
    // and only clears them, so pointers to them stay valid.
    devlist_state() {
        host.list_can_linking = std::make_unique<tavo_subdev_info_list>();
        host.list_485_linking = std::make_unique<tavo_subdev_info_list>();
        host.subLinkingList = std::make_unique<tavo_subdev_info_list>();
        product_subdev_info_list_init(host.list_can_linking.get(), kCanLinkingSize);
        product_subdev_info_list_init(host.list_485_linking.get(), k485LinkingSize);
        product_subdev_info_list_init(host.subLinkingList.get(), kSumLinkingSize);
    }
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
devlist_state &st() {
    static devlist_state s;
    return s;
}

// Returns a copy, so a hook runs without hooks_mtx held and a hook set meanwhile does not affect a
// call already in progress.
tavo_devlist_hooks hooks_copy() {
    std::lock_guard lk(st().hooks_mtx);
    return st().hooks;
}

// True when a NUL lies within the N bytes of the field.
template <size_t N>
bool terminated(const char (&field)[N]) {
    return strnlen(field, N) < N;
}

// Copies a terminated text into a fixed field; false (nothing written) when it does not fit.
template <size_t N>
bool text_set(char (&dst)[N], const char *src) {
    // The length is bounded by N, so an unterminated src is read no further than N bytes. n >= N
    // means there is no room for the terminator: with N = 8, "abcdefgh" is refused.
    size_t n = strnlen(src, N);
    if (n >= N) return false;
    memmove(dst, src, n);  // a record may be re-added from itself
    // The rest of the field is zeroed, so whole-field copies and compares see no leftover bytes.
    memset(dst + n, 0, N - n);
    return true;
}

// The name of the first text field of `f` that runs past its size, or null.
const char *unterminated_field(const tavo_subdev_fields &f) {
    // The order of the checks decides which field name is logged when several overrun.
    if (!terminated(f.mac)) return "mac";
    if (!terminated(f.mid)) return "mid";
    if (!terminated(f.hid)) return "hid";
    if (!terminated(f.ver)) return "ver";
    if (!terminated(f.vender)) return "vender";
    if (!terminated(f.key)) return "key";
    if (!terminated(f.name)) return "name";
    if (!terminated(f.noteName)) return "noteName";
    if (!terminated(f.dev_socket.topic)) return "topic";
    return nullptr;
}

const char *unterminated_field(const tavo_subdev_info &e) {
    if (!terminated(e.mac)) return "mac";
    if (!terminated(e.name)) return "name";
    if (!terminated(e.mid)) return "mid";
    if (!terminated(e.hid)) return "hid";
    if (!terminated(e.key)) return "key";
    if (!terminated(e.ver)) return "ver";
    if (!terminated(e.vender)) return "vender";
    return nullptr;
}

// An empty string when the platform has no MAC; the empty MAC it could then match is already
// refused before the comparison.
std::string home_mac() {
    const char *m = product_get_mac_str();
    return m ? m : "";
}

bool is_bus_type(int t) {
    return t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_MJGATEWAY;
}

// Index of the record with `mac` (list lock held): an exact match first, then for a
// 12-character MAC a stored 14-character one that starts with it.
int find_index_locked(const char *mac, bool exact_only) {
    // Exact match first, so a stored 12-character MAC wins over a longer one that shares its
    // prefix.
    auto &h = st().host;
    for (uint32_t i = 0; i < h.devCnt; ++i)
        if (h.subList[i] && strcmp(h.subList[i]->mac, mac) == 0) return static_cast<int>(i);
    // Only a 12-character lookup falls back to a prefix match: "AABBCCDDEEFF" finds a stored
    // "AABBCCDDEEFF01". Adding and deleting pass exact_only.
    if (exact_only || strlen(mac) != 12) return -1;
    for (uint32_t i = 0; i < h.devCnt; ++i) {
        const auto &r = h.subList[i];
        if (r && strlen(r->mac) == 14 && strncmp(r->mac, mac, 12) == 0) return static_cast<int>(i);
    }
    return -1;
}

// Takes the record's own mutex, so the caller must not already hold it.
bool is_app(const tavo_subdev_ptr &r) {
    if (!r) return false;
    std::lock_guard lk(r->mtx);
    return r->dev_type == DEV_TYPE_MINIPRO;
}

// Keeps a counter from wrapping below 0 if records and counters ever disagree.
void counter_down(uint32_t &c) {
    if (c > 0) --c;
}

// Selector rules shared by product_dev_type_isPaired and the counters (no logging).
bool selector_takes(int src, int pair, const char *mid) {
    // Pair 0 selects the bus types, 1..14 select one exact type, the two group values select the
    // UDP/central-control sets, and the curtainer value selects lighting records with one fixed
    // model id.
    if (pair == 0) return src == DEV_TYPE_CAN || src == DEV_TYPE_485;
    if (pair >= 1 && pair <= 14) return src == pair;
    if (pair == DEV_TYPE_GROUP_UDP_CENTCTRL) return src == DEV_TYPE_UDP || src == DEV_TYPE_CENTCTRL;
    if (pair == DEV_TYPE_GROUP_UDP_CENTCTRL_GW)
        return src == DEV_TYPE_UDP || src == DEV_TYPE_CENTCTRL || src == DEV_TYPE_GATEWAY;
    if (pair == DEV_TYPE_CURTAINER)
        return src == DEV_TYPE_LUMASET && mid != nullptr && strcmp(mid, "44338") == 0;
    return false;
}

// MJGATEWAY entries share the 485 list; any other kind has no type list, and callers turn the null
// into -1.
tavo_subdev_info_list *type_list(int kind) {
    auto &h = st().host;
    if (kind == DEV_TYPE_CAN) return h.list_can_linking.get();
    if (kind == DEV_TYPE_485 || kind == DEV_TYPE_MJGATEWAY) return h.list_485_linking.get();
    return nullptr;
}

cJSON *new_array() {
    cJSON *a = cJSON_CreateArray();
    if (!a) TAVO_NO_MEM(sizeof(cJSON));
    return a;
}

// Appends one object with the nine keys the app reads. The text arguments are assumed terminated,
// which the fields are once they have passed the add-time checks.
void add_app_item(cJSON *arr, const char *mac, int macId, const char *name, uint32_t roomId,
                  const char *mid, const char *hid, const char *key, const char *ver,
                  const char *vender) {
    cJSON *o = cJSON_CreateObject();
    if (!o) TAVO_NO_MEM(sizeof(cJSON));
    cJSON_AddStringToObject(o, "mac", mac);
    cJSON_AddNumberToObject(o, "macId", macId);
    cJSON_AddStringToObject(o, "name", name);
    cJSON_AddNumberToObject(o, "roomId", roomId);
    cJSON_AddStringToObject(o, "mid", mid);
    cJSON_AddStringToObject(o, "hid", hid);
    cJSON_AddStringToObject(o, "key", key);
    cJSON_AddStringToObject(o, "ver", ver);
    cJSON_AddStringToObject(o, "vender", vender);
    cJSON_AddItemToArray(arr, o);
}

// Looks `mid` up in the model configuration: 0..14, or -1 with the matching W line.
// `found` tells whether the model is in the configuration at all.
int config_type(const cJSON *cfg, const char *mid, bool *found) {
    *found = false;
    // found is set as soon as the model id is a key, even when its type_value turns out unusable.
    // The caller uses that to tell "bad entry" (give up) from "unknown model" (try the linking
    // list).
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(cfg, mid);
    if (!item) return -1;
    *found = true;
    const cJSON *tv = cJSON_GetObjectItemCaseSensitive(item, "type_value");
    if (!tv) {
        TAVO_LOGW("mid %s haven't type value", mid);
        return -1;
    }
    if (!cJSON_IsNumber(tv)) {
        TAVO_LOGW("Is't number type");
        return -1;
    }
    double v = tv->valuedouble;
    // Only whole numbers 0..14 pass: 3.5, -1 and 15 are refused.
    if (v < 0 || v > 14 || v != static_cast<int>(v)) {
        TAVO_LOGW("type value is illegal:%d", tv->valueint);
        return -1;
    }
    return static_cast<int>(v);
}

// Takes the record at `idx` out of the list (list lock held), keeping the list dense and the
// app's record last; the caller releases the returned record after the lock.
tavo_subdev_ptr remove_at_locked(uint32_t idx) {
    // idx must be below devCnt. The record's type decides which counter goes down, and its mutex
    // is taken for that read under the list lock, following the lock order.
    auto &h = st().host;
    tavo_subdev_ptr removed = std::move(h.subList[idx]);
    int type;
    {
        std::lock_guard rl(removed->mtx);
        type = removed->dev_type;
    }
    switch (type) {
        case DEV_TYPE_CAN:
            counter_down(h.canCnt);
            break;
        case DEV_TYPE_485:
        case DEV_TYPE_MJGATEWAY:
            counter_down(h.d485Cnt);
            break;
        case DEV_TYPE_LUMASET:
            counter_down(h.lumasetCnt);
            break;
        case DEV_TYPE_CENTCTRL:
            counter_down(h.centctrlCnt);
            break;
        default:
            break;
    }
    // Example with devCnt = 5 and the app at 4, removing index 1: slot 1 takes record 3, slot 3
    // takes the app, and slot 4 is emptied. devCnt becomes 4 with the app last, at 3.
    uint32_t last = h.devCnt - 1;
    if (idx != last) {
        // The last record fills the hole; when that is the app's, the one before it fills the
        // hole instead and the app moves down one, so the app's record stays last.
        if (last >= 1 && idx != last - 1 && is_app(h.subList[last])) {
            h.subList[idx] = std::move(h.subList[last - 1]);
            h.subList[last - 1] = std::move(h.subList[last]);
        } else {
            h.subList[idx] = std::move(h.subList[last]);
        }
    }
    // Clears the slot past the new end so no stale pointer sits beyond devCnt.
    h.subList[last].reset();
    --h.devCnt;
    return removed;
}

// Index of the oldest appliance record whose binding is pending (list lock held), or -1.
// Bus, lighting and the app's records, and records with devices behind them, never qualify.
int oldest_pending_locked() {
    // Records are compared by added_seq, so the earliest added wins whatever its position in the
    // array, which changes on removals.
    auto &h = st().host;
    int found = -1;
    uint64_t oldest = 0;
    for (uint32_t i = 0; i < h.devCnt; ++i) {
        const auto &r = h.subList[i];
        // The app's fixed MAC is never a candidate, whatever its type.
        if (!r || strcmp(r->mac, TAVO_APP_MAC) == 0) continue;
        std::lock_guard rl(r->mtx);
        const int t = r->dev_type;
        if (!r->bind_pending || is_bus_type(t) || t == DEV_TYPE_LUMASET || t == DEV_TYPE_MINIPRO ||
            t == DEV_TYPE_NONE)
            continue;
        // A record holding any device behind it is kept, since evicting it would drop those
        // devices too.
        bool parent = false;
        for (const auto &c : r->sub_subdev_list) parent = parent || c != nullptr;
        if (parent) continue;
        if (found < 0 || r->added_seq < oldest) {
            found = static_cast<int>(i);
            oldest = r->added_seq;
        }
    }
    return found;
}

}  // namespace

// ---------------------------------------------------------------- host record

tavo_host_info_t *product_get_host_list() {
    // A raw pointer to the host: its fields are only consistent while the caller holds
    // product_devlist_lock().
    return &st().host;
}

// The lock is held for the life of the returned object; being recursive, it may be held across
// calls into this list's functions.
std::unique_lock<std::recursive_mutex> product_devlist_lock() {
    return std::unique_lock<std::recursive_mutex>(st().mtx);
}

// Copies the pointers of the first devCnt slots, so the records outlive a later removal while the
// copy exists. Their fields still need each record's own mutex.
std::vector<tavo_subdev_ptr> product_devlist_snapshot() {
    auto lk = product_devlist_lock();
    auto &h = st().host;
    return {h.subList.begin(), h.subList.begin() + h.devCnt};
}

void product_devlist_hooks_set(tavo_devlist_hooks hooks) {
    std::lock_guard lk(st().hooks_mtx);
    st().hooks = std::move(hooks);
}

// Records are moved out under the lock and destroyed when dropped leaves scope, after the lock is
// released. The host is rebuilt from defaults except for the three linking-list objects, which are
// kept and emptied.
void product_devlist_reset() {
    std::array<tavo_subdev_ptr, TAVO_SUBDEV_MAX> dropped;  // released after the lock
    {
        auto lk = product_devlist_lock();
        auto &h = st().host;
        dropped = std::move(h.subList);
        tavo_host_info_t fresh;
        fresh.list_can_linking = std::move(h.list_can_linking);
        fresh.list_485_linking = std::move(h.list_485_linking);
        fresh.subLinkingList = std::move(h.subLinkingList);
        h = std::move(fresh);
        product_subdev_info_list_init(h.list_can_linking.get(), kCanLinkingSize);
        product_subdev_info_list_init(h.list_485_linking.get(), k485LinkingSize);
        product_subdev_info_list_init(h.subLinkingList.get(), kSumLinkingSize);
    }
    // The counter is atomic and set after the lock; ids handed out afterwards start from 1 again.
    st().macid_counter = 1;
}

// ---------------------------------------------------------------- device list

tavo_subdev_ptr product_add_subdev_to_host(const tavo_subdev_fields *subdev) {
    // Fields are checked for termination before anything reads them as text, and that check also
    // bounds the mac printed with %.16s.
    DEVLIST_CHECK_ARG_NULL(subdev);
    if (const char *bad = unterminated_field(*subdev)) {
        TAVO_LOGW("'%.16s' %s does not fit its field, refused", subdev->mac, bad);
        return nullptr;
    }
    if (subdev->mac[0] == '\0') {
        TAVO_LOGW("mac is NULL!");
        return nullptr;
    }
    if (home_mac() == subdev->mac) {
        TAVO_LOGW("'%s' is host,so it doesn't need to add to subdev!", subdev->mac);
        return nullptr;
    }

    // Declared before the lock, so it is destroyed after the lock is released, because locals are
    // destroyed in reverse order.
    tavo_subdev_ptr evicted;  // released after the lock
    auto lk = product_devlist_lock();
    auto &h = st().host;
    // Adding matches only exactly, so a 14-character MAC is never merged with a 12-character one.
    int idx = find_index_locked(subdev->mac, true);
    if (idx >= 0) TAVO_LOGW("'%s' dev is already exists in subList!", subdev->mac);
    // A new record would land at devCnt; the limit is checked against that position, and at the
    // limit the oldest pending binding makes room.
    uint32_t pos = idx >= 0 ? static_cast<uint32_t>(idx) : h.devCnt;
    if (pos >= TAVO_SUBDEV_ADD_LIMIT) {
        // Anyone on the LAN can bind under the public key: a binding never completed must not
        // keep a real device out.
        int victim = oldest_pending_locked();
        if (victim < 0) {
            TAVO_LOGW("the devices number is %d,the devices list is full,add failed",
                      TAVO_SUBDEV_ADD_LIMIT);
            return nullptr;
        }
        evicted = remove_at_locked(static_cast<uint32_t>(victim));
        TAVO_LOGW("the devices list is full: '%s' never completed its binding, removed for '%s'",
                  evicted->mac, subdev->mac);
    }

    // An existing record is updated in place and returned. A non-empty name means a full
    // registration; otherwise a non-bus device refreshes only hid and scene, and a bus device only
    // has its hid reset to the default.
    if (idx >= 0) {
        tavo_subdev_ptr rec = h.subList[idx];
        // The replaced extension is kept here until the record's lock is gone, since rl is
        // declared after it and released first.
        std::shared_ptr<std::string> old_ext;  // released after the record's lock
        std::lock_guard rl(rec->mtx);
        if (subdev->name[0] != '\0') {
            TAVO_LOGI("miniApp register.");
            text_set(rec->mid, subdev->mid);
            rec->macId = subdev->macId;
            rec->MidType = subdev->MidType;
            rec->roomId = subdev->roomId;
            rec->lock = subdev->lock;
            rec->scene = subdev->scene;
            rec->msgId = subdev->msgId;
            text_set(rec->hid, subdev->hid);
            text_set(rec->ver, subdev->ver);
            text_set(rec->vender, subdev->vender);
            text_set(rec->key, subdev->key);
            text_set(rec->name, subdev->name);
            text_set(rec->noteName, subdev->noteName);
            rec->f_register = subdev->f_register;
            // A zero heartbeat count keeps the one the record already has.
            if (subdev->hb_ticks != 0) rec->hb_ticks = subdev->hb_ticks;
            if (subdev->devExt && subdev->devExt != rec->devExt) {
                old_ext = std::move(rec->devExt);
                rec->devExt = subdev->devExt;
            }
        } else if (subdev->dev_type != DEV_TYPE_485 && subdev->dev_type != DEV_TYPE_CAN) {
            text_set(rec->hid, subdev->hid);
            rec->scene = subdev->scene;
        } else if (strcmp(rec->hid, kBusHidDefault) != 0) {
            text_set(rec->hid, kBusHidDefault);
        }
        return rec;
    }

    TAVO_LOGI("add host_info.devCnt -> %d; %s", h.devCnt, subdev->mac);
    // No status storage until the device reports: most records never fill their 5 KiB.
    auto rec = std::make_shared<tavo_subdev_list>(*subdev);
    // Pre-increment, so the first record gets 1 and every later one a larger stamp.
    rec->added_seq = ++st().added_seq;
    // The app's record stays last: a new record takes its slot and the app moves up one.
    if (h.minipro == 1 && h.devCnt > 0 && is_app(h.subList[h.devCnt - 1])) {
        h.subList[h.devCnt] = std::move(h.subList[h.devCnt - 1]);
        h.subList[h.devCnt - 1] = rec;
        TAVO_LOGI("the last device mac is %s in the subdev list", h.subList[h.devCnt]->mac);
    } else {
        h.subList[h.devCnt] = rec;
    }
    switch (subdev->dev_type) {
        case DEV_TYPE_CAN:
            ++h.canCnt;
            ++h.localCnt;
            break;
        case DEV_TYPE_485:
        case DEV_TYPE_MJGATEWAY:
            ++h.d485Cnt;
            ++h.localCnt;
            break;
        case DEV_TYPE_LUMASET:
            ++h.lumasetCnt;
            break;
        case DEV_TYPE_CENTCTRL:
            ++h.centctrlCnt;
            break;
        // Setting minipro turns on the app-stays-last rule for later additions.
        case DEV_TYPE_MINIPRO:
            h.minipro = 1;
            break;
        default:
            break;
    }
    ++h.devCnt;
    return rec;
}

// Prefix lookups are allowed here. The returned pointer keeps the record alive after it is removed
// from the list.
tavo_subdev_ptr product_get_subdev_form_host(const char *mac) {
    if (!mac) {
        TAVO_LOGW("mac is NULL!");
        return nullptr;
    }
    auto lk = product_devlist_lock();
    int idx = find_index_locked(mac, false);
    if (idx < 0) {
        TAVO_LOGW("'%s' does not exist in the list!", mac);
        return nullptr;
    }
    return st().host.subList[idx];
}

// Only an exact MAC deletes. The record is released explicitly once the lock is dropped.
int product_delete_subdev_form_host(const char *mac) {
    if (!mac) {
        TAVO_LOGW("mac is NULL!");
        return -1;
    }
    tavo_subdev_ptr removed;  // released after the lock
    auto lk = product_devlist_lock();
    int idx = find_index_locked(mac, true);
    if (idx < 0) {
        TAVO_LOGW("'%s' does not exist in the list!", mac);
        return -1;
    }
    removed = remove_at_locked(static_cast<uint32_t>(idx));
    lk.unlock();
    removed.reset();
    return 0;
}

// A cursor search: the return value is the index of the match, so the next call starts at that
// index + 1. output gets a copy of the plain fields, taken under the record's lock. A negative
// start is refused by TAVO_CHECK_ARG.
int product_get_roomIddev_form_host(int start_index, uint32_t roomId, tavo_subdev_fields *output) {
    TAVO_CHECK_ARG(start_index >= 0);
    auto lk = product_devlist_lock();
    auto &h = st().host;
    for (uint32_t i = start_index; i < h.devCnt; ++i) {
        const auto &r = h.subList[i];
        std::lock_guard rl(r->mtx);
        if (r->roomId != roomId) continue;
        if (output) *output = static_cast<const tavo_subdev_fields &>(*r);
        return static_cast<int>(i);
    }
    return -1;
}

// *p_start is a cursor, with a negative value taken as 0. With CAN records at 1 and 4, starting
// from 0 returns record 1 with *p_start = 2, then record 4 with 5, then null with *p_start =
// devCnt.
tavo_subdev_ptr product_get_dev_by_type(int kind, int *p_start) {
    DEVLIST_CHECK_ARG_NULL(p_start);
    auto lk = product_devlist_lock();
    auto &h = st().host;
    for (int i = *p_start < 0 ? 0 : *p_start; i < static_cast<int>(h.devCnt); ++i) {
        const auto &r = h.subList[i];
        std::lock_guard rl(r->mtx);
        if (r->dev_type == kind) {
            *p_start = i + 1;
            return r;
        }
    }
    *p_start = static_cast<int>(h.devCnt);
    return nullptr;
}

// The room table ends at the first entry with an empty name. Only the low 8 bits are compared, so
// an sId of 257 finds the room whose sId is 1.
int product_get_roomId_form_rooomlist(uint32_t sId) {
    auto lk = product_devlist_lock();
    for (const auto &room : st().host.roomlist) {
        if (room.name[0] == '\0') break;
        if (static_cast<uint8_t>(room.sId) == static_cast<uint8_t>(sId))
            return static_cast<int>(room.id);
    }
    return -1;
}

// The reverse lookup compares the full id, and also stops at the first unnamed room.
int roomId_to_sId(uint32_t roomId) {
    auto lk = product_devlist_lock();
    for (const auto &room : st().host.roomlist) {
        if (room.name[0] == '\0') break;
        if (room.id == roomId) return static_cast<int>(room.sId);
    }
    return -1;
}

int product_set_host_info_gnetkey(const char *key) {
    TAVO_CHECK_ARG(key);
    auto lk = product_devlist_lock();
    // At most 8 characters, and the key must also fit Gnetkey with its terminator; otherwise the
    // stored key is left as it was.
    if (strlen(key) > 8 || !text_set(st().host.Gnetkey, key)) {
        TAVO_LOGW("setting gnetkey is too biggrt");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- short ids

int assign_macId(tavo_subdev_list *dev) {
    // Collects the ids 2..255 held by every other record. A BLE device gets the first free id in
    // 100..144; any other gets the first free in 2..99, then in 145..255. Example: others hold 2,
    // 3 and 5, so a non-BLE device gets 4. The return is 0 (macId unchanged) when its range is
    // full and 1 on assignment.
    TAVO_CHECK_ARG(dev);
    bool used[256] = {};
    auto lk = product_devlist_lock();
    auto &h = st().host;
    for (uint32_t i = 0; i < h.devCnt; ++i) {
        const auto &r = h.subList[i];
        // dev itself is skipped, so its own id never counts as taken and its mutex is not taken
        // inside the loop.
        if (r.get() == dev) continue;
        std::lock_guard rl(r->mtx);
        if (r->macId >= 2 && r->macId <= 255) used[r->macId] = true;
    }
    // The list lock is still held, so no other record can take the chosen id before it is written.
    std::lock_guard dl(dev->mtx);
    auto first_free = [&](int lo, int hi) {
        for (int id = lo; id <= hi; ++id)
            if (!used[id]) return id;
        return 0;
    };
    int id = dev->dev_type == DEV_TYPE_BLE ? first_free(100, 144) : first_free(2, 99);
    if (id == 0 && dev->dev_type != DEV_TYPE_BLE) id = first_free(145, 255);
    if (id == 0) return 0;
    dev->macId = id;
    return 1;
}

// fetch_add returns the value before the increment: 1 on the first call after a reset, then 2, 3
// and so on.
int macId_allocate() {
    return st().macid_counter.fetch_add(1);
}

// Only ever raises the counter. With the counter at 10, v = 7 leaves it alone; a failed exchange
// reloads cur and retries while v is still larger.
void macId_set(int v) {
    int cur = st().macid_counter.load();
    while (v > cur && !st().macid_counter.compare_exchange_weak(cur, v)) {
    }
}

// The first element is the host's own GnetID, followed by the macIds of the lighting and
// central-control records. The array is built from a snapshot, so the list lock is not held while
// JSON is allocated.
cJSON *product_get_lumaset_Id_List() {
    cJSON *arr = new_array();
    cJSON_AddItemToArray(arr, cJSON_CreateNumber(product_get_GnetID()));
    for (const auto &r : product_devlist_snapshot()) {
        std::lock_guard rl(r->mtx);
        if (r->dev_type == DEV_TYPE_LUMASET || r->dev_type == DEV_TYPE_CENTCTRL)
            cJSON_AddItemToArray(arr, cJSON_CreateNumber(r->macId));
    }
    return arr;
}

// Collects from UDP records only, skipping those whose macId is 0.
cJSON *product_get_BLE_Id_List() {
    cJSON *arr = new_array();
    for (const auto &r : product_devlist_snapshot()) {
        std::lock_guard rl(r->mtx);
        // Every id in use, -1 included: the app keeps the list as the host has it.
        if (r->dev_type == DEV_TYPE_UDP && r->macId != 0)
            cJSON_AddItemToArray(arr, cJSON_CreateNumber(r->macId));
    }
    return arr;
}

// ---------------------------------------------------------------- types

int product_subdev_type_adapter(tavo_subdev_list *subdev) {
    // mid and mac are copied under the record's lock and forced to end in a NUL, so the config
    // lookup and the logging run without that lock.
    TAVO_CHECK_ARG(subdev);
    char mid[sizeof subdev->mid];
    char mac[sizeof subdev->mac];
    {
        std::lock_guard rl(subdev->mtx);
        memcpy(mid, subdev->mid, sizeof mid);
        memcpy(mac, subdev->mac, sizeof mac);
    }
    mid[sizeof mid - 1] = '\0';
    mac[sizeof mac - 1] = '\0';
    if (mid[0] == '\0') {
        TAVO_LOGW("%s device mid is null", mac);
        return -1;
    }
    std::shared_ptr<cJSON> cfg = tavo_mid_config_get();
    if (!cfg) return -1;
    bool found = false;
    int type = config_type(cfg.get(), mid, &found);
    // A model in the config decides the type, and a bad config entry fails with no fallback. Only
    // an unknown model falls back to the type recorded in the summary linking list.
    if (found) {
        if (type < 0) return -1;
        std::lock_guard rl(subdev->mtx);
        subdev->dev_type = static_cast<dev_type_t>(type);
        TAVO_LOGI("mid %s is adpted to type %d", mid, type);
        return 0;
    }
    TAVO_LOGW("mid %s isn't existed in mid config", mid);
    auto entry = product_linkinglist_dev_get(mac, DEV_TYPE_NONE, true);
    if (!entry) return -1;
    if (entry->dev_type == DEV_TYPE_NONE) {
        TAVO_LOGW("type error!");
        return -1;
    }
    std::lock_guard rl(subdev->mtx);
    subdev->dev_type = entry->dev_type;
    return 0;
}

// Yields 0 for a missing model id, no config, an unknown model or an unusable entry, so callers
// cannot tell these apart.
int product_get_subdev_type_by_config(const char *mid) {
    if (!mid || mid[0] == '\0') return 0;
    std::shared_ptr<cJSON> cfg = tavo_mid_config_get();
    if (!cfg) return 0;
    bool found = false;
    int type = config_type(cfg.get(), mid, &found);
    return type < 0 ? 0 : type;
}

int product_dev_type_isPaired(int src_devType, int pair_devType, const char *mid) {
    TAVO_LOGI("src %d ;pair %d", src_devType, pair_devType);
    // Only source types up to the curtainer value are accepted; the rest of the decision is
    // selector_takes.
    if (src_devType > DEV_TYPE_CURTAINER) {
        TAVO_LOGW("parameters illegal: %d %d", src_devType, pair_devType);
        return -1;
    }
    return selector_takes(src_devType, pair_devType, mid) ? 0 : -1;
}

// Kind 0 and any kind outside 1..14 give "NONE". Each name fits its 12 bytes, terminator included.
const char *product_get_subdev_type_str(int kind) {
    // Names of types 12..14 are ours; the rest are the established log names.
    static const char names[15][12] = {
        "NONE",       "CAN",     "485", "UDP",  "LUMASET",   "MINIPRO", "CENTCTRL", "HOST",
        "PWRGATEWAY", "GATEWAY", "BLE", "WIFI", "OPGATEWAY", "OPDEV",   "MJGATEWAY"};
    if (kind <= 0 || kind > 14) return names[0];
    return names[kind];
}

// Walks the caller's array until size, TAVO_SUBDEV_MAX or the first null, whichever comes first.
// Kind 0 is refused here with 0, even though selector_takes would read it as the bus types.
int product_subDevList_devType_count(const tavo_subdev_ptr *list, int size, int kind) {
    TAVO_CHECK_ARG(list);
    if (kind == 0) {
        TAVO_LOGW("type error!");
        return 0;
    }
    auto lk = product_devlist_lock();
    int count = 0;
    for (int i = 0; i < size && i < TAVO_SUBDEV_MAX && list[i]; ++i) {
        std::lock_guard rl(list[i]->mtx);
        if (list[i]->dev_type <= DEV_TYPE_CURTAINER &&
            selector_takes(list[i]->dev_type, kind, list[i]->mid))
            ++count;
    }
    return count;
}

// ---------------------------------------------------------------- devices behind a device

tavo_subdev_ptr product_add_subsubdev_to_host(const tavo_subdev_list *subdev,
                                              const tavo_subdev_fields *subsubdev) {
    // The parent is found by exact MAC, and its mac is checked for a terminator before it is used
    // as text. The list lock is taken before the parent's mutex, following the file's lock order.
    DEVLIST_CHECK_ARG_NULL(subdev);
    DEVLIST_CHECK_ARG_NULL(subsubdev);
    if (const char *bad = unterminated_field(*subsubdev)) {
        TAVO_LOGW("'%.16s' %s does not fit its field, refused", subsubdev->mac, bad);
        return nullptr;
    }
    if (subsubdev->mac[0] == '\0') {
        TAVO_LOGW("mac is NULL!");
        return nullptr;
    }
    tavo_subdev_ptr parent, child;
    {
        auto lk = product_devlist_lock();
        int idx = terminated(subdev->mac) ? find_index_locked(subdev->mac, true) : -1;
        if (idx < 0) {
            TAVO_LOGW("the host subdev list haven't this subdev");
            return nullptr;
        }
        parent = st().host.subList[idx];
        std::lock_guard pl(parent->mtx);
        int free_slot = -1;
        for (int i = 0; i < TAVO_SUBSUBDEV_MAX; ++i) {
            const auto &c = parent->sub_subdev_list[i];
            if (!c) {
                if (free_slot < 0) free_slot = i;
                continue;
            }
            // A child with this MAC already present is returned as it is, so a repeated add
            // neither duplicates nor publishes.
            if (strcmp(c->mac, subsubdev->mac) == 0) {
                TAVO_LOGI("the sub_sub device is exitst");
                return c;
            }
        }
        if (free_slot < 0) {
            TAVO_LOGI("The sub_sub device nodes have reached the maximum of %d.",
                      TAVO_SUBSUBDEV_MAX);
            return nullptr;
        }
        child = std::make_shared<tavo_subdev_list>(*subsubdev);
        // An event list is what marks a record as a device behind another;
        // product_subsubdev_event_insert refuses records without one.
        child->event_list.emplace();
        child->sub_subdev_list = {};
        parent->sub_subdev_list[free_slot] = child;
    }
    // Publishing happens after every lock is released, so the hook may call back into this list.
    if (auto pub = hooks_copy().subsub_devinfo_publish) pub(parent.get(), child.get());
    return child;
}

// The parent may be found by a 12-character prefix. The search then holds only the parent's mutex,
// not the list lock.
tavo_subdev_ptr product_get_subsubdev_form_host(const char *mac, const char *submac) {
    if (!mac || !submac) {
        TAVO_LOGW("mac is NULL!");
        return nullptr;
    }
    tavo_subdev_ptr parent = product_get_subdev_form_host(mac);
    if (!parent) return nullptr;
    std::lock_guard pl(parent->mtx);
    for (const auto &c : parent->sub_subdev_list)
        if (c && strcmp(c->mac, submac) == 0) return c;
    return nullptr;
}

int product_subsubdev_event_insert(const tavo_subdev_list *subdev, tavo_subdev_list *subsubdev,
                                   const char *event, bool toPublish) {
    TAVO_CHECK_ARG(subdev);
    TAVO_CHECK_ARG(subsubdev);
    {
        std::lock_guard cl(subsubdev->mtx);
        if (!subsubdev->event_list) {
            TAVO_LOGW("%s device isn't sub-sub device", subsubdev->mac);
            return -1;
        }
        // The event must end within TAVO_SUBSUBDEV_EVENT_SIZE bytes, terminator included; a longer
        // event is refused rather than cut.
        if (!event || strnlen(event, TAVO_SUBSUBDEV_EVENT_SIZE) >= TAVO_SUBSUBDEV_EVENT_SIZE) {
            TAVO_LOGW("event insert failed!");
            return -1;
        }
        auto &q = *subsubdev->event_list;
        while (q.size() >= TAVO_SUBSUBDEV_EVENT_MAX) q.pop_front();
        q.emplace_back(event);
    }
    if (!toPublish) return 0;
    if (auto pub = hooks_copy().event_persistent_publish) {
        // The event is already stored when the hook runs, so a hook failure returns -1 but leaves
        // the event queued. With no hook set, the call still returns 0.
        if (pub(const_cast<tavo_subdev_list *>(subdev), subsubdev) != 0) {
            TAVO_LOGW("event_event_persistent_publish failed!");
            return -1;
        }
    }
    return 0;
}

std::vector<std::string> product_subsubdev_events_get(const tavo_subdev_list *subsubdev) {
    if (!subsubdev) return {};
    std::lock_guard cl(subsubdev->mtx);
    if (!subsubdev->event_list) return {};
    // A copy taken under the record's lock; empty for a null record or one that is not behind
    // another device.
    return {subsubdev->event_list->begin(), subsubdev->event_list->end()};
}

// ---------------------------------------------------------------- linking lists

int product_subdev_info_list_init(tavo_subdev_info_list *list, uint32_t size) {
    // Empties the list and sets its capacity; the reserve lets entries grow to list_size without
    // reallocating.
    TAVO_CHECK_ARG(list);
    std::lock_guard lk(list->lock);
    list->entries.clear();
    list->entries.reserve(size);
    list->list_size = size;
    list->subdev_count = 0;
    list->synced_index = 0;
    return 0;
}

// Returns a copy, so the entry stays usable after the list lock is released.
std::optional<tavo_subdev_info> product_subdev_info_list_get(tavo_subdev_info_list *list,
                                                             const char *mac) {
    if (!list || !mac) {
        TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", "list && mac");
        return std::nullopt;
    }
    std::lock_guard lk(list->lock);
    for (const auto &e : list->entries)
        if (strcmp(e.mac, mac) == 0) return e;
    return std::nullopt;
}

int product_subdev_info_list_add(tavo_subdev_info_list *list, const tavo_subdev_info *devinfo) {
    TAVO_CHECK_ARG(list);
    TAVO_CHECK_ARG(devinfo);
    if (const char *bad = unterminated_field(*devinfo)) {
        TAVO_LOGW("'%.16s' %s does not fit its field, refused", devinfo->mac, bad);
        return -1;
    }
    if (devinfo->mac[0] == '\0') {
        TAVO_LOGW("mac is NULL!");
        return -1;
    }
    std::lock_guard lk(list->lock);
    // A full list is reported before duplicates are checked, so re-adding a known MAC to a full
    // list logs "list is full!".
    if (list->subdev_count >= list->list_size) {
        TAVO_LOGW("list is full!");
        return -1;
    }
    for (const auto &e : list->entries) {
        if (strcmp(e.mac, devinfo->mac) == 0) {
            TAVO_LOGI("%s device is existing", devinfo->mac);
            return -1;
        }
    }
    list->entries.push_back(*devinfo);
    // Returns the new entry's index, which is the count before the increment: 0 for the first
    // entry.
    return static_cast<int>(list->subdev_count++);
}

int product_subdev_info_list_remove(tavo_subdev_info_list *list, const char *mac) {
    TAVO_CHECK_ARG(list);
    TAVO_CHECK_ARG(mac);
    std::lock_guard lk(list->lock);
    // An empty list counts as success (0), while a MAC missing from a non-empty list gives -1.
    if (list->subdev_count == 0) {
        TAVO_LOGI("list is empty!");
        return 0;
    }
    for (size_t i = 0; i < list->entries.size(); ++i) {
        if (strcmp(list->entries[i].mac, mac) != 0) continue;
        // The last entry fills the hole, so the order of entries is not kept.
        if (i + 1 != list->entries.size()) list->entries[i] = list->entries.back();
        list->entries.pop_back();
        --list->subdev_count;
        return 0;
    }
    TAVO_LOGI("target isn't exist!");
    return -1;
}

std::vector<tavo_subdev_info> product_subdev_info_list_snapshot(tavo_subdev_info_list *list) {
    if (!list) return {};
    std::lock_guard lk(list->lock);
    return list->entries;
}

std::optional<tavo_subdev_info> product_linkinglist_dev_get(const char *mac, int kind,
                                                            bool isSumList) {
    // With isSumList set, kind is ignored and the summary list is searched.
    tavo_subdev_info_list *list = isSumList ? st().host.subLinkingList.get() : type_list(kind);
    if (!list) {
        TAVO_LOGW("%s list_p is NULL!", product_get_subdev_type_str(kind));
        return std::nullopt;
    }
    return product_subdev_info_list_get(list, mac);
}

// The entry goes into its type list and then into the summary list; either step refusing (full or
// duplicate) returns -1.
int tavo_linkinglist_dev_add(const tavo_subdev_info *info) {
    TAVO_CHECK_ARG(info);
    tavo_subdev_info_list *list = type_list(info->dev_type);
    if (!list) {
        TAVO_LOGW("list_p is NULL!");
        return -1;
    }
    if (product_subdev_info_list_add(list, info) < 0) return -1;
    TAVO_LOGI("product_subdev_info_list_add to type list success ,added %s", info->mac);
    if (product_subdev_info_list_add(st().host.subLinkingList.get(), info) < 0) return -1;
    TAVO_LOGI("product_subdev_info_list_add  to subLinkingList successfully, added %s", info->mac);
    return 0;
}

int tavo_linkinglist_dev_remove(const char *mac, int kind) {
    TAVO_CHECK_ARG(mac);
    tavo_subdev_info_list *list = type_list(kind);
    if (!list) {
        TAVO_LOGW("list_p is NULL!");
        return -1;
    }
    // Removal from the summary list is tried only when the type list removal returned 0, including
    // the empty-list case.
    int ret = product_subdev_info_list_remove(list, mac);
    if (ret != 0) return ret;
    return product_subdev_info_list_remove(st().host.subLinkingList.get(), mac);
}

int product_linkinglist_linedev_online(const char *mac, int kind) {
    TAVO_CHECK_ARG(mac);
    // A device already in its type list needs nothing. Otherwise the status-check hook is asked
    // about it with the literal "status". Returns 0 either way.
    if (product_linkinglist_dev_get(mac, kind, false)) return 0;
    if (auto pub = hooks_copy().status_check_publish) pub(kind, "status", mac);
    return 0;
}

int product_linkinglist_linedev_offline(const char *mac, int kind) {
    TAVO_CHECK_ARG(mac);
    // Only bus kinds have linking lists; any other kind is a no-op returning 0.
    if (!is_bus_type(kind)) return 0;
    return tavo_linkinglist_dev_remove(mac, kind);
}

static int linkinglist_busdev_add(const char *mac, const char *mid, dev_type_t type) {
    tavo_subdev_info e;
    if (!text_set(e.mac, mac) || !text_set(e.mid, mid)) {
        TAVO_LOGW("mac '%.17s' or mid '%.9s' does not fit its field, refused", mac, mid);
        return -1;
    }
    // The id is drawn before the key check and the list adds, so a refusal after this point still
    // uses up one id.
    e.macId = macId_allocate();
    const char *key = product_get_home_key();
    if (!text_set(e.key, key ? key : "")) {
        TAVO_LOGW("home key does not fit, refused");
        return -1;
    }
    text_set(e.hid, kLinkHid);
    text_set(e.ver, kLinkVer);
    text_set(e.vender, kLinkVender);
    e.online = 1;
    e.dev_type = type;
    return tavo_linkinglist_dev_add(&e);
}

int product_linkinglist_candev_add(const char *mac, const char *mid) {
    if (!mac || !mid || mac[0] == '\0' || mid[0] == '\0') {
        TAVO_LOGW("mac or mid is NULL!");
        return -1;
    }
    return linkinglist_busdev_add(mac, mid, DEV_TYPE_CAN);
}

int product_linkinglist_485dev_add(const char *mac, const char *mid) {
    if (!mac || !mid || mac[0] == '\0' || mid[0] == '\0') {
        TAVO_LOGW("mac or mid is NULL!");
        return -1;
    }
    // The config type is used when the model is known; an unknown model counts as 485. A
    // configured type other than 485 or MJGATEWAY has no type list, so the add fails with -1.
    int type = product_get_subdev_type_by_config(mid);
    if (type == DEV_TYPE_NONE) type = DEV_TYPE_485;
    return linkinglist_busdev_add(mac, mid, static_cast<dev_type_t>(type));
}

// ---------------------------------------------------------------- JSON arrays for the app

cJSON *product_devList_info_jsonArry_get(tavo_subdev_info_list *list, int start, int max,
                                         int kind) {
    DEVLIST_CHECK_ARG_NULL(list);
    if (start < 0) start = 0;
    std::lock_guard lk(list->lock);
    // start is a position among all entries, not only the matching ones. Past the count, the
    // result is null, meaning "done".
    if (static_cast<uint32_t>(start) >= list->subdev_count) {
        TAVO_LOGI("get done!");
        return nullptr;
    }
    cJSON *arr = new_array();
    int n = 0;
    for (size_t i = start; i < list->entries.size() && n < max; ++i) {
        const auto &e = list->entries[i];
        // Kind 0 takes the CAN and 485 entries. At most max items are added, so a max of 0 or less
        // yields an empty array.
        bool take = e.dev_type == kind ||
                    (kind == 0 && (e.dev_type == DEV_TYPE_CAN || e.dev_type == DEV_TYPE_485));
        if (!take) continue;
        add_app_item(arr, e.mac, e.macId, e.name, e.roomId, e.mid, e.hid, e.key, e.ver, e.vender);
        ++n;
    }
    return arr;
}

cJSON *product_devList_subdev_jsonArry_get(tavo_host_info_t *host, int start, int max, int kind) {
    // Only the one host kept here is accepted, because the walk relies on its list lock.
    DEVLIST_CHECK_ARG_NULL(host == &st().host);
    if (start < 0) start = 0;
    auto lk = product_devlist_lock();
    // Kind 0 takes every record here, unlike selector_takes, which reads pair 0 as the bus types.
    auto takes = [kind](const tavo_subdev_list &r) {
        return kind == 0 ||
               (r.dev_type <= DEV_TYPE_CURTAINER && selector_takes(r.dev_type, kind, r.mid));
    };
    int total = 0;
    for (uint32_t i = 0; i < host->devCnt; ++i) {
        std::lock_guard rl(host->subList[i]->mtx);
        if (takes(*host->subList[i])) ++total;
    }
    // Unlike the linking-list version, start counts matching records only. Example: matches at
    // indices 0, 2, 5 and 7 with start = 2 and max = 1 return the record at 5. A start at or past
    // the number of matches gives null.
    if (start >= total) {
        TAVO_LOGI("get done!");
        return nullptr;
    }
    cJSON *arr = new_array();
    int seen = 0, n = 0;
    for (uint32_t i = 0; i < host->devCnt && n < max; ++i) {
        const auto &r = *host->subList[i];
        std::lock_guard rl(r.mtx);
        if (!takes(r)) continue;
        if (seen++ < start) continue;
        add_app_item(arr, r.mac, r.macId, r.name, r.roomId, r.mid, r.hid, r.key, r.ver, r.vender);
        ++n;
    }
    return arr;
}
