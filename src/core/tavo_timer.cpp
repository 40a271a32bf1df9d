#include "tavo_timer.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "tavo_log.h"
#include "tavo_sys.h"

namespace {

struct Slot {
    std::string name;
    tavo_ticktype_t fov = 0;     // ticks left until the next expiry
    tavo_ticktype_t period = 0;  // ticks
    uint8_t flag = 0;
    int state = TAVO_TIMER_FREE;
    std::function<void()> cb;
};

using tick_clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(TAVO_TIMER_TICK_MS);
// Ticks of the beat line's counter: the tick on which it passes this logs.
constexpr int kBeatTicks = 50;

std::mutex g_table_mu;
std::array<Slot, TAVO_TIMER_MAX> g_slots;

// Ticks run one at a time, whether from the tick thread or from a test.
std::mutex g_tick_mu;
int g_tick_count = 0;  // g_table_mu

// The tick thread sleeps through ticks on which nothing falls due: g_tick_base (table lock) is the
// boundary of the last tick counted, and the ticks passed since are counted (every running slot's
// count and the beat counter brought down) before the table changes or the next due tick runs.
// Only while the thread runs; tests that call tavo_timer_tick() themselves count every tick.
bool g_lazy = false;
tick_clock::time_point g_tick_base;
// Bumped after every change of the table, so the sleeping thread looks again.
uint64_t g_changes = 0;  // g_run_mu

// Tick thread lifecycle. g_life_mu serialises init/deinit; g_run_mu guards the flags.
std::mutex g_life_mu;
std::thread g_tick_thread;
std::mutex g_run_mu;
std::condition_variable g_run_cv;
bool g_stop = false;
bool g_running = false;

bool in_use(int id) {
    return id >= 0 && id < TAVO_TIMER_MAX && g_slots[id].state != TAVO_TIMER_FREE;
}

// Ticks from the last one counted to the next on which a slot fires or the beat counter passes;
// table lock held. 1 means the very next tick.
long ticks_to_due() {
    long due = kBeatTicks + 1 - g_tick_count;
    for (const Slot &s : g_slots)
        if (s.state == TAVO_TIMER_RUNNING) due = std::min(due, static_cast<long>(s.fov));
    return std::max(due, 1L);
}

// Counts up to `n` silent ticks (never the due one); table lock held.
void count_silent_ticks(long n) {
    n = std::min(n, ticks_to_due() - 1);
    if (n <= 0) return;
    for (Slot &s : g_slots)
        if (s.state == TAVO_TIMER_RUNNING) s.fov -= static_cast<tavo_ticktype_t>(n);
    g_tick_count += static_cast<int>(n);
    g_tick_base += n * kTick;
}

// Before a change of the table: the ticks that passed are counted first, so a slot (re)started
// now runs its full period from now, as with a tick every 100 ms. Table lock held.
void catch_up() {
    if (g_lazy) count_silent_ticks((tick_clock::now() - g_tick_base) / kTick);
}

// After a change of the table: the sleeping tick thread computes its next due tick again.
void table_changed() {
    {
        std::lock_guard lk(g_run_mu);
        ++g_changes;
    }
    g_run_cv.notify_all();
}

void tick_loop() {
    std::unique_lock lk(g_run_mu);
    while (!g_stop) {
        const uint64_t seen = g_changes;
        tick_clock::time_point due;
        long ticks;
        {
            std::lock_guard tl(g_table_mu);
            ticks = ticks_to_due();
            due = g_tick_base + ticks * kTick;
        }
        if (g_run_cv.wait_until(lk, due, [seen] { return g_stop || g_changes != seen; })) continue;
        lk.unlock();
        {
            // The due tick is counted as it starts: a callback that changes the table counts
            // only ticks after it.
            std::lock_guard tl(g_table_mu);
            count_silent_ticks(ticks - 1);
            g_tick_base += kTick;
            // After a stall (a slow callback, a suspended machine) missed ticks are dropped rather
            // than fired in a burst.
            auto now = tick_clock::now();
            if (g_tick_base + kTick < now) g_tick_base = now;
        }
        tavo_timer_tick();
        lk.lock();
    }
}

}  // namespace

void tavo_timer_tick() {
    std::lock_guard tick_lk(g_tick_mu);
    bool beat;
    {
        // the sleeping tick thread reads the count under the table lock
        std::lock_guard lk(g_table_mu);
        beat = ++g_tick_count > kBeatTicks;
        if (beat) g_tick_count = 0;
    }
    if (beat) {
        // Once when the tick is up, then hourly: the watchdog feed already shows it runs.
        static int beats = 0;  // the tick thread is the only caller
        if (beats++ % 720 == 0) TAVO_LOGI("this's tick tock at 5 seconds");
    }
    for (int i = 0; i < TAVO_TIMER_MAX; ++i) {
        std::function<void()> cb;
        std::string name;
        {
            std::lock_guard lk(g_table_mu);
            Slot &s = g_slots[i];
            if (s.state != TAVO_TIMER_RUNNING) continue;
            if (s.fov > 1) {
                --s.fov;
                continue;
            }
            if (s.flag == TAVO_TIMER_PERIODIC) {
                s.fov = s.period;
            } else {
                s.fov = 0;
                s.state = TAVO_TIMER_STOPPED;
            }
            cb = s.cb;
            name = s.name;
        }
        // Outside the lock: the callback may change the table, and its changes to later slots
        // take effect within this same tick.
        try {
            if (cb) cb();
        } catch (const std::exception &e) {
            TAVO_LOGW("timer %s callback failed: %s", name.c_str(), e.what());
        } catch (...) {
            TAVO_LOGW("timer %s callback failed", name.c_str());
        }
    }
}

