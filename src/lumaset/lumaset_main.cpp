// The subsystem's threads, its start, the device-table refresh and the incoming-event list.
#include "lumaset_main.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "device/tavo_devlist.h"
#include "kwobleparser.h"
#include "lumaset_log.h"
#include "lumaset_recv.h"
#include "mqtt/local_mqtt_event.h"

namespace {

// Raised by the refresh paths and cleared by lumaset_online_change_send. Any number of raises
// between two sends produce one online-change event.
std::atomic<bool> g_online_flag{false};

std::mutex g_events_mu;
// Topic and payload pairs from the local subscription, limited to LU_EVENT_LIST_MAX entries.
// main_thread takes them out in arrival order.
std::deque<std::pair<std::string, std::string>> g_events;
std::condition_variable g_events_cv;

void absent(const char *what) {
    LU_LOG("%s not present", what);
}

// The network key into the mesh library; false (W line) for a key that is not 8 hex digits.
bool key_init() {
    const char *text = product_get_Gnetkey();
    LU_LOG("[lu_key]%s", text ? text : "");
    uint8_t key[4];
    // The key must be exactly 8 characters and convert to 4 bytes. Otherwise lumaset_variable_init
    // is not called, and the refresh goes on with whatever key the library already holds.
    if (!text || strlen(text) != 8 || !StringToHex(text, 8, key, 4)) {
        TAVO_LOGW("network key is not 8 hex digits: mesh library keeps its key");
        return false;
    }
    lumaset_variable_init(key, 0);
    return true;
}

void new_devices_query(const char *func) {
    auto h = lumaset_hooks_get();
    int n = 0;
    if (h.new_device_query)
        n = h.new_device_query();
    else
        absent("new-device status query");
    LU_LOG("%s sapp_new_device_list: %d", func, n);
}

// One device-table row from a lumaset entry of the device list.
host_lumaset_devcie_info_t row_of(const tavo_subdev_ptr &dev, bool online_from_list) {
    host_lumaset_devcie_info_t r;
    std::lock_guard lk(dev->mtx);
    r.addr = dev->macId;
    snprintf(r.mac, sizeof r.mac, "%.12s", dev->mac);
    r.gid = uint8_t(dev->roomId);
    snprintf(r.mid, sizeof r.mid, "%.8s", dev->mid);
    // A full refresh copies the list's online value. A single refresh always writes 1.
    r.online = online_from_list ? dev->online : 1;
    snprintf(r.status, sizeof r.status, "0");
    r.rowid = -1;
    return r;
}

void print_row(const char *kind, const host_lumaset_devcie_info_t &r) {
    LU_LOG("refresh %sdevice addr     = %d", kind, r.addr);
    LU_LOG("refresh %sdevice mac      = %s", kind, r.mac);
    LU_LOG("refresh %sdevice gid      = %d", kind, r.gid);
    LU_LOG("refresh %sdevice mid      = %s", kind, r.mid);
    LU_LOG("refresh %sdevice online   = %d", kind, r.online);
}

void handle_thread() {
    for (;;) {
        bool full = false, single = false;
        // Each fired flag is read and cleared inside the edit, so each firing is handled once. The
        // refresh work itself runs after the edit returns.
        lumaset_tm_1s_edit([&](tm_1s_t &t) {
            if (t.Sublist_Refresh_Time & LU_TIMER_FIRED) {
                t.Sublist_Refresh_Time = 0;
                full = true;
            }
            if (t.Sublist_Single_Refresh_Time & LU_TIMER_FIRED) {
                t.Sublist_Single_Refresh_Time = 0;
                single = true;
            }
        });
        if (full) {
            lumaset_refresh_sublist();
            // A full refresh raises the online flag and sends it at once, so every full refresh
            // ends with an online-change event when that hook is set.
            lumaset_online_flag_raise();
            lumaset_online_change_send();
        }
        if (single) lumaset_single_refresh_sublist();
        if (auto q = lumaset_hooks_get().query_cycle) q();
        // without a port the messages wait for it rather than being spent on nothing
        if (lumaset_uart_fd_get() > 0) lumaset_msg_queue_check();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void check_thread() {
    for (;;) {
        lumaset_event_timeout_handle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::mutex g_port_mu;
bool g_port_threads = false;
bool g_port_absent_logged = false;

// Reached only once, guarded by g_port_threads under g_port_mu. The timer calls lumaset_timer_cb
// every 100 (in tavo_timer_create's units) until the process ends. The worker threads are detached
// and never stopped.
void start_port_threads() {
    if (tavo_timer_create("lumaset_time", std::function<void()>(lumaset_timer_cb), 100,
                          TAVO_TIMER_PERIODIC) < 0)
        TAVO_LOGW("lumaset_time timer not created: the link is not paced");
    if (tavo_pthread_create_detach(nullptr, nullptr, handle_thread, "lumaset_handle") != 0)
        LU_ERR("create failed");
    lumaset_recv_thread_create();  // logs its own failure
    if (tavo_pthread_create_detach(nullptr, nullptr, check_thread, "lumaset_check") != 0)
        LU_ERR("lumaset_check_id create failed");
    lumaset_log_thread_create();
}

// Opens the module's port when it is there and not open yet. The module starts over (AT+TYPE)
// on every opening: it may have been reset while its port was gone. The threads that serve the
// port are started with its first opening and keep running when it goes away.
void port_try_open() {
    std::lock_guard lk(g_port_mu);
    // A descriptor above 0 counts as open, so port_thread's retries do nothing while the port is
    // up. A descriptor of 0 is treated as not open.
    if (lumaset_uart_fd_get() > 0) return;
    const std::string path = tavo_path(LU_UART_PATH);
    int fd = uart_open(path.c_str(), 38400, 8, 1, 'n');
    if (fd <= 0) {
        // The warning appears once per absence. It is logged again only after a successful open
        // has reset the flag and the port is lost again.
        if (!g_port_absent_logged)
            TAVO_LOGW(
                "lighting module port %s not opened: no frames are sent or received until "
                "it appears",
                path.c_str());
        g_port_absent_logged = true;
        return;
    }
    g_port_absent_logged = false;
    lumaset_uart_fd_set(fd);
    LU_LOG("open /dev/ttyO2 success!");
    TAVO_LOGI("lighting module port %s open", path.c_str());
    at_type_msg_add_queue();
    if (!g_port_threads) {
        g_port_threads = true;
        start_port_threads();
    }
}

void port_thread() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Tries to open the port again once a second. This is how the port comes back after
        // lumaset_port_lost closes it.
        port_try_open();
    }
}

void main_thread() {
    LU_LOG("host mac %s, home mac %s", product_get_host_mac_str(), product_get_mac_str());
    lumaset_sql_tables_create();
    port_try_open();
    if (tavo_pthread_create_detach(nullptr, nullptr, port_thread, "lumaset_port") != 0)
        LU_ERR("lumaset_port create failed");
    for (;;) {
        std::optional<std::pair<std::string, std::string>> ev;
        {
            // woken by each arrival: a control waits for no poll period
            std::unique_lock lk(g_events_mu);
            // The predicate covers spurious wakeups. The event is popped under the lock and
            // dispatched after the lock is released, so a slow dispatch does not block
            // lumaset_event_list_add.
            g_events_cv.wait(lk, [] { return !g_events.empty(); });
            ev = std::move(g_events.front());
            g_events.pop_front();
        }
        if (auto d = lumaset_hooks_get().event_dispatch)
            d(ev->first, ev->second);
        else
            absent("lumaset event dispatch");
    }
}

}  // namespace

void lumaset_port_lost(int fd) {
    std::lock_guard lk(g_port_mu);
    // Holds g_port_mu so a close cannot interleave with port_try_open. Nothing is logged when
    // lumaset_uart_close returns false.
    if (!lumaset_uart_close(fd)) return;
    TAVO_LOGW("lighting module port closed (the module went away): opened again when it appears");
}

// ---- refresh

void lumaset_refresh_sublist() {
    key_init();
    std::vector<host_lumaset_devcie_info_t> rows;
    auto devs = product_devlist_snapshot();
    // An empty device-list snapshot leaves the table as it is. The new-device query still runs.
    if (!devs.empty()) {
        for (const auto &d : devs) {
            bool lumaset;
            {
                std::lock_guard lk(d->mtx);
                lumaset = d->dev_type == DEV_TYPE_LUMASET;
            }
            if (!lumaset) continue;
            rows.push_back(row_of(d, true));
            print_row("", rows.back());
        }
        // The table is replaced as a whole by the rows collected. A list that holds no lumaset
        // devices therefore leaves the table empty.
        if (!lumaset_info_sql_table_replace(LU_INFO_DB, LU_INFO_TABLE, rows))
            TAVO_LOGW("device table not refreshed: it keeps its old rows");
    }
    new_devices_query(__func__);
}

void lumaset_single_refresh_sublist() {
    key_init();
    for (const auto &d : product_devlist_snapshot()) {
        bool lumaset;
        {
            std::lock_guard lk(d->mtx);
            lumaset = d->dev_type == DEV_TYPE_LUMASET;
        }
        if (!lumaset) continue;
        auto r = row_of(d, false);
        print_row("single ", r);
        // When a row update fails, the database file is deleted and recreated, and a full refresh
        // is scheduled. The new-device query and the online flag are skipped on this pass.
        if (!lumaset_info_sql_table_single_update(LU_INFO_DB, LU_INFO_TABLE, &r)) {
            lumaset_db_file_remove(LU_INFO_DB);
            lumaset_info_sql_table_create(LU_INFO_DB, LU_INFO_TABLE);
            lumaset_all_refresh_list();
            return;
        }
    }
    new_devices_query(__func__);
    lumaset_online_flag_raise();
}

void lumaset_all_refresh_list() {
    // Writes a new value into the full-refresh timer word. handle_thread runs the refresh once
    // LU_TIMER_FIRED is set in that word. lumaset_refresh_list does the same for the single
    // refresh.
    lumaset_tm_1s_edit([](tm_1s_t &t) { t.Sublist_Refresh_Time = 0x4002; });
}

void lumaset_refresh_list() {
    lumaset_tm_1s_edit([](tm_1s_t &t) { t.Sublist_Single_Refresh_Time = 0x4002; });
}

void lumaset_online_flag_raise() {
    g_online_flag = true;
}

void lumaset_online_change_send() {
    // exchange reads and clears the flag in one step, so two callers cannot both send for the same
    // raise.
    if (!g_online_flag.exchange(false)) return;
    if (auto f = lumaset_hooks_get().online_change)
        f();
    else
        absent("online change event");
}

// ---- incoming events

int lumaset_event_list_add(const char *topic, const char *payload) {
    if (!topic) {
        LU_LOG("lumaset topic is null!");
        return -1;
    }
    std::lock_guard lk(g_events_mu);
    // When the queue is full the event is dropped and -1 returned. A null payload is stored as an
    // empty string, while a null topic is refused earlier.
    if (g_events.size() >= LU_EVENT_LIST_MAX) {
        TAVO_LOGW("lumaset event list full: message on %s dropped", topic);
        return -1;
    }
    g_events.emplace_back(topic, payload ? payload : "");
    // Wakes main_thread, which blocks until the queue holds at least one event.
    g_events_cv.notify_one();
    return 0;
}

size_t lumaset_event_list_size() {
    std::lock_guard lk(g_events_mu);
    return g_events.size();
}

const std::vector<std::string> &lumaset_topics() {
    // Built once on first call. The reference stays valid for the life of the program.
    static const std::vector<std::string> t = {
        "/jsonRequest/#",  "deletedev8app/#", "/key",           "/host",           "scene/set/#",
        "scene/deleteb/#", "scene/bind/#",    "scene/unbind/#", "scene/broadcast", "/parameter",
        "/scene/lock2",    "lumaset/check",   "device/bind"};
    return t;
}

// ---- start

int lumaset_thread_main_init() {
    // Returns 0 only when the main thread cannot be started. A failed subscription thread still
    // returns 1.
    if (tavo_pthread_create_detach(nullptr, nullptr, main_thread, "lumaset_main") != 0) {
        LU_ERR("lumaset_main create failed");
        return 0;
    }
    std::thread sub;
    if (tavo_thread_start(sub, "lumaset_sub", [] {
            local_sub_topic_3("lumaset_123", lumaset_topics(),
                              [](const char *topic, const char *payload) {
                                  lumaset_event_list_add(topic, payload);
                              });
        }) != 0) {
        LU_ERR("lumaset_sub_func create failed");
        return 1;
    }
    // Blocks the caller for as long as local_sub_topic_3 runs in the subscription thread.
    sub.join();
    return 1;
}
