/*
 * Exercises the curl wrapper against HttpSim, a local HTTP(S) server started per test over a temp
 * directory and driven by command-line style options. The tests cover the inline-or-heap URL
 * storage of tavo_curl_class_s, header lists, body and download size limits, the attempt count,
 * and rewriting on retry. They also cover the http/https-only rule, CA verification and the
 * sandbox's loopback-only rule. CurlTest records the pre-POST waits instead of sleeping, and
 * TearDown clears the hook with nullptr so later tests are unaffected.
 */
#include "http/tavo_curl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/tavo_platform.h"
#include "testkit/http_sim.h"
#include "testkit/testkit.h"

using testkit::HttpSim;
using testkit::LogCapture;

namespace {

// What /_sim/echo?size=N sends.
std::string echo_body(size_t n) {
    // Repeats the 36-character pattern and cuts it to n. For example, n=40 gives the pattern once
    // plus its first 4 characters.
    const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    while (s.size() < n) s += pattern;
    return s.substr(0, n);
}

// Counts lines containing needle anywhere, so a line with two hits counts once.
int count_with(const std::vector<std::string> &lines, const std::string &needle) {
    int n = 0;
    for (const auto &l : lines)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

class CurlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // POSTs wait 1 s first: counted instead of slept.
        tavo_curl_post_wait_set([this](std::chrono::milliseconds d) { waits.push_back(d); });
    }
    void TearDown() override { tavo_curl_post_wait_set(nullptr); }
    // One entry per requested pre-POST wait, in call order.
    std::vector<std::chrono::milliseconds> waits;
    // Directory served by HttpSim, which also receives downloaded files.
    testkit::TempDir files;
};

// A URL of up to 127 characters stays inline with url_ptr empty; from 128 characters it is stored
// in url_ptr. Cleaning resets the object to an empty URL and -1 for timeout, resume index and POST
// file size.
TEST(CurlObject, UrlUpTo127CharactersStaysInlineLongerGoesToTheHeap) {
    struct Case {
        size_t len;
        bool heap;
    } cases[] = {{0, false}, {127, false}, {128, true}, {600, true}};
    for (const auto &c : cases) {
        tavo_curl_class_s o;
        // The prefix is 17 characters and is padded with 'a' to len; resize trims shorter cases,
        // so len 0 gives an empty URL.
        std::string url = "http://127.0.0.1/" + std::string(c.len > 17 ? c.len - 17 : 0, 'a');
        url.resize(c.len, 'a');
        ASSERT_EQ(tavo_curl_url_load(&o, url.c_str(), url.size()), 0);
        EXPECT_EQ(o.url_len, c.len);
        EXPECT_EQ(!o.url_ptr.empty(), c.heap) << c.len;
        EXPECT_EQ(std::string(tavo_curl_url(&o)), url) << c.len;
        EXPECT_EQ(tavo_curl_object_clean(&o), 0);
        EXPECT_STREQ(tavo_curl_url(&o), "");
        EXPECT_EQ(o.timeout, -1);
        EXPECT_EQ(o.attr_aux.index_resume, -1);
        EXPECT_EQ(o.post_config.fileSizePost, -1);
    }
    EXPECT_EQ(tavo_curl_object_deinit(nullptr), -1);
    EXPECT_EQ(tavo_curl_url_load(nullptr, "x", 1), -1);
}

// Entries after the first empty string are dropped, so "c: 3" never reaches the slist.
TEST(CurlObject, HeaderListStopsAtTheEmptyEntry) {
    tavo_curl_class_s o;
    ASSERT_EQ(curl_headers_load(&o, {"a: 1", "b: 2", "", "c: 3"}), 0);
    std::vector<std::string> got;
    for (curl_slist *h = o.headers; h; h = h->next) got.push_back(h->data);
    EXPECT_EQ(got, (std::vector<std::string>{"a: 1", "b: 2"}));
}

// Both the in-memory getter and the file download must join every chunk of a chunked reply,
// checked at 2000 and 3001 bytes.
TEST_F(CurlTest, ChunkedBodyKeepsEveryChunk) {
    HttpSim sim(files.path(), {"--chunked", "7"});
    tavo_curl_body body;
    ASSERT_EQ(tavo_curl_data_get(sim.url("/_sim/echo?size=2000").c_str(), &body), 0);
    EXPECT_EQ(body.data, echo_body(2000));

    std::string out = files.file("out.bin");
    ASSERT_EQ(tavo_curl_download_file(sim.url("/_sim/echo?size=3001").c_str(), out.c_str()), 0);
    EXPECT_EQ(testkit::read_file(out), echo_body(3001));
}

// A 1001-byte reply against a limit of 1000 fails with a log line, while exactly 1000 bytes
// succeeds. data is cleared first so the size check sees only the second reply.
TEST_F(CurlTest, BodyBeyondItsLimitFails) {
    HttpSim sim(files.path());
    LogCapture log;
    tavo_curl_body body;
    body.limit = 1000;
    EXPECT_EQ(tavo_curl_data_get(sim.url("/_sim/echo?size=1001").c_str(), &body), -1);
    EXPECT_TRUE(log.contains("response body larger than 1000 bytes"));
    body.data.clear();
    EXPECT_EQ(tavo_curl_data_get(sim.url("/_sim/echo?size=1000").c_str(), &body), 0);
    EXPECT_EQ(body.data.size(), 1000u);
}

