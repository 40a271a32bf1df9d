// Helpers shared by the device-list, room and scene command files.
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "command/tavo_handle_internal.h"
#include "command/tavo_handle_list.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"

namespace tavo::list_detail {

// A copy of the hooks, taken under their lock.
tavo_list_hooks hooks();

inline void absent(const char *service) {
    TAVO_LOGI("%s not present", service);
}

inline dev_type_t type_of(const tavo_subdev_list *dev) {
    std::lock_guard lk(dev->mtx);
    return dev->dev_type;
}

// The sender is the app's record.
inline bool from_app(const tavo_subdev_list *dev) {
    return dev && type_of(dev) == DEV_TYPE_MINIPRO;
}

inline std::string home_mac() {
    return tavo_handle_detail::safe(product_get_mac_str());
}

// The answer to the app through the retried send; `what` names it in the W line on failure.
int app_retry_send(tavo_subdev_list *dev, const cJSON *answer, const char *what);

// Forget the running room-list push / the scene, bind and up-down state (tests).
void room_reset();
void scene_reset();

}  // namespace tavo::list_detail
