// Helpers shared by the backup module's files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/tavo_backup.h"

namespace tavo_backup_detail {

// The mapped path of a platform folder, without a trailing "/".
std::string dir_of(const char *platform_dir);
// The folder every member name is relative to: the sandbox root, or "/".
std::string tar_top();
// The pass phrase environment entry for openssl ("-pass env:" + kPassVar).
inline constexpr const char *kPassVar = "TAVO_BACKUP_PASS";
std::string pass_env();

// Runs a tool through the hooks' runner under `timeout -k 5 <seconds>`. The exit status (124
// when the time ran out); logs W with `what` when it is not 0.
int run_tool(const std::vector<std::string> &argv, int seconds, const char *what,
             std::string *output = nullptr);
// The member names of a tar archive, or nullopt when tar fails.
std::optional<std::vector<std::string>> tar_members(const std::string &archive, int seconds);
// Removes everything inside `dir` (the folder stays, made when missing). False on an error.
bool empty_dir(const std::string &dir);
// Lower-case hex MD5 of a file, or nullopt.
std::optional<std::string> file_md5_lower(const std::string &path);
// A plain file name (no "/", not "." or "..", printable, at most 64 characters).
bool file_name_ok(const char *name);
// A copy of the file the cloud named.
cloud_restore_data_t cloud_data();
// Seconds of the monotonic clock.
long mono_s();
// The digest file's first word is the MD5 of `inner`.
bool inner_digest_ok(const std::string &inner, const std::string &md5_file);
// Decrypts the inner archive into `plain` and lists it: every member safe and under the
// archive's top folder. False on any failure (`plain` removed then).
bool inner_decrypt_and_list(const std::string &inner, const std::string &plain, int seconds);

}  // namespace tavo_backup_detail
