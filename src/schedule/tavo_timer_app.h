// User schedules: send a stored command to a device at a time of day, on chosen weekdays or once.
// The host keeps every schedule in memory in one list (devices, the switch groups of
// multi-switch devices, schedules), checks it every 20 s, runs due schedules through device
// control, works out their next run and tells the cloud about changes (events 4114 and 4115).
// All times are UTC+8 (core/tavo_clock.h).
//
// Missed minutes: a schedule runs when its next run is reached, not only in its exact minute, so
// a late check still runs it once within TIMER_APP_GRACE_S. A forward clock step of up to
// TIMER_APP_STEP_MAX_S widens that grace by the step (what was skipped runs once); a backward
// step recomputes every next run without repeating the minute that already ran. A schedule
// missed by more than that gets its next run recomputed. A schedule never runs twice for one
// minute and is never left with a next run in the past.
//
// Locking: one lock guards the list; every function here takes it itself. Device commands and
// event posts of a check are made after the lock is released.
#pragma once

#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "device/tavo_devlist.h"

typedef enum {
    SINGLE = 0,
    SUNDAY = 1,
    MONDAY = 2,
    TUESDAY = 4,
    WEDNESDAY = 8,
    THURSDAY = 16,
    FRIDAY = 32,
    SATURDAY = 64,
    WORKDAY = 31,
    EVERYDAY = 127,
    PDAY_MAX = 128,
} timer_valid_pday_t;

inline constexpr time_t TIMER_APP_PERIOD_MS = 20000;
inline constexpr time_t TIMER_APP_GRACE_S = 300;
inline constexpr time_t TIMER_APP_STEP_MAX_S = 3 * 3600;
// A wall-clock change beyond the monotonic clock's by more than this between two checks is a step.
inline constexpr time_t TIMER_APP_STEP_TOLERANCE_S = 30;
// Longest command text a schedule keeps.
inline constexpr size_t TIMER_APP_CMD_MAX = 1024;
inline constexpr int TIMER_APP_DEFAULT_MAX = 5;

struct tavo_date_t {
    int pday = 0;
    int hour = 0;
    int min = 0;
};

struct timer_node_t {
    int timer_id = 0;
    tavo_date_t date_config;
    struct tm date_actived {};      // not filled in
    struct tm date_active_next {};  // next run, UTC+8, seconds 0
    int enable = 0;
    std::string cmd;        // the command JSON: "opt" and "p"
    bool cmd_json = false;  // `cmd` parses as JSON (listed as JSON, else as a text)
    time_t next_run = 0;    // epoch seconds of date_active_next; 0 while disabled
    time_t last_run = 0;    // epoch seconds of the minute that last ran; 0 never
};

struct timer_multi_node_t {
    char switch_name[64] = {};
    int node_count = 0;
    int timers_max = 0;
    std::list<timer_node_t> node;
};

struct dev_timer_t {
    char mac[17] = {};
    int timer_count = 0;  // every schedule of the device
    int timers_max = 0;
    std::list<timer_node_t> node;  // single-switch device
    char isMultiSwitchNode = 0;
    std::list<timer_multi_node_t> multi_node;
};

struct timer_app_list_t {
    int dev_timer_count = 0;
    std::list<dev_timer_t> dev_timer_list;
    std::mutex oper_lock;
    // the previous check: wall seconds and monotonic milliseconds (clock step detection)
    bool checked = false;
    time_t last_wall = 0;
    int64_t last_mono_ms = 0;
};

// The process-wide list.
timer_app_list_t *timer_app_list_get();

int timer_app_list_init(timer_app_list_t *list);
int timer_app_list_lock(timer_app_list_t *list);
int timer_app_list_unlock(timer_app_list_t *list);

// A new schedule owning a copy of `action`; null for a null action, a pday of 128 or more, an
// hour outside 0..23, a minute outside 0..59 or an action longer than TIMER_APP_CMD_MAX.
std::unique_ptr<timer_node_t> timer_node_create(int tid, int pday, int hour, int min, int enable,
                                                const char *action);
