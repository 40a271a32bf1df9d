// The cloud link's stream is cut into reads anywhere; the line splitter must give exactly the
// complete lines that fit the line buffer, drop every longer one, and hold less than the buffer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/tavo_log.h"
#include "link/tavo_socket.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tavo_log_level_set(TAVO_LOG_NONE);
    tavo_log_set_sink([](std::string_view) {});
    return 0;
}

// Input: reads, each a two-byte length (big-endian, taken modulo 3072) and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tavo_line_buffer buf;
    std::string stream;
    int dropped = 0;
    while (size >= 2) {
        size_t len = ((size_t(data[0]) << 8) | data[1]) % 3072;
        data += 2;
        size -= 2;
        if (len > size) len = size;
        std::string_view chunk(reinterpret_cast<const char *>(data), len);
        data += len;
        size -= len;
        stream.append(chunk);
        dropped += tavo_cloud_lines_feed(buf, chunk);
        if (buf.held.size() >= TAVO_CLOUD_LINE_SIZE) abort();
    }

    // The same stream split at once, without any buffer.
    std::vector<std::string> want;
    int want_dropped = 0;
    size_t start = 0;
    for (size_t nl; (nl = stream.find('\n', start)) != std::string::npos; start = nl + 1) {
        size_t n = nl - start;
        if (n >= TAVO_CLOUD_LINE_SIZE)
            ++want_dropped;
        else if (n > 0)
            want.push_back(stream.substr(start, n));
    }
    const size_t tail = stream.size() - start;
    if (tail >= TAVO_CLOUD_LINE_SIZE) ++want_dropped;
    const std::string want_held = tail < TAVO_CLOUD_LINE_SIZE ? stream.substr(start) : "";

    if (std::vector<std::string>(buf.lines.begin(), buf.lines.end()) != want) abort();
    if (dropped != want_dropped || buf.held != want_held) abort();
    if (buf.discarding != (tail >= TAVO_CLOUD_LINE_SIZE)) abort();
    return 0;
}
