/*
 * Supplies wall-clock and monotonic time through a replaceable pair of functions, falling back to
 * time() plus a sandbox offset and to CLOCK_MONOTONIC. tavo_clock_set builds a new immutable
 * clocks object and swaps the shared pointer under a mutex. Readers copy that pointer under the
 * same mutex and call the function after the lock is released, so a clock swapped mid-call stays
 * alive until that call returns. The offset is read once, lazily, on the first fallback wall
 * reading.
 */
#include "tavo_clock.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tavo_log.h"
#include "tavo_platform.h"

namespace {

struct clocks {
    std::function<time_t()> wall;
    std::function<int64_t()> mono;
};

std::mutex g_mu;
std::shared_ptr<const clocks> g_clocks;
std::atomic<long> g_offset{0};
std::once_flag g_offset_once;

long offset_read() {
    if (!tavo_sandboxed()) return 0;
    const char *v = std::getenv("TAVO_CLOCK_OFFSET");
    if (!v || !*v) return 0;
    char *end = nullptr;
    long s = std::strtol(v, &end, 10);
    // Trailing text rejects the value, so "30s" gives 0, while "-90" is accepted as a negative
    // shift.
    if (*end != '\0') {
        TAVO_LOGW("TAVO_CLOCK_OFFSET \"%s\" is not a number of seconds, ignored", v);
        return 0;
    }
    TAVO_LOGI("sandbox clock runs %ld s off the system clock", s);
    return s;
}

std::shared_ptr<const clocks> current() {
    std::lock_guard lk(g_mu);
    return g_clocks;
}

}  // namespace

time_t tavo_clock_now() {
    if (auto c = current(); c && c->wall) return c->wall();
    std::call_once(g_offset_once, [] { g_offset = offset_read(); });
    return std::time(nullptr) + g_offset.load();
}

int64_t tavo_clock_mono_ms() {
    if (auto c = current(); c && c->mono) return c->mono();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct tm tavo_clock_local_at(time_t epoch) {
    time_t shifted = epoch + TAVO_LOCAL_OFFSET_S;
    struct tm t {};
    localtime_r(&shifted, &t);
    return t;
}

struct tm tavo_clock_local() {
    return tavo_clock_local_at(tavo_clock_now());
}

time_t tavo_clock_epoch_of(struct tm local) {
    local.tm_isdst = -1;
    return mktime(&local) - TAVO_LOCAL_OFFSET_S;
}

void tavo_clock_set(std::function<time_t()> wall, std::function<int64_t()> mono) {
    std::shared_ptr<const clocks> next;
    if (wall || mono)
        next = std::make_shared<const clocks>(clocks{std::move(wall), std::move(mono)});
    std::lock_guard lk(g_mu);
    g_clocks = std::move(next);
}

void tavo_clock_reload() {
    std::call_once(g_offset_once, [] {});
    g_offset = offset_read();
}
