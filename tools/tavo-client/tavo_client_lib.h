// The packet side of tavo-client, kept apart from the sockets so it is tested without a network:
// "pack" envelopes around a command, decoding of the host's answers, the brace splitter for a TCP
// stream, packet specs as typed by a person, and the loopback rule for destinations.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Key types of the "pack" envelope ("i").
inline constexpr int TAVO_CLIENT_KEY_RANDOM = 0;   // the peer's own key
inline constexpr int TAVO_CLIENT_KEY_DEFAULT = 1;  // the fixed default key
inline constexpr int TAVO_CLIENT_KEY_TARGET = 2;   // the target device's own key (events)
inline constexpr size_t TAVO_CLIENT_KEY_LEN = 16;

// The keys a client holds. `random_key` is the peer's own key (a sub-device's "devkey", the app's
// home key); `device_key` the target device's key of key type 2, `random_key` when empty. Empty
// when not given.
struct tavo_client_keys {
    std::string default_key;
    std::string random_key;
    std::string device_key = {};
};

// The key that the envelope's key type names, or nullopt with the reason in `error` (unknown key
// type, a key type 0 without a random key, a key that is not 16 characters).
std::optional<std::string> tavo_client_key_for(int key_type, const tavo_client_keys &keys,
                                               std::string *error);

// {"t":"pack","i":key_type,"cid":cid,"tcid":tcid,"msgId":msg_id,"pack":<wire text>} printed
// without white space, where the wire text is `command` encrypted with the key that `key_type`
// names. `command` must be a JSON object; it is encrypted as given. nullopt with the reason in
// `error` otherwise.
std::optional<std::string> tavo_client_build_pack(std::string_view command, int key_type,
                                                  const tavo_client_keys &keys,
                                                  std::string_view cid, std::string_view tcid,
                                                  uint32_t msg_id, std::string *error);

// An event envelope of the local broker: {"cid","tcid","uid":0,"t":"pack","i":key_type,"pack"},
// printed without white space, `inner` (a JSON object) encrypted with the key `key_type` names.
// nullopt with the reason in `error`.
std::optional<std::string> tavo_client_build_event(std::string_view inner, int key_type,
                                                   const tavo_client_keys &keys,
                                                   std::string_view cid, std::string_view tcid,
                                                   std::string *error);

// One line of `mosquitto_sub` output ("ENVELOPE", or "TOPIC ENVELOPE" with -v) decrypted: the
// inner document without white space, preceded by the topic and a space when one was given. -1
// with the reason in `error` (see tavo_client_decode_answer).
int tavo_client_decode_event_line(std::string_view line, const tavo_client_keys &keys,
                                  std::string *out, std::string *error);

// One answer of the host.
struct tavo_client_answer {
    bool packed = false;  // came in a "pack" envelope
    int key_type = -1;    // the envelope's "i"; -1 for a plaintext answer
    std::string cid, tcid;
    std::optional<double> msg_id;
    std::optional<double> en_net;  // "enNet" of UDP answers to appliances
    std::string command;           // the command itself, pretty-printed JSON
};

// Decodes one packet of the host: a "pack" envelope is decrypted with the key its "i" names; any
// other JSON object is a plaintext answer. 0, or -1 with the reason in `error`: not JSON, an
// incomplete envelope, an unknown key type, a missing key, a "pack" that the key cannot decrypt,
// or a decrypted text that is not JSON (a wrong key that happened to leave valid padding).
int tavo_client_decode_answer(std::string_view packet, const tavo_client_keys &keys,
                              tavo_client_answer *out, std::string *error);

// Cuts a TCP byte stream into JSON objects: braces are counted outside quoted texts, text between
// objects (the "\n" after each answer) is dropped, a partial object waits for more bytes.
class tavo_client_splitter {
  public:
    explicit tavo_client_splitter(size_t limit = 1 << 20) : limit_(limit) {}
    // Appends bytes. false when the held partial object would pass the limit: it is dropped.
    bool feed(std::string_view bytes);
    // The next complete object, or nullopt.
    std::optional<std::string> next();
    // Bytes held for an object not yet complete.
    size_t pending() const { return buf_.size(); }

  private:
    void skip_to_object();
    std::string buf_;
    size_t scan_ = 0;  // bytes of buf_ already scanned
    int depth_ = 0;
    bool in_str_ = false, escaped_ = false;
    size_t limit_;
};

// One packet to send, as typed: an optional tag, then the JSON text.
//   {"t":...}          wrapped under the default key type
//   i0 {"t":...}       wrapped under key type 0 (the random key)
//   i1 {"t":...}       wrapped under key type 1 (the default key)
//   i2 {"t":...}       wrapped under key type 2 (the target device's key; events only)
//   plain {"t":...}    sent as it stands
struct tavo_client_packet_spec {
    bool plain = false;
    int key_type = TAVO_CLIENT_KEY_DEFAULT;
    std::string json;
};

// Parses one spec. nullopt with an empty `error` for a blank line or a "#" comment, with the
// reason otherwise (unknown tag, no JSON text).
std::optional<tavo_client_packet_spec> tavo_client_parse_spec(std::string_view text,
                                                              bool default_plain,
                                                              int default_key_type,
                                                              std::string *error);

// The heartbeat command of a sub-device: {"t":"hb","cid":cid}.
std::string tavo_client_hb_command(std::string_view cid);

// The IPv4 destination `host` (a dotted address or "localhost"; no name look-ups) and `port`.
// Anything outside 127.0.0.0/8 is refused unless `allow_remote`. nullopt with the reason in
// `error`.
std::optional<sockaddr_in> tavo_client_destination(std::string_view host, int port,
                                                   bool allow_remote, std::string *error);
