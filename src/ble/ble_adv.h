// The advertising payloads of the configuration service: what a phone sees before it connects.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ble/ble_hci.h"

// The company identifier of the manufacturer data when TAVO_BLE_COMPANY_ID is not set (the value
// reserved for tests; the maker's assigned identifier is configuration).
constexpr uint16_t BLE_DEFAULT_COMPANY_ID = 0xFFFF;

// Flags (LE general discoverable, no BR/EDR), then the manufacturer data: company identifier
// (little-endian), 00 00 01, the six MAC bytes in text order, 0x10 and five zeros. 22 bytes.
ble_bytes ble_adv_data(uint16_t company_id, const std::array<uint8_t, 6> &mac);
// The complete local name "KX-HCenter_47553_10_8c37_FC" with characters 20-23 replaced by the
// last four characters of the lower-case MAC text. 29 bytes.
ble_bytes ble_scan_response(const std::array<uint8_t, 6> &mac);
// "%02x" x 6 of the MAC.
std::string ble_mac_text(const std::array<uint8_t, 6> &mac);
