/*
 * Tests the app-facing list handlers: device-list and room-list pushes, room info, scene
 * create/delete/check, switch binding, updownFlag, scene-tag extras, persistent sync and RS485
 * configuration. Each test writes JSON into the fixture's request buffer and runs it through
 * request_handle with the app record as sender. It then checks three things: the answer left in
 * rsp_data, the records the host list now holds, and what the handler published. Hooks from
 * recorders() capture publishes into the fixture's vectors. record_event captures posted events
 * into g_events from the event-loop thread. SetUp installs the hooks and starts the loop before
 * any test runs; TearDown removes the hooks and drains the loop before shutting it down.
 */
#include "command/tavo_handle_list.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/tavo_event.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "link/tavo_cloud.h"
#include "testkit/testkit.h"

namespace {

// Host mac set in SetUp; tests expect it back in syncDone and syncRoomListDone answers, in
// /jsonRequest/ topics and after the '@' of offline CAN entries.
constexpr const char *kHomeMac = "001AB60400000007";
// Installed as the home key before product_set_random_key runs; no test reads it back.
constexpr const char *kHomeKey = "HomeKey012345678";

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Null when the text is not JSON, for example an empty answer with rsp_size 0, so ASSERT_TRUE on
// the result catches a missing reply.
json_ptr parse(const std::string &s) {
    return json_ptr(cJSON_Parse(s.c_str()), cJSON_Delete);
}
// Gives -999 when the key is absent or not a number, so a missing field fails any equality check;
// {"i":"2"} gives -999, not 2.
int num(const cJSON *o, const char *k) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? v->valueint : -999;
}
// Gives an empty string when the key is absent or not a string, which no test expects as a real
// value.
std::string str(const cJSON *o, const char *k) {
    const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, k));
    return v ? v : "";
}

// ---- events posted, taken by a recording event handler
std::mutex g_ev_mu;
// Appended on the event-loop thread and read on the test thread, so every access holds g_ev_mu.
std::vector<std::pair<uint32_t, std::string>> g_events;

// Takes ownership of ctx and frees it on return. For the room events ctx is a heap string holding
// the JSON table; for other events it is a heap tavo_subdev_ptr whose mac is recorded. A null ctx
// records an empty text, which is how the drain marker in TearDown gets noted.
int record_event(uint32_t event, void *ctx) {
    std::string text;
    if (event == TAVO_EVENT_ROOMLIST || event == TAVO_EVENT_HTTP_ROOM) {
        std::unique_ptr<std::string> s(static_cast<std::string *>(ctx));
        if (s) text = *s;
    } else if (ctx) {
        std::unique_ptr<tavo_subdev_ptr> rec(static_cast<tavo_subdev_ptr *>(ctx));
        if (rec && *rec) text = (*rec)->mac;
    }
    std::lock_guard lk(g_ev_mu);
    g_events.emplace_back(event, text);
    return 0;
}

// Copies out the texts of one event code in the order they were posted.
std::vector<std::string> events_of(uint32_t event) {
    std::lock_guard lk(g_ev_mu);
    std::vector<std::string> out;
    for (const auto &e : g_events)
        if (e.first == event) out.push_back(e.second);
    return out;
}

// One devListPush entry with roomId 5 and a 16-character key. extra is spliced in before the
// closing brace, so it must begin with a comma, as in R"(,"macId":7)".
std::string item(const std::string &mac, const std::string &mid, const std::string &name,
                 const std::string &extra = "") {
    return R"({"mac":")" + mac + R"(","name":")" + name + R"(","roomId":5,"mid":")" + mid +
           R"(","hid":"h1","key":"Dk3vR8nQ1tY6bW0z","ver":"1.0","vender":"v")" + extra + "}";
}

