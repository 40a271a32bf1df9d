// The front panel of the real daemon in a sandbox: key presses written into the key's FIFO by
// tools/tavo-panel give their events on the local broker, and the LED files (recorded by the
// same tool with inotify) show the patterns, checked with a tolerance for a loaded machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_aes.h"
#include "testkit/brokers.h"
#include "testkit/host.h"

namespace {

using namespace std::chrono_literals;

std::string param(const std::string &params, const char *key) {
    cJSON *root = cJSON_Parse(params.c_str());
    const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, key));
    std::string out = v ? v : "";
    cJSON_Delete(root);
    return out;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

// The host's column events on "/key" and "/host" as "topic col=val", opened with its key.
class BusEvents {
  public:
    BusEvents(testkit::HostSandbox &sb, const testkit::TempDir &dir) : log_(dir.file("sub.log")) {
        const std::string params =
            testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json"));
        key_ = param(params, "randomkey");
        proc_ = testkit::Process(
            {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sb.mqtt_port()), "-u",
             param(params, "mqttUser"), "-P", param(params, "mqttPsw"), "-t", "/key", "-t", "/host",
             "-v", "-q", "1"},
            log_);
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto &l : lines_of(log_)) {
            auto sp = l.find(' ');
            if (sp == std::string::npos) continue;
            cJSON *env = cJSON_Parse(l.c_str() + sp + 1);
            const char *pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(env, "pack"));
            auto plain = pack ? tavo_aes_decrypt_str(key_, pack) : std::nullopt;
            cJSON_Delete(env);
            if (!plain) continue;
            cJSON *p = cJSON_Parse(plain->c_str());
            cJSON *text = cJSON_GetObjectItemCaseSensitive(p, "plaintext");
            cJSON *c = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(text, "cols"), 0);
            cJSON *d = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(text, "dat"), 0);
            if (cJSON_IsString(c) && cJSON_IsString(d))
                out.push_back(l.substr(0, sp) + " " + c->valuestring + "=" + d->valuestring);
            cJSON_Delete(p);
        }
        return out;
    }
    bool wait_for(const std::string &e, std::chrono::milliseconds t = 10s) const {
        return testkit::eventually(
            [&] {
                auto v = events();
                return std::find(v.begin(), v.end(), e) != v.end();
            },
            t);
    }

  private:
    std::string log_, key_;
    testkit::Process proc_;
};

// The LED timeline printed by "tavo-panel leds": (ms, led, value).
struct Change {
    long ms;
    std::string led;
    int v;
};

class LedRecorder {
  public:
    LedRecorder(const std::string &root, const testkit::TempDir &dir)
        : log_(dir.file("leds.log")),
          proc_({TAVO_PANEL_BIN, "--root", root, "leds"}, log_),
          t0_(std::chrono::steady_clock::now()) {}
    std::vector<Change> changes() const {
        std::vector<Change> out;
        for (const auto &l : lines_of(log_)) {
            std::istringstream s(l);
            Change c;
            if (s >> c.ms >> c.led >> c.v) out.push_back(c);
        }
        return out;
    }
    // Milliseconds since the recorder started.
    long now_ms() const {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0_)
                        .count());
    }
    // Changes of one LED at or after `from` ms.
    std::vector<Change> of(const std::string &led, long from) const {
        std::vector<Change> out;
        for (const auto &c : changes())
            if (c.led == led && c.ms >= from) out.push_back(c);
        return out;
    }
    int value(const std::string &led) const {
        int v = -1;
        for (const auto &c : changes())
            if (c.led == led) v = c.v;
        return v;
    }

  private:
    std::string log_;
    testkit::Process proc_;
    std::chrono::steady_clock::time_point t0_;
};

int press(const std::string &root, std::vector<std::string> steps) {
    std::string cmd = std::string(TAVO_PANEL_BIN) + " --root '" + root + "'";
    for (const auto &s : steps) cmd += " " + s;
    return system(cmd.c_str());
}

