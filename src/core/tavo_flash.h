// The parameter store: the host's persistent identity and settings as one small JSON object in
// /data/homeassistant/data/tavo_params.json, mirrored to eleven backups after every change, the
// host's MAC file and the factory-reset clearing of the data directory.
//
// Writes are crash-safe: every file is written to a temporary file in the same directory,
// flushed and renamed into place, so a reader (or the next boot) sees either the old or the new
// text, never a torn one. A stored text that does not parse is never the base of a save.
#pragma once

#include <functional>
#include <string>

typedef enum {
    TYPE_STRING = 0,
    TYPE_NUMBER = 1,
    TYPE_ARRAY = 2,  // no caller uses it; saved as a number
} param_type_t;

// Largest text the parameter file may hold (it is read through a 2048-byte buffer).
constexpr int TAVO_PARAMS_MAX_TEXT = 2047;

// Start-up: creates the MAC file (retrying every 3 s, rebooting after five failures in a row),
// then checks the parameter file. Returns tavo_params_config_file_comfirm().
int tavo_flash_init();

// Copies the stored value of `key` into `value` (capacity `len` bytes): a text member as a
// terminated text of at most len - 1 characters, a number member as an integer of 2 bytes
// (len == 2, unsigned) or 4 bytes (len >= 4). 0 when found and copied, -1 otherwise.
int tavo_info_load(const char *key, void *value, int len, param_type_t type);
// Stores `value` under `key`: a terminated text (TYPE_STRING, at most `len` bytes read) or a
// number of width `len` (2 or 4 bytes). Rewrites the file and its backups. 0 or -1.
int tavo_info_save(const char *key, const void *value, int len, param_type_t type);
// Removes one key; a key that is not stored gives 0. -1 when the file cannot be read or written.
int tavo_info_erase(const char *key);
// Factory reset: removes the parameter file, its backups and the subsystems' data, then makes
// new host keys through the reset hook. Returns 0.
int tavo_info_clear();
// Copies the parameter file to the eleven backups, only when it holds an intact JSON object.
int tavo_info_backup();

// Called by tavo_info_clear() once the files are gone to make new host keys and passwords
// (the identity module registers reset_host_randomkey_psw here).
void tavo_info_set_reset_hook(std::function<void()> hook);

// Start-up check: an empty, unreadable or unparsable parameter file is replaced by the first
// intact backup; a missing one is created empty. A broken file with no intact backup is moved
// aside ("tavo_params.json.broken-<time>", one E line) and an empty one starts afresh; a save or
// load meeting such a file later does the same. Returns 0.
int tavo_params_config_file_comfirm();
// The first intact backup ("params_file_bk_0".."_9", then /usr/local/etc/tavo_params_bk.json):
// 0 with its path in *out_path, or -1.
int get_backup_right_file_name(std::string *out_path);
// 0 when the file holds an intact JSON object of at most 2047 bytes, else -1.
int configure_file_json_type_verify(const char *path);
// Creates /data/homeassistant/data/MACFile.config (12 hex digits of the wired MAC and 4 random
// decimal digits) when it is missing; an existing file is never rewritten. 0 or -1.
int tavo_mac_file_verify();

// Writes `text` as the whole content of `path` (replaced atomically). 0 or -1.
int save_file(const char *path, const char *text);
// The whole content of `path`; empty when the file is missing or unreadable.
std::string read_file(const char *path);
// Fills *buffer with the whole file. Returns 1 for a non-empty file, 0 for an empty one, -1 when
// an argument is null or the file cannot be opened.
int tavo_file_read(const char *path, std::string *buffer);
