// tests/unit/crypto_ratchet_test.cpp — sessions started with X3DH and the Double Ratchet under the messages a
// network or an attacker delivers: out of order, skipped, duplicated, replayed, tampered, truncated, claiming
// huge skips; the skipped-key cap and lifetime; bad bundles, used and last-resort prekeys.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "crypto/session.h"
#include "crypto/state_codec.h"
#include "tests/unit/crypto_test_support.h"

namespace {

// A fixed base time passed as `now` to opens, accepts and rotations. Tests add offsets to it to
// land just before or on a lifetime boundary.
constexpr std::int64_t T0 = 1'800'000'000;

using crypto_test::started_session;

// A refused seal records a test failure and returns an empty RatchetMessage, so later steps still
// run and report their own failures.
RatchetMessage seal(RatchetSession& session, const std::string& text) {
    std::optional<RatchetMessage> m = ratchet_seal(session, text);
    EXPECT_TRUE(m);
    return m ? *m : RatchetMessage{};
}

// Message i carries the text "text i". DeliveryOrdersWithinAChain relies on this to check that
// each open used the right key.
std::vector<RatchetMessage> seal_many(RatchetSession& session, int count) {
    std::vector<RatchetMessage> out;
    for (int i = 0; i < count; ++i) out.push_back(seal(session, "text " + std::to_string(i)));
    return out;
}

// Maps results to names so EXPECT_STREQ failures print a readable word. "?" covers any value
// outside the four cases.
const char* name(OpenResult r) {
    switch (r) {
        case OpenResult::Opened: return "Opened";
        case OpenResult::Duplicate: return "Duplicate";
        case OpenResult::TooManySkipped: return "TooManySkipped";
        case OpenResult::Undecryptable: return "Undecryptable";
    }
    return "?";
}

// Opens `message` and expects `expected`; a refusal must leave the session byte for byte as it was.
void expect_open(RatchetSession& session, const RatchetMessage& message, OpenResult expected,
                 const std::string& what, std::int64_t now = T0) {
    // The serialized session is taken as a byte-level snapshot. Comparing it after a refusal
    // catches any change, including to the stored skipped keys.
    const std::string before = serialize_session(session);
    const OpenOutcome outcome = ratchet_open(session, message, now);
    EXPECT_STREQ(name(outcome.result), name(expected)) << what;
    // Only refusals are held to this rule, because an opened message is meant to advance the
    // session.
    if (expected != OpenResult::Opened) {
        EXPECT_EQ(serialize_session(session), before) << what << ": a refused message changed the session";
        EXPECT_TRUE(outcome.plaintext.empty()) << what;
    }
}

TEST(CryptoRatchet, DeliveryOrdersWithinAChain) {
    struct Case {
        const char* what;
        std::vector<int> order;  // indexes of Alice's messages in the order Bob receives them
        std::vector<OpenResult> expected;
        // The number of skipped keys Bob still holds at the end. For "replay of the newest",
        // opening message 2 first stores keys for 0 and 1, so 2 are left.
        std::size_t skipped_left;
    };
    using R = OpenResult;
    const Case cases[] = {
        {"in order", {0, 1, 2}, {R::Opened, R::Opened, R::Opened}, 0},
        {"reversed", {2, 1, 0}, {R::Opened, R::Opened, R::Opened}, 0},
        {"one lost", {0, 2}, {R::Opened, R::Opened}, 1},
        {"duplicate in order", {0, 1, 1}, {R::Opened, R::Opened, R::Duplicate}, 0},
        {"replayed after the skipped key was used", {2, 0, 0}, {R::Opened, R::Opened, R::Duplicate}, 1},
        {"replay of the newest", {2, 2}, {R::Opened, R::Duplicate}, 2},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh session, so keys skipped in one case cannot affect another.
        crypto_test::StartedSession p = started_session("hello", T0);
        const std::vector<RatchetMessage> sent = seal_many(p.alice, 3);
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            const std::string what = std::string(c.what) + ", step " + std::to_string(i);
            const std::string before = serialize_session(p.bob);
            const OpenOutcome outcome = ratchet_open(p.bob, sent[c.order[i]], T0);
            EXPECT_STREQ(name(outcome.result), name(c.expected[i])) << what;
            // A refused step must leave Bob's session unchanged. A Duplicate in the current chain
            // is refused just like any other failure.
            if (outcome.result == R::Opened) EXPECT_EQ(outcome.plaintext, "text " + std::to_string(c.order[i])) << what;
            else EXPECT_EQ(serialize_session(p.bob), before) << what;
        }
        // For "replayed after the skipped key was used", keys 0 and 1 are stored, opening 0
        // consumes one, and 1 remains.
        EXPECT_EQ(p.bob.skipped.size(), c.skipped_left) << c.what;
    }
}

