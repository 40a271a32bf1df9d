// Backup and restore end to end: a sandboxed daemon makes a backup on the "/key" event and
// uploads it to tools/http-sim/cloud-http-sim as the open platform; a second daemon in another
// sandbox root restores it when the cloud names the file on "restore/cloud/touch", once with the
// download cut halfway (nothing changes) and once whole (the data comes back, the host reboots).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/http_sim.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testkit::shell_output;
using testkit::shell_quote;

constexpr const char *kHomeMac = "001AB60400000042";
constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";

// One sandboxed daemon with a subscriber on every topic of its broker.
class Host {
  public:
    Host() {
        EXPECT_TRUE(sb.start_services());
        testkit::write_file(
            sb.path("/data/homeassistant/data/tavo_params.json"),
            std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"}");
        daemon = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        ready = daemon->wait_for("clientid [master_control] sub 38 successfully", 40s) &&
                daemon->wait_for("clientid [backup_0] sub 1 successfully", 20s) &&
                sb.wait_redis_password();
        user = sb.param("mqttUser");
        psw = sb.param("mqttPsw");
        key = sb.param("randomkey");
        sub = testkit::Process({"mosquitto_sub", "-p", std::to_string(sb.mqtt_port()), "-u", user,
                                "-P", psw, "-v", "-t", "#"},
                               sb.path("/var/backup-sub.log"));
        ready = ready && testkit::eventually(
                             [&] {
                                 shell_output("mosquitto_pub" + mqtt_args() + " -t probe/x -m x");
                                 return raw().find("probe/x") != std::string::npos;
                             },
                             10s);
    }
    ~Host() {
        sub.stop();
        daemon.reset();
    }
    std::string mqtt_args() const {
        return " -p " + std::to_string(sb.mqtt_port()) + " -u " + shell_quote(user) + " -P " +
               shell_quote(psw);
    }
    std::string client() const {
        return shell_quote(testkit::binary_dir() + "/tools/tavo-client/tavo-client");
    }
    // Events ("plaintext" documents, one per line) under the host's key on `topic`.
    void emit(const std::string &topic, const std::vector<std::string> &plaintexts) {
        std::string lines;
        for (const auto &p : plaintexts) {
            const std::string doc = R"({"mac":"x","sub":"","mid":"","plaintext":)" + p + "}";
            lines += shell_output(client() + " --emit -i 0 --cid " + shell_quote(user) + " --key " +
                                  shell_quote(key) + " " + shell_quote(doc));
        }
        testkit::write_file(sb.path("/var/backup-emit"), lines);
        shell_output("mosquitto_pub" + mqtt_args() + " -t " + shell_quote(topic) + " -l <" +
                     shell_quote(sb.path("/var/backup-emit")));
    }
    std::string raw() const { return testkit::read_file(sb.path("/var/backup-sub.log")); }
    // Everything seen on topics containing `topic`, opened.
    std::string decoded(const std::string &topic) const {
        return shell_output("grep -F -- " + shell_quote(topic + " {") + " " +
                            shell_quote(sb.path("/var/backup-sub.log")) + " | " + client() +
                            " --decode --key " + shell_quote(key) + " 2>&1");
    }
    bool seen(const std::string &topic_prefix, const std::string &needle,
              std::chrono::milliseconds timeout = 30s) const {
        return testkit::eventually(
            [&] { return decoded(topic_prefix).find(needle) != std::string::npos; }, timeout);
    }

    testkit::HostSandbox sb;
    std::unique_ptr<testkit::Daemon> daemon;
    testkit::Process sub;
    std::string user, psw, key;
    bool ready = false;
};

class BackupIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_OPEN_API", sim.url("/orvanteliApi").c_str(), 1);
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
    }
    void TearDown() override {
        unsetenv("TAVO_OPEN_API");
        unsetenv("TAVO_TEST_FAST_SLEEP");
    }
    int sim_count(const std::string &needle) const {
        int n = 0;
        for (const auto &l : sim.log_lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    testkit::TempDir files;
    // The first download is cut after 2000 bytes; later ones go through.
    testkit::HttpSim sim{files.path(), {"--drop-after", "2000", "--drop-times", "1"}};
};

}  // namespace

