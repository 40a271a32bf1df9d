/*
 * Encodes and decodes the HCI traffic between host and controller over an H4 UART stream.
 * h4_parser cuts incoming bytes into typed packets. hci_event_parse and the other *_parse
 * functions read event bodies and return parameters, while hci_command and its wrappers build
 * framed commands. acl_fragment and acl_reassembler carry L2CAP PDUs across ACL fragments.
 * Sixteen-bit fields go least significant byte first through ble_le16 and ble_put16, and Bluetooth
 * addresses are reversed between the wire and the text order kept in std::array. The hci_ev_*
 * builders produce the controller's side of the same formats.
 */
#include "ble/ble_hci.h"

#include <algorithm>
#include <cstdio>

// ---- H4 framing

size_t h4_parser::header_len() const {
    switch (type_) {
        case H4_EVENT:
            return 2;  // code, parameter length
        case H4_ACL:
            return 4;  // handle and flags, data length
        case H4_COMMAND:
            return 3;  // opcode, parameter length
    }
    return 0;
}

// The length includes the header: an event whose length byte is 5 is 7 bytes long. It is read only
// once header_len bytes are buffered.
size_t h4_parser::body_len() const {
    switch (type_) {
        case H4_EVENT:
            return 2 + buf_[1];
        case H4_ACL:
            return 4 + ble_le16(&buf_[2]);
        case H4_COMMAND:
            return 3 + buf_[2];
    }
    return 0;
}

void h4_parser::clear() {
    type_ = 0;
    buf_.clear();
}

h4_parser::status h4_parser::feed(const uint8_t *data, size_t len, size_t *used, h4_packet *out) {
    // Parsing resumes at *used. After each packet the caller calls again with the same buffer,
    // until need_more says the input is used up.
    size_t i = *used;
    while (i < len) {
        if (type_ == 0) {
            uint8_t t = data[i++];
            bool ok = t == H4_ACL || t == (controller_side_ ? H4_COMMAND : H4_EVENT);
            if (!ok) {
                *used = i;
                // The bad byte counts as used and type_ stays 0, so a further call reads the next
                // byte as an indicator.
                return status::bad_indicator;
            }
            type_ = t;
            buf_.clear();
            continue;
        }
        size_t want = buf_.size() < header_len() ? header_len() : body_len();
        size_t take = std::min(want - buf_.size(), len - i);
        buf_.insert(buf_.end(), data + i, data + i + take);
        i += take;
        // Checked as soon as the ACL header is complete, before any payload is buffered.
        // body_len() - 4 is the announced data length, so 1025 is refused. An event's one-byte
        // length cannot exceed 255.
        if (type_ == H4_ACL && buf_.size() == header_len() && body_len() - 4 > H4_MAX_ACL_DATA) {
            *used = i;
            clear();
            return status::too_long;
        }
        // The header test keeps body_len from reading a length not yet received. An event with
        // parameter length 0 completes right after its two header bytes.
        if (buf_.size() >= header_len() && buf_.size() == body_len()) {
            out->type = type_;
            out->body.swap(buf_);
            clear();
            *used = i;
            return status::packet;
        }
    }
    *used = i;
    return status::need_more;
}

