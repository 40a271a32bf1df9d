/*
 * Provides thread creation helpers, a liveness table and a bounded single-thread worker. Both
 * creation paths cut thread names to the kernel's 15 characters and log their result. A thread
 * registers in the liveness table with an idle probe and calls tavo_liveness_beat as it makes
 * progress. A periodic tavo_liveness_check then names the threads that had work across two checks
 * without a beat. tavo_worker runs posted jobs one at a time on its own thread, refuses jobs
 * beyond its limit and merges waiting jobs that share a key.
 */
#include "tavo_sys.h"

#include <sys/times.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "tavo_log.h"

namespace {

void set_name(pthread_t t, const char *name) {
    if (!name) return;
    // the kernel keeps 15 characters and refuses longer names
    std::string shortName(name, strnlen(name, 15));
    pthread_setname_np(t, shortName.c_str());
}

void *run_function(void *arg) {
    // Takes ownership of the heap function made by the std::function overload and frees it once it
    // has run.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()> *>(arg));
    (*fn)();
    return nullptr;
}

const char *show(const char *name) {
    return name ? name : "";
}

}  // namespace

unsigned long tavo_get_ticks() {
    struct tms t {};
    return static_cast<unsigned long>(times(&t));
}

int tavo_pthread_create_detach(pthread_t *thread, const pthread_attr_t *attributes,
                               void *(*function)(void *), void *argument, const char *name) {
    TAVO_CHECK_ARG(function);
    pthread_t t{};
    int err = pthread_create(&t, attributes, function, argument);
    if (err != 0) {
        TAVO_LOGW("create %s thread failed!!!", show(name));
        return err;
    }
    set_name(t, name);
    TAVO_LOGI("create %s thread success,pid is [%ld]", show(name), static_cast<long>(t));
    // The handle is stored only after detaching, so the caller cannot join the thread.
    pthread_detach(t);
    if (thread) *thread = t;
    return 0;
}

int tavo_pthread_create_detach(pthread_t *thread, const pthread_attr_t *attributes,
                               std::function<void()> function, const char *name) {
    TAVO_CHECK_ARG(function);
    auto fn = std::make_unique<std::function<void()>>(std::move(function));
    int err = tavo_pthread_create_detach(thread, attributes, run_function, fn.get(), name);
    // On failure the unique_ptr still owns the function and frees it here.
    if (err == 0) fn.release();  // the thread owns it now
    return err;
}

int tavo_thread_start(std::thread &out, const char *name, std::function<void()> function) {
    TAVO_CHECK_ARG(function);
    try {
        out = std::thread(std::move(function));
    } catch (const std::system_error &e) {
        TAVO_LOGW("create %s thread failed!!!", show(name));
        // Returns the error code carried by the exception, or -1 when that code is 0.
        return e.code().value() ? e.code().value() : -1;
    }
    set_name(out.native_handle(), name);
    TAVO_LOGI("create %s thread success,pid is [%ld]", show(name),
              static_cast<long>(out.native_handle()));
    return 0;
}

// ---------------------------------------------------------------- liveness

namespace {

struct liveness_entry {
    int id;
    std::string name;
    std::function<bool()> idle;
    uint64_t beats = 0;      // written under the table lock
    uint64_t last_seen = 0;  // beats at the previous check
    bool was_busy = false;   // had work and no beat at the previous check
};

struct liveness_table {
    std::mutex mu;
    int next_id = 1;
    std::vector<liveness_entry> entries;
};

liveness_table &liveness() {
    static auto *t = new liveness_table;  // outlives detached threads at exit
    return *t;
}

}  // namespace

int tavo_liveness_add(const char *name, std::function<bool()> idle) {
    auto &t = liveness();
    std::lock_guard lk(t.mu);
    // Ids only grow, so an id that was removed is never handed out again.
    const int id = t.next_id++;
    t.entries.push_back({id, show(name), std::move(idle)});
    return id;
}

void tavo_liveness_remove(int id) {
    auto &t = liveness();
    std::lock_guard lk(t.mu);
    // Removing an unknown id does nothing.
    std::erase_if(t.entries, [id](const liveness_entry &e) { return e.id == id; });
}

void tavo_liveness_beat(int id) {
    auto &t = liveness();
    std::lock_guard lk(t.mu);
    for (auto &e : t.entries)
        if (e.id == id) ++e.beats;
}