TEST_F(BackupIntegration, BackupUnderOneRootRestoresUnderAnother) {
    std::string made_marker;
    {
        Host a;
        ASSERT_TRUE(a.ready) << a.daemon->output();
        const std::string data = a.sb.path("/data/homeassistant/data");
        made_marker = "made under " + a.sb.root();
        testkit::write_file(data + "/marker.txt", made_marker);
        fs::create_directories(data + "/deep/er");
        testkit::write_file(data + "/deep/er/file.bin", std::string(100000, '\x5a'));

        // Switch off: the backup fails and leaves nothing behind.
        a.emit("/key", {R"({"cols":["key"],"dat":["backup"]})"});
        ASSERT_TRUE(a.daemon->wait_for("host cloudBckupSw is 0", 20s)) << a.daemon->output();
        EXPECT_TRUE(a.seen("/host", R"("cols":["backup"],"dat":["fail"])")) << a.raw();

        a.emit("/appInsInfo",
               {R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":""}})"});
        // Two requests at once: the second is dropped while the first runs.
        a.emit("/key",
               {R"({"cols":["key"],"dat":["backup"]})", R"({"cols":["key"],"dat":["backup"]})"});
        ASSERT_TRUE(a.seen("/host", R"("cols":["backup"],"dat":["success"])", 60s))
            << a.daemon->output();
        EXPECT_TRUE(a.daemon->wait_for("host is backuping,not handling", 5s));
        ASSERT_TRUE(sim.wait_requests(1));
        EXPECT_EQ(sim_count("\"upload_id\": 1"), 1);
        EXPECT_EQ(sim_count("hostUpload"), 1);
        EXPECT_TRUE(fs::is_empty(a.sb.path("/home/root/backup")));
    }

    Host b;
    ASSERT_TRUE(b.ready) << b.daemon->output();
    const std::string data = b.sb.path("/data/homeassistant/data");
    testkit::write_file(data + "/marker.txt", "B's own");
    const std::string touch =
        std::string(R"({"fileId":1,"hostMac":")") + kHomeMac + R"(","env":"prod"})";

    // The download is cut halfway: nothing changes, the failure is published.
    b.emit("restore/cloud/touch", {touch});
    ASSERT_TRUE(b.seen("restore/cloud/result", R"("r":500)")) << b.daemon->output();
    EXPECT_TRUE(b.seen("/host", R"("cols":["restore"],"dat":["fail"])")) << b.raw();
    EXPECT_EQ(testkit::read_file(data + "/marker.txt"), "B's own");
    EXPECT_TRUE(testkit::eventually([&] { return fs::is_empty(b.sb.path("/home/root/restore")); }));
    EXPECT_TRUE(testkit::tcp_port_open(b.sb.redis_port()));
    EXPECT_EQ(b.sb.calls().find("reboot"), std::string::npos);

    // Whole: the data of the first root comes back, Redis is started again (the stand-in's call;
    // the restored configs name the first root's Redis), the host reboots.
    b.emit("restore/cloud/touch", {touch});
    ASSERT_TRUE(b.seen("restore/cloud/result", R"("r":200)")) << b.daemon->output();
    EXPECT_TRUE(b.seen("/host", R"("cols":["restore"],"dat":["success"])")) << b.raw();
    EXPECT_TRUE(
        testkit::eventually([&] { return b.sb.calls().find("reboot") != std::string::npos; }, 20s))
        << b.sb.calls();
    EXPECT_EQ(testkit::read_file(data + "/marker.txt"), made_marker);
    EXPECT_EQ(testkit::read_file(data + "/deep/er/file.bin"), std::string(100000, '\x5a'));
    const std::string calls = b.sb.calls();
    const auto stop = calls.find("systemctl stop redis");
    ASSERT_NE(stop, std::string::npos) << calls;
    EXPECT_NE(calls.find("systemctl start redis", stop), std::string::npos) << calls;
    EXPECT_NE(calls.find("systemctl stop mosquitto", stop), std::string::npos) << calls;
    EXPECT_EQ(sim_count("hostDownload"), 2);
}

// A power cut between the renames of a restore: the old data folder is parked (and perhaps the
// new one already in place, without the commit mark). Whether the servers come back with the host
// (their start puts the old folder back) or only the host restarts (it does so itself before it
// reads anything), the host keeps the identity and the keys it had.
TEST(RestoreSwap, ACutBetweenTheRenamesKeepsTheFirstIdentity) {
    const struct {
        const char *what;
        bool new_placed, servers_restart;
    } cases[] = {
        {"old parked, new not placed, power cut", false, true},
        {"old parked, new placed, host restart", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testkit::HostSandbox sb;
        ASSERT_TRUE(sb.start_services());
        sb.write_home(kHomeMac, kHomeKey);
        const std::string base = sb.path("/data/homeassistant");
        std::string mac, key, psw;
        {
            testkit::Daemon d(testkit::HostSandbox::daemon_program());
            ASSERT_TRUE(d.wait_for("clientid [master_control] sub 38 successfully", 40s))
                << d.output();
            mac = testkit::read_file(base + "/data/MACFile.config");
            key = sb.param("randomkey");
            psw = sb.param("mqttPsw");
            ASSERT_EQ(mac.size(), 16u);
        }
        // the cut
        fs::create_directories(base + "/.restore_old");
        fs::rename(base + "/data", base + "/.restore_old/data");
        if (c.new_placed) testkit::write_file(base + "/data/MACFile.config", "0a0b0c0d0e0f9999");
        if (c.servers_restart) {
            sb.stop_services();
            ASSERT_TRUE(sb.start_services());
        }
        testkit::Daemon d(testkit::HostSandbox::daemon_program());
        ASSERT_TRUE(d.wait_for("clientid [master_control] sub 38 successfully", 40s)) << d.output();
        EXPECT_TRUE(d.wait_for("read host mac success: " + mac, 1s)) << d.output();
        EXPECT_EQ(testkit::read_file(base + "/data/MACFile.config"), mac);
        EXPECT_EQ(sb.param("randomkey"), key);
        EXPECT_EQ(sb.param("mqttPsw"), psw);
        EXPECT_FALSE(fs::exists(base + "/.restore_old"));
    }
}
