// tests/unit/relay_identity_test.cpp — safety codes, identity proofs, pin decisions, and the identity file
// (owner-only, surviving a new log-in).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "relay/identity.h"
#include "relay/keys.h"
#include "relay/texts.h"
#include "relay_test_support.h"
#include "temp_workdir.h"

namespace {

// Makes a fresh signing key pair at construction with crypto_sign_keypair, so each test calls
// sodium_init before declaring any IdentityPair.
struct IdentityPair {
    IdentityKey public_key{};
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    IdentityPair() { crypto_sign_keypair(public_key.data(), secret_key); }
};

// Fills a SessionKey with random bytes; the proof tests only need distinct key values, not working
// key pairs.
SessionKey random_session() {
    SessionKey key{};
    randombytes_buf(key.data(), key.size());
    return key;
}

// Checks four things about the safety code: it does not depend on which side computes it, it is
// twelve five-digit groups joined by single spaces, it is the same on every call, and it changes
// when either key changes.
TEST(SafetyCode, SameOnBothSidesTwelveGroupsAndChangesWithEitherKey) {
    ASSERT_GE(sodium_init(), 0);
    IdentityPair alice, bob, mallory;
    const std::string code = safety_code(alice.public_key, bob.public_key);
    EXPECT_EQ(code, safety_code(bob.public_key, alice.public_key));
    EXPECT_TRUE(std::regex_match(code, std::regex("([0-9]{5} ){11}[0-9]{5}"))) << code;
    EXPECT_EQ(code, safety_code(alice.public_key, bob.public_key));  // stable: nothing random in it
    EXPECT_NE(code, safety_code(mallory.public_key, bob.public_key));
    EXPECT_NE(code, safety_code(alice.public_key, mallory.public_key));
    IdentityKey flipped = bob.public_key;
    // Flipping the lowest bit of the last byte shows that a one-bit change in one key is enough to
    // give another code.
    flipped[31] ^= 1;
    EXPECT_NE(code, safety_code(alice.public_key, flipped));
}

// A proof binds the signer's identity key to an ordered pair of session keys. The sender's key
// comes first and the receiver's second, so the same keys in swapped order must fail.
TEST(IdentityProof, FitsOnlyTheSessionKeysItWasMadeFor) {
    ASSERT_GE(sodium_init(), 0);
    IdentityPair bob, mallory;
    const SessionKey bob_session = random_session(), alice_session = random_session(), other = random_session();
    const std::string proof = make_identity_proof(bob.secret_key, bob.public_key, bob_session, alice_session);
    std::string tampered_key = proof;
    // Flips one bit in the third character after the prefix. That alters the encoded identity key,
    // so the key the proof names no longer matches its signature.
    tampered_key[std::string(IDENTITY_PROOF_PREFIX).size() + 2] ^= 1;
    // Mallory signs with her own secret key while naming bob's public key, so the signature cannot
    // verify against the named key.
    const std::string foreign = make_identity_proof(mallory.secret_key, bob.public_key, bob_session, alice_session);

    struct Case {
        const char* what;
        std::string text;
        SessionKey peer_session, own_session;
        bool accepted;
    };
    // Each case gives the session keys as the receiver passes them, the sender's (peer) first and
    // its own second. Only the untouched proof with the keys in the right order is accepted.
    const Case cases[] = {
        {"the proof as made", proof, bob_session, alice_session, true},
        {"another sender session key (a swapped key)", proof, other, alice_session, false},
        {"another receiver session key", proof, bob_session, other, false},
        {"the two session keys in the other order", proof, alice_session, bob_session, false},
        {"the identity key altered", tampered_key, bob_session, alice_session, false},
        {"signed by another identity key than it names", foreign, bob_session, alice_session, false},
        {"no separator", std::string(IDENTITY_PROOF_PREFIX) + "AAAA", bob_session, alice_session, false},
        {"not base64", std::string(IDENTITY_PROOF_PREFIX) + "!!|!!", bob_session, alice_session, false},
        {"another prefix", "IDENTITY:" + proof.substr(15), bob_session, alice_session, false},
        {"empty", "", bob_session, alice_session, false},
    };
    for (const Case& c : cases) {
        // On success check_identity_proof returns the identity key named in the proof; it must
        // then equal bob's.
        std::optional<IdentityKey> key = check_identity_proof(c.text, c.peer_session, c.own_session);
        EXPECT_EQ(key.has_value(), c.accepted) << c.what;
        if (key) EXPECT_EQ(*key, bob.public_key) << c.what;
    }
}

// With no pin yet the result is First, with the pinned key it is Same, and with any other key it
// is Changed.
TEST(IdentityPin, FirstKeyPinnedSameKeyKeptOtherKeyIsAChange) {
    ASSERT_GE(sodium_init(), 0);
    IdentityPair bob, other;
    EXPECT_EQ(decide_pin(std::nullopt, bob.public_key), PinDecision::First);
    EXPECT_EQ(decide_pin(bob.public_key, bob.public_key), PinDecision::Same);
    EXPECT_EQ(decide_pin(bob.public_key, other.public_key), PinDecision::Changed);
    EXPECT_EQ(texts::relay::identity_changed_warning("bob"),
              "bob's identity key changed: verify the safety code before you trust this conversation");
}

// The identity file: made at the first log-in, owner-only, the same key at the next log-in, one key per
// user name, and the verified mark of a pin kept across log-ins.
class IdentityFile : public ::testing::Test {
protected:
    // Each test runs in its own temporary directory, so the identity file it creates, reloads and
    // damages is never shared.
    TempWorkdir dir;
    // Each step is asserted, so a test body never runs outside the directory or against an
    // uncleared client.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(dir.enter("brindle_identity"));
        relay_test::start_clean_client();
    }
    // Resetting identity_state drops the loaded own key and pins, so no state from one test
    // carries into the next.
    void TearDown() override {
        identity_state.reset();
        EXPECT_TRUE(dir.leave());
    }
};

