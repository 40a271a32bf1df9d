// Idle cost: CPU time of the daemon with registered devices and no traffic, as a share of one
// core, and its resident memory with 0, 300 and 999 devices.
//
// Devices register the way a real UDP appliance does: "UBind" under the default key from its own
// loopback address 127.0.x.y, answered "UBindok" on its device port. The host rests 50 ms after
// every UDP packet, so registration runs at about 20 devices a second.
#include "bench/bench_common.h"
#include "testkit/host.h"

using namespace bench;

namespace {

constexpr const char *kDevKey = "DevKey0123456789";

std::string device_ip(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

std::string device_mac(int i) {
    char mac[16];
    std::snprintf(mac, sizeof mac, "d0d1%08x", unsigned(i));
    return mac;
}

// Binds devices [from, to); returns how many were answered "UBindok".
int register_devices(int from, int to, int udp_port, int dev_port) {
    int ok = 0;
    for (int i = from; i < to && !g_stop; ++i) {
        const std::string ip = device_ip(i), mac = device_mac(i);
        Fd in(udp_bound(ip, dev_port));
        Fd out(udp_bound(ip, 0));
        if (in.fd < 0 || out.fd < 0) continue;
        std::string cmd =
            R"({"t":"UBind","mac":")" + mac + R"(","mid":"60001","devkey":")" + kDevKey + "\"}";
        send_udp(out.fd, pack(cmd, kDefaultKey, 1, mac, "", i + 1), udp_port);
        for (int tries = 0; tries < 3; ++tries) {
            std::string a = recv_udp(in.fd, 2000);
            if (a.empty()) break;
            if (answer_type(a, kDevKey) == "UBindok") {
                ++ok;
                break;
            }
        }
    }
    return ok;
}

struct Window {
    double self_pct = 0, children_pct = 0;
    bool ok = false;
};

// CPU over `span` of wall time, as a percentage of one core.
Window cpu_window(pid_t pid, clk::duration span) {
    Window w;
    auto a = cpu_times(pid);
    auto t0 = clk::now();
    nap(span);
    auto b = cpu_times(pid);
    double wall = std::chrono::duration<double>(clk::now() - t0).count();
    if (!a || !b || wall <= 0) return w;
    w.self_pct = 100.0 * (b->self - a->self) / wall;
    w.children_pct = 100.0 * (b->children - a->children) / wall;
    w.ok = true;
    return w;
}

void print_state(const char *label, pid_t pid) {
    std::printf("  %-32s VmRSS %6ld KiB   VmHWM %6ld KiB   threads %d\n", label,
                status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM"), thread_count(pid));
}

void print_window(const char *label, const Window &w, clk::duration span) {
    if (!w.ok) {
        std::printf("  %-32s (could not read /proc)\n", label);
        return;
    }
    std::printf(
        "  %-32s CPU %6.3f %% of one core over %lld s   (+ %.3f %% in its shell "
        "commands)\n",
        label, w.self_pct,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(span).count()),
        w.children_pct);
}

}  // namespace

int main(int argc, char **argv) {
    bench_setup();
    const bool quick = quick_mode(argc, argv);
    const auto span = quick ? 10s : 60s;
    const int first = 300, second = quick ? 300 : 999;
    std::printf(
        "== Idle cost (devices bound as UDP appliances over loopback by \"UBind\", no "
        "traffic afterwards; CPU from /proc/<pid>/stat, resolution %.3f %%)%s\n",
        100.0 / double(sysconf(_SC_CLK_TCK)) /
            double(std::chrono::duration_cast<std::chrono::seconds>(span).count()),
        quick ? " [quick: 10 s windows, no 999-device step]" : "");

    testkit::HostSandbox sb;
    if (!sb.start_services()) {
        std::printf("  could not start the sandbox services\n");
        return 1;
    }
    testkit::write_file(
        sb.path("/data/homeassistant/data/tavo_params.json"),
        std::string(R"({"homeMac":")") + kHomeMac + R"(","homeKey":")" + kHomeKey + "\"}");
    Child d(testkit::HostSandbox::daemon_program());
    if (!d.wait_for("device_handle_create is success!", 30s) || !d.wait_for("randomkey -> ", 30s)) {
        std::printf("  the daemon did not come up:\n%s\n", d.output().c_str());
        return 1;
    }
    // let the start-up's delayed work (the first broadcast scan after 2 s) pass
    nap(3s);
    print_state("0 devices, after start", d.pid());
    print_window("0 devices (floor)", cpu_window(d.pid(), span), span);

    auto t0 = clk::now();
    int bound = register_devices(0, first, sb.udp_port(), sb.udp_dev_port());
    std::printf("  bound %d of %d devices in %.1f s\n", bound, first,
                ms_between(t0, clk::now()) / 1000);
    nap(3s);
    print_state((std::to_string(bound) + " devices, bound").c_str(), d.pid());
    print_window((std::to_string(bound) + " devices, idle").c_str(), cpu_window(d.pid(), span),
                 span);

    if (second > first && !g_stop) {
        t0 = clk::now();
        int more = register_devices(first, second, sb.udp_port(), sb.udp_dev_port());
        bound += more;
        std::printf("  bound %d more of %d in %.1f s\n", more, second - first,
                    ms_between(t0, clk::now()) / 1000);
        nap(3s);
        print_state((std::to_string(bound) + " devices, bound").c_str(), d.pid());
    }
    const size_t refused = d.count("the devices list is full");
    if (refused) std::printf("  the host reported a full list %zu times\n", refused);
    d.stop();
    return g_stop ? 130 : 0;
}
