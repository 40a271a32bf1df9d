/*
 * Drives the five status LEDs from per-LED queues of host states. Producers add, resolve or remove
 * states under one recursive lock. On each tick, every LED starts the pattern of the head of its
 * highest non-empty priority level, and its control record steps the blink phases and writes 0 or
 * 1 to its brightness file. Ticks are counted from a clock rather than run every 10 ms: each
 * public call first catches up to the clock's current tick, skipping stretches where only phase
 * counters grow, and the LED thread sleeps until the next tick that can act or until a change
 * wakes it. Several pattern end callbacks resolve their own state or queue the next one, which is
 * how confirm windows, result displays and factory entry move on. server_leds must run first to
 * open the files, install the real writer and clock, and start the thread.
 */
#include "tavo_leds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "tavo_key.h"
#include "tavo_panel.h"

const char *const LED_PATHS[LED_COUNT] = {
    "/sys/class/leds/led_sys/brightness", "/sys/class/leds/led_core/brightness",
    "/sys/class/leds/led_CAN/brightness", "/sys/class/leds/led_485/brightness",
    "/sys/class/leds/led_net/brightness",
};

namespace {

using clk = std::chrono::steady_clock;
// One tick; real_clock counts ticks from the epoch, and leds_thread turns tick numbers back into
// wake-up times.
constexpr auto kTick = std::chrono::milliseconds(10);
// Counters stop here instead of wrapping after months of idle ticks.
constexpr int kKeepMax = 1 << 30;

// The control records and queues are touched only under mu, while lock_flag and auto_pairing are
// atomics because their setters write them without taking the lock.
struct Leds {
    // The LED configuration lock. Recursive: a pattern's end callback runs inside the tick and
    // may queue states again. It also guards the queues (the per-LED semaphores of old).
    std::recursive_mutex mu;
    std::condition_variable_any cv;
    // Set by every with_leds call and cleared by the LED thread before it computes its wake-up, so
    // a change made while it sleeps ends the wait and the sleep is recomputed.
    bool changed = false;
    led_class_t leds[LED_COUNT];
    led_events_t ev[LED_COUNT];
    int64_t tick_done = 0;  // last tick processed
    // Receives each level write as (led, value, tick); while unset, writes go nowhere.
    std::function<void(int, int, int64_t)> writer;
    // Returns the current tick; while unset, sync_locked does nothing, so ticks advance only
    // through the calls themselves.
    std::function<int64_t()> clock;
    std::atomic<bool> lock_flag{false};
    std::atomic<bool> auto_pairing{false};
    bool thread_started = false;
};

Leds &g() {
    static Leds *l = new Leds;  // lives for the process: the LED thread never ends
    return *l;
}

clk::time_point epoch() {
    static const clk::time_point t0 = clk::now();
    return t0;
}

// Whole ticks since the epoch; durations divide with truncation, so 25 ms after the epoch is tick
// 2.
int64_t real_clock() {
    return (clk::now() - epoch()) / kTick;
}

// Clamps at kKeepMax for the non-negative counts used here: (1<<30) - 1 plus 5 gives 1<<30, so
// keeping never wraps back into the small ranges that step tests.
int sat_add(int a, int64_t b) {
    return int(std::min<int64_t>(int64_t(a) + b, kKeepMax));
}

// Stamped tick_done + 1: during a tick the counter has not yet been advanced, and a write between
// ticks belongs to the next one.
void write_led(int i, int v) {
    Leds &s = g();
    if (s.writer) s.writer(i, v, s.tick_done + 1);
}

// ---- queues (caller holds the lock)

bool led_ok(int led) {
    return led >= 0 && led < LED_COUNT;
}

int find(const priority_queue &q, int state) {
    for (int i = 0; i < q.event_counts; ++i)
        if (q.items[i].type == state) return i;
    return -1;
}

// Shifts the tail left over idx and resets the vacated last slot to the default item; idx must be
// below event_counts.
void erase_at(priority_queue &q, int idx) {
    for (int i = idx; i + 1 < q.event_counts; ++i) q.items[i] = q.items[i + 1];
    q.items[--q.event_counts] = status_event_item_t{};
}

// Removes the state outright, whereas resolving only marks it; -1 for a bad LED, a state without a
// level or a state not queued.
int rm_locked(int led, int state) {
    int lvl = led_state_level(state);
    if (!led_ok(led) || lvl < 0) return -1;
    priority_queue &q = g().ev[led].queues[lvl];
    int idx = find(q, state);
    if (idx < 0) {
        TAVO_MLOG(LOGLEVEL_LED, "type %d isn't  exist", state);
        return -1;
    }
    erase_at(q, idx);
    TAVO_MLOG(LOGLEVEL_LED, "remove success,type %d  counts %d", state, q.event_counts);
    return 0;
}

// Puts the state at the head of its level as HANDLE_WAIT, so within a level the newest state runs
// first; a queued state moves to the head instead of being duplicated, and re-adding a resolved
// state revives it.
int add_locked(int led, int state) {
    if (!led_ok(led)) return -1;
    int lvl = led_state_level(state);
    if (lvl < 0) {
        TAVO_MLOG(LOGLEVEL_LED, "type %d is illegal", state);
        return -1;
    }
    led_events_t &e = g().ev[led];
    // These start-up states replace the whole level-0 queue with themselves alone, dropping
    // anything queued there.
    if (state <= HOST_STARTED) {
        priority_queue &q0 = e.queues[0];
        q0 = priority_queue{};
        q0.items[0] = {led_host_state_t(state), HANDLE_WAIT};
        q0.event_counts = 1;
        return 0;
    }
    // Family rule: adding one member first removes its siblings at whatever level each sits, so
    // pairing and unpaired never coexist, and a new restore or backup step clears the earlier
    // step, its confirm state and its exit state.
    auto remove_all = [&](std::initializer_list<int> states) {
        for (int s : states) {
            priority_queue &q = e.queues[led_state_level(s)];
            int idx = find(q, s);
            if (idx >= 0) erase_at(q, idx);
        }
    };
    switch (state) {
        case HOST_PAIRING:
        case HOST_UNPAIR:
            remove_all({HOST_UNPAIR, HOST_PAIRING});
            break;
        case HOST_RESTORING:
        case HOST_RESTORE_SUCCESS:
        case HOST_RESTORE_FAIL:
            remove_all({HOST_RESTORING, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL,
                        HOST_RESTORE_COMFIRM, HOST_RESTORE_EXIT});
            break;
        case HOST_BACKUPING:
        case HOST_BACKUP_SUCCESS:
        case HOST_BACKUP_FAIL:
            remove_all({HOST_BACKUPING, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL, HOST_BACKUP_COMFIRM,
                        HOST_BACKUP_EXIT});
            break;
        default:
            break;
    }
    priority_queue &q = e.queues[lvl];
    int idx = find(q, state);
    // A full level refuses only a new state; moving an existing one to the head still works.
    if (idx < 0 && q.event_counts >= LED_QUEUE_MAX) {
        TAVO_LOGW("led %d queue of level %d is full: state %d refused", led, lvl, state);
        return -1;
    }
    if (idx >= 0) {
        TAVO_MLOG(LOGLEVEL_LED, "repeat event %d type , at index %d", state, idx);
        // Items 0..idx-1 shift right over the old slot: [A, B, C] with C re-added becomes [C, A,
        // B].
        for (int i = idx; i > 0; --i) q.items[i] = q.items[i - 1];
    } else {
        for (int i = q.event_counts; i > 0; --i) q.items[i] = q.items[i - 1];
        ++q.event_counts;
        TAVO_MLOG(LOGLEVEL_LED, "new led event %d type , at index %d,led_index:%d,priority:%d",
                  state, 0, led, lvl);
    }
    q.items[0] = {led_host_state_t(state), HANDLE_WAIT};
    // The former head, now at index 1, is blocked if it was running, so its pattern restarts when
    // it returns to the head. When the state was already the head, index 1 never was the head and
    // is left alone.
    if (idx != 0 && q.event_counts > 1 && q.items[1].status == HANDLE_NOW)
        q.items[1].status = HANDLE_BLOCK;
    return 0;
}

// Only marks the state; queue_handler erases it once it is the head of the top level, so a done
// entry behind others stays in place until it surfaces.
int resolve_locked(int led, int state) {
    int lvl = led_state_level(state);
    if (!led_ok(led) || lvl < 0) return -1;
    priority_queue &q = g().ev[led].queues[lvl];
    int idx = find(q, state);
    if (idx < 0) {
        TAVO_MLOG(LOGLEVEL_LED, "event %d is unexist", state);
        return -1;
    }
    q.items[idx].status = HANDLE_DONE;
    TAVO_MLOG(LOGLEVEL_LED, "event %d is done", state);
    return 0;
}

void add_all_locked(int state) {
    for (int i = 0; i < LED_COUNT; ++i) add_locked(i, state);
}
void resolve_all_locked(int state) {
    for (int i = 0; i < LED_COUNT; ++i) resolve_locked(i, state);
}

// ---- patterns (caller holds the lock)

int set_blink_locked(int led, int on, int off, int times, std::function<void()> cb) {
    if (!led_ok(led)) {
        TAVO_MLOG(LOGLEVEL_LED, "[tavo_leds]led_set_blink:have no this led!index is %d", led);
        return -1;
    }
    // -1 loops; n > 0 counts n on phases.
    if (times == 0 || times < -1) return -1;
    led_class_t &l = g().leds[led];
    l.control = times == -1 ? LED_BLINK_LOOP : LED_BLINK_TIMES;
    l.blink_times = times;
    l.state = LED_ON;
    l.period = l.on_period = on;
    l.off_period = off;
    l.keeping = 0;
    // Any earlier callback is replaced without being called. The on phase is written at once
    // instead of waiting for the next step.
    l.cb = std::move(cb);
    write_led(led, 1);
    return 0;
}

int set_control_locked(int led, led_ctrl_t c) {
    if (!led_ok(led)) return -1;
    led_class_t &l = g().leds[led];
    // The same control again keeps the current phase. A new control restarts keeping at 0, so step
    // writes the level on its next five ticks.
    if (l.control == c) return 0;
    l.control = c;
    l.keeping = 0;
    l.period = 0;
    return 0;
}

void others_off(int keep) {
    for (int i = 0; i < LED_COUNT; ++i)
        if (i != keep) set_control_locked(i, LED_CLOSE);
}

// Re-enables pairing once a backup or restore result has been shown.
void match_change_by_backup_restore(int) {
    int m = product_get_match_status();
    // Only match statuses 4 and 5 are acted on: 4 becomes 0, 5 becomes 1, and pairing is requested
    // again on "/key".
    if (m != 4 && m != 5) return;
    product_set_match_status(m == 4 ? 0 : 1);
    panel_event_publish("/key", "key", "matching");
}

// End callback of the restore confirm blink, run when its 15 on phases complete. It leaves the
// ready-restore state, blinks CORE three times as the exit display, and queues HOST_RESTORE_EXIT,
// which this blink's callback resolves.
void cancel_restore() {
    exit_ready_restore_state();
    set_blink_locked(LED_CORE, 15, 15, 3, [] { resolve_all_locked(HOST_RESTORE_EXIT); });
    resolve_all_locked(HOST_RESTORE_COMFIRM);
    add_all_locked(HOST_RESTORE_EXIT);
}

// No blink here, unlike cancel_restore: HOST_BACKUP_EXIT's own pattern shows the exit and resolves
// it.
void cancel_backup() {
    exit_ready_backup_state();
    resolve_all_locked(HOST_BACKUP_COMFIRM);
    add_all_locked(HOST_BACKUP_EXIT);
}

void start_pattern(int state, int led) {
    // queue_handler has already marked the head running, so a head skipped here is not started
    // again until it is blocked or re-added.
    if (g().lock_flag) return;
    switch (state) {
        case HOST_POWEROFF:
        case HOST_SYS_START:
            for (int i = 0; i < LED_COUNT; ++i) set_control_locked(i, LED_CLOSE);
            break;
        case HOST_STARTING:
        case HOST_RESETING:
            // Each phase lasts period + 1 ticks, so 10/10 means 11 ticks on and 11 off, forever.
            set_blink_locked(led, 10, 10, -1, nullptr);
            break;
        case HOST_STARTED:
            // One 301-tick on phase, a 1-tick off phase, then the callback retires HOST_STARTED so
            // the next head can run.
            set_blink_locked(LED_SYS, 300, 0, 1, [] { resolve_locked(LED_SYS, HOST_STARTED); });
            break;
        case HOST_PAIRING:
            set_control_locked(LED_CORE, LED_CLOSE);
            set_blink_locked(LED_SYS, 100, 100, -1, nullptr);
            break;
        case HOST_RESTORE_COMFIRM:
            others_off(LED_CORE);
            set_blink_locked(LED_CORE, 10, 10, 15, cancel_restore);
            break;
        case HOST_BACKUP_COMFIRM:
            others_off(LED_CORE);
            set_blink_locked(LED_CORE, 100, 100, 5, cancel_backup);
            break;
        case HOST_RESTORING:
            others_off(LED_CORE);
            set_blink_locked(LED_CORE, 100, 100, -1, nullptr);
            break;
        case HOST_BACKUPING:
            others_off(LED_CORE);
            set_control_locked(LED_CORE, LED_OPEN);
            break;
        case HOST_UNPAIR:
            // exchange clears the arm, so only the first unpair after arming requests pairing;
            // later ones show the slow unpaired blink.
            if (g().auto_pairing.exchange(false)) {
                panel_event_publish("/key", "key", "matching");
            } else {
                set_control_locked(LED_CORE, LED_CLOSE);
                set_blink_locked(LED_SYS, 100, 500, -1, nullptr);
            }
            break;
        case HOST_RESTORE_SUCCESS:
            others_off(LED_CORE);
            set_blink_locked(LED_CORE, 300, 0, 1, nullptr);
            break;
        case HOST_BACKUP_SUCCESS:
        case HOST_RESTORE_FAIL:
        case HOST_BACKUP_FAIL: {
            const bool success = state == HOST_BACKUP_SUCCESS;
            others_off(LED_CORE);
            // Backup success blinks 3 times at 100/100, and both failures blink 150 times at
            // 10/10. The end callback retires the result and hands pairing back through
            // match_change_by_backup_restore.
            set_blink_locked(LED_CORE, success ? 100 : 10, success ? 100 : 10, success ? 3 : 150,
                             [state] {
                                 resolve_all_locked(state);
                                 match_change_by_backup_restore(0);
                             });
            break;
        }
        case HOST_ABNORMAL_SYSTEM:
            set_control_locked(LED_SYS, LED_OPEN);
            break;
        case HOST_ABNORMAL_NET:
            set_control_locked(LED_NET, LED_CLOSE);
            break;
        case HOST_ABNORMAL_CAN:
            set_blink_locked(LED_CAN, 10, 10, -1, nullptr);
            break;
        case HOST_ABNORMAL_485:
            set_blink_locked(LED_485, 10, 10, -1, nullptr);
            break;
        case HOST_NORMAL:
            // Each LED's own share: the system LED on, the others off. Touching the other LEDs
            // here would switch off what their higher states show.
            set_control_locked(led, led == LED_SYS ? LED_OPEN : LED_CLOSE);
            break;
        case HOST_FACTORY_ENTER:
            set_blink_locked(LED_SYS, 50, 50, 5, nullptr);
            // Both LEDs blink five times together; CORE's callback alone moves every LED from
            // factory entry to factory mode.
            set_blink_locked(LED_CORE, 50, 50, 5, [] {
                resolve_all_locked(HOST_FACTORY_ENTER);
                add_all_locked(HOST_FACTORY_MODE);
            });
            break;
        case HOST_FACTORY_MODE:
            g().lock_flag = false;
            break;
        // Nothing to start: cancel_restore starts the exit blink before queuing this state.
        case HOST_RESTORE_EXIT:
            break;
        case HOST_BACKUP_EXIT:
            others_off(LED_CORE);
            set_blink_locked(LED_CORE, 10, 10, 15, [] { resolve_all_locked(HOST_BACKUP_EXIT); });
            break;
        case HOST_CAN_UNPAIR:
            set_blink_locked(LED_CAN, 100, 100, -1, nullptr);
            break;
        case HOST_485_UNPAIR:
            set_blink_locked(LED_485, 100, 100, -1, nullptr);
            break;
        case HOST_CAN_NORMAL:
            set_control_locked(LED_CAN, LED_OPEN);
            break;
        case HOST_485_NORMAL:
            set_control_locked(LED_485, LED_OPEN);
            break;
        case HOST_NET_NORMAL:
            set_control_locked(LED_NET, LED_OPEN);
            break;
        case HOST_CAN_IDLE:
            set_control_locked(LED_CAN, LED_CLOSE);
            break;
        case HOST_485_IDLE:
            set_control_locked(LED_485, LED_CLOSE);
            break;
        default:
            break;
    }
}

// ---- the tick (caller holds the lock)

int top_level(const led_events_t &e) {
    // Level 0 is the highest priority, so the first non-empty queue wins.
    for (int l = 0; l < LED_PRIORITY_LEVELS; ++l)
        if (e.queues[l].event_counts > 0) return l;
    return -1;
}

// True when the next queue_handler would act: a new top level, or a head that is waiting, blocked
// or done.
bool handler_pending(int led) {
    const led_events_t &e = g().ev[led];
    int l = top_level(e);
    if (l < 0) return false;
    return l != e.running_level || e.queues[l].items[0].status != HANDLE_NOW;
}

void queue_handler() {
    for (int led = 0; led < LED_COUNT; ++led) {
        led_events_t &e = g().ev[led];
        int l = top_level(e);
        if (l < 0) {
            e.running_level = -1;
            continue;
        }
        // A higher level has arrived over a running lower one; the lower head is blocked, so its
        // pattern restarts when its level is on top again.
        if (e.running_level > l) {
            status_event_item_t &prev = e.queues[e.running_level].items[0];
            if (e.queues[e.running_level].event_counts > 0 && prev.status == HANDLE_NOW)
                prev.status = HANDLE_BLOCK;
        }
        e.running_level = l;
        priority_queue &q = e.queues[l];
        status_event_item_t &head = q.items[0];
        switch (head.status) {
            case HANDLE_WAIT:
            case HANDLE_BLOCK:
                head.status = HANDLE_NOW;
                start_pattern(head.type, led);
                break;
            case HANDLE_DONE:
                // The next head is started on the following tick, since handler_pending stays true
                // after this erase.
                erase_at(q, 0);
                break;
            default:
                break;
        }
    }
}

void step(int i, std::vector<std::function<void()>> &ended) {
    led_class_t &l = g().leds[i];
    switch (l.control) {
        case LED_CLOSE:
            // Steady controls write their level only on the five ticks with keeping 0 to 4 after a
            // change, then only count; closing also drops any leftover callback.
            if (l.keeping <= 4) {
                l.state = LED_OFF;
                write_led(i, 0);
            }
            l.cb = nullptr;
            break;
        case LED_OPEN:
            if (l.keeping <= 4) {
                l.state = LED_ON;
                write_led(i, 1);
            }
            break;
        case LED_BLINK_LOOP:
        case LED_BLINK_TIMES:
            // keeping runs 0..period without action, and the step that sees period + 1 toggles.
            if (l.keeping <= l.period) break;
            l.keeping = 0;
            if (l.state == LED_ON) {
                l.state = LED_OFF;
                write_led(i, 0);
                l.period = l.off_period;
            } else if (l.control == LED_BLINK_LOOP || --l.blink_times > 0) {
                l.state = LED_ON;
                write_led(i, 1);
                l.period = l.on_period;
            } else {
                l.control = LED_CLOSE;
                l.period = l.on_period = l.off_period = l.blink_times = 0;
                // The callback is moved out and cleared before it runs, so a callback that starts
                // a new blink on this LED keeps that blink's callback.
                if (l.cb) ended.push_back(std::move(l.cb));
                l.cb = nullptr;
            }
            break;
        default:
            break;
    }
    l.keeping = sat_add(l.keeping, 1);
}

void tick() {
    Leds &s = g();
    queue_handler();
    std::vector<std::function<void()>> ended;
    for (int i = 0; i < LED_COUNT; ++i) step(i, ended);
    // Callbacks run after every LED has stepped and the tick is counted, so their writes are
    // stamped for the next tick and their queue changes reach the next queue_handler.
    ++s.tick_done;
    for (auto &cb : ended) cb();
}

// Ticks ahead that change nothing but the phase counters; -1 for none within reach.
int64_t quiet_locked() {
    int64_t q = -1;
    auto take = [&](int64_t v) { q = q < 0 ? v : std::min(q, v); };
    for (int i = 0; i < LED_COUNT; ++i) {
        if (handler_pending(i)) return 0;
        const led_class_t &l = g().leds[i];
        switch (l.control) {
            case LED_CLOSE:
            case LED_OPEN:
                if (l.keeping <= 4) return 0;
                break;
            case LED_BLINK_LOOP:
            case LED_BLINK_TIMES:
                // Steps left that only count: period 10 and keeping 3 give 8, since steps with
                // keeping 3..10 do nothing and the ninth toggles. The minimum over LEDs wins; with
                // no blinking LED, q stays -1.
                take(std::max<int64_t>(0, int64_t(l.period) + 1 - l.keeping));
                break;
            default:
                break;
        }
    }
    return q;
}

void advance_locked(int64_t n) {
    Leds &s = g();
    while (n > 0) {
        int64_t q = quiet_locked();
        // For n 100 and q 8: 8 ticks are skipped in one addition, one real tick runs, and 91 are
        // left for the next round; q -1 skips all n at once.
        int64_t bulk = q < 0 ? n : std::min(q, n);
        if (bulk > 0) {
            // Adding bulk to every LED matches running bulk ticks, because within q steady LEDs
            // past keeping 4 and blinking ones short of their toggle only count.
            for (auto &l : s.leds) l.keeping = sat_add(l.keeping, bulk);
            s.tick_done += bulk;
            n -= bulk;
        }
        if (n > 0) {
            tick();
            --n;
        }
    }
}

void sync_locked() {
    Leds &s = g();
    if (!s.clock) return;
    int64_t now = s.clock();
    if (now > s.tick_done) advance_locked(now - s.tick_done);
}

// Brings the LEDs up to now, runs `fn` under the lock and wakes the LED thread.
template <typename F>
auto with_leds(F fn) {
    Leds &s = g();
    std::lock_guard lk(s.mu);
    // Catching up first makes the change land on the current tick. The thread cannot act on the
    // notify until the guard releases the lock after fn.
    sync_locked();
    s.changed = true;
    s.cv.notify_all();
    return fn();
}

void leds_thread() {
    Leds &s = g();
    std::unique_lock lk(s.mu);
    for (;;) {
        sync_locked();
        // changed is cleared only after catching up, so a call made during the wait sets it and
        // forces the wake-up to be recomputed.
        s.changed = false;
        int64_t q = quiet_locked();
        if (q < 0) {
            s.cv.wait(lk, [&] { return s.changed; });
        } else {
            // Wakes at the start of the first tick that can act: tick_done 500 and q 8 give 5090
            // ms after the epoch, where catch-up skips 8 ticks and runs the 509th.
            auto at = epoch() + kTick * (s.tick_done + q + 1);
            s.cv.wait_until(lk, at, [&] { return s.changed; });
        }
    }
}

void file_writer(int i, int v, int64_t) {
    int fd = g().leds[i].fd;
    if (fd < 0) return;
    // The tick argument is unused here; a failed write is logged and not retried.
    if (pwrite(fd, v ? "1" : "0", 1, 0) != 1)
        TAVO_MLOG(LOGLEVEL_LED, "led %s write failed: %s", g().leds[i].path.c_str(),
                  strerror(errno));
}

bool is(const std::string &a, const char *b) {
    return a == b;
}

}  // namespace

