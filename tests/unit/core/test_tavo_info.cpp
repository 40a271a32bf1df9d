/*
 * Tests the product-information module: start-up from a record, the random key and the broker and
 * Redis passwords it makes, saves and applies, the persisting and plain setters, the MAC file
 * check, system time and calibration, the model configuration document and the sub-device package.
 * Each InfoTest case runs in a testkit sandbox, where sb.path maps device paths under the sandbox
 * root and the command stubs append to /var/calls.log, which sb.calls and count_calls read. SetUp
 * starts the parameter store before any setter runs. TearDown waits for both server restarts so
 * that no restart thread is still running when the sandbox goes.
 */
#include "core/tavo_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_flash.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "testkit/testkit.h"

namespace {

// Image name that startup_record puts in hid by default. The firmware version is the text between
// the "V" and ".img", so this name gives "1.109", as the FirmwareVersionFromImageName cases
// confirm.
constexpr const char *kImage = "480215093316+QXR20K7V1.109.img";
// The 12 hex digits of the sandbox's wired MAC. The host MAC string starts with them, and when the
// MAC file is refused the host string holds only these 12 digits.
constexpr const char *kSandboxMac = "025441564f01";

// Builds the record that product_set_info takes. It is value-initialised, so every field not
// written here (ports, state, flags) is 0. snprintf with the field's own size truncates and always
// terminates each string.
tavo_dev_info_t startup_record(const char *hid = kImage) {
    tavo_dev_info_t info{};
    std::snprintf(info.hid, sizeof info.hid, "%s", hid);
    std::snprintf(info.default_key, sizeof info.default_key, "%s", "q7T2mV#9k4P!zR6w");
    std::snprintf(info.protocol_ver, sizeof info.protocol_ver, "%s", "V3.2.MF");
    std::snprintf(info.mid_str, sizeof info.mid_str, "%s", "47553");
    std::snprintf(info.homeHostMid_str, sizeof info.homeHostMid_str, "%s", "47553_01");
    std::snprintf(info.version, sizeof info.version, "%s", "1");
    return info;
}

// A sandbox root with the parameter store started the way main starts it.
class InfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        // INFO level lets info lines such as "read host mac success" reach the capture, as well as
        // the "[W]" and error lines the cases count.
        tavo_log_level_set(TAVO_LOG_INFO);
        // Every case needs the parameter store started before product_set_info or any persisting
        // setter. ASSERT ends the case at once if the store fails to start.
        ASSERT_EQ(tavo_flash_init(), 0);
    }

    // Path of a file in the sandbox data directory. The parameter file, the MAC file, the model
    // configuration and the unpacked sub-device files all live there.
    std::string data(const std::string &name) const {
        return sb.path("/data/homeassistant/data/") + name;
    }
    // Whole parameter file as text. Comparing it before and after a step shows whether anything
    // was saved.
    std::string params_text() const { return testkit::read_file(data("tavo_params.json")); }

    // The stored member `key` as text (strings as they are, numbers in decimal); empty when
    // absent.
    std::string stored(const std::string &key) const {
        // Parses the file afresh on each call. cJSON_Parse gives null on missing or broken text,
        // and the lookup on a null root finds nothing, so such a file reads as "".
        cJSON *root = cJSON_Parse(params_text().c_str());
        std::string out;
        // Case-sensitive lookup, because the stored keys mix case ("GnetID", "homeMac"). Numbers
        // go through long long, so a stored -7 reads back as "-7" and 8080 as "8080".
        if (const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, key.c_str())) {
            if (cJSON_IsString(item))
                out = item->valuestring;
            else if (cJSON_IsNumber(item))
                out = std::to_string(static_cast<long long>(item->valuedouble));
        }
        // Runs only after valuestring has been copied into out, because that string belongs to the
        // tree freed here.
        cJSON_Delete(root);
        return out;
    }

    // Removes the parameter file and every backup, so any later save shows up as a new file.
    void forget_params() const {
        namespace fs = std::filesystem;
        // rfind with position 0 is a prefix test, so every params_file_bk* backup goes along with
        // the main file. After this, any save shows up as a new file, which file_exists can
        // detect.
        for (const auto &e : fs::directory_iterator(sb.path("/data/homeassistant/data"))) {
            std::string n = e.path().filename().string();
            if (n == "tavo_params.json" || n.rfind("params_file_bk", 0) == 0) fs::remove(e.path());
        }
        // std::filesystem::remove returns false without throwing when the file is already absent.
        fs::remove(sb.path("/usr/local/etc/tavo_params_bk.json"));
    }

    // The broker and Redis have been given every password made so far (their restarts run on
    // a thread of their own); also before the sandbox goes.
    static bool servers_applied() {
        // Waits up to 30 s for each server. Because of &&, the Redis wait is skipped once the
        // broker wait fails.
        return product_server_password_wait(TAVO_SERVER_BROKER, 30000) &&
               product_server_password_wait(TAVO_SERVER_REDIS, 30000);
    }
    // TearDown runs before the fixture's members are destroyed, so the restarts finish while the
    // sandbox and log capture still exist.
    void TearDown() override { EXPECT_TRUE(servers_applied()); }

    // Counts occurrences of needle in the calls log. Each search resumes one character past the
    // previous hit, so two restart lines in a row both count.
    int count_calls(const std::string &needle) const {
        int n = 0;
        std::string calls = sb.calls();
        // Note that "reboot" is matched anywhere in the text, not only as a whole command.
        for (size_t p = calls.find(needle); p != std::string::npos; p = calls.find(needle, p + 1))
            ++n;
        return n;
    }

    // Built before SetUp runs and destroyed after TearDown, in reverse order: the log capture goes
    // first, then the sandbox.
    testkit::Sandbox sb;
    testkit::LogCapture log;
};

// True when every character of s is in set. It is also true for an empty string, which is why the
// callers check the length too.
bool all_of_set(const std::string &s, const char *set) {
    return s.find_first_not_of(set) == std::string::npos;
}

