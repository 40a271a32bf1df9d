// Inbound events end to end: the sandboxed daemon with its broker; events made with
// `tavo-client --emit` and published with `mosquitto_pub` on the "master_control" topics reach
// their handlers, whose publications are read with `mosquitto_sub` and opened with
// `tavo-client --decode`.
#include <gtest/gtest.h>

#include <signal.h>

#include <cjson/cJSON.h>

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
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
constexpr const char *kDevMac = "a4c1380f0102";
constexpr const char *kDevKey = "Dk3vR8nQ1tY6bW0z";

int count_in(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

class InboundEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sb.start_services());
        sb.write_home(kHomeMac, kHomeKey);
        daemon = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        ASSERT_TRUE(daemon->wait_for("clientid [master_control] sub 38 successfully", 40s))
            << daemon->output();
        user = sb.param("mqttUser");
        psw = sb.param("mqttPsw");
        key = sb.param("randomkey");
        ASSERT_FALSE(user.empty() || psw.empty() || key.empty())
            << testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json"));
        sub = testkit::Process({"mosquitto_sub", "-p", std::to_string(sb.mqtt_port()), "-u", user,
                                "-P", psw, "-v", "-t", "#"},
                               sb.path("/var/inbound-sub.log"));
        // The subscription stands once a probe comes back.
        ASSERT_TRUE(testkit::eventually(
            [&] {
                pub("probe/x", "x");
                return raw().find("probe/x") != std::string::npos;
            },
            10s));
    }
    void TearDown() override {
        sub.stop();
        daemon.reset();
    }

    std::string client() const {
        return shell_quote(testkit::binary_dir() + "/tools/tavo-client/tavo-client");
    }
    std::string mqtt_args() const {
        return " -p " + std::to_string(sb.mqtt_port()) + " -u " + shell_quote(user) + " -P " +
               shell_quote(psw);
    }
    void pub(const std::string &topic, const std::string &payload) {
        shell_output("mosquitto_pub" + mqtt_args() + " -t " + shell_quote(topic) + " -m " +
                     shell_quote(payload));
    }
    // An event under key selector `i` from `cid` to `tcid` with `k`, published on `topic`.
    void emit(const std::string &topic, const std::string &doc, int i = 0,
              const std::string &cid = "", const std::string &k = "",
              const std::string &tcid = "") {
        std::string c = cid.empty() ? user : cid;
        std::string kk = k.empty() ? key : k;
        shell_output(client() + " --emit -i " + std::to_string(i) + " --cid " + shell_quote(c) +
                     " --tcid " + shell_quote(tcid) + " --key " + shell_quote(kk) + " " +
                     shell_quote(doc) + " | mosquitto_pub" + mqtt_args() + " -t " +
                     shell_quote(topic) + " -l");
    }
    std::string raw() { return testkit::read_file(sb.path("/var/inbound-sub.log")); }
    // Everything seen on `topic_prefix`, opened.
    std::string decoded(const std::string &topic_prefix) {
        std::string lines;
        size_t pos = 0;
        const std::string all = raw();
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            std::string line = all.substr(pos, nl == std::string::npos ? nl : nl - pos);
            pos = nl == std::string::npos ? all.size() : nl + 1;
            if (line.rfind(topic_prefix, 0) == 0 && line.find('{') != std::string::npos)
                lines += line + "\n";
        }
        if (lines.empty()) return "";
        testkit::write_file(sb.path("/var/inbound-lines"), lines);
        return shell_output(client() + " --decode --key " + shell_quote(key) + " --default-key " +
                            shell_quote(kDefaultKey) + " --device-key " + shell_quote(kDevKey) +
                            " <" + shell_quote(sb.path("/var/inbound-lines")) + " 2>&1");
    }
    bool seen(const std::string &topic_prefix, const std::string &needle,
              std::chrono::milliseconds timeout = 10s) {
        return testkit::eventually(
            [&] { return decoded(topic_prefix).find(needle) != std::string::npos; }, timeout);
    }
    // The home host's own sub-device, sent by a bus process on "devInfoHttp".
    void register_device() {
        emit(std::string("devInfoHttp/") + kHomeMac + "/" + kDevMac,
             std::string(R"({"mac":")") + kHomeMac + R"(","sub":")" + kDevMac +
                 R"(","mid":"60001","plaintext":{"t":"devinfo","infolist":[")" + kDevMac +
                 R"(","60001",-1,3,0,"hid","1.0","v",")" + kDevKey + R"(","fan","","",0]}})");
        // Kept (republished) with the short id it was given.
        ASSERT_TRUE(seen(std::string("devInfoHttp/") + kHomeMac + "/" + kDevMac, "\"devinfo\""))
            << raw() << daemon->output();
    }

    testkit::HostSandbox sb{TAVO_TEST_PLUGIN_DIR};
    std::unique_ptr<testkit::Daemon> daemon;
    testkit::Process sub;
    std::string user, psw, key;
};

}  // namespace

