// The packet cipher: AES-128-ECB with PKCS#7 padding over the text plus one newline, carried as
// standard Base64 ("A-Za-z0-9+/", "=" padding, no line breaks). A key is a 16-character text;
// its 16 bytes are the AES key (a shorter key is refused, a longer one is cut at 16).
//
// The buffer functions work in place on the caller's buffer and never write past `cap` bytes.
// Every failure leaves the caller's buffer as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Capacity a buffer needs to encrypt a text of `text_len` characters in place (wire text plus
// terminator).
size_t tavo_aes_encrypt_bound(size_t text_len);

// Replaces the terminated plaintext in `data` (a buffer of `cap` bytes) by its wire text and
// stores the wire text's length in `size`. 0, or -1 when the text is unterminated within `cap`,
// the wire text would not fit, or the cipher fails.
int tavo_aes_encrypt(const char *key, char *data, size_t cap, size_t *size);
// Replaces the terminated wire text in `data` (a buffer of `cap` bytes) by the plaintext, which
// still ends with the sender's newline, and stores its length in `size`. 0 or -1 (malformed
// Base64, wrong key or padding, empty plaintext, unterminated input).
int tavo_aes_decrypt(const char *key, char *data, size_t cap, size_t *size);

// The same for C++ callers: the wire text of `text` + "\n", or the plaintext (newline kept).
std::optional<std::string> tavo_aes_encrypt_str(std::string_view key, std::string_view text);
std::optional<std::string> tavo_aes_decrypt_str(std::string_view key, std::string_view wire);

// Raw AES layer, in place. Encryption needs `cap` >= (length / 16 + 1) * 16. Both return the
// output length or -1.
int aes_ecb_paks7_encrypt(unsigned char *data, size_t length, const char *key, size_t cap);
int aes_ecb_paks7_decrypt(unsigned char *data, size_t length, const char *key);

// Base64 of `length` bytes into `out` (terminated). Returns the output length
// (((length / 3) + 1) * 4 with a remainder, else (length / 3) * 4), or -1 when an argument is
// null or `out_cap` cannot hold the text and its terminator (nothing written).
int Base64Encode(const unsigned char *in, char *out, size_t length, size_t out_cap);
// Decodes the terminated text `in`, whose text length must be `length`, into `out` and
// terminates it. Returns the output length; 0 for a null pointer, a length mismatch, a length
// that is not a multiple of 4 (trailing white space such as "\r\n" is dropped first), a
// character outside the alphabet, misplaced "=" padding or an
// `out_cap` too small for the bytes and terminator (then `out` is untouched). Reads at most
// `length` + 1 bytes of `in`.
int Base64Decode(const char *in, unsigned char *out, size_t length, size_t out_cap);

int tavo_hex_base64_encode(const unsigned char *data, size_t size, char *out, size_t out_cap);
int tavo_hex_base64_decode(const char *data, size_t size, unsigned char *out, size_t out_cap);

std::string tavo_base64_encode(std::string_view bytes);
// nullopt when malformed; an empty text decodes to an empty string.
std::optional<std::string> tavo_base64_decode(std::string_view text);
