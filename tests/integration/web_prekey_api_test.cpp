// tests/integration/web_prekey_api_test.cpp — the prekey client (web/prekey_api.h) against the real server over
// real TLS: a device's prekeys made by the crypto code go up, a peer's bundle comes back and starts the same
// X3DH secret on both sides, and every outcome a caller acts on (not found, limited, refused, no answer).
#include <gtest/gtest.h>

#include <sodium.h>

#include <optional>
#include <tuple>

#include "crypto/prekeys.h"
#include "platform/endpoints.h"
#include "tests/integration/server_fixture.h"
#include "tests/integration/web_client_aim.h"
#include "web/account_api.h"
#include "web/prekey_api.h"
#include "web/responses.h"

namespace {

// One server is shared by the whole suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, and SetUp checks that it exists before each test.
TestServer* server = nullptr;
const std::string PASSWORD = "correct horse";

class PrekeyApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // sodium_init returns a negative value on failure; 0 or 1 are both fine.
        ASSERT_EQ(sodium_init() < 0, false);
        init_web_clients();
        server = new TestServer();
        ASSERT_TRUE(server->start()) << "brindlewhisper-server did not start";
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server, nullptr);
        // A WebClientAim is made against the server before each test and destroyed after it, so
        // each test starts with a fresh one.
        aim_.emplace(*server);
    }
    void TearDown() override { aim_.reset(); }

private:
    std::optional<WebClientAim> aim_;
};

std::string make_user(const std::string& name) {
    EXPECT_EQ(read_account_reply(sign_up(name, PASSWORD)).outcome, ReplyOutcome::success) << name;
    // Sign-up must succeed. The token then comes from a separate login, or is an empty string if
    // that login gives none.
    return read_account_reply(login(name, PASSWORD)).token.value_or("");
}

IdentityKeyPair new_identity() {
    Key32 seed{};
    // Each call fills the seed with random bytes, so every identity is new.
    randombytes_buf(seed.data(), seed.size());
    return identity_key_pair_from_seed(seed);
}

// What a device publishes of its prekey state.
PrekeyUpload upload_of(const PrekeyState& state, const IdentityKeyPair& identity) {
    PrekeyUpload up;
    up.device_id = state.device_id;
    up.identity_key = identity.public_key;
    // Only the newest signed prekey, the last in the list, is published. For the last-resort and
    // one-time prekeys, only the id and the public key go into the upload.
    const SignedPrekey& newest = state.signed_prekeys.back();
    up.signed_prekey_id = newest.id;
    up.signed_prekey = newest.pair.public_key;
    up.signed_prekey_signature = newest.signature;
    up.last_resort = {state.last_resort.id, state.last_resort.pair.public_key};
    for (const OneTimePrekey& k : state.one_time) up.one_time.push_back({k.id, k.pair.public_key});
    return up;
}

