// Cloud MQTT service: request intake from cloud topics, the payload limit, the status bridge and
// its queue, the failure counters and the monitor's rebuild, the disconnect under the send lock,
// the distribution request. Traffic with real brokers is in tests/integration/test_cloud_mqtt.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_dispatch.h"
#include "core/tavo_aes.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt/mqtt_main.h"
#include "mqtt/mqtt_service.h"
#include "testkit/testkit.h"

namespace cd = cloud_mqtt_detail;
using namespace std::chrono_literals;

namespace {

// Home host MAC, installed as the product MAC in SetUp; it is the second segment of every cloud
// topic built here and the "cid" the bridge writes.
const std::string kHome = "001AB60400000042";
// Home key: the bridge re-encrypts statuses under it, and room maps from the cloud must decrypt
// with it to be passed on.
const std::string kHomeKey = "hK7pW2qZ9xL4mN8s";
// A device that device_lookup reports as non-UDP, with kDevKey as its key, so the bridge accepts
// its statuses.
const std::string kDevMac = "A4C1380F0102";
const std::string kDevKey = "Dk3vR8nQ1tY6bW0z";
// A device that device_lookup reports with the UDP flag set; the bridge refuses to forward its
// statuses.
const std::string kUdpMac = "A4C1380F0999";

// One request captured by the request_post hook: payload text, the topic it came on, the target
// MAC taken from the request's context, and whether its socket type was MQTT.
struct posted {
    std::string text, topic, target;
    bool mqtt = false;
};

// Takes ownership of the parse result; holds null on invalid JSON, which callers check with
// ASSERT_TRUE before use.
tavo_cjson_ptr parse(const std::string &s) {
    return tavo_cjson_ptr(cJSON_Parse(s.c_str()));
}

std::string str(const cJSON *o, const char *name) {
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, name));
    return s ? s : "<none>";
}

class CloudMqtt : public ::testing::Test {
  protected:
    // Sandbox that records the shell commands the service runs; the time test looks for the clock
    // command in sb.calls().
    testkit::Sandbox sb;
    testkit::LogCapture log;
    // Guards requests, since the request_post hook may run on a service thread while the test body
    // reads the vector.
    std::mutex mu;
    std::vector<posted> requests;

    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        // Flash must be ready before the MAC and home key are stored in it; each step aborts the
        // test on failure.
        ASSERT_EQ(tavo_flash_init(), 0);
        ASSERT_EQ(product_set_mac_str(kHome.c_str()), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey.c_str()), 0);
        cloud_mqtt_hooks h;
        h.request_post = [this](request_type_t *r) {
            std::unique_ptr<std::string> target(static_cast<std::string *>(r->ctx));
            std::lock_guard lk(mu);
            // Copies exactly r->size bytes of r->data, so the payload need not be null-terminated.
            requests.push_back({std::string(r->data, r->size), r->sockinfo->topic,
                                target ? *target : "<none>",
                                r->sockinfo->type == SOCKET_CONNECT_TYPE_MQTT});
            return 0;
        };
        // Stands in for the device table: only kDevMac and kUdpMac exist, any other MAC yields
        // nullopt, which the bridge logs as not existing.
        h.device_lookup = [](const std::string &mac) -> std::optional<cloud_mqtt_hooks::device> {
            if (mac == kDevMac) return cloud_mqtt_hooks::device{false, kDevKey};
            if (mac == kUdpMac) return cloud_mqtt_hooks::device{true, kDevKey};
            return std::nullopt;
        };
        cloud_mqtt_hooks_set(h);
    }

    // Delivers one cloud message and runs the received-message handler on it.
    void cloud_message(const std::string &topic, const std::string &payload) {
        // rx_arrive only queues; the loop handles queued messages until none is left, so all work
        // is done before the caller asserts.
        cd::rx_arrive(topic, payload);
        while (cd::rx_handle_one()) {
        }
    }

    // A local status envelope of `mac` under `key` (i 0, cid `cid`).
    static std::string local_status(const std::string &cid, const std::string &key,
                                    const std::string &inner) {
        // The envelope carries inner encrypted under key in "pack", with "i" 0 and the given cid,
        // the shape the status bridge decrypts.
        auto wire = tavo_aes_encrypt_str(key, inner);
        return R"({"cid":")" + cid + R"(","tcid":"","uid":0,"t":"pack","i":0,"pack":")" + *wire +
               "\"}";
    }

    // Pretends the link is up, with an unconnected client handle behind it.
    void link_up() {
        MQTTAsync c = nullptr;
        // Port 1 on loopback is never connected to, so the handle exists without broker traffic;
        // the tests only need a client that later teardown can remove.
        ASSERT_EQ(MQTTAsync_create(&c, "tcp://127.0.0.1:1", "test-client",
                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr),
                  MQTTASYNC_SUCCESS);
        // Hands the handle to the service, so client_present() reflects it until a disconnect or
        // rebuild destroys it.
        cd::client_install(c);
        cd::flags().flag_connect_fail = 1;
        cd::flags().subscribed = 1;
    }
};

}  // namespace

