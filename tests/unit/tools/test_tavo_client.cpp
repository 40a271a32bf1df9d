#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_aes.h"
#include "tavo_client_lib.h"
#include "testkit/testkit.h"

namespace {

// Sixteen characters each, the only length accepted: "short" and a 17-character key are both
// refused with "not 16".
const std::string kDefault = "q7T2mV#9k4P!zR6w";
const std::string kRandom = "0123456789abcdef";

// An empty deleter type lets json_ptr be built from the raw pointer alone, as parse and
// host_answer do.
struct json_deleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// A null result for non-JSON text makes every later lookup through str_of or num_of fall back to
// its marker value.
json_ptr parse(const std::string &s) {
    return json_ptr(cJSON_Parse(s.c_str()));
}

// Gives "<missing>" for an absent or non-string member, and also for a null obj, so a failed parse
// shows up as a readable mismatch.
std::string str_of(const cJSON *obj, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(v) ? v->valuestring : "<missing>";
}

// Gives -999 when the member is absent or not a number, a value no case expects.
double num_of(const cJSON *obj, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(v) ? v->valuedouble : -999;
}

// Two JSON texts describe the same value.
bool same_json(const std::string &a, const std::string &b) {
    // Both texts must parse; the case-sensitive cJSON_Compare then ignores formatting, so a
    // pretty-printed answer still matches its compact form.
    json_ptr ja = parse(a), jb = parse(b);
    return ja && jb && cJSON_Compare(ja.get(), jb.get(), true);
}

// An answer envelope as the host prints it.
std::string host_answer(int i, const std::string &key, const std::string &command,
                        double msg_id = 7) {
    // A failed encryption leaves "pack" empty instead of stopping, so decode is left to reject the
    // envelope.
    auto wire = tavo_aes_encrypt_str(key, command);
    json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", i);
    cJSON_AddStringToObject(env.get(), "cid", "001AB60400000042");
    cJSON_AddStringToObject(env.get(), "tcid", "miniApp");
    cJSON_AddNumberToObject(env.get(), "msgId", msg_id);
    cJSON_AddStringToObject(env.get(), "pack", wire ? wire->c_str() : "");
    // The printed text comes from cJSON's allocator, hence cJSON_free after copying it into out.
    char *p = cJSON_PrintUnformatted(env.get());
    std::string out = p;
    cJSON_free(p);
    return out;
}

// Default key first, own key second: decoding uses kRandom for "i" 0 and kDefault for "i" 1.
const tavo_client_keys kKeys{kDefault, kRandom};

}  // namespace

TEST(TavoClientPack, EnvelopeDecryptsBackWithTheKeyItNames) {
    const std::string cmd = R"({"t":"UBind","mid":"60001","devkey":"0123456789abcdef"})";
    struct Case {
        int key_type;
        // References bind to the namespace constants, which outlive the loop.
        const std::string &key, &other;
    } cases[] = {{TAVO_CLIENT_KEY_RANDOM, kRandom, kDefault},
                 {TAVO_CLIENT_KEY_DEFAULT, kDefault, kRandom}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key_type);
        std::string error;
        auto env =
            tavo_client_build_pack(cmd, c.key_type, kKeys, "A4C1380F0102", "", 4294967295u, &error);
        ASSERT_TRUE(env) << error;
        // The envelope is printed unformatted: it contains no space, newline or tab.
        EXPECT_EQ(env->find_first_of(" \n\t"), std::string::npos) << *env;
        json_ptr j = parse(*env);
        ASSERT_TRUE(j);
        EXPECT_EQ(str_of(j.get(), "t"), "pack");
        EXPECT_EQ(num_of(j.get(), "i"), c.key_type);
        EXPECT_EQ(str_of(j.get(), "cid"), "A4C1380F0102");
        EXPECT_EQ(str_of(j.get(), "tcid"), "");
        EXPECT_EQ(num_of(j.get(), "msgId"), 4294967295.0);
        std::string wire = str_of(j.get(), "pack");
        // The command is encrypted with a newline appended, and the other key must not give back
        // that same text.
        EXPECT_EQ(tavo_aes_decrypt_str(c.key, wire), cmd + "\n");
        EXPECT_NE(tavo_aes_decrypt_str(c.other, wire), cmd + "\n");
    }
}

