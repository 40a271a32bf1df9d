/*
 * Exercises the host's control path: packets through request_handle and
 * product_subdev_ctrl_handle, the per-device binary command retry queue, plug-in conversion,
 * scenes, host commands, the bus monitor and the self-check. The fixture replaces the queue's send
 * hook and several control hooks with lambdas that record into its own vectors. It also installs
 * record_event as the event loop handler so that posted events can be checked. Time for the retry
 * queue is stepped by hand: at() runs bincmd_retry_service at t0 plus an offset, so retry timing
 * is checked without real waiting.
 */
#include "command/tavo_handle_control.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_event_loop.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Identity values for the host and the test devices; SetUp installs the home MAC and key, and
// every record made by fields() gets kDevKey.
constexpr const char *kHomeMac = "001AB60400000007";
constexpr const char *kHomeKey = "HomeKey012345678";
constexpr const char *kDevMac = "A4C1380F0102";
constexpr const char *kDevKey = "Dk3vR8nQ1tY6bW0z";

// ---- events posted, taken by a recording event handler
std::mutex g_ev_mu;
// Each posted event as (event id, text taken from its context), guarded by g_ev_mu because the
// event loop calls record_event from its own thread.
std::vector<std::pair<uint32_t, std::string>> g_events;

// The handler owns the context of the events it knows and frees it through unique_ptr, so the cast
// must match what the poster allocated for that event id. Any other event id is recorded with
// empty text, which is how TAVO_EVENT_CONNECT_STATUS is matched against "".
int record_event(uint32_t event, void *ctx) {
    std::string text;
    if (event == TAVO_EVENT_HTTP_DELDEVINFO || event == TAVO_EVENT_DEV_CHECKING) {
        // These two events carry a heap std::string.
        std::unique_ptr<std::string> s(static_cast<std::string *>(ctx));
        if (s) text = *s;
    } else if (event == TAVO_EVENT_BIN_CMD) {
        // TAVO_EVENT_BIN_CMD carries a heap copy of the shared record pointer; the device MAC is
        // recorded.
        std::unique_ptr<tavo_subdev_ptr> rec(static_cast<tavo_subdev_ptr *>(ctx));
        if (rec && *rec) text = (*rec)->mac;
    } else if (event == TAVO_EVENT_MQTT_CHANGE) {
        // The MQTT change carries a heap int, recorded as decimal text, so a mode of 1 is matched
        // as "1".
        std::unique_ptr<int> mode(static_cast<int *>(ctx));
        if (mode) text = std::to_string(*mode);
    }
    std::lock_guard lk(g_ev_mu);
    g_events.emplace_back(event, text);
    return 0;
}

// Linear search under the same lock the handler takes; tests poll it through testkit::eventually
// because events arrive asynchronously.
bool event_seen(uint32_t event, const std::string &text) {
    std::lock_guard lk(g_ev_mu);
    for (const auto &e : g_events)
        if (e.first == event && e.second == text) return true;
    return false;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes (padding included) plus a NUL, so the
// buffer is sized for that. The string is then cut to the returned length, which excludes the NUL.
// For the 12-byte status frame: 4 * ((12 + 2) / 3) + 1 = 17 bytes are reserved and 16 characters
// are kept.
std::string b64(const std::vector<uint8_t> &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                               static_cast<int>(bytes.size())));
    return out;
}

// A status frame of the reference plug-in "60001": on, cooling, 24 degrees.
std::string status_param() {
    // The frame's last byte is appended here as the sum of all preceding bytes kept to its low 8
    // bits. The JSON's originLength is the length of the base64 text, not the frame length.
    std::vector<uint8_t> f = {0xA5, 0x01, 1, 1, 24, 3, 0, 0x00, 0xEB, 60, 0};
    unsigned s = 0;
    for (auto b : f) s += b;
    f.push_back(static_cast<uint8_t>(s));
    std::string text = b64(f);
    return R"({"base64Param":")" + text + R"(","originLength":)" + std::to_string(text.size()) +
           "}";
}

// Fills a record description with the shared device key and version; snprintf truncates any text
// longer than its field and always ends it with a NUL.
tavo_subdev_fields fields(const char *mac, dev_type_t type, const char *mid, uint8_t online,
                          uint32_t room = 0) {
    tavo_subdev_fields f;
    std::snprintf(f.mac, sizeof f.mac, "%s", mac);
    std::snprintf(f.mid, sizeof f.mid, "%s", mid);
    std::snprintf(f.key, sizeof f.key, "%s", kDevKey);
    std::snprintf(f.ver, sizeof f.ver, "%s", "1.0");
    f.dev_type = type;
    f.online = online;
    f.roomId = room;
    return f;
}

// Reads the buffer as a C string, stopping at the first NUL or at the buffer's end if no NUL is
// present; an empty buffer gives "".
std::string text_of(const std::vector<char> &buf) {
    return buf.empty() ? std::string() : std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

// Returns "" when the text is not JSON, the key is absent or its value is not a string; the key
// match is case-sensitive.
std::string member_text(const std::string &json, const char *key) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON *i = j ? cJSON_GetObjectItemCaseSensitive(j.get(), key) : nullptr;
    return cJSON_IsString(i) ? i->valuestring : "";
}

// Returns -1 when the text is not JSON, the key is absent or its value is not a number.
int member_number(const std::string &json, const char *key) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON *i = j ? cJSON_GetObjectItemCaseSensitive(j.get(), key) : nullptr;
    return cJSON_IsNumber(i) ? i->valueint : -1;
}

