/*
 * Turns the configuration key's input events into host actions through two threads. The input
 * thread reads the kernel input device, reopening it after errors with a growing pause, and queues
 * each level change with its steady-clock time. The key thread replays those changes on a virtual
 * 10-ms tick clock, feeding a debouncing state machine and a handler that acts on single taps,
 * bursts of taps and a 10-second hold. Ticks on which nothing can happen are added in bulk, so the
 * thread only wakes when an event arrives or a tick is due to act. Bursts lead to backup, pairing
 * or a reset broadcast, the hold to a factory reset and reboot, and results go out as "/key" and
 * "/host" events.
 */
#include "tavo_key.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/input.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/tavo_command.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "tavo_leds.h"
#include "tavo_panel.h"
#include "tavo_test_node.h"

// While true the handler ignores the key; in this file only a "/host" restore fail event and
// key_test_reset clear it.
std::atomic<bool> f_key_ctrl_lock{false};
// Armed by enter_ready_restore_state; cleared by exit_ready_restore_state or a burst of 1, 3 or 4
// taps.
std::atomic<bool> f_ready_restore{false};
// Armed by enter_ready_backup_state; cleared by exit_ready_backup_state, a burst of 1, 3 or 4
// taps, or the next burst end, which starts the backup.
std::atomic<bool> f_ready_backup{false};
// Set during the long-press reset and cleared on the next release, so that release does not
// acknowledge a failure.
std::atomic<bool> waiting_release{false};

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kTick = 10ms;
// Level changes waiting for the key thread; more is a stuck thread, and the oldest go.
constexpr size_t kEventsMax = 256;

// A level and the moment it was seen; times in the queue never go backwards.
struct LevelEvent {
    clk::time_point at;
    int level;
};

struct KeyInput {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<LevelEvent> events;
    // True while the queue stays full, so the drop warning is logged once per run of drops.
    bool dropping = false;
    std::atomic<int> level_now{KEY_LEVEL_LOW};  // the latest level read, for the 10-s hold
    bool started = false;
};

KeyInput &input() {
    static KeyInput *k = new KeyInput;  // the key threads run for the process's life
    return *k;
}

key_class &key_record() {
    static key_class *k = new key_class;
    return *k;
}

// Adds in 64 bits and caps at KEY_KEEP_MAX, so large bulk advances cannot overflow the int
// counter.
int sat_add(int a, int64_t b) {
    return int(std::min<int64_t>(int64_t(a) + b, KEY_KEEP_MAX));
}

bool pressed(const key_class *k) {
    return k->eleLevel.load() == KEY_LEVEL_HIGH;
}

// Opens KEY_OPER_LOG for append on every call; a failure is only logged.
void append_oper_log(const char *line) {
    std::ofstream f(tavo_path(KEY_OPER_LOG), std::ios::app);
    f << line << "\n";
    if (!f) TAVO_LOGW("%s: could not record \"%s\"", KEY_OPER_LOG, line);
}

void panel_sleep(int seconds) {
    std::this_thread::sleep_for(panel_second() * seconds);
}

// rm -r of every path matching one pattern (no shell: the pattern is expanded here).
void remove_matching(const std::string &pattern) {
    glob_t g{};
    // A pattern with no match makes glob fail, and then rm is not run at all.
    if (glob(tavo_path(pattern).c_str(), 0, nullptr, &g) == 0) {
        std::vector<std::string> argv = {"rm", "-r"};
        for (size_t i = 0; i < g.gl_pathc; ++i) argv.emplace_back(g.gl_pathv[i]);
        tavo_run_argv(argv);
    }
    globfree(&g);
}

void all_leds(bool on) {
    for (int i = 0; i < LED_COUNT; ++i) on ? led_open(i) : led_close(i);
}

// The file's existence alone enables the reset broadcast of 18 or more taps.
bool test_config_present() {
    return access(tavo_path(KEY_TEST_CONFIG).c_str(), F_OK) == 0;
}

