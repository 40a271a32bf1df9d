// The host's event handler, the heartbeat ages, the connection-list upload, the app resend and
// the paged pushes to the app.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "core/tavo_data_tool.h"
#include "link/tavo_cloud.h"
#include "link/tavo_cloud_internal.h"
#include "link/tavo_socket.h"
#include "mqtt/local_mqtt_event.h"

namespace cd = tavo::cloud_detail;

namespace {

using cjson_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Wraps a new cJSON object in an owner that frees it with cJSON_Delete, so each builder below
// releases its tree on every return path.
cjson_ptr new_object() {
    cJSON *o = cJSON_CreateObject();
    if (!o) TAVO_NO_MEM(sizeof(cJSON));
    return cjson_ptr(o, cJSON_Delete);
}

// ---------------------------------------------------------------- hooks

std::mutex g_hooks_mu;
// The service hooks. They are read only as whole copies through cd::hooks() under g_hooks_mu, so a
// caller runs a hook with no lock held, and a concurrent update cannot change the function object
// the caller already holds.
tavo_cloud_hooks g_hooks;

void absent(const char *service) {
    TAVO_LOGI("%s not present", service);
}

// ---------------------------------------------------------------- event contexts

tavo_subdev_ptr take_record(void *ctx) {
    // Takes over the boxed shared pointer posted by tavo_cloud_post_record_event and deletes the
    // box on return. The returned copy keeps the record alive after that. A null context gives a
    // null record.
    std::unique_ptr<tavo_subdev_ptr> box(static_cast<tavo_subdev_ptr *>(ctx));
    return box ? *box : nullptr;
}

std::unique_ptr<std::string> take_text(void *ctx) {
    // Takes over a text context. Callers take it before any early return, so the string is freed
    // whichever branch they leave by. A null context stays null.
    return std::unique_ptr<std::string>(static_cast<std::string *>(ctx));
}

bool is_app(const tavo_subdev_list &rec) {
    // The app's own record is recognised by its MAC alone.
    return std::strcmp(rec.mac, TAVO_APP_MAC) == 0;
}

// The failed-send line of each event: 'scan', 'jsonStatus' or 'binCmd'.
int send_or_warn(const char *name, connect_type_t type, tavo_subdev_ptr rec, const char *label) {
    // Posts a send-only request for builder `name`. A null `rec` is passed on as is (syncDone
    // posts one). `label` only chooses the wording of the warning.
    if (tavo_send_packet_to(name, type, std::move(rec)) == 0) return 0;
    TAVO_LOGW("tavo_send_packet '%s' is fail!", label);
    return -1;
}

// ---------------------------------------------------------------- sync done

std::atomic<int> g_sync_count{0};
// Set by publish_devinfo when a newly published record is a CAN or 485 device. The first round of
// the next sync_done consumes and clears them.
std::atomic<bool> g_can_sync{false}, g_485_sync{false};
// Guards g_check_timer and g_check_kind. A timer id of -1 means none has been created.
std::mutex g_check_mu;
int g_check_timer = -1;
int g_check_kind = 0;

// One-shot expiry of the bus status check. The kind is read and the timer deleted under the lock,
// and the hook runs after the lock is released, so a slow check does not block bus_check_schedule.
void bus_check_fire(void *) {
    int kind;
    {
        std::lock_guard lk(g_check_mu);
        kind = g_check_kind;
        tavo_timer_delete(&g_check_timer);
    }
    if (auto fn = cd::hooks().bus_status_check)
        fn(kind);
    else
        absent("bus status check");
}

// The status check of the synchronised bus devices, 5 s from now.
void bus_check_schedule(int kind) {
    // When a timer already exists, it is started again with the newest kind. A burst of sync
    // rounds therefore leads to one check, 5 s after the last schedule.
    std::lock_guard lk(g_check_mu);
    g_check_kind = kind;
    if (g_check_timer >= 0) {
        tavo_timer_start(g_check_timer);
        return;
    }
    int id =
        tavo_timer_create("sync_status_check", bus_check_fire, 5000, nullptr, TAVO_TIMER_ONESHOT);
    if (id < 0)
        TAVO_LOGW("sync_status_check timer is fail!");
    else
        g_check_timer = id;
}

// Handler of 4103, which reposts itself. Only the round that finds the count at 0 refreshes the
// lighting list, publishes the room and sub-device lists and schedules the bus check. Every round
// sends one "syncDone" packet over UDP. Example: rounds see n = 1..10, and at n = 10 the count
// resets and no repost follows, so one burst sends ten packets.
int sync_done() {
    auto h = cd::hooks();
    if (g_sync_count == 0) {
        if (h.lumaset_list_refresh)
            h.lumaset_list_refresh();
        else
            absent("lumaset device list refresh");
        if (h.sync_lists_publish)
            h.sync_lists_publish();
        else
            absent("room and sub-device list publication");
        const bool can = g_can_sync, d485 = g_485_sync;
        // Both buses synchronised gives the combined kind. Clearing the flags means the next burst
        // checks only buses that were synchronised after this one.
        if (can && d485) {
            g_can_sync = g_485_sync = false;
            bus_check_schedule(DEV_TYPE_GROUP_CAN_485);
        } else if (can) {
            g_can_sync = false;
            bus_check_schedule(DEV_TYPE_CAN);
        } else if (d485) {
            g_485_sync = false;
            bus_check_schedule(DEV_TYPE_485);
        }
    }
    const int n = ++g_sync_count;
    TAVO_LOGI("send syncDone packet.");
    int ret = send_or_warn("syncDone", SOCKET_CONNECT_TYPE_UDP, nullptr, "binCmd");
    // n above 9 ends the burst. A failed repost also resets the count, so the next 4103 starts a
    // fresh first round.
    if (n > 9) {
        g_sync_count = 0;
    } else if (tavo_event_loop_send(TAVO_EVENT_SYNC_DONE, nullptr) != 0) {
        // A lost repost would leave the count half-way and skip the next publishing.
        TAVO_LOGW("syncDone repeat is lost after %d sends", n);
        g_sync_count = 0;
    }
    return ret;
}

// ---------------------------------------------------------------- connection upload

std::mutex g_upload_mu;
// Connection-upload debounce state, guarded by g_upload_mu. g_upload_count counts calls that
// arrive while the timer is running.
int g_upload_timer = -1;
int g_upload_count = 0;

// Expiry of the debounce: uploads the connection list with both arrays empty.
void upload_fire(void *) {
    tavo_send_udpdev_connect(nullptr, nullptr);
}

// ---------------------------------------------------------------- app resend

std::mutex g_resend_mu;
// The record being resent to, held by shared pointer so it stays alive between expiries. Cleared
// only by event_side_stop.
tavo_subdev_ptr g_resend_app;
int g_resend_timer = -1;
int g_resend_repeat = 0;

// Periodic 1 s expiry. Example: the first send happens in miniApp_retry_response_send with the
// repeat at 0. Expiries seeing 0..9 post ten more sends, and the expiry seeing 10 stops the timer
// and resets the count. checkRes_send_retry_cansle jumps straight to that stop.
void resend_fire(void *) {
    std::lock_guard lk(g_resend_mu);
    TAVO_LOGI("miniAppRes_repeat is %d", g_resend_repeat);
    if (g_resend_repeat > 9) {
        g_resend_repeat = 0;
        if (g_resend_timer >= 0) tavo_timer_stop(g_resend_timer);
        return;
    }
    // The post result is not checked. The repeat advances whether or not the event was queued.
    tavo_cloud_post_record_event(TAVO_EVENT_MINIAPP_RES, g_resend_app);
    ++g_resend_repeat;
}

// ---------------------------------------------------------------- paged pushes

std::mutex g_push_mu;
// g_check_id grows on each start of a check push. The two indexes remember the last page start, so
// an older index is ignored. g_failed holds the MACs of offline records captured when a result
// push starts. All are guarded by g_push_mu.
int g_check_id = 0;
int g_online_index = 0;
int g_checkres_index = 0;
std::vector<std::string> g_failed;

// Entries per page of the online and check-result pushes.
constexpr int kPushPage = 100;

// Whether a record belongs in the app's device pages; warns about the host's own entry.
bool push_takes(const tavo_subdev_ptr &rec, const std::string &home, bool *online) {
    // Leaves out null entries, the app's record, DEV_TYPE_MINIPRO and DEV_TYPE_NONE records, and
    // the host's own MAC. It reports the online flag as read under the record's lock.
    if (!rec) {
        TAVO_LOGW("host_info->subList is NULL!");
        return false;
    }
    std::lock_guard lk(rec->mtx);
    if (is_app(*rec) || rec->dev_type == DEV_TYPE_MINIPRO || rec->dev_type == DEV_TYPE_NONE)
        return false;
    if (home == rec->mac) {
        TAVO_LOGW("why the subList have host info %s??????", rec->mac);
        return false;
    }
    *online = rec->online != 0;
    return true;
}

tavo_subdev_ptr app_target(tavo_subdev_list *record) {
    // A given record must be found in the device list by cd::record_resolve. A null one means the
    // app's record, looked up by TAVO_APP_MAC.
    tavo_subdev_ptr rec =
        record ? cd::record_resolve(record) : product_get_subdev_form_host(TAVO_APP_MAC);
    if (!rec) TAVO_LOGW("miniApp get dev target failed");
    return rec;
}

// A text event's publication through `fn`.
int publish_text(void *ctx, const std::function<int(const std::string &)> &fn, const char *service,
                 const char *ok_line) {
    // The text is taken first so it is freed even when the hook is unset.
    auto text = take_text(ctx);
    if (!text) {
        TAVO_LOGW("%s: no text", service);
        return -1;
    }
    if (!fn) {
        absent(service);
        return -1;
    }
    int r = fn(*text);
    if (r == 0) TAVO_LOGI("%s", ok_line);
    return r;
}

int publish_devinfo(void *ctx, bool http, bool newly) {
    // Serves 4102, 4120, 4121 and 4123. `http` chooses the hook and `newly` is passed to it.
    tavo_subdev_ptr rec = take_record(ctx);
    if (!rec) {
        TAVO_LOGW("device information event without a record");
        return -1;
    }
    auto h = cd::hooks();
    // Binds to a member of the local copy `h`, which lives until the function returns.
    const auto &fn = http ? h.http_devinfo_publish : h.devinfo_publish;
    int r = -1;
    if (!fn) {
        absent(http ? "http device information publication" : "device information publication");
    } else if ((r = fn(rec, newly)) == 0) {
        if (http)
            TAVO_LOGI(newly ? "event_pub_http_devinfo_publish_newly is ok."
                            : "event_pub_http_devinfo_publish is ok.");
        else
            TAVO_LOGI(newly ? "event_sub_devinfo_publish newly is ok."
                            : "event_sub_devinfo_publish is ok.");
    }
    // Only a newly published non-http CAN or 485 record triggers the online check publication and
    // marks its bus for sync_done. This happens even when the publication hook is unset or fails.
    if (!http && newly) {
        dev_type_t type;
        {
            std::lock_guard lk(rec->mtx);
            type = rec->dev_type;
        }
        if (type == DEV_TYPE_CAN || type == DEV_TYPE_485) {
            if (h.online_check_publish)
                h.online_check_publish(rec);
            else
                absent("online status check publication");
            (type == DEV_TYPE_CAN ? g_can_sync : g_485_sync) = true;
        }
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------- internals

tavo_cloud_hooks cd::hooks() {
    // Returns a copy so that hooks run outside g_hooks_mu.
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

void tavo_cloud_hooks_set(tavo_cloud_hooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(hooks);
}

void tavo_cloud_hooks_update(const std::function<void(tavo_cloud_hooks &)> &edit) {
    // Edits the hooks in place under the lock, so each service adds its own hooks without clearing
    // the others'. The edit must not call cd::hooks or either setter, which take the same
    // non-recursive mutex.
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

int cd::event_side_start() {
    // Clears the sync-done counter and bus flags at start.
    sync_state_reset();
    return 0;
}

// Deletes the upload, resend and bus-check timers, each under its own lock. It drops the held app
// record and zeroes the counters and sync state.
void cd::event_side_stop() {
    {
        std::lock_guard lk(g_upload_mu);
        if (g_upload_timer >= 0) tavo_timer_delete(&g_upload_timer);
        g_upload_count = 0;
    }
    {
        std::lock_guard lk(g_resend_mu);
        if (g_resend_timer >= 0) tavo_timer_delete(&g_resend_timer);
        g_resend_app.reset();
        g_resend_repeat = 0;
    }
    {
        std::lock_guard lk(g_check_mu);
        if (g_check_timer >= 0) tavo_timer_delete(&g_check_timer);
    }
    sync_state_reset();
}

void cd::sync_state_reset() {
    g_sync_count = 0;
    g_can_sync = g_485_sync = false;
}

int tavo_cloud_post_record_event(uint32_t event, tavo_subdev_ptr record) {
    // The box is released only after the event loop accepts it. On a failed post the unique_ptr
    // deletes it, so the caller keeps no leak and no dangling context.
    auto box = std::make_unique<tavo_subdev_ptr>(std::move(record));
    if (tavo_event_loop_send(event, box.get()) != 0) return -1;
    (void)box.release();  // the event handler deletes it
    return 0;
}

// ---------------------------------------------------------------- the event handler

int tavo_event_loop_cb(uint32_t event, void *ctx) {
    // Each case takes over its context as listed in tavo_cloud.h. Unknown events return 0 and
    // leave their context untouched.
    TAVO_LOGI("event_loop_cb, event: %d", int(event));
    // One copy of the hooks per event. A hook changed meanwhile takes effect from the next event.
    auto h = cd::hooks();
    switch (event) {
        case TAVO_EVENT_FLASH_ERASE:
            // Only logged here; the handler does no erasing or restart itself.
            TAVO_LOGW("Erase information saved in flash and system restart");
            return 0;
        case TAVO_EVENT_SCAN:
            TAVO_LOGI("boardcast scan packet.");
            return send_or_warn("scan", SOCKET_CONNECT_TYPE_BROADCAST, take_record(ctx), "scan");
        case TAVO_EVENT_SYNC_DEV:
            TAVO_LOGI("send syncDev packet.");
            return send_or_warn("syncDev", SOCKET_CONNECT_TYPE_UDP, take_record(ctx), "binCmd");
        case TAVO_EVENT_JSON_STATUS:
            TAVO_LOGI("send jsonStatus packet.");
            return send_or_warn("jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, take_record(ctx),
                                "jsonStatus");
        case TAVO_EVENT_BIN_CMD: {
            TAVO_LOGI("send binCmd packet.");
            // The binCmd target is required: it decides the transport.
            tavo_subdev_ptr rec = take_record(ctx);
            if (!rec) {
                TAVO_LOGW("binCmd event without a record");
                return -1;
            }
            connect_type_t type;
            {
                std::lock_guard lk(rec->mtx);
                // A record reached over TCP gets its binCmd over TCP; any other socket type falls
                // back to UDP. The type is read under the record's lock.
                type = rec->dev_socket.type == SOCKET_CONNECT_TYPE_TCP ? SOCKET_CONNECT_TYPE_TCP
                                                                       : SOCKET_CONNECT_TYPE_UDP;
            }
            return send_or_warn("binCmd", type, std::move(rec), "binCmd");
        }
        case TAVO_EVENT_DEVINFO:
            TAVO_LOGI("publish devinfo packet.");
            return publish_devinfo(ctx, false, false);
        case TAVO_EVENT_SYNC_DONE:
            return sync_done();
        case TAVO_EVENT_DEFAULT_SCENE: {
            TAVO_LOGI("Execute default scene...");
            // The boxed scene id is freed when the case returns.
            std::unique_ptr<uint32_t> id(static_cast<uint32_t *>(ctx));
            if (!id) return -1;
            TAVO_LOGI("sceneId -> 0x%06x", *id);
            return tavo_send_default_scene(*id);
        }
        case TAVO_EVENT_MQTT_CHANGE: {
            TAVO_LOGI("The mqtt server is change.");
            // The boxed mode is freed after tavo_send_hoststatus_to_mqtt has read it.
            std::unique_ptr<int> mode(static_cast<int *>(ctx));
            return mode ? tavo_send_hoststatus_to_mqtt(mode.get()) : -1;
        }
        case TAVO_EVENT_MINIAPP_RES: {
            TAVO_LOGI("send miniApp response packet.");
            tavo_subdev_ptr rec = take_record(ctx);
            // A resend posted without a record goes to the app's record.
            if (!rec) rec = product_get_subdev_form_host(TAVO_APP_MAC);
            return send_or_warn("miniAppRes", SOCKET_CONNECT_TYPE_UDP, std::move(rec), "binCmd");
        }
        case TAVO_EVENT_JSON_STATUS_MQTT:
            TAVO_LOGI("send jsonStatus_mqtt packet.");
            return send_or_warn("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, take_record(ctx),
                                "jsonStatus");
        case TAVO_EVENT_BIN_STATUS:
            TAVO_LOGI("send jsonStatus packet.");
            return send_or_warn("binStatus", SOCKET_CONNECT_TYPE_MQTT, take_record(ctx),
                                "jsonStatus");
        case TAVO_EVENT_ROOMLIST:
            TAVO_LOGI("publish roomlist packet.");
            return publish_text(ctx, h.roomlist_publish, "room list publication",
                                "event_roomListInfo_publish is ok. ");
        case TAVO_EVENT_DEV_CHECKING: {
            TAVO_LOGI("dev checking!");
            // Taken before the hook check so the text is freed on every path.
            auto text = take_text(ctx);
            if (!h.dev_checking) {
                absent("device check");
                return -1;
            }
            if (!text || h.dev_checking(*text) != 0) {
                TAVO_LOGW("dev_checking_handle is fail!");
                return -1;
            }
            return 0;
        }
        case TAVO_EVENT_TIMER_BROADCAST:
        case TAVO_EVENT_TIMER_INFO: {
            // Both schedule events share one hook. The flag says whether this is the timer-info
            // form.
            const bool info = event == TAVO_EVENT_TIMER_INFO;
            TAVO_LOGI(info ? "send timer timer info" : "send timer broadcast");
            auto text = take_text(ctx);
            if (!h.timer_publish) {
                absent("schedule publication");
                return -1;
            }
            if (!text || h.timer_publish(info, *text) != 0) {
                TAVO_LOGW("tavo_send_packet '%s' is fail!", info ? "timeinfo" : "broadcast");
                return -1;
            }
            return 0;
        }
        case TAVO_EVENT_CONNECT_STATUS:
            TAVO_LOGI("the device connect status upload.");
            return tavo_send_udpdev_connect(nullptr, nullptr);
        case TAVO_EVENT_PAIR_TIMEOUT:
        case TAVO_EVENT_STATUS_SYNC:
        case TAVO_EVENT_ONLINE_SYNC:
            // The inbound event handlers own these contexts.
            if (!h.sync_event) {
                absent(event == TAVO_EVENT_PAIR_TIMEOUT ? "pairing time-out handler"
                                                        : "sub-device synchronisation");
                return -1;
            }
            return h.sync_event(event, ctx);
        case TAVO_EVENT_DEVINFO_NEWLY:
            TAVO_LOGI("publish devinfo newly packet.");
            return publish_devinfo(ctx, false, true);
        case TAVO_EVENT_HTTP_DEVINFO:
            TAVO_LOGI("publish http_devinfo packet.");
            return publish_devinfo(ctx, true, false);
        case TAVO_EVENT_HTTP_DELDEVINFO: {
            TAVO_LOGI("publish http_Deldevinfo packet.");
            auto mac = take_text(ctx);
            if (!mac) return -1;
            // The MAC names a topic level: nothing that would widen or split it.
            if (mac->empty() || mac->find_first_of("/+#") != std::string::npos) {
                TAVO_LOGW("'%s' cannot name a topic level, retained message kept", mac->c_str());
                return -1;
            }
            std::string topic = std::string("devInfoHttp/") + product_get_mac_str() + "/" + *mac;
            return delete_mqtt_retain(topic.c_str());
        }
        case TAVO_EVENT_HTTP_DEVINFO_NEWLY:
            TAVO_LOGI("publish http_devinfo_newly packet.");
            return publish_devinfo(ctx, true, true);
        case TAVO_EVENT_HTTP_ROOM:
            TAVO_LOGI("publish http_room_info packet.");
            return publish_text(ctx, h.room_http_publish, "http room publication",
                                "event_roomInfoHttp_publish is ok. ");
        default:
            return 0;
    }
}

// ---------------------------------------------------------------- heartbeats

int tavo_hb_timeout_check(unsigned long now) {
    // Ages are in clock ticks. The limit is fixed once from sysconf(_SC_CLK_TCK). Example: at 100
    // ticks per second the limit is 9001, so an age of 9000 (exactly 90 s) stays online and 9001
    // goes offline.
    TAVO_LOGI("currticks -> %ld", long(now));
    static const unsigned long limit = 90 * static_cast<unsigned long>(sysconf(_SC_CLK_TCK)) + 1;
    int changed = 0;
    for (const auto &rec : product_devlist_snapshot()) {
        if (!rec) continue;
        std::lock_guard lk(rec->mtx);
        const dev_type_t t = rec->dev_type;
        // Only networked types take part: UDP, power gateway, Wi-Fi, gateway and central control.
        // Other records keep their online flag.
        if (t != DEV_TYPE_UDP && t != DEV_TYPE_PWRGATEWAY && t != DEV_TYPE_WIFI &&
            t != DEV_TYPE_GATEWAY && t != DEV_TYPE_CENTCTRL)
            continue;
        // A record whose hb_ticks is ULONG_MAX is not aged.
        if (rec->hb_ticks == ULONG_MAX) continue;
        // A heartbeat stamped after `now` was taken is fresh, not 2^64 ticks old.
        const unsigned long age = now >= rec->hb_ticks ? now - rec->hb_ticks : 0;
        // Example: now 500 and hb_ticks 510 gives age 0, so the record is online; now 10000 and
        // hb_ticks 500 gives 9500, which is past a 9001 limit.
        if (age < limit) {
            if (!rec->online) {
                rec->online = 1;
                ++changed;
            }
        } else if (rec->online) {
            rec->online = 0;
            TAVO_LOGW("dev '%s' is hb timeout, set off-line!", rec->mac);
            ++changed;
        }
    }
    // One 4116 per check, however many records changed.
    if (changed) tavo_event_loop_send(TAVO_EVENT_CONNECT_STATUS, nullptr);
    return changed;
}

// ---------------------------------------------------------------- connection list

int tavo_send_udpdev_connect(const cJSON *online_array, const cJSON *offline_array) {
    // The arrays are duplicated, so the caller keeps ownership of theirs, and a null one becomes
    // an empty array.
    auto root = new_object();
    cJSON_AddStringToObject(root.get(), "t", "connect");
    auto add = [&](const char *key, const cJSON *arr) {
        cJSON *item = arr ? cJSON_Duplicate(arr, 1) : cJSON_CreateArray();
        if (!item) TAVO_NO_MEM(sizeof(cJSON));
        cJSON_AddItemToObject(root.get(), key, item);
    };
    add("onlineSub", online_array);
    add("offlineSub", offline_array);
    std::string text = print_unformatted(root.get());
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = SOCKET_CONNECT_TYPE_MQTT;
    // Queued as a parse request on MQTT with fd -1 and no context. The request task then runs it
    // through the command table like a received packet.
    return cd::queue_post(text.data(), text.size(), DATA_TYPE_NEED_PARSE, sock, nullptr);
}

int tavo_connect_upload_delay() {
    // The first call only creates the timer and resets the count. Later calls count bursts and
    // start the timer again.
    std::lock_guard lk(g_upload_mu);
    if (g_upload_timer < 0) {
        int id = tavo_timer_create("connect_upload_delay", upload_fire, 2000, nullptr,
                                   TAVO_TIMER_ONESHOT);
        if (id < 0) {
            TAVO_LOGW("connect_upload_delay timer is fail!");
            return -1;
        }
        g_upload_timer = id;
        g_upload_count = 0;
        return 0;
    }
    // While a wait is running, each call counts. The 20th consecutive one uploads at once and
    // restarts the count. A call after the timer has expired starts a new burst at 0.
    if (tavo_timer_get_state(g_upload_timer) == TAVO_TIMER_RUNNING) {
        if (++g_upload_count >= 20) {
            g_upload_count = 0;
            tavo_send_udpdev_connect(nullptr, nullptr);
        }
    } else {
        g_upload_count = 0;
    }
    // Starting again moves the expiry to 2 s after this call.
    return tavo_timer_start(g_upload_timer);
}

// ---------------------------------------------------------------- app resend

int miniApp_retry_response_send(tavo_subdev_list *record, const char *text) {
    // The record must resolve to a list entry. The text must be shorter than
    // TAVO_SUBDEV_DATA_SIZE, so it fits with its terminating zero.
    if (!record || !text) return -1;
    tavo_subdev_ptr rec = cd::record_resolve(record);
    if (!rec) {
        TAVO_LOGW("app record is not in the device list, answer not sent");
        return -1;
    }
    const size_t len = std::strlen(text);
    if (len >= TAVO_SUBDEV_DATA_SIZE) {
        TAVO_LOGW("app answer of %zu bytes refused, the buffer holds %d", len,
                  TAVO_SUBDEV_DATA_SIZE - 1);
        return -1;
    }
    // Held to the end: resend_fire takes the same lock, so no expiry can run between the data
    // update and the timer restart.
    std::lock_guard lk(g_resend_mu);
    // Stopping first keeps an older resend from firing while the new text is put in place.
    if (g_resend_timer >= 0) tavo_timer_stop(g_resend_timer);
    {
        std::lock_guard rl(rec->mtx);
        // The whole buffer is zero-filled before the copy, so the text is always terminated and no
        // earlier longer text remains.
        rec->data.assign(TAVO_SUBDEV_DATA_SIZE, '\0');
        std::memcpy(rec->data.data(), text, len);
    }
    // The repeat is reset and the immediate send posted. Then the existing periodic timer is
    // started again, or created on the first use.
    g_resend_repeat = 0;
    g_resend_app = rec;
    if (tavo_cloud_post_record_event(TAVO_EVENT_MINIAPP_RES, rec) != 0)
        TAVO_LOGW("miniApp response post is fail!");
    if (g_resend_timer >= 0) return tavo_timer_start(g_resend_timer);
    int id =
        tavo_timer_create("miniApp_resend_timer", resend_fire, 1000, nullptr, TAVO_TIMER_PERIODIC);
    if (id < 0) {
        TAVO_LOGW("miniApp_resend_timer timer is fail!");
        return -1;
    }
    g_resend_timer = id;
    return 0;
}

void checkRes_send_retry_cansle() {
    std::lock_guard lk(g_resend_mu);
    // Setting 10 makes the next expiry take the stop branch in resend_fire.
    g_resend_repeat = 10;
    TAVO_LOGI("miniAppRes_repeat is %d", g_resend_repeat);
}

// ---------------------------------------------------------------- paged pushes

int checkRes_devOnlinePush_send(tavo_subdev_list *record, int index, bool start) {
    // g_push_mu is held while the page is sent. The lock order is push, then resend, then record.
    std::lock_guard lk(g_push_mu);
    // A start begins a new check id at index 0. A later page with an index below the last one is
    // ignored with 0.
    if (start) {
        ++g_check_id;
        index = 0;
    } else if (index < g_online_index) {
        TAVO_LOGW("send device index is error,old:%d,new:%d", g_online_index, index);
        return 0;
    }
    g_online_index = index;
    const std::vector<tavo_subdev_ptr> list = product_devlist_snapshot();
    const int count = int(list.size());
    // The sum is the snapshot size minus one. Example: 5 records give sum 4, and index 4 or above
    // sends nothing.
    if (index >= count - 1) {
        TAVO_LOGI("index_start:%d more than devCnt %d", index, count);
        return 0;
    }
    const std::string home = product_get_mac_str();
    auto root = new_object();
    cJSON *r = root.get();
    cJSON_AddStringToObject(r, "t", "DevOnlinePush");
    cJSON *on = cJSON_AddArrayToObject(r, "online");
    cJSON *off = cJSON_AddArrayToObject(r, "offline");
    // Pages cover 100 positions of the snapshot from `index`. Skipped records do not move later
    // pages, so a page can hold fewer than 100 names.
    for (int i = index; i < count && i < index + kPushPage; ++i) {
        bool online = false;
        if (!push_takes(list[i], home, &online)) continue;
        cJSON_AddItemToArray(online ? on : off, cJSON_CreateString(list[i]->mac));
    }
    cJSON_AddNumberToObject(r, "sum", count - 1);
    cJSON_AddNumberToObject(r, "i", index);
    return miniApp_retry_response_send(record, print_unformatted(r).c_str());
}

int checkRes_checkResPush_send(tavo_subdev_list *record, int index, bool start) {
    std::lock_guard lk(g_push_mu);
    // A start captures the offline records' MACs once. Later pages page through that list even if
    // records change state meanwhile.
    if (start) {
        ++g_check_id;
        index = 0;
        g_failed.clear();
        const std::string home = product_get_mac_str();
        for (const auto &rec : product_devlist_snapshot()) {
            bool online = false;
            if (push_takes(rec, home, &online) && !online) g_failed.emplace_back(rec->mac);
        }
    } else if (index < g_checkres_index) {
        TAVO_LOGW("send device index is error,old:%d,new:%d", g_checkres_index, index);
        return 0;
    }
    g_checkres_index = index;
    const int size = int(g_failed.size());
    // An empty failure list still sends one page with sum 0. Example: 250 failures give pages at
    // 0, 100 and 200, and index 250 sends nothing.
    if (index >= size && size != 0) {
        TAVO_LOGI("index_start:%d more than fail dev number %d", index, size);
        return 0;
    }
    auto root = new_object();
    cJSON *r = root.get();
    cJSON_AddStringToObject(r, "t", "CheckResPush");
    cJSON *arr = cJSON_AddArrayToObject(r, "failDev");
    for (int i = index; i < size && i < index + kPushPage; ++i)
        cJSON_AddItemToArray(arr, cJSON_CreateString(g_failed[i].c_str()));
    cJSON_AddNumberToObject(r, "i", index);
    cJSON_AddNumberToObject(r, "sum", size);
    cJSON_AddNumberToObject(r, "checkId", g_check_id);
    return miniApp_retry_response_send(record, print_unformatted(r).c_str());
}

int miniApp_devListPush_Package_send(tavo_subdev_list *record, int index, int sum,
                                     const cJSON *array) {
    // The page goes to the resolved target through the resend path, so it is repeated until
    // cancelled.
    tavo_subdev_ptr rec = app_target(record);
    if (!rec) return -1;
    auto root = new_object();
    cJSON *r = root.get();
    cJSON_AddStringToObject(r, "t", "devListPush");
    cJSON_AddNumberToObject(r, "i", index);
    cJSON_AddNumberToObject(r, "sum", sum);
    cJSON *copy = array ? cJSON_Duplicate(array, 1) : cJSON_CreateArray();
    if (!copy) TAVO_NO_MEM(sizeof(cJSON));
    cJSON_AddItemToObject(r, "devList", copy);
    return miniApp_retry_response_send(rec.get(), print_unformatted(r).c_str());
}

int tavo_miniApp_devListPush_send(tavo_subdev_list *record, bool registered, int index,
                                  tavo_subdev_info_list *list, int kind) {
    // A linking list is required only when the registered records are not wanted.
    if (!registered && !list) {
        TAVO_LOGW("dev or list is NULL");
        return -1;
    }
    tavo_subdev_ptr rec = app_target(record);
    if (!rec) return -1;
    cjson_ptr arr(nullptr, cJSON_Delete);
    int sum;
    // Registered: up to 10 entries of `kind` from the host list, counted under the device list
    // lock. Otherwise, up to 10 from `list`, counted under its own lock.
    if (registered) {
        tavo_host_info_t *host = product_get_host_list();
        arr.reset(product_devList_subdev_jsonArry_get(host, index, 10, kind));
        auto lk = product_devlist_lock();
        sum = product_subDevList_devType_count(host->subList.data(), int(host->devCnt), kind);
    } else {
        arr.reset(product_devList_info_jsonArry_get(list, index, 10, kind));
        std::lock_guard lk(list->lock);
        sum = int(list->subdev_count);
    }
    // No entries from this index is not an error: nothing is sent and 0 is returned.
    if (!arr) {
        TAVO_LOGI("no device of kind %d from index %d, nothing sent", kind, index);
        return 0;
    }
    return miniApp_devListPush_Package_send(rec.get(), index, sum, arr.get());
}

// ---------------------------------------------------------------- cloud MQTT state

int tavo_send_hoststatus_to_mqtt(const int *mode) {
    TAVO_CHECK_ARG(mode);
    // Mode 0 returns -1 without publishing. Mode 2 also posts 4116 and uploads every device's
    // status. Then any non-zero mode publishes the host status.
    if (*mode == 0) {
        TAVO_LOGW("The mqtt server is disconnected!");
        return -1;
    }
    auto h = cd::hooks();
    if (*mode == 2) {
        TAVO_LOGW("The mqtt server is connected.");
        tavo_event_loop_send(TAVO_EVENT_CONNECT_STATUS, nullptr);
        if (h.devices_status_upload)
            h.devices_status_upload();
        else
            absent("device status upload");
    }
    // An unset host status hook is reported but still returns 0.
    if (!h.host_status_publish) {
        absent("host status publication");
        return 0;
    }
    return h.host_status_publish();
}

int tavo_host_status_upload_mqtt() {
    // The boxed mode is released only once the event loop has accepted it.
    auto mode = std::make_unique<int>(1);
    if (tavo_event_loop_send(TAVO_EVENT_MQTT_CHANGE, mode.get()) != 0) return -1;
    (void)mode.release();
    return 0;
}

// ---------------------------------------------------------------- default scene, Wi-Fi

int tavo_send_default_scene(uint32_t scene_id) {
    // The low byte is the action and must be 1 or 2, and the second byte must be 0. Example:
    // 0x000002 is accepted, 0x000102 is refused as classId control and 0x000003 as a bad id.
    // Higher bytes are passed on unchecked.
    const uint32_t action = scene_id & 0xFF;
    if (((scene_id >> 8) & 0xFF) != 0) {
        TAVO_LOGW("classId control");
        return -1;
    }
    if (action != 1 && action != 2) {
        TAVO_LOGW("sceneId is err, %d!", int(scene_id));
        return -1;
    }
    // The per-room and per-type control belongs to device control.
    auto fn = cd::hooks().default_scene;
    if (!fn) {
        absent("default scene control");
        return -1;
    }
    return fn(scene_id);
}

int tavo_wifi_connect_confirm() {
    // The BLE service owns the confirmation; without its hook this returns -1.
    auto fn = cd::hooks().wifi_connect_confirm;
    if (!fn) {
        absent("wifi connect confirm");
        return -1;
    }
    return fn();
}
