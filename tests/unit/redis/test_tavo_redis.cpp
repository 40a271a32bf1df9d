// The Redis status store against a real redis-server with a password, through the sandbox's
// host.lua: room reload, scene touches and their delayed fake statuses (time driven through the
// store's clock seam), scan bounds, and an unreachable or refusing server.
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/tavo_aes.h"
#include "core/tavo_clock.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "device/tavo_devlist.h"
#include "link/tavo_cloud.h"
#include "mqtt/local_mqtt_event.h"
#include "redis/tavo_redis.h"
#include "redis_client.h"
#include "testkit/brokers.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

// The password the per-test redis-server requires. SetUp writes it into tavo_params.json so the
// store reads it through product_set_redispsw; UnreachableOrRefusingServerGivesMinusOne replaces
// it to get a refusal.
constexpr const char *kPassword = "r3dis-Pw";
// Set as the host MAC. It reappears in every fake-status topic "/fakeStatus/<home>/<device>" and
// as the envelope's "cid".
constexpr const char *kHomeMac = "001AB60400000042";
// The home key set in SetUp; inner() decrypts the "pack" of a publication with the same key.
constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";
// Registered in SetUp as a registered lumaset of model 64000, so every test starts with this one
// light. kLight2 is added only by the scene-item test, as the target of a task.
constexpr const char *kLight = "a4c1380f0101";
constexpr const char *kLight2 = "a4c1380f0102";

std::mutex g_mu;
std::vector<std::string> g_room_events;  // texts of event 4124

// An event number sent only by TearDown; record_event raises g_drained when it is handled, which
// shows the loop got past everything queued before it.
constexpr uint32_t kDrained = 0xFFFFFFu;
std::atomic<bool> g_drained{false};

// The handler given to tavo_event_loop_init, run on the loop's thread. For room events it takes
// ownership of ctx as a heap std::string and deletes it on return; a null ctx is recorded as empty
// text. The ctx of other events is not touched.
int record_event(uint32_t event, void *ctx) {
    if (event == kDrained) g_drained = true;
    if (event == TAVO_EVENT_HTTP_ROOM) {
        std::unique_ptr<std::string> text(static_cast<std::string *>(ctx));
        std::lock_guard lk(g_mu);
        g_room_events.push_back(text ? *text : "");
    }
    return 0;
}

// One call of the publish hook. `at` is the fixture clock when it was published, or 0 in tests
// that run on the host's clocks.
struct published {
    std::string topic, payload;
    int64_t at;
};

// Reads total_connections_received from INFO stats; stol stops at the line end after the digits.
// It returns -1 when the field is absent, including the empty reply of an unreachable server. Each
// call opens one connection itself, so the call counts toward the value it reads.
long connections_received(int port) {
    const std::string info = redis_cmd(port, kPassword, {"INFO", "stats"});
    const std::string key = "total_connections_received:";
    size_t at = info.find(key);
    return at == std::string::npos ? -1 : std::stol(info.substr(at + key.size()));
}

