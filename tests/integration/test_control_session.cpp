// A control session from outside, as README shows it: the sandboxed daemon with the reference
// plug-in; `tavo-client --tcp` plays a fan-coil appliance of model 60001 that binds and reports
// its binary status, a second `tavo-client` plays the app that reads the decoded status and
// sends a command, which reaches the appliance as "binCmd" until the command times out.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testkit/brokers.h"
#include "testkit/host.h"

using namespace std::chrono_literals;

namespace {

using testkit::shell_output;
using testkit::shell_quote;

constexpr const char *kHomeMac = "001AB60400000042";
constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";
constexpr const char *kFanMac = "A4C1380F0102";
constexpr const char *kFanKey = "Dk3vR8nQ1tY6bW0z";
// Status frame of the reference plug-in: on, cooling, 24 degrees, fan 3, 23.5 degrees in the room.
constexpr const char *kFanStatus = "pQEBARgDAADrPADq";

std::string client() {
    return testkit::binary_dir() + "/tools/tavo-client/tavo-client";
}

using json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The JSON objects that tavo-client printed one after another (pretty-printed, so one object
// spans lines); text between them (envelope lines on standard error) is skipped.
std::vector<json> objects(const std::string &text) {
    std::vector<json> out;
    size_t pos = 0;
    while ((pos = text.find("{\n", pos)) != std::string::npos) {
        const char *end = nullptr;
        cJSON *o = cJSON_ParseWithOpts(text.c_str() + pos, &end, false);
        if (!o) {
            ++pos;
            continue;
        }
        out.emplace_back(o, cJSON_Delete);
        pos = size_t(end - text.c_str());
    }
    return out;
}

std::string text_of(const cJSON *o, const char *name) {
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, name));
    return s ? s : "";
}

std::string print(const cJSON *o) {
    char *s = cJSON_PrintUnformatted(o);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

// The objects of `all` whose "t" is `t`.
std::vector<const cJSON *> with_t(const std::vector<json> &all, const char *t) {
    std::vector<const cJSON *> out;
    for (const auto &o : all)
        if (text_of(o.get(), "t") == t) out.push_back(o.get());
    return out;
}

std::vector<uint8_t> unbase64(const std::string &text) {
    std::vector<uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            int(text.size()));
    if (n < 0) return {};
    size_t pad = text.size() >= 2 ? (text.back() == '=') + (text[text.size() - 2] == '=') : 0;
    out.resize(size_t(n) - pad);
    return out;
}

}  // namespace

class ControlSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testkit::file_exists(sb.path("/data/homeassistant/data/lib/lib60001.so")));
        ASSERT_TRUE(sb.start_services());
        testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"),
                            std::string(R"({"t":"params","homeId":42,"homeMac":")") + kHomeMac +
                                R"(","homeKey":")" + kHomeKey + "\"}");
        daemon = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        auto &d = *daemon;
        ASSERT_TRUE(d.wait_for("tavo_socket_handle is success!", 30s)) << d.output();
        ASSERT_TRUE(d.wait_for("tavo_socket_tcp_server_create [", 10s)) << d.output();
    }
    void TearDown() override {
        appliance.stop();
        daemon.reset();
    }

    // The app's packets, one tavo-client run: its standard output and error.
    std::string app(const std::vector<std::string> &packets) {
        std::string cmd = shell_quote(client()) + " --port " + std::to_string(sb.udp_port()) +
                          " --key " + kHomeKey + " --timeout 5000";
        for (const auto &p : packets) cmd += " " + shell_quote(p);
        return shell_output(cmd + " 2>&1");
    }
    std::string appliance_log() const { return testkit::read_file(appliance_log_path); }

    testkit::HostSandbox sb{TAVO_TEST_PLUGIN_DIR};
    std::unique_ptr<testkit::Daemon> daemon;
    testkit::Process appliance;
    std::string appliance_log_path = sb.path("/var/appliance.log");
};

