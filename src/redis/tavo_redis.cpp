/*
 * Reads the home's rooms and scenes from the local Redis server by running the search script
 * through EVAL and stepping its cursor until it returns to 0. connect_local_redis_service opens,
 * authenticates and pings a fresh connection for each operation. tavo_redis_scan drives scan_step
 * and reply_cursor and hands each step's JSON text to a consumer, which can end the scan early.
 * get_roomlist_from_reids gathers every room before swapping the host table under the device-list
 * lock and sending the list to the event loop. scene_touch_status_push_handle finds the touched
 * scene by FakeId and queues a pending status for each registered light among its items.
 */
#include "tavo_redis.h"

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <strings.h>
#include <thread>
#include <vector>

#include "core/tavo_data_tool.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "device/tavo_devlist.h"
#include "link/tavo_cloud.h"
#include "mqtt/local_mqtt_event.h"
#include "tavo_redis_internal.h"

namespace {

// The connect timeout bounds only the TCP connect; every command afterwards is bounded by the
// command timeout set on the context.
constexpr int kConnectTimeoutMs = 1000;
constexpr int kCommandTimeoutMs = 2000;
constexpr auto kScanRetryWait = std::chrono::milliseconds(50);

// Splits milliseconds into seconds and microseconds, e.g. 2500 gives {2, 500000}.
timeval ms_to_tv(int ms) {
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

struct reply_deleter {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using reply_ptr = std::unique_ptr<redisReply, reply_deleter>;

// Explicit lengths keep each argument whole, whatever bytes the script text holds; the pointers
// point into `args`, which outlives the call.
reply_ptr command_argv(redisContext *c, const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (const auto &a : args) {
        argv.push_back(a.c_str());
        lens.push_back(a.size());
    }
    return reply_ptr(
        static_cast<redisReply *>(redisCommandArgv(c, int(argv.size()), argv.data(), lens.data())));
}

// `scene` only picks the warning logged when the file cannot be opened; an empty file is refused
// either way.
std::optional<std::string> read_script(bool scene) {
    const std::string path = tavo_path(TAVO_REDIS_SCRIPT);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (scene)
            TAVO_LOGW("Couldn't open file -->%s", path.c_str());
        else
            TAVO_LOGW("script is null");
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str().empty()) {
        TAVO_LOGW("script is null");
        return std::nullopt;
    }
    return ss.str();
}

// One script step, retried once 50 ms later after a null or error reply.
reply_ptr scan_step(redisContext *c, const std::string &script, unsigned long cursor,
                    const char *pattern) {
    // No keys; the arguments are 0, the cursor and the pattern, the form the scripts of the
    // other local applications take.
    const std::vector<std::string> args = {"EVAL", script, "0", "0", std::to_string(cursor),
                                           pattern};
    // At most two attempts, the second after a 50 ms pause; a reply of the wrong shape is not
    // retried here but left to the caller.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt) std::this_thread::sleep_for(kScanRetryWait);
        reply_ptr r = command_argv(c, args);
        if (!r) {
            TAVO_LOGW("Error: NULL reply");
            continue;
        }
        if (r->type == REDIS_REPLY_ERROR) {
            TAVO_LOGW("Error: %s", r->str);
            continue;
        }
        return r;
    }
    return nullptr;
}

// The next cursor of a script reply: unsigned decimal text (or an integer) in element 0.
std::optional<unsigned long> reply_cursor(const redisReply *r) {
    // The caller has already checked for an array of exactly two elements, so element 0 exists.
    const redisReply *e = r->element[0];
    if (e->type == REDIS_REPLY_INTEGER && e->integer >= 0) return (unsigned long)e->integer;
    // Empty text and a leading '-' are refused because strtoul would accept "-1" and wrap it to
    // ULONG_MAX.
    if ((e->type != REDIS_REPLY_STRING && e->type != REDIS_REPLY_STATUS) || !e->str || !*e->str ||
        *e->str == '-')
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(e->str, &end, 10);
    // errno catches overflow and a non-NUL end catches trailing characters, so "12a" yields no
    // cursor.
    if (errno || *end) return std::nullopt;
    return v;
}

// `text` cut to at most `max` bytes, never inside a UTF-8 character.
std::string cut_utf8(const char *text, size_t max) {
    size_t n = std::strlen(text);
    if (n <= max) return text;
    while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) --max;
    return std::string(text, max);
}

