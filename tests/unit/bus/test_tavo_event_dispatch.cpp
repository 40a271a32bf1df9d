// Inbound dispatch and handlers: the table's prefixes and order, the matching state machine and
// its 30-minute time-out (timer ticks driven here), host settings, control responses, notices,
// device records and deletion, rooms, scenes, forwarded requests and the bus devices' checks.
// Publication contents are checked against a real broker in tests/integration.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/tavo_event_dispatch.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "device/tavo_devlist.h"
#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"
#include "mqtt/local_mqtt_event.h"
#include "testkit/testkit.h"

namespace {

constexpr const char *kHostMac = "025441564f010042";
constexpr const char *kHomeMac = "a0b1c2d3e4f50007";
constexpr const char *kUdpMac = "112233445566";
constexpr const char *kCanMac = "aabbccddeeff";
constexpr const char *kLightMac = "665544332211";

// What the event loop was given (the context's value where it has one).
struct posted_event {
    // Event id as posted; value stays INT_MIN when the context carries no int, and text is filled
    // only for deletion events.
    uint32_t event;
    int value;
    std::string text;
};
// Guards g_events, which record_event appends to from the event loop's thread while test bodies
// read it from the main thread.
std::mutex g_mu;
std::vector<posted_event> g_events;

// Installed as the event loop's callback in SetUp, so it runs on the loop's thread. It records one
// posted_event per call. For MQTT_CHANGE and HTTP_DELDEVINFO it takes the heap context into a
// unique_ptr, copies the value and deletes it. For the time-out and bus-check events it only reads
// the int and then passes the event on to env_sync_event_handle. That keeps the module's own
// handling running, such as the match status returning after a time-out, which later tests wait
// for.
int record_event(uint32_t event, void *ctx) {
    // INT_MIN marks "no value", so a test can tell a missing context from a posted 0.
    posted_event p{event, INT_MIN, {}};
    switch (event) {
        case TAVO_EVENT_MQTT_CHANGE: {
            // The unique_ptr frees the int once it is copied; a null context leaves value at
            // INT_MIN.
            std::unique_ptr<int> v(static_cast<int *>(ctx));
            if (v) p.value = *v;
            break;
        }
        case TAVO_EVENT_HTTP_DELDEVINFO: {
            // Same pattern for the deleted device's MAC: the string is copied into text and then
            // freed.
            std::unique_ptr<std::string> s(static_cast<std::string *>(ctx));
            if (s) p.text = *s;
            break;
        }
        case TAVO_EVENT_PAIR_TIMEOUT:
        case TAVO_EVENT_STATUS_SYNC:
        case TAVO_EVENT_ONLINE_SYNC:
            // The context is read but not freed here, because the same pointer is handed on to
            // env_sync_event_handle right after.
            if (ctx) p.value = *static_cast<int *>(ctx);
            env_sync_event_handle(event, ctx);
            break;
        default:
            break;
    }
    // The lock is held only for the append, so decoding and the hand-on run unlocked.
    std::lock_guard lk(g_mu);
    g_events.push_back(p);
    return 0;
}

// Returns a filtered copy made under the lock, so callers can index it and count it while the loop
// keeps appending.
std::vector<posted_event> events_of(uint32_t event) {
    std::lock_guard lk(g_mu);
    std::vector<posted_event> out;
    for (const auto &e : g_events)
        if (e.event == event) out.push_back(e);
    return out;
}

// A request the handlers queued.
struct queued_request {
    // The queued bytes, built from data and size, so they need no terminator.
    std::string text;
    // Transport of the socket info the handler attached; tests compare it with
    // SOCKET_CONNECT_TYPE_NONE and SOCKET_CONNECT_TYPE_UDS.
    connect_type_t type;
    std::string target;  // MAC of the named record or MQTT target, empty when none
};

// Each test gets a fresh sandbox, identity, device list, match state, stand-by flag and event
// loop, plus hooks that record requests and BLE states instead of sending them.
class DispatchTest : public ::testing::Test {
  protected:
    // Order matters here: the sandbox files are written first, because the init calls after them
    // read the MAC file, the parameters and the mid configuration. The list reset, match status 0
    // and stand-by 0 then give every test the same starting state before the loop starts.
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        testkit::write_file(sb.path("/data/homeassistant/data/MACFile.config"), kHostMac);
        testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"),
                            R"({"t":"params","randomkey":"Rk3n8Qw2Zp5Lm7Tx"})");
        testkit::write_file(sb.path("/data/homeassistant/data/mid_config.json"), R"({
            "60001": {"type_value": 3}, "61000": {"type_value": 1},
            "62000": {"type_value": 2}, "64000": {"type_value": 4}})");
        // Loads the mid table just written. It covers exactly the mids that add_device and the
        // status reports use (60001, 61000, 62000, 64000).
        ASSERT_EQ(tavo_mid_config_init(), 0);
        ASSERT_EQ(product_set_host_mac(), 0);
        product_set_random_key();
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        product_devlist_reset();
        product_set_match_status(0);
        tavo_set_standby_flag(0);
        // From here on, every posted event goes through record_event.
        ASSERT_EQ(tavo_event_loop_init(record_event), 0);
        tavo_event_dispatch_hooks h;
        // Records each request the handlers hand over. For MQTT the context is a heap string owned
        // here, and the unique_ptr frees it. For any other transport a non-null context is read as
        // a device record and only its MAC is copied, giving an empty target when there is none.
        h.request_send = [this](request_type_t *r) {
            queued_request q{std::string(r->data, r->size), r->sockinfo->type, {}};
            if (r->sockinfo->type == SOCKET_CONNECT_TYPE_MQTT) {
                std::unique_ptr<std::string> mac(static_cast<std::string *>(r->ctx));
                if (mac) q.target = *mac;
            } else if (r->ctx) {
                q.target = static_cast<tavo_subdev_list *>(r->ctx)->mac;
            }
            std::lock_guard lk(mu);
            requests.push_back(q);
            return 0;
        };
        // Keeps the BLE states in call order, so tests can check the first and the last one.
        h.ble_state_set = [this](int s) {
            std::lock_guard lk(mu);
            ble.push_back(s);
        };
        tavo_event_dispatch_hooks_set(h);
        // Drops whatever SetUp logged, so that log.contains only sees the test's own lines.
        log.clear();
    }
    // Resets the module and empties both hook sets before stopping the loop and the timer. A
    // test's lambdas capture locals by reference, so they must not outlive the test.
    void TearDown() override {
        tavo_event_dispatch_reset();
        tavo_event_dispatch_hooks_set({});
        tavo_handle_hooks_set({});
        tavo_event_loop_deinit();
        tavo_timer_deinit();
    }

    // EXPECT_TRUE flags a malformed literal, but the function still returns the null pointer, and
    // dispatch then hands that on.
    static tavo_cjson_ptr parse(const std::string &json) {
        tavo_cjson_ptr j(cJSON_Parse(json.c_str()));
        EXPECT_TRUE(j) << json;
        return j;
    }
    // Parses the JSON and hands the topic and the document to the real dispatch entry, returning
    // its 0 or -1.
    static int dispatch(const char *topic, const std::string &json) {
        auto j = parse(json);
        return event_dispatch_handle(topic, j.get());
    }
    // A payload {"mac": home, "sub", "mid", "plaintext"}.
    static std::string payload(const std::string &plaintext, const std::string &sub = "") {
        // For example, payload("{}", "aa") gives
        // {"mac":"<home>","sub":"aa","mid":"1","plaintext":{}}. plaintext is raw JSON, so string
        // values must carry their own quotes.
        return std::string(R"({"mac":")") + kHomeMac + R"(","sub":")" + sub +
               R"(","mid":"1","plaintext":)" + plaintext + "}";
    }
    // Adds a server-registered record with macId 7 under the host and returns the shared record.
    // Tests keep it and read fields such as online, roomId or f_register after a dispatch changes
    // them.
    static tavo_subdev_ptr add_device(const char *mac, dev_type_t type, const char *mid,
                                      uint32_t room = 0) {
        tavo_subdev_fields f;
        // strcpy has no bound, so callers pass only short literal MACs and mids.
        std::strcpy(f.mac, mac);
        std::strcpy(f.mid, mid);
        std::strcpy(f.name, "dev");
        std::strcpy(f.key, "Sk2d5Fg7Hj9Kl3Pw");
        f.dev_type = type;
        f.macId = 7;
        f.roomId = room;
        f.f_register = SERVER_REGISTERED;
        return product_add_subdev_to_host(&f);
    }
    // Drives the timer synchronously. Per the matching test, 18000 ticks make the 30 minutes, so
    // one tick is 100 ms and 50 ticks are 5 s.
    static void ticks(int n) {
        for (int i = 0; i < n; ++i) tavo_timer_tick();
    }
    // Every event posted so far has been handled.
    static void event_fence() {
        // Posts a FLASH_ERASE marker and waits until record_event has logged it. Earlier posts are
        // then taken as handled. Counting the markers first lets one test fence more than once.
        size_t before = events_of(TAVO_EVENT_FLASH_ERASE).size();
        ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_FLASH_ERASE, nullptr), 0);
        ASSERT_TRUE(
            testkit::eventually([&] { return events_of(TAVO_EVENT_FLASH_ERASE).size() > before; }));
    }
    // Returns a copy under mu, since the hooks may append from another thread.
    std::vector<queued_request> queued() {
        std::lock_guard lk(mu);
        return requests;
    }
    std::vector<int> ble_states() {
        std::lock_guard lk(mu);
        return ble;
    }
    // Wraps one column and its raw JSON value. For example, setting("key", "\"matching\"") gives a
    // plaintext of {"cols":["key"],"dat":["matching"]}.
    static std::string setting(const char *col, const std::string &dat) {
        return payload(std::string(R"({"cols":[")") + col + R"("],"dat":[)" + dat + "]}");
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    // Guards requests and ble, which the hook lambdas fill.
    std::mutex mu;
    std::vector<queued_request> requests;
    std::vector<int> ble;
};

// ---------------------------------------------------------------- the table

TEST_F(DispatchTest, TopicReachesTheFirstRowWhosePrefixStartsIt) {
    // An empty document makes every handler say which one it is.
    struct Case {
        // topic is sent with an empty document; line is the log text that only the expected
        // handler writes.
        const char *topic, *line;
    } cases[] = {
        {"/online", "plaintext_json or sub_json is null"},
        {"/jsonStatus/a/b", "mac_json or mid_json is NULL"},
        {"/fakeStatus/a/b", "mac_json or mid_json is NULL"},
        {"/jsonRequest/a/b", "dev is NULL"},
        {"scene/set", "topic can't paired"},
        {"scene/set/1", "mac or subMac or type or cmd or subSceneID is null"},
        {"scene/setx", "topic can't paired"},
        {"/notice/x", "type_json or action_json or detail_json is null"},
        {"/jsonResponse/a0b1c2d3e4f", "mac extra fail , length isn't between 12 and 16"},
        {"/hb/a0b1c2d3e4f50007/112233445566", "pack packet have not 'cid' key!"},
        {"/host", "plaintext_json or sub_json is null"},
        {"host/info/request", "host information service not present"},
        {"store4massage/event/x", "plaintext_json or mac_json or sub_json is null"},
        {"/linkpad2/scenebroadcast", "plaintext_json is null!"},
        {"scene/broadcast", "redis scene touch not present"},
        {"scene/unbind/resp", "scene bind response not present"},
        {"restore/cloud/touch", "plaintext_json is null!"},
        {"room/set/x", "json_sub or json_roomid  is null!"},
        {"unknown", "topic can't paired"},
    };
    // An empty document makes each handler fail on its first field check, and that log line names
    // the row that took the topic. "scene/set" and "scene/setx" reach no row while "scene/set/1"
    // does, and "/jsonResponse/a0b1c2d3e4f" reaches its row but fails on the 11-character MAC.
    for (const auto &c : cases) {
        log.clear();
        EXPECT_EQ(dispatch(c.topic, "{}"), -1) << c.topic;
        EXPECT_TRUE(log.contains(c.line)) << c.topic << "\n" << log.text();
    }
    log.clear();
    // A null topic is refused before any row is tried.
    EXPECT_EQ(event_dispatch_handle(nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("topic  is null!"));
}

// Registration is checked through the loop's callback path. A PAIR_TIMEOUT given to
// tavo_event_loop_cb takes match status 3 back to 0, with no matching timer running.
TEST_F(DispatchTest, InitRegistersTheTableWithTheInboundPath) {
    ASSERT_EQ(tavo_event_dispatch_init(), 0);
    // The event handler now hands the matching time-out to this module.
    product_set_match_status(3);
    ASSERT_EQ(tavo_event_loop_cb(TAVO_EVENT_PAIR_TIMEOUT, nullptr), 0);
    EXPECT_EQ(product_get_match_status(), 0);
    // Leaves the cloud hooks empty so later tests start without them.
    tavo_cloud_hooks_set({});
}

// ---------------------------------------------------------------- matching

TEST_F(DispatchTest, MatchStateMovesAsTheKeyBackupRestoreAndPairingSay) {
    // Each row sets from, sends topic and doc, and expects to. Traced from the table: "matching"
    // gives 3 from 0 or 4 and gives 2 from 1, 2 or 5. "backup" or "webRestore" moves 3 to 4 and 2
    // to 5 but leaves 1 as it is. A pair success moves 2 or 3 to 1, but not 0.
    struct Case {
        int from;
        const char *topic;
        std::string doc;
        int to;
    } cases[] = {
        {0, "/key", setting("key", R"("matching")"), 3},
        {1, "/key", setting("key", R"("matching")"), 2},
        {2, "/key", setting("key", R"("matching")"), 2},
        {4, "/key", setting("key", R"("matching")"), 3},
        {5, "/key", setting("key", R"("matching")"), 2},
        {3, "/key", setting("key", R"("backup")"), 4},
        {2, "/key", setting("key", R"("backup")"), 5},
        {1, "/key", setting("key", R"("backup")"), 1},
        {3, "/key", setting("key", R"("webRestore")"), 4},
        {2, "/key", setting("key", R"("webRestore")"), 5},
        {2, "/lumaset/pair", payload(R"({"opt":["pair"],"p":["success"]})"), 1},
        {3, "/lumaset/pair", payload(R"({"opt":["x","pair"],"p":[1,"success"]})"), 1},
        {0, "/lumaset/pair", payload(R"({"opt":["pair"],"p":["success"]})"), 0},
        {3, "/lumaset/pair", payload(R"({"opt":["pair"],"p":["fail"]})"), 3},
        {3, "/lumaset/pair", payload(R"({"opt":["pair"],"p":["success","x"]})"), 3},
        {3, "/key", setting("key", "1"), 3},
    };
    // The return value is not checked, because rows that start a backup or restore log a missing
    // service and may fail.
    for (const auto &c : cases) {
        product_set_match_status(uint8_t(c.from));
        dispatch(c.topic, c.doc);
        EXPECT_EQ(product_get_match_status(), c.to) << c.from << " " << c.doc;
    }
    EXPECT_TRUE(log.contains("ready to backup"));
    EXPECT_TRUE(log.contains("backup service not present"));
    EXPECT_TRUE(log.contains("restore service not present"));
    // Five rows send "matching", so each of them asks for advertising once, including the ones
    // from 2 or 5 that land on 2.
    EXPECT_EQ(ble_states().size(), 5u);  // one advertising request per "matching"
    EXPECT_EQ(ble_states().front(), TAVO_BT_STATE_TOADV);
}

// Worked numbers: 30 minutes × 60 s × 10 ticks per second = 18000 ticks.
TEST_F(DispatchTest, MatchingEndsAfterThirtyMinutesUnlessPaired) {
    // Not matched before: back to 0 after exactly 18000 ticks of 100 ms.
    ASSERT_EQ(dispatch("/key", setting("key", R"("matching")")), 0);
    ASSERT_EQ(product_get_match_status(), 3);
    ticks(17999);
    // The fence makes sure no time-out event is still queued before the test checks that none was
    // posted after 17999 ticks.
    event_fence();
    EXPECT_EQ(product_get_match_status(), 3);
    EXPECT_TRUE(events_of(TAVO_EVENT_PAIR_TIMEOUT).empty());
    ticks(1);
    ASSERT_TRUE(testkit::eventually([] { return product_get_match_status() == 0; }));
    // the BLE request follows the state change on the event loop's thread
    EXPECT_TRUE(testkit::eventually([&] { return ble_states().back() == TAVO_BT_STATE_TOIDLE; }));

    // Matched before: a second matching restarts the timer, the time-out restores 1.
    product_set_match_status(1);
    // From 1 this goes to 2, and the second "matching" at tick 9000 restarts the full period. The
    // time-out then comes at tick 9000 + 18000, not at 18000, so one tick short of that the state
    // is still 2.
    ASSERT_EQ(dispatch("/key", setting("key", R"("matching")")), 0);
    ticks(9000);
    ASSERT_EQ(dispatch("/key", setting("key", R"("matching")")), 0);
    ticks(17999);
    event_fence();
    EXPECT_EQ(product_get_match_status(), 2);
    ticks(1);
    ASSERT_TRUE(testkit::eventually([] { return product_get_match_status() == 1; }));
    // the time-out's event goes through the event loop, after the state
    EXPECT_TRUE(
        testkit::eventually([] { return events_of(TAVO_EVENT_PAIR_TIMEOUT).size() == 2u; }));

    // Paired in time: the timer is gone and no time-out follows.
    product_set_match_status(0);
    // The pair success within the period moves 3 to 1 and removes the timer, so 18000 further
    // ticks post no third time-out.
    ASSERT_EQ(dispatch("/key", setting("key", R"("matching")")), 0);
    ASSERT_EQ(dispatch("/lumaset/pair", payload(R"({"opt":["pair"],"p":["success"]})")), 0);
    ticks(18000);
    event_fence();
    EXPECT_EQ(product_get_match_status(), 1);
    EXPECT_EQ(events_of(TAVO_EVENT_PAIR_TIMEOUT).size(), 2u);
}

// A backup or restore begun during a matching marks where the matching began (4: from unmatched,
// 5: from matched); the time-out goes back there.
TEST_F(DispatchTest, MatchingTimeOutDuringABackupReturnsToTheStateBeforeIt) {
    // before is set, "matching" is sent, op is sent, and the state must read during; after the
    // full 18000 ticks it must read after.
    const struct {
        int before;      // match status before "matching"
        const char *op;  // what begins during the matching
        int during, after;
    } cases[] = {
        {0, "backup", 4, 0}, {1, "backup", 5, 1}, {0, "webRestore", 4, 0}, {1, "webRestore", 5, 1}};
    // The cases run in sequence. Each one ends with its matching timed out, so the next starts
    // with no timer armed.
    for (const auto &c : cases) {
        product_set_match_status(uint8_t(c.before));
        ASSERT_EQ(dispatch("/key", setting("key", R"("matching")")), 0);
        dispatch("/key", setting("key", std::string("\"") + c.op + "\""));
        ASSERT_EQ(product_get_match_status(), c.during) << c.before << " " << c.op;
        ticks(18000);
        EXPECT_TRUE(testkit::eventually([&] { return product_get_match_status() == c.after; }))
            << c.before << " " << c.op << ": " << int(product_get_match_status());
    }
}

// The time-out travels through the event loop: a "matching" can restart the timer between the
// firing and the handling. That late time-out must neither end the new matching nor take its
// timer away.
TEST_F(DispatchTest, ALateTimeOutLeavesANewerMatchingAndItsTimer) {
    ASSERT_EQ(dispatch("/key", setting("key", R"("matching")")), 0);
    ASSERT_EQ(product_get_match_status(), 3);
    // Calling the handler directly stands for a time-out event handled after a newer "matching"
    // has re-armed the timer. The test expects that event to be ignored while that timer is still
    // pending.
    ASSERT_EQ(env_sync_event_handle(TAVO_EVENT_PAIR_TIMEOUT, nullptr), 0);
    EXPECT_EQ(product_get_match_status(), 3);
    EXPECT_NE(ble_states().back(), TAVO_BT_STATE_TOIDLE);
    // The new matching still ends on its own time.
    ticks(18000);
    ASSERT_TRUE(testkit::eventually([] { return product_get_match_status() == 0; }));
    // the BLE request follows the state change on the event loop's thread
    EXPECT_TRUE(testkit::eventually([&] { return ble_states().back() == TAVO_BT_STATE_TOIDLE; }));
}

// Four threads each add 1 five thousand times: 4 × 5000 = 20000. The exact total shows that each
// tavo_update_standby_flag call applies its read-modify-write function without losing another
// thread's update.
TEST_F(DispatchTest, MatchStateUpdatesFromManyThreadsLoseNothing) {
    tavo_set_standby_flag(0);
    std::vector<std::thread> th;
    for (int t = 0; t < 4; ++t)
        th.emplace_back([] {
            for (int i = 0; i < 5000; ++i) tavo_update_standby_flag([](int f) { return f + 1; });
        });
    for (auto &t : th) t.join();
    EXPECT_EQ(tavo_get_standby_flag(), 20000);
}

// ---------------------------------------------------------------- host settings

TEST_F(DispatchTest, ResetPostsTheDisconnectedStateAndDropsTheCloudLink) {
    // With no cloud_mqtt_disconnect hook, "reset" returns -1 and logs. The second attempt, with
    // the hook, returns 0 and calls it exactly once.
    ASSERT_EQ(dispatch("/key", setting("key", R"("reset")")), -1);
    EXPECT_TRUE(log.contains("cloud mqtt service not present"));
    int disconnects = 0;
    tavo_event_dispatch_hooks_update([&](tavo_event_dispatch_hooks &h) {
        // The comma expression counts the call and returns 0.
        h.cloud_mqtt_disconnect = [&] { return ++disconnects, 0; };
    });
    ASSERT_EQ(dispatch("/key", setting("key", R"("reset")")), 0);
    EXPECT_EQ(disconnects, 1);
    event_fence();
    // The two resets leave two MQTT_CHANGE events, all with value 0.
    auto ev = events_of(TAVO_EVENT_MQTT_CHANGE);
    ASSERT_EQ(ev.size(), 2u);
    for (const auto &e : ev) EXPECT_EQ(e.value, 0);  // disconnected, never "connected" (2)
}

TEST_F(DispatchTest, StandbySceneLockBindResultAndTokens) {
    // Rows give the flag before, the value sent and the flag after. Traced: from 1, value 3 is
    // taken, but from 0 the flag stays 0. Value 2 from 1 and value 0 from 2 leave the flag
    // unchanged. From -1, value 1 is taken.
    struct Case {
        int flag, value, after;
    } standby[] = {{0, 1, 1}, {0, 3, 0}, {1, 3, 3}, {3, 1, 3}, {1, 2, 1}, {-1, 1, 1}, {2, 0, 2}};
    for (const auto &c : standby) {
        tavo_set_standby_flag(c.flag);
        dispatch("/parameter", setting("standby", std::to_string(c.value)));
        EXPECT_EQ(tavo_get_standby_flag(), c.after) << c.flag << " <- " << c.value;
    }
    // The scene lock is taken only while the stand-by flag is at least 2.
    product_set_scene_lock(0);
    tavo_set_standby_flag(1);
    dispatch("/parameter", setting("scenelock", "1"));
    EXPECT_EQ(product_get_scene_lock(), 0);
    tavo_set_standby_flag(2);
    dispatch("/parameter", setting("scenelock", "1"));
    EXPECT_EQ(product_get_scene_lock(), 1);

    // Columns and values pair by position. BindResult takes 300, opToken keeps its object as
    // unformatted JSON text, and the unknown column "x" is not acted on.
    ASSERT_EQ(dispatch("opGateway/tokens",
                       payload(R"({"cols":["BindResult","opToken","x"],"dat":[300,{"a":"b"},1]})")),
              0);
    EXPECT_EQ(product_get_bind_result(), 300);
    EXPECT_EQ(product_get_op_token(), R"({"a":"b"})");
    event_fence();
    // Each change uploads the host status (4105 mode 1).
    EXPECT_EQ(events_of(TAVO_EVENT_MQTT_CHANGE).size(), 3u);

    // Arrays of different lengths change nothing.
    EXPECT_EQ(dispatch("/parameter", payload(R"({"cols":["BindResult"],"dat":[1,2]})")), -1);
    EXPECT_TRUE(log.contains("cols_num and dat_num are not equal!"));
    EXPECT_EQ(product_get_bind_result(), 300);
}

TEST_F(DispatchTest, ConnectSetsTheNetworkStateThroughItsService) {
    std::vector<int> states;
    tavo_event_dispatch_hooks_update([&](tavo_event_dispatch_hooks &h) {
        // Records each network state the "connect" setting passes on, in order.
        h.net_state_set = [&](int s) { states.push_back(s); };
    });
    ASSERT_EQ(dispatch("mqtt/connect", setting("connect", "1")), 0);
    ASSERT_EQ(dispatch("mqtt/connect", setting("connect", "0")), 0);
    event_fence();
    EXPECT_EQ(states, (std::vector<int>{1, 0}));
    // Over both settings, only one CONNECT_STATUS event is posted.
    EXPECT_EQ(events_of(TAVO_EVENT_CONNECT_STATUS).size(), 1u);
}

TEST_F(DispatchTest, ApplicationSettingsStoreBackupAndRestartTimes) {
    // Both parts are stored together. "restart_min" is read back under the name "minutes".
    ASSERT_EQ(dispatch("/appInsInfo", payload(R"({"t":"appInfo",
        "cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":"03:00"},
        "restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":2,"restart_day":3,
        "restart_hour":4,"restart_min":5,"restart_interval":7}}})")),
              0);
    EXPECT_EQ(product_get_cloud_backup_sw(), 1);
    EXPECT_STREQ(product_get_cloud_backup_time(), "03:00");
    EXPECT_EQ(product_get_restart_sw(), 1);
    EXPECT_EQ(product_get_restart_time_info("month"), 2);
    EXPECT_EQ(product_get_restart_time_info("minutes"), 5);
    EXPECT_EQ(product_get_restart_interval(), 7);
    // A part missing: the times stay.
    EXPECT_EQ(dispatch("/appInsInfo", payload(R"({"t":"appInfo","cloudBackup":{},
        "restart":{"restart_timer_sw":0,"restart_timer_info":{"restart_month":9}}})")),
              -1);
    EXPECT_EQ(product_get_restart_time_info("month"), 2);
    EXPECT_EQ(product_get_restart_sw(), 0);
}

