// The LED queues, patterns and tick on a test clock: every tick is counted, none is slept.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "panel/tavo_key.h"
#include "panel/tavo_leds.h"
#include "panel/tavo_panel.h"
#include "testkit/testkit.h"

namespace {

// (tick, value) at each change of one LED.
using Timeline = std::vector<std::pair<int64_t, int>>;

class Leds : public testing::Test {
  protected:
    void SetUp() override {
        leds_test_reset([this](int led, int v, int64_t at) { write(led, v, at); },
                        [this] { return now; });
        key_test_reset();
        factory_mode_exit();
        tavo_panel_hooks_update([this](tavo_panel_hooks &h) {
            h.event_publish = [this](const char *t, const char *c, const char *v) {
                published.push_back(std::string(t) + " " + c + "=" + v);
                return 0;
            };
        });
    }
    void write(int led, int v, int64_t at) {
        ++writes;
        auto &t = lines[led];
        if (t.empty() || t.back().second != v) t.push_back({at, v});
    }
    // Moves the clock on by `n` ticks, in one jump or one tick at a time.
    void run(int64_t n, bool stepwise = false) {
        if (!stepwise) {
            now += n;
            leds_sync();
            return;
        }
        for (int64_t i = 0; i < n; ++i) {
            ++now;
            leds_sync();
        }
    }
    int value(int led) const {
        auto it = lines.find(led);
        return it == lines.end() || it->second.empty() ? -1 : it->second.back().second;
    }
    // States queued on `led`, level by level, as "state:status".
    std::vector<std::string> queued(int led) {
        std::vector<std::string> out;
        led_events_t e = leds_queue_snapshot(led);
        for (auto &q : e.queues)
            for (int i = 0; i < q.event_counts; ++i)
                out.push_back(std::to_string(q.items[i].type) + ":" +
                              std::to_string(q.items[i].status));
        return out;
    }

    int64_t now = 1000;
    std::map<int, Timeline> lines;
    long writes = 0;
    std::vector<std::string> published;
    testkit::LogCapture cap;
};

using V = std::vector<std::string>;

}  // namespace

// A counted blink: n on-phases of on+1 ticks (the first set between ticks lasts one tick more),
// off-phases of off+1 ticks, then closed and the callback once; a loop never ends. The same
// timeline whether the clock jumps or steps.
TEST_F(Leds, BlinkPhasesAreTheSameWhetherTheClockStepsOrJumps) {
    struct Case {
        int on, off, times;
        Timeline want;  // relative to the start
        bool cb;
    } cases[] = {
        {100, 100, 3, {{1, 1}, {102, 0}, {203, 1}, {304, 0}, {405, 1}, {506, 0}}, true},
        {10, 10, 1, {{1, 1}, {12, 0}}, true},
        {300, 0, 1, {{1, 1}, {302, 0}}, true},
        {100, 500, -1, {{1, 1}, {102, 0}, {603, 1}, {704, 0}, {1205, 1}}, false},
    };
    for (const auto &c : cases) {
        for (bool stepwise : {false, true}) {
            SCOPED_TRACE(std::to_string(c.on) + "/" + std::to_string(c.off) + " x" +
                         std::to_string(c.times) + (stepwise ? " stepwise" : " jumps"));
            SetUp();
            lines.clear();
            int ended = 0;
            const int64_t t0 = now;
            ASSERT_EQ(led_set_blink(LED_CORE, c.on, c.off, c.times, [&] { ++ended; }), 0);
            run(1300, stepwise);
            Timeline got;
            for (auto [t, v] : lines[LED_CORE]) got.push_back({t - t0, v});
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(ended, c.cb ? 1 : 0);
            EXPECT_EQ(leds_snapshot(LED_CORE).control, c.cb ? LED_CLOSE : LED_BLINK_LOOP);
        }
    }
}

