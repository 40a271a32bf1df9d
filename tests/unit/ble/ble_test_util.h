// Small helpers of the BLE tests.
#pragma once

#include <array>
#include <string>
#include <vector>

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

// Splits what a host wrote into H4 packets, as a controller reads them.
struct h4_collector {
    h4_parser parser{true};
    std::vector<h4_packet> packets;
    void take(const ble_bytes &b) {
        size_t used = 0;
        while (used < b.size()) {
            h4_packet p;
            if (parser.feed(b.data(), b.size(), &used, &p) == h4_parser::status::packet)
                packets.push_back(std::move(p));
        }
    }
};

inline uint16_t h4_opcode(const h4_packet &p) {
    return ble_le16(p.body.data());
}

// A controller's successful answer to one command: the return parameters a real one gives.
struct test_controller {
    uint16_t le_acl_len = 27;  // 0: no LE buffers, the classic ones are shared
    uint8_t le_acl_count = 2;
    std::array<uint8_t, 6> bd_addr{};  // zero: no public address
    ble_bytes answer(const h4_packet &cmd) const {
        uint16_t op = h4_opcode(cmd);
        ble_bytes ret;
        ret.reserve(8);  // (GCC 12 misreads inserts into a one-byte vector)
        ret.push_back(0x00);
        switch (op) {
            case HCI_OP_DISCONNECT:
                return hci_ev_command_status(op, 0x00);
            case HCI_OP_READ_BD_ADDR:
                ret.insert(ret.end(), bd_addr.rbegin(), bd_addr.rend());
                break;
            case HCI_OP_LE_READ_BUFFER_SIZE:
                ble_put16(ret, le_acl_len);
                ret.push_back(le_acl_count);
                break;
            case HCI_OP_READ_BUFFER_SIZE:
                ret.insert(ret.end(), {0xfb, 0x00, 0x40, 0x03, 0x00, 0x00, 0x00});
                break;
        }
        return hci_ev_command_complete(op, ret);
    }
};
