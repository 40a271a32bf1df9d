// The SD card in a sandbox root: the card is the directory ROOT/dev/mmcblk1p1, and the sandbox's
// mount, umount and df stand-ins make it appear at the mount point. Real tar and gzip unpack the
// card's update files; the installer stand-in logs the package it was started with.
#include "ota/tavo_sd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/tavo_data_tool.h"
#include "core/tavo_log.h"
#include "ota/tavo_ota.h"
#include "testkit/testkit.h"

namespace {

int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class SdTest : public ::testing::Test {
  protected:
    // Hooks make the monitor synchronous: sleeps only add to `slept`, each publish is recorded as
    // "cols=dat", and spawn runs the scan inline, so a scan has finished before tick returns. The
    // tests treat the 1.109 in this image name as the running build.
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        tavo_sd_hooks h;
        h.sleep = [this](unsigned s) { slept += s; };
        h.host_publish = [this](const char *cols, const char *dat, int) {
            published.push_back(std::string(cols) + "=" + dat);
            return 0;
        };
        h.spawn = [this](std::function<void()> f) {
            ++spawned;
            f();
        };
        tavo_sd_hooks_set(h);
        tavo_ota_hooks o;
        o.image_name = [] { return std::string("480215093316+QXR20K7V1.109.img"); };
        tavo_ota_hooks_set(o);
        // The monitor keeps its last seen card state between tests. Without the reset, the first
        // tick's result would depend on the test that ran before.
        tavo_sd_monitor_reset();
        testkit::shell_output("mkdir -p " + testkit::shell_quote(sb.path("/home/root/sdcard")));
    }
    // The version test overwrites mnt_path in the shared sd object. Restoring it here keeps that
    // path from leaking into later tests.
    void TearDown() override {
        tavo_sd_hooks_set({});
        tavo_ota_hooks_set({});
        std::strcpy(tavo_sd_object()->mnt_path, TAVO_SD_MNT_PATH);
    }

    std::string card() const { return sb.path(TAVO_SD_HAL_PATH); }
    // The card is just the directory ROOT/dev/mmcblk1p1. Creating it is an insertion, and deleting
    // it (with everything on it) is a removal.
    void insert() { testkit::shell_output("mkdir -p " + testkit::shell_quote(card())); }
    void remove() { testkit::shell_output("rm -rf " + testkit::shell_quote(card())); }

