// Backup and restore: everything the host keeps under /data/homeassistant packed into one
// encrypted archive, uploaded to the open-platform file service, and put back from that service
// or from the SD card, after which the host reboots.
//
// Archive "<epoch>_backup.tar" (plain tar, member names relative to the root, so an archive made
// under one sandbox root restores under another):
//   home/root/backup/backup.tar       tar of home/root/backup/homeassistant/..., encrypted with
//                                     "openssl des3 -salt -pbkdf2" under the default key
//   home/root/backup/backup.tar.md5   "<md5>  /home/root/backup/backup.tar" (md5sum's format)
//
// Every tool runs with an argument vector (no shell); the key reaches openssl through its
// environment ("-pass env:..."), never a command line.
//
// Making an archive is reported good only once every stage exited 0 and the archive decrypted
// and listed again. Restoring never removes anything before it holds a verified copy: the
// digest, the member names (nothing absolute, no ".."), the tools' exit status and the free
// space are checked, the archive is unpacked into a staging folder beside the data, Redis is
// stopped and the folders are swapped by rename with a rollback. Any failure leaves the old data
// in place, Redis started again and the failure published. The host's identity file
// (data/MACFile.config) is always the host's own after a restore.
//
// One busy lock covers backup and restore: a second job, of either kind, is refused.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Platform paths (always through tavo_path()).
#define TAVO_BACKUP_DIR "/home/root/backup/"
#define TAVO_RESTORE_DIR "/home/root/restore/"
#define TAVO_SDCARD_DIR "/home/root/sdcard/"
#define TAVO_BACKUP_DATA_DIR "/data/homeassistant"
// Staging folders of a restore, on the data's own file system so the swap is a rename.
#define TAVO_RESTORE_NEW_DIR "/data/homeassistant/.restore_new"
#define TAVO_RESTORE_OLD_DIR "/data/homeassistant/.restore_old"

inline constexpr const char *TAVO_BACKUP_SUFFIX = "_backup.tar";
// Member names of the archive and of the inner archive's top folder.
inline constexpr const char *TAVO_BACKUP_INNER_MEMBER = "home/root/backup/backup.tar";
inline constexpr const char *TAVO_BACKUP_MD5_MEMBER = "home/root/backup/backup.tar.md5";
inline constexpr const char *TAVO_BACKUP_TREE_MEMBER = "home/root/backup/homeassistant";

// Time budgets (seconds): making the inner archive, wrapping it, one transfer.
inline constexpr int TAVO_BACKUP_COMPRESS_S = 300;
inline constexpr int TAVO_BACKUP_WRAP_S = 60;
inline constexpr long TAVO_BACKUP_TRANSFER_S = 600;
inline constexpr int TAVO_BACKUP_UPLOAD_TRIES = 3;

// Open platform: key of the body cipher, third-party id and key of the "vc" signature.
inline constexpr const char *TAVO_OP_KEY = "Lxcpiqlg0654RUAK";
inline constexpr const char *TAVO_OP_THIRD_ID = "922045";
inline constexpr const char *TAVO_OP_THIRD_KEY = "RtVbNq";

enum backup_state_t { BACKUP_IDLE = 0, BACKUP_FREE = 1, BACKUP_BUSY = 2 };
enum backup_status_t { INITIAL = 0, WEBFAIL = 1, SDFAIL = 2 };

struct backup_data_time_t {
    int weekday = 0;  // 0 = Sunday
    int hourdate = 0;
    int mindate = 0;
};

struct cloud_restore_data_t {
    int id = 0;
    char hostMac[20] = {};       // at most 16 characters
    char download_env[10] = {};  // "dev", "test" or other
};

struct restore_params_t {
    int restore_type = 0;   // 1 SD card, 2 cloud
    int restore_touch = 0;  // 1 cloud file service, 2 restore-download status flow, else local
};

// ---- jobs

// Starts a backup on the thread "host_backup_oper_thread". 0, or -1 when a backup or restore
// runs (W "host is backuping,not handling") or the thread cannot be made (the lock is freed).
int tavo_backup_nblocking(int kind);
// Starts a restore on the thread "host_restore_oper_thread". -1 with W "restore busy" when a job
// runs, W "it's restoring now!!" when the identity's restore status is set, or when the thread
// cannot be made; else 0.
int tavo_sd_restore_nblocking(int type, int touch);
// True while a backup or restore job holds the lock.
bool tavo_backup_job_running();
// The backup job state (read by the schedules).
backup_state_t get_backup_status();

// The file the cloud names for a restore.
int set_restore_file_id(int id);
int set_restore_file_mac(const char *mac);  // at most 16 characters kept
int set_restore_file_download_flag(const char *env);
int set_restore_touch_flag(int v);
int get_restore_touch_flag();
int get_restore_file_id();

// ---- the archive

