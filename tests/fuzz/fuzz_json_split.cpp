// Packets and bus messages are split into objects by counting braces; the splitters must never
// read past the text or write past the destination.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/tavo_log.h"
#include "core/tavo_data_tool.h"

namespace {

// Starts with "{", ends with its matching "}", and no prefix closes earlier.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // First byte: the destination size for the package splitter.
    size_t dest_size = data[0];
    ++data;
    --size;

    // The view form over a buffer with no terminator at all.
    std::unique_ptr<char[]> exact(new char[size ? size : 1]);
    memcpy(exact.get(), data, size);
    std::string_view view(exact.get(), size);
    std::string obj;
    size_t taken = 0;
    while (get_json_item_iter_str(&view, &obj) == 0) {
        check_object(obj);
        taken += obj.size();
        if (taken > size) abort();
    }

    // The C forms over a terminated copy (the text ends at its first zero byte).
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    const char *cursor = text.get();
    while (get_json_item_iter_str(&cursor, &obj) == 0) check_object(obj);

    std::unique_ptr<char[]> dest(new char[dest_size ? dest_size : 1]);
    const char *src = text.get();
    while (*src) {
        memset(dest.get(), 0x5a, dest_size ? dest_size : 1);
        const char *end = tavo_json_package_get(src, dest.get(), dest_size);
        if (!end) {
            for (size_t i = 0; i < dest_size; ++i)
                if (dest[i] != 0x5a) abort();  // untouched on failure
            break;
        }
        if (end < src || *end != '}') abort();
        size_t len = strlen(dest.get());
        if (len >= dest_size) abort();
        check_object(std::string_view(dest.get(), len));
        if (memcmp(end - len + 1, dest.get(), len) != 0) abort();
        src = end + 1;
    }
    return 0;
}