// The target is the topic segment after the home MAC: absent gives no target but is still queued
// (logged "sub mac is empty"), 16 characters pass, 17 or an extra segment are refused; a payload
// without "pack" or not JSON is never queued.
TEST_F(CloudMqtt, RequestTopicsReachTheRequestQueueWithTheirTarget) {
    const std::string pack = R"({"t":"pack","i":0,"cid":"app","pack":"abc"})";
    struct Case {
        std::string topic, payload;
        bool queued;
        std::string target, log;
    } cases[] = {
        {"request/" + kHome + "/" + kDevMac, pack, true, kDevMac, ""},
        {"request/" + kHome, pack, true, "<none>", "sub mac is empty"},
        {"request/" + kHome + "/" + kDevMac, R"({"t":"status"})", false, "", "pack is null"},
        {"request/" + kHome + "/" + kDevMac, "not json", false, "", "cjson_msg is NULL"},
        {"request/" + kHome + "/ABCDEF0123456789", pack, true, "ABCDEF0123456789", ""},
        {"request/" + kHome + "/ABCDEF01234567890", pack, false, "", "refused"},
        {"request/" + kHome + "/" + kDevMac + "/x", pack, false, "", "refused"},
    };
    for (const auto &c : cases) {
        // Both are reset per case so the counts and log checks see only this case's message.
        requests.clear();
        log.clear();
        cloud_message(c.topic, c.payload);
        // On failure the streamed topic and payload name the case that broke.
        ASSERT_EQ(requests.size(), c.queued ? 1u : 0u) << c.topic << " " << c.payload;
        if (c.queued) {
            EXPECT_EQ(requests[0].text, c.payload);
            EXPECT_EQ(requests[0].topic, c.topic);
            EXPECT_EQ(requests[0].target, c.target);
            EXPECT_TRUE(requests[0].mqtt);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.contains(c.log)) << c.topic;
        }
    }
}

// A request to the home host itself is also handed to the local applications, its "cid" set
// to the home MAC.
TEST_F(CloudMqtt, RequestToTheHomeHostIsPublishedLocallyToo) {
    const std::string local = "/jsonRequest/" + kHome;
    // Comparing against the count before the message proves exactly one local publish, whatever
    // earlier tests left pending.
    size_t before = local_mqtt_pub_pending(local, false);
    // The target segment equals the home MAC, so the request is both queued for the host and
    // published on the local request topic.
    cloud_message("request/" + kHome + "/" + kHome, R"({"t":"pack","cid":"cloud","pack":"x"})");
    EXPECT_EQ(local_mqtt_pub_pending(local, false), before + 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kHome);
}

