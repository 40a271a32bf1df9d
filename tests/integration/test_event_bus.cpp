// Local events end to end: host events through a real mosquitto (read back with mosquitto_sub
// and opened outside the module) and every kind of the host's own publications, inbound envelopes
// from mosquitto_pub on the "master_control" filters, and the Unix-socket bus client against the
// tavo-eventbus-broker tool.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/tavo_event.h"
#include "bus/tavo_event_pub.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "device/tavo_devlist.h"
#include "link/tavo_socket.h"
#include "core/tavo_aes.h"
#include "mqtt/mqtt_main.h"
#include "testkit/brokers.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;
using testkit::eventually;

namespace {

// Host MAC written into the sandbox's MACFile.config; it is the "cid" of host envelopes and the
// "mac" the tests expect in most host publications.
constexpr const char *kHostMac = "025441564f010042";
constexpr const char *kHomeMac = "a0b1c2d3e4f50007";
// Stored as "randomkey" in tavo_params.json; the receive rule the tests apply opens "i":0
// envelopes from any sender other than the home MAC with it.
constexpr const char *kRandomKey = "Rk3n8Qw2Zp5Lm7Tx";
// Installed with product_set_home_key; "i":0 envelopes whose "cid" is kHomeMac open with this key
// instead of the random one.
constexpr const char *kHomeKey = "Hk9v4Bn6Cx1Mz8Qa";
// The one sub-device BusEnv registers; its key opens "i":2 envelopes and anything on
// "/jsonRequest" addressed to it.
constexpr const char *kSubMac = "112233445566";
constexpr const char *kSubKey = "Sk2d5Fg7Hj9Kl3Pw";
// Key the tests pick whenever an envelope says "i":1, whatever its "cid".
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";

// Prints compactly so results compare as exact strings; a null print result becomes an empty
// string rather than a null std::string construction.
std::string print(const cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

// Builds the wire envelope by plain concatenation rather than cJSON, so two envelopes can be
// joined back to back into one payload. For example, envelope(kHostMac, "", 0, kRandomKey,
// "{\"n\":1}") gives {"cid":"<host
// mac>","tcid":"","uid":0,"t":"pack","i":0,"pack":"<ciphertext>"}.
std::string envelope(const char *cid, const char *tcid, int i, const char *key,
                     const std::string &inner) {
    auto wire = tavo_aes_encrypt_str(key, inner);
    return std::string(R"({"cid":")") + cid + R"(","tcid":")" + tcid +
           R"(","uid":0,"t":"pack","i":)" + std::to_string(i) + R"(,"pack":")" + *wire + "\"}";
}

// A bus frame of the host's form with a plaintext of `plaintext`.
std::string frame(const std::string &topic, const std::string &plaintext, bool retain = false) {
    // The payload always names kHomeMac, kSubMac and mid "60001"; only the topic, the plaintext
    // and the retain flag vary between frames.
    tavo_cjson_ptr plain(cJSON_Parse(plaintext.c_str()));
    auto payload = event_msg_payload_aseemble(kHomeMac, kSubMac, "60001", plain.get());
    auto f = event_msg_send_aseemble(0, topic.c_str(), payload.get(), "host", "data", retain);
    return print(f.get());
}

// Everything the host needs: a sandboxed identity with one registered sub-device, mosquitto,
// the event-bus broker tool, the local MQTT client with the "master_control" subscription, the
// inbound thread and the bus publisher.
struct BusEnv {
    // Held by pointer so the global tear-down can release it and keep it alive after the rest of
    // BusEnv is destroyed.
    std::unique_ptr<testkit::Sandbox> sb = std::make_unique<testkit::Sandbox>();
    // The credentials match the mqttUser and mqttPsw written into tavo_params.json by the
    // constructor.
    testkit::MosquittoBroker mqtt{"hostuser", "host-pw"};
    // Empty until start_bus assigns it; reassigned each time a test restarts the broker.
    testkit::Process bus;
    // Members initialize in declaration order, so the sandbox already exists when this path is
    // computed.
    std::string sock = tavo_path(TAVO_EVENT_SOCK_PATH);

    // The order matters: identity files come before the argument-less product setters, the port
    // variable before local_mqtt_service, and the broker socket exists before the bus clients and
    // publisher start.
    BusEnv() {
        tavo_log_level_set(TAVO_LOG_INFO);
        set_LOGLEVEL(0xFF);
        testkit::write_file(sb->path("/data/homeassistant/data/MACFile.config"), kHostMac);
        testkit::write_file(sb->path("/data/homeassistant/data/tavo_params.json"),
                            std::string(R"({"t":"params","randomkey":")") + kRandomKey +
                                R"(","mqttUser":"hostuser","mqttPsw":"host-pw"})");
        // These two setters take no value, so they run only after both identity files have been
        // written.
        product_set_host_mac();
        product_set_random_key();
        product_set_mac_str(kHomeMac);
        product_set_home_key(kHomeKey);
        // The sub-device is registered here once; every later test sees it, and publishing_sub
        // modifies this same record.
        tavo_subdev_fields f;
        std::strcpy(f.mac, kSubMac);
        std::strcpy(f.key, kSubKey);
        std::strcpy(f.mid, "60001");
        product_add_subdev_to_host(&f);
        // Overwrites any inherited value (third argument 1) so the MQTT client connects to this
        // instance's ephemeral broker port.
        setenv("TAVO_MQTT_PORT", std::to_string(mqtt.port()).c_str(), 1);
        start_bus();
        local_mqtt_service();
        tavo_uds_init();
        tavo_local_mqtt_sub();
        server_event_brocker();
    }
    // Also used after tests kill the broker, which is why they unlink the socket first: a stale
    // socket file would satisfy the existence wait at once.
    void start_bus() {
        bus = testkit::Process({TAVO_EVENTBUS_BROKER, sock}, sb->path("/var/eventbus.log"));
        eventually([&] { return testkit::file_exists(sock); });
    }
};

// Built lazily by the first test that calls env() and shared by all later tests, so registered
// devices, retained messages and running threads carry over between tests.
std::unique_ptr<BusEnv> g_env;
// Deliberately leaked owner of the sandbox object, kept so the platform seam still points at a
// live object.
testkit::Sandbox *g_kept = nullptr;  // still reachable after the tear-down
BusEnv &env() {
    if (!g_env) g_env = std::make_unique<BusEnv>();
    return *g_env;
}

// Registered as a global environment, so TearDown runs once after every test in the binary has
// finished.
class EnvTearDown : public ::testing::Environment {
  public:
    // The client's threads run for the life of the process and keep using the platform seam,
    // so the sandbox is not undone under them: the servers stop and the tree goes, the rest
    // ends with the process.
    void TearDown() override {
        if (!g_env) return;
        // The error_code overload keeps a removal failure from throwing during tear-down.
        std::error_code ec;
        std::filesystem::remove_all(g_env->sb->root(), ec);
        // release hands the Sandbox to g_kept, so g_env.reset destroys the broker processes and
        // the rest of BusEnv but never runs the Sandbox destructor.
        g_kept = g_env->sb.release();
        g_env.reset();
    }
};
// Runs during static initialization; gtest takes ownership of the new object, so it is never
// deleted here.
[[maybe_unused]] auto *const kTearDown = ::testing::AddGlobalTestEnvironment(new EnvTearDown);

// Inbound events handed to the dispatcher.
struct Recorder {
    // The handler runs on the client's inbound thread while tests read from their own, so both
    // sides take this lock.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    // Only one dispatch handler exists at a time, so two live Recorders would replace each other;
    // each test creates at most one.
    Recorder() {
        envt_dispatch_handler_set([this](const char *topic, cJSON *event) {
            std::lock_guard lk(mu);
            events.emplace_back(topic, print(event));
            // Returning 0 reports the event as handled to the dispatcher.
            return 0;
        });
    }
    // Clears the handler before the lambda's captured this dangles.
    ~Recorder() { envt_dispatch_handler_set(nullptr); }
    // Returns a copy so callers can iterate without holding the lock.
    std::vector<std::pair<std::string, std::string>> get() {
        std::lock_guard lk(mu);
        return events;
    }
};

// Messages given to an event_subscribe callback running on its own thread.
struct BusSubscriber {
    std::mutex mu;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> got;
    // event_subscribe polls this flag; setting it to 1 makes the call return and the thread end.
    std::atomic<uint8_t> exit_flag{0};
    // 99 is only an initial value and is not a code event_subscribe is shown returning; tests read
    // result after stop() and expect 0.
    std::atomic<int> result{99};
    std::thread th;
    explicit BusSubscriber(const std::string &filter) {
        // The thread captures this, so a BusSubscriber must not be copied or moved once
        // constructed.
        th = std::thread([this, filter] {
            result = event_subscribe(
                "status", filter.c_str(),
                [this](const char *m) {
                    std::lock_guard lk(mu);
                    // The arrival time is recorded so a test can measure delivery delay against
                    // its publish time.
                    got.emplace_back(std::chrono::steady_clock::now(), m);
                },
                &exit_flag);
        });
    }
    ~BusSubscriber() { stop(); }
    // Safe to call twice: the second join is skipped because the thread is no longer joinable.
    void stop() {
        exit_flag = 1;
        if (th.joinable()) th.join();
    }
    size_t count() {
        std::lock_guard lk(mu);
        return got.size();
    }
    // Substring matching tolerates the {"data":…} wrapper and duplicate deliveries from repeated
    // probes.
    bool has(const std::string &needle) {
        std::lock_guard lk(mu);
        for (const auto &g : got)
            if (g.second.find(needle) != std::string::npos) return true;
        return false;
    }
};

// Publishes `f` on the bus until `sub` has seen `needle` (the subscription may not stand yet).
bool publish_until_seen(BusSubscriber &sub, const std::string &f, const std::string &needle,
                        std::chrono::milliseconds timeout = 20s) {
    // Each round republishes and waits up to 500 ms, so a 20 s timeout allows about forty
    // attempts; duplicates may reach the subscriber.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        event_publish(f.c_str(), f.size());
        if (eventually([&] { return sub.has(needle); }, 500ms)) return true;
    }
    return false;
}

