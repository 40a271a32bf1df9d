/*
 * Carries the phone side of the text layer. split turns one text into the strings the phone
 * writes, joiner rebuilds whole texts from the host's notifications, and encrypt and decrypt wrap
 * a text in the AES-128-ECB Base64 packet cipher. A joiner keeps the parts received so far for
 * each tag in open_ until the count named by "pins" is reached. So every notification of one
 * message must go through feed on the same joiner, though in any order. Problems are gathered as
 * text in faults_ rather than thrown, and the caller reads them after feeding.
 */
#include "sim_cp.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

namespace simcp {
namespace {

using json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Compact cJSON text of j, or an empty string when printing fails; the buffer cJSON allocates is
// freed before returning.
std::string print(const cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

// Six characters drawn from the 62 in set; the generator is seeded once per process from
// std::random_device and shared by all calls.
std::string random_tag() {
    static const char set[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static std::mt19937 rng{std::random_device{}()};
    std::string t;
    for (int i = 0; i < 6; ++i) t += set[rng() % 62];
    return t;
}

}  // namespace

std::vector<std::string> split(const std::string &text, const std::string &tag_in) {
    // Texts of 120 bytes or less go out as they are, with no CP wrapping.
    if (text.size() <= 120) return {text};
    const std::string tag = tag_in.empty() ? random_tag() : tag_in;
    // Ceiling of size / 50. A 130-byte text gives (130 + 49) / 50 = 3 packets carrying bytes 0–49,
    // 50–99 and 100–129. Cuts are by byte, and pin counts from 1.
    const size_t pins = (text.size() + 49) / 50;
    std::vector<std::string> out;
    for (size_t k = 0; k < pins; ++k) {
        json o(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddStringToObject(o.get(), "t", "CP");
        cJSON_AddNumberToObject(o.get(), "pins", double(pins));
        cJSON_AddNumberToObject(o.get(), "pin", double(k + 1));
        cJSON_AddStringToObject(o.get(), "tag", tag.c_str());
        cJSON_AddStringToObject(o.get(), "CP", text.substr(k * 50, 50).c_str());
        out.push_back(print(o.get()));
    }
    return out;
}

std::vector<std::string> joiner::feed(const std::string &value) {
    const char *end = nullptr;
    // The last argument requires the object to end the string, so any text after the JSON object
    // makes the parse fail and counts as a fault.
    json j(cJSON_ParseWithOpts(value.c_str(), &end, 1), cJSON_Delete);
    if (!j || !cJSON_IsObject(j.get())) {
        faults_.push_back("notification is not one JSON object: " + value);
        return {};
    }
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "t"));
    // An object whose "t" is missing or not "CP" is already a whole text and is returned
    // unchanged.
    if (!t || std::string(t) != "CP") return {value};
    const cJSON *pins = cJSON_GetObjectItemCaseSensitive(j.get(), "pins");
    const cJSON *pin = cJSON_GetObjectItemCaseSensitive(j.get(), "pin");
    const char *tag = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "tag"));
    const char *part = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "CP"));
    // A pin outside 1..pins, a non-string tag or part, or a tag not exactly 6 bytes long is
    // rejected before any state changes.
    if (!cJSON_IsNumber(pins) || !cJSON_IsNumber(pin) || !tag || !part || pins->valueint < 1 ||
        pin->valueint < 1 || pin->valueint > pins->valueint || std::string(tag).size() != 6) {
        faults_.push_back("malformed CP packet: " + value);
        return {};
    }
    // Every accepted part is logged here, including duplicates and parts of messages later reset;
    // this is what chunks() counts.
    parts_.push_back(part);
    // Creates an empty entry the first time a tag is seen.
    message &m = open_[tag];
    // A packet naming a different pin count than earlier packets of the same tag discards the
    // parts gathered so far and restarts the message under the new count.
    if (m.pins && m.pins != pins->valueint) {
        faults_.push_back("CP packets of tag " + std::string(tag) + " disagree on pins");
        m = message{};
    }
    m.pins = pins->valueint;
    // A repeated pin keeps the first part and is reported. It does not add to the count, so
    // completion still needs every pin from 1 to pins once.
    if (!m.parts.emplace(pin->valueint, part).second)
        faults_.push_back("CP part " + std::to_string(pin->valueint) + " of " + tag + " twice");
    if (int(m.parts.size()) < m.pins) return {};
    std::string whole;
    // std::map orders parts by pin, so parts that arrive out of order still join in sequence.
    for (const auto &p : m.parts) whole += p.second;
    // Erasing the tag lets a later message use it again.
    open_.erase(tag);
    return {whole};
}

std::optional<std::string> encrypt(const std::string &key, const std::string &text) {
    // AES-128 reads only the first 16 bytes of key; shorter keys are refused.
    if (key.size() < 16) return std::nullopt;
    // The newline is part of the enciphered text; decrypt strips it again.
    std::string plain = text + "\n";
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    // PKCS#7 adds 1 to 16 bytes, so 32 spare bytes cover Update plus Final. A 15-byte text plus
    // its newline is 16 bytes and enciphers to 32.
    std::string raw(plain.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    if (!c ||
        !EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr,
                            reinterpret_cast<const unsigned char *>(key.data()), nullptr) ||
        !EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char *>(raw.data()), &n1,
                           reinterpret_cast<const unsigned char *>(plain.data()),
                           int(plain.size())) ||
        !EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char *>(raw.data()) + n1, &n2))
        return std::nullopt;
    raw.resize(size_t(n1 + n2));
    // Base64 needs 4 characters per started 3-byte group, plus one for the NUL that
    // EVP_EncodeBlock writes. 32 bytes give 44 characters, and the resize drops the NUL.
    std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                            reinterpret_cast<const unsigned char *>(raw.data()), int(raw.size()));
    b64.resize(size_t(n));
    return b64;
}

std::optional<std::string> decrypt(const std::string &key, const std::string &wire) {
    // Standard Base64 text is a multiple of 4 characters; an empty or ragged wire is refused
    // before decoding.
    if (key.size() < 16 || wire.empty() || wire.size() % 4) return std::nullopt;
    std::string raw(wire.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(raw.data()),
                            reinterpret_cast<const unsigned char *>(wire.data()), int(wire.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts '=' padding as zero bytes, so those are taken back off. 44 characters
    // ending in one '=' decode to 33 bytes, of which 32 are ciphertext.
    size_t pad = wire.size() >= 2 && wire[wire.size() - 2] == '=' ? 2 : wire.back() == '=' ? 1 : 0;
    raw.resize(size_t(n) - pad);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    // Deciphered output is never longer than its input plus one block.
    std::string plain(raw.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    if (!c ||
        !EVP_DecryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr,
                            reinterpret_cast<const unsigned char *>(key.data()), nullptr) ||
        !EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char *>(plain.data()), &n1,
                           reinterpret_cast<const unsigned char *>(raw.data()), int(raw.size())) ||
        !EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char *>(plain.data()) + n1, &n2))
        return std::nullopt;
    plain.resize(size_t(n1 + n2));
    // Only one trailing newline is removed.
    if (!plain.empty() && plain.back() == '\n') plain.pop_back();
    return plain;
}

}  // namespace simcp
