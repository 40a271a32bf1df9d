/*
 * Downloads a firmware package over HTTPS, checks its size and MD5 digest, and starts the
 * installer; it also asks a firmware server for the latest version and re-checks a leftover
 * package at start-up. tavo_ota_thread checks the URL, takes the process-wide update guard and
 * runs tavo_ota on a detached thread that releases the guard when it ends. tavo_ota reads the
 * expected size from the URL's last path segment, then loops: a body-less request for the headers,
 * header parsing, the digest file, a download that resumes from the local file when allowed, and
 * the size and digest check. Download and header failures and failed checks are counted
 * separately, each wait growing through backoff, until the installer runs or the update is given
 * up through the failed hook. Hooks are swapped and copied under one mutex, so callers use a copy
 * without holding it.
 */
#include "tavo_ota.h"

#include <cjson/cJSON.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/tavo_command.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "http/tavo_curl.h"

namespace fs = std::filesystem;

namespace {

// True while an update runs; set only through the compare-exchange in tavo_ota_acquire, so of two
// concurrent callers just one wins.
std::atomic<bool> g_updating{false};

std::mutex g_hooks_mu;
tavo_ota_hooks g_hooks;

// ASCII case-insensitive equality; sizes are compared first, so "http/" equals "HTTP/" but "HTTP"
// does not.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Leading side strips only spaces and tabs, trailing side also CR and LF, so a header line ending
// in "\r\n" loses its line end.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A failed update only waits and tries again, then gives up and says so: the host keeps running
// its firmware. The waits double from TAVO_OTA_BACKOFF_S (5 s).
void backoff(int failures) {
    auto h = tavo_ota_hooks_get();
    // A negative setting becomes 0, meaning no wait; text that is not a number also gives 0.
    long base = std::strtol(tavo_config("TAVO_OTA_BACKOFF_S", "5").c_str(), nullptr, 10);
    if (base < 0) base = 0;
    // The shift is capped at 6 and the result at 600 s: with base 5, failures 1, 2, 3 wait 5, 10,
    // 20 s and failure 7 or later waits 5 << 6 = 320 s; with base 10 the cap gives 600 instead of
    // 640. Callers pass a count already raised to at least 1.
    const unsigned seconds = unsigned(std::min(base << std::min(failures - 1, 6), 600L));
    TAVO_LOGI("firmware update tries again in %u s", seconds);
    if (h.sleep)
        h.sleep(seconds);
    else
        tavo_startup_sleep(seconds);
}

void give_up(const std::string &why) {
    TAVO_LOGW("firmware update given up: %s", why.c_str());
    auto h = tavo_ota_hooks_get();
    // Without a failed hook the give-up is only logged.
    if (h.failed)
        h.failed(why);
    else
        TAVO_LOGW("no publisher: the failed firmware update is not announced");
}

// The package must fit under TAVO_OTA_MAX_BYTES and in the free space of the compress folder,
// leaving TAVO_OTA_RESERVE_BYTES to the rest of the data partition. "" or why not.
std::string space_check(long expected) {
    const long long max = std::strtoll(
        tavo_config("TAVO_OTA_MAX_BYTES", std::to_string(TAVO_OTA_MAX_BYTES_DEFAULT)).c_str(),
        nullptr, 10);
    // A limit of 0 or below switches the size limit off.
    if (max > 0 && expected > max)
        return "the package of " + std::to_string(expected) + " bytes is above the limit of " +
               std::to_string(max);
    const long long reserve = std::strtoll(
        tavo_config("TAVO_OTA_RESERVE_BYTES", std::to_string(TAVO_OTA_RESERVE_BYTES_DEFAULT))
            .c_str(),
        nullptr, 10);
    struct statvfs st {};
    if (statvfs(tavo_path(TAVO_OTA_COMPRESS_DIR).c_str(), &st) != 0)
        return std::string("free space unknown: ") + strerror(errno);
    // Free blocks for unprivileged use times the fragment size: 1000 blocks of 4096 bytes give
    // 4,096,000 bytes; a package of 4,000,000 with a reserve of 200,000 is then refused.
    const unsigned long long avail = (unsigned long long)st.f_bavail * st.f_frsize;
    // A negative reserve counts as 0.
    if ((unsigned long long)expected + (unsigned long long)std::max(reserve, 0LL) > avail)
        return "the package of " + std::to_string(expected) + " bytes does not fit in " +
               std::to_string(avail) + " free bytes";
    return "";
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Opening and writing failures both show in the stream state after close, so false covers
    // either.
    return static_cast<bool>(out);
}

// Empties the compress folder (plain files only; nothing outside it is ever followed).
void compress_dir_clear() {
    std::error_code ec;
    const std::string dir = tavo_path(TAVO_OTA_COMPRESS_DIR);
    // Created first so the folder exists on a first run; errors here and in the iteration are
    // ignored through the error codes.
    fs::create_directories(dir, ec);
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::error_code rm;
        fs::remove_all(e.path(), rm);
    }
}

