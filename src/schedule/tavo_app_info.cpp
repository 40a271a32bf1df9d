// The host start record and the planned restart, both driven by the timer tick.
#include <atomic>
#include <mutex>

#include "core/tavo_clock.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "tavo_timer_app.h"

namespace {

// Guards g_hooks and both timer ids. hooks() hands out a copy, so a hook can run without this lock
// being held.
std::mutex g_mu;
app_info_hooks g_hooks;
// Counts record ticks, one every START_RECORD_MS (60 s), while the clock is not calibrated. It
// therefore gives the minutes elapsed since the record timer started.
std::atomic<int> g_minutes{0};
// Set once the start time has been derived. It stops further record ticks and lets the restart
// check act, since only then is local time trusted.
std::atomic<bool> g_recorded{false};
// Set when a restart had to wait for a busy backup. Each restart check then retries reboot_now
// before anything else.
std::atomic<bool> g_reboot_pending{false};
// Starts at -1, so the first switch-off value read is always logged; after that, only a change
// back to off is logged.
std::atomic<int> g_last_sw{-1};
int g_restart_timer = -1;
int g_record_timer = -1;

app_info_hooks hooks() {
    std::lock_guard lk(g_mu);
    return g_hooks;
}

constexpr long RESTART_CHECK_MS = 30000;
constexpr long START_RECORD_MS = 60000;

// Defers the reboot while backup_busy reports true. The pending flag is cleared only when a reboot
// is actually issued, through the hook or the detached default.
void reboot_now() {
    auto h = hooks();
    if (h.backup_busy && h.backup_busy()) {
        TAVO_LOGI("backup is busy, the restart waits");
        g_reboot_pending = true;
        return;
    }
    g_reboot_pending = false;
    if (h.reboot)
        h.reboot();
    else
        tavo_reboot_detached();  // the check runs on the timer tick
}

}  // namespace

void app_info_hooks_set(app_info_hooks h) {
    std::lock_guard lk(g_mu);
    g_hooks = std::move(h);
}

int get_host_run_minutes() {
    return g_minutes.load();
}

// Returns 1 once the start has been recorded, which tells the timer callback to delete its timer,
// and 0 while calibration is awaited. Example: calibration arrives after 5 uncalibrated ticks, so
// g_minutes is 5 and start is now minus 300 s.
int host_start_record_tick() {
    if (g_recorded) return 1;
    if (product_get_time_calibration() != TAVO_TIME_CALIBRATED) {
        ++g_minutes;
        return 0;
    }
    // Calibrated on the very first tick: at least one minute is assumed.
    if (g_minutes < 1) g_minutes = 1;
    const time_t start = tavo_clock_now() - time_t(g_minutes.load()) * 60;
    auto h = hooks();
    if (h.host_run_time_set) h.host_run_time_set(start);
    const struct tm s = tavo_clock_local_at(start);
    TAVO_LOGI("host real start time is week%d- hour%d-minutes%d", s.tm_wday, s.tm_hour, s.tm_min);
    // The backup slot is the weekday after the start (Saturday 6 wraps to 0), the start hour
    // folded into 0-5, and the same minute. Example: a start on Tuesday (2) at 14:37 gives wday 3,
    // hour 2, min 37.
    const int wday = (s.tm_wday + 1) % 7, hour = s.tm_hour % 6, min = s.tm_min;
    TAVO_LOGI("host real upload time is week: %d,hour: %d,min:%d", wday, hour, min);
    if (h.backup_slot_set)
        h.backup_slot_set(wday, hour, min);
    else
        TAVO_LOGI("backup service not present: weekly backup slot not set");
    g_recorded = true;
    if (h.homeHost_status_publish) h.homeHost_status_publish();
    return 1;
}

int host_restart_check() {
    // While a reboot is pending, this returns 1 only once the reboot has been issued. A busy
    // backup keeps it at 0, with a retry every 30 s.
    if (g_reboot_pending) {
        reboot_now();
        return g_reboot_pending ? 0 : 1;
    }
    const int sw = product_get_restart_sw();
    if (!sw) {
        if (g_last_sw.exchange(sw) != sw) TAVO_LOGI("restart switch : %d", sw);
        return 0;
    }
    g_last_sw = sw;
    if (!g_recorded) return 0;  // the clock is not trusted yet
    const time_t now = tavo_clock_now();
    const struct tm n = tavo_clock_local_at(now);
    // Only an exact minute match restarts. Two 30 s checks can fall in one minute, but the first
    // moves the stored time at least a day ahead, so the second no longer matches.
    if (n.tm_mon + 1 != product_get_restart_time_info("month") ||
        n.tm_mday != product_get_restart_time_info("day") ||
        n.tm_hour != product_get_restart_time_info("hour") ||
        n.tm_min != product_get_restart_time_info("minutes"))
        return 0;
    TAVO_LOGI("host ready to restart and refresh next restart time .......");
    int days = product_get_restart_interval();
    if (days < 1) {
        TAVO_LOGW("restart interval %d is below one day, one day taken", days);
        days = 1;
    }
    // The next restart is days × 86400 s after now, stored in local time. Example: 3 Mar 02:15
    // with a 7-day interval gives 10 Mar 02:15. It is stored before rebooting so the same minute
    // cannot trigger again.
    const struct tm next = tavo_clock_local_at(now + time_t(days) * 86400);
    product_set_restart_time("month", next.tm_mon + 1);
    product_set_restart_time("day", next.tm_mday);
    product_set_restart_time("hour", next.tm_hour);
    product_set_restart_time("minutes", next.tm_min);
    auto h = hooks();
    if (h.cbackup_restart_publish)
        h.cbackup_restart_publish();
    else
        TAVO_LOGI("installer settings publication not present");
    reboot_now();
    return g_reboot_pending ? 0 : 1;
}

// Creates only the timers that are missing, so repeated calls are harmless. The record timer is
// not created again once the start has been recorded.
int app_info_server() {
    std::lock_guard lk(g_mu);
    if (g_restart_timer < 0)
        g_restart_timer = tavo_timer_create(
            "restart_check", [] { host_restart_check(); }, RESTART_CHECK_MS, TAVO_TIMER_PERIODIC);
    if (g_record_timer < 0 && !g_recorded)
        g_record_timer = tavo_timer_create(
            "host_start_record",
            [] {
                // A return of 1 means the start is recorded, and the timer deletes itself under
                // g_mu.
                if (host_start_record_tick() == 0) return;
                std::lock_guard l(g_mu);
                if (g_record_timer >= 0) tavo_timer_delete(&g_record_timer);
            },
            START_RECORD_MS, TAVO_TIMER_PERIODIC);
    // Fails when the restart timer is missing, or when the record timer is still needed but could
    // not be created.
    if (g_restart_timer < 0 || (!g_recorded && g_record_timer < 0)) {
        TAVO_LOGW("%s thread is fail!", "app_info_server");
        return -1;
    }
    TAVO_LOGI("%s thread is success!", "app_info_server");
    return 0;
}

void app_info_server_stop() {
    std::lock_guard lk(g_mu);
    if (g_restart_timer >= 0) tavo_timer_delete(&g_restart_timer);
    if (g_record_timer >= 0) tavo_timer_delete(&g_record_timer);
}