TEST_F(PrekeyApi, APublishedBundleStartsTheSameSessionOnBothSides) {
    const std::string alice = make_user("Zoë.o'Pk"), bob = make_user("bob_api");
    const IdentityKeyPair alice_id = new_identity(), bob_id = new_identity();
    PrekeyState state = make_prekey_state(alice_id, 42, 1800000000);
    // More one-time prekeys than one request may carry: the client sends them in turns.
    for (std::uint32_t i = 0; i < 150; ++i) state.one_time.push_back({state.next_id++, generate_dh_key_pair()});
    const PrekeyPublishAnswer put = publish_prekeys(alice, upload_of(state, alice_id));
    ASSERT_EQ(put.outcome, PrekeyOutcome::Ok) << put.error;
    // After all turns, the count the server reports equals every one-time prekey in the state.
    EXPECT_EQ(put.one_time_left, state.one_time.size());
    const PrekeyStatusAnswer status = fetch_prekey_status(alice, 42);
    ASSERT_EQ(status.outcome, PrekeyOutcome::Ok) << status.error;
    EXPECT_EQ(status.one_time_left, state.one_time.size());
    EXPECT_EQ(status.signed_prekey_id, state.signed_prekeys.back().id);

    // The bundle is requested with a lower-case spelling of the name, but the answer carries the
    // name as it was signed up.
    const BundleAnswer got = fetch_prekey_bundle(bob, "zoë.o'pk");
    ASSERT_EQ(got.outcome, PrekeyOutcome::Ok) << got.error;
    EXPECT_EQ(got.username, "Zoë.o'Pk");
    ASSERT_EQ(got.devices.size(), 1u);
    const PrekeyBundle& b = got.devices[0];
    EXPECT_EQ(b.device_id, 42u);
    ASSERT_TRUE(b.has_one_time_prekey);
    // The bundle hands out the first one-time prekey that was uploaded.
    EXPECT_EQ(b.one_time_prekey_id, state.one_time.front().id);
    const DhKeyPair ephemeral = generate_dh_key_pair();
    // Bob starts the session as initiator. The result is empty unless the bundle's signature
    // checks out against Alice's identity key.
    auto initiated = x3dh_initiate(bob_id, b, ephemeral);
    ASSERT_TRUE(initiated) << "the bundle's signature verifies";
    const OneTimePrekey* used = find_one_time_prekey(state, b.one_time_prekey_id);
    const SignedPrekey* spk = find_signed_prekey(state, b.signed_prekey_id);
    ASSERT_TRUE(used && spk);
    // Alice answers with the private halves of the keys named by the bundle's ids. Equal shared
    // keys on both sides show that the bundle matched her state.
    auto responded = x3dh_respond(alice_id, bob_id.public_key, ephemeral.public_key, spk->pair, &used->pair);
    ASSERT_TRUE(responded);
    EXPECT_EQ(initiated->shared_key, responded->shared_key);
    // Handing out the bundle used up one one-time prekey, so the count is one lower.
    EXPECT_EQ(fetch_prekey_status(alice, 42).one_time_left, state.one_time.size() - 1);
}

TEST_F(PrekeyApi, EachOutcomeACallerActsOnIsTold) {
    const std::string carol = make_user("carol_api"), dan = make_user("dan_api");
    const IdentityKeyPair carol_id = new_identity();
    PrekeyUpload up = upload_of(make_prekey_state(carol_id, 7, 1800000000), carol_id);
    // Flipping the low bit of the first signature byte makes the signature invalid. Flipping it
    // again at 561 restores the valid signature, and the same upload is then accepted.
    up.signed_prekey_signature[0] ^= 1;
    const PrekeyPublishAnswer bad = publish_prekeys(carol, up);
    EXPECT_EQ(bad.outcome, PrekeyOutcome::Refused);
    EXPECT_NE(bad.error.find("signature"), std::string::npos) << bad.error;
    EXPECT_EQ(fetch_prekey_status(carol, 7).outcome, PrekeyOutcome::NotFound) << "nothing was stored";
    up.signed_prekey_signature[0] ^= 1;
    ASSERT_EQ(publish_prekeys(carol, up).outcome, PrekeyOutcome::Ok);

    const BundleAnswer unknown = fetch_prekey_bundle(dan, "nobody_api");
    EXPECT_EQ(unknown.outcome, PrekeyOutcome::NotFound);
    EXPECT_EQ(unknown.error, "No prekeys for nobody_api");
    EXPECT_EQ(fetch_prekey_bundle(carol, "dan_api").outcome, PrekeyOutcome::NotFound) << "dan published nothing";
    // A well-formed but unknown token reaches the server and is refused. A token with a line break
    // never leaves the client and reports Failed.
    EXPECT_EQ(fetch_prekey_bundle("not a token", "carol_api").outcome, PrekeyOutcome::Refused);
    EXPECT_EQ(fetch_prekey_bundle("line\nbreak", "carol_api").outcome, PrekeyOutcome::Failed)
        << "a token that cannot go into a header is never sent";

    // Dan's ten fetches all succeed, and the eleventh in this test is answered Limited with no
    // devices.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(fetch_prekey_bundle(dan, "carol_api").outcome, PrekeyOutcome::Ok) << i;
    const BundleAnswer limited = fetch_prekey_bundle(dan, "carol_api");
    EXPECT_EQ(limited.outcome, PrekeyOutcome::Limited);
    EXPECT_TRUE(limited.devices.empty());

    // Port 1 has nothing listening, so calls that get no answer report Failed.
    web_port = 1;  // nothing listens there
    EXPECT_EQ(fetch_prekey_bundle(dan, "carol_api").outcome, PrekeyOutcome::Failed);
    EXPECT_EQ(publish_prekeys(carol, up).outcome, PrekeyOutcome::Failed);
}

}  // namespace
