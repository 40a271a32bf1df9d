// The cloud's distribution server as a host meets it: one request line
// {"t":"dis","mac":HOME_MAC,"needMqtt":1,"nlu":1} per TCP connection, answered with one envelope
// {"t":"pack","i":1,"pack":...} whose "pack" (under the fixed default key) names the cloud MQTT
// broker and the NLU server.
#pragma once

#include <optional>
#include <string>

struct cloud_dispatch_config {
    std::string mqtt_host = "127.0.0.1";
    int mqtt_port = 18831;
    std::string user = "cloud";
    std::string password = "cloud-secret";
    std::string nlu_host = "127.0.0.1";
    int nlu_port = 9090;
    std::string key;  // the fixed default key when empty
};

// The answer to one request text (its trailing line feed optional), or nullopt with the reason
// in `why` when the request is not a distribution request: not JSON, "t" not "dis", "mac" not a
// 16-character text, "needMqtt" not 1.
std::optional<std::string> cloud_dispatch_answer(const std::string &request,
                                                 const cloud_dispatch_config &config,
                                                 std::string *why);
