/*
 * Handles the SD card: mounting and unmounting it (a mount counts only when df lists the mount
 * point), copying single files to or from it, updating the firmware from it, and watching for the
 * card being inserted or removed. Every path goes through the one sd_class object, which records
 * the last mount status in status, the running copy in oper, and serializes card work through sem.
 * The card update takes the same guard as the network update, unpacks and checks the package, then
 * runs the shared installer. tavo_sd_service_init starts the monitor thread, which mounts once and
 * then looks for the device node every two seconds.
 */
#include "tavo_sd.h"

#include <pthread.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bus/tavo_event_pub.h"
#include "core/tavo_command.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "tavo_ota.h"

namespace fs = std::filesystem;

namespace {

// Hooks are only read through hooks(), which returns a copy, so a hook runs without this lock
// held.
std::mutex g_hooks_mu;
tavo_sd_hooks g_hooks;

// The device node at the monitor's last look: 0 absent, 1 present.
std::mutex g_monitor_mu;
// Starting at 0 means a card already present at the first tick counts as an insertion, so it is
// published and an update from it is tried.
int g_last_present = 0;

tavo_sd_hooks hooks() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

void pause_s(unsigned s) {
    auto h = hooks();
    if (h.sleep)
        h.sleep(s);
    else
        tavo_startup_sleep(s);
}

// The device node and the mount point, both mapped through tavo_path().
std::string hal() {
    return tavo_path(tavo_sd_object()->hal_path);
}
std::string mnt() {
    return tavo_path(tavo_sd_object()->mnt_path);
}

// The error_code overload treats an unreadable path as absent instead of throwing.
bool exists(const std::string &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A plain file name: no directory part, not "." or "..", no control characters.
bool plain_name(const std::string &name) {
    // Names of 256 bytes or more are refused, and so is any '/', so joining the name to a
    // directory cannot leave that directory (for example "../x" fails).
    if (name.empty() || name == "." || name == ".." || name.size() >= 256) return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

// strnlen stops at the first NUL or at len, so a buffer without a terminator is read for at most
// len bytes.
std::string name_of(const char *name, size_t len) {
    return std::string(name, strnlen(name, len));
}

// Waits for the device node (5 looks a second apart), then mounts until df shows it (6 tries).
int sd_mount() {
    sd_class *sd = tavo_sd_object();
    const std::string dev = hal(), point = mnt();
    for (int i = 1; !exists(dev); ++i) {
        TAVO_LOGW("%s isn't exist,maybe the sdcard isn't inserting,check %d times!", sd->hal_path,
                  i);
        // The node is looked at up to 5 times with a 1 s pause between looks, so about 4 s pass
        // before giving up.
        if (i >= 5) return -1;
        pause_s(1);
    }
    // Each round stores the fresh status in sd->status; mount runs at most 6 times before the
    // failure.
    for (int tries = 0; (sd->status = tavo_sd_mount_status()) != SD_MOUNTED; ++tries) {
        if (tries >= 6) {
            TAVO_LOGW("mount sd card ,retry 5 times failed");
            return -1;
        }
        tavo_run_argv({"mount", dev, point, "-o", "sync"});
        // When the mount took, the pause is skipped and the loop condition reads and stores the
        // status again.
        if (tavo_sd_mount_status() == SD_MOUNTED) continue;
        pause_s(1);
    }
    return 0;
}

// Two rounds, the second after a 1 s pause; success as soon as df no longer lists the mount point.
int sd_umount() {
    sd_class *sd = tavo_sd_object();
    for (int tries = 0; tries < 2; ++tries) {
        if (tries > 0) pause_s(1);
        if ((sd->status = tavo_sd_mount_status()) == SD_UMOUNT) return 0;
        tavo_run_argv({"umount", mnt()});
        if ((sd->status = tavo_sd_mount_status()) == SD_UMOUNT) return 0;
    }
    TAVO_LOGW("sd card umount failed");
    return -1;
}

int copy_file(const std::string &src, const std::string &dst_dir) {
    // The trailing "/" makes cp put src inside dst_dir under its own name, which is where sd_copy
    // looks for dst.
    return tavo_run_argv({"cp", "-r", src, dst_dir + "/"});
}

// Holds sd->sem for its scope and gives it back on every return path, so sd_copy and tavo_sd_check
// never overlap.
struct sem_guard {
    sd_class *sd;
    explicit sem_guard(sd_class *s) : sd(s) { sd->sem.acquire(); }
    ~sem_guard() { sd->sem.release(); }
};

void sd_folders_create() {
    const char *mount_point = tavo_sd_object()->mnt_path;
    for (const char *d : {mount_point, TAVO_SD_BACKUP_DIR, TAVO_SD_RESTORE_DIR})
        create_directories(tavo_path(d).c_str());
}

int sd_init() {
    sd_class *sd = tavo_sd_object();
    sd_folders_create();
    sd->oper = SD_IDLE;
    if (sd_mount() != 0) {
        TAVO_LOGW("backup sd card mount fail!");
        return -1;
    }
    return 0;
}

// One copy between the card and `dir` under the card lock, after a fresh mount: `src_dir` to
// `dst_dir` (both mapped). The digest of the copy is compared with the source's on a write,
// which then syncs and unmounts.
int sd_copy(const char *name_in, size_t len, const char *dir, sd_oper_t oper) {
    // -2 for null arguments, -1 for every other failure.
    if (!name_in || !dir) return -2;
    sd_class *sd = tavo_sd_object();
    const std::string name = name_of(name_in, len);
    if (!plain_name(name)) {
        TAVO_LOGW("not a plain file name: %s", name.c_str());
        return -1;
    }
    // Only SD_WRITE copies onto the card; any other oper copies from the card into dir.
    const bool to_card = oper == SD_WRITE;
    const std::string src_dir = to_card ? tavo_path(dir) : mnt();
    const std::string dst_dir = to_card ? mnt() : tavo_path(dir);
    const std::string src = src_dir + "/" + name, dst = dst_dir + "/" + name;
    sem_guard g(sd);
    sd->oper = oper;
    int r = -1;
    do {
        // Unmounting first makes the next step a fresh mount; its result is not needed because
        // sd_mount checks the status itself.
        sd_umount();
        if (sd_mount() != 0) break;
        if (!exists(src)) {
            TAVO_LOGW("%s isn't exist", src.c_str());
            break;
        }
        std::error_code ec;
        // The old copy is removed first so that a failed cp cannot leave a stale file passing the
        // exists check.
        fs::remove_all(dst, ec);
        if (copy_file(src, dst_dir) != 0 || !exists(dst)) {
            TAVO_LOGW(to_card ? "%s write failed to sd card" : "%s read failed from sd card",
                      name.c_str());
            break;
        }
        if (to_card) {
            auto a = md5_compute_file_string(src.c_str()), b = md5_compute_file_string(dst.c_str());
            // A digest that could not be computed counts as a mismatch, and the bad copy is
            // removed from the card.
            if (!a || !b || *a != *b) {
                TAVO_LOGW("md5 verify failed !!");
                fs::remove_all(dst, ec);
                break;
            }
            // Flushes the written data before the unmount below.
            tavo_run_argv({"sync"});
        }
        r = 0;
    } while (false);
    // On a write the card is unmounted even after a failure, and a failed unmount turns success
    // into -1; a read leaves the card mounted.
    if (to_card && sd_umount() != 0) r = -1;
    sd->oper = SD_IDLE;
    return r;
}

int sd_write(const char *name, size_t len, const char *dir) {
    return sd_copy(name, len, dir, SD_WRITE);
}

int sd_read(const char *name, size_t len, const char *dir) {
    return sd_copy(name, len, dir, SD_READ);
}

// The card's update files, as names relative to the card, in name order.
std::vector<std::string> update_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // The non-throwing iterator yields nothing for an unreadable mount point. Sorting makes both
    // the newest-version choice and the target search follow name order.
    for (const auto &e : fs::directory_iterator(mnt(), ec)) {
        std::error_code fe;
        if (!e.is_regular_file(fe)) continue;
        std::string n = e.path().filename().string();
        if (n.find(TAVO_SD_UPDATE_FILTER) != std::string::npos) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Unpacks the card's update file into the compress folder and checks it. 0 when the package
// and its digest file are ready for the installer.
int sd_package_prepare(const std::string &file) {
    const std::string archive = mnt() + "/" + file;
    const std::string dir = tavo_path(TAVO_OTA_COMPRESS_DIR);
    const std::string pkg = TAVO_OTA_PACKAGE_NAME, md5 = pkg + ".md5";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Emptying the compress folder first means no package or digest file left by an earlier update
    // can be picked up.
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::error_code rm;
        fs::remove_all(e.path(), rm);
    }
    // What the archive holds, before anything is unpacked: the package first, at most its
    // digest file besides.
    std::string listing;
    // --force-local keeps tar from reading a name containing ':' as a remote host.
    if (tavo_run_argv({"tar", "--force-local", "-tzf", archive}, &listing) != 0) {
        TAVO_LOGW("file unpaired:%s", file.c_str());
        return -1;
    }
    std::vector<std::string> names;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) names.push_back(l);
    // Accepted listings are exactly [package] or [package, digest file] in that order; ["x.md5",
    // package] or any third member fails.
    bool with_md5 = names.size() == 2 && names[1] == md5;
    if (names.empty() || names[0] != pkg || !(names.size() == 1 || with_md5)) {
        TAVO_LOGW("file unpaired:%s", file.c_str());
        return -1;
    }
    std::vector<std::string> members = {pkg};
    if (with_md5) members.push_back(md5);
    // "--" ends tar's options, and only the listed members are unpacked.
    std::vector<std::string> argv = {"tar", "--force-local", "-xzvf", archive, "-C", dir, "--"};
    argv.insert(argv.end(), members.begin(), members.end());
    if (tavo_run_argv(argv) != 0) {
        TAVO_LOGW("%s did not unpack", file.c_str());
        return -1;
    }
    // Members unpacked as links or devices would make the checks read something else.
    for (const auto &n : members) {
        std::error_code fe;
        // symlink_status does not follow links, so a link is refused even when it points at a
        // plain file.
        if (!fs::is_regular_file(fs::symlink_status(dir + "/" + n, fe))) {
            TAVO_LOGW("file unpaired:%s (%s is not a plain file)", file.c_str(), n.c_str());
            return -1;
        }
    }
    auto actual = md5_compute_file_string(TAVO_OTA_PACKAGE_PATH);
    if (!actual) return -1;
    std::string digest = *actual;
    // Both digests are lowercased, so the comparison ignores the case of the hex digits.
    for (auto &c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (with_md5) {
        // The digest the archive brought, not one made from the package itself.
        std::ifstream d(tavo_path(TAVO_OTA_MD5_PATH));
        std::string given;
        // Only the first blank-separated word is read; an empty file gives an empty string, which
        // ota_md5_valid refuses.
        d >> given;
        for (auto &c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!ota_md5_valid(given) || given != digest) {
            TAVO_LOGW("md5 verify failed !! %s", file.c_str());
            return -1;
        }
    } else if (tavo_run_argv({"gzip", "-t", tavo_path(TAVO_OTA_PACKAGE_PATH)}) != 0) {
        // Without a digest file the package's own gzip check sums must hold.
        TAVO_LOGW("%s: the package is damaged", file.c_str());
        return -1;
    }
    // Whichever check passed, the digest file is rewritten from the computed digest in md5sum -c
    // form.
    return ota_md5_file_write(digest);
}

}  // namespace

// ---------------------------------------------------------------- the object

sd_class *tavo_sd_object() {
    // A function-local static is set up once even when several threads call this first.
    static sd_class *object = [] {
        auto *o = new sd_class;  // lives for the process: detached threads may use it to the end
        o->init = sd_init;
        o->write = sd_write;
        o->read = sd_read;
        return o;
    }();
    return object;
}

void tavo_sd_hooks_set(tavo_sd_hooks h) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(h);
}

sd_status_t tavo_sd_mount_status() {
    // df runs from the mapped /home/root; a failed command gives SD_INVALID, which is neither
    // mounted nor unmounted, so sd_mount and sd_umount keep trying.
    auto out = tavo_executeCommand("cd " + tavo_shell_quote(tavo_path("/home/root/")) + " && df");
    if (!out) return SD_INVALID;
    const std::string point = mnt();
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
        auto sp = line.find_last_of(" \t");
        // The last blank-separated field of each line must equal the mount point exactly;
        // "/mnt/sd2" does not match "/mnt/sd".
        std::string last = sp == std::string::npos ? line : line.substr(sp + 1);
        if (last == point) return SD_MOUNTED;
    }
    return SD_UMOUNT;
}