// Phases between consecutive changes, in ms.
std::vector<long> phases(const std::vector<Change> &cs) {
    std::vector<long> out;
    for (size_t i = 1; i < cs.size(); ++i) out.push_back(cs[i].ms - cs[i - 1].ms);
    return out;
}

}  // namespace

TEST(Panel, KeyPressesGiveTheirEventsAndLedPatterns) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    // A bound host: no unpaired pattern on the system LED.
    testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"),
                        R"({"t":"params","Gnetkey":"1A2B3C4D"})");
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("randomkey -> ", 30s)) << d.output();
    ASSERT_TRUE(d.wait_for("/key is been insered", 30s)) << d.output();
    testkit::TempDir dir;
    LedRecorder leds(sb.root(), dir);
    BusEvents bus(sb, dir);
    // Started: the system LED steady on, the network LED on, the bus LEDs off.
    ASSERT_TRUE(testkit::eventually([&] { return leds.value("sys") == 1; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(leds.of("sys", 200).size(), 0u) << "the system LED should be steady";
    EXPECT_EQ(leds.value("net"), 1);
    EXPECT_EQ(leds.value("CAN"), 0);

    // Five clicks: pairing, the system LED blinks 100/100 ticks (about 1 s each phase).
    long t = leds.now_ms();
    ASSERT_EQ(press(sb.root(), {"click", "5"}), 0);
    EXPECT_TRUE(bus.wait_for("/key key=matching")) << d.output();
    std::this_thread::sleep_for(4s);
    auto ph = phases(leds.of("sys", t));
    ASSERT_GE(ph.size(), 2u) << d.output();
    for (long p : ph) EXPECT_NEAR(p, 1010, 300);

    // Two clicks: backup confirmation, the core LED blinks 100/100 ticks.
    t = leds.now_ms();
    ASSERT_EQ(press(sb.root(), {"click", "2"}), 0);
    EXPECT_TRUE(bus.wait_for("/key key=readyBackup")) << d.output();
    std::this_thread::sleep_for(4s);
    auto core = leds.of("core", t);
    ASSERT_GE(core.size(), 3u);
    EXPECT_EQ(core[0].v, 1);
    for (long p : phases(core)) EXPECT_NEAR(p, 1010, 300);
    EXPECT_EQ(leds.of("sys", core[0].ms + 100).size(), 0u) << "other LEDs off meanwhile";

    // Held 10 s: every LED blinks the reset pattern, the reset is announced and recorded, and the
    // host reboots through the sandbox's stand-in.
    t = leds.now_ms();
    ASSERT_EQ(press(sb.root(), {"hold", "10.5"}), 0);
    EXPECT_TRUE(bus.wait_for("/key key=reset")) << d.output();
    EXPECT_TRUE(testkit::eventually(
        [&] {
            auto net = leds.of("net", t + 9000);
            return net.size() >= 4;
        },
        5s));
    EXPECT_TRUE(
        testkit::eventually([&] { return sb.calls().find("reboot") != std::string::npos; }, 40s))
        << sb.calls();
    EXPECT_EQ(testkit::read_file(sb.path("/data/homeassistant/data/system_oper.log")), "reset\n");
    EXPECT_TRUE(d.running());
}

namespace {

// An event envelope for the host's own subscribers: one column event under its random key.
std::string host_event(const std::string &key, const char *col, const char *val) {
    std::string payload = std::string(R"({"mac":"","sub":"","mid":"","plaintext":{"cols":[")") +
                          col + R"("],"dat":[")" + val + R"("]}})";
    auto pack = tavo_aes_encrypt_str(key, payload);
    return R"({"cid":"tester","tcid":"","uid":0,"t":"pack","i":0,"pack":")" + pack.value_or("") +
           "\"}";
}

