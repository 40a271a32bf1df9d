// The join confirmation: one thread that checks the connection state at each second of the basic
// timers (so tests drive it with tavo_timer_tick) and answers the phone with "bleinfo".
#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_timer.h"
#include "wifi/tavo_wifi.h"

namespace {

constexpr int kChecks = 60;
constexpr const char *kTimerName = "wifi_confirm_timer";
constexpr const char *kCarrierPath = "/sys/class/net/eth0/carrier";

struct Confirm {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool stop = false;
    unsigned seconds = 0;
    int timer = -1;
    wifi_confirm_hooks hooks;
};
Confirm &confirm() {
    static auto *c = new Confirm;
    return *c;
}

// Only "1" in the carrier file means the cable is in; a missing or unreadable file does not, or
// Wi-Fi would be switched off right after a join on a host without a cable.
bool wired_up() {
    std::ifstream in(tavo_path(kCarrierPath));
    std::string v;
    in >> v;
    return v == "1";
}

void send_bleinfo(const wifi_confirm_hooks &h, int state) {
    if (!h.bleinfo_send) {
        TAVO_LOGW("request path not present: bleinfo (state %d) not sent", state);
        return;
    }
    if (h.bleinfo_send(state) != 0) TAVO_LOGW("bleinfo (state %d) not sent", state);
}

void confirm_task() {
    pthread_setname_np(pthread_self(), "wifi_confirm");
    auto &C = confirm();
    int state = WIFI_UNKNOWN_STATE;
    bool sent = false, stopped = false;
    for (int n = 1; n <= kChecks; ++n) {
        {
            std::unique_lock lk(C.mu);
            C.cv.wait(lk, [&] { return C.stop || C.seconds >= unsigned(n); });
            if (C.stop) {
                stopped = true;
                break;
            }
        }
        state = wifi_get_connection_state();
        if (state == WIFI_CONNECTED || state == WIFI_CONNECTION_FAILED) {
            if (state == WIFI_CONNECTED)
                TAVO_LOGI("wifi connected");
            else
                TAVO_LOGW("wifi connect  failed !");
            sent = true;
            break;
        }
    }
    wifi_confirm_hooks hooks;
    int timer;
    {
        std::lock_guard lk(C.mu);
        hooks = C.hooks;
        timer = C.timer;
        C.timer = -1;
    }
    tavo_timer_delete(&timer);
    if (!stopped) {
        if (!sent) TAVO_LOGW("wifi connect  time-out!");
        send_bleinfo(hooks, state);
        if (wired_up()) tavo_wifi_off();
    }
    std::lock_guard lk(C.mu);
    C.running = false;
    C.cv.notify_all();
}

}  // namespace

void wifi_confirm_hooks_set(wifi_confirm_hooks hooks) {
    std::lock_guard lk(confirm().mu);
    confirm().hooks = std::move(hooks);
}

int wifi_connect_confirm() {
    auto &C = confirm();
    std::unique_lock lk(C.mu);
    if (C.running) {
        TAVO_LOGW("wifi connect confirm now!");
        return 0;
    }
    C.stop = false;
    C.seconds = 0;
    C.timer = tavo_timer_create(
        kTimerName,
        [] {
            auto &c = confirm();
            std::lock_guard l(c.mu);
            ++c.seconds;
            c.cv.notify_all();
        },
        1000, TAVO_TIMER_PERIODIC);
    if (C.timer < 0) {
        TAVO_LOGW("%s timer is fail!", kTimerName);
        return -1;
    }
    try {
        // detached: it says when it has ended (running), so a finished one is never left unjoined
        std::thread(confirm_task).detach();
    } catch (const std::system_error &) {
        TAVO_LOGW("tavo_wifi_connect_confirm_task create fail!");
        tavo_timer_delete(&C.timer);
        return -1;
    }
    C.running = true;
    return 0;
}

bool wifi_connect_confirm_running() {
    std::lock_guard lk(confirm().mu);
    return confirm().running;
}

void wifi_connect_confirm_stop() {
    auto &C = confirm();
    std::unique_lock lk(C.mu);
    C.stop = true;
    C.cv.notify_all();
    C.cv.wait(lk, [&C] { return !C.running; });
}
