/*
 * Runs HTTP GET and POST requests through a libcurl easy handle kept in a tavo_curl_class_s
 * record. perform clears the record's outputs and checks the URL host against the sandbox rule.
 * Then, for each attempt, it resets the handle and reapplies every option from the record through
 * set_common, so the record holds the request and the handle does not. Sockets are opened through
 * open_socket, which asks the address guard and marks a refusal in a per-attempt attempt_state;
 * that mark stops further retries. Body sinks for memory and files pair a write callback with a
 * rewind that perform calls before every attempt, so a retried transfer does not append a second
 * copy.
 */
#include "tavo_curl.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace {

// Guards curl_global_init, which both perform and tavo_curl_form_add run once per process before
// the first handle is made.
std::once_flag g_global_once;

// g_wait_mu guards g_post_wait, the replaceable pause before a POST, because
// tavo_curl_post_wait_set may run while requests are in flight.
std::mutex g_wait_mu;
std::function<void(std::chrono::milliseconds)> g_post_wait;

// Copies the hook under the lock and calls it outside, so a long wait does not block
// tavo_curl_post_wait_set; an empty hook falls back to a real one-second sleep.
void post_wait() {
    std::function<void(std::chrono::milliseconds)> w;
    {
        std::lock_guard lk(g_wait_mu);
        w = g_post_wait;
    }
    if (w)
        w(std::chrono::seconds(1));
    else
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A fresh one is made for every attempt and passed to open_socket as its callback data, so a
// refusal seen during curl_easy_perform can be read back afterwards.
struct attempt_state {
    bool refused = false;  // the address guard refused a socket: retrying cannot help
};

// Socket-open callback of every attempt. An address the guard rejects yields CURL_SOCKET_BAD,
// which makes libcurl fail that connection. Any other address gets a normal socket made with
// SOCK_CLOEXEC, so it is not inherited across an exec.
curl_socket_t open_socket(void *clientp, curlsocktype, struct curl_sockaddr *address) {
    auto *st = static_cast<attempt_state *>(clientp);
    if (!tavo_addr_allowed(&address->addr, address->addrlen)) {
        // Stays "?" in the log line when the family is neither IPv4 nor IPv6.
        char text[INET6_ADDRSTRLEN] = "?";
        if (address->family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&address->addr)->sin_addr, text,
                      sizeof text);
        else if (address->family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&address->addr)->sin6_addr, text,
                      sizeof text);
        TAVO_LOGW("refused to connect to %s: not a loopback address in the sandbox", text);
        st->refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Progress logger used when default_progress is set and no callback of the caller's is given. It
// reports download figures when a download total is known, else upload ones. It logs only when the
// completed tenth changes: with total 1000, now 250 gives tenth 2, and the next line comes at now
// 300.
int default_progress(void *, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow) {
    // Kept per thread, not per transfer, so a new transfer on the same thread logs as soon as its
    // tenth differs from the last one seen there.
    static thread_local int last = -1;
    curl_off_t total = dltotal ? dltotal : ultotal, now = dltotal ? dlnow : ulnow;
    // An unknown or zero total logs nothing and avoids dividing by zero; returning 0 lets the
    // transfer go on.
    if (total <= 0) return 0;
    int tenth = static_cast<int>(now * 10 / total);
    if (tenth != last) {
        last = tenth;
        TAVO_LOGI("transfer progress %.1f%%", 100.0 * double(now) / double(total));
    }
    return 0;
}

// In a sandbox the URL's host must be a loopback literal or "localhost", so no outside name is
// ever looked up.
bool url_host_allowed(const char *url) {
    // Outside a sandbox every host passes; the checks below run only when sandboxed.
    if (!tavo_sandboxed()) return true;
    CURLU *u = curl_url();
    if (!u) return false;
    bool ok = false;
    char *host = nullptr;
    // A URL libcurl cannot parse, or one without a host, leaves ok false and is refused.
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        std::string h = host;
        if (strcasecmp(h.c_str(), "localhost") == 0) {
            ok = true;
        } else if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
            in6_addr a6{};
            std::string inner = h.substr(1, h.size() - 2);
            if (inet_pton(AF_INET6, inner.c_str(), &a6) == 1) {
                sockaddr_in6 sa{};
                sa.sin6_family = AF_INET6;
                sa.sin6_addr = a6;
                ok = tavo_addr_allowed(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            }
        } else {
            // Anything else must parse as a dotted IPv4 literal; any other name fails inet_pton
            // and is refused without a look-up.
            in_addr a4{};
            if (inet_pton(AF_INET, h.c_str(), &a4) == 1) ok = tavo_ipv4_allowed(a4.s_addr);
        }
    }
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
}

