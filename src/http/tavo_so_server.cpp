/*
 * Keeps the host's plug-in libraries current from cloud announcements. It subscribes per-model
 * MQTT topics, decrypts and checks each announcement, downloads an archive from the plug-in server
 * and checks its MD5, then unpacks it into temporary folders and moves the staged files into place
 * before writing the version registry. tavo_so_refresh_server starts, once, a thread that
 * registers the host's own model and then drains the receive queue, plus a subscription thread
 * that runs sub_pass on a timer or when woken. Messages are handled one at a time, so a download
 * holds up later messages. An update is fully planned into an install_plan before plan_commit
 * touches any target, so a failed unpack or check places nothing.
 */
#include "http/tavo_so_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tavo_aes.h"
#include "core/tavo_command.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "device/tavo_so_config.h"
#include "http/tavo_curl.h"
#include "mqtt/mqtt_list.h"

namespace fs = std::filesystem;

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// A null pointer comes back when the text is not JSON; the unique_ptr frees the tree with
// cJSON_Delete when it leaves scope.
json_ptr json_parse(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty text, which the
// later JSON parse rejects.
std::string file_text(const std::string &mapped_path) {
    std::ifstream in(mapped_path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---------------------------------------------------------------- validation

bool alnum_text(std::string_view s, size_t max) {
    // Accepts 1..max ASCII letters and digits with no locale involved: "ab12" with max 15 passes,
    // "a-b" and "" fail.
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

bool mid_ok(std::string_view mid) {
    // Model ids become topic parts, registry keys and file names such as lib<mid>.so, so allowing
    // only 1..15 letters and digits keeps '/', '.' and '_' out of all of them.
    return alnum_text(mid, 15);
}

// 1..9 decimal digits: an announcement number.
bool whole_number(std::string_view s) {
    // No sign is allowed, but leading zeros are ("007" passes); nine digits always fit in a long.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool hex32(std::string_view s) {
    // The MD5 must be exactly 32 hex digits in either case; the later comparison uses strcasecmp.
    if (s.size() != 32) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string strip_v(std::string_view s) {
    // Only one leading 'V' or 'v' is dropped, so "V2.1" and "2.1" compare equal.
    if (!s.empty() && (s[0] == 'V' || s[0] == 'v')) s.remove_prefix(1);
    return std::string(s);
}

// ---------------------------------------------------------------- hooks

std::mutex g_hooks_mu;
// Callbacks for subscribing, sleeping and announcing failure; read and written only under
// g_hooks_mu.
so_server_hooks g_hooks;

so_server_hooks hooks() {
    // Returns a copy so callers invoke callbacks without holding the mutex, while
    // so_server_hooks_set may replace them at the same time.
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

void give_up(const char *mid) {
    TAVO_LOGW("the %s plug-in update is given up", mid);
    // The failure is announced with the model id through the failed hook; without one, only a log
    // line records it.
    if (auto h = hooks(); h.failed)
        h.failed(mid);
    else
        TAVO_LOGW("no publisher: the failed plug-in update is not announced");
}

// ---------------------------------------------------------------- subscription list

struct sub_node {
    std::string mid;
    // A new node starts with its "number" topic pending, so the first sub_pass after it is added
    // subscribes that topic.
    bool f_number_sub_wait = true;
    // Set whenever a number with flag 0 is added; sub_pass clears it after taking those numbers.
    bool f_subNumber_sub_wait = false;
    // Kept the same length as number_sub_flag_array: so_mqtt_sub_list_add always pushes to both
    // together, and duplicates are never added.
    std::vector<long> number_array;
    std::vector<int> number_sub_flag_array;  // per number: 0 still to subscribe, 1 subscribed
};

struct sub_state {
    std::mutex mu;  // guards the list; the subscription thread and the worker both use it
    // Lets so_mqtt_sub_list_add run a pass early; the woken flag stops a notify sent while no
    // thread is waiting from being lost.
    std::condition_variable wake;
    bool woken = false;
    std::vector<sub_node> list;
};
sub_state &subs() {
    // A function-local static, so it is built on first use, and C++ makes that construction
    // thread-safe.
    static sub_state s;
    return s;
}

std::string topic_of(const std::string &mid, const std::string &tail) {
    // Builds "firmware/<mid>_<part>/<tail>", where tail is "number" or a decimal announcement
    // number; so_topic_parse reads this same shape back.
    return "firmware/" + mid + "_" + TAVO_SO_PART_NUMBER + "/" + tail;
}

// A pending topic and where its flag lives, so a failed subscription can be pending again.
struct pending_topic {
    std::string topic;
    std::string mid;
    // Set to the announcement number for a numbered topic, so a failed subscription can reset
    // exactly that entry's flag.
    long number = -1;  // -1: the "number" topic
};

// ---------------------------------------------------------------- received messages

struct so_msg {
    std::string topic;
    std::string payload;
};
mqtt_list<so_msg> &rx_queue() {
    // Filled by local_so_env_receiver, drained by the receiver thread and by rx_handle_one.
    static mqtt_list<so_msg> q;
    return q;
}

std::once_flag g_start_once;

// ---------------------------------------------------------------- files

// A fresh empty folder beside the library directory (same file system), removed with its content
// at the end of its life.
class unpack_dir {
  public:
    unpack_dir() {
        // mkdtemp fills in the six X's in place and creates the folder with a unique name; if that
        // fails, path_ stays empty and ok() reports false.
        std::string base = tavo_path(TAVO_SO_FILE_DIR);
        std::error_code ec;
        fs::create_directories(base, ec);
        std::string tmpl = base + "/unpack-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
        else
            TAVO_LOGW("%s: temporary folder not made: %s", base.c_str(), strerror(errno));
    }
    ~unpack_dir() {
        // Deletes the whole tree, staged files included; errors are swallowed through the
        // error_code.
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Copying is deleted because two owners would each remove the same folder.
    unpack_dir(const unpack_dir &) = delete;
    unpack_dir &operator=(const unpack_dir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Lists the archive's members and refuses an archive with an absolute member or a ".."
// component, then lets tar unpack it into `dir` (empty) without owners or modes from the archive.
bool safe_extract(const std::string &archive, const std::string &dir) {
    std::string listing;
    // Members are listed and checked before anything is written, so a refused archive leaves the
    // folder empty.
    if (tavo_run_argv({"tar", "-tzf", archive}, &listing) != 0) {
        TAVO_LOGW("%s is not a readable archive", archive.c_str());
        return false;
    }
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string_view name(listing.data() + start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        bool bad = name.front() == '/';
        // Walks every '/'-separated component, including an empty last one. "a/../b" yields "a",
        // "..", "b" and is refused; "a/..b" is kept.
        for (size_t p = 0; !bad && p <= name.size();) {
            size_t q = name.find('/', p);
            if (q == std::string_view::npos) q = name.size();
            if (name.substr(p, q - p) == "..") bad = true;
            p = q + 1;
        }
        if (bad) {
            TAVO_LOGW("%s: member '%.*s' would leave its folder, archive refused", archive.c_str(),
                      int(std::min<size_t>(name.size(), 200)), name.data());
            return false;
        }
    }
    // A configured value that is not a number parses as 0, and then any archive with content is
    // refused.
    const unsigned long long limit = std::strtoull(
        tavo_config("TAVO_SO_UNPACK_MAX_BYTES", std::to_string(SO_UNPACK_MAX_BYTES)).c_str(),
        nullptr, 10);
    // The claimed size comes from tar's verbose listing; -1 means the listing could not be read or
    // had an unexpected line.
    const long long total = so_archive_unpacked_size(archive);
    if (total < 0 || (unsigned long long)total > limit) {
        TAVO_LOGW("%s unpacks to %lld bytes, above the limit of %llu: archive refused",
                  archive.c_str(), total, limit);
        return false;
    }
    std::string out;
    // The same byte limit is passed to the unpacking run as well.
    int rc = tavo_run_argv_fsize(
        {"tar", "-xzf", archive, "-C", dir, "--no-same-owner", "--no-same-permissions"}, limit,
        &out);
    TAVO_LOGI("cmd: tar -xzf %s -C %s", archive.c_str(), dir.c_str());
    if (rc != 0) {
        TAVO_LOGW("tar -xzf %s -C %s  failed!", archive.c_str(), dir.c_str());
        return false;
    }
    return true;
}

// The regular file `name` directly in `dir` (not a link, not a hard-linked name); "" when absent.
std::string take_regular(const std::string &dir, const std::string &name) {
    std::string p = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symlink is not taken as a regular file, and a missing name
    // returns "" quietly.
    if (lstat(p.c_str(), &st) != 0) return "";
    // A link count other than 1 means the file shares its data with another name, so it is not
    // taken.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        TAVO_LOGW("%s is not a regular file: not taken", p.c_str());
        return "";
    }
    return p;
}

// Regular files directly in `dir` whose names end with ".tar.gz", sorted.
std::optional<std::vector<std::string>> archives_in(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // nullopt means the folder could not be read; an empty vector means it holds no archive.
    if (ec) {
        TAVO_LOGI("path is error:%s", dir.c_str());
        return std::nullopt;
    }
    for (const auto &e : it) {
        std::string n = e.path().filename().string();
        // The name must be longer than ".tar.gz" itself, so a file named only ".tar.gz" is
        // skipped.
        if (n.size() <= 7 || n.compare(n.size() - 7, 7, ".tar.gz") != 0) continue;
        // is_regular_file follows links, so the separate is_symlink test is what keeps links out.
        if (!e.is_regular_file(ec) || e.is_symlink(ec)) {
            TAVO_LOGW("%s is not a regular file: skipped", n.c_str());
            continue;
        }
        names.push_back(n);
    }
    // Sorting fixes the order, so plan_bundle's cfgs.front() is always the alphabetically first
    // configuration archive.
    std::sort(names.begin(), names.end());
    return names;
}

bool fsync_path(const std::string &p, bool directory) {
    // O_DIRECTORY lets the same helper sync a folder, which makes a rename inside it durable.
    int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Moves `src` over `dst` in one step: a rename, or across file systems a copy into the target's
// folder first.
bool place_file(const std::string &src, const std::string &dst) {
    // The source data is synced first, so the name swapped in by rename never points at unwritten
    // data.
    if (!fsync_path(src, false)) {
        TAVO_LOGW("%s: sync failed: %s", src.c_str(), strerror(errno));
        return false;
    }
    std::error_code ec;
    if (::rename(src.c_str(), dst.c_str()) != 0) {
        // Only a cross-device error falls back to copying; any other rename failure stops here.
        if (errno != EXDEV) {
            TAVO_LOGW("rename %s -> %s failed: %s", src.c_str(), dst.c_str(), strerror(errno));
            return false;
        }
        // Copying into "<dst>.new" beside the target and renaming it keeps the switch to the new
        // content a single step, and the partial copy is deleted on failure.
        const std::string next = dst + ".new";
        fs::copy_file(src, next, fs::copy_options::overwrite_existing, ec);
        if (ec || !fsync_path(next, false) || ::rename(next.c_str(), dst.c_str()) != 0) {
            TAVO_LOGW("%s: copy to %s failed", src.c_str(), dst.c_str());
            fs::remove(next, ec);
            return false;
        }
    }
    // Syncs the target folder so the new name survives a power loss; a failure here is not
    // reported.
    fsync_path(fs::path(dst).parent_path().string(), true);
    TAVO_LOGI("%s is in place", dst.c_str());
    return true;
}

// ---------------------------------------------------------------- installation plan

// What an archive brings: files to rename into place, and registry members to merge (each key of
// a model replaces ours; our other keys stay).
void merge_into(cJSON *dst, const cJSON *patch);

struct install_plan {
    std::vector<std::pair<std::string, std::string>> files;  // source in a temporary folder, target
    bool mid_config = false;                                 // mid_config.json among the files
    // Starts as an empty object and gathers the members that plan_commit merges into the stored
    // registry.
    json_ptr registry{cJSON_CreateObject(), cJSON_Delete};
    std::vector<std::unique_ptr<unpack_dir>> dirs;  // keep the sources alive until placed

    // A folder whose creation failed is still kept in dirs (and destroyed with the plan), but the
    // caller gets null.
    unpack_dir *new_dir() {
        dirs.push_back(std::make_unique<unpack_dir>());
        return dirs.back()->ok() ? dirs.back().get() : nullptr;
    }
    // Builds {mid: {key: value}} and merges it, so the merge rules apply: an invalid mid is
    // skipped and a repeated key replaces the earlier value.
    void set(const std::string &mid, const char *key, const std::string &value) {
        json_ptr patch(cJSON_CreateObject(), cJSON_Delete);
        cJSON *m = patch ? cJSON_AddObjectToObject(patch.get(), mid.c_str()) : nullptr;
        if (!m || !cJSON_AddStringToObject(m, key, value.c_str())) TAVO_NO_MEM(value.size());
        merge_into(registry.get(), patch.get());
    }
};

// Merges registry members: each key of a model in `patch` replaces ours, our other keys stay.
// Members that are not objects or do not name a valid model are skipped.
void merge_into(cJSON *dst, const cJSON *patch) {
    for (const cJSON *m = patch->child; m; m = m->next) {
        // Members without a name, with an invalid model id or not an object are skipped with a log
        // line.
        if (!m->string || !mid_ok(m->string) || !cJSON_IsObject(m)) {
            TAVO_LOGW("registry member '%.32s' skipped", m->string ? m->string : "");
            continue;
        }
        cJSON *mine = cJSON_GetObjectItemCaseSensitive(dst, m->string);
        // A member of ours that is not an object is dropped and rebuilt as an empty object, so
        // keys can be merged into it.
        if (mine && !cJSON_IsObject(mine)) {
            cJSON_DeleteItemFromObjectCaseSensitive(dst, m->string);
            mine = nullptr;
        }
        if (!mine) mine = cJSON_AddObjectToObject(dst, m->string);
        if (!mine) TAVO_NO_MEM(sizeof(cJSON));
        for (const cJSON *k = m->child; k; k = k->next) {
            if (!k->string) continue;
            // A deep copy leaves the patch owned by its caller. Example: ours
            // {"A1":{"ver":"1.0","x":"y"}} merged with {"A1":{"ver":"1.2"}} gives
            // {"A1":{"ver":"1.2","x":"y"}}.
            cJSON *copy = cJSON_Duplicate(k, 1);
            if (!copy) TAVO_NO_MEM(sizeof(cJSON));
            if (cJSON_GetObjectItemCaseSensitive(mine, k->string))
                cJSON_ReplaceItemInObjectCaseSensitive(mine, k->string, copy);
            else
                cJSON_AddItemToObject(mine, k->string, copy);
        }
    }
}

std::string lib_target(const std::string &mid) {
    // No separator is added between the library folder's path and "lib", so the folder's path has
    // to end with '/'.
    return tavo_path(TAVO_PLUGIN_LIB_DIR) + "lib" + mid + ".so";
}

// Unpacks one library archive and stages its lib<mid>.so.
bool stage_library(const std::string &archive, const std::string &mid, install_plan &plan) {
    // The extracted library stays in its temporary folder until plan_commit; plan.dirs keeps that
    // folder alive until then.
    unpack_dir *d = plan.new_dir();
    if (!d || !safe_extract(archive, d->path())) return false;
    std::string so = take_regular(d->path(), "lib" + mid + ".so");
    if (so.empty()) {
        TAVO_LOGW("%s holds no lib%s.so", archive.c_str(), mid.c_str());
        return false;
    }
    plan.files.emplace_back(so, lib_target(mid));
    return true;
}

// Unpacks one configuration archive: its so_config.json (required, a JSON object) and its
// mid_config.json (optional, staged).
json_ptr stage_config(const std::string &archive, install_plan &plan) {
    // The null result reports every failure; the caller returns -1 on it.
    json_ptr none(nullptr, cJSON_Delete);
    unpack_dir *d = plan.new_dir();
    if (!d) return none;
    TAVO_LOGI("path_handle :%s", d->path().c_str());
    if (!safe_extract(archive, d->path())) return none;
    std::string cfg = take_regular(d->path(), "so_config.json");
    if (cfg.empty()) {
        TAVO_LOGW("%s/so_config.json  failed!", d->path().c_str());
        return none;
    }
    // Only the parsed so_config.json goes back to the caller; mid_config.json, if present, is
    // staged as a file to place.
    json_ptr j = json_parse(file_text(cfg));
    if (!j || !cJSON_IsObject(j.get())) {
        TAVO_LOGW("so config file isn't json type");
        return none;
    }
    TAVO_LOGI("so config parse successfully ,waitting to update library");
    std::string mc = take_regular(d->path(), "mid_config.json");
    if (!mc.empty()) {
        TAVO_LOGI("mid  configuration path : %s", mc.c_str());
        plan.files.emplace_back(mc, tavo_path(TAVO_MID_CONFIG_PATH));
        plan.mid_config = true;
    }
    return j;
}

}  // namespace

namespace {

// The registry's text of `key` for `mid`; nullopt when absent. No log lines: the callers say
// what the absence means.
std::optional<std::string> registry_text(const std::string &mid, const char *key) {
    // Works on a copy of the registry that is freed on return; a value that is not a string counts
    // as absent, because cJSON_GetStringValue returns null for it.
    json_ptr reg(tavo_so_config_copy(), cJSON_Delete);
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(reg.get(), mid.c_str());
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(m, key));
    if (!s) return std::nullopt;
    return std::string(s);
}

// The installed version of `mid` when it parses; an unparsable one counts as absent, so the model
// can be updated again.
std::optional<std::string> installed_version(const std::string &mid) {
    auto v = registry_text(mid, "ver");
    // A present but unparsable version is logged and dropped here, so callers treat the model as
    // not installed.
    if (v && !so_version_valid(v->c_str())) {
        TAVO_LOGW("%s mid so version '%.32s' is not a version: taken as absent", mid.c_str(),
                  v->c_str());
        return std::nullopt;
    }
    return v;
}

// A host bundle: library archives "lib<mid>.tar.gz" and configuration archives (names containing
// "cfg"). Returns the number of archives planned, or -1.
int plan_bundle(const std::string &bundle, const char *specialVer, install_plan &plan) {
    unpack_dir *top = plan.new_dir();
    if (!top) return -1;
    TAVO_LOGI("so_path is %s", top->path().c_str());
    if (!safe_extract(bundle, top->path())) return -1;
    auto names = archives_in(top->path());
    if (!names) return -1;
    if (names->empty()) {
        TAVO_LOGI("nothing file need to handle...");
        return 0;
    }
    TAVO_LOGI("so files numbers is %d", int(names->size()));
    std::vector<std::pair<std::string, std::string>> libs;  // archive, model id
    std::vector<std::string> cfgs;
    for (const auto &n : *names) {
        // Strips ".tar.gz": "libAB12.tar.gz" gives the mid "AB12". The library test comes first,
        // so "libcfg1.tar.gz" is a library of "cfg1", while "host_cfg.tar.gz" is a configuration
        // archive.
        std::string stem = n.substr(0, n.size() - 7);
        if (stem.rfind("lib", 0) == 0 && mid_ok(stem.substr(3))) {
            TAVO_LOGI("file name :%s , extract mid %s ", n.c_str(), stem.substr(3).c_str());
            libs.emplace_back(top->path() + "/" + n, stem.substr(3));
        } else if (n.find("cfg") != std::string::npos) {
            cfgs.push_back(top->path() + "/" + n);
        } else {
            TAVO_LOGW("%s is neither a library nor a configuration archive: skipped", n.c_str());
        }
    }
    int handled = 0;
    // In a special bundle every archive is staged whatever its version, and every configuration's
    // members are merged in sorted order; any single failure makes the whole plan fail.
    if (specialVer) {
        // A special bundle replaces every library and brings its registry members.
        for (const auto &[archive, mid] : libs) {
            if (!stage_library(archive, mid, plan)) return -1;
            ++handled;
        }
        for (const auto &archive : cfgs) {
            json_ptr cfg = stage_config(archive, plan);
            if (!cfg) return -1;
            merge_into(plan.registry.get(), cfg.get());
            ++handled;
        }
        return handled;
    }
    // A normal bundle needs a configuration archive to read each library's target version from;
    // only the first one is used, and its members are not merged, only the staged libraries'
    // "ver".
    if (cfgs.empty()) {
        TAVO_LOGW("bundle without a configuration archive: no library versions to compare");
        return -1;
    }
    json_ptr cfg = stage_config(cfgs.front(), plan);
    if (!cfg) return -1;
    ++handled;
    for (const auto &[archive, mid] : libs) {
        // A model installed from a special version keeps it; normal bundles leave that library
        // alone.
        if (registry_text(mid, "specialVer")) {
            TAVO_LOGI("%s local so library is special version,ignore!", mid.c_str());
            continue;
        }
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(cfg.get(), mid.c_str());
        const char *ver = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(m, "ver"));
        if (!ver || !so_version_valid(ver)) {
            TAVO_LOGW("bundle registry has no version of %s: library skipped", mid.c_str());
            continue;
        }
        TAVO_LOGI("Getting %s mid so version is %s", mid.c_str(), ver);
        auto local = installed_version(mid);
        if (!local) {
            TAVO_LOGI("local haven't this so file");
        } else {
            TAVO_LOGI("local %s mid so version is %s", mid.c_str(), local->c_str());
            // Only a result of -1 (local older) leads to an update. Local "1.2" against bundle
            // "1.3" is updated; equal, newer or an unparsable comparison skips the library.
            if (so_version_compare(local->c_str(), ver) != -1) continue;
            TAVO_LOGI("so file will update to %s", ver);
        }
        if (!stage_library(archive, mid, plan)) return -1;
        // The version is recorded only for a library actually staged, so the registry and the
        // placed files stay in step.
        plan.set(mid, "ver", ver);
        ++handled;
    }
    return handled;
}

// Plans the archive at `bundle` (a mapped path) of model `mid`. -1 on failure, else the number of
// archives planned.
int plan_archive(const std::string &archive, const std::string &mid, const char *specialVer,
                 install_plan &plan) {
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted here; a missing path or anything
    // other than a regular file fails.
    if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        TAVO_LOGW("No such file:%s", archive.c_str());
        return -1;
    }
    // Only the host's own model id leads to a bundle; any other model's archive is one library,
    // and specialVer plays no part in planning it.
    if (mid == product_get_mid_str()) return plan_bundle(archive, specialVer, plan);
    return stage_library(archive, mid, plan) ? 1 : -1;
}

// Puts the staged files into place (libraries, then the model configuration) and writes the
// registry last, once. 0 or -1.
int plan_commit(install_plan &plan, int handled) {
    std::error_code ec;
    // Makes sure the library folder exists before any rename into it.
    fs::create_directories(tavo_path(TAVO_PLUGIN_LIB_DIR), ec);
    // Moves targets ending in ".so" to the front, keeping their order, so libraries go into place
    // before mid_config.json.
    std::stable_partition(plan.files.begin(), plan.files.end(), [](const auto &f) {
        return f.second.size() < 3 || f.second.compare(f.second.size() - 3, 3, ".so") == 0;
    });
    // The first failure stops the commit: files already placed stay, and the registry is not
    // written.
    for (const auto &[src, dst] : plan.files)
        if (!place_file(src, dst)) return -1;
    // A failed reload of the model configuration is only logged; the commit still goes on.
    if (plan.mid_config && tavo_mid_config_update() != 0)
        TAVO_LOGW("model configuration not reloaded");
    // The stored registry is edited only when the plan gathered members; the callback merges them
    // into the registry it is given.
    if (cJSON_GetArraySize(plan.registry.get()) > 0) {
        const cJSON *patch = plan.registry.get();
        if (tavo_so_config_edit([patch](cJSON *reg) {
                merge_into(reg, patch);
                return true;
            }) != 0) {
            TAVO_LOGW("so config not saved: the libraries are in place, their versions not");
            return -1;
        }
    }
    TAVO_LOGI("so file refresh successfully [%d]", handled);
    return 0;
}

std::string registry_value_log(const std::string &mid, const char *key) {
    auto v = registry_text(mid, key);
    // "V0.0" appears only in log lines; nothing is stored from it.
    return v ? *v : "V0.0";
}

// ---------------------------------------------------------------- threads

void so_rx_handle(const so_msg &m) {
    TAVO_LOGI("input data to get_json_item:%s", m.payload.c_str());
    // Topics containing "number" carry announcement lists; every other topic carries one
    // announcement's details.
    if (m.topic.find("number") != std::string::npos)
        mqtt_soFile_verList_handle(m.topic.c_str(), m.payload.c_str());
    else
        mqtt_so_verInfo_handle(m.topic.c_str(), m.payload.c_str());
    TAVO_LOGI("json package analytic done!");
}

void envt_so_rx_data_handler() {
    for (;;) {
        // Blocks until a message arrives and handles it fully, downloads included, before taking
        // the next one.
        so_rx_handle(rx_queue().wait_pop());
    }
}

void so_mqtt_sub_handler() {
    auto &s = subs();
    for (;;) {
        so_server_detail::sub_pass();
        std::unique_lock lk(s.mu);
        // Waits up to SO_SUB_PERIOD_S seconds; a wake set while the pass ran makes the wait return
        // at once.
        s.wake.wait_for(lk, std::chrono::seconds(SO_SUB_PERIOD_S), [&] { return s.woken; });
        s.woken = false;
    }
}

void tavo_so_refresh_task() {
    // Registers the host's own model first, so its "number" topic is pending before the receiver
    // starts.
    so_mqtt_sub_list_add(product_get_mid_str(), nullptr);
    tavo_pthread_create_detach(nullptr, nullptr, envt_so_rx_data_handler,
                               "envt_so_rx_data_handler");
}

}  // namespace

// ==================================================================== public

void so_server_hooks_set(so_server_hooks h) {
    std::lock_guard lk(g_hooks_mu);
    // Replaces every hook at once; a pass already running keeps the copy it took.
    g_hooks = std::move(h);
}

int tavo_so_refresh_server() {
    // Repeated calls start nothing new and still return 0.
    std::call_once(g_start_once, [] {
        // Builds the queue before either thread can reach it.
        rx_queue();
        tavo_pthread_create_detach(nullptr, nullptr, tavo_so_refresh_task, "tavo_so_refresh_task");
        tavo_pthread_create_detach(nullptr, nullptr, so_mqtt_sub_handler, "so_mqtt_sub_handler");
    });
    return 0;
}

bool so_topic_parse(const char *topic, so_topic *out) {
    if (!topic || !out) return false;
    std::string_view t(topic);
    constexpr std::string_view prefix = "firmware/";
    // Topics longer than 80 characters or without the "firmware/" prefix are refused before any
    // split.
    if (t.size() > 80 || t.substr(0, prefix.size()) != prefix) return false;
    t.remove_prefix(prefix.size());
    size_t us = t.find('_');
    if (us == std::string_view::npos) return false;
    std::string_view mid = t.substr(0, us);
    t.remove_prefix(us + 1);
    size_t sl = t.find('/');
    if (sl == std::string_view::npos) return false;
    // The first '_' ends the mid and the first '/' after it ends the code.
    // "firmware/AB12_X9/number" gives AB12, X9, number; "firmware/AB12_X9/42" gives number "42".
    std::string_view code = t.substr(0, sl), number = t.substr(sl + 1);
    if (!mid_ok(mid) || !alnum_text(code, 31) || (number != "number" && !whole_number(number)))
        return false;
    // out is filled only when every part passes its check.
    out->mid = mid;
    out->code = code;
    out->number = number;
    return true;
}

int so_mqtt_sub_list_add(const char *mid, const cJSON *number_array) {
    if (!mid || !mid_ok(mid)) {
        TAVO_LOGW("model id '%.32s' is not valid: not subscribed", mid ? mid : "");
        return -1;
    }
    std::vector<long> numbers;
    if (cJSON_IsArray(number_array)) {
        for (const cJSON *n = number_array->child; n; n = n->next) {
            // Entries that are not numbers become -1, so they fail the range test together with
            // negatives and values above nine digits; 1.5 is skipped as not whole, 7 is kept.
            double v = cJSON_IsNumber(n) ? n->valuedouble : -1;
            if (v < 0 || v > 999999999 || v != static_cast<double>(static_cast<long>(v))) {
                TAVO_LOGW("announcement number of %s is not a whole number: skipped", mid);
                continue;
            }
            numbers.push_back(static_cast<long>(v));
        }
    }
    auto &s = subs();
    bool added = false;
    {
        std::lock_guard lk(s.mu);
        sub_node *node = nullptr;
        // Matching nodes are found only under the lock, and the pointer is used only while the
        // lock is held, because push_back can move the list's elements.
        for (auto &n : s.list)
            if (n.mid == mid) node = &n;
        if (node) {
            TAVO_LOGI("%s mid node pair", mid);
            TAVO_LOGI("%s sub node existence!", mid);
        } else {
            TAVO_LOGI("%s sub node inexistence!", mid);
            s.list.push_back(sub_node{});
            node = &s.list.back();
            node->mid = mid;
            added = true;
        }
        // A number already listed is skipped, so repeated announcement lists add nothing and do
        // not wake the subscription thread.
        for (long v : numbers) {
            if (std::find(node->number_array.begin(), node->number_array.end(), v) !=
                node->number_array.end())
                continue;
            node->number_array.push_back(v);
            node->number_sub_flag_array.push_back(0);
            node->f_subNumber_sub_wait = true;
            added = true;
        }
        if (added) s.woken = true;
    }
    // The notify happens after the lock is released, so the woken thread does not block on it at
    // once.
    if (added) s.wake.notify_all();
    return 0;
}

void local_so_env_receiver(const char *topic, const char *evt_data) {
    if (!topic || !evt_data) return;
    // Topic and data are copied into the queued message, so the caller's buffers may be reused
    // after the call returns.
    auto r = rx_queue().push_back_bounded(so_msg{topic, evt_data}, SO_RX_QUEUE_MAX);
    mqtt_push_note("so_server received queue", SO_RX_QUEUE_MAX, r);
}

int mqtt_soFile_verList_handle(const char *topic, const char *payload) {
    if (!topic || !payload) {
        TAVO_LOGW("parameters invalid!");
        return -1;
    }
    so_topic t;
    // Only "number" topics are accepted here; numbered topics go to mqtt_so_verInfo_handle.
    if (!so_topic_parse(topic, &t) || t.number != "number") {
        TAVO_LOGW("mid code  number extracted failed! topic : %s", topic);
        return -1;
    }
    // Payloads are decrypted with the product's default key; the plaintext must be a JSON array of
    // numbers.
    auto plain = tavo_aes_decrypt_str(product_get_default_key(), payload);
    if (!plain) {
        TAVO_LOGW("decrypt failed!");
        return -1;
    }
    TAVO_LOGI("getting so file version Info from mqtt ,topic is %s ;info is %s", topic,
              plain->c_str());
    json_ptr arr = json_parse(*plain);
    if (!arr || !cJSON_IsArray(arr.get())) {
        TAVO_LOGW("cJSON_Parse failed or type isn't array!");
        return -1;
    }
    // Numbers are added for the model named in the topic, not for anything named inside the
    // payload.
    return so_mqtt_sub_list_add(t.mid.c_str(), arr.get());
}

int soFile_update_extension_verify(const char *extension, const char *mac, const char *version) {
    if (!extension || !mac || !version) {
        TAVO_LOGW("parameters invalid");
        return -1;
    }
    json_ptr ext = json_parse(extension);
    if (!ext || !cJSON_IsObject(ext.get())) {
        TAVO_LOGW("extension parse failed");
        return -1;
    }
    TAVO_LOGI("mac :%s , version : %s ,exten : %s", mac, version, extension);
    auto list = [&](const char *key) { return cJSON_GetObjectItemCaseSensitive(ext.get(), key); };
    // The unsupported-MAC list is checked first and wins over both support lists.
    if (array_contains_string(list("unsupportMac"), mac) >= 0) {
        TAVO_LOGI("mac or ver in the unsupport list");
        return -1;
    }
    bool ver_listed = false;
    const std::string mine = strip_v(version);
    // Versions are compared without a leading 'V', so a listed "V2.1" matches "2.1".
    if (const cJSON *vers = list("supportVer"); cJSON_IsArray(vers))
        for (const cJSON *v = vers->child; v && !ver_listed; v = v->next)
            ver_listed = cJSON_IsString(v) && strip_v(v->valuestring) == mine;
    // Either a listed MAC or a listed version passes; a missing list counts as no match, so an
    // extension with neither list fails.
    if (array_contains_string(list("supportMac"), mac) >= 0 || ver_listed) {
        TAVO_LOGI("mac or ver in the support list");
        return 0;
    }
    return -1;
}

int mqtt_so_verInfo_handle(const char *topic, const char *payload) {
    if (!topic || !payload) {
        TAVO_LOGW("parameters invalid!");
        return -1;
    }
    TAVO_LOGI("topic is %s", topic);
    so_topic t;
    if (!so_topic_parse(topic, &t) || t.number == "number") {
        TAVO_LOGW("mid code  number extracted failed! topic : %s", topic);
        return -1;
    }
    TAVO_LOGI("Exracted successfully , mid : %s , code : %s , numbers : %s", t.mid.c_str(),
              t.code.c_str(), t.number.c_str());
    auto plain = tavo_aes_decrypt_str(product_get_default_key(), payload);
    // A failed decryption and a failed parse both end as "so info invalid".
    json_ptr info = plain ? json_parse(*plain) : json_ptr(nullptr, cJSON_Delete);
    if (!info || !cJSON_IsObject(info.get())) {
        TAVO_LOGW("so info invalid!");
        return -1;
    }
    const cJSON *jmid = cJSON_GetObjectItemCaseSensitive(info.get(), "mid");
    const cJSON *jcode = cJSON_GetObjectItemCaseSensitive(info.get(), "code");
    const cJSON *jso = cJSON_GetObjectItemCaseSensitive(info.get(), "so");
    if (!jmid || !jcode || !jso) {
        TAVO_LOGW("key-value uncompelete!");
        return -1;
    }
    // The payload's mid and code only have to be strings; the update acts on the model id taken
    // from the topic.
    if (!cJSON_IsString(jmid) || !cJSON_IsString(jcode)) {
        TAVO_LOGI("key-value uncompelete!");
        return -1;
    }
    const char *https = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(jso, "fileHttps"));
    const char *version = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(jso, "version"));
    // Only the https URL is used for the download; fileHttp is read for the log alone.
    if (!https || !version) {
        TAVO_LOGW("so Items type illegal");
        return -1;
    }
    const char *http = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(jso, "fileHttp"));
    // The extension travels as JSON text; an object in its place is taken as its text.
    std::string extension;
    // The key is looked up as "extention", spelled that way; any value other than a string or an
    // object leaves the extension empty.
    if (const cJSON *e = cJSON_GetObjectItemCaseSensitive(jso, "extention")) {
        if (cJSON_IsString(e))
            extension = e->valuestring;
        else if (cJSON_IsObject(e))
            extension = print_unformatted(e);
    }
    TAVO_LOGI("so file https is %s", https);
    TAVO_LOGI("so file http is %s", http ? http : "");
    TAVO_LOGI("so file version is %s", version);
    TAVO_LOGI("so file extention is %s", extension.c_str());
    if (!so_version_valid(version)) {
        TAVO_LOGW("so file version '%.32s' is not a version: ignored", version);
        return -1;
    }
    // A non-empty extension selects the special-version path, where the topic's number is the
    // special version.
    const bool is_extension = !extension.empty();
    if (is_extension) TAVO_LOGI("extension info");
    auto special = registry_text(t.mid, "specialVer");

    // A model carrying a special version ignores normal announcements, so a normal version cannot
    // replace it.
    if (special && !is_extension) {
        TAVO_LOGI("this mid so config is special config,the input config is nornally ,ignore!");
        return 0;
    }
    auto ver_now = installed_version(t.mid);
    if (is_extension) {
        if (special && whole_number(*special)) {
            // Compared as numbers: stored "12" against topic "15" gives c < 0 and the update goes
            // on; "15" against "12", or equal values, keeps the installed one.
            int c = compare_numeric_strings(special->c_str(), t.number.c_str());
            if (c == 0) {
                TAVO_LOGI("config version is compare");
                return 0;
            }
            if (c > 0) {
                TAVO_LOGI("config version keeping ");
                return 0;
            }
        } else if (special) {
            // an unreadable special version counts as absent: the model can be updated again
            TAVO_LOGW("config version compare fail,config :%s , so config ver:%s", t.number.c_str(),
                      special->c_str());
        }
        TAVO_LOGI("config version have newly");
        // The extension is checked against this device's MAC and hardware version; a refusal
        // returns 0 as a handled message.
        if (soFile_update_extension_verify(extension.c_str(), product_get_mac_str(),
                                           product_get_hidver()) != 0) {
            TAVO_LOGI("exten verify failed!");
            return 0;
        }
        TAVO_LOGI("exten verify pass!");
        // The topic's number is passed on as specialVer, so it is recorded once the update
        // commits.
        soFile_update_task(t.mid.c_str(), ver_now ? ver_now->c_str() : "0.0", version, https,
                           t.number.c_str());
        return 0;
    }
    // With no readable installed version, the announced one is installed, logged as an update from
    // "0.0".
    if (!ver_now) {
        TAVO_LOGI("Version configuration information for the %s MID SO library does not exist.",
                  t.mid.c_str());
        soFile_update_task(t.mid.c_str(), "0.0", version, https, nullptr);
        return 0;
    }
    TAVO_LOGI("Getting %s mid so version is %s", t.mid.c_str(), ver_now->c_str());
    // Only -1 (installed older) updates; a failed comparison only logs.
    switch (so_version_compare(ver_now->c_str(), version)) {
        case -1:
            TAVO_LOGI("so version have newly,update");
            soFile_update_task(t.mid.c_str(), ver_now->c_str(), version, https, nullptr);
            break;
        case 0:
            TAVO_LOGI("config version is compare");
            break;
        case 1:
            TAVO_LOGI("config version keeping ");
            break;
        default:
            TAVO_LOGW("version compare failed! ver1:%s ver2:%s", ver_now->c_str(), version);
            break;
    }
    return 0;
}

int soFile_update_task(const char *mid, const char *ver_now, const char *ver_new, const char *url,
                       const char *specialVer) {
    if (!mid || !ver_now || !ver_new || !url) {
        TAVO_LOGW("parameters invalid");
        return -1;
    }
    // specialVer, when given, must be 1..9 digits, the same rule the topic's number meets.
    if (!mid_ok(mid) || (specialVer && !whole_number(specialVer))) {
        TAVO_LOGW("model id '%.32s' or special version is not valid", mid);
        return -1;
    }
    TAVO_LOGI("the mid %s SO library will be updated from %s to %s.url :%s", mid, ver_now, ver_new,
              url);
    // URLs outside the configured plug-in server are refused before any network access, and the
    // failure is announced.
    if (!so_url_allowed(url)) {
        TAVO_LOGW("so file url %.200s is not https on the plug-in server: refused", url);
        give_up(mid);
        return -1;
    }
    // The MD5 must be the whole remainder after "?m=": exactly 32 hex digits that end the URL.
    const char *m = std::strstr(url, "?m=");
    if (!m || !hex32(m + 3)) {
        TAVO_LOGW("get md5 value from url failed!!");
        return -1;
    }
    const std::string want = m + 3;
    if (create_directories(TAVO_SO_DOWNLOAD_DIR) != 0) {
        TAVO_LOGW("%s cannot be made", TAVO_SO_DOWNLOAD_DIR);
        return -1;
    }
    // The download and the MD5 use the unmapped name, while cleanup and planning use the name
    // mapped by tavo_path.
    const std::string file = std::string(TAVO_SO_DOWNLOAD_DIR) + "/" + mid + ".tar.gz";
    const std::string mapped = tavo_path(file);
    // Removes the downloaded archive on every return, success or failure.
    struct archive_cleanup {
        std::string p;
        ~archive_cleanup() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } cleanup{mapped};
    TAVO_LOGI("Will download file :%s from %s", file.c_str(), url);
    // Up to SO_DOWNLOAD_TRIES attempts; the wait doubles after each failure, so were
    // SO_RETRY_WAIT_S 5 s the waits would be 5, 10 and 20 s.
    for (int tries = 1;; ++tries) {
        if (tavo_curl_download_file(url, file.c_str(), SO_DOWNLOAD_TIMEOUT_S,
                                    SO_DOWNLOAD_MAX_BYTES) == 0)
            break;
        TAVO_LOGW("download failed");
        if (tries >= SO_DOWNLOAD_TRIES) {
            TAVO_LOGW("download failed!");
            give_up(mid);
            return -1;
        }
        const unsigned wait = SO_RETRY_WAIT_S << (tries - 1);
        TAVO_LOGI("the %s archive is asked for again in %u s", mid, wait);
        // A sleep hook, when set, replaces the real wait, so tests run without delay.
        if (auto h = hooks(); h.sleep)
            h.sleep(wait);
        else
            tavo_startup_sleep(wait);
    }
    TAVO_LOGI("%s download successful", file.c_str());
    auto got = md5_compute_file_string(file.c_str());
    // A missing checksum and a mismatch are both refused; letter case is ignored in the
    // comparison.
    if (!got || strcasecmp(got->c_str(), want.c_str()) != 0) {
        TAVO_LOGI("so file md5 verify failed! file md5:%s ; verify md5 : %s",
                  got ? got->c_str() : "", want.c_str());
        give_up(mid);
        return -1;
    }
    TAVO_LOGI("so file md5 verify successfully!");

    install_plan plan;
    int handled = plan_archive(mapped, mid, specialVer, plan);
    if (handled < 0) {
        give_up(mid);
        return -1;
    }
    // Old values are read before the commit so the log can show both old and new.
    const std::string old_ver = registry_value_log(mid, "ver");
    const std::string old_special = registry_value_log(mid, "specialVer");
    // Set after planning, so for the archive's own model ver_new wins over any version planned
    // from a bundle's configuration.
    plan.set(mid, "ver", ver_new);
    if (specialVer) plan.set(mid, "specialVer", specialVer);
    if (plan_commit(plan, handled) != 0) {
        TAVO_LOGW("%s",
                  specialVer ? "update_so_special_version  failed!" : "update_so_version failed!");
        return -1;
    }
    TAVO_LOGI("update %s so version to %s successfully! (was %s)", mid, ver_new, old_ver.c_str());
    if (specialVer)
        TAVO_LOGI("update %s so special version to %s successfully! (was %s)", mid, specialVer,
                  old_special.c_str());
    return 0;
}

bool so_url_allowed(const char *url) {
    if (!url) return false;
    // The server base comes from configuration, with a built-in default, and loses any trailing
    // '/' before the comparison.
    std::string base = tavo_config("TAVO_SO_SERVER", SO_SERVER_DEFAULT);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // the base names scheme and authority; the URL continues with a path on that very server
    if (base.size() < 9 || strncasecmp(base.c_str(), "https://", 8) != 0) return false;
    const size_t n = base.size();
    // The URL must be longer than the base, match it ignoring case, and continue with '/', so a
    // longer host name that merely starts with the base text is refused.
    return std::strlen(url) > n && strncasecmp(url, base.c_str(), n) == 0 && url[n] == '/';
}

long long so_archive_unpacked_size(const std::string &archive) {
    std::string listing;
    // numeric owners keep every line's fields free of blanks until the name
    if (tavo_run_argv({"tar", "-tvzf", archive, "--numeric-owner"}, &listing) != 0) return -1;
    long long total = 0;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::istringstream f(line);
        std::string mode, owner, size;
        // Any line with fewer than three fields makes the whole archive count as unreadable.
        if (!(f >> mode >> owner >> size)) return -1;
        // regular files, folders and links only: no device node or pipe is ever made
        if (mode[0] != '-' && mode[0] != 'd' && mode[0] != 'l' && mode[0] != 'h') return -1;
        // Sizes must be 1..15 digits, so std::stoll never throws on them.
        if (size.empty() || size.size() > 15 ||
            !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return -1;
        total += std::stoll(size);
    }
    return total;
}

int so_file_update_handle(const char *path, const char *specialVer) {
    if (!path) {
        TAVO_LOGW("parameters invalid");
        return -1;
    }
    // The file name alone decides the model: "AB12.tar.gz" means mid "AB12"; any other shape is
    // refused before the file is touched.
    std::string name = fs::path(path).filename().string();
    if (name.size() <= 7 || name.compare(name.size() - 7, 7, ".tar.gz") != 0 ||
        !mid_ok(name.substr(0, name.size() - 7))) {
        TAVO_LOGW("No such file:%s", path);
        return -1;
    }
    install_plan plan;
    int handled = plan_archive(tavo_path(path), name.substr(0, name.size() - 7), specialVer, plan);
    // Unlike soFile_update_task, no version is recorded here beyond what planning itself staged.
    if (handled < 0) return -1;
    return plan_commit(plan, handled);
}

// ---------------------------------------------------------------- internals

namespace so_server_detail {

std::vector<std::string> sub_pass() {
    auto &s = subs();
    std::vector<pending_topic> pending;
    {
        // Pending topics are marked as subscribed under the lock, then the hooks run without it,
        // so the list can grow meanwhile.
        std::lock_guard lk(s.mu);
        for (auto &n : s.list) {
            if (n.f_number_sub_wait) {
                pending.push_back({topic_of(n.mid, "number"), n.mid, -1});
                TAVO_LOGI("will subscribe topic %s , insert to list", pending.back().topic.c_str());
                n.f_number_sub_wait = false;
            }
            if (n.f_subNumber_sub_wait) {
                // Only numbers whose flag is still 0 are taken; each is flagged 1 at once, so a
                // number is never taken by two passes.
                for (size_t i = 0; i < n.number_array.size(); ++i) {
                    if (n.number_sub_flag_array[i] != 0) continue;
                    pending.push_back({topic_of(n.mid, std::to_string(n.number_array[i])), n.mid,
                                       n.number_array[i]});
                    n.number_sub_flag_array[i] = 1;
                }
                n.f_subNumber_sub_wait = false;
            }
        }
    }
    std::vector<std::string> topics;
    if (pending.empty()) return topics;
    for (const auto &p : pending) topics.push_back(p.topic);
    TAVO_LOGI("cloud mqtt sub %d topics", int(topics.size()));
    for (size_t i = 0; i < topics.size(); ++i)
        TAVO_LOGI("%d , topic:%s", int(i), topics[i].c_str());
    so_server_hooks h = hooks();
    int local = -1;
    // A missing local hook counts as a failure, so every topic taken in this pass becomes pending
    // again.
    if (h.local_subscribe)
        local = h.local_subscribe(topics);
    else
        TAVO_LOGW("local broker subscription not present");
    if (h.cloud_subscribe) {
        int r = h.cloud_subscribe(topics);
        // A cloud failure is only logged; the topics are made pending again only when the local
        // subscription fails.
        if (r != 0) TAVO_LOGW("cloud mqtt sub failed,ret = %d", r);
    } else {
        TAVO_LOGW("cloud mqtt sub failed,ret = %d (cloud service not present)", -1);
    }
    if (local != 0) {
        // pending again: the next pass tries once more
        std::lock_guard lk(s.mu);
        // Only the entries taken in this pass are reset; numbers added since then keep the flags
        // they already have.
        for (const auto &p : pending) {
            for (auto &n : s.list) {
                if (n.mid != p.mid) continue;
                if (p.number < 0) {
                    n.f_number_sub_wait = true;
                    continue;
                }
                for (size_t i = 0; i < n.number_array.size(); ++i)
                    if (n.number_array[i] == p.number) n.number_sub_flag_array[i] = 0;
                n.f_subNumber_sub_wait = true;
            }
        }
        // An empty result means nothing was subscribed in this pass.
        return {};
    }
    TAVO_LOGI("local mqtt sub %d topics", int(topics.size()));
    return topics;
}

bool rx_handle_one() {
    // Does not block: false when the queue is empty, otherwise one message is handled on the
    // caller's thread.
    auto m = rx_queue().pop_front();
    if (!m) return false;
    so_rx_handle(*m);
    return true;
}

size_t rx_pending() {
    return rx_queue().size();
}

// Empties the list and the queue; running threads and the hooks stay as they are.
void reset() {
    auto &s = subs();
    std::lock_guard lk(s.mu);
    s.list.clear();
    s.woken = false;
    rx_queue().clear();
}

}  // namespace so_server_detail
