// Event layers, the pack envelope on both sides (key choice by sender, topic and "i") and the
// inbound thread. The Unix-socket client is covered against the broker tool in
// tests/integration/test_event_bus.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/tavo_event.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "device/tavo_devlist.h"
#include "core/tavo_aes.h"
#include "testkit/testkit.h"

namespace {

constexpr const char *kHostMac = "025441564f010042";
constexpr const char *kHomeMac = "a0b1c2d3e4f50007";
constexpr const char *kRandomKey = "Rk3n8Qw2Zp5Lm7Tx";
constexpr const char *kHomeKey = "Hk9v4Bn6Cx1Mz8Qa";
constexpr const char *kSubMac = "112233445566";
constexpr const char *kSubKey = "Sk2d5Fg7Hj9Kl3Pw";
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";

// Renders compact JSON; an empty string when printing yields null, and the buffer is released with
// cJSON_free as cJSON allocated it.
std::string print(const cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

// A sandboxed identity: host, home host with its key, one registered sub-device.
class EventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        // Both files must exist before the loaders below read them: the MAC file for
        // product_set_host_mac and the params file, whose "randomkey" member
        // product_set_random_key takes up.
        testkit::write_file(sb.path("/data/homeassistant/data/MACFile.config"), kHostMac);
        testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"),
                            std::string(R"({"t":"params","randomkey":")") + kRandomKey + "\"}");
        ASSERT_EQ(product_set_host_mac(), 0);
        product_set_random_key();
        ASSERT_STREQ(product_get_random_key(), kRandomKey);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        // Registering the sub-device lets key lookups by its MAC find kSubKey, which the inbound
        // "/online" and "/jsonRequest" cases rely on.
        tavo_subdev_fields f;
        std::strcpy(f.mac, kSubMac);
        std::strcpy(f.key, kSubKey);
        std::strcpy(f.mid, "60001");
        ASSERT_TRUE(product_add_subdev_to_host(&f));
        // The lock matters because the inbound thread calls this handler in the threaded tests
        // while the test body reads `seen`. Returning `result` lets a test force the handle-failed
        // path.
        envt_dispatch_handler_set([this](const char *topic, cJSON *event) {
            std::lock_guard lk(mu);
            seen.emplace_back(topic, print(event));
            return result;
        });
    }
    // Clearing the handler keeps the lambda, which captures `this`, from being called after the
    // fixture is gone.
    void TearDown() override { envt_dispatch_handler_set(nullptr); }

    // Builds an inbound pack envelope whose pack is `inner` encrypted with `key`. `i` is spliced
    // in unquoted, so a caller passes "0" for a number or "\"0\"" for a string.
    static std::string envelope(const char *cid, const char *tcid, const std::string &i,
                                const char *key, const std::string &inner) {
        auto wire = tavo_aes_encrypt_str(key, inner);
        return std::string(R"({"cid":")") + cid + R"(","tcid":")" + tcid +
               R"(","uid":0,"t":"pack","i":)" + i + R"(,"pack":")" + *wire + "\"}";
    }
    // Returns a copy taken under the lock, so callers can inspect it while the inbound thread is
    // still appending.
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lk(mu);
        return seen;
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
    // Value handed back by the dispatch handler; 0 reports success.
    int result = 0;
};