// For each case, the selector "i" and the "cid" passed to the assembler must pick the key the
// receiver will use.
TEST(EventBusMqtt, HostEventIsReadableWithTheKeyItsSelectorNames) {
    auto &e = env();
    // Only the three "out/" topics below are expected, so wait_count(3) means all cases arrived.
    testkit::MqttSubscriber sub(e.mqtt, {"out/#"});
    ASSERT_TRUE(sub.wait_subscribed());
    const std::string inner =
        R"({"mac":"m","sub":"s","mid":"1","plaintext":{"cols":["a"],"dat":[1]}})";
    struct Case {
        const char *topic, *cid;
        int i;
    } cases[] = {
        {"out/host", kHostMac, 0}, {"out/home", kHomeMac, 0}, {"out/devinfo", kHostMac, 1}};
    for (const auto &c : cases) {
        std::string env_text = event_msg_package_aseemble(c.cid, c.i, kSubMac, 0, inner.c_str());
        ASSERT_FALSE(env_text.empty());
        ASSERT_EQ(mqtt_event_publish(c.topic, env_text.c_str(), env_text.size(), 0), 0);
    }
    ASSERT_TRUE(sub.wait_count(3));
    for (const auto &m : sub.messages()) {
        tavo_cjson_ptr j(cJSON_Parse(m.payload.c_str()));
        ASSERT_TRUE(j) << m.payload;
        int i = cJSON_GetObjectItem(j.get(), "i")->valueint;
        std::string cid = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "cid"));
        // The receiver's rule: 1 is the fixed key, 0 the home key for the home host, else the
        // sender's random key.
        const char *key = i == 1 ? kDefaultKey : (cid == kHomeMac ? kHomeKey : kRandomKey);
        auto plain =
            tavo_aes_decrypt_str(key, cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "pack")));
        ASSERT_TRUE(plain) << m.topic;
        // Decryption returns the inner text followed by a newline, so the expectation appends one.
        EXPECT_EQ(*plain, inner + "\n") << m.topic;
    }
}

