// The local MQTT client against a real mosquitto (password file, free loopback port): publisher
// pool order and priority, retained clears, mapped and multi-topic subscriptions, a broker that
// is down at start, refuses the credentials, or is killed and restarted.
//
// The client is a process-wide service, so scenarios that need it fresh (broker down at start,
// refused credentials, restart) run in a process of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_log.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt/mqtt_main.h"
#include "testkit/brokers.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;
using testkit::eventually;

namespace {

constexpr const char *kRandomKey = "Rk3n8Qw2Zp5Lm7Tx";

// Parameter file of the host and the broker address for the client.
void write_params(const testkit::Sandbox &sb, const testkit::MosquittoBroker &broker,
                  bool with_user) {
    std::string params = std::string(R"({"t":"params","randomkey":")") + kRandomKey +
                         R"(","mqttPsw":")" + broker.password() + "\"";
    if (with_user) params += R"(,"mqttUser":")" + broker.user() + "\"";
    testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"), params + "}");
    setenv("TAVO_MQTT_HOST", "127.0.0.1", 1);
    setenv("TAVO_MQTT_PORT", std::to_string(broker.port()).c_str(), 1);
}

// Messages handed to subscriber callbacks, by whoever registered.
struct Inbox {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> got;
    local_mqtt_cb cb(std::string tag) {
        return [this, tag](const char *topic, const char *payload) {
            std::lock_guard lk(mu);
            got.emplace_back(tag, std::string(topic) + " " + payload);
        };
    }
    int count(const std::string &tag, const std::string &what) {
        std::lock_guard lk(mu);
        int n = 0;
        for (const auto &[t, w] : got)
            if (t == tag && w == what) ++n;
        return n;
    }
};

// One broker whose only user is "test": the parameter file names no "mqttUser", so the client
// must fall back to that name; the password comes from the file.
struct SharedMqtt {
    std::unique_ptr<testkit::Sandbox> sb = std::make_unique<testkit::Sandbox>();
    testkit::MosquittoBroker broker{"test", "pw-from-the-parameter-file"};
    SharedMqtt() {
        write_params(*sb, broker, false);
        local_mqtt_service();
    }
};

std::unique_ptr<SharedMqtt> g_shared;
testkit::Sandbox *g_kept = nullptr;  // still reachable after the tear-down
SharedMqtt &shared() {
    if (!g_shared) g_shared = std::make_unique<SharedMqtt>();
    return *g_shared;
}

class SharedTearDown : public ::testing::Environment {
  public:
    // The client's threads run for the life of the process and keep using the platform seam,
    // so the sandbox is not undone under them: the servers stop and the tree goes, the rest
    // ends with the process.
    void TearDown() override {
        if (!g_shared) return;
        std::error_code ec;
        std::filesystem::remove_all(g_shared->sb->root(), ec);
        g_kept = g_shared->sb.release();
        g_shared.reset();
    }
};
[[maybe_unused]] auto *const kTearDown = ::testing::AddGlobalTestEnvironment(new SharedTearDown);