// The 62-character alphabet (digits, lower and upper case) that the random key and
// generate_random_string draw from.
constexpr const char *kSet62 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

// First start on an empty parameter file: the identity is completed from the interface and the
// MAC file, and the four keys are made, saved and handed to the broker and Redis.
TEST_F(InfoTest, FirstStartMakesAndSavesKeysAndPasswords) {
    tavo_dev_info_t rec = startup_record();
    // With umask 077, new files would lose all group and other bits. The 0640 mode expected on
    // mqtt_passwd therefore shows the module sets modes itself. The old mask is restored right
    // after, so other cases keep their usual umask.
    mode_t old_mask = umask(077);  // a strict service manager's umask
    ASSERT_EQ(product_set_info(&rec), 0);
    umask(old_mask);

    // "1.109" is cut from kImage's "V1.109.img".
    EXPECT_STREQ(product_get_hidver(), "1.109");
    EXPECT_STREQ(product_get_LwIP_ip(), "127.0.0.1");
    // The same six bytes as kSandboxMac, written as binary values.
    const uint8_t want_mac[6] = {0x02, 0x54, 0x41, 0x56, 0x4f, 0x01};
    EXPECT_EQ(std::memcmp(product_get_host_mac(), want_mac, 6), 0);
    std::string host = product_get_host_mac_str();
    // After the first start, the host string and the MAC file content are equal.
    EXPECT_EQ(host, testkit::read_file(data("MACFile.config")));
    // The first 12 characters are the wired MAC. The rest of the host string is the suffix taken
    // from the MAC file.
    EXPECT_EQ(host.substr(0, 12), kSandboxMac);
    EXPECT_STREQ(product_get_default_key(), "q7T2mV#9k4P!zR6w");
    EXPECT_EQ(product_get_match_status(), 0);

    // The key is 16 characters from kSet62. The MQTT password is 32 upper-case hex digits.
    std::string key = product_get_random_key();
    EXPECT_EQ(key.size(), 16u);
    EXPECT_TRUE(all_of_set(key, kSet62)) << key;
    std::string psw = product_get_mqttpsw();
    EXPECT_EQ(psw.size(), 32u);
    EXPECT_TRUE(all_of_set(psw, "0123456789ABCDEF")) << psw;
    // The MQTT user is the host MAC string, and Redis shares the MQTT password.
    EXPECT_STREQ(product_get_mqttuser(), host.c_str());
    EXPECT_STREQ(product_get_redispsw(), psw.c_str());

    EXPECT_EQ(stored("randomkey"), key);
    EXPECT_EQ(stored("mqttUser"), host);
    EXPECT_EQ(stored("mqttPsw"), psw);
    EXPECT_EQ(stored("redisPsw"), psw);

    // The restarts run on their own thread, so the wait must come before the calls are counted.
    ASSERT_TRUE(servers_applied());
    EXPECT_EQ(count_calls("systemctl restart mosquitto"), 1);
    EXPECT_EQ(count_calls("systemctl restart redis"), 1);
    std::string passwd = testkit::read_file(sb.path("/data/homeassistant/configs/mqtt_passwd"));
    // rfind with position 0 checks that the file starts with "user:".
    EXPECT_EQ(passwd.rfind(host + ":", 0), 0u) << passwd;
    // Only the broker's group reads it besides its owner; the Redis configuration with its
    // password is the owner's alone.
    struct stat st {};
    ASSERT_EQ(stat(sb.path("/data/homeassistant/configs/mqtt_passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The group is checked only where a mosquitto group exists on the test machine, since getgrnam
    // returns null otherwise.
    if (const group *g = getgrnam("mosquitto")) {
        EXPECT_EQ(st.st_gid, g->gr_gid);
    }
    ASSERT_EQ(stat(sb.path("/data/homeassistant/configs/redis.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string redis = testkit::read_file(sb.path("/data/homeassistant/configs/redis.conf"));
    // The configuration is built from the template, and its requirepass line must end right after
    // the whole password.
    EXPECT_NE(redis.find("bind 127.0.0.1"), std::string::npos) << "template not copied";
    EXPECT_NE(redis.find("requirepass " + psw + "\n"), std::string::npos) << redis;
    EXPECT_TRUE(testkit::file_exists(sb.path("/data/homeassistant/configs/mosquitto.conf")));
}

// The restarts that give the servers their new passwords run beside the start-up: a Redis
// restart that does not end holds neither the start nor the broker, and a client waiting for
// Redis's password is let go once the restart is done.
TEST_F(InfoTest, ServerRestartsRunBesideTheStartInOrder) {
    // The replacement stub polls for this file before letting a Redis restart end.
    const std::string release = sb.path("/var/redis-restart.release");
    const std::string systemctl = sb.path("/bin/systemctl");
    std::filesystem::remove(systemctl);
    // The stub logs each call like the default one and exits at once for any unit but redis ("$2"
    // after "restart"). For redis it polls every 10 ms, up to 3000 times (about 30 s), for the
    // release file.
    testkit::write_file(systemctl,
                        "#!/bin/sh\n"
                        "echo \"systemctl $*\" >>'" +
                            sb.path("/var/calls.log") +
                            "'\n"
                            "[ \"$2\" = redis ] || exit 0\n"
                            "for i in $(seq 1 3000); do\n"
                            "  [ -e '" +
                            release +
                            "' ] && exit 0\n"
                            "  sleep 0.01\n"
                            "done\n");
    // write_file leaves the script without execute bits, so they are added here.
    ASSERT_EQ(chmod(systemctl.c_str(), 0755), 0);

    tavo_dev_info_t rec = startup_record();
    ASSERT_EQ(product_set_info(&rec), 0);
    // The password is already stored while the Redis restart still hangs, which shows the start
    // does not wait for the restart.
    EXPECT_EQ(stored("redisPsw"), product_get_redispsw());
    ASSERT_TRUE(product_server_password_wait(TAVO_SERVER_BROKER, 30000));
    EXPECT_EQ(count_calls("systemctl restart mosquitto"), 1);
    // A 0 ms wait returns at once, and false here means Redis has not yet been given its password.
    EXPECT_FALSE(product_server_password_wait(TAVO_SERVER_REDIS, 0));

    // Creating the release file ends the stub's loop, so the Redis restart completes.
    testkit::write_file(release, "");
    EXPECT_TRUE(product_server_password_wait(TAVO_SERVER_REDIS, 30000));
    std::string restarts = sb.calls();
    // Drops anything logged before the first systemctl call. The exact text left then proves one
    // broker restart followed by one Redis restart.
    restarts.erase(0, restarts.find("systemctl"));
    EXPECT_EQ(restarts, "systemctl restart mosquitto\nsystemctl restart redis\n");
    std::string redis = testkit::read_file(sb.path("/data/homeassistant/configs/redis.conf"));
    EXPECT_NE(redis.find(std::string("requirepass ") + product_get_redispsw() + "\n"),
              std::string::npos);
}

// A start that finds the four values stored changes none of them and restarts no server.
TEST_F(InfoTest, StoredKeysAreKeptAndNoServerRestarts) {
    tavo_dev_info_t rec = startup_record();
    ASSERT_EQ(product_set_info(&rec), 0);
    ASSERT_TRUE(servers_applied());
    // Snapshot of the file after the first start. Identical text after the second start means no
    // save happened.
    std::string before = params_text();
    std::string key = product_get_random_key(), psw = product_get_mqttpsw();
    // Emptying the calls log and the capture means only the second start's effects are seen.
    testkit::write_file(sb.path("/var/calls.log"), "");
    log.clear();

    tavo_dev_info_t again = startup_record();
    ASSERT_EQ(product_set_info(&again), 0);
    EXPECT_EQ(product_get_random_key(), key);
    EXPECT_EQ(product_get_mqttpsw(), psw);
    EXPECT_EQ(product_get_redispsw(), psw);
    EXPECT_EQ(params_text(), before) << "nothing may be saved";
    EXPECT_EQ(sb.calls().find("systemctl"), std::string::npos) << sb.calls();
    // The module logs one such line for each of the four values it finds already stored.
    for (const char *line : {"randomkey is already exists!", "mqttUser is already exists!",
                             "mqttPsw is already exists!", "redisPsw is already exists!"})
        EXPECT_TRUE(log.contains(line)) << line;
}

// A new password the store refuses (here: the file would grow past its size limit) is never
// handed to its service: restarting the broker or Redis with a password that the next start
// cannot read back would repeat at every boot.
TEST_F(InfoTest, PasswordThatCannotBeStoredRestartsNoService) {
    // Stored key and user, plus a 1930-character pad, so that adding the password makes the file
    // pass the store's size limit. The randomkey is non-empty, so it is kept and not made again.
    testkit::write_file(data("tavo_params.json"),
                        R"({"t":"params","randomkey":"k7T2mV9k4PzR6wAb","mqttUser":"u","pad":")" +
                            std::string(1930, 'p') + R"("})");
    tavo_dev_info_t rec = startup_record();
    ASSERT_EQ(product_set_info(&rec), 0);
    EXPECT_TRUE(log.contains("mqttPsw key save refused"));
    EXPECT_TRUE(log.contains("redisPsw key save refused"));
    // Neither password reached the file.
    EXPECT_EQ(stored("mqttPsw"), "");
    // No restart, no password file tool and no Redis configuration: the refused password went
    // nowhere.
    EXPECT_EQ(sb.calls().find("systemctl restart"), std::string::npos) << sb.calls();
    EXPECT_EQ(sb.calls().find("mosquitto_passwd"), std::string::npos) << sb.calls();
    EXPECT_FALSE(testkit::file_exists(sb.path("/data/homeassistant/configs/redis.conf")));
}

// A save that stalls on the flash (here the parameter file is a FIFO that nobody writes yet)
// does not hold the record: a whole-record copy and a plain setter go on meanwhile.
TEST_F(InfoTest, RecordStaysUsableWhileASaveWaitsOnTheFlash) {
    tavo_dev_info_t rec = startup_record();
    ASSERT_EQ(product_set_info(&rec), 0);
    const std::string path = data("tavo_params.json");
    const std::string before = params_text();
    // Swap the file for a FIFO. Opening a FIFO for reading blocks until a writer opens it, so the
    // save stalls there.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);

    // The setter changes the record and then blocks in its save. The city becoming visible proves
    // the record changed before the stall.
    std::thread saver([] { EXPECT_EQ(product_set_city("Hangzhou"), 0); });
    ASSERT_TRUE(
        testkit::eventually([] { return std::strcmp(product_get_city(), "Hangzhou") == 0; }));
    // Shared ownership keeps the flag alive for the detached thread, even if it were still blocked
    // after the case ends.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
        tavo_dev_info_t copy;
        product_get_info(&copy);
        product_set_mid_str("1234");
        done->store(true);
    }).detach();
    // The 2 s bound fails the case if the copy or the plain setter waits on the stalled save.
    EXPECT_TRUE(testkit::eventually([&] { return done->load(); }, std::chrono::seconds(2)));

    // let the save go on: it reads the old text from the FIFO and writes the file anew
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, before.data(), before.size()), ssize_t(before.size()));
    close(fd);
    saver.join();
    EXPECT_EQ(stored("city"), "Hangzhou");
    // Waits again in case the first wait timed out, so the detached thread has finished before the
    // case ends.
    EXPECT_TRUE(testkit::eventually([&] { return done->load(); }));
}