// Fixture shared by every test: a fresh flash, host identity and device list, an app record to act
// as sender, and recorders for publishes and events.
class ListTest : public ::testing::Test {
  protected:
    // Order matters: flash and identity come first, then the device list and handler state are
    // reset, then the request buffer and handler are initialised. Hooks are installed before the
    // event loop starts.
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        ASSERT_EQ(tavo_flash_init(), 0);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        product_set_random_key();
        ASSERT_EQ(tavo_mid_config_init(), 0);
        product_devlist_reset();
        tavo_handle_list_reset();
        ASSERT_EQ(request_data_init(&req, 20480, 64), 0);
        ASSERT_EQ(tavo_handle_list_init(), 0);
        // Every publish from the handler goes to these recorders instead of a real transport.
        tavo_list_hooks_set(recorders());
        // g_events is cleared after the loop starts so that events from an earlier test cannot
        // satisfy this test's checks.
        ASSERT_EQ(tavo_event_loop_init(record_event), 0);
        {
            std::lock_guard lk(g_ev_mu);
            g_events.clear();
        }
        // The app record is the sender passed as app.get();
        // DevListPushFromAnyoneButTheAppIsRefused shows a UDP sender is refused.
        tavo_subdev_fields f;
        std::snprintf(f.mac, sizeof f.mac, "%s", TAVO_APP_MAC);
        f.dev_type = DEV_TYPE_MINIPRO;
        app = product_add_subdev_to_host(&f);
        ASSERT_TRUE(app);
    }
    void TearDown() override {
        // Pending send retries are cancelled while the hooks are still set, then the hooks are
        // emptied so later callbacks publish nothing into this fixture.
        checkRes_send_retry_cansle();
        tavo_list_hooks_set({});
        // Events still queued would be dropped with what they own: let the loop reach a marker.
        constexpr uint32_t kDrained = 0xFFFFFFu;
        // When the marker cannot be posted, nothing is waited for and the loop is shut down at
        // once.
        if (tavo_event_loop_send(kDrained, nullptr) == 0) {
            EXPECT_TRUE(testkit::eventually([] {
                std::lock_guard lk(g_ev_mu);
                for (const auto &e : g_events)
                    if (e.first == kDrained) return true;
                return false;
            }));
        }
        tavo_event_loop_deinit();
        tavo_timer_deinit();
        // sb is created by the member initializer and deleted last, after the loop and timers that
        // might still use sandbox paths.
        delete sb;
    }

    // Each publish hook records a string such as "devinfo <mac>" or "bus <frame>" and returns 0,
    // so the handler always sees success. published() selects records by these prefixes.
    tavo_list_hooks recorders() {
        tavo_list_hooks h;
        // Shared by the hooks below; it holds mu because hooks may run off the test thread.
        auto note = [this](std::string s) {
            std::lock_guard lk(mu);
            pubs.push_back(std::move(s));
            return 0;
        };
        h.virtual_devinfo_publish = [note](const tavo_subdev_ptr &d) {
            return note(std::string("virtual ") + d->mac);
        };
        h.devinfo_publish = [note](const tavo_subdev_ptr &d) {
            return note(std::string("devinfo ") + d->mac);
        };
        h.update_roomId_publish = [note](const cJSON *j) {
            return note("updateRoomId " + print_unformatted(j));
        };
        h.switch_bind_publish = [note](const cJSON *j) {
            return note("switchBindRes " + print_unformatted(j));
        };
        h.host_publish = [note](const char *c, const char *d) {
            return note(std::string("host ") + c + " " + d);
        };
        // Only the topic is recorded; the envelope is ignored, so tests check where a message
        // went, not its body.
        h.mqtt_publish = [note](const std::string &topic, const std::string &) {
            return note("mqtt " + topic);
        };
        h.bus_publish = [note](const std::string &frame) { return note("bus " + frame); };
        h.plaintext_publish = [note](const char *topic, const std::string &plain) {
            return note(std::string("plain ") + topic + " " + plain);
        };
        // Records each scene-answer topic the handler subscribes to, letting tests count
        // subscriptions.
        h.scene_subscribe = [this](const char *topic, auto) {
            std::lock_guard lk(mu);
            subscribed.push_back(topic);
            return 0;
        };
        h.scene_reply = [this](const std::string &text) {
            std::lock_guard lk(mu);
            scene_replies.push_back(text);
        };
        return h;
    }

    // Copies the JSON with its terminator and marks it for parsing, then handles it as if sent by
    // dev. The reply is left in req.rsp_data and req.rsp_size for answer().
    int run(const std::string &json, tavo_subdev_list *dev) {
        std::memcpy(req.req_data, json.c_str(), json.size() + 1);
        req.req_size = json.size();
        req.data_type = DATA_TYPE_NEED_PARSE;
        return request_handle(&req, AES_KEY_TYPE_RANDOM, dev);
    }
    // Passes a builder name such as "syncDev" marked DATA_TYPE_ONLY_SEND; the handler builds that
    // reply into rsp_data, or leaves rsp_size 0 when it has nothing to send.
    int send(const char *builder, tavo_subdev_list *dev = nullptr) {
        std::snprintf(req.req_data, req.req_bufSize, "%s", builder);
        req.req_size = std::strlen(builder);
        req.data_type = DATA_TYPE_ONLY_SEND;
        return request_handle(&req, AES_KEY_TYPE_RANDOM, dev);
    }
    // Parses exactly rsp_size bytes, so an empty reply yields a null pointer.
    json_ptr answer() const { return parse(std::string(req.rsp_data, req.rsp_size)); }
    // rfind(prefix, 0) == 0 is a starts-with test; "bus " therefore matches only bus frames.
    std::vector<std::string> published(const std::string &prefix) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto &p : pubs)
            if (p.rfind(prefix, 0) == 0) out.push_back(p);
        return out;
    }
    // Sets the total the app announces (miniproCnt) and zeroes the received count. With 3 expected
    // and a 2-item page, the answer carries num 2 and sum 3.
    void expected_devices(uint32_t n) {
        auto lk = product_devlist_lock();
        product_get_host_list()->miniproCnt = n;
        product_get_host_list()->miniprocurCnt = 0;
    }
    uint32_t received() {
        auto lk = product_devlist_lock();
        return product_get_host_list()->miniprocurCnt;
    }
    // Text the handler stored for the app, read up to the first NUL; scene answers, updownFlag
    // results and syncPersistent lists are read from here.
    std::string app_data() {
        std::lock_guard lk(app->mtx);
        return app->data.empty() ? "" : std::string(app->data.data());
    }

    testkit::Sandbox *sb = new testkit::Sandbox();
    testkit::LogCapture log;
    request_data_t req;
    tavo_subdev_ptr app;
    std::mutex mu;
    std::vector<std::string> pubs, subscribed, scene_replies;
};

// A devListPush page at position i; extra goes after the array, as in R"(,"pairMod":1)".
std::string page(int i, const std::vector<std::string> &items, const std::string &extra = "") {
    std::string list;
    for (const auto &it : items) list += (list.empty() ? "" : ",") + it;
    return R"({"t":"devListPush","i":)" + std::to_string(i) + R"(,"devList":[)" + list + "]" +
           extra + "}";
}

}  // namespace

// ---------------------------------------------------------------- device-list push

