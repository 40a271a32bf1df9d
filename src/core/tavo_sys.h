// Small system helpers shared by the core: process clock ticks, named worker threads, the
// progress of the shared threads and bounded off-thread work.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Clock ticks since boot as times(2) reports them (sysconf(_SC_CLK_TCK) per second).
unsigned long tavo_get_ticks();

// Creates a detached thread running function(argument), named `name` where the system allows
// (the first 15 characters). Logs I "create %s thread success,pid is [%ld]" or
// W "create %s thread failed!!!"; returns 0 or the creation error. `thread` may be null.
int tavo_pthread_create_detach(pthread_t *thread, const pthread_attr_t *attributes,
                               void *(*function)(void *), void *argument, const char *name);
// The same for any callable.
int tavo_pthread_create_detach(pthread_t *thread, const pthread_attr_t *attributes,
                               std::function<void()> function, const char *name);

// A joinable named thread for services that must be stoppable (tests, orderly shutdown).
// Logs like tavo_pthread_create_detach; returns 0 or the creation error, leaving `out` empty.
int tavo_thread_start(std::thread &out, const char *name, std::function<void()> function);

// ---- progress of the shared threads, read by the watchdog feed

// A shared thread (request task, event loop, inbound events) registers how to tell that it is
// idle with nothing queued, and beats after each finished piece of work. The feed asks
// tavo_liveness_check() whether every registered thread is well.
int tavo_liveness_add(const char *name, std::function<bool()> idle);
void tavo_liveness_remove(int id);
void tavo_liveness_beat(int id);
// The names of the registered threads that had work at this call and at the previous one and
// did not beat in between; empty when all are well (or none is registered). Called once per
// watchdog period.
std::vector<std::string> tavo_liveness_check();

// ---- bounded off-thread work

// One named thread running posted jobs in order, with at most `max` jobs waiting. Shared threads
// hand it work that may wait on a peer (a store, a broker) so that they never wait themselves.
class tavo_worker {
  public:
    tavo_worker(std::string name, size_t max);
    ~tavo_worker();
    tavo_worker(const tavo_worker &) = delete;
    tavo_worker &operator=(const tavo_worker &) = delete;
    // Queues `job`; false with a W line naming `what` when the queue is full (the job is
    // dropped). A job posted under a `key` already waiting is not queued twice (true).
    bool post(const char *what, std::function<void()> job, const std::string &key = {});
    size_t pending() const;
    // Waits until nothing is queued or running, up to `limit`; true when so (tests).
    bool drain(std::chrono::milliseconds limit);

  private:
    struct state;
    std::shared_ptr<state> s_;
};