    // A firmware package (itself a .tar.gz) whose content is `text`; its MD5.
    std::string make_package(const std::string &dir, const std::string &text) {
        testkit::write_file(work.file("content/firmware.img"), text);
        // -C puts only the bare name firmware.img into the package, with no directory part.
        testkit::shell_output("mkdir -p " + testkit::shell_quote(dir) + " && tar -czf " +
                              testkit::shell_quote(dir + "/" + TAVO_OTA_PACKAGE_NAME) + " -C " +
                              testkit::shell_quote(work.file("content")) + " firmware.img");
        // Lowercased so it matches the "md5=" text that installed() looks for in the installer's
        // call log.
        return lower(*md5_compute_file_string((dir + "/" + TAVO_OTA_PACKAGE_NAME).c_str()));
    }
    // An update file on the card holding `members` of `dir` (in that order).
    void make_update(const std::string &name, const std::string &dir,
                     const std::vector<std::string> &members) {
        // Members are archived in the order given. Order matters to the checker: a digest placed
        // before the package is refused.
        std::string cmd = "tar -czf " + testkit::shell_quote(card() + "/" + name) + " -C " +
                          testkit::shell_quote(dir);
        for (const auto &m : members) cmd += " " + testkit::shell_quote(m);
        testkit::shell_output(cmd + " 2>&1");
    }
    // An update file with a good package of `version`; the package's MD5.
    std::string good_update(const std::string &version) {
        // Each version gets its own directory and its own content. So every package has a distinct
        // MD5, and installed() can tell which one the installer got.
        std::string dir = work.file("v" + version);
        std::string md5 = make_package(dir, "firmware " + version);
        make_update(std::string("U_QXR20KV") + version + ".tar.gz", dir, {TAVO_OTA_PACKAGE_NAME});
        return md5;
    }
    // Each installer start logs one "tavo_hc_ota ota" line, so this counts installs.
    int installs() const { return count(sb.calls(), "tavo_hc_ota ota"); }
    bool installed(const std::string &md5) const {
        return sb.calls().find("tavo_hc_ota ota package md5=" + md5) != std::string::npos;
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    testkit::TempDir work;
    unsigned slept = 0;
    int spawned = 0;
    std::vector<std::string> published;
};

// Ticks return 1 for an insertion (scan spawned), -1 for a removal and 0 when nothing changed.
// Trace: absent 0, insert 1, still in 0, remove -1, still out 0, insert 1. That gives three
// publishes and two scans, each on an empty card, so two "no update" logs.
TEST_F(SdTest, MonitorPublishesEachChangeOnceAndScansOnEveryInsertion) {
    struct Step {
        bool present;
        int tick;
    } steps[] = {{false, 0}, {true, 1}, {true, 0}, {false, -1}, {false, 0}, {true, 1}};
    for (const auto &s : steps) {
        if (s.present)
            insert();
        else
            remove();
        EXPECT_EQ(tavo_sd_monitor_tick(), s.tick);
    }
    EXPECT_EQ(published,
              (std::vector<std::string>{"sdCard=mounted", "sdCard=umounted", "sdCard=mounted"}));
    EXPECT_EQ(spawned, 2);
    EXPECT_EQ(log.count("no sd card update above version 1.109"), 2);
}

TEST_F(SdTest, NewestVersionAboveTheRunningOneIsInstalledOthersNever) {
    // A "V" in the mount path must not be taken for the version's.
    std::strcpy(tavo_sd_object()->mnt_path, "/home/root/sdV2.5");
    testkit::shell_output("mkdir -p " + testkit::shell_quote(sb.path("/home/root/sdV2.5")));
    // Versions are created out of order (1.100, 1.200, 1.150), so the newest must be chosen by
    // comparison, not by listing order.
    insert();
    good_update("1.100");
    std::string newest = good_update("1.200");
    std::string middle = good_update("1.150");
    ASSERT_EQ(tavo_sd_monitor_tick(), 1);
    EXPECT_EQ(installs(), 1) << sb.calls();
    EXPECT_TRUE(installed(newest)) << sb.calls();
    EXPECT_FALSE(installed(middle));
    // The digest file the installer finds names the package and verifies.
    EXPECT_EQ(ota_package_digest_check(), 0);
    // The OTA guard has been given back once the install finished.
    EXPECT_FALSE(tavo_ota_busy());

    // A non-zero target takes exactly that version, even below the running one.
    std::string old =
        lower(*md5_compute_file_string(work.file("v1.100/480215093316+QXR20K7.tar.gz").c_str()));
    // The target 1.1 picks the card's 1.100 file, although 1.100 is below the running 1.109.
    EXPECT_EQ(ota_from_sd_handle(1.1), 0);
    EXPECT_TRUE(installed(old)) << sb.calls();
}

TEST_F(SdTest, VersionsNotAboveTheRunningOneAreNeverApplied) {
    // 1.109 equals the running version and 0.999 is below it, so neither counts as newer.
    insert();
    good_update("1.100");
    good_update("1.109");
    good_update("0.999");
    EXPECT_EQ(ota_from_sd_handle(0), -1);
    EXPECT_EQ(installs(), 0) << sb.calls();
    EXPECT_TRUE(log.contains("no sd card update above version 1.109"));
}

TEST_F(SdTest, VersionsAreComparedFieldByFieldNotAsFractions) {
    // The running build is 1.109.
    struct Case {
        std::vector<std::string> on_card;
        std::string installed;  // empty: nothing is newer
    } cases[] = {
        {{"1.2", "1.99"}, ""},           // 2 and 99 are below 109
        {{"1.2", "1.110"}, "1.110"},     // 110 is above 109, and above 2
        {{"1.99", "1.1000"}, "1.1000"},  // 1000 is the newest field
        {{"1.109.1", "1.11"}, "1.109.1"},
        {{"2.0", "1.999"}, "2.0"},
    };
    for (const auto &c : cases) {
        // Emptying the card before each case keeps earlier cases' files out of the scan.
        remove();
        insert();
        std::string want;
        for (const auto &v : c.on_card) {
            std::string md5 = good_update(v);
            if (v == c.installed) want = md5;
        }
        const int before = installs();
        // Checking the install count before and after isolates each case, because the call log
        // keeps every earlier case's installs.
        EXPECT_EQ(ota_from_sd_handle(0), c.installed.empty() ? -1 : 0) << c.installed;
        EXPECT_EQ(installs() - before, c.installed.empty() ? 0 : 1) << c.installed;
        if (!want.empty()) {
            EXPECT_TRUE(installed(want)) << c.installed << sb.calls();
        }
    }
}

// A field ends at the first non-digit, and an empty field stops parsing: "1..2" keeps only {1}. A
// leading dot or letter, an empty text or the ten-digit field are refused. The compare results
// show missing fields count as zero: {1,2,0} equals {1,2}.
TEST(SdVersion, DottedFieldsAreNumbers) {
    using F = std::vector<unsigned long>;
    EXPECT_EQ(tavo_version_fields("1.109"), (F{1, 109}));
    EXPECT_EQ(tavo_version_fields("2"), (F{2}));
    EXPECT_EQ(tavo_version_fields("3.000 h:x"), (F{3, 0}));  // the number the text starts with
    EXPECT_EQ(tavo_version_fields("1..2"), (F{1}));
    for (const char *bad : {"", ".1", "V1.2", "1.1234567890"})
        EXPECT_FALSE(tavo_version_fields(bad).has_value()) << bad;
    EXPECT_EQ(tavo_version_compare({1, 2}, {1, 109}), -1);
    EXPECT_EQ(tavo_version_compare({1, 100}, {1, 99}), 1);
    EXPECT_EQ(tavo_version_compare({1, 2, 0}, {1, 2}), 0);
}

TEST_F(SdTest, PackagesThatDoNotCheckOutNeverReachTheInstaller) {
    const std::string dir = work.file("pkg");
    const std::string md5 = make_package(dir, "firmware 2.0");
    const std::string pkg = TAVO_OTA_PACKAGE_NAME, dig = pkg + ".md5";
    // The good directory holds the package plus a digest line "md5  name" that matches it.
    testkit::write_file(dir + "/" + dig, md5 + "  " + pkg + "\n");
    // The "bad" directory pairs a copy of the good package with a digest of other content naming
    // another file, plus an unrelated member.
    testkit::write_file(work.file("bad/" + dig), md5_to_hex_string_small("other") + "  x\n");
    testkit::shell_output("cp " + testkit::shell_quote(dir + "/" + pkg) + " " +
                          testkit::shell_quote(work.file("bad/" + pkg)));
    testkit::write_file(work.file("bad/other.bin"), "x");
    // A package whose gzip data is damaged: its check sums fail.
    std::string damaged = testkit::read_file(dir + "/" + pkg);
    // XOR with 0x55 changes bits of one byte in the middle of the compressed data, so the gzip
    // check fails on unpacking.
    damaged[damaged.size() / 2] ^= 0x55;
    testkit::write_file(work.file("damaged/" + pkg), damaged);
    // The package as a link to a file outside, its digest file matching that file.
    testkit::shell_output("mkdir -p " + testkit::shell_quote(work.file("link")) + " && ln -s " +
                          testkit::shell_quote(dir + "/" + pkg) + " " +
                          testkit::shell_quote(work.file("link/" + pkg)));
    // The digest matches the link's target, so only the link itself can cause the refusal.
    testkit::write_file(work.file("link/" + dig), md5 + "  " + pkg + "\n");
    struct Case {
        const char *name;
        std::string dir;
        std::vector<std::string> members;
        bool ok;
    } cases[] = {
        {"package is a link", work.file("link"), {pkg, dig}, false},
        {"package and its digest", dir, {pkg, dig}, true},
        {"package alone", dir, {pkg}, true},
        {"digest first", dir, {dig, pkg}, false},
        {"another file", work.file("bad"), {"other.bin"}, false},
        {"extra member", work.file("bad"), {pkg, "other.bin"}, false},
        {"digest of something else", work.file("bad"), {pkg, dig}, false},
        {"damaged package", work.file("damaged"), {pkg}, false},
    };
    insert();
    // Only two cases install: the package alone, or the package followed by its matching digest.
    // Any extra member, a digest first, a wrong digest, damaged data or a symlink is refused.
    for (const auto &c : cases) {
        remove();
        insert();
        // Every case uses version 2.000, above the running 1.109, so only the archive's contents
        // decide the result.
        make_update("U_QXR20KV2.000.tar.gz", c.dir, c.members);
        int before = installs();
        EXPECT_EQ(ota_from_sd_handle(0), c.ok ? 0 : -1) << c.name;
        EXPECT_EQ(installs() - before, c.ok ? 1 : 0) << c.name;
    }
    EXPECT_TRUE(log.contains("is not a plain file"));
    // Not an archive at all.
    remove();
    insert();
    // A file with an update's name that tar cannot unpack is logged as unpaired and nothing is
    // installed.
    testkit::write_file(card() + "/U_QXR20KV2.000.tar.gz", "not a tar");
    EXPECT_EQ(ota_from_sd_handle(0), -1);
    EXPECT_TRUE(log.contains("file unpaired:U_QXR20KV2.000.tar.gz"));
}

TEST_F(SdTest, CardFileNameIsDataNeverShellText) {
    insert();
    const std::string dir = work.file("pkg");
    const std::string md5 = make_package(dir, "firmware 3");
    // A ":" would make tar take the name for a remote host's.
    const std::string name = "U_QXR20KV3.000 h:';touch sd-pwned;'$(touch sd-pwned).tar.gz";
    make_update(name, dir, {TAVO_OTA_PACKAGE_NAME});
    // The version is everything between the last "V" and ".tar.gz", shell characters included.
    EXPECT_EQ(tavo_sd_file_version(name), "3.000 h:';touch sd-pwned;'$(touch sd-pwned)");
    EXPECT_EQ(ota_from_sd_handle(0), 0);
    EXPECT_TRUE(installed(md5)) << sb.calls();
    // sd-pwned is looked for in both the working directory and the sandbox home.
    EXPECT_FALSE(testkit::file_exists("sd-pwned"));
    EXPECT_FALSE(testkit::file_exists(sb.path("/home/root/sd-pwned")));
}

TEST_F(SdTest, OneGuardForNetworkAndCardUpdates) {
    insert();
    good_update("1.500");
    // Holding the guard stands in for a running network update. A card update during it is refused
    // and installs nothing.
    ASSERT_TRUE(tavo_ota_acquire());
    EXPECT_EQ(ota_from_sd_handle(0), -1);
    EXPECT_TRUE(log.contains("It't OTA now, skipping"));
    EXPECT_EQ(installs(), 0);
    tavo_ota_release();
    // Without a card nothing runs and the guard is given back.
    remove();
    // With no card the handler fails before installing. Afterwards the guard is free, so it is not
    // left held.
    EXPECT_EQ(ota_from_sd_handle(0), -1);
    EXPECT_TRUE(log.contains(" sd card isn't inserted"));
    EXPECT_FALSE(tavo_ota_busy());
}

TEST_F(SdTest, WriteAndReadCopyThroughTheCardOnlyPlainNames) {
    sd_class *sd = tavo_sd_object();
    // The embedded NUL and 5000 extra bytes make the test depend on a byte-exact copy of more than
    // a few hundred bytes.
    const std::string data = std::string("backup\0data", 11) + std::string(5000, 'b');
    testkit::write_file(sb.path("/home/root/backup/1700000000_backup.tar"), data);
    const char *name = "1700000000_backup.tar";

    // No card: the mount gives up after five looks.
    EXPECT_EQ(sd->write(name, std::strlen(name), "/home/root/backup"), -1);
    EXPECT_EQ(tavo_sd_check(), -1);
    EXPECT_EQ(log.count("isn't exist,maybe the sdcard isn't inserting"), 5);

    insert();
    EXPECT_EQ(sd->write(name, std::strlen(name), "/home/root/backup"), 0);
    EXPECT_EQ(testkit::read_file(card() + "/" + name), data);
    // A write unmounts the card afterwards, while a read leaves it mounted.
    EXPECT_EQ(tavo_sd_mount_status(), SD_UMOUNT);  // written, then unmounted
    EXPECT_EQ(sd->oper, SD_IDLE);

    EXPECT_EQ(sd->read(name, std::strlen(name), "/home/root/restore"), 0);
    EXPECT_EQ(testkit::read_file(sb.path("/home/root/restore/") + name), data);
    EXPECT_EQ(tavo_sd_check(), 0);
    EXPECT_EQ(tavo_sd_mount_status(), SD_MOUNTED);

    // The length bounds the name; names with a directory part are refused.
    EXPECT_EQ(sd->read("1700000000_backup.tar.extra", std::strlen(name), "/home/root/moduletest"),
              0);
    EXPECT_TRUE(testkit::file_exists(sb.path("/home/root/moduletest/") + name));
    // Names that climb out with "..", contain a "/", are empty, or are not on the card are all
    // refused.
    for (const char *bad : {"../../etc/passwd", "..", "", "a/b", "missing.tar"})
        EXPECT_EQ(sd->read(bad, std::strlen(bad), "/home/root/restore"), -1) << bad;
    // Writes refuse a directory part as well: 11 is the full length of "../backup/x".
    EXPECT_EQ(sd->write("../backup/x", 11, "/home/root/backup"), -1);
}

TEST(SdVersion, TakenFromTheNameOnTheCard) {
    struct Case {
        const char *name, *want;
    } cases[] = {
        {"U_QXR20KV1.200.tar.gz", "1.200"},
        {"/tmp/rootV9/home/root/sdcard/U_QXR20KV1.200.tar.gz", "1.200"},
        {"U_QXR20KV1.200.zip", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(tavo_sd_file_version(c.name), c.want) << c.name;
}

}  // namespace