// Six envelopes are published but five are expected; the last one is encrypted with the home key
// although its cid is the host MAC, so the receive rule's random key cannot open it and nothing
// reaches the dispatcher.
TEST(EventBusMqtt, MasterControlEnvelopesReachTheDispatcherDecrypted) {
    auto &e = env();
    Recorder rec;
    const std::string jsonreq = std::string("/jsonRequest/") + kHomeMac + "/" + kSubMac;
    const std::string timer = std::string("TimerInfo/") + kHomeMac;
    ASSERT_EQ(e.mqtt.publish("/host", envelope(kHostMac, "", 0, kRandomKey, R"({"n":1})")), 0);
    // The sub-device's own envelope on "/online" is sealed with its key, not the random key.
    ASSERT_EQ(e.mqtt.publish("/online", envelope(kSubMac, "", 0, kSubKey, R"({"n":2})")), 0);
    // The target's key decides on "/jsonRequest", whatever "i" says.
    ASSERT_EQ(e.mqtt.publish(jsonreq, envelope(kHomeMac, kSubMac, 1, kSubKey, R"({"n":3})")), 0);
    // Two envelopes concatenated into one MQTT payload must be dispatched as two events, in order:
    // first with the default key ("i":1), then with the home key ("i":0, home cid).
    ASSERT_EQ(e.mqtt.publish(timer, envelope(kHomeMac, "", 1, kDefaultKey, R"({"n":4})") +
                                        envelope(kHomeMac, "", 0, kHomeKey, R"({"n":5})")),
              0);
    ASSERT_EQ(e.mqtt.publish("/host", envelope(kHostMac, "", 0, kHomeKey, R"({"n":6})")), 0);
    // Waits for five events only; the exact comparison then also checks that dispatch order
    // follows publish order across topics.
    ASSERT_TRUE(eventually([&] { return rec.get().size() >= 5; }, 10s));
    auto ev = rec.get();
    std::vector<std::pair<std::string, std::string>> want = {{"/host", R"({"n":1})"},
                                                             {"/online", R"({"n":2})"},
                                                             {jsonreq, R"({"n":3})"},
                                                             {timer, R"({"n":4})"},
                                                             {timer, R"({"n":5})"}};
    EXPECT_EQ(ev, want);
}

TEST(EventBusUds, RefusedSubscriptionEndsWithMinusOne) {
    env();
    // Captures log output so the refusal message can be checked.
    testkit::LogCapture log;
    // "#" in the middle is not a filter; the broker refuses it.
    EXPECT_EQ(event_subscribe(
                  "status", "a/#/b", [](const char *) {}, nullptr),
              -1);
    EXPECT_TRUE(log.contains("the topic [a/#/b] subscribe faild"));
}

TEST(EventBusUds, AMessageOfExactly5120BytesWaitsForTheQuietPause) {
    env();
    testkit::LogCapture log;
    // The probe first proves the subscription is active, so the large frame cannot be lost before
    // it.
    BusSubscriber sub("big/#");
    ASSERT_TRUE(publish_until_seen(sub, frame("big/probe", "{}"), "big/probe"));

    // The broker delivers {"data":FRAME}; make that exactly one read buffer long.
    std::string base = frame("big/one", R"({"blob":""})");
    // The delivered text is {"data":FRAME}, and the wrapper adds 9 bytes. If base were 300 bytes,
    // filler would be 5120 − 309 = 4811 'x' characters, which need no escaping, so big grows by
    // exactly filler bytes.
    size_t filler = 5120 - (std::strlen("{\"data\":}") + base.size());
    std::string big = frame("big/one", R"({"blob":")" + std::string(filler, 'x') + "\"}");
    ASSERT_EQ(std::strlen("{\"data\":}") + big.size(), 5120u);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(event_publish(big.c_str(), big.size()), 0);
    ASSERT_TRUE(eventually([&] { return sub.has("big/one"); }, 15s));
    std::lock_guard lk(sub.mu);
    // The last recorded message is the big frame because the earlier probe wait finished before it
    // was published.
    const auto &[when, text] = sub.got.back();
    EXPECT_EQ(text, "{\"data\":" + big + "}");
    // Held as a fragment until a 3-second wait found nothing more.
    EXPECT_GE(when - sent, 2900ms);
    EXPECT_TRUE(log.contains("data more than 2048"));
}