int led_state_level(int state) {
    static const signed char kLevel[31] = {0, 0, 0, 0, 0, 1, 2, 2, 2, 2, 3, 2, 2, 2, 2, 3,
                                           3, 3, 3, 6, 1, 1, 2, 2, 4, 4, 5, 5, 5, 5, 5};
    // States outside 0..30, HOST_EMPTY among them, have no level, and every queue operation treats
    // -1 as a refusal.
    return state >= 0 && state <= 30 ? kLevel[state] : -1;
}

int led_events_queue_add(int led, int state) {
    return with_leds([&] { return add_locked(led, state); });
}
int led_events_queue_rm(int led, int state) {
    return with_leds([&] { return rm_locked(led, state); });
}
int led_events_queue_resolve(int led, int state) {
    return with_leds([&] { return resolve_locked(led, state); });
}
int led_events_get(int led, int state) {
    return with_leds([&] {
        int lvl = led_state_level(state);
        // The index is within the state's own level queue, 0 meaning its head.
        return led_ok(led) && lvl >= 0 ? find(g().ev[led].queues[lvl], state) : -1;
    });
}
void led_events_queue_add_all(int state) {
    with_leds([&] { add_all_locked(state); });
}
void led_events_queue_resolve_all(int state) {
    with_leds([&] { resolve_all_locked(state); });
}