TEST_F(EventTest, LayersKeepTheirMembersInOrder) {
    tavo_cjson_ptr cols(cJSON_Parse(R"(["switch","level"])"));
    tavo_cjson_ptr dat(cJSON_Parse(R"(["on",3])"));
    auto plain = event_msg_plaintext_aseemble(cols.get(), dat.get());
    ASSERT_TRUE(plain);
    // Members come out in insertion order: cols first, then dat.
    EXPECT_EQ(print(plain.get()), R"({"cols":["switch","level"],"dat":["on",3]})");

    tavo_cjson_ptr one(cJSON_Parse(R"(["x"])"));
    // Two cols against one dat value yields an empty pointer, as does a null cols.
    EXPECT_FALSE(event_msg_plaintext_aseemble(cols.get(), one.get()));
    EXPECT_FALSE(event_msg_plaintext_aseemble(nullptr, dat.get()));

    // A null sub is written as an empty string, as the expected text shows.
    auto payload = event_msg_payload_aseemble(kHostMac, nullptr, "47553", plain.get());
    ASSERT_TRUE(payload);
    EXPECT_EQ(
        print(payload.get()),
        std::string(R"({"mac":")") + kHostMac +
            R"(","sub":"","mid":"47553","plaintext":{"cols":["switch","level"],"dat":["on",3]}})");

    auto frame =
        event_msg_send_aseemble(0, "delDevInfoHttp/h/s", payload.get(), "host", "data", false);
    ASSERT_TRUE(frame);
    EXPECT_EQ(print(frame.get()),
              std::string(R"({"type":0,"topic":"delDevInfoHttp/h/s","payload":)") +
                  print(payload.get()) + R"(,"source":"host","cmd":"data","retain":false})");
}

TEST_F(EventTest, PackEnvelopeEncryptsWithTheKeyItsSelectorNames) {
    const std::string inner = R"({"mac":"m","sub":"","mid":"1","plaintext":{}})";
    struct Case {
        const char *cid;
        int i;
        const char *key;  // null: carried as given
    } cases[] = {
        {kHostMac, 0, kRandomKey},  {kHomeMac, 0, kHomeKey}, {"", 0, kRandomKey},
        {kHostMac, 1, kDefaultKey}, {kHostMac, 2, nullptr},
    };
    for (const auto &c : cases) {
        // The envelope always targets kSubMac with uid 0; only cid and i vary per case.
        std::string text = event_msg_package_aseemble(c.cid, c.i, kSubMac, 0, inner.c_str());
        tavo_cjson_ptr env(cJSON_Parse(text.c_str()));
        ASSERT_TRUE(env) << text;
        // rfind with position 0 matches only at the start, so this checks that the text begins
        // with the exact member prefix and order.
        EXPECT_EQ(
            text.rfind(std::string(R"({"cid":")") + c.cid + R"(","tcid":")" + kSubMac +
                           R"(","uid":0,"t":"pack","i":)" + std::to_string(c.i) + R"(,"pack":")",
                       0),
            0u)
            << text;
        std::string pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
        // With i 2 the pack is the inner text unencrypted.
        if (!c.key) {
            EXPECT_EQ(pack, inner);
            continue;
        }
        auto plain = tavo_aes_decrypt_str(c.key, pack);
        ASSERT_TRUE(plain) << "cid " << c.cid << " i " << c.i;
        // The decrypted text is the inner text followed by a newline.
        EXPECT_EQ(*plain, inner + "\n");
    }
    // An out-of-range "i" of 3 yields an empty string and a logged error.
    EXPECT_EQ(event_msg_package_aseemble(kHostMac, 3, "", 0, inner.c_str()), "");
    EXPECT_TRUE(log.contains("i value input is error 3"));
}

TEST_F(EventTest, InboundEnvelopeIsOpenedWithTheSendersKey) {
    const std::string inner = R"({"mac":"x","plaintext":{"cols":["a"],"dat":[1]}})";
    struct Case {
        const char *topic, *cid, *tcid, *i, *key;
    } cases[] = {
        {"/host", kHostMac, "", "0", kRandomKey},
        {"/host", kHomeMac, "", "0", kHomeKey},
        {"/online", kSubMac, "", "0", kSubKey},
        {"/online", "unknown", "", "0", kRandomKey},
        {"/jsonStatus/a/b", "unknown", "", "0", kHomeKey},  // home key is set
        {"/host", kHostMac, "", "1", kDefaultKey},
        {"/host", kSubMac, "", "3", kDefaultKey},
        // "/jsonRequest": the key of the target device, whatever "i" says
        {"/jsonRequest/h/s", kHomeMac, kSubMac, "0", kSubKey},
        {"/jsonRequest/h/s", kHomeMac, kSubMac, "1", kSubKey},
        {"/jsonRequest/h/s", kHomeMac, "unknown", "1", kDefaultKey},
        {"/jsonRequest/h/s", kHomeMac, "unknown", "0", kRandomKey},
    };
    for (const auto &c : cases) {
        // The handler appends, so each case starts from an empty record to check for exactly one
        // event.
        seen.clear();
        std::string env = envelope(c.cid, c.tcid, c.i, c.key, inner);
        // Each case passes only if the key the handler picks matches the one the envelope was
        // encrypted with; otherwise decryption fails and no event is recorded.
        EXPECT_EQ(envt_subscribe_data_handle(c.topic, env.c_str()), 0)
            << c.topic << " cid " << c.cid << " i " << c.i;
        auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].first, c.topic);
        EXPECT_EQ(ev[0].second, inner);
    }
}

