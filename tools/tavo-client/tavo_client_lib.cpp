/*
 * Builds and reads the JSON messages of tavo-client. Commands and events are wrapped in "pack"
 * envelopes, where the "pack" text is the inner object encrypted with the key that the envelope's
 * "i" selects; answers are unwrapped the same way in reverse. tavo_client_key_for picks and checks
 * the key for both directions, so building and decoding fail for the same reasons. cJSON trees and
 * printed texts are held in unique_ptrs that release them through cJSON's own free functions, so
 * every early return frees them. The splitter keeps its buffer and scan state between feed and
 * next calls, and the remaining helpers turn typed specs, heartbeats and host/port pairs into
 * packets and addresses.
 */
#include "tavo_client_lib.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "core/tavo_aes.h"

namespace {

// Gives each tree to cJSON_Delete, which also frees its children, so a json_ptr frees the whole
// document on any return path.
struct json_deleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Texts printed by cJSON are allocated by cJSON, so they are released with cJSON_free rather than
// delete.
struct text_deleter {
    void operator()(char *p) const noexcept { cJSON_free(p); }
};
using text_ptr = std::unique_ptr<char, text_deleter>;

// Callers that do not want the reason pass nullptr, and the text is dropped.
void set_error(std::string *error, std::string text) {
    if (error) *error = std::move(text);
}

// Uses the length-taking parser because a string_view need not end in NUL; a null json_ptr means
// the text did not parse.
json_ptr parse(std::string_view text) {
    return json_ptr(cJSON_ParseWithLength(text.data(), text.size()));
}

// Returns an empty string when cJSON could not print, because the printed pointer is then null.
std::string print(const cJSON *j, bool pretty) {
    text_ptr p(pretty ? cJSON_Print(j) : cJSON_PrintUnformatted(j));
    return p ? std::string(p.get()) : std::string();
}

// Every caller in this file passes 0, 1 or 2 here, after tavo_client_key_for has accepted the key
// type.
const char *key_name(int key_type) {
    return key_type == TAVO_CLIENT_KEY_RANDOM    ? "the given key (i 0)"
           : key_type == TAVO_CLIENT_KEY_DEFAULT ? "the default key (i 1)"
                                                 : "the device key (i 2)";
}

// Casts to unsigned char because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

// Returns a copy of the chosen key. Key type 1 has no emptiness check of its own: an empty default
// key fails the length check as "has 0 characters".
std::optional<std::string> tavo_client_key_for(int key_type, const tavo_client_keys &keys,
                                               std::string *error) {
    const std::string *key = nullptr;
    if (key_type == TAVO_CLIENT_KEY_RANDOM) {
        if (keys.random_key.empty()) {
            set_error(error, "key type 0 is the peer's own key, and no key was given (--key)");
            return std::nullopt;
        }
        key = &keys.random_key;
    } else if (key_type == TAVO_CLIENT_KEY_DEFAULT) {
        key = &keys.default_key;
    } else if (key_type == TAVO_CLIENT_KEY_TARGET) {
        // Key type 2 falls back to the random key. With device_key empty and a 16-character
        // random_key, the random key is used.
        key = !keys.device_key.empty() ? &keys.device_key : &keys.random_key;
        if (key->empty()) {
            set_error(error,
                      "key type 2 is the target device's key, and none was given "
                      "(--device-key or --key)");
            return std::nullopt;
        }
    } else {
        set_error(error, "unknown key type " + std::to_string(key_type) + " (0, 1 or 2)");
        return std::nullopt;
    }
    // The cipher would cut a longer key silently; a person who typed one wants to know.
    if (key->size() != TAVO_CLIENT_KEY_LEN) {
        set_error(error, std::string("the key for ") + key_name(key_type) + " has " +
                             std::to_string(key->size()) + " characters, not 16");
        return std::nullopt;
    }
    return *key;
}

// The command is parsed only to check that it is an object. The original text, white space
// included, is what gets encrypted.
std::optional<std::string> tavo_client_build_pack(std::string_view command, int key_type,
                                                  const tavo_client_keys &keys,
                                                  std::string_view cid, std::string_view tcid,
                                                  uint32_t msg_id, std::string *error) {
    json_ptr cmd = parse(command);
    if (!cmd || !cJSON_IsObject(cmd.get())) {
        set_error(error, "the command is not a JSON object: " + std::string(command));
        return std::nullopt;
    }
    // The JSON check comes before the key lookup, so a malformed command is reported ahead of any
    // key problem.
    auto key = tavo_client_key_for(key_type, keys, error);
    if (!key) return std::nullopt;
    auto wire = tavo_aes_encrypt_str(*key, command);
    if (!wire) {
        set_error(error, "the command could not be encrypted");
        return std::nullopt;
    }
    json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", key_type);
    cJSON_AddStringToObject(env.get(), "cid", std::string(cid).c_str());
    cJSON_AddStringToObject(env.get(), "tcid", std::string(tcid).c_str());
    cJSON_AddNumberToObject(env.get(), "msgId", msg_id);
    cJSON_AddStringToObject(env.get(), "pack", wire->c_str());
    return print(env.get(), false);
}

// Unlike tavo_client_build_pack, re-prints the inner object compactly before encrypting it, so {
// "a" : 1 } is sent as {"a":1}. This envelope has a fixed "uid" of 0 and no "msgId".
std::optional<std::string> tavo_client_build_event(std::string_view inner, int key_type,
                                                   const tavo_client_keys &keys,
                                                   std::string_view cid, std::string_view tcid,
                                                   std::string *error) {
    json_ptr doc = parse(inner);
    if (!doc || !cJSON_IsObject(doc.get())) {
        set_error(error, "the event is not a JSON object: " + std::string(inner));
        return std::nullopt;
    }
    auto key = tavo_client_key_for(key_type, keys, error);
    if (!key) return std::nullopt;
    auto wire = tavo_aes_encrypt_str(*key, print(doc.get(), false));
    if (!wire) {
        set_error(error, "the event could not be encrypted");
        return std::nullopt;
    }
    json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", std::string(cid).c_str());
    cJSON_AddStringToObject(env.get(), "tcid", std::string(tcid).c_str());
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", key_type);
    cJSON_AddStringToObject(env.get(), "pack", wire->c_str());
    return print(env.get(), false);
}

// Everything before the first '{' is taken as the topic. "home/x {...}" gives topic "home/x", and
// a line that starts with '{' gives no topic.
int tavo_client_decode_event_line(std::string_view line, const tavo_client_keys &keys,
                                  std::string *out, std::string *error) {
    line = trim(line);
    size_t brace = line.find('{');
    if (brace == std::string_view::npos) {
        set_error(error, "no envelope on the line");
        return -1;
    }
    std::string_view topic = trim(line.substr(0, brace));
    tavo_client_answer a;
    if (tavo_client_decode_answer(line.substr(brace), keys, &a, error) != 0) return -1;
    json_ptr doc = parse(a.command);
    // decode_answer returns pretty-printed JSON, so parsing and printing it again removes that
    // white space. If it does not parse, the text is kept as it is.
    std::string text = doc ? print(doc.get(), false) : a.command;
    *out = topic.empty() ? text : std::string(topic) + " " + text;
    return 0;
}

// Fills a local answer and moves it into *out only on success, so *out is left untouched when -1
// is returned.
int tavo_client_decode_answer(std::string_view packet, const tavo_client_keys &keys,
                              tavo_client_answer *out, std::string *error) {
    json_ptr root = parse(packet);
    if (!root || !cJSON_IsObject(root.get())) {
        set_error(error, "the answer is not a JSON object");
        return -1;
    }
    tavo_client_answer a;
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(root.get(), "t");
    // An object without "t":"pack" is returned whole and pretty-printed, with packed false and
    // key_type -1.
    if (!cJSON_IsString(t) || std::strcmp(t->valuestring, "pack") != 0) {
        a.command = print(root.get(), true);
        *out = std::move(a);
        return 0;
    }
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(root.get(), "i");
    const cJSON *pack = cJSON_GetObjectItemCaseSensitive(root.get(), "pack");
    if (!cJSON_IsNumber(i) || !cJSON_IsString(pack)) {
        set_error(error, "the answer's envelope has no numeric \"i\" or no \"pack\" text");
        return -1;
    }
    a.packed = true;
    a.key_type = i->valueint;
    // For "i":2 the value is kept as 2. For 0.5, valueint is 0 and differs from 0.5, so the key
    // type becomes -1 and tavo_client_key_for rejects it as unknown.
    if (i->valuedouble != a.key_type) a.key_type = -1;  // 0.5 is no key type
    // A field that is missing or has the wrong type leaves that member empty or nullopt rather
    // than failing the decode.
    for (auto [name, field] : {std::pair{"cid", &a.cid}, std::pair{"tcid", &a.tcid}}) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(root.get(), name);
        if (cJSON_IsString(v)) *field = v->valuestring;
    }
    for (auto [name, field] : {std::pair{"msgId", &a.msg_id}, std::pair{"enNet", &a.en_net}}) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(root.get(), name);
        if (cJSON_IsNumber(v)) *field = v->valuedouble;
    }
    // The reason is collected in a local string so that it can be prefixed before it reaches the
    // caller.
    std::string why;
    auto key = tavo_client_key_for(a.key_type, keys, &why);
    if (!key) {
        set_error(error, "cannot decode the answer: " + why);
        return -1;
    }
    auto plain = tavo_aes_decrypt_str(*key, pack->valuestring);
    if (!plain) {
        set_error(error, std::string("the answer's pack does not decrypt with ") +
                             key_name(a.key_type) + ": wrong key?");
        return -1;
    }
    std::string_view text = *plain;
    // Drops one trailing newline from the plaintext before parsing it.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    json_ptr cmd = parse(text);
    // Decryption with a wrong key can still succeed and yield garbage; the object check catches
    // that case.
    if (!cmd || !cJSON_IsObject(cmd.get())) {
        set_error(error, std::string("the answer's pack decrypted with ") + key_name(a.key_type) +
                             " is not a JSON object: wrong key?");
        return -1;
    }
    a.command = print(cmd.get(), true);
    *out = std::move(a);
    return 0;
}