TEST_F(ListTest, DevListPushStoresInStepPagesAndAnswersOutOfStepOnesWithUnchangedCounts) {
    // The app announces 3 devices; page 0 carries 2, so num is 2 and received() is 2.
    expected_devices(3);
    ASSERT_EQ(
        run(page(0, {item("a4c1380f0101", "60001", "fan"), item("a4c1380f0102", "46745", "lamp")}),
            app.get()),
        0);
    auto a = answer();
    EXPECT_EQ(str(a.get(), "t"), "devListPushRes");
    EXPECT_EQ(num(a.get(), "i"), 0);
    EXPECT_EQ(num(a.get(), "num"), 2);
    EXPECT_EQ(num(a.get(), "sum"), 3);
    EXPECT_EQ(received(), 2u);
    auto fan = product_get_subdev_form_host("a4c1380f0101");
    ASSERT_TRUE(fan) << log.text();
    {
        std::lock_guard lk(fan->mtx);
        // Stored items become registered, online UDP records that keep the item's roomId of 5.
        EXPECT_EQ(fan->dev_type, DEV_TYPE_UDP);
        EXPECT_EQ(fan->f_register, SERVER_REGISTERED);
        EXPECT_EQ(fan->online, 1);
        EXPECT_EQ(fan->roomId, 5u);
    }
    EXPECT_EQ(published("devinfo").size(), 2u);
    // A sync request asks for the list from the received count; syncDone waits for the rest.
    ASSERT_EQ(send("syncDev"), 0);
    // The received count of 2 becomes the resume position "i".
    EXPECT_EQ(num(answer().get(), "i"), 2);
    ASSERT_EQ(send("syncDone"), 0);
    // While 1 of 3 devices is still missing, a syncDone builds no reply at all.
    EXPECT_EQ(req.rsp_size, 0u);

    // The same page again (the app did not get the answer): nothing stored, counts unchanged.
    ASSERT_EQ(run(page(0, {item("a4c1380f0109", "60001", "late")}), app.get()), 0);
    a = answer();
    EXPECT_EQ(str(a.get(), "t"), "devListPushRes");
    EXPECT_EQ(num(a.get(), "num"), 2);
    EXPECT_EQ(num(a.get(), "sum"), 3);
    EXPECT_EQ(received(), 2u);
    EXPECT_FALSE(product_get_subdev_form_host("a4c1380f0109"));
    EXPECT_TRUE(log.contains("i value[0] is unequal to host_info->miniprocurCnt[2] !"));

    // The last page completes the list: syncDone, and 4103 makes the host repeat it.
    ASSERT_EQ(run(page(2, {item("a4c1380f0103", "60001", "fan2")}), app.get()), 0);
    a = answer();
    EXPECT_EQ(str(a.get(), "t"), "syncDone");
    EXPECT_EQ(str(a.get(), "mac"), kHomeMac);
    EXPECT_EQ(num(a.get(), "sum"), 3);
    EXPECT_TRUE(testkit::eventually([] { return events_of(TAVO_EVENT_SYNC_DONE).size() == 1; }));
    // Once complete, the syncDone builder produces a reply, which is what the host repeats.
    ASSERT_EQ(send("syncDone"), 0);
    EXPECT_EQ(str(answer().get(), "t"), "syncDone");
}

// The app's list naming a device completes its binding: a full list no longer drops it.
TEST_F(ListTest, DevListPushCompletesThePendingBindingsItNames) {
    // Two records awaiting binding; only the first is named in the app's page.
    for (const char *mac : {"a4c1380f0101", "a4c1380f0102"}) {
        tavo_subdev_fields f;
        std::snprintf(f.mac, sizeof f.mac, "%s", mac);
        std::snprintf(f.mid, sizeof f.mid, "60001");
        f.dev_type = DEV_TYPE_UDP;
        f.bind_pending = true;
        ASSERT_TRUE(product_add_subdev_to_host(&f));
    }
    expected_devices(1);
    ASSERT_EQ(run(page(0, {item("a4c1380f0101", "60001", "fan")}), app.get()), 0);
    // Returns true for a missing record, so EXPECT_FALSE also fails and the missing mac shows up
    // next to the EXPECT_TRUE message.
    auto pending = [](const char *mac) {
        auto rec = product_get_subdev_form_host(mac);
        EXPECT_TRUE(rec) << mac;
        if (!rec) return true;
        std::lock_guard lk(rec->mtx);
        return rec->bind_pending;
    };
    EXPECT_FALSE(pending("a4c1380f0101"));
    EXPECT_TRUE(pending("a4c1380f0102"));
}

TEST_F(ListTest, DevListPushRefusesItemsThatDoNotFitAndKeepsVirtualDevicesOut) {
    expected_devices(10);
    // A 130-character name is longer than the record accepts.
    const std::string long_name(130, 'n');
    // Each refused entry is paired with a label printed when its check fails.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {item("a4c1380f0201", "60001", long_name), "name"},
        {item("a4c1380f0202", "60001", "x", R"(,"macId":300)"), "macId"},
        {R"({"mac":"a4c1380f0203","name":"x","roomId":1,"mid":"60001","hid":"h","key":")" +
             std::string(20, 'k') + R"(","ver":"1","vender":"v"})",
         "key"},
        {R"({"mac":"a4c1380f0204","name":"x","roomId":1,"mid":"60001"})", "missing"},
        {item("a4c1380f0205", "99999", "x"), "unknown model"},
    };
    std::vector<std::string> items;
    for (const auto &r : refused) items.push_back(r.first);
    // The "_2" suffix on the model marks a virtual device: it is published through the virtual
    // hook but never stored.
    items.push_back(item("a4c1380f0206", "60001_2", "virtual"));
    // The JSON text a\\b decodes to a\b; the stored devExt is "ab", with the backslash removed.
    items.push_back(item("a4c1380f0207", "60001", "ok", R"(,"macId":7,"devExt":"a\\b")"));
    ASSERT_EQ(run(page(0, items), app.get()), 0);
    for (const auto &r : refused)
        EXPECT_FALSE(product_get_subdev_form_host(r.first.substr(8, 12).c_str())) << r.second;
    EXPECT_FALSE(product_get_subdev_form_host("a4c1380f0206"));
    EXPECT_EQ(published("virtual a4c1380f0206").size(), 1u);
    auto ok = product_get_subdev_form_host("a4c1380f0207");
    ASSERT_TRUE(ok);
    std::lock_guard lk(ok->mtx);
    EXPECT_EQ(ok->macId, 7);
    ASSERT_TRUE(ok->devExt);
    EXPECT_EQ(*std::static_pointer_cast<std::string>(ok->devExt), "ab");
    // Every item of an in-step page counts toward the position the app resumes from.
    EXPECT_EQ(received(), items.size());
}

