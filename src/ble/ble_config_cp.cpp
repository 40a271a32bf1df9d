/*
 * Frames the text of the BLE configuration exchange in both directions. Outgoing answers go
 * through ble_cp_outgoing, which sends a short text as it is or, through ble_cp_chunks and
 * cp_pieces, cuts it into numbered CP packets measured after printing. Incoming writes go into
 * ble_cp_receiver::feed, which gathers bytes in buf_ until ble_json_object_end finds a whole
 * object. on_packet then passes "pack" objects out and hands CP objects to on_chunk, which
 * collects them by tag in chunks_ until every pin has arrived.
 */
#include "ble/ble_config_cp.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/tavo_data_tool.h"
#include "core/tavo_log.h"

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Builds the exact printed envelope, JSON escapes included, so every size decision below is made
// on the bytes a notification would carry.
std::string cp_packet(int pins, int pin, std::string_view tag, std::string_view text) {
    json_ptr o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(o.get(), "t", "CP");
    cJSON_AddNumberToObject(o.get(), "pins", pins);
    cJSON_AddNumberToObject(o.get(), "pin", pin);
    cJSON_AddStringToObject(o.get(), "tag", std::string(tag).c_str());
    cJSON_AddStringToObject(o.get(), "CP", std::string(text).c_str());
    return print_unformatted(o.get());
}

bool utf8_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// A whole number in [lo, hi].
bool whole_in(const cJSON *n, int lo, int hi) {
    if (!cJSON_IsNumber(n)) return false;
    double v = n->valuedouble;
    // floor(v) == v refuses fractions such as 2.5, so the int casts in on_chunk keep the exact
    // value.
    return std::floor(v) == v && v >= lo && v <= hi;
}

}  // namespace

// Braces and brackets are counted together outside strings, and the index where the depth first
// returns to zero is the end. For {"a":"}"} the quoted } is skipped and 8 is returned.
size_t ble_json_object_end(std::string_view text) {
    if (text.empty() || text[0] != '{') return std::string_view::npos;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return i;
    }
    return std::string_view::npos;
}

std::string ble_cp_tag() {
    return random_key_generate(BLE_CP_TAG_LEN);
}

namespace {

// The pieces of `text` when "pins" and "pin" print with `digits` digits; empty when not even one
// character fits `limit`.
std::vector<std::string_view> cp_pieces(std::string_view text, std::string_view tag, size_t limit,
                                        int digits) {
    std::vector<std::string_view> pieces;
    int widest = 1;
    // widest becomes the largest number with `digits` digits: 9 for one, 99 for two. Printing it
    // as both pins and pin bounds every real packet whose numbers have no more digits.
    for (int d = 1; d < digits; ++d) widest *= 10;
    widest = widest * 10 - 1;
    auto fits = [&](size_t pos, size_t n) {
        return cp_packet(widest, widest, tag, text.substr(pos, n)).size() <= limit;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t n = std::min(BLE_CP_CHUNK_CHARS, text.size() - pos);
        for (;;) {
            while (n > 0 && pos + n < text.size() && utf8_continuation(text[pos + n])) --n;
            if (n == 0) {
                // The smallest piece: one character, all of its UTF-8 sequence.
                n = 1;
                while (pos + n < text.size() && utf8_continuation(text[pos + n])) ++n;
                if (!fits(pos, n)) return {};
                break;
            }
            // The size is re-measured after each one-byte shrink. A text full of quotes, each
            // printed as \", may fit far fewer than 50 bytes.
            if (fits(pos, n)) break;
            --n;
        }
        pieces.push_back(text.substr(pos, n));
        pos += n;
    }
    return pieces;
}

}  // namespace

std::vector<std::string> ble_cp_chunks(std::string_view text, std::string_view tag, size_t limit) {
    // Cut first, then number: the count of pieces is known only once every piece is bounded,
    // and the width of the count bounds the pieces.
    std::vector<std::string_view> pieces;
    // most is the largest count that `digits` can print: 9, 99, up to 9999999. Suppose 150 pieces
    // come out at one digit. Since 150 > 9, the text is cut again with two digits, and then with
    // three digits, since 150 > 99.
    for (int digits = 1, most = 9; digits <= 7; ++digits, most = most * 10 + 9) {
        pieces = cp_pieces(text, tag, limit, digits);
        // An empty text also yields no pieces, so it gives no packets here.
        if (pieces.empty()) return {};
        if (pieces.size() <= size_t(most)) break;
        if (digits == 7) return {};
    }
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i)
        out.push_back(cp_packet(int(pieces.size()), int(i + 1), tag, pieces[i]));
    return out;
}

std::vector<std::string> ble_cp_outgoing(std::string_view text, size_t payload) {
    // At a payload of 100, a 110-byte text goes as CP packets, each printed within 100 bytes. At a
    // payload of 40, a 30-byte text still goes as it is.
    const size_t limit = std::min(BLE_CP_DIRECT_MAX, payload);
    if (text.size() <= limit) return {std::string(text)};
    // Checked only after the direct case, so a short text is never refused. A 45-byte text at
    // payload 40 gives nothing.
    if (payload < BLE_CP_MIN_PAYLOAD) return {};
    return ble_cp_chunks(text, ble_cp_tag(), limit);
}

// ---------------------------------------------------------------- receiving

void ble_cp_receiver::clear() {
    buf_.clear();
    drop_message();
}

void ble_cp_receiver::drop_message() {
    chunks_.clear();
    pins_ = count_ = 0;
    bytes_ = 0;
    tag_.clear();
}