TEST_F(EventTest, BadEnvelopesAreDroppedWithTheirReason) {
    const std::string inner = R"({"plaintext":{}})";
    std::string good = envelope(kHostMac, "", "0", kRandomKey, inner);
    // Produces `good` with one member removed, to hit each missing-member check on its own.
    auto without = [&](const char *member) {
        tavo_cjson_ptr j(cJSON_Parse(good.c_str()));
        cJSON_DeleteItemFromObject(j.get(), member);
        return print(j.get());
    };
    struct Case {
        std::string text;
        const char *why;
    } cases[] = {
        {"{not json", "message sub push json is null!"},
        {without("cid"), "cid_json or tcid_json or pack_json or i_json is null!"},
        {without("tcid"), "cid_json or tcid_json or pack_json or i_json is null!"},
        {without("pack"), "cid_json or tcid_json or pack_json or i_json is null!"},
        {without("i"), "cid_json or tcid_json or pack_json or i_json is null!"},
        {envelope(kHostMac, "", "\"0\"", kRandomKey, inner), "i type is error!"},
        {envelope(kHostMac, "", "0", kHomeKey, inner), "aes decrypt error!"},
        {envelope(kHostMac, "", "0", kRandomKey, "no json here"), "payload_json is null!"},
    };
    for (const auto &c : cases) {
        log.clear();
        EXPECT_EQ(envt_subscribe_data_handle("/host", c.text.c_str()), -1) << c.why;
        EXPECT_TRUE(log.contains(c.why)) << c.why;
    }
    // No rejected envelope reaches the dispatcher.
    EXPECT_TRUE(events().empty());

    // A failing dispatcher turns an otherwise valid envelope into a -1 return with its own log
    // line.
    result = -1;
    EXPECT_EQ(envt_subscribe_data_handle("/host", good.c_str()), -1);
    EXPECT_TRUE(log.contains("topic :/host ,handle result is failed"));
}

TEST_F(EventTest, InboundThreadDispatchesEnvelopesSentBackToBackInOrder) {
    // Starts the inbound side, so the events below arrive on its thread and are awaited instead of
    // checked at once.
    ASSERT_EQ(tavo_uds_init(), 0);
    std::string first = envelope(kHostMac, "", "0", kRandomKey, R"({"n":1})");
    std::string second = envelope(kHomeMac, "", "0", kHomeKey, R"({"n":2})");
    std::string third = envelope(kHostMac, "", "1", kDefaultKey, R"({"n":3})");
    // Two envelopes joined in one buffer must be split and dispatched as two events, both under
    // the topic they came with.
    local_env_receiver("/parameter", (first + second).c_str());
    local_env_receiver("/key", third.c_str());
    ASSERT_TRUE(testkit::eventually([&] { return events().size() == 3; }));
    auto ev = events();
    EXPECT_EQ(ev[0], std::make_pair(std::string("/parameter"), std::string(R"({"n":1})")));
    EXPECT_EQ(ev[1], std::make_pair(std::string("/parameter"), std::string(R"({"n":2})")));
    EXPECT_EQ(ev[2], std::make_pair(std::string("/key"), std::string(R"({"n":3})")));
    EXPECT_TRUE(log.wait_for("json package analytic done!"));
}