// Results that mean the peer's certificate or the TLS trust setup was rejected; perform stops
// retrying on these.
bool verification_failed(CURLcode rc) {
    switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

// Applies the whole record to the handle. perform calls it after curl_easy_reset on every attempt,
// so any option the record leaves unset is back at libcurl's default each time.
void set_common(tavo_curl_class_s *o, const char *url, attempt_state *st) {
    CURL *c = o->easy;
    curl_easy_setopt(c, CURLOPT_URL, url);
    // The same scheme list bounds redirects, so with https_only a redirect to http fails instead
    // of being followed.
    const char *schemes = o->https_only == 1 ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, st);
    if (o->timeout >= 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, o->timeout);
    // Unless if_signal is 1, libcurl is told not to use signals, as requests may run on several
    // threads.
    if (o->if_signal != 1) curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (o->headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, o->headers);
    if (o->get_config.func_write)
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, o->get_config.func_write);
    if (o->get_config.ptr_write) curl_easy_setopt(c, CURLOPT_WRITEDATA, o->get_config.ptr_write);
    // A callback or data pointer of the caller's takes precedence over the built-in logger;
    // progress calls stay off when neither is set.
    if (o->attr_aux.func_progress || o->attr_aux.ptr_progress) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        if (o->attr_aux.func_progress)
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, o->attr_aux.func_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, o->attr_aux.ptr_progress);
    } else if (o->attr_aux.default_progress) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, default_progress);
    } else {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    }
    // By default an HTTP status of 400 or above fails the attempt, so it is retried; if_error 1
    // lets such a response count as success.
    if (o->attr_aux.if_error != 1) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    if (o->attr_aux.no_body == 1) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (o->attr_aux.limit_speed_low >= 0)
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, o->attr_aux.limit_speed_low);
    if (o->attr_aux.time_speed_low >= 0)
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o->attr_aux.time_speed_low);
    // A resume offset wins over a range string when both are set.
    if (o->attr_aux.index_resume >= 0)
        curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, curl_off_t(o->attr_aux.index_resume));
    else if (!o->attr_aux.range.empty())
        curl_easy_setopt(c, CURLOPT_RANGE, o->attr_aux.range.c_str());
    // The data pointer is set even when no header callback is given.
    if (o->header_get.func_header_get || o->header_get.ptr_header_get) {
        if (o->header_get.func_header_get)
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, o->header_get.func_header_get);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, o->header_get.ptr_header_get);
    }
    // TLS: always verified unless the operator turned it off explicitly.
    if (tavo_config("TAVO_TLS_INSECURE", "") == "1") {
        TAVO_LOGW("TLS verification is off (TAVO_TLS_INSECURE=1) for %s",
                  tavo_log_peer(url).c_str());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // The CA file is the request's own path first, then TAVO_CA_FILE; with neither, CAINFO
        // keeps libcurl's built-in bundle.
        std::string ca = o->ssl_config.path_verify.empty() ? tavo_config("TAVO_CA_FILE", "")
                                                           : o->ssl_config.path_verify;
        if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    }
}