// The other cloud topics go to the local applications: air management and room maps wrapped in
// the event envelope, firmware topics as they came; the time sets the clock.
TEST_F(CloudMqtt, OtherCloudTopicsAreHandedToTheLocalApplications) {
    std::vector<std::string> wrapped;
    auto h = cloud_mqtt_hooks{};
    // Records each wrap as cid|i|tcid|inner and returns a fixed text, so the cases can check the
    // arguments without a real envelope.
    h.envelope = [&](const char *cid, int i, const char *tcid, const char *inner) {
        wrapped.push_back(std::string(cid) + "|" + std::to_string(i) + "|" + tcid + "|" + inner);
        return std::string("ENV");
    };
    cloud_mqtt_hooks_set(h);
    // The host MAC is the cid expected in every wrapped case below.
    const std::string host = product_get_host_mac_str();
    struct Case {
        std::string topic, payload, local, wrapped;
    } cases[] = {
        {"airManageDevice/" + kHome, R"({"air":1})", "/AirEvent", host + R"(|0||{"air":1})"},
        {"thirdRoomMap/" + kHome + "/reved",
         R"({"pack":")" + *tavo_aes_encrypt_str(kHomeKey, R"({"rooms":[1]})") + "\"}",
         "roomMap/reved",
         host + R"(|0||{"mac":")" + kHome + R"(","sub":"","mid":")" + product_get_mid_str() +
             R"(","plaintext":{"rooms":[1]}})"},
        {"firmware/" + kHome, "image", "firmware/" + kHome, ""},
    };
    // Air management is wrapped as received; the room map is decrypted with the home key and
    // nested under "plaintext" beside mac, empty sub and mid; firmware goes out unchanged with no
    // wrap.
    for (const auto &c : cases) {
        wrapped.clear();
        size_t before = local_mqtt_pub_pending(c.local, false);
        cloud_message(c.topic, c.payload);
        EXPECT_EQ(local_mqtt_pub_pending(c.local, false), before + 1) << c.topic;
        if (c.wrapped.empty()) {
            EXPECT_TRUE(wrapped.empty()) << c.topic;
        } else {
            ASSERT_EQ(wrapped.size(), 1u) << c.topic;
            EXPECT_EQ(wrapped[0], c.wrapped);
        }
    }
    // A room map that does not open with the home key is not passed on.
    size_t before = local_mqtt_pub_pending("roomMap/reved", false);
    cloud_message("thirdRoomMap/" + kHome + "/reved",
                  R"({"pack":")" + *tavo_aes_encrypt_str("WrongKey00000000", "{}") + "\"}");
    EXPECT_EQ(local_mqtt_pub_pending("roomMap/reved", false), before);

    // The time topic runs the clock command through the sandbox and queues no request.
    cloud_message("time", R"({"time":"2026-12-13 10:00:00"})");
    EXPECT_NE(sb.calls().find("timedatectl set-time"), std::string::npos) << sb.calls();
    EXPECT_TRUE(requests.empty());
}

// The payload's length is kept: 1984 characters reach the queue whole, 1985 are dropped.
TEST_F(CloudMqtt, PayloadOf1984CharactersIsTakenAnd1985Dropped) {
    // Builds a pack message exactly n characters long: the 26-character head, n-28 'A's, then
    // quote and brace; for n 1984 that is 1956 'A's.
    auto sized = [](size_t n) {
        std::string head = R"({"t":"pack","i":0,"pack":")";
        return head + std::string(n - head.size() - 2, 'A') + "\"}";
    };
    const std::string topic = "request/" + kHome + "/" + kDevMac;
    // Called without the handler loop: an oversized payload is rejected on arrival, so nothing is
    // pending.
    cd::rx_arrive(topic, sized(1985));
    EXPECT_EQ(cd::rx_pending(), 0u);
    EXPECT_TRUE(log.contains("payload is too long --> " + topic));
    cloud_message(topic, sized(1984));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text.size(), 1984u);
    EXPECT_EQ(requests[0].text, sized(1984));
}