// Each test gets its own sandbox, a password-protected redis-server on its own port, a log capture
// and a fake millisecond clock that starts at 1,000,000. SetUp must run in the order written:
// params file, flash, identity, devices, event loop, hooks, push thread.
class RedisStore : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        // The store finds the server through these variables; the port changes with each test's
        // server.
        setenv("TAVO_REDIS_HOST", "127.0.0.1", 1);
        setenv("TAVO_REDIS_PORT", std::to_string(redis.port()).c_str(), 1);
        // Written before tavo_flash_init so that product_set_redispsw picks the password up; the
        // ASSERT_STREQ confirms it did.
        testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"),
                            std::string(R"({"t":"params","redisPsw":")") + kPassword + "\"}");
        ASSERT_EQ(tavo_flash_init(), 0);
        product_set_redispsw();
        ASSERT_STREQ(product_get_redispsw(), kPassword);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        product_devlist_reset();
        add_device(kLight, "64000", DEV_TYPE_LUMASET);
        ASSERT_EQ(tavo_event_loop_init(record_event), 0);
        tavo_redis_hooks h;
        // The push thread reads the same atomic, so tests move time only through `clock` and
        // advance_to.
        h.now_ms = [this] { return clock.load(); };
        // Runs on the push thread, hence the lock on g_mu; it stamps each publication with the
        // fake time at which it went out.
        h.publish = [this](const char *topic, const std::string &payload) {
            std::lock_guard lk(g_mu);
            pubs.push_back({topic, payload, clock.load()});
            return 0;
        };
        tavo_redis_hooks_set(h);
        // Started only after the hooks are in place, so the thread never sees the default clock or
        // publisher.
        ASSERT_EQ(false_status_push_thread(), 0);
    }
    void TearDown() override {
        // The thread stops before the hooks are cleared, so no publication reaches the lambdas,
        // which capture this fixture, after TearDown.
        false_status_push_stop();
        tavo_redis_hooks_set({});
        // Events still queued would be dropped with what they own: let the loop reach a marker.
        g_drained = false;
        // When the send fails nothing was queued, and there is no marker to wait for.
        if (tavo_event_loop_send(kDrained, nullptr) == 0) {
            EXPECT_TRUE(testkit::eventually([] { return g_drained.load(); }));
        }
        tavo_event_loop_deinit();
    }

    // strcpy into the fixed fields: callers pass 12-character MACs and short model ids.
    // ASSERT_TRUE fails here and returns only from this helper; the test goes on.
    static void add_device(const char *mac, const char *mid, dev_type_t type,
                           register_flag_t reg = SERVER_REGISTERED) {
        tavo_subdev_fields f;
        std::strcpy(f.mac, mac);
        std::strcpy(f.mid, mid);
        f.dev_type = type;
        f.f_register = reg;
        ASSERT_TRUE(product_add_subdev_to_host(&f));
    }
    // Each write goes through a fresh client connection and must be answered "OK".
    void set(const std::string &key, const std::string &value) {
        ASSERT_EQ(redis_cmd(redis.port(), kPassword, {"SET", key, value}), "OK");
    }
    // A scene "scene<id>" whose items are given as JSON texts.
    void scene(int id, const std::vector<std::string> &items) {
        // Joins the items with commas. Example: scene(7, {item(kLight, "[\"Switch\"]", "[1]")})
        // stores under "scene7" the text
        // {"sub_scenes":[{"FakeId":7,"SceneItems":[{"CmdPlaintext":{"sub":"a4c1380f0101","opt":["Switch"],"p":[1]}}]}]}.
        std::string list;
        for (const auto &i : items) list += (list.empty() ? "" : ",") + i;
        set("scene" + std::to_string(id), R"({"sub_scenes":[{"FakeId":)" + std::to_string(id) +
                                              R"(,"SceneItems":[)" + list + "]}]}");
    }
    // opt and p are pasted in as raw JSON. With task_sub, ,"task":{"subId":"<task_sub>"} follows
    // the closed CmdPlaintext, and the last "}" closes the item.
    static std::string item(const char *sub, const std::string &opt, const std::string &p,
                            const char *task_sub = nullptr) {
        std::string s = std::string(R"({"CmdPlaintext":{"sub":")") + sub + R"(","opt":)" + opt +
                        R"(,"p":)" + p + "}";
        if (task_sub) s += std::string(R"(,"task":{"subId":")") + task_sub + "\"}";
        return s + "}";
    }
    int touch(const std::string &doc) {
        // Text that fails to parse reaches the handler as null, the same as the explicit nullptr
        // case.
        tavo_cjson_ptr j(cJSON_Parse(doc.c_str()));
        return scene_touch_status_push_handle(j.get());
    }
    // Moves the clock and lets the push thread look at it.
    void advance_to(int64_t ms) {
        // The time is stored before the wake, so the woken thread already sees the new value.
        clock = ms;
        false_status_push_wake();
    }
    // Copies under g_mu, because the push thread appends to pubs at the same time.
    std::vector<published> got() {
        std::lock_guard lk(g_mu);
        return pubs;
    }
    // The inner object of a publication.
    static tavo_cjson_ptr inner(const published &p) {
        // Gives null when the payload is not JSON, has no string "pack", or fails to decrypt or
        // parse; callers ASSERT_TRUE on the result.
        tavo_cjson_ptr env(cJSON_Parse(p.payload.c_str()));
        const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
        auto plain = pack ? tavo_aes_decrypt_str(kHomeKey, pack) : std::nullopt;
        return tavo_cjson_ptr(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    }
    // Prints the member unformatted: strings keep their quotes ("\"0\"") and numbers do not ("0"),
    // which the expectations rely on.
    static std::string member(const cJSON *o, const char *name) {
        return print_unformatted(cJSON_GetObjectItem(o, name));
    }
    std::vector<std::string> room_events() {
        std::lock_guard lk(g_mu);
        return g_room_events;
    }

    // Built afresh for every test; the server is constructed with the password that SetUp hands to
    // the store.
    testkit::Sandbox sb;
    testkit::RedisServer redis{kPassword};
    testkit::LogCapture log;
    std::atomic<int64_t> clock{1'000'000};
    std::vector<published> pubs;
};

// Of the nine keys only room1, room4 and room5 are complete. room2 (no fake_id) and room3 (text
// fake_id) give the two "null" lines, and room6..room9 give the four whole-number refusals. scene9
// does not match the room scan.
TEST_F(RedisStore, RoomReloadSkipsIncompleteRoomsAndPublishesTheTable) {
    set("room1", R"({"room_name":"Kitchen","fake_id":3,"room_id":1001})");
    set("room2", R"({"room_name":"Attic","room_id":1002})");               // no "fake_id"
    set("room3", R"({"room_name":"Hall","fake_id":"4","room_id":1003})");  // text id
    set("room4", R"({"room_name":"Bath","fake_id":5,"room_id":1004})");
    set("scene9", R"({"room_name":"not a room","fake_id":9,"room_id":9})");
    // Cut to 127 bytes, never inside a character ('é' would straddle the cut).
    set("room5", R"({"room_name":")" + std::string(126, 'x') + "\xc3\xa9tail" +
                     R"(","fake_id":6,"room_id":1005})");
    // Negative, fractional or too large ids name no room: refused, never converted.
    set("room6", R"({"room_name":"Cellar","fake_id":7,"room_id":-1})");
    set("room7", R"({"room_name":"Loft","fake_id":-3,"room_id":1007})");
    set("room8", R"({"room_name":"Porch","fake_id":2.5,"room_id":1008})");
    set("room9", R"({"room_name":"Shed","fake_id":9,"room_id":4294967296})");
    // Skipped rooms do not make the reload fail.
    ASSERT_EQ(get_roomlist_from_reids(), 0);
    EXPECT_EQ(log.count("json_name or json_id or json_sid is null"), 2);
    EXPECT_EQ(log.count("with an id that is no whole number"), 4);

    std::set<std::string> table;
    {
        auto lk = product_devlist_lock();
        const auto &rooms = product_get_host_list()->roomlist;
        // Scan order is not fixed, so the first three slots are compared as a set. Slot 3 must be
        // empty: each skipped room leaves no hole.
        for (size_t i = 0; i < 3; ++i)
            table.insert(std::string(rooms[i].name) + ":" + std::to_string(rooms[i].id) + ":" +
                         std::to_string(rooms[i].sId));
        EXPECT_EQ(rooms[3].name[0], '\0');
    }
    EXPECT_EQ(table, (std::set<std::string>{"Kitchen:1001:3", "Bath:1004:5",
                                            std::string(126, 'x') + ":1005:6"}));

    // The room event is delivered on the loop's thread, after the reload returns.
    ASSERT_TRUE(testkit::eventually([&] { return room_events().size() == 1; }));
    tavo_cjson_ptr list(cJSON_Parse(room_events()[0].c_str()));
    ASSERT_EQ(cJSON_GetArraySize(list.get()), 3);
    std::set<std::string> sent;
    const cJSON *o;
    cJSON_ArrayForEach(o, list.get()) sent.insert(print_unformatted(o));
    EXPECT_EQ(sent,
              (std::set<std::string>{
                  R"({"id":1001,"sId":3,"name":"Kitchen"})", R"({"id":1004,"sId":5,"name":"Bath"})",
                  R"({"id":1005,"sId":6,"name":")" + std::string(126, 'x') + "\"}"}));
}

