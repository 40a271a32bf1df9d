/*
 * Checks cloud_dispatch_answer, which turns one distribution request line into a reply. A valid
 * request yields a pack envelope whose encrypted body names the configured MQTT broker and NLU
 * server. Each malformed or incomplete request yields no reply and a non-empty reason. Parsed
 * trees are held in unique_ptr with cJSON_Delete, so each one is freed.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include "cloud_dispatch.h"
#include "core/tavo_aes.h"
#include "core/tavo_info.h"

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Holds null when the text is not JSON, so callers check it with ASSERT_TRUE before reading
// members.
json_ptr parse(const std::string &s) {
    return json_ptr(cJSON_Parse(s.c_str()), cJSON_Delete);
}

std::string text(const cJSON *obj, const char *name) {
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
    return s ? s : "<none>";
}

}  // namespace

// The answer is a pack envelope under the default key naming the configured broker and NLU
// server, whatever the key the host will decrypt with.
TEST(CloudDispatch, AnswersADistributionRequestUnderTheDefaultKey) {
    cloud_dispatch_config cfg;
    cfg.mqtt_port = 23456;
    cfg.user = "u1";
    cfg.password = "p1";
    cfg.nlu_port = 7000;
    auto answer = cloud_dispatch_answer(
        "{\"t\":\"dis\",\"mac\":\"001AB60400000042\",\"needMqtt\":1,\"nlu\":1}\n", cfg, nullptr);
    ASSERT_TRUE(answer);
    auto env = parse(*answer);
    ASSERT_TRUE(env);
    EXPECT_EQ(text(env.get(), "t"), "pack");
    // An "i" of 1 selects the default key, which is why the body is decrypted with
    // TAVO_DEFAULT_KEY below.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(env.get(), "i")->valueint, 1);
    auto plain = tavo_aes_decrypt_str(TAVO_DEFAULT_KEY, text(env.get(), "pack"));
    ASSERT_TRUE(plain);
    auto inner = parse(*plain);
    ASSERT_TRUE(inner);
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(inner.get(), "mqttInfo");
    EXPECT_EQ(text(m, "host"), "127.0.0.1");
    // The broker port is compared as text while nluPort is read as a number, following the two
    // members' JSON types.
    EXPECT_EQ(text(m, "port"), "23456");
    EXPECT_EQ(text(m, "username"), "u1");
    EXPECT_EQ(text(m, "password"), "p1");
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(inner.get(), "nluInfo");
    EXPECT_EQ(text(n, "nluHost"), "127.0.0.1");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(n, "nluPort")->valueint, 7000);
}

TEST(CloudDispatch, RefusesWhatIsNotADistributionRequest) {
    // In order: empty, not JSON, wrong "t", a 15-character mac, a numeric mac, no needMqtt,
    // needMqtt 0.
    const char *cases[] = {
        "",
        "not json",
        "{\"t\":\"disx\",\"mac\":\"001AB60400000042\",\"needMqtt\":1}",
        "{\"t\":\"dis\",\"mac\":\"001AB6040000004\",\"needMqtt\":1}",
        "{\"t\":\"dis\",\"mac\":42,\"needMqtt\":1}",
        "{\"t\":\"dis\",\"mac\":\"001AB60400000042\"}",
        "{\"t\":\"dis\",\"mac\":\"001AB60400000042\",\"needMqtt\":0}",
    };
    for (const char *c : cases) {
        std::string why;
        EXPECT_FALSE(cloud_dispatch_answer(c, {}, &why)) << c;
        EXPECT_FALSE(why.empty()) << c;
    }
}
