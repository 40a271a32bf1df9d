/*
 * Drives the plug-in loader from outside. hex_to_json and json_to_hex take a model id, resolve
 * lib<id>.so in the sandbox's library directory, call the plug-in's entry point of the same name
 * and copy its JSON into the caller's buffer. The round-trip test feeds the reference plug-in a
 * base64 status frame and a base64 command. The raw test reaches that library's other entry points
 * through dlopen. The fault test uses the misbehaving library and a junk file, and shows that each
 * refusal in its table returns a negative code, logs a reason and leaves the destination
 * untouched.
 */
#include "device/json_hex_transfer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/tavo_log.h"
#include "testkit/testkit.h"

namespace {

// EVP_EncodeBlock writes four characters per three input bytes plus a NUL, hence the +1. The
// string is then cut to the returned length, which excludes that NUL. For 12 bytes, 4*((12+2)/3)+1
// = 17 bytes are reserved and 16 are kept.
std::string b64(const std::vector<uint8_t> &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                               static_cast<int>(bytes.size())));
    return out;
}

// EVP_DecodeBlock yields three bytes per four characters, padding included, so each trailing '='
// is subtracted afterwards; four characters ending in one '=' give 3 bytes and keep 2. A negative
// result from invalid text becomes an empty vector.
std::vector<uint8_t> unb64(const std::string &text) {
    std::vector<uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    size_t pad = text.size() >= 2 ? (text.end()[-1] == '=') + (text.end()[-2] == '=') : 0;
    out.resize(n < 0 ? 0 : size_t(n) - pad);
    return out;
}

// Appends the low 8 bits of the byte sum as a checksum byte; for example, {0xA5, 0x01, 0x5A} sums
// to 0x100 and gets 0x00 appended.
std::vector<uint8_t> with_sum(std::vector<uint8_t> f) {
    unsigned s = 0;
    for (auto b : f) s += b;
    f.push_back(static_cast<uint8_t>(s));
    return f;
}

// A sandbox whose library directory holds the reference plug-in (copied by make-sandbox from
// TAVO_PLUGIN_DIR) and the misbehaving test plug-in.
class PluginTest : public ::testing::Test {
  protected:
    // Both extra libraries are written before any test calls the loader: libtestbad.so holds the
    // misbehaving plug-in and libjunk.so is plain text that dlopen rejects.
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        testkit::write_file(sb->path("/data/homeassistant/data/lib/libtestbad.so"),
                            testkit::read_file(TAVO_TEST_BAD_PLUGIN));
        testkit::write_file(sb->path("/data/homeassistant/data/lib/libjunk.so"), "not a library");
    }
    void TearDown() override { delete sb; }

    // Built with each fixture and deleted in TearDown, so every test gets a fresh sandbox root.
    testkit::Sandbox *sb = new testkit::Sandbox(TAVO_TEST_PLUGIN_DIR);
    testkit::LogCapture log;
    // 5120 bytes; the fault table's 'big' case depends on this being smaller than the plug-in's
    // 6000-byte text.
    char out[5120] = {};
};

TEST_F(PluginTest, StatusAndCommandRoundTripThroughReferencePlugin) {
    ASSERT_TRUE(testkit::file_exists(sb->path("/data/homeassistant/data/lib/lib60001.so")));
    // On, cool, 24 C, speed 3, unlocked, room 23.5 C, every 60 s, no fault.
    std::string status = b64(with_sum({0xA5, 0x01, 1, 1, 24, 3, 0, 0x00, 0xEB, 60, 0}));
    std::string input = R"({"base64Param":")" + status + R"(","originLength":)" +
                        std::to_string(status.size()) + "}";
    // n is the length of the JSON text without its terminator.
    int n = hex_to_json("60001", input.c_str(), out, sizeof out);
    const std::string want = R"({"t":"dat","opt":["Pow","Mod","SetTem","WdSpd","Lock","TemSen",)"
                             R"("ReportFreq","Err"],"p":[1,1,24,3,0,23.5,60,0]})";
    EXPECT_EQ(n, int(want.size()));
    EXPECT_EQ(out, want);
    EXPECT_TRUE(log.contains("use " + sb->root() + "/data/homeassistant/data/lib/lib60001.so"));

    std::string cmd = R"({"t":"cmd","opt":["Pow","SetTem","ReportFreq"],"p":[0,26,60]})";
    // The command JSON travels base64-encoded in requestParam, while binParam carries the current
    // status frame.
    std::string req = R"({"requestParam":")" + b64(std::vector<uint8_t>(cmd.begin(), cmd.end())) +
                      R"(","binParam":")" + status + R"(", "ver":"V1.0.0"})";
    n = json_to_hex("60001", req.c_str(), out, sizeof out);
    ASSERT_GT(n, 0) << log.text();
    EXPECT_EQ(n, int(strlen(out)));
    cJSON *doc = cJSON_Parse(out);
    ASSERT_TRUE(doc);
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "t")->valuestring, "binCmd");
    // The decoded command frame must end with its checksum byte, which with_sum adds here.
    EXPECT_EQ(unb64(cJSON_GetObjectItem(doc, "binCmd")->valuestring),
              with_sum({0xA5, 0x02, 0b100101, 0, 0, 26, 0, 0, 60}));
    cJSON_Delete(doc);

    // The model's own refusals come back unchanged: bad checksum, value out of range.
    std::string broken =
        R"({"base64Param":")" + b64({0xA5, 1, 1, 1, 24, 3, 0, 0, 0xEB, 60, 0, 0}) + "\"}";
    // This is the status frame with 0 in place of its checksum, so the plug-in's own -1 comes
    // back.
    EXPECT_EQ(hex_to_json("60001", broken.c_str(), out, sizeof out), -1);
    EXPECT_EQ(json_to_hex("60001", R"({"t":"cmd","opt":["SetTem"],"p":[40]})", out, sizeof out),
              -1);
}

