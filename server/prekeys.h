// server/prekeys.h — the prekeys each device of a user publishes, and the bundles the web service hands out
// from them so that a peer can start a session while that user is offline.
//
// Per user and device the server keeps the Ed25519 identity key, the newest signed prekey (X25519, with its
// signature by the identity key), the last-resort prekey and up to PREKEY_ONE_TIME_KEPT one-time prekeys.
// Each bundle request hands out one one-time prekey per device and deletes it in the same transaction, so
// two requests never get the same one; once none is left the last-resort prekey serves (it is never
// deleted). Keys are kept as the canonical base64 the clients send. Deleting the account deletes them
// (foreign keys), on both back ends.
//
// Threads: the web workers (under db_mutex) upload and hand out; any connection may ask has_prekey_device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/storage.h"

namespace SQLite { class Database; }

namespace brindle::server {

constexpr size_t PREKEY_UPLOAD_ONE_TIME_MAX = 200;   // one-time prekeys in one upload
constexpr size_t PREKEY_ONE_TIME_KEPT = 1000;        // kept per device; more are ignored
// Devices kept per user: publishing from one more drops the one that published least recently (an old
// profile's), so a user who sets up new profiles is never locked out and the rows stay bounded.
constexpr size_t PREKEY_DEVICES_KEPT = 8;

struct PrekeyPublic {
    uint32_t id = 0;
    std::string key;  // base64 of 32 bytes (X25519)
};

// One device's long-lived part: what every bundle of it repeats.
struct PrekeyDeviceRecord {
    uint32_t device = 0;               // never 0
    std::string identity_key;          // base64 of 32 bytes (Ed25519)
    uint32_t signed_prekey_id = 0;
    std::string signed_prekey;         // base64 of 32 bytes (X25519)
    std::string signature;             // base64 of 64 bytes: Ed25519 over 0x01 || signed prekey
    PrekeyPublic last_resort;
};

struct PrekeyUploadRecord {
    PrekeyDeviceRecord device;
    std::vector<PrekeyPublic> one_time;
};

struct PrekeyStatusRecord {
    size_t one_time_left = 0;
    uint32_t signed_prekey_id = 0;
};

// One device's bundle as handed out: the one-time slot holds a one-time prekey or, once they ran out, the
// last-resort prekey.
struct PrekeyBundleRecord {
    PrekeyDeviceRecord device;
    PrekeyPublic one_time;
    bool last_resort = false;  // the slot holds the last-resort prekey
};

// [SECTION] Requests
// The upload body (JSON) checked field by field: device a u32 other than 0, ids u32, keys canonical
// base64 of the right length, at most PREKEY_UPLOAD_ONE_TIME_MAX one-time prekeys, no member of the wrong
// kind. nullopt with `error` (a short text for the client) otherwise.
std::optional<PrekeyUploadRecord> parse_prekey_upload(const std::string& body, std::string& error);
// True when the signature verifies under the identity key over the signed prekey's encoding (the key's
// kind byte for X25519, 0x01, then its 32 bytes), as the clients sign and check it.
bool prekey_signature_valid(const PrekeyDeviceRecord& device);
// A decimal u32 other than 0 (a device id in a query), or nullopt.
std::optional<uint32_t> parse_device_id(const std::string& text);
// The bundle answer's JSON: {"success": true, "username": ..., "devices": [...]}.
std::string prekey_bundle_answer(const std::string& username, const std::vector<PrekeyBundleRecord>& bundles);

// [SECTION] Storage
// Makes the tables when missing. db_open calls it, before the relay or the web service start.
bool prekeys_prepare(Store& db, std::string& error);

// The embedded database's side of Store's prekey calls (see Store in storage.h for their contracts).
bool sqlite_prepare_prekeys(SQLite::Database& db, std::string& error);
bool sqlite_put_prekeys(SQLite::Database& db, int64_t user, const PrekeyUploadRecord& upload, int64_t now,
                        size_t& one_time_left, std::string& error);
DbResult sqlite_prekey_status(SQLite::Database& db, int64_t user, uint32_t device, PrekeyStatusRecord& out,
                              std::string& error);
bool sqlite_take_prekey_bundles(SQLite::Database& db, int64_t user, std::vector<PrekeyBundleRecord>& out,
                                std::string& error);
bool sqlite_has_prekey_device(SQLite::Database& db, const std::string& folded_user, uint32_t device,
                              std::string& error);

}  // namespace brindle::server