int tavo_timer_init() {
    std::lock_guard life(g_life_mu);
    if (g_tick_thread.joinable()) {
        TAVO_LOGW("timer tick is already running");
        return -1;
    }
    {
        std::lock_guard lk(g_run_mu);
        g_stop = false;
        g_running = true;
    }
    {
        std::lock_guard lk(g_table_mu);
        g_lazy = true;
        g_tick_base = tick_clock::now();
    }
    if (tavo_thread_start(g_tick_thread, "tavo_timer_tick", tick_loop) != 0) {
        {
            std::lock_guard lk(g_table_mu);
            g_lazy = false;
        }
        std::lock_guard lk(g_run_mu);
        g_running = false;
        g_run_cv.notify_all();
        return -1;
    }
    tavo_time_refresh();
    tavo_timer_create("second_timer", std::function<void()>(tavo_time_refresh), 1000,
                      TAVO_TIMER_PERIODIC);
    return 0;
}

void tavo_timer_deinit() {
    std::lock_guard life(g_life_mu);
    if (g_tick_thread.joinable()) {
        if (g_tick_thread.get_id() == std::this_thread::get_id()) {
            TAVO_LOGW("timer tick cannot stop itself");
            return;
        }
        {
            std::lock_guard lk(g_run_mu);
            g_stop = true;
        }
        g_run_cv.notify_all();
        g_tick_thread.join();
    }
    {
        std::lock_guard lk(g_table_mu);
        for (auto &s : g_slots) s = Slot{};
        g_lazy = false;
    }
    {
        std::lock_guard lk(g_run_mu);
        g_running = false;
    }
    g_run_cv.notify_all();
}

void tavo_timer_park() {
    std::unique_lock lk(g_run_mu);
    g_run_cv.wait(lk, [] { return !g_running; });
}

int tavo_timer_create(const char *name, std::function<void()> cb, long period_ms, uint8_t flag) {
    TAVO_CHECK_ARG(name && *name);
    TAVO_CHECK_ARG(cb);
    long period = period_ms / TAVO_TIMER_TICK_MS;
    if (period < 1) {
        TAVO_LOGW("%ld msperiod is too small!", period_ms);
        return -1;
    }
    if (strlen(name) > TAVO_TIMER_NAME_MAX) {
        TAVO_LOGW("timer name %s is longer than %zu characters!", name, TAVO_TIMER_NAME_MAX);
        return -1;
    }
    std::unique_lock lk(g_table_mu);
    catch_up();
    int free_id = -1;
    for (int i = 0; i < TAVO_TIMER_MAX; ++i) {
        const Slot &s = g_slots[i];
        if (s.state != TAVO_TIMER_FREE && s.name == name) {
            TAVO_LOGW("timer %s is already exist!", name);
            return -1;
        }
        if (s.state == TAVO_TIMER_FREE && free_id < 0) free_id = i;
    }
    if (free_id < 0) {
        TAVO_LOGW("timer list is full!");
        return -1;
    }
    Slot &s = g_slots[free_id];
    s.name = name;
    s.fov = s.period = static_cast<tavo_ticktype_t>(period);
    s.flag = flag;
    s.cb = std::move(cb);
    s.state = TAVO_TIMER_RUNNING;
    lk.unlock();
    table_changed();
    return free_id;
}

int tavo_timer_create(const char *name, tavo_timer_cb_t cb, long period_ms, void *ctx,
                      uint8_t flag) {
    TAVO_CHECK_ARG(cb);
    return tavo_timer_create(name, std::function<void()>([cb, ctx] { cb(ctx); }), period_ms, flag);
}

namespace {

int set_state(int id, int state) {
    TAVO_LOGI("%s", "");
    {
        std::lock_guard lk(g_table_mu);
        if (!in_use(id)) {
            TAVO_LOGW("id %d timer is not exist!", id);
            return -1;
        }
        catch_up();
        g_slots[id].state = state;
        g_slots[id].fov = g_slots[id].period;
    }
    table_changed();
    return 0;
}

}  // namespace

int tavo_timer_start(int id) {
    return set_state(id, TAVO_TIMER_RUNNING);
}
int tavo_timer_stop(int id) {
    return set_state(id, TAVO_TIMER_STOPPED);
}

int tavo_timer_change(int id, long period_ms) {
    {
        std::lock_guard lk(g_table_mu);
        if (!in_use(id)) {
            TAVO_LOGW("id %d timer is not exist!", id);
            return -1;
        }
        long period = period_ms / TAVO_TIMER_TICK_MS;
        if (period < 1) {
            TAVO_LOGW("%ld msperiod is too small!", period_ms);
            return -1;
        }
        catch_up();
        Slot &s = g_slots[id];
        s.fov = s.period = static_cast<tavo_ticktype_t>(period);
        s.state = TAVO_TIMER_RUNNING;
    }
    table_changed();
    return 0;
}

long tavo_timer_get_period(int id) {
    std::lock_guard lk(g_table_mu);
    if (!in_use(id)) {
        TAVO_LOGW("id %d timer is not exist!", id);
        return -1;
    }
    return static_cast<long>(g_slots[id].period) * TAVO_TIMER_TICK_MS;
}

int tavo_timer_get_state(int id) {
    std::lock_guard lk(g_table_mu);
    if (!in_use(id)) {
        TAVO_LOGW("id %d timer is not exist!", id);
        return -1;
    }
    return g_slots[id].state;
}

int tavo_timer_delete(int *id) {
    TAVO_CHECK_ARG(id);
    std::lock_guard lk(g_table_mu);
    if (!in_use(*id)) {
        TAVO_LOGW("id %d timer is not exist!", *id);
        return -1;
    }
    catch_up();
    g_slots[*id] = Slot{};
    *id = -1;
    // A freed slot only makes the due tick later: the thread finds that out when it wakes.
    return 0;
}
