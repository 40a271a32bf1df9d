// What the rest of the host reaches the schedules through.
#include "bus/tavo_event_dispatch.h"
#include "command/tavo_handle_timing.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "tavo_timer_app.h"

namespace {

// A schedule refused by timer_node_create returns -1 before the list is touched; the model's
// maximum goes to timer_node_Add as the device's cap.
int timing_add(const tavo_timing_req &r) {
    auto node = timer_node_create(r.timeid, r.mday, r.hour, r.min, r.enable, r.action.c_str());
    if (!node) return -1;
    // central_control selects the multi-switch kind; timer_node_Add refuses a request of the other
    // kind than the device already has.
    return timer_node_Add(timer_app_list_get(), std::move(node), r.mac.c_str(), r.central_control,
                          tavo_timer_max_quantity_get(r.mid.c_str()));
}

int timing_modify(const tavo_timing_req &r) {
    return timer_node_Modify(timer_app_list_get(), r.mac.c_str(), r.timeid, r.mday, r.hour, r.min,
                             r.enable, r.action.c_str(), r.central_control);
}

int timing_remove(const tavo_timing_req &r) {
    // An empty action becomes null, so for a multi-switch device the id is deleted only when
    // exactly one switch holds it.
    return timer_app_delete(timer_app_list_get(), r.mac.c_str(), r.timeid, r.central_control,
                            r.action.empty() ? nullptr : r.action.c_str());
}

}  // namespace

void timer_app_service_install() {
    tavo_timing_hooks_update([](tavo_timing_hooks &th) {
        th.add = timing_add;
        th.modify = timing_modify;
        th.remove = timing_remove;
        th.timedat = [] { return timer_app_list_get_Timedat(timer_app_list_get()); };
    });
    // The add, modify, remove and Timedat hooks are installed before tavo_handle_timing_init runs.
    tavo_handle_timing_init();
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.schedule_count = [] { return timer_app_count(timer_app_list_get()); };
        h.schedule_add = [](const tavo_subdev_ptr &dev, const tavo_event_schedule_t &s) {
            return timer_app_restore_add(dev, s.timeid, s.mday, s.hour, s.min, s.enable,
                                         s.action.c_str(), s.central_control);
        };
        // A device removal empties its schedules and posts the whole list (4115).
        h.schedules_clear = tavo_timer_app_empty;
    });
    // Every next run is recomputed from the calibrated now, keeping a run missed within the grace
    // so the next check still makes it.
    product_systime_calibrated_hook_set(
        [] { timer_execute_time_refresh_all(timer_app_list_get()); });
}
