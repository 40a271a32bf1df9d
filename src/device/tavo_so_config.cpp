/*
 * Keeps the registry as one in-memory cJSON object keyed by model id and guarded by g_mu. Every
 * public function takes that lock, and the helpers ending in _locked expect it held. Readers look
 * up a member and then a key. Writers change the tree and call save_locked, which prints the whole
 * tree to the file. tavo_so_config_edit swaps in its edited copy only after a successful save.
 * Version texts are compared as three non-negative integers.
 */
#include "device/tavo_so_config.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/tavo_flash.h"
#include "core/tavo_log.h"

namespace {

std::mutex g_mu;
cJSON *g_registry = nullptr;  // owned; made on first use

// Made lazily, so a lookup before any load still finds an empty object rather than null.
cJSON *registry_locked() {
    if (!g_registry) g_registry = cJSON_CreateObject();
    if (!g_registry) TAVO_NO_MEM(sizeof(cJSON));
    return g_registry;
}

// Logs the full text at info level. When save_file fails the in-memory tree is kept as it is; only
// tavo_so_config_edit rolls its change back.
int save_locked() {
    char *text = cJSON_Print(registry_locked());
    if (!text) TAVO_NO_MEM(0);
    TAVO_LOGI("%s", text);
    int r = save_file(TAVO_SO_CONFIG_PATH, text);
    cJSON_free(text);
    if (r != 0) {
        TAVO_LOGW("%s is not exist!", TAVO_SO_CONFIG_PATH);
        return -1;
    }
    TAVO_LOGW("@@@so config file refreshing successfully");
    return 0;
}

// An absent mid gives null, and cJSON's lookup of a key on a null object also gives null, so
// callers chain without checking.
const cJSON *member_locked(const char *mid) {
    return cJSON_GetObjectItemCaseSensitive(registry_locked(), mid);
}

// Copies only a string that fits with its terminator. With size 6, "1.2.3" (5 chars) is copied and
// "V1.2.3" (6 chars) is refused. `what` only names the field in the log lines.
int text_of(const char *mid, const char *key, char *dst, size_t size, const char *what) {
    if (!mid || !dst || size == 0) {
        TAVO_LOGW("parameters illegal!!");
        return -1;
    }
    std::lock_guard lk(g_mu);
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(member_locked(mid), key);
    const char *s = cJSON_GetStringValue(v);
    if (!s || std::strlen(s) >= size) {
        TAVO_LOGW("%s mid %s get failed", mid, what);
        return -1;
    }
    std::snprintf(dst, size, "%s", s);
    TAVO_LOGI("%s mid ,so %s is %s", mid, what, dst);
    return 0;
}

int update_text(const char *mid, const char *key, const char *ver, const char *what) {
    // Unlike text_of, an empty mid is refused here as well.
    if (!mid || !ver || !*mid) {
        TAVO_LOGW("parameters illegal!!");
        return -1;
    }
    std::lock_guard lk(g_mu);
    cJSON *reg = registry_locked();
    cJSON *m = cJSON_GetObjectItemCaseSensitive(reg, mid);
    // A member that is not an object is dropped and replaced by a fresh object.
    if (m && !cJSON_IsObject(m)) {
        cJSON_DeleteItemFromObjectCaseSensitive(reg, mid);
        m = nullptr;
    }
    if (!m) {
        m = cJSON_AddObjectToObject(reg, mid);
        if (!m) {
            TAVO_LOGW("j_info create failed!!");
            return -1;
        }
    }
    const char *old = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(m, key));
    // "V0.0" only feeds the log line for a key that was absent or not a string.
    std::string previous = old ? old : "V0.0";
    cJSON *s = cJSON_CreateString(ver);
    if (!s) TAVO_NO_MEM(std::strlen(ver));
    // An existing key of any type is replaced; otherwise the key is appended.
    if (cJSON_GetObjectItemCaseSensitive(m, key))
        cJSON_ReplaceItemInObjectCaseSensitive(m, key, s);
    else
        cJSON_AddItemToObject(m, key, s);
    // On a failed save the new value is already in memory.
    if (save_locked() != 0) return -1;
    TAVO_LOGI("%s so %s was %s", mid, what, previous.c_str());
    TAVO_LOGI("update %s so %s to %s successfully!", mid, what, ver);
    return 0;
}

// "%d.%d.%d" with nothing after it, an optional leading "V"/"v".
bool parse_version(const char *v, int out[3]) {
    if (!v) return false;
    if (*v == 'V' || *v == 'v') ++v;
    int n = 0;
    // %n records how far the scan got, so trailing text is refused: "1.2.3-rc" stops at '-'.
    // "V1.10.2" gives 1,10,2 with n at the end, so it is accepted.
    if (std::sscanf(v, "%d.%d.%d%n", &out[0], &out[1], &out[2], &n) != 3) return false;
    return v[n] == '\0' && out[0] >= 0 && out[1] >= 0 && out[2] >= 0;
}

}  // namespace

