// Controller bytes into the BLE host state machine after a normal set-up and connection: events
// and ACL as they come off the serial line, cut into chunks with time passing between them.
// Whatever the host writes back must be well-formed H4 and fit the controller's ACL buffer.
#include <cstdint>

#include "ble/ble_host.h"
#include "core/tavo_log.h"
#include "fuzz_check.h"

namespace {

struct Wire {
    h4_parser parser{true};
    uint16_t acl_len = 27;
    std::vector<h4_packet> commands;
    void take(const ble_bytes &b) {
        size_t used = 0;
        while (used < b.size()) {
            h4_packet p;
            auto st = parser.feed(b.data(), b.size(), &used, &p);
            CHECK(st == h4_parser::status::packet || st == h4_parser::status::need_more);
            if (st != h4_parser::status::packet) continue;
            if (p.type == H4_COMMAND) {
                commands.push_back(p);
            } else {
                const uint8_t *d = nullptr;
                auto h = acl_parse(p.body, &d);
                CHECK(h && h->len <= acl_len);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tavo_log_level_set(TAVO_LOG_NONE);
    tavo_log_set_sink([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    Wire wire;
    wire.acl_len = uint16_t(23 + data[0] % 229);
    uint8_t count = uint8_t(1 + data[1] % 8);
    ble_host host({{0x02, 0x54, 0x41, 0x56, 0x4f, 0x01}, 0xFFFF},
                  {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   [] { return std::string(100, 'h'); }},
                  [&](const ble_bytes &b) { wire.take(b); });
    int64_t now = 0;
    host.start(now);
    host.advertise(true, {1, 2, 3, 4, 5, 6});
    // A well-behaved controller brings the host up.
    for (size_t i = 0; i < wire.commands.size() && i < 16; ++i) {
        uint16_t op = ble_le16(wire.commands[i].body.data());
        ble_bytes ret{0x00};
        if (op == HCI_OP_LE_READ_BUFFER_SIZE) {
            ble_put16(ret, wire.acl_len);
            ret.push_back(count);
        }
        if (op == HCI_OP_READ_BD_ADDR) ret.insert(ret.end(), 6, 0);
        ble_bytes ev = hci_ev_command_complete(op, ret);
        host.on_bytes(ev.data(), ev.size(), now);
    }
    CHECK(host.ready());
    ble_bytes conn = hci_ev_le_connection_complete(0x40, {9, 9, 9, 9, 9, 9});
    host.on_bytes(conn.data(), conn.size(), now);
    // Then anything at all.
    size_t i = 2;
    while (i < size) {
        size_t n = std::min<size_t>(data[i] % 64 + 1, size - i - 1);
        ++i;
        host.on_bytes(data + i, n, now);
        i += n;
        now += i < size ? data[i - 1] % 8 * 100 : 0;
        host.tick(now);
        ble_bytes text(host.mtu() - 3, 'n');
        host.notify(text.data(), text.size());
    }
    return 0;
}
