// The simulator's own byte layouts of the controller line: the UART framing of HCI packets,
// commands and events, ACL data with its fragments, the L2CAP basic header and the attribute
// protocol's PDUs the phone uses. Independent of the host on purpose: a layout misread the same
// way on both sides would otherwise go unseen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simwire {

using bytes = std::vector<uint8_t>;

// UART packet indicators.
constexpr uint8_t kCommand = 0x01, kAcl = 0x02, kEvent = 0x04;

// Commands (OGF << 10 | OCF).
constexpr uint16_t op(uint16_t ogf, uint16_t ocf) {
    return uint16_t(ogf << 10 | ocf);
}
constexpr uint16_t kDisconnect = op(0x01, 0x0006);
constexpr uint16_t kSetEventMask = op(0x03, 0x0001);
constexpr uint16_t kReset = op(0x03, 0x0003);
constexpr uint16_t kReadBufferSize = op(0x04, 0x0005);
constexpr uint16_t kReadBdAddr = op(0x04, 0x0009);
constexpr uint16_t kLeSetEventMask = op(0x08, 0x0001);
constexpr uint16_t kLeReadBufferSize = op(0x08, 0x0002);
constexpr uint16_t kLeSetRandomAddress = op(0x08, 0x0005);
constexpr uint16_t kLeSetAdvParams = op(0x08, 0x0006);
constexpr uint16_t kLeSetAdvData = op(0x08, 0x0008);
constexpr uint16_t kLeSetScanRspData = op(0x08, 0x0009);
constexpr uint16_t kLeSetAdvEnable = op(0x08, 0x000A);

// Channel of the attribute protocol.
constexpr uint16_t kAttChannel = 0x0004;

inline uint16_t get16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline void put16(bytes &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
std::string hex(const uint8_t *p, size_t n);
inline std::string hex(const bytes &b) {
    return hex(b.data(), b.size());
}

// One packet off the line (indicator and everything after it).
struct packet {
    uint8_t indicator = 0;
    bytes body;  // header and parameters / data, without the indicator
};

// Splits the host's byte stream into packets. Accepts commands and ACL data (what a host sends).
class uart_reader {
  public:
    // Bytes in; whole packets out. A byte that starts no packet is a fault (counted, skipped).
    std::vector<packet> feed(const uint8_t *p, size_t n);
    unsigned faults() const { return faults_; }

  private:
    size_t need() const;
    bytes cur_;
    unsigned faults_ = 0;
};

// Event packets, UART framed.
bytes event(uint8_t code, const bytes &params);
bytes command_complete(uint16_t opcode, const bytes &ret, uint8_t allowed = 1);
bytes command_status(uint16_t opcode, uint8_t status, uint8_t allowed = 1);
bytes disconnection_complete(uint16_t handle, uint8_t reason);
bytes completed_packets(uint16_t handle, uint16_t count);
// LE Connection Complete, the controller as peripheral; `peer` in text order.
bytes le_connection_complete(uint16_t handle, const std::array<uint8_t, 6> &peer);

// ACL data.
struct acl {
    uint16_t handle = 0;
    uint8_t pb = 0;  // packet boundary: 0 first non-flushable, 1 continuing, 2 first flushable
    bytes data;
};
std::optional<acl> parse_acl(const bytes &body);
// An L2CAP frame (basic header + payload) cut into UART framed ACL packets of `max` data bytes.
std::vector<bytes> acl_packets(uint16_t handle, uint16_t channel, const bytes &payload, size_t max);

// Puts L2CAP frames back together from ACL packets of one link.
class l2cap_joiner {
  public:
    struct frame {
        uint16_t channel;
        bytes payload;
    };
    // A frame when this packet completes one. Faults (a continuation without a start, a start
    // while a frame is open, a frame longer than its header says) are counted.
    std::optional<frame> feed(const acl &a);
    void clear() { cur_.clear(); }
    unsigned faults() const { return faults_; }

  private:
    bytes cur_;
    unsigned faults_ = 0;
};

}  // namespace simwire
