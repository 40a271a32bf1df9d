// Shared between the store's files: the pending list's insert and the clock seam.
#pragma once

#include <cstdint>
#include <string>

#include "mqtt/local_mqtt_event.h"

// Milliseconds of the monotonic clock, through the clock seam.
int64_t redis_now_ms();

// Queues (device, opt, p) due at `due_ms`, replacing the device's pending entry. An entry whose
// publication would not fit the encryption buffer is refused with a W line.
void redis_pending_insert(const std::string &mac, tavo_cjson_ptr opt, tavo_cjson_ptr p,
                          int64_t due_ms);
