/*
 * Tests the command dispatcher request_handle together with its command handlers and send
 * builders. The fixture stores a product record, home MAC and home key, empties the device list,
 * and installs hooks that only record their arguments in HookCalls. Each test feeds request_handle
 * either a JSON packet through run or a builder name through send. It then checks the return code,
 * the answer text and the key level chosen for it, the warnings in the captured log, and the
 * stored device or product state. Tests that need events posted by handlers start the event loop
 * with record_event, then post kMarker and wait for it, because events are taken in order.
 */
#include "command/tavo_handle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/tavo_event_loop.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "link/tavo_cloud.h"
#include "testkit/testkit.h"

namespace {

// Home MAC set in SetUp; UBind and connect answers echo it as "mac", and an upgrade is accepted
// only when its "mac" equals it.
constexpr const char *kHomeMac = "001AB60400000007";
// Home key set in SetUp; UBind answers to the app and to the central controller carry it as "key",
// and the app record is stored with it.
constexpr const char *kHomeKey = "HomeKey012345678";

// ---- events posted by the commands, taken by a recording event handler

std::mutex g_ev_mu;
// Every event taken by record_event, in the order taken. The event loop thread writes it and test
// threads read it, so every access holds g_ev_mu.
std::vector<std::pair<uint32_t, std::string>> g_events;

// For TAVO_EVENT_HTTP_DELDEVINFO the poster passes a heap std::string holding the MAC as ctx; this
// handler copies it and deletes it. Other events are stored with empty text and their ctx is left
// alone. It always returns 0.
int record_event(uint32_t event, void *ctx) {
    std::string text;
    if (event == TAVO_EVENT_HTTP_DELDEVINFO && ctx) {
        auto *mac = static_cast<std::string *>(ctx);
        text = *mac;
        delete mac;
    }
    std::lock_guard lk(g_ev_mu);
    g_events.emplace_back(event, text);
    return 0;
}

// An event id the tests post themselves; because events are taken in order, seeing it recorded
// proves that every event posted before it was already recorded.
constexpr uint32_t kMarker = 4097;

// Counts recorded events with this id under the lock, so it can be polled from testkit::eventually
// while the loop thread appends.
int events_named(uint32_t event) {
    std::lock_guard lk(g_ev_mu);
    int n = 0;
    for (const auto &e : g_events) n += e.first == event;
    return n;
}

// ---- a stand-in handler for the entries of other modules
int g_status_runs = 0;
// Registered for "status" by one test; counting runs shows whether a packet refused on key level
// still reached the handler.
int fake_status(cJSON *, request_data_t *data, tavo_subdev_list *) {
    ++g_status_runs;
    return request_reply_text(data, R"({"t":"statusRes"})", AES_KEY_TYPE_RANDOM);
}
// Answers with no key, so a test can see that the builder, not the dispatcher, picks the answer's
// rsp_key.
int fake_scan(request_data_t *data, tavo_subdev_list *) {
    return request_reply_text(data, R"({"t":"scan"})", AES_KEY_TYPE_NONE);
}

// Product record stored in SetUp. Later checks read its parts back: protocol_ver as "ver" in
// bleinfo, mid_str as "mid" in GnetOK, and homeHostMid_str as "mid" in UBindok and "homeMid" in
// homeBindOk. Each snprintf cuts at the field size and always ends the string.
tavo_dev_info_t startup_record() {
    tavo_dev_info_t info{};
    std::snprintf(info.hid, sizeof info.hid, "%s", "480215093316+QXR20K7V1.109.img");
    std::snprintf(info.default_key, sizeof info.default_key, "%s", "q7T2mV#9k4P!zR6w");
    std::snprintf(info.protocol_ver, sizeof info.protocol_ver, "%s", "V3.2.MF");
    std::snprintf(info.mid_str, sizeof info.mid_str, "%s", "47553");
    std::snprintf(info.homeHostMid_str, sizeof info.homeHostMid_str, "%s", "47553_01");
    std::snprintf(info.version, sizeof info.version, "%s", "1");
    return info;
}

// Builds the fields for product_add_subdev_to_host. snprintf cuts a text that is too long at the
// field size, and members not set here keep the values the type is constructed with; for example
// macId reads -1 in the login test.
tavo_subdev_fields fields(const char *mac, dev_type_t type, const char *mid, const char *key) {
    tavo_subdev_fields f;
    std::snprintf(f.mac, sizeof f.mac, "%s", mac);
    std::snprintf(f.mid, sizeof f.mid, "%s", mid);
    std::snprintf(f.key, sizeof f.key, "%s", key);
    f.dev_type = type;
    return f;
}

// What the hooks were asked to do.
struct HookCalls {
    // Each vector holds the arguments of one hook in call order. host_states and params hold
    // "name=value" text, and joins holds "ssid/psw".
    std::vector<std::string> resets, status_checks, ota_urls, joins, params, host_states;
    std::vector<std::pair<std::string, bool>> cmd_answers;
    std::vector<int> ble_states;
    // Call counts for the hooks that take no arguments.
    int retry_cancels = 0, onlinesub = 0, setinfo = 0, confirms = 0;
};

// Each test gets a fresh sandbox, log capture, request buffer and device list. Hooks capture this,
// so they are cleared again in TearDown.
class HandleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
        // Every step is an ASSERT, so a failing step ends SetUp and gtest skips the test body.
        ASSERT_EQ(tavo_flash_init(), 0);
        tavo_dev_info_t info = startup_record();
        ASSERT_EQ(product_set_info(&info), 0);
        ASSERT_EQ(tavo_mid_config_init(), 0);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        // Each test starts with no devices stored; several tests check devCnt or list sizes
        // against this empty start.
        product_devlist_reset();
        // The request task's request buffer; a small answer buffer, so long answers grow it.
        ASSERT_EQ(request_data_init(&req, 20480, 64), 0);
        // Hooks are installed before the log is cleared, so warned() sees only lines written by
        // the test body.
        install_hooks();
        log.clear();
    }
    void TearDown() override {
        // The installed lambdas capture this; clearing the hooks keeps the dispatcher from calling
        // into a destroyed fixture.
        tavo_handle_hooks_set({});
        // Only tests that called start_event_loop have a loop to stop.
        if (loop_running) tavo_event_loop_deinit();
        // The bleinfo test leaves timers scheduled; stopping the timer module keeps them from
        // reaching the next test.
        tavo_timer_deinit();
    }

    void install_hooks() {
        tavo_handle_hooks h;
        // Every hook records what it was given and reports success, so the handlers go on to their
        // answer paths.
        h.reset_command_send = [this](tavo_subdev_list *d) {
            calls.resets.push_back(d->mac);
            return 0;
        };
        h.status_check_send = [this](tavo_subdev_list *d) {
            calls.status_checks.push_back(d->mac);
            return 0;
        };
        h.bincmd_res = [this](const char *mac, bool ok) {
            calls.cmd_answers.emplace_back(mac, ok);
            return 0;
        };
        h.app_retry_cancel = [this] { ++calls.retry_cancels; };
        // The comma expression counts the call and then returns 0.
        h.onlinesub_publish = [this] { return ++calls.onlinesub, 0; };
        h.host_publish = [this](const char *c, const char *s, int) {
            calls.host_states.push_back(std::string(c) + "=" + s);
            return 0;
        };
        h.parameter_publish = [this](const char *c, const char *s, int) {
            calls.params.push_back(std::string(c) + "=" + s);
            return 0;
        };
        h.ota_start = [this](const char *url) {
            calls.ota_urls.push_back(url);
            return 0;
        };
        // Fixed MAC that the UBind answer to the app must carry as "lumasetMac".
        h.lumaset_mac = [] { return std::string("AABBCCDDEEFF"); };
        h.lumaset_setinfo = [this] { return ++calls.setinfo, 0; };
        h.wifi_join = [this](const char *ssid, const char *psw) {
            calls.joins.push_back(std::string(ssid) + "/" + psw);
            return 0;
        };
        h.wifi_connect_confirm = [this] { return ++calls.confirms, 0; };
        h.ble_state_set = [this](int s) { calls.ble_states.push_back(s); };
        // The dispatcher keeps its own copy of the set; tavo_handle_hooks_update later edits
        // single members of that copy in place.
        tavo_handle_hooks_set(std::move(h));
    }

    void start_event_loop() {
        // Every event posted after this point goes to record_event on the loop thread.
        ASSERT_EQ(tavo_event_loop_init(record_event), 0);
        loop_running = true;
    }

    // Hands a packet to request_handle the way the request task does.
    int run(const std::string &json, int key, tavo_subdev_list *dev,
            connect_type_t conn = SOCKET_CONNECT_TYPE_UDP) {
        // The packet must be shorter than the buffer, so that the zeroed byte after it ends the
        // string. A packet that is too long fails the test and returns -100, a value
        // request_handle is not expected to return.
        EXPECT_LT(json.size(), req.req_bufSize);
        if (json.size() >= req.req_bufSize) return -100;
        // Zeroing the whole buffer keeps the tail of a longer earlier packet from trailing after a
        // shorter one.
        std::memset(req.req_data, 0, req.req_bufSize);
        std::memcpy(req.req_data, json.data(), json.size());
        req.req_size = json.size();
        // DATA_TYPE_NEED_PARSE makes the dispatcher parse the text as JSON and pick the handler by
        // its "t" member.
        req.data_type = DATA_TYPE_NEED_PARSE;
        req.conn_type = conn;
        req.rsp_size = 12345;  // must be cleared by the dispatcher
        // The key level is taken as an int, so a test can pass a value outside the enum, such as
        // 7.
        return request_handle(&req, static_cast<aes_key_t>(key), dev);
    }
    // DATA_TYPE_ONLY_SEND makes the dispatcher treat the text as a builder name rather than a
    // packet. ctx reaches the builder unchanged; bleinfo reads an int through it. No size check is
    // made, so the name plus its terminator must fit req_data.
    int send(const std::string &name, tavo_subdev_list *dev, void *ctx = nullptr) {
        std::memcpy(req.req_data, name.c_str(), name.size() + 1);
        req.req_size = name.size();
        req.data_type = DATA_TYPE_ONLY_SEND;
        req.ctx = ctx;
        req.rsp_size = 12345;
        return request_handle(&req, AES_KEY_TYPE_RANDOM, dev);
    }

    // Uses rsp_size, not strlen, so the text is exactly what the dispatcher reported.
    std::string answer() const { return std::string(req.rsp_data, req.rsp_size); }
    // The answer parsed; the test fails when there is none.
    cJSON *reply() {
        EXPECT_GT(req.rsp_size, 0u);
        EXPECT_EQ(std::strlen(req.rsp_data), req.rsp_size);
        cJSON_Delete(parsed);
        parsed = cJSON_Parse(answer().c_str());
        EXPECT_NE(parsed, nullptr) << answer();
        return parsed;
    }
    std::string str(const char *key) {
        const cJSON *i = cJSON_GetObjectItemCaseSensitive(reply(), key);
        return cJSON_IsString(i) ? i->valuestring : "<none>";
    }
    // -9999 marks a missing or non-number member; no checked value is negative except wificon -1.
    double num(const char *key) {
        const cJSON *i = cJSON_GetObjectItemCaseSensitive(reply(), key);
        return cJSON_IsNumber(i) ? i->valuedouble : -9999;
    }
    bool has(const char *key) { return cJSON_GetObjectItemCaseSensitive(reply(), key) != nullptr; }
    // Matches lines tagged "[W]" that contain the text anywhere, so tests pass a distinctive
    // fragment of the message rather than the whole line.
    bool warned(const std::string &text) const {
        for (const auto &l : log.lines())
            if (l.find("[W]") != std::string::npos && l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Tests compare this file before and after a refused packet to show that nothing was
    // persisted.
    std::string params_text() const {
        return testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json"));
    }

    // Frees the last answer parsed by reply.
    ~HandleTest() override { cJSON_Delete(parsed); }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    // The request and answer buffers, sized in SetUp to 20480 and 64 bytes; tests check
    // rsp_bufSize to see the answer buffer grow.
    request_data_t req;
    HookCalls calls;
    cJSON *parsed = nullptr;
    // Set by start_event_loop, so TearDown stops only a loop that was started.
    bool loop_running = false;
};

// ==================================================================== dispatch

TEST_F(HandleTest, DispatchHonoursKeyLevelsAndMatchesNamesWithoutCase) {
    // An unstored record with the app's MAC; only its mac member is set before the dispatcher sees
    // it.
    tavo_subdev_list app;
    std::strcpy(app.mac, TAVO_APP_MAC);
    struct Case {
        const char *packet;
        int key;
        int result;
        const char *answer_t;  // null: no answer
    } cases[] = {
        {R"({"t":"ubind"})", AES_KEY_TYPE_DEFAULT, 0, "UBindok"},
        {R"({"t":"UBIND"})", AES_KEY_TYPE_RANDOM, 0, "UBindok"},
        {R"({"t":"UBind"})", AES_KEY_TYPE_NONE, -1, nullptr},  // level 1
        {R"({"t":"utm"})", AES_KEY_TYPE_RANDOM, 0, "resUtm"},
        {R"({"t":"Utm"})", AES_KEY_TYPE_DEFAULT, -1, nullptr},  // level 0
        {R"({"t":"Utm"})", 7, -1, nullptr},
        {R"({"t":"status"})", AES_KEY_TYPE_RANDOM, -1, nullptr},  // entry without handler yet
        {R"({"t":"noSuchCommand"})", AES_KEY_TYPE_RANDOM, -1, nullptr},
        {R"({"x":1})", AES_KEY_TYPE_RANDOM, -1, nullptr},
        {R"({"t":5})", AES_KEY_TYPE_RANDOM, -1, nullptr},
        {R"(not json)", AES_KEY_TYPE_RANDOM, -1, nullptr},
    };
    // UBind is accepted under the default and random keys and refused with none. Utm is accepted
    // under the random key only. An unknown level such as 7 is refused. A refused packet must
    // leave rsp_size at 0, which also proves the dispatcher cleared the 12345 run wrote.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(run(c.packet, c.key, &app), c.result);
        if (c.answer_t)
            EXPECT_EQ(str("t"), c.answer_t);
        else
            EXPECT_EQ(req.rsp_size, 0u);
    }
    // Each malformed packet must log its own warning; the one without "t" quotes the packet it
    // got.
    EXPECT_TRUE(warned("packet is err!"));
    EXPECT_TRUE(warned("packet have not 't' key! string -> {\"x\":1}"));

    // A null request gives -2, which is kept apart from the -1 of a refused packet.
    EXPECT_EQ(request_handle(nullptr, AES_KEY_TYPE_RANDOM, &app), -2);
}

