// The key's state machine and handler, driven tick by tick (no sleeps), and the input thread
// reading input_event records from a FIFO.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_log.h"
#include "panel/tavo_key.h"
#include "panel/tavo_leds.h"
#include "panel/tavo_panel.h"
#include "testkit/testkit.h"
#include "tools/tavo-panel/key_event.h"

namespace {

using V = std::vector<std::string>;

class Key : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        leds_test_reset(nullptr, [] { return int64_t(0); });
        key_test_reset();
        flag_test_node = TEST_NODE_IDLE;
        published.clear();
        broadcasts = 0;
        tavo_panel_hooks_update([this](tavo_panel_hooks &h) {
            h.event_publish = [this](const char *t, const char *c, const char *v) {
                std::lock_guard lk(mu);
                published.push_back(std::string(t) + " " + c + "=" + v);
                return 0;
            };
            h.lumaset_reset_broadcast = [this] {
                ++broadcasts;
                return 0;
            };
        });
        k = &configuration_key();
    }
    // `ticks` ticks at one level, one at a time or in one advance.
    void hold(int level, int64_t ticks) {
        k->eleLevel = level;
        if (!stepwise) return key_advance(k, ticks);
        for (int64_t i = 0; i < ticks; ++i) key_advance(k, 1);
    }
    void clicks(int n, int press = 10, int gap = 10) {
        for (int i = 0; i < n; ++i) {
            hold(KEY_LEVEL_HIGH, press);
            hold(KEY_LEVEL_LOW, gap);
        }
    }
    V got() {
        std::lock_guard lk(mu);
        return published;
    }

    testkit::Sandbox sb;
    testkit::LogCapture cap;
    key_class *k = nullptr;
    bool stepwise = false;
    std::mutex mu;
    V published;
    int broadcasts = 0;
};

}  // namespace

// Bursts of clicks, each followed by 3 s without one; the same with every tick run singly.
TEST_F(Key, ClickBurstsPublishTheirEvent) {
    struct Case {
        int n, press;
        V want;
        int left;  // clicks still counted afterwards
    } cases[] = {
        {1, 10, {}, 0},
        {2, 10, {"/key key=readyBackup"}, 0},
        {3, 10, {}, 0},
        {4, 10, {}, 0},
        {5, 10, {"/key key=matching"}, 0},
        {17, 10, {"/key key=matching"}, 0},
        {18, 10, {}, 0},  // no test.config
        {5, 6, {}, 0},    // presses too short to count
        {5, 7, {"/key key=matching"}, 0},
    };
    for (const auto &c : cases) {
        for (bool step : {false, true}) {
            SCOPED_TRACE(std::to_string(c.n) + " clicks of " + std::to_string(c.press) +
                         (step ? " stepwise" : ""));
            SetUp();
            stepwise = step;
            clicks(c.n, c.press);
            hold(KEY_LEVEL_LOW, 300);
            EXPECT_EQ(got(), c.want);
            EXPECT_EQ(k->touch_continue_count, c.left);
            EXPECT_EQ(k->state, KEY_IDLE);
            EXPECT_EQ(f_ready_backup.load(), c.n == 2 && c.press >= 7);
        }
    }
}

// The burst ends 2 s after the last release: tick 203 counting from the release (ready-release,
// release, idle, then 200 counted ticks).
TEST_F(Key, TheBurstEndsTwoSecondsAfterTheLastRelease) {
    clicks(4, 10, 10);
    hold(KEY_LEVEL_HIGH, 10);
    hold(KEY_LEVEL_LOW, 202);
    EXPECT_EQ(got(), V());
    EXPECT_EQ(key_quiet_ticks(k), 0);
    hold(KEY_LEVEL_LOW, 1);
    EXPECT_EQ(got(), V({"/key key=matching"}));
    EXPECT_EQ(key_quiet_ticks(k), -1);  // nothing to wait for
}

TEST_F(Key, AConfirmingClickStartsTheBackup) {
    clicks(2);
    hold(KEY_LEVEL_LOW, 300);
    clicks(1);
    hold(KEY_LEVEL_LOW, 300);
    EXPECT_EQ(got(), V({"/key key=readyBackup", "/key key=backup"}));
    EXPECT_FALSE(f_ready_backup);
}

TEST_F(Key, TwoClicksDoNotArmBackupWhileOneRuns) {
    led_events_queue_add(LED_SYS, HOST_BACKUPING);
    clicks(2);
    hold(KEY_LEVEL_LOW, 300);
    EXPECT_EQ(got(), V());
    EXPECT_EQ(k->touch_continue_count, 0);
}

TEST_F(Key, LockedKeyDoesNothing) {
    f_key_ctrl_lock = true;
    clicks(5);
    hold(KEY_LEVEL_LOW, 300);
    EXPECT_EQ(got(), V());
    key_host_event_handle("restore", "fail");
    EXPECT_FALSE(f_key_ctrl_lock);
}

