// Small helpers of the BLE tests.
#pragma once

#include <string>

#include "ble/ble_hci.h"

// "01 0c 03" (blanks optional) as bytes.
inline ble_bytes hexb(const std::string &s) {
    ble_bytes b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}
