/*
 * Tests how the status command handlers store device reports and answer status queries, driven
 * through the request task's command table as the host drives them. A `StatusTest` fixture builds
 * a fresh host in a sandbox that holds the reference plug-in for model 60001. It swaps the publish
 * hooks for lambdas that record each call into vectors, and feeds raw request text through
 * `request_handle`. Event-loop callbacks are gathered in a global list guarded by a mutex, because
 * the loop posts them from its own thread. Most tests then check three things: the stored record
 * text, the reply parsed back from `req`, and the recorded publishes, events or log lines.
 */
#include "command/tavo_handle_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/tavo_aes.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "command/tavo_handle.h"
#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"
#include "testkit/testkit.h"

namespace {

// The request task runs requests through the command table, as in the host.
const bool g_dispatcher =
    (tavo_request_dispatcher_set({request_handle_parsed, request_handle}), true);

// Home MAC and home key installed in every `SetUp`; replies from the host carry this MAC.
constexpr const char *kHomeMac = "001AB60400000007";
constexpr const char *kHomeKey = "HomeKey012345678";
// A twelve-character appliance MAC, used as the sender of most fan-coil reports.
constexpr const char *kFanMac = "A4C1380F0102";

using json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Owning wrapper, so parsed trees are freed when the test scope ends; a failed parse yields a null
// wrapper.
json parse(const std::string &s) {
    return json(cJSON_Parse(s.c_str()), cJSON_Delete);
}
// Prints without whitespace, so expectations compare exact text; a null printer result becomes an
// empty string.
std::string print(const cJSON *j) {
    char *p = cJSON_PrintUnformatted(j);
    std::string s = p ? p : "";
    cJSON_free(p);
    return s;
}

// ---- events posted by the handlers: (event, MAC of the boxed record)
std::mutex g_ev_mu;
// Each entry is (event id, MAC taken from the boxed record), or an empty MAC when the context is
// not a record.
std::vector<std::pair<uint32_t, std::string>> g_events;

// Event-loop callback that takes ownership of each context: an MQTT-change context is a heap
// `int`, and any other non-null context is a heap-boxed `tavo_subdev_ptr`. Both are freed here so
// every posted event releases its allocation. The lock is needed because the loop calls this from
// its own thread while tests read `g_events`.
int record_event(uint32_t event, void *ctx) {
    std::string mac;
    if (event == TAVO_EVENT_MQTT_CHANGE) {
        delete static_cast<int *>(ctx);
    } else if (ctx) {
        std::unique_ptr<tavo_subdev_ptr> box(static_cast<tavo_subdev_ptr *>(ctx));
        if (*box) mac = (*box)->mac;
    }
    std::lock_guard lk(g_ev_mu);
    g_events.emplace_back(event, mac);
    return 0;
}

// Standard padded base64, three input bytes to four characters. For the single byte 0x4D, v is
// 0x4D0000, the two indices are 19 and 16, and the output is "TQ==".
std::string base64(const std::vector<uint8_t> &b) {
    static const char *k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Missing second or third bytes count as zero in v, and their output characters become '='.
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v =
            b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < b.size() ? k[v >> 6 & 63] : '=';
        out += i + 2 < b.size() ? k[v & 63] : '=';
    }
    return out;
}

// A status frame of the reference fan-coil plug-in (model 60001).
std::string fan_status(int pow, int mode, int set_temp) {
    // Eleven bytes followed by a checksum give twelve, so the base64 text is 16 characters with no
    // padding; only pow, mode and set_temp vary between frames.
    std::vector<uint8_t> f = {
        0xA5, 0x01, uint8_t(pow), uint8_t(mode), uint8_t(set_temp), 3, 0, 0x00, 0xEB, 60, 0};
    // The checksum is the low byte of the sum of all previous bytes. For (1, 1, 24) the sum is
    // 490, which stores as 234.
    unsigned sum = 0;
    for (uint8_t c : f) sum += c;
    f.push_back(uint8_t(sum));
    return base64(f);
}

// Every added device gets the same device key, which the MQTT test later uses to decrypt its
// payload; `snprintf` truncates any value longer than its field.
tavo_subdev_fields fields(const char *mac, dev_type_t type, const char *mid) {
    tavo_subdev_fields f;
    std::snprintf(f.mac, sizeof f.mac, "%s", mac);
    std::snprintf(f.mid, sizeof f.mid, "%s", mid);
    std::snprintf(f.key, sizeof f.key, "%s", "DevKey0123456789");
    f.dev_type = type;
    f.online = 1;
    return f;
}

// A sandbox whose library directory holds the reference plug-in (model 60001).
testkit::Sandbox *plugin_sandbox() {
    // The variable is set only while the `Sandbox` is constructed, then removed so later sandboxes
    // and code do not inherit it.
    setenv("TAVO_PLUGIN_DIR", TAVO_TEST_PLUGIN_DIR, 1);
    auto *sb = new testkit::Sandbox;
    unsetenv("TAVO_PLUGIN_DIR");
    return sb;
}

