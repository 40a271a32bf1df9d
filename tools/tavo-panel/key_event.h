// The key's input_event records as the input device delivers them: the key record (type EV_KEY,
// code 240, value 1 pressed / 0 released) and its SYN_REPORT, stamped now.
#pragma once

#include <linux/input.h>
#include <sys/time.h>

#include <string>

inline std::string tavo_key_event_records(int value) {
    struct input_event ev[2]{};
    timeval tv{};
    gettimeofday(&tv, nullptr);
    for (auto &e : ev) {
        e.input_event_sec = tv.tv_sec;
        e.input_event_usec = tv.tv_usec;
    }
    ev[0].type = EV_KEY;
    ev[0].code = 240;
    ev[0].value = value;
    ev[1].type = EV_SYN;  // SYN_REPORT
    return std::string(reinterpret_cast<const char *>(ev), sizeof ev);
}