// Later modules join the tables by name, at the entry's position and key level.
TEST_F(HandleTest, RegisteredHandlersAndBuildersJoinTheirEntries) {
    tavo_subdev_list dev;
    // "status" is in the table with no handler yet, so the dispatcher refuses it.
    EXPECT_EQ(run(R"({"t":"status"})", AES_KEY_TYPE_RANDOM, &dev), -1);
    ASSERT_EQ(request_handle_register("status", fake_status), 0);
    // The name is matched without case, so "STATUS" reaches the handler registered as "status".
    EXPECT_EQ(run(R"({"t":"STATUS"})", AES_KEY_TYPE_RANDOM, &dev), 0);
    EXPECT_EQ(str("t"), "statusRes");
    // Registering a handler leaves the entry's key level in place, so the default key is still
    // refused and the run count stays at 1.
    EXPECT_EQ(run(R"({"t":"status"})", AES_KEY_TYPE_DEFAULT, &dev), -1);  // level 0 kept
    EXPECT_EQ(g_status_runs, 1);
    // Only names already in the table can be registered; unknown names give -1 and a null name
    // gives -2.
    EXPECT_EQ(request_handle_register("nonsense", fake_status), -1);
    EXPECT_TRUE(warned("'nonsense' is not a command of the table"));
    EXPECT_EQ(request_handle_register(nullptr, fake_status), -2);

    // Builders follow the same rule: "scan" has no builder yet, so nothing is sent.
    EXPECT_EQ(send("scan", &dev), -1);
    EXPECT_EQ(req.rsp_size, 0u);
    ASSERT_EQ(request_send_register("scan", fake_scan), 0);
    EXPECT_EQ(send("SCAN", &dev), 0);
    EXPECT_EQ(answer(), R"({"t":"scan"})");
    // The answer keeps the key level the builder chose.
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_NONE);
    EXPECT_EQ(send("noSuchBuilder", &dev), -1);
    EXPECT_EQ(request_send_register("noSuchBuilder", fake_scan), -1);
}

// The commands relayed by the BLE configuration application hand out keys and rebind the host:
// from any other transport they run nothing, whatever the key.
TEST_F(HandleTest, RelayedConfigurationCommandsOnlyOverBle) {
    tavo_subdev_list dev;
    // Taken before any refused packet, to prove that none of them wrote the params file.
    const std::string before = params_text();
    const char *packets[] = {
        R"({"t":"bind"})",
        R"({"t":"subBDev","i":0})",
        R"({"t":"GnetDev","GnetID":3,"GnetKey":"0a1b2C3d","BleinfoSend":1,"ssid":"s","psw":"p","host":"h"})",
        R"({"t":"bleCheck"})",
        R"({"t":"homeBind","homeId":42,"homeMac":"","homeKey":""})",
    };
    for (const char *p : packets) {
        // Every transport other than BLE is tried, including none, and with no key at all.
        for (connect_type_t conn : {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP,
                                    SOCKET_CONNECT_TYPE_MQTT, SOCKET_CONNECT_TYPE_NONE}) {
            SCOPED_TRACE(std::string(p) + " over " + std::to_string(conn));
            log.clear();
            // The refusal depends on the transport alone; none of the five commands runs or
            // answers.
            EXPECT_EQ(run(p, AES_KEY_TYPE_NONE, &dev, conn), -1);
            EXPECT_EQ(req.rsp_size, 0u);
            EXPECT_TRUE(warned("is only accepted over BLE, refused"));
        }
    }
    // Neither the params file, nor the home MAC changed by homeBind, nor the Wi-Fi join requested
    // by GnetDev was touched.
    EXPECT_EQ(params_text(), before);
    EXPECT_STREQ(product_get_mac_str(), kHomeMac);
    EXPECT_TRUE(calls.joins.empty());

    // Over BLE, "bind" hands out the random key and the host MAC, answered under the default key.
    EXPECT_EQ(run(packets[0], AES_KEY_TYPE_NONE, &dev, SOCKET_CONNECT_TYPE_BLE), 0);
    EXPECT_EQ(str("t"), "blekey");
    EXPECT_EQ(str("key"), product_get_random_key());
    EXPECT_EQ(str("mac"), product_get_host_mac_str());
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
    EXPECT_EQ(run(packets[1], AES_KEY_TYPE_NONE, &dev, SOCKET_CONNECT_TYPE_BLE), 0);
    EXPECT_EQ(str("t"), "subBList");
    EXPECT_EQ(run(packets[2], AES_KEY_TYPE_NONE, &dev, SOCKET_CONNECT_TYPE_BLE), 0);
    EXPECT_EQ(str("t"), "GnetOK");
    // bleCheck is accepted over BLE but sends no answer.
    EXPECT_EQ(run(packets[3], AES_KEY_TYPE_NONE, &dev, SOCKET_CONNECT_TYPE_BLE), 0);
    EXPECT_EQ(req.rsp_size, 0u);
    EXPECT_EQ(run(packets[4], AES_KEY_TYPE_NONE, &dev, SOCKET_CONNECT_TYPE_BLE), 0);
    // With homeId 42 and an empty homeMac, the stored MAC becomes "001AB60400000042": it ends in
    // the id zero-padded to eight digits.
    EXPECT_STREQ(product_get_mac_str(), "001AB60400000042");
}

