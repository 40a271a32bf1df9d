// Putting an archive back: checks first, a staging folder beside the data, then a swap by rename
// that is undone on any failure (and finished or undone at the next start after a power cut).
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <set>

#include "backup/tavo_backup.h"
#include "backup/tavo_backup_internal.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace fs = std::filesystem;
using namespace tavo_backup_detail;

namespace {

constexpr int kStageS = 300;                // budget of each tool run of a restore
constexpr uint64_t kMargin = 1024 * 1024;  // kept free beyond what a stage writes

std::string committed_marker() {
    return dir_of(TAVO_RESTORE_OLD_DIR) + ".committed";
}

bool space_ok(const std::string &path, uint64_t need) {
    auto free = hooks().free_bytes(path);
    if (!free) {
        TAVO_LOGW("free space of %s unknown", path.c_str());
        return false;
    }
    if (*free < need) {
        TAVO_LOGW("not enough free space in %s: %" PRIu64 " bytes needed, %" PRIu64 " free",
                  path.c_str(), need, *free);
        return false;
    }
    return true;
}

uint64_t size_of(const std::string &path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : uint64_t(n);
}

bool regular_file(const std::string &path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The unpacked tree holds only folders, plain files and symbolic links that stay inside it.
bool entries_safe(const fs::path &tree) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (fs::is_symlink(st)) {
            fs::path target = fs::read_symlink(it->path(), ec);
            if (ec || target.is_absolute() || !member_name_safe(target.string())) {
                TAVO_LOGW("archive link refused: %s", it->path().c_str());
                return false;
            }
        } else if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
            TAVO_LOGW("archive entry of another kind refused: %s", it->path().c_str());
            return false;
        }
    }
    return !ec;
}

// What a backup holds at its top: plain files and the init, data and configs folders; nothing
// that would land on another folder of the data (logs, SoftWDT, compress) or on the swap's own.
bool top_entries_ok(const fs::path &tree) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tree, ec)) {
        const std::string n = e.path().filename();
        const auto st = e.symlink_status(ec);
        const bool folder_ok = fs::is_directory(st) && (n == "init" || n == "data" || n == "configs");
        if ((!folder_ok && !fs::is_regular_file(st)) || n.rfind(".restore", 0) == 0) {
            TAVO_LOGW("archive entry refused: %s", n.c_str());
            return false;
        }
    }
    return !ec;
}

// Moves `from` to `to`; removes `to` first when it exists (the rollback's own moves).
void move_back(const std::string &from, const std::string &to) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) fs::remove_all(to, ec);
    if (::rename(from.c_str(), to.c_str()) != 0)
        TAVO_LOGE("rollback of %s failed: %s", to.c_str(), std::strerror(errno));
}

struct swap_step {
    std::string name;
    bool had_old = false;
    bool placed = false;
};

// Swaps the entries of `staged` into `data`, each old entry parked in `old`; entries of
// `drop` (old data the restore deletes) are parked too. All or nothing.
bool swap_in(const std::string &staged, const std::string &data, const std::string &old,
             const std::vector<std::string> &drop) {
    std::error_code ec;
    fs::remove_all(old, ec);
    fs::remove(committed_marker(), ec);
    if (!fs::create_directory(old, ec) || ec) {
        TAVO_LOGW("%s cannot be made", old.c_str());
        return false;
    }
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(staged, ec)) names.push_back(e.path().filename());
    if (ec) return false;
    for (const auto &d : drop)
        if (std::find(names.begin(), names.end(), d) == names.end()) names.push_back(d);

    auto h = hooks();
    std::vector<swap_step> done;
    bool ok = true;
    for (const auto &n : names) {
        swap_step s{n};
        const std::string target = data + "/" + n;
        if (fs::exists(fs::symlink_status(target, ec))) {
            if (h.rename(target, old + "/" + n) != 0) {
                TAVO_LOGW("%s cannot be moved aside", target.c_str());
                ok = false;
                break;
            }
            s.had_old = true;
        }
        done.push_back(s);
        const std::string from = staged + "/" + n;
        if (fs::exists(fs::symlink_status(from, ec))) {
            if (h.rename(from, target) != 0) {
                TAVO_LOGW("%s cannot be put in place", target.c_str());
                ok = false;
                break;
            }
            done.back().placed = true;
        }
    }
    if (!ok) {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            const std::string target = data + "/" + it->name;
            if (it->placed) move_back(target, staged + "/" + it->name);
            if (it->had_old) move_back(old + "/" + it->name, target);
        }
        fs::remove_all(old, ec);
        return false;
    }
    // The commit point: from here on a restart keeps the new data.
    if (FILE *f = std::fopen(committed_marker().c_str(), "w")) std::fclose(f);
    fs::remove_all(old, ec);
    fs::remove(committed_marker(), ec);
    return true;
}

int service_cmd(const char *verb, const char *unit) {
    int r = hooks().run({"systemctl", verb, unit}, {}, nullptr);
    if (r != 0) TAVO_LOGW("systemctl %s %s: exit status %d", verb, unit, r);
    return r;
}

}  // namespace