// ---------------------------------------------------------------- control traffic

TEST_F(DispatchTest, ControlResponseNeedsATwelveToSixteenCharacterMac) {
    // Counts a length rule on the last topic level. An 11-character MAC and a 17-character level
    // with no further slash are both refused. Only the 12-character device MAC reaches bincmd_res
    // with ok true.
    add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    std::vector<std::string> answered;
    tavo_handle_hooks h;
    // Only successful answers are kept, so a handler reporting failure would leave the list empty.
    h.bincmd_res = [&](const char *mac, bool ok) {
        if (ok) answered.push_back(mac);
        return 0;
    };
    tavo_handle_hooks_set(h);
    EXPECT_EQ(dispatch((std::string("/jsonResponse/") + kHomeMac + "/11223344556").c_str(), "{}"),
              -1);
    EXPECT_EQ(dispatch("/jsonResponse/a0b1c2d3e4f500071", "{}"), -1);
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(dispatch((std::string("/jsonResponse/") + kHomeMac + "/" + kUdpMac).c_str(), "{}"),
              0);
    EXPECT_EQ(answered, std::vector<std::string>{kUdpMac});
    // Without the retry-queue hook, the same well-formed response fails and logs instead.
    tavo_handle_hooks_set({});
    EXPECT_EQ(dispatch((std::string("/jsonResponse/") + kHomeMac + "/" + kUdpMac).c_str(), "{}"),
              -1);
    EXPECT_TRUE(log.contains("command retry queue not present"));
}

