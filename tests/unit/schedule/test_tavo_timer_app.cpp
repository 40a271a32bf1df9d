/*
 * Tests of the schedule store and of the timing commands that feed it. The fixture registers three
 * devices from a sandboxed model config and points the host clocks at its own wall and mono_ms
 * members. Device control is captured through a hook, and event-loop traffic is recorded with its
 * texts. pass() sets the wall time, moves the monotonic time forward and runs one
 * timer_node_refresh, so a test can replay clock steps and late checks and count the runs.
 * TimingTest sends JSON requests through request_handle and decrypts the "TimerRsp" answer to read
 * its "r". Further tests restore schedules from TimerInfo documents and from an event-store
 * broker, and check the start record and the planned restart.
 */
#include "schedule/tavo_timer_app.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/tavo_event.h"
#include "bus/tavo_event_dispatch.h"
#include "command/tavo_handle_timing.h"
#include "core/tavo_aes.h"
#include "core/tavo_clock.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "link/tavo_cloud.h"
#include "testkit/brokers.h"
#include "testkit/testkit.h"

namespace {

// Used as host MAC: part of the answer topic "TimerRsp/<home>/<device>" and the target that
// TimerInfo restores must name.
constexpr const char *kHomeMac = "001AB60400000007";
constexpr const char *kDev = "A4C1380F0102";  // networked appliance, no "timers_max"
constexpr const char *kCc = "A4C1380F0C0C";   // central controller, per switch
constexpr const char *kTwo = "A4C1380F0202";  // model with "timers_max" 2
// The default action. Device control gets it back with "t", "mac", "sub" and "mid" added (see the
// one-shot test).
constexpr const char *kCmd = R"({"opt":["Pow"],"p":[1]})";

std::mutex g_ev_mu;
// Events in arrival order, each with the text its ctx carried.
std::vector<std::pair<uint32_t, std::string>> g_events;

// Takes ownership of every ctx as a heap std::string, so each event sent to this loop must carry
// one or null; the TearDown marker sends null.
int record_event(uint32_t event, void *ctx) {
    std::unique_ptr<std::string> s(static_cast<std::string *>(ctx));
    std::lock_guard lk(g_ev_mu);
    g_events.emplace_back(event, s ? *s : "");
    return 0;
}

// Copies under the lock, because the loop thread keeps appending.
std::vector<std::string> events_of(uint32_t event) {
    std::lock_guard lk(g_ev_mu);
    std::vector<std::string> out;
    for (const auto &e : g_events)
        if (e.first == event) out.push_back(e.second);
    return out;
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Owning pointer that frees with cJSON_Delete; null when the text does not parse.
json_ptr parse(const std::string &s) {
    return json_ptr(cJSON_Parse(s.c_str()), cJSON_Delete);
}

// Epoch seconds of a UTC+8 wall time.
time_t local(int y, int mo, int d, int h, int mi, int s = 0) {
    // tm counts years from 1900 and months from 0; tavo_clock_epoch_of does the conversion.
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return tavo_clock_epoch_of(t);
}
// 2026-03-02 is a Monday.
time_t mon(int h, int mi, int s = 0) {
    // Example: mon(8, 0) is that Monday at 08:00; mon(7, 59, 50) is ten seconds before it.
    return local(2026, 3, 2, h, mi, s);
}

class ScheduleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process runs in UTC, so no host zone setting can shift the expected times.
        setenv("TZ", "UTC", 1);
        tzset();
        tavo_log_level_set(TAVO_LOG_INFO);
        // Only model 70001 has "timers_max" (2); 60001 and 61001 fall back to the default limit.
        testkit::write_file(sb.path("/data/homeassistant/data/mid_config.json"), R"({
            "60001": {"type_value": 3}, "61001": {"type_value": 6},
            "70001": {"type_value": 3, "timers_max": 2}})");
        ASSERT_EQ(tavo_mid_config_init(), 0);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        product_devlist_reset();
        add_device(kDev, DEV_TYPE_UDP, "60001");
        add_device(kCc, DEV_TYPE_CENTCTRL, "61001");
        add_device(kTwo, DEV_TYPE_UDP, "70001");
        // The clocks read the fixture's members, so a test moves time just by assigning wall and
        // mono_ms.
        tavo_clock_set([this] { return wall; }, [this] { return mono_ms; });
        timer_app_list_init(list);
        // The store's list is global, so each test starts by emptying it.
        timer_app_hooks_set({.device_ctrl =
                                 [this](tavo_subdev_list *dev, const std::string &text) {
                                     runs.push_back(std::string(dev->mac) + " " + text);
                                     return 0;
                                 },
                             .post = {}});
        ASSERT_EQ(tavo_event_loop_init(record_event), 0);
        std::lock_guard lk(g_ev_mu);
        // Cleared after the loop starts, so each test sees only its own events.
        g_events.clear();
    }
    void TearDown() override {
        // Events still queued would be dropped with what they own: let the loop reach a marker.
        constexpr uint32_t kDrained = 0xFFFFFFu;
        if (tavo_event_loop_send(kDrained, nullptr) == 0) {
            EXPECT_TRUE(testkit::eventually([] { return !events_of(kDrained).empty(); }));
        }
        tavo_event_loop_deinit();
        // Timers go after the loop, and the clocks are unset before the members they read are
        // destroyed.
        tavo_timer_deinit();
        timer_app_hooks_set({});
        tavo_timing_hooks_set({});
        tavo_event_dispatch_hooks_set({});
        tavo_clock_set(nullptr, nullptr);
        // The global list is emptied again so the next test does not inherit schedules.
        timer_app_list_clear(list);
    }

    static void add_device(const char *mac, dev_type_t type, const char *mid) {
        tavo_subdev_fields f;
        std::strcpy(f.mac, mac);
        std::strcpy(f.mid, mid);
        f.dev_type = type;
        f.f_register = SERVER_REGISTERED;
        ASSERT_TRUE(product_add_subdev_to_host(&f));
    }

    // -100 marks a refusal by timer_node_create, apart from the codes of timer_node_Add. The limit
    // always comes from 60001 or 61001, so kTwo added this way does not get its own limit of 2;
    // the test of that limit calls timer_node_Add directly.
    int add(int tid, int pday, int hour, int min, const char *mac = kDev, const char *cmd = kCmd,
            bool multi = false, int enable = 1) {
        auto n = timer_node_create(tid, pday, hour, min, enable, cmd);
        if (!n) return -100;
        return timer_node_Add(list, std::move(n), mac, multi,
                              tavo_timer_max_quantity_get(multi ? "61001" : "60001"));
    }
    // Looks in the device's single schedules first, then in each switch group; nullptr when the id
    // is on no node of that MAC.
    const timer_node_t *node(const char *mac, int tid) {
        for (auto &d : list->dev_timer_list) {
            if (std::strcmp(d.mac, mac) != 0) continue;
            for (auto &n : d.node)
                if (n.timer_id == tid) return &n;
            for (auto &g : d.multi_node)
                for (auto &n : g.node)
                    if (n.timer_id == tid) return &n;
        }
        return nullptr;
    }
    // One check at `at`, `mono_s` seconds of real time after the previous one.
    int pass(time_t at, int mono_s = 20) {
        // Real time moves forward even when the wall time is set back, which lets tests tell a
        // clock step from elapsed time.
        wall = at;
        mono_ms += int64_t(mono_s) * 1000;
        return timer_node_refresh(list);
    }
    // Checks every 20 s from `from` up to `to`; how many schedules ran.
    int passes(time_t from, time_t to) {
        int ran = 0;
        // Inclusive of `to`. Example: passes(mon(7, 59), mon(8, 1)) checks 07:59:00, 07:59:20 …
        // 08:01:00, seven checks, each 20 s of real time after the last.
        for (time_t t = from; t <= to; t += 20) ran += pass(t);
        return ran;
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    // The same global list that the timing commands and the restores fill.
    timer_app_list_t *list = timer_app_list_get();
    // Monday 07:00 unless a test sets another time before adding.
    time_t wall = mon(7, 0);
    int64_t mono_ms = 1000000;
    std::vector<std::string> runs;
};

