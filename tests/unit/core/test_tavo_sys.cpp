// Progress of the shared threads and the bounded worker.
#include "core/tavo_sys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/tavo_log.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

// A thread is stuck when it had work at two checks in a row and did not beat in between; it is
// named at every check until it moves again.
TEST(Liveness, NamesTheThreadsThatHadWorkForAWholePeriodWithoutMoving) {
    std::atomic<bool> a_idle{false}, b_idle{false};
    const int a = tavo_liveness_add("thread a", [&] { return a_idle.load(); });
    const int b = tavo_liveness_add("thread b", [&] { return b_idle.load(); });
    using names = std::vector<std::string>;
    struct step {
        bool beat_a, beat_b, a_idle, b_idle;
        names stuck;
    };
    const step steps[] = {
        {true, true, false, false, {}},                          // both moved
        {false, false, true, true, {}},                          // both idle
        {false, false, false, false, {}},                        // work came in: not taken yet
        {false, false, false, false, {"thread a", "thread b"}},  // a whole period without a move
        {false, false, false, false, {"thread a", "thread b"}},  // and still so
        {true, false, false, true, {}},                          // a moved, b idle
        {false, true, false, false, {}},                         // b moved, a has new work
        {false, false, false, false, {"thread a"}},  // a had its work a whole period, b not yet
    };
    int n = 0;
    for (const auto &s : steps) {
        if (s.beat_a) tavo_liveness_beat(a);
        if (s.beat_b) tavo_liveness_beat(b);
        a_idle = s.a_idle;
        b_idle = s.b_idle;
        EXPECT_EQ(tavo_liveness_check(), s.stuck) << "step " << n;
        ++n;
    }
    tavo_liveness_remove(a);
    tavo_liveness_remove(b);
    EXPECT_TRUE(tavo_liveness_check().empty()) << "removed threads are not watched";
}

// Jobs run in order on the worker's thread; with the worker held by a job that waits on its
// peer, the queue takes `max` jobs, drops the rest with one W line, and takes a keyed job that
// is already waiting only once.
TEST(Worker, BoundedQueueDropsWithAWarningAndCoalescesKeys) {
    testkit::LogCapture log;
    tavo_worker w("test_worker", 3);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, holding = false;
    std::vector<std::string> ran;
    auto note = [&](std::string s) {
        return [&, s] {
            std::lock_guard lk(mu);
            ran.push_back(s);
        };
    };
    ASSERT_TRUE(w.post("hold", [&] {
        std::unique_lock lk(mu);
        holding = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    }));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return holding; }));
    }
    EXPECT_TRUE(w.post("reload", note("reload"), "rooms"));
    EXPECT_TRUE(w.post("reload", note("reload again"), "rooms"));  // already waiting
    EXPECT_TRUE(w.post("touch 1", note("touch 1")));
    EXPECT_TRUE(w.post("touch 2", note("touch 2")));
    EXPECT_FALSE(w.post("touch 3", note("touch 3")));
    EXPECT_FALSE(w.post("touch 4", note("touch 4")));
    EXPECT_EQ(log.count("test_worker: 3 jobs waiting, touch 3 dropped"), 1);
    EXPECT_EQ(log.count("dropped"), 1) << "one line for a run of drops";
    EXPECT_EQ(w.pending(), 4u);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(w.drain(10s));
    EXPECT_EQ(ran, (std::vector<std::string>{"reload", "touch 1", "touch 2"}));
    EXPECT_TRUE(w.post("touch 5", note("touch 5")));
    EXPECT_TRUE(log.contains("test_worker: 2 jobs were dropped"));
    ASSERT_TRUE(w.drain(10s));
    EXPECT_EQ(ran.back(), "touch 5");
}