// A scene id as a number or a decimal text.
std::optional<long> scene_id_of(const cJSON *doc) {
    // subSceneID is tried first; linksceneid is used only when the first is missing or unusable.
    for (const char *name : {"subSceneID", "linksceneid"}) {
        const cJSON *j = cJSON_GetObjectItemCaseSensitive(doc, name);
        if (cJSON_IsNumber(j)) return long(j->valuedouble);
        if (cJSON_IsString(j) && j->valuestring[0]) {
            char *end = nullptr;
            long v = std::strtol(j->valuestring, &end, 10);
            // Only text that is entirely a decimal number counts; "12x" falls through to the next
            // name.
            if (*end == '\0') return v;
        }
    }
    return std::nullopt;
}

// A copy taken under the device mutex, so callers use it without holding any lock.
struct device_view {
    bool registered_light = false;
    std::string mid;
};

device_view device_of(const char *mac) {
    device_view v;
    tavo_subdev_ptr d = product_get_subdev_form_host(mac);
    if (!d) return v;
    std::lock_guard lk(d->mtx);
    // True only for a device the server registered that is a lumaset.
    v.registered_light = d->f_register == SERVER_REGISTERED && d->dev_type == DEV_TYPE_LUMASET;
    v.mid = d->mid;
    return v;
}

// Queues the expected status of one scene item, due at `due_ms`.
void scene_item_push(const cJSON *item, int64_t due_ms) {
    const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(item, "CmdPlaintext");
    if (!cJSON_IsObject(cmd)) {
        TAVO_LOGW("json_cmd is null");
        return;
    }
    const cJSON *task = cJSON_GetObjectItemCaseSensitive(item, "task");
    const char *task_sub = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(task, "subId"));
    const char *sub = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(cmd, "sub"));
    // The command's own sub is preferred, and the task's subId serves when it is absent or empty.
    if (!sub || !*sub) sub = task_sub;
    if (!sub || !*sub) {
        TAVO_LOGW("json_sub is null");
        return;
    }
    device_view dev = device_of(sub);
    // Unregistered devices, other device types and model id 44682 get no pending status.
    if (!dev.registered_light || dev.mid == "44682") return;
    std::string mac = sub;
    // For these three model ids the status is filed under the task's subId when one is present.
    if ((dev.mid == "58854" || dev.mid == "47294" || dev.mid == "50306") && task_sub && *task_sub) {
        TAVO_LOGI("switch [%s] change to [%s]", sub, task_sub);
        mac = task_sub;
    }
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(cmd, "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(cmd, "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        TAVO_LOGW("opt or p of %s is not an array", mac.c_str());
        return;
    }
    // Copies give the queued entry its own arrays, which outlive the scene document freed after
    // the scan.
    tavo_cjson_ptr opt_copy(cJSON_Duplicate(opt, 1)), p_copy(cJSON_Duplicate(p, 1));
    if (!opt_copy || !p_copy) return;
    // For model 44338 a first opt of CurPercent is renamed OpenPercent, in the copy only.
    if (dev.mid == "44338") {
        cJSON *first = cJSON_GetArrayItem(opt_copy.get(), 0);
        if (cJSON_IsString(first) && std::strcmp(first->valuestring, "CurPercent") == 0) {
            cJSON_ReplaceItemInArray(opt_copy.get(), 0, cJSON_CreateString("OpenPercent"));
            TAVO_LOGI("%s device [CurPercent] -> [OpenPercent]", mac.c_str());
        }
    }
    redis_pending_insert(mac, std::move(opt_copy), std::move(p_copy), due_ms);
}

}  // namespace

