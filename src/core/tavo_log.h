// Logging: the core level with its line form, the module mask form of the panel, event-bus and
// MQTT internals, the lumaset mask, the UTC+8 time cache, hex dumps and the fatal exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

struct sockaddr_in;

typedef enum {
    TAVO_LOG_NONE = 0,
    TAVO_LOG_ERROR = 1,
    TAVO_LOG_WARN = 2,
    TAVO_LOG_INFO = 3,
    TAVO_LOG_DEBUG = 4,
    TAVO_LOG_VERBOSE = 5,
} tavo_log_level_t;

typedef enum {
    LOGLEVEL_485_INIT = 1,
    LOGLEVEL_485_RUN = 2,
    LOGLEVEL_KEY = 4,
    LOGLEVEL_EVENT = 8,
    LOGLEVEL_LED = 16,
    LOGLEVEL_MQTT = 32,
} log_level_t;

// The lumaset subsystem's one-byte switch.
typedef union {
    uint8_t value;
    struct {
        uint8_t error : 1;
        uint8_t log : 1;
        uint8_t hex : 1;
        uint8_t json : 1;
        uint8_t rfu : 4;
    } bits;
} debug_t;

void tavo_log_level_set(int level);
int tavo_log_level_get();

// Module mask of the panel utilities, event bus and MQTT internals (initially LED | MQTT).
void set_LOGLEVEL(int level);
int tavo_module_mask_get();
// The lumaset byte (initially 0x0F).
void tavo_lumaset_debug_set(uint8_t value);
debug_t tavo_lumaset_debug_get();

void tavo_time_refresh();
void tavo_time_display();
// The stamp "[%4d-%2d-%2d %2d:%2d:%2d]" of a broken-down time; `out` holds at least 32 bytes.
void tavo_time_stamp_format(const struct tm *tm, char *out, size_t out_size);
// The cached time (UTC+8).
struct tm tavo_time_cached();

void tavo_log_buffer_hex(const char *key, const void *buffer, size_t length);
// Last words, then tavo_fatal_exit().
[[noreturn]] void tavo_progress_exit(const char *lastWords);
// Flushes the log and ends the process with status 1 without running static destructors.
[[noreturn]] void tavo_fatal_exit();
// Pushes out whatever the log output still holds in stdio buffers.
void tavo_log_flush();