// Repeats `action` every half second until `done` holds or `timeout` passes.
template <typename A, typename D>
bool retry(A action, D done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        action();
        if (eventually(done, 500ms)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

// Runs `scenario` in a process of its own; it returns an empty text on success, else what went
// wrong.
template <typename F>
void in_fresh_process(F scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string why = scenario();
            if (!why.empty()) std::fprintf(stderr, "scenario failed: %s\n", why.c_str());
            std::fflush(stderr);
            _exit(why.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LocalMqtt, EveryTopicsMessagesLeaveInQueueOrderUnderLoad) {
    auto &env = shared();
    testkit::MqttSubscriber sub(env.broker, {"load/#"});
    ASSERT_TRUE(sub.wait_subscribed());
    const int kTopics = 8, kPerTopic = 150;
    for (int n = 0; n < kPerTopic; ++n)
        for (int t = 0; t < kTopics; ++t) {
            std::string topic = "load/t" + std::to_string(t);
            // lengths differ from message to message, so the publishers never pause for repeats
            std::string payload =
                std::to_string(n) + std::string(static_cast<size_t>((n + t) % 7), '.');
            ASSERT_EQ(mqtt_event_publish(topic.c_str(), payload.c_str(), payload.size(), 0), 0);
        }
    ASSERT_TRUE(sub.wait_count(kTopics * kPerTopic, 120s)) << sub.messages().size();
    std::map<std::string, int> last;
    int out_of_order = 0;
    std::string first_case;
    for (const auto &m : sub.messages()) {
        int n = std::stoi(m.payload);
        auto it = last.find(m.topic);
        if (it != last.end() && n != it->second + 1 && out_of_order++ == 0)
            first_case =
                m.topic + ": " + std::to_string(n) + " after " + std::to_string(it->second);
        last[m.topic] = n;
    }
    EXPECT_EQ(out_of_order, 0) << first_case;
    EXPECT_EQ(last.size(), static_cast<size_t>(kTopics));
}

TEST(LocalMqtt, ARetainedClearNeverOvertakesItsSet) {
    auto &env = shared();
    for (int i = 0; i < 20; ++i) {
        std::string topic = "ret/" + std::to_string(i);
        ASSERT_EQ(mqtt_event_publish(topic.c_str(), "on", 2, 1), 0);
        ASSERT_EQ(delete_mqtt_retain(topic.c_str()), 0);
    }
    // Topics spread over the publishers, each in order: a marker through every publisher shows
    // that every clear before it has reached the broker.
    std::set<std::string> markers;
    for (int j = 0; markers.size() < size_t(LOCAL_MQTT_PUB_POOL_SIZE); ++j) {
        std::string topic = "ret/done/" + std::to_string(j);
        bool new_worker = true;
        for (const auto &m : markers)
            if (local_mqtt_pub_index(m) == local_mqtt_pub_index(topic)) new_worker = false;
        if (new_worker) markers.insert(topic);
    }
    testkit::MqttSubscriber watcher(env.broker, {"ret/#"});
    ASSERT_TRUE(watcher.wait_subscribed());
    for (const auto &m : markers) ASSERT_EQ(mqtt_event_publish(m.c_str(), "x", 1, 0), 0);
    ASSERT_TRUE(eventually(
        [&] {
            std::set<std::string> seen;
            for (const auto &m : watcher.messages())
                if (markers.count(m.topic)) seen.insert(m.topic);
            return seen.size() == markers.size();
        },
        30s));
    // A newcomer is given the retained messages first, then the marker published after it.
    testkit::MqttSubscriber late(env.broker, {"ret/#"});
    ASSERT_TRUE(late.wait_subscribed());
    ASSERT_EQ(env.broker.publish("ret/marker", "m"), 0);
    ASSERT_TRUE(late.wait_count(1));
    for (const auto &m : late.messages())
        EXPECT_EQ(m.topic, "ret/marker") << "retained left on " << m.topic << ": " << m.payload;
}

TEST(LocalMqtt, MappedEntryWithHashGetsSubTopicsOneWithoutDoesNot) {
    auto &env = shared();
    Inbox in;
    testkit::LogCapture log;
    tavo_log_level_set(TAVO_LOG_INFO);
    ASSERT_EQ(mqtt_local_event_subscribe("mapped_a", "room/#", in.cb("hash")), 0);
    ASSERT_EQ(mqtt_local_event_subscribe("mapped_a", "room", in.cb("exact")), 0);
    ASSERT_EQ(mqtt_local_event_subscribe("mapped_a", "room", in.cb("second")), 0);
    EXPECT_TRUE(
        log.contains("mapped_a resubscribe!!!, only insert client sub handle list -->[room]"));

    ASSERT_EQ(env.broker.publish("room/1", "a"), 0);
    ASSERT_EQ(env.broker.publish("room", "b"), 0);
    ASSERT_TRUE(eventually([&] {
        return in.count("hash", "room/1 a") >= 1 && in.count("exact", "room b") >= 1 &&
               in.count("second", "room b") >= 1;
    }));
    // A marker on the "#" entry, published last, shows that everything before it was handled.
    ASSERT_EQ(env.broker.publish("room/end", "z"), 0);
    ASSERT_TRUE(eventually([&] { return in.count("hash", "room/end z") >= 1; }));
    EXPECT_EQ(in.count("exact", "room/1 a"), 0);
    EXPECT_EQ(in.count("second", "room/1 a"), 0);
    EXPECT_EQ(in.count("hash", "room b"), 0);
}

TEST(LocalMqtt, SecondMultiTopicCallUsesTheFirstCallback) {
    auto &env = shared();
    Inbox in;
    const std::vector<std::string> first = {"multi/1"}, second = {"multi/2", "multi/3"};
    ASSERT_EQ(local_sub_topic_3("multi_a", first, in.cb("first")), 1);
    ASSERT_EQ(local_sub_topic_3("multi_a", second, in.cb("second")), 2);
    ASSERT_EQ(env.broker.publish("multi/1", "x"), 0);
    ASSERT_EQ(env.broker.publish("multi/3", "y"), 0);
    ASSERT_TRUE(eventually([&] {
        return in.count("first", "multi/1 x") == 1 && in.count("first", "multi/3 y") == 1;
    }));
    EXPECT_EQ(in.count("second", "multi/3 y"), 0);
}

// Clients connected ahead of their first subscription (as at start-up): what a stored session
// brings on connect is held and handed, in order, to the callback the subscription brings.
TEST(LocalMqtt, PreconnectedClientHandsItsSessionBacklogToTheFirstCallback) {
    auto &env = shared();
    // A stored session of "early_multi" on early/t, and two messages queued for it.
    testkit::TempDir dir;
    testkit::Process session(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(env.broker.port()), "-u",
         env.broker.user(), "-P", env.broker.password(), "-c", "-i", "early_multi", "-q", "2", "-t",
         "early/t", "-E"},
        dir.file("sub.log"));
    ASSERT_EQ(session.wait(), 0);
    ASSERT_EQ(env.broker.publish("early/t", "one"), 0);
    ASSERT_EQ(env.broker.publish("early/t", "two"), 0);

    local_sub_preconnect({"early_multi", "early_other"});
    // Both deliveries completed (the client acknowledged them) before any callback exists.
    auto completed = [&] {
        const std::string log = env.broker.log(), done = "Received PUBCOMP from early_multi";
        size_t n = 0;
        for (size_t p = log.find(done); p != std::string::npos; p = log.find(done, p + 1)) ++n;
        return n >= 2;
    };
    ASSERT_TRUE(eventually(completed, 30s)) << env.broker.log();

    Inbox in;
    ASSERT_EQ(local_sub_topic_3("early_multi", std::vector<std::string>{"early/t"}, in.cb("m")), 1);
    ASSERT_EQ(local_sub_topic_3("early_other", std::vector<std::string>{"early/o"}, in.cb("o")), 1);
    ASSERT_EQ(env.broker.publish("early/t", "three"), 0);
    ASSERT_EQ(env.broker.publish("early/o", "four"), 0);
    ASSERT_TRUE(eventually([&] { return in.count("o", "early/o four") == 1; }));
    ASSERT_TRUE(eventually([&] { return in.count("m", "early/t three") == 1; }));
    std::lock_guard lk(in.mu);
    std::vector<std::string> early_t;
    for (const auto &[tag, what] : in.got)
        if (tag == "m") early_t.push_back(what);
    EXPECT_EQ(early_t, (std::vector<std::string>{"early/t one", "early/t two", "early/t three"}));
}

TEST(LocalMqtt, SharedSubscriberConnectionDeliversItsEntries) {
    auto &env = shared();
    Inbox in;
    ASSERT_EQ(local_sub_topic_2("shared_sub", "shared/#", in.cb("s")), 0);
    // The call does not wait for the subscription: it stands once a message comes through.
    ASSERT_TRUE(retry([&] { env.broker.publish("shared/a", "1"); },
                      [&] { return in.count("s", "shared/a 1") > 0; }, 30s));
}

// A message beyond the size bound is dropped at arrival with a W line naming its size; the
// messages after it are delivered, and the log shows a bounded prefix of each.
TEST(LocalMqtt, AMessageBeyondTheBoundIsDroppedAndLogsShowAPrefix) {
    auto &env = shared();
    tavo_log_level_set(TAVO_LOG_INFO);
    testkit::LogCapture log;
    Inbox in;
    ASSERT_EQ(local_sub_topic_3("big_sub", std::vector<std::string>{"big/#"}, in.cb("b")), 1);
    const std::string big(LOCAL_MQTT_MSG_MAX + 1, 'x'), limit(LOCAL_MQTT_MSG_MAX, 'y');
    mqtt_event_publish("big/over", big.data(), big.size(), 0);
    mqtt_event_publish("big/limit", limit.data(), limit.size(), 0);
    ASSERT_TRUE(eventually([&] { return in.count("b", "big/limit " + limit) == 1; }, 30s));
    // The two topics leave through different publishers: either may come first.
    EXPECT_TRUE(log.wait_for(
        "[big_sub] message of 327681 bytes on big/over beyond 327680 bytes, dropped", 30s));
    EXPECT_EQ(in.count("b", "big/over " + big), 0);
    // The arrival line carries 256 bytes and the size, not the whole message.
    EXPECT_TRUE(log.contains(std::string(LOCAL_MQTT_LOG_MAX, 'y') + "...(327680 bytes)"));
    EXPECT_FALSE(log.contains(std::string(LOCAL_MQTT_LOG_MAX + 1, 'y')));
    (void)env;
}

TEST(LocalMqttFresh, BrokerDownAtStartIsWaitedFor) {
    in_fresh_process([]() -> std::string {
        testkit::Sandbox sb;
        testkit::MosquittoBroker broker;
        broker.stop();
        write_params(sb, broker, true);
        local_mqtt_service();
        // Retained, so it is there whenever the watcher comes.
        mqtt_event_publish("down/x", "queued while down", 17, 1);
        std::this_thread::sleep_for(1500ms);
        if (!broker.start()) return "broker did not start again";
        testkit::MqttSubscriber sub(broker, {"down/x"});
        if (!sub.wait_count(1, 30s)) return "queued message never arrived";
        if (sub.messages()[0].payload != "queued while down") return "wrong payload";
        return "";
    });
}

// With the broker away, the shared subscription returns at once and is made when the broker
// comes up.
TEST(LocalMqttFresh, SharedSubscriptionNeverWaitsForAnAbsentBroker) {
    in_fresh_process([]() -> std::string {
        testkit::Sandbox sb;
        testkit::MosquittoBroker broker;
        broker.stop();
        write_params(sb, broker, true);
        local_mqtt_service();
        Inbox in;
        auto call = std::async(std::launch::async,
                               [&] { return local_sub_topic_2("later", "later/x", in.cb("l")); });
        if (call.wait_for(20s) != std::future_status::ready)
            return "the subscription waited for the absent broker";
        if (call.get() != 0) return "the subscription was refused";
        if (!broker.start()) return "broker did not start";
        if (!retry([&] { broker.publish("later/x", "up"); },
                   [&] { return in.count("l", "later/x up") > 0; }, 60s))
            return "the waiting entry was never subscribed";
        return "";
    });
}

TEST(LocalMqttFresh, RefusedCredentialsAreRetriedAndControlLeavesBeforeStatus) {
    in_fresh_process([]() -> std::string {
        testkit::Sandbox sb;
        testkit::LogCapture log;
        testkit::MosquittoBroker broker("watcher", "watcher-pw");
        // The host's credentials from its parameter file are not (yet) the broker's.
        std::string params = std::string(R"({"t":"params","randomkey":")") + kRandomKey +
                             R"(","mqttUser":"hostuser","mqttPsw":"right-pw"})";
        testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"), params);
        setenv("TAVO_MQTT_PORT", std::to_string(broker.port()).c_str(), 1);
        if (!broker.set_password("hostuser", "stale-pw")) return "mosquitto_passwd failed";
        broker.reload();
        testkit::MqttSubscriber sub(broker, {"prio/#"});
        if (!sub.wait_subscribed()) return "watcher did not subscribe";

        // A status topic and a control topic carried by the same publisher.
        std::string control = "prio/ctrl", status;
        for (int i = 0; status.empty() && i < 1000; ++i) {
            std::string t = "prio/jsonStatus/" + std::to_string(i);
            if (local_mqtt_pub_index(t) == local_mqtt_pub_index(control)) status = t;
        }
        mqtt_event_publish(status.c_str(), "status first", 12, 0);
        mqtt_event_publish(control.c_str(), "control second", 14, 0);
        local_mqtt_service();
        if (!eventually([&] { return broker.log().find("not authorised") != std::string::npos; },
                        20s))
            return "broker never refused the host";
        // Said once per connection, not at every attempt.
        const std::string said = "broker refuses the credentials of LocalPub_1 (rc 5)";
        if (!eventually([&] { return log.count("[LOCAL]:LocalPub_1 connect failed,rc : 5") >= 2; },
                        30s))
            return "refused connection not retried";
        if (log.count(said) != 1) return "warned " + std::to_string(log.count(said)) + " times";
        if (!broker.set_password("hostuser", "right-pw")) return "mosquitto_passwd failed";
        broker.reload();
        if (!sub.wait_count(2, 60s)) return "messages never arrived after the credentials fixed";
        auto m = sub.messages();
        if (m[0].topic != control || m[1].topic != status)
            return "order was " + m[0].topic + ", " + m[1].topic;
        return "";
    });
}