// Shared body of GET and POST. Returns 0 on the first successful attempt and -1 otherwise;
// response_code, attempts and result describe the last attempt made.
int perform(tavo_curl_class_s *o, bool post) {
    if (!o) {
        TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", "object");
        return -1;
    }
    // Outputs are cleared before any check, so an early -1 leaves 0, 0 and CURLE_OK rather than
    // figures from an earlier call on the same record.
    o->response_code = 0;
    o->attempts = 0;
    o->result = CURLE_OK;
    const char *url = tavo_curl_url(o);
    if (!*url) {
        TAVO_LOGW("request without a URL");
        return -1;
    }
    if (!url_host_allowed(url)) {
        TAVO_LOGW("refused %s: only loopback hosts in the sandbox", tavo_log_peer(url).c_str());
        return -1;
    }
    std::call_once(g_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The handle stays on the record for later calls; tavo_curl_object_clean releases it.
    if (!o->easy) o->easy = curl_easy_init();
    if (!o->easy) {
        TAVO_LOGW("curl_easy_init failed");
        return -1;
    }
    // The pause runs once per POST, before the first attempt, not between retries.
    if (post) post_wait();
    char err[CURL_ERROR_SIZE];
    // attempts_max 3 gives 3 attempts; 0, a negative value or anything from 6 up gives
    // TAVO_CURL_ATTEMPTS.
    const int attempts = o->attempts_max > 0 && o->attempts_max < TAVO_CURL_ATTEMPTS
                             ? o->attempts_max
                             : TAVO_CURL_ATTEMPTS;
    // A failed attempt is repeated at once, with no pause in between.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        attempt_state st;
        curl_easy_reset(o->easy);
        set_common(o, url, &st);
        err[0] = '\0';
        // err lives on this stack frame, so it is registered for each attempt and unhooked again
        // right after perform.
        curl_easy_setopt(o->easy, CURLOPT_ERRORBUFFER, err);
        if (post) {
            curl_easy_setopt(o->easy, CURLOPT_POST, 1L);
            if (o->post_config.httpPost)
                curl_easy_setopt(o->easy, CURLOPT_MIMEPOST, o->post_config.httpPost);
            if (o->post_config.fileSizePost >= 0)
                curl_easy_setopt(o->easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 curl_off_t(o->post_config.fileSizePost));
            // A raw body takes the POSTFIELDS option. With neither a raw body nor a form, an empty
            // string is set, so the POST goes out with a zero-length body instead of libcurl
            // reading one through its read callback.
            if (o->post_config.ptr_fileDatas)
                curl_easy_setopt(o->easy, CURLOPT_POSTFIELDS, o->post_config.ptr_fileDatas);
            else if (!o->post_config.httpPost)
                curl_easy_setopt(o->easy, CURLOPT_POSTFIELDS, "");
        }
        // The sink starts over before each attempt, so a retry after a partial body does not
        // append to it.
        if (o->get_config.func_rewind) o->get_config.func_rewind(o->get_config.ptr_write);
        o->attempts = attempt;
        CURLcode rc = curl_easy_perform(o->easy);
        long code = 0;
        // The status is read even on failure, so a 404 under FAILONERROR still appears in
        // response_code and in the log line.
        curl_easy_getinfo(o->easy, CURLINFO_RESPONSE_CODE, &code);
        o->response_code = code;
        o->result = rc;
        curl_easy_setopt(o->easy, CURLOPT_ERRORBUFFER, nullptr);
        if (rc == CURLE_OK) return 0;
        TAVO_LOGW("curl_easy_perform() failed: %s (attempt %d of %d, HTTP %ld%s%s)",
                  curl_easy_strerror(rc), attempt, attempts, code, err[0] ? ": " : "", err);
        // A socket the address guard refused would be refused again, so no further attempt is
        // made.
        if (st.refused) break;
        if (verification_failed(rc)) {
            // A certificate that did not verify will not verify on the next try either.
            TAVO_LOGW("TLS verification failed: not retried");
            break;
        }
    }
    return -1;
}

}  // namespace

// Releases the handle, header list and form through tavo_curl_object_clean when the record goes
// out of scope.
tavo_curl_class_s::~tavo_curl_class_s() {
    tavo_curl_object_clean(this);
}

// Only resets fields: a header list, form or handle still held is dropped, not freed. Callers
// whose record holds any of them use tavo_curl_object_clean instead. https_only keeps its value.
int tavo_curl_object_deinit(tavo_curl_class_s *o) {
    if (!o) return -1;
    std::memset(o->url, 0, sizeof o->url);
    o->url_ptr.clear();
    o->url_len = 0;
    o->timeout = -1;
    o->attempts_max = 0;
    o->if_signal = 0;
    o->headers = nullptr;
    o->attr_aux.if_error = 0;
    o->attr_aux.no_body = 0;
    o->attr_aux.func_progress = nullptr;
    o->attr_aux.ptr_progress = nullptr;
    o->attr_aux.default_progress = 0;
    o->attr_aux.index_resume = -1;
    o->attr_aux.range.clear();
    o->attr_aux.limit_speed_low = -1;
    o->attr_aux.time_speed_low = -1;
    o->header_get.func_header_get = nullptr;
    o->header_get.ptr_header_get = nullptr;
    o->ssl_config.path_verify.clear();
    o->post_config.httpPost = nullptr;
    o->post_config.fileSizePost = -1;
    o->post_config.ptr_fileDatas = nullptr;
    o->get_config.func_write = nullptr;
    o->get_config.ptr_write = nullptr;
    o->get_config.func_rewind = nullptr;
    o->response_code = 0;
    o->attempts = 0;
    o->result = CURLE_OK;
    o->easy = nullptr;
    return 0;
}

