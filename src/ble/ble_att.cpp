/*
 * Serves a fixed GATT attribute table over ATT and answers the other L2CAP channels by channel ID.
 * The table is built once, and its database hash is taken over the service and characteristic
 * declarations and the configuration descriptor; handles run 1 to 16, so a handle indexes the
 * table directly. att_server::handle dispatches each PDU by opcode to an on_* method that returns
 * the response PDU, or an empty vector when nothing is to be sent. The per-connection state is the
 * negotiated MTU and the notification flag, both set back by reset(); dynamic values and writes go
 * through the ev_ callbacks. l2cap_route wraps ATT answers in an L2CAP PDU and refuses signaling
 * and pairing requests.
 */
#include "ble/ble_att.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace {

enum : uint16_t {
    UUID_PRIMARY = 0x2800,
    UUID_SECONDARY = 0x2801,
    UUID_CHARACTERISTIC = 0x2803,
    UUID_CCCD = 0x2902,
};

// Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB, little-endian.
constexpr uint8_t kBase[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                               0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Little-endian: 0x2803 becomes {0x03, 0x28}.
ble_bytes u16(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

// Any UUID as 16 bytes, so a client may name a 16-bit type in its 128-bit form.
ble_bytes uuid128(const ble_bytes &u) {
    // A 16-bit UUID lands in bytes 12-13 of the little-endian base, so {0x00, 0x28} and the
    // 128-bit form of 0x2800 compare equal; any size other than 2 or 16 yields the bare base.
    if (u.size() == 16) return u;
    ble_bytes b(kBase, kBase + 16);
    if (u.size() == 2) {
        b[12] = u[0];
        b[13] = u[1];
    }
    return b;
}

// Only a 2-byte type matches, so a type stored in 128-bit form never counts as a declaration here.
bool is_u16(const ble_bytes &type, uint16_t v) {
    return type.size() == 2 && ble_le16(type.data()) == v;
}

// Five bytes: the properties, then the value handle and the characteristic UUID, both
// little-endian.
ble_bytes char_decl(uint8_t props, uint16_t value_handle, uint16_t uuid) {
    ble_bytes v{props};
    ble_put16(v, value_handle);
    ble_put16(v, uuid);
    return v;
}

std::vector<gatt_attribute> build_database() {
    // Handles must stay consecutive from 1 in table order; find() and the db[... - 1] index below
    // rely on handle equalling position plus one, and group_end relies on the order.
    std::vector<gatt_attribute> db = {
        {1, u16(UUID_PRIMARY), u16(0x1800), true, false, false},
        {2, u16(UUID_CHARACTERISTIC), char_decl(GATT_PROP_READ, 3, 0x2A00), true, false, false},
        {3, u16(0x2A00), {'T', 'a', 'v', 'o'}, true, false, false},
        {4, u16(UUID_PRIMARY), u16(0x1801), true, false, false},
        {5, u16(UUID_CHARACTERISTIC), char_decl(GATT_PROP_READ, 6, 0x2B2A), true, false, false},
        {6, u16(0x2B2A), {}, true, false, false},
        {7, u16(UUID_PRIMARY), gatt_config_service_uuid(), true, false, false},
        {8, u16(UUID_CHARACTERISTIC), char_decl(GATT_PROP_WRITE, 9, 0xFD03), true, false, false},
        {9, u16(0xFD03), {}, false, true, false},
        {10, u16(UUID_CHARACTERISTIC), char_decl(GATT_PROP_NOTIFY, 11, 0xFD04), true, false, false},
        {11, u16(0xFD04), {}, false, false, false},
        {12, u16(UUID_CCCD), {}, true, true, true},
        {13, u16(UUID_CHARACTERISTIC), char_decl(GATT_PROP_READ, 14, 0xFD05), true, false, false},
        {14, u16(0xFD05), {}, true, false, true},
        {15, u16(UUID_CHARACTERISTIC), char_decl(GATT_PROP_READ, 16, 0xFD06), true, false, false},
        {16, u16(0xFD06), {}, true, false, true},
    };
    // The hash is computed over the table as listed, then stored as the value of the entry at that
    // handle.
    db[GATT_HANDLE_DB_HASH - 1].value = gatt_database_hash(db);
    return db;
}

// The handle that ends the group opened at `a` (a service declaration); other attributes are
// their own group.
uint16_t group_end(const std::vector<gatt_attribute> &db, const gatt_attribute &a) {
    // Example: the service at 7 has no later service, so its group ends at 16; the one at 1 stops
    // before the declaration at 4 and ends at 3.
    if (!is_u16(a.type, UUID_PRIMARY) && !is_u16(a.type, UUID_SECONDARY)) return a.handle;
    uint16_t end = a.handle;
    for (const auto &b : db) {
        if (b.handle <= a.handle) continue;
        if (is_u16(b.type, UUID_PRIMARY) || is_u16(b.type, UUID_SECONDARY)) break;
        end = b.handle;
    }
    return end;
}

const gatt_attribute *find(uint16_t handle) {
    const auto &db = gatt_database();
    // Handle 0 is never valid, and handles past the table's size return null.
    if (handle == 0 || handle > db.size()) return nullptr;
    return &db[handle - 1];
}

}  // namespace

ble_bytes gatt_config_service_uuid() {
    // 0000fd06-173c-93d2-488e-fe144d2e12a2
    static const uint8_t be[16] = {0x00, 0x00, 0xfd, 0x06, 0x17, 0x3c, 0x93, 0xd2,
                                   0x48, 0x8e, 0xfe, 0x14, 0x4d, 0x2e, 0x12, 0xa2};
    // The UUID is written most significant byte first and reversed here into the
    // least-significant-first order of attribute values.
    return ble_bytes(std::rbegin(be), std::rend(be));
}

ble_bytes gatt_database_hash(const std::vector<gatt_attribute> &db) {
    // Declarations contribute handle, type and value; the configuration descriptor handle and
    // type only; characteristic values nothing.
    ble_bytes m;
    // A characteristic declaration adds 2 + 2 + 5 bytes and a descriptor 2 + 2.
    for (const auto &a : db) {
        bool decl = is_u16(a.type, UUID_PRIMARY) || is_u16(a.type, UUID_SECONDARY) ||
                    is_u16(a.type, UUID_CHARACTERISTIC);
        bool desc = is_u16(a.type, UUID_CCCD);
        if (!decl && !desc) continue;
        ble_put16(m, a.handle);
        m.insert(m.end(), a.type.begin(), a.type.end());
        if (decl) m.insert(m.end(), a.value.begin(), a.value.end());
    }
    uint8_t key[16] = {0};
    uint8_t mac[16] = {0};
    size_t maclen = 0;
    // If fetching, init or update fails, mac keeps its zero initialisation and that is what gets
    // returned; both free calls accept null.
    EVP_MAC *alg = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = alg ? EVP_MAC_CTX_new(alg) : nullptr;
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx && EVP_MAC_init(ctx, key, sizeof key, params) &&
        EVP_MAC_update(ctx, m.data(), m.size())) {
        EVP_MAC_final(ctx, mac, &maclen, sizeof mac);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(alg);
    // The MAC is a big-endian number; attribute values go least significant byte first.
    return ble_bytes(std::rbegin(mac), std::rend(mac));
}

const std::vector<gatt_attribute> &gatt_database() {
    static const std::vector<gatt_attribute> db = build_database();
    return db;
}

ble_bytes att_error(uint8_t req, uint16_t handle, uint8_t code) {
    ble_bytes b{ATT_ERROR_RSP, req};
    ble_put16(b, handle);
    b.push_back(code);
    return b;
}

// Called per connection so a new client starts at the default MTU with notifications off.
void att_server::reset() {
    mtu_ = ATT_DEFAULT_MTU;
    notify_ = false;
}

// A CCCD read reports 1 or 0 from notify_; dynamic attributes other than these two, or the
// hardware entry with no hardware_id callback, read as empty.
ble_bytes att_server::read_value(const gatt_attribute &a) const {
    if (!a.dynamic) return a.value;
    if (a.handle == GATT_HANDLE_CCCD) return u16(notify_ ? 1 : 0);
    if (a.handle == GATT_HANDLE_HARDWARE && ev_.hardware_id) {
        std::string id = ev_.hardware_id();
        // No attribute value is longer than 512 bytes.
        return ble_bytes(id.begin(), id.begin() + std::min<size_t>(id.size(), 512));
    }
    return {};
}

ble_bytes att_server::handle(const uint8_t *pdu, size_t len) {
    // An empty PDU carries no opcode and gets no answer.
    if (len == 0) return {};
    uint8_t op = pdu[0];
    const uint8_t *p = pdu + 1;
    size_t n = len - 1;
    switch (op) {
        case ATT_MTU_REQ:
            return on_mtu(p, n);
        case ATT_FIND_INFO_REQ:
            return on_find_info(p, n);
        case ATT_FIND_BY_TYPE_REQ:
            return on_find_by_type(p, n);
        case ATT_READ_BY_TYPE_REQ:
            return on_read_by_type(p, n, false);
        case ATT_READ_BY_GROUP_REQ:
            return on_read_by_type(p, n, true);
        case ATT_READ_REQ:
            return on_read(p, n, false);
        case ATT_READ_BLOB_REQ:
            return on_read(p, n, true);
        case ATT_WRITE_REQ:
            return on_write(p, n, false);
        case ATT_WRITE_CMD:
            return on_write(p, n, true);
    }
    // Commands the server does not know are ignored; so are responses, notifications and
    // confirmations, which never ask for an answer.
    static const uint8_t kNoAnswer[] = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0B, 0x0D, 0x0F, 0x11,
                                        0x13, 0x17, 0x19, 0x1B, 0x1D, 0x1E, 0x21, 0x23};
    // Opcodes with bit 0x40 set are commands, which get no error response even when unknown.
    if (op & 0x40) return {};
    if (std::find(std::begin(kNoAnswer), std::end(kNoAnswer), op) != std::end(kNoAnswer)) return {};
    return att_error(op, 0, ATT_ERR_REQUEST_NOT_SUPPORTED);
}

