// tests/unit/crypto_test_support.h — what the crypto tests share: hex for readable expectations, and a
// session Alice started from Bob's bundle (his first one-time prekey) that Bob accepted.
#pragma once
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "crypto/session.h"

namespace crypto_test {

inline std::string hex(const std::string& bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    out.pop_back();
    return out;
}

struct StartedSession {
    IdentityKeyPair alice_identity, bob_identity;
    PrekeyState bob_prekeys;    // after the accept: the used one-time prekey is gone
    PrekeyBundle bundle;        // what Alice started from
    InitialMessage initial;     // what she sent
    RatchetSession alice, bob;  // both sides after Bob opened `first_text`
};

inline StartedSession started_session(const std::string& first_text, std::int64_t now) {
    EXPECT_GE(sodium_init(), 0);
    StartedSession s;
    s.alice_identity = identity_key_pair_from_seed(Key32{1});
    s.bob_identity = identity_key_pair_from_seed(Key32{2});
    s.bob_prekeys = make_prekey_state(s.bob_identity, 7, now);
    s.bundle = bundle_for(s.bob_prekeys, s.bob_identity.public_key, &s.bob_prekeys.one_time.front());
    std::optional<SessionStart> start = start_session(s.alice_identity, 1, s.bundle, first_text);
    EXPECT_TRUE(start);
    if (!start) return s;
    s.initial = start->initial;
    s.alice = start->session;
    std::optional<SessionAccept> accepted = accept_session(s.bob_identity, s.bob_prekeys, start->initial, now);
    EXPECT_TRUE(accepted);
    if (!accepted) return s;
    EXPECT_EQ(accepted->plaintext, first_text);
    s.bob = accepted->session;
    return s;
}

}  // namespace crypto_test
