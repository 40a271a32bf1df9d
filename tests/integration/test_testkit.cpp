// The test kit's own watch over the daemon: a sanitizer report in its output fails the test that
// ran it, an echo of the same words inside a log line does not.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "testkit/brokers.h"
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

namespace {

// Tests run side by side: a port one test process holds is never handed to another, and none
// comes from the kernel's ephemeral range, where outgoing connections take theirs.
TEST(ReservePort, NoTwoLiveProcessesShareAPort) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    constexpr int kEach = 200;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string list;
        for (int i = 0; i < kEach; ++i)
            list += std::to_string(testkit::reserve_port(i % 2 ? SOCK_DGRAM : SOCK_STREAM)) + " ";
        (void)!write(ready[1], list.data(), list.size());
        close(ready[1]);
        char c;
        (void)!read(done[0], &c, 1);  // holds its ports until the parent has picked
        _exit(0);
    }
    close(ready[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(ready[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    std::set<int> theirs;
    std::istringstream in(got);
    for (int p; in >> p;) theirs.insert(p);
    ASSERT_EQ(theirs.size(), size_t(kEach));
    std::set<int> mine;
    for (int i = 0; i < kEach; ++i) mine.insert(testkit::reserve_port(i % 2 ? SOCK_DGRAM : SOCK_STREAM));
    (void)!write(done[1], "x", 1);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(mine.size(), size_t(kEach)) << "a port handed out twice in one process";
    for (int p : mine) {
        EXPECT_EQ(theirs.count(p), 0u) << p;
        EXPECT_GE(p, 1024);
        EXPECT_LT(p, 32768) << "from the ephemeral range";
    }
}

}  // namespace
