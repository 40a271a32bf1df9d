/*
 * Socket layer of the hub. It creates bound, listening and connecting sockets and keeps the shared
 * links in one LinkState: a UDP receive socket, a UDP send socket and an optional cloud TCP link.
 * A mutex guards these links together with a generation counter and an eventfd that wakes the
 * reader. socket_connect_read polls all three links and returns one UDP datagram or one
 * newline-ended cloud line. socket_handle_task loops over it, parses each packet's JSON envelope,
 * paces each source address, and hands the packet to the registered runner or request sender.
 * socket_connect_write picks a transport from the socket info. Cloud answers the peer cannot take
 * at once wait in a queue that the reader flushes when the socket becomes writable.
 */
#include "tavo_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "core/tavo_log.h"
#include "core/tavo_log_cut.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "device/tavo_devlist.h"
#include "tavo_socket_internal.h"

namespace sd = tavo::socket_detail;

namespace {

// Poll failures in socket_connect_read are appended to this file.
constexpr const char *kErrorLog = "/data/homeassistant/data/error.log";

using sd::addr_text;

// tavo_addr_allowed decides. A refusal is logged with the address and port.
bool destination_allowed(const sockaddr_in &to) {
    if (tavo_addr_allowed(reinterpret_cast<const sockaddr *>(&to), sizeof to)) return true;
    TAVO_LOGW("destination %s:%d refused: only loopback is reachable in the sandbox",
              addr_text(to).c_str(), ntohs(to.sin_port));
    return false;
}

// Port 0 passes, and binding to it lets the kernel choose a port.
bool port_valid(int port) {
    if (port >= 0 && port <= 65535) return true;
    TAVO_LOGW("socket port %d out of range", port);
    return false;
}

// ---- senders registered by other modules

struct Hooks {
    // Guards every hook. The setters assign under it, and hook_copy copies a hook out, so the call
    // itself runs without the lock.
    std::mutex mu;
    tavo_socket_request_sender_t request;
    tavo_socket_request_runner_t runner;
    tavo_socket_publisher_t mqtt;
    tavo_socket_sender_t uds, ble;
    tavo_socket_scene_publisher_t scene;
};
// Setters store under this mutex; readers must go through hook_copy rather than reading a member
// directly.
Hooks &hooks() {
    static auto *h = new Hooks;  // outlives detached threads at exit
    return *h;
}
// Returns a copy taken under the lock, so a setter running at the same time cannot change the
// function during a call. Callers test the copy for emptiness.
template <class F>
F hook_copy(F Hooks::*member) {
    auto &h = hooks();
    std::lock_guard lk(h.mu);
    return h.*member;
}

// ---- the UDP and cloud TCP links

struct LinkState {
    std::mutex mu;  // descriptors, generation, line buffer
    // -1 marks a closed descriptor. poll skips negative descriptors, so a closed link simply drops
    // out of the reader's wait.
    int udp_recv = -1, udp_send = -1, cloud = -1;
    unsigned gen = 0;  // bumped whenever a descriptor changes
    tavo_line_buffer cloud_buf;
    std::string cloud_out;  // answers the cloud server has not taken yet
    // Opened once and kept for the whole process. Any writer signals it after changing what the
    // reader should wait on.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the reader re-reads its descriptors
    std::atomic<bool> stop{false};                      // the reader ends
    // Counts the reader threads still running, so tavo_socket_handle_stop can wait for them to
    // end.
    sd::ThreadGroup task;
    std::mutex task_mu;  // start / stop of the reader task
    bool task_running = false;
};
// Allocated once and never freed, like the hooks.
LinkState &links() {
    static auto *s = new LinkState;
    return *s;
}

// Closes the descriptors named; call with the link lock held.
void links_close_locked(LinkState &L, bool udp_send_too) {
    // The buffered lines and queued output belong to the closed cloud link, so they are discarded
    // with it. The generation bump makes a reader that is already polling ignore readiness it saw
    // on the old descriptors. With udp_send_too false, the send socket stays open.
    if (L.udp_recv >= 0) tavo_socket_close(L.udp_recv);
    if (L.cloud >= 0) tavo_socket_close(L.cloud);
    L.udp_recv = L.cloud = -1;
    if (udp_send_too) {
        if (L.udp_send >= 0) tavo_socket_close(L.udp_send);
        L.udp_send = -1;
    }
    L.cloud_buf = {};
    L.cloud_out.clear();
    ++L.gen;
}

// Only in a sandbox, and only for names: "localhost" and literal IPv4 addresses are still looked
// up.
bool lookup_refused(const char *name) {
    in_addr a{};
    return tavo_sandboxed() && std::strcmp(name, "localhost") != 0 &&
           inet_pton(AF_INET, name, &a) != 1;
}

// Sends every byte of the pieces on a stream socket. Bytes sent, or -1 (errno kept).
ssize_t send_all(int fd, iovec *iov, int count) {
    // A blocking sendmsg repeated until every piece has gone, retrying after EINTR. It advances
    // the caller's iovec array in place. Example: pieces of 10 and 1 bytes with 7 sent leaves the
    // first piece pointing at its eighth byte, with 3 bytes left.
    ssize_t total = 0;
    while (count > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = size_t(count);
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        total += n;
        // Skips the pieces that were sent whole, then trims the first piece that was sent in part.
        while (count > 0 && size_t(n) >= iov->iov_len) {
            n -= ssize_t(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + n;
            iov->iov_len -= size_t(n);
        }
    }
    return total;
}

// One line taken from the cloud buffer into the request; link lock held.
int deliver_line(LinkState &L, request_type_t *request, size_t cap) {
    // The line is removed before its size is checked, so a line too long for the caller is lost
    // rather than retried. It fits only with at most cap-1 bytes, leaving room for the terminator.
    std::string line = std::move(L.cloud_buf.lines.front());
    L.cloud_buf.lines.pop_front();
    if (line.size() >= cap) {
        TAVO_LOGW("cloud tcp line of %zu bytes refused, the request buffer holds %zu", line.size(),
                  cap);
        return -1;
    }
    std::memcpy(request->data, line.data(), line.size());
    request->data[line.size()] = '\0';
    *request->sockinfo = dev_socket_t{};
    request->sockinfo->fd = L.cloud;
    request->sockinfo->type = SOCKET_CONNECT_TYPE_TCP;
    request->size = uint32_t(line.size());
    TAVO_LOGD("socket_connect_read,type: %d, size: %d,  data: %.*s", request->sockinfo->type,
              int(request->size), int(request->size), request->data);
    return 0;
}

}  // namespace

// ---- internals shared by the module's files

namespace tavo::socket_detail {

// Returns an empty string if inet_ntop fails, since the buffer starts zeroed.
std::string addr_text(const sockaddr_in &a) {
    char b[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return b;
}

// One process-wide lock for TCP answers. write_tcp holds it across the write, and the receive
// thread closes links under it. Never freed.
std::mutex &tcp_io_mutex() {
    static auto *m = new std::mutex;
    return *m;
}

// TAVO_TCP_OUT_MAX, 64 KiB by default, never below 1 byte.
size_t out_queue_limit() {
    return size_t(std::max(1, tavo_config_int("TAVO_TCP_OUT_MAX", 64 * 1024)));
}

// Bytes already queued are flushed first. If some remain, the new bytes are only appended behind
// them, which keeps the order, and overflow is reported when the total would pass the limit. With
// an empty queue, one non-blocking send is tried; EAGAIN counts as 0 sent, and whatever was not
// sent is queued without checking the limit. Example: pieces of 100 and 1 bytes with 60 sent queue
// 41 bytes.
OutResult out_send(int fd, std::string &queue, const iovec *iov, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    if (!queue.empty() && !out_flush(fd, queue)) return OutResult::failed;
    size_t sent = 0;
    if (queue.empty()) {
        msghdr m{};
        m.msg_iov = const_cast<iovec *>(iov);
        m.msg_iovlen = size_t(count);
        ssize_t n;
        do {
            n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return OutResult::failed;
        sent = n > 0 ? size_t(n) : 0;
        if (sent == total) return OutResult::sent;
    } else if (queue.size() + total > out_queue_limit()) {
        return OutResult::overflow;
    }
    // `sent` is consumed piece by piece, so only the unsent tail of each piece is appended.
    for (int i = 0; i < count; ++i) {
        const char *base = static_cast<const char *>(iov[i].iov_base);
        size_t skip = std::min(sent, iov[i].iov_len);
        queue.append(base + skip, iov[i].iov_len - skip);
        sent -= skip;
    }
    return OutResult::queued;
}

// Returns true when the queue empties or the socket is full with bytes still waiting. Returns
// false on any other send error, and the queue then keeps its unsent bytes.
bool out_flush(int fd, std::string &queue) {
    while (!queue.empty()) {
        ssize_t n = send(fd, queue.data(), queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        queue.erase(0, size_t(n));
    }
    return true;
}

// Returns -2 when fd is not the current cloud link, which tells write_tcp to try the device links
// instead. A queued answer reports its full size, as if it had been sent.
ssize_t cloud_link_write(int fd, const iovec *iov, int count) {
    auto &L = links();
    std::lock_guard lk(L.mu);
    if (fd < 0 || fd != L.cloud) return -2;
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) total += ssize_t(iov[i].iov_len);
    switch (out_send(fd, L.cloud_out, iov, count)) {
        case OutResult::sent:
            return total;
        case OutResult::queued:
            // The reader asks for POLLOUT only while cloud_out is non-empty, and it reads that
            // state before it waits. The signal makes it take a fresh look.
            fd_signal(L.wake);  // the reader waits for room to send the rest
            return total;
        case OutResult::overflow:
            TAVO_LOGW(
                "cloud tcp link fd %d closed: the server does not read its answers (%zu "
                "bytes wait)",
                fd, L.cloud_out.size());
            // A peer that does not read its answers loses the link. The generation bump and the
            // wake stop the reader from polling the closed descriptor, and errno is set to ENOBUFS
            // for the caller.
            tavo_socket_close(L.cloud);
            L.cloud = -1;
            L.cloud_buf = {};
            L.cloud_out.clear();
            ++L.gen;
            fd_signal(L.wake);
            errno = ENOBUFS;
            return -1;
        case OutResult::failed:
            break;
    }
    return -1;
}

// The count rises before the thread is created, so wait_all cannot miss a thread that has not
// started yet. A failed creation undoes the count. The thread lambda captures `this`, so the group
// must outlive its threads.
int ThreadGroup::start(const char *name, std::function<void()> body) {
    {
        std::lock_guard lk(mu_);
        ++running_;
    }
    int r = tavo_pthread_create_detach(
        nullptr, nullptr,
        [this, body = std::move(body)] {
            body();
            std::lock_guard lk(mu_);
            --running_;
            cv_.notify_all();
        },
        name);
    if (r != 0) {
        std::lock_guard lk(mu_);
        --running_;
        cv_.notify_all();
    }
    return r;
}

// Blocks until every body started through start() has returned.
void ThreadGroup::wait_all() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return running_ == 0; });
}

int stop_fd_create() {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Adds 1 to the eventfd counter. A negative descriptor is ignored, and a failed write is dropped.
void fd_signal(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

// Reads until the non-blocking read fails, leaving the counter at zero so the next poll blocks
// again.
void fd_drain(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
}

// Retries after EINTR. True only when the descriptor became readable; false on timeout or error.
bool fd_wait(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace tavo::socket_detail

// Each port is read from the configuration on every call, with the compiled default as fallback.
int tavo_socket_udp_port() {
    return tavo_config_int("TAVO_UDP_PORT", TAVO_UDP_PORT);
}
int tavo_socket_udp_dev_port() {
    return tavo_config_int("TAVO_UDP_DEV_PORT", TAVO_UDP_DEV_PORT);
}
int tavo_socket_tcp_port() {
    return tavo_config_int("TAVO_TCP_PORT", TAVO_TCP_PORT);
}
int tavo_socket_file_port() {
    return tavo_config_int("TAVO_FILE_PORT", TAVO_FILE_PORT);
}

// ---- socket helpers

namespace {

// A socket of `type` bound to `port` with SO_REUSEADDR (and SO_BROADCAST when asked), or -1.
// Servers listen on every interface on the appliance; in a sandbox only on loopback, so nothing
// on the developer's network can reach the sandboxed host.
int bound_socket(int type, int port, bool broadcast) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TAVO_LOGW("socket create:%d", errno);
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)) {
        TAVO_LOGW("socket setsockopt: %d", errno);
        close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(tavo_sandboxed() ? INADDR_LOOPBACK : INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    // Every failure path closes the descriptor, so the caller owns a descriptor only when one is
    // returned.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        TAVO_LOGW("socket bind:%d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Validates the port, binds, then listens. -1 on any failure, with the socket closed.
int tavo_socket_tcp_server_create(int port, int backlog) {
    if (!port_valid(port)) return -1;
    int fd = bound_socket(SOCK_STREAM, port, false);
    if (fd < 0) return -1;
    if (listen(fd, backlog) != 0) {
        TAVO_LOGW("socket listen:%d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The buffer must hold INET_ADDRSTRLEN bytes, enough for any dotted IPv4 address. The first IPv4
// answer is written as dotted text. The guard frees the answer list on every path after the
// lookup.
int tavo_get_host_by_name(const char *name, char *out_ip, size_t out_size) {
    TAVO_CHECK_ARG(name);
    TAVO_CHECK_ARG(out_ip);
    if (out_size < INET_ADDRSTRLEN) {
        TAVO_LOGW("address buffer of %zu bytes is too small", out_size);
        return -1;
    }
    if (lookup_refused(name)) {
        TAVO_LOGW("name look-up of %s refused in the sandbox", name);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &res);
    if (r != 0 || !res) {
        TAVO_LOGW("<%d> gethostbyname", __LINE__);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    const auto *sa = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    if (!inet_ntop(AF_INET, &sa->sin_addr, out_ip, socklen_t(out_size))) return -1;
    return 0;
}

// Looks the name up at most 10 times, 500 ms apart, so it waits up to 4.5 s. It stops at once when
// the sandbox refuses the name, since a retry would be refused too. Then comes the destination
// check and a blocking connect, retried after EINTR.
int tavo_socket_tcp_client_create(const char *host, int port) {
    TAVO_CHECK_ARG(host);
    if (!port_valid(port)) return -1;
    char ip[INET_ADDRSTRLEN] = {};
    bool found = false;
    for (int attempt = 0; attempt < 10 && !found; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        found = tavo_get_host_by_name(host, ip, sizeof ip) == 0;
        if (!found && lookup_refused(host)) break;
    }
    if (!found) return -1;
    TAVO_LOGD("DNS lookup succeeded.name: %s, ip: %s", host, ip);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    // The text came from inet_ntop, so this conversion succeeds.
    inet_pton(AF_INET, ip, &to.sin_addr);
    if (!destination_allowed(to)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TAVO_LOGW("socket create:%d", errno);
        return -1;
    }
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } while (r < 0 && errno == EINTR);
    if (r != 0) {
        TAVO_LOGW("socket connect, ret: %d, ip: %s, port: %d", r, ip, port);
        close(fd);
        return -1;
    }
    TAVO_LOGD("connect tcp server ip: %s, port: %d, sockfd: %d", ip, port, fd);
    return fd;
}

// SO_BROADCAST is set as well, so the same socket can send to a broadcast address.
int tavo_socket_udp_server_create(int port) {
    if (!port_valid(port)) return -1;
    int fd = bound_socket(SOCK_DGRAM, port, true);
    if (fd < 0) return -1;
    TAVO_LOGD("create udp server, port: %d, sockfd: %d", port, fd);
    return fd;
}

// Left unbound: the kernel picks the source port at the first send.
int tavo_socket_udp_broadcast_create() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TAVO_LOGW("socket create:%d", errno);
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        TAVO_LOGW("socket setsockopt: %d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Blocks until every byte has gone or an error occurs. errno is kept across the log call.
ssize_t tavo_socket_send(int fd, const void *data, size_t size) {
    TAVO_CHECK_ARG(data);
    if (fd < 0) return -1;
    iovec v{const_cast<void *>(data), size};
    ssize_t n = send_all(fd, &v, 1);
    if (n < 0) {
        int e = errno;
        TAVO_LOGW("socket send fail, fd: %d, errno: %d", fd, e);
        errno = e;
    }
    return n;
}

// A sandbox refusal sets EPERM. Sends exactly one datagram and retries after EINTR.
ssize_t tavo_socket_sendto(int fd, const void *data, size_t size, const struct sockaddr_in *to) {
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(to);
    if (fd < 0) return -1;
    if (!destination_allowed(*to)) {
        errno = EPERM;
        return -1;
    }
    ssize_t n;
    do {
        n = sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to),
                   sizeof *to);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t tavo_socket_recv(int fd, void *buffer, size_t size) {
    TAVO_CHECK_ARG(buffer);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = recv(fd, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

int tavo_socket_close(int fd) {
    if (fd < 0) return -1;
    int r = close(fd);
    if (r != 0) TAVO_LOGE("close fail, ret: %d", r);
    return r == 0 ? 0 : -1;
}

// Milliseconds are split into a timeval, so 2500 becomes {2, 500000}. A zero value turns that
// timeout off.
int tavo_socket_timeout(int fd, int send_ms, int recv_ms) {
    if (fd < 0) return -1;
    timeval s{send_ms / 1000, (send_ms % 1000) * 1000};
    timeval r{recv_ms / 1000, (recv_ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) {
        TAVO_LOGW("socket setsockopt: %d", errno);
        return -1;
    }
    return 0;
}

// The socket is dropped after `count` unanswered probes, sent `interval_s` apart once the link has
// been idle `idle_s` seconds. Stops at the first option that fails.
int tavo_socket_keepalive(int fd, int idle_s, int interval_s, int count) {
    int one = 1;
    int r = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    if (r != 0) {
        TAVO_LOGW("<%d> setsockopt SO_KEEPALIVE, ret: %d", __LINE__, r);
        return -1;
    }
    r = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    if (r != 0) {
        TAVO_LOGW("<%d> setsockopt TCP_KEEPIDLE, ret: %d", __LINE__, r);
        return -1;
    }
    r = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    if (r != 0) {
        TAVO_LOGW("<%d> setsockopt TCP_KEEPINTVL, ret: %d", __LINE__, r);
        return -1;
    }
    r = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    if (r != 0) {
        TAVO_LOGW("<%d> setsockopt TCP_KEEPCNT, ret: %d", __LINE__, r);
        return -1;
    }
    return 0;
}

// Does not wait. 0 only when POLLIN is reported; a hang-up without POLLIN gives -1.
int tavo_socket_isreadable(int fd) {
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    return (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) ? 0 : -1;
}

// Discards all received data without blocking. Returns 0 when nothing is left or the peer has
// closed, -1 on another error.
int tavo_socket_fflush(int fd) {
    if (fd < 0) return -1;
    char buf[1024];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        return 0;
    }
}

// 1 when select reported the socket ready but recv returned 0 or an error.
int tavo_tcp_socket_isclosed(int select_result, int recv_result) {
    return (select_result > 0 && recv_result <= 0) ? 1 : 0;
}

// ---- senders

void tavo_socket_request_sender_set(tavo_socket_request_sender_t sender) {
    // Each setter replaces its hook under the lock. An empty function unregisters it, and its
    // users then log and fail.
    std::lock_guard lk(hooks().mu);
    hooks().request = std::move(sender);
}
void tavo_socket_request_runner_set(tavo_socket_request_runner_t runner) {
    std::lock_guard lk(hooks().mu);
    hooks().runner = std::move(runner);
}
void tavo_socket_mqtt_sender_set(tavo_socket_publisher_t sender) {
    std::lock_guard lk(hooks().mu);
    hooks().mqtt = std::move(sender);
}
void tavo_socket_uds_sender_set(tavo_socket_sender_t sender) {
    std::lock_guard lk(hooks().mu);
    hooks().uds = std::move(sender);
}
void tavo_socket_ble_sender_set(tavo_socket_sender_t sender) {
    std::lock_guard lk(hooks().mu);
    hooks().ble = std::move(sender);
}
void tavo_socket_scene_publisher_set(tavo_socket_scene_publisher_t publisher) {
    std::lock_guard lk(hooks().mu);
    hooks().scene = std::move(publisher);
}

// -1 when no publisher is registered; otherwise whatever the publisher returns.
int sd::scene_publish(const char *topic, const char *text) {
    auto pub = hook_copy(&Hooks::scene);
    if (!pub) {
        TAVO_LOGW("no scene publisher registered, %s not published", topic);
        return -1;
    }
    return pub(topic, text);
}

// Texts over TAVO_SOCKET_BUF_SIZE are refused. The request points at the caller's text and at a
// stack copy of the socket info that lives only until this function returns. It carries no context
// and is marked for parsing.
int tavo_socket_request_post(const char *data, size_t size, const dev_socket_t *sockinfo) {
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(sockinfo);
    if (size > TAVO_SOCKET_BUF_SIZE) {
        TAVO_LOGW("request text of %zu bytes refused, the limit is %zu", size,
                  TAVO_SOCKET_BUF_SIZE);
        return -1;
    }
    auto send = hook_copy(&Hooks::request);
    if (!send) {
        TAVO_LOGW("no request sender registered, packet of %zu bytes dropped", size);
        return -1;
    }
    dev_socket_t sock = *sockinfo;
    request_type_t req{};
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = const_cast<char *>(data);
    req.size = uint32_t(size);
    req.sockinfo = &sock;
    req.ctx = nullptr;
    return send(&req) == 0 ? 0 : -1;
}

// ---- cloud TCP lines

int tavo_cloud_lines_feed(tavo_line_buffer &buf, std::string_view data, size_t limit) {
    int dropped = 0;
    while (!data.empty()) {
        size_t nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (buf.discarding) {
            // The newline that ends a discarded line also ends discarding, and the text after it
            // is split as usual.
            if (nl != std::string_view::npos) buf.discarding = false;
        } else {
            // Never hold more than the buffer would: an over-long line is cut off at once.
            size_t room = limit > buf.held.size() ? limit - buf.held.size() : 0;
            if (piece.size() >= room) {
                ++dropped;
                buf.held.clear();
                buf.discarding = nl == std::string_view::npos;
            } else if (nl == std::string_view::npos) {
                buf.held.append(piece);
            } else {
                buf.held.append(piece);
                // An empty line, as in "\n\n", produces nothing.
                if (!buf.held.empty()) buf.lines.push_back(std::move(buf.held));
                buf.held.clear();
            }
        }
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
    }
    return dropped;
}

// ---- UDP and cloud TCP links

int socket_connect_start(const char *host, int port) {
    // Closes every link, including the send socket. It then opens the UDP receive socket on the
    // UDP port and the send socket on the device port, and last the cloud link when a host and
    // port are given; TAVO_CLOUD_TCP_HOST and TAVO_CLOUD_TCP_PORT can override them. Each change
    // bumps the generation and wakes the reader. A failed cloud link returns -1 but leaves the UDP
    // sockets open.
    auto &L = links();
    {
        std::lock_guard lk(L.mu);
        links_close_locked(L, true);
    }
    // Wakes a reader blocked on the descriptors that were just closed.
    sd::fd_signal(L.wake);

    int recv_fd = tavo_socket_udp_server_create(tavo_socket_udp_port());
    if (recv_fd < 0) {
        TAVO_LOGW("<%d> tavo_socket_udp_server_create is fail!!!", __LINE__);
        return -1;
    }
    // The outgoing multicast interface of the original set-up; nothing relies on it.
    in_addr group{};
    inet_pton(AF_INET, "239.0.1.10", &group);
    (void)setsockopt(recv_fd, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group);
    // If this fails, the receive socket is still published, with udp_send at -1.
    int send_fd = tavo_socket_udp_server_create(tavo_socket_udp_dev_port());
    {
        std::lock_guard lk(L.mu);
        L.udp_recv = recv_fd;
        L.udp_send = send_fd;
        ++L.gen;
    }
    sd::fd_signal(L.wake);
    if (send_fd < 0) {
        TAVO_LOGW("<%d> tavo_socket_udp_server_create send port is fail!!!", __LINE__);
        return -1;
    }
    // No host, or port 0: UDP only, and that counts as success.
    if (!host || !*host || port == 0) return 0;

    std::string h = tavo_config("TAVO_CLOUD_TCP_HOST", host);
    int p = tavo_config_int("TAVO_CLOUD_TCP_PORT", port);
    int fd = tavo_socket_tcp_client_create(h.c_str(), p);
    if (fd < 0) {
        TAVO_LOGW("<%d> tavo_socket_tcp_server_create", __LINE__);
        return -1;
    }
    int one = 1;
    int r = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (r != 0) {
        TAVO_LOGW("<%d> setsockopt TCP_NODELAY, ret: %d", __LINE__, r);
        close(fd);
        return -1;
    }
    // With these values a silent peer is dropped after about 30 + 3 × 6 = 48 s without traffic.
    if (tavo_socket_keepalive(fd, 30, 6, 3) != 0) {
        close(fd);
        return -1;
    }
    {
        std::lock_guard lk(L.mu);
        L.cloud = fd;
        ++L.gen;
    }
    sd::fd_signal(L.wake);
    return 0;
}

// Keeps the send socket open, so broadcasts and device answers still go out while receiving is
// stopped.
void socket_connect_stop() {
    auto &L = links();
    {
        std::lock_guard lk(L.mu);
        links_close_locked(L, false);
    }
    sd::fd_signal(L.wake);
}

// cap is the buffer size on entry and must leave room for the terminator. Buffered cloud lines are
// returned first. Otherwise the function takes the descriptors, the generation and whether output
// waits under the lock, then polls the wake fd and both links with no timeout. After the wait it
// checks the generation again. Within one wake it flushes output first, then reads TCP, then UDP.
// It returns -1 on stop, on an error, on a refused datagram (errno EMSGSIZE) or on a closed cloud
// link.
int socket_connect_read(request_type_t *request) {
    TAVO_CHECK_ARG(request);
    TAVO_CHECK_ARG(request->data);
    TAVO_CHECK_ARG(request->sockinfo);
    TAVO_CHECK_ARG(request->size > 1);
    auto &L = links();
    const size_t cap = request->size;
    for (;;) {
        int udp, cloud;
        unsigned gen;
        bool cloud_waiting;
        {
            std::lock_guard lk(L.mu);
            if (!L.cloud_buf.lines.empty()) return deliver_line(L, request, cap);
            udp = L.udp_recv;
            cloud = L.cloud;
            gen = L.gen;
            cloud_waiting = !L.cloud_out.empty();
        }
        // `stop` is atomic and read without the lock.
        if (L.stop) return -1;

        TAVO_LOGI("socket PID:%d", int(getpid()));
        pollfd p[3] = {{L.wake, POLLIN, 0},
                       {udp, POLLIN, 0},
                       {cloud, short(POLLIN | (cloud_waiting ? POLLOUT : 0)), 0}};
        int r = poll(p, 3, -1);  // negative descriptors are skipped
        if (r < 0 && errno == EINTR) continue;
        // A failed poll is also written to the error log file and the environment is saved. errno
        // is restored for the caller.
        if (r < 0) {
            int e = errno;
            TAVO_LOGW("Error type: %s , code:%d", strerror(e), e);
            char record[128];
            int len = snprintf(record, sizeof record, "Error type: %s , code:%d", strerror(e), e);
            tavo_record_log(kErrorLog, record, size_t(std::max(len, 0)));
            tavo_system_env_save();
            errno = e;
        }
        if (r <= 0) {
            TAVO_LOGW("<%d> socket select, err_str: %d", __LINE__, errno);
            return -1;
        }
        TAVO_LOGD("select -> %d", r);
        // The wake counter is drained so that the next poll blocks again.
        if (p[0].revents) {
            sd::fd_drain(L.wake);
            if (L.stop) return -1;
        }

        std::lock_guard lk(L.mu);
        if (gen != L.gen) continue;  // descriptors changed while waiting: wait on the new ones
        constexpr short kReadable = POLLIN | POLLERR | POLLHUP;
        // A failed flush drops the queued answers but keeps the link. Reading from it still goes
        // on below.
        if (cloud >= 0 && (p[2].revents & POLLOUT) && !sd::out_flush(cloud, L.cloud_out)) {
            TAVO_LOGW("cloud tcp send fail, fd: %d, errno: %d; %zu waiting bytes dropped", cloud,
                      errno, L.cloud_out.size());
            L.cloud_out.clear();
        }
        if (cloud >= 0 && (p[2].revents & kReadable)) {
            TAVO_LOGD("socket_connect_read -> TCP");
            char tmp[TAVO_CLOUD_LINE_SIZE];
            // A single read never takes more than the line size minus what is already held, so the
            // line buffer stays within its limit.
            size_t room = TAVO_CLOUD_LINE_SIZE - L.cloud_buf.held.size();  // held < line size
            ssize_t n = recv(cloud, tmp, room, MSG_DONTWAIT);
            // Spurious readiness falls through to the UDP check.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // spurious readiness
            } else if (n <= 0) {
                TAVO_LOGW("<%d> recv faill, ret: %d", __LINE__, int(n));
                // An error other than EOF returns -1 without closing the link; the reader task
                // pauses 50 ms and reads again.
                if (n == 0) {
                    // An orderly close stays readable for ever: keep reading UDP, not the EOF.
                    TAVO_LOGW("cloud tcp link closed by the peer, fd %d released", cloud);
                    tavo_socket_close(cloud);
                    L.cloud = -1;
                    L.cloud_buf = {};
                    ++L.gen;
                }
                return -1;
            } else {
                int dropped = tavo_cloud_lines_feed(L.cloud_buf, std::string_view(tmp, size_t(n)));
                if (dropped > 0)
                    TAVO_LOGW("cloud tcp line longer than %zu bytes dropped",
                              TAVO_CLOUD_LINE_SIZE - 1);
                TAVO_LOGV("s_buf_size: %ld, recv_size: %ld", long(L.cloud_buf.held.size()),
                          long(n));
                // Only one line is returned. The rest stay buffered and are returned by the next
                // calls before any poll.
                if (!L.cloud_buf.lines.empty()) return deliver_line(L, request, cap);
            }
        }
        if (udp >= 0 && (p[1].revents & kReadable)) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            // MSG_TRUNC makes recvfrom report the datagram's full length even when it was cut
            // short. Example with cap 1024: a 1024-byte datagram is refused because no room is
            // left for the terminator, while a 1023-byte one is accepted.
            ssize_t n = recvfrom(udp, request->data, cap, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr *>(&from), &flen);
            // Nothing to read after all: poll again.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                TAVO_LOGW("<%d> recv faill, str_err: %ld", __LINE__, long(errno));
                return -1;
            }
            if (size_t(n) >= cap) {
                // No room for the terminator, or cut short: never hand on a partial packet.
                std::memset(request->data, 0, cap);
                *request->sockinfo = dev_socket_t{};
                // The sender's address is kept, so the reader task can name it when it logs the
                // junk.
                request->sockinfo->ip_addr = from;
                TAVO_LOGD("udp datagram of %zd bytes from %s:%d refused, the buffer holds %zu", n,
                          addr_text(from).c_str(), ntohs(from.sin_port), cap - 1);
                errno = EMSGSIZE;
                return -1;
            }
            request->data[n] = '\0';
            *request->sockinfo = dev_socket_t{};
            request->sockinfo->fd = udp;
            request->sockinfo->ip_addr = from;
            request->sockinfo->type = SOCKET_CONNECT_TYPE_UDP;
            request->size = uint32_t(n);
            TAVO_LOGD("socket_connect_read,type: %d, size: %d,  data: %.*s",
                      request->sockinfo->type, int(n), int(n), request->data);
            return 0;
        }
    }
}

namespace {

// A device whose record has type DEV_TYPE_MINIPRO is answered from the receive socket, on the port
// it sent from. Any other address gets the configured device port and goes out from the send
// socket. The record's type is read under the record's mutex, and the socket is used under the
// link lock.
ssize_t write_udp(const char *data, size_t size, const dev_socket_t *info, const char *mac) {
    bool app = false;
    if (mac) {
        if (auto rec = tavo_socket_record_find(mac)) {
            std::lock_guard lk(rec->mtx);
            app = rec->dev_type == DEV_TYPE_MINIPRO;
        }
    }
    sockaddr_in to = info->ip_addr;
    to.sin_family = AF_INET;
    if (!app) to.sin_port = htons(uint16_t(tavo_socket_udp_dev_port()));
    TAVO_LOGI("udp ip_addr -> %s; port -> %d", addr_text(to).c_str(), ntohs(to.sin_port));
    auto &L = links();
    ssize_t ret;
    {
        std::lock_guard lk(L.mu);
        int fd = app ? L.udp_recv : L.udp_send;
        if (fd < 0) {
            TAVO_LOGW("udp %s socket is not open", app ? "receive" : "send");
            ret = -1;
        } else {
            ret = tavo_socket_sendto(fd, data, size, &to);
        }
    }
    // errno is saved so that the log call cannot change what the caller sees.
    int e = errno;
    TAVO_LOGI("ret -> %d", int(ret));
    errno = e;
    return ret;
}

// The record is looked up by MAC, and its socket is copied under the record's mutex. A descriptor
// of 0 or below is refused. The newline is sent as a second piece, so the text and its terminator
// go out in one write. The cloud link is tried first; -2 passes the write to the device links,
// with a peer address only for TCP records.
ssize_t write_tcp(const char *data, size_t size, const char *mac) {
    auto rec = mac ? product_get_subdev_form_host(mac) : nullptr;
    if (!rec) {
        TAVO_LOGW("the device %s is not exist!", mac ? mac : "NULL");
        return -1;
    }
    dev_socket_t sock;
    {
        std::lock_guard lk(rec->mtx);
        sock = rec->dev_socket;
    }
    if (sock.fd <= 0) {
        TAVO_LOGW("the device %s fd is wrong:%d!", mac, sock.fd);
        return -1;
    }
    // The descriptor must still be the connection the record spoke from: the receive thread
    // closes links under the same lock after making the records forget them. Nothing under it
    // waits for a peer: what a slow peer does not take now waits in its link's queue.
    std::lock_guard io(sd::tcp_io_mutex());
    const sockaddr_in *peer = sock.type == SOCKET_CONNECT_TYPE_TCP ? &sock.ip_addr : nullptr;
    char nl = '\n';
    iovec v[2] = {{const_cast<char *>(data), size}, {&nl, 1}};
    ssize_t n = sd::cloud_link_write(sock.fd, v, 2);
    if (n == -2) n = sd::subdev_link_write(sock.fd, peer, v, 2, mac);
    return n;
}

// The broadcast address has to be dotted IPv4. The datagram goes from the send socket to the
// device port. A result of 0 is logged too.
ssize_t write_broadcast(const char *data, size_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(tavo_socket_udp_dev_port()));
    std::string addr = tavo_broadcast_addr();
    if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) {
        TAVO_LOGW("broadcast address %s is not an IPv4 address", addr.c_str());
        return -1;
    }
    auto &L = links();
    ssize_t ret = -1;
    {
        std::lock_guard lk(L.mu);
        if (L.udp_send < 0)
            TAVO_LOGW("udp send socket is not open");
        else
            ret = tavo_socket_sendto(L.udp_send, data, size, &to);
    }
    if (ret <= 0) {
        int e = errno;
        TAVO_LOGI("ret -> %d, %d", int(ret), e);
        errno = e;
    }
    return ret;
}

}  // namespace

// Caches the last MAC and a weak pointer per thread. The cached record is reused only while it is
// still alive, is still one of the first devCnt entries of the host list (compared by pointer,
// under the list lock) and still carries that MAC. Otherwise a full lookup runs and refreshes the
// cache. A null MAC is looked up without caching.
tavo_subdev_ptr tavo_socket_record_find(const char *mac) {
    // A sender's record is looked up on every packet and answer; a full list's records lie
    // scattered in memory, so walking them by MAC costs far more than checking addresses.
    thread_local std::string last_mac;
    thread_local std::weak_ptr<tavo_subdev_list> last;
    if (!mac) return product_get_subdev_form_host(mac);
    if (last_mac == mac) {
        if (tavo_subdev_ptr rec = last.lock()) {
            auto lk = product_devlist_lock();
            const tavo_host_info_t *h = product_get_host_list();
            // Bounded by both devCnt and the vector's size, so a count larger than the list cannot
            // index past it.
            const uint32_t n = std::min<uint32_t>(h->devCnt, uint32_t(h->subList.size()));
            for (uint32_t i = 0; i < n; ++i)
                if (h->subList[i] == rec) {
                    // The record now carries another MAC: fall through to the full lookup.
                    if (std::strcmp(rec->mac, mac) == 0) return rec;
                    break;
                }
        }
    }
    tavo_subdev_ptr rec = product_get_subdev_form_host(mac);
    last_mac = mac;
    // Only a record whose MAC matches is cached. Otherwise an empty pointer is stored, and the
    // next call runs a full lookup again.
    last = rec && std::strcmp(rec->mac, mac) == 0 ? rec : nullptr;
    return rec;
}

// True only for TCP socket info whose descriptor is the current cloud link.
bool tavo_socket_is_cloud(const dev_socket_t *sock) {
    if (!sock || sock->type != SOCKET_CONNECT_TYPE_TCP || sock->fd < 0) return false;
    auto &L = links();
    std::lock_guard lk(L.mu);
    return sock->fd == L.cloud;
}

// errno is cleared, so the final log shows only this send's error. Returns 0 only when the
// transport reported more than zero bytes, which makes an empty text a failure.
int socket_connect_write(const char *data, size_t size, const dev_socket_t *info, const char *mac) {
    TAVO_CHECK_ARG(data);
    TAVO_CHECK_ARG(info);
    errno = 0;
    ssize_t ret = -1;
    switch (info->type) {
        case SOCKET_CONNECT_TYPE_UDP:
            ret = write_udp(data, size, info, mac);
            break;
        case SOCKET_CONNECT_TYPE_TCP:
            ret = write_tcp(data, size, mac);
            break;
        case SOCKET_CONNECT_TYPE_BROADCAST:
        case SOCKET_CONNECT_TYPE_MULTICAST:
            ret = write_broadcast(data, size);
            break;
        case SOCKET_CONNECT_TYPE_MQTT: {
            // The topic field may fill its array without a terminator, so strnlen bounds it.
            std::string topic(info->topic, strnlen(info->topic, sizeof info->topic));
            auto pub = hook_copy(&Hooks::mqtt);
            if (!pub) TAVO_LOGW("no sender registered for transport %d", int(info->type));
            // The fifth argument to the publisher is 1 only for topics that contain "connect"; the
            // fourth is always 1.
            int retain = topic.find("connect") != std::string::npos ? 1 : 0;
            if (pub && pub(topic.c_str(), data, size, 1, retain) == 0)
                ret = ssize_t(size);
            else
                TAVO_LOGW("mqtt_response_api is fail!");
            break;
        }
        case SOCKET_CONNECT_TYPE_UDS:
        case SOCKET_CONNECT_TYPE_BLE: {
            bool uds = info->type == SOCKET_CONNECT_TYPE_UDS;
            auto send = uds ? hook_copy(&Hooks::uds) : hook_copy(&Hooks::ble);
            if (!send) TAVO_LOGW("no sender registered for transport %d", int(info->type));
            if (send && send(data, size, *info) == 0)
                ret = ssize_t(size);
            else if (uds)
                TAVO_LOGW("local_mqtt_event_publish is fail!");
            else
                TAVO_LOGW("tavo_bt_data_send is fail!");
            break;
        }
        default:
            TAVO_LOGW("no sender for transport %d", int(info->type));
            break;
    }
    if (ret > 0) return 0;
    TAVO_LOGW("<%d> send, err_str: %d", __LINE__, errno);
    return -1;
}

// Parses at most `size` bytes. Anything but whitespace between the end of the value and `size` or
// an earlier NUL rejects the text. Example: "{\"t\":1}\n" gives a tree, "{\"t\":1} x" gives null.
// Null text gives null.
tavo_json_tree tavo_json_parse_whole(const char *text, size_t size) {
    if (!text) return nullptr;
    const char *end = nullptr;
    tavo_json_tree root(cJSON_ParseWithLengthOpts(text, size, &end, 0));
    if (!root) return nullptr;
    for (const char *p = end; p && p < text + size && *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return nullptr;
    return root;
}

// ---- the reader task

namespace {

// The time source of the pacer. reader_clock_set replaces it.
std::function<std::chrono::steady_clock::time_point()> &clock_hook() {
    static auto *f = new std::function<std::chrono::steady_clock::time_point()>(
        [] { return std::chrono::steady_clock::now(); });
    return *f;
}

// The packet parsed, or null for what the request task would drop at once: not JSON, or JSON
// without a "t" member. The tree goes on with the packet, so it is parsed only here.
tavo_json_tree envelope_of(const char *text, size_t size) {
    // A top-level value that is not an object has no "t" member and is rejected too.
    tavo_json_tree root = tavo_json_parse_whole(text, size);
    if (!root || !cJSON_GetObjectItemCaseSensitive(root.get(), "t")) return nullptr;
    return root;
}

// Hands one packet to the request runner, or posts it when there is none. 0 or -1.
int hand_on(char *data, size_t size, const dev_socket_t &sock, tavo_json_tree tree) {
    auto run = hook_copy(&Hooks::runner);
    if (!run) return tavo_socket_request_post(data, size, &sock);
    dev_socket_t copy = sock;
    request_type_t req{};
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = data;
    req.size = uint32_t(size);
    req.sockinfo = &copy;
    req.ctx = nullptr;
    return run(&req, std::move(tree)) == 0 ? 0 : -1;
}

// Junk is logged at most once a second, with how much came since the last line.
class JunkLog {
  public:
    // Every call is counted, but a line is logged at most once a second. The first call always
    // logs, since last_ starts at the clock's epoch.
    void note(const char *why, const dev_socket_t &from, size_t size) {
        ++count_;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(1)) return;
        TAVO_LOGW("%d junk packets dropped without queueing (last: %s, %zu bytes from %s:%d)",
                  count_, why, size, addr_text(from.ip_addr).c_str(), ntohs(from.ip_addr.sin_port));
        count_ = 0;
        last_ = now;
    }

  private:
    int count_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// Reads packets and hands them on (run at once, or queued). Junk is dropped at once and each
// source is paced on its own (udp_pacer), the reader never waiting: a flood from one address
// cannot crowd out the app.
void socket_handle_task() {
    // The buffer is reused for every packet. Each pass reads one packet, drops junk, checks the
    // sender's pace and hands the packet on. The loop ends when `stop` is set.
    auto &L = links();
    tavo_log_source_scope peers("udp reader");  // its lines come at the peers' pace
    std::vector<char> buf(TAVO_SOCKET_BUF_SIZE);
    dev_socket_t sock;
    JunkLog junk_log, paced_log;
    sd::udp_pacer pacer;
    while (!L.stop) {
        // Every read terminates its text; a refused datagram clears the buffer itself.
        buf[0] = '\0';
        request_type_t req{};
        req.data = buf.data();
        req.size = uint32_t(buf.size());
        req.sockinfo = &sock;
        if (socket_connect_read(&req) != 0) {
            if (L.stop) break;
            // Only a refused datagram sets EMSGSIZE. It is counted as junk, with no pause.
            if (errno == EMSGSIZE) {
                junk_log.note("too long", sock, buf.size());
                continue;
            }
            TAVO_LOGW("socket_connect_read is failed!");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no busy loop
            continue;
        }
        tavo_json_tree tree = envelope_of(req.data, req.size);
        if (!tree) {
            junk_log.note("no envelope", sock, req.size);
            continue;
        }
        // Pacing comes after parsing, so junk uses no tokens. The bucket is keyed by IPv4 address
        // alone; cloud lines carry a zeroed address, so they all share the bucket of address 0.
        if (!pacer.take(sock.ip_addr.sin_addr.s_addr, clock_hook()())) {
            paced_log.note("over its source's rate", sock, req.size);
            continue;
        }
        TAVO_LOGD("conn_type -> %d; socket_size -> %d; socket_data -> %s", sock.type, int(req.size),
                  req.data);
        if (hand_on(req.data, req.size, sock, std::move(tree)) != 0)
            TAVO_LOGW("tavo_request_queue_send is fail!");
    }
}

}  // namespace

// A token bucket per address. A new source starts full at TAVO_UDP_SOURCE_BURST tokens and refills
// at TAVO_UDP_SOURCE_RATE per second up to that cap; each packet costs one token. Example: a
// source left with 0.4 tokens is refused until 0.6 / RATE seconds have passed. When the table
// holds TAVO_UDP_SOURCES_MAX sources, those whose bucket would be full by now are evicted first.
bool sd::udp_pacer::take(uint32_t addr, std::chrono::steady_clock::time_point now) {
    auto it = buckets_.find(addr);
    if (it == buckets_.end()) {
        if (buckets_.size() >= TAVO_UDP_SOURCES_MAX) {
            // full buckets belong to sources quiet long enough to start afresh anyway
            std::erase_if(buckets_, [&](const auto &e) {
                return e.second.tokens + std::chrono::duration<double>(now - e.second.at).count() *
                                             TAVO_UDP_SOURCE_RATE >=
                       TAVO_UDP_SOURCE_BURST;
            });
            // No source could be evicted: the whole table is cleared, and every source starts
            // again with a full bucket.
            if (buckets_.size() >= TAVO_UDP_SOURCES_MAX) {
                TAVO_LOGW("%zu UDP sources busy at once: their pacing starts over",
                          buckets_.size());
                buckets_.clear();
            }
        }
        it = buckets_.emplace(addr, bucket{TAVO_UDP_SOURCE_BURST, now}).first;
    }
    bucket &b = it->second;
    // A clock reading earlier than the bucket's last update leaves the bucket unchanged.
    if (now > b.at) {
        b.tokens = std::min(
            TAVO_UDP_SOURCE_BURST,
            b.tokens + std::chrono::duration<double>(now - b.at).count() * TAVO_UDP_SOURCE_RATE);
        b.at = now;
    }
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

// An empty function restores steady_clock::now.
void sd::reader_clock_set(std::function<std::chrono::steady_clock::time_point()> clock) {
    clock_hook() = clock ? std::move(clock)
                         : std::function<std::chrono::steady_clock::time_point()>(
                               [] { return std::chrono::steady_clock::now(); });
}

// Starts the reader under task_mu, so only one can run at a time; `stop` is cleared before the
// start. Returns -1 if the reader already runs, otherwise the result of the thread start.
int tavo_socket_handle() {
    auto &L = links();
    std::lock_guard lk(L.task_mu);
    if (L.task_running) {
        TAVO_LOGW("socket_handle_task already runs");
        return -1;
    }
    L.stop = false;
    int r = L.task.start("socket_handle_task", socket_handle_task);
    L.task_running = r == 0;
    return r;
}

// Sets `stop`, wakes the poll and waits for the reader to end, then clears the flags for a later
// start. task_mu is held throughout, so a concurrent start waits.
void tavo_socket_handle_stop() {
    auto &L = links();
    std::lock_guard lk(L.task_mu);
    if (!L.task_running) return;
    L.stop = true;
    sd::fd_signal(L.wake);
    L.task.wait_all();
    L.stop = false;
    L.task_running = false;
}
