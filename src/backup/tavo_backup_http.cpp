// Open-platform transfers: the archive upload (multipart, signed headers, three tries) and the
// download of a stored archive (one try).
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "backup/tavo_backup.h"
#include "backup/tavo_backup_internal.h"
#include "core/tavo_aes.h"
#include "core/tavo_clock.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "http/tavo_curl.h"

namespace fs = std::filesystem;
using namespace tavo_backup_detail;

namespace {

constexpr const char *kUploadAction = "installMaintainHostFileUpload";
constexpr const char *kDownloadAction = "installMaintainHostFileDownload";
// 4 MiB (4194304 bytes) left free on the restore file system during a download.
constexpr uint64_t kDownloadReserve = 4 * 1024 * 1024;

// The signed headers t, r and vc of one request over `encrypted`.
struct signature {
    std::string t, r, vc;
};

signature sign(const char *action, const std::string &encrypted) {
    signature s;
    // t is wall seconds times 1000 plus the monotonic milliseconds modulo 1000. For example, 1000
    // s and 123456 ms give "1000456".
    s.t = std::to_string(static_cast<long long>(tavo_clock_now()) * 1000 +
                         tavo_clock_mono_ms() % 1000);
    s.r = random_key_generate(6);
    // vc is the MD5 of the third key, action, t, r and the encrypted body, so a change to any of
    // them changes the signature.
    s.vc = md5_to_hex_string_small(std::string(TAVO_OP_THIRD_KEY) + action + s.t + s.r +
                                   encrypted);
    return s;
}

void load_headers(tavo_curl_class_s &req, const char *ctype, const char *action,
                  const signature &s) {
    const std::string c = std::string("Content-Type: ") + ctype;
    const std::string id = std::string("thirdId: ") + TAVO_OP_THIRD_ID;
    const std::string a = std::string("action: ") + action;
    const std::string t = "t: " + s.t, r = "r: " + s.r, vc = "vc: " + s.vc;
    // The final empty string closes the header list.
    curl_headers_load(&req, {c.c_str(), id.c_str(), a.c_str(), t.c_str(), r.c_str(), vc.c_str(), ""});
}

// Encrypts `body` (taken over) under the open-platform key and prepares `req` for `url` with the
// signed headers, one attempt and the transfer time-out; the HTTP status is checked by the
// caller. The encrypted body (it must outlive the request), or nullopt.
std::optional<std::string> open_platform_request(tavo_curl_class_s &req, const std::string &url,
                                                 cJSON *body, const char *ctype,
                                                 const char *action) {
    char *text = cJSON_PrintUnformatted(body);
    // The body is freed whether or not encryption works, so the caller must not touch it after
    // this call.
    cJSON_Delete(body);
    auto enc = text ? tavo_aes_encrypt_str(TAVO_OP_KEY, text) : std::nullopt;
    cJSON_free(text);
    if (!enc) {
        TAVO_LOGW("%s body not encrypted", action);
        return std::nullopt;
    }
    const signature s = sign(action, *enc);
    tavo_curl_url_load(&req, url.c_str(), url.size());
    load_headers(req, ctype, action, s);
    req.attr_aux.if_error = 1;
    req.timeout = TAVO_BACKUP_TRANSFER_S;
    // One attempt per request; the upload's retries are made by https_upload_host_gzfile around
    // upload_once.
    req.attempts_max = 1;
    return enc;
}

int upload_progress(void *, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    // thread_local, so the last step logged carries over to later uploads on the same thread.
    static thread_local int last = -1;
    if (ultotal <= 0) return 0;
    const double pct = 100.0 * double(ulnow) / double(ultotal);
    // The progress is logged only when its tens step changes: 37% is step 3, so at most eleven
    // lines per upload. Returning 0 lets curl go on.
    const int step = int(pct / 10);
    if (step != last) {
        last = step;
        TAVO_LOGI("Upload progress: %.2f%%", pct);
    }
    return 0;
}

// errorCode 0 and a result that decrypts to {"code": 0}.
bool upload_answer_ok(const std::string &body) {
    cJSON *j = cJSON_Parse(body.c_str());
    bool ok = false;
    const cJSON *err = j ? cJSON_GetObjectItemCaseSensitive(j, "errorCode") : nullptr;
    const cJSON *res = j ? cJSON_GetObjectItemCaseSensitive(j, "result") : nullptr;
    // Both errorCode and an encrypted result string must be present before anything is decrypted.
    if (!cJSON_IsNumber(err) || !cJSON_IsString(res)) {
        TAVO_LOGW("request of upload host data is error");
    } else if (err->valueint != 0) {
        TAVO_LOGW("request of upload host data is failed");
    } else {
        auto plain = tavo_aes_decrypt_str(TAVO_OP_KEY, res->valuestring);
        cJSON *r = plain ? cJSON_Parse(plain->c_str()) : nullptr;
        const cJSON *code = r ? cJSON_GetObjectItemCaseSensitive(r, "code") : nullptr;
        // Success needs the decrypted result to hold a numeric code of 0. A missing or
        // undecryptable result counts as failure.
        if (cJSON_IsNumber(code) && code->valueint == 0) {
            TAVO_LOGI("backup file upload successfully");
            ok = true;
        } else {
            TAVO_LOGW("request of upload host data is failed");
        }
        cJSON_Delete(r);
    }
    cJSON_Delete(j);
    return ok;
}

int upload_once(const std::string &url, const std::string &file) {
    cJSON *body = cJSON_CreateObject();
    // The signed, encrypted JSON carries only the host MAC; the archive travels as the separate
    // "file" form field.
    cJSON_AddStringToObject(body, "mac", product_get_host_mac_str());
    tavo_curl_class_s req;
    auto enc = open_platform_request(req, url, body, "multipart/form-data", kUploadAction);
    if (!enc) return -1;
    if (tavo_curl_form_add(&req, "data", *enc, false) != 0 ||
        tavo_curl_form_add(&req, "file", file, true) != 0) {
        TAVO_LOGW("upload form not made");
        return -1;
    }
    tavo_curl_body answer;
    req.get_config.func_write = unvarnished_transmission;
    req.get_config.ptr_write = &answer;
    req.get_config.func_rewind = unvarnished_rewind;
    req.attr_aux.func_progress = upload_progress;
    const int r = tavo_curl_post_request(&req);
    // The status is checked before r, so a non-200 answer is logged with its code even when curl
    // also reported an error.
    if (req.response_code != 200) {
        TAVO_LOGW("Failed to upload file. HTTP response code: %ld", req.response_code);
        return -1;
    }
    if (r != 0) return -1;
    return upload_answer_ok(answer.data) ? 0 : -1;
}

// Reads at most n bytes. The result is empty when the file cannot be opened or is empty.
std::string file_head(const std::string &path, size_t n) {
    std::string head(n, '\0');
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    head.resize(std::fread(head.data(), 1, n, f));
    std::fclose(f);
    return head;
}

}  // namespace