TEST_F(ListTest, UserPairingWithARoomMissingFromTheTableSetsNoRoom) {
    // Entry 0 of the room table maps room id 9 to sId 3; no entry has id 5.
    expected_devices(5);
    {
        auto lk = product_devlist_lock();
        auto &r = product_get_host_list()->roomlist[0];
        r.id = 9;
        r.sId = 3;
        std::snprintf(r.name, sizeof r.name, "kitchen");
    }
    auto in_nine = item("a4c1380f0301", "60001", "a");
    // Swaps the 10-character text "roomId":5 for "roomId":9 in the first item only.
    in_nine.replace(in_nine.find("\"roomId\":5"), 10, "\"roomId\":9");
    ASSERT_EQ(
        run(page(0, {in_nine, item("a4c1380f0302", "60001", "b")}, R"(,"pairMod":1)"), app.get()),
        0);
    auto a = product_get_subdev_form_host("a4c1380f0301");
    auto b = product_get_subdev_form_host("a4c1380f0302");
    ASSERT_TRUE(a && b);
    // With pairMod 1, roomId is looked up in the table: 9 becomes sId 3, while 5 is missing and
    // becomes 0 with a log line.
    EXPECT_EQ(a->roomId, 3u);
    EXPECT_EQ(b->roomId, 0u);
    EXPECT_TRUE(log.contains("room 5 is not in the room table"));
}

TEST_F(ListTest, DevListPushFromAnyoneButTheAppIsRefused) {
    tavo_subdev_fields f;
    std::snprintf(f.mac, sizeof f.mac, "a4c1380f0401");
    f.dev_type = DEV_TYPE_UDP;
    auto dev = product_add_subdev_to_host(&f);
    expected_devices(1);
    // A UDP record as sender gets -1: nothing is counted and nothing is stored.
    EXPECT_EQ(run(page(0, {item("a4c1380f0402", "60001", "x")}), dev.get()), -1);
    EXPECT_EQ(received(), 0u);
    EXPECT_FALSE(product_get_subdev_form_host("a4c1380f0402"));
}

// ---------------------------------------------------------------- rooms

TEST_F(ListTest, RoomListPushStoresTheFirstTwoHundredRoomsAndPublishesTheTable) {
    // Rooms i to i+n-1 get id 1000+k, sId k % 256 and name "room<k>", so room 150 has id 1150 and
    // sId 150.
    auto room_page = [](int i, int n, int sum) {
        std::string list;
        for (int k = i; k < i + n; ++k)
            list += (k == i ? "" : ",") + std::string(R"({"id":)") + std::to_string(1000 + k) +
                    R"(,"sId":)" + std::to_string(k % 256) + R"(,"name":"room)" +
                    std::to_string(k) + "\"}";
        return R"({"t":"roomListPush","i":)" + std::to_string(i) + R"(,"sum":)" +
               std::to_string(sum) + R"(,"roomList":[)" + list + "]}";
    };
    // Five pages of 50 make 250 rooms. Pages 0 to 150 fill the 200-entry table; page 200 finds it
    // full, logs the 50 it drops and answers syncRoomListDone with sum 250.
    for (int i = 0; i < 250; i += 50) {
        ASSERT_EQ(run(room_page(i, 50, 250), app.get()), 0) << i;
        auto a = answer();
        if (i < 200) {
            EXPECT_EQ(str(a.get(), "t"), "roomListPushRes");
            EXPECT_EQ(num(a.get(), "num"), 50);
            // The same page again is answered with where the host stands, and stores nothing.
            ASSERT_EQ(run(room_page(i, 50, 250), app.get()), 0);
            EXPECT_EQ(num(answer().get(), "num"), 50);
        } else {
            EXPECT_EQ(str(a.get(), "t"), "syncRoomListDone");
            EXPECT_EQ(num(a.get(), "sum"), 250);
            EXPECT_EQ(str(a.get(), "mac"), kHomeMac);
        }
    }
    {
        auto lk = product_devlist_lock();
        const auto &rooms = product_get_host_list()->roomlist;
        EXPECT_STREQ(rooms[199].name, "room199");
        EXPECT_EQ(rooms[199].sId, 199u);
        // The room's id is kept: group control and user pairing look rooms up by it.
        EXPECT_EQ(rooms[0].id, 1000u);
        EXPECT_EQ(rooms[199].id, 1199u);
    }
    // The lookup goes by stored id: 1150 belongs to room 150, whose sId is 150.
    EXPECT_EQ(roomId_to_sId(1150), 150);
    EXPECT_TRUE(log.contains("room table full (200 rooms), 50 rooms not stored"));
    ASSERT_TRUE(testkit::eventually([] { return !events_of(TAVO_EVENT_ROOMLIST).empty(); }));
    // The ROOMLIST event carries the stored table as a JSON array of 200 rooms, in the order they
    // were received.
    auto table = parse(events_of(TAVO_EVENT_ROOMLIST).front());
    EXPECT_EQ(cJSON_GetArraySize(table.get()), 200);
    EXPECT_EQ(num(cJSON_GetArrayItem(table.get(), 7), "id"), 1007);

    // An id that is no room (negative, fractional) refuses the page whole.
    for (const char *id : {"-1", "2.5", "4294967296"}) {
        EXPECT_EQ(run(std::string(R"({"t":"roomListPush","i":0,"sum":1,"roomList":[{"id":)") + id +
                          R"(,"sId":1,"name":"a"}]})",
                      app.get()),
                  -1)
            << id;
    }

    // A page with a name the table cannot hold is refused whole; the table stays as it was.
    const std::string long_name(130, 'x');
    EXPECT_EQ(
        run(R"({"t":"roomListPush","i":0,"sum":2,"roomList":[{"sId":1,"name":"a"},{"sId":2,"name":")" +
                long_name + "\"}]}",
            app.get()),
        -1);
    auto lk = product_devlist_lock();
    // Entry 0 still reads "room0", so the valid first room of the refused page was not written.
    EXPECT_STREQ(product_get_host_list()->roomlist[0].name, "room0");
}

