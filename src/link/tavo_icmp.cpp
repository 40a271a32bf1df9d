/*
 * Sends ICMP echo requests to one IPv4 host and reports whether any of them was answered. It first
 * tries an unprivileged ICMP datagram socket and then a raw one. The host is resolved as a dotted
 * address or through getaddrinfo. Requests go out once a second until the deadline passes. Between
 * sends the socket is polled in slices of at most 100 ms, and the caller's stop predicate is
 * checked before each slice. A reply counts only if it is an echo reply from the target, carries a
 * sequence number already sent, and, on a raw socket, carries this call's identifier.
 */
#include "link/tavo_icmp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>

namespace {

// Internet checksum: a ones' complement sum of big-endian 16-bit words, with an odd last byte
// padded with zero and the carries folded back in. The result is converted with htons, so it can
// be stored as it is into the network-order header. Example: the words 0x0800 and 0x0001 sum to
// 0x0801, and its complement is 0xF7FE.
uint16_t checksum(const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    for (; n > 1; p += 2, n -= 2) sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    if (n) sum += static_cast<uint32_t>(p[0] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// A dotted address is taken without a lookup. Otherwise the first IPv4 answer of getaddrinfo is
// used. Returns false when the name does not resolve.
bool resolve(const char *host, sockaddr_in &to) {
    to = {};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &to.sin_addr) == 1) return true;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    to.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Closes the socket on every return path of tavo_icmp_echo.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

tavo_icmp_result tavo_icmp_echo(const char *host, int deadline_ms,
                                const std::function<bool()> &stop) {
    sockaddr_in to{};
    Fd s;
    bool raw = false;
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (s.fd < 0) {
        s.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        raw = true;
    }
    if (s.fd < 0) return TAVO_ICMP_NO_SOCKET;
    // A host that cannot be resolved counts as a lost probe, not as a missing socket, so the
    // caller does not fall back to the ping program for it.
    if (!host || !resolve(host, to)) return TAVO_ICMP_LOST;

    // A datagram socket's identifier is its port, set by the kernel; a raw socket sees every
    // echo reply on the machine, so its own identifier tells ours apart.
    static std::atomic<uint16_t> serial{0};
    // Mixes the process id with a per-process counter, so that two probes running at once use
    // different identifiers.
    const uint16_t id = static_cast<uint16_t>(getpid() * 31 + serial.fetch_add(1));
    uint16_t seq = 0;

    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    auto next_send = clock::now();
    for (;;) {
        const auto now = clock::now();
        // The deadline and the stop predicate are checked before every send and every wait.
        if (now >= end || (stop && stop())) return TAVO_ICMP_LOST;
        if (now >= next_send) {
            uint8_t req[sizeof(icmphdr) + 16]{};
            auto *h = reinterpret_cast<icmphdr *>(req);
            h->type = ICMP_ECHO;
            h->un.echo.id = htons(id);
            h->un.echo.sequence = htons(++seq);
            std::memcpy(req + sizeof(icmphdr), "tavo-reachable\0", 16);
            h->checksum = checksum(req, sizeof req);
            // An unreachable network is a lost probe, like ping's "100% packet loss"; the
            // next one is still sent a second later.
            (void)sendto(s.fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            // The schedule advances from the previous send time, not from now, so requests stay
            // one second apart even when a wait overruns.
            next_send += std::chrono::seconds(1);
        }
        // The wait is capped by the next send, by the deadline and by 100 ms. A negative remainder
        // becomes a zero-length poll.
        auto wait = std::min(std::min(next_send, end) - clock::now(),
                             clock::duration(std::chrono::milliseconds(100)));
        pollfd p{s.fd, POLLIN, 0};
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        // A timeout or a poll error goes back to the deadline, stop and send checks.
        if (poll(&p, 1, ms < 0 ? 0 : ms) <= 0) continue;
        // Drains every datagram already queued on the non-blocking socket, until recvfrom reports
        // nothing more.
        for (;;) {
            uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n =
                recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= 0) break;
            size_t off = 0;
            if (raw) {
                if (static_cast<size_t>(n) < sizeof(iphdr)) continue;
                // A raw socket delivers the IP header too. ihl counts 32-bit words, so an ihl of 5
                // skips 20 bytes.
                off = static_cast<size_t>(reinterpret_cast<const iphdr *>(buf)->ihl) * 4;
            }
            if (static_cast<size_t>(n) < off + sizeof(icmphdr)) continue;
            icmphdr h;
            std::memcpy(&h, buf + off, sizeof h);
            if (h.type != ICMP_ECHOREPLY || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
            const uint16_t got = ntohs(h.un.echo.sequence);
            if (raw && ntohs(h.un.echo.id) != id) continue;
            // Any sequence number sent so far is accepted, so a late answer to the first request
            // still counts after the third has been sent.
            if (got >= 1 && got <= seq) return TAVO_ICMP_ANSWERED;
        }
    }
}
