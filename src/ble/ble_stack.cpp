/*
 * Puts the host on a serial device with one worker thread. mu_ guards host_, the descriptor, the
 * outgoing byte queue and the deferred events, and public calls go through locked(), which ticks
 * the host first. Host output only lands in out_ through write_bytes, and the thread writes it
 * without blocking, woken from poll by a pipe. Host events are captured into deferred_ and run by
 * the thread after it releases mu_. A missing or hung-up device is retried every 500 ms, and each
 * open restarts the host.
 */
#include "ble/ble_stack.h"

#include <pthread.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "ble/ble_adv.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace {

// A steady clock, so changes to wall time cannot fire or delay the host's timeouts.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool is_reset(const ble_bytes &b) {
    // A parameterless HCI Reset framed in H4 is exactly 4 bytes: indicator, two opcode bytes and a
    // zero length.
    return b.size() == 4 && b[0] == H4_COMMAND && ble_le16(&b[1]) == HCI_OP_RESET;
}

}  // namespace

int ble_uart_open(const std::string &path, bool log_failure) {
    // Non-blocking, so the thread's reads and writes return EAGAIN rather than stall. O_NOCTTY
    // keeps the device from becoming a controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (log_failure) TAVO_LOGW("%s open failed: %s", path.c_str(), strerror(errno));
        return -1;
    }
    struct termios t;
    // A device without terminal settings (a pipe or socket) is still usable for H4.
    if (tcgetattr(fd, &t) != 0) {
        TAVO_LOGW("%s: no terminal settings (%s), used as it is", path.c_str(), strerror(errno));
        return fd;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD | CRTSCTS;
    // With VMIN and VTIME at 0, a read returns whatever is buffered at once.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B1500000) != 0 || cfsetospeed(&t, B1500000) != 0 ||
        tcsetattr(fd, TCSANOW, &t) != 0)
        TAVO_LOGW("%s refused the H4 line settings (%s), used as it is", path.c_str(),
                  strerror(errno));
    // Discards stale bytes in both directions, so the reset from start() meets a clean line.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

uint16_t ble_company_id() {
    std::string v = tavo_config("TAVO_BLE_COMPANY_ID", "");
    if (v.empty()) return BLE_DEFAULT_COMPANY_ID;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-0 octal. The '-' test is needed because strtoul
    // accepts a minus sign and negates. Example: "0x10000" exceeds 0xFFFF and "12ab" leaves *end
    // non-zero, and both fall back.
    unsigned long n = strtoul(v.c_str(), &end, 0);
    if (errno || !end || *end || n > 0xFFFF || v[0] == '-') {
        TAVO_LOGW("TAVO_BLE_COMPANY_ID \"%s\" is not a 16-bit number, 0x%04x used", v.c_str(),
                  BLE_DEFAULT_COMPANY_ID);
        return BLE_DEFAULT_COMPANY_ID;
    }
    return uint16_t(n);
}

// user_ is declared before host_ and so is built first, which the event wrappers rely on.
ble_stack::ble_stack(ble_host_config cfg, ble_host_events ev)
    : user_(std::move(ev)),
      host_(cfg, deferred_events(), [this](const ble_bytes &b) { write_bytes(b); }) {}

ble_host_events ble_stack::deferred_events() {
    // The host calls these under mu_; the thread runs the user's events after releasing it.
    auto defer = [this](std::function<void()> f) { deferred_.push_back(std::move(f)); };
    ble_host_events ev;
    ev.on_ready = [this, defer](const std::array<uint8_t, 6> &a) {
        if (user_.on_ready) defer([this, a] { user_.on_ready(a); });
    };
    ev.on_advertising = [this, defer](bool on) {
        if (user_.on_advertising) defer([this, on] { user_.on_advertising(on); });
    };
    ev.on_connected = [this, defer](uint16_t h) {
        if (user_.on_connected) defer([this, h] { user_.on_connected(h); });
    };
    ev.on_disconnected = [this, defer](uint16_t h, uint8_t r) {
        if (user_.on_disconnected) defer([this, h, r] { user_.on_disconnected(h, r); });
    };
    ev.on_mtu = [this, defer](uint16_t m) {
        if (user_.on_mtu) defer([this, m] { user_.on_mtu(m); });
    };
    ev.on_notify = [this, defer](bool on) {
        if (user_.on_notify) defer([this, on] { user_.on_notify(on); });
    };
    ev.on_write = [this, defer](const uint8_t *d, size_t n) {
        if (user_.on_write)
            defer([this, data = ble_bytes(d, d + n)] { user_.on_write(data.data(), data.size()); });
    };
    // Not deferred, because the ATT server needs the value for its reply under the lock.
    ev.hardware_id = [this] { return user_.hardware_id ? user_.hardware_id() : std::string(); };
    return ev;
}