// Five messages go in and four requests come out, because the light's request is not queued here.
TEST_F(DispatchTest, RequestsAreForwardedWithTheirTransportAndDevice) {
    add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    add_device(kLightMac, DEV_TYPE_LUMASET, "64000");
    // The request is forwarded byte for byte, with no transport set and the named device as its
    // target.
    const std::string req = std::string(R"({"t":"cmd","mac":")") + kUdpMac + R"("})";
    ASSERT_EQ(dispatch("/jsonRequest/x/y", req), 0);
    // A light is served by its own process.
    ASSERT_EQ(dispatch("/jsonRequest/x/y", std::string(R"({"mac":")") + kLightMac + R"("})"), 0);
    // A timer setting goes over UDS, with the payload's sub as its device.
    ASSERT_EQ(dispatch("Timer/set/x", payload(R"({"t":"AddTiming"})", kUdpMac)), 0);
    // An empty sub gives a request without a device, so the target stays empty.
    ASSERT_EQ(dispatch("switchBindPush", payload(R"({"t":"sw"})", "")), 0);
    // A binary-status report is found by its "mac" and forwarded with that device.
    ASSERT_EQ(
        dispatch("/binStatus/x", std::string(R"({"t":"binStatus","mac":")") + kUdpMac + "\"}"), 0);
    auto q = queued();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].text, req);
    EXPECT_EQ(q[0].type, SOCKET_CONNECT_TYPE_NONE);
    EXPECT_EQ(q[0].target, kUdpMac);
    EXPECT_EQ(q[1].text, R"({"t":"AddTiming"})");
    EXPECT_EQ(q[1].type, SOCKET_CONNECT_TYPE_UDS);
    EXPECT_EQ(q[1].target, kUdpMac);
    EXPECT_EQ(q[2].text, R"({"t":"sw"})");
    EXPECT_EQ(q[2].target, "");
    EXPECT_EQ(q[3].target, kUdpMac);
    EXPECT_TRUE(log.contains("jsonrequest switch to binrequest"));
    EXPECT_TRUE(log.contains("binstatus switch to jsonstatus"));
}

