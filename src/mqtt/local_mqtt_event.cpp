#include "mqtt/local_mqtt_event.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "core/tavo_aes.h"
#include "mqtt/dispatch.h"
#include "mqtt/mqtt_main.h"

using namespace std::chrono_literals;

namespace {

// Messages a connected client without its callback yet holds (a persistent session's backlog).
constexpr size_t kEarlyMessagesMax = 64;

// A multi-topic subscriber. A client connected ahead of its first subscription has no callback
// yet: what arrives until then is held, within a bound, and handed over when it comes.
struct local_event_handle {
    local_mqtt_link link;
    std::mutex cb_mu;
    local_mqtt_cb callback;
    std::vector<std::pair<std::string, std::string>> early;
    size_t early_dropped = 0;
};

struct sub3_state {
    std::mutex local_mqtt_sub_lock;
    std::vector<local_event_handle *> local_event_sub_list_3;
};

sub3_state &sub3() {
    static sub3_state *s = new sub3_state;
    return *s;
}

int multi_arrived(void *ctx, char *topic, int topic_len, MQTTAsync_message *message) {
    auto *h = static_cast<local_event_handle *>(ctx);
    std::string t(topic, topic_len > 0 ? static_cast<size_t>(topic_len) : std::strlen(topic));
    if (!local_mqtt_msg_fits(h->link.clientid.c_str(), t, message->payloadlen)) {
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }
    std::string payload;
    if (message->payloadlen > 0)
        payload.assign(static_cast<const char *>(message->payload),
                       static_cast<size_t>(message->payloadlen));
    TAVO_LOGI("[%s] message payload: %s --> %s", h->link.clientid.c_str(),
              local_mqtt_log_text(payload).c_str(), t.c_str());
    local_mqtt_cb cb;
    {
        std::lock_guard lk(h->cb_mu);
        if (h->callback) {
            cb = h->callback;
        } else if (h->early.size() < kEarlyMessagesMax) {
            h->early.emplace_back(std::move(t), std::move(payload));
        } else if (h->early_dropped++ == 0) {
            TAVO_LOGW("[%s] %zu messages wait for a subscriber: dropping further ones",
                      h->link.clientid.c_str(), kEarlyMessagesMax);
        }
    }
    if (cb) cb(t.c_str(), payload.c_str());
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

bool topic_fits(const char *topic) {
    if (std::strlen(topic) > LOCAL_MQTT_TOPIC_MAX) {
        TAVO_LOGW("topic is longer than %zu characters: %s", LOCAL_MQTT_TOPIC_MAX, topic);
        return false;
    }
    return true;
}

bool clientid_fits(const char *clientid) {
    if (std::strlen(clientid) > LOCAL_MQTT_CLIENTID_MAX) {
        TAVO_LOGW("clientid is longer than %zu characters: %s", LOCAL_MQTT_CLIENTID_MAX, clientid);
        return false;
    }
    return true;
}

// Finds or creates the mapped client and, when this call created it, connects it.
mqtt_client *mapped_client(const std::string &clientid) {
    bool created = false;
    mqtt_client *c = local_client_get(clientid, created);
    if (created) {
        TAVO_LOGI("clientid is inserted  ---> [%s]", clientid.c_str());
        local_mqtt_link_connect(c->link, 30, 1000ms);
    }
    return c;
}

// Adds (topic, callback) to the map; true when the topic was not mapped before.
bool map_add(mqtt_client *c, const std::string &topic, local_mqtt_cb cb) {
    std::lock_guard lk(c->map_mu);
    bool fresh = true;
    for (const auto &e : c->map)
        if (e.first == topic) fresh = false;
    c->map.emplace_back(topic, std::move(cb));
    return fresh;
}

void wait_connected(mqtt_client *c) {
    while (!c->link.wait_connected(60s)) {
    }
}

// The callback of a client that had none, and what arrived before it, in order.
// Handed over under the lock, so a message arriving meanwhile waits and keeps its place behind
// them (the callbacks only copy and queue).
void callback_take(local_event_handle *h, local_mqtt_cb callback) {
    std::lock_guard lk(h->cb_mu);
    if (h->callback) return;
    if (h->early_dropped > 0)
        TAVO_LOGW("[%s] %zu messages came before its subscriber and were dropped",
                  h->link.clientid.c_str(), h->early_dropped);
    for (const auto &[topic, payload] : h->early) callback(topic.c_str(), payload.c_str());
    h->early.clear();
    h->callback = std::move(callback);
}

// The record of `clientid`, made when absent; local_mqtt_sub_lock is held.
local_event_handle *handle_get(const char *clientid, bool &created) {
    auto &s = sub3();
    created = false;
    for (auto *x : s.local_event_sub_list_3)
        if (x->link.clientid == clientid) return x;
    auto *h = new local_event_handle;
    h->link.clientid = clientid;
    h->link.arrived = multi_arrived;
    h->link.arrived_ctx = h;
    s.local_event_sub_list_3.push_back(h);
    created = true;
    TAVO_LOGI("clientid is inserted  ---> [%s]", clientid);
    return h;
}

}  // namespace

int mqtt_event_publish(const char *topic, const char *text, size_t len, int retain) {
    if (!topic || !*topic) {
        TAVO_LOGW("topic is null or topic len is too small,sendmessage is %s", text ? text : "");
        return -1;
    }
    if (!text) {
        TAVO_LOGW("sendmessage is null");
        return -1;
    }
    if (!topic_fits(topic)) return -1;
    bool status = std::strstr(topic, "jsonStatus") != nullptr;
    local_mqtt_pub_enqueue({topic, std::string(text, len), retain != 0}, status);
    return 0;
}

int delete_mqtt_retain(const char *topic) {
    return mqtt_event_publish(topic, "", 0, 1);
}

int local_sub_topic_3(const char *clientid, const std::vector<std::string> &topics,
                      local_mqtt_cb callback) {
    if (!clientid || !callback) {
        TAVO_LOGW("clientid or callback is null");
        return -1;
    }
    if (!clientid_fits(clientid)) return -1;
    for (const auto &t : topics)
        if (!topic_fits(t.c_str())) return -1;
    local_mqtt_service();
    auto &s = sub3();
    local_event_handle *h = nullptr;
    {
        std::lock_guard lk(s.local_mqtt_sub_lock);
        bool created;
        h = handle_get(clientid, created);
        if (created) {
            TAVO_LOGI("local client is connecting......");
            local_mqtt_link_connect(h->link, 5, 500ms);
        }
    }
    // A client connected ahead (local_sub_preconnect) is waited for here, outside the lock, so
    // the clients connecting at the same time are not waited for one after another.
    while (!h->link.wait_connected(60s)) {
    }
    TAVO_LOGI("clientid have been connected --> %s", clientid);
    callback_take(h, std::move(callback));
    if (topics.empty()) return 0;
    h->link.flag_subscribe_fail = true;
    while (local_mqtt_link_subscribe(h->link, topics, 5000ms) != 0)
        std::this_thread::sleep_for(500ms);
    h->link.flag_subscribe_fail = false;
    TAVO_LOGI("clientid [%s] sub %d successfully --> :", clientid, static_cast<int>(topics.size()));
    for (const auto &t : topics) tavo_log_plain("      [%s]\r\n", t.c_str());
    return static_cast<int>(topics.size());
}

void local_sub_preconnect(const std::vector<std::string> &clientids) {
    local_mqtt_service();
    auto &s = sub3();
    for (const auto &id : clientids) {
        if (!clientid_fits(id.c_str())) continue;
        std::lock_guard lk(s.local_mqtt_sub_lock);
        bool created;
        local_event_handle *h = handle_get(id.c_str(), created);
        if (!created) continue;
        TAVO_LOGI("local client is connecting......");
        // Each connect waits for its own outcome; the clients connect side by side.
        if (tavo_pthread_create_detach(
                nullptr, nullptr, [h] { local_mqtt_link_connect(h->link, 5, 500ms); },
                "local_connect") != 0) {
            TAVO_LOGW("[%s] connect thread not started: connecting here", id.c_str());
            local_mqtt_link_connect(h->link, 5, 500ms);
        }
    }
}

int local_sub_topic_3(const char *clientid, const char *const topics[], int count,
                      local_mqtt_cb callback) {
    std::vector<std::string> v;
    for (int i = 0; topics && i < count; ++i)
        if (topics[i]) v.emplace_back(topics[i]);
    return local_sub_topic_3(clientid, v, std::move(callback));
}

namespace {

// The argument checks shared by the single-topic subscriptions.
bool subscribe_args_ok(const char *clientid, const char *topic, const local_mqtt_cb &callback) {
    if (!clientid || !topic) {
        TAVO_LOGW("clientid or topic is null");
        return false;
    }
    if (!callback) {
        TAVO_LOGW("callback is null");
        return false;
    }
    return clientid_fits(clientid) && topic_fits(topic);
}

}  // namespace

int mqtt_local_event_subscribe(const char *clientid, const char *topic, local_mqtt_cb callback) {
    if (!subscribe_args_ok(clientid, topic, callback)) return -1;
    local_mqtt_service();
    std::string id = clientid, t = topic;
    std::thread worker([&] {
        mqtt_client *c = mapped_client(id);
        wait_connected(c);
        if (!map_add(c, t, callback)) {
            TAVO_LOGI("%s resubscribe!!!, only insert client sub handle list -->[%s]", id.c_str(),
                      t.c_str());
            return;
        }
        c->link.flag_subscribe_fail = true;
        while (local_mqtt_link_subscribe(c->link, {t}, 5000ms) != 0)
            std::this_thread::sleep_for(10ms);
        c->link.flag_subscribe_fail = false;
        TAVO_LOGI("topic is subscribed --> %s", t.c_str());
    });
    worker.join();
    return 0;
}

int local_sub_topic_2(const char *clientid, const char *topic, local_mqtt_cb callback) {
    if (!subscribe_args_ok(clientid, topic, callback)) return -1;
    local_mqtt_service();
    bool created = false;
    mqtt_client *c = local_client_get(clientid, created);
    if (created) {
        // The shared connection is brought up in the background; entries wait for it.
        std::thread([c] { local_mqtt_link_connect(c->link, 30, 1000ms); }).detach();
    }
    bool fresh = map_add(c, topic, std::move(callback));
    if (fresh) {
        // Kept for the connection: subscribed as soon as it comes up, and again after every
        // reconnection. The caller never waits for a broker that is away.
        {
            std::lock_guard lk(c->link.topics_mu);
            auto &v = c->link.topics;
            if (std::find(v.begin(), v.end(), topic) == v.end()) v.emplace_back(topic);
        }
        if (c->link.connect_state == 1 &&
            local_mqtt_link_subscribe(c->link, {topic}, LOCAL_SUB2_WAIT) != 0)
            TAVO_LOGW("%s not subscribed yet: renewed with the connection", topic);
    }
    TAVO_LOGI("%s is been insered.......", topic);
    return 0;
}

tavo_cjson_ptr local_mqtt_get_pack_str(const char *envelope, const char *key, int plain_only) {
    if (!key) {
        TAVO_LOGW("aes_key is NULL");
        return nullptr;
    }
    tavo_cjson_ptr root(envelope ? cJSON_Parse(envelope) : nullptr);
    if (!root) {
        TAVO_LOGW("input data is cjson type");
        return nullptr;
    }
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "pack"));
    if (!pack) {
        TAVO_LOGW("pack_json is null");
        return nullptr;
    }
    auto plain = tavo_aes_decrypt_str(key, pack);
    tavo_cjson_ptr payload(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    if (!payload) {
        TAVO_LOGW("payload_json is null");
        return nullptr;
    }
    if (plain_only != 1) return payload;
    cJSON *p = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
    if (!p) {
        TAVO_LOGW("plain_json is null");
        return nullptr;
    }
    return tavo_cjson_ptr(cJSON_Duplicate(p, 1));
}