// A message of an older chain arriving after both sides stepped the ratchet opens from the stored key.
TEST(CryptoRatchet, LateMessageOfThePreviousChainOpensAfterADhStep) {
    crypto_test::StartedSession p = started_session("hello", T0);
    const std::vector<RatchetMessage> first_chain = seal_many(p.alice, 3);
    // Bob opens only the first of the three, so the other two stay unread in Alice's first sending
    // chain.
    expect_open(p.bob, first_chain[0], OpenResult::Opened, "first");
    // Bob's reply carries a new ratchet key. Opening it makes Alice step, so her next seal starts
    // a new chain.
    expect_open(p.alice, seal(p.bob, "reply"), OpenResult::Opened, "reply (Alice's DH step)");
    const RatchetMessage next_chain = seal(p.alice, "after the step");
    EXPECT_EQ(next_chain.header.previous_chain_length, 4u);  // "hello" and three more
    // Counting "hello" as number 0, Bob read up to number 1 of a four-message chain. Stepping
    // therefore stores keys for numbers 2 and 3, the two late messages.
    expect_open(p.bob, next_chain, OpenResult::Opened, "new chain (Bob's DH step)");
    EXPECT_EQ(p.bob.skipped.size(), 2u);
    expect_open(p.bob, first_chain[2], OpenResult::Opened, "late, previous chain");
    expect_open(p.bob, first_chain[1], OpenResult::Opened, "later still");
    // Its key is used up and the chain is no longer the current one: refused, the session unchanged.
    expect_open(p.bob, first_chain[1], OpenResult::Undecryptable, "the late one again");
}

// Each case changes one part of a genuine message. Every change must be Undecryptable, including
// the raised number, which is still well within the skip limit.
TEST(CryptoRatchet, TamperedAndTruncatedMessagesAreRefusedAndChangeNothing) {
    struct Case {
        const char* what;
        // A plain function pointer; the captureless lambdas in the table convert to it.
        void (*spoil)(RatchetMessage&);
    };
    const Case cases[] = {
        {"ciphertext bit", [](RatchetMessage& m) { m.ciphertext[0] ^= 1; }},
        {"tag bit", [](RatchetMessage& m) { m.ciphertext.back() ^= 0x80; }},
        {"nonce bit", [](RatchetMessage& m) { m.nonce[5] ^= 1; }},
        {"number raised", [](RatchetMessage& m) { m.header.number += 1; }},
        {"previous chain length", [](RatchetMessage& m) { m.header.previous_chain_length += 1; }},
        {"ratchet key bit", [](RatchetMessage& m) { m.header.ratchet_key[3] ^= 1; }},
        {"ratchet key of low order", [](RatchetMessage& m) { m.header.ratchet_key = Key32{}; }},
        {"last byte cut", [](RatchetMessage& m) { m.ciphertext.pop_back(); }},
        {"only the tag", [](RatchetMessage& m) { m.ciphertext.erase(0, m.ciphertext.size() - 16); }},
        {"no ciphertext", [](RatchetMessage& m) { m.ciphertext.clear(); }},
        {"bytes appended", [](RatchetMessage& m) { m.ciphertext += "x"; }},
    };
    // A fresh session per case, so each spoiled copy is tested against the same untouched state.
    for (const Case& c : cases) {
        crypto_test::StartedSession p = started_session("hello", T0);
        const RatchetMessage genuine = seal(p.alice, "the real text");
        RatchetMessage spoiled = genuine;
        c.spoil(spoiled);
        expect_open(p.bob, spoiled, OpenResult::Undecryptable, c.what);
        // The genuine message must still open after the refusal. This shows the refusal consumed
        // no key and advanced no chain.
        const OpenOutcome after = ratchet_open(p.bob, genuine, T0);
        EXPECT_EQ(after.result, OpenResult::Opened) << c.what << ": the genuine message no longer opens";
        EXPECT_EQ(after.plaintext, "the real text") << c.what;
    }
}

