// tests/unit/server_relay_lines_test.cpp — what the relay agrees to forward from one user to another:
// the typing notice or a sealed payload (32 base64 characters, "::", base64 ciphertext), nothing else.
#include <gtest/gtest.h>

#include <string>

#include "server/relay_lines.h"

using namespace brindle::server;

namespace {

bool base64_char(int b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '+' || b == '/' ||
           b == '=';
}

std::string sealed(size_t ciphertext_len) { return std::string(32, 'N') + "::" + std::string(ciphertext_len, 'c'); }

TEST(ForwardablePayload, ShapesAroundTheSeparator) {
    struct Case {
        std::string payload;
        bool forwarded;
    };
    const Case cases[] = {
        {"/typing", true},
        {"/typing ", false},
        {"", false},
        {std::string(32, 'N') + "::", false},         // no ciphertext
        {sealed(1), true},
        {std::string(31, 'N') + "::AAAA", false},     // nonce one short
        {std::string(33, 'N') + "::AAAA", false},     // nonce one long: the separator is not at its place
        {std::string(32, 'N') + ":;AAAA", false},
        {std::string(32, 'N') + "::AA::AA", false},   // a second separator is not base64
        {std::string(32, 'N') + "::" + std::string(200, '='), true},
        {sealed(11000), true},
    };
    for (const auto& c : cases) EXPECT_EQ(forwardable_payload(c.payload), c.forwarded) << c.payload.substr(0, 60);
}

// Every byte value, at places that fall at the start, inside and at the end of the checked spans, in
// payloads whose lengths reach both the wide steps (one, two and three of them, with and without a tail) and
// the byte-wise tail of the check. Bytes at or above 0x80 matter most: read as signed characters they would
// index outside a lookup table or fall below a range's lower end.
TEST(ForwardablePayload, EveryByteValueAtEveryKindOfPlace) {
    for (size_t cipher : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 166u, 4096u}) {
        const std::string base = sealed(cipher);
        const size_t places[] = {0, 7, 8, 31, 34, 34 + cipher / 2, base.size() - 1};
        for (size_t at : places) {
            for (int b = 0; b < 256; ++b) {
                std::string p = base;
                p[at] = static_cast<char>(b);
                EXPECT_EQ(forwardable_payload(p), base64_char(b)) << "byte " << b << " at " << at << " of " << p.size();
            }
        }
    }
}

}  // namespace
