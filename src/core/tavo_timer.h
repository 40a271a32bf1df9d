// The basic timers: 50 named slots driven by a 100-ms tick on a dedicated thread. Callbacks run
// on the tick thread, one after the other in slot order, outside the table lock, so a callback may
// create, start, stop, change or delete timers (its own included).
#pragma once

#include <cstdint>
#include <functional>

inline constexpr int TAVO_TIMER_MAX = 50;
inline constexpr long TAVO_TIMER_TICK_MS = 100;
inline constexpr size_t TAVO_TIMER_NAME_MAX = 31;

typedef unsigned long tavo_ticktype_t;
typedef void (*tavo_timer_cb_t)(void *ctx);

// `flag` of tavo_timer_create: 1 periodic, anything else one-shot.
inline constexpr uint8_t TAVO_TIMER_PERIODIC = 1;
inline constexpr uint8_t TAVO_TIMER_ONESHOT = 0;

// `state` of a slot.
inline constexpr int TAVO_TIMER_FREE = 0;
inline constexpr int TAVO_TIMER_RUNNING = 1;
inline constexpr int TAVO_TIMER_STOPPED = 2;

// Starts the tick thread, refreshes the log time cache and creates the periodic "second_timer"
// that refreshes it every second. 0, or -1 when the tick already runs or cannot start.
int tavo_timer_init();
// Stops the tick thread (waiting for a running callback to return) and frees every slot. Not
// used by the daemon in the field; tests and orderly shutdowns call it. Must not be called from
// a timer callback.
void tavo_timer_deinit();
// Blocks the caller until tavo_timer_deinit() (for ever in the field): where main parks.
void tavo_timer_park();
// One tick: what the tick thread runs every 100 ms. Tests drive the table with it directly.
void tavo_timer_tick();

// Creates a running timer of period_ms / 100 ticks (rounded down). Returns the slot id 0..49;
// -1 when the period is under 100 ms, the name is in use (even by a stopped timer), the name is
// longer than 31 characters or the table is full; -2 for a null name or callback.
int tavo_timer_create(const char *name, tavo_timer_cb_t cb, long period_ms, void *ctx,
                      uint8_t flag);
// The same with any callable.
int tavo_timer_create(const char *name, std::function<void()> cb, long period_ms, uint8_t flag);

// Restart (state running, full period) / stop (state stopped). 0, or -1 for an id not in use.
int tavo_timer_start(int id);
int tavo_timer_stop(int id);
// New period and restart. 0, or -1 for an id not in use or a period under 100 ms.
int tavo_timer_change(int id, long period_ms);
// Period in ms (ticks x 100), or -1 for an id not in use.
long tavo_timer_get_period(int id);
// 1 running, 2 stopped, or -1 for an id not in use.
int tavo_timer_get_state(int id);
// Frees the slot and sets *id to -1. 0, -1 for an id not in use, -2 for a null pointer.
// A callback of this timer already running on the tick thread finishes after the call returns.
int tavo_timer_delete(int *id);
