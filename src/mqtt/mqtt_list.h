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

template <typename T>
class mqtt_list {
  public:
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
};

// Two FIFO classes behind one lock: `urgent` elements always leave before `normal` ones.
template <typename T>
class mqtt_prio_list {
  public:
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
    std::optional<T> wait_pop(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, timeout, [&] { return !urgent_.empty() || !normal_.empty(); }))
            return std::nullopt;
        return take_locked();
    }
    // Waits up to `timeout` until something is queued, without taking it.
    bool wait_nonempty(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return !urgent_.empty() || !normal_.empty(); });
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
};
