// Diagnostic snapshots and the log cutter: a loop that copies 5-KB blocks of the program logs
// into a backup directory. Nothing starts the cutter at start-up; a deployment that wants it
// calls log_cut_service().
#pragma once

#include <functional>
#include <string>

#define TAVO_LOG_DIR "/data/homeassistant/logs"
#define TAVO_LOG_BACKUP_DIR "/data/homeassistant/logs/backup"
#define TAVO_LOG_CUT_BLOCK 5120
#define TAVO_LOG_BACKUP_MAX 50
#define TAVO_LOG_CUT_FILES 4

// Copies /proc/<pid>/status, /proc/stat and /proc/meminfo to /home/root/pid_status, cpu_stat
// and mem_stat. 0 when all three copies ran, -1 otherwise.
int tavo_system_env_save();

// Starts the cutter thread. 0 when it started (or already runs), -1 otherwise.
int log_cut_service();
// Thread body: makes sure the backup directory exists, then runs tavo_log_cut() for ever.
void *start_log_cut(void *arg);
// Creates the backup directory when it is missing. 0 when it was there, 1 when it was created,
// -1 when it could not be created.
int tavo_log_cut_prepare();
// The cut loop over the four log files; never returns.
[[noreturn]] void tavo_log_cut();
// One step of the loop over log file `index` (0 .. TAVO_LOG_CUT_FILES-1): cuts the whole
// 5120-byte blocks grown since the last step into the backup directory.
// 0 when the file was looked at (the loop then pauses 5 s), 1 when its size had not changed (the
// loop goes on at once), -1 when it could not be opened, -2 for a bad index.
int tavo_log_cut_once(int index);
// The name of log file `index` ("tavo_hc_ota.log", ...), nullptr for a bad index.
const char *tavo_log_cut_file_name(int index);

// "<logname without .log>-<YYYY-MM-DDTHH-MM>" from `date`. 0 on success; -1 when date could not
// run (output left empty); -2 when `logname` does not end in ".log".
int tavo_set_log_block_name(const char *logname, std::string &output);
// The number of regular files in directory `path` (a platform path), counted by
// "ls -l | grep '^-' | wc -l"; 50 when the count comes back empty, -1 when it could not run.
int check_current_path_file_size(const char *path);

// The cutter's pauses (5 s each); tests replace the sleep. nullptr restores it.
void tavo_log_cut_set_pause(std::function<void(int seconds)> pause);
