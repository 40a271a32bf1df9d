// Shared between the files of the dispatch module only.
#pragma once

#include <memory>
#include <string>

#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"

namespace tavo::cloud_detail {

// A copy of the registered hooks.
tavo_cloud_hooks hooks();

// The list record (or device behind one) at address `ptr`, found by identity without touching
// `ptr`; null when no record of the list lives there.
tavo_subdev_ptr record_resolve(const void *ptr);

// Queues one request whose context is already resolved (and its text parsed, when `tree` is
// given). 0 or -1 (W lines).
int queue_post(const char *text, size_t size, data_type_t type, const dev_socket_t &sock,
               std::unique_ptr<tavo_request_context> ctx, tavo_json_tree tree = nullptr);

// Timers and state of the event side, stopped by device_handle_destroy().
int event_side_start();
void event_side_stop();

// Text of a field that may fill its array.
template <size_t N>
std::string field_text(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string(field, n);
}

}  // namespace tavo::cloud_detail
