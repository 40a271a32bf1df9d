// The network monitor: wired or Wi-Fi link, reachability probes, DHCP restarts and the "net"
// host event.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/tavo_command.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "link/tavo_cloud.h"
#include "link/tavo_cloud_internal.h"
#include "link/tavo_icmp.h"

namespace cd = tavo::cloud_detail;

namespace {

constexpr const char *kCarrierPath = "/sys/class/net/eth0/carrier";
constexpr size_t kProbeOutputMax = 512;
// Field defaults: two public DNS resolvers and two well-known web hosts.
constexpr const char *kProbeDefaults[4] = {"223.5.5.5", "114.114.114.114", "www.baidu.com",
                                           "www.qq.com"};

struct Monitor {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool running = false;
    std::thread thread;
};
Monitor &monitor() {
    static auto *m = new Monitor;
    return *m;
}

// Sleeps `seconds` unless the monitor is stopped meanwhile (TAVO_TEST_FAST_SLEEP=1, set by the
// test suites only, makes a second 10 ms).
void monitor_sleep(unsigned seconds) {
    const char *fast = std::getenv("TAVO_TEST_FAST_SLEEP");
    auto unit = (fast && std::strcmp(fast, "1") == 0) ? std::chrono::milliseconds(10)
                                                      : std::chrono::milliseconds(1000);
    auto &M = monitor();
    std::unique_lock lk(M.mu);
    M.cv.wait_for(lk, unit * seconds, [&] { return M.stop; });
}

std::string trimmed(std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A target names a host, nothing a shell would read; in a sandbox only loopback is probed.
bool probe_allowed(const std::string &target) {
    bool ok = !target.empty() && target.size() <= 253;
    for (char c : target)
        ok =
            ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':');
    if (!ok) {
        TAVO_LOGW("probe target '%s' is not a host name, skipped", target.c_str());
        return false;
    }
    if (!tavo_sandboxed()) return true;
    in_addr a{};
    if (target == "localhost" ||
        (inet_pton(AF_INET, target.c_str(), &a) == 1 && tavo_ipv4_allowed(a.s_addr)))
        return true;
    TAVO_LOGW("probe target %s refused: only loopback is reachable in the sandbox", target.c_str());
    return false;
}

bool probe_answers(const tavo_cloud_hooks &h, const std::string &target) {
    if (!probe_allowed(target)) return false;
    if (h.reachability_probe) return h.reachability_probe(target);
    // ICMP from here: no child process every 10 s. Only where no ICMP socket may be opened
    // (no raw socket, and outside the kernel's ping group range) is the ping program asked.
    const tavo_icmp_result r = tavo_icmp_echo(target.c_str(), 3000, [] {
        std::lock_guard lk(monitor().mu);
        return monitor().stop;
    });
    if (r != TAVO_ICMP_NO_SOCKET) return r == TAVO_ICMP_ANSWERED;
    static std::once_flag said;
    std::call_once(said, [] {
        TAVO_LOGW("no ICMP socket may be opened (%s): probing with the ping program",
                  std::strerror(errno));
    });
    std::string out;
    tavo_run_argv({"ping", "-w", "3", target}, &out);
    return cd::ping_some_answered(std::string_view(out).substr(0, kProbeOutputMax));
}

void exe_udhcpc_restart() {
    tavo_stop_program("udhcpc");
    monitor_sleep(1);
    // The client stays in the background; its output must not keep the runner's pipe open.
    tavo_executeCommand_nonret("udhcpc -i eth0 -x hostname:TAVO-HC-KV52 >/dev/null 2>&1 &");
    monitor_sleep(5);
}

void net_publish(const tavo_cloud_hooks &h, const char *dat) {
    if (h.host_publish)
        h.host_publish("net", dat);
    else
        TAVO_LOGI("host event publication not present: net \"%s\" not published", dat);
}

void wifi_switch(const tavo_cloud_hooks &h, bool on) {
    if (h.wifi_switch)
        h.wifi_switch(on);
    else
        TAVO_LOGI("wifi manager not present: wifi not switched %s", on ? "on" : "off");
}

void wifi_join(const tavo_cloud_hooks &h, const std::string &ssid, const std::string &psw) {
    if (h.wifi_join)
        h.wifi_join(ssid.c_str(), psw.c_str());
    else
        TAVO_LOGI("wifi manager not present: '%s' not joined", ssid.c_str());
}

// Step 3: follow the wired link, fall back to Wi-Fi when credentials are stored.
void link_check(cd::net_monitor_state &s, const tavo_cloud_hooks &h) {
    std::string carrier;
    {
        std::ifstream in(tavo_path(kCarrierPath));
        std::getline(in, carrier);
    }
    carrier = trimmed(carrier);
    if (carrier != s.said_carrier) TAVO_LOGI("eth status is %s", carrier.c_str());
    s.said_carrier = carrier;
    // Only a carrier the kernel reports is a cable: a file that cannot be read says nothing,
    // and taking it for a cable would switch off a Wi-Fi link that works.
    if (carrier == "1") {
        if (s.wifi) {
            wifi_switch(h, false);
            s.wifi = false;
            TAVO_LOGI("change to eth connect");
        }
        return;
    }
    const std::string ssid = product_get_ssid(), psw = product_get_wifiPsw();
    if (ssid.empty() || psw.empty()) return;
    if (!s.wifi) {
        wifi_switch(h, true);
        wifi_join(h, ssid, psw);
        TAVO_LOGI("change to wifi connect,ssid:%s , psw :%s", ssid.c_str(),
                  tavo_log_secret(psw).c_str());
        s.wifi = true;
    } else if ((h.wifi_state ? h.wifi_state() : 0) != 2) {
        TAVO_LOGW("wifi unconnect!retry....");
        wifi_join(h, ssid, psw);
    }
}

void monitor_task() {
    TAVO_LOGI("Net monitor server!");
    cd::net_monitor_state s;
    for (;;) {
        {
            std::lock_guard lk(monitor().mu);
            if (monitor().stop) return;
        }
        monitor_sleep(cd::net_monitor_pass(s) ? 10 : 1);
    }
}

}  // namespace