// ---------------------------------------------------------------- next run

TEST_F(ScheduleTest, NextRunFollowsDaysAndTheCurrentMinuteIsNotPast) {
    // Each row adds at its own `now` and checks next_run. A schedule added inside its minute
    // (08:00:30 for 08:00) still runs today; at 08:01 it moves to tomorrow. WORKDAY counts Sunday
    // to Thursday, so Friday 6 March gives Sunday 8 March.
    struct row {
        const char *what;
        int pday, hour, min;
        time_t now, expected;
    };
    const std::vector<row> rows = {
        {"once, added within its minute: today", SINGLE, 8, 0, mon(8, 0, 30), mon(8, 0)},
        {"once, added a minute later: tomorrow", SINGLE, 8, 0, mon(8, 1), local(2026, 3, 3, 8, 0)},
        {"Monday only after its time: next Monday", MONDAY, 8, 0, mon(9, 0),
         local(2026, 3, 9, 8, 0)},
        {"every day after its time: tomorrow", EVERYDAY, 8, 0, mon(9, 0), local(2026, 3, 3, 8, 0)},
        {"Monday only on Sunday: the next day", MONDAY, 8, 0, local(2026, 3, 1, 10, 0), mon(8, 0)},
        {"workdays (Sun..Thu) on Friday: Sunday", WORKDAY, 23, 59, local(2026, 3, 6, 9, 0),
         local(2026, 3, 8, 23, 59)},
        {"Saturday before its time on Saturday: today", SATURDAY, 22, 30,
         local(2026, 3, 7, 22, 29, 59), local(2026, 3, 7, 22, 30)},
    };
    int tid = 1;
    for (const auto &r : rows) {
        wall = r.now;
        ASSERT_EQ(add(tid, r.pday, r.hour, r.min), 0) << r.what;
        ASSERT_TRUE(node(kDev, tid)) << r.what;
        EXPECT_EQ(node(kDev, tid)->next_run, r.expected) << r.what;
        // Deleting after each row keeps the device below its five-schedule limit.
        ASSERT_EQ(timer_app_delete(list, kDev, tid, false), 0);
        ++tid;
    }
}

// ---------------------------------------------------------------- adding