std::string tavo_open_platform_base(const char *env) {
    enum { DEV, TEST, PROD } which = PROD;
    // An explicit env other than "dev" or "test" means production.
    if (env) {
        if (std::strcmp(env, "dev") == 0)
            which = DEV;
        else if (std::strcmp(env, "test") == 0)
            which = TEST;
    } else {
        const char *host = product_get_dis_host();
        // Without env, the host name decides, and "kf" is tested before "ts". Each base URL comes
        // from its config key, with the given default.
        if (host && std::strstr(host, "kf"))
            which = DEV;
        else if (host && std::strstr(host, "ts"))
            which = TEST;
    }
    switch (which) {
    case DEV:
        return tavo_config("TAVO_OPEN_API_DEV", "https://dev-openapi.tavo.invalid/orvanteliApi");
    case TEST:
        return tavo_config("TAVO_OPEN_API_TEST", "https://test-openapi.tavo.invalid/orvanteliApi");
    default:
        return tavo_config("TAVO_OPEN_API", "https://openapi.tavo.invalid/orvanteliApi");
    }
}

int https_upload_host_gzfile(const char *path) {
    // -2 for a null path, -1 for a missing file or when every try failed.
    if (!path) return -2;
    const std::string file = tavo_path(path);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        TAVO_LOGW("backup.tar.gz file does not exist");
        return -1;
    }
    const std::string url = tavo_open_platform_base(nullptr) + "/api/host/file/hostUpload";
    auto h = hooks();
    for (int attempt = 1; attempt <= TAVO_BACKUP_UPLOAD_TRIES; ++attempt) {
        if (upload_once(url, file) == 0) return 0;
        // Waits 1 second after the first failed try, 2 after the second, and so on, with no wait
        // after the last try.
        if (attempt < TAVO_BACKUP_UPLOAD_TRIES) h.sleep(unsigned(attempt));
    }
    return -1;
}