// ==================================================================== UBind

TEST_F(HandleTest, ReleasedTcpDeviceGetsResetInsteadOfAnswers) {
    // A released device whose short id 17 must survive the packets below unchanged.
    auto f = fields("A0B1C2D3E4F5", DEV_TYPE_UDP, "60001", "OldKey0123456789");
    f.f_register = SERVER_RELEASE;
    f.macId = 17;
    tavo_subdev_ptr rec = product_add_subdev_to_host(&f);
    ASSERT_TRUE(rec);

    // Any packet from a released device that keeps its key sends a reset instead of an answer;
    // here a heartbeat returns -1.
    EXPECT_EQ(run(R"({"t":"hb","cid":"A0B1C2D3E4F5"})", AES_KEY_TYPE_DEFAULT, rec.get()), -1);
    EXPECT_EQ(req.rsp_size, 0u);
    EXPECT_TRUE(warned("this device is waitting release,send the reset command"));

    // UBind with the stored key and mid returns 0 but still gives no answer, and the record stays
    // released with id 17.
    EXPECT_EQ(run(R"({"t":"UBind","devkey":"OldKey0123456789","mid":"60001"})",
                  AES_KEY_TYPE_DEFAULT, rec.get()),
              0);
    EXPECT_EQ(req.rsp_size, 0u);
    // One reset for each of the two packets.
    EXPECT_EQ(calls.resets, (std::vector<std::string>{"A0B1C2D3E4F5", "A0B1C2D3E4F5"}));
    EXPECT_EQ(rec->f_register, SERVER_RELEASE);
    EXPECT_EQ(rec->macId, 17);
}

// A released device with another key is a new registration: it loses its short id, its
// information is withdrawn (4122 with its MAC) and it is answered.
TEST_F(HandleTest, ReleasedDeviceWithNewKeyBecomesUnregistered) {
    // The loop is needed to see the withdrawal event that carries the device's MAC.
    start_event_loop();
    auto f = fields("CC00CC00CC00", DEV_TYPE_CENTCTRL, "61001", "OldKey0123456789");
    f.f_register = SERVER_RELEASE;
    f.macId = 9;
    tavo_subdev_ptr rec = product_add_subdev_to_host(&f);
    ASSERT_TRUE(rec);

    // The right key with another short id is not the old device.
    EXPECT_EQ(run(R"({"t":"UBind","devkey":"OldKey0123456789","GnetID":10})", AES_KEY_TYPE_RANDOM,
                  rec.get()),
              0);
    // A changed short id makes this a new registration, so no reset is sent and the device is
    // answered under its key.
    EXPECT_TRUE(calls.resets.empty());
    EXPECT_EQ(rec->f_register, SERVER_UNREGISTER);
    EXPECT_EQ(str("t"), "UBindok");
    // The handler posts TAVO_EVENT_HTTP_DELDEVINFO with the MAC as ctx; record_event copies it, so
    // the match is on the MAC text.
    EXPECT_TRUE(testkit::eventually([] {
        std::lock_guard lk(g_ev_mu);
        for (const auto &e : g_events)
            if (e.first == TAVO_EVENT_HTTP_DELDEVINFO && e.second == "CC00CC00CC00") return true;
        return false;
    }));
}

TEST_F(HandleTest, UBindOfUntypedNewDeviceIsIgnored) {
    tavo_subdev_list scratch;
    std::strcpy(scratch.mac, "112233445566");
    // Model 99999 gives no device type, so the packet is dropped before anything is stored.
    EXPECT_EQ(run(R"({"t":"UBind","mid":"99999","devkey":"NewKey0123456789"})",
                  AES_KEY_TYPE_DEFAULT, &scratch),
              -1);
    EXPECT_EQ(req.rsp_size, 0u);
    EXPECT_TRUE(warned("device type is none,ignore"));
    EXPECT_FALSE(product_get_subdev_form_host("112233445566"));
    // Nothing was stored, so devCnt stays at the 0 left by SetUp.
    EXPECT_EQ(product_get_host_list()->devCnt, 0u);
}

// A device that could not be stored is not told it is bound.
TEST_F(HandleTest, UBindWithTheListFullIsNotAnswered) {
    // The loop is needed for the marker check below.
    start_event_loop();
    for (int i = 0; i < TAVO_SUBDEV_ADD_LIMIT; ++i) {
        char mac[17];
        // "%012d" gives twelve distinct decimal digits per device, so every filler has its own
        // MAC.
        std::snprintf(mac, sizeof mac, "%012d", i);
        auto f = fields(mac, DEV_TYPE_CAN, "31001", "k");
        ASSERT_TRUE(product_add_subdev_to_host(&f)) << i;
    }
    tavo_subdev_list scratch;
    std::strcpy(scratch.mac, "A1A1A1A1A1A1");
    EXPECT_EQ(run(R"({"t":"UBind","mid":"60001","devkey":"NewKey0123456789"})",
                  AES_KEY_TYPE_DEFAULT, &scratch),
              -1);
    EXPECT_EQ(req.rsp_size, 0u);
    EXPECT_TRUE(warned("the devices number is 999,the devices list is full,add failed"));
    EXPECT_TRUE(warned("'A1A1A1A1A1A1' is not stored"));
    EXPECT_FALSE(product_get_subdev_form_host("A1A1A1A1A1A1"));
    // Nor is its connection uploaded as if it had joined.
    ASSERT_EQ(tavo_event_loop_send(kMarker, nullptr), 0);
    EXPECT_TRUE(testkit::eventually([] { return events_named(kMarker) == 1; }));
    EXPECT_EQ(events_named(TAVO_EVENT_DEVCONNECT_UPLOAD), 0);
}

