// The request record: one packet handed to the command table and the answer written into it,
// the key it came under and the sender's class. The links fill it, the command handlers answer
// in it; it lives here so that both stand on it without reaching up to the command table.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/tavo_socket_types.h"

// The key an answer is encrypted with, and the key a request arrived under.
typedef enum : int {
    AES_KEY_TYPE_RANDOM = 0,   // the peer's own key (the request task chooses which)
    AES_KEY_TYPE_DEFAULT = 1,  // the fixed default key
    AES_KEY_TYPE_NONE = 2,     // plaintext
} aes_key_t;

// Who sent a request, as the request task classifies it from the transport, the key the packet
// opened under and the sender's record. Each command admits a set of these besides its key
// level.
typedef enum : uint8_t {
    TAVO_SENDER_UNSET = 0,    // not classified: the key level alone decides (in-process callers)
    TAVO_SENDER_LOCAL,        // a process on the appliance: event bus, local broker, the host
    TAVO_SENDER_CLOUD,        // the cloud broker or the cloud link, encrypted
    TAVO_SENDER_APP,          // the bound app on the LAN, under its own key
    TAVO_SENDER_CONTROLLER,   // a bound central controller on the LAN, under its own key
    TAVO_SENDER_DEVICE,       // any other bound device on the LAN, under its own key
    TAVO_SENDER_DEFAULT_KEY,  // a LAN peer under the public default key
    TAVO_SENDER_BLE,          // the phone over BLE, encrypted
    TAVO_SENDER_PLAIN_PEER,   // plaintext from outside the appliance: LAN, cloud or BLE
    TAVO_SENDER_COUNT
} tavo_sender_t;

// The log's name of a sender class.
const char *tavo_sender_name(tavo_sender_t sender);

// One request and its answer. The request task owns the buffers; a handler writes its answer
// into rsp_data (never past rsp_bufSize: request_buffer_expand or request_reply_* grow it).
struct request_data_t {
    char *req_data = nullptr;  // packet text (req_size characters), or a send builder's name
    size_t req_size = 0;
    size_t req_bufSize = 0;
    char *rsp_data = nullptr;  // answer text, terminated
    size_t rsp_size = 0;       // 0 = no answer
    size_t rsp_bufSize = 0;
    aes_key_t rsp_key = AES_KEY_TYPE_RANDOM;
    data_type_t data_type = DATA_TYPE_NEED_PARSE;
    void *ctx = nullptr;  // the "bleinfo" builder: points to an int, the Wi-Fi join result
    // Transport the request came over; the commands relayed by the BLE configuration
    // application run only when it is SOCKET_CONNECT_TYPE_BLE.
    connect_type_t conn_type = SOCKET_CONNECT_TYPE_NONE;
    // The sender's class; the request task sets it for every packet it runs.
    tavo_sender_t sender = TAVO_SENDER_UNSET;

    // Storage behind req_data / rsp_data once request_data_init or a growth made them.
    std::vector<char> req_store;
    std::vector<char> rsp_store;

    request_data_t() = default;
    request_data_t(const request_data_t &) = delete;
    request_data_t &operator=(const request_data_t &) = delete;
    request_data_t(request_data_t &&) = default;  // vector storage keeps its address
    request_data_t &operator=(request_data_t &&) = default;
};

// Gives `data` zeroed request and response buffers of the given capacities. 0, -2 for null.
int request_data_init(request_data_t *data, size_t req_capacity, size_t rsp_capacity);
// Grows the response buffer to size + 1024 bytes, keeping its text. 0 (also when it is already
// larger than `size`), -1 for a null record.
int request_buffer_expand(request_data_t *data, size_t size);
// The common answer writing: `text` (or `reply` printed unformatted) becomes the answer under
// `key`, the buffer grown when needed. 0, or -1 with rsp_size 0.
int request_reply_text(request_data_t *data, std::string_view text, aes_key_t key);
int request_reply_json(request_data_t *data, const cJSON *reply, aes_key_t key);
