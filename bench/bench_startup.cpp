// Start-up time: from exec of the daemon to the line of the last start-up step ("ble
// configuration service not present"), each run in a fresh sandbox (a first start: keys are made,
// the broker's password file written), with its services already listening.
//
// The start-up's own sleeps only run on failure paths: 2 s when the host MAC file cannot be read
// ("host mac set fail!"), 1 s per countdown line before a kernel-image reboot. They run shortened
// (TAVO_TEST_FAST_SLEEP=1: 10 ms per second) and whatever of them ran is subtracted, so the figure
// is the start-up's own work.
#include "bench/bench_common.h"
#include "testkit/host.h"

using namespace bench;

namespace {

constexpr const char *kLastStep = "ble configuration service not present";
constexpr const char *kMainDone = "randomkey -> ";

struct Run {
    double to_banner_ms = -1, to_last_step_ms = -1, to_main_done_ms = -1, slept_ms = 0;
};

Run one_start() {
    Run r;
    Child d(testkit::HostSandbox::daemon_program());
    if (auto banner = d.wait_for("----------------------", 30s))
        r.to_banner_ms = ms_between(d.started(), *banner);
    auto last = d.wait_for(kLastStep, 60s);
    auto done = d.wait_for(kMainDone, 10s);
    // seconds of start-up sleep that ran, at 10 ms each
    double slept_s = 2.0 * double(d.count("host mac set fail!")) +
                     double(d.count(" seconds  left on the sync done"));
    r.slept_ms = slept_s * 10;
    if (last) r.to_last_step_ms = ms_between(d.started(), *last) - r.slept_ms;
    if (done) r.to_main_done_ms = ms_between(d.started(), *done) - r.slept_ms;
    if (!last) std::printf("  no \"%s\" within 60 s:\n%s\n", kLastStep, d.output().c_str());
    d.stop();
    return r;
}

// A first start in a fresh sandbox, then a second start that finds its keys.
std::pair<Run, Run> one_run() {
    testkit::HostSandbox sb;
    if (!sb.start_services()) return {};
    Run first = one_start();
    Run second = one_start();
    return {first, second};
}

void print_stats(const char *label, const std::vector<double> &v) {
    if (v.empty()) {
        std::printf("  %-46s no runs\n", label);
        return;
    }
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
        "== Start-up (exec to the last start-up step's line, fresh sandbox each run, "
        "start-up sleeps subtracted)%s\n",
        quick ? " [quick]" : "");
    std::vector<double> banner, last, done, last2;
    double slept = 0;
    for (int i = 0; i < runs && !g_stop; ++i) {
        auto [r, r2] = one_run();
        if (r.to_banner_ms >= 0) banner.push_back(r.to_banner_ms);
        if (r.to_last_step_ms >= 0) last.push_back(r.to_last_step_ms);
        if (r.to_main_done_ms >= 0) done.push_back(r.to_main_done_ms);
        if (r2.to_last_step_ms >= 0) last2.push_back(r2.to_last_step_ms);
        slept += r.slept_ms + r2.slept_ms;
    }
    print_stats("first start: exec -> banner", banner);
    print_stats("first start: exec -> last start-up step", last);
    print_stats("first start: exec -> \"randomkey -> \"", done);
    print_stats("second start (keys kept): exec -> last step", last2);
    std::printf("  start-up sleeps that ran and were subtracted: %.0f ms in all\n", slept);
    return g_stop ? 130 : 0;
}