int http_post_download_restore_file(int touch, std::string *name) {
    if (!name) return -2;
    const cloud_restore_data_t cloud = cloud_data();
    // touch == 1 takes the environment and MAC from the cloud's data; any other value uses this
    // host's defaults.
    const std::string base = tavo_open_platform_base(touch == 1 ? cloud.download_env : nullptr);
    const std::string url = base + "/api/host/file/hostDownload";
    char fname[64] = {};
    // The local name comes from the clock, whatever name the server uses.
    if (filename_backup_create(fname, sizeof fname) == 0) return -1;

    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "mac", touch == 1 ? cloud.hostMac : product_get_host_mac_str());
    cJSON_AddNumberToObject(body, "id", cloud.id);
    const std::string out = dir_of(TAVO_RESTORE_DIR) + "/" + fname;
    std::error_code ec;
    fs::create_directories(dir_of(TAVO_RESTORE_DIR), ec);

    int r;
    long code;
    {
        tavo_curl_class_s req;
        auto enc = open_platform_request(req, url, body, "text/plain", kDownloadAction);
        // Nothing has been written yet and the body is already freed, so this returns at once.
        if (!enc) return -1;
        // The encrypted text is the request body, and it stays alive until the request ends with
        // this block.
        req.post_config.ptr_fileDatas = enc->c_str();
        req.post_config.fileSizePost = long(enc->size());
        tavo_curl_file sink;
        sink.path = out;
        // A body that would fill the restore folder's file system fails instead.
        if (auto free = hooks().free_bytes(dir_of(TAVO_RESTORE_DIR)))
            sink.limit = *free > kDownloadReserve ? *free - kDownloadReserve : 1;
        req.get_config.func_write = tavo_curl_file_write;
        req.get_config.ptr_write = &sink;
        req.get_config.func_rewind = tavo_curl_file_rewind;  // truncated at every attempt
        r = tavo_curl_post_request(&req);
        code = req.response_code;
        // A refused or failed write, a failed close, or no file opened at all turns a curl success
        // into failure.
        if (sink.failed) r = -1;
        if (sink.fp) {
            if (std::fclose(sink.fp) != 0) r = -1;
            sink.fp = nullptr;
        } else if (r == 0) {
            r = -1;  // no body at all
        }
    }
    // The status is checked after the request block, and a non-200 code fails even with a body on
    // disk.
    if (code != 200) {
        TAVO_LOGW("Failed to download file. HTTP response code: %ld", code);
        r = -1;
    }
    // An error answer in place of the archive.
    if (r == 0) {
        // An error answer is JSON starting with "{" and holding errorCode. Only its first 4096
        // bytes are parsed.
        std::string head = file_head(out, 4096);
        cJSON *j = head.empty() || head[0] != '{' ? nullptr : cJSON_Parse(head.c_str());
        if (j && cJSON_GetObjectItemCaseSensitive(j, "errorCode")) {
            TAVO_LOGW("request of download host data is failed: %s", head.c_str());
            r = -1;
        }
        cJSON_Delete(j);
    }
    if (r != 0) {
        // A partial or error body is removed, so the restore folder keeps no unusable file.
        fs::remove(out, ec);
        return -1;
    }
    *name = fname;
    TAVO_LOGI("restore file %s downloaded", fname);
    return 0;
}