TEST_F(CloudMqtt, BridgeReencryptsADeviceStatusUnderTheHomeKey) {
    // The inner status carries mac, mid, opt and p; after bridging, mid and opt are gone and opt/p
    // come back as cols/dat.
    const std::string inner = R"({"mac":")" + kDevMac + R"(","mid":"60001","opt":["Pow"],"p":[1]})";
    // The local topic starts with a slash; the queued cloud topic is the same path without it.
    cd::status_bridge(("/jsonStatus/" + kHome + "/" + kDevMac).c_str(),
                      local_status(kDevMac, kDevKey, inner).c_str());
    auto q = cd::status_queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].topic, "jsonStatus/" + kHome + "/" + kDevMac);
    // Bridged statuses are queued with QoS 2 and the retained flag.
    EXPECT_EQ(q[0].qos, 2);
    EXPECT_EQ(q[0].retain, 1);
    auto env = parse(q[0].payload);
    ASSERT_TRUE(env);
    // The cid of the outgoing envelope is the home MAC, not the device MAC it arrived with.
    EXPECT_EQ(str(env.get(), "cid"), kHome);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(env.get(), "i")->valueint, 0);
    EXPECT_EQ(str(env.get(), "t"), "pack");
    auto plain = tavo_aes_decrypt_str(kHomeKey, str(env.get(), "pack"));
    ASSERT_TRUE(plain);
    auto out = parse(*plain);
    ASSERT_TRUE(out);
    EXPECT_FALSE(cJSON_HasObjectItem(out.get(), "mid"));
    EXPECT_FALSE(cJSON_HasObjectItem(out.get(), "opt"));
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(out.get(), "cols"), 0)->valuestring,
              std::string("Pow"));
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(out.get(), "dat"), 0)->valueint, 1);
}

// Each case must leave both the status queue and the control queue empty and write its own log
// line: UDP device, unknown device, wrong device key, missing cid, and a re-encrypted text over
// 1024 bytes.
TEST_F(CloudMqtt, BridgeRefusesWhatItCannotOrMustNotForward) {
    const std::string inner = R"({"opt":["Pow"],"p":[1]})";
    struct Case {
        std::string topic, envelope, log;
    } cases[] = {
        {"/jsonStatus/" + kHome + "/" + kUdpMac, local_status(kUdpMac, kDevKey, inner),
         "dev is not exist or dev_type is udp"},
        {"/jsonStatus/" + kHome + "/A4C1380F0777", local_status("A4C1380F0777", kDevKey, inner),
         "dev is not exist or dev_type is udp"},
        {"/jsonStatus/" + kHome + "/" + kDevMac, local_status(kDevMac, "WrongKey00000000", inner),
         "mqtt aes decrypt fail"},
        {"/jsonStatus/" + kHome + "/" + kDevMac, R"({"pack":"x","i":0})", "jcid is NULL"},
        // the re-encrypted text must fit its 1024-byte block
        {"/jsonStatus/" + kHome + "/" + kDevMac,
         local_status(kDevMac, kDevKey, R"({"opt":["x"],"p":[")" + std::string(800, 'v') + "\"]}"),
         "do not fit"},
    };
    for (const auto &c : cases) {
        log.clear();
        cd::status_bridge(c.topic.c_str(), c.envelope.c_str());
        EXPECT_TRUE(cd::status_queued().empty()) << c.log;
        EXPECT_EQ(cd::ctrl_pending(), 0u) << c.log;
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
}

