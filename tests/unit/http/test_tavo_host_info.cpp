/*
 * Tests the host-information record: how running time is formatted, which columns and values a
 * publication carries, how CAN and RS-485 health follow the device list, where running time comes
 * from, how a rebuilt record is compared with the last one, and when the watcher publishes again.
 * The fixture swaps the publisher for a lambda that appends each topic, column list and data list
 * under a mutex. It also swaps both clocks for the fixture's `wall` and `uptime`, so a test moves
 * time by assigning a field. TearDown stops the watcher before clearing those hooks, since the
 * hooks capture the fixture.
 */
#include "http/tavo_host_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "device/tavo_devlist.h"
#include "device/tavo_so_config.h"
#include "testkit/testkit.h"

namespace {

// Minutes below one are shown as one minute, so -90, 0 and 1 all read "0天0时1分". 4445 minutes split
// as 3 days, 2 hours and 5 minutes. Days stop at 99999 while hours and minutes are kept.
TEST(HostRunTime, FormattedWithABoundAndNeverNegative) {
    struct Case {
        long long minutes;
        const char *want;
    } cases[] = {
        {-90, "0天0时1分"},
        {0, "0天0时1分"},
        {1, "0天0时1分"},
        {61, "0天1时1分"},
        {3 * 1440 + 125, "3天2时5分"},
        {1440, "1天0时0分"},
        {1000000LL * 1440 + 23 * 60 + 59, "99999天23时59分"},
    };
    for (const auto &c : cases) {
        // The longest text, "99999天23时59分", takes 18 bytes in UTF-8 plus the terminator, so 20
        // bytes are enough.
        char out[20];
        // Filling with 'x' exposes any output left without its terminator.
        std::memset(out, 'x', sizeof out);
        host_run_time_format(c.minutes, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.minutes;
    }
    // a buffer too small gets an empty text rather than a cut unit
    char small[8];
    // "0天1时1分" needs 13 bytes with its terminator, more than the 8 given.
    host_run_time_format(61, small, sizeof small);
    EXPECT_STREQ(small, "");
}

struct Published {
    std::string topic, cols, dat;
};

class HostInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
        ASSERT_EQ(tavo_flash_init(), 0);
        tavo_dev_info_t info{};
        std::snprintf(info.hid, sizeof info.hid, "%s", "480215093316+QXR20K7V1.109.img");
        std::snprintf(info.default_key, sizeof info.default_key, "%s", TAVO_DEFAULT_KEY);
        std::snprintf(info.mid_str, sizeof info.mid_str, "%s", "47553");
        ASSERT_EQ(product_set_info(&info), 0);
        product_devlist_reset();
        tavo_so_config_load();
        // The watcher thread in the last test calls this too, hence the lock; returning 0 reports
        // success to the caller.
        host_info_publisher_set([this](const char *t, const char *c, const char *d) {
            std::lock_guard lk(mu);
            pubs.push_back({t, c, d});
            return 0;
        });
        // The lambdas read the fields at call time, so a later assignment to `wall` or `uptime` is
        // seen by the next call.
        host_info_clock_set([this] { return wall; }, [this] { return uptime; });
        log.clear();
    }
    void TearDown() override {
        // Stopping first keeps the watcher from calling a hook while that hook is being cleared.
        host_info_service_stop();
        host_info_publisher_set(nullptr);
        host_info_clock_set(nullptr, nullptr);
    }
    void add(const char *mac, dev_type_t type, bool online) {
        tavo_subdev_fields f;
        std::snprintf(f.mac, sizeof f.mac, "%s", mac);
        std::snprintf(f.mid, sizeof f.mid, "%s", "60001");
        f.dev_type = type;
        f.online = online ? 1 : 0;
        ASSERT_TRUE(product_add_subdev_to_host(&f));
    }
    // Changes the flag under the device's own mutex, since a running watcher may read it at the
    // same moment.
    void set_online(const char *mac, bool online) {
        auto d = product_get_subdev_form_host(mac);
        ASSERT_TRUE(d);
        std::lock_guard lk(d->mtx);
        d->online = online ? 1 : 0;
    }
    // Returns a copy taken under the lock, so the caller can read it while the watcher keeps
    // appending.
    std::vector<Published> published() {
        std::lock_guard lk(mu);
        return pubs;
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    std::mutex mu;
    std::vector<Published> pubs;
    time_t wall = 1800000000;
    long long uptime = 0;
};

// 2 h 5 min 7 s is shown as "0天2时5分" because seconds are dropped. With no devices both bus flags
// are 0.
TEST_F(HostInfoTest, RecordAndItsPublication) {
    set_host_net(1);
    uptime = 2 * 3600 + 5 * 60 + 7;
    ASSERT_EQ(hostInfo_response_publish(), 0);
    auto p = published();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].topic, "host/info/resp");
    EXPECT_EQ(
        p[0].cols,
        R"(["devMap","devModel","ipv4","ver","soVer","can","485","net","systemStatus","runTime"])");
    // the sandbox's address keeps every digit; numbers are numbers, the rest texts
    EXPECT_EQ(p[0].dat,
              R"(["HC-KV52","HC-KV52","127.0.0.1","V1.10","V1.00.16",0,0,1,1,"0天2时5分"])");
    EXPECT_FALSE(log.contains("fault!"));  // no devices: no fault lines
    // no entry for the host's own model is the ordinary case: the default, and no W line
    EXPECT_FALSE(log.contains("mid version get failed"));

    // The record is rebuilt after the version change, so the getters show the new value.
    ASSERT_EQ(update_so_version("47553", "2.3.4"), 0);
    set_host_run_info();
    EXPECT_EQ(get_host_sover_info(), "2.3.4");
    EXPECT_EQ(get_host_ip_info(), "127.0.0.1");
    EXPECT_EQ(get_host_net_info(), 1);
    EXPECT_EQ(get_host_systemStatus_info(), 1);
}

