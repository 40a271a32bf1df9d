/*
 * Routes arrivals of mapped clients through two stages. The library callback copies topic and
 * payload onto a shared two-class arrival queue. One dispatcher thread pops each arrival, finds
 * its client by id under clients_mu, and under that client's map_mu pushes one copy per matching
 * map entry onto the client's received list. Each client's own handler thread pops that list and
 * runs the callbacks.
 */
#include "mqtt/dispatch.h"

#include <cstring>
#include <mutex>

#include "core/tavo_log.h"
#include "core/tavo_sys.h"

using namespace std::chrono_literals;

namespace {

struct dispatch_state {
    std::once_flag once;
    std::mutex clients_mu;
    std::vector<mqtt_client *> local_client_list;
    // control arrivals are the urgent class, "jsonStatus" arrivals the normal one
    mqtt_prio_list<local_mqtt_sub_msg> local_event_mqtt_sub_list;
};

dispatch_state &state() {
    // Allocated once and never freed, so the detached threads never see it destroyed at exit.
    static dispatch_state *s = new dispatch_state;
    return *s;
}

int mapped_arrived(void *ctx, char *topic, int topic_len, MQTTAsync_message *message) {
    auto *c = static_cast<mqtt_client *>(ctx);
    local_mqtt_sub_msg m;
    // The library gives 0 as the length of an ordinary zero-terminated topic.
    m.topic.assign(topic, topic_len > 0 ? static_cast<size_t>(topic_len) : std::strlen(topic));
    // An oversized message is dropped; returning 1 tells the library it was handled, so it is not
    // redelivered.
    if (!local_mqtt_msg_fits(c->link.clientid.c_str(), m.topic, message->payloadlen)) {
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }
    // A zero-length payload stays an empty string, and the callback still receives "".
    if (message->payloadlen > 0)
        m.payload.assign(static_cast<const char *>(message->payload),
                         static_cast<size_t>(message->payloadlen));
    m.clientid = c->link.clientid;
    local_event_mqtt_sub_push(std::move(m));
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

void handler_thread(mqtt_client *c) {
    for (;;) {
        auto m = c->received.wait_pop();
        if (m.callback) m.callback(m.topic.c_str(), m.payload.c_str());
    }
}

void dispatcher_thread() {
    auto &s = state();
    for (;;) {
        auto m = s.local_event_mqtt_sub_list.wait_pop();
        mqtt_client *c = nullptr;
        {
            std::lock_guard lk(s.clients_mu);
            // Client ids are unique, because local_client_get returns the existing record before
            // creating one.
            for (auto *x : s.local_client_list)
                if (x->link.clientid == m.clientid) c = x;
        }
        // An arrival belongs to the connection it came in on: every client with a matching
        // subscription gets its own copy from the broker.
        if (!c) continue;
        // map_add waits on this lock, so an entry added meanwhile applies only to later arrivals.
        std::lock_guard lk(c->map_mu);
        // Each matching entry gets its own copy: with "a/#" and "a/b" both mapped, topic "a/b"
        // runs two callbacks.
        for (const auto &[entry, cb] : c->map)
            if (local_mqtt_topic_match(entry, m.topic)) {
                auto r = c->received.push_back_bounded({cb, m.payload, m.topic},
                                                       LOCAL_MQTT_RECEIVED_MAX);
                // Notes only where a run of drops starts or ends, not at each drop.
                if (r.burst_start || r.burst_ended) {
                    std::string name = "[LOCAL]:" + c->link.clientid + " received list";
                    mqtt_push_note(name.c_str(), LOCAL_MQTT_RECEIVED_MAX, r);
                }
            }
    }
}

}  // namespace

bool local_mqtt_topic_match(const std::string &entry, const std::string &topic) {
    auto hash = entry.find('#');
    if (hash == std::string::npos) return entry == topic;
    // For entry "dev/#", hash is 4: "dev/x" and "dev/" match, and "dev" does not, because its
    // shorter prefix compares unequal. An entry of just "#" matches every topic.
    return topic.compare(0, hash, entry, 0, hash) == 0;
}

void local_event_mqtt_sub_push(local_mqtt_sub_msg msg) {
    bool status = msg.topic.find("jsonStatus") != std::string::npos;
    auto r = state().local_event_mqtt_sub_list.push_bounded(std::move(msg), !status,
                                                            LOCAL_MQTT_ARRIVAL_MAX);
    mqtt_push_note(status ? "[LOCAL]:status arrival queue" : "[LOCAL]:arrival queue",
                   LOCAL_MQTT_ARRIVAL_MAX, r);
}

size_t local_event_mqtt_sub_pending() {
    return state().local_event_mqtt_sub_list.size();
}

mqtt_client *local_client_get(const std::string &clientid, bool &created) {
    auto &s = state();
    created = false;
    std::lock_guard lk(s.clients_mu);
    for (auto *c : s.local_client_list)
        if (c->link.clientid == clientid) return c;
    // The handler thread keeps this pointer, so records are never deleted.
    auto *c = new mqtt_client;
    c->link.clientid = clientid;
    c->link.arrived = mapped_arrived;
    c->link.arrived_ctx = c;
    s.local_client_list.push_back(c);
    created = true;
    std::string name = "mqtt_h_" + clientid;
    tavo_pthread_create_detach(
        nullptr, nullptr, [c] { handler_thread(c); }, name.c_str());
    return c;
}

void local_mqtt_dispatch_start() {
    auto &s = state();
    std::call_once(s.once, [] {
        tavo_pthread_create_detach(
            nullptr, nullptr, [] { dispatcher_thread(); }, "mqtt_dispatch");
    });
}