// The first CAN report adds the device to the linking list and logs that it was missing. The
// second finds it there, so the line is logged once. Both reports are queued, but the networked
// device's report is not, which gives 2.
TEST_F(DispatchTest, BusStatusJoinsTheLinkingListAndArmsTheChecks) {
    const std::string st = std::string(R"({"t":"dat","mac":")") + kCanMac + R"(","mid":"61000"})";
    ASSERT_EQ(dispatch("/jsonStatus/a0b1c2d3e4f50007/aabbccddeeff", st), 0);
    EXPECT_TRUE(log.contains("the can device [aabbccddeeff] is not exit in linkinglist"));
    EXPECT_TRUE(product_linkinglist_dev_get(kCanMac, DEV_TYPE_CAN, false).has_value());
    ASSERT_EQ(dispatch("/jsonStatus/a0b1c2d3e4f50007/aabbccddeeff", st), 0);
    EXPECT_EQ(log.count("is not exit in linkinglist"), 1);
    // Forwarded both times; a networked appliance's report is not.
    const std::string udp = std::string(R"({"t":"dat","mac":")") + kUdpMac + R"(","mid":"60001"})";
    ASSERT_EQ(dispatch("/jsonStatus/a0b1c2d3e4f50007/112233445566", udp), 0);
    EXPECT_EQ(queued().size(), 2u);

    // Online check 5 s later, the status check 5 s after that, both for the CAN class.
    ticks(49);
    event_fence();
    EXPECT_TRUE(events_of(TAVO_EVENT_ONLINE_SYNC).empty());
    ticks(1);
    ASSERT_TRUE(testkit::eventually([] { return events_of(TAVO_EVENT_ONLINE_SYNC).size() == 1; }));
    EXPECT_EQ(events_of(TAVO_EVENT_ONLINE_SYNC)[0].value, DEV_TYPE_CAN);
    // 50 more ticks post the status check for the same class.
    ticks(50);
    ASSERT_TRUE(testkit::eventually([] { return events_of(TAVO_EVENT_STATUS_SYNC).size() == 1; }));
    EXPECT_EQ(events_of(TAVO_EVENT_STATUS_SYNC)[0].value, DEV_TYPE_CAN);
    EXPECT_TRUE(log.contains("start to send the device online check message!!"));
}

TEST_F(DispatchTest, BusChecksOfBothBusesArmedTogetherCheckBoth) {
    // Builds a status report in which the device's MAC and mid are both given.
    auto report = [](const char *mac, const char *mid) {
        return std::string(R"({"t":"dat","mac":")") + mac + R"(","mid":")" + mid + R"("})";
    };
    // A CAN device joins, and an RS-485 device before the CAN check went out.
    ASSERT_EQ(dispatch("/jsonStatus/a0b1c2d3e4f50007/aabbccddeeff", report(kCanMac, "61000")), 0);
    // The RS-485 report arrives 20 ticks after the CAN one. At 70 ticks from the start, one online
    // check covers both classes, and so does the status check 50 ticks later.
    ticks(20);
    ASSERT_EQ(
        dispatch("/jsonStatus/a0b1c2d3e4f50007/aabbccddee48", report("aabbccddee48", "62000")), 0);
    ticks(50);
    ASSERT_TRUE(testkit::eventually([] { return events_of(TAVO_EVENT_ONLINE_SYNC).size() == 1; }));
    EXPECT_EQ(events_of(TAVO_EVENT_ONLINE_SYNC)[0].value, DEV_TYPE_GROUP_CAN_485);
    ticks(50);
    ASSERT_TRUE(testkit::eventually([] { return events_of(TAVO_EVENT_STATUS_SYNC).size() == 1; }));
    EXPECT_EQ(events_of(TAVO_EVENT_STATUS_SYNC)[0].value, DEV_TYPE_GROUP_CAN_485);

    // Once it fired, a check of one bus is for that bus alone again.
    ASSERT_EQ(
        dispatch("/jsonStatus/a0b1c2d3e4f50007/aabbccddee49", report("aabbccddee49", "62000")), 0);
    ticks(50);
    ASSERT_TRUE(testkit::eventually([] { return events_of(TAVO_EVENT_ONLINE_SYNC).size() == 2; }));
    EXPECT_EQ(events_of(TAVO_EVENT_ONLINE_SYNC)[1].value, DEV_TYPE_485);
}

TEST_F(DispatchTest, OnlineListsMarkDevicesAndLeaveTheLinkingList) {
    // One networked device in the list and one CAN device in the linking list. A single /online
    // message must act on both.
    auto udp = add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    ASSERT_EQ(product_linkinglist_candev_add(kCanMac, "61000"), 0);
    ASSERT_EQ(dispatch("/online", payload(std::string(R"({"onlineSub":[")") + kUdpMac +
                                          R"("],"offlineSub":[")" + kCanMac + R"("]})")),
              0);
    // onlineSub sets online to 1 on the list record, and offlineSub takes the CAN device out of
    // the linking list.
    EXPECT_EQ(udp->online, 1);
    EXPECT_FALSE(product_linkinglist_dev_get(kCanMac, DEV_TYPE_CAN, false).has_value());
    ASSERT_EQ(dispatch("/online", payload(std::string(R"({"onlineSub":[],"offlineSub":[")") +
                                          kUdpMac + R"("]})")),
              0);
    EXPECT_EQ(udp->online, 0);
    // A message without offlineSub is refused.
    EXPECT_EQ(dispatch("/online", payload(R"({"onlineSub":[]})")), -1);
}

TEST_F(DispatchTest, HeartbeatStampsNetworkedDevicesOnly) {
    // Both records start with hb_ticks 0, so any stamp shows up as non-zero.
    auto udp = add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    auto light = add_device(kLightMac, DEV_TYPE_LUMASET, "64000");
    ASSERT_EQ(
        dispatch("/hb/x/y", std::string(R"({"t":"hb","cid":")") + kUdpMac + R"(","RSSI":-40})"), 0);
    EXPECT_NE(udp->hb_ticks, 0u);
    EXPECT_EQ(udp->RSSI, -40);
    // The light's heartbeat is accepted with 0, but its record gets no stamp.
    ASSERT_EQ(dispatch("/hb/x/y", std::string(R"({"t":"hb","cid":")") + kLightMac + R"("})"), 0);
    EXPECT_EQ(light->hb_ticks, 0u);
}

// ---------------------------------------------------------------- device records

TEST_F(DispatchTest, PositionalRecordRefusesItemsThatDoNotFit) {
    // Builds the positional array: MAC, mid, macId, type, 0, hid, version, v, key, name, extension
    // text, note and a final flag. Only the first four and the name vary.
    auto rec = [](const std::string &mac, const std::string &mid, const std::string &mac_id,
                  const std::string &type, const std::string &name = "n") {
        return "[\"" + mac + "\",\"" + mid + "\"," + mac_id + "," + type +
               R"(,0,"hid","1.0","v","k",")" + name + R"(","","note",1])";
    };
    tavo_subdev_fields f;
    auto good = parse(rec("112233445566", "60001", "12", "3"));
    ASSERT_EQ(event_infolist_parse(good.get(), &f), 0);
    EXPECT_STREQ(f.mac, "112233445566");
    EXPECT_EQ(f.macId, 12);
    EXPECT_EQ(f.dev_type, DEV_TYPE_UDP);
    EXPECT_STREQ(f.noteName, "note");
    EXPECT_EQ(f.f_register, SERVER_REGISTERED);
    // An empty extension item leaves devExt unset, not set to an empty string.
    EXPECT_FALSE(f.devExt);  // empty: none
    // The app's extension text travels as item 10, both ways.
    tavo_subdev_fields ext;
    auto with_ext =
        parse(R"(["112233445566","60001",12,3,0,"hid","1.0","v","k","n","{\"ir\":5}","",1])");
    ASSERT_EQ(event_infolist_parse(with_ext.get(), &ext), 0);
    ASSERT_TRUE(ext.devExt);
    EXPECT_EQ(*ext.devExt, R"({"ir":5})");
    // The refused rows: a 17-character MAC, a 16-character mid, macId 256 or -2, type 15 or -1,
    // macId given as text, a 128-character name, a 40-character hid, and a record of only four
    // items. macId -1 itself is accepted, as the next test shows.
    const std::string bad[] = {
        rec(std::string(17, 'a'), "60001", "1", "3"),         // mac[17]
        rec("112233445566", std::string(16, '6'), "1", "3"),  // mid[16]
        rec("112233445566", "60001", "256", "3"),
        rec("112233445566", "60001", "-2", "3"),
        rec("112233445566", "60001", "1", "15"),
        rec("112233445566", "60001", "1", "-1"),
        rec("112233445566", "60001", "\"1\"", "3"),
        rec("112233445566", "60001", "1", "3", std::string(128, 'n')),  // name[128]
        R"(["112233445566","60001",1,3,0,")" + std::string(40, 'h') + R"(","1","v","k","n"])",
        R"(["112233445566","60001",1,3])",
    };
    // Each bad record must fail parsing with -1.
    for (const auto &b : bad) {
        tavo_subdev_fields out;
        auto j = parse(b);
        EXPECT_EQ(event_infolist_parse(j.get(), &out), -1) << b;
    }
    // Refused records never reach the list.
    const std::string topic = std::string("devInfoHttp/") + kHomeMac + "/x";
    // Sent through devInfoHttp with pairMode 1. None of them may add a record, so the list stays
    // empty.
    for (const auto &b : bad)
        dispatch(topic.c_str(), payload(R"({"t":"devinfo","pairMode":1,"infolist":)" + b + "}"));
    EXPECT_TRUE(product_devlist_snapshot().empty());
}

// The topic names the home and then a device. Records arriving from a bus process and from the
// mini-app (pairMode 1) are stored differently.
TEST_F(DispatchTest, DevInfoHttpRegistersOwnAndMiniAppDevices) {
    const std::string topic = std::string("devInfoHttp/") + kHomeMac + "/" + kUdpMac;
    // From a bus process: a new short id, registered.
    ASSERT_EQ(dispatch(topic.c_str(), payload(R"({"t":"devinfo","infolist":["112233445566",
        "60001",-1,3,0,"hid","1.0","v","Sk2d5Fg7Hj9Kl3Pw","lamp","","",0]})")),
              0);
    auto dev = product_get_subdev_form_host(kUdpMac);
    ASSERT_TRUE(dev);
    EXPECT_GE(dev->macId, 2);
    EXPECT_EQ(dev->f_register, SERVER_REGISTERED);
    // From the mini-app: a light, marked online and registered.
    ASSERT_EQ(dispatch(topic.c_str(), payload(R"({"t":"devinfo","pairMode":1,"infolist":[
        "665544332211","64000",20,4,0,"hid","1.0","v","Sk2d5Fg7Hj9Kl3Pw","light","","",0]})")),
              0);
    auto light = product_get_subdev_form_host(kLightMac);
    ASSERT_TRUE(light);
    EXPECT_EQ(light->online, 1);
    EXPECT_EQ(light->f_register, SERVER_REGISTERED);
    EXPECT_TRUE(log.contains("lumaset control not present"));
    // A virtual device is not stored; a device under an unknown parent is refused.
    ASSERT_EQ(dispatch(topic.c_str(), payload(R"({"t":"devinfo","pairMode":1,"infolist":[
        "aabbccddee01","640_1",20,4,0,"hid","1.0","v","k","v","","",0]})")),
              0);
    EXPECT_FALSE(product_get_subdev_form_host("aabbccddee01"));
    // A second topic level that is neither the home nor a known device refuses the record with -1.
    EXPECT_EQ(dispatch("devInfoHttp/0000000000ff/x", payload(R"({"t":"devinfo","infolist":[
        "aabbccddee02","61000",3,1,0,"","","","","x"]})")),
              -1);
    EXPECT_TRUE(log.contains("This device does not belong to the devices under this home host."));
    // Under a registered parent it becomes a sub-sub-device.
    const std::string sub_topic = std::string("devInfoHttp/") + kUdpMac + "/aabbccddee02";
    // With a registered device as the second level, the record is stored below that device.
    ASSERT_EQ(dispatch(sub_topic.c_str(), payload(R"({"t":"devinfo","infolist":[
        "aabbccddee02","61000",3,1,0,"","","","","x"]})")),
              0);
    EXPECT_TRUE(product_get_subsubdev_form_host(kUdpMac, "aabbccddee02"));
}

