/*
 * Runs one thread that receives fixed-size messages from a System V message queue, decodes an
 * event number and context pointer from each, and calls whichever handler is current at that
 * moment. Init creates the queue, a Runner holding that thread's stop flag and liveness probe, and
 * the thread; deinit reverses this. g_queue is the shared "initialised" mark that send, room,
 * delay_send and tavo_event_loop read without locks. Deinit must set the stop flag before deleting
 * the queue, so the receive that fails on the deleted queue ends the thread instead of being
 * reported.
 */
#include "tavo_event_loop.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "tavo_log.h"
#include "tavo_queue.h"
#include "tavo_sys.h"
#include "tavo_timer.h"

namespace {

// Pause after each handled event; pause() cuts it short on stop, so deinit never waits it out.
constexpr auto kPace = std::chrono::milliseconds(50);
// After a failed receive: keeps a broken queue from flooding the diagnostics.
constexpr auto kFailurePause = std::chrono::seconds(1);

// encode and decode copy each field at its own offset, so the pointer must end inside the queue
// body.
static_assert(offsetof(tavo_event_loop_data_t, ctx) + sizeof(void *) <= TAVO_QUEUE_BODY_SIZE);

// One run of the event thread. The thread keeps its own reference, so a thread left behind by a
// deinit from inside the handler still sees its own stop flag after a new init.
struct Runner {
    int qid = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> handling{false};  // inside the handler (the watchdog's idle probe)
    // Id from tavo_liveness_add, used for each beat and for removal at deinit.
    int liveness = 0;
    std::mutex mu;
    std::condition_variable cv;

    // Sleeps `d` unless stopped meanwhile; false once stopped.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        // Setting stop under mu in deinit keeps the flag from changing between this predicate
        // check and the wait, so no notify is missed.
        return !cv.wait_for(lk, d, [this] { return stop.load(); });
    }
};

std::mutex g_life_mu;  // init / deinit
std::atomic<int> g_queue{-1};
std::atomic<tavo_event_handler_t> g_handler{nullptr};
std::shared_ptr<Runner> g_runner;
std::thread g_thread;

// The single pending delayed event.
std::mutex g_delay_mu;
int g_delay_timer = -1;
tavo_event_loop_data_t g_delay_data{};

void encode(tavo_queue_msg_t &msg, uint32_t event, void *ctx) {
    msg = tavo_queue_msg_t{};
    // System V queues refuse a message type below 1.
    msg.type = 1;
    memcpy(msg.body + offsetof(tavo_event_loop_data_t, event), &event, sizeof event);
    memcpy(msg.body + offsetof(tavo_event_loop_data_t, ctx), &ctx, sizeof ctx);
}

tavo_event_loop_data_t decode(const tavo_queue_msg_t &msg) {
    tavo_event_loop_data_t d{};
    memcpy(&d.event, msg.body + offsetof(tavo_event_loop_data_t, event), sizeof d.event);
    memcpy(&d.ctx, msg.body + offsetof(tavo_event_loop_data_t, ctx), sizeof d.ctx);
    return d;
}

void event_task(const std::shared_ptr<Runner> &r) {
    while (!r->stop) {
        tavo_queue_msg_t msg{};
        int err = 0;
        ssize_t n = tavo::queue_detail::recv_raw(r->qid, &msg, TAVO_QUEUE_BODY_SIZE, 0, err);
        if (r->stop) break;  // deinit removed the queue under us
        if (n < 0) {
            // A signal cut the wait short; retried without a report or pause.
            if (err == EINTR) continue;
            tavo::queue_detail::report_recv_failure(r->qid, err, 0);
            TAVO_LOGW("g_event_queue_handle recv is fail!");
            r->pause(kFailurePause);
            continue;
        }
        tavo_event_loop_data_t d = decode(msg);
        TAVO_LOGD("event_data.event ->%d", static_cast<int>(d.event));
        tavo_event_handler_t h = g_handler.load();
        if (!h) {
            TAVO_LOGW("Event handler is empty");
            continue;
        }
        // Marks the thread busy, so the liveness probe never counts a long handler as idle.
        r->handling = true;
        if (h(d.event, d.ctx) != 0) TAVO_LOGW("Event handling failed");
        r->handling = false;
        tavo_liveness_beat(r->liveness);
        r->pause(kPace);
    }
}

void delay_fire(void *) {
    // Holding g_delay_mu until the send is done keeps a concurrent delay_send from replacing the
    // data halfway.
    std::lock_guard lk(g_delay_mu);
    TAVO_LOGD("event_data->event -> %d", static_cast<int>(g_delay_data.event));
    tavo_event_loop_send(g_delay_data.event, g_delay_data.ctx);
    if (g_delay_timer >= 0) tavo_timer_delete(&g_delay_timer);
}

}  // namespace

