// Lighting control latency: a control envelope published on the local broker until the first
// byte of its mesh command reaches the lighting module's serial end (tools/lumaset-sim on the
// sandbox's /dev/ttyS5). Two runs: one control in flight at a time, and bursts of 50 published
// at once. Each control sets its own brightness, so its mesh frame is found by its own address
// and level byte, never credited to another control's frame.
//
// Beside each figure, the physical floor measured in the same run: the bytes the module link
// wrote before and with the control's frame, at 10 bits a byte on the 38400-baud line, plus the
// gap the link keeps after each earlier frame of its plain ring (200 ms nominal, two ticks of
// its 100-ms clock, so never less than 100 ms). The sandbox's pty carries the host's bytes at
// once, so a figure may undercut the line-time part of the floor there, never the gaps.
//
// The controls go through one long-lived mosquitto_pub (-l), so no process start is measured;
// the simulator stamps each read with the monotonic clock (--mono).
#include <ctime>
#include <map>

#include "bench/bench_common.h"
#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/lumaset_sim.h"

using namespace bench;

namespace {

constexpr const char *kLight = "a4c1380f0112";
constexpr auto kGap = 600ms;  // the module has answered both copies of a control by then
constexpr int kBurst = 50;
constexpr double kBaud = 38400;
constexpr double kFrameGapMs = 100;  // the least the plain ring's two-tick pacing leaves

long long mono_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

using testkit::json_text;
using testkit::shell_quote;

std::string run(const std::string &cmd) {
    return testkit::shell_output(cmd);
}

// One frame the simulator read: when (its read's stamp), its length, and for a device control
// the level byte it carries (-1 otherwise).
struct Rx {
    long long us;
    size_t bytes;
    int level;
};

// The frames read after log offset `from`, in order.
std::vector<Rx> frames_read(const std::string &log, size_t from) {
    std::vector<Rx> out;
    size_t pos = from;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) break;
        const std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        const size_t at = line.find('@'), rx = line.find("] rx ");
        if (at == std::string::npos || rx == std::string::npos) continue;
        const long long us = std::atoll(line.c_str() + at + 1);
        const size_t bar = line.find(" | ", rx);
        if (bar != std::string::npos) {  // "rx NAME | 41 54 ..."
            const size_t hex = line.size() - (bar + 3);
            out.push_back({us, (hex + 1) / 3, -1});
            continue;
        }
        const std::string dc = "rx AT+IHG device_control addr=12 ";
        const size_t d = line.find(dc);
        const size_t data = line.find("data=", rx);
        if (d != std::string::npos && data != std::string::npos && !out.empty())
            out.back().level = int(std::strtol(line.c_str() + data + 5, nullptr, 16));
    }
    return out;
}

struct Figures {
    std::vector<double> ms, floor_ms;
    int lost = 0;
};

// For each control published at t0[k] with level byte levels[k]: the first frame read after t0
// carrying that level, and the floor: the bytes of the frames read from t0 up to it on the line
// plus a frame gap for each frame before it (and what is left of the gap of the frame before t0).
void measure(const std::string &log, size_t from, long long last_before,
             const std::vector<long long> &t0, const std::vector<int> &levels, Figures &f) {
    const std::vector<Rx> rx = frames_read(log, from);
    for (size_t k = 0; k < t0.size(); ++k) {
        size_t hit = SIZE_MAX;
        for (size_t i = 0; i < rx.size() && hit == SIZE_MAX; ++i)
            if (rx[i].us >= t0[k] && rx[i].level == levels[k]) hit = i;
        if (hit == SIZE_MAX) {
            ++f.lost;
            continue;
        }
        f.ms.push_back(double(rx[hit].us - t0[k]) / 1000.0);
        double floor_ms = 0;
        long long prev = last_before;
        int before = 0;
        for (size_t i = 0; i <= hit; ++i) {
            if (rx[i].us < t0[k]) {
                prev = rx[i].us;
                continue;
            }
            floor_ms += double(rx[i].bytes) * 10.0 / kBaud * 1000.0;
            if (i < hit) ++before;
        }
        floor_ms += before * kFrameGapMs;
        if (prev > 0) floor_ms += std::max(0.0, kFrameGapMs - double(t0[k] - prev) / 1000.0);
        f.floor_ms.push_back(floor_ms);
    }
}

void print(const char *name, const Figures &f) {
    std::printf("  %-30s %zu reached the module, %d did not\n", name, f.ms.size(), f.lost);
    if (f.ms.empty()) return;
    std::printf("  %-30s %8s %8s %8s %8s\n", "", "min", "p50", "p99", "max");
    auto row = [](const char *what, const std::vector<double> &v) {
        std::printf("  %-30s %8.1f %8.1f %8.1f %8.1f  ms\n", what,
                    *std::min_element(v.begin(), v.end()), quantile(v, 0.5), quantile(v, 0.99),
                    *std::max_element(v.begin(), v.end()));
    };
    row("  broker -> serial first byte", f.ms);
    row("  physical floor", f.floor_ms);
}

}  // namespace