int restore_swap_recover() {
    const std::string data = dir_of(TAVO_BACKUP_DATA_DIR);
    const std::string old = dir_of(TAVO_RESTORE_OLD_DIR);
    std::error_code ec;
    bool found = false;
    if (fs::exists(committed_marker(), ec)) {
        TAVO_LOGI("restore swap was committed: old data removed");
        found = true;
    } else if (fs::is_directory(old, ec)) {
        TAVO_LOGW("restore swap was interrupted: old data put back");
        for (const auto &e : fs::directory_iterator(old, ec))
            move_back(e.path(), data + "/" + e.path().filename().string());
        found = true;
    }
    fs::remove_all(old, ec);
    fs::remove(committed_marker(), ec);
    fs::remove_all(dir_of(TAVO_RESTORE_NEW_DIR), ec);
    return found ? 1 : 0;
}

int host_restore_oper(const char *filename, int from_sd) {
    if (!file_name_ok(filename)) {
        TAVO_LOGW("archive name refused");
        return -1;
    }
    auto h = hooks();
    const std::string rdir = dir_of(TAVO_RESTORE_DIR);
    const std::string data = dir_of(TAVO_BACKUP_DATA_DIR);
    const std::string stage = dir_of(TAVO_RESTORE_NEW_DIR);
    const std::string outer = rdir + "/" + filename;
    const std::string inner = rdir + "/" + TAVO_BACKUP_INNER_MEMBER;
    const std::string md5 = rdir + "/" + TAVO_BACKUP_MD5_MEMBER;
    const std::string plain = rdir + "/backup.plain.tar";
    std::error_code ec;
    auto cleanup = [&] {
        fs::remove(plain, ec);
        fs::remove_all(stage, ec);
        return -1;
    };
#define fail(why) (TAVO_LOGW("%s", why), cleanup())

    if (from_sd) {
        if (!h.sd_read) {
            TAVO_LOGI("sd card service not present");
            return fail("archive not read from the sd card");
        }
        if (h.sd_read(filename, std::strlen(filename), TAVO_RESTORE_DIR) != 0)
            return fail("archive not read from the sd card");
    }
    if (!regular_file(outer)) return fail("restore archive does not exist");
    const uint64_t size = size_of(outer);
    // The two members, then the decrypted inner archive.
    if (!space_ok(rdir, 2 * size + kMargin)) return fail("restore stopped: disk space");

    auto names = tar_members(outer, kStageS);
    if (!names) return fail("restore archive unreadable");
    std::set<std::string> seen(names->begin(), names->end());
    if (names->size() != 2 || seen != std::set<std::string>{TAVO_BACKUP_INNER_MEMBER,
                                                             TAVO_BACKUP_MD5_MEMBER}) {
        for (const auto &n : *names) TAVO_LOGW("archive member: %s", n.c_str());
        return fail("restore archive members refused");
    }
    fs::remove(inner, ec);
    fs::remove(md5, ec);
    if (run_tool({"tar", "-xf", outer, "-C", rdir, TAVO_BACKUP_INNER_MEMBER, TAVO_BACKUP_MD5_MEMBER},
                 kStageS, "archive unpacking") != 0 ||
        !regular_file(inner) || !regular_file(md5))
        return fail("restore archive not unpacked");
    if (!inner_digest_ok(inner, md5)) return fail("restore archive digest mismatch");
    if (!inner_decrypt_and_list(inner, plain, kStageS)) return fail("restore archive refused");
    fs::remove(inner, ec);

    // Unpacked beside the data, so the swap is a rename on one file system.
    if (!space_ok(data, size_of(plain) + kMargin)) return fail("restore stopped: disk space");
    fs::remove_all(stage, ec);
    if (!fs::create_directories(stage, ec) || ec) return fail("staging folder cannot be made");
    if (run_tool({"tar", "-xf", plain, "-C", stage, "--no-same-owner"}, kStageS,
                 "data unpacking") != 0)
        return fail("restore data not unpacked");
    fs::remove(plain, ec);
    const fs::path tree = fs::path(stage) / TAVO_BACKUP_TREE_MEMBER;
    if (!fs::is_directory(fs::symlink_status(tree / "data", ec)))
        return fail("restore archive holds no data folder");
    if (!entries_safe(tree) || !top_entries_ok(tree)) return fail("restore archive refused");

    // The broker's database is put back after the broker stopped (it writes its own at exit).
    const fs::path keep = fs::path(rdir) / TAVO_BACKUP_TREE_MEMBER / "data";
    if (regular_file(tree / "data" / "mosquitto.db")) {
        fs::create_directories(keep, ec);
        fs::copy_file(tree / "data" / "mosquitto.db", keep / "mosquitto.db",
                      fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("broker database not kept");
    }
    // The host keeps its own identity, whichever host made the archive.
    const fs::path identity = fs::path(data) / "data" / "MACFile.config";
    if (regular_file(identity)) {
        fs::copy_file(identity, tree / "data" / "MACFile.config",
                      fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("identity not carried over");
    }

    std::vector<std::string> drop;
    for (const auto &e : fs::directory_iterator(data, ec)) {
        std::string n = e.path().filename();
        if (n.rfind("sqlite2", 0) == 0) drop.push_back(n);
    }
    if (service_cmd("stop", "redis") != 0) {
        service_cmd("start", "redis");
        return fail("redis not stopped: restore stopped");
    }
    const bool swapped = swap_in(tree, data, dir_of(TAVO_RESTORE_OLD_DIR), drop);
    // Running again in either case: on the old data after a failure, on the new one after a
    // success (a reboot follows).
    service_cmd("start", "redis");
    if (!swapped) return fail("restore swap failed: old data kept");
    fs::remove_all(stage, ec);
    TAVO_LOGI("restore success!");
    return 0;
#undef fail
}
