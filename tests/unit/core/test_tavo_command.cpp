#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/tavo_command.h"
#include "core/tavo_platform.h"
#include "testkit/testkit.h"

TEST(Command, ReturnsWholeOutputOrNothing) {
    auto out = tavo_executeCommand("for i in 1 2 3; do printf '%0200d\\n' $i; done");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 3u * 201u);  // longer than one 127-character piece per line
    EXPECT_FALSE(tavo_executeCommand("true").has_value());
}

TEST(Command, NonZeroExitIsReportedAndOutputKept) {
    testkit::LogCapture cap;
    auto out = tavo_executeCommand("echo partial; exit 3");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "partial\n");
    EXPECT_TRUE(
        cap.contains("[tavo_executeCommand]-------- close fail 768 ,cmd :echo partial; exit 3"));
    EXPECT_EQ(tavo_executeCommand_nonret("exit 2"), 2);
}

TEST(Command, SandboxRunsStandInsAndRefusesOutsidePaths) {
    testkit::Sandbox sb;
    testkit::LogCapture cap;
    auto out = tavo_executeCommand("ifconfig eth0 | grep 'HWaddr' | awk '{ print $5}'");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "02:54:41:56:4F:01\n");
    EXPECT_EQ(tavo_executeCommand_nonret("kill -9 1"), 0);  // the builtin is routed to its stand-in
    EXPECT_EQ(tavo_executeCommand_nonret("reboot"), 0);
    std::string calls = sb.calls();
    EXPECT_NE(calls.find("ifconfig eth0\n"), std::string::npos);
    EXPECT_NE(calls.find("kill -9 1\n"), std::string::npos);
    EXPECT_NE(calls.find("reboot\n"), std::string::npos);

    EXPECT_FALSE(tavo_executeCommand("cat /etc/hostname").has_value());
    EXPECT_TRUE(cap.contains("[W][guard]"));
    EXPECT_TRUE(cap.contains("sandbox refused command"));
    EXPECT_EQ(tavo_run_argv({"cp", "/etc/hostname", sb.root() + "/x"}), -1);
    std::string argv_out;
    EXPECT_EQ(tavo_run_argv({"printf", "%s", "a b'c"}, &argv_out), 0);
    EXPECT_EQ(argv_out, "a b'c");
}

// Without killall: the ids pidof prints, each through kill; never 0 or 1, never a name that could
// be read as an option or as more than one word.
TEST(Command, StopProgramSignalsWhatPidofFinds) {
    testkit::Sandbox sb;
    testkit::LogCapture cap;
    const std::string pidof = sb.path("/bin/pidof");
    ASSERT_EQ(unlink(pidof.c_str()), 0);  // a link to the shared stand-in
    testkit::write_file(pidof, "#!/bin/sh\n[ \"$1\" = udhcpc ] || exit 1\necho '4242 0 1 77'\n");
    ASSERT_EQ(chmod(pidof.c_str(), 0755), 0);
    EXPECT_EQ(tavo_stop_program("udhcpc"), 2);
    EXPECT_EQ(tavo_stop_program("ntpd"), 0);
    EXPECT_EQ(tavo_stop_program("-9"), -1);
    EXPECT_EQ(tavo_stop_program("udhcpc;reboot"), -1);
    const std::string calls = sb.calls();
    EXPECT_NE(calls.find("kill 4242\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("kill 77\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("kill 0"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("kill 1\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("reboot"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("killall"), std::string::npos) << calls;
}

// A command started while another thread reads a command's output must not inherit that pipe:
// it would hold it open and keep the reader waiting for as long as it runs.
TEST(Command, ArgvRunsPassNoPipeToOtherCommands) {
    auto open_fds = [] {
        std::string out;
        EXPECT_EQ(tavo_run_argv({"ls", "/proc/self/fd"}, &out), 0);
        return std::count(out.begin(), out.end(), '\n');
    };
    const auto idle = open_fds();
    std::string slow_out;
    std::thread slow([&] { tavo_run_argv({"sh", "-c", "sleep 0.6; echo done"}, &slow_out); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(open_fds(), idle);
    slow.join();
    EXPECT_EQ(slow_out, "done\n");

    std::string out;
    EXPECT_EQ(tavo_run_argv({"printf", "%s|%s", "a b", "$HOME"}, &out), 0);
    EXPECT_EQ(out, "a b|$HOME");
    EXPECT_EQ(tavo_run_argv({"sh", "-c", "exit 4"}), 4);
    EXPECT_EQ(tavo_run_argv({"/no/such/program"}), 127);
}

// A secret handed through the environment reaches the program but no command line; a name the
// process already has is replaced, the rest of the environment stays.
TEST(Command, ArgvEnvironmentEntries) {
    setenv("TAVO_CMD_TEST_KEEP", "kept", 1);
    setenv("TAVO_CMD_TEST_SECRET", "old", 1);
    std::string out;
    EXPECT_EQ(
        tavo_run_argv_env({"sh", "-c",
                           "printf '%s|%s|' \"$TAVO_CMD_TEST_SECRET\" \"$TAVO_CMD_TEST_KEEP\";"
                           " tr '\\0' ' ' </proc/$$/cmdline"},
                          {"TAVO_CMD_TEST_SECRET=k#9!z x"}, &out),
        0);
    EXPECT_EQ(out.substr(0, out.find('|', out.find('|') + 1) + 1), "k#9!z x|kept|");
    EXPECT_EQ(out.find("k#9!z", 8), std::string::npos) << out;
    EXPECT_EQ(tavo_run_argv_env({"sh", "-c", "exit 3"}, {}), 3);
    unsetenv("TAVO_CMD_TEST_KEEP");
    unsetenv("TAVO_CMD_TEST_SECRET");
}

// A child cannot write a file past its limit: it ends on the attempt; without the limit the same
// run succeeds.
TEST(Command, ArgvFileSizeLimitStopsTheChild) {
    testkit::TempDir dir;
    const std::string out = dir.file("big");
    const std::vector<std::string> dd = {"dd", "if=/dev/zero", "of=" + out, "bs=1024", "count=64"};
    EXPECT_EQ(tavo_run_argv_fsize(dd, 8192), -1);
    EXPECT_LE(testkit::read_file(out).size(), 8192u);
    EXPECT_EQ(tavo_run_argv_fsize(dd, 1 << 20), 0);
    EXPECT_EQ(testkit::read_file(out).size(), 65536u);
}
