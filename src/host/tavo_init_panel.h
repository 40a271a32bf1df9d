// The front panel's hooks: the event publications, the local MQTT client, the event bus and the
// lighting module as the key, the LEDs and the factory test reach them.
#pragma once

#include <string>

// Fills the panel hooks and tells the network monitor and the BLE service about factory mode.
void panel_hooks_install();
// Opens a local event envelope with the key its selector names: the plaintext's first column
// and value (a number as decimal text). False when it does not open.
bool panel_event_open(const char *envelope, std::string &col, std::string &val);