// The message that was sent from another session's keys, or with another associated data, never opens.
TEST(CryptoRatchet, MessageForAnotherSessionIsRefused) {
    crypto_test::StartedSession p = started_session("hello", T0);
    // A second session started with the same arguments. Messages from it do not open in the first
    // one.
    crypto_test::StartedSession other = started_session("hello", T0);
    expect_open(p.bob, seal(other.alice, "elsewhere"), OpenResult::Undecryptable, "other session");
    // A copy of Alice's session with one associated-data byte flipped. It seals normally, but
    // Bob's differing associated data makes the message fail.
    RatchetSession changed_ad = p.alice;
    changed_ad.associated_data[1] ^= 1;
    expect_open(p.bob, seal(changed_ad, "other identity"), OpenResult::Undecryptable, "other associated data");
}

TEST(CryptoRatchet, SkipsUpToTheLimitAndRefusesAHeaderClaimingMore) {
    crypto_test::StartedSession p = started_session("hello", T0);
    // Indexes 0 to MAX_SKIP + 1. Bob has read none of them, so opening index k first needs k
    // skipped keys.
    const std::vector<RatchetMessage> sent = seal_many(p.alice, MAX_SKIP + 2);
    RatchetMessage forged = sent[MAX_SKIP + 1];  // would need MAX_SKIP + 1 skipped keys
    expect_open(p.bob, forged, OpenResult::TooManySkipped, "one past the limit");
    // The largest 32-bit number. The claimed gap is refused, and expect_open confirms the session
    // is untouched.
    forged.header.number = 0xFFFFFFFFu;
    expect_open(p.bob, forged, OpenResult::TooManySkipped, "the largest number");
    // A new ratchet key makes Bob treat the message as a new chain. The huge previous_chain_length
    // then asks him to skip that far in his current chain.
    RatchetMessage new_chain = sent[0];
    new_chain.header.ratchet_key = generate_dh_key_pair().public_key;
    new_chain.header.previous_chain_length = 0xFFFFFFFFu;
    expect_open(p.bob, new_chain, OpenResult::TooManySkipped, "previous chain claimed huge");
    // Index MAX_SKIP needs exactly MAX_SKIP skipped keys, for indexes 0 to MAX_SKIP - 1, and is
    // accepted.
    expect_open(p.bob, sent[MAX_SKIP], OpenResult::Opened, "exactly the limit");
    EXPECT_EQ(p.bob.skipped.size(), MAX_SKIP);
}

// Three chains of MAX_SKIP skipped keys each: the session keeps MAX_SKIPPED_KEYS, losing the oldest first.
TEST(CryptoRatchet, SkippedKeysAreCappedDroppingTheOldest) {
    crypto_test::StartedSession p = started_session("hello", T0);
    std::vector<RatchetMessage> oldest_chain_gaps, newer_chain_gaps;
    // Each round Bob opens only the last of MAX_SKIP + 1 messages, storing MAX_SKIP keys. Bob's
    // ack then makes Alice step, so the next round is a new chain.
    for (int round = 0; round < 3; ++round) {
        std::vector<RatchetMessage> sent = seal_many(p.alice, MAX_SKIP + 1);
        // Rounds are opened at T0, T0 + 1 and T0 + 2, so the chains differ in age.
        expect_open(p.bob, sent.back(), OpenResult::Opened, "round " + std::to_string(round), T0 + round);
        if (round == 0) oldest_chain_gaps = sent;
        if (round == 1) newer_chain_gaps = sent;
        expect_open(p.alice, seal(p.bob, "ack"), OpenResult::Opened, "ack", T0 + round);
    }
    EXPECT_EQ(p.bob.skipped.size(), MAX_SKIPPED_KEYS);
    // Index 10 of the first chain lost its key to the cap. Since that chain is no longer current,
    // the result is Undecryptable, not Duplicate.
    expect_open(p.bob, oldest_chain_gaps[10], OpenResult::Undecryptable, "a key of the oldest chain", T0 + 3);
    expect_open(p.bob, newer_chain_gaps[10], OpenResult::Opened, "a key of the next chain", T0 + 3);
}