TEST_F(ScheduleTest, AddRefusesDuplicatesFullDevicesAndValuesOutOfRange) {
    // Five schedules, ids 1..5, at 08:01..08:05: the default limit for a model without
    // "timers_max" is reached.
    for (int tid = 1; tid <= 5; ++tid) ASSERT_EQ(add(tid, EVERYDAY, 8, tid), 0);
    EXPECT_EQ(add(6, EVERYDAY, 9, 0), -3);  // no "timers_max": five per device
    // An existing id gives -2 and leaves the stored node as it was: same action, minute 3.
    EXPECT_EQ(add(3, EVERYDAY, 10, 0, kDev, R"({"opt":["Pow"],"p":[0]})"), -2);
    EXPECT_EQ(node(kDev, 3)->cmd, kCmd);  // the old one stays
    EXPECT_EQ(node(kDev, 3)->date_config.min, 3);
    EXPECT_EQ(timer_app_count(list), 5u);

    // "timers_max" of the model
    for (int tid = 1; tid <= 2; ++tid) {
        auto n = timer_node_create(tid, EVERYDAY, 8, 0, 1, kCmd);
        ASSERT_EQ(
            timer_node_Add(list, std::move(n), kTwo, false, tavo_timer_max_quantity_get("70001")),
            0);
    }
    // Model 70001 allows two, so the third is refused as full with -3.
    auto third = timer_node_create(3, EVERYDAY, 8, 0, 1, kCmd);
    EXPECT_EQ(
        timer_node_Add(list, std::move(third), kTwo, false, tavo_timer_max_quantity_get("70001")),
        -3);
    // a model without an entry cannot have schedules
    EXPECT_EQ(tavo_timer_max_quantity_get("99999"), -1);
    auto orphan = timer_node_create(1, EVERYDAY, 8, 0, 1, kCmd);
    // A limit of -1 refuses any schedule with -1.
    EXPECT_EQ(timer_node_Add(list, std::move(orphan), "A4C1380F9999", false, -1), -1);

    // values that cannot be a schedule are refused before anything is stored
    EXPECT_FALSE(timer_node_create(9, PDAY_MAX, 8, 0, 1, kCmd));
    EXPECT_FALSE(timer_node_create(9, EVERYDAY, 24, 0, 1, kCmd));
    EXPECT_FALSE(timer_node_create(9, EVERYDAY, 8, 60, 1, kCmd));
    EXPECT_FALSE(timer_node_create(9, EVERYDAY, -1, 0, 1, kCmd));
    EXPECT_FALSE(timer_node_create(9, EVERYDAY, 8, 0, 1, nullptr));
    EXPECT_FALSE(timer_node_create(9, EVERYDAY, 8, 0, 1, std::string(2000, 'x').c_str()));
    auto n = timer_node_create(9, EVERYDAY, 8, 0, 1, kCmd);
    // Twenty characters do not fit a device MAC, so the store refuses even with room left.
    EXPECT_EQ(timer_node_Add(list, std::move(n), "A4C1380F0102A4C1380F", false, 5), -1);
}

TEST_F(ScheduleTest, MultiSwitchSchedulesAreFiledPerSwitch) {
    // The first "Sw" option names the switch; the name comes back with its closing quote, and the
    // group's switch_name is stored the same way. Without such an option the result is empty.
    EXPECT_EQ(get_timer_node_switch_name(R"({"opt":["Sw2","Pow"],"p":[1,1]})"), "Sw2\"");
    EXPECT_EQ(get_timer_node_switch_name(R"({"opt":["Sw2"],"p":[1]})"), "Sw2\"");
    EXPECT_EQ(get_timer_node_switch_name(kCmd), "");

    ASSERT_EQ(add(1, EVERYDAY, 8, 0, kCc, R"({"opt":["Sw2","Pow"],"p":[1,1]})", true), 0);
    ASSERT_EQ(add(2, EVERYDAY, 9, 0, kCc, R"({"opt":["Sw2"],"p":[0]})", true), 0);
    // Ids are kept per switch: id 1 on Sw1 does not clash with id 1 on Sw2, while id 1 again on
    // Sw2 gives -2.
    ASSERT_EQ(add(1, EVERYDAY, 9, 0, kCc, R"({"opt":["Sw1"],"p":[0]})", true), 0);  // other switch
    EXPECT_EQ(add(1, EVERYDAY, 9, 0, kCc, R"({"opt":["Sw2"],"p":[0]})", true), -2);
    // On the central controller, a multi-switch schedule without a switch, or a single-kind
    // schedule, is refused with -1.
    EXPECT_EQ(add(3, EVERYDAY, 9, 0, kCc, kCmd, true), -1);   // no "Sw"
    EXPECT_EQ(add(4, EVERYDAY, 9, 0, kCc, kCmd, false), -1);  // the other kind
    // One device entry holds both groups: Sw2's two nodes and Sw1's one, three in all.
    const dev_timer_t &d = list->dev_timer_list.front();
    ASSERT_EQ(d.multi_node.size(), 2u);
    EXPECT_STREQ(d.multi_node.front().switch_name, "Sw2\"");
    EXPECT_EQ(d.multi_node.front().node_count, 2);
    EXPECT_EQ(d.timer_count, 3);

    // A delete without the switch names an id that two switches use: nothing goes.
    EXPECT_EQ(timer_app_delete(list, kCc, 1, true), -1);
    EXPECT_EQ(timer_app_count(list), 3u);
    // With the switch's command only that switch's schedule goes.
    EXPECT_EQ(timer_app_delete(list, kCc, 1, true, R"({"opt":["Sw1"],"p":[1]})"), 0);
    EXPECT_EQ(timer_app_count(list), 2u);
    ASSERT_TRUE(node(kCc, 1));
    EXPECT_EQ(node(kCc, 1)->date_config.hour, 8);  // Sw2's is kept
    // An id on one switch only is what the delete named.
    EXPECT_EQ(timer_app_delete(list, kCc, 2, true), 0);
    EXPECT_EQ(timer_app_count(list), 1u);
    EXPECT_FALSE(node(kCc, 2));
    EXPECT_EQ(list->dev_timer_list.front().timer_count, 1);
}

