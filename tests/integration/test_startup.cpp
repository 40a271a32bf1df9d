// The daemon started twice in one sandbox root: the first start makes the host's keys and
// passwords and restarts the broker and Redis once; the second changes nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/net.h"

namespace {

using namespace std::chrono_literals;

// Returns the four stored strings from the parameter JSON. A key that is missing or not a string
// maps to "", so each result has exactly four entries and comparing two results with == also
// compares which values were absent.
std::map<std::string, std::string> stored_texts(const std::string &params) {
    std::map<std::string, std::string> out;
    cJSON *root = cJSON_Parse(params.c_str());
    for (const char *key : {"randomkey", "mqttUser", "mqttPsw", "redisPsw"}) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, key);
        out[key] = cJSON_IsString(item) ? item->valuestring : "";
    }
    cJSON_Delete(root);
    return out;
}

// The key is a secret: its line shows the first two characters and the length, never the key.
std::string printed_randomkey(const std::string &output) {
    // Takes the first run of non-space characters after "randomkey -> ". It returns "" when no
    // such line was printed, which then fails any comparison with masked() of a non-empty key.
    std::smatch m;
    static const std::regex re("randomkey -> (\\S+)");
    return std::regex_search(output, m, re) ? m[1].str() : "";
}

// Builds the form the daemon is expected to print in place of the key. A 16-character key starting
// "ab" gives "ab...(16)".
std::string masked(const std::string &key) {
    return key.substr(0, 2) + "...(" + std::to_string(key.size()) + ")";
}

}  // namespace

