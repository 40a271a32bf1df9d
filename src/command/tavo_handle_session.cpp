// The session commands of a peer: binding ("UBind"), heartbeat, time, connection lists,
// acknowledgements and login credentials.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "command/tavo_handle.h"
#include "command/tavo_handle_internal.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "link/tavo_cloud.h"

using namespace tavo_handle_detail;

// Answers a peer's session commands. UBind validates the packet, resets or unregisters released
// devices, copies the fields into the sender's record, stores new records under a per-address rate
// limit and replies with the host's details. hb refreshes liveness and completes a pending bind.
// connect applies a controller's sub-device lists and replies with the host's view. ret and res
// pass acknowledgements to optional hooks, getLoginInfo returns requested credentials, and Utm
// replies with local_time_text's clock plus 28800 seconds. Record fields are handled under each
// record's mtx, host totals under the device-list lock.
std::string tavo_handle_detail::local_time_text() {
    time_t now = time(nullptr) + 28800;
    struct tm t {};
    localtime_r(&now, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

// ---------------------------------------------------------------- UBind

namespace {

// New bindings from one LAN address: a burst, then one every TAVO_BIND_REFILL_S seconds, so one
// peer under the public default key cannot fill the device list. Rebinding a stored record is
// not counted.
std::mutex g_bind_mu;
// One token bucket per IPv4 source: the tokens left and the tick of the last refill.
struct bind_bucket {
    double tokens;
    unsigned long at;  // ticks
};
// Keyed by the raw s_addr. The map is cleared entirely when it reaches TAVO_BIND_SOURCES_MAX
// entries, which gives every source its full burst again.
std::unordered_map<uint32_t, bind_bucket> g_bind_sources;

// Only UDP and TCP senders with an IPv4 address are limited; any other socket is admitted. A new
// source starts with TAVO_BIND_BURST tokens, and each admission spends one. Refill is one token
// per 100*TAVO_BIND_REFILL_S ticks, capped at the burst. For example, with REFILL_S 5, 250 ticks
// add 0.5: a source at 0.6 reaches 1.1, is admitted and keeps 0.1.
bool bind_admitted(const tavo_subdev_list *dev) {
    dev_socket_t sock;
    {
        std::lock_guard lk(dev->mtx);
        // The socket is copied under the record lock so the checks below see one consistent value.
        sock = dev->dev_socket;
    }
    if ((sock.type != SOCKET_CONNECT_TYPE_UDP && sock.type != SOCKET_CONNECT_TYPE_TCP) ||
        sock.ip_addr.sin_family != AF_INET)
        return true;
    const unsigned long now = tavo_get_ticks();
    std::lock_guard lk(g_bind_mu);
    if (g_bind_sources.size() >= TAVO_BIND_SOURCES_MAX) g_bind_sources.clear();
    auto [it, fresh] = g_bind_sources.try_emplace(sock.ip_addr.sin_addr.s_addr,
                                                  bind_bucket{double(TAVO_BIND_BURST), now});
    bind_bucket &b = it->second;
    // A fresh entry starts full. Refill happens only when the tick count has moved forward, so an
    // equal or smaller count adds nothing.
    if (!fresh && now > b.at) {
        b.tokens = std::min(double(TAVO_BIND_BURST),
                            b.tokens + double(now - b.at) / (100.0 * TAVO_BIND_REFILL_S));
        b.at = now;
    }
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

// One text member of a UBind packet and the byte size of the record field it is copied into.
struct ubind_text_key {
    const char *key;
    size_t cap;  // field size including the terminator
};

// Refuses the packet before anything changes: a member of the wrong kind, or a text longer
// than the field it is copied into.
int ubind_validate(const cJSON *root) {
    // Each cap is the record's own field size, so a text is accepted only if it fits together with
    // its NUL. For example, a 16-byte field takes at most 15 characters.
    static const ubind_text_key texts[] = {
        {"mid", sizeof(tavo_subdev_fields::mid)},
        {"ver", sizeof(tavo_subdev_fields::ver)},
        {"devkey", sizeof(tavo_subdev_fields::key)},
        {"hid", sizeof(tavo_subdev_fields::hid)},
    };
    for (const auto &k : texts) {
        const cJSON *item = member(root, k.key);
        // An absent member passes; only present members must be valid.
        if (!item) continue;
        const char *s = text_of(item);
        if (!s) {
            TAVO_LOGW("'%s' key type is err", k.key);
            return -1;
        }
        // strnlen bounded by cap returns cap when no NUL lies within it, which marks the text as
        // too long.
        if (strnlen(s, k.cap) >= k.cap) {
            TAVO_LOGW("'%s' is longer than %zu characters, refused", k.key, k.cap - 1);
            return -1;
        }
    }
    // Byte fields and a count: whole numbers that fit.
    static const struct {
        const char *key;
        double max;
    } numbers[] = {{"lock", UINT8_MAX}, {"devCnt", UINT32_MAX}, {"scene", UINT8_MAX}};
    // lock and scene must fit a byte and devCnt a 32-bit count, because ubind_read casts them to
    // those types without further checks.
    for (const auto &k : numbers) {
        const cJSON *item = member(root, k.key);
        if (item && !cJSON_IsNumber(item)) {
            TAVO_LOGW("'%s' key type is err", k.key);
            return -1;
        }
        if (item && !whole_in(item, 0, k.max)) {
            TAVO_LOGW("'%s' value %g is out of range, refused", k.key, item->valuedouble);
            return -1;
        }
    }
    return 0;
}

// A released device that binds again: its old key (and short id) mean it was reset in the
// field and only needs the reset command; anything else makes it a new registration.
// true when the request is finished (reset sent, no reply).
bool ubind_released(const cJSON *root, const std::string &mac) {
    // A MAC without a stored record is not a released device.
    tavo_subdev_ptr stored = product_get_subdev_form_host(mac.c_str());
    if (!stored) return false;
    dev_type_t type;
    register_flag_t flag;
    std::string key;
    int32_t macId;
    {
        std::lock_guard lk(stored->mtx);
        type = stored->dev_type;
        flag = stored->f_register;
        key = text_get(stored->key);
        macId = stored->macId;
    }
    TAVO_LOGI("type:%d , flag:%d", type, flag);
    const char *devkey = text_of(member(root, "devkey"));
    const cJSON *gnet = member(root, "GnetID");
    // Only UDP and central-controller records flagged SERVER_RELEASE whose packet carries a devkey
    // are considered. Anything else continues as an ordinary bind.
    if ((type != DEV_TYPE_UDP && type != DEV_TYPE_CENTCTRL) || flag != SERVER_RELEASE || !devkey)
        return false;
    int gnet_id = cJSON_IsNumber(gnet) ? gnet->valueint : -1;
    TAVO_LOGI("device mac :%s ; raw key :%s ; short id :%d ", mac.c_str(),
              tavo_log_secret(devkey).c_str(), gnet_id);
    // A UDP device matches on key alone. A central controller needs both the key and a GnetID
    // equal to the stored macId.
    if (type == DEV_TYPE_UDP && key == devkey) {
        TAVO_LOGI("key paired,old devices,reset it.");
        send_reset(stored.get(), mac.c_str());
        return true;
    }
    if (type == DEV_TYPE_CENTCTRL && key == devkey && cJSON_IsNumber(gnet) && gnet_id == macId) {
        TAVO_LOGI("key and short id paired,old devices,reset it.");
        send_reset(stored.get(), mac.c_str());
        return true;
    }
    // On a mismatch the record becomes unregistered with macId -1, an HTTP device-info deletion is
    // posted, and the bind continues as a new registration.
    TAVO_LOGI("key unpaired,%s devices change to unregister!", mac.c_str());
    {
        std::lock_guard lk(stored->mtx);
        stored->f_register = SERVER_UNREGISTER;
        stored->macId = -1;
    }
    post_event(TAVO_EVENT_HTTP_DELDEVINFO, std::make_unique<std::string>(mac));
    return false;
}

// Reads the binding members into the sender's record; true when a stored value changed.
bool ubind_read(const cJSON *root, tavo_subdev_list *dev, bool *id_sync) {
    // Texts are compared with strncmp up to the field size and copied NUL-padded; a difference
    // marks the record changed.
    bool changed = false;
    auto absent = [](const char *k) { TAVO_LOGD("'%s' key is not exist", k); };
    struct {
        const char *key;
        char *field;
        size_t cap;
    } texts[] = {{"mid", dev->mid, sizeof dev->mid},
                 {"ver", dev->ver, sizeof dev->ver},
                 {"devkey", dev->key, sizeof dev->key}};
    for (const auto &k : texts) {
        const char *s = text_of(member(root, k.key));
        if (!s) {
            absent(k.key);
            continue;
        }
        std::lock_guard lk(dev->mtx);
        if (strncmp(k.field, s, k.cap) != 0) changed = true;
        // The copy stops at cap-1 and zero-fills the rest, so the field always ends in NUL.
        size_t n = strnlen(s, k.cap - 1);  // validated to fit
        memcpy(k.field, s, n);
        memset(k.field + n, 0, k.cap - n);
    }
    // lock is stored but never counts as a change.
    if (const cJSON *v = member(root, "lock")) {
        std::lock_guard lk(dev->mtx);
        dev->lock = static_cast<uint8_t>(v->valueint);
    } else {
        absent("lock");
    }
    if (const char *s = text_of(member(root, "hid"))) {
        std::lock_guard lk(dev->mtx);
        // text_put's result decides whether hid counts as a change.
        if (text_put(dev->hid, s)) changed = true;
    } else {
        absent("hid");
    }
    // devCnt goes to the host's miniproCnt and resets miniprocurCnt to 0, under the device-list
    // lock rather than the record's lock.
    if (const cJSON *v = member(root, "devCnt")) {
        auto lk = product_devlist_lock();
        tavo_host_info_t *host = product_get_host_list();
        host->miniproCnt = static_cast<uint32_t>(v->valuedouble);
        host->miniprocurCnt = 0;
    } else {
        absent("devCnt");
    }
    if (const cJSON *v = member(root, "scene")) {
        std::lock_guard lk(dev->mtx);
        auto scene = static_cast<uint8_t>(v->valueint);
        if (dev->scene != scene) changed = true;
        dev->scene = scene;
    } else {
        absent("scene");
    }
    // GnetID keeps only its low 16 bits; for example, 70000 becomes 4464.
    if (const cJSON *v = member(root, "GnetID"); cJSON_IsNumber(v)) {
        std::lock_guard lk(dev->mtx);
        dev->macId = v->valueint & 0xFFFF;
    } else {
        absent("GnetID");
    }
    // idSync is true only for exactly 1. It makes the app's reply carry the id lists.
    if (const cJSON *v = member(root, "idSync"); cJSON_IsNumber(v))
        *id_sync = v->valueint == 1;
    else
        absent("idSync");
    // Only changes to mid, ver, devkey, hid and scene make UBind store the record again.
    return changed;
}

// Adds the member only when the value is non-empty; otherwise it logs warn.
void add_text_or_warn(cJSON *reply, const char *key, const std::string &value, const char *warn) {
    if (!value.empty())
        cJSON_AddStringToObject(reply, key, value.c_str());
    else
        TAVO_LOGW("%s", warn);
}

}  // namespace

// Binds the sending peer. After validation, an app sender is typed as mini program, while any
// other sender goes through the released-device check, which can end the request with a reset
// alone. The packet's fields are read into the record and heartbeat ticks are refreshed. The
// record is stored when it is new or changed. The "UBindok" reply carries the host's identity,
// plus key, counts and extras for the app or a central controller.
int request_handle_UBind(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    if (ubind_validate(root) != 0) return -1;

    const std::string mac = text_get(dev->mac);
    const bool is_app = is_app_mac(mac.c_str());
    if (is_app) {
        TAVO_LOGI("dev mac is %s", mac.c_str());
        std::lock_guard lk(dev->mtx);
        dev->dev_type = DEV_TYPE_MINIPRO;
    } else if (ubind_released(root, mac)) {
        // A reset was sent and no reply follows.
        return 0;
    }

    bool id_sync = false;
    const bool changed = ubind_read(root, dev, &id_sync);

    // A UDP, power-gateway or Wi-Fi device that was offline triggers a connect upload after the
    // reply.
    bool upload = false;
    {
        std::lock_guard lk(dev->mtx);
        dev_type_t t = dev->dev_type;
        upload = (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_WIFI) &&
                 dev->online == 0;
        // Central controllers are not marked online here.
        if (t != DEV_TYPE_CENTCTRL) dev->online = 1;
    }
    if (!is_app) {
        // Non-app senders have their type adapted. The app's record takes the home key instead.
        product_subdev_type_adapter(dev);
    } else {
        std::string home_key = safe(product_get_home_key());
        std::lock_guard lk(dev->mtx);
        text_put(dev->key, home_key.c_str());
    }

    dev_type_t type;
    uint8_t online;
    {
        std::lock_guard lk(dev->mtx);
        type = dev->dev_type;
        online = dev->online;
    }
    const unsigned long now = tavo_get_ticks();
    // stored is the list's record for this MAC; it may be dev itself or a different record.
    tavo_subdev_ptr stored = product_get_subdev_form_host(mac.c_str());
    if (!stored) {
        std::lock_guard lk(dev->mtx);
        // A new central controller's hb_ticks is set to the largest unsigned long instead of now.
        dev->hb_ticks = type == DEV_TYPE_CENTCTRL ? static_cast<unsigned long>(-1) : now;
    } else if (type != DEV_TYPE_CENTCTRL) {
        std::lock_guard lk(stored->mtx);
        stored->hb_ticks = now;
    }

    if (!stored || changed) {
        TAVO_LOGI("new device or device info update");
        if (type == DEV_TYPE_NONE) {
            TAVO_LOGW("device type is none,ignore");
            return -1;
        }
        // A copy taken under the lock is what gets stored, not dev itself.
        tavo_subdev_fields copy;
        {
            std::lock_guard lk(dev->mtx);
            copy = *dev;
        }
        // The rate limit applies only to records not yet stored, and only after the type check has
        // passed.
        if (!stored && !bind_admitted(dev)) {
            TAVO_LOGW("'%s' not bound: its address binds new devices too fast", mac.c_str());
            return -1;
        }
        // Completed by its first heartbeat or the app's device list naming it.
        if (!stored && !is_app) copy.bind_pending = true;
        // A device told "UBindok" believes it is bound: a record not stored gets no answer.
        if (!product_add_subdev_to_host(&copy)) {
            TAVO_LOGW("'%s' is not stored, not answered", mac.c_str());
            return -1;
        }
    } else if (type != DEV_TYPE_CENTCTRL && stored.get() != dev) {
        std::lock_guard lk(stored->mtx);
        stored->online = online;
    }

    // The reply.
    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "UBindok");
    cJSON_AddStringToObject(r, "mac", safe(product_get_mac_str()).c_str());
    cJSON_AddStringToObject(r, "mid", safe(product_get_homeHost_mid_str()).c_str());
    cJSON_AddStringToObject(r, "ver", safe(product_get_protocol_ver()).c_str());
    cJSON_AddStringToObject(r, "hid", safe(product_get_hid()).c_str());
    uint32_t roomId;
    {
        std::lock_guard lk(dev->mtx);
        roomId = dev->roomId;
    }
    // roomId goes to devices only, not to the app.
    if (!is_app) cJSON_AddNumberToObject(r, "roomId", roomId);

    long devCnt, minipro;
    std::string gnetkey;
    {
        auto lk = product_devlist_lock();
        const tavo_host_info_t *host = product_get_host_list();
        devCnt = host->devCnt;
        minipro = host->minipro;
        gnetkey = text_get(host->Gnetkey);
    }
    const std::string home_key = safe(product_get_home_key());
    if (is_app) {
        auto h = hooks();
        cJSON_AddStringToObject(r, "lumasetMac", h.lumaset_mac ? h.lumaset_mac().c_str() : "");
        cJSON_AddStringToObject(r, "key", home_key.c_str());
        // The app's count leaves out one entry; a controller's also leaves out the mini-program
        // count. For example, devCnt 10 with minipro 2 sends 9 to the app and 7 to a controller.
        cJSON_AddNumberToObject(r, "devCnt", static_cast<double>(devCnt - 1));
        cJSON_AddStringToObject(r, "Gnetkey", gnetkey.c_str());
        // The id lists are added only when idSync was 1.
        if (id_sync) {
            cJSON_AddItemToObject(r, "fIdList", product_get_lumaset_Id_List());
            cJSON_AddItemToObject(r, "bIdList", product_get_BLE_Id_List());
        }
        cJSON_AddNumberToObject(r, "mappVer", 2);
    } else if (type == DEV_TYPE_CENTCTRL) {
        cJSON_AddStringToObject(r, "key", home_key.c_str());
        cJSON_AddNumberToObject(r, "devCnt", static_cast<double>(devCnt - minipro - 1));
        add_text_or_warn(r, "Gnetkey", gnetkey, "Gnetkey not found!");
        std::string nlu = safe(product_get_nlu_host());
        if (!nlu.empty()) {
            cJSON *info = cJSON_AddObjectToObject(r, "nluInfo");
            cJSON_AddStringToObject(info, "nluHost", nlu.c_str());
            cJSON_AddNumberToObject(info, "nluPort", product_get_nlu_port());
        } else {
            TAVO_LOGW("nlu not found!");
        }
        add_text_or_warn(r, "province", safe(product_get_province()), "province not found!");
        add_text_or_warn(r, "city", safe(product_get_city()), "city not found!");
        cJSON_AddNumberToObject(r, "homeId", product_get_homeId());
    }
    if (type == DEV_TYPE_CENTCTRL || type == DEV_TYPE_UDP) cJSON_AddNumberToObject(r, "udpVer", 1);

    // The app is answered under the default key, every other sender under the random key.
    int ret = request_reply_json(data, r, is_app ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM);
    // The upload event is posted after the reply, whatever the reply's result.
    if (upload) post_event(TAVO_EVENT_DEVCONNECT_UPLOAD);
    return ret;
}

// ---------------------------------------------------------------- hb, Utm

int request_handle_hb(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    // cid must be text, and further down it must equal the sender's MAC.
    const char *cid = text_of(member(root, "cid"));
    if (!cid) {
        TAVO_LOGW("pack packet have not 't' key!");
        return -1;
    }
    const std::string mac = text_get(dev->mac);
    dev_type_t type;
    register_flag_t flag;
    bool unbound;
    {
        std::lock_guard lk(dev->mtx);
        type = dev->dev_type;
        flag = dev->f_register;
        unbound = dev->mid[0] == '\0';
    }
    // A record with an empty mid has not bound, so the heartbeat is refused and the device must
    // rebind.
    if (unbound) {
        TAVO_LOGW("'%s' device may not be bound. It Rebinding required.", mac.c_str());
        return -1;
    }
    if (mac != cid) {
        TAVO_LOGW("hb packet cid is err!");
        return -1;
    }
    // A released UDP device gets a reset instead of "hbok".
    if (type == DEV_TYPE_UDP && flag == SERVER_RELEASE) {
        send_reset(dev, mac.c_str());
        TAVO_LOGW(
            "this device is waitting release,send the reset command and do not responese the "
            "hbok!");
        return -1;
    }
    bool no_params;
    {
        std::lock_guard lk(dev->mtx);
        dev->hb_ticks = tavo_get_ticks();
        // The heartbeat completes a bind that UBind left pending.
        dev->bind_pending = false;
        if (const cJSON *rssi = member(root, "RSSI"); cJSON_IsNumber(rssi))
            dev->RSSI = rssi->valueint;
        // An empty binParam makes a UDP device get a status check after "hbok".
        no_params = dev->binParam.empty();
    }
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "hbok");
    int ret = request_reply_json(data, reply.get(), AES_KEY_TYPE_DEFAULT);
    if (type == DEV_TYPE_UDP && no_params) {
        if (auto fn = hooks().status_check_send)
            fn(dev);
        else
            TAVO_LOGW("no device control: status check for '%s' not queued", mac.c_str());
    }
    return ret;
}

// Answers any sender with the current time text under the random key; the packet body is not read.
int request_handle_Utm(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)root;
    (void)dev;
    TAVO_CHECK_ARG(data);
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "resUtm");
    cJSON_AddStringToObject(reply.get(), "time", local_time_text().c_str());
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- connect

