#include "tavo_main.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/tavo_command.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "backup/tavo_backup.h"
#include "bus/tavo_event_pub.h"
#include "host/tavo_init.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_queue.h"
#include "core/tavo_sd_notify.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "device/tavo_devlist.h"
#include "device/tavo_so_config.h"
#include "link/tavo_cloud.h"
#include "core/tavo_data_tool.h"
#include "link/tavo_socket.h"
#include "panel/tavo_factory.h"
#include "panel/tavo_leds.h"
#include "panel/tavo_panel.h"
#include "ota/tavo_ota.h"
#include "redis/tavo_redis.h"

namespace {

constexpr auto kStopDeadline = std::chrono::milliseconds(1500);
// Within the unit's start allowance (120 s) for both servers together.
constexpr long kServerPasswordWaitMs = 50000;

constexpr const char *kNewKernelImage = "/data/homeassistant/uImage";
constexpr const char *kBootPartition = "/run/media/mmcblk1p1/";
constexpr const char *kBootKernelImage = "/run/media/mmcblk1p1/uImage";

constexpr const char *kBanner[] = {
    R"(  _____  ___  __   __ ___     _                _   )",
    R"( |_   _|/ _ \ \ \ / // _ \   | |__    ___   ___| |_ )",
    R"(   | | | |_| | \ V /| (_) |  | '_ \  / _ \ / __| __|)",
    R"(   |_|  \__,_|  \_/  \___/   |_| |_| \___/ \__ \ |_ )",
    R"(                                            |___/   )",
};

std::string q(std::string_view v) {
    return tavo_shell_quote(v);
}

void scan_timeout_cb(void *) {
    tavo_event_loop_send(TAVO_EVENT_BROADCAST_SCAN, nullptr);
}

void second_timer_cb(void *) {
    tavo_time_refresh();
}

void wdt_timer_cb(void *) {
    tavo_watchdog_feed();
}

// 0 starting, 1 started (the main thread stops the services), 2 a stop arrived during start-up.
std::atomic<int> g_run_state{0};

constexpr const char *kUsage =
    "usage: tavo_hc_demo_tavo [--help] [--version]\n"
    "The resident control program of the home-automation hub. It takes no arguments: it runs\n"
    "until SIGTERM or SIGINT, then stops its services and removes its message queues.\n"
    "Environment:\n"
    "  TAVO_ROOT          sandbox root put in front of every platform path (empty: the appliance)\n"
    "  TAVO_MQTT_PORT, TAVO_REDIS_PORT, TAVO_UDP_PORT, TAVO_TCP_PORT   move its ports\n"
    "Only one host runs on a root: a second one finds the lock %s held and ends.\n";

// Self-pipe of the stop signals: the handler only writes the signal number; the main thread
// reads it and runs the stop outside signal context.
int g_stop_fds[2] = {-1, -1};

void on_stop_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = ::write(g_stop_fds[1], &b, 1);
    (void)r;
    errno = saved;
}

tavo_dev_info_t startup_identity() {
    tavo_dev_info_t info{};
    std::snprintf(info.hid, sizeof info.hid, "%s", TAVO_IMAGE_NAME);
    std::snprintf(info.default_key, sizeof info.default_key, "%s", TAVO_DEFAULT_KEY);
    std::snprintf(info.protocol_ver, sizeof info.protocol_ver, "%s", "V3.2.MF");
    std::snprintf(info.mid_str, sizeof info.mid_str, "%s", "47553");
    std::snprintf(info.homeHostMid_str, sizeof info.homeHostMid_str, "%s", "47553_01");
    std::snprintf(info.version, sizeof info.version, "%s", "1");
    return info;
}

}  // namespace

