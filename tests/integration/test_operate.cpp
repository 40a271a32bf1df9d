// Running the host as a person does: its arguments, a root that is not there, a second host or a
// second run script on one root, stopping it while it waits for its broker, the simulators
// outside a sandbox, and the service scripts stopping what they started.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/lumaset_sim.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using testkit::shell_quote;

struct Ran {
    int rc;
    std::string out;
};

// Runs `cmd` under /bin/sh (standard error with standard output) within 30 s; its exit status
// (124: it did not end in time).
Ran run(const std::string &cmd) {
    std::string out = testkit::shell_output("timeout -k 2 30 " + cmd + " 2>&1; echo \"rc=$?\"");
    size_t at = out.rfind("rc=");
    if (at == std::string::npos) return {-1, out};
    return {std::atoi(out.c_str() + at + 3), out.substr(0, at)};
}

std::string daemon_cmd() {
    return shell_quote(testkit::HostSandbox::daemon_program());
}

bool pid_alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

}  // namespace

TEST(Operate, DaemonAnswersHelpAndVersionAndRefusesUnknownArguments) {
    testkit::TempDir dir;  // a root: had the daemon started, it would show in there
    struct Case {
        const char *args;
        int rc;
        const char *says;
    } cases[] = {
        {"--help", 0, "usage: tavo_hc_demo_tavo [--help] [--version]"},
        {"-h", 0, "TAVO_ROOT"},
        {"--version", 0, "tavo_hc_demo_tavo 480215093316+QXR20K7V1.109.img"},
        {"--verbose", 2, "unknown argument '--verbose' (--help lists the options)"},
        {"start now", 2, "unknown argument 'start'"},
    };
    for (const auto &c : cases) {
        Ran r = run("env TAVO_ROOT=" + shell_quote(dir.path()) + " " + daemon_cmd() + " " + c.args);
        EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("randomkey"), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_FALSE(testkit::file_exists(dir.file("data")));
}

TEST(Operate, MissingRootIsNamedAndTheDaemonEnds) {
    testkit::TempDir dir;
    for (const std::string &root : {dir.file("nowhere"), dir.file("plain-file")}) {
        if (root.ends_with("plain-file")) testkit::write_file(root, "x");
        Ran r = run("env TAVO_ROOT=" + shell_quote(root) + " " + daemon_cmd());
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find("TAVO_ROOT=" + root + " is not a directory"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("will reboot"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(testkit::file_exists(dir.file("nowhere")));
}

// A second daemon on the same root says which host holds it and ends, leaving the first one's
// ports and message queues alone; once the first has stopped, a host starts there again.
TEST(Operate, SecondHostOnOneRootIsRefused) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    pid_t first_pid;
    {
        testkit::Daemon first(testkit::HostSandbox::daemon_program());
        ASSERT_TRUE(first.wait_for("randomkey -> ", 30s)) << first.output();
        first_pid = std::atoi(testkit::read_file(sb.path("/run/tavo_hc_demo_tavo.lock")).c_str());
        EXPECT_GT(first_pid, 0);

        Ran second = run(daemon_cmd());
        EXPECT_EQ(second.rc, 1) << second.out;
        EXPECT_NE(second.out.find("another host is running on this root (pid " +
                                  std::to_string(first_pid) + ", lock " +
                                  sb.path("/run/tavo_hc_demo_tavo.lock") + "): not starting"),
                  std::string::npos)
            << second.out;
        EXPECT_EQ(second.out.find("socket bind"), std::string::npos) << second.out;

        // The first host still runs with its queues: the feed comes and no receive fails.
        ASSERT_TRUE(first.wait_for("feed watchdog", 30s)) << first.output();
        EXPECT_TRUE(first.running());
        EXPECT_EQ(first.output().find("queue recv is fail"), std::string::npos) << first.output();
    }
    testkit::Daemon again(testkit::HostSandbox::daemon_program());
    EXPECT_TRUE(again.wait_for("randomkey -> ", 30s)) << again.output();
}

// Without its broker the host waits at start-up; a stop signal then ends it at once, cleanly.
TEST(Operate, StopSignalWhileWaitingForAMissingBrokerEndsTheHost) {
    for (int sig : {SIGTERM, SIGINT}) {
        testkit::HostSandbox sb;  // no services: nothing listens on its broker port
        testkit::Daemon d(testkit::HostSandbox::daemon_program());
        ASSERT_TRUE(d.wait_for("mqtt", 30s)) << d.output();
        ASSERT_FALSE(d.wait_for("randomkey -> ", 2s)) << "start-up did not wait\n" << d.output();
        int status = d.terminate(sig, 10s);
        ASSERT_NE(status, -1) << strsignal(sig) << " did not end the host\n" << d.output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(d.output().find(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                  " received during start-up: stopping"),
                  std::string::npos)
            << d.output();
    }
}

// The simulators never link under the machine's /dev: without a root they ask for one, they
// leave a file that is not their link alone, and they take away only their own link.
TEST(Operate, SimulatorsRefuseWithoutARootAndTouchOnlyTheirOwnLink) {
    const std::string bin = testkit::binary_dir() + "/tools/";
    struct Sim {
        std::string cmd;  // runs until it gives up on its own (ble-sim) or is stopped
    } sims[] = {
        {bin + "ble-sim/ble-sim --timeout 300"},
        {bin + "lumaset-sim/lumaset-sim"},
    };
    for (const auto &s : sims) {
        testkit::TempDir dir;
        Ran bare = run("env -u TAVO_ROOT " + s.cmd);
        EXPECT_EQ(bare.rc, 1) << s.cmd << "\n" << bare.out;
        EXPECT_NE(bare.out.find("TAVO_ROOT is not set"), std::string::npos) << bare.out;

        // A device node stands here: an ordinary file with its content.
        const std::string node = dir.file("ttyS9"), ctl = dir.file("ctl");
        testkit::write_file(node, "device");
        Ran kept = run("env -u TAVO_ROOT " + s.cmd + " --link " + shell_quote(node) +
                       (s.cmd.find("lumaset") != std::string::npos ? " --control " + ctl : ""));
        EXPECT_EQ(kept.rc, 1) << kept.out;
        EXPECT_NE(kept.out.find("left alone"), std::string::npos) << kept.out;
        EXPECT_EQ(testkit::read_file(node), "device");

        // An old pty link is taken over and removed at the end.
        const std::string link = dir.file("ttyS8");
        ASSERT_EQ(symlink("/dev/pts/999", link.c_str()), 0);
        std::string cmd = "env -u TAVO_ROOT " + s.cmd + " --link " + shell_quote(link);
        if (s.cmd.find("lumaset") != std::string::npos)
            cmd = "sh -c " +
                  shell_quote(cmd + " --control " + ctl + " & p=$!; sleep 1; kill $p; wait $p");
        Ran own = run(cmd);
        EXPECT_NE(own.rc, 124) << own.out;
        EXPECT_NE(own.out.find(link), std::string::npos) << own.out;
        struct stat st {};
        EXPECT_NE(lstat(link.c_str(), &st), 0) << s.cmd << ": its link is still there";
        EXPECT_NE(lstat(ctl.c_str(), &st), 0) << s.cmd << ": its FIFO is still there";
    }
}

// stop-services also ends a cloud broker restarted by hand on the sandbox's configuration.
TEST(Operate, StopServicesEndsACloudBrokerRestartedByHand) {
    testkit::HostSandbox sb;
    setenv("TAVO_CLOUD_DISPATCH",
           (testkit::binary_dir() + "/tools/cloud-dispatch/tavo-cloud-dispatch").c_str(), 1);
    setenv("TAVO_CLOUD_MQTT_PORT", std::to_string(testkit::free_tcp_port()).c_str(), 1);
    setenv("TAVO_DIS_PORT", std::to_string(testkit::free_tcp_port()).c_str(), 1);
    ASSERT_TRUE(sb.start_services());
    unsetenv("TAVO_CLOUD_DISPATCH");
    const pid_t cloud = std::atoi(testkit::read_file(sb.path("/run/cloud-mosquitto.pid")).c_str());
    ASSERT_TRUE(pid_alive(cloud));
    kill(cloud, SIGKILL);
    ASSERT_TRUE(testkit::eventually([&] { return !pid_alive(cloud); }, 10s));

    testkit::Process by_hand({"mosquitto", "-c", sb.path("/etc/cloud-mosquitto.conf")},
                             sb.path("/var/cloud-mosquitto.log"));
    ASSERT_TRUE(by_hand.running());
    sb.stop_services();
    EXPECT_TRUE(testkit::eventually([&] { return !by_hand.running(); }, 10s))
        << "the hand-started cloud broker still runs";
}

// tavo-status on a provisioned host with an appliance bound over TCP and a light added by the
// app: the home, the broker link, the lighting module and both devices under their room.
TEST(Operate, StatusShowsAProvisionedHostWithAnApplianceAndALight) {
    constexpr const char *kHomeMac = "001AB60400000042";
    constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";
    constexpr const char *kLight = "a4c1380f0112";
    testkit::HostSandbox sb(testkit::binary_dir() + "/plugins");
    ASSERT_TRUE(sb.start_services());
    sb.write_home(kHomeMac, kHomeKey);
    testkit::LumasetSim sim(sb.root(), {"--light", "12:46745"});
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("clientid [master_control] sub", 40s)) << d.output();
    ASSERT_TRUE(sim.wait_for("rx AT+MONITOR", 20s)) << sim.log() << d.output();

    const std::string client =
        shell_quote(testkit::binary_dir() + "/tools/tavo-client/tavo-client");
    Ran bound = run(client +
                    " --tcp --cid A4C1380F0102 --key Dk3vR8nQ1tY6bW0z "
                    "'i1 {\"t\":\"UBind\",\"mid\":\"60001\",\"ver\":\"1.0\","
                    "\"devkey\":\"Dk3vR8nQ1tY6bW0z\"}'");
    ASSERT_EQ(bound.rc, 0) << bound.out;
    const std::string user = sb.param("mqttUser"), psw = sb.param("mqttPsw"),
                      key = sb.param("randomkey");
    const std::string devinfo =
        std::string(R"({"mac":"miniApp","sub":")") + kLight +
        R"(","mid":"46745","plaintext":{"t":"devinfo","pairMode":1,"infolist":[")" + kLight +
        R"(","46745",12,4,0,"hid","1.0","v",")" + kHomeKey + R"(","lamp","","",0]}})";
    Ran added =
        run(client + " --emit -i 0 --cid " + shell_quote(user) + " --key " + shell_quote(key) +
            " " + shell_quote(devinfo) + " | mosquitto_pub -p " + std::to_string(sb.mqtt_port()) +
            " -u " + shell_quote(user) + " -P " + shell_quote(psw) + " -t " +
            shell_quote(std::string("devInfoHttp/") + kHomeMac + "/" + kLight) + " -l");
    ASSERT_EQ(added.rc, 0) << added.out;
    ASSERT_TRUE(sim.wait_for("rx AT+IHG query_status addr=12", 30s)) << sim.log() << d.output();

    const std::string status =
        shell_quote(testkit::binary_dir() + "/tools/tavo-status/tavo-status");
    Ran shown;
    // the records are published as the host handles the two additions: ask until both show
    testkit::eventually(
        [&] {
            shown = run("env TAVO_CLIENT=" + client + " " + status);
            return shown.out.find("devices        : 2 bound") != std::string::npos;
        },
        30s);
    EXPECT_EQ(shown.rc, 0) << shown.out;
    for (const std::string &line :
         {std::string("home           : provisioned, home ") + kHomeMac,
          std::string("local broker   : connected"), std::string("devices        : 2 bound"),
          std::string("lighting module: present"), std::string("A4C1380F0102  model 60001"),
          std::string(kLight) + "  model 46745", std::string("firmware       : V1.10")})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
    // The light is a lighting device: the host's answer says whether it is on line.
    const size_t light = shown.out.find(std::string(kLight) + "  model 46745");
    const std::string light_line =
        light == std::string::npos ? ""
                                   : shown.out.substr(light, shown.out.find('\n', light) - light);
    EXPECT_TRUE(light_line.ends_with("  on line") || light_line.ends_with("  off line"))
        << light_line;
    if (HasFailure()) ADD_FAILURE() << d.output();
}