int tavo_so_config_load() {
    std::string text;
    // Read outside the lock, so file I/O does not hold g_mu.
    int r = tavo_file_read(TAVO_SO_CONFIG_PATH, &text);
    std::lock_guard lk(g_mu);
    if (r < 0) {
        TAVO_LOGW("read is fail form %s", TAVO_SO_CONFIG_PATH);
        cJSON_Delete(g_registry);
        g_registry = cJSON_CreateObject();
        save_locked();
        return -1;
    }
    cJSON *j = cJSON_Parse(text.c_str());
    // The broken file is left on disk, unlike the unreadable case, which saves an empty registry.
    if (!j || !cJSON_IsObject(j)) {
        cJSON_Delete(j);
        TAVO_LOGW("!!!!so config parse to json failed!!!!");
        cJSON_Delete(g_registry);
        g_registry = cJSON_CreateObject();
        return -1;
    }
    cJSON_Delete(g_registry);
    g_registry = j;
    return 0;
}

int tavo_so_config_save() {
    std::lock_guard lk(g_mu);
    return save_locked();
}

cJSON *get_jsonValue_from_soConfg(const char *mid, const char *key) {
    if (!mid || !key) {
        TAVO_LOGW("parameters invalid");
        return nullptr;
    }
    std::lock_guard lk(g_mu);
    // Checks g_registry directly, so it never creates the registry.
    if (!g_registry) {
        TAVO_LOGW("jso_config is null");
        return nullptr;
    }
    const cJSON *m = member_locked(mid);
    if (!m) {
        TAVO_LOGW("so_config.json have not %s so  info", mid);
        return nullptr;
    }
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(m, key);
    if (!v) {
        TAVO_LOGW(" configuration info have not %s key", key);
        return nullptr;
    }
    // A deep copy stays valid after the lock is released; the caller frees it with cJSON_Delete.
    return cJSON_Duplicate(v, 1);
}

int get_soVersion_by_mid(const char *mid, char *dst, size_t size) {
    return text_of(mid, "ver", dst, size, "version");
}

std::optional<std::string> so_config_version_find(const char *mid) {
    if (!mid) return std::nullopt;
    std::lock_guard lk(g_mu);
    const char *s =
        cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(member_locked(mid), "ver"));
    // A "ver" that is not a string counts as absent.
    if (!s) return std::nullopt;
    return std::string(s);
}

int get_soSpecialVer_by_mid(const char *mid, char *dst, size_t size) {
    return text_of(mid, "specialVer", dst, size, "special version");
}

int update_so_version(const char *mid, const char *ver) {
    return update_text(mid, "ver", ver, "version");
}

int update_so_special_version(const char *mid, const char *ver) {
    return update_text(mid, "specialVer", ver, "special version");
}

int tavo_so_config_edit(const std::function<bool(cJSON *)> &edit) {
    // `edit` runs with g_mu held, so it must not call this file's functions; the mutex is not
    // recursive.
    std::lock_guard lk(g_mu);
    // The edit works on a copy: a declined edit or a failed save leaves the registry as it was.
    cJSON *copy = cJSON_Duplicate(registry_locked(), 1);
    if (!copy) TAVO_NO_MEM(0);
    if (!edit(copy)) {
        cJSON_Delete(copy);
        return -1;
    }
    // After the swap, save_locked writes the edited tree, and `copy` holds the old one to restore
    // or free.
    std::swap(copy, g_registry);
    if (save_locked() != 0) {
        std::swap(copy, g_registry);
        cJSON_Delete(copy);
        return -1;
    }
    cJSON_Delete(copy);
    return 0;
}

cJSON *tavo_so_config_copy() {
    std::lock_guard lk(g_mu);
    return cJSON_Duplicate(registry_locked(), 1);
}

int so_version_compare(const char *ver1, const char *ver2) {
    if (!ver1 || !ver2) {
        TAVO_LOGW("parameters illegal!");
        return -2;
    }
    int a[3], b[3];
    if (!parse_version(ver1, a)) {
        TAVO_LOGW("ver1 type illegal!");
        return -2;
    }
    if (!parse_version(ver2, b)) {
        TAVO_LOGW("ver2 type illegal!");
        return -2;
    }
    // The major number is compared first: "V1.2.10" against "1.3.0" gives -1 at the second field.
    // Callers must test for -2 before reading a negative result as older.
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

bool so_version_valid(const char *ver) {
    int v[3];
    return parse_version(ver, v);
}
