// tests/unit/crypto_vectors_test.cpp — the C++ key agreement and ratchet reproduce, byte for byte, the
// answers tests/vectors/x3dh_ratchet.py (an independent Python implementation) wrote into
// tests/vectors/x3dh_ratchet.txt: the signed bundle, the X3DH secret and associated data, the initial
// message and five messages both ways across three DH ratchet steps. A ctest case re-runs the script.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "crypto/session.h"
#include "crypto/wire.h"
#include "tests/unit/crypto_test_support.h"

namespace {

// Reads whitespace-separated name/value pairs from the vector file in the source tree. A later
// duplicate name overwrites an earlier one, and a missing file gives an empty map, which SetUp
// refuses.
std::map<std::string, std::string> read_vectors() {
    std::ifstream in(std::string(BRINDLE_SOURCE_DIR) + "/tests/vectors/x3dh_ratchet.txt");
    std::map<std::string, std::string> values;
    std::string name, value;
    while (in >> name >> value) values[name] = value;
    return values;
}

// Decodes hex into bytes. The buffer is half the text length, and bad input records a non-fatal
// failure while the result is cut to the length hex2bin reports.
std::string unhex(const std::string& hex) {
    std::string bytes(hex.size() / 2, '\0');
    std::size_t length = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(), hex.size(), nullptr,
                       &length, nullptr) != 0)
        ADD_FAILURE() << "not hex: " << hex;
    bytes.resize(length);
    return bytes;
}

using crypto_test::hex;

// Turns hex into a fixed-size array. A wrong length is flagged, at most N bytes are copied and the
// rest stay zero, so a short vector still yields a usable array.
template <std::size_t N>
std::array<unsigned char, N> array_of(const std::string& hex_text) {
    const std::string bytes = unhex(hex_text);
    std::array<unsigned char, N> out{};
    EXPECT_EQ(bytes.size(), N);
    std::copy(bytes.begin(), bytes.begin() + std::min(N, bytes.size()), out.begin());
    return out;
}

class CryptoVectors : public ::testing::Test {
protected:
    // Rebuilds Bob's prekey state from the script's secrets and ids, so his bundle and secrets
    // match its output. The last-resort key is generated fresh rather than read from the file.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        v = read_vectors();
        ASSERT_FALSE(v.empty()) << "tests/vectors/x3dh_ratchet.txt is missing";
        alice = identity_key_pair_from_seed(array_of<32>(v["alice_identity_seed"]));
        bob = identity_key_pair_from_seed(array_of<32>(v["bob_identity_seed"]));
        bob_prekeys.device_id = device("bob_device");
        bob_prekeys.signed_prekeys.push_back(SignedPrekey{device("signed_prekey_id"), pair("bob_signed_prekey_secret"),
                                                          sign_prekey(bob, pair("bob_signed_prekey_secret").public_key), 0});
        bob_prekeys.one_time.push_back(OneTimePrekey{device("one_time_prekey_id"), pair("bob_one_time_prekey_secret")});
        bob_prekeys.last_resort = OneTimePrekey{1000, generate_dh_key_pair()};
    }
    // These helpers read v through operator[], so a missing name becomes an empty string. unhex
    // then flags a wrong length, and stoul throws on it.
    DhKeyPair pair(const std::string& name) { return dh_key_pair_from_secret(array_of<32>(v[name])); }
    std::uint32_t device(const std::string& name) { return static_cast<std::uint32_t>(std::stoul(v[name])); }
    Nonce24 nonce(int i) { return array_of<24>(v["nonce_" + std::to_string(i)]); }
    std::string text(int i) { return unhex(v["text_" + std::to_string(i)]); }
    // Wraps one pair as a key source that returns it on every call. It stands in for key
    // generation, so ratchet steps use the script's keys.
    DhKeySource fixed_pair(const std::string& name) {
        const DhKeyPair p = pair(name);
        return [p] { return p; };
    }

    std::map<std::string, std::string> v;
    IdentityKeyPair alice, bob;
    PrekeyState bob_prekeys;
};