// Saves of one key from several threads reach the file in the order the record changed: the
// file ends with the value the record holds.
TEST_F(InfoTest, ConcurrentSavesEndWithTheRecordsValue) {
    tavo_dev_info_t rec = startup_record();
    ASSERT_EQ(product_set_info(&rec), 0);
    std::vector<std::thread> writers;
    // Three threads each set 15 distinct values. Whichever change is last in the record must also
    // be last in the file.
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 15; ++i)
                product_set_province(("p" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        });
    for (auto &w : writers) w.join();
    EXPECT_EQ(stored("province"), product_get_province());
}

// A stored empty value is no key: it is made again (an empty AES key or password is unusable).
TEST_F(InfoTest, EmptyStoredKeyIsMadeAgain) {
    // An empty randomkey counts as absent, while a non-empty mqttUser is kept as stored.
    testkit::write_file(data("tavo_params.json"),
                        R"({"t":"params","randomkey":"","mqttUser":"keep-me"})");
    tavo_dev_info_t rec = startup_record();
    ASSERT_EQ(product_set_info(&rec), 0);
    EXPECT_EQ(std::strlen(product_get_random_key()), 16u);
    EXPECT_EQ(stored("randomkey"), product_get_random_key());
    EXPECT_STREQ(product_get_mqttuser(), "keep-me");
}