ble_stack::~ble_stack() {
    // stop() joins the thread before the wake-up pipe is closed, since the thread polls it.
    stop();
    for (int &fd : wake_)
        if (fd >= 0) close(fd), fd = -1;
}

int ble_stack::start(const std::string &device) {
    // Restarting tears down the previous thread and line first. The pipe is kept and reused.
    stop();
    path_ = tavo_path(device);
    int fd = ble_uart_open(path_);
    if (fd < 0) TAVO_LOGW("waiting for the bluetooth controller on %s", path_.c_str());
    {
        std::lock_guard<std::mutex> lk(mu_);
        fd_ = fd;
        // When the open fails, the thread's reopen() starts the host later.
        if (fd >= 0) host_.start(now_ms());
    }
    if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        TAVO_LOGE("bluetooth stack wake-up pipe: %s", strerror(errno));
        return -1;
    }
    stop_ = false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        TAVO_LOGE("bluetooth stack thread not started");
        return -1;
    }
    return 0;
}

void ble_stack::catch_up_locked() { host_.tick(now_ms()); }

void ble_stack::stop() {
    // stop_ is set before the wake-up so the thread, leaving poll, sees it and ends. The lock is
    // taken only after the join.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    out_.clear();
    out_off_ = out_bytes_ = 0;
}

void ble_stack::write_bytes(const ble_bytes &b) {
    // Called under mu_, from any thread: only queued here; the thread writes.
    if (is_reset(b)) {
        // A reset makes whatever waits stale; a packet half on the line is finished first, so
        // the controller can still find the reset's start.
        while (out_.size() > (out_off_ ? 1u : 0u)) {
            out_bytes_ -= out_.back().size();
            out_.pop_back();
        }
    }
    // out_bytes_ counts whole packets, including the written part of the first, so the limit is
    // slightly conservative.
    if (out_bytes_ + b.size() > MAX_PENDING_BYTES) {
        TAVO_LOGW("bluetooth serial line stalled, %zu bytes waiting: packet of %zu bytes dropped",
                  out_bytes_ - out_off_, b.size());
        return;
    }
    out_.push_back(b);
    out_bytes_ += b.size();
    wake();
}

void ble_stack::wake() {
    // The pipe is non-blocking: if it is full, the byte is dropped without blocking, and one
    // unread byte is enough to wake poll.
    if (wake_[1] >= 0) {
        uint8_t one = 1;
        (void)!::write(wake_[1], &one, 1);
    }
}

void ble_stack::flush_locked() {
    // Non-blocking: takes what the line takes now, the rest waits for POLLOUT.
    while (fd_ >= 0 && !out_.empty()) {
        const ble_bytes &b = out_.front();
        // A short write advances out_off_ and the rest is retried. EAGAIN stops until POLLOUT, and
        // other errors are only logged, since a hang-up is detected on the read side.
        ssize_t n = ::write(fd_, b.data() + out_off_, b.size() - out_off_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN)
                TAVO_LOGW("bluetooth serial write failed (%s)", strerror(errno));
            return;
        }
        out_off_ += size_t(n);
        if (out_off_ == b.size()) {
            out_bytes_ -= b.size();
            out_.pop_front();
            out_off_ = 0;
        }
    }
}

