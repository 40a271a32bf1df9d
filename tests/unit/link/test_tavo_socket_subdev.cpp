/*
 * Tests of the subdevice TCP server, working inward from the pure reassembly function to the live
 * server. tavo_tcp_packets_take and the link list functions are checked directly on local data.
 * The SubdevServer fixture resets the device list and starts the server on a free port exported
 * through TAVO_TCP_PORT. Each test then opens loopback peers and checks the requests collected in
 * reqs, the server's log lines and the link list. Limits are tuned per test through environment
 * variables: TAVO_TCP_OUT_MAX, TAVO_TCP_BIND_TIMEOUT, TAVO_TCP_SILENT_TIMEOUT and
 * TAVO_TCP_PER_SOURCE. Device records and the event loop are used where a test needs a link bound
 * to a device.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_event_loop.h"
#include "core/tavo_log.h"
#include "device/tavo_devlist.h"
#include "link/tavo_socket.h"
#include "test_tavo_socket_util.h"
#include "testkit/testkit.h"

using namespace socktest;
using Clock = std::chrono::steady_clock;

// ---- reassembly

TEST(TcpReassembly, ObjectsComeOutWholeAndTheBufferStaysBounded) {
    const std::string big_open = "{" + std::string(4999, 'x');  // 5000 bytes, unfinished
    // Exactly TAVO_SOCKET_BUF_SIZE bytes, one complete object that fills the buffer.
    const std::string exact = "{" + std::string(TAVO_SOCKET_BUF_SIZE - 2, 'x') + "}";
    struct Step {
        std::string data;
        int result;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<std::string> objects;
        std::string held;
    };
    // The result is the number of objects taken, 0 when none, or -1 when the held data was
    // cleared. Text outside an object is dropped and an unfinished tail from its opening brace
    // stays in held. A held 5000 + 120 = 5120 bytes is kept, while 5000 + 121 clears, matching the
    // 5120 in the server's overflow log line.
    const std::vector<Case> cases = {
        {"two objects in one segment", {{"{\"a\":1}{\"b\":2}", 2}}, {"{\"a\":1}", "{\"b\":2}"}, ""},
        {"one object over two segments", {{"{\"a\":", 0}, {"1}", 1}}, {"{\"a\":1}"}, ""},
        {"text before, between and after is dropped",
         {{"junk{\"a\":1}noise{\"b\":2}tail", 2}},
         {"{\"a\":1}", "{\"b\":2}"},
         ""},
        {"nested objects stay whole",
         {{"{\"a\":{\"b\":{}}}{\"c\"", 1}},
         {"{\"a\":{\"b\":{}}}"},
         "{\"c\""},
        {"no brace at all", {{"hello", 0}}, {}, ""},
        {"a closing brace first", {{"}}{\"a\":1}", 1}}, {"{\"a\":1}"}, ""},
        {"exactly the buffer", {{exact, 1}}, {exact}, ""},
        {"up to the limit is kept",
         {{big_open, 0}, {std::string(120, 'y'), 0}},
         {},
         big_open + std::string(120, 'y')},
        {"one byte over the limit clears", {{big_open, 0}, {std::string(121, 'y'), -1}}, {}, ""},
        {"after a clear the next object is read",
         {{big_open, 0}, {std::string(200, 'y'), -1}, {"{\"ok\":1}", 1}},
         {"{\"ok\":1}"},
         ""},
    };
    // held and out start empty for each case, and every step of a case feeds the same held.
    for (const auto &c : cases) {
        std::string held;
        std::vector<std::string> out;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(tavo_tcp_packets_take(held, c.steps[i].data, out), c.steps[i].result)
                << c.name << " step " << i;
            // Whatever the input, the held tail must never outgrow the buffer.
            EXPECT_LE(held.size(), TAVO_SOCKET_BUF_SIZE) << c.name;
        }
        EXPECT_EQ(out, c.objects) << c.name;
        EXPECT_EQ(held, c.held) << c.name;
    }
}

// ---- link list

TEST(TcpLinkList, InsertDeleteAndMaxDescriptor) {
    testkit::LogCapture log;
    subdev_tcp_link_list_t list;
    // A null list fails and logs instead of crashing.
    EXPECT_EQ(tavo_subdev_tcp_link_list_init(nullptr), -1);
    EXPECT_TRUE(log.contains("subdev tcp link list is NULL"));
    ASSERT_EQ(tavo_subdev_tcp_link_list_init(&list), 0);
    sockaddr_in a = addr("127.0.0.1", 4000);

    // A negative descriptor or a missing address gives no link.
    EXPECT_EQ(tavo_subdev_tcp_link_create(&list, -1, &a), nullptr);
    EXPECT_EQ(tavo_subdev_tcp_link_create(&list, 3, nullptr), nullptr);
    EXPECT_TRUE(log.contains("list or ip_addr is NULL  or fd < 0"));
    EXPECT_EQ(tavo_subdev_tcp_link_delete(&list, 3), -1);
    EXPECT_TRUE(log.contains("list haven't any node"));
    EXPECT_EQ(tavo_subdev_tcp_link_insert(&list, nullptr), -1);
    EXPECT_TRUE(log.contains("list or  link is NULL"));

    // Inserted out of order, so max_fd has to track the largest descriptor rather than the last
    // one.
    for (int fd : {7, 3, 9})
        ASSERT_EQ(tavo_subdev_tcp_link_insert(&list, tavo_subdev_tcp_link_create(&list, fd, &a)),
                  0);
    EXPECT_EQ(list.list_size, 3);
    EXPECT_EQ(list.max_fd, 9);
    ASSERT_NE(tavo_subdev_tcp_link_get(&list, 3), nullptr);
    EXPECT_EQ(ntohs(tavo_subdev_tcp_link_get(&list, 3)->ip_addr.sin_port), 4000);
    EXPECT_EQ(tavo_subdev_tcp_link_get(&list, 4), nullptr);

    fd_set set;
    FD_ZERO(&set);
    // Every listed descriptor goes into the set, and the return value is the largest one, as
    // select needs.
    EXPECT_EQ(tavo_subdev_tcp_fd_readset_all(&list, &set), 9);
    EXPECT_TRUE(FD_ISSET(3, &set) && FD_ISSET(7, &set) && FD_ISSET(9, &set));
    EXPECT_FALSE(FD_ISSET(4, &set));
    EXPECT_EQ(tavo_subdev_tcp_fd_readset_all(&list, nullptr), -1);

    EXPECT_EQ(tavo_subdev_tcp_link_delete(&list, 9), 0);
    // Deleting the largest descriptor recomputes max_fd from the rest, and an empty list reports
    // -1.
    EXPECT_EQ(list.max_fd, 7);  // recomputed when the largest goes
    EXPECT_EQ(tavo_subdev_tcp_link_delete(&list, 9), -1);
    EXPECT_TRUE(log.contains("list haven't this node"));
    EXPECT_EQ(tavo_subdev_tcp_link_delete(&list, 3), 0);
    EXPECT_EQ(tavo_subdev_tcp_link_delete(&list, 7), 0);
    EXPECT_EQ(list.list_size, 0);
    EXPECT_EQ(list.max_fd, -1);
    EXPECT_EQ(tavo_subdev_tcp_link_maxfd_update(&list), -1);

    // Created but never inserted, only to check that binding to a null device record fails.
    auto link = tavo_subdev_tcp_link_create(&list, 5, &a);
    EXPECT_EQ(tavo_subdev_tcp_link_dev_bind(link.get(), nullptr), -1);
    EXPECT_TRUE(log.contains("link or subdev_ptr is NULL"));
}

// ---- the server on loopback

namespace {

std::mutex g_events_mu;
std::vector<uint32_t> g_events;
// Event callback for tavo_event_loop_init. The mutex guards g_events because tests count events
// while the loop adds them.
int record_event(uint32_t event, void *) {
    std::lock_guard lk(g_events_mu);
    g_events.push_back(event);
    return 0;
}
int event_count(uint32_t event) {
    std::lock_guard lk(g_events_mu);
    return int(std::count(g_events.begin(), g_events.end(), event));
}

class SubdevServer : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(4);
        port = free_port(SOCK_STREAM);
        set_env_port("TAVO_TCP_PORT", port);
        product_devlist_reset();
        ASSERT_EQ(tavo_subdev_tcp_server_init(), 0);
        ASSERT_TRUE(log.wait_for("tavo_socket_tcp_server_create ["));
        // The startup line appears even when creation failed, so a -1 result has to be ruled out
        // as well.
        ASSERT_FALSE(log.contains("tavo_socket_tcp_server_create [-1]"));
    }
    void TearDown() override { tavo_subdev_tcp_server_deinit(); }

    // Reads list_size under the list's own lock and returns -1 when there is no list.
    int links() {
        auto *l = tavo_subdev_tcp_link_list_get();
        if (!l) return -1;
        std::lock_guard lk(l->sem);
        return l->list_size;
    }
    // Connects from `source` (with a receive buffer of `rcvbuf` bytes when given) and waits until
    // the server holds the link.
    Fd peer(int rcvbuf = 0, const char *source = "127.0.0.1") {
        // Admission is asynchronous and paced, so the peer waits until the link count grows past
        // what it was before connecting.
        int before = links();
        Fd c(socket(AF_INET, SOCK_STREAM, 0));
        if (rcvbuf > 0) setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in from = addr(source, 0), to = addr("127.0.0.1", port);
        // Binding to a chosen loopback address lets a test appear to the server as a separate
        // source, such as 127.0.0.2.
        EXPECT_EQ(bind(c.get(), reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
        EXPECT_EQ(connect(c.get(), reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        EXPECT_TRUE(testkit::eventually([&] { return links() > before; }));
        return c;
    }
    // What the request task does with a packet from a listed device: the record keeps the socket
    // it spoke from and is bound to that link.
    tavo_subdev_ptr bound_record(const char *mac, const dev_socket_t &sock) {
        tavo_subdev_fields f;
        std::strcpy(f.mac, mac);
        f.dev_type = DEV_TYPE_CENTCTRL;
        f.online = 1;
        f.dev_socket = sock;
        auto rec = product_add_subdev_to_host(&f);
        EXPECT_TRUE(rec);
        if (rec) {
            EXPECT_EQ(tavo_subdev_tcp_link_bind(&sock, rec), 0);
        }
        return rec;
    }
    // Bytes the receive thread has read so far (its "rlen:" lines).
    long received() {
        static const std::regex re("rlen:(\\d+) ,");
        long sum = 0;
        for (const auto &l : log.lines()) {
            std::smatch m;
            if (std::regex_search(l, m, re)) sum += std::stol(m[1]);
        }
        return sum;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto &p : reqs.all()) out.push_back(p.text);
        return out;
    }

    testkit::LogCapture log;
    Requests reqs;
    int port = 0;
};

}  // namespace

// Two objects in one send become two requests, each marked for parsing, tagged TCP and carrying
// the peer's own port.
TEST_F(SubdevServer, ObjectsBecomeRequestsWhateverTheSegmentation) {
    Fd c = peer();
    ASSERT_TRUE(send_all(c.get(), "{\"t\":\"a\"}{\"t\":\"b\"}"));
    ASSERT_TRUE(reqs.wait(2));
    auto got = reqs.all();
    EXPECT_EQ(got[0].text, "{\"t\":\"a\"}");
    EXPECT_EQ(got[1].text, "{\"t\":\"b\"}");
    for (const auto &p : got) {
        EXPECT_EQ(p.type, DATA_TYPE_NEED_PARSE);
        EXPECT_EQ(p.sock.type, SOCKET_CONNECT_TYPE_TCP);
        EXPECT_GE(p.sock.fd, 0);
        EXPECT_EQ(ntohs(p.sock.ip_addr.sin_port), local_port(c.get()));
    }

    // An object cut off after junk logs that no package is complete and adds no request. The
    // completing bytes then yield it whole.
    ASSERT_TRUE(send_all(c.get(), "junk{\"t\":\"c\""));
    ASSERT_TRUE(log.wait_for("haven't json package"));
    EXPECT_EQ(reqs.size(), 2u);
    ASSERT_TRUE(send_all(c.get(), ",\"x\":1}"));
    ASSERT_TRUE(reqs.wait(3));
    EXPECT_EQ(texts(), (std::vector<std::string>{"{\"t\":\"a\"}", "{\"t\":\"b\"}",
                                                 "{\"t\":\"c\",\"x\":1}"}));
}

// 5000 held bytes plus 121 more pass the 5120 limit, so the held data is cleared, yet the same
// connection still delivers the next object.
TEST_F(SubdevServer, AnOverflowDropsTheDataButKeepsTheConnection) {
    Fd c = peer();
    ASSERT_TRUE(send_all(c.get(), "{" + std::string(4999, 'x')));
    ASSERT_TRUE(testkit::eventually([&] { return received() == 5000; }));
    ASSERT_TRUE(send_all(c.get(), std::string(121, 'y')));
    EXPECT_TRUE(
        log.wait_for("buffer data length is 5000 ,input data is 121,that sum is more "
                     "than 5120,clear it."));
    ASSERT_TRUE(send_all(c.get(), "{\"t\":\"ok\"}"));
    ASSERT_TRUE(reqs.wait(1));
    EXPECT_EQ(texts(), std::vector<std::string>{"{\"t\":\"ok\"}"});
}

TEST_F(SubdevServer, SilentAndVanishingPeersDoNotDisturbTheOthers) {
    Fd silent = peer();
    Fd talker = peer();
    Fd vanishing = peer();
    // 12 bytes, enough to leave an unfinished object held when the peer disappears.
    ASSERT_TRUE(send_all(vanishing.get(), "{\"t\":\"half\","));
    ASSERT_TRUE(testkit::eventually([&] { return received() == 12; }));
    vanishing.reset();
    // NULL because no device record was bound to this link.
    EXPECT_TRUE(log.wait_for("device NULL tcp disconnect"));
    EXPECT_TRUE(
        log.wait_for("device NULL tcp disconnect, 12 bytes of an unfinished packet dropped"));
    EXPECT_TRUE(testkit::eventually([&] { return links() == 2; }));

    ASSERT_TRUE(send_all(talker.get(), "{\"t\":\"hb\"}"));
    ASSERT_TRUE(reqs.wait(1));
    EXPECT_EQ(texts(), std::vector<std::string>{"{\"t\":\"hb\"}"});
    EXPECT_EQ(links(), 2);
    EXPECT_EQ(recv_some(silent.get(), 100), "");  // still connected, nothing sent to it
}

TEST_F(SubdevServer, AClosedLinkIsForgottenBeforeItsDescriptorCanBeReused) {
    testkit::Sandbox sb;  // the event queue lives under the sandbox root
    ASSERT_EQ(tavo_event_loop_init(record_event), 0);
    const char *mac = "aabbccddeeff";

    Fd a = peer();
    ASSERT_TRUE(send_all(a.get(), "{\"t\":\"hb\"}"));
    ASSERT_TRUE(reqs.wait(1));
    const dev_socket_t sock_a = reqs.all()[0].sock;
    auto rec = bound_record(mac, sock_a);
    ASSERT_TRUE(rec);

    // The write appends a newline, so 9 bytes of answer arrive as 10.
    EXPECT_EQ(socket_connect_write("{\"r\":200}", 9, &sock_a, mac), 0);
    EXPECT_EQ(recv_n(a.get(), 10), "{\"r\":200}\n");

    a.reset();
    ASSERT_TRUE(log.wait_for("device aabbccddeeff tcp disconnect"));
    // The status upload is posted once the pass has closed the link.
    ASSERT_TRUE(testkit::eventually([] { return event_count(TAVO_EVENT_CONNECT_STATUS) == 1; }));
    {
        std::lock_guard lk(rec->mtx);
        EXPECT_EQ(rec->dev_socket.fd, -1);
        EXPECT_EQ(rec->online, 0);
    }
    EXPECT_EQ(socket_connect_write("{\"r\":200}", 9, &sock_a, mac), -1);
    EXPECT_TRUE(log.contains("the device aabbccddeeff fd is wrong:-1!"));

    // A new connection gets the same descriptor number.
    Fd b = peer();
    ASSERT_TRUE(send_all(b.get(), "{\"t\":\"hb\"}"));
    ASSERT_TRUE(reqs.wait(2));
    const dev_socket_t sock_b = reqs.all()[1].sock;
    // With the number reused, only the link's identity, not the descriptor number alone, can tell
    // the old connection from the new one.
    EXPECT_EQ(sock_b.fd, sock_a.fd) << "the kernel did not reuse the number; the stale case "
                                       "below is then weaker";
    // A late packet of the old connection put the old socket back into the record: the answer
    // is refused rather than delivered to the new peer.
    {
        std::lock_guard lk(rec->mtx);
        rec->dev_socket = sock_a;
    }
    // The record holds the old socket, whose number now belongs to b. The write is still refused
    // and b receives nothing.
    EXPECT_EQ(socket_connect_write("{\"secret\":1}", 12, &sock_a, mac), -1);
    EXPECT_TRUE(log.contains("the device aabbccddeeff fd " + std::to_string(sock_a.fd) +
                             " is no longer its connection"));
    EXPECT_EQ(recv_some(b.get(), 300), "");

    // A descriptor that is no link at all is never written to.
    {
        std::lock_guard lk(rec->mtx);
        // Descriptor 1 belongs to no link, so the write fails. So does one for a mac with no
        // record.
        rec->dev_socket.fd = 1;
    }
    EXPECT_EQ(socket_connect_write("{\"r\":1}", 7, &sock_a, mac), -1);
    EXPECT_EQ(socket_connect_write("{\"r\":1}", 7, &sock_a, "001122334455"), -1);
    EXPECT_TRUE(log.contains("the device 001122334455 is not exist!"));
    tavo_event_loop_deinit();
}

TEST_F(SubdevServer, AtMostOneConnectionIsAcceptedPerSecond) {
    auto start = Clock::now();
    std::vector<Fd> peers;
    // All three connect at once, but the server admits them one second apart.
    for (int i = 0; i < 3; ++i) peers.push_back(tcp_connect(port));
    ASSERT_TRUE(testkit::eventually([&] { return links() == 3; }, std::chrono::seconds(15)));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Two pauses of a second each lie between the first and the third accept.
    EXPECT_GE(elapsed.count(), 2000 - 20);
}

TEST_F(SubdevServer, AnswersToAPeerThatDoesNotReadWaitInABoundedQueue) {
    testkit::Sandbox sb;
    ASSERT_EQ(tavo_event_loop_init(record_event), 0);
    const char *mac = "a0a1a2a3a4a5";
    const int before = links();
    // A 2048-byte receive buffer makes the peer's socket fill quickly.
    Fd c = peer(2048);
    ASSERT_TRUE(send_all(c.get(), "{\"t\":\"hb\"}"));
    ASSERT_TRUE(reqs.wait(1));
    const dev_socket_t sock = reqs.all()[0].sock;
    auto rec = bound_record(mac, sock);
    ASSERT_TRUE(rec);

    // Far more than the socket buffers hold: every write returns at once, and once the peer
    // reads, every answer arrives whole and in order.
    ScopedEnv out_max("TAVO_TCP_OUT_MAX", "1000000");
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        std::string answer = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                             std::string(1000, char('a' + i % 26)) + "\"}";
        ASSERT_EQ(socket_connect_write(answer.data(), answer.size(), &sock, mac), 0) << i;
        expected += answer + "\n";
    }
    EXPECT_EQ(recv_n(c.get(), expected.size()), expected);

    // A peer that leaves more than the limit waiting is closed and its record goes offline.
    setenv("TAVO_TCP_OUT_MAX", "8192", 1);
    // Each answer is 1010 bytes, 1011 with its newline, so 8192 bytes of queue hold about eight.
    // The refusal therefore comes after more than eight, counting what the socket buffers already
    // took.
    const std::string answer = "{\"pad\":\"" + std::string(1000, 'z') + "\"}";
    int refused_at = -1;
    for (int i = 0; i < 1000 && refused_at < 0; ++i)
        if (socket_connect_write(answer.data(), answer.size(), &sock, mac) != 0) refused_at = i;
    EXPECT_GT(refused_at, 8);  // what the socket took plus the queue's limit went out first
    EXPECT_TRUE(log.wait_for("the device a0a1a2a3a4a5 does not read its answers"));
    EXPECT_TRUE(log.wait_for("device a0a1a2a3a4a5 tcp disconnect"));
    EXPECT_TRUE(testkit::eventually([&] { return links() == before; }));
    // Overflowing the queue closes the link, takes the record offline and posts a status event,
    // and later writes fail.
    EXPECT_TRUE(testkit::eventually([] { return event_count(TAVO_EVENT_CONNECT_STATUS) >= 1; }));
    {
        std::lock_guard lk(rec->mtx);
        EXPECT_EQ(rec->online, 0);
    }
    EXPECT_EQ(socket_connect_write("{}", 2, &sock, mac), -1);
    tavo_event_loop_deinit();
}

TEST_F(SubdevServer, LinksThatDoNotBindOrFallSilentAreClosed) {
    testkit::Sandbox sb;
    ASSERT_EQ(tavo_event_loop_init(record_event), 0);
    // A bind limit of 1 and a silence limit of 2. The chatty loop below sends ten times 300 ms
    // apart, about 3 s, which is past the silence limit.
    ScopedEnv bind_limit("TAVO_TCP_BIND_TIMEOUT", "1"),
        silent_limit("TAVO_TCP_SILENT_TIMEOUT", "2");
    // Three addresses, so no connection waits for another's admission.
    Fd unbound = peer(0, "127.0.0.2");
    Fd quiet = peer(0, "127.0.0.3"), chatty = peer(0, "127.0.0.4");
    tavo_subdev_ptr recs[2];
    const char *macs[2] = {"b0b1b2b3b4b5", "c0c1c2c3c4c5"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(send_all((i == 0 ? quiet : chatty).get(), "{\"t\":\"hb\"}"));
        ASSERT_TRUE(reqs.wait(size_t(i) + 1));
        recs[i] = bound_record(macs[i], reqs.all()[size_t(i)].sock);
        ASSERT_TRUE(recs[i]);
    }

    // This peer never had a device bound, so the server closes it once the bind limit passes.
    EXPECT_TRUE(closed_by_peer(unbound.get()));
    EXPECT_TRUE(log.wait_for("did not bind in time, closed"));
    // The chatty device talks for longer than the silence limit and keeps its link.
    for (int n = 0; n < 10; ++n) {
        ASSERT_TRUE(send_all(chatty.get(), "{\"t\":\"hb\"}"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The bound but quiet peer is closed for silence and its record goes offline, while chatty
    // keeps its link and stays online.
    EXPECT_TRUE(closed_by_peer(quiet.get(), 100));
    EXPECT_TRUE(log.contains("fell silent, closed"));
    EXPECT_TRUE(log.contains("device b0b1b2b3b4b5 tcp disconnect"));
    EXPECT_EQ(links(), 1);
    {
        std::lock_guard lk(recs[0]->mtx);
        EXPECT_EQ(recs[0]->online, 0);
    }
    {
        std::lock_guard lk(recs[1]->mtx);
        EXPECT_EQ(recs[1]->online, 1);
    }
    EXPECT_FALSE(closed_by_peer(chatty.get(), 100));
    tavo_event_loop_deinit();
}

TEST_F(SubdevServer, OneSourceIsCappedAndPacedWithoutHoldingUpOthers) {
    // At most two links per source address.
    ScopedEnv cap("TAVO_TCP_PER_SOURCE", "2");
    std::vector<Fd> crowd;
    for (int i = 0; i < 6; ++i) crowd.push_back(tcp_connect(port));
    Fd other = peer(0, "127.0.0.2");
    ASSERT_TRUE(testkit::eventually([&] { return links() >= 2; }));

    // The other source is admitted before the crowd's second connection, which waits its second.
    auto sources = [] {
        std::vector<std::string> out;
        auto *l = tavo_subdev_tcp_link_list_get();
        std::lock_guard lk(l->sem);
        for (const auto &link : l->links) {
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &link->ip_addr.sin_addr, ip, sizeof ip);
            out.push_back(ip);
        }
        return out;
    };
    EXPECT_EQ(sources(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    ASSERT_TRUE(testkit::eventually([&] { return links() == 3; }));
    EXPECT_EQ(sources(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1"}));

    // Beyond two per address the crowd is turned away at once.
    int closed = 0;
    for (auto &c : crowd) closed += closed_by_peer(c.get(), 200) ? 1 : 0;
    // Four of the six crowd connections exceed the cap of two and are closed at once.
    EXPECT_EQ(closed, 4);
    EXPECT_TRUE(log.wait_for("from 127.0.0.1 refused: at most 2 per address"));
    // After waiting past another pacing interval, no further link has been admitted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(links(), 3);
}
