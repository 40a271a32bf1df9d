/*
 * Holds the one hook table behind g_hooks_mu and the factory flags as atomics. Callers get a copy
 * of the table, so a hook runs without the mutex held, and a later update does not change a call
 * already under way.
 */
#include "tavo_panel.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/tavo_log.h"

std::atomic<int> flag_test_node{TEST_NODE_IDLE};
std::atomic<bool> factory_exit_requested{false};

namespace {
std::mutex g_hooks_mu;
tavo_panel_hooks g_hooks;
std::atomic<bool> g_factory_mode{false};
}  // namespace

// edit runs while g_hooks_mu is held, so it must not call tavo_panel_hooks_get or
// tavo_panel_hooks_update, which lock the same non-recursive mutex.
void tavo_panel_hooks_update(const std::function<void(tavo_panel_hooks &)> &edit) {
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

tavo_panel_hooks tavo_panel_hooks_get() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

int panel_event_publish(const char *topic, const char *col, const char *val) {
    auto h = tavo_panel_hooks_get().event_publish;
    if (!h) {
        TAVO_LOGI("event publication not present: %s %s=%s not sent", topic, col, val);
        return -1;
    }
    return h(topic, col, val);
}

int panel_mqtt_publish(const char *topic, const std::string &text) {
    auto h = tavo_panel_hooks_get().mqtt_publish;
    if (!h) {
        TAVO_LOGI("local mqtt not present: %s not sent", topic);
        return -1;
    }
    return h(topic, text);
}

int panel_subscribe(const char *clientid, const char *topic, panel_msg_cb cb) {
    auto h = tavo_panel_hooks_get().subscribe;
    if (!h) {
        TAVO_LOGI("local mqtt not present: %s not subscribed to %s", clientid, topic);
        return -1;
    }
    return h(clientid, topic, std::move(cb));
}

void factory_mode_enter() {
    g_factory_mode = true;
}

void factory_mode_exit() {
    g_factory_mode = false;
}

bool status_factory_mode() {
    return g_factory_mode;
}

std::chrono::milliseconds panel_second() {
    const char *fast = std::getenv("TAVO_TEST_FAST_SLEEP");
    // Only the exact value "1" shortens the second; any other value, or an unset variable, gives
    // 1000 ms.
    return std::chrono::milliseconds(fast && std::strcmp(fast, "1") == 0 ? 10 : 1000);
}
