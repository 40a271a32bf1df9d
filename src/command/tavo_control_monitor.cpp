// The bus health monitor and the device self-check.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bus/tavo_event_pub.h"
#include "command/tavo_control_internal.h"
#include "command/tavo_handle_control.h"
#include "command/tavo_handle_internal.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"

using namespace tavo_handle_detail;
using namespace tavo_control_detail;

// ---------------------------------------------------------------- bus health monitor

namespace {

// Device and offline totals for one bus, gathered in a single pass.
struct bus_count {
    int devices = 0, offline = 0;
};

// "unpair" when the linking list holds a device the list does not.
bool has_unpaired(tavo_subdev_info_list *linking) {
    // A null list counts as having no unpaired device. Each MAC of a snapshot is looked up among
    // the host's sub-devices; the first miss returns true.
    if (!linking) return false;
    for (const auto &e : product_subdev_info_list_snapshot(linking))
        if (!product_get_subdev_form_host(e.mac)) return true;
    return false;
}

// Unpaired outranks everything, then no devices means idle. Otherwise the bus is normal while any
// device is online. Example: 3 devices with 2 offline is normal; 3 with 3 offline is fault.
int state_of(const bus_count &c, bool unpaired) {
    if (unpaired) return BUS_STATE_UNPAIR;
    if (c.devices == 0) return BUS_STATE_IDLE;
    return c.offline < c.devices ? BUS_STATE_NORMAL : BUS_STATE_FAULT;
}

// A fault must be seen on two passes in a row before it is published. The first sets fault_seen
// and returns, and any other state clears it. Example: passes normal, fault, fault publish fault
// at the third pass, about 10 s after the first. Other states are published only when they differ
// from last.
void apply(const char *name, const char *bus, int now, int &last, bool &fault_seen) {
    if (now == BUS_STATE_FAULT && !fault_seen) {
        fault_seen = true;
        TAVO_LOGI("%s bus fault need to confirm again!", bus);
        return;
    }
    if (now != BUS_STATE_FAULT) fault_seen = false;
    if (now == last) return;
    event_host_publish(name, bus_state_name(now), 0);
    last = now;
}

// g_mon_stop is read and written only under g_mon_mu; the thread waits on g_mon_cv so a stop ends
// a wait at once.
std::mutex g_mon_mu;
std::condition_variable g_mon_cv;
bool g_mon_stop = false;
std::thread g_mon_thread;

}  // namespace

// Returns "" for any state outside 0..3.
const char *bus_state_name(int state) {
    static const char *const names[] = {"idle", "normal", "unpair", "fault"};
    return state >= 0 && state <= 3 ? names[state] : "";
}

// CAN devices count toward the can bus, and 485 and MJ gateway devices toward the 485 bus; other
// types are skipped. Each record's mutex is held while its type and online flag are read.
void local_device_monitor_pass(local_device_monitor_state &state) {
    bus_count can, d485;
    for (const auto &rec : product_devlist_snapshot()) {
        if (!rec) continue;
        std::lock_guard lk(rec->mtx);
        bus_count *c = rec->dev_type == DEV_TYPE_CAN ? &can
                       : (rec->dev_type == DEV_TYPE_485 || rec->dev_type == DEV_TYPE_MJGATEWAY)
                           ? &d485
                           : nullptr;
        if (!c) continue;
        ++c->devices;
        if (rec->online == 0) ++c->offline;
    }
    // The linking list pointers are taken under the device-list lock; their snapshots are taken
    // after it is released.
    tavo_subdev_info_list *can_link, *link485;
    {
        auto lk = product_devlist_lock();
        tavo_host_info_t *host = product_get_host_list();
        can_link = host->list_can_linking.get();
        link485 = host->list_485_linking.get();
    }
    const int can_now = state_of(can, has_unpaired(can_link));
    const int now485 = state_of(d485, has_unpaired(link485));
    apply("cannet", "can", can_now, state.can, state.can_fault_seen);
    apply("485net", "485", now485, state.bus485, state.fault485_seen);
    // The counts are said when they change, not at every pass (this thread is the only caller).
    static std::array<int, 6> said{-1, -1, -1, -1, -1, -1};
    const std::array<int, 6> counts{can.devices,  can.offline,  can_now,
                                    d485.devices, d485.offline, now485};
    if (counts == said) return;
    said = counts;
    TAVO_LOGI("canCnt:%d ;  offcanCnt:%d ; status :%d", can.devices, can.offline, can_now);
    TAVO_LOGI("485Cnt:%d ;  off485Cnt:%d ;   status:%d;", d485.devices, d485.offline, now485);
}