ble_bytes h4_frame(uint8_t type, const ble_bytes &body) {
    ble_bytes b;
    b.reserve(body.size() + 1);
    b.push_back(type);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// ---- commands

ble_bytes hci_command(uint16_t opcode, const ble_bytes &params) {
    // Reset with no parameters becomes 01 03 0c 00: the indicator, the opcode low byte first, then
    // the parameter length.
    ble_bytes b{H4_COMMAND};
    ble_put16(b, opcode);
    b.push_back(uint8_t(params.size()));
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

static ble_bytes mask_bytes(uint64_t mask) {
    ble_bytes p;
    for (int i = 0; i < 8; ++i) p.push_back(uint8_t(mask >> (8 * i)));
    return p;
}

ble_bytes hci_cmd_set_event_mask(uint64_t mask) {
    return hci_command(HCI_OP_SET_EVENT_MASK, mask_bytes(mask));
}

ble_bytes hci_cmd_le_set_event_mask(uint64_t mask) {
    return hci_command(HCI_OP_LE_SET_EVENT_MASK, mask_bytes(mask));
}

ble_bytes hci_cmd_le_set_random_address(const std::array<uint8_t, 6> &addr) {
    ble_bytes p(addr.rbegin(), addr.rend());
    return hci_command(HCI_OP_LE_SET_RANDOM_ADDRESS, p);
}

ble_bytes hci_cmd_le_set_adv_params(uint16_t interval_min, uint16_t interval_max) {
    ble_bytes p;
    ble_put16(p, interval_min);
    ble_put16(p, interval_max);
    p.push_back(0x00);  // connectable undirected
    p.push_back(0x01);  // own address: random
    p.push_back(0x00);  // peer address type
    p.insert(p.end(), 6, 0x00);
    p.push_back(0x07);  // channels 37, 38, 39
    p.push_back(0x00);  // no filter
    return hci_command(HCI_OP_LE_SET_ADV_PARAMS, p);
}

ble_bytes hci_cmd_le_set_adv_data(uint16_t opcode, const ble_bytes &data) {
    if (data.size() > 31) return {};
    ble_bytes p{uint8_t(data.size())};
    p.insert(p.end(), data.begin(), data.end());
    // The parameter is always 32 bytes. Three bytes of data give length byte 3, the data and 28
    // zeros.
    p.resize(32, 0x00);
    return hci_command(opcode, p);
}

ble_bytes hci_cmd_le_set_adv_enable(bool on) {
    return hci_command(HCI_OP_LE_SET_ADV_ENABLE, {uint8_t(on ? 1 : 0)});
}

ble_bytes hci_cmd_disconnect(uint16_t handle, uint8_t reason) {
    ble_bytes p;
    ble_put16(p, handle);
    p.push_back(reason);
    return hci_command(HCI_OP_DISCONNECT, p);
}

// ---- events

std::optional<hci_event> hci_event_parse(const ble_bytes &body) {
    // The length byte must match the bytes present exactly, so a body either short or long is
    // refused.
    if (body.size() < 2 || body.size() != size_t(2 + body[1])) return std::nullopt;
    return hci_event{body[0], ble_bytes(body.begin() + 2, body.end())};
}

std::optional<hci_command_done> hci_command_done_parse(const hci_event &ev) {
    const ble_bytes &p = ev.params;
    hci_command_done d;
    if (ev.code == HCI_EV_COMMAND_COMPLETE) {
        if (p.size() < 3) return std::nullopt;
        d.complete = true;
        d.credits = p[0];
        d.opcode = ble_le16(&p[1]);
        // A no-op completion (opcode 0) only hands out credits and has no status.
        if (p.size() >= 4) {
            d.status = p[3];
            d.ret.assign(p.begin() + 4, p.end());
        }
        return d;
    }
    if (ev.code == HCI_EV_COMMAND_STATUS) {
        // Command Status holds status, credits and opcode in that order; in Command Complete the
        // credits come first.
        if (p.size() != 4) return std::nullopt;
        d.status = p[0];
        d.credits = p[1];
        d.opcode = ble_le16(&p[2]);
        return d;
    }
    return std::nullopt;
}

std::optional<hci_le_connection> hci_le_connection_parse(const hci_event &ev) {
    const ble_bytes &p = ev.params;
    if (ev.code != HCI_EV_LE_META || p.empty()) return std::nullopt;
    // Connection Complete: subevent, 18 bytes; the enhanced form adds two 6-byte addresses.
    size_t need = p[0] == HCI_LE_CONNECTION_COMPLETE            ? 19
                  : p[0] == HCI_LE_ENHANCED_CONNECTION_COMPLETE ? 31
                                                                : 0;
    if (!need || p.size() < need) return std::nullopt;
    hci_le_connection c;
    c.status = p[1];
    c.handle = ble_le16(&p[2]) & 0x0FFF;
    c.role = p[4];
    c.peer_type = p[5];
    // p[6..11] hold the peer least significant first; filling from the end gives text order.
    for (int i = 0; i < 6; ++i) c.peer[5 - i] = p[6 + i];
    return c;
}

std::optional<hci_disconnection> hci_disconnection_parse(const hci_event &ev) {
    const ble_bytes &p = ev.params;
    if (ev.code != HCI_EV_DISCONNECTION_COMPLETE || p.size() != 4) return std::nullopt;
    return hci_disconnection{p[0], uint16_t(ble_le16(&p[1]) & 0x0FFF), p[3]};
}

std::optional<std::vector<hci_completed>> hci_completed_parse(const hci_event &ev) {
    const ble_bytes &p = ev.params;
    if (ev.code != HCI_EV_NUMBER_OF_COMPLETED_PACKETS || p.empty()) return std::nullopt;
    size_t n = p[0];
    // Each entry takes 4 bytes (handle, count), so with n = 2 the parameters must be exactly 9
    // bytes.
    if (p.size() != 1 + 4 * n) return std::nullopt;
    std::vector<hci_completed> out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *e = &p[1 + 4 * i];
        out.push_back({uint16_t(ble_le16(e) & 0x0FFF), ble_le16(e + 2)});
    }
    return out;
}

std::optional<hci_buffer_size> hci_le_buffer_size_parse(const ble_bytes &ret) {
    if (ret.size() < 3) return std::nullopt;
    return hci_buffer_size{ble_le16(&ret[0]), ret[2]};
}

std::optional<hci_buffer_size> hci_buffer_size_parse(const ble_bytes &ret) {
    if (ret.size() < 7) return std::nullopt;
    // Read_Buffer_Size places a one-byte synchronous length at ret[2], so the ACL count sits at
    // ret[3..4]. Seven bytes include the trailing synchronous count.
    return hci_buffer_size{ble_le16(&ret[0]), ble_le16(&ret[3])};
}

std::optional<std::array<uint8_t, 6>> hci_bd_addr_parse(const ble_bytes &ret) {
    if (ret.size() < 6) return std::nullopt;
    std::array<uint8_t, 6> a;
    for (int i = 0; i < 6; ++i) a[5 - i] = ret[i];
    return a;
}

ble_bytes hci_event_frame(uint8_t code, const ble_bytes &params) {
    ble_bytes b{H4_EVENT, code, uint8_t(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

ble_bytes hci_ev_command_complete(uint16_t opcode, const ble_bytes &ret, uint8_t credits) {
    ble_bytes p{credits};
    ble_put16(p, opcode);
    p.insert(p.end(), ret.begin(), ret.end());
    return hci_event_frame(HCI_EV_COMMAND_COMPLETE, p);
}

ble_bytes hci_ev_command_status(uint16_t opcode, uint8_t status, uint8_t credits) {
    ble_bytes p{status, credits};
    ble_put16(p, opcode);
    return hci_event_frame(HCI_EV_COMMAND_STATUS, p);
}

ble_bytes hci_ev_le_connection_complete(uint16_t handle, const std::array<uint8_t, 6> &peer,
                                        uint8_t status) {
    // Builds the 19 parameter bytes that hci_le_connection_parse requires for this subevent; the
    // peer is reversed into wire order.
    ble_bytes p{HCI_LE_CONNECTION_COMPLETE, status};
    ble_put16(p, handle);
    p.push_back(0x01);  // peripheral
    p.push_back(0x00);  // public peer address
    p.insert(p.end(), peer.rbegin(), peer.rend());
    ble_put16(p, 0x0018);  // interval
    ble_put16(p, 0x0000);  // latency
    ble_put16(p, 0x0048);  // supervision timeout
    p.push_back(0x00);     // clock accuracy
    return hci_event_frame(HCI_EV_LE_META, p);
}

ble_bytes hci_ev_disconnection_complete(uint16_t handle, uint8_t reason) {
    ble_bytes p{0x00};
    ble_put16(p, handle);
    p.push_back(reason);
    return hci_event_frame(HCI_EV_DISCONNECTION_COMPLETE, p);
}

ble_bytes hci_ev_completed_packets(uint16_t handle, uint16_t count) {
    ble_bytes p{0x01};
    ble_put16(p, handle);
    ble_put16(p, count);
    return hci_event_frame(HCI_EV_NUMBER_OF_COMPLETED_PACKETS, p);
}

// ---- ACL

std::optional<acl_header> acl_parse(const ble_bytes &body, const uint8_t **data) {
    if (body.size() < 4) return std::nullopt;
    acl_header h;
    uint16_t hf = ble_le16(&body[0]);
    h.handle = hf & 0x0FFF;
    h.pb = (hf >> 12) & 0x3;
    h.len = ble_le16(&body[2]);
    // *data points into body, so it is valid only as long as body lives unchanged.
    if (body.size() != size_t(4 + h.len)) return std::nullopt;
    *data = body.data() + 4;
    return h;
}

ble_bytes acl_frame(uint16_t handle, uint8_t pb, const uint8_t *data, size_t len) {
    ble_bytes b{H4_ACL};
    ble_put16(b, uint16_t((handle & 0x0FFF) | (pb << 12)));
    ble_put16(b, uint16_t(len));
    b.insert(b.end(), data, data + len);
    return b;
}

std::vector<ble_bytes> acl_fragment(uint16_t handle, const ble_bytes &pdu, size_t max_len,
                                    uint8_t first_pb) {
    std::vector<ble_bytes> out;
    // With a max_len of 0 the offset would never advance. An empty PDU also yields no fragments.
    if (max_len == 0) return out;
    // A 10-byte PDU at max_len 4 gives fragments of 4, 4 and 2 bytes, and only the first carries
    // first_pb.
    for (size_t off = 0; off < pdu.size(); off += max_len) {
        size_t n = std::min(max_len, pdu.size() - off);
        out.push_back(
            acl_frame(handle, off == 0 ? first_pb : uint8_t(ACL_PB_CONTINUE), pdu.data() + off, n));
    }
    return out;
}

acl_reassembler::result acl_reassembler::feed(const acl_header &h, const uint8_t *data,
                                              uint16_t *cid, ble_bytes *payload) {
    if (h.pb != ACL_PB_CONTINUE) {
        // A start while another PDU is open: the old one is lost, the new one is kept.
        if (!buf_.empty()) ++lost_;
        buf_.clear();
    } else if (buf_.empty()) {
        // A continuation with nothing open is dropped without counting as lost.
        return result::dropped;
    }
    buf_.insert(buf_.end(), data, data + h.len);
    if (buf_.size() < 4) return result::more;
    // want counts the 4-byte L2CAP header plus the announced payload. A first fragment of 27 bytes
    // announcing 23 completes a PDU at once.
    size_t want = 4 + size_t(ble_le16(buf_.data()));
    // Checked on every fragment once the header is in. An oversized announcement is refused before
    // data piles up, and a fragment running past want drops the PDU.
    if (want - 4 > max_pdu_ || buf_.size() > want) {
        buf_.clear();
        return result::dropped;
    }
    if (buf_.size() < want) return result::more;
    *cid = ble_le16(&buf_[2]);
    payload->assign(buf_.begin() + 4, buf_.end());
    buf_.clear();
    return result::pdu;
}

ble_bytes l2cap_pdu(uint16_t cid, const ble_bytes &payload) {
    ble_bytes b;
    ble_put16(b, uint16_t(payload.size()));
    ble_put16(b, cid);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::string ble_hex(const uint8_t *data, size_t len) {
    std::string s;
    // Four bytes hold " xx" and the terminating zero.
    char tmp[4];
    for (size_t i = 0; i < len; ++i) {
        snprintf(tmp, sizeof tmp, i ? " %02x" : "%02x", data[i]);
        s += tmp;
    }
    return s;
}