TEST_F(Leds, RefusedBlinksChangeNothing) {
    EXPECT_EQ(led_set_blink(5, 10, 10, 1, nullptr), -1);
    EXPECT_EQ(led_set_blink(LED_SYS, 10, 10, 0, nullptr), -1);
    EXPECT_EQ(led_set_blink(LED_SYS, 10, 10, -2, nullptr), -1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(leds_snapshot(LED_SYS).control, LED_CLOSE);
}

// Static LEDs sleep for ever; their counter stops at its cap instead of wrapping, after which
// a negative count would rewrite the file every tick.
TEST_F(Leds, StaticLedsAreQuietAndTheirCounterSaturates) {
    led_open(LED_SYS);
    run(10);
    EXPECT_EQ(leds_quiet_ticks(), -1);
    const long before = writes;
    run(int64_t(1) << 33);  // years of ticks
    EXPECT_EQ(leds_snapshot(LED_SYS).keeping, 1 << 30);
    EXPECT_EQ(writes, before);
    led_set_blink(LED_NET, 100, 100, -1, nullptr);
    run(40);
    EXPECT_EQ(leds_quiet_ticks(), 61);  // the phase ends at 101
}

TEST_F(Leds, QueueAddRemoveResolve) {
    struct Step {
        const char *op;
        int state;
        int ret;
        V want;  // LED 0's queues after the step, highest level first
    } steps[] = {
        {"add", HOST_NORMAL, 0, {"19:1"}},
        {"add", HOST_PAIRING, 0, {"5:1", "19:1"}},
        {"add", HOST_UNPAIR, 0, {"10:1", "19:1"}},  // pairing and unpair replace each other
        {"add", HOST_ABNORMAL_SYSTEM, 0, {"15:1", "10:1", "19:1"}},
        {"add", HOST_UNPAIR, 0, {"10:1", "15:1", "19:1"}},  // a repeat moves to the head
        {"add", HOST_STARTING, 0, {"2:1", "10:1", "15:1", "19:1"}},
        {"add", HOST_POWEROFF, 0, {"0:1", "10:1", "15:1", "19:1"}},  // level 0 is replaced
        {"resolve", HOST_UNPAIR, 0, {"0:1", "10:4", "15:1", "19:1"}},
        {"resolve", HOST_PAIRING, -1, {"0:1", "10:4", "15:1", "19:1"}},
        {"rm", HOST_ABNORMAL_SYSTEM, 0, {"0:1", "10:4", "19:1"}},
        {"rm", HOST_ABNORMAL_SYSTEM, -1, {"0:1", "10:4", "19:1"}},
        {"add", 31, -1, {"0:1", "10:4", "19:1"}},
        {"add", HOST_BACKUP_COMFIRM, 0, {"0:1", "7:1", "10:4", "19:1"}},
        {"add", HOST_BACKUP_EXIT, 0, {"0:1", "23:1", "7:1", "10:4", "19:1"}},
        // a backup result clears confirm, exit, backing-up and fail first
        {"add", HOST_BACKUP_SUCCESS, 0, {"0:1", "12:1", "10:4", "19:1"}},
        {"add", HOST_RESTORE_COMFIRM, 0, {"0:1", "6:1", "12:1", "10:4", "19:1"}},
        {"add", HOST_RESTORING, 0, {"0:1", "8:1", "12:1", "10:4", "19:1"}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.state));
        int r = std::string(s.op) == "add"       ? led_events_queue_add(LED_SYS, s.state)
                : std::string(s.op) == "resolve" ? led_events_queue_resolve(LED_SYS, s.state)
                                                 : led_events_queue_rm(LED_SYS, s.state);
        EXPECT_EQ(r, s.ret);
        EXPECT_EQ(queued(LED_SYS), s.want);
    }
    EXPECT_EQ(led_events_get(LED_SYS, HOST_RESTORING), 0);
    EXPECT_EQ(led_events_get(LED_SYS, HOST_BACKUP_SUCCESS), 1);
    EXPECT_EQ(led_events_get(LED_SYS, HOST_PAIRING), -1);
}

