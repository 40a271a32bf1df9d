// The sub-device TCP server: accept thread, receive thread, link list and brace reassembly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "device/tavo_devlist.h"
#include "core/tavo_data_tool.h"
#include "tavo_socket.h"
#include "tavo_socket_internal.h"

namespace sd = tavo::socket_detail;

namespace {

using Clock = std::chrono::steady_clock;

// Room for a burst of connections while the accept thread sorts them out.
constexpr int kBacklog = 128;
// The accept thread tries to open the listening socket once a second; after this many failures in
// a row it calls tavo_reboot and, if that returns, starts counting again from zero.
constexpr int kListenRetries = 60;
constexpr int kLinkSendBuffer = 32 * 1024;
// Admission pace: step sets a source's next_admit to now plus this, so five connections arriving
// together from one address are admitted at about 0, 1, 2, 3 and 4 seconds. The same pace limits
// refusal logs to one line a second per address.
constexpr auto kAcceptPace = std::chrono::seconds(1);  // per source address
// Bounds the accept4 calls per wake-up, so the loop returns to step and the stop check after at
// most 64 connections.
constexpr int kAcceptBurst = 64;                       // accepts per wake-up

// Limits against peers that hold connections without using them; the environment may move them.
std::chrono::seconds bind_timeout() {  // a connection must bind within this
    // A zero or negative setting is raised to one second; unset it is 30 seconds.
    return std::chrono::seconds(std::max(1, tavo_config_int("TAVO_TCP_BIND_TIMEOUT", 30)));
}
// A bound link silent this long is dead: its device is already offline by the heartbeat age
// limit (90 s).
std::chrono::seconds silent_timeout() {
    return std::chrono::seconds(std::max(1, tavo_config_int("TAVO_TCP_SILENT_TIMEOUT", 180)));
}
// held_by counts both live links and connections waiting for admission; with the default 8, a
// ninth connection from the same address is closed at once and counted as a refusal.
int per_source_max() {  // links and waiting connections from one address
    return std::max(1, tavo_config_int("TAVO_TCP_PER_SOURCE", 8));
}

// The one server of the process. `life` serialises init and deinit, which own `running`, `stop`
// and `kick`; `ready` lets other threads touch `list` only while the server runs.
struct Server {
    subdev_tcp_link_list_t list;
    // Cleared only while tcp_io_mutex is held, so a writer holding that lock sees either the whole
    // list or none of it.
    std::atomic<bool> ready{false};  // the list is the live process-wide list
    std::mutex life;                 // init / deinit
    bool running = false;
    int stop = -1;  // signalled once: both threads end
    int kick = -1;  // a link was added: the receive thread rebuilds its read set
    sd::ThreadGroup threads;
};
Server &server() {
    static auto *s = new Server;  // outlives detached threads at exit
    return *s;
}

// Caller holds list.sem; -1 for an empty list.
int maxfd_locked(const subdev_tcp_link_list_t &list) {
    int m = -1;
    for (const auto &l : list.links) m = std::max(m, int(l->fd));
    return m;
}

// Caller holds list.sem. The pointer stays usable after the lock is released only because links
// are deleted under tcp_io_mutex, which writers hold.
subdev_tcp_link *find_locked(subdev_tcp_link_list_t &list, int fd) {
    for (auto &l : list.links)
        if (l->fd == fd) return l.get();
    return nullptr;
}

// Compares address and port as stored in network order; the address family is not checked.
bool same_peer(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Every record (and device behind one) that answers through `fd` forgets it, so no later answer
// can reach whichever connection gets the number next.
void records_forget_fd(int fd) {
    std::vector<tavo_subdev_ptr> todo = product_devlist_snapshot();
    for (size_t i = 0; i < todo.size(); ++i) {
        tavo_subdev_ptr rec = todo[i];
        if (!rec) continue;
        std::lock_guard lk(rec->mtx);
        if (rec->dev_socket.type == SOCKET_CONNECT_TYPE_TCP && rec->dev_socket.fd == fd)
            rec->dev_socket.fd = -1;
        for (const auto &child : rec->sub_subdev_list)
            if (child) todo.push_back(child);
    }
}

// Ends one link on the receive thread. True when its bound record went offline.
bool link_close(Server &S, subdev_tcp_link *link) {
    // Copied first: tavo_subdev_tcp_link_delete frees `link`, and the number is still needed for
    // the close.
    const int fd = link->fd;
    tavo_subdev_ptr rec;
    {
        std::lock_guard lk(S.list.sem);
        // subdev_ptr is written under list.sem by the bind functions, so it is read under the same
        // lock.
        rec = link->subdev_ptr.lock();
    }
    const char *mac = rec ? rec->mac : "NULL";
    TAVO_LOGI("device %s tcp disconnect.............", mac);
    if (!link->data_buffer.empty())
        TAVO_LOGW("device %s tcp disconnect, %zu bytes of an unfinished packet dropped", mac,
                  link->data_buffer.size());
    bool offline = false;
    if (rec) {
        std::lock_guard lk(rec->mtx);
        // True only when the record was online, so the connect-status event is sent only for a
        // real change.
        offline = rec->online != 0;
        rec->online = 0;
    }
    // Records drop the number before the descriptor is closed, so none of them can name it once
    // the kernel reuses it.
    records_forget_fd(fd);
    // Delete and close happen together under the I/O lock: a writer holding it finds either the
    // live link or no link, never a closed or reused descriptor.
    std::lock_guard io(sd::tcp_io_mutex());
    tavo_subdev_tcp_link_delete(&S.list, fd);
    tavo_socket_close(fd);
    return offline;
}

// Closes the links whose answers overflowed, that did not bind in time or that fell silent.
// True when a bound record went offline; `next` becomes the nearest later deadline.
bool close_expired(Server &S, Clock::time_point now, Clock::time_point &next) {
    // Read once per pass, so a changed setting applies from the next pass.
    const auto bind_limit = bind_timeout(), silent_limit = silent_timeout();
    struct Doomed {
        subdev_tcp_link *link;
        const char *why;
    };
    std::vector<Doomed> doomed;
    {
        // The I/O lock is taken before list.sem, the same order as in recv_thread, deinit and
        // subdev_link_write, whose callers hold the I/O lock before it takes list.sem.
        std::lock_guard io(sd::tcp_io_mutex());
        std::lock_guard lk(S.list.sem);
        for (auto &l : S.list.links) {
            const bool bound = !l->subdev_ptr.expired();
            const auto bind_end = l->since + bind_limit, silent_end = l->last_rx + silent_limit;
            // A condemned link is closed without a log line because subdev_link_write has already
            // logged the overflow. An unbound link waits for the earlier of its two deadlines, a
            // bound one only for silence: with bind 30 s and silence 180 s, an unbound link from
            // t=0 that last spoke at t=10 is due at t=30.
            if (l->condemned)
                doomed.push_back({l.get(), nullptr});
            else if (!bound && now >= bind_end)
                doomed.push_back({l.get(), "did not bind in time"});
            else if (now >= silent_end)
                doomed.push_back({l.get(), "fell silent"});
            else
                next = std::min(next, bound ? silent_end : std::min(bind_end, silent_end));
        }
    }
    bool offline = false;
    // Closing runs after the locks are released because link_close takes list.sem and the I/O lock
    // itself; the pointers stay valid because only this thread deletes links.
    for (const Doomed &d : doomed) {
        if (d.why)
            TAVO_LOGW("client_fd [%d] from %s %s, closed", d.link->fd,
                      sd::addr_text(d.link->ip_addr).c_str(), d.why);
        if (link_close(S, d.link)) offline = true;
    }
    return offline;
}

// One pass over the links `poll` reported; `owners[i]` is the link of `fds[i]` (null for the
// control descriptors). Only this thread deletes links, so the pointers stay valid.
bool receive_pass(Server &S, const std::vector<pollfd> &fds,
                  const std::vector<subdev_tcp_link *> &owners) {
    bool offline = false;
    for (size_t i = 0; i < fds.size(); ++i) {
        subdev_tcp_link *link = owners[i];
        const short re = fds[i].revents;
        if (!link || re == 0) continue;
        tavo_log_source_scope from(link->ip_addr);
        // POLLOUT is requested only while `out` holds bytes. The flush runs under the I/O lock
        // because writers append to `out` under it.
        if (re & POLLOUT) {
            std::lock_guard io(sd::tcp_io_mutex());
            if (!sd::out_flush(link->fd, link->out)) {
                TAVO_LOGW("client_fd [%d] send fail, errno: %d; %zu waiting bytes dropped",
                          link->fd, errno, link->out.size());
                // After a send error the waiting bytes are thrown away; the link stays open until
                // a read shows the connection has ended.
                link->out.clear();
            }
        }
        // Error and hang-up events go through recv too, so its 0 or error result closes the link
        // below.
        if (!(re & (POLLIN | POLLERR | POLLHUP))) continue;
        char buf[TAVO_TCP_RECV_SIZE];
        ssize_t n = recv(link->fd, buf, sizeof buf, MSG_DONTWAIT);
        // Transient results leave the link as it is; the next poll reports it again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n > 0) {
            link->last_rx = Clock::now();
            TAVO_LOGI("rlen:%d ,data:%s", int(n), tavo_log_peer({buf, size_t(n)}).c_str());
            // Complete brace objects are posted as requests; a partial one stays in data_buffer
            // for the next read.
            tavo_subdev_tcp_data_buffer_handle(link, buf, int(n));
            continue;
        }
        // Zero bytes (the peer closed) or a hard error ends the link; its owners entry is never
        // used again in this pass.
        if (link_close(S, link)) offline = true;
    }
    return offline;
}

void recv_thread() {
    auto &S = server();
    std::vector<pollfd> fds;
    std::vector<subdev_tcp_link *> owners;
    tavo_log_source_scope peers("tcp server");  // its lines come at the peers' pace
    for (;;) {
        const auto now = Clock::now();
        // At most five seconds between expiry checks; close_expired lowers `next` to the nearest
        // bind or silence deadline.
        auto next = now + std::chrono::seconds(5);
        bool offline = close_expired(S, now, next);
        // Fixed slots: 0 is stop and 1 is kick, read after poll returns.
        fds.assign({{S.stop, POLLIN, 0}, {S.kick, POLLIN, 0}});
        owners.assign(2, nullptr);
        int maxfd = -1;
        {
            std::lock_guard io(sd::tcp_io_mutex());
            std::lock_guard lk(S.list.sem);
            for (auto &l : S.list.links) {
                // Without the empty check, a link with nothing to send would report POLLOUT at
                // once and poll would never block.
                fds.push_back({l->fd, short(POLLIN | (l->out.empty() ? 0 : POLLOUT)), 0});
                owners.push_back(l.get());
                maxfd = std::max(maxfd, int(l->fd));
            }
        }
        if (maxfd >= 0) TAVO_LOGI("select max fd %d", maxfd);
        // Rounded up so the wait never ends a fraction of a millisecond before the deadline and
        // spins; a passed deadline gives 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        int r = poll(fds.data(), fds.size(), maxfd < 0 ? 1000 : int(std::max<long>(wait, 0)));
        if (r < 0) {
            if (errno == EINTR) continue;
            TAVO_LOGW("select return failed %d", r);
            // On a poll error the thread pauses a second, ending at once when stop is signalled.
            if (sd::fd_wait(S.stop, 1000)) return;
            continue;
        }
        // Stop is checked before any link is handled; deinit closes the links after this thread
        // ends.
        if (fds[0].revents) return;
        // The counter is read back to 0 so kick does not keep poll ready; the next iteration
        // rebuilds the set with the new link or POLLOUT interest.
        if (fds[1].revents) sd::fd_drain(S.kick);
        if (r > 0 && receive_pass(S, fds, owners)) offline = true;
        // One event per pass, however many records went offline.
        if (offline) tavo_event_loop_send(TAVO_EVENT_CONNECT_STATUS, nullptr);
        // The 1 ms pause caps the loop rate even when poll returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Either the descriptor ends up owned by the list and kick wakes the receive thread to poll it, or
// it is closed on the failing step.
void admit(Server &S, int cfd, const sockaddr_in &peer) {
    TAVO_LOGI("fd [%d] tcp created", cfd);
    // A small send buffer bounds the kernel memory of a peer that stops reading and lets its
    // link's own answer queue notice it soon.
    const int sndbuf = kLinkSendBuffer;
    (void)setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (tavo_socket_keepalive(cfd, 10, 2, 2) != 0) {
        TAVO_LOGW("client_fd [%d] set keepalive failed", cfd);
        tavo_socket_close(cfd);
        return;
    }
    auto link = tavo_subdev_tcp_link_create(&S.list, cfd, &peer);
    if (!link) {
        TAVO_LOGW("client_fd [%d] created tcp link failed", cfd);
        tavo_socket_close(cfd);
        return;
    }
    // Failure here also closes the descriptor; the link object, already moved, is freed with the
    // call.
    if (tavo_subdev_tcp_link_insert(&S.list, std::move(link)) != 0) {
        TAVO_LOGI("client_fd inserted failed");
        tavo_socket_close(cfd);
        return;
    }
    TAVO_LOGI("client_fd inserted successfully");
    sd::fd_signal(S.kick);
}

// The accept thread's book-keeping: connections accepted but not yet admitted (each source
// gets one new link a second), and per source the next admission time and refusals not yet
// logged.
struct Acceptor {
    // An accepted descriptor held until step admits it or drop_all closes it.
    struct Waiting {
        int fd;
        sockaddr_in peer;
    };
    struct Source {
        // Zero-initialised, so a source seen for the first time is admitted on the next step.
        Clock::time_point next_admit{};
        int refused = 0;
        Clock::time_point refusal_logged{};
    };
    std::deque<Waiting> waiting;
    std::map<in_addr_t, Source> sources;

    // Counts a's waiting connections plus its live links; the links are read under list.sem.
    int held_by(Server &S, in_addr_t a) {
        int n = int(std::count_if(waiting.begin(), waiting.end(),
                                  [a](const Waiting &w) { return w.peer.sin_addr.s_addr == a; }));
        std::lock_guard lk(S.list.sem);
        for (const auto &l : S.list.links)
            if (l->ip_addr.sin_addr.s_addr == a) ++n;
        return n;
    }

    void take(Server &S, int cfd, const sockaddr_in &peer) {
        const in_addr_t a = peer.sin_addr.s_addr;
        // With the default limit 8, five links and three waiting connections give 8, so the next
        // one is closed and counted.
        if (held_by(S, a) < per_source_max()) {
            waiting.push_back({cfd, peer});
            return;
        }
        tavo_socket_close(cfd);
        ++sources[a].refused;
    }

    // Admits what is due, logs refusals at most once a second per source, forgets idle sources.
    // The time until the next thing is due, or -1 for none.
    int step(Server &S, Clock::time_point now) {
        // Each source admits at most one connection per pass, oldest first, because admitting sets
        // next_admit into the future; different sources can each admit one in the same pass.
        for (auto it = waiting.begin(); it != waiting.end();) {
            // operator[] recreates an entry for a source that was forgotten.
            Source &src = sources[it->peer.sin_addr.s_addr];
            if (now < src.next_admit) {
                ++it;
                continue;
            }
            // Set before admit, so a failed admission still uses up the source's slot for this
            // second.
            src.next_admit = now + kAcceptPace;
            admit(S, it->fd, it->peer);
            it = waiting.erase(it);
        }
        auto next = Clock::time_point::max();
        for (auto it = sources.begin(); it != sources.end();) {
            Source &src = it->second;
            // Refusals build up between logs and are reported as one count, at most once per
            // kAcceptPace.
            if (src.refused > 0 && now >= src.refusal_logged + kAcceptPace) {
                sockaddr_in from{};
                from.sin_addr.s_addr = it->first;
                TAVO_LOGW("%d connections from %s refused: at most %d per address", src.refused,
                          sd::addr_text(from).c_str(), per_source_max());
                src.refused = 0;
                src.refusal_logged = now;
            }
            if (src.refused > 0) next = std::min(next, src.refusal_logged + kAcceptPace);
            // A source is forgotten only when nothing is pending. One with connections still
            // waiting keeps a future next_admit after the first loop, so it is never erased here.
            if (src.refused == 0 && now >= src.next_admit &&
                now >= src.refusal_logged + kAcceptPace)
                it = sources.erase(it);
            else
                ++it;
        }
        for (const Waiting &w : waiting)
            next = std::min(next, sources[w.peer.sin_addr.s_addr].next_admit);
        if (next == Clock::time_point::max()) return -1;
        // Milliseconds until the earliest due time, rounded up; -1 above makes poll wait only for
        // a connection or stop.
        return int(
            std::max<long>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0));
    }

    // Connections accepted but never admitted are closed on exit.
    void drop_all() {
        for (const Waiting &w : waiting) tavo_socket_close(w.fd);
        waiting.clear();
    }
};

void accept_thread() {
    auto &S = server();
    const int port = tavo_socket_tcp_port();
    int lfd = -1;
    for (int failures = 0;;) {
        lfd = tavo_socket_tcp_server_create(port, kBacklog);
        TAVO_LOGI("tavo_socket_tcp_server_create [%d]", lfd);
        if (lfd >= 0) break;
        TAVO_LOGW("tavo_socket_tcp_server_create return fail!!!");
        if (++failures >= kListenRetries) {
            TAVO_LOGW("tavo_socket_tcp_server_create fail and retry more than 60 times!!!");
            tavo_reboot();
            failures = 0;
        }
        // A stop signalled before a listener exists ends the thread here.
        if (sd::fd_wait(S.stop, 1000)) return;
    }
    // Connections are taken as soon as they come, so one busy source cannot fill the backlog;
    // admission is paced per source and capped per source.
    const int flags = fcntl(lfd, F_GETFL);
    // Non-blocking, so the accept burst ends on EAGAIN instead of blocking with no connection
    // pending.
    if (flags < 0 || fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0)
        TAVO_LOGW("listening socket [%d] stays blocking, errno: %d", lfd, errno);
    Acceptor acc;
    for (bool stopping = false; !stopping;) {
        // step runs first each time round, so due admissions happen even when poll only timed out.
        int timeout = acc.step(S, Clock::now());
        pollfd p[2] = {{lfd, POLLIN, 0}, {S.stop, POLLIN, 0}};
        int r = poll(p, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        // Stop wins over pending connections.
        if (p[1].revents) break;
        if (r < 0) {
            if (sd::fd_wait(S.stop, 1000)) break;
            continue;
        }
        // A wake-up without POLLIN, such as an error on the listener, accepts nothing and just
        // loops.
        if (!(p[0].revents & POLLIN)) continue;
        for (int n = 0; n < kAcceptBurst; ++n) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int cfd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            if (cfd >= 0) {
                acc.take(S, cfd, peer);
                continue;
            }
            // A connection that ended before it was accepted is skipped; the burst goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Out of descriptors, most likely: wait rather than spin on the pending connection.
            TAVO_LOGW("client_fd accept fail!!! errno: %d", errno);
            // A stop signalled during the pause ends the outer loop.
            stopping = sd::fd_wait(S.stop, 1000);
            break;
        }
    }
    // Waiting connections are closed first, then the listener.
    acc.drop_all();
    tavo_socket_close(lfd);
}

}  // namespace

namespace tavo::socket_detail {

ssize_t subdev_link_write(int fd, const struct sockaddr_in *peer, const iovec *iov, int count,
                          const char *mac) {
    auto &S = server();
    subdev_tcp_link *link = nullptr;
    // After deinit clears `ready`, every answer is refused with EBADF.
    if (S.ready) {
        std::lock_guard lk(S.list.sem);
        link = find_locked(S.list, fd);
        // A port of 0 means the peer was not recorded and any peer matches; a different address or
        // port means the number now belongs to another connection.
        if (link && peer && peer->sin_port != 0 && !same_peer(*peer, link->ip_addr)) link = nullptr;
    }
    // Links are deleted only under the I/O lock the caller holds: `link` stays valid.
    if (!link) {
        TAVO_LOGW("the device %s fd %d is no longer its connection", mac, fd);
        errno = EBADF;
        return -1;
    }
    if (link->condemned) {
        TAVO_LOGW("the device %s tcp link fd %d is closing, answer dropped", mac, fd);
        errno = ENOBUFS;
        return -1;
    }
    ssize_t total = 0;
    // The sum of the piece lengths, returned both when everything went out and when part of it was
    // queued.
    for (int i = 0; i < count; ++i) total += ssize_t(iov[i].iov_len);
    switch (out_send(fd, link->out, iov, count)) {
        case OutResult::sent:
            return total;
        case OutResult::queued:
            // Wakes the receive thread so it polls this link for POLLOUT.
            fd_signal(S.kick);  // the receive thread waits for room to send the rest
            return total;
        case OutResult::overflow:
            TAVO_LOGW(
                "the device %s does not read its answers (%zu bytes wait), tcp link fd %d "
                "closed",
                mac, link->out.size(), fd);
            // Set under the I/O lock; close_expired closes the link on its next pass.
            link->condemned = true;
            fd_signal(S.kick);
            errno = ENOBUFS;
            return -1;
        case OutResult::failed:
            // errno is left as out_send set it and the link is not condemned; the receive thread
            // finds out about the socket on its own.
            break;
    }
    return -1;
}

}  // namespace tavo::socket_detail

// ---- server

int tavo_subdev_tcp_server_init() {
    auto &S = server();
    int r;
    {
        // Held for the whole start so a concurrent init or deinit cannot interleave.
        std::lock_guard lk(S.life);
        if (S.running) {
            TAVO_LOGW("sub-device tcp server already runs");
            return -1;
        }
        while (tavo_subdev_tcp_link_list_init(&S.list) != 0) {
            TAVO_LOGW("tavo_subdev_tcp_link_list_init failed");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // stop is never drained, so it wakes both threads; kick is non-blocking, so draining it
        // never waits.
        S.stop = sd::stop_fd_create();
        S.kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (S.stop < 0 || S.kick < 0) {
            TAVO_LOGW("sub-device tcp server: eventfd failed, errno %d", errno);
            tavo_socket_close(S.stop);
            tavo_socket_close(S.kick);
            S.stop = S.kick = -1;
            return -1;
        }
        // Set before the threads start, so answers and binds can find the list as soon as links
        // appear.
        S.ready = true;
        S.running = true;
        r = S.threads.start("tavo_subdev_tcp_server_thread", accept_thread);
        if (r == 0) r = S.threads.start("tavo_subdev_tcp_recv_thread", recv_thread);
    }
    // Deinit runs after `life` is released because it takes that lock itself; it stops whichever
    // thread did start.
    if (r != 0) {
        tavo_subdev_tcp_server_deinit();
        return -1;
    }
    return 0;
}

void tavo_subdev_tcp_server_deinit() {
    auto &S = server();
    std::lock_guard lk(S.life);
    if (!S.running) return;
    sd::fd_signal(S.stop);
    // Both threads return on stop; once wait_all returns, nothing else deletes links or polls
    // their descriptors.
    S.threads.wait_all();
    std::vector<int> fds;
    {
        std::lock_guard l(S.list.sem);
        for (auto &link : S.list.links) fds.push_back(link->fd);
    }
    // Records forget each number before it is closed, as link_close does for a single link.
    for (int fd : fds) records_forget_fd(fd);
    {
        std::lock_guard io(sd::tcp_io_mutex());
        // Under the I/O lock, so a writer finds either the whole list or EBADF, never a closed
        // descriptor.
        S.ready = false;
        std::lock_guard l(S.list.sem);
        for (int fd : fds) tavo_socket_close(fd);
        S.list.links.clear();
        S.list.list_size = 0;
        S.list.max_fd = -1;
    }
    tavo_socket_close(S.stop);
    tavo_socket_close(S.kick);
    S.stop = S.kick = -1;
    S.running = false;
}

subdev_tcp_link_list_t *tavo_subdev_tcp_link_list_get() {
    auto &S = server();
    // Null whenever the server is not running.
    return S.ready ? &S.list : nullptr;
}

// ---- link list

int tavo_subdev_tcp_link_list_init(subdev_tcp_link_list_t *list) {
    if (!list) {
        TAVO_LOGW("subdev tcp link list is NULL");
        return -1;
    }
    std::lock_guard lk(list->sem);
    list->links.clear();
    list->list_size = 0;
    list->max_fd = -1;
    return 0;
}

std::unique_ptr<subdev_tcp_link> tavo_subdev_tcp_link_create(subdev_tcp_link_list_t *list, int fd,
                                                             const struct sockaddr_in *ip_addr) {
    // The new link is not yet in the list; `list` is only checked for null.
    if (!list || !ip_addr || fd < 0) {
        TAVO_LOGW("list or ip_addr is NULL  or fd < 0");
        return nullptr;
    }
    auto link = std::make_unique<subdev_tcp_link>();
    link->fd = fd;
    link->ip_addr = *ip_addr;
    return link;
}

int tavo_subdev_tcp_link_insert(subdev_tcp_link_list_t *list,
                                std::unique_ptr<subdev_tcp_link> link) {
    if (!list || !link) {
        TAVO_LOGW("list or  link is NULL");
        return -1;
    }
    std::lock_guard lk(list->sem);
    // max_fd only grows on insert; delete recomputes it when the largest number leaves.
    list->max_fd = std::max(list->max_fd, link->fd);
    list->links.push_back(std::move(link));
    ++list->list_size;
    return 0;
}

int tavo_subdev_tcp_link_delete(subdev_tcp_link_list_t *list, int fd) {
    if (!list || fd < 0) {
        TAVO_LOGW("list is NULL  or fd < 0");
        return -1;
    }
    std::lock_guard lk(list->sem);
    if (list->links.empty()) {
        TAVO_LOGW("list haven't any node");
        return -1;
    }
    auto it = std::find_if(list->links.begin(), list->links.end(),
                           [fd](const auto &l) { return l->fd == fd; });
    if (it == list->links.end()) {
        TAVO_LOGW("list haven't this node");
        return -1;
    }
    list->links.erase(it);
    --list->list_size;
    // A full rescan only when the removed number was the largest: with fds 5, 9 and 7, deleting 9
    // sets max_fd to 7, deleting 5 leaves it at 9.
    if (fd == list->max_fd) list->max_fd = maxfd_locked(*list);
    return 0;
}

int tavo_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t *list) {
    if (!list) {
        TAVO_LOGW("list is NULL");
        return -2;
    }
    std::lock_guard lk(list->sem);
    list->max_fd = maxfd_locked(*list);
    return list->max_fd;
}

subdev_tcp_link *tavo_subdev_tcp_link_get(subdev_tcp_link_list_t *list, int fd) {
    if (!list) return nullptr;
    std::lock_guard lk(list->sem);
    return find_locked(*list, fd);
}

int tavo_subdev_tcp_link_ipaddr_update(subdev_tcp_link *link) {
    if (!link) {
        TAVO_LOGW("list or link is NULL");
        return -1;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // On failure ip_addr keeps its old value.
    if (getpeername(link->fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) return -1;
    // Under list.sem because ip_addr is read under it by the writer lookup and by enqueue.
    std::lock_guard lk(server().list.sem);
    link->ip_addr = peer;
    return 0;
}

int tavo_subdev_tcp_link_dev_bind(subdev_tcp_link *link,
                                  const std::shared_ptr<tavo_subdev_list> &record) {
    if (!link || !record) {
        TAVO_LOGW("link or subdev_ptr is NULL");
        return -1;
    }
    std::lock_guard lk(server().list.sem);
    // A weak reference: the link does not keep the record alive, and once the record is gone
    // close_expired treats the link as unbound.
    link->subdev_ptr = record;
    return 0;
}

int tavo_subdev_tcp_link_bind(const dev_socket_t *sock,
                              const std::shared_ptr<tavo_subdev_list> &record) {
    if (!sock || !record) {
        TAVO_LOGW("link or subdev_ptr is NULL");
        return -1;
    }
    auto &S = server();
    if (S.ready) {
        std::lock_guard lk(S.list.sem);
        subdev_tcp_link *link = find_locked(S.list, sock->fd);
        // The peer check refuses a record whose fd now belongs to a different connection; a port
        // of 0 binds to whichever link holds the number.
        if (link && (sock->ip_addr.sin_port == 0 || same_peer(sock->ip_addr, link->ip_addr))) {
            link->subdev_ptr = record;
            return 0;
        }
    }
    TAVO_LOGW("device %s: no open tcp link for fd %d", record->mac, sock->fd);
    return -1;
}

int tavo_subdev_tcp_fd_readset_all(subdev_tcp_link_list_t *list, fd_set *set) {
    if (!list || !set) {
        TAVO_LOGW("list or readset is NULL");
        return -1;
    }
    std::lock_guard lk(list->sem);
    int m = -1;
    for (const auto &l : list->links) {
        // Numbers outside 0..FD_SETSIZE-1 are skipped because an fd_set cannot hold them; the set
        // is added to, not cleared, and -1 means none was added.
        if (l->fd < 0 || l->fd >= FD_SETSIZE) continue;
        FD_SET(l->fd, set);
        m = std::max(m, int(l->fd));
    }
    return m;
}

// ---- reassembly

int tavo_tcp_packets_take(std::string &held, std::string_view data, std::vector<std::string> &out,
                          size_t limit) {
    // Held bytes with no '{' can never start an object and are dropped before the new data is
    // added.
    if (!held.empty() && held.find('{') == std::string::npos) held.clear();
    // When the total would pass `limit`, the held bytes and the new data are both dropped and -1
    // returned.
    if (held.size() + data.size() > limit) {
        held.clear();
        return -1;
    }
    held.append(data);
    int taken = 0;
    for (;;) {
        // Anything before the first '{' is discarded.
        size_t open = held.find('{');
        if (open == std::string::npos) {
            held.clear();
            break;
        }
        std::string_view cursor = std::string_view(held).substr(open);
        std::string object;
        if (get_json_item_iter_str(&cursor, &object) != 0) {
            held.erase(0, open);  // an unfinished object waits for the rest
            break;
        }
        out.push_back(std::move(object));
        ++taken;
        // The cursor's remaining length gives the offset where the parser stopped; the search for
        // the next object starts there. If the parser leaves the cursor just past "{a}" in
        // "x{a}{b", the search finds "{b" at 4, which is then kept as an unfinished object.
        size_t next = held.find('{', held.size() - cursor.size());
        if (next == std::string::npos) {
            held.clear();
            break;
        }
        held.erase(0, next);
    }
    return taken;
}

int tavo_subdev_tcp_data_buffer_handle(subdev_tcp_link *link, const char *data, int length) {
    TAVO_CHECK_ARG(link);
    TAVO_CHECK_ARG(data);
    if (length <= 0) return -1;
    // Only for the log line: take drops held bytes that have no '{', so they are counted as 0.
    const size_t held =
        link->data_buffer.find('{') == std::string::npos ? 0 : link->data_buffer.size();
    std::vector<std::string> objects;
    int taken =
        tavo_tcp_packets_take(link->data_buffer, std::string_view(data, size_t(length)), objects);
    if (taken < 0) {
        TAVO_LOGW("buffer data length is %d ,input data is %d,that sum is more than %d,clear it.",
                  int(held), length, int(TAVO_SOCKET_BUF_SIZE));
        return -1;
    }
    int queued = 0;
    for (const auto &o : objects) {
        if (tavo_subdev_tcp_data_enqueue(link, o.data(), int(o.size())) == 0)
            ++queued;
        else
            TAVO_LOGW("tavo_subdev_tcp_data_enqueue failed");
    }
    // Logged when part of an object is still held or when no object came out of this read.
    if (!link->data_buffer.empty() || objects.empty()) TAVO_LOGW("haven't json package");
    // 0 only when at least one object arrived and every one was queued.
    return (queued > 0 && queued == int(objects.size())) ? 0 : -1;
}

int tavo_subdev_tcp_data_enqueue(subdev_tcp_link *link, const char *text, int length) {
    if (!link || !text || length <= 0) {
        TAVO_LOGW("link or data is NULL,or dlen <= 0");
        return -1;
    }
    // Objects larger than TAVO_SOCKET_BUF_SIZE are refused rather than cut short.
    if (size_t(length) > TAVO_SOCKET_BUF_SIZE) {
        TAVO_LOGW("input data is more than %d bytes", int(TAVO_SOCKET_BUF_SIZE));
        return -1;
    }
    dev_socket_t sock{};
    sock.type = SOCKET_CONNECT_TYPE_TCP;
    {
        std::lock_guard lk(server().list.sem);
        // fd and peer are copied under list.sem and travel with the request; subdev_link_write
        // later compares that peer to refuse answers to a reused number.
        sock.fd = link->fd;
        sock.ip_addr = link->ip_addr;
    }
    if (tavo_socket_request_post(text, size_t(length), &sock) != 0) {
        TAVO_LOGW("tavo_request_queue_send is fail!");
        return -1;
    }
    return 0;
}
