// server/prekeys.cpp — the published prekeys: reading uploads, checking signatures, the bundle answer, and
// the embedded database's tables (see prekeys.h).
#include "server/prekeys.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sodium.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "server/json_body.h"

namespace brindle::server {

using nlohmann::json;

namespace {

// The kind byte that starts the encoding of an X25519 key, the bytes a signed prekey's signature covers.
constexpr unsigned char KEY_KIND_X25519 = 0x01;

// [SECTION] Reading an upload

// The bytes of a canonical base64 text of exactly N bytes (what to_base64 writes), or nullopt. Canonical
// only, so the stored text is the one every client decodes to the same key.
template <size_t N>
std::optional<std::array<unsigned char, N>> exact_base64(const std::string& text) {
    // A canonical padded text of N bytes has 4·⌈N/3⌉ characters. That is 44 for a 32-byte key and
    // 88 for a 64-byte signature, so any other length is rejected before decoding.
    if (text.size() != 4 * ((N + 2) / 3)) return std::nullopt;
    std::array<unsigned char, N> bytes{};
    size_t written = 0;
    if (!from_base64(text, bytes.data(), bytes.size(), written) || written != N) return std::nullopt;
    // Re-encoding catches texts that decode to the right bytes but are spelled differently, such
    // as nonzero unused bits in the last character. Only the spelling that to_base64 produces is
    // accepted.
    if (to_base64(bytes.data(), bytes.size()) != text) return std::nullopt;
    return bytes;
}

// The member `key` of object when it is such a text.
template <size_t N>
std::optional<std::string> base64_member(const json& object, const char* key) {
    auto it = object.find(key);
    // The text is decoded here only to check it. The member is returned as the original text,
    // which is what gets stored and served.
    if (it == object.end() || !it->is_string() || !exact_base64<N>(it->get_ref<const std::string&>())) return std::nullopt;
    return it->get<std::string>();
}

std::optional<uint32_t> u32_member(const json& object, const char* key) {
    auto it = object.find(key);
    // Negative numbers, fractions and numeric strings are all refused. So is 4294967296, which
    // parses as unsigned but exceeds uint32.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    const uint64_t v = it->get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// {"id": u32, "key": base64 of 32 bytes}.
std::optional<PrekeyPublic> read_public_prekey(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = u32_member(value, "id");
    auto key = base64_member<32>(value, "key");
    if (!id || !key) return std::nullopt;
    return PrekeyPublic{*id, *key};
}

// The members that make up a device's record; a text naming the first one that is wrong, or "".
std::string read_device_record(const json& body, PrekeyDeviceRecord& out) {
    // The members are checked in a fixed order: device, identity_key, signed_prekey, last_resort.
    // The first failure ends the read, and `out` may then be partly filled.
    auto device = u32_member(body, "device");
    if (!device || *device == 0) return "\"device\" must be a number from 1 to 4294967295";
    out.device = *device;
    auto identity = base64_member<32>(body, "identity_key");
    if (!identity) return "\"identity_key\" must be 32 bytes in base64";
    out.identity_key = *identity;
    auto spk_member = body.find("signed_prekey");
    std::optional<PrekeyPublic> spk;
    std::optional<std::string> signature;
    if (spk_member != body.end()) spk = read_public_prekey(*spk_member);
    // The signature is looked for only once the signed prekey's id and key have been read. One
    // message therefore covers a missing object, a bad id or key, and a bad signature.
    if (spk) signature = base64_member<64>(*spk_member, "signature");
    if (!signature) return "\"signed_prekey\" must hold an id, a 32-byte key and a 64-byte signature in base64";
    // `spk` is set here, because `signature` can only have been read when it was.
    out.signed_prekey_id = spk->id;
    out.signed_prekey = spk->key;
    out.signature = *signature;
    auto lr_member = body.find("last_resort");
    std::optional<PrekeyPublic> last_resort;
    if (lr_member != body.end()) last_resort = read_public_prekey(*lr_member);
    if (!last_resort) return "\"last_resort\" must hold an id and a 32-byte key in base64";
    out.last_resort = *last_resort;
    return "";
}

// [SECTION] The embedded database

const char* const PREKEY_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS prekey_devices (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device INTEGER NOT NULL,
  identity_key TEXT NOT NULL,
  signed_prekey_id INTEGER NOT NULL,
  signed_prekey TEXT NOT NULL,
  signed_prekey_signature TEXT NOT NULL,
  last_resort_id INTEGER NOT NULL,
  last_resort_key TEXT NOT NULL,
  published_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, device)
);
CREATE TABLE IF NOT EXISTS prekey_one_time (
  user_id INTEGER NOT NULL,
  device INTEGER NOT NULL,
  key_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  PRIMARY KEY (user_id, device, key_id),
  FOREIGN KEY (user_id, device) REFERENCES prekey_devices(user_id, device) ON DELETE CASCADE
);
)";

// The column order matches the indices 0 to 6 used by read_device_row.
const char* const DEVICE_COLUMNS =
    "device, identity_key, signed_prekey_id, signed_prekey, signed_prekey_signature, last_resort_id, last_resort_key";

PrekeyDeviceRecord read_device_row(SQLite::Statement& q) {
    PrekeyDeviceRecord d;
    // These integers were written from uint32 values, so narrowing them back gives the same ids.
    d.device = static_cast<uint32_t>(q.getColumn(0).getInt64());
    d.identity_key = q.getColumn(1).getString();
    d.signed_prekey_id = static_cast<uint32_t>(q.getColumn(2).getInt64());
    d.signed_prekey = q.getColumn(3).getString();
    d.signature = q.getColumn(4).getString();
    d.last_resort = {static_cast<uint32_t>(q.getColumn(5).getInt64()), q.getColumn(6).getString()};
    return d;
}

int64_t sqlite_one_time_count(SQLite::Database& db, int64_t user, uint32_t device) {
    SQLite::Statement q(db, "SELECT count(*) FROM prekey_one_time WHERE user_id = ? AND device = ?");
    q.bind(1, user);
    q.bind(2, static_cast<int64_t>(device));
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Beyond PREKEY_DEVICES_KEPT devices, the ones that published least recently go (their one-time prekeys
// with them).
void sqlite_drop_oldest_devices(SQLite::Database& db, int64_t user) {
    // The subquery keeps the PREKEY_DEVICES_KEPT devices with the newest published_at, breaking
    // ties by the lower device number. Every other device of the user is deleted.
    SQLite::Statement q(db,
                        "DELETE FROM prekey_devices WHERE user_id = ?1 AND device NOT IN (SELECT device FROM "
                        "prekey_devices WHERE user_id = ?1 ORDER BY published_at DESC, device LIMIT ?2)");
    q.bind(1, user);
    q.bind(2, static_cast<int64_t>(PREKEY_DEVICES_KEPT));
    q.exec();
}

}  // namespace

std::optional<PrekeyUploadRecord> parse_prekey_upload(const std::string& body, std::string& error) {
    json value;
    // A body nested deeper than MAX_JSON_DEPTH is never parsed. `value` then stays null, and the
    // is_object test below refuses it with the same message as malformed JSON.
    if (json_depth_within(body, MAX_JSON_DEPTH)) value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        error = "Request body must be one JSON object";
        return std::nullopt;
    }
    PrekeyUploadRecord upload;
    error = read_device_record(value, upload.device);
    if (!error.empty()) return std::nullopt;
    auto one_time = value.find("one_time");
    // The one_time member is optional. Without it, the upload carries the device record and an
    // empty list.
    if (one_time == value.end()) return upload;
    if (!one_time->is_array() || one_time->size() > PREKEY_UPLOAD_ONE_TIME_MAX) {
        error = "\"one_time\" must be a list of at most 200 prekeys";
        return std::nullopt;
    }
    // One bad entry refuses the whole upload, so none of its keys are stored.
    for (const json& item : *one_time) {
        auto key = read_public_prekey(item);
        if (!key) {
            error = "Each one-time prekey must hold an id and a 32-byte key in base64";
            return std::nullopt;
        }
        upload.one_time.push_back(std::move(*key));
    }
    return upload;
}

// The identity key is used as an Ed25519 public key. It is checked against a 33-byte message: the
// X25519 kind byte followed by the 32 bytes of the signed prekey. All three texts are re-decoded,
// so any record can be passed in, stored or freshly parsed.
bool prekey_signature_valid(const PrekeyDeviceRecord& device) {
    auto identity = exact_base64<32>(device.identity_key);
    auto prekey = exact_base64<32>(device.signed_prekey);
    auto signature = exact_base64<64>(device.signature);
    if (!identity || !prekey || !signature) return false;
    std::array<unsigned char, 33> message{};
    message[0] = KEY_KIND_X25519;
    std::copy(prekey->begin(), prekey->end(), message.begin() + 1);
    return crypto_sign_verify_detached(signature->data(), message.data(), message.size(), identity->data()) == 0;
}

std::optional<uint32_t> parse_device_id(const std::string& text) {
    // At most ten digits keeps stoull within range and rules out signs and spaces. "0001" is read
    // as 1, while "0" and "4294967296" fail the range test below.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const uint64_t v = std::stoull(text);
    if (v == 0 || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Each device entry carries either a taken one-time key or the last-resort key under "one_time",
// in the same shape. The `last_resort` flag is not sent to the client.
std::string prekey_bundle_answer(const std::string& username, const std::vector<PrekeyBundleRecord>& bundles) {
    json devices = json::array();
    for (const PrekeyBundleRecord& b : bundles) {
        const PrekeyDeviceRecord& d = b.device;
        devices.push_back(json{
            {"device", d.device},
            {"identity_key", d.identity_key},
            {"signed_prekey", {{"id", d.signed_prekey_id}, {"key", d.signed_prekey}, {"signature", d.signature}}},
            {"one_time", {{"id", b.one_time.id}, {"key", b.one_time.key}}},
        });
    }
    // The replace handler writes invalid UTF-8 in the name as U+FFFD instead of letting dump
    // throw.
    return json{{"success", true}, {"username", username}, {"devices", devices}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

bool prekeys_prepare(Store& db, std::string& error) {
    if (db.prepare_prekeys(error)) return true;
    error = "prekey tables: " + error;
    return false;
}

// [SECTION] The embedded database
bool sqlite_prepare_prekeys(SQLite::Database& db, std::string& error) {
    // Because of IF NOT EXISTS, this can run on every start, and existing tables and rows are
    // kept.
    try {
        SQLite::Transaction tx(db);
        db.exec(PREKEY_SCHEMA);
        tx.commit();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// The steps run inside one IMMEDIATE transaction in this order: drop one-time keys if the identity
// changed, upsert the device, count the existing keys, add new keys up to the cap, then trim old
// devices. An exception rolls all of them back, and `one_time_left` is then left untouched.
bool sqlite_put_prekeys(SQLite::Database& db, int64_t user, const PrekeyUploadRecord& upload, int64_t now,
                        size_t& one_time_left, std::string& error) {
    const PrekeyDeviceRecord& d = upload.device;
    const int64_t device = d.device;
    try {
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        {
            // Another identity key on this device is a new profile: nothing of the old one may be handed out.
            SQLite::Statement old(db, "DELETE FROM prekey_one_time WHERE user_id = ?1 AND device = ?2 AND EXISTS "
                                      "(SELECT 1 FROM prekey_devices WHERE user_id = ?1 AND device = ?2 AND identity_key <> ?3)");
            old.bind(1, user);
            old.bind(2, device);
            old.bind(3, d.identity_key);
            old.exec();
        }
        SQLite::Statement put(db,
            "INSERT INTO prekey_devices(user_id, device, identity_key, signed_prekey_id, signed_prekey, "
            "signed_prekey_signature, last_resort_id, last_resort_key, published_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(user_id, device) DO UPDATE SET identity_key = excluded.identity_key, "
            "signed_prekey_id = excluded.signed_prekey_id, signed_prekey = excluded.signed_prekey, "
            "signed_prekey_signature = excluded.signed_prekey_signature, last_resort_id = excluded.last_resort_id, "
            "last_resort_key = excluded.last_resort_key, published_at = excluded.published_at");
        put.bind(1, user);
        put.bind(2, device);
        put.bind(3, d.identity_key);
        put.bind(4, static_cast<int64_t>(d.signed_prekey_id));
        put.bind(5, d.signed_prekey);
        put.bind(6, d.signature);
        put.bind(7, static_cast<int64_t>(d.last_resort.id));
        put.bind(8, d.last_resort.key);
        put.bind(9, now);
        put.exec();
        // The count covers the keys already stored, so the cap applies to the total, not to the
        // upload. For example, with a cap of 100 and 90 keys stored, at most 10 of a 20-key upload
        // are added.
        int64_t count = sqlite_one_time_count(db, user, d.device);
        SQLite::Statement add(db, "INSERT OR IGNORE INTO prekey_one_time(user_id, device, key_id, key) VALUES (?, ?, ?, ?)");
        for (const PrekeyPublic& k : upload.one_time) {
            if (count >= static_cast<int64_t>(PREKEY_ONE_TIME_KEPT)) break;
            add.bind(1, user);
            add.bind(2, device);
            add.bind(3, static_cast<int64_t>(k.id));
            add.bind(4, k.key);
            // exec returns 0 for a key_id the device already has, since INSERT OR IGNORE skips it.
            // Duplicates therefore neither replace a stored key nor count toward the cap.
            count += add.exec();
            // Resetting lets the same prepared statement be rebound for the next key.
            add.reset();
        }
        sqlite_drop_oldest_devices(db, user);
        tx.commit();
        one_time_left = static_cast<size_t>(count);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

DbResult sqlite_prekey_status(SQLite::Database& db, int64_t user, uint32_t device, PrekeyStatusRecord& out,
                              std::string& error) {
    try {
        SQLite::Statement q(db,
            "SELECT signed_prekey_id, (SELECT count(*) FROM prekey_one_time o WHERE o.user_id = d.user_id AND "
            "o.device = d.device) FROM prekey_devices d WHERE d.user_id = ? AND d.device = ?");
        q.bind(1, user);
        q.bind(2, static_cast<int64_t>(device));
        // No device row means the device has never published, which is reported as not_found
        // rather than as zero keys.
        if (!q.executeStep()) return DbResult::not_found;
        out.signed_prekey_id = static_cast<uint32_t>(q.getColumn(0).getInt64());
        // The count comes from the correlated subquery, so it reflects the one-time keys currently
        // stored for this device.
        out.one_time_left = static_cast<size_t>(q.getColumn(1).getInt64());
        return DbResult::ok;
    } catch (const std::exception& e) {
        error = e.what();
        return DbResult::failed;
    }
}

bool sqlite_take_prekey_bundles(SQLite::Database& db, int64_t user, std::vector<PrekeyBundleRecord>& out,
                                std::string& error) {
    try {
        // IMMEDIATE: the write lock from the start, so two connections never both read the same key first.
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        std::vector<PrekeyBundleRecord> bundles;
        {
            // All of the user's devices are collected before any key is taken. The result is
            // ordered by device number.
            SQLite::Statement q(db, std::string("SELECT ") + DEVICE_COLUMNS +
                                        " FROM prekey_devices WHERE user_id = ? ORDER BY device");
            q.bind(1, user);
            while (q.executeStep()) bundles.push_back(PrekeyBundleRecord{read_device_row(q), {}, false});
        }
        for (PrekeyBundleRecord& b : bundles) {
            // The device's lowest key_id is deleted and returned in one statement. Each key is
            // therefore handed out at most once.
            SQLite::Statement take(db,
                "DELETE FROM prekey_one_time WHERE rowid = (SELECT rowid FROM prekey_one_time WHERE user_id = ?1 "
                "AND device = ?2 ORDER BY key_id LIMIT 1) RETURNING key_id, key");
            take.bind(1, user);
            take.bind(2, static_cast<int64_t>(b.device.device));
            if (take.executeStep()) {
                b.one_time = {static_cast<uint32_t>(take.getColumn(0).getInt64()), take.getColumn(1).getString()};
                // The statement is stepped to its end, so it completes before the next device's
                // statement is prepared.
                while (take.executeStep()) {}
            } else {
                // A device with no one-time keys left answers with its last-resort key and is
                // marked as such. The last-resort key is not consumed.
                b.one_time = b.device.last_resort;
                b.last_resort = true;
            }
        }
        tx.commit();
        // `out` is replaced only after the commit, so on failure the caller's vector is unchanged.
        out = std::move(bundles);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// The user is matched by users.name_key against an already folded name. False means either no such
// device or a failure, and only a failure sets `error`.
bool sqlite_has_prekey_device(SQLite::Database& db, const std::string& folded_user, uint32_t device,
                              std::string& error) {
    try {
        SQLite::Statement q(db,
            "SELECT 1 FROM prekey_devices d JOIN users u ON u.id = d.user_id WHERE u.name_key = ? AND d.device = ?");
        q.bind(1, folded_user);
        q.bind(2, static_cast<int64_t>(device));
        return q.executeStep();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace brindle::server
