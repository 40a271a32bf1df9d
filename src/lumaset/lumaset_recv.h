// The receive path of the module link: the receive thread, the frame splitter, the receive table
// and what each frame from the module does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int LU_FRAME_MAX = 100;
inline constexpr int LU_RECV_BUF = 1024;

struct lumaset_data_buf {
    uint16_t data_len;
    uint8_t data[LU_FRAME_MAX];
};

// Starts the receive thread: 1, or 0 after "[%s]create failed".
int lumaset_recv_thread_create();
// Cuts one read into frames and dispatches each.
void lumaset_uart_data_check(const uint8_t *bytes, int len);
// The line went quiet: a frame of unknown length that ends the bytes read is dispatched; a status
// report still short of its type's length waits for its rest.
void lumaset_uart_data_quiet();
// The rest is not coming: what is left of the bytes read is dispatched as the frame it is.
void lumaset_uart_data_flush();
// Bytes read but not yet dispatched (the start of a frame whose rest is still on the line).
size_t lumaset_uart_data_pending();
// Dispatches one frame by the first receive-table name found in it.
void lumaset_recv_data_handle(const lumaset_data_buf *frame);
// The module's MAC as 12 lower-case hex characters ("" until AT+RSPC arrived).
std::string lumaset_get_lumaset_mac();
// The default scene id set by panels.
uint32_t lumaset_default_scene_get();
// Test seam: a frame handed to the dispatcher is also given to `observer` (nullptr: none).
void lumaset_recv_observer_set(void (*observer)(const uint8_t *frame, int len));