// Starts the monitor once; it returns 0 without a second thread when one is joinable. The thread
// first publishes idle for both buses and sets its state to match, so only later changes are
// published. It then waits 3 s and runs a pass every 10 s. The lock is released during a pass so a
// stop can set its flag meanwhile.
int local_device_monitor_thread() {
    std::lock_guard lk(g_mon_mu);
    if (g_mon_thread.joinable()) return 0;
    g_mon_stop = false;
    return tavo_thread_start(g_mon_thread, "local_device_monitor", [] {
        local_device_monitor_state state;
        event_host_publish("cannet", "idle", 0);
        event_host_publish("485net", "idle", 0);
        state.can = state.bus485 = BUS_STATE_IDLE;
        std::unique_lock lk(g_mon_mu);
        if (g_mon_cv.wait_for(lk, std::chrono::seconds(3), [] { return g_mon_stop; })) return;
        while (true) {
            lk.unlock();
            local_device_monitor_pass(state);
            lk.lock();
            if (g_mon_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_mon_stop; })) return;
        }
    });
}

// The thread object is moved out under the lock and joined with the lock released, since the
// thread needs the lock to see the stop flag. g_mon_stop stays true until the next start resets
// it.
void local_device_monitor_stop() {
    std::unique_lock lk(g_mon_mu);
    g_mon_stop = true;
    g_mon_cv.notify_all();
    if (!g_mon_thread.joinable()) return;
    std::thread t = std::move(g_mon_thread);
    lk.unlock();
    t.join();
}

// ---------------------------------------------------------------- device self-check

namespace {

// A check runs idle, then off, then on, then idle. Start broadcasts scene 2 and enters off. The
// first timer expiry broadcasts scene 1, re-arms and enters on. The second expiry publishes the
// end report and returns to idle.
constexpr int kPhaseIdle = -1, kPhaseOff = 2, kPhaseOn = 1;

std::mutex g_chk_mu;
std::condition_variable g_chk_cv;
int g_phase = kPhaseIdle;
bool g_fired = false;
bool g_chk_stop = false;
std::string g_request_id;
int g_chk_timer = -1;
std::thread g_chk_thread;

// Kind 0 is published when a check starts and kind 1 when it ends; returns -1 when no hook is
// installed.
int fail_dev_publish(int kind, const std::string &id) {
    auto fn = control_hooks().fail_dev_publish;
    if (!fn) {
        absent("device check publication");
        return -1;
    }
    return fn(kind, id.c_str());
}

// Caller holds g_chk_mu.
void timer_arm_locked(long delay) {
    // An existing timer that is still active is reused with the new delay. Otherwise a one-shot
    // timer is created, whose callback only sets g_fired under g_chk_mu and wakes the worker.
    if (g_chk_timer >= 0 && tavo_timer_get_state(g_chk_timer) > 0) {
        TAVO_LOGI("t_dev_checking start!");
        tavo_timer_change(g_chk_timer, delay);
        return;
    }
    TAVO_LOGI("t_dev_checking_cb delay [%ld] ms times", delay);
    g_chk_timer = tavo_timer_create(
        "t_dev_checking",
        [] {
            std::lock_guard lk(g_chk_mu);
            g_fired = true;
            g_chk_cv.notify_all();
        },
        delay, TAVO_TIMER_ONESHOT);
    if (g_chk_timer < 0) TAVO_LOGW("t_dev_checking timer create fail!");
}

// Reports only whether a device of the type exists, as 0 or 1, not how many.
int devices_of(dev_type_t type) {
    int start = 0;
    return product_get_dev_by_type(type, &start) ? 1 : 0;
}

}  // namespace

// Allows 600 ms per device, held between 20 s and 60 s, then halves it for each of the two phases.
// Example: 10 devices give 6000, raised to 20000, so 10000 ms; 200 devices give 120000, cut to
// 60000, so 30000 ms. Negative counts are treated as zero.
long dev_checking_delay_ms(int devices) {
    long all = 600L * (devices < 0 ? 0 : devices);
    if (all < 20000) all = 20000;
    if (all > 60000) all = 60000;
    return all / 2;
}

int dev_checking_phase() {
    std::lock_guard lk(g_chk_mu);
    return g_phase;
}

