// Idle cost: CPU time of the daemon with registered devices and no traffic, as a share of one
// core, and its resident memory (all of it and the private part) with 0, 300 and 999 devices,
// then with 255 lights in the lighting database as well. With no devices it also shows the
// wake-ups of the front panel's threads (key input, key, LEDs) and of the busiest threads.
//
// Devices register the way a real UDP appliance does: "UBind" under the default key from its own
// loopback address 127.0.x.y, answered "UBindok" on its device port. The host rests 50 ms after
// every UDP packet, so registration runs at about 20 devices a second.
#include <dirent.h>

#include <map>
#include <optional>

#include "bench/bench_common.h"
#include "testkit/host.h"
#include "testkit/lumaset_sim.h"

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

constexpr int kLights = 255;

std::string light_rows(const testkit::HostSandbox &sb, const std::string &where) {
    return testkit::shell_output("sqlite3 '" + sb.path("/data/homeassistant/data/lumaset_info.db") +
                                 "' 'select count(*) from lu_table " + where + "'");
}

// Lights a module paired earlier, as its rows in the lighting database (written with the sqlite3
// tool, not the host's code), all believed offline until they answer. Returns the row count.
int fill_lights(const testkit::HostSandbox &sb, int n) {
    const std::string db = sb.path("/data/homeassistant/data/lumaset_info.db");
    std::string sql =
        "CREATE TABLE IF NOT EXISTS lu_table (ADDR INT NOT NULL, MAC CHAR(20) NOT NULL, GID INT "
        "NOT NULL, MID CHAR(9) NOT NULL, ONLINE INT NOT NULL, STATUS CHAR(1024) NOT NULL, ROWID "
        "INT NOT NULL);\nBEGIN;\n";
    for (int a = 1; a <= n; ++a) {
        char row[160];
        std::snprintf(row, sizeof row,
                      "INSERT INTO lu_table VALUES (%d,'a4c1380f%04x',0,'46745',0,'0',-1);\n", a,
                      unsigned(a));
        sql += row;
    }
    sql += "COMMIT;\n";
    const std::string file = sb.path("/var/lights.sql");
    testkit::write_file(file, sql);
    testkit::shell_output("sqlite3 '" + db + "' < '" + file + "'");
    return std::atoi(light_rows(sb, "").c_str());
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
    // RssAnon: the private part of the resident set (heap, stacks); the rest is shared libraries.
    std::printf("  %-32s VmRSS %6ld KiB   RssAnon %6ld KiB   VmHWM %6ld KiB   threads %d\n", label,
                status_kib(pid, "VmRSS"), status_kib(pid, "RssAnon"), status_kib(pid, "VmHWM"),
                thread_count(pid));
}

void print_window(const char *label, const Window &w, clk::duration span) {
    if (!w.ok) {
        std::printf("  %-32s (could not read /proc)\n", label);
        return;
    }
    std::printf(
        "  %-32s CPU %6.3f %% of one core over %lld s: host %.3f %% + its shell commands "
        "%.3f %% (all-in)\n",
        label, w.self_pct + w.children_pct,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(span).count()),
        w.self_pct, w.children_pct);
}

// The daemon's threads by name, "name xN" where N of them share a name.
void print_thread_names(pid_t pid) {
    std::map<std::string, int> names;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string name;
        std::ifstream comm(task + "/" + e->d_name + "/comm");
        std::getline(comm, name);
        ++names[name];
    }
    closedir(d);
    std::string line;
    for (const auto &[name, n] : names)
        line += " " + name + (n > 1 ? " x" + std::to_string(n) : "");
    std::printf("  threads by name:%s\n", line.c_str());
}

// One thread of the daemon: its name, CPU seconds and context switches (its wake-ups, mostly).
struct ThreadSample {
    std::string name;
    double cpu = 0;
    long switches = 0;
};

std::map<std::string, ThreadSample> thread_samples(pid_t pid) {
    std::map<std::string, ThreadSample> out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (!d) return out;
    const double hz = double(sysconf(_SC_CLK_TCK));
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = task + "/" + e->d_name;
        ThreadSample t;
        std::ifstream(dir + "/comm") >> t.name;
        std::ifstream st(dir + "/stat");
        std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        size_t close_paren = s.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(s.substr(close_paren + 2));
        std::vector<std::string> f;
        for (std::string w; rest >> w;) f.push_back(w);
        if (f.size() < 13) continue;
        t.cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / hz;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.switches += std::atol(line.c_str() + line.find(':') + 1);
        out[t.name + "/" + e->d_name] = t;
    }
    closedir(d);
    return out;
}

// The front panel's threads, then the threads that woke most often over the window.
void print_threads(const std::map<std::string, ThreadSample> &a,
                   const std::map<std::string, ThreadSample> &b, clk::duration span) {
    const double wall = std::chrono::duration<double>(span).count();
    struct Row {
        std::string name;
        double wakeups, cpu_pct;
    };
    std::vector<Row> rows;
    for (const auto &[id, after] : b) {
        auto it = a.find(id);
        if (it == a.end()) continue;
        rows.push_back({after.name, double(after.switches - it->second.switches) / wall,
                        100.0 * (after.cpu - it->second.cpu) / wall});
    }
    auto print = [](const Row &r) {
        std::printf("    %-16s %8.2f wake-ups/s   CPU %6.3f %%\n", r.name.c_str(), r.wakeups,
                    r.cpu_pct);
    };
    std::printf("  front panel threads (key input, key, LEDs):\n");
    for (const auto &r : rows)
        if (r.name == "key_input" || r.name == "tavo_key" || r.name == "tavo_leds") print(r);
    std::sort(rows.begin(), rows.end(),
              [](const Row &x, const Row &y) { return x.wakeups > y.wakeups; });
    std::printf("  threads waking most often:\n");
    for (size_t i = 0; i < rows.size() && i < 6; ++i) print(rows[i]);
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

    // the lights' plug-in, for their status reports
    setenv("TAVO_PLUGIN_DIR", TAVO_BENCH_PLUGIN_DIR, 1);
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
    print_thread_names(d.pid());
    auto threads_before = thread_samples(d.pid());
    print_window("0 devices (floor)", cpu_window(d.pid(), span), span);
    print_threads(threads_before, thread_samples(d.pid()), span);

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
    // The lights come last so that the CPU windows above stay those of the devices alone. The
    // host opens the module's port when it appears.
    std::optional<testkit::LumasetSim> sim;
    if (!g_stop) {
        const int rows = fill_lights(sb, kLights);
        std::vector<std::string> args;
        for (int a = 1; a <= kLights; ++a) {
            args.push_back("--light");
            args.push_back(std::to_string(a) + ":46745:on");
        }
        sim.emplace(sb.root(), args);
        const bool linked = sim->wait_for("rx AT+MONITOR", 60s);
        nap(3s);
        // an idle host polls its lights only when asked (a check request or a control)
        std::printf("  %d lights in the lighting database; lighting module %s\n", rows,
                    linked ? "linked" : "NOT linked");
        print_state(
            (std::to_string(bound) + " devices, " + std::to_string(kLights) + " lights").c_str(),
            d.pid());
    }
    const size_t refused = d.count("the devices list is full");
    if (refused) std::printf("  the host reported a full list %zu times\n", refused);
    d.stop();
    return g_stop ? 130 : 0;
}