TEST(EventBusUds, LongMessagesArePutTogetherFromFragments) {
    env();
    BusSubscriber sub("long/#");
    ASSERT_TRUE(publish_until_seen(sub, frame("long/probe", "{}"), "long/probe"));
    // 12000 bytes of blob is more than two 5120-byte reads, so the delivery arrives in several
    // fragments that must be joined in order.
    std::string big = frame("long/one", R"({"blob":")" + std::string(12000, 'y') + "\"}");
    ASSERT_EQ(event_publish(big.c_str(), big.size()), 0);
    ASSERT_TRUE(eventually([&] { return sub.has("long/one"); }, 15s));
    std::lock_guard lk(sub.mu);
    EXPECT_EQ(sub.got.back().second, "{\"data\":" + big + "}");
}

TEST(EventBusUds, SelectReturnsTheRetainedEvents) {
    env();
    // Two retained devinfo frames go in; a non-retained devinfo frame and a retained frame on
    // another topic must not appear in the select.
    for (int n = 1; n <= 2; ++n) {
        std::string f = frame("devinfo/h/s" + std::to_string(n),
                              R"({"t":"devinfo","n":)" + std::to_string(n) + "}", true);
        event_publish(f.c_str(), f.size());
    }
    std::string passing = frame("devinfo/h/s3", R"({"t":"devinfo"})", false);
    event_publish(passing.c_str(), passing.size());
    std::string other = frame("room/h/1", R"({"t":"room"})", true);
    event_publish(other.c_str(), other.size());

    tavo_cjson_ptr arr;
    // Select is retried because the broker may not have stored the retained frames yet; success
    // needs exactly two entries.
    ASSERT_TRUE(eventually(
        [&] {
            arr = tavo_event_select("devinfo/#");
            return arr && cJSON_GetArraySize(arr.get()) == 2;
        },
        10s));
    for (int n = 0; n < 2; ++n) {
        tavo_event_stored_t m;
        // Entries come back in publish order, s1 then s2, each carrying the home MAC, sub MAC and
        // plaintext from frame.
        ASSERT_EQ(tavo_event_stored_read(cJSON_GetArrayItem(arr.get(), n), "devinfo", &m), 0);
        EXPECT_EQ(m.topic, "devinfo/h/s" + std::to_string(n + 1));
        EXPECT_EQ(m.mac, kHomeMac);
        EXPECT_EQ(m.sub, kSubMac);
        EXPECT_EQ(print(m.plaintext.get()), R"({"t":"devinfo","n":)" + std::to_string(n + 1) + "}");
    }
    // A filter the broker refuses is retried, then given up.
    testkit::LogCapture log;
    EXPECT_FALSE(tavo_event_select("bad/#/filter"));
    // One "subscript fail!" line per attempt: five attempts before giving up.
    EXPECT_EQ(log.count("subscript fail!"), 5);
}

TEST(EventBusUds, ClientsComeBackWhenTheBrokerSocketDisappears) {
    auto &e = env();
    BusSubscriber sub("again/#");
    ASSERT_TRUE(publish_until_seen(sub, frame("again/before", "{}"), "again/before"));
    // The socket file is removed too, so nothing remains to connect to and start_bus's wait is
    // meaningful.
    e.bus.kill_hard();
    unlink(e.sock.c_str());
    // Without a broker a select gives up at once with nothing.
    EXPECT_FALSE(event_select("status", "again/#"));
    e.start_bus();
    // The subscriber notices the closed socket, waits and subscribes again; the publisher
    // rebuilds its socket after a failed write.
    EXPECT_TRUE(publish_until_seen(sub, frame("again/after", "{}"), "again/after", 60s));
    sub.stop();
    // 0 shows event_subscribe ended normally on the exit flag rather than failing during the
    // outage.
    EXPECT_EQ(sub.result, 0);
}