// A 5001-byte reply against a 5000-byte cap fails, leaving at most 5000 bytes in the file.
TEST_F(CurlTest, DownloadBeyondItsLimitFailsAndFitsAtTheLimit) {
    HttpSim sim(files.path());
    LogCapture log;
    std::string out = files.file("capped.bin");
    EXPECT_EQ(
        tavo_curl_download_file(sim.url("/_sim/echo?size=5001").c_str(), out.c_str(), -1, 5000),
        -1);
    EXPECT_TRUE(log.contains("body larger than 5000 bytes refused"));
    EXPECT_LE(testkit::read_file(out).size(), 5000u);
    // every attempt starts counting again
    ASSERT_EQ(
        tavo_curl_download_file(sim.url("/_sim/echo?size=5000").c_str(), out.c_str(), -1, 5000), 0);
    EXPECT_EQ(testkit::read_file(out), echo_body(5000));
}

// With one failing request, the GET keeps only the good body and calls no wait. The POST takes two
// attempts, 500 then 200, and calls the wait hook once with 1 s rather than once per attempt.
TEST_F(CurlTest, ServerErrorThenSuccessIsRetriedAndPostWaitsOnceFirst) {
    HttpSim sim(files.path(), {"--fail-first", "1"});
    tavo_curl_body body;
    ASSERT_EQ(tavo_curl_data_get(sim.url("/_sim/echo?size=10").c_str(), &body), 0);
    EXPECT_EQ(body.data, echo_body(10));  // the 500 answer's body is not kept
    EXPECT_TRUE(waits.empty());

    tavo_curl_class_s o;
    std::string url = sim.url("/orvanteliApi/api/host/file/hostDownload");
    tavo_curl_url_load(&o, url.c_str(), url.size());
    o.attr_aux.if_error = 0;
    o.post_config.ptr_fileDatas = "x";
    EXPECT_EQ(tavo_curl_post_request(&o), 0);  // 500, then the API's own answer (200)
    EXPECT_EQ(o.attempts, 2);
    EXPECT_EQ(o.response_code, 200);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));

    // Two GET and two POST requests reach the simulator, and exactly two of them logged status
    // 500.
    ASSERT_TRUE(sim.wait_requests(4));
    auto lines = sim.log_lines();
    EXPECT_EQ(count_with(lines, "\"status\": 500"), 2) << testing::PrintToString(lines);
    EXPECT_EQ(lines.size(), 4u);
}

// When every request fails, the GET stops after 6 attempts and reports the last status, 500.
TEST_F(CurlTest, SixAttemptsAtMost) {
    HttpSim sim(files.path(), {"--fail-first", "100"});
    tavo_curl_body body;
    tavo_curl_class_s o;
    std::string url = sim.url("/files/none");
    tavo_curl_url_load(&o, url.c_str(), url.size());
    EXPECT_EQ(tavo_curl_get_request(&o), -1);
    EXPECT_EQ(o.attempts, 6);
    EXPECT_EQ(o.response_code, 500);
    ASSERT_TRUE(sim.wait_requests(6));
    EXPECT_EQ(sim.log_lines().size(), 6u);
}

// The first transfer is cut after 1000 bytes. Appending the retry would give 1000 + 4096 = 5096
// bytes, so the match with content proves the file was rewritten.
TEST_F(CurlTest, RetryRewritesTheFileInsteadOfAppending) {
    std::string content = echo_body(4096);
    testkit::write_file(files.file("pkg.bin"), content);
    HttpSim sim(files.path(), {"--drop-after", "1000", "--drop-times", "1"});
    std::string out = files.file("got.bin");
    ASSERT_EQ(tavo_curl_download_file(sim.url("/files/pkg.bin").c_str(), out.c_str()), 0);
    EXPECT_EQ(testkit::read_file(out), content);
    ASSERT_TRUE(sim.wait_requests(2));
    auto lines = sim.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"dropped\": true"), std::string::npos);
}

TEST_F(CurlTest, OnlyHttpAndHttps) {
    testkit::write_file(files.file("local.txt"), "secret");
    for (std::string url :
         {"file://" + files.file("local.txt"), std::string("dict://127.0.0.1:1/x"),
          std::string("gopher://127.0.0.1:1/x")}) {
        tavo_curl_body body;
        EXPECT_EQ(tavo_curl_data_get(url.c_str(), &body), -1) << url;
        EXPECT_EQ(body.data, "") << url;
    }
}

// ca is the one named by TAVO_CA_FILE; other issues certificates that ca does not vouch for.
class CurlTlsTest : public CurlTest {
  protected:
    testkit::TestCa ca{"tavo-ca"};
    testkit::TestCa other{"stranger-ca"};
};