// ---------------------------------------------------------------- checking and running

TEST_F(ScheduleTest, OneShotRunsOnceThroughDeviceControlThenIsDisabledWithANotice) {
    // Added ten seconds before its minute. The check at 07:59:50 runs nothing, and the one at
    // 08:00:10 runs it once through device control.
    wall = mon(7, 59, 50);
    ASSERT_EQ(add(7, SINGLE, 8, 0), 0);
    EXPECT_EQ(pass(mon(7, 59, 50)), 0);
    EXPECT_EQ(pass(mon(8, 0, 10)), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::string(kDev) + R"( {"t":"cmd","opt":["Pow"],"p":[1],"mac":")" + kDev +
                           R"(","sub":")" + kDev + R"(","mid":"60001"})");
    // Once run, a one-shot is disabled; later checks and the next morning run nothing.
    EXPECT_EQ(node(kDev, 7)->enable, 0);
    EXPECT_EQ(passes(mon(8, 0, 30), mon(8, 2)), 0);
    EXPECT_EQ(pass(local(2026, 3, 3, 8, 0, 10)), 0);  // and not tomorrow either

    // Waiting for the Timedat info; the single UpdateTiming broadcast with enable 0 is expected to
    // be recorded by then.
    ASSERT_TRUE(testkit::eventually([] { return !events_of(TAVO_EVENT_TIMER_INFO).empty(); }));
    auto notices = events_of(TAVO_EVENT_TIMER_BROADCAST);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::string(R"({"t":"UpdateTiming","mac":")") + kDev +
                              R"(","timeid":7,"mday":0,"hour":8,"min":0,"enable":0,)"
                              R"("action":{"opt":["Pow"],"p":[1]}})");
    auto info = events_of(TAVO_EVENT_TIMER_INFO);
    EXPECT_EQ(info.back(), std::string(R"({"t":"Timedat","list":[{"mac":")") + kDev +
                               R"(","timeid":7,"action":{"opt":["Pow"],"p":[1]},"mday":0,)"
                               R"("hour":8,"min":0,"enable":0}]})");
}

TEST_F(ScheduleTest, RepeatingScheduleRunsOnceADayAndAMissingDeviceIsLogged) {
    // One schedule on a registered device and one on a MAC with no device.
    wall = mon(7, 0);
    ASSERT_EQ(add(1, EVERYDAY, 8, 0), 0);
    ASSERT_EQ(add(2, EVERYDAY, 8, 0, "A4C1380FDEAD"), 0);
    // Both count as run, but only the registered device gets a command; the other is only logged.
    EXPECT_EQ(passes(mon(7, 59), mon(8, 1)), 2);
    EXPECT_EQ(runs.size(), 1u);  // the absent device's command goes nowhere
    EXPECT_TRUE(log.contains("[A4C1380FDEAD]haven't this device in devilist"));
    // A repeating schedule moves to the same time tomorrow and stays enabled. It runs again then
    // and sends no UpdateTiming broadcast.
    EXPECT_EQ(node(kDev, 1)->next_run, local(2026, 3, 3, 8, 0));
    EXPECT_EQ(node(kDev, 1)->enable, 1);
    EXPECT_EQ(passes(local(2026, 3, 3, 7, 59), local(2026, 3, 3, 8, 1)), 2);
    EXPECT_TRUE(events_of(TAVO_EVENT_TIMER_BROADCAST).empty());
}