// A broker that answers a select with data that never ends: the reply is cut off at its bound
// and dropped, so the client neither grows nor waits for ever.
TEST(EventBusUds, ASelectReplyThatNeverEndsIsDropped) {
    auto &e = env();
    e.bus.kill_hard();
    unlink(e.sock.c_str());
    // A fake broker takes the real socket path, so the host's clients connect to it instead.
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // strncpy leaves the last byte of the zero-initialized address untouched, so the path stays
    // terminated.
    std::strncpy(a.sun_path, e.sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    std::atomic<bool> stop{false};
    std::thread babbler([&] {
        // Every client that connects gets the endless reply: the host's publisher may come
        // first and never read. Nothing here blocks, so the test can always end it.
        std::vector<int> clients;
        // Clients are non-blocking and sends use MSG_DONTWAIT: when a buffer is full, send returns
        // -1 and the loop moves on instead of blocking. MSG_NOSIGNAL avoids SIGPIPE when a client
        // closes.
        const std::string chunk(4096, 'z');
        while (!stop) {
            pollfd p{srv, POLLIN, 0};
            // The 10 ms poll timeout lets the loop notice stop even when no one connects.
            if (poll(&p, 1, 10) > 0)
                if (int c = accept4(srv, nullptr, nullptr, SOCK_NONBLOCK); c >= 0)
                    clients.push_back(c);
            for (int c : clients)
                while (!stop && send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
                }
        }
        for (int c : clients) close(c);
    });
    testkit::LogCapture log;
    int len = -1;
    // Blocks until the client hits its reply bound; only then can the babbler be stopped.
    auto reply = event_select("status", "flood/#", &len);
    stop = true;
    babbler.join();
    close(srv);
    // The fake socket file is removed before the real broker restarts so later tests use a real
    // broker and start_bus's wait is not satisfied early.
    unlink(e.sock.c_str());
    e.start_bus();
    // A dropped reply is a present but empty string with length 0, not an empty optional.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "");
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(log.contains("select reply on [flood/#] beyond 327680 bytes, dropped"));
}

// Writes one frame straight to the broker, bypassing the host's publisher.
bool raw_publish(const std::string &sock, const std::string &f) {
    // One connection per frame, closed at once; the broker has to accept the complete frame before
    // the close.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    // The && short-circuits, so nothing is written if connect fails; a short write also counts as
    // failure.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
    close(fd);
    return ok;
}

// After the broker restarts, the subscriber comes back by itself and the first event the host
// publishes reaches it: the publisher does not lose it to the socket the old broker closed.
TEST(EventBusUds, FirstEventAfterABrokerRestartIsDelivered) {
    auto &e = env();
    BusSubscriber sub("restart/#");
    ASSERT_TRUE(publish_until_seen(sub, frame("restart/before", "{}"), "restart/before"));
    e.bus.kill_hard();
    unlink(e.sock.c_str());
    e.start_bus();
    // Probes bypass the host's publisher so its first write after the restart is the one under
    // test.
    bool back = false;  // probes written straight to the broker: the subscription stands again
    for (int i = 0; i < 60 && !back; ++i) {
        raw_publish(e.sock, frame("restart/probe", "{}"));
        back = eventually([&] { return sub.has("restart/probe"); }, 500ms);
    }
    ASSERT_TRUE(back);
    std::string f = frame("restart/after", "{}");
    // Published only once: if the publisher wrote to the socket the old broker closed, this event
    // would be lost and the wait would fail.
    ASSERT_EQ(event_publish(f.c_str(), f.size()), 0);  // once
    EXPECT_TRUE(eventually([&] { return sub.has("restart/after"); }, 10s));
    sub.stop();
    EXPECT_EQ(sub.result, 0);
}

TEST(EventBusUdsFresh, OtherFramesOvertakeStatusFramesAndEachKindKeepsItsOrder) {
    // With the threadsafe style, the child re-executes the binary for this test alone, so env()
    // never ran there and the host's publisher thread has not started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string why = []() -> std::string {
                // A private sandbox and broker, independent of the shared environment.
                testkit::Sandbox sb;
                std::string sock = tavo_path(TAVO_EVENT_SOCK_PATH);
                testkit::Process bus({TAVO_EVENTBUS_BROKER, sock}, sb.path("/var/eventbus.log"));
                if (!eventually([&] { return testkit::file_exists(sock); })) return "no broker";
                BusSubscriber sub("ord/#");
                bool up = false;
                for (int i = 0; i < 40 && !up; ++i) {
                    raw_publish(sock, frame("ord/probe", "{}"));
                    up = eventually([&] { return sub.has("ord/probe"); }, 500ms);
                }
                if (!up) return "subscription never stood";
                // Queued before the publisher runs: the order it sends them in is its own.
                for (const char *t : {"ord/1/status", "ord/2/status", "ord/3", "ord/4"}) {
                    std::string f = frame(t, "{}");
                    event_publish(f.c_str(), f.size());
                }
                // Starting the publisher only now lets it drain all four queued frames together.
                server_event_brocker();
                // Five messages means the probe plus four frames; earlier probes that were not
                // seen are not expected.
                if (!eventually([&] { return sub.count() >= 5; }, 10s)) return "frames missing";
                std::lock_guard lk(sub.mu);
                std::string order;
                // Index 0 is skipped as the probe; non-status frames must come first, then status
                // frames, each group in queue order.
                for (size_t i = 1; i < sub.got.size(); ++i) {
                    tavo_cjson_ptr j(cJSON_Parse(sub.got[i].second.c_str()));
                    order += std::string(cJSON_GetStringValue(cJSON_GetObjectItem(
                                 cJSON_GetObjectItem(j.get(), "data"), "topic"))) +
                             " ";
                }
                return order == "ord/3 ord/4 ord/1/status ord/2/status " ? "" : ("order: " + order);
            }();
            if (!why.empty()) std::fprintf(stderr, "scenario failed: %s\n", why.c_str());
            std::fflush(stderr);
            _exit(why.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- the host's own publications, read back from outside

std::vector<char> buffer(const std::string &text) {
    // Zero-filled to the fixed record size; text must be shorter than that size so a terminating
    // zero follows it.
    std::vector<char> b(TAVO_SUBDEV_DATA_SIZE, 0);
    std::memcpy(b.data(), text.data(), text.size());
    return b;
}

// The environment's sub-device as a registered, on-line UDP device with status and a command.
tavo_subdev_ptr publishing_sub() {
    // Modifies the shared registered record under its mutex, so these values remain for every
    // later test.
    auto sub = product_get_subdev_form_host(kSubMac);
    std::lock_guard lk(sub->mtx);
    std::strcpy(sub->name, "lamp");
    sub->dev_type = DEV_TYPE_UDP;
    sub->online = 1;
    sub->roomId = 3;
    sub->macId = 7;
    sub->f_register = SERVER_REGISTERED;
    sub->data = buffer(R"({"opt":["Pow","PVPwtGen","Mod"],"p":[1,250,2]})");
    sub->binCmd = buffer(R"({"t":"cmd","opt":["Pow"],"p":[1],"reqId":"r-9"})");
    sub->devExt = std::make_shared<std::string>(R"({"ir":5})");  // as the app's list stored it
    return sub;
}

// Opens an envelope as a peer would: the key is chosen from "i" (and "cid" for 0).
struct Opened {
    // Stays -1 when the text is not JSON, which makes a selector comparison fail.
    int i = -1;
    std::string cid, tcid, inner;
};
Opened open_envelope(const std::string &text) {
    Opened o;
    tavo_cjson_ptr env(cJSON_Parse(text.c_str()));
    if (!env) return o;
    o.i = cJSON_GetObjectItem(env.get(), "i")->valueint;
    o.cid = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "cid"));
    o.tcid = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "tcid"));
    // 1 selects the default key, 2 the sub-device key, and 0 either the home key (home cid) or the
    // random key.
    const char *key = o.i == 1            ? kDefaultKey
                      : o.i == 2          ? kSubKey
                      : o.cid == kHomeMac ? kHomeKey
                                          : kRandomKey;
    auto inner =
        tavo_aes_decrypt_str(key, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")));
    if (inner) o.inner = *inner;
    while (!o.inner.empty() && o.inner.back() == '\n') o.inner.pop_back();
    return o;
}