// Phase and request id are copied under the lock and the work is done without it.
void dev_checking_phase_run() {
    int phase;
    std::string id;
    {
        std::lock_guard lk(g_chk_mu);
        phase = g_phase;
        id = g_request_id;
    }
    TAVO_LOGI("scene_id_default is %d", phase);
    if (phase == kPhaseIdle) return;
    tavo_host_status_upload_mqtt();
    if (phase == kPhaseOff) {
        TAVO_LOGI("scene  is DEFAULT_SCENE_OFF");
        tavo_lumaset_scene_broadcast(1);
        std::lock_guard lk(g_chk_mu);
        // Rechecked after the broadcast because oper 0 or dev_checking_stop may have reset the
        // phase; then no timer is armed.
        if (g_phase != kPhaseOff) return;  // stopped meanwhile
        timer_arm_locked(
            dev_checking_delay_ms(static_cast<int>(product_devlist_snapshot().size())));
        g_phase = kPhaseOn;
        return;
    }
    fail_dev_publish(1, id);
    {
        std::lock_guard lk(g_chk_mu);
        g_phase = kPhaseIdle;
    }
    post_event(TAVO_EVENT_CONNECT_STATUS);
}

// Refuses a request whose "t" is not DevCheck. A missing "oper" is accepted with no effect. oper 0
// ends a running check and stops its timer. Any other oper starts a check only from idle; a check
// already running is ignored with 0. A missing requestId becomes "error".
int tavo_dev_checking_handle(const cJSON *devChk) {
    if (!devChk) {
        TAVO_LOGW("devChk_json is null!");
        TAVO_LOGW("%s", "");
        return -1;
    }
    const char *t = text_of(member(devChk, "t"));
    if (!t || strcmp(t, "DevCheck") != 0) {
        TAVO_LOGW("t value isn't DevCheck");
        TAVO_LOGW("%s", "");
        return -1;
    }
    const cJSON *oper = member(devChk, "oper");
    if (!oper) return 0;
    if (cJSON_IsNumber(oper) && oper->valueint == 0) {
        std::lock_guard lk(g_chk_mu);
        g_phase = kPhaseIdle;
        if (g_chk_timer >= 0) tavo_timer_stop(g_chk_timer);
        TAVO_LOGI("exit the self checking !!!");
        return 0;
    }
    std::string id;
    {
        std::lock_guard lk(g_chk_mu);
        if (g_phase != kPhaseIdle) {
            TAVO_LOGI("Device checking now.Repeate enter  ,ignore!!!");
            return 0;
        }
        const char *req = text_of(member(devChk, "requestId"));
        if (!req) TAVO_LOGW("jreqid is null or type error");
        g_request_id = req ? req : "error";
        id = g_request_id;
        g_phase = kPhaseOff;
    }
    fail_dev_publish(0, id);
    tavo_lumaset_scene_broadcast(2);
    // Online status checks are published only for the bus types that have at least one device.
    for (dev_type_t type : {DEV_TYPE_CAN, DEV_TYPE_485, DEV_TYPE_LUMASET})
        if (devices_of(type)) uds_subdev_status_check_publish(type, "online", "0");

    std::lock_guard lk(g_chk_mu);
    if (!g_chk_thread.joinable()) {
        g_chk_stop = false;
        // The worker is started once and outlives each check until dev_checking_stop. It polls
        // every second for g_fired, runs a phase without the lock, then pauses 5 s. An expiry
        // during the pause is kept in g_fired and handled afterwards.
        tavo_thread_start(g_chk_thread, "dev_checking_oper_thread", [] {
            std::unique_lock lk(g_chk_mu);
            while (!g_chk_stop) {
                g_chk_cv.wait_for(lk, std::chrono::seconds(1),
                                  [] { return g_fired || g_chk_stop; });
                if (g_chk_stop) return;
                if (!g_fired) continue;
                g_fired = false;
                lk.unlock();
                dev_checking_phase_run();
                lk.lock();
                g_chk_cv.wait_for(lk, std::chrono::seconds(5), [] { return g_chk_stop; });
            }
        });
    }
    // Armed only if no oper 0 reset the phase while the lock was released above.
    if (g_phase == kPhaseOff)
        timer_arm_locked(
            dev_checking_delay_ms(static_cast<int>(product_devlist_snapshot().size())));
    return 0;
}

// Deletes the timer, clears any pending expiry and joins the worker with the lock released, since
// the worker needs the lock to see g_chk_stop.
void dev_checking_stop() {
    std::unique_lock lk(g_chk_mu);
    g_chk_stop = true;
    g_phase = kPhaseIdle;
    g_fired = false;
    if (g_chk_timer >= 0) tavo_timer_delete(&g_chk_timer);
    g_chk_cv.notify_all();
    if (!g_chk_thread.joinable()) return;
    std::thread th = std::move(g_chk_thread);
    lk.unlock();
    th.join();
}