TEST(TavoClientPack, RefusesWhatCannotBeWrapped) {
    // Each bad input is paired with a substring its error must contain: key type 0 needs the own
    // key, both keys must be exactly 16 characters, and type 3 is unknown.
    struct Case {
        const char *name;
        std::string command;
        int key_type;
        tavo_client_keys keys;
        const char *error;
    } cases[] = {
        {"not JSON", "{\"t\":", 1, kKeys, "not a JSON object"},
        {"an array", "[1,2]", 1, kKeys, "not a JSON object"},
        {"key type 0 without a key", R"({"t":"Utm"})", 0, {kDefault, ""}, "no key was given"},
        {"short key", R"({"t":"Utm"})", 0, {kDefault, "short"}, "not 16"},
        {"long default key", R"({"t":"hb"})", 1, {kDefault + "x", kRandom}, "not 16"},
        {"key type 3", R"({"t":"scan"})", 3, kKeys, "unknown key type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(
            tavo_client_build_pack(c.command, c.key_type, c.keys, "miniApp", "", 1, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(TavoClientAnswer, DecodesEachKeyTypeWithItsKey) {
    const std::string cmd = R"({"t":"resUtm","time":"2024-05-01 12:00:00"})";
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        tavo_client_answer a;
        std::string error;
        // Type 0 answers are encrypted with kRandom and type 1 answers with kDefault, matching the
        // two members of kKeys.
        ASSERT_EQ(tavo_client_decode_answer(host_answer(i, i == 0 ? kRandom : kDefault, cmd, 9),
                                            kKeys, &a, &error),
                  0)
            << error;
        EXPECT_TRUE(a.packed);
        EXPECT_EQ(a.key_type, i);
        EXPECT_EQ(a.cid, "001AB60400000042");
        EXPECT_EQ(a.tcid, "miniApp");
        ASSERT_TRUE(a.msg_id);
        EXPECT_EQ(*a.msg_id, 9);
        // Decode pretty-prints the command, so it is compared by value through same_json rather
        // than as text.
        EXPECT_NE(a.command.find('\n'), std::string::npos) << "pretty-printed";
        EXPECT_TRUE(same_json(a.command, cmd)) << a.command;
    }
}

TEST(TavoClientAnswer, PlaintextAnswerIsShownAsItIs) {
    tavo_client_answer a;
    std::string error;
    ASSERT_EQ(tavo_client_decode_answer(R"({"t":"scan","mac":"x"})", kKeys, &a, &error), 0);
    EXPECT_FALSE(a.packed);
    // key_type -1 together with packed false marks an answer that came without a pack envelope.
    EXPECT_EQ(a.key_type, -1);
    EXPECT_TRUE(same_json(a.command, R"({"t":"scan","mac":"x"})"));
}

TEST(TavoClientAnswer, BadAnswersGiveAClearErrorAndNoCommand) {
    const std::string cmd = R"({"t":"hbok"})";
    // Wraps any pack text in a type-1 envelope, reaching Base64 and parse failures that
    // host_answer cannot produce.
    auto with_pack = [](const std::string &pack) {
        return R"({"t":"pack","i":1,"cid":"c","tcid":"","msgId":1,"pack":")" + pack + "\"}";
    };
    struct Case {
        const char *name;
        std::string packet;
        tavo_client_keys keys;
        const char *error;
    } cases[] = {
        {"not JSON", "{\"t\":\"pack\"", kKeys, "not a JSON object"},
        {"no i", R"({"t":"pack","pack":"AAAA"})", kKeys, "no numeric \"i\""},
        {"key type 3", host_answer(3, kDefault, cmd), kKeys, "unknown key type 3"},
        {"i 0 without a key", host_answer(0, kRandom, cmd), {kDefault, ""}, "no key was given"},
        {"wrong default key", host_answer(1, "ffffffffffffffff", cmd), kKeys,
         "does not decrypt with the default key (i 1): wrong key?"},
        {"wrong own key", host_answer(0, kDefault, cmd), kKeys,
         "does not decrypt with the given key (i 0): wrong key?"},
        {"pack not Base64", with_pack("***"), kKeys, "does not decrypt"},
        // what a wrong key that leaves valid padding looks like
        {"decrypts to non-JSON", with_pack(*tavo_aes_encrypt_str(kDefault, "\x93\x01garbage")),
         kKeys, "is not a JSON object: wrong key?"},
    };
    testkit::LogCapture quiet;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tavo_client_answer a;
        // A preset command shows that a failed decode leaves the caller's answer as it was.
        a.command = "untouched";
        std::string error;
        // Each failure returns -1, and the error must contain the case's text.
        EXPECT_EQ(tavo_client_decode_answer(c.packet, c.keys, &a, &error), -1);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(a.command, "untouched");
    }
}

TEST(TavoClientAnswer, WrongKeysNeverYieldACommand) {
    // About one wrong key in 256 leaves valid padding; none of them may pass as an answer.
    const std::string packet = host_answer(1, kDefault, R"({"t":"hbok"})");
    testkit::LogCapture quiet;
    int decoded = 0;
    // The 3000 keys are "wrongkey" plus eight digits, 16 characters each. At roughly one in 256,
    // about a dozen of them pass the padding check, so the JSON check has to reject those.
    for (int n = 0; n < 3000; ++n) {
        char key[17];
        std::snprintf(key, sizeof key, "wrongkey%08d", n);
        tavo_client_answer a;
        std::string error;
        // The own key is empty, so type 1 can use only the wrong default key.
        decoded += tavo_client_decode_answer(packet, {key, ""}, &a, &error) == 0;
    }
    EXPECT_EQ(decoded, 0);
}

TEST(TavoClientSplitter, CutsAStreamIntoObjects) {
    const std::string a = host_answer(1, kDefault, R"({"t":"UBindok"})", 1);
    const std::string b = host_answer(1, kDefault, R"({"t":"hbok"})", 2);
    struct Case {
        const char *name;
        std::vector<std::string> reads;
        std::vector<std::string> objects;
    } cases[] = {
        {"two answers in one read", {a + "\n" + b + "\n"}, {a, b}},
        {"one answer over two reads", {a.substr(0, 10), a.substr(10) + "\n"}, {a}},
        {"noise before and between", {"\r\nxx" + a + "\n junk " + b}, {a, b}},
        {"braces and escaped quotes inside texts",
         {R"({"t":"configStatusAck","data":"{\"a\":\"}\"}"})"
          "\n{\"t\":\"x\"}"},
         {R"({"t":"configStatusAck","data":"{\"a\":\"}\"}"})", R"({"t":"x"})"}},
        {"nested objects",
         {R"({"a":{"b":{}}}{)", R"("c":1})"},
         {R"({"a":{"b":{}}})", R"({"c":1})"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tavo_client_splitter s;
        std::vector<std::string> got;
        for (const std::string &r : c.reads) {
            // feed returns true as long as the buffered partial object stays within the splitter's
            // limit.
            EXPECT_TRUE(s.feed(r));
            while (auto o = s.next()) got.push_back(*o);
        }
        EXPECT_EQ(got, c.objects);
        // Nothing may stay buffered once the last object is taken, including the noise between
        // objects and the bytes after them.
        EXPECT_EQ(s.pending(), 0u);
    }
}

TEST(TavoClientSplitter, OverlongPartialObjectIsDroppedAndTheStreamRecovers) {
    // Allows at most 64 bytes of an unfinished object.
    tavo_client_splitter s(64);
    // 17 characters of prefix plus 40 gives 57, within 64, so the text is kept. The next read adds
    // 43 and reaches 100.
    EXPECT_TRUE(s.feed(R"({"t":"x","data":")" + std::string(40, 'a')));
    EXPECT_FALSE(s.next());
    EXPECT_FALSE(s.feed(std::string(40, 'a') + "\"}\n"));  // passes 64: dropped
    EXPECT_FALSE(s.next());
    // After the drop the splitter starts clean, so a complete object is found again.
    EXPECT_TRUE(s.feed(R"({"t":"hbok"})"));
    auto o = s.next();
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, R"({"t":"hbok"})");
}

TEST(TavoClientSpec, TagsChooseTheEnvelope) {
    struct Case {
        const char *text;
        bool ok;
        bool plain;
        int key_type;
        const char *json_or_error;
    } cases[] = {
        {R"( {"t":"UBind"} )", true, false, 1, R"({"t":"UBind"})"},
        {R"(i0 {"t":"Utm"})", true, false, 0, R"({"t":"Utm"})"},
        {"i1\t{\"t\":\"hb\"}", true, false, 1, R"({"t":"hb"})"},
        {R"(plain {"t":"scan"})", true, true, 1, R"({"t":"scan"})"},
        {R"(i2 {"t":"x"})", true, false, 2, R"({"t":"x"})"},
        {R"(i3 {"t":"x"})", false, false, 0, "unknown tag 'i3'"},
        {"i0", false, false, 0, "no JSON object after the tag 'i0'"},
        {"plain [1]", false, false, 0, "no JSON object"},
        {"   ", false, false, 0, ""},
        {"# a comment", false, false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to "stale", so the blank and comment lines prove that the parser clears the
        // error.
        std::string error = "stale";
        // Untagged text takes the key type passed here, which the first case expects to be 1. i0
        // to i2 choose the type, and i3 is refused.
        auto spec = tavo_client_parse_spec(c.text, false, TAVO_CLIENT_KEY_DEFAULT, &error);
        ASSERT_EQ(spec.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(spec->plain, c.plain);
            EXPECT_EQ(spec->key_type, c.key_type);
            EXPECT_EQ(spec->json, c.json_or_error);
        } else if (*c.json_or_error) {
            EXPECT_NE(error.find(c.json_or_error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
        }
    }
    // --plain makes untagged packets plain; a tag still wins
    auto plain = tavo_client_parse_spec(R"({"t":"scan"})", true, 1, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->plain);
    auto tagged = tavo_client_parse_spec(R"(i0 {"t":"Utm"})", true, 1, nullptr);
    ASSERT_TRUE(tagged);
    EXPECT_FALSE(tagged->plain);
}

TEST(TavoClientDestination, OnlyLoopbackUnlessAllowed) {
    struct Case {
        const char *host;
        int port;
        bool allow_remote;
        bool ok;
        const char *error;
    } cases[] = {
        {"127.0.0.1", 5000, false, true, ""},
        {"localhost", 1813, false, true, ""},
        {"127.4.5.6", 5000, false, true, ""},
        {"192.168.1.10", 5000, false, false, "not a loopback address"},
        {"0.0.0.0", 5000, false, false, "not a loopback address"},
        {"10.0.0.1", 5000, true, true, ""},
        {"hub.example", 5000, true, false, "no name look-ups"},
        {"127.0.0.1", 0, false, false, "out of range"},
        {"127.0.0.1", 65536, false, false, "out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        std::string error;
        // Any 127.x.y.z address and the name localhost pass. Every other name is refused even with
        // allow_remote, and ports must be 1 to 65535.
        auto sa = tavo_client_destination(c.host, c.port, c.allow_remote, &error);
        ASSERT_EQ(sa.has_value(), c.ok) << error;
        if (c.ok)
            EXPECT_EQ(ntohs(sa->sin_port), c.port);
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// ---- the executable against a stand-in host on loopback

namespace {

struct run_result {
    // Stays -1 unless the child exits normally or popen succeeds.
    int status = -1;
    std::string out, err;
};

// Runs the binary through the shell with stdin from a temporary file and stderr to another,
// reading stdout from the pipe. args are pasted in unquoted, so JSON arguments carry their own
// single quotes.
run_result run_client(const std::string &args, const std::string &input = "") {
    testkit::TempDir dir;
    std::string in = dir.file("in"), err = dir.file("err");
    testkit::write_file(in, input);
    std::string cmd = std::string(TAVO_CLIENT_BIN) + " " + args + " <" + in + " 2>" + err;
    run_result r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // A child ended by a signal gives -1, which no expected status matches.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Read after pclose, when the child has finished writing stderr.
    r.err = testkit::read_file(err);
    return r;
}

// A socket on 127.0.0.1 with a free port; reads give up after 10 s.
struct stand_in {
    int fd = -1, port = 0;
    // Binding port 0 lets the kernel pick a free port, which getsockname then reads back.
    explicit stand_in(int type) {
        fd = socket(AF_INET, type, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        // A backlog of 1 is enough, since each TCP test accepts a single connection.
        if (type == SOCK_STREAM) listen(fd, 1);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~stand_in() { close(fd); }
};

// Gives marker texts instead of failing, so an assertion prints what it got.
std::string inner_of(const std::string &envelope, const std::string &key) {
    json_ptr j = parse(envelope);
    if (!j) return "<not json>";
    auto plain = tavo_aes_decrypt_str(key, str_of(j.get(), "pack"));
    return plain ? *plain : "<undecryptable>";
}

}  // namespace

TEST(TavoClientTool, UdpRoundTripAsTheApp) {
    stand_in host(SOCK_DGRAM);
    std::string received;
    // Answers once and echoes the request's msgId, so the client counts the reply as an answer to
    // its packet.
    std::thread t([&] {
        char buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(host.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n <= 0) return;
        received.assign(buf, size_t(n));
        std::string answer = host_answer(1, kDefault, R"({"t":"UBindok","mac":"001AB60400000042"})",
                                         num_of(parse(received).get(), "msgId"));
        sendto(host.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    });
    // No --cid is given, so the request is expected to carry cid miniApp, and the untagged JSON
    // goes out as key type 1.
    run_result r = run_client("--port " + std::to_string(host.port) + " --msgid 41 " +
                              R"('{"t":"UBind","devCnt":0}')");
    // Joined before the checks, so received is complete when it is read.
    t.join();
    EXPECT_EQ(r.status, 0) << r.err;
    // The command is sent byte for byte as given, with a newline appended, not re-serialised.
    EXPECT_EQ(inner_of(received, kDefault), "{\"t\":\"UBind\",\"devCnt\":0}\n");
    EXPECT_EQ(str_of(parse(received).get(), "cid"), "miniApp");
    EXPECT_TRUE(same_json(r.out, R"({"t":"UBindok","mac":"001AB60400000042"})")) << r.out;
    // stderr logs the fields of each answer's envelope, including the msgId chosen with --msgid.
    EXPECT_NE(r.err.find("<- pack i 1, cid \"001AB60400000042\", tcid \"miniApp\", msgId 41"),
              std::string::npos)
        << r.err;
}

// Event envelopes of the local broker: built as the host builds them and read back per key type.
TEST(TavoClientEvent, EnvelopesRoundTripUnderEachKeyType) {
    const std::string kDevice = "Sk2d5Fg7Hj9Kl3Pw";
    const tavo_client_keys keys{kDefault, kRandom, kDevice};
    const std::string inner = R"({"mac":"a","sub":"b","mid":"1","plaintext":{"x":[1,2]}})";
    // Key types 0, 1 and 2 are decrypted with the own key, the default key and the device key
    // respectively.
    for (int i : {0, 1, 2}) {
        SCOPED_TRACE(i);
        std::string error;
        auto env =
            tavo_client_build_event(inner, i, keys, "025441564f010042", "112233445566", &error);
        ASSERT_TRUE(env) << error;
        json_ptr j = parse(*env);
        ASSERT_TRUE(j);
        EXPECT_EQ(num_of(j.get(), "i"), i);
        EXPECT_EQ(num_of(j.get(), "uid"), 0);
        EXPECT_EQ(str_of(j.get(), "t"), "pack");
        EXPECT_EQ(str_of(j.get(), "cid"), "025441564f010042");
        EXPECT_EQ(str_of(j.get(), "tcid"), "112233445566");
        const std::string &key = i == 0 ? kRandom : i == 1 ? kDefault : kDevice;
        EXPECT_EQ(inner_of(*env, key), inner + "\n");

        // As mosquitto_sub prints it, with and without the topic.
        std::string out;
        ASSERT_EQ(tavo_client_decode_event_line(*env, keys, &out, &error), 0) << error;
        EXPECT_EQ(out, inner);
        // A leading topic and space are kept in front of the decoded document.
        ASSERT_EQ(tavo_client_decode_event_line("devinfo/a/b " + *env, keys, &out, &error), 0);
        EXPECT_EQ(out, "devinfo/a/b " + inner);
    }
    // Key type 2 falls back to --key; a wrong device key never yields a document.
    std::string out, error;
    auto env = tavo_client_build_event(inner, 2, keys, "c", "t", &error);
    ASSERT_TRUE(env);
    // Without a device key, type 2 is decrypted with the second member, here kDevice. With kRandom
    // there, it fails with -1.
    EXPECT_EQ(
        tavo_client_decode_event_line(*env, tavo_client_keys{kDefault, kDevice}, &out, &error), 0);
    EXPECT_EQ(
        tavo_client_decode_event_line(*env, tavo_client_keys{kDefault, kRandom}, &out, &error), -1);
    // Building type 2 with neither key names --device-key in the error.
    EXPECT_FALSE(
        tavo_client_build_event(inner, 2, tavo_client_keys{kDefault, ""}, "c", "t", &error));
    EXPECT_NE(error.find("--device-key"), std::string::npos) << error;
    // The inner text must be a JSON object, so an array is refused.
    EXPECT_FALSE(tavo_client_build_event("[1]", 1, keys, "c", "t", &error));
    EXPECT_EQ(tavo_client_decode_event_line("no envelope here", keys, &out, &error), -1);
}

TEST(TavoClientTool, EmitPipesIntoDecode) {
    const std::string dev = "Sk2d5Fg7Hj9Kl3Pw";
    // The input holds an i0 line, an untagged line that takes type 1, a comment that gives no
    // output, and an i2 line.
    run_result emitted = run_client("--emit --cid 025441564f010042 --tcid 112233445566 --key " +
                                        kRandom + " --device-key " + dev,
                                    "i0 {\"a\":0}\n{\"a\":1}\n# comment\ni2 {\"a\":2}\n");
    ASSERT_EQ(emitted.status, 0) << emitted.err;
    json_ptr first = parse(emitted.out.substr(0, emitted.out.find('\n')));
    ASSERT_TRUE(first);
    EXPECT_EQ(inner_of(emitted.out.substr(0, emitted.out.find('\n')), kRandom), "{\"a\":0}\n");

    // All emitted lines are fed in, followed by the first one again behind a topic, which must be
    // kept in front of its document.
    run_result decoded = run_client(
        "--decode --key " + kRandom + " --device-key " + dev,
        emitted.out + "\ntopic/x " + emitted.out.substr(0, emitted.out.find('\n')) + "\n");
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, "{\"a\":0}\n{\"a\":1}\n{\"a\":2}\ntopic/x {\"a\":0}\n");

    // Without the device key the type-2 line is reported and the status says so.
    run_result partial = run_client("--decode --key " + dev, emitted.out);
    EXPECT_EQ(partial.status, 3);
    EXPECT_EQ(partial.out, "{\"a\":1}\n{\"a\":2}\n");
    EXPECT_NE(partial.err.find("does not decrypt"), std::string::npos) << partial.err;
}

TEST(TavoClientTool, ExitStatusTellsWhatWentWrong) {
    stand_in silent(SOCK_DGRAM);  // takes the packet, never answers
    // --timeout is in milliseconds, and status 2 means fewer answers arrived than were awaited.
    run_result none =
        run_client("--timeout 200 --port " + std::to_string(silent.port) + R"( '{"t":"UBind"}')");
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("0 of 1 answers to msgId 1 within 200 ms"), std::string::npos)
        << none.err;

    run_result remote = run_client(R"(--host 192.0.2.1 '{"t":"UBind"}')");
    EXPECT_EQ(remote.status, 1);
    EXPECT_NE(remote.err.find("not a loopback address"), std::string::npos) << remote.err;

    run_result no_key =
        run_client("--port " + std::to_string(silent.port) + R"( 'i0 {"t":"Utm"}')");
    EXPECT_EQ(no_key.status, 1);
    EXPECT_NE(no_key.err.find("no key was given"), std::string::npos) << no_key.err;
}

TEST(TavoClientTool, TcpSubDeviceReadsTwoAnswersFromOneSegment) {
    stand_in host(SOCK_STREAM);
    std::vector<std::string> received;
    std::thread t([&] {
        int c = accept(host.fd, nullptr, nullptr);
        if (c < 0) return;
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        tavo_client_splitter s;
        char buf[4096];
        // first packet: answered with two answers in one write; second: a plain one
        while (received.size() < 2) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            s.feed(std::string_view(buf, size_t(n)));
            while (auto o = s.next()) {
                received.push_back(*o);
                // Two envelopes are written with one send, i0 under kRandom and i1 under kDefault,
                // so the client must split them out of one segment.
                std::string out = received.size() == 1
                                      ? host_answer(0, kRandom, R"({"t":"UBindok"})") + "\n" +
                                            host_answer(1, kDefault, R"({"t":"hbok"})") + "\n"
                                      : std::string(R"({"t":"scanok"})") + "\n";
                send(c, out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
        close(c);
    });
    // The input holds a comment, an i1 packet, a blank line and a plain packet. --count 2 makes
    // the client await two answers to each packet.
    run_result r = run_client("--tcp --count 2 --cid A4C1380F0102 --key " + kRandom + " --port " +
                                  std::to_string(host.port),
                              "# bind first\n"
                              R"(i1 {"t":"UBind","devkey":"0123456789abcdef"})"
                              "\n\n"
                              R"(plain {"t":"scan"})");
    t.join();
    ASSERT_EQ(received.size(), 2u);
    // Sent as i1, so it is decrypted with kDefault even though --key is kRandom.
    EXPECT_EQ(inner_of(received[0], kDefault),
              "{\"t\":\"UBind\",\"devkey\":\"0123456789abcdef\"}\n");
    // A plain packet goes out as the bare JSON object, without an envelope.
    EXPECT_EQ(received[1], R"({"t":"scan"})");
    // two answers to the first packet, one of the two awaited for the plain one
    EXPECT_EQ(r.status, 2) << r.err;
    std::string_view out = r.out;
    std::vector<std::string> answers;
    tavo_client_splitter s;
    // stdout is cut with the same splitter, because decoded answers may be pretty-printed over
    // several lines.
    s.feed(out);
    while (auto o = s.next()) answers.push_back(*o);
    ASSERT_EQ(answers.size(), 3u) << r.out;
    EXPECT_TRUE(same_json(answers[0], R"({"t":"UBindok"})"));
    EXPECT_TRUE(same_json(answers[1], R"({"t":"hbok"})"));
    EXPECT_TRUE(same_json(answers[2], R"({"t":"scanok"})"));
    EXPECT_NE(r.err.find("<- plaintext"), std::string::npos) << r.err;
}
