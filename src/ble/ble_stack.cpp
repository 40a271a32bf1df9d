#include "ble/ble_stack.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "ble/ble_adv.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a write may wait for the line (flow control held off, a stalled reader).
constexpr int kWriteDeadlineMs = 200;

}  // namespace

int ble_uart_open(const std::string &path, bool log_failure) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (log_failure) TAVO_LOGW("%s open failed: %s", path.c_str(), strerror(errno));
        return -1;
    }
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        TAVO_LOGW("%s: no terminal settings (%s), used as it is", path.c_str(), strerror(errno));
        return fd;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD | CRTSCTS;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B1500000) != 0 || cfsetospeed(&t, B1500000) != 0 ||
        tcsetattr(fd, TCSANOW, &t) != 0)
        TAVO_LOGW("%s refused the H4 line settings (%s), used as it is", path.c_str(),
                  strerror(errno));
    tcflush(fd, TCIOFLUSH);
    return fd;
}

uint16_t ble_company_id() {
    std::string v = tavo_config("TAVO_BLE_COMPANY_ID", "");
    if (v.empty()) return BLE_DEFAULT_COMPANY_ID;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v.c_str(), &end, 0);
    if (errno || !end || *end || n > 0xFFFF || v[0] == '-') {
        TAVO_LOGW("TAVO_BLE_COMPANY_ID \"%s\" is not a 16-bit number, 0x%04x used", v.c_str(),
                  BLE_DEFAULT_COMPANY_ID);
        return BLE_DEFAULT_COMPANY_ID;
    }
    return uint16_t(n);
}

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
    ev.hardware_id = [this] { return user_.hardware_id ? user_.hardware_id() : std::string(); };
    return ev;
}

ble_stack::~ble_stack() {
    stop();
}

int ble_stack::start(const std::string &device) {
    stop();
    path_ = tavo_path(device);
    int fd = ble_uart_open(path_);
    if (fd < 0) TAVO_LOGW("waiting for the bluetooth controller on %s", path_.c_str());
    {
        std::lock_guard<std::mutex> lk(mu_);
        fd_ = fd;
        if (fd >= 0) host_.start(now_ms());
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

void ble_stack::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void ble_stack::write_bytes(const ble_bytes &b) {
    // Called under mu_. A line that takes nothing for the deadline loses the packet; the host's
    // command timeout then resets the controller.
    size_t off = 0;
    int64_t deadline = now_ms() + kWriteDeadlineMs;
    while (fd_ >= 0 && off < b.size()) {
        ssize_t n = write(fd_, b.data() + off, b.size() - off);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int left = int(deadline - now_ms());
        if (n < 0 && errno == EAGAIN && left > 0) {
            struct pollfd p = {fd_, POLLOUT, 0};
            poll(&p, 1, left);
            continue;
        }
        TAVO_LOGW("bluetooth serial write failed (%s), %zu bytes dropped",
                  n < 0 ? strerror(errno) : "stalled", b.size() - off);
        return;
    }
}

bool ble_stack::reopen() {
    // Called under mu_ while there is no line: the device is missing, or it hung up (the
    // controller or its simulator went away).
    if (fd_ >= 0) close(fd_);
    fd_ = ble_uart_open(path_, false);
    if (fd_ < 0) return false;
    TAVO_LOGI("bluetooth serial line %s open", path_.c_str());
    host_.start(now_ms());
    return true;
}

void ble_stack::run() {
    uint8_t buf[1024];
    bool hung_up = false;
    while (!stop_) {
        int fd = locked([this] { return fd_; });
        int n = -1;
        if (fd >= 0 && !hung_up) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                n = int(read(fd, buf, sizeof buf));
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    TAVO_LOGW("bluetooth serial line hung up");
                    hung_up = true;
                    locked([this] { host_.lost(now_ms()); });
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            hung_up = !locked([this] { return reopen(); });
        }
        std::vector<std::function<void()>> events;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (n > 0) host_.on_bytes(buf, size_t(n), now_ms());
            host_.tick(now_ms());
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
