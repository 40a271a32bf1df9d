/*
 * Tests of the socket layer against real loopback sockets inside the sandbox. It covers cloud line
 * splitting, argument checks, the sandbox's refusal of outside destinations, posting requests, and
 * routing answers to the senders registered for MQTT, UDS and BLE. It also covers the UDP link and
 * its per-source pacing, and the cloud TCP link with its outgoing queue. The UdpLink fixture
 * starts the link on free ports with a loopback broadcast address, and CloudLink adds a TCP server
 * that the link connects to. Requests from the test utility captures what the reader task posts.
 */
#include "link/tavo_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/tavo_log.h"
#include "device/tavo_devlist.h"
#include "test_tavo_socket_util.h"
#include "testkit/testkit.h"

using namespace socktest;

namespace {

// Adds a record with only a MAC, a type and an optional socket. socket_connect_write uses the
// socket to decide where an answer to that MAC goes.
tavo_subdev_ptr add_record(const char *mac, dev_type_t type, const dev_socket_t &sock = {}) {
    tavo_subdev_fields f;
    std::strncpy(f.mac, mac, sizeof f.mac - 1);
    f.dev_type = type;
    f.dev_socket = sock;
    return product_add_subdev_to_host(&f);
}

// One datagram as the peer at `fd` sees it: text and the sender's port.
std::pair<std::string, int> recv_from(int fd, int ms = 3000) {
    // On timeout or error the result is "" and port 0; tests compare with "" to show that nothing
    // came.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {"", 0};
    char buf[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) return {"", 0};
    return {std::string(buf, size_t(n)), ntohs(from.sin_port)};
}

}  // namespace

// ---- the cloud line splitter

TEST(CloudLines, LinesAreSplitReassembledAndOverlongOnesDropped) {
    // 1023 characters plus the newline fill the whole 1024-byte line buffer, the longest line that
    // is kept.
    const std::string fits(TAVO_CLOUD_LINE_SIZE - 1, 'a');  // with its newline: the whole buffer
    const std::string too_long(TAVO_CLOUD_LINE_SIZE, 'b');
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        int dropped;
        std::string held;
    };
    const std::vector<Case> cases = {
        {"two lines in one read", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, 0, ""},
        {"a line over two reads", {"{\"a\"", ":1}\n{\"b"}, {"{\"a\":1}"}, 0, "{\"b"},
        {"empty lines are no packets", {"\n\nx\n\n"}, {"x"}, 0, ""},
        {"the longest line that fits", {fits + "\n"}, {fits}, 0, ""},
        {"one byte too long, next line read", {too_long + "\nnext\n"}, {"next"}, 1, ""},
        {"too long over several reads",
         {fits, "bb", std::string(3000, 'c'), "tail\nnext\n"},
         {"next"},
         1,
         ""},
        {"dropped, then a partial line", {std::string(2000, 'd'), "\npart"}, {}, 1, "part"},
    };
    // A fresh buffer for each case; the number of lines dropped is summed over the reads, and
    // after every read the held partial line has to stay below the line size.
    for (const auto &c : cases) {
        tavo_line_buffer buf;
        int dropped = 0;
        for (const auto &chunk : c.chunks) {
            dropped += tavo_cloud_lines_feed(buf, chunk);
            EXPECT_LT(buf.held.size(), TAVO_CLOUD_LINE_SIZE) << c.name;
        }
        EXPECT_EQ(std::vector<std::string>(buf.lines.begin(), buf.lines.end()), c.lines) << c.name;
        EXPECT_EQ(dropped, c.dropped) << c.name;
        EXPECT_EQ(buf.held, c.held) << c.name;
    }
}

// ---- helpers

