// Small system helpers shared by the core: process clock ticks and named worker threads.
#pragma once

#include <pthread.h>

#include <functional>
#include <thread>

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