// Deletion is driven by the third topic level and the plaintext's JSON type. An object is the
// host's own notice and is ignored, an empty string is a request, and other types are refused.
TEST_F(DispatchTest, DelDevInfoHttpDeletesOnlyWhatItNames) {
    add_device(kCanMac, DEV_TYPE_CAN, "61000");
    auto udp = add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    const std::string base = std::string("delDevInfoHttp/") + kHomeMac + "/";
    // The host's own notice (an object plaintext), no or a short third level: nothing deleted.
    EXPECT_EQ(dispatch((base + kCanMac).c_str(), payload("{}", kCanMac)), 0);
    EXPECT_TRUE(log.contains("host send delete data,ignore"));
    // No third level, or an 11-character one, returns -1, and both records remain.
    EXPECT_EQ(dispatch(("delDevInfoHttp/" + std::string(kHomeMac)).c_str(), payload("\"\"")), -1);
    EXPECT_EQ(dispatch((base + "aabbccddeef").c_str(), payload("\"\"")), -1);
    EXPECT_EQ(product_devlist_snapshot().size(), 2u);

    // A string plaintext removes the CAN record outright.
    EXPECT_EQ(dispatch((base + kCanMac).c_str(), payload("\"\"")), 0);
    EXPECT_FALSE(product_get_subdev_form_host(kCanMac));
    // its retained record goes too (4122), or the next start would bring it back
    event_fence();
    auto del = events_of(TAVO_EVENT_HTTP_DELDEVINFO);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].text, kCanMac);
    // A networked device is released, kept in the list, and sent its reset.
    int resets = 0;
    tavo_handle_hooks h;
    h.reset_command_send = [&](tavo_subdev_list *d) {
        // Counts only resets for the record held here, so a reset sent for another record would
        // not count.
        resets += d == udp.get();
        return 0;
    };
    tavo_handle_hooks_set(h);
    // Plaintexts that are neither the host's notice nor a request delete nothing.
    for (const char *junk : {"[]", "0", "true", "null"})
        EXPECT_EQ(dispatch((base + kUdpMac).c_str(), payload(junk)), -1) << junk;
    EXPECT_EQ(udp->f_register, SERVER_REGISTERED);
    EXPECT_EQ(resets, 0);
    // For the networked device the record stays, but it is marked released, its macId becomes -1
    // and its name is cleared, and exactly one reset is sent.
    EXPECT_EQ(dispatch((base + kUdpMac).c_str(), payload("\"\"")), 0);
    ASSERT_TRUE(product_get_subdev_form_host(kUdpMac));
    EXPECT_EQ(udp->f_register, SERVER_RELEASE);
    EXPECT_EQ(udp->macId, -1);
    EXPECT_STREQ(udp->name, "");
    EXPECT_EQ(resets, 1);
    // An unknown MAC fails and logs the MAC it looked for.
    EXPECT_EQ(dispatch((base + "0102030405ff").c_str(), payload("\"\"")), -1);
    EXPECT_TRUE(log.contains("dev delete fail,find not dev --> 0102030405ff"));
}