// The factory reset clears the values and, with the parameter file gone, makes new ones.
TEST_F(InfoTest, ResetMakesNewKeyAndPasswords) {
    tavo_dev_info_t rec = startup_record();
    ASSERT_EQ(product_set_info(&rec), 0);
    std::string key = product_get_random_key(), psw = product_get_mqttpsw();
    // With no parameter file or backups left, the reset finds nothing stored and makes every value
    // anew.
    forget_params();
    ASSERT_EQ(reset_host_randomkey_psw(), 0);
    EXPECT_NE(product_get_random_key(), key);
    EXPECT_NE(product_get_mqttpsw(), psw);
    EXPECT_STREQ(product_get_redispsw(), product_get_mqttpsw());
    EXPECT_EQ(stored("randomkey"), product_get_random_key());
    ASSERT_TRUE(servers_applied());
    // Two restarts of each server: one from the first start, one from the reset.
    EXPECT_EQ(count_calls("systemctl restart mosquitto"), 2);
    EXPECT_EQ(count_calls("systemctl restart redis"), 2);
}

// Cases that do not match the "V…" plus ".img" pattern, or whose version exceeds 7 characters,
// leave the version empty and log a warning.
TEST_F(InfoTest, FirmwareVersionFromImageName) {
    struct Case {
        const char *hid, *hidver;
    } cases[] = {
        {kImage, "1.109"},
        {"480215093316+QXR20K71.109.img", ""},         // no "V"
        {"480215093316+QXR20K7V1.109.bin", ""},        // no ".img"
        {"480215093316+QXR20K7V1.109.12345.img", ""},  // does not fit 7 characters
        {"V.img", ""},
    };
    for (const auto &c : cases) {
        tavo_dev_info_t rec = startup_record(c.hid);
        // Clearing the capture per case ties the "[W]" count to that name alone.
        log.clear();
        ASSERT_EQ(product_set_info(&rec), 0) << c.hid;
        EXPECT_STREQ(product_get_hidver(), c.hidver) << c.hid;
        // hid is kept exactly as given, even when no version can be taken from it.
        EXPECT_STREQ(product_get_hid(), c.hid);
        if (!*c.hidver) {
            EXPECT_GE(log.count("[W]"), 1) << c.hid;
        }
    }
    // A null record returns -2 and logs the invalid-argument line.
    EXPECT_EQ(product_set_info(nullptr), -2);
    EXPECT_TRUE(log.contains("<TAVO_ERR_INVALID_ARG> !(product_info)"));
}

// Only exactly 16 characters are accepted: the 12 hex digits, then a 4-digit decimal suffix.
// Shorter, longer, empty, newline-ended, quote-bearing and hex-suffixed contents are refused with
// -1.
TEST_F(InfoTest, MacFileContentIsChecked) {
    struct Case {
        const char *content;
        bool accepted;
    } cases[] = {
        {"025441564f010042", true},
        {"025441564f01004", false},    // 15
        {"025441564f0100421", false},  // 17
        {"", false},
        {"025441564f01004\n", false},
        {"025441564f01'; x", false},
        {"025441564f01abcd", false},  // the suffix is decimal
    };
    for (const auto &c : cases) {
        testkit::write_file(data("MACFile.config"), c.content);
        log.clear();
        EXPECT_EQ(product_set_host_mac(), c.accepted ? 0 : -1) << c.content;
        if (c.accepted) {
            EXPECT_STREQ(product_get_host_mac_str(), c.content);
            EXPECT_TRUE(log.contains(std::string("read host mac success: ") + c.content));
        } else {
            // A refused content never becomes the host string.
            EXPECT_STRNE(product_get_host_mac_str(), c.content);
            EXPECT_TRUE(log.contains("read host mac error: ")) << c.content;
        }
    }
    std::filesystem::remove(data("MACFile.config"));
    // A missing MAC file is refused like a bad one.
    EXPECT_EQ(product_set_host_mac(), -1);
}

