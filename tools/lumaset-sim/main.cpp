// lumaset-sim: the lighting module on a pty whose slave is linked where the host opens its port.
// What it sends goes out paced at the line's baud rate, frames back to back, in writes cut at
// random places, so the host reads frames split across reads and several in one read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "lumaset_sim.h"
#include "option_value.h"
#include "sim_link.h"

namespace {

// Set by the stop signals, read by the main loop and the transmit line's thread (a lock-free
// atomic: safe in a signal handler and between threads).
std::atomic<bool> g_stop{false};
// The build stops here unless the flag is lock-free, which the signal handlers rely on.
static_assert(std::atomic<bool>::is_always_lock_free);

void usage() {
    printf(
        "usage: lumaset-sim [--link PATH] [--control FIFO] [--log FILE] [--mac HEX12]\n"
        "                   [--light ADDR:MID[:on]]... [--mono] [--baud N] [--seed N]\n"
        "                   [--mode normal|silence|babble|garbage]\n"
        "Plays the lighting module and its mesh devices on a pty linked at PATH (default\n"
        "$TAVO_ROOT/dev/ttyS5; without TAVO_ROOT, --link and --control are needed; only a pty\n"
        "link is ever replaced or removed): acknowledges the host's AT commands, decodes the mesh "
        "payloads,\n"
        "keeps the devices' state (power, level, colour temperature, switches, position, room,\n"
        "scenes), answers polls and reports changes with AT+MDATA, and logs every frame (rx/tx,\n"
        "hex) to FILE (default standard output). Bytes go out at N baud (default 38400, 0: at\n"
        "once), frames back to back in writes cut at random (--seed makes the cuts repeatable).\n"
        "--mono stamps each line with the monotonic clock in microseconds (\"@<us>\"), the read\n"
        "time of a received frame, for latency measurements.\n"
        "Lines written to FIFO (default $TAVO_ROOT/run/lumaset-sim.ctl) drive it:\n"
        "  light ADDR [MID] [on|off]   add a device (type MID, default 46745)\n"
        "  remove ADDR                 forget a device\n"
        "  mdata ADDR [KIND]           send its status report (kind default 0x01)\n"
        "  pair                        report a joined device (AT+PAIRSUCC)\n"
        "  scene ID [KIND]             a panel broadcasts scene ID (kind default 2)\n"
        "  raw HEX...                  send bytes as they are\n"
        "  mode normal|silence|garbage nothing answers (silence); noise between frames (garbage)\n"
        "  mode babble [N]             the devices report N times a second (default: line rate)\n");
}

// log_line takes g_log_mu, so each line is written whole.
FILE *g_log = stdout;
std::mutex g_log_mu;
bool g_mono = false;
long long g_read_us = 0;  // when the bytes being handled were read

// Monotonic microseconds, unaffected by changes to the wall clock.
long long mono_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void log_line(const std::string &s) {
    std::lock_guard lk(g_log_mu);
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    // With --mono, a set g_read_us stamps every rx and tx line caused by one read with that read's
    // time; otherwise the stamp is the current time.
    if (g_mono)
        fprintf(g_log, "[%02d:%02d:%02d @%lld] %s\n", t.tm_hour, t.tm_min, t.tm_sec,
                g_read_us ? g_read_us : mono_us(), s.c_str());
    else
        fprintf(g_log, "[%02d:%02d:%02d] %s\n", t.tm_hour, t.tm_min, t.tm_sec, s.c_str());
    // Flushed after each line so the log can be followed while the program runs.
    fflush(g_log);
}

// The module's transmit line: bytes queued back to back, written in pieces of random size, each
// piece taking the time its bits take on the line.
class Line {
  public:
    // The writer thread starts at once and runs until the destructor stops it.
    Line(int fd, long baud, uint32_t seed) : fd_(fd), baud_(baud), rng_(seed) {
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set under the lock so the waiting thread cannot miss it; bytes still queued are
    // never written.
    ~Line() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Only queues the bytes; pacing happens on the writer thread.
    void send(const lusim_bytes &b) {
        {
            std::lock_guard lk(mu_);
            q_.insert(q_.end(), b.begin(), b.end());
        }
        cv_.notify_all();
    }
    size_t queued() {
        std::lock_guard lk(mu_);
        return q_.size();
    }
    long long pieces() const { return pieces_; }

  private:
    void run() {
        std::vector<uint8_t> piece;
        for (;;) {
            {
                std::unique_lock lk(mu_);
                // Waits for bytes or stop; stop wins even while bytes are queued.
                cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
                if (stop_) return;
                // The piece size is random, from 1 to 48 but never more than is queued, so 5
                // queued bytes give a piece of 1 to 5.
                const size_t most = std::min<size_t>(q_.size(), 48);
                const size_t n = 1 + rng_() % most;
                piece.assign(q_.begin(), q_.begin() + long(n));
                q_.erase(q_.begin(), q_.begin() + long(n));
            }
            // Writes happen outside the lock so send can keep queueing. A short write retries the
            // rest, and the loop stops early once g_stop is set.
            size_t off = 0;
            while (off < piece.size() && !g_stop) {
                ssize_t w = write(fd_, piece.data() + off, piece.size() - off);
                if (w > 0) {
                    off += size_t(w);
                } else {  // nobody reads the line yet: its buffer is full
                    struct pollfd p = {fd_, POLLOUT, 0};
                    // Waits up to 100 ms for room instead of spinning.
                    poll(&p, 1, 100);
                }
            }
            // Atomic because main reads the count while this thread may still be running.
            ++pieces_;
            // For example, 48 bytes at 38400 baud sleep 48 * 10 * 1000000 / 38400 = 12500
            // microseconds.
            if (baud_ > 0)  // 10 bits a byte: start, 8 data, stop
                std::this_thread::sleep_for(
                    std::chrono::microseconds(long(piece.size()) * 10 * 1000000 / baud_));
        }
    }

    int fd_;
    long baud_;
    std::mt19937 rng_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint8_t> q_;
    bool stop_ = false;
    std::atomic<long long> pieces_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
    std::string link, control, log_path;
    std::vector<std::string> lights;
    std::string mac, mode;
    long baud = 38400;
    // A random seed unless --seed is given; it is logged so a run's cuts and noise can be
    // repeated.
    unsigned long seed = std::random_device{}();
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
        } else if (a == "--baud") {
            baud = std::strtol(value().c_str(), nullptr, 10);
        } else if (a == "--seed") {
            seed = std::strtoul(value().c_str(), nullptr, 0);
        } else if (a == "--mode") {
            mode = value();
        } else {
            usage();
            return 1;
        }
    }
    // An empty result means no usable path, and the program exits with 1.
    link = sim_path("lumaset-sim", link, "/dev/ttyS5", "--link");
    if (link.empty()) return 1;
    control = sim_path("lumaset-sim", control, "/run/lumaset-sim.ctl", "--control");
    if (control.empty()) return 1;
    if (!log_path.empty() && !(g_log = fopen(log_path.c_str(), "a"))) {
        perror(log_path.c_str());
        return 1;
    }
    // The handlers only set g_stop, which the loop notices within one poll timeout. SIGPIPE is
    // ignored so a failed write returns an error instead of ending the process.
    signal(SIGTERM, [](int) { g_stop = true; });
    signal(SIGINT, [](int) { g_stop = true; });
    signal(SIGPIPE, SIG_IGN);

