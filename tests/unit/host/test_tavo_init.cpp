// Service start order, the kernel image check and the basic timers of start-up.
#include "host/tavo_init.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ble/ble_config.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "host/tavo_main.h"
#include "core/tavo_sd_notify.h"
#include "core/tavo_timer.h"
#include "command/tavo_handle.h"
#include "link/tavo_cloud.h"
#include "testkit/net.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
    }
    testkit::Sandbox sb;
    testkit::LogCapture log;
};

}  // namespace

// The services start in their fixed order, each once, and tavo_init answers what the last one
// (the BLE configuration service) answers.
TEST_F(StartupTest, ServicesStartInOrder) {
    const auto &steps = tavo_init_steps();
    ASSERT_EQ(steps.size(), 21u);
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].number, int(i) + 1);
    EXPECT_STREQ(steps[0].service, "local mqtt client and publish pool");
    EXPECT_STREQ(steps[1].service, "log-level watcher");
    EXPECT_STREQ(steps[9].service, "request dispatch and event loop");
    EXPECT_STREQ(steps[12].service, "master_control subscription");
    EXPECT_STREQ(steps[20].service, "ble configuration");

    std::vector<int> ran;
    std::vector<tavo_init_step> recorded;
    for (const auto &step : steps)
        recorded.push_back({step.number, step.service, [&ran, n = step.number] {
                                ran.push_back(n);
                                return n == 21 ? -1 : 0;
                            }});
    EXPECT_EQ(tavo_init_run(recorded), -1);
    std::vector<int> want;
    for (int n = 1; n <= 21; ++n) want.push_back(n);
    EXPECT_EQ(ran, want);
}

// Step 21 starts the BLE configuration service, which waits for its controller's device.
TEST_F(StartupTest, BleConfigurationStartsAndWaitsForItsController) {
    EXPECT_EQ(tavo_init_steps()[20].start(), 0);
    EXPECT_TRUE(log.contains("[I][start_ble_config]"));
    EXPECT_TRUE(log.contains("combo server running...."));
    EXPECT_TRUE(log.contains("waiting for the bluetooth controller"));
    tavo_combo_server_stop();
}

// Step 2 starts the log-level watcher: it creates its file.
TEST_F(StartupTest, LogLevelWatcherStarts) {
    EXPECT_EQ(tavo_init_steps()[1].start(), 0);
    EXPECT_TRUE(testkit::eventually(
        [&] { return testkit::file_exists(sb.path("/data/homeassistant/loglevel.config")); }));
}

TEST_F(StartupTest, KernelImageCheck) {
    const std::string fresh = sb.path("/data/homeassistant/uImage");
    const std::string boot = sb.path("/run/media/mmcblk1p1/uImage");

    EXPECT_EQ(tavo_uimage_check(), 0) << "nothing pending";
    EXPECT_FALSE(log.contains("Have uImage"));

    // No image on the boot partition to compare with: left alone.
    testkit::write_file(fresh, "kernel v2");
    EXPECT_EQ(tavo_uimage_check(), 0);
    EXPECT_TRUE(testkit::file_exists(fresh));

    // The same image: deleted.
    testkit::write_file(boot, "kernel v2");
    log.clear();
    EXPECT_EQ(tavo_uimage_check(), 2);
    EXPECT_TRUE(log.contains("Have uImage in /data/homeassistant,need to update it!!!!!!!!!!!!!!"));
    EXPECT_EQ(log.count(" md5sum is "), 2);
    EXPECT_TRUE(log.contains("uImage is same ,delete it!"));
    EXPECT_FALSE(testkit::file_exists(fresh));
    EXPECT_EQ(sb.calls().find("reboot"), std::string::npos);

    // A different image: moved onto the boot partition, 30-s countdown, reboot.
    testkit::write_file(boot, "kernel v1");
    testkit::write_file(fresh, "kernel v2");
    log.clear();
    EXPECT_EQ(tavo_uimage_check(), 1);
    EXPECT_TRUE(log.contains("different uImage update it "));
    EXPECT_EQ(testkit::read_file(boot), "kernel v2");
    EXPECT_FALSE(testkit::file_exists(fresh));
    EXPECT_EQ(log.count(" seconds  left on the sync done !"), 30);
    EXPECT_TRUE(log.contains(" 1 seconds  left on the sync done !"));
    EXPECT_NE(sb.calls().find("reboot"), std::string::npos);
}

