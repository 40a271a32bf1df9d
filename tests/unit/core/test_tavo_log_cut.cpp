/*
 * Checks log cutting, where tavo_log_cut_once copies what one of the TAVO_LOG_CUT_FILES log files
 * has grown by into the backup directory, in whole 5120-byte blocks, and remembers how far it has
 * cut. When the backup directory is full, it waits through a replaceable pause hook. Further tests
 * cover counting files in a directory, block naming, creating the backup directory, the background
 * service that loops over every file, and saving system snapshots. Each test runs in a Sandbox so
 * the fixed paths land under a temporary root. The pause hook records its seconds instead of
 * sleeping.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "core/tavo_log.h"
#include "core/tavo_log_cut.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

constexpr int kOta = 2;  // "tavo_hc_ota.log"

// Distinct lines, so every block of a file has its own content: "line 000042\n" (12 bytes).
std::string log_text(int first_line, size_t bytes) {
    std::string s;
    char buf[24];
    for (int i = first_line; s.size() < bytes; ++i) {
        snprintf(buf, sizeof buf, "line %06d\n", i);
        s += buf;
    }
    s.resize(bytes);
    return s;
}

class LogCut : public testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(3);
        // Records the requested pause in seconds instead of sleeping. TearDown passes nullptr to
        // drop the hook.
        tavo_log_cut_set_pause([this](int s) { pauses.push_back(s); });
    }
    void TearDown() override { tavo_log_cut_set_pause(nullptr); }

    std::string log_path(int index) const {
        return sb.path(std::string(TAVO_LOG_DIR) + "/" + tavo_log_cut_file_name(index));
    }
    std::string backup() const { return sb.path(TAVO_LOG_BACKUP_DIR); }
    // Rewrites the whole file as old content plus text. An empty text creates an empty file.
    void append(int index, const std::string &text) {
        std::string all = testkit::read_file(log_path(index)) + text;
        testkit::write_file(log_path(index), all);
    }
    // Contents of the backup blocks, sorted.
    std::vector<std::string> blocks() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(backup()))
            if (e.is_regular_file()) out.push_back(testkit::read_file(e.path().string()));
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    testkit::Sandbox sb;
    testkit::LogCapture cap;
    std::vector<int> pauses;
};

}  // namespace

TEST_F(LogCut, GrowthIsCutInWholeBlocks) {
    std::string text = log_text(0, 12000);
    append(kOta, text);
    // 12000 bytes hold two whole blocks, 2 × 5120 = 10240, which leaves 1760 bytes.
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);
    EXPECT_TRUE(
        cap.contains(" block_count is 2,[tavo_hc_ota.log] size is [12000],last size is [0]"));
    // two blocks cut in the same minute both survive
    EXPECT_EQ(blocks(), sorted({text.substr(0, 5120), text.substr(5120, 5120)}));
    // The name is the log's base name plus a minute stamp, with a "-N" suffix when two blocks fall
    // in the same minute.
    for (const auto &e : fs::directory_iterator(backup()))
        EXPECT_TRUE(
            std::regex_match(e.path().filename().string(),
                             std::regex(R"(tavo_hc_ota-\d{4}-\d\d-\d\dT\d\d-\d\d(-\d+)?\.log)")))
            << e.path();

    // the remaining 1760 bytes wait
    cap.clear();
    // Only 12000 - 10240 = 1760 bytes are new, fewer than a block, so nothing is cut and the call
    // still returns 0.
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);
    EXPECT_TRUE(cap.contains(
        "[tavo_hc_ota.log] is not enough for 5KB;file size is [12000],last cut size is [10240]"));
    EXPECT_EQ(blocks().size(), 2u);

    // ... until the file has grown past one more block
    std::string more = log_text(1000, 4000);
    append(kOta, more);
    // 16000 - 10240 = 5760 new bytes is more than a block, so one more block is cut from offset
    // 10240.
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);
    std::string all = text + more;
    EXPECT_EQ(blocks(),
              sorted({all.substr(0, 5120), all.substr(5120, 5120), all.substr(10240, 5120)}));
    EXPECT_TRUE(pauses.empty());  // the directory never was full
}

TEST_F(LogCut, ExactlyOneBlockPendingWaits) {
    append(kOta, log_text(0, 5120));
    // Exactly 5120 new bytes cut nothing, so a cut needs more than one block pending.
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);
    EXPECT_TRUE(blocks().empty());
}

TEST_F(LogCut, UnchangedFileIsSkipped) {
    append(kOta, "");
    // An empty file has the same size as the recorded 0, so the call returns 1.
    EXPECT_EQ(tavo_log_cut_once(kOta), 1);
    EXPECT_TRUE(cap.contains("tavo_hc_ota.log [0]size is equal to last size"));
    append(kOta, log_text(0, 6000));
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);
    // After one block, 6000 - 5120 = 880 bytes are pending. The size differs from the last cut, so
    // the call returns 0.
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);  // 880 bytes pending, not equal
    // An index outside 0..TAVO_LOG_CUT_FILES-1 returns -2.
    EXPECT_EQ(tavo_log_cut_once(-1), -2);
    EXPECT_EQ(tavo_log_cut_once(TAVO_LOG_CUT_FILES), -2);
}

TEST_F(LogCut, RewrittenFileIsCutFromStart) {
    append(kOta, log_text(0, 12000));
    ASSERT_EQ(tavo_log_cut_once(kOta), 0);
    std::string fresh = log_text(5000, 6000);
    // The new file is smaller than the 10240 already cut, so it counts as rewritten and is cut
    // again from offset 0.
    testkit::write_file(log_path(kOta), fresh);
    cap.clear();
    ASSERT_EQ(tavo_log_cut_once(kOta), 0);
    EXPECT_TRUE(cap.contains("log file---[tavo_hc_ota.log][6000] rewriting..."));
    std::vector<std::string> got = blocks();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(std::find(got.begin(), got.end(), fresh.substr(0, 5120)), got.end());
}

TEST_F(LogCut, MissingLogFileDoesNotEndTheProcess) {
    // A missing log file returns -1 with a message, and later calls keep working.
    EXPECT_EQ(tavo_log_cut_once(3), -1);
    EXPECT_TRUE(cap.contains("Open [" + log_path(3) + "] file failed!"));
    append(3, log_text(0, 5200));
    EXPECT_EQ(tavo_log_cut_once(3), 0);
    EXPECT_EQ(blocks().size(), 1u);
}

TEST_F(LogCut, FailedBlockKeepsItsOffset) {
    std::string text = log_text(0, 6000);
    append(kOta, text);
    // a plain file where the directory should be: the block cannot be created
    fs::remove_all(backup());
    testkit::write_file(backup(), "");
    // The backup path is a plain file, so creating the block fails. The call still returns 0 and
    // logs the system error.
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);
    EXPECT_TRUE(cap.contains("[W][tavo_log_cut_once]"));
    EXPECT_TRUE(cap.contains("error is Not a directory"));
    fs::remove(backup());
    fs::create_directory(backup());
    // The failed block did not advance the offset, so the same first 5120 bytes are cut now.
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);
    EXPECT_EQ(blocks(), std::vector<std::string>{text.substr(0, 5120)});
}

TEST_F(LogCut, CountsRegularFilesOnly) {
    struct Case {
        int files;
    } cases[] = {{0}, {3}, {50}};
    // Subdirectories are not counted: the totals below count files only.
    fs::create_directory(backup() + "/subdir");
    int made = 0;
    for (const auto &c : cases) {
        for (; made < c.files; ++made)
            testkit::write_file(backup() + "/f" + std::to_string(made) + ".log", "x");
        EXPECT_EQ(check_current_path_file_size(TAVO_LOG_BACKUP_DIR), c.files);
    }
    EXPECT_TRUE(cap.contains("data cmd execute buf is 50"));
    // a name with shell characters is one quoted argument
    std::string odd = sb.path("/data/homeassistant/logs/it's; touch pwned");
    fs::create_directories(odd);
    testkit::write_file(odd + "/a", "x");
    // A name with a quote and a semicolon is passed as one quoted argument, so the count is 1 and
    // no file named pwned appears.
    EXPECT_EQ(check_current_path_file_size(odd.c_str()), 1);
    EXPECT_FALSE(testkit::file_exists("pwned"));
    // A null path returns -2.
    EXPECT_EQ(check_current_path_file_size(nullptr), -2);
}

TEST_F(LogCut, FullBackupDirectoryWaitsUntilFilesGo) {
    for (int i = 0; i < TAVO_LOG_BACKUP_MAX; ++i)
        testkit::write_file(backup() + "/old" + std::to_string(i) + ".log", "old");
    // someone else clears five files during the wait
    tavo_log_cut_set_pause([this](int s) {
        pauses.push_back(s);
        for (int i = 0; i < 5; ++i) fs::remove(backup() + "/old" + std::to_string(i) + ".log");
    });
    std::string text = log_text(0, 6000);
    append(kOta, text);
    EXPECT_EQ(tavo_log_cut_once(kOta), 0);
    // A full directory makes the cut wait once for 5 s. The hook removes five files during that
    // wait.
    EXPECT_EQ(pauses, std::vector<int>{5});
    EXPECT_EQ(cap.count("path  file number is more than 50 characters"), 1);
    // 50 - 5 + 1 = 46: the full count, less the five removed files, plus the new block.
    EXPECT_EQ(check_current_path_file_size(TAVO_LOG_BACKUP_DIR), 46);
    std::vector<std::string> got = blocks();
    EXPECT_NE(std::find(got.begin(), got.end(), text.substr(0, 5120)), got.end());
}

TEST_F(LogCut, BlockNames) {
    std::string out = "stale";
    // Builds the base name without ".log", then "-" and a minute stamp, into out.
    ASSERT_EQ(tavo_set_log_block_name("tavo_hc_test.log", out), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(tavo_hc_test-\d{4}-\d\d-\d\dT\d\d-\d\d)")))
        << out;
    for (const char *bad : {"tavo.txt", ".log", "../x.log", "a/b.log"}) {
        out = "stale";
        // A name without a ".log" suffix, with an empty base, or with a path separator is refused,
        // and out is cleared.
        EXPECT_EQ(tavo_set_log_block_name(bad, out), -2) << bad;
        EXPECT_EQ(out, "") << bad;
    }
    EXPECT_EQ(tavo_set_log_block_name(nullptr, out), -2);
}

TEST_F(LogCut, PrepareCreatesBackupDirectory) {
    fs::remove_all(backup());
    // Returns 1 when it had to create the directory, and 0 when the directory already exists.
    EXPECT_EQ(tavo_log_cut_prepare(), 1);
    EXPECT_TRUE(fs::is_directory(backup()));
    EXPECT_TRUE(cap.contains(backup() + " path is not found"));
    EXPECT_TRUE(cap.contains("Create backup directory " + backup()));
    EXPECT_EQ(tavo_log_cut_prepare(), 0);
    EXPECT_TRUE(cap.contains("backup directory exist --- " + backup()));
}

// The service runs the whole loop; its thread is parked in the pause hook at the end so it never
// outlives the sandbox while working.
namespace {
// Atomics because the service thread runs the hook while the test thread reads these values.
std::atomic<int> g_service_pauses{0};
std::atomic<bool> g_park{false};
std::atomic<bool> g_parked{false};
}  // namespace

TEST_F(LogCut, ServiceCutsAndDoesNotSpinOnUnchangedFiles) {
    tavo_log_cut_set_pause([](int) {
        ++g_service_pauses;
        // Parks the service thread inside the hook while g_park is set, so the thread stays idle
        // before the sandbox goes away.
        while (g_park) {
            g_parked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // All files exist and start empty, so only file 0 grows past a block.
    for (int i = 0; i < TAVO_LOG_CUT_FILES; ++i) append(i, "");
    std::string text = log_text(0, 6000);
    append(0, text);
    ASSERT_EQ(log_cut_service(), 0);
    // A second start returns 0 and starts nothing, so the start message appears once.
    EXPECT_EQ(log_cut_service(), 0);  // a second start is a no-op
    EXPECT_TRUE(cap.wait_for("start_log_cut thread is success!"));
    // round 1 pauses after the grown file only; round 2 finds all four unchanged and must
    // still pause instead of spinning
    EXPECT_TRUE(testkit::eventually([] { return g_service_pauses >= 3; }));
    g_park = true;
    EXPECT_TRUE(testkit::eventually([] { return g_parked.load(); }));
    EXPECT_EQ(cap.count("start_log_cut thread is success!"), 1);
    EXPECT_EQ(blocks(), std::vector<std::string>{text.substr(0, 5120)});
    // every round of four files ends in at least one pause
    EXPECT_LE(cap.count("size is equal to last size"), TAVO_LOG_CUT_FILES * g_service_pauses);
}

TEST(LogEnv, SnapshotsGoUnderTheRoot) {
    testkit::Sandbox sb;
    testkit::LogCapture cap;
    tavo_log_level_set(3);
    // Copies the /proc status of this process and the cpu and memory figures under /home/root
    // inside the sandbox.
    ASSERT_EQ(tavo_system_env_save(), 0);
    std::string status = testkit::read_file(sb.path("/home/root/pid_status"));
    EXPECT_NE(status.find("Pid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
    EXPECT_EQ(testkit::read_file(sb.path("/home/root/cpu_stat")).rfind("cpu ", 0), 0u);
    EXPECT_NE(testkit::read_file(sb.path("/home/root/mem_stat")).find("MemTotal:"),
              std::string::npos);
    // The logged copy command quotes both paths.
    EXPECT_TRUE(cap.contains("cmd: cp '/proc/" + std::to_string(getpid()) + "/status' '" +
                             sb.path("/home/root/pid_status") + "'"));
}