ble_bytes att_server::on_mtu(const uint8_t *p, size_t n) {
    if (n != 2) return att_error(ATT_MTU_REQ, 0, ATT_ERR_INVALID_PDU);
    // A client MTU below the default is raised to it and one above ATT_SERVER_MTU is capped; the
    // response always carries the server's own value.
    uint16_t client = std::max(ble_le16(p), ATT_DEFAULT_MTU);
    mtu_ = std::min(client, ATT_SERVER_MTU);
    if (ev_.on_mtu) ev_.on_mtu(mtu_);
    ble_bytes r{ATT_MTU_RSP};
    ble_put16(r, ATT_SERVER_MTU);
    return r;
}

// Start and end handles of a range request; an error response when they are not valid.
static bool range(uint8_t op, const uint8_t *p, uint16_t *start, uint16_t *end, ble_bytes *err) {
    *start = ble_le16(p);
    *end = ble_le16(p + 2);
    // Rejects start 0 or start > end, naming the start handle in the error; callers check the PDU
    // length before this reads four bytes.
    if (*start == 0 || *start > *end) {
        *err = att_error(op, *start, ATT_ERR_INVALID_HANDLE);
        return false;
    }
    return true;
}

ble_bytes att_server::on_find_info(const uint8_t *p, size_t n) {
    if (n != 4) return att_error(ATT_FIND_INFO_REQ, 0, ATT_ERR_INVALID_PDU);
    uint16_t start, end;
    ble_bytes err;
    if (!range(ATT_FIND_INFO_REQ, p, &start, &end, &err)) return err;
    ble_bytes r{ATT_FIND_INFO_RSP, 0};
    // Format 1 is 16-bit types (4-byte entries), 2 is 128-bit (18 bytes); one response holds a
    // single format. With MTU 23, 2 + 5 × 4 = 22 fits five entries and a sixth would need 26.
    size_t format = 0;
    for (const auto &a : gatt_database()) {
        if (a.handle < start || a.handle > end) continue;
        size_t f = a.type.size() == 2 ? 1 : 2;
        if (format && f != format) break;
        size_t entry = 2 + a.type.size();
        if (r.size() + entry > mtu_) break;
        format = f;
        ble_put16(r, a.handle);
        r.insert(r.end(), a.type.begin(), a.type.end());
    }
    if (!format) return att_error(ATT_FIND_INFO_REQ, start, ATT_ERR_ATTRIBUTE_NOT_FOUND);
    r[1] = uint8_t(format);
    return r;
}

