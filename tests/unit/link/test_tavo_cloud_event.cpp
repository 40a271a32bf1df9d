// The event handler: sync done, heartbeat ages, the connection-list upload, the app resend and
// the paged pushes. Timers are driven tick by tick and heartbeat ages by an explicit clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/tavo_event_loop.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "core/tavo_aes.h"
#include "command/tavo_handle.h"
#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"
#include "testkit/testkit.h"

namespace cd = tavo::cloud_detail;

namespace {

// Installed as the host's MAC in SetUp; connect_uploads counts publications on "connect/" followed
// by this value.
constexpr const char *kHomeMac = "001AB60400000007";
constexpr const char *kHomeKey = "HomeKey012345678";
// Default key handed to product_set_info; the heartbeat test decrypts the uploaded "pack" field
// with it, so the upload is expected to be encrypted with this key.
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";

// Adds a record to the host's device list with a fixed mid and key. hb is the heartbeat stamp in
// clock ticks that tavo_hb_timeout_check compares with the clock it is given; it is 0 where a test
// does not look at heartbeats.
tavo_subdev_ptr add_device(const char *mac, dev_type_t type, uint8_t online, unsigned long hb = 0) {
    tavo_subdev_fields f;
    std::snprintf(f.mac, sizeof f.mac, "%s", mac);
    std::snprintf(f.mid, sizeof f.mid, "%s", "60001");
    std::snprintf(f.key, sizeof f.key, "%s", "DevKey0123456789");
    f.dev_type = type;
    f.online = online;
    f.hb_ticks = hb;
    return product_add_subdev_to_host(&f);
}

// Events seen by the loop, recorded after the host's handler (or none) ran on them.
std::mutex g_mu;
// Written on the loop's thread and read on the test thread, so every access takes g_mu.
std::vector<uint32_t> g_events;
// When false, the host's handler is skipped, so a test sees which events were posted without
// running their effects.
std::atomic<bool> g_forward{true};

// With forwarding off, a MINIAPP_RES carries a heap-allocated tavo_subdev_ptr that the handler
// owns, so it is deleted here; otherwise each resend would leave a reference to the app record
// behind.
int recording_handler(uint32_t event, void *ctx) {
    int r = 0;
    if (g_forward) {
        r = tavo_event_loop_cb(event, ctx);
    } else if (event == TAVO_EVENT_MINIAPP_RES) {
        delete static_cast<tavo_subdev_ptr *>(ctx);
    }
    std::lock_guard lk(g_mu);
    g_events.push_back(event);
    return r;
}
// Counts the recorded matches under the lock; each comparison adds 1 when true, so n is the number
// of times the event was handled.
int seen(uint32_t event) {
    std::lock_guard lk(g_mu);
    int n = 0;
    for (auto e : g_events) n += e == event;
    return n;
}

// Send builders standing in for other modules; "mulcastTst" fences the request queue.
std::atomic<int> g_syncdone{0}, g_fence{0};
// Registered as the "syncDone" builder, so each call is one syncDone packet reaching the request
// task; g_syncdone counts sends with no network involved.
int build_syncdone(request_data_t *, tavo_subdev_list *) {
    ++g_syncdone;
    return 0;
}
// Builder behind request_fence: one "mulcastTst" request is posted and this counter is awaited,
// which relies on requests being handled in the order they were posted.
int build_fence(request_data_t *, tavo_subdev_list *) {
    ++g_fence;
    return 0;
}

class EventTest : public ::testing::Test {
  protected:
    // Flash is initialised before the product settings are written. The device list is reset so
    // records from earlier tests are not counted, and both builders are registered again for each
    // test.
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
        ASSERT_EQ(tavo_flash_init(), 0);
        tavo_dev_info_t info{};
        std::snprintf(info.default_key, sizeof info.default_key, "%s", kDefaultKey);
        ASSERT_EQ(product_set_info(&info), 0);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        product_devlist_reset();
        {
            std::lock_guard lk(g_mu);
            g_events.clear();
        }
        g_forward = true;
        g_syncdone = g_fence = 0;
        ASSERT_EQ(request_send_register("syncDone", build_syncdone), 0);
        ASSERT_EQ(request_send_register("mulcastTst", build_fence), 0);
        log.clear();
    }
    // The hooks go first because their lambdas capture the finished test's locals by reference;
    // after that the request task, the loop and the timers are stopped.
    void TearDown() override {
        tavo_cloud_hooks_set({});
        device_handle_destroy();
        tavo_event_loop_deinit();
        tavo_timer_deinit();
    }

