// The local MQTT client's queues: counted FIFO lists, each guarded by its own lock, with a wake-up
// for the one thread that drains it. A two-class list keeps urgent elements ahead of the rest
// while each class stays first-in first-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/tavo_log.h"

// Callback form of every subscriber: topic and payload, both zero-terminated copies that belong
// to the caller of the callback.
using local_mqtt_cb = std::function<void(const char *topic, const char *payload)>;

// Element of the publish queues.
struct local_mqtt_pub_msg {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// Element of the mapped subscribers' arrival queue.
struct local_mqtt_sub_msg {
    std::string topic;
    std::string payload;
    std::string clientid;
};

// Element of a mapped client's received list.
struct local_mqtt_rx_msg {
    local_mqtt_cb callback;
    std::string payload;
    std::string topic;
};

// What a bounded push did. A queue whose consumer is away (its broker gone) keeps at most its cap:
// the oldest element gives way, and the drops since the queue last had room form one burst.
struct mqtt_push_result {
    bool replaced = false;     // an element of the same key was overwritten in place
    bool dropped = false;      // the oldest element was dropped to make room
    bool burst_start = false;  // this is the first drop of a burst
    size_t burst_ended = 0;    // the push had room again: the drops of the burst just ended
};

// One W line when a burst of drops starts, one I line with its total when it ends.
inline void mqtt_push_note(const char *queue, size_t cap, const mqtt_push_result &r) {
    if (r.burst_start)
        TAVO_LOGW("%s holds %zu elements (consumer away?): oldest dropped until it drains", queue,
                  cap);
    if (r.burst_ended) TAVO_LOGI("%s has room again, %zu elements dropped", queue, r.burst_ended);
}

// Burst accounting of one bounded FIFO; the caller holds the queue's lock.
class mqtt_drop_burst {
  public:
    void drop(mqtt_push_result &r) {
        r.dropped = true;
        r.burst_start = count_++ == 0;
    }
    void room(mqtt_push_result &r) {
        r.burst_ended = count_;
        count_ = 0;
    }

  private:
    size_t count_ = 0;
};

template <typename T>
class mqtt_list {
  public:
    // Appends, dropping the oldest element first when `cap` are queued.
    mqtt_push_result push_back_bounded(T v, size_t cap) {
        mqtt_push_result r;
        {
            std::lock_guard lk(mu_);
            if (q_.size() >= cap && !q_.empty()) {
                q_.pop_front();
                burst_.drop(r);
            } else {
                burst_.room(r);
            }
            q_.push_back(std::move(v));
        }
        cv_.notify_all();
        return r;
    }
    void push_back(T v) {
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(v));
        }
        cv_.notify_all();
    }
    void push_front(T v) {
        {
            std::lock_guard lk(mu_);
            q_.push_front(std::move(v));
        }
        cv_.notify_all();
    }
    std::optional<T> pop_front() {
        std::lock_guard lk(mu_);
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    // Waits up to `timeout` for an element and takes it.
    std::optional<T> wait_pop(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty(); })) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    // Waits for an element as long as it takes: a consumer with nothing else to do sleeps until
    // a push wakes it.
    T wait_pop() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !q_.empty(); });
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }
    bool empty() const { return size() == 0; }
    void clear() {
        std::lock_guard lk(mu_);
        q_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
    mqtt_drop_burst burst_;
};

// Two FIFO classes behind one lock: `urgent` elements always leave before `normal` ones.
template <typename T>
class mqtt_prio_list {
  public:
    // Bounded push: each class keeps at most `cap` elements, the oldest giving way. When
    // `same_key` is given, a queued element of the same class for which it is true is replaced
    // by `v` where it stands (the newest state of a key wins and keeps its turn).
    mqtt_push_result push_bounded(T v, bool urgent, size_t cap,
                                  const std::function<bool(const T &)> &same_key = nullptr) {
        mqtt_push_result r;
        {
            std::lock_guard lk(mu_);
            auto &q = urgent ? urgent_ : normal_;
            auto &burst = urgent ? urgent_burst_ : normal_burst_;
            if (same_key) {
                for (auto &e : q) {
                    if (!same_key(e)) continue;
                    e = std::move(v);
                    r.replaced = true;
                    break;
                }
            }
            if (!r.replaced) {
                if (q.size() >= cap && !q.empty()) {
                    q.pop_front();
                    burst.drop(r);
                } else {
                    burst.room(r);
                }
                q.push_back(std::move(v));
            }
        }
        cv_.notify_all();
        return r;
    }
    void push(T v, bool urgent) {
        {
            std::lock_guard lk(mu_);
            (urgent ? urgent_ : normal_).push_back(std::move(v));
        }
        cv_.notify_all();
    }
    std::optional<T> pop_front() {
        std::lock_guard lk(mu_);
        return take_locked();
    }
    // Puts an element taken a moment ago back at the head of its class.
    void push_front(T v, bool urgent) {
        {
            std::lock_guard lk(mu_);
            (urgent ? urgent_ : normal_).push_front(std::move(v));
        }
        cv_.notify_all();
    }
    std::optional<T> wait_pop(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, timeout, [&] { return !urgent_.empty() || !normal_.empty(); }))
            return std::nullopt;
        return take_locked();
    }
    T wait_pop() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !urgent_.empty() || !normal_.empty(); });
        return std::move(*take_locked());
    }
    // Waits until something is queued, without taking it.
    void wait_nonempty() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !urgent_.empty() || !normal_.empty(); });
    }
    // Whether the element that would leave next is urgent.
    bool next_is_urgent() const {
        std::lock_guard lk(mu_);
        return !urgent_.empty();
    }
    size_t urgent_size() const {
        std::lock_guard lk(mu_);
        return urgent_.size();
    }
    size_t normal_size() const {
        std::lock_guard lk(mu_);
        return normal_.size();
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return urgent_.size() + normal_.size();
    }

  private:
    std::optional<T> take_locked() {
        auto &q = !urgent_.empty() ? urgent_ : normal_;
        if (q.empty()) return std::nullopt;
        T v = std::move(q.front());
        q.pop_front();
        return v;
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> urgent_, normal_;
    mqtt_drop_burst urgent_burst_, normal_burst_;
};
