// lumaset-sim: the lighting module on a pty whose slave is linked where the host opens its port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "lumaset_sim.h"
#include "option_value.h"
#include "sim_link.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void usage() {
    printf(
        "usage: lumaset-sim [--link PATH] [--control FIFO] [--log FILE] [--mac HEX12]\n"
        "                   [--light ADDR:MID[:on]]... [--mono]\n"
        "Plays the lighting module on a pty linked at PATH (default $TAVO_ROOT/dev/ttyS5; without\n"
        "TAVO_ROOT, --link and --control are needed; only a pty link is ever replaced or "
        "removed):\n"
        "acknowledges the host's AT commands, decodes the mesh payloads, answers status polls\n"
        "with AT+MDATA and logs every frame (rx/tx, hex) to FILE (default standard output);\n"
        "--mono stamps each line with the monotonic clock in microseconds (\"@<us>\"), the\n"
        "read time of a received frame, for latency measurements.\n"
        "Lines written to FIFO (default $TAVO_ROOT/run/lumaset-sim.ctl) drive it:\n"
        "  light ADDR [MID] [on|off]   add a simulated light (type MID, default 46745)\n"
        "  remove ADDR                 forget a light\n"
        "  mdata ADDR [KIND]           send its status report (kind default 0x01)\n"
        "  pair                        report a joined device (AT+PAIRSUCC)\n"
        "  scene ID [KIND]             a panel broadcasts scene ID (kind default 2)\n"
        "  raw HEX...                  send bytes as they are\n");
}

FILE *g_log = stdout;
bool g_mono = false;
long long g_read_us = 0;  // when the bytes being handled were read

long long mono_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void log_line(const std::string &s) {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    if (g_mono)
        fprintf(g_log, "[%02d:%02d:%02d @%lld] %s\n", t.tm_hour, t.tm_min, t.tm_sec,
                g_read_us ? g_read_us : mono_us(), s.c_str());
    else
        fprintf(g_log, "[%02d:%02d:%02d] %s\n", t.tm_hour, t.tm_min, t.tm_sec, s.c_str());
    fflush(g_log);
}

// Frames go out one by one with a gap, as the module sends them: the host reads each on its own.
void send_all(int fd, const std::vector<lusim_bytes> &frames) {
    for (const auto &f : frames) {
        if (write(fd, f.data(), f.size()) != ssize_t(f.size())) log_line("write failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string link, control, log_path;
    std::vector<std::string> lights;
    std::string mac;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return option_value(argc, argv, i, usage); };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--link") {
            link = value();
        } else if (a == "--control") {
            control = value();
        } else if (a == "--log") {
            log_path = value();
        } else if (a == "--mac") {
            mac = value();
        } else if (a == "--light") {
            lights.push_back(value());
        } else if (a == "--mono") {
            g_mono = true;
        } else {
            usage();
            return 1;
        }
    }
    link = sim_path("lumaset-sim", link, "/dev/ttyS5", "--link");
    if (link.empty()) return 1;
    control = sim_path("lumaset-sim", control, "/run/lumaset-sim.ctl", "--control");
    if (control.empty()) return 1;
    if (!log_path.empty() && !(g_log = fopen(log_path.c_str(), "a"))) {
        perror(log_path.c_str());
        return 1;
    }
    signal(SIGTERM, [](int) { g_stop = 1; });
    signal(SIGINT, [](int) { g_stop = 1; });
    signal(SIGPIPE, SIG_IGN);

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) {
        perror("pty");
        return 1;
    }
    const char *slave_name = ptsname(master);
    // Keep one slave descriptor open, raw, so the line never echoes our frames back to us and
    // reads do not fail while the host is not attached.
    int slave = open(slave_name, O_RDWR | O_NOCTTY);
    struct termios t {};
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        perror(slave_name);
        return 1;
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    if (sim_link_make(slave_name, link) != 0) {
        fprintf(stderr, "lumaset-sim: cannot link the pty at %s: %s%s\n", link.c_str(),
                strerror(errno), errno == EEXIST ? " (not a simulator's link: left alone)" : "");
        return 1;
    }
    if (sim_fifo_make(control) != 0) {
        fprintf(stderr, "lumaset-sim: cannot make the control FIFO %s: %s%s\n", control.c_str(),
                strerror(errno), errno == EEXIST ? " (not a FIFO: left alone)" : "");
        sim_link_remove(slave_name, link);
        return 1;
    }
    int ctl = open(control.c_str(), O_RDWR | O_NONBLOCK);

    lumaset_sim sim(log_line);
    if (!mac.empty()) sim.set_mac(mac);
    for (auto l : lights) {
        for (auto &c : l)
            if (c == ':') c = ' ';
        sim.control("light " + l);
    }
    log_line("module on " + std::string(slave_name) + " linked at " + link + ", control " +
             control);

    std::string pending;
    uint8_t buf[1024];
    while (!g_stop) {
        struct pollfd p[2] = {{master, POLLIN, 0}, {ctl, POLLIN, 0}};
        if (poll(p, 2, 200) < 0) continue;
        if (p[0].revents & POLLIN) {
            const long long first = mono_us();                          // the first byte is here
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a frame in one piece
            ssize_t n = read(master, buf, sizeof buf);
            g_read_us = first;
            auto answers = n > 0 ? sim.from_host(buf, size_t(n)) : std::vector<lusim_bytes>{};
            g_read_us = 0;
            send_all(master, answers);
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = read(ctl, buf, sizeof buf);
            if (n > 0) pending.append(reinterpret_cast<char *>(buf), size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                send_all(master, sim.control(line));
            }
        }
    }
    sim_link_remove(slave_name, link);
    sim_fifo_remove(control);
    log_line("stopped");
    return 0;
}
