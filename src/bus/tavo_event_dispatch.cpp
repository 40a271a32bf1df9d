// The inbound dispatch table, the service hooks and the pieces the handler families share.
#include "bus/tavo_event_dispatch.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "bus/tavo_event.h"
#include "bus/tavo_event_dispatch_internal.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_log.h"
#include "link/tavo_cloud.h"

namespace dd = tavo::dispatch_detail;

namespace {

// g_hooks_mu guards g_hooks. In this file g_hooks is only touched with it held: copied out by
// hooks(), replaced by the setter, edited by the updater.
std::mutex g_hooks_mu;
tavo_event_dispatch_hooks g_hooks;

// Rows in the order they are tried; the first prefix that starts the topic wins, so a longer
// prefix must come before a shorter one that starts it.
const std::array<event_handle_map_t, TAVO_EVENT_HANDLE_ROWS> kMap = {{
    {"/online", env_online_handle},
    {"/key", env_setting_handle},
    {"/parameter", env_setting_handle},
    {"mqtt/connect", env_setting_handle},
    {"/jsonStatus", env_status_handle},
    {"/fakeStatus", env_status_handle},
    {"Timer/set", env_forward_handle},
    {"/jsonRequest", env_jsonRequest_handle},
    {"/host", env_setting_handle},
    {"/lumaset/pair", env_pair_handle},
    {"/check", env_setting_handle},
    {"opGateway/info", env_opGateway_info_handle},
    {"opGateway/tokens", env_setting_handle},
    {"opDevices/update", env_opDevices_handle},
    {"/binStatus", env_binStatus_handle},
    {"/jsonResponse", env_jsonResponse_handle},
    {"/linkpad2/scenebroadcast", env_scene_touch_handle},
    {"store4massage/event/", env_event_names_handle},
    {"TimerInfo", env_timerInfo_handle},
    {"devInfoHttp", env_devInfoHttp_handle},
    {"roomInfoHttp", env_http_relay_handle},
    {"delDevInfoHttp", env_delDevInfoHttp_handle},
    {"checkDevHttp", env_http_relay_handle},
    {"syncPersistentHttp", env_http_relay_handle},
    {"switchBindPush", env_forward_handle},
    {"room/set", env_room_set_handle},
    {"scene/set/", env_scene_set_handle},
    {"soUpdate", env_soUpdate_handle},
    {"/hb", env_hb_handle},
    {"scene/broadcast", env_scene_touch_handle},
    {"/notice", env_notice_handle},
    {"scene/bind/resp", env_bind_resp_handle},
    {"scene/unbind/resp", env_bind_resp_handle},
    {"/appInsInfo", env_appInsInfo_handle},
    {"restore/cloud/touch", env_restore_touch_handle},
    {"host/info/request", env_host_info_handle},
    {"udpdev/check", env_udpdev_check_handle},
}};

}  // namespace

// ---------------------------------------------------------------- shared pieces

