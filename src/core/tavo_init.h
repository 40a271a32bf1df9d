// Service start-up: tavo_init() starts the service threads of every subsystem in a fixed order,
// after main has brought up the core (parameter store, timers, queues, identity).
#pragma once

// Starts the services in order; a service that fails to start logs its own failure and the next
// one starts anyway. Returns what the start of the BLE configuration service returns.
int tavo_init();
