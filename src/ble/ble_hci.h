// HCI over H4: the packet framing of the UART transport, the commands the host sends, the events
// it understands and the ACL data header. Pure functions over bytes; nothing here touches a device.
// Every length read from the controller is checked against the bytes present and against a fixed
// bound before anything is stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using ble_bytes = std::vector<uint8_t>;

// H4 packet indicators.
enum : uint8_t {
    H4_COMMAND = 0x01,
    H4_ACL = 0x02,
    H4_EVENT = 0x04,
};

// Command opcodes (OGF << 10 | OCF).
enum : uint16_t {
    HCI_OP_DISCONNECT = 0x0406,
    HCI_OP_SET_EVENT_MASK = 0x0C01,
    HCI_OP_RESET = 0x0C03,
    HCI_OP_READ_BUFFER_SIZE = 0x1005,
    HCI_OP_READ_BD_ADDR = 0x1009,
    HCI_OP_LE_SET_EVENT_MASK = 0x2001,
    HCI_OP_LE_READ_BUFFER_SIZE = 0x2002,
    HCI_OP_LE_SET_RANDOM_ADDRESS = 0x2005,
    HCI_OP_LE_SET_ADV_PARAMS = 0x2006,
    HCI_OP_LE_SET_ADV_DATA = 0x2008,
    HCI_OP_LE_SET_SCAN_RSP_DATA = 0x2009,
    HCI_OP_LE_SET_ADV_ENABLE = 0x200A,
};

// Event codes.
enum : uint8_t {
    HCI_EV_DISCONNECTION_COMPLETE = 0x05,
    HCI_EV_COMMAND_COMPLETE = 0x0E,
    HCI_EV_COMMAND_STATUS = 0x0F,
    HCI_EV_HARDWARE_ERROR = 0x10,
    HCI_EV_NUMBER_OF_COMPLETED_PACKETS = 0x13,
    HCI_EV_LE_META = 0x3E,
    HCI_LE_CONNECTION_COMPLETE = 0x01,
    HCI_LE_ENHANCED_CONNECTION_COMPLETE = 0x0A,
};

// The events the host asks for: Disconnection Complete, Hardware Error, LE Meta; and of the LE
// events only Connection Complete.
constexpr uint64_t BLE_EVENT_MASK = (1ull << 4) | (1ull << 15) | (1ull << 61);
constexpr uint64_t BLE_LE_EVENT_MASK = 0x01;

// Largest packet bodies the transport accepts: an event carries at most 255 parameter bytes; ACL
// fragments are bounded by what the host can take from any controller.
constexpr size_t H4_MAX_EVENT_PARAMS = 255;
constexpr size_t H4_MAX_ACL_DATA = 1024;

// ---- H4 framing

struct h4_packet {
    uint8_t type = 0;  // H4_ACL or H4_EVENT (H4_COMMAND on the controller's side)
    ble_bytes body;    // the packet without its indicator: header and payload
};

// Cuts an H4 byte stream into packets. Bytes are fed as they arrive; a packet is returned once
// complete. An indicator the side does not accept, or a length beyond the bounds, puts the parser
// into the failed state: the caller resynchronises (for the host: resets the controller).
class h4_parser {
  public:
    // `controller_side`: the parser reads commands and ACL (a simulated controller) instead of
    // events and ACL (the host).
    explicit h4_parser(bool controller_side = false) : controller_side_(controller_side) {}

    enum class status { need_more, packet, bad_indicator, too_long };
    // Consumes bytes from data[*used...] up to the end of one packet or of the input.
    status feed(const uint8_t *data, size_t len, size_t *used, h4_packet *out);
    // True while a packet has started but is not complete.
    bool partial() const { return type_ != 0; }
    // Drops any partial packet.
    void clear();

  private:
    size_t header_len() const;
    size_t body_len() const;
    bool controller_side_;
    uint8_t type_ = 0;
    ble_bytes buf_;
};

// One whole H4 packet with its indicator.
ble_bytes h4_frame(uint8_t type, const ble_bytes &body);

// ---- commands (H4 framed, ready to write)

ble_bytes hci_command(uint16_t opcode, const ble_bytes &params = {});
ble_bytes hci_cmd_set_event_mask(uint64_t mask);
ble_bytes hci_cmd_le_set_event_mask(uint64_t mask);
// `addr` in the usual text order (most significant byte first); sent least significant first.
ble_bytes hci_cmd_le_set_random_address(const std::array<uint8_t, 6> &addr);
// Connectable undirected advertising on all three channels, no filter, own address random.
ble_bytes hci_cmd_le_set_adv_params(uint16_t interval_min, uint16_t interval_max);
// Advertising or scan-response data: significant length, then 31 bytes zero-padded. Data longer
// than 31 bytes is refused (empty result).
ble_bytes hci_cmd_le_set_adv_data(uint16_t opcode, const ble_bytes &data);
ble_bytes hci_cmd_le_set_adv_enable(bool on);
ble_bytes hci_cmd_disconnect(uint16_t handle, uint8_t reason);

// ---- events

