// tests/integration/prekey_upload.h — a device's prekeys as a client holds them (made with the client's crypto
// code), and the JSON of their upload to /private/prekeys.php, for the tests that play a publishing client.
#pragma once
#include <sodium.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/x3dh.h"
#include "protocol/base64.h"

template <size_t N>
std::string b64(const std::array<unsigned char, N>& bytes) { return to_base64(bytes.data(), bytes.size()); }

// Ids the one-time prekeys of these tests never take.
constexpr uint32_t LAST_RESORT_ID = 900000;

// One device's keys as a client holds them, and the upload bodies made from them.
struct DeviceKeys {
    uint32_t device;
    IdentityKeyPair identity = identity_key_pair_from_seed(random_seed());
    DhKeyPair signed_prekey = generate_dh_key_pair();
    DhKeyPair last_resort = generate_dh_key_pair();
    std::map<uint32_t, Key32> one_time;  // id -> public key

    explicit DeviceKeys(uint32_t id) : device(id) {}

    static Key32 random_seed() {
        Key32 seed{};
        randombytes_buf(seed.data(), seed.size());
        return seed;
    }

    // The upload with one-time prekeys first_id .. first_id + count - 1 (made now and remembered).
    nlohmann::json upload(uint32_t first_id, int count) {
        nlohmann::json keys = nlohmann::json::array();
        for (int i = 0; i < count; ++i) {
            const uint32_t id = first_id + static_cast<uint32_t>(i);
            if (!one_time.count(id)) one_time[id] = generate_dh_key_pair().public_key;
            keys.push_back(nlohmann::json{{"id", id}, {"key", b64(one_time[id])}});
        }
        return nlohmann::json{{"device", device},
                              {"identity_key", b64(identity.public_key)},
                              {"signed_prekey", {{"id", 5}, {"key", b64(signed_prekey.public_key)},
                                                 {"signature", b64(sign_prekey(identity, signed_prekey.public_key))}}},
                              {"last_resort", {{"id", LAST_RESORT_ID}, {"key", b64(last_resort.public_key)}}},
                              {"one_time", keys}};
    }
};

