// tests/integration/server_prekeys_test.cpp — prekeys over real TLS against the real server: publishing,
// handing out each one-time prekey once, the last-resort prekey, refused uploads, the drain limits, unknown
// users, and the prekeys going with the account. The keys are made and checked with the client's crypto code,
// so the server's signature check and the client's agree.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sodium.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "crypto/x3dh.h"
#include "protocol/base64.h"
#include "tests/integration/prekey_upload.h"
#include "tests/integration/server_fixture.h"

using nlohmann::json;

namespace {

// The one server every test in this file shares. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, and each helper below dereferences it, so they work only between those two
// calls. Because the database is shared, each test signs up accounts under names no other test
// uses.
TestServer* server = nullptr;
const std::string PASSWORD = "correct horse";

class Prekeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // sodium_init returns a negative value only on failure, and 1 when already initialised, so
        // only a negative result stops the suite. DeviceKeys and crypto_sign_detached below rely
        // on it having run.
        ASSERT_EQ(sodium_init() < 0, false);
        server = new TestServer();
        ASSERT_TRUE(server->start()) << "brindlewhisper-server did not start";
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
};

// Signs up, then logs in. EXPECT is used rather than ASSERT, so a failed signup is reported but
// the test goes on, possibly with an empty token that later requests will reject.
std::string make_user(const std::string& name) {
    EXPECT_EQ(signup(*server, name, PASSWORD).status, 200) << name;
    std::string token = login(*server, name, PASSWORD);
    EXPECT_FALSE(token.empty()) << name;
    return token;
}

// The same path serves uploads, which carry a body here, and status reads, which use a device
// query and no body, as prekey_status does.
HttpAnswer publish(const json& body, const std::string& token) {
    return https_request(*server, "/private/prekeys.php", body.dump(), &token);
}

HttpAnswer fetch_bundle(const std::string& user, const std::string& token) {
    return https_request(*server, "/private/bundle.php?user=" + user, "", &token);
}

HttpAnswer prekey_status(const std::string& device, const std::string& token) {
    return https_request(*server, "/private/prekeys.php?device=" + device, "", &token);
}

// The 99999 default turns a missing one_time_left field into a count no test expects, so it fails
// instead of passing as 0.
size_t one_time_left(uint32_t device, const std::string& token) {
    auto a = prekey_status(std::to_string(device), token);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json().value("one_time_left", size_t{99999});
}

// A bundle entry as the client's crypto code reads it: the signature must verify there too.
PrekeyBundle bundle_of(const json& entry) {
    // Fills a PrekeyBundle from one JSON device entry, so that verify_bundle checks exactly what
    // the server handed out.
    PrekeyBundle b;
    // Decodes a base64 field into a fixed-size array and fails unless the decoded length equals
    // the array's size exactly, so a truncated key is caught here and not later in verify_bundle.
    auto take = [](const json& text, auto& out) {
        size_t written = 0;
        EXPECT_TRUE(from_base64(text.get<std::string>(), out.data(), out.size(), written) && written == out.size()) << text;
    };
    b.device_id = entry["device"].get<uint32_t>();
    take(entry["identity_key"], b.identity_key);
    b.signed_prekey_id = entry["signed_prekey"]["id"].get<uint32_t>();
    take(entry["signed_prekey"]["key"], b.signed_prekey);
    take(entry["signed_prekey"]["signature"], b.signed_prekey_signature);
    // Always set, because every bundle the server hands out carries a "one_time" entry; once the
    // one-time keys are gone, the last-resort key arrives in that same field.
    b.has_one_time_prekey = true;
    b.one_time_prekey_id = entry["one_time"]["id"].get<uint32_t>();
    take(entry["one_time"]["key"], b.one_time_prekey);
    return b;
}

// The default of true for "success" makes a missing field fail the check. The ASSERT returns early
// only from this helper, not from the calling test.
void expect_error(const HttpAnswer& a, int status, const std::string& what) {
    EXPECT_EQ(a.status, status) << what << ": " << a.body;
    auto j = a.json();
    ASSERT_TRUE(j.is_object()) << what << ": " << a.body;
    EXPECT_EQ(j.value("success", true), false) << what;
    EXPECT_TRUE(j.contains("error") && j["error"].is_string()) << what << ": " << a.body;
}

