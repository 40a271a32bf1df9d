/*
 * Checks the so-version registry: how so_version_compare orders versions, its -2 answer for
 * malformed or null input, and how load, the getters, the update calls and tavo_so_config_edit
 * read and write the registry file inside a sandbox. on_disk parses whatever is stored at the
 * sandboxed TAVO_SO_CONFIG_PATH, so assertions see the saved file rather than the in-memory
 * registry. A missing file becomes an empty object that is saved, while an unparsable one is left
 * untouched on disk.
 */
#include "device/tavo_so_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/tavo_log.h"
#include "testkit/testkit.h"

namespace {

// Lets unique_ptr free parsed trees with cJSON_Delete, so an ASSERT that returns early still
// releases them.
struct json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Fields compare as numbers, so 1.10.0 beats 1.9.99 because 10 > 9, even though "1" sorts before
// "9" as text. A leading V or v is ignored on either side, so V3.1.4 equals v3.1.4. A differing
// field count, trailing letters, a negative field, an empty string or a null operand gives -2.
TEST(SoVersion, Compare) {
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"V1.2.10", "1.2.9", 1}, {"1.2.9", "v1.2.10", -1}, {"2.0.0", "1.9.9", 1},
        {"1.10.0", "1.9.99", 1}, {"V3.1.4", "v3.1.4", 0},  {"1.2", "1.2.0", -2},
        {"1.2.0", "1.2", -2},    {"1.2.3x", "1.2.3", -2},  {"", "1.0.0", -2},
        {"1.-1.0", "1.0.0", -2}, {nullptr, "1.0.0", -2},   {"1.0.0", nullptr, -2},
    };
    // Null operands are printed as "null" because streaming a null char pointer into the failure
    // message would be undefined.
    for (const auto &c : cases)
        EXPECT_EQ(so_version_compare(c.a, c.b), c.want)
            << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
}

class SoConfigTest : public ::testing::Test {
  protected:
    // Sets the log level for every test, so the messages checked below do not depend on an earlier
    // test's setting.
    void SetUp() override { tavo_log_level_set(TAVO_LOG_INFO); }
    std::string file() const { return sb.path(TAVO_SO_CONFIG_PATH); }
    // Returns null when the file holds no valid JSON, which the tests use as an ASSERT guard.
    json_ptr on_disk() const { return json_ptr(cJSON_Parse(testkit::read_file(file()).c_str())); }
    testkit::Sandbox sb;
    testkit::LogCapture log;
};

// Load answers -1 when the file is missing, yet the empty registry it falls back to is saved: the
// file then parses as an object with zero members.
TEST_F(SoConfigTest, MissingFileGivesAnEmptyRegistryThatIsSaved) {
    EXPECT_EQ(tavo_so_config_load(), -1);
    EXPECT_TRUE(log.contains("read is fail form"));
    auto j = on_disk();
    ASSERT_TRUE(j);
    EXPECT_TRUE(cJSON_IsObject(j.get()));
    EXPECT_EQ(cJSON_GetArraySize(j.get()), 0);
}

// Here the empty registry exists only in memory: lookups fail, and the broken text stays on disk
// byte for byte.
TEST_F(SoConfigTest, UnparsableFileLeavesAnEmptyRegistryInMemoryOnly) {
    testkit::write_file(file(), "{\"60001\": {\"ver\": ");
    EXPECT_EQ(tavo_so_config_load(), -1);
    EXPECT_TRUE(log.contains("!!!!so config parse to json failed!!!!"));
    char v[16];
    EXPECT_EQ(get_soVersion_by_mid("60001", v, sizeof v), -1);
    EXPECT_EQ(testkit::read_file(file()), "{\"60001\": {\"ver\": ");
}