TEST_F(ScheduleTest, ClockStepsAndLateChecksRunEachScheduleExactlyOnce) {
    struct step {
        const char *what;
        time_t before, after;  // the check before and the first check after the change
        int mono_s;            // real seconds between them
        int runs;              // runs from `before` up to 08:10 on Monday
    };
    // Forward steps of an hour and a check late by 160 real seconds still run the 08:00 schedule.
    // A check stalled 1810 real seconds, or a forward step of four hours, skips it. Stepping back
    // repeats nothing.
    const std::vector<step> steps = {
        {"stepped back an hour after the run", mon(8, 0, 10), mon(7, 0, 30), 20, 1},
        {"stepped back an hour before the run", mon(7, 59, 50), mon(6, 59, 50), 20, 1},
        {"stepped forward an hour over the run", mon(7, 59, 50), mon(8, 59, 50), 20, 1},
        {"check late by two minutes", mon(7, 59, 50), mon(8, 2, 30), 160, 1},
        {"check stalled half an hour", mon(7, 59, 50), mon(8, 30), 1810, 0},
        {"stepped forward four hours", mon(7, 59, 50), mon(11, 59, 50), 20, 0},
    };
    for (const auto &s : steps) {
        // Each step gets a fresh list, so one case's run does not affect the next.
        timer_app_list_init(list);
        runs.clear();
        wall = s.before - 60;
        ASSERT_EQ(add(1, EVERYDAY, 8, 0), 0) << s.what;
        // Two normal checks before the step: 60 s before `before`, then `before` itself.
        int ran = pass(s.before - 60) + pass(s.before);
        ran += pass(s.after, s.mono_s);
        // Checks go on up to 08:10, or up to the post-step time when it is later, so a skipped run
        // cannot appear late.
        const time_t end = std::max(s.after, mon(8, 10));
        ran += passes(s.after + 20, end);
        EXPECT_EQ(ran, s.runs) << s.what;
        // never dead: the next run is tomorrow at 08:00
        EXPECT_EQ(node(kDev, 1)->next_run, local(2026, 3, 3, 8, 0)) << s.what;
        EXPECT_EQ(passes(local(2026, 3, 3, 7, 59, 40), local(2026, 3, 3, 8, 1)), 1) << s.what;
    }
}

TEST_F(ScheduleTest, RunsCaughtUpAfterAForwardStepGoInTheOrderTheyWereDue) {
    const char *off = R"({"opt":["Pow"],"p":[0]})";
    const char *on = R"({"opt":["Pow"],"p":[1]})";
    const char *half = R"({"opt":["SetTem"],"p":[22]})";
    // All four schedules fall due between 06:00 and 07:00 of the day they are added.
    wall = mon(5, 59, 30);
    // Listed in another order than they fall due; one on another device in between.
    ASSERT_EQ(add(1, EVERYDAY, 7, 0, kDev, off), 0);
    ASSERT_EQ(add(2, EVERYDAY, 6, 0, kDev, on), 0);
    ASSERT_EQ(add(3, EVERYDAY, 6, 30, kTwo, half), 0);
    ASSERT_EQ(add(4, EVERYDAY, 6, 45, kDev, half), 0);
    EXPECT_EQ(pass(mon(5, 59, 40)), 0);
    // Wall time goes from 05:59:40 to 07:01 in 20 real seconds. All four overdue runs happen in
    // one check, ordered by due time: 06:00 on, 06:30 kTwo, 06:45, 07:00 off.
    EXPECT_EQ(pass(mon(7, 1), 20), 4);  // the clock stepped forward over all of them
    std::vector<std::string> order;
    for (const auto &r : runs) {
        // Drops the "<mac> " prefix and reads the first "p" value; -1 when there is none.
        auto j = parse(r.substr(r.find(' ') + 1));
        const cJSON *p = cJSON_GetArrayItem(cJSON_GetObjectItem(j.get(), "p"), 0);
        order.push_back(r.substr(0, r.find(' ')) + " " + std::to_string(p ? p->valueint : -1));
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{std::string(kDev) + " 1", std::string(kTwo) + " 22",
                                        std::string(kDev) + " 22", std::string(kDev) + " 0"}));
}

TEST_F(ScheduleTest, CalibrationRecomputesEveryNextRun) {
    // Installing the service lets time calibration reach the store.
    timer_app_service_install();
    wall = local(2000, 1, 1, 0, 0);  // before the clock was set
    // Added while the wall clock reads the year 2000, so the first next runs are computed against
    // that time.
    ASSERT_EQ(add(1, EVERYDAY, 8, 0), 0);
    ASSERT_EQ(add(2, SINGLE, 8, 30), 0);
    EXPECT_EQ(pass(wall), 0);
    wall = mon(7, 59, 30);
    // The calibration starts from an uncalibrated state.
    product_set_time_calibration(TAVO_TIME_NOT_CALIBRATED);
    // the stand-in "date" of the sandbox reads back the time it was given
    ASSERT_EQ(product_systime_calibrate(TAVO_CALIBRATE_MANUAL, "2026-03-02 07:59:30"), 0)
        << sb.calls();
    // Calibration recomputed both next runs against the new time: today at 08:00 and 08:30. Both
    // run once by 08:31.
    EXPECT_EQ(node(kDev, 1)->next_run, mon(8, 0));
    EXPECT_EQ(node(kDev, 2)->next_run, mon(8, 30));
    EXPECT_EQ(passes(mon(7, 59, 50), mon(8, 31)), 2);
}