// A full list gives a new appliance the place of the oldest one that bound but never sent a
// heartbeat; once every binding has completed, a new appliance is refused as before.
TEST_F(HandleTest, FullListMakesRoomOnlyByDroppingBindingsThatNeverCompleted) {
    start_event_loop();
    // Filling to three below the limit leaves exactly three places for the UBind packets.
    for (int i = 0; product_get_host_list()->devCnt < TAVO_SUBDEV_ADD_LIMIT - 3; ++i) {
        char mac[17];
        std::snprintf(mac, sizeof mac, "%012d", i);
        auto f = fields(mac, DEV_TYPE_UDP, "60001", "k");
        ASSERT_TRUE(product_add_subdev_to_host(&f)) << i;
    }
    auto bind = [&](const char *mac) {
        tavo_subdev_list scratch;
        std::strcpy(scratch.mac, mac);
        // Clearing rsp_size first keeps an earlier answer from being taken for this one. str is
        // called only when there is an answer, so a refused bind does not fail the reply() checks.
        req.rsp_size = 0;
        int r = run(R"({"t":"UBind","mid":"60001","devkey":"NewKey0123456789"})",
                    AES_KEY_TYPE_DEFAULT, &scratch);
        return r == 0 && req.rsp_size > 0 && str("t") == "UBindok";
    };
    // A heartbeat completes the binding of a device made by UBind.
    auto heartbeat = [&](const char *mac) {
        auto rec = product_get_subdev_form_host(mac);
        ASSERT_TRUE(rec) << mac;
        ASSERT_EQ(run(std::string(R"({"t":"hb","cid":")") + mac + R"("})", AES_KEY_TYPE_DEFAULT,
                      rec.get()),
                  0);
    };
    auto stored = [](const char *mac) { return product_get_subdev_form_host(mac) != nullptr; };
    for (auto mac : {"A1A1A1A1A1A1", "B2B2B2B2B2B2", "C3C3C3C3C3C3"}) ASSERT_TRUE(bind(mac)) << mac;
    ASSERT_EQ(product_get_host_list()->devCnt, uint32_t(TAVO_SUBDEV_ADD_LIMIT));
    // A completes its binding; B and C do not, so only they may be dropped.
    heartbeat("A1A1A1A1A1A1");

    // Oldest unfinished first: B, then C, then the newcomer that has not completed either.
    const char *order[][2] = {{"D4D4D4D4D4D4", "B2B2B2B2B2B2"},
                              {"E5E5E5E5E5E5", "C3C3C3C3C3C3"},
                              {"F6F6F6F6F6F6", "D4D4D4D4D4D4"}};
    for (const auto &[newcomer, dropped] : order) {
        SCOPED_TRACE(newcomer);
        EXPECT_TRUE(bind(newcomer));
        EXPECT_TRUE(stored(newcomer));
        EXPECT_FALSE(stored(dropped));
        EXPECT_TRUE(warned(std::string("'") + dropped + "' never completed its binding"));
    }
    EXPECT_TRUE(stored("A1A1A1A1A1A1"));

    // With E and F complete, no unfinished binding is left, so A0 is refused and no entry is
    // dropped.
    heartbeat("E5E5E5E5E5E5");
    heartbeat("F6F6F6F6F6F6");
    EXPECT_FALSE(bind("A0A0A0A0A0A0"));
    EXPECT_EQ(req.rsp_size, 0u);
    EXPECT_TRUE(warned("the devices number is 999,the devices list is full,add failed"));
    for (auto mac : {"A1A1A1A1A1A1", "E5E5E5E5E5E5", "F6F6F6F6F6F6"})
        EXPECT_TRUE(stored(mac)) << mac;
}

// One LAN address binds a burst of new devices, then no more until time passes; another address
// and the rebinding of a stored device are not held back.
TEST_F(HandleTest, NewBindingsArePacedPerSourceAddress) {
    // The MAC is "B0" plus ten digits, twelve characters in all. The UDP source address is set
    // because pacing is kept per address.
    auto bind_from = [&](const char *ip, int n) {
        tavo_subdev_list scratch;
        std::snprintf(scratch.mac, sizeof scratch.mac, "B0%010d", n);
        scratch.dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
        scratch.dev_socket.ip_addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &scratch.dev_socket.ip_addr.sin_addr);
        return run(R"({"t":"UBind","mid":"60001","devkey":"NewKey0123456789"})",
                   AES_KEY_TYPE_DEFAULT, &scratch);
    };
    int bound = 0;
    // Twenty more attempts than the burst come from one address with no time advanced; only the
    // first TAVO_BIND_BURST succeed.
    for (int i = 0; i < TAVO_BIND_BURST + 20; ++i) bound += bind_from("192.0.2.7", i) == 0;
    EXPECT_EQ(bound, TAVO_BIND_BURST);
    EXPECT_TRUE(warned("binds new devices too fast"));
    // Refused bindings are not stored, so the list holds just the burst.
    EXPECT_EQ(product_devlist_snapshot().size(), size_t(TAVO_BIND_BURST));
    // A second address is paced apart from the first.
    EXPECT_EQ(bind_from("192.0.2.8", 100000), 0);
    // Device 0 is already stored, so its rebind is not counted against the address.
    EXPECT_EQ(bind_from("192.0.2.7", 0), 0);  // already stored: a rebind
}

// A new appliance is typed from its model, stored with its key and answered under its own key.
TEST_F(HandleTest, UBindStoresNewApplianceAndAnswersIt) {
    tavo_subdev_list scratch;
    std::strcpy(scratch.mac, "A1A1A1A1A1A1");
    // The roomId of the sender's record is echoed as "roomId" in the answer.
    scratch.roomId = 4;
    // The tick count taken before the packet, to show the heartbeat time was set while it was
    // handled.
    unsigned long before = tavo_get_ticks();
    ASSERT_EQ(run(R"({"t":"UBind","mid":"60001","ver":"1.2","devkey":"NewKey0123456789",)"
                  R"("hid":"hw-1","lock":1,"scene":2})",
                  AES_KEY_TYPE_DEFAULT, &scratch),
              0);
    tavo_subdev_ptr rec = product_get_subdev_form_host("A1A1A1A1A1A1");
    ASSERT_TRUE(rec);
    // Model 60001 types the appliance as DEV_TYPE_UDP.
    EXPECT_EQ(rec->dev_type, DEV_TYPE_UDP);
    EXPECT_STREQ(rec->key, "NewKey0123456789");
    EXPECT_STREQ(rec->ver, "1.2");
    EXPECT_EQ(rec->online, 1);
    EXPECT_GE(rec->hb_ticks, before);
    EXPECT_EQ(str("t"), "UBindok");
    EXPECT_EQ(str("mac"), kHomeMac);
    EXPECT_EQ(str("mid"), "47553_01");
    EXPECT_EQ(num("roomId"), 4);
    EXPECT_EQ(num("udpVer"), 1);
    // Unlike the app and the central controller, an appliance is not given the home key.
    EXPECT_FALSE(has("key"));
    // The request came under the default key, but the answer goes under the random key.
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
}

// A bound appliance that was off line comes back on line and the connection list is uploaded.
TEST_F(HandleTest, UBindOfOfflineApplianceUploadsConnectionList) {
    start_event_loop();
    auto f = fields("B2B2B2B2B2B2", DEV_TYPE_UDP, "60001", "Key0123456789abc");
    // The device is registered but not marked on line, so the first UBind brings it on line.
    f.f_register = SERVER_REGISTERED;
    tavo_subdev_ptr rec = product_add_subdev_to_host(&f);
    ASSERT_TRUE(rec);
    ASSERT_EQ(run(R"({"t":"UBind","mid":"60001","devkey":"Key0123456789abc"})", AES_KEY_TYPE_RANDOM,
                  rec.get()),
              0);
    EXPECT_EQ(rec->online, 1);
    EXPECT_TRUE(
        testkit::eventually([] { return events_named(TAVO_EVENT_DEVCONNECT_UPLOAD) == 1; }));
    // Once on line, binding again uploads nothing more.
    ASSERT_EQ(run(R"({"t":"UBind"})", AES_KEY_TYPE_RANDOM, rec.get()), 0);
    ASSERT_EQ(tavo_event_loop_send(kMarker, nullptr), 0);  // events are taken in order
    EXPECT_TRUE(testkit::eventually([] { return events_named(kMarker) == 1; }));
    EXPECT_EQ(events_named(TAVO_EVENT_DEVCONNECT_UPLOAD), 1);
}

TEST_F(HandleTest, UBindAnswersTheAppAndCentralControllerWithTheirMembers) {
    // Must be set before the UBind packets, which echo it as "Gnetkey".
    product_set_host_info_gnetkey("GkGkGkGk");
    // Model 46745 makes a lighting device; it is counted in devCnt for the app and the controller.
    auto lamp = fields("0A0A0A0A0A0A", DEV_TYPE_LUMASET, "46745", "k");
    lamp.macId = 33;
    ASSERT_TRUE(product_add_subdev_to_host(&lamp));

    tavo_subdev_list app;
    std::strcpy(app.mac, TAVO_APP_MAC);
    // The app's UBind is answered under the default key with the home key. "devCnt" from the
    // packet is stored as miniproCnt, and "idSync" adds the id lists.
    ASSERT_EQ(run(R"({"t":"UBind","devCnt":12,"idSync":1})", AES_KEY_TYPE_DEFAULT, &app), 0);
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
    EXPECT_EQ(str("key"), kHomeKey);
    EXPECT_EQ(str("lumasetMac"), "AABBCCDDEEFF");
    EXPECT_EQ(str("Gnetkey"), "GkGkGkGk");
    EXPECT_EQ(num("mappVer"), 2);
    EXPECT_EQ(num("devCnt"), 1);  // lamp and app stored
    EXPECT_FALSE(has("roomId"));
    EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(reply(), "fIdList")));
    EXPECT_TRUE(has("bIdList"));
    tavo_subdev_ptr stored_app = product_get_subdev_form_host(TAVO_APP_MAC);
    ASSERT_TRUE(stored_app);
    // The app is stored as DEV_TYPE_MINIPRO, keyed with the home key.
    EXPECT_EQ(stored_app->dev_type, DEV_TYPE_MINIPRO);
    EXPECT_STREQ(stored_app->key, kHomeKey);
    EXPECT_EQ(product_get_host_list()->miniproCnt, 12u);

    // Without "idSync" the id lists stay out.
    ASSERT_EQ(run(R"({"t":"UBind"})", AES_KEY_TYPE_DEFAULT, stored_app.get()), 0);
    EXPECT_FALSE(has("fIdList"));

    tavo_subdev_list cc;
    std::strcpy(cc.mac, "CCCCCCCCCCCC");
    // Model 61001 makes a central controller, which also receives the home key.
    ASSERT_EQ(run(R"({"t":"UBind","mid":"61001","devkey":"CcKey0123456789a"})",
                  AES_KEY_TYPE_DEFAULT, &cc),
              0);
    EXPECT_EQ(str("key"), kHomeKey);
    EXPECT_EQ(num("devCnt"), 3 - 1 - 1);  // lamp, app, controller; less the app and itself
    EXPECT_EQ(str("Gnetkey"), "GkGkGkGk");
    EXPECT_EQ(num("udpVer"), 1);
    EXPECT_TRUE(has("homeId"));
    EXPECT_FALSE(has("nluInfo"));
    // Missing nlu and province data are only warned about; the answer is still made without
    // nluInfo.
    EXPECT_TRUE(warned("nlu not found!"));
    EXPECT_TRUE(warned("province not found!"));
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
    tavo_subdev_ptr stored_cc = product_get_subdev_form_host("CCCCCCCCCCCC");
    ASSERT_TRUE(stored_cc);
    EXPECT_EQ(stored_cc->hb_ticks, static_cast<unsigned long>(-1));  // never timed out
}