TEST_F(RedisStore, RoomReloadReplacesTheOldTableAndStopsAt200Rooms) {
    {
        auto lk = product_devlist_lock();
        // Any slot, reduced modulo the table size so it stays in range. The reload must clear it
        // along with the rest.
        std::strcpy(product_get_host_list()->roomlist[250 % TAVO_ROOM_MAX].name, "stale");
    }
    // 230 rooms, more than the table holds: the reload fills every slot, logs the overflow and
    // publishes exactly TAVO_ROOM_MAX entries.
    for (int i = 0; i < 230; ++i)
        set("room" + std::to_string(i), R"({"room_name":"r)" + std::to_string(i) +
                                            R"(","fake_id":)" + std::to_string(i) +
                                            R"(,"room_id":)" + std::to_string(5000 + i) + "}");
    ASSERT_EQ(get_roomlist_from_reids(), 0);
    EXPECT_TRUE(log.contains("more than 200 rooms, the rest ignored"));
    auto lk = product_devlist_lock();
    int filled = 0;
    for (const auto &r : product_get_host_list()->roomlist) {
        filled += r.name[0] != '\0';
        EXPECT_STRNE(r.name, "stale");
    }
    EXPECT_EQ(filled, TAVO_ROOM_MAX);
    ASSERT_TRUE(testkit::eventually([&] { return room_events().size() == 1; }));
    tavo_cjson_ptr list(cJSON_Parse(room_events()[0].c_str()));
    EXPECT_EQ(cJSON_GetArraySize(list.get()), TAVO_ROOM_MAX);
}

