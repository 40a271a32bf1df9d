// The schedule checker's cost: one pass over 5,000 schedules (1,000 devices with five each),
// on the wall-clock seam, when nothing is due, when 1,000 are due in the same minute (device
// commands go to a no-op), and after a backward clock step (every next run recomputed). Beside
// it the floor: a bare walk over the same schedules comparing one number each.
#include <cstring>
#include <list>

#include "bench_common.h"
#include "core/tavo_clock.h"
#include "core/tavo_info.h"
#include "schedule/tavo_timer_app.h"
#include "testkit/testkit.h"

namespace {

constexpr int kDevices = 1000;
constexpr int kPerDevice = 5;

time_t local(int h, int mi, int s = 0) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 2;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return tavo_clock_epoch_of(t);
}

void report(const char *what, std::vector<double> ms) {
    std::printf("  %-46s median %8.3f ms   p90 %8.3f ms   max %8.3f ms\n", what, bench::median(ms),
                bench::quantile(ms, 0.9), *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 20 : 100;
    setenv("TZ", "UTC", 1);
    tzset();
    tavo_log_level_set(0);
    testkit::Sandbox sb;
    testkit::write_file(sb.path("/data/homeassistant/data/mid_config.json"),
                        R"({"60001": {"type_value": 3}})");
    tavo_mid_config_init();

    time_t wall = local(6, 0);
    int64_t mono = 0;
    tavo_clock_set([&] { return wall; }, [&] { return mono; });
    long commands = 0;
    timer_app_hooks_set({.device_ctrl =
                             [&](tavo_subdev_list *, const std::string &) {
                                 ++commands;
                                 return 0;
                             },
                         .post = [](uint32_t, const std::string &) { return 0; }});
    // the devices exist so that due schedules reach device control
    for (int d = 0; d < kDevices; ++d) {
        tavo_subdev_fields f;
        std::snprintf(f.mac, sizeof f.mac, "a4c1380f%04x", d);
        std::strcpy(f.mid, "60001");
        f.dev_type = DEV_TYPE_UDP;
        product_add_subdev_to_host(&f);
    }

    timer_app_list_t *list = timer_app_list_get();
    auto fill = [&] {
        timer_app_list_init(list);
        wall = local(6, 0);
        for (int d = 0; d < kDevices; ++d) {
            char mac[17];
            std::snprintf(mac, sizeof mac, "a4c1380f%04x", d);
            for (int i = 0; i < kPerDevice; ++i) {
                // schedule 0 of every device at 08:00, the rest spread over the day
                int minute = i == 0 ? 8 * 60 : (d * 7 + i * 131) % 1440;
                auto n = timer_node_create(i, EVERYDAY, minute / 60, minute % 60, 1,
                                           R"({"opt":["Pow"],"p":[1]})");
                timer_node_Add(list, std::move(n), mac, false, kPerDevice);
            }
        }
    };
    fill();
    std::printf("bench_schedule: %zu schedules on %d devices, %d rounds\n", timer_app_count(list),
                kDevices, rounds);

    auto timed = [](auto &&f) {
        auto t0 = bench::clk::now();
        f();
        return std::chrono::duration<double, std::milli>(bench::clk::now() - t0).count();
    };

    std::vector<double> idle, due, step, floor;
    for (int r = 0; r < rounds; ++r) {
        wall = local(7, 59, 30);
        mono += 20000;
        idle.push_back(timed([&] { timer_node_refresh(list); }));
    }
    for (int r = 0; r < rounds; ++r) {
        fill();
        wall = local(7, 59, 40);
        mono += 20000;
        timer_node_refresh(list);
        wall = local(8, 0, 0);
        mono += 20000;
        long before = commands;
        due.push_back(timed([&] { timer_node_refresh(list); }));
        if (r == 0) std::printf("  %ld schedules due at 08:00\n", commands - before);
    }
    for (int r = 0; r < rounds; ++r) {
        wall = local(9, 0);
        mono += 20000;
        timer_node_refresh(list);
        wall = local(8, 0, 30);  // an hour back
        mono += 20000;
        step.push_back(timed([&] { timer_node_refresh(list); }));
    }
    // floor: the same number of nodes in lists, one comparison each
    std::list<std::list<time_t>> bare(kDevices, std::list<time_t>(kPerDevice, local(8, 0)));
    volatile long hits = 0;
    for (int r = 0; r < rounds; ++r)
        floor.push_back(timed([&] {
            long h = 0;
            for (const auto &d : bare)
                for (time_t t : d) h += t <= wall;
            hits = hits + h;
        }));

    report("pass, nothing due (the usual pass)", idle);
    report("pass, 1,000 due in one minute", due);
    report("pass after the clock stepped back an hour", step);
    report("floor: bare walk over 5,000 nodes", floor);
    std::printf("goal: under 5 ms a pass\n");
    tavo_clock_set(nullptr, nullptr);
    return 0;
}