namespace {

// Every item a MAC text that fits a MAC field.
bool mac_array_valid(const cJSON *arr, const char *name) {
    // Every item must be text shorter than the MAC field. One bad item refuses the whole list
    // before any of it is applied.
    const cJSON *item;
    cJSON_ArrayForEach(item, arr) {
        const char *s = text_of(item);
        if (!s || strnlen(s, sizeof(tavo_subdev_fields::mac)) >= sizeof(tavo_subdev_fields::mac)) {
            TAVO_LOGW("'%s' holds an item that is not a MAC, refused", name);
            return false;
        }
    }
    return true;
}

// These are the kinds that are put on the linking list when reported online.
bool is_bus_kind(dev_type_t t) {
    return t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_MJGATEWAY;
}

}  // namespace

// Applies a controller's offline list first, then its online list, and answers with the host's own
// view: each listed record's MAC goes into onlineSub or offlineSub by its online flag, and the
// host MAC is appended to onlineSub. A missing or invalid online list leaves the offline list
// already applied.
int request_handle_connect(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    // Each list is applied as soon as it is found valid: a controller that sends only
    // "offlineSub" has it applied, though it gets no answer.
    const cJSON *off = member(root, "offlineSub");
    if (!cJSON_IsArray(off)) {
        TAVO_LOGW("connect packet have not 'joffline' key, or cjson type is err!");
        // Each refusal zeroes rsp_size before returning -1.
        data->rsp_size = 0;
        return -1;
    }
    if (!mac_array_valid(off, "offlineSub")) {
        data->rsp_size = 0;
        return -1;
    }
    const cJSON *item;
    cJSON_ArrayForEach(item, off) {
        const char *mac = item->valuestring;
        TAVO_LOGI("'%s' is offline!", mac);
        if (tavo_subdev_ptr rec = product_get_subdev_form_host(mac)) {
            std::lock_guard lk(rec->mtx);
            rec->online = 0;
        }
        // An offline MAC is also taken off the linking list. The second lookup only checks and
        // logs whether the removal took effect.
        if (auto entry = product_linkinglist_dev_get(mac, DEV_TYPE_NONE, true)) {
            product_linkinglist_linedev_offline(mac, entry->dev_type);
            if (product_linkinglist_dev_get(mac, DEV_TYPE_NONE, true))
                TAVO_LOGW("delete failure");
            else
                TAVO_LOGI("delete success");
        }
    }

    const cJSON *on = member(root, "onlineSub");
    if (!cJSON_IsArray(on)) {
        TAVO_LOGW("connect packet have not 'jonline' key, or cjson type is err!");
        data->rsp_size = 0;
        return -1;
    }
    if (!mac_array_valid(on, "onlineSub")) {
        data->rsp_size = 0;
        return -1;
    }
    cJSON_ArrayForEach(item, on) {
        const char *mac = item->valuestring;
        TAVO_LOGI("'%s' is online!", mac);
        dev_type_t kind = DEV_TYPE_NONE;
        // An unknown MAC keeps kind NONE, so it is neither marked online nor linked.
        if (tavo_subdev_ptr rec = product_get_subdev_form_host(mac)) {
            std::lock_guard lk(rec->mtx);
            rec->online = 1;
            kind = rec->dev_type;
        }
        if (is_bus_kind(kind)) product_linkinglist_linedev_online(mac, kind);
    }

    const std::string home = safe(product_get_mac_str());
    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "connect");
    cJSON_AddNumberToObject(r, "online", 1);
    cJSON_AddStringToObject(r, "mac", home.c_str());
    cJSON *online = cJSON_AddArrayToObject(r, "onlineSub");
    cJSON *offline = cJSON_AddArrayToObject(r, "offlineSub");
    {
        auto lk = product_devlist_lock();
        const tavo_host_info_t *host = product_get_host_list();
        // The loop is bounded by both devCnt and TAVO_SUBDEV_MAX.
        for (uint32_t i = 0; i < host->devCnt && i < TAVO_SUBDEV_MAX; ++i) {
            const tavo_subdev_ptr &rec = host->subList[i];
            if (!rec) {
                TAVO_LOGW("host_info->subList is NULL!");
                continue;
            }
            std::lock_guard rl(rec->mtx);
            dev_type_t t = rec->dev_type;
            // App, untyped, UDP, Wi-Fi and gateway records are left out of both lists. The host's
            // own MAC is skipped here and appended to onlineSub below.
            if (t == DEV_TYPE_MINIPRO || t == DEV_TYPE_NONE || t == DEV_TYPE_UDP ||
                t == DEV_TYPE_WIFI || t == DEV_TYPE_GATEWAY)
                continue;
            if (home == rec->mac) {
                TAVO_LOGW("index %u,type:%d;why the subList have host info %s??????", i, t,
                          rec->mac);
                continue;
            }
            cJSON_AddItemToArray(rec->online == 1 ? online : offline, cJSON_CreateString(rec->mac));
        }
    }
    cJSON_AddItemToArray(online, cJSON_CreateString(safe(product_get_host_mac_str()).c_str()));

    std::string text = print_unformatted(r);
    TAVO_LOGI("data->rsp_size = %zu;data->rsp_bufSize = %zu", text.size(), data->rsp_bufSize);
    // A failed reply still returns 0 with rsp_size cleared. The onlinesub hook runs only after a
    // reply was made.
    if (text.empty() || request_reply_text(data, text, AES_KEY_TYPE_DEFAULT) != 0) {
        data->rsp_size = 0;
        return 0;
    }
    if (auto fn = hooks().onlinesub_publish) fn();
    return 0;
}

