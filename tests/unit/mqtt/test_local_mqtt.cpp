// Local MQTT client: parameter file access, topic matching of mapped entries, argument checks of
// the publish and subscribe calls, and the pack envelope opener. Broker traffic is covered by
// tests/integration/test_local_mqtt.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tavo_aes.h"
#include "mqtt/dispatch.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt/mqtt_main.h"
#include "testkit/testkit.h"

namespace {

const char *kParams = "/data/homeassistant/data/tavo_params.json";

// Goes through the failures in the order they can occur. First the file is missing, then it holds
// text that is not JSON. After that, a parsed file gives back a string and a number. Then an
// over-long value, a key that differs only in case and a null key are each refused with their own
// message.
TEST(GetDataFromConfig, ReadsTextsAndNumbersAndRefusesWhatDoesNotFit) {
    testkit::Sandbox sb;
    testkit::LogCapture log;
    char text[8];
    int32_t number = 0;

    // Puts terminated text in the buffer (five bytes, terminator included) so it holds defined
    // contents before the first refused look-up.
    std::memcpy(text, "keep", 5);
    EXPECT_EQ(get_data_from_config("mqttUser", text, sizeof text, LOCAL_CONFIG_STRING), -1);
    EXPECT_TRUE(log.contains("tavo_params.json is not exist!"));

    // The file exists but holds a cut-off object, so parsing fails and the second message is
    // logged instead of the first.
    testkit::write_file(sb.path(kParams), "{\"mqttUser\": ");
    EXPECT_EQ(get_data_from_config("mqttUser", text, sizeof text, LOCAL_CONFIG_STRING), -1);
    EXPECT_TRUE(log.contains("the tavo_config file haven't json data"));

    testkit::write_file(
        sb.path(kParams),
        R"({"t":"params","mqttUser":"abc","long":"12345678","n":42,"MQTTUSER":"x"})");
    // "abc" plus its terminator takes 4 of the 8 bytes, so it is copied. "MQTTUSER" in the same
    // file is a separate key that differs only in case.
    EXPECT_EQ(get_data_from_config("mqttUser", text, sizeof text, LOCAL_CONFIG_STRING), 0);
    EXPECT_STREQ(text, "abc");
    // For LOCAL_CONFIG_NUMBER the value pointer is an int32_t and the length passed is its size.
    EXPECT_EQ(get_data_from_config("n", &number, sizeof number, LOCAL_CONFIG_NUMBER), 0);
    EXPECT_EQ(number, 42);

    // Eight characters do not fit an 8-byte buffer with its terminator: refused, buffer kept.
    EXPECT_EQ(get_data_from_config("long", text, sizeof text, LOCAL_CONFIG_STRING), -1);
    // Still "abc" from the earlier read, so the refusal wrote nothing into the buffer.
    EXPECT_STREQ(text, "abc");
    // Look-ups are case-sensitive.
    EXPECT_EQ(get_data_from_config("mqttuser", text, sizeof text, LOCAL_CONFIG_STRING), -1);
    EXPECT_TRUE(log.contains("mqttuser key is not exist in tavo_params.json"));
    // A null key is rejected before any key look-up, with its own message.
    EXPECT_EQ(get_data_from_config(nullptr, text, sizeof text, LOCAL_CONFIG_STRING), -1);
    EXPECT_TRUE(log.contains("key or value is NULL!"));
}

// The 3000-character filler comes before the wanted key, so the look-up passes only if the reader
// takes in the whole file rather than its first two kilobytes.
TEST(GetDataFromConfig, ReadsAParameterFileLongerThanTwoKilobytes) {
    testkit::Sandbox sb;
    std::string filler(3000, 'x');
    testkit::write_file(sb.path(kParams),
                        "{\"filler\":\"" + filler + "\",\"mqttPsw\":\"0123456789ABCDEF\"}");
    char psw[64];
    ASSERT_EQ(get_data_from_config("mqttPsw", psw, sizeof psw, LOCAL_CONFIG_STRING), 0);
    EXPECT_STREQ(psw, "0123456789ABCDEF");
}

TEST(BrokerAddress, DefaultsToTheLocalBrokerAndStaysOnLoopbackInASandbox) {
    // Both variables are cleared first so values left by an earlier test cannot change the default
    // address.
    unsetenv("TAVO_MQTT_HOST");
    unsetenv("TAVO_MQTT_PORT");
    EXPECT_EQ(local_mqtt_server_uri(), "tcp://127.0.0.1:1883");
    setenv("TAVO_MQTT_PORT", "18830", 1);
    setenv("TAVO_MQTT_HOST", "127.0.0.5", 1);
    EXPECT_EQ(local_mqtt_server_uri(), "tcp://127.0.0.5:18830");
    testkit::Sandbox sb;
    testkit::LogCapture log;
    setenv("TAVO_MQTT_HOST", "192.0.2.10", 1);
    EXPECT_EQ(local_mqtt_server_uri(), "tcp://127.0.0.1:18830");
    EXPECT_TRUE(log.contains("local broker address 192.0.2.10 refused in the sandbox"));
    // The overrides are removed so later tests see the default broker address again.
    unsetenv("TAVO_MQTT_HOST");
    unsetenv("TAVO_MQTT_PORT");
}

TEST(MappedEntries, HashMatchesEveryTopicBehindItsPrefixOtherEntriesOnlyTheirOwn) {
    struct Case {
        const char *entry, *topic;
        bool match;
    } cases[] = {
        {"dev/#", "dev/a", true},
        {"dev/#", "dev/a/b/c", true},
        {"dev/#", "dev", false},
        {"dev/#", "devx/a", false},
        {"dev", "dev", true},
        {"dev", "dev/a", false},
        {"/jsonStatus/#", "/jsonStatus/h/s", true},
        {"a/#/z", "a/anything", true},  // only the text before the first "#" counts
        {"#", "whatever/topic", true},
    };
    // Streaming entry and topic into the failure message names the pair that failed.
    for (const auto &c : cases)
        EXPECT_EQ(local_mqtt_topic_match(c.entry, c.topic), c.match)
            << c.entry << " vs " << c.topic;
}

TEST(MqttEventPublish, RefusesBadArguments) {
    testkit::LogCapture log;
    const std::string topic64(64, 't'), topic65(65, 't');
    // A null topic and an empty one both log the same message, hence the count of 2 below.
    EXPECT_EQ(mqtt_event_publish(nullptr, "x", 1, 0), -1);
    EXPECT_EQ(mqtt_event_publish("", "x", 1, 0), -1);
    EXPECT_EQ(log.count("topic is null or topic len is too small,sendmessage is x"), 2);
    EXPECT_EQ(mqtt_event_publish("a/b", nullptr, 0, 0), -1);
    EXPECT_TRUE(log.contains("sendmessage is null"));
    EXPECT_EQ(mqtt_event_publish(topic65.c_str(), "x", 1, 0), -1);
    EXPECT_TRUE(log.contains("topic is longer than 64 characters"));
    // Sixty-four characters is the longest topic accepted. With no broker the call still returns
    // 0, because the message is queued, as the bounded-queue test below shows.
    EXPECT_EQ(mqtt_event_publish(topic64.c_str(), "x", 1, 0), 0);
    // Deleting a retained message on a valid topic returns 0 even though no broker is running.
    EXPECT_EQ(delete_mqtt_retain("a/b"), 0);
}

// The queue bound: control keeps the newest `cap` in order, status the newest per key in its
// place; a burst of drops is counted from its first drop to the first push with room again.
TEST(BoundedQueues, OldestGiveWayAndANewerStatusReplacesItsKey) {
    // Worked through with a control cap of 3. Pushes 1 to 3 fit. Push 4 drops "1" and starts a
    // burst, and push 5 drops "2" inside that burst. The status part has cap 2 and replaces by
    // topic.
    mqtt_prio_list<local_mqtt_pub_msg> q;
    std::vector<mqtt_push_result> r;
    // true puts the message in the control part and 3 is its bound.
    for (int i = 1; i <= 5; ++i) r.push_back(q.push_bounded({"c", std::to_string(i)}, true, 3));
    EXPECT_FALSE(r[2].dropped);
    EXPECT_TRUE(r[3].dropped && r[3].burst_start);
    EXPECT_TRUE(r[4].dropped && !r[4].burst_start);
    // Builds a predicate that matches queued messages with the same topic. This is the key that
    // decides whether a status push replaces an existing entry.
    auto same = [](const std::string &t) {
        return [t](const local_mqtt_pub_msg &m) { return m.topic == t; };
    };
    EXPECT_FALSE(q.push_bounded({"s1", "old"}, false, 2, same("s1")).replaced);
    EXPECT_FALSE(q.push_bounded({"s2", "x"}, false, 2, same("s2")).replaced);
    // "new" takes the place of "old", so s1 still comes out before s2.
    EXPECT_TRUE(q.push_bounded({"s1", "new"}, false, 2, same("s1")).replaced);
    // normal_size counts only the status part, which is 2 after the replacement, not 3.
    EXPECT_EQ(q.normal_size(), 2u);

    std::vector<std::string> out;
    // This removes "c=3", the oldest control element left, which makes room for "c=6".
    q.pop_front();  // room again: the next control push ends the burst of two
    auto after = q.push_bounded({"c", "6"}, true, 3);
    EXPECT_FALSE(after.dropped);
    EXPECT_EQ(after.burst_ended, 2u);
    while (auto m = q.pop_front()) out.push_back(m->topic + "=" + m->payload);
    // Control elements come out before status elements, and each part keeps its own order.
    EXPECT_EQ(out, (std::vector<std::string>{"c=4", "c=5", "c=6", "s1=new", "s2=x"}));

    mqtt_list<int> l;
    // The plain list with bound 2 keeps only the last two of 0 to 3.
    for (int i = 0; i < 4; ++i) l.push_back_bounded(i, 2);
    EXPECT_EQ(l.pop_front(), 2);
    EXPECT_EQ(l.pop_front(), 3);
}

// With no broker nothing drains the publishers: each queue stays within its bound and says so
// once per burst.
TEST(MqttEventPublish, QueuesStayBoundedWhileTheBrokerIsAway) {
    testkit::LogCapture log;
    // Five pushes beyond the bound make one burst, so the drop is logged once. The log text ties
    // LOCAL_MQTT_PUB_CTRL_MAX to 1000.
    for (size_t i = 0; i < LOCAL_MQTT_PUB_CTRL_MAX + 5; ++i)
        ASSERT_EQ(mqtt_event_publish("/host/x", "on", 2, 0), 0);
    // false selects the control queue for this topic.
    EXPECT_EQ(local_mqtt_pub_pending("/host/x", false), LOCAL_MQTT_PUB_CTRL_MAX);
    EXPECT_EQ(log.count("control queue holds 1000 elements (consumer away?): oldest dropped"), 1);

    // Fifty payloads per status topic. Replacement by topic leaves only the newest of each.
    for (int i = 0; i < 50; ++i) {
        std::string p = std::to_string(i);
        ASSERT_EQ(mqtt_event_publish("/jsonStatus/a/b", p.c_str(), p.size(), 0), 0);
        ASSERT_EQ(mqtt_event_publish("/jsonStatus/a/c", p.c_str(), p.size(), 0), 0);
    }
    // One element per topic, whether or not the two topics share a publisher.
    const bool shared =
        local_mqtt_pub_index("/jsonStatus/a/b") == local_mqtt_pub_index("/jsonStatus/a/c");
    EXPECT_EQ(local_mqtt_pub_pending("/jsonStatus/a/b", true), shared ? 2u : 1u);
    EXPECT_EQ(local_mqtt_pub_pending("/jsonStatus/a/c", true), shared ? 2u : 1u);
}

// Arrivals with no dispatcher to take them: each class keeps its newest within the bound.
TEST(MappedEntries, ArrivalQueueStaysBoundedWithoutItsDispatcher) {
    testkit::LogCapture log;
    // Four pushes over the bound per class. Each class is capped on its own and logs its overflow
    // once, so the total pending is twice the bound.
    for (size_t i = 0; i < LOCAL_MQTT_ARRIVAL_MAX + 4; ++i) {
        local_event_mqtt_sub_push({"/host/x", "a", "c1"});
        local_event_mqtt_sub_push({"/jsonStatus/x", "b", "c1"});
    }
    EXPECT_EQ(local_event_mqtt_sub_pending(), 2 * LOCAL_MQTT_ARRIVAL_MAX);
    EXPECT_EQ(log.count("[LOCAL]:arrival queue holds 1000 elements"), 1);
    EXPECT_EQ(log.count("[LOCAL]:status arrival queue holds 1000 elements"), 1);
}

TEST(Subscriptions, RefuseMissingArgumentsWithoutTouchingTheBroker) {
    testkit::LogCapture log;
    auto cb = [](const char *, const char *) {};
    // local_sub_topic_3 checks the client id and the callback, and both refusals share one
    // message.
    EXPECT_EQ(local_sub_topic_3(nullptr, std::vector<std::string>{"a"}, cb), -1);
    EXPECT_EQ(local_sub_topic_3("id", std::vector<std::string>{"a"}, nullptr), -1);
    EXPECT_EQ(log.count("clientid or callback is null"), 2);
    // These three calls reject a null client id or topic with a common message, counted at 186.
    EXPECT_EQ(mqtt_local_event_subscribe(nullptr, "a", cb), -1);
    EXPECT_EQ(mqtt_local_event_subscribe("id", nullptr, cb), -1);
    EXPECT_EQ(local_sub_topic_2("id", nullptr, cb), -1);
    EXPECT_EQ(log.count("clientid or topic is null"), 3);
    EXPECT_EQ(mqtt_local_event_subscribe("id", std::string(65, 'x').c_str(), cb), -1);
    // A 64-character client id is refused, although a 64-character topic is accepted by publish.
    EXPECT_EQ(mqtt_local_event_subscribe(std::string(64, 'c').c_str(), "a", cb), -1);
}

class PackStr : public ::testing::Test {
  protected:
    static constexpr const char *kKey = "0123456789abcdef";
    static std::string envelope(const std::string &inner, const char *key = kKey) {
        // The wrapped text is the inner JSON encrypted with the given key. It is dereferenced
        // directly, so encryption is assumed to yield a value.
        auto wire = tavo_aes_encrypt_str(key, inner);
        // The encrypted inner document goes in the "pack" field of an outer object typed "pack".
        // The other fields are empty or zero.
        return R"({"cid":"","tcid":"","uid":0,"t":"pack","i":0,"pack":")" + *wire + "\"}";
    }
    testkit::LogCapture log;
};