tavo_event_dispatch_hooks dd::hooks() {
    // Returns a whole copy, so callers can run the std::function members after the lock is
    // released, and a registration made during a handler does not change the hooks that handler
    // already holds.
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

// Takes a snapshot of the command module's hooks by handing tavo_handle_hooks_update a lambda that
// only copies them out and edits nothing.
tavo_handle_hooks dd::handle_hooks() {
    tavo_handle_hooks copy;
    tavo_handle_hooks_update([&copy](tavo_handle_hooks &h) { copy = h; });
    return copy;
}

void dd::absent(const char *service) {
    TAVO_LOGI("%s not present", service);
}

// Null for any non-object, including a null `obj`, so lookups can be chained on an absent document
// without separate checks. Names match case-sensitively.
const cJSON *dd::member(const cJSON *obj, const char *name) {
    return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

// cJSON_GetStringValue gives null for a null or non-text item, so a missing member and, say, a
// number member both come back null.
const char *dd::text_of(const cJSON *obj, const char *name) {
    return cJSON_GetStringValue(member(obj, name));
}

// Both out-pointers are written before the check, so on false the caller can still see which of
// the two was present.
bool dd::plaintext_sub(const cJSON *doc, const cJSON **plaintext, const cJSON **sub) {
    *plaintext = member(doc, "plaintext");
    *sub = member(doc, "sub");
    if (!*plaintext || !*sub) {
        TAVO_LOGW("plaintext_json or sub_json is null");
        return false;
    }
    return true;
}

// Slices the record down to its field base and copies it while the record's mutex is held, so the
// caller gets a snapshot another thread cannot change halfway through.
tavo_subdev_fields dd::fields_of(const tavo_subdev_ptr &dev) {
    std::lock_guard lk(dev->mtx);
    return static_cast<const tavo_subdev_fields &>(*dev);
}

dev_type_t dd::type_of(const tavo_subdev_ptr &dev) {
    std::lock_guard lk(dev->mtx);
    return dev->dev_type;
}

// Replaces every member at once; any hook left empty in `hooks` becomes unset, and callers then
// take their "not present" path.
void tavo_event_dispatch_hooks_set(tavo_event_dispatch_hooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(hooks);
}

// The edit runs with g_hooks_mu held. Calling hooks() or either setter from inside it would lock
// the same non-recursive mutex again.
void tavo_event_dispatch_hooks_update(
    const std::function<void(tavo_event_dispatch_hooks &)> &edit) {
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

// Printing is the only check before the queue: a null doc or a failed print yields an empty text
// and -1 without any send.
int event_request_forward(const cJSON *doc, connect_type_t type, const tavo_subdev_ptr &dev) {
    std::string text = print_unformatted(doc);
    if (text.empty()) {
        TAVO_LOGW("tavo_request_queue_send is fail!");
        return -1;
    }
    // fd -1 with only the connection type filled in means the request names no socket of its own.
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = type;
    request_type_t req{};
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = text.data();
    req.size = uint32_t(text.size());
    req.sockinfo = &sock;
    // The queue takes an MQTT request's target as a MAC text, any other's as a listed record.
    std::unique_ptr<std::string> mac;
    // An MQTT request with a device carries a heap copy of the device's MAC in ctx. Every other
    // request carries the record pointer itself, which is null when `dev` is null.
    if (dev && type == SOCKET_CONNECT_TYPE_MQTT) {
        mac = std::make_unique<std::string>(dev->mac);
        req.ctx = mac.get();
    } else {
        req.ctx = dev.get();
    }
    // A registered request_send hook takes the place of the queue; with none, the request goes to
    // tavo_request_queue_send.
    auto send = dd::hooks().request_send;
    int r = send ? send(&req) : tavo_request_queue_send(&req);
    (void)mac.release();  // the queue took the text over, sent or not
    if (r != 0) {
        TAVO_LOGW("tavo_request_queue_send is fail!");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- the table

const std::array<event_handle_map_t, TAVO_EVENT_HANDLE_ROWS> &event_handle_map() {
    return kMap;
}

// Scans the rows in table order and returns the first matching handler's result unchanged. For
// example, "room/set/7" reaches env_room_set_handle.
int event_dispatch_handle(const char *topic, cJSON *doc) {
    if (!topic) {
        TAVO_LOGW("topic  is null!");
        return -1;
    }
    for (const auto &row : kMap) {
        // strncmp over the prefix's length is a prefix test. "TimerInfo/x" differs from
        // "Timer/set" at its sixth character, so it falls through to the "TimerInfo" row.
        if (std::strncmp(topic, row.prefix, std::strlen(row.prefix)) == 0)
            return row.handle(topic, doc);
    }
    TAVO_LOGW("topic can't paired");
    return -1;
}

// Installs the dispatcher as the inbound handler, then fills the cloud hooks' sync_event slot with
// env_sync_event_handle. Always returns 0.
int tavo_event_dispatch_init() {
    envt_dispatch_handler_set(event_dispatch_handle);
    tavo_cloud_hooks_update([](tavo_cloud_hooks &h) { h.sync_event = env_sync_event_handle; });
    return 0;
}
