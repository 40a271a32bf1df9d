// The real daemon in a sandbox, spoken to over its LAN links: the app and an appliance over UDP,
// sub-devices over the TCP server, and packets that must be dropped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/tavo_aes.h"
#include "testkit/host.h"
#include "testkit/net.h"

namespace {

using testkit::addr;
using testkit::Fd;
using testkit::recv_from;
using testkit::send_udp;
using testkit::udp_bound;

using namespace std::chrono_literals;

constexpr const char *kHomeMac = "001AB60400000007";
constexpr const char *kHomeKey = "HomeKey012345678";
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";

// A TCP connection to the host from `source` (any loopback address), with a receive buffer of
// `rcvbuf` bytes when given; -1 when it failed.
int tcp_connect(int port, const char *source = nullptr, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
        sockaddr_in from = addr(source, 0);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a = addr("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection from `source` that completed within `ms`, or -1; it never waits longer.
int tcp_connect_within(int port, const char *source, int ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in from = addr(source, 0), to = addr("127.0.0.1", port);
    bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
    int r = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if ((r != 0 && (errno != EINPROGRESS || poll(&p, 1, ms) != 1)) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Bytes up to and including the next "\n" (or whatever came within `ms`).
std::string tcp_line(int fd, int ms = 5000) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.empty() || out.back() != '\n') {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now())
                           .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) break;
        char c;
        if (recv(fd, &c, 1, 0) != 1) break;
        out += c;
    }
    return out;
}

std::string pack(const std::string &inner, const char *key, int i, const std::string &cid,
                 const std::string &tcid = "", long msgId = 1) {
    auto wire = tavo_aes_encrypt_str(key, inner);
    char buf[4096];
    std::snprintf(buf, sizeof buf,
                  R"({"t":"pack","i":%d,"cid":"%s","tcid":"%s","msgId":%ld,"pack":"%s"})", i,
                  cid.c_str(), tcid.c_str(), msgId, wire ? wire->c_str() : "");
    return buf;
}

// The "t" of an answer envelope's decrypted "pack", plus the envelope member `member`.
struct Opened {
    std::string t, member;
};
Opened open_answer(const std::string &text, const std::string &key, const char *member = "") {
    Opened o;
    cJSON *env = cJSON_Parse(text.c_str());
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(env, "pack");
    if (const cJSON *m = cJSON_GetObjectItemCaseSensitive(env, member))
        o.member = cJSON_IsNumber(m) ? std::to_string(m->valueint)
                                     : (cJSON_IsString(m) ? m->valuestring : "");
    if (cJSON_IsString(p)) {
        if (auto plain = tavo_aes_decrypt_str(key, p->valuestring)) {
            cJSON *inner = cJSON_Parse(plain->c_str());
            const cJSON *t = cJSON_GetObjectItemCaseSensitive(inner, "t");
            if (cJSON_IsString(t)) o.t = t->valuestring;
            cJSON_Delete(inner);
        }
    }
    cJSON_Delete(env);
    return o;
}

std::string ubind(const char *mac, const char *mid, const char *key) {
    return std::string(R"({"t":"UBind","mac":")") + mac + R"(","mid":")" + mid + R"(","devkey":")" +
           key + R"("})";
}

}  // namespace

// A sandboxed daemon with its services and a home key, its LAN links up.
class LanHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sb.start_services());
        testkit::write_file(
            sb.path("/data/homeassistant/data/tavo_params.json"),
            std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"}");
        daemon = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        auto &d = *daemon;
        ASSERT_TRUE(d.wait_for("tavo_socket_handle is success!", 30s)) << d.output();
        ASSERT_TRUE(d.wait_for("device_handle_create is success!", 10s)) << d.output();
        ASSERT_TRUE(d.wait_for("tavo_socket_tcp_server_create [", 10s)) << d.output();
    }
    void TearDown() override { daemon.reset(); }

    // Binds the app under the default key on a fresh UDP socket; the UBindok it was given.
    std::pair<std::string, int> bind_app(Fd &app) {
        send_udp(
            app.fd,
            pack(R"({"t":"UBind","mac":"miniApp","devCnt":1})", kDefaultKey, 1, "miniApp", "", 11),
            sb.udp_port());
        return recv_from(app.fd);
    }
    // True when the app's "Utm" number `msgId` is answered within `ms`.
    bool app_answered(Fd &app, long msgId, int ms = 2000) {
        send_udp(app.fd, pack(R"({"t":"Utm"})", kHomeKey, 0, "miniApp", kHomeMac, msgId),
                 sb.udp_port());
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) return false;
            auto [text, port] = recv_from(app.fd, left);
            if (text.empty()) return false;
            Opened o = open_answer(text, kHomeKey, "msgId");
            if (o.t == "resUtm" && o.member == std::to_string(msgId)) return true;
        }
    }

    testkit::HostSandbox sb;
    std::unique_ptr<testkit::Daemon> daemon;
};