ble_bytes att_server::on_find_by_type(const uint8_t *p, size_t n) {
    if (n < 6) return att_error(ATT_FIND_BY_TYPE_REQ, 0, ATT_ERR_INVALID_PDU);
    uint16_t start, end;
    ble_bytes err;
    if (!range(ATT_FIND_BY_TYPE_REQ, p, &start, &end, &err)) return err;
    uint16_t type = ble_le16(p + 4);
    // The remaining bytes are compared with the full current value, so dynamic values are matched
    // as read_value returns them.
    ble_bytes value(p + 6, p + n);
    ble_bytes r{ATT_FIND_BY_TYPE_RSP};
    const auto &db = gatt_database();
    for (const auto &a : db) {
        if (a.handle < start || a.handle > end) continue;
        if (!is_u16(a.type, type) || !a.readable || read_value(a) != value) continue;
        // Each match adds its handle and its group end, 4 bytes.
        if (r.size() + 4 > mtu_) break;
        ble_put16(r, a.handle);
        ble_put16(r, group_end(db, a));
    }
    if (r.size() == 1) return att_error(ATT_FIND_BY_TYPE_REQ, start, ATT_ERR_ATTRIBUTE_NOT_FOUND);
    return r;
}

ble_bytes att_server::on_read_by_type(const uint8_t *p, size_t n, bool group) {
    uint8_t op = group ? ATT_READ_BY_GROUP_REQ : ATT_READ_BY_TYPE_REQ;
    // The type is either 16-bit (4 + 2 bytes) or 128-bit (4 + 16 bytes); both are widened by
    // uuid128 so either form finds the same attributes.
    if (n != 6 && n != 20) return att_error(op, 0, ATT_ERR_INVALID_PDU);
    uint16_t start, end;
    ble_bytes err;
    if (!range(op, p, &start, &end, &err)) return err;
    ble_bytes type = uuid128(ble_bytes(p + 4, p + n));
    if (group && type != uuid128(u16(UUID_PRIMARY)) && type != uuid128(u16(UUID_SECONDARY)))
        return att_error(op, start, ATT_ERR_UNSUPPORTED_GROUP);
    ble_bytes r{uint8_t(op + 1), 0};
    size_t head = group ? 4 : 2;  // handle (and group end) before each value
    // One entry's length must fit its length byte and the response must fit the MTU.
    size_t max_value = std::min<size_t>(mtu_ - 2 - head, 255 - head);
    size_t entry = 0;
    const auto &db = gatt_database();
    for (const auto &a : db) {
        if (a.handle < start || a.handle > end || uuid128(a.type) != type) continue;
        if (!a.readable) {
            // An unreadable first match is an error; one after readable matches just ends the
            // list.
            if (!entry) return att_error(op, a.handle, ATT_ERR_READ_NOT_PERMITTED);
            break;
        }
        ble_bytes v = read_value(a);
        if (v.size() > max_value) v.resize(max_value);
        // Every entry in one response must share the length in byte 1, so a value of a different
        // length ends the response.
        if (entry && head + v.size() != entry) break;
        if (r.size() + head + v.size() > mtu_) break;
        entry = head + v.size();
        ble_put16(r, a.handle);
        if (group) ble_put16(r, group_end(db, a));
        r.insert(r.end(), v.begin(), v.end());
    }
    if (!entry) return att_error(op, start, ATT_ERR_ATTRIBUTE_NOT_FOUND);
    r[1] = uint8_t(entry);
    return r;
}