// Both daemons share one sandbox, so the second start finds the files the first one wrote. The
// inner block ends the first daemon before the second is created.
TEST(Startup, FirstStartMakesKeysSecondStartKeepsThem) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    const std::string params = sb.path("/data/homeassistant/data/tavo_params.json");
    std::map<std::string, std::string> first;
    {
        testkit::Daemon d(testkit::HostSandbox::daemon_program());
        // "feed watchdog" is only waited for after the key line, so the captured output holds the
        // key line and at least one watchdog feed.
        ASSERT_TRUE(d.wait_for("randomkey -> ", 30s)) << d.output();
        // The watchdog is fed 10 s after the timers start.
        ASSERT_TRUE(d.wait_for("feed watchdog", 30s)) << d.output();
        std::string out = d.output();
        d.stop();

        EXPECT_NE(out.find("----------------------480215093316+QXR20K7V1.109.img-------------"
                           "--------"),
                  std::string::npos);
        for (const char *line :
             {"LwIP_ip ->127.0.0.1", "HWaddr ->02:54:41:56:4F:01", "read host mac success: ",
              "mqttPsw is ", "create tavo_basictimer_create thread success!!!",
              "timer second_timer is already exist!", "combo server running...."})
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        // The sandbox prints this line for a command it would not run; none may appear during a
        // normal start.
        EXPECT_EQ(out.find("sandbox refused command"), std::string::npos) << out;

        // Kept so the second start can be checked against exactly these values.
        first = stored_texts(testkit::read_file(params));
        std::string mac = testkit::read_file(sb.path("/data/homeassistant/data/MACFile.config"));
        // 16 characters, of which the first 12 must match the hardware address printed above in
        // lower-case hex with no separators; mqttUser is expected to be this same text.
        EXPECT_EQ(mac.size(), 16u);
        EXPECT_EQ(mac.substr(0, 12), "025441564f01");
        EXPECT_EQ(first["randomkey"].size(), 16u);
        // The key may be shown only in masked form: the masked line must match, and the full key
        // must appear nowhere in the output.
        EXPECT_EQ(printed_randomkey(out), masked(first["randomkey"]));
        EXPECT_EQ(out.find(first["randomkey"]), std::string::npos);
        EXPECT_EQ(first["mqttUser"], mac);
        EXPECT_EQ(first["mqttPsw"].size(), 32u);
        EXPECT_EQ(first["redisPsw"], first["mqttPsw"]);

        // calls() is the log of the commands the daemon asked the sandbox to run; a first start
        // must restart both the broker and Redis.
        std::string calls = sb.calls();
        EXPECT_NE(calls.find("ifconfig eth0"), std::string::npos) << calls;
        EXPECT_NE(calls.find("systemctl restart mosquitto"), std::string::npos) << calls;
        EXPECT_NE(calls.find("systemctl restart redis"), std::string::npos) << calls;
        EXPECT_EQ(testkit::read_file(sb.path("/data/homeassistant/SoftWDT/tavo_hc_orvik.hb")),
                  "1\n");
    }

    // The length of the call log before the second start. Taking substr from this offset later
    // leaves only the second start's commands, as long as the log is only ever appended to.
    const size_t calls_before = sb.calls().size();
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("create tavo_basictimer_create thread success!!!", 30s)) << d.output();
    // The timer line comes first here, so the key line gets the shorter 10 s wait.
    ASSERT_TRUE(d.wait_for("randomkey -> ", 10s)) << d.output();
    std::string out = d.output();
    d.stop();

    // The whole map must be unchanged, so no value was made anew on the second start.
    EXPECT_EQ(stored_texts(testkit::read_file(params)), first);
    EXPECT_EQ(printed_randomkey(out), masked(first["randomkey"]));
    EXPECT_EQ(out.find(first["randomkey"]), std::string::npos);
    for (const char *line : {"randomkey is already exists!", "mqttUser is already exists!",
                             "mqttPsw is already exists!", "redisPsw is already exists!"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    std::string new_calls = sb.calls().substr(calls_before);
    EXPECT_NE(new_calls.find("ifconfig eth0"), std::string::npos) << new_calls;
    // eth0 is still queried on every start, but no service is restarted when every value already
    // exists.
    EXPECT_EQ(new_calls.find("systemctl restart"), std::string::npos) << new_calls;
    EXPECT_EQ(out.find("sandbox refused command"), std::string::npos) << out;
}

// A parameter file and every backup holding garbage: the first start sets the file aside and
// stores the keys it makes; the second start reads them back instead of making new ones and
// restarting the broker and Redis again.
TEST(Startup, BrokenStoreWithoutBackupIsSetAsideAndTheNextStartKeepsTheKeys) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    const std::string dir = sb.path("/data/homeassistant/data/");
    // A JSON object cut off inside a string, so the file cannot be parsed.
    testkit::write_file(dir + "tavo_params.json", "{\"t\":\"params\",\"randomkey\":\"abc");
    // All ten numbered backups and the backup under /usr/local/etc hold garbage, so no backup can
    // be restored.
    for (int i = 0; i < 10; ++i)
        testkit::write_file(dir + "params_file_bk_" + std::to_string(i), "garbage");
    testkit::write_file(sb.path("/usr/local/etc/tavo_params_bk.json"), "garbage");

    // Each call runs one daemon until its key line and returns the output. EXPECT is used rather
    // than ASSERT because gtest's ASSERT can only return from a function returning void, and this
    // lambda returns a string.
    auto start = [&] {
        testkit::Daemon d(testkit::HostSandbox::daemon_program());
        EXPECT_TRUE(d.wait_for("randomkey -> ", 30s)) << d.output();
        std::string out = d.output();
        d.stop();
        return out;
    };
    std::string out = start();
    // Only the prefix is checked; the text after ".broken-" is not.
    EXPECT_NE(out.find("moved aside to " + dir + "tavo_params.json.broken-"), std::string::npos)
        << out;
    auto first = stored_texts(testkit::read_file(dir + "tavo_params.json"));
    EXPECT_EQ(first["randomkey"].size(), 16u);
    EXPECT_EQ(first["mqttPsw"].size(), 32u);
    EXPECT_EQ(printed_randomkey(out), masked(first["randomkey"]));
    EXPECT_EQ(out.find(first["randomkey"]), std::string::npos);

    const size_t calls_before = sb.calls().size();
    out = start();
    EXPECT_EQ(stored_texts(testkit::read_file(dir + "tavo_params.json")), first);
    EXPECT_EQ(printed_randomkey(out), masked(first["randomkey"]));
    EXPECT_EQ(out.find(first["randomkey"]), std::string::npos);
    // If the second start moves nothing aside, the file the first start wrote was readable.
    EXPECT_EQ(out.find("moved aside"), std::string::npos) << out;
    EXPECT_EQ(sb.calls().substr(calls_before).find("systemctl restart"), std::string::npos)
        << sb.calls();
}

namespace {
// The id of the queue under (key directory, project id), or -1 when there is none.
int queue_of(const std::string &dir, int project) {
    // ftok derives the key from the directory's identity and the project id, so the same directory
    // and id give the same key from run to run. msgget with flags 0 only looks up an existing
    // queue and never creates one.
    key_t key = ftok(dir.c_str(), project);
    return key == -1 ? -1 : msgget(key, 0);
}
bool queue_exists(int id) {
    struct msqid_ds ds {};
    // A negative id is rejected before msgctl; otherwise IPC_STAT succeeds only while the queue
    // exists.
    return id >= 0 && msgctl(id, IPC_STAT, &ds) == 0;
}
}  // namespace

