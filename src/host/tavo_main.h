// The daemon's start-up: the banner, the kernel image check, the core services, the identity
// record, the service threads and the basic-timer thread the main thread parks on.
#pragma once

#include <cstdio>

// Firmware image name of this build; the banner prints it and the identity record carries it.
inline constexpr const char *TAVO_IMAGE_NAME = "480215093316+QXR20K7V1.109.img";

// Broadcast scan event, posted 2 s after start and then every 50 s ("scan_timeout").
inline constexpr unsigned TAVO_EVENT_BROADCAST_SCAN = 4098;

// Held (flock) by the running host; a second host on the same root refuses to start.
inline constexpr const char *TAVO_INSTANCE_LOCK = "/run/tavo_hc_demo_tavo.lock";

// The whole program: the arguments, the root and the instance lock, start-up, the basic-timer
// thread, then waits for SIGTERM or SIGINT and stops in order (tavo_orderly_stop) with status 0.
// --help and --version print and return 0; an unknown argument returns 2, a missing root or a
// held lock 1.
int tavo_main(int argc, char **argv);

// --help / --version answered on `out` (0), anything else refused on `err` (2); -1: start.
int tavo_main_args(int argc, char **argv, FILE *out, FILE *err);
// 0 when TAVO_ROOT is unset, empty or a directory; otherwise says so on `err` and -1.
int tavo_root_check(FILE *err);
// Takes TAVO_INSTANCE_LOCK under the root: the descriptor holding it; -1 (said on `err`) when
// another process holds it; -2 (said on `err`) when it cannot be opened at all.
int tavo_instance_lock(FILE *err);

// SIGTERM and SIGINT are written to a self-pipe that tavo_stop_signal_wait() reads. 0 or -1.
int tavo_stop_signals_install();
// Blocks until a stop signal arrived; its number, or -1 when the pipe failed.
int tavo_stop_signal_wait();
// Stops the UDP and TCP servers, the request task and the event loop (at most 1.5 s), removes
// every message queue of the process, flushes the log and ends the process with status 0.
[[noreturn]] void tavo_orderly_stop(int sig);

// Start-up steps up to and including the front-panel and factory-test services, without the
// basic-timer thread. Returns 0.
int tavo_main_startup();

// Tells a service manager (NOTIFY_SOCKET) that start-up is done, and logs its watchdog
// allowance. Nothing without a manager.
void tavo_sd_ready();

// Unbuffered standard output, the banner and the image-name line.
void tavo_main_banner();

// A pending kernel image /data/homeassistant/uImage: a different one is moved onto the boot
// partition and the machine rebooted after a 30-s countdown; an identical one is deleted.
// 0 nothing pending (or no digest to compare), 1 updated and reboot issued, 2 deleted.
int tavo_uimage_check();

// One software-watchdog feed ("wdt_timer", every 10 s): the heartbeat file, or the keep-alive
// datagram under a service manager that watches the host, then I "feed watchdog". Held back
// (W "watchdog not fed: ...") while a shared thread had work through a whole period without
// moving.
void tavo_watchdog_feed();

// The basic timers: the first broadcast scan in 2 s, "scan_timeout", "second_timer" (refused:
// the timer module made it) and "wdt_timer", the software-watchdog feed.
void tavo_basictimer_setup();
// Thread body: tavo_basictimer_setup(), then sleeps in 100-s steps for ever.
[[noreturn]] void *tavo_basictimer_create(void *arg);