int mqtt_pub(testkit::HostSandbox &sb, const std::string &topic, const std::string &payload) {
    const std::string params =
        testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json"));
    testkit::Process p({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(sb.mqtt_port()),
                        "-u", param(params, "mqttUser"), "-P", param(params, "mqttPsw"), "-q", "1",
                        "-t", topic, "-m", payload},
                       "/dev/null");
    return p.wait();
}

std::string station_line(const char *t) {
    auto wire = tavo_aes_encrypt_str("q7T2mV#9k4P!zR6w", std::string(R"({"t":")") + t + "\"}");
    return wire.value_or("") + "\n";
}

int connect_station(int port) {
    int fd = -1;
    testkit::eventually(
        [&] {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return true;
            close(fd);
            fd = -1;
            return false;
        },
        10s);
    return fd;
}

// Lines until the host closes (true) or `limit` passes.
bool read_until_closed(int fd, std::chrono::milliseconds limit, int &lines) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        lines += int(std::count(buf, buf + n, '\n'));
    }
    return false;
}

}  // namespace

// The factory test on the real daemon: "/host" factory enter opens the test node; a station runs
// the test to its end (60 passes, its waits shortened here) and sees the connection close; a
// second station that leaves early ends its test at once, and the host lives on. The MQTT factory
// client answers its request topic.
TEST(Panel, FactoryTestRunsToItsEndAndEndsCleanlyWhenTheStationLeaves) {
    setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
    const int port = testkit::free_tcp_port();
    setenv("TAVO_FACTORY_PORT", std::to_string(port).c_str(), 1);
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("randomkey -> ", 30s)) << d.output();
    ASSERT_TRUE(testkit::eventually(
        [&] {
            const std::string out = d.output();
            size_t n = 0;
            for (size_t at = 0; (at = out.find("/host is been insered", at)) != std::string::npos;
                 ++at)
                ++n;
            return n >= 2 && out.find("Factory/event is been insered") != std::string::npos;
        },
        30s))
        << d.output();
    const std::string params =
        testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json"));
    const std::string key = param(params, "randomkey");
    testkit::TempDir dir;
    testkit::Process sub(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sb.mqtt_port()), "-u",
         param(params, "mqttUser"), "-P", param(params, "mqttPsw"), "-t", "Factory/#", "-v"},
        dir.file("factory.log"));
    std::this_thread::sleep_for(500ms);  // the subscription stands
    ASSERT_EQ(mqtt_pub(sb, "Factory/request", "{}"), 0);
    EXPECT_TRUE(testkit::eventually([&] {
        return testkit::read_file(dir.file("factory.log"))
                   .find(R"(Factory/request/resp {"t":"factory"})") != std::string::npos;
    })) << testkit::read_file(dir.file("factory.log"));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(mqtt_pub(sb, "/host", host_event(key, "factory", "enter")), 0);
        int fd = connect_station(port);
        ASSERT_GE(fd, 0) << d.output();
        const std::string start = station_line("start");
        ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
        if (round == 0) {
            int lines = 0;
            EXPECT_TRUE(read_until_closed(fd, 30s, lines)) << d.output();
            EXPECT_GE(lines, 4);  // the interfaces that did not answer, reported 0
            EXPECT_TRUE(d.wait_for("factory test ended: 60 passes", 5s)) << d.output();
        } else {
            close(fd);
            fd = -1;
            EXPECT_TRUE(d.wait_for("factory test ended: the station closed the connection", 10s))
                << d.output();
        }
        if (fd >= 0) close(fd);
        EXPECT_TRUE(testkit::eventually(
            [&, round] {
                const std::string calls = sb.calls();
                size_t n = 0;
                for (size_t at = 0; (at = calls.find("udhcpc -ieth1", at)) != std::string::npos;
                     ++at)
                    ++n;
                return n == size_t(round + 1);
            },
            10s))
            << sb.calls();
    }
    EXPECT_NE(sb.calls().find("ifconfig eth0 192.168.0.100"), std::string::npos);
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.output().find("SIGPIPE"), std::string::npos);
}