// Under a service manager that watches the host the feed is its keep-alive datagram; otherwise
// the heartbeat file, written directly: a shell forked on the tick thread every 10 s costs CPU at
// idle and delays the other timers when the machine is slow.
// The feed is held back while a shared thread (request task, event loop, inbound events) has
// work but made no progress since the previous feed: the watchdog then restarts the host.
void tavo_watchdog_feed() {
    static bool failing = false;  // the tick thread is the only caller
    const std::vector<std::string> stuck = tavo_liveness_check();
    if (!stuck.empty()) {
        std::string names;
        for (const auto &n : stuck) names += (names.empty() ? "" : ", ") + n;
        TAVO_LOGW("watchdog not fed: no progress of %s", names.c_str());
        return;
    }
    std::string target;
    bool ok;
    int err = 0;
    if (tavo_sd_watchdog_enabled()) {
        target = "service manager watchdog";
        ok = tavo_sd_notify("WATCHDOG=1", &err) == 1;
    } else {
        target = tavo_path(TAVO_WDT_HEARTBEAT_PATH);
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = fd >= 0 && ::write(fd, "1\n", 2) == 2;
        err = errno;
        if (fd >= 0 && ::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
    }
    if (!ok && !failing) TAVO_LOGW("%s write failed: %s", target.c_str(), strerror(err));
    failing = !ok;
    TAVO_LOGI("feed watchdog");
}

void tavo_sd_ready() {
    if (!tavo_sd_notify_enabled()) return;
    unsigned long long ms = tavo_sd_watchdog_usec() / 1000;
    if (ms > 0) {
        TAVO_LOGI("service manager watchdog every %llu ms", ms);
        // The feed comes every 10 s: a shorter allowance restarts a healthy host.
        if (ms < 20000) TAVO_LOGW("watchdog allowance %llu ms is below two feeds", ms);
    }
    int err = 0;
    if (tavo_sd_notify("READY=1", &err) != 1)
        TAVO_LOGW("service manager notification failed: %s", strerror(err));
}

void tavo_main_banner() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    tavo_time_refresh();  // stamps before the timers start show the real time too
    tavo_log_plain("\n\n");
    for (const char *line : kBanner) tavo_log_plain("%s\n", line);
    tavo_log_plain("----------------------%s---------------------\n", TAVO_IMAGE_NAME);
    tavo_log_plain("\n");
}

int tavo_uimage_check() {
    std::error_code ec;
    if (!std::filesystem::exists(tavo_path(kNewKernelImage), ec)) return 0;
    tavo_log_plain("Have uImage in /data/homeassistant,need to update it!!!!!!!!!!!!!!\n");
    auto fresh = file_md5sum_get(kNewKernelImage);
    auto booted = file_md5sum_get(kBootKernelImage);
    if (!fresh || !booted) return 0;
    tavo_log_plain("%s md5sum is %s\n", kNewKernelImage, fresh->c_str());
    tavo_log_plain("%s md5sum is %s\n", kBootKernelImage, booted->c_str());
    if (fresh->compare(0, 32, *booted, 0, 32) != 0) {
        tavo_log_plain("different uImage update it \n");
        tavo_executeCommand_nonret("mv " + q(tavo_path(kNewKernelImage)) + " " +
                                   q(tavo_path(kBootPartition)));
        tavo_executeCommand_nonret("sync");
        for (int left = 30; left > 0; --left) {
            tavo_log_plain(" %d seconds  left on the sync done !\n", left);
            tavo_startup_sleep(1);
        }
        tavo_executeCommand_nonret("reboot");
        return 1;
    }
    tavo_log_plain("uImage is same ,delete it!\n");
    tavo_executeCommand_nonret("rm -f " + q(tavo_path(kNewKernelImage)));
    return 2;
}

