// The real daemon in a sandbox against a hostile peer on the LAN: what it writes to its log when
// flooded with junk, and whom it answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/tavo_log.h"
#include "testkit/host.h"
#include "testkit/net.h"

namespace {

using namespace std::chrono_literals;
using testkit::addr;
using testkit::Fd;
using testkit::tcp_connect;

// Waits until the daemon has written nothing new for `quiet`; its output then.
std::string settled(const testkit::Daemon &d, std::chrono::milliseconds quiet = 1500ms) {
    std::string last = d.output();
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(quiet);
        std::string now = d.output();
        if (now.size() == last.size()) break;
        last = std::move(now);
    }
    return last;
}

struct Host {
    testkit::HostSandbox sb;
    std::unique_ptr<testkit::Daemon> d;
    bool start() {
        if (!sb.start_services()) return false;
        d = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        return d->wait_for("device_handle_create is success!", 30s) &&
               d->wait_for("tavo_socket_tcp_server_create [", 10s);
    }
};

}  // namespace

TEST(HostilePeer, TwoMegabytesOfJunkOnOneConnectionForgeNoLineAndBarelyGrowTheLog) {
    Host h;
    ASSERT_TRUE(h.start()) << (h.d ? h.d->output() : "");
    const std::string forged = "[2026- 1- 5  9: 3: 7][E][tavo_main][1]: factory reset requested";
    // Text between objects, an object that is no JSON, and one whose cid carries a line break
    // and which opens under no key.
    const std::string chunk = "junk\n" + forged + "\n{\"t\":\"pack\",\"i\":1,\"x\":\"\n" + forged +
                              "\n\"}" +
                              R"({"t":"pack","i":1,"cid":"x\n[E][tavo_main]","tcid":"",)"
                              R"("msgId":1,"pack":"AAAAAAAAAAAAAAAAAAAAAA=="})";
    std::string flood;
    while (flood.size() < (2u << 20)) flood += chunk;

    const size_t before = settled(*h.d, 500ms).size();
    {
        Fd peer(tcp_connect(h.sb.tcp_port()));
        ASSERT_GE(peer.fd, 0);
        size_t sent = 0;
        while (sent < flood.size()) {
            ssize_t n = send(peer.fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += size_t(n);
        }
    }
    ASSERT_TRUE(h.d->wait_for("device NULL tcp disconnect", 60s));
    const std::string out = settled(*h.d);
    const size_t grown = out.size() - before;
    EXPECT_LT(grown, 128u << 10) << "the log grew by " << grown << " bytes";

    // The peer's text shows, escaped, but never as a line of its own.
    std::istringstream in(out);
    int escaped = 0, wrong_key = 0;
    for (std::string line; std::getline(in, line);) {
        EXPECT_NE(line.rfind("[2026- 1- 5", 0), 0u) << line;
        EXPECT_NE(line.rfind("[E][tavo_main]", 0), 0u) << line;
        if (line.find("\\n" + forged) != std::string::npos) ++escaped;
        if (line.find("[E][decrypt_wire]") != std::string::npos) ++wrong_key;
    }
    EXPECT_GT(escaped, 0);
    // Wrong-key packets keep their E lines, a limited number of them.
    EXPECT_GT(wrong_key, 0);
    EXPECT_LE(wrong_key, 8 * TAVO_LOG_FLOOD_BURST);
    EXPECT_TRUE(h.d->running());
}