TEST_F(CloudMqtt, OnlyTheNewestStatusPerTopicStaysQueued) {
    const std::string topic = "/jsonStatus/" + kHome + "/" + kDevMac;
    // Three statuses on one topic: only the last, with p [3], must survive, in the slot the topic
    // first took.
    for (int v : {1, 2, 3})
        cd::status_bridge(
            topic.c_str(),
            local_status(kDevMac, kDevKey, R"({"opt":["Pow"],"p":[)" + std::to_string(v) + "]}")
                .c_str());
    const std::string other = "jsonStatus/" + kHome + "/B0B0B0B0B0B0";
    // A retained QoS 2 publish on a device status topic enters the same per-topic status queue as
    // bridge output, so "new" replaces "old".
    mqtt_publish_api(other.c_str(), 2, 1, "old", 3);
    mqtt_publish_api(other.c_str(), 2, 1, "new", 3);
    auto q = cd::status_queued();
    ASSERT_EQ(q.size(), 2u);
    auto plain = tavo_aes_decrypt_str(kHomeKey, str(parse(q[0].payload).get(), "pack"));
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("[3]"), std::string::npos) << *plain;
    EXPECT_EQ(q[1].payload, "new");
    // The home host's own status and every other message go to the control queue, all kept.
    const std::string own = "jsonStatus/" + kHome;
    // The host's own status topic has no device segment, so it goes to the control queue like any
    // other message, and each of these three is kept.
    mqtt_publish_api(own.c_str(), 5, 7, "a", 1);
    mqtt_publish_api(own.c_str(), 1, 1, "b", 1);
    mqtt_publish_api(("response/" + kHome).c_str(), 1, 0, "c", 1);
    EXPECT_EQ(cd::ctrl_pending(), 3u);
    auto first = cd::pub_take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "a");
    // QoS 5 comes out as 2, and retain 7 as 0, since only exactly 1 is taken as retained.
    EXPECT_EQ(first->qos, 2);     // clamped
    EXPECT_EQ(first->retain, 0);  // only 1 means retained
}

TEST_F(CloudMqtt, StatusQueueHoldsAtMost5000Topics) {
    // Exactly 5000 distinct topics fit without the overflow log.
    for (int i = 0; i < 5000; ++i) {
        std::string t = "jsonStatus/" + kHome + "/" + std::to_string(i);
        ASSERT_EQ(mqtt_publish_api(t.c_str(), 2, 1, "s", 1), 0);
    }
    EXPECT_FALSE(log.contains("status queue size more than 5000"));
    std::string last = "jsonStatus/" + kHome + "/new";
    // The 5001st topic is queued at the back while the entry queued last before it, topic 4999, is
    // dropped: the back is "new", the one before it 4998.
    mqtt_publish_api(last.c_str(), 2, 1, "s", 1);
    auto q = cd::status_queued();
    ASSERT_EQ(q.size(), 5000u);
    EXPECT_TRUE(log.contains("status queue size more than 5000,last one is skipped"));
    EXPECT_EQ(q.back().topic, last);
    EXPECT_EQ(q[q.size() - 2].topic, "jsonStatus/" + kHome + "/4998");
    EXPECT_EQ(q.front().topic, "jsonStatus/" + kHome + "/0");
}

TEST_F(CloudMqtt, ArgumentsOfPublishApiAreChecked) {
    // Null topic, null payload or zero length are refused with -1.
    EXPECT_EQ(mqtt_publish_api(nullptr, 1, 0, "x", 1), -1);
    EXPECT_EQ(mqtt_publish_api("t", 1, 0, nullptr, 1), -1);
    EXPECT_EQ(mqtt_publish_api("t", 1, 0, "x", 0), -1);
    // A 64-character topic is refused and 63 accepted; the accepted one is not a status topic, so
    // it lands in the control queue.
    EXPECT_EQ(mqtt_publish_api(std::string(64, 't').c_str(), 1, 0, "x", 1), -1);
    EXPECT_EQ(mqtt_publish_api(std::string(63, 't').c_str(), 1, 0, "x", 1), 0);
    EXPECT_EQ(cd::ctrl_pending(), 1u);
}

