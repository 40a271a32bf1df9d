#include "tavo_flash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "tavo_command.h"
#include "tavo_log.h"
#include "tavo_platform.h"

namespace {

constexpr const char *kDataDir = "/data/homeassistant/data/";
constexpr const char *kParamsName = "tavo_params.json";
constexpr const char *kBackupName = "params_file_bk";
constexpr const char *kEtcBackup = "/usr/local/etc/tavo_params_bk.json";
constexpr const char *kMacName = "MACFile.config";
constexpr int kBackupSlots = 10;
// One byte more than the largest valid text, so an oversized file is recognised as such.
constexpr size_t kReadLimit = TAVO_PARAMS_MAX_TEXT + 1;

// Serialises every load, save, erase and backup of the parameter file within the process.
std::mutex g_lock;

std::mutex g_hook_mu;
std::function<void()> g_reset_hook;

std::string data_dir() {
    return tavo_path(kDataDir);
}
std::string params_path() {
    return data_dir() + kParamsName;
}
std::string backup_path(int i) {
    return data_dir() + kBackupName + "_" + std::to_string(i);
}
std::string etc_backup_path() {
    return tavo_path(kEtcBackup);
}

struct JsonDeleter {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;
struct JsonTextDeleter {
    void operator()(char *p) const { cJSON_free(p); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close (which may flush) succeeded.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// What a stored file holds: at most kReadLimit bytes of it.
struct Stored {
    bool exists = false;
    bool read_error = false;
    std::string text;
};

Stored read_stored(const std::string &path, size_t limit = kReadLimit) {
    Stored s;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        s.exists = errno != ENOENT && errno != ENOTDIR;
        s.read_error = s.exists;
        return s;
    }
    s.exists = true;
    char buf[4096];
    while (s.text.size() < limit) {
        size_t want = std::min(sizeof buf, limit - s.text.size());
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s.read_error = true;
            break;
        }
        if (n == 0) break;
        s.text.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// The parsed object when `text` is an intact parameter text: within the size limit, one JSON
// object and nothing but white space after it.
Json parse_object(const std::string &text) {
    if (text.empty() || text.size() > static_cast<size_t>(TAVO_PARAMS_MAX_TEXT) ||
        text.find('\0') != std::string::npos)
        return nullptr;
    Json j(cJSON_ParseWithOpts(text.c_str(), nullptr, 1));
    if (!j || !cJSON_IsObject(j.get())) return nullptr;
    return j;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string dir_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The fixed temporary name used under the store's lock; a crash leaves at most this one file.
std::string temp_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "." + path + ".tmp";
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
}

void fsync_dir(const std::string &dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Flushes `tmp` and renames it over `path`; the temporary is removed when that fails.
bool commit_temp(const std::string &tmp, const std::string &path) {
    {
        UniqueFd fd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    fsync_dir(dir_of(path));
    return true;
}

enum class WriteResult { ok, open_fail, write_fail };

// Replaces `path` by `text` so that the file holds either the old or the new text at any moment,
// also across a crash. `unique_temp` picks a fresh temporary name for callers outside the lock.
WriteResult write_atomic(const std::string &path, std::string_view text, bool unique_temp) {
    std::string tmp = temp_of(path);
    int raw;
    if (unique_temp) {
        tmp += ".XXXXXX";
        raw = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (raw >= 0) ::fchmod(raw, 0600);
    } else {
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    UniqueFd fd(raw);
    if (fd.get() < 0) return WriteResult::open_fail;
    // errno of the first failing step is kept for the caller's W line.
    int err = 0;
    bool ok = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    if (!ok) err = errno;
    if (!fd.close() && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
        return WriteResult::write_fail;
    }
    fsync_dir(dir_of(path));
    return WriteResult::ok;
}

// Copies a text that is known to parse to the eleven backups, each replaced atomically, so a
// crash in the middle leaves every backup either at the previous or at the new state.
int backup_locked(const std::string &text) {
    int rc = 0;
    auto copy = [&](const std::string &dest) {
        if (write_atomic(dest, text, false) != WriteResult::ok) {
            TAVO_LOGW("%s backup write fail! (%s)", dest.c_str(), strerror(errno));
            rc = -1;
        }
    };
    for (int i = 0; i < kBackupSlots; ++i) copy(backup_path(i));
    copy(etc_backup_path());
    return rc;
}

// Entries of `dir` whose name contains `part`, as "ls | grep | wc -l" counts them (no dot files).
int count_entries(const std::string &dir, const char *part) {
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return 0;
    int n = 0;
    while (const dirent *e = ::readdir(d.get()))
        if (e->d_name[0] != '.' && std::strstr(e->d_name, part)) ++n;
    return n;
}

// Puts the backup `bk` in place of `target`. The copy goes to a temporary file first and replaces
// the target only when it parses, so a failed copy never costs the text that was there.
bool restore_from(const std::string &bk, const std::string &target, bool log_command) {
    std::string tmp = temp_of(target);
    int rc = tavo_run_argv({"cp", bk, tmp});
    if (log_command) {
        std::string shown = "cp  " + bk + " " + target;
        TAVO_LOGI("%s", shown.c_str());
    }
    // a backup from an older build may be world-readable: the copy is the host's alone
    if (rc == 0) ::chmod(tmp.c_str(), 0600);
    if (rc != 0 || !parse_object(read_stored(tmp).text)) {
        TAVO_LOGW("restore of %s from %s failed", target.c_str(), bk.c_str());
        ::unlink(tmp.c_str());
        return false;
    }
    return commit_temp(tmp, target);
}

// A broken parameter text with no intact backup would refuse every later save for ever. It is
// moved aside under a time-stamped ".broken" name, kept for inspection, and an empty file takes
// its place, so the next save starts a fresh object.
bool set_aside_locked(const std::string &path) {
    time_t now = std::time(nullptr) + 28800;
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string aside = path + ".broken-" + stamp;
    for (int n = 1; file_exists(aside); ++n)
        aside = path + ".broken-" + stamp + "-" + std::to_string(n);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        TAVO_LOGE("%s holds no intact json object and no backup does; moving it aside failed: %s",
                  path.c_str(), strerror(errno));
        return false;
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    fsync_dir(dir_of(path));
    TAVO_LOGE(
        "%s holds no intact json object and no backup does: moved aside to %s, starting a "
        "fresh file",
        path.c_str(), aside.c_str());
    return true;
}

// Loads the parameter object under the lock for a reader. A text that is there but broken is
// restored from the first intact backup once.
Json load_object_locked(const char *key) {
    const std::string path = params_path();
    for (bool restored = false;; restored = true) {
        Stored s = read_stored(path);
        if (s.read_error || s.text.empty()) {
            TAVO_LOGW("%s key read is fail from %s", key, kParamsName);
            return nullptr;
        }
        if (Json root = parse_object(s.text)) return root;
        TAVO_LOGW("the tavo_config file haven't json data (%zu bytes)", s.text.size());
        if (restored) return nullptr;
        TAVO_LOGW("'%s' file is error ,cover it by backup file!", path.c_str());
        std::string bk;
        if (get_backup_right_file_name(&bk) != 0) {
            set_aside_locked(path);
            return nullptr;
        }
        if (!restore_from(bk, path, true)) return nullptr;
    }
}

// The object a save starts from. A broken text is never the base of a save: it is restored from
// the first intact backup once; with no intact backup it is set aside and the save starts a
// fresh object, as it does for a missing or empty file. A backup that exists but cannot be put in
// place refuses the save, so the good settings are not written over.
Json save_base_locked(const char *key) {
    const std::string path = params_path();
    for (bool restored = false;; restored = true) {
        Stored s = read_stored(path);
        if (s.read_error) {
            TAVO_LOGW("%s key read is fail form %s", key, kParamsName);
            return nullptr;
        }
        if (!s.text.empty()) {
            TAVO_LOGI("read file text of %zu bytes", s.text.size());
            if (Json root = parse_object(s.text)) return root;
        }
        TAVO_LOGW("Non-legitimate file, possibly corrupted or first-time use");
        if (!restored) {
            std::string bk;
            if (get_backup_right_file_name(&bk) == 0) {
                if (restore_from(bk, path, true)) continue;
                TAVO_LOGW("%s key save refused: %s could not be restored", key, kParamsName);
                return nullptr;
            }
            if (s.text.empty() || set_aside_locked(path)) {
                TAVO_LOGI("first-time use the parameter file");
                Json root(cJSON_CreateObject());
                if (!root || !cJSON_AddStringToObject(root.get(), "t", "params")) TAVO_NO_MEM(64);
                return root;
            }
        }
        TAVO_LOGW("%s key save refused: %s holds no intact json object", key, kParamsName);
        return nullptr;
    }
}

// Copies a stored member into the caller's destination of `len` bytes.
int copy_out(const char *key, const cJSON *item, void *value, int len) {
    if (cJSON_IsString(item)) {
        size_t n = std::strlen(item->valuestring);
        if (len <= 0 || n > static_cast<size_t>(len - 1)) {
            TAVO_LOGW("%s key value has %zu characters, the destination holds %d", key, n,
                      len > 0 ? len - 1 : 0);
            return -1;
        }
        std::memcpy(value, item->valuestring, n + 1);
        return 0;
    }
    if (cJSON_IsNumber(item)) {
        double d = item->valuedouble;
        if (len == 2 && d >= -32768.0 && d <= 65535.0) {
            auto v = static_cast<uint16_t>(static_cast<int32_t>(d));
            std::memcpy(value, &v, sizeof v);
            return 0;
        }
        if (len >= 4 && d >= -2147483648.0 && d <= 4294967295.0) {
            auto v = static_cast<uint32_t>(static_cast<int64_t>(d));
            std::memcpy(value, &v, sizeof v);
            return 0;
        }
        TAVO_LOGW("%s key number %.0f does not fit %d bytes", key, d, len);
        return -1;
    }
    return 0;  // other kinds leave the destination as it is
}

void run_logged(const std::string &cmd) {
    TAVO_LOGI("system(%s)", cmd.c_str());
    tavo_executeCommand_nonret(cmd);
}

// The wired MAC as 12 lowercase hex digits, or an empty text.
std::string read_wired_mac() {
    auto out = tavo_executeCommand("ifconfig eth0 | grep 'HWaddr' | awk '{ print $5}'");
    if (!out) {
        TAVO_LOGW("f_ifconfig file popen is fail!");
        return {};
    }
    std::string text = out->substr(0, 18);
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    TAVO_LOGI("HWaddr ->%s", text.c_str());
    unsigned b[6];
    char tail;
    if (std::sscanf(text.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x%c", &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &tail) != 6)
        return {};
    char mac[13];
    std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return mac;
}

}  // namespace

int tavo_flash_init() {
    int failures = 0;
    while (tavo_mac_file_verify() != 0) {
        TAVO_LOGW("tavo_mac_file_verify() failed,reboot");
        if (++failures == 5) tavo_executeCommand_nonret("reboot");
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return tavo_params_config_file_comfirm();
}

int tavo_mac_file_verify() {
    const std::string dir = data_dir();
    if (!file_exists(dir)) {
        TAVO_LOGW("haven't %s file,create now!", dir.c_str());
        tavo_executeCommand_nonret("mkdir " + tavo_shell_quote(dir));
    }
    const std::string path = dir + kMacName;
    struct stat st;
    // An empty file holds no identity yet (a creation cut short), so it is made again.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return 0;

    std::string cmd = "touch " + tavo_shell_quote(path);
    tavo_executeCommand_nonret(cmd);
    if (!file_exists(path)) {
        TAVO_LOGW("%s failed,will reboot now!!!!!", cmd.c_str());
        return -1;
    }
    std::string mac = read_wired_mac();
    if (mac.size() != 12) {
        TAVO_LOGW("get mac  failed!!!!!!!!!!!!!!!!!!");
        return -1;
    }
    std::random_device rd;
    int n = std::uniform_int_distribution<int>(0, 9999)(rd);
    TAVO_LOGI("random_key %d", n);
    const char *zeros = n <= 9 ? "000" : n < 100 ? "00" : n < 1000 ? "0" : "";
    char text[32];
    std::snprintf(text, sizeof text, "%s%s%d", mac.c_str(), zeros, n);
    if (std::strlen(text) != 16) {
        TAVO_LOGW("create host mac failed!!!the length is %d", static_cast<int>(std::strlen(text)));
        return -1;
    }
    if (save_file(path.c_str(), text) != 0) {
        TAVO_LOGW("save mac file failed!!!!!!!!!!!!!!!!!!");
        return -1;
    }
    TAVO_LOGI("create mac file successfully,the  host mac is %s", text);
    return 0;
}

int tavo_params_config_file_comfirm() {
    std::lock_guard lk(g_lock);
    const std::string path = params_path();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        tavo_executeCommand_nonret("touch " + tavo_shell_quote(path));
        return 0;
    }
    const char *why = nullptr;
    if (st.st_size == 0)
        why = "fStat.st_size == 0";
    else if (::access(path.c_str(), R_OK | W_OK) != 0)
        why = "(access(path, R_OK |W_OK) == TAVO_FAIL)";
    else if (!parse_object(read_stored(path).text))
        why = "It's not json type";
    if (!why) return 0;
    TAVO_LOGW("'%s' file is error ,cover it by backup file!", path.c_str());
    TAVO_LOGW("%s", why);
    std::string bk;
    if (get_backup_right_file_name(&bk) == 0)
        restore_from(bk, path, false);
    else if (st.st_size > 0)
        set_aside_locked(path);
    return 0;
}

int configure_file_json_type_verify(const char *path) {
    if (!path) return -1;
    const std::string p = tavo_path(path);
    Stored s = read_stored(p);
    if (!s.exists) return -1;
    if (s.read_error) {
        TAVO_LOGW("the file %s haven't context!", p.c_str());
        return -1;
    }
    if (s.text.empty()) {
        TAVO_LOGW("the file %s size is zero", p.c_str());
        return -1;
    }
    if (!parse_object(s.text)) {
        TAVO_LOGW("the file %s context is illegal (%zu bytes)", p.c_str(), s.text.size());
        return -1;
    }
    return 0;
}

int get_backup_right_file_name(std::string *out_path) {
    const std::string dir = data_dir();
    int count = count_entries(dir, kBackupName);
    TAVO_LOGI("%s have %d files,pre %s", dir.c_str(), count, kBackupName);
    if (!out_path) {
        TAVO_LOGW("path is NULL");
        return -1;
    }
    if (count <= 0) {
        TAVO_LOGW("bk_file_cnt is 0");
    } else {
        // Every slot is tried, not only the first `count`: a lost low slot must not hide the
        // intact higher ones.
        for (int i = 0; i < std::max(count, kBackupSlots); ++i) {
            std::string p = backup_path(i);
            if (configure_file_json_type_verify(p.c_str()) == 0) {
                TAVO_LOGI("the file %s is right!", p.c_str());
                *out_path = p;
                return 0;
            }
        }
        TAVO_LOGW("comfirm failed");
    }
    const std::string etc = etc_backup_path();
    TAVO_LOGI("get %s", etc.c_str());
    if (!file_exists(etc)) {
        TAVO_LOGW("%s isn't exist", etc.c_str());
        return -1;
    }
    if (configure_file_json_type_verify(etc.c_str()) != 0) {
        TAVO_LOGW("%s isn't json type", etc.c_str());
        return -1;
    }
    TAVO_LOGI("the file %s is right!", etc.c_str());
    *out_path = etc;
    return 0;
}

int tavo_info_load(const char *key, void *value, int len, param_type_t type) {
    (void)type;  // the stored kind decides how the member is copied
    if (!key || !value) {
        TAVO_LOGW("key or value is NULL!");
        return -1;
    }
    std::lock_guard lk(g_lock);
    Json root = load_object_locked(key);
    if (!root) return -1;
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    if (!item) {
        TAVO_LOGW("%s key is not exist in %s", key, kParamsName);
        return -1;
    }
    return copy_out(key, item, value, len);
}

int tavo_info_save(const char *key, const void *value, int len, param_type_t type) {
    if (!key || !value) {
        TAVO_LOGW("key or value is NULL!");
        return -1;
    }
    std::string text;
    double number = 0;
    if (type == TYPE_STRING) {
        const auto *s = static_cast<const char *>(value);
        text.assign(s, len > 0 ? strnlen(s, static_cast<size_t>(len)) : std::strlen(s));
    } else if (len == 2) {
        uint16_t v;
        std::memcpy(&v, value, sizeof v);
        number = v;
    } else if (len == 4) {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        number = v;
    } else {
        TAVO_LOGW("%s key number width %d is not 2 or 4", key, len);
        return -1;
    }

    std::lock_guard lk(g_lock);
    Json root = save_base_locked(key);
    if (!root) return -1;

    cJSON *old = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    bool same = old && (type == TYPE_STRING ? cJSON_IsString(old) && text == old->valuestring
                                            : cJSON_IsNumber(old) && old->valuedouble == number);
    if (!same) {
        // A member of the other kind is replaced too, so the save is never reported but lost.
        if (old) cJSON_DeleteItemFromObjectCaseSensitive(root.get(), key);
        cJSON *added = type == TYPE_STRING ? cJSON_AddStringToObject(root.get(), key, text.c_str())
                                           : cJSON_AddNumberToObject(root.get(), key, number);
        if (!added) TAVO_NO_MEM(text.size() + 64);
    }
    cJSON *ts = cJSON_CreateNumber(static_cast<double>(std::time(nullptr)));
    if (!ts) TAVO_NO_MEM(64);
    if (cJSON_GetObjectItemCaseSensitive(root.get(), "ts"))
        cJSON_ReplaceItemInObjectCaseSensitive(root.get(), "ts", ts);
    else
        cJSON_AddItemToObject(root.get(), "ts", ts);

    JsonText printed(cJSON_Print(root.get()));
    if (!printed) TAVO_NO_MEM(kReadLimit);
    const std::string out = printed.get();
    if (out.size() > static_cast<size_t>(TAVO_PARAMS_MAX_TEXT)) {
        TAVO_LOGW("%s key save refused: the file would hold %zu bytes, at most %d", key, out.size(),
                  TAVO_PARAMS_MAX_TEXT);
        return -1;
    }
    const std::string path = params_path();
    switch (write_atomic(path, out, false)) {
        case WriteResult::open_fail:
            TAVO_LOGW("%s open fail! (%s)", path.c_str(), strerror(errno));
            return -1;
        case WriteResult::write_fail:
            TAVO_LOGW("%s key save is fail! (%s)", key, strerror(errno));
            return -1;
        case WriteResult::ok:
            break;
    }
    TAVO_LOGI("%s file write content:%s", path.c_str(), out.c_str());
    backup_locked(out);
    return 0;
}

int tavo_info_erase(const char *key) {
    if (!key) {
        TAVO_LOGW("key is NULL!");
        return -1;
    }
    std::lock_guard lk(g_lock);
    const std::string path = params_path();
    Stored s = read_stored(path);
    if (!s.exists) {
        TAVO_LOGW("%s is not exist!", kParamsName);
        return -1;
    }
    if (s.read_error || s.text.empty()) {
        TAVO_LOGW("%s key read is fail form %s", key, kParamsName);
        return -1;
    }
    Json root = parse_object(s.text);
    if (!root) {
        TAVO_LOGW("the tavo_config file haven't json data (%zu bytes)", s.text.size());
        return -1;
    }
    if (!cJSON_GetObjectItemCaseSensitive(root.get(), key)) {
        TAVO_LOGW("%s key is not exist in %s", key, kParamsName);
        return 0;
    }
    cJSON_DeleteItemFromObjectCaseSensitive(root.get(), key);
    JsonText printed(cJSON_Print(root.get()));
    if (!printed) TAVO_NO_MEM(kReadLimit);
    const std::string out = printed.get();
    if (write_atomic(path, out, false) != WriteResult::ok) {
        TAVO_LOGW("%s key save is fail! (%s)", key, strerror(errno));
        return -1;
    }
    // The backups follow, so a later restore does not bring the erased key back.
    backup_locked(out);
    return 0;
}

int tavo_info_backup() {
    std::lock_guard lk(g_lock);
    const std::string path = params_path();
    Stored s = read_stored(path);
    if (!parse_object(s.text)) {
        TAVO_LOGW("the file %s context is illegal:%s", path.c_str(), s.text.c_str());
        return -1;
    }
    return backup_locked(s.text);
}

void tavo_info_set_reset_hook(std::function<void()> hook) {
    std::lock_guard lk(g_hook_mu);
    g_reset_hook = std::move(hook);
}

int tavo_info_clear() {
    const std::string dir = data_dir();
    auto q = [](const std::string &s) { return tavo_shell_quote(s); };
    {
        // The file and all its backups go together, so no save in between can restore the old
        // settings from a backup that is about to be removed.
        std::lock_guard lk(g_lock);
        run_logged("rm -r " + q(dir + kParamsName));
        run_logged("rm -r " + q(dir + kBackupName) + "*");
        run_logged("rm -r " + q(etc_backup_path()));
    }
    run_logged("rm -r " + q(dir + "configStatus_") + "*");
    run_logged("rm -r " + q(tavo_path("/home/root/restore")) + "/*");
    run_logged("rm -r " + q(tavo_path("/home/root/backup")) + "/*");
    run_logged("rm -r " + q(dir + "temp") + "/*");
    run_logged("systemctl stop mosquitto");
    run_logged("systemctl stop redis");
    run_logged("rm -r " + q(dir + "host.rdb"));
    run_logged("rm -r " + q(dir + "appendonlydir") + "/*");
    run_logged("rm -r " + q(dir + "mosquitto.db"));
    run_logged("rm -r " + q(tavo_path("/data/homeassistant/configs")) + "/*");

    std::function<void()> hook;
    {
        std::lock_guard lk(g_hook_mu);
        hook = g_reset_hook;
    }
    if (hook)
        hook();
    else
        TAVO_LOGW("no reset of the host keys is registered");
    return 0;
}

int save_file(const char *path, const char *text) {
    if (!path) {
        TAVO_LOGW("path is null");
        return -1;
    }
    if (!text) {
        TAVO_LOGW("data is null");
        return -1;
    }
    const std::string p = tavo_path(path);
    const size_t n = std::strlen(text);
    switch (write_atomic(p, std::string_view(text, n), true)) {
        case WriteResult::open_fail:
            TAVO_LOGW("%s file open fail (%s)", p.c_str(), strerror(errno));
            return -1;
        case WriteResult::write_fail:
            TAVO_LOGW("%s file write fail (%s)", p.c_str(), strerror(errno));
            return -1;
        case WriteResult::ok:
            break;
    }
    TAVO_LOGI("%s write %d bytes", p.c_str(), static_cast<int>(n));
    return 0;
}

std::string read_file(const char *path) {
    if (!path) return {};
    Stored s = read_stored(tavo_path(path), SIZE_MAX);
    return s.read_error ? std::string() : std::move(s.text);
}

int tavo_file_read(const char *path, std::string *buffer) {
    if (!path || !buffer) {
        TAVO_LOGW("path or target is NULL");
        return -1;
    }
    const std::string p = tavo_path(path);
    Stored s = read_stored(p, SIZE_MAX);
    if (!s.exists || s.read_error) {
        TAVO_LOGW("%s open failed!", p.c_str());
        return -1;
    }
    int reads = s.text.empty() ? 0 : 1;
    TAVO_LOGI("read return %d , context:%s", reads, s.text.c_str());
    *buffer = std::move(s.text);
    return reads;
}