class ControlTest : public ::testing::Test {
  protected:
    // Order matters: flash, product identity and the device list come first, then the request
    // buffer, then the hooks, and the event loop last. The event log and log capture are cleared
    // at the end, so nothing from setup counts toward a test.
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
        ASSERT_EQ(tavo_flash_init(), 0);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        product_devlist_reset();
        ASSERT_EQ(request_data_init(&req, 20480, 64), 0);
        tavo_control_hooks_install();
        // Sends are recorded with what the record's command buffer held at that moment.
        bincmd_retry_hooks_set({.send =
                                    [this](const tavo_subdev_ptr &rec) {
                                        // The record's mutex is held while copying binCmd, so the
                                        // snapshot is not torn by another thread writing the
                                        // buffer.
                                        std::lock_guard lk(rec->mtx);
                                        sent.push_back(text_of(rec->binCmd));
                                        return 0;
                                    },
                                .respond = {}});
        tavo_control_hooks_set({.lumaset_scene_broadcast =
                                    [this](uint32_t id) {
                                        scenes.push_back(id);
                                        return 0;
                                    },
                                .lumaset_device_all_ctrl = {},
                                .host_mqtt_status = {},
                                .restore_file_id = {},
                                .cloud_restore = {},
                                .fail_dev_publish =
                                    [this](int kind, const char *id) {
                                        fail_dev.push_back(std::to_string(kind) + ":" + id);
                                        return 0;
                                    },
                                .cbackup_restart_publish = {},
                                .bus_ctrl_publish = {}});
        // record_event becomes the handler for every event posted by the code under test.
        ASSERT_EQ(tavo_event_loop_init(record_event), 0);
        {
            std::lock_guard lk(g_ev_mu);
            g_events.clear();
        }
        log.clear();
    }
    // The hooks capture this. So the self-check and the retry queue are stopped and every hook is
    // cleared before the event loop and timers go, and the sandbox is deleted last.
    void TearDown() override {
        dev_checking_stop();
        bincmd_retry_stop();
        bincmd_retry_hooks_set({});
        tavo_control_hooks_set({});
        tavo_handle_hooks_set({});
        tavo_cloud_hooks_set({});
        tavo_event_loop_deinit();
        tavo_timer_deinit();
        delete sb;
    }

    // A networked appliance of model 60001 with its binary status, in the list.
    tavo_subdev_ptr add_appliance(const char *mac = kDevMac, uint8_t online = 1) {
        // The binary status is padded with 64 NULs past its text. A UDP record without binParam is
        // refused by routing, as RoutingRefusesWhatItCannotDeliver shows.
        tavo_subdev_fields f = fields(mac, DEV_TYPE_UDP, "60001", online);
        std::string p = status_param();
        f.binParam.assign(p.begin(), p.end());
        f.binParam.resize(p.size() + 64, '\0');
        return product_add_subdev_to_host(&f);
    }
    tavo_subdev_ptr add(const char *mac, dev_type_t type, uint8_t online = 1, uint32_t room = 0) {
        // Records added this way get model id "1" and no binary status.
        tavo_subdev_fields f = fields(mac, type, "1", online, room);
        return product_add_subdev_to_host(&f);
    }

    // Copies the packet with its terminating NUL into the request buffer and marks it as needing
    // parsing. It then dispatches it as if received from dev, which may be null.
    int run(const std::string &json, tavo_subdev_list *dev) {
        std::memcpy(req.req_data, json.c_str(), json.size() + 1);
        req.req_size = json.size();
        req.data_type = DATA_TYPE_NEED_PARSE;
        return request_handle(&req, AES_KEY_TYPE_RANDOM, dev);
    }
    // Only valid after run; callers reset rsp_size first when a refused packet must leave the
    // answer empty.
    std::string answer() const { return std::string(req.rsp_data, req.rsp_size); }

    // The queue's passes at the given seconds after t0.
    void at(double seconds) {
        // The double number of seconds is converted to the steady clock's tick so that fractional
        // offsets such as 1.9 s are kept.
        bincmd_retry_service(t0 + std::chrono::duration_cast<clock_type::duration>(
                                      std::chrono::duration<double>(seconds)));
    }

    // Created when the fixture is constructed, before SetUp, and deleted in TearDown.
    testkit::Sandbox *sb = new testkit::Sandbox(TAVO_TEST_PLUGIN_DIR);
    testkit::LogCapture log;
    request_data_t req;
    std::vector<std::string> sent, fail_dev;
    std::vector<uint32_t> scenes;
    // Fixed at fixture construction; every at() offset is measured from here rather than from the
    // first send.
    const clock_type::time_point t0 = clock_type::now();
};

// ---------------------------------------------------------------- command queue

