/*
 * Tests the plug-in library update path: topic parsing, subscription passes driven by number
 * lists, the bounded receive queue, the extension check against the home MAC and hardware version,
 * and the install of library archives and host bundles fetched over TLS from a simulated server.
 * The fixture sets the product identity and home MAC and resets the module. It installs hooks that
 * record local and cloud subscriptions, given-up mids and requested waits instead of acting on
 * them. Announcements are JSON encrypted with the default key and passed to the handler under a
 * firmware topic. Archives come from a Python tarfile script, so member names, links and sizes can
 * be chosen freely; each test then checks the installed library text, the registry and the log.
 */
#include "http/tavo_so_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "device/tavo_so_config.h"
#include "testkit/http_sim.h"
#include "testkit/testkit.h"

namespace {

// Same value as the product's mid set in SetUp, so an announcement on it concerns the host itself.
constexpr const char *kHostMid = "47553";
// Set as the product's MAC; the extension cases match their MAC lists against it.
constexpr const char *kHomeMac = "001AB60400000007";

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Null when the text is not JSON; the pointer frees the tree when it goes out of scope.
json_ptr parse(const std::string &s) {
    return json_ptr(cJSON_Parse(s.c_str()), cJSON_Delete);
}

// One member of a test archive: a file with `data`, a file copied from the path `data`, or a
// symbolic link to `data`.
struct Member {
    std::string name;
    std::string data;
    char kind = 'f';  // 'f' text, 'F' from a file, 'l' link
};

// Writes a gzip tar archive with exactly these members (names kept as given, "../" included).
void make_tar(const std::string &out, const std::vector<Member> &members) {
    // The spec and the script go in a temporary folder; only the archive is written to `out`.
    testkit::TempDir tmp;
    json_ptr spec(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(spec.get(), "out", out.c_str());
    cJSON *arr = cJSON_AddArrayToObject(spec.get(), "members");
    for (const auto &m : members) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", m.name.c_str());
        cJSON_AddStringToObject(o, "data", m.data.c_str());
        cJSON_AddStringToObject(o, "kind", std::string(1, m.kind).c_str());
        cJSON_AddItemToArray(arr, o);
    }
    // cJSON_Print allocates the text, which is freed once it has been written.
    char *text = cJSON_Print(spec.get());
    testkit::write_file(tmp.file("spec.json"), text);
    cJSON_free(text);
    // Links are added with no body. Other members get mode 0755 and their bytes as given. Names
    // pass through tarfile untouched, so absolute and "../" names reach the archive.
    testkit::write_file(tmp.file("mk.py"), R"(import io, json, sys, tarfile
spec = json.load(open(sys.argv[1]))
with tarfile.open(spec["out"], "w:gz") as t:
    for m in spec["members"]:
        ti = tarfile.TarInfo(m["name"])
        if m["kind"] == "l":
            ti.type = tarfile.SYMTYPE
            ti.linkname = m["data"]
            t.addfile(ti)
            continue
        data = open(m["data"], "rb").read() if m["kind"] == "F" else m["data"].encode()
        ti.size = len(data)
        ti.mode = 0o755
        t.addfile(ti, io.BytesIO(data))
)");
    // Paths are quoted for the shell. A failed ASSERT here returns only from this helper; the
    // calling test goes on.
    std::string cmd = "python3 '" + tmp.file("mk.py") + "' '" + tmp.file("spec.json") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

std::string md5_of(const std::string &path) {
    auto m = md5_compute_file_string(path.c_str());
    // Gives an empty text when the digest cannot be computed.
    return m ? *m : "";
}

class SoServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
        tavo_log_level_set(TAVO_LOG_INFO);
        ASSERT_EQ(tavo_flash_init(), 0);
        tavo_dev_info_t info{};
        std::snprintf(info.hid, sizeof info.hid, "%s", "480215093316+QXR20K7V1.109.img");
        std::snprintf(info.default_key, sizeof info.default_key, "%s", TAVO_DEFAULT_KEY);
        std::snprintf(info.mid_str, sizeof info.mid_str, "%s", kHostMid);
        ASSERT_EQ(product_set_info(&info), 0);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        // Clears the module state left by earlier tests.
        so_server_detail::reset();
        so_server_hooks h;
        // Returns `local_result`, so a test can make local subscriptions fail on demand.
        h.local_subscribe = [this](const std::vector<std::string> &t) {
            std::lock_guard lk(mu);
            local.insert(local.end(), t.begin(), t.end());
            return local_result;
        };
        h.cloud_subscribe = [this](const std::vector<std::string> &t) {
            std::lock_guard lk(mu);
            cloud.insert(cloud.end(), t.begin(), t.end());
            return 0;
        };
        h.failed = [this](const std::string &mid) {
            std::lock_guard lk(mu);
            given_up.push_back(mid);
        };
        // Records each wait instead of sleeping, so retry delays are checked without time passing.
        h.sleep = [this](unsigned s) {
            std::lock_guard lk(mu);
            waits.push_back(s);
        };
        so_server_hooks_set(h);
        // The simulated server presents this certificate; pointing TAVO_CA_FILE at the test CA
        // lets the client accept it.
        ASSERT_TRUE(ca.issue("so", &cert, &key));
        setenv("TAVO_CA_FILE", ca.cert().c_str(), 1);
    }
    void TearDown() override {
        // Cleared so that hooks capturing this fixture, and the server address, do not reach the
        // next test.
        so_server_hooks_set({});
        unsetenv("TAVO_CA_FILE");
        unsetenv("TAVO_SO_SERVER");
    }
    // The plug-in server over TLS, configured as the one archives must come from.
    void serve(const std::vector<std::string> &faults = {}) {
        // Replacing `sim` ends the previous server; the new one serves the `files` folder with the
        // given faults.
        sim = std::make_unique<testkit::HttpSim>(files.path(), faults, cert, key);
        // Sets the configured plug-in server; URLs announced for any other scheme or host are
        // refused.
        setenv("TAVO_SO_SERVER", ("https://127.0.0.1:" + std::to_string(sim->port())).c_str(), 1);
    }