    // The request task with the recording loop, MQTT answers captured.
    void start_dispatch() {
        // The MQTT sender runs on the request task's thread, so pubs is filled under mu and read
        // under mu by connect_uploads and the tests.
        ASSERT_EQ(device_handle_create(), 0);
        tavo_event_loop_set(recording_handler);
        tavo_socket_mqtt_sender_set(
            [this](const char *topic, const char *d, size_t n, int, int retain) {
                std::lock_guard lk(mu);
                pubs.emplace_back(topic, std::string(d, n), retain);
                return 0;
            });
    }
    // Every event posted so far has been handled.
    void event_fence() {
        // Posts one FLASH_ERASE and waits until the count passes `before`. Events are handled in
        // order, so everything posted earlier has been handled. Counting from `before` lets the
        // fence be used more than once.
        int before = seen(TAVO_EVENT_FLASH_ERASE);
        ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_FLASH_ERASE, nullptr), 0);
        ASSERT_TRUE(testkit::eventually([&] { return seen(TAVO_EVENT_FLASH_ERASE) > before; }));
    }
    // Every request posted so far has been handled.
    void request_fence() {
        // Same fence for the request queue: a "mulcastTst" posted now is built only after every
        // earlier request.
        int before = g_fence;
        ASSERT_EQ(tavo_send_packet("mulcastTst", SOCKET_CONNECT_TYPE_UDP, nullptr), 0);
        ASSERT_TRUE(testkit::eventually([&] { return g_fence > before; }));
    }
    int connect_uploads() {
        std::lock_guard lk(mu);
        int n = 0;
        for (const auto &p : pubs) n += std::get<0>(p) == std::string("connect/") + kHomeMac;
        return n;
    }
    // Drives the timer module by hand, one expiry check per call. The tests treat a tick as 100
    // ms: the 5 s CAN check fires on the 50th.
    static void ticks(int n) {
        for (int i = 0; i < n; ++i) tavo_timer_tick();
    }
    // Reads the text waiting in the app record under its lock; data holds a NUL-terminated string,
    // and an empty buffer reads as "".
    std::string app_text(const tavo_subdev_ptr &app) {
        std::lock_guard lk(app->mtx);
        return app->data.empty() ? "" : std::string(app->data.data());
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    std::mutex mu;
    std::vector<std::tuple<std::string, std::string, int>> pubs;
};

}  // namespace

