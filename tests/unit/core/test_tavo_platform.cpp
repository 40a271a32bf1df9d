/*
 * Tests the platform layer with and without a sandbox root: path mapping, the command and network
 * guards, shell quoting, environment overrides, and a normal exit while threads are still working.
 * The unsandboxed test clears TAVO_ROOT before calling tavo_platform_init. Every other test builds
 * a testkit::Sandbox, which gives the root that tavo_path prefixes onto platform paths. Command
 * and address checks are then judged against that same root.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "testkit/testkit.h"

TEST(Platform, PathsOutsideSandboxAreUnchanged) {
    unsetenv("TAVO_ROOT");
    // TAVO_ROOT is unset before init runs, so init sees no root and the process is not sandboxed.
    tavo_platform_init();
    EXPECT_FALSE(tavo_sandboxed());
    EXPECT_EQ(tavo_path("/data/homeassistant/data/tavo_params.json"),
              "/data/homeassistant/data/tavo_params.json");
    // An empty refusal string means the command is allowed.
    EXPECT_EQ(tavo_command_refusal("reboot"), "");
}

TEST(Platform, SandboxMapsPlatformPathsOnly) {
    testkit::Sandbox sb;
    const std::string r = sb.root();
    // Only the platform's own trees get the root prefix (/data, /dev/ttyS*, /sys, /proc/sys, /tmp,
    // /home/root, /etc); /dev/null, /proc/stat, /usr/bin and relative paths come back unchanged,
    // e.g. "/dev/ttyS5" becomes root + "/dev/ttyS5".
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"/data/homeassistant/data/tavo_params.json", r + "/data/homeassistant/data/tavo_params.json"},
        {"/dev/ttyS5", r + "/dev/ttyS5"},
        {"/sys/class/net/eth0/carrier", r + "/sys/class/net/eth0/carrier"},
        {"/proc/sys/kernel/msgmnb", r + "/proc/sys/kernel/msgmnb"},
        {"/tmp/queue", r + "/tmp/queue"},
        {"/home/root/backup/", r + "/home/root/backup/"},
        {"/etc/mosquitto.conf", r + "/etc/mosquitto.conf"},
        {"/dev/null", "/dev/null"},
        {"/proc/stat", "/proc/stat"},
        {"/usr/bin/md5sum", "/usr/bin/md5sum"},
        {"relative/file", "relative/file"},
    };
    // Streaming the input path names the failing case.
    for (const auto &c : cases) EXPECT_EQ(tavo_path(c.in), c.out) << c.in;
    // mapping twice changes nothing
    EXPECT_EQ(tavo_path(tavo_path("/data/x")), r + "/data/x");
}

TEST(Platform, CommandGuardInSandbox) {
    testkit::Sandbox sb;
    const std::string r = sb.root();
    // A platform path not under the root is refused, but the same path under the root passes. An
    // absolute /sbin/reboot is refused, while unknown commands and variable assignments pass.
    // Paths inside quotes are still checked.
    struct Case {
        std::string cmd;
        bool allowed;
    } cases[] = {
        {"reboot", true},  // stand-in exists
        {"sync; sleep 0; reboot", true},
        {"cp /etc/mosquitto.conf " + r + "/data/homeassistant/configs", false},
        {"cp " + r + "/etc/mosquitto.conf " + r + "/data/homeassistant/configs", true},
        {"md5sum /proc/stat", true},
        {"echo x >/data/homeassistant/x", false},
        {"dd if=/dev/zero of=/dev/mmcblk1", false},
        {"cat /dev/null", true},
        {"/sbin/reboot", false},
        {"ls | grep x; nosuchmachinecmd", true},
        {"FOO=1 systemctl restart mosquitto", true},
        {"x=$(ifconfig eth0)", true},
        {"echo 'quoted /etc/passwd'", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tavo_command_refusal(c.cmd).empty(), c.allowed) << c.cmd;
    // a machine command without a stand-in is refused
    std::remove((r + "/bin/reboot").c_str());
    // Once the root's bin/reboot is removed, the bare command is refused.
    EXPECT_NE(tavo_command_refusal("reboot"), "");
}

TEST(Platform, NetworkGuardAllowsOnlyLoopbackInSandbox) {
    testkit::Sandbox sb;
    EXPECT_TRUE(tavo_ipv4_allowed(inet_addr("127.0.0.1")));
    EXPECT_TRUE(tavo_ipv4_allowed(inet_addr("127.255.255.255")));
    EXPECT_FALSE(tavo_ipv4_allowed(inet_addr("255.255.255.255")));
    EXPECT_FALSE(tavo_ipv4_allowed(inet_addr("192.168.1.20")));
    EXPECT_EQ(tavo_broadcast_addr(), "127.255.255.255");
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    // IPv6 goes through tavo_addr_allowed with a sockaddr and its length: ::1 passes and
    // 2001:db8::1 is refused.
    EXPECT_TRUE(tavo_addr_allowed(reinterpret_cast<sockaddr *>(&a6), sizeof a6));
    inet_pton(AF_INET6, "2001:db8::1", &a6.sin6_addr);
    EXPECT_FALSE(tavo_addr_allowed(reinterpret_cast<sockaddr *>(&a6), sizeof a6));
}

TEST(Platform, ShellQuoteSurvivesTheShell) {
    std::string nasty = "a'b; rm -rf / $(x) `y` \"z\"";
    // printf %s echoes its one argument, so the output equals the input only if the quoting
    // neutralises the quote, the semicolon, $(), the backticks and the double quotes.
    std::string cmd = "printf %s " + tavo_shell_quote(nasty);
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    // At most 255 bytes are read; the buffer is zeroed beforehand.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), nasty);
}

TEST(Platform, ConfigOverrides) {
    setenv("TAVO_TEST_PORT", "18830", 1);
    // A numeric value overrides the default, a non-numeric one like "x12" falls back to 1883, and
    // an unset variable gives the string default.
    EXPECT_EQ(tavo_config_int("TAVO_TEST_PORT", 1883), 18830);
    setenv("TAVO_TEST_PORT", "x12", 1);
    EXPECT_EQ(tavo_config_int("TAVO_TEST_PORT", 1883), 1883);
    unsetenv("TAVO_TEST_PORT");
    EXPECT_EQ(tavo_config("TAVO_TEST_PORT", "dflt"), "dflt");
}

// Service threads are detached and keep mapping paths and logging while a normal exit runs the
// static destructors; under the address sanitizer a root or log sink freed at exit makes the
// child report and fail instead of exiting 0.
TEST(PlatformDeathTest, ThreadsStillMappingPathsAndLoggingSurviveANormalExit) {
    // With the threadsafe style the child re-executes the test binary, so these detached threads
    // start in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TAVO_ROOT", "/tmp/tavo-exit-root-0123456789", 1);
            tavo_platform_init();
            tavo_log_set_sink([](std::string_view) {});
            for (int i = 0; i < 4; ++i)
                std::thread([] {
                    // The loop never ends, so the threads are still running while std::exit runs
                    // the static destructors.
                    for (;;) {
                        // volatile keeps the mapping call from being optimised away.
                        volatile size_t n = tavo_path("/data/homeassistant/x").size();
                        (void)n;
                        TAVO_LOGE("still here");
                    }
                }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