// Fixture whose member `sb` is built at fixture construction, before `SetUp`, so flash and product
// state live inside the sandbox.
class StatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fast sleep keeps the worker threads' waits short enough for `eventually` and `wait_for`.
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
        // Flash must be ready before the product setters below store info, MAC and key.
        ASSERT_EQ(tavo_flash_init(), 0);
        tavo_dev_info_t info{};
        std::snprintf(info.hid, sizeof info.hid, "%s", "480215093316+QXR20K7V1.109.img");
        std::snprintf(info.protocol_ver, sizeof info.protocol_ver, "%s", "V3.2.MF");
        std::snprintf(info.mid_str, sizeof info.mid_str, "%s", "47553");
        ASSERT_EQ(product_set_info(&info), 0);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        // Clears devices left by an earlier test; devices are shared process state.
        product_devlist_reset();
        // The request buffers are reused by every `run` and `send`, and `run` expects its text to
        // stay below the 20480-byte size.
        ASSERT_EQ(request_data_init(&req, 20480, 64), 0);
        ASSERT_EQ(tavo_handle_status_init(), 0);
        tavo_status_hooks h;
        // Each hook lambda captures `this` and only records its call, so tests can check what
        // would have been published. Kind 5 records the host-status text separately for the
        // host-record test.
        h.dev_ctrl_publish = [this](tavo_subdev_list *d, int kind) {
            published.push_back(std::string(d->mac) + "/" + std::to_string(kind));
            if (kind == 5) host_records.push_back(text_of(d->data));
            return 0;
        };
        h.status_check_publish = [this](int kind, const char *cols, const char *mac) {
            checks.push_back(std::to_string(kind) + "/" + cols + "/" + mac);
            return 0;
        };
        h.subsub_status_publish = [this](tavo_subdev_list *parent, tavo_subdev_list *child) {
            published.push_back(std::string(parent->mac) + ">" + child->mac);
            return 0;
        };
        h.device_event_publish = [this](tavo_subdev_list *parent, tavo_subdev_list *child,
                                        const char *event) {
            published.push_back(std::string(parent->mac) + ">" + child->mac + ":" + event);
            return 0;
        };
        h.http_devinfo_publish = [this](tavo_subdev_list *d) {
            hid_published.push_back(d->mac);
            return 0;
        };
        tavo_status_hooks_set(std::move(h));
        {
            std::lock_guard lk(g_ev_mu);
            // Events from an earlier test are dropped before the loop restarts, so per-MAC counts
            // start at zero.
            g_events.clear();
        }
        ASSERT_EQ(tavo_event_loop_init(record_event), 0);
        // Cleared last, so log lines produced by setup are never matched by a test.
        log.clear();
    }
    void TearDown() override {
        // The handler is torn down before its hooks are cleared and the loop stopped;
        // `cJSON_Delete` accepts the null left when no reply was parsed.
        tavo_handle_status_deinit();
        tavo_status_hooks_set({});
        tavo_event_loop_deinit();
        tavo_timer_deinit();
        cJSON_Delete(parsed);
    }

    // Adds a device to the host's list and returns the shared record; the default model is the one
    // the reference plug-in decodes.
    tavo_subdev_ptr add(const char *mac, dev_type_t type, const char *mid = "60001") {
        auto f = fields(mac, type, mid);
        return product_add_subdev_to_host(&f);
    }

    // Zeroing the whole buffer keeps bytes from a longer earlier request from trailing the new
    // text. The size check leaves room for that terminator. `key` is cast straight to `aes_key_t`.
    int run(const std::string &text, tavo_subdev_list *dev, int key = 0) {
        EXPECT_LT(text.size(), req.req_bufSize);
        std::memset(req.req_data, 0, req.req_bufSize);
        std::memcpy(req.req_data, text.data(), text.size());
        req.req_size = text.size();
        req.data_type = DATA_TYPE_NEED_PARSE;
        return request_handle(&req, static_cast<aes_key_t>(key), dev);
    }
    // Send-only requests carry the name of a reply builder instead of a packet; the builder writes
    // `rsp_data` and `rsp_key`.
    int send(const char *name, tavo_subdev_list *dev) {
        std::snprintf(req.req_data, req.req_bufSize, "%s", name);
        req.req_size = std::strlen(name);
        req.data_type = DATA_TYPE_ONLY_SEND;
        return request_handle(&req, AES_KEY_TYPE_RANDOM, dev);
    }
    std::string answer() const { return std::string(req.rsp_data, req.rsp_size); }
    // Each call frees the previous tree, so any `cJSON` pointer taken from an earlier reply
    // becomes invalid on the next `reply` or `field`.
    cJSON *reply() {
        cJSON_Delete(parsed);
        parsed = cJSON_Parse(answer().c_str());
        EXPECT_NE(parsed, nullptr) << answer();
        return parsed;
    }
    // Returns the printed JSON, so string values keep their quotes (`"\"dat\""`) and numbers do
    // not (`"200"`).
    std::string field(const char *key) { return print(cJSON_GetObjectItem(reply(), key)); }

    // `strnlen` stops at the first NUL or at the buffer end, so zero-padded and unterminated
    // buffers both give clean text.
    static std::string text_of(const std::vector<char> &b) {
        return std::string(b.data(), strnlen(b.data(), b.size()));
    }
    // Takes the record's own mutex, because handler threads may rewrite `data` at the same time.
    static std::string data_of(const tavo_subdev_ptr &d) {
        std::lock_guard lk(d->mtx);
        return text_of(d->data);
    }
    // Counts the recorded events that match both the id and the MAC.
    static int events(uint32_t event, const std::string &mac) {
        std::lock_guard lk(g_ev_mu);
        int n = 0;
        for (auto &e : g_events) n += e.first == event && e.second == mac;
        return n;
    }

    std::unique_ptr<testkit::Sandbox> sb{plugin_sandbox()};
    request_data_t req;
    cJSON *parsed = nullptr;
    std::vector<std::string> published, hid_published, checks, host_records;
    testkit::LogCapture log;
};

// ---------------------------------------------------------------- binary status storage