TEST_F(ControlSession, AnApplianceReportsTheAppReadsAndCommandsItAndTheCommandIsResent) {
    auto &d = *daemon;
    // The appliance binds on the TCP server under the default key, reports its status under its
    // own key and stays on the line, never answering a command.
    appliance = testkit::Process(
        {client(), "--tcp", "--port", std::to_string(sb.tcp_port()), "--cid", kFanMac, "--key",
         kFanKey, "--timeout", "5000", "--stay",
         std::string(R"(i1 {"t":"UBind","mid":"60001","ver":"1.0","devkey":")") + kFanKey + R"("})",
         std::string(R"(i0 {"t":"binStatus","mac":")") + kFanMac + R"(","binStatus":")" +
             kFanStatus + R"("})"},
        appliance_log_path);
    ASSERT_TRUE(
        testkit::eventually([&] { return !with_t(objects(appliance_log()), "ret").empty(); }, 15s))
        << appliance_log() << d.output();
    {
        auto seen = objects(appliance_log());
        ASSERT_EQ(with_t(seen, "UBindok").size(), 1u) << appliance_log();
        const cJSON *ret = with_t(seen, "ret")[0];
        EXPECT_EQ(cJSON_GetObjectItem(ret, "r")->valueint, 200);
        EXPECT_EQ(text_of(ret, "mac"), kHomeMac);
    }
    EXPECT_TRUE(
        d.wait_for(std::string("\"originLength\":") + std::to_string(strlen(kFanStatus)), 5s))
        << d.output();

    // The app binds, reads the decoded columns back with the list form of "status" and sends a
    // command for the appliance by its MAC.
    const std::string out = app({R"(i1 {"t":"UBind","devCnt":0})",
                                 std::string(R"(i0 {"t":"status","list":[{"mac":")") + kFanMac +
                                     R"(","cols":["Pow","SetTem","TemSen"]}]})",
                                 std::string(R"(i0 {"t":"jsonCmd","mac":")") + kFanMac +
                                     R"(","opt":["SetTem"],"p":[26]})"});
    auto answers = objects(out);
    ASSERT_EQ(answers.size(), 3u) << out << d.output();
    EXPECT_EQ(text_of(answers[0].get(), "t"), "UBindok") << out;
    const cJSON *dat = answers[1].get();
    EXPECT_EQ(text_of(dat, "t"), "dat") << out;
    EXPECT_EQ(cJSON_GetObjectItem(dat, "r")->valueint, 200) << out;
    const cJSON *list = cJSON_GetObjectItem(dat, "list");
    ASSERT_EQ(cJSON_GetArraySize(list), 1) << out;
    EXPECT_EQ(print(cJSON_GetArrayItem(list, 0)),
              std::string(R"({"mac":")") + kFanMac +
                  R"(","cols":["Pow","SetTem","TemSen"],"dat":[1,24,23.5]})");
    EXPECT_EQ(print(answers[2].get()),
              std::string(R"({"t":"res","r":200,"mac":")") + kFanMac + "\"}");

    // The appliance gets the plug-in's binary command three times, spaced, and no more once the
    // command has timed out.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    ASSERT_TRUE(testkit::eventually(
        [&] {
            size_t n = with_t(objects(appliance_log()), "binCmd").size();
            while (arrivals.size() < n) arrivals.push_back(std::chrono::steady_clock::now());
            return n >= 3;
        },
        20s))
        << appliance_log() << d.output();
    ASSERT_TRUE(d.wait_for("timeout ,delete at retry done", 10s)) << d.output();
    // A fourth send would have come 2 s after the third.
    EXPECT_FALSE(testkit::eventually(
        [&] { return with_t(objects(appliance_log()), "binCmd").size() > 3; }, 3s));
    auto seen = objects(appliance_log());
    auto cmds = with_t(seen, "binCmd");
    ASSERT_EQ(cmds.size(), 3u) << appliance_log();
    for (const cJSON *c : cmds) EXPECT_EQ(print(c), print(cmds[0]));
    // Frame: magic, command, mask bit 2 (SetTem), Pow Mod SetTem WdSpd Lock ReportFreq, sum.
    const std::vector<uint8_t> frame = unbase64(text_of(cmds[0], "binCmd"));
    EXPECT_EQ(frame, (std::vector<uint8_t>{0xA5, 0x02, 0x04, 0, 0, 26, 0, 0, 0,
                                           uint8_t(0xA5 + 0x02 + 0x04 + 26)}))
        << print(cmds[0]);
    // The sends were spaced by the queue, not sent in one burst.
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_GE(arrivals[1] - arrivals[0], 1s);
    EXPECT_GE(arrivals[2] - arrivals[1], 1s);
    // Under the appliance's own key, after its bind and status answers.
    EXPECT_NE(appliance_log().find(std::string("<- pack i 0, cid \"") + kHomeMac),
              std::string::npos);
    EXPECT_EQ(text_of(seen.back().get(), "t"), "binCmd");
    EXPECT_EQ(text_of(seen[0].get(), "t"), "UBindok");
    EXPECT_TRUE(d.running());
}