int tavo_main_startup() {
    tavo_main_banner();                 // 1
    tavo_uimage_check();                // 2
    tavo_log_level_set(TAVO_LOG_INFO);  // 3
    // A restore cut short between its renames is settled before anything reads the data folder:
    // the parameter store and the identity below would otherwise be made anew.
    restore_swap_recover();
    tavo_flash_init();  // 4
    tavo_timer_init();  // 5
    tavo_queue_init();  // 6
    // 7: the firmware package check applies the sub-device configuration package first.
    tavo_subdev_config_upgrade_from_package();
    ota_package_verify();
    redis_checking();  // 8

    tavo_dev_info_t info = startup_identity();  // 9
    product_set_info(&info);
    // The host record keeps its own copy of the network key; its linking lists (100 CAN, 200
    // RS-485, 300 in all) come with the record.
    product_set_host_info_gnetkey(product_get_Gnetkey());
    tavo_mid_config_init();                                   // 10
    tavo_so_config_load();                                    // 11
    socket_connect_start(nullptr, 0);                         // 12: no cloud TCP link at start-up
    tavo_subdev_tcp_server_init();                            // 13
    tavo_init();                                              // 14
    host_led_started_api();                                   // 15
    if (!status_factory_mode()) event_match_state_publish();  // 16
    tavo_FactoryTest_init();                                  // 17
    return 0;
}

void tavo_basictimer_setup() {
    tavo_event_loop_delay_send(TAVO_EVENT_BROADCAST_SCAN, nullptr, 2000);
    tavo_timer_create("scan_timeout", scan_timeout_cb, 50000, nullptr, TAVO_TIMER_PERIODIC);
    tavo_timer_create("second_timer", second_timer_cb, 1000, nullptr, TAVO_TIMER_PERIODIC);
    tavo_timer_create("wdt_timer", wdt_timer_cb, 10000, nullptr, TAVO_TIMER_PERIODIC);
}

void *tavo_basictimer_create(void *) {
    tavo_basictimer_setup();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(100));
}

int tavo_stop_signals_install() {
    if (g_stop_fds[0] < 0 && ::pipe2(g_stop_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        TAVO_LOGW("stop signal pipe: %s", strerror(errno));
        return -1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
        TAVO_LOGW("stop signal handler: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int tavo_stop_signal_wait() {
    for (;;) {
        struct pollfd p {
            g_stop_fds[0], POLLIN, 0
        };
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
        unsigned char b;
        if (::read(g_stop_fds[0], &b, 1) == 1) return b;
    }
}

void tavo_orderly_stop(int sig) {
    TAVO_LOGW("%s received: stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    tavo_sd_notify("STOPPING=1");
    // The services stop on a helper thread; one that hangs (a handler blocked on a peer) is left
    // to the exit once the deadline has passed.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    try {
        std::thread([done] {
            tavo_socket_handle_stop();
            tavo_subdev_tcp_server_deinit();
            device_handle_destroy();  // request task, event loop and their queues
            socket_connect_stop();
            done->set_value();
        }).detach();
    } catch (const std::system_error &) {
        done->set_value();
    }
    if (stopped.wait_for(kStopDeadline) != std::future_status::ready)
        TAVO_LOGW("services still stopping after %lld ms: leaving anyway",
                  static_cast<long long>(kStopDeadline.count()));
    int left = tavo_queue_delete_all();
    TAVO_LOGI("stopped (%d message queues left to remove)", left);
    tavo_log_flush();
    // No static destructors: threads that did not stop may still be running.
    _exit(0);
}

int tavo_main_args(int argc, char **argv, FILE *out, FILE *err) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fprintf(out, kUsage, TAVO_INSTANCE_LOCK);
            return 0;
        }
        if (a == "--version") {
            std::fprintf(out, "tavo_hc_demo_tavo %s (protocol V3.2.MF, model 47553)\n",
                         TAVO_IMAGE_NAME);
            return 0;
        }
        std::fprintf(err, "tavo_hc_demo_tavo: unknown argument '%s' (--help lists the options)\n",
                     argv[i]);
        return 2;
    }
    return -1;
}

