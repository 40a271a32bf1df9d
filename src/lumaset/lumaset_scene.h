// Scenes of the lighting subsystem: a device's state for a scene, removal from a scene (at once
// and by key binding), key binding and unbinding of panels, firing a scene, the scene locks and
// the results sent back to the requester. Handlers run on the subsystem's main thread; the
// pending-deletion table is touched only there.
#pragma once

#include <cstdint>
#include <string>

#include "lumaset/lumaset_hooks.h"

inline constexpr int LU_SCENE_DELETE_ENTRIES = 20;
inline constexpr size_t LU_SCENE_DELETE_MAC = 15;  // a MAC of a pending item, with terminator

int lumaset_scene_set_handle(const char *topic, const char *payload);
int lumaset_scene_delete_handle(const char *topic, const char *payload);
int lumaset_scene_deleteb_handle(const char *topic, const char *payload);
int lumaset_scene_bind_handle(const char *topic, const char *payload);
int lumaset_scene_unbind_handle(const char *topic, const char *payload);
int lumaset_scene_ctrl_handle(const char *topic, const char *payload);
int lumaset_scene_lock_handle(const char *topic, const char *payload);
int lumaset_scene2_lock_handle(const char *topic, const char *payload);

// The result of a scene message for the device at `addr` ("scene/resp", "scene/bind/resp",
// "scene/unbind/resp").
void lumaset_scene_result_send(lumaset_scene_result_t kind, const std::string &reqId, int code,
                               uint16_t addr);

// Pending deletions of one scene id: items still waiting (0 when none).
int lumaset_scene_delete_pending(uint32_t sceneid);
// Empties the pending-deletion table (tests).
void lumaset_scene_reset();
