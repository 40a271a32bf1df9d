// The lighting module link of the real daemon through a real pty: the simulator behind the
// sandbox's /dev/ttyS5.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lumaset/lumaset_db.h"
#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/lumaset_sim.h"

using namespace std::chrono_literals;

namespace {

using testkit::json_text;
using testkit::shell_quote;

std::string shell(const std::string &cmd) {
    return testkit::shell_output(cmd);
}

}  // namespace

TEST(LumasetLink, StartupHandshakeAndStatusReportOverThePty) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    // a light the host knows but believes offline
    lumaset_sql_tables_create();
    host_lumaset_devcie_info_t light;
    light.addr = 12;
    snprintf(light.mac, sizeof light.mac, "a4c1380f0112");
    snprintf(light.mid, sizeof light.mid, "46745");
    light.online = 0;
    snprintf(light.status, sizeof light.status, "0");
    light.rowid = -1;
    ASSERT_EQ(lumaset_info_sql_table_insert(LU_INFO_DB, LU_INFO_TABLE, &light), 1);
    const std::string db = sb.path(LU_INFO_DB);
    const std::string online = "sqlite3 '" + db + "' 'select ONLINE from lu_table where ADDR=12'";
    ASSERT_EQ(shell(online), "0\n");

    testkit::LumasetSim sim(sb.root(), {"--light", "12:46745:on", "--mac", "0277656c6c31"});
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("[LUMASET]open /dev/ttyO2 success!", 30s)) << d.output();
    // start-up: AT+TYPE, the module's AT+ACKTYPE, then AT+MONITOR
    ASSERT_TRUE(sim.wait_for("rx AT+TYPE | 41 54 2b 54 59 50 45 2f ad 2f ad", 10s)) << sim.log();
    ASSERT_TRUE(sim.wait_for("tx 41 54 2b 41 43 4b 54 59 50 45\n", 10s)) << sim.log();
    ASSERT_TRUE(sim.wait_for("rx AT+MONITOR  | 41 54 2b 4d 4f 4e 49 54 4f 52 20 33", 10s))
        << sim.log() << d.output();

    sim.send("mdata 12");
    EXPECT_TRUE(testkit::eventually([&] { return shell(online) == "1\n"; }, 10s))
        << sim.log() << d.output();
    EXPECT_TRUE(d.wait_for("mdata_recv is not more than 256", 5s));

    // the module's MAC from its AT+RSPC answers the app's binding
    const std::string client = testkit::binary_dir() + "/tools/tavo-client/tavo-client";
    EXPECT_NE(shell("'" + client + "' '{\"t\":\"UBind\",\"devCnt\":0}' 2>/dev/null")
                  .find("\"lumasetMac\":\t\"0277656c6c31\""),
              std::string::npos)
        << d.output();
}

// A light added by the installer's app is put in the device table and polled; a control envelope
// published on its request topic reaches the simulated light on the serial line, and its answer
// comes back as the light's status on the local broker.
TEST(LumasetLink, ControlFromTheBrokerReachesTheLightAndItsStatusComesBack) {
    constexpr const char *kHomeMac = "001AB60400000042";
    constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";
    constexpr const char *kLight = "a4c1380f0112";
    setenv("TAVO_PLUGIN_DIR", (testkit::binary_dir() + "/plugins").c_str(), 1);
    testkit::HostSandbox sb;
    unsetenv("TAVO_PLUGIN_DIR");
    ASSERT_TRUE(sb.start_services());
    testkit::write_file(
        sb.path("/data/homeassistant/data/tavo_params.json"),
        std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"}");
    testkit::LumasetSim sim(sb.root(), {"--light", "12:46745"});
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("clientid [master_control] sub 38 successfully", 40s)) << d.output();
    ASSERT_TRUE(sim.wait_for("rx AT+MONITOR", 20s)) << sim.log() << d.output();
    const std::string params =
        testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json"));
    const std::string user = json_text(params, "mqttUser"), psw = json_text(params, "mqttPsw"),
                      key = json_text(params, "randomkey");
    const std::string client =
        shell_quote(testkit::binary_dir() + "/tools/tavo-client/tavo-client");
    const std::string mqtt = " -p " + std::to_string(sb.mqtt_port()) + " -u " + shell_quote(user) +
                             " -P " + shell_quote(psw);
    const std::string status_log = sb.path("/var/status-sub.log");
    testkit::Process sub({"mosquitto_sub", "-p", std::to_string(sb.mqtt_port()), "-u", user, "-P",
                          psw, "-t", std::string("/jsonStatus/") + kHomeMac + "/" + kLight},
                         status_log);

    // the app adds the light: it enters the device table with its short id and is polled
    const std::string devinfo =
        std::string(R"({"mac":"miniApp","sub":")") + kLight +
        R"(","mid":"46745","plaintext":{"t":"devinfo","pairMode":1,"infolist":[")" + kLight +
        R"(","46745",12,4,0,"hid","1.0","v",")" + kHomeKey + R"(","lamp","","",0]}})";
    shell(client + " --emit -i 0 --cid " + shell_quote(user) + " --key " + shell_quote(key) + " " +
          shell_quote(devinfo) + " | mosquitto_pub" + mqtt + " -t " +
          shell_quote(std::string("devInfoHttp/") + kHomeMac + "/" + kLight) + " -l");
    ASSERT_TRUE(sim.wait_for("rx AT+IHG query_status addr=12", 30s)) << sim.log() << d.output();

    // the control, as device control publishes it: the command under the light's key
    shell(
        client + " --emit -i 2 --device-key " + shell_quote(kHomeKey) + " --cid " + kHomeMac +
        " --tcid " + kLight + " " +
        shell_quote(std::string(R"({"t":"cmd","sub":")") + kLight + R"(","opt":["Pow"],"p":[1]})") +
        " | mosquitto_pub" + mqtt + " -t " +
        shell_quote(std::string("/jsonRequest/") + kHomeMac + "/" + kLight) + " -l");
    EXPECT_TRUE(
        sim.wait_for("rx AT+IHG device_control addr=12 scene=0 key=0 room=0 value=0 "
                     "data=80 00 00 00 ff ff",
                     20s))
        << sim.log() << d.output();
    // sent by the host under its own key, as every device status is
    auto decoded = [&] {
        return shell(client + " --decode --key " + shell_quote(key) + " <" +
                     shell_quote(status_log) + " 2>&1");
    };
    std::string last;
    EXPECT_TRUE(testkit::eventually(
        [&] {
            last = decoded();
            return last.find(R"("cols":["Pow","Lum"],"dat":[1,100])") != std::string::npos;
        },
        20s))
        << last << "\n"
        << sim.log() << d.output();
    sub.stop();
}

