// Status reports and queries (see tavo_handle_status.h).
#include "command/tavo_handle_status.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command/tavo_handle_internal.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "device/json_hex_transfer.h"
#include "link/tavo_cloud.h"

using namespace tavo_handle_detail;

namespace {

// ---------------------------------------------------------------- hooks

std::mutex g_hooks_mu;
// Hook table shared by every status path. Code reads it only through status_hooks() and writes it
// only through the two setters below, all under g_hooks_mu.
tavo_status_hooks g_hooks;

// Returns a copy taken under the lock, so each hook is called without g_hooks_mu held. A
// concurrent tavo_status_hooks_set then cannot swap the callable while it is running.
tavo_status_hooks status_hooks() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

// Logs at info level that an optional service has no hook installed. The caller then skips that
// service instead of failing.
void absent(const char *service) {
    TAVO_LOGI("%s not present", service);
}

// ---------------------------------------------------------------- record helpers

// The list's shared handle of `dev`, or null when `dev` is not a record of the list (a scratch
// record of the request task).
tavo_subdev_ptr list_record(const tavo_subdev_list *dev) {
    // A null record gives null without taking the device-list lock.
    if (!dev) return nullptr;
    // Under the list lock, only the one handle found is copied.
    auto lk = product_devlist_lock();
    const tavo_host_info_t *h = product_get_host_list();
    // Bounds the scan by the smaller of devCnt and the vector size. For example, a devCnt of 5
    // over a 3-slot vector scans only 3 slots.
    const auto end = h->subList.begin() + std::min<size_t>(h->devCnt, h->subList.size());
    auto it = std::find_if(h->subList.begin(), end,
                           [dev](const tavo_subdev_ptr &rec) { return rec.get() == dev; });
    // A copy of the list's shared pointer keeps the record alive after the list lock is released.
    return it != end ? *it : nullptr;
}

// The terminated text of a record buffer (empty when the buffer was never filled).
std::string buffer_text(const std::vector<char> &buf) {
    // A buffer that was never allocated reads as empty. strnlen stops at the buffer size, so a
    // buffer without a terminator still yields at most size() characters.
    if (buf.empty()) return {};
    // Under dev->mtx, so the copy never races with data_put or binstatus_store rewriting the
    // buffer.
    return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

std::string data_of(const tavo_subdev_list *dev) {
    std::lock_guard lk(dev->mtx);
    return buffer_text(dev->data);
}

// Replaces the record's status text; false (W line, status kept) when it does not fit.
bool data_put(tavo_subdev_list *dev, const std::string &text) {
    // Uses >= to keep one byte for the terminator: a text exactly TAVO_SUBDEV_DATA_SIZE bytes long
    // is refused. The check needs no lock because it only looks at `text`.
    if (text.size() >= TAVO_SUBDEV_DATA_SIZE) {
        TAVO_LOGW("'%s' status of %zu bytes refused, the buffer holds %d", dev->mac, text.size(),
                  TAVO_SUBDEV_DATA_SIZE - 1);
        return false;
    }
    std::lock_guard lk(dev->mtx);
    // The data buffer is allocated lazily at full size on first store and keeps that size
    // afterwards.
    if (dev->data.empty()) {
        TAVO_LOGI("'%s' applied for memory of data for the first time", dev->mac);
        dev->data.assign(TAVO_SUBDEV_DATA_SIZE, '\0');
    }
    // Zeroes the whole buffer before the copy, so a shorter new text leaves no tail of the
    // previous one and stays terminated.
    std::fill(dev->data.begin(), dev->data.end(), '\0');
    std::memcpy(dev->data.data(), text.data(), text.size());
    return true;
}

// The type is read under the record's mutex because handlers on other threads may be writing the
// record.
dev_type_t type_of(const tavo_subdev_list *dev) {
    std::lock_guard lk(dev->mtx);
    return dev->dev_type;
}

// Owning pointer with cJSON_Delete as deleter; it is null when the text is not valid JSON.
cjson_ptr parse(const std::string &text) {
    return cjson_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// Returns -1 when no publisher hook is installed, otherwise whatever the hook returns.
int publish_status(tavo_subdev_list *dev, int kind) {
    auto fn = status_hooks().dev_ctrl_publish;
    if (!fn) {
        absent("device status publication");
        return -1;
    }
    return fn(dev, kind);
}

// Only records held by the device list can be posted. A scratch record gives -1 with a warning.
// The shared handle moves into the cloud event, so the record stays alive until the event is
// handled.
int post_record_event(uint32_t event, tavo_subdev_list *dev) {
    tavo_subdev_ptr rec = list_record(dev);
    if (!rec) {
        TAVO_LOGW("'%s' is not in the device list, event %u not posted", dev->mac, event);
        return -1;
    }
    if (tavo_cloud_post_record_event(event, std::move(rec)) != 0) {
        TAVO_LOGW("tavo_event_loop_send %u is fail!", event);
        return -1;
    }
    return 0;
}

// The event-bus kinds of the status publications.
constexpr int kStatus = 1;             // UDS_TYPE_STATUS
// These are the two kinds tavo_jsonStatus_handle passes to the publisher, chosen by device type.
constexpr int kCalculationStatus = 4;  // UDS_TYPE_CALCULATIONSTATUS

// Text that can stand inside a JSON string as it is.
bool json_plain_text(const char *s, size_t n) {
    // Rejects control bytes, double quotes and backslashes because binstatus_store places the text
    // between quotes with snprintf and no escaping. Bytes of 0x80 and above pass.
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

// Replaces the whole table; any hook left unset in `hooks` becomes absent.
void tavo_status_hooks_set(tavo_status_hooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(hooks);
}

// The edit runs with g_hooks_mu held. Because std::mutex is not recursive, the callback must not
// call status_hooks or either setter.
void tavo_status_hooks_update(const std::function<void(tavo_status_hooks &)> &edit) {
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

// ---------------------------------------------------------------- binary status

namespace {

// Stores a base64 status text as the record's `binParam` and converts it into `data`.
int binstatus_store(tavo_subdev_list *dev, const char *text) {
    // The text must be NUL-terminated; its full length is checked and wrapped.
    const size_t len = strlen(text);
    if (!json_plain_text(text, len)) {
        TAVO_LOGW("'%s' binStatus text holds characters a JSON string cannot carry, refused",
                  dev->mac);
        return -1;
    }
    // Peers read the length modulo 65536; the buffer holds the whole text.
    const int origin = static_cast<int>(len % 65536);
    std::string param;
    std::string mid;
    {
        std::lock_guard lk(dev->mtx);
        // The JSON wrapper adds fewer than 64 bytes around the text. An existing buffer is reused
        // only when strictly larger than len + 64; otherwise it is replaced by one of len + 256.
        // For len 100, a 200-byte buffer is reused, while a 150-byte one becomes 356 bytes.
        const size_t need = len + 64;
        if (dev->binParam.size() > need) {
            std::fill(dev->binParam.begin(), dev->binParam.end(), '\0');
        } else {
            if (dev->binParam.empty())
                TAVO_LOGI("'%s' applied for memory of binParam for the first time", dev->mac);
            else
                TAVO_LOGI("the raw size is too small,reallocate %d bytes", int(len + 256));
            dev->binParam.assign(len + 256, '\0');
        }
        // The buffer was sized above to hold the whole wrapper, so the returned count is not
        // needed.
        int n = std::snprintf(dev->binParam.data(), dev->binParam.size(),
                              "{\"base64Param\":\"%s\",\"originLength\":%d}", text, origin);
        (void)n;
        // Copies of binParam and mid are taken under the lock, so the plug-in conversion below
        // runs without holding the record mutex.
        param = buffer_text(dev->binParam);
        mid = text_get(dev->mid);
        // The data buffer must exist at full size before the memcpy below writes
        // TAVO_SUBDEV_DATA_SIZE bytes into it.
        if (dev->data.empty()) {
            TAVO_LOGI("'%s' applied for memory of data for the first time", dev->mac);
            dev->data.assign(TAVO_SUBDEV_DATA_SIZE, '\0');
        }
    }
    TAVO_LOGI("dev_list->binParam -> %s", param.c_str());

    std::vector<char> out(TAVO_SUBDEV_DATA_SIZE, '\0');
    // Converts the wrapped text using the record's model id. A negative result leaves binParam
    // updated but data unchanged, and the function still returns 0.
    int r = hex_to_json(mid.c_str(), param.c_str(), out.data(), out.size());
    if (r < 0) {
        TAVO_LOGW("hex_to_json is fail!");
        return 0;
    }
    {
        std::lock_guard lk(dev->mtx);
        // Copies the whole output, then terminates at the returned length, clamped to the last
        // byte. For example, r = 40 sets data[40] to '\0'; an r past the end terminates at the
        // final byte.
        std::memcpy(dev->data.data(), out.data(), out.size());
        dev->data[std::min<size_t>(size_t(r), dev->data.size() - 1)] = '\0';
        TAVO_LOGI("[%d]dev_list->data -> %s", r, dev->data.data());
    }
    // The result is ignored; a record that is not in the device list just logs a warning.
    post_record_event(TAVO_EVENT_JSON_STATUS, dev);
    // With no default-scene hook installed, a missing service is reported only for records whose
    // scene flag is 1.
    if (auto fn = status_hooks().udpdev_default_scene) {
        fn(dev);
    } else {
        bool wants;
        {
            std::lock_guard lk(dev->mtx);
            wants = dev->scene == 1;
        }
        if (wants) absent("device default scene");
    }
    return 0;
}

// Only UDP records track a heartbeat; any other type returns without touching hb_ticks.
void udp_heartbeat(tavo_subdev_list *dev) {
    std::lock_guard lk(dev->mtx);
    if (dev->dev_type != DEV_TYPE_UDP) return;
    dev->hb_ticks = tavo_get_ticks();
    TAVO_LOGI("update %s device hb_ticks to %ld", dev->mac, long(dev->hb_ticks));
}

}  // namespace

// The heartbeat is refreshed before any validation, so a packet rejected for its MAC still counts
// as a sign of life. A missing or failing binStatus conversion does not change the 200 reply,
// which carries the host's MAC under the random key.
int request_handle_binStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    udp_heartbeat(dev);
    const cJSON *mac = member(root, "mac");
    if (!mac) {
        TAVO_LOGW("lack mac key!");
        return -1;
    }
    // A "mac" that is not a string, or that differs from the record's own MAC, is refused without
    // a reply.
    if (!text_of(mac) || text_get(dev->mac) != mac->valuestring) {
        TAVO_LOGW("status packet mac is err!");
        return -1;
    }
    if (const char *text = text_of(member(root, "binStatus"))) binstatus_store(dev, text);
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "ret");
    cJSON_AddNumberToObject(reply.get(), "r", 200);
    cJSON_AddStringToObject(reply.get(), "mac", safe(product_get_mac_str()).c_str());
    request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

// Every statusCheckRes is reported to the command queue as a success before its contents are
// checked. A packet without a text binStatus then ends with 0.
int request_handle_statusCheckRes(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    udp_heartbeat(dev);
    // hooks() here is the device-control table; the status table comes from status_hooks().
    if (auto fn = hooks().bincmd_res)
        fn(dev->mac, true);
    else
        TAVO_LOGW("no device control: the answer of '%s' is not told to the command queue",
                  dev->mac);
    const char *text = text_of(member(root, "binStatus"));
    if (!text) return 0;
    binstatus_store(dev, text);
    return 0;
}

// ---------------------------------------------------------------- status query

namespace {

// One column of the single-device form; false for a name that gives none.
bool status_column(const char *name, const tavo_subdev_list *target, bool host, cJSON *cols,
                   cJSON *dat) {
    // Each column appends its name to `cols` and its value to `dat` together, so the two arrays
    // stay index-aligned.
    auto add_text = [&](const std::string &v) {
        cJSON_AddItemToArray(cols, cJSON_CreateString(name));
        cJSON_AddItemToArray(dat, cJSON_CreateString(v.c_str()));
        return true;
    };
    // "host" and "time" are answered the same way whether the target is the host or a device.
    if (strcmp(name, "host") == 0) return add_text(safe(product_get_dis_host()));
    if (strcmp(name, "time") == 0) return add_text(local_time_text());
    if (host) {
        if (strcmp(name, "ver") == 0) return add_text(safe(product_get_protocol_ver()));
        if (strcmp(name, "hid") == 0) {
            std::string hid = safe(product_get_hid());
            TAVO_LOGI("the %s hid is %s!", "host", hid.c_str());
            return add_text(hid);
        }
        if (strcmp(name, "mid") == 0) return add_text(safe(product_get_mid_str()));
        // The host has no RSSI: the column is left out without the illegal-name warning.
        if (strcmp(name, "rssi") == 0) return false;
    } else {
        // Held for every remaining comparison, so ver, hid, mid and RSSI all come from one
        // consistent view of the record.
        std::lock_guard lk(target->mtx);
        if (strcmp(name, "ver") == 0) return add_text(text_get(target->ver));
        if (strcmp(name, "hid") == 0) {
            TAVO_LOGI("the %s hid is %s!", target->mac, text_get(target->hid).c_str());
            return add_text(text_get(target->hid));
        }
        if (strcmp(name, "mid") == 0) return add_text(text_get(target->mid));
        if (strcmp(name, "rssi") == 0) {
            // Only UDP records report RSSI, as a number rather than text.
            if (target->dev_type != DEV_TYPE_UDP) return false;
            cJSON_AddItemToArray(cols, cJSON_CreateString(name));
            cJSON_AddItemToArray(dat, cJSON_CreateNumber(target->RSSI));
            return true;
        }
    }
    // Unknown names are logged and skipped, so the reply may carry fewer columns than were asked
    // for.
    TAVO_LOGW("'%s' is illegal!", name);
    return false;
}

// Answers a query about one MAC: the host's own values, the sending record's, or another bound
// device's from the list.
int status_single(cJSON *root, request_data_t *data, tavo_subdev_list *dev, const char *mac) {
    const std::string sender = text_get(dev->mac);
    const std::string home = safe(product_get_mac_str());
    const std::string host_id = safe(product_get_host_mac_str());
    tavo_subdev_ptr held;
    const tavo_subdev_list *target = dev;
    bool host = false, unknown = false;
    // The host first: the cloud asks about the host through a record that bears the host's MAC
    // but none of its settings.
    if (home == mac || host_id == mac) {
        host = true;
    } else if (sender == mac) {
        target = dev;
    } else if ((held = product_get_subdev_form_host(mac))) {
        target = held.get();
    } else {
        // An unbound MAC still gets a reply, with empty columns and r 404.
        TAVO_LOGW("'%s' is not bound, no status", mac);
        unknown = true;
    }
    auto reply = new_object();
    cJSON *cols = cJSON_CreateArray();
    cJSON *dat = cJSON_CreateArray();
    TAVO_LOGI("mac %s , dev mac %s!", mac, sender.c_str());
    const cJSON *names = member(root, "cols");
    const cJSON *name = nullptr;
    // A missing or non-array "cols" has no children, so the reply carries empty arrays and r 200.
    cJSON_ArrayForEach(name, names) {
        if (unknown) break;
        if (const char *n = text_of(name)) status_column(n, target, host, cols, dat);
    }
    // The reply names the home MAC for host queries. Otherwise it names the sender's MAC, falling
    // back to the asked MAC only when the sender has none, even when the columns came from another
    // device.
    const std::string m = host ? home : (sender.empty() ? std::string(mac) : sender);
    cJSON_AddStringToObject(reply.get(), "mac", m.c_str());
    cJSON_AddItemToObject(reply.get(), "cols", cols);
    cJSON_AddItemToObject(reply.get(), "dat", dat);
    cJSON_AddStringToObject(reply.get(), "t", "dat");
    cJSON_AddNumberToObject(reply.get(), "r", unknown ? 404 : 200);
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// One item of the list form, or null when the device gives none.
cJSON *status_list_item(const cJSON *item) {
    if (!cJSON_IsObject(item)) {
        TAVO_LOGW("jlist_temp is not object type!");
        return nullptr;
    }
    const char *mac = text_of(member(item, "mac"));
    const cJSON *want = member(item, "cols");
    // Only "mac" is required; "cols" is optional and chooses between the filtered and the
    // whole-status forms.
    if (!mac) {
        TAVO_LOGW("jlist_mac or jlist_cols is NULL!");
        return nullptr;
    }
    tavo_subdev_ptr rec = product_get_subdev_form_host(mac);
    if (!rec) {
        TAVO_LOGW("'%s' is not Unbind!", mac);
        return nullptr;
    }
    std::string text = data_of(rec.get());
    if (text.empty()) {
        TAVO_LOGW("'%s' json data is NULL, Unable to query status!", mac);
        return nullptr;
    }
    cjson_ptr stored = parse(text);
    if (!stored) {
        TAVO_LOGW("jdata json is NULL!");
        return nullptr;
    }
    cjson_ptr out(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(out.get(), "mac", mac);
    cJSON *cols = cJSON_AddArrayToObject(out.get(), "cols");
    cJSON *dat = cJSON_AddArrayToObject(out.get(), "dat");
    // The filtered form needs the stored status in opt/p form, or the key-pair step fails and the
    // item is dropped. Names without a stored value are skipped. For example, wanting ["Pow","X"]
    // from opt ["Pow"] and p [1] gives cols ["Pow"] and dat [1].
    if (want) {
        cjson_ptr pairs(cJSON_CreateObject(), cJSON_Delete);
        if (tavo_cjson_array_to_keypair(stored.get(), pairs.get()) < 0) {
            TAVO_LOGW("tavo_cjson_array_to_keypair fail!");
            return nullptr;
        }
        const cJSON *name = nullptr;
        cJSON_ArrayForEach(name, want) {
            const char *n = text_of(name);
            const cJSON *v = n ? cJSON_GetObjectItemCaseSensitive(pairs.get(), n) : nullptr;
            if (!v) continue;
            cJSON_AddItemToArray(cols, cJSON_CreateString(n));
            cJSON_AddItemToArray(dat, cJSON_Duplicate(v, 1));
        }
        // Ownership passes to the caller, which adds the item to the reply list.
        return out.release();
    }
    // cols/dat is used only when both are present; otherwise opt/p is copied. Whichever part is
    // absent leaves its empty array in place.
    const bool col_form = member(stored.get(), "cols") && member(stored.get(), "dat");
    const cJSON *c = member(stored.get(), col_form ? "cols" : "opt");
    const cJSON *d = member(stored.get(), col_form ? "dat" : "p");
    if (!col_form) TAVO_LOGI("jdata is %s!", text.c_str());
    if (c) cJSON_ReplaceItemInObjectCaseSensitive(out.get(), "cols", cJSON_Duplicate(c, 1));
    if (d) cJSON_ReplaceItemInObjectCaseSensitive(out.get(), "dat", cJSON_Duplicate(d, 1));
    return out.release();
}

// Items the devices cannot answer are left out. The reply is r 500 only when no item remains.
int status_list(const cJSON *list, request_data_t *data) {
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "mac", safe(product_get_mac_str()).c_str());
    cJSON *items = cJSON_AddArrayToObject(reply.get(), "list");
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list) {
        if (cJSON *one = status_list_item(item)) cJSON_AddItemToArray(items, one);
    }
    cJSON_AddStringToObject(reply.get(), "t", "dat");
    cJSON_AddNumberToObject(reply.get(), "r", cJSON_GetArraySize(items) > 0 ? 200 : 500);
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

}  // namespace

// Walks opt and p in step and stops at the shorter array, returning the number of pairs. A
// non-string name, or a value that is boolean or null, ends with -1 and leaves `out` partly
// filled. A repeated name keeps its later value: opt ["a","b","a"] with p [1,2,3] gives
// {"a":3,"b":2} and returns 3.
int tavo_cjson_array_to_keypair(const cJSON *status, cJSON *out) {
    TAVO_CHECK_ARG(status);
    TAVO_CHECK_ARG(out);
    const cJSON *opt = member(status, "opt");
    const cJSON *p = member(status, "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        TAVO_LOGW("dev->data opt or p is NULL!");
        return -1;
    }
    int n = 0;
    const cJSON *name = opt->child;
    const cJSON *value = p->child;
    for (; name && value; name = name->next, value = value->next, ++n) {
        if (!text_of(name)) {
            TAVO_LOGW("jtemp_opt->type is not cJSON_String!");
            return -1;
        }
        if (!cJSON_IsNumber(value) && !cJSON_IsString(value) && !cJSON_IsArray(value) &&
            !cJSON_IsObject(value)) {
            TAVO_LOGW("jtemp_p->type is ERR!");
            return -1;
        }
        cJSON *copy = cJSON_Duplicate(value, 1);
        if (!copy) TAVO_NO_MEM(sizeof(cJSON));
        if (cJSON_GetObjectItemCaseSensitive(out, name->valuestring))
            cJSON_ReplaceItemInObjectCaseSensitive(out, name->valuestring, copy);
        else
            cJSON_AddItemToObject(out, name->valuestring, copy);
    }
    return n;
}

// "mac" takes precedence over "sub", and either takes precedence over "list". A packet with none
// of them gets an empty-object reply and returns -1.
int request_handle_status(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    const char *mac = text_of(member(root, "mac"));
    if (!mac) mac = text_of(member(root, "sub"));
    if (mac) return status_single(root, data, dev, mac);
    const cJSON *list = member(root, "list");
    if (cJSON_IsArray(list)) return status_list(list, data);
    TAVO_LOGW("pack packet have not 't' key!");
    auto reply = new_object();
    request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
    return -1;
}

// ---------------------------------------------------------------- send builders

namespace {
// g_scanned makes only the first scan of the process ask for the full range; g_multicast_count
// numbers the multicast test packets.
std::atomic<bool> g_scanned{false};
std::atomic<int> g_multicast_count{0};
}  // namespace

int tavo_send_scan(request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(data);
    // exchange makes exactly one caller see false, even when scans are built concurrently. That
    // caller sends allRange 1; every later one sends 0.
    const int all = g_scanned.exchange(true) ? 0 : 1;
    char text[48];
    // The longest text this format can produce fits in 48 bytes.
    std::snprintf(text, sizeof text, "{\"t\":\"scan\",\"allRange\":%d}", all);
    return request_reply_text(data, text, AES_KEY_TYPE_DEFAULT);
}

namespace {
// The text of one of the record's buffers as the answer; W "'%s' dev_list->%s is NULL!" when
// the record holds none.
int send_record_buffer(request_data_t *data, tavo_subdev_list *dev,
                       std::vector<char> tavo_subdev_fields::*buffer, const char *name,
                       aes_key_t key) {
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    std::string text;
    {
        std::lock_guard lk(dev->mtx);
        text = buffer_text(dev->*buffer);
    }
    if (text.empty()) {
        TAVO_LOGW("'%s' dev_list->%s is NULL!", dev->mac, name);
        return -1;
    }
    // A scan travels under the default key: the device may not know its own yet.
    if (buffer == &tavo_subdev_fields::binCmd && text.find("scan") != std::string::npos)
        key = AES_KEY_TYPE_DEFAULT;
    return request_reply_text(data, text, key);
}
}  // namespace

// Sends the record's binCmd buffer as built elsewhere.
int tavo_send_binCmd(request_data_t *data, tavo_subdev_list *dev) {
    return send_record_buffer(data, dev, &tavo_subdev_fields::binCmd, "binCmd",
                              AES_KEY_TYPE_RANDOM);
}

// The binStatus answer is the wrapped base64 text that binstatus_store left in binParam.
int tavo_send_binStatus(request_data_t *data, tavo_subdev_list *dev) {
    return send_record_buffer(data, dev, &tavo_subdev_fields::binParam, "binParam",
                              AES_KEY_TYPE_RANDOM);
}

// Sends nothing through `data`; it reruns the type-based status dispatch on the record and returns
// 0 once the arguments pass.
int tavo_send_jsonStatus(request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    return tavo_jsonStatus_handle(dev);
}

// fetch_add numbers the packets 0, 1, 2 and so on across all callers, and they travel without
// encryption.
int tavo_send_multicast_test(request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(data);
    const int i = g_multicast_count.fetch_add(1);
    char text[48];
    std::snprintf(text, sizeof text, "{\"t\":\"mulcastTst\",\"i\":%d}", i);
    return request_reply_text(data, text, AES_KEY_TYPE_NONE);
}

// ---------------------------------------------------------------- registration

namespace {
// Declared here because tavo_handle_status_init installs it as a cloud hook before its definition
// further down.
int host_status_publish();
}  // namespace

// A failed registration makes the result -1, but the remaining names are still registered and the
// cloud hooks are still installed.
int tavo_handle_status_init() {
    struct {
        const char *name;
        request_handle_fn fn;
    } const handlers[] = {
        {"status", request_handle_status},
        {"binStatus", request_handle_binStatus},
        {"statusCheckRes", request_handle_statusCheckRes},
        {"dat", request_handle_dat},
        {"jsonStatus", request_handle_jsonStatus},
        {"subDev", request_handle_subDev},
        {"checksub", request_handle_checksub},
        {"binSubStatus", request_handle_binSubStatus},
        {"binSubEvent", request_handle_binSubEvent},
    };
    struct {
        const char *name;
        request_send_fn fn;
    } const builders[] = {
        {"scan", tavo_send_scan},
        {"binCmd", tavo_send_binCmd},
        {"binStatus", tavo_send_binStatus},
        {"mulcastTst", tavo_send_multicast_test},
        {"jsonStatus", tavo_send_jsonStatus},
        {"jsonStatus_mqtt", tavo_send_jsonStatus_mqtt},
    };
    int r = 0;
    for (const auto &h : handlers)
        if (request_handle_register(h.name, h.fn) != 0) r = -1;
    for (const auto &b : builders)
        if (request_send_register(b.name, b.fn) != 0) r = -1;
    // From here the cloud layer can start the all-devices upload and the host-status publication.
    tavo_cloud_hooks_update([](tavo_cloud_hooks &h) {
        h.devices_status_upload = mqtt_upload_all_devices_status_thread;
        h.host_status_publish = host_status_publish;
    });
    return r;
}

// ---------------------------------------------------------------- JSON status

namespace {

// A multi-gang switch is a LUMASET whose MAC is 14 characters: a 12-character base plus a
// two-digit gang suffix.
bool lumaset_gang(const tavo_subdev_list *dev, dev_type_t type) {
    return type == DEV_TYPE_LUMASET && strnlen(dev->mac, sizeof dev->mac) == 14;
}

// The names and values of a stored status: "cols"/"dat", else "opt"/"p"; false when neither.
bool status_pair(const cJSON *st, const cJSON **cols, const cJSON **dat) {
    *cols = member(st, "cols");
    *dat = member(st, "dat");
    // cols/dat wins only when both are present. Otherwise opt/p is tried, and the result is true
    // only if both of those exist.
    if (*cols && *dat) return true;
    *cols = member(st, "opt");
    *dat = member(st, "p");
    return *cols && *dat;
}

// The record's status parsed (its text in `text`); null with a W line when there is none or it
// is not JSON (`name` names the document in that line).
cjson_ptr stored_json(const tavo_subdev_list *dev, const char *name, std::string *text) {
    *text = data_of(dev);
    // An empty record yields a null owner carrying the deleter, so callers test it the same way as
    // a parse failure.
    if (text->empty()) {
        TAVO_LOGW("'%s' dev_list->data is NULL!", dev->mac);
        return cjson_ptr(nullptr, cJSON_Delete);
    }
    cjson_ptr root = parse(*text);
    if (!root) TAVO_LOGW("%s is not a JSON!", name);
    return root;
}

}  // namespace

// Dispatches by type, in order. PWRGATEWAY publishes kinds 4 then 1. LUMASET publishes kind 4,
// syncs its gang siblings when it is a gang, then refreshes its hid. UDP publishes kind 1, and
// CENTCTRL only refreshes its hid. Publication results are ignored.
int tavo_jsonStatus_handle(tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(dev);
    const dev_type_t t = type_of(dev);
    if (t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_LUMASET) publish_status(dev, kCalculationStatus);
    if (lumaset_gang(dev, t)) multi_switch_status_sync(dev);
    if (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY) publish_status(dev, kStatus);
    if (t == DEV_TYPE_LUMASET || t == DEV_TYPE_CENTCTRL) update_hid_from_dat(dev);
    return 0;
}

// Copies this gang's status text to each sibling gang named in "opt". For example, record
// "AABBCCDDEEFF01" with opt ["Sw1","Sw2"] targets "AABBCCDDEEFF00" and "AABBCCDDEEFF01"; the
// second is itself and is skipped. Each sibling that takes the copy also gets its hid refreshed.
int multi_switch_status_sync(tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(dev);
    const std::string text = data_of(dev);
    cjson_ptr st = parse(text);
    if (!st) {
        TAVO_LOGW("dev_list -> data isn't json type");
        return -1;
    }
    const cJSON *opt = member(st.get(), "opt");
    if (!opt) {
        TAVO_LOGW("opt_josn is null");
        return -1;
    }
    if (cJSON_GetArraySize(opt) <= 0) {
        TAVO_LOGW("opt size is 0");
        return -1;
    }
    static const char *const kGangs[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
    // The first 12 characters of the MAC form the base; the gang suffixes "00" to "03" map to Sw1
    // to Sw4.
    const std::string base(dev->mac, 12);
    const cJSON *name = nullptr;
    cJSON_ArrayForEach(name, opt) {
        const char *n = text_of(name);
        if (!n) continue;
        for (int g = 0; g < 4; ++g) {
            if (strcmp(n, kGangs[g]) != 0) continue;
            const std::string sibling = base + "0" + char('0' + g);
            if (sibling == dev->mac) continue;
            tavo_subdev_ptr rec;
            // The whole snapshot is searched; when a MAC appears twice, the last record wins.
            for (auto &r : product_devlist_snapshot())
                if (r && sibling == r->mac) rec = r;
            if (!rec) {
                TAVO_LOGW("have no this device,mac is %s", sibling.c_str());
                continue;
            }
            // A sibling that refuses the text as too long keeps its old status and hid.
            if (data_put(rec.get(), text)) update_hid_from_dat(rec.get());
        }
    }
    return 0;
}

// Reads the stored status, unwrapping a "jsonStatus" member when present. It then updates the
// record's hid from any "hid" entry, pairing names and values by index, and publishes device info
// when the value changed.
int update_hid_from_dat(tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(dev);
    std::string text;
    cjson_ptr root = stored_json(dev, "json_raw_data", &text);
    if (!root) return -1;
    const cJSON *st = root.get();
    if (const cJSON *js = member(st, "jsonStatus")) {
        TAVO_LOGI("it's jsonStatus package!");
        st = js;
    }
    const cJSON *names = member(st, "opt");
    const cJSON *values = member(st, "p");
    // opt/p is preferred; cols/dat is used only when "opt" is missing altogether.
    if (!names) {
        names = member(st, "cols");
        values = member(st, "dat");
    }
    if (!names) {
        TAVO_LOGW("opt_json and cols_json is NULL!");
        TAVO_LOGW("data is %s!", text.c_str());
        return -1;
    }
    if (!values) {
        TAVO_LOGW("json_value is NULL");
        return -1;
    }
    const int size = cJSON_GetArraySize(names);
    if (size <= 0) {
        TAVO_LOGW("size is less than 0");
        return -1;
    }
    for (int i = 0; i < size; ++i) {
        const char *n = text_of(cJSON_GetArrayItem(names, i));
        const char *v = text_of(cJSON_GetArrayItem(values, i));
        // Only string values under the name "hid" count. Every such entry is processed, so a later
        // one can overwrite an earlier one.
        if (!n || !v || strcmp(n, "hid") != 0) continue;
        bool changed = false;
        {
            std::lock_guard lk(dev->mtx);
            // Keeps room for the terminator in the fixed hid field; a hid that is too long leaves
            // the old one.
            if (strlen(v) >= sizeof dev->hid) {
                TAVO_LOGW("'%s' hid of %zu characters refused", dev->mac, strlen(v));
                continue;
            }
            changed = text_put(dev->hid, v);
        }
        // Device info is republished only when text_put reports a different hid. An unchanged hid
        // causes no traffic.
        if (!changed) continue;
        if (auto fn = status_hooks().http_devinfo_publish)
            fn(dev);
        else
            absent("http device information publication");
    }
    return 0;
}

// Answers with the stored status in cols/dat form. A document whose "t" is "jsonStatus" is
// unwrapped first. A gang switch answers only its own Sw column, and it must be numeric.
int tavo_send_jsonStatus_mqtt(request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    std::string text;
    cjson_ptr root = stored_json(dev, "jso_dat", &text);
    if (!root) return -1;
    const char *t = text_of(member(root.get(), "t"));
    if (!t) {
        TAVO_LOGW("'%s' dev_list->data is NULL!", dev->mac);
        return -1;
    }
    const cJSON *st = strcmp(t, "jsonStatus") == 0 ? member(root.get(), "jsonStatus") : root.get();
    const cJSON *cols = nullptr, *dat = nullptr;
    if (!st || !status_pair(st, &cols, &dat)) {
        TAVO_LOGW("'%s' haven't cols and opt!", dev->mac);
        TAVO_LOGW("data is %s", text.c_str());
        return -1;
    }
    auto reply = new_object();
    // For a gang, suffix "00" selects Sw1 and "03" selects Sw4. Any other suffix keeps '?', finds
    // no value, and the call fails with -1.
    if (lumaset_gang(dev, type_of(dev))) {
        const char *suffix = dev->mac + 12;
        char column[4] = "Sw?";
        const bool gang = suffix[0] == '0' && suffix[1] >= '0' && suffix[1] <= '3';
        column[2] = gang ? char(suffix[1] + 1) : '?';
        TAVO_LOGI("fileting switch number %s", column);
        const int nc = cJSON_GetArraySize(cols), nd = cJSON_GetArraySize(dat);
        // The gang filter needs non-empty name and value arrays of equal length, because it
        // indexes them in step.
        if (nc <= 0 || nc != nd) {
            TAVO_LOGW("cols_size is %d,dat_size is %d", nc, nd);
            TAVO_LOGW("multi_switch_status_filter filted failed!");
            return -1;
        }
        const cJSON *value = nullptr;
        for (int i = 0; gang && i < nc && !value; ++i) {
            const char *n = text_of(cJSON_GetArrayItem(cols, i));
            if (n && strcmp(n, column) == 0) value = cJSON_GetArrayItem(dat, i);
        }
        if (!cJSON_IsNumber(value)) {
            TAVO_LOGW("multi_switch_status_filter filted failed!");
            return -1;
        }
        cJSON_AddItemToArray(cJSON_AddArrayToObject(reply.get(), "cols"),
                             cJSON_CreateString(column));
        cJSON_AddItemToArray(cJSON_AddArrayToObject(reply.get(), "dat"),
                             cJSON_CreateNumber(value->valuedouble));
    } else {
        cJSON_AddItemToObject(reply.get(), "cols", cJSON_Duplicate(cols, 1));
        cJSON_AddItemToObject(reply.get(), "dat", cJSON_Duplicate(dat, 1));
    }
    cJSON_AddStringToObject(reply.get(), "t", "dat");
    cJSON_AddStringToObject(reply.get(), "mac", dev->mac);
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// Stores an incoming "dat" report, normalized to opt/p with t "dat", then runs the type dispatch.
// Types outside CAN..MJGATEWAY and records without a MAC are refused.
int request_handle_dat(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    if (!dev) {
        TAVO_LOGW("dev_list is NULL");
        return -1;
    }
    const dev_type_t t = type_of(dev);
    if (t < DEV_TYPE_CAN || t > DEV_TYPE_MJGATEWAY) {
        TAVO_LOGW("illegal deveice type :%d ", int(t));
        return -1;
    }
    if (dev->mac[0] == '\0') {
        TAVO_LOGW("dev_list->mac length is 0 ");
        return -1;
    }
    const cJSON *opt = member(root, "opt");
    const cJSON *p = member(root, "p");
    if (!opt || !p) {
        opt = member(root, "cols");
        p = member(root, "dat");
    }
    // A report with neither opt/p nor cols/dat is accepted silently and changes nothing.
    if (!opt || !p) return 0;
    auto st = new_object();
    cJSON_AddItemToObject(st.get(), "opt", cJSON_Duplicate(opt, 1));
    cJSON_AddItemToObject(st.get(), "p", cJSON_Duplicate(p, 1));
    cJSON_AddStringToObject(st.get(), "t", "dat");
    const std::string text = print_unformatted(st.get());
    // A normalized text too large for the buffer is dropped with 0, and no publication follows.
    if (!data_put(dev, text)) return 0;
    TAVO_LOGI("[%d]dev_list->data -> %s", int(text.size()), text.c_str());
    tavo_jsonStatus_handle(dev);
    return 0;
}

// Stores the raw request text, cut at its first NUL or at req_size, as the record's status. If the
// text is too large, the handler returns -1 without replying.
int request_handle_jsonStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(dev);
    const std::string text(data->req_data, strnlen(data->req_data, data->req_size));
    if (!data_put(dev, text)) return -1;
    const dev_type_t t = type_of(dev);
    // Only power gateways and central controllers raise events: the MQTT status event first, then
    // the JSON status event.
    if (t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_CENTCTRL) {
        post_record_event(TAVO_EVENT_JSON_STATUS_MQTT, dev);
        post_record_event(TAVO_EVENT_JSON_STATUS, dev);
    }
    static const char kReply[] = "{\"t\":\"ret\",\"r\":200}";
    TAVO_LOGI("rsp data : %s", kReply);
    return request_reply_text(data, kReply, AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- unbound bus devices

namespace {
// At most this many unbound devices are listed per subList reply.
constexpr int kSubDevPage = 32;

// Whether a linking-list MAC has a record in the device list (the list's own match rule).
bool in_device_list(const std::vector<std::string> &macs, const char *mac) {
    const size_t n = strnlen(mac, 17);
    for (const auto &m : macs) {
        if (m == mac) return true;
        if (n == 12 && m.size() == 14 && m.compare(0, 12, mac) == 0) return true;
    }
    return false;
}
}  // namespace

// Pages through linking-list devices that have no device-list record, starting at index "i". For
// example, with 100 unbound devices and i = 40, entries 40 to 71 are listed and the reply carries
// i 72 and c 100.
int request_handle_subDev(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    TAVO_LOGI("%s", "");
    const cJSON *index = member(root, "i");
    if (!text_of(member(root, "mac")) || !text_of(member(root, "t")) || !member(root, "cid") ||
        !whole_in(index, 0, 1e9)) {
        TAVO_LOGW("parameters invalid!");
        return -1;
    }
    const int start = index->valueint;
    std::vector<std::string> bound;
    for (const auto &rec : product_devlist_snapshot())
        if (rec) bound.emplace_back(rec->mac);
    std::vector<tavo_subdev_info> linked;
    if (auto *all = product_get_host_list()->subLinkingList.get())
        linked = product_subdev_info_list_snapshot(all);

    auto reply = new_object();
    cJSON *list = cJSON_CreateArray();
    int total = 0, taken = 0;
    for (const auto &e : linked) {
        if (in_device_list(bound, e.mac)) continue;
        // Every unbound entry is counted, even those before the start or past a full page, so "c"
        // is the full total.
        const int at = total++;
        if (at < start || taken >= kSubDevPage) continue;
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "mac",
                                std::string(e.mac, strnlen(e.mac, sizeof e.mac)).c_str());
        cJSON_AddNumberToObject(item, "on", e.online);
        cJSON_AddStringToObject(item, "mid",
                                std::string(e.mid, strnlen(e.mid, sizeof e.mid)).c_str());
        cJSON_AddItemToArray(list, item);
        if (++taken == kSubDevPage) TAVO_LOGI("devices insert 32 devices!");
    }
    // The next start is this page's start plus the entries actually sent; an index past the end
    // gives an empty list and i unchanged.
    const int next = start + taken;
    TAVO_LOGI("All of the devices ,have %d ,commit %d now at index %d", total, taken, next);
    cJSON_AddStringToObject(reply.get(), "t", "subList");
    cJSON_AddNumberToObject(reply.get(), "i", next);
    cJSON_AddNumberToObject(reply.get(), "c", total);
    cJSON_AddNumberToObject(reply.get(), "r", 200);
    cJSON_AddStringToObject(reply.get(), "tcid", "0");
    cJSON_AddStringToObject(reply.get(), "cid", safe(product_get_mac_str()).c_str());
    cJSON_AddItemToObject(reply.get(), "list", list);
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- checksub

int request_handle_checksub(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    // The status-check hook is read once, so both checks of a request use the same callable.
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    auto fn = status_hooks().status_check_publish;
    auto check = [&](int kind, const char *cols, const char *mac) {
        if (fn)
            fn(kind, cols, mac);
        else
            absent("status check publication");
    };
    // A host-level check uploads the host status and then asks for LUMASET status and online
    // state. CAN and 485 are added only when their counts, read under the list lock, are above
    // zero.
    if (member(root, "mac")) {
        tavo_host_status_upload_mqtt();
        bool can, d485;
        {
            auto lk = product_devlist_lock();
            can = product_get_host_list()->canCnt > 0;
            d485 = product_get_host_list()->d485Cnt > 0;
        }
        check(DEV_TYPE_LUMASET, "status", "0");
        check(DEV_TYPE_LUMASET, "online", "0");
        if (can) {
            check(DEV_TYPE_CAN, "online", "0");
            check(DEV_TYPE_CAN, "status", "0");
        }
        if (d485) {
            check(DEV_TYPE_485, "online", "0");
            check(DEV_TYPE_485, "status", "0");
        }
        return 0;
    }
    // Without "sub" the result is -1. A non-string or unknown sub MAC returns 0 with no check.
    const cJSON *sub = member(root, "sub");
    if (!sub) return -1;
    const char *mac = text_of(sub);
    if (!mac) return 0;
    tavo_subdev_ptr rec = product_get_subdev_form_host(mac);
    if (!rec) return 0;
    // The record's device type is passed as the check kind, together with its MAC.
    const int kind = type_of(rec.get());
    check(kind, "status", rec->mac);
    check(kind, "online", rec->mac);
    return 0;
}

// ---------------------------------------------------------------- devices behind a device

namespace {

// Output buffer size for a converted child event, independent of TAVO_SUBDEV_DATA_SIZE.
constexpr size_t kSubEventSize = 2032;

// The checked parts of a "binSubStatus" / "binSubEvent" packet.
struct sub_packet {
    // The parent handle keeps the parent record alive. inner, mac and mid point into the request's
    // JSON tree, so they are valid only while that tree is.
    tavo_subdev_ptr parent;
    const cJSON *inner = nullptr;
    const char *mac = nullptr;  // the child's
    const char *mid = nullptr;
};

// `what` is "status" or "event"; `outer` the packet's "t" and key, `inner_t` the inner "t",
// `payload` the inner key of the binary text.
bool sub_packet_check(const cJSON *root, const char *what, const char *outer, const char *inner_t,
                      const char *payload, sub_packet *out) {
    // Checks the outer "t", "mac" and wrapper object, then the inner t, mac, mid and payload. All
    // must be strings, except the wrapper, which must be an object.
    const cJSON *t = member(root, "t");
    const cJSON *mac = member(root, "mac");
    const cJSON *obj = member(root, outer);
    if (!t || !mac || !obj) {
        TAVO_LOGW("t_json or mac_json or %s_json is NULL!", what);
        return false;
    }
    if (!text_of(t) || !text_of(mac) || !cJSON_IsObject(obj)) {
        TAVO_LOGW("t_json or mac_json or %s_json type illegal!", what);
        TAVO_LOGW("t_json->type [%d],mac_json->type [%d], %s_json->type [%d]", t->type, mac->type,
                  what, obj->type);
        return false;
    }
    // The outer "t" must equal the wrapper key, and the outer MAC must name a bound device; the
    // lookup fills out->parent.
    if (strcmp(t->valuestring, outer) != 0 ||
        !(out->parent = product_get_subdev_form_host(mac->valuestring))) {
        TAVO_LOGW("type isn't %s package or haven't %s sub device!", outer, mac->valuestring);
        return false;
    }
    const cJSON *jt = member(obj, "t");
    const cJSON *jmac = member(obj, "mac");
    const cJSON *jmid = member(obj, "mid");
    const cJSON *jpay = member(obj, payload);
    if (!jt || !jmac || !jmid || !jpay) {
        TAVO_LOGW("json_t or json_mac or json_mid or json_%s is NULL!", what);
        return false;
    }
    if (!text_of(jt) || !text_of(jmac) || !text_of(jmid) || !text_of(jpay)) {
        TAVO_LOGW("json_t or json_mac or json_mid or  json_%s type illegal!", what);
        TAVO_LOGW("json_t->type [%d],json_mac->type [%d], json_mid->type [%d],json_%s->type [%d]",
                  jt->type, jmac->type, jmid->type, what, jpay->type);
        return false;
    }
    // The inner "t" must match too, so a binEvent wrapped under binSubStatus is refused.
    if (strcmp(jt->valuestring, inner_t) != 0) {
        TAVO_LOGW("type isn't %s package!", inner_t);
        return false;
    }
    out->inner = obj;
    out->mac = jmac->valuestring;
    out->mid = jmid->valuestring;
    return true;
}

// The inner packet through the child's plug-in into a buffer of `size` bytes.
bool child_convert(tavo_subdev_list *child, const cJSON *inner, size_t size, std::string *out) {
    // The whole inner object, not only its payload, is printed and handed to the child's model
    // plug-in.
    const std::string input = print_unformatted(inner);
    std::string mid;
    {
        std::lock_guard lk(child->mtx);
        mid = text_get(child->mid);
    }
    // The plug-in ABI returns the output length on success.
    std::vector<char> buf(size, '\0');
    if (hex_to_json(mid.c_str(), input.c_str(), buf.data(), buf.size()) < 0) {
        TAVO_LOGW("hex_to_json failed!,mid:%s", mid.c_str());
        return false;
    }
    // The output is taken up to its first NUL.
    out->assign(buf.data());
    TAVO_LOGI("so output :%s", out->c_str());
    return true;
}

}  // namespace

// Converts a child's binary status through the child's plug-in and stores it. A child not seen
// before is first added under its parent. The result is then published as a sub-sub-device status.
int request_handle_binSubStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    if (!root || !data || !dev) {
        TAVO_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    sub_packet pkt;
    if (!sub_packet_check(root, "status", "binSubStatus", "binStatus", "binStatus", &pkt))
        return -1;
    tavo_subdev_ptr child = product_get_subsubdev_form_host(pkt.parent->mac, pkt.mac);
    if (!child) {
        // The child's fields are fixed: a MAC or model id that does not fit is refused.
        if (strlen(pkt.mac) > 16 || strlen(pkt.mid) > 15) {
            TAVO_LOGW("json_mac valuestring length bigger than 15!");
            return -1;
        }
        // Only mac and mid are set; every other field keeps its default.
        tavo_subdev_fields f;
        text_put(f.mac, pkt.mac);
        text_put(f.mid, pkt.mid);
        child = product_add_subsubdev_to_host(pkt.parent.get(), &f);
        if (!child) {
            TAVO_LOGW("product_add_subsubdev_to_host failed!");
            return -1;
        }
        TAVO_LOGI("input %s", pkt.mac);
    }
    std::string text;
    // A conversion failure, or output too large for the buffer, returns -1 and nothing is
    // published.
    if (!child_convert(child.get(), pkt.inner, TAVO_SUBDEV_DATA_SIZE, &text)) return -1;
    if (!data_put(child.get(), text)) return -1;
    auto fn = status_hooks().subsub_status_publish;
    if (!fn) {
        absent("sub-sub-device status publication");
    } else if (fn(pkt.parent.get(), child.get()) != 0) {
        TAVO_LOGW("event_event_persistent_publish failed");
    }
    return 0;
}

// Unlike binSubStatus, an unknown child is never created. The child must already exist with an
// event list.
int request_handle_binSubEvent(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    if (!root || !data || !dev) {
        TAVO_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    sub_packet pkt;
    if (!sub_packet_check(root, "event", "binSubEvent", "binEvent", "binEvent", &pkt)) return -1;
    tavo_subdev_ptr child = product_get_subsubdev_form_host(pkt.parent->mac, pkt.mac);
    bool queue = false;
    if (child) {
        std::lock_guard lk(child->mtx);
        queue = child->event_list.has_value();
    }
    if (!child || !queue) {
        TAVO_LOGW("the sub-subdevice dose not exist!");
        return -1;
    }
    std::string event;
    if (!child_convert(child.get(), pkt.inner, kSubEventSize, &event)) return -1;
    auto fn = status_hooks().device_event_publish;
    if (!fn) {
        absent("device event publication");
    } else if (fn(pkt.parent.get(), child.get(), event.c_str()) != 0) {
        TAVO_LOGW("event:%s, publish failed!", event.c_str());
    }
    // The event is inserted even when publishing failed, and the insert result becomes the
    // handler's result.
    int r = product_subsubdev_event_insert(pkt.parent.get(), child.get(), event.c_str(), true);
    if (r != 0) TAVO_LOGW("event:%s, insert failed!", event.c_str());
    return r;
}

// ---------------------------------------------------------------- every device's status

namespace {

// One pass at a time on a detached thread that says when it has ended, so a finished pass is
// never left unjoined until the next one.
struct upload_worker {
    // mu serializes starting a pass with its end. running is true from start until the thread
    // clears it. stop asks a pass to end before its next device.
    std::mutex mu;
    std::condition_variable ended;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
};
// Created on first use and never destroyed, so a detached pass can still reach it while the
// process exits.
upload_worker &uploader() {
    static auto *w = new upload_worker;
    return *w;
}

// Posts an MQTT status event for each online record in a snapshot of the device list, pausing 100
// ms after every entry. Fifty records take about five seconds. App MACs, NONE types and a record
// bearing the home MAC are skipped.
void upload_all(upload_worker &w) {
    TAVO_LOGI("%s", "");
    const std::string home = safe(product_get_mac_str());
    const std::vector<tavo_subdev_ptr> list = product_devlist_snapshot();
    // stop is checked before each record, so a stop request takes effect after at most one pause.
    for (size_t i = 0; i < list.size() && !w.stop; ++i) {
        const auto &rec = list[i];
        bool post = false;
        if (!rec) {
            TAVO_LOGW("host_info->subList is NULL!");
        } else {
            std::lock_guard lk(rec->mtx);
            const bool skip = is_app_mac(rec->mac) || rec->dev_type == DEV_TYPE_NONE;
            if (!skip && home == rec->mac)
                TAVO_LOGW("index %d,type:%d;why the subList have host info %s??????", int(i),
                          int(rec->dev_type), rec->mac);
            else if (!skip)
                post = rec->online != 0;
        }
        if (post && tavo_cloud_post_record_event(TAVO_EVENT_JSON_STATUS_MQTT, rec) != 0)
            TAVO_LOGW("tavo_event_loop_send %u is fail!", TAVO_EVENT_JSON_STATUS_MQTT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    TAVO_LOGI("executing done!");
}

}  // namespace

// At most one pass runs at a time; a start during a pass returns -1. running is set under the lock
// before the thread exists, so the thread's own clear cannot be lost.
int mqtt_upload_all_devices_status_thread() {
    upload_worker &w = uploader();
    std::lock_guard lk(w.mu);
    if (w.running) {
        TAVO_LOGW("the tid is exiting!!!return");
        return -1;
    }
    w.running = true;
    w.stop = false;
    try {
        // The thread captures the heap worker by reference; that worker outlives it.
        std::thread([&w] {
            pthread_setname_np(pthread_self(), "status_upload");
            upload_all(w);
            // running is cleared under the mutex before notifying, so deinit's wait cannot miss
            // the end.
            std::lock_guard end(w.mu);
            w.running = false;
            w.ended.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        // If the thread cannot be created, running is cleared so a later call can try again.
        w.running = false;
        TAVO_LOGW("upload thread create fail!");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- host-status records

namespace {

// Kind passed to the publisher for host and home-host records.
constexpr int kStatusMqtt = 5;  // UDS_TYPE_STATUS_MQTT

// mu guards stop and the thread start. cv wakes the watch loop early. sent_once records that
// host_status_publish has run at least once.
struct host_status_state {
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread;
    bool stop = false;
    std::atomic<bool> sent_once{false};
};
host_status_state &host_state() {
    static auto *s = new host_status_state;
    return *s;
}

// The name and value are appended at the same position, keeping opt and p index-aligned.
void add_col(cJSON *opt, cJSON *p, const char *name, cJSON *value) {
    if (!value) TAVO_NO_MEM(sizeof(cJSON));
    cJSON_AddItemToArray(opt, cJSON_CreateString(name));
    cJSON_AddItemToArray(p, value);
}

// The record is a scratch host record on the stack, not a device-list entry. It carries the
// identity, the home key, the HOST type and the status text only for the duration of the hook
// call.
int publish_host_record(const char *identity, const std::string &record) {
    TAVO_LOGW("dev_info.data -> %s", record.c_str());
    tavo_subdev_list host;
    text_put(host.mac, identity);
    text_put(host.key, safe(product_get_home_key()).c_str());
    host.dev_type = DEV_TYPE_HOST;
    host.online = 1;
    // A record too large for the status buffer is not published.
    if (!data_put(&host, record)) return -1;
    auto fn = status_hooks().dev_ctrl_publish;
    if (!fn) {
        absent("host status publication");
        return -1;
    }
    if (fn(&host, kStatusMqtt) != 0) return -1;
    TAVO_LOGI("'%s' even_dev_ctrl_publish is ok.", identity);
    return 0;
}

}  // namespace

// Builds the host status as opt/p arrays. The home-host form stops after the identity block, the
// scene lock, the bind result and an opToken. The full form adds network, runtime, backup, restart
// and restore columns.
std::string tavo_host_status_record(int download, bool with_restore_id, bool home_host) {
    const tavo_status_hooks h = status_hooks();
    auto root = new_object();
    cJSON *opt = cJSON_AddArrayToObject(root.get(), "opt");
    cJSON *p = cJSON_AddArrayToObject(root.get(), "p");
    auto text = [&](const char *name, const std::string &v) {
        add_col(opt, p, name, cJSON_CreateString(v.c_str()));
    };
    auto number = [&](const char *name, double v) { add_col(opt, p, name, cJSON_CreateNumber(v)); };
    text("mac", safe(product_get_mac_str()));
    text("hid", safe(product_get_hid()));
    text("ver", safe(product_get_protocol_ver()));
    text("mid", safe(home_host ? product_get_homeHost_mid_str() : product_get_mid_str()));
    text("vender", safe(product_get_version()));
    number("scenelock", product_get_scene_lock());
    number("BindResult", product_get_bind_result());
    // opToken is added only when it is non-empty and parses. It is embedded as JSON, not as a
    // string.
    if (const std::string token = product_get_op_token(); !token.empty()) {
        if (cJSON *j = cJSON_Parse(token.c_str()))
            add_col(opt, p, "opToken", j);
        else
            TAVO_LOGW("opToken is not JSON, left out");
    }
    if (home_host) return print_unformatted(root.get());

    // The stored address has no line end left: only trailing white space is taken off.
    std::string ip = safe(product_get_LwIP_ip());
    while (!ip.empty() && std::isspace(static_cast<unsigned char>(ip.back()))) ip.pop_back();
    text("ipv4", ip);
    // Default-constructed when the host-information hook is absent, so its defaults are published.
    tavo_host_run_info run;
    if (h.host_run_info_get)
        run = h.host_run_info_get();
    else
        absent("host information service");
    text("soVer", run.soVer);
    number("can", run.can);
    number("unit", run.unit);
    number("net", run.net);
    // systemStatus travels as text, while can, unit and net are numbers.
    text("systemStatus", std::to_string(run.systemStatus));
    number("cloud_backup_sw", product_get_cloud_backup_sw());
    text("cloud_backup_time", safe(product_get_cloud_backup_time()));
    number("restart_timer_sw", product_get_restart_sw());
    char when[64];
    // Formats the restart time with the Chinese month, day, hour and minute units: 3, 15, 4 and 30
    // give "3月15日4时30分".
    std::snprintf(when, sizeof when, "%d月%d日%d时%d分", product_get_restart_time_info("month"),
                  product_get_restart_time_info("day"), product_get_restart_time_info("hour"),
                  product_get_restart_time_info("minutes"));
    text("restart_timer_time", when);
    text("restart_interval", std::to_string(product_get_restart_interval()));
    number("restore_download", download);
    // restore_id is added only on request, and only when the restore hook exists.
    if (with_restore_id) {
        if (h.restore_id)
            text("restore_id", h.restore_id());
        else
            absent("restore service");
    }
    return print_unformatted(root.get());
}

// Publishes the full record under the host MAC.
int update_host_mqtt_status(int download, bool with_restore_id) {
    return publish_host_record(safe(product_get_host_mac_str()).c_str(),
                               tavo_host_status_record(download, with_restore_id, false));
}

// Publishes the short home-host record under the device's own MAC, with no restore fields.
int update_homeHost_mqtt_status() {
    return publish_host_record(safe(product_get_mac_str()).c_str(),
                               tavo_host_status_record(0, false, true));
}

namespace {

// Event 4105 with the cloud MQTT up: fresh host information, both records.
int host_status_publish() {
    // Host information is refreshed first, so both records carry current values.
    if (auto fn = status_hooks().host_run_info_set)
        fn();
    else
        absent("host information service");
    int r = update_host_mqtt_status(product_get_restore_download(), false);
    // Either failure makes the result -1, but both records are always attempted.
    if (update_homeHost_mqtt_status() != 0) r = -1;
    // Set even after a failed publication, which lets the watch loop start comparing.
    host_state().sent_once = true;
    return r;
}

}  // namespace

// Returns the seconds to wait before the next pass: 10 until the first host publication, 30
// afterwards. The host record is pushed again only when the comparison hook returns 1.
int tavo::status_detail::host_status_watch_pass() {
    if (!host_state().sent_once) return 10;
    auto fn = status_hooks().host_run_info_compare;
    if (!fn) {
        absent("host information service");
        return 30;
    }
    if (fn() == 1) {
        TAVO_LOGI("host mqtt jsonstatus will be pushed");
        update_host_mqtt_status(product_get_restore_download(), false);
    }
    return 30;
}

// After this, the watch waits for the next host_status_publish before comparing again.
void tavo::status_detail::host_status_sent_reset() {
    host_state().sent_once = false;
}

// Starts the watch thread at most once: while a thread is joinable, a call just returns 0. The
// thread blocks on s.mu until this function has released it.
int update_host_jsonstatus_timer_pthread() {
    host_status_state &s = host_state();
    std::lock_guard start(s.mu);
    if (s.thread.joinable()) return 0;
    s.stop = false;
    try {
        s.thread = std::thread([&s] {
            pthread_setname_np(pthread_self(), "host_status");
            std::unique_lock lk(s.mu);
            while (!s.stop) {
                // The mutex is released during the pass, so deinit can set stop without waiting
                // for a publication.
                lk.unlock();
                const int wait = tavo::status_detail::host_status_watch_pass();
                lk.lock();
                // Waits the returned number of seconds, or wakes at once when stop is set.
                s.cv.wait_for(lk, std::chrono::seconds(wait), [&s] { return s.stop; });
            }
        });
    } catch (const std::system_error &) {
        TAVO_LOGW("update_host_jsonstatus_timer_pthread create fail!!!");
        return -1;
    }
    TAVO_LOGI("update_host_jsonstatus_timer_pthread create success!!!");
    return 0;
}

// Stops and joins the watch thread first. It then asks any upload pass to stop and waits for it to
// clear running. Because join leaves the thread unjoinable, the timer can be started again
// afterwards.
void tavo_handle_status_deinit() {
    host_status_state &s = host_state();
    {
        std::lock_guard lk(s.mu);
        s.stop = true;
    }
    s.cv.notify_all();
    if (s.thread.joinable()) s.thread.join();
    upload_worker &w = uploader();
    std::unique_lock lk(w.mu);
    w.stop = true;
    w.ended.wait(lk, [&w] { return !w.running; });
}
