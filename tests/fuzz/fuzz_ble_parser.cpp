// Raw bytes from the serial line through the host's H4 parser, the HCI event parsers, ACL
// reassembly, L2CAP routing and the ATT server; and through the simulated controller's parser.
// Checks the bounds the host promises: no response larger than the MTU, no PDU larger than the
// reassembly bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ble/ble_att.h"
#include "ble/ble_hci.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kMaxPdu = ATT_SERVER_MTU;

void on_event(const ble_bytes &body) {
    auto ev = hci_event_parse(body);
    if (!ev) return;
    CHECK(ev->params.size() <= H4_MAX_EVENT_PARAMS);
    if (auto d = hci_command_done_parse(*ev)) {
        (void)hci_le_buffer_size_parse(d->ret);
        (void)hci_buffer_size_parse(d->ret);
        (void)hci_bd_addr_parse(d->ret);
    }
    (void)hci_le_connection_parse(*ev);
    (void)hci_disconnection_parse(*ev);
    if (auto c = hci_completed_parse(*ev)) CHECK(c->size() <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (bool controller : {false, true}) {
        h4_parser parser(controller);
        acl_reassembler reasm(kMaxPdu);
        att_server att({[](const uint8_t *, size_t n) { CHECK(n <= kMaxPdu); }, nullptr, nullptr,
                        [] { return std::string(600, 'h'); }});
        size_t used = 0;
        while (used < size) {
            h4_packet pkt;
            auto st = parser.feed(data, size, &used, &pkt);
            if (st != h4_parser::status::packet) continue;
            if (pkt.type == H4_EVENT) on_event(pkt.body);
            if (pkt.type != H4_ACL) continue;
            const uint8_t *d = nullptr;
            auto h = acl_parse(pkt.body, &d);
            if (!h) continue;
            CHECK(h->len <= H4_MAX_ACL_DATA);
            uint16_t cid = 0;
            ble_bytes payload;
            if (reasm.feed(*h, d, &cid, &payload) != acl_reassembler::result::pdu) continue;
            CHECK(payload.size() <= kMaxPdu);
            ble_bytes out = l2cap_route(att, cid, payload);
            if (out.empty()) continue;
            CHECK(out.size() >= 4 && ble_le16(out.data()) == out.size() - 4);
            if (cid == L2CAP_CID_ATT) CHECK(out.size() - 4 <= att.mtu());
            // Whatever goes back to the phone fragments into valid ACL packets.
            for (const auto &f : acl_fragment(h->handle, out, 27, ACL_PB_FIRST_NONFLUSH))
                CHECK(f.size() <= 5 + 27);
        }
        ble_bytes note(att.mtu(), 'n');
        CHECK(att.notification(note.data(), note.size()).empty());
    }
    return 0;
}
