// Peer data in log lines: escaping, cutting, and the per-source flood limiter.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "tavo_log.h"
#include "tavo_log_peer.h"

namespace {

// The source attributed to this thread's log lines, returned by current_source;
// tavo_log_source_scope sets it and restores it.
thread_local std::string t_source;

// Writes one byte as a backslash, "x" and two lowercase hex digits, so 0x1B becomes "\x1b".
void append_hex(std::string &out, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

// Length of the well-formed UTF-8 sequence at `p` (at most `n` bytes), 0 when there is none.
size_t utf8_length(const unsigned char *p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    // The tighter second-byte bounds reject overlong forms (E0, F0), UTF-16 surrogates (ED) and
    // values past U+10FFFF (F4); lead bytes 80..C1 and F5..FF reach the final branch and return 0.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the n limit counts as malformed, so tavo_log_peer escapes its bytes
    // one by one instead of emitting half a character.
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return len;
}

// C1 controls (U+0080..U+009F) and the line and paragraph separators: some viewers break lines
// on them.
bool utf8_breaks_lines(const unsigned char *p, size_t len) {
    if (len == 2) return p[0] == 0xC2 && p[1] <= 0x9F;
    return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// ---- the flood limiter

struct SiteKey {
    const char *func;
    int line;
    // func is compared and hashed by its address, not by its characters.
    bool operator==(const SiteKey &o) const { return func == o.func && line == o.line; }
};
struct FloodKey {
    SiteKey site;
    std::string source;
    bool operator==(const FloodKey &o) const { return site == o.site && source == o.source; }
};
struct SiteHash {
    size_t operator()(const SiteKey &k) const {
        return std::hash<const void *>()(k.func) * 31 + std::hash<int>()(k.line);
    }
};
struct FloodHash {
    size_t operator()(const FloodKey &k) const {
        return SiteHash()(k.site) * 31 + std::hash<std::string>()(k.source);
    }
};
// One rate window: its start in ms, the lines admitted in it, the lines suppressed, and the letter
// of the last suppressed line for the summary; site windows use only start and shown.
struct Window {
    int64_t start = 0;
    int shown = 0;
    long suppressed = 0;
    char letter = 'W';
};

// Sources tracked one by one at the most; further ones share one count per call site.
constexpr size_t kMaxTracked = 1024;
// Windows are scanned for expiry at most once a second, however many lines arrive.
constexpr int64_t kSweepMs = 1000;

struct Flood {
    std::mutex mu;
    std::function<int64_t()> clock;
    // keys limits each (site, source) pair, while sites caps the total from one call site over all
    // sources.
    std::unordered_map<FloodKey, Window, FloodHash> keys;
    std::unordered_map<SiteKey, Window, SiteHash> sites;
    int64_t last_sweep = 0;
};
Flood &flood() {
    static auto *f = new Flood;  // used by detached threads up to the end
    return *f;
}

int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void summary_line(std::string &out, const FloodKey &k, const Window &w) {
    char stamp[64];
    struct tm t = tavo_time_cached();
    tavo_time_stamp_format(&t, stamp, sizeof stamp);
    char line[512];
    std::snprintf(line, sizeof line, "%s[%c][%s][%d]: %ld similar lines suppressed from %s\n",
                  stamp, w.letter, k.site.func, k.site.line, w.suppressed,
                  tavo_log_peer(k.source, 64).c_str());
    out += line;
}

// Ends every window that has passed, writing the summaries that are due.
void sweep(Flood &F, int64_t now, std::string &before) {
    if (now - F.last_sweep < kSweepMs) return;
    F.last_sweep = now;
    // Ended windows with suppressed lines get their summary before they are erased; site windows
    // carry no suppressed count and are dropped silently.
    for (auto it = F.keys.begin(); it != F.keys.end();) {
        if (now - it->second.start < TAVO_LOG_FLOOD_WINDOW_MS) {
            ++it;
            continue;
        }
        if (it->second.suppressed > 0) summary_line(before, it->first, it->second);
        it = F.keys.erase(it);
    }
    std::erase_if(
        F.sites, [&](const auto &kv) { return now - kv.second.start >= TAVO_LOG_FLOOD_WINDOW_MS; });
}

}  // namespace

namespace tavo::log_detail {

const std::string &current_source() {
    return t_source;
}

bool flood_admit(char letter, const char *func, int line, const std::string &source,
                 std::string &before) {
    auto &F = flood();
    std::lock_guard lk(F.mu);
    const int64_t now = F.clock ? F.clock() : steady_ms();
    sweep(F, now, before);
    FloodKey key{{func, line}, source};
    // Once 1024 keys are tracked, a new source is counted under "*" for its call site so the map
    // stops growing; sources already tracked keep their own windows.
    if (F.keys.size() >= kMaxTracked && F.keys.find(key) == F.keys.end()) key.source = "*";
    auto [it, fresh] = F.keys.try_emplace(key);
    Window &w = it->second;
    // A window older than TAVO_LOG_FLOOD_WINDOW_MS is also restarted here, after its summary is
    // written, because the throttled sweep may not have reached it yet.
    if (fresh || now - w.start >= TAVO_LOG_FLOOD_WINDOW_MS) {
        if (w.suppressed > 0) summary_line(before, key, w);
        w = Window{now, 0, 0, letter};
    }
    auto [sit, sfresh] = F.sites.try_emplace(key.site);
    Window &s = sit->second;
    if (sfresh || now - s.start >= TAVO_LOG_FLOOD_WINDOW_MS) s = Window{now, 0, 0, letter};
    // A line passes only while both its source and its call site are under their bursts; a
    // suppressed line counts against neither, only toward the source's suppressed total.
    if (w.shown < TAVO_LOG_FLOOD_BURST && s.shown < TAVO_LOG_FLOOD_SITE_BURST) {
        ++w.shown;
        ++s.shown;
        return true;
    }
    ++w.suppressed;
    w.letter = letter;
    return false;
}

void escape_controls(std::string &s, size_t from) {
    size_t end = s.size();
    while (end > from && (s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
    size_t i = from;
    auto is_control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
    while (i < end && !is_control(static_cast<unsigned char>(s[i]))) ++i;
    if (i == end) return;  // the common case: nothing to do
    // The prefix before the first control byte is copied as is and the rest is rebuilt, so a byte
    // 0x01 becomes the four characters \x01 while the closing newline stays raw.
    std::string out(s, 0, i);
    for (; i < end; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (is_control(c))
            append_hex(out, c);
        else
            out += char(c);
    }
    out.append(s, end, std::string::npos);
    s.swap(out);
}

}  // namespace tavo::log_detail

std::string tavo_log_peer(std::string_view data, size_t max) {
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    const size_t n = data.size();
    // max limits the input bytes looked at, not the output, which can grow up to four times
    // through hex escapes.
    const size_t shown = n < max ? n : max;
    std::string out;
    out.reserve(shown + 24);
    size_t i = 0;
    while (i < shown) {
        const unsigned char c = p[i];
        // Backslash is escaped too, so every backslash in the output starts an escape and the text
        // reads back unambiguously.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
            ++i;
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                size_t len = c >= 0x80 ? utf8_length(p + i, shown - i) : 0;
                if (len > 0 && !utf8_breaks_lines(p + i, len)) {
                    out.append(reinterpret_cast<const char *>(p + i), len);
                    i += len;
                    continue;
                }
                append_hex(out, c);
            }
        }
        ++i;
    }
    // The note gives the full input length: 100 bytes with max 64 show 64 bytes followed by
    // "...(100 bytes)".
    if (shown < n) {
        char note[40];
        std::snprintf(note, sizeof note, "...(%zu bytes)", n);
        out += note;
    }
    return out;
}

// Saves the thread's current source so the destructor can restore it, which lets scopes nest.
tavo_log_source_scope::tavo_log_source_scope(std::string_view source) : previous_(t_source) {
    t_source.assign(source);
}

tavo_log_source_scope::tavo_log_source_scope(const struct sockaddr_in &peer) : previous_(t_source) {
    char text[INET_ADDRSTRLEN] = "?";
    // Only the IPv4 address is kept, not the port, so every connection from one host shares a
    // source and its flood windows.
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    t_source = text;
}

tavo_log_source_scope::~tavo_log_source_scope() {
    t_source.swap(previous_);
}

int64_t tavo::log_detail::log_now_ms() {
    auto &F = flood();
    std::function<int64_t()> clock;
    {
        std::lock_guard lk(F.mu);
        clock = F.clock;
    }
    return clock ? clock() : steady_ms();
}

void tavo_log_flood_clock_set(std::function<int64_t()> now_ms) {
    auto &F = flood();
    std::lock_guard lk(F.mu);
    F.clock = std::move(now_ms);
    // Stored windows and the sweep time were measured on the old clock, so they are dropped rather
    // than compared with the new one.
    F.keys.clear();
    F.sites.clear();
    F.last_sweep = 0;
}