std::vector<std::string> ble_cp_receiver::feed(std::string_view bytes) {
    std::vector<std::string> out;
    // The check comes before appending. The overflowing write is therefore lost together with
    // everything already buffered, and the next write starts from empty.
    if (buf_.size() + bytes.size() > BLE_RX_BUFFER_MAX) {
        TAVO_LOGW("BLE packet longer than %zu bytes, %zu bytes dropped", BLE_RX_BUFFER_MAX,
                  buf_.size() + bytes.size());
        buf_.clear();
        return out;
    }
    // Every packet of a phone starts with its "t"; a write that starts one while another is
    // unfinished means the other was abandoned (such text cannot sit inside a JSON string, where
    // its quotes would be escaped). Joined on, it would swallow every packet that follows.
    if (!buf_.empty() && bytes.substr(0, 5) == R"({"t":)") {
        TAVO_LOGW("unfinished BLE packet of %zu bytes dropped: a new packet starts", buf_.size());
        buf_.clear();
    }
    buf_.append(bytes);
    for (;;) {
        size_t start = buf_.find_first_not_of(" \t\r\n");
        if (start == std::string::npos) {
            buf_.clear();
            break;
        }
        // Anything else at the start discards the whole buffer, including any whole objects after
        // it.
        if (buf_[start] != '{') {
            TAVO_LOGW("first byte isn't {");
            buf_.clear();
            break;
        }
        size_t end = ble_json_object_end(std::string_view(buf_).substr(start));
        if (end == std::string::npos) {
            TAVO_LOGI("data is incomplete,");
            buf_.erase(0, start);
            break;
        }
        std::string object = buf_.substr(start, end + 1);
        // end is relative to the substring that begins at start, hence start + end + 1. With buf_
        // " {}x": start is 1 and end is 1, so 3 bytes are erased and "x" is left, which the next
        // pass rejects.
        buf_.erase(0, start + end + 1);
        on_packet(object, out);
    }
    return out;
}

void ble_cp_receiver::on_packet(const std::string &object, std::vector<std::string> &out) {
    json_ptr j(cJSON_Parse(object.c_str()), cJSON_Delete);
    if (!j || !cJSON_IsObject(j.get())) {
        TAVO_LOGW("BLE packet is not JSON, dropped");
        return;
    }
    if (cJSON_GetObjectItemCaseSensitive(j.get(), "pack")) {
        out.push_back(print_unformatted(j.get()));
        return;
    }
    if (cJSON_GetObjectItemCaseSensitive(j.get(), "CP")) {
        on_chunk(j.get(), out);
        return;
    }
    TAVO_LOGW("BLE packet with neither pack nor CP dropped");
}

void ble_cp_receiver::on_chunk(const void *cp_json, std::vector<std::string> &out) {
    const cJSON *j = static_cast<const cJSON *>(cp_json);
    const cJSON *pins = cJSON_GetObjectItemCaseSensitive(j, "pins");
    const cJSON *pin = cJSON_GetObjectItemCaseSensitive(j, "pin");
    const char *tag = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "tag"));
    const char *text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "CP"));
    // pins->valuedouble is read for the pin bound only after the first check proved pins a number,
    // which the || order guarantees.
    if (!whole_in(pins, 1, BLE_CP_MAX_PINS) || !whole_in(pin, 1, int(pins->valuedouble)) || !tag ||
        strlen(tag) != BLE_CP_TAG_LEN || !text) {
        TAVO_LOGW("Invalid JSON structure in CP pack");
        return;
    }
    const int n = int(pins->valuedouble), k = int(pin->valuedouble);
    // A different pin count or tag starts a new message and discards any partial one.
    // chunks_.empty() covers the first chunk after a reset.
    if (chunks_.empty() || n != pins_ || tag_ != tag) {
        if (count_)
            TAVO_LOGW("unfinished chunked message %s (%d of %d) dropped", tag_.c_str(), count_,
                      pins_);
        TAVO_LOGI("receive initial");
        drop_message();
        chunks_.resize(size_t(n));
        pins_ = n;
        tag_ = tag;
    }
    auto &slot = chunks_[size_t(k - 1)];
    // A repeated pin keeps its first copy. count_ therefore counts distinct pins and reaches pins_
    // only when every slot is filled.
    if (slot) {
        TAVO_LOGI("chunk %d of %s received again, ignored", k, tag_.c_str());
        return;
    }
    const size_t len = strlen(text);
    // bytes_ bounds the sum of all chunk texts, not each one, so up to 64 chunks together stay
    // within BLE_RX_BUFFER_MAX.
    if (bytes_ + len > BLE_RX_BUFFER_MAX) {
        TAVO_LOGW("chunked message %s longer than %zu bytes, dropped", tag_.c_str(),
                  BLE_RX_BUFFER_MAX);
        drop_message();
        return;
    }
    slot = std::string(text, len);
    bytes_ += len;
    if (++count_ < pins_) return;

    std::string whole;
    whole.reserve(bytes_);
    // Slots are joined in pin order, whatever order the chunks arrived in.
    for (const auto &c : chunks_) whole += *c;
    drop_message();
    size_t start = whole.find('{');
    size_t end = start == std::string::npos
                     ? std::string::npos
                     : ble_json_object_end(std::string_view(whole).substr(start));
    if (end == std::string::npos) {
        TAVO_LOGW("chunked message of %zu bytes holds no whole JSON packet, dropped", whole.size());
        return;
    }
    json_ptr packet(cJSON_Parse(whole.substr(start, end + 1).c_str()), cJSON_Delete);
    if (!packet) {
        TAVO_LOGW("chunked message is not JSON, dropped");
        return;
    }
    out.push_back(print_unformatted(packet.get()));
}
