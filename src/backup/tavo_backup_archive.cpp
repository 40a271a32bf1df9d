// Making the archive: a staging copy of the data folder, the encrypted inner archive, its
// digest, the outer archive, and a test-decrypt and listing before it counts as made.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "backup/tavo_backup.h"
#include "backup/tavo_backup_internal.h"
#include "core/tavo_clock.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace fs = std::filesystem;
using namespace tavo_backup_detail;

namespace tavo_backup_detail {

// Strips every trailing "/" but keeps a lone root: "/x/backup//" becomes "/x/backup", while "/"
// stays "/". Callers then join names with "/" themselves.
std::string dir_of(const char *platform_dir) {
    std::string p = tavo_path(platform_dir);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The folder that tar is given with -C. An empty sandbox root means member names are taken
// relative to "/".
std::string tar_top() {
    return tavo_root().empty() ? std::string("/") : tavo_root();
}

// Gives "kPassVar=key" for the tool's environment, so the key never appears in argv. A null or
// empty product key falls back to TAVO_DEFAULT_KEY.
std::string pass_env() {
    const char *key = product_get_default_key();
    if (!key || !*key) key = TAVO_DEFAULT_KEY;
    return std::string(kPassVar) + "=" + key;
}

int run_tool(const std::vector<std::string> &argv, int seconds, const char *what,
             std::string *output) {
    // A spent budget returns 124 without running anything, which is the same status timeout gives.
    // Callers therefore treat both cases as a time-out.
    if (seconds < 1) {
        TAVO_LOGW("%s: no time left", what);
        return 124;
    }
    // For seconds 30 the command becomes "timeout -k 5 30 tar ...". The tool is killed outright 5
    // seconds after the first signal if it has not exited.
    std::vector<std::string> full = {"timeout", "-k", "5", std::to_string(seconds)};
    full.insert(full.end(), argv.begin(), argv.end());
    // Every tool gets the pass environment entry, tar included; only openssl reads it.
    int r = hooks().run(full, {pass_env()}, output);
    if (r != 0) TAVO_LOGW("%s failed: exit status %d", what, r);
    return r;
}

// Splits tar's output on newlines and skips empty pieces, so "a\nb\n" gives {"a", "b"}, with no
// empty name for the final newline.
std::optional<std::vector<std::string>> tar_members(const std::string &archive, int seconds) {
    std::string out;
    if (run_tool({"tar", "-tf", archive}, seconds, "archive listing", &out) != 0)
        return std::nullopt;
    std::vector<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) names.emplace_back(out, start, end - start);
        start = end + 1;
    }
    return names;
}

// Creates the folder if needed, then removes each entry. A failed removal is logged and the loop
// goes on. The result is false if any removal or the iteration itself failed.
bool empty_dir(const std::string &dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        TAVO_LOGW("%s cannot be made: %s", dir.c_str(), ec.message().c_str());
        return false;
    }
    bool ok = true;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::error_code rm;
        fs::remove_all(e.path(), rm);
        if (rm) {
            TAVO_LOGW("%s not removed: %s", e.path().c_str(), rm.message().c_str());
            ok = false;
        }
    }
    return ok && !ec;
}