long file_size_of(const std::string &path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    // -1 for a missing file or any other error.
    return ec ? -1 : static_cast<long>(n);
}

// ---- the header request

// Keeps the header lines of the last response (a redirect's headers are dropped).
size_t header_collect(char *data, size_t size, size_t nmemb, void *p) {
    auto *out = static_cast<std::string *>(p);
    size_t n = size * nmemb;
    std::string_view line(data, n);
    // A status line starts a new response, so headers gathered before it, for example a 302's, are
    // discarded and only the final response's remain.
    if (line.size() >= 5 && iequals(line.substr(0, 5), "HTTP/")) out->clear();
    out->append(line);
    return n;
}

// One body-less attempt, 60 s, HTTPS only; the caller's loop does the retrying. 0 is success, as
// tavo_ota reads it.
int head_request(const std::string &url, std::string *headers) {
    tavo_curl_class_s o;
    tavo_curl_url_load(&o, url.c_str(), url.size());
    o.timeout = 60;
    o.attempts_max = 1;
    o.https_only = 1;
    o.attr_aux.no_body = 1;
    o.header_get.func_header_get = header_collect;
    o.header_get.ptr_header_get = headers;
    headers->clear();
    return tavo_curl_get_request(&o);
}

// ---- the package transfer

struct download_sink {
    FILE *fp = nullptr;
    long offset = 0;  // where a ranged request asked to start, -1 = not ranged
    long status = 0;  // status of the response being received
    // Start offset from the current response's Content-Range, -1 when it has none.
    long range_start = -1;
    long limit = 0;          // the expected package size: more is refused
    long position = 0;       // bytes in the file after the last write
    bool checked = false;    // the first body byte of this response has been seen
    bool restarted = false;  // the file was emptied because the range was not honoured
    bool failed = false;
    // The tenth of the total last logged, so progress logs once per 10 %.
    int last_tenth = -1;
};

void truncate_file(download_sink *s) {
    // Buffered bytes are flushed first so they cannot land in the file after the truncation; the
    // seek puts the next write at 0.
    std::fflush(s->fp);
    if (ftruncate(fileno(s->fp), 0) != 0) s->failed = true;
    std::fseek(s->fp, 0, SEEK_SET);
}

size_t download_header(char *data, size_t size, size_t nmemb, void *p) {
    auto *s = static_cast<download_sink *>(p);
    size_t n = size * nmemb;
    std::string_view line(data, n);
    if (line.size() >= 5 && iequals(line.substr(0, 5), "HTTP/")) {
        // Each status line resets the per-response state so a redirect's values do not carry over;
        // "HTTP/1.1 206 Partial Content" gives status 206.
        s->status = 0;
        s->range_start = -1;
        s->checked = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos)
            s->status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "Content-Range")) {
        std::string v = lower(trim(line.substr(colon + 1)));
        long a = -1;
        // Lowercased first, so "Bytes 1000-4999/5000" also matches and gives range_start 1000.
        if (std::sscanf(v.c_str(), "bytes %ld-", &a) == 1) s->range_start = a;
    }
    return n;
}