    void registry(const std::string &text) {
        // Written, then reloaded, so the module's registry matches the file on disk.
        testkit::write_file(sb.path(TAVO_SO_CONFIG_PATH), text);
        ASSERT_EQ(tavo_so_config_load(), 0);
    }
    std::string reg(const char *mid, const char *key) {
        // The returned item belongs to the caller, hence the deleter. A missing key or a value
        // that is not text gives "".
        auto v = json_ptr(get_jsonValue_from_soConfg(mid, key), cJSON_Delete);
        return cJSON_IsString(v.get()) ? v->valuestring : "";
    }
    std::string lib(const std::string &mid) {
        return sb.path(TAVO_PLUGIN_LIB_DIR) + "lib" + mid + ".so";
    }
    std::string lib_text(const std::string &mid) {
        return testkit::file_exists(lib(mid)) ? testkit::read_file(lib(mid)) : "<none>";
    }
    // A library archive "lib<mid>.tar.gz" in the served folder holding lib<mid>.so with `text`.
    std::string lib_archive(const std::string &mid, const std::string &text) {
        std::string name = "lib" + mid + ".tar.gz";
        // The member inside is named lib<mid>.so, the name an install looks for in the archive.
        make_tar(files.file(name), {{"lib" + mid + ".so", text}});
        return name;
    }
    // The encrypted announcement of `file` (served) on "firmware/<mid>_<code>/<number>".
    int announce(const std::string &mid, const std::string &number, const std::string &version,
                 const std::string &file, const std::string &extension = "",
                 const std::string &digest = "") {
        json_ptr j(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddStringToObject(j.get(), "mid", mid.c_str());
        cJSON_AddStringToObject(j.get(), "code", TAVO_SO_PART_NUMBER);
        cJSON *so = cJSON_AddObjectToObject(j.get(), "so");
        // The digest defaults to the served file's MD5 and travels in the URL's `m` query. A test
        // passes its own digest to force a mismatch or a malformed value.
        std::string m = digest.empty() ? md5_of(files.file(file)) : digest;
        // Starts a fault-free server if the test has not started one.
        if (!sim) serve();
        std::string url = sim->url("/so/" + file + "?m=" + m);
        // Lets a test change the scheme or the host before the URL is announced.
        if (url_edit) url = url_edit(url);
        cJSON_AddStringToObject(so, "fileHttps", url.c_str());
        cJSON_AddStringToObject(so, "version", version.c_str());
        // The extension is added only when it is non-empty, so "" gives an ordinary announcement.
        if (!extension.empty()) cJSON_AddStringToObject(so, "extention", extension.c_str());
        char *text = cJSON_PrintUnformatted(j.get());
        auto wire = tavo_aes_encrypt_str(TAVO_DEFAULT_KEY, text);
        cJSON_free(text);
        std::string topic = "firmware/" + mid + "_" + TAVO_SO_PART_NUMBER + "/" + number;
        // Returns the handler's result, 0 on the accepted paths tested here.
        return mqtt_so_verInfo_handle(topic.c_str(), wire->c_str());
    }
    int numbers(const std::string &mid, const std::string &array) {
        // Uses the same encryption as an announcement, sent on the mid's "number" topic.
        auto wire = tavo_aes_encrypt_str(TAVO_DEFAULT_KEY, array);
        std::string topic = "firmware/" + mid + "_" + TAVO_SO_PART_NUMBER + "/number";
        return mqtt_soFile_verList_handle(topic.c_str(), wire->c_str());
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    testkit::TempDir files;
    std::unique_ptr<testkit::HttpSim> sim;
    testkit::TestCa ca;
    std::string cert, key;
    std::function<std::string(std::string)> url_edit;  // changes the announced URL
    std::mutex mu;
    std::vector<std::string> local, cloud, given_up;
    std::vector<unsigned> waits;
    // 0 makes every local subscription succeed.
    int local_result = 0;
};

// ---------------------------------------------------------------- topics and subscriptions

TEST(SoTopic, FieldsParsedWithTheirBounds) {
    // A valid topic is firmware/<mid>_<part number>/<tail>. The mid has 1 to 15 letters or digits,
    // so 15 pass and 16 fail. The part number must match exactly. The tail is 1 to 9 digits or
    // "number". An extra underscore, an extra slash or a missing segment fails.
    struct Case {
        const char *topic;
        bool ok;
        const char *mid = "", *number = "";
    } cases[] = {
        {"firmware/60001_480215093316/number", true, "60001", "number"},
        {"firmware/60001_480215093316/7", true, "60001", "7"},
        {"firmware/abcDEF012345678_480215093316/123456789", true, "abcDEF012345678", "123456789"},
        {"firmware/abcDEF0123456789_480215093316/1", false},  // mid of 16
        {"firmware/_480215093316/1", false},                  // empty mid
        {"firmware/60.01_480215093316/1", false},             // mid outside [0-9A-Za-z]
        {"firmware/6000/1_480215093316/1", false},
        {"firmware/60001_480215093316/1234567890", false},  // number of 10 digits
        {"firmware/60001_480215093316/-1", false},
        {"firmware/60001_480215093316/1.5", false},
        {"firmware/60001_480215093316/1/x", false},
        {"firmware/60001_480215093316/", false},
        {"firmware/60001_48021_5093316/1", false},
        {"firmware/60001_480215093316", false},
        {"other/60001_480215093316/1", false},
    };
    for (const auto &c : cases) {
        so_topic t;
        // ASSERT, so one wrong verdict stops the loop before its fields are read.
        ASSERT_EQ(so_topic_parse(c.topic, &t), c.ok) << c.topic;
        if (!c.ok) continue;
        EXPECT_EQ(t.mid, c.mid);
        EXPECT_EQ(t.code, TAVO_SO_PART_NUMBER);
        EXPECT_EQ(t.number, c.number);
    }
}

TEST_F(SoServerTest, NumbersOneTwoThenTwoThreeSubscribeEachTopicOnce) {
    // A mid added to the list first gets only its "number" topic; a second pass finds nothing new.
    ASSERT_EQ(so_mqtt_sub_list_add(kHostMid, nullptr), 0);
    const std::string base = std::string("firmware/") + kHostMid + "_480215093316/";
    EXPECT_EQ(so_server_detail::sub_pass(), std::vector<std::string>{base + "number"});
    EXPECT_TRUE(so_server_detail::sub_pass().empty());

    ASSERT_EQ(numbers(kHostMid, "[1,2]"), 0);
    EXPECT_EQ(so_server_detail::sub_pass(), (std::vector<std::string>{base + "1", base + "2"}));
    // Topic 2 is already subscribed, so [2,3] adds only 3.
    ASSERT_EQ(numbers(kHostMid, "[2,3]"), 0);
    EXPECT_EQ(so_server_detail::sub_pass(), std::vector<std::string>{base + "3"});
    EXPECT_TRUE(so_server_detail::sub_pass().empty());
    // Every topic went to both the local and the cloud hook, each exactly once.
    EXPECT_EQ(local,
              (std::vector<std::string>{base + "number", base + "1", base + "2", base + "3"}));
    EXPECT_EQ(cloud, local);

    // Not an array, not decryptable, numbers that are not whole: nothing new to subscribe.
    EXPECT_EQ(numbers(kHostMid, R"({"n":4})"), -1);
    // Text that cannot be decrypted is refused.
    EXPECT_EQ(mqtt_soFile_verList_handle((base + "number").c_str(), "not base64 at all"), -1);
    // The list is accepted, but a fraction, a negative, a text and a value with 13 digits give no
    // topic.
    EXPECT_EQ(numbers(kHostMid, "[4.5,-1,\"5\",1e12]"), 0);
    EXPECT_TRUE(so_server_detail::sub_pass().empty());
    EXPECT_TRUE(log.contains("is not a whole number"));
}

TEST_F(SoServerTest, FailedLocalSubscriptionIsTriedAgainOnTheNextPass) {
    // A failed local subscription is not counted. The pass returns nothing and tries both topics
    // again once local subscribing succeeds.
    local_result = -1;
    ASSERT_EQ(so_mqtt_sub_list_add("60001", nullptr), 0);
    ASSERT_EQ(numbers("60001", "[9]"), 0);
    EXPECT_TRUE(so_server_detail::sub_pass().empty());
    local_result = 0;
    EXPECT_EQ(so_server_detail::sub_pass(),
              (std::vector<std::string>{"firmware/60001_480215093316/number",
                                        "firmware/60001_480215093316/9"}));
    EXPECT_TRUE(so_server_detail::sub_pass().empty());
}

TEST_F(SoServerTest, ReceivedMessagesAreQueuedWithABoundAndRouted) {
    // Sends three more messages than the bound allows; the surplus is dropped, and the full-queue
    // line is logged once rather than per message.
    for (size_t i = 0; i < SO_RX_QUEUE_MAX + 3; ++i)
        local_so_env_receiver("firmware/60001_480215093316/number", "x");
    EXPECT_EQ(so_server_detail::rx_pending(), SO_RX_QUEUE_MAX);
    EXPECT_EQ(log.count("so_server received queue holds"), 1);
    // Empties the queue before the routing part.
    so_server_detail::reset();
    auto wire = tavo_aes_encrypt_str(TAVO_DEFAULT_KEY, "[5]");
    local_so_env_receiver("firmware/60001_480215093316/number", wire->c_str());
    // This payload does not decrypt, so it is logged as invalid and adds no subscription.
    local_so_env_receiver("firmware/60001_480215093316/5", "garbage");
    // Handles one queued message per call and returns false once the queue is empty.
    EXPECT_TRUE(so_server_detail::rx_handle_one());
    EXPECT_TRUE(so_server_detail::rx_handle_one());
    EXPECT_FALSE(so_server_detail::rx_handle_one());
    EXPECT_TRUE(log.contains("so info invalid!"));
    // Handling the number list put both the "number" topic and topic 5 in the subscription list.
    EXPECT_EQ(so_server_detail::sub_pass().size(), 2u);  // "number" and 5
}

// ---------------------------------------------------------------- extension check

TEST(SoExtension, HomeMacAndHardwareVersionLists) {
    // The hardware version passed is "1.109", and "V1.109" matches it. An unsupportMac naming the
    // home MAC refuses even when a support list matches. No matching support list, a non-object
    // and text that is not JSON also refuse.
    struct Case {
        const char *ext;
        int want;
    } cases[] = {
        {R"({"supportMac":["001AB60400000007"]})", 0},
        {R"({"supportMac":["001AB60400000007"],"unsupportMac":["001AB60400000007"]})", -1},
        {R"({"supportVer":["V1.109"]})", 0},
        {R"({"supportVer":["v1.109"],"unsupportMac":["001AB60400000007"]})", -1},
        {R"({"supportVer":["1.108"],"supportMac":["001AB60400000008"]})", -1},
        {R"({})", -1},
        {R"(["001AB60400000007"])", -1},
        {"not json", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(soFile_update_extension_verify(c.ext, kHomeMac, "1.109"), c.want) << c.ext;
    EXPECT_EQ(soFile_update_extension_verify(nullptr, kHomeMac, "1.109"), -1);
}

// ---------------------------------------------------------------- announcements and installs

TEST_F(SoServerTest, NewerLibraryInstalledOthersLeftAlone) {
    // The registry says 1.9.9, and the installed library reads "old build".
    registry(R"({"60001":{"ver":"1.9.9","mapping":"60001","name":"lib60001.so"}})");
    testkit::write_file(lib("60001"), "old build");
    std::string file = lib_archive("60001", "new build");

    struct Step {
        const char *version;
        const char *want_lib, *want_ver, *line;
    } steps[] = {
        {"1.9.9", "old build", "1.9.9", "config version is compare"},
        {"1.2.0", "old build", "1.9.9", "config version keeping "},
        {"2.0.0", "new build", "2.0.0", "update 60001 so version to 2.0.0 successfully!"},
    };
    for (const auto &s : steps) {
        log.clear();
        // Equal and older versions leave the library and the registry alone; only 2.0.0 installs.
        EXPECT_EQ(announce("60001", "3", s.version, file), 0);
        EXPECT_EQ(lib_text("60001"), s.want_lib) << s.version;
        EXPECT_EQ(reg("60001", "ver"), s.want_ver) << s.version;
        EXPECT_TRUE(log.contains(s.line)) << s.version << "\n" << log.text();
    }
    // the registry on disk was written with the new version, its other keys kept
    auto disk = parse(testkit::read_file(sb.path(TAVO_SO_CONFIG_PATH)));
    const cJSON *m = cJSON_GetObjectItem(disk.get(), "60001");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(m, "ver")), "2.0.0");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(m, "name")), "lib60001.so");
    // nothing left behind: the download and the unpacking folders are gone
    EXPECT_FALSE(testkit::file_exists(sb.path(TAVO_SO_DOWNLOAD_DIR) + "/60001.tar.gz"));
    int left = 0;
    // Any folder left over from unpacking would start with "unpack-".
    for (const auto &e : std::filesystem::directory_iterator(sb.path(TAVO_SO_FILE_DIR)))
        left += e.path().filename().string().rfind("unpack-", 0) == 0;
    EXPECT_EQ(left, 0);
}