// A higher state interrupts the one shown; when it is resolved the interrupted one shows again.
TEST_F(Leds, AHigherStateBlocksTheShownOneUntilItIsResolved) {
    led_events_queue_add(LED_SYS, HOST_NORMAL);
    run(10);
    EXPECT_EQ(value(LED_SYS), 1);
    EXPECT_EQ(queued(LED_SYS), V({"19:2"}));

    led_events_queue_add(LED_SYS, HOST_PAIRING);
    run(1);
    EXPECT_EQ(queued(LED_SYS), V({"5:2", "19:3"}));
    EXPECT_EQ(leds_snapshot(LED_SYS).control, LED_BLINK_LOOP);
    run(150);
    EXPECT_EQ(value(LED_SYS), 0);  // off-phase of 100/100

    led_events_queue_resolve(LED_SYS, HOST_PAIRING);
    run(3);
    EXPECT_EQ(queued(LED_SYS), V({"19:2"}));
    run(5);
    EXPECT_EQ(value(LED_SYS), 1);
    EXPECT_EQ(leds_snapshot(LED_SYS).control, LED_OPEN);
}

// Start-up: every LED blinks 10/10 until the host says it started; then the system LED is on, the
// network LED on, the bus LEDs off.
TEST_F(Leds, StartUpBlinksUntilStartedThenShowsNormal) {
    led_events_queue_add_all(HOST_STARTING);
    led_events_queue_add(LED_CAN, HOST_CAN_IDLE);
    led_events_queue_add(LED_485, HOST_485_IDLE);
    led_events_queue_add(LED_NET, HOST_NET_NORMAL);
    run(50);
    for (int i = 0; i < LED_COUNT; ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(lines[i].size(), 4u);
        EXPECT_EQ(lines[i][1].first - lines[i][0].first, 11);
    }
    host_led_started_api();
    run(20);
    EXPECT_EQ(value(LED_SYS), 1);
    EXPECT_EQ(value(LED_CORE), 0);
    EXPECT_EQ(value(LED_CAN), 0);
    EXPECT_EQ(value(LED_485), 0);
    EXPECT_EQ(value(LED_NET), 1);
    EXPECT_EQ(leds_quiet_ticks(), -1);
}

// Backup confirmation that nobody confirms: the core LED blinks 100/100 five times, the flag is
// cleared, the exit pattern blinks 10/10 fifteen times, then the normal state returns.
TEST_F(Leds, UnconfirmedBackupRunsTheCancelSequence) {
    led_events_queue_add_all(HOST_NORMAL);
    run(10);
    f_ready_backup = true;
    leds_event_handle("/key", "key", "readyBackup");
    run(2);
    EXPECT_EQ(value(LED_SYS), 0);
    EXPECT_EQ(value(LED_CORE), 1);
    run(9 * 101);
    EXPECT_TRUE(f_ready_backup);
    run(101 + 3);
    EXPECT_FALSE(f_ready_backup);
    EXPECT_EQ(led_events_get(LED_SYS, HOST_BACKUP_EXIT), 0);
    const int64_t exit_start = now;
    run(30 * 11 + 10);
    EXPECT_EQ(led_events_get(LED_SYS, HOST_BACKUP_EXIT), -1);
    EXPECT_EQ(led_events_get(LED_SYS, HOST_BACKUP_COMFIRM), -1);
    int on_phases = 0;
    for (auto [t, v] : lines[LED_CORE])
        if (t >= exit_start - 50 && v == 1) ++on_phases;
    EXPECT_EQ(on_phases, 15);
    run(10);
    EXPECT_EQ(value(LED_SYS), 1);
    EXPECT_EQ(value(LED_CORE), 0);
}

