/*
 * Exercises the backup module inside throwaway sandbox roots. It makes the two-layer archive and
 * restores it under another root. It checks that damaged or hostile archives are refused without
 * touching live data. It also covers the busy lock shared by backup and restore jobs, cloud upload
 * and download against an HTTP simulator, and the weekly slot and catch-up schedule.
 * BackupTest::SetUp resets the module's state and installs hooks that run jobs inline and record
 * publications, reboots and status changes in a Recorder. Tests then replace single hooks through
 * tavo_backup_hooks_update and compare data folders as path-to-content maps built by tree_of.
 */
#include "backup/tavo_backup.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_aes.h"
#include "core/tavo_clock.h"
#include "core/tavo_command.h"
#include "core/tavo_platform.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "http/tavo_curl.h"
#include "testkit/http_sim.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

namespace {

// Every archive in these tests uses this name, whether in the backup folder, the restore folder or
// on the card.
constexpr const char *kArchive = "1700000000_backup.tar";

// Everything under `dir`: relative path -> content ("<dir>" for folders, "-> target" for links).
std::map<std::string, std::string> tree_of(const std::string &dir) {
    std::map<std::string, std::string> t;
    std::error_code ec;
    // A missing folder gives an empty map, so a comparison still works after a folder was removed.
    if (!fs::exists(dir, ec)) return t;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); ++it) {
        std::string rel = fs::relative(it->path(), dir).string();
        // Links are tested before directories because is_directory follows a link; a link to a
        // folder is therefore recorded as a link, and the iterator does not descend into it.
        if (it->is_symlink())
            t[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            t[rel] = "<dir>";
        else
            t[rel] = read_file(it->path());
    }
    return t;
}

// The data folder of a sandbox with a little of everything the host keeps.
void fill_data(const testkit::Sandbox &sb, const std::string &tag) {
    const std::string d = sb.path("/data/homeassistant");
    write_file(d + "/host.lua", "-- lua " + tag + "\n");
    write_file(d + "/loglevel.config", tag);
    write_file(d + "/data/tavo_params.json", "{\"homeId\": \"" + tag + "\"}");
    write_file(d + "/data/MACFile.config", "MAC-" + tag);
    write_file(d + "/data/mosquitto.db", "broker " + tag);
    std::string bin;
    // Builds 70000 bytes of a pattern shifted by the tag's length; for tag "A" the bytes start 1,
    // 8, 15. This puts a binary file of more than 65536 bytes in the archive.
    for (int i = 0; i < 70000; ++i) bin.push_back(char((i * 7 + tag.size()) & 0xff));
    write_file(d + "/data/lumaset_info.db", bin);
    fs::create_directories(d + "/data/appendonlydir");
    write_file(d + "/data/appendonlydir/app.aof", "aof " + tag);
    // A name containing a space has to pass through the archive tools as one path.
    write_file(d + "/data/name with space.txt", "spaced " + tag);
    write_file(d + "/configs/redis.conf", "port 1 # " + tag);
    // The sqlite2 file's name carries the tag, so A's and B's files differ by path: a restore has
    // to delete B's file and bring back A's.
    write_file(d + "/sqlite2_" + tag + ".db", "sqlite " + tag);
}

// The data folder as a restore may change it (logs, compress, SoftWDT are left alone).
std::map<std::string, std::string> data_of(const testkit::Sandbox &sb) {
    return tree_of(sb.path("/data/homeassistant"));
}