TEST_F(ListTest, UpRoomInfoAddsTheWholeHomeRoomOnlyWhenMissingAndThereIsRoom) {
    // Each case is a room list and whether a whole-home entry should then appear at index n, just
    // after the list.
    struct Case {
        std::string list;
        bool whole_home_added;
    } cases[] = {
        {R"([{"id":11,"sId":1,"name":"hall"}])", true},
        {R"([{"id":0,"sId":0,"name":"home"},{"id":11,"sId":1,"name":"hall"}])", false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(run(R"({"t":"upRoomInfo","roomList":)" + c.list + "}", app.get()), 0);
        auto lk = product_devlist_lock();
        const auto &rooms = product_get_host_list()->roomlist;
        const size_t n = size_t(cJSON_GetArraySize(parse(c.list).get()));
        // With no id-0 room in the list, the whole-home room is appended at index 1. When the list
        // already has one, index 2 stays empty.
        EXPECT_EQ(std::string(rooms[n].name) == TAVO_WHOLE_HOME_ROOM, c.whole_home_added) << c.list;
        if (!c.whole_home_added) {
            EXPECT_EQ(rooms[n].name[0], '\0');
        }
    }
    std::string full;
    for (int k = 1; k <= 200; ++k)
        full += (k == 1 ? "" : ",") + std::string(R"({"id":)") + std::to_string(k) +
                R"(,"sId":1,"name":"r"})";
    // A full 200-room list leaves no free slot, so entry 199 keeps the last room from the list.
    ASSERT_EQ(run(R"({"t":"upRoomInfo","roomList":[)" + full + "]}", app.get()), 0);
    {
        auto lk = product_devlist_lock();
        EXPECT_STREQ(product_get_host_list()->roomlist[199].name, "r");
    }
    // One HTTP_ROOM event per upRoomInfo makes 3 events; the first array has 2 entries, hall plus
    // the appended whole-home room.
    ASSERT_TRUE(testkit::eventually([] { return events_of(TAVO_EVENT_HTTP_ROOM).size() == 3; }));
    EXPECT_EQ(cJSON_GetArraySize(parse(events_of(TAVO_EVENT_HTTP_ROOM)[0]).get()), 2);
}

// ---------------------------------------------------------------- scenes

TEST_F(ListTest, SceneCreateIsPublishedAndItsAnswerPreparedForTheApp) {
    const std::string create =
        R"({"t":"sceneSinglepush","oper":0,"type":1,"requestId":"req-1","scene":{"n":"s"}})";
    // The app gets res 200 at once; the create request goes out as a single bus frame carrying the
    // app's requestId as reqId.
    ASSERT_EQ(run(create, app.get()), 0);
    EXPECT_EQ(num(answer().get(), "res"), 200);
    auto bus = published("bus ");
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_NE(bus[0].find(R"("topic":"scene/create/scene")"), std::string::npos) << bus[0];
    EXPECT_NE(bus[0].find(R"("reqId":"req-1")"), std::string::npos) << bus[0];
    ASSERT_EQ(run(create, app.get()), 0);
    // The second create publishes again but does not subscribe again, so the answer topic appears
    // only once.
    EXPECT_EQ(subscribed, std::vector<std::string>{"scene/create/resp"});

    // Wraps a plaintext answer {reqId, r, sceneId 7, lumasetId 3} in the host's message envelope,
    // as the scene answer handlers receive it.
    auto answer_env = [](const std::string &req_id, int r) {
        std::string inner = std::string(R"({"mac":")") + kHomeMac +
                            R"(","sub":"","mid":"","plaintext":{"reqId":")" + req_id + R"(","r":)" +
                            std::to_string(r) + R"(,"sceneId":7,"lumasetId":3}})";
        return event_msg_package_aseemble("lumaset", 1, kHomeMac, 0, inner.c_str());
    };
    ASSERT_EQ(scene_create_resp("scene/create/resp", answer_env("req-1", 200).c_str()), 0)
        << log.text();
    // The answer is stored for the app as sceneSingleSetRes and passed to scene_reply once.
    auto res = parse(app_data());
    ASSERT_TRUE(res) << app_data();
    EXPECT_EQ(str(res.get(), "t"), "sceneSingleSetRes");
    EXPECT_EQ(num(res.get(), "sceneid"), 7);
    EXPECT_EQ(num(res.get(), "res"), 200);
    EXPECT_EQ(num(res.get(), "lumasetId"), 3);
    EXPECT_EQ(str(res.get(), "requestId"), "req-1");
    ASSERT_EQ(scene_replies.size(), 1u);
    // The sceneSingleSetRes builder rebuilds the reply from the answer already stored, with
    // sceneid 7.
    ASSERT_EQ(send("sceneSingleSetRes", app.get()), 0);
    EXPECT_EQ(num(answer().get(), "sceneid"), 7);

    // An answer to some other request is a failure for this one.
    ASSERT_EQ(scene_create_resp("scene/create/resp", answer_env("req-2", 200).c_str()), 0);
    res = parse(app_data());
    EXPECT_EQ(num(res.get(), "res"), 500);
    EXPECT_EQ(num(res.get(), "sceneid"), -1);

    // A request id longer than 30 characters is refused and not kept.
    const std::string long_id(31, 'q');
    ASSERT_EQ(run(R"({"t":"sceneSinglepush","oper":0,"type":1,"requestId":")" + long_id +
                      R"(","scene":{}})",
                  app.get()),
              0);
    EXPECT_EQ(num(answer().get(), "res"), 406);
    // Still 2 bus frames, from the two earlier creates: the refused request was not published.
    EXPECT_EQ(published("bus ").size(), 2u);
    ASSERT_EQ(scene_create_resp("scene/create/resp", answer_env(long_id, 200).c_str()), 0);
    EXPECT_EQ(num(parse(app_data()).get(), "res"), 500);
}