namespace {

// A device row the host already knows, believed offline.
void known_offline(int addr, const char *mac, const char *mid) {
    host_lumaset_devcie_info_t d;
    d.addr = addr;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    d.online = 0;
    snprintf(d.status, sizeof d.status, "0");
    d.rowid = -1;
    ASSERT_EQ(lumaset_info_sql_table_insert(LU_INFO_DB, LU_INFO_TABLE, &d), 1);
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

// The module reports back to back at 50 a second, its bytes paced at the line's rate and cut at
// random places, among them the 30-byte report of a "58235" and the 26-byte one of a "49451":
// every report reaches the host whole.
TEST(LumasetLink, BackToBackAndSplitReportsAllArriveWhole) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    lumaset_sql_tables_create();
    known_offline(12, "a4c1380f0112", "46745");
    known_offline(20, "a4c1380f0120", "58235");
    known_offline(21, "a4c1380f0121", "49451");
    testkit::LumasetSim sim(sb.root(), {"--light", "12:46745:on", "--light", "20:58235", "--light",
                                        "21:49451", "--seed", "7"});
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(sim.wait_for("rx AT+MONITOR", 30s)) << sim.log() << d.output();
    const std::string reports = "[LUMASET][lumaset_recv_data]AT+MDATA :";
    const size_t before = count(d.output(), reports);
    sim.send("mode babble 50");
    std::this_thread::sleep_for(4s);
    sim.send("mode normal");
    std::this_thread::sleep_for(1s);  // what was queued is on the line
    sim.stop();
    const std::string log = sim.log();
    const size_t at = log.find(" babble reports");
    ASSERT_NE(at, std::string::npos) << log;
    const size_t start = log.rfind(", ", at) + 2;
    const long sent = std::atol(log.c_str() + start);
    ASSERT_GT(sent, 100);
    EXPECT_TRUE(testkit::eventually(
        [&] { return count(d.output(), reports) - before >= size_t(sent); }, 60s))
        << count(d.output(), reports) - before << " of " << sent;
    const size_t short_at = d.output().find("too short for its type");
    EXPECT_EQ(short_at, std::string::npos) << d.output().substr(
        short_at == std::string::npos ? 0 : short_at - std::min<size_t>(short_at, 3000), 4000);
    const std::string db = sb.path(LU_INFO_DB);
    EXPECT_EQ(shell("sqlite3 '" + db + "' 'select ADDR, ONLINE from lu_table order by ADDR'"),
              "12|1\n20|1\n21|1\n");
}

// The module's port: absent at start, the host opens it when it appears; gone (the module was
// reset) and back, it is opened again and the module started over.
TEST(LumasetLink, PortIsOpenedWhenItAppearsAndAgainAfterItWentAway) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("lighting module port", 30s)) << d.output();
    EXPECT_NE(d.output().find("not opened: no frames are sent or received until it appears"),
              std::string::npos)
        << d.output();
    {
        testkit::LumasetSim sim(sb.root());
        ASSERT_TRUE(sim.wait_for("rx AT+MONITOR", 30s)) << sim.log() << d.output();
    }
    ASSERT_TRUE(d.wait_for("lighting module port closed", 30s)) << d.output();
    testkit::LumasetSim again(sb.root());
    EXPECT_TRUE(again.wait_for("rx AT+TYPE", 30s)) << again.log() << d.output();
    EXPECT_TRUE(again.wait_for("rx AT+MONITOR", 30s)) << again.log() << d.output();
}