// Frees the owned libcurl objects, then resets every field through deinit so the record can
// describe a new request.
int tavo_curl_object_clean(tavo_curl_class_s *o) {
    if (!o) return -1;
    if (o->headers) curl_slist_free_all(o->headers);
    if (o->post_config.httpPost) curl_mime_free(o->post_config.httpPost);
    if (o->easy) curl_easy_cleanup(o->easy);
    // Swapping with an empty string also gives back the heap buffer, which clear() would keep.
    std::string().swap(o->url_ptr);
    return tavo_curl_object_deinit(o);
}

// strnlen stops at the first NUL, so url_len is only an upper bound. A URL of up to 127 characters
// goes into the zeroed inline buffer, leaving room for its terminator; 128 or more goes to
// url_ptr.
int tavo_curl_url_load(tavo_curl_class_s *o, const char *url, size_t url_len) {
    if (!o || !url) return -1;
    url_len = strnlen(url, url_len);
    std::memset(o->url, 0, sizeof o->url);
    o->url_ptr.clear();
    if (url_len < TAVO_CURL_URL_INLINE)
        std::memcpy(o->url, url, url_len);
    else
        o->url_ptr.assign(url, url_len);
    o->url_len = url_len;
    return 0;
}

// url_ptr is non-empty only for a long URL. A record with no URL loaded therefore yields the
// zeroed inline buffer, an empty string, which perform refuses.
const char *tavo_curl_url(const tavo_curl_class_s *o) {
    return o->url_ptr.empty() ? o->url : o->url_ptr.c_str();
}

// Headers are appended to whatever list the record already holds. A null or empty entry ends the
// loop early, and if an append fails, the headers added before it stay in place.
int curl_headers_load(tavo_curl_class_s *o, std::initializer_list<const char *> headers) {
    if (!o) return -1;
    for (const char *h : headers) {
        if (!h || !*h) break;
        curl_slist *n = curl_slist_append(o->headers, h);
        if (!n) {
            TAVO_LOGW("header list append failed");
            return -1;
        }
        o->headers = n;
    }
    return 0;
}

// Creates the handle first if needed, since curl_mime_init ties the form to a handle. Each call
// adds one part to the same form; with is_file the value is a path and the part's data comes from
// that file.
int tavo_curl_form_add(tavo_curl_class_s *o, const char *name, std::string_view value,
                       bool is_file) {
    if (!o || !name) return -1;
    std::call_once(g_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!o->easy) o->easy = curl_easy_init();
    if (!o->easy) return -1;
    if (!o->post_config.httpPost) o->post_config.httpPost = curl_mime_init(o->easy);
    if (!o->post_config.httpPost) return -1;
    curl_mimepart *part = curl_mime_addpart(o->post_config.httpPost);
    if (!part || curl_mime_name(part, name) != CURLE_OK) return -1;
    CURLcode rc = is_file ? curl_mime_filedata(part, std::string(value).c_str())
                          : curl_mime_data(part, value.data(), value.size());
    return rc == CURLE_OK ? 0 : -1;
}

int tavo_curl_get_request(tavo_curl_class_s *o) {
    return perform(o, false);
}

int tavo_curl_post_request(tavo_curl_class_s *o) {
    return perform(o, true);
}

// Returning fewer bytes than offered makes libcurl stop the transfer with a write error, which
// perform logs and retries. With the 1 MiB default, 1,048,000 bytes held plus a 1,000-byte chunk
// makes 1,049,000, which is over 1,048,576, so the chunk is refused.
size_t unvarnished_transmission(char *data, size_t size, size_t nmemb, void *p) {
    auto *body = static_cast<tavo_curl_body *>(p);
    size_t n = size * nmemb;
    if (!body) return 0;
    if (body->data.size() + n > body->limit) {
        TAVO_LOGW("response body larger than %zu bytes: refused", body->limit);
        return 0;
    }
    body->data.append(data, n);
    return n;
}

// Clearing the string lets a retry collect the body from its start.
void unvarnished_rewind(void *p) {
    if (p) static_cast<tavo_curl_body *>(p)->data.clear();
}

tavo_curl_file::~tavo_curl_file() {
    if (fp) std::fclose(fp);
}