// Malformed members refuse the whole packet before anything is stored or changed.
TEST_F(HandleTest, UBindRefusesBadMembersWithoutChangingState) {
    // The device is released, so a packet that passed its checks would cause a reset or a new
    // registration, both visible below.
    auto f = fields("D4D4D4D4D4D4", DEV_TYPE_UDP, "60001", "Key0123456789abc");
    f.f_register = SERVER_RELEASE;
    tavo_subdev_ptr rec = product_add_subdev_to_host(&f);
    ASSERT_TRUE(rec);
    struct Case {
        const char *packet;
        const char *warning;
    } cases[] = {
        {R"({"t":"UBind","devkey":"Key0123456789abcX"})", "'devkey' is longer than 16"},
        {R"({"t":"UBind","mid":"6000100000000000"})", "'mid' is longer than 15"},
        {R"({"t":"UBind","hid":7})", "'hid' key type is err"},
        {R"({"t":"UBind","devkey":"Other","lock":"on"})", "'lock' key type is err"},
        {R"({"t":"UBind","devkey":"Other","devCnt":-1})", "'devCnt' value -1 is out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(run(c.packet, AES_KEY_TYPE_RANDOM, rec.get()), -1);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_TRUE(warned(c.warning));
    }
    // Key, mid, state and reset hooks are all unchanged after the five refusals.
    EXPECT_STREQ(rec->key, "Key0123456789abc");
    EXPECT_STREQ(rec->mid, "60001");
    EXPECT_EQ(rec->f_register, SERVER_RELEASE);
    EXPECT_TRUE(calls.resets.empty());
}

// ==================================================================== hb, Utm

TEST_F(HandleTest, HeartbeatChecksItsSender) {
    auto f = fields("E5E5E5E5E5E5", DEV_TYPE_UDP, "60001", "k");
    f.f_register = SERVER_REGISTERED;
    tavo_subdev_ptr rec = product_add_subdev_to_host(&f);
    ASSERT_TRUE(rec);
    tavo_subdev_list unbound;
    std::strcpy(unbound.mac, "F6F6F6F6F6F6");
    struct Case {
        const char *packet;
        tavo_subdev_list *dev;
        const char *warning;
    } cases[] = {
        {R"({"t":"hb"})", rec.get(), "pack packet have not 't' key!"},
        {R"({"t":"hb","cid":"F6F6F6F6F6F6"})", &unbound,
         "'F6F6F6F6F6F6' device may not be bound. It Rebinding required."},
        {R"({"t":"hb","cid":"000000000000"})", rec.get(), "hb packet cid is err!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(run(c.packet, AES_KEY_TYPE_DEFAULT, c.dev), -1);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_TRUE(warned(c.warning));
    }
    // A refused heartbeat does not touch hb_ticks.
    EXPECT_EQ(rec->hb_ticks, 0u);

    unsigned long before = tavo_get_ticks();
    ASSERT_EQ(run(R"({"t":"hb","cid":"E5E5E5E5E5E5","RSSI":-61})", AES_KEY_TYPE_DEFAULT, rec.get()),
              0);
    // The answer is exactly this text, under the default key.
    EXPECT_EQ(answer(), R"({"t":"hbok"})");
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
    EXPECT_GE(rec->hb_ticks, before);
    // RSSI is copied from the heartbeat into the record.
    EXPECT_EQ(rec->RSSI, -61);
    // No binary parameters yet: a status check is queued.
    EXPECT_EQ(calls.status_checks, std::vector<std::string>{"E5E5E5E5E5E5"});
}

TEST_F(HandleTest, TimeAnswerIsLocalTimeText) {
    tavo_subdev_list dev;
    ASSERT_EQ(run(R"({"t":"Utm"})", AES_KEY_TYPE_RANDOM, &dev), 0);
    EXPECT_EQ(str("t"), "resUtm");
    // The time is local time in "YYYY-MM-DD HH:MM:SS" form.
    EXPECT_TRUE(std::regex_match(str("time"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << str("time");
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
}

// ==================================================================== connect

TEST_F(HandleTest, ConnectUpdatesStatesAndListsEndWithTheHost) {
    // CAN and lamp start on line, the RS-485 device off line, and the UDP appliance on line.
    auto can = fields("C1C1C1C1C1C1", DEV_TYPE_CAN, "31001", "k");
    can.online = 1;
    auto rs = fields("D2D2D2D2D2D2", DEV_TYPE_485, "32001", "k");
    auto udp = fields("E3E3E3E3E3E3", DEV_TYPE_UDP, "60001", "k");
    udp.online = 1;
    auto lamp = fields("A4A4A4A4A4A4", DEV_TYPE_LUMASET, "46745", "k");
    lamp.online = 1;
    for (auto *f : {&can, &rs, &udp, &lamp}) ASSERT_TRUE(product_add_subdev_to_host(f));
    // C1 is also in the linking list, so taking it off line should remove it there.
    ASSERT_EQ(product_linkinglist_candev_add("C1C1C1C1C1C1", "31001"), 0);

    tavo_subdev_list sender;
    // Sent over MQTT with no key; C1 goes off line and D2 comes on line.
    ASSERT_EQ(run(R"({"t":"connect","offlineSub":["C1C1C1C1C1C1"],"onlineSub":["D2D2D2D2D2D2"]})",
                  AES_KEY_TYPE_NONE, &sender, SOCKET_CONNECT_TYPE_MQTT),
              0);
    EXPECT_EQ(product_get_subdev_form_host("C1C1C1C1C1C1")->online, 0);
    EXPECT_EQ(product_get_subdev_form_host("D2D2D2D2D2D2")->online, 1);
    EXPECT_TRUE(log.contains("delete success"));
    EXPECT_FALSE(product_linkinglist_dev_get("C1C1C1C1C1C1", DEV_TYPE_NONE, true));

    // The answer is longer than the 64-byte buffer, so the buffer grew.
    EXPECT_GT(req.rsp_bufSize, 64u);  // the answer outgrew the buffer
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
    EXPECT_EQ(num("online"), 1);
    EXPECT_EQ(str("mac"), kHomeMac);
    auto texts = [&](const char *key) {
        std::vector<std::string> out;
        const cJSON *i;
        cJSON_ArrayForEach(i, cJSON_GetObjectItemCaseSensitive(reply(), key)) {
            out.push_back(i->valuestring);
        }
        return out;
    };
    // The UDP appliance is on line but not listed. The list ends with the host's own MAC.
    EXPECT_EQ(texts("onlineSub"), (std::vector<std::string>{"D2D2D2D2D2D2", "A4A4A4A4A4A4",
                                                            product_get_host_mac_str()}));
    EXPECT_EQ(texts("offlineSub"), std::vector<std::string>{"C1C1C1C1C1C1"});
    EXPECT_EQ(calls.onlinesub, 1);

    // Empty lists from the host itself: only the host on line.
    tavo_handle_hooks_set({});
    product_devlist_reset();
    // With empty lists and no devices, the host is the only entry.
    ASSERT_EQ(run(R"({"t":"connect","onlineSub":[],"offlineSub":[]})", AES_KEY_TYPE_NONE, &sender),
              0);
    EXPECT_EQ(texts("onlineSub"), std::vector<std::string>{product_get_host_mac_str()});
}

// Each list is applied once it is found valid; a missing or bad list refuses the answer and
// whatever follows it.
TEST_F(HandleTest, ConnectAppliesEachValidListInTurn) {
    tavo_subdev_list sender;
    struct Case {
        const char *packet;
        const char *warning;
        // Each case starts with C1 on line and D2 off line. offlineSub is applied before onlineSub
        // is checked, so a case that fails on onlineSub still shows C1 off line.
        uint8_t c1_online, d2_online;  // after the packet; both start at 1 and 0
    } cases[] = {
        {R"({"t":"connect","onlineSub":["D2D2D2D2D2D2"]})", "have not 'joffline' key", 1, 0},
        {R"({"t":"connect","offlineSub":["C1C1C1C1C1C1",3],"onlineSub":["D2D2D2D2D2D2"]})",
         "'offlineSub' holds an item that is not a MAC", 1, 0},
        {R"({"t":"connect","offlineSub":["C1C1C1C1C1C1"]})", "have not 'jonline' key", 0, 0},
        {R"({"t":"connect","offlineSub":["C1C1C1C1C1C1"],"onlineSub":{}})",
         "have not 'jonline' key", 0, 0},
        {R"({"t":"connect","offlineSub":["C1C1C1C1C1C1"],"onlineSub":["D2D2D2D2D2D2",)"
         R"("C1C1C1C1C1C1C1C1C"]})",
         "'onlineSub' holds an item that is not a MAC", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packet);
        // Rebuilt for every case, so each starts from the same states.
        product_devlist_reset();
        auto can = fields("C1C1C1C1C1C1", DEV_TYPE_CAN, "31001", "k");
        can.online = 1;
        auto rs = fields("D2D2D2D2D2D2", DEV_TYPE_485, "32001", "k");
        ASSERT_TRUE(product_add_subdev_to_host(&can));
        ASSERT_TRUE(product_add_subdev_to_host(&rs));
        EXPECT_EQ(run(c.packet, AES_KEY_TYPE_NONE, &sender), -1);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_TRUE(warned(c.warning));
        EXPECT_EQ(product_get_subdev_form_host("C1C1C1C1C1C1")->online, c.c1_online);
        EXPECT_EQ(product_get_subdev_form_host("D2D2D2D2D2D2")->online, c.d2_online);
    }
    // No refused connect published the on-line list.
    EXPECT_EQ(calls.onlinesub, 0);
}

// ==================================================================== ret, res

TEST_F(HandleTest, AcknowledgementsReachTheirQueues) {
    tavo_subdev_list app;
    std::strcpy(app.mac, TAVO_APP_MAC);
    // ret needs r equal to 200; only then is the app's retry cancelled.
    EXPECT_EQ(run(R"({"t":"ret"})", AES_KEY_TYPE_RANDOM, &app), -1);
    EXPECT_TRUE(warned("ret packet have not 'r' key!"));
    EXPECT_EQ(run(R"({"t":"ret","r":500})", AES_KEY_TYPE_RANDOM, &app), -1);
    EXPECT_TRUE(warned("ret packet r is not 200, r-> 500"));
    EXPECT_EQ(calls.retry_cancels, 0);
    EXPECT_EQ(run(R"({"t":"ret","r":200})", AES_KEY_TYPE_RANDOM, &app), 0);
    EXPECT_EQ(calls.retry_cancels, 1);

    auto f = fields("A7A7A7A7A7A7", DEV_TYPE_UDP, "60001", "k");
    tavo_subdev_ptr udp = product_add_subdev_to_host(&f);
    auto g = fields("C8C8C8C8C8C8", DEV_TYPE_CENTCTRL, "61001", "k");
    tavo_subdev_ptr cc = product_add_subdev_to_host(&g);
    ASSERT_TRUE(udp && cc);
    // res with r 404 is refused and reaches no queue.
    EXPECT_EQ(run(R"({"t":"res","r":404})", AES_KEY_TYPE_RANDOM, udp.get()), -1);
    EXPECT_TRUE(warned("res packet r is not 200, r-> 404"));
    // For the UDP appliance, a nonzero code is a failure and no code is a success. The
    // controller's answer with code 3 still counts as success.
    EXPECT_EQ(run(R"({"t":"res","r":200,"code":3})", AES_KEY_TYPE_RANDOM, udp.get()), 0);
    EXPECT_EQ(run(R"({"t":"res","r":200})", AES_KEY_TYPE_RANDOM, udp.get()), 0);
    EXPECT_EQ(run(R"({"t":"res","r":200,"code":3})", AES_KEY_TYPE_RANDOM, cc.get()), 0);
    EXPECT_EQ(req.rsp_size, 0u);
    using A = std::pair<std::string, bool>;
    EXPECT_EQ(
        calls.cmd_answers,
        (std::vector<A>{{"A7A7A7A7A7A7", false}, {"A7A7A7A7A7A7", true}, {"C8C8C8C8C8C8", true}}));
    // An answered res refreshes the UDP appliance's heartbeat time but not the controller's.
    EXPECT_NE(udp->hb_ticks, 0u);
    EXPECT_EQ(cc->hb_ticks, 0u);

    // Without a command queue the answer is only noted.
    tavo_handle_hooks_set({});
    EXPECT_EQ(run(R"({"t":"res","r":200})", AES_KEY_TYPE_RANDOM, udp.get()), 0);
    EXPECT_TRUE(log.contains("'A7A7A7A7A7A7' answered its command (success); no command queue"));
}

// ==================================================================== getLoginInfo

TEST_F(HandleTest, LoginInfoAnswersTheListedOptions) {
    auto f = fields("B9B9B9B9B9B9", DEV_TYPE_CENTCTRL, "61001", "k");
    f.f_register = SERVER_REGISTERED;
    tavo_subdev_ptr rec = product_add_subdev_to_host(&f);
    ASSERT_TRUE(rec);

    // An unknown option stops the walk: r 406 with what came before it.
    ASSERT_EQ(run(R"({"t":"getLoginInfo","loginInfo":["mqttPort","bogus","mqttPsw"]})",
                  AES_KEY_TYPE_RANDOM, rec.get()),
              0);
    EXPECT_EQ(num("r"), 406);
    char *info_text =
        cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(reply(), "loginInfo"));
    EXPECT_STREQ(info_text, R"({"mqttPort":1883})");
    cJSON_free(info_text);
    EXPECT_TRUE(warned("option invalid"));
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
    // A short id reached before the unknown option is assigned and given out.
    ASSERT_EQ(rec->macId, -1);
    // GnetID is handled before the non-string 7 stops the walk, so the id is assigned and given
    // out even with r 406.
    ASSERT_EQ(
        run(R"({"t":"getLoginInfo","loginInfo":["GnetID",7]})", AES_KEY_TYPE_RANDOM, rec.get()), 0);
    EXPECT_EQ(num("r"), 406);
    EXPECT_GE(rec->macId, 1);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(reply(), "loginInfo"), "GnetID")->valueint,
              rec->macId);

    // All four options are known, so r is 200 and each credential comes from the product getters.
    ASSERT_EQ(run(R"({"t":"getLoginInfo","loginInfo":["mqttUser","mqttPsw","redisPsw","GnetID"]})",
                  AES_KEY_TYPE_RANDOM, rec.get()),
              0);
    EXPECT_EQ(num("r"), 200);
    cJSON *info = cJSON_GetObjectItemCaseSensitive(reply(), "loginInfo");
    EXPECT_STREQ(cJSON_GetObjectItem(info, "mqttUser")->valuestring, product_get_mqttuser());
    EXPECT_STREQ(cJSON_GetObjectItem(info, "mqttPsw")->valuestring, product_get_mqttpsw());
    EXPECT_STREQ(cJSON_GetObjectItem(info, "redisPsw")->valuestring, product_get_redispsw());
    EXPECT_GE(rec->macId, 1);
    EXPECT_EQ(cJSON_GetObjectItem(info, "GnetID")->valueint, rec->macId);

    struct Case {
        const char *packet;
        const char *warning;
    } bad[] = {
        {R"({"t":"getLoginInfo"})", "json_login is NULL"},
        {R"({"t":"getLoginInfo","loginInfo":"mqttUser"})", "getLoginInfo type isn't cjson_array"},
    };
    for (const auto &c : bad) {
        EXPECT_EQ(run(c.packet, AES_KEY_TYPE_RANDOM, rec.get()), -1);
        EXPECT_TRUE(warned(c.warning));
    }

    tavo_subdev_list stranger;
    std::strcpy(stranger.mac, "0F0F0F0F0F0F");
    // A sender not in the device list is answered with r 404 and an empty loginInfo, and still
    // returns 0.
    ASSERT_EQ(
        run(R"({"t":"getLoginInfo","loginInfo":["mqttPsw"]})", AES_KEY_TYPE_RANDOM, &stranger), 0);
    EXPECT_EQ(num("r"), 404);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(reply(), "loginInfo")), 0);
}

