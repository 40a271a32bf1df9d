// The text framing of the BLE configuration service, both directions, without threads or I/O.
//
// The phone writes JSON packets into the command characteristic, a packet possibly spread over
// several writes; a long packet comes as numbered chunk packets ("CP"):
//   {"t":"CP","pins":N,"pin":k,"tag":"6chars","CP":"part k of the text"}
// The host answers the same way: a text over 120 bytes goes as CP packets of at most 50
// characters each, and every notification carries at most MTU - 3 bytes (a longer text is split
// over several notifications, which the phone joins as the host joins the phone's writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t BLE_CP_DIRECT_MAX = 120;     // longer texts go as CP packets
inline constexpr size_t BLE_CP_CHUNK_CHARS = 50;     // text characters per CP packet
inline constexpr int BLE_CP_MAX_PINS = 64;           // chunks of one incoming message
inline constexpr size_t BLE_CP_TAG_LEN = 6;
inline constexpr size_t BLE_RX_BUFFER_MAX = 20479;  // bytes of one packet (the request buffer)

// The end of the JSON object that starts at text[0] (the index of its closing "}"), strings and
// escapes respected; npos when the object is not complete yet or text does not start with "{".
size_t ble_json_object_end(std::string_view text);

// A random 6-character tag of [0-9a-zA-Z].
std::string ble_cp_tag();

// The CP packets of `text` under `tag`: each carries at most BLE_CP_CHUNK_CHARS bytes of the text
// (fewer where escaping would print the packet over BLE_CP_DIRECT_MAX bytes, and never a UTF-8
// sequence cut in two), printed without white space.
std::vector<std::string> ble_cp_chunks(std::string_view text, std::string_view tag);

// What goes into the send list for one answer: the text itself when it has at most
// BLE_CP_DIRECT_MAX bytes, else its CP packets.
std::vector<std::string> ble_cp_outgoing(std::string_view text);

// `text` cut into notifications of at most `payload` bytes (the MTU less 3). Empty when
// `payload` is 0.
std::vector<std::string> ble_notifications(std::string_view text, size_t payload);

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