TEST_F(LanHost, AppAppliancesAndSubDevicesAreAnsweredAndForeignPacketsDropped) {
    testkit::Daemon &d = *daemon;
    // The app binds under the default key and is answered on its own source port.
    Fd app(udp_bound("127.0.0.1", 0));
    auto [bindok, from] = bind_app(app);
    EXPECT_EQ(from, sb.udp_port());
    Opened o = open_answer(bindok, kDefaultKey, "msgId");
    EXPECT_EQ(o.t, "UBindok") << bindok << "\n" << d.output();
    EXPECT_EQ(o.member, "11");

    // An appliance at 127.0.0.2 is answered on its device port, with the network state.
    Fd dev_in(udp_bound("127.0.0.2", sb.udp_dev_port()));
    Fd dev_out(udp_bound("127.0.0.2", 0));
    ASSERT_GE(dev_in.fd, 0);
    const char *dev_key = "DevKey0123456789";
    send_udp(dev_out.fd,
             pack(ubind("d0d1d2d3d4d5", "60001", dev_key), kDefaultKey, 1, "d0d1d2d3d4d5"),
             sb.udp_port());
    auto [dev_answer, dev_from] = recv_from(dev_in.fd);
    EXPECT_EQ(dev_from, sb.udp_dev_port());
    o = open_answer(dev_answer, dev_key, "enNet");
    EXPECT_EQ(o.t, "UBindok") << dev_answer;
    EXPECT_TRUE(o.member == "0" || o.member == "1") << dev_answer;
    EXPECT_EQ(recv_from(dev_out.fd, 200).first, "");

    // A sub-device over TCP binds and heartbeats; every answer ends with "\n". A silent peer
    // and one that leaves mid-object do not disturb it.
    Fd silent(tcp_connect(sb.tcp_port()));
    ASSERT_GE(silent.fd, 0);
    Fd gw(tcp_connect(sb.tcp_port()));
    ASSERT_GE(gw.fd, 0);
    const char *gw_key = "GwKey01234567890";
    const std::string bind_pkt =
        pack(ubind("e0e1e2e3e4e5", "62001", gw_key), kDefaultKey, 1, "e0e1e2e3e4e5");
    send(gw.fd, bind_pkt.data(), bind_pkt.size(), MSG_NOSIGNAL);
    std::string line = tcp_line(gw.fd);
    ASSERT_FALSE(line.empty()) << d.output();
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(open_answer(line, gw_key).t, "UBindok") << line;
    {
        // Bytes a peer sends before it is accepted wait in the kernel, so no pause is needed.
        Fd leaver(tcp_connect(sb.tcp_port()));
        ASSERT_GE(leaver.fd, 0);
        const std::string half = R"({"t":"pack","i":1,"cid":"e9e9)";
        send(leaver.fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
    EXPECT_TRUE(d.wait_for("bytes of an unfinished packet dropped", 10s)) << d.output();
    for (int n = 0; n < 2; ++n) {
        const std::string hb =
            pack(R"({"t":"hb","cid":"e0e1e2e3e4e5"})", kDefaultKey, 1, "e0e1e2e3e4e5", kHomeMac);
        send(gw.fd, hb.data(), hb.size(), MSG_NOSIGNAL);
        line = tcp_line(gw.fd);
        ASSERT_FALSE(line.empty()) << d.output();
        EXPECT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(open_answer(line, kDefaultKey).t, "hbok") << line;
    }

    // Packets for someone else, from the host itself, from an unknown device under its own
    // key, and garbage are dropped with their lines.
    struct Drop {
        std::string packet;
        const char *line;
    } drops[] = {
        {pack(R"({"t":"Utm"})", kHomeKey, 0, kHomeMac), "This is a package for myself!"},
        {pack(R"({"t":"Utm"})", kHomeKey, 0, "miniApp", "001AB60499999999"),
         "This package is not for the host!"},
        {pack(R"({"t":"Utm"})", "SomeKey012345678", 0, "f0f1f2f3f4f5"),
         "Unbound device cannot be decrypted with private key!"},
        {"\x7f garbage {", "junk packets dropped without queueing"},
    };
    for (const auto &drop : drops) {
        send_udp(app.fd, drop.packet, sb.udp_port());
        EXPECT_TRUE(d.wait_for(drop.line, 5s)) << drop.line << "\n" << d.output();
    }
    EXPECT_EQ(recv_from(app.fd, 300).first, "");

    // The app is still answered, under its own key now.
    send_udp(app.fd, pack(R"({"t":"Utm"})", kHomeKey, 0, "miniApp", kHomeMac, 12), sb.udp_port());
    EXPECT_EQ(open_answer(recv_from(app.fd).first, kHomeKey).t, "resUtm") << d.output();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.output().find("sandbox refused command"), std::string::npos);
}

