// The sd_notify datagram protocol against a real Unix datagram socket standing in for systemd.
#include "core/tavo_sd_notify.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tavo_log.h"
#include "testkit/net.h"
#include "testkit/testkit.h"

namespace {

// The next datagram on `fd`, or "<none>" when nothing comes within 1 s.
std::string next(const testkit::Fd &l) {
    std::string got = testkit::recv_from(l.fd, 1000).first;
    return got.empty() ? "<none>" : got;
}

class SdNotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    void TearDown() override {
        SetUp();
        tavo_sd_notify_init();  // forget the socket for the next test
    }
    testkit::TempDir dir;
    testkit::LogCapture log;
};

}  // namespace

// Readiness and keep-alives arrive one datagram each, in order, on a path and on an abstract
// socket; the variables are gone from the environment so commands the host runs cannot notify.
TEST_F(SdNotifyTest, StatesArriveAsDatagramsOnPathAndAbstractSockets) {
    const std::string names[] = {dir.file("notify"), "@tavo-sd-test-" + std::to_string(getpid())};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        testkit::Fd l(testkit::unix_dgram_bound(name));
        ASSERT_GE(l.fd, 0);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        setenv("WATCHDOG_USEC", "30000000", 1);
        ASSERT_EQ(tavo_sd_notify_init(), 1);
        EXPECT_TRUE(tavo_sd_notify_enabled());
        EXPECT_TRUE(tavo_sd_watchdog_enabled());
        EXPECT_EQ(tavo_sd_watchdog_usec(), 30000000u);
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);

        EXPECT_EQ(tavo_sd_notify("READY=1"), 1);
        EXPECT_EQ(tavo_sd_notify("WATCHDOG=1"), 1);
        EXPECT_EQ(next(l), "READY=1");
        EXPECT_EQ(next(l), "WATCHDOG=1");
        EXPECT_EQ(next(l), "<none>");
    }
}

// Whether the manager watches this process: only with a socket, a positive interval and no
// WATCHDOG_PID naming another process.
TEST_F(SdNotifyTest, WatchdogOnlyWhenTheManagerWatchesThisProcess) {
    const std::string sock = dir.file("notify");
    testkit::Fd l(testkit::unix_dgram_bound(sock));
    ASSERT_GE(l.fd, 0);
    const std::string self = std::to_string(getpid());
    struct {
        const char *socket, *usec, *pid;
        bool watched;
    } cases[] = {
        {sock.c_str(), "20000000", nullptr, true}, {sock.c_str(), "20000000", self.c_str(), true},
        {sock.c_str(), "20000000", "1", false},    {sock.c_str(), nullptr, nullptr, false},
        {sock.c_str(), "0", nullptr, false},       {sock.c_str(), "20s", nullptr, false},
        {sock.c_str(), "-5", nullptr, false},      {nullptr, "20000000", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.socket ? "socket" : "no socket") +
                     " usec=" + (c.usec ? c.usec : "unset") + " pid=" + (c.pid ? c.pid : "unset"));
        SetUp();
        if (c.socket) setenv("NOTIFY_SOCKET", c.socket, 1);
        if (c.usec) setenv("WATCHDOG_USEC", c.usec, 1);
        if (c.pid) setenv("WATCHDOG_PID", c.pid, 1);
        tavo_sd_notify_init();
        EXPECT_EQ(tavo_sd_watchdog_enabled(), c.watched);
        EXPECT_EQ(tavo_sd_watchdog_usec(), c.watched ? 20000000u : 0u);
        EXPECT_EQ(tavo_sd_notify_enabled(), c.socket != nullptr);
    }
}

// Unusable values are refused with a W line and nothing is sent anywhere; without a variable the
// host simply is not under a service manager.
TEST_F(SdNotifyTest, UnusableOrMissingSocketSendsNothing) {
    const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'a');
    for (const char *value : {"run/notify", "@", too_long.c_str()}) {
        SCOPED_TRACE(value);
        setenv("NOTIFY_SOCKET", value, 1);
        EXPECT_EQ(tavo_sd_notify_init(), -1);
        EXPECT_FALSE(tavo_sd_notify_enabled());
        EXPECT_EQ(tavo_sd_notify("READY=1"), 0);
    }
    EXPECT_EQ(log.count("cannot be used"), 3);

    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(tavo_sd_notify_init(), 0);
    EXPECT_EQ(tavo_sd_notify("READY=1"), 0);
}

// A manager that has gone away is a failure the caller can report, and errno is left as it was
// (the watchdog feed runs inside a signal handler).
TEST_F(SdNotifyTest, NoListenerIsAFailureThatKeepsErrno) {
    setenv("NOTIFY_SOCKET", dir.file("gone").c_str(), 1);
    ASSERT_EQ(tavo_sd_notify_init(), 1);
    errno = EINTR;
    int err = 0;
    EXPECT_EQ(tavo_sd_notify("WATCHDOG=1", &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(errno, EINTR);
}