TEST_F(StatusTest, BinaryStatusIsStoredWholeWithItsLengthModulo65536) {
    // Model "nolib" has no plug-in, so the report is stored as binary but cannot be decoded into
    // JSON status.
    auto dev = add(kFanMac, DEV_TYPE_UDP, "nolib");
    struct Case {
        size_t len;
        size_t expect_size;  // binParam buffer size after the report
    } const cases[] = {
        {70000, 70000 + 256},  // first report: a buffer of the whole length + 256
        {100, 70000 + 256},    // a shorter one fits: the buffer is kept
        {70256 - 65, 70000 + 256},
        {70256 - 64, 70256 - 64 + 256},  // length + 64 no longer below the size: replaced
    };
    // All four cases reuse the same device, so each expected size depends on the cases before it.
    for (const auto &c : cases) {
        // Longer than any packet the request task takes: the handler is called as it is.
        const std::string b64(c.len, 'Q');
        json root = parse(R"({"t":"binStatus","mac":")" + std::string(kFanMac) +
                          R"(","binStatus":")" + b64 + "\"}");
        // Called directly, because `run` would reject text longer than the request buffer.
        ASSERT_EQ(request_handle_binStatus(root.get(), &req, dev.get()), 0);
        EXPECT_EQ(field("r"), "200");
        EXPECT_EQ(field("mac"), std::string("\"") + kHomeMac + "\"");
        std::string param;
        size_t size;
        {
            std::lock_guard lk(dev->mtx);
            param = text_of(dev->binParam);
            size = dev->binParam.size();
        }
        EXPECT_EQ(size, c.expect_size) << c.len;
        auto j = parse(param);
        ASSERT_NE(j, nullptr) << c.len;
        EXPECT_EQ(cJSON_GetObjectItem(j.get(), "base64Param")->valuestring, b64);
        // `originLength` wraps at 65536; 70000 stores as 4464.
        EXPECT_EQ(cJSON_GetObjectItem(j.get(), "originLength")->valueint, int(c.len % 65536));
    }
    // 70 000 % 65 536
    EXPECT_TRUE(log.contains("\"originLength\":4464"));
    // With no decoder, nothing is forwarded as JSON status.
    EXPECT_TRUE(log.contains("hex_to_json is fail!"));
    EXPECT_EQ(events(TAVO_EVENT_JSON_STATUS, kFanMac), 0);
}

TEST_F(StatusTest, BinaryStatusFromAnotherMacOrWithoutMacIsRefused) {
    auto dev = add(kFanMac, DEV_TYPE_UDP);
    // Both refusals return -1 before anything is stored.
    EXPECT_EQ(run(R"({"t":"binStatus","binStatus":"AAAA"})", dev.get(), 2), -1);
    EXPECT_TRUE(log.contains("lack mac key!"));
    EXPECT_EQ(run(R"({"t":"binStatus","mac":"A4C1380F0199","binStatus":"AAAA"})", dev.get(), 2),
              -1);
    EXPECT_TRUE(log.contains("status packet mac is err!"));
    // A text that would break out of the JSON string it is stored in.
    EXPECT_EQ(
        run(R"({"t":"binStatus","mac":"A4C1380F0102","binStatus":"AA\",\"x\":\"1"})", dev.get(), 2),
        0);
    // The quoted text is not stored, yet the handler still returns 0 and writes a reply.
    std::lock_guard lk(dev->mtx);
    EXPECT_TRUE(dev->binParam.empty());
    EXPECT_EQ(req.rsp_size > 0, true);
}

// ---------------------------------------------------------------- through the reference plug-in

TEST_F(StatusTest, StatusListDecodesColumnsThroughThePlugin) {
    // `other` is a second bound device, used only as the sender of queries.
    auto fan = add(kFanMac, DEV_TYPE_UDP);
    auto other = add("A4C1380F0103", DEV_TYPE_UDP);  // never reported a status
    ASSERT_EQ(
        run(R"({"t":"binStatus","mac":"A4C1380F0102","binStatus":")" + fan_status(1, 1, 24) + "\"}",
            fan.get(), 2),
        0);
    EXPECT_EQ(field("r"), "200");
    auto st = parse(data_of(fan));
    ASSERT_NE(st, nullptr) << data_of(fan);
    // pow, mode and set_temp from the frame appear as the first three entries of the decoded "p".
    EXPECT_EQ(print(cJSON_GetObjectItem(st.get(), "p")), "[1,1,24,3,0,23.5,60,0]");
    EXPECT_TRUE(testkit::eventually([&] { return events(TAVO_EVENT_JSON_STATUS, kFanMac) == 1; }));

    // The list mixes four cases. Requested columns are intersected with the known ones, so "Nope"
    // is dropped. A device with no stored status, an unknown MAC and a non-object entry are each
    // skipped with a log line. An entry without "cols" gets every column.
    ASSERT_EQ(run(R"({"t":"status","list":[{"mac":"A4C1380F0102","cols":["Pow","SetTem","Nope"]},
                   {"mac":"A4C1380F0103"},{"mac":"A4C1380F0177"},7,
                   {"mac":"A4C1380F0102"}]})",
                  other.get()),
              0);
    EXPECT_EQ(field("r"), "200");
    EXPECT_EQ(field("mac"), std::string("\"") + kHomeMac + "\"");
    EXPECT_EQ(field("list"),
              R"([{"mac":"A4C1380F0102","cols":["Pow","SetTem"],"dat":[1,24]},)"
              R"({"mac":"A4C1380F0102","cols":["Pow","Mod","SetTem","WdSpd","Lock","TemSen",)"
              R"("ReportFreq","Err"],"dat":[1,1,24,3,0,23.5,60,0]}])");
    EXPECT_TRUE(log.contains("'A4C1380F0103' json data is NULL, Unable to query status!"));
    EXPECT_TRUE(log.contains("'A4C1380F0177' is not Unbind!"));
    EXPECT_TRUE(log.contains("jlist_temp is not object type!"));

    // A new report replaces the stored one.
    ASSERT_EQ(
        run(R"({"t":"binStatus","mac":"A4C1380F0102","binStatus":")" + fan_status(0, 4, 17) + "\"}",
            fan.get(), 2),
        0);
    // The query is answered from the newest stored status, not from the first one.
    ASSERT_EQ(run(R"({"t":"status","list":[{"mac":"A4C1380F0102","cols":["Pow","Mod","SetTem"]}]})",
                  other.get()),
              0);
    EXPECT_EQ(field("list"),
              R"([{"mac":"A4C1380F0102","cols":["Pow","Mod","SetTem"],"dat":[0,4,17]}])");
    // every report is forwarded (and the event's record released)
    EXPECT_TRUE(testkit::eventually([&] { return events(TAVO_EVENT_JSON_STATUS, kFanMac) == 2; }));
}

