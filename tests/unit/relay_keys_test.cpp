// tests/unit/relay_keys_test.cpp — base64 helpers, sealing and opening, and the relay-signed key exchange.
#include <gtest/gtest.h>

#include "relay/keys.h"
#include "relay/texts.h"
#include "relay_test_support.h"

using namespace relay_test;

namespace {

class RelayKeys : public ::testing::Test {
protected:
    void SetUp() override { start_clean_client(); }
    void TearDown() override { relay_notice_observer = nullptr; }

    void store_peer_key(const std::string& peer, const Party& party, bool ready = true) {
        MutexLock lock(key_tables_mutex);
        std::copy(party.public_key, party.public_key + 32, peer_public_keys[peer].begin());
        encryption_ready_for[peer] = ready;
    }
    std::string accept(const std::string& signed_text, bool* ok = nullptr) {
        std::string error;
        bool result = accept_peer_key(signed_text, capturing_context().on_message, error);
        if (ok) *ok = result;
        return error;
    }
};

// [SECTION] base64

using Decoder = bool (*)(const std::string&, unsigned char*, std::size_t, std::size_t&);
// The constant-time decoder and the fast one for public bytes must accept and refuse the same texts.
const std::pair<const char*, Decoder> DECODERS[] = {{"from_base64", from_base64},
                                                    {"from_base64_fast", from_base64_fast}};

TEST_F(RelayKeys, Base64MatchesRfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(to_base64(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), encoded);
        for (const auto& [name, decode] : DECODERS) {
            unsigned char out[16];
            std::size_t written = 99;
            ASSERT_TRUE(decode(encoded, out, sizeof out, written)) << name << " " << encoded;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), plain) << name;
        }
    }
    const unsigned char high[] = {0xfb, 0xff, 0xbf};  // the two characters beyond the letters and digits
    EXPECT_EQ(to_base64(high, sizeof high), "+/+/");
    EXPECT_EQ(own_public_key_base64().size(), 44u);
    unsigned char nonce[24] = {};
    EXPECT_EQ(to_base64(nonce, 24).size(), 32u);
}

TEST_F(RelayKeys, Base64RefusesAnythingButWholeCanonicalText) {
    const char* bad[] = {
        "Zm9v\n",    // trailing line feed
        "Zm 9v",     // blank inside
        "Zg=",       // short padding
        "Zg",        // truncated final group
        "Zm9v-_",    // URL-safe alphabet
        "Zm9v====",  // padding where none belongs
        "Zh==",      // non-zero bits after the last byte
        "Z===",
        "*",
    };
    unsigned char out[16];
    std::size_t written = 0;
    for (const auto& [name, decode] : DECODERS) {
        for (const char* text : bad) EXPECT_FALSE(decode(text, out, sizeof out, written)) << name << " " << text;
        EXPECT_FALSE(decode("Zm9vYmFy", out, 5, written)) << name;  // 6 bytes do not fit in 5
        EXPECT_TRUE(decode("Zm9vYmFy", out, 6, written)) << name;
        EXPECT_FALSE(decode("Zm9vYg==", out, 0, written)) << name;
        EXPECT_TRUE(decode("Zm9vYg==", out, 4, written)) << name;
    }
}

// Random texts near valid base64 (every length up to a few groups, the alphabet, "=", and ASCII outside it in
// any place): the fast decoder gives the constant-time one's answer and bytes, whatever the capacity.
TEST_F(RelayKeys, FastDecoderAgreesWithTheConstantTimeOneOnRandomTexts) {
    const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/====-_ \n.";
    const std::string valid_pool = pool.substr(0, 64);
    for (int round = 0; round < 40000; ++round) {
        std::string text;
        const std::size_t length = randombytes_uniform(17);
        // Mostly valid digits, so padding and trailing bits are reached rather than an early refusal.
        const bool mostly_valid = round % 2 == 0;
        for (std::size_t i = 0; i < length; ++i) {
            const bool stray = !mostly_valid || randombytes_uniform(8) == 0;
            text += stray ? pool[randombytes_uniform(static_cast<uint32_t>(pool.size()))]
                          : valid_pool[randombytes_uniform(64)];
        }
        if (mostly_valid && length % 4 == 0 && length > 0 && randombytes_uniform(2) == 0) {
            text[length - 1] = '=';
            if (randombytes_uniform(2) == 0) text[length - 2] = '=';
        }
        const std::size_t capacity = randombytes_uniform(14);
        unsigned char slow[16] = {}, fast[16] = {};
        std::size_t slow_written = 0, fast_written = 0;
        const bool slow_ok = from_base64(text, slow, capacity, slow_written);
        const bool fast_ok = from_base64_fast(text, fast, capacity, fast_written);
        ASSERT_EQ(fast_ok, slow_ok) << "\"" << text << "\" capacity " << capacity;
        if (!slow_ok) continue;
        ASSERT_EQ(fast_written, slow_written) << text;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(fast), fast_written),
                  std::string(reinterpret_cast<char*>(slow), slow_written)) << text;
    }
    // Where they differ: libsodium 1.0.18 reads any byte from 0x80 up as "/", so "Zm9\xff" and "Zm9/" decode
    // alike; the fast decoder refuses bytes outside the alphabet, as base64 asks.
    unsigned char out[4];
    std::size_t written = 0;
    for (int byte = 0x80; byte <= 0xff; ++byte)
        EXPECT_FALSE(from_base64_fast(std::string("Zm9") + static_cast<char>(byte), out, sizeof out, written)) << byte;
}