struct hci_event {
    uint8_t code = 0;
    ble_bytes params;
};
// Splits an event body (code, length, parameters); nullopt when the length byte disagrees with the
// bytes present.
std::optional<hci_event> hci_event_parse(const ble_bytes &body);

struct hci_command_done {
    bool complete = false;  // Command Complete (true) or Command Status (false)
    uint8_t credits = 0;    // Num_HCI_Command_Packets
    uint16_t opcode = 0;
    uint8_t status = 0;
    ble_bytes ret;  // return parameters after the status (Command Complete only)
};
std::optional<hci_command_done> hci_command_done_parse(const hci_event &ev);

struct hci_le_connection {
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t role = 0;  // 0 central, 1 peripheral
    uint8_t peer_type = 0;
    std::array<uint8_t, 6> peer{};  // text order
};
std::optional<hci_le_connection> hci_le_connection_parse(const hci_event &ev);

struct hci_disconnection {
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t reason = 0;
};
std::optional<hci_disconnection> hci_disconnection_parse(const hci_event &ev);

struct hci_completed {
    uint16_t handle = 0;
    uint16_t count = 0;
};
// Number Of Completed Packets; nullopt when the handle count does not match the length.
std::optional<std::vector<hci_completed>> hci_completed_parse(const hci_event &ev);

struct hci_buffer_size {
    uint16_t acl_len = 0;
    uint16_t acl_count = 0;
};
// Return parameters of LE_Read_Buffer_Size / Read_Buffer_Size (after the status byte).
std::optional<hci_buffer_size> hci_le_buffer_size_parse(const ble_bytes &ret);
std::optional<hci_buffer_size> hci_buffer_size_parse(const ble_bytes &ret);
// Return parameters of Read_BD_ADDR, in text order.
std::optional<std::array<uint8_t, 6>> hci_bd_addr_parse(const ble_bytes &ret);

// Event builders (the simulated controller's side, and tests).
ble_bytes hci_event_frame(uint8_t code, const ble_bytes &params);
ble_bytes hci_ev_command_complete(uint16_t opcode, const ble_bytes &ret, uint8_t credits = 1);
ble_bytes hci_ev_command_status(uint16_t opcode, uint8_t status, uint8_t credits = 1);
ble_bytes hci_ev_le_connection_complete(uint16_t handle, const std::array<uint8_t, 6> &peer,
                                        uint8_t status = 0);
ble_bytes hci_ev_disconnection_complete(uint16_t handle, uint8_t reason);
ble_bytes hci_ev_completed_packets(uint16_t handle, uint16_t count);

// ---- ACL data

enum : uint8_t {
    ACL_PB_FIRST_NONFLUSH = 0x0,  // host to controller, first fragment
    ACL_PB_CONTINUE = 0x1,
    ACL_PB_FIRST_FLUSH = 0x2,  // controller to host, first fragment
};

struct acl_header {
    uint16_t handle = 0;
    uint8_t pb = 0;
    uint16_t len = 0;
};
// Header of an ACL body; nullopt when the data length disagrees with the bytes present.
std::optional<acl_header> acl_parse(const ble_bytes &body, const uint8_t **data);
// One H4 framed ACL packet.
ble_bytes acl_frame(uint16_t handle, uint8_t pb, const uint8_t *data, size_t len);

// Cuts an L2CAP PDU into H4 framed ACL fragments of at most `max_len` data bytes. `first_pb` is
// ACL_PB_FIRST_NONFLUSH from the host, ACL_PB_FIRST_FLUSH from a controller.
std::vector<ble_bytes> acl_fragment(uint16_t handle, const ble_bytes &pdu, size_t max_len,
                                    uint8_t first_pb);

// Puts L2CAP PDUs back together from ACL fragments. The PDU length comes from the air, so it is
// bounded by `max_pdu` (payload bytes); a longer announcement, a continuation without a start or a
// fragment running past the announced length drops the PDU being built.
class acl_reassembler {
  public:
    explicit acl_reassembler(size_t max_pdu) : max_pdu_(max_pdu) {}
    enum class result { more, pdu, dropped };
    // On `pdu`, *cid and *payload hold the finished L2CAP PDU.
    result feed(const acl_header &h, const uint8_t *data, uint16_t *cid, ble_bytes *payload);
    void clear() { buf_.clear(); }
    // PDUs cut short by a new start since the last call.
    unsigned take_lost() { return std::exchange(lost_, 0u); }

  private:
    size_t max_pdu_;
    unsigned lost_ = 0;
    ble_bytes buf_;  // the L2CAP PDU so far, header included
};

// L2CAP basic frame: length, channel id, payload.
ble_bytes l2cap_pdu(uint16_t cid, const ble_bytes &payload);

// Little-endian helpers.
inline uint16_t ble_le16(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline void ble_put16(ble_bytes &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// "01 0c 03" for logs and transcripts.
std::string ble_hex(const uint8_t *data, size_t len);
inline std::string ble_hex(const ble_bytes &b) {
    return ble_hex(b.data(), b.size());
}
