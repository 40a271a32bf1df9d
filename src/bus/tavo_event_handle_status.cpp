// Device traffic from local applications: online lists, status reports and the bus devices'
// online/status checks, requests forwarded to the request task, control requests and
// responses, binary status, the Wi-Fi appliance check and sub-device heartbeats.
#include <memory>
#include <mutex>

#include "bus/tavo_event.h"
#include "bus/tavo_event_dispatch.h"
#include "bus/tavo_event_dispatch_internal.h"
#include "bus/tavo_event_pub.h"
#include "core/tavo_aes.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "link/tavo_cloud.h"
#include "mqtt/local_mqtt_event.h"

namespace dd = tavo::dispatch_detail;

namespace {

// ---------------------------------------------------------------- online and status checks

struct check_timer {
    // Timer name, also used in log lines.
    const char *name;
    // Event posted to the loop when the timer fires.
    uint32_t event;
    // -1 until created; reused by later restarts.
    int id = -1;
    // Device class the pending check covers; DEV_TYPE_GROUP_CAN_485 means both buses.
    int kind = 0;
    bool pending = false;  // armed and not fired yet
};
// Guards kind, pending and id of both check timers.
std::mutex g_check_mu;
// Fires the online check. env_sync_event_handle then arms g_status with the same kind, so the
// status check follows one delay later.
check_timer g_online{"t_dev_online_check", TAVO_EVENT_ONLINE_SYNC};
check_timer g_status{"t_dev_status_check", TAVO_EVENT_STATUS_SYNC};

// Copies kind and clears pending under the lock, then posts a heap int outside it. Ownership
// passes to env_sync_event_handle on a successful send; on failure the int is freed here.
void check_fire(check_timer *t) {
    int kind;
    {
        std::lock_guard lk(g_check_mu);
        kind = t->kind;
        t->pending = false;
    }
    auto ctx = std::make_unique<int>(kind);
    if (tavo_event_loop_send(t->event, ctx.get()) == 0)
        (void)ctx.release();
    else
        TAVO_LOGW("%s event lost", t->name);
}

bool bus_kind(int kind) {
    return kind == DEV_TYPE_CAN || kind == DEV_TYPE_485 || kind == DEV_TYPE_GROUP_CAN_485;
}

// For example, a pending CAN check asked for again by a 485 device becomes DEV_TYPE_GROUP_CAN_485.
// A non-bus kind just replaces the pending one. Each call restarts the delay when the timer
// exists, so reports arriving close together push one check later instead of starting several.
void check_arm(check_timer &t, int kind) {
    std::lock_guard lk(g_check_mu);
    // A check still waiting for one bus is widened to both when the other bus asks too: the
    // first bus's devices are checked as well, not dropped.
    if (t.pending && t.kind != kind && bus_kind(t.kind) && bus_kind(kind))
        kind = DEV_TYPE_GROUP_CAN_485;
    t.kind = kind;
    t.pending = true;
    if (t.id >= 0 && tavo_timer_start(t.id) == 0) return;
    t.id = tavo_timer_create(
        t.name, [tp = &t] { check_fire(tp); }, TAVO_DEV_CHECK_DELAY_MS, TAVO_TIMER_ONESHOT);
    if (t.id < 0) TAVO_LOGW("%s timer create failed", t.name);
}

// ---------------------------------------------------------------- helpers

connect_type_t topic_conn_type(const char *topic) {
    // Only these topics pick a connection type; others get SOCKET_CONNECT_TYPE_NONE. "Timer/set"
    // is matched as a 9-character prefix.
    if (std::strcmp(topic, "/online") == 0 || std::strcmp(topic, "mqtt/ctrl") == 0)
        return SOCKET_CONNECT_TYPE_MQTT;
    if (std::strncmp(topic, "Timer/set", 9) == 0) return SOCKET_CONNECT_TYPE_UDS;
    return SOCKET_CONNECT_TYPE_NONE;
}

tavo_subdev_ptr registered(const char *mac) {
    // A null or empty MAC returns nullptr without a lookup.
    return mac && *mac ? product_get_subdev_form_host(mac) : nullptr;
}

// A bus device reporting for the first time joins its linking list.
void linking_join(int cls, const char *mac, const char *mid) {
    // Only CAN devices join the CAN list. Every other class, including DEV_TYPE_MJGATEWAY, joins
    // the 485 list.
    const bool can = cls == DEV_TYPE_CAN;
    const int list_kind = can ? DEV_TYPE_CAN : DEV_TYPE_485;
    // A device already in its list returns at once; so does a failed add. Only a newly added
    // device is announced and triggers a check.
    if (product_linkinglist_dev_get(mac, list_kind, false)) return;
    TAVO_LOGI(can ? "the can device [%s] is not exit in linkinglist"
                  : "the 485 device [%s] is not exit in linkinglist",
              mac);
    int r =
        can ? product_linkinglist_candev_add(mac, mid) : product_linkinglist_485dev_add(mac, mid);
    if (r != 0) return;
    dev_type_t sync;
    {
        auto lk = product_devlist_lock();
        sync = product_get_host_list()->t_syncPersistent;
    }
    // The new device is published when persistent sync is not restricted (NONE), is CAN, or equals
    // the device's class. For example, sync 485 with a CAN device publishes nothing.
    if (sync == DEV_TYPE_NONE || sync == DEV_TYPE_CAN || sync == cls) {
        if (auto e = product_linkinglist_dev_get(mac, list_kind, false))
            event_syncAckHttp_subdev_info_publish(&*e);
    }
    // Arms the delayed online check with the device's class.
    dd::online_check_arm(cls);
}

}  // namespace