// The first message on `topic`, waiting for it.
std::optional<std::string> seen(const testkit::MqttSubscriber &s, const std::string &topic,
                                std::chrono::milliseconds timeout = 10s) {
    // Scans every message collected so far, so the first message on that topic is returned; the
    // tests use each topic once per subscriber.
    std::optional<std::string> out;
    eventually(
        [&] {
            for (const auto &m : s.messages())
                if (m.topic == topic) {
                    out = m.payload;
                    return true;
                }
            return false;
        },
        timeout);
    return out;
}

TEST(EventPub, EveryKindIsSeenAndOpensWithTheKeyItsSelectorNames) {
    auto &e = env();
    auto dev = publishing_sub();
    // The "#" subscriber captures everything; each case is then looked up by topic.
    testkit::MqttSubscriber s(e.mqtt, {"#"});
    ASSERT_TRUE(s.wait_subscribed());
    const std::string sub = kSubMac, home = kHomeMac, host = kHostMac;
    // The record array carries the values publishing_sub set: the sub MAC, mid, 7, 3, its key,
    // "lamp", the devExt text and the on-line flag 1.
    const std::string rec =
        R"(["112233445566","60001",7,3,3,"","","","Sk2d5Fg7Hj9Kl3Pw","lamp","{\"ir\":5}","",1])";
    struct Case {
        const char *what;
        std::function<int()> publish;
        std::string topic;
        int i;
        std::string inner;  // exact inner document
    } cases[] = {
        {"host column/value", [] { return event_host_publish("matching", "matched", 0); }, "/host",
         0,
         R"({"mac":")" + host +
             R"(","sub":"","mid":"","plaintext":{"cols":["matching"],"dat":["matched"]}})"},
        {"array cols and dat", [] { return event_parameter_publish(R"(["a","b"])", "[1,2]", 0); },
         "/parameter", 0,
         R"({"mac":")" + host +
             R"(","sub":"","mid":"","plaintext":{"cols":["a","b"],"dat":[1,2]}})"},
        {"status check",
         [] { return uds_subdev_status_check_publish(DEV_TYPE_CAN, "online", "0"); }, "can/check",
         0,
         R"({"mac":")" + host +
             R"(","sub":"0","mid":"","plaintext":{"cols":["online"],"dat":[1]}})"},
        {"device record, default key", [&] { return event_sub_devinfo_publish(dev.get(), 1); },
         "devinfo/" + home + "/" + sub, 1,
         R"({"mac":")" + home + R"(","sub":")" + sub +
             R"(","mid":"60001","plaintext":{"t":"devinfo","newly":1,"infolist":)" + rec + "}}"},
        {"device record on devInfoHttp",
         [&] { return event_pub_http_devinfo_publish(dev.get(), 0); },
         "devInfoHttp/" + home + "/" + sub, 0,
         R"({"mac":")" + home + R"(","sub":")" + sub +
             R"(","mid":"60001","plaintext":{"t":"devinfo","newly":0,"infolist":)" + rec + "}}"},
        {"room list", [] { return event_roomListInfo_publish(R"([{"id":1,"sId":2,"name":"k"}])"); },
         "roominfo/" + home, 0,
         R"({"mac":")" + host +
             R"(","sub":"","mid":"","plaintext":{"t":"roomList","roomList":[{"id":1,"sId":2,"name":"k"}]}})"},
        {"soUpdateRes under the default key", [] { return event_soUpdateRes_publish(200); },
         "soUpdateRes", 1, R"({"mac":")" + host + R"(","sub":"","mid":"","plaintext":{"r":200}})"},
        {"scene response from the command buffer",
         [&] { return event_scene_rsp_publish(dev.get(), true); }, "scene/resp", 0,
         R"({"mac":")" + host + R"(","sub":"","mid":"","plaintext":{"reqId":"r-9","r":500}})"},
        {"on-line list", [] { return event_host_onlinesub_publish(); }, "/onlineSub", 0,
         R"({"mac":")" + home + R"(","sub":"","mid":"","plaintext":")" + sub + "\"}"},
        {"room set", [] { return event_room_set_publish("60001", kSubMac, 5); }, "room/set", 0,
         R"({"mac":")" + home + R"(","subMac":")" + sub + R"(","mid":"60001","roomid":5})"},
        {"device event",
         [&] { return event_device_event_publish(nullptr, dev.get(), R"({"e":1})"); },
         "device/event/" + sub, 0,
         R"({"mac":")" + host + R"(","sub":")" + sub + R"(","mid":"60001","plaintext":{"e":1}})"},
        {"status", [&] { return even_dev_ctrl_publish(dev.get(), UDS_TYPE_STATUS); },
         "/jsonStatus/" + home + "/" + sub, 0,
         R"({"cols":["Pow","PVPwtGen","Mod"],"dat":[1,250,2],"r":200,"t":"dat","mid":"60001","mac":")" +
             sub + "\"}"},
        {"control under the sub-device's key",
         [&] { return even_dev_ctrl_publish(dev.get(), UDS_TYPE_CTRL); },
         "/jsonRequest/" + home + "/" + sub, 2,
         R"({"t":"cmd","opt":["Pow"],"p":[1],"reqId":"r-9"})"},
        {"calculation status keeps the six names",
         [&] { return even_dev_ctrl_publish(dev.get(), UDS_TYPE_CALCULATIONSTATUS); },
         "calculationstatus/" + sub, 0,
         R"({"mac":")" + host + R"(","sub":")" + sub +
             R"(","mid":"60001","plaintext":{"t":"dat","cols":["PVPwtGen"],"dat":[250]}})"},
        {"timer info",
         [] { return even_dev_ctrl_publish(R"({"t":"Timedat","list":[]})", UDS_TYPE_TIMERINFO); },
         "TimerInfo/" + home, 0,
         R"({"mac":")" + home + R"(","sub":"","mid":"","plaintext":{"t":"Timedat","list":[]}})"},
        {"self-check start lists the devices by their state",
         [] { return event_failDevHttp_publish(0, "chk-1"); }, "checkDevAckHttp", 0,
         R"({"mac":")" + host + R"(","sub":"","mid":"","plaintext":{"t":"CheckRes","online":[")" +
             sub + R"("],"offline":[],"requestId":"chk-1"}})"},
        {"installer settings from the stored ones",
         [] {
             // The stored settings are set inside the lambda, so they change only when this case
             // runs, just before the publish.
             product_set_cloud_backup_sw(1);
             product_set_cloud_backup_timer("02:30");
             product_set_restart_sw(1);
             const std::pair<const char *, int> parts[] = {
                 {"month", 3}, {"day", 4}, {"hour", 5}, {"minutes", 6}};
             for (const auto &[key, v] : parts) product_set_restart_time(key, v);
             product_set_restart_interval(7);
             return publish_cbackup_restart_event();
         },
         "/appInsInfo", 0,
         R"({"mac":")" + host +
             R"(","sub":"","mid":"","plaintext":{"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,)"
             R"("cloud_backup_time":"02:30"},"restart":{"restart_timer_sw":1,"restart_timer_info":)"
             R"({"restart_month":3,"restart_day":4,"restart_hour":5,"restart_min":6,)"
             R"("restart_interval":7}}}})"},
        {"registered list on syncAckHttp",
         [] { return event_syncAckHttp_send(true, nullptr, DEV_TYPE_UDP); }, "syncAckHttp/" + sub,
         0,
         R"({"mac":")" + home + R"(","sub":")" + sub +
             R"(","mid":"60001","plaintext":{"t":"devinfo","newly":0,"infolist":)" + rec + "}}"},
    };
    // Cases run in sequence, each published and awaited before the next, and each checks the
    // selector and the exact inner document.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.publish(), 0);
        auto got = seen(s, c.topic);
        ASSERT_TRUE(got) << c.topic;
        auto o = open_envelope(*got);
        EXPECT_EQ(o.i, c.i);
        EXPECT_EQ(o.inner, c.inner);
    }
}

