// Helpers shared by the command table (tavo_handle.cpp) and the handler files of each command
// family (tavo_handle_session.cpp, tavo_handle_app.cpp, tavo_handle_ble.cpp).
#pragma once

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "command/tavo_handle.h"
#include "core/tavo_data_tool.h"

namespace tavo_handle_detail {

// A copy of the hooks, taken under their lock; call them with no lock held.
tavo_handle_hooks hooks();

inline const cJSON *member(const cJSON *root, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(root, key);
}

inline const char *text_of(const cJSON *item) {
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

// A JSON number that is a whole value inside [lo, hi].
inline bool whole_in(const cJSON *item, double lo, double hi) {
    if (!cJSON_IsNumber(item)) return false;
    double v = item->valuedouble;
    return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi;
}

// Copies a text known to fit; true when the field changed.
template <size_t N>
bool text_put(char (&dst)[N], const char *src) {
    size_t n = strnlen(src, N - 1);
    bool changed = strncmp(dst, src, N) != 0;
    memcpy(dst, src, n);
    memset(dst + n, 0, N - n);
    return changed;
}

template <size_t N>
std::string text_get(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

inline std::string safe(const char *s) {
    return s ? s : "";
}

inline bool is_app_mac(const char *mac) {
    return strcmp(mac, TAVO_APP_MAC) == 0;
}

// Posts an event; the context is released here when the loop does not take it.
void post_event(uint32_t event, std::unique_ptr<std::string> mac = nullptr);

void send_reset(tavo_subdev_list *dev, const char *mac);

using ::print_unformatted;

// The host's local time (UTC+8) as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();

using cjson_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
cjson_ptr new_object();

}  // namespace tavo_handle_detail