tavo_redis_ptr connect_local_redis_service() {
    // A password made at this start reaches Redis with a restart on another thread.
    if (!product_server_password_wait(TAVO_SERVER_REDIS, 20000))
        TAVO_LOGW("redis has not taken the new password yet: connecting anyway");
    const std::string host = tavo_config("TAVO_REDIS_HOST", "127.0.0.1");
    const int port = tavo_config_int("TAVO_REDIS_PORT", 6379);
    // A context that returns with an error is still freed by tavo_redis_ptr when this function
    // returns null.
    tavo_redis_ptr c(redisConnectWithTimeout(host.c_str(), port, ms_to_tv(kConnectTimeoutMs)));
    if (!c) {
        TAVO_LOGW("Connection error: can't allocate redis context");
        return nullptr;
    }
    if (c->err) {
        TAVO_LOGW("Connection error: %s", c->errstr);
        return nullptr;
    }
    redisSetTimeout(c.get(), ms_to_tv(kCommandTimeoutMs));
    const char *psw = product_get_redispsw();
    reply_ptr auth = command_argv(c.get(), {"AUTH", psw ? psw : ""});
    // Accepts only a status or string reply that reads OK, in any case; an error reply or a null
    // reply fails the connection.
    if (!auth || !auth->str ||
        (auth->type != REDIS_REPLY_STATUS && auth->type != REDIS_REPLY_STRING) ||
        strcasecmp(auth->str, "OK") != 0) {
        TAVO_LOGW("AUTH failed: %s", auth && auth->str ? auth->str : c->errstr);
        return nullptr;
    }
    TAVO_LOGI("redis auth successful");
    reply_ptr ping = command_argv(c.get(), {"PING"});
    if (!ping) {
        TAVO_LOGW("Command execution error: %s", c->errstr);
        return nullptr;
    }
    if (ping->type == REDIS_REPLY_ERROR) {
        TAVO_LOGW("Error: %s", ping->str);
        return nullptr;
    }
    // PING must answer with the status text PONG exactly.
    if (ping->type != REDIS_REPLY_STATUS || !ping->str || std::strcmp(ping->str, "PONG") != 0) {
        TAVO_LOGW("Unexpected reply type: %d", ping->type);
        return nullptr;
    }
    TAVO_LOGI("PING: %s", ping->str);
    return c;
}

int tavo_redis_scan(redisContext *c, const std::string &script, const char *pattern,
                    const std::function<bool(const char *json)> &consumer) {
    unsigned long cursor = 0;
    // Counts only steps whose second element was value text, not every round trip.
    int steps = 0;
    for (int round = 0; round < TAVO_REDIS_SCAN_ROUNDS_MAX; ++round) {
        reply_ptr r = scan_step(c, script, cursor, pattern);
        if (!r) return -1;
        // Each reply must be a pair: the next cursor, then the values.
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
            TAVO_LOGW("search script answered type %d with %zu elements, scan ended", r->type,
                      r->type == REDIS_REPLY_ARRAY ? r->elements : size_t(0));
            return -1;
        }
        auto next = reply_cursor(r.get());
        if (!next) {
            TAVO_LOGW("search script answered no cursor, scan ended");
            return -1;
        }
        const redisReply *values = r->element[1];
        // A step whose values are not a string, such as a nil reply, is skipped while the scan
        // goes on.
        if (values->type == REDIS_REPLY_STRING && values->str) {
            ++steps;
            // When the consumer reports it is done, the count includes this step.
            if (consumer(values->str)) return steps;
        }
        cursor = *next;
        // For example, cursors 0 then 17 then 0 make two rounds and end the scan.
        if (cursor == 0) return steps;
    }
    TAVO_LOGW("scan of %s gave up after %d steps", pattern, TAVO_REDIS_SCAN_ROUNDS_MAX);
    return -1;
}