TEST_F(IdentityFile, KeyIsMadeOnceOwnerOnlyAndPerUser) {
    std::string error;
    ASSERT_TRUE(load_own_identity("alice", error)) << error;
    const IdentityKey first = *own_identity_key();
    struct stat info {};
    ASSERT_EQ(stat(IDENTITY_FILE, &info), 0);
    // Masking with 0777 keeps only the permission bits, and 0600 means only the owner can read and
    // write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second user name gets its own key, and loading alice again returns her first key, so the
    // file keeps one key per name.
    ASSERT_TRUE(load_own_identity("carol", error)) << error;
    EXPECT_NE(*own_identity_key(), first);
    ASSERT_TRUE(load_own_identity("alice", error)) << error;
    EXPECT_EQ(*own_identity_key(), first);

    // A damaged file is refused rather than replaced: the key in it may still be wanted.
    FILE* f = fopen(IDENTITY_FILE, "w");
    // Writes text that is not valid JSON over the file. Loading must then fail and leave no own
    // key set.
    fputs("{not json", f);
    fclose(f);
    EXPECT_FALSE(load_own_identity("alice", error));
    EXPECT_FALSE(own_identity_key().has_value());
}
TEST_F(IdentityFile, VerifiedPinSurvivesALogInAndAChangedKeyIsNotTrusted) {
    relay_test::Party bob_session;
    std::string error;
    ASSERT_TRUE(load_own_identity("alice", error)) << error;
    // Makes our session key pair; own_public_key then returns the receiver key that the proofs
    // below are made for.
    make_own_key_pair();
    {
        MutexLock lock(key_tables_mutex);
        std::copy(bob_session.public_key, bob_session.public_key + 32, peer_public_keys["bob"].begin());
        encryption_ready_for["bob"] = true;
    }
    SessionKey bob_key{}, own{};
    std::copy(bob_session.public_key, bob_session.public_key + 32, bob_key.begin());
    own = own_public_key();
    IdentityPair bob, impostor;

    // Bob signs for his session key first and ours second, which is the order the receiver checks.
    handle_identity_proof("bob", make_identity_proof(bob.secret_key, bob.public_key, bob_key, own));
    // A key pinned for the first time is Unverified, and the user can mark it verified.
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::Unverified);
    EXPECT_TRUE(identity_view("bob").can_mark_verified);
    ASSERT_TRUE(mark_identity_verified("bob"));
    const std::string code = identity_view("bob").safety_code;
    EXPECT_EQ(code, safety_code(*own_identity_key(), bob.public_key));

    // Next log-in: the pin and its mark come back from the file.
    ASSERT_TRUE(load_own_identity("alice", error)) << error;
    // After reloading, the status is None until a proof arrives in this session. The safety code
    // still comes from the pinned key.
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::None);
    EXPECT_EQ(identity_view("bob").safety_code, code);
    handle_identity_proof("bob", make_identity_proof(bob.secret_key, bob.public_key, bob_key, own));
    // A proof naming the pinned, verified key restores the Verified status.
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::Verified);

    // Another identity key: a warning, nothing verified, and the code shown is the new pair's.
    handle_identity_proof("bob", make_identity_proof(impostor.secret_key, impostor.public_key, bob_key, own));
    IdentityView changed = identity_view("bob");
    EXPECT_EQ(changed.status, IdentityStatus::Changed);
    EXPECT_TRUE(changed.warning);
    EXPECT_NE(changed.safety_code, code);

    // A proof made for other session keys: invalid, and there is nothing to mark verified.
    handle_identity_proof("bob", make_identity_proof(bob.secret_key, bob.public_key, own, bob_key));
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::Invalid);
    EXPECT_FALSE(mark_identity_verified("bob"));
}