TEST_F(DispatchTest, NoticeRemovesDevicesAndMovesRooms) {
    auto can = add_device(kCanMac, DEV_TYPE_CAN, "61000");
    auto udp = add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    std::vector<std::string> cleared;
    // Records each MAC whose schedules the notice handler clears, in call order.
    tavo_event_dispatch_hooks_update([&](tavo_event_dispatch_hooks &h) {
        h.schedules_clear = [&](const char *mac) { return cleared.push_back(mac), 0; };
    });
    // "type" given as a text: ignored.
    EXPECT_EQ(dispatch("/notice", std::string(R"({"type":"0","action":2,"detail":{"mac":")") +
                                      kCanMac + R"("}})"),
              0);
    EXPECT_TRUE(product_get_subdev_form_host(kCanMac));
    EXPECT_TRUE(cleared.empty());

    // Removal (action 2): schedules emptied, deleted, 4122 with the MAC. The record another
    // thread holds (`can` here) stays usable.
    EXPECT_EQ(dispatch("/notice", std::string(R"({"type":0,"action":2,"detail":{"mac":")") +
                                      kCanMac + R"("}})"),
              0);
    EXPECT_FALSE(product_get_subdev_form_host(kCanMac));
    // The shared record held by the test still reads its MAC after the list has dropped it.
    EXPECT_STREQ(can->mac, kCanMac);
    // Release (action 1) keeps a networked device; its reset needs the device control.
    EXPECT_EQ(dispatch("/notice", std::string(R"({"type":0,"action":1,"detail":{"mac":")") +
                                      kUdpMac + R"("}})"),
              -1);
    EXPECT_TRUE(log.contains("device control not present"));
    EXPECT_TRUE(product_get_subdev_form_host(kUdpMac));
    EXPECT_EQ(udp->f_register, SERVER_RELEASE);
    EXPECT_EQ(cleared, (std::vector<std::string>{kCanMac, kUdpMac}));
    event_fence();
    // Only the removal posted a deletion event; the release did not.
    auto del = events_of(TAVO_EVENT_HTTP_DELDEVINFO);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].text, kCanMac);

    // Room move (action 0) through the room table: cloud room 9 is local room 3.
    {
        // The room table is edited under the device-list lock.
        auto lk = product_devlist_lock();
        auto &r = product_get_host_list()->roomlist[0];
        r.id = 3;
        r.sId = 9;
        std::strcpy(r.name, "kitchen");
    }
    // The notice gives the cloud room id 9. The handler finds the row whose sId is 9 and stores
    // that row's id, 3, on the device.
    EXPECT_EQ(dispatch("/notice", std::string(R"({"type":0,"action":0,"detail":{"mac":")") +
                                      kUdpMac + R"(","roomId":9}})"),
              0);
    EXPECT_EQ(udp->roomId, 3u);
}

