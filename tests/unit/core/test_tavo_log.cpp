/*
 * Checks the logging core through its public calls: level gating of the five level macros, the
 * line and timestamp forms, hex dumps, and the module-mask macros. It also checks the watchers
 * that read one number from a file and then empty that file, appended error records, and memory
 * figures. It then covers escaping and cutting of peer text, per-source flood limiting driven by a
 * test clock, repeat folding and secret masking. Most tests read output through
 * testkit::LogCapture. The level, module mask, fold flag and flood clock are kept between calls,
 * so many tests put the level back to 3 when they end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "core/tavo_log.h"
#include "testkit/testkit.h"

namespace {
// Writes one line per level, from error down to verbose, each tagged with that level's first
// letter so LevelGates can tell which ones passed the gate.
void log_all_levels() {
    TAVO_LOGE("e-line");
    TAVO_LOGW("w-line");
    TAVO_LOGI("i-line");
    TAVO_LOGD("d-line");
    TAVO_LOGV("v-line");
}
}  // namespace

// Level n lets through the first n letters of "ewidv": level 3 gives e, w and i, and level 0 gives
// none.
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
        // The no-memory report is expected at every level, 0 included, so the level setting does
        // not gate it.
        EXPECT_TRUE(cap.contains("<TAVO_ERR_NO_MEM> Malloc size: 10, ptr: "));
    }
    // Puts the level back to 3 for the tests that follow.
    tavo_log_level_set(3);
}

TEST(Log, LineForms) {
    testkit::LogCapture cap;
    tavo_log_level_set(5);
    // The stamp at the start of each line comes from the cached time, so the cache is filled
    // first.
    tavo_time_refresh();
    TAVO_LOGI("hello %d", 7);
    // The line of the TAVO_LOGI call just above, which the prefix must carry.
    int line = __LINE__ - 1;
    TAVO_LOGV("verbose");
    // The last argument picks the word in the report: true gives Calloc here, and false in
    // LevelGates gives Malloc. The function and line passed in become the [fn][12] part of the
    // prefix.
    tavo_log_no_mem("fn", 12, 64, nullptr, true);
    auto lines = cap.lines();
    ASSERT_GE(lines.size(), 2u);
    // "[yyyy-mm-dd hh:mm:ss]" is 21 characters, then the prefix
    EXPECT_EQ(lines[0].substr(21), "[I][TestBody][" + std::to_string(line) + "]: hello 7");
    // Verbose lines begin with "\n\r " and carry no stamp.
    EXPECT_TRUE(cap.contains("\n\r [V][TestBody]["));
    EXPECT_TRUE(cap.contains("\n\r [W][fn][12]:<TAVO_ERR_NO_MEM> Calloc size: 64, ptr: "));
    tavo_log_level_set(3);
}

TEST(Log, StampPadsWithSpaces) {
    // tm_year counts from 1900 and tm_mon counts from zero, so month 0 prints as 1.
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    char out[40];
    tavo_time_stamp_format(&t, out, sizeof out);
    // Fields below ten are padded with a space rather than a zero: month 1 becomes " 1", and hour
    // 9 becomes " 9".
    EXPECT_STREQ(out, "[2026- 1- 5  9: 3: 7]");
}

TEST(Log, TimeCacheIsUtcPlusEight) {
    tavo_time_refresh();
    // 28800 s is 8 × 3600, so this shifts the current time by eight hours before it is split into
    // fields and compared with the cache.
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
    // Each of the 300 bytes is 0xab, so every byte dumps as "ab ".
    std::string data(300, '\xab');
    tavo_log_buffer_hex("key", data.data(), data.size());
    std::string text = cap.text();
    // rfind at position 0 is a starts-with check: the dump begins with the key and " -> ".
    EXPECT_EQ(text.rfind("key -> ", 0), 0u);
    size_t n = 0;
    for (size_t p = text.find("ab "); p != std::string::npos; p = text.find("ab ", p + 1)) ++n;
    // The count wraps at 256, so 300 bytes dump as 300 - 256 = 44 groups.
    EXPECT_EQ(n, 44u);
    cap.clear();
    tavo_log_level_set(2);
    // At level 2 nothing is written, even with a null key, while the level 3 call above was
    // written.
    tavo_log_buffer_hex(nullptr, data.data(), 3);
    EXPECT_EQ(cap.text(), "");
    tavo_log_level_set(3);
}

TEST(Log, ModuleMaskForm) {
    testkit::LogCapture cap;
    // The mask is a set of module bits. With only the LED bit set, the KEY line below is dropped.
    set_LOGLEVEL(LOGLEVEL_LED);
    TAVO_MLOG(LOGLEVEL_LED, "led on %d", 1);
    TAVO_MLOG(LOGLEVEL_KEY, "key hidden");
    // Setting the mask prints it in decimal, which shows that the LED bit is 16.
    EXPECT_TRUE(cap.contains("log_level is 16"));
    EXPECT_TRUE(cap.contains("[test_tavo_log.cpp "));
    // The module form writes the file name, then the bracketed function, then the message on its
    // own line between newlines.
    EXPECT_TRUE(cap.contains("]__func__[TestBody]:\nled on 1\n"));
    EXPECT_FALSE(cap.contains("key hidden"));
}

TEST(LogDeathTest, ProgressExitPrintsLastWords) {
    tavo_log_level_set(2);
    // The process must end with exit code 1. The empty pattern accepts any text it prints.
    EXPECT_EXIT(tavo_progress_exit("malloc failed!!!"), testing::ExitedWithCode(1), "");
}

// ---- mask watchers

namespace {
// A watcher file in a temporary directory, opened as the watcher opens it.
struct WatchFile {
    // Each WatchFile gets its own temporary directory, so cases never share a file.
    testkit::TempDir dir;
    std::string path = dir.file("mask.config");
    int fd = -1;
    // fd is -1 when the open fails, as OpenFailureIsReported shows. Tests stop on that with
    // ASSERT_GE.
    WatchFile() { fd = tavo_log_watch_open(path.c_str()); }
    ~WatchFile() {
        // Only a descriptor that was actually opened is closed.
        if (fd >= 0) close(fd);
    }
    // Writes as a technician would: "echo 16 > file" from another process.
    void put(const std::string &text) { testkit::write_file(path, text); }
};
}  // namespace

TEST(LogWatch, ModuleMaskFile) {
    struct Case {
        const char *written;
        int mask_after;
        bool applied;
    } cases[] = {
        {"16", 16, true},
        {"16\n", 16, true},
        {" 32\n", 32, true},
        {"0", 0, true},
        {"-1\n", 48, false},
        {"abc", 48, false},
        {"99999999999", 48, false},
        {"12345678901234567890123456789012345678", 48, false},  // more than 32 bytes
    };
    for (const auto &c : cases) {
        WatchFile w;
        ASSERT_GE(w.fd, 0);
        // LED | MQTT = 16 | 32 = 48, the value every rejected case expects to keep.
        set_LOGLEVEL(LOGLEVEL_LED | LOGLEVEL_MQTT);
        testkit::LogCapture cap;
        w.put(c.written);
        // The call returns 1 whenever the file held text, even when the value is rejected.
        EXPECT_EQ(log_level_update_once(w.fd), 1) << c.written;
        EXPECT_EQ(tavo_module_mask_get(), c.mask_after) << c.written;
        // The echo of what was read shows at most 32 bytes, so the 38-byte case appears cut to its
        // first 32.
        std::string shown = std::string(c.written).substr(0, 32);
        EXPECT_TRUE(cap.contains("get char done read_ret:" + shown)) << c.written;
        // "log level: " appears only when a value was applied.
        EXPECT_EQ(cap.contains("log level: "), c.applied) << c.written;
        // The file is emptied after every read, including reads whose value was rejected.
        EXPECT_EQ(testkit::read_file(w.path), "") << c.written;
    }
    // "-1" is read and printed, but the mask stays
    WatchFile w;
    set_LOGLEVEL(LOGLEVEL_LED);
    testkit::LogCapture cap;
    w.put("-1");
    log_level_update_once(w.fd);
    EXPECT_TRUE(cap.contains("level :-1\n"));
    EXPECT_EQ(tavo_module_mask_get(), LOGLEVEL_LED);
}

TEST(LogWatch, EmptyFileChangesNothingAndRereadsFromStart) {
    WatchFile w;
    ASSERT_GE(w.fd, 0);
    set_LOGLEVEL(LOGLEVEL_KEY);
    testkit::LogCapture cap;
    // An empty file makes the call return 0, print nothing and keep the mask.
    EXPECT_EQ(log_level_update_once(w.fd), 0);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(tavo_module_mask_get(), LOGLEVEL_KEY);
    // after one number was taken the next one is read from the start of the file again
    w.put("8");
    log_level_update_once(w.fd);
    w.put("2");
    log_level_update_once(w.fd);
    // The file holds 8 and then 2, and the second value, 2 (LOGLEVEL_485_RUN), is applied. That
    // can only happen if the second read starts from offset 0 again.
    EXPECT_EQ(tavo_module_mask_get(), LOGLEVEL_485_RUN);
}

TEST(LogWatch, LumasetByteTakesLowByte) {
    struct Case {
        const char *written;
        int byte_after;
    } cases[] = {{"3", 3}, {"-1", 0xFF}, {"257", 1}, {"-256", 0}, {"x", 0x0F}};
    for (const auto &c : cases) {
        WatchFile w;
        tavo_lumaset_debug_set(0x0F);
        testkit::LogCapture cap;
        w.put(c.written);
        // Returns 1 for every written case, the non-numeric one included.
        EXPECT_EQ(lumaset_log_update_once(w.fd), 1);
        EXPECT_EQ(tavo_lumaset_debug_get().value, c.byte_after) << c.written;
        EXPECT_TRUE(cap.contains(std::string("[LUMASET_LOG]get char done read_ret:") + c.written));
        EXPECT_EQ(testkit::read_file(w.path), "");
    }
}

TEST(LogWatch, OpenFailureIsReported) {
    testkit::TempDir dir;
    testkit::LogCapture cap;
    std::string path = dir.file("missing/mask.config");
    // The parent directory is missing, so the open fails. The call returns -1 and logs the path.
    EXPECT_EQ(tavo_log_watch_open(path.c_str()), -1);
    EXPECT_TRUE(cap.contains(path + " open failed!"));
}

TEST(LogWatch, ThreadsWatchTheirFilesInTheSandbox) {
    testkit::Sandbox sb;
    testkit::LogCapture cap;
    // sb.path maps a fixed absolute path under the sandbox root, where the watcher threads look
    // for it.
    std::string mask_file = sb.path(TAVO_LOGLEVEL_FILE);
    std::string luma_file = sb.path(TAVO_LUMASET_LOG_FILE);
    testkit::write_file(mask_file, "4\n");
    testkit::write_file(luma_file, "6\n");
    set_LOGLEVEL(LOGLEVEL_LED);
    tavo_lumaset_debug_set(0x0F);
    // The module watcher returns 0 when started, and the lumaset watcher returns 1.
    ASSERT_EQ(server_log_module(), 0);
    ASSERT_EQ(lumaset_log_thread_create(), 1);
    // the first pass runs at once, the next only after 10 s
    EXPECT_TRUE(cap.wait_for("log level: 4\n"));
    EXPECT_TRUE(cap.wait_for("[LUMASET_LOG]level :6\n"));
    // The threads run on their own, so results are polled. A written 4 is LOGLEVEL_KEY.
    EXPECT_TRUE(testkit::eventually([] { return tavo_module_mask_get() == LOGLEVEL_KEY; }));
    EXPECT_TRUE(testkit::eventually([] { return tavo_lumaset_debug_get().value == 6; }));
    EXPECT_TRUE(testkit::eventually([&] { return testkit::read_file(mask_file).empty(); }));
    EXPECT_TRUE(testkit::eventually([&] { return testkit::read_file(luma_file).empty(); }));
}

// ---- error records and memory figures

TEST(LogRecord, AppendsStampedRecords) {
    struct Case {
        const char *record;
        size_t size;
        const char *kept;
    } cases[] = {
        {"msgrcv failed", 13, "msgrcv failed"},
        {"abcdef", 3, "abc"},
        {"abc", 100, "abc"},  // a size beyond the text never reads past it
        {"", 0, ""},
    };
    testkit::TempDir dir;
    std::string path = dir.file("error.log");
    std::string expect_re;
    for (const auto &c : cases) {
        ASSERT_EQ(tavo_record_log(path.c_str(), c.record, c.size), 0);
        // Each record is "[" plus a weekday-month-day-time-year stamp, whose newline falls before
        // the closing "]", then the text and a newline. Records are appended in call order.
        expect_re += R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                     R"([0-9]{4}\n\])" +
                     std::string(c.kept) + "\n";
    }
    std::string text = testkit::read_file(path);
    EXPECT_TRUE(std::regex_match(text, std::regex(expect_re))) << text;
}

TEST(LogRecord, ErrorsAndSandboxPath) {
    testkit::LogCapture cap;
    testkit::TempDir dir;
    std::string bad = dir.file("no/such/dir/error.log");
    // A path whose directories do not exist returns -1. The warning carries the path and the
    // system error text.
    EXPECT_EQ(tavo_record_log(bad.c_str(), "x", 1), -1);
    EXPECT_TRUE(cap.contains("[W][tavo_record_log]"));
    EXPECT_TRUE(cap.contains(bad + " open fail! (No such file or directory)"));
    // A null path or a null record returns -2.
    EXPECT_EQ(tavo_record_log(nullptr, "x", 1), -2);
    EXPECT_EQ(tavo_record_log(bad.c_str(), nullptr, 1), -2);

    testkit::Sandbox sb;
    // Inside a Sandbox, an absolute record path is written under the sandbox root.
    ASSERT_EQ(tavo_record_log("/data/homeassistant/data/error.log", "select failed", 13), 0);
    EXPECT_NE(
        testkit::read_file(sb.path("/data/homeassistant/data/error.log")).find("]select failed\n"),
        std::string::npos);
}

TEST(LogRecord, SysFreeReportsKibibytes) {
    testkit::LogCapture cap;
    tavo_log_level_set(2);
    // Returns 0 and prints total, free, shared and high memory plus uptime.
    ASSERT_EQ(tavo_display_sys_free(), 0);
    long total = -1, free_kib = -1, share = -1, high = -1, up = -1;
    std::string text = cap.text();
    size_t at = text.find("total:");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(sscanf(text.c_str() + at, "total:%ld; .free:%ld; .share: %ld; .high:%ld; .uptime:%ld",
                     &total, &free_kib, &share, &high, &up),
              5);
    // the same figure the kernel reports as MemTotal (in kB)
    std::string mem = testkit::read_file("/proc/meminfo");
    long mem_total = 0;
    ASSERT_EQ(sscanf(mem.c_str(), "MemTotal: %ld kB", &mem_total), 1);
    // Total equals MemTotal from /proc/meminfo, so the figures are in KiB. Free must lie in (0,
    // total].
    EXPECT_EQ(total, mem_total);
    EXPECT_GT(free_kib, 0);
    EXPECT_LE(free_kib, total);
    tavo_log_level_set(3);
}

// ---- peer data and floods

TEST(LogPeer, PeerTextIsEscapedAndCutWithItsSize) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"plain {\"t\":\"hb\"}", 200, "plain {\"t\":\"hb\"}"},
        {"a\nb\r\tc\\d", 200, "a\\nb\\r\\tc\\\\d"},
        {std::string("nul\0esc\x1b[2J\x7f", 12), 200, "nul\\x00esc\\x1b[2J\\x7f"},
        {"\xe6\x9c\x88\xe6\x97\xa5", 200, "\xe6\x9c\x88\xe6\x97\xa5"},           // UTF-8 kept
        {"bad \xff\xc3( \xed\xa0\x80", 200, "bad \\xff\\xc3( \\xed\\xa0\\x80"},  // not UTF-8
        {"nel \xc2\x85 ls \xe2\x80\xa8", 200, "nel \\xc2\\x85 ls \\xe2\\x80\\xa8"},
        {"0123456789", 4, "0123...(10 bytes)"},
        {"ab\xe6\x9c\x88", 4, "ab\\xe6\\x9c...(5 bytes)"},  // a character cut in two
        {"", 200, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(tavo_log_peer(c.in, c.max), c.out) << c.in;
    // 2 << 20 = 2097152 newlines with the default limit. Each kept newline grows to the two
    // characters "\n", so the output is 2 × TAVO_LOG_PEER_MAX plus the size suffix.
    std::string big(2 << 20, '\n');
    EXPECT_EQ(tavo_log_peer(big).size(),
              2 * TAVO_LOG_PEER_MAX + std::string("...(2097152 bytes)").size());
}

TEST(LogPeer, NoMessageStartsALineOfItsOwn) {
    testkit::LogCapture cap;
    tavo_log_level_set(3);
    // A peer string holding a newline followed by text shaped like a whole log line.
    const char *forged = "x\n[2026- 1- 5  9: 3: 7][E][tavo_main][1]: factory reset requested\r\n";
    TAVO_LOGW("cid %s.", forged);
    TAVO_LOGI("ends with its own newline\n");
    auto lines = cap.lines();
    // Three lines: the warning with the newlines escaped inside it, the info line, and the empty
    // line left by the info message's own trailing newline.
    ASSERT_EQ(lines.size(), 3u) << cap.text();  // the second line's own newline leaves one empty
    EXPECT_NE(lines[0].find("cid x\\n[2026- 1- 5  9: 3: 7][E][tavo_main][1]: factory reset "
                            "requested\\r\\n."),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ends with its own newline"), std::string::npos);
}

TEST(LogPeer, FloodFromOneSourceIsSuppressedAndSummed) {
    int64_t now = 0;
    // The limiter reads time from this lambda, so a window passes only when the test moves now.
    tavo_log_flood_clock_set([&] { return now; });
    tavo_log_level_set(3);
    testkit::LogCapture cap;
    auto from = [](const char *source, int n) {
        tavo_log_source_scope scope(source);
        for (int i = 0; i < n; ++i) TAVO_LOGE("wrong key %d", i);
    };
    // One source sends TAVO_LOG_FLOOD_BURST + 30 lines from one call site. Only the burst is
    // written, and 30 are held back.
    from("10.0.0.9", TAVO_LOG_FLOOD_BURST + 30);
    EXPECT_EQ(cap.count("wrong key"), TAVO_LOG_FLOOD_BURST);
    // The limit is kept per source and call site, so a second source at the same site still gets
    // through.
    from("10.0.0.8", 3);  // another source at the same place is still heard
    EXPECT_EQ(cap.count("wrong key"), TAVO_LOG_FLOOD_BURST + 3);
    for (int i = 0; i < 5; ++i) TAVO_LOGE("wrong key outside");  // no source: never limited
    EXPECT_EQ(cap.count("wrong key outside"), 5);
    EXPECT_EQ(cap.count("similar lines suppressed"), 0);

    // After the window the next line from there first reports what was held back.
    now += TAVO_LOG_FLOOD_WINDOW_MS;
    cap.clear();
    from("10.0.0.9", 1);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_NE(lines[0].find("[E][operator()]["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("]: 30 similar lines suppressed from 10.0.0.9"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("wrong key 0"), std::string::npos);

    // A source that goes quiet gets its summary when the limiter next runs for anyone.
    from("10.0.0.7", TAVO_LOG_FLOOD_BURST + 2);
    now += TAVO_LOG_FLOOD_WINDOW_MS;
    cap.clear();
    {
        tavo_log_source_scope scope("10.0.0.6");
        TAVO_LOGW("elsewhere");
    }
    // A line from another source runs the limiter, which then writes the quiet source's summary.
    EXPECT_TRUE(cap.contains("2 similar lines suppressed from 10.0.0.7")) << cap.text();

    // Many sources at one call site share a ceiling.
    now += TAVO_LOG_FLOOD_WINDOW_MS;
    tavo_log_flood_clock_set([&] { return now; });
    cap.clear();
    // 2 × TAVO_LOG_FLOOD_SITE_BURST distinct sources send one line each. Only
    // TAVO_LOG_FLOOD_SITE_BURST are written, because all sources at one site share that ceiling.
    for (int s = 0; s < 2 * TAVO_LOG_FLOOD_SITE_BURST; ++s)
        from(("10.1.0." + std::to_string(s)).c_str(), 1);
    EXPECT_EQ(cap.count("wrong key"), TAVO_LOG_FLOOD_SITE_BURST);
    // Drops the test clock so later tests use the real one.
    tavo_log_flood_clock_set(nullptr);
}

namespace {
void say(const char *text) {
    TAVO_LOGI("%s", text);
}
// Same body as say, so the same text comes from a second call site.
void say_elsewhere(const char *text) {
    TAVO_LOGI("%s", text);
}
}  // namespace

// With folding on, a line that repeats the one before is written twice, then counted: the count
// comes before the next different line, and once a minute while the line keeps coming. The same
// text from another call site is a different line.
TEST(LogFold, RepeatedLinesAreCountedAndTheCountIsWritten) {
    int64_t now = 1000;
    tavo_log_flood_clock_set([&now] { return now; });
    tavo_log_level_set(TAVO_LOG_INFO);
    testkit::LogCapture cap;
    tavo_log_fold_set(true);
    // Of five "waiting" lines, two are written and three are counted. "changed" then writes the
    // count first.
    for (int i = 0; i < 5; ++i) say("waiting");
    say("changed");
    // This is the same text from another site, so it is written rather than counted.
    say_elsewhere("changed");
    for (int i = 0; i < 3; ++i) {
        say("idle");
        now += 30000;  // every 30 s: a note at the minute
    }
    // Four "idle" lines in all: the first two are written, the next two are counted, and "last"
    // writes "repeated 2 times" before itself.
    say("idle");
    say("last");
    tavo_log_fold_set(false);
    tavo_log_flood_clock_set(nullptr);

    std::vector<std::string> got;
    for (const auto &l : cap.lines()) {
        size_t at = l.find("]: ");
        // Keeps only the text after the "]: " of the prefix, so stamps and line numbers do not
        // enter the comparison.
        got.push_back(at == std::string::npos ? l : l.substr(at + 3));
    }
    const std::vector<std::string> want = {
        "waiting", "waiting", "... repeated 3 times", "changed", "changed",
        "idle",    "idle",    "... repeated 2 times", "last"};
    EXPECT_EQ(got, want) << cap.text();
    EXPECT_NE(cap.text().find("[I][say]"), std::string::npos) << cap.text();
}

TEST(LogFold, OffByDefaultEveryLineIsWritten) {
    tavo_log_level_set(TAVO_LOG_INFO);
    testkit::LogCapture cap;
    for (int i = 0; i < 3; ++i) say("same");
    // Without tavo_log_fold_set(true), each repeat is written.
    EXPECT_EQ(cap.count("same"), 3);
}

// A registered secret shows as its first two characters and its length in every kind of line,
// however it got there; a text too short to be taken is left alone.
TEST(Log, RegisteredSecretsAreMaskedInEveryLine) {
    testkit::LogCapture cap;
    // The masked form is the first two characters plus the length in brackets: a 16-character text
    // gives two characters and "...(16)".
    EXPECT_EQ(tavo_log_secret("s3cret pass'word"), "s3...(16)");
    tavo_log_secret_add("s3cret pass'word");
    tavo_log_secret_add("HomeKey012345678");
    // A 3-character text is too short to be masked and shows unchanged below.
    tavo_log_secret_add("abc");
    TAVO_LOGW("Psw:%s and again %s", "s3cret pass'word", "s3cret pass'word");
    // Masking covers tavo_log_plain as well as the level macros, and every occurrence within one
    // line.
    tavo_log_plain("cmd :wpa_cli set_network 0 psk \"s3cret pass'word\" failed\n");
    TAVO_LOGW("key HomeKey012345678, short abc");
    const std::string text = cap.text();
    EXPECT_EQ(text.find("s3cret pass'word"), std::string::npos) << text;
    EXPECT_EQ(text.find("HomeKey012345678"), std::string::npos) << text;
    EXPECT_NE(text.find("Psw:s3...(16) and again s3...(16)"), std::string::npos) << text;
    EXPECT_NE(text.find("psk \"s3...(16)\" failed"), std::string::npos) << text;
    EXPECT_NE(text.find("key Ho...(16), short abc"), std::string::npos) << text;
}