// ---------------------------------------------------------------- ret, res

int request_handle_ret(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)data;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(dev);
    const cJSON *r = member(root, "r");
    if (!cJSON_IsNumber(r)) {
        TAVO_LOGW("ret packet have not 'r' key!");
        return -1;
    }
    // Only an r of exactly 200 from the app cancels the pending app retry; other senders just get
    // 0.
    if (r->valueint != 200) {
        TAVO_LOGW("ret packet r is not 200, r-> %d", r->valueint);
        return -1;
    }
    if (is_app_mac(dev->mac)) {
        if (auto fn = hooks().app_retry_cancel) fn();
    }
    return 0;
}

int request_handle_res(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)data;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(dev);
    const cJSON *r = member(root, "r");
    if (!cJSON_IsNumber(r)) {
        TAVO_LOGW("res packet have not 'r' key!");
        return -1;
    }
    if (r->valueint != 200) {
        TAVO_LOGW("res packet r is not 200, r-> %d", r->valueint);
        return -1;
    }
    // A "code" member turns a UDP device's answer into a failure.
    const bool has_code = member(root, "code") != nullptr;
    const std::string mac = text_get(dev->mac);
    dev_type_t type;
    {
        std::lock_guard lk(dev->mtx);
        type = dev->dev_type;
    }
    auto answer = [&](bool success) {
        if (auto fn = hooks().bincmd_res)
            fn(mac.c_str(), success);
        else
            TAVO_LOGI("'%s' answered its command (%s); no command queue to take it", mac.c_str(),
                      success ? "success" : "failure");
    };
    // Central controllers and Wi-Fi devices always count as success. UDP devices also refresh
    // their heartbeat ticks. Any other kind is acknowledged and nothing else is done.
    if (type == DEV_TYPE_CENTCTRL || type == DEV_TYPE_WIFI) answer(true);
    if (type == DEV_TYPE_UDP) {
        answer(!has_code);
        unsigned long now = tavo_get_ticks();
        {
            std::lock_guard lk(dev->mtx);
            dev->hb_ticks = now;
        }
        TAVO_LOGI("update %s device hb_ticks to %ld", mac.c_str(), static_cast<long>(now));
    }
    return 0;
}

