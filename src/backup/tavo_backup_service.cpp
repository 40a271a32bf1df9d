// Backup and restore jobs, the busy lock, the weekly slot and its catch-up, the "/host" commands.
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/tavo_backup.h"
#include "backup/tavo_backup_internal.h"
#include "bus/tavo_event_pub.h"
#include "core/tavo_clock.h"
#include "core/tavo_command.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "mqtt/local_mqtt_event.h"

namespace fs = std::filesystem;
using namespace tavo_backup_detail;

namespace {

// Values of g_job; JOB_NONE means no backup or restore is running.
enum job_t { JOB_NONE = 0, JOB_BACKUP = 1, JOB_RESTORE = 2 };

// Guards g_hooks; hooks() copies under it and callers then use the copy without holding it.
std::mutex g_hooks_mu;
tavo_backup_hooks g_hooks;

// The one busy lock of both jobs.
std::atomic<int> g_job{JOB_NONE};
// BACKUP_BUSY while the upload job runs and BACKUP_FREE after it; only reset() puts back
// BACKUP_IDLE.
std::atomic<int> g_backup_state{BACKUP_IDLE};
// Keeps host_data_file_upload_block to one caller at a time; a scope guard inside clears it on
// every return.
std::atomic<bool> g_uploading{false};
// Set to 1 by a "need" value on /host and to 0 by "ok"; backup_catchup_check takes it with
// exchange(0), so one request triggers at most one backup.
std::atomic<int> g_flag_backup_cmd{0};
// WEBFAIL after any webBackup value other than "success"; the catch-up then reruns the backup.
std::atomic<int> g_last_web_status{INITIAL};

std::mutex g_mu;  // the slot, the cloud file, the cloud backup time
backup_data_time_t g_slot;
bool g_slot_set = false;
// Minute indexes from minute_of; -1 means never fired. A check fires at most once in a given
// minute even when pokes wake the thread several times in it.
long g_slot_fired_minute = -1;
long g_catchup_fired_minute = -1;
// The cloud file's id, host MAC and download env; set by the set_restore_file_* calls and read by
// the restore job and cloud_data().
cloud_restore_data_t g_cloud;
int g_restore_touch = 0;
time_t g_cloud_backup_time = 0;

// The two minute threads.
// The weekly slot and the catch-up each look once a minute: they share one thread, which runs
// the jobs started so far at every new minute.
std::mutex g_thr_mu;
// g_thr_cv, g_thr_stop and g_thr_poke are guarded by g_thr_mu.
std::condition_variable g_thr_cv;
bool g_thr_stop = false;
bool g_thr_poke = false;
std::thread g_minute_thread;
// Each entry is called with the current time once per wake-up; its return value is ignored.
std::vector<int (*)(time_t)> g_minute_jobs;

// The compare-exchange succeeds only from JOB_NONE, so backup and restore exclude each other and a
// second request fails at once instead of waiting.
bool take_lock(job_t job) {
    int none = JOB_NONE;
    return g_job.compare_exchange_strong(none, job);
}

// Called by the job's worker at its end, or by job_thread_start when the worker could not be
// created.
void release_lock() {
    g_job.store(JOB_NONE);
}

void publish_host(const char *col, bool ok) {
    if (hooks().host_publish(col, ok ? "success" : "fail") != 0)
        TAVO_LOGW("%s result not published", col);
}

// Unlike the other hooks, hooks() supplies no default here, so a missing hook returns -1.
int host_mqtt_status(int download, int with_restore) {
    auto h = hooks();
    if (!h.host_mqtt_status) {
        TAVO_LOGI("host mqtt status not present");
        return -1;
    }
    return h.host_mqtt_status(download, with_restore);
}

// kind is only logged. The lock is released last, so no new job can start while the backup
// directory is still being emptied.
void host_backup_oper_thread(int kind) {
    TAVO_LOGI("backup job (kind %d) starts", kind);
    g_backup_state = BACKUP_BUSY;
    const int r = host_data_file_upload_block(1);
    publish_host("backup", r == 0);
    g_backup_state = BACKUP_FREE;
    empty_dir(dir_of(TAVO_BACKUP_DIR));
    release_lock();
}

// restore_type 1 takes the newest backup file on the SD card and 2 downloads one; restore_touch
// selects how the outcome is reported, 1 as a cloud result with the file id and 2 as host MQTT
// status updates.
void host_restore_oper_thread(restore_params_t params) {
    auto h = hooks();
    const std::string rdir = dir_of(TAVO_RESTORE_DIR);
    int file_id;
    {
        // The file id is read once under g_mu, so a later set_restore_file_id does not change this
        // job's report.
        std::lock_guard lk(g_mu);
        file_id = g_cloud.id;
    }
    const std::string id_text = std::to_string(file_id);
    int r = -1;
    char name[64] = {};
    if (params.restore_type == 1) {
        if (!h.sd_check) {
            TAVO_LOGI("sd card service not present");
        } else if (h.sd_check() != 0) {
            TAVO_LOGW("haven't sd card");
        } else if (file_filter_newest(TAVO_SDCARD_DIR, TAVO_BACKUP_SUFFIX, name, sizeof name, 1) >
                   0) {
            r = 0;
        }
    } else if (params.restore_type == 2) {
        // Cleared before the download so files of an earlier restore cannot mix with the new one.
        empty_dir(rdir);
        std::string got;
        if (http_post_download_restore_file(params.restore_touch, &got) == 0 &&
            got.size() < sizeof name) {
            std::memcpy(name, got.c_str(), got.size() + 1);
            r = 0;
        } else {
            TAVO_LOGW("restore file download failed");
        }
    } else {
        TAVO_LOGW("restore type %d unknown", params.restore_type);
    }
    if (r == 0) {
        // The status is set before the restore runs; tavo_sd_restore_nblocking refuses new
        // restores while it is true.
        product_set_resotre_status(true);
        r = host_restore_oper(name, params.restore_type == 1);
    }
    if (r != 0) {
        publish_host("restore", false);
        if (params.restore_touch == 1) {
            h.cloud_result(500, id_text.c_str());
        } else if (params.restore_touch == 2) {
            // The status updates go out in order with a 3-second pause after the first, ending
            // with the download status 3.
            host_mqtt_status(0, 1);
            h.sleep(3);
            product_set_restore_download(3);
            host_mqtt_status(3, 0);
        }
    } else {
        publish_host("restore", true);
        if (params.restore_touch == 1)
            h.cloud_result(200, id_text.c_str());
        else if (params.restore_touch == 2)
            host_mqtt_status(2, 1);
        product_set_resotre_status(true);
        h.sleep(3);
        // The broker is stopped before its database file is replaced from the restored tree.
        h.run({"systemctl", "stop", "mosquitto"}, {}, nullptr);
        h.sleep(1);
        const fs::path db = fs::path(rdir) / TAVO_BACKUP_TREE_MEMBER / "data" / "mosquitto.db";
        std::error_code ec;
        // The file is copied only when the restored tree has one; a copy error is logged and the
        // job still goes on to reboot.
        if (fs::is_regular_file(db, ec)) {
            fs::copy_file(db, dir_of(TAVO_BACKUP_DATA_DIR) + "/data/mosquitto.db",
                          fs::copy_options::overwrite_existing, ec);
            if (ec) TAVO_LOGW("broker database not put back: %s", ec.message().c_str());
        }
        h.sleep(1);
        empty_dir(rdir);
        h.reboot();
    }
    // Reached after a failed restore, and after a successful one if reboot() returns; the lock is
    // freed last.
    empty_dir(rdir);
    product_set_resotre_status(false);
    release_lock();
}

// Minutes since the epoch: 125 s and 179 s both give minute 2.
long minute_of(time_t now) {
    return long(now / 60);
}

// Sleeps until the next minute starts (a second into it), a poke or the service stops. False to
// stop.
bool wait_next_minute() {
    const time_t now = tavo_clock_now();
    // Example: at 45 s into a minute secs is 16, waking at 1 s into the next; at 0 s it is 61,
    // waking 1 s into the following minute.
    const long secs = 61 - long(now % 60);
    std::unique_lock lk(g_thr_mu);
    // The predicate covers spurious wake-ups; a stop or poke ends the wait early.
    g_thr_cv.wait_for(lk, std::chrono::seconds(secs), [] { return g_thr_stop || g_thr_poke; });
    // A poke is used up here so the next wait sleeps the full interval again.
    g_thr_poke = false;
    return !g_thr_stop;
}

std::optional<uint64_t> statvfs_free(const std::string &path) {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // Bytes free to unprivileged users: available blocks times fragment size; nullopt when statvfs
    // fails.
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

}  // namespace

// ---------------------------------------------------------------- hooks

namespace tavo_backup_detail {

// Fills in a default for each hook left empty, except host_mqtt_status and sd_check, so callers
// may set only the hooks they need.
tavo_backup_hooks hooks() {
    tavo_backup_hooks h;
    {
        std::lock_guard lk(g_hooks_mu);
        h = g_hooks;
    }
    if (!h.host_publish)
        h.host_publish = [](const char *col, const char *v) {
            return event_host_publish(col, v, 0);
        };
    if (!h.cloud_result) h.cloud_result = cloud_backup_result;
    if (!h.key_backup_publish)
        h.key_backup_publish = [] {
            return event_type_1_publish("/key", "key", "backup", 0, nullptr);
        };
    if (!h.cbackup_restart_publish) h.cbackup_restart_publish = publish_cbackup_restart_event;
    if (!h.reboot) h.reboot = tavo_reboot;
    if (!h.sleep) h.sleep = tavo_startup_sleep;
    if (!h.free_bytes) h.free_bytes = statvfs_free;
    if (!h.run)
        h.run = [](const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   std::string *out) { return tavo_run_argv_env(argv, env, out); };
    if (!h.rename)
        h.rename = [](const std::string &from, const std::string &to) {
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
        };
    if (!h.thread_create)
        h.thread_create = [](std::function<void()> fn, const char *name) {
            return tavo_pthread_create_detach(nullptr, nullptr, std::move(fn), name);
        };
    // The default subscribes backup_cmd_handle to "/host"; a negative subscription result maps to
    // -1.
    if (!h.host_subscribe)
        h.host_subscribe = [] {
            return local_sub_topic_3("backup_0", std::vector<std::string>{"/host"},
                                     backup_cmd_handle) >= 0
                       ? 0
                       : -1;
        };
    return h;
}

// Clears the job and schedule state but leaves the hooks and the minute thread as they are.
void reset() {
    g_job = JOB_NONE;
    g_backup_state = BACKUP_IDLE;
    g_uploading = false;
    g_flag_backup_cmd = 0;
    g_last_web_status = INITIAL;
    std::lock_guard lk(g_mu);
    g_slot = {};
    g_slot_set = false;
    g_slot_fired_minute = g_catchup_fired_minute = -1;
    g_cloud = {};
    g_restore_touch = 0;
    g_cloud_backup_time = 0;
}

}  // namespace tavo_backup_detail

// Replaces every hook at once; empty members fall back to defaults in hooks().
void tavo_backup_hooks_set(tavo_backup_hooks h) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(h);
}