TEST_F(StatusTest, StatusCheckAnswerTellsTheCommandQueueAndStoresItsStatus) {
    std::vector<std::pair<std::string, bool>> answers;
    tavo_handle_hooks_update([&](tavo_handle_hooks &h) {
        h.bincmd_res = [&](const char *mac, bool ok) {
            answers.emplace_back(mac, ok);
            return 0;
        };
    });
    // `hb_ticks` is zeroed first so the test can see the check answer refresh it.
    auto fan = add(kFanMac, DEV_TYPE_UDP);
    {
        std::lock_guard lk(fan->mtx);
        fan->hb_ticks = 0;
    }
    // An answer without "binStatus" produces no reply, yet it is still reported to the command
    // queue as success.
    ASSERT_EQ(run(R"({"t":"statusCheckRes"})", fan.get()), 0);
    EXPECT_EQ(req.rsp_size, 0u);
    ASSERT_EQ(
        run(R"({"t":"statusCheckRes","binStatus":")" + fan_status(1, 2, 26) + "\"}", fan.get()), 0);
    tavo_handle_hooks_set({});
    // Both answers count as successes, as the recorded queue hook shows.
    EXPECT_EQ(answers,
              (std::vector<std::pair<std::string, bool>>{{kFanMac, true}, {kFanMac, true}}));
    EXPECT_NE(data_of(fan).find(R"("p":[1,2,26,)"), std::string::npos) << data_of(fan);
    {
        std::lock_guard lk(fan->mtx);
        EXPECT_NE(fan->hb_ticks, 0u);
    }
    EXPECT_TRUE(testkit::eventually([&] { return events(TAVO_EVENT_JSON_STATUS, kFanMac) == 1; }));
}

TEST_F(StatusTest, DatFromAnUntypedSenderIsRefusedAndKeepsNoStatus) {
    // A default-constructed record has device type 0, which the "dat" handler refuses.
    tavo_subdev_list scratch;  // the request task's record of an unbound sender
    std::snprintf(scratch.mac, sizeof scratch.mac, "%s", "A4C1380F0999");
    EXPECT_EQ(run(R"({"t":"dat","opt":["Pow"],"p":[1]})", &scratch, 2), -1);
    EXPECT_TRUE(log.contains("illegal deveice type :0"));
    EXPECT_TRUE(scratch.data.empty());
    // a status larger than the record's buffer is refused, the stored one kept
    auto fan = add(kFanMac, DEV_TYPE_UDP);
    // A small status is stored first so the refused oversized report can be compared against it.
    ASSERT_EQ(run(R"({"t":"dat","opt":["Pow"],"p":[1]})", fan.get(), 2), 0);
    const std::string kept = data_of(fan);
    ASSERT_EQ(
        run(R"({"t":"dat","opt":["Big"],"p":[")" + std::string(6000, 'x') + "\"]}", fan.get(), 2),
        0);
    EXPECT_EQ(data_of(fan), kept);
    // A 6000-character value is larger than the 5119 bytes the record's buffer holds, so the
    // report is refused and the stored status is left unchanged.
    EXPECT_TRUE(log.contains("bytes refused, the buffer holds 5119"));
}

// ---------------------------------------------------------------- status queries

TEST_F(StatusTest, StatusListOfUnknownDevicesAnswers500) {
    // A list in which no entry is answered gets r 500 and an empty list, still with a return of 0.
    auto dev = add(kFanMac, DEV_TYPE_UDP);
    ASSERT_EQ(run(R"({"t":"status","list":[{"mac":"000000000001"},{"cols":["Pow"]}]})", dev.get()),
              0);
    EXPECT_EQ(field("r"), "500");
    EXPECT_EQ(field("list"), "[]");
    EXPECT_TRUE(log.contains("jlist_mac or jlist_cols is NULL!"));
}

