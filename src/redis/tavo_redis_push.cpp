// The pending fake statuses and their push thread. The thread sleeps on a condition until the
// head entry is due (or an insert, a wake or a stop comes), so nothing polls.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "bus/tavo_event.h"
#include "core/tavo_aes.h"
#include "core/tavo_clock.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "device/tavo_devlist.h"
#include "tavo_redis.h"
#include "tavo_redis_internal.h"

namespace {

struct pending_entry {
    std::string mac;
    tavo_cjson_ptr opt, p;
    int64_t due_ms = 0;
};

// `kicked` ends a timed wait early when a new entry arrives or the clock seam may have moved;
// `running` keeps a second start from spawning another thread.
struct push_state {
    std::mutex mu;
    std::condition_variable cv;
    std::list<pending_entry> list;  // in insertion order; all share one delay, so head is due first
    std::thread thread;
    bool running = false, stopping = false;
    bool kicked = false;
    tavo_redis_hooks hooks;
};

// Never destroyed: the push thread may still run while the process ends.
push_state &state() {
    static push_state *s = new push_state;
    return *s;
}

// Returned as a copy taken under the lock, so callbacks run with `mu` free.
tavo_redis_hooks hooks() {
    std::lock_guard lk(state().mu);
    return state().hooks;
}

// {"cols","dat","mac","mid","r","t","fakeStatus"}.
std::string inner_text(const pending_entry &e, const char *mid) {
    tavo_cjson_ptr o(cJSON_CreateObject());
    cJSON_AddItemToObject(o.get(), "cols", cJSON_Duplicate(e.opt.get(), 1));
    cJSON_AddItemToObject(o.get(), "dat", cJSON_Duplicate(e.p.get(), 1));
    cJSON_AddStringToObject(o.get(), "mac", e.mac.c_str());
    cJSON_AddStringToObject(o.get(), "mid", mid);
    cJSON_AddNumberToObject(o.get(), "r", 200);
    cJSON_AddStringToObject(o.get(), "t", "dat");
    cJSON_AddNumberToObject(o.get(), "fakeStatus", 1);
    return print_unformatted(o.get());
}

// Compares the encrypted size bound of the plaintext with the fixed buffer.
bool fits(const std::string &inner) {
    return tavo_aes_encrypt_bound(inner.size()) <= TAVO_FAKE_STATUS_BUF;
}

std::optional<std::string> registered_mid(const std::string &mac) {
    tavo_subdev_ptr d = product_get_subdev_form_host(mac.c_str());
    if (!d) return std::nullopt;
    std::lock_guard lk(d->mtx);
    if (d->f_register != SERVER_REGISTERED) return std::nullopt;
    return std::string(d->mid);
}

// The device is looked up again at publication, so one that stops being registered during the
// delay is dropped.
void publish(const pending_entry &e) {
    auto mid = registered_mid(e.mac);
    if (!mid) {
        TAVO_LOGW("dev_list is null");
        return;
    }
    const std::string inner = inner_text(e, mid->c_str());
    if (!fits(inner)) {
        TAVO_LOGW("fake status of %s (%zu characters) does not fit the %zu-byte buffer, dropped",
                  e.mac.c_str(), inner.size(), TAVO_FAKE_STATUS_BUF);
        return;
    }
    const char *home = product_get_mac_str();
    std::string pack = event_msg_package_aseemble(home, 0, "0", 0, inner.c_str());
    if (pack.empty()) return;
    // The topic is /fakeStatus/<host mac>/<device mac>.
    const std::string topic = std::string("/fakeStatus/") + (home ? home : "") + "/" + e.mac;
    auto h = hooks();
    // A publish hook, when set, replaces mqtt_event_publish.
    int r = h.publish ? h.publish(topic.c_str(), pack)
                      : mqtt_event_publish(topic.c_str(), pack.c_str(), pack.size(), 0);
    if (r != 0) TAVO_LOGW("fake status of %s not published", e.mac.c_str());
}

void false_status_push() {
    pthread_setname_np(pthread_self(), "redis_push");
    auto &s = state();
    std::unique_lock lk(s.mu);
    while (!s.stopping) {
        if (s.list.empty()) {
            s.cv.wait(lk, [&] { return s.stopping || !s.list.empty(); });
            continue;
        }
        // Cleared before the clock is read, so a kick that arrives afterwards is still seen by the
        // wait predicate.
        s.kicked = false;
        const int64_t due = s.list.front().due_ms;
        // Unlocked because redis_now_ms takes `mu` through hooks(), and std::mutex cannot be
        // locked twice by one thread.
        lk.unlock();
        const int64_t now = redis_now_ms();
        lk.lock();
        // An insert or removal may have changed the head; it is re-examined from the top.
        if (s.list.empty() || s.list.front().due_ms != due) continue;  // changed meanwhile
        if (now < due) {
            // Woken by an insert, a wake or a stop; or at the due time by the steady clock.
            s.cv.wait_for(lk, std::chrono::milliseconds(due - now),
                          [&] { return s.stopping || s.kicked || s.list.empty(); });
            continue;
        }
        // The entry is popped under the lock and published without it, so inserts are not blocked
        // behind MQTT.
        pending_entry e = std::move(s.list.front());
        s.list.pop_front();
        const size_t left = s.list.size();
        lk.unlock();
        publish(e);
        TAVO_LOGI("fasle status remaining num is %d", int(left));
        lk.lock();
    }
}

}  // namespace

