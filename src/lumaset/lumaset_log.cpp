/*
 * Formats the lighting subsystem's debug messages. Any message whose bit is clear in the debug
 * mask is dropped. The rest get the cached time stamp as a prefix and are written as one
 * newline-ended line through the host's plain logger.
 */
#include "lumaset_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

bool enabled(uint8_t bit) {
    return (tavo_lumaset_debug_get().value & bit) != 0;
}

std::string stamped() {
    char s[64];
    struct tm t = tavo_time_cached();
    tavo_time_stamp_format(&t, s, sizeof s);
    return s;
}

}  // namespace

void lu_print(uint8_t bit, const char *fmt, ...) {
    if (!enabled(bit)) return;
    std::string out = stamped();
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
    } else {
        // Output of 512 characters or more is formatted a second time into a buffer sized from the
        // first pass's count. The va_list is started again because the first pass used it up.
        std::string big(size_t(n) + 1, '\0');
        va_start(ap, fmt);
        vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        big.resize(size_t(n));
        out += big;
    }
    out += '\n';
    tavo_log_plain("%s", out.c_str());
}

void lu_hex(const char *prefix, const void *bytes, size_t len) {
    if (!enabled(LU_DEBUG_HEX) || !bytes) return;
    std::string out = stamped() + (prefix ? prefix : "");
    const auto *b = static_cast<const uint8_t *>(bytes);
    char two[4];
    for (size_t i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x ", b[i]);
        out += two;
    }
    out += '\n';
    tavo_log_plain("%s", out.c_str());
}