TEST_F(ScheduleTest, ModifyAndEmpty) {
    wall = mon(9, 0);
    ASSERT_EQ(add(1, EVERYDAY, 8, 0), 0);
    ASSERT_EQ(add(2, EVERYDAY, 8, 0, kDev, kCmd, false, 0), 0);
    // A disabled schedule has next_run 0; enabling it through Modify at 09:00 on Monday sets
    // today's 10:15.
    EXPECT_EQ(node(kDev, 2)->next_run, 0);  // disabled: no next run
    EXPECT_EQ(timer_node_Modify(list, kDev, 2, MONDAY, 10, 15, 1, kCmd, false), 0);
    EXPECT_EQ(node(kDev, 2)->next_run, mon(10, 15));
    // An unknown id and minute 75 both give -1, and the stored minute stays 15.
    EXPECT_EQ(timer_node_Modify(list, kDev, 9, MONDAY, 10, 15, 1, kCmd, false), -1);
    EXPECT_EQ(timer_node_Modify(list, kDev, 2, MONDAY, 10, 75, 1, kCmd, false), -1);
    EXPECT_EQ(node(kDev, 2)->date_config.min, 15);

    // Emptying removes every schedule of the device but keeps its entry. An unknown device gives
    // -1, and the Timedat sent afterwards has an empty list.
    EXPECT_EQ(tavo_timer_app_empty(kDev), 0);
    EXPECT_EQ(timer_app_count(list), 0u);
    EXPECT_EQ(list->dev_timer_list.size(), 1u);  // the empty entry stays
    EXPECT_EQ(tavo_timer_app_empty("A4C1380FDEAD"), -1);
    ASSERT_TRUE(testkit::eventually([] { return !events_of(TAVO_EVENT_TIMER_INFO).empty(); }));
    EXPECT_EQ(events_of(TAVO_EVENT_TIMER_INFO)[0], R"({"t":"Timedat","list":[]})");
}

// ---------------------------------------------------------------- timing commands

class TimingTest : public ScheduleTest {
  protected:
    void SetUp() override {
        ScheduleTest::SetUp();
        // Installs the timing handlers on top of the base setup, and answers are captured instead
        // of sent.
        timer_app_service_install();
        tavo_timing_hooks_update([this](tavo_timing_hooks &h) {
            h.answer_send = [this](const std::string &topic, const std::string &text) {
                answers.push_back({topic, text});
                return 0;
            };
        });
        // Every command in these tests fits the 4096-byte request buffer.
        ASSERT_EQ(request_data_init(&req, 4096, 64), 0);
        // the host speaks for the home: its envelopes are under the home key
        testkit::write_file(sb.path("/data/homeassistant/data/MACFile.config"), kHomeMac);
        ASSERT_EQ(product_set_host_mac(), 0);
        ASSERT_EQ(product_set_home_key("HomeKey012345678"), 0);
        // Requests are handled as if sent by kDev.
        sender = product_get_subdev_form_host(kDev);
    }
    // Runs a command; the "r" of its "tres" (-1 when none was sent).
    int run(const std::string &json) {
        answers.clear();
        // Copies the terminating zero too, so the text must be shorter than the buffer.
        std::memcpy(req.req_data, json.c_str(), json.size() + 1);
        req.req_size = json.size();
        req.data_type = DATA_TYPE_NEED_PARSE;
        request_handle(&req, AES_KEY_TYPE_RANDOM, sender.get());
        if (answers.empty()) return -1;
        // the event message: {"cid","tcid","uid","t":"pack","i":0,"pack":<encrypted payload>}
        EXPECT_EQ(answers[0].first, std::string("TimerRsp/") + kHomeMac + "/" + kDev);
        // Only the first answer is read; the topic must name the home and the sending device.
        return r_of(answers[0].second);
    }
    // "r" of the tres inside the event message (key selector 0: the home key).
    static int r_of(const std::string &pack) {
        // The negative results tell the failure apart: -2 no "pack" text, -3 decryption failed, -4
        // the plaintext is not a "tres".
        auto env = parse(pack);
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
        if (!cJSON_IsString(p)) return -2;
        auto inner = tavo_aes_decrypt_str(product_get_home_key(), p->valuestring);
        if (!inner) return -3;
        auto payload = parse(*inner);
        const cJSON *plain = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
        const cJSON *t = cJSON_GetObjectItemCaseSensitive(plain, "t");
        if (!cJSON_IsString(t) || std::strcmp(t->valuestring, "tres") != 0) return -4;
        return cJSON_GetObjectItemCaseSensitive(plain, "r")->valueint;
    }
    static std::string add_text(int tid, int hour = 8, int min = 0, int mday = 127,
                                const char *mac = kDev) {
        // Defaults: 08:00, mday 127, on kDev, enabled, action Pow 1.
        return std::string(R"({"t":"AddTiming","mac":")") + mac + R"(","timeid":)" +
               std::to_string(tid) + R"(,"mday":)" + std::to_string(mday) + R"(,"hour":)" +
               std::to_string(hour) + R"(,"min":)" + std::to_string(min) +
               R"(,"enable":1,"action":{"opt":["Pow"],"p":[1]}})";
    }

    request_data_t req;
    tavo_subdev_ptr sender;
    std::vector<std::pair<std::string, std::string>> answers;
};

TEST_F(TimingTest, AddUpdateDeleteAnswerTresAndTellTheCloud) {
    const std::string first = add_text(1);
    // The broadcast repeats the request text unchanged, and a Timedat info follows.
    EXPECT_EQ(run(first), 200);
    EXPECT_EQ(timer_app_count(list), 1u);
    ASSERT_TRUE(testkit::eventually([] { return !events_of(TAVO_EVENT_TIMER_INFO).empty(); }));
    EXPECT_EQ(events_of(TAVO_EVENT_TIMER_BROADCAST)[0], first);
    EXPECT_NE(events_of(TAVO_EVENT_TIMER_INFO)[0].find(R"("t":"Timedat")"), std::string::npos);

    // A second AddTiming for id 1 is answered 501 and leaves hour 8.
    EXPECT_EQ(run(add_text(1, 9)), 501);  // the store refuses an existing id
    EXPECT_EQ(node(kDev, 1)->date_config.hour, 8);
    for (int tid = 2; tid <= 5; ++tid) ASSERT_EQ(run(add_text(tid)), 200);
    // With five stored, a sixth is answered 503.
    EXPECT_EQ(run(add_text(6)), 503);  // full

    EXPECT_EQ(
        run(R"({"t":"UpdateTiming","mac":")" + std::string(kDev) +
            R"(","timeid":2,"mday":2,"hour":10,"min":5,"enable":1,"action":{"opt":["Pow"],"p":[0]}})"),
        200);
    EXPECT_EQ(node(kDev, 2)->date_config.hour, 10);
    // UpdateTiming of an id that does not exist is answered 500.
    EXPECT_EQ(
        run(R"({"t":"UpdateTiming","mac":")" + std::string(kDev) +
            R"(","timeid":42,"mday":2,"hour":10,"min":5,"enable":1,"action":{"opt":["Pow"],"p":[0]}})"),
        500);
    EXPECT_EQ(run(R"({"t":"DeleteTiming","mac":")" + std::string(kDev) + R"(","timeid":2})"), 200);
    EXPECT_EQ(timer_app_count(list), 4u);
}