TEST(CryptoRatchet, SkippedKeysLastAMonth) {
    crypto_test::StartedSession p = started_session("hello", T0);
    const std::vector<RatchetMessage> sent = seal_many(p.alice, 3);
    // Opening index 2 first stores keys for 0 and 1 at time T0.
    expect_open(p.bob, sent[2], OpenResult::Opened, "newest first", T0);
    expect_open(p.bob, sent[0], OpenResult::Opened, "a second before a month", T0 + SKIPPED_KEY_LIFETIME - 1);
    // The key for index 1 counts as gone at exactly the lifetime. The session still compares
    // unchanged, so open ignores the expired key without removing it.
    expect_open(p.bob, sent[1], OpenResult::Duplicate, "a month on: the key is gone", T0 + SKIPPED_KEY_LIFETIME);
    // Removal happens only here; after it the store is empty.
    drop_expired_skipped_keys(p.bob, T0 + SKIPPED_KEY_LIFETIME);
    EXPECT_TRUE(p.bob.skipped.empty());
}

TEST(CryptoRatchet, ResponderSendsOnlyAfterTheFirstMessageOpened) {
    crypto_test::StartedSession p = started_session("hello", T0);
    // A responder that has opened no message yet has no sending chain, so its first seal is
    // refused.
    RatchetSession fresh = ratchet_start_responder(Key32{9}, generate_dh_key_pair(), "ad");
    EXPECT_FALSE(ratchet_seal(fresh, "too early"));
    // The plaintext limit is inclusive: MAX_SEALED_PLAINTEXT bytes seal, and one byte more does
    // not.
    EXPECT_FALSE(ratchet_seal(p.alice, std::string(MAX_SEALED_PLAINTEXT + 1, 'x'))) << "oversized plaintext sealed";
    EXPECT_TRUE(ratchet_seal(p.alice, std::string(MAX_SEALED_PLAINTEXT, 'x')));
}

// [SECTION] Starting sessions

TEST(CryptoSessionStart, BundlesThatDoNotVerifyAreRefused) {
    // sodium_init returns 0 on first success and 1 if already initialized, so any value of at
    // least 0 lets the test go on.
    ASSERT_GE(sodium_init(), 0);
    // Fixed, distinct seeds give three distinct, repeatable identities.
    const IdentityKeyPair alice = identity_key_pair_from_seed(Key32{1});
    const IdentityKeyPair bob = identity_key_pair_from_seed(Key32{2});
    const IdentityKeyPair mallory = identity_key_pair_from_seed(Key32{3});
    const PrekeyState prekeys = make_prekey_state(bob, 7, T0);
    const PrekeyBundle genuine = bundle_for(prekeys, bob.public_key, &prekeys.one_time.front());
    // The genuine bundle starts a session, so every refusal below comes from its spoil alone.
    ASSERT_TRUE(start_session(alice, 1, genuine, "hi"));
    struct Case {
        const char* what;
        void (*spoil)(PrekeyBundle&, const IdentityKeyPair&);
    };
    // Some spoils break the signature. Others keep a valid signature but make it match another
    // key, such as Mallory's own signature over Bob's signed prekey.
    const Case cases[] = {
        {"signature bit", [](PrekeyBundle& b, const IdentityKeyPair&) { b.signed_prekey_signature[0] ^= 1; }},
        {"signed prekey swapped", [](PrekeyBundle& b, const IdentityKeyPair&) { b.signed_prekey = generate_dh_key_pair().public_key; }},
        {"identity key swapped", [](PrekeyBundle& b, const IdentityKeyPair& m) { b.identity_key = m.public_key; }},
        {"prekey re-signed by another identity",
         [](PrekeyBundle& b, const IdentityKeyPair& m) { b.signed_prekey_signature = sign_prekey(m, b.signed_prekey); }},
        {"signature zeroed",
         [](PrekeyBundle& b, const IdentityKeyPair&) { b.signed_prekey_signature = Signature64{}; }},
    };
    for (const Case& c : cases) {
        PrekeyBundle bundle = genuine;
        c.spoil(bundle, mallory);
        // Both verify_bundle and start_session must refuse, so a bad bundle cannot start a
        // session.
        EXPECT_FALSE(verify_bundle(bundle)) << c.what;
        EXPECT_FALSE(start_session(alice, 1, bundle, "hi")) << c.what;
    }
}

