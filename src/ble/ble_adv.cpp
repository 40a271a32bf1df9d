/*
 * Builds the two advertising payloads from the six MAC bytes as length-type-value byte strings,
 * and the lower-case hex text of the MAC that the scan response name reuses.
 */
#include "ble/ble_adv.h"

#include <cstdio>
#include <cstring>

std::string ble_mac_text(const std::array<uint8_t, 6> &mac) {
    // Twelve hex digits plus the terminating NUL.
    char s[13];
    snprintf(s, sizeof s, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return s;
}

ble_bytes ble_adv_data(uint16_t company_id, const std::array<uint8_t, 6> &mac) {
    ble_bytes b{0x02, 0x01, 0x06, 0x12, 0xFF};
    ble_put16(b, company_id);
    b.insert(b.end(), {0x00, 0x00, 0x01});
    b.insert(b.end(), mac.begin(), mac.end());
    b.insert(b.end(), {0x10, 0x00, 0x00, 0x00, 0x00, 0x00});
    return b;
}

ble_bytes ble_scan_response(const std::array<uint8_t, 6> &mac) {
    std::string name = "KX-HCenter_47553_10_8c37_FC";
    // For MAC text "a1b2c3d4e5f6", substr(8, 4) is "e5f6", so the name becomes
    // "KX-HCenter_47553_10_e5f6_FC" with its length unchanged.
    name.replace(20, 4, ble_mac_text(mac).substr(8, 4));
    ble_bytes b;
    b.reserve(name.size() + 2);
    b.push_back(uint8_t(name.size() + 1));
    b.push_back(0x09);
    for (char c : name) b.push_back(uint8_t(c));
    return b;
}