// Collects what the hooks report, as strings such as "restore=fail" or "cloud 500 9". The mutex
// guards events and reboots is atomic because jobs may run on other threads.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;
    std::atomic<int> reboots{0};
    void add(const std::string &e) {
        std::lock_guard lk(mu);
        events.push_back(e);
    }
    bool has(const std::string &e) {
        std::lock_guard lk(mu);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

class BackupTest : public ::testing::Test {
  protected:
    // Module state, the clock, the restore flag and the cloud-backup switch are reset before each
    // test, so no test depends on another's leftovers. The switch starts on; the switch-off test
    // shows that an off switch makes a backup fail.
    void SetUp() override {
        tavo_backup_detail::reset();
        tavo_clock_set(nullptr, nullptr);
        product_set_resotre_status(false);
        product_set_cloud_backup_sw(1);
        install_hooks();
    }
    void TearDown() override {
        // Clearing the hooks and the post-wait override stops this test's lambdas, which capture
        // its Recorder, from being called after the fixture is destroyed.
        tavo_backup_hooks_set({});
        tavo_curl_post_wait_set(nullptr);
    }
    // Jobs run inline; publications and the machine-changing steps are recorded.
    void install_hooks() {
        tavo_backup_hooks h;
        h.host_publish = [this](const char *c, const char *v) {
            rec.add(std::string(c) + "=" + v);
            return 0;
        };
        h.cloud_result = [this](int r, const char *id) {
            rec.add("cloud " + std::to_string(r) + " " + id);
            return 0;
        };
        h.key_backup_publish = [this] {
            rec.add("key backup");
            return 0;
        };
        h.cbackup_restart_publish = [this] {
            rec.add("appInsInfo");
            return 0;
        };
        h.host_mqtt_status = [this](int d, int w) {
            rec.add("status " + std::to_string(d) + "," + std::to_string(w));
            return 0;
        };
        h.reboot = [this] { ++rec.reboots; };
        h.sleep = [](unsigned) {};
        // thread_create runs the job on the calling thread and reports success, so a nblocking
        // call has finished its whole job by the time it returns.
        h.thread_create = [](std::function<void()> fn, const char *) {
            fn();
            return 0;
        };
        tavo_backup_hooks_set(h);
        // Waits between HTTP posts take no time, so the cloud tests run without delay.
        tavo_curl_post_wait_set([](std::chrono::milliseconds) {});
    }
    // The sandbox's /home/root/sdcard as the card.
    void use_card(const testkit::Sandbox &sb) {
        const std::string card = sb.path(TAVO_SDCARD_DIR);
        fs::create_directories(card);
        tavo_backup_hooks_update([card](tavo_backup_hooks &h) {
            h.sd_check = [] { return 0; };
            // sd_read copies card + name to tavo_path(dir) + name, using only len bytes of name. A
            // failed copy returns -1, and that is the card read failure the job sees.
            h.sd_read = [card](const char *name, size_t len, const char *dir) {
                std::error_code ec;
                fs::copy_file(card + std::string(name, len),
                              tavo_path(dir) + std::string(name, len),
                              fs::copy_options::overwrite_existing, ec);
                return ec ? -1 : 0;
            };
        });
    }
    // Makes the archive under a fresh sandbox with data tagged `tag`: its bytes and the tree.
    static std::string make_archive(const std::string &tag,
                                    std::map<std::string, std::string> *tree = nullptr) {
        // A separate sandbox, so the archive is made under root A. It is destroyed on return,
        // after its bytes were read, and restores the environment before the caller creates its
        // own sandbox.
        testkit::Sandbox a;
        fill_data(a, tag);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. On failure the read gives empty bytes, which every caller asserts against.
        EXPECT_EQ(host_file_compress(kArchive), 0);
        if (tree) *tree = data_of(a);
        return read_file(a.path(std::string(TAVO_BACKUP_DIR) + kArchive));
    }
    Recorder rec;
};

// ---------------------------------------------------------------- making and restoring

TEST_F(BackupTest, ArchiveMadeUnderOneRootRestoresUnderAnother) {
    std::map<std::string, std::string> made;
    // made is A's data as archived, which is what B should hold after the restore apart from its
    // own identity file.
    const std::string archive = make_archive("A", &made);
    ASSERT_FALSE(archive.empty());

    testkit::Sandbox b;
    fill_data(b, "B");
    // A file only B has must be gone afterwards: a restore replaces the folder instead of merging
    // into it.
    write_file(b.path("/data/homeassistant/data/only_in_b.txt"), "gone after restore");
    // B's identity file must survive the restore, so want is A's tree with this one entry swapped
    // back.
    const std::string own_identity = read_file(b.path("/data/homeassistant/data/MACFile.config"));
    write_file(b.path(std::string(TAVO_RESTORE_DIR) + kArchive), archive);

    // The archive's layout: exactly two members, the digest in md5sum's format.
    const std::string rdir = b.path(TAVO_RESTORE_DIR);
    // tar lists members in their stored order, so the string pins both names and their order.
    EXPECT_EQ(testkit::shell_output("tar -tf " + testkit::shell_quote(rdir + kArchive)),
              "home/root/backup/backup.tar\nhome/root/backup/backup.tar.md5\n");

    ASSERT_EQ(host_restore_oper(kArchive, 0), 0);

    auto got = data_of(b);
    auto want = made;  // B's own sqlite2 file is deleted, A's comes back
    want["data/MACFile.config"] = own_identity;
    EXPECT_EQ(got, want);
    // Neither the staging folder nor the old-data folder of the swap may remain after a success.
    EXPECT_FALSE(fs::exists(b.path(TAVO_RESTORE_NEW_DIR)));
    EXPECT_FALSE(fs::exists(b.path(TAVO_RESTORE_OLD_DIR)));
    // The broker's database waits in the restore folder until the broker stopped.
    EXPECT_EQ(read_file(rdir + "home/root/backup/homeassistant/data/mosquitto.db"), "broker A");
    const std::string calls = b.calls();
    // Comparing positions in the sandbox's call log shows that the service was stopped before it
    // was started again.
    auto stop = calls.find("systemctl stop redis"), start = calls.find("systemctl start redis");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_NE(start, std::string::npos);
    EXPECT_LT(stop, start);
}

TEST_F(BackupTest, MadeArchiveIsCheckedAndLeavesNoIntermediates) {
    testkit::Sandbox a;
    fill_data(a, "A");
    ASSERT_EQ(host_file_compress(kArchive), 0);
    const std::string bk = a.path(TAVO_BACKUP_DIR);
    std::vector<std::string> left;
    // Only the final archive may remain in the backup folder; the intermediate inner archive and
    // digest are gone.
    for (const auto &e : fs::directory_iterator(bk)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{kArchive});

    // Inner archive: encrypted (no tar magic), its digest names the platform path.
    testkit::TempDir t;
    testkit::shell_output("tar -xf " + testkit::shell_quote(bk + kArchive) + " -C " +
                          testkit::shell_quote(t.path()));
    const std::string inner = t.file("home/root/backup/backup.tar");
    // The inner member starts with the salted header that openssl writes, not with a tar header.
    EXPECT_EQ(read_file(inner).substr(0, 8), "Salted__");
    const std::string md5 = read_file(t.file("home/root/backup/backup.tar.md5"));
    // md5sum's format is 32 hex digits, two spaces, then the path. The recorded path is the
    // absolute platform path, not the sandbox path.
    EXPECT_EQ(md5.substr(32), "  /home/root/backup/backup.tar\n");
    // openssl with the default key opens it, as the appliance's own tools would.
    const std::string listing = testkit::shell_output(
        "openssl des3 -d -pbkdf2 -salt -k " + testkit::shell_quote(TAVO_DEFAULT_KEY) + " -in " +
        testkit::shell_quote(inner) + " | tar -tf -");
    EXPECT_NE(listing.find("home/root/backup/homeassistant/data/tavo_params.json"),
              std::string::npos);
}

TEST_F(BackupTest, KeyNeverOnACommandLine) {
    testkit::Sandbox a;
    fill_data(a, "A");
    std::vector<std::string> lines;
    tavo_backup_hooks_update([&](tavo_backup_hooks &h) {
        // Wraps the command runner to record each argv joined by spaces, then runs the command
        // normally so the backup still succeeds. Only argv is checked; environment entries are not
        // recorded.
        h.run = [&](const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    std::string *out) {
            std::string l;
            for (const auto &a : argv) l += a + " ";
            lines.push_back(l);
            return tavo_run_argv_env(argv, env, out);
        };
    });
    ASSERT_EQ(host_file_compress(kArchive), 0);
    ASSERT_FALSE(lines.empty());
    // Every recorded command line is checked, and streaming l prints the one that breaks the rule.
    for (const auto &l : lines) EXPECT_EQ(l.find(TAVO_DEFAULT_KEY), std::string::npos) << l;
}

// A stage that fails (a tool's exit status, as a full disk gives) fails the backup and leaves
// no archive.
TEST_F(BackupTest, FailingStageLeavesNoArchive) {
    // Each stage is picked out by an argument that appears in its argv: tar creating, openssl
    // encrypting, and tar listing the result.
    for (const char *stage : {"-cf", "des3", "-tf"}) {
        SCOPED_TRACE(stage);
        testkit::Sandbox a;
        fill_data(a, "A");
        tavo_backup_hooks_update([&](tavo_backup_hooks &h) {
            h.run = [stage](const std::vector<std::string> &argv,
                            const std::vector<std::string> &env, std::string *out) {
                for (const auto &x : argv)
                    if (x == stage) return 2;
                return tavo_run_argv_env(argv, env, out);
            };
        });
        EXPECT_EQ(host_file_compress(kArchive), -1);
        // Nothing is left in the backup folder after the failure, not even partial files.
        EXPECT_TRUE(fs::is_empty(a.path(TAVO_BACKUP_DIR)));
        // The run hook is cleared so that nothing after this round goes through this stage's
        // failing runner.
        tavo_backup_hooks_update([](tavo_backup_hooks &h) { h.run = nullptr; });
    }
}

// ---------------------------------------------------------------- faults of a restore

struct RestoreFault {
    const char *name;
    // Changes the archive (path of the outer archive) or the hooks before the restore.
    std::function<void(const std::string &archive, const testkit::TempDir &tmp)> prepare;
    // True only for a fault that strikes after the service was stopped; the test then requires the
    // service to be started again.
    bool reaches_swap;
};

// Rebuilds the outer archive after `edit` changed its unpacked members in `dir`.
void rewrap(
    const std::string &archive, const std::string &dir,
    const std::string &members = "home/root/backup/backup.tar home/root/backup/backup.tar.md5") {
    // The old archive is deleted first, so tar writes a fresh one holding only the listed members,
    // with paths relative to dir.
    testkit::shell_output("rm -f " + testkit::shell_quote(archive) + " && tar -cf " +
                          testkit::shell_quote(archive) + " -C " + testkit::shell_quote(dir) + " " +
                          members);
}

void unwrap(const std::string &archive, const std::string &dir) {
    testkit::shell_output("tar -xf " + testkit::shell_quote(archive) + " -C " +
                          testkit::shell_quote(dir));
}

// An inner archive holding `member` (a path relative to `dir`), encrypted with the default key,
// with its digest.
void forge_inner(const std::string &dir, const std::string &tar_args) {
    const std::string q = testkit::shell_quote(dir);
    // Builds plain.tar in dir from tar_args, encrypts it with the default key into the inner
    // member, and writes its digest. The forged archive therefore differs from a made one only in
    // what the inner archive holds.
    testkit::shell_output("cd " + q + " && tar -cf plain.tar " + tar_args +
                          " && openssl des3 -salt -pbkdf2 -k " +
                          testkit::shell_quote(TAVO_DEFAULT_KEY) +
                          " -in plain.tar -out home/root/backup/backup.tar && md5sum "
                          "home/root/backup/backup.tar > home/root/backup/backup.tar.md5");
}

TEST_F(BackupTest, FaultyRestoreLeavesDataAndRedisRunning) {
    // One archive made under root A serves every fault case, and each case writes a fresh copy of
    // it.
    const std::string archive_bytes = make_archive("A");
    ASSERT_FALSE(archive_bytes.empty());
    // Shared by all cases and reset each round; only the rename fault's hook counts with it.
    int renames = 0;
    const std::vector<RestoreFault> faults = {
        {"bad digest",
         [](const std::string &a, const testkit::TempDir &t) {
             unwrap(a, t.path());
             const std::string md5 = t.file("home/root/backup/backup.tar.md5");
             std::string m = read_file(md5);
             // Flips the first hex digit between 0 and 1, so the digest no longer matches the
             // inner member.
             m[0] = m[0] == '0' ? '1' : '0';
             write_file(md5, m);
             rewrap(a, t.path());
         },
         false},
        {"truncated archive",
         [](const std::string &a, const testkit::TempDir &) {
             // Halving the outer file cuts it in the middle of its members.
             fs::resize_file(a, fs::file_size(a) / 2);
         },
         false},
        {"undecryptable inner with its digest",
         [](const std::string &a, const testkit::TempDir &t) {
             unwrap(a, t.path());
             // 4096 bytes that are not an encrypted stream, with a freshly computed digest: the
             // digest check passes, so decryption has to be what fails.
             write_file(t.file("home/root/backup/backup.tar"), std::string(4096, 'x'));
             testkit::shell_output("cd " + testkit::shell_quote(t.path()) +
                                   " && md5sum home/root/backup/backup.tar > "
                                   "home/root/backup/backup.tar.md5");
             rewrap(a, t.path());
         },
         false},
        {"extra outer member",
         [](const std::string &a, const testkit::TempDir &t) {
             unwrap(a, t.path());
             // A third member beside the two expected ones has to be refused.
             write_file(t.file("evil"), "x");
             rewrap(a, t.path(),
                    "home/root/backup/backup.tar home/root/backup/backup.tar.md5 evil");
         },
         false},
        {"inner member climbing out",
         [](const std::string &a, const testkit::TempDir &t) {
             fs::create_directories(t.file("home/root/backup/homeassistant/data"));
             write_file(t.file("home/root/backup/homeassistant/data/x"), "x");
             write_file(t.file("escaped"), "x");
             // --transform renames the member escaped so that its stored name climbs out of the
             // backup folder through .. components; the /escaped check below looks for it.
             forge_inner(
                 t.path(),
                 "home/root/backup/homeassistant/data/x "
                 "--transform='s,^escaped,home/root/backup/homeassistant/../../../../escaped,' "
                 "escaped");
             rewrap(a, t.path());
         },
         false},
        {"inner link pointing out",
         [](const std::string &a, const testkit::TempDir &t) {
             fs::create_directories(t.file("home/root/backup/homeassistant/data"));
             // A symbolic link inside data that points at /etc.
             fs::create_symlink("/etc", t.file("home/root/backup/homeassistant/data/etc"));
             forge_inner(t.path(), "home/root/backup/homeassistant");
             rewrap(a, t.path());
         },
         false},
        {"inner fifo",
         [](const std::string &a, const testkit::TempDir &t) {
             fs::create_directories(t.file("home/root/backup/homeassistant/data"));
             // A named pipe, a member that is neither a file, a folder nor a link.
             testkit::shell_output(
                 "mkfifo " + testkit::shell_quote(t.file("home/root/backup/homeassistant/data/p")));
             forge_inner(t.path(), "home/root/backup/homeassistant");
             rewrap(a, t.path());
         },
         false},
        {"folder beside the backed-up ones",
         [](const std::string &a, const testkit::TempDir &t) {
             fs::create_directories(t.file("home/root/backup/homeassistant/data"));
             // A logs folder beside data, which a made archive never holds.
             fs::create_directories(t.file("home/root/backup/homeassistant/logs"));
             forge_inner(t.path(), "home/root/backup/homeassistant");
             rewrap(a, t.path());
         },
         false},
        {"no free space",
         [](const std::string &, const testkit::TempDir &) {
             tavo_backup_hooks_update([](tavo_backup_hooks &h) {
                 // Reports only 4096 free bytes, fewer than the 70000-byte file in the archive
                 // alone.
                 h.free_bytes = [](const std::string &) { return std::optional<uint64_t>(4096); };
             });
         },
         false},
        {"disk full while unpacking",
         [](const std::string &, const testkit::TempDir &) {
             tavo_backup_hooks_update([](tavo_backup_hooks &h) {
                 h.run = [](const std::vector<std::string> &argv,
                            const std::vector<std::string> &env, std::string *out) {
                     // The unpacking call is recognised by this argument and gets exit status 2,
                     // as a full disk would give.
                     for (const auto &x : argv)
                         if (x == "--no-same-owner") return 2;
                     return tavo_run_argv_env(argv, env, out);
                 };
             });
         },
         false},
        {"rename fails in the middle of the swap",
         [&renames](const std::string &, const testkit::TempDir &) {
             tavo_backup_hooks_update([&renames](tavo_backup_hooks &h) {
                 h.rename = [&renames](const std::string &f, const std::string &t) {
                     // Only the fourth call fails; later renames succeed, so the renames that undo
                     // the half-done swap still work.
                     if (++renames == 4) return -1;
                     return ::rename(f.c_str(), t.c_str()) == 0 ? 0 : -1;
                 };
             });
         },
         true},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.name);
        // Hooks are reinstalled each round, dropping the previous case's free_bytes, run or rename
        // override; use_card then adds the card hooks again.
        install_hooks();
        renames = 0;
        testkit::Sandbox b;
        fill_data(b, "B");
        use_card(b);
        // The archive goes on the card, which use_card made readable through sd_read.
        const std::string archive = b.path(std::string(TAVO_SDCARD_DIR) + kArchive);
        write_file(archive, archive_bytes);
        testkit::TempDir tmp;
        fs::create_directories(tmp.file("home/root/backup"));
        f.prepare(archive, tmp);
        // Taken after prepare, which changes only the archive or the hooks, never the data.
        const auto before = data_of(b);

        // The whole job: from the card, asked for by the cloud file service.
        set_restore_file_id(9);
        // The call returns 0 because the job started; the failure shows only in what the recorder
        // received.
        ASSERT_EQ(tavo_sd_restore_nblocking(1, 1), 0);

        EXPECT_TRUE(rec.has("restore=fail"));
        // 500 together with the file id 9 set above is the cloud result for a failed restore.
        EXPECT_TRUE(rec.has("cloud 500 9"));
        EXPECT_EQ(rec.reboots.load(), 0);
        EXPECT_FALSE(product_get_resotre_status());
        // The restore folder is emptied, including the copied archive and anything unpacked.
        EXPECT_TRUE(fs::is_empty(b.path(TAVO_RESTORE_DIR)));
        EXPECT_EQ(data_of(b), before);
        EXPECT_FALSE(fs::exists(b.path(TAVO_RESTORE_NEW_DIR)));
        EXPECT_FALSE(fs::exists(b.path(TAVO_RESTORE_OLD_DIR)));
        EXPECT_FALSE(fs::exists(b.path("/escaped")));
        const std::string calls = b.calls();
        // rfind takes the last stop, and a start has to follow it, so the service must be
        // restarted after a failed swap.
        const auto stop = calls.rfind("systemctl stop redis");
        if (f.reaches_swap) {
            ASSERT_NE(stop, std::string::npos);
            EXPECT_NE(calls.find("systemctl start redis", stop), std::string::npos);
            EXPECT_GE(renames, 4);
        } else {
            // Every other fault has to fail before the service is touched at all.
            EXPECT_EQ(stop, std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- jobs

TEST_F(BackupTest, SdRestoreJobPublishesAndReboots) {
    const std::string archive_bytes = make_archive("A");
    testkit::Sandbox b;
    fill_data(b, "B");
    use_card(b);
    const std::string card = b.path(TAVO_SDCARD_DIR);
    // An older, broken archive on the card: the job must take kArchive, whose numeric prefix is
    // larger.
    write_file(card + "1600000000_backup.tar", "older and broken");
    write_file(card + kArchive, archive_bytes);
    set_restore_file_id(77);
    ASSERT_EQ(tavo_sd_restore_nblocking(1, 1), 0);
    EXPECT_TRUE(rec.has("restore=success"));
    EXPECT_TRUE(rec.has("cloud 200 77"));
    // Exactly one reboot after a success; the reboot hook only counts.
    EXPECT_EQ(rec.reboots.load(), 1);
    EXPECT_EQ(read_file(b.path("/data/homeassistant/data/tavo_params.json")),
              "{\"homeId\": \"A\"}");
    // Unlike the restore-under-another-root test, the full job moves the broker's database into
    // place, after the stop call checked below.
    EXPECT_EQ(read_file(b.path("/data/homeassistant/data/mosquitto.db")), "broker A");
    EXPECT_TRUE(fs::is_empty(b.path(TAVO_RESTORE_DIR)));
    EXPECT_FALSE(product_get_resotre_status());
    // The busy lock is released once the inline job ends.
    EXPECT_FALSE(tavo_backup_job_running());
    EXPECT_NE(b.calls().find("systemctl stop mosquitto"), std::string::npos);
}

TEST_F(BackupTest, RestoreJobFailuresArePublishedPerTouch) {
    testkit::Sandbox b;
    fill_data(b, "B");
    const auto before = data_of(b);
    // No SD card service: it fails as that service's failure would.
    ASSERT_EQ(tavo_sd_restore_nblocking(1, 1), 0);
    EXPECT_TRUE(rec.has("restore=fail"));
    // This test set no file id, and the cloud result carries 0.
    EXPECT_TRUE(rec.has("cloud 500 0"));
    // The download status flow: 0,1 then state 3.
    tavo_backup_hooks_update([](tavo_backup_hooks &h) { h.sd_check = [] { return -1; }; });
    // A failing card check in mode (1, 2) publishes download status 0,1 and then 3,0, and stores
    // download state 3.
    ASSERT_EQ(tavo_sd_restore_nblocking(1, 2), 0);
    EXPECT_TRUE(rec.has("status 0,1"));
    EXPECT_TRUE(rec.has("status 3,0"));
    EXPECT_EQ(product_get_restore_download(), 3);
    EXPECT_EQ(rec.reboots.load(), 0);
    EXPECT_EQ(data_of(b), before);
}

TEST_F(BackupTest, OneBusyLockForBothJobs) {
    testkit::Sandbox a;
    std::vector<std::function<void()>> pending;
    tavo_backup_hooks_update([&](tavo_backup_hooks &h) {
        // thread_create only queues the job, so the lock stays taken until the test runs the job
        // itself.
        h.thread_create = [&](std::function<void()> fn, const char *) {
            pending.push_back(std::move(fn));
            return 0;
        };
    });
    ASSERT_EQ(tavo_backup_nblocking(2), 0);
    EXPECT_TRUE(tavo_backup_job_running());
    // While the first job is pending, both a second backup and a restore are refused with -1.
    EXPECT_EQ(tavo_backup_nblocking(2), -1);
    EXPECT_EQ(tavo_sd_restore_nblocking(2, 0), -1);
    ASSERT_EQ(pending.size(), 1u);
    pending[0]();  // the backup ends (the switch is off: it fails)
    EXPECT_FALSE(tavo_backup_job_running());
    // After the failed job the status is back to BACKUP_FREE as well as the lock.
    EXPECT_EQ(get_backup_status(), BACKUP_FREE);

    ASSERT_EQ(tavo_sd_restore_nblocking(1, 0), 0);
    EXPECT_EQ(tavo_backup_nblocking(2), -1);  // a backup waits for the restore, too
    ASSERT_EQ(pending.size(), 2u);
    pending[1]();
    EXPECT_FALSE(tavo_backup_job_running());

    // A restore status already set (restore in progress elsewhere) refuses.
    product_set_resotre_status(true);
    // The restore flag refuses a new restore before the lock is taken, so no job is left running.
    EXPECT_EQ(tavo_sd_restore_nblocking(1, 0), -1);
    EXPECT_FALSE(tavo_backup_job_running());
}

// Requests at the same instant from many threads: exactly one job starts.
TEST_F(BackupTest, RacingRequestsTakeTheLockOnce) {
    testkit::Sandbox a;
    std::mutex mu;
    std::vector<std::function<void()>> pending;
    tavo_backup_hooks_update([&](tavo_backup_hooks &h) {
        h.thread_create = [&](std::function<void()> fn, const char *) {
            std::lock_guard lk(mu);
            pending.push_back(std::move(fn));
            return 0;
        };
    });
    std::atomic<int> go{0}, won{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i)
        racers.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            int r = i % 2 ? tavo_backup_nblocking(2) : tavo_sd_restore_nblocking(1, 0);
            if (r == 0) ++won;
        });
    go = 1;
    for (auto &t : racers) t.join();
    // Whichever kind won, exactly one call returned 0 and queued one job.
    EXPECT_EQ(won.load(), 1);
    ASSERT_EQ(pending.size(), 1u);

    // The job on a thread of its own frees the lock when it ends.
    tavo_backup_hooks_update([](tavo_backup_hooks &h) { h.thread_create = nullptr; });
    // Running the queued job on another thread shows the lock is freed by whichever thread ends
    // the job.
    std::thread job(pending[0]);
    job.join();
    EXPECT_FALSE(tavo_backup_job_running());
    ASSERT_EQ(tavo_sd_restore_nblocking(1, 0), 0);  // no SD card service: fails at once
    // With the hook cleared the job no longer runs inline, so the test polls until it has ended.
    EXPECT_TRUE(testkit::eventually([] { return !tavo_backup_job_running(); }));
    EXPECT_TRUE(testkit::eventually([&] { return rec.has("restore=fail"); }));
}

TEST_F(BackupTest, LockFreedWhenNoThread) {
    tavo_backup_hooks_update([](tavo_backup_hooks &h) {
        // A non-zero return means no thread started; the call has to give the lock back instead of
        // leaving it held.
        h.thread_create = [](std::function<void()>, const char *) { return 11; };
    });
    EXPECT_EQ(tavo_backup_nblocking(2), -1);
    EXPECT_FALSE(tavo_backup_job_running());
    EXPECT_EQ(tavo_sd_restore_nblocking(2, 0), -1);
    EXPECT_FALSE(tavo_backup_job_running());
}

TEST_F(BackupTest, SwitchOffPublishesFailAndLeavesNoArchive) {
    testkit::Sandbox a;
    fill_data(a, "A");
    // With the switch off the job still starts and returns 0, but it publishes backup=fail and
    // writes nothing.
    product_set_cloud_backup_sw(0);
    ASSERT_EQ(tavo_backup_nblocking(2), 0);
    EXPECT_TRUE(rec.has("backup=fail"));
    EXPECT_TRUE(fs::is_empty(a.path(TAVO_BACKUP_DIR)));
}

// ---------------------------------------------------------------- open platform

class BackupCloudTest : public BackupTest {
  protected:
    // Points the open-platform base at the simulator. TearDown unsets it again so later tests
    // cannot reach a stopped simulator.
    void use(const testkit::HttpSim &sim) {
        setenv("TAVO_OPEN_API", sim.url("/orvanteliApi").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAVO_OPEN_API");
        BackupTest::TearDown();
    }
    // Counts simulator log lines whose JSON holds exactly this path value.
    static int count(const testkit::HttpSim &sim, const std::string &path) {
        int n = 0;
        for (const auto &l : sim.log_lines())
            if (l.find("\"path\": \"" + path + "\"") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(BackupCloudTest, UploadThenDownloadRestores) {
    testkit::TempDir files;
    // Uploads land under files, and the download in the second half is served from there.
    testkit::HttpSim sim(files.path());
    use(sim);
    std::map<std::string, std::string> made;
    {
        // The backup runs in its own scope, so sandbox A is torn down and TAVO_ROOT restored
        // before sandbox B is created.
        testkit::Sandbox a;
        fill_data(a, "A");
        made = data_of(a);
        ASSERT_EQ(tavo_backup_nblocking(2), 0);
        EXPECT_TRUE(rec.has("backup=success"));
        // After a successful upload the local archive is removed.
        EXPECT_TRUE(fs::is_empty(a.path(TAVO_BACKUP_DIR)));
    }
    ASSERT_TRUE(sim.wait_requests(1));
    auto lines = sim.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testkit::json_text(lines[0], "action"), "installMaintainHostFileUpload");
    EXPECT_EQ(testkit::json_text(lines[0], "thirdId"), "922045");
    // upload_id 1 is the id the restore below asks for.
    EXPECT_NE(lines[0].find("\"upload_id\": 1"), std::string::npos);

    testkit::Sandbox b;
    fill_data(b, "B");
    set_restore_file_id(1);
    set_restore_file_mac("001AB60400000042");
    // "prod" is neither dev nor test, so it falls to the TAVO_OPEN_API base, as "other" does in
    // the base test below.
    set_restore_file_download_flag("prod");
    // A first argument of 2 takes the archive from the cloud, where 1 took it from the card.
    ASSERT_EQ(tavo_sd_restore_nblocking(2, 1), 0);
    EXPECT_TRUE(rec.has("restore=success"));
    EXPECT_TRUE(rec.has("cloud 200 1"));
    // Two requests in all: the earlier upload and this download.
    ASSERT_TRUE(sim.wait_requests(2));
    EXPECT_EQ(count(sim, "/orvanteliApi/api/host/file/hostDownload"), 1);
    EXPECT_EQ(read_file(b.path("/data/homeassistant/data/tavo_params.json")),
              made["data/tavo_params.json"]);
}

TEST_F(BackupCloudTest, UploadTriesThreeTimes) {
    // fail_first 2 lets the third try succeed; with 3 all tries fail, so the backup fails, and no
    // fourth try is made in either case.
    for (int fail_first : {2, 3}) {
        SCOPED_TRACE(fail_first);
        testkit::TempDir files;
        testkit::HttpSim sim(files.path(), {"--fail-first", std::to_string(fail_first)});
        use(sim);
        testkit::Sandbox a;
        fill_data(a, "A");
        // Cleared every round, so the previous round's result cannot satisfy has().
        rec.events.clear();
        ASSERT_EQ(tavo_backup_nblocking(2), 0);
        EXPECT_TRUE(rec.has(fail_first < 3 ? "backup=success" : "backup=fail"));
        ASSERT_TRUE(sim.wait_requests(3));
        EXPECT_EQ(count(sim, "/orvanteliApi/api/host/file/hostUpload"), 3);
    }
}

TEST_F(BackupCloudTest, DownloadCutHalfwayLeavesData) {
    testkit::TempDir files;
    fs::create_directories(files.file("restore"));
    const std::string archive = make_archive("A");
    // The simulator serves files/restore/<id>, and id 5 is set below.
    write_file(files.file("restore/5"), archive);
    // --drop-after cuts the connection after half of the archive's bytes.
    testkit::HttpSim sim(files.path(), {"--drop-after", std::to_string(archive.size() / 2)});
    use(sim);
    testkit::Sandbox b;
    fill_data(b, "B");
    const auto before = data_of(b);
    set_restore_file_id(5);
    ASSERT_EQ(tavo_sd_restore_nblocking(2, 1), 0);
    EXPECT_TRUE(rec.has("restore=fail"));
    EXPECT_TRUE(rec.has("cloud 500 5"));
    EXPECT_EQ(data_of(b), before);
    EXPECT_TRUE(fs::is_empty(b.path(TAVO_RESTORE_DIR)));
    EXPECT_EQ(rec.reboots.load(), 0);
}

TEST_F(BackupCloudTest, OpenPlatformBaseFollowsEnvAndDispatchHost) {
    setenv("TAVO_OPEN_API_DEV", "http://127.0.0.1:1/dev", 1);
    setenv("TAVO_OPEN_API_TEST", "http://127.0.0.1:1/test", 1);
    setenv("TAVO_OPEN_API", "http://127.0.0.1:1/prod", 1);
    EXPECT_EQ(tavo_open_platform_base("dev"), "http://127.0.0.1:1/dev");
    EXPECT_EQ(tavo_open_platform_base("test"), "http://127.0.0.1:1/test");
    // Any word other than dev or test falls to the TAVO_OPEN_API base.
    EXPECT_EQ(tavo_open_platform_base("other"), "http://127.0.0.1:1/prod");
    // Without a word of the cloud: the dispatch host's name decides.
    testkit::Sandbox sb;
    struct Case {
        // Per these cases, a host containing .kf. maps to the dev base, one containing .ts. to
        // test, and others to prod.
        const char *dishost, *base;
    } cases[] = {{"dis.kf.example", "http://127.0.0.1:1/dev"},
                 {"dis.ts.example", "http://127.0.0.1:1/test"},
                 {"dis.example", "http://127.0.0.1:1/prod"}};
    for (const auto &c : cases) {
        product_set_dis_server_info(c.dishost, 1);
        ASSERT_STREQ(product_get_dis_host(), c.dishost);
        EXPECT_EQ(tavo_open_platform_base(nullptr), c.base) << c.dishost;
    }
    // TAVO_OPEN_API itself is unset by TearDown.
    unsetenv("TAVO_OPEN_API_DEV");
    unsetenv("TAVO_OPEN_API_TEST");
}

// ---------------------------------------------------------------- schedules and commands

// 2026-12-14 is a Monday (weekday 1); local time is UTC+8.
time_t local_time(int mday, int hour, int min) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from 0, so 11 is the twelfth month; tm_year counts from 1900.
    t.tm_mon = 11;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    return tavo_clock_epoch_of(t);
}

// The cloud's "/host" command that asks for a backup ("webBackup" "need").
std::string cloud_needs_backup() {
    cJSON *p = cJSON_CreateObject();
    // The plaintext uses parallel cols and dat arrays: column webBackup set to need.
    cJSON_AddItemToObject(p, "plaintext",
                          cJSON_Parse("{\"cols\":[\"webBackup\"],\"dat\":[\"need\"]}"));
    char *t = cJSON_PrintUnformatted(p);
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(p);
    // The whole payload is encrypted with the default key into the pack field, the form
    // backup_cmd_handle decrypts.
    auto enc = tavo_aes_encrypt_str(TAVO_DEFAULT_KEY, s);
    return "{\"t\":\"pack\",\"i\":1,\"pack\":\"" + *enc + "\"}";
}

TEST_F(BackupTest, WeeklySlotAndCatchUp) {
    const time_t now = local_time(14, 10, 0);
    // A fixed clock makes the slot's next occurrence, and the time string announcing it,
    // deterministic.
    tavo_clock_set([&] { return now; }, nullptr);
    EXPECT_EQ(backup_slot_check(local_time(15, 3, 20)), 0);  // no slot yet
    // Weekday 7 is out of range and refused; the check before it shows that no slot fires before
    // one is set.
    EXPECT_EQ(backup_slot_set(7, 3, 20), -1);
    EXPECT_EQ(backup_slot_check(local_time(15, 3, 20)), 0);
    EXPECT_EQ(backup_slot_set(2, 3, 20), 0);  // Tuesday 03:20
    EXPECT_STREQ(product_get_cloud_backup_time(), "2026年12月15日3时-4时");
    struct Case {
        int mday, hour, min;
        int slot, catchup;
    };
    const Case cases[] = {
        {15, 3, 20, 1, 0},  // the slot
        {15, 3, 21, 0, 0},
        {16, 3, 20, 0, 0},  // another day: catch-up only with a reason
        {22, 3, 20, 1, 0},  // a week later
    };
    for (const auto &c : cases) {
        // The trace label reads 150320 for day 15 at 03:20.
        SCOPED_TRACE(c.mday * 10000 + c.hour * 100 + c.min);
        EXPECT_EQ(backup_slot_check(local_time(c.mday, c.hour, c.min)), c.slot);
        EXPECT_EQ(backup_catchup_check(local_time(c.mday, c.hour, c.min)), c.catchup);
    }
    // Fired once per minute, however often it is asked.
    rec.events.clear();
    // A check 30 seconds later in the same minute does not fire again.
    EXPECT_EQ(backup_slot_check(local_time(29, 3, 20)), 1);
    EXPECT_EQ(backup_slot_check(local_time(29, 3, 20) + 30), 0);

    // Catch-up: the cloud's "need" first, then a failed web backup; never on the slot's day.
    tavo_backup_hooks_update([](tavo_backup_hooks &h) {
        // thread_create now reports success without running the job, so a started backup keeps the
        // lock, which the end of the test checks.
        h.thread_create = [](std::function<void()>, const char *) { return 0; };
    });
    // The cloud's need sets the command flag, marks the last web backup as failed and publishes
    // appInsInfo.
    backup_cmd_handle("/host", cloud_needs_backup().c_str());
    EXPECT_EQ(get_flag_backup_cmd(), 1);
    EXPECT_EQ(get_last_web_backup_status(), WEBFAIL);
    EXPECT_TRUE(rec.has("appInsInfo"));
    // On the slot's own weekday the catch-up stays silent and leaves the work to the slot.
    EXPECT_EQ(backup_catchup_check(local_time(22, 3, 20)), 0);  // Tuesday: the slot's own day
    rec.events.clear();
    // The next day, with the flag set, the catch-up publishes the key backup and clears the flag
    // without starting a job.
    EXPECT_EQ(backup_catchup_check(local_time(23, 3, 20)), 1);
    EXPECT_TRUE(rec.has("key backup"));
    EXPECT_EQ(get_flag_backup_cmd(), 0);
    EXPECT_FALSE(tavo_backup_job_running());
    // The flag is gone but WEBFAIL remains, so on the following day a backup job starts and stays
    // running under the swallowing thread hook.
    EXPECT_EQ(backup_catchup_check(local_time(24, 3, 20)), 1);  // WEBFAIL: a backup starts
    EXPECT_TRUE(tavo_backup_job_running());
}

TEST_F(BackupTest, HostCommandsCheckTypes) {
    // Wraps plain in a plaintext object, encrypts it with key and packs it with the given i, the
    // same envelope cloud_needs_backup builds.
    auto pack = [](int i, const char *key, const std::string &plain) {
        auto enc = tavo_aes_encrypt_str(key, "{\"plaintext\":" + plain + "}");
        return "{\"i\":" + std::to_string(i) + ",\"pack\":\"" + *enc + "\"}";
    };
    testkit::LogCapture log;
    // An i given as a string, unparsable text and a missing pack are all ignored.
    const char *bad[] = {"{\"i\":\"1\",\"pack\":\"x\"}", "not json", "{\"i\":1}"};
    for (const char *b : bad) backup_cmd_handle("/host", b);
    // Both malformed cols are rejected: one holds a non-string element, the other is not an array
    // and has no dat. The NULL message in the log comes from at least one of them.
    backup_cmd_handle("/host",
                      pack(1, TAVO_DEFAULT_KEY, "{\"cols\":[1],\"dat\":[\"need\"]}").c_str());
    backup_cmd_handle("/host", pack(1, TAVO_DEFAULT_KEY, "{\"cols\":\"webBackup\"}").c_str());
    EXPECT_TRUE(log.contains("cols_json or dat_json of backup_cmd_handle is NULL"));
    EXPECT_EQ(get_flag_backup_cmd(), 0);
    EXPECT_EQ(get_last_web_backup_status(), INITIAL);

    backup_cmd_handle(
        "/host",
        pack(1, TAVO_DEFAULT_KEY, "{\"cols\":[\"webBackup\"],\"dat\":[\"fail\"]}").c_str());
    // dat fail for webBackup sets WEBFAIL, and success resets it to INITIAL.
    EXPECT_EQ(get_last_web_backup_status(), WEBFAIL);
    backup_cmd_handle(
        "/host",
        pack(1, TAVO_DEFAULT_KEY, "{\"cols\":[\"webBackup\"],\"dat\":[\"success\"]}").c_str());
    EXPECT_EQ(get_last_web_backup_status(), INITIAL);
    backup_cmd_handle("/host",
                      pack(1, TAVO_DEFAULT_KEY, "{\"cols\":[\"x\"],\"dat\":[\"need\"]}").c_str());
    // A column other than webBackup still sets the flag on need and clears it on any other value.
    EXPECT_EQ(get_flag_backup_cmd(), 1);
    backup_cmd_handle("/host",
                      pack(1, TAVO_DEFAULT_KEY, "{\"cols\":[\"x\"],\"dat\":[\"ok\"]}").c_str());
    EXPECT_EQ(get_flag_backup_cmd(), 0);
}

TEST_F(BackupTest, RefreshCloudBackupTime) {
    backup_slot_set(1, 5, 7);
    rec.events.clear();
    const time_t now = local_time(14, 22, 59);
    // now is day 14 at 22:59, on the slot's weekday but after 05:07, so the next slot is a week
    // on, day 21 at 05:07, plus 30 seconds.
    time_t next = refresh_cloud_backup_time(now, 1, 1, 0, 0);
    EXPECT_EQ(next, local_time(21, 5, 7) + 30);
    EXPECT_STREQ(product_get_cloud_backup_time(), "2026年12月21日5时-6时");
    EXPECT_EQ(get_cloud_backup_time(), next);
    // With the flag arguments 1, 1, 0, 0 the refresh publishes status 0,0 but not appInsInfo.
    EXPECT_FALSE(rec.has("appInsInfo"));
    EXPECT_TRUE(rec.has("status 0,0"));
    // Only the given time, announced, not stored as the cloud time.
    EXPECT_EQ(refresh_cloud_backup_time(local_time(31, 23, 0), 0, 0, 1, 1), local_time(31, 23, 0));
    EXPECT_STREQ(product_get_cloud_backup_time(), "2026年12月31日23时-24时");
    EXPECT_TRUE(rec.has("appInsInfo"));
    EXPECT_EQ(get_cloud_backup_time(), next);
}

// ---------------------------------------------------------------- helpers

TEST_F(BackupTest, FileFilterNewest) {
    testkit::TempDir d;
    for (const char *n : {"1700000000_backup.tar", "1800000000_backup.tar", "900_backup.tar",
                          "abc_backup.tar", "1900000000_other.tar"})
        write_file(d.file(n), "x");
    fs::create_directories(d.file("2000000000_backup.tar"));  // a folder is no archive
    char out[64];
    // Flag 1 picks the largest numeric prefix among regular files ending in the suffix and returns
    // the name's length, 21. The folder with a larger prefix is passed over.
    EXPECT_EQ(file_filter_newest(d.path().c_str(), "_backup.tar", out, sizeof out, 1), 21);
    EXPECT_STREQ(out, "1800000000_backup.tar");
    // Flag 0 picks the smallest, 900_backup.tar, which is 14 characters.
    EXPECT_EQ(file_filter_newest(d.path().c_str(), "_backup.tar", out, sizeof out, 0), 14);
    EXPECT_STREQ(out, "900_backup.tar");
    EXPECT_EQ(file_filter_newest(d.path().c_str(), "_none", out, sizeof out, 1), 0);
    EXPECT_EQ(file_filter_newest(d.path().c_str(), "_backup.tar", out, 31, 1), 0);
    char small[32];
    // 32 bytes hold the 21-character name and its terminator.
    EXPECT_EQ(file_filter_newest(d.path().c_str(), "_backup.tar", small, sizeof small, 1), 21);

    char name[64];
    EXPECT_EQ(filename_backup_create(name, 32), 0);
    tavo_clock_set([] { return time_t(1765000000); }, nullptr);
    // The ten-digit stamp plus the eleven characters of _backup.tar gives 21.
    EXPECT_EQ(filename_backup_create(name, sizeof name), 21);
    EXPECT_STREQ(name, "1765000000_backup.tar");
}

TEST(BackupMemberNames, Safe) {
    struct Case {
        const char *name;
        bool safe;
    } cases[] = {{"home/root/backup/homeassistant/data/x", true},
                 {"home/root/..x/y", true},
                 {"/etc/passwd", false},
                 {"home/../../etc", false},
                 {"..", false},
                 {"a/..", false},
                 {"", false}};
    // Names are refused when absolute, empty, or containing a component that is exactly ..; a
    // component that merely starts with .. passes.
    for (const auto &c : cases)
        EXPECT_EQ(tavo_backup_detail::member_name_safe(c.name), c.safe) << c.name;
}

TEST_F(BackupTest, InterruptedSwapIsUndoneAtStart) {
    testkit::Sandbox b;
    fill_data(b, "B");
    const auto before = data_of(b);
    // A power cut after "data" was moved aside and the new one put in place.
    const std::string d = b.path("/data/homeassistant");
    // Builds a half-done swap by hand: the old data moved under .restore_old, a new data folder in
    // its place, and a staging folder left in .restore_new.
    fs::create_directories(d + "/.restore_old");
    fs::rename(d + "/data", d + "/.restore_old/data");
    fs::create_directories(d + "/data");
    write_file(d + "/data/new.txt", "new");
    fs::create_directories(d + "/.restore_new/x");
    // Returns 1 when it found a swap and undid it, moving the old data back and dropping the new
    // data; a second call finds nothing and returns 0.
    EXPECT_EQ(restore_swap_recover(), 1);
    EXPECT_EQ(data_of(b), before);
    EXPECT_EQ(restore_swap_recover(), 0);

    // After the commit point the new data stays.
    fs::create_directories(d + "/.restore_old/data");
    // The .committed marker declares the swap final: recovery then keeps data, here still B's, and
    // only clears the leftovers.
    write_file(d + "/.restore_old.committed", "");
    EXPECT_EQ(restore_swap_recover(), 1);
    EXPECT_EQ(data_of(b), before);
}

}  // namespace

// The weekly slot and the catch-up share one minute thread: each runs there at its minute once
// its service has started (the thread woken by a poke instead of the minute).
TEST_F(BackupTest, SlotAndCatchUpRunOnTheMinuteThread) {
    testkit::Sandbox sb;
    std::atomic<time_t> now{local_time(15, 3, 20)};  // Tuesday 03:20, the slot
    tavo_clock_set([&] { return now.load(); }, nullptr);
    ASSERT_EQ(backup_slot_set(2, 3, 20), 0);
    // The subscription hook succeeds without a broker, so the service can start.
    tavo_backup_hooks_update([](tavo_backup_hooks &h) { h.host_subscribe = [] { return 0; }; });
    struct Stop {
        // Stops the service on every exit path, including a failed ASSERT, so its thread does not
        // outlive the clock lambda and the recorder.
        ~Stop() { tavo_backup_service_stop(); }
    } stop;
    ASSERT_EQ(http_so_and_host_pthread(), 0);
    ASSERT_EQ(backup_service_func(), 0);
    // Wakes the minute thread now instead of waiting for the next minute.
    tavo_backup_minute_poke();
    EXPECT_TRUE(
        testkit::eventually([&] { return rec.has("key backup"); }, std::chrono::seconds(10)));

    // the next day at the slot's time: the catch-up answers the cloud's request
    backup_cmd_handle("/host", cloud_needs_backup().c_str());
    ASSERT_EQ(get_flag_backup_cmd(), 1);
    {
        // The lock is taken because the minute thread may be recording at the same moment.
        std::lock_guard lk(rec.mu);
        rec.events.clear();
    }
    // now is atomic because the minute thread reads it through the clock lambda.
    now = local_time(16, 3, 20);
    tavo_backup_minute_poke();
    EXPECT_TRUE(
        testkit::eventually([&] { return rec.has("key backup") && get_flag_backup_cmd() == 0; },
                            std::chrono::seconds(10)));
}