int led_set_blink(int led, int on_ticks, int off_ticks, int times, std::function<void()> cb) {
    return with_leds([&] { return set_blink_locked(led, on_ticks, off_ticks, times, cb); });
}
int led_open(int led) {
    return with_leds([&] { return set_control_locked(led, LED_OPEN); });
}
int led_close(int led) {
    return with_leds([&] { return set_control_locked(led, LED_CLOSE); });
}

void host_led_started_api() {
    // Both run in one lock, so no tick sees HOST_STARTING gone without HOST_NORMAL queued.
    with_leds([] {
        resolve_all_locked(HOST_STARTING);
        add_all_locked(HOST_NORMAL);
    });
}
void host_led_reset_api() {
    led_events_queue_add_all(HOST_RESETING);
}
void host_led_factory_enter_api() {
    led_events_queue_add_all(HOST_FACTORY_ENTER);
}
void host_led_factory_exit_api() {
    with_leds([] {
        resolve_all_locked(HOST_FACTORY_ENTER);
        resolve_all_locked(HOST_FACTORY_MODE);
    });
}
void host_backup_fail_interrupt_api() {
    led_events_queue_resolve_all(HOST_BACKUP_FAIL);
}
void host_restore_fail_interrupt_api() {
    led_events_queue_resolve_all(HOST_RESTORE_FAIL);
}
void host_led_lock_set(bool locked) {
    // Written without the lock; a pattern already running keeps running.
    g().lock_flag = locked;
}
void host_led_auto_pairing_arm(bool armed) {
    g().auto_pairing = armed;
}