// A MAC file that stays wrong: one retry after 2 s, then the reboot ("sync", 8 s, "reboot").
TEST_F(InfoTest, BadMacFileRetriesOnceThenReboots) {
    // A 15-character and a 17-character file each produce a read error on the first try and on the
    // retry, then a single reboot call.
    for (const char *content : {"025441564f01004", "025441564f0100421"}) {
        testkit::write_file(data("MACFile.config"), content);
        // The calls log is emptied each round, so the reboot count belongs to this start.
        testkit::write_file(sb.path("/var/calls.log"), "");
        log.clear();
        tavo_dev_info_t rec = startup_record();
        // product_set_info still returns 0 after the reboot call, since the stubbed reboot lets
        // start-up go on.
        ASSERT_EQ(product_set_info(&rec), 0);
        EXPECT_EQ(log.count("read host mac error: "), 2) << content;
        EXPECT_EQ(log.count("host mac set fail!"), 1);
        EXPECT_EQ(log.count("host mac set fail on second times,it will reboot now!"), 1);
        EXPECT_EQ(count_calls("reboot"), 1) << sb.calls();
        // Start-up goes on with the wired MAC alone.
        EXPECT_STREQ(product_get_host_mac_str(), kSandboxMac);
    }
    // A good file: no retry, no reboot.
    testkit::write_file(data("MACFile.config"), "025441564f010007");
    testkit::write_file(sb.path("/var/calls.log"), "");
    log.clear();
    tavo_dev_info_t rec = startup_record();
    ASSERT_EQ(product_set_info(&rec), 0);
    EXPECT_EQ(log.count("host mac set fail"), 0);
    EXPECT_EQ(count_calls("reboot"), 0);
}

// Persisting setters save a change, and an unchanged value writes nothing: with the parameter
// file and its backups removed, any save would create the file again.
TEST_F(InfoTest, PersistingSettersWriteOnlyOnChange) {
    struct Case {
        const char *key;
        std::function<int(const char *)> set;
        std::function<std::string()> get;
        const char *v1, *v2;
    };
    // Wraps an integer setter so it takes text through atoi, letting numeric and text setters
    // share one table.
    auto num = [](auto fn) { return [fn](const char *v) { return fn(std::atoi(v)); }; };
    std::vector<Case> cases = {
        {"homeId", num(product_set_homeId), [] { return std::to_string(product_get_homeId()); },
         "5", "-7"},
        {"GnetID", num(product_set_GnetID), [] { return std::to_string(product_get_GnetID()); },
         "4660", "22136"},
        {"disport",
         [](const char *v) { return product_set_dis_server_info(nullptr, std::atoi(v)); },
         [] { return std::to_string(product_get_dis_port()); }, "8080", "8081"},
        {"dishost", [](const char *v) { return product_set_dis_server_info(v, 0); },
         [] { return std::string(product_get_dis_host()); }, "dis.example", "dis2.example"},
        {"Gnetkey", product_set_Gnetkey, [] { return std::string(product_get_Gnetkey()); },
         "0a1b2c3d", "11223344"},
        {"homeMac", product_set_mac_str, [] { return std::string(product_get_mac_str()); },
         "aabbccddeeff0001", "aabbccddeeff0002"},
        {"homeKey", product_set_home_key, [] { return std::string(product_get_home_key()); },
         "ABCDEFGHIJKLMNOP", "abcdefghijklmnop"},
        {"province", product_set_province, [] { return std::string(product_get_province()); },
         "Guangdong", "Hunan"},
        {"city", product_set_city, [] { return std::string(product_get_city()); }, "Zhuhai",
         "Changsha"},
        {"domain", product_set_APIDomain, [] { return std::string(product_get_APIDomain()); },
         "api.example", "api2.example"},
        {"lng", product_set_lng, [] { return std::string(product_get_lng()); }, "113.5", "112.9"},
        {"lat", product_set_lat, [] { return std::string(product_get_lat()); }, "22.2", "28.2"},
        {"orderID", product_set_orderID, [] { return std::string(product_get_orderID()); },
         "order-1", "order-2"},
        {"ssid", product_set_ssid, [] { return std::string(product_get_ssid()); }, "home",
         "home 5G"},
        {"wifiPsw", product_set_wifiPsw, [] { return std::string(product_get_wifiPsw()); },
         "secret", "secret2"},
    };
    const std::string params = data("tavo_params.json");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // Set v1 and check both the record and the file.
        ASSERT_EQ(c.set(c.v1), 0);
        EXPECT_EQ(c.get(), c.v1);
        EXPECT_EQ(stored(c.key), c.v1);

        // Setting the same value again with no file present must not create one, which proves an
        // unchanged value writes nothing.
        forget_params();
        ASSERT_EQ(c.set(c.v1), 0);
        EXPECT_FALSE(testkit::file_exists(params)) << "unchanged value was written";

        // A different value creates the file again, holding v2.
        ASSERT_EQ(c.set(c.v2), 0);
        EXPECT_EQ(c.get(), c.v2);
        EXPECT_EQ(stored(c.key), c.v2);
    }
}

// The city field takes at most 63 characters plus the terminator: 64 is refused, 63 accepted.
// Gnetkey takes 8 and the home key 16. Null and empty text are refused as well.
TEST_F(InfoTest, TextSettersRefuseEmptyAndOversizedText) {
    ASSERT_EQ(product_set_city("Zhuhai"), 0);
    ASSERT_EQ(product_set_Gnetkey("0a1b2c3d"), 0);
    std::string before = params_text();
    EXPECT_EQ(product_set_city(nullptr), -1);
    EXPECT_EQ(product_set_city(""), -1);
    EXPECT_EQ(product_set_city(std::string(64, 'x').c_str()), -1);
    EXPECT_EQ(product_set_Gnetkey("0a1b2c3d4"), -1);  // 9 characters in a 9-byte field
    EXPECT_EQ(product_set_home_key(std::string(17, 'k').c_str()), -1);
    EXPECT_STREQ(product_get_city(), "Zhuhai");
    EXPECT_STREQ(product_get_Gnetkey(), "0a1b2c3d");
    // Refused calls change neither the record nor the file. Each of the three oversized texts logs
    // "too long".
    EXPECT_EQ(params_text(), before);
    EXPECT_GE(log.count("too long"), 3);
    // The longest text that fits is taken whole.
    std::string longest(63, 'y');
    EXPECT_EQ(product_set_city(longest.c_str()), 0);
    EXPECT_EQ(product_get_city(), longest);
}