TEST(CryptoSessionStart, OneTimePrekeyServesOnceAndTheLastResortStays) {
    ASSERT_GE(sodium_init(), 0);
    const IdentityKeyPair alice = identity_key_pair_from_seed(Key32{1});
    const IdentityKeyPair bob = identity_key_pair_from_seed(Key32{2});
    PrekeyState prekeys = make_prekey_state(bob, 7, T0);
    ASSERT_EQ(prekeys.one_time.size(), ONE_TIME_PREKEY_BATCH);
    const OneTimePrekey first = prekeys.one_time.front();
    std::optional<SessionStart> start = start_session(alice, 1, bundle_for(prekeys, bob.public_key, &first), "one");
    ASSERT_TRUE(start);
    // Accepting consumes the one-time prekey, so it must vanish from the pool.
    ASSERT_TRUE(accept_session(bob, prekeys, start->initial, T0));
    EXPECT_FALSE(find_one_time_prekey(prekeys, first.id)) << "a used one-time prekey was kept";
    const std::string after_first = serialize_prekeys(prekeys);
    // A replay of the same initial message must be refused and leave the prekey state byte for
    // byte as it was.
    EXPECT_FALSE(accept_session(bob, prekeys, start->initial, T0)) << "the initial message replayed";
    EXPECT_EQ(serialize_prekeys(prekeys), after_first);

    std::vector<InitialMessage> without_one_time;
    // The last-resort prekey is not consumed: both uses are accepted and decrypt their first
    // message.
    for (int i = 0; i < 2; ++i) {  // the pool ran dry: the server hands out the last-resort prekey
        std::optional<SessionStart> s = start_session(alice, 1, bundle_for(prekeys, bob.public_key, &prekeys.last_resort), "lr");
        ASSERT_TRUE(s);
        std::optional<SessionAccept> a = accept_session(bob, prekeys, s->initial, T0);
        ASSERT_TRUE(a) << "last resort, use " << i;
        EXPECT_EQ(a->plaintext, "lr");
        without_one_time.push_back(s->initial);
    }
    // A bundle without any one-time prekey is also accepted.
    std::optional<SessionStart> none = start_session(alice, 1, bundle_for(prekeys, bob.public_key, nullptr), "none");
    ASSERT_TRUE(none);
    ASSERT_TRUE(accept_session(bob, prekeys, none->initial, T0));
    without_one_time.push_back(none->initial);
    // Only the first one-time prekey was used, so exactly one left the full batch.
    EXPECT_EQ(prekeys.one_time.size(), ONE_TIME_PREKEY_BATCH - 1);

    // Nothing single-use guards these: a repeat is refused by its ephemeral key, also after a reload, for as long
    // as the signed prekey it names can still be in use.
    PrekeyState reloaded = *load_prekeys(serialize_prekeys(prekeys));
    for (const InitialMessage& m : without_one_time) {
        // The repeats are tried a minute later, still well inside the signed prekey's use, on both
        // the live and the reloaded state.
        EXPECT_FALSE(accept_session(bob, prekeys, m, T0 + 60)) << "replayed without a one-time prekey";
        EXPECT_FALSE(accept_session(bob, reloaded, m, T0 + 60)) << "replayed after a reload";
    }
}

