#include "command/tavo_handle.h"

#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/tavo_event_loop.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"

namespace {

// Null arguments of the handlers that answer -1 for them.
#define HANDLE_CHECK_NULL(cond)                               \
    do {                                                      \
        if (!(cond)) {                                        \
            TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", #cond); \
            return -1;                                        \
        }                                                     \
    } while (0)

// ---------------------------------------------------------------- tables

struct handle_slot {
    const char *name;
    uint8_t key_level;
    bool ble_only;  // relayed by the BLE configuration application: hands out keys
    std::atomic<request_handle_fn> handler;
};

struct send_slot {
    const char *name;
    std::atomic<request_send_fn> builder;
};

// Positions and key levels are part of the protocol; handlers of other modules join by name.
handle_slot s_handles_list[TAVO_HANDLES_SLOTS] = {
    {"UBind", 1, false, request_handle_UBind},
    {"status", 0, false, nullptr},
    {"binStatus", 2, false, nullptr},
    {"dat", 2, false, nullptr},
    {"connect", 2, false, request_handle_connect},
    {"cmd", 2, false, nullptr},
    {"jsonCmd", 2, false, nullptr},
    {"hb", 1, false, request_handle_hb},
    {"Utm", 0, false, request_handle_Utm},
    {"ret", 0, false, request_handle_ret},
    {"res", 0, false, request_handle_res},
    {"upgrade", 2, false, request_handle_upgrade},
    {"jsonStatus", 0, false, nullptr},
    {"configStatus", 0, false, request_handle_configStatus},
    {"AddTiming", 2, false, nullptr},
    {"DeleteTiming", 2, false, nullptr},
    {"UpdateTiming", 2, false, nullptr},
    {"upRoomInfo", 2, false, nullptr},
    {"checksub", 2, false, nullptr},
    {"devListPush", 0, false, nullptr},
    {"roomListPush", 0, false, nullptr},
    {"DevOnlineRes", 0, false, nullptr},
    {"DevOnlineDone", 0, false, nullptr},
    {"CheckResRes", 0, false, nullptr},
    {"CheckResDone", 0, false, nullptr},
    {"binSubStatus", 1, false, nullptr},
    {"binSubEvent", 1, false, nullptr},
    {"syncPersistent", 0, false, nullptr},
    {"devListPushRes", 0, false, nullptr},
    {"485Configure", 0, false, nullptr},
    {"sceneSinglepush", 0, false, nullptr},
    {"switchBindPush", 2, false, nullptr},
    {"CheckSceneExe", 0, false, nullptr},
    {"updownFlag", 0, false, nullptr},
    {"getLoginInfo", 0, false, request_handle_getLoginInfo},
    {"subDev", 0, false, nullptr},
    {"statusCheckRes", 0, false, nullptr},
    {"bind", 2, true, request_bind_handle},
    {"subBDev", 2, true, request_subBDev_handle},
    {"GnetDev", 2, true, request_GnetDev_handle},
    {"bleCheck", 2, true, request_bleCheck_handle},
    {"homeBind", 2, true, request_homeBind_handle},
};

send_slot s_send_handles_list[] = {
    {"scan", nullptr},
    {"binCmd", nullptr},
    {"jsonStatus", nullptr},
    {"syncDev", nullptr},
    {"miniAppRes", tavo_send_miniAppRsp},
    {"binStatus", nullptr},
    {"upDevList", nullptr},
    {"jsonStatus_mqtt", nullptr},
    {"mulcastTst", nullptr},
    {"syncDone", nullptr},
    {"sceneSingleSetRes", nullptr},
    {"soLoadState", nullptr},
    {"bleinfo", tavo_send_bleinfo},
    {nullptr, nullptr},
};

bool iequals(std::string_view a, const char *b) {
    size_t n = strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// ---------------------------------------------------------------- hooks and shared state

std::mutex g_hooks_mu;
tavo_handle_hooks g_hooks;

tavo_handle_hooks hooks() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

std::mutex g_trig_mu;
int g_trig_timer = -1;

// ---------------------------------------------------------------- small helpers

const cJSON *member(const cJSON *root, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(root, key);
}

const char *text_of(const cJSON *item) {
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

// A JSON number that is a whole value inside [lo, hi].
bool whole_in(const cJSON *item, double lo, double hi) {
    if (!cJSON_IsNumber(item)) return false;
    double v = item->valuedouble;
    return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi;
}

template <size_t N>
bool text_fits(const char (&)[N], const char *text) {
    return strnlen(text, N) < N;
}

// Copies a text known to fit; true when the field changed.
template <size_t N>
bool text_put(char (&dst)[N], const char *src) {
    size_t n = strnlen(src, N - 1);
    bool changed = strncmp(dst, src, N) != 0;
    memcpy(dst, src, n);
    memset(dst + n, 0, N - n);
    return changed;
}

template <size_t N>
std::string text_get(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string safe(const char *s) {
    return s ? s : "";
}

bool is_app_mac(const char *mac) {
    return strcmp(mac, TAVO_APP_MAC) == 0;
}

// Posts an event; the context is released here when the loop does not take it.
void post_event(uint32_t event, std::unique_ptr<std::string> mac = nullptr) {
    void *ctx = mac.get();
    if (tavo_event_loop_send(event, ctx) != 0) {
        TAVO_LOGW("tavo_event_loop_send %u is fail!", event);
        return;
    }
    (void)mac.release();  // the event handler deletes it
}

void send_reset(tavo_subdev_list *dev, const char *mac) {
    if (auto fn = hooks().reset_command_send)
        fn(dev);
    else
        TAVO_LOGW("no device control: reset command for '%s' not sent", mac);
}

std::string print_unformatted(const cJSON *obj) {
    std::unique_ptr<char, decltype(&cJSON_free)> p(cJSON_PrintUnformatted(obj), cJSON_free);
    return p ? std::string(p.get()) : std::string();
}

using cjson_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
cjson_ptr new_object() {
    cJSON *o = cJSON_CreateObject();
    if (!o) TAVO_NO_MEM(sizeof(cJSON));
    return cjson_ptr(o, cJSON_Delete);
}

std::string local_time_text() {
    time_t now = time(nullptr) + 28800;
    struct tm t {};
    localtime_r(&now, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

// The bleinfo match completion, 3 s after a successful join.
void trig_delay_cb(void *) {
    uint8_t status = product_get_match_status();
    if (status == 2 || status == 3) {
        product_set_match_status(1);
        auto h = hooks();
        if (h.host_publish) h.host_publish("matching", "success", 0);
        if (h.ble_state_set) h.ble_state_set(TAVO_BT_TOIDLE);
    }
    std::lock_guard lk(g_trig_mu);
    tavo_timer_delete(&g_trig_timer);
}

}  // namespace

// ---------------------------------------------------------------- request record

int request_data_init(request_data_t *data, size_t req_capacity, size_t rsp_capacity) {
    TAVO_CHECK_ARG(data);
    data->req_store.assign(req_capacity, '\0');
    data->rsp_store.assign(rsp_capacity, '\0');
    data->req_data = data->req_store.data();
    data->req_bufSize = req_capacity;
    data->req_size = 0;
    data->rsp_data = data->rsp_store.data();
    data->rsp_bufSize = rsp_capacity;
    data->rsp_size = 0;
    return 0;
}

int request_buffer_expand(request_data_t *data, size_t size) {
    if (!data) return -1;
    if (data->rsp_data && data->rsp_bufSize > size) return 0;
    std::vector<char> grown(size + 1024, '\0');
    if (data->rsp_data && data->rsp_bufSize > 0)
        memcpy(grown.data(), data->rsp_data, std::min(data->rsp_bufSize, grown.size()));
    grown.back() = '\0';
    data->rsp_store.swap(grown);
    data->rsp_data = data->rsp_store.data();
    data->rsp_bufSize = data->rsp_store.size();
    TAVO_LOGI("expand buffer  size to %zu", data->rsp_bufSize);
    return 0;
}

int request_reply_text(request_data_t *data, std::string_view text, aes_key_t key) {
    if (!data) return -1;
    data->rsp_size = 0;
    if (request_buffer_expand(data, text.size()) != 0) return -1;
    memcpy(data->rsp_data, text.data(), text.size());
    data->rsp_data[text.size()] = '\0';
    data->rsp_size = text.size();
    data->rsp_key = key;
    return 0;
}

int request_reply_json(request_data_t *data, const cJSON *reply, aes_key_t key) {
    if (!data || !reply) return -1;
    std::string text = print_unformatted(reply);
    if (text.empty()) {
        TAVO_LOGW("reply is not printable");
        data->rsp_size = 0;
        return -1;
    }
    return request_reply_text(data, text, key);
}

// ---------------------------------------------------------------- dispatch

int request_handle(request_data_t *request_data, aes_key_t aes_keytype,
                   tavo_subdev_list *dev_list) {
    TAVO_CHECK_ARG(request_data);
    request_data_t *data = request_data;
    data->rsp_size = 0;  // a refused request leaves no answer behind

    if (data->data_type == DATA_TYPE_ONLY_SEND) {
        if (!data->req_data) return -1;
        std::string_view name(data->req_data, strnlen(data->req_data, data->req_size));
        for (const auto &slot : s_send_handles_list) {
            if (!slot.name) break;
            if (!iequals(name, slot.name)) continue;
            request_send_fn fn = slot.builder.load();
            return fn ? fn(data, dev_list) : -1;
        }
        return -1;
    }
    if (data->data_type != DATA_TYPE_NEED_PARSE) {
        TAVO_LOGW("request_data.data_type is error! type -> %d", static_cast<int>(data->data_type));
        return -1;
    }

    cjson_ptr root(data->req_data ? cJSON_ParseWithLength(data->req_data, data->req_size) : nullptr,
                   cJSON_Delete);
    if (!root) {
        TAVO_LOGW("packet is err!");
        return -1;
    }
    const char *t = text_of(member(root.get(), "t"));
    if (!t) {
        TAVO_LOGW("packet have not 't' key! string -> %.*s", static_cast<int>(data->req_size),
                  data->req_data);
        return -1;
    }
    for (auto &slot : s_handles_list) {
        if (!slot.name) break;
        if (strcasecmp(slot.name, t) != 0) continue;
        const int key = static_cast<int>(aes_keytype);
        if (key < 0 || key > slot.key_level) {
            TAVO_LOGD("'%s' is not accepted under key type %d", slot.name, key);
            return -1;
        }
        if (slot.ble_only && data->conn_type != SOCKET_CONNECT_TYPE_BLE) {
            TAVO_LOGW("'%s' is only accepted over BLE, refused (transport %d)", slot.name,
                      static_cast<int>(data->conn_type));
            return -1;
        }
        request_handle_fn fn = slot.handler.load();
        return fn ? fn(root.get(), data, dev_list) : -1;
    }
    return -1;
}

int request_handle_register(const char *name, request_handle_fn handler) {
    TAVO_CHECK_ARG(name);
    TAVO_CHECK_ARG(handler);
    for (auto &slot : s_handles_list) {
        if (!slot.name) break;
        if (strcmp(slot.name, name) == 0) {
            slot.handler.store(handler);
            return 0;
        }
    }
    TAVO_LOGW("'%s' is not a command of the table", name);
    return -1;
}

int request_send_register(const char *name, request_send_fn builder) {
    TAVO_CHECK_ARG(name);
    TAVO_CHECK_ARG(builder);
    for (auto &slot : s_send_handles_list) {
        if (!slot.name) break;
        if (strcmp(slot.name, name) == 0) {
            slot.builder.store(builder);
            return 0;
        }
    }
    TAVO_LOGW("'%s' is not a send builder of the table", name);
    return -1;
}

void tavo_handle_hooks_set(tavo_handle_hooks h) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(h);
}

void tavo_handle_hooks_update(const std::function<void(tavo_handle_hooks &)> &edit) {
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

// ---------------------------------------------------------------- UBind

namespace {

struct ubind_text_key {
    const char *key;
    size_t cap;  // field size including the terminator
};

// Refuses the packet before anything changes: a member of the wrong kind, or a text longer
// than the field it is copied into.
int ubind_validate(const cJSON *root) {
    static const ubind_text_key texts[] = {
        {"mid", sizeof(tavo_subdev_fields::mid)},
        {"ver", sizeof(tavo_subdev_fields::ver)},
        {"devkey", sizeof(tavo_subdev_fields::key)},
        {"hid", sizeof(tavo_subdev_fields::hid)},
    };
    for (const auto &k : texts) {
        const cJSON *item = member(root, k.key);
        if (!item) continue;
        const char *s = text_of(item);
        if (!s) {
            TAVO_LOGW("'%s' key type is err", k.key);
            return -1;
        }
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
    if ((type != DEV_TYPE_UDP && type != DEV_TYPE_CENTCTRL) || flag != SERVER_RELEASE || !devkey)
        return false;
    int gnet_id = cJSON_IsNumber(gnet) ? gnet->valueint : -1;
    TAVO_LOGI("device mac :%s ; raw key :%s ; short id :%d ", mac.c_str(), devkey, gnet_id);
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
        size_t n = strnlen(s, k.cap - 1);  // validated to fit
        memcpy(k.field, s, n);
        memset(k.field + n, 0, k.cap - n);
    }
    if (const cJSON *v = member(root, "lock")) {
        std::lock_guard lk(dev->mtx);
        dev->lock = static_cast<uint8_t>(v->valueint);
    } else {
        absent("lock");
    }
    if (const char *s = text_of(member(root, "hid"))) {
        std::lock_guard lk(dev->mtx);
        if (text_put(dev->hid, s)) changed = true;
    } else {
        absent("hid");
    }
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
    if (const cJSON *v = member(root, "GnetID"); cJSON_IsNumber(v)) {
        std::lock_guard lk(dev->mtx);
        dev->macId = v->valueint & 0xFFFF;
    } else {
        absent("GnetID");
    }
    if (const cJSON *v = member(root, "idSync"); cJSON_IsNumber(v))
        *id_sync = v->valueint == 1;
    else
        absent("idSync");
    return changed;
}

void add_text_or_warn(cJSON *reply, const char *key, const std::string &value, const char *warn) {
    if (!value.empty())
        cJSON_AddStringToObject(reply, key, value.c_str());
    else
        TAVO_LOGW("%s", warn);
}

}  // namespace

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
        return 0;
    }

    bool id_sync = false;
    const bool changed = ubind_read(root, dev, &id_sync);

    bool upload = false;
    {
        std::lock_guard lk(dev->mtx);
        dev_type_t t = dev->dev_type;
        upload = (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_WIFI) &&
                 dev->online == 0;
        if (t != DEV_TYPE_CENTCTRL) dev->online = 1;
    }
    if (!is_app) {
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
    tavo_subdev_ptr stored = product_get_subdev_form_host(mac.c_str());
    if (!stored) {
        std::lock_guard lk(dev->mtx);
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
        tavo_subdev_fields copy;
        {
            std::lock_guard lk(dev->mtx);
            copy = *dev;
        }
        if (!product_add_subdev_to_host(&copy)) TAVO_LOGW("'%s' is not stored", mac.c_str());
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
        cJSON_AddNumberToObject(r, "devCnt", static_cast<double>(devCnt - 1));
        cJSON_AddStringToObject(r, "Gnetkey", gnetkey.c_str());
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

    int ret = request_reply_json(data, r, is_app ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM);
    if (upload) post_event(TAVO_EVENT_DEVCONNECT_UPLOAD);
    return ret;
}

// ---------------------------------------------------------------- hb, Utm

int request_handle_hb(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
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
    if (unbound) {
        TAVO_LOGW("'%s' device may not be bound. It Rebinding required.", mac.c_str());
        return -1;
    }
    if (mac != cid) {
        TAVO_LOGW("hb packet cid is err!");
        return -1;
    }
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
        if (const cJSON *rssi = member(root, "RSSI"); cJSON_IsNumber(rssi))
            dev->RSSI = rssi->valueint;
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

bool is_bus_kind(dev_type_t t) {
    return t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_MJGATEWAY;
}

}  // namespace

int request_handle_connect(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const cJSON *off = member(root, "offlineSub");
    if (!cJSON_IsArray(off)) {
        TAVO_LOGW("connect packet have not 'joffline' key, or cjson type is err!");
        data->rsp_size = 0;
        return -1;
    }
    const cJSON *on = member(root, "onlineSub");
    if (!cJSON_IsArray(on)) {
        TAVO_LOGW("connect packet have not 'jonline' key, or cjson type is err!");
        data->rsp_size = 0;
        return -1;
    }
    if (!mac_array_valid(off, "offlineSub") || !mac_array_valid(on, "onlineSub")) {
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
        if (auto entry = product_linkinglist_dev_get(mac, DEV_TYPE_NONE, true)) {
            product_linkinglist_linedev_offline(mac, entry->dev_type);
            if (product_linkinglist_dev_get(mac, DEV_TYPE_NONE, true))
                TAVO_LOGW("delete failure");
            else
                TAVO_LOGI("delete success");
        }
    }
    cJSON_ArrayForEach(item, on) {
        const char *mac = item->valuestring;
        TAVO_LOGI("'%s' is online!", mac);
        dev_type_t kind = DEV_TYPE_NONE;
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
        for (uint32_t i = 0; i < host->devCnt && i < TAVO_SUBDEV_MAX; ++i) {
            const tavo_subdev_ptr &rec = host->subList[i];
            if (!rec) {
                TAVO_LOGW("host_info->subList is NULL!");
                continue;
            }
            std::lock_guard rl(rec->mtx);
            dev_type_t t = rec->dev_type;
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
    int code = 200;
    if (flag != SERVER_REGISTERED) {
        TAVO_LOGW("dev_list is not register ");
        code = 404;
    }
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
    // A request with an unknown option is answered 406 and gives no short id away.
    bool any_unknown = false;
    const cJSON *item;
    cJSON_ArrayForEach(item, list) {
        if (!known(item)) any_unknown = true;
    }

    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "loginInfoRes");
    cJSON *r_item = cJSON_AddNumberToObject(reply.get(), "r", code);
    cJSON *info = cJSON_AddObjectToObject(reply.get(), "loginInfo");
    if (code == 200) {
        cJSON_ArrayForEach(item, list) {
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
                if (id < 1 && !any_unknown) {
                    assign_macId(dev);
                    std::lock_guard lk(dev->mtx);
                    id = dev->macId;
                }
                cJSON_AddNumberToObject(info, o, id);
            }
        }
    }
    cJSON_SetNumberValue(r_item, code);
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- configStatus

namespace {

// The buffer file's contents; empty (with the matching W line) when it cannot be read.
std::string config_buffer_read(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            TAVO_LOGW("the file is not existent!");
        else
            TAVO_LOGW("stat get  fail!");
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        TAVO_LOGW("file open fail!");
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int request_handle_configStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    HANDLE_CHECK_NULL(root);
    HANDLE_CHECK_NULL(data);
    const cJSON *t = member(root, "t");
    if (!t) {
        TAVO_LOGW("t_json is NULL\n");
        return -1;
    }
    if (!text_of(t) || strcmp(t->valuestring, "configStatus") != 0) {
        TAVO_LOGW("type isn't configStatus package \n");
        return -1;
    }
    const cJSON *oper = member(root, "oper");
    if (!oper) {
        TAVO_LOGW("oper_json is NULL\n");
        return -1;
    }
    const char *op = text_of(oper);
    if (!op) {
        TAVO_LOGW("oper_json value type  is error\n");
        return -1;
    }

    auto ack = new_object();
    cJSON_AddStringToObject(ack.get(), "t", "configStatusAck");
    if (strcmp(op, "w") == 0) {
        TAVO_LOGI("write operate!");
        const char *text = text_of(member(root, "data"));
        if (!text) {
            TAVO_LOGW("data_json is NULL");
            return -1;
        }
        // save_file writes a temporary file and renames it: a failed write keeps the old buffer.
        if (save_file(TAVO_CONFIG_BUFFER_PATH, text) != 0) {
            TAVO_LOGW("open [%s] fail!", tavo_path(TAVO_CONFIG_BUFFER_PATH).c_str());
            return -1;
        }
        TAVO_LOGI("write ret:%d,data:%s!", static_cast<int>(strlen(text)), text);
    } else if (strcmp(op, "r") == 0) {
        TAVO_LOGI("read operate!");
        std::string text = config_buffer_read(tavo_path(TAVO_CONFIG_BUFFER_PATH));
        TAVO_LOGI("read ret:%d,data:%s!", static_cast<int>(text.size()), text.c_str());
        cJSON_AddStringToObject(ack.get(), "data", text.c_str());
    } else {
        TAVO_LOGW("oper_json value is error,%s", op);
        return -1;
    }
    std::string text = print_unformatted(ack.get());
    if (text.empty()) {
        TAVO_LOGW("ack_str is null");
        return -1;
    }
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- upgrade

int request_handle_upgrade(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const char *t = text_of(member(root, "t"));
    const char *mac = text_of(member(root, "mac"));
    const char *url = text_of(member(root, "url"));
    if (!t || !mac || !url) {
        TAVO_LOGW("t_json or mac_json or url_json is null!");
        return -1;
    }
    if (strcmp(t, "upgrade") != 0) {
        TAVO_LOGW("this isn't upgrade!");
        return -1;
    }
    if (safe(product_get_mac_str()) != mac) {
        TAVO_LOGW("the target host isn't this machine");
        return -1;
    }
    if (strlen(url) <= 8) {
        TAVO_LOGW("url is error!");
        return -1;
    }
    TAVO_LOGI("url : %s!", url);
    if (auto fn = hooks().ota_start)
        fn(url);
    else
        TAVO_LOGW("no firmware updater present, '%s' is not fetched", url);
    std::string echo = print_unformatted(root);
    return request_reply_text(data, echo, AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- builders

int tavo_send_miniAppRsp(request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(data);
    if (!dev || !is_app_mac(dev->mac)) return -1;
    std::string text;
    {
        std::lock_guard lk(dev->mtx);
        if (!dev->data.empty())
            text.assign(dev->data.data(), strnlen(dev->data.data(), dev->data.size()));
    }
    if (text.empty()) return 0;
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

int tavo_send_bleinfo(request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(data);
    int wificon = -1;
    if (!data->ctx)
        TAVO_LOGW("no wifi join result, sent as failed");
    else if (*static_cast<const int *>(data->ctx) == 2)
        wificon = 1;
    TAVO_LOGI("sendind bleinfo data , pair status : %d", wificon);
    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "bleinfo");
    cJSON_AddStringToObject(r, "mac", safe(product_get_host_mac_str()).c_str());
    cJSON_AddStringToObject(r, "mid", safe(product_get_mid_str()).c_str());
    cJSON_AddStringToObject(r, "ver", safe(product_get_protocol_ver()).c_str());
    cJSON_AddNumberToObject(r, "wificon", wificon);
    int ret = request_reply_json(data, r, AES_KEY_TYPE_RANDOM);
    if (wificon == 1) {
        std::lock_guard lk(g_trig_mu);
        int id = tavo_timer_create("event_trig_delay_timer", trig_delay_cb, 3000, nullptr,
                                   TAVO_TIMER_ONESHOT);
        if (id < 0) {
            TAVO_LOGW("event_trig_delay_timer timer is fail!");
        } else {
            g_trig_timer = id;
            TAVO_LOGI("event_trig_delay_timer timer is success, id : %d", id);
        }
    }
    return ret;
}

// ---------------------------------------------------------------- BLE configuration commands

int request_bind_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)root;
    (void)dev;
    TAVO_CHECK_ARG(data);
    uint32_t sub_cnt = 0;
    if (tavo_subdev_info_list *l = product_get_host_list()->subLinkingList.get()) {
        std::lock_guard lk(l->lock);
        sub_cnt = l->subdev_count;
    }
    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "blekey");
    cJSON_AddStringToObject(r, "key", safe(product_get_random_key()).c_str());
    cJSON_AddStringToObject(r, "mac", safe(product_get_host_mac_str()).c_str());
    cJSON_AddNumberToObject(r, "IsCP", 1);
    cJSON_AddNumberToObject(r, "subCnt", sub_cnt);
    cJSON_AddNumberToObject(r, "Gnet", 2);
    std::string text = print_unformatted(r);
    TAVO_LOGI("notify :%s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_DEFAULT);
}

int request_subBDev_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const cJSON *i = member(root, "i");
    if (!whole_in(i, 0, 1e9)) {
        TAVO_LOGW("subBDev packet have not a valid 'i' key!");
        return -1;
    }
    const size_t start = static_cast<size_t>(i->valuedouble);
    std::vector<tavo_subdev_info> entries =
        product_subdev_info_list_snapshot(product_get_host_list()->subLinkingList.get());
    if (entries.size() > 200) entries.resize(200);
    std::string list;
    for (size_t k = start; k < entries.size(); ++k) {
        const auto &e = entries[k];
        if (!list.empty()) list += '#';
        list.append(e.mac, strnlen(e.mac, 16));
        list += '|';
        list.append(e.mid, strnlen(e.mid, std::min<size_t>(15, sizeof e.mid)));
    }
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "subBList");
    cJSON_AddNumberToObject(reply.get(), "i", 0);
    cJSON_AddStringToObject(reply.get(), "list", list.c_str());
    std::string text = print_unformatted(reply.get());
    TAVO_LOGI("pack_str:%s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

int request_GnetDev_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const cJSON *id_item = member(root, "GnetID");
    const char *key = text_of(member(root, "GnetKey"));
    const cJSON *send_item = member(root, "BleinfoSend");
    const char *ssid = text_of(member(root, "ssid"));
    const char *psw = text_of(member(root, "psw"));
    const char *host = text_of(member(root, "host"));
    if (!whole_in(id_item, 0, UINT32_MAX) || !key || !cJSON_IsNumber(send_item) || !ssid || !psw ||
        !host) {
        TAVO_LOGW("package is invalid!");
        return 0;
    }
    struct {
        const char *name;
        const char *text;
        size_t cap;
    } limits[] = {
        {"GnetKey", key, sizeof(tavo_dev_info_t::Gnetkey)},
        {"ssid", ssid, sizeof(tavo_host_info_t::ssid)},
        {"psw", psw, sizeof(tavo_host_info_t::wifiPsw)},
        {"host", host, sizeof(tavo_dev_info_t::dishost)},
    };
    for (const auto &l : limits) {
        if (strnlen(l.text, l.cap) >= l.cap) {
            TAVO_LOGW("'%s' is longer than %zu characters, refused", l.name, l.cap - 1);
            TAVO_LOGW("package is invalid!");
            return 0;
        }
    }
    const auto id = static_cast<uint32_t>(id_item->valuedouble);

    TAVO_LOGI("GnetKey:%s", key);
    product_set_host_info_gnetkey(key);
    if (product_set_Gnetkey(key) != 0) TAVO_LOGW("Gnetkey is not stored");
    TAVO_LOGI("init lumaset key....");
    if (auto fn = hooks().lumaset_setinfo)
        fn();
    else
        TAVO_LOGW("no lighting module link: new network settings not sent");
    TAVO_LOGI("GnetID:%d", static_cast<int>(id));
    if (product_set_GnetID(id) != 0) TAVO_LOGW("GnetID is not stored");
    TAVO_LOGI("ssid:%s", ssid);
    if (product_set_ssid(ssid) != 0) TAVO_LOGW("ssid is not stored");
    TAVO_LOGI("Psw:%s", psw);
    if (product_set_wifiPsw(psw) != 0) TAVO_LOGW("wifi password is not stored");
    TAVO_LOGI("host:%s", host);
    if (product_set_dis_server_info(host, 1812) != 0) TAVO_LOGW("dispatch server is not stored");
    auto h = hooks();
    if (h.wifi_join)
        h.wifi_join(ssid, psw);
    else
        TAVO_LOGW("no wifi manager: '%s' is not joined", ssid);
    if (h.wifi_connect_confirm) h.wifi_connect_confirm();

    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "GnetOK");
    cJSON_AddNumberToObject(r, "GNetID", id);
    cJSON_AddStringToObject(r, "mac", safe(product_get_host_mac_str()).c_str());
    cJSON_AddStringToObject(r, "mid", safe(product_get_mid_str()).c_str());
    cJSON_AddStringToObject(r, "ver", safe(product_get_protocol_ver()).c_str());
    std::string text = print_unformatted(r);
    TAVO_LOGI("notify : %s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

int request_bleCheck_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)root;
    (void)data;
    (void)dev;
    TAVO_LOGI("%s", "");
    return 0;
}

int request_homeBind_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    if (!root) {
        TAVO_LOGW("jroot is NULL");
        return -1;
    }
    TAVO_CHECK_ARG(data);
    const char *t = text_of(member(root, "t"));
    const cJSON *id_item = member(root, "homeId");
    const char *home_mac = text_of(member(root, "homeMac"));
    const char *home_key = text_of(member(root, "homeKey"));
    if (!t || !whole_in(id_item, INT32_MIN, INT32_MAX) || !home_mac || !home_key ||
        strcmp(t, "homeBind") != 0) {
        TAVO_LOGW("data illegal!");
        return -1;
    }
    const cJSON *domain_item = member(root, "domain");
    const char *domain = text_of(domain_item);
    constexpr size_t kMacCap = sizeof(tavo_dev_info_t::home_mac_str);
    constexpr size_t kKeyCap = sizeof(tavo_dev_info_t::home_key);
    constexpr size_t kDomainCap = sizeof(tavo_host_info_t::APIDomain);
    if (strnlen(home_mac, kMacCap) >= kMacCap || strnlen(home_key, kKeyCap) >= kKeyCap ||
        (domain && strnlen(domain, kDomainCap) >= kDomainCap)) {
        TAVO_LOGW("homeMac, homeKey or domain is longer than its field, refused");
        return -1;
    }
    const auto id = static_cast<int32_t>(id_item->valuedouble);
    const bool first = home_mac[0] == '\0' || home_key[0] == '\0';
    // The made-up home MAC is 8 fixed characters and the id as 8 digits: nothing else fits.
    if (first && (id < 0 || id > 99999999)) {
        TAVO_LOGW("homeId %d does not fit a home MAC, refused", id);
        return -1;
    }

    TAVO_LOGI("homeId is %d", id);
    if (!first) {
        TAVO_LOGI("have homeMac [%s]  and homeKey [%s] , it's not first host refister", home_mac,
                  home_key);
        product_set_mac_str(home_mac);
        product_set_home_key(home_key);
        product_set_homeId(id);
    } else {
        TAVO_LOGI("first host register");
        std::string random_key = safe(product_get_random_key());
        product_set_home_key(random_key.c_str());
        product_set_homeId(id);
        char mac[kMacCap];
        snprintf(mac, sizeof mac, "001AB604%08d", static_cast<int>(id));
        product_set_mac_str(mac);
    }
    if (domain) {
        product_set_APIDomain(domain);
        if (auto fn = hooks().parameter_publish) fn("domain", domain, 0);
    }

    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "homeBindOk");
    cJSON_AddStringToObject(r, "homeMac", safe(product_get_mac_str()).c_str());
    cJSON_AddStringToObject(r, "homeKey", safe(product_get_home_key()).c_str());
    cJSON_AddStringToObject(r, "homeMid", safe(product_get_homeHost_mid_str()).c_str());
    std::string text = print_unformatted(r);
    TAVO_LOGI("notify : %s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}
