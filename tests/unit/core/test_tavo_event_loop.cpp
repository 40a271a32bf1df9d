/*
 * Exercises the event loop from outside through a handler that records every call, so each test
 * can check which events arrived, in what order, with which context pointer, when and on which
 * thread. Events go in three ways: the asynchronous send, the delayed send driven by timer ticks,
 * and the synchronous call. The fixture clears the shared record before each test and stops both
 * the loop and the timer afterwards, so every test starts from a loop that is not initialised.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/tavo_event_loop.h"
#include "core/tavo_log.h"
#include "core/tavo_queue.h"
#include "core/tavo_timer.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// One handler call: the event number, the context pointer, the time and the thread it ran on.
struct Seen {
    uint32_t event;
    void *ctx;
    Clock::time_point at;
    std::thread::id thread;
};

// g_mu guards g_seen because the handler appends from the loop thread while the tests read it from
// their own thread.
std::mutex g_mu;
std::vector<Seen> g_seen;
// Value the recording handler returns, so a test can make handling fail by setting it to -1.
std::atomic<int> g_result{0};

// The handler under test appends a Seen entry under the lock and answers with g_result.
int record(uint32_t event, void *ctx) {
    std::lock_guard lk(g_mu);
    g_seen.push_back({event, ctx, Clock::now(), std::this_thread::get_id()});
    return g_result.load();
}

int other_handler(uint32_t, void *) {
    return 7;
}

// Returns a copy taken under the lock, so callers can scan it while the loop keeps appending.
std::vector<Seen> seen() {
    std::lock_guard lk(g_mu);
    return g_seen;
}
size_t seen_count() {
    return seen().size();
}
bool seen_event(uint32_t e) {
    for (const auto &s : seen())
        if (s.event == e) return true;
    return false;
}

// Turns an integer into a pointer value that is only compared and never dereferenced, to check
// that contexts pass through unchanged.
void *fake_ptr(uint64_t v) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

class EventLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(4);
        std::lock_guard lk(g_mu);
        g_seen.clear();
        g_result = 0;
    }
    // The results are ignored because a test may have started neither the loop nor the timer, and
    // deinit on a loop that is not running returns -1.
    void TearDown() override {
        tavo_event_loop_deinit();
        tavo_timer_deinit();
    }
    testkit::Sandbox sb;  // the event queue's key lives under this root
    testkit::LogCapture log;
};

}  // namespace

TEST_F(EventLoop, LifecycleAndArguments) {
    // not initialised
    EXPECT_EQ(tavo_event_loop_send(4097, nullptr), -1);
    EXPECT_EQ(tavo_event_loop_delay_send(4097, nullptr, 1000), -1);
    EXPECT_EQ(tavo_event_loop(4097, nullptr), -1);
    // The count is taken before deinit, so it covers exactly the three refused calls above, the
    // delayed send included.
    EXPECT_EQ(log.count("<-1> The event loop isn't initialized"), 3);
    EXPECT_EQ(tavo_event_loop_deinit(), -1);

    // A null handler is rejected with -2, and the init that follows still succeeds.
    EXPECT_EQ(tavo_event_loop_init(nullptr), -2);
    EXPECT_TRUE(log.contains("<TAVO_ERR_INVALID_ARG> !(cb)"));
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    EXPECT_TRUE(log.contains("create tavo_event_loop_task thread success"));
    // A second init while the loop is running returns -1 instead of starting another loop thread.
    EXPECT_EQ(tavo_event_loop_init(record), -1);
    EXPECT_TRUE(log.contains("<-1> The event loop has been initialized"));

    EXPECT_EQ(tavo_event_loop_deinit(), 0);
    EXPECT_EQ(tavo_event_loop_send(4097, nullptr), -1);
    EXPECT_EQ(tavo_event_loop(4097, nullptr), -1);
    // and again after a stop
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    EXPECT_EQ(tavo_event_loop_send(4098, nullptr), 0);
    // Handling happens on the loop thread, so the test waits for the event instead of checking at
    // once.
    EXPECT_TRUE(testkit::eventually([] { return seen_event(4098); }));
}

TEST_F(EventLoop, EventsReachTheHandlerInOrderWithTheirPointersOnTheLoopThread) {
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    int local = 0;
    // The contexts are a real address, null, and integer values that are never dereferenced, so
    // any change on the way through the queue would show in the comparison.
    const std::vector<void *> ctxs = {&local, nullptr, fake_ptr(0xfedcba9876543210ull),
                                      fake_ptr(0x0000ffffffffffffull), fake_ptr(1)};
    // Event numbers 4097 to 4101 follow the send order, so s[i] must match index i if delivery
    // keeps that order.
    for (size_t i = 0; i < ctxs.size(); ++i)
        ASSERT_EQ(tavo_event_loop_send(4097 + uint32_t(i), ctxs[i]), 0);
    ASSERT_TRUE(testkit::eventually([&] { return seen_count() == ctxs.size(); }));
    auto s = seen();
    for (size_t i = 0; i < ctxs.size(); ++i) {
        EXPECT_EQ(s[i].event, 4097 + i);
        EXPECT_EQ(s[i].ctx, ctxs[i]) << i;
        // A thread different from the test's own shows that asynchronous events run on the loop
        // thread.
        EXPECT_NE(s[i].thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(log.contains("event_data.event ->4097"));
}

TEST_F(EventLoop, FailuresAndHandlerChangesAreLogged) {
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    // With the handler returning -1 the loop logs a failure but keeps running, since later events
    // in this test are still handled.
    g_result = -1;
    tavo_event_loop_send(4100, nullptr);
    EXPECT_TRUE(log.wait_for("Event handling failed"));

    // the synchronous call runs on the caller's thread and returns the handler's answer
    EXPECT_EQ(tavo_event_loop(4101, fake_ptr(5)), -1);
    EXPECT_EQ(seen().back().thread, std::this_thread::get_id());
    // set returns the handler it replaces: record here, then other_handler on the next call.
    EXPECT_EQ(tavo_event_loop_set(other_handler), &record);
    EXPECT_EQ(tavo_event_loop(4101, nullptr), 7);

    // without a handler events are dropped with a warning
    EXPECT_EQ(tavo_event_loop_set(nullptr), &other_handler);
    EXPECT_EQ(tavo_event_loop(4102, nullptr), -1);
    EXPECT_TRUE(log.contains("<-1> Event handler is empty"));
    size_t before = seen_count();
    // With no handler installed 4103 is dropped, and the checks below show it never reaches
    // record, even after record is set again.
    tavo_event_loop_send(4103, nullptr);
    EXPECT_TRUE(log.wait_for("]: Event handler is empty"));
    tavo_event_loop_set(record);
    g_result = 0;
    tavo_event_loop_send(4104, nullptr);
    ASSERT_TRUE(testkit::eventually([] { return seen_event(4104); }));
    EXPECT_FALSE(seen_event(4103));
    // Exactly one entry, 4104, was added since before, so 4103 was dropped and not delivered late.
    EXPECT_EQ(seen_count(), before + 1);
}

TEST_F(EventLoop, ABurstIsPacedAtFiftyMillisecondsPerEvent) {
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    constexpr int n = 20;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) ASSERT_EQ(tavo_event_loop_send(4097, nullptr), 0);
    // Twenty events at 50 ms each need about a second, so the wait is stretched to 20 seconds.
    ASSERT_TRUE(testkit::eventually([] { return seen_count() == n; }, std::chrono::seconds(20)));
    auto s = seen();
    // n events: the handler starts n - 1 pauses apart at the least
    EXPECT_GE(s.back().at - s.front().at, std::chrono::milliseconds(50) * (n - 1));
    // The same bound measured from before the first send shows that the pacing covers the sends
    // and not only the gaps between handler calls.
    EXPECT_GE(s.back().at - start, std::chrono::milliseconds(50) * (n - 1));
}

TEST_F(EventLoop, DelayedEventsUseTheTimerAndOnlyOneCanBePending) {
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    // no delay: posted at once, no timer involved (the tick is not even running here)
    ASSERT_EQ(tavo_event_loop_delay_send(4110, fake_ptr(0x1122334455667788ull), 0), 0);
    ASSERT_TRUE(testkit::eventually([] { return seen_event(4110); }));
    EXPECT_EQ(seen().back().ctx, fake_ptr(0x1122334455667788ull));

    // 300 ms: three ticks
    void *ctx = fake_ptr(0xa0b0c0d0e0f00102ull);
    // At 100 ms per tick, 300 ms needs three tavo_timer_tick calls before the event is posted.
    ASSERT_EQ(tavo_event_loop_delay_send(4111, ctx, 300), 0);
    EXPECT_TRUE(log.contains("event_loop_delay timer is success, id : "));
    // a second request while one is pending is refused and leaves the first alone
    EXPECT_EQ(tavo_event_loop_delay_send(4112, nullptr, 300), -1);
    EXPECT_TRUE(log.contains("timer event_loop_delay is already exist!"));
    EXPECT_TRUE(log.contains("event_loop_delay timer is fail!"));

    // Two of the three ticks, so the timer must still be holding the event.
    tavo_timer_tick();
    tavo_timer_tick();
    // nothing was posted yet: a marker sent now is handled first
    tavo_event_loop_send(4199, nullptr);
    ASSERT_TRUE(testkit::eventually([] { return seen_event(4199); }));
    EXPECT_FALSE(seen_event(4111));

    // The third tick posts 4111 with its original context.
    tavo_timer_tick();
    ASSERT_TRUE(testkit::eventually([] { return seen_event(4111); }));
    EXPECT_EQ(seen().back().ctx, ctx);
    EXPECT_TRUE(log.contains("event_data->event -> 4111"));
    // the timer is gone with it, so the next delayed event may come
    tavo_timer_tick();
    // 100 ms needs one tick, and 4112, refused earlier, is never handled.
    EXPECT_EQ(tavo_event_loop_delay_send(4113, nullptr, 100), 0);
    tavo_timer_tick();
    EXPECT_TRUE(testkit::eventually([] { return seen_event(4113); }));
    EXPECT_FALSE(seen_event(4112));
}

TEST_F(EventLoop, DelayedEventArrivesThroughTheTickThread) {
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    // Here the real tick thread drives the timer instead of manual ticks.
    ASSERT_EQ(tavo_timer_init(), 0);
    auto start = Clock::now();
    ASSERT_EQ(tavo_event_loop_delay_send(4120, nullptr, 500), 0);
    ASSERT_TRUE(testkit::eventually([] { return seen_event(4120); }));
    // five 100-ms ticks, the first of which may come at once
    EXPECT_GE(seen().back().at - start, std::chrono::milliseconds(400));
    // under 100 ms there is no tick to wait for
    EXPECT_EQ(tavo_event_loop_delay_send(4121, nullptr, 50), -1);
    EXPECT_TRUE(log.contains("50 msperiod is too small!"));
}

TEST_F(EventLoop, TheHandlerMayStopTheLoop) {
    // It is static because the captureless lambda must convert to the plain function pointer that
    // init takes, so it cannot capture a local.
    static std::atomic<bool> stopped{false};
    ASSERT_EQ(tavo_event_loop_init([](uint32_t, void *) {
                  // deinit is called from inside the handler on the loop thread itself and must
                  // still return 0.
                  stopped = tavo_event_loop_deinit() == 0;
                  return 0;
              }),
              0);
    tavo_event_loop_send(4097, nullptr);
    ASSERT_TRUE(testkit::eventually([] { return stopped.load(); }));
    EXPECT_EQ(tavo_event_loop_send(4097, nullptr), -1);
    // a fresh loop starts while the old thread winds down
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    tavo_event_loop_send(4098, nullptr);
    EXPECT_TRUE(testkit::eventually([] { return seen_event(4098); }));
}

TEST_F(EventLoop, AQueueRemovedUnderTheLoopIsReported) {
    ASSERT_EQ(tavo_event_loop_init(record), 0);
    // ftok on the sandboxed queue path with the event id gives the same key the loop used, so
    // msgget with no flags opens the loop's existing queue.
    key_t key = ftok(sb.path(TAVO_QUEUE_PATH).c_str(), TAVO_QUEUE_EVENT_ID);
    int q = msgget(key, 0);
    ASSERT_GE(q, 0);
    // Removing the queue makes the loop thread's receive fail, which it logs, and makes every
    // later send fail.
    ASSERT_EQ(msgctl(q, IPC_RMID, nullptr), 0);
    EXPECT_TRUE(log.wait_for("g_event_queue_handle recv is fail!"));
    EXPECT_EQ(tavo_event_loop_send(4097, nullptr), -1);
    EXPECT_TRUE(log.contains("<-1> g_event_queue_handle send is failed!"));
    // the loop still stops cleanly
    EXPECT_EQ(tavo_event_loop_deinit(), 0);
}