TEST_F(EventTest, WithoutADispatcherTheEventIsLogged) {
    envt_dispatch_handler_set(nullptr);
    std::string env = envelope(kHostMac, "", "0", kRandomKey, R"({"n":7})");
    // Without a handler the event still counts as handled and returns 0.
    EXPECT_EQ(envt_subscribe_data_handle("/host", env.c_str()), 0);
    EXPECT_TRUE(log.contains("event on /host has no dispatcher yet: {\"n\":7}"));
}

TEST_F(EventTest, MasterControlFiltersEndWithTheHomeHostsOwn) {
    auto f = tavo_master_control_filters();
    // Index 19 and index 28 hold the same filter, so the count includes both.
    ASSERT_EQ(f.size(), 38u);
    EXPECT_EQ(f[0], "devInfoHttp/#");
    EXPECT_EQ(f[19], "/jsonResponse/#");
    EXPECT_EQ(f[28], "/jsonResponse/#");
    EXPECT_EQ(f[34], "udpdev/check");
    // The last three filters are built from the home MAC set in SetUp.
    EXPECT_EQ(f[35], std::string("TimerInfo/") + kHomeMac);
    EXPECT_EQ(f[36], std::string("/hb/") + kHomeMac + "/#");
    EXPECT_EQ(f[37], std::string("/fakeStatus/") + kHomeMac + "/#");
}

TEST_F(EventTest, StoredMessagesNeedAllFourMembers) {
    // Builds a stored item: a topic and a base64-encoded payload.
    auto item = [](const std::string &topic, const std::string &payload) {
        tavo_cjson_ptr j(cJSON_CreateObject());
        cJSON_AddStringToObject(j.get(), "topic", topic.c_str());
        cJSON_AddStringToObject(j.get(), "payload", tavo_base64_encode(payload).c_str());
        return j;
    };
    tavo_event_stored_t out;
    auto good = item("devinfo/h/s", R"({"mac":"h","sub":"s","mid":"1","plaintext":{"t":"x"}})");
    ASSERT_EQ(tavo_event_stored_read(good.get(), "devinfo", &out), 0);
    EXPECT_EQ(out.sub, "s");
    EXPECT_EQ(print(out.plaintext.get()), R"({"t":"x"})");
    // The topic must fit the requested type; "devinfo/h/s" read as "roomInfo" fails.
    EXPECT_EQ(tavo_event_stored_read(good.get(), "roomInfo", &out), -1);
    auto partial = item("devinfo/h/s", R"({"mac":"h","sub":"s","plaintext":{}})");
    // This payload lacks "mid", so the read fails.
    EXPECT_EQ(tavo_event_stored_read(partial.get(), "devinfo", &out), -1);
    auto garbage = item("devinfo/h/s", "not json");
    // A payload that decodes to non-JSON fails as well.
    EXPECT_EQ(tavo_event_stored_read(garbage.get(), "devinfo", &out), -1);
}

// A listening socket where the bus client looks for its broker, or -1.
int broker_listener() {
    // Binds where the client connects, so the client under test reaches this socket. A failed
    // socket() returns its -1 as is; a failed bind or listen closes the socket and returns -1.
    const std::string path = tavo_path(TAVO_EVENT_SOCK_PATH);
    int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (srv >= 0 &&
        (bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(srv, 4) != 0)) {
        close(srv);
        return -1;
    }
    return srv;
}

// With the broker away nothing drains the publish queue: control frames keep the newest
// within the bound, status frames the newest per topic.
TEST_F(EventTest, PublishQueueStaysBoundedWhileTheBrokerIsAway) {
    // Each call queues the two-byte frame "{}". No broker is listening, so nothing drains and the
    // extra three push out older ones.
    for (size_t i = 0; i < TAVO_EVENT_PUB_CTRL_MAX + 3; ++i) ASSERT_EQ(event_publish("{}", 2), 0);
    EXPECT_EQ(event_publish_pending(false), TAVO_EVENT_PUB_CTRL_MAX);
    // The overflow is logged once, not once per dropped frame.
    EXPECT_EQ(log.count("event bus publish queue holds 1000 elements"), 1);

    auto status = [](const char *topic, int n) {
        tavo_cjson_ptr plain(cJSON_CreateObject());
        cJSON_AddNumberToObject(plain.get(), "n", n);
        // Frames whose topic begins "/status/" go to the status queue, which keeps one frame per
        // topic.
        auto f = event_msg_send_aseemble(0, topic, plain.get(), "host", "data", false);
        return print(f.get());
    };
    for (int n = 0; n < 20; ++n) {
        std::string a = status("/status/a", n), b = status("/status/b", n);
        ASSERT_EQ(event_publish(a.c_str(), a.size()), 0);
        ASSERT_EQ(event_publish(b.c_str(), b.size()), 0);
    }
    // The argument selects the queue: false counts control frames above, true counts status frames
    // here. Forty frames over two topics leave two.
    EXPECT_EQ(event_publish_pending(true), 2u);
}