TEST_F(Prekeys, EachOneTimePrekeyIsHandedOutOnceThenTheLastResortServes) {
    const std::string alice = make_user("Alice_Pk"), bob = make_user("bob_pk");
    DeviceKeys keys(77);
    auto put = publish(keys.upload(10, 3), alice);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.json(), (json{{"success", true}, {"one_time_left", 3}}));
    auto status = prekey_status("77", alice);
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.json(), (json{{"success", true}, {"one_time_left", 3}, {"signed_prekey_id", 5}}));

    // Three one-time ids are expected in ascending order, then the last-resort id twice. The
    // repeat shows the last-resort key is handed out again and not used up.
    for (uint32_t id : {10u, 11u, 12u, LAST_RESORT_ID, LAST_RESORT_ID}) {
        // The lower-case name finds the account registered as "Alice_Pk".
        auto got = fetch_bundle("alice_pk", bob);  // any spelling of the name
        ASSERT_EQ(got.status, 200) << got.body;
        json j = got.json();
        EXPECT_EQ(j["success"], true);
        EXPECT_EQ(j["username"], "Alice_Pk") << "the account's own spelling";
        ASSERT_EQ(j["devices"].size(), 1u) << got.body;
        PrekeyBundle b = bundle_of(j["devices"][0]);
        EXPECT_EQ(b.device_id, 77u);
        EXPECT_EQ(b.identity_key, keys.identity.public_key);
        EXPECT_TRUE(verify_bundle(b)) << "the client's check accepts what the server hands out";
        EXPECT_EQ(b.one_time_prekey_id, id);
        EXPECT_EQ(b.one_time_prekey, id == LAST_RESORT_ID ? keys.last_resort.public_key : keys.one_time[id]);
    }
    EXPECT_EQ(one_time_left(77, alice), 0u);
    // A retried upload is harmless: ids already stored are ignored.
    ASSERT_EQ(publish(keys.upload(13, 2), alice).status, 200);
    // The first upload stores ids 13 and 14, giving 2. The second sends 13, 14 and 15; only 15 is
    // new, so the count is 3, not 5.
    EXPECT_EQ(publish(keys.upload(13, 3), alice).json()["one_time_left"], 3);
    // Asking for one's own bundle is allowed.
    auto own = fetch_bundle("Alice_Pk", alice);
    ASSERT_EQ(own.status, 200) << own.body;
    // Alice's own fetch takes id 13, the lowest one left, just as bob's fetches took the lowest
    // first.
    EXPECT_EQ(own.json()["devices"][0]["one_time"]["id"], 13);
}

// Both profiles use device id 9 but have different identities. The second upload for that device
// replaces the first, so 50 one-time keys become 2.
TEST_F(Prekeys, ANewProfileOnTheDeviceReplacesEveryPrekeyItHad) {
    const std::string carl = make_user("carl_pk"), dina = make_user("dina_pk");
    DeviceKeys old_profile(9), new_profile(9);
    ASSERT_EQ(publish(old_profile.upload(1, 50), carl).status, 200);
    auto put = publish(new_profile.upload(100, 2), carl);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.json()["one_time_left"], 2) << "the old profile's one-time prekeys are gone";
    auto got = fetch_bundle("carl_pk", dina);
    ASSERT_EQ(got.status, 200) << got.body;
    PrekeyBundle b = bundle_of(got.json()["devices"][0]);
    EXPECT_EQ(b.identity_key, new_profile.identity.public_key);
    // 100 is the new profile's first id. Id 1 from the old profile would mean its keys survived.
    EXPECT_EQ(b.one_time_prekey_id, 100u);
}