TEST_F(PluginTest, RawJsonEntryPointsOfReferencePlugin) {
    // RTLD_NOW binds every symbol at load time, so a broken library fails here rather than at the
    // first call.
    void *lib = dlopen(sb->path("/data/homeassistant/data/lib/lib60001.so").c_str(), RTLD_NOW);
    ASSERT_TRUE(lib) << dlerror();
    auto to_raw = reinterpret_cast<tavo_plugin_fn>(dlsym(lib, "json_to_rawjson"));
    auto from_raw = reinterpret_cast<tavo_plugin_fn>(dlsym(lib, "rawjson_to_json"));
    ASSERT_TRUE(to_raw && from_raw);
    char buf[512];
    // The raw form uses lower-case keys and gives the room temperature in tenths, so 23.5 becomes
    // 235.
    EXPECT_GT(to_raw(R"({"t":"dat","opt":["Pow","TemSen"],"p":[1,23.5]})", buf), 0);
    EXPECT_STREQ(buf, R"({"pow":1,"room_temp":235})");
    // Input and output share one buffer, and converting back restores the original dat text
    // exactly.
    EXPECT_GT(from_raw(buf, buf), 0);
    EXPECT_STREQ(buf, R"({"t":"dat","opt":["Pow","TemSen"],"p":[1,23.5]})");
    EXPECT_EQ(to_raw(R"({"opt":["Nope"],"p":[1]})", buf), -1);
    dlclose(lib);
}

TEST_F(PluginTest, FaultsAreRefusedAndLeaveOutputUntouched) {
    struct {
        const char *mid, *input;
        int ret;
        const char *line;
    } cases[] = {
        {"99999", "{}", -1, "lib99999.so: cannot open shared object file"},
        {"junk", "{}", -1, "libjunk.so: file too short"},
        {"../lib/libtestbad", "neg", -1, "is not valid"},
        {"a/b", "neg", -1, "is not valid"},
        {"", "neg", -1, "is not valid"},
        {"0123456789abcdef", "neg", -1, "is not valid"},  // 16 characters
        {"testbad", "neg", -7, "hex_to_json of libtestbad.so failed: -7"},
        {"testbad", "notjson", -1, "wrote no JSON: hello, world"},
        {"testbad", "liar", -1, "returned 1048576, more than its 131072-byte output space"},
        {"testbad", "big", -1, "more than the 5120-byte destination"},
    };
    // Each case fills the buffer with '#', so a refused call that wrote anything would change the
    // first or last byte.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input + std::string(" via ") + c.mid);
        log.clear();
        memset(out, '#', sizeof out);
        EXPECT_EQ(hex_to_json(c.mid, c.input, out, sizeof out), c.ret);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(out[0], '#');
        EXPECT_EQ(out[sizeof out - 1], '#');
        // No path is built from an invalid id.
        EXPECT_EQ(log.contains("use "), strcmp(c.line, "is not valid") != 0);
    }

    log.clear();
    // libtestbad.so exports hex_to_json only, so looking up json_to_hex fails and the loader
    // returns -1.
    EXPECT_EQ(json_to_hex("testbad", "{}", out, sizeof out), -1);
    EXPECT_TRUE(log.contains("undefined symbol: json_to_hex")) << log.text();

    // Success with a result of 0 still hands the text over; a bigger buffer takes "big".
    EXPECT_EQ(hex_to_json("testbad", "zero", out, sizeof out), 0);
    EXPECT_STREQ(out, R"({"ok":1})");
    // Any other positive result is success too: the caller gets the text's own length.
    EXPECT_EQ(hex_to_json("testbad", "one", out, sizeof out), 7);
    EXPECT_STREQ(out, R"({"a":1})");
    // 'withterm' returns 8, its length with the terminator, but the caller still gets 7.
    EXPECT_EQ(hex_to_json("testbad", "withterm", out, sizeof out), 7);
    EXPECT_STREQ(out, R"({"a":2})");
    std::vector<char> large(8192);
    // With an 8192-byte destination the same 6000-byte text fits, and its length comes back.
    EXPECT_EQ(hex_to_json("testbad", "big", large.data(), large.size()), 6000);

    // A zero-sized destination or a null id gives -2, distinct from the -1 of refusals.
    EXPECT_EQ(hex_to_json("testbad", "zero", out, 0), -2);
    EXPECT_EQ(hex_to_json(nullptr, "zero", out, sizeof out), -2);
    EXPECT_TRUE(tavo_mid_valid("Ab_09"));
}

}  // namespace