TEST_F(EventTest, InboundQueueStaysBoundedWithoutItsThread) {
    // No inbound thread is started here, so every event stays queued and the two past the bound
    // are dropped.
    for (size_t i = 0; i < TAVO_EVENT_RX_MAX + 2; ++i) local_env_receiver("/host", "{}");
    EXPECT_EQ(envt_rx_pending(), TAVO_EVENT_RX_MAX);
    EXPECT_EQ(log.count("inbound event queue holds 1000 elements"), 1);
}

// A broker stand-in that sends a message far beyond the fragment bound, falls silent, then sends
// a proper one. The client's socket is numbered beyond FD_SETSIZE.
TEST_F(EventTest, OversizedBusMessageIsDroppedAndHighDescriptorsWork) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Skipped rather than failed when the hard limit cannot reach FD_SETSIZE plus 64.
    if (lim.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit too low";
    rlimit more = lim;
    more.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    std::vector<int> filler;
    // Opens descriptors until one lands at or above FD_SETSIZE, so every lower number is taken
    // while the listener is created.
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < int(FD_SETSIZE);
         fd = open("/dev/null", O_RDONLY))
        filler.push_back(fd);

    int srv = broker_listener();
    ASSERT_GE(srv, 0);
    for (int fd : filler) close(fd);  // the listener and the client's socket take high numbers

    std::mutex got_mu;
    std::vector<std::string> got;
    std::atomic<uint8_t> exit_flag{0};
    std::atomic<int> ret{99};
    std::thread client([&] {
        ret = event_subscribe(
            "status", "t/#",
            [&](const char *m) {
                std::lock_guard lk(got_mu);
                got.emplace_back(m);
            },
            &exit_flag);
    });
    // Accepts the client and reads its subscription request; its contents are not checked.
    int c = accept(srv, nullptr, nullptr);
    ASSERT_GE(c, 0);
    char req[256];
    ASSERT_GT(read(c, req, sizeof req), 0);
    const std::string chunk(TAVO_EVENT_BUF_SIZE, 'x');
    // Keeps writing while at most FRAGMENT_MAX bytes are out, so the total exceeds the bound by up
    // to one chunk.
    for (size_t sent = 0; sent <= TAVO_EVENT_FRAGMENT_MAX; sent += chunk.size())
        ASSERT_EQ(write(c, chunk.data(), chunk.size()), ssize_t(chunk.size()));
    EXPECT_TRUE(log.wait_for("bus message on [t/#] beyond 327680 bytes, dropped"));
    // After the quiet gap that ends a message, the next one is whole again.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const std::string good = R"({"data":{"n":1}})";
    ASSERT_EQ(write(c, good.data(), good.size()), ssize_t(good.size()));
    EXPECT_TRUE(testkit::eventually([&] {
        std::lock_guard lk(got_mu);
        return !got.empty();
    }));
    // Asks event_subscribe to return; its 0 result is checked after the join.
    exit_flag = 1;
    client.join();
    EXPECT_EQ(ret, 0);
    {
        std::lock_guard lk(got_mu);
        // Only the well-formed message reaches the callback, passed as received; nothing of the
        // oversized one does.
        EXPECT_EQ(got, std::vector<std::string>{good});
    }
    close(c);
    close(srv);
    // Restores the original descriptor limit for later tests.
    setrlimit(RLIMIT_NOFILE, &lim);
}

