// The test kit's own watch over the daemon: a sanitizer report in its output fails the test that
// ran it, an echo of the same words inside a log line does not.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testkit/host.h"
#include "testkit/testkit.h"

namespace {

TEST(SanitizerReport, FindsOnlyReportLines) {
    struct Case {
        const char *output;
        const char *report;  // "" when there is none
    };
    const Case cases[] = {
        {"I start\n==================\nWARNING: ThreadSanitizer: data race (pid=41)\n  Write of size 8\n",
         "WARNING: ThreadSanitizer: data race (pid=41)"},
        {"=================================================================\n"
         "==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n",
         "==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020"},
        {"\n==9==ERROR: LeakSanitizer: detected memory leaks\n",
         "==9==ERROR: LeakSanitizer: detected memory leaks"},
        {"src/link/tavo_socket.cpp:120:17: runtime error: signed integer overflow\n",
         "src/link/tavo_socket.cpp:120:17: runtime error: signed integer overflow"},
        // what a peer sent, echoed inside the daemon's own log lines
        {"[I][udp] recv: WARNING: ThreadSanitizer: data race\n", ""},
        {"[W][mqtt] topic x payload ==1==ERROR: AddressSanitizer: boom\n", ""},
        {"[I] a.cpp:1:2: runtime error: nothing\n", ""},
        {"ThreadSanitizer: reported 0 warnings\nall well\n", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(testkit::sanitizer_report(c.output), c.report) << c.output;
}

// A stand-in daemon that reports a race and then keeps running until it is stopped.
std::string g_racy;

TEST(SanitizerReport, FailsTheTestThatRanTheDaemon) {
    testkit::TempDir dir;
    g_racy = dir.file("racy");
    testkit::write_file(g_racy,
                        "#!/bin/sh\necho 'I started'\n"
                        "printf '==================\\nWARNING: ThreadSanitizer: data race "
                        "(pid=1)\\n' >&2\nexec sleep 60\n");
    ASSERT_EQ(chmod(g_racy.c_str(), 0700), 0);
    EXPECT_NONFATAL_FAILURE(
        {
            testkit::Daemon d(g_racy);
            EXPECT_TRUE(d.wait_for("data race"));
            d.stop();
        },
        "WARNING: ThreadSanitizer: data race (pid=1)");
}

}  // namespace
