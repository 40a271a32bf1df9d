// The event loop: modules post an event number and a context pointer; one thread takes them off
// the event queue and runs the host's event handler for each, one at a time, at most 20 a second.
#pragma once

#include <cstdint>

// The body of an event message, at the start of the 128-byte queue body.
struct tavo_event_loop_data_t {
    uint32_t event;
    void *ctx;  // passed through unchanged; both ends are in this process
};

// handler(event number, context pointer): 0 on success.
typedef int (*tavo_event_handler_t)(uint32_t event, void *ctx);

// Creates the event queue and starts the thread "tavo_event_loop_task".
// 0; -1 when already initialised (or the queue cannot be created); -2 for a null handler; the
// thread-creation error otherwise.
int tavo_event_loop_init(tavo_event_handler_t cb);
// Posts an event without blocking. 0, or -1 (not initialised, queue full: the event is lost).
int tavo_event_loop_send(uint32_t event, void *ctx);
// Free places in the event queue, and in `capacity` (when given) how many it holds; -1 when not
// initialised. A module that posts in bulk looks first, to leave room for the others.
int tavo_event_loop_room(int *capacity = nullptr);
// Posts the event after delay_ms (0: at once) through the one-shot timer "event_loop_delay".
// Only one delayed event can be pending: another request meanwhile returns -1 and leaves the
// pending one alone. A delay under 100 ms other than 0 is refused by the timer (-1).
int tavo_event_loop_delay_send(uint32_t event, void *ctx, uint32_t delay_ms);
// Runs the handler at once on the calling thread and returns its result; -1 when not
// initialised or without handler.
int tavo_event_loop(uint32_t event, void *ctx);
// Replaces the handler; returns the previous one.
tavo_event_handler_t tavo_event_loop_set(tavo_event_handler_t cb);
// Deletes the event queue, stops the event thread (waiting for a running handler to return,
// unless called from the handler itself) and clears the handler. -1 when not initialised, else 0.
int tavo_event_loop_deinit();
