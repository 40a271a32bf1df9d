/*
 * Checks the byte-level HCI layer: the H4 stream parser that cuts controller traffic into typed
 * packets, the encoders for the commands the host sends, the parsers for the events it reads, ACL
 * fragmentation with its reassembler, and the advertising payloads. Expected bytes are written as
 * hex through hexb, and framed packets are compared by putting the indicator back with h4_frame.
 * The feed_all and reassemble helpers drive the parser and the reassembler the way a transport
 * would, one chunk or fragment at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/ble_adv.h"
#include "ble/ble_hci.h"
#include "ble_test_util.h"

namespace {

// Feeds `stream` in chunks of `chunk` bytes; collects packets and stops at the first failure.
struct Fed {
    std::vector<h4_packet> packets;
    // Starts at need_more so that an empty stream reports that nothing came, not a failure.
    h4_parser::status last = h4_parser::status::need_more;
};
// The same window and the same `used` are handed back on every call; the parser moves `used`
// forward and hands out one packet at a time, so the inner loop runs until the chunk is consumed
// and a chunk holding several packets yields each in turn.
Fed feed_all(h4_parser &p, const ble_bytes &stream, size_t chunk) {
    Fed f;
    for (size_t off = 0; off < stream.size(); off += chunk) {
        size_t n = std::min(chunk, stream.size() - off);
        size_t used = 0;
        while (used < n) {
            h4_packet pkt;
            f.last = p.feed(stream.data() + off, n, &used, &pkt);
            if (f.last == h4_parser::status::packet) f.packets.push_back(pkt);
            // After a refused indicator or an oversized length nothing more is fed, and the status
            // stays in `last` for the caller.
            if (f.last == h4_parser::status::bad_indicator || f.last == h4_parser::status::too_long)
                return f;
        }
    }
    return f;
}

TEST(H4Parser, CutsEventsAndAclAtAnyChunkSize) {
    ble_bytes ev = hci_ev_command_complete(HCI_OP_RESET, {0x00});
    // The L2CAP header gives length 3 and channel 4, followed by three bytes of payload.
    ble_bytes acl = acl_frame(0x40, ACL_PB_FIRST_FLUSH, hexb("03 00 04 00 02 17 00").data(), 7);
    // An event with a zero parameter length must still come out as a packet of its own, its body
    // only the event code and the length byte.
    ble_bytes empty_ev = hexb("04 10 00");
    ble_bytes stream = ev;
    stream.insert(stream.end(), acl.begin(), acl.end());
    stream.insert(stream.end(), empty_ev.begin(), empty_ev.end());
    // Chunks of 1 to 7 bytes cut inside every header and body, while 1000 delivers the stream in
    // one call; partial() staying false shows no bytes were left buffered.
    for (size_t chunk : {1u, 2u, 3u, 7u, 1000u}) {
        h4_parser p;
        Fed f = feed_all(p, stream, chunk);
        ASSERT_EQ(f.packets.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(f.packets[0].type, H4_EVENT);
        EXPECT_EQ(h4_frame(H4_EVENT, f.packets[0].body), ev);
        EXPECT_EQ(h4_frame(H4_ACL, f.packets[1].body), acl);
        EXPECT_EQ(f.packets[2].body, hexb("10 00"));
        EXPECT_FALSE(p.partial());
    }
}

// The indicator is checked against the side the parser sits on: a command is accepted only with
// controller_side set, and an event is refused there. The ACL case announces length 0x0401, 1025
// bytes, refused at the header before any body arrives. Every case also requires partial() to be
// false afterwards, so refused bytes are not kept.
TEST(H4Parser, RefusesWrongIndicatorsAndOversizeAcl) {
    struct Case {
        const char *name;
        bool controller_side;
        ble_bytes stream;
        h4_parser::status want;
    } cases[] = {
        {"garbage byte", false, hexb("55 04 0e"), h4_parser::status::bad_indicator},
        {"command towards the host", false, hexb("01 03 0c 00"), h4_parser::status::bad_indicator},
        {"event towards the controller", true, hexb("04 0e 00"), h4_parser::status::bad_indicator},
        {"ACL longer than any buffer", false, hexb("02 40 00 01 04"), h4_parser::status::too_long},
        {"command on the controller side", true, hexb("01 03 0c 00"), h4_parser::status::packet},
    };
    for (const auto &c : cases) {
        h4_parser p(c.controller_side);
        size_t used = 0;
        h4_packet pkt;
        h4_parser::status st;
        // feed is repeated while it asks for more and unread bytes remain, so the status is taken
        // only once the whole case stream has been offered.
        do {
            st = p.feed(c.stream.data(), c.stream.size(), &used, &pkt);
        } while (st == h4_parser::status::need_more && used < c.stream.size());
        EXPECT_EQ(st, c.want) << c.name;
        EXPECT_FALSE(p.partial()) << c.name;
    }
}

TEST(H4Parser, ClearDropsAPartialPacket) {
    h4_parser p;
    // A command-complete header announcing four parameter bytes with only one present, so the
    // parser holds a partial packet until clear() discards it.
    ble_bytes part = hexb("04 0e 04 01");
    size_t used = 0;
    h4_packet pkt;
    EXPECT_EQ(p.feed(part.data(), part.size(), &used, &pkt), h4_parser::status::need_more);
    EXPECT_TRUE(p.partial());
    p.clear();
    ble_bytes ev = hci_ev_disconnection_complete(0x40, 0x13);
    Fed f = feed_all(p, ev, 64);
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0].body[0], HCI_EV_DISCONNECTION_COMPLETE);
}

// Each command is framed with the 0x01 indicator, the opcode least significant byte first and a
// parameter length; the random address is given most significant first and goes out reversed.
TEST(HciCommands, Bytes) {
    struct Case {
        const char *name;
        ble_bytes got;
        std::string want;
    } cases[] = {
        {"reset", hci_command(HCI_OP_RESET), "01 03 0c 00"},
        {"event mask", hci_cmd_set_event_mask(BLE_EVENT_MASK),
         "01 01 0c 08 10 80 00 00 00 00 00 20"},
        {"LE event mask", hci_cmd_le_set_event_mask(BLE_LE_EVENT_MASK),
         "01 01 20 08 01 00 00 00 00 00 00 00"},
        {"random address goes least significant first",
         hci_cmd_le_set_random_address({0x02, 0x54, 0x41, 0x56, 0x4f, 0x01}),
         "01 05 20 06 01 4f 56 41 54 02"},
        {"advertising parameters", hci_cmd_le_set_adv_params(0x30, 0x30),
         "01 06 20 0f 30 00 30 00 00 01 00 00 00 00 00 00 00 07 00"},
        {"advertising enable", hci_cmd_le_set_adv_enable(true), "01 0a 20 01 01"},
        {"disconnect", hci_cmd_disconnect(0x0040, 0x13), "01 06 04 03 40 00 13"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, hexb(c.want)) << c.name;

    // The advertising-data command carries 32 parameter bytes, a significant-length byte and 31
    // zero-padded data bytes, so three data bytes make a 36-byte frame; 32 data bytes do not fit
    // and give an empty result.
    ble_bytes data = hci_cmd_le_set_adv_data(HCI_OP_LE_SET_ADV_DATA, hexb("02 01 06"));
    ASSERT_EQ(data.size(), 4u + 32u);
    EXPECT_EQ(ble_bytes(data.begin(), data.begin() + 8), hexb("01 08 20 20 03 02 01 06"));
    EXPECT_EQ(data.back(), 0x00);
    EXPECT_TRUE(hci_cmd_le_set_adv_data(HCI_OP_LE_SET_ADV_DATA, ble_bytes(32, 1)).empty());
}

TEST(HciEvents, ParsesWhatItNeedsAndRefusesShortOrInconsistentEvents) {
    // Strips the H4 indicator, since hci_event_parse starts at the event code.
    auto ev = [](const ble_bytes &framed) {
        return hci_event_parse(ble_bytes(framed.begin() + 1, framed.end()));
    };
    auto cc = hci_command_done_parse(
        *ev(hci_ev_command_complete(HCI_OP_LE_READ_BUFFER_SIZE, {0x00, 0x1b, 0x00, 0x04})));
    ASSERT_TRUE(cc);
    EXPECT_TRUE(cc->complete);
    EXPECT_EQ(cc->opcode, HCI_OP_LE_READ_BUFFER_SIZE);
    EXPECT_EQ(cc->status, 0);
    // The return block gives an LE ACL length of 0x001b, 27 bytes, and 4 buffers.
    auto bs = hci_le_buffer_size_parse(cc->ret);
    ASSERT_TRUE(bs);
    EXPECT_EQ(bs->acl_len, 27);
    EXPECT_EQ(bs->acl_count, 4);

    auto cs = hci_command_done_parse(*ev(hci_ev_command_status(HCI_OP_DISCONNECT, 0x0c)));
    ASSERT_TRUE(cs);
    EXPECT_FALSE(cs->complete);
    EXPECT_EQ(cs->status, 0x0c);

    auto conn =
        hci_le_connection_parse(*ev(hci_ev_le_connection_complete(0x0041, {1, 2, 3, 4, 5, 6})));
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->handle, 0x41);
    EXPECT_EQ(conn->role, 1);
    EXPECT_EQ(conn->peer, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));

    auto disc = hci_disconnection_parse(*ev(hci_ev_disconnection_complete(0x41, 0x13)));
    ASSERT_TRUE(disc);
    EXPECT_EQ(disc->handle, 0x41);
    EXPECT_EQ(disc->reason, 0x13);

    auto done = hci_completed_parse(*ev(hci_ev_completed_packets(0x41, 3)));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0].count, 3);

    // The address arrives least significant byte first and is stored reversed, so the last
    // received byte 0x02 comes first.
    auto bd = hci_bd_addr_parse(hexb("01 4f 56 41 54 02"));
    ASSERT_TRUE(bd);
    EXPECT_EQ((*bd)[0], 0x02);

    // Inconsistent or short parameter blocks are refused, never read past.
    EXPECT_FALSE(hci_event_parse(hexb("0e 05 01 03 0c")));
    // A command complete needs the credit count and a two-byte opcode, a command status also a
    // status byte, so two and three bytes fall short; the event just above announces five
    // parameter bytes but carries three.
    EXPECT_FALSE(hci_command_done_parse(hci_event{HCI_EV_COMMAND_COMPLETE, hexb("01 03")}));
    EXPECT_FALSE(hci_command_done_parse(hci_event{HCI_EV_COMMAND_STATUS, hexb("00 01 06")}));
    // Subevent 0x01, the LE connection complete, is cut short here; subevent 0x02 is another
    // subevent and is refused by this parser.
    EXPECT_FALSE(hci_le_connection_parse(hci_event{HCI_EV_LE_META, hexb("01 00 40 00 01")}));
    EXPECT_FALSE(hci_le_connection_parse(hci_event{HCI_EV_LE_META, hexb("02 00")}));
    EXPECT_FALSE(hci_disconnection_parse(hci_event{HCI_EV_DISCONNECTION_COMPLETE, hexb("00 40")}));
    // The completed-packets event announces two handles but carries an entry for only one.
    EXPECT_FALSE(
        hci_completed_parse(hci_event{HCI_EV_NUMBER_OF_COMPLETED_PACKETS, hexb("02 40 00 01 00")}));
    EXPECT_FALSE(hci_le_buffer_size_parse(hexb("1b 00")));
    EXPECT_FALSE(hci_buffer_size_parse(hexb("1b 00 00 04")));
    EXPECT_FALSE(hci_bd_addr_parse(hexb("01 02 03")));
}

// Feeds H4 framed ACL fragments to a reassembler; returns the finished PDUs.
std::vector<ble_bytes> reassemble(acl_reassembler &r, const std::vector<ble_bytes> &frags,
                                  int *dropped = nullptr) {
    // Each fragment loses its indicator and has its ACL header parsed; finished PDUs get their
    // L2CAP header rebuilt with l2cap_pdu so they compare directly with what was fragmented, and
    // `dropped`, when given, counts refused fragments.
    std::vector<ble_bytes> out;
    for (const auto &f : frags) {
        const uint8_t *data = nullptr;
        ble_bytes body(f.begin() + 1, f.end());
        auto h = acl_parse(body, &data);
        EXPECT_TRUE(h);
        uint16_t cid = 0;
        ble_bytes payload;
        auto res = r.feed(*h, data, &cid, &payload);
        if (res == acl_reassembler::result::pdu) out.push_back(l2cap_pdu(cid, payload));
        if (res == acl_reassembler::result::dropped && dropped) ++*dropped;
    }
    return out;
}

TEST(Acl, FragmentsAndReassemblesAcrossSizes) {
    // With the 4-byte L2CAP header, 23 payload bytes fill exactly one 27-byte fragment, 28 spill
    // into a second, and 0 still gives one fragment holding only the header.
    for (size_t pdu_len : {0u, 1u, 23u, 27u, 28u, 100u, 251u}) {
        ble_bytes payload(pdu_len);
        for (size_t i = 0; i < pdu_len; ++i) payload[i] = uint8_t(i * 7);
        ble_bytes pdu = l2cap_pdu(0x0004, payload);
        auto frags = acl_fragment(0x40, pdu, 27, ACL_PB_FIRST_FLUSH);
        // The PDU size divided by 27, rounded up: 251 payload bytes make a 255-byte PDU and ten
        // fragments.
        ASSERT_EQ(frags.size(), (pdu.size() + 26) / 27) << pdu_len;
        for (size_t i = 0; i < frags.size(); ++i) {
            EXPECT_LE(frags[i].size(), 5u + 27u);
            // Byte 2 of the framed fragment holds the top of the handle field, whose bits 4 and 5
            // are the packet-boundary flag, a start only on the first fragment.
            EXPECT_EQ((frags[i][2] >> 4) & 3, i ? ACL_PB_CONTINUE : ACL_PB_FIRST_FLUSH);
        }
        acl_reassembler r(512);
        auto got = reassemble(r, frags);
        ASSERT_EQ(got.size(), 1u) << pdu_len;
        EXPECT_EQ(got[0], pdu);
    }
}

TEST(Acl, ReassemblerDropsWhatItCannotTrust) {
    auto frag = [](uint8_t pb, const std::string &hex) {
        ble_bytes d = hexb(hex);
        return acl_frame(0x40, pb, d.data(), d.size());
    };
    // Each case gives the PDUs and drops expected from a fresh reassembler bounded at 256 bytes:
    // the first announces 0x0201, 513 bytes; the third announces 3 but receives 1 and then 3; the
    // split header arrives as 1, 2 and 4 bytes; and after a stray continuation a new start still
    // completes.
    struct Case {
        const char *name;
        std::vector<ble_bytes> frags;
        int pdus;
        int dropped;
    } cases[] = {
        {"length beyond the bound", {frag(ACL_PB_FIRST_FLUSH, "01 02 04 00 aa")}, 0, 1},
        {"continuation without a start", {frag(ACL_PB_CONTINUE, "02 00")}, 0, 1},
        {"fragment past the announced length",
         {frag(ACL_PB_FIRST_FLUSH, "03 00 04 00 02"), frag(ACL_PB_CONTINUE, "17 00 ff")},
         0,
         1},
        {"header split over fragments",
         {frag(ACL_PB_FIRST_FLUSH, "03"), frag(ACL_PB_CONTINUE, "00 04"),
          frag(ACL_PB_CONTINUE, "00 02 17 00")},
         1,
         0},
        {"recovers after a drop",
         {frag(ACL_PB_CONTINUE, "aa"), frag(ACL_PB_FIRST_FLUSH, "01 00 04 00 0a")},
         1,
         1},
    };
    for (const auto &c : cases) {
        acl_reassembler r(256);
        int dropped = 0;
        auto got = reassemble(r, c.frags, &dropped);
        EXPECT_EQ(int(got.size()), c.pdus) << c.name;
        EXPECT_EQ(dropped, c.dropped) << c.name;
    }
    // A new start in the middle of a PDU loses the old one and keeps the new.
    acl_reassembler r(256);
    // The first start announces five bytes and supplies one; the second start replaces it, and
    // take_lost reports that loss once, reading it sets the count back to zero.
    auto got = reassemble(r, {frag(ACL_PB_FIRST_FLUSH, "05 00 04 00 0a"),
                              frag(ACL_PB_FIRST_FLUSH, "01 00 04 00 0b")});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], hexb("01 00 04 00 0b"));
    EXPECT_EQ(r.take_lost(), 1u);
    EXPECT_EQ(r.take_lost(), 0u);
}

TEST(Advertising, PayloadBytes) {
    // The flags structure comes first, then manufacturer data whose company id 0x1234 is written
    // least significant byte first.
    std::array<uint8_t, 6> mac{0x02, 0x54, 0x41, 0x56, 0x4f, 0x01};
    EXPECT_EQ(ble_adv_data(0x1234, mac),
              hexb("02 01 06 12 ff 34 12 00 00 01 02 54 41 56 4f 01 10 00 00 00 00 00"));
    // The scan response is one AD structure of length 0x1c and type 0x09, the complete local name,
    // filling 29 bytes.
    ble_bytes sr = ble_scan_response(mac);
    ASSERT_EQ(sr.size(), 29u);
    EXPECT_EQ(sr[0], 0x1c);
    EXPECT_EQ(sr[1], 0x09);
    EXPECT_EQ(std::string(sr.begin() + 2, sr.end()), "KX-HCenter_47553_10_4f01_FC");
    // Lowercase hex in stored byte order, without separators.
    EXPECT_EQ(ble_mac_text(mac), "025441564f01");
}

}  // namespace
