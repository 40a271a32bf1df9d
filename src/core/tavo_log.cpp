/*
 * Formats, filters and writes every log line of the program, and runs one background thread that
 * lets small files change the module mask or the lumaset byte. Each printer builds a whole line in
 * a std::string and passes it to emit, which masks registered secrets, then to emit_raw, which
 * hands it to an installed sink or writes it to standard output. tavo_log_print adds the gates:
 * the level, the flood limiter of the thread's current source, and the optional folding of
 * repeated lines under Fold's mutex. Stamps read a packed time word that only tavo_time_refresh
 * updates; until its first call that word is zero and every stamp shows year 1900, month 1, day 0.
 * The watch thread, started by the first start_watcher call, reads each registered file every 10 s
 * and empties any file it read something from.
 */
#include "tavo_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "tavo_log_peer.h"
#include "tavo_platform.h"

namespace {

// Lines whose level number is above this are dropped by tavo_log_print, so from the start I, D and
// V lines are dropped and E and W lines pass.
std::atomic<int> g_level{TAVO_LOG_WARN};
std::atomic<int> g_module_mask{LOGLEVEL_LED | LOGLEVEL_MQTT};
std::atomic<uint8_t> g_lumaset_debug{0x0F};

// The cache is one packed word so a reader never sees a torn field.
std::atomic<uint64_t> g_time_packed{0};

// Never destroyed, like the root: threads may log while static destructors run at exit.
std::mutex &sink_mu() {
    static auto *m = new std::mutex;
    return *m;
}
tavo_log_sink_t &sink() {
    static auto *f = new tavo_log_sink_t;
    return *f;
}
// Lets emit_raw skip the sink mutex on every line until a sink is installed.
std::atomic<bool> g_has_sink{false};

// Fields go into fixed bit ranges: year 16 bits from bit 32, month 4 from 28, day 5 from 23, hour
// 5 from 18, minute and second 6 each from 12 and 6; an hour of 23 fits the 5 bits (at most 31), a
// second of 59 fits 6 (at most 63).
uint64_t pack_tm(const struct tm &t) {
    return (uint64_t(t.tm_year & 0xFFFF) << 32) | (uint64_t(t.tm_mon & 0xF) << 28) |
           (uint64_t(t.tm_mday & 0x1F) << 23) | (uint64_t(t.tm_hour & 0x1F) << 18) |
           (uint64_t(t.tm_min & 0x3F) << 12) | (uint64_t(t.tm_sec & 0x3F) << 6);
}

struct tm unpack_tm(uint64_t v) {
    struct tm t {};
    // The cast sign-extends the 16 bits, so a tm_year below zero comes back negative.
    t.tm_year = int16_t((v >> 32) & 0xFFFF);
    t.tm_mon = (v >> 28) & 0xF;
    t.tm_mday = (v >> 23) & 0x1F;
    t.tm_hour = (v >> 18) & 0x1F;
    t.tm_min = (v >> 12) & 0x3F;
    t.tm_sec = (v >> 6) & 0x3F;
    return t;
}

// ---- registered secrets, masked in every line before it is written

// Heap objects never destroyed: detached threads still log while a normal exit runs.
struct Secrets {
    std::mutex mu;
    std::vector<std::string> list;
};
Secrets &secrets() {
    static auto *s = new Secrets;
    return *s;
}
// Stored with release in tavo_log_secret_add; until then emit neither copies the line nor takes
// the secrets lock.
std::atomic<bool> g_have_secrets{false};

void emit_raw(const char *data, size_t len);

void emit(const char *data, size_t len) {
    if (!g_have_secrets.load(std::memory_order_acquire)) return emit_raw(data, len);
    std::string line(data, len);
    {
        std::lock_guard lk(secrets().mu);
        for (const auto &secret : secrets().list) {
            size_t at = line.find(secret);
            if (at == std::string::npos) continue;  // the usual case: nothing to build
            const std::string shown = tavo_log_secret(secret);
            // The next search starts after the text just put in, so the masked form is never
            // scanned again; e.g. "abcdef12" becomes "ab...(8)" and the search resumes 8
            // characters later.
            for (; at != std::string::npos; at = line.find(secret, at + shown.size()))
                line.replace(at, secret.size(), shown);
        }
    }
    emit_raw(line.data(), line.size());
}

void emit_raw(const char *data, size_t len) {
    if (g_has_sink.load(std::memory_order_acquire)) {
        std::lock_guard lk(sink_mu());
        // Checked again under the lock: a sink cleared after the flag was read leaves this branch
        // and the line goes to standard output.
        if (sink()) {
            sink()(std::string_view(data, len));
            return;
        }
    }
    // write may take only part of the buffer, so it is repeated on the rest; an error or a zero
    // count ends the line without retrying.
    while (len > 0) {
        ssize_t n = ::write(STDOUT_FILENO, data, len);
        if (n <= 0) return;
        data += n;
        len -= size_t(n);
    }
}

// Appends printf output to a growing std::string.
void append_v(std::string &out, const char *fmt, va_list ap) {
    char buf[512];
    va_list ap2;
    // The first vsnprintf consumes ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
    } else {
        // A 600-byte message does not fit the 512-byte buffer: the string grows by 601 so
        // vsnprintf has room for its terminating zero, then is cut back by one.
        size_t at = out.size();
        out.resize(at + size_t(n) + 1);
        vsnprintf(out.data() + at, size_t(n) + 1, fmt, ap2);
        out.resize(at + size_t(n));
    }
    va_end(ap2);
}

