// The network update against tools/http-sim/cloud-http-sim in a sandbox root: resumed and fresh
// downloads, ranges not honoured, wrong digests, failing servers, the installer stand-in's call
// log, the version check and the start-up package check.
#include "ota/tavo_ota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/tavo_data_tool.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "testkit/http_sim.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

// 300 KiB is 307200 bytes. The same number ends the package URL, where it is read as the expected
// package size.
constexpr size_t kSize = 300 * 1024;

// A fixed seed gives the same bytes on every run. Only the low 8 bits of each draw are kept.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

int count(const std::string &text, const std::string &needle) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

class OtaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
        body = random_bytes(kSize, 7);
        testkit::write_file(files.file(TAVO_OTA_PACKAGE_NAME), body);
        // The digest of the file as served is lowercased at 280, because it is compared in that
        // form with the installer call and the digest file.
        digest = *md5_compute_file_string(files.file(TAVO_OTA_PACKAGE_NAME).c_str());
        for (auto &c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The test CA issues the certificate and key the simulator serves with. TAVO_CA_FILE
        // points the client at that CA.
        ASSERT_TRUE(ca.issue("fw", &cert, &key));
        setenv("TAVO_CA_FILE", ca.cert().c_str(), 1);
        tavo_ota_hooks h;
        // failed counts announced failures. sleep records each requested back-off in seconds under
        // the mutex, since the detached worker may call it from its own thread.
        h.failed = [this](const std::string &) { ++failures; };
        h.sleep = [this](unsigned s) {
            std::lock_guard lk(mu);
            waits.push_back(s);
        };
        tavo_ota_hooks_set(h);
    }
    void TearDown() override {
        // Empty hooks are installed so later tests do not call into a destroyed fixture.
        tavo_ota_hooks_set({});
        unsetenv("TAVO_CA_FILE");
    }

    void serve(const std::vector<std::string> &faults = {}) {
        sim = std::make_unique<testkit::HttpSim>(files.path(), faults, cert, key);
    }
    std::vector<unsigned> waited() {
        std::lock_guard lk(mu);
        return waits;
    }
    // A reboot is detected only through the sandbox's call log.
    bool rebooted() const { return sb.calls().find("reboot") != std::string::npos; }
    std::string url() const {
        return sim->url(std::string("/ota/") + TAVO_OTA_PACKAGE_NAME + "/" + std::to_string(kSize));
    }
    std::string package() const { return sb.path(TAVO_OTA_PACKAGE_PATH); }
    // The GET requests the server saw, in order. The server logs a request just after its answer
    // went out, so the last one may still be on its way: wait briefly for `want` of them.
    std::vector<std::string> gets(size_t want = 0) const {
        std::vector<std::string> out;
        testkit::eventually(
            [&] {
                out.clear();
                for (const auto &l : sim->log_lines())
                    if (l.find("\"method\": \"GET\"") != std::string::npos) out.push_back(l);
                return out.size() >= want;
            },
            5s);
        return out;
    }
    // Every call of the installer shows up in the call log with this text.
    int installer_calls() const { return count(sb.calls(), "tavo_hc_ota ota"); }
    bool installed_right_package() const {
        return sb.calls().find("tavo_hc_ota ota package md5=" + digest +
                               " size=" + std::to_string(kSize)) != std::string::npos;
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    testkit::TempDir files;
    std::unique_ptr<testkit::HttpSim> sim;
    std::string body, digest;
    testkit::TestCa ca;
    std::string cert, key;
    std::atomic<int> failures{0};
    std::mutex mu;
    std::vector<unsigned> waits;
};

TEST_F(OtaTest, DownloadCutOnceIsResumedAndTheVerifiedPackageReachesTheInstallerOnce) {
    // The simulator counts the header request as a file request too: HEAD, then the cut GET.
    serve({"--drop-after", "100000", "--drop-times", "2"});
    tavo_ota(url());
    EXPECT_EQ(testkit::read_file(package()), body);
    EXPECT_TRUE(installed_right_package()) << sb.calls();
    EXPECT_EQ(installer_calls(), 1);
    EXPECT_EQ(failures, 0);
    // One failed transfer means exactly one back-off of 5 seconds.
    EXPECT_EQ(waited(), std::vector<unsigned>{5});  // one back-off after the cut transfer
    auto g = gets(2);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_NE(g[1].find("\"range\": \"bytes=100000-\""), std::string::npos) << g[1];
    EXPECT_NE(g[1].find("\"status\": 206"), std::string::npos) << g[1];
    // The failure went to both logs; the header file is gone after success.
    EXPECT_NE(testkit::read_file(sb.path(TAVO_OTA_ERROR_LOG)).find("The res errcode is"),
              std::string::npos);
    EXPECT_NE(testkit::read_file(sb.path(TAVO_OTA_OPER_LOG)).find("The res errcode is"),
              std::string::npos);
    EXPECT_FALSE(testkit::file_exists(sb.path(TAVO_OTA_HEADER_PATH)));
    // The digest file uses the md5sum layout: digest, two spaces, path, newline. The start-up
    // check reads it back.
    EXPECT_EQ(testkit::read_file(sb.path(TAVO_OTA_MD5_PATH)), digest + "  " + package() + "\n");
    EXPECT_TRUE(log.contains("Download ota pack successfully !!!"));
}

