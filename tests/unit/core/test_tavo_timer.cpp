#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "testkit/testkit.h"

namespace {

// Drives the table by hand (no tick thread) and records which timers fired, in order.
class TimerTable : public ::testing::Test {
  protected:
    void SetUp() override { tavo_log_level_set(3); }
    void TearDown() override { tavo_timer_deinit(); }

    int make(const std::string &name, long period_ms, uint8_t flag = TAVO_TIMER_PERIODIC) {
        return tavo_timer_create(
            name.c_str(), [this, name] { fired += name + " "; }, period_ms, flag);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tavo_timer_tick();
    }

    testkit::LogCapture log;
    std::string fired;  // only touched on this thread: the ticks run here
};

}  // namespace

TEST_F(TimerTable, PeriodRoundsDownToTicksAndRefusesUnderOneTick) {
    struct Case {
        long ms;
        long period;  // -1: refused
    } cases[] = {{99, -1},   {0, -1},    {-100, -1},   {100, 100},
                 {150, 100}, {250, 200}, {1000, 1000}, {1800000, 1800000}};
    for (const auto &c : cases) {
        log.clear();
        int id = make("t" + std::to_string(c.ms), c.ms);
        if (c.period < 0) {
            EXPECT_EQ(id, -1) << c.ms;
            EXPECT_TRUE(log.contains(std::to_string(c.ms) + " msperiod is too small!")) << c.ms;
        } else {
            ASSERT_GE(id, 0) << c.ms;
            EXPECT_EQ(tavo_timer_get_period(id), c.period) << c.ms;
            EXPECT_EQ(tavo_timer_get_state(id), TAVO_TIMER_RUNNING) << c.ms;
        }
    }
    // change follows the same rounding and refusal and leaves the timer alone when refused
    int id = make("changed", 1000);
    EXPECT_EQ(tavo_timer_change(id, 99), -1);
    EXPECT_EQ(tavo_timer_get_period(id), 1000);
    EXPECT_EQ(tavo_timer_change(id, 350), 0);
    EXPECT_EQ(tavo_timer_get_period(id), 300);
}

TEST_F(TimerTable, A150msTimerFiresEveryTick) {
    make("fast", 150);
    make("slow", 300);
    ticks(3);
    EXPECT_EQ(fired, "fast fast fast slow ");
}

TEST_F(TimerTable, PeriodicRepeatsOneShotFiresOnceThenStaysStopped) {
    int p = make("periodic", 300);
    int o = make("oneshot", 300, TAVO_TIMER_ONESHOT);
    ticks(2);
    EXPECT_EQ(fired, "");
    ticks(1);
    EXPECT_EQ(fired, "periodic oneshot ");
    ticks(6);
    EXPECT_EQ(fired, "periodic oneshot periodic periodic ");
    EXPECT_EQ(tavo_timer_get_state(p), TAVO_TIMER_RUNNING);
    EXPECT_EQ(tavo_timer_get_state(o), TAVO_TIMER_STOPPED);
    EXPECT_EQ(tavo_timer_get_period(o), 300);

    // a stopped one-shot keeps its slot and its name until deleted
    EXPECT_EQ(make("oneshot", 500), -1);
    EXPECT_TRUE(log.contains("timer oneshot is already exist!"));
    // start re-arms it for one more full period
    fired.clear();
    EXPECT_EQ(tavo_timer_start(o), 0);
    ticks(3);
    EXPECT_EQ(fired, "periodic oneshot ");
    EXPECT_EQ(tavo_timer_delete(&o), 0);
    EXPECT_EQ(o, -1);
    EXPECT_GE(make("oneshot", 500), 0);
}

