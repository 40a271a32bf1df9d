// The ATT server with the host's one GATT database (the BLE configuration service), and the
// L2CAP channel routing above ACL. Pure: requests in, responses out; the server keeps only the
// per-connection state (MTU, notification switch).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ble/ble_hci.h"

// L2CAP fixed channels on LE.
enum : uint16_t {
    L2CAP_CID_ATT = 0x0004,
    L2CAP_CID_LE_SIGNALING = 0x0005,
    L2CAP_CID_SMP = 0x0006,
};

// ATT opcodes.
enum : uint8_t {
    ATT_ERROR_RSP = 0x01,
    ATT_MTU_REQ = 0x02,
    ATT_MTU_RSP = 0x03,
    ATT_FIND_INFO_REQ = 0x04,
    ATT_FIND_INFO_RSP = 0x05,
    ATT_FIND_BY_TYPE_REQ = 0x06,
    ATT_FIND_BY_TYPE_RSP = 0x07,
    ATT_READ_BY_TYPE_REQ = 0x08,
    ATT_READ_BY_TYPE_RSP = 0x09,
    ATT_READ_REQ = 0x0A,
    ATT_READ_RSP = 0x0B,
    ATT_READ_BLOB_REQ = 0x0C,
    ATT_READ_BLOB_RSP = 0x0D,
    ATT_READ_BY_GROUP_REQ = 0x10,
    ATT_READ_BY_GROUP_RSP = 0x11,
    ATT_WRITE_REQ = 0x12,
    ATT_WRITE_RSP = 0x13,
    ATT_NOTIFY = 0x1B,
    ATT_WRITE_CMD = 0x52,
};

// ATT error codes.
enum : uint8_t {
    ATT_ERR_INVALID_HANDLE = 0x01,
    ATT_ERR_READ_NOT_PERMITTED = 0x02,
    ATT_ERR_WRITE_NOT_PERMITTED = 0x03,
    ATT_ERR_INVALID_PDU = 0x04,
    ATT_ERR_REQUEST_NOT_SUPPORTED = 0x06,
    ATT_ERR_INVALID_OFFSET = 0x07,
    ATT_ERR_ATTRIBUTE_NOT_FOUND = 0x0A,
    ATT_ERR_INVALID_LENGTH = 0x0D,
    ATT_ERR_UNSUPPORTED_GROUP = 0x10,
};

constexpr uint16_t ATT_DEFAULT_MTU = 23;
// The largest MTU the server offers: an LE data packet of 251 bytes less the L2CAP header.
constexpr uint16_t ATT_SERVER_MTU = 247;

// Attribute handles of the database.
enum : uint16_t {
    GATT_HANDLE_DEVICE_NAME = 3,
    GATT_HANDLE_DB_HASH = 6,
    GATT_HANDLE_CONFIG_SERVICE = 7,
    GATT_HANDLE_COMMAND = 9,    // 0xFD03, written by the phone
    GATT_HANDLE_ANSWER = 11,    // 0xFD04, notified to the phone
    GATT_HANDLE_CCCD = 12,      // notifications of 0xFD04 on/off
    GATT_HANDLE_FD05 = 14,      // read, no data
    GATT_HANDLE_HARDWARE = 16,  // 0xFD06, the hardware id text
    GATT_HANDLE_LAST = 16,
};

// Characteristic properties.
enum : uint8_t {
    GATT_PROP_READ = 0x02,
    GATT_PROP_WRITE_NR = 0x04,
    GATT_PROP_WRITE = 0x08,
    GATT_PROP_NOTIFY = 0x10,
};

struct gatt_attribute {
    uint16_t handle;
    ble_bytes type;   // UUID, little-endian, 2 or 16 bytes
    ble_bytes value;  // static value (declarations, name, hash)
    bool readable;
    bool writable;
    bool dynamic;  // value supplied at read time
};

// The database in handle order (handles 1..16), database hash included.
const std::vector<gatt_attribute> &gatt_database();
// The 16-byte database hash (AES-CMAC with a zero key over the declarations, as a GATT client
// computes it), least significant byte first.
ble_bytes gatt_database_hash(const std::vector<gatt_attribute> &db);
// The configuration service's 128-bit UUID, little-endian.
ble_bytes gatt_config_service_uuid();

// What the server reports upward.
struct att_events {
    std::function<void(const uint8_t *data, size_t len)> on_write;  // write to handle 9
    std::function<void(bool on)> on_notify;                         // CCCD written
    std::function<void(uint16_t mtu)> on_mtu;                       // MTU exchanged
    std::function<std::string()> hardware_id;                       // read of handle 16
};

class att_server {
  public:
    explicit att_server(att_events ev = {}) : ev_(std::move(ev)) {}
    // One ATT PDU from the client; the response PDU, or empty when none is due.
    ble_bytes handle(const uint8_t *pdu, size_t len);
    ble_bytes handle(const ble_bytes &pdu) { return handle(pdu.data(), pdu.size()); }
    // A notification of the answer characteristic; empty when notifications are off or the value
    // does not fit the MTU.
    ble_bytes notification(const uint8_t *data, size_t len) const;
    uint16_t mtu() const { return mtu_; }
    bool notify_on() const { return notify_; }
    // A new connection starts at the default MTU with notifications off.
    void reset();

  private:
    ble_bytes read_value(const gatt_attribute &a) const;
    ble_bytes on_mtu(const uint8_t *p, size_t n);
    ble_bytes on_find_info(const uint8_t *p, size_t n);
    ble_bytes on_find_by_type(const uint8_t *p, size_t n);
    ble_bytes on_read_by_type(const uint8_t *p, size_t n, bool group);
    ble_bytes on_read(const uint8_t *p, size_t n, bool blob);
    ble_bytes on_write(const uint8_t *p, size_t n, bool command);

    att_events ev_;
    uint16_t mtu_ = ATT_DEFAULT_MTU;
    bool notify_ = false;
};

ble_bytes att_error(uint8_t req, uint16_t handle, uint8_t code);

// L2CAP routing of one reassembled PDU: ATT goes to the server; the signaling channel answers
// Command Reject and the security manager Pairing Failed. The L2CAP PDU to send back, or empty.
ble_bytes l2cap_route(att_server &att, uint16_t cid, const ble_bytes &payload);