TEST(SocketHelpers, ArgumentsAndSmallQueries) {
    testkit::LogCapture log;
    char ip[16];
    // The checks cover an invalid fd, null data (-2, with the argument error logged), a null host,
    // and port 70000, which is above 65535.
    EXPECT_EQ(tavo_socket_close(-1), -1);
    EXPECT_EQ(tavo_socket_send(3, nullptr, 1), -2);
    EXPECT_TRUE(log.contains("<TAVO_ERR_INVALID_ARG> !(data)"));
    EXPECT_EQ(tavo_socket_tcp_client_create(nullptr, 1), -2);
    EXPECT_EQ(tavo_get_host_by_name(nullptr, ip, sizeof ip), -2);
    EXPECT_EQ(tavo_socket_udp_server_create(70000), -1);

    // Each row is the two arguments to tavo_tcp_socket_isclosed followed by the expected result.
    const int closed[][3] = {{1, 0, 1}, {1, -1, 1}, {1, 5, 0}, {0, 0, 0}, {-1, 0, 0}};
    for (const auto &c : closed)
        EXPECT_EQ(tavo_tcp_socket_isclosed(c[0], c[1]), c[2]) << c[0] << "," << c[1];

    Fd a = udp_socket(), b = udp_socket();
    // -1 while nothing is waiting; after two datagrams it turns 0, and after a flush it is -1
    // again, so the flush discarded both.
    EXPECT_EQ(tavo_socket_isreadable(b.get()), -1);
    send_udp(a.get(), "one", local_port(b.get()));
    send_udp(a.get(), "two", local_port(b.get()));
    EXPECT_TRUE(testkit::eventually([&] { return tavo_socket_isreadable(b.get()) == 0; }));
    EXPECT_EQ(tavo_socket_fflush(b.get()), 0);
    EXPECT_EQ(tavo_socket_isreadable(b.get()), -1);

    ASSERT_EQ(tavo_get_host_by_name("127.0.0.1", ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(tavo_get_host_by_name("127.0.0.1", ip, 8), -1);  // no room for an address
}

TEST(SocketHelpers, TcpServerAndClientMeetOnLoopback) {
    int port = free_port(SOCK_STREAM);
    Fd srv(tavo_socket_tcp_server_create(port, 4));
    ASSERT_GE(srv.get(), 0);
    Fd cli(tavo_socket_tcp_client_create("127.0.0.1", port));
    ASSERT_GE(cli.get(), 0);
    Fd peer(accept(srv.get(), nullptr, nullptr));
    EXPECT_EQ(tavo_socket_keepalive(peer.get(), 10, 2, 2), 0);
    EXPECT_EQ(tavo_socket_timeout(peer.get(), 500, 500), 0);
    EXPECT_EQ(tavo_socket_send(cli.get(), "hello", 5), 5);
    char buf[8] = {};
    EXPECT_EQ(tavo_socket_recv(peer.get(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    // A send to a peer that went away fails instead of raising SIGPIPE.
    peer.reset();
    std::string big(1 << 20, 'x');
    ssize_t r = 0;
    for (int i = 0; i < 20 && r >= 0; ++i) r = tavo_socket_send(cli.get(), big.data(), big.size());
    EXPECT_EQ(r, -1);
}

TEST(SocketGuard, TheSandboxRefusesOutsideDestinationsAndLookups) {
    testkit::Sandbox sb;
    testkit::LogCapture log;
    Fd s = udp_socket();
    sockaddr_in out = addr("10.1.2.3", 5001);
    errno = 0;
    // The sandbox allows only loopback destinations, so this send returns -1 and logs the refused
    // address and port.
    EXPECT_EQ(tavo_socket_sendto(s.get(), "x", 1, &out), -1);
    EXPECT_TRUE(log.contains("destination 10.1.2.3:5001 refused"));
    char ip[16];
    EXPECT_EQ(tavo_get_host_by_name("cloud.example.com", ip, sizeof ip), -1);
    EXPECT_TRUE(log.contains("name look-up of cloud.example.com refused in the sandbox"));
    EXPECT_EQ(tavo_socket_tcp_client_create("10.1.2.3", 80), -1);
    EXPECT_TRUE(log.contains("destination 10.1.2.3:80 refused"));

    // An answer to an appliance outside loopback is refused, not sent.
    set_env_port("TAVO_UDP_PORT", free_port(SOCK_DGRAM));
    set_env_port("TAVO_UDP_DEV_PORT", free_port(SOCK_DGRAM));
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    dev_socket_t info{};
    info.type = SOCKET_CONNECT_TYPE_UDP;
    info.ip_addr = addr("192.168.1.20", 5000);
    EXPECT_EQ(socket_connect_write("{}", 2, &info, "aabbccddeeff"), -1);
    EXPECT_TRUE(log.contains("destination 192.168.1.20:"));
    socket_connect_stop();
}

// ---- posting requests

TEST(SocketRequests, PostingNeedsASenderAndIsBounded) {
    testkit::LogCapture log;
    dev_socket_t s{};
    s.type = SOCKET_CONNECT_TYPE_UDP;
    // With no Requests object present, no sender is registered and the post is refused.
    EXPECT_EQ(tavo_socket_request_post("{}", 2, &s), -1);
    EXPECT_TRUE(log.contains("no request sender registered"));

    // From here a sender is registered. 5121 bytes, one over the buffer size, is refused and
    // exactly 5120 is accepted, posted as a request to parse with no context.
    Requests reqs;
    std::string big(TAVO_SOCKET_BUF_SIZE + 1, 'x');
    EXPECT_EQ(tavo_socket_request_post(big.data(), big.size(), &s), -1);
    EXPECT_TRUE(log.contains("request text of 5121 bytes refused"));
    EXPECT_EQ(tavo_socket_request_post(big.data(), TAVO_SOCKET_BUF_SIZE, &s), 0);
    auto got = reqs.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text.size(), TAVO_SOCKET_BUF_SIZE);
    EXPECT_EQ(got[0].type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(got[0].ctx, nullptr);
    EXPECT_EQ(got[0].sock.type, SOCKET_CONNECT_TYPE_UDP);
}

// ---- answers on transports of other modules

TEST(SocketWrite, OtherTransportsGoThroughTheirRegisteredSenders) {
    testkit::LogCapture log;
    dev_socket_t info{};
    const std::string text = "{\"t\":\"pack\"}";
    struct Case {
        connect_type_t type;
        const char *failure;
    };
    const Case cases[] = {{SOCKET_CONNECT_TYPE_MQTT, "mqtt_response_api is fail!"},
                          {SOCKET_CONNECT_TYPE_UDS, "local_mqtt_event_publish is fail!"},
                          {SOCKET_CONNECT_TYPE_BLE, "tavo_bt_data_send is fail!"}};
    // Without a registered sender each of these transports fails with -1, logging both the missing
    // sender and the transport's own failure line.
    for (const auto &c : cases) {
        log.clear();
        info.type = c.type;
        EXPECT_EQ(socket_connect_write(text.c_str(), text.size(), &info, nullptr), -1);
        EXPECT_TRUE(
            log.contains("no sender registered for transport " + std::to_string(int(c.type))));
        EXPECT_TRUE(log.contains(c.failure));
    }

    std::vector<std::tuple<std::string, std::string, int, int>> pubs;
    int mqtt_result = 0;
    tavo_socket_mqtt_sender_set([&](const char *topic, const char *d, size_t n, int q, int r) {
        pubs.emplace_back(topic, std::string(d, n), q, r);
        return mqtt_result;
    });
    info.type = SOCKET_CONNECT_TYPE_MQTT;
    std::strcpy(info.topic, "connect/aabbccddeeff");
    // Both publications use QoS 1; the connect topic is retained and the response topic is not.
    EXPECT_EQ(socket_connect_write(text.c_str(), text.size(), &info, nullptr), 0);
    std::strcpy(info.topic, "response/aabbccddeeff/112233445566");
    EXPECT_EQ(socket_connect_write(text.c_str(), text.size(), &info, nullptr), 0);
    ASSERT_EQ(pubs.size(), 2u);
    EXPECT_EQ(pubs[0], std::make_tuple(std::string("connect/aabbccddeeff"), text, 1, 1));
    EXPECT_EQ(pubs[1],
              std::make_tuple(std::string("response/aabbccddeeff/112233445566"), text, 1, 0));
    // A failing MQTT sender makes the write fail as well.
    mqtt_result = -1;
    log.clear();
    EXPECT_EQ(socket_connect_write(text.c_str(), text.size(), &info, nullptr), -1);
    EXPECT_TRUE(log.contains("mqtt_response_api is fail!"));
    tavo_socket_mqtt_sender_set(nullptr);

    std::vector<std::pair<connect_type_t, std::string>> sent;
    auto sender = [&](const char *d, size_t n, const dev_socket_t &i) {
        sent.emplace_back(i.type, std::string(d, n));
        return 0;
    };
    tavo_socket_uds_sender_set(sender);
    tavo_socket_ble_sender_set(sender);
    info.type = SOCKET_CONNECT_TYPE_UDS;
    EXPECT_EQ(socket_connect_write(text.c_str(), text.size(), &info, nullptr), 0);
    info.type = SOCKET_CONNECT_TYPE_BLE;
    EXPECT_EQ(socket_connect_write(text.c_str(), text.size(), &info, nullptr), 0);
    // UDS and BLE reach the sender with their own transport type and the text unchanged.
    EXPECT_EQ(sent, (std::vector<std::pair<connect_type_t, std::string>>{
                        {SOCKET_CONNECT_TYPE_UDS, text}, {SOCKET_CONNECT_TYPE_BLE, text}}));
    tavo_socket_uds_sender_set(nullptr);
    tavo_socket_ble_sender_set(nullptr);

    info.type = SOCKET_CONNECT_TYPE_HTTP;
    // HTTP has no sender here and returns -1; null text returns -2.
    EXPECT_EQ(socket_connect_write(text.c_str(), text.size(), &info, nullptr), -1);
    EXPECT_EQ(socket_connect_write(nullptr, 0, &info, nullptr), -2);
}

// ---- UDP link

class UdpLink : public ::testing::Test {
  protected:
    // Each test gets free UDP ports through the environment and a loopback broadcast address, and
    // clears the cloud TCP settings so only UDP is started. The device list is reset so records
    // from other tests do not steer answers.
    void SetUp() override {
        tavo_log_level_set(4);
        udp_port = free_port(SOCK_DGRAM);
        dev_port = free_port(SOCK_DGRAM);
        set_env_port("TAVO_UDP_PORT", udp_port);
        set_env_port("TAVO_UDP_DEV_PORT", dev_port);
        setenv("TAVO_BROADCAST_ADDR", "127.255.255.255", 1);
        unsetenv("TAVO_CLOUD_TCP_HOST");
        unsetenv("TAVO_CLOUD_TCP_PORT");
        product_devlist_reset();
        ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    }
    void TearDown() override { socket_connect_stop(); }

    // One packet through socket_connect_read with a buffer of `cap` bytes.
    int read(std::string &text, dev_socket_t &sock, size_t cap = TAVO_SOCKET_BUF_SIZE) {
        // The buffer is filled with 'Z', so `terminated` is true only if the read wrote a NUL
        // right after the text. r.size goes in as the capacity and comes back as the length.
        std::vector<char> buf(cap, 'Z');
        request_type_t r{};
        r.data = buf.data();
        r.size = uint32_t(cap);
        r.sockinfo = &sock;
        int rc = socket_connect_read(&r);
        if (rc == 0) {
            text.assign(r.data, r.size);
            terminated = buf[r.size] == '\0';
        }
        return rc;
    }

    testkit::LogCapture log;
    int udp_port = 0, dev_port = 0;
    bool terminated = false;
};

TEST_F(UdpLink, AnswersGoToTheAppsSourcePortOrToTheAppliancesDevicePort) {
    Fd app = udp_socket();
    ASSERT_GT(send_udp(app.get(), "{\"t\":\"scan\"}", udp_port), 0);
    std::string text;
    dev_socket_t sock;
    ASSERT_EQ(read(text, sock), 0);
    EXPECT_EQ(text, "{\"t\":\"scan\"}");
    EXPECT_TRUE(terminated);
    EXPECT_EQ(sock.type, SOCKET_CONNECT_TYPE_UDP);
    // The source port is kept, so an answer to the app goes back to the port it asked from.
    EXPECT_EQ(ntohs(sock.ip_addr.sin_port), local_port(app.get()));

    ASSERT_TRUE(add_record(TAVO_APP_MAC, DEV_TYPE_MINIPRO));
    EXPECT_EQ(socket_connect_write("{\"r\":200}", 9, &sock, TAVO_APP_MAC), 0);
    auto [to_app, app_from] = recv_from(app.get());
    EXPECT_EQ(to_app, "{\"r\":200}");
    // The answer leaves from the request socket, the one bound to udp_port.
    EXPECT_EQ(app_from, udp_port);  // from the request socket, back to the source port
    EXPECT_TRUE(
        log.contains("udp ip_addr -> 127.0.0.1; port -> " + std::to_string(local_port(app.get()))));

    // An appliance at 127.0.0.2: it asks from any port and is answered on its device port.
    Fd dev_in = udp_socket("127.0.0.2", dev_port);
    ASSERT_GE(dev_in.get(), 0);
    Fd dev_out = udp_socket("127.0.0.2", 0);
    ASSERT_GT(send_udp(dev_out.get(), "{\"t\":\"hb\"}", udp_port), 0);
    ASSERT_EQ(read(text, sock), 0);
    EXPECT_EQ(text, "{\"t\":\"hb\"}");
    ASSERT_TRUE(add_record("aabbccddeeff", DEV_TYPE_UDP));
    EXPECT_EQ(socket_connect_write("{\"r\":1}", 7, &sock, "aabbccddeeff"), 0);
    auto [to_dev, dev_from] = recv_from(dev_in.get());
    EXPECT_EQ(to_dev, "{\"r\":1}");
    EXPECT_EQ(dev_from, dev_port);
    EXPECT_EQ(recv_some(dev_out.get(), 200), "");
}

TEST_F(UdpLink, BroadcastsGoToTheConfiguredBroadcastAddress) {
    Fd bc = udp_socket("127.255.255.255", dev_port);
    ASSERT_GE(bc.get(), 0);
    dev_socket_t info{};
    // Both broadcast and multicast go to the configured broadcast address on the device port.
    for (auto type : {SOCKET_CONNECT_TYPE_BROADCAST, SOCKET_CONNECT_TYPE_MULTICAST}) {
        info.type = type;
        EXPECT_EQ(socket_connect_write("{\"t\":\"scan\"}", 12, &info, nullptr), 0);
        EXPECT_EQ(recv_some(bc.get()), "{\"t\":\"scan\"}") << type;
    }
}

TEST_F(UdpLink, ADatagramThatFillsTheBufferIsRefused) {
    Fd c = udp_socket();
    std::string text;
    dev_socket_t sock;
    ASSERT_GT(send_udp(c.get(), std::string(TAVO_SOCKET_BUF_SIZE, 'x'), udp_port), 0);
    // A datagram of exactly 5120 bytes leaves no room for the terminator, so it is refused and its
    // size and source are logged; 6000 bytes is refused the same way.
    EXPECT_EQ(read(text, sock), -1);
    EXPECT_TRUE(log.contains("udp datagram of 5120 bytes from 127.0.0.1:"));
    ASSERT_GT(send_udp(c.get(), std::string(6000, 'y'), udp_port), 0);
    EXPECT_EQ(read(text, sock), -1);
    EXPECT_TRUE(log.contains("udp datagram of 6000 bytes"));

    // "{" plus 5117 characters plus "}" is 5119 bytes, the largest that fits with its terminator.
    const std::string fits = "{" + std::string(TAVO_SOCKET_BUF_SIZE - 3, 'z') + "}";
    ASSERT_GT(send_udp(c.get(), fits, udp_port), 0);
    ASSERT_EQ(read(text, sock), 0);
    EXPECT_EQ(text, fits);
    EXPECT_TRUE(terminated);
}

TEST_F(UdpLink, TheReaderTaskPostsEveryPacketAsARequest) {
    Requests reqs;
    // A second reader task is refused while the first runs.
    ASSERT_EQ(tavo_socket_handle(), 0);
    EXPECT_EQ(tavo_socket_handle(), -1);  // one reader only
    Fd c = udp_socket();
    send_udp(c.get(), "{\"t\":\"scan\"}", udp_port);
    send_udp(c.get(), "{\"t\":\"hb\"}", udp_port);
    ASSERT_TRUE(reqs.wait(2));
    tavo_socket_handle_stop();
    auto got = reqs.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "{\"t\":\"scan\"}");
    EXPECT_EQ(got[1].text, "{\"t\":\"hb\"}");
    for (const auto &p : got) {
        EXPECT_EQ(p.type, DATA_TYPE_NEED_PARSE);
        EXPECT_EQ(p.ctx, nullptr);
        EXPECT_EQ(p.sock.type, SOCKET_CONNECT_TYPE_UDP);
        EXPECT_EQ(ntohs(p.sock.ip_addr.sin_port), local_port(c.get()));
    }
}

// Each source is paced on its own, by the reader's (injected) clock: a burst, then the rate.
TEST(UdpPacer, EachSourceHasItsOwnBurstAndRate) {
    using namespace std::chrono;
    tavo::socket_detail::udp_pacer p;
    // The pacer is given times directly; one hour from the epoch is a fixed start that earlier
    // offsets cannot go below.
    const auto t0 = steady_clock::time_point{} + hours(1);
    const uint32_t a = 1, b = 2;
    int taken = 0;
    // Of 100 packets at the same moment, only the burst gets through.
    for (int i = 0; i < 100; ++i) taken += p.take(a, t0);
    EXPECT_EQ(taken, int(TAVO_UDP_SOURCE_BURST));
    EXPECT_TRUE(p.take(b, t0));  // another source is not held back
    // 100 ms later two more (20 a second), not three
    EXPECT_TRUE(p.take(a, t0 + milliseconds(100)));
    EXPECT_TRUE(p.take(a, t0 + milliseconds(100)));
    EXPECT_FALSE(p.take(a, t0 + milliseconds(100)));
    // A long quiet spell refills to the burst, not beyond.
    taken = 0;
    // An hour of quiet refills to the burst and no further.
    for (int i = 0; i < 100; ++i) taken += p.take(a, t0 + hours(1));
    EXPECT_EQ(taken, int(TAVO_UDP_SOURCE_BURST));
    // The table stays bounded however many sources come by.
    for (uint32_t s = 10; s < 10 + 3 * TAVO_UDP_SOURCES_MAX; ++s) p.take(s, t0 + hours(2));
    EXPECT_LE(p.sources(), TAVO_UDP_SOURCES_MAX);
}

TEST_F(UdpLink, JunkAndPacketsOverTheirSourcesRateAreDroppedWithoutHoldingOthersUp) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::mutex clock_mu;
    // The reader thread calls this clock, so `now` is read and moved under clock_mu.
    tavo::socket_detail::reader_clock_set([&] {
        std::lock_guard lk(clock_mu);
        return now;
    });
    Requests reqs;
    ASSERT_EQ(tavo_socket_handle(), 0);
    Fd c = udp_socket();
    // Five junk datagrams: non-JSON, JSON with no "t", an array, truncated JSON, and one too long
    // for the buffer. Only the hb count matching the burst shows that the junk did not use up this
    // source's burst.
    for (const std::string &junk :
         {std::string("\x7f garbage {"), std::string("{\"a\":1}"), std::string("[1,2]"),
          std::string("{\"t\":"), std::string(TAVO_SOCKET_BUF_SIZE + 100, 'x')})
        ASSERT_GT(send_udp(c.get(), junk, udp_port), 0);
    // One source sends far more than its burst while the clock stands still; another is heard.
    const int flood = int(TAVO_UDP_SOURCE_BURST) + 15;
    // The clock stands still, so only the burst of hb packets is posted; the other 15 are dropped
    // with a rate log.
    for (int i = 0; i < flood; ++i) send_udp(c.get(), "{\"t\":\"hb\"}", udp_port);
    Fd other = udp_socket("127.0.0.2", 0);
    send_udp(other.get(), "{\"t\":\"scan\"}", udp_port);
    ASSERT_TRUE(reqs.wait(size_t(TAVO_UDP_SOURCE_BURST) + 1));
    EXPECT_TRUE(log.wait_for("over its source's rate"));
    // A second later the flooding source is heard again.
    {
        std::lock_guard lk(clock_mu);
        // One second refills the flooding source's tokens, so its next packet is posted.
        now += std::chrono::seconds(1);
    }
    send_udp(c.get(), "{\"t\":\"Utm\"}", udp_port);
    ASSERT_TRUE(reqs.wait(size_t(TAVO_UDP_SOURCE_BURST) + 2));
    tavo_socket_handle_stop();
    tavo::socket_detail::reader_clock_set(nullptr);

    auto got = reqs.all();
    ASSERT_EQ(got.size(), size_t(TAVO_UDP_SOURCE_BURST) + 2);
    int scans = 0, hbs = 0;
    for (const auto &r : got) {
        scans += r.text == "{\"t\":\"scan\"}";
        hbs += r.text == "{\"t\":\"hb\"}";
    }
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(hbs, int(TAVO_UDP_SOURCE_BURST));
    EXPECT_EQ(got.back().text, "{\"t\":\"Utm\"}");
}

// ---- cloud TCP link

class CloudLink : public UdpLink {
  protected:
    // A local TCP server stands in for the cloud; socket_connect_start connects to it, and the
    // accepted peer plays the server's side.
    void SetUp() override {
        UdpLink::SetUp();
        int port = free_port(SOCK_STREAM);
        srv = Fd(tavo_socket_tcp_server_create(port, 2));
        ASSERT_GE(srv.get(), 0);
        ASSERT_EQ(socket_connect_start("127.0.0.1", port), 0);
        peer = Fd(accept(srv.get(), nullptr, nullptr));
        ASSERT_GE(peer.get(), 0);
    }
    Fd srv, peer;
};

TEST_F(CloudLink, LinesArriveOneByOneAndAnOverlongLineIsDroppedWithoutStalling) {
    std::string text;
    dev_socket_t sock;
    ASSERT_TRUE(send_all(peer.get(), "{\"a\":1}\n{\"b\":2}\n{\"c\""));
    ASSERT_EQ(read(text, sock), 0);
    EXPECT_EQ(text, "{\"a\":1}");
    EXPECT_EQ(sock.type, SOCKET_CONNECT_TYPE_TCP);
    EXPECT_GE(sock.fd, 0);
    // Both lines came in one read; the second was held and is returned without waiting for new
    // data.
    ASSERT_EQ(read(text, sock), 0);  // already held
    EXPECT_EQ(text, "{\"b\":2}");
    ASSERT_TRUE(send_all(peer.get(), ":3}\n"));
    ASSERT_EQ(read(text, sock), 0);
    EXPECT_EQ(text, "{\"c\":3}");
    EXPECT_TRUE(terminated);

    // 1500 'x' and a 'y' form one line of 1501 bytes, longer than 1023, so it is dropped and the
    // next line still comes through.
    ASSERT_TRUE(send_all(peer.get(), std::string(1500, 'x')));
    ASSERT_TRUE(send_all(peer.get(), "y\n{\"d\":4}\n"));
    ASSERT_EQ(read(text, sock), 0);
    EXPECT_EQ(text, "{\"d\":4}");
    EXPECT_TRUE(log.contains("cloud tcp line longer than 1023 bytes dropped"));

    // Answers to a record that last spoke over the cloud link go back on it, newline-ended.
    ASSERT_TRUE(add_record("aabbccddeeff", DEV_TYPE_UDP, sock));
    EXPECT_EQ(socket_connect_write("{\"r\":200}", 9, &sock, "aabbccddeeff"), 0);
    EXPECT_EQ(recv_n(peer.get(), 10), "{\"r\":200}\n");
}

TEST_F(CloudLink, AClosedCloudLinkIsReleasedAndUdpKeepsFlowing) {
    std::string text;
    dev_socket_t sock;
    peer.reset();
    // A peer that closed makes the read fail once and logs it once; after that the link is
    // released and UDP reads go on.
    EXPECT_EQ(read(text, sock), -1);
    EXPECT_TRUE(log.contains("cloud tcp link closed by the peer"));
    Fd c = udp_socket();
    send_udp(c.get(), "{\"t\":\"scan\"}", udp_port);
    ASSERT_EQ(read(text, sock), 0);
    EXPECT_EQ(text, "{\"t\":\"scan\"}");
    EXPECT_EQ(sock.type, SOCKET_CONNECT_TYPE_UDP);
    EXPECT_EQ(log.count("cloud tcp link closed by the peer"), 1);
}

TEST_F(CloudLink, AServerThatDoesNotReadGetsItsAnswersLaterOrIsDropped) {
    std::string text;
    dev_socket_t sock;
    ASSERT_TRUE(send_all(peer.get(), "{\"a\":1}\n"));
    ASSERT_EQ(read(text, sock), 0);
    ASSERT_TRUE(add_record("aabbccddeeff", DEV_TYPE_UDP, sock));
    Requests reqs;
    // While the server is not reading, answers wait in the link's outgoing queue, and the reader
    // task sends them when the socket has room.
    ASSERT_EQ(tavo_socket_handle(), 0);  // the reader sends what waits once there is room

    // Each answer is about 2 KB, so 500 of them, roughly 1 MB, fit under a limit of 2000000 bytes,
    // and all of them arrive in order.
    ScopedEnv out_max("TAVO_TCP_OUT_MAX", "2000000");
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        std::string answer = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                             std::string(2000, char('a' + i % 26)) + "\"}";
        ASSERT_EQ(socket_connect_write(answer.data(), answer.size(), &sock, "aabbccddeeff"), 0);
        expected += answer + "\n";
    }
    EXPECT_EQ(recv_n(peer.get(), expected.size()), expected);

    // With the limit at 8192 and the server not reading, the writes are eventually refused; the
    // kernel buffers take the first few, so the refusal comes after more than four.
    setenv("TAVO_TCP_OUT_MAX", "8192", 1);
    const std::string answer = "{\"pad\":\"" + std::string(2000, 'z') + "\"}";
    int refused_at = -1;
    for (int i = 0; i < 5000 && refused_at < 0; ++i)
        if (socket_connect_write(answer.data(), answer.size(), &sock, "aabbccddeeff") != 0)
            refused_at = i;
    EXPECT_GT(refused_at, 4);
    EXPECT_TRUE(log.contains("the server does not read its answers"));
    // After the refusal the link is given up, so even a 2-byte answer is refused.
    EXPECT_EQ(socket_connect_write("{}", 2, &sock, "aabbccddeeff"), -1);

    // The reader goes on with UDP.
    Fd c = udp_socket();
    send_udp(c.get(), "{\"t\":\"scan\"}", udp_port);
    EXPECT_TRUE(reqs.wait(1));
    tavo_socket_handle_stop();
}
