// The timing commands "AddTiming", "UpdateTiming" and "DeleteTiming": a schedule of a device is
// added, changed or deleted in the schedule service (reached through tavo_timing_hooks), and the
// result goes back as {"t":"tres","r":..,"timeid":..,"mac":..} in an event message on the bus
// topic "TimerRsp/<home>/<sender>". r: 200 done, 500 refused or failed, 501 the id exists, 503
// the device is full. Packets without a usable "mac" or "timeid" get no answer.
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <string>

#include "command/tavo_handle.h"

struct tavo_timing_req {
    std::string mac;
    std::string mid;
    int timeid = 0;
    int mday = 0, hour = 0, min = 0, enable = 0;
    std::string action;  // the command text; empty for a delete that names none
    bool central_control = false;
};

struct tavo_timing_hooks {
    // schedule service: 0 or its refusal code (-1, -2, -3)
    std::function<int(const tavo_timing_req &)> add;
    std::function<int(const tavo_timing_req &)> modify;
    std::function<int(const tavo_timing_req &)> remove;
    // the whole schedule list text ("Timedat"), empty when there is none
    std::function<std::string()> timedat;
    // the answer's way out (unset: the event-bus answer path)
    std::function<int(const std::string &topic, const std::string &text)> answer_send;
};
void tavo_timing_hooks_set(tavo_timing_hooks hooks);
void tavo_timing_hooks_update(const std::function<void(tavo_timing_hooks &)> &edit);

int request_handle_timing(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
// Joins the three commands to the command table.
int tavo_handle_timing_init();