TEST_F(InboundEvents, HeartbeatOfASubDeviceIsAnsweredHbok) {
    register_device();
    emit(std::string("/hb/") + kHomeMac + "/" + kDevMac,
         std::string(R"({"t":"hb","cid":")") + kDevMac + R"(","RSSI":-50})", 0, kDevMac, kDevKey);
    const std::string topic = std::string("/hbok/") + kHomeMac + "/" + kDevMac;
    EXPECT_TRUE(seen(topic, R"({"t":"hbok"})")) << raw() << daemon->output();
}

TEST_F(InboundEvents, HostEventsProduceTheirAnswers) {
    // Plug-in update acknowledgement.
    emit("soUpdate", R"({"mac":"x","sub":"","mid":"","plaintext":{}})");
    EXPECT_TRUE(seen("soUpdateRes", R"("plaintext":{"r":200})")) << raw() << daemon->output();
    // No firmware server is reachable from the sandbox: the check's failure is the answer.
    emit("/parameter",
         R"({"mac":"x","sub":"","mid":"","plaintext":{"cols":["type"],"dat":["updateHid"]}})");
    EXPECT_TRUE(seen("/checkRes", R"("cols":["updateHid"],"dat":["fail"])"))
        << raw() << daemon->output();
    // Matching, then pairing succeeds.
    emit("/key",
         R"({"mac":"x","sub":"","mid":"","plaintext":{"cols":["key"],"dat":["matching"]}})");
    ASSERT_TRUE(daemon->wait_for("host match status change to 3", 10s)) << daemon->output();
    emit("/lumaset/pair",
         R"({"mac":"x","sub":"","mid":"","plaintext":{"opt":["pair"],"p":["success"]}})");
    EXPECT_TRUE(seen("/host", R"("dat":["success"])")) << raw() << daemon->output();
    // Matching again, then a backup begins: the matching fails.
    emit("/key",
         R"({"mac":"x","sub":"","mid":"","plaintext":{"cols":["key"],"dat":["matching"]}})");
    emit("/key", R"({"mac":"x","sub":"","mid":"","plaintext":{"cols":["key"],"dat":["backup"]}})");
    EXPECT_TRUE(seen("/host", R"("dat":["fail"])")) << raw() << daemon->output();
    EXPECT_TRUE(daemon->wait_for("host cloudBckupSw is 0", 5s));
}

TEST_F(InboundEvents, DeviceEventsProduceTheirPublications) {
    register_device();
    // A room move republishes the record with the new room.
    emit("room/set/x", std::string(R"({"subMac":")") + kDevMac + R"(","roomid":4})");
    EXPECT_TRUE(seen(std::string("devInfoHttp/") + kHomeMac + "/" + kDevMac,
                     std::string(R"("infolist":[")") + kDevMac + R"(","60001",)"))
        << raw();
    EXPECT_TRUE(testkit::eventually([&] {
        return decoded(std::string("devInfoHttp/") + kHomeMac).find(",3,4,") != std::string::npos;
    })) << decoded("devInfoHttp");
    // A scene the device cannot be given answers its request id with 500.
    emit("scene/set/x", std::string(R"({"mac":")") + kHomeMac + R"(","subMac":")" + kDevMac +
                            R"(","type":1,"cmd":{"t":"cmd"},"subSceneID":3,"reqId":"q-77"})");
    EXPECT_TRUE(seen("scene/resp", R"({"reqId":"q-77","r":500})")) << raw() << daemon->output();
    // A CAN device's first status report publishes its linking-list record, then the checks.
    emit(std::string("/jsonStatus/") + kHomeMac + "/aabbccddeeff",
         R"({"t":"dat","mac":"aabbccddeeff","mid":"31001","cols":["Pow"],"dat":[1]})", 0, kHomeMac,
         kHomeKey);
    EXPECT_TRUE(seen("syncAckHttp/aabbccddeeff", R"("infolist":["aabbccddeeff","31001")"))
        << raw() << daemon->output();
    EXPECT_TRUE(seen("can/check", R"({"cols":["online"],"dat":[1]})", 15s))
        << raw() << daemon->output();
    // The local application deletes the device: released, republished without its name.
    emit(std::string("delDevInfoHttp/") + kHomeMac + "/" + kDevMac,
         std::string(R"({"mac":")") + kHomeMac + R"(","sub":")" + kDevMac +
             R"(","mid":"","plaintext":""})");
    EXPECT_TRUE(seen(std::string("devInfoHttp/") + kHomeMac + "/" + kDevMac, R"("","","",2])"))
        << decoded("devInfoHttp") << daemon->output();
}

TEST_F(InboundEvents, GatewayRecordsAndRemovalNotices) {
    // An open-platform gateway's record is echoed on "syncAckHttp".
    emit("opGateway/info",
         R"({"mac":"x","sub":"","mid":"","plaintext":{"infolist":["0a0b0c0d0e0f","70012",9,12,0,)"
         R"("hid","1.0","v","k","gw","","",1]}})");
    EXPECT_TRUE(seen("syncAckHttp/0a0b0c0d0e0f", R"("infolist":["0a0b0c0d0e0f","70012",9,12,)"))
        << raw() << daemon->output();
    // A CAN device of the home host, then the cloud's notice that it was removed: its retained
    // record is cleared.
    const std::string topic = std::string("devInfoHttp/") + kHomeMac + "/aabbccddee01";
    emit(topic,
         std::string(R"({"mac":")") + kHomeMac +
             R"(","sub":"aabbccddee01","mid":"31001","plaintext":{"t":"devinfo","infolist":[)"
             R"("aabbccddee01","31001",-1,1,0,"","1.0","v","k","can","","",0]}})");
    ASSERT_TRUE(seen(topic, R"("5803714092651+QXR20K7V1.0.bin")")) << raw() << daemon->output();
    emit("/notice", R"({"type":0,"action":2,"detail":{"mac":"aabbccddee01"}})");
    // mosquitto_sub prints an empty message as "(null)".
    EXPECT_TRUE(testkit::eventually([&] {
        return raw().find(topic + " (null)") != std::string::npos;
    })) << raw()
        << daemon->output();
    EXPECT_TRUE(daemon->wait_for("aabbccddee01 devices times clear", 5s));
}

// The Redis store behind "/notice" type 1: rooms written into the sandbox's Redis with redis-cli
// come out on "roomInfoHttp/<home>".
class RedisRooms : public InboundEvents {
  protected:
    void SetUp() override {
        InboundEvents::SetUp();
        if (HasFatalFailure()) return;
        redis_psw = sb.param("redisPsw");
        ASSERT_FALSE(redis_psw.empty());
        // The host's first start restarted Redis with its password.
        ASSERT_TRUE(testkit::eventually([&] { return cli("PING") == "PONG\n"; }, 30s))
            << cli("PING");
    }
    // redis-cli exits 0 even when refused, so callers look at what it prints.
    std::string cli(const std::string &args, bool with_password = true) {
        return shell_output(
            "redis-cli -p " + std::to_string(sb.redis_port()) +
            (with_password ? " --no-auth-warning -a " + shell_quote(redis_psw) : "") + " " + args +
            " 2>&1");
    }
    bool lan_answers() {
        const std::string c = client() + " --timeout 2000 ";
        shell_output(c + shell_quote(R"(i1 {"t":"UBind","devCnt":0})"));
        return shell_output(c + "--key " + shell_quote(kHomeKey) + " " +
                            shell_quote(R"(i0 {"t":"Utm"})") + " 2>&1")
                   .find("resUtm") != std::string::npos;
    }
    std::string redis_psw;
};

TEST_F(RedisRooms, ARoomWrittenWithRedisCliIsPublishedOnANotice) {
    EXPECT_NE(cli("SET room1 x", false).find("NOAUTH"), std::string::npos);
    ASSERT_EQ(
        cli("SET room7 " + shell_quote(R"({"room_name":"Study","fake_id":7,"room_id":3107})")),
        "OK\n");
    ASSERT_EQ(cli("SET room8 " + shell_quote(R"({"room_name":"Attic","room_id":3108})")), "OK\n");
    emit("/notice", R"({"type":1,"action":0,"detail":{}})");
    const std::string topic = std::string("roomInfoHttp/") + kHomeMac;
    ASSERT_TRUE(seen(topic, R"("roomList":[{"id":3107,"sId":7,"name":"Study"}])"))
        << decoded(topic) << daemon->output();
    EXPECT_TRUE(daemon->wait_for("json_name or json_id or json_sid is null", 5s));
}

TEST_F(RedisRooms, RedisDownOrRefusingFailsTheReloadAndTheLanIsStillAnswered) {
    // A password the host does not hold.
    testkit::write_file(sb.path("/data/homeassistant/configs/redis.conf"),
                        testkit::read_file(sb.path("/data/homeassistant/configs/redis.conf")) +
                            "\nrequirepass someone-else\n");
    shell_output(shell_quote(sb.path("/run/redis.restart")));
    redis_psw = "someone-else";
    ASSERT_TRUE(testkit::eventually([&] { return cli("PING") == "PONG\n"; }, 10s));
    emit("/notice", R"({"type":1,"action":0,"detail":{}})");
    ASSERT_TRUE(daemon->wait_for("AUTH failed: WRONGPASS", 10s)) << daemon->output();
    EXPECT_TRUE(lan_answers()) << daemon->output();

    // Redis gone.
    const pid_t pid = std::stoi(testkit::read_file(sb.path("/run/redis.pid")));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(testkit::eventually([&] { return !testkit::tcp_port_open(sb.redis_port()); }));
    emit("/notice", R"({"type":1,"action":0,"detail":{}})");
    ASSERT_TRUE(daemon->wait_for("Connection error: Connection refused", 10s)) << daemon->output();
    EXPECT_TRUE(lan_answers()) << daemon->output();
    EXPECT_EQ(raw().find(std::string("roomInfoHttp/") + kHomeMac), std::string::npos);
}

// The other subscribed rows whose service is part of this build: each event reaches its handler,
// seen by the publication it makes or, where it publishes nothing, by the daemon's log.
TEST_F(InboundEvents, EveryOtherRowReachesItsHandler) {
    register_device();
    const std::string home = kHomeMac, dev = kDevMac;
    auto payload = [](const std::string &plaintext, const std::string &sub = "") {
        return R"({"mac":"x","sub":")" + sub + R"(","mid":"","plaintext":)" + plaintext + "}";
    };
    // The host status record, which carries the host settings.
    const std::string host_status = "/jsonStatus/" + home + "/" + user;
    const std::string utm_forwarded = R"(conn_type: 7, size: 11, t: Utm)";
    struct Case {
        std::string topic, doc;
        std::string cid, key, tcid;     // envelope (key selector 0); empty: the host's
        std::string pub_topic, needle;  // a publication
        std::string line;               // a new log line of the handler
    } cases[] = {
        {"/online", payload(R"({"onlineSub":[")" + dev + R"("],"offlineSub":[]})"), "", "", "", "",
         "", "'" + dev + "' is online!"},
        // The appliance's binary status becomes its status through the plug-in and is
        // published; a command for it leaves as a binary request and its answer ends it.
        {"/binStatus/" + home + "/" + dev,
         R"({"t":"binStatus","mac":")" + dev + R"(","binStatus":"pQEBARgDAADrPADq"})", dev, kDevKey,
         "", "/jsonStatus/" + home + "/" + dev, R"("cols":["Pow","Mod","SetTem")",
         "binstatus switch to jsonstatus"},
        {"/jsonRequest/" + home + "/" + dev,
         R"({"t":"cmd","sub":")" + dev + R"(","opt":["SetTem"],"p":[26]})", home, kDevKey, dev,
         "/binRequest/" + home + "/" + dev, R"("binCmd":"pQIEAAAaAAAAxQ==")",
         "jsonrequest switch to binrequest"},
        {"/jsonResponse/" + home + "/" + dev, payload("{}"), "", "", "", "", "",
         "delete at response"},
        {"/fakeStatus/" + home + "/aabbccddee11",
         R"({"t":"dat","mac":"aabbccddee11","mid":"31001","cols":["Pow"],"dat":[0]})", home,
         kHomeKey, "", "syncAckHttp/aabbccddee11", R"("infolist":["aabbccddee11","31001")", ""},
        {"mqtt/connect", payload(R"({"cols":["connect"],"dat":[1]})"), "", "", "", "", "",
         "the device connect status upload."},
        // Settings stored quietly, then shown by the host status record that "BindResult"
        // and the tokens upload.
        {"/appInsInfo",
         payload(
             R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":"02:30"},)"
             R"("restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":3,)"
             R"("restart_day":4,"restart_hour":5,"restart_min":6,"restart_interval":7}}})"),
         "", "", "", "", "", ""},
        {"/host", payload(R"({"cols":["BindResult"],"dat":[1]})"), "", "", "", host_status,
         R"("02:30")", ""},
        {"opGateway/tokens", payload(R"({"cols":["opToken"],"dat":[{"tk":"t-1"}]})"), "", "", "",
         host_status, R"({"tk":"t-1"})", ""},
        {"opDevices/update/x",
         payload(
             R"({"infolist":["0a0b0c0d0e10","61001",-1,6,0,"hid","1.0","v","k","cc","","",1]})"),
         "", "", "", "devInfoHttp/" + home + "/0a0b0c0d0e10", R"("newly":1)", ""},
        {"store4massage/event/x",
         R"({"mac":")" + dev + R"(","sub":"aabbccddee02","mid":"1","plaintext":["open"]})", "", "",
         "", "", "", "Under " + dev + ", aabbccddee02 is not exist"},
        {"roomInfoHttp/x",
         payload(R"({"t":"roomList","roomList":[{"id":12,"sId":3,"name":"Living"}]})"), "", "", "",
         "", "", "id:12,sId:3,name:Living"},
        {"checkDevHttp", payload(R"({"t":"DevCheck","oper":1,"requestId":"chk-7"})"), "", "", "",
         "checkDevAckHttp", R"("requestId":"chk-7")", ""},
        {"switchBindPush", payload(R"({"t":"Utm"})", dev), "", "", "", "", "", utm_forwarded},
        {"Timer/set/x", payload(R"({"t":"Utm"})", dev), "", "", "", "", "", utm_forwarded},
        {"udpdev/check", payload(R"({"cols":["status"],"dat":[1]})", dev), "", "", "", "", "",
         "conn_type: 5, size: 15, t: jsonStatus_mqtt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic);
        const int before = c.line.empty() ? 0 : count_in(daemon->output(), c.line);
        emit(c.topic, c.doc, 0, c.cid, c.key, c.tcid);
        if (!c.pub_topic.empty()) {
            EXPECT_TRUE(seen(c.pub_topic, c.needle)) << decoded(c.pub_topic);
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(testkit::eventually(
                [&] { return count_in(daemon->output(), c.line) > before; }, 10s));
        }
    }
    EXPECT_EQ(daemon->output().find("topic can't paired"), std::string::npos);
    EXPECT_EQ(daemon->output().find("aes decrypt error"), std::string::npos);
    if (HasFailure()) ADD_FAILURE() << daemon->output();
}