TEST_F(StatusTest, StatusSingleFormAnswersTheTargetsColumns) {
    // `gw` is a central controller, so "rssi" is left out when it is the target, as the third case
    // shows.
    auto fan = add(kFanMac, DEV_TYPE_UDP);
    auto gw = add("A4C1380F0104", DEV_TYPE_CENTCTRL, "70002");
    {
        std::lock_guard lk(fan->mtx);
        std::snprintf(fan->ver, sizeof fan->ver, "%s", "V1.0.3");
        std::snprintf(fan->hid, sizeof fan->hid, "%s", "fan-hid");
        fan->RSSI = -61;
    }
    // The cloud asks about the host through a record that bears the home MAC and nothing else.
    tavo_subdev_list cloud_host(fields(kHomeMac, DEV_TYPE_HOST, ""));
    struct Case {
        tavo_subdev_list *sender;
        std::string query;
        std::string mac, cols, dat;
        int r = 200;
    } const cases[] = {
        // the sender itself; an unknown name is skipped with a W line
        {fan.get(), R"("mac":"A4C1380F0102","cols":["mid","bogus"])", kFanMac, R"(["mid"])",
         R"(["60001"])"},
        // another device by "sub"; rssi is given for networked appliances only
        {gw.get(), R"("sub":"A4C1380F0102","cols":["ver","hid","rssi"])", "A4C1380F0104",
         R"(["ver","hid","rssi"])", R"(["V1.0.3","fan-hid",-61])"},
        {fan.get(), R"("mac":"A4C1380F0104","cols":["rssi","mid"])", kFanMac, R"(["mid"])",
         R"(["70002"])"},
        // the host: by home MAC
        {fan.get(), std::string(R"("mac":")") + kHomeMac + R"(","cols":["mid","ver","hid"])",
         kHomeMac, R"(["mid","ver","hid"])",
         R"(["47553","V3.2.MF","480215093316+QXR20K7V1.109.img"])"},
        // the host asked from the cloud gets the host's columns, as the LAN does
        {&cloud_host, std::string(R"("mac":")") + kHomeMac + R"(","cols":["ver","mid"])", kHomeMac,
         R"(["ver","mid"])", R"(["V3.2.MF","47553"])"},
        // an unknown MAC is not found: it is not answered with the sender's columns
        {gw.get(), R"("mac":"FFFFFFFFFFFF","cols":["mid"])", "A4C1380F0104", "[]", "[]", 404},
    };
    // Each reply keeps the sender's MAC in "mac", or the home MAC for host queries, and always has
    // type "dat".
    for (const auto &c : cases) {
        ASSERT_EQ(run(R"({"t":"status",)" + c.query + "}", c.sender), 0) << c.query;
        EXPECT_EQ(field("mac"), "\"" + c.mac + "\"") << c.query;
        EXPECT_EQ(field("cols"), c.cols) << c.query;
        EXPECT_EQ(field("dat"), c.dat) << c.query;
        EXPECT_EQ(field("t"), "\"dat\"");
        EXPECT_EQ(field("r"), std::to_string(c.r)) << c.query;
    }
    EXPECT_TRUE(log.contains("'bogus' is illegal!"));
    // Columns with neither "mac" nor "sub" fail with -1.
    EXPECT_EQ(run(R"({"t":"status","cols":["mid"]})", fan.get()), -1);
    EXPECT_TRUE(log.contains("pack packet have not 't' key!"));
}

// ---------------------------------------------------------------- JSON status and gangs

TEST_F(StatusTest, GangReportIsCopiedToSiblingsAndFilteredToItsOwnColumn) {
    // The three devices share a twelve-character switch MAC; the last two characters index the
    // gang.
    auto g0 = add("C0FFEE00000100", DEV_TYPE_LUMASET, "44100");
    auto g1 = add("C0FFEE00000101", DEV_TYPE_LUMASET, "44100");
    auto g2 = add("C0FFEE00000102", DEV_TYPE_LUMASET, "44100");
    // A report from one gang is copied whole to its siblings, including the hid, which is
    // published once per gang.
    ASSERT_EQ(run(R"({"t":"dat","opt":["Sw1","Sw2","Sw3","hid"],"p":[0,1,0,"sw-9"]})", g1.get(), 2),
              0);
    const std::string stored = data_of(g1);
    EXPECT_EQ(stored, R"({"opt":["Sw1","Sw2","Sw3","hid"],"p":[0,1,0,"sw-9"],"t":"dat"})");
    EXPECT_EQ(data_of(g0), stored);
    EXPECT_EQ(data_of(g2), stored);
    // Asserts the sibling lookup never failed.
    EXPECT_TRUE(log.contains("have no this device,mac is C0FFEE00000102") == false);
    // calculation status of the reporter; each gang's changed hid is published once
    EXPECT_EQ(published, std::vector<std::string>{"C0FFEE00000101/4"});
    EXPECT_EQ(hid_published.size(), 3u);
    {
        std::lock_guard lk(g2->mtx);
        EXPECT_STREQ(g2->hid, "sw-9");
    }

    // Gang n, counting from 0, is filtered down to the column Sw(n+1).
    struct Case {
        tavo_subdev_ptr gang;
        const char *cols, *dat;
    } const cases[] = {
        {g0, R"(["Sw1"])", "[0]"}, {g1, R"(["Sw2"])", "[1]"}, {g2, R"(["Sw3"])", "[0]"}};
    for (const auto &c : cases) {
        ASSERT_EQ(send("jsonStatus_mqtt", c.gang.get()), 0);
        EXPECT_EQ(field("cols"), c.cols);
        EXPECT_EQ(field("dat"), c.dat);
        EXPECT_EQ(field("mac"), std::string("\"") + c.gang->mac + "\"");
    }
    // a report naming gangs 1 and 4 reaches the fourth gang; the second has no column of its own
    auto g3 = add("C0FFEE00000103", DEV_TYPE_LUMASET, "44100");
    // The fourth gang, added after the first report, gets Sw4. Gang 1 has no Sw2 in this report,
    // so its filter fails, returns -1 and sends nothing.
    ASSERT_EQ(run(R"({"t":"dat","opt":["Sw1","Sw4"],"p":[1,0]})", g1.get(), 2), 0);
    EXPECT_EQ(data_of(g3), data_of(g1));
    ASSERT_EQ(send("jsonStatus_mqtt", g3.get()), 0);
    EXPECT_EQ(field("cols"), R"(["Sw4"])");
    EXPECT_EQ(send("jsonStatus_mqtt", g1.get()), -1);
    EXPECT_EQ(req.rsp_size, 0u);
    EXPECT_TRUE(log.contains("multi_switch_status_filter filted failed!"));
}

TEST_F(StatusTest, JsonStatusOfACentralControllerIsStoredAndForwarded) {
    auto cc = add("A4C1380F0200", DEV_TYPE_CENTCTRL, "70002");
    // Central-controller status is stored verbatim as the whole packet and answered with a plain
    // ret 200.
    const std::string pkt =
        R"({"t":"jsonStatus","jsonStatus":{"cols":["hid","Temp"],"dat":["cc-2",21]}})";
    ASSERT_EQ(run(pkt, cc.get()), 0);
    EXPECT_EQ(answer(), R"({"t":"ret","r":200})");
    EXPECT_EQ(data_of(cc), pkt);
    EXPECT_TRUE(testkit::eventually([&] {
        return events(TAVO_EVENT_JSON_STATUS_MQTT, "A4C1380F0200") == 1 &&
               events(TAVO_EVENT_JSON_STATUS, "A4C1380F0200") == 1;
    }));
    // the status fan-out (the "jsonStatus" builder) refreshes the hardware id
    ASSERT_EQ(send("jsonStatus", cc.get()), 0);
    EXPECT_EQ(req.rsp_size, 0u);
    EXPECT_EQ(hid_published, std::vector<std::string>{"A4C1380F0200"});
    // The MQTT builder rewrites the stored status into a dat reply and adds the device MAC.
    ASSERT_EQ(send("jsonStatus_mqtt", cc.get()), 0);
    EXPECT_EQ(answer(),
              R"({"cols":["hid","Temp"],"dat":["cc-2",21],"t":"dat","mac":"A4C1380F0200"})");
}

// ---------------------------------------------------------------- send builders

TEST_F(StatusTest, ProbeBuildersCountTheirUses) {
    // The scan builder's first use asks for all range (1) and later uses for 0; the multicast test
    // numbers its uses from 0.
    ASSERT_EQ(send("scan", nullptr), 0);
    EXPECT_EQ(answer(), R"({"t":"scan","allRange":1})");
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
    ASSERT_EQ(send("scan", nullptr), 0);
    EXPECT_EQ(answer(), R"({"t":"scan","allRange":0})");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send("mulcastTst", nullptr), 0);
        EXPECT_EQ(answer(), R"({"t":"mulcastTst","i":)" + std::to_string(i) + "}");
        EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_NONE);
    }
}