ble_bytes att_server::on_read(const uint8_t *p, size_t n, bool blob) {
    uint8_t op = blob ? ATT_READ_BLOB_REQ : ATT_READ_REQ;
    if (n != (blob ? 4u : 2u)) return att_error(op, 0, ATT_ERR_INVALID_PDU);
    uint16_t h = ble_le16(p);
    const gatt_attribute *a = find(h);
    if (!a) return att_error(op, h, ATT_ERR_INVALID_HANDLE);
    if (!a->readable) return att_error(op, h, ATT_ERR_READ_NOT_PERMITTED);
    ble_bytes v = read_value(*a);
    // A blob offset equal to the value's length is allowed and returns an empty body; only a
    // larger one is refused.
    size_t off = blob ? ble_le16(p + 2) : 0;
    if (off > v.size()) return att_error(op, h, ATT_ERR_INVALID_OFFSET);
    // One byte of the MTU goes to the opcode, so MTU 23 returns at most 22 value bytes.
    size_t take = std::min<size_t>(v.size() - off, mtu_ - 1);
    ble_bytes r{uint8_t(op + 1)};
    r.insert(r.end(), v.begin() + off, v.begin() + off + take);
    return r;
}

ble_bytes att_server::on_write(const uint8_t *p, size_t n, bool command) {
    uint8_t op = command ? ATT_WRITE_CMD : ATT_WRITE_REQ;
    auto fail = [&](uint16_t h, uint8_t code) {
        // Write commands never get a response, errors included.
        return command ? ble_bytes{} : att_error(op, h, code);
    };
    if (n < 2) return fail(0, ATT_ERR_INVALID_PDU);
    uint16_t h = ble_le16(p);
    const uint8_t *v = p + 2;
    size_t vlen = n - 2;
    const gatt_attribute *a = find(h);
    if (!a) return fail(h, ATT_ERR_INVALID_HANDLE);
    if (!a->writable) return fail(h, ATT_ERR_WRITE_NOT_PERMITTED);
    if (vlen > 512) return fail(h, ATT_ERR_INVALID_LENGTH);
    if (h == GATT_HANDLE_CCCD) {
        // The configuration value is exactly 16 bits; reading two bytes from less is a fault.
        if (vlen != 2) return fail(h, ATT_ERR_INVALID_LENGTH);
        // Only the value 1 turns notifications on; 0, 2 or anything else turns them off.
        notify_ = ble_le16(v) == 1;
        if (ev_.on_notify) ev_.on_notify(notify_);
    } else if (h == GATT_HANDLE_COMMAND) {
        // The command handle's bytes go straight to the callback; nothing is stored in the table.
        if (ev_.on_write) ev_.on_write(v, vlen);
    }
    return command ? ble_bytes{} : ble_bytes{ATT_WRITE_RSP};
}

