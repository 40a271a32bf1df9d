// What the module link needs from the control, query and scene parts of the subsystem and from
// the host. Each is set once at start-up by its owner and called without a link lock held; an
// unset hook makes the caller log that its service is not present and report nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lumaset/lumaset_db.h"

// Kinds of scene result.
enum lumaset_scene_result_t { LU_SCENE_SET = 0, LU_SCENE_BIND = 1, LU_SCENE_UNBIND = 2 };

struct lumaset_hooks {
    // A scene message's result: kind, the app's request id, the code (200, 300, 500) and the
    // device's address.
    std::function<void(lumaset_scene_result_t kind, const std::string &reqId, int code,
                       uint16_t addr)>
        scene_result;
    // A normalised status frame of a known device (source 0 real, 2 synthetic).
    std::function<void(const host_lumaset_devcie_info_t &dev, const uint8_t *frame, int len,
                       int source)>
        status_event;
    std::function<void()> online_change;  // publishes the on-line list when the flag is up
    std::function<void(int value)> pair_send;
    std::function<void(int lock1, int lock2)> scene_lock_send;
    std::function<void()> scene_lock3_send;
    std::function<void(uint32_t id)> linkpad_sceneid_send;
    std::function<void(uint32_t id)> linkpad2_sceneid_send;
    std::function<void(uint32_t id)> default_scene;  // the host's default-scene handler
    // factory test: a test scene (2, n) seen on the mesh
    std::function<void(int kind, int n)> factory_scene;
    // status queries: whole house, offline devices, after a control, the query cycle of the
    // handle thread, the first query of newly added devices (returns how many)
    std::function<void()> whole_query;
    std::function<void()> offline_query;
    std::function<void()> ctrl_query;
    std::function<void()> query_cycle;
    std::function<int()> new_device_query;
    // a status report arrived from `addr`: its poll entries are cleared
    std::function<void(uint16_t addr)> poll_clear;
    std::function<void()> body_sensor_send;  // every 60 s
    // one message of the "lumaset_123" subscription, on the subsystem's main thread
    std::function<void(const std::string &topic, const std::string &payload)> event_dispatch;
};

void lumaset_hooks_update(const std::function<void(lumaset_hooks &)> &edit);
lumaset_hooks lumaset_hooks_get();