TEST_F(StatusTest, BinCmdBuilderSendsTheRecordsCommand) {
    auto dev = add(kFanMac, DEV_TYPE_UDP);
    // A record with no stored command refuses to build a reply.
    EXPECT_EQ(send("binCmd", dev.get()), -1);
    EXPECT_TRUE(log.contains("'A4C1380F0102' dev_list->binCmd is NULL!"));
    struct Case {
        const char *cmd;
        aes_key_t key;
    } const cases[] = {{R"({"t":"scan","allRange":1})", AES_KEY_TYPE_DEFAULT},
                       {R"({"t":"binCmd","binCmd":"pQIBAQAAAAAAqQ=="})", AES_KEY_TYPE_RANDOM}};
    for (const auto &c : cases) {
        {
            std::lock_guard lk(dev->mtx);
            // Zero-filling the buffer leaves the copied text NUL-terminated.
            dev->binCmd.assign(256, '\0');
            std::memcpy(dev->binCmd.data(), c.cmd, std::strlen(c.cmd));
        }
        ASSERT_EQ(send("binCmd", dev.get()), 0);
        EXPECT_EQ(answer(), c.cmd);
        EXPECT_EQ(req.rsp_key, c.key);
    }
}

// ---------------------------------------------------------------- unbound bus devices