void leds_event_handle(const char *topic, const std::string &col, const std::string &val) {
    if (!topic) return;
    const std::string t = topic;
    auto on_one = [](int led, int state, bool add) {
        with_leds([&] { add ? add_locked(led, state) : resolve_locked(led, state); });
    };
    if (t == "/key") {
        if (col != "key") return;
        if (is(val, "reset")) {
            TAVO_MLOG(LOGLEVEL_LED, "handle reset event!!");
            led_events_queue_add_all(HOST_RESETING);
        } else if (is(val, "matching")) {
            // Pairing requests are ignored in factory mode.
            if (status_factory_mode()) return;
            TAVO_MLOG(LOGLEVEL_LED, "handle matching event!!");
            on_one(LED_SYS, HOST_PAIRING, true);
        } else if (is(val, "backup")) {
            // Resolve and add share one lock, so no tick runs between them.
            with_leds([] {
                resolve_all_locked(HOST_BACKUP_COMFIRM);
                add_all_locked(HOST_BACKUPING);
            });
        } else if (is(val, "sdRestore") || is(val, "webRestore")) {
            with_leds([] {
                resolve_all_locked(HOST_RESTORE_COMFIRM);
                add_all_locked(HOST_RESTORING);
            });
        } else if (is(val, "readyRestore")) {
            led_events_queue_add_all(HOST_RESTORE_COMFIRM);
        } else if (is(val, "readyBackup")) {
            led_events_queue_add_all(HOST_BACKUP_COMFIRM);
        }
        return;
    }
    if (t != "/host") return;
    // One of four states of a bus LED; the other three are removed.
    auto bus_state = [&](int led, const int(&states)[4]) {
        // Any value other than fault, unpair or normal counts as idle.
        int pick = is(val, "fault") ? 0 : is(val, "unpair") ? 1 : is(val, "normal") ? 2 : 3;
        // Removing a state that is not queued only logs.
        with_leds([&] {
            add_locked(led, states[pick]);
            for (int k = 0; k < 4; ++k)
                if (k != pick) rm_locked(led, states[k]);
        });
    };
    if (is(col, "host")) {
        bool fault = is(val, "fault");
        TAVO_MLOG(LOGLEVEL_LED, "%s", fault ? "主机故障" : "主机运行正常");
        on_one(LED_SYS, HOST_ABNORMAL_SYSTEM, fault);
    } else if (is(col, "net")) {
        bool down = is(val, "unconnect");
        TAVO_MLOG(LOGLEVEL_LED, "%s", down ? "以太网未连通" : "以太网正常");
        on_one(LED_NET, HOST_ABNORMAL_NET, down);
    } else if (is(col, "matching")) {
        // For unmatch, add_locked itself drops HOST_PAIRING as part of the pairing family; other
        // values are ignored.
        if (is(val, "matched") || is(val, "success"))
            on_one(LED_SYS, HOST_PAIRING, false);
        else if (is(val, "unmatch"))
            on_one(LED_SYS, HOST_UNPAIR, true);
    } else if (is(col, "cannet")) {
        static const int kCan[4] = {HOST_ABNORMAL_CAN, HOST_CAN_UNPAIR, HOST_CAN_NORMAL,
                                    HOST_CAN_IDLE};
        bus_state(LED_CAN, kCan);
    } else if (is(col, "485net")) {
        static const int k485[4] = {HOST_ABNORMAL_485, HOST_485_UNPAIR, HOST_485_NORMAL,
                                    HOST_485_IDLE};
        bus_state(LED_485, k485);
    } else if (is(col, "backup")) {
        if (is(val, "success"))
            led_events_queue_add_all(HOST_BACKUP_SUCCESS);
        else if (is(val, "fail"))
            led_events_queue_add_all(HOST_BACKUP_FAIL);
        else if (is(val, "interrupt"))
            led_events_queue_resolve_all(HOST_BACKUP_FAIL);
    } else if (is(col, "restore")) {
        // Cleared before the result is queued, so the result pattern can start.
        g().lock_flag = false;
        if (is(val, "success"))
            led_events_queue_add_all(HOST_RESTORE_SUCCESS);
        else if (is(val, "fail"))
            led_events_queue_add_all(HOST_RESTORE_FAIL);
        else if (is(val, "interrupt"))
            led_events_queue_resolve_all(HOST_RESTORE_FAIL);
    } else if (is(col, "reset")) {
        // HOST_POWEROFF replaces each LED's level-0 queue and closes all LEDs when it runs.
        if (is(val, "done")) led_events_queue_add_all(HOST_POWEROFF);
    }
}