TEST_F(LanHost, ASubDeviceThatStopsReadingNeitherStallsTheAppNorTheOtherLinks) {
    testkit::Daemon &d = *daemon;
    Fd app(udp_bound("127.0.0.1", 0));
    ASSERT_EQ(open_answer(bind_app(app).first, kDefaultKey).t, "UBindok") << d.output();

    // Two bound sub-devices; the first one's receive window is tiny and it never reads again.
    struct Peer {
        const char *mac, *key;
        int rcvbuf;
    } peers[] = {{"e0e1e2e3e4e5", "GwKey01234567890", 2048},
                 {"e6e7e8e9eaeb", "GwKey0123456789X", 0}};
    std::vector<std::unique_ptr<Fd>> links;
    for (const Peer &p : peers) {
        links.push_back(std::make_unique<Fd>(tcp_connect(sb.tcp_port(), nullptr, p.rcvbuf)));
        ASSERT_GE(links.back()->fd, 0);
        const std::string bind = pack(ubind(p.mac, "62001", p.key), kDefaultKey, 1, p.mac);
        send(links.back()->fd, bind.data(), bind.size(), MSG_NOSIGNAL);
        std::string line = tcp_line(links.back()->fd);
        ASSERT_FALSE(line.empty()) << d.output();
        line.pop_back();
        ASSERT_EQ(open_answer(line, p.key).t, "UBindok") << line;
    }
    const int stalled = links[0]->fd, healthy = links[1]->fd;

    // The stalled peer keeps asking for heartbeats whose answers it never takes.
    // About 1000 a second: fewer than the request task serves, so the queue never fills.
    std::jthread flood([stalled](std::stop_token stop) {
        const std::string hb =
            pack(R"({"t":"hb","cid":"e0e1e2e3e4e5"})", kDefaultKey, 1, "e0e1e2e3e4e5", kHomeMac);
        while (!stop.stop_requested()) {
            for (int n = 0; n < 10; ++n)
                if (send(stalled, hb.data(), hb.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN)
                    return;  // the host closed the link
            std::this_thread::sleep_for(10ms);
        }
    });

    // The app and the healthy sub-device are answered throughout.
    const std::string hb_ok =
        pack(R"({"t":"hb","cid":"e6e7e8e9eaeb"})", kDefaultKey, 1, "e6e7e8e9eaeb", kHomeMac);
    auto until = std::chrono::steady_clock::now() + 30s;
    int asked = 0;
    bool closed_seen = false;
    while (std::chrono::steady_clock::now() < until) {
        ++asked;
        ASSERT_TRUE(app_answered(app, 100 + asked)) << "request " << asked << "\n" << d.output();
        send(healthy, hb_ok.data(), hb_ok.size(), MSG_NOSIGNAL);
        std::string line = tcp_line(healthy, 2000);
        ASSERT_FALSE(line.empty()) << "heartbeat " << asked << "\n" << d.output();
        line.pop_back();
        EXPECT_EQ(open_answer(line, kDefaultKey).t, "hbok") << line;
        closed_seen = d.output().find("e0e1e2e3e4e5 tcp disconnect") != std::string::npos;
        if (closed_seen && asked >= 10) break;
        std::this_thread::sleep_for(200ms);
    }
    flood.request_stop();
    flood.join();
    EXPECT_TRUE(closed_seen) << d.output();
    EXPECT_TRUE(d.wait_for("does not read its answers", 1s)) << d.output();
    EXPECT_TRUE(d.running());
}

// Connections that never bind are let go after two seconds.
class LanHostShortBind : public LanHost {
  protected:
    void SetUp() override {
        setenv("TAVO_TCP_BIND_TIMEOUT", "2", 1);
        LanHost::SetUp();
    }
    void TearDown() override {
        LanHost::TearDown();
        unsetenv("TAVO_TCP_BIND_TIMEOUT");
    }
};

TEST_F(LanHostShortBind, ASubDeviceBindsWhileOneSourceHoldsHundredsOfIdleConnections) {
    testkit::Daemon &d = *daemon;
    // One address opens 300 connections and never says a word on them.
    std::vector<std::unique_ptr<Fd>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
        sockaddr_in to = addr("127.0.0.1", sb.tcp_port());
        connect(idle.back()->fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    // A sub-device at another address is taken and bound within seconds.
    const auto start = std::chrono::steady_clock::now();
    Fd gw(tcp_connect_within(sb.tcp_port(), "127.0.0.2", 5000));
    ASSERT_GE(gw.fd, 0) << d.output();
    const char *gw_key = "GwKey01234567890";
    const std::string bind_pkt =
        pack(ubind("e0e1e2e3e4e5", "62001", gw_key), kDefaultKey, 1, "e0e1e2e3e4e5");
    send(gw.fd, bind_pkt.data(), bind_pkt.size(), MSG_NOSIGNAL);
    const int left = 5000 - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    std::string line = tcp_line(gw.fd, std::max(left, 1));
    ASSERT_FALSE(line.empty()) << "not bound within 5 s\n" << d.output();
    line.pop_back();
    EXPECT_EQ(open_answer(line, gw_key).t, "UBindok") << line;

    // The idle crowd is turned away beyond its share; what was taken goes once the bind limit
    // passes. The bound sub-device stays and is answered.
    EXPECT_TRUE(d.wait_for("from 127.0.0.1 refused: at most", 5s)) << d.output();
    EXPECT_TRUE(d.wait_for("from 127.0.0.1 did not bind in time, closed", 5s)) << d.output();
    int closed = 0;
    for (auto &c : idle) {
        char b;
        if (recv(c->fd, &b, 1, 0) == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    EXPECT_GE(closed, 290);
    const std::string hb =
        pack(R"({"t":"hb","cid":"e0e1e2e3e4e5"})", kDefaultKey, 1, "e0e1e2e3e4e5", kHomeMac);
    send(gw.fd, hb.data(), hb.size(), MSG_NOSIGNAL);
    line = tcp_line(gw.fd);
    ASSERT_FALSE(line.empty()) << d.output();
    line.pop_back();
    EXPECT_EQ(open_answer(line, kDefaultKey).t, "hbok") << line;
    EXPECT_TRUE(d.running());
}

TEST_F(LanHost, TheAppIsAnsweredWhileJunkDatagramsFloodIn) {
    testkit::Daemon &d = *daemon;
    Fd app(udp_bound("127.0.0.1", 0));
    ASSERT_EQ(open_answer(bind_app(app).first, kDefaultKey).t, "UBindok") << d.output();

    // About 500 datagrams a second that are no packet: not JSON, no envelope, too long.
    const int port = sb.udp_port();
    std::jthread junk([port](std::stop_token stop) {
        Fd s(udp_bound("127.0.0.3", 0));
        const std::string kinds[] = {"\x7f garbage {", R"({"a":1})", "[1,2,3]",
                                     std::string(6000, 'x'), "{\"t\":"};
        while (!stop.stop_requested()) {
            for (const auto &k : kinds) send_udp(s.fd, k, port);
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int n = 0; n < 20; ++n) {
        ASSERT_TRUE(app_answered(app, 200 + n)) << "request " << n << "\n" << d.output();
        std::this_thread::sleep_for(250ms);
    }
    junk.request_stop();
    junk.join();
    EXPECT_TRUE(d.wait_for("junk packets dropped", 1s)) << d.output();
    EXPECT_TRUE(d.running());
}
