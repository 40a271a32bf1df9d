/*
 * Keeps four SQLite tables (devices, scenes, limit settings and deleted devices), each described
 * once by a Table value listing its columns and kinds, create format, key and deletable columns,
 * lock and messages. Most public functions route into generic create, insert, update, select and
 * remove helpers. These check the table name and column, build the SQL, bind values narrowed to
 * each column's width, and run one statement on a fresh connection under the table's mutex.
 * Selects fill records by column position through a per-table row function. The device table adds
 * an upsert by MAC and a transactional replace. Results are 1 or 0, or a row count.
 */
#include "lumaset_db.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "core/tavo_command.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "lumaset_log.h"

namespace {

// The four numeric kinds set the width a bound value is wrapped to; Text binds as a string.
enum class Kind { U8, U16, U32, S32, Text };

struct Column {
    const char *name;
    Kind kind;
};

// One table: its columns in order, the statement formats that differ, its lock and messages.
struct Table {
    std::vector<Column> cols;
    const char *create_fmt;
    // Pointer to the member of lumaset_mutex_t that serializes this table. The device table uses
    // info_lock; the other three share scene_info_lock.
    std::mutex lumaset_mutex_t::*lock;
    const char *key;                        // the column that update's first argument matches
    std::vector<const char *> delete_keys;  // columns a delete may match
    const char *open_write_err;             // create, insert, update
    const char *open_read_err;              // select, delete
    // These formats receive the function name and, for statement errors, SQLite's message.
    // delete_param_err is printed as plain text.
    const char *delete_err;
    const char *delete_param_err;
    const char *update_param_err;
};

// Column order must match both the %s slots of create_fmt (table name first) and the positions
// info_row reads from SELECT *. The table has no primary key, so rows may repeat an ADDR or a MAC.
const Table kInfo{
    {{"ADDR", Kind::U16},
     {"MAC", Kind::Text},
     {"GID", Kind::U8},
     {"MID", Kind::Text},
     {"ONLINE", Kind::U8},
     {"STATUS", Kind::Text},
     {"ROWID", Kind::S32}},
    "CREATE TABLE  %s (        %s  INT                  NOT NULL,        %s  CHAR(20)             "
    "NOT NULL,        %s  INT                  NOT NULL,        %s  CHAR(9)              NOT "
    "NULL,        %s  INT                  NOT NULL,        %s  CHAR(1024)           NOT NULL,  "
    "      %s  INT                  NOT NULL);",
    &lumaset_mutex_t::info_lock,
    "ADDR",
    {"ADDR", "MAC"},
    "[%s]open data base error!",
    "[%s]open data base error!",
    "[%s]delete table error%s",
    "delete table param error",
    "[%s]update table param error",
};

// The first column is the primary key, so inserting an existing ADDRKEYNUM fails and the insert
// returns 0. Deletes may match only SCENEADDR.
const Table kScene{
    {{"ADDRKEYNUM", Kind::U32},
     {"SCENEADDR", Kind::U16},
     {"SCENEID", Kind::U32},
     {"KEYNUM", Kind::U8},
     {"SCENEMID", Kind::Text}},
    "CREATE TABLE  %s (        %s  INT      PRIMARY KEY NOT NULL,        %s  INT                  "
    "NOT NULL,        %s  INT                  NOT NULL,        %s  INT                  NOT "
    "NULL,        %s  CHAR(9)              NOT NULL);",
    &lumaset_mutex_t::scene_info_lock,
    "ADDRKEYNUM",
    {"SCENEADDR"},
    "[%s]open data base error!",
    "[%s]open data base error!",
    "[%s]delete table error%s",
    "delete table param error",
    "[%s]update table param error",
};

// Keyed, updated and deleted by LIMITADDR alone.
const Table kLimit{
    {{"LIMITADDR", Kind::U16}, {"UPLIMITSET", Kind::U8}, {"LOWLIMITSET", Kind::U8}},
    "CREATE TABLE  %s (        %s  INT      PRIMARY KEY NOT NULL,        %s  INT                  "
    "NOT NULL,        %s  INT                  NOT NULL);",
    &lumaset_mutex_t::scene_info_lock,
    "LIMITADDR",
    {"LIMITADDR"},
    "[%s]open data base error!",
    "[%s]open data base error!",
    "[%s]delete table error%s",
    "delete table param error",
    "[%s]update table param error",
};

const Table kDelete{
    {{"DELETEADDR", Kind::U16}, {"DELETEMAC", Kind::Text}, {"DELETEMID", Kind::Text}},
    "CREATE TABLE  %s (        %s  INT      PRIMARY KEY NOT NULL,        %s  CHAR(20)             "
    "NOT NULL,        %s  CHAR(9)              NOT NULL);",
    &lumaset_mutex_t::scene_info_lock,
    "DELETEADDR",
    {"DELETEADDR"},
    "[%s]open delete data base error!",
    "[%s]open cube data base error!",
    "[%s]delete cube table error%s",
    "delete cube table param error",
    "[%s]update table param error",
};

// Matches exactly and case-sensitively against the table's own names. A null or unknown name gives
// nullptr, which every caller treats as a parameter error.
const Column *find_col(const Table &t, const char *name) {
    if (!name) return nullptr;
    for (const auto &c : t.cols)
        if (strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

// Table names are pasted into SQL text rather than bound, so only a letter or underscore followed
// by letters, digits and underscores passes: log_2 passes, while 2log and a-b do not.
bool identifier(const char *s) {
    if (!s || !*s || !(isalpha(static_cast<unsigned char>(*s)) || *s == '_')) return false;
    for (; *s; ++s)
        if (!(isalnum(static_cast<unsigned char>(*s)) || *s == '_')) return false;
    return true;
}

// Wraps a number to its column's width before binding: U8 of 300 gives 44, U16 of -1 gives 65535,
// and S32 of 4294967295 gives -1.
long long narrow(Kind k, long long v) {
    switch (k) {
        case Kind::U8:
            return static_cast<uint8_t>(v);
        case Kind::U16:
            return static_cast<uint16_t>(v);
        case Kind::U32:
            return static_cast<uint32_t>(v);
        case Kind::S32:
            return static_cast<int32_t>(v);
        default:
            return v;
    }
}

// A value fits a column when both are text or both are numbers.
bool fits(const Column &c, const lu_value &v) {
    return (c.kind == Kind::Text) == v.text;
}

// Replaces each %s with the next argument in turn. Once the arguments run out, later %s stay
// literal, so "%s-%s" with {"a"} gives "a-%s". Other % sequences are copied unchanged.
std::string fmt(const char *f, const std::vector<const char *> &args) {
    std::string out;
    auto it = args.begin();
    for (const char *p = f; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && it != args.end()) {
            out += *it++;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// For kLimit with "," this gives LIMITADDR,UPLIMITSET,LOWLIMITSET.
std::string join_cols(const Table &t, const char *sep) {
    std::string s;
    for (size_t i = 0; i < t.cols.size(); ++i) s += (i ? sep : "") + std::string(t.cols[i].name);
    return s;
}

struct Stmt {
    sqlite3_stmt *s = nullptr;
    // Finalizes the statement on every return path of run; finalizing a null statement does
    // nothing.
    ~Stmt() { sqlite3_finalize(s); }
};

struct Conn {
    sqlite3 *db = nullptr;
    // Closing a null handle does nothing, and a handle SQLite returns from a failed open is closed
    // here too.
    ~Conn() { sqlite3_close(db); }
    bool open(const char *path) {
        int rc = sqlite3_open_v2(tavo_path(path).c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) return false;
        // A locked database is retried for up to 1000 ms before a statement fails as busy.
        sqlite3_busy_timeout(db, 1000);
        return true;
    }
};

// Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite copy the text, so v need not
// outlive the call.
void bind(sqlite3_stmt *s, int i, Kind k, const lu_value &v) {
    if (k == Kind::Text)
        sqlite3_bind_text(s, i, v.str.c_str(), -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_int64(s, i, narrow(k, v.num));
}

// Runs one statement with its bound values; rows go to `row`. "" on success, else SQLite's
// message.
std::string run(Conn &c, const std::string &sql,
                const std::vector<std::pair<Kind, lu_value>> &binds,
                const std::function<void(sqlite3_stmt *)> &row = nullptr) {
    Stmt st;
    if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK)
        return sqlite3_errmsg(c.db);
    for (size_t i = 0; i < binds.size(); ++i)
        bind(st.s, int(i + 1), binds[i].first, binds[i].second);
    // Steps until SQLITE_DONE, handing each row to row. Any other step result ends the run with
    // SQLite's message, after the rows already handed over.
    for (;;) {
        int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) return "";
        if (rc != SQLITE_ROW) return sqlite3_errmsg(c.db);
        if (row) row(st.s);
    }
}

std::mutex &lock_of(const Table &t) {
    // Resolves the table's pointer-to-member against the single shared lumaset_mutex_t.
    return lumaset_mutex().*(t.lock);
}

// Open, run, close under the table's lock. 1 or 0.
int op(const Table &t, const char *func, const char *db_path, const char *open_err,
       const char *stmt_err, const std::string &sql,
       const std::vector<std::pair<Kind, lu_value>> &binds,
       const std::function<void(sqlite3_stmt *)> &row = nullptr) {
    // The lock is taken before the connection exists, so the connection closes before the lock is
    // released.
    std::lock_guard lk(lock_of(t));
    Conn c;
    // A null path is treated as an open failure.
    if (!db_path || !c.open(db_path)) {
        lu_print(LU_DEBUG_ERROR, open_err, func);
        return 0;
    }
    std::string err = run(c, sql, binds, row);
    if (!err.empty()) {
        lu_print(LU_DEBUG_ERROR, stmt_err, func, err.c_str());
        return 0;
    }
    return 1;
}

bool table_ok(const char *func, const char *table_name) {
    if (identifier(table_name)) return true;
    TAVO_LOGW("%s: table name refused", func);
    return false;
}

int create(const Table &t, const char *func, const char *db_path, const char *table_name) {
    if (!table_ok(func, table_name)) return 0;
    // The table name fills the first %s and the column names fill the rest: kLimit's format has
    // four slots. Without IF NOT EXISTS, an existing table makes this return 0.
    std::vector<const char *> names{table_name};
    for (const auto &c : t.cols) names.push_back(c.name);
    std::string sql = fmt(t.create_fmt, names);
    return op(t, func, db_path, t.open_write_err, "[%s]create table error%s", sql, {});
}

std::string insert_sql(const Table &t, const char *table_name) {
    std::string marks;
    // For kLimit this gives INSERT INTO t (LIMITADDR,UPLIMITSET,LOWLIMITSET) VALUES (?,?,?);
    for (size_t i = 0; i < t.cols.size(); ++i) marks += i ? ",?" : "?";
    return "INSERT INTO " + std::string(table_name) + " (" + join_cols(t, ",") + ") VALUES (" +
           marks + ");";
}

std::vector<std::pair<Kind, lu_value>> insert_binds(const Table &t,
                                                    const std::vector<lu_value> &values) {
    std::vector<std::pair<Kind, lu_value>> binds;
    // values must hold one entry per column, in column order; each is bound with its column's
    // kind.
    for (size_t i = 0; i < t.cols.size(); ++i) binds.emplace_back(t.cols[i].kind, values[i]);
    return binds;
}

int insert(const Table &t, const char *func, const char *db_path, const char *table_name,
           const std::vector<lu_value> &values) {
    if (!table_ok(func, table_name)) return 0;
    return op(t, func, db_path, t.open_write_err, "[%s]insert table error%s",
              insert_sql(t, table_name), insert_binds(t, values));
}

int update(const Table &t, const char *func, const char *db_path, const char *table_name,
           long long key, const char *param, const lu_value &data) {
    if (!table_ok(func, table_name)) return 0;
    // param must name a column of this table whose kind matches data. Setting MAC to a number is
    // refused before any file is opened.
    const Column *c = find_col(t, param);
    if (!c || !fits(*c, data)) {
        lu_print(LU_DEBUG_ERROR, t.update_param_err, func);
        return 0;
    }
    // The key is bound with its own column's kind and is wrapped the same way: an ADDR key of
    // 70000 matches rows with 4464.
    const Column *k = find_col(t, t.key);
    std::string sql = fmt("UPDATE %s SET %s = ? WHERE %s = ?;", {table_name, c->name, t.key});
    return op(t, func, db_path, t.open_write_err, "[%s]update table error%s", sql,
              {{c->kind, data}, {k->kind, lu_value(key)}});
}

template <typename Rec>
int select(const Table &t, const char *func, const char *db_path, const char *table_name,
           const char *param, const lu_value &data, std::vector<Rec> *out,
           void (*from_row)(sqlite3_stmt *, Rec &)) {
    // out is emptied first, so a failed select leaves it empty. A return of 0 means either failure
    // or no rows.
    if (out) out->clear();
    if (!out || !table_ok(func, table_name)) return 0;
    std::string sql;
    std::vector<std::pair<Kind, lu_value>> binds;
    // A null param selects every row.
    if (!param) {
        sql = fmt("SELECT * FROM %s ;", {table_name});
    } else {
        const Column *c = find_col(t, param);
        if (!c || !fits(*c, data)) {
            lu_print(LU_DEBUG_ERROR, "[%s]select table param error", func);
            return 0;
        }
        sql = fmt("SELECT * FROM %s WHERE %s=?;", {table_name, c->name});
        binds.emplace_back(c->kind, data);
    }
    bool shape_ok = true;
    std::vector<Rec> rows;
    int ok = op(t, func, db_path, t.open_read_err, "[%s]select table error%s", sql, binds,
                [&](sqlite3_stmt *s) {
                    // Any row whose column count differs from the description marks the whole
                    // result bad, because the row functions read columns by position.
                    if (sqlite3_column_count(s) != int(t.cols.size())) {
                        shape_ok = false;
                        return;
                    }
                    Rec r;
                    from_row(s, r);
                    rows.push_back(r);
                });
    // Rows reach out only after the statement ran to its end and every row had the expected shape.
    if (!ok || !shape_ok) return 0;
    *out = std::move(rows);
    return int(out->size());
}

int remove(const Table &t, const char *func, const char *db_path, const char *table_name,
           const char *param, const lu_value &data) {
    if (!table_ok(func, table_name)) return 0;
    // A null param deletes every row of the table.
    if (!param)
        return op(t, func, db_path, t.open_read_err, t.delete_err,
                  fmt("DELETE FROM %s;", {table_name}), {});
    const Column *c = find_col(t, param);
    bool allowed = false;
    // Only columns in delete_keys may be matched: the device table accepts ADDR or MAC and refuses
    // GID. A null column leaves allowed false, so *c is never read.
    for (const char *k : t.delete_keys) allowed = allowed || (c && strcmp(k, c->name) == 0);
    if (!allowed || !fits(*c, data)) {
        lu_print(LU_DEBUG_ERROR, "%s", t.delete_param_err);
        return 0;
    }
    // the device table keeps its two shapes: numbers "DELETE  FROM", texts "DELETE FROM"
    const char *shape = c->kind == Kind::Text || &t != &kInfo ? "DELETE FROM %s WHERE %s=?;"
                                                              : "DELETE  FROM %s WHERE %s=?;";
    return op(t, func, db_path, t.open_read_err, t.delete_err, fmt(shape, {table_name, c->name}),
              {{c->kind, data}});
}

long long col_num(sqlite3_stmt *s, int i) {
    return sqlite3_column_int64(s, i);
}

template <size_t N>
void col_text(sqlite3_stmt *s, int i, char (&field)[N]) {
    // A NULL column reads as empty text.
    const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
    size_t n = t ? strlen(t) : 0;
    // Text longer than the field is cut to N - 1 characters with a warning, and the field is
    // always terminated.
    if (n >= N) {
        TAVO_LOGW("column %d: %zu characters cut to %zu", i, n, N - 1);
        n = N - 1;
    }
    if (n) memcpy(field, t, n);
    field[n] = '\0';
}

void info_row(sqlite3_stmt *s, host_lumaset_devcie_info_t &r) {
    // Positions follow kInfo's column order, as SELECT * returns them for a table created from
    // that description.
    r.addr = int32_t(col_num(s, 0));
    col_text(s, 1, r.mac);
    r.gid = uint8_t(col_num(s, 2));
    col_text(s, 3, r.mid);
    r.online = uint8_t(col_num(s, 4));
    col_text(s, 5, r.status);
    r.rowid = int32_t(col_num(s, 6));
}

void scene_row(sqlite3_stmt *s, host_lumaset_scene_devcie_info_t &r) {
    r.addrkeynum = uint32_t(col_num(s, 0));
    r.addr = uint16_t(col_num(s, 1));
    r.sceneid = uint32_t(col_num(s, 2));
    r.keynum = uint8_t(col_num(s, 3));
    col_text(s, 4, r.mid);
}

void limit_row(sqlite3_stmt *s, host_limit_set_info_t &r) {
    r.addr = uint16_t(col_num(s, 0));
    r.uplimitsetting = uint8_t(col_num(s, 1));
    r.lowlimitsetting = uint8_t(col_num(s, 2));
}

void delete_row(sqlite3_stmt *s, host_delete_info_t &r) {
    r.addr = uint16_t(col_num(s, 0));
    col_text(s, 1, r.mac);
    col_text(s, 2, r.mid);
}

std::vector<lu_value> info_values(const host_lumaset_devcie_info_t &i) {
    // strnlen bounds fields that fill their array without a terminator; the values follow kInfo's
    // column order.
    return {i.addr,        std::string(i.mac, strnlen(i.mac, sizeof i.mac)),
            int(i.gid),    std::string(i.mid, strnlen(i.mid, sizeof i.mid)),
            int(i.online), std::string(i.status, strnlen(i.status, sizeof i.status)),
            i.rowid};
}

}  // namespace

lumaset_mutex_t &lumaset_mutex() {
    // Constructed on first call, with thread-safe initialization; every table lock lives in this
    // one object.
    static lumaset_mutex_t m;
    return m;
}

// ---- device table

int lumaset_info_sql_table_create(const char *db_path, const char *table_name) {
    return create(kInfo, __func__, db_path, table_name);
}

int lumaset_info_sql_table_insert(const char *db_path, const char *table_name,
                                  const host_lumaset_devcie_info_t *info) {
    if (!info) return 0;
    return insert(kInfo, __func__, db_path, table_name, info_values(*info));
}

int lumaset_info_sql_table_single_update(const char *db_path, const char *table_name,
                                         const host_lumaset_devcie_info_t *info) {
    if (!info || !table_ok(__func__, table_name)) return 0;
    const std::string mac(info->mac, strnlen(info->mac, sizeof info->mac));
    // The check and the write share one lock and one connection, so no other device-table call
    // runs between them.
    std::lock_guard lk(lumaset_mutex().info_lock);
    Conn c;
    if (!db_path || !c.open(db_path)) {
        lu_print(LU_DEBUG_ERROR, kInfo.open_write_err, __func__);
        return 0;
    }
    int found = 0;
    std::string err = run(c, fmt("SELECT * FROM %s WHERE %s=?;", {table_name, "MAC"}),
                          {{Kind::Text, mac}}, [&](sqlite3_stmt *) { ++found; });
    // With no row for the MAC, the whole record is inserted. Otherwise only ADDR is rewritten, on
    // every row with that MAC, and the other stored fields stay as they are.
    if (err.empty() && !found) {
        err = run(c, insert_sql(kInfo, table_name), insert_binds(kInfo, info_values(*info)));
        if (!err.empty())
            lu_print(LU_DEBUG_ERROR, "[%s]insert table error%s", __func__, err.c_str());
    } else if (err.empty()) {
        err = run(c, fmt("UPDATE %s SET %s = ? WHERE %s = ?;", {table_name, "ADDR", "MAC"}),
                  {{Kind::U16, info->addr}, {Kind::Text, mac}});
        if (!err.empty())
            lu_print(LU_DEBUG_ERROR, "[%s]update table error%s", __func__, err.c_str());
    } else {
        lu_print(LU_DEBUG_ERROR, "[%s]select table error%s", __func__, err.c_str());
    }
    // Returns 1 only when every statement run here succeeded.
    return err.empty() ? 1 : 0;
}

int lumaset_info_sql_table_update(const char *db_path, const char *table_name, int addr,
                                  const char *param, const lu_value &data) {
    return update(kInfo, __func__, db_path, table_name, addr, param, data);
}

int lumaset_info_sql_table_select(const char *db_path, const char *table_name, const char *param,
                                  const lu_value &data,
                                  std::vector<host_lumaset_devcie_info_t> *out) {
    return select(kInfo, __func__, db_path, table_name, param, data, out, info_row);
}

int lumaset_info_sql_table_delete(const char *db_path, const char *table_name, const char *param,
                                  const lu_value &data) {
    return remove(kInfo, __func__, db_path, table_name, param, data);
}

int lumaset_info_sql_table_replace(const char *db_path, const char *table_name,
                                   const std::vector<host_lumaset_devcie_info_t> &rows) {
    if (!table_ok(__func__, table_name)) return 0;
    std::lock_guard lk(lumaset_mutex().info_lock);
    Conn c;
    if (!db_path || !c.open(db_path)) {
        lu_print(LU_DEBUG_ERROR, kInfo.open_write_err, __func__);
        return 0;
    }
    // The delete and all inserts run in one transaction. An error at any step rolls back, so the
    // table keeps its earlier rows; an empty rows vector empties the table.
    std::string err = run(c, "BEGIN;", {});
    if (err.empty()) err = run(c, fmt("DELETE FROM %s;", {table_name}), {});
    const std::string sql = insert_sql(kInfo, table_name);
    for (size_t r = 0; r < rows.size() && err.empty(); ++r)
        err = run(c, sql, insert_binds(kInfo, info_values(rows[r])));
    if (err.empty()) err = run(c, "COMMIT;", {});
    if (!err.empty()) {
        lu_print(LU_DEBUG_ERROR, "[%s]insert table error%s", __func__, err.c_str());
        // The rollback's own result is not checked.
        run(c, "ROLLBACK;", {});
        return 0;
    }
    return 1;
}

// ---- scene table

int lumaset_scene_info_sql_table_create(const char *db_path, const char *table_name) {
    return create(kScene, __func__, db_path, table_name);
}

int lumaset_scene_info_sql_table_insert(const char *db_path, const char *table_name,
                                        const host_lumaset_scene_devcie_info_t *info) {
    if (!info) return 0;
    // Values follow kScene's column order: ADDRKEYNUM, SCENEADDR, SCENEID, KEYNUM, SCENEMID.
    return insert(
        kScene, __func__, db_path, table_name,
        {(long long)info->addrkeynum, int(info->addr), (long long)info->sceneid, int(info->keynum),
         std::string(info->mid, strnlen(info->mid, sizeof info->mid))});
}

int lumaset_scene_info_sql_table_update(const char *db_path, const char *table_name,
                                        uint32_t addrkeynum, const char *param,
                                        const lu_value &data) {
    return update(kScene, __func__, db_path, table_name, addrkeynum, param, data);
}

int lumaset_scene_info_sql_table_select(const char *db_path, const char *table_name,
                                        const char *param, const lu_value &data,
                                        std::vector<host_lumaset_scene_devcie_info_t> *out) {
    return select(kScene, __func__, db_path, table_name, param, data, out, scene_row);
}

int lumaset_scene_info_sql_table_delete(const char *db_path, const char *table_name,
                                        const char *param, const lu_value &data) {
    return remove(kScene, __func__, db_path, table_name, param, data);
}

// ---- limit table

int lumaset_limit_set_sql_table_create(const char *db_path, const char *table_name) {
    return create(kLimit, __func__, db_path, table_name);
}

int lumaset_limit_set_sql_table_insert(const char *db_path, const char *table_name,
                                       const host_limit_set_info_t *info) {
    if (!info) return 0;
    return insert(kLimit, __func__, db_path, table_name,
                  {int(info->addr), int(info->uplimitsetting), int(info->lowlimitsetting)});
}

int lumaset_limit_set_sql_table_update(const char *db_path, const char *table_name, int addr,
                                       const char *param, const lu_value &data) {
    return update(kLimit, __func__, db_path, table_name, addr, param, data);
}

int lumaset_limit_set_sql_table_select(const char *db_path, const char *table_name,
                                       const char *param, const lu_value &data,
                                       std::vector<host_limit_set_info_t> *out) {
    return select(kLimit, __func__, db_path, table_name, param, data, out, limit_row);
}

int lumaset_limit_set_sql_table_delete(const char *db_path, const char *table_name,
                                       const char *param, const lu_value &data) {
    return remove(kLimit, __func__, db_path, table_name, param, data);
}

// ---- deleted-device table

int lumaset_delete_sql_table_create(const char *db_path, const char *table_name) {
    return create(kDelete, __func__, db_path, table_name);
}

int lumaset_delete_sql_table_insert(const char *db_path, const char *table_name,
                                    const host_delete_info_t *info) {
    if (!info) return 0;
    return insert(kDelete, __func__, db_path, table_name,
                  {int(info->addr), std::string(info->mac, strnlen(info->mac, sizeof info->mac)),
                   std::string(info->mid, strnlen(info->mid, sizeof info->mid))});
}

int lumaset_delete_sql_table_update(const char *db_path, const char *table_name, int addr,
                                    const char *param, const lu_value &data) {
    return update(kDelete, __func__, db_path, table_name, addr, param, data);
}

int lumaset_delete_sql_table_select(const char *db_path, const char *table_name, const char *param,
                                    const lu_value &data, std::vector<host_delete_info_t> *out) {
    return select(kDelete, __func__, db_path, table_name, param, data, out, delete_row);
}

int lumaset_delete_sql_table_delete(const char *db_path, const char *table_name, const char *param,
                                    const lu_value &data) {
    return remove(kDelete, __func__, db_path, table_name, param, data);
}

// ---- the whole store

void lumaset_sql_tables_create() {
    // Return values are dropped; an existing table only logs a create error.
    lumaset_info_sql_table_create(LU_INFO_DB, LU_INFO_TABLE);
    lumaset_scene_info_sql_table_create(LU_SCENE_DB, LU_SCENE_TABLE);
    lumaset_limit_set_sql_table_create(LU_LIMIT_DB, LU_LIMIT_TABLE);
    lumaset_delete_sql_table_create(LU_DELETE_DB, LU_DELETE_TABLE);
}

void lumaset_db_file_remove(const char *db_path) {
    // Holds only the device-table lock while the shell removes the shell-quoted path;
    // scene_info_lock is not taken.
    std::lock_guard lk(lumaset_mutex().info_lock);
    tavo_executeCommand_nonret("rm -rf " + tavo_shell_quote(tavo_path(db_path)));
}

void tavo_rm_tavo_info_db() {
    LU_LOG("clear all database");
    // Removes all four database files without taking any table lock.
    for (const char *db : {LU_INFO_DB, LU_SCENE_DB, LU_LIMIT_DB, LU_DELETE_DB})
        tavo_executeCommand_nonret("rm -rf " + tavo_shell_quote(tavo_path(db)));
}