// Subscriptions asked while the link is down wait in one thread, not one per call, and go out in
// one batch once the link is up.
TEST_F(CloudMqtt, SubscriptionsAskedWhileTheLinkIsDownShareOneWaiter) {
    // Counts this process's threads by listing /proc/self/task.
    auto threads = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e :
             std::filesystem::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    // The first thread of a process can bring a runtime helper of its own (ThreadSanitizer's
    // background thread): let that happen before the count.
    std::thread([] {}).join();
    const size_t before = threads();
    // Ten subscriptions while the link is down may add at most one thread between them.
    for (int i = 0; i < 10; ++i) {
        const std::string t = "firmware/60001/" + std::to_string(i);
        const char *topics[] = {t.c_str()};
        EXPECT_EQ(cloud_sub_topic(topics, 1), 0);
    }
    EXPECT_LE(threads(), before + 1);
    link_up();
    // Counts "to start subscribe" log lines, one per subscription batch.
    const auto batches = [&] {
        const std::string text = log.text();
        size_t n = 0;
        for (size_t at = text.find("to start subscribe"); at != std::string::npos;
             at = text.find("to start subscribe", at + 1))
            ++n;
        return n;
    };
    // The waiter subscribes, then ends (under qemu the thread count alone can settle earlier).
    EXPECT_TRUE(
        testkit::eventually([&] { return batches() >= 1 && threads() == before; }, 10s));
    // One batch covers all ten topics.
    EXPECT_EQ(batches(), 1u) << log.text();
}

TEST_F(CloudMqtt, ASubscriptionTheBrokerRefusesIsNotCountedAsSubscribed) {
    const std::string api = "firmware/60001/x";
    const char *api_topics[] = {api.c_str()};
    // The application filter is registered first, so it is the fifth topic of the acknowledgement
    // below.
    ASSERT_EQ(cloud_sub_topic(api_topics, 1), 0);
    const std::vector<std::string> topics = {"request/" + kHome + "/#", "time",
                                             "airManageDevice/" + kHome,
                                             "thirdRoomMap/" + kHome + "/reved", api};
    struct Case {
        std::vector<int> granted;
        int subscribed;
    } cases[] = {
        {{2, 0, 2, 2, 1}, 1},
        {{0x80, 0, 2, 2, 1}, -1},  // the host's own requests refused
        {{2, 0, 2, 0x80, 1}, -1},
        {{2, 0, 2, 2, 0x80}, 1},  // an application's filter only: dropped, the link is up
    };
    for (const auto &c : cases) {
        // Reset before each acknowledgement so the result reflects this case alone.
        cd::flags().subscribed = 0;
        cd::subscribe_acknowledged(topics, c.granted);
        EXPECT_EQ(cd::flags().subscribed.load(), c.subscribed)
            << ::testing::PrintToString(c.granted);
    }
    EXPECT_EQ(log.count("refused by the cloud broker"), 3);
}