// update_so_version adds an unknown mid as a new member and replaces only ver of a known one. No
// .tmp file is left beside the registry after the saves.
TEST_F(SoConfigTest, UpdatesAreReadBackAndWrittenWhole) {
    testkit::write_file(file(), R"({"60001": {"ver": "1.0.0", "name": "lib60001.so"}})");
    ASSERT_EQ(tavo_so_config_load(), 0);
    char v[16] = {};
    ASSERT_EQ(get_soVersion_by_mid("60001", v, sizeof v), 0);
    EXPECT_STREQ(v, "1.0.0");

    ASSERT_EQ(update_so_version("60001", "1.2.0"), 0);
    ASSERT_EQ(update_so_version("70002", "V2.0.1"), 0);  // a new member
    ASSERT_EQ(update_so_special_version("70002", "7"), 0);
    auto j = on_disk();
    ASSERT_TRUE(j);
    auto text = [&](const char *mid, const char *key) {
        const char *s = cJSON_GetStringValue(
            cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), mid), key));
        return std::string(s ? s : "<none>");
    };
    EXPECT_EQ(text("60001", "ver"), "1.2.0");
    EXPECT_EQ(text("60001", "name"), "lib60001.so");  // other keys kept
    EXPECT_EQ(text("70002", "ver"), "V2.0.1");
    EXPECT_EQ(text("70002", "specialVer"), "7");
    EXPECT_TRUE(log.contains("update 70002 so version to V2.0.1 successfully!"));
    EXPECT_FALSE(testkit::file_exists(file() + ".tmp"));

    // a destination too small is refused, not cut
    char small[4] = "abc";
    // A 4-byte buffer cannot hold V2.0.1 plus its terminator, so the call returns -1 and leaves
    // the old contents intact.
    EXPECT_EQ(get_soVersion_by_mid("70002", small, sizeof small), -1);
    EXPECT_STREQ(small, "abc");
    // 60001 never got a specialVer key, so its lookup fails. A null mid or a null version is
    // refused as well.
    EXPECT_EQ(get_soSpecialVer_by_mid("60001", v, sizeof v), -1);
    EXPECT_EQ(get_soVersion_by_mid(nullptr, v, sizeof v), -1);
    EXPECT_EQ(update_so_version("60001", nullptr), -1);

    // The returned node is freed here through json_ptr, so the caller owns it. An unknown mid
    // gives null.
    json_ptr name(get_jsonValue_from_soConfg("60001", "name"));
    ASSERT_TRUE(name);
    EXPECT_STREQ(cJSON_GetStringValue(name.get()), "lib60001.so");
    EXPECT_EQ(get_jsonValue_from_soConfg("99999", "ver"), nullptr);
}

// A callback that returns true is saved exactly once, as the single refresh message shows. One
// that returns false makes edit answer -1 with nothing written, and its deletion is not kept in
// memory either.
TEST_F(SoConfigTest, EditSavesOnceOrNotAtAll) {
    ASSERT_EQ(tavo_so_config_load(), -1);  // fresh
    log.clear();
    EXPECT_EQ(tavo_so_config_edit([](cJSON *reg) {
                  cJSON *a = cJSON_AddObjectToObject(reg, "1");
                  cJSON_AddStringToObject(a, "ver", "1.0.0");
                  cJSON *b = cJSON_AddObjectToObject(reg, "2");
                  cJSON_AddStringToObject(b, "ver", "2.0.0");
                  return true;
              }),
              0);
    EXPECT_EQ(log.count("@@@so config file refreshing successfully"), 1);
    EXPECT_EQ(cJSON_GetArraySize(on_disk().get()), 2);
    EXPECT_EQ(tavo_so_config_edit([](cJSON *reg) {
                  cJSON_DeleteItemFromObject(reg, "1");
                  return false;  // declined: nothing written
              }),
              -1);
    EXPECT_EQ(log.count("@@@so config file refreshing successfully"), 1);
    EXPECT_EQ(cJSON_GetArraySize(on_disk().get()), 2);
    char v[16];
    EXPECT_EQ(get_soVersion_by_mid("1", v, sizeof v), 0);  // nor changed in memory
}

}  // namespace
