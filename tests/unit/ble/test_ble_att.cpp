/*
 * Tests the ATT server and the L2CAP router by feeding them raw PDUs written as hex and comparing
 * each answer byte for byte. The fixture records what the server reports through its four
 * callbacks: written values, notification switches, MTU changes, and the hardware id it reads. An
 * error answer is 0x01, the failed opcode, a little-endian handle, then the error code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/ble_att.h"
#include "ble_test_util.h"

namespace {

class Att : public testing::Test {
  protected:
    // The server is declared last, so the vectors and string its callbacks touch are already built
    // when it is constructed.
    Att()
        : server({[this](const uint8_t *d, size_t n) { writes.emplace_back(d, d + n); },
                  [this](bool on) { notify_events.push_back(on); },
                  [this](uint16_t m) { mtus.push_back(m); }, [this] { return hardware; }}) {}
    // An empty hex string gives an empty PDU, so the malformed-request cases can send nothing at
    // all.
    ble_bytes req(const std::string &hex) { return server.handle(hexb(hex)); }
    void set_mtu(uint16_t mtu) {
        ble_bytes r{ATT_MTU_REQ, uint8_t(mtu), uint8_t(mtu >> 8)};
        // ASSERT only returns from this helper, so a test keeps running after a failed exchange
        // and fails later on the MTU it expected.
        ASSERT_EQ(server.handle(r)[0], ATT_MTU_RSP);
    }

    // This is longer than the 22 value bytes a read returns at MTU 23, so reading it takes Read
    // Blob requests; at MTU 247 one read holds it all.
    std::string hardware = "HW-0123456789-ABCDEFGHIJ-0123456789-XYZ!";  // 40 bytes
    std::vector<ble_bytes> writes;
    std::vector<bool> notify_events;
    std::vector<uint16_t> mtus;
    att_server server;
};

// The server always offers 247 (f7 00), and the MTU in use is the client's value clamped to
// 23..247: 512 gives 247 and 10 gives 23.
TEST_F(Att, ExchangesMtuWithinBounds) {
    struct Case {
        uint16_t client;
        uint16_t used;
    } cases[] = {{23, 23}, {247, 247}, {512, 247}, {10, 23}, {100, 100}};
    for (const auto &c : cases) {
        ble_bytes r = server.handle({ATT_MTU_REQ, uint8_t(c.client), uint8_t(c.client >> 8)});
        EXPECT_EQ(r, hexb("03 f7 00")) << c.client;
        EXPECT_EQ(server.mtu(), c.used) << c.client;
        EXPECT_EQ(mtus.back(), c.used);
    }
    server.reset();
    EXPECT_EQ(server.mtu(), 23);
}

// The server answers in pages: each answer is a length byte, then entries of that size, and paging
// stops at error 0x0a (attribute not found) at the start handle asked for.
TEST_F(Att, DiscoveryWalkFindsTheServicesCharacteristicsAndDescriptor) {
    // Primary services, as a client pages through them.
    EXPECT_EQ(req("10 01 00 ff ff 00 28"), hexb("11 06 01 00 03 00 00 18 04 00 06 00 01 18"));
    // A 128-bit service UUID does not share a page with 16-bit ones, so a second request from
    // handle 7 gets a 20-byte entry: start, end, then the UUID.
    ble_bytes svc = req("10 07 00 ff ff 00 28");
    ble_bytes want = hexb("11 14 07 00 10 00");
    ble_bytes uuid = gatt_config_service_uuid();
    want.insert(want.end(), uuid.begin(), uuid.end());
    EXPECT_EQ(svc, want);
    EXPECT_EQ(uuid, hexb("a2 12 2e 4d 14 fe 8e 48 d2 93 3c 17 06 fd 00 00"));
    EXPECT_EQ(req("10 11 00 ff ff 00 28"), hexb("01 10 11 00 0a"));
    // The same by value.
    ble_bytes by_value = hexb("06 01 00 ff ff 00 28");
    by_value.insert(by_value.end(), uuid.begin(), uuid.end());
    EXPECT_EQ(server.handle(by_value), hexb("07 07 00 10 00"));
    EXPECT_EQ(req("06 01 00 ff ff 00 28 01 18"), hexb("07 04 00 06 00"));

    // Characteristics of the configuration service, MTU 23: three per response.
    EXPECT_EQ(req("08 07 00 10 00 03 28"),
              hexb("09 07 08 00 08 09 00 03 fd 0a 00 10 0b 00 04 fd 0d 00 02 0e 00 05 fd"));
    EXPECT_EQ(req("08 0e 00 10 00 03 28"), hexb("09 07 0f 00 02 10 00 06 fd"));
    // The 128-bit form of a 16-bit type names the same attributes.
    EXPECT_EQ(req("08 0e 00 10 00 fb 34 9b 5f 80 00 00 80 00 10 00 00 03 28 00 00"),
              hexb("09 07 0f 00 02 10 00 06 fd"));
    // The descriptor after the notify characteristic.
    EXPECT_EQ(req("04 0c 00 0c 00"), hexb("05 01 0c 00 02 29"));
    EXPECT_EQ(req("04 11 00 ff ff"), hexb("01 04 11 00 0a"));
    // Read By Type on a characteristic value: the device name.
    EXPECT_EQ(req("08 01 00 ff ff 00 2a"), hexb("09 06 03 00 54 61 76 6f"));
}

// Attribute handles are index + 1, so the hash value sits at index GATT_HANDLE_DB_HASH - 1 and is
// read back at handle 0x0006.
TEST_F(Att, DatabaseHashIsStableAndFollowsTheDeclarations) {
    const auto &db = gatt_database();
    ASSERT_EQ(db.size(), 16u);
    ble_bytes hash = db[GATT_HANDLE_DB_HASH - 1].value;
    ASSERT_EQ(hash.size(), 16u);
    EXPECT_NE(hash, ble_bytes(16, 0));
    EXPECT_EQ(gatt_database_hash(db), hash);
    // A changed declaration changes the hash; a changed characteristic value does not.
    auto changed = db;
    // Index 7 is handle 0x0008, a characteristic declaration, so changing its properties byte must
    // change the hash.
    changed[7].value[0] = GATT_PROP_WRITE | GATT_PROP_WRITE_NR;
    EXPECT_NE(gatt_database_hash(changed), hash);
    auto value_only = db;
    value_only[2].value = {'X'};
    EXPECT_EQ(gatt_database_hash(value_only), hash);
    ble_bytes r = req("0a 06 00");
    EXPECT_EQ(ble_bytes(r.begin() + 1, r.end()), hash);
}

// Each blob request uses the received length as its offset; a one-byte offset is enough because
// the id is 40 bytes.
TEST_F(Att, ReadBlobWalksTheHardwareIdPastTheMtu) {
    ble_bytes first = req("0a 10 00");
    ASSERT_EQ(first.size(), 23u);  // opcode + MTU - 1
    std::string got(first.begin() + 1, first.end());
    while (got.size() < hardware.size()) {
        ble_bytes r = server.handle({ATT_READ_BLOB_REQ, 0x10, 0x00, uint8_t(got.size()), 0x00});
        ASSERT_EQ(r[0], ATT_READ_BLOB_RSP);
        ASSERT_GT(r.size(), 1u);
        got.append(r.begin() + 1, r.end());
    }
    EXPECT_EQ(got, hardware);
    EXPECT_EQ(req("0c 10 00 28 00"), hexb("0d"));  // at the end: empty
    // Offset 40 equals the length and gives an empty answer, while 41 is past it and gives error
    // 0x07 (invalid offset).
    EXPECT_EQ(req("0c 10 00 29 00"), hexb("01 0c 10 00 07"));
    set_mtu(247);
    EXPECT_EQ(req("0a 10 00").size(), 1 + hardware.size());
    EXPECT_EQ(req("0a 0e 00"), hexb("0b"));  // 0xFD05: no data
}

// A CCCD write must be exactly two bytes (error 0x0d). Handles that cannot be written give 0x03,
// handles outside 1..16 give 0x01, and a PDU too short to hold a handle gives 0x04 at handle 0.
// Only the write to 0x0009 reaches the callback.
TEST_F(Att, WritesAndTheirErrors) {
    struct Case {
        const char *name;
        std::string pdu;
        std::string want;
    } cases[] = {
        {"CCCD empty", "12 0c 00", "01 12 0c 00 0d"},
        {"CCCD one byte", "12 0c 00 01", "01 12 0c 00 0d"},
        {"CCCD three bytes", "12 0c 00 01 00 00", "01 12 0c 00 0d"},
        {"read-only value", "12 10 00 41", "01 12 10 00 03"},
        {"declaration", "12 08 00 41", "01 12 08 00 03"},
        {"handle 0", "12 00 00 41", "01 12 00 00 01"},
        {"handle past the end", "12 11 00 41", "01 12 11 00 01"},
        {"no handle", "12 0c", "01 12 00 00 04"},
        {"command write answers nothing", "12 09 00 7b 7d", "13"},
    };
    for (const auto &c : cases) EXPECT_EQ(req(c.pdu), hexb(c.want)) << c.name;
    EXPECT_TRUE(notify_events.empty());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], hexb("7b 7d"));

    // Write Command: the same effect, no answer even on error.
    EXPECT_TRUE(req("52 09 00 41").empty());
    // A one-byte CCCD command is dropped silently, so notifications stay off.
    EXPECT_TRUE(req("52 0c 00 01").empty());
    EXPECT_TRUE(req("52 10 00 41").empty());
    EXPECT_EQ(writes.size(), 2u);
    EXPECT_FALSE(server.notify_on());
}

// A notification is 0x1b, handle 0x000b, then the value: 3 + 20 = 23 bytes at MTU 23. Nothing is
// built while the CCCD is 00 00.
TEST_F(Att, NotificationsFollowTheCccdAndTheMtu) {
    ble_bytes text(20, 'a');
    EXPECT_TRUE(server.notification(text.data(), text.size()).empty());
    EXPECT_EQ(req("0a 0c 00"), hexb("0b 00 00"));
    EXPECT_EQ(req("12 0c 00 01 00"), hexb("13"));
    EXPECT_TRUE(server.notify_on());
    EXPECT_EQ(req("0a 0c 00"), hexb("0b 01 00"));
    ble_bytes n = server.notification(text.data(), text.size());
    ASSERT_EQ(n.size(), 23u);
    EXPECT_EQ(ble_bytes(n.begin(), n.begin() + 3), hexb("1b 0b 00"));
    // One byte more than MTU - 3 does not fit.
    text.push_back('b');
    EXPECT_TRUE(server.notification(text.data(), text.size()).empty());
    set_mtu(247);
    EXPECT_EQ(server.notification(text.data(), text.size()).size(), 24u);
    // Indications (value 2) are not offered: notifications go off.
    EXPECT_EQ(req("12 0c 00 02 00"), hexb("13"));
    EXPECT_FALSE(server.notify_on());
    EXPECT_EQ(notify_events, (std::vector<bool>{true, false}));
}

// Requests get an error answer (0x06 at handle 0 for unsupported ones). Commands, confirmations,
// notifications from the client and an empty PDU get nothing. No case reaches the write callback.
TEST_F(Att, MalformedAndUnsupportedRequests) {
    struct Case {
        const char *name;
        std::string pdu;
        std::string want;  // empty: no answer
    } cases[] = {
        {"MTU short", "02 17", "01 02 00 00 04"},
        {"find info short", "04 01 00 ff", "01 04 00 00 04"},
        {"find info reversed range", "04 05 00 01 00", "01 04 05 00 01"},
        {"find info from 0", "04 00 00 ff ff", "01 04 00 00 01"},
        {"find by type short", "06 01 00 ff ff 00", "01 06 00 00 04"},
        {"read by type odd UUID length", "08 01 00 ff ff 03 28 00", "01 08 00 00 04"},
        {"read by type nothing found", "08 01 00 ff ff 99 99", "01 08 01 00 0a"},
        {"read by type of a value that cannot be read", "08 01 00 ff ff 04 fd", "01 08 0b 00 02"},
        {"group type not a service", "10 01 00 ff ff 03 28", "01 10 01 00 10"},
        {"read short", "0a 10", "01 0a 00 00 04"},
        {"read write-only", "0a 09 00", "01 0a 09 00 02"},
        {"read notify-only", "0a 0b 00", "01 0a 0b 00 02"},
        {"read handle 0", "0a 00 00", "01 0a 00 00 01"},
        {"blob short", "0c 10 00 01", "01 0c 00 00 04"},
        {"prepare write", "16 09 00 00 00 41", "01 16 00 00 06"},
        {"read multiple", "0e 03 00 10 00", "01 0e 00 00 06"},
        {"unknown request", "30", "01 30 00 00 06"},
        {"signed write command", "d2 09 00 41", ""},
        {"confirmation", "1e", ""},
        {"a client's notification", "1b 01 00 41", ""},
        {"empty PDU", "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(req(c.pdu), hexb(c.want)) << c.name;
    EXPECT_TRUE(writes.empty());
}

// Answers are framed as L2CAP: length and CID, both little-endian, then the payload. Signaling
// requests get a Command Reject with the same identifier and reason 0, and a pairing request gets
// Pairing Failed with reason 0x05. Responses, rejects, short PDUs and other channels get nothing.
TEST(L2cap, RoutesAttAndRefusesSignalingAndPairing) {
    att_server att;
    struct Case {
        const char *name;
        uint16_t cid;
        std::string payload;
        std::string want;  // the L2CAP PDU, or empty
    } cases[] = {
        {"ATT request", 0x0004, "02 f7 00", "03 00 04 00 03 f7 00"},
        {"ATT command", 0x0004, "52 09 00 41", ""},
        {"connection parameter request", 0x0005, "12 07 08 00 06 00 0c 00 00 00 48 00",
         "06 00 05 00 01 07 02 00 00 00"},
        {"credit based connection request", 0x0005, "14 09 0a 00 80 00 40 00 f7 00 01 00",
         "06 00 05 00 01 09 02 00 00 00"},
        {"command reject is not answered", 0x0005, "01 03 02 00 00 00", ""},
        {"parameter response is not answered", 0x0005, "13 03 02 00 00 00", ""},
        {"signaling too short", 0x0005, "12 07 08", ""},
        {"pairing request", 0x0006, "01 03 00 01 10 07 07", "02 00 06 00 05 05"},
        {"pairing failed is not answered", 0x0006, "05 05", ""},
        {"empty SMP", 0x0006, "", ""},
        {"other channel", 0x0040, "01 02 03", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(l2cap_route(att, c.cid, hexb(c.payload)), hexb(c.want)) << c.name;
}

}  // namespace