// [SECTION] Sealing and opening

TEST_F(RelayKeys, SealOpenRoundTripBothWays) {
    Party alice;
    store_peer_key("alice", alice);
    for (const std::string& text : {std::string("hello"), std::string(""), std::string("\xC3\xA9t\xC3\xA9 | :: \n"),
                                   std::string(65520, 'x')}) {
        std::optional<std::string> payload = seal_payload("alice", text);
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->substr(32, 2), "::");  // 32 characters of nonce first
        EXPECT_EQ(open_as(alice, own_public_key().data(), *payload), text);

        std::optional<std::string> opened = open_payload("alice", seal_from(alice, own_public_key().data(), text), nullptr);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, text);
    }
    std::optional<std::string> first = seal_payload("alice", "same"), second = seal_payload("alice", "same");
    EXPECT_NE(*first, *second);  // a fresh nonce every time
    EXPECT_FALSE(seal_payload("nobody", "text"));
}

TEST_F(RelayKeys, SealingFollowsANewPeerKeyAndANewOwnKeyPair) {
    Party first, second;
    store_peer_key("alice", first);
    ASSERT_EQ(open_as(first, own_public_key().data(), *seal_payload("alice", "one")), "one");
    store_peer_key("alice", second);  // alice logged in again (after her sealed "/disconnect")
    std::string payload = *seal_payload("alice", "two");
    EXPECT_EQ(open_as(second, own_public_key().data(), payload), "two");
    EXPECT_EQ(open_as(first, own_public_key().data(), payload), "");
    make_own_key_pair();  // we logged in again
    EXPECT_EQ(open_as(second, own_public_key().data(), *seal_payload("alice", "three")), "three");
    EXPECT_EQ(*open_payload("alice", seal_from(second, own_public_key().data(), "four"), nullptr), "four");
    // directly replaced keys, as a log-in screen might make them, are noticed too
    {
        MutexLock lock(key_tables_mutex);
        crypto_box_keypair(my_public_key, my_private_key);
    }
    EXPECT_EQ(open_as(second, own_public_key().data(), *seal_payload("alice", "five")), "five");
}

TEST_F(RelayKeys, LowOrderPeerKeyCannotSeal) {
    Party zero;
    std::fill(zero.public_key, zero.public_key + 32, 0);
    store_peer_key("alice", zero);
    EXPECT_FALSE(seal_payload("alice", "text"));
    captured().clear();
    EXPECT_FALSE(open_payload("alice", std::string(32, 'A') + "::" + std::string(24, 'A'), capturing_context().on_message));
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::DECRYPTION_FAILED});
}

TEST_F(RelayKeys, OpeningMarksTheSenderReady) {
    Party alice;
    store_peer_key("alice", alice, /*ready=*/false);
    ASSERT_TRUE(open_payload("alice", seal_from(alice, own_public_key().data(), "hi"), nullptr));
    EXPECT_TRUE(is_encryption_ready("alice"));
}

