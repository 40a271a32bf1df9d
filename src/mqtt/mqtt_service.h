// The cloud MQTT service: one connection to the maker's cloud broker, whose address and
// credentials come at run time from the distribution server. Cloud requests go to the request
// queue; answers, and device status bridged from the local broker, go back to the cloud.
//
// Threads: service (fetches the broker, then starts the others), connect (until the first
// connection), monitor (rebuilds a lost or failing link), publisher, received-message handler;
// the library's callback threads run the connection callbacks and the status bridge.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tavo_socket_types.h"

// Longest cloud topic a queue keeps (a longer one is refused with a W line).
inline constexpr size_t CLOUD_MQTT_TOPIC_MAX = 63;
// Longest payload taken from the cloud; 1985 characters and more are dropped.
inline constexpr size_t CLOUD_MQTT_PAYLOAD_MAX = 1984;
// Status queue: one element per topic, at most this many.
inline constexpr size_t CLOUD_MQTT_STATUS_MAX = 5000;
// Control and received queues while the link or the handler is away: the oldest gives way.
inline constexpr size_t CLOUD_MQTT_CTRL_MAX = 5000;
inline constexpr size_t CLOUD_MQTT_RX_MAX = 1000;
// A bridged status's re-encrypted "pack" must fit this block with its terminator.
inline constexpr size_t CLOUD_MQTT_BRIDGE_PACK_MAX = 1024;
// Distribution reply: at most this many bytes are read.
inline constexpr size_t CLOUD_DIS_REPLY_MAX = 1024;
// "domain-mqtt" publication: tries, and the pause between two.
inline constexpr int CLOUD_DOMAIN_PUBLISH_TRIES = 5;
inline constexpr int CLOUD_DOMAIN_PUBLISH_PAUSE_MS = 200;

// Broker parameters as the distribution server gave them; never stored on disk.
struct MQTT_Info {
    std::string address;  // "tcp://%s:%s" with the resolved IPv4 address and the port
    std::string port;
    std::string user;
    std::string password;
};

// What the service needs from the floors above it; set once by the start-up sequence. An unset
// hook is logged as "... not present" and counts as that service's failure.
struct cloud_mqtt_hooks {
    // Posts one request to the request queue (tavo_request_queue_send); takes over `ctx`
    // (a `new std::string` target MAC, or null) whether it succeeds or not. 0 or -1.
    std::function<int(request_type_t *request)> request_post;
    // A pack envelope of the event bus around `inner` (event_msg_package_aseemble): "" when
    // nothing was built.
    std::function<std::string(const char *cid, int i, const char *tcid, const char *inner)>
        envelope;
    // The "/parameter" column event with one text value (event_parameter_publish). 0 or -1.
    std::function<int(const char *col, const char *value)> parameter_publish;
    // A registered sub-device of the device list, or nullopt.
    struct device {
        bool udp = false;  // DEV_TYPE_UDP
        std::string key;
    };
    std::function<std::optional<device>(const std::string &mac)> device_lookup;
    // The cloud link's state for the event loop (event 4105 with this mode). 0 or -1.
    std::function<int(int mode)> link_state;
};
void cloud_mqtt_hooks_set(cloud_mqtt_hooks hooks);

// Start-up: starts the service thread, then subscribes "cloud_mqtt" to the local status topics
// ("/jsonStatus/#", "/fakeStatus/#") and returns once they stand. 0.
int service_mqtt();

// Queues one message for the cloud broker. A topic containing "jsonStatus" other than the home
// host's own "jsonStatus/<home>" replaces a queued status of the same topic; everything else goes
// to the control queue. QoS above 2 is sent as 2; retained only when `retain` is 1. 0, or -1 for
// a null topic or payload, zero length or a topic longer than CLOUD_MQTT_TOPIC_MAX.
int mqtt_publish_api(const char *topic, int qos, int retain, const char *payload, size_t length);