// edit runs while g_hooks_mu is held, so it must not call hooks() or either setter: locking the
// same std::mutex again from that thread deadlocks.
void tavo_backup_hooks_update(const std::function<void(tavo_backup_hooks &)> &edit) {
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

// ---------------------------------------------------------------- jobs

namespace {

// The worker of a job that holds the lock; the lock is freed when no thread can be made.
int job_thread_start(std::function<void()> fn, const char *name) {
    // The caller already holds the job lock; only a failed create frees it here, otherwise the
    // worker does.
    int r = hooks().thread_create(std::move(fn), name);
    if (r != 0) {
        TAVO_LOGW("%s not started: %d", name, r);
        release_lock();
        return -1;
    }
    return 0;
}

}  // namespace

// Returns -1 when another job holds the lock and 0 once the worker is started; the result of the
// backup itself is only published.
int tavo_backup_nblocking(int kind) {
    if (!take_lock(JOB_BACKUP)) {
        TAVO_LOGW("host is backuping,not handling");
        return -1;
    }
    return job_thread_start([kind] { host_backup_oper_thread(kind); }, "host_backup_oper_thread");
}

int tavo_sd_restore_nblocking(int type, int touch) {
    // This status stays true from the restore's start until its end, so a second restore is
    // refused here before the lock is tried.
    if (product_get_resotre_status()) {
        TAVO_LOGW("it's restoring now!!");
        return -1;
    }
    if (!take_lock(JOB_RESTORE)) {
        TAVO_LOGW("restore busy");
        return -1;
    }
    const restore_params_t p{type, touch};
    return job_thread_start([p] { host_restore_oper_thread(p); }, "host_restore_oper_thread");
}

bool tavo_backup_job_running() {
    return g_job.load() != JOB_NONE;
}

backup_state_t get_backup_status() {
    return backup_state_t(g_backup_state.load());
}

int set_restore_file_id(int id) {
    std::lock_guard lk(g_mu);
    g_cloud.id = id;
    return 0;
}

int set_restore_file_mac(const char *mac) {
    if (!mac) return -2;
    std::lock_guard lk(g_mu);
    // Copies at most 16 characters, also bounded by the field's size.
    std::snprintf(g_cloud.hostMac, sizeof g_cloud.hostMac, "%.16s", mac);
    return 0;
}

int set_restore_file_download_flag(const char *env) {
    if (!env) return -2;
    std::lock_guard lk(g_mu);
    // A value too long for the field empties it instead of keeping the earlier value, and returns
    // -1.
    if (std::strlen(env) >= sizeof g_cloud.download_env) {
        TAVO_LOGW("download env %s refused: too long", env);
        g_cloud.download_env[0] = '\0';
        return -1;
    }
    std::snprintf(g_cloud.download_env, sizeof g_cloud.download_env, "%s", env);
    return 0;
}

int set_restore_touch_flag(int v) {
    std::lock_guard lk(g_mu);
    g_restore_touch = v;
    return 0;
}

int get_restore_touch_flag() {
    std::lock_guard lk(g_mu);
    return g_restore_touch;
}

int get_restore_file_id() {
    std::lock_guard lk(g_mu);
    return g_cloud.id;
}

namespace tavo_backup_detail {
cloud_restore_data_t cloud_data() {
    std::lock_guard lk(g_mu);
    return g_cloud;
}
}  // namespace tavo_backup_detail

int host_data_file_upload_block(int compress) {
    // exchange returns the old value, so a second concurrent caller sees true and gets -1.
    if (g_uploading.exchange(true)) {
        TAVO_LOGW("It's uploading!!!");
        return -1;
    }
    struct clear_t {
        ~clear_t() { g_uploading = false; }
    } clear;
    // Nothing is uploaded unless the cloud backup switch is exactly 1.
    const int sw = product_get_cloud_backup_sw();
    if (sw != 1) {
        TAVO_LOGI("host cloudBckupSw is %d", sw);
        return -1;
    }
    char name[64] = {};
    if (compress) {
        // Here filename_backup_create signals failure with 0.
        if (filename_backup_create(name, sizeof name) == 0 || host_file_compress(name) != 0) {
            TAVO_LOGW("compress failed!");
            return -1;
        }
    }
    // The file uploaded is the newest with the backup suffix in the directory, whether or not it
    // was just created.
    if (file_filter_newest(TAVO_BACKUP_DIR, TAVO_BACKUP_SUFFIX, name, sizeof name, 1) == 0) {
        TAVO_LOGI("Get upload file name failed");
        return -1;
    }
    const std::string path = std::string(TAVO_BACKUP_DIR) + name;
    if (https_upload_host_gzfile(path.c_str()) != 0) {
        TAVO_LOGW("webBackup failed");
        return -1;
    }
    TAVO_LOGI("webBackup success");
    return 0;
}

// ---------------------------------------------------------------- schedules

int backup_slot_set(int wday, int hour, int min) {
    // The ranges follow struct tm: weekday 0-6, hour 0-23, minute 0-59; a refused slot leaves the
    // old one in place.
    if (wday < 0 || wday > 6 || hour < 0 || hour > 23 || min < 0 || min > 59) {
        TAVO_LOGW("backup slot %d %d:%d refused", wday, hour, min);
        return -1;
    }
    {
        std::lock_guard lk(g_mu);
        g_slot = {wday, hour, min};
        g_slot_set = true;
    }
    TAVO_LOGI("backup slot: week %d, %02d:%02d", wday, hour, min);
    // Recomputes the shown backup time for the next day at the new hour and minute and stores it
    // as the cloud backup time.
    refresh_cloud_backup_time(tavo_clock_now(), 0, 1, 0, 0);
    return 0;
}

backup_data_time_t backup_slot_get() {
    std::lock_guard lk(g_mu);
    return g_slot;
}

// Returns 1 and publishes the backup key event in the single minute whose local weekday, hour and
// minute equal the slot; 0 otherwise.
int backup_slot_check(time_t now) {
    const struct tm t = tavo_clock_local_at(now);
    {
        std::lock_guard lk(g_mu);
        if (!g_slot_set || t.tm_wday != g_slot.weekday || t.tm_hour != g_slot.hourdate ||
            t.tm_min != g_slot.mindate || g_slot_fired_minute == minute_of(now))
            return 0;
        g_slot_fired_minute = minute_of(now);
    }
    TAVO_LOGI("weekly backup slot");
    if (hooks().key_backup_publish() != 0) TAVO_LOGW("backup key event not published");
    return 1;
}

// Fires at the slot's hour and minute on each of the six other weekdays: with a Monday 03:10 slot
// it checks Tuesday to Sunday at 03:10. A pending cloud request wins over rerunning a failed
// backup.
int backup_catchup_check(time_t now) {
    const struct tm t = tavo_clock_local_at(now);
    {
        std::lock_guard lk(g_mu);
        if (!g_slot_set || t.tm_wday == g_slot.weekday || t.tm_hour != g_slot.hourdate ||
            t.tm_min != g_slot.mindate || g_catchup_fired_minute == minute_of(now))
            return 0;
        g_catchup_fired_minute = minute_of(now);
    }
    if (g_flag_backup_cmd.exchange(0)) {
        TAVO_LOGI("cloud asked for a backup");
        if (hooks().key_backup_publish() != 0) TAVO_LOGW("backup key event not published");
        return 1;
    }
    if (g_last_web_status.load() == WEBFAIL) {
        TAVO_LOGI("last cloud backup failed: backup again");
        // Starts the upload job directly instead of publishing the key event; if another job holds
        // the lock it is skipped, and WEBFAIL stays for the next day.
        tavo_backup_nblocking(2);
        return 1;
    }
    return 0;
}

// Unless onlyRefreshBackupTime is set, the time becomes the slot's hour and minute, 30 s past, one
// day ahead (seven when isCycleRefresh); the slot's weekday is not used. Example: Wednesday 14:00
// with a 03:10 slot gives Thursday 03:10:30.
time_t refresh_cloud_backup_time(time_t current_time, int isCycleRefresh, int refreshCloudTimeFlag,
                                 int onlyRefreshBackupTime, int retain) {
    time_t t = current_time;
    if (!onlyRefreshBackupTime) {
        const backup_data_time_t slot = backup_slot_get();
        // Days are added before the local conversion, and the hour and minute are then
        // overwritten, so only the date of that instant is kept.
        struct tm l = tavo_clock_local_at(current_time + (isCycleRefresh ? 7 : 1) * 86400L);
        l.tm_hour = slot.hourdate;
        l.tm_min = slot.mindate;
        l.tm_sec = 30;
        t = tavo_clock_epoch_of(l);
    }
    const struct tm l = tavo_clock_local_at(t);
    char text[128];
    // The text covers the hour and the next one, so hour 23 reads "23时-24时".
    std::snprintf(text, sizeof text, "%d年%d月%d日%d时-%d时", l.tm_year + 1900, l.tm_mon + 1,
                  l.tm_mday, l.tm_hour, l.tm_hour + 1);
    product_set_cloud_backup_timer(text);
    if (retain && hooks().cbackup_restart_publish() != 0)
        TAVO_LOGW("cloud backup settings not published");
    if (refreshCloudTimeFlag) {
        std::lock_guard lk(g_mu);
        g_cloud_backup_time = t;
    }
    // Republishes the host status with the current download status after each refresh.
    host_mqtt_status(product_get_restore_download(), 0);
    return t;
}

time_t get_cloud_backup_time() {
    std::lock_guard lk(g_mu);
    return g_cloud_backup_time;
}

void backup_cmd_handle(const char *, const char *data) {
    // The outer message must hold a numeric "i"; a nonzero one selects the default key, falling
    // back to TAVO_DEFAULT_KEY when that is empty, and 0 the random key.
    tavo_cjson_ptr msg(data ? cJSON_Parse(data) : nullptr);
    const cJSON *i = msg ? cJSON_GetObjectItemCaseSensitive(msg.get(), "i") : nullptr;
    if (!cJSON_IsNumber(i)) {
        TAVO_LOGW("i of backup_cmd_handle is not a number");
        return;
    }
    const char *key = i->valueint != 0 ? product_get_default_key() : product_get_random_key();
    if (i->valueint != 0 && (!key || !*key)) key = TAVO_DEFAULT_KEY;
    // The packed content is opened with that key; a null result ends the handling silently.
    tavo_cjson_ptr plain = local_mqtt_get_pack_str(data, key, 1);
    if (!plain) return;
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(plain.get(), "cols");
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(plain.get(), "dat");
    if (!cols || !dat) {
        TAVO_LOGW("cols_json or dat_json of backup_cmd_handle is NULL");
        return;
    }
    // Only the first element of each array is used; a non-array or non-string leaves the pointer
    // null.
    const char *col =
        cJSON_GetStringValue(cJSON_IsArray(cols) ? cJSON_GetArrayItem(cols, 0) : nullptr);
    const char *val =
        cJSON_GetStringValue(cJSON_IsArray(dat) ? cJSON_GetArrayItem(dat, 0) : nullptr);
    if (!col || !val) {
        TAVO_LOGW("cols[0] or dat[0] of backup_cmd_handle is not a text");
        return;
    }
    if (std::strcmp(col, "webBackup") == 0) {
        // Any value other than "success" counts as a failure.
        g_last_web_status = std::strcmp(val, "success") == 0 ? INITIAL : WEBFAIL;
        TAVO_LOGI("webBackup: %s", val);
    }
    // The value is tested whatever the column is; "need" republishes the backup time retained and
    // marks a request for the next catch-up check.
    if (std::strcmp(val, "need") == 0) {
        refresh_cloud_backup_time(tavo_clock_now(), 0, 0, 0, 1);
        g_flag_backup_cmd = 1;
    } else if (std::strcmp(val, "ok") == 0) {
        g_flag_backup_cmd = 0;
    }
}

int get_flag_backup_cmd() {
    return g_flag_backup_cmd.load();
}

backup_status_t get_last_web_backup_status() {
    return backup_status_t(g_last_web_status.load());
}

// ---------------------------------------------------------------- start-up

namespace {

// Adds `check` to the jobs of the minute thread, starting the thread with the first job.
int minute_job_start(const char *name, int (*check)(time_t)) {
    std::lock_guard lk(g_thr_mu);
    g_thr_stop = false;
    if (std::find(g_minute_jobs.begin(), g_minute_jobs.end(), check) == g_minute_jobs.end())
        g_minute_jobs.push_back(check);
    if (g_minute_thread.joinable()) {
        TAVO_LOGI("%s runs on the backup minute thread", name);
        return 0;
    }
    const int err = tavo_thread_start(g_minute_thread, "backup_minute", [] {
        // The job list is copied and run outside g_thr_mu, so a job may register jobs or poke
        // without deadlocking.
        while (wait_next_minute()) {
            std::vector<int (*)(time_t)> jobs;
            {
                std::lock_guard lk(g_thr_mu);
                jobs = g_minute_jobs;
            }
            const time_t now = tavo_clock_now();
            for (auto job : jobs) job(now);
        }
    });
    // When the thread cannot start, the whole list is emptied so a later call starts from an empty
    // list.
    if (err != 0) {
        g_minute_jobs.clear();
        return err;
    }
    TAVO_LOGI("%s runs on the backup minute thread", name);
    return 0;
}

}  // namespace

int backup_service_func() {
    // restore_swap_recover runs before the subscription that lets new /host commands arrive.
    restore_swap_recover();
    if (hooks().host_subscribe() != 0) {
        TAVO_LOGW("/host subscription of backup_0 failed");
        return -1;
    }
    return minute_job_start("time_send_backup_event", backup_catchup_check);
}

int http_so_and_host_pthread() {
    return minute_job_start("http_service_all", backup_slot_check);
}

// Wakes the minute thread to run every job at once; the fired-minute checks keep a job from firing
// twice in one minute.
void tavo_backup_minute_poke() {
    {
        std::lock_guard lk(g_thr_mu);
        g_thr_poke = true;
    }
    g_thr_cv.notify_all();
}

void tavo_backup_service_stop() {
    {
        std::lock_guard lk(g_thr_mu);
        g_thr_stop = true;
    }
    g_thr_cv.notify_all();
    // Joined after the stop flag is set and the thread woken, so at most the jobs in progress
    // finish before it returns.
    if (g_minute_thread.joinable()) g_minute_thread.join();
    std::lock_guard lk(g_thr_mu);
    g_minute_jobs.clear();
}