int get_roomlist_from_reids() {
    tavo_redis_ptr c = connect_local_redis_service();
    if (!c) {
        TAVO_LOGW("redis_handle is null");
        return -1;
    }
    auto script = read_script(false);
    if (!script) return -1;

    // Read everything first, then replace the table in one step under the list lock, so readers
    // never see it half filled.
    std::vector<tavo_room_t> rooms;
    const int steps = tavo_redis_scan(c.get(), *script, "room*", [&](const char *json) {
        tavo_cjson_ptr arr(cJSON_Parse(json));
        // A parse failure or a non-array makes `values` null, and the loop then does nothing.
        cJSON *values = cJSON_IsArray(arr.get()) ? arr.get() : nullptr;
        const cJSON *o;
        cJSON_ArrayForEach(o, values) {
            const char *name =
                cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, "room_name"));
            const cJSON *jid = cJSON_GetObjectItemCaseSensitive(o, "room_id");
            const cJSON *jsid = cJSON_GetObjectItemCaseSensitive(o, "fake_id");
            if (!name || !cJSON_IsNumber(jid) || !cJSON_IsNumber(jsid)) {
                TAVO_LOGW("json_name or json_id or json_sid is null");
                continue;
            }
            uint32_t id, sid;
            if (!json_uint32(jid, &id) || !json_uint32(jsid, &sid)) {
                TAVO_LOGW("room '%.32s' with an id that is no whole number 0..%u, refused", name,
                          UINT32_MAX);
                continue;
            }
            // At the limit the consumer returns true, which ends the scan with a non-negative
            // count, so the rooms read so far are still published.
            if (rooms.size() >= TAVO_ROOM_MAX) {
                TAVO_LOGW("more than %d rooms, the rest ignored", TAVO_ROOM_MAX);
                return true;
            }
            tavo_room_t room;
            // Cut to one byte less than the name field, on a character boundary.
            std::string cut = cut_utf8(name, sizeof room.name - 1);
            if (cut.size() != std::strlen(name))
                TAVO_LOGW("room name of %zu characters cut to %zu", std::strlen(name), cut.size());
            std::memcpy(room.name, cut.data(), cut.size());
            room.id = id;
            room.sId = sid;
            rooms.push_back(room);
        }
        return false;
    });
    // The connection is closed before the lock is taken, so Redis is never held while the table is
    // locked.
    c.reset();
    // A scan cut short would publish a partial (often empty) room list as the home's.
    if (steps < 0) {
        TAVO_LOGW("room scan failed: room table kept");
        return -1;
    }

    tavo_cjson_ptr list(cJSON_CreateArray());
    {
        auto lk = product_devlist_lock();
        auto &table = product_get_host_list()->roomlist;
        // Clearing first leaves every slot past the new count holding an empty room.
        table.fill(tavo_room_t{});
        std::copy(rooms.begin(), rooms.end(), table.begin());
    }
    for (const auto &room : rooms) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "id", room.id);
        cJSON_AddNumberToObject(o, "sId", room.sId);
        cJSON_AddStringToObject(o, "name", room.name);
        cJSON_AddItemToArray(list.get(), o);
    }
    auto text = std::make_unique<std::string>(print_unformatted(list.get()));
    TAVO_LOGI("the roomlist is:%s", text->c_str());
    // The string goes to the event loop by pointer and is released only when the send succeeds; on
    // failure the unique_ptr frees it.
    if (tavo_event_loop_send(TAVO_EVENT_HTTP_ROOM, text.get()) != 0) {
        TAVO_LOGW("room list not handed to the event loop");
        return -1;
    }
    (void)text.release();
    return 0;
}

int scene_touch_status_push_handle(const cJSON *doc) {
    if (!doc) {
        TAVO_LOGW("payload or plaintxt is null");
        return -1;
    }
    const std::optional<long> scene = scene_id_of(doc);
    // The script is read before the scene id is checked, so a missing script fails even a default
    // scene.
    auto script = read_script(true);
    if (!script) return -1;
    // Scene ids 1 and 2 return 0 without queuing anything.
    if (scene && (*scene == 1 || *scene == 2)) {
        TAVO_LOGI("default scene need ignore");
        return 0;
    }
    // Taken before connecting and scanning, so the due time counts from the touch rather than from
    // the end of the scan.
    const int64_t now = redis_now_ms();
    if (!scene) {
        TAVO_LOGW("subSceneID and linksceneid are missing");
        return -1;
    }
    tavo_redis_ptr c = connect_local_redis_service();
    if (!c) return -1;

    tavo_cjson_ptr found;
    // The scan's result is ignored: a failed scan leaves `found` empty and ends in the "not found"
    // path.
    tavo_redis_scan(c.get(), *script, "scene*", [&](const char *json) {
        tavo_cjson_ptr arr(cJSON_Parse(json));
        cJSON *values = cJSON_IsArray(arr.get()) ? arr.get() : nullptr;
        const cJSON *v;
        cJSON_ArrayForEach(v, values) {
            // Only the first entry of sub_scenes is compared.
            const cJSON *first =
                cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(v, "sub_scenes"), 0);
            const cJSON *fake = cJSON_GetObjectItemCaseSensitive(first, "FakeId");
            if (cJSON_IsNumber(fake) && long(fake->valuedouble) == *scene) {
                // A duplicate is needed because `arr` is freed as soon as the consumer returns.
                found.reset(cJSON_Duplicate(first, 1));
                return true;
            }
        }
        return false;
    });
    c.reset();
    if (!found) {
        TAVO_LOGW("%d sceneId  not found", int(*scene));
        return -1;
    }
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(found.get(), "SceneItems");
    if (!cJSON_IsArray(items)) {
        TAVO_LOGW("json_subitem is null");
        return -1;
    }
    TAVO_LOGI("start to push virtual lumaset status");
    const cJSON *item;
    // All items share one due time, e.g. now 10000 gives 13000.
    cJSON_ArrayForEach(item, items) scene_item_push(item, now + TAVO_FAKE_STATUS_DELAY_MS);
    return 0;
}