// Runs on the key thread and blocks it, so the release is seen through level_now, which the input
// thread sets directly; no further ticks are processed before the reboot.
void long_press_reset(key_class *) {
    waiting_release = true;
    factory_reset();
    append_oper_log("reset");
    while (input().level_now.load() == KEY_LEVEL_HIGH) panel_sleep(1);
    TAVO_MLOG(LOGLEVEL_KEY, "======reset done,will reboot after 5s =======");
    panel_sleep(7);
    even_reset_done();
    tavo_reboot();
}

// Handles a finished burst of touch_continue_count taps. A burst right after ready-backup was
// armed starts the backup whatever its length. Otherwise 2 taps arm ready-backup, unless a ready
// state or a restore or backup LED event is active; 1, 3 or 4 disarm both ready states; 5 to 17
// start pairing; 18 or more, only with the test config present, broadcast a reset, then reset and
// reboot.
void idle_burst_end(key_class *k) {
    if (f_ready_backup) {
        enter_backup_state();
        f_ready_backup = false;
        k->touch_continue_count = 0;
        TAVO_MLOG(LOGLEVEL_KEY, "enter_backup_state....");
    }
    const int n = k->touch_continue_count;
    if (n == 2) {
        if (!f_ready_backup && !f_ready_restore && led_events_get(LED_SYS, HOST_RESTORING) < 0 &&
            led_events_get(LED_SYS, HOST_BACKUPING) < 0) {
            enter_ready_backup_state();
            k->touch_continue_count = 0;
        }
    } else if (n == 1 || n == 3 || n == 4) {
        f_ready_backup = false;
        f_ready_restore = false;
    } else if (n >= 5 && n <= 17) {
        k->touch_continue_count = 0;
        TAVO_MLOG(LOGLEVEL_KEY, "--------enter matching -------------");
        enter_pair_net_state();
    } else if (n >= 18 && test_config_present()) {
        k->touch_continue_count = 0;
        TAVO_MLOG(LOGLEVEL_KEY, "--------enter reset broadcast -------------");
        auto b = tavo_panel_hooks_get().lumaset_reset_broadcast;
        if (b)
            b();
        else
            TAVO_LOGI("lumaset reset broadcast not present");
        panel_sleep(3);
        factory_reset();
        append_oper_log("reset Broadcast");
        panel_sleep(1);
        tavo_reboot();
    }
}

// ---- the input thread

void push_level(int level, clk::time_point at) {
    KeyInput &in = input();
    // Stored before taking the lock so the long-press wait sees releases while the key thread is
    // blocked.
    in.level_now = level;
    std::lock_guard lk(in.mu);
    // Clamped to the newest queued time, so events replay in order even if a kernel stamp runs
    // early.
    if (!in.events.empty()) at = std::max(at, in.events.back().at);
    // At kEventsMax the oldest change is dropped to make room for the new one.
    if (in.events.size() >= kEventsMax) {
        if (!in.dropping) TAVO_LOGW("key events pile up (key thread stuck?): oldest dropped");
        in.dropping = true;
        in.events.pop_front();
    } else {
        in.dropping = false;
    }
    in.events.push_back({at, level});
    in.cv.notify_all();
}

// When an event happened on the steady clock: its own time stamp when it is plausible (the
// kernel stamps real events), else the moment it was read.
clk::time_point event_time(const struct input_event &ev) {
    // Kernel stamps are wall-clock, so the event's wall-clock age is subtracted from steady now:
    // an event stamped 30 ms before gettimeofday maps to now minus 30 ms. Ages below 0 or above 5
    // s, as after a clock change, fall back to now.
    const auto now = clk::now();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const int64_t now_us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    const int64_t ev_us = int64_t(ev.input_event_sec) * 1000000 + ev.input_event_usec;
    const int64_t age = now_us - ev_us;
    if (age < 0 || age > 5000000) return now;
    return now - std::chrono::microseconds(age);
}