ble_bytes att_server::notification(const uint8_t *data, size_t len) const {
    // Empty when notifications are off or the 3-byte header plus data exceeds the MTU; with MTU 23
    // at most 20 data bytes fit.
    if (!notify_ || len + 3 > mtu_) return {};
    ble_bytes r{ATT_NOTIFY};
    ble_put16(r, GATT_HANDLE_ANSWER);
    r.insert(r.end(), data, data + len);
    return r;
}

ble_bytes l2cap_route(att_server &att, uint16_t cid, const ble_bytes &payload) {
    if (cid == L2CAP_CID_ATT) {
        // An empty ATT answer is passed on empty so no L2CAP frame is sent.
        ble_bytes r = att.handle(payload);
        return r.empty() ? r : l2cap_pdu(cid, r);
    }
    if (cid == L2CAP_CID_LE_SIGNALING) {
        // A signaling payload shorter than its 4-byte header is dropped.
        if (payload.size() < 4) return {};
        // Rejects and responses are never answered (two hosts would reject each other for ever).
        static const uint8_t kNoAnswer[] = {0x01, 0x07, 0x13, 0x15, 0x16, 0x18, 0x1A};
        uint8_t code = payload[0];
        if (std::find(std::begin(kNoAnswer), std::end(kNoAnswer), code) != std::end(kNoAnswer))
            return {};
        // Command Reject, reason "command not understood".
        return l2cap_pdu(cid, {0x01, payload[1], 0x02, 0x00, 0x00, 0x00});
    }
    if (cid == L2CAP_CID_SMP) {
        // Code 0x05 is itself Pairing Failed, so it is not answered, which keeps two hosts from
        // trading failures.
        if (payload.empty() || payload[0] == 0x05) return {};
        // Pairing Failed, reason "pairing not supported".
        return l2cap_pdu(cid, {0x05, 0x05});
    }
    // Payloads on any other channel are dropped.
    return {};
}