    // The master is the module's end; the host reaches the slave through the link.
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
    // The master is non-blocking, so a full buffer makes the writer's write fail at once, and the
    // writer then waits in poll.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if (sim_link_make(slave_name, link) != 0) {
        fprintf(stderr, "lumaset-sim: cannot link the pty at %s: %s%s\n", link.c_str(),
                strerror(errno), errno == EEXIST ? " (not a simulator's link: left alone)" : "");
        return 1;
    }
    if (sim_fifo_make(control) != 0) {
        fprintf(stderr, "lumaset-sim: cannot make the control FIFO %s: %s%s\n", control.c_str(),
                strerror(errno), errno == EEXIST ? " (not a FIFO: left alone)" : "");
        // The link made just before is removed again, so a failed start leaves no link.
        sim_link_remove(slave_name, link);
        return 1;
    }
    // Opened read-write so the FIFO always has a writer and reads see no end-of-file between
    // clients.
    int ctl = open(control.c_str(), O_RDWR | O_NONBLOCK);

    lumaset_sim sim(log_line, uint32_t(seed));
    if (!mac.empty()) sim.set_mac(mac);
    // --light ADDR:MID[:on] becomes a control line: 12:46745:on gives "light 12 46745 on".
    for (auto l : lights) {
        for (auto &c : l)
            if (c == ':') c = ' ';
        sim.control("light " + l);
    }
    if (!mode.empty()) sim.control("mode " + mode);
    log_line("module on " + std::string(slave_name) + " linked at " + link + ", control " +
             control + ", " + std::to_string(baud) + " baud, seed " + std::to_string(seed));

    // The cut sizes use the same seed as the simulator's noise, in a separate generator.
    Line line(master, baud, uint32_t(seed));
    auto send_all = [&](const std::vector<lusim_bytes> &frames) {
        for (const auto &f : frames) {
            // In garbage mode noise goes out before every frame.
            if (sim.mode() == lusim_mode::garbage) line.send(sim.noise());
            line.send(f);
        }
    };
    std::string pending;
    uint8_t buf[1024];
    long long babbled = 0, babble_logged = 0;
    auto next_babble = std::chrono::steady_clock::now();
    while (!g_stop) {
        const bool babbling = sim.mode() == lusim_mode::babble;
        struct pollfd p[2] = {{master, POLLIN, 0}, {ctl, POLLIN, 0}};
        // A shorter timeout while babbling keeps the line fed; a poll that times out with no
        // events means the line went quiet.
        int ready = poll(p, 2, babbling ? 5 : 20);
        // An error such as an interrupting signal restarts the loop, which checks g_stop again.
        if (ready < 0) continue;
        if (p[0].revents & POLLIN) {
            // The read time stamps every log line of this read's handling and is cleared
            // afterwards.
            g_read_us = mono_us();
            ssize_t n = read(master, buf, sizeof buf);
            // A trailing A or AT is kept for the next read here; only a timed-out poll flushes it
            // with quiet set.
            auto answers =
                n > 0 ? sim.from_host(buf, size_t(n), false) : std::vector<lusim_bytes>{};
            g_read_us = 0;
            send_all(answers);
        } else if (ready == 0) {
            send_all(sim.from_host(nullptr, 0, true));  // the line went quiet
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = read(ctl, buf, sizeof buf);
            // Control bytes collect in pending until a newline completes a line; a partial line
            // waits for the next read.
            if (n > 0) pending.append(reinterpret_cast<char *>(buf), size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                send_all(sim.control(l));
            }
        }
        if (babbling) {
            // keep the line full (or at the asked rate) with the devices' reports
            const auto now = std::chrono::steady_clock::now();
            const unsigned rate = sim.babble_rate();
            // With a rate, a report is due every 1000000 / rate microseconds, so 200 a second
            // gives one every 5000. Without a rate, reports are added while fewer than 64 bytes
            // are queued.
            while (rate ? now >= next_babble : line.queued() < 64) {
                lusim_bytes r = sim.babble();
                if (r.empty()) break;
                line.send(r);
                ++babbled;
                if (rate) next_babble += std::chrono::microseconds(1000000 / rate);
            }
            // After falling more than a second behind, the schedule restarts from now instead of
            // sending a burst.
            if (rate && now - next_babble > std::chrono::seconds(1)) next_babble = now;
            // Progress is logged every 1000 reports.
            if (babbled - babble_logged >= 1000) {
                log_line("babble: " + std::to_string(babbled) + " reports sent");
                babble_logged = babbled;
            }
        } else {
            // Keeps the schedule current, so a later babble at a set rate starts without a
            // backlog.
            next_babble = std::chrono::steady_clock::now();
            if (babbled != babble_logged) {  // the count at the end of a babble
                log_line("babble: " + std::to_string(babbled) + " reports sent");
                babble_logged = babbled;
            }
        }
    }
    // The link and FIFO are removed before returning; the writer thread stops in Line's destructor
    // when main returns.
    log_line("stopped after " + std::to_string(line.pieces()) + " writes, " +
             std::to_string(babbled) + " babble reports");
    sim_link_remove(slave_name, link);
    sim_fifo_remove(control);
    return 0;
}