TEST(CryptoSessionStart, InitialMessagesThatCannotBeAcceptedChangeNoPrekey) {
    ASSERT_GE(sodium_init(), 0);
    const IdentityKeyPair alice = identity_key_pair_from_seed(Key32{1});
    const IdentityKeyPair bob = identity_key_pair_from_seed(Key32{2});
    PrekeyState prekeys = make_prekey_state(bob, 7, T0);
    std::optional<SessionStart> start =
        start_session(alice, 1, bundle_for(prekeys, bob.public_key, &prekeys.one_time.front()), "hi");
    ASSERT_TRUE(start);
    struct Case {
        const char* what;
        void (*spoil)(InitialMessage&);
    };
    const Case cases[] = {
        {"another device", [](InitialMessage& m) { m.recipient_device += 1; }},
        {"unknown signed prekey", [](InitialMessage& m) { m.signed_prekey_id = 999999; }},
        {"unknown one-time prekey", [](InitialMessage& m) { m.one_time_prekey_id = 999999; }},
        {"one-time prekey left out", [](InitialMessage& m) { m.has_one_time_prekey = false; }},
        {"another identity claimed", [](InitialMessage& m) { m.identity_key = identity_key_pair_from_seed(Key32{3}).public_key; }},
        {"ephemeral key changed", [](InitialMessage& m) { m.ephemeral_key[0] ^= 1; }},
        {"first message tampered", [](InitialMessage& m) { m.first.ciphertext[0] ^= 1; }},
    };
    // Snapshot before all spoils. Each refused message must leave the prekey state as it was.
    const std::string before = serialize_prekeys(prekeys);
    for (const Case& c : cases) {
        InitialMessage message = start->initial;
        c.spoil(message);
        EXPECT_FALSE(accept_session(bob, prekeys, message, T0)) << c.what;
        EXPECT_EQ(serialize_prekeys(prekeys), before) << c.what;
    }
    // Accepted last, this shows that no spoiled message used up the one-time prekey it named.
    EXPECT_TRUE(accept_session(bob, prekeys, start->initial, T0)) << "the genuine message after the spoiled ones";
}

TEST(CryptoSessionStart, SignedPrekeysRotateWeeklyAndOldOnesServeAMonth) {
    ASSERT_GE(sodium_init(), 0);
    const IdentityKeyPair alice = identity_key_pair_from_seed(Key32{1});
    const IdentityKeyPair bob = identity_key_pair_from_seed(Key32{2});
    PrekeyState prekeys = make_prekey_state(bob, 7, T0);
    const PrekeyBundle old_bundle = bundle_for(prekeys, bob.public_key, nullptr);
    // One second before the rotation interval, nothing rotates and false is returned. At exactly
    // the interval, rotation happens.
    EXPECT_FALSE(rotate_signed_prekey(prekeys, bob, T0 + SIGNED_PREKEY_ROTATION - 1));
    EXPECT_TRUE(rotate_signed_prekey(prekeys, bob, T0 + SIGNED_PREKEY_ROTATION));
    EXPECT_NE(bundle_for(prekeys, bob.public_key, nullptr).signed_prekey, old_bundle.signed_prekey);
    // Sealed with the bundle from before rotation, it is still accepted, because the old signed
    // prekey is kept.
    std::optional<SessionStart> late = start_session(alice, 1, old_bundle, "sent with last week's bundle");
    ASSERT_TRUE(late);
    EXPECT_TRUE(accept_session(bob, prekeys, late->initial, T0 + SIGNED_PREKEY_ROTATION));
    // At T0 + SIGNED_PREKEY_KEPT the old signed prekey is dropped. Messages naming it are then
    // refused.
    rotate_signed_prekey(prekeys, bob, T0 + SIGNED_PREKEY_KEPT);
    EXPECT_FALSE(find_signed_prekey(prekeys, old_bundle.signed_prekey_id)) << "kept past a month";
    EXPECT_FALSE(accept_session(bob, prekeys, late->initial, T0 + SIGNED_PREKEY_KEPT));
}

TEST(CryptoSessionStart, OneTimePrekeysAreToppedUpWhenFewAreLeft) {
    ASSERT_GE(sodium_init(), 0);
    PrekeyState prekeys = make_prekey_state(identity_key_pair_from_seed(Key32{2}), 7, T0);
    // Exactly ONE_TIME_PREKEY_LOW left is not yet few enough, so no top-up happens.
    prekeys.one_time.resize(ONE_TIME_PREKEY_LOW);
    EXPECT_FALSE(top_up_one_time_prekeys(prekeys));
    // One below the threshold triggers the top-up, back to a full batch.
    prekeys.one_time.pop_back();
    const std::uint32_t next = prekeys.next_id;
    EXPECT_TRUE(top_up_one_time_prekeys(prekeys));
    EXPECT_EQ(prekeys.one_time.size(), ONE_TIME_PREKEY_BATCH);
    // New ids start at next_id. With a batch of, say, 100 and a threshold of 20, 19 are kept and
    // 81 are added, ids next to next + 80, the last being next + 100 - 20.
    EXPECT_EQ(prekeys.one_time.back().id, next + ONE_TIME_PREKEY_BATCH - ONE_TIME_PREKEY_LOW) << "ids reused";
}

}  // namespace
