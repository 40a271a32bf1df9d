/*
 * Implements the packet cipher with OpenSSL's EVP AES-128-ECB and its default PKCS#7 padding, plus
 * a strict Base64 coder of its own. Sending appends a newline to the text, encrypts it and
 * Base64-encodes the cipher bytes. Receiving trims trailing white space, decodes strictly, then
 * decrypts and checks the padding. The C buffer functions check termination and capacity first and
 * copy the result over the input only after success. The string functions, the raw AES pair and
 * the Base64 wrappers reuse the same helpers.
 */
#include "tavo_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/tavo_log.h"

namespace {

// Detached service threads may still be ciphering while a normal exit runs its handlers, so
// OpenSSL never frees its shared state at exit (the process's memory goes with it). This runs
// while static objects are made, before anything else in the process starts OpenSSL.
[[maybe_unused]] const bool g_openssl_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

constexpr size_t kKeyLen = 16;
constexpr size_t kBlock = 16;
// EVP takes int lengths; anything near that is not a packet.
constexpr size_t kMaxCipherInput = size_t(INT_MAX) - 2 * kBlock;

// The standard alphabet: a character's index is its 6-bit value, and sextet() is the inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for every other character, '=' included; decode() decides where '=' may stand.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Every started group of three bytes takes four characters: 4 bytes give (6 / 3) * 4 = 8, and zero
// bytes give 0.
size_t encoded_len(size_t n) {
    return (n + 2) / 3 * 4;
}

// Writes exactly encoded_len(n) characters and no terminator, so callers size and terminate `out`.
// Each three bytes are packed into 24 bits and cut into four 6-bit indices.
void encode_into(const unsigned char *in, size_t n, char *out) {
    size_t o = 0, i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // A tail of one byte gives two characters and "==", and a tail of two bytes gives three
    // characters and "=". For example, "Ma" (0x4D 0x61) packs to 0x4D6100, whose sextets 19, 22
    // and 4 give "TWE=".
    if (size_t rest = n - i) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
}

// Strict decoding: whole groups of four, alphabet characters only, "=" only as the last one or
// two characters. A lenient decoder would turn line noise into bytes for the cipher to chew on.
std::optional<std::string> decode(std::string_view text) {
    // Peers end their packets with "\n" or "\r\n": trailing white space is not Base64.
    // (Not strchr: it would also match a trailing NUL byte.)
    while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    size_t n = text.size();
    if (n % 4 != 0) {
        TAVO_LOGW("Base64 length %zu is not a multiple of 4", n);
        return std::nullopt;
    }
    // pad counts the trailing '=' (0, 1 or 2). "TWE=" gives 1, so only position 3 of the last
    // group may be '='.
    size_t pad = 0;
    if (n >= 4 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        bool last = i + 4 == n;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            int s = sextet(c);
            // Any '=' outside the last pad positions is refused: "T=E=" has pad 1 and fails at
            // offset 1, and "====" has pad 2 and fails at offset 0. An accepted '=' adds six zero
            // bits.
            if (s < 0 && !(last && c == '=' && k >= 4 - pad)) {
                TAVO_LOGW("Base64 text malformed at offset %zu", i + k);
                return std::nullopt;
            }
            v = (v << 6) | uint32_t(s < 0 ? 0 : s);
        }
        // A full group yields three bytes and the last group yields 3 - pad, so "TWE=" decodes to
        // the two bytes of "Ma". An empty text skips the loop and decodes to an empty string.
        out.push_back(char((v >> 16) & 0xFF));
        if (!last || pad < 2) out.push_back(char((v >> 8) & 0xFF));
        if (!last || pad < 1) out.push_back(char(v & 0xFF));
    }
    return out;
}

// Frees the EVP context on every return path of both cipher helpers.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A key needs 16 non-NUL bytes at its start. A null key fails; a longer key passes, but AES-128
// reads only its first 16 bytes.
bool key_usable(const char *key) {
    if (key && strnlen(key, kKeyLen) == kKeyLen) return true;
    TAVO_LOGW("aes key must be %zu characters", kKeyLen);
    return false;
}

// The output buffer leaves room for PKCS#7 padding, which always adds 1 to 16 bytes: 15 bytes in
// give 16 out, and 16 or 17 bytes give 32. ECB takes no IV.
std::optional<std::string> evp_encrypt(const char *key, const unsigned char *in, size_t len) {
    if (len > kMaxCipherInput) {
        TAVO_LOGW("plaintext of %zu bytes is too long", len);
        return std::nullopt;
    }
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        TAVO_LOGW("EVP_CIPHER_CTX_new error");
        return std::nullopt;
    }
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                           reinterpret_cast<const unsigned char *>(key), nullptr) != 1) {
        TAVO_LOGW("EVP_EncryptInit_ex error");
        return std::nullopt;
    }
    std::string out(len / kBlock * kBlock + kBlock, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int n1 = 0, n2 = 0;
    if (EVP_EncryptUpdate(ctx.get(), o, &n1, in, int(len)) != 1) {
        TAVO_LOGW("EVP_EncryptUpdate error");
        return std::nullopt;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), o + n1, &n2) != 1) {
        TAVO_LOGW("EVP_EncryptFinal_ex error");
        return std::nullopt;
    }
    out.resize(size_t(n1 + n2));
    tavo_log_plain("outLen is %d\n", n1 + n2);
    return out;
}