void dd::online_check_arm(int kind) {
    check_arm(g_online, kind);
}

// Deletes both check timers under the check lock.
void dd::check_timers_delete() {
    std::lock_guard lk(g_check_mu);
    for (check_timer *t : {&g_online, &g_status})
        if (t->id >= 0) tavo_timer_delete(&t->id);
}

// Takes ownership of ctx as an int for every event and frees it on return, including for unknown
// events. For the pairing time-out ctx is null, and a null kind reads as 0.
int env_sync_event_handle(uint32_t event, void *ctx) {
    std::unique_ptr<int> kind(static_cast<int *>(ctx));
    switch (event) {
        case TAVO_EVENT_PAIR_TIMEOUT:
            return dd::matching_timeout();
        case TAVO_EVENT_ONLINE_SYNC: {
            const int k = kind ? *kind : 0;
            TAVO_LOGI("start to send the device online check message!!");
            if (k == DEV_TYPE_GROUP_CAN_485) {
                // The group kind checks the CAN bus, then the 485 bus. The online publish results
                // are not returned.
                uds_subdev_status_check_publish(DEV_TYPE_CAN, "online", "0");
                uds_subdev_status_check_publish(DEV_TYPE_485, "online", "0");
            } else {
                uds_subdev_status_check_publish(k, "online", "0");
            }
            // The status check is armed with the same kind.
            check_arm(g_status, k);
            return 0;
        }
        case TAVO_EVENT_STATUS_SYNC: {
            const int k = kind ? *kind : 0;
            if (k == DEV_TYPE_GROUP_CAN_485) {
                uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "0");
                // For the group kind, only the 485 publish result is returned.
                return uds_subdev_status_check_publish(DEV_TYPE_485, "status", "0");
            }
            return uds_subdev_status_check_publish(k, "status", "0");
        }
        default:
            return -1;
    }
}

// ---------------------------------------------------------------- handlers

