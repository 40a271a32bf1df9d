/*
 * Exercises the SQLite tables behind the lumaset device, scene-binding, limit and deleted-device
 * stores through their create, insert, select, update, delete, upsert and replace calls. Each
 * fixture test gets its own temporary directory with all four tables already created, and reads
 * rows back through a helper that also checks the returned count against the rows delivered. Raw
 * SQLite calls shape the files in ways the library never would, such as foreign tables and
 * refusing triggers, so the failure paths can be reached. A last test uses the fixed platform
 * paths to check start-up creation and whole-store removal.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumaset/lumaset_db.h"
#include "testkit/testkit.h"

namespace {

using Rows = std::vector<host_lumaset_devcie_info_t>;

// Builds one device row with group 3, status "0" and rowid -1. Each string goes through snprintf,
// so an overlong MAC or type code is cut to its field rather than overrunning it.
host_lumaset_devcie_info_t dev(int addr, const char *mac, int online = 1,
                               const char *mid = "46745") {
    host_lumaset_devcie_info_t d;
    d.addr = addr;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    d.gid = 3;
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    d.online = uint8_t(online);
    snprintf(d.status, sizeof d.status, "0");
    d.rowid = -1;
    return d;
}

// A fresh directory with the four tables created.
class LumasetDb : public testing::Test {
  protected:
    // Each create call returns 1 on success, so a failure here stops the test before any row is
    // touched; the four tables live in separate files.
    void SetUp() override {
        ASSERT_EQ(lumaset_info_sql_table_create(info.c_str(), LU_INFO_TABLE), 1);
        ASSERT_EQ(lumaset_scene_info_sql_table_create(scene.c_str(), LU_SCENE_TABLE), 1);
        ASSERT_EQ(lumaset_limit_set_sql_table_create(limit.c_str(), LU_LIMIT_TABLE), 1);
        ASSERT_EQ(lumaset_delete_sql_table_create(del.c_str(), LU_DELETE_TABLE), 1);
    }
    // A select returns how many rows it appended, so the count is checked against the vector;
    // passing a null column selects every row.
    Rows select(const char *param, const lu_value &v) {
        Rows out;
        int n = lumaset_info_sql_table_select(info.c_str(), LU_INFO_TABLE, param, v, &out);
        EXPECT_EQ(n, int(out.size()));
        return out;
    }
    // Runs SQL straight through SQLite, bypassing the library, so tests can add tables or triggers
    // that the store's own calls never create.
    void sql(const std::string &path, const char *text) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // Captures log lines so tests can assert on the error text each refused call writes.
    testkit::LogCapture cap;
    // Must stay declared before the path strings: members are built in declaration order, and the
    // paths call dir.file.
    testkit::TempDir dir;
    std::string info = dir.file("lumaset_info.db"), scene = dir.file("scene.db"),
                limit = dir.file("limit.db"), del = dir.file("delete.db");
};

}  // namespace

// Values are bound, never pasted: quotes and SQL text in a MAC or type code are stored and read
// back intact and do not run.
TEST_F(LumasetDb, QuotedValuesAreStoredIntact) {
    // Quotes, a semicolon and a comment marker would break the statement or end it early if the
    // value were spliced into the SQL text.
    const char *mac = "ab'cd\"e;--";
    auto d = dev(12, mac, 0, "x');DROP");
    ASSERT_EQ(lumaset_info_sql_table_insert(info.c_str(), LU_INFO_TABLE, &d), 1);
    Rows r = select("MAC", mac);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].mac, mac);
    EXPECT_STREQ(r[0].mid, "x');DROP");
    // The -1 rowid set by dev comes back unchanged, so negative values survive the round trip.
    EXPECT_EQ(r[0].rowid, -1);
    EXPECT_EQ(lumaset_info_sql_table_update(info.c_str(), LU_INFO_TABLE, 12, "STATUS", "it's"), 1);
    EXPECT_STREQ(select("ADDR", 12)[0].status, "it's");
    EXPECT_EQ(lumaset_info_sql_table_delete(info.c_str(), LU_INFO_TABLE, "MAC", mac), 1);
    // A null column with value 0 selects every row, so an empty result proves the delete by MAC
    // removed the only row.
    EXPECT_TRUE(select(nullptr, 0).empty());
    // an odd table name is refused rather than pasted
    EXPECT_EQ(lumaset_info_sql_table_insert(info.c_str(), "lu_table; DROP", &d), 0);
}

TEST_F(LumasetDb, SelectUpdateDeleteByColumn) {
    // Inserts addresses 10, 11 and 65535; the last checks that the top of the 16-bit address range
    // is stored as-is.
    for (auto d : {dev(10, "A1", 1), dev(11, "A2", 0), dev(65535, "A3", 0)})
        ASSERT_EQ(lumaset_info_sql_table_insert(info.c_str(), LU_INFO_TABLE, &d), 1);
    // ONLINE 0 gives the offline devices only
    Rows off = select("ONLINE", 0);
    // Rows come back in insertion order, so index 0 is address 11 and index 1 is 65535.
    ASSERT_EQ(off.size(), 2u);
    EXPECT_EQ(off[0].addr, 11);
    EXPECT_EQ(off[1].addr, 65535);

    // Each column that accepts an update is paired with a value of its own type: numbers for GID,
    // ONLINE and ROWID, text for MID and MAC.
    struct {
        const char *param;
        lu_value v;
    } updates[] = {{"GID", 7}, {"ONLINE", 1}, {"ROWID", 30}, {"MID", "58854"}, {"MAC", "B2"}};
    for (const auto &u : updates)
        EXPECT_EQ(lumaset_info_sql_table_update(info.c_str(), LU_INFO_TABLE, 11, u.param, u.v), 1)
            << u.param;
    Rows r = select("ADDR", 11);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].gid, 7);
    EXPECT_EQ(r[0].online, 1);
    EXPECT_EQ(r[0].rowid, 30);
    EXPECT_STREQ(r[0].mid, "58854");
    EXPECT_STREQ(r[0].mac, "B2");
    // Updating ADDR changes the key the later calls use, so everything after this goes through
    // address 300.
    ASSERT_EQ(lumaset_info_sql_table_update(info.c_str(), LU_INFO_TABLE, 11, "ADDR", 300), 1);
    EXPECT_EQ(select("MAC", "B2")[0].addr, 300);

    // an unknown column, or a text for a number column, changes nothing
    EXPECT_EQ(lumaset_info_sql_table_update(info.c_str(), LU_INFO_TABLE, 300, "NAME", 1), 0);
    EXPECT_TRUE(cap.contains("[lumaset_info_sql_table_update]update table param error"));
    // GID is a number column, so the text "9" is refused and returns 0 rather than being
    // converted.
    EXPECT_EQ(lumaset_info_sql_table_update(info.c_str(), LU_INFO_TABLE, 300, "GID", "9"), 0);
    // GID is not a column that delete accepts, so nothing is removed and the parameter error is
    // logged.
    EXPECT_EQ(lumaset_info_sql_table_delete(info.c_str(), LU_INFO_TABLE, "GID", 7), 0);
    EXPECT_TRUE(cap.contains("delete table param error"));
    EXPECT_EQ(select(nullptr, 0).size(), 3u);

    EXPECT_EQ(lumaset_info_sql_table_delete(info.c_str(), LU_INFO_TABLE, "ADDR", 65535), 1);
    EXPECT_EQ(select(nullptr, 0).size(), 2u);
    // A null column deletes every row in the table.
    EXPECT_EQ(lumaset_info_sql_table_delete(info.c_str(), LU_INFO_TABLE, nullptr, 0), 1);
    EXPECT_TRUE(select(nullptr, 0).empty());
}

// The upsert by MAC inserts a new device and only moves the address of a known one.
TEST_F(LumasetDb, SingleUpdateInsertsOrMovesTheAddress) {
    // The first call finds no row with MAC C1, so it inserts one with address 20 and online 0.
    auto d = dev(20, "C1", 0);
    ASSERT_EQ(lumaset_info_sql_table_single_update(info.c_str(), LU_INFO_TABLE, &d), 1);
    d.addr = 21;
    d.online = 1;
    // MAC C1 is now known, so only the address moves to 21; the online flag set to 1 is ignored
    // and stays 0.
    ASSERT_EQ(lumaset_info_sql_table_single_update(info.c_str(), LU_INFO_TABLE, &d), 1);
    Rows r = select(nullptr, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].addr, 21);
    EXPECT_EQ(r[0].online, 0);
}

// Creating over an existing table fails with its line and keeps the rows; strings longer than
// their field are cut to it; a table of another shape delivers no rows.
TEST_F(LumasetDb, ExistingTablesAndOddShapes) {
    auto d = dev(1, "D1");
    std::string long_status(300, 's');
    snprintf(d.status, sizeof d.status, "x");
    ASSERT_EQ(lumaset_info_sql_table_insert(info.c_str(), LU_INFO_TABLE, &d), 1);
    // Creating a table that already exists fails with 0 and logs exactly once, and the row
    // inserted above survives.
    EXPECT_EQ(lumaset_info_sql_table_create(info.c_str(), LU_INFO_TABLE), 0);
    EXPECT_EQ(cap.count("[lumaset_info_sql_table_create]create table error"), 1);
    ASSERT_EQ(lumaset_info_sql_table_update(info.c_str(), LU_INFO_TABLE, 1, "STATUS", long_status),
              1);
    Rows r = select(nullptr, 0);
    ASSERT_EQ(r.size(), 1u);
    // The 300-character status is stored cut down to its first 99 characters.
    EXPECT_EQ(std::string(r[0].status), long_status.substr(0, 99));

    // A table with unrelated columns inside the same database file.
    sql(info, "CREATE TABLE other (A INT, B INT);INSERT INTO other VALUES (1,2);");
    Rows out;
    // A table without the expected columns yields 0 and no rows rather than partly filled devices.
    EXPECT_EQ(lumaset_info_sql_table_select(info.c_str(), "other", nullptr, 0, &out), 0);
    EXPECT_TRUE(out.empty());

    // a file that cannot be opened fails the one operation with its line
    std::string nowhere = dir.file("missing/x.db");
    // The parent directory does not exist, so opening fails and insert returns 0.
    EXPECT_EQ(lumaset_info_sql_table_insert(nowhere.c_str(), LU_INFO_TABLE, &d), 0);
    EXPECT_TRUE(cap.contains("[lumaset_info_sql_table_insert]open data base error!"));
    std::vector<host_delete_info_t> gone;
    EXPECT_EQ(lumaset_delete_sql_table_select(nowhere.c_str(), LU_DELETE_TABLE, nullptr, 0, &gone),
              0);
    // The deleted-device table logs its own wording when the open fails.
    EXPECT_TRUE(cap.contains("[lumaset_delete_sql_table_select]open cube data base error!"));
}

// The full replacement is one transaction: a failing insert leaves the old rows in place.
TEST_F(LumasetDb, ReplaceIsAllOrNothing) {
    auto old = dev(5, "OLD");
    ASSERT_EQ(lumaset_info_sql_table_insert(info.c_str(), LU_INFO_TABLE, &old), 1);
    // The trigger aborts only the insert of address 999, so the first new row goes in and the
    // second fails partway through the replacement.
    sql(info,
        "CREATE TRIGGER refuse BEFORE INSERT ON lu_table WHEN NEW.ADDR = 999 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Replace returns 0 because the second insert failed, and the transaction is rolled back, so
    // OLD is still the only row.
    EXPECT_EQ(
        lumaset_info_sql_table_replace(info.c_str(), LU_INFO_TABLE, {dev(6, "N1"), dev(999, "N2")}),
        0);
    Rows r = select(nullptr, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].mac, "OLD");

    ASSERT_EQ(
        lumaset_info_sql_table_replace(info.c_str(), LU_INFO_TABLE, {dev(6, "N1"), dev(7, "N2")}),
        1);
    r = select(nullptr, 0);
    ASSERT_EQ(r.size(), 2u);
    // With no trigger hit, both new rows replace OLD, in the order given.
    EXPECT_STREQ(r[1].mac, "N2");
}

// Key bindings: addr * 10 + key is the key; scene ids keep their width, so scene 261 and scene 5
// are different rows, and address 65535 still has a distinct key.
TEST_F(LumasetDb, SceneBindingsKeepFullWidth) {
    // The first field is the key: 172 = 17 * 10 + 2 and 655359 = 65535 * 10 + 9, so the address's
    // last key still maps to a distinct number.
    host_lumaset_scene_devcie_info_t rows[] = {
        {172, 17, 5, 2, "59763"}, {173, 17, 261, 3, "59763"}, {655359, 65535, 0x10005, 9, "48699"}};
    for (const auto &r : rows)
        ASSERT_EQ(lumaset_scene_info_sql_table_insert(scene.c_str(), LU_SCENE_TABLE, &r), 1);
    std::vector<host_lumaset_scene_devcie_info_t> out;
    ASSERT_EQ(
        lumaset_scene_info_sql_table_select(scene.c_str(), LU_SCENE_TABLE, "SCENEID", 5, &out), 1);
    // Scene 261 is 0x105, whose low byte is 5; only one row matching proves the id was not cut to
    // a byte.
    EXPECT_EQ(out[0].addrkeynum, 172u);
    EXPECT_EQ(out[0].keynum, 2);
    ASSERT_EQ(lumaset_scene_info_sql_table_select(scene.c_str(), LU_SCENE_TABLE, "ADDRKEYNUM",
                                                  655359, &out),
              1);
    // Scene 0x10005 comes back whole, so the id is wider than 16 bits as well.
    EXPECT_EQ(out[0].sceneid, 0x10005u);
    EXPECT_EQ(out[0].addr, 65535);

    ASSERT_EQ(
        lumaset_scene_info_sql_table_update(scene.c_str(), LU_SCENE_TABLE, 173, "SCENEID", 0x20000),
        1);
    // Both rows of scene address 17 match; the second is key 173 with its new id 0x20000.
    ASSERT_EQ(
        lumaset_scene_info_sql_table_select(scene.c_str(), LU_SCENE_TABLE, "SCENEADDR", 17, &out),
        2);
    EXPECT_EQ(out[1].sceneid, 0x20000u);
    // KEYNUM is not a column that delete accepts, so it returns 0 and removes nothing.
    EXPECT_EQ(lumaset_scene_info_sql_table_delete(scene.c_str(), LU_SCENE_TABLE, "KEYNUM", 2), 0);
    ASSERT_EQ(lumaset_scene_info_sql_table_delete(scene.c_str(), LU_SCENE_TABLE, "SCENEADDR", 17),
              1);
    // Only the address-65535 row is left after both rows of address 17 are deleted.
    EXPECT_EQ(lumaset_scene_info_sql_table_select(scene.c_str(), LU_SCENE_TABLE, nullptr, 0, &out),
              1);
    // the key is a primary key
    EXPECT_EQ(lumaset_scene_info_sql_table_insert(scene.c_str(), LU_SCENE_TABLE, &rows[2]), 0);
}

TEST_F(LumasetDb, LimitAndDeletedTables) {
    // Address 40 with upper limit 1 and lower limit 0; the update below then sets the lower limit
    // to 1.
    host_limit_set_info_t l{40, 1, 0};
    ASSERT_EQ(lumaset_limit_set_sql_table_insert(limit.c_str(), LU_LIMIT_TABLE, &l), 1);
    ASSERT_EQ(
        lumaset_limit_set_sql_table_update(limit.c_str(), LU_LIMIT_TABLE, 40, "LOWLIMITSET", 1), 1);
    std::vector<host_limit_set_info_t> lim;
    ASSERT_EQ(
        lumaset_limit_set_sql_table_select(limit.c_str(), LU_LIMIT_TABLE, "LIMITADDR", 40, &lim),
        1);
    EXPECT_EQ(lim[0].uplimitsetting, 1);
    EXPECT_EQ(lim[0].lowlimitsetting, 1);
    ASSERT_EQ(lumaset_limit_set_sql_table_delete(limit.c_str(), LU_LIMIT_TABLE, "LIMITADDR", 40),
              1);
    // After the delete no rows remain, so select returns 0.
    EXPECT_EQ(lumaset_limit_set_sql_table_select(limit.c_str(), LU_LIMIT_TABLE, nullptr, 0, &lim),
              0);

    // The MAC holds a quote so the deleted-device table is also shown binding its text values.
    host_delete_info_t d{33, "aabb'ccddeef", "48699"};
    ASSERT_EQ(lumaset_delete_sql_table_insert(del.c_str(), LU_DELETE_TABLE, &d), 1);
    std::vector<host_delete_info_t> gone;
    ASSERT_EQ(lumaset_delete_sql_table_select(del.c_str(), LU_DELETE_TABLE, "DELETEMAC",
                                              "aabb'ccddeef", &gone),
              1);
    EXPECT_EQ(gone[0].addr, 33);
    EXPECT_STREQ(gone[0].mid, "48699");
    // DELETEMAC is accepted by select but not by delete, which refuses it and logs a parameter
    // error.
    EXPECT_EQ(lumaset_delete_sql_table_delete(del.c_str(), LU_DELETE_TABLE, "DELETEMAC", "x"), 0);
    EXPECT_TRUE(cap.contains("delete cube table param error"));
    ASSERT_EQ(lumaset_delete_sql_table_delete(del.c_str(), LU_DELETE_TABLE, "DELETEADDR", 33), 1);
    EXPECT_EQ(lumaset_delete_sql_table_select(del.c_str(), LU_DELETE_TABLE, nullptr, 0, &gone), 0);
}

// The store at its platform paths: created at start (a second start logs four create errors and
// keeps the rows) and removed as a whole.
TEST(LumasetStore, CreatedAtStartAndRemovedWhole) {
    // The sandbox maps the platform database paths into a scratch location, which sb.path resolves
    // for the file checks.
    testkit::Sandbox sb;
    testkit::LogCapture cap;
    lumaset_sql_tables_create();
    auto d = dev(9, "E1");
    ASSERT_EQ(lumaset_info_sql_table_insert(LU_INFO_DB, LU_INFO_TABLE, &d), 1);
    // A second start-up tries all four creates again; each fails and logs one error, which is why
    // exactly four are counted, and the row inserted above survives.
    lumaset_sql_tables_create();
    EXPECT_EQ(cap.count("create table error"), 4);
    Rows r;
    EXPECT_EQ(lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, nullptr, 0, &r), 1);
    for (const char *db : {LU_INFO_DB, LU_SCENE_DB, LU_LIMIT_DB, LU_DELETE_DB})
        EXPECT_TRUE(testkit::file_exists(sb.path(db))) << db;
    // Removes all four database files at once and logs the clear.
    tavo_rm_tavo_info_db();
    EXPECT_TRUE(cap.contains("[LUMASET]clear all database"));
    for (const char *db : {LU_INFO_DB, LU_SCENE_DB, LU_LIMIT_DB, LU_DELETE_DB})
        EXPECT_FALSE(testkit::file_exists(sb.path(db))) << db;
}