namespace {
std::atomic<int> g_children_ended{0};
}

// The basic timers driven tick by tick: the first scan after 2 s, then one every 50 s, and a
// watchdog feed every 10 s, written without starting a process.
TEST_F(StartupTest, BasicTimersPostScansAndFeedTheWatchdog) {
    static std::atomic<int> scans{0};
    scans = 0;
    g_children_ended = 0;
    struct sigaction sa {
    }, old_sa{};
    sa.sa_handler = [](int) { ++g_children_ended; };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &old_sa), 0);
    ASSERT_EQ(tavo_event_loop_init([](uint32_t event, void *) {
                  if (event == TAVO_EVENT_BROADCAST_SCAN) ++scans;
                  return 0;
              }),
              0);
    // The time-cache timer exists before the basic timers, as after tavo_timer_init().
    ASSERT_GE(tavo_timer_create(
                  "second_timer", [](void *) {}, 1000, nullptr, 1),
              0);
    tavo_basictimer_setup();
    EXPECT_TRUE(log.contains("timer second_timer is already exist!"));

    const std::string hb = sb.path("/data/homeassistant/SoftWDT/tavo_hc_orvik.hb");
    for (int i = 0; i < 20; ++i) tavo_timer_tick();
    EXPECT_TRUE(testkit::eventually([] { return scans.load() == 1; })) << "first scan at 2 s";
    EXPECT_FALSE(testkit::file_exists(hb));
    for (int i = 20; i < 100; ++i) tavo_timer_tick();
    EXPECT_EQ(testkit::read_file(hb), "1\n");
    EXPECT_EQ(log.count("feed watchdog"), 1);
    EXPECT_EQ(g_children_ended.load(), 0) << "the feed started a process";
    for (int i = 100; i < 499; ++i) tavo_timer_tick();
    EXPECT_EQ(scans.load(), 1);
    tavo_timer_tick();  // 50 s
    EXPECT_TRUE(testkit::eventually([] { return scans.load() == 2; }));
    EXPECT_EQ(log.count("feed watchdog"), 5);
    EXPECT_EQ(g_children_ended.load(), 0);

    // A heartbeat that cannot be written is reported once, not every 10 s, until it works again.
    std::filesystem::remove_all(sb.path("/data/homeassistant/SoftWDT"));
    for (int i = 0; i < 300; ++i) tavo_timer_tick();
    EXPECT_EQ(log.count("tavo_hc_orvik.hb write failed: No such file or directory"), 1);
    EXPECT_EQ(log.count("feed watchdog"), 8);
    std::filesystem::create_directories(sb.path("/data/homeassistant/SoftWDT"));
    for (int i = 0; i < 100; ++i) tavo_timer_tick();
    EXPECT_EQ(testkit::read_file(hb), "1\n");
    sigaction(SIGCHLD, &old_sa, nullptr);
    tavo_event_loop_deinit();
}