void append_f(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_f(std::string &out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    append_v(out, fmt, ap);
    va_end(ap);
}

// Uses the cached time, not the clock, so the stamp is only as new as the last tavo_time_refresh.
void stamp(std::string &out) {
    char s[64];
    struct tm t = tavo_time_cached();
    tavo_time_stamp_format(&t, s, sizeof s);
    out += s;
}

// The last line written by tavo_log_print (without its stamp) and how often it came again since.
struct Fold {
    std::mutex mu;
    std::string last;
    char letter = 'I';
    std::string func;
    int line = 0;
    long seen = 0;     // times it came again since first written
    long repeats = 0;  // of those, counted and not yet reported
    int64_t since_ms = 0;
};
Fold &fold() {
    static auto *f = new Fold;  // used by detached threads up to the end
    return *f;
}
std::atomic<bool> g_fold{false};

// Called with the fold mutex held; emit does not take that mutex, so the note can be written from
// inside it.
void fold_note(std::string &out, const Fold &f) {
    stamp(out);
    append_f(out, "[%c][%s][%d]: ... repeated %ld time%s\n", f.letter, f.func.c_str(), f.line,
             f.repeats, f.repeats == 1 ? "" : "s");
}

// Writes `out` (a whole line whose text starts at `key_from`) unless it repeats the last one
// more than once: a line said twice is written twice, from the third time on it is counted.
void emit_folded(const std::string &out, size_t key_from, char letter, const char *func, int line) {
    // The key leaves out the stamp, so the same line logged in another second still counts as a
    // repeat; verbose lines have no stamp and key_from 0.
    auto &f = fold();
    const int64_t now = tavo::log_detail::log_now_ms();
    std::string_view key(out.data() + key_from, out.size() - key_from);
    std::lock_guard lk(f.mu);
    // seen only grows while the key matches: the first repeat makes it 1 and is written, the
    // second makes it 2 and is only counted.
    if (key == f.last && ++f.seen >= 2) {
        ++f.repeats;
        // While a line keeps repeating, a note comes out at most every 60 s, timed from the last
        // write or note, and the count restarts at zero.
        if (now - f.since_ms >= TAVO_LOG_FOLD_REPORT_MS) {
            std::string note;
            fold_note(note, f);
            emit(note.data(), note.size());
            f.repeats = 0;
            f.since_ms = now;
        }
        return;
    }
    // A new line first reports any repeats still counted for the old one, so the note always
    // precedes the line that ended the run.
    if (key != f.last) {
        if (f.repeats > 0) {
            std::string note;
            fold_note(note, f);
            emit(note.data(), note.size());
        }
        f.last.assign(key);
        f.letter = letter;
        f.func = func;
        f.line = line;
        f.seen = 0;
    }
    // Reached by a new line and by the first repeat; both are written and restart the report
    // timer.
    f.repeats = 0;
    f.since_ms = now;
    emit(out.data(), out.size());
}

}  // namespace

