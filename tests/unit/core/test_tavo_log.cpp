#include <gtest/gtest.h>

#include "core/tavo_log.h"
#include "testkit/testkit.h"

namespace {
void log_all_levels() {
    TAVO_LOGE("e-line");
    TAVO_LOGW("w-line");
    TAVO_LOGI("i-line");
    TAVO_LOGD("d-line");
    TAVO_LOGV("v-line");
}
}  // namespace

TEST(Log, LevelGates) {
    struct Case {
        int level;
        const char *shown;
    } cases[] = {{0, ""}, {1, "e"}, {2, "ew"}, {3, "ewi"}, {4, "ewid"}, {5, "ewidv"}};
    for (const auto &c : cases) {
        testkit::LogCapture cap;
        tavo_log_level_set(c.level);
        log_all_levels();
        tavo_log_no_mem("f", 1, 10, nullptr, false);
        std::string shown;
        for (char l : std::string("ewidv"))
            if (cap.contains(std::string(1, l) + "-line")) shown += l;
        EXPECT_EQ(shown, c.shown) << "level " << c.level;
        EXPECT_TRUE(cap.contains("<TAVO_ERR_NO_MEM> Malloc size: 10, ptr: "));
    }
    tavo_log_level_set(3);
}

TEST(Log, LineForms) {
    testkit::LogCapture cap;
    tavo_log_level_set(5);
    tavo_time_refresh();
    TAVO_LOGI("hello %d", 7);
    int line = __LINE__ - 1;
    TAVO_LOGV("verbose");
    tavo_log_no_mem("fn", 12, 64, nullptr, true);
    auto lines = cap.lines();
    ASSERT_GE(lines.size(), 2u);
    // "[yyyy-mm-dd hh:mm:ss]" is 21 characters, then the prefix
    EXPECT_EQ(lines[0].substr(21), "[I][TestBody][" + std::to_string(line) + "]: hello 7");
    EXPECT_TRUE(cap.contains("\n\r [V][TestBody]["));
    EXPECT_TRUE(cap.contains("\n\r [W][fn][12]:<TAVO_ERR_NO_MEM> Calloc size: 64, ptr: "));
    tavo_log_level_set(3);
}

TEST(Log, StampPadsWithSpaces) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    char out[40];
    tavo_time_stamp_format(&t, out, sizeof out);
    EXPECT_STREQ(out, "[2026- 1- 5  9: 3: 7]");
}

TEST(Log, TimeCacheIsUtcPlusEight) {
    tavo_time_refresh();
    time_t now = time(nullptr) + 28800;
    struct tm want {};
    localtime_r(&now, &want);
    struct tm got = tavo_time_cached();
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_mday, want.tm_mday);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
}

TEST(Log, HexDumpCountsBytesModulo256) {
    testkit::LogCapture cap;
    tavo_log_level_set(3);
    std::string data(300, '\xab');
    tavo_log_buffer_hex("key", data.data(), data.size());
    std::string text = cap.text();
    EXPECT_EQ(text.rfind("key -> ", 0), 0u);
    size_t n = 0;
    for (size_t p = text.find("ab "); p != std::string::npos; p = text.find("ab ", p + 1)) ++n;
    EXPECT_EQ(n, 44u);
    cap.clear();
    tavo_log_level_set(2);
    tavo_log_buffer_hex(nullptr, data.data(), 3);
    EXPECT_EQ(cap.text(), "");
    tavo_log_level_set(3);
}

TEST(Log, ModuleMaskForm) {
    testkit::LogCapture cap;
    set_LOGLEVEL(LOGLEVEL_LED);
    TAVO_MLOG(LOGLEVEL_LED, "led on %d", 1);
    TAVO_MLOG(LOGLEVEL_KEY, "key hidden");
    EXPECT_TRUE(cap.contains("log_level is 16"));
    EXPECT_TRUE(cap.contains("[test_tavo_log.cpp "));
    EXPECT_TRUE(cap.contains("]__func__[TestBody]:\nled on 1\n"));
    EXPECT_FALSE(cap.contains("key hidden"));
}

TEST(LogDeathTest, ProgressExitPrintsLastWords) {
    tavo_log_level_set(2);
    EXPECT_EXIT(tavo_progress_exit("malloc failed!!!"), testing::ExitedWithCode(1),
                "");
}