int64_t redis_now_ms() {
    auto h = hooks();
    if (h.now_ms) return h.now_ms();
    // Due times are intervals: a clock that never steps, so setting the time delays nothing.
    return tavo_clock_mono_ms();
}

void tavo_redis_hooks_set(tavo_redis_hooks h) {
    {
        std::lock_guard lk(state().mu);
        state().hooks = std::move(h);
    }
    // A new clock seam may make the head due at once.
    false_status_push_wake();
}

void redis_pending_insert(const std::string &mac, tavo_cjson_ptr opt, tavo_cjson_ptr p,
                          int64_t due_ms) {
    pending_entry e{mac, std::move(opt), std::move(p), due_ms};
    // The model id is only known at publication; the longest one is assumed here.
    if (!fits(inner_text(e, "000000000000000"))) {
        TAVO_LOGW("opt/p of %s do not fit the %zu-byte buffer, skipped", mac.c_str(),
                  TAVO_FAKE_STATUS_BUF);
        return;
    }
    auto &s = state();
    {
        std::lock_guard lk(s.mu);
        // Keeps at most one entry per device; the replacement goes to the back with its new due
        // time, keeping the list in due order.
        for (auto it = s.list.begin(); it != s.list.end(); ++it) {
            if (it->mac == mac) {
                s.list.erase(it);
                TAVO_LOGI("device %s status isreplaced", mac.c_str());
                break;
            }
        }
        s.list.push_back(std::move(e));
        TAVO_LOGI("list is %d", int(s.list.size()));
        s.kicked = true;
    }
    s.cv.notify_all();
}

int false_status_push_thread() {
    auto &s = state();
    std::lock_guard lk(s.mu);
    if (s.running) return 0;
    // Cleared so that a start after false_status_push_stop can run a new thread.
    s.stopping = false;
    try {
        s.thread = std::thread(false_status_push);
    } catch (const std::system_error &e) {
        TAVO_LOGW("false status push thread: %s", e.what());
        return -1;
    }
    s.running = true;
    return 0;
}

// The thread is moved out under the lock but joined outside it, because the loop needs `mu` to see
// `stopping`.
void false_status_push_stop() {
    auto &s = state();
    std::thread t;
    {
        std::lock_guard lk(s.mu);
        s.stopping = true;
        t = std::move(s.thread);
    }
    s.cv.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard lk(s.mu);
    // The list is emptied only after the join, so nothing is published after stop returns.
    s.list.clear();
    s.running = false;
}

size_t false_status_pending() {
    std::lock_guard lk(state().mu);
    return state().list.size();
}

void false_status_push_wake() {
    {
        std::lock_guard lk(state().mu);
        state().kicked = true;
    }
    state().cv.notify_all();
}