TEST(LocalMqttFresh, ReconnectsAndResubscribesAfterTheBrokerRestarts) {
    in_fresh_process([]() -> std::string {
        testkit::Sandbox sb;
        testkit::MosquittoBroker broker;
        write_params(sb, broker, true);
        local_mqtt_service();
        Inbox in;
        if (local_sub_topic_3("recon_multi", std::vector<std::string>{"recon/multi"},
                              in.cb("multi")) != 1)
            return "multi-topic subscription failed";
        if (mqtt_local_event_subscribe("recon_mapped", "recon/mapped", in.cb("mapped")) != 0)
            return "mapped subscription failed";

        broker.kill_hard();
        if (!broker.start()) return "broker did not come back";
        // The restarted broker has no session state: the client must subscribe again.
        bool multi = retry([&] { broker.publish("recon/multi", "m"); },
                           [&] { return in.count("multi", "recon/multi m") > 0; }, 60s);
        if (!multi) return "multi-topic subscriber did not come back";
        bool mapped = retry([&] { broker.publish("recon/mapped", "p"); },
                            [&] { return in.count("mapped", "recon/mapped p") > 0; }, 60s);
        if (!mapped) return "mapped subscriber did not come back";
        testkit::MqttSubscriber sub(broker, {"recon/out"});
        if (!sub.wait_subscribed()) return "watcher did not subscribe";
        bool published = retry([&] { mqtt_event_publish("recon/out", "after", 5, 0); },
                               [&] { return !sub.messages().empty(); }, 60s);
        return published ? "" : "publisher did not come back";
    });
}

