// Pieces shared by the inbound handler families (not for other modules).
#pragma once

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "bus/tavo_event_dispatch.h"
#include "core/tavo_data_tool.h"
#include "device/tavo_devlist.h"
#include "device/tavo_handle_hooks.h"

namespace tavo::dispatch_detail {

tavo_event_dispatch_hooks hooks();
// I "<service> not present".
void absent(const char *service);

const cJSON *member(const cJSON *obj, const char *name);

// "plaintext" and "sub" of a payload; false (W "plaintext_json or sub_json is null") when
// either is missing.
bool plaintext_sub(const cJSON *doc, const cJSON **plaintext, const cJSON **sub);

// A text member, or null when missing or not a text.
const char *text_of(const cJSON *obj, const char *name);

// Fields of a record copied under its lock.
tavo_subdev_fields fields_of(const tavo_subdev_ptr &dev);
dev_type_t type_of(const tavo_subdev_ptr &dev);

// Copies `src` into a fixed field; false (nothing copied) when it does not fit.
template <size_t N>
bool copy_text(char (&dst)[N], const char *src) {
    if (!src) return false;
    size_t n = strnlen(src, N);
    if (n >= N) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// The check timers of the bus devices: online check now armed for `kind` in 5 s.
void online_check_arm(int kind);

// The matching timer and its time-out (4117); the check timers.
void matching_timer_delete();
int matching_timeout();
void check_timers_delete();

// A copy of the command module's hooks (device control lives there).
tavo_handle_hooks handle_hooks();

}  // namespace tavo::dispatch_detail
