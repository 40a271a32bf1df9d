// The whole sandboxed host with its local broker, Redis, event-bus broker, cloud, lighting module
// and BLE controller, while one dependency after the other stops answering: the app's "Utm" over
// UDP and a TCP sub-device's "hb" are answered throughout, inbound events keep being handled, no
// event is lost, and once the dependency is back the same process carries on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_aes.h"
#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/lumaset_sim.h"
#include "testkit/net.h"

using namespace std::chrono_literals;

namespace {

using testkit::addr;
using testkit::Fd;
using testkit::shell_output;
using testkit::shell_quote;

// These are the home identity and key written by write_home, the key that encrypts the first
// binds, and the sub-device's MAC and key it binds with.
constexpr const char *kHomeMac = "001AB60400000077";
constexpr const char *kHomeKey = "HomeKey012345678";
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
constexpr const char *kGwMac = "e0e1e2e3e4e5";
constexpr const char *kGwKey = "GwKey01234567890";
constexpr const char *kLamp = "a4c1380f0112";  // a light of model 46745 at mesh address 12
// While a dependency is stalled, every answer comes within this bound. The host answered
// nothing for 10 to 16 s when a shared thread waited on a peer.
constexpr auto kAnswerBound = 2000ms;
// This is how long each row keeps probing while its dependency is stalled.
constexpr auto kStall = 8s;

// Same envelope as the bind helpers elsewhere, but msgId is the caller's, so each answer can be
// matched to the request that caused it.
std::string pack(const std::string &inner, const char *key, int i, const std::string &cid,
                 const std::string &tcid, long msgId) {
    auto wire = tavo_aes_encrypt_str(key, inner);
    return R"({"t":"pack","i":)" + std::to_string(i) + R"(,"cid":")" + cid + R"(","tcid":")" +
           tcid + R"(","msgId":)" + std::to_string(msgId) + R"(,"pack":")" + (wire ? *wire : "") +
           "\"}";
}

// The "t" of an answer's decrypted "pack" and its "msgId".
std::pair<std::string, long> opened(const std::string &text, const char *key) {
    // The defaults ("" and -1) remain whenever the envelope, its msgId, the decryption or the
    // inner "t" is missing. A garbled or foreign answer therefore never matches a probe.
    std::pair<std::string, long> o{"", -1};
    cJSON *env = cJSON_Parse(text.c_str());
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(env, "pack");
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(env, "msgId");
    if (cJSON_IsNumber(m)) o.second = long(m->valuedouble);
    if (cJSON_IsString(p))
        if (auto plain = tavo_aes_decrypt_str(key, p->valuestring)) {
            cJSON *inner = cJSON_Parse(plain->c_str());
            const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(inner, "t"));
            o.first = t ? t : "";
            cJSON_Delete(inner);
        }
    cJSON_Delete(env);
    return o;
}

// The next line from a TCP peer, within `limit`; "" when none came.
std::string tcp_line(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    // Reads one byte at a time so that nothing past the newline is consumed, which leaves the next
    // answer on the socket for the next call.
    while (out.empty() || out.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The remaining time is recomputed before every byte, so the whole line must arrive within
        // `limit`. On a timeout or a closed peer, any partial line is dropped and "" is returned.
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return "";
        char c;
        if (recv(fd, &c, 1, 0) != 1) return "";
        out += c;
    }
    // Only the '\n' is removed; a '\r' before it would stay in the returned line.
    out.pop_back();
    return out;
}

// Overlapping matches count, as the search resumes one character past each hit.
int count_in(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// An absent or non-numeric pid file gives -1, which callers treat as no process.
pid_t pid_in(const std::string &file) {
    try {
        return pid_t(std::stol(testkit::read_file(file)));
    } catch (...) {
        return -1;
    }
}

// An HTTP server that accepts connections and never answers.
class SilentServer {
  public:
    // The listener is bound to port 0 and then asked for its port, so the kernel picks a free one;
    // the daemon learns it through TAVO_FW_SERVER in SetUp.
    SilentServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        int one = 1;
        setsockopt(fd_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = addr("127.0.0.1", 0);
        bind(fd_.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_.fd, 16);
        socklen_t len = sizeof a;
        getsockname(fd_.fd, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Accepted sockets are kept open in held_ and are never read or written, so a client's
        // connect succeeds and its request then waits for an answer that does not come.
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_.fd, POLLIN, 0};
                // The 100 ms poll lets the loop see a stop request within about that time when the
                // jthread is destroyed.
                if (poll(&p, 1, 100) != 1) continue;
                int c = accept(fd_.fd, nullptr, nullptr);
                if (c < 0) continue;
                std::lock_guard lk(mu_);
                held_.push_back(std::make_unique<Fd>(c));
                ++accepted_;
            }
        });
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    // Lets the held connections go (the server "comes back" by hanging up).
    void hang_up() {
        std::lock_guard lk(mu_);
        // Destroying the held Fd objects closes the connections, so the waiting clients see the
        // peer hang up.
        held_.clear();
    }

  private:
    // Members are destroyed in reverse order, so thread_ (declared last) is stopped and joined
    // before held_, mu_ and fd_ go away while the loop still uses them.
    Fd fd_;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<std::unique_ptr<Fd>> held_;
    std::jthread thread_;
};