TEST_F(TimerTable, StopHoldsAndStartOrChangeRestartsWithFullPeriod) {
    int id = make("t", 300);
    ticks(2);
    EXPECT_EQ(tavo_timer_stop(id), 0);
    EXPECT_EQ(tavo_timer_get_state(id), TAVO_TIMER_STOPPED);
    ticks(10);
    EXPECT_EQ(fired, "");
    EXPECT_EQ(make("t", 100), -1);  // a stopped timer keeps its name too

    EXPECT_EQ(tavo_timer_start(id), 0);
    ticks(2);
    EXPECT_EQ(fired, "");  // the two ticks before the stop do not count
    ticks(1);
    EXPECT_EQ(fired, "t ");

    tavo_timer_stop(id);
    EXPECT_EQ(tavo_timer_change(id, 200), 0);
    EXPECT_EQ(tavo_timer_get_state(id), TAVO_TIMER_RUNNING);
    ticks(2);
    EXPECT_EQ(fired, "t t ");
}

TEST_F(TimerTable, TableHoldsFiftyAndReusesTheFirstFreedSlot) {
    for (int i = 0; i < TAVO_TIMER_MAX; ++i) ASSERT_EQ(make("t" + std::to_string(i), 1000), i);
    EXPECT_EQ(make("one-too-many", 1000), -1);
    EXPECT_TRUE(log.contains("timer list is full!"));

    int id = 17;
    ASSERT_EQ(tavo_timer_delete(&id), 0);
    int other = 3;
    ASSERT_EQ(tavo_timer_delete(&other), 0);
    EXPECT_EQ(make("again", 1000), 3);
    EXPECT_EQ(make("again2", 1000), 17);
    EXPECT_EQ(make("again3", 1000), -1);
}

TEST_F(TimerTable, NamesMustFitAndBeGiven) {
    std::string longest(TAVO_TIMER_NAME_MAX, 'n');
    EXPECT_GE(make(longest, 100), 0);
    EXPECT_EQ(make(longest + "x", 100), -1);
    EXPECT_EQ(make(longest, 100), -1);  // the 31-character name is stored whole
    EXPECT_EQ(tavo_timer_create(
                  nullptr, [] {}, 100, TAVO_TIMER_PERIODIC),
              -2);
    EXPECT_EQ(tavo_timer_create("nocb", tavo_timer_cb_t{}, 100, nullptr, 1), -2);
    EXPECT_TRUE(log.contains("<TAVO_ERR_INVALID_ARG>"));
}

TEST_F(TimerTable, UnusedAndOutOfRangeIdsAreRefused) {
    int used = make("used", 100);
    for (int id : {-1, TAVO_TIMER_MAX, 1000, used + 1}) {
        log.clear();
        EXPECT_EQ(tavo_timer_start(id), -1) << id;
        EXPECT_EQ(tavo_timer_stop(id), -1) << id;
        EXPECT_EQ(tavo_timer_change(id, 1000), -1) << id;
        EXPECT_EQ(tavo_timer_get_period(id), -1) << id;
        EXPECT_EQ(tavo_timer_get_state(id), -1) << id;
        int var = id;
        EXPECT_EQ(tavo_timer_delete(&var), -1) << id;
        EXPECT_EQ(var, id);
        EXPECT_EQ(log.count("id " + std::to_string(id) + " timer is not exist!"), 6) << id;
    }
    EXPECT_EQ(tavo_timer_delete(nullptr), -2);
    int del = used;
    ASSERT_EQ(tavo_timer_delete(&del), 0);
    EXPECT_EQ(tavo_timer_get_state(used), -1);
    EXPECT_EQ(tavo_timer_delete(&used), -1);
}

TEST_F(TimerTable, CallbacksRunInSlotOrderNotCreationOrder) {
    int a = make("a", 100);
    make("b", 100);
    make("c", 100);
    tavo_timer_delete(&a);
    make("d", 100);  // takes slot 0
    tavo_timer_tick();
    EXPECT_EQ(fired, "d b c ");
}

