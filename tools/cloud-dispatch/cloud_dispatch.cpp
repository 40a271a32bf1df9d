/*
 * Builds the distribution server's answer. The request is checked field by field. Then an inner
 * "disRes" object is built with the broker parameters, plus the NLU server when the request asks
 * for it. That object is printed, enciphered with tavo_aes_encrypt_str under the configured key or
 * TAVO_DEFAULT_KEY, and wrapped in a "pack" envelope. Each failed check sets why and returns
 * nullopt without building anything.
 */
#include "cloud_dispatch.h"

#include <cjson/cJSON.h>

#include <memory>

#include "core/tavo_aes.h"
#include "core/tavo_info.h"

namespace {

struct json_deleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

std::string print(const cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

// why may be null; then only nullopt is returned.
std::optional<std::string> refuse(std::string *why, const char *reason) {
    if (why) *why = reason;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> cloud_dispatch_answer(const std::string &request,
                                                 const cloud_dispatch_config &config,
                                                 std::string *why) {
    // cJSON_Parse ignores text after the object, so a trailing line feed is accepted.
    json_ptr req(cJSON_Parse(request.c_str()));
    if (!req) return refuse(why, "request is not JSON");
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(req.get(), "t"));
    if (!t || std::string(t) != "dis") return refuse(why, "\"t\" is not \"dis\"");
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(req.get(), "mac"));
    // Only the length is checked; the characters are copied into the answer as given.
    if (!mac || std::string(mac).size() != 16) return refuse(why, "\"mac\" is not 16 characters");
    const cJSON *need = cJSON_GetObjectItemCaseSensitive(req.get(), "needMqtt");
    if (!cJSON_IsNumber(need) || need->valueint != 1) return refuse(why, "\"needMqtt\" is not 1");

    json_ptr inner(cJSON_CreateObject());
    cJSON_AddStringToObject(inner.get(), "t", "disRes");
    cJSON_AddStringToObject(inner.get(), "mac", mac);
    cJSON *m = cJSON_AddObjectToObject(inner.get(), "mqttInfo");
    cJSON_AddStringToObject(m, "host", config.mqtt_host.c_str());
    // The broker port is sent as a string, while nluPort below is a number.
    cJSON_AddStringToObject(m, "port", std::to_string(config.mqtt_port).c_str());
    cJSON_AddStringToObject(m, "username", config.user.c_str());
    cJSON_AddStringToObject(m, "password", config.password.c_str());
    const cJSON *nlu = cJSON_GetObjectItemCaseSensitive(req.get(), "nlu");
    // nluInfo is added only when "nlu" is the number 1; otherwise the answer names the broker
    // alone.
    if (cJSON_IsNumber(nlu) && nlu->valueint == 1) {
        cJSON *n = cJSON_AddObjectToObject(inner.get(), "nluInfo");
        cJSON_AddStringToObject(n, "nluHost", config.nlu_host.c_str());
        cJSON_AddNumberToObject(n, "nluPort", config.nlu_port);
    }
    auto wire = tavo_aes_encrypt_str(config.key.empty() ? TAVO_DEFAULT_KEY : config.key,
                                     print(inner.get()));
    if (!wire) return refuse(why, "encryption failed");
    json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", 1);
    cJSON_AddStringToObject(env.get(), "pack", wire->c_str());
    return print(env.get());
}
