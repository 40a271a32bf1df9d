// Firmware update: the network update (HEAD, resumable GET, size and digest checks, the
// installer under its lock, retries that back off and end in an announced failure), the version
// check of the firmware server and the start-up package check. The SD-card update (tavo_sd.h)
// shares the update guard and the installer start with it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Platform paths (always through tavo_path()).
inline constexpr const char *TAVO_OTA_COMPRESS_DIR = "/data/homeassistant/compress/";
inline constexpr const char *TAVO_OTA_PACKAGE_NAME = "480215093316+QXR20K7.tar.gz";
inline constexpr const char *TAVO_OTA_PACKAGE_PATH =
    "/data/homeassistant/compress/480215093316+QXR20K7.tar.gz";
inline constexpr const char *TAVO_OTA_MD5_PATH =
    "/data/homeassistant/compress/480215093316+QXR20K7.tar.gz.md5";
inline constexpr const char *TAVO_OTA_HEADER_PATH = "/data/homeassistant/compress/header";
inline constexpr const char *TAVO_OTA_ERROR_LOG = "/data/homeassistant/compress/download_error";
inline constexpr const char *TAVO_OTA_OPER_LOG = "/data/homeassistant/data/system_oper.log";
inline constexpr const char *TAVO_OTA_INSTALLER = "/data/homeassistant/tavo_hc_ota";
inline constexpr const char *TAVO_OTA_LOCK = "/run/ota.lock";
// The package's name on the server must contain this.
inline constexpr const char *TAVO_OTA_PRODUCT = "480215093316+QXR20K7";
// The product code asked for in the version check.
inline constexpr const char *TAVO_OTA_CODE = "480215093316";
// Header and transfer failures share one budget; failed checks have their own. Each failure
// waits before the next try (TAVO_OTA_BACKOFF_S, doubling); the last gives up, announces it and
// leaves the host running.
inline constexpr int TAVO_OTA_RETRIES = 5;
// Packages above TAVO_OTA_MAX_BYTES, or that would leave less than TAVO_OTA_RESERVE_BYTES free
// on the data partition, are refused before a byte is written.
inline constexpr long long TAVO_OTA_MAX_BYTES_DEFAULT = 256LL << 20;
inline constexpr long long TAVO_OTA_RESERVE_BYTES_DEFAULT = 16LL << 20;

// Starts the network update from `url` on a detached worker that owns its copy of the URL.
// 0 started; -1 when the URL is not https ending in "/<positive size>" (nothing is deleted),
// or when an update (network or SD card) already runs: W "It is upgrade now!!!!!!" and
// W "will cancel this upgrade".
int tavo_ota_thread(const char *url);
// True while a network or SD-card update runs.
bool tavo_ota_busy();
// The one guard of both updates: true when this caller now owns it. tavo_ota_release() gives it
// back.
bool tavo_ota_acquire();
void tavo_ota_release();

// The worker itself, on the caller's thread (the caller holds the guard).
void tavo_ota(const std::string &url);

// The latest version on the firmware server: exactly 4 characters, or nothing.
std::optional<std::string> tavo_ota_version_check();

// Start-up: a package left in the compress folder stays only when its digest file verifies.
// 0 nothing to do or kept, 1 deleted.
int ota_package_verify();

// ---- pieces, for the SD-card update and the tests

// The expected package size: the decimal number after the last "/" of an https URL; -1 when
// the URL is not https, the number is missing, not decimal, zero or too large.
long ota_url_package_size(std::string_view url);

// What the package server's headers say. Header names are matched without regard to case.
struct ota_header_info {
    bool resumable = true;  // false: "Accept-Ranges: none"
    bool package = false;   // a file name containing TAVO_OTA_PRODUCT was offered
    std::string md5;        // the "Md5" header's value (blanks, CR and LF cut), as sent
};
ota_header_info ota_header_parse(std::string_view headers);

// True for exactly 32 hex digits.
bool ota_md5_valid(std::string_view digest);
// Writes the digest file (md5sum -c form: digest, two blanks, the package's path). 0 or -1.
int ota_md5_file_write(const std::string &digest);
// The package checked in-process against the digest file: the file names the package, its digest
// is 32 hex digits and equals the package's MD5. 0, or -1 (W line saying why).
int ota_package_digest_check();

// One transfer into the package file: from the start (`offset` -1, file emptied) or appended
// from `offset`. An answer other than the asked-for part (206 from `offset`) empties the file
// first: a full body (200) is then taken from its start, anything else fails. A file growing
// beyond `expected` bytes fails the transfer. libcurl's result (0 = success).
int ota_package_download(const std::string &url, long offset, long expected);

// Runs the installer with the single argument "ota" under "flock -xno <lock>" (no shell).
// Its exit status, or -1 when it could not run.
int ota_installer_run();

// Appends `text` to the download failure log and the record log.
void ota_failure_log(const std::string &text);

// ---- seams (tests replace them; every member left empty keeps the real behaviour)
struct tavo_ota_hooks {
    // announces an update that was given up (why); unset: a W line only
    std::function<void(const std::string &why)> failed;
    // the wait between tries (tavo_startup_sleep)
    std::function<void(unsigned seconds)> sleep;
    // the running firmware image name (the identity record's)
    std::function<std::string()> image_name;
    // the cloud dispatch host name, which picks the firmware server (the identity record's)
    std::function<std::string()> dispatch_host;
};
void tavo_ota_hooks_set(tavo_ota_hooks hooks);
tavo_ota_hooks tavo_ota_hooks_get();

// The firmware server of a dispatch host name: TAVO_FW_SERVER_DEV when it contains "kf",
// TAVO_FW_SERVER_TEST when it contains "ts", else TAVO_FW_SERVER (each with a default).
std::string ota_firmware_server(std::string_view dispatch_host);