TEST_F(HostInfoTest, BusHealth) {
    struct Step {
        const char *what;
        std::vector<std::pair<const char *, bool>> online;  // mac, online
        int can, unit;
        bool can_fault, rs_fault;
    };
    // The gateway counts toward RS-485: with b00000000001 offline, RS-485 stays up only through
    // it. The UDP device is in neither count.
    add("a00000000001", DEV_TYPE_CAN, true);
    add("a00000000002", DEV_TYPE_CAN, false);
    add("b00000000001", DEV_TYPE_485, false);
    add("b00000000002", DEV_TYPE_MJGATEWAY, true);
    add("c00000000001", DEV_TYPE_UDP, false);  // not a bus device
    // A fault line tells the change: a bus that stays down is not told again.
    Step steps[] = {
        {"one of each bus online", {}, 1, 1, false, false},
        {"all CAN offline", {{"a00000000001", false}}, 0, 1, true, false},
        {"CAN still offline", {}, 0, 1, false, false},
        {"all RS-485 offline",
         {{"a00000000001", true}, {"b00000000002", false}},
         1,
         0,
         false,
         true},
        {"RS-485 still offline", {}, 1, 0, false, false},
    };
    // Each step applies its changes, clears the log and rebuilds, so any fault line seen belongs
    // to that rebuild alone. A bus reads 1 while any of its devices is online.
    for (const auto &s : steps) {
        for (auto [mac, on] : s.online) set_online(mac, on);
        log.clear();
        set_host_run_info();
        EXPECT_EQ(get_host_can_info(), s.can) << s.what;
        EXPECT_EQ(get_host_485_info(), s.unit) << s.what;
        EXPECT_EQ(log.contains("can fault!"), s.can_fault) << s.what;
        EXPECT_EQ(log.contains("485 fault!"), s.rs_fault) << s.what;
    }
    // Only the last step's log is left here, and CAN was already up before that step, so no
    // recovery line appears.
    EXPECT_FALSE(log.contains("can bus works again"));
    set_online("b00000000002", true);
    log.clear();
    set_host_run_info();
    EXPECT_TRUE(log.contains("485 bus works again"));
    // CAN units only: RS-485 counts as not working
    product_devlist_reset();
    add("a00000000003", DEV_TYPE_CAN, true);
    set_host_run_info();
    EXPECT_EQ(get_host_can_info(), 1);
    EXPECT_EQ(get_host_485_info(), 0);
}