// What the host keeps retained on the broker comes back to it after a restart through its own
// "master_control" subscription: each must open with the key the receive rule picks for its
// sender, and carry what its restorer requires.
TEST(EventPub, RetainedEventsComeBackThroughTheHostsOwnSubscription) {
    env();
    auto parent = publishing_sub();
    // The sub-sub-device is registered under the parent and given one event, which the persistent
    // publication must carry.
    tavo_subdev_fields lock;
    std::strcpy(lock.mac, "aabbccddee01");
    std::strcpy(lock.mid, "70001");
    auto child = product_add_subsubdev_to_host(parent.get(), &lock);
    ASSERT_TRUE(child);
    ASSERT_EQ(product_subsubdev_event_insert(parent.get(), child.get(), "door opened", false), 0);
    // Events coming back through the host's own subscription are decrypted and dispatched, so the
    // Recorder sees their plaintext.
    Recorder rec;
    struct Case {
        const char *what;
        std::function<int()> publish;
        std::string topic, needle;
    } cases[] = {
        // the parent is a registered device with a key of its own
        {"event names of a sub-sub-device",
         [&] { return event_event_persistent_publish(parent.get(), child.get()); },
         "store4massage/event/aabbccddee01",
         std::string(R"({"mac":")") + kSubMac +
             R"(","sub":"aabbccddee01","mid":"70001","plaintext":["door opened"]})"},
        // the schedule restore accepts only the home host's list
        {"schedule list",
         [] { return even_dev_ctrl_publish(R"({"t":"Timedat","list":[]})", UDS_TYPE_TIMERINFO); },
         std::string("TimerInfo/") + kHomeMac, std::string(R"({"mac":")") + kHomeMac + "\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.publish(), 0);
        EXPECT_TRUE(eventually(
            [&] {
                // Matching by topic and needle tolerates extra events, such as other retained
                // messages replayed by the broker.
                for (const auto &[topic, doc] : rec.get())
                    if (topic == c.topic && doc.find(c.needle) != std::string::npos) return true;
                return false;
            },
            10s))
            << ::testing::PrintToString(rec.get());
    }
}

