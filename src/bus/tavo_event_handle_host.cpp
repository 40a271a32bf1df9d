// Host-state events: column/value settings, the matching state machine and its 30-minute
// time-out, the pairing result, the plug-in update acknowledgement, the installer's application
// settings, the cloud restore request and the host-information request.
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "bus/tavo_event_dispatch.h"
#include "bus/tavo_event_dispatch_internal.h"
#include "bus/tavo_event_pub.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"

namespace dd = tavo::dispatch_detail;

namespace {

// Match status values.
constexpr uint8_t kUnmatched = 0, kMatched = 1, kMatchingMatched = 2, kMatchingUnmatched = 3,
                  kSavingFromUnmatched = 4, kSavingFromMatched = 5;

// Guards g_match_timer and keeps each match-status change in one step with the timer start or stop
// that goes with it. It is taken by the "matching" key setting, by matching_timer_delete and by
// matching_timeout.
std::mutex g_match_timer_mu;
// One firmware version check at a time: it asks the firmware server (tries of up to 10 s each),
// so it runs beside the inbound handler, not on it.
std::atomic<bool> g_version_check_running{false};

// exchange(true) returns the old flag, so only the first caller starts a thread. A caller that
// finds a check already running gets 0 and publishes nothing; the running check's single
// "/checkRes" publish answers it too. The thread is detached and owns the moved hook. If
// std::thread throws, the flag is cleared and "fail" is published straight away, so the requester
// still gets one answer.
int version_check_start(std::function<std::optional<std::string>()> check) {
    if (g_version_check_running.exchange(true)) {
        TAVO_LOGW("firmware version check already running, this request answered with it");
        return 0;
    }
    try {
        std::thread([check = std::move(check)] {
            const auto res = check();
            event_type_1_publish("/checkRes", "updateHid", res ? res->c_str() : "fail", 0,
                                 nullptr);
            // The flag is cleared only after the publish. A request that arrives before then is
            // folded into this result rather than starting a second check.
            g_version_check_running = false;
        }).detach();
    } catch (const std::system_error &) {
        g_version_check_running = false;
        TAVO_LOGW("firmware version check thread not started");
        return event_type_1_publish("/checkRes", "updateHid", "fail", 0, nullptr);
    }
    return 0;
}
// -1 means no timer exists. Once created, the id is kept and restarted by later matchings until
// matching_timer_delete or matching_timeout deletes it.
int g_match_timer = -1;

// Runs in timer context and touches no match state. It only posts TAVO_EVENT_PAIR_TIMEOUT, so the
// time-out is handled on the event loop by env_sync_event_handle, which calls
// dd::matching_timeout. A failed send is only logged.
void matching_timer_fire(void *) {
    if (tavo_event_loop_send(TAVO_EVENT_PAIR_TIMEOUT, nullptr) != 0)
        TAVO_LOGW("matching time-out event lost");
}

// Caller holds g_match_timer_mu.
void matching_timer_start_locked() {
    // First tries to restart the existing one-shot timer, so a repeated "matching" gets a full new
    // window. A new timer is created only when none exists or the restart fails.
    if (g_match_timer >= 0 && tavo_timer_start(g_match_timer) == 0) return;
    g_match_timer = tavo_timer_create(TAVO_MATCHING_TIMER, matching_timer_fire,
                                      TAVO_MATCHING_TIMEOUT_MS, nullptr, TAVO_TIMER_ONESHOT);
    if (g_match_timer < 0) TAVO_LOGW("%s timer create failed", TAVO_MATCHING_TIMER);
}

// The BLE service may have registered with the commands' hooks instead.
void ble_state(int state) {
    // Prefers the dispatch hooks and falls back to the handle hooks. With neither registered, the
    // state change is only reported as absent.
    auto fn = dd::hooks().ble_state_set;
    if (!fn) fn = dd::handle_hooks().ble_state_set;
    if (fn)
        fn(state);
    else
        dd::absent("ble state service");
}

// A backup or restore begun while matching ends the matching as failed.
void matching_interrupted() {
    // product_update_match_status applies the lambda and returns the status from before the
    // change. Only the two matching states move, each to the saving state with the same origin;
    // for example kMatchingUnmatched (3) becomes kSavingFromUnmatched (4). Other states stay as
    // they are.
    uint8_t old = product_update_match_status([](uint8_t s) -> uint8_t {
        if (s == kMatchingUnmatched) return kSavingFromUnmatched;
        if (s == kMatchingMatched) return kSavingFromMatched;
        return s;
    });
    // "fail" is published only when a matching was actually in progress, so a backup started from
    // an idle host sends no matching notice.
    if (old == kMatchingUnmatched || old == kMatchingMatched)
        event_host_publish("matching", "fail", 0);
}

// A failed upload is only logged; callers still return 0.
void host_status_upload() {
    if (tavo_host_status_upload_mqtt() != 0) TAVO_LOGW("host status upload is fail!");
}

// Handles the "key" column. Values other than the four handled here return 0 and change nothing.
int key_setting(const char *value) {
    auto h = dd::hooks();
    if (std::strcmp(value, "matching") == 0) {
        {
            // One step with the timer, so a time-out being handled meanwhile sees either the
            // old matching or this one, never half of it.
            std::lock_guard lk(g_match_timer_mu);
            // The origin of the matching is kept in the new state. kMatched (1), kMatchingMatched
            // (2) and kSavingFromMatched (5) all become kMatchingMatched (2); every other value
            // becomes kMatchingUnmatched (3). So a second "matching" during a matching, or one
            // during a backup, does not lose whether the host was matched.
            product_update_match_status([](uint8_t s) -> uint8_t {
                return s == kMatched || s == kMatchingMatched || s == kSavingFromMatched
                           ? kMatchingMatched
                           : kMatchingUnmatched;
            });
            // Starts or restarts the time-out under the same lock as the status change above.
            matching_timer_start_locked();
        }
        // The BLE state is set after the lock is released, so the BLE hook never runs while
        // holding g_match_timer_mu.
        ble_state(TAVO_BT_STATE_TOADV);
        return 0;
    }
    if (std::strcmp(value, "reset") == 0) {
        // The link goes down: say so, so no full status upload starts while it disconnects.
        auto mode = std::make_unique<int>(0);
        if (tavo_event_loop_send(TAVO_EVENT_MQTT_CHANGE, mode.get()) == 0)
            (void)mode.release();
        else
            TAVO_LOGW("cloud mqtt state event lost");
        // The disconnect is still tried when the state event was lost; only a missing hook makes
        // this return -1.
        if (!h.cloud_mqtt_disconnect) {
            dd::absent("cloud mqtt service");
            return -1;
        }
        return h.cloud_mqtt_disconnect();
    }
    if (std::strcmp(value, "backup") == 0) {
        TAVO_LOGI("ready to backup");
        // The matching is ended before the hook is checked, so it fails even when no backup
        // service is registered.
        matching_interrupted();
        if (!h.backup_start) {
            dd::absent("backup service");
            return -1;
        }
        return h.backup_start(2);
    }
    if (std::strcmp(value, "webRestore") == 0) {
        TAVO_LOGI("ready to webrestore");
        // Unlike backup, the restore hook runs first and the matching is ended afterwards,
        // whatever the hook returned.
        int r = -1;
        if (h.restore_start)
            r = h.restore_start(2, true);
        else
            dd::absent("restore service");
        matching_interrupted();
        return r;
    }
    return 0;
}

// Applies one column/value pair. For a non-number value v is 0, so every branch that reads v also
// requires num. Unknown columns and values of the wrong type return 0.
int one_setting(const char *col, const cJSON *val) {
    auto h = dd::hooks();
    const bool num = cJSON_IsNumber(val);
    const int v = num ? val->valueint : 0;
    if (std::strcmp(col, "key") == 0) {
        return cJSON_IsString(val) ? key_setting(val->valuestring) : 0;
    } else if (std::strcmp(col, "connect") == 0 && num) {
        // connect=1 also posts a connect-status event. After that, only 0 and 1 reach
        // net_state_set; other numbers return 0 untouched.
        if (v == 1 && tavo_event_loop_send(TAVO_EVENT_CONNECT_STATUS, nullptr) != 0)
            TAVO_LOGW("connect status event lost");
        if (v != 1 && v != 0) return 0;
        if (!h.net_state_set) {
            dd::absent("host network state");
            return -1;
        }
        h.net_state_set(v);
    } else if (std::strcmp(col, "scenelock") == 0 && num) {
        // The scene lock is applied and uploaded only when the standby flag is at least 2;
        // otherwise it is dropped silently and the call returns 0.
        if (tavo_get_standby_flag() >= 2) {
            product_set_scene_lock(v);
            host_status_upload();
        }
    } else if (std::strcmp(col, "standby") == 0 && num && v != 2) {
        // v == 2 is filtered out above. The flag rises from below 1 to 1 on v == 1, and otherwise
        // only rises to a larger v. Examples: flag 0 and v 1 gives 1; flag 1 and v 3 gives 3; flag
        // 3 and v 1 stays 3; flag 0 and v 3 stays 0. No value lowers it.
        tavo_update_standby_flag([v](int flag) {
            if (flag < 1 && v == 1) return 1;
            if (flag > 0 && v > flag) return v;
            return flag;
        });
    } else if (std::strcmp(col, "type") == 0 && cJSON_IsString(val) &&
               std::strcmp(val->valuestring, "updateHid") == 0) {
        // Returns before the result exists; the version check publishes it later from its own
        // thread.
        if (h.firmware_version_check) return version_check_start(h.firmware_version_check);
        dd::absent("firmware version check");
        // With no check hook, "fail" is published at once so the request is still answered.
        return event_type_1_publish("/checkRes", "updateHid", "fail", 0, nullptr);
    } else if (std::strcmp(col, "BindResult") == 0 && num) {
        product_set_bind_result(v);
        host_status_upload();
    } else if (std::strcmp(col, "opToken") == 0) {
        // The value is stored in whatever JSON type it came in; there is no type check for this
        // column.
        product_set_op_token(print_unformatted(val));
        host_status_upload();
    }
    return 0;
}

}  // namespace