// Drops everything before the first '{', or the whole buffer when there is none. It is only called
// while scan_ is 0, so no scan position refers to the dropped bytes.
void tavo_client_splitter::skip_to_object() {
    size_t brace = buf_.find('{');
    buf_.erase(0, brace == std::string::npos ? buf_.size() : brace);
}

// When the append would pass the limit, the held bytes and the parse state are discarded and false
// is returned, but new bytes that fit on their own are still kept. With a limit of 10, 8 bytes
// held and 5 arriving, the buffer ends up holding those 5 and the call returns false.
bool tavo_client_splitter::feed(std::string_view bytes) {
    bool kept = true;
    if (buf_.size() + bytes.size() > limit_) {
        buf_.clear();
        scan_ = 0;
        depth_ = 0;
        in_str_ = escaped_ = false;
        kept = false;
        if (bytes.size() > limit_) return false;
    }
    buf_.append(bytes);
    return kept;
}

// Resumes at scan_ with the depth and string state saved from the last call, so bytes already
// examined are not scanned again after a partial object.
std::optional<std::string> tavo_client_splitter::next() {
    if (scan_ == 0) skip_to_object();
    while (scan_ < buf_.size()) {
        char c = buf_[scan_++];
        if (in_str_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                in_str_ = false;
            continue;
        }
        if (c == '"') {
            in_str_ = true;
        } else if (c == '{') {
            ++depth_;
        } else if (c == '}' && --depth_ == 0) {
            std::string obj = buf_.substr(0, scan_);
            buf_.erase(0, scan_);
            scan_ = 0;
            skip_to_object();
            return obj;
        }
    }
    return std::nullopt;
}