// Printers behind the macros; each writes one whole line with one write to standard output.
void tavo_log_print(int level, char letter, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tavo_log_module_print(int bit, const char *file, int line, const char *func, const char *fmt,
                           ...) __attribute__((format(printf, 5, 6)));
// Plain output without stamp or gate (the specified "[%s]..." prints of the splitters and the
// runner, the outLen line of the AES layer).
void tavo_log_plain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tavo_log_no_mem(const char *func, int line, long size, const void *ptr, bool zeroing);

// Tests and tools may take the output instead of standard output; nullptr restores it.
using tavo_log_sink_t = std::function<void(std::string_view)>;
void tavo_log_set_sink(tavo_log_sink_t sink);

// Secrets never reach the log in clear. A secret the host holds (keys, passwords, tokens) is
// registered once known; from then on every line shows it as tavo_log_secret() does. Texts of
// fewer than 6 characters are not taken (they would mask ordinary words); at most 64 are kept,
// the oldest giving way.
void tavo_log_secret_add(std::string_view secret);
// A secret as a log line may show it: its first two characters and its length, "s3...(14)".
std::string tavo_log_secret(std::string_view secret);

// Folding of repeated lines (off until switched on; the daemon switches it on at start): a line
// of tavo_log_print identical to the one before it (level, function, line and text) is written
// a second time, and from the third time on counted instead. The count comes out as
// "<stamp>[<letter>][<func>][<line>]: ... repeated N times" before the next different line, and
// while the line keeps coming, once every TAVO_LOG_FOLD_REPORT_MS.
inline constexpr int64_t TAVO_LOG_FOLD_REPORT_MS = 60000;
void tavo_log_fold_set(bool on);

// Ends the process with the specified no-memory line when operator new fails.
void tavo_install_new_handler();

// Appends "[<ctime text>]" and the first `size` bytes of `record` (never past its terminating
// zero) plus a newline to `path` (a platform path), creating the file when missing.
// 0 on success, -1 when the file cannot be opened or written, -2 for a missing argument.
int tavo_record_log(const char *path, const char *record, size_t size);

// Logs W the system's total, free, shared and high memory in KiB and the uptime in seconds.
// 0 on success, -1 when the figures cannot be read.
int tavo_display_sys_free();

// ---- peer data and floods

// How much of a peer's text one log line shows.
inline constexpr size_t TAVO_LOG_PEER_MAX = 200;
// A peer's bytes made fit for one log line: backslash, control bytes, line separators and bytes
// that are not UTF-8 become escapes (\\, \n, \r, \t, \xNN); beyond `max` bytes the text is
// cut and its whole size noted ("...(2097152 bytes)").
std::string tavo_log_peer(std::string_view data, size_t max = TAVO_LOG_PEER_MAX);

// While a scope lives, the lines this thread logs come from `source` (a peer's address), and a
// flooding peer cannot bury the log: beyond TAVO_LOG_FLOOD_BURST lines from one source and call
// site, or TAVO_LOG_FLOOD_SITE_BURST from one call site whatever the source, within
// TAVO_LOG_FLOOD_WINDOW_MS, lines are counted instead of written, and "N similar lines
// suppressed" is written once the window has passed. Scopes nest; the innermost one counts.
inline constexpr int TAVO_LOG_FLOOD_BURST = 20;
inline constexpr int TAVO_LOG_FLOOD_SITE_BURST = 100;
inline constexpr int64_t TAVO_LOG_FLOOD_WINDOW_MS = 10000;
class tavo_log_source_scope {
  public:
    explicit tavo_log_source_scope(std::string_view source);
    // The peer's IPv4 address (its port left out: a peer may take any).
    explicit tavo_log_source_scope(const struct sockaddr_in &peer);
    ~tavo_log_source_scope();
    tavo_log_source_scope(const tavo_log_source_scope &) = delete;
    tavo_log_source_scope &operator=(const tavo_log_source_scope &) = delete;

  private:
    std::string previous_;
};
// Test seam: the flood limiter's clock in milliseconds (a steady clock by default; nullptr
// restores it). Setting it also forgets every count.
void tavo_log_flood_clock_set(std::function<int64_t()> now_ms);

// Mask watchers: a technician writes a number into a small file; the watcher takes it as the new
// mask and empties the file. The watchers share one thread ("log_watch"), which runs every
// watcher's pass every 10 s for the process's life and a newly added one's at once.
#define TAVO_LOGLEVEL_FILE "/data/homeassistant/loglevel.config"
#define TAVO_LUMASET_LOG_FILE "/home/root/moduletest/lumasetlog.config"

// Adds the watcher ("log_level_update") of TAVO_LOGLEVEL_FILE for the module mask. 0 when the
// watch thread runs, -1 otherwise.
int server_log_module();
// Adds the watcher of TAVO_LUMASET_LOG_FILE for the lumaset byte. 1 when the watch thread runs,
// 0 otherwise (after "[LUMASET_LOG][%s]create failed").
int lumaset_log_thread_create();

// Opens (creating, mode 0644) a watcher file given as a platform path. The descriptor, or -1
// after "%s open failed!".
int tavo_log_watch_open(const char *path);
// One watcher pass over an open watcher file: reads up to 32 bytes and, when something was read,
// applies the number in it and empties the file. 1 when something was read, 0 when the file was
// empty, -1 on a read error.
int log_level_update_once(int fd);
int lumaset_log_update_once(int fd);

#define TAVO_LOGE(fmt, ...) tavo_log_print(1, 'E', __func__, __LINE__, fmt, ##__VA_ARGS__)
#define TAVO_LOGW(fmt, ...) tavo_log_print(2, 'W', __func__, __LINE__, fmt, ##__VA_ARGS__)
#define TAVO_LOGI(fmt, ...) tavo_log_print(3, 'I', __func__, __LINE__, fmt, ##__VA_ARGS__)
#define TAVO_LOGD(fmt, ...) tavo_log_print(4, 'D', __func__, __LINE__, fmt, ##__VA_ARGS__)
#define TAVO_LOGV(fmt, ...) tavo_log_print(5, 'V', __func__, __LINE__, fmt, ##__VA_ARGS__)
// The panel / event-bus / MQTT-internal form, gated by one bit of the module mask.
#define TAVO_MLOG(bit, fmt, ...) \
    tavo_log_module_print(bit, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

// "<TAVO_ERR_INVALID_ARG> !(%s)" and -2 when `cond` does not hold.
#define TAVO_CHECK_ARG(cond)                                  \
    do {                                                      \
        if (!(cond)) {                                        \
            TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", #cond); \
            return -2;                                        \
        }                                                     \
    } while (0)

// Allocation failure at a C allocation site: the specified line, then the fatal exit.
#define TAVO_NO_MEM(size)                                                             \
    do {                                                                              \
        tavo_log_no_mem(__func__, __LINE__, static_cast<long>(size), nullptr, false); \
        tavo_progress_exit("malloc failed!!!");                                       \
    } while (0)
