// The local broker client as the rest of the host uses it: queue a message for the publisher
// pool, clear a retained message, subscribe (multi-topic or mapped), and open a pack envelope.
// The service itself is started by local_mqtt_service() (mqtt/mqtt_main.h).
#pragma once

#include <cjson/cJSON.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/mqtt_list.h"

struct tavo_cjson_deleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using tavo_cjson_ptr = std::unique_ptr<cJSON, tavo_cjson_deleter>;

// Copies `len` bytes of `text` and queues them for `topic`: topics containing "jsonStatus" go to
// the status queue, all others to the control queue. 0, or -1 (empty or null topic, a topic
// longer than 64 characters, null text).
int mqtt_event_publish(const char *topic, const char *text, size_t len, int retain);

// Publishes an empty retained message, which clears the broker's retained message of `topic`.
int delete_mqtt_retain(const char *topic);

// Multi-topic subscription: one connection per client id, one callback for all its topics (the
// first one given for that id; later calls keep it). The callback runs on the library's thread,
// so it must only copy and queue. Returns once every topic is subscribed: the number of topics,
// or -1 for a null client id or callback.
int local_sub_topic_3(const char *clientid, const std::vector<std::string> &topics,
                      local_mqtt_cb callback);
int local_sub_topic_3(const char *clientid, const char *const topics[], int count,
                      local_mqtt_cb callback);

// Starts connecting the multi-topic clients `clientids` side by side and returns at once; their
// first local_sub_topic_3 waits for its connection (already made, or finishing with the others)
// and takes the callback. Messages arriving before that (a persistent session's backlog) are
// held, at most 64 per client, and handed to the callback in order.
void local_sub_preconnect(const std::vector<std::string> &clientids);

// Mapped subscription of one topic (an entry with "#" receives every topic that starts with the
// text before the "#"). The callback runs on the client's handler thread. Returns once the topic
// is subscribed: 0, or -1 for a null client id, topic or callback, or a topic longer than 64.
int mqtt_local_event_subscribe(const char *clientid, const char *topic, local_mqtt_cb callback);

// Mapped subscription through a shared subscriber connection: the entry is added to the client's
// map at once; the subscription is made as soon as that connection is up (and renewed after each
// reconnection). Never waits for an absent broker: while connected it waits at most
// LOCAL_SUB2_WAIT for the broker's answer. 0 or -1 as above.
inline constexpr std::chrono::milliseconds LOCAL_SUB2_WAIT{2000};
int local_sub_topic_2(const char *clientid, const char *topic, local_mqtt_cb callback);

// Parses a pack envelope and decrypts its "pack" with `key`: the inner document, or (plain_only
// = 1) a copy of its "plaintext" member. Null on any failure (logged).
tavo_cjson_ptr local_mqtt_get_pack_str(const char *envelope, const char *key, int plain_only);
