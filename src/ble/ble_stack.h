// The BLE host on the controller's serial line: the H4 UART (1500000 baud, hardware flow control,
// raw) and one thread that reads it, runs the host's timeouts and delivers the host's events. The
// small interface the BLE configuration service stands on.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/ble_host.h"

#define BLE_UART_DEVICE "/dev/ttyS7"

// Opens a serial device (an already mapped path) for H4: raw, 8N1, 1500000 baud, RTS/CTS,
// non-blocking. Settings the device refuses (a pty) are logged and left. The descriptor or -1.
int ble_uart_open(const std::string &path, bool log_failure = true);

// The company identifier of the advertisement: TAVO_BLE_COMPANY_ID (decimal or 0x hex) when it
// holds a 16-bit number, else BLE_DEFAULT_COMPANY_ID (with a W line when it was set but unusable).
uint16_t ble_company_id();

class ble_stack {
  public:
    // The events run on the stack's thread, never under its lock, so they may call back in;
    // hardware_id alone is asked under the lock and must only read.
    ble_stack(ble_host_config cfg, ble_host_events ev);
    ~ble_stack();
    ble_stack(const ble_stack &) = delete;
    ble_stack &operator=(const ble_stack &) = delete;

    // Opens the controller's device (a platform path, mapped into the sandbox) and starts the
    // thread, which resets and sets up the controller. A device that is missing, or that hangs up
    // later, is tried again every 500 ms. 0, or -1 when the thread cannot start.
    int start(const std::string &device = BLE_UART_DEVICE);
    void stop();

    int advertise(bool on, const std::array<uint8_t, 6> &mac);
    int notify(const uint8_t *data, size_t len);
    int disconnect();

    bool ready();
    bool advertising();
    uint16_t connection();
    uint16_t mtu();
    unsigned resets();
    // Bytes waiting for the line (flow control held off, a stalled reader).
    size_t pending_bytes();

    // Bound of the bytes waiting for the line; a packet that does not fit is dropped (W line).
    static constexpr size_t MAX_PENDING_BYTES = 64 * 1024;
    // The longest the thread sleeps with nothing due (a stop wakes it at once).
    static constexpr int MAX_NAP_MS = 60 * 1000;

  private:
    ble_host_events deferred_events();
    void run();
    void write_bytes(const ble_bytes &b);
    void flush_locked();
    void wake();
    bool reopen();
    // The thread sleeps until the host's next deadline: a call from outside first brings the
    // host's clock up to now, so what it sends is timed from now.
    template <class F>
    auto locked(F f) {
        std::lock_guard<std::mutex> lk(mu_);
        catch_up_locked();
        return f();
    }
    void catch_up_locked();

    ble_host_events user_;
    std::mutex mu_;
    ble_host host_;
    std::vector<std::function<void()>> deferred_;  // events waiting for the thread
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};  // tells the thread that bytes wait
    // Packets for the line, written by the thread alone: no caller (a timer, the request path)
    // ever waits on the serial line. out_off_ bytes of the first are written.
    std::deque<ble_bytes> out_;
    size_t out_off_ = 0, out_bytes_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};