bool ble_stack::reopen() {
    // Called under mu_ while there is no line: the device is missing, or it hung up (the
    // controller or its simulator went away).
    if (fd_ >= 0) close(fd_);
    // log_failure is false so the 500 ms retries do not flood the log. Every successful open
    // resets the controller through host_.start().
    fd_ = ble_uart_open(path_, false);
    if (fd_ < 0) return false;
    TAVO_LOGI("bluetooth serial line %s open", path_.c_str());
    host_.start(now_ms());
    return true;
}

void ble_stack::run() {
    pthread_setname_np(pthread_self(), "ble_stack");
    // buf serves both for draining the pipe and for reading the line. The pipe is drained first,
    // so it never overwrites line data.
    uint8_t buf[1024];
    bool hung_up = false;
    while (!stop_) {
        int fd = -1;
        bool waiting = false;
        int64_t due = 0;
        {
            std::lock_guard<std::mutex> lk(mu_);
            fd = fd_;
            flush_locked();
            waiting = !out_.empty();
            due = host_.next_tick_ms();
        }
        int n = -1;
        if (fd >= 0 && !hung_up) {
            // POLLOUT is requested only while bytes wait; otherwise a writable line would wake
            // poll on every pass.
            struct pollfd p[2] = {{fd, short(POLLIN | (waiting ? POLLOUT : 0)), 0},
                                  {wake_[0], POLLIN, 0}};
            // Asleep until bytes, a wake-up or the host's next deadline: an idle controller
            // costs no wake-ups.
            const int timeout = due == INT64_MAX
                                    ? MAX_NAP_MS
                                    : int(std::clamp<int64_t>(due - now_ms(), 0, MAX_NAP_MS));
            if (poll(p, 2, timeout) > 0) {
                if (p[1].revents & POLLIN)
                    while (read(wake_[0], buf, sizeof buf) > 0) {
                    }
                // POLLHUP and POLLERR are read too, so a hang-up shows up as a read of 0 or an
                // error.
                if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                    n = int(read(fd, buf, sizeof buf));
                    // EAGAIN and EINTR leave n negative, so nothing is fed to the host.
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        TAVO_LOGW("bluetooth serial line hung up");
                        hung_up = true;
                        // Bytes meant for the old line are dropped, and the host reports the link
                        // and advertising as lost.
                        locked([this] {
                            out_.clear();
                            out_off_ = out_bytes_ = 0;
                            host_.lost(now_ms());
                        });
                    }
                }
            }
        } else {
            // While the line is down, the thread sleeps here without the lock, so stop() may wait
            // up to 500 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            hung_up = !locked([this] { return reopen(); });
        }
        std::vector<std::function<void()>> events;
        {
            std::lock_guard<std::mutex> lk(mu_);
            // tick runs on every pass, and its checks are by time, so calling it early is
            // harmless.
            if (n > 0) host_.on_bytes(buf, size_t(n), now_ms());
            host_.tick(now_ms());
            flush_locked();
            // The swap empties deferred_ under the lock. The events then run without it and may
            // call back into the stack.
            events.swap(deferred_);
        }
        for (auto &e : events) e();
    }
}

int ble_stack::advertise(bool on, const std::array<uint8_t, 6> &mac) {
    return locked([&] { return host_.advertise(on, mac); });
}
int ble_stack::notify(const uint8_t *data, size_t len) {
    return locked([&] { return host_.notify(data, len); });
}
int ble_stack::disconnect() {
    return locked([&] { return host_.disconnect(); });
}
bool ble_stack::ready() {
    return locked([&] { return host_.ready(); });
}
bool ble_stack::advertising() {
    return locked([&] { return host_.advertising(); });
}
uint16_t ble_stack::connection() {
    return locked([&] { return host_.connection(); });
}
uint16_t ble_stack::mtu() {
    return locked([&] { return host_.mtu(); });
}
unsigned ble_stack::resets() {
    return locked([&] { return host_.resets(); });
}
size_t ble_stack::pending_bytes() {
    // Counts only unwritten bytes: packets of 10 and 20 bytes with 4 written give 26.
    return locked([&] { return out_bytes_ - out_off_; });
}