TEST_F(HostInfoTest, RunTimeFromTheStartOnceCalibratedElseFromTheUptime) {
    // 30 s is raised to one minute.
    uptime = 30;  // under a minute
    set_host_run_info();
    EXPECT_STREQ(get_host_run_info().runTime, "0天0时1分");

    // Sets a start 26 h 1 min before the wall clock; it is used only once the time is calibrated.
    set_host_run_time(wall - (26 * 3600 + 60), true);
    set_host_run_info();  // not calibrated: still the uptime
    EXPECT_STREQ(get_host_run_info().runTime, "0天0时1分");

    product_set_time_calibration(TAVO_TIME_CALIBRATED);
    // Wall clock minus start is 93660 s, that is 26 h 1 min, shown as 1 day 2 h 1 min.
    set_host_run_info();
    EXPECT_STREQ(get_host_run_info().runTime, "1天2时1分");
    wall -= 2 * 86400;  // the clock went back before the start
    // A start later than the wall clock gives a negative span, which is shown as one minute.
    set_host_run_info();
    EXPECT_STREQ(get_host_run_info().runTime, "0天0时1分");
}

TEST_F(HostInfoTest, CompareReportsTheFirstChangeAndRebuilds) {
    add("a00000000001", DEV_TYPE_CAN, true);
    set_host_run_info();
    // Comparing against an unchanged record returns 0.
    EXPECT_EQ(compare_host_run_info(), 0);
    EXPECT_TRUE(log.contains("host run info is not change"));

    set_online("a00000000001", false);
    ASSERT_EQ(update_so_version("47553", "1.0.1"), 0);
    log.clear();
    // Both the CAN state and the library version changed, yet only the CAN change is logged. The
    // comparison stops at the first difference, then rebuilds the whole record, so a second
    // compare finds nothing.
    EXPECT_EQ(compare_host_run_info(), 1);
    EXPECT_TRUE(log.contains("can status change"));
    EXPECT_FALSE(log.contains("soVer change"));  // first difference only
    EXPECT_EQ(get_host_can_info(), 0);
    EXPECT_EQ(get_host_sover_info(), "1.0.1");  // rebuilt whole
    EXPECT_EQ(compare_host_run_info(), 0);
}

TEST_F(HostInfoTest, WatcherPublishesAgainOnlyWhenAWatchedFieldChanges) {
    add("b00000000001", DEV_TYPE_485, true);
    // The first call sets the baseline and publishes nothing; only the two later changes reach the
    // publisher.
    EXPECT_EQ(host_info_watch_once(), 0);  // baseline
    uptime += 3600;
    set_host_net(1);
    EXPECT_EQ(host_info_watch_once(), 0);  // running time and net are not watched
    ASSERT_EQ(update_so_version("47553", "3.0.0"), 0);
    EXPECT_EQ(host_info_watch_once(), 1);
    EXPECT_EQ(host_info_watch_once(), 0);
    set_online("b00000000001", false);
    EXPECT_EQ(host_info_watch_once(), 1);
    auto p = published();
    ASSERT_EQ(p.size(), 2u);
    // The first data list holds soVer "3.0.0", CAN 0 and RS-485 1; after the unit goes offline,
    // RS-485 reads 0.
    EXPECT_NE(p[0].dat.find("\"3.0.0\",0,1,"), std::string::npos) << p[0].dat;
    EXPECT_NE(p[1].dat.find("\"3.0.0\",0,0,"), std::string::npos) << p[1].dat;

    // an answer to a request counts as published
    set_online("b00000000001", true);
    // The response updates the watcher's baseline, so bringing the unit back online just before is
    // not reported as a change.
    ASSERT_EQ(hostInfo_response_publish(), 0);
    EXPECT_EQ(host_info_watch_once(), 0);
}

TEST_F(HostInfoTest, WatcherThreadPushesAChange) {
    ASSERT_EQ(host_info_service_start(20), 0);
    // A second start while the thread is running is refused with -1.
    EXPECT_EQ(host_info_service_start(20), -1);
    ASSERT_EQ(update_so_version("47553", "4.0.0"), 0);
    // The thread notices the version change on its own; the test polls until the publisher has
    // received it.
    ASSERT_TRUE(testkit::eventually([&] { return !published().empty(); }));
    host_info_service_stop();
    EXPECT_NE(published()[0].dat.find("\"4.0.0\""), std::string::npos);
}

}  // namespace