TEST_F(TimerTable, CallbacksMayChangeTheTableDuringATick) {
    int victim = -1, self = -1, spawned = -1;
    // slot 0 deletes slot 2 before its turn in the same tick
    tavo_timer_create(
        "killer",
        [&] {
            fired += "killer ";
            tavo_timer_delete(&victim);
        },
        100, TAVO_TIMER_ONESHOT);
    // slot 1 deletes itself and creates a new timer
    self = tavo_timer_create(
        "self",
        [&] {
            fired += "self ";
            tavo_timer_delete(&self);
            spawned = make("spawned", 100);
        },
        100, TAVO_TIMER_PERIODIC);
    victim = make("victim", 100);
    ASSERT_EQ(victim, 2);

    tavo_timer_tick();
    EXPECT_EQ(fired, "killer self ");
    EXPECT_EQ(victim, -1);
    EXPECT_EQ(self, -1);
    // "spawned" went into the freed slot 1, which the tick had already passed
    EXPECT_EQ(spawned, 1);
    tavo_timer_tick();
    EXPECT_EQ(fired, "killer self spawned ");
}

TEST_F(TimerTable, AThrowingCallbackDoesNotStopTheOthers) {
    tavo_timer_create(
        "bad", [] { throw std::runtime_error("boom"); }, 100, TAVO_TIMER_PERIODIC);
    make("good", 100);
    tavo_timer_tick();
    EXPECT_EQ(fired, "good ");
    EXPECT_TRUE(log.contains("timer bad callback failed: boom"));
}

TEST(TimerThread, TickThreadDrivesTimersAndStopsCleanly) {
    testkit::LogCapture log;
    tavo_log_level_set(3);
    ASSERT_EQ(tavo_timer_init(), 0);
    EXPECT_EQ(tavo_timer_init(), -1);
    EXPECT_TRUE(log.contains("create tavo_timer_tick thread success,pid is ["));

    // the time cache refresher holds the first slot and the cache is filled
    EXPECT_EQ(tavo_timer_get_period(0), 1000);
    EXPECT_EQ(tavo_timer_create(
                  "second_timer", [] {}, 1000, TAVO_TIMER_PERIODIC),
              -1);
    EXPECT_TRUE(log.contains("timer second_timer is already exist!"));
    EXPECT_GT(tavo_time_cached().tm_year, 100);

    std::atomic<int> periodic{0}, oneshot{0};
    std::atomic<bool> on_other_thread{true};
    auto caller = std::this_thread::get_id();
    tavo_timer_create(
        "p",
        [&] {
            if (std::this_thread::get_id() == caller) on_other_thread = false;
            ++periodic;
        },
        100, TAVO_TIMER_PERIODIC);
    tavo_timer_create(
        "o", [&] { ++oneshot; }, 100, TAVO_TIMER_ONESHOT);
    EXPECT_TRUE(testkit::eventually([&] { return periodic >= 5; }));
    EXPECT_EQ(oneshot, 1);
    EXPECT_TRUE(on_other_thread);

    // park returns once the tick is stopped
    std::atomic<bool> parked_out{false};
    std::thread parker([&] {
        tavo_timer_park();
        parked_out = true;
    });
    tavo_timer_deinit();
    parker.join();
    EXPECT_TRUE(parked_out);
    int after = periodic;
    EXPECT_EQ(tavo_timer_get_state(0), -1);  // the table is cleared
    EXPECT_EQ(periodic, after);

    // and it can start again
    EXPECT_EQ(tavo_timer_init(), 0);
    tavo_timer_deinit();
}

