#include "device/json_hex_transfer.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <vector>

#include <cjson/cJSON.h>

#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace {

// A plug-in is told nothing about the caller's buffer, so it writes into scratch space far
// larger than any model's output; what it wrote is checked before it reaches the caller.
constexpr size_t kPluginScratchSize = 128 * 1024;
constexpr const char *kPluginLibDir = "/data/homeassistant/data/lib/";

struct dl_closer {
    void operator()(void *h) const { dlclose(h); }
};

int plugin_call(const char *symbol, const char *mid, const char *input, char *output,
                size_t output_size) {
    TAVO_CHECK_ARG(mid);
    TAVO_CHECK_ARG(input);
    TAVO_CHECK_ARG(output);
    TAVO_CHECK_ARG(output_size > 0);
    if (!tavo_mid_valid(mid)) {
        TAVO_LOGW("model id '%.32s' is not valid, no library loaded", mid);
        return -1;
    }
    std::string path = tavo_path(kPluginLibDir) + "lib" + mid + ".so";
    TAVO_LOGI("use %s", path.c_str());

    std::unique_ptr<void, dl_closer> lib(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL));
    if (!lib) {
        const char *err = dlerror();
        TAVO_LOGW("%s", err ? err : "dlopen failed");
        return -1;
    }
    dlerror();
    auto fn = reinterpret_cast<tavo_plugin_fn>(dlsym(lib.get(), symbol));
    if (!fn) {
        const char *err = dlerror();
        TAVO_LOGW("%s", err ? err : "symbol not found");
        return -1;
    }

    std::vector<char> scratch(kPluginScratchSize, '\0');
    int ret = fn(input, scratch.data());
    if (ret < 0) {
        TAVO_LOGW("%s of lib%s.so failed: %d", symbol, mid, ret);
        return ret;
    }
    size_t len = strnlen(scratch.data(), scratch.size());
    if (len == scratch.size()) {
        TAVO_LOGW("%s of lib%s.so wrote an unterminated output, dropped", symbol, mid);
        return -1;
    }
    // Plug-ins disagree on what a positive result means (the length, the length with its
    // terminator, or just 1): any of them is taken, and the text runs to its terminator. A
    // result beyond the scratch space means the plug-in claims to have written past it.
    if (ret > 0 && static_cast<size_t>(ret) > scratch.size()) {
        TAVO_LOGW("%s of lib%s.so returned %d, more than its %zu-byte output space, dropped",
                  symbol, mid, ret, scratch.size());
        return -1;
    }
    if (len + 1 > output_size) {
        TAVO_LOGW("%s of lib%s.so wrote %zu bytes, more than the %zu-byte destination, dropped",
                  symbol, mid, len, output_size);
        return -1;
    }
    if (len > 0) {
        cJSON *doc = cJSON_ParseWithLength(scratch.data(), len);
        if (!doc) {
            TAVO_LOGW("%s of lib%s.so wrote no JSON: %.64s", symbol, mid, scratch.data());
            return -1;
        }
        cJSON_Delete(doc);
    }
    memcpy(output, scratch.data(), len + 1);
    return ret > 0 ? static_cast<int>(len) : ret;
}

}  // namespace

bool tavo_mid_valid(const char *mid) {
    if (!mid) return false;
    size_t n = strnlen(mid, 16);
    if (n == 0 || n > 15) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = mid[i];
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!ok) return false;
    }
    return true;
}

int hex_to_json(const char *mid, const char *input, char *output, size_t output_size) {
    return plugin_call("hex_to_json", mid, input, output, output_size);
}

int json_to_hex(const char *mid, const char *input, char *output, size_t output_size) {
    return plugin_call("json_to_hex", mid, input, output, output_size);
}