// ---------------------------------------------------------------- getLoginInfo

int request_handle_getLoginInfo(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    TAVO_LOGI("will handle getLoginInfo");
    register_flag_t flag;
    {
        std::lock_guard lk(dev->mtx);
        flag = dev->f_register;
    }
    // An unregistered device gets r 404 with an empty loginInfo, not an error return.
    int code = 200;
    if (flag != SERVER_REGISTERED) {
        TAVO_LOGW("dev_list is not register ");
        code = 404;
    }
    // A missing or non-array loginInfo gets no reply at all.
    const cJSON *list = member(root, "loginInfo");
    if (!list) {
        TAVO_LOGW("json_login is NULL");
        return -1;
    }
    if (!cJSON_IsArray(list)) {
        TAVO_LOGW("getLoginInfo type isn't cjson_array");
        return -1;
    }

    static const char *const kOptions[] = {"mqttUser", "mqttPsw", "redisPsw", "mqttPort", "GnetID"};
    auto known = [](const cJSON *item) {
        const char *s = text_of(item);
        if (!s) return false;
        for (const char *o : kOptions)
            if (strcmp(s, o) == 0) return true;
        return false;
    };
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "loginInfoRes");
    cJSON *r_item = cJSON_AddNumberToObject(reply.get(), "r", code);
    cJSON *info = cJSON_AddObjectToObject(reply.get(), "loginInfo");
    if (code == 200) {
        const cJSON *item;
        cJSON_ArrayForEach(item, list) {
            // The first unknown option stops the loop with 406. Options read before it stay in
            // loginInfo.
            if (!known(item)) {
                TAVO_LOGW("option invalid");
                code = 406;
                break;
            }
            const char *o = item->valuestring;
            if (strcmp(o, "mqttUser") == 0) {
                cJSON_AddStringToObject(info, o, safe(product_get_mqttuser()).c_str());
            } else if (strcmp(o, "mqttPsw") == 0) {
                cJSON_AddStringToObject(info, o, safe(product_get_mqttpsw()).c_str());
            } else if (strcmp(o, "redisPsw") == 0) {
                cJSON_AddStringToObject(info, o, safe(product_get_redispsw()).c_str());
            } else if (strcmp(o, "mqttPort") == 0) {
                cJSON_AddNumberToObject(info, o, 1883);
            } else {  // GnetID
                int32_t id;
                {
                    std::lock_guard lk(dev->mtx);
                    id = dev->macId;
                }
                // A macId below 1 gets one assigned first and is then read again under the lock.
                if (id < 1) {
                    assign_macId(dev);
                    std::lock_guard lk(dev->mtx);
                    id = dev->macId;
                }
                cJSON_AddNumberToObject(info, o, id);
            }
        }
    }
    // r was added before the loop, so it is updated in place to the final code.
    cJSON_SetNumberValue(r_item, code);
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
}
