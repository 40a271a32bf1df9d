// Service start-up: tavo_init() starts the service threads of every subsystem in a fixed order,
// after main has brought up the core (parameter store, timers, queues, identity).
#pragma once

// Starts the services in order; a service that fails to start logs its own failure and the next
// one starts anyway. Returns what the start of the BLE configuration service returns.
int tavo_init();

#include <functional>
#include <vector>

// One step of the start order: its number, the service it starts, and the start itself.
struct tavo_init_step {
    int number;
    const char *service;
    std::function<int()> start;
};
// The 21 steps in start order.
const std::vector<tavo_init_step> &tavo_init_steps();
// Runs `steps` in order and returns the result of the last one.
int tavo_init_run(const std::vector<tavo_init_step> &steps);