// ==================================================================== configStatus

TEST_F(HandleTest, ConfigBufferReadsAndWrites) {
    const std::string file = sb.path("/data/homeassistant/data/config_buffer");
    tavo_subdev_list app;
    std::strcpy(app.mac, TAVO_APP_MAC);
    // Before any write there is no file: "data" is empty and a warning is logged.
    ASSERT_EQ(run(R"({"t":"configStatus","oper":"r"})", AES_KEY_TYPE_RANDOM, &app), 0);
    EXPECT_EQ(answer(), R"({"t":"configStatusAck","data":""})");
    EXPECT_TRUE(warned("the file is not existent!"));

    // The "data" string is written to the file as raw text, not as nested JSON.
    ASSERT_EQ(
        run(R"({"t":"configStatus","oper":"w","data":"{\"a\":[1,2]}"})", AES_KEY_TYPE_RANDOM, &app),
        0);
    EXPECT_EQ(answer(), R"({"t":"configStatusAck"})");
    EXPECT_EQ(testkit::read_file(file), R"({"a":[1,2]})");
    // Long contents: the answer grows past the 64-byte buffer.
    const std::string big(3000, 'x');
    ASSERT_EQ(
        run(R"({"t":"configStatus","oper":"w","data":")" + big + "\"}", AES_KEY_TYPE_RANDOM, &app),
        0);
    ASSERT_EQ(run(R"({"t":"configStatus","oper":"r"})", AES_KEY_TYPE_RANDOM, &app), 0);
    EXPECT_EQ(str("data"), big);

    struct Case {
        const char *packet;
        const char *warning;
    } bad[] = {
        {R"({"t":"configStatus"})", "oper_json is NULL"},
        {R"({"t":"configStatus","oper":1})", "oper_json value type  is error"},
        {R"({"t":"configStatus","oper":"x"})", "oper_json value is error,x"},
        {R"({"t":"configStatus","oper":"w"})", "data_json is NULL"},
        {R"({"t":"configStatus","oper":"w","data":5})", "data_json is NULL"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(run(c.packet, AES_KEY_TYPE_RANDOM, &app), -1);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_TRUE(warned(c.warning));
    }
    // None of the refused writes changed the stored 3000 bytes.
    EXPECT_EQ(testkit::read_file(file), big);
    // Called directly, the handler still checks "t" and refuses another command.
    cJSON *wrong_t = cJSON_Parse(R"({"t":"other","oper":"r"})");
    EXPECT_EQ(request_handle_configStatus(wrong_t, &req, &app), -1);
    EXPECT_TRUE(warned("type isn't configStatus package"));
    cJSON_Delete(wrong_t);
    EXPECT_EQ(request_handle_configStatus(nullptr, &req, &app), -1);
}

