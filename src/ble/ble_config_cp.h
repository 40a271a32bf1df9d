// The text framing of the BLE configuration service, both directions, without threads or I/O.
//
// The phone writes JSON packets into the command characteristic, a packet possibly spread over
// several writes; a long packet comes as numbered chunk packets ("CP"):
//   {"t":"CP","pins":N,"pin":k,"tag":"6chars","CP":"part k of the text"}
// The host answers the same way, one whole JSON text per notification: a text that fits 120 bytes
// and the notification payload (MTU - 3) goes as it is, a longer one as CP packets of at most 50
// characters, fewer where the printed packet would not fit. With a payload of 50 bytes or less
// no CP packet is sent at all: the answer is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t BLE_CP_DIRECT_MAX = 120;  // longer texts go as CP packets
inline constexpr size_t BLE_CP_CHUNK_CHARS = 50;  // text characters per CP packet
inline constexpr int BLE_CP_MAX_PINS = 64;        // chunks of one incoming message
inline constexpr size_t BLE_CP_TAG_LEN = 6;
inline constexpr size_t BLE_CP_MIN_PAYLOAD = 51;    // CP packets need a payload above 50 bytes
inline constexpr size_t BLE_RX_BUFFER_MAX = 20479;  // bytes of one packet (the request buffer)

// The end of the JSON object that starts at text[0] (the index of its closing "}"), strings and
// escapes respected; npos when the object is not complete yet or text does not start with "{".
size_t ble_json_object_end(std::string_view text);

// A random 6-character tag of [0-9a-zA-Z].
std::string ble_cp_tag();

// The CP packets of `text` under `tag`: each carries at most BLE_CP_CHUNK_CHARS bytes of the text
// (fewer where the printed packet would exceed `limit` bytes, and never a UTF-8 sequence cut in
// two), printed without white space. Empty when not even one character fits.
std::vector<std::string> ble_cp_chunks(std::string_view text, std::string_view tag,
                                       size_t limit = BLE_CP_DIRECT_MAX);

// The notifications of one answer at a notification payload of `payload` bytes (the MTU less 3):
// the text itself when it fits both BLE_CP_DIRECT_MAX and the payload, else its CP packets, each
// printed within both. Empty (the answer cannot go out) when it needs CP packets and the payload
// is under BLE_CP_MIN_PAYLOAD or too small for them.
std::vector<std::string> ble_cp_outgoing(std::string_view text, size_t payload = SIZE_MAX);

// The receiving side: bytes of the phone's writes in, complete "pack" packets out.
class ble_cp_receiver {
  public:
    // One write, in arrival order. The packets it completes (the envelope printed without white
    // space), oldest first.
    std::vector<std::string> feed(std::string_view bytes);
    // What is waiting: bytes of an unfinished packet, chunks of an unfinished CP message.
    size_t buffered() const { return buf_.size(); }
    int chunks_held() const { return count_; }
    void clear();

  private:
    void on_packet(const std::string &object, std::vector<std::string> &out);
    void on_chunk(const void *cp_json, std::vector<std::string> &out);
    void drop_message();

    std::string buf_;
    // the CP message being put together
    std::vector<std::optional<std::string>> chunks_;
    int pins_ = 0;
    int count_ = 0;
    size_t bytes_ = 0;
    std::string tag_;
};