// Event names sent for a child device are stored on the child record under its parent. An
// identical second message is logged as a duplicate and adds nothing.
TEST_F(DispatchTest, EventNamesGoToTheSubSubDevice) {
    auto parent = add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    tavo_subdev_fields child;
    std::strcpy(child.mac, "aabbccddee02");
    // The child is added under the parent record held here and then looked up by parent and child
    // MAC.
    ASSERT_TRUE(product_add_subsubdev_to_host(parent.get(), &child));
    auto sub = product_get_subsubdev_form_host(kUdpMac, "aabbccddee02");
    const std::string doc = std::string(R"({"mac":")") + kUdpMac +
                            R"(","sub":"aabbccddee02","mid":"1","plaintext":["open","close"]})";
    ASSERT_EQ(dispatch("store4massage/event/aabbccddee02", doc), 0);
    EXPECT_EQ(product_subsubdev_events_get(sub.get()), (std::vector<std::string>{"open", "close"}));
    ASSERT_EQ(dispatch("store4massage/event/aabbccddee02", doc), 0);
    EXPECT_TRUE(log.contains("ignore [store4massage] duplicate subscriptions"));
    EXPECT_EQ(product_subsubdev_events_get(sub.get()).size(), 2u);
}

// ---------------------------------------------------------------- rooms and scenes

TEST_F(DispatchTest, RoomTableRefusesNamesThatDoNotFitAndIdsThatAreNoRoom) {
    // Seven entries. "hall" fits, and so does a name of 127 characters, but one of 128 does not.
    // An entry without sId is refused and logged. Ids -5, sId -1 and id 7.5 are each refused as
    // not whole numbers, which gives 3 log lines.
    const std::string rooms = R"({"t":"roomList","roomList":[{"id":1,"sId":11,"name":"hall"},
        {"id":2,"sId":12,"name":")" +
                              std::string(128, 'x') + R"("},{"id":3,"name":"no sId"},
        {"id":-5,"sId":15,"name":"minus"},{"id":6,"sId":-1,"name":"minus sId"},
        {"id":7.5,"sId":17,"name":"half"},
        {"id":4,"sId":14,"name":")" +
                              std::string(127, 'y') + R"("}]})";
    ASSERT_EQ(dispatch("roomInfoHttp/x", payload(rooms)), 0);
    // Only the accepted entries fill the table, in order, so slot 2 stays empty.
    auto lk = product_devlist_lock();
    const auto &r = product_get_host_list()->roomlist;
    EXPECT_STREQ(r[0].name, "hall");
    EXPECT_EQ(r[1].id, 4u);
    EXPECT_EQ(std::string(r[1].name), std::string(127, 'y'));
    EXPECT_EQ(r[2].name[0], '\0');
    EXPECT_TRUE(log.contains("jid or jsId or jname is NULL "));
    EXPECT_EQ(log.count("with an id that is no whole number"), 3);
}