// Anything under one block cannot be padded cipher text. The extra block in the buffer is headroom
// for EVP. Final fails on bad padding or a partial block, which is where a wrong key usually
// shows.
std::optional<std::string> evp_decrypt(const char *key, const unsigned char *in, size_t len) {
    if (len < kBlock || len > kMaxCipherInput) return std::nullopt;
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        TAVO_LOGW("EVP_CIPHER_CTX_new error");
        return std::nullopt;
    }
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                           reinterpret_cast<const unsigned char *>(key), nullptr) != 1) {
        TAVO_LOGW("EVP_DecryptInit_ex error");
        return std::nullopt;
    }
    std::string out(len + kBlock, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int n1 = 0, n2 = 0;
    if (EVP_DecryptUpdate(ctx.get(), o, &n1, in, int(len)) != 1) {
        TAVO_LOGW("EVP_DecryptUpdate error");
        return std::nullopt;
    }
    if (EVP_DecryptFinal_ex(ctx.get(), o + n1, &n2) != 1) {
        TAVO_LOGW("EVP_DecryptFinal_ex error");
        return std::nullopt;
    }
    out.resize(size_t(n1 + n2));
    return out;
}

// Text -> wire text, with the packet path's debug lines.
std::optional<std::string> encrypt_text(const char *key, std::string_view text) {
    TAVO_LOGD("strlen(tavo_json)->%d", int(text.size()));
    if (!key_usable(key)) return std::nullopt;
    std::string input(text);
    // The newline goes in before encryption, so the peer's plaintext ends with it: 15 characters
    // become 16 bytes, 32 cipher bytes and 44 Base64 characters.
    input += '\n';
    TAVO_LOGD("Lenth->>%d", int(input.size()));
    auto ct = evp_encrypt(key, reinterpret_cast<const unsigned char *>(input.data()), input.size());
    if (!ct) {
        TAVO_LOGE("in ssl aes encrypt fail code: %d", -1);
        TAVO_LOGE("encrypt is fail!");
        return std::nullopt;
    }
    TAVO_LOGD("lenth_encrypt-->%d", int(ct->size()));
    std::string wire = tavo_base64_encode(*ct);
    TAVO_LOGD("Base64Encode success!");
    return wire;
}

// Wire text -> plaintext (newline kept).
std::optional<std::string> decrypt_wire(const char *key, std::string_view wire) {
    TAVO_LOGD("lenth -> %d, -> %.*s", int(wire.size()), int(wire.size()), wire.data());
    // The Base64 is parsed before the key is checked, and either failure ends in the same error
    // lines. A plaintext that decrypts to nothing also counts as failure.
    auto ct = decode(wire);
    TAVO_LOGD("lenth_decrypt->%d;", ct ? int(ct->size()) : 0);
    std::optional<std::string> pt;
    if (ct && key_usable(key))
        pt = evp_decrypt(key, reinterpret_cast<const unsigned char *>(ct->data()), ct->size());
    if (!pt) {
        TAVO_LOGE("in ssl aes decrypt fail code: %d", -1);
        TAVO_LOGE("decrypt is fail!");
        return std::nullopt;
    }
    if (pt->empty()) return std::nullopt;
    return pt;
}

// The key as a terminated text of at most 16 characters; key_usable() refuses a shorter one.
std::string key_text(std::string_view key) {
    // The copy is also terminated, which a string_view need not be. A key shorter than 16
    // characters stays short and is refused later.
    return std::string(key.substr(0, kKeyLen));
}

}  // namespace

size_t tavo_aes_encrypt_bound(size_t text_len) {
    // Counts the added newline and full padding, then the Base64 text and a terminator: 15
    // characters give 32 cipher bytes, 44 characters and a bound of 45.
    size_t ct = (text_len + 1) / kBlock * kBlock + kBlock;
    return encoded_len(ct) + 1;
}

int tavo_aes_encrypt(const char *key, char *data, size_t cap, size_t *size) {
    TAVO_CHECK_ARG(key && data && size);
    size_t len = strnlen(data, cap);
    if (len == cap) {
        TAVO_LOGW("plaintext is not terminated within %zu bytes", cap);
        return -1;
    }
    // Checked before any ciphering, so a failure leaves the buffer as it was. The bound also
    // guarantees room for the terminator written below.
    if (tavo_aes_encrypt_bound(len) > cap) {
        TAVO_LOGW("buffer of %zu bytes cannot hold the cipher text of %zu characters", cap, len);
        return -1;
    }
    auto wire = encrypt_text(key, std::string_view(data, len));
    if (!wire) return -1;
    memcpy(data, wire->data(), wire->size());
    data[wire->size()] = '\0';
    *size = wire->size();
    TAVO_LOGD("encrypt_data lenth -> %d; ->%s", int(*size), data);
    return 0;
}