// Eleven refused send starts mark the link for rebuilding; the monitor tears it down and
// rebuilds it within a second.
TEST_F(CloudMqtt, ElevenRefusedSendStartsRebuildTheLinkWithinASecond) {
    link_up();
    std::atomic<int> starts{0}, rebuilds{0};
    cd::seams s;
    // Every send start fails and is counted; the rebuild seam only counts, so the test sees when
    // the monitor acts.
    s.send_start = [&](MQTTAsync, const char *, MQTTAsync_message *, MQTTAsync_responseOptions *) {
        ++starts;
        return MQTTASYNC_FAILURE;
    };
    s.rebuild = [&] { ++rebuilds; };
    cd::seams_set(s);
    cd::monitor_start();
    cd::pub_msg m{"response/" + kHome, 1, 0, "x"};
    // Ten failures do not yet mark the link: flag_disc stays 0 and the monitor does not rebuild
    // over the next 1.2 seconds.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cd::async_mqtt_publish(m), -1);
    EXPECT_EQ(cd::flags().flag_disc, 0);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(rebuilds, 0);
    // The eleventh refused start crosses the limit of ten and marks the link for rebuilding.
    EXPECT_EQ(cd::async_mqtt_publish(m), -1);
    EXPECT_EQ(starts, 11);
    EXPECT_TRUE(log.contains("is called failed is more than 10"));
    auto t0 = std::chrono::steady_clock::now();
    // The monitor must rebuild within about 1.1 seconds, destroy the client and clear both the
    // disconnect flag and the failure counter.
    ASSERT_TRUE(testkit::eventually([&] { return rebuilds == 1; }, 1500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1100ms);
    EXPECT_FALSE(cd::client_present());
    EXPECT_EQ(cd::flags().flag_disc, 0);
    EXPECT_EQ(cd::flags().send_fail, 0);
    // Torn down: nothing more is sent until the link stands again.
    EXPECT_EQ(cd::async_mqtt_publish(m), -1);
    EXPECT_EQ(starts, 11);
}

// cloud_mqtt_disconnect waits for a send that is running and destroys the client after it.
TEST_F(CloudMqtt, DisconnectNeverDestroysTheClientDuringASend) {
    link_up();
    std::atomic<bool> in_send{false}, release{false};
    cd::seams s;
    // The send blocks until released, checks the client still exists while inside, then reports
    // success so the sender's publish returns 0.
    s.send_start = [&](MQTTAsync, const char *, MQTTAsync_message *,
                       MQTTAsync_responseOptions *opts) {
        in_send = true;
        while (!release) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(cd::client_present());
        opts->onSuccess(opts->context, nullptr);
        return MQTTASYNC_SUCCESS;
    };
    cd::seams_set(s);
    std::thread sender([] { EXPECT_EQ(cd::async_mqtt_publish({"response/x", 1, 0, "x"}), 0); });
    ASSERT_TRUE(testkit::eventually([&] { return in_send.load(); }));
    std::atomic<bool> done{false};
    // Disconnect runs while the send is held; 200 ms later it has not returned and the client
    // still exists, so it is waiting for the send to finish.
    std::thread closer([&] {
        EXPECT_EQ(cloud_mqtt_disconnect(), 0);
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);
    EXPECT_TRUE(cd::client_present());
    release = true;
    sender.join();
    closer.join();
    EXPECT_FALSE(cd::client_present());
    EXPECT_TRUE(log.contains("Cloud MQTT Disconnect completed successfully"));
    // The monitor leaves a link ended on purpose alone.
    cd::flags().flag_conlost = -1;
    EXPECT_FALSE(cd::monitor_pass());
}

TEST_F(CloudMqtt, DomainPublicationRetriesArePacedAndBounded) {
    std::atomic<int> calls{0};
    std::string value;
    auto h = cloud_mqtt_hooks{};
    // Fails on the first call and succeeds on the second, so domain_publish returns 0 after
    // exactly two calls.
    h.parameter_publish = [&](const char *col, const char *v) {
        EXPECT_STREQ(col, "domain-mqtt");
        value = v;
        return ++calls == 2 ? 0 : -1;
    };
    cloud_mqtt_hooks_set(h);
    EXPECT_EQ(cd::domain_publish("mq.example.com"), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(value, "mq.example.com");

    // Always fails: every try is used, each logs one failure, and the pauses between tries make
    // the call last at least pause times tries minus one.
    h.parameter_publish = [&](const char *, const char *) {
        ++calls;
        return -1;
    };
    cloud_mqtt_hooks_set(h);
    calls = 0;
    log.clear();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cd::domain_publish("mq.example.com"), -1);
    EXPECT_EQ(calls, CLOUD_DOMAIN_PUBLISH_TRIES);
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(CLOUD_DOMAIN_PUBLISH_PAUSE_MS *
                                        (CLOUD_DOMAIN_PUBLISH_TRIES - 1)));
    EXPECT_EQ(log.count("[Parameters]:mqtt domain publish failure"), CLOUD_DOMAIN_PUBLISH_TRIES);
}

// The simulator's answer is what the host understands; a reply under another key is refused.
TEST_F(CloudMqtt, DistributionReplyOfTheSimulatorParses) {
    // The simulator answers from this config; the parsed reply must carry the same port,
    // credentials and NLU port, with both hosts on loopback.
    cloud_dispatch_config cfg;
    cfg.mqtt_port = 28831;
    cfg.user = "cu";
    cfg.password = "cp";
    cfg.nlu_port = 9191;
    auto answer = cloud_dispatch_answer(
        R"({"t":"dis","mac":")" + kHome + R"(","needMqtt":1,"nlu":1})", cfg, nullptr);
    ASSERT_TRUE(answer);
    cd::dis_reply r;
    ASSERT_EQ(cd::dis_reply_parse(*answer, r), 0);
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, "28831");
    EXPECT_EQ(r.user, "cu");
    EXPECT_EQ(r.password, "cp");
    EXPECT_EQ(r.nlu_host, "127.0.0.1");
    EXPECT_EQ(r.nlu_port, 9191);
    // An answer built under a different key does not parse: -1 and the MQTT_Info log line.
    cfg.key = "OtherKey00000000";
    answer =
        cloud_dispatch_answer(R"({"t":"dis","mac":")" + kHome + R"(","needMqtt":1})", cfg, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(cd::dis_reply_parse(*answer, r), -1);
    EXPECT_TRUE(log.contains("[Parameters]:MQTT_Info is NULL"));
}

// In a sandbox the service itself keeps the library's sockets on loopback.
TEST_F(CloudMqtt, BrokerAddressStaysOnLoopbackInASandbox) {
    struct Case {
        const char *host;
        bool ok;
        const char *ip;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"localhost", true, "127.0.0.1"},
        {"192.0.2.10", false, ""},
        {"mq.example.com", false, ""},
    };
    for (const auto &c : cases) {
        std::string ip;
        EXPECT_EQ(cd::broker_resolve(c.host, ip), c.ok ? 0 : -1) << c.host;
        if (c.ok) {
            EXPECT_EQ(ip, c.ip);
        }
    }
    EXPECT_TRUE(log.contains("cloud broker address 192.0.2.10 refused in the sandbox"));
}

