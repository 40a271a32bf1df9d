// System V message queues carrying work between threads of the host: the request queue read by
// the request task and the event queue read by the event loop. Both ends are in this process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Key directory (through tavo_path) and the ftok project ids of the two queues.
inline constexpr const char *TAVO_QUEUE_PATH = "/tmp/queue";
inline constexpr int TAVO_QUEUE_REQUEST_ID = 10;
inline constexpr int TAVO_QUEUE_EVENT_ID = 11;
inline constexpr size_t TAVO_QUEUE_BODY_SIZE = 128;
inline constexpr long TAVO_QUEUE_MAX_BYTES = 163840;

// One queue message: the type (always 1) and a 128-byte body.
struct tavo_queue_msg_t {
    long type;
    char body[TAVO_QUEUE_BODY_SIZE];
};

// Start-up: keeps the key directory (so ftok gives the keys of the earlier runs and their queues
// are found and replaced by tavo_queue_create), clears anything at its path that is not a plain
// directory, and raises the per-queue byte limit (/proc/sys/kernel/msgmnb) to 163840.
void tavo_queue_init();

// Creates the queue keyed on (path, id), creating `path` (mode 0700) when missing. A queue left
// under the same key by an earlier run is removed first, so no stale message is ever read.
// Returns the queue id, or a negative value.
int tavo_queue_create(const char *path, int id);

// Sends `bytes` (at most 128) of body; flags as msgsnd (the host uses IPC_NOWAIT).
// 0, -1 on failure (logged; the message is lost), -2 for invalid arguments.
int tavo_queue_send(int id, const tavo_queue_msg_t *message, size_t bytes, int flags);

// Receives the first message of any type into `buffer` (body of at most `bytes`, at most 128).
// Returns the number of body bytes, or -1 (a failure is logged with diagnostics; an empty queue
// polled with IPC_NOWAIT is not a failure and returns -1 quietly), -2 for invalid arguments.
ssize_t tavo_queue_recv(int id, tavo_queue_msg_t *buffer, size_t bytes, int flags);

// Removes the queue: result of msgctl(IPC_RMID).
int tavo_queue_delete(int id);
// Orderly stop: removes every queue this process created and has not deleted. Returns how many
// it had left.
int tavo_queue_delete_all();

// Text bodies (the request queue): sends `text` NUL-terminated as the body; text of 128 bytes or
// more is refused with a W line and -1. Otherwise as tavo_queue_send with IPC_NOWAIT.
int tavo_queue_send_text(int id, std::string_view text);

namespace tavo::queue_detail {
// The receive without its failure report, for loops that must tell an orderly stop (the queue
// removed under them) from a fault. On failure returns -1 and stores errno in `err`.
ssize_t recv_raw(int id, tavo_queue_msg_t *buffer, size_t bytes, int flags, int &err);
// The failure report of tavo_queue_recv.
void report_recv_failure(int id, int err, int flags);
}  // namespace tavo::queue_detail
