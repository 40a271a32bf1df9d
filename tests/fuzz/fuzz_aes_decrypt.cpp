// Wire text from the network: Base64 and the packet cipher must refuse anything malformed
// without touching memory outside the caller's buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/tavo_log.h"
#include "core/tavo_aes.h"

namespace {
const char kKey[] = "0123456789abcdef";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tavo_log_level_set(TAVO_LOG_NONE);
    tavo_log_set_sink([](std::string_view) {});  // the AES layer prints outLen regardless
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view raw(reinterpret_cast<const char *>(data), size);

    // Base64 over exactly sized buffers, so any overread or overwrite is caught.
    // Trailing white space (a peer's line ending) is accepted and is not part of the text.
    auto decoded = tavo_base64_decode(raw);
    std::string_view body = raw.substr(0, raw.find_last_not_of(" \t\r\n") + 1);
    if (decoded && tavo_base64_encode(*decoded).size() != body.size()) abort();
    {
        std::unique_ptr<char[]> in(new char[size + 1]);
        memcpy(in.get(), data, size);
        in[size] = '\0';
        size_t cap = size / 4 * 3 + 1;
        std::unique_ptr<unsigned char[]> out(new unsigned char[cap]);
        int n = Base64Decode(in.get(), out.get(), size, cap);
        if (n < 0 || size_t(n) >= cap) abort();
    }

    // Decryption in place in a buffer that holds exactly the text and its terminator; and once
    // with the terminator missing.
    std::unique_ptr<char[]> buf(new char[size + 1]);
    memcpy(buf.get(), data, size);
    buf[size] = '\0';
    size_t out_size = 0;
    if (tavo_aes_decrypt(kKey, buf.get(), size + 1, &out_size) == 0) {
        if (out_size == 0 || out_size >= size || buf[out_size] != '\0') abort();
        auto again = tavo_aes_decrypt_str(kKey, raw.substr(0, raw.find('\0')));
        if (!again || *again != std::string(buf.get(), out_size)) abort();
    } else if (memcmp(buf.get(), data, size) != 0) {
        abort();  // a failure leaves the data as it was
    }
    if (size > 0) {
        std::unique_ptr<char[]> unterminated(new char[size]);
        memcpy(unterminated.get(), data, size);
        if (memchr(data, 0, size) == nullptr &&
            tavo_aes_decrypt(kKey, unterminated.get(), size, &out_size) != -1)
            abort();
    }

    // The input as plaintext: encrypt into the advertised bound, then decrypt back.
    size_t text_len = strnlen(reinterpret_cast<const char *>(data), size);
    size_t cap = tavo_aes_encrypt_bound(text_len);
    std::unique_ptr<char[]> text(new char[cap]);
    memcpy(text.get(), data, text_len);
    text[text_len] = '\0';
    if (tavo_aes_encrypt(kKey, text.get(), cap, &out_size) != 0) abort();
    if (tavo_aes_decrypt(kKey, text.get(), cap, &out_size) != 0) abort();
    if (out_size != text_len + 1 || memcmp(text.get(), data, text_len) != 0 ||
        text[text_len] != '\n')
        abort();
    return 0;
}