TEST_F(PackStr, OpensTheEnvelopeOrSaysWhyNot) {
    const std::string inner =
        R"({"mac":"m","sub":"","mid":"1","plaintext":{"cols":["a"],"dat":[1]}})";
    // With the last argument 0 the decrypted inner document is returned whole. With 1, at 207,
    // only its "plaintext" object is returned.
    auto doc = local_mqtt_get_pack_str(envelope(inner).c_str(), kKey, 0);
    ASSERT_TRUE(doc);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc.get(), "mac")), "m");
    auto plain = local_mqtt_get_pack_str(envelope(inner).c_str(), kKey, 1);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(plain.get(), "cols")));

    // Each case fails at a different step, named by the message it logs. The steps are a null key,
    // input that is not JSON, an object without "pack", and a payload that cannot be decrypted
    // with this key or does not parse. The last is a request for the plaintext when the inner
    // document has none.
    struct Case {
        std::string text;
        const char *key;
        int plain_only;
        const char *why;
    } cases[] = {
        {envelope(inner), nullptr, 0, "aes_key is NULL"},
        {"not json", kKey, 0, "input data is cjson type"},
        {R"({"cid":"","i":0})", kKey, 0, "pack_json is null"},
        {envelope(inner, "fedcba9876543210"), kKey, 0, "payload_json is null"},
        {envelope("not json either"), kKey, 0, "payload_json is null"},
        {envelope(R"({"mac":"m"})"), kKey, 1, "plain_json is null"},
    };
    for (const auto &c : cases) {
        // The log is cleared per case so each expected message is tied to the case that produced
        // it.
        log.clear();
        EXPECT_FALSE(local_mqtt_get_pack_str(c.text.c_str(), c.key, c.plain_only)) << c.why;
        EXPECT_TRUE(log.contains(c.why)) << c.why;
    }
}

}  // namespace