// One fetch against a distribution server on loopback: the request line, the broker address,
// the "domain-mqtt" publication and the stored NLU server.
TEST_F(CloudMqtt, FetchAsksTheDistributionServerAndFillsTheBrokerAddress) {
    // Binding port 0 lets the kernel choose a free loopback port, read back with getsockname and
    // passed to the service through TAVO_DIS_PORT.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
    listen(ls, 4);
    std::string seen;
    // Serves one connection: reads up to 1024 bytes, answers through the simulator with MQTT port
    // 28999 and NLU port 9292, then closes.
    std::thread server([&] {
        int fd = accept(ls, nullptr, nullptr);
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        seen.assign(buf, n > 0 ? size_t(n) : 0);
        cloud_dispatch_config cfg;
        cfg.mqtt_port = 28999;
        cfg.nlu_port = 9292;
        auto answer = cloud_dispatch_answer(seen, cfg, nullptr);
        if (answer) send(fd, answer->data(), answer->size(), 0);
        close(fd);
    });
    // Points dis_fetch at the local server; both variables are removed after the fetch so later
    // tests are unaffected.
    setenv("TAVO_DIS_HOST", "127.0.0.1", 1);
    setenv("TAVO_DIS_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
    std::string domain;
    auto h = cloud_mqtt_hooks{};
    h.parameter_publish = [&](const char *, const char *v) {
        domain = v;
        return 0;
    };
    cloud_mqtt_hooks_set(h);
    MQTT_Info info;
    EXPECT_EQ(cd::dis_fetch(info), 0);
    server.join();
    close(ls);
    unsetenv("TAVO_DIS_HOST");
    unsetenv("TAVO_DIS_PORT");
    // The request is one JSON line ending in a newline, asking for MQTT and NLU details.
    EXPECT_EQ(seen, R"({"t":"dis","mac":")" + kHome +
                        R"(","needMqtt":1,"nlu":1})"
                        "\n");
    EXPECT_EQ(info.address, "tcp://127.0.0.1:28999");
    EXPECT_EQ(info.user, "cloud");
    EXPECT_EQ(info.password, "cloud-secret");
    // The published "domain-mqtt" value is the broker host, and the NLU host and port are stored
    // in the product settings.
    EXPECT_EQ(domain, "127.0.0.1");
    EXPECT_STREQ(product_get_nlu_host(), "127.0.0.1");
    EXPECT_EQ(product_get_nlu_port(), 9292);
}
