// The five status LEDs: per-LED priority queues of host states, the pattern each state shows,
// and the 10-ms tick that steps the patterns.
//
// Ticks are counted on a clock (steady time / 10 ms, or the test's clock), and the LED thread
// sleeps until the next tick that changes something (a phase end, a queue change) instead of
// waking every 10 ms. Every change from another thread first brings the LEDs up to the current
// tick, so the result equals ticking every 10 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum led_index_t { LED_SYS = 0, LED_CORE = 1, LED_CAN = 2, LED_485 = 3, LED_NET = 4 };
inline constexpr int LED_COUNT = 5;
enum led_state_t { LED_OFF = 0, LED_ON = 1 };
enum led_ctrl_t {
    LED_CLOSE = 0,
    LED_OPEN = 1,
    LED_BLINK_SINGLE = 2,
    LED_BLINK_LOOP = 3,
    LED_BLINK_TIMES = 4,
};

enum led_host_state_t {
    HOST_POWEROFF = 0,
    HOST_SYS_START = 1,
    HOST_STARTING = 2,
    HOST_STARTED = 3,
    HOST_RESETING = 4,
    HOST_PAIRING = 5,
    HOST_RESTORE_COMFIRM = 6,
    HOST_BACKUP_COMFIRM = 7,
    HOST_RESTORING = 8,
    HOST_BACKUPING = 9,
    HOST_UNPAIR = 10,
    HOST_RESTORE_SUCCESS = 11,
    HOST_BACKUP_SUCCESS = 12,
    HOST_RESTORE_FAIL = 13,
    HOST_BACKUP_FAIL = 14,
    HOST_ABNORMAL_SYSTEM = 15,
    HOST_ABNORMAL_NET = 16,
    HOST_ABNORMAL_CAN = 17,
    HOST_ABNORMAL_485 = 18,
    HOST_NORMAL = 19,
    HOST_FACTORY_ENTER = 20,
    HOST_FACTORY_MODE = 21,
    HOST_RESTORE_EXIT = 22,
    HOST_BACKUP_EXIT = 23,
    HOST_CAN_UNPAIR = 24,
    HOST_485_UNPAIR = 25,
    HOST_CAN_NORMAL = 26,
    HOST_485_NORMAL = 27,
    HOST_NET_NORMAL = 28,
    HOST_CAN_IDLE = 29,
    HOST_485_IDLE = 30,
    HOST_EMPTY = 32,
};

enum handle_t {
    HABDLE_IDLE = 0,
    HANDLE_WAIT = 1,
    HANDLE_NOW = 2,
    HANDLE_BLOCK = 3,
    HANDLE_DONE = 4
};

inline constexpr int LED_PRIORITY_LEVELS = 7;
inline constexpr int LED_QUEUE_MAX = 31;

struct status_event_item_t {
    led_host_state_t type = HOST_EMPTY;
    handle_t status = HABDLE_IDLE;
};

struct priority_queue {
    status_event_item_t items[LED_QUEUE_MAX];
    int event_counts = 0;
};

struct led_events_t {
    priority_queue queues[LED_PRIORITY_LEVELS];
    int running_level = -1;  // the level whose head ran last, -1 none
};

struct led_class_t {
    led_state_t state = LED_OFF;
    led_ctrl_t control = LED_CLOSE;
    int period = 0;
    int on_period = 0;
    int off_period = 0;
    int keeping = 0;  // saturates instead of wrapping
    int blink_times = 0;
    std::function<void()> cb;
    int fd = -1;
    std::string path;
};

// The brightness files, in LED order.
extern const char *const LED_PATHS[LED_COUNT];

// Priority level of a state (0 highest), -1 for a state above 30.
int led_state_level(int state);

// ---- start-up and the LED thread

// Opens the five files, starts the LED thread, queues the start-up states and subscribes as
// "leds_server" to "/key" and "/host". 0 (a file that will not open is logged and skipped).
int server_leds();
// Called when every service runs: resolve HOST_STARTING and add HOST_NORMAL on all LEDs.
void host_led_started_api();
void host_led_reset_api();
void host_led_factory_enter_api();
void host_led_factory_exit_api();
void host_backup_fail_interrupt_api();
void host_restore_fail_interrupt_api();
// While set, starting a pattern does nothing.
void host_led_lock_set(bool locked);
// Automatic pairing: when armed, HOST_UNPAIR starts pairing instead of showing its pattern.
void host_led_auto_pairing_arm(bool armed);

// ---- queues (under the LED's lock); 0 or -1

int led_events_queue_add(int led, int state);
int led_events_queue_rm(int led, int state);
int led_events_queue_resolve(int led, int state);
// Index of `state` in its queue on `led`, or -1.
int led_events_get(int led, int state);
// The same on every LED.
void led_events_queue_add_all(int state);
void led_events_queue_resolve_all(int state);

// ---- direct control (the factory test drives the LEDs itself)

// `times` -1 blinks for ever, n > 0 gives n on-phases then closes and calls `cb`.
int led_set_blink(int led, int on_ticks, int off_ticks, int times, std::function<void()> cb);
int led_open(int led);
int led_close(int led);

// The LED side's subscription handler: one event of "/key" or "/host".
void leds_event_handle(const char *topic, const std::string &col, const std::string &val);

// ---- seams for tests and tools

// Replaces the file writes and the tick clock, and clears every LED and queue. `writer` gets
// (led, value, tick) for each write: a write between ticks counts as the next tick's. `clock`
// returns the current tick. No thread is started.
void leds_test_reset(std::function<void(int led, int value, int64_t tick)> writer,
                     std::function<int64_t()> clock);
// Brings the LEDs up to the clock's current tick.
void leds_sync();
// A copy of one LED's record and of its queues.
led_class_t leds_snapshot(int led);
led_events_t leds_queue_snapshot(int led);
// Ticks from the last processed tick until the next one that changes something; -1 for never.
int64_t leds_quiet_ticks();