// With the issuing CA configured, the GET succeeds. Under each refusing setting, GET and POST each
// fail after a single attempt.
TEST_F(CurlTlsTest, PeerVerifiedAgainstTheConfiguredCa) {
    std::string cert, key;
    ASSERT_TRUE(ca.issue("server", &cert, &key));
    HttpSim sim(files.path(), {}, cert, key);
    std::string url = sim.url("/_sim/echo?size=20");

    setenv("TAVO_CA_FILE", ca.cert().c_str(), 1);
    tavo_curl_body body;
    EXPECT_EQ(tavo_curl_data_get(url.c_str(), &body), 0);
    EXPECT_EQ(body.data, echo_body(20));

    // another CA, and the system bundle, both refuse this server
    for (const char *ca_file : {other.cert().c_str(), ""}) {
        setenv("TAVO_CA_FILE", ca_file, 1);
        tavo_curl_body refused;
        tavo_curl_class_s o;
        tavo_curl_url_load(&o, url.c_str(), url.size());
        o.get_config.func_write = unvarnished_transmission;
        o.get_config.ptr_write = &refused;
        EXPECT_EQ(tavo_curl_get_request(&o), -1) << ca_file;
        EXPECT_EQ(o.attempts, 1) << ca_file;  // a verification failure is not retried
        EXPECT_EQ(refused.data, "");
        // a POST is verified the same way
        o.post_config.ptr_fileDatas = "x";
        EXPECT_EQ(tavo_curl_post_request(&o), -1) << ca_file;
        EXPECT_EQ(o.attempts, 1) << ca_file;
    }
    // the request's own CA file wins over the configured one
    tavo_curl_class_s o;
    tavo_curl_body own;
    tavo_curl_url_load(&o, url.c_str(), url.size());
    // path_verify on the object is used even though the environment still holds the loop's last
    // refusing setting.
    o.ssl_config.path_verify = ca.cert();
    o.get_config.func_write = unvarnished_transmission;
    o.get_config.ptr_write = &own;
    EXPECT_EQ(tavo_curl_get_request(&o), 0);
    EXPECT_EQ(own.data, echo_body(20));
}

// The server's certificate comes from other, so checking against ca fails. Each of the two
// insecure requests logs its own warning.
TEST_F(CurlTlsTest, OnlyTheExplicitSwitchTurnsVerificationOffWithAWarningEachTime) {
    std::string cert, key;
    ASSERT_TRUE(other.issue("server", &cert, &key));
    HttpSim sim(files.path(), {}, cert, key);
    std::string url = sim.url("/_sim/echo?size=5");
    setenv("TAVO_CA_FILE", ca.cert().c_str(), 1);
    setenv("TAVO_TLS_INSECURE", "yes", 1);  // anything but "1" keeps verification on
    tavo_curl_body body;
    EXPECT_EQ(tavo_curl_data_get(url.c_str(), &body), -1);

    setenv("TAVO_TLS_INSECURE", "1", 1);
    LogCapture log;
    for (int i = 0; i < 2; ++i) {
        body.data.clear();
        EXPECT_EQ(tavo_curl_data_get(url.c_str(), &body), 0);
        EXPECT_EQ(body.data, echo_body(5));
    }
    EXPECT_EQ(log.count("TLS verification is off"), 2);
}

// Inside a Sandbox, non-loopback hosts are rejected with zero attempts and one log line each,
// including a name that merely begins with 127.0.0.1. A proxy is refused at the socket, after one
// attempt.
TEST_F(CurlTest, SandboxRefusesNonLoopbackUrlsAndSockets) {
    HttpSim sim(files.path());
    testkit::Sandbox sb;
    LogCapture log;
    for (const char *url : {"http://10.1.2.3:8080/x", "https://example.com/x",
                            "http://[2001:db8::1]/x", "http://127.0.0.1.example.com/x"}) {
        tavo_curl_class_s o;
        tavo_curl_url_load(&o, url, std::strlen(url));
        EXPECT_EQ(tavo_curl_get_request(&o), -1) << url;
        EXPECT_EQ(o.attempts, 0) << url;  // refused before any look-up or connection
    }
    EXPECT_EQ(log.count("only loopback hosts in the sandbox"), 4);

    // a loopback URL goes through...
    tavo_curl_body body;
    EXPECT_EQ(tavo_curl_data_get(sim.url("/_sim/echo?size=3").c_str(), &body), 0);
    EXPECT_EQ(body.data, echo_body(3));
    // ...but not through a proxy outside: the socket itself is refused, and not retried
    setenv("http_proxy", "http://10.9.9.9:3128", 1);
    tavo_curl_class_s o;
    std::string url = sim.url("/_sim/echo?size=3");
    tavo_curl_url_load(&o, url.c_str(), url.size());
    EXPECT_EQ(tavo_curl_get_request(&o), -1);
    EXPECT_EQ(o.attempts, 1);
    EXPECT_TRUE(log.contains("refused to connect to 10.9.9.9"));
    // Removed so later tests do not route through the refused proxy.
    unsetenv("http_proxy");
}

}  // namespace