// The local applications' own search script takes no keys and the arguments (0, cursor, pattern);
// this one refuses any other form.
TEST_F(RedisStore, RoomReloadCallsTheScriptWithZeroCursorAndPattern) {
    // A stricter search script: it refuses any call other than no keys and (0, cursor, pattern),
    // and with COUNT 2 five rooms usually take several steps. Each step answers {next cursor, JSON
    // array of the values}. All five rooms arrive only if the store keeps calling with the
    // returned cursor until it gets "0".
    testkit::write_file(sb.path(TAVO_REDIS_SCRIPT), R"(
if #KEYS ~= 0 or #ARGV ~= 3 or ARGV[1] ~= "0" then return redis.error_reply("bad call") end
local step = redis.call("SCAN", ARGV[2], "MATCH", ARGV[3], "COUNT", 2)
local out = {}
for _, k in ipairs(step[2]) do out[#out + 1] = redis.call("GET", k) end
return { step[1], "[" .. table.concat(out, ",") .. "]" }
)");
    for (int i = 1; i <= 5; ++i)
        set("room" + std::to_string(i), R"({"room_name":"r)" + std::to_string(i) +
                                            R"(","fake_id":)" + std::to_string(i) +
                                            R"(,"room_id":)" + std::to_string(100 + i) + "}");
    ASSERT_EQ(get_roomlist_from_reids(), 0) << log.text();
    int filled = 0;
    {
        auto lk = product_devlist_lock();
        for (const auto &r : product_get_host_list()->roomlist) filled += r.name[0] != '\0';
    }
    EXPECT_EQ(filled, 5) << log.text();
}

// Scripts that misbehave end the scan without spinning or reading what is not there; the room
// table stays as it was and no room list is published.
TEST_F(RedisStore, ScanEndsOnMalformedRepliesAndEndlessCursors) {
    // Each script breaks the reply differently: a cursor that never reaches "0", too few or too
    // many elements, a string instead of an array, a cursor that is not a number, and an error
    // reply. Each case must end the scan with -1 and its own warning.
    struct Case {
        const char *script;
        const char *warning;
    } cases[] = {
        {"return {'7', '[]'}", "scan of room* gave up after 1000 steps"},
        {"return {'0'}", "search script answered type 2 with 1 elements"},
        {"return {'0', '[]', 'x'}", "search script answered type 2 with 3 elements"},
        {"return 'oops'", "search script answered type 1"},
        {"return {'abc', '[]'}", "search script answered no cursor"},
        {"return redis.error_reply('broken')", "Error: ERR broken"},
    };
    {
        // A known room that a failed scan must leave in place, with the next slot still empty.
        auto lk = product_devlist_lock();
        auto &kept = product_get_host_list()->roomlist[0];
        std::strcpy(kept.name, "Kitchen");
        kept.id = 1001;
        kept.sId = 3;
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        // Each case replaces the script file, and clearing the log keeps the warnings of earlier
        // cases from matching.
        testkit::write_file(sb.path(TAVO_REDIS_SCRIPT), c.script);
        log.clear();
        EXPECT_EQ(get_roomlist_from_reids(), -1);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
        EXPECT_TRUE(log.contains("room scan failed: room table kept"));
        auto lk = product_devlist_lock();
        const auto &rooms = product_get_host_list()->roomlist;
        EXPECT_STREQ(rooms[0].name, "Kitchen");
        EXPECT_EQ(rooms[0].id, 1001u);
        EXPECT_EQ(rooms[1].name[0], '\0');
    }
    // No failing case may publish a room list.
    EXPECT_TRUE(room_events().empty());
}