// A shown backup or restore result re-enables pairing that the backup interrupted.
TEST_F(Leds, BackupResultReenablesPairing) {
    struct Case {
        const char *col, *val;
        int match_before, match_after;
        bool republished;
        int64_t ticks;
    } cases[] = {
        {"backup", "success", 5, 1, true, 3 * 202 + 10},
        {"backup", "fail", 4, 0, true, 150 * 22 + 10},
        {"restore", "fail", 2, 2, false, 150 * 22 + 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.col) + " " + c.val);
        SetUp();
        published.clear();
        product_set_match_status(c.match_before);
        leds_event_handle("/host", c.col, c.val);
        run(c.ticks);
        EXPECT_EQ(product_get_match_status(), c.match_after);
        EXPECT_EQ(published, c.republished ? V({"/key key=matching"}) : V());
        for (int s : {HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL, HOST_RESTORE_FAIL})
            EXPECT_EQ(led_events_get(LED_SYS, s), -1) << s;
    }
}

// The LED side's events, each on a fresh set of queues.
TEST_F(Leds, SubscriptionEventsQueueTheirStates) {
    struct Case {
        const char *topic, *col, *val;
        int led;
        V want;
        bool factory = false;
    } cases[] = {
        {"/key", "key", "reset", LED_NET, {"4:1"}},
        {"/key", "key", "matching", LED_SYS, {"5:1"}},
        {"/key", "key", "matching", LED_SYS, {}, true},
        {"/key", "key", "readyRestore", LED_CAN, {"6:1"}},
        {"/key", "key", "readyBackup", LED_CORE, {"7:1"}},
        {"/key", "key", "backup", LED_CORE, {"9:1"}},
        {"/key", "key", "webRestore", LED_CORE, {"8:1"}},
        {"/key", "other", "backup", LED_CORE, {}},
        {"/host", "host", "fault", LED_SYS, {"15:1"}},
        {"/host", "net", "unconnect", LED_NET, {"16:1"}},
        {"/host", "matching", "unmatch", LED_SYS, {"10:1"}},
        {"/host", "cannet", "fault", LED_CAN, {"17:1"}},
        {"/host", "cannet", "unpair", LED_CAN, {"24:1"}},
        {"/host", "485net", "normal", LED_485, {"27:1"}},
        {"/host", "485net", "whatever", LED_485, {"30:1"}},
        {"/host", "backup", "fail", LED_NET, {"14:1"}},
        {"/host", "restore", "success", LED_SYS, {"11:1"}},
        {"/host", "reset", "done", LED_485, {"0:1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.col + "=" + c.val);
        SetUp();
        if (c.factory) factory_mode_enter();
        leds_event_handle(c.topic, c.col, c.val);
        EXPECT_EQ(queued(c.led), c.want);
    }
}

// A bus LED shows one of its four states: a new one removes the other three.
TEST_F(Leds, BusLedKeepsOneOfItsStates) {
    for (const char *v : {"fault", "unpair", "normal", "idle", "fault"})
        leds_event_handle("/host", "cannet", v);
    EXPECT_EQ(queued(LED_CAN), V({"17:1"}));
    leds_event_handle("/host", "matching", "unmatch");
    leds_event_handle("/host", "matching", "success");  // resolves pairing only
    EXPECT_EQ(queued(LED_SYS), V({"10:1"}));
}

// The real files: written in place at offset 0, so a brightness file never grows.
TEST(LedFiles, ServerWritesEachFileInPlace) {
    testkit::Sandbox sb;
    ASSERT_EQ(server_leds(), 0);
    const std::string sys = sb.path("/sys/class/leds/led_sys/brightness");
    ASSERT_TRUE(testkit::eventually([&] { return testkit::read_file(sys)[0] == '1'; }));
    ASSERT_TRUE(testkit::eventually([&] { return testkit::read_file(sys)[0] == '0'; }));
    host_led_started_api();
    ASSERT_TRUE(testkit::eventually([&] { return testkit::read_file(sys)[0] == '1'; }));
    for (const char *p : LED_PATHS) {
        struct stat st {};
        ASSERT_EQ(stat(sb.path(p).c_str(), &st), 0) << p;
        EXPECT_LE(st.st_size, 2) << p;
    }
    EXPECT_TRUE(testkit::eventually([&] {
        return testkit::read_file(sb.path("/sys/class/leds/led_net/brightness"))[0] == '1';
    }));
}