TEST_F(ControlTest, UnansweredCommandIsSentThreeTimesTwoSecondsApartThenTimesOut) {
    // The status check is sent at 0, 2 and 4 s and still pending at 5.9 s. Each boundary is
    // checked on both sides: the send count stays the same at 1.9 and 3.9 s and rises exactly at
    // 2.0 and 4.0 s.
    auto dev = add_appliance();
    ASSERT_EQ(subdev_udp_statusCheck_send(dev.get()), 0);
    const std::vector<std::pair<double, size_t>> steps = {{0, 1},   {1.9, 1}, {2.0, 2},
                                                          {3.9, 2}, {4.0, 3}, {5.9, 3}};
    for (const auto &[t, sends] : steps) {
        at(t);
        EXPECT_EQ(sent.size(), sends) << "at " << t << " s";
    }
    EXPECT_EQ(bincmd_retry_pending(kDevMac), 1);
    EXPECT_FALSE(log.contains("timeout ,delete at retry done"));
    at(6.0);
    // The pass at 6.0 s, two seconds after the third send, drops the unanswered command.
    EXPECT_TRUE(log.contains("timeout ,delete at retry done"));
    for (const auto &s : sent) EXPECT_EQ(member_text(s, "t"), "statusCheck");
    // The timed-out status check is followed by a scan, sent at the next turn.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(bincmd_retry_pending(kDevMac), 1);
    // Per the comment above, the scan queued after the timed-out check goes out on the pass at 8.0
    // s, not on the 6.0 s pass.
    at(8.0);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3], R"({"t":"scan","allRange":1})");
}

TEST_F(ControlTest, AnswerBeforeTheSecondSendStopsTheRetries) {
    auto dev = add_appliance();
    // The scan is queued ahead of the status check, so the scan is the first send at 0 s.
    ASSERT_EQ(subdev_udp_scan_command_send(dev.get()), 0);
    ASSERT_EQ(subdev_udp_statusCheck_send(dev.get()), 0);
    at(0);
    ASSERT_EQ(sent.size(), 1u);
    // "res" 200 from the device reaches the queue through the command table.
    EXPECT_EQ(run(R"({"t":"res","r":200})", dev.get()), 0);
    at(0.5);  // answered: the next command goes at once
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(member_text(sent[1], "t"), "statusCheck");
    // The status check was first sent at 0.5 s, so its retries fall at 2.5 and 4.5 s; the earlier
    // scan was answered and is never resent.
    for (double t : {2.5, 4.5}) at(t);
    EXPECT_EQ(sent.size(), 4u);  // the status check is retried, the scan is not
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(member_text(sent[i], "t"), "statusCheck");
    // A late answer to a command that timed out does not mark anything.
    at(6.5);
    EXPECT_EQ(bincmd_res_handle(kDevMac, true), -1);
}