TEST_F(RedisStore, UnreachableOrRefusingServerGivesMinusOne) {
    scene(7, {item(kLight, R"(["Switch"])", "[1]")});
    // Wrong password.
    testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"),
                        R"({"t":"params","redisPsw":"wrong"})");
    // Reinitialising flash makes product_set_redispsw read the wrong password, so AUTH fails
    // before any command.
    ASSERT_EQ(tavo_flash_init(), 0);
    product_set_redispsw();
    EXPECT_EQ(get_roomlist_from_reids(), -1);
    EXPECT_TRUE(log.contains("AUTH failed: WRONGPASS"));
    EXPECT_TRUE(log.contains("redis_handle is null"));
    EXPECT_EQ(touch(R"({"subSceneID":7})"), -1);
    // Server down.
    redis.stop();
    log.clear();
    EXPECT_EQ(get_roomlist_from_reids(), -1);
    EXPECT_TRUE(log.contains("Connection error: Connection refused"));
    EXPECT_EQ(touch(R"({"subSceneID":7})"), -1);
    EXPECT_EQ(false_status_pending(), 0u);
    EXPECT_TRUE(room_events().empty());
}

TEST_F(RedisStore, DefaultScenesContactNoServer) {
    // Scene 2 through "subSceneID" and 1 through "linksceneid" are handled as default scenes: the
    // touch succeeds and logs "default scene need ignore". The connection count rises by exactly
    // the one INFO connection that reads it.
    scene(2, {item(kLight, R"(["Switch"])", "[1]")});
    for (const char *doc : {R"({"subSceneID":2})", R"({"linksceneid":1})"}) {
        const long before = connections_received(redis.port());
        EXPECT_EQ(touch(doc), 0);
        // Only the test's own INFO connection came in between.
        EXPECT_EQ(connections_received(redis.port()), before + 1) << doc;
    }
    EXPECT_EQ(log.count("default scene need ignore"), 2);
    EXPECT_EQ(false_status_pending(), 0u);
    // The script is still required.
    std::remove(sb.path(TAVO_REDIS_SCRIPT).c_str());
    EXPECT_EQ(touch(R"({"subSceneID":2})"), -1);
    EXPECT_TRUE(log.contains("Couldn't open file -->"));
}