// Opens the file on the first chunk if no rewind has opened it yet. Once failed is set, every
// later chunk of that attempt is refused until the next rewind clears it. A limit of 0 means no
// bound.
size_t tavo_curl_file_write(char *data, size_t size, size_t nmemb, void *p) {
    auto *f = static_cast<tavo_curl_file *>(p);
    if (!f || f->failed) return 0;
    if (!f->fp) tavo_curl_file_rewind(f);
    if (!f->fp) return 0;
    if (f->limit && f->written + size * nmemb > f->limit) {
        TAVO_LOGW("%s: body larger than %llu bytes refused", f->path.c_str(),
                  (unsigned long long)f->limit);
        f->failed = true;
        return 0;
    }
    // fwrite counts whole items, so a count short of nmemb means part of the chunk was not
    // written.
    size_t n = std::fwrite(data, size, nmemb, f->fp);
    if (n != nmemb) {
        TAVO_LOGW("%s write failed: %s", f->path.c_str(), strerror(errno));
        f->failed = true;
        return 0;
    }
    f->written += size * nmemb;
    return size * nmemb;
}

// Closes any open file and reopens it with "wb", which truncates whatever an earlier attempt
// wrote. An open failure sets failed, so the write callback refuses the body.
void tavo_curl_file_rewind(void *p) {
    auto *f = static_cast<tavo_curl_file *>(p);
    if (!f) return;
    if (f->fp) std::fclose(f->fp);
    f->failed = false;
    f->written = 0;
    f->fp = std::fopen(f->path.c_str(), "wb");
    if (!f->fp) {
        TAVO_LOGW("%s open failed: %s", f->path.c_str(), strerror(errno));
        f->failed = true;
    }
}

namespace {

// Builds a one-off record on the stack, whose destructor frees the handle on return. out and
// post_body are read during the call, so both must stay valid until it returns.
int data_request(const char *url, const char *post_body, tavo_curl_body *out, long timeout,
                 bool post) {
    if (!url || !out) return -1;
    tavo_curl_class_s o;
    tavo_curl_url_load(&o, url, std::strlen(url));
    o.timeout = timeout;
    o.get_config.func_write = unvarnished_transmission;
    o.get_config.ptr_write = out;
    o.get_config.func_rewind = unvarnished_rewind;
    // A null post_body makes perform send an empty POST body.
    o.post_config.ptr_fileDatas = post_body;
    return post ? tavo_curl_post_request(&o) : tavo_curl_get_request(&o);
}

}  // namespace

int tavo_curl_data_get(const char *url, tavo_curl_body *out, long timeout) {
    return data_request(url, nullptr, out, timeout, false);
}

int tavo_curl_data_post(const char *url, const char *post_body, tavo_curl_body *out, long timeout) {
    return data_request(url, post_body, out, timeout, true);
}

// Downloads into a file that is created or truncated at each attempt. Returns -1 when the request
// fails, when closing the file fails, or when the file for an empty body cannot be made.
int tavo_curl_download_file(const char *url, const char *path, long timeout, uint64_t limit) {
    if (!url || !path) return -1;
    tavo_curl_file file;
    file.path = tavo_path(path);
    file.limit = limit;
    tavo_curl_class_s o;
    tavo_curl_url_load(&o, url, std::strlen(url));
    o.timeout = timeout;
    // an https URL is never answered over anything else
    o.https_only = strncasecmp(url, "https://", 8) == 0 ? 1 : 0;
    o.get_config.func_write = tavo_curl_file_write;
    o.get_config.ptr_write = &file;
    o.get_config.func_rewind = tavo_curl_file_rewind;
    int r = tavo_curl_get_request(&o);
    // The file is closed here rather than by file's destructor, so a failing fclose turns the
    // result into -1.
    if (file.fp) {
        if (std::fclose(file.fp) != 0) r = -1;
        file.fp = nullptr;
    } else if (r == 0) {
        // an empty body still leaves an (empty) file
        tavo_curl_file_rewind(&file);
        // A file that cannot be created fails the download even though the transfer itself
        // succeeded.
        if (!file.fp) return -1;
        std::fclose(file.fp);
        file.fp = nullptr;
    }
    return r;
}

// Replaces the pause perform runs before a POST; an empty function brings back the one-second
// sleep.
void tavo_curl_post_wait_set(std::function<void(std::chrono::milliseconds)> wait) {
    std::lock_guard lk(g_wait_mu);
    g_post_wait = std::move(wait);
}