TEST_F(Prekeys, BadSignaturesAndMalformedUploadsAreRefused) {
    const std::string erin = make_user("erin_pk");
    DeviceKeys keys(4), stranger(4);
    const json good = keys.upload(1, 2);
    // The signature over the key alone, without the kind byte the clients sign.
    Signature64 bare{};
    // Signs only the 32-byte public key. verify_bundle and the server expect the signature to
    // cover more than that, so this signature must be refused.
    crypto_sign_detached(bare.data(), nullptr, keys.signed_prekey.public_key.data(), 32, keys.identity.secret.data());
    // The last character before the padding carries 2 unused bits: setting one decodes to the same key.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string non_canonical = good["identity_key"];
    // 32 bytes encode to 43 characters plus one "=", and 43 × 6 = 258 bits, so the last character
    // has 2 spare bits. Flipping the lowest bit of its alphabet index changes a spare bit and
    // leaves the decoded bytes the same.
    non_canonical[42] = alphabet[alphabet.find(non_canonical[42]) ^ 1];
    struct Case { const char* what; std::function<void(json&)> change; };
    // Each case changes exactly one thing in an otherwise valid upload, so the 400 can only come
    // from that change.
    const Case cases[] = {
        {"signed by another identity", [&](json& j) { j["signed_prekey"]["signature"] = b64(sign_prekey(stranger.identity, keys.signed_prekey.public_key)); }},
        {"signature without the kind byte", [&](json& j) { j["signed_prekey"]["signature"] = b64(bare); }},
        {"another signed prekey", [&](json& j) { j["signed_prekey"]["key"] = b64(stranger.signed_prekey.public_key); }},
        {"device 0", [](json& j) { j["device"] = 0; }},
        {"device past 32 bits", [](json& j) { j["device"] = 4294967296ull; }},
        {"device as text", [](json& j) { j["device"] = "4"; }},
        {"negative id", [](json& j) { j["last_resort"]["id"] = -1; }},
        {"short identity key", [](json& j) { j["identity_key"] = std::string(40, 'A') + "=="; }},
        {"non-canonical base64", [&](json& j) { j["identity_key"] = non_canonical; }},
        {"not base64", [](json& j) { j["identity_key"] = std::string(43, '!') + "="; }},
        {"no last resort", [](json& j) { j.erase("last_resort"); }},
        {"no signature", [](json& j) { j["signed_prekey"].erase("signature"); }},
        {"one_time not a list", [](json& j) { j["one_time"] = json::object(); }},
        {"one-time key of 33 bytes", [](json& j) { j["one_time"][0]["key"] = std::string(44, 'A'); }},
        {"201 one-time keys", [&](json& j) { j["one_time"] = keys.upload(1000, 201)["one_time"]; }},
    };
    for (const Case& c : cases) {
        // A fresh copy of the good body for each case, so changes never pile up from one case to
        // the next.
        json body = good;
        c.change(body);
        expect_error(publish(body, erin), 400, c.what);
    }
    expect_error(https_request(*server, "/private/prekeys.php", "not json", &erin), 400, "not JSON");
    expect_error(https_request(*server, "/private/prekeys.php", "[1]", &erin), 400, "an array");
    // The 404 shows that none of the refused uploads above stored anything for device 4.
    expect_error(prekey_status("4", erin), 404, "nothing was stored");
    // Without a token nothing is read or written.
    expect_error(https_request(*server, "/private/prekeys.php", good.dump()), 401, "upload without a token");
    expect_error(https_request(*server, "/private/prekeys.php?device=4"), 401, "status without a token");
    expect_error(https_request(*server, "/private/bundle.php?user=erin_pk"), 401, "bundle without a token");
    // The service still takes a good upload.
    EXPECT_EQ(publish(good, erin).status, 200);
    EXPECT_EQ(one_time_left(4, erin), 2u);
}