TEST_F(ControlTest, QueuedResetDropsEarlierCommandsGoesFirstAndItsAnswerRemovesTheDevice) {
    // The status check is sent at 0 s, then a scan and a reset are queued behind it, for three
    // pending commands.
    auto dev = add_appliance();
    subdev_udp_statusCheck_send(dev.get());
    at(0);
    subdev_udp_scan_command_send(dev.get());
    ASSERT_EQ(subdev_udp_reset_command_send(dev.get()), 0);
    EXPECT_EQ(bincmd_retry_pending(kDevMac), 3);
    // At the 2 s pass the reset is sent in place of a status check retry; the other commands are
    // dropped and logged, leaving only the reset pending.
    at(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(member_text(sent[1], "t"), "reset");
    EXPECT_EQ(member_text(sent[1], "mac"), kDevMac);
    EXPECT_EQ(bincmd_retry_pending(kDevMac), 1);
    EXPECT_TRUE(log.contains("this node is ignore....."));

    // A successful answer to the reset takes effect on the next pass. The device leaves the list
    // and a TAVO_EVENT_HTTP_DELDEVINFO carrying its MAC is posted.
    EXPECT_EQ(bincmd_res_handle(kDevMac, true), 0);
    at(2.1);
    EXPECT_EQ(product_get_subdev_form_host(kDevMac), nullptr);
    EXPECT_TRUE(
        testkit::eventually([] { return event_seen(TAVO_EVENT_HTTP_DELDEVINFO, kDevMac); }));
    at(2.2);  // the device is gone: so is its node
    EXPECT_EQ(bincmd_retry_nodes(), 0);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(ControlTest, ResetAnsweredWithFailureKeepsTheDevice) {
    // A failed answer removes the reset from the queue but leaves the record in the list.
    auto dev = add_appliance();
    subdev_udp_reset_command_send(dev.get());
    at(0);
    EXPECT_EQ(bincmd_res_handle(kDevMac, false), 0);
    at(0.1);
    EXPECT_NE(product_get_subdev_form_host(kDevMac), nullptr);
    EXPECT_EQ(bincmd_retry_pending(kDevMac), 0);
}

TEST_F(ControlTest, MoreThanTenQueuedCommandsDropTheOldest) {
    auto dev = add_appliance();
    // Twelve commands against the queue maximum: the two oldest (roomId 0 and 1) are dropped with
    // a log line each. The first one sent is therefore roomId 2.
    for (int i = 0; i < 12; ++i) {
        std::string c = R"({"t":"binCmd","roomId":)" + std::to_string(i) + "}";
        subdev_udp_bincmd_ctrl(dev.get(), c.c_str());
    }
    EXPECT_EQ(bincmd_retry_pending(kDevMac), TAVO_BINCMD_QUEUE_MAX);
    EXPECT_EQ(log.count("the oldest is dropped"), 2);
    at(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"t":"binCmd","roomId":2})");
}

TEST_F(ControlTest, DeviceLeavingTheListTakesItsQueueAlong) {
    // Deleting the record before any pass leaves nothing to send, and the queue node goes with the
    // record.
    auto dev = add_appliance();
    subdev_udp_scan_command_send(dev.get());
    ASSERT_EQ(product_delete_subdev_form_host(kDevMac), 0);
    at(0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(bincmd_retry_nodes(), 0);
}

TEST_F(ControlTest, WithoutSendHookASendPostsTheBinCmdEventWithTheRecord) {
    // With no send hook, a pass posts TAVO_EVENT_BIN_CMD carrying the record. record_event then
    // logs the device MAC, and the command stays in the record's buffer.
    bincmd_retry_hooks_set({});
    auto dev = add_appliance();
    subdev_udp_scan_command_send(dev.get());
    at(0);
    EXPECT_TRUE(testkit::eventually([] { return event_seen(TAVO_EVENT_BIN_CMD, kDevMac); }));
    std::lock_guard lk(dev->mtx);
    EXPECT_EQ(text_of(dev->binCmd), R"({"t":"scan","allRange":1})");
    // The test expects the command buffer to be sized at four times the status buffer.
    EXPECT_EQ(dev->binCmd_size(), 4 * dev->binParam_size());
}

TEST_F(ControlTest, WorkerThreadServesTheQueueOnItsOwn) {
    // The counting hook replaces the fixture's recorder. No at() call is made, so only the worker
    // started by bincmd_retry_thread can make the send.
    auto dev = add_appliance();
    std::mutex mu;
    int sends = 0;
    bincmd_retry_hooks_set({.send =
                                [&](const tavo_subdev_ptr &) {
                                    std::lock_guard lk(mu);
                                    return ++sends, 0;
                                },
                            .respond = {}});
    ASSERT_EQ(bincmd_retry_thread(), 0);
    subdev_udp_scan_command_send(dev.get());
    EXPECT_TRUE(testkit::eventually([&] {
        std::lock_guard lk(mu);
        return sends == 1;
    }));
}

// ---------------------------------------------------------------- "cmd" and "jsonCmd"

TEST_F(ControlTest, CmdAnswersByOnlineStateAndJsonCmdNeedsABoundMac) {
    // A bus device's cmd is answered 405 when offline and 200 when online, and the answer echoes
    // mac or sub and opt/p. A jsonCmd is answered 200 with only the MAC, even for the offline
    // target. A jsonCmd naming an unknown MAC or no MAC returns -1 with no answer. When sent by
    // the app record, cmd is routed to the device named by mac or sub, and to the host when sub is
    // the home MAC.
    auto on = add("AABBCCDDEE01", DEV_TYPE_CAN, 1);
    auto off = add("AABBCCDDEE02", DEV_TYPE_CAN, 0);
    auto app = add(TAVO_APP_MAC, DEV_TYPE_MINIPRO);
    struct Case {
        std::string packet;
        tavo_subdev_list *dev;
        int ret;
        std::string reply;
    } cases[] = {
        {R"({"t":"cmd","opt":["Pow"],"p":[1]})", on.get(), 0,
         R"({"t":"res","r":200,"mac":"AABBCCDDEE01","opt":["Pow"],"p":[1]})"},
        {R"({"t":"cmd","opt":["Pow"],"p":[1]})", off.get(), 0,
         R"({"t":"res","r":405,"mac":"AABBCCDDEE02","opt":["Pow"],"p":[1]})"},
        {R"({"t":"cmd","sub":"X","opt":["Pow"],"p":[0]})", off.get(), 0,
         R"({"t":"res","r":405,"sub":"X","opt":["Pow"],"p":[0]})"},
        {R"({"t":"jsonCmd","mac":"AABBCCDDEE02","opt":["Pow"],"p":[1]})", on.get(), 0,
         R"({"t":"res","r":200,"mac":"AABBCCDDEE02"})"},
        {R"({"t":"jsonCmd","mac":"AABBCCDDEE09","opt":["Pow"],"p":[1]})", on.get(), -1, ""},
        {R"({"t":"jsonCmd","opt":["Pow"],"p":[1]})", on.get(), -1, ""},
        // The app's "cmd" goes to the device it names, never to the app's own record.
        {R"({"t":"cmd","mac":"AABBCCDDEE01","opt":["Pow"],"p":[0]})", app.get(), 0,
         R"({"t":"res","r":200,"mac":"AABBCCDDEE01","opt":["Pow"],"p":[0]})"},
        {R"({"t":"cmd","sub":"AABBCCDDEE02","opt":["Pow"],"p":[0]})", app.get(), 0,
         R"({"t":"res","r":405,"sub":"AABBCCDDEE02","opt":["Pow"],"p":[0]})"},
        {R"({"t":"cmd","mac":"AABBCCDDEE09","opt":["Pow"],"p":[0]})", app.get(), -1, ""},
        {R"({"t":"cmd","opt":["Pow"],"p":[0]})", app.get(), -1, ""},
        // the host itself, by the home MAC
        {std::string(R"({"t":"cmd","sub":")") + kHomeMac +
             R"(","opt":["restart_timer_sw"],"p":["1"]})",
         app.get(), 0,
         std::string(R"({"t":"res","r":200,"sub":")") + kHomeMac +
             R"(","opt":["restart_timer_sw"],"p":["1"]})"},
    };
    // Cleared first, so that the later check for 1 proves that the host case ran the command.
    product_set_restart_sw(0);
    for (const auto &c : cases) {
        // Reset per case, so a refused packet shows as an empty answer rather than the previous
        // one.
        req.rsp_size = 0;
        EXPECT_EQ(run(c.packet, c.dev), c.ret) << c.packet;
        EXPECT_EQ(answer(), c.reply) << c.packet;
    }
    EXPECT_FALSE(log.contains("device type error"));
    EXPECT_EQ(product_get_restart_sw(), 1);  // the host ran the command
    // The bus devices got their commands, "sub" filled from "mac".
    {
        // Each bus device's buffer holds the last command it got, with sub added from the target
        // MAC after the original members.
        std::lock_guard lk(on->mtx);
        EXPECT_EQ(text_of(on->binCmd),
                  R"({"t":"cmd","opt":["Pow"],"p":[0],"mac":"AABBCCDDEE01","sub":"AABBCCDDEE01"})");
    }
    std::lock_guard lk(off->mtx);
    EXPECT_EQ(text_of(off->binCmd), R"({"t":"cmd","opt":["Pow"],"p":[0],"sub":"AABBCCDDEE02"})");
}