// Deleting under the lock keeps it from racing with matching_timeout and with a "matching"
// restarting the timer.
void dd::matching_timer_delete() {
    std::lock_guard lk(g_match_timer_mu);
    if (g_match_timer >= 0) tavo_timer_delete(&g_match_timer);
}

// Stops the matching timer and both device-check timers. Each takes its own lock.
void tavo_event_dispatch_reset() {
    dd::matching_timer_delete();
    dd::check_timers_delete();
}

// "cols" and "dat" are parallel arrays: the i-th name goes with the i-th value, e.g. cols
// ["key","standby"] and dat ["matching",1]. Non-string names are skipped. Every pair is applied
// even after one fails, and the result is -1 if any failed.
int env_setting_handle(const char *, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    const cJSON *cols = dd::member(plain, "cols");
    const cJSON *dat = dd::member(plain, "dat");
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
        TAVO_LOGW("cols_json or dat_json is NULL!");
        return -1;
    }
    const int n = cJSON_GetArraySize(cols);
    // Arrays of different lengths reject the whole message before any setting is applied.
    if (n != cJSON_GetArraySize(dat)) {
        TAVO_LOGW("cols_num and dat_num are not equal!");
        return -1;
    }
    int ret = 0;
    for (int i = 0; i < n; ++i) {
        const char *col = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i));
        if (!col) continue;
        if (one_setting(col, cJSON_GetArrayItem(dat, i)) != 0) ret = -1;
    }
    return ret;
}

