// The configuration key: an input thread that reads key events from the input device, and a key
// thread that runs the 10-ms state machine (clicks, long press) and its handler.
//
// The key thread sleeps until the next key event or the next tick at which the machine can act
// (the end of a burst, the 10-s hold), and then catches up the ticks in between: the outcome is
// the same as ticking every 10 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

enum key_state_t {
    KEY_IDLE = 0,
    KEY_READY_PRESS = 1,
    KEY_PRESS = 2,
    KEY_READY_RELEASE = 3,
    KEY_RELEASE = 4,
};
enum key_eleLevel_t { KEY_LEVEL_LOW = 0, KEY_LEVEL_HIGH = 1 };

inline constexpr int KEY_CODE = 240;
inline constexpr const char *KEY_DEVICE_PATH = "/dev/input/event0";
inline constexpr const char *KEY_TEST_CONFIG = "/data/homeassistant/data/test.config";
inline constexpr const char *KEY_OPER_LOG = "/data/homeassistant/data/system_oper.log";
// state_keep_times stops here instead of overflowing after months in KEY_IDLE.
inline constexpr int KEY_KEEP_MAX = 1 << 30;

struct key_class {
    std::string keyname = "configurationKey";
    key_state_t state = KEY_IDLE;
    int touch_continue_count = 0;
    int state_keep_times = 0;
    std::string keyvalue_path = KEY_DEVICE_PATH;
    int fd = -1;
    std::string check_cmd;
    void (*key_handle_func)(key_class *) = nullptr;
    std::atomic<int> eleLevel{KEY_LEVEL_LOW};
    int code = KEY_CODE;
};

// Key flags.
extern std::atomic<bool> f_key_ctrl_lock;
extern std::atomic<bool> f_ready_restore;
extern std::atomic<bool> f_ready_backup;
extern std::atomic<bool> waiting_release;

// Starts the input and key threads and subscribes as "key_server" to "/host". 0 or -1.
int server_key();

// One tick: the state update, then the handler.
void key_state_update(key_class *key);
void configuration_key_handler(key_class *key);
// Ticks ahead in which the machine only counts (with the level unchanged); -1 for never.
int64_t key_quiet_ticks(const key_class *key);
// Runs `n` ticks, skipping the counting-only stretches in one step.
void key_advance(key_class *key, int64_t n);

// The key-side subscription handler: one "/host" event.
void key_host_event_handle(const std::string &col, const std::string &val);

// Key publications.
int enter_pair_net_state();
int enter_restore_state();
int enter_ready_restore_state();
int enter_backup_state();
int enter_ready_backup_state();
int exit_backup_state();
int exit_restore_state();
int exit_ready_restore_state();
int exit_ready_backup_state();
int even_enter_reset();
int even_reset_done();

// Factory reset: announce it, show it, wait 5 s, remove the data and clear the parameter store.
void factory_reset();

// ---- seams for tests and tools

// The process's key record.
key_class &configuration_key();
// Resets the key record and the flags.
void key_test_reset();
// One input_event record as the input thread sees it: a level change for EV_KEY / code 240.
// Returns true when it changed the level. `at` is when it happened.
bool key_input_event(uint16_t type, uint16_t code, int32_t value,
                     std::chrono::steady_clock::time_point at);