TEST_F(IdentityFile, PinnedPeerWithoutProofInTimeIsMarkedMissingOthersNot) {
    std::string error;
    ASSERT_TRUE(load_own_identity("alice", error)) << error;
    make_own_key_pair();
    relay_test::Party bob_session;
    {
        MutexLock lock(key_tables_mutex);
        std::copy(bob_session.public_key, bob_session.public_key + 32, peer_public_keys["bob"].begin());
        std::copy(bob_session.public_key, bob_session.public_key + 32, peer_public_keys["dave"].begin());
    }
    SessionKey bob_key{}, own{};
    std::copy(bob_session.public_key, bob_session.public_key + 32, bob_key.begin());
    own = own_public_key();
    IdentityPair bob;
    // Pinning bob is what makes a later missing proof count against him.
    handle_identity_proof("bob", make_identity_proof(bob.secret_key, bob.public_key, bob_key, own));  // pins bob

    identity_on_session_ready("bob");
    identity_on_session_ready("dave");  // never pinned: an older client
    // The same time point is used for both checks. At now the wait has not run out, so bob is
    // Waiting. One second past IDENTITY_WAIT he is Missing and gets a warning.
    const auto now = std::chrono::steady_clock::now();
    check_identity_waits(now);
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::Waiting);
    check_identity_waits(now + IDENTITY_WAIT + std::chrono::seconds(1));
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::Missing);
    EXPECT_TRUE(identity_view("bob").warning);
    EXPECT_FALSE(mark_identity_verified("bob"));
    EXPECT_EQ(identity_view("dave").status, IdentityStatus::None);
    EXPECT_FALSE(identity_view("dave").warning);
    // "No identity key" is said only of a session that ran without one, never before any session.
    EXPECT_EQ(identity_view("dave").status_text, texts::relay::identity_status_none("dave"));
    // Erin has had no session at all, so she gets the before-session text rather than the "no
    // identity key" text.
    EXPECT_EQ(identity_view("erin").status_text, texts::relay::identity_status_before_session("erin"));
}

}  // namespace