std::vector<std::string> tavo_liveness_check() {
    auto &t = liveness();
    struct quiet_entry {
        int id;
        std::function<bool()> idle;
        bool busy = false;
    };
    std::vector<quiet_entry> quiet;
    {
        std::lock_guard lk(t.mu);
        for (auto &e : t.entries) {
            // The thread beat since the previous check, so it counts as moving and its busy mark
            // is cleared.
            if (e.beats != e.last_seen) {
                e.last_seen = e.beats;
                e.was_busy = false;
                continue;
            }
            // The probe is copied under the lock so it can be called after the lock is released.
            quiet.push_back({e.id, e.idle});
        }
    }
    // The idle probes take their own locks: asked outside the table lock.
    for (auto &q : quiet) q.busy = !q.idle || !q.idle();
    // Work that came in since the previous check may not have been taken yet: a thread is stuck
    // once it had work and did not move through a whole period.
    std::vector<std::string> stuck;
    std::lock_guard lk(t.mu);
    for (const auto &q : quiet)
        for (auto &e : t.entries) {
            // Skips entries removed while probing, and entries that beat during the probe.
            if (e.id != q.id || e.beats != e.last_seen) continue;
            // Suppose one check finds the thread busy without a beat, so was_busy becomes true. If
            // the next check again finds it busy without a beat, the thread is reported as stuck.
            // If it is idle at the second check, the mark is cleared instead.
            if (q.busy && e.was_busy) stuck.push_back(e.name);
            e.was_busy = q.busy;
        }
    return stuck;
}

// ---------------------------------------------------------------- bounded worker

struct tavo_worker::state {
    std::string name;
    size_t max;
    mutable std::mutex mu;
    std::condition_variable cv, done_cv;
    struct job {
        std::function<void()> fn;
        std::string key;
    };
    std::deque<job> jobs;
    bool running = false, stop = false;
    size_t dropped = 0;
    std::thread thread;
};

tavo_worker::tavo_worker(std::string name, size_t max) : s_(std::make_shared<state>()) {
    s_->name = std::move(name);
    s_->max = max;
    auto s = s_;
    // The thread holds its own shared copy of the state.
    tavo_thread_start(s_->thread, s_->name.c_str(), [s] {
        std::unique_lock lk(s->mu);
        for (;;) {
            s->cv.wait(lk, [&] { return s->stop || !s->jobs.empty(); });
            // Stop is tested before any job is taken, so jobs still waiting at destruction never
            // run.
            if (s->stop) return;
            auto j = std::move(s->jobs.front());
            s->jobs.pop_front();
            s->running = true;
            // The job runs without the lock, so post and pending do not wait for it.
            lk.unlock();
            j.fn();
            lk.lock();
            s->running = false;
            // Wakes drain so it can recheck whether the worker is idle.
            s->done_cv.notify_all();
        }
    });
}

tavo_worker::~tavo_worker() {
    {
        std::lock_guard lk(s_->mu);
        s_->stop = true;
    }
    s_->cv.notify_all();
    if (s_->thread.joinable()) s_->thread.join();
}

bool tavo_worker::post(const char *what, std::function<void()> job, const std::string &key) {
    size_t had_dropped = 0;
    {
        std::lock_guard lk(s_->mu);
        // A waiting job with the same key absorbs this post, which reports success. A job already
        // running does not count, and an empty key never merges.
        if (!key.empty())
            for (const auto &j : s_->jobs)
                if (j.key == key) return true;
        if (s_->jobs.size() >= s_->max) {
            // Only the first refusal in a run is logged; the next accepted post reports the total.
            if (s_->dropped++ == 0)
                TAVO_LOGW("%s: %zu jobs waiting, %s dropped", s_->name.c_str(), s_->max,
                          show(what));
            return false;
        }
        s_->jobs.push_back({std::move(job), key});
        // Takes the refusal count and resets it to 0 in the same step.
        std::swap(had_dropped, s_->dropped);
    }
    s_->cv.notify_one();
    // A single refusal was already logged when it happened, so only a count above 1 is reported.
    if (had_dropped > 1) TAVO_LOGW("%s: %zu jobs were dropped", s_->name.c_str(), had_dropped);
    return true;
}

size_t tavo_worker::pending() const {
    std::lock_guard lk(s_->mu);
    // The job being run counts as pending.
    return s_->jobs.size() + (s_->running ? 1 : 0);
}

bool tavo_worker::drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(s_->mu);
    // Returns true once the queue is empty and nothing is running, or false if the limit passes
    // first.
    return s_->done_cv.wait_for(lk, limit, [&] { return s_->jobs.empty() && !s_->running; });
}