std::optional<std::string> file_md5_lower(const std::string &path) {
    auto d = md5_compute_file_string(path.c_str());
    if (!d) return std::nullopt;
    std::string s = *d;
    // Lower-cases the hex so that string comparison with a digest file written in either case
    // still matches.
    for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every character must be alphanumeric or one of ". _ -", so a "/" can never pass. "." and ".."
// pass that check, which is why they are refused separately before it.
bool file_name_ok(const char *name) {
    if (!name || !*name) return false;
    size_t n = std::strlen(name);
    if (n > 64 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char *c = name; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr("._-", *c)) return false;
    return true;
}

long mono_s() {
    // Whole seconds, truncated, used only for differences against an earlier reading.
    return long(tavo_clock_mono_ms() / 1000);
}

// Refuses absolute names and any path component that is exactly "..". So "a/../b" fails while
// "a..b" passes. The "<=" also checks the last component, which is empty after a trailing "/".
bool member_name_safe(const std::string &name) {
    if (name.empty() || name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace tavo_backup_detail

namespace {

// Copies `from` into `to` (a file, a symbolic link or a folder with everything under it), keeping
// modes. Other kinds of entries are skipped with a W line. False on an error.
bool copy_entry(const fs::path &from, const fs::path &to) {
    std::error_code ec;
    // symlink_status, so a link is copied as a link and never followed into its target.
    auto st = fs::symlink_status(from, ec);
    if (ec) {
        TAVO_LOGW("%s unreadable: %s", from.c_str(), ec.message().c_str());
        return false;
    }
    if (fs::is_symlink(st)) {
        fs::copy_symlink(from, to, ec);
    } else if (fs::is_regular_file(st)) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    } else if (fs::is_directory(st)) {
        fs::create_directory(to, ec);
        // The new folder takes the source folder's mode bits before its children are copied in.
        if (!ec) fs::permissions(to, st.permissions(), ec);
        if (ec) {
            TAVO_LOGW("%s cannot be made: %s", to.c_str(), ec.message().c_str());
            return false;
        }
        // The first child that fails stops the whole copy. An iteration error leaves ec set and is
        // reported below.
        for (const auto &e : fs::directory_iterator(from, ec))
            if (!copy_entry(e.path(), to / e.path().filename())) return false;
    } else {
        TAVO_LOGW("%s is not a file or folder: skipped", from.c_str());
        // Skipping counts as success, so a socket or device file does not stop the staging copy.
        return true;
    }
    if (ec) {
        TAVO_LOGW("copy of %s failed: %s", from.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

// The staging copy: the plain files directly under the data folder and its init, data and
// configs folders (those that exist).
bool stage_copy(const std::string &data, const std::string &tree) {
    std::error_code ec;
    fs::create_directories(tree, ec);
    if (ec) {
        TAVO_LOGW("%s cannot be made: %s", tree.c_str(), ec.message().c_str());
        return false;
    }
    // is_regular_file follows links, so the is_symlink test is what keeps links to files at the
    // top level out of the copy.
    for (const auto &e : fs::directory_iterator(data, ec)) {
        std::error_code sec;
        if (e.is_regular_file(sec) && !e.is_symlink(sec) &&
            !copy_entry(e.path(), fs::path(tree) / e.path().filename()))
            return false;
    }
    if (ec) {
        TAVO_LOGW("%s unreadable: %s", data.c_str(), ec.message().c_str());
        return false;
    }
    for (const char *sub : {"init", "data", "configs"}) {
        fs::path from = fs::path(data) / sub;
        // symlink_status, so a link named like one of these folders is not followed. A folder that
        // is missing is simply skipped.
        if (!fs::is_directory(fs::symlink_status(from, ec))) continue;
        if (!copy_entry(from, fs::path(tree) / sub)) return false;
    }
    return true;
}

// Removes top-level entries whose name is longer than ".core" and ends with it. Errors are
// ignored.
void remove_core_files(const std::string &data) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(data, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".core") == 0) fs::remove_all(e.path(), ec);
    }
}

// Every name must equal TAVO_BACKUP_TREE_MEMBER or continue it with "/", so a sibling that merely
// shares the prefix is refused. An empty list is refused too.
bool members_under_tree(const std::vector<std::string> &names) {
    const std::string tree = TAVO_BACKUP_TREE_MEMBER;
    if (names.empty()) {
        TAVO_LOGW("archive lists no member");
        return false;
    }
    for (const auto &n : names) {
        bool under = n.compare(0, tree.size(), tree) == 0 &&
                     (n.size() == tree.size() || n[tree.size()] == '/');
        if (!member_name_safe(n) || !under) {
            TAVO_LOGW("archive member refused: %s", n.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

namespace tavo_backup_detail {

// The digest file's first word must be the inner file's MD5.
bool inner_digest_ok(const std::string &inner, const std::string &md5_file) {
    // Takes the first whitespace-separated word, which matches the "digest  path" line that
    // host_file_compress writes. It must be exactly 32 hex characters.
    std::ifstream in(md5_file);
    std::string want;
    if (!(in >> want) || want.size() != 32 ||
        !std::all_of(want.begin(), want.end(), [](char c) { return std::isxdigit((unsigned char)c); })) {
        TAVO_LOGW("%s holds no digest", md5_file.c_str());
        return false;
    }
    for (auto &c : want) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto have = file_md5_lower(inner);
    if (!have || *have != want) {
        TAVO_LOGW("tavo_file_md5_verify failed");
        return false;
    }
    return true;
}

// Decrypts the inner archive into `plain` and lists it: every member under the archive's
// top folder. False on any failure (`plain` removed then).
bool inner_decrypt_and_list(const std::string &inner, const std::string &plain, int seconds) {
    std::error_code ec;
    // Removes any output left from an earlier run, so a stale file is never listed as this
    // decryption's output.
    fs::remove(plain, ec);
    const long start = mono_s();
    if (run_tool({"openssl", "des3", "-d", "-pbkdf2", "-salt", "-pass",
                  std::string("env:") + kPassVar, "-in", inner, "-out", plain},
                 seconds, "archive decryption") != 0) {
        fs::remove(plain, ec);
        return false;
    }
    // The listing gets what remains of the budget; for example, 60 seconds with 45 spent on
    // decryption leaves 15. If nothing is left, run_tool returns 124 without running tar.
    auto names = tar_members(plain, int(seconds - (mono_s() - start)));
    if (!names || !members_under_tree(*names)) {
        fs::remove(plain, ec);
        return false;
    }
    return true;
}

}  // namespace tavo_backup_detail

int filename_backup_create(char *dst, size_t size) {
    // The buffer must exceed 32 bytes. The name is the wall-clock seconds followed by
    // TAVO_BACKUP_SUFFIX. A truncated write returns 0 instead of a partial name.
    if (!dst || size <= 32) {
        TAVO_LOGW("src is null or size is too small");
        return 0;
    }
    int n = std::snprintf(dst, size, "%ld%s", long(tavo_clock_now()), TAVO_BACKUP_SUFFIX);
    return n > 0 && size_t(n) < size ? n : 0;
}

int file_filter_newest(const char *dir, const char *filter, char *result, size_t size,
                       int is_newest) {
    if (!dir || !filter || !result) {
        TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", "dir && filter && result");
        return 0;
    }
    if (size < 32) {
        TAVO_LOGW("size is too small");
        return 0;
    }
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tavo_path(dir), ec)) {
        std::string n = e.path().filename().string();
        std::error_code sec;
        // Keeps regular files whose name contains `filter` anywhere.
        if (n.find(filter) != std::string::npos && e.is_regular_file(sec)) names.push_back(n);
    }
    // The sort decides ties: the strict comparisons below keep the first name in sorted order
    // among equal numbers.
    std::sort(names.begin(), names.end());  // the order "ls" lists them in
    const std::string *best = nullptr;
    unsigned long long best_v = 0;
    for (const auto &n : names) {
        size_t us = n.find('_');
        std::string lead = n.substr(0, us);
        // The number is the text before the first "_", or the whole name if there is none.
        // "123.tar" is therefore skipped because it holds a dot. At most 19 digits keeps stoull
        // below its 64-bit limit.
        if (lead.empty() || lead.size() > 19 ||
            !std::all_of(lead.begin(), lead.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        unsigned long long v = std::stoull(lead);
        // The number decides, not the text order: with is_newest set, "100_a" beats "99_b" even
        // though it sorts first.
        if (!best || (is_newest ? v > best_v : v < best_v)) {
            best = &n;
            best_v = v;
        }
    }
    if (!best) {
        TAVO_LOGW("no file pairing!");
        return 0;
    }
    // The name plus its terminator must fit, so `size` has to exceed the name's length.
    if (best->size() >= size) {
        TAVO_LOGW("size is too small");
        return 0;
    }
    std::memcpy(result, best->c_str(), best->size() + 1);
    return int(best->size());
}

int host_file_compress(const char *filename) {
    if (!file_name_ok(filename)) {
        TAVO_LOGW("archive name refused");
        return -1;
    }
    const std::string bk = dir_of(TAVO_BACKUP_DIR);
    const std::string data = dir_of(TAVO_BACKUP_DATA_DIR);
    const std::string top = tar_top();
    const std::string tree = bk + "/homeassistant";
    const std::string plain = bk + "/backup.plain.tar";
    const std::string inner = bk + "/backup.tar";
    const std::string md5 = bk + "/backup.tar.md5";
    const std::string outer = bk + "/" + filename;
    std::error_code ec;
    // Removes every intermediate file and the outer archive, then yields -1 so that fail() can be
    // returned directly.
    auto cleanup = [&] {
        for (const auto &p : {plain, inner, md5, outer, bk + "/backup.verify.tar"})
            fs::remove(p, ec);
        fs::remove_all(tree, ec);
        return -1;
    };
// The comma operator logs first and then evaluates to cleanup()'s -1.
#define fail(why) (TAVO_LOGW("%s", why), cleanup())

    remove_core_files(data);
    // Emptying the backup folder also removes any earlier archive kept there.
    if (!empty_dir(bk)) return fail("backup folder cannot be emptied");

    const long start = mono_s();
    // Recomputed at each call, so each tool gets whatever is left of TAVO_BACKUP_COMPRESS_S after
    // the steps before it.
    auto left = [&] { return int(TAVO_BACKUP_COMPRESS_S - (mono_s() - start)); };
    if (!stage_copy(data, tree)) return fail("staging copy failed");
    int r = run_tool({"tar", "-cf", plain, "-C", top, TAVO_BACKUP_TREE_MEMBER}, left(),
                     "archive of the data");
    if (r == 0)
        r = run_tool({"openssl", "des3", "-salt", "-pbkdf2", "-pass",
                      std::string("env:") + kPassVar, "-in", plain, "-out", inner},
                     left(), "archive encryption");
    // The plain archive and the staging tree go whatever r is, before r is checked, because only
    // the encrypted file is needed from here on.
    fs::remove(plain, ec);
    fs::remove_all(tree, ec);
    // 124 comes from either timeout or a budget spent before the tool ran.
    if (r == 124) return fail("back up time out.....");
    if (r != 0) return fail("inner archive not made");

    auto digest = file_md5_lower(inner);
    if (!digest) return fail("inner archive unreadable");
    {
        std::ofstream out(md5, std::ios::trunc);
        // Written in the "digest  path" layout of md5sum, which inner_digest_ok reads back.
        out << *digest << "  " << TAVO_BACKUP_DIR << "backup.tar\n";
        out.close();
        // Checking the stream after close catches a write that fails only when the buffer is
        // flushed.
        if (!out) return fail("digest file not written");
    }
    // Only what decrypts and lists again counts as made.
    if (!inner_digest_ok(inner, md5)) return fail("digest check of the new archive failed");
    // The test gets at least one second even when the compress budget is already spent.
    if (!inner_decrypt_and_list(inner, bk + "/backup.verify.tar", std::max(left(), 1)))
        return fail("test decryption of the new archive failed");
    fs::remove(bk + "/backup.verify.tar", ec);

    // The wrapping step has its own budget, counted from its start.
    const long wrap_start = mono_s();
    // The outer archive holds only the inner archive and its digest, both relative to the tar top.
    r = run_tool({"tar", "-cf", outer, "-C", top, TAVO_BACKUP_INNER_MEMBER, TAVO_BACKUP_MD5_MEMBER},
                 TAVO_BACKUP_WRAP_S, "archive wrapping");
    if (r == 124) return fail("back up total time out.....");
    if (r != 0) return fail((outer + " created error").c_str());
    auto names = tar_members(outer, int(TAVO_BACKUP_WRAP_S - (mono_s() - wrap_start)));
    // Exactly two members, listed in the order they were given to tar. Anything else deletes the
    // outer archive.
    if (!names || names->size() != 2 || (*names)[0] != TAVO_BACKUP_INNER_MEMBER ||
        (*names)[1] != TAVO_BACKUP_MD5_MEMBER)
        return fail((outer + " created error").c_str());
    // The inner archive and the digest are kept until the outer one checks out; on failure,
    // cleanup removes them instead.
    fs::remove(inner, ec);
    fs::remove(md5, ec);
    TAVO_LOGI("%s created", filename);
    return 0;
#undef fail
}