size_t download_write(char *data, size_t size, size_t nmemb, void *p) {
    auto *s = static_cast<download_sink *>(p);
    // Returning less than the chunk size makes curl abort the transfer with a write error.
    if (!s->fp || s->failed) return 0;
    // Runs on the first body chunk of each response, when its status and range are known.
    if (!s->checked) {
        s->checked = true;
        s->position = s->offset >= 0 ? s->offset : 0;
        // Example with offset 1000: status 206 from 1000 appends at 1000; status 200 empties the
        // file and keeps the whole body from 0; status 206 from 0 empties the file and aborts,
        // since a part cannot be placed.
        if (s->offset >= 0 && !(s->status == 206 && s->range_start == s->offset)) {
            // Anything but the asked-for part: the file starts over.
            TAVO_LOGW("asked for bytes from %ld, got status %ld from %ld: the package starts over",
                      s->offset, s->status, s->range_start);
            truncate_file(s);
            s->restarted = true;
            s->position = 0;
            // A full body can be taken from its start; a part elsewhere cannot.
            if (s->status == 206) {
                s->failed = true;
                return 0;
            }
        }
    }
    // The file never grows past the expected size: with limit 5000 and position 4900, a 200-byte
    // chunk is refused.
    if (s->position + long(size * nmemb) > s->limit) {
        TAVO_LOGW("package larger than the %ld bytes announced: refused", s->limit);
        s->failed = true;
        return 0;
    }
    s->position += long(size * nmemb);
    size_t w = std::fwrite(data, size, nmemb, s->fp);
    if (w != nmemb) {
        TAVO_LOGW("package write failed: %s", strerror(errno));
        s->failed = true;
        return 0;
    }
    return size * nmemb;
}

int download_progress(void *p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto *s = static_cast<download_sink *>(p);
    if (dltotal <= 0) return 0;
    // Integer tenths: 2,500 of 10,000 bytes gives 2; an unknown total of 0 logs nothing. Returning
    // 0 lets the transfer go on.
    int tenth = static_cast<int>(dlnow * 10 / dltotal);
    if (tenth != s->last_tenth) {
        s->last_tenth = tenth;
        TAVO_LOGI("download ....%f", 100.0 * double(dlnow) / double(dltotal));
    }
    return 0;
}

}  // namespace

int ota_package_download(const std::string &url, long offset, long expected) {
    const std::string path = tavo_path(TAVO_OTA_PACKAGE_PATH);
    download_sink sink;
    // "a+" keeps the bytes already there and appends for a resume; "w+" empties the file for a
    // fresh download.
    sink.fp = std::fopen(path.c_str(), offset >= 0 ? "a+" : "w+");
    if (!sink.fp) {
        TAVO_LOGW("%s open failed: %s", path.c_str(), strerror(errno));
        return CURLE_WRITE_ERROR;
    }
    sink.offset = offset;
    sink.limit = expected;
    tavo_curl_class_s o;
    tavo_curl_url_load(&o, url.c_str(), url.size());
    // One attempt only: tavo_ota's loop does the retries. The two low-speed values abort a
    // transfer that stays too slow for too long.
    o.timeout = 120;
    o.attempts_max = 1;
    o.https_only = 1;
    o.attr_aux.limit_speed_low = 20;
    o.attr_aux.time_speed_low = 40;
    // An open-ended range, "1000-" asking for byte 1000 to the end.
    if (offset >= 0) o.attr_aux.range = std::to_string(offset) + "-";
    o.attr_aux.func_progress = download_progress;
    o.attr_aux.ptr_progress = &sink;
    o.header_get.func_header_get = download_header;
    o.header_get.ptr_header_get = &sink;
    o.get_config.func_write = download_write;
    o.get_config.ptr_write = &sink;
    int r = tavo_curl_get_request(&o);
    // A ranged request answered by anything but its part (416 included) leaves no stale prefix.
    if (offset >= 0 && !sink.restarted && !(sink.status == 206 && sink.range_start == offset) &&
        r != 0) {
        TAVO_LOGW("range from %ld not served (status %ld): the package starts over", offset,
                  sink.status);
        // The emptied file makes the next try's local size 0, so it asks again from byte 0.
        truncate_file(&sink);
    }
    // A failed close only changes the result when the transfer itself succeeded.
    if (std::fclose(sink.fp) != 0 && r == 0) return CURLE_WRITE_ERROR;
    if (r == 0 && sink.failed) return CURLE_WRITE_ERROR;
    if (r == 0) return 0;
    // A failed request with curl still reporting OK, such as an HTTP error status, is returned as
    // CURLE_HTTP_RETURNED_ERROR.
    return o.result != CURLE_OK ? o.result : CURLE_HTTP_RETURNED_ERROR;
}