int tavo_event_loop_init(tavo_event_handler_t cb) {
    std::lock_guard life(g_life_mu);
    // Checked under g_life_mu, so two concurrent inits cannot both create a queue.
    if (g_queue.load() != -1) {
        TAVO_LOGW("<%d> The event loop has been initialized", -1);
        return -1;
    }
    TAVO_CHECK_ARG(cb);
    int q = tavo_queue_create(TAVO_QUEUE_PATH, TAVO_QUEUE_EVENT_ID);
    if (q < 0) return -1;
    g_handler.store(cb);
    auto r = std::make_shared<Runner>();
    r->qid = q;
    // Idle: not in the handler and nothing waiting in the queue.
    r->liveness = tavo_liveness_add("event loop", [q, w = std::weak_ptr<Runner>(r)] {
        auto run = w.lock();
        msqid_ds ds{};
        return run && !run->handling && msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0;
    });
    int err = tavo_thread_start(g_thread, "tavo_event_loop_task", [r] { event_task(r); });
    // Undone in reverse order; g_queue stays -1, so the loop still counts as uninitialised.
    if (err != 0) {
        tavo_liveness_remove(r->liveness);
        tavo_queue_delete(q);
        g_handler.store(nullptr);
        return err;
    }
    g_runner = std::move(r);
    // Published last, so a send succeeds only once the thread runs.
    g_queue.store(q);
    return 0;
}

int tavo_event_loop_send(uint32_t event, void *ctx) {
    int q = g_queue.load();
    if (q == -1) {
        TAVO_LOGW("<%d> The event loop isn't initialized", -1);
        return -1;
    }
    tavo_queue_msg_t msg;
    encode(msg, event, ctx);
    // IPC_NOWAIT makes a full queue fail at once rather than block the sender.
    if (tavo_queue_send(q, &msg, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT) != 0) {
        TAVO_LOGW("<%d> g_event_queue_handle send is failed!", -1);
        return -1;
    }
    return 0;
}

int tavo_event_loop_room(int *capacity) {
    int q = g_queue.load();
    struct msqid_ds ds {};
    if (q == -1 || msgctl(q, IPC_STAT, &ds) != 0) return -1;
    const long cap = long(ds.msg_qbytes / TAVO_QUEUE_BODY_SIZE);
    if (capacity) *capacity = int(cap);
    // Either limit can fill the queue. Example: msg_qbytes 16384 with a 128-byte body gives 128
    // places; msg_qnum 30 with msg_cbytes 3840 gives used 30 and room 98.
    const long used = std::max(long(ds.msg_qnum), long(ds.msg_cbytes / TAVO_QUEUE_BODY_SIZE));
    return int(std::max(0L, cap - used));
}

int tavo_event_loop_delay_send(uint32_t event, void *ctx, uint32_t delay_ms) {
    if (g_queue.load() == -1) {
        TAVO_LOGW("<%d> The event loop isn't initialized", -1);
        return -1;
    }
    if (delay_ms == 0) return tavo_event_loop_send(event, ctx);
    std::lock_guard lk(g_delay_mu);
    int id = tavo_timer_create("event_loop_delay", delay_fire, static_cast<long>(delay_ms), nullptr,
                               TAVO_TIMER_ONESHOT);
    if (id < 0) {
        TAVO_LOGW("event_loop_delay timer is fail!");
        return -1;
    }
    // The timer may fire at once, but delay_fire waits on g_delay_mu until these are stored.
    g_delay_timer = id;
    g_delay_data = {event, ctx};
    TAVO_LOGI("event_loop_delay timer is success, id : %d", id);
    return 0;
}

int tavo_event_loop(uint32_t event, void *ctx) {
    if (g_queue.load() == -1) {
        TAVO_LOGW("<%d> The event loop isn't initialized", -1);
        return -1;
    }
    tavo_event_handler_t h = g_handler.load();
    if (!h) {
        TAVO_LOGW("<%d> Event handler is empty", -1);
        return -1;
    }
    // Runs on the caller's thread, possibly alongside the event thread's handler.
    return h(event, ctx);
}

tavo_event_handler_t tavo_event_loop_set(tavo_event_handler_t cb) {
    // The event thread loads the handler for each message, so the new one takes the next event.
    return g_handler.exchange(cb);
}

int tavo_event_loop_deinit() {
    std::lock_guard life(g_life_mu);
    // Cleared first: sends fail from here on, and a second deinit returns -1.
    int q = g_queue.exchange(-1);
    if (q == -1) return -1;
    std::shared_ptr<Runner> r = std::move(g_runner);
    if (r) {
        tavo_liveness_remove(r->liveness);
        {
            std::lock_guard lk(r->mu);
            r->stop = true;
        }
        r->cv.notify_all();
    }
    tavo_queue_delete(q);  // wakes the thread blocked in its receive
    if (g_thread.joinable()) {
        if (g_thread.get_id() == std::this_thread::get_id())
            g_thread.detach();  // called from the handler: the thread ends after it returns
        else
            g_thread.join();
    }
    g_handler.store(nullptr);
    return 0;
}
