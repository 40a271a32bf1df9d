// Lighting control latency: a control envelope published on the local broker until the first
// byte of its mesh command reaches the lighting module's serial end (tools/lumaset-sim on the
// sandbox's /dev/ttyS5), one control in flight, beside the design floor: the module link sends
// from rings paced by its 100-ms tick.
//
// The controls go through one long-lived mosquitto_pub (-l), so no process start is measured;
// the simulator stamps each read with the monotonic clock (--mono) when the first byte is there.
#include <ctime>

#include "bench/bench_common.h"
#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/lumaset_sim.h"

using namespace bench;

namespace {

constexpr const char *kLight = "a4c1380f0112";
constexpr auto kGap = 600ms;  // the module has answered both copies of a control by then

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

// Stamps of the simulator's reads of a device control for address 12 after log offset `from`.
std::vector<long long> control_reads(const std::string &log, size_t from) {
    std::vector<long long> out;
    const std::string needle = "rx AT+IHG device_control addr=12 ";
    for (size_t pos = log.find(needle, from); pos != std::string::npos;
         pos = log.find(needle, pos + 1)) {
        size_t line = log.rfind('\n', pos);
        line = line == std::string::npos ? 0 : line + 1;
        size_t at = log.find('@', line);
        if (at != std::string::npos && at < pos) out.push_back(std::atoll(log.c_str() + at + 1));
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    bench_setup();
    const bool quick = quick_mode(argc, argv);
    const int n = quick ? 60 : 300;
    std::printf("== Lighting control latency (local broker -> first byte at the module's serial "
                "end, one control in flight, %d controls, %lld ms apart)%s\n",
                n, static_cast<long long>(kGap.count()), quick ? " [quick]" : "");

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
    const std::string client = shell_quote(testkit::binary_dir() + "/tools/tavo-client/tavo-client");
    const std::string mqtt =
        " -p " + std::to_string(sb.mqtt_port()) + " -u " + shell_quote(user) + " -P " + shell_quote(psw);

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

    // The envelopes, prepared before the clock runs: on and off in turn.
    std::vector<std::string> env;
    for (int p : {1, 0}) {
        std::string line = run(client + " --emit -i 2 --device-key " + shell_quote(kHomeKey) +
                               " --cid " + kHomeMac + " --tcid " + kLight + " " +
                               shell_quote(std::string(R"({"t":"cmd","sub":")") + kLight +
                                     R"(","opt":["Pow"],"p":[)" + std::to_string(p) + "]}"));
        while (!line.empty() && line.back() == '\n') line.pop_back();
        env.push_back(line);
    }
    const std::string topic = std::string("/jsonRequest/") + kHomeMac + "/" + kLight;
    FILE *pub = popen(("exec mosquitto_pub" + mqtt + " -t " + shell_quote(topic) + " -l").c_str(), "w");
    if (!pub) {
        std::printf("  mosquitto_pub did not start\n");
        return 1;
    }
    nap(1s);

    std::vector<double> ms;
    int lost = 0;
    for (int k = 0; k < n && !g_stop; ++k) {
        const size_t from = sim.log().size();
        const long long t0 = mono_us();
        std::fprintf(pub, "%s\n", env[size_t(k % 2)].c_str());
        std::fflush(pub);
        std::vector<long long> reads;
        const auto end = clk::now() + 2s;
        while (reads.empty() && clk::now() < end && !g_stop) {
            nap(2ms);
            reads = control_reads(sim.log(), from);
        }
        if (reads.empty())
            ++lost;
        else
            ms.push_back(double(reads[0] - t0) / 1000.0);
        nap(kGap);
    }
    pclose(pub);

    std::printf("  %zu controls reached the module, %d did not within 2 s\n", ms.size(), lost);
    if (!ms.empty()) {
        std::printf("  %-28s %8s %8s %8s %8s\n", "", "min", "p50", "p99", "max");
        std::printf("  %-28s %8.1f %8.1f %8.1f %8.1f  ms\n", "broker -> serial first byte",
                    *std::min_element(ms.begin(), ms.end()), quantile(ms, 0.5),
                    quantile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
    }
    std::printf("  %-28s %8s %8.1f  ms (the link's pacing tick)\n", "design floor", "", 100.0);
    return 0;
}
