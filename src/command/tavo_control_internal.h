// Helpers shared by the device-control files.
#pragma once

#include "command/tavo_handle_control.h"

namespace tavo_control_detail {

// A copy of the hooks, taken under their lock; call them with no lock held.
tavo_control_hooks control_hooks();
// I "<what> not present".
void absent(const char *what);

}  // namespace tavo_control_detail