namespace {

// Size and digest of the downloaded package. Empty when it is good, else the failure text.
std::string package_check(long expected) {
    const std::string path = tavo_path(TAVO_OTA_PACKAGE_PATH);
    long local = file_size_of(path);
    // These texts go into the failure logs unchanged.
    if (local < 0) return "the OTA package is download,but isn't existed!\n";
    // The size must equal the one in the URL exactly: 4999 bytes against 5000 fails before any
    // digest is computed.
    if (local != expected) {
        char text[128];
        std::snprintf(text, sizeof text, "ota_pack_localsize is %ld;ota_pack_size is %f\n", local,
                      double(expected));
        return text;
    }
    if (ota_package_digest_check() != 0) return "ota pack md5 verify failed\n";
    return {};
}

}  // namespace

// ---------------------------------------------------------------- seams

void tavo_ota_hooks_set(tavo_ota_hooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    // All hooks are replaced at once; tavo_ota_hooks_get hands out copies.
    g_hooks = std::move(hooks);
}

tavo_ota_hooks tavo_ota_hooks_get() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

// ---------------------------------------------------------------- the guard

bool tavo_ota_acquire() {
    bool expected = false;
    // Succeeds only when the flag was false; every later caller gets false until tavo_ota_release.
    return g_updating.compare_exchange_strong(expected, true);
}

void tavo_ota_release() {
    g_updating.store(false);
}

bool tavo_ota_busy() {
    return g_updating.load();
}

// ---------------------------------------------------------------- pieces

long ota_url_package_size(std::string_view url) {
    // Firmware comes over TLS only.
    if (lower(url.substr(0, 8)) != "https://") return -1;
    auto slash = url.rfind('/');
    if (slash == std::string_view::npos) return -1;
    std::string_view num = url.substr(slash + 1);
    // At most 12 digits, so the value stays below 10^12 and fits a long; a zero size becomes -1.
    if (num.empty() || num.size() > 12) return -1;
    long v = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v > 0 ? v : -1;
}

ota_header_info ota_header_parse(std::string_view headers) {
    ota_header_info info;
    // Lines are split on LF and trimmed of CR; lines without a colon, such as the status line, are
    // skipped.
    while (!headers.empty()) {
        auto nl = headers.find('\n');
        std::string_view line = headers.substr(0, nl);
        headers = nl == std::string_view::npos ? std::string_view{} : headers.substr(nl + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Accept-Ranges")) {
            if (iequals(value, "none")) {
                // Only an explicit "Accept-Ranges: none" clears resumable; its absence leaves the
                // struct's default.
                info.resumable = false;
                TAVO_LOGW("The http server don't support resume download !");
            }
        } else if (lower(line).find("filename") != std::string::npos &&
                   line.find(TAVO_OTA_PRODUCT) != std::string_view::npos) {
            info.package = true;
        } else if (iequals(name, "Md5")) {
            info.md5 = std::string(value);
        }
    }
    return info;
}