// One SYNC_DONE from the test is followed by more from the handler, ten in all, each sending one
// syncDone packet. The hooks run only once per round of ten.
TEST_F(EventTest, OneSyncDoneSendsTenTimesAndPublishesOnce) {
    start_dispatch();
    std::atomic<int> refreshes{0}, publishes{0}, online_checks{0};
    std::vector<int> checks;
    std::mutex cm;
    tavo_cloud_hooks h;
    h.lumaset_list_refresh = [&] { return ++refreshes, 0; };
    h.sync_lists_publish = [&] { return ++publishes, 0; };
    h.online_check_publish = [&](const tavo_subdev_ptr &) { return ++online_checks, 0; };
    h.bus_status_check = [&](int kind) {
        std::lock_guard lk(cm);
        checks.push_back(kind);
        return 0;
    };
    tavo_cloud_hooks_set(h);

    // A newly added CAN device asks for a CAN status check after the next sync.
    auto can = add_device("CAN00000000001", DEV_TYPE_CAN, 1);
    // The newly-added event marks the CAN record, so the sync that follows schedules a CAN bus
    // check. It also brings the single online-check call and the absent devinfo log line checked
    // below.
    ASSERT_EQ(tavo_cloud_post_record_event(TAVO_EVENT_DEVINFO_NEWLY, can), 0);
    ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_SYNC_DONE, nullptr), 0);
    // Wait for the tenth handled SYNC_DONE, then fence both queues so the follow-up events and
    // requests of that last round are done before counting.
    ASSERT_TRUE(testkit::eventually([] { return seen(TAVO_EVENT_SYNC_DONE) == 10; }));
    event_fence();
    request_fence();
    EXPECT_EQ(seen(TAVO_EVENT_SYNC_DONE), 10);
    EXPECT_EQ(g_syncdone, 10);
    EXPECT_EQ(log.count("send syncDone packet."), 10);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(publishes, 1);
    EXPECT_EQ(online_checks, 1);
    EXPECT_TRUE(log.contains("publish devinfo newly packet."));
    EXPECT_TRUE(log.contains("device information publication not present"));

    // The status check of the CAN bus comes 5 s after the sync.
    ticks(49);
    {
        std::lock_guard lk(cm);
        EXPECT_TRUE(checks.empty());
    }
    // The 50th tick, 5 s at 100 ms a tick, fires the check, passing the bus type as its kind.
    ticks(1);
    {
        std::lock_guard lk(cm);
        EXPECT_EQ(checks, std::vector<int>{DEV_TYPE_CAN});
    }

    // The count starts again: the next sync publishes again and checks nothing (flag used).
    ASSERT_EQ(tavo_event_loop_send(TAVO_EVENT_SYNC_DONE, nullptr), 0);
    // The counts are cumulative: the second round of ten brings the total to 20.
    ASSERT_TRUE(testkit::eventually([] { return seen(TAVO_EVENT_SYNC_DONE) == 20; }));
    event_fence();
    request_fence();
    EXPECT_EQ(g_syncdone, 20);
    EXPECT_EQ(publishes, 2);
    // 60 ticks is past the 5 s delay, yet no second check comes: the CAN flag was used by the
    // first sync.
    ticks(60);
    std::lock_guard lk(cm);
    EXPECT_EQ(checks.size(), 1u);
}

TEST_F(EventTest, StaleHeartbeatGoesOfflineAndTheListIsUploadedOnce) {
    start_dispatch();
    // Heartbeat stamps are in kernel clock ticks, hz of them a second. With now at 1000000 the
    // offsets below stay positive: 91 s old is stale and 89 s old is fresh, so the limit lies
    // between them.
    const unsigned long hz = static_cast<unsigned long>(sysconf(_SC_CLK_TCK));
    const unsigned long now = 1000000;
    auto stale = add_device("aa0000000001", DEV_TYPE_UDP, 1, now - 91 * hz);
    auto fresh = add_device("aa0000000002", DEV_TYPE_PWRGATEWAY, 1, now - 89 * hz);
    auto back = add_device("aa0000000003", DEV_TYPE_WIFI, 0, now - 10 * hz);
    // ULONG_MAX lies after any clock value, like the racing stamp below, so the record is treated
    // as fresh.
    auto ctrl = add_device("aa0000000004", DEV_TYPE_CENTCTRL, 1, ULONG_MAX);
    auto can = add_device("aa0000000005", DEV_TYPE_CAN, 1, now - 500 * hz);
    // A heartbeat stamped after the check took its clock is fresh.
    auto racing = add_device("aa0000000006", DEV_TYPE_GATEWAY, 1, now + 5);

    // Two records change: the stale one goes offline, and 'back', offline with a heartbeat 10 s
    // old, comes online.
    EXPECT_EQ(tavo_hb_timeout_check(now), 2);
    EXPECT_TRUE(log.contains("dev 'aa0000000001' is hb timeout, set off-line!"));
    EXPECT_EQ(log.count("is hb timeout"), 1);
    auto online = [](const tavo_subdev_ptr &r) {
        std::lock_guard lk(r->mtx);
        return int(r->online);
    };
    EXPECT_EQ(online(stale), 0);
    EXPECT_EQ(online(fresh), 1);
    EXPECT_EQ(online(back), 1);
    EXPECT_EQ(online(ctrl), 1);
    EXPECT_EQ(online(can), 1);  // bus devices are not timed out here
    EXPECT_EQ(online(racing), 1);

    // A change in the online states leads to exactly one connection-list upload, sent through the
    // MQTT sender.
    ASSERT_TRUE(testkit::eventually([&] { return connect_uploads() == 1; }));
    // Nothing changed since: a second check uploads nothing.
    EXPECT_EQ(tavo_hb_timeout_check(now + hz), 0);
    event_fence();
    request_fence();
    EXPECT_EQ(connect_uploads(), 1);
    std::lock_guard lk(mu);
    // The upload is a retained JSON envelope: "pack" holds the inner message encrypted with the
    // default key, and "tcid" is "0".
    const auto &[topic, text, retain] = pubs.front();
    EXPECT_EQ(retain, 1);
    cJSON *env = cJSON_Parse(text.c_str());
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(env, "pack");
    ASSERT_TRUE(cJSON_IsString(p));
    auto inner = tavo_aes_decrypt_str(kDefaultKey, p->valuestring);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->find(R"("t":"connect")"), std::string::npos) << *inner;
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(env, "tcid")->valuestring, "0");
    cJSON_Delete(env);
}