TEST_F(DispatchTest, RoomSetMovesTheRoomScenesOfANetworkedDevice) {
    // The device starts in room 1, with its room scenes to be moved when the room changes.
    auto udp = add_device(kUdpMac, DEV_TYPE_UDP, "60001", 1);
    std::vector<std::string> calls;
    tavo_event_dispatch_hooks_update([&](tavo_event_dispatch_hooks &h) {
        // Records each scene set or delete with the scene id and command the handler passes.
        h.udp_scene_set = [&](const tavo_subdev_ptr &, uint32_t id, const char *cmd, const char *) {
            calls.push_back("set " + std::to_string(id) + " " + cmd);
            return 0;
        };
        h.udp_scene_delete = [&](const tavo_subdev_ptr &, uint32_t id) {
            calls.push_back("del " + std::to_string(id));
            return 0;
        };
    });
    const std::string doc = std::string(R"({"subMac":")") + kUdpMac + R"(","roomid":2})";
    ASSERT_EQ(dispatch("room/set/x", doc), 0);
    EXPECT_EQ(udp->roomId, 2u);
    // Scene ids are the room times 65536 plus 1 or 2. Room 1 gives 65537 and 65538, which are
    // deleted. Room 2 gives 131073 (Pow 1) and 131074 (Pow 0), which are set.
    EXPECT_EQ(calls, (std::vector<std::string>{"del 65537", "del 65538",
                                               R"(set 131073 {"t":"cmd","opt":["Pow"],"p":[1]})",
                                               R"(set 131074 {"t":"cmd","opt":["Pow"],"p":[0]})"}));
    calls.clear();
    ASSERT_EQ(dispatch("room/set/x", doc), 0);  // unchanged room: no scene work
    EXPECT_TRUE(calls.empty());
    // A MAC that only starts the stored one, and a room id whose scenes would overflow.
    add_device("aabbccddeeff01", DEV_TYPE_UDP, "60001");
    EXPECT_EQ(dispatch("room/set/x", R"({"subMac":"aabbccddeeff","roomid":3})"), -1);
    // Room 65536 would need ids 65536 × 65536 + n, which is beyond 32 bits, so it is refused and
    // the device stays in room 2.
    EXPECT_EQ(
        dispatch("room/set/x", std::string(R"({"subMac":")") + kUdpMac + R"(","roomid":65536})"),
        -1);
    EXPECT_EQ(udp->roomId, 2u);
}

TEST_F(DispatchTest, SceneSetKeepsAFittingRequestIdForTheFailureAnswer) {
    auto udp = add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    add_device(kLightMac, DEV_TYPE_LUMASET, "64000");
    // Builds a scene/set document for the home, with subScene 5 and the given request id.
    auto scene = [](const char *sub, const std::string &req) {
        return std::string(R"({"mac":")") + kHomeMac + R"(","subMac":")" + sub +
               R"(","type":1,"cmd":{"t":"cmd"},"subSceneID":5,"reqId":")" + req + "\"}";
    };
    auto cmd_text = [&] {
        // Reads binCmd under the record's mutex and copies it up to its terminator. An empty
        // buffer gives an empty string.
        std::lock_guard lk(udp->mtx);
        return udp->binCmd.empty() ? std::string() : std::string(udp->binCmd.data());
    };
    // No scene service: the setting fails and the request id is kept for "scene/resp".
    EXPECT_EQ(dispatch("scene/set/x", scene(kUdpMac, "r1")), -1);
    EXPECT_EQ(cmd_text(), R"({"reqId":"r1"})");
    EXPECT_EQ(udp->binCmd.size(), 1024u);
    // One that does not fit is refused, the buffer keeps the last one.
    EXPECT_EQ(dispatch("scene/set/x", scene(kUdpMac, std::string(1020, 'r'))), -1);
    EXPECT_EQ(cmd_text(), R"({"reqId":"r1"})");
    EXPECT_TRUE(log.contains("does not fit the command buffer"));
    // Other device types and other homes are not served.
    EXPECT_EQ(dispatch("scene/set/x", scene(kLightMac, "r2")), 0);
    EXPECT_TRUE(log.contains("the target device isn't UDP,ignore!"));
    std::string other = scene(kUdpMac, "r3");
    other.replace(other.find(kHomeMac), std::strlen(kHomeMac), "0000000000000000");
    EXPECT_EQ(dispatch("scene/set/x", other), -1);
    EXPECT_TRUE(log.contains("mac isn't this host:0000000000000000!"));

    uint32_t got_id = 0;
    std::string got_cmd;
    tavo_event_dispatch_hooks_update([&](tavo_event_dispatch_hooks &h) {
        h.udp_scene_set = [&](const tavo_subdev_ptr &, uint32_t id, const char *cmd, const char *) {
            got_id = id;
            got_cmd = cmd;
            return 0;
        };
    });
    // A successful setting passes subSceneID as the id and the cmd object as text, and leaves the
    // command buffer untouched.
    EXPECT_EQ(dispatch("scene/set/x", scene(kUdpMac, "r4")), 0);
    EXPECT_EQ(got_id, 5u);
    EXPECT_EQ(got_cmd, R"({"t":"cmd"})");
    EXPECT_EQ(cmd_text(), R"({"reqId":"r1"})");
}

TEST_F(DispatchTest, ServicesNotBuiltAnswerAsTheirFailure) {
    // Each service that is absent from the hooks makes its topic fail with -1 and log a line
    // naming the service.
    struct Case {
        const char *topic;
        std::string doc;
        const char *line;
    } cases[] = {
        {"checkDevHttp", payload("{}"), "device check not present"},
        {"syncPersistentHttp", payload("{}"), "persistent sync not present"},
        {"scene/bind/resp", "{}", "scene bind response not present"},
        {"restore/cloud/touch", payload("{}"), "cloud restore service not present"},
        {"TimerInfo/x", payload(R"({"t":"Timedat","list":[]})"), "schedule service not present"},
        {"/notice", R"({"type":1,"action":0,"detail":{}})", "redis room list not present"},
        {"/linkpad2/scenebroadcast", payload("{}"), "redis scene touch not present"},
    };
    // The log is cleared per case, so each line must come from that case's own dispatch.
    for (const auto &c : cases) {
        log.clear();
        EXPECT_EQ(dispatch(c.topic, c.doc), -1) << c.topic;
        EXPECT_TRUE(log.contains(c.line)) << c.topic;
    }
    // The firmware check answers "fail" on "/checkRes" (queued for the broker).
    log.clear();
    // Unlike the rows above, the version check returns 0 even without its service. It only logs
    // the absence.
    EXPECT_EQ(dispatch("/check", setting("type", R"("updateHid")")), 0);
    EXPECT_TRUE(log.contains("firmware version check not present"));
}

// The version check asks a server for up to a minute: the inbound handler does not wait for it,
// and a second request while it runs starts no second check.
TEST_F(DispatchTest, FirmwareVersionCheckRunsBesideTheHandlerOneAtATime) {
    // shared with the detached check, which may outlive this test by its publication
    struct Gate {
        // The Gate holds the release latch and two counters: calls is bumped on entry to the check
        // and done when it returns.
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> calls{0}, done{0};
    };
    // Shared ownership lets the check, which runs apart from the handler, keep using the Gate
    // after the test ends.
    auto g = std::make_shared<Gate>();
    tavo_event_dispatch_hooks_update([g](tavo_event_dispatch_hooks &h) {
        // The check blocks until the test sets release, and so holds the "running" state for as
        // long as the test needs.
        h.firmware_version_check = [g]() -> std::optional<std::string> {
            ++g->calls;
            std::unique_lock lk(g->mu);
            g->cv.wait(lk, [&] { return g->release; });
            ++g->done;
            return std::string("1110");
        };
    });
    // The handler returns 0 without waiting; the check is seen running from its call count.
    EXPECT_EQ(dispatch("/check", setting("type", R"("updateHid")")), 0);
    ASSERT_TRUE(testkit::eventually([&] { return g->calls == 1; }));
    // A second request while the first is blocked is refused with a log line and does not call the
    // check again.
    EXPECT_EQ(dispatch("/check", setting("type", R"("updateHid")")), 0);
    EXPECT_TRUE(log.contains("firmware version check already running"));
    {
        std::lock_guard lk(g->mu);
        g->release = true;
    }
    g->cv.notify_all();
    // once the first has answered, a new request checks again
    ASSERT_TRUE(testkit::eventually([&] {
        // The request is repeated on each poll until a second check has started. It may take a
        // moment after release before a new check is allowed.
        if (g->calls < 2) dispatch("/check", setting("type", R"("updateHid")"));
        return g->calls == 2 && g->done == 2;
    }));
    // Removing the hook keeps later tests from reaching a lambda that holds this Gate.
    tavo_event_dispatch_hooks_update(
        [](tavo_event_dispatch_hooks &h) { h.firmware_version_check = nullptr; });
}

TEST_F(DispatchTest, ScheduleRestoreRunsOnlyWhileNoScheduleExists) {
    add_device(kUdpMac, DEV_TYPE_UDP, "60001");
    size_t count = 0;
    std::vector<int> added;
    tavo_event_dispatch_hooks_update([&](tavo_event_dispatch_hooks &h) {
        // Both hooks read and write locals, so the test steers the existing-schedule count between
        // the two dispatches.
        h.schedule_count = [&] { return count; };
        h.schedule_add = [&](const tavo_subdev_ptr &, const tavo_event_schedule_t &s) {
            added.push_back(s.timeid);
            return 0;
        };
    });
    // Three entries: a complete one for the stored device, one with only timeid 5, and a complete
    // one for a MAC that is not in the list.
    const std::string doc =
        payload(std::string(R"({"t":"Timedat","list":[
        {"mac":")") +
                kUdpMac + R"(","timeid":4,"action":{"Pow":1},"mday":1,"hour":2,"min":3,"enable":1},
        {"mac":")" +
                kUdpMac + R"(","timeid":5},
        {"mac":"0102030405ff","timeid":6,"action":{},"mday":1,"hour":2,"min":3,"enable":1}]})");
    count = 1;
    // With one schedule existing, the restore adds nothing, though it still returns 0.
    ASSERT_EQ(dispatch("TimerInfo/x", doc), 0);
    EXPECT_TRUE(added.empty());
    count = 0;
    // With none existing, only timeid 4 is added. The bare entry and the unknown device's entry
    // are left out.
    ASSERT_EQ(dispatch("TimerInfo/x", doc), 0);
    EXPECT_EQ(added, std::vector<int>{4});
}

}  // namespace

namespace {

TEST_F(DispatchTest, RemovalOfTheHostItselfResetsItAndReboots) {
    setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
    std::vector<std::string> steps;
    // Records the order of the reset and reboot hooks.
    tavo_event_dispatch_hooks_update([&](tavo_event_dispatch_hooks &h) {
        h.factory_reset = [&] { steps.push_back("reset"); };
        h.reset_done_reboot = [&] { steps.push_back("reboot"); };
    });
    // Action 1 naming the host's own MAC from the MAC file takes the host-removal path, not a
    // device release.
    const std::string doc =
        std::string(R"({"type":0,"action":1,"detail":{"mac":")") + kHostMac + R"("}})";
    // Removal logs the deletion, runs the factory reset before the reboot, and writes "BeDelete"
    // with a newline into system_oper.log.
    ASSERT_EQ(dispatch("/notice", doc), 0);
    EXPECT_TRUE(log.contains("this homeAssistant is  deleted!!"));
    EXPECT_EQ(steps, (std::vector<std::string>{"reset", "reboot"}));
    EXPECT_EQ(testkit::read_file(sb.path("/data/homeassistant/data/system_oper.log")),
              "BeDelete\n");
    // Without the panel's reset nothing is recorded and the host is not rebooted.
    tavo_event_dispatch_hooks_update(
        [](tavo_event_dispatch_hooks &h) { h.factory_reset = nullptr; });
    // Without the reset hook the notice fails with -1 and logs it, and the reboot hook is not
    // called, so steps keeps its two entries.
    EXPECT_EQ(dispatch("/notice", doc), -1);
    EXPECT_TRUE(log.contains("factory reset service not present"));
    EXPECT_EQ(steps.size(), 2u);
}

}  // namespace