// Sixty keys for six requesters making ten fetches each: every fetch should get a one-time key.
// Ten per requester also stays within the per-requester-and-target limit tested below.
TEST_F(Prekeys, RacingFetchesNeverGetTheSameKey) {
    const std::string fay = make_user("fay_pk");
    DeviceKeys keys(12);
    ASSERT_EQ(publish(keys.upload(1, 60), fay).status, 200);
    std::vector<std::string> tokens;
    // Separate accounts, so the six threads are separate requesters and each gets its own
    // rate-limit count.
    for (int i = 0; i < 6; ++i) tokens.push_back(direct_account_token(*server, "racer_" + std::to_string(i)));
    std::mutex ids_mutex;
    std::vector<uint32_t> ids;
    std::vector<std::thread> threads;
    for (const std::string& token : tokens)
        threads.emplace_back([&, token] {
            for (int i = 0; i < 10; ++i) {
                auto got = fetch_bundle("fay_pk", token);
                auto j = got.json();
                // Failed fetches are skipped rather than recorded, so the size check after the
                // join is what catches them.
                if (got.status != 200 || !j.is_object() || !j.contains("devices")) continue;
                std::lock_guard<std::mutex> lock(ids_mutex);
                ids.push_back(j["devices"][0]["one_time"]["id"].get<uint32_t>());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ids.size(), 60u);
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size()) << "a one-time prekey was handed out twice";
    EXPECT_EQ(distinct.count(LAST_RESORT_ID), 0u) << "the last-resort key while one-time keys were left";
    EXPECT_EQ(one_time_left(12, fay), 0u);
}

TEST_F(Prekeys, DrainingIsStoppedByTheLimitsAndALimitedRequestTakesNothing) {
    const std::string gwen = make_user("gwen_pk");
    DeviceKeys keys(3);
    // 300 one-time keys go up in two uploads, because 201 keys in one upload is refused, as the
    // previous test shows.
    ASSERT_EQ(publish(keys.upload(1, 200), gwen).status, 200);
    ASSERT_EQ(publish(keys.upload(201, 100), gwen).status, 200);
    // Per (requester, target): ten a minute.
    const std::string first = direct_account_token(*server, "drainer_0");
    for (int i = 0; i < 10; ++i) ASSERT_EQ(fetch_bundle("gwen_pk", first).status, 200) << i;
    auto limited = fetch_bundle("gwen_pk", first);
    expect_error(limited, 429, "the eleventh from one requester");
    EXPECT_EQ(limited.json()["error"], "Too many prekey requests; try again later.");
    EXPECT_FALSE(limited.retry_after.empty());
    // Ten fetches took ten keys: 300 − 10 = 290. The eleventh, refused, took none.
    EXPECT_EQ(one_time_left(3, gwen), 290u) << "the refused request took no key";
    // Per target: two hundred an hour, whoever asks.
    for (int r = 1; r < 20; ++r) {
        const std::string token = direct_account_token(*server, "drainer_" + std::to_string(r));
        for (int i = 0; i < 10; ++i) ASSERT_EQ(fetch_bundle("gwen_pk", token).status, 200) << r << " " << i;
    }
    const std::string late = direct_account_token(*server, "drainer_late");
    // The upper-case spelling still counts against the same target's limit.
    expect_error(fetch_bundle("GWEN_PK", late), 429, "the 201st for one target");
    // 300 − 200 = 100 keys stay on the server once the per-target limit stops the draining.
    EXPECT_EQ(one_time_left(3, gwen), 100u);
    // Per requester: sixty a minute, whatever the targets (unknown ones included).
    const std::string prober = direct_account_token(*server, "prober_pk");
    // Unknown targets answer 404, but each probe still counts toward the requester's
    // sixty-a-minute limit, so the 61st is refused with 429.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(fetch_bundle("ghost_" + std::to_string(i), prober).status, 404) << i;
    expect_error(fetch_bundle("ghost_x", prober), 429, "the 61st from one requester");
}

TEST_F(Prekeys, UnknownUsersAndUsersWithoutPrekeysAnswer404) {
    const std::string hana = make_user("hana_pk");
    make_user("Quiet_Pk");
    auto unknown = fetch_bundle("nobody_here", hana);
    expect_error(unknown, 404, "unknown user");
    EXPECT_EQ(unknown.json()["error"], "No prekeys for nobody_here");
    auto silent = fetch_bundle("Quiet_Pk", hana);
    expect_error(silent, 404, "a user who published nothing");
    EXPECT_EQ(silent.json()["error"], "No prekeys for Quiet_Pk");
    // %7C is a URL-encoded "|", a character no account name can contain; the answer is still 404,
    // not 400.
    expect_error(fetch_bundle("bad%7Cname", hana), 404, "a name no account can have");
    expect_error(prekey_status("8", hana), 404, "a device that published nothing");
    // Values that are not a valid device id answer 400, while a valid id with nothing published
    // answers 404, as device 8 does above.
    for (const char* device : {"0", "abc", "", "4294967296", "-1"})
        expect_error(prekey_status(device, hana), 400, std::string("device ") + device);
}

TEST_F(Prekeys, DeletingTheAccountDeletesItsPrekeys) {
    const std::string ida = make_user("ida_pk"), jack = make_user("jack_pk");
    DeviceKeys keys(21);
    ASSERT_EQ(publish(keys.upload(1, 5), ida).status, 200);
    ASSERT_EQ(fetch_bundle("ida_pk", jack).status, 200);
    ASSERT_EQ(delete_account_as_owner(*server, "ida_pk", PASSWORD), 200);
    expect_error(fetch_bundle("ida_pk", jack), 404, "the deleted account's bundle");
    // A new account under another spelling of the deleted name; the fetch below shows the old
    // prekeys are not revived for it.
    const std::string again = make_user("IDA_PK");
    expect_error(fetch_bundle("ida_pk", jack), 404, "a new account under the same name");
    expect_error(prekey_status("21", again), 404, "the new account's status");
    // Nothing is left behind in the database either.
    SQLite::Database db(server->data_dir + "/brindle.db", SQLite::OPEN_READONLY);
    // Counts prekey rows whose user_id no longer matches any user; there should be none in either
    // table.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM prekey_devices WHERE user_id NOT IN (SELECT id FROM users)").getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM prekey_one_time WHERE user_id NOT IN (SELECT id FROM users)").getInt(), 0);
}

}  // namespace