int tavo_sd_check() {
    sd_class *sd = tavo_sd_object();
    sem_guard g(sd);
    if (!exists(hal())) return -1;
    if ((sd->status = tavo_sd_mount_status()) == SD_MOUNTED) return 0;
    // A single mount try, without the "-o sync" that sd_mount uses.
    tavo_run_argv({"mount", hal(), mnt()});
    return (sd->status = tavo_sd_mount_status()) == SD_MOUNTED ? 0 : -1;
}

// ---------------------------------------------------------------- the update from the card

std::optional<std::vector<unsigned long>> tavo_version_fields(const std::string &text) {
    // Digit runs joined by dots, up to the first other character: "1.2.3abc" gives {1,2,3}, "1.2."
    // gives {1,2}, "abc" gives nothing.
    std::vector<unsigned long> fields;
    size_t at = 0;
    while (true) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at) break;
        // At most 9 digits keeps every field within unsigned long, so stoul cannot throw.
        if (end - at > 9) return std::nullopt;  // no field of a version is that long
        fields.push_back(std::stoul(text.substr(at, end - at)));
        if (end == text.size() || text[end] != '.') break;
        at = end + 1;
    }
    if (fields.empty()) return std::nullopt;
    return fields;
}

int tavo_version_compare(const std::vector<unsigned long> &a, const std::vector<unsigned long> &b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Missing fields count as 0: {1,2} equals {1,2,0}, and {1,2} is older than {1,109} because
        // 2 < 109.
        const unsigned long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::string tavo_sd_file_version(const std::string &name) {
    // With no '/', npos + 1 wraps to 0 and the whole name is used.
    std::string base = name.substr(name.find_last_of('/') + 1);
    auto v = version_extract_in_string(base, ".tar.gz");
    return v ? *v : std::string();
}

int ota_from_sd_handle(double target) {
    if (!tavo_ota_acquire()) {
        TAVO_LOGI("It't OTA now, skipping");
        return -1;
    }
    // Releases the guard on every return below.
    struct release_at_end {
        ~release_at_end() { tavo_ota_release(); }
    } release;
    if (tavo_sd_check() != 0) {
        TAVO_LOGI(" sd card isn't inserted");
        return -1;
    }
    auto h = tavo_ota_hooks_get();
    // The running image name comes from the hook when set, else from product_get_hid().
    std::string image = h.image_name ? h.image_name() : std::string(product_get_hid());
    auto running_text = version_extract_in_string(image, ".img");
    if (!running_text || running_text->empty()) {
        TAVO_LOGW("version extract failed!!");
        return -1;
    }
    // Versions are dotted numbers compared field by field: "1.2" is older than "1.109".
    const auto running = tavo_version_fields(*running_text);
    if (!running) {
        TAVO_LOGW("version extract failed!!");
        return -1;
    }

    std::string chosen;
    std::vector<unsigned long> best;
    for (const auto &f : update_files()) {
        std::string v = tavo_sd_file_version(f);
        const auto ver = tavo_version_fields(v);
        // A file without a version ends the scan, so later files in name order are never looked
        // at, even when looking for a target.
        if (!ver) {
            TAVO_LOGW("no version in %s: the scan ends", f.c_str());
            break;
        }
        if (target != 0) {
            // A target takes the first file whose version text, read by strtod, equals it, whether
            // newer or not; strtod reads "1.10" as 1.1, so a target of 1.1 matches "1.1" and
            // "1.10" alike, and name order decides.
            if (std::strtod(v.c_str(), nullptr) == target) {
                chosen = f;
                break;
            }
        } else if (tavo_version_compare(*ver, *running) > 0 &&
                   (chosen.empty() || tavo_version_compare(*ver, best) > 0)) {
            chosen = f;
            best = *ver;
        }
    }
    if (chosen.empty()) {
        TAVO_LOGI("no sd card update above version %s", running_text->c_str());
        return -1;
    }
    TAVO_LOGI("sd card update %s", chosen.c_str());
    if (sd_package_prepare(chosen) != 0) return -1;
    // The installer's status is only logged; the update counts as done once the installer has run.
    int st = ota_installer_run();
    if (st != 0) TAVO_LOGW("the installer ended with status %d", st);
    return 0;
}

// ---------------------------------------------------------------- the monitor

int tavo_sd_monitor_tick() {
    const bool present = exists(hal());
    {
        std::lock_guard lk(g_monitor_mu);
        // Without a change the tick publishes nothing and returns 0.
        if (int(present) == g_last_present) return 0;
        g_last_present = present;
    }
    auto h = hooks();
    const char *state = present ? "mounted" : "umounted";
    int r = h.host_publish ? h.host_publish("sdCard", state, 0)
                           : event_host_publish("sdCard", state, 0);
    // A failed publish is only logged; the new state is already recorded.
    if (r != 0) TAVO_LOGW("sdCard %s not published", state);
    // Removal returns -1. Insertion starts an update without a target and returns 1; that update
    // skips itself when another update holds the guard.
    if (!present) return -1;
    auto run = [] { ota_from_sd_handle(0); };
    if (h.spawn) {
        h.spawn(run);
    } else {
        try {
            std::thread(run).detach();
        } catch (const std::system_error &) {
            TAVO_LOGW("sd card update thread not started");
        }
    }
    return 1;
}

// After a reset, a card that is present counts as a new insertion at the next tick.
void tavo_sd_monitor_reset() {
    std::lock_guard lk(g_monitor_mu);
    g_last_present = 0;
}

namespace {

// Runs for the life of the process.
void tavo_sd_monitor_thread() {
    pthread_setname_np(pthread_self(), "sd_monitor");
    // The first mount may wait about 4 s for a card; the first tick follows 5 s later, and the
    // ticks 2 s apart.
    tavo_sd_object()->init();
    pause_s(5);
    for (;;) {
        tavo_sd_monitor_tick();
        pause_s(2);
    }
}

}  // namespace

int tavo_sd_service_init() {
    // The folders are made on the caller's thread before the monitor starts; -1 only when the
    // thread cannot be created.
    sd_folders_create();
    try {
        // The mount waits up to 5 s for a card: on the monitor thread, not on the start-up path.
        std::thread(tavo_sd_monitor_thread).detach();
    } catch (const std::system_error &) {
        TAVO_LOGW("tavo_sd_monitor_thread not started");
        return -1;
    }
    return 0;
}