TEST_F(RelayKeys, EveryOpeningFailureHasItsMessageAndChangesNothing) {
    Party alice, mallory;
    store_peer_key("alice", alice, /*ready=*/false);
    std::string good = seal_from(alice, own_public_key().data(), "secret");
    std::string nonce = good.substr(0, 32), cipher = good.substr(34);
    const std::string base64_error = texts::relay::DECRYPTION_BASE64_ERROR;
    const std::string failed = texts::relay::DECRYPTION_FAILED;
    std::string big_cipher = to_base64(std::vector<unsigned char>(65537).data(), 65537);
    struct Case { std::string sender, payload, message; };
    const Case cases[] = {
        {"alice", "!!!!::" + cipher, base64_error},
        {"alice", nonce + "::" + cipher + "\n", base64_error},
        {"alice", nonce + "AAAA::" + cipher, base64_error},     // nonce decodes to 27 bytes
        {"alice", nonce + "::" + big_cipher, base64_error},      // ciphertext over 65,536 bytes
        {"bob", good, texts::relay::no_key_for_peer("bob")},
        {"alice", "AAAAAAAA::" + cipher, failed},                // nonce of 6 bytes
        {"alice", nonce + "::" + cipher.substr(0, 20), failed},  // truncated ciphertext (15 bytes)
        {"alice", nonce + "::", failed},
        {"alice", seal_from(mallory, own_public_key().data(), "forged"), failed},
        {"alice", nonce + "::" + to_base64(std::vector<unsigned char>(40).data(), 40), failed},
    };
    for (const Case& c : cases) {
        captured().clear();
        EXPECT_FALSE(open_payload(c.sender, c.payload, capturing_context().on_message)) << c.payload;
        EXPECT_EQ(captured().all(), std::vector<std::string>{c.message}) << c.payload;
    }
    EXPECT_FALSE(is_encryption_ready("alice"));
}

// [SECTION] Signed key exchange

TEST_F(RelayKeys, SignedKeyIsStoredAndTheSessionEstablished) {
    TestRelaySigner relay;
    relay.install();
    Party alice;
    mark_key_sent("alice");  // our key went out a moment ago: no reply to write
    note_key_line_sent("alice");
    bool ok = false;
    accept(relay.sign("KEYEX_FROM:alice|" + alice.public_base64()), &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(is_encryption_ready("alice"));
    {
        MutexLock lock(key_tables_mutex);
        EXPECT_EQ(0, std::memcmp(peer_public_keys["alice"].data(), alice.public_key, 32));
    }
    EXPECT_EQ(captured().all(), (std::vector<std::string>{texts::relay::session_established("alice")}));
    EXPECT_EQ(messages_of("alice"), std::vector<std::string>{texts::relay::session_established("alice")});
    MutexLock lock(chat_mutex);
    EXPECT_EQ(active_chat_peer, "alice");
}

TEST_F(RelayKeys, RefusedSignedMessagesStoreNothing) {
    TestRelaySigner relay, impostor;
    relay.install();
    Party alice;
    mark_key_sent("alice");
    note_key_line_sent("alice");
    std::string genuine = relay.sign("KEYEX_FROM:alice|" + alice.public_base64());
    std::string other = relay.sign("KEYEX_FROM:alice|" + Party().public_base64());
    // the signature of one message spliced onto another
    unsigned char a[200], b[200];
    std::size_t la = 0, lb = 0;
    from_base64(genuine, a, sizeof a, la);
    from_base64(other, b, sizeof b, lb);
    std::copy(a, a + 64, b);
    std::string spliced = to_base64(b, lb);
    std::string oversized = relay.sign("KEYEX_FROM:alice|" + std::string(4096, 'A'));

    const std::string invalid = texts::relay::INVALID_SIGNATURE;
    const std::string undecodable = texts::relay::SIGNED_KEY_UNDECODABLE;
    struct Case { std::string signed_text, message; };
    const Case cases[] = {
        {impostor.sign("KEYEX_FROM:alice|" + alice.public_base64()), invalid},
        {spliced, invalid},
        {genuine.substr(0, 41), undecodable},  // truncated final group
        {genuine.substr(0, 40), invalid},      // whole groups, but the message is cut
        {to_base64(a, 63), invalid},           // shorter than a signature
        {"not base64!", undecodable},
        {genuine + "\n", undecodable},
        {oversized, undecodable},              // signed message over 4096 bytes
        {"", invalid},
    };
    for (const Case& c : cases) {
        captured().clear();
        bool ok = false;
        accept(c.signed_text, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(captured().all(), std::vector<std::string>{c.message}) << c.signed_text;
    }
    MutexLock lock(key_tables_mutex);
    EXPECT_TRUE(peer_public_keys.empty());
    EXPECT_TRUE(encryption_ready_for.empty());
}

TEST_F(RelayKeys, SignedMessagesOfTheWrongShape) {
    TestRelaySigner relay;
    relay.install();
    Party alice;
    mark_key_sent("alice");
    note_key_line_sent("alice");
    std::string key = alice.public_base64();
    // Unexpected payload: the one message that goes to append_message
    accept(relay.sign("HELLO:alice|" + key));
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::UNEXPECTED_SIGNED_PAYLOAD});
    // Empty sender, no "|", or a sender with a line break: nothing at all
    for (const std::string& message : {"KEYEX_FROM:|" + key, "KEYEX_FROM:alice" + key, "KEYEX_FROM:al\nice|" + key}) {
        captured().clear();
        accept(relay.sign(message));
        EXPECT_TRUE(captured().all().empty()) << message;
    }
    MutexLock lock(key_tables_mutex);
    EXPECT_TRUE(peer_public_keys.empty());
}