TEST_F(TimingTest, BadFieldsAreRefusedWithTheirAnswerAndNotStored) {
    const std::vector<std::pair<const char *, std::string>> refused = {
        {"hour 24", add_text(1, 24)},
        {"minute 60", add_text(1, 8, 60)},
        {"mday 128", add_text(1, 8, 0, 128)},
        {"unknown device", add_text(1, 8, 0, 127, "A4C1380FDEAD")},
        {"MAC that does not fit", add_text(1, 8, 0, 127, "A4C1380F0102A4C1380F0102")},
        {"no action", R"({"t":"AddTiming","mac":")" + std::string(kDev) +
                          R"(","timeid":1,"mday":1,"hour":1,"min":1,"enable":1})"},
        {"action not a command",
         R"({"t":"AddTiming","mac":")" + std::string(kDev) +
             R"(","timeid":1,"mday":1,"hour":1,"min":1,"enable":1,"action":"x"})"},
    };
    // Each bad field is answered 500 and nothing is stored.
    for (const auto &[what, text] : refused) EXPECT_EQ(run(text), 500) << what;
    EXPECT_EQ(timer_app_count(list), 0u);
    // without "mac" or "timeid" there is nothing to answer
    EXPECT_EQ(run(R"({"t":"AddTiming","timeid":1})"), -1);
    EXPECT_EQ(run(R"({"t":"DeleteTiming","mac":")" + std::string(kDev) + R"("})"), -1);
    EXPECT_TRUE(events_of(TAVO_EVENT_TIMER_BROADCAST).empty());
}

TEST_F(TimingTest, TimerInfoRestoresIntoAnEmptyListOnly) {
    // Three entries: a repeating schedule on kDev, a disabled one on the central controller and
    // one on a MAC with no device.
    const std::string info =
        std::string(R"({"mac":")") + kHomeMac +
        R"(","sub":"","mid":"","plaintext":{"t":"Timedat","list":[)"
        R"({"mac":")" +
        kDev +
        R"(","timeid":3,"action":{"opt":["Pow"],"p":[1]},"mday":127,"hour":8,"min":0,"enable":1},)"
        R"({"mac":")" +
        kCc +
        R"(","timeid":4,"action":{"opt":["Sw1"],"p":[1]},"mday":2,"hour":9,"min":0,"enable":0},)"
        R"({"mac":"A4C1380FDEAD","timeid":5,"action":{"opt":["Pow"],"p":[1]},"mday":2,"hour":9,"min":0,"enable":1}]}})";
    auto doc = parse(info);
    event_dispatch_handle((std::string("TimerInfo/") + kHomeMac).c_str(), doc.get());
    // The entry on the missing device is left out; the disabled one is still stored, in a
    // multi-switch entry.
    EXPECT_EQ(timer_app_count(list), 2u);
    ASSERT_TRUE(node(kCc, 4));
    EXPECT_EQ(list->dev_timer_list.back().isMultiSwitchNode, 1);
    // Restored at the fixture's 07:00, so the next run is 08:00 today.
    EXPECT_EQ(node(kDev, 3)->next_run, mon(8, 0));  // restored at 07:00: today
}

