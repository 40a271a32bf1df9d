// The lighting subsystem's four SQLite tables: mesh devices, key scene bindings, shutter travel
// limits and deleted devices. Every operation opens the file (a platform path), runs one
// statement with bound values and closes it, under one of two process-wide mutexes.
// Table and column names are fixed identifiers of this module; values are never pasted into
// the statement text.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

inline constexpr const char *LU_INFO_DB = "/data/homeassistant/data/lumaset_info.db";
inline constexpr const char *LU_SCENE_DB = "/data/homeassistant/data/lumaset_scene_info.db";
inline constexpr const char *LU_LIMIT_DB = "/data/homeassistant/data/lumaset_limit_set_info.db";
inline constexpr const char *LU_DELETE_DB = "/data/homeassistant/data/lumaset_delete_info.db";
inline constexpr const char *LU_INFO_TABLE = "lu_table";
inline constexpr const char *LU_SCENE_TABLE = "lu_scene_table";
inline constexpr const char *LU_LIMIT_TABLE = "lu_limit_set_table";
inline constexpr const char *LU_DELETE_TABLE = "lu_delete_table";

struct host_lumaset_devcie_info_t {
    int32_t addr = 0;
    char mac[13] = {};
    uint8_t gid = 0;
    char mid[9] = {};
    uint8_t online = 0;
    char status[100] = {};
    int32_t rowid = 0;
};

// Scene ids and the address-key number are kept 32 bits wide: an 8-bit scene id made scene n+256
// collide with n, and addr * 10 + key overflows 16 bits above address 6553.
struct host_lumaset_scene_devcie_info_t {
    uint32_t addrkeynum = 0;  // addr * 10 + keynum
    uint16_t addr = 0;
    uint32_t sceneid = 0;
    uint8_t keynum = 0;
    char mid[9] = {};
};

struct host_limit_set_info_t {
    uint16_t addr = 0;
    uint8_t uplimitsetting = 0;
    uint8_t lowlimitsetting = 0;
};

struct host_delete_info_t {
    uint16_t addr = 0;
    char mac[13] = {};
    char mid[9] = {};
};

// A value compared with or written into one column: a number or a text.
struct lu_value {
    lu_value(int v) : num(v) {}
    lu_value(long long v) : num(v) {}
    lu_value(const char *s) : text(true), str(s ? s : "") {}
    lu_value(const std::string &s) : text(true), str(s) {}
    bool text = false;
    long long num = 0;
    std::string str;
};

struct lumaset_mutex_t {
    std::mutex info_lock;        // the device table
    std::mutex scene_info_lock;  // the scene, limit and deleted tables
};
lumaset_mutex_t &lumaset_mutex();

// Insert/update/delete/create: 1 on success, 0 on failure. Selects: the number of rows put
// into `out` (0 when none, on error, or when the column count is not the table's). A null
// `param` selects or deletes every row.

int lumaset_info_sql_table_create(const char *db_path, const char *table_name);
int lumaset_info_sql_table_insert(const char *db_path, const char *table_name,
                                  const host_lumaset_devcie_info_t *info);
// Insert, or set ADDR of the row(s) with the same MAC.
int lumaset_info_sql_table_single_update(const char *db_path, const char *table_name,
                                         const host_lumaset_devcie_info_t *info);
int lumaset_info_sql_table_update(const char *db_path, const char *table_name, int addr,
                                  const char *param, const lu_value &data);
int lumaset_info_sql_table_select(const char *db_path, const char *table_name, const char *param,
                                  const lu_value &data,
                                  std::vector<host_lumaset_devcie_info_t> *out);
int lumaset_info_sql_table_delete(const char *db_path, const char *table_name, const char *param,
                                  const lu_value &data);
// Deletes every row and inserts `rows` in one transaction: all or nothing.
int lumaset_info_sql_table_replace(const char *db_path, const char *table_name,
                                   const std::vector<host_lumaset_devcie_info_t> &rows);

int lumaset_scene_info_sql_table_create(const char *db_path, const char *table_name);
int lumaset_scene_info_sql_table_insert(const char *db_path, const char *table_name,
                                        const host_lumaset_scene_devcie_info_t *info);
int lumaset_scene_info_sql_table_update(const char *db_path, const char *table_name,
                                        uint32_t addrkeynum, const char *param,
                                        const lu_value &data);
int lumaset_scene_info_sql_table_select(const char *db_path, const char *table_name,
                                        const char *param, const lu_value &data,
                                        std::vector<host_lumaset_scene_devcie_info_t> *out);
int lumaset_scene_info_sql_table_delete(const char *db_path, const char *table_name,
                                        const char *param, const lu_value &data);

int lumaset_limit_set_sql_table_create(const char *db_path, const char *table_name);
int lumaset_limit_set_sql_table_insert(const char *db_path, const char *table_name,
                                       const host_limit_set_info_t *info);
int lumaset_limit_set_sql_table_update(const char *db_path, const char *table_name, int addr,
                                       const char *param, const lu_value &data);
int lumaset_limit_set_sql_table_select(const char *db_path, const char *table_name,
                                       const char *param, const lu_value &data,
                                       std::vector<host_limit_set_info_t> *out);
int lumaset_limit_set_sql_table_delete(const char *db_path, const char *table_name,
                                       const char *param, const lu_value &data);

int lumaset_delete_sql_table_create(const char *db_path, const char *table_name);
int lumaset_delete_sql_table_insert(const char *db_path, const char *table_name,
                                    const host_delete_info_t *info);
int lumaset_delete_sql_table_update(const char *db_path, const char *table_name, int addr,
                                    const char *param, const lu_value &data);
int lumaset_delete_sql_table_select(const char *db_path, const char *table_name, const char *param,
                                    const lu_value &data, std::vector<host_delete_info_t> *out);
int lumaset_delete_sql_table_delete(const char *db_path, const char *table_name, const char *param,
                                    const lu_value &data);

// Creates the four tables at their files (an existing table logs its error and stays).
void lumaset_sql_tables_create();
// Removes one database file (under the device table's lock).
void lumaset_db_file_remove(const char *db_path);
// Removes the four database files.
void tavo_rm_tavo_info_db();