int tavo_root_check(FILE *err) {
    const char *r = std::getenv("TAVO_ROOT");
    if (!r || !*r) return 0;
    struct stat st {};
    if (::stat(r, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    std::fprintf(err,
                 "tavo_hc_demo_tavo: TAVO_ROOT=%s is not a directory (make a sandbox with "
                 "tools/sandbox/make-sandbox %s)\n",
                 r, r);
    return -1;
}

int tavo_instance_lock(FILE *err) {
    const std::string path = tavo_path(TAVO_INSTANCE_LOCK);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Close-on-exec: a command the host runs must not keep the lock after the host ended.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A root where nothing can be written stops the host further on; a read-only run folder
        // alone must not keep it from starting.
        std::fprintf(err,
                     "tavo_hc_demo_tavo: cannot open the instance lock %s: %s (starting "
                     "without it)\n",
                     path.c_str(), strerror(errno));
        return -2;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = "";
        ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        pid[n > 0 ? n : 0] = '\0';
        pid[strcspn(pid, "\n")] = '\0';
        std::fprintf(err,
                     "tavo_hc_demo_tavo: another host is running on this root (pid %s, lock %s): "
                     "not starting\n",
                     *pid ? pid : "?", path.c_str());
        ::close(fd);
        return -1;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds without the pid in it; only the refusal line of a second host lacks it.
    }
    return fd;  // held until the process ends
}

int tavo_main(int argc, char **argv) {
    if (int r = tavo_main_args(argc, argv, stdout, stderr); r >= 0) return r;
    if (tavo_root_check(stderr) != 0) return 1;
    tavo_platform_init();
    if (tavo_instance_lock(stderr) == -1) return 1;
    tavo_log_fold_set(true);  // a host waiting on something says so once, not every few seconds
    tavo_sd_notify_init();    // reads and clears the environment: before any thread
    tavo_install_new_handler();
    // Before any thread starts. A stop during start-up (a step waiting for a broker that is
    // not there) ends the process at once: the services are half made and cannot be stopped.
    tavo_stop_signals_install();
    std::thread stopper;
    try {
        stopper = std::thread([] {
            int sig = tavo_stop_signal_wait();
            sig = sig < 0 ? SIGTERM : sig;
            int starting = 0;
            if (g_run_state.compare_exchange_strong(starting, 2)) {
                TAVO_LOGW("%s received during start-up: stopping",
                          sig == SIGINT ? "SIGINT" : "SIGTERM");
                int left = tavo_queue_delete_all();
                TAVO_LOGI("stopped (%d message queues left to remove)", left);
                tavo_log_flush();
                _exit(0);
            }
            tavo_orderly_stop(sig);
        });
        pthread_setname_np(stopper.native_handle(), "stopsignal");
    } catch (const std::system_error &) {
        TAVO_LOGW("stop signal thread failed: only SIGKILL ends the host");
    }
    tavo_main_startup();

    std::thread basic;  // 18
    try {
        basic = std::thread([] { tavo_basictimer_create(nullptr); });
        pthread_setname_np(basic.native_handle(), "basictimer");
        TAVO_LOGI("create tavo_basictimer_create thread success!!!");
    } catch (const std::system_error &) {
        TAVO_LOGW("create tavo_basictimer_create thread failed!!!");
    }
    TAVO_LOGI("randomkey -> %s", tavo_log_secret(product_get_random_key()).c_str());
    // The service manager hears "ready" once the broker and Redis also have the passwords made
    // at this start (their restarts run beside the start-up): units ordered after the host find
    // them in force.
    auto ready = [] {
        product_server_password_wait(TAVO_SERVER_BROKER, kServerPasswordWaitMs);
        product_server_password_wait(TAVO_SERVER_REDIS, kServerPasswordWaitMs);
        tavo_sd_ready();
    };
    if (tavo_sd_notify_enabled() &&
        tavo_pthread_create_detach(nullptr, nullptr, ready, "sd_ready") != 0)
        tavo_sd_ready();
    if (basic.joinable()) basic.detach();  // runs until the process ends
    int starting = 0;
    g_run_state.compare_exchange_strong(starting, 1);
    // The stop thread ends the process (tavo_orderly_stop or the start-up stop).
    if (stopper.joinable()) stopper.join();
    for (;;) ::pause();
}