// "<epoch>_backup.tar" into `dst` (more than 32 bytes); its length, or 0 (W "src is null or
// size is too small").
int filename_backup_create(char *dst, size_t size);
// Makes TAVO_BACKUP_DIR/<filename> from the data folder and checks it. 0 or -1.
int host_file_compress(const char *filename);
// Unpacks TAVO_RESTORE_DIR/<filename> (first copied from the SD card when `from_sd`) and swaps it
// in. 0 or -1 (the data folder unchanged).
int host_restore_oper(const char *filename, int from_sd);
// Among the entries of `dir` (a platform path) whose names contain `filter`, the one with the
// largest (`is_newest` 1) or smallest (0) leading number; ties keep the earlier listed name. The
// name's length, or 0 (W "no file pairing!" / "size is too small"); `size` must be >= 32.
int file_filter_newest(const char *dir, const char *filter, char *result, size_t size,
                       int is_newest);
// Finishes or undoes a swap that a power cut interrupted (start-up). 1 when it found one, else 0.
int restore_swap_recover();

// ---- transfers (open platform)

// Uploads the archive at `path` (a platform path): up to 3 tries. 0 or -1.
int https_upload_host_gzfile(const char *path);
// Downloads the file the cloud named into TAVO_RESTORE_DIR under a new archive name, written
// into `name`. One try. 0 or -1 (no partial file is left).
int http_post_download_restore_file(int touch, std::string *name);
// The upload step of a backup job: switch, archive, upload. 0 or -1.
int host_data_file_upload_block(int compress);
// The open-platform base URL (ending in "/orvanteliApi") for `env` ("dev", "test", other) or,
// with a null `env`, for the dispatch host name ("kf" development, "ts" test, else production).
std::string tavo_open_platform_base(const char *env);

// ---- schedules and the "/host" commands

// The weekly slot (the schedules compute it from the start time): stores it and refreshes the
// cloud backup time to the next day. 0, or -1 for a slot out of range.
int backup_slot_set(int wday, int hour, int min);
backup_data_time_t backup_slot_get();
// One minute of "http_service_all" / "time_send_backup_event" at wall-clock time `now`. 1 when
// it acted (published the key event or started a backup), else 0.
int backup_slot_check(time_t now);
int backup_catchup_check(time_t now);
// The cloud backup time after `current_time` (see the switches); stores its text in the identity
// record and returns it.
time_t refresh_cloud_backup_time(time_t current_time, int isCycleRefresh, int refreshCloudTimeFlag,
                                 int onlyRefreshBackupTime, int retain);
time_t get_cloud_backup_time();
// The local MQTT "/host" handler (client "backup_0").
void backup_cmd_handle(const char *topic, const char *data);
int get_flag_backup_cmd();
backup_status_t get_last_web_backup_status();

// Start-up: the "/host" subscription and the catch-up check ("time_send_backup_event"); also
// finishes an interrupted swap. 0 or -1.
int backup_service_func();
// Start-up: the weekly slot check ("http_service_all"). 0 or -1.
// Both checks run once a minute on the one thread "backup_minute", started with the first.
int http_so_and_host_pthread();
// Stops the minute thread and forgets its checks (tests, orderly shutdown).
void tavo_backup_service_stop();
// The minute thread runs its jobs now, as at a new minute (tests).
void tavo_backup_minute_poke();

// ---- what the service reaches outside; an empty member takes its default
struct tavo_backup_hooks {
    // SD card (firmware-update subsystem): 0 when a card is mounted; copy a card file into `dir`
    // (a platform path). Unset: "sd card service not present" and -1.
    std::function<int()> sd_check;
    std::function<int(const char *name, size_t len, const char *dir)> sd_read;
    // Host MQTT status record (restore-download state, with the restore id). Unset: "... not
    // present" and -1.
    std::function<int(int download, int with_restore)> host_mqtt_status;
    // Defaults: event_host_publish, cloud_backup_result, the "/key" "backup" event,
    // publish_cbackup_restart_event.
    std::function<int(const char *col, const char *value)> host_publish;
    std::function<int(int r, const char *fileId)> cloud_result;
    std::function<int()> key_backup_publish;
    std::function<int()> cbackup_restart_publish;
    // Default tavo_reboot.
    std::function<void()> reboot;
    // Default tavo_startup_sleep.
    std::function<void(unsigned seconds)> sleep;
    // Free bytes of the file system holding `path` (a mapped path); default statvfs.
    std::function<std::optional<uint64_t>(const std::string &path)> free_bytes;
    // One tool run: argument vector, extra environment; the exit status. Default
    // tavo_run_argv_env.
    std::function<int(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      std::string *output)>
        run;
    // rename(2) of the swap; 0 or -1. Default ::rename.
    std::function<int(const std::string &from, const std::string &to)> rename;
    // A detached worker thread; 0 or the creation error. Default tavo_pthread_create_detach.
    std::function<int(std::function<void()> fn, const char *name)> thread_create;
    // The "/host" subscription as "backup_0"; default local_sub_topic_3. 0 or -1.
    std::function<int()> host_subscribe;
};
void tavo_backup_hooks_set(tavo_backup_hooks hooks);
void tavo_backup_hooks_update(const std::function<void(tavo_backup_hooks &)> &edit);

// ---- internals, for the tests
namespace tavo_backup_detail {
// The hooks with defaults filled in.
tavo_backup_hooks hooks();
// True for a tar member name that stays below its folder: relative, no "..", not empty.
bool member_name_safe(const std::string &name);
// Forgets every process-wide state (lock, flags, slot, cloud data).
void reset();
}  // namespace tavo_backup_detail