int env_online_handle(const char *, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    const cJSON *online = dd::member(plain, "onlineSub");
    const cJSON *offline = dd::member(plain, "offlineSub");
    if (!cJSON_IsArray(online) || !cJSON_IsArray(offline)) {
        TAVO_LOGW("online_json or offline_json  is NULL");
        return -1;
    }
    const cJSON *item;
    cJSON_ArrayForEach(item, offline) {
        const char *mac = cJSON_GetStringValue(item);
        if (!mac) continue;
        if (auto dev = registered(mac)) {
            std::lock_guard lk(dev->mtx);
            // A registered device is marked offline. The linking-list removal below happens
            // whether or not it is registered.
            dev->online = 0;
            TAVO_LOGI("'%s' is offline!", mac);
        }
        if (auto e = product_linkinglist_dev_get(mac, DEV_TYPE_NONE, true)) {
            if (tavo_linkinglist_dev_remove(mac, e->dev_type) == 0)
                TAVO_LOGI("delete success");
            else
                TAVO_LOGW("delete failure");
        }
    }
    cJSON_ArrayForEach(item, online) {
        const char *mac = cJSON_GetStringValue(item);
        if (!mac) continue;
        // Only registered devices are marked online and reported to the linking list.
        if (auto dev = registered(mac)) {
            dev_type_t type;
            {
                std::lock_guard lk(dev->mtx);
                dev->online = 1;
                type = dev->dev_type;
            }
            product_linkinglist_linedev_online(mac, type);
            TAVO_LOGI("'%s' is online!", mac);
        }
    }
    return tavo_connect_upload_delay();
}

// Bus-class devices join the linking list before forwarding. UDP-class reports stop here with 0.
// Others are forwarded even when the device is not registered, with a null device.
int env_status_handle(const char *topic, cJSON *doc) {
    const char *mac = dd::text_of(doc, "mac");
    const char *mid = dd::text_of(doc, "mid");
    if (!mac || !mid) {
        TAVO_LOGW("mac_json or mid_json is NULL");
        return -1;
    }
    const int cls = product_get_subdev_type_by_config(mid);
    if (cls == DEV_TYPE_CAN || cls == DEV_TYPE_485 || cls == DEV_TYPE_MJGATEWAY)
        linking_join(cls, mac, mid);
    if (cls == DEV_TYPE_UDP) return 0;
    return event_request_forward(doc, topic_conn_type(topic), registered(mac));
}

int env_forward_handle(const char *, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    // "sub" must be a string, or no device is passed.
    return event_request_forward(plain, SOCKET_CONNECT_TYPE_UDS,
                                 registered(cJSON_GetStringValue(sub)));
}

// "sub" is preferred; "mac" is used when "sub" is missing or empty. Only UDP and Wi-Fi devices are
// forwarded here.
int env_jsonRequest_handle(const char *topic, cJSON *doc) {
    const char *mac = dd::text_of(doc, "sub");
    if (!mac || !*mac) mac = dd::text_of(doc, "mac");
    tavo_subdev_ptr dev = registered(mac);
    if (!dev) {
        TAVO_LOGW("dev is NULL");
        return -1;
    }
    const dev_type_t type = dd::type_of(dev);
    if (type != DEV_TYPE_UDP && type != DEV_TYPE_WIFI) return 0;  // its own process serves it
    TAVO_LOGI("jsonrequest switch to binrequest");
    return event_request_forward(doc, topic_conn_type(topic), dev);
}

int env_binStatus_handle(const char *topic, cJSON *doc) {
    tavo_subdev_ptr dev = registered(dd::text_of(doc, "mac"));
    if (!dev || dd::type_of(dev) != DEV_TYPE_UDP) return 0;
    TAVO_LOGI("binstatus switch to jsonstatus");
    return event_request_forward(doc, topic_conn_type(topic), dev);
}

