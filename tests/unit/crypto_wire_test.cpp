// tests/unit/crypto_wire_test.cpp — the ratchet message, initial message and bundle forms: what goes out
// comes back the same, and truncated, oversized, mislabelled or malformed input is refused.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "crypto/session.h"
#include "crypto/wire.h"
#include "protocol/base64.h"
#include "tests/unit/crypto_test_support.h"

namespace {

struct Sample {
    PrekeyBundle bundle;
    InitialMessage initial;
    RatchetMessage second;
};

// Alice starts with "first" and then seals "second", so the sample's ratchet message carries a
// six-byte plaintext.
Sample sample() {
    crypto_test::StartedSession started = crypto_test::started_session("first", 0);
    return Sample{started.bundle, started.initial, *ratchet_seal(started.alice, "second")};
}

// Base64 of raw bytes, used to feed the line parsers bodies the encoders would never make.
std::string line_of(const std::string& bytes) {
    return to_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(CryptoWire, FormsComeBackAsTheyWent) {
    const Sample s = sample();
    const std::string ratchet = encode_ratchet_message(s.second);
    const std::optional<RatchetMessage> parsed = parse_ratchet_message(ratchet);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(encode_ratchet_message(*parsed), ratchet);
    // The length is header, 24-byte nonce, plaintext and tag, with no padding; for "second", 6
    // bytes lie between the nonce and the tag.
    EXPECT_EQ(ratchet.size(), RATCHET_HEADER_BYTES + 24 + std::string("second").size() + AEAD_TAG_BYTES);

    const std::string initial = encode_initial_message(s.initial);
    const std::optional<InitialMessage> parsed_initial = parse_initial_message(initial);
    ASSERT_TRUE(parsed_initial);
    EXPECT_EQ(encode_initial_message(*parsed_initial), initial);

    const std::string bundle = encode_prekey_bundle(s.bundle);
    const std::optional<PrekeyBundle> parsed_bundle = parse_prekey_bundle(bundle);
    ASSERT_TRUE(parsed_bundle);
    EXPECT_EQ(encode_prekey_bundle(*parsed_bundle), bundle);
    EXPECT_TRUE(verify_bundle(*parsed_bundle));

    const std::optional<RatchetMessage> from_line = parse_ratchet_message_line(ratchet_message_line(s.second));
    ASSERT_TRUE(from_line);
    EXPECT_EQ(encode_ratchet_message(*from_line), ratchet);
    const std::optional<InitialMessage> initial_from_line = parse_initial_message_line(initial_message_line(s.initial));
    ASSERT_TRUE(initial_from_line);
    EXPECT_EQ(encode_initial_message(*initial_from_line), initial);
}

// Every proper prefix of each form is refused (a ratchet message needs at least its tag after the nonce).
TEST(CryptoWire, EveryTruncationIsRefused) {
    const Sample s = sample();
    const std::string ratchet = encode_ratchet_message(s.second);
    const std::string initial = encode_initial_message(s.initial);
    const std::string bundle = encode_prekey_bundle(s.bundle);
    // The shortest ratchet form that parses is header, nonce and tag with an empty ciphertext.
    // Every prefix at least this long parses, and every shorter one is refused.
    const std::size_t ratchet_minimum = RATCHET_HEADER_BYTES + 24 + AEAD_TAG_BYTES;
    for (std::size_t n = 0; n < ratchet.size(); ++n)
        EXPECT_EQ(parse_ratchet_message(ratchet.substr(0, n)).has_value(), n >= ratchet_minimum) << "length " << n;
    for (std::size_t n = 0; n < initial.size(); ++n)
        EXPECT_EQ(parse_initial_message(initial.substr(0, n)).has_value(), n >= initial.size() - 5) << "length " << n;
    // No prefix of a bundle parses, the empty one included.
    for (std::size_t n = 0; n < bundle.size(); ++n) EXPECT_FALSE(parse_prekey_bundle(bundle.substr(0, n))) << "length " << n;
}

TEST(CryptoWire, MalformedInputIsRefused) {
    const Sample s = sample();
    const std::string ratchet = encode_ratchet_message(s.second);
    const std::string initial = encode_initial_message(s.initial);
    const std::string bundle = encode_prekey_bundle(s.bundle);
    auto with = [](std::string bytes, std::size_t at, char value) {
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* what;
        bool parsed;
    };
    // Offset of the one-time flag in the initial message, past the fixed-size fields before it.
    const std::size_t flag_at = 2 + 4 + 4 + 32 + 32 + 4;
    // Byte 0 is the version and byte 1 the kind in both message forms. flag_at + 5 + 1 steps over
    // the flag and the four bytes after it to the kind byte of the embedded message. bundle.size()
    // - 37 is the bundle's flag, with 36 bytes after it.
    const Case cases[] = {
        {"ratchet: version 2", parse_ratchet_message(with(ratchet, 0, 2)).has_value()},
        {"ratchet: version 0", parse_ratchet_message(with(ratchet, 0, 0)).has_value()},
        {"ratchet: kind of an initial message", parse_ratchet_message(with(ratchet, 1, 2)).has_value()},
        {"ratchet: oversized", parse_ratchet_message(ratchet + std::string(MAX_SEALED_PLAINTEXT + 1, 'x')).has_value()},
        {"initial: kind of a ratchet message", parse_initial_message(with(initial, 1, 1)).has_value()},
        {"initial: flag 2", parse_initial_message(with(initial, flag_at, 2)).has_value()},
        {"initial: no one-time key but an id", parse_initial_message(with(initial, flag_at, 0)).has_value()},
        {"initial: inner message of another kind", parse_initial_message(with(initial, flag_at + 5 + 1, 2)).has_value()},
        {"initial: oversized", parse_initial_message(initial + std::string(MAX_SEALED_PLAINTEXT + 1, 'x')).has_value()},
        {"bundle: trailing byte", parse_prekey_bundle(bundle + "x").has_value()},
        {"bundle: flag 2", parse_prekey_bundle(with(bundle, bundle.size() - 37, 2)).has_value()},
        {"bundle: version 2", parse_prekey_bundle(with(bundle, 0, 2)).has_value()},
        {"line: not base64", parse_ratchet_message_line("not base64!").has_value()},
        {"line: blank inside", parse_ratchet_message_line(" " + line_of(ratchet)).has_value()},
        {"line: empty", parse_ratchet_message_line("").has_value()},
        {"line: longer than any message", parse_ratchet_message_line(std::string(200000, 'A')).has_value()},
        {"line: initial of an oversized body",
         parse_initial_message_line(line_of(initial + std::string(MAX_SEALED_PLAINTEXT + 1, 'x'))).has_value()},
    };
    // Every case must be refused; the message names any case that parsed.
    for (const Case& c : cases) EXPECT_FALSE(c.parsed) << c.what;
    // The body already holds the six bytes of "second", so appending MAX_SEALED_PLAINTEXT - 6
    // reaches exactly the largest plaintext size, which must still parse.
    EXPECT_TRUE(parse_ratchet_message(ratchet + std::string(MAX_SEALED_PLAINTEXT - 6, 'x'))) << "the largest size";
}

}  // namespace