TEST(EventPub, RefusedInputsPublishNothing) {
    auto &e = env();
    testkit::MqttSubscriber s(e.mqtt, {"#"});
    ASSERT_TRUE(s.wait_subscribed());
    tavo_subdev_list slash;
    // Refusal cases: a MAC containing '/', one containing '+', and one only 8 characters long.
    std::strcpy(slash.mac, "1122/3344/66");
    std::strcpy(slash.mid, "60001");
    tavo_subdev_list plus;
    std::strcpy(plus.mac, "11223344556+");
    tavo_subdev_list shorty;
    std::strcpy(shorty.mac, "11223344");
    // A record without any of the six names has no calculation status.
    tavo_subdev_fields bare;
    std::strcpy(bare.mac, "665544332211");
    // A record whose data holds only "Pow", none of the names calculation status keeps.
    auto bare_rec = product_add_subdev_to_host(&bare);
    {
        std::lock_guard lk(bare_rec->mtx);
        bare_rec->data = buffer(R"({"opt":["Pow"],"p":[1]})");
    }

    // Each refusal must return -1 before anything reaches MQTT; the marker check below proves
    // nothing was published.
    EXPECT_EQ(event_type_1_publish("/host", R"(["a"])", "x", 0, nullptr), -1);
    EXPECT_EQ(event_type_1_publish("/host", "a", "[1]", 0, nullptr), -1);
    EXPECT_EQ(event_pub_http_devinfo_publish(&slash, 0), -1);
    EXPECT_EQ(event_sub_devinfo_publish(&slash, 0), -1);
    EXPECT_EQ(event_device_event_publish(nullptr, &plus, "{}"), -1);
    EXPECT_EQ(event_event_persistent_publish(nullptr, &shorty), -1);
    EXPECT_EQ(even_dev_ctrl_publish(&slash, UDS_TYPE_STATUS), -1);
    EXPECT_EQ(event_pub_http_deldevinfo_publish("aa/bb/cc/dd"), -1);
    // Returns 0, yet nothing from it arrives on MQTT, as the final one-message count shows.
    EXPECT_EQ(uds_subdev_status_check_publish(DEV_TYPE_UDP, "online", "0"), 0);
    EXPECT_EQ(even_dev_ctrl_publish(bare_rec.get(), UDS_TYPE_CALCULATIONSTATUS), -1);
    // Removed so the bare record does not appear in later lists of registered devices.
    product_delete_subdev_form_host(bare.mac);

    // The same queue carries a marker afterwards; once it is seen, nothing else came.
    ASSERT_EQ(event_host_publish("marker", "end", 0), 0);
    ASSERT_TRUE(seen(s, "/host"));
    for (const auto &m : s.messages()) EXPECT_EQ(m.topic, "/host") << m.payload;
    EXPECT_EQ(s.messages().size(), 1u);
}

TEST(EventPub, DeletionNoticeTravelsOnTheUnixSocketBus) {
    env();
    BusSubscriber sub("delDevInfoHttp/#");
    const std::string topic = std::string("delDevInfoHttp/") + kHomeMac + "/" + kSubMac;
    // The subscription may not stand yet: publish until it is delivered.
    bool delivered = false;
    // Up to twenty attempts, 500 ms each, while the bus subscription becomes active.
    for (int k = 0; k < 20 && !delivered; ++k) {
        ASSERT_EQ(event_pub_http_deldevinfo_publish(kSubMac), 0);
        delivered = eventually([&] { return sub.has(topic); }, 500ms);
    }
    EXPECT_TRUE(delivered);
    // The delivered frame must name "host" as its source.
    EXPECT_TRUE(sub.has(R"("source":"host")"));
}

TEST(EventPub, BusRequestsAnswerOnTheTopicTheyName) {
    auto &e = env();
    testkit::MqttSubscriber s(e.mqtt, {"host/answer/#"});
    ASSERT_TRUE(s.wait_subscribed());
    std::vector<dev_socket_t> posted;
    // The recording hook stands in for the request path so the socket descriptor posted for a UDS
    // request can be inspected.
    tavo_socket_request_sender_set([&](request_type_t *r) {
        posted.push_back(*r->sockinfo);
        return 0;
    });
    // Answers written to a UDS descriptor go out through event_answer_send, which publishes them
    // on MQTT.
    tavo_socket_uds_sender_set(event_answer_send);
    const std::string req = R"({"t":"hb"})";
    ASSERT_EQ(event_local_request_post(req.c_str(), req.size(), SOCKET_CONNECT_TYPE_UDS,
                                       "host/answer/112233445566"),
              0);
    // A topic exactly TAVO_SOCKET_TOPIC_SIZE characters long is refused and is not posted, so
    // posted still holds one entry.
    EXPECT_EQ(event_local_request_post(req.c_str(), req.size(), SOCKET_CONNECT_TYPE_UDS,
                                       std::string(TAVO_SOCKET_TOPIC_SIZE, 'x').c_str()),
              -1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, SOCKET_CONNECT_TYPE_UDS);
    // UDS requests have no file descriptor, so fd is -1 and the topic alone routes the answer.
    EXPECT_EQ(posted[0].fd, -1);

    // The link's writer answers on the request's topic through the registered sender.
    EXPECT_EQ(socket_connect_write("answer-1", 8, &posted[0], kSubMac), 0);
    auto got = seen(s, "host/answer/112233445566");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "answer-1");

    // Without a topic, or with a wildcard in it, nothing goes out and the writer says so.
    dev_socket_t none = posted[0];
    // An empty topic and a '+' wildcard both make the writer return -1 without publishing.
    none.topic[0] = 0;
    EXPECT_EQ(socket_connect_write("answer-2", 8, &none, kSubMac), -1);
    dev_socket_t wild = posted[0];
    std::strcpy(wild.topic, "host/answer/+");
    EXPECT_EQ(socket_connect_write("answer-3", 8, &wild, kSubMac), -1);
    // Both hooks are cleared because the request hook captures the local posted vector, which is
    // destroyed when the test returns.
    tavo_socket_request_sender_set(nullptr);
    tavo_socket_uds_sender_set(nullptr);
}

}  // namespace