TEST_F(ScheduleTest, RestoreFromTheEventStoreTakesTheStoredTimedatOfThisHome) {
    const std::string sock = sb.path("/data/homeassistant/select.sock");
    // A real event-store broker on a socket in the sandbox.
    testkit::Process bus({TAVO_EVENTBUS_BROKER, sock}, sb.path("/var/eventbus.log"));
    ASSERT_TRUE(testkit::eventually([&] { return testkit::file_exists(sock); }));
    // Writes one retained TimerInfo frame. Its third entry has only mac and timeid and is rejected
    // as incomplete when restored.
    auto store = [&](const std::string &mac, const char *t) {
        const std::string frame =
            std::string(R"({"type":0,"topic":"TimerInfo/)") + kHomeMac + R"(","payload":{"mac":")" +
            mac + R"(","sub":"","mid":"","plaintext":{"t":")" + t + R"(","list":[)" +
            R"({"mac":")" + kDev +
            R"(","timeid":3,"action":{"opt":["Pow"],"p":[1]},"mday":127,"hour":8,"min":0,"enable":1},)"
            R"({"mac":")" +
            kCc +
            R"(","timeid":4,"action":{"opt":["Sw1"],"p":[1]},"mday":2,"hour":9,"min":0,"enable":1},)"
            R"({"mac":")" +
            kDev + R"(","timeid":5}]}},"cmd":"data","retain":true})";
        int fd = uds_client_build(sock.c_str());
        ASSERT_GE(fd, 0);
        // The frame has to go out in one complete write.
        ASSERT_EQ(write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
        uds_client_close(fd);
    };
    // another home's list, then a list that is not "Timedat": nothing is added
    store("001AB60400000099", "Timedat");
    // The broker's log shows when the first frame was taken in.
    ASSERT_TRUE(testkit::eventually([&] {
        return testkit::read_file(sb.path("/var/eventbus.log")).find("TimerInfo") !=
               std::string::npos;
    }));
    // The stored list names another home, so it is refused with -1.
    EXPECT_EQ(env_select_timerList_handle(), -1);
    EXPECT_TRUE(log.contains("the target isn't this machine!"));
    store(kHomeMac, "Timedat2");
    // The broker may still answer with the earlier frame, so the call is retried until the
    // "Timedat2" refusal appears.
    EXPECT_TRUE(testkit::eventually([&] {
        EXPECT_EQ(env_select_timerList_handle(), -1);
        return log.contains("t isn't Timedat!");
    }));
    EXPECT_EQ(timer_app_count(list), 0u);

    store(kHomeMac, "Timedat");
    // The && calls the restore only while the list is empty, so it succeeds at most once and the
    // count of 2 is from one restore.
    EXPECT_TRUE(testkit::eventually(
        [&] { return timer_app_count(list) == 0 && env_select_timerList_handle() == 0; }));
    EXPECT_EQ(timer_app_count(list), 2u);
    // The entry with only mac and timeid is logged and skipped.
    EXPECT_TRUE(log.contains("mac or timeid or action or mday or hour or min or enable is NULL "));
    ASSERT_TRUE(node(kCc, 4));
    EXPECT_EQ(list->dev_timer_list.back().isMultiSwitchNode, 1);  // a central controller
    EXPECT_EQ(node(kDev, 3)->next_run, mon(8, 0));
    bus.stop();
}

// ---------------------------------------------------------------- start record, restart

TEST_F(ScheduleTest, StartRecordAndPlannedRestart) {
    std::vector<time_t> starts;
    std::vector<std::string> slots;
    int reboots = 0;
    bool busy = true;
    app_info_hooks h;
    // Each hook records its effect instead of touching the host.
    h.host_run_time_set = [&](time_t t) { starts.push_back(t); };
    h.backup_slot_set = [&](int w, int hr, int mi) {
        slots.push_back(std::to_string(w) + " " + std::to_string(hr) + " " + std::to_string(mi));
        return 0;
    };
    h.backup_busy = [&] { return busy; };
    h.reboot = [&] { ++reboots; };
    app_info_hooks_set(h);

    // Restarts on, every 3 days, next one set for day 2 of month 3 at 13:20.
    product_set_restart_sw(1);
    product_set_restart_interval(3);
    product_set_restart_time("month", 3);
    product_set_restart_time("day", 2);
    product_set_restart_time("hour", 13);
    product_set_restart_time("minutes", 20);

    product_set_time_calibration(TAVO_TIME_NOT_CALIBRATED);
    // Without calibration the start record does not complete.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host_start_record_tick(), 0);
    wall = mon(13, 20, 5);
    // The clock reads 13:20:05, past the restart time, but it is not calibrated, so nothing
    // happens.
    EXPECT_EQ(host_restart_check(), 0);  // no trusted clock yet
    product_set_time_calibration(TAVO_TIME_CALIBRATED);
    // After calibration the record completes. Three earlier ticks count as 3 minutes, so the start
    // time is 13:20:05 minus 3 min, which is 13:17:05.
    EXPECT_EQ(host_start_record_tick(), 1);
    EXPECT_EQ(get_host_run_minutes(), 3);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], mon(13, 17, 5));
    ASSERT_EQ(slots.size(), 1u);
    // The slot is Tuesday (2), hour 13 mod 6 = 1, minute 17.
    EXPECT_EQ(slots[0], "2 1 17");  // Tuesday, 13 mod 6, minute 17

    // The restart is due, but a backup is running, so there is no reboot. The next restart day is
    // already moved by the interval: 2 + 3 = 5.
    EXPECT_EQ(host_restart_check(), 0);  // due, but a backup is running
    EXPECT_EQ(reboots, 0);
    EXPECT_EQ(product_get_restart_time_info("day"), 5);  // the next one is stored already
    busy = false;
    // With the backup done, the same check reboots once.
    EXPECT_EQ(host_restart_check(), 1);
    EXPECT_EQ(reboots, 1);
    // Hooks and the restart switch are reset so later tests start without them.
    app_info_hooks_set({});
    product_set_restart_sw(0);
}

}  // namespace
