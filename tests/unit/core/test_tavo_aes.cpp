/*
 * Checks the AES-128-ECB and Base64 layer against the openssl and base64 command-line tools and
 * standard Base64 vectors. It also checks that every failure leaves the caller's buffer and
 * out-parameters as they were. The helpers build shell commands (quote, hex_of, run) to get the
 * expected wire text from openssl, and make '#'-filled buffers whose untouched tail shows any
 * overrun. Tests go from the string wrappers down to the raw in-place block functions. LogCapture
 * asserts which log lines a failure prints or must not print.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/tavo_aes.h"
#include "testkit/testkit.h"

namespace {

// Both keys are exactly 16 characters, the AES-128 key length; the tests that pass shorter keys
// expect refusal.
const char kKey[] = "0123456789abcdef";
const char kOtherKey[] = "fedcba9876543210";

// Wraps s in single quotes for /bin/sh and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so texts such as "light 'on' $HOME" reach printf unexpanded.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Two lowercase hex digits per byte, the form openssl enc -K takes; a 16-character key gives 32
// digits.
std::string hex_of(const std::string &s) {
    std::string h;
    // Two digits plus the terminator snprintf writes.
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

// Returns everything the command printed on stdout. An empty result means either popen failed or
// nothing was printed, and callers treat both as failure.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    pclose(fp);
    return out;
}

// What the openssl command line makes of `text` + "\n".
std::string openssl_wire(const std::string &key, const std::string &text) {
    // -K takes the key as hex, and ECB uses no IV. base64 -w0 keeps the output on one unwrapped
    // line, so it compares directly with the library's wire text.
    return run("printf '%s\\n' " + quote(text) + " | openssl enc -aes-128-ecb -K " + hex_of(key) +
               " | base64 -w0");
}

// A buffer holding `text`, `cap` bytes long, with the rest filled with a sentinel.
std::vector<char> buffer(const std::string &text, size_t cap) {
    // '#' is the sentinel: bytes past the copied text stay '#', so a test can see whether a call
    // wrote where it should not.
    std::vector<char> b(cap, '#');
    // The terminator is copied only when it fits. With cap equal to text.size() or less, the copy
    // is cut and no zero lies inside cap, which is how the unterminated cases are built.
    memcpy(b.data(), text.c_str(), std::min(cap, text.size() + 1));
    return b;
}

}  // namespace

// The expected wire is openssl's encryption of text + "\n". The library, given the bare text, must
// produce that same wire both in place and through the string wrapper, so the library adds the
// newline itself. Decrypting must return text + "\n".
TEST(Aes, AgreesWithOpensslCommandLineAndDecryptsBack) {
    struct Case {
        std::string text;
        // A value of 0 leaves the length unchecked.
        size_t wire_len;  // 24 = one block, 44 = two blocks
    };
    // Sixteen bytes of cipher make 4 * ceil(16 / 3) = 24 Base64 characters, and 32 bytes make 4 *
    // ceil(32 / 3) = 44.
    const Case cases[] = {
        {"", 24},                 // only the newline: one block
        {"abcdefghijklmn", 24},   // 14 + newline = 15: one block
        {"abcdefghijklmno", 44},  // 15 + newline = 16: a full padding block follows
        {R"({"t":"pack","i":0,"cid":"f4911e0012ab","pack":"x"})", 0},
        {"\xE5\xAE\xA2\xE5\x8E\x85 light 'on' $HOME", 0},
        {std::string(1000, 'z'), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string expected = openssl_wire(kKey, c.text);
        ASSERT_FALSE(expected.empty());
        if (c.wire_len) {
            EXPECT_EQ(expected.size(), c.wire_len);
        }

        // The capacity is exactly the bound, so the encryption must fit with no slack.
        auto buf = buffer(c.text, tavo_aes_encrypt_bound(c.text.size()));
        size_t size = 0;
        // Works in place: buf holds the text on entry and the terminated wire on return, and size
        // is the wire length without the terminator.
        ASSERT_EQ(tavo_aes_encrypt(kKey, buf.data(), buf.size(), &size), 0);
        EXPECT_EQ(std::string(buf.data()), expected);
        EXPECT_EQ(size, expected.size());
        EXPECT_EQ(tavo_aes_encrypt_str(kKey, c.text), expected);

        // Decrypts the wire in the same buffer. size counts the plaintext, including the added
        // newline, and a zero must follow it.
        ASSERT_EQ(tavo_aes_decrypt(kKey, buf.data(), buf.size(), &size), 0);
        EXPECT_EQ(std::string(buf.data(), size), c.text + "\n");
        EXPECT_EQ(buf[size], '\0');
        EXPECT_EQ(tavo_aes_decrypt_str(kKey, expected), c.text + "\n");
    }
    // The empty text's single block ends in "==".
    auto wire = tavo_aes_encrypt_str(kKey, "");
    ASSERT_TRUE(wire);
    // The empty text plus its newline is 1 byte, padded to one 16-byte block. That leaves 1 byte
    // in the last 3-byte group, so the 24 characters end in '=' at offsets 22 and 23.
    EXPECT_EQ(wire->substr(22), "==");
}

TEST(Aes, EncryptNeverWritesPastCapacity) {
    // Callers sizing buffers with 4 * ceil((n + 17) / 3) + 1 always have enough room.
    for (size_t n = 0; n < 100; ++n) EXPECT_LE(tavo_aes_encrypt_bound(n), 4 * ((n + 19) / 3) + 1);

    const std::string text = R"({"t":"status","mac":"f4911e0012ab"})";
    size_t need = tavo_aes_encrypt_bound(text.size());
    // need + 8 leaves eight sentinel bytes past the bound, so a write beyond the stated capacity
    // would show.
    std::vector<char> buf = buffer(text, need + 8);
    // 99 is a sentinel: a refused call must not touch the out-parameter.
    size_t size = 99;
    testkit::LogCapture cap;
    EXPECT_EQ(tavo_aes_encrypt(kKey, buf.data(), need - 1, &size), -1);
    EXPECT_EQ(buf, buffer(text, need + 8));  // nothing written, not even beyond need - 1
    EXPECT_EQ(size, 99u);
    EXPECT_TRUE(cap.contains("cannot hold the cipher text"));

    ASSERT_EQ(tavo_aes_encrypt(kKey, buf.data(), need, &size), 0);
    // With capacity exactly need, the wire and its terminator fill the buffer: size is need - 1,
    // and each sentinel from index need on survives.
    EXPECT_EQ(size, need - 1);
    for (size_t i = need; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << i;
}

TEST(Aes, FailuresLeaveDataUnchanged) {
    testkit::LogCapture cap;
    std::string wire = *tavo_aes_encrypt_str(kKey, R"({"t":"scan"})");
    // 7 is a sentinel, checked after all the failing calls below.
    size_t size = 7;

    // Another key: the padding check fails.
    auto buf = buffer(wire, wire.size() + 1);
    // The wrong key yields bytes with invalid padding. The log must carry the OpenSSL-level
    // message, the code -1 and the final failure line.
    EXPECT_EQ(tavo_aes_decrypt(kOtherKey, buf.data(), buf.size(), &size), -1);
    EXPECT_EQ(std::string(buf.data()), wire);
    EXPECT_TRUE(cap.contains("EVP_DecryptFinal_ex error"));
    EXPECT_TRUE(cap.contains("in ssl aes decrypt fail code: -1"));
    EXPECT_TRUE(cap.contains("decrypt is fail!"));
    EXPECT_FALSE(tavo_aes_decrypt_str(kOtherKey, wire));

    // Unterminated within the given capacity, for both directions.
    EXPECT_EQ(tavo_aes_decrypt(kKey, buf.data(), wire.size(), &size), -1);
    EXPECT_EQ(std::string(buf.data()), wire);
    std::vector<char> plain = buffer("abc", 200);
    // 3 excludes the zero that follows "abc" at index 3.
    EXPECT_EQ(tavo_aes_encrypt(kKey, plain.data(), 3, &size), -1);
    EXPECT_EQ(std::string(plain.data()), "abc");

    // A key shorter than 16 characters is refused rather than read past.
    EXPECT_EQ(tavo_aes_encrypt("short", plain.data(), plain.size(), &size), -1);
    EXPECT_EQ(std::string(plain.data()), "abc");
    EXPECT_EQ(tavo_aes_decrypt("short", buf.data(), buf.size(), &size), -1);
    EXPECT_EQ(std::string(buf.data()), wire);
    // 15 characters, one short of the key length.
    EXPECT_FALSE(tavo_aes_encrypt_str("0123456789abcde", "x"));
    EXPECT_EQ(size, 7u);

    // A null key or null data gives -2, which is distinct from the -1 of the other failures.
    EXPECT_EQ(tavo_aes_encrypt(nullptr, plain.data(), plain.size(), &size), -2);
    EXPECT_EQ(tavo_aes_decrypt(kKey, nullptr, 10, &size), -2);
}

TEST(Aes, MalformedWireTextIsRefused) {
    // "hello" plus its newline is 6 bytes, one block, so good is 24 characters. Its first 20
    // characters decode to 15 bytes and its first 8 to 6.
    std::string good = *tavo_aes_encrypt_str(kKey, "hello");
    const std::string cases[] = {
        "",                               // nothing
        good.substr(0, good.size() - 1),  // length not a multiple of 4
        good.substr(0, 20),               // 15 bytes: not a whole block
        good.substr(0, 8),                // shorter than one block
        "!" + good.substr(1),             // character outside the alphabet
        good.substr(0, 20) + "====",      // misplaced padding
        "QUJD" + good,                    // 19 bytes: not whole blocks
    };
    for (const auto &w : cases) {
        SCOPED_TRACE(w);
        auto buf = buffer(w, w.size() + 1);
        size_t size = 5;
        // Each malformed wire is refused before any decryption, and size keeps its sentinel 5.
        EXPECT_EQ(tavo_aes_decrypt(kKey, buf.data(), buf.size(), &size), -1);
        EXPECT_EQ(std::string(buf.data()), w);
        EXPECT_EQ(size, 5u);
    }
}

TEST(Aes, EmptyPlaintextIsRefusedSilently) {
    // A lone padding block decrypts to nothing.
    unsigned char block[16] = {};
    // Encrypting zero bytes with 16 bytes of room yields one block of pure padding.
    ASSERT_EQ(aes_ecb_paks7_encrypt(block, 0, kKey, sizeof block), 16);
    std::string wire = tavo_base64_encode(std::string(reinterpret_cast<char *>(block), 16));
    testkit::LogCapture cap;
    auto buf = buffer(wire, wire.size() + 1);
    size_t size = 0;
    // That block decrypts to length 0, which is refused with -1 but without the usual failure
    // line.
    EXPECT_EQ(tavo_aes_decrypt(kKey, buf.data(), buf.size(), &size), -1);
    EXPECT_EQ(std::string(buf.data()), wire);
    EXPECT_FALSE(cap.contains("decrypt is fail!"));
}

TEST(Aes, RawLayerWorksInPlaceWithinCapacity) {
    testkit::LogCapture cap;
    unsigned char data[32];
    memcpy(data, "0123456789abcdef", 16);
    EXPECT_EQ(aes_ecb_paks7_encrypt(data, 16, kKey, 31), -1);  // needs a second block
    EXPECT_EQ(memcmp(data, "0123456789abcdef", 16), 0);
    // 16 bytes of data get a full padding block, 32 in all; the raw call returns the cipher
    // length.
    ASSERT_EQ(aes_ecb_paks7_encrypt(data, 16, kKey, sizeof data), 32);
    EXPECT_TRUE(cap.contains("outLen is 32"));
    // 15 is not a multiple of the 16-byte block size.
    EXPECT_EQ(aes_ecb_paks7_decrypt(data, 15, kKey), -1);
    EXPECT_EQ(aes_ecb_paks7_decrypt(data, 32, kOtherKey), -1);
    // Returns the plaintext length, 16, and restores the original bytes in place.
    ASSERT_EQ(aes_ecb_paks7_decrypt(data, 32, kKey), 16);
    EXPECT_EQ(memcmp(data, "0123456789abcdef", 16), 0);
}

// Each vector passes through every encoder and decoder. out and dec start filled with '#', so the
// string checks also show that a terminator was written.
TEST(Base64, EncodesAndDecodesStandardVectors) {
    struct Case {
        const char *bytes, *text;
        int len;
    };
    const Case cases[] = {
        {"f", "Zg==", 4},        {"fo", "Zm8=", 4},        {"foo", "Zm9v", 4},
        {"foob", "Zm9vYg==", 8}, {"fooba", "Zm9vYmE=", 8}, {"foobar", "Zm9vYmFy", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        size_t n = strlen(c.bytes);
        char out[16];
        memset(out, '#', sizeof out);
        // Returns the character count, without the terminator.
        EXPECT_EQ(
            Base64Encode(reinterpret_cast<const unsigned char *>(c.bytes), out, n, sizeof out),
            c.len);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(tavo_base64_encode(c.bytes), c.text);

        unsigned char dec[16];
        memset(dec, '#', sizeof dec);
        // Returns the byte count n; the next check shows that a zero is written after the bytes.
        EXPECT_EQ(Base64Decode(c.text, dec, strlen(c.text), sizeof dec), int(n));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec)), c.bytes);  // terminated
        EXPECT_EQ(tavo_hex_base64_decode(c.text, strlen(c.text), dec, sizeof dec), int(n));
        EXPECT_EQ(tavo_base64_decode(c.text), c.bytes);
    }
    std::string all;
    // All 256 byte values, zero and high bytes included, must survive a round trip.
    for (int i = 0; i < 256; ++i) all += char(i);
    EXPECT_EQ(tavo_base64_decode(tavo_base64_encode(all)), all);
    EXPECT_EQ(tavo_base64_decode(""), "");
}

// Peers that end a packet with a line break are still understood; white space inside is not.
TEST(Base64, TrailingLineBreaksAreDropped) {
    // Trailing CR, LF, spaces and tabs are dropped before decoding; "Zm9vYg==" is the 4 bytes
    // "foob".
    for (const char *text : {"Zm9vYg==\n", "Zm9vYg==\r\n", "Zm9vYg== \t\r\n"}) {
        SCOPED_TRACE(text);
        unsigned char dec[16];
        EXPECT_EQ(Base64Decode(text, dec, strlen(text), sizeof dec), 4);
        EXPECT_STREQ(reinterpret_cast<char *>(dec), "foob");
        EXPECT_EQ(tavo_base64_decode(text), "foob");
    }
    // A line break inside the text is refused.
    EXPECT_FALSE(tavo_base64_decode("Zm9v\nYg=="));
    EXPECT_FALSE(tavo_base64_decode(std::string_view("Zm9vYg==\0", 9)));  // a NUL is no line break
    // After the line breaks are dropped nothing is left, and that decodes to an empty result
    // rather than failing.
    EXPECT_EQ(tavo_base64_decode("\r\n"), "");

    std::string wire = *tavo_aes_encrypt_str(kKey, "hello") + "\r\n";
    auto buf = buffer(wire, wire.size() + 1);
    size_t size = 0;
    // tavo_aes_decrypt applies the same trimming to wire text.
    ASSERT_EQ(tavo_aes_decrypt(kKey, buf.data(), buf.size(), &size), 0);
    EXPECT_EQ(std::string(buf.data(), size), "hello\n");
}

TEST(Base64, BadInputOrSmallBufferWritesNothing) {
    testkit::LogCapture cap;
    unsigned char dec[16];
    memset(dec, '#', sizeof dec);
    const unsigned char untouched[16] = {'#', '#', '#', '#', '#', '#', '#', '#',
                                         '#', '#', '#', '#', '#', '#', '#', '#'};

    // The given length must be the text's own length.
    EXPECT_EQ(Base64Decode("Zm9vYmFy", dec, 4, sizeof dec), 0);
    EXPECT_TRUE(cap.contains("OrgStringLen is equal to strlen(OrgString)"));
    // Claiming 8 characters for a 4-character text is refused as well.
    EXPECT_EQ(Base64Decode("Zm9v", dec, 8, sizeof dec), 0);
    // Room for the bytes and the terminator.
    EXPECT_EQ(Base64Decode("Zm9vYmFy", dec, 8, 6), 0);
    EXPECT_EQ(Base64Decode(nullptr, dec, 0, sizeof dec), 0);
    EXPECT_TRUE(cap.contains("OrgString == NULL or Base64String == NULL"));
    for (const char *bad :
         {"Zm9", "Zm9vY", "Zg=a", "Z===", "=Zg=", "Zg==Zg==", "Zm-v", "Zm9\n", "Zm9vYm F"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Base64Decode(bad, dec, strlen(bad), sizeof dec), 0);
        EXPECT_FALSE(tavo_base64_decode(bad));
    }
    // No refused call wrote to dec.
    EXPECT_EQ(memcmp(dec, untouched, sizeof dec), 0);

    char out[9];
    memset(out, '#', sizeof out);
    const auto *foobar = reinterpret_cast<const unsigned char *>("foobar");
    EXPECT_EQ(Base64Encode(foobar, out, 6, 8), -1);  // 8 characters and no room for the zero
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    // Nine bytes hold the 8 characters and the zero.
    EXPECT_EQ(Base64Encode(foobar, out, 6, 9), 8);
    EXPECT_STREQ(out, "Zm9vYmFy");
}
