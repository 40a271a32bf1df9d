// Start-up time: from exec of the daemon to the line of the last start-up step (the BLE
// configuration service, "combo server running....") and to the end of the main sequence
// ("randomkey -> "), each run in a fresh sandbox with its services already listening: a first
// start (keys are made, the broker's password file written), then a second one that finds its keys.
// A marker that never appears ends the benchmark with the daemon's output and a failure status.
//
// The start-up's own sleeps only run on failure paths: 2 s when the host MAC file cannot be read
// ("host mac set fail!"), 1 s per countdown line before a kernel-image reboot. They run shortened
// (TAVO_TEST_FAST_SLEEP=1: 10 ms per second) and whatever of them ran is subtracted, so the figure
// is the start-up's own work.
#include "bench/bench_common.h"
#include "testkit/host.h"

using namespace bench;

namespace {

constexpr const char *kLastStep = "combo server running....";
constexpr const char *kMainDone = "randomkey -> ";

struct Run {
    double to_banner_ms = -1, to_last_step_ms = -1, to_main_done_ms = -1, slept_ms = 0;
    bool ok = false;
};

Run one_start(const char *which) {
    Run r;
    Child d(testkit::HostSandbox::daemon_program());
    if (auto banner = d.wait_for("----------------------", 30s))
        r.to_banner_ms = ms_between(d.started(), *banner);
    auto last = d.wait_for(kLastStep, 60s);
    auto done = last ? d.wait_for(kMainDone, 30s) : std::nullopt;
    // seconds of start-up sleep that ran, at 10 ms each
    double slept_s = 2.0 * double(d.count("host mac set fail!")) +
                     double(d.count(" seconds  left on the sync done"));
    r.slept_ms = slept_s * 10;
    if (last) r.to_last_step_ms = ms_between(d.started(), *last) - r.slept_ms;
    if (done) r.to_main_done_ms = ms_between(d.started(), *done) - r.slept_ms;
    r.ok = last && done;
    if (!r.ok && !g_stop)
        std::fprintf(stderr,
                     "bench_startup: %s start: no \"%s\" within its deadline; output:\n%s\n", which,
                     last ? kMainDone : kLastStep, d.output().c_str());
    d.stop();
    return r;
}

// A first start in a fresh sandbox, then a second start that finds its keys.
std::optional<std::pair<Run, Run>> one_run() {
    testkit::HostSandbox sb;
    if (!sb.start_services()) {
        std::fprintf(stderr, "bench_startup: the sandbox's services did not start\n");
        return std::nullopt;
    }
    Run first = one_start("first");
    if (!first.ok) return std::nullopt;
    Run second = one_start("second");
    if (!second.ok) return std::nullopt;
    return std::pair{first, second};
}

void print_stats(const char *label, const std::vector<double> &v) {
    std::printf("  %-46s min %7.1f ms   median %7.1f ms   max %7.1f ms   (n=%zu)\n", label,
                *std::min_element(v.begin(), v.end()), median(v),
                *std::max_element(v.begin(), v.end()), v.size());
}

}  // namespace

int main(int argc, char **argv) {
    bench_setup();
    const bool quick = quick_mode(argc, argv);
    const int runs = quick ? 3 : 9;
    setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
    std::printf(
        "== Start-up (exec to the last start-up step's line and to the end of the main sequence, "
        "fresh sandbox each run, start-up sleeps subtracted)%s\n",
        quick ? " [quick]" : "");
    std::vector<double> banner, last, done, last2, done2;
    double slept = 0;
    for (int i = 0; i < runs && !g_stop; ++i) {
        auto run = one_run();
        if (g_stop) break;
        if (!run) return 1;  // said why on stderr
        auto &[r, r2] = *run;
        banner.push_back(r.to_banner_ms);
        last.push_back(r.to_last_step_ms);
        done.push_back(r.to_main_done_ms);
        last2.push_back(r2.to_last_step_ms);
        done2.push_back(r2.to_main_done_ms);
        slept += r.slept_ms + r2.slept_ms;
    }
    if (g_stop) return 130;
    print_stats("first start: exec -> banner", banner);
    print_stats("first start: exec -> last start-up step", last);
    print_stats("first start: exec -> \"randomkey -> \"", done);
    print_stats("second start (keys kept): exec -> last step", last2);
    print_stats("second start (keys kept): exec -> \"randomkey\"", done2);
    std::printf("  start-up sleeps that ran and were subtracted: %.0f ms in all\n", slept);
    return 0;
}
