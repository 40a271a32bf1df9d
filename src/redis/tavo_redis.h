// The Redis status store: the home's rooms and scenes kept by other local applications in the
// local Redis server (read only, through the search script /data/homeassistant/host.lua), the
// delayed "fake" status of the lights a touched scene drives, and the append-only file check that
// start-up runs before Redis is needed.
//
// Every operation opens its own connection (TAVO_REDIS_HOST, TAVO_REDIS_PORT; 127.0.0.1:6379 by
// default), authenticates with the Redis password of the identity record and closes it at its end.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <hiredis/hiredis.h>

inline constexpr const char *TAVO_REDIS_SCRIPT = "/data/homeassistant/host.lua";
inline constexpr const char *TAVO_REDIS_AOF_MANIFEST =
    "/data/homeassistant/data/appendonlydir/host.aof.manifest";
// A fake status leaves this long after its scene was touched.
inline constexpr int64_t TAVO_FAKE_STATUS_DELAY_MS = 3000;
// A scan gives up after this many steps, so a cursor that never comes back to 0 ends.
inline constexpr int TAVO_REDIS_SCAN_ROUNDS_MAX = 1000;
// Encryption buffer of one fake status.
inline constexpr size_t TAVO_FAKE_STATUS_BUF = 1024;

struct redis_context_deleter {
    void operator()(redisContext *c) const { redisFree(c); }
};
using tavo_redis_ptr = std::unique_ptr<redisContext, redis_context_deleter>;

// A connected, authenticated and answering connection, or null (logged).
tavo_redis_ptr connect_local_redis_service();

// Runs the search script over `pattern` from cursor 0, handing each step's JSON text to
// `consumer` until the cursor is 0 or the consumer returns true ("found"). Returns the number of
// steps that gave a value text, or -1 when the scan could not be finished (a step failed twice,
// an answer of the wrong form, or too many steps).
int tavo_redis_scan(redisContext *c, const std::string &script, const char *pattern,
                    const std::function<bool(const char *json)> &consumer);

// Reloads the host's room table from the "room*" values and hands the list to the event loop
// (4124, the "roomInfoHttp" publication). 0 or -1.
int get_roomlist_from_reids();

// A scene touch (the plaintext of "/linkpad2/scenebroadcast" or a "scene/broadcast" document):
// queues the expected status of every light the scene drives, due 3 s from now. 0 or -1.
int scene_touch_status_push_handle(const cJSON *doc);

// ---- pending fake statuses and their push thread

// Creates the pending list and starts the push thread (once). 0, or -1 when it cannot start.
int false_status_push_thread();
// Stops and joins the push thread and empties the list (tests, orderly shutdown).
void false_status_push_stop();
// Entries waiting (tests, logs).
size_t false_status_pending();
// Wakes the push thread to look at the clock again (after the clock seam moved).
void false_status_push_wake();

// The store's outward seams; unset members take the defaults (mqtt_event_publish, the
// monotonic clock in milliseconds).
struct tavo_redis_hooks {
    std::function<int(const char *topic, const std::string &payload)> publish;
    std::function<int64_t()> now_ms;
};
void tavo_redis_hooks_set(tavo_redis_hooks hooks);

// ---- append-only file check (start-up)

// When the manifest exists: checks the append-only files with redis-check-aof and repairs them
// with --fix when the check fails; a manifest cut short is rebuilt from its complete lines and
// the files beside it first. 0 when nothing needed fixing or the fix succeeded, -1 otherwise.
int redis_checking();
