// Pieces the benchmarks share: the daemon as a child whose output lines are time-stamped as they
// arrive, loopback UDP helpers, "pack" envelopes, /proc readings and order statistics.
// Benchmarks print figures; they never judge them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_log.h"
#include "core/tavo_aes.h"
#include "testkit/net.h"

namespace bench {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
inline constexpr const char *kHomeMac = "001AB60400000042";
inline constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";

inline bool quick_mode(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0) return true;
    const char *q = std::getenv("TAVO_BENCH_QUICK");
    return q && std::strcmp(q, "1") == 0;
}

// Ctrl-C ends a benchmark through its normal clean-up path instead of leaving services behind.
// The cipher's own prints (linked in for the envelopes) are kept off the figures.
inline std::atomic<bool> g_stop{false};
inline void bench_setup() {
    tavo_log_set_sink([](std::string_view) {});
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = true; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Sleeps in small steps so that a stop request is seen.
inline void nap(clk::duration d) {
    auto end = clk::now() + d;
    while (!g_stop && clk::now() < end)
        std::this_thread::sleep_for(std::min<clk::duration>(end - clk::now(), 100ms));
}

// The daemon as a child in its own process group. Its output is drained by a reader thread that
// notes when each chunk arrived, so the moment a line was printed is known to within a pipe read
// (stdout of the daemon is unbuffered).
class Child {
  public:
    explicit Child(const std::string &program) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        started_ = clk::now();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(p[1], STDOUT_FILENO);
            dup2(p[1], STDERR_FILENO);
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(pid_, pid_);
        close(p[1]);
        fd_ = p[0];
        reader_ = std::thread([this] {
            char buf[8192];
            ssize_t n;
            while ((n = read(fd_, buf, sizeof buf)) > 0) {
                auto now = clk::now();
                std::lock_guard lk(mu_);
                out_.append(buf, size_t(n));
                chunks_.push_back({out_.size(), now});
            }
        });
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    clk::time_point started() const { return started_; }

    void stop() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    std::string output() const {
        std::lock_guard lk(mu_);
        return out_;
    }

    // When the first `needle` had fully arrived, or nullopt after `timeout`.
    std::optional<clk::time_point> wait_for(const std::string &needle,
                                            clk::duration timeout = 30s) const {
        auto end = clk::now() + timeout;
        for (;;) {
            {
                std::lock_guard lk(mu_);
                size_t pos = out_.find(needle);
                if (pos != std::string::npos) {
                    size_t need = pos + needle.size();
                    for (const auto &c : chunks_)
                        if (c.end >= need) return c.at;
                }
            }
            if (g_stop || clk::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
    }

    size_t count(const std::string &needle) const {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (size_t pos = out_.find(needle); pos != std::string::npos;
             pos = out_.find(needle, pos + needle.size()))
            ++n;
        return n;
    }

  private:
    struct Chunk {
        size_t end;
        clk::time_point at;
    };
    pid_t pid_ = -1;
    int fd_ = -1;
    clk::time_point started_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::string out_;
    std::vector<Chunk> chunks_;
};

// ---------------------------------------------------------------- UDP on loopback

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// The loopback socket helpers are testkit's; bench callers pass std::string addresses.
inline sockaddr_in addr(const std::string &ip, int port) { return testkit::addr(ip.c_str(), port); }
inline int udp_bound(const std::string &ip, int port) { return testkit::udp_bound(ip.c_str(), port); }

inline int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

inline void send_udp(int fd, const std::string &text, int port) {
    sockaddr_in to = addr("127.0.0.1", port);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// One datagram within `ms`, or "".
inline std::string recv_udp(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

inline void drain_udp(int fd) {
    while (!recv_udp(fd, 0).empty()) {
    }
}

// ---------------------------------------------------------------- envelopes

inline std::string pack(const std::string &inner, const char *key, int i, const std::string &cid,
                        const std::string &tcid, long msg_id) {
    auto wire = tavo_aes_encrypt_str(key, inner);
    std::string out = R"({"t":"pack","i":)" + std::to_string(i) + R"(,"cid":")" + cid +
                      R"(","tcid":")" + tcid + R"(","msgId":)" + std::to_string(msg_id) +
                      R"(,"pack":")" + (wire ? *wire : "") + "\"}";
    return out;
}

// The "t" of an answer's decrypted "pack" under `key`, or "".
inline std::string answer_type(const std::string &text, const char *key) {
    std::string t;
    cJSON *env = cJSON_Parse(text.c_str());
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(env, "pack");
    if (cJSON_IsString(p)) {
        if (auto plain = tavo_aes_decrypt_str(key, p->valuestring)) {
            cJSON *inner = cJSON_Parse(plain->c_str());
            const cJSON *tt = cJSON_GetObjectItemCaseSensitive(inner, "t");
            if (cJSON_IsString(tt)) t = tt->valuestring;
            cJSON_Delete(inner);
        }
    }
    cJSON_Delete(env);
    return t;
}

// ---------------------------------------------------------------- /proc

// utime+stime of the process itself and cutime+cstime of its reaped children, in seconds.
struct CpuTimes {
    double self = 0, children = 0;
};
inline std::optional<CpuTimes> cpu_times(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return std::nullopt;
    std::istringstream rest(s.substr(close_paren + 2));
    // fields from 3 (state) on; utime is field 14
    std::vector<std::string> f;
    std::string w;
    while (rest >> w) f.push_back(w);
    if (f.size() < 15) return std::nullopt;
    double hz = double(sysconf(_SC_CLK_TCK));
    CpuTimes t;
    t.self = (std::stod(f[11]) + std::stod(f[12])) / hz;
    t.children = (std::stod(f[13]) + std::stod(f[14])) / hz;
    return t;
}

// A "Vm...:" figure of /proc/<pid>/status in KiB, or -1.
inline long status_kib(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

inline int thread_count(pid_t pid) {
    return int(status_kib(pid, "Threads"));
}

// ---------------------------------------------------------------- statistics

// The q-quantile (0..1) by the nearest-rank method.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = size_t(q * double(v.size()) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > v.size()) rank = v.size();
    return v[rank - 1];
}

inline double median(const std::vector<double> &v) {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

inline double ms_between(clk::time_point a, clk::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

inline void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace bench