int server_leds() {
    Leds &s = g();
    {
        std::lock_guard lk(s.mu);
        // A second call returns at once; the files are opened and the records reset only until a
        // start succeeds.
        if (s.thread_started) return 0;
        for (int i = 0; i < LED_COUNT; ++i) {
            led_class_t &l = s.leds[i];
            l = led_class_t{};
            l.path = tavo_path(LED_PATHS[i]);
            // Written in place at offset 0: a kept stream would append to a plain file.
            l.fd = ::open(l.path.c_str(), O_WRONLY | O_CLOEXEC);
            if (l.fd < 0) TAVO_LOGW("leds driver file [%s] open failed", l.path.c_str());
            s.ev[i] = led_events_t{};
        }
        s.writer = file_writer;
        s.clock = real_clock;
        // Starting at the current clock keeps the first catch-up from replaying time before
        // start-up.
        s.tick_done = real_clock();
        // On failure thread_started stays false, so a later call repeats the set-up.
        if (tavo_pthread_create_detach(nullptr, nullptr, leds_thread, "tavo_leds") != 0) return -1;
        s.thread_started = true;
    }
    led_events_queue_add_all(HOST_STARTING);
    led_events_queue_add(LED_CAN, HOST_CAN_IDLE);
    led_events_queue_add(LED_485, HOST_485_IDLE);
    led_events_queue_add(LED_NET, HOST_NET_NORMAL);
    auto cb = [](const char *topic, const char *payload) {
        std::string col, val;
        // Without the hook, or when decoding fails, the event is dropped.
        auto open = tavo_panel_hooks_get().event_open;
        if (open && open(payload, col, val)) leds_event_handle(topic, col, val);
    };
    panel_subscribe("leds_server", "/key", cb);
    panel_subscribe("leds_server", "/host", cb);
    return 0;
}

void leds_test_reset(std::function<void(int, int, int64_t)> writer,
                     std::function<int64_t()> clock) {
    Leds &s = g();
    std::lock_guard lk(s.mu);
    for (int i = 0; i < LED_COUNT; ++i) {
        s.leds[i] = led_class_t{};
        s.ev[i] = led_events_t{};
    }
    s.writer = std::move(writer);
    s.clock = std::move(clock);
    // Ticks start at the test clock's value, or at 0 without one; they advance only inside
    // leds_sync and the other public calls.
    s.tick_done = s.clock ? s.clock() : 0;
    s.lock_flag = false;
    s.auto_pairing = false;
}

void leds_sync() {
    with_leds([] {});
}

led_class_t leds_snapshot(int led) {
    return with_leds([&] { return led_ok(led) ? g().leds[led] : led_class_t{}; });
}

led_events_t leds_queue_snapshot(int led) {
    return with_leds([&] { return led_ok(led) ? g().ev[led] : led_events_t{}; });
}

int64_t leds_quiet_ticks() {
    // Counted after catching up, so the result is relative to the clock's current tick.
    return with_leds([] { return quiet_locked(); });
}