// 0 added (its next run computed); -1 bad arguments, the other multi-switch kind or no switch
// name; -2 the id exists; -3 the device (or switch) is full. The node is dropped unless added.
int timer_node_Add(timer_app_list_t *list, std::unique_ptr<timer_node_t> node, const char *mac,
                   bool isMultiSwitch, int timers_max);
// 0 changed; -1 absent or invalid values.
int timer_node_Modify(timer_app_list_t *list, const char *mac, int tid, int pday, int hour, int min,
                      int enable, const char *action, bool isMultiSwitch);
// Deletes one schedule; 0 also when nothing matched. For a multi-switch device `action` names the
// switch; without it the id is deleted only when one switch holds it, else -1 and nothing goes.
int timer_app_delete(timer_app_list_t *list, const char *mac, int tid, bool isMultiSwitch,
                     const char *action = nullptr);
// Every schedule of the device (its empty entry stays), then the whole list (4115). 0 or -1.
int tavo_timer_app_empty(const char *mac);
// The "Timedat" text, or empty when no device has schedules.
std::string timer_app_list_get_Timedat(timer_app_list_t *list);
// Recomputes every next run from now (after the clock was calibrated or stepped back). A run
// missed within the grace is kept so the next check still makes it.
int timer_execute_time_refresh_all(timer_app_list_t *list);
// How many schedules the list holds.
size_t timer_app_count(timer_app_list_t *list);
// Empties the list (tests).
void timer_app_list_clear(timer_app_list_t *list);
// One check at the seam's now: runs what is due. Returns how many ran.
int timer_node_refresh(timer_app_list_t *list);

// The switch group name of a multi-switch command: from the first "Sw" of its "opt" printed
// compact up to, not including, the next "," (or "]"). Empty when there is none.
std::string get_timer_node_switch_name(const char *cmd);
// The model's maximum ("timers_max", 5 without it); -1 without configuration or entry.
int tavo_timer_max_quantity_get(const char *mid);

// Restores schedules from the stored "TimerInfo/<home>" event of the event store. The result of
// the last addition, or -1 when the message is missing or malformed.
int env_select_timerList_handle();
// Adds one restored schedule (restore paths). 0 or the refusal.
int timer_app_restore_add(const tavo_subdev_ptr &dev, int tid, int pday, int hour, int min,
                          int enable, const char *action, bool central_control);

// The checking thread, woken every 20 s by a periodic timer. 0, or -1 (the "fail" line).
int server_timer_app();
void server_timer_app_stop();

// ---- what the schedules reach outside (tests replace them; null restores the defaults)
struct timer_app_hooks {
    // the device command: product_subdev_ctrl_handle
    std::function<int(tavo_subdev_list *dev, const std::string &text)> device_ctrl;
    // event-loop posts 4114 / 4115 with a text
    std::function<int(uint32_t event, const std::string &text)> post;
};
void timer_app_hooks_set(timer_app_hooks hooks);

// ---- the host start record and the planned restart

// Minutes counted until the clock was first calibrated.
int get_host_run_minutes();
// One minute of the start record: counts while the clock is not calibrated; once it is, stores
// the start time and the weekly backup slot. Returns 1 once recorded.
int host_start_record_tick();
// One check of the planned restart at the seam's now. 1 when it rebooted the host.
int host_restart_check();
// The service thread's start: the restart check, the host-status timer thread, the start
// record and the home-host status publication. 0 or -1.
int app_info_server();
void app_info_server_stop();

struct app_info_hooks {
    std::function<int()> host_status_timer_start;
    std::function<int()> homeHost_status_publish;
    std::function<void(time_t start)> host_run_time_set;
    std::function<int()> cbackup_restart_publish;
    // the weekly backup slot and the cloud-backup time (backup service)
    std::function<int(int wday, int hour, int min)> backup_slot_set;
    std::function<bool()> backup_busy;
    std::function<void()> reboot;
};
void app_info_hooks_set(app_info_hooks hooks);

// Wires the schedules to the rest of the host: the timing commands, the "TimerInfo" restore and
// device removal of the inbound events, and the clock calibration. Start-up calls it once.
void timer_app_service_install();