// The queue keys stay the same from run to run, so a killed run's queues are replaced by the next
// start; SIGTERM and SIGINT stop the host with status 0 and remove its queues.
TEST(Startup, StopSignalsEndTheHostCleanlyAndNoQueueIsLeft) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    const std::string qdir = sb.path("/tmp/queue");
    // Returns the daemon in a unique_ptr so the caller owns it: the killed daemon and each daemon
    // of the loop are ended exactly when the test chooses.
    auto start = [] {
        auto d = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        EXPECT_TRUE(d->wait_for("randomkey -> ", 30s)) << d->output();
        return d;
    };

    auto killed = start();
    // Project ids 10 and 11 give the request and event queues under the queue directory.
    const int stale_request = queue_of(qdir, 10), stale_event = queue_of(qdir, 11);
    ASSERT_TRUE(queue_exists(stale_request));
    ASSERT_TRUE(queue_exists(stale_event));
    // SIGKILL gives the daemon no chance to remove its queues, so both stay behind for the next
    // start.
    killed->kill_now();  // no clean-up

    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        auto d = start();
        // The next start uses the same keys, so the old queues must be gone and new ids must exist
        // under those keys.
        EXPECT_FALSE(queue_exists(stale_request));
        EXPECT_FALSE(queue_exists(stale_event));
        const int request = queue_of(qdir, 10), event = queue_of(qdir, 11);
        EXPECT_TRUE(queue_exists(request));
        EXPECT_TRUE(queue_exists(event));

        auto asked = std::chrono::steady_clock::now();
        // terminate returns -1 when the daemon is still running after 5 s; a clean stop must also
        // take less than 3 s.
        int status = d->terminate(sig, 5s);
        auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_NE(status, -1) << "still running\n" << d->output();
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_LT(took, 3s);
        EXPECT_FALSE(queue_exists(request));
        EXPECT_FALSE(queue_exists(event));
        // After the stop, no queue is left under either key at all, not just under the ids seen
        // above.
        EXPECT_EQ(queue_of(qdir, 10), -1);
        EXPECT_EQ(queue_of(qdir, 11), -1);
        EXPECT_NE(d->output().find(" received: stopping"), std::string::npos) << d->output();
        EXPECT_EQ(d->output().find("leaving anyway"), std::string::npos) << d->output();
    }
}

// The sandbox's service scripts: a start right after a stop finds the ports free, and what it
// reports as started is alive and is what listens.
TEST(SandboxServices, StartRightAfterStopBringsUpTheListeners) {
    testkit::HostSandbox sb;
    // Reads the pid that the service script wrote to run/<name>.pid.
    auto pid_of = [&](const char *name) {
        return std::atoi(testkit::read_file(sb.root() + "/run/" + name + ".pid").c_str());
    };
    auto listens = [](int pid, int port) {
        // ss lists listening TCP sockets on the port with their owning process, and -H drops the
        // header. The trailing comma in the grep stops pid 12 from matching pid=123.
        std::string cmd = "ss -Hltnp 'sport = :" + std::to_string(port) +
                          "' | grep -q 'pid=" + std::to_string(pid) + ",'";
        return system(cmd.c_str()) == 0;
    };
    ASSERT_TRUE(sb.start_services());
    // Three stop and start cycles in a row, each checking that stop waited for the old servers and
    // that start's servers stay up.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int old_mqtt = pid_of("mosquitto"), old_redis = pid_of("redis");
        sb.stop_services();
        // kill with signal 0 only checks whether the process exists; non-zero means it has ended,
        // so stop returned only after the server was gone.
        EXPECT_NE(kill(old_mqtt, 0), 0) << "stop returned before mosquitto ended";
        EXPECT_NE(kill(old_redis, 0), 0) << "stop returned before redis ended";
        ASSERT_TRUE(sb.start_services());
        const int mqtt = pid_of("mosquitto"), redis = pid_of("redis");
        // Gives a server that dies soon after starting time to exit, so the checks below would
        // catch it.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(kill(mqtt, 0), 0) << testkit::read_file(sb.root() + "/var/mosquitto.log");
        EXPECT_EQ(kill(redis, 0), 0) << testkit::read_file(sb.root() + "/var/redis.log");
        EXPECT_TRUE(listens(mqtt, sb.mqtt_port()));
        EXPECT_TRUE(listens(redis, sb.redis_port()));
    }
}