int main(int argc, char **argv) {
    bench_setup();
    const bool quick = quick_mode(argc, argv);
    const int n = quick ? 60 : 300;
    std::printf(
        "== Lighting control latency (local broker -> first byte at the module's serial "
        "end): %d controls %lld ms apart, then bursts of %d at once%s\n",
        n, static_cast<long long>(kGap.count()), kBurst, quick ? " [quick]" : "");

    setenv("TAVO_PLUGIN_DIR", TAVO_BENCH_PLUGIN_DIR, 1);
    testkit::HostSandbox sb;
    if (!sb.start_services()) {
        std::printf("  could not start the sandbox services\n");
        return 1;
    }
    sb.write_home(kHomeMac, kHomeKey);
    testkit::LumasetSim sim(sb.root(), {"--light", "12:46745", "--mono"});
    Child d(testkit::HostSandbox::daemon_program());
    if (!d.wait_for("clientid [master_control] sub 38 successfully", 40s) ||
        !sim.wait_for("rx AT+MONITOR", 20s)) {
        std::printf("  the daemon or its module link did not come up:\n%s\n%s\n",
                    d.output().c_str(), sim.log().c_str());
        return 1;
    }
    const std::string params =
        testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json"));
    const std::string user = json_text(params, "mqttUser"), psw = json_text(params, "mqttPsw"),
                      key = json_text(params, "randomkey");
    const std::string client =
        shell_quote(testkit::binary_dir() + "/tools/tavo-client/tavo-client");
    const std::string mqtt = " -p " + std::to_string(sb.mqtt_port()) + " -u " + shell_quote(user) +
                             " -P " + shell_quote(psw);

    // The installer's app adds the light; it is in the device table once it has been polled.
    const std::string devinfo =
        std::string(R"({"mac":"miniApp","sub":")") + kLight +
        R"(","mid":"46745","plaintext":{"t":"devinfo","pairMode":1,"infolist":[")" + kLight +
        R"(","46745",12,4,0,"hid","1.0","v",")" + kHomeKey + R"(","lamp","","",0]}})";
    run(client + " --emit -i 0 --cid " + shell_quote(user) + " --key " + shell_quote(key) + " " +
        shell_quote(devinfo) + " | mosquitto_pub" + mqtt + " -t " +
        shell_quote(std::string("devInfoHttp/") + kHomeMac + "/" + kLight) + " -l");
    if (!sim.wait_for("rx AT+IHG query_status addr=12", 30s)) {
        std::printf("  the light was not taken into the device table:\n%s\n", d.output().c_str());
        return 1;
    }

    // The envelopes, prepared before the clock runs: brightness 1..50 %, each its own level byte.
    std::vector<std::string> env;
    std::vector<int> level;
    for (int p = 1; p <= kBurst; ++p) {
        std::string line = run(client + " --emit -i 2 --device-key " + shell_quote(kHomeKey) +
                               " --cid " + kHomeMac + " --tcid " + kLight + " " +
                               shell_quote(std::string(R"({"t":"cmd","sub":")") + kLight +
                                           R"(","opt":["Lum"],"p":[)" + std::to_string(p) + "]}"));
        while (!line.empty() && line.back() == '\n') line.pop_back();
        env.push_back(line);
        level.push_back(p * 127 / 100);
    }
    const std::string topic = std::string("/jsonRequest/") + kHomeMac + "/" + kLight;
    FILE *pub =
        popen(("exec mosquitto_pub" + mqtt + " -t " + shell_quote(topic) + " -l").c_str(), "w");
    if (!pub) {
        std::printf("  mosquitto_pub did not start\n");
        return 1;
    }
    nap(1s);
    auto last_read = [&](const std::string &log) {
        auto rx = frames_read(log, 0);
        return rx.empty() ? 0LL : rx.back().us;
    };

    // one at a time
    Figures single;
    for (int k = 0; k < n && !g_stop; ++k) {
        const std::string before = sim.log();
        const int i = k % kBurst;
        const long long t0 = mono_us();
        std::fprintf(pub, "%s\n", env[size_t(i)].c_str());
        std::fflush(pub);
        const auto end = clk::now() + 2s;
        Figures one;
        while (clk::now() < end && !g_stop) {
            nap(2ms);
            one = {};
            measure(sim.log(), before.size(), last_read(before), {t0}, {level[size_t(i)]}, one);
            if (!one.ms.empty()) break;
        }
        single.ms.insert(single.ms.end(), one.ms.begin(), one.ms.end());
        single.floor_ms.insert(single.floor_ms.end(), one.floor_ms.begin(), one.floor_ms.end());
        single.lost += one.lost;
        nap(kGap);
    }

    // bursts: 50 controls published at once, each waited for by its own frame
    Figures burst;
    const int bursts = quick ? 1 : 3;
    for (int b = 0; b < bursts && !g_stop; ++b) {
        nap(8s);  // the post-control polls of the run before are over
        const std::string before = sim.log();
        std::vector<long long> t0;
        for (int i = 0; i < kBurst; ++i) {
            t0.push_back(mono_us());
            std::fprintf(pub, "%s\n", env[size_t(i)].c_str());
        }
        std::fflush(pub);
        const auto end = clk::now() + 90s;
        Figures one;
        while (clk::now() < end && !g_stop) {
            nap(200ms);
            one = {};
            measure(sim.log(), before.size(), last_read(before), t0, level, one);
            if (one.lost == 0) break;
        }
        burst.ms.insert(burst.ms.end(), one.ms.begin(), one.ms.end());
        burst.floor_ms.insert(burst.floor_ms.end(), one.floor_ms.begin(), one.floor_ms.end());
        burst.lost += one.lost;
    }
    pclose(pub);

    print("one control in flight", single);
    print("bursts of 50", burst);
    return 0;
}
