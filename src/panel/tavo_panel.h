// What the front panel (key, LEDs, factory test) needs from the services above it, and the
// factory flags both sides read. The panel stands on the core only: the event bus and the local
// MQTT client reach it through these hooks, which start-up fills. An unset hook makes the caller
// log that its service is not present and report failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

using panel_msg_cb = std::function<void(const char *topic, const char *payload)>;

struct tavo_panel_hooks {
    // One-column event {"cols":[col],"dat":[val]} from the host on `topic` ("/key", "/host").
    std::function<int(const char *topic, const char *col, const char *val)> event_publish;
    // A plaintext event from the host on `topic` (the factory data).
    std::function<int(const char *topic, const std::string &plaintext)> plaintext_publish;
    // A text as it stands on a local MQTT topic.
    std::function<int(const char *topic, const std::string &text)> mqtt_publish;
    // Mapped subscription of `topic` for the local client `clientid`; returns at once, the
    // callback runs on that client's handler thread.
    std::function<int(const char *clientid, const char *topic, panel_msg_cb cb)> subscribe;
    // Opens an event envelope: the first column and its value (a number as decimal text).
    std::function<bool(const char *envelope, std::string &col, std::string &val)> event_open;
    // Subscribes on the Unix-socket event bus; blocks until *stop becomes 1.
    std::function<int(const char *filter, std::function<void(const char *message)> cb,
                      std::atomic<uint8_t> *stop)>
        bus_subscribe;
    // The lighting module's reset broadcast (scene broadcast 253).
    std::function<int()> lumaset_reset_broadcast;
    // The host's default scene handler for a scene id.
    std::function<int(uint32_t scene_id)> default_scene;
};

void tavo_panel_hooks_update(const std::function<void(tavo_panel_hooks &)> &edit);
tavo_panel_hooks tavo_panel_hooks_get();

// Wrappers over the hooks: -1 (and "... not present") when the hook is unset.
int panel_event_publish(const char *topic, const char *col, const char *val);
int panel_mqtt_publish(const char *topic, const std::string &text);
int panel_subscribe(const char *clientid, const char *topic, panel_msg_cb cb);

// Factory mode (entered from the "/host" factory event) and the test-node flag:
// 0 idle, 1 stop requested, 2 test running ("test mode"), 3 end requested.
void factory_mode_enter();
void factory_mode_exit();
bool status_factory_mode();
enum { TEST_NODE_IDLE = 0, TEST_NODE_STOP = 1, TEST_NODE_RUNNING = 2, TEST_NODE_END = 3 };
extern std::atomic<int> flag_test_node;
// A factory exit was asked for ("/host" factory exit); taken by the test node.
extern std::atomic<bool> factory_exit_requested;
inline bool panel_test_mode() {
    return flag_test_node.load() == TEST_NODE_RUNNING;
}

// One second of the panel's waits: 10 ms when TAVO_TEST_FAST_SLEEP=1 (test suites only).
std::chrono::milliseconds panel_second();
