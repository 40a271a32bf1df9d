// The plug-in registry "so_config.json" in the data folder: one member per model id with the
// installed library version "ver", an optional special build "specialVer", "mapping" and "name".
// Held in memory for the life of the process under one lock and written back whole after every
// change: to a temporary file, synced, then renamed over the old one, so a crash leaves either
// the old registry or the new one.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#define TAVO_SO_CONFIG_PATH "/data/homeassistant/data/so_config.json"

// Reads the registry. Unreadable: W "read is fail form %s", an empty registry is made and saved;
// unparsable: W "!!!!so config parse to json failed!!!!" and an empty registry in memory.
// 0, or -1 when the file was unreadable or unparsable.
int tavo_so_config_load();
// Writes the registry (I with its text; W "@@@so config file refreshing successfully"). 0/-1.
int tavo_so_config_save();

// A copy of `key` of the model's member (the caller deletes it), or null with a W line.
cJSON *get_jsonValue_from_soConfg(const char *mid, const char *key);
// Copy "ver" / "specialVer" of the model into `dst` (`size` bytes). 0, or -1 when absent, not a
// text, too long, or an argument is missing.
int get_soVersion_by_mid(const char *mid, char *dst, size_t size);
// The "ver" of `mid`, or nothing, without a log line: for a caller to which an absent entry is
// an ordinary answer (the host's own model, looked at every few seconds).
std::optional<std::string> so_config_version_find(const char *mid);
int get_soSpecialVer_by_mid(const char *mid, char *dst, size_t size);
// Set "ver" / "specialVer" of the model (the member is made when missing), then save. 0 or -1.
int update_so_version(const char *mid, const char *ver);
int update_so_special_version(const char *mid, const char *ver);
// Applies `edit` to a copy of the registry under its lock; when it returns true the copy becomes
// the registry and is saved once. 0, or -1 when the edit declined or the save failed (the
// registry is then unchanged).
int tavo_so_config_edit(const std::function<bool(cJSON *registry)> &edit);
// A copy of the whole registry (the caller deletes it).
cJSON *tavo_so_config_copy();

// -1, 0 or 1 when `ver1` is older than, equal to or newer than `ver2` ("%d.%d.%d", an optional
// leading "V"/"v"); -2 for a missing or unparsable text.
int so_version_compare(const char *ver1, const char *ver2);
// True when `ver` parses as a version.
bool so_version_valid(const char *ver);