void key_input_thread() {
    const std::string path = tavo_path(KEY_DEVICE_PATH);
    auto backoff = 100ms;
    bool complained = false;
    for (;;) {
        // Each failed open doubles the pause, from 100 ms up to 5 s, and warns only once until the
        // next successful open.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (!complained) TAVO_LOGW("key device %s: %s", path.c_str(), strerror(errno));
            complained = true;
            std::this_thread::sleep_for(backoff);
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, 5s);
            continue;
        }
        complained = false;
        key_record().fd = fd;
        unsigned char buf[sizeof(struct input_event) * 16];
        size_t have = 0;
        ssize_t n;
        for (;;) {
            // Reads into the space after any leftover partial record; only whole input_event
            // records are passed on, and the remainder is moved to the front for the next read.
            n = ::read(fd, buf + have, sizeof buf - have);
            if (n < 0 && errno == EINTR) continue;
            // End of file or any error other than EINTR closes the device, which is reopened after
            // the pause.
            if (n <= 0) break;
            have += size_t(n);
            size_t used = 0;
            for (; have - used >= sizeof(struct input_event); used += sizeof(struct input_event)) {
                struct input_event ev;
                std::memcpy(&ev, buf + used, sizeof ev);
                key_input_event(ev.type, ev.code, ev.value, event_time(ev));
            }
            std::memmove(buf, buf + used, have - used);
            have -= used;
            // A successful read resets the pause, so the next failure starts again at 100 ms.
            backoff = 100ms;
        }
        TAVO_MLOG(LOGLEVEL_KEY, "Failed to read (%s): reopening in %lld ms",
                  n == 0 ? "end of file" : strerror(errno),
                  static_cast<long long>(backoff.count()));
        key_record().fd = -1;
        ::close(fd);
        std::this_thread::sleep_for(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 5s);
    }
}

// ---- the key thread

void key_thread() {
    KeyInput &in = input();
    key_class *k = &key_record();
    const clk::time_point t0 = clk::now();
    int64_t done = 0;  // ticks run since t0
    // Tick index of a time: 125 ms after t0 is tick 12.
    auto tick_of = [&](clk::time_point t) { return int64_t((t - t0) / kTick); };
    // Never runs backwards: a target at or below done does nothing.
    auto run_to = [&](int64_t target) {
        if (target > done) key_advance(k, target - done);
        done = std::max(done, target);
    };
    for (;;) {
        std::deque<LevelEvent> events;
        {
            std::unique_lock lk(in.mu);
            if (in.events.empty()) {
                // With nothing queued, the thread waits for input, or, when q quiet ticks remain,
                // until the tick after them, the first that can change something. For example,
                // idle with one tap counted and keep 0 gives q 199, so it wakes 200 ticks (2 s) on
                // and the handler ends the burst.
                int64_t q = key_quiet_ticks(k);
                if (q < 0)
                    in.cv.wait(lk, [&] { return !in.events.empty(); });
                else
                    in.cv.wait_until(lk, t0 + kTick * (done + q + 1),
                                     [&] { return !in.events.empty(); });
            }
            // All queued changes are taken at once and handled without the lock.
            events.swap(in.events);
        }
        for (const auto &e : events) {
            // Ticks up to each change run with the old level; the new level applies from that tick
            // on.
            run_to(tick_of(e.at));
            k->eleLevel = e.level;
        }
        // Catches up to the present so the next wait deadline starts from the current tick.
        run_to(tick_of(clk::now()));
    }
}

}  // namespace

// One 10-ms step of the debounce. In READY_PRESS the key must stay down for six more ticks before
// PRESS. A single low tick in PRESS only moves to READY_RELEASE, and a down tick there returns to
// PRESS with the hold count intact. A second low tick ends the press, counts one tap and zeroes
// the count, and RELEASE lasts one tick before IDLE.
void key_state_update(key_class *k) {
    const bool down = pressed(k);
    switch (k->state) {
        case KEY_IDLE:
            if (down) {
                k->state = KEY_READY_PRESS;
                k->state_keep_times = 0;
                break;
            }
            // In idle the count measures quiet time; after 201 ticks an unfinished burst is
            // forgotten, unless a ready state is armed.
            k->state_keep_times = sat_add(k->state_keep_times, 1);
            if (k->touch_continue_count >= 1 && k->state_keep_times >= 201 && !f_ready_backup &&
                !f_ready_restore)
                k->touch_continue_count = 0;
            break;
        case KEY_READY_PRESS:
            if (!down) {
                k->state = KEY_IDLE;
                k->state_keep_times = 0;
            } else if (k->state_keep_times < 5) {
                ++k->state_keep_times;
            } else {
                k->state = KEY_PRESS;
                k->state_keep_times = 0;
            }
            break;
        case KEY_PRESS:
            if (down)
                k->state_keep_times = sat_add(k->state_keep_times, 1);
            else
                k->state = KEY_READY_RELEASE;
            break;
        case KEY_READY_RELEASE:
            if (down) {
                k->state = KEY_PRESS;
                k->state_keep_times = sat_add(k->state_keep_times, 1);
            } else {
                k->state = KEY_RELEASE;
                k->state_keep_times = 0;
                ++k->touch_continue_count;
            }
            break;
        case KEY_RELEASE:
            k->state = KEY_IDLE;
            TAVO_MLOG(LOGLEVEL_KEY, "touch one times!");
            break;
    }
}

