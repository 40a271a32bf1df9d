// The real daemon in a sandbox against a hostile peer on the LAN: what it writes to its log when
// flooded with junk, and whom it answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/tavo_aes.h"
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

TEST(HostilePeer, LargeAnswersAreNotReflectedToAForgedSource) {
    Host h;
    testkit::write_file(h.sb.path("/data/homeassistant/data/tavo_params.json"),
                        R"({"homeMac":"001AB60400000007","homeKey":"HomeKey012345678"})");
    ASSERT_TRUE(h.start()) << (h.d ? h.d->output() : "");
    const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
    auto pack = [&](const std::string &inner, const std::string &cid, int msgId) {
        return R"({"t":"pack","i":1,"cid":")" + cid + R"(","tcid":"","msgId":)" +
               std::to_string(msgId) + R"(,"pack":")" + *tavo_aes_encrypt_str(kDefaultKey, inner) +
               "\"}";
    };

    // 150 power gateways bind over one connection: the device list makes a large answer.
    Fd gw(tcp_connect(h.sb.tcp_port()));
    ASSERT_GE(gw.fd, 0);
    std::string binds;
    for (int i = 0; i < 150; ++i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "b0b1b2b3%04x", i);
        binds += pack(std::string(R"({"t":"UBind","mac":")") + mac +
                          R"(","mid":"62001","devkey":"GwKey01234567890"})",
                      mac, i);
    }
    ASSERT_EQ(send(gw.fd, binds.data(), binds.size(), MSG_NOSIGNAL), ssize_t(binds.size()));
    int answered = 0;
    for (char buf[4096]; answered < 150;) {
        pollfd p{gw.fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) break;
        ssize_t n = recv(gw.fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answered += int(std::count(buf, buf + n, '\n'));
    }
    ASSERT_EQ(answered, 150);

    // The app binds and is given the list where it asked from.
    Fd app(testkit::udp_bound("127.0.0.1", 0));
    testkit::send_udp(app.fd, pack(R"({"t":"UBind","mac":"miniApp","devCnt":1})", "miniApp", 1),
                      h.sb.udp_port());
    ASSERT_NE(testkit::recv_from(app.fd).first, "") << h.d->output();
    // under the key the app was given
    const std::string connect =
        R"({"t":"pack","i":0,"cid":"miniApp","tcid":"","msgId":2,"pack":")" +
        *tavo_aes_encrypt_str("HomeKey012345678",
                              R"({"t":"connect","onlineSub":[],"offlineSub":[]})") +
        "\"}";
    testkit::send_udp(app.fd, connect, h.sb.udp_port());
    EXPECT_GT(testkit::recv_from(app.fd).first.size(), 3 * connect.size());

    // The same request from a source the host has never heard is not answered there.
    Fd victim(testkit::udp_bound("127.0.0.3", 0));
    testkit::send_udp(victim.fd, connect, h.sb.udp_port());
    EXPECT_TRUE(h.d->wait_for("-byte request withheld: 127.0.0.3:", 5s)) << h.d->output();
    EXPECT_EQ(testkit::recv_from(victim.fd, 500).first, "");
}

// Bindings that never complete, from several LAN addresses, fill the device list; an appliance
// that binds afterwards takes the place of the oldest of them and is answered.
TEST(HostilePeer, AnApplianceBindsAfterAFloodOfBindingsThatNeverCompleted) {
    Host h;
    ASSERT_TRUE(h.start()) << (h.d ? h.d->output() : "");
    const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
    auto binds = [&](int first, int n) {
        std::string out;
        for (int i = first; i < first + n; ++i) {
            char mac[24];
            std::snprintf(mac, sizeof mac, "f1f2f3%06d", i % 1000000);
            out += R"({"t":"pack","i":1,"cid":")" + std::string(mac) + R"(","tcid":"","msgId":)" +
                   std::to_string(i) + R"(,"pack":")" +
                   *tavo_aes_encrypt_str(kDefaultKey,
                                         std::string(R"({"t":"UBind","mac":")") + mac +
                                             R"(","mid":"62001","devkey":"GwKey01234567890"})") +
                   "\"}";
        }
        return out;
    };
    // The answers (one line each) to the binds of devices first..first+n-1 sent on one
    // connection from `ip`, 50 at a time so that a slow host (sanitizers) never has more queued
    // than its request queue holds.
    auto answers_from = [&](const char *ip, int first, int n) {
        Fd peer(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in src = addr(ip, 0), dst = addr("127.0.0.1", h.sb.tcp_port());
        if (bind(peer.fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
            connect(peer.fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0)
            return -1;
        int answered = 0;
        for (int sent = 0; sent < n;) {
            const int chunk = std::min(50, n - sent);
            const std::string text = binds(first + sent, chunk);
            if (send(peer.fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
                return -1;
            sent += chunk;
            for (char buf[4096]; answered < sent;) {
                pollfd p{peer.fd, POLLIN, 0};
                if (poll(&p, 1, 20000) != 1) return answered;
                ssize_t got = recv(peer.fd, buf, sizeof buf, 0);
                if (got <= 0) return answered;
                answered += int(std::count(buf, buf + got, '\n'));
            }
        }
        return answered;
    };
    // Five addresses bind as many new devices as each may: one more than the list holds.
    for (int s = 0; s < 5; ++s) {
        const std::string ip = "127.0.0." + std::to_string(20 + s);
        ASSERT_EQ(answers_from(ip.c_str(), s * 200, 200), 200) << ip;
    }
    ASSERT_TRUE(
        h.d->wait_for("'f1f2f3000000' never completed its binding, removed for "
                      "'f1f2f3000999'",
                      20s))
        << settled(*h.d);

    ASSERT_EQ(answers_from("127.0.0.30", 5000, 1), 1) << settled(*h.d);
    EXPECT_TRUE(
        h.d->wait_for("'f1f2f3000001' never completed its binding, removed for "
                      "'f1f2f3005000'",
                      20s));
    EXPECT_EQ(h.d->output().find("the devices list is full,add failed"), std::string::npos);
}
