// The SD card: one card object for the host (mount, unmount, copies to and from the card), the
// monitor that publishes insertions and removals, and the update from a card's package.
#pragma once

#include <cstddef>
#include <functional>
#include <semaphore>
#include <optional>
#include <string>
#include <vector>

typedef enum { SD_INVALID = -1, SD_MOUNTED = 0, SD_UMOUNT = 1 } sd_status_t;
typedef enum { SD_BUSY = -1, SD_IDLE = 0, SD_WRITE = 1, SD_READ = 2 } sd_oper_t;

inline constexpr size_t TAVO_SD_PATH_SIZE = 65;
// Platform paths (always through tavo_path()).
inline constexpr const char *TAVO_SD_HAL_PATH = "/dev/mmcblk1p1";
inline constexpr const char *TAVO_SD_MNT_PATH = "/home/root/sdcard";
inline constexpr const char *TAVO_SD_BACKUP_DIR = "/home/root/backup";
inline constexpr const char *TAVO_SD_RESTORE_DIR = "/home/root/restore";
// Update files on the card have names containing this.
inline constexpr const char *TAVO_SD_UPDATE_FILTER = "U_QXR20KV";

struct sd_class {
    int fd = -1;
    char hal_path[TAVO_SD_PATH_SIZE] = "/dev/mmcblk1p1";     // device node
    char mnt_path[TAVO_SD_PATH_SIZE] = "/home/root/sdcard";  // mount point
    sd_status_t status = SD_INVALID;
    sd_oper_t oper = SD_BUSY;
    // Serialises write, read and tavo_sd_check.
    std::binary_semaphore sem{1};
    // Creates the card's folders, marks the object idle and mounts the card. 0 or -1.
    int (*init)() = nullptr;
    // Copies `dir`/`name` (the first `len` characters of `name`, a plain file name) onto the
    // card, checked by digest, and unmounts. 0 or -1.
    int (*write)(const char *name, size_t len, const char *dir) = nullptr;
    // Copies the card's file `name` into `dir`. 0 or -1.
    int (*read)(const char *name, size_t len, const char *dir) = nullptr;
};

// The one card object.
sd_class *tavo_sd_object();
// 0 when the card is present and mounted (mounted now if needed), -1 otherwise.
int tavo_sd_check();
// Start-up: the card's folders at once; then, on the detached monitor thread, the card object's
// mount and the watch. 0, or -1 when the thread did not start.
int tavo_sd_service_init();

// Mount state from "df": SD_MOUNTED, SD_UMOUNT, or SD_INVALID when df cannot run.
sd_status_t tavo_sd_mount_status();

// One look of the monitor: compares the device node's presence with the last look; on a change
// publishes "/host" sdCard "mounted" or "umounted" and, on insertion, starts the update from the
// card. 1 inserted, -1 removed, 0 no change. The first look counts a present card as inserted.
int tavo_sd_monitor_tick();
// Forgets the last look (tests).
void tavo_sd_monitor_reset();

// The update from the card: target 0 installs the newest package above the running version, a
// non-zero target the first package of exactly that version. 0 when the installer was started,
// -1 otherwise (busy, no card, nothing suitable, a package that does not check out).
int ota_from_sd_handle(double target);

// The version of an update file: the text between the first "V" of its name (relative to the
// card) and ".tar.gz". Empty when there is none.
std::string tavo_sd_file_version(const std::string &name);
// The fields of the dotted number a version text starts with ("1.109" -> 1, 109; what follows
// the number is ignored); nullopt when it starts with none.
std::optional<std::vector<unsigned long>> tavo_version_fields(const std::string &text);
// -1, 0 or 1, field by field; a missing field counts as 0 ("1.2" == "1.2.0").
int tavo_version_compare(const std::vector<unsigned long> &a, const std::vector<unsigned long> &b);

// ---- seams (tests replace them; empty members keep the real behaviour)
struct tavo_sd_hooks {
    // the 1-s pauses of mounting and unmounting (tavo_startup_sleep)
    std::function<void(unsigned seconds)> sleep;
    // "/host" publications (event_host_publish)
    std::function<int(const char *cols, const char *dat_str, int dat_int)> host_publish;
    // runs the update started by an insertion (a detached thread)
    std::function<void(std::function<void()>)> spawn;
};
void tavo_sd_hooks_set(tavo_sd_hooks hooks);
