/*
 * Tests the JSON parameter store: saving and loading text and number members, erasing one member,
 * clearing the whole store, restoring a broken file from backups or setting it aside, the MAC
 * identity file, the plain file helpers, and a saver process killed mid-write. Each test runs in a
 * sandbox that holds the platform paths, and a log capture lets the tests check the lines the
 * store writes. After a successful save the tests expect the main file and all eleven backups to
 * hold the same text. The helpers parse a file strictly, list member order, wrap typed saves and
 * detect a call that hangs on a lock left held.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_flash.h"
#include "core/tavo_log.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lets a unique_ptr own a parsed cJSON tree and free it with cJSON_Delete.
struct JsonDeleter {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The file as a JSON object, or null when it is not one (trailing bytes count as broken).
Json parse_file(const std::string &path) {
    std::string text = testkit::read_file(path);
    // Passing 1 as the last argument makes cJSON require the text to end right after the value, so
    // a good object followed by more bytes is rejected.
    Json j(cJSON_ParseWithOpts(text.c_str(), nullptr, 1));
    // Arrays and scalars parse, but they are not a store, so they count as broken too.
    if (!j || !cJSON_IsObject(j.get())) return nullptr;
    return j;
}

std::vector<std::string> member_names(const cJSON *obj) {
    std::vector<std::string> out;
    // Follows the child list in file order, which the tests compare to check where saves place
    // members.
    for (const cJSON *c = obj->child; c; c = c->next) out.push_back(c->string);
    return out;
}

// Numbers are saved from a 4-byte int32_t, the width most tests load back.
int save_num(const char *key, int32_t v) {
    return tavo_info_save(key, &v, sizeof v, TYPE_NUMBER);
}
int save_text(const char *key, const std::string &v) {
    // The size counts the terminating NUL, so a 16-character text takes 17 bytes.
    return tavo_info_save(key, v.c_str(), int(v.size() + 1), TYPE_STRING);
}

// Runs `fn` on another thread and reports whether it finished: a lock left held makes it hang.
bool completes(std::function<void()> fn) {
    // The flag is shared with the thread so that it stays valid if fn hangs and the detached
    // thread outlives this call.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done, fn] {
        fn();
        done->store(true);
    }).detach();
    // Ten seconds without finishing is taken as a hang.
    return testkit::eventually([&] { return done->load(); }, 10s);
}

class Flash : public ::testing::Test {
  protected:
    Flash() { tavo_log_level_set(TAVO_LOG_INFO); }  // the level start-up sets
    std::string data(const std::string &name) const {
        // Data files live under the sandbox copy of the platform data directory.
        return sb.path("/data/homeassistant/data/" + name);
    }
    std::string params() const { return data("tavo_params.json"); }
    std::string bk(int i) const { return data("params_file_bk_" + std::to_string(i)); }
    std::string etc_bk() const { return sb.path("/usr/local/etc/tavo_params_bk.json"); }
    // Ten numbered backups plus the one under /usr/local/etc make eleven paths in all.
    std::vector<std::string> all_backups() const {
        std::vector<std::string> v;
        for (int i = 0; i < 10; ++i) v.push_back(bk(i));
        v.push_back(etc_bk());
        return v;
    }

    testkit::Sandbox sb;
    testkit::LogCapture cap;
};

// A valid store in the tab-indented layout that cJSON prints, used as the intact backup and as the
// known-good file.
const std::string kGood =
    "{\n\t\"t\":\t\"params\",\n\t\"homeId\":\t5,\n\t\"city\":\t\"Hangzhou\",\n"
    "\t\"ts\":\t1700000000\n}";

}  // namespace

TEST_F(Flash, RoundTripOfTextAndNumberKeys) {
    EXPECT_EQ(tavo_params_config_file_comfirm(), 0);  // a missing file is created empty
    ASSERT_TRUE(fs::exists(params()));
    EXPECT_EQ(fs::file_size(params()), 0u);

    // The first save onto the empty file logs first use and gives the members t, the saved key and
    // ts, in that order.
    ASSERT_EQ(save_num("homeId", 5), 0);
    EXPECT_TRUE(cap.contains("first-time use the parameter file"));
    Json j = parse_file(params());
    ASSERT_TRUE(j);
    EXPECT_EQ(member_names(j.get()), (std::vector<std::string>{"t", "homeId", "ts"}));
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "t")->valuestring, "params");
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "homeId")->valuedouble, 5);
    // The stored text keeps the printed layout, with each member on its own line and a tab after
    // the colon.
    EXPECT_NE(testkit::read_file(params()).find("\n\t\"homeId\":\t5,\n"), std::string::npos);
    // Every save copies its result to all eleven backups.
    for (const auto &b : all_backups())
        EXPECT_EQ(testkit::read_file(b), testkit::read_file(params())) << b;

    uint16_t disport = 8080, nluport = 9090;
    uint32_t gnetid = 3000000000u;
    int32_t home = -7;
    // Ports are saved from 2-byte values and GnetID from 4 bytes above the int32 range, so widths
    // and values other than the helper's int32 are covered.
    ASSERT_EQ(tavo_info_save("disport", &disport, 2, TYPE_NUMBER), 0);
    ASSERT_EQ(tavo_info_save("nluport", &nluport, 2, TYPE_NUMBER), 0);
    ASSERT_EQ(tavo_info_save("GnetID", &gnetid, 4, TYPE_NUMBER), 0);
    ASSERT_EQ(save_num("homeId", home), 0);
    ASSERT_EQ(save_text("randomkey", "Ab3dEf6hIj9kLm0p"), 0);

    // Ports sit next to each other as in the identity record: each load fills its own 16 bits.
    struct {
        uint16_t disport, nluport;
        int32_t homeId;
        uint32_t GnetID;
        char key[17];
        // guard sits right after key, so a text load writing more than 17 bytes would overwrite
        // it.
        char guard;
    } rec;
    std::memset(&rec, 0, sizeof rec);
    rec.guard = 'G';
    // nluport is loaded before disport, so if the disport load wrote more than 2 bytes it would
    // clobber the nluport value already in place.
    EXPECT_EQ(tavo_info_load("nluport", &rec.nluport, sizeof rec.nluport, TYPE_NUMBER), 0);
    EXPECT_EQ(tavo_info_load("disport", &rec.disport, sizeof rec.disport, TYPE_NUMBER), 0);
    EXPECT_EQ(tavo_info_load("homeId", &rec.homeId, sizeof rec.homeId, TYPE_NUMBER), 0);
    EXPECT_EQ(tavo_info_load("GnetID", &rec.GnetID, sizeof rec.GnetID, TYPE_NUMBER), 0);
    EXPECT_EQ(tavo_info_load("randomkey", rec.key, sizeof rec.key, TYPE_STRING), 0);
    EXPECT_EQ(rec.disport, 8080);
    EXPECT_EQ(rec.nluport, 9090);
    EXPECT_EQ(rec.homeId, -7);
    EXPECT_EQ(rec.GnetID, 3000000000u);
    EXPECT_STREQ(rec.key, "Ab3dEf6hIj9kLm0p");
    EXPECT_EQ(rec.guard, 'G');

    // A missing key returns -1 and logs a warning tagged with the function name.
    EXPECT_EQ(tavo_info_load("nokey", rec.key, sizeof rec.key, TYPE_STRING), -1);
    EXPECT_TRUE(cap.contains("[W][tavo_info_load]"));
    EXPECT_TRUE(cap.contains("nokey key is not exist in tavo_params.json"));
}

TEST_F(Flash, ReplacedKeyMovesToTheEndAndAnotherKindReplacesToo) {
    ASSERT_EQ(save_text("a", "1"), 0);
    ASSERT_EQ(save_text("b", "2"), 0);
    // Saving a key that already exists removes it and appends it again, so the order goes t,a,ts,
    // then t,a,ts,b, then t,ts,b,a, while ts stays where the first save put it.
    ASSERT_EQ(save_text("a", "3"), 0);
    Json j = parse_file(params());
    ASSERT_TRUE(j);
    EXPECT_EQ(member_names(j.get()), (std::vector<std::string>{"t", "ts", "b", "a"}));
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "a")->valuestring, "3");

    // A number saved over a text member must not be reported as saved and then lost.
    ASSERT_EQ(save_text("homeId", "x"), 0);
    ASSERT_EQ(save_num("homeId", 42), 0);
    int32_t v = 0;
    EXPECT_EQ(tavo_info_load("homeId", &v, sizeof v, TYPE_NUMBER), 0);
    EXPECT_EQ(v, 42);
}

// The file and backups 0 to 2 are broken in different ways; backup 3 is intact.
TEST_F(Flash, BrokenFileIsRestoredFromTheFirstIntactBackup) {
    struct Case {
        const char *name;
        std::string text;
        const char *why;  // the start-up check's reason line
    };
    // Each case breaks the main file a different way. The oversized one is valid JSON, yet its
    // length alone makes the check report it as not JSON, and the array parses but is not an
    // object.
    const std::vector<Case> cases = {
        {"empty", "", "fStat.st_size == 0"},
        {"truncated", kGood.substr(0, 30), "It's not json type"},
        {"not json", "homeId=5", "It's not json type"},
        {"oversized", "{\"pad\":\"" + std::string(2100, 'x') + "\"}", "It's not json type"},
        {"array", "[1,2]", "It's not json type"},
        {"trailing bytes", kGood + "}garbage", "It's not json type"},
    };
    // Backups 0 to 2 are empty, not JSON and cut short, so a restore must skip them and take
    // backup 3. The capture is cleared so that only this pass's lines are checked.
    auto setup = [&](const std::string &file_text) {
        testkit::write_file(params(), file_text);
        testkit::write_file(bk(0), "");
        testkit::write_file(bk(1), "not json");
        testkit::write_file(bk(2), kGood.substr(0, 40));
        testkit::write_file(bk(3), kGood);
        cap.clear();
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setup(c.text);
        // First path: the start-up check logs the reason and copies backup 3 over the file byte
        // for byte.
        EXPECT_EQ(tavo_params_config_file_comfirm(), 0);
        EXPECT_TRUE(cap.contains("file is error ,cover it by backup file!"));
        EXPECT_TRUE(cap.contains(std::string("]: ") + c.why));
        EXPECT_TRUE(cap.contains("the file " + bk(3) + " is right!"));
        EXPECT_EQ(testkit::read_file(params()), kGood);

        setup(c.text);
        // Second path: a save restores by copying backup 3 with cp and then adds its member, after
        // which every backup parses.
        ASSERT_EQ(save_text("ssid", "home-net"), 0);
        EXPECT_TRUE(cap.contains("Non-legitimate file, possibly corrupted or first-time use"));
        EXPECT_TRUE(cap.contains("cp  " + bk(3) + " " + params()));
        Json j = parse_file(params());
        ASSERT_TRUE(j);
        EXPECT_EQ(cJSON_GetObjectItem(j.get(), "homeId")->valuedouble, 5);
        EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "city")->valuestring, "Hangzhou");
        EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "ssid")->valuestring, "home-net");
        EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "t")->valuestring, "params");
        for (const auto &b : all_backups()) EXPECT_TRUE(parse_file(b)) << b;

        // A reader meeting a broken text restores it too, instead of reporting the key missing.
        if (!c.text.empty()) {
            setup(c.text);
            char city[64] = {};
            EXPECT_EQ(tavo_info_load("city", city, sizeof city, TYPE_STRING), 0);
            EXPECT_STREQ(city, "Hangzhou");
        }
    }
}

// With the file and every backup broken, whichever touches the file first (the start-up check, a
// save or a load) moves it aside once and the store starts afresh: saves work again.
TEST_F(Flash, BrokenFileWithoutAnIntactBackupIsSetAsideAndTheStoreStartsAfresh) {
    // The text is cut off inside a member name, so neither it nor the garbage written to every
    // backup parses.
    const std::string broken = "{\n\t\"t\":\t\"params\",\n\t\"homeId\":\t5,\n\t\"ci";
    // Destination for the load case, which the lambda captures by reference.
    char v[8];
    struct Case {
        const char *name;
        std::function<int()> first;
        int want;
    };
    // Each case lets a different call meet the broken file first. The load returns -1 because the
    // fresh store has no ssid yet.
    const std::vector<Case> cases = {
        {"start-up check", [] { return tavo_params_config_file_comfirm(); }, 0},
        {"save", [] { return save_text("ssid", "net"); }, 0},
        {"load", [&] { return tavo_info_load("ssid", v, sizeof v, TYPE_STRING); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set-aside files left by the previous case are removed, so exactly one is counted per
        // case.
        for (const auto &entry : fs::directory_iterator(data("")))
            if (entry.path().filename().string().find(".broken-") != std::string::npos)
                fs::remove(entry.path());
        testkit::write_file(params(), broken);
        for (const auto &b : all_backups()) testkit::write_file(b, "garbage");
        cap.clear();

        EXPECT_EQ(c.first(), c.want);
        // The saves after the first call must work whichever call set the file aside.
        ASSERT_EQ(save_text("ssid", "net"), 0);
        ASSERT_EQ(save_text("city", "Hangzhou"), 0);

        // kept for inspection under a time-stamped name, with one E line
        std::vector<std::string> aside;
        for (const auto &entry : fs::directory_iterator(data("")))
            if (entry.path().filename().string().find(".broken-") != std::string::npos)
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        // The name is the store file name, then .broken-, then a time stamp of eight digits, a
        // dash and six digits.
        EXPECT_TRUE(std::regex_match(fs::path(aside[0]).filename().string(),
                                     std::regex(R"(tavo_params\.json\.broken-\d{8}-\d{6})")))
            << aside[0];
        EXPECT_EQ(testkit::read_file(aside[0]), broken);
        // Exactly one error line is written, even though three calls touched the store.
        EXPECT_EQ(cap.count("[E]["), 1) << cap.text();
        EXPECT_TRUE(cap.contains("moved aside to " + aside[0]));

        Json j = parse_file(params());
        ASSERT_TRUE(j);
        // The fresh store starts with the first ssid save, which gives t, ssid and ts, and city is
        // appended after them.
        EXPECT_EQ(member_names(j.get()), (std::vector<std::string>{"t", "ssid", "ts", "city"}));
        for (const auto &b : all_backups()) EXPECT_TRUE(parse_file(b)) << b;
        EXPECT_EQ(tavo_info_load("ssid", v, sizeof v, TYPE_STRING), 0);
        EXPECT_STREQ(v, "net");
    }
}

TEST_F(Flash, OversizedSaveIsRefusedAndTheOldContentStays) {
    const std::string big(1900, 'a');
    // 1900 characters still fit under the store's size limit.
    ASSERT_EQ(save_text("big", big), 0);
    const std::string before = testkit::read_file(params());
    // Another 200 characters would push the text over the limit, so the save is refused and the
    // file and every backup keep their earlier text.
    EXPECT_EQ(save_text("more", std::string(200, 'b')), -1);
    EXPECT_TRUE(cap.contains("more key save refused"));
    EXPECT_EQ(testkit::read_file(params()), before);
    for (const auto &b : all_backups()) EXPECT_EQ(testkit::read_file(b), before) << b;
    // A 2048-byte buffer holds the 1900 characters plus the NUL.
    std::vector<char> out(2048);
    EXPECT_EQ(tavo_info_load("big", out.data(), int(out.size()), TYPE_STRING), 0);
    EXPECT_EQ(std::string(out.data()), big);
}

TEST_F(Flash, MembersOfTheWrongKindAreBoundedAndNeverDropped) {
    // The members' JSON types differ from what callers ask for, and some numbers lie outside the
    // 16-bit range.
    testkit::write_file(params(),
                        "{\"t\":\"params\",\"homeId\":\"abc\",\"disport\":\"80801\",\"ssid\":5,"
                        "\"flag\":true,\"bigport\":70000,\"neg\":-1}");
    // A text member is copied as text whatever the caller asks for, when it fits.
    int32_t home = 0;
    EXPECT_EQ(tavo_info_load("homeId", &home, sizeof home, TYPE_NUMBER), 0);
    // "abc" plus its NUL is exactly 4 bytes, so it fits the int32_t and is copied as text.
    EXPECT_EQ(std::memcmp(&home, "abc", 4), 0);

    uint16_t ports[2] = {1, 2};
    // "80801" is 5 characters, more than a 2-byte destination holds, so the load is refused.
    EXPECT_EQ(tavo_info_load("disport", &ports[0], 2, TYPE_NUMBER), -1);
    EXPECT_TRUE(cap.contains("disport key value has 5 characters"));
    // 70000 exceeds 16 bits, so a 2-byte load is refused, and both array elements keeping their
    // values shows nothing was written.
    EXPECT_EQ(tavo_info_load("bigport", &ports[0], 2, TYPE_NUMBER), -1);
    EXPECT_TRUE(cap.contains("bigport key number 70000 does not fit 2 bytes"));
    EXPECT_EQ(ports[0], 1);
    EXPECT_EQ(ports[1], 2);
    int32_t wide = 0;
    // The same member fits in 4 bytes, and -1 keeps its sign.
    EXPECT_EQ(tavo_info_load("bigport", &wide, 4, TYPE_NUMBER), 0);
    EXPECT_EQ(wide, 70000);
    EXPECT_EQ(tavo_info_load("neg", &wide, 4, TYPE_NUMBER), 0);
    EXPECT_EQ(wide, -1);

    // A number member fills 4 bytes of a text destination and nothing beyond.
    char ssid[8];
    std::memset(ssid, 'Z', sizeof ssid);
    // ssid holds the number 5 and fills only the first 4 bytes, so ssid[4] keeping its Z shows
    // nothing was written beyond them.
    EXPECT_EQ(tavo_info_load("ssid", ssid, sizeof ssid, TYPE_STRING), 0);
    EXPECT_EQ(ssid[0], 5);
    EXPECT_EQ(ssid[4], 'Z');
    char odd[3] = {'Z', 'Z', 'Z'};
    // A 3-byte number destination is refused outright and left untouched.
    EXPECT_EQ(tavo_info_load("bigport", odd, sizeof odd, TYPE_NUMBER), -1);
    EXPECT_EQ(odd[2], 'Z');

    bool flag = false;
    EXPECT_EQ(tavo_info_load("flag", &flag, sizeof flag, TYPE_NUMBER), 0);
    EXPECT_FALSE(flag);

    // A later save rewrites the file yet keeps every member of the wrong kind.
    ASSERT_EQ(save_text("city", "x"), 0);
    Json j = parse_file(params());
    ASSERT_TRUE(j);
    for (const char *k : {"homeId", "disport", "ssid", "flag", "bigport", "neg", "city"})
        EXPECT_TRUE(cJSON_GetObjectItem(j.get(), k)) << k;
}

TEST_F(Flash, TextLongerThanTheDestinationIsRefused) {
    // 16 characters need 17 bytes with the NUL.
    ASSERT_EQ(save_text("homeKey", "0123456789abcdef"), 0);
    char small[16];
    std::memset(small, 'Z', sizeof small);
    // A 16-byte destination holds at most 15 characters, so the load is refused and the buffer is
    // left all Z.
    EXPECT_EQ(tavo_info_load("homeKey", small, sizeof small, TYPE_STRING), -1);
    EXPECT_TRUE(cap.contains("homeKey key value has 16 characters, the destination holds 15"));
    EXPECT_EQ(std::string(small, sizeof small), std::string(16, 'Z'));
    char fits[17];
    // 17 bytes is the exact fit.
    EXPECT_EQ(tavo_info_load("homeKey", fits, sizeof fits, TYPE_STRING), 0);
    EXPECT_STREQ(fits, "0123456789abcdef");
}

TEST_F(Flash, MacFileIsCreatedOnceAndNeverRewritten) {
    const std::string mac = data("MACFile.config");
    struct Case {
        const char *name;
        std::optional<std::string> content;
        bool recreated;
    };
    // Missing and empty files are recreated, and any other content, even 15 or 17 characters, is
    // kept as it is.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, true},
        {"empty", std::string(), true},
        {"valid", std::string("025441564f010042"), false},
        {"15 characters", std::string("025441564f01004"), false},
        {"17 characters", std::string("025441564f0100421"), false},
    };
    // A created file is a fixed prefix followed by four digits.
    const std::regex created("025441564f01[0-9]{4}");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(mac);
        if (c.content) testkit::write_file(mac, *c.content);
        cap.clear();
        EXPECT_EQ(tavo_mac_file_verify(), 0);
        // read_file here is the store's own helper, not testkit's.
        std::string now = read_file(mac.c_str());
        if (c.recreated) {
            EXPECT_TRUE(std::regex_match(now, created)) << now;
            EXPECT_TRUE(cap.contains("create mac file successfully,the  host mac is " + now));
        } else {
            // the identity reader sees exactly what is stored and judges the length itself
            EXPECT_EQ(now, *c.content);
        }
    }

    // A missing data directory is made first.
    fs::remove_all(data(""));
    cap.clear();
    // flash_init must recreate the data directory, the MAC file and the params file.
    EXPECT_EQ(tavo_flash_init(), 0);
    EXPECT_TRUE(cap.contains("haven't " + data("") + " file,create now!"));
    EXPECT_TRUE(std::regex_match(read_file(mac.c_str()), created));
    EXPECT_TRUE(fs::exists(params()));

    // A wired MAC that cannot be read leaves no identity behind.
    fs::remove(mac);
    // The sandbox environment file gives a MAC that cannot be read, so verify fails and leaves the
    // MAC file empty or absent.
    testkit::write_file(sb.path("/var/sandbox.env"), "SANDBOX_MAC=zz\n");
    EXPECT_EQ(tavo_mac_file_verify(), -1);
    EXPECT_TRUE(cap.contains("get mac  failed!!!!!!!!!!!!!!!!!!"));
    EXPECT_EQ(read_file(mac.c_str()), "");
}

TEST_F(Flash, ClearRemovesTheStoreAndStartsAFreshOneThroughTheResetHook) {
    ASSERT_EQ(tavo_mac_file_verify(), 0);
    const std::string mac = testkit::read_file(data("MACFile.config"));
    ASSERT_EQ(save_num("homeId", 5), 0);
    // Files in the data, restore, backup and configs directories that clear is expected to delete.
    const std::vector<std::string> doomed = {data("configStatus_1"),
                                             data("temp/t"),
                                             data("host.rdb"),
                                             data("appendonlydir/a.aof"),
                                             data("mosquitto.db"),
                                             sb.path("/home/root/restore/r"),
                                             sb.path("/home/root/backup/b"),
                                             sb.path("/data/homeassistant/configs/mqtt_passwd")};
    for (const auto &f : doomed) testkit::write_file(f, "x");

    // It starts as true, so a hook that never runs fails the check below.
    bool hook_saw_store = true;
    tavo_info_set_reset_hook([&] {
        // The hook must run after the store and its backups are gone, and the save inside it
        // starts the fresh store.
        hook_saw_store = fs::exists(params()) || fs::exists(bk(0)) || fs::exists(etc_bk());
        save_text("randomkey", "NEWKEY0123456789");
    });
    EXPECT_EQ(tavo_info_clear(), 0);
    tavo_info_set_reset_hook(nullptr);

    EXPECT_FALSE(hook_saw_store);
    for (const auto &f : doomed) EXPECT_FALSE(fs::exists(f)) << f;
    // The MAC file survives a clear unchanged.
    EXPECT_EQ(testkit::read_file(data("MACFile.config")), mac);
    Json j = parse_file(params());
    ASSERT_TRUE(j);
    EXPECT_EQ(member_names(j.get()), (std::vector<std::string>{"t", "randomkey", "ts"}));
    for (const auto &b : all_backups())
        EXPECT_EQ(testkit::read_file(b), testkit::read_file(params()));
    // sb.calls() lists the commands the store issued, and clear must stop both mosquitto and
    // redis.
    EXPECT_NE(sb.calls().find("systemctl stop mosquitto\n"), std::string::npos);
    EXPECT_NE(sb.calls().find("systemctl stop redis\n"), std::string::npos);
    EXPECT_TRUE(cap.contains("system(rm -r '" + params() + "')"));
}

TEST_F(Flash, EraseRemovesOneKeyAndKeepsTheFileIntact) {
    ASSERT_EQ(save_text("long", std::string(300, 'l')), 0);
    ASSERT_EQ(save_num("homeId", 5), 0);
    // Erasing a 300-character member makes the text much shorter, and the file must still parse
    // afterwards.
    ASSERT_EQ(tavo_info_erase("long"), 0);
    Json j = parse_file(params());  // shorter text, nothing of the old tail left behind
    ASSERT_TRUE(j);
    EXPECT_FALSE(cJSON_GetObjectItem(j.get(), "long"));
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "homeId")->valuedouble, 5);
    // A backup restored later must not bring the erased key back.
    EXPECT_EQ(testkit::read_file(bk(0)), testkit::read_file(params()));

    // Erasing a key that is not there still returns 0 and only logs it.
    EXPECT_EQ(tavo_info_erase("long"), 0);
    EXPECT_TRUE(cap.contains("long key is not exist in tavo_params.json"));
    fs::remove(params());
    // With no file at all, erase returns -1.
    EXPECT_EQ(tavo_info_erase("homeId"), -1);
    EXPECT_TRUE(cap.contains("tavo_params.json is not exist!"));
}

TEST_F(Flash, LockIsReleasedAfterEveryErrorPath) {
    char buf[4];
    uint8_t narrow = 0;
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::function<int()> call;
        // Every case expects -1 unless it says otherwise.
        int want = -1;
    };
    // Returns a prepare step that writes t into the store file. this and t are captured by value
    // so the step outlives the call to file.
    auto file = [&](const std::string &t) {
        return [this, t] { testkit::write_file(params(), t); };
    };
    // The cases cover argument checks, size checks and broken or empty files for load, save, erase
    // and backup. A save onto a broken file returns 0 because the store recovers and then saves.
    const std::vector<Case> cases = {
        {"load null key", file(kGood),
         [&] { return tavo_info_load(nullptr, buf, 4, TYPE_STRING); }},
        {"load missing key", file(kGood),
         [&] { return tavo_info_load("no", buf, 4, TYPE_STRING); }},
        {"load short destination", file(kGood),
         [&] { return tavo_info_load("city", buf, 4, TYPE_STRING); }},
        {"load narrow number", file(kGood),
         [&] { return tavo_info_load("homeId", &narrow, 1, TYPE_NUMBER); }},
        {"load empty file", file(""), [&] { return tavo_info_load("city", buf, 4, TYPE_STRING); }},
        {"load broken file", file("{"),
         [&] { return tavo_info_load("city", buf, 4, TYPE_STRING); }},
        {"save null value", file(kGood),
         [&] { return tavo_info_save("k", nullptr, 4, TYPE_STRING); }},
        {"save bad width", file(kGood), [&] { return tavo_info_save("k", buf, 3, TYPE_NUMBER); }},
        {"save oversized", file(kGood), [&] { return save_text("k", std::string(2100, 'k')); }},
        {"save broken file", file("{"), [&] { return save_text("k", "v"); }, 0},
        {"erase null key", file(kGood), [&] { return tavo_info_erase(nullptr); }},
        {"erase broken file", file("{"), [&] { return tavo_info_erase("city"); }},
        {"erase empty file", file(""), [&] { return tavo_info_erase("city"); }},
        {"backup broken file", file("{"), [&] { return tavo_info_backup(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(c.call(), c.want);
        // After each failing call the file is reset, and a load on another thread must finish,
        // which it cannot if the failing path left the store's lock held.
        testkit::write_file(params(), kGood);
        int32_t home = 0;
        ASSERT_TRUE(completes([&home] { tavo_info_load("homeId", &home, 4, TYPE_NUMBER); }));
        EXPECT_EQ(home, 5);
    }
}

// A write the file system refuses (here: beyond the process's file size limit, as a full disk
// would) is reported with the system's reason, and the stored text stays as it was.
TEST_F(Flash, FailedWritesNameTheSystemsReason) {
    ASSERT_EQ(save_text("city", "Hangzhou"), 0);
    const std::string before = testkit::read_file(params());
    // Ignoring SIGXFSZ makes a write past the size limit fail with EFBIG instead of killing the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {
    }, tiny{16, 16};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit drops to 16 bytes. Keeping the old hard limit lets the old soft limit be
    // set back.
    tiny.rlim_max = old.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const int saved = save_text("ssid", "home-net");
    const int erased = tavo_info_erase("city");
    // save_file takes a platform path, which lands in the sandbox as data("note").
    const int written = save_file("/data/homeassistant/data/note", std::string(64, 'n').c_str());
    // The limit is restored before any check, so failure messages and later tests write under the
    // normal limit.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(saved, -1);
    EXPECT_EQ(erased, -1);
    EXPECT_EQ(written, -1);
    // Each log line carries the system's text for EFBIG in parentheses.
    EXPECT_TRUE(cap.contains("ssid key save is fail! (File too large)")) << cap.text();
    EXPECT_TRUE(cap.contains("city key save is fail! (File too large)"));
    EXPECT_TRUE(cap.contains(data("note") + " file write fail (File too large)"));
    EXPECT_EQ(testkit::read_file(params()), before);
}

TEST_F(Flash, FileHelpers) {
    EXPECT_EQ(save_file(nullptr, "x"), -1);
    EXPECT_TRUE(cap.contains("path is null"));
    EXPECT_EQ(save_file("/data/homeassistant/data/x", nullptr), -1);
    EXPECT_TRUE(cap.contains("data is null"));
    // A file in a missing directory fails at open, and the log gives the system's reason.
    EXPECT_EQ(save_file("/data/homeassistant/nodir/x", "x"), -1);
    EXPECT_TRUE(cap.contains(sb.path("/data/homeassistant/nodir/x") +
                             " file open fail (No such file or directory)"));

    // Platform paths land in the sandbox.
    ASSERT_EQ(save_file("/data/homeassistant/data/note", "hello"), 0);
    EXPECT_TRUE(cap.contains(data("note") + " write 5 bytes"));
    EXPECT_EQ(testkit::read_file(data("note")), "hello");
    EXPECT_EQ(read_file("/data/homeassistant/data/note"), "hello");
    EXPECT_EQ(read_file("/data/homeassistant/data/none"), "");
    EXPECT_EQ(read_file(nullptr), "");

    std::string buf;
    // tavo_file_read returns 1 with content, 0 for an empty file, and -1 for a missing file or a
    // null argument.
    EXPECT_EQ(tavo_file_read("/data/homeassistant/data/note", &buf), 1);
    EXPECT_EQ(buf, "hello");
    EXPECT_TRUE(cap.contains("read return 1 , context:hello"));
    testkit::write_file(data("empty"), "");
    EXPECT_EQ(tavo_file_read("/data/homeassistant/data/empty", &buf), 0);
    EXPECT_EQ(buf, "");
    EXPECT_EQ(tavo_file_read("/data/homeassistant/data/none", &buf), -1);
    EXPECT_TRUE(cap.contains(data("none") + " open failed!"));
    EXPECT_EQ(tavo_file_read(nullptr, &buf), -1);
    EXPECT_TRUE(cap.contains("path or target is NULL"));
}

// A saver process is killed at random moments; after every kill the file must parse and hold
// every save that had completed.
TEST_F(Flash, KilledSaverNeverBreaksTheFileNorLosesACompletedSave) {
    constexpr int kRounds = 30;
    constexpr int kKeys = 40;
    std::map<long, long> expected;  // key index -> last value whose save completed
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 60);
    long completed = 0;
    int killed_mid_run = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;

    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Each round's values start at the round number times a million, so later rounds always
        // report larger values.
        const std::string start = std::to_string(long(round) * 1000000);
        const std::string keys = std::to_string(kKeys);
        // The saver gets the pipe's write end, and each line it writes there is read as one
        // completed save's value.
        const std::string fd = std::to_string(fds[1]);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child keeps only the write end.
            close(fds[0]);
            execl(TAVO_FLASH_SAVER, "flash_saver", start.c_str(), keys.c_str(), fd.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only if exec fails.
            _exit(127);
        }
        // The parent closes its write end so that reads see end of file once the child is dead.
        close(fds[1]);
        std::string reported;
        char chunk[4096];
        // Most rounds wait for a first completed save, so the kill lands in a running save loop
        // even on a slow disk; every fifth round kills at a random moment from the start.
        if (round % 5 != 0) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 10000) > 0) {
                ssize_t n = read(fds[0], chunk, sizeof chunk);
                if (n > 0) reported.append(chunk, size_t(n));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A saver that ended on its own would mean the kill came after its run was over.
        ASSERT_TRUE(WIFSIGNALED(status)) << "saver ended by itself, status " << status;

        // Drains the remaining reports. Only newline-terminated lines are counted, so a line cut
        // off by the kill is ignored.
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) reported.append(chunk, n);
        close(fds[0]);
        size_t lines = 0;
        for (size_t pos = 0, nl; (nl = reported.find('\n', pos)) != std::string::npos;
             pos = nl + 1, ++lines) {
            long v = std::stol(reported.substr(pos, nl - pos));
            // Value v is checked under key_<v mod 40>: for example, 2000043 from round 2 maps to
            // key_3. The map keeps the largest reported value for each key.
            expected[v % kKeys] = std::max(expected[v % kKeys], v);
        }
        completed += long(lines);
        if (lines > 0) ++killed_mid_run;

        // A round killed before any save may leave no file yet, which is not a failure.
        if (expected.empty() && !fs::exists(params())) continue;
        Json j = parse_file(params());
        ASSERT_TRUE(j) << testkit::read_file(params());
        for (const auto &[k, v] : expected) {
            const cJSON *item = cJSON_GetObjectItem(j.get(), ("key_" + std::to_string(k)).c_str());
            ASSERT_TRUE(item) << "key_" << k;
            // GE rather than EQ, because a later save may have reached the file without its report
            // being read.
            EXPECT_GE(item->valuedouble, double(v)) << "key_" << k;
        }
        // Some backups may not exist yet, and any that do must parse.
        for (const auto &b : all_backups()) {
            if (!fs::exists(b)) continue;
            EXPECT_TRUE(parse_file(b)) << b << ": " << testkit::read_file(b);
        }
    }
    EXPECT_GT(completed, 0);
    std::printf("[ figures  ] %ld completed saves, %d of %d kills after at least one save\n",
                completed, killed_mid_run, kRounds);
}
