// Plug-in updates: the "so_server" client that subscribes, on the local broker and in the cloud,
// to the firmware announcement topics of the models it knows, and installs the library archives
// and host bundles they announce.
//
// Topics: "firmware/<mid>_<code>/number" carries the announcement numbers of a model (a JSON
// array), "firmware/<mid>_<code>/<n>" one announcement (the library's HTTPS URL with its MD5 sum
// as "?m=", its version, an optional extension). Payloads are encrypted under the fixed key.
//
// Installing never trusts the archive: it is listed first (no absolute member, no ".."), unpacked
// by tar into an empty temporary folder beside the library directory, and only regular files
// named lib<mid>.so, so_config.json or mid_config.json are taken, each renamed into place. The
// registry (so_config.json) is written last, once, atomically. Every failure leaves the library
// directory and the registry as they were.
//
// Threads: the subscription thread ("so_mqtt_sub_handler"), the message worker
// ("envt_so_rx_data_handler", which also downloads and installs) and the broker's callback thread
// that only queues.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Product part number in every announcement topic.
inline constexpr const char *TAVO_SO_PART_NUMBER = "480215093316";
// Where archives are downloaded and unpacked (the temporary folders are made beside it).
#define TAVO_SO_FILE_DIR "/data/homeassistant/data/so_file"
#define TAVO_SO_DOWNLOAD_DIR "/data/homeassistant/data/so_file/temp"
// Received messages waiting for the worker; beyond this the oldest gives way (W line).
inline constexpr size_t SO_RX_QUEUE_MAX = 64;
// Whole-transfer bound of one archive download, seconds.
inline constexpr long SO_DOWNLOAD_TIMEOUT_S = 600;
// A plug-in archive or bundle larger than this is refused (they are a few hundred KiB).
inline constexpr uint64_t SO_DOWNLOAD_MAX_BYTES = 16ull << 20;
// What one archive may unpack to, all members summed (a few MiB in practice); tar is also stopped
// at this file size. TAVO_SO_UNPACK_MAX_BYTES overrides it.
inline constexpr uint64_t SO_UNPACK_MAX_BYTES = 64ull << 20;
// Download tries of one announcement; the waits between them double from SO_RETRY_WAIT_S.
inline constexpr int SO_DOWNLOAD_TRIES = 3;
inline constexpr unsigned SO_RETRY_WAIT_S = 5;
// The plug-in server every archive URL must name (https only); TAVO_SO_SERVER overrides it.
inline constexpr const char *SO_SERVER_DEFAULT = "https://so.tavo.invalid";
// True when `url` is an https URL on the configured plug-in server.
bool so_url_allowed(const char *url);
// The members of a gzip'ed tar archive summed from its listing, or -1 when it cannot be listed.
long long so_archive_unpacked_size(const std::string &archive);

// Seconds between two passes of the subscription thread (a new number wakes it earlier).
inline constexpr int SO_SUB_PERIOD_S = 5;

// What the server needs from the services above it; set once by the start-up sequence. An unset
// hook is logged as "... not present" and counts as a failure.
struct so_server_hooks {
    // Subscribes `topics` on the local broker under "so_server", delivering to
    // local_so_env_receiver. 0 or -1.
    std::function<int(const std::vector<std::string> &topics)> local_subscribe;
    // Subscribes `topics` on the cloud MQTT service. 0 or a failure code.
    std::function<int(const std::vector<std::string> &topics)> cloud_subscribe;
    // announces an update that was given up (model id); unset: a W line only
    std::function<void(const std::string &mid)> failed;
    // the wait between download tries (tavo_startup_sleep)
    std::function<void(unsigned seconds)> sleep;
};
void so_server_hooks_set(so_server_hooks hooks);

// Start-up: the received-message queue, then the threads "tavo_so_refresh_task" (puts the host's
// own model id into the subscription list and starts the worker) and "so_mqtt_sub_handler".
// Later calls do nothing. 0.
int tavo_so_refresh_server();

// Adds a model to the subscription list, or new announcement numbers to a listed model (each
// number is kept once and subscribed on the next pass). `number_array` may be null; entries that
// are not whole numbers are skipped (W line). 0, or -1 for an invalid model id.
int so_mqtt_sub_list_add(const char *mid, const cJSON *number_array);

// The local broker's callback: queues a copy of the message for the worker.
void local_so_env_receiver(const char *topic, const char *evt_data);

// The worker's handlers of one message ("number" topics and numbered topics). 0 or -1.
int mqtt_soFile_verList_handle(const char *topic, const char *payload);
int mqtt_so_verInfo_handle(const char *topic, const char *payload);

// 0 when the extension text lets this host take a special build: `mac` not in "unsupportMac" and
// either in "supportMac" or `version` in "supportVer" (a leading "V"/"v" ignored on both sides).
// -1 otherwise, also for missing arguments or an extension that is not a JSON object.
int soFile_update_extension_verify(const char *extension, const char *mac, const char *version);

// Downloads the archive of `mid` from `url` (its MD5 sum is the "?m=" value), checks it, unpacks
// it and records `ver_new` (and `specialVer` when given) in the registry. 0 or -1.
int soFile_update_task(const char *mid, const char *ver_now, const char *ver_new, const char *url,
                       const char *specialVer);

// Unpacks the archive at `path` (a platform path named "<mid>.tar.gz"): a host bundle when the
// model id is the host's own, else one library archive; with `specialVer` (may be null) a bundle
// replaces every library and merges its registry. The registry changes are saved once. 0 or -1.
int so_file_update_handle(const char *path, const char *specialVer);

// An announcement topic split into its fields: a model id of 1..15 of [0-9A-Za-z], a code of
// 1..31 of [0-9A-Za-z], and "number" or a whole number of 1..9 digits. False for anything else.
struct so_topic {
    std::string mid, code, number;
};
bool so_topic_parse(const char *topic, so_topic *out);

// ---- internals, for the unit tests
namespace so_server_detail {
// One pass of the subscription thread: collects the pending topics, subscribes them locally and
// in the cloud. Returns the topics it subscribed (empty when none were pending or the local
// subscription failed; they are then pending again).
std::vector<std::string> sub_pass();
// Handles the oldest queued message. False when there was none.
bool rx_handle_one();
size_t rx_pending();
// Empties the subscription list and the queue.
void reset();
}  // namespace so_server_detail
