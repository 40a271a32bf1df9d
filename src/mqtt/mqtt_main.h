// The local MQTT client: broker address, credentials from the parameter file, the connection
// options shared by every connection, and the publisher pool.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/mqtt_list.h"

inline constexpr int LOCAL_MQTT_PUB_POOL_SIZE = 10;
// Longest topic the queues and subscriber maps accept.
inline constexpr size_t LOCAL_MQTT_TOPIC_MAX = 64;
inline constexpr size_t LOCAL_MQTT_CLIENTID_MAX = 63;
inline constexpr int LOCAL_MQTT_QOS = 2;
// Largest message payload taken from the local or the cloud broker; a larger one is dropped
// with a W line (the shipped broker configuration refuses them too).
inline constexpr size_t LOCAL_MQTT_MSG_MAX = 320 * 1024;
// Bytes of a message payload that a log line shows.
inline constexpr size_t LOCAL_MQTT_LOG_MAX = 256;
// Bounds of each publisher's queues while the broker is away: control messages beyond the cap
// push out the oldest; status messages keep the newest per topic, at most this many topics.
inline constexpr size_t LOCAL_MQTT_PUB_CTRL_MAX = 1000;
inline constexpr size_t LOCAL_MQTT_PUB_STATUS_MAX = 1000;

// Kinds of get_data_from_config.
inline constexpr int LOCAL_CONFIG_STRING = 0;
inline constexpr int LOCAL_CONFIG_NUMBER = 1;

// Start-up: the queues, the random key (waits until the parameter file holds it), the
// credentials, the dispatcher thread and the publisher pool. Later calls do nothing. 0.
int local_mqtt_service();

// Reads `key` from the parameter file: a text value into `value` (a buffer of `size` bytes; a
// text that does not fit is refused), or a number as a 32-bit integer (`size` at least 4).
// 0, or -1 with a W line.
int get_data_from_config(const char *key, void *value, size_t size, int type);

// A message payload for a log line: at most LOCAL_MQTT_LOG_MAX bytes, then "...(N bytes)".
std::string local_mqtt_log_text(std::string_view payload);
// False, with a W line naming `who` and the topic, when a payload of `len` bytes is beyond
// LOCAL_MQTT_MSG_MAX.
bool local_mqtt_msg_fits(const char *who, std::string_view topic, long len);

// "tcp://host:port": 127.0.0.1:1883 unless TAVO_MQTT_HOST / TAVO_MQTT_PORT say otherwise.
std::string local_mqtt_server_uri();
// Credentials and host random key as read by local_mqtt_service (empty before it ran).
std::string local_mqtt_user();
std::string local_mqtt_password();
const std::string &local_mqtt_random_key();

// Outcome of one library request, waited for by the thread that made it.
struct mqtt_op_waiter {
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;  // 1 completed, -1 failed
    int code = 0;

    void finish(int result, int rc) {
        {
            std::lock_guard lk(mu);
            state = result;
            code = rc;
        }
        cv.notify_all();
    }
    // 1, -1, or 0 when nothing came within `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, timeout, [&] { return state != 0; });
        return state;
    }
};
// Response callbacks for a request whose context is a `new std::shared_ptr<mqtt_op_waiter>`:
// whichever runs finishes the waiter and frees the context, so a waiter that gave up is never
// written after its owner has gone.
void mqtt_op_done(void *ctx, MQTTAsync_successData *resp);
void mqtt_op_failed(void *ctx, MQTTAsync_failureData *resp);

// One send with its waiter: the message points into `payload` (kept by the caller until the
// start returns) and the response options carry the waiter's context. refused() frees that
// context when the library did not take the request (no callback will run).
struct mqtt_send_op {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    std::shared_ptr<mqtt_op_waiter> waiter = std::make_shared<mqtt_op_waiter>();
    mqtt_send_op(const std::string &payload, int qos, int retain);
    void refused();
};

// Connection options of every local connection: keep-alive 60 s, clean session off, 65535 in
// flight, automatic reconnect 3..60 s, the credentials, and `connect_timeout` seconds.
void local_mqtt_connect_options(MQTTAsync_connectOptions &options, int connect_timeout);
// A client handle without persistence, or nullptr (logged).
MQTTAsync local_mqtt_client_create(const std::string &clientid);

// The connection of one subscriber client (multi-topic or mapped). Records holding a link live
// for the whole process: the library's callbacks keep pointers to them.
struct local_mqtt_link {
    std::string clientid;
    MQTTAsync handle = nullptr;
    // Arrival callback and its context, set on every handle the link creates.
    MQTTAsync_messageArrived *arrived = nullptr;
    void *arrived_ctx = nullptr;
    // 0 while a connection attempt runs, 1 connected, -1 failed.
    std::atomic<int> connect_state{0};
    std::atomic<bool> flag_local_conlost{false};
    std::atomic<bool> flag_connect_local_fail{true};
    std::atomic<bool> flag_subscribe_fail{true};
    std::atomic<bool> ever_connected{false};
    // Connection attempts in a row that the broker refused for the credentials.
    std::atomic<int> refusals{0};
    // Filters the broker has accepted; subscribed again after an automatic reconnect, because a
    // broker that lost its session state (restart without persistence) has forgotten them.
    std::mutex topics_mu;
    std::vector<std::string> topics;
    // Signalled by the connect callbacks, so a connecting thread wakes as soon as the attempt ends.
    std::mutex connect_mu;
    std::condition_variable connect_cv;

    void connect_state_set(int s) {
        {
            std::lock_guard lk(connect_mu);
            connect_state = s;
        }
        connect_cv.notify_all();
    }
    // True once connected; false when `timeout` passed first.
    bool wait_connected(std::chrono::milliseconds timeout) {
        std::unique_lock lk(connect_mu);
        return connect_cv.wait_for(lk, timeout, [this] { return ever_connected.load(); });
    }
};

// A broker's answer to a connection that names the credentials (CONNACK 4 or 5): the first of a
// run is a W line; the wait before the next attempt doubles from 2 s up to a minute.
bool local_mqtt_refused(int code);
std::chrono::milliseconds local_mqtt_refusal_wait(int refusals);

// Creates the link's handle when it has none and connects it with `connect_timeout` seconds per
// attempt. A failed attempt destroys the handle; the next one starts after `retry_wait`. Returns
// once connected (it never gives up).
void local_mqtt_link_connect(local_mqtt_link &link, int connect_timeout,
                             std::chrono::milliseconds retry_wait);
// One subscribe request, QoS 2 for every filter, waiting up to `timeout` for the broker's
// answer. 0 when acknowledged (the filters are kept for resubscription), -1 otherwise.
int local_mqtt_link_subscribe(local_mqtt_link &link, const std::vector<std::string> &topics,
                              std::chrono::milliseconds timeout);

// Publisher (1..10) that carries every message of `topic`, so one topic's messages leave in the
// order they were queued.
int local_mqtt_pub_index(const std::string &topic);
// Queues one message on its topic's publisher; status messages wait behind control ones. A queued
// status message of the same topic is replaced by the new one.
void local_mqtt_pub_enqueue(local_mqtt_pub_msg msg, bool status);
// Messages waiting on the publisher of `topic`, in its status or control queue.
size_t local_mqtt_pub_pending(const std::string &topic, bool status);