void tavo_log_level_set(int level) {
    g_level.store(level, std::memory_order_relaxed);
}
int tavo_log_level_get() {
    return g_level.load(std::memory_order_relaxed);
}

// Sets the module mask, not the level tavo_log_level_set sets; the new value is echoed as a plain
// line.
void set_LOGLEVEL(int level) {
    g_module_mask.store(level, std::memory_order_relaxed);
    tavo_log_plain("log_level is %d\n", level);
}
int tavo_module_mask_get() {
    return g_module_mask.load(std::memory_order_relaxed);
}

void tavo_lumaset_debug_set(uint8_t value) {
    g_lumaset_debug.store(value);
}
debug_t tavo_lumaset_debug_get() {
    debug_t d;
    d.value = g_lumaset_debug.load();
    return d;
}

void tavo_time_refresh() {
    // Adds 28800 s (8 hours) before localtime_r, so on a system whose zone is UTC the cached
    // fields show UTC+8.
    time_t now = time(nullptr) + 28800;
    struct tm t {};
    localtime_r(&now, &t);
    g_time_packed.store(pack_tm(t), std::memory_order_relaxed);
}

struct tm tavo_time_cached() {
    return unpack_tm(g_time_packed.load(std::memory_order_relaxed));
}

// Width 4 and 2 pad with spaces, not zeros: a time of 9:05:07 shows as " 9: 5: 7".
void tavo_time_stamp_format(const struct tm *t, char *out, size_t out_size) {
    snprintf(out, out_size, "[%4d-%2d-%2d %2d:%2d:%2d]", t->tm_year + 1900, t->tm_mon + 1,
             t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
}

void tavo_time_display() {
    std::string s;
    stamp(s);
    emit(s.data(), s.size());
}

void tavo_log_print(int level, char letter, const char *func, int line, const char *fmt, ...) {
    // Larger numbers are more verbose: with the level at WARN (2), TAVO_LOGI (3) returns here
    // before any formatting.
    if (g_level.load(std::memory_order_relaxed) < level) return;
    std::string out;
    out.reserve(256);
    // Only a thread inside a tavo_log_source_scope has a source; flood_admit may put a suppression
    // note in `out`, which is written first and then cleared so the buffer is reused for the line
    // itself.
    if (const std::string &source = tavo::log_detail::current_source(); !source.empty()) {
        bool admitted = tavo::log_detail::flood_admit(letter, func, line, source, out);
        if (!out.empty()) emit(out.data(), out.size());
        out.clear();
        if (!admitted) return;
    }
    size_t key_from = 0;  // the line without its stamp, for the folding
    // Verbose lines take a "\n\r [V]" head without a stamp, whatever letter the caller passed.
    if (level >= TAVO_LOG_VERBOSE) {
        append_f(out, "\n\r [V][%s][%d]: ", func, line);
    } else {
        stamp(out);
        key_from = out.size();
        append_f(out, "[%c][%s][%d]: ", letter, func, line);
    }
    const size_t message = out.size();
    va_list ap;
    va_start(ap, fmt);
    append_v(out, fmt, ap);
    va_end(ap);
    // Only the message part, from offset `message`, has its control characters escaped; the stamp
    // and head stay as built.
    tavo::log_detail::escape_controls(out, message);
    out += '\n';
    if (g_fold.load(std::memory_order_relaxed))
        emit_folded(out, key_from, level >= TAVO_LOG_VERBOSE ? 'V' : letter, func, line);
    else
        emit(out.data(), out.size());
}

// Clearing `last` makes the next line count as new; repeats still counted are dropped without a
// note.
void tavo_log_fold_set(bool on) {
    g_fold.store(on, std::memory_order_relaxed);
    auto &f = fold();
    std::lock_guard lk(f.mu);
    f.last.clear();
    f.seen = 0;
    f.repeats = 0;
}

void tavo_log_module_print(int bit, const char *file, int line, const char *func, const char *fmt,
                           ...) {
    if ((g_module_mask.load(std::memory_order_relaxed) & bit) == 0) return;
    // Only the part of the path after its last slash is shown.
    const char *base = strrchr(file, '/');
    std::string out;
    append_f(out, "[%s %d]__func__[%s]:\n", base ? base + 1 : file, line, func);
    va_list ap;
    va_start(ap, fmt);
    append_v(out, fmt, ap);
    va_end(ap);
    // A message that already ends with a newline is not given a second one.
    if (out.empty() || out.back() != '\n') out += '\n';
    emit(out.data(), out.size());
}

void tavo_log_plain(const char *fmt, ...) {
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    append_v(out, fmt, ap);
    va_end(ap);
    emit(out.data(), out.size());
}

void tavo_log_no_mem(const char *func, int line, long size, const void *ptr, bool zeroing) {
    std::string out;
    append_f(out, "\n\r [W][%s][%d]:<TAVO_ERR_NO_MEM> %s size: %ld, ptr: %p\n", func, line,
             zeroing ? "Calloc" : "Malloc", size, ptr);
    emit(out.data(), out.size());
}

void tavo_log_buffer_hex(const char *key, const void *buffer, size_t length) {
    // Dumps only at INFO or more verbose; a null buffer writes nothing, while a null key just
    // leaves out the "key -> " prefix.
    if (g_level.load(std::memory_order_relaxed) < TAVO_LOG_INFO || !buffer) return;
    std::string out;
    if (key) append_f(out, "%s -> ", key);
    const auto *b = static_cast<const uint8_t *>(buffer);
    uint8_t count = static_cast<uint8_t>(length);  // an 8-bit counter: at most 255 bytes
    for (uint8_t i = 0; i < count; ++i) append_f(out, "%02x ", b[i]);
    out += "\r\n";
    emit(out.data(), out.size());
}

void tavo_log_flush() {
    fflush(stdout);
    fflush(stderr);
}

void tavo_fatal_exit() {
    tavo_log_flush();
    // exit() would run static destructors while the tick and event threads are still joinable
    // (std::terminate, status 134) or still using the objects being destroyed.
    _exit(1);
}

void tavo_progress_exit(const char *lastWords) {
    // A W line, so with the level set below WARN the last words are not shown, but the exit still
    // happens.
    TAVO_LOGW(">>>>>>>>>%s<<<<<<<<<<<<", lastWords ? lastWords : "");
    tavo_fatal_exit();
}

// For example "s3cretvalue1" (12 characters) shows as "s3...(12)".
std::string tavo_log_secret(std::string_view secret) {
    return std::string(secret.substr(0, 2)) + "...(" + std::to_string(secret.size()) + ")";
}

void tavo_log_secret_add(std::string_view secret) {
    // A text of 5 characters or fewer is ignored, and an exact duplicate below leaves the list as
    // it was.
    if (secret.size() < 6) return;
    auto &list = secrets().list;
    std::lock_guard lk(secrets().mu);
    for (const auto &s : list)
        if (s == secret) return;
    if (list.size() >= 64) list.erase(list.begin());
    list.emplace_back(secret);
    // longer ones first, so a secret that contains another is masked whole
    std::stable_sort(list.begin(), list.end(), [](const std::string &a, const std::string &b) {
        return a.size() > b.size();
    });
    g_have_secrets.store(true, std::memory_order_release);
}

void tavo_log_set_sink(tavo_log_sink_t fn) {
    std::lock_guard lk(sink_mu());
    sink() = std::move(fn);
    // The flag follows whether the stored function is empty, so passing nullptr turns it off and
    // output returns to standard output.
    g_has_sink.store(static_cast<bool>(sink()), std::memory_order_release);
}

void tavo_install_new_handler() {
    // The handler never returns, so a failed operator new ends the process instead of retrying or
    // throwing.
    std::set_new_handler([] {
        tavo_log_no_mem("operator new", __LINE__, -1, nullptr, false);
        tavo_progress_exit("malloc failed!!!");
    });
}

int tavo_record_log(const char *path, const char *record, size_t size) {
    TAVO_CHECK_ARG(path);
    TAVO_CHECK_ARG(record);
    time_t now = time(nullptr);
    char when[64] = "";
    // ctime_r needs 26 bytes, which the 64-byte buffer holds; on failure the stamp is left empty
    // and the record is still written.
    if (!ctime_r(&now, when)) when[0] = '\0';
    std::string text = "[";
    text += when;  // ctime text ends with its own newline
    text += ']';
    // `size` comes from the caller; never read past the record's end
    text.append(record, strnlen(record, size));
    text += '\n';

    // The file is opened and closed on every call, appending each time.
    std::string real = tavo_path(path);
    FILE *fp = fopen(real.c_str(), "a");
    if (!fp) {
        TAVO_LOGW("%s open fail! (%s)", real.c_str(), strerror(errno));
        return -1;
    }
    size_t n = fwrite(text.data(), 1, text.size(), fp);
    // errno is taken right after the write or flush fails, before fclose can change it; a failing
    // fclose after a good write still makes the call fail.
    bool ok = n == text.size() && fflush(fp) == 0;
    int err = ok ? 0 : errno;
    if (fclose(fp) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) TAVO_LOGW("%s write fail! (%s)", real.c_str(), strerror(err));
    return ok ? 0 : -1;
}

int tavo_display_sys_free() {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return -1;
    // Widened before multiplying so a 32-bit unsigned long cannot overflow: 262144 units of 4096
    // bytes give 1048576 KiB.
    auto kib = [&](unsigned long v) {
        return static_cast<long>(static_cast<unsigned long long>(v) * si.mem_unit / 1024);
    };
    TAVO_LOGW("total:%ld; .free:%ld; .share: %ld; .high:%ld; .uptime:%ld", kib(si.totalram),
              kib(si.freeram), kib(si.sharedram), kib(si.totalhigh), static_cast<long>(si.uptime));
    return 0;
}

// ---- mask watchers

namespace {

constexpr size_t kWatchReadMax = 32;
constexpr auto kWatchPause = std::chrono::seconds(10);

// The decimal number at the start of `text` (after blanks, with an optional sign), as "%d" would
// read it; nothing when there is none or it does not fit an int.
std::optional<int> parse_level(const char *text) {
    // strtol sets errno only on error, so a leftover value must be cleared first.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // The range check matters where long is 64 bits; for example "  -3x" gives -3, "abc" gives
    // nothing.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

// Reads up to 32 bytes into `buf` (zero-terminated); the count, 0 for an empty file, -1 on error.
ssize_t watch_read(int fd, char (&buf)[kWatchReadMax + 1]) {
    ssize_t n;
    // A read interrupted by a signal is retried.
    do {
        n = read(fd, buf, kWatchReadMax);
    } while (n < 0 && errno == EINTR);
    // The buffer holds 33 bytes, so a full 32-byte read still has room for the terminator; on
    // error the buffer is left empty.
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

void watch_reset(int fd) {
    if (ftruncate(fd, 0) != 0) TAVO_LOGW("truncate failed: %s", strerror(errno));
    // After the truncate the offset would lie past the end and the next read would see nothing, so
    // it goes back to 0.
    lseek(fd, 0, SEEK_SET);
}

// The mask files share one thread: every watcher is read every 10 s, and one added while the
// thread runs gets its first read at once.
struct Watch {
    int fd;
    int (*once)(int);
};
// Never destroyed: the detached thread still waits on it while a normal exit runs.
struct WatchState {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Watch> watches;
    bool started = false;
};
WatchState &watch_state() {
    static auto *w = new WatchState;
    return *w;
}

void watch_loop() {
    pthread_setname_np(pthread_self(), "log_watch");
    WatchState &ws = watch_state();
    std::unique_lock lk(ws.mu);
    // seen is how many watchers the last pass covered; when woken early only the ones added after
    // it are run.
    size_t seen = 0;
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        const bool all = std::chrono::steady_clock::now() >= due;
        // The copy lets the callbacks run without the lock, so start_watcher can add a watcher
        // meanwhile.
        const std::vector<Watch> run(ws.watches.begin() + std::ptrdiff_t(all ? 0 : seen),
                                     ws.watches.end());
        seen = ws.watches.size();
        if (all) due = std::chrono::steady_clock::now() + kWatchPause;
        lk.unlock();
        for (const Watch &w : run) w.once(w.fd);
        lk.lock();
        // Returns early only when the count changes; e.g. with two watchers and a third added 3 s
        // into the pause, only the third runs at once, and all three run when the 10 s are up.
        ws.cv.wait_until(lk, due, [&] { return ws.watches.size() != seen; });
    }
}

bool start_watcher(const char *path, int (*once)(int)) {
    WatchState &ws = watch_state();
    std::lock_guard lk(ws.mu);
    // The thread is started at most once, under the lock; started is set only after creation
    // succeeds, so a failed creation is tried again by the next call.
    if (!ws.started) {
        try {
            std::thread(watch_loop).detach();
        } catch (const std::system_error &) {
            return false;
        }
        ws.started = true;
    }
    const int fd = tavo_log_watch_open(path);
    // The thread is already running, so the call counts as success though this file is not
    // watched.
    if (fd < 0) return true;  // said by the open; the other watchers go on
    ws.watches.push_back({fd, once});
    ws.cv.notify_all();
    return true;
}

}  // namespace

int tavo_log_watch_open(const char *path) {
    TAVO_CHECK_ARG(path);
    std::string real = tavo_path(path);
    int fd = open(real.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) tavo_log_plain("%s open failed!\n", real.c_str());
    return fd;
}

int log_level_update_once(int fd) {
    char buf[kWatchReadMax + 1];
    ssize_t n = watch_read(fd, buf);
    if (n <= 0) return n < 0 ? -1 : 0;
    tavo_log_plain("get char done read_ret:%s\n", buf);
    if (auto level = parse_level(buf)) {
        tavo_log_plain("level :%d\n", *level);
        // A negative number is reported but leaves the mask as it was; the file is emptied in
        // every case that read something.
        if (*level >= 0) {
            g_module_mask.store(*level, std::memory_order_relaxed);
            tavo_log_plain("log level: %d\n", *level);
        }
    } else {
        tavo_log_plain("level : no number, mask kept\n");
    }
    watch_reset(fd);
    return 1;
}

int lumaset_log_update_once(int fd) {
    char buf[kWatchReadMax + 1];
    ssize_t n = watch_read(fd, buf);
    if (n <= 0) return n < 0 ? -1 : 0;
    tavo_log_plain("[LUMASET_LOG]get char done read_ret:%s\n", buf);
    if (auto level = parse_level(buf)) {
        tavo_log_plain("[LUMASET_LOG]level :%d\n", *level);
        // Only the low byte is kept: 300 becomes 44 and -1 becomes 0xFF.
        g_lumaset_debug.store(static_cast<uint8_t>(static_cast<unsigned>(*level) & 0xFF));
    } else {
        tavo_log_plain("[LUMASET_LOG]level : no number, mask kept\n");
    }
    watch_reset(fd);
    return 1;
}

int server_log_module() {
    // Called again, it adds a second watcher on a new descriptor of the same file.
    if (start_watcher(TAVO_LOGLEVEL_FILE, log_level_update_once)) return 0;
    TAVO_LOGW("log_level_update thread create failed");
    return -1;
}

int lumaset_log_thread_create() {
    if (start_watcher(TAVO_LUMASET_LOG_FILE, lumaset_log_update_once)) return 1;
    tavo_log_plain("[LUMASET_LOG][%s]create failed\n", __func__);
    return 0;
}
