// tavo-panel — the front panel of a sandboxed host, for people and tests: presses the
// configuration key through the key's input-event FIFO and prints the LED timeline read from
// the brightness files.
//
//   tavo-panel [--root DIR] [--press-ms N] [--gap-ms N] STEP...
//     click [N]      N clicks (default 1): pressed --press-ms (100), then released --gap-ms (150)
//     hold SECONDS   pressed for SECONDS, then released
//     wait SECONDS   a pause between steps
//   tavo-panel [--root DIR] leds [SECONDS]
//     prints "<ms> <led> <0|1>" for the start value of each LED and every change after it,
//     for SECONDS (default: until interrupted); LEDs are sys, core, CAN, 485 and net
//
// DIR defaults to $TAVO_ROOT. The key steps keep the FIFO open from the first to the last, so
// the host sees one writer; it waits up to 10 s for the host to open its end.
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "key_event.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char *const kLedNames[] = {"sys", "core", "CAN", "485", "net"};
const char *const kLedDirs[] = {"led_sys", "led_core", "led_CAN", "led_485", "led_net"};

const char kUsage[] =
    "usage: tavo-panel [--root DIR] [--press-ms N] [--gap-ms N] "
    "(click [N] | hold SECONDS | wait SECONDS)...\n"
    "       tavo-panel [--root DIR] leds [SECONDS]\n"
    "The front panel of a sandboxed host (DIR, default $TAVO_ROOT): presses the configuration\n"
    "key through DIR/dev/input/event0, saying each step as it runs (five clicks start pairing,\n"
    "two arm the backup confirmation, a 10-s hold resets the host); \"leds\" prints\n"
    "\"<ms> <led> <0|1>\" for every change of the LEDs under DIR/sys/class/leds, for SECONDS\n"
    "or until Ctrl-C. A press lasts --press-ms (default 100), clicks are --gap-ms apart.\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool write_level(int fd, int value) {
    const std::string r = tavo_key_event_records(value);
    return write(fd, r.data(), r.size()) == ssize_t(r.size());
}

int open_fifo(const std::string &path) {
    const auto end = clk::now() + 10s;
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO || clk::now() > end) {
            std::fprintf(
                stderr, "tavo-panel: %s: %s\n", path.c_str(),
                errno == ENXIO ? "nobody reads it (is the host running?)" : strerror(errno));
            return -1;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::chrono::milliseconds seconds_arg(const char *s) {
    return std::chrono::milliseconds(long(std::atof(s) * 1000));
}

int press(const std::string &root, int press_ms, int gap_ms, char **steps, int n) {
    int fd = open_fifo(root + "/dev/input/event0");
    if (fd < 0) return 1;
    for (int i = 0; i < n; ++i) {
        std::string step = steps[i];
        const char *arg = i + 1 < n ? steps[i + 1] : nullptr;
        bool has_num = arg && (std::isdigit(static_cast<unsigned char>(arg[0])) || arg[0] == '.');
        if (step == "click") {
            int count = has_num ? std::atoi(arg) : 1;
            if (has_num) ++i;
            std::fprintf(stderr, "tavo-panel: click x%d\n", count);
            for (int c = 0; c < count; ++c) {
                if (!write_level(fd, 1)) return 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(press_ms));
                if (!write_level(fd, 0)) return 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            }
        } else if ((step == "hold" || step == "wait") && has_num) {
            ++i;
            std::fprintf(stderr, "tavo-panel: %s %s s%s\n", step.c_str(), arg,
                         step == "hold" ? " (key down)" : "");
            if (step == "hold" && !write_level(fd, 1)) return 1;
            std::this_thread::sleep_for(seconds_arg(arg));
            if (step == "hold" && !write_level(fd, 0)) return 1;
        } else {
            close(fd);
            return usage();
        }
    }
    close(fd);
    return 0;
}

int read_led(int fd) {
    char c = 0;
    if (pread(fd, &c, 1, 0) != 1) return -1;
    return c == '0' ? 0 : 1;
}

int leds(const std::string &root, double seconds) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int in = inotify_init1(IN_CLOEXEC);
    if (in < 0) {
        std::perror("tavo-panel: inotify");
        return 1;
    }
    int fds[5], last[5];
    for (int i = 0; i < 5; ++i) {
        std::string p = root + "/sys/class/leds/" + kLedDirs[i] + "/brightness";
        fds[i] = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fds[i] < 0 || inotify_add_watch(in, p.c_str(), IN_MODIFY) < 0) {
            std::fprintf(stderr, "tavo-panel: %s: %s\n", p.c_str(), strerror(errno));
            return 1;
        }
    }
    const auto t0 = clk::now();
    for (int i = 0; i < 5; ++i) {
        last[i] = read_led(fds[i]);
        std::printf("0 %s %d\n", kLedNames[i], last[i]);
    }
    const auto end =
        seconds > 0 ? t0 + std::chrono::milliseconds(long(seconds * 1000)) : clk::time_point::max();
    char buf[4096];
    while (clk::now() < end) {
        int wait_ms =
            end == clk::time_point::max()
                ? -1
                : int(std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now())
                          .count()) +
                      1;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) continue;
        if (read(in, buf, sizeof buf) <= 0) break;
        const long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
        for (int i = 0; i < 5; ++i) {
            int v = read_led(fds[i]);
            if (v < 0 || v == last[i]) continue;
            last[i] = v;
            std::printf("%ld %s %d\n", ms, kLedNames[i], v);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string root = getenv("TAVO_ROOT") ? getenv("TAVO_ROOT") : "";
    int press_ms = 100, gap_ms = 150;
    int i = 1;
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        std::string o = argv[i];
        if (o == "--root")
            root = argv[i + 1];
        else if (o == "--press-ms")
            press_ms = std::atoi(argv[i + 1]);
        else if (o == "--gap-ms")
            gap_ms = std::atoi(argv[i + 1]);
        else
            return usage();
    }
    if (i < argc && root.empty()) {
        std::fprintf(stderr,
                     "tavo-panel: TAVO_ROOT is not set: give --root DIR (a sandbox root)\n");
        return 2;
    }
    if (i >= argc) return usage();
    if (std::string(argv[i]) == "leds")
        return leds(root, i + 1 < argc ? std::atof(argv[i + 1]) : 0);
    return press(root, press_ms, gap_ms, argv + i, argc - i);
}