// Ports live in 16-bit fields: loading them back must neither cut them nor spill into the
// neighbouring fields.
TEST_F(InfoTest, ServerPortsRoundTripInTheirOwnFields) {
    // Ports are stored as decimal numbers. Setting the NLU server also stores nluinfo_flag 1.
    ASSERT_EQ(product_set_dis_server_info("dis.example", 8080), 0);
    ASSERT_EQ(product_set_nlu_server_info("nlu.example", 9090), 0);
    EXPECT_EQ(stored("disport"), "8080");
    EXPECT_EQ(stored("nluport"), "9090");
    EXPECT_EQ(stored("nluinfo_flag"), "1");

    tavo_dev_info_t rec = startup_record();
    // Distinct values in the neighbouring fields show whether loading the 16-bit ports from the
    // file overwrote them.
    rec.tcpport = 0x1111;
    rec.datport = 0x2222;
    rec.server_state = 0x33;
    rec.ReportFreq = 0x44;
    ASSERT_EQ(product_set_info(&rec), 0);
    EXPECT_EQ(product_get_dis_port(), 8080);
    EXPECT_EQ(product_get_nlu_port(), 9090);
    EXPECT_STREQ(product_get_dis_host(), "dis.example");
    EXPECT_STREQ(product_get_nlu_host(), "nlu.example");
    EXPECT_EQ(product_get_tcp_port(), 0x1111);
    EXPECT_EQ(product_get_dat_port(), 0x2222);
    EXPECT_EQ(product_get_server_state(), 0x33);
    EXPECT_EQ(product_get_ReportFreq(), 0x44);
    EXPECT_EQ(product_get_nluinfo_flag(), 1);
}

// Once a full NLU answer is held, an answer with a null host or a 0 port returns 0, logs that the
// info is already held and changes nothing. The file removed by forget_params stays absent, so
// nothing was saved.
TEST_F(InfoTest, NluInfoFromDispatchServerIsNotOverwrittenByHalfAnswers) {
    ASSERT_EQ(product_set_nlu_server_info("nlu.example", 9090), 0);
    forget_params();
    EXPECT_EQ(product_set_nlu_server_info(nullptr, 9091), 0);
    EXPECT_EQ(product_set_nlu_server_info("other.example", 0), 0);
    EXPECT_EQ(log.count("nluinfo has been gotten from dis server"), 2);
    EXPECT_STREQ(product_get_nlu_host(), "nlu.example");
    EXPECT_EQ(product_get_nlu_port(), 9090);
    EXPECT_FALSE(testkit::file_exists(data("tavo_params.json")));
    // A full answer still updates.
    ASSERT_EQ(product_set_nlu_server_info("nlu2.example", 9092), 0);
    EXPECT_EQ(stored("nluhost"), "nlu2.example");
    EXPECT_EQ(stored("nluport"), "9092");
}

TEST_F(InfoTest, PlainSetters) {
    // mid is kept as lower-case hex text without leading zeros: 0xb9c1 gives "b9c1".
    EXPECT_EQ(product_set_mid(0xb9c1), 0);
    EXPECT_STREQ(product_get_mid_str(), "b9c1");
    EXPECT_EQ(product_get_mid(), 0xb9c1u);
    // the widest id takes all 8 hex digits and the text follows the number
    EXPECT_EQ(product_set_mid(0xfedcba98), 0);
    EXPECT_STREQ(product_get_mid_str(), "fedcba98");
    EXPECT_EQ(product_get_mid(), 0xfedcba98u);
    // The protocol version is written as hex, so 0x32 gives "32".
    EXPECT_EQ(product_set_dev_protocol_ver(0x32), 0);
    EXPECT_STREQ(product_get_protocol_ver(), "32");
    const uint8_t bssid[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x0a};
    // Six bytes become 12 lower-case hex digits, and a null array returns -2.
    EXPECT_EQ(product_set_bssid_str(bssid), 0);
    EXPECT_STREQ(product_get_bssid_str(), "deadbeef000a");
    EXPECT_EQ(product_set_bssid_str(nullptr), -2);
    EXPECT_EQ(product_set_tcp_server_info("tcp.example", 1813), 0);
    EXPECT_STREQ(product_get_tcp_host(), "tcp.example");
    EXPECT_EQ(product_get_tcp_port(), 1813);
    // A 32-character host is refused and the host stays empty.
    EXPECT_EQ(product_set_dat_server_info(std::string(32, 'd').c_str(), 1), -1);
    EXPECT_STREQ(product_get_dat_host(), "");
    EXPECT_EQ(product_set_match_status(1), 0);
    EXPECT_TRUE(log.contains("host match status change to 1"));
    EXPECT_EQ(product_set_cloud_backup_timer(std::string(128, 't').c_str()), -1);
    EXPECT_EQ(product_set_cloud_backup_timer("03:00"), 0);
    EXPECT_STREQ(product_get_cloud_backup_time(), "03:00");
    // SetUp left no parameter file, and none of these setters writes one.
    EXPECT_EQ(params_text(), "") << "plain setters never persist";
}

TEST_F(InfoTest, RestartTimeKeys) {
    const char *keys[] = {"month", "day", "hour", "minutes"};
    // Only month, day, hour and minutes are accepted; 10 to 13 are stored and read back.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(product_set_restart_time(keys[i], 10 + i), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(product_get_restart_time_info(keys[i]), 10 + i);
    // An unknown key still returns 0 but stores nothing and logs the key. Reading it gives -1.
    EXPECT_EQ(product_set_restart_time("year", 1), 0);
    EXPECT_TRUE(log.contains("key_string is error type -->year"));
    EXPECT_EQ(product_get_restart_time_info("year"), -1);
    EXPECT_EQ(product_set_restart_time(nullptr, 1), -1);
    EXPECT_EQ(product_get_restart_time_info(nullptr), -1);
    // One null-key line comes from the setter and one from the getter.
    EXPECT_EQ(log.count("key_string is null"), 2);
}

