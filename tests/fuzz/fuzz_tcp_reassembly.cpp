// A sub-device's stream is cut into segments anywhere; the reassembly must keep its buffer within
// the limit, hand out only whole brace-balanced objects, and never invent bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/tavo_log.h"
#include "link/tavo_socket.h"

namespace {

void check_object(std::string_view obj) {
    if (obj.size() < 2 || obj.front() != '{' || obj.back() != '}') abort();
    long depth = 0;
    for (size_t i = 0; i < obj.size(); ++i) {
        depth += obj[i] == '{' ? 1 : obj[i] == '}' ? -1 : 0;
        if (depth == 0 && i + 1 != obj.size()) abort();
    }
    if (depth != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tavo_log_level_set(TAVO_LOG_NONE);
    tavo_log_set_sink([](std::string_view) {});
    return 0;
}

// Input: segments, each a two-byte length (big-endian, taken modulo 6144) and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string held;
    size_t fed = 0, out_bytes = 0;
    while (size >= 2) {
        size_t len = ((size_t(data[0]) << 8) | data[1]) % 6144;
        data += 2;
        size -= 2;
        if (len > size) len = size;
        std::string_view seg(reinterpret_cast<const char *>(data), len);
        data += len;
        size -= len;

        const size_t before = held.size();
        std::vector<std::string> out;
        int r = tavo_tcp_packets_take(held, seg, out);
        fed += seg.size();
        if (r < 0) {
            // only an overflow clears, and then nothing comes out
            if (!held.empty() || !out.empty() || before + seg.size() <= TAVO_SOCKET_BUF_SIZE)
                abort();
            continue;
        }
        if (size_t(r) != out.size()) abort();
        if (held.size() > TAVO_SOCKET_BUF_SIZE) abort();
        if (!held.empty() && held.front() != '{') abort();
        for (const auto &o : out) {
            check_object(o);
            out_bytes += o.size();
        }
        if (out_bytes > fed) abort();
    }
    return 0;
}