// A write that cannot complete leaves the previous buffer as it was and says it failed.
TEST_F(HandleTest, FailedConfigWriteKeepsTheOldBuffer) {
    const std::string file = sb.path("/data/homeassistant/data/config_buffer");
    testkit::write_file(file, "old contents");
    tavo_subdev_list app;
    std::strcpy(app.mac, TAVO_APP_MAC);

    // Files may not grow past 1 KiB for the moment: the new text cannot be written.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1024;
    // 1 KiB is well under the 4000-byte text, so the write cannot complete.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int ret = run(R"({"t":"configStatus","oper":"w","data":")" + std::string(4000, 'n') + "\"}",
                  AES_KEY_TYPE_RANDOM, &app);
    // Restored right away so later file writes in this test and in TearDown are not limited.
    setrlimit(RLIMIT_FSIZE, &old);

    // The app is answered with the failure code.
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(answer(), R"({"t":"configStatusAck","r":500})");
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
    EXPECT_TRUE(warned("open ["));
    // The old buffer is intact after the failed write.
    EXPECT_EQ(testkit::read_file(file), "old contents");
}

// ==================================================================== upgrade

TEST_F(HandleTest, UpgradeChecksTargetAndUrl) {
    tavo_subdev_list dev;
    const std::string home = kHomeMac;
    struct Case {
        std::string packet;
        const char *warning;
    } bad[] = {
        {R"({"t":"upgrade","mac":")" + home + R"("})", "t_json or mac_json or url_json is null!"},
        {R"({"t":"upgrade","mac":"000000000000","url":"https://fw.example/p.bin"})",
         "the target host isn't this machine"},
        {R"({"t":"upgrade","mac":")" + home + R"(","url":"http://x"})", "url is error!"},
        {R"({"t":"upgrade","mac":")" + home + R"(","url":9})",
         "t_json or mac_json or url_json is null!"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(run(c.packet, AES_KEY_TYPE_NONE, &dev), -1);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_TRUE(warned(c.warning));
    }
    // Called directly, the handler refuses a packet whose "t" is not upgrade.
    cJSON *not_upgrade = cJSON_Parse(R"({"t":"other","mac":"m","url":"u"})");
    EXPECT_EQ(request_handle_upgrade(not_upgrade, &req, &dev), -1);
    EXPECT_TRUE(warned("this isn't upgrade!"));
    cJSON_Delete(not_upgrade);
    EXPECT_TRUE(calls.ota_urls.empty());

    const std::string good =
        R"({"t":"upgrade","mac":")" + home + R"(","url":"https://fw.example/p.bin"})";
    // An accepted upgrade echoes the packet unchanged under the random key and passes the url to
    // ota_start.
    ASSERT_EQ(run(good, AES_KEY_TYPE_NONE, &dev), 0);
    EXPECT_EQ(answer(), good);
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
    EXPECT_EQ(calls.ota_urls, std::vector<std::string>{"https://fw.example/p.bin"});

    // An update the updater refuses (busy, unusable URL) is not echoed as started.
    tavo_handle_hooks_update(
        [](tavo_handle_hooks &h) { h.ota_start = [](const char *) { return -1; }; });
    req.rsp_size = 0;
    EXPECT_EQ(run(good, AES_KEY_TYPE_NONE, &dev), -1);
    EXPECT_EQ(req.rsp_size, 0u);

    // Without an updater the peer is refused, not told the update started.
    tavo_handle_hooks_update([](tavo_handle_hooks &h) { h.ota_start = nullptr; });
    EXPECT_EQ(run(good, AES_KEY_TYPE_NONE, &dev), -1);
    EXPECT_EQ(req.rsp_size, 0u);
    EXPECT_TRUE(warned("firmware updater not present"));
}

// ==================================================================== BLE configuration

TEST_F(HandleTest, HomeBindFirstRegisterMakesTheHomeMac) {
    tavo_subdev_list ble;
    // Taken before the packet, because a first registration stores this key as the home key.
    const std::string random_key = product_get_random_key();
    // Empty homeMac and homeKey mark a first registration: the MAC is built from homeId, the
    // random key becomes the home key, and the domain is published as "domain=api.x".
    ASSERT_EQ(run(R"({"t":"homeBind","homeId":42,"homeMac":"","homeKey":"","domain":"api.x"})",
                  AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE),
              0);
    EXPECT_STREQ(product_get_mac_str(), "001AB60400000042");
    EXPECT_EQ(product_get_home_key(), random_key);
    EXPECT_EQ(product_get_homeId(), 42);
    EXPECT_STREQ(product_get_APIDomain(), "api.x");
    EXPECT_EQ(calls.params, std::vector<std::string>{"domain=api.x"});
    EXPECT_EQ(str("t"), "homeBindOk");
    EXPECT_EQ(str("homeMac"), "001AB60400000042");
    EXPECT_EQ(str("homeKey"), random_key);
    EXPECT_EQ(str("homeMid"), "47553_01");
    // The new MAC was persisted to the params file.
    EXPECT_NE(params_text().find("001AB60400000042"), std::string::npos);

    // The two literals join into a sixteen-character key; given values are stored as they are.
    ASSERT_EQ(
        run(R"({"t":"homeBind","homeId":7,"homeMac":"HM0000000001","homeKey":"HK0000000000000)"
            R"(1"})",
            AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE),
        0);
    EXPECT_STREQ(product_get_mac_str(), "HM0000000001");
    EXPECT_STREQ(product_get_home_key(), "HK00000000000001");
    EXPECT_EQ(product_get_homeId(), 7);
}