TEST_F(ListTest, SceneRequestsSubscribeForTheirAnswerBeforeTheyArePublished) {
    std::vector<std::string> order;
    auto h = recorders();
    // Both hooks append to one shared order vector, so the test can check that subscribe comes
    // before publish.
    h.scene_subscribe = [&](const char *topic, auto) {
        order.push_back(std::string("subscribe ") + topic);
        return 0;
    };
    h.bus_publish = [&](const std::string &frame) {
        order.push_back(frame.find("scene/create") != std::string::npos ? "publish create"
                                                                        : "publish delete");
        return 0;
    };
    tavo_list_hooks_set(h);
    ASSERT_EQ(
        run(R"({"t":"sceneSinglepush","oper":0,"type":1,"requestId":"c1","scene":{}})", app.get()),
        0);
    ASSERT_EQ(run(R"({"t":"sceneSinglepush","oper":1,"type":0,"requestId":"d1","scene":{},)"
                  R"("sceneid":4})",
                  app.get()),
              0);
    EXPECT_EQ(order, (std::vector<std::string>{"subscribe scene/create/resp", "publish create",
                                               "subscribe scene/delete/resp", "publish delete"}));
}

TEST_F(ListTest, SceneDeleteAndExecutionCheckAnswersReachTheApp) {
    auto env = [](const std::string &plain) {
        std::string inner = std::string(R"({"mac":")") + kHomeMac +
                            R"(","sub":"","mid":"","plaintext":)" + plain + "}";
        return event_msg_package_aseemble("lumaset", 1, kHomeMac, 0, inner.c_str());
    };
    // oper 1 is a delete; it is published to scene/delete/interactive after subscribing to
    // scene/delete/resp.
    ASSERT_EQ(run(R"({"t":"sceneSinglepush","oper":1,"type":0,"requestId":"d1","sceneid":12,
                     "scene":{}})",
                  app.get()),
              0);
    auto bus = published("bus ");
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_NE(bus[0].find(R"("topic":"scene/delete/interactive")"), std::string::npos);
    EXPECT_EQ(subscribed, std::vector<std::string>{"scene/delete/resp"});
    // A delete that failed is reported as failed, not as done.
    ASSERT_EQ(scene_delete_resp("scene/delete/resp",
                                env(R"({"reqId":"d1","r":500,"sceneId":12})").c_str()),
              0);
    auto res = parse(app_data());
    EXPECT_EQ(num(res.get(), "oper"), 1);
    EXPECT_EQ(num(res.get(), "sceneid"), -1);
    EXPECT_EQ(num(res.get(), "res"), 500);
    ASSERT_EQ(scene_delete_resp("scene/delete/resp",
                                env(R"({"reqId":"d1","r":200,"sceneId":12})").c_str()),
              0);
    res = parse(app_data());
    EXPECT_EQ(num(res.get(), "sceneid"), 12);
    EXPECT_EQ(num(res.get(), "res"), 200);

    // The check is published as plaintext on scene/checkExe. An answer lacking sceneId and canExe
    // returns -1; a complete one becomes CheckSceneExeRes in the app data.
    ASSERT_EQ(run(R"({"t":"CheckSceneExe","reqId":"c1","sceneId":4})", app.get()), 0);
    EXPECT_EQ(published("plain "),
              std::vector<std::string>{R"(plain scene/checkExe {"reqId":"c1","sceneId":4})"});
    EXPECT_EQ(scene_checkExe_resp("scene/checkExe/resp", env(R"({"reqId":"c1"})").c_str()), -1);
    ASSERT_EQ(scene_checkExe_resp("scene/checkExe/resp",
                                  env(R"({"reqId":"c1","sceneId":4,"canExe":1})").c_str()),
              0);
    res = parse(app_data());
    EXPECT_EQ(str(res.get(), "t"), "CheckSceneExeRes");
    EXPECT_EQ(num(res.get(), "canExe"), 1);
}

