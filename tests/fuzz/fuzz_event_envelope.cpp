// Inbound local events: a message from the broker is split into envelopes, each parsed, its key
// chosen from "cid", "tcid", "i" and the topic, its "pack" decrypted and parsed, and the event
// handed on. Input: the topic up to the first newline, then the message text.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus/tavo_event.h"
#include "core/tavo_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tavo_log_level_set(TAVO_LOG_NONE);
    set_LOGLEVEL(0);
    tavo_log_set_sink([](std::string_view) {});
    // The dispatcher walks whatever document it is given.
    envt_dispatch_handler_set([](const char *topic, cJSON *event) {
        if (!topic || !event) abort();
        char *text = cJSON_PrintUnformatted(event);
        cJSON_free(text);
        return 0;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string topic(nl == std::string_view::npos ? std::string_view() : in.substr(0, nl));
    std::string_view text = nl == std::string_view::npos ? in : in.substr(nl + 1);
    // The broker's payload reaches the host as a zero-terminated copy.
    std::string message(text.substr(0, text.find('\0')));
    envt_rx_data_process(topic.c_str(), message);
    return 0;
}