TEST_F(StatusTest, SubDevPagesTheUnboundBusDevices32AtATime) {
    // "CA0000000" plus three digits makes a twelve-character MAC; 17 bytes leave room.
    char mac[17];
    for (int i = 0; i < 42; ++i) {
        std::snprintf(mac, sizeof mac, "CA0000000%03d", i);
        ASSERT_EQ(product_linkinglist_candev_add(mac, "10001"), 0) << i;
    }
    // two of them are bound: not offered
    add("CA0000000005", DEV_TYPE_CAN, "10001");
    add("CA0000000040", DEV_TYPE_CAN, "10001");
    auto app = add(TAVO_APP_MAC, DEV_TYPE_MINIPRO, "");
    struct Page {
        int i, next, count;
        const char *first, *last;
    } const pages[] = {{0, 32, 32, "CA0000000000", "CA0000000032"},
                       {32, 40, 8, "CA0000000033", "CA0000000041"},
                       {40, 40, 0, nullptr, nullptr}};
    for (const auto &pg : pages) {
        ASSERT_EQ(run(R"({"t":"subDev","mac":"x","cid":"0","i":)" + std::to_string(pg.i) + "}",
                      app.get()),
                  0);
        EXPECT_EQ(field("t"), "\"subList\"");
        EXPECT_EQ(field("i"), std::to_string(pg.next));
        EXPECT_EQ(field("c"), "40");
        EXPECT_EQ(field("cid"), std::string("\"") + kHomeMac + "\"");
        const cJSON *list = cJSON_GetObjectItem(reply(), "list");
        ASSERT_EQ(cJSON_GetArraySize(list), pg.count) << pg.i;
        // An empty page has no first or last entry to check.
        if (!pg.first) continue;
        EXPECT_EQ(print(cJSON_GetArrayItem(list, 0)),
                  std::string(R"({"mac":")") + pg.first + R"(","on":1,"mid":"10001"})");
        EXPECT_STREQ(
            cJSON_GetObjectItem(cJSON_GetArrayItem(list, pg.count - 1), "mac")->valuestring,
            pg.last);
    }
    // The full-page log line appears once, for the first page only.
    EXPECT_EQ(log.count("devices insert 32 devices!"), 1);
    // "i" given as a string is refused.
    EXPECT_EQ(run(R"({"t":"subDev","mac":"x","cid":"0","i":"0"})", app.get()), -1);
    EXPECT_TRUE(log.contains("parameters invalid!"));
}

TEST_F(StatusTest, ChecksubAsksTheBusServicesToReReport) {
    auto can = add("CA0000000001", DEV_TYPE_CAN, "10001");
    // The "mac" form asks both bus services, 4 and then 1, for status and online with MAC 0, and
    // posts an MQTT-change event whose `int` context `record_event` frees.
    ASSERT_EQ(run(R"({"t":"checksub","mac":"x"})", can.get(), 2), 0);
    EXPECT_EQ(checks,
              (std::vector<std::string>{"4/status/0", "4/online/0", "1/online/0", "1/status/0"}));
    EXPECT_TRUE(testkit::eventually([&] { return events(TAVO_EVENT_MQTT_CHANGE, "") == 1; }));
    checks.clear();
    // The "sub" form asks only service 1, about that one MAC; with neither key the request fails.
    ASSERT_EQ(run(R"({"t":"checksub","sub":"CA0000000001"})", can.get(), 2), 0);
    EXPECT_EQ(checks, (std::vector<std::string>{"1/status/CA0000000001", "1/online/CA0000000001"}));
    EXPECT_EQ(run(R"({"t":"checksub"})", can.get(), 2), -1);
}

// ---------------------------------------------------------------- devices behind a device

TEST_F(StatusTest, DeviceBehindADeviceReportsStatusAndEvents) {
    auto lock = add("B10C00000001", DEV_TYPE_UDP, "60001");
    const std::string frame = fan_status(1, 0, 20);
    // Builds an outer packet for the lock that wraps an inner packet for a child. The payload key
    // is set to "x", and "base64Param" carries the fan frame.
    auto packet = [&](const char *outer, const char *inner, const char *payload, const char *mac,
                      const char *mid) {
        return std::string(R"({"t":")") + outer + R"(","mac":"B10C00000001",")" + outer +
               R"(":{"t":")" + inner + R"(","mac":")" + mac + R"(","mid":")" + mid + R"(",")" +
               payload + R"(":"x","base64Param":")" + frame + "\"}}";
    };
    // A MAC or model id longer than the child's fields is refused, nothing is added.
    struct Bad {
        const char *mac, *mid;
    } const bad[] = {{"B10C000000010001X", "60001"}, {"B10C0000000100", "6000100000000001"}};
    for (const auto &b : bad) {
        EXPECT_EQ(
            run(packet("binSubStatus", "binStatus", "binStatus", b.mac, b.mid), lock.get(), 1), -1);
    }
    EXPECT_EQ(log.count("json_mac valuestring length bigger than 15!"), 2);
    {
        std::lock_guard lk(lock->mtx);
        EXPECT_EQ(lock->sub_subdev_list[0], nullptr);
    }
    // A full-length MAC and model id fit.
    ASSERT_EQ(run(packet("binSubStatus", "binStatus", "binStatus", "B10C000000010001", "60001"),
                  lock.get(), 1),
              0)
        << log.text();
    auto child = product_get_subsubdev_form_host("B10C00000001", "B10C000000010001");
    ASSERT_NE(child, nullptr);
    EXPECT_NE(data_of(child).find(R"("p":[1,0,20,3,0,23.5,60,0])"), std::string::npos)
        << data_of(child);
    // Child status is published as parent>child through `subsub_status_publish`.
    EXPECT_EQ(published.back(), "B10C00000001>B10C000000010001");

    ASSERT_EQ(run(packet("binSubEvent", "binEvent", "binEvent", "B10C000000010001", "60001"),
                  lock.get(), 1),
              0);
    // The stored event is published with the parent and child MACs.
    ASSERT_EQ(product_subsubdev_events_get(child.get()).size(), 1u);
    EXPECT_EQ(published.back(),
              "B10C00000001>B10C000000010001:" + product_subsubdev_events_get(child.get())[0]);
    // events of a child that does not exist, and an inner packet of the wrong kind
    EXPECT_EQ(run(packet("binSubEvent", "binEvent", "binEvent", "B10C000000010002", "60001"),
                  lock.get(), 1),
              -1);
    EXPECT_TRUE(log.contains("the sub-subdevice dose not exist!"));
    // A binSubStatus whose inner "t" is binEvent is refused.
    EXPECT_EQ(run(packet("binSubStatus", "binEvent", "binStatus", "B10C000000010001", "60001"),
                  lock.get(), 1),
              -1);
    EXPECT_TRUE(log.contains("type isn't binStatus package!"));
}

// ---------------------------------------------------------------- every device's status

TEST_F(StatusTest, UploadWorkerPostsEveryOnlineDeviceOnce) {
    // The device list mixes online, offline, untyped, central-controller and app records; only the
    // online typed devices are expected to be posted.
    add("A4C1380F0001", DEV_TYPE_UDP);
    auto off = fields("A4C1380F0002", DEV_TYPE_UDP, "60001");
    off.online = 0;
    product_add_subdev_to_host(&off);
    add("A4C1380F0003", DEV_TYPE_NONE);
    add("A4C1380F0004", DEV_TYPE_CENTCTRL, "70002");
    add(TAVO_APP_MAC, DEV_TYPE_MINIPRO, "");
    // A second start while the worker still runs returns -1.
    ASSERT_EQ(mqtt_upload_all_devices_status_thread(), 0);
    EXPECT_EQ(mqtt_upload_all_devices_status_thread(), -1);
    EXPECT_TRUE(log.contains("the tid is exiting!!!return"));
    ASSERT_TRUE(log.wait_for("executing done!"));
    EXPECT_TRUE(testkit::eventually([&] {
        return events(TAVO_EVENT_JSON_STATUS_MQTT, "A4C1380F0001") == 1 &&
               events(TAVO_EVENT_JSON_STATUS_MQTT, "A4C1380F0004") == 1;
    }));
    for (const char *mac : {"A4C1380F0002", "A4C1380F0003", TAVO_APP_MAC})
        EXPECT_EQ(events(TAVO_EVENT_JSON_STATUS_MQTT, mac), 0) << mac;
    // once it ended another may start
    EXPECT_TRUE(testkit::eventually([] { return mqtt_upload_all_devices_status_thread() == 0; }));
}

// ---------------------------------------------------------------- host-status records

TEST_F(StatusTest, HostStatusRecordIsPublishedAndRepublishedOnChange) {
    int changed = 0, compares = 0;
    tavo_status_hooks_update([&](tavo_status_hooks &h) {
        // The hooks supply the run info, the change test and the restore id; `compares` counts the
        // change tests.
        h.host_run_info_get = [] {
            tavo_host_run_info r;
            r.soVer = "V1.00.16";
            r.can = 1;
            r.net = 1;
            r.systemStatus = 1;
            return r;
        };
        h.host_run_info_compare = [&] { return ++compares, changed; };
        h.restore_id = [] { return std::string("file-7"); };
    });
    product_set_scene_lock(2);
    product_set_op_token(R"({"gw":"tok"})");
    // The address the sandbox's ifconfig gave, stored without a line end.
    ASSERT_STREQ(product_get_LwIP_ip(), "127.0.0.1");
    // With its first argument 3 and the flags true and false, the record has 21 options. The
    // checks pick out MAC (0), scene lock (5), op token as a nested object (7), IP (8), soVer (9),
    // 3 at 19 and the restore id (20).
    auto rec = parse(tavo_host_status_record(3, true, false));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(print(cJSON_GetObjectItem(rec.get(), "opt")),
              R"(["mac","hid","ver","mid","vender","scenelock","BindResult","opToken","ipv4",)"
              R"("soVer","can","unit","net","systemStatus","cloud_backup_sw","cloud_backup_time",)"
              R"("restart_timer_sw","restart_timer_time","restart_interval","restore_download",)"
              R"("restore_id"])");
    const cJSON *p = cJSON_GetObjectItem(rec.get(), "p");
    EXPECT_STREQ(cJSON_GetArrayItem(p, 0)->valuestring, kHomeMac);
    EXPECT_EQ(cJSON_GetArrayItem(p, 5)->valueint, 2);
    EXPECT_EQ(print(cJSON_GetArrayItem(p, 7)), R"({"gw":"tok"})");
    EXPECT_STREQ(cJSON_GetArrayItem(p, 8)->valuestring, "127.0.0.1");  // whole
    EXPECT_STREQ(cJSON_GetArrayItem(p, 9)->valuestring, "V1.00.16");
    EXPECT_EQ(cJSON_GetArrayItem(p, 19)->valueint, 3);
    EXPECT_STREQ(cJSON_GetArrayItem(p, 20)->valuestring, "file-7");
    // With the opposite flags, the record has only 8 options.
    auto home = parse(tavo_host_status_record(0, false, true));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(home.get(), "opt")), 8);

    // Nothing is compared until the cloud connection published the records once.
    EXPECT_EQ(tavo::status_detail::host_status_watch_pass(), 10);
    EXPECT_EQ(compares, 0);
    const int mode = 1;
    // The publish sends two records, host MAC first and then home MAC, both as kind 5.
    ASSERT_EQ(tavo_send_hoststatus_to_mqtt(&mode), 0);
    ASSERT_EQ(host_records.size(), 2u);
    EXPECT_EQ(published[0], std::string(product_get_host_mac_str()) + "/5");
    EXPECT_EQ(published[1], std::string(kHomeMac) + "/5");
    // After the first publish each pass compares once and returns 30. A change republishes one
    // record equal to the first.
    EXPECT_EQ(tavo::status_detail::host_status_watch_pass(), 30);
    EXPECT_EQ(host_records.size(), 2u);
    changed = 1;
    EXPECT_EQ(tavo::status_detail::host_status_watch_pass(), 30);
    EXPECT_EQ(compares, 2);
    ASSERT_EQ(host_records.size(), 3u);
    EXPECT_TRUE(log.contains("host mqtt jsonstatus will be pushed"));
    EXPECT_EQ(host_records[2], host_records[0]);
}