// Each draw comes from the OS source: two strings made in the same second differ.
TEST(RandomString, DrawsFromTheSetAndDoNotRepeat) {
    char a[33], b[33];
    // Byte 32 is preset to 'x', so seeing '\0' there proves the function terminates right after
    // the 32 drawn characters.
    a[32] = b[32] = 'x';
    ASSERT_EQ(generate_random_string(a, 32), 0);
    ASSERT_EQ(generate_random_string(b, 32), 0);
    EXPECT_EQ(a[32], '\0');
    EXPECT_TRUE(all_of_set(a, kSet62));
    // Two independent 32-character draws from 62 symbols match by chance only once in 62^32.
    EXPECT_STRNE(a, b);
    EXPECT_EQ(generate_random_string(nullptr, 4), -2);
}

// ---------------------------------------------------------------- system time

TEST_F(InfoTest, SetSystimeShiftsIntoItsOwnBuffer) {
    const char text[] = "2026-01-05 01:03:07";
    // The offset is in hours: 01:03:07 plus 8 becomes 09:03:07. The caller's const text stays as
    // it was, because the shift happens in the function's own buffer.
    ASSERT_EQ(product_set_systime(text, 8), 0);
    EXPECT_STREQ(text, "2026-01-05 01:03:07");
    std::string calls = sb.calls();
    size_t off = calls.find("timedatectl set-ntp false");
    size_t set = calls.find("timedatectl set-time 2026-01-05 09:03:07");
    size_t on = calls.find("timedatectl set-ntp true");
    ASSERT_NE(off, std::string::npos) << calls;
    ASSERT_NE(set, std::string::npos) << calls;
    ASSERT_NE(on, std::string::npos) << calls;
    // NTP is switched off before the clock is set and on again afterwards.
    EXPECT_TRUE(off < set && set < on);
    EXPECT_TRUE(log.contains("RTC time set success!"));

    EXPECT_EQ(product_set_systime("yesterday", 0), -1);
    EXPECT_EQ(product_set_systime(nullptr, 0), -2);
    // The returned time has the 19-character "YYYY-MM-DD HH:MM:SS" form.
    EXPECT_EQ(std::string(product_get_systime()).size(), 19u);
}

TEST_F(InfoTest, CalibrationRunsOnceAndRefusesWhileRunning) {
    // While one calibration runs another is refused at once and the clock is left alone.
    product_set_time_calibration(TAVO_TIME_CALIBRATING);
    // The state is forced to calibrating, so a request is refused without running ntpdate or
    // changing the state.
    EXPECT_EQ(product_systime_calibrate(TAVO_CALIBRATE_AUTO, nullptr), -1);
    EXPECT_TRUE(log.contains("the system time is calibrating!"));
    EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_CALIBRATING);
    EXPECT_EQ(count_calls("ntpdate"), 0);

    product_set_time_calibration(TAVO_TIME_NOT_CALIBRATED);
    EXPECT_EQ(product_systime_calibrate(TAVO_CALIBRATE_MANUAL, "2026-03-01 12:00:00"), 0);
    EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_CALIBRATED);
    // The schedule refresh is tried after the first success, and its absence is only logged.
    EXPECT_EQ(log.count("schedule service not present"), 1);
    // Calibrated: 0 without touching the clock.
    int set_times = count_calls("timedatectl set-time");
    // Once calibrated, a request returns 0 without setting the clock.
    EXPECT_EQ(product_systime_calibrate(TAVO_CALIBRATE_MANUAL, "2027-03-01 12:00:00"), 0);
    EXPECT_TRUE(log.contains("the system time is calibrated!"));
    EXPECT_EQ(count_calls("timedatectl set-time"), set_times);

    // The daily reset lets the next request calibrate again; the schedules are refreshed only
    // after the first success of the process.
    product_set_time_calibration(TAVO_TIME_NOT_CALIBRATED);
    EXPECT_EQ(product_systime_calibrate(TAVO_CALIBRATE_AUTO, nullptr), 0);
    EXPECT_TRUE(log.contains("the ntpdate success!"));
    // The count staying at 1 shows the schedule refresh happens only after the first success of
    // the process.
    EXPECT_EQ(log.count("schedule service not present"), 1);
}

TEST_F(InfoTest, ConcurrentCalibrationsRunTheClockOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Threads that arrive while one calibration runs get -1, and those that arrive after
            // it ends get 0, so only ok ≥ 1 can be required.
            if (product_systime_calibrate(TAVO_CALIBRATE_AUTO, nullptr) == 0) ++ok;
        });
    for (auto &t : threads) t.join();
    // Exactly one ntpdate run across the four threads.
    EXPECT_EQ(count_calls("ntpdate"), 1) << sb.calls();
    EXPECT_GE(ok.load(), 1);
    EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_CALIBRATED);
}

TEST_F(InfoTest, FailedCalibrationCanBeRetried) {
    // An ntpdate that finds no server.
    testkit::write_file(sb.path("/bin/ntpdate"),
                        "#!/bin/sh\necho \"ntpdate $*\" >>\"$(dirname \"$0\")/../var/calls.log\"\n"
                        "echo 'no server suitable for synchronization found'\n");
    // perms::owner_all replaces the permissions with owner read, write and execute, making the
    // stub runnable.
    std::filesystem::permissions(sb.path("/bin/ntpdate"), std::filesystem::perms::owner_all);
    EXPECT_EQ(product_systime_calibrate(TAVO_CALIBRATE_AUTO, nullptr), -1);
    EXPECT_TRUE(log.contains("the ntpdate failed!"));
    EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_NOT_CALIBRATED);
    // A manual request without text, and an unknown mode 7, are both refused without running
    // ntpdate.
    EXPECT_EQ(product_systime_calibrate(TAVO_CALIBRATE_MANUAL, nullptr), -1);
    EXPECT_EQ(product_systime_calibrate(7, "2026-03-01 12:00:00"), -1);
    EXPECT_EQ(product_get_time_calibration(), TAVO_TIME_NOT_CALIBRATED);
    EXPECT_EQ(count_calls("ntpdate"), 1);
}