// A broker stand-in that takes one frame and closes, as a restarting broker does: the next frame
// meets the dead socket and goes out on the new connection instead of being lost.
TEST_F(EventTest, FrameThatMeetsADeadSocketIsSentAgainOnTheNextOne) {
    int srv = broker_listener();
    ASSERT_GE(srv, 0);
    // Polls for up to five seconds.
    auto ready = [](int fd) {  // bounded waits: a missing frame fails instead of hanging
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    };
    auto read_some = [&](int fd) {
        char buf[1024];
        ssize_t n = ready(fd) ? read(fd, buf, sizeof buf) : -1;
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    auto accept_one = [&] { return ready(srv) ? accept(srv, nullptr, nullptr) : -1; };

    // Starts the publisher, which connects to the listener when a frame is queued.
    ASSERT_EQ(server_event_brocker(), 0);
    ASSERT_EQ(event_publish(R"({"n":1})", 7), 0);
    int first = accept_one();
    ASSERT_GE(first, 0);
    EXPECT_EQ(read_some(first), R"({"n":1})");
    // Closing makes the next write meet a dead socket; the publisher must reconnect and send that
    // frame on the new connection.
    close(first);
    ASSERT_EQ(event_publish(R"({"n":2})", 7), 0);
    int second = accept_one();
    ASSERT_GE(second, 0);
    EXPECT_EQ(read_some(second), R"({"n":2})");
    close(second);
    close(srv);
}

// Voluntary context switches of this process's thread called `name` (its wake-ups while it
// waits), or -1 when there is none.
long thread_wakeups(const std::string &name) {
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm = testkit::read_file(t.path().string() + "/comm");
        // comm holds the thread name followed by a newline.
        if (comm != name + "\n") continue;
        std::istringstream status(testkit::read_file(t.path().string() + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::atol(line.c_str() + line.find(':') + 1);
    }
    return -1;
}

// The publisher and the inbound thread sleep until work comes: an idle host does not wake them
// (they used to look at their queues ten times a second), and a frame or an event handed to
// them afterwards is still taken at once.
TEST_F(EventTest, IdlePublisherAndInboundThreadDoNotWake) {
    int srv = broker_listener();
    ASSERT_GE(srv, 0);
    pollfd ready{srv, POLLIN, 0};
    ASSERT_EQ(server_event_brocker(), 0);
    ASSERT_EQ(tavo_uds_init(), 0);
    // One frame and one event first, so both threads exist and have their names before the
    // baseline is taken.
    ASSERT_EQ(event_publish(R"({"n":1})", 7), 0);
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    int conn = accept(srv, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    auto read_frame = [conn] {
        pollfd p{conn, POLLIN, 0};
        char buf[256];
        ssize_t n = poll(&p, 1, 5000) == 1 ? read(conn, buf, sizeof buf) : -1;
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    EXPECT_EQ(read_frame(), R"({"n":1})");
    local_env_receiver("/key", envelope(kHostMac, "", "0", kRandomKey, R"({"n":1})").c_str());
    ASSERT_TRUE(testkit::eventually([&] { return events().size() == 1; }));

    const long pub0 = thread_wakeups("event_publish"), rx0 = thread_wakeups("envt_rx_data");
    ASSERT_GE(pub0, 0);
    ASSERT_GE(rx0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // one for the publisher's pause after its last frame; a poll would show fifteen
    EXPECT_LE(thread_wakeups("event_publish") - pub0, 2);
    EXPECT_LE(thread_wakeups("envt_rx_data") - rx0, 1);

    // After the idle period a new frame and a new event must still be handled promptly.
    ASSERT_EQ(event_publish(R"({"n":2})", 7), 0);
    EXPECT_EQ(read_frame(), R"({"n":2})");
    local_env_receiver("/key", envelope(kHostMac, "", "0", kRandomKey, R"({"n":2})").c_str());
    EXPECT_TRUE(testkit::eventually([&] { return events().size() == 2; }));
    close(conn);
    close(srv);
}

}  // namespace