// The error is cleared first so the caller can tell a blank or comment line (nullopt with an empty
// error) from a failure. The JSON text is only checked to start with '{', not parsed.
std::optional<tavo_client_packet_spec> tavo_client_parse_spec(std::string_view text,
                                                              bool default_plain,
                                                              int default_key_type,
                                                              std::string *error) {
    set_error(error, "");
    text = trim(text);
    if (text.empty() || text.front() == '#') return std::nullopt;
    tavo_client_packet_spec spec;
    spec.plain = default_plain;
    spec.key_type = default_key_type;
    if (text.front() != '{') {
        size_t end = 0;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        std::string_view tag = text.substr(0, end);
        if (tag == "i0" || tag == "i1" || tag == "i2") {
            spec.plain = false;
            // Maps the tag's digit to its key type: "i2" gives key type 2.
            spec.key_type = tag[1] - '0';
        } else if (tag == "plain") {
            // "plain" keeps the default key type and changes only how the packet is sent.
            spec.plain = true;
        } else {
            set_error(error, "unknown tag '" + std::string(tag) + "' (i0, i1, i2 or plain)");
            return std::nullopt;
        }
        text = trim(text.substr(end));
        if (text.empty() || text.front() != '{') {
            set_error(error, "no JSON object after the tag '" + std::string(tag) + "'");
            return std::nullopt;
        }
    }
    spec.json = std::string(text);
    return spec;
}

std::string tavo_client_hb_command(std::string_view cid) {
    json_ptr hb(cJSON_CreateObject());
    cJSON_AddStringToObject(hb.get(), "t", "hb");
    cJSON_AddStringToObject(hb.get(), "cid", std::string(cid).c_str());
    return print(hb.get(), false);
}

// "localhost" is the only name that is mapped. Everything else must be a dotted IPv4 address,
// because inet_pton does no look-ups.
std::optional<sockaddr_in> tavo_client_destination(std::string_view host, int port,
                                                   bool allow_remote, std::string *error) {
    if (port < 1 || port > 65535) {
        set_error(error, "port " + std::to_string(port) + " is out of range");
        return std::nullopt;
    }
    std::string h(host == "localhost" ? std::string_view("127.0.0.1") : host);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, h.c_str(), &sa.sin_addr) != 1) {
        set_error(error, "'" + std::string(host) + "' is not an IPv4 address (no name look-ups)");
        return std::nullopt;
    }
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127 && !allow_remote) {
        set_error(error, "refusing to send to " + h +
                             ": not a loopback address (--allow-remote permits it)");
        return std::nullopt;
    }
    return sa;
}