// Called after every processed tick. In test mode the key only lights all LEDs while pressed and
// puts them out on release.
void configuration_key_handler(key_class *k) {
    if (f_key_ctrl_lock) return;
    const bool test = panel_test_mode();
    switch (k->state) {
        // The hold acts only on the tick where the count equals 1000, 10 s of ticks;
        // key_quiet_ticks makes sure that tick is processed.
        case KEY_PRESS:
            if (test)
                all_leds(true);
            else if (k->state_keep_times == 1000)
                long_press_reset(k);
            break;
        case KEY_RELEASE:
            if (test) {
                all_leds(false);
            } else if (!f_ready_backup && !f_ready_restore && !waiting_release &&
                       (led_events_get(LED_SYS, HOST_RESTORE_FAIL) >= 0 ||
                        led_events_get(LED_SYS, HOST_BACKUP_FAIL) >= 0)) {
                // A release while a restore or backup failure is shown only acknowledges it, and
                // the tap does not count toward a burst.
                led_events_queue_resolve_all(HOST_RESTORE_FAIL);
                led_events_queue_resolve_all(HOST_BACKUP_FAIL);
                k->touch_continue_count = 0;
            }
            // Cleared on every release, test mode included.
            waiting_release = false;
            break;
        case KEY_IDLE:
            // The burst ends once 200 quiet ticks (2 s) follow the last release.
            if (!test && k->touch_continue_count >= 1 && k->state_keep_times > 199)
                idle_burst_end(k);
            break;
        default:
            break;
    }
}

// Number of coming ticks on which a step would only raise state_keep_times and the handler would
// do nothing, or -1 when that holds for good; key_advance adds these in bulk. Idle with no taps
// and a hold past 1000 never act, and the other states act on their next tick.
int64_t key_quiet_ticks(const key_class *k) {
    const bool down = pressed(k);
    switch (k->state) {
        case KEY_IDLE:
            if (down) return 0;
            if (k->touch_continue_count == 0) return -1;
            // the burst ends when the count passes 199
            return std::max(0, 199 - k->state_keep_times);
        case KEY_PRESS:
            if (!down) return 0;
            // the 10-s hold acts once, when the count reaches 1000
            return k->state_keep_times < 1000 ? 999 - k->state_keep_times : -1;
        default:
            return 0;
    }
}

// Quiet ticks go into the counter in bulk, and each remaining tick gets a real update and handler
// call; key_quiet_ticks is asked again after each, since the state may have changed.
void key_advance(key_class *k, int64_t n) {
    while (n > 0) {
        int64_t q = key_quiet_ticks(k);
        int64_t bulk = q < 0 ? n : std::min(q, n);
        k->state_keep_times = sat_add(k->state_keep_times, bulk);
        n -= bulk;
        if (n > 0) {
            key_state_update(k);
            if (k->key_handle_func) k->key_handle_func(k);
            --n;
        }
    }
}

// Only EV_KEY events of KEY_CODE count; any non-zero value, autorepeat included, reads as pressed.
bool key_input_event(uint16_t type, uint16_t code, int32_t value, clk::time_point at) {
    if (type != EV_KEY || code != KEY_CODE) return false;
    push_level(value ? KEY_LEVEL_HIGH : KEY_LEVEL_LOW, at);
    return true;
}

