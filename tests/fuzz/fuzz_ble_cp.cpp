// The phone's writes through the configuration service's framing: packets spread over writes,
// CP chunks in any order. Checks what the service promises: every packet it hands on is one JSON
// object within the request buffer, the buffers stay bounded, and answers cut into CP packets
// print within 120 bytes and notifications within the payload.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "ble/ble_config_cp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the write size, as different MTUs would.
    const size_t part = size_t(data[0] % 244) + 1;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    ble_cp_receiver rx;
    for (size_t off = 0; off < rest.size(); off += part) {
        for (const auto &p : rx.feed(rest.substr(off, part))) {
            CHECK(p.size() <= BLE_RX_BUFFER_MAX);
            cJSON *j = cJSON_Parse(p.c_str());
            CHECK(cJSON_IsObject(j));
            cJSON_Delete(j);
        }
        CHECK(rx.buffered() <= BLE_RX_BUFFER_MAX);
        CHECK(rx.chunks_held() <= BLE_CP_MAX_PINS);
    }
    if (rest.find('\0') == std::string_view::npos) {
        for (const auto &t : ble_cp_outgoing(rest)) {
            CHECK(rest.size() <= BLE_CP_DIRECT_MAX || t.size() <= BLE_CP_DIRECT_MAX);
        }
        for (const auto &t : ble_cp_outgoing(rest, part))
            CHECK(t.size() <= std::min(part, BLE_CP_DIRECT_MAX));
    }
    return 0;
}