TEST_F(ControlTest, JsonCmdToAnApplianceQueuesThePluginsBinaryCommand) {
    add_appliance();
    // A jsonCmd from no sender to the appliance is converted by its plug-in into a binCmd and
    // queued; it is answered with r 200.
    EXPECT_EQ(run(R"({"t":"jsonCmd","mac":"A4C1380F0102","opt":["SetTem"],"p":[26]})", nullptr), 0);
    at(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(member_text(sent[0], "t"), "binCmd");
    EXPECT_FALSE(member_text(sent[0], "binCmd").empty());
    EXPECT_EQ(member_number(answer(), "r"), 200);
    // A value the plug-in refuses: nothing is queued and the answer says so, whichever way the
    // command came.
    auto app = add(TAVO_APP_MAC, DEV_TYPE_MINIPRO);
    // The same refused value goes once as a jsonCmd with no sender and once as a cmd from the app
    // record. Both calls must return 0 and give an r 500 answer naming the appliance.
    for (const auto &[packet, sender] :
         {std::pair{R"({"t":"jsonCmd","mac":"A4C1380F0102","opt":["SetTem"],"p":[99]})",
                    static_cast<tavo_subdev_list *>(nullptr)},
          std::pair{R"({"t":"cmd","mac":"A4C1380F0102","opt":["SetTem"],"p":[99]})", app.get()}}) {
        log.clear();
        EXPECT_EQ(run(packet, sender), 0) << packet;
        EXPECT_TRUE(log.contains("It's not binCmd,tavo_json_to_hex_handle failed:mid:60001"));
        EXPECT_EQ(member_number(answer(), "r"), 500) << answer();
        EXPECT_EQ(member_text(answer(), "mac"), kDevMac) << answer();
    }
    // The only command still pending is the first SetTem, sent at 0 and not yet answered; neither
    // refused value was queued.
    EXPECT_EQ(bincmd_retry_pending(kDevMac), 1);
}

TEST_F(ControlTest, RoutingRefusesWhatItCannotDeliver) {
    // Routing returns -1 for a UDP record with no binary status, an app record and a null record.
    // Nothing reaches the retry queue in any of these cases.
    auto bare = add("AABBCCDDEE03", DEV_TYPE_UDP);  // no binary status yet
    auto app = add("AABBCCDDEE04", DEV_TYPE_MINIPRO);
    const char *cmd = R"({"t":"cmd","opt":["Pow"],"p":[1]})";
    EXPECT_EQ(product_subdev_ctrl_handle(bare.get(), cmd, strlen(cmd)), -1);
    EXPECT_TRUE(log.contains("subdev type is UDP,but binParam is NULL"));
    EXPECT_EQ(product_subdev_ctrl_handle(app.get(), cmd, strlen(cmd)), -1);
    EXPECT_EQ(product_subdev_ctrl_handle(nullptr, cmd, strlen(cmd)), -1);
    EXPECT_EQ(bincmd_retry_nodes(), 0);
}

TEST_F(ControlTest, CommandBufferGrowsForALongCommand) {
    auto can = add("AABBCCDDEE05", DEV_TYPE_CAN);
    // Two commands whose lengths exceed the previous buffer, the second about twice the first.
    std::string big = R"({"t":"cmd","opt":["Txt"],"p":[")" + std::string(1500, 'x') + R"("]})";
    ASSERT_EQ(product_subdev_ctrl_handle(can.get(), big.c_str(), big.size()), 0);
    std::string bigger = R"({"t":"cmd","opt":["Txt"],"p":[")" + std::string(3000, 'y') + R"("]})";
    ASSERT_EQ(product_subdev_ctrl_handle(can.get(), bigger.c_str(), bigger.size()), 0);
    std::lock_guard lk(can->mtx);
    EXPECT_EQ(text_of(can->binCmd), bigger);
    // The buffer is regrown to the command length plus 512: the second command is 3034 characters,
    // so the size is 3546.
    EXPECT_EQ(can->binCmd_size(), static_cast<int>(bigger.size() + 512));
}

TEST_F(ControlTest, TwoThreadsControllingOneBusDeviceEachSendTheirOwnCommand) {
    // The publish hook starts a second control of the same device during the first publish, and
    // waits at most 500 ms for it. The expected order a then b holds only if the second call
    // completes its publish after the first returns. The bounded wait keeps the test from hanging
    // in that case.
    auto can = add("AABBCCDDEE06", DEV_TYPE_CAN);
    const std::string a = R"({"t":"cmd","opt":["Pow"],"p":[1]})";
    const std::string b = R"({"t":"cmd","opt":["Pow"],"p":[0]})";
    std::mutex mu;
    std::condition_variable cv;
    bool b_done = false;
    std::vector<std::string> published;
    std::thread other;
    tavo_control_hooks_update([&](tavo_control_hooks &h) {
        h.bus_ctrl_publish = [&](tavo_subdev_list *dev, const std::string &cmd) {
            std::unique_lock lk(mu);
            // Only the first publish starts the other thread; the joinable check stops the second
            // call's hook from starting another one.
            if (published.empty() && !other.joinable()) {
                // Another thread controls the device while this command is being published.
                other = std::thread([&] {
                    product_subdev_ctrl_handle(dev, b.c_str(), b.size());
                    std::lock_guard l2(mu);
                    b_done = true;
                    cv.notify_all();
                });
                cv.wait_for(lk, 500ms, [&] { return b_done; });
            }
            published.push_back(cmd);
            return 0;
        };
    });
    ASSERT_EQ(product_subdev_ctrl_handle(can.get(), a.c_str(), a.size()), 0);
    other.join();
    EXPECT_EQ(published, (std::vector<std::string>{a, b}));
    std::lock_guard lk(can->mtx);
    EXPECT_EQ(text_of(can->binCmd), b);  // the buffer names the last command sent
}

// ---------------------------------------------------------------- plug-in conversion

TEST_F(ControlTest, ConversionRefusesAnOutputThatLeavesNoRoomForItsEnd) {
    // A 1024-byte buffer gives the converted length len. Then sizes len-1, len and len+1 are
    // tried, and only len+1 is accepted because the terminating NUL needs a byte. Eight '#' bytes
    // past each size must survive, so no call writes beyond the size it was given.
    auto dev = add_appliance();
    const char *cmd = R"({"t":"cmd","opt":["Pow"],"p":[0]})";
    std::vector<char> big(1024, '\0');
    ASSERT_EQ(tavo_json_to_hex_to_buffer(cmd, dev.get(), big.data(), 1024), 0);
    const int len = static_cast<int>(strlen(big.data()));
    ASSERT_GT(len, 0);
    for (int size : {len - 1, len, len + 1}) {
        std::vector<char> buf(size + 8, '#');  // a canary after the buffer
        int r = tavo_json_to_hex_to_buffer(cmd, dev.get(), buf.data(), size);
        EXPECT_EQ(r, size > len ? 0 : -1) << size;
        if (r == 0) {
            EXPECT_STREQ(buf.data(), big.data());
        }
        EXPECT_EQ(std::string(buf.data() + size, 8), std::string(8, '#')) << size;
    }
    auto bare = add("AABBCCDDEE03", DEV_TYPE_UDP);
    // A UDP record without binary status and a zero-size buffer are both refused.
    EXPECT_EQ(tavo_json_to_hex_to_buffer(cmd, bare.get(), big.data(), 1024), -1);
    EXPECT_EQ(tavo_json_to_hex_to_buffer(cmd, dev.get(), big.data(), 0), -1);
}

// ---------------------------------------------------------------- scenes and batches

TEST_F(ControlTest, DefaultSceneSendsCommandAToTheRoomsDevicesAndBToItsCanDevices) {
    // Three devices in room 5 of different types and one CAN device in room 6. With 0x050001 the
    // room-5 485 device gets Pow 1 and the room-5 CAN device gets the three-power command. The
    // room-6 device gets nothing, and the Wi-Fi device gets one queued command.
    auto d485 = add("AABBCCDDEE11", DEV_TYPE_485, 1, 5);
    auto can = add("AABBCCDDEE12", DEV_TYPE_CAN, 1, 5);
    auto other = add("AABBCCDDEE13", DEV_TYPE_CAN, 1, 6);
    auto wifi = add("AABBCCDDEE14", DEV_TYPE_WIFI, 1, 5);
    EXPECT_EQ(tavo_default_scene_ctrl(0x050001), 0);
    {
        std::lock_guard lk(d485->mtx);
        EXPECT_EQ(text_of(d485->binCmd), R"({"t":"cmd","opt":["Pow"],"p":[1]})");
    }
    {
        std::lock_guard lk(can->mtx);
        EXPECT_EQ(text_of(can->binCmd), R"({"t":"cmd","opt":["Pow","WPow","FPow"],"p":[1,1,1]})");
    }
    {
        std::lock_guard lk(other->mtx);
        EXPECT_TRUE(other->binCmd.empty());
    }
    EXPECT_EQ(bincmd_retry_pending("AABBCCDDEE14"), 1);
    // The whole home: "sceneId" rides along, off is 0.
    EXPECT_EQ(tavo_default_scene_ctrl(0x000002), 0);
    std::lock_guard lk(d485->mtx);
    EXPECT_EQ(text_of(d485->binCmd), R"({"t":"cmd","sceneId":2,"opt":["Pow"],"p":[0]})");
}

TEST_F(ControlTest, SceneForOneApplianceCarriesSceneRoomAndRequest) {
    // The room is set under the record's mutex, as other threads read it.
    auto dev = add_appliance();
    {
        std::lock_guard lk(dev->mtx);
        dev->roomId = 4;
    }
    // The sent binCmd lists sceneId, operType, reqId and roomId in that order; the null argument
    // adds no member.
    ASSERT_EQ(tavo_udpdev_set_scene(dev.get(), false, 77, 2, nullptr, "req-9"), 0);
    at(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"t":"binCmd","sceneId":77,"operType":2,"reqId":"req-9","roomId":4})");
    // The default scene only while the device asks for it.
    EXPECT_EQ(tavo_udpdev_set_scene(dev.get(), true, 0, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("dev_list->scene: 0,binParam:1"));
}

// ---------------------------------------------------------------- commands to the host

TEST_F(ControlTest, GroupControlBroadcastsTheSceneOfRoomTypeAndPower) {
    {
        // The device list lock is held while the first room entry is written: id 12, sId 3.
        auto lk = product_devlist_lock();
        tavo_room_t &room = product_get_host_list()->roomlist[0];
        room.id = 12;
        room.sId = 3;
        std::snprintf(room.name, sizeof room.name, "%s", "Living");
    }
    // Builds a host command aimed at the home MAC with RoomID, DevType and Pow; each argument is
    // inserted as raw JSON text.
    auto group = [](const std::string &room, const std::string &type, const std::string &pow) {
        return std::string(R"({"t":"cmd","sub":")") + kHomeMac +
               R"(","opt":["RoomID","DevType","Pow"],"p":[)" + room + "," + type + "," + pow + "]}";
    };
    // In the expected scenes the room's sId 3 fills the top byte and DevType the middle byte, as
    // the cases show. Only a quoted room id that is in the table and a type that fits in a byte
    // give a broadcast.
    struct Case {
        std::string cmd;
        int64_t scene;  // -1: refused, nothing broadcast
    } cases[] = {
        {group(R"("12")", "7", "1"), 0x030764}, {group(R"("12")", "7", "0"), 0x030700},
        {group(R"("12")", "2", "1"), 0x030201}, {group(R"("12")", "2", "0"), 0x030202},
        {group(R"("13")", "7", "1"), -1},    // not in the room table
        {group(R"("12")", "300", "1"), -1},  // type does not fit its byte
        {group(R"("12x")", "7", "1"), -1},      {group("12", "7", "1"), -1},
    };
    for (const auto &c : cases) {
        scenes.clear();
        host_cloud_cmd_handle(c.cmd.c_str());
        if (c.scene < 0) {
            EXPECT_TRUE(scenes.empty()) << c.cmd;
        } else {
            ASSERT_EQ(scenes.size(), 1u) << c.cmd;
            EXPECT_EQ(scenes[0], static_cast<uint32_t>(c.scene)) << c.cmd;
        }
    }
    // Addressed to another host: nothing.
    scenes.clear();
    std::string foreign = group(R"("12")", "7", "1");
    foreign.replace(foreign.find(kHomeMac), strlen(kHomeMac), "001AB60400000099");
    EXPECT_EQ(host_cloud_cmd_handle(foreign.c_str()), -1);
    EXPECT_TRUE(scenes.empty());
}