// Subscribes `topics` with QoS 1 as soon as the link is up (on a thread of its own). 0, or -1
// for no topics.
int cloud_sub_topic(const char *const topics[], int count);

// Ends the cloud connection for good (the monitor does not rebuild it): disconnects and destroys
// the client under the send lock, so never while a send runs. 0, or -1 when there was no client.
int cloud_mqtt_disconnect();

// ---- internals, for the start-up sequence's tests and the unit tests
namespace cloud_mqtt_detail {

// Element of the publish queues.
struct pub_msg {
    std::string topic;
    int qos = 0;
    int retain = 0;
    std::string payload;
};

// Process-wide connection state (written by the library's callbacks, read by the threads).
struct link_flags {
    std::atomic<int> flag_connect_fail{0};  // 1 connected, -1 failed, 0 not yet known
    std::atomic<int> flag_conlost{0};       // -1 after a loss
    std::atomic<int> flag_disc{0};          // 1: the link must be rebuilt
    std::atomic<int> subscribed{0};         // 1 subscribed, -1 failed, 0 not yet
    std::atomic<bool> first_connect{false};
    std::atomic<int> send_fail{0}, timeout_fail{0}, delivery_fail{0};
    std::atomic<int> mqtt_state{0};   // 2 while subscribed
    std::atomic<bool> closed{false};  // cloud_mqtt_disconnect ran
};
link_flags &flags();

// Replaceable steps, so tests can stand in for the library and the rebuild.
struct seams {
    // Starts one send (MQTTAsync_sendMessage).
    std::function<int(MQTTAsync client, const char *topic, MQTTAsync_message *msg,
                      MQTTAsync_responseOptions *opts)>
        send_start;
    // What the monitor runs after tearing a link down: fetch the broker and connect again.
    std::function<void()> rebuild;
};
void seams_set(seams s);

// The broker's answer to the connection's subscription: the QoS granted per topic, 0x80 for a
// refused one. A refused topic of the host's own makes the link not subscribed (-1); a refused
// application filter is dropped from the renewed ones.
void subscribe_acknowledged(const std::vector<std::string> &topics,
                            const std::vector<int> &granted);

// Installs a client handle as if it had been created (tests); the service owns it from then on.
void client_install(MQTTAsync client);
bool client_present();

// Distribution request: one fetch (the numbered steps without the repeats of the whole fetch).
// 0 with `out` filled, or -1.
int dis_fetch(MQTT_Info &out);
// A distribution reply's "mqttInfo" and "nluInfo" (ports as numbers or texts).
struct dis_reply {
    std::string host, port, user, password;
    std::string nlu_host;
    int nlu_port = 0;
};
// Opens a distribution reply (its "pack" under the default key). 0 or -1 (W line).
int dis_reply_parse(const std::string &reply, dis_reply &out);
// Publishes "domain-mqtt" with the broker host name: a few paced tries. 0 or -1.
int domain_publish(const std::string &broker_host);
// The broker host as an IPv4 text, refused (W) outside loopback in a sandbox. 0 or -1.
int broker_resolve(const std::string &host, std::string &ip);

// Arrival of one cloud message (topic and payload as received).
void rx_arrive(const std::string &topic, const std::string &payload);
// Handles the oldest received message, if any. True when there was one.
bool rx_handle_one();
size_t rx_pending();

// The local status bridge callback.
void status_bridge(const char *topic, const char *payload);

size_t ctrl_pending();
std::vector<pub_msg> status_queued();
// Takes the next message as the publisher does (control first). nullopt when both are empty.
std::optional<pub_msg> pub_take();

// Sends one message under the send lock, with the failure counters. 0 or -1.
int async_mqtt_publish(const pub_msg &m);

// The monitor's check: when the link must be rebuilt, tears it down and rebuilds. True when it
// did.
bool monitor_pass();
// Starts the monitor thread (once).
void monitor_start();

}  // namespace cloud_mqtt_detail