// Runs on the event loop for TAVO_EVENT_PAIR_TIMEOUT, after matching_timer_fire posted it.
int dd::matching_timeout() {
    {
        std::lock_guard lk(g_match_timer_mu);
        // A "matching" that came after the timer fired has started it again: this time-out
        // belongs to the earlier matching and must not end the new one.
        if (g_match_timer >= 0 && tavo_timer_get_state(g_match_timer) == TAVO_TIMER_RUNNING) {
            // Returning here leaves the status and the running timer of the newer matching
            // untouched.
            TAVO_LOGI("matching time-out overtaken by a new matching, ignored");
            return 0;
        }
        // The timer is deleted so the next "matching" creates a fresh one.
        if (g_match_timer >= 0) tavo_timer_delete(&g_match_timer);
        // Back to where the matching began; a backup begun meanwhile keeps that origin (an
        // unmatched host must not come out of it matched).
        product_update_match_status([](uint8_t s) -> uint8_t {
            // For example, kSavingFromUnmatched (4) returns to kUnmatched (0) and kMatchingMatched
            // (2) returns to kMatched (1). A state that is not matching or saving is left alone,
            // but the notices below are still sent.
            if (s == kMatchingUnmatched || s == kSavingFromUnmatched) return kUnmatched;
            if (s == kMatchingMatched || s == kSavingFromMatched) return kMatched;
            return s;
        });
    }
    // BLE idle and the notices happen after the lock is released, so their hooks and publishers
    // never run under it.
    ble_state(TAVO_BT_STATE_TOIDLE);
    event_host_publish("matching", "fail", 0);
    event_match_state_publish();
    return 0;
}

