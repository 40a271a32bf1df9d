// Local events: the document layers (plaintext, payload, bus frame, pack envelope) and their
// builders, the inbound path from the "master_control" MQTT subscription to the dispatcher, and
// the client of the Unix-socket event bus (subscribe, select, publish).
#pragma once

#include "core/tavo_info.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/local_mqtt_event.h"

// The fixed key of key selector 1.
inline constexpr const char *TAVO_EVENT_DEFAULT_KEY = TAVO_DEFAULT_KEY;
// The event-bus broker's socket (a platform path: always through tavo_path()).
inline constexpr const char *TAVO_EVENT_SOCK_PATH = "/data/homeassistant/select.sock";
// Read buffer of the bus client; longer messages are put together from fragments.
inline constexpr size_t TAVO_EVENT_BUF_SIZE = 5120;
// Bounds while a peer is away: the publish queue (control frames beyond the cap push out the
// oldest; status frames keep the newest per topic, at most this many topics), the inbound event
// queue (oldest dropped) and a message put together from fragments (dropped whole beyond it).
inline constexpr size_t TAVO_EVENT_PUB_CTRL_MAX = 1000;
inline constexpr size_t TAVO_EVENT_PUB_STATUS_MAX = 1000;
inline constexpr size_t TAVO_EVENT_RX_MAX = 1000;
inline constexpr size_t TAVO_EVENT_FRAGMENT_MAX = 64 * TAVO_EVENT_BUF_SIZE;
// Longest a select reply may take to arrive in full.
inline constexpr std::chrono::seconds TAVO_EVENT_SELECT_MAX_TIME{10};
// Client id of the inbound subscription.
inline constexpr const char *TAVO_EVENT_MASTER_CLIENTID = "master_control";

// ---- document layers (every builder copies its inputs; null means nothing was built)

// {"cols": [...], "dat": [...]}: two arrays of the same length.
tavo_cjson_ptr event_msg_plaintext_aseemble(const cJSON *cols, const cJSON *dat);
// {"mac", "sub", "mid", "plaintext"}; null texts are sent as empty texts.
tavo_cjson_ptr event_msg_payload_aseemble(const char *mac, const char *sub, const char *mid,
                                          const cJSON *plaintext);
// {"type", "topic", "payload", "source", "cmd", "retain"}: a frame of the Unix-socket bus.
tavo_cjson_ptr event_msg_send_aseemble(int type, const char *topic, const cJSON *payload,
                                       const char *source, const char *cmd, bool retain);
// The pack envelope {"cid", "tcid", "uid", "t": "pack", "i", "pack"} as unformatted text. Key
// selector 0 encrypts `inner` with the home key when `cid` is the home host's identity, else
// with the host random key; 1 with the fixed default key; 2 takes `inner` as already encrypted
// with the target's own key. Empty when nothing was built ("i" outside 0..2, no usable key).
std::string event_msg_package_aseemble(const char *cid, int i, const char *tcid, int uid,
                                       const char *inner);

// ---- inbound events (local MQTT "master_control")

// Receives each decrypted inbound event; returns 0 or -1 ("topic :%s ,handle result is failed").
// The event dispatcher registers itself here at start-up; until then events are only logged.
using envt_dispatch_handler_t = std::function<int(const char *topic, cJSON *event)>;
void envt_dispatch_handler_set(envt_dispatch_handler_t handler);

// Start-up: the inbound queue and the detached thread envt_rx_data_handler. 0.
int tavo_uds_init();
// Subscribes "master_control" to the 38 inbound filters and returns once they stand. 0.
int tavo_local_mqtt_sub();
// The 38 filters, in subscription order (the last three carry the home host's identity).
std::vector<std::string> tavo_master_control_filters();
// Subscription callback: queues (topic, text) for the inbound thread.
void local_env_receiver(const char *topic, const char *text);
// Messages waiting for the inbound thread.
size_t envt_rx_pending();
// Opens one envelope and hands the event to the dispatcher. 0, or -1 when it was dropped.
int envt_subscribe_data_handle(const char *topic, const char *envelope);
// One received message: splits it into the envelopes it holds back to back and handles each in
// order. Returns how many envelopes it found.
int envt_rx_data_process(const char *topic, std::string_view text);

// ---- Unix-socket event bus

// A stream socket connected to `path`, bound to the client path "<path>_<thread id>". -1 after
// the retries.
int uds_client_build(const char *path);
// Closes a socket of uds_client_build and removes its client path.
void uds_client_close(int fd);

using event_callback_t = std::function<void(const char *message)>;
// Subscribes to `filter` and calls `callback` with every delivered message, reconnecting when
// the broker goes away. Returns -1 when the broker refuses the subscription, 0 when
// `*exit_flag` becomes 1 (set to 0 at the start; null = run for ever).
int event_subscribe(const char *type, const char *filter, event_callback_t callback,
                    std::atomic<uint8_t> *exit_flag);
// Everything the broker answered to a select of `filter` (the broker closes after replying);
// `len` receives its length. A reply beyond TAVO_EVENT_FRAGMENT_MAX bytes is dropped (W line,
// empty text), one still arriving after TAVO_EVENT_SELECT_MAX_TIME is cut there. nullopt when
// no socket could be built.
std::optional<std::string> event_select(const char *type, const char *filter, int *len = nullptr);
// The stored-message array of a "status" select, or null.
tavo_cjson_ptr tavo_event_select(const char *filter);

// One stored message of a select reply, read when its topic contains `topic`.
struct tavo_event_stored_t {
    std::string topic, mac, sub, mid;
    tavo_cjson_ptr plaintext;
};
// 0 when `item` matches `topic` and its Base64 payload holds "mac", "sub", "mid" and
// "plaintext"; -1 otherwise.
int tavo_event_stored_read(const cJSON *item, const char *topic, tavo_event_stored_t *out);

// Queues a bus frame for the publisher thread. Frames whose text contains "/status" wait behind
// all others, and replace a queued status frame of the same "topic". 0, or -1 for a null text.
int event_publish(const char *text, size_t len);
// Frames waiting for the publisher thread, status or other.
size_t event_publish_pending(bool status);
// Prepares publishing: removes stale client socket files and starts the publisher thread once.
// 0, or -1 when the thread could not start.
int server_event_brocker();
int event_brocker_init();
