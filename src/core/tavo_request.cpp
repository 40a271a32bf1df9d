/*
 * Fills and grows the buffers of a request record and writes answers into it. request_data_init
 * backs req_data and rsp_data with the record's own vectors. request_buffer_expand replaces the
 * response vector when it is too small and points rsp_data at the new storage. The reply helpers
 * go through it, so a handler only passes text or a cJSON tree and a key. tavo_sender_name gives
 * the log's wording for each sender class.
 */
#include "core/tavo_request.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/tavo_data_tool.h"
#include "core/tavo_log.h"

int request_data_init(request_data_t *data, size_t req_capacity, size_t rsp_capacity) {
    TAVO_CHECK_ARG(data);
    data->req_store.assign(req_capacity, '\0');
    data->rsp_store.assign(rsp_capacity, '\0');
    data->req_data = data->req_store.data();
    data->req_bufSize = req_capacity;
    data->req_size = 0;
    data->rsp_data = data->rsp_store.data();
    data->rsp_bufSize = rsp_capacity;
    data->rsp_size = 0;
    return 0;
}

int request_buffer_expand(request_data_t *data, size_t size) {
    if (!data) return -1;
    // The buffer must be strictly larger than `size` so the terminator fits. For example, a
    // 100-byte buffer asked for 100 grows to 1124 bytes.
    if (data->rsp_data && data->rsp_bufSize > size) return 0;
    std::vector<char> grown(size + 1024, '\0');
    // The old capacity is at most `size` here, so the whole old text fits in the new buffer.
    if (data->rsp_data && data->rsp_bufSize > 0)
        memcpy(grown.data(), data->rsp_data, std::min(data->rsp_bufSize, grown.size()));
    grown.back() = '\0';
    // After the swap, any rsp_data pointer saved before this call no longer points at the answer.
    data->rsp_store.swap(grown);
    data->rsp_data = data->rsp_store.data();
    data->rsp_bufSize = data->rsp_store.size();
    TAVO_LOGI("expand buffer  size to %zu", data->rsp_bufSize);
    return 0;
}

int request_reply_text(request_data_t *data, std::string_view text, aes_key_t key) {
    if (!data) return -1;
    // Cleared first, so any failure below leaves "no answer" and not a stale length.
    data->rsp_size = 0;
    if (request_buffer_expand(data, text.size()) != 0) return -1;
    memcpy(data->rsp_data, text.data(), text.size());
    // The expand above left rsp_bufSize above text.size(), so this index is in range.
    data->rsp_data[text.size()] = '\0';
    data->rsp_size = text.size();
    data->rsp_key = key;
    return 0;
}

int request_reply_json(request_data_t *data, const cJSON *reply, aes_key_t key) {
    if (!data || !reply) return -1;
    std::string text = print_unformatted(reply);
    // An empty print counts as failure and also drops any earlier answer.
    if (text.empty()) {
        TAVO_LOGW("reply is not printable");
        data->rsp_size = 0;
        return -1;
    }
    return request_reply_text(data, text, key);
}

const char *tavo_sender_name(tavo_sender_t sender) {
    switch (sender) {
        case TAVO_SENDER_LOCAL:
            return "a local process";
        case TAVO_SENDER_CLOUD:
            return "the cloud";
        case TAVO_SENDER_APP:
            return "the app";
        case TAVO_SENDER_CONTROLLER:
            return "a central controller";
        case TAVO_SENDER_DEVICE:
            return "a bound device";
        case TAVO_SENDER_DEFAULT_KEY:
            return "a peer under the default key";
        case TAVO_SENDER_BLE:
            return "BLE";
        case TAVO_SENDER_PLAIN_PEER:
            return "a plaintext peer";
        // Covers TAVO_SENDER_UNSET, TAVO_SENDER_COUNT and any out-of-range value.
        default:
            return "an unclassified sender";
    }
}