TEST_F(OtaTest, ServerWithoutRangesAlwaysGetsAFreshDownload) {
    // The server ignores ranges and cuts transfers. Every retry is therefore sent without a Range
    // header and downloads from the start.
    serve({"--no-range", "--drop-after", "100000", "--drop-times", "4"});
    tavo_ota(url());
    EXPECT_TRUE(log.contains("The http server don't support resume download !"));
    auto g = gets(3);
    ASSERT_EQ(g.size(), 3u);
    for (const auto &l : g) EXPECT_NE(l.find("\"range\": null"), std::string::npos) << l;
    EXPECT_EQ(testkit::read_file(package()), body);
    EXPECT_TRUE(installed_right_package()) << sb.calls();
    EXPECT_EQ(installer_calls(), 1);
}

// A ranged request must be answered by its part: a full body replaces the file from its start,
// anything else empties it, so no stale or foreign bytes stay in front.
TEST_F(OtaTest, RangedRequestNotAnsweredByItsPartStartsThePackageOver) {
    struct Case {
        const char *name;
        std::vector<std::string> faults;
        std::string prefix;
        long offset;
        bool ok;
        std::string after;
    } cases[] = {
        {"honoured", {}, body.substr(0, 1000), 1000, true, body},
        {"200 to the range", {"--no-range"}, std::string(1000, 'x'), 1000, true, body},
        {"416 beyond the end", {}, std::string(kSize + 5, 'x'), long(kSize + 5), false, ""},
        {"500", {"--fail-first", "9"}, body.substr(0, 1000), 1000, false, ""},
    };
    const std::string url_of_size =
        std::string("/ota/") + TAVO_OTA_PACKAGE_NAME + "/" + std::to_string(kSize);
    for (const auto &c : cases) {
        serve(c.faults);
        testkit::write_file(package(), c.prefix);
        int r = ota_package_download(sim->url(url_of_size), c.offset, kSize);
        EXPECT_EQ(r == 0, c.ok) << c.name << " " << r;
        EXPECT_TRUE(testkit::read_file(package()) == c.after) << c.name;
    }
    // A body longer than announced is refused before it can fill the flash.
    serve();
    // The server sends kSize bytes where kSize - 1 were announced. The download fails, and no more
    // than the announced size stays on disk.
    EXPECT_NE(ota_package_download(sim->url(url_of_size), -1, kSize - 1), 0);
    EXPECT_LE(testkit::read_file(package()).size(), kSize - 1);
}

TEST_F(OtaTest, WrongDigestNeverReachesTheInstallerBacksOffAndEndsInOneAnnouncedFailure) {
    serve({"--wrong-digest"});
    tavo_ota(url());
    EXPECT_EQ(installer_calls(), 0) << sb.calls();
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(rebooted()) << sb.calls();
    // Back-offs double from 5 seconds between the attempts. Each attempt fetches the package again
    // and logs its own error.
    EXPECT_EQ(waited(), (std::vector<unsigned>{5, 10, 20, 40}));
    EXPECT_EQ(gets(TAVO_OTA_RETRIES).size(), size_t(TAVO_OTA_RETRIES));
    EXPECT_FALSE(testkit::file_exists(package()));
    std::string errors = testkit::read_file(sb.path(TAVO_OTA_ERROR_LOG));
    EXPECT_EQ(count(errors, "OTA pack downloaded error!"), TAVO_OTA_RETRIES) << errors;
}