TEST_F(ControlTest, RestartSettingsTakeTextsOnly) {
    // Cleared so that the refused commands can be shown to leave the switch at 0.
    product_set_restart_sw(0);
    // The three options are the restart switch, the restart time and the interval; each argument
    // is inserted as raw JSON text.
    auto cmd = [](const std::string &sw, const std::string &time, const std::string &interval) {
        return std::string(R"({"sub":")") + kHomeMac +
               R"(","opt":["restart_timer_sw","restart_timer_time","restart_interval"],"p":[)" +
               sw + "," + time + "," + interval + "]}";
    };
    // Numbers where texts belong change nothing.
    host_cloud_cmd_handle(cmd("1", R"("3月4日5时6分")", "7").c_str());
    host_cloud_cmd_handle(cmd(R"("1")", "3", R"("7")").c_str());
    EXPECT_EQ(product_get_restart_sw(), 0);
    EXPECT_EQ(log.count("is not a text, refused"), 2);

    // switch, interval, month, day, hour, minutes as stored
    auto stored = [] {
        return std::vector<int>{product_get_restart_sw(),
                                product_get_restart_interval(),
                                product_get_restart_time_info("month"),
                                product_get_restart_time_info("day"),
                                product_get_restart_time_info("hour"),
                                product_get_restart_time_info("minutes")};
    };
    // All three as texts are accepted and stored: switch 1, interval 7, and month 3, day 4, hour
    // 5, minute 6 parsed from the time text. With no host MQTT status hook, a log line says so.
    EXPECT_EQ(host_cloud_cmd_handle(cmd(R"("1")", R"("3月4日5时6分")", R"("7")").c_str()), 0);
    EXPECT_EQ(stored(), (std::vector<int>{1, 7, 3, 4, 5, 6}));
    EXPECT_TRUE(log.contains("host mqtt status not present"));

    // A time or interval that can never come due is refused whole: nothing of it is stored.
    const std::pair<const char *, const char *> refused[] = {
        {"13月40日25时61分", "7"}, {"0月4日5时6分", "7"},  {"2月30日5时6分", "7"},
        {"4月31日5时6分", "7"},    {"3月0日5时6分", "7"},  {"3月4日24时6分", "7"},
        {"3月4日5时60分", "7"},    {"3月4日-1时6分", "7"}, {"3月4日5时6分", "0"},
        {"3月4日5时6分", "367"},
    };
    for (const auto &[when, days] : refused) {
        const std::string c =
            cmd(R"("0")", std::string("\"") + when + "\"", std::string("\"") + days + "\"");
        EXPECT_EQ(host_cloud_cmd_handle(c.c_str()), -1) << when << " " << days;
    }
    EXPECT_EQ(stored(), (std::vector<int>{1, 7, 3, 4, 5, 6}));
    // The last moments of the ranges are taken.
    EXPECT_EQ(host_cloud_cmd_handle(cmd(R"("1")", R"("2月29日23时59分")", R"("366")").c_str()), 0);
    EXPECT_EQ(stored(), (std::vector<int>{1, 366, 2, 29, 23, 59}));
}