// A key, good or bad, never changes which conversation the screen refers to.
TEST_F(RelayKeys, KeyOfWrongLengthLeavesPeerNotReadyAndTheShownConversationAlone) {
    TestRelaySigner relay;
    relay.install();
    for (std::size_t length : {31u, 33u, 0u}) {
        captured().clear();
        std::vector<unsigned char> key(length + 1, 7);
        accept(relay.sign("KEYEX_FROM:alice|" + to_base64(key.data(), length)));
        EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::invalid_public_key("alice")});
        EXPECT_FALSE(is_encryption_ready("alice"));
        MutexLock lock(chat_mutex);
        EXPECT_EQ(active_chat_peer, "");
    }
    MutexLock lock(key_tables_mutex);
    EXPECT_EQ(peer_public_keys.count("alice"), 0u);
}

// (A different key for a session that is up renews it: see relay_conversation_test.)
TEST_F(RelayKeys, TheSessionKeyAgainChangesNothingButAnOfflinePeersKeyIsReplaced) {
    TestRelaySigner relay;
    relay.install();
    Party first, second;
    mark_key_sent("alice");
    note_key_line_sent("alice");
    std::string line_one = relay.sign("KEYEX_FROM:alice|" + first.public_base64());
    accept(line_one);
    captured().clear();
    accept(line_one);  // a replay of the line that set up the session
    EXPECT_TRUE(captured().all().empty());
    {
        MutexLock lock(key_tables_mutex);
        EXPECT_EQ(0, std::memcmp(peer_public_keys["alice"].data(), first.public_key, 32));
    }
    set_peer_session_offline("alice");
    accept(relay.sign("KEYEX_FROM:alice|" + second.public_base64()));
    MutexLock lock(key_tables_mutex);
    EXPECT_EQ(0, std::memcmp(peer_public_keys["alice"].data(), second.public_key, 32));
    EXPECT_TRUE(encryption_ready_for["alice"]);
}

TEST_F(RelayKeys, UnansweredReplyWithoutSocketEndsTheLoop) {
    TestRelaySigner relay;
    relay.install();
    bool ok = true;
    std::string error = accept(relay.sign("KEYEX_FROM:alice|" + Party().public_base64()), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "not connected");
    EXPECT_FALSE(was_key_sent("alice"));
    EXPECT_TRUE(is_encryption_ready("alice"));  // the key was stored before the reply was tried
}

TEST_F(RelayKeys, OfferWithoutSocketReportsAndLeavesKeySentAlone) {
    offer_own_key("alice");
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::failed_to_send_key("alice")});
    EXPECT_FALSE(was_key_sent("alice"));
}

TEST_F(RelayKeys, NewKeyPairAndWipe) {
    const PublicKey old_public = own_public_key();
    make_own_key_pair();
    EXPECT_NE(old_public, own_public_key());
    {
        MutexLock lock(key_tables_mutex);
        unsigned char derived[32];
        crypto_scalarmult_base(derived, my_private_key);
        EXPECT_EQ(0, std::memcmp(derived, my_public_key, 32));
    }
    wipe_key_material();
    MutexLock lock(key_tables_mutex);
    EXPECT_TRUE(sodium_is_zero(my_private_key, 32));
    EXPECT_TRUE(sodium_is_zero(my_public_key, 32));
}

}  // namespace