TEST_F(OtaTest, FailingHeaderRequestsAreGivenUpAfterTheFifthWithoutAReboot) {
    struct Case {
        int fail_first;
        int failures, installs;
    } cases[] = {{4, 0, 1}, {5, 1, 0}};
    for (const auto &c : cases) {
        serve({"--fail-first", std::to_string(c.fail_first)});
        failures = 0;
        int before = installer_calls();
        tavo_ota(url());
        EXPECT_EQ(failures, c.failures) << c.fail_first;
        EXPECT_EQ(installer_calls() - before, c.installs) << c.fail_first;
        // gets waits for the expected number of GETs, 0 or 1, so the count is not read before the
        // last request is logged.
        EXPECT_EQ(gets(c.installs).size(), size_t(c.installs)) << c.fail_first;
        std::string oper = testkit::read_file(sb.path(TAVO_OTA_OPER_LOG));
        EXPECT_EQ(oper.find("ota failed retry more than 5 times in head_curl") != std::string::npos,
                  c.failures == 1)
            << c.fail_first;
    }
    EXPECT_FALSE(rebooted()) << sb.calls();
}

// Plain http, other schemes and sizes that are no sizes are refused before anything is touched.
TEST_F(OtaTest, BadUrlDeletesAndRebootsNothing) {
    const std::string keep = sb.path(TAVO_OTA_COMPRESS_DIR) + "keep";
    testkit::write_file(keep, "x");
    for (const char *u :
         {"ftp://127.0.0.1/ota/p/100", "https://127.0.0.1/ota/p/abc", "https://127.0.0.1/ota/p/0",
          "https://127.0.0.1/ota/p/", "https://127.0.0.1/ota/p/-5", "file:///etc/passwd/100",
          "https://127.0.0.1/ota/p/99999999999999", "http://127.0.0.1/ota/p/307200"}) {
        EXPECT_EQ(ota_url_package_size(u), -1) << u;
        EXPECT_EQ(tavo_ota_thread(u), -1) << u;
        tavo_ota(u);
    }
    // The file in the compress directory survives, so a refused URL clears nothing.
    EXPECT_TRUE(testkit::file_exists(keep));
    EXPECT_FALSE(rebooted());
    EXPECT_FALSE(tavo_ota_busy());
    // The scheme is matched without regard to case. 307200 equals kSize.
    EXPECT_EQ(ota_url_package_size("HTTPS://127.0.0.1/ota/p/307200"), 307200);
}

// A package above the size limit, or one the data partition has no room for, is refused before
// the server is asked for it; the failure is announced.
TEST_F(OtaTest, PackageTooLargeOrWithoutRoomIsRefusedBeforeAnyByteIsWritten) {
    struct Case {
        const char *var, *value;
    } cases[] = {{"TAVO_OTA_MAX_BYTES", "1000"}, {"TAVO_OTA_RESERVE_BYTES", "4611686018427387904"}};
    for (const auto &c : cases) {
        serve();
        failures = 0;
        setenv(c.var, c.value, 1);
        tavo_ota(url());
        unsetenv(c.var);
        EXPECT_EQ(failures, 1) << c.var;
        EXPECT_FALSE(testkit::file_exists(package())) << c.var;
        EXPECT_TRUE(sim->log_lines().empty()) << c.var;
        EXPECT_EQ(installer_calls(), 0);
    }
}

TEST_F(OtaTest, SecondUpgradeWhileOneRunsIsIgnoredWithTwoWarnings) {
    serve();
    // Taking the guard here stands for an update that is already running, so starting the thread
    // is refused and two warnings are logged.
    ASSERT_TRUE(tavo_ota_acquire());  // an update (network or SD card) is running
    EXPECT_EQ(tavo_ota_thread(url().c_str()), -1);
    EXPECT_TRUE(log.contains("[W][tavo_ota_thread]") && log.contains("It is upgrade now!!!!!!"));
    EXPECT_TRUE(log.contains("will cancel this upgrade"));
    tavo_ota_release();

    // The worker runs detached and gives the guard back when it ends.
    ASSERT_EQ(tavo_ota_thread(url().c_str()), 0);
    // The worker holds the guard from the moment it starts, so an immediate second start is
    // refused until it finishes.
    EXPECT_EQ(tavo_ota_thread(url().c_str()), -1);
    ASSERT_TRUE(testkit::eventually([&] { return !tavo_ota_busy(); }, 20s));
    EXPECT_EQ(installer_calls(), 1);
}