// Started by a service manager (systemd's NOTIFY_SOCKET and WATCHDOG_USEC): readiness once
// start-up is done, keep-alives instead of the heartbeat file, and the stop announced.
TEST(Startup, ServiceManagerHearsReadyKeepAlivesAndStopping) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    testkit::TempDir dir;
    // A bound datagram socket stands in for the service manager's notify socket.
    testkit::Fd mgr(testkit::unix_dgram_bound(dir.file("notify")));
    ASSERT_GE(mgr.fd, 0);
    // Set only while the daemon is created, so its child inherits them; they are removed at once
    // so later tests start without them.
    setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
    // 30000000 µs is 30 s, which the daemon is expected to log as 30000 ms.
    setenv("WATCHDOG_USEC", "30000000", 1);
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");

    // The first message must be READY=1, received within 30000 ms.
    auto got = testkit::recv_from(mgr.fd, 30000).first;
    EXPECT_EQ(got, "READY=1") << d.output();
    EXPECT_TRUE(d.wait_for("randomkey -> ", 2s)) << d.output();
    EXPECT_TRUE(d.wait_for("service manager watchdog every 30000 ms", 2s)) << d.output();
    // A keep-alive must arrive within 15000 ms, half of the 30000 ms watchdog period.
    EXPECT_EQ(testkit::recv_from(mgr.fd, 15000).first, "WATCHDOG=1") << d.output();
    EXPECT_TRUE(d.wait_for("feed watchdog", 1s));
    // With a service manager watchdog, the heartbeat file is not written.
    EXPECT_FALSE(testkit::file_exists(sb.path("/data/homeassistant/SoftWDT/tavo_hc_orvik.hb")));
    int status = d.terminate(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The stop must be announced as STOPPING=1 after SIGTERM.
    EXPECT_EQ(testkit::recv_from(mgr.fd, 1000).first, "STOPPING=1");
}

// A power cut left Redis's manifest and its last append-only file cut short, so redis-server
// refuses them; the host's start-up check repairs both and starts Redis again on them, keeping
// every whole command.
TEST(Startup, ACutAppendOnlyFileIsRepairedAndRedisStartsOnIt) {
    testkit::HostSandbox sb;
    const std::string conf = sb.root() + "/etc/redis.conf";
    // Turns on Redis's append-only mode with a fixed directory and file name, so the test knows
    // which files to cut.
    testkit::write_file(conf, testkit::read_file(conf) +
                                  "appendonly yes\nappenddirname appendonlydir\n"
                                  "appendfilename host.aof\n");
    ASSERT_TRUE(sb.start_services());
    auto cli = [&](const std::string &args, const std::string &psw = "") {
        // The password goes in single quotes, and stderr is merged so that errors show up in the
        // returned text.
        std::string cmd = "redis-cli -p " + std::to_string(sb.redis_port()) +
                          (psw.empty() ? "" : " --no-auth-warning -a '" + psw + "'") + " " + args +
                          " 2>&1";
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[512];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        if (p) pclose(p);
        return out;
    };
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(cli("SET room" + std::to_string(i) + " v" + std::to_string(i)), "OK\n");
    auto pid_of_redis = [&] {
        return std::atoi(testkit::read_file(sb.root() + "/run/redis.pid").c_str());
    };
    ASSERT_EQ(kill(pid_of_redis(), SIGTERM), 0);
    // Waits until Redis has stopped listening before its files are cut.
    ASSERT_TRUE(testkit::eventually([&] { return !testkit::tcp_port_open(sb.redis_port()); }));

    const std::string dir = sb.path("/data/homeassistant/data/appendonlydir");
    auto cut = [](const std::string &path, long by) {
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - by);
    };
    // 10 bytes off the manifest and 5 off the last incremental file; the 5 bytes cut into the last
    // of the three SET commands.
    cut(dir + "/host.aof.manifest", 10);
    cut(dir + "/host.aof.1.incr.aof", 5);
    ASSERT_EQ(system(("'" + sb.root() + "/run/redis.restart'").c_str()), 0);
    // The restart must fail on the cut files; otherwise the test would not show a repair.
    ASSERT_TRUE(testkit::eventually([&] { return kill(pid_of_redis(), 0) != 0; }))
        << "redis-server must refuse the cut files";

    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("fix successful", 30s)) << d.output();
    // The repaired manifest must list 2 files.
    EXPECT_NE(d.output().find("was cut short, rebuilt with 2 files"), std::string::npos);
    const std::string params = sb.path("/data/homeassistant/data/tavo_params.json");
    // Redis is back (then restarted once more with the password the first start makes).
    EXPECT_TRUE(testkit::eventually(
        [&] {
            // The password is read again on every poll because the daemon writes it during
            // start-up. Of the three keys, the cut removed part of the last SET, so 2 whole
            // commands remain.
            return cli("DBSIZE", stored_texts(testkit::read_file(params))["redisPsw"]) == "2\n";
        },
        15s))
        << testkit::read_file(sb.root() + "/var/redis.log") << d.output();
    EXPECT_NE(sb.calls().find("systemctl restart redis"), std::string::npos);
}