// scripts/run.sh as a person runs it, on its own sandbox and ports: a second run on the same
// sandbox is refused and leaves the first alone; when the daemon dies, the script stops every
// process it started (brokers, Redis, the bus broker, the cloud, the lighting simulator), and the
// host's log was also written under the sandbox's logs/.
TEST(Operate, RunScriptRefusesASecondRunAndStopsEverythingWhenTheHostEnds) {
    testkit::TempDir dir;
    const std::string sandbox = dir.file("sb");
    for (const char *name : {"TAVO_MQTT_PORT", "TAVO_REDIS_PORT", "TAVO_CLOUD_MQTT_PORT",
                             "TAVO_DIS_PORT", "TAVO_TCP_PORT"})
        setenv(name, std::to_string(testkit::free_tcp_port()).c_str(), 1);
    for (const char *name : {"TAVO_UDP_PORT", "TAVO_UDP_DEV_PORT"})
        setenv(name, std::to_string(testkit::free_udp_port()).c_str(), 1);
    setenv("TAVO_SANDBOX", sandbox.c_str(), 1);
    setenv("TAVO_BUILD_DIR", testkit::binary_dir().c_str(), 1);
    const std::string script = testkit::source_dir() + "/scripts/run.sh";
    const std::string out = dir.file("run.out");
    testkit::Process first({"bash", script, "--no-build"}, out);
    ASSERT_TRUE(testkit::eventually(
        [&] { return testkit::read_file(out).find("randomkey -> ") != std::string::npos; }, 60s))
        << testkit::read_file(out);

    Ran second = run("bash " + shell_quote(script) + " --no-build");
    EXPECT_EQ(second.rc, 1) << second.out;
    EXPECT_NE(second.out.find("run: the sandbox " + sandbox + " is in use by another run (pid " +
                              std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.out;

    std::vector<std::pair<std::string, pid_t>> started;
    for (const char *name :
         {"mosquitto", "redis", "eventbus", "cloud-mosquitto", "cloud-dispatch", "lumaset-sim"}) {
        pid_t pid = std::atoi(testkit::read_file(sandbox + "/run/" + name + ".pid").c_str());
        EXPECT_TRUE(pid_alive(pid)) << name << " is not running after the refused second run";
        started.emplace_back(name, pid);
    }
    EXPECT_NE(testkit::read_file(sandbox + "/data/homeassistant/logs/tavo_hc_demo_tavo.log")
                  .find("randomkey -> "),
              std::string::npos);

    // The host dies (a crash): the script cleans up behind it.
    const pid_t host =
        std::atoi(testkit::read_file(sandbox + "/run/tavo_hc_demo_tavo.lock").c_str());
    ASSERT_TRUE(pid_alive(host));
    kill(host, SIGKILL);
    ASSERT_TRUE(testkit::eventually([&] { return !first.running(); }, 60s))
        << testkit::read_file(out);
    for (const auto &[name, pid] : started)
        EXPECT_TRUE(testkit::eventually([&] { return !pid_alive(pid); }, 10s))
            << name << " left running";
    EXPECT_NE(testkit::read_file(out).find("run: stopped the host"), std::string::npos)
        << testkit::read_file(out);
    for (const char *name :
         {"TAVO_SANDBOX", "TAVO_BUILD_DIR", "TAVO_CLOUD_MQTT_PORT", "TAVO_DIS_PORT"})
        unsetenv(name);
}

// Every tool answers --help with what it does, and starts nothing (the bus broker used to listen
// on a socket called "--help").
TEST(Operate, EveryToolAnswersHelpAndStartsNothing) {
    const std::string b = testkit::binary_dir() + "/tools/", s = testkit::source_dir() + "/";
    const struct {
        std::string cmd, says;
    } tools[] = {
        {b + "tavo-client/tavo-client", "usage: tavo-client"},
        {b + "ble-sim/ble-sim", "usage: ble-sim"},
        {b + "lumaset-sim/lumaset-sim", "usage: lumaset-sim"},
        {b + "tavo-panel/tavo-panel", "usage: tavo-panel"},
        {b + "eventbus-broker/tavo-eventbus-broker", "usage: tavo-eventbus-broker"},
        {b + "cloud-dispatch/tavo-cloud-dispatch", "usage: tavo-cloud-dispatch"},
        {b + "tavo-status/tavo-status", "tavo-status watch"},
        {"python3 " + s + "tools/http-sim/cloud-http-sim", "cloud-http-sim"},
        {"bash " + s + "tools/sandbox/make-sandbox", "make-sandbox ROOT"},
        {"bash " + s + "tools/sandbox/start-services", "start-services ROOT"},
        {"bash " + s + "tools/sandbox/stop-services", "stop-services ROOT"},
        {"bash " + s + "scripts/run.sh", "TAVO_MQTT_PORT"},
    };
    for (const auto &t : tools) {
        testkit::TempDir cwd;
        Ran r = run("sh -c " + shell_quote("cd " + shell_quote(cwd.path()) +
                                           " && env -u TAVO_ROOT " + t.cmd + " --help"));
        EXPECT_EQ(r.rc, 0) << t.cmd << "\n" << r.out;
        EXPECT_NE(r.out.find(t.says), std::string::npos) << t.cmd << "\n" << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << t.cmd << " left files behind";
    }
}