TEST_F(ControlTest, RestoreRequestWithoutTheBackupServiceFails) {
    // The document is freed by cJSON_Delete when the temporary unique_ptr goes away after each
    // call.
    auto doc = [](const char *text) {
        return std::unique_ptr<cJSON, decltype(&cJSON_Delete)>(cJSON_Parse(text), cJSON_Delete);
    };
    // A missing env, a fileId given as text, and a complete request with no restore hook each
    // return -1.
    EXPECT_EQ(tavo_cloudbackup_handle(doc(R"({"fileId":3,"hostMac":"X"})").get()), -1);
    EXPECT_EQ(tavo_cloudbackup_handle(doc(R"({"fileId":"3","hostMac":"X","env":"p"})").get()), -1);
    EXPECT_EQ(tavo_cloudbackup_handle(doc(R"({"fileId":3,"hostMac":"X","env":"p"})").get()), -1);
    EXPECT_TRUE(log.contains("cloud restore not present"));
    std::vector<std::string> got;
    tavo_control_hooks_update([&](tavo_control_hooks &h) {
        // Once the hook is present, the numeric fileId, host MAC and env are passed through as
        // given.
        h.cloud_restore = [&](int id, const char *mac, const char *env) {
            got.push_back(std::to_string(id) + mac + env);
            return 0;
        };
    });
    EXPECT_EQ(tavo_cloudbackup_handle(doc(R"({"fileId":3,"hostMac":"X","env":"p"})").get()), 0);
    EXPECT_EQ(got, std::vector<std::string>{"3Xp"});
}