// The MAC is the text after the last '/'. A topic without a slash, or ending in one, yields an
// empty string and is refused. Lengths 12 to 16 are accepted.
int env_jsonResponse_handle(const char *topic, cJSON *) {
    const char *slash = std::strrchr(topic, '/');
    const char *mac = slash ? slash + 1 : "";
    const size_t n = std::strlen(mac);
    if (n < 12 || n > 16) {
        TAVO_LOGW("mac extra fail , length isn't between 12 and 16 , %s", topic);
        return -1;
    }
    tavo_subdev_ptr dev = registered(mac);
    if (!dev || dd::type_of(dev) != DEV_TYPE_UDP) return 0;
    auto res = dd::handle_hooks().bincmd_res;
    if (!res) {
        dd::absent("command retry queue");
        return -1;
    }
    // Passes the stored device MAC rather than the topic text.
    return res(dev->mac, true);
}

int env_udpdev_check_handle(const char *, cJSON *doc) {
    const char *mac = dd::text_of(doc, "sub");
    tavo_subdev_ptr dev = registered(mac);
    if (!dev || dd::type_of(dev) != DEV_TYPE_UDP) {
        TAVO_LOGW("%s devices is not register or not udp type", mac ? mac : "");
        return -1;
    }
    const cJSON *plain = dd::member(doc, "plaintext");
    const cJSON *cols = dd::member(plain, "cols");
    const cJSON *dat = dd::member(plain, "dat");
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
        TAVO_LOGW("j_cols or j_dat is NULL");
        return -1;
    }
    // Pairs only up to the shorter array. Only a "status" column sends a packet; other names are
    // ignored.
    const int n = std::min(cJSON_GetArraySize(cols), cJSON_GetArraySize(dat));
    int ret = 0;
    for (int i = 0; i < n; ++i) {
        const char *col = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i));
        if (!col) {
            TAVO_LOGW("%d item is not string type", i);
            continue;
        }
        if (std::strcmp(col, "status") == 0 &&
            tavo_send_packet_to("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, dev) != 0)
            ret = -1;
    }
    return ret;
}

// Heartbeats from UDP and central-controller devices are answered; other types and unregistered
// MACs return 0. The tick and RSSI are recorded under the device lock, and the key is copied there
// too.
int env_hb_handle(const char *, cJSON *doc) {
    const char *cid = dd::text_of(doc, "cid");
    if (!cid) {
        TAVO_LOGW("pack packet have not 'cid' key!");
        return -1;
    }
    tavo_subdev_ptr dev = registered(cid);
    if (!dev) return 0;
    std::string key;
    {
        std::lock_guard lk(dev->mtx);
        if (dev->dev_type != DEV_TYPE_UDP && dev->dev_type != DEV_TYPE_CENTCTRL) return 0;
        dev->hb_ticks = tavo_get_ticks();
        const cJSON *rssi = dd::member(doc, "RSSI");
        if (cJSON_IsNumber(rssi)) dev->RSSI = rssi->valueint;
        // strnlen bounds the copy, so a key filling the whole array without a terminator is still
        // copied safely.
        key.assign(dev->key, strnlen(dev->key, sizeof dev->key));
    }
    const char *home = product_get_mac_str();
    if (!event_topic_mac_ok(home, "/hbok") || !event_topic_mac_ok(dev->mac, "/hbok")) return -1;
    // The reply topic is "/hbok/" + this host's MAC + "/" + the device MAC. It is built only after
    // both MACs pass the topic check.
    std::string topic = std::string("/hbok/") + home + "/" + dev->mac;
    // The fixed hbok body is encrypted with the device's own key. The encrypted text is wrapped in
    // the host envelope before publishing, and an empty envelope counts as a failure.
    auto wire = tavo_aes_encrypt_str(key, R"({"t":"hbok"})");
    if (!wire) {
        TAVO_LOGW("aes encrypt fail,pack is hbok");
        return -1;
    }
    std::string env =
        event_msg_package_aseemble(product_get_host_mac_str(), 2, dev->mac, 0, wire->c_str());
    if (env.empty()) return -1;
    return mqtt_event_publish(topic.c_str(), env.c_str(), env.size(), 0);
}
