// web/prekey_api.h — the prekey requests of the web service: publishing this device's prekeys, asking how many
// one-time prekeys the server still holds for it, and fetching a peer's bundle to start a session with them.
//
// Like web/account_api.h: synchronous (call from a worker), one TLS exchange per call, nothing throws. The
// answers are already interpreted: a caller never parses JSON of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/x3dh.h"

struct PrekeyPublicKey {
    std::uint32_t id = 0;
    Key32 key{};
};

// What this device publishes: its Ed25519 identity key, the newest signed prekey, the last-resort prekey and
// one-time prekeys the server should add to those it holds.
struct PrekeyUpload {
    std::uint32_t device_id = 0;
    Key32 identity_key{};
    std::uint32_t signed_prekey_id = 0;
    Key32 signed_prekey{};
    Signature64 signed_prekey_signature{};
    PrekeyPublicKey last_resort;
    std::vector<PrekeyPublicKey> one_time;
};

enum class PrekeyOutcome {
    Ok,        // the server answered as asked
    NotFound,  // no bundle: the peer (or this device) published nothing, or the server predates prekeys
    Limited,   // too many bundle requests: try later
    Refused,   // the server refused the request (bad token, bad signature, bad input): see error
    Failed,    // no answer (network, TLS)
};

struct PrekeyPublishAnswer {
    PrekeyOutcome outcome = PrekeyOutcome::Failed;
    std::size_t one_time_left = 0;
    std::string error;
};

struct PrekeyStatusAnswer {
    PrekeyOutcome outcome = PrekeyOutcome::Failed;
    std::size_t one_time_left = 0;
    std::uint32_t signed_prekey_id = 0;
    std::string error;
};

struct BundleAnswer {
    PrekeyOutcome outcome = PrekeyOutcome::Failed;
    std::string username;               // the account's spelling
    std::vector<PrekeyBundle> devices;  // one bundle per device of the user
    std::string error;
};

PrekeyPublishAnswer publish_prekeys(const std::string& token, const PrekeyUpload& upload);
PrekeyStatusAnswer fetch_prekey_status(const std::string& token, std::uint32_t device_id);
BundleAnswer fetch_prekey_bundle(const std::string& token, const std::string& user);

// The body of a bundle request's 200 answer as fetch_prekey_bundle reads it (Ok, or Failed with every device
// dropped when anything in it is not what the service sends); for tests and fuzzing.
BundleAnswer read_bundle_answer(const std::string& body);
