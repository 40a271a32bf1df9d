// The HTTP request object: one GET or POST through libcurl, described by a record the caller
// fills instead of setting libcurl options itself.
//
// Every request:
//  - speaks only http and https (also after a redirect);
//  - verifies TLS peers and host names against the CA file of the request, else TAVO_CA_FILE,
//    else the system bundle; only TAVO_TLS_INSECURE=1 turns verification off, with a W line at
//    each use;
//  - opens its sockets through the platform's address guard: in a sandbox a URL whose host is
//    not a loopback address or "localhost" is refused before any name look-up, and a socket to a
//    non-loopback address is refused when it is opened;
//  - is performed once and repeated up to 5 more times while it fails; a POST waits 1 s first.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

inline constexpr int TAVO_CURL_ATTEMPTS = 6;
// Longest URL kept in the record itself; longer ones go to a heap copy.
inline constexpr size_t TAVO_CURL_URL_INLINE = 128;
// Default bound of a body collected in memory.
inline constexpr size_t TAVO_CURL_BODY_LIMIT = 1024 * 1024;

// Called before every attempt with the `ptr_write` of the request, so a sink that collects the
// body (a text, a file) can start again instead of appending a second copy.
using tavo_curl_rewind_fn = void (*)(void *ptr_write);

struct tavo_curl_class_s {
    char url[TAVO_CURL_URL_INLINE] = {};
    std::string url_ptr;  // used instead of `url` when the URL is longer than 127 characters
    size_t url_len = 0;
    long timeout = -1;   // seconds for the whole transfer, -1 = none
    int if_signal = 0;   // 1 = libcurl may use signals
    int https_only = 0;  // 1 = no other scheme is spoken, redirects included
    curl_slist *headers = nullptr;

    struct {
        int if_error = 0;  // 1 = an HTTP error status does not fail the request
        int no_body = 0;   // 1 = headers only (HEAD)
        curl_xferinfo_callback func_progress = nullptr;
        void *ptr_progress = nullptr;
        int default_progress = 0;
        long index_resume = -1;  // resume offset, -1 = none
        std::string range;       // byte range ("100-"), empty = none
        long limit_speed_low = -1;
        long time_speed_low = -1;
    } attr_aux;

    struct {
        curl_write_callback func_header_get = nullptr;
        void *ptr_header_get = nullptr;
    } header_get;

    struct {
        std::string path_verify;  // CA file of this request; empty = the configured one
    } ssl_config;

    struct {
        curl_mime *httpPost = nullptr;  // multipart form, owned
        long fileSizePost = -1;
        const char *ptr_fileDatas = nullptr;  // raw body, the caller's
    } post_config;

    struct {
        curl_write_callback func_write = nullptr;
        void *ptr_write = nullptr;
        tavo_curl_rewind_fn func_rewind = nullptr;
    } get_config;

    // Attempts one perform may make, 1..TAVO_CURL_ATTEMPTS; 0 = TAVO_CURL_ATTEMPTS. Callers with
    // their own retry policy (the open-platform transfers) ask for one.
    int attempts_max = 0;

    // Filled by the last perform: HTTP status of the last attempt (0 when none), attempts made,
    // libcurl's result of the last attempt.
    long response_code = 0;
    int attempts = 0;
    CURLcode result = CURLE_OK;

    CURL *easy = nullptr;  // made on first use, owned

    tavo_curl_class_s() = default;
    ~tavo_curl_class_s();
    tavo_curl_class_s(const tavo_curl_class_s &) = delete;
    tavo_curl_class_s &operator=(const tavo_curl_class_s &) = delete;
};

// Sets every field to its unset value without releasing anything. -1 for a null object.
int tavo_curl_object_deinit(tavo_curl_class_s *object);
// Releases what the object owns (URL copy, header list, form, handle), then deinit.
int tavo_curl_object_clean(tavo_curl_class_s *object);
// Stores the first `url_len` characters of `url`. 0, -1 for null arguments.
int tavo_curl_url_load(tavo_curl_class_s *object, const char *url, size_t url_len);
// The URL the request will use.
const char *tavo_curl_url(const tavo_curl_class_s *object);
// Appends each header up to the first empty entry. 0, or -1 for a null object.
int curl_headers_load(tavo_curl_class_s *object, std::initializer_list<const char *> headers);
// Adds a part to the multipart form: a text value, or with `is_file` the file at `value`.
int tavo_curl_form_add(tavo_curl_class_s *object, const char *name, std::string_view value,
                       bool is_file);

// 0 as soon as one attempt succeeds; -1 when every attempt failed, when the URL is missing or
// refused by the sandbox guard (no attempt is made then).
int tavo_curl_get_request(tavo_curl_class_s *object);
int tavo_curl_post_request(tavo_curl_class_s *object);

// ---- body sinks

// A body collected in memory: every chunk is appended until `limit`; a body beyond it fails the
// attempt (W line) instead of being cut silently.
struct tavo_curl_body {
    std::string data;
    size_t limit = TAVO_CURL_BODY_LIMIT;
};
// Write callback for a tavo_curl_body (ptr_write) and its rewind.
size_t unvarnished_transmission(char *data, size_t size, size_t nmemb, void *body);
void unvarnished_rewind(void *body);

// A body written to a file, truncated at the start of every attempt. A body longer than `limit`
// bytes (0: no limit) fails the attempt, so a wrong URL cannot fill the flash.
struct tavo_curl_file {
    std::string path;  // as given; the caller maps platform paths
    FILE *fp = nullptr;
    bool failed = false;
    uint64_t limit = 0;
    uint64_t written = 0;
    ~tavo_curl_file();
};
size_t tavo_curl_file_write(char *data, size_t size, size_t nmemb, void *file);
void tavo_curl_file_rewind(void *file);

// Shortcuts: GET or POST (`post_body` as the raw body) of `url` into `out`. 0 or -1.
int tavo_curl_data_get(const char *url, tavo_curl_body *out, long timeout = -1);
int tavo_curl_data_post(const char *url, const char *post_body, tavo_curl_body *out,
                        long timeout = -1);
// GET `url` into the file `path` (a platform path), at most `limit` bytes (0: any size). 0, or -1
// (the file may hold a partial body).
int tavo_curl_download_file(const char *url, const char *path, long timeout = -1,
                            uint64_t limit = 0);

// The pause before a POST (1 s). Tests replace it; null restores the real sleep.
void tavo_curl_post_wait_set(std::function<void(std::chrono::milliseconds)> wait);