// Entering factory mode stops udhcpc and sets fixed addresses on eth0 and eth1, with three-second
// pauses; exit only sets factory_exit_requested; a restore failure unlocks the key.
void key_host_event_handle(const std::string &col, const std::string &val) {
    if (col == "factory" && val == "enter") {
        TAVO_MLOG(LOGLEVEL_KEY, "进入厂测！！！！！！！！！！！！！");
        factory_mode_enter();
        test_node_init();
        tavo_stop_program("udhcpc");
        panel_sleep(3);
        tavo_run_argv({"ifconfig", "eth0", "192.168.0.100"});
        panel_sleep(3);
        tavo_run_argv({"ifconfig", "eth1", "172.21.43.200"});
    } else if (col == "factory" && val == "exit") {
        factory_exit_requested = true;
    } else if (col == "restore" && val == "fail") {
        f_key_ctrl_lock = false;
    }
}

// Starts once per process: later calls return 0 at once. The handler is set before the threads
// start, so the first tick already has it; "/host" payloads are decoded by the event_open hook and
// ignored without it.
int server_key() {
    KeyInput &in = input();
    {
        std::lock_guard lk(in.mu);
        if (in.started) return 0;
        in.started = true;
    }
    key_record().key_handle_func = configuration_key_handler;
    if (tavo_pthread_create_detach(nullptr, nullptr, key_input_thread, "key_input") != 0 ||
        tavo_pthread_create_detach(nullptr, nullptr, key_thread, "tavo_key") != 0)
        return -1;
    panel_subscribe("key_server", "/host", [](const char *, const char *payload) {
        std::string col, val;
        auto open = tavo_panel_hooks_get().event_open;
        if (open && open(payload, col, val)) key_host_event_handle(col, val);
    });
    return 0;
}

int enter_pair_net_state() {
    return panel_event_publish("/key", "key", "matching");
}
int enter_restore_state() {
    return panel_event_publish("/key", "key", "sdRestore");
}
// The flag is set whatever publishing returns.
int enter_ready_restore_state() {
    f_ready_restore = true;
    return panel_event_publish("/key", "key", "readyRestore");
}
int enter_backup_state() {
    return panel_event_publish("/key", "key", "backup");
}
int enter_ready_backup_state() {
    f_ready_backup = true;
    return panel_event_publish("/key", "key", "readyBackup");
}
int exit_backup_state() {
    return panel_event_publish("/host", "backup", "interrupt");
}
int exit_restore_state() {
    return panel_event_publish("/host", "restore", "interrupt");
}
// Only clears the flag; nothing is published.
int exit_ready_restore_state() {
    f_ready_restore = false;
    return 0;
}
int exit_ready_backup_state() {
    f_ready_backup = false;
    return 0;
}
int even_enter_reset() {
    return panel_event_publish("/key", "key", "reset");
}
int even_reset_done() {
    return panel_event_publish("/host", "reset", "done");
}

// Announces the reset, resets the LEDs, waits 5 panel seconds, then removes the matched database
// and device status files and clears the stored info; it does not reboot, so callers do that.
void factory_reset() {
    even_enter_reset();
    host_led_reset_api();
    TAVO_MLOG(LOGLEVEL_KEY, "the Home Host is ready to factory reset!!!!!!!!!!!!!!");
    panel_sleep(5);
    remove_matching("/data/homeassistant/*.db");
    remove_matching("/data/homeassistant/data/database/lumaset_*.db");
    remove_matching("/data/homeassistant/deviceStatus");
    remove_matching("/data/homeassistant/sqlite*.*");
    tavo_info_clear();
}

key_class &configuration_key() {
    return key_record();
}

// Returns the key record, the input level and all four flags to their start values for tests,
// leaving the threads and the queue alone.
void key_test_reset() {
    key_class &k = key_record();
    k.state = KEY_IDLE;
    k.touch_continue_count = 0;
    k.state_keep_times = 0;
    k.eleLevel = KEY_LEVEL_LOW;
    k.key_handle_func = configuration_key_handler;
    input().level_now = KEY_LEVEL_LOW;
    f_key_ctrl_lock = f_ready_restore = f_ready_backup = waiting_release = false;
}
