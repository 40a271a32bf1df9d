/*
 * Holds the one process-wide hook set behind a mutex: set replaces it, update edits it in place
 * under the lock, and get returns a copy.
 */
#include "device/tavo_handle_hooks.h"

#include <mutex>

namespace {
std::mutex g_hooks_mu;
tavo_handle_hooks g_hooks;
}  // namespace

void tavo_handle_hooks_set(tavo_handle_hooks h) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(h);
}

void tavo_handle_hooks_update(const std::function<void(tavo_handle_hooks &)> &edit) {
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

tavo_handle_hooks tavo_handle_hooks_get() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}