TEST_F(EventTest, ConnectionUploadWaitsForTheBurstToEndOrEveryTwentiethChange) {
    start_dispatch();
    for (int i = 0; i < 5; ++i) {
        // Five changes 0.5 s apart; each one starts the 2 s delay again, so nothing is uploaded
        // while they keep coming.
        if (i) ticks(5);  // a quarter of the delay between changes
        ASSERT_EQ(tavo_connect_upload_delay(), 0);
    }
    // 19 ticks is 1.9 s after the last change; the fence makes sure an upload posted by now would
    // already have been counted.
    ticks(19);
    request_fence();
    EXPECT_EQ(connect_uploads(), 0);
    ticks(1);  // 2 s after the last change
    ASSERT_TRUE(testkit::eventually([&] { return connect_uploads() == 1; }));

    // A burst: the first call after the quiet time starts counting afresh; the 20th call
    // while the timer runs uploads at once, and the end of the burst once more.
    for (int i = 0; i < 21; ++i) ASSERT_EQ(tavo_connect_upload_delay(), 0);
    ASSERT_TRUE(testkit::eventually([&] { return connect_uploads() == 2; }));
    // The delay expires 2 s after the 21st change, giving upload 3.
    ticks(20);
    ASSERT_TRUE(testkit::eventually([&] { return connect_uploads() == 3; }));
    // Another 4 s passes with no change, and no further upload follows.
    ticks(40);
    request_fence();
    EXPECT_EQ(connect_uploads(), 3);
}

TEST_F(EventTest, AppAnswerIsResentTenTimesUnlessAcknowledged) {
    // Only the event loop runs here, with no request task, and forwarding is off, so MINIAPP_RES
    // is counted but not handled.
    ASSERT_EQ(tavo_event_loop_init(recording_handler), 0);
    g_forward = false;
    auto app = add_device(TAVO_APP_MAC, DEV_TYPE_MINIPRO, 1);

    // The text is stored in the app record and one MINIAPP_RES is posted at once, before the
    // resend timer starts.
    ASSERT_EQ(miniApp_retry_response_send(app.get(), R"({"t":"DevOnlinePush"})"), 0);
    EXPECT_EQ(app_text(app), R"({"t":"DevOnlinePush"})");
    // One immediate post plus ten resends makes the 11 events and 11 repeat log lines counted
    // below.
    ticks(100);  // ten expiries, one second apart
    ticks(10);   // the eleventh stops the timer
    ticks(50);
    event_fence();
    EXPECT_EQ(seen(TAVO_EVENT_MINIAPP_RES), 11);
    EXPECT_EQ(log.count("miniAppRes_repeat is"), 11);

    // Acknowledged after two resends: the next expiry ends it.
    ASSERT_EQ(miniApp_retry_response_send(app.get(), R"({"t":"CheckResPush"})"), 0);
    ticks(20);
    // Cancelling after two resends sets the repeat count to 10, so the next expiry ends the timer:
    // 1 immediate post plus 2 resends gives 3.
    checkRes_send_retry_cansle();
    EXPECT_TRUE(log.contains("miniAppRes_repeat is 10"));
    ticks(60);
    event_fence();
    EXPECT_EQ(seen(TAVO_EVENT_MINIAPP_RES), 11 + 3);

    // The app record's buffer bounds the text; records outside the list are refused.
    EXPECT_EQ(miniApp_retry_response_send(app.get(), std::string(5120, 'x').c_str()), -1);
    EXPECT_TRUE(log.contains("app answer of 5120 bytes refused, the buffer holds 5119"));
    // A record that is not in the host's list is refused, even though it has its own buffer.
    tavo_subdev_list stray;
    EXPECT_EQ(miniApp_retry_response_send(&stray, "{}"), -1);
    EXPECT_EQ(app_text(app), R"({"t":"CheckResPush"})");
}

