// Inbound events: the "master_control" subscription, the inbound queue and the thread that opens
// each envelope with the sender's key and hands the event to the dispatcher.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "bus/tavo_event.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "device/tavo_devlist.h"
#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "mqtt/mqtt_list.h"

using namespace std::chrono_literals;

namespace {

// Shared state of the inbound path: the queue that local_env_receiver fills and the worker drains,
// the dispatcher behind `handler_mu`, and `handling`, which is true while a message is processed
// so the liveness probe reports idle only when nothing is in flight and the queue is empty.
struct rx_state {
    std::once_flag once;
    mqtt_list<local_mqtt_pub_msg> local_mqtt_msg_list;
    std::mutex handler_mu;
    envt_dispatch_handler_t handler;
    std::atomic<bool> handling{false};  // the watchdog's idle probe
    int liveness = 0;
};

// Created on first use and never freed, so the detached worker still finds it valid while the
// process exits.
rx_state &rx() {
    static rx_state *s = new rx_state;
    return *s;
}

enum class sender_t { host, home_host, subdev };

// False when either side is null or empty, so an empty "cid" never matches an empty host MAC.
bool same(const char *a, const char *b) {
    return a && b && *a && *b && std::strcmp(a, b) == 0;
}

// The key of a registered sub-device, read under the record's lock.
std::optional<std::string> subdev_key(const char *mac) {
    // No key for a null or empty MAC or an unregistered device; the key is copied so the record's
    // lock is released before the key is used.
    if (!mac || !*mac) return std::nullopt;
    tavo_subdev_ptr dev = product_get_subdev_form_host(mac);
    if (!dev) return std::nullopt;
    std::lock_guard lk(dev->mtx);
    return std::string(dev->key);
}

// The handler is copied under `handler_mu` and called without it, so a slow handler never blocks
// envt_dispatch_handler_set. With no handler the event is only logged and counts as handled (0).
int dispatch(const char *topic, cJSON *event) {
    envt_dispatch_handler_t h;
    {
        std::lock_guard lk(rx().handler_mu);
        h = rx().handler;
    }
    if (!h) {
        TAVO_LOGI("event on %s has no dispatcher yet: %s", topic, print_unformatted(event).c_str());
        return 0;
    }
    return h(topic, event);
}

// Blocks in wait_pop; `handling` brackets each message for the idle probe, and the liveness beat
// comes after each message.
void envt_rx_data_handler() {
    auto &s = rx();
    for (;;) {
        auto m = s.local_mqtt_msg_list.wait_pop();
        s.handling = true;
        envt_rx_data_process(m.topic.c_str(), m.payload);
        s.handling = false;
        tavo_liveness_beat(s.liveness);
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace

// Returns the number of envelopes found, not the number handled: a payload "{...}{...}" gives 2
// even when both fail to decrypt.
int envt_rx_data_process(const char *topic, std::string_view text) {
    // One message may carry several envelopes back to back.
    std::string object;
    int n = 0;
    while (get_json_item_iter_str(&text, &object) == 0) {
        envt_subscribe_data_handle(topic, object.c_str());
        ++n;
    }
    TAVO_LOGI("json package analytic done!");
    return n;
}

void envt_dispatch_handler_set(envt_dispatch_handler_t handler) {
    std::lock_guard lk(rx().handler_mu);
    rx().handler = std::move(handler);
}

// An envelope needs all four members "cid", "tcid", "pack" and "i"; a missing one or unparsable
// text gives -1 before any key is looked up.
int envt_subscribe_data_handle(const char *topic, const char *envelope) {
    if (!topic) topic = "";
    tavo_cjson_ptr j(envelope ? cJSON_Parse(envelope) : nullptr);
    if (!j) {
        TAVO_LOGW("message sub push json is null!");
        return -1;
    }
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(j.get(), "cid");
    const cJSON *tcid = cJSON_GetObjectItemCaseSensitive(j.get(), "tcid");
    const cJSON *pack = cJSON_GetObjectItemCaseSensitive(j.get(), "pack");
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(j.get(), "i");
    if (!cid || !tcid || !pack || !i) {
        TAVO_LOGW("cid_json or tcid_json or pack_json or i_json is null!");
        return -1;
    }
    const char *cid_s = cJSON_GetStringValue(cid);
    const char *tcid_s = cJSON_GetStringValue(tcid);

    // Sender order: the host MAC, the home host MAC, a registered sub-device (its key kept), then,
    // on a topic containing "jsonStatus", the home host when a home key is set. Anything else
    // stays `host`.
    sender_t sender = sender_t::host;
    std::optional<std::string> sender_key;
    if (same(cid_s, product_get_host_mac_str())) {
        sender = sender_t::host;
    } else if (same(cid_s, product_get_mac_str())) {
        sender = sender_t::home_host;
    } else if ((sender_key = subdev_key(cid_s))) {
        sender = sender_t::subdev;
    } else if (std::strstr(topic, "jsonStatus")) {
        const char *hk = product_get_home_key();
        sender = hk && *hk ? sender_t::home_host : sender_t::host;
    }

    if (!cJSON_IsNumber(i)) {
        TAVO_LOGW("i type is error!");
        return -1;
    }
    const int iv = i->valueint;
    // An unset or empty stored default key falls back to TAVO_EVENT_DEFAULT_KEY.
    const char *default_key = product_get_default_key();
    if (!default_key || !*default_key) default_key = TAVO_EVENT_DEFAULT_KEY;
    std::string key;
    // Topics that begin with "/jsonRequest" take the target's ("tcid") key when it is registered.
    // Otherwise a nonzero "i" takes the default key whatever the sender, and "i" 0 takes the
    // sender's key. Example: "cid" is a registered sub-device, "i" 0, topic "/jsonStatus/x": the
    // sub-device's key. An unknown "cid" with "i" 0 takes the random key.
    if (std::strncmp(topic, "/jsonRequest", 12) == 0) {
        if (auto k = subdev_key(tcid_s))
            key = *k;
        else
            key = iv != 0 ? default_key : product_get_random_key();
    } else if (iv != 0) {
        key = default_key;
    } else if (sender == sender_t::home_host) {
        key = product_get_home_key();
    } else if (sender == sender_t::subdev) {
        key = *sender_key;
    } else {
        key = product_get_random_key();
    }

    // A "pack" that is not a string is reported as a decryption error.
    const char *wire = cJSON_GetStringValue(pack);
    auto plain = wire ? tavo_aes_decrypt_str(key, wire) : std::nullopt;
    if (!plain) {
        TAVO_LOGW("aes decrypt error!");
        return -1;
    }
    tavo_cjson_ptr event(cJSON_Parse(plain->c_str()));
    if (!event) {
        TAVO_LOGW("payload_json is null!");
        return -1;
    }
    // Only -1 from the dispatcher counts as a failure; any other value returns 0.
    if (dispatch(topic, event.get()) == -1) {
        TAVO_LOGW("topic :%s ,handle result is failed", topic);
        return -1;
    }
    return 0;
}

// Runs on the subscription's thread, so it only queues; a null topic or text is dropped without a
// log. The queue is bounded by TAVO_EVENT_RX_MAX and the push result goes to mqtt_push_note.
void local_env_receiver(const char *topic, const char *text) {
    if (!topic || !text) return;
    auto r = rx().local_mqtt_msg_list.push_back_bounded({topic, text, false}, TAVO_EVENT_RX_MAX);
    mqtt_push_note("inbound event queue", TAVO_EVENT_RX_MAX, r);
}

// Counts queued messages only; the one being processed has already been popped.
size_t envt_rx_pending() {
    return rx().local_mqtt_msg_list.size();
}

// Later calls do nothing and also return 0. The probe is registered before the worker starts, so
// the worker's first beat has a valid `liveness`.
int tavo_uds_init() {
    auto &s = rx();
    std::call_once(s.once, [&s] {
        s.liveness = tavo_liveness_add(
            "inbound events", [&s] { return !s.handling && s.local_mqtt_msg_list.size() == 0; });
        tavo_pthread_create_detach(
            nullptr, nullptr, [] { envt_rx_data_handler(); }, "envt_rx_data");
    });
    return 0;
}

std::vector<std::string> tavo_master_control_filters() {
    std::vector<std::string> f = {
        "devInfoHttp/#",
        "roomInfoHttp/#",
        "store4massage/event/#",
        "/jsonStatus/#",
        "/online",
        "/key",
        "mqtt/connect",
        "/parameter",
        "/jsonRequest/#",
        "/notice/#",
        "room/set/#",
        "Timer/set/#",
        "scene/set/#",
        "/host",
        "/lumaset/pair",
        "opGateway/info",
        "opGateway/tokens",
        "opDevices/update/#",
        "/binStatus/#",
        "/jsonResponse/#",
        "scene/broadcast",
        "/linkpad2/scenebroadcast",
        "soUpdate",
        "delDevInfoHttp/#",
        "checkDevHttp",
        "syncPersistentHttp",
        "switchBindPush",
        "/notice",
        "/jsonResponse/#",
        "scene/bind/resp",
        "scene/unbind/resp",
        "/appInsInfo",
        "restore/cloud/touch",
        "host/info/request",
        "udpdev/check",
    };
    // A null home MAC still adds the three filters, with an empty level ("TimerInfo/").
    const char *home = product_get_mac_str();
    std::string h = home ? home : "";
    f.push_back("TimerInfo/" + h);
    f.push_back("/hb/" + h + "/#");
    f.push_back("/fakeStatus/" + h + "/#");
    return f;
}

// The subscription runs on its own thread but is joined at once, so this call blocks until
// local_sub_topic_3 returns; it returns 0 either way.
int tavo_local_mqtt_sub() {
    std::thread master_control_sub_service([] {
        local_sub_topic_3(TAVO_EVENT_MASTER_CLIENTID, tavo_master_control_filters(),
                          local_env_receiver);
    });
    master_control_sub_service.join();
    return 0;
}
