/*
 * Implements the simulator's side of the controller line. uart_reader cuts the host's byte stream
 * into command and ACL packets, and the event builders frame replies with the UART indicator.
 * parse_acl, acl_packets and l2cap_joiner move L2CAP frames in and out of ACL fragments. All
 * multi-byte fields are little-endian through get16 and put16. uart_reader and l2cap_joiner keep
 * partial data between feed calls, so each must be fed one stream, or one link, in order.
 */
#include "sim_wire.h"

#include <algorithm>
#include <cstdio>

namespace simwire {

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        // A space goes only before bytes after the first, so {0x01, 0xab} gives "01 ab"; b holds
        // three characters and the NUL.
        snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

size_t uart_reader::need() const {
    // Header sizes: command 3 (opcode, length), ACL 4 (handle, length).
    if (cur_.empty()) return 1;
    // Returns the length of the whole packet, indicator included, once the header is in. A command
    // is indicator, 2-byte opcode and 1-byte length, so 01 03 0c 00 (Reset) completes at 4 bytes.
    // An ACL header is indicator, 2-byte handle and 2-byte length.
    if (cur_[0] == kCommand) return cur_.size() < 4 ? 4 : 4 + size_t(cur_[3]);
    if (cur_[0] == kAcl) return cur_.size() < 5 ? 5 : 5 + size_t(get16(&cur_[3]));
    return 1;
}

std::vector<packet> uart_reader::feed(const uint8_t *p, size_t n) {
    std::vector<packet> out;
    for (size_t i = 0; i < n; ++i) {
        // Between packets, any byte other than a command or ACL indicator is dropped and counted,
        // one fault per byte, until a valid start appears.
        if (cur_.empty() && p[i] != kCommand && p[i] != kAcl) {
            ++faults_;
            continue;
        }
        cur_.push_back(p[i]);
        if (cur_.size() == need()) {
            out.push_back({cur_[0], bytes(cur_.begin() + 1, cur_.end())});
            cur_.clear();
        }
    }
    return out;
}

bytes event(uint8_t code, const bytes &params) {
    // Indicator, event code, then the parameter length in one byte.
    bytes b{kEvent, code, uint8_t(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

bytes command_complete(uint16_t opcode, const bytes &ret, uint8_t allowed) {
    // Number of allowed command packets, opcode, then the return parameters, under event code
    // 0x0E.
    bytes p{allowed};
    put16(p, opcode);
    p.insert(p.end(), ret.begin(), ret.end());
    return event(0x0E, p);
}

bytes command_status(uint16_t opcode, uint8_t status, uint8_t allowed) {
    bytes p{status, allowed};
    put16(p, opcode);
    return event(0x0F, p);
}

bytes disconnection_complete(uint16_t handle, uint8_t reason) {
    // Status 0 (success) comes before handle and reason.
    bytes p{0x00};
    put16(p, handle);
    p.push_back(reason);
    return event(0x05, p);
}

bytes completed_packets(uint16_t handle, uint16_t count) {
    // One handle in the list.
    bytes p{0x01};
    put16(p, handle);
    put16(p, count);
    return event(0x13, p);
}

bytes le_connection_complete(uint16_t handle, const std::array<uint8_t, 6> &peer) {
    bytes p{0x01, 0x00};  // subevent, status
    put16(p, handle);
    p.push_back(0x01);  // role: peripheral
    p.push_back(0x01);  // peer address type: random
    // Reversed because the address goes on the line least significant byte first.
    p.insert(p.end(), peer.rbegin(), peer.rend());
    put16(p, 0x0018);   // interval: 30 ms
    put16(p, 0x0000);   // latency
    put16(p, 0x01F4);   // supervision time-out: 5 s
    p.push_back(0x00);  // central clock accuracy
    return event(0x3E, p);
}

std::optional<acl> parse_acl(const bytes &body) {
    if (body.size() < 4) return std::nullopt;
    uint16_t hf = get16(&body[0]), len = get16(&body[2]);
    if (body.size() != 4 + size_t(len)) return std::nullopt;
    // The handle is the low 12 bits and the packet boundary flag is bits 12–13: 0x2040 gives
    // handle 0x040, pb 2.
    return acl{uint16_t(hf & 0x0FFF), uint8_t(hf >> 12 & 0x3), bytes(body.begin() + 4, body.end())};
}

std::vector<bytes> acl_packets(uint16_t handle, uint16_t channel, const bytes &payload,
                               size_t max) {
    bytes frame;
    put16(frame, uint16_t(payload.size()));
    put16(frame, channel);
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::vector<bytes> out;
    // max must be at least 1. A 30-byte payload with max 27 makes a 34-byte frame, sent as packets
    // of 27 and 7 data bytes.
    for (size_t off = 0; off < frame.size(); off += max) {
        size_t n = std::min(max, frame.size() - off);
        bytes b{kAcl};
        // The first fragment carries pb 2 (first flushable); the rest carry pb 1 (continuing).
        put16(b, uint16_t(handle | (off ? 0x1 : 0x2) << 12));
        put16(b, uint16_t(n));
        b.insert(b.end(), frame.begin() + long(off), frame.begin() + long(off + n));
        out.push_back(std::move(b));
    }
    return out;
}

std::optional<l2cap_joiner::frame> l2cap_joiner::feed(const acl &a) {
    if (a.pb == 0x0 || a.pb == 0x2) {
        if (!cur_.empty()) ++faults_;  // the open frame is lost
        cur_ = a.data;
    } else if (a.pb == 0x1 && !cur_.empty()) {
        cur_.insert(cur_.end(), a.data.begin(), a.data.end());
    } else {
        ++faults_;
        return std::nullopt;
    }
    // Waits for the 4-byte basic header before reading its length.
    if (cur_.size() < 4) return std::nullopt;
    size_t want = 4 + size_t(get16(&cur_[0]));
    if (cur_.size() < want) return std::nullopt;
    // Bytes past the header's length are counted as a fault and dropped; the frame itself is still
    // returned.
    if (cur_.size() > want) ++faults_;
    frame f{get16(&cur_[2]), bytes(cur_.begin() + 4, cur_.begin() + long(want))};
    cur_.clear();
    return f;
}

}  // namespace simwire