TEST_F(EventTest, PagedPushesListTheDevicesForTheApp) {
    ASSERT_EQ(tavo_event_loop_init(recording_handler), 0);
    g_forward = false;
    auto app = add_device(TAVO_APP_MAC, DEV_TYPE_MINIPRO, 1);
    add_device("bb0000000001", DEV_TYPE_UDP, 1);
    add_device("bb0000000002", DEV_TYPE_UDP, 0);
    add_device("bb0000000003", DEV_TYPE_WIFI, 1);
    add_device("bb0000000004", DEV_TYPE_NONE, 0);

    // The online and offline lists leave out the app record and the DEV_TYPE_NONE record, yet
    // "sum" is 4, which counts all four bb records.
    ASSERT_EQ(checkRes_devOnlinePush_send(app.get(), 7, true), 0);
    EXPECT_EQ(app_text(app), R"({"t":"DevOnlinePush","online":["bb0000000001","bb0000000003"],)"
                             R"("offline":["bb0000000002"],"sum":4,"i":0})");
    EXPECT_EQ(checkRes_devOnlinePush_send(app.get(), 2, false), 0);
    EXPECT_EQ(checkRes_devOnlinePush_send(app.get(), 1, false), 0);
    // The start index may not go back: 2 followed by 1 is logged as an error, though the call
    // still returns 0.
    EXPECT_TRUE(log.contains("send device index is error,old:2,new:1"));
    EXPECT_EQ(checkRes_devOnlinePush_send(app.get(), 4, false), 0);
    // A start index past the device count is logged and returns 0; the log gives the count as 5.
    EXPECT_TRUE(log.contains("index_start:4 more than devCnt 5"));

    // Only the offline UDP record is listed as failed; the offline DEV_TYPE_NONE record is not.
    ASSERT_EQ(checkRes_checkResPush_send(app.get(), 0, true), 0);
    EXPECT_EQ(app_text(app),
              R"({"t":"CheckResPush","failDev":["bb0000000002"],"i":0,"sum":1,"checkId":2})");
    // Index 1 with one failed device is past the end, so it is logged, and the call still returns
    // 0.
    EXPECT_EQ(checkRes_checkResPush_send(app.get(), 1, false), 0);
    EXPECT_TRUE(log.contains("index_start:1 more than fail dev number 1"));

    // The device list is filtered by type: the two UDP records, whether online or offline, and
    // nothing else.
    ASSERT_EQ(tavo_miniApp_devListPush_send(nullptr, true, 0, nullptr, DEV_TYPE_UDP), 0);
    cJSON *push = cJSON_Parse(app_text(app).c_str());
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(push, "t")->valuestring, "devListPush");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(push, "sum")->valueint, 2);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(push, "devList")), 2);
    cJSON_Delete(push);
    // With no record and no list the push is refused with -1.
    EXPECT_EQ(tavo_miniApp_devListPush_send(nullptr, false, 0, nullptr, DEV_TYPE_CAN), -1);
    EXPECT_TRUE(log.contains("dev or list is NULL"));
    event_fence();
    // Four pushes are counted as sent, each posting one MINIAPP_RES at the moment it is built.
    EXPECT_EQ(seen(TAVO_EVENT_MINIAPP_RES), 4);  // each push that was sent, at once
}

