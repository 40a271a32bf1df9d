// What a household does with the hub, end to end: the whole sandboxed host with every simulator
// at once, each step checked where it crosses into another service, from outside. A failing
// journey prints the transcript of every crossing and what both brokers carried, opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub.h"

using namespace std::chrono_literals;
using hub::kHomeKey;
using hub::kHomeMac;

namespace {

constexpr const char *kFan = "a4c1380f0102";  // a TCP fan coil of the reference model 60001
constexpr const char *kFanKey = "Dk3vR8nQ1tY6bW0z";
// Status frames of the reference plug-in: on, cooling, set to 24 (then 26) degrees, fan 3,
// 23.5 degrees in the room.
constexpr const char *kFanAt24 = "pQEBARgDAADrPADq";
constexpr const char *kFanAt26 = "pQEBARoDAADrPADs";
constexpr const char *kLamp = "a4c1380f0112";  // lights of model 46745 behind the module
constexpr const char *kLamp2 = "a4c1380f0113";

std::string home(const char *prefix, const std::string &mac = "") {
    return std::string(prefix) + "/" + kHomeMac + (mac.empty() ? "" : "/" + mac);
}

// One crossing to check: what it is and whether it holds (waiting as long as it needs).
struct Check {
    std::string what;
    std::function<bool()> holds;
};

class Journey : public ::testing::Test {
  protected:
    void SetUp() override {
        h = std::make_unique<hub::Hub>(TAVO_TEST_PLUGIN_DIR);
        ASSERT_TRUE(h->start_services()) << h->report();
        h->sb().write_home(kHomeMac, kHomeKey);
        h->start_lumaset({"12:46745", "13:46745"});
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "%s\n", h->report().c_str());
            // the whole host output, for what the tail above does not show
            const std::string path =
                testkit::binary_dir() + "/journey-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
            testkit::write_file(path, h->output());
            std::fprintf(stderr, "host output: %s\n", path.c_str());
        }
        app.reset();
        fan.reset();
        h.reset();
    }

    void verify(const std::vector<Check> &checks) {
        for (const auto &c : checks) {
            h->transcript().add("check: " + c.what);
            EXPECT_TRUE(c.holds()) << c.what;
        }
    }
    bool local(const std::string &topic, const std::string &needle) {
        return h->seen_local(topic, needle);
    }
    bool cloud(const std::string &topic, const std::string &needle) {
        return h->seen_cloud(topic, needle);
    }
    bool answered(hub::Peer &p, const std::string &needle, size_t from = 0) {
        return p.wait_answer(needle, from).has_value();
    }
    bool host_said(const std::string &needle) { return h->daemon().wait_for(needle, 20s); }
    // The daemon logged that `mac` went into its device list.
    static bool added(const testkit::Daemon &d, const std::string &mac) {
        return testkit::eventually(
            [&] {
                const std::string out = d.output();
                for (size_t p = out.find("add host_info.devCnt -> "); p != std::string::npos;
                     p = out.find("add host_info.devCnt -> ", p + 1))
                    if (size_t semi = out.find("; ", p);
                        semi != std::string::npos && out.compare(semi + 2, mac.size(), mac) == 0)
                        return true;
                return false;
            },
            20s);
    }

    // The installer's mini-app adds a light it paired with the module at mesh address `addr`.
    void add_light(const char *mac, int addr) {
        const std::string doc = std::string(R"({"mac":"miniApp","sub":")") + mac +
                                R"(","mid":"46745","plaintext":{"t":"devinfo","pairMode":1,)"
                                R"("infolist":[")" +
                                mac + R"(","46745",)" + std::to_string(addr) +
                                R"(,4,0,"hid","1.0","v",")" + kHomeKey + R"(","lamp","","",0]}})";
        h->emit(home("devInfoHttp", mac),
                hub::event_envelope(h->keys().host_mac, 0, h->keys().random, doc));
        h->add_device_key(mac, kHomeKey);
    }

    // The household sets the hub up: the app binds over the LAN and pushes its rooms and device
    // list, the fan coil joins over TCP and reports, two lights join through the installer's app.
    void bind_household() {
        app = std::make_unique<hub::Peer>(false, h->sb().udp_port(), "miniApp", kHomeKey,
                                          &h->transcript());
        app->send(R"({"t":"UBind","devCnt":1})", 1);
        ASSERT_TRUE(answered(*app, R"("t":"UBindok")"));
        app->send(R"({"t":"roomListPush","i":0,"sum":2,"roomList":[{"sId":3,"name":"Kitchen"},)"
                  R"({"sId":4,"name":"Hall"}]})");
        ASSERT_TRUE(answered(*app, R"("t":"syncRoomListDone")"));
        app->send(std::string(R"({"t":"devListPush","i":0,"sum":1,"devList":[{"mac":")") + kFan +
                  R"(","name":"fan coil","roomId":3,"mid":"60001","hid":"h1","key":")" + kFanKey +
                  R"(","ver":"1.0","vender":"v","devExt":"{\"ir\":5}"}]})");
        ASSERT_TRUE(answered(*app, R"("t":"syncDone")"));
        h->add_device_key(kFan, kFanKey);

        fan =
            std::make_unique<hub::Peer>(true, h->sb().tcp_port(), kFan, kFanKey, &h->transcript());
        ASSERT_TRUE(fan->connected());
        fan->send(std::string(R"({"t":"UBind","mac":")") + kFan + R"(","mid":"60001","devkey":")" +
                      kFanKey + "\"}",
                  1);
        ASSERT_TRUE(answered(*fan, R"("t":"UBindok")"));
        fan->send(std::string(R"({"t":"binStatus","mac":")") + kFan + R"(","binStatus":")" +
                  kFanAt24 + "\"}");
        ASSERT_TRUE(answered(*fan, R"("r":200)"));

        add_light(kLamp, 12);
        add_light(kLamp2, 13);
    }

    std::unique_ptr<hub::Hub> h;
    std::unique_ptr<hub::Peer> app, fan;
};

}  // namespace