// Under a service manager that watches the host, start-up ends with one readiness datagram and
// each feed is a keep-alive datagram instead of a write to the heartbeat file on the flash.
TEST_F(StartupTest, WatchedByAServiceManagerTheFeedIsAKeepAlive) {
    testkit::TempDir dir;
    testkit::Fd mgr(testkit::unix_dgram_bound(dir.file("notify")));
    ASSERT_GE(mgr.fd, 0);
    setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "15000000", 1);
    ASSERT_EQ(tavo_sd_notify_init(), 1);
    tavo_sd_ready();
    EXPECT_EQ(testkit::recv_from(mgr.fd, 1000).first, "READY=1");
    EXPECT_TRUE(log.contains("service manager watchdog every 15000 ms"));
    EXPECT_TRUE(log.contains("watchdog allowance 15000 ms is below two feeds"));

    static std::atomic<int> handled{0};
    handled = 0;
    ASSERT_EQ(tavo_event_loop_init([](uint32_t, void *) { return ++handled, 0; }), 0);
    tavo_basictimer_setup();
    for (int i = 0; i < 20; ++i) tavo_timer_tick();
    // The first scan is taken off the event queue before the feeds look at the loop.
    ASSERT_TRUE(testkit::eventually([] { return handled.load() == 1; }));
    for (int i = 20; i < 200; ++i) tavo_timer_tick();
    EXPECT_EQ(testkit::recv_from(mgr.fd, 1000).first, "WATCHDOG=1");
    EXPECT_EQ(testkit::recv_from(mgr.fd, 1000).first, "WATCHDOG=1");
    EXPECT_EQ(testkit::recv_from(mgr.fd, 100).first, "");
    EXPECT_EQ(log.count("feed watchdog"), 2);
    EXPECT_FALSE(testkit::file_exists(sb.path("/data/homeassistant/SoftWDT/tavo_hc_orvik.hb")));

    // The manager gone: reported once, and the feeds go on.
    close(mgr.fd);
    mgr.fd = -1;
    std::filesystem::remove(dir.file("notify"));
    for (int i = 0; i < 300; ++i) tavo_timer_tick();
    EXPECT_EQ(log.count("service manager watchdog write failed: No such file or directory"), 1);
    EXPECT_EQ(log.count("feed watchdog"), 5);

    unsetenv("NOTIFY_SOCKET");
    tavo_sd_notify_init();
    tavo_event_loop_deinit();
}

class Watchdog : public StartupTest {};

// The watchdog is fed only while the shared threads move: with the request task held still
// (through its test seam) and a request waiting, the feed stops and says why; once the task
// moves again the feed comes back. One call of the feed is one 10-s period.
TEST_F(Watchdog, FeedStopsWhileTheRequestTaskIsFrozen) {
    namespace cd = tavo::cloud_detail;
    tavo_request_dispatcher_set({request_handle_parsed, request_handle});
    ASSERT_EQ(device_handle_create(), 0);  // request task and event loop
    ASSERT_TRUE(log.wait_for("request_handle is running"));
    const std::string hb = sb.path("/data/homeassistant/SoftWDT/tavo_hc_orvik.hb");
    tavo_watchdog_feed();
    EXPECT_EQ(log.count("feed watchdog"), 1) << "idle threads feed it";

    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int entered = 0;
    cd::request_task_seam_set([&] {
        std::unique_lock lk(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    ASSERT_EQ(tavo_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr), 0);
    ASSERT_EQ(tavo_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr), 0);
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered == 1; }));
    }
    // The work may have come just before a feed: the task gets one period to move.
    tavo_watchdog_feed();
    EXPECT_EQ(log.count("feed watchdog"), 2);
    std::filesystem::remove(hb);
    for (int i = 0; i < 3; ++i) tavo_watchdog_feed();
    EXPECT_EQ(log.count("feed watchdog"), 2);
    EXPECT_EQ(log.count("watchdog not fed: no progress of request task"), 3);
    EXPECT_FALSE(testkit::file_exists(hb)) << "fed while the request task was frozen";

    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    {
        // The second request runs once the first one is done.
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered == 2; }));
    }
    tavo_watchdog_feed();
    EXPECT_EQ(log.count("feed watchdog"), 3);
    EXPECT_EQ(testkit::read_file(hb), "1\n");
    cd::request_task_seam_set(nullptr);
    device_handle_destroy();
}