// Each case's context is heap-allocated and handed to the handler, which owns it and must free it
// even when the service is missing.
TEST_F(EventTest, EventsOfServicesNotPresentSaySoAndReleaseTheirContext) {
    struct Case {
        uint32_t event;
        void *ctx;
        const char *line;
    } cases[] = {
        {TAVO_EVENT_ROOMLIST, new std::string("[]"), "room list publication not present"},
        {TAVO_EVENT_HTTP_ROOM, new std::string("{}"), "http room publication not present"},
        {TAVO_EVENT_TIMER_BROADCAST, new std::string("{}"), "schedule publication not present"},
        {TAVO_EVENT_TIMER_INFO, new std::string("{}"), "schedule publication not present"},
        {TAVO_EVENT_DEVINFO, new tavo_subdev_ptr(std::make_shared<tavo_subdev_list>()),
         "device information publication not present"},
        {TAVO_EVENT_HTTP_DEVINFO, new tavo_subdev_ptr(std::make_shared<tavo_subdev_list>()),
         "http device information publication not present"},
        {TAVO_EVENT_DEV_CHECKING, new std::string("{}"), "device check not present"},
        {TAVO_EVENT_DEFAULT_SCENE, new uint32_t(0x030001), "default scene control not present"},
        {TAVO_EVENT_DEFAULT_SCENE, new uint32_t(0x000101), "classId control"},
        {TAVO_EVENT_DEFAULT_SCENE, new uint32_t(0x000003), "sceneId is err, 3!"},
        {TAVO_EVENT_MQTT_CHANGE, new int(0), "The mqtt server is disconnected!"},
        {TAVO_EVENT_HTTP_DELDEVINFO, new std::string("a/#"), "cannot name a topic level"},
        {TAVO_EVENT_PAIR_TIMEOUT, nullptr, "pairing time-out handler not present"},
    };
    for (const auto &c : cases) {
        log.clear();
        EXPECT_EQ(tavo_event_loop_cb(c.event, c.ctx), -1) << c.event;
        EXPECT_TRUE(log.contains("event_loop_cb, event: " + std::to_string(c.event)));
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // An event number the host does not handle is passed over with 0.
    EXPECT_EQ(tavo_event_loop_cb(4110, nullptr), 0);  // not an event of the host

    // With their services registered the same events reach them.
    std::vector<std::string> got;
    tavo_cloud_hooks h;
    h.roomlist_publish = [&](const std::string &t) { return got.push_back("room " + t), 0; };
    h.default_scene = [&](uint32_t id) { return got.push_back("scene " + std::to_string(id)), 0; };
    h.timer_publish = [&](bool info, const std::string &t) {
        return got.push_back((info ? "info " : "broadcast ") + t), -1;
    };
    tavo_cloud_hooks_set(h);
    log.clear();
    // With the room-list hook set, the handler returns 0 and logs success.
    EXPECT_EQ(tavo_event_loop_cb(TAVO_EVENT_ROOMLIST, new std::string("[1]")), 0);
    EXPECT_TRUE(log.contains("event_roomListInfo_publish is ok. "));
    // 0x020002 is 131074 in decimal; the hook receives the whole id, while the log prints it in
    // hex.
    EXPECT_EQ(tavo_event_loop_cb(TAVO_EVENT_DEFAULT_SCENE, new uint32_t(0x020002)), 0);
    EXPECT_TRUE(log.contains("sceneId -> 0x020002"));
    // A hook's -1 comes back as the handler's result, with the failure logged under the timer's
    // topic name.
    EXPECT_EQ(tavo_event_loop_cb(TAVO_EVENT_TIMER_BROADCAST, new std::string("x")), -1);
    EXPECT_TRUE(log.contains("tavo_send_packet 'broadcast' is fail!"));
    EXPECT_EQ(got, (std::vector<std::string>{"room [1]", "scene 131074", "broadcast x"}));
}
