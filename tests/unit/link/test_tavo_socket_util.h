// Loopback fixtures shared by the socket tests: private ports, small clients, captured requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "link/tavo_socket.h"
#include "testkit/testkit.h"

namespace socktest {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

inline sockaddr_in addr(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A port the kernel just handed out for `type` on loopback, released again.
inline int free_port(int type) {
    Fd s(socket(AF_INET, type, 0));
    sockaddr_in a = addr("127.0.0.1", 0);
    bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    return local_port(s.get());
}

// Sets an environment variable for its lifetime, then unsets it.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;

  private:
    const char *name_;
};

inline void set_env_port(const char *name, int port) {
    setenv(name, std::to_string(port).c_str(), 1);
}

// A UDP socket bound to ip:port (port 0: any), with address reuse.
inline Fd udp_socket(const char *ip = "127.0.0.1", int port = 0) {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addr(ip, port);
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return Fd();
    return s;
}

inline ssize_t send_udp(int fd, const std::string &text, int port, const char *ip = "127.0.0.1") {
    sockaddr_in to = addr(ip, port);
    return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

inline Fd tcp_connect(int port) {
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = addr("127.0.0.1", port);
    if (connect(s.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return Fd();
    return s;
}

inline bool send_all(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// Whatever arrives within `ms`, as one read ("" on time-out or close).
inline std::string recv_some(int fd, int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Reads until `n` bytes arrived or `ms` passed without data.
inline std::string recv_n(int fd, size_t n, int ms = 3000) {
    std::string out;
    while (out.size() < n) {
        std::string s = recv_some(fd, ms);
        if (s.empty()) break;
        out += s;
    }
    return out;
}

// Reads until `needle` shows up in the stream or `ms` passed without data.
inline std::string recv_until(int fd, const std::string &needle, int ms = 3000) {
    std::string out;
    while (out.find(needle) == std::string::npos) {
        std::string s = recv_some(fd, ms);
        if (s.empty()) break;
        out += s;
    }
    return out;
}

// True when the peer closed the stream (EOF) within `ms`.
inline bool closed_by_peer(int fd, int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

struct Posted {
    data_type_t type;
    std::string text;
    dev_socket_t sock;
    void *ctx;
};

// Registers itself as the request sender and keeps every request posted.
class Requests {
  public:
    Requests() {
        tavo_socket_request_sender_set([this](request_type_t *r) {
            std::lock_guard lk(mu_);
            got_.push_back({r->data_type, std::string(r->data, r->size), *r->sockinfo, r->ctx});
            return 0;
        });
    }
    ~Requests() { tavo_socket_request_sender_set(nullptr); }
    std::vector<Posted> all() const {
        std::lock_guard lk(mu_);
        return got_;
    }
    size_t size() const { return all().size(); }
    bool wait(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) const {
        return testkit::eventually([&] { return size() >= n; }, t);
    }

  private:
    mutable std::mutex mu_;
    std::vector<Posted> got_;
};

}  // namespace socktest