TEST_F(HandleTest, HomeBindRefusesIllegalDataWithoutChangingState) {
    tavo_subdev_list ble;
    const std::string before = params_text();
    struct Case {
        const char *packet;
        const char *warning;
    } cases[] = {
        {R"({"t":"homeBind","homeMac":"","homeKey":""})", "data illegal!"},
        {R"({"t":"homeBind","homeId":"42","homeMac":"","homeKey":""})", "data illegal!"},
        {R"({"t":"homeBind","homeId":42,"homeKey":""})", "data illegal!"},
        {R"({"t":"homeBind","homeId":123456789,"homeMac":"","homeKey":""})",
         "homeId 123456789 does not fit a home MAC"},
        {R"({"t":"homeBind","homeId":-1,"homeMac":"","homeKey":""})", "does not fit a home MAC"},
        {R"({"t":"homeBind","homeId":1,"homeMac":"HM00000000000001X","homeKey":"k"})",
         "longer than its field"},
        {R"({"t":"homeBind","homeId":1,"homeMac":"HM","homeKey":"HK000000000000001"})",
         "longer than its field"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(run(c.packet, AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE), -1);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_TRUE(warned(c.warning));
    }
    // Called directly, a packet whose "t" is not homeBind is refused.
    cJSON *other = cJSON_Parse(R"({"t":"other","homeId":1,"homeMac":"","homeKey":""})");
    EXPECT_EQ(request_homeBind_handle(other, &req, &ble), -1);
    cJSON_Delete(other);
    EXPECT_EQ(request_homeBind_handle(nullptr, &req, &ble), -1);
    EXPECT_TRUE(warned("jroot is NULL"));
    // No refusal persisted anything, changed the home MAC or published a parameter.
    EXPECT_EQ(params_text(), before);
    EXPECT_STREQ(product_get_mac_str(), kHomeMac);
    EXPECT_TRUE(calls.params.empty());
}

TEST_F(HandleTest, GnetDevStoresNetworkSettingsAndJoinsWifi) {
    tavo_subdev_list ble;
    const std::string before = params_text();
    // Each packet has one fault: no GnetID; BleinfoSend as a string; a key of nine characters; an
    // eight-character key with letters beyond f; a seven-character key; a host of thirty-five
    // characters.
    const char *bad[] = {
        R"({"t":"GnetDev","GnetKey":"k1","BleinfoSend":1,"ssid":"s","psw":"p","host":"h"})",
        R"({"t":"GnetDev","GnetID":3,"GnetKey":"k1","BleinfoSend":"1","ssid":"s","psw":"p","host":"h"})",
        R"({"t":"GnetDev","GnetID":3,"GnetKey":"k1k2k3k4k","BleinfoSend":1,"ssid":"s","psw":"p","host":"h"})",
        R"({"t":"GnetDev","GnetID":3,"GnetKey":"k1k2k3k4","BleinfoSend":1,"ssid":"s","psw":"p","host":"h"})",
        R"({"t":"GnetDev","GnetID":3,"GnetKey":"0a1b2c3","BleinfoSend":1,"ssid":"s","psw":"p","host":"h"})",
        R"({"t":"GnetDev","GnetID":3,"GnetKey":"k1","BleinfoSend":1,"ssid":"s","psw":"p","host":"h0123456789012345678901234567890123"})",
    };
    for (const char *p : bad) {
        SCOPED_TRACE(p);
        // GnetDev returns 0 even when it refuses, but gives no answer.
        EXPECT_EQ(run(p, AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE), 0);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_TRUE(warned("package is invalid!"));
    }
    EXPECT_EQ(params_text(), before);
    EXPECT_TRUE(calls.joins.empty());

    // The settings are stored in the product record and in the host list, the lighting module is
    // given the key, and then the Wi-Fi join and its confirmation are started.
    ASSERT_EQ(run(R"({"t":"GnetDev","GnetID":300,"GnetKey":"0a1b2C3d","BleinfoSend":1,)"
                  R"("ssid":"HomeNet","psw":"secret99","host":"dis.example"})",
                  AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE),
              0);
    EXPECT_STREQ(product_get_Gnetkey(), "0a1b2C3d");
    EXPECT_STREQ(product_get_host_list()->Gnetkey, "0a1b2C3d");
    EXPECT_EQ(product_get_GnetID(), 300u);
    EXPECT_STREQ(product_get_ssid(), "HomeNet");
    EXPECT_STREQ(product_get_wifiPsw(), "secret99");
    EXPECT_STREQ(product_get_dis_host(), "dis.example");
    // The port is set to 1812 though the packet carries none.
    EXPECT_EQ(product_get_dis_port(), 1812);
    EXPECT_EQ(calls.setinfo, 1);
    EXPECT_EQ(calls.joins, std::vector<std::string>{"HomeNet/secret99"});
    EXPECT_EQ(calls.confirms, 1);
    EXPECT_EQ(str("t"), "GnetOK");
    EXPECT_EQ(num("GNetID"), 300);
    EXPECT_EQ(str("mac"), product_get_host_mac_str());
    // GnetOK carries mid_str, not the homeHostMid_str used by UBind answers.
    EXPECT_EQ(str("mid"), "47553");
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
}

// "GnetOK" says the lights have the key and the join is under way. A missing lighting link or
// Wi-Fi manager: no answer and nothing stored; a service that refuses its part: no answer.
TEST_F(HandleTest, GnetDevIsAnsweredOnlyWhenItsServicesTookTheSettings) {
    const std::string packet = R"({"t":"GnetDev","GnetID":300,"GnetKey":"0a1b2C3d",)"
                               R"("BleinfoSend":1,"ssid":"HomeNet","psw":"secret99","host":"d.x"})";
    // stores says whether settings may already have been written before the refusal. The three
    // counts are the expected calls to setinfo, join and confirm.
    struct Case {
        const char *what;
        void (*edit)(tavo_handle_hooks &);
        const char *warning;
        bool stores;
        int setinfo, joins, confirms;
    } cases[] = {
        {"no lighting", [](tavo_handle_hooks &h) { h.lumaset_setinfo = nullptr; },
         "lighting module link not present", false, 0, 0, 0},
        {"no wifi join", [](tavo_handle_hooks &h) { h.wifi_join = nullptr; },
         "wifi manager not present", false, 0, 0, 0},
        {"no wifi confirm", [](tavo_handle_hooks &h) { h.wifi_connect_confirm = nullptr; },
         "wifi manager not present", false, 0, 0, 0},
        {"lighting refuses", [](tavo_handle_hooks &h) { h.lumaset_setinfo = [] { return -1; }; },
         "did not take the network key", true, 0, 0, 0},
        {"join refused",
         [](tavo_handle_hooks &h) { h.wifi_join = [](const char *, const char *) { return -1; }; },
         "wifi 'HomeNet' not joined", true, 1, 0, 0},
        {"confirm refused",
         [](tavo_handle_hooks &h) { h.wifi_connect_confirm = [] { return -1; }; },
         "confirmation not started", true, 1, 1, 0},
    };
    const std::string before = params_text();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the full set of recording hooks, with only one member edited.
        calls = {};
        install_hooks();
        tavo_handle_hooks_update(c.edit);
        tavo_subdev_list ble;
        EXPECT_EQ(run(packet, AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE), -1);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_TRUE(warned(c.warning));
        // In the stores cases settings may be written before the refusal, so the file is not
        // compared.
        if (!c.stores) {
            EXPECT_EQ(params_text(), before);
        }
        EXPECT_EQ(calls.setinfo, c.setinfo);
        EXPECT_EQ(int(calls.joins.size()), c.joins);
        EXPECT_EQ(calls.confirms, c.confirms);
    }
}

TEST_F(HandleTest, SubBDevListsLinkedDevicesFromTheIndex) {
    // Two CAN devices and one RS-485 device are put in the linking index.
    ASSERT_EQ(product_linkinglist_candev_add("C1C1C1C1C1C1", "31001"), 0);
    ASSERT_EQ(product_linkinglist_candev_add("C2C2C2C2C2C2", "31002"), 0);
    ASSERT_EQ(product_linkinglist_485dev_add("D1D1D1D1D1D1", "32001"), 0);
    tavo_subdev_list ble;
    ASSERT_EQ(run(R"({"t":"subBDev","i":0})", AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE), 0);
    // Entries are "mac|mid" joined by '#', listed here with the CAN devices first.
    EXPECT_EQ(str("list"), "C1C1C1C1C1C1|31001#C2C2C2C2C2C2|31002#D1D1D1D1D1D1|32001");
    EXPECT_EQ(num("i"), 0);
    // "i" is the index to start from; 2 skips the first two entries.
    ASSERT_EQ(run(R"({"t":"subBDev","i":2})", AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE), 0);
    EXPECT_EQ(str("list"), "D1D1D1D1D1D1|32001");
    EXPECT_EQ(num("i"), 0);
    // An index past the end gives an empty list; a negative one is refused.
    ASSERT_EQ(run(R"({"t":"subBDev","i":9})", AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE), 0);
    EXPECT_EQ(str("list"), "");
    EXPECT_EQ(run(R"({"t":"subBDev","i":-1})", AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE),
              -1);
    ASSERT_EQ(run(R"({"t":"bind"})", AES_KEY_TYPE_NONE, &ble, SOCKET_CONNECT_TYPE_BLE), 0);
    // The bind answer counts the same three linked devices as subCnt.
    EXPECT_EQ(num("subCnt"), 3);
}

// ==================================================================== send builders

TEST_F(HandleTest, MiniAppResAndSoLoadStateSendTheAppRecordsPreparedText) {
    // The app record is stored with an empty mid; its data buffer holds the text both builders
    // send.
    auto f = fields(TAVO_APP_MAC, DEV_TYPE_MINIPRO, "", "k");
    tavo_subdev_ptr app = product_add_subdev_to_host(&f);
    ASSERT_TRUE(app);
    const std::string text = R"({"t":"DevOnlinePush","i":0})";
    app->data.assign(TAVO_SUBDEV_DATA_SIZE, '\0');  // as the app's scene text is kept
    // The text is copied with its terminator inside the TAVO_SUBDEV_DATA_SIZE buffer.
    std::memcpy(app->data.data(), text.c_str(), text.size() + 1);
    tavo_subdev_list other;
    std::strcpy(other.mac, "A0A0A0A0A0A0");
    // Both builders send the app record's data as it is, under the random key; for any other MAC
    // they refuse and send nothing.
    for (const char *builder : {"miniAppRes", "soLoadState"}) {
        ASSERT_EQ(send(builder, app.get()), 0) << builder;
        EXPECT_EQ(answer(), text) << builder;
        EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM) << builder;

        EXPECT_EQ(send(builder, &other), -1) << builder;
        EXPECT_EQ(req.rsp_size, 0u) << builder;
    }
    // The log line appears for one of the two soLoadState calls.
    EXPECT_EQ(log.count("send soLoadState packets@@@@"), 1);
}

TEST_F(HandleTest, BleinfoReportsJoinAndCompletesTheMatch) {
    // Match status 2 is pending; a successful join moves it to 1 after the delay.
    ASSERT_EQ(product_set_match_status(2), 0);
    // A join result of 3 reports wificon -1 and schedules nothing.
    int failed = 3;
    ASSERT_EQ(send("bleinfo", nullptr, &failed), 0);
    EXPECT_EQ(num("wificon"), -1);
    EXPECT_EQ(str("mac"), product_get_host_mac_str());
    EXPECT_EQ(str("ver"), "V3.2.MF");
    EXPECT_FALSE(log.contains("event_trig_delay_timer"));

    // A result of 2 reports wificon 1 and schedules the completion timer. The builder name is
    // matched without case.
    int joined = 2;
    ASSERT_EQ(send("BLEINFO", nullptr, &joined), 0);
    EXPECT_EQ(num("wificon"), 1);
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
    EXPECT_TRUE(log.contains("event_trig_delay_timer timer is success, id : "));
    // A second success while the first completion is pending cannot take the timer's name.
    ASSERT_EQ(send("bleinfo", nullptr, &joined), 0);
    EXPECT_TRUE(warned("event_trig_delay_timer timer is fail!"));

    // Thirty ticks reach the 3000 ms delay, so each tick is 100 ms; after 29 the status is still
    // 2.
    for (int i = 0; i < 29; ++i) tavo_timer_tick();
    EXPECT_EQ(product_get_match_status(), 2);
    tavo_timer_tick();  // 3000 ms
    // On completion the status becomes 1, the host publishes "matching=success" and BLE goes idle.
    EXPECT_EQ(product_get_match_status(), 1);
    EXPECT_EQ(calls.host_states, std::vector<std::string>{"matching=success"});
    EXPECT_EQ(calls.ble_states, std::vector<int>{TAVO_BT_TOIDLE});
    // The timer deleted itself: a new completion can be scheduled.
    ASSERT_EQ(send("bleinfo", nullptr, &joined), 0);
    EXPECT_EQ(log.count("event_trig_delay_timer timer is success"), 2);
}

}  // namespace