// A factory reset gives the broker a new password and restarts it while the clients run: every
// client (publishers, multi-topic and mapped subscribers) connects again with the new password
// from the parameter file.
TEST(LocalMqttFresh, ClientsReconnectWithTheNewPasswordAfterAReset) {
    in_fresh_process([]() -> std::string {
        testkit::Sandbox sb;
        testkit::MosquittoBroker broker("hostuser", "old-pw");
        write_params(sb, broker, true);
        local_mqtt_service();
        Inbox in;
        if (local_sub_topic_3("reset_multi", std::vector<std::string>{"reset/multi"},
                              in.cb("multi")) != 1)
            return "multi-topic subscription failed";
        if (mqtt_local_event_subscribe("reset_mapped", "reset/mapped", in.cb("mapped")) != 0)
            return "mapped subscription failed";

        broker.stop();
        std::string params = std::string(R"({"t":"params","randomkey":")") + kRandomKey +
                             R"(","mqttUser":"hostuser","mqttPsw":"new-pw"})";
        testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"), params);
        if (!broker.set_password("hostuser", "new-pw")) return "mosquitto_passwd failed";
        if (!broker.start()) return "broker did not come back";

        auto as_host = [&](const char *topic, const char *text) {
            broker.publish(topic, text, false, "hostuser", "new-pw");
        };
        if (!retry([&] { as_host("reset/multi", "m"); },
                   [&] { return in.count("multi", "reset/multi m") > 0; }, 90s))
            return "multi-topic subscriber did not come back";
        if (!retry([&] { as_host("reset/mapped", "p"); },
                   [&] { return in.count("mapped", "reset/mapped p") > 0; }, 90s))
            return "mapped subscriber did not come back";
        testkit::MqttSubscriber sub(broker, {"reset/out"}, "hostuser", "new-pw");
        if (!sub.wait_subscribed()) return "watcher did not subscribe";
        bool published = retry([&] { mqtt_event_publish("reset/out", "after", 5, 0); },
                               [&] { return !sub.messages().empty(); }, 90s);
        return published ? "" : "publisher did not come back";
    });
}

}  // namespace
