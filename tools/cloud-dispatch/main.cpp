// tavo-cloud-dispatch --port P [options]
//
// Plays the cloud's distribution server on 127.0.0.1:P for people and tests: each connection
// brings one request line, answered with the broker parameters (see cloud_dispatch.h), then
// closed. Every request and what was done with it is printed on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud_dispatch.h"

namespace {

// Set by on_signal. The accept loop polls with a 500 ms timeout, so it notices a stop request
// within about half a second.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

const char *kUsage =
    "usage: tavo-cloud-dispatch --port P [options]\n"
    "  --port P            listen on 127.0.0.1:P (required)\n"
    "  --mqtt-host H       cloud broker host named in the answer (127.0.0.1)\n"
    "  --mqtt-port P       cloud broker port (18831)\n"
    "  --user U            cloud broker user name (cloud)\n"
    "  --password W        cloud broker password (cloud-secret)\n"
    "  --nlu-host H        NLU server host (127.0.0.1)\n"
    "  --nlu-port P        NLU server port (9090)\n"
    "  --key K             key of the answer's \"pack\" (the fixed default key)\n"
    "  --silent N          read the first N requests and answer nothing (0)\n";

// Accepts only a whole decimal number from 1 to 65535. "", "80x" and "0" are refused, and out is
// left untouched on refusal.
bool port_ok(const char *s, int *out) {
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 1 || v > 65535) return false;
    *out = int(v);
    return true;
}

// Reads up to the first line feed, 1024 bytes or 5 s of silence.
std::string read_request(int fd) {
    std::string in;
    char buf[1024];
    // recv is asked for at most 1024 bytes minus what is already held, so the request never grows
    // past 1024 bytes.
    while (in.size() < sizeof buf && in.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds without data, or a poll error, ends the read with whatever has arrived.
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf - in.size(), 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
    }
    size_t nl = in.find('\n');
    // Only the text before the first line feed is kept; bytes after it are dropped.
    if (nl != std::string::npos) in.resize(nl);
    return in;
}

}  // namespace

int main(int argc, char **argv) {
    cloud_dispatch_config cfg;
    int port = 0;
    long silent = 0;
    // Every option except --help takes one value. ok starts as whether a value follows, and the
    // ++i at the end skips past that value.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--port" && v) {
            ok = port_ok(v, &port);
        } else if (a == "--mqtt-host" && v) {
            cfg.mqtt_host = v;
        } else if (a == "--mqtt-port" && v) {
            ok = port_ok(v, &cfg.mqtt_port);
        } else if (a == "--user" && v) {
            cfg.user = v;
        } else if (a == "--password" && v) {
            cfg.password = v;
        } else if (a == "--nlu-host" && v) {
            cfg.nlu_host = v;
        } else if (a == "--nlu-port" && v) {
            ok = port_ok(v, &cfg.nlu_port);
        } else if (a == "--key" && v) {
            cfg.key = v;
            // Keys shorter than 16 bytes are refused.
            ok = cfg.key.size() >= 16;
        } else if (a == "--silent" && v) {
            // Not validated: a non-number reads as 0, and zero or a negative number leaves every
            // request answered.
            silent = std::strtol(v, nullptr, 10);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "tavo-cloud-dispatch: bad option %s\n%s", a.c_str(), kUsage);
            return 1;
        }
        ++i;
    }
    // port stays 0 until a valid --port is given.
    if (!port) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    // A client that closes early would otherwise end the process when send writes to it; send also
    // passes MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // No SA_RESTART is set, so a signal interrupts poll and the loop re-checks g_stop at once.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    // Bound to the loopback address only.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(ls, 16) != 0) {
        std::fprintf(stderr, "tavo-cloud-dispatch: cannot listen on 127.0.0.1:%d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d, broker %s:%d user %s\n", port, cfg.mqtt_host.c_str(),
                cfg.mqtt_port, cfg.user.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        // Connections are served one at a time; a slow client holds back the next one for up to 5
        // s per poll in read_request.
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string req = read_request(fd);
        std::string why;
        auto answer = cloud_dispatch_answer(req, cfg, &why);
        // The answer is built first, but while silent is positive the request is only logged and
        // the connection closed with no reply, whatever it held.
        if (silent > 0) {
            --silent;
            std::printf("request %s: silent\n", req.c_str());
        } else if (!answer) {
            std::printf("request %s: refused (%s)\n", req.c_str(), why.c_str());
        } else {
            ssize_t n = send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
            // The answer is printed only when send wrote all of it in one call.
            std::printf("request %s: answered %s\n", req.c_str(),
                        n == ssize_t(answer->size()) ? answer->c_str() : "(send failed)");
        }
        std::fflush(stdout);
        // Each connection is closed after its one request, whether answered or not.
        close(fd);
    }
    close(ls);
    return 0;
}