TEST_F(CryptoVectors, BundleAndX3dhSecretMatchTheSecondImplementation) {
    const OneTimePrekey* one_time = &bob_prekeys.one_time.front();
    const PrekeyBundle bundle = bundle_for(bob_prekeys, bob.public_key, one_time);
    // The bundle, including Bob's one-time prekey, must encode to the script's bytes.
    EXPECT_EQ(hex(encode_prekey_bundle(bundle)), v["bundle"]);

    const std::optional<X3dhSecret> secret = x3dh_initiate(alice, bundle, pair("alice_ephemeral_secret"));
    ASSERT_TRUE(secret);
    EXPECT_EQ(hex(key_bytes(secret->shared_key)), v["x3dh_shared_key"]);
    EXPECT_EQ(hex(secret->associated_data), v["x3dh_associated_data"]);

    const DhKeyPair one_time_pair = pair("bob_one_time_prekey_secret");
    // Bob's side, computed from the same public keys and his own secrets, must reach the identical
    // key and associated data.
    const std::optional<X3dhSecret> mirror = x3dh_respond(bob, alice.public_key, pair("alice_ephemeral_secret").public_key,
                                                          pair("bob_signed_prekey_secret"), &one_time_pair);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->shared_key, secret->shared_key);
    EXPECT_EQ(mirror->associated_data, secret->associated_data);

    // Marking the one-time prekey absent gives the secret without it, which the script also
    // recorded.
    PrekeyBundle without_one_time = bundle;
    without_one_time.has_one_time_prekey = false;
    const std::optional<X3dhSecret> three_dh = x3dh_initiate(alice, without_one_time, pair("alice_ephemeral_secret"));
    ASSERT_TRUE(three_dh);
    EXPECT_EQ(hex(key_bytes(three_dh->shared_key)), v["x3dh_shared_key_without_one_time"]);
}

// The conversation the script plays: Alice 0, 1; Bob 2, 3 (his DH step); Alice 4 (hers); Bob opens 4.
TEST_F(CryptoVectors, RatchetMessagesBothWaysMatchTheSecondImplementation) {
    const PrekeyBundle bundle = bundle_for(bob_prekeys, bob.public_key, &bob_prekeys.one_time.front());
    // The ephemeral key, Alice's first ratchet key and the nonce are all fixed, so the initial
    // message is deterministic and can be compared byte for byte.
    std::optional<SessionStart> start =
        start_session_with_keys(alice, device("alice_device"), bundle, text(0), pair("alice_ephemeral_secret"),
                                pair("alice_ratchet_1_secret"), nonce(0));
    ASSERT_TRUE(start);
    EXPECT_EQ(hex(encode_initial_message(start->initial)), v["initial_message"]);
    RatchetSession& a = start->session;

    // Alice seals message 1 before Bob has accepted; Bob opens it only after his accept.
    const std::optional<RatchetMessage> m1 = ratchet_seal_with_nonce(a, text(1), nonce(1));
    ASSERT_TRUE(m1);
    EXPECT_EQ(hex(encode_ratchet_message(*m1)), v["message_1"]);

    std::optional<SessionAccept> accepted =
        accept_session(bob, bob_prekeys, start->initial, 0, fixed_pair("bob_ratchet_1_secret"));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->plaintext, text(0));
    RatchetSession& b = accepted->session;
    EXPECT_EQ(ratchet_open(b, *m1, 0).plaintext, text(1));

    // Bob's replies 2 and 3 carry his new ratchet key. Alice opens each with her second scripted
    // key supplied for the DH step this triggers.
    for (int i : {2, 3}) {
        const std::optional<RatchetMessage> m = ratchet_seal_with_nonce(b, text(i), nonce(i));
        ASSERT_TRUE(m);
        EXPECT_EQ(hex(encode_ratchet_message(*m)), v["message_" + std::to_string(i)]) << "message " << i;
        const OpenOutcome opened = ratchet_open(a, *m, 0, fixed_pair("alice_ratchet_2_secret"));
        EXPECT_EQ(opened.result, OpenResult::Opened);
        EXPECT_EQ(opened.plaintext, text(i));
    }
    // Message 4 is sealed after Alice's step, so Bob opens it with his second scripted key.
    // Afterwards both root keys must equal the script's.
    const std::optional<RatchetMessage> m4 = ratchet_seal_with_nonce(a, text(4), nonce(4));
    ASSERT_TRUE(m4);
    EXPECT_EQ(hex(encode_ratchet_message(*m4)), v["message_4"]);
    EXPECT_EQ(ratchet_open(b, *m4, 0, fixed_pair("bob_ratchet_2_secret")).plaintext, text(4));
    EXPECT_EQ(hex(key_bytes(a.root_key)), v["alice_root_key_after"]);
    EXPECT_EQ(hex(key_bytes(b.root_key)), v["bob_root_key_after"]);
}

// The script's messages, parsed from its bytes rather than made here, open in the C++ sessions.
TEST_F(CryptoVectors, MessagesWrittenByTheSecondImplementationOpen) {
    // The reverse direction: the script's own bytes are parsed and opened, so decoding is checked
    // as well as encoding.
    const std::optional<InitialMessage> initial = parse_initial_message(unhex(v["initial_message"]));
    ASSERT_TRUE(initial);
    std::optional<SessionAccept> accepted =
        accept_session(bob, bob_prekeys, *initial, 0, fixed_pair("bob_ratchet_1_secret"));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->plaintext, text(0));
    const std::optional<RatchetMessage> m1 = parse_ratchet_message(unhex(v["message_1"]));
    ASSERT_TRUE(m1);
    EXPECT_EQ(ratchet_open(accepted->session, *m1, 0).plaintext, text(1));
}

}  // namespace
