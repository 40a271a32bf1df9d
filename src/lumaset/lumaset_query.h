// Status polling of the lighting subsystem: the poll cycle served by the handle thread, the
// offline list, the post-control queries, query requests, and the statuses the host reports
// itself (default statuses of new devices that are never polled, statuses after scenes and group
// control).
//
// The cycle, the offline list and the pending post-control queries are shared by the handle,
// check, receive and main threads and by group-control callers: every access is under this
// module's one lock; nothing is called out (queues, status reports) with it held.
#pragma once

#include <cstdint>

#include "lumaset/lumaset_db.h"

inline constexpr int LU_POLL_SLOTS = 65535;  // mesh addresses 0..65534
inline constexpr int LU_POLL_BATCH = 8;

typedef struct cycle_query_addr_t {
    uint16_t enable;
    uint16_t addr;
    uint16_t repeat;
    uint16_t online;
    uint16_t single;
    uint16_t check_online;
    char mac[13];
} cycle_query_addr_t;

typedef struct offline_addr_t {
    uint16_t enable;
    uint16_t addr;
    uint16_t check_time;
    char mac[13];
} offline_addr_t;

// ---- sources
void lumaset_part_device_query(const host_lumaset_devcie_info_t *devices, int n);
void lumaset_new_part_device_query(const host_lumaset_devcie_info_t *devices, int n);
void lumaset_whole_device_query(int check_online);
void lumaset_whole_offline_device_query();
void lumaset_offline_device_query();
// The new-device list's devices now in the table get their first query. How many.
int lumaset_new_device_query();
// A control for `dev`: its status is polled about six seconds later.
void lumaset_only_status_add(const host_lumaset_devcie_info_t &dev);

// ---- service
void lumaset_status_query_cycle_check();
void timer_1s_handle();
// A status report from `addr`: its slot is answered and its pending post-control query cleared.
void lumaset_poll_clear(uint16_t addr);

// "lumaset/check"
int lumaset_query_device_handle(const char *topic, const char *payload);

// ---- synthetic statuses
void lumaset_false_whole_device_query(int on);
void lumaset_false_kind_device_query(uint32_t value, uint32_t room, int kind);
void lumaset_led_false_kind_device_query(int curpercent, uint32_t room, int kind, int pow_status,
                                         int lum_status, int colortemp_status);

// ---- inspection (tests, diagnostics)
struct lumaset_cycle_view {
    uint16_t counts, index, min_addr, max_addr, check_type;
};
lumaset_cycle_view lumaset_cycle_get();
cycle_query_addr_t lumaset_cycle_slot(uint16_t addr);
offline_addr_t lumaset_offline_slot(uint16_t addr);
// Pending post-control delay of `addr` in seconds (0 = none).
int lumaset_only_status_delay(uint16_t addr);
// Test seam: called by each 1-s handler run once its scan is over, no lock held (nullptr: none).
void lumaset_ctrl_scan_seam_set(void (*seam)());
// Empties the cycle, the offline list and the pending queries (tests).
void lumaset_query_reset();