TEST_F(ListTest, SwitchBindPublishesOnlyBindTopicsOfRealMacs) {
    // Items typed "create" and a subMac holding "../" get 406 and are not published; only the bind
    // on a plain mac goes to scene/bind/<mac>. With isWaitReq 0, switchBindRes follows at once.
    ASSERT_EQ(run(R"({"t":"switchBindPush","type":1,"requestId":"B1","isWaitReq":0,"config":[
                    {"type":"create","subMac":"resp","reqId":"x1"},
                    {"type":"bind","subMac":"../a4c1380f05","reqId":"x2"},
                    {"type":"bind","subMac":"a4c1380f0501","reqId":"x3"}]})",
                  app.get()),
              0);
    EXPECT_EQ(published("mqtt "), std::vector<std::string>{"mqtt scene/bind/a4c1380f0501"});
    auto res = published("switchBindRes ");
    ASSERT_EQ(res.size(), 1u);
    // substr(14) drops the 14-character prefix "switchBindRes ".
    auto j = parse(res[0].substr(14));
    const cJSON *arr = cJSON_GetObjectItem(j.get(), "bindRes");
    ASSERT_EQ(cJSON_GetArraySize(arr), 3);
    EXPECT_EQ(num(cJSON_GetArrayItem(arr, 0), "r"), 406);
    EXPECT_EQ(num(cJSON_GetArrayItem(arr, 1), "r"), 406);
    EXPECT_EQ(num(cJSON_GetArrayItem(arr, 2), "r"), 200);
    EXPECT_EQ(str(j.get(), "requestId"), "B1");
}

TEST_F(ListTest, SwitchBindWaitsForItsAnswersAndRefusesTheSameRequestMeanwhile) {
    const std::string push = R"({"t":"switchBindPush","type":1,"requestId":"B2","isWaitReq":1,
        "config":[{"type":"bind","subMac":"a4c1380f0601","reqId":"k1"},
                  {"type":"unbind","subMac":"a4c1380f0602","reqId":"k2"}]})";
    // With isWaitReq 1, both items are published and no switchBindRes is sent until every item is
    // answered.
    ASSERT_EQ(run(push, app.get()), 0);
    EXPECT_EQ(published("mqtt ").size(), 2u);
    // The same requestId while the exchange is open returns -1 and publishes nothing more.
    EXPECT_EQ(run(push, app.get()), -1);
    EXPECT_TRUE(log.contains("json_reqId is same"));
    EXPECT_EQ(published("mqtt ").size(), 2u);
    EXPECT_TRUE(published("switchBindRes").empty());

    auto doc = [](const char *req) {
        return parse(std::string(R"({"plaintext":{"reqId":")") + req + R"(","r":200}})");
    };
    EXPECT_EQ(magic_bind_resp_payload_handle(doc("k1").get()), 0);
    EXPECT_TRUE(published("switchBindRes").empty());
    // An unbind answer without reqId returns -1 and does not end the exchange.
    EXPECT_EQ(magic_unbind_resp_payload_handle(parse(R"({"plaintext":{}})").get()), -1);
    // k2 was the last open item, so its answer publishes switchBindRes with both results.
    EXPECT_EQ(magic_unbind_resp_payload_handle(doc("k2").get()), 0);
    auto res = published("switchBindRes ");
    ASSERT_EQ(res.size(), 1u);
    auto j = parse(res[0].substr(14));
    EXPECT_EQ(str(j.get(), "requestId"), "B2");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(j.get(), "bindRes")), 2);
}

TEST_F(ListTest, SwitchBindAnswerArrivingBeforeTheLastItemLeftEndsTheExchange) {
    auto doc = [](const char *req) {
        return parse(std::string(R"({"plaintext":{"reqId":")") + req + R"(","r":200}})");
    };
    // The device answers the last item while the host is still publishing it.
    auto h = recorders();
    // Keeps the recording hook so the wrapper still records the topic before answering from inside
    // the publish.
    auto note = h.mqtt_publish;
    h.mqtt_publish = [&, note](const std::string &topic, const std::string &env) {
        note(topic, env);
        // Delivers k2's answer while the handler is still inside its publish call for that item.
        if (topic == "scene/unbind/a4c1380f0602") magic_unbind_resp_payload_handle(doc("k2").get());
        return 0;
    };
    tavo_list_hooks_set(h);
    const std::string push = R"({"t":"switchBindPush","type":1,"requestId":"B3","isWaitReq":1,
        "config":[{"type":"bind","subMac":"a4c1380f0601","reqId":"k1"},
                  {"type":"unbind","subMac":"a4c1380f0602","reqId":"k2"}]})";
    // Accepted before the exchange exists, yet it must not appear in B3's results.
    EXPECT_EQ(magic_bind_resp_payload_handle(doc("k1").get()), 0);  // a stale answer
    ASSERT_EQ(run(push, app.get()), 0);
    auto res = published("switchBindRes ");
    ASSERT_EQ(res.size(), 1u);
    auto j = parse(res[0].substr(14));
    EXPECT_EQ(str(j.get(), "requestId"), "B3");
    const cJSON *answers = cJSON_GetObjectItem(j.get(), "bindRes");
    ASSERT_EQ(cJSON_GetArraySize(answers), 1);  // only this exchange's answer
    EXPECT_EQ(str(cJSON_GetArrayItem(answers, 0), "reqId"), "k2");
    // The exchange ended: the identical request again is a new exchange, not a duplicate.
    tavo_list_hooks_set(recorders());
    EXPECT_EQ(run(push, app.get()), 0);
    EXPECT_FALSE(log.contains("json_reqId is same"));
}