int tavo_aes_decrypt(const char *key, char *data, size_t cap, size_t *size) {
    TAVO_CHECK_ARG(key && data && size);
    size_t len = strnlen(data, cap);
    if (len == cap) {
        TAVO_LOGW("cipher text is not terminated within %zu bytes", cap);
        return -1;
    }
    auto pt = decrypt_wire(key, std::string_view(data, len));
    if (!pt) return -1;
    // The plaintext is always shorter than its Base64 text, so it fits where that was.
    memset(data, 0, len);
    memcpy(data, pt->data(), pt->size());
    data[pt->size()] = '\0';
    *size = pt->size();
    return 0;
}

std::optional<std::string> tavo_aes_encrypt_str(std::string_view key, std::string_view text) {
    // key_text cuts the key to 16 characters and terminates it for the C helpers.
    return encrypt_text(key_text(key).c_str(), text);
}

std::optional<std::string> tavo_aes_decrypt_str(std::string_view key, std::string_view wire) {
    return decrypt_wire(key_text(key).c_str(), wire);
}

int aes_ecb_paks7_encrypt(unsigned char *data, size_t length, const char *key, size_t cap) {
    if (!data || !key_usable(key)) return -1;
    // Mirrors evp_encrypt's output size, without the newline or Base64: 16 or 20 bytes need a cap
    // of 32.
    if (length / kBlock * kBlock + kBlock > cap) {
        TAVO_LOGW("buffer of %zu bytes cannot hold the cipher text of %zu bytes", cap, length);
        return -1;
    }
    auto ct = evp_encrypt(key, data, length);
    if (!ct) return -1;
    memcpy(data, ct->data(), ct->size());
    return int(ct->size());
}

int aes_ecb_paks7_decrypt(unsigned char *data, size_t length, const char *key) {
    if (!data || !key_usable(key)) return -1;
    // No capacity is needed, because the plaintext is always shorter than the cipher text it
    // overwrites.
    auto pt = evp_decrypt(key, data, length);
    if (!pt) return -1;
    memcpy(data, pt->data(), pt->size());
    return int(pt->size());
}

int Base64Encode(const unsigned char *in, char *out, size_t length, size_t out_cap) {
    if ((!in && length) || !out) {
        TAVO_LOGW("Base64Encode: null buffer");
        return -1;
    }
    size_t n = encoded_len(length);
    // `n >= out_cap` keeps a byte for the terminator: 5 bytes encode to 8 characters and need an
    // out_cap of 9. A null `in` is accepted only for zero bytes, which writes an empty text.
    if (n >= out_cap || n > size_t(INT_MAX)) {
        TAVO_LOGW("Base64Encode: %zu bytes do not fit in %zu", n + 1, out_cap);
        return -1;
    }
    encode_into(in, length, out);
    out[n] = '\0';
    return int(n);
}

// Reports every failure as 0, the same value as an empty decode, whereas Base64Encode reports -1.
int Base64Decode(const char *in, unsigned char *out, size_t length, size_t out_cap) {
    if (!in || !out) {
        TAVO_LOGW("OrgString == NULL or Base64String == NULL");
        return 0;
    }
    // The terminator must sit exactly at `length`, so at most length + 1 bytes are read. SIZE_MAX
    // is refused because length + 1 would wrap to 0.
    if (length == SIZE_MAX || strnlen(in, length + 1) != length) {
        TAVO_LOGW("OrgStringLen is equal to strlen(OrgString)");
        return 0;
    }
    auto bytes = decode(std::string_view(in, length));
    if (!bytes || bytes->empty()) return 0;
    if (bytes->size() >= out_cap) {
        TAVO_LOGW("Base64Decode: %zu bytes do not fit in %zu", bytes->size() + 1, out_cap);
        return 0;
    }
    memcpy(out, bytes->data(), bytes->size());
    out[bytes->size()] = 0;
    TAVO_LOGD("OrStringLen->%d", int(bytes->size()));
    return int(bytes->size());
}

int tavo_hex_base64_encode(const unsigned char *data, size_t size, char *out, size_t out_cap) {
    return Base64Encode(data, out, size, out_cap);
}

int tavo_hex_base64_decode(const char *data, size_t size, unsigned char *out, size_t out_cap) {
    return Base64Decode(data, out, size, out_cap);
}

std::string tavo_base64_encode(std::string_view bytes) {
    std::string out(encoded_len(bytes.size()), '\0');
    encode_into(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::optional<std::string> tavo_base64_decode(std::string_view text) {
    return decode(text);
}