TEST_F(RedisStore, SecondTouchWithin3sReplacesTheFirstAndLeaves3sAfterIt) {
    // Timeline: scene 10 touched at 1,000,000 would be due 3 s later at 1,003,000. Scene 11 at
    // 1,002,000 replaces it for the same light and is due at 1,005,000. One status is pending,
    // nothing goes out at 1,004,999, and at 1,005,000 scene 11's values go out: Switch 0 without
    // Bright.
    scene(10, {item(kLight, R"(["Switch","Bright"])", "[1,80]")});
    scene(11, {item(kLight, R"(["Switch"])", "[0]")});
    clock = 1'000'000;
    ASSERT_EQ(touch(R"({"subSceneID":10})"), 0);
    advance_to(1'002'000);
    ASSERT_EQ(touch(R"({"linksceneid":11})"), 0);
    EXPECT_TRUE(log.contains("device a4c1380f0101 status isreplaced"));
    EXPECT_EQ(false_status_pending(), 1u);
    advance_to(1'003'000);  // the first touch's due time passes: nothing
    advance_to(1'004'999);
    advance_to(1'005'000);
    ASSERT_TRUE(testkit::eventually([&] { return got().size() == 1; }));
    EXPECT_TRUE(log.wait_for("fasle status remaining num is 0"));
    const auto p = got();
    ASSERT_EQ(p.size(), 1u);
    // The publication carries the exact fake time it became due, not a later tick.
    EXPECT_EQ(p[0].at, 1'005'000);
    EXPECT_EQ(p[0].topic, std::string("/fakeStatus/") + kHomeMac + "/" + kLight);
    tavo_cjson_ptr env(cJSON_Parse(p[0].payload.c_str()));
    EXPECT_EQ(member(env.get(), "cid"), std::string("\"") + kHomeMac + "\"");
    // The envelope's "tcid" is the text "0" and its "i" the number 0, as member() prints them.
    EXPECT_EQ(member(env.get(), "tcid"), "\"0\"");
    EXPECT_EQ(member(env.get(), "t"), "\"pack\"");
    EXPECT_EQ(member(env.get(), "i"), "0");
    auto in = inner(p[0]);
    ASSERT_TRUE(in);
    EXPECT_EQ(print_unformatted(in.get()),
              R"({"cols":["Switch"],"dat":[0],"mac":"a4c1380f0101","mid":"64000","r":200,)"
              R"("t":"dat","fakeStatus":1})");
}

TEST_F(RedisStore, DeletedDeviceIsDroppedAtItsDueTime) {
    // The status stays pending after the device is removed and is dropped only at its due time,
    // with "dev_list is null" and no publication.
    scene(12, {item(kLight, R"(["Switch"])", "[1]")});
    ASSERT_EQ(touch(R"({"subSceneID":12})"), 0);
    ASSERT_EQ(false_status_pending(), 1u);
    ASSERT_EQ(product_delete_subdev_form_host(kLight), 0);
    // Reading the atomic clock here gives the touch time plus the store's delay, the moment the
    // status falls due.
    advance_to(clock + TAVO_FAKE_STATUS_DELAY_MS);
    ASSERT_TRUE(log.wait_for("dev_list is null"));
    EXPECT_TRUE(log.wait_for("fasle status remaining num is 0"));
    EXPECT_EQ(false_status_pending(), 0u);
    EXPECT_TRUE(got().empty());
}