// ---------------------------------------------------------------- bus monitor, self-check

TEST_F(ControlTest, BusMonitorConfirmsAFaultOnTheSecondPass) {
    // One offline and one online CAN device with no 485 devices: the first pass marks CAN normal
    // and leaves 485 idle.
    auto a = add("AABBCCDDEE21", DEV_TYPE_CAN, 0);
    auto b = add("AABBCCDDEE22", DEV_TYPE_CAN, 1);
    local_device_monitor_state st;
    st.can = st.bus485 = BUS_STATE_IDLE;
    local_device_monitor_pass(st);
    EXPECT_EQ(st.can, BUS_STATE_NORMAL);
    EXPECT_EQ(st.bus485, BUS_STATE_IDLE);
    {
        std::lock_guard lk(b->mtx);
        b->online = 0;
    }
    // With both CAN devices offline, the first pass only logs that the fault needs confirming; the
    // second pass sets the fault state.
    local_device_monitor_pass(st);
    EXPECT_EQ(st.can, BUS_STATE_NORMAL);
    EXPECT_TRUE(log.contains("can bus fault need to confirm again!"));
    local_device_monitor_pass(st);
    EXPECT_EQ(st.can, BUS_STATE_FAULT);
    // A linked device that is not in the list: unpaired at once.
    ASSERT_EQ(product_linkinglist_485dev_add("AABBCCDDEE23", "1"), 0);
    local_device_monitor_pass(st);
    EXPECT_EQ(st.bus485, BUS_STATE_UNPAIR);
}

TEST_F(ControlTest, SelfCheckRunsAllOffThenAllOnAndPublishesTheResult) {
    // The delay for the second phase grows with the device count: 10 devices give 10 s, 50 give 15
    // s and 200 give 30 s.
    for (auto [devices, ms] : {std::pair{10, 10000L}, {200, 30000L}, {50, 15000L}})
        EXPECT_EQ(dev_checking_delay_ms(devices), ms) << devices;

    auto doc = [](const char *text) {
        return std::unique_ptr<cJSON, decltype(&cJSON_Delete)>(cJSON_Parse(text), cJSON_Delete);
    };
    // Starting the check sets the phase to 2; a second request while it runs still returns 0 but
    // is only logged.
    EXPECT_EQ(tavo_dev_checking_handle(doc(R"({"t":"DevCheck","oper":1,"requestId":"r1"})").get()),
              0);
    EXPECT_EQ(dev_checking_phase(), 2);
    EXPECT_EQ(tavo_dev_checking_handle(doc(R"({"t":"DevCheck","oper":1})").get()), 0);
    EXPECT_TRUE(log.contains("Device checking now.Repeate enter  ,ignore!!!"));
    // Each phase run steps the phase down, from 2 to 1 and then to -1 when it ends. Scenes 2 and 1
    // are broadcast in that order, and failed devices are published for kinds 0 and 1 with request
    // id r1.
    dev_checking_phase_run();
    EXPECT_EQ(dev_checking_phase(), 1);
    dev_checking_phase_run();
    EXPECT_EQ(dev_checking_phase(), -1);
    EXPECT_EQ(scenes, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(fail_dev, (std::vector<std::string>{"0:r1", "1:r1"}));
    EXPECT_TRUE(testkit::eventually([] { return event_seen(TAVO_EVENT_CONNECT_STATUS, ""); }));
    EXPECT_TRUE(testkit::eventually([] { return event_seen(TAVO_EVENT_MQTT_CHANGE, "1"); }));
    // A document whose t is not DevCheck is refused with -1.
    EXPECT_EQ(tavo_dev_checking_handle(doc(R"({"t":"Other","oper":1})").get()), -1);
}

}  // namespace