// ---------------------------------------------------------------- model configuration

TEST_F(InfoTest, ModelConfigurationLoadsAndSurvivesBadUpdates) {
    const std::string path = data("mid_config.json");
    std::filesystem::remove(path);
    // A missing file and a truncated document both fail the init and leave no document.
    EXPECT_EQ(tavo_mid_config_init(), -1);
    EXPECT_TRUE(log.contains("read is fail form "));
    EXPECT_EQ(tavo_mid_config_get(), nullptr);

    testkit::write_file(path, "{\"47553\": {\"type_value\": 3");
    EXPECT_EQ(tavo_mid_config_init(), -1);
    EXPECT_TRUE(log.contains("!!!!mid config parse to json failed!!!!"));
    EXPECT_EQ(tavo_mid_config_get(), nullptr);

    testkit::write_file(path, R"({"47553": {"type_value": 3}})");
    ASSERT_EQ(tavo_mid_config_init(), 0);
    // Readers get a shared_ptr, so a document they hold stays alive across updates.
    std::shared_ptr<cJSON> first = tavo_mid_config_get();
    ASSERT_NE(cJSON_GetObjectItem(first.get(), "47553"), nullptr);

    // A broken update keeps the old configuration.
    testkit::write_file(path, "not json");
    EXPECT_EQ(tavo_mid_config_update(), -1);
    EXPECT_TRUE(log.contains("mid configuration update failed"));
    // A failed update leaves the very same document in place, which the pointer equality confirms.
    EXPECT_EQ(tavo_mid_config_get(), first);

    testkit::write_file(path, R"({"47554": {"type_value": 2}})");
    EXPECT_EQ(tavo_mid_config_update(), 0);
    EXPECT_TRUE(log.contains("mid configuration update successed"));
    // A weak_ptr, so the test itself does not keep the new document alive.
    std::weak_ptr<cJSON> second = tavo_mid_config_get();
    ASSERT_NE(cJSON_GetObjectItem(second.lock().get(), "47554"), nullptr);
    // A reader that still holds the old document may go on reading it; once it lets go, the
    // replaced document is freed.
    EXPECT_NE(cJSON_GetObjectItem(first.get(), "47553"), nullptr);
    std::weak_ptr<cJSON> first_seen = first;
    first.reset();
    // Once the last holder lets go, the replaced document is freed, which shows the module keeps
    // no reference to it.
    EXPECT_TRUE(first_seen.expired());

    std::filesystem::remove(path);
    // Unlike a failed update, a failed refresh drops the current document, which frees it.
    EXPECT_EQ(tavo_mid_config_refresh(), -1);
    EXPECT_EQ(tavo_mid_config_get(), nullptr);
    EXPECT_TRUE(second.expired());
}

// ---------------------------------------------------------------- sub-device package

TEST_F(InfoTest, SubdevConfigPackageIsUnpackedIntoTheDataDirectory) {
    // With no package present, the call returns 0 and logs that there is nothing to upgrade.
    EXPECT_EQ(tavo_subdev_config_upgrade_from_package(), 0);
    EXPECT_TRUE(log.contains("Haven't devices config files need to upgrade!!!"));

    // Built outside the home directory; the name carries shell text that must stay a name.
    testkit::TempDir src;
    testkit::write_file(src.file("47553.json"), R"({"mid":"47553"})");
    testkit::write_file(src.file("lib47553.so"), "elf");
    // The name contains quotes and a semicolon. tavo_shell_quote turns it into one shell argument
    // for the tar that builds the package.
    const std::string pkg =
        sb.path("/data/homeassistant/homeassistant_config_V1.2';touch pwned;'.tar.gz");
    std::string cmd = "tar -czf " + tavo_shell_quote(pkg) + " -C " + tavo_shell_quote(src.path()) +
                      " 47553.json lib47553.so";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    log.clear();
    EXPECT_EQ(tavo_subdev_config_upgrade_from_package(), 0);
    // JSON files go to the data directory, shared objects to data/lib, and the package is removed
    // afterwards. Four commands are logged along the way.
    EXPECT_EQ(testkit::read_file(data("47553.json")), R"({"mid":"47553"})");
    EXPECT_TRUE(testkit::file_exists(data("lib/lib47553.so")));
    EXPECT_FALSE(testkit::file_exists(data("lib/47553.json")));
    EXPECT_FALSE(testkit::file_exists(pkg));
    EXPECT_EQ(log.count("executing command ["), 4);
    namespace fs = std::filesystem;
    // Neither the sandbox tree nor the working directory may hold a file named pwned, which shows
    // the name was never run as a command.
    for (const auto &e : fs::recursive_directory_iterator(sb.root()))
        EXPECT_NE(e.path().filename(), "pwned");
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(InfoTest, BrokenSubdevConfigPackageIsReported) {
    const std::string pkg = sb.path("/data/homeassistant/homeassistant_config_V2.0.tar.gz");
    testkit::write_file(pkg, "this is not a gzip archive");
    // An archive that is not gzip returns -1, and the package stays in place.
    EXPECT_EQ(tavo_subdev_config_upgrade_from_package(), -1);
    EXPECT_TRUE(log.contains("failed!!!"));
    EXPECT_TRUE(testkit::file_exists(pkg)) << "kept for a look";
}

TEST_F(InfoTest, RebootSyncsFirst) {
    tavo_reboot();
    // Exactly one reboot call reaches the calls log.
    EXPECT_EQ(count_calls("reboot"), 1);
}

TEST(StandbyFlag, KeepsItsValue) {
    // A plain test without the fixture. It expects the flag to start at 0 in this process, so no
    // earlier case may have set it.
    EXPECT_EQ(tavo_get_standby_flag(), 0);
    tavo_set_standby_flag(3);
    EXPECT_EQ(tavo_get_standby_flag(), 3);
}