TEST_F(ListTest, UpdownFlagGoesToKnownDevicesAndRefusesLongOrRepeatedIds) {
    tavo_subdev_fields f;
    std::snprintf(f.mac, sizeof f.mac, "a4c1380f0701");
    f.dev_type = DEV_TYPE_UDP;
    ASSERT_TRUE(product_add_subdev_to_host(&f));
    const std::string long_id(50, 'u');
    // A 50-character requestId gets r 406 in the direct answer, and nothing is published.
    ASSERT_EQ(run(R"({"t":"updownFlag","requestId":")" + long_id +
                      R"(","config":[{"sub":"a4c1380f0701","reqId":"r1"}]})",
                  app.get()),
              0);
    EXPECT_EQ(num(answer().get(), "r"), 406);
    EXPECT_TRUE(published("mqtt ").empty());

    const std::string ok = R"({"t":"updownFlag","requestId":"U1","config":[
        {"sub":"a4c1380f0701","reqId":"r1"},{"sub":"a4c1380f0799","reqId":"r2"}]})";
    // The known device is published to /jsonRequest/<host>/<sub>; the unknown one gets 404. Both
    // results go to the app data in config order.
    ASSERT_EQ(run(ok, app.get()), 0);
    EXPECT_EQ(published("mqtt "), std::vector<std::string>{std::string("mqtt /jsonRequest/") +
                                                           kHomeMac + "/a4c1380f0701"});
    auto res = parse(app_data());
    const cJSON *r = cJSON_GetObjectItem(res.get(), "r");
    ASSERT_EQ(cJSON_GetArraySize(r), 2) << app_data();
    EXPECT_EQ(num(cJSON_GetArrayItem(r, 0), "r"), 200);
    EXPECT_EQ(num(cJSON_GetArrayItem(r, 1), "r"), 404);
    // Repeating requestId U1 returns -1 and logs the repeated id.
    EXPECT_EQ(run(ok, app.get()), -1);
    EXPECT_TRUE(log.contains("updown info  reqid is same"));
}

TEST_F(ListTest, SceneTagExtrasListOfflineDevicesInTheirForm) {
    struct Dev {
        const char *mac;
        dev_type_t type;
        uint8_t online;
    } devs[] = {{"a4c1380f0801", DEV_TYPE_UDP, 0},
                {"a4c1380f0802", DEV_TYPE_CAN, 0},
                {"a4c1380f0803", DEV_TYPE_CAN, 1},
                {"a4c1380f0804", DEV_TYPE_HOST, 0}};
    // Two offline devices (UDP, CAN), one online CAN device and one offline HOST record.
    for (const auto &d : devs) {
        tavo_subdev_fields f;
        std::snprintf(f.mac, sizeof f.mac, "%s", d.mac);
        f.dev_type = d.type;
        f.online = d.online;
        ASSERT_TRUE(product_add_subdev_to_host(&f));
    }
    // Without "SceneTag" in opt there are no extras and nullptr is returned.
    EXPECT_EQ(tavo_sceneTag_extras_res(R"({"t":"cmd","opt":["Pow"],"p":[1]})"), nullptr);
    // The caller owns the returned object; json_ptr frees it.
    json_ptr extras(tavo_sceneTag_extras_res(R"({"t":"cmd","opt":["SceneTag"],"p":[3]})"),
                    cJSON_Delete);
    ASSERT_TRUE(extras);
    // Only the offline UDP and CAN devices are listed. The CAN entry is written <mac>@<host mac>;
    // online devices, the HOST record and the app record are left out.
    EXPECT_EQ(
        print_unformatted(extras.get()),
        std::string(R"({"dev":1,"offline":["a4c1380f0801","a4c1380f0802@)") + kHomeMac + "\"]}");
}

// ---------------------------------------------------------------- sync and configuration

TEST_F(ListTest, SyncPersistentPushesTheSelectedListAndRs485ConfigureIsSaved) {
    for (const char *mac : {"a4c1380f0901", "a4c1380f0902"}) {
        tavo_subdev_fields f;
        std::snprintf(f.mac, sizeof f.mac, "%s", mac);
        f.dev_type = DEV_TYPE_UDP;
        ASSERT_TRUE(product_add_subdev_to_host(&f));
    }
    // type 3 selects DEV_TYPE_UDP here. The ack counts the 2 UDP records, and a devListPush of
    // them is left in the app data.
    ASSERT_EQ(run(R"({"t":"syncPersistent","oper":1,"type":3})", app.get()), 0) << log.text();
    auto a = answer();
    EXPECT_EQ(str(a.get(), "t"), "syncPersistentAck");
    EXPECT_EQ(num(a.get(), "sum"), 2);
    {
        auto lk = product_devlist_lock();
        EXPECT_EQ(product_get_host_list()->t_syncPersistent, DEV_TYPE_UDP);
    }
    EXPECT_NE(app_data().find(R"("t":"devListPush")"), std::string::npos) << app_data();
    // oper 0 clears the selection back to DEV_TYPE_MAX.
    ASSERT_EQ(run(R"({"t":"syncPersistent","oper":0})", app.get()), 0);
    {
        auto lk = product_devlist_lock();
        EXPECT_EQ(product_get_host_list()->t_syncPersistent, DEV_TYPE_MAX);
    }

    // The configure object is written verbatim to the sandboxed config path, announced to the host
    // as "485Config upgrade" and answered r 200.
    ASSERT_EQ(run(R"({"t":"485Configure","configure":{"baud":9600}})", app.get()), 0);
    EXPECT_EQ(testkit::read_file(sb->path(TAVO_485_CONFIG_PATH)), R"({"baud":9600})");
    EXPECT_EQ(published("host "), std::vector<std::string>{"host 485Config upgrade"});
    EXPECT_EQ(num(parse(app_data()).get(), "r"), 200);

    // A configuration that could not be saved is not acknowledged as saved.
    std::filesystem::remove(sb->path(TAVO_485_CONFIG_PATH));
    // A directory at the file's path makes the save fail.
    std::filesystem::create_directories(sb->path(TAVO_485_CONFIG_PATH));
    // Clears any retry left from the first answer before the second request is handled.
    checkRes_send_retry_cansle();
    ASSERT_EQ(run(R"({"t":"485Configure","configure":{"baud":4800}})", app.get()), 0);
    EXPECT_EQ(num(parse(app_data()).get(), "r"), 500) << app_data();
    // A failed save is answered 500 and not announced to the host again.
    EXPECT_EQ(published("host ").size(), 1u);
}
