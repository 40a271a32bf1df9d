// Loopback socket helpers for tests that play a peer of the host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace testkit {

// A descriptor closed at the end of its life.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
};

inline sockaddr_in addr(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket bound to ip:port (port 0: any), or -1.
inline int udp_bound(const char *ip, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addr(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void send_udp(int fd, const std::string &text, int port) {
    sockaddr_in to = addr("127.0.0.1", port);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// A Unix datagram socket bound to a file path, or to an abstract name when `name` starts with
// '@' (the service manager's notification socket); -1 on failure.
inline int unix_dgram_bound(const std::string &name) {
    sockaddr_un a{};
    if (name.empty() || name.size() >= sizeof a.sun_path) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to 127.0.0.1:port, or -1.
inline int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = addr("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One datagram within `ms` and the port it came from ("" and 0 when none came).
inline std::pair<std::string, int> recv_from(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {"", 0};
    char buf[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    return {n > 0 ? std::string(buf, size_t(n)) : "", ntohs(from.sin_port)};
}

// Bytes up to and including the next "\n" of a stream (or whatever came within `ms`).
inline std::string stream_line(int fd, int ms = 5000) {
    std::string out;
    for (int left = ms; left > 0 && (out.empty() || out.back() != '\n');) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, std::min(left, 100)) != 1) {
            left -= 100;
            continue;
        }
        char c;
        if (recv(fd, &c, 1, 0) != 1) break;
        out += c;
    }
    return out;
}

}  // namespace testkit