// "opt" and "p" are parallel arrays; only entries that pair "pair" with "success" act. Non-string
// entries and any other pair are skipped. Array size mismatch rejects the whole message.
int env_pair_handle(const char *, cJSON *doc) {
    const cJSON *plain, *sub;
    if (!dd::plaintext_sub(doc, &plain, &sub)) return -1;
    const cJSON *opt = dd::member(plain, "opt");
    const cJSON *p = dd::member(plain, "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        TAVO_LOGW("opt_json or p_json is NULL!");
        return -1;
    }
    const int n = cJSON_GetArraySize(opt);
    if (n != cJSON_GetArraySize(p)) {
        TAVO_LOGW("opt_num and p_json are not equal!");
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const char *o = cJSON_GetStringValue(cJSON_GetArrayItem(opt, i));
        const char *v = cJSON_GetStringValue(cJSON_GetArrayItem(p, i));
        if (!o || !v || std::strcmp(o, "pair") != 0 || std::strcmp(v, "success") != 0) continue;
        // Both matching states become kMatched, even when the matching began unmatched. The saving
        // states are left alone, so a success arriving during a backup or restore changes nothing.
        uint8_t old = product_update_match_status([](uint8_t s) -> uint8_t {
            return s == kMatchingMatched || s == kMatchingUnmatched ? kMatched : s;
        });
        // Only a success that ended a matching in progress publishes and stops the timer. A
        // repeated success finds kMatched and is skipped.
        if (old != kMatchingMatched && old != kMatchingUnmatched) continue;
        event_host_publish("matching", "success", 0);
        dd::matching_timer_delete();
    }
    return 0;
}

// The body is not read; every request is answered with 200.
int env_soUpdate_handle(const char *, cJSON *) {
    return event_soUpdateRes_publish(200);
}

// A missing "cloudBackup" is logged and makes the result -1, but the restart part is still
// processed. A missing "restart" or "restart_timer_info" returns -1 at once. Within cloudBackup,
// each field is applied only if it has the expected type.
int env_appInsInfo_handle(const char *, cJSON *doc) {
    const cJSON *plain = dd::member(doc, "plaintext");
    const char *t = dd::text_of(plain, "t");
    if (!t || std::strcmp(t, "appInfo") != 0) {
        TAVO_LOGW("t isn't appInfo");
        return -1;
    }
    int ret = 0;
    const cJSON *backup = dd::member(plain, "cloudBackup");
    if (!backup) {
        TAVO_LOGW("jcloudBackup is null ");
        ret = -1;
    } else {
        const cJSON *sw = dd::member(backup, "cloud_backup_sw");
        if (cJSON_IsNumber(sw)) product_set_cloud_backup_sw(sw->valueint);
        if (const char *time = dd::text_of(backup, "cloud_backup_time"))
            product_set_cloud_backup_timer(time);
    }
    const cJSON *restart = dd::member(plain, "restart");
    if (!restart) {
        TAVO_LOGW("jrestart is null ");
        return -1;
    }
    const cJSON *sw = dd::member(restart, "restart_timer_sw");
    // The restart switch is set before the time fields are checked, so it can be applied while the
    // times below are refused.
    if (cJSON_IsNumber(sw)) product_set_restart_sw(sw->valueint);
    const cJSON *info = dd::member(restart, "restart_timer_info");
    if (!info) {
        TAVO_LOGW("json_restart_timer_info is null");
        return -1;
    }
    const cJSON *month = dd::member(info, "restart_month"), *day = dd::member(info, "restart_day"),
                *hour = dd::member(info, "restart_hour"), *min = dd::member(info, "restart_min"),
                *interval = dd::member(info, "restart_interval");
    // The five time fields are all-or-nothing: if any one is not a number, none of them is set.
    if (!cJSON_IsNumber(month) || !cJSON_IsNumber(day) || !cJSON_IsNumber(hour) ||
        !cJSON_IsNumber(min) || !cJSON_IsNumber(interval)) {
        TAVO_LOGW(
            "restart_month or restart_day or restart_hour or restart_min or "
            "restart_interval is null");
        return -1;
    }
    // Values are passed as they came, with no range check here.
    product_set_restart_time("month", month->valueint);
    product_set_restart_time("day", day->valueint);
    product_set_restart_time("hour", hour->valueint);
    product_set_restart_time("minutes", min->valueint);
    product_set_restart_interval(interval->valueint);
    return ret;
}

int env_restore_touch_handle(const char *, cJSON *doc) {
    const cJSON *plain = dd::member(doc, "plaintext");
    if (!plain) {
        TAVO_LOGW("plaintext_json is null!");
        return -1;
    }
    // The whole plaintext object is handed to the hook; its result is the handler's result.
    auto fn = dd::hooks().cloud_restore_request;
    if (!fn) {
        dd::absent("cloud restore service");
        return -1;
    }
    return fn(plain);
}

int env_host_info_handle(const char *, cJSON *) {
    // The request body is not read; the hook builds and publishes the answer.
    auto fn = dd::hooks().host_info_publish;
    if (!fn) {
        dd::absent("host information service");
        return -1;
    }
    return fn();
}
