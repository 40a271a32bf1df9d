// The per-device command queue of networked appliances: each device's commands are sent one at a
// time, at most three times 2 s apart, until the device answers ("res") or the command times out
// 2 s after its third send. A device with more than 10 queued commands loses the oldest.
//
// Locking: one lock guards the retry list, its nodes and the records' `binCmd` buffers. It sits
// between the device list's lock and a record's `mtx`: a thread that takes both takes the list
// lock first, and nobody takes the list lock while holding it. Callers must hold no record `mtx`.
//
// Time: every node carries a steady-clock deadline; a pass serves the nodes whose deadline has
// come. The worker thread runs passes with the steady clock; tests run them with times of their
// own (bincmd_retry_service).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "device/tavo_devlist.h"

typedef enum {
    FLAG_RES_IDLE = 0,
    FLAG_RES_SUCCESS = 1,
    FLAG_RES_FAILURE = 2,
    FLAG_RES_TIMEOUT = 3,
    FLAG_RES_IGNORE = 4,  // dropped unsent
} bincmd_res_t;

inline constexpr int TAVO_BINCMD_SENDS = 3;
inline constexpr int TAVO_BINCMD_QUEUE_MAX = 10;
inline constexpr std::chrono::milliseconds TAVO_BINCMD_PERIOD{2000};

// Queues a copy of `bincmd` for the device. 0; -1 with W "subdev is null" / "bincmd is null".
int subdev_udp_bincmd_ctrl(tavo_subdev_list *subdev, const char *bincmd);
// Marks every queued command of the device FLAG_RES_IGNORE. 0, or -1 for null.
int subdev_udp_bincmd_clean(tavo_subdev_list *subdev);
// The device answered its current command (true = success). 0; -1 with W "list or mac  is NULL"
// for null, or when the device has no command in flight.
int bincmd_res_handle(const char *mac, bool isSuccess);

// The record's `binCmd` buffer, under the queue's lock. A missing buffer gets 4 x the binary
// status size (1024 bytes without a status block), or len + 256 when `len` does not fit that; an
// existing buffer that `len` does not fit is replaced by one of len + `margin` bytes. The buffer
// stays terminated. _reserve only sizes it; _write also copies `text` in.
void bincmd_buffer_reserve(tavo_subdev_list *rec, size_t len, size_t margin);
void bincmd_buffer_write(tavo_subdev_list *rec, const std::string &text, size_t margin);

// One pass of the worker at `now`: serves every node whose deadline has come. Tests call it.
void bincmd_retry_service(std::chrono::steady_clock::time_point now);
// Pending commands of a device (tests, logs).
int bincmd_retry_pending(const char *mac);
// Number of device nodes.
int bincmd_retry_nodes();

// Starts the worker thread "bincmd_retry_handler" once. 0, or the thread error.
int bincmd_retry_thread();
// Stops the worker (orderly shutdown, tests) and empties the list.
void bincmd_retry_stop();

// What a pass does with a command besides keeping the queue. Defaults: `send` posts event 4101
// with the record (the "binCmd" send builder sends the record's `binCmd`); `respond` runs the
// response step of device control (tavo_udp_respone_handle). Both run without the queue's lock.
struct bincmd_retry_hooks {
    std::function<int(const tavo_subdev_ptr &rec)> send;
    std::function<int(const tavo_subdev_ptr &rec, const std::string &cmd, bincmd_res_t result)>
        respond;
};
// Replaces the hooks; an empty member restores its default.
void bincmd_retry_hooks_set(bincmd_retry_hooks hooks);