// Holding 10 s resets the host: announced, data removed, store cleared, recorded, reboot through
// the sandbox's stand-in.
TEST_F(Key, TenSecondHoldResetsAndReboots) {
    const std::string ha = sb.path("/data/homeassistant");
    mkdir((ha + "/data/database").c_str(), 0755);
    mkdir((ha + "/deviceStatus").c_str(), 0755);
    for (const char *f : {"/host.db", "/data/database/lumaset_1.db", "/deviceStatus/x",
                          "/sqlite3.tmp", "/keep.txt"})
        testkit::write_file(ha + f, "x");
    hold(KEY_LEVEL_HIGH, 1006);
    EXPECT_EQ(got(), V());
    hold(KEY_LEVEL_HIGH, 1);
    EXPECT_EQ(got(), V({"/key key=reset", "/host reset=done"}));
    for (const char *f :
         {"/host.db", "/data/database/lumaset_1.db", "/deviceStatus", "/sqlite3.tmp"})
        EXPECT_FALSE(testkit::file_exists(ha + f)) << f;
    EXPECT_TRUE(testkit::file_exists(ha + "/keep.txt"));
    EXPECT_EQ(testkit::read_file(ha + "/data/system_oper.log"), "reset\n");
    EXPECT_NE(sb.calls().find("reboot"), std::string::npos) << sb.calls();
    EXPECT_GE(led_events_get(LED_NET, HOST_RESETING), 0);
    // the release that follows does not clear anything else
    hold(KEY_LEVEL_LOW, 300);
    EXPECT_EQ(got().size(), 2u);
}

TEST_F(Key, EighteenClicksWithTestConfigBroadcastAReset) {
    testkit::write_file(sb.path("/data/homeassistant/data/test.config"), "");
    clicks(18);
    hold(KEY_LEVEL_LOW, 300);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_EQ(got(), V({"/key key=reset"}));
    EXPECT_EQ(testkit::read_file(sb.path("/data/homeassistant/data/system_oper.log")),
              "reset Broadcast\n");
    EXPECT_NE(sb.calls().find("reboot"), std::string::npos);
}

// Months in KEY_IDLE: the counter stops at its cap and the key still works.
TEST_F(Key, IdleCounterSaturates) {
    hold(KEY_LEVEL_LOW, 3'000'000'000LL);
    EXPECT_EQ(k->state_keep_times, KEY_KEEP_MAX);
    clicks(5);
    hold(KEY_LEVEL_LOW, 300);
    EXPECT_EQ(got(), V({"/key key=matching"}));
}

// In test mode the key drives the LEDs directly and starts nothing.
TEST_F(Key, TestModeSwitchesAllLedsWithTheKey) {
    flag_test_node = TEST_NODE_RUNNING;
    hold(KEY_LEVEL_HIGH, 10);
    for (int i = 0; i < LED_COUNT; ++i) EXPECT_EQ(leds_snapshot(i).control, LED_OPEN) << i;
    hold(KEY_LEVEL_LOW, 3);
    for (int i = 0; i < LED_COUNT; ++i) EXPECT_EQ(leds_snapshot(i).control, LED_CLOSE) << i;
    clicks(5);
    hold(KEY_LEVEL_LOW, 300);
    EXPECT_EQ(got(), V());
}

// A click acknowledges a shown backup or restore failure, unless a confirmation is pending.
TEST_F(Key, AClickResolvesAShownFailure) {
    for (bool armed : {false, true}) {
        SCOPED_TRACE(armed);
        SetUp();
        led_events_queue_add_all(HOST_BACKUP_FAIL);
        f_ready_restore = armed;
        clicks(1);
        auto q = leds_queue_snapshot(LED_NET).queues[2];
        ASSERT_EQ(q.event_counts, 1);
        EXPECT_EQ(q.items[0].status, armed ? HANDLE_WAIT : HANDLE_DONE);
    }
}

TEST_F(Key, QuietTicks) {
    EXPECT_EQ(key_quiet_ticks(k), -1);  // idle, nothing counted
    hold(KEY_LEVEL_HIGH, 7);
    EXPECT_EQ(k->state, KEY_PRESS);
    EXPECT_EQ(key_quiet_ticks(k), 999);
    hold(KEY_LEVEL_HIGH, 500);
    EXPECT_EQ(key_quiet_ticks(k), 499);
    k->eleLevel = KEY_LEVEL_LOW;
    EXPECT_EQ(key_quiet_ticks(k), 0);
    hold(KEY_LEVEL_LOW, 3);
    EXPECT_EQ(key_quiet_ticks(k), 199);
}

TEST_F(Key, OnlyKeyEventsOfCode240ChangeTheLevel) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(key_input_event(EV_KEY, 240, 1, now));
    EXPECT_TRUE(key_input_event(EV_KEY, 240, 0, now));
    EXPECT_FALSE(key_input_event(EV_KEY, 241, 1, now));
    EXPECT_FALSE(key_input_event(EV_SYN, 240, 1, now));
    EXPECT_FALSE(key_input_event(EV_MSC, 4, 240, now));
}

namespace {
// Five 100-ms clicks, 150 ms apart, written as they happen.
void five_clicks(int fd) {
    for (int i = 0; i < 5; ++i) {
        for (int v : {1, 0}) {
            std::string r = tavo_key_event_records(v);
            ASSERT_EQ(write(fd, r.data(), r.size()), ssize_t(r.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(v ? 100 : 150));
        }
    }
}
}  // namespace

// The input thread reads the records from the device; the end of the file (the writer went
// away, a cut record with it) and a second writer are taken in its stride.
TEST_F(Key, InputThreadSurvivesEndOfFileAndShortReads) {
    const std::string fifo = sb.path("/dev/input/event0");
    struct stat st {};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    ASSERT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(server_key(), 0);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        five_clicks(fd);
        if (round == 1) {
            ASSERT_EQ(write(fd, "0123456789", 10), 10);  // a cut record, then the end
        }
        close(fd);
        EXPECT_TRUE(testkit::eventually([&] { return got().size() == size_t(round); },
                                        std::chrono::seconds(15)))
            << cap.text();
    }
    EXPECT_EQ(got(), V({"/key key=matching", "/key key=matching"}));
}