TEST_F(SoServerTest, UnreadableOrMissingRegistryVersionCountsAsAbsent) {
    // A version of two parts, a number instead of a text, and no entry at all each count as no
    // version, so 1.0.0 installs over them.
    for (const char *reg_text : {R"({"60001":{"ver":"1.2"}})", R"({"60001":{"ver":7}})", "{}"}) {
        registry(reg_text);
        std::string file = lib_archive("60001", std::string("build for ") + reg_text);
        EXPECT_EQ(announce("60001", "3", "1.0.0", file), 0);
        EXPECT_EQ(lib_text("60001"), std::string("build for ") + reg_text);
        EXPECT_EQ(reg("60001", "ver"), "1.0.0") << reg_text;
    }
}

TEST_F(SoServerTest, RefusedDownloadsAndArchivesLeaveEverythingAsItWas) {
    // Each case starts from this registry and an installed library, and must leave both unchanged.
    const std::string before = R"({"60001":{"ver":"1.0.0"}})";
    struct Case {
        const char *what;
        std::vector<Member> members;
        std::string digest;  // "" = the archive's own
        const char *line;
    } cases[] = {
        {"digest differs",
         {{"lib60001.so", "evil"}},
         std::string(32, 'a'),
         "so file md5 verify failed!"},
        {"digest not 32 hex", {{"lib60001.so", "evil"}}, "abc", "get md5 value from url failed!!"},
        {"member leaves its folder",
         {{"../../../lib/lib60001.so", "evil"}, {"lib60001.so", "x"}},
         "",
         "would leave its folder, archive refused"},
        {"absolute member",
         {{"/etc/evil", "evil"}, {"lib60001.so", "x"}},
         "",
         "would leave its folder, archive refused"},
        {"library is a link",
         {{"lib60001.so", "/etc/passwd", 'l'}},
         "",
         "is not a regular file: not taken"},
        {"no library", {{"readme.txt", "hello"}}, "", "holds no lib60001.so"},
    };
    // The refusals are: a wrong but well-formed digest, a malformed digest, a member escaping by
    // "../" or by an absolute name, a library that is a link, and no library at all. An escaping
    // member refuses the whole archive even though a valid library follows it.
    for (const auto &c : cases) {
        registry(before);
        testkit::write_file(lib("60001"), "installed");
        make_tar(files.file("lib60001.tar.gz"), c.members);
        log.clear();
        // The return value is not checked; the log line and the files decide the case.
        announce("60001", "3", "2.0.0", "lib60001.tar.gz", "", c.digest);
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
        EXPECT_EQ(lib_text("60001"), "installed") << c.what;
        EXPECT_EQ(reg("60001", "ver"), "1.0.0") << c.what;
        // Checks that neither escaping name produced a file inside the sandbox.
        EXPECT_FALSE(testkit::file_exists(sb.path("/data/homeassistant/lib/lib60001.so")));
        EXPECT_FALSE(testkit::file_exists(sb.path("/etc/evil")));
        struct stat st {};
        // lstat does not follow links, so a link put in place of the library would fail the
        // regular-file check.
        ASSERT_EQ(lstat(lib("60001").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    }
    // a body changed on the way is caught as well
    registry(before);
    std::string file = lib_archive("60001", "new build");
    // The server alters the body in transit, so the correct digest of the served file no longer
    // matches what arrives.
    serve({"--wrong-digest"});
    log.clear();
    announce("60001", "3", "2.0.0", file, "", md5_of(files.file(file)));
    EXPECT_TRUE(log.contains("so file md5 verify failed!")) << log.text();
    EXPECT_EQ(lib_text("60001"), "installed");
    EXPECT_EQ(reg("60001", "ver"), "1.0.0");
}

// Archives come over https from the plug-in server only, unpack within their bound, and an
// update that cannot be had is tried again after a wait, then given up and announced; the
// library, the registry and the data folder stay as they were.
TEST_F(SoServerTest, OnlyHttpsFromThePluginServerWithinItsSizeAndFailuresAreGivenUp) {
    const std::string before = R"({"60001":{"ver":"1.0.0"}})";
    // 2 << 20 is 2097152 zero bytes: small once compressed, but twice the 1048576 unpack bound set
    // below.
    const std::string big = files.file("zeros");
    testkit::write_file(big, std::string(2 << 20, '\0'));
    // Lists every path under the file folder with its size, so a leftover or changed file shows up
    // as a difference.
    auto folder = [&] {
        std::string out;
        std::error_code ec;
        for (const auto &e :
             std::filesystem::recursive_directory_iterator(sb.path(TAVO_SO_FILE_DIR), ec))
            out += e.path().string() + " " +
                   (e.is_regular_file() ? std::to_string(e.file_size()) : "d") + "\n";
        return out;
    };
    struct Case {
        const char *what;
        std::function<std::string(std::string)> edit;
        std::vector<std::string> faults;
        bool big;
        const char *line;
        std::vector<unsigned> waits;
    } cases[] = {
        {"plain http",
         [](std::string u) { return "http://" + u.substr(8); },
         {},
         false,
         "is not https on the plug-in server",
         {}},
        {"another host",
         [](std::string u) { return u.replace(u.find("127.0.0.1"), 9, "localhost"); },
         {},
         false,
         "is not https on the plug-in server",
         {}},
        {"unpacks too large", nullptr, {}, true, "above the limit of 1048576", {}},
        {"server failing", nullptr, {"--fail-first", "1000"}, false, "download failed!", {5, 10}},
    };
    std::filesystem::create_directories(sb.path(TAVO_SO_DOWNLOAD_DIR));
    // Lowers the unpack bound for these cases only; it is unset after the loop.
    setenv("TAVO_SO_UNPACK_MAX_BYTES", "1048576", 1);
    for (const auto &c : cases) {
        registry(before);
        testkit::write_file(lib("60001"), "installed");
        serve(c.faults);
        if (c.big)
            make_tar(files.file("lib60001.tar.gz"), {{"lib60001.so", "x"}, {"pad", big, 'F'}});
        else
            lib_archive("60001", "new build");
        url_edit = c.edit;
        // The snapshot is taken after the server and the archive are in place, just before
        // announcing.
        const std::string was = folder();
        {
            // Cleared under the lock, since the hooks append under it.
            std::lock_guard lk(mu);
            given_up.clear();
            waits.clear();
        }
        log.clear();
        announce("60001", "3", "2.0.0", "lib60001.tar.gz");
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
        EXPECT_EQ(lib_text("60001"), "installed") << c.what;
        EXPECT_EQ(reg("60001", "ver"), "1.0.0") << c.what;
        EXPECT_EQ(folder(), was) << c.what;
        std::lock_guard lk(mu);
        EXPECT_EQ(given_up, std::vector<std::string>{"60001"}) << c.what;
        EXPECT_EQ(waits, c.waits) << c.what;
    }
    unsetenv("TAVO_SO_UNPACK_MAX_BYTES");
    // Within the bound and from the server, the same archive installs.
    url_edit = nullptr;
    // With a fresh fault-free server and the bound unset, the same archive now installs, so the
    // refusals came from the conditions and not from the archive.
    serve();
    lib_archive("60001", "new build");
    announce("60001", "3", "2.0.0", "lib60001.tar.gz");
    EXPECT_EQ(lib_text("60001"), "new build");
}

// ---------------------------------------------------------------- host bundles

class SoBundleTest : public SoServerTest {
  protected:
    // The host bundle "<host mid>.tar.gz": a configuration archive with `so_config` (and
    // `mid_config` when given), a library archive per (mid, text), and `extra` members.
    std::string bundle(const std::string &so_config, const std::string &mid_config,
                       const std::vector<std::pair<std::string, std::string>> &libs,
                       std::vector<Member> extra = {}) {
        // The outer archive holds host_cfg.tar.gz (so_config.json, plus mid_config.json when
        // given), one lib<mid>.tar.gz per library, and the `extra` members. `extra` is a copy, so
        // appending to it leaves the caller's list alone.
        testkit::TempDir parts;
        std::vector<Member> cfg = {{"so_config.json", so_config}};
        if (!mid_config.empty()) cfg.push_back({"mid_config.json", mid_config});
        make_tar(parts.file("host_cfg.tar.gz"), cfg);
        // Kind 'F' copies the built archive's bytes into the bundle.
        extra.push_back({"host_cfg.tar.gz", parts.file("host_cfg.tar.gz"), 'F'});
        for (const auto &[mid, text] : libs) {
            std::string name = "lib" + mid + ".tar.gz";
            make_tar(parts.file(name), {{"lib" + mid + ".so", text}});
            extra.push_back({name, parts.file(name), 'F'});
        }
        std::string name = std::string(kHostMid) + ".tar.gz";
        make_tar(files.file(name), extra);
        return name;
    }
    void libs(const std::vector<std::pair<std::string, std::string>> &installed) {
        // Writes the text of each library as if it were already installed.
        for (const auto &[mid, text] : installed) testkit::write_file(lib(mid), text);
    }
};

TEST_F(SoBundleTest, NewerAndMissingLibrariesInstalledRegistryWrittenOnce) {
    // Before the bundle: 60001 at 1.0.0, 60002 at 3.0.0, 60003 a special build, and 60004 absent.
    registry(R"({"60001":{"ver":"1.0.0","name":"lib60001.so"},"60002":{"ver":"3.0.0"},)"
             R"("60003":{"ver":"1.0.0","specialVer":"5"}})");
    libs({{"60001", "old 1"}, {"60002", "old 2"}, {"60003", "old 3"}});
    testkit::write_file(sb.path(TAVO_MID_CONFIG_PATH), R"({"60001":{"type_value":3}})");
    std::string file =
        bundle(R"({"60001":{"ver":"1.1.0"},"60002":{"ver":"2.0.0"},"60003":{"ver":"9.0.0"},)"
               R"("60004":{"ver":"1.0.0"}})",
               R"({"60001":{"type_value":3},"60004":{"type_value":5}})",
               {{"60001", "new 1"}, {"60002", "new 2"}, {"60003", "new 3"}, {"60004", "new 4"}},
               {{"notes.txt", "hello"}});
    log.clear();
    // The host's own mid with number 1 and version 1.0.5 makes this announcement a host bundle.
    ASSERT_EQ(announce(kHostMid, "1", "1.0.5", file), 0);
    EXPECT_TRUE(log.contains("Version configuration information for the 47553 MID SO library"));

    EXPECT_EQ(lib_text("60001"), "new 1");  // newer in the bundle
    EXPECT_EQ(lib_text("60002"), "old 2");  // older in the bundle
    EXPECT_EQ(lib_text("60003"), "old 3");  // a special build stays
    EXPECT_EQ(lib_text("60004"), "new 4");  // not installed before
    EXPECT_TRUE(log.contains("60003 local so library is special version,ignore!"));
    // The bundle's model file replaces the installed one byte for byte.
    EXPECT_EQ(testkit::read_file(sb.path(TAVO_MID_CONFIG_PATH)),
              R"({"60001":{"type_value":3},"60004":{"type_value":5}})");
    // 60001 takes the bundle's version and keeps its name, 60002 and 60003 keep their versions,
    // and the host entry gets the announced version.
    EXPECT_EQ(reg("60001", "ver"), "1.1.0");
    EXPECT_EQ(reg("60001", "name"), "lib60001.so");
    EXPECT_EQ(reg("60002", "ver"), "3.0.0");
    EXPECT_EQ(reg("60003", "ver"), "1.0.0");
    EXPECT_EQ(reg("60004", "ver"), "1.0.0");
    EXPECT_EQ(reg(kHostMid, "ver"), "1.0.5");
    // The registry is saved once for the whole bundle, not once per library.
    EXPECT_EQ(log.count("@@@so config file refreshing successfully"), 1);
    EXPECT_TRUE(log.contains("so file refresh successfully [3]")) << log.text();
}

TEST_F(SoBundleTest, OneBadArchiveInTheBundleChangesNothing) {
    // Each case pairs a valid newer 60001 library with one bad part, and nothing at all may
    // change.
    const std::string before = R"({"60001":{"ver":"1.0.0"},"60002":{"ver":"1.0.0"}})";
    libs({{"60001", "old 1"}, {"60002", "old 2"}});
    testkit::TempDir parts;
    make_tar(parts.file("lib60002.tar.gz"), {{"lib60002.so", "/etc/passwd", 'l'}});
    struct Case {
        const char *what;
        std::string so_config;
        std::vector<Member> extra;
    } cases[] = {
        {"library archive holds a link",
         R"({"60001":{"ver":"2.0.0"},"60002":{"ver":"2.0.0"}})",
         {{"lib60002.tar.gz", parts.file("lib60002.tar.gz"), 'F'}}},
        {"registry is not JSON", R"({"60001":)", {}},
        {"bundle member leaves its folder",
         R"({"60001":{"ver":"2.0.0"}})",
         {{"../x.tar.gz", "evil"}}},
    };
    // The model file as it stands before any bundle; each case must leave it exactly so.
    const std::string models = testkit::read_file(sb.path(TAVO_MID_CONFIG_PATH));
    for (auto &c : cases) {
        registry(before);
        // The bundle's model file names 60009, so any copy of it would show in the comparison.
        std::string file = bundle(c.so_config, R"({"60009":{}})", {{"60001", "new 1"}}, c.extra);
        log.clear();
        announce(kHostMid, "1", "1.0.5", file);
        EXPECT_EQ(lib_text("60001"), "old 1") << c.what << "\n" << log.text();
        EXPECT_EQ(lib_text("60002"), "old 2") << c.what;
        EXPECT_EQ(reg("60001", "ver"), "1.0.0") << c.what;
        // No host entry is written when the bundle fails.
        EXPECT_EQ(reg(kHostMid, "ver"), "") << c.what;
        EXPECT_EQ(testkit::read_file(sb.path(TAVO_MID_CONFIG_PATH)), models) << c.what;
        // The escaping member was not written into the file folder.
        EXPECT_FALSE(testkit::file_exists(sb.path(TAVO_SO_FILE_DIR) + "/x.tar.gz")) << c.what;
    }
}

TEST_F(SoBundleTest, SpecialVersionOnlyFromANewerSupportedExtension) {
    // The host is already on special version 3, and the registry holds 60002 at 3.0.0 with a name.
    registry(R"({"47553":{"ver":"1.0.0","specialVer":"3"},"60001":{"ver":"1.0.0"},)"
             R"("60002":{"ver":"3.0.0","name":"lib60002.so"}})");
    libs({{"60001", "old 1"}, {"60002", "old 2"}});
    // Both bundle versions are older than the registry's, so only a special install would take
    // them.
    std::string file = bundle(R"({"60002":{"ver":"2.0.0"},"60001":{"ver":"0.9.0"}})", "",
                              {{"60001", "special 1"}, {"60002", "special 2"}});
    const std::string ours = R"({"supportMac":["001AB60400000007"]})";
    struct Step {
        const char *what, *number, *version;
        std::string ext;
        const char *line;
        const char *want_special, *want_lib2;
    } steps[] = {
        {"ordinary announcement", "7", "9.0.0", "",
         "this mid so config is special config,the input config is nornally ,ignore!", "3",
         "old 2"},
        {"older number", "2", "9.0.0", ours, "config version keeping ", "3", "old 2"},
        {"same number", "3", "9.0.0", ours, "config version is compare", "3", "old 2"},
        {"not for this host", "4", "9.0.0", R"({"supportMac":["001AB60400000008"]})",
         "exten verify failed!", "3", "old 2"},
        {"newer and supported", "4", "1.2.0", ours,
         "update 47553 so special version to 4 successfully!", "4", "special 2"},
    };
    // The topic number acts as the special version, not the announced version. Without an
    // extension the announcement is ignored. Numbers 2 and 3 against special 3 are kept or equal.
    // A newer number still needs an extension naming the home MAC.
    for (const auto &s : steps) {
        log.clear();
        EXPECT_EQ(announce(kHostMid, s.number, s.version, file, s.ext), 0);
        EXPECT_TRUE(log.contains(s.line)) << s.what << "\n" << log.text();
        EXPECT_EQ(reg(kHostMid, "specialVer"), s.want_special) << s.what;
        EXPECT_EQ(lib_text("60002"), s.want_lib2) << s.what;
    }
    // the special bundle replaced every library and merged its registry, saved once
    EXPECT_EQ(lib_text("60001"), "special 1");
    // The versions come from the bundle even though they are older than before.
    EXPECT_EQ(reg("60001", "ver"), "0.9.0");
    EXPECT_EQ(reg("60002", "ver"), "2.0.0");
    EXPECT_EQ(reg("60002", "name"), "lib60002.so");
    EXPECT_EQ(reg(kHostMid, "ver"), "1.2.0");
    EXPECT_EQ(log.count("@@@so config file refreshing successfully"), 1);
}

}  // namespace