// The tick thread sleeps through ticks on which nothing is due; a timer made while it sleeps
// still runs its whole period from its creation (never less), and a shorter one made later, due
// before the tick the thread sleeps towards, still fires.
TEST(TimerThread, TimersMadeWhileTheTickSleepsRunTheirWholePeriod) {
    ASSERT_EQ(tavo_timer_init(), 0);
    using clk = std::chrono::steady_clock;
    std::atomic<int> long_fired{0};
    tavo_timer_create(
        "long", [&] { ++long_fired; }, 60000, TAVO_TIMER_PERIODIC);
    struct Shot {
        explicit Shot(long p) : period_ms(p) {}
        long period_ms;
        clk::time_point made;
        std::atomic<long> after_ms{-1};
    };
    Shot shots[] = {Shot(1500), Shot(300), Shot(100)};
    for (auto &sh : shots) {
        std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the tick thread sleeps
        sh.made = clk::now();
        std::string name = "shot" + std::to_string(sh.period_ms);
        ASSERT_GE(tavo_timer_create(
                      name.c_str(),
                      [&sh] {
                          sh.after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            clk::now() - sh.made)
                                            .count();
                      },
                      sh.period_ms, TAVO_TIMER_ONESHOT),
                  0);
    }
    for (auto &sh : shots) {
        ASSERT_TRUE(testkit::eventually([&] { return sh.after_ms >= 0; })) << sh.period_ms;
        // n ticks fire on the n-th tick boundary after the creation: n-1 ticks later at least.
        EXPECT_GE(sh.after_ms, sh.period_ms - TAVO_TIMER_TICK_MS) << sh.period_ms;
    }
    EXPECT_EQ(long_fired, 0);
    tavo_timer_deinit();
}

TEST(TimerThread, DeinitFromACallbackIsRefusedInsteadOfDeadlocking) {
    testkit::LogCapture log;
    ASSERT_EQ(tavo_timer_init(), 0);
    tavo_timer_create(
        "stopper", [] { tavo_timer_deinit(); }, 100, TAVO_TIMER_ONESHOT);
    EXPECT_TRUE(log.wait_for("timer tick cannot stop itself"));
    tavo_timer_deinit();
}

TEST(Sys, DetachedThreadRunsWithItsArgumentAndIsLogged) {
    testkit::LogCapture log;
    tavo_log_level_set(3);
    static std::atomic<int> seen{0};
    static int arg = 42;
    pthread_t t{};
    ASSERT_EQ(tavo_pthread_create_detach(
                  &t, nullptr,
                  [](void *a) -> void * {
                      seen = *static_cast<int *>(a);
                      return nullptr;
                  },
                  &arg, "worker"),
              0);
    EXPECT_TRUE(testkit::eventually([] { return seen == 42; }));
    EXPECT_TRUE(log.contains("create worker thread success,pid is [" +
                             std::to_string(static_cast<long>(t)) + "]"));

    std::atomic<bool> ran{false};
    ASSERT_EQ(tavo_pthread_create_detach(
                  nullptr, nullptr, [&] { ran = true; }, "lambda"),
              0);
    EXPECT_TRUE(testkit::eventually([&] { return ran.load(); }));
}

TEST(Sys, ThreadCreationFailureIsReported) {
    testkit::LogCapture log;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // a stack larger than the address space cannot be had
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t(1) << 62), 0);
    int err = tavo_pthread_create_detach(
        nullptr, &attr, [](void *) -> void * { return nullptr; }, nullptr, "huge");
    pthread_attr_destroy(&attr);
    EXPECT_NE(err, 0);
    EXPECT_TRUE(log.contains("create huge thread failed!!!"));
}

TEST(Sys, TicksFollowTheClock) {
    long hz = sysconf(_SC_CLK_TCK);
    unsigned long start = tavo_get_ticks();
    // at least a fifth of a second later, at least a fifth of a second of ticks has passed
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unsigned long end = tavo_get_ticks();
    EXPECT_GE(end - start, static_cast<unsigned long>(hz / 5) - 1);
}

// The fatal exits leave while the tick thread is still joinable: the status must be 1, not the
// abort of a joinable std::thread destroyed by exit().
TEST(TimerThreadDeathTest, FatalExitsWithTheTickRunningEndWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tavo_timer_init();
            tavo_progress_exit("malloc failed!!!");
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            tavo_timer_init();
            tavo_fatal_exit();
        },
        testing::ExitedWithCode(1), "");
}