// The app binds, pushes its rooms and device list; a TCP appliance and two lights join.
TEST_F(Journey, BindPushListsAndDevicesJoin) {
    ASSERT_TRUE(h->start_host()) << "host did not start";
    bind_household();
    auto *sim = h->lumaset();
    verify({
        {"the rooms reach the local applications",
         [&] { return local(home("roominfo"), R"({"id":0,"sId":3,"name":"Kitchen"})"); }},
        {"the fan's record, with the app's extension, reaches the local applications",
         [&] { return local(home("devinfo", kFan), R"("fan coil","{\"ir\":5}",)"); }},
        {"the first light's record is published",
         [&] { return local(home("devInfoHttp", kLamp), R"("46745",12,4,)"); }},
        {"the second light's record is published",
         [&] { return local(home("devInfoHttp", kLamp2), R"("46745",13,4,)"); }},
        {"the module is asked for the first light's status",
         [&] { return sim->wait_for("rx AT+IHG query_status addr=12", 30s); }},
        {"the module is asked for the second light's status",
         [&] { return sim->wait_for("rx AT+IHG query_status addr=13", 30s); }},
        {"library updates are watched for the lights' model",
         [&] { return host_said("will subscribe topic firmware/46745_"); }},
        {"the host is on its cloud broker",
         [&] { return host_said("[Inital]:MQTT firstly connect successfully!"); }},
    });
    EXPECT_EQ(h->output().find("plug-in subscription list not present"), std::string::npos);
}

// The app controls the fan coil and a light; each new status reaches the app over the LAN, the
// local applications and the cloud.
TEST_F(Journey, ControlReachesTheDeviceAndItsStatusEveryReader) {
    ASSERT_TRUE(h->start_host()) << "host did not start";
    bind_household();
    ASSERT_TRUE(h->lumaset()->wait_for("rx AT+IHG query_status addr=12", 30s));
    ASSERT_TRUE(host_said("[Inital]:MQTT firstly connect successfully!"));

    // the fan coil: the command arrives as the plug-in's frame, the fan reports its new state
    size_t from = fan->answers().size();
    app->send(std::string(R"({"t":"jsonCmd","mac":")") + kFan + R"(","opt":["SetTem"],"p":[26]})");
    ASSERT_TRUE(answered(*app, R"("t":"res","r":200)"));
    ASSERT_TRUE(answered(*fan, R"("t":"binCmd")", from));
    fan->send(std::string(R"({"t":"binStatus","mac":")") + kFan + R"(","binStatus":")" + kFanAt26 +
              "\"}");
    // the light
    app->send(std::string(R"({"t":"jsonCmd","mac":")") + kLamp + R"(","opt":["Pow"],"p":[1]})");

    size_t asked = app->answers().size();
    verify({
        {"the light's command reaches the module",
         [&] { return h->lumaset()->wait_for("rx AT+IHG device_control addr=12", 20s); }},
        {"the fan's new state reaches the local applications",
         [&] { return local(home("/jsonStatus", kFan), R"("SetTem")"); }},
        {"the light's new state reaches the local applications, opened as they open it",
         [&] { return local(home("/jsonStatus", kLamp), R"("cols":["Pow")"); }},
        {"the light's new state reaches the cloud",
         [&] { return cloud(home("jsonStatus", kLamp), R"("cols":["Pow")"); }},
        {"the app reads the fan's new state",
         [&] {
             app->send(std::string(R"({"t":"status","list":[{"mac":")") + kFan +
                       R"(","cols":["SetTem"]}]})");
             return answered(*app, R"("dat":[26])", asked);
         }},
    });
    const std::string out = h->output();
    EXPECT_EQ(out.find("aes decrypt error!"), std::string::npos);
    EXPECT_EQ(out.find("mqtt aes decrypt fail"), std::string::npos);
}

// A schedule is made and fires; the rooms go into the local store; a light is deleted; the host
// restarts: the schedule, the rooms and the device list come back, the deleted light stays gone.
TEST_F(Journey, ScheduleFiresAndEverythingComesBackAfterARestart) {
    // The host's clock (UTC+8) is put to second 20 now, so a minute turns soon.
    const long offset = (20 - long(time(nullptr) % 60) + 60) % 60;
    setenv("TAVO_CLOCK_OFFSET", std::to_string(offset).c_str(), 1);
    ASSERT_TRUE(h->start_host()) << "host did not start";
    bind_household();
    ASSERT_TRUE(local(home("devInfoHttp", kLamp2), R"("46745",13,4,)"));

    // The app asks for a one-shot schedule of the first light at the next whole minute of the
    // host's clock.
    const time_t host_now = time(nullptr) + offset + 8 * 3600;
    struct tm t {};
    gmtime_r(&host_now, &t);
    const time_t at = host_now - t.tm_sec + (t.tm_sec < 45 ? 60 : 120);
    gmtime_r(&at, &t);
    const size_t controls = h->lumaset()->log().size();
    app->send(std::string(R"({"t":"AddTiming","mac":")") + kLamp +
              R"(","timeid":7,"mday":0,"hour":)" + std::to_string(t.tm_hour) + R"(,"min":)" +
              std::to_string(t.tm_min) + R"(,"enable":1,"action":{"opt":["Pow"],"p":[1]}})");
    // The local applications keep the home's rooms in Redis and tell the host to reload them.
    const std::string redis = "redis-cli -p " + std::to_string(h->sb().redis_port()) + " -a " +
                              testkit::shell_quote(h->sb().param("redisPsw")) +
                              " --no-auth-warning ";
    for (const char *room : {R"(room:3 '{"room_name":"Kitchen","fake_id":3,"room_id":1003}')",
                             R"(room:4 '{"room_name":"Hall","fake_id":4,"room_id":1004}')"})
        ASSERT_EQ(testkit::shell_output(redis + "SET " + room), "OK\n");
    h->emit("/notice", hub::event_envelope(h->keys().host_mac, 0, h->keys().random,
                                           R"({"type":1,"action":0,"detail":{}})"));
    // A local application deletes the second light.
    h->emit(home("delDevInfoHttp", kLamp2),
            hub::event_envelope(h->keys().host_mac, 0, h->keys().random,
                                std::string(R"({"mac":")") + kHomeMac + R"(","sub":")" + kLamp2 +
                                    R"(","mid":"","plaintext":""})"));
    auto retained_record = [&](const char *mac) {
        for (const auto &m : h->retained("devInfoHttp/#"))
            if (m.topic == home("devInfoHttp", mac) && !m.payload.empty()) return true;
        return false;
    };
    verify({
        {"the schedule is confirmed",
         [&] { return local(home("TimerRsp", "miniApp"), R"("t":"tres","r":200,"timeid":7)"); }},
        {"the schedule fires: the light's command reaches the module",
         [&] {
             return testkit::eventually(
                 [&] {
                     return h->lumaset()->log().find("rx AT+IHG device_control addr=12",
                                                     controls) != std::string::npos;
                 },
                 150s);
         }},
        {"the schedule list is kept for the home host",
         [&] {
             return local(home("TimerInfo"),
                          std::string(R"({"mac":")") + kHomeMac +
                              R"(","sub":"","mid":"","plaintext":{"t":"Timedat")");
         }},
        {"the rooms are read from the local store (the search script's own form)",
         [&] { return local(home("roomInfoHttp"), R"("name":"Kitchen")"); }},
        {"the deleted light's retained record is cleared",
         [&] { return testkit::eventually([&] { return !retained_record(kLamp2); }, 20s); }},
    });

    h->stop_host();
    const size_t before = h->mark();
    ASSERT_TRUE(h->start_host()) << "host did not start again";
    unsetenv("TAVO_CLOCK_OFFSET");
    auto &d = h->daemon();
    verify({
        {"the first light is back in the device list", [&] { return added(d, kLamp); }},
        {"the rooms are back", [&] { return d.wait_for("name:Kitchen", 20s); }},
        {"the schedule is back: the app can change it",
         [&] {
             hub::Peer again(false, h->sb().udp_port(), "miniApp", kHomeKey, &h->transcript());
             again.send(R"({"t":"UBind","devCnt":0})", 1);
             if (!answered(again, R"("t":"UBindok")")) return false;
             again.send(std::string(R"({"t":"UpdateTiming","mac":")") + kLamp +
                        R"(","timeid":7,"mday":0,"hour":3,"min":4,"enable":1,)"
                        R"("action":{"opt":["Pow"],"p":[1]}})");
             return h->seen_local(home("TimerRsp", "miniApp"), R"("r":200,"timeid":7)", 20s,
                                  before) &&
                    h->seen_local(home("TimerInfo"), R"("timeid":7,)", 20s, before);
         }},
        {"the deleted light has no retained record", [&] { return !retained_record(kLamp2); }},
    });
    EXPECT_EQ(d.output().find(kLamp2), std::string::npos) << "the deleted light came back";
}

// A backup is made on one host and restored on a second one under another root. The second
// host's first restore is cut by a power failure between its renames (the old folders parked,
// the new data in place, not committed): it comes back as itself, with its identity and keys;
// the next restore goes through.
TEST_F(Journey, BackupRestoresOnASecondHostAndACutRestoreKeepsItsIdentity) {
    namespace fs = std::filesystem;
    testkit::TempDir files, saved;
    testkit::HttpSim open_platform(files.path());
    setenv("TAVO_OPEN_API", open_platform.url("/orvanteliApi").c_str(), 1);
    setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
    auto key_event = [&](const std::string &plaintext) {
        return hub::event_envelope(
            h->keys().host_mac, 0, h->keys().random,
            R"({"mac":"x","sub":"","mid":"","plaintext":)" + plaintext + "}");
    };

    // The first host: a household and a backup of it.
    ASSERT_TRUE(h->start_host()) << "host did not start";
    bind_household();
    ASSERT_TRUE(h->daemon().wait_for("clientid [backup_0] sub 1 successfully", 30s));
    const std::string made = "made under " + h->sb().root();
    testkit::write_file(h->sb().path("/data/homeassistant/data/marker.txt"), made);
    h->emit(
        "/appInsInfo",
        key_event(R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":""}})"));
    h->emit("/key", key_event(R"({"cols":["key"],"dat":["backup"]})"));
    verify({
        {"the backup is made and reported",
         [&] { return h->seen_local("/host", R"("cols":["backup"],"dat":["success"])", 60s); }},
        {"the backup reaches the open platform",
         [&] { return open_platform.wait_requests(1, 20s); }},
    });
    fs::copy(h->sb().path("/data/homeassistant/data"), saved.path() + "/data",
             fs::copy_options::recursive);
    app.reset();
    fan.reset();
    h.reset();

    // The second host, under its own root.
    h = std::make_unique<hub::Hub>(TAVO_TEST_PLUGIN_DIR);
    ASSERT_TRUE(h->start_services());
    h->sb().write_home(kHomeMac, kHomeKey);
    ASSERT_TRUE(h->start_host()) << "second host did not start";
    const std::string base = h->sb().path("/data/homeassistant");
    const std::string mac = testkit::read_file(base + "/data/MACFile.config");
    const std::string key = h->sb().param("randomkey"), psw = h->sb().param("mqttPsw");
    ASSERT_EQ(mac.size(), 16u);

    // Its first restore is cut between the renames, and the power comes back.
    h->stop_host();
    h->sb().stop_services();
    fs::create_directories(base + "/.restore_old");
    for (const char *n : {"data", "configs"})
        fs::rename(base + "/" + n, base + "/.restore_old/" + n);
    fs::copy(saved.path() + "/data", base + "/data", fs::copy_options::recursive);
    ASSERT_TRUE(h->start_services());
    ASSERT_TRUE(h->start_host()) << "second host did not start after the cut";
    verify({
        {"the host runs with its own identity",
         [&] { return h->daemon().wait_for("read host mac success: " + mac, 5s); }},
        {"its identity file is its own",
         [&] { return testkit::read_file(base + "/data/MACFile.config") == mac; }},
        {"its key is its own", [&] { return h->sb().param("randomkey") == key; }},
        {"its broker password is its own", [&] { return h->sb().param("mqttPsw") == psw; }},
        {"the parked folders are gone", [&] { return !fs::exists(base + "/.restore_old"); }},
        {"the first host's data did not stay",
         [&] { return !fs::exists(base + "/data/marker.txt"); }},
    });

    // The next restore goes through: the first host's data is in place, the host reboots.
    ASSERT_TRUE(h->daemon().wait_for("clientid [backup_0] sub 1 successfully", 30s));
    h->emit("restore/cloud/touch",
            key_event(std::string(R"({"fileId":1,"hostMac":")") + kHomeMac + R"(","env":"prod"})"));
    verify({
        {"the restore is reported done",
         [&] { return h->seen_local("restore/cloud/result", R"("r":200)", 60s); }},
        {"the first host's data is in place",
         [&] { return testkit::read_file(base + "/data/marker.txt") == made; }},
        {"the host reboots",
         [&] {
             return testkit::eventually(
                 [&] { return h->sb().calls().find("reboot") != std::string::npos; }, 20s);
         }},
    });
    unsetenv("TAVO_OPEN_API");
    unsetenv("TAVO_TEST_FAST_SLEEP");
}

// A new hub: the phone provisions it over BLE (Wi-Fi and home) after five clicks of the key; the
// app then binds under the home key the phone made, and the hub reaches its cloud under it.
TEST_F(Journey, APhoneProvisionsANewHubWhichReachesTheCloud) {
    std::filesystem::remove(h->sb().path("/data/homeassistant/data/tavo_params.json"));
    ASSERT_TRUE(h->start_host()) << "host did not start";
    ASSERT_TRUE(h->daemon().wait_for("/key is been insered", 30s));
    const std::string log = h->sb().path("/var/ble-sim.log");
    testkit::Process phone({testkit::binary_dir() + "/tools/ble-sim/ble-sim", "--provision",
                            "--root", h->sb().root(), "--ssid", "Home", "--psw", "s3cret pass",
                            "--gnet-key", "0A1B2C3D", "--home-id", "42", "--timeout", "40000"},
                           log);
    ASSERT_TRUE(h->daemon().wait_for("blutooth mac is", 30s));
    h->transcript().add("key clicked five times");
    ASSERT_EQ(
        testkit::shell_output(
            testkit::shell_quote(testkit::binary_dir() + "/tools/tavo-panel/tavo-panel") +
            " --root " + testkit::shell_quote(h->sb().root()) + " click 5 >/dev/null; echo $?"),
        "0\n");
    ASSERT_EQ(phone.wait(), 0) << testkit::read_file(log);
    const std::string said = testkit::read_file(log);
    h->transcript().add("phone: " + said);
    const std::string prefix = std::string("provisioned: home ") + kHomeMac + ", home key ";
    const size_t at = said.find(prefix);
    ASSERT_NE(at, std::string::npos);
    const std::string home_key = said.substr(at + prefix.size(), 16);
    h->set_home_key(home_key);

    app = std::make_unique<hub::Peer>(false, h->sb().udp_port(), "miniApp", home_key,
                                      &h->transcript());
    verify({
        {"the hub joins the Wi-Fi network", [&] { return host_said("wifi connected"); }},
        {"the phone hears that the hub is set up",
         [&] { return host_said("sendind bleinfo data , pair status : 1"); }},
        {"the hub keeps the phone's home",
         [&] {
             return testkit::eventually([&] { return h->sb().param("homeKey") == home_key; }, 10s);
         }},
        {"the app binds and is given the phone's home key",
         [&] {
             app->send(R"({"t":"UBind","devCnt":0})", 1);
             return answered(*app, R"("key":")" + home_key + "\"");
         }},
        {"the hub reaches its cloud broker",
         [&] { return host_said("[Inital]:MQTT firstly connect successfully!"); }},
        {"its own status reaches the cloud under the phone's home key",
         [&] { return cloud(home("jsonStatus"), std::string(R"("dat":[")") + kHomeMac); }},
    });
}

// Updates from the cloud's servers: the app starts a firmware update whose package the host
// fetches and hands to the installer; the cloud announces a plug-in bundle whose new build of the
// fan coil's library converts the fan's next report.
TEST_F(Journey, FirmwareAndPluginUpdatesComeFromTheCloudServers) {
    namespace fs = std::filesystem;
    // The firmware package and the plug-in bundle, each from its own HTTPS server under a test CA.
    testkit::TempDir files, parts, secure;
    const std::string package = "480215093316+QXR20K7.tar.gz";
    const std::string body(150 * 1024, '\x5a');
    testkit::write_file(files.file(package), body);
    testkit::write_file(parts.file("cfg/so_config.json"),
                        R"({"60001":{"ver":"2.0.0","mapping":"60001","name":"lib60001.so"}})");
    const std::string tar = "tar -czf ";
    auto q = testkit::shell_quote;
    testkit::shell_output("mkdir -p " + q(parts.file("b")) + " && " + tar +
                          q(parts.file("b/host_cfg.tar.gz")) + " -C " + q(parts.file("cfg")) +
                          " so_config.json && " + tar + q(parts.file("b/lib60001.tar.gz")) +
                          " -C " + q(testkit::binary_dir() + "/plugins/build2") +
                          " lib60001.so && " + tar + q(secure.file("47553.tar.gz")) + " -C " +
                          q(parts.file("b")) + " host_cfg.tar.gz lib60001.tar.gz");
    auto md5 = [&](const std::string &path, bool upper) {
        std::string d = testkit::shell_output("md5sum " + q(path)).substr(0, 32);
        if (upper)
            for (auto &c : d) c = char(toupper(c));
        return d;
    };
    testkit::TestCa ca;
    std::string cert, key;
    ASSERT_TRUE(ca.issue("cloud", &cert, &key));
    testkit::HttpSim firmware_server(files.path(), {}, cert, key);
    testkit::HttpSim plugin_server(secure.path(), {}, cert, key);
    testkit::write_file(h->sb().path("/data/homeassistant/data/so_config.json"),
                        R"({"60001":{"ver":"1.0.0","mapping":"60001","name":"lib60001.so"}})");
    setenv("TAVO_CA_FILE", ca.cert().c_str(), 1);
    // bundles are taken only from the configured plug-in server
    setenv("TAVO_SO_SERVER", ("https://127.0.0.1:" + std::to_string(plugin_server.port())).c_str(),
           1);
    const bool started = h->start_host();
    unsetenv("TAVO_CA_FILE");
    unsetenv("TAVO_SO_SERVER");
    ASSERT_TRUE(started) << "host did not start";
    bind_household();
    ASSERT_TRUE(local(home("/jsonStatus", kFan), R"("SetTem")"));

    // The firmware update, asked for by the app under the home key.
    app->send(std::string(R"({"t":"upgrade","mac":")") + kHomeMac + R"(","url":")" +
              firmware_server.url("/ota/" + package + "/" + std::to_string(body.size())) + "\"}");
    // The plug-in bundle, announced by the cloud: number 1 for the host's model, then what it is.
    const std::string topic = "firmware/47553_480215093316/";
    h->emit(topic + "number", hub::seal(hub::kDefaultKey, "[1]"));
    ASSERT_TRUE(host_said("topic:" + topic + "1"));
    const std::string info = hub::seal(
        hub::kDefaultKey,
        R"({"mid":"47553","code":"480215093316","so":{"fileHttps":")" +
            plugin_server.url("/so/47553.tar.gz?m=" + md5(secure.file("47553.tar.gz"), true)) +
            R"(","version":"1.0.1"},"lua":"","filter":""})");
    // Not retained: sent again until the new subscription has taken it.
    ASSERT_TRUE(testkit::eventually(
        [&] {
            h->emit(topic + "1", info);
            return h->daemon().wait_for("topic is " + topic + "1", 3s);
        },
        60s));
    verify({
        {"the firmware package reaches the installer whole",
         [&] {
             return testkit::eventually(
                 [&] {
                     return h->sb().calls().find(
                                "tavo_hc_ota ota package md5=" + md5(files.file(package), false) +
                                " size=" + std::to_string(body.size())) != std::string::npos;
                 },
                 60s);
         }},
        {"the plug-in bundle is installed",
         [&] { return host_said("update 47553 so version to 1.0.1 successfully!"); }},
        {"the registry names the new build",
         [&] {
             auto reg = hub::parse(
                 testkit::read_file(h->sb().path("/data/homeassistant/data/so_config.json")));
             return hub::text_of(cJSON_GetObjectItem(reg.get(), "60001"), "ver") == "2.0.0";
         }},
        {"the fan's next report is converted by the new build",
         [&] {
             fan->send(std::string(R"({"t":"binStatus","mac":")") + kFan + R"(","binStatus":")" +
                       kFanAt26 + "\"}");
             return host_said(R"("build":2)");
         }},
    });
}
