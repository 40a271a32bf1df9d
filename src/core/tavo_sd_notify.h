// The service manager's notification socket (the sd_notify datagram protocol): readiness,
// stopping and watchdog keep-alives, without linking libsystemd.
#pragma once

#include <cstdint>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once, before any thread starts, and removes
// them from the environment so the commands the host runs do not inherit them. Returns 1 when a
// socket is set ("/path" or "@abstract"), 0 when none is, -1 when the value cannot be used (W
// line).
int tavo_sd_notify_init();

// True when a notification socket was found by tavo_sd_notify_init().
bool tavo_sd_notify_enabled();

// True when the service manager watches this process: a socket, WATCHDOG_USEC above 0 and
// WATCHDOG_PID unset or this process.
bool tavo_sd_watchdog_enabled();
// The watchdog interval in microseconds (0 when not watched).
uint64_t tavo_sd_watchdog_usec();

// Sends `state` ("READY=1", "STOPPING=1", "WATCHDOG=1", ...) as one datagram. Async-signal-safe
// (the timer callbacks run in signal context); errno is kept, the failure's errno goes to `err`.
// 1 sent, 0 no socket, -1 failed.
int tavo_sd_notify(const char *state, int *err = nullptr);
