// tests/unit/server_relay_lines_test.cpp — what the relay agrees to forward from one user to another:
// the typing notice or a sealed payload (32 base64 characters, "::", base64 ciphertext), nothing else.
#include <gtest/gtest.h>

#include <string>

#include <sodium.h>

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

// What another node of a cluster hands a user is checked as the relay checks a client's lines: only what a
// relay itself would have queued passes.
TEST(RemoteLines, OnlyWhatARelaySendsPassesFromTheCluster) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    unsigned char other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    crypto_sign_keypair(other_pk, other_sk);
    unsigned char box_pk[crypto_box_PUBLICKEYBYTES], box_sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(box_pk, box_sk);
    char key_text[64];
    sodium_bin2base64(key_text, sizeof key_text, box_pk, sizeof box_pk, sodium_base64_VARIANT_ORIGINAL);
    struct Case {
        const char* what;
        std::string line, sender;
        bool passes;
    };
    const Case cases[] = {
        {"a sealed line", "FROM:pete|" + sealed(8), "pete", true},
        {"a typing notice", "FROM:pete|/typing", "pete", true},
        {"a line in the clear", "FROM:pete|hello", "pete", false},
        {"another sender's line", "FROM:quin|" + sealed(8), "pete", false},
        {"a sender whose name starts the same", "FROM:peter|" + sealed(8), "pete", false},
        {"capabilities", "KEYEX_CAPS:pete|resend,files", "pete", true},
        {"bad capabilities", "KEYEX_CAPS:pete|RESEND!", "pete", false},
        {"a key this relay signed", signed_key_line(sk, "pete", key_text), "pete", true},
        {"a key this relay signed for someone else", signed_key_line(sk, "quin", key_text), "pete", false},
        {"a key another key signed", signed_key_line(other_sk, "pete", key_text), "pete", false},
        {"an unsigned key", std::string("KEYEX_FROM:pete|") + key_text, "pete", false},
        {"a notice under a sender", "SYSTEM: pete is not connected.", "pete", false},
        {"a notice from the relay", "SYSTEM: pete is not connected.", "", true},
        {"a line with no sender", "FROM:pete|" + sealed(8), "", false},
        {"the relay's spelling line", "KEYEX_NAME:Pete|pete", "pete", false},
        {"a queue expiry from the relay", "QUEUE_EXPIRED:pete|" + std::string(32, 'a'), "", true},
        {"a queue expiry under a sender", "QUEUE_EXPIRED:pete|" + std::string(32, 'a'), "pete", false},
        {"a queue expiry without its message id", "QUEUE_EXPIRED:pete|", "", false},
        {"a queue expiry with a line after it", "QUEUE_EXPIRED:pete|" + std::string(32, 'a') + "|x", "", false},
        {"a queued message (only the database hands those out)", "QUEUED:pete|1|2|" + std::string(32, 'a') + "|AAAA", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_line_acceptable(c.line, c.sender, pk), c.passes) << c.what;
}

TEST(QueueLines, FieldsAreCheckedBeforeAnythingIsQueued) {
    const std::string mid(32, 'f');
    using V = QueueLine::Verdict;
    struct Case {
        std::string fields;
        V verdict;
        uint32_t device;
    };
    const Case cases[] = {
        {"bob|7|" + mid + "|AQE+/=", V::ok, 7},
        {"bob|4294967295|" + mid + "|AAAA", V::ok, 4294967295u},
        {"bob|4294967296|" + mid + "|AAAA", V::malformed, 0},   // past u32
        {"bob|0|" + mid + "|AAAA", V::malformed, 0},            // no device is 0
        {"bob|07|" + mid + "|AAAA", V::malformed, 0},           // one spelling per id
        {"bob|+7|" + mid + "|AAAA", V::malformed, 0},
        {"bob||" + mid + "|AAAA", V::malformed, 0},
        {"|7|" + mid + "|AAAA", V::malformed, 0},               // no recipient
        {std::string(65, 'b') + "|7|" + mid + "|AAAA", V::malformed, 0},
        {"bob|7|" + std::string(31, 'f') + "|AAAA", V::malformed, 0},
        {"bob|7|" + std::string(32, 'F') + "|AAAA", V::malformed, 0},  // lower-case hex only
        {"bob|7|" + std::string(32, 'g') + "|AAAA", V::malformed, 0},
        {"bob|7|" + mid + "|", V::malformed, 0},                // nothing to deliver
        {"bob|7|" + mid + "|AA|AA", V::malformed, 0},           // a payload is base64, no separator
        {"bob|7|" + mid + "|AA AA", V::malformed, 0},
        {"bob|7|" + mid, V::malformed, 0},
        {"bob", V::malformed, 0},
        {"bob|7|" + mid + "|" + std::string(QUEUE_PAYLOAD_MAX, 'A'), V::ok, 7},
        {"bob|7|" + mid + "|" + std::string(QUEUE_PAYLOAD_MAX + 1, 'A'), V::too_large, 0},
    };
    for (const auto& c : cases) {
        QueueLine q = parse_queue_line(c.fields);
        EXPECT_EQ(q.verdict, c.verdict) << c.fields.substr(0, 80);
        if (c.verdict == V::ok) {
            EXPECT_EQ(q.device, c.device) << c.fields.substr(0, 80);
        }
    }
    // The answer repeats the recipient and the message id as the sender wrote them, even for a refusal.
    const std::string bad_device = "Bob|0|" + mid + "|AAAA";
    QueueLine refused = parse_queue_line(bad_device);
    EXPECT_EQ(refused.peer, "Bob");
    EXPECT_EQ(refused.message_id, mid);
    EXPECT_EQ(parse_relay_line("QUEUE:bob|1|" + mid + "|AAAA").kind, RelayLineKind::queue);
    EXPECT_EQ(parse_relay_line("QUEUE_ACK:12").kind, RelayLineKind::queue_ack);
    EXPECT_EQ(parse_relay_line("DEVICE:12").kind, RelayLineKind::device);
    EXPECT_EQ(parse_relay_line("QUEUED:bob|1|2|" + mid + "|AAAA").kind, RelayLineKind::malformed) << "a relay line, not a client's";
}

}  // namespace