TEST(OtaHeaders, NamesMatchWithoutRegardToCaseAndNoPathIsTakenFromTheServer) {
    struct Case {
        const char *headers;
        bool resumable, package;
        const char *md5;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nAccept-Ranges:none\r\nMd5: 0123456789abcdef0123456789ABCDEF\r\n"
         "Content-Disposition: attachment; filename=480215093316+QXR20K7.tar.gz\r\n",
         false, true, "0123456789abcdef0123456789ABCDEF"},
        {"accept-ranges: NONE\r\nMD5:   abc\r\n", false, false, "abc"},
        {"ACCEPT-RANGES: bytes\r\ncontent-disposition: ATTACHMENT; FILENAME=x.tar.gz\r\n", true,
         false, ""},
        // a traversal in the offered name: recognised as the package, never used as a path
        {"Content-Disposition: attachment; filename=\"../../../etc/480215093316+QXR20K7.tar.gz\"\n"
         "Content-MD5: 0123456789abcdef0123456789abcdef\n",
         true, true, ""},
    };
    for (const auto &c : cases) {
        ota_header_info info = ota_header_parse(c.headers);
        EXPECT_EQ(info.resumable, c.resumable) << c.headers;
        EXPECT_EQ(info.package, c.package) << c.headers;
        EXPECT_EQ(info.md5, c.md5) << c.headers;
    }
    // A valid digest is exactly 32 hexadecimal digits in either case. Empty, short, non-hex,
    // 33-character and space-holding texts are refused.
    for (const char *d : {"", "abc", "0123456789abcdef0123456789abcdeg",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef 123456789abcdef"})
        EXPECT_FALSE(ota_md5_valid(d)) << d;
    EXPECT_TRUE(ota_md5_valid("0123456789abcdef0123456789ABCDEF"));
}

TEST(OtaVersion, FirmwareServerByDispatchHostAndOnlyFourCharacterAnswers) {
    testkit::TempDir files;
    setenv("TAVO_FW_SERVER_DEV", "http://dev", 1);
    setenv("TAVO_FW_SERVER_TEST", "http://test", 1);
    setenv("TAVO_FW_SERVER", "http://prod", 1);
    // A dispatch host starting with "dis-kf" picks the dev server and one starting with "dists"
    // the test server. Any other host uses the production server.
    EXPECT_EQ(ota_firmware_server("dis-kf.example"), "http://dev");
    EXPECT_EQ(ota_firmware_server("dists.example"), "http://test");
    EXPECT_EQ(ota_firmware_server("dis.example"), "http://prod");

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> want;
    } cases[] = {
        {{"--version", "1.11"}, "1.11"},
        {{"--version", "1.109"}, std::nullopt},
        {{"--version", "1.1"}, std::nullopt},
        {{"--version", "2.05", "--fail-first", "4"}, "2.05"},
        {{"--version", "2.05", "--fail-first", "5"}, std::nullopt},
    };
    tavo_ota_hooks h;
    h.dispatch_host = [] { return std::string("dis.example"); };
    tavo_ota_hooks_set(h);
    for (const auto &c : cases) {
        testkit::HttpSim sim(files.path(), c.args);
        // The dispatch hook returns the production host, so pointing TAVO_FW_SERVER at the
        // simulator routes the check there.
        setenv("TAVO_FW_SERVER", sim.url("").c_str(), 1);
        EXPECT_EQ(tavo_ota_version_check(), c.want) << c.args[1];
    }
    tavo_ota_hooks_set({});
    unsetenv("TAVO_FW_SERVER_DEV");
    unsetenv("TAVO_FW_SERVER_TEST");
    unsetenv("TAVO_FW_SERVER");
}

TEST(OtaStartup, PackageStaysOnlyWhenItsDigestFileVerifies) {
    testkit::Sandbox sb;
    const std::string pkg = sb.path(TAVO_OTA_PACKAGE_PATH), md5 = sb.path(TAVO_OTA_MD5_PATH);
    // This is the digest of the text "package", which is exactly what is written into the package
    // at 574.
    const std::string good = md5_to_hex_string_small("package");
    struct Case {
        const char *name;
        bool package;
        std::string md5_text;  // empty: no digest file
        bool kept;
    } cases[] = {
        {"none", false, "", false},
        {"good", true, good + "  " + pkg + "\n", true},
        {"no digest file", true, "", false},
        {"other digest", true, md5_to_hex_string_small("other") + "  " + pkg + "\n", false},
        {"other file named", true, good + "  " + sb.path("/tmp/queue/x") + "\n", false},
        {"short digest", true, good.substr(1) + "  " + pkg + "\n", false},
    };
    for (const auto &c : cases) {
        // Both files are removed so each case starts with only the files it writes.
        std::remove(pkg.c_str());
        std::remove(md5.c_str());
        if (c.package) testkit::write_file(pkg, "package");
        if (!c.md5_text.empty()) testkit::write_file(md5, c.md5_text);
        // The result is 1 only when a package was present and then removed for failing
        // verification.
        EXPECT_EQ(ota_package_verify(), c.package && !c.kept ? 1 : 0) << c.name;
        EXPECT_EQ(testkit::file_exists(pkg), c.kept) << c.name;
        EXPECT_EQ(testkit::file_exists(md5), c.kept || (!c.package && !c.md5_text.empty()))
            << c.name;
    }
}

}  // namespace