// Which items of a scene become fake statuses, and as what.
TEST_F(RedisStore, SceneItemsBecomeFakeStatusesOfRegisteredLights) {
    // Beside kLight: a curtain model whose CurPercent is published as OpenPercent, a switch model
    // whose status goes to its task's device (kLight2), an excluded model, a non-light type and an
    // unregistered light. None of the last three yields a publication.
    add_device("c0ffee000001", "44338", DEV_TYPE_LUMASET);  // curtain: CurPercent -> OpenPercent
    add_device("c0ffee000002", "58854", DEV_TYPE_LUMASET);  // switch: its task's device
    add_device("c0ffee000003", "44682", DEV_TYPE_LUMASET);  // excluded model
    add_device("c0ffee000004", "60001", DEV_TYPE_UDP);      // not a light
    add_device("c0ffee000005", "64000", DEV_TYPE_LUMASET, SERVER_UNREGISTER);
    add_device(kLight2, "64000", DEV_TYPE_LUMASET);
    // 1100 characters in one value cannot fit the 1024-byte buffer, so this kLight item is
    // skipped. kLight's status comes from the item that names it only through its task.
    const std::string big(1100, 'x');
    scene(20, {
                  item("c0ffee000001", R"(["CurPercent","Mode"])", "[40,1]"),
                  item("c0ffee000002", R"(["Switch"])", "[1]", kLight2),
                  item("c0ffee000003", R"(["Switch"])", "[1]"),
                  item("c0ffee000004", R"(["Switch"])", "[1]"),
                  item("c0ffee000005", R"(["Switch"])", "[1]"),
                  R"({"task":{"subId":"a4c1380f0101"},"CmdPlaintext":{"opt":["Bright"],"p":[5]}})",
                  R"({"task":{"subId":"a4c1380f0101"}})",
                  R"({"CmdPlaintext":{"opt":["Switch"],"p":[1]}})",
                  item(kLight, R"(["Text"])", "[\"" + big + "\"]"),
              });
    set("scene21", R"({"sub_scenes":[{"FakeId":"20"}]})");  // text id: not this scene
    ASSERT_EQ(touch(R"({"subSceneID":20})"), 0);
    EXPECT_TRUE(log.contains("start to push virtual lumaset status"));
    EXPECT_TRUE(log.contains("c0ffee000001 device [CurPercent] -> [OpenPercent]"));
    EXPECT_TRUE(log.contains("switch [c0ffee000002] change to [a4c1380f0102]"));
    EXPECT_TRUE(log.contains("json_cmd is null"));
    EXPECT_TRUE(log.contains("json_sub is null"));
    EXPECT_TRUE(log.contains("opt/p of a4c1380f0101 do not fit the 1024-byte buffer, skipped"));
    advance_to(clock + TAVO_FAKE_STATUS_DELAY_MS);
    // Three publications: curtain, redirected switch and kLight's Bright. Their order is not
    // fixed, hence the set.
    ASSERT_TRUE(testkit::eventually([&] { return got().size() == 3; }));
    std::set<std::string> seen;
    for (const auto &p : got()) {
        auto in = inner(p);
        ASSERT_TRUE(in);
        seen.insert(member(in.get(), "mac") + member(in.get(), "cols") + member(in.get(), "dat"));
    }
    EXPECT_EQ(seen, (std::set<std::string>{
                        R"("c0ffee000001"["OpenPercent","Mode"][40,1])",
                        R"("a4c1380f0102"["Switch"][1])",
                        R"("a4c1380f0101"["Bright"][5])",
                    }));

    log.clear();
    // An id with no scene, a document naming no scene id, and a null document each return -1.
    EXPECT_EQ(touch(R"({"subSceneID":404})"), -1);
    EXPECT_TRUE(log.contains("404 sceneId  not found"));
    EXPECT_EQ(touch(R"({"other":1})"), -1);
    EXPECT_EQ(scene_touch_status_push_handle(nullptr), -1);
    EXPECT_TRUE(log.contains("payload or plaintxt is null"));
}

// With nothing pending the thread waits without a time-out; a real wait of the specified delay
// ends with the publication.
TEST_F(RedisStore, DueTimesFollowTheMonotonicClockNotTheWallClock) {
    // Host clocks under test control: wall in epoch seconds, monotonic in milliseconds.
    std::atomic<time_t> wall{1'800'000'000};
    std::atomic<int64_t> mono{50'000'000};
    tavo_clock_set([&] { return wall.load(); }, [&] { return mono.load(); });
    // This hook set has no now_ms, so the store falls back to the host clocks installed just
    // above.
    tavo_redis_hooks h;
    h.publish = [this](const char *topic, const std::string &payload) {
        std::lock_guard lk(g_mu);
        pubs.push_back({topic, payload, 0});
        return 0;
    };
    tavo_redis_hooks_set(h);  // the host's own clocks
    scene(31, {item(kLight, R"(["Switch"])", "[1]")});
    ASSERT_EQ(touch(R"({"subSceneID":31})"), 0);
    // The time of day is set back an hour; three seconds pass.
    wall = wall - 3600;
    mono = mono + TAVO_FAKE_STATUS_DELAY_MS;
    false_status_push_wake();
    EXPECT_TRUE(testkit::eventually([&] { return got().size() == 1; }, 2s));
    false_status_push_stop();  // before the clocks it reads go away
    tavo_clock_set(nullptr, nullptr);
}

// No clock hook and no wake: the thread has to sleep until the due time by itself.
TEST_F(RedisStore, PushThreadWakesAtTheDueTimeOnItsOwn) {
    tavo_redis_hooks h;
    h.publish = [this](const char *topic, const std::string &payload) {
        std::lock_guard lk(g_mu);
        pubs.push_back({topic, payload, 0});
        return 0;
    };
    tavo_redis_hooks_set(h);  // wall clock
    scene(30, {item(kLight, R"(["Switch"])", "[1]")});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(touch(R"({"subSceneID":30})"), 0);
    ASSERT_TRUE(testkit::eventually([&] { return got().size() == 1; }, 10s));
    // Not published before the 3 s delay, with 100 ms of slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

}  // namespace