bool ota_md5_valid(std::string_view digest) {
    // Exactly 32 hexadecimal digits, in either case.
    return digest.size() == 32 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

int ota_md5_file_write(const std::string &digest) {
    if (!ota_md5_valid(digest)) return -1;
    // The line has md5sum's check-file form, "<lowercase digest>  <package path>", which
    // ota_package_digest_check reads back.
    return write_text(tavo_path(TAVO_OTA_MD5_PATH),
                      lower(digest) + "  " + tavo_path(TAVO_OTA_PACKAGE_PATH) + "\n")
               ? 0
               : -1;
}

int ota_package_digest_check() {
    std::ifstream in(tavo_path(TAVO_OTA_MD5_PATH));
    std::string line;
    if (!in || !std::getline(in, line)) {
        TAVO_LOGW("no digest file for the package");
        return -1;
    }
    std::string_view l = trim(line);
    std::string_view digest = l.substr(0, std::min<size_t>(32, l.size()));
    // The validity test runs first: a line shorter than 32 characters fails there, before the
    // substr calls at 32 and 34.
    if (!ota_md5_valid(digest) || l.substr(32, 2) != "  " ||
        l.substr(34) != tavo_path(TAVO_OTA_PACKAGE_PATH)) {
        TAVO_LOGW("the digest file does not name the package with a 32-digit digest");
        return -1;
    }
    auto actual = md5_compute_file_string(TAVO_OTA_PACKAGE_PATH);
    if (!actual) return -1;
    // Compared case-insensitively, so a server's uppercase digest matches a lowercase computed
    // one.
    if (!iequals(*actual, digest)) {
        TAVO_LOGW("package md5 %s, expected %.*s", lower(*actual).c_str(), int(digest.size()),
                  digest.data());
        return -1;
    }
    return 0;
}

int ota_installer_run() {
    TAVO_LOGI("starting the installer");
    // flock's -x, -n and -o take the lock exclusively without waiting and close it before running
    // the installer, so a second installer start fails at once while one runs. The exit status is
    // returned.
    return tavo_run_argv(
        {"flock", "-xno", tavo_path(TAVO_OTA_LOCK), tavo_path(TAVO_OTA_INSTALLER), "ota"});
}

void ota_failure_log(const std::string &text) {
    // The same text goes to both the error log and the operation log.
    tavo_record_log(TAVO_OTA_ERROR_LOG, text.c_str(), text.size());
    tavo_record_log(TAVO_OTA_OPER_LOG, text.c_str(), text.size());
}

// ---------------------------------------------------------------- the network update

void tavo_ota(const std::string &url) {
    const long expected = ota_url_package_size(url);
    if (expected <= 0) {
        TAVO_LOGW("url is error!");
        return;
    }
    // Emptied before the space check so old contents do not count against the free space.
    compress_dir_clear();
    if (std::string why = space_check(expected); !why.empty()) {
        ota_failure_log(why + "\n");
        give_up(why);
        return;
    }
    const std::string package = tavo_path(TAVO_OTA_PACKAGE_PATH);
    // Request, header and download failures share one count; failed size or digest checks keep
    // their own, each with the TAVO_OTA_RETRIES limit.
    int failures = 0, bad_checks = 0;
    for (;;) {
        std::string headers;
        std::string why;
        if (head_request(url, &headers) != 0) {
            why = "head request failed";
        } else {
            // The headers are kept on disk while the update runs and removed after a good package.
            write_text(tavo_path(TAVO_OTA_HEADER_PATH), headers);
            ota_header_info info = ota_header_parse(headers);
            if (!info.package)
                why = "the server offers no file named for this host";
            else if (!ota_md5_valid(info.md5))
                why = "the server's Md5 header is not 32 hex digits";
            else if (ota_md5_file_write(info.md5) != 0)
                why = "digest file not written";
            if (why.empty()) {
                long local = file_size_of(package);
                // Starts over when there is no file, the server refuses ranges or the file is
                // larger than expected; otherwise resumes: 3000 local bytes of 5000 ask for
                // "3000-".
                bool fresh = local < 0 || !info.resumable || local > expected;
                if (fresh) {
                    std::error_code ec;
                    fs::remove(package, ec);
                }
                int res = ota_package_download(url, fresh ? -1 : local, expected);
                if (res != 0) {
                    char text[64];
                    std::snprintf(text, sizeof text, "The res errcode is %d\n", res);
                    ota_failure_log(text);
                    if (++failures >= TAVO_OTA_RETRIES) {
                        ota_failure_log("ota failed retry more than 5 times in download\n");
                        give_up("download failed " + std::to_string(failures) + " times");
                        return;
                    }
                    backoff(failures);
                    continue;
                }
                std::string bad = package_check(expected);
                if (bad.empty()) {
                    TAVO_LOGI("Download ota pack successfully !!!");
                    std::error_code ec;
                    fs::remove(tavo_path(TAVO_OTA_HEADER_PATH), ec);
                    // The installer's status is only logged; the guard is released by the thread
                    // after tavo_ota returns.
                    int st = ota_installer_run();
                    if (st != 0) TAVO_LOGW("the installer ended with status %d", st);
                    return;
                }
                ota_failure_log("OTA pack downloaded error!");
                ota_failure_log(bad);
                // A package that failed its check is never resumed: the next try starts over.
                std::error_code ec;
                fs::remove(package, ec);
                if (++bad_checks >= TAVO_OTA_RETRIES) {
                    // After the last bad check the digest file goes too, so no stale digest is
                    // left behind.
                    fs::remove(tavo_path(TAVO_OTA_MD5_PATH), ec);
                    give_up("the package failed its check " + std::to_string(bad_checks) +
                            " times");
                    return;
                }
                backoff(bad_checks);
                continue;
            }
        }
        // Reached when the header request failed or the headers were unusable; counted with the
        // download failures.
        TAVO_LOGW("%s", why.c_str());
        if (++failures >= TAVO_OTA_RETRIES) {
            ota_failure_log("ota failed retry more than 5 times in head_curl\n");
            give_up(why);
            return;
        }
        backoff(failures);
    }
}

int tavo_ota_thread(const char *url) {
    if (!url) {
        TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", "url");
        // -2 for a null URL; -1 for a bad URL, an update already running or a thread that did not
        // start; 0 once the thread runs.
        return -2;
    }
    if (ota_url_package_size(url) <= 0) {
        TAVO_LOGW("url is error!");
        return -1;
    }
    if (!tavo_ota_acquire()) {
        TAVO_LOGW("It is upgrade now!!!!!!");
        TAVO_LOGW("will cancel this upgrade");
        return -1;
    }
    try {
        // The URL is copied into the thread because the caller's buffer may not outlive it.
        std::thread([copy = std::string(url)]() mutable {
            {
                std::string owned = std::move(copy);
                tavo_ota(owned);
            }
            // Released only after tavo_ota has returned, so a new update cannot overlap this one.
            tavo_ota_release();
        }).detach();
    } catch (const std::system_error &) {
        // std::thread throws when it cannot start; releasing the guard keeps later updates
        // possible.
        tavo_ota_release();
        TAVO_LOGW("ota thread not started");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- version check

std::string ota_firmware_server(std::string_view dispatch_host) {
    // "kf" is tested before "ts", so a host containing both gets the first server; each address
    // can be replaced through the configuration.
    if (dispatch_host.find("kf") != std::string_view::npos)
        return tavo_config("TAVO_FW_SERVER_DEV", "https://fw-dev.tavo-cloud.com");
    if (dispatch_host.find("ts") != std::string_view::npos)
        return tavo_config("TAVO_FW_SERVER_TEST", "https://fw-test.tavo-cloud.com");
    return tavo_config("TAVO_FW_SERVER", "https://fw.tavo-cloud.com");
}

std::optional<std::string> tavo_ota_version_check() {
    auto h = tavo_ota_hooks_get();
    std::string host = h.dispatch_host ? h.dispatch_host() : std::string(product_get_dis_host());
    std::string url = ota_firmware_server(host) + "/svr/wifiModule/Lastversion/" + TAVO_OTA_CODE;
    tavo_curl_body body;
    // The answer body is capped at 16 KiB.
    body.limit = 16 * 1024;
    tavo_curl_class_s o;
    tavo_curl_url_load(&o, url.c_str(), url.size());
    // The inbound event handler waits for this answer: short attempts.
    o.timeout = 10;
    o.attempts_max = 5;
    o.get_config.func_write = unvarnished_transmission;
    o.get_config.ptr_write = &body;
    o.get_config.func_rewind = unvarnished_rewind;
    if (tavo_curl_get_request(&o) != 0) return std::nullopt;
    // A body that is not JSON gives a null root; the lookups then return null and the type checks
    // below refuse it.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(body.data.c_str()),
                                                         &cJSON_Delete);
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(root.get(), "r");
    const cJSON *ver = cJSON_GetObjectItemCaseSensitive(root.get(), "ver");
    if (!cJSON_IsNumber(r) || !cJSON_IsString(ver)) {
        TAVO_LOGW("request of ota version  data is error");
        return std::nullopt;
    }
    if (r->valueint != 200) {
        TAVO_LOGW("r = %d", r->valueint);
        return std::nullopt;
    }
    std::string v = ver->valuestring;
    // Only a 4-character version is accepted: "1234" passes, "12345" does not.
    if (v.size() != 4) {
        TAVO_LOGW("version answer '%s' is not 4 characters", v.c_str());
        return std::nullopt;
    }
    return v;
}

// ---------------------------------------------------------------- start-up

int ota_package_verify() {
    const std::string package = tavo_path(TAVO_OTA_PACKAGE_PATH);
    std::error_code ec;
    // 0 when there is no package or it verifies, 1 when it was deleted.
    if (!fs::exists(package, ec)) return 0;
    if (ota_package_digest_check() == 0) {
        TAVO_LOGI("firmware package verified, kept for the installer");
        return 0;
    }
    TAVO_LOGW("firmware package does not verify: deleted");
    fs::remove(package, ec);
    // The digest file is removed with the package, so no digest remains without its package.
    fs::remove(tavo_path(TAVO_OTA_MD5_PATH), ec);
    return 1;
}