// ---------------------------------------------------------------- over MQTT

TEST_F(StatusTest, GangStatusOverMqttShowsOnlyItsOwnSwitch) {
    std::vector<std::pair<std::string, std::string>> pubs;
    // Captures each MQTT publish as (topic, payload) in place of the socket sender.
    tavo_socket_mqtt_sender_set([&](const char *topic, const char *d, size_t n, int, int) {
        pubs.emplace_back(topic, std::string(d, n));
        return 0;
    });
    add("C0FFEE00000100", DEV_TYPE_LUMASET, "44100");
    auto g1 = add("C0FFEE00000101", DEV_TYPE_LUMASET, "44100");
    ASSERT_EQ(run(R"({"t":"dat","opt":["Sw1","Sw2","Sw3"],"p":[1,0,1]})", g1.get(), 2), 0);
    // the request task's send-only path, as event 4107 makes it
    const std::string name = "jsonStatus_mqtt";
    // A request with an MQTT socket and the gang record as `ctx` drives the cloud path end to end.
    dev_socket_t sock{};
    sock.type = SOCKET_CONNECT_TYPE_MQTT;
    request_type_t r{};
    r.data_type = DATA_TYPE_ONLY_SEND;
    r.data = const_cast<char *>(name.data());
    r.size = uint32_t(name.size());
    r.sockinfo = &sock;
    r.ctx = g1.get();
    ASSERT_EQ(tavo::cloud_detail::request_process(&r), 0) << log.text();
    tavo_socket_mqtt_sender_set(nullptr);
    ASSERT_EQ(pubs.size(), 1u);
    // the topic names the switch (the MAC's first 12 characters), the payload the gang
    EXPECT_EQ(pubs[0].first, std::string("jsonStatus/") + kHomeMac + "/C0FFEE000001");
    auto env = parse(pubs[0].second);
    ASSERT_NE(env, nullptr);
    // The "pack" field is encrypted with the device key from `fields`; the plain text ends in a
    // newline.
    auto plain = tavo_aes_decrypt_str("DevKey0123456789",
                                      cJSON_GetObjectItem(env.get(), "pack")->valuestring);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, R"({"cols":["Sw2"],"dat":[0],"t":"dat","mac":"C0FFEE00000101"})"
                      "\n");
}

}  // namespace
