// Plug-in announcements come from the network: their topics, the number arrays and the extension
// texts must be refused or taken whole, never read out of bounds, and a taken topic must only
// hold characters that can name a file.
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/tavo_log.h"
#include "fuzz_check.h"
#include "http/tavo_so_server.h"

namespace {

bool alnum(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tavo_log_level_set(TAVO_LOG_NONE);
    tavo_log_set_sink([](std::string_view) {});
    return 0;
}

// Input: a topic, a newline, then a number array or an extension text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string topic(in.substr(0, nl));
    std::string rest(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

    so_topic t;
    if (so_topic_parse(topic.c_str(), &t)) {
        CHECK(alnum(t.mid) && t.mid.size() <= 15);
        CHECK(alnum(t.code) && t.code.size() <= 31);
        CHECK(t.number == "number" || (alnum(t.number) && t.number.size() <= 9 &&
                                       t.number.find_first_not_of("0123456789") == std::string::npos));
        cJSON *numbers = cJSON_Parse(rest.c_str());
        so_mqtt_sub_list_add(t.mid.c_str(), numbers);
        cJSON_Delete(numbers);
        for (const auto &s : so_server_detail::sub_pass()) CHECK(s.rfind("firmware/", 0) == 0);
        so_server_detail::reset();
    }
    int r = soFile_update_extension_verify(rest.c_str(), "001AB60400000007", "1.109");
    CHECK(r == 0 || r == -1);
    return 0;
}
