// tests/unit/crypto_hkdf_test.cpp — HKDF-SHA256 gives RFC 5869's answers (its SHA-256 cases 1 to 3) and
// refuses lengths the RFC does not allow; HMAC-SHA256 gives RFC 4231's first case.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "crypto/hkdf.h"
#include "tests/unit/crypto_test_support.h"

namespace {

// Builds the bytes first through last, both inclusive, so bytes_from(0x00, 0x0c) gives the 13
// bytes 0x00, 0x01, … 0x0c.
std::string bytes_from(int first, int last) {
    std::string out;
    for (int b = first; b <= last; ++b) out.push_back(static_cast<char>(b));
    return out;
}

using crypto_test::hex;

// Each case lists the input key before the salt, but hkdf_sha256 takes the salt first, so the call
// below reorders the fields.
TEST(CryptoHkdf, Rfc5869Sha256Cases) {
    struct Case {
        const char* what;
        std::string input_key, salt, info;
        std::size_t length;
        const char* output;
    };
    const Case cases[] = {
        {"1: basic", std::string(22, '\x0b'), bytes_from(0x00, 0x0c), bytes_from(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"2: longer inputs and outputs", bytes_from(0x00, 0x4f), bytes_from(0x60, 0xaf), bytes_from(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"3: zero-length salt and info", std::string(22, '\x0b'), "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    // Calls with salt, input key, info and length, in that order. Swapping salt and input key
    // would make every case fail.
    for (const Case& c : cases) EXPECT_EQ(hex(hkdf_sha256(c.salt, c.input_key, c.info, c.length)), c.output) << c.what;
}

// SHA-256 blocks are 32 bytes and HKDF allows at most 255 of them. The bounds are therefore 1 and
// 255 * 32 = 8160 bytes, and anything outside them returns an empty string.
TEST(CryptoHkdf, LengthsOutsideTheRfcAreRefused) {
    EXPECT_EQ(hkdf_sha256("salt", "key", "info", 0), "");
    EXPECT_EQ(hkdf_sha256("salt", "key", "info", 255 * 32 + 1), "");
    const std::string longest = hkdf_sha256("salt", "key", "info", 255 * 32);
    EXPECT_EQ(longest.size(), 255u * 32);
    // HKDF's expand step emits blocks one after another, so the first 42 bytes of the 8160-byte
    // output must equal the 42-byte output.
    EXPECT_EQ(longest.substr(0, 42), hkdf_sha256("salt", "key", "info", 42)) << "a prefix of a longer output";
}

TEST(CryptoHkdf, HmacSha256Rfc4231Case1) {
    // The key is twenty 0x0b bytes; key_bytes turns the returned Key32 into a string for hex.
    const Key32 mac = hmac_sha256(std::string(20, '\x0b'), "Hi There");
    EXPECT_EQ(hex(key_bytes(mac)), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

}  // namespace