// Each probe appends one value to each vector, so both always have the same length.
struct Figures {
    std::vector<long> utm, hb;  // ms; a missing answer counts as the bound
};

// Uses the nearest rank after sorting a copy. With 10 values, p 0.99 gives index min(9,
// size_t(9.41)) = 9 and p 0.5 gives index 5; an empty vector gives -1.
long percentile(std::vector<long> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

// The fixture brings up the whole sandbox, binds an app over UDP and a sub-device over TCP, and
// adds one light. The test body then stalls each dependency in turn against that single daemon.
class StallMatrix : public ::testing::Test {
  protected:
    // http is a member constructed before SetUp runs, so its port is already known when
    // TAVO_FW_SERVER is set.
    void SetUp() override {
        // The cloud: a broker and its distribution server, started with the local services.
        const auto set = [](const char *n, const std::string &v) { setenv(n, v.c_str(), 1); };
        set("TAVO_CLOUD_DISPATCH",
            testkit::binary_dir() + "/tools/cloud-dispatch/tavo-cloud-dispatch");
        set("TAVO_CLOUD_MQTT_PORT", std::to_string(testkit::free_tcp_port()));
        // Two calls can return the same free port, so the dispatch port is drawn again until it
        // differs from the cloud broker's.
        int dis = testkit::free_tcp_port();
        while (std::to_string(dis) == getenv("TAVO_CLOUD_MQTT_PORT"))
            dis = testkit::free_tcp_port();
        set("TAVO_DIS_PORT", std::to_string(dis));
        set("TAVO_DIS_HOST", "127.0.0.1");
        set("TAVO_FW_SERVER", "http://127.0.0.1:" + std::to_string(http.port()));
        // The TAVO_* variables set above must exist before the services start.
        ASSERT_TRUE(sb.start_services());
        sb.write_home(kHomeMac, kHomeKey);
        // The lighting module with one light, and the BLE controller, on the host's ports.
        lumaset = std::make_unique<testkit::LumasetSim>(
            sb.root(), std::vector<std::string>{"--light", std::string("12:46745:on")});
        ble = testkit::Process({testkit::binary_dir() + "/tools/ble-sim/ble-sim", "--controller",
                                "--link", sb.path("/dev/ttyS7")},
                               ble_log());

        // The data folder on a small file system of the host's own (a tmpfs in a mount
        // namespace of its own), so the test can fill it without touching this machine.
        data = sb.path("/data/homeassistant/data");
        // This probe checks whether a private mount namespace and a tmpfs mount are allowed here.
        // It prints "ok" only when both unshare and mount succeed.
        const std::string probe =
            "/usr/bin/unshare -m --propagation private /bin/sh -c " +
            shell_quote("/usr/bin/mount -t tmpfs -o size=1m tmpfs " + shell_quote(data)) +
            " >/dev/null 2>&1 && echo ok";
        // When this is false, the daemon runs directly on the sandbox's folder and the "data
        // folder full" row is skipped.
        own_fs = shell_output(probe) == "ok\n";
        std::string program = testkit::HostSandbox::daemon_program();
        if (own_fs) {
            // The data folder is copied aside first, because the tmpfs mounted over it would
            // otherwise hide the files written by write_home.
            const std::string seed = sb.root() + "/data-seed";
            shell_output("cp -a " + shell_quote(data) + " " + shell_quote(seed));
            program = sb.root() + "/run-host-own-fs";
            // The wrapper mounts a 16 MB tmpfs over the data folder inside its own namespace,
            // copies the seed into it, and then execs the daemon. The mount is visible only to
            // that process.
            testkit::write_file(
                program,
                "#!/bin/sh\nexec /usr/bin/unshare -m --propagation private /bin/sh -c " +
                    shell_quote(
                        "/usr/bin/mount -t tmpfs -o size=16m tmpfs \"$1\" && /usr/bin/cp -a "
                        "\"$2\"/. \"$1\"/ && exec \"$3\"") +
                    " sh " + shell_quote(data) + " " + shell_quote(seed) + " " +
                    shell_quote(testkit::HostSandbox::daemon_program()) + "\n");
            chmod(program.c_str(), 0755);
        }
        daemon = std::make_unique<testkit::Daemon>(program);
        auto &d = *daemon;
        // These three lines show that the local subscriptions, the TCP server and the cloud
        // connection are up before anything is sent to the host.
        ASSERT_TRUE(d.wait_for("clientid [master_control] sub ", 40s)) << d.output();
        ASSERT_TRUE(d.wait_for("tavo_socket_tcp_server_create [", 10s)) << d.output();
        ASSERT_TRUE(d.wait_for("[Inital]:MQTT firstly connect successfully!", 40s)) << d.output();
        // The host's own view of its data folder; the simulators are children too.
        std::istringstream children(
            testkit::read_file("/proc/self/task/" + std::to_string(gettid()) + "/children"));
        const auto host_exe = std::filesystem::canonical(testkit::HostSandbox::daemon_program());
        // The simulators are children of this thread too, so the host is found as the first child
        // whose /proc exe link resolves to the daemon binary. The wrapper's exec chain ends in
        // that binary, so this works with or without own_fs.
        for (pid_t p; host_pid <= 0 && children >> p;) {
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) ==
                host_exe)
                host_pid = p;
        }
        ASSERT_GT(host_pid, 0);
        // The credentials are read through the host's /proc root, which also sees the tmpfs the
        // host writes to when own_fs holds.
        user = param("mqttUser");
        psw = param("mqttPsw");
        key = param("randomkey");
        ASSERT_FALSE(user.empty() || psw.empty() || key.empty());

        // The app binds, a sub-device binds over TCP.
        app.fd = testkit::udp_bound("127.0.0.1", 0);
        // The first bind is encrypted under the default key; every later app message in this
        // fixture uses the home key.
        testkit::send_udp(
            app.fd,
            pack(R"({"t":"UBind","mac":"miniApp","devCnt":1})", kDefaultKey, 1, "miniApp", "", 1),
            sb.udp_port());
        ASSERT_EQ(opened(testkit::recv_from(app.fd, 5000).first, kDefaultKey).first, "UBindok")
            << d.output();
        // The sub-device's TCP connection stays open for the whole test, and every hb probe goes
        // over it.
        gw.fd = testkit::tcp_connect(sb.tcp_port());
        ASSERT_GE(gw.fd, 0);
        const std::string bind = pack(std::string(R"({"t":"UBind","mac":")") + kGwMac +
                                          R"(","mid":"62001","devkey":")" + kGwKey + R"("})",
                                      kDefaultKey, 1, kGwMac, "", 1);
        send(gw.fd, bind.data(), bind.size(), MSG_NOSIGNAL);
        // The host answers this bind encrypted under the sub-device's own key, so it is opened
        // with kGwKey.
        ASSERT_EQ(opened(tcp_line(gw.fd, 5000ms), kGwKey).first, "UBindok") << d.output();

        // The installer's app adds the light; the host polls it through the module.
        ASSERT_TRUE(d.wait_for("blutooth mac is", 30s)) << d.output();
        ASSERT_TRUE(lumaset->wait_for("rx AT+MONITOR", 30s)) << lumaset->log() << d.output();
        // The light is added by an installer's devinfo event, carrying the home key, on the
        // light's own devInfoHttp topic.
        emit(std::string("devInfoHttp/") + kHomeMac + "/" + kLamp,
             std::string(R"({"mac":"miniApp","sub":")") + kLamp +
                 R"(","mid":"46745","plaintext":{"t":"devinfo","pairMode":1,"infolist":[")" +
                 kLamp + R"(","46745",12,4,0,"hid","1.0","v",")" + kHomeKey +
                 R"(","lamp","","",0]}})");
        // A status query addressed to mesh address 12 shows that the host now polls the light
        // through the module.
        ASSERT_TRUE(lumaset->wait_for("rx AT+IHG query_status addr=12", 30s))
            << lumaset->log() << d.output();
    }

    void TearDown() override {
        // A row that failed part-way may have left a service stopped by SIGSTOP. Each one is
        // continued before the daemon is released, so shutdown does not wait on a stopped peer.
        for (const char *svc : {"mosquitto", "redis", "cloud-mosquitto", "eventbus"}) {
            pid_t p = pid_in(sb.path("/run/") + svc + ".pid");
            if (p > 0) kill(p, SIGCONT);
        }
        daemon.reset();
    }

    // A text member of the parameter file as the host sees it.
    std::string param(const char *name) {
        // The file is read through the host's root, so that with own_fs the host's tmpfs is read
        // and not the sandbox copy under it.
        const std::string text = testkit::read_file("/proc/" + std::to_string(host_pid) + "/root" +
                                                    data + "/tavo_params.json");
        cJSON *j = cJSON_Parse(text.c_str());
        const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, name));
        std::string out = v ? v : "";
        cJSON_Delete(j);
        return out;
    }

    // An inbound event published on the local broker (tavo-client --emit | mosquitto_pub).
    void emit(const std::string &topic, const std::string &doc) {
        const std::string client = testkit::binary_dir() + "/tools/tavo-client/tavo-client";
        // timeout 10 caps mosquitto_pub, so publishing to a stopped or stalled broker costs the
        // test at most ten seconds instead of hanging it. With -l, each line the client prints is
        // sent as one message.
        shell_output(shell_quote(client) + " --emit -i 0 --cid " + shell_quote(user) +
                     " --tcid '' --key " + shell_quote(key) + " " + shell_quote(doc) +
                     " | timeout 10 mosquitto_pub -p " + std::to_string(sb.mqtt_port()) + " -u " +
                     shell_quote(user) + " -P " + shell_quote(psw) + " -t " + shell_quote(topic) +
                     " -l");
    }
    // A minimal event whose handling shows as one "json package analytic done!" line;
    // inbound_handled and the rows count those lines.
    void emit_notice() { emit("/notice", R"({"type":1,"action":0,"detail":{}})"); }
    // The same with a payload layer around `plaintext`.
    void emit_payload(const std::string &topic, const std::string &plaintext) {
        emit(topic, R"({"mac":"x","sub":"","mid":"","plaintext":)" + plaintext + "}");
    }

    // One "Utm" from the app and one "hb" from the sub-device; their answer times (ms), the
    // bound for one that did not come.
    void probe(Figures &f) {
        const long bound = long(kAnswerBound.count());
        // msg_id rises with every probe and every light command, so a late resUtm from an earlier
        // probe never matches the current one.
        ++msg_id;
        auto t0 = std::chrono::steady_clock::now();
        testkit::send_udp(app.fd, pack(R"({"t":"Utm"})", kHomeKey, 0, "miniApp", kHomeMac, msg_id),
                          sb.udp_port());
        long utm = bound;
        // Unrelated or stale answers are skipped, and the wait continues until the same overall
        // deadline.
        for (;;) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            if (spent >= kAnswerBound) break;
            auto text = testkit::recv_from(app.fd, int((kAnswerBound - spent).count())).first;
            if (text.empty()) break;
            auto o = opened(text, kHomeKey);
            if (o.first == "resUtm" && o.second == msg_id) {
                utm = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
                break;
            }
        }
        // A probe that got no matching answer records the bound itself, which the check at 932
        // counts as late.
        f.utm.push_back(utm);
        t0 = std::chrono::steady_clock::now();
        const std::string hb = pack(std::string(R"({"t":"hb","cid":")") + kGwMac + "\"}",
                                    kDefaultKey, 1, kGwMac, kHomeMac, msg_id);
        send(gw.fd, hb.data(), hb.size(), MSG_NOSIGNAL);
        long hbt = bound;
        // Only one line is read for hb and its msgId is not compared, so a line that is not "hbok"
        // leaves the value at the bound.
        if (opened(tcp_line(gw.fd, kAnswerBound), kDefaultKey).first == "hbok")
            hbt = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        f.hb.push_back(hbt);
    }

    // The app switches the light.
    void light(int on) {
        // This shares msg_id with probe, so a control's answer cannot be taken for a probe's.
        testkit::send_udp(app.fd,
                          pack(std::string(R"({"t":"jsonCmd","mac":")") + kLamp +
                                   R"(","opt":["Pow"],"p":[)" + std::to_string(on) + "]}",
                               kHomeKey, 0, "miniApp", kHomeMac, ++msg_id),
                          sb.udp_port());
    }
    std::string ble_log() const { return sb.path("/var/ble-sim.log"); }

    // Restarts a service the way start-services started it, its pid file renewed.
    void restart(const std::string &name, const std::string &argv) {
        // setsid and the redirections detach the service from the test. $! is written to the pid
        // file, so sig() and TearDown reach the new process.
        shell_output("setsid " + argv + " >>" + shell_quote(sb.path("/var/" + name + ".log")) +
                     " 2>&1 </dev/null & echo $! >" +
                     shell_quote(sb.path("/run/" + name + ".pid")));
    }

    // sb is declared first and destroyed last, after the daemon, the simulators and the silent
    // server have gone.
    testkit::HostSandbox sb{TAVO_TEST_PLUGIN_DIR};
    SilentServer http;
    std::unique_ptr<testkit::LumasetSim> lumaset;
    testkit::Process ble;
    std::unique_ptr<testkit::Daemon> daemon;
    std::string data, user, psw, key;
    bool own_fs = false;
    // This is -1 until SetUp finds the host, and param reads through /proc/<host_pid>/root.
    pid_t host_pid = -1;
    Fd app, gw;
    long msg_id = 100;
};