bool cd::ping_some_answered(std::string_view summary) {
    // "..., 0% packet loss" (busybox and iputils alike, also "+2 errors, 100% packet loss")
    const size_t at = summary.find("% packet loss");
    if (at == std::string_view::npos) return false;
    size_t b = at;
    while (b > 0 &&
           (std::isdigit(static_cast<unsigned char>(summary[b - 1])) || summary[b - 1] == '.'))
        --b;
    if (b == at) return false;
    return std::strtod(std::string(summary.substr(b, at - b)).c_str(), nullptr) < 100.0;
}

std::string tavo_net_probe_target(int index) {
    if (index < 1 || index > 4) return {};
    const std::string name = "TAVO_NET_PROBE_" + std::to_string(index);
    return tavo_config(name.c_str(), tavo_sandboxed() ? "127.0.0.1" : kProbeDefaults[index - 1]);
}

bool cd::net_monitor_pass(net_monitor_state &s) {
    const tavo_cloud_hooks h = hooks();
    if (h.factory_mode && h.factory_mode()) return false;
    s.seconds += 10;
    link_check(s, h);

    bool reachable = false;
    for (int i = 1; i <= 4 && !reachable; ++i) reachable = probe_answers(h, tavo_net_probe_target(i));

    const bool connected = product_get_net_status() != 0;
    if (reachable) {
        if (!connected) {
            s.loss = 0;
            product_set_net_status(1);
            if (s.loss_announced || s.first_pass) {
                net_publish(h, "connected");
                s.loss_announced = s.first_pass = false;
            }
            exe_udhcpc_restart();
            if (product_set_LwIP_ip(s.wifi ? 0 : 1) != 0) TAVO_LOGW("host ip set fail!");
        }
        if (s.seconds > 86400) {
            TAVO_LOGI("Triggering 24-hour periodic synchronization of system time. ");
            product_set_time_calibration(TAVO_TIME_NOT_CALIBRATED);
            s.seconds = 0;
        }
        if (!s.said_connected) TAVO_LOGI("net is connected");
        s.said_connected = true;
        return true;
    }
    s.said_connected = false;
    TAVO_LOGI("net is loss");
    if (connected) {
        if (++s.loss > 1) {
            product_set_net_status(0);
            if (!s.loss_announced || s.first_pass) {
                net_publish(h, "unconnect");
                s.loss_announced = true;
                s.first_pass = false;
            }
        }
    } else {
        exe_udhcpc_restart();
        if (!s.loss_announced || s.first_pass) {
            net_publish(h, "unconnect");
            s.loss_announced = true;
            s.first_pass = false;
        }
    }
    return true;
}

int net_monitor_server() {
    auto &M = monitor();
    std::lock_guard life(M.mu);
    if (M.running) {
        TAVO_LOGW("net_monitor_thread already runs");
        return -1;
    }
    M.stop = false;
    int err = tavo_thread_start(M.thread, "net_monitor_thread", monitor_task);
    if (err == 0) M.running = true;
    return err;
}

void net_monitor_server_stop() {
    auto &M = monitor();
    {
        std::lock_guard lk(M.mu);
        if (!M.running) return;
        M.stop = true;
    }
    M.cv.notify_all();
    if (M.thread.joinable()) M.thread.join();
    std::lock_guard lk(M.mu);
    M.running = false;
    M.stop = false;
}