// One row per dependency: how it stalls, what makes the host reach for it meanwhile, how it
// comes back, and what shows that the host went on with it.
TEST_F(StallMatrix, EveryDependencyStalledInTurnTheLanIsAnsweredAndTheHostCarriesOn) {
    auto &d = *daemon;
    const std::string run = sb.path("/run/");
    // The configuration the broker was started with is reused for its restart; the data folder
    // copy is preferred when it exists.
    const std::string mqtt_conf =
        testkit::file_exists(sb.path("/data/homeassistant/configs/mosquitto.conf"))
            ? sb.path("/data/homeassistant/configs/mosquitto.conf")
            : sb.path("/etc/mosquitto.conf");
    // The path goes through the host's /proc root, so with own_fs the filler lands on the host's
    // 16 MB tmpfs.
    const std::string filler = "/proc/" + std::to_string(host_pid) + "/root" + data + "/filler";
    // An ASSERT in a lambda returns only from that lambda, so the loop checks HasFatalFailure
    // after stall and resume.
    auto sig = [&](const char *svc, int s) {
        pid_t p = pid_in(run + svc + ".pid");
        ASSERT_GT(p, 0) << svc;
        ASSERT_EQ(kill(p, s), 0) << svc;
    };
    auto handled = [&] { return count_in(d.output(), "json package analytic done!"); };
    // An inbound event reaches the host again: published until one is handled, since the
    // host's connections come back on their own schedule (reconnect back-off up to a minute).
    auto inbound_handled = [&] {
        // An event published while the host is still reconnecting can be lost, so one is published
        // every 3 s for up to 90 s until the handled count rises.
        const int before = handled();
        const auto until = std::chrono::steady_clock::now() + 90s;
        do {
            emit_notice();
            if (testkit::eventually([&] { return handled() > before; }, 3s)) return true;
        } while (std::chrono::steady_clock::now() < until);
        return false;
    };
    // app_check is sent with msgIds 1 and 2, below the probes' counter, which starts above 100, so
    // its answers never match a probe.
    const std::string app_check = R"({"t":"CheckSceneExe","reqId":"r1","sceneId":7})";

    // Each row runs its steps in order: stall, then poke while stalled, then resume, then
    // recovered after the probing window.
    struct Row {
        const char *name;
        std::function<void()> stall, poke, resume;
        std::function<bool()> recovered;  // the dependency is in use again
    };
    int inbound_before = 0, rooms_before = 0, bus_starts = 0;
    // The host read a report of the module.
    const std::string report = "[LUMASET][lumaset_recv_data]AT+MDATA :";
    const std::string status_upload = "the device connect status upload.";
    int reports_before = 0, uploads_before = 0, jsonstatus_before = 0;
    int adv_before = 0;
    size_t sim_from = 0, ble_from = 0;
    // Three uploads posted during the babble must all be handled, so that none is dropped behind
    // the flood of reports.
    constexpr int kUploads = 3;
    auto ble_said = [&](const std::string &needle, size_t from) {
        return testkit::eventually(
            [&] { return testkit::read_file(ble_log()).find(needle, from) != std::string::npos; },
            20s);
    };
    auto bus_log = [&] { return testkit::read_file(sb.path("/var/eventbus.log")); };
    std::vector<Row> rows = {
        {"local broker stopped",
         [&] {
             // SIGTERM really stops the broker, unlike the SIGSTOP row; the wait for its port to
             // close ensures the host sees it gone before the poke.
             sig("mosquitto", SIGTERM);
             ASSERT_TRUE(
                 testkit::eventually([&] { return !testkit::tcp_port_open(sb.mqtt_port()); }, 10s));
         },
         [&] {
             // The app asks whether a scene can run: the answer's subscription needs the broker.
             testkit::send_udp(app.fd, pack(app_check, kHomeKey, 0, "miniApp", kHomeMac, 1),
                               sb.udp_port());
         },
         [&] { restart("mosquitto", "mosquitto -c " + shell_quote(mqtt_conf)); },
         [&] { return inbound_handled(); }},
        {"local broker SIGSTOPped", [&] { sig("mosquitto", SIGSTOP); },
         [&] {
             testkit::send_udp(app.fd, pack(app_check, kHomeKey, 0, "miniApp", kHomeMac, 2),
                               sb.udp_port());
         },
         [&] { sig("mosquitto", SIGCONT); }, [&] { return inbound_handled(); }},
        {"Redis SIGSTOPped", [&] { sig("redis", SIGSTOP); },
         [&] {
             // Room reloads and scene touches reach for Redis; the events queued behind them
             // are still handled while it is stopped.
             inbound_before = handled();
             // Five notices, one scene broadcast and one online event make the seven handled
             // events checked at resume, while Redis is still stopped.
             for (int n = 0; n < 5; ++n) emit_notice();
             emit("scene/broadcast", R"({"subSceneID":7})");
             emit_payload("/online", R"({"onlineSub":[],"offlineSub":[]})");
         },
         [&] {
             EXPECT_GE(handled(), inbound_before + 7)
                 << "inbound events waited for the stopped Redis";
             // The room list count is taken before SIGCONT, so recovered counts only room reloads
             // that happen after Redis is back.
             rooms_before = count_in(d.output(), "the roomlist is:");
             sig("redis", SIGCONT);
         },
         [&] {
             emit_notice();
             return testkit::eventually(
                 [&] { return count_in(d.output(), "the roomlist is:") > rooms_before; }, 20s);
         }},
        {"event-bus broker gone",
         [&] {
             // The broker's start lines are counted before the kill, so recovered can tell that a
             // new instance has started.
             bus_starts = count_in(bus_log(), "event bus broker listening");
             sig("eventbus", SIGKILL);
             ASSERT_TRUE(testkit::eventually(
                 [&] { return kill(pid_in(run + "eventbus.pid"), 0) != 0; }, 10s));
         },
         [&] {},
         [&] {
             // The killed broker leaves its socket file behind; it is removed before the restart
             // so the new broker can bind the same path.
             unlink(sb.path("/data/homeassistant/select.sock").c_str());
             restart("eventbus", shell_quote(getenv("TAVO_EVENTBUS_BROKER")) + " " +
                                     shell_quote(sb.path("/data/homeassistant/select.sock")));
         },
         [&] {
             return inbound_handled() &&
                    count_in(bus_log(), "event bus broker listening") > bus_starts;
         }},
        {"cloud broker stalled", [&] { sig("cloud-mosquitto", SIGSTOP); },
         [&] { emit_payload("/parameter", R"({"cols":["scenelock"],"dat":[1]})"); },
         [&] { sig("cloud-mosquitto", SIGCONT); }, [&] { return inbound_handled(); }},
        {"HTTP server accepts and never answers", [&] {},
         [&] {
             // This parameter event makes the host reach the silent server through TAVO_FW_SERVER;
             // the accept count shows that the request actually went out.
             emit_payload("/parameter", R"({"cols":["type"],"dat":["updateHid"]})");
             EXPECT_TRUE(testkit::eventually([&] { return http.accepted() > 0; }, 10s))
                 << "the version check never reached the server";
         },
         [&] { http.hang_up(); }, [&] { return inbound_handled(); }},
        {"lighting module silent",
         [&] {
             // Logs are searched only from offsets recorded here, so lines from earlier rows
             // cannot satisfy a check.
             sim_from = lumaset->log().size();
             lumaset->send("mode silence");
         },
         [&] { light(0); },
         [&] {
             // The control must have reached the module even while it was silent; only then is the
             // host's later recovery meaningful.
             EXPECT_NE(lumaset->log().find("rx AT+IHG |", sim_from), std::string::npos)
                 << "the control never reached the silent module";
             lumaset->send("mode normal");
             reports_before = count_in(d.output(), report);
             sim_from = lumaset->log().size();
         },
         [&] {
             // A control reaches the light again and its status comes back.
             light(1);
             return testkit::eventually(
                 [&] {
                     return lumaset->log().find("rx AT+IHG device_control addr=12", sim_from) !=
                                std::string::npos &&
                            count_in(d.output(), report) > reports_before;
                 },
                 30s);
         }},
        {"lighting module babbling at its line rate",
         [&] {
             // Three counters are taken before the babble starts: reports read, status packets
             // sent, and the simulator log offset.
             reports_before = count_in(d.output(), report);
             jsonstatus_before = count_in(d.output(), "send jsonStatus packet.");
             sim_from = lumaset->log().size();
             lumaset->send("mode babble");
         },
         [&] {
             // Events of other modules posted meanwhile, once the reports pour in:
             // connection-status uploads.
             EXPECT_TRUE(testkit::eventually(
                 [&] { return count_in(d.output(), report) > reports_before + 300; }, 10s))
                 << "the module did not babble";
             // More than 300 new reports within 10 s is the sign that the flood has reached the
             // host, and only then are the uploads posted.
             uploads_before = count_in(d.output(), status_upload);
             for (int n = 0; n < kUploads; ++n)
                 emit_payload("/host", R"({"cols":["connect"],"dat":[1]})");
         },
         [&] { lumaset->send("mode normal"); },
         [&] {
             const bool handled_all = testkit::eventually(
                 [&] { return count_in(d.output(), status_upload) >= uploads_before + kUploads; },
                 20s);
             // The module's count once it stopped babbling.
             std::string sim_log;
             size_t at = std::string::npos;
             testkit::eventually(
                 [&] {
                     sim_log = lumaset->log();
                     const size_t normal = sim_log.find("mode normal", sim_from);
                     // The first "babble: " after "mode normal" is expected to carry the
                     // simulator's count of reports sent; the 8 characters of that label are
                     // skipped to reach the number.
                     if (normal != std::string::npos) at = sim_log.find("babble: ", normal);
                     return at != std::string::npos;
                 },
                 10s);
             // This prints figures only. -1 stands for a count that never appeared, and the row's
             // result rests on handled_all alone.
             std::printf(
                 "[ stall    ]   babble: %ld reports sent, %d read by the host, %d status "
                 "events posted\n",
                 at == std::string::npos ? -1L : std::atol(sim_log.c_str() + at + 8),
                 count_in(d.output(), report) - reports_before,
                 count_in(d.output(), "send jsonStatus packet.") - jsonstatus_before);
             return handled_all;
         }},
        {"BLE controller holding flow control off",
         [&] {
             // Only simulator log lines after this offset count, so an earlier "flow control held
             // off" cannot satisfy the check.
             ble_from = testkit::read_file(ble_log()).size();
             adv_before = count_in(d.output(), "bluetooth change to BT_ADV");
             sim_from = lumaset->log().size();
             // SIGUSR1 makes the simulator hold flow control off and SIGUSR2 releases it, as the
             // lines it logs show.
             ASSERT_EQ(kill(ble.pid(), SIGUSR1), 0);
             ASSERT_TRUE(ble_said("flow control held off", ble_from));
         },
         [&] {
             // The key asks for advertising: the host's commands to the controller wait. Light
             // controls after the first are paced by the timers the BLE service shares.
             emit_payload("/key", R"({"cols":["key"],"dat":["matching"]})");
             light(0);
             light(1);
         },
         [&] {
             EXPECT_TRUE(testkit::eventually(
                 [&] { return count_in(d.output(), "bluetooth change to BT_ADV") > adv_before; },
                 10s))
                 << "the host never asked the controller to advertise";
             // While flow control is held, the controller must not report advertising, so any host
             // command that went through would show here.
             EXPECT_EQ(testkit::read_file(ble_log()).find("host advertising", ble_from),
                       std::string::npos)
                 << "the host's commands went through the held flow control";
             EXPECT_TRUE(testkit::eventually(
                 [&] {
                     return count_in(lumaset->log().substr(sim_from),
                                     "rx AT+IHG device_control addr=12") >= 2;
                 },
                 5s))
                 << "the timers waited for the BLE controller";
             // The offset is moved before the release, so recovered sees only "host advertising"
             // lines that come after flow control is back.
             ble_from = testkit::read_file(ble_log()).size();
             ASSERT_EQ(kill(ble.pid(), SIGUSR2), 0);
         },
         [&] { return ble_said("host advertising", ble_from); }},
        {"data folder full",
         [&] {
             // The loop skips this row without own_fs, and this early return keeps the body from
             // filling the sandbox's real disk.
             if (!own_fs) return;
             // Writes until the file system refuses.
             shell_output("/usr/bin/dd if=/dev/zero of=" + shell_quote(filler) +
                          " bs=64k >/dev/null 2>&1");
         },
         [&] {
             // Two opposite scenelock writes ask the host to write to a full folder.
             emit_payload("/parameter", R"({"cols":["scenelock"],"dat":[0]})");
             emit_payload("/parameter", R"({"cols":["scenelock"],"dat":[1]})");
         },
         [&] { unlink(filler.c_str()); },
         [&] {
             // A further write must be handled once the filler has been removed.
             const int before = handled();
             emit_payload("/parameter", R"({"cols":["scenelock"],"dat":[0]})");
             return testkit::eventually([&] { return handled() > before; }, 10s);
         }},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The row's skip is printed so the output shows why it has no figures.
        if (!own_fs && std::string(row.name) == "data folder full") {
            std::printf(
                "[ stall    ] %-41s skipped: no mount namespace for a file system of "
                "the host's own\n",
                row.name);
            continue;
        }
        row.stall();
        // A fatal failure in stall would leave the dependency in an unknown state, so the whole
        // test stops here; TearDown still continues any stopped service.
        if (HasFatalFailure()) return;
        row.poke();
        Figures f;
        // Answered probes take about 200 ms each, which gives roughly 40 per row. A probe with no
        // answers at all takes up to 4 s (2 s for Utm and 2 s for hb), which leaves only about
        // two.
        const auto until = std::chrono::steady_clock::now() + kStall;
        while (std::chrono::steady_clock::now() < until) {
            probe(f);
            std::this_thread::sleep_for(200ms);
        }
        row.resume();
        if (HasFatalFailure()) return;
        std::printf(
            "[ stall    ] %-41s Utm p50 %4ld ms p99 %4ld ms | hb p50 %4ld ms p99 %4ld ms "
            "(%zu probes)\n",
            row.name, percentile(f.utm, 0.5), percentile(f.utm, 0.99), percentile(f.hb, 0.5),
            percentile(f.hb, 0.99), f.utm.size());
        // An answer that took as long as the bound counts as late, which includes every missing
        // answer recorded as the bound.
        const auto late = [](const std::vector<long> &v) {
            return std::count_if(v.begin(), v.end(),
                                 [](long ms) { return ms >= long(kAnswerBound.count()); });
        };
        EXPECT_EQ(late(f.utm), 0) << "Utm unanswered within the bound\n" << d.output();
        EXPECT_EQ(late(f.hb), 0) << "hb unanswered within the bound\n" << d.output();
        // recovered runs only after resume, so it tests the return of the dependency and not the
        // stall.
        EXPECT_TRUE(row.recovered()) << "the host did not carry on\n" << d.output();
        Figures after;
        // One probe after recovery must be answered within the bound too.
        probe(after);
        EXPECT_LT(after.utm[0], long(kAnswerBound.count()));
        EXPECT_LT(after.hb[0], long(kAnswerBound.count()));
        // A daemon that has exited would fail every later row, so this is a hard stop.
        ASSERT_TRUE(d.running()) << d.output();
    }
    const std::string out = d.output();
    // A second start-up line would mean the daemon began again rather than carrying on in the same
    // process.
    EXPECT_EQ(count_in(out, "request_handle is running"), 1) << "the host started over";
    EXPECT_EQ(out.find("g_event_queue_handle send is failed"), std::string::npos)
        << "the event loop lost events";
    EXPECT_EQ(out.find("inbound event queue"), std::string::npos) << "inbound events dropped";
}
