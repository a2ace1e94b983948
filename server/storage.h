// server/storage.h — the server's database: accounts, contacts and chat-room messages.
// Two back ends keep the same schema and rules: the embedded SQLite file (the default) and a shared
// PostgreSQL for several nodes (server/storage_pg.cpp). Both sit behind Store, chosen by a URL.
// Every statement is prepared with bound parameters. Functions report database failures by returning
// false / std::nullopt and filling `error`; nothing throws out of this file.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SQLite { class Database; }

namespace brindle::server {

struct UserRecord {
    int64_t id = 0;
    std::string name;           // as the user signed up, verbatim
    std::string password_hash;  // Argon2id string of crypto_pwhash_str
    int64_t token_version = 0;  // bumped on password change; tokens carry it
};

struct ContactRecord {
    std::string username;
};

struct RoomMessage {
    std::string username;
    std::string message;
    std::string timestamp;  // "YYYY-MM-DD HH:MM:SS", UTC
};

// What the operator's user list shows: never the hash.
struct UserSummary {
    std::string name;
    int64_t last_login = 0;  // Unix seconds of the last successful log-in; 0: never
};

struct StoredCounts {
    int64_t users = 0;
    std::vector<std::pair<std::string, int64_t>> room_messages;  // room, messages kept; rooms with any
};

enum class DbResult { ok, exists, not_found, failed };

// A name on a block list: its key (fold_name) and its spelling (the account's now, or as blocked).
struct BlockedName {
    std::string key, name;
};

// A device's published prekeys (server/prekeys.h).
struct PrekeyUploadRecord;
struct PrekeyStatusRecord;
struct PrekeyBundleRecord;

// One message kept for a user who was not connected (server/queue.h): a sealed payload, never its text.
struct QueueEntry {
    int64_t id = 0;                 // orders a recipient's entries: a later entry has a larger id
    int64_t recipient_id = 0;       // the account (its queue goes with it)
    uint32_t recipient_device = 0;
    std::string sender;             // the sender's account spelling
    uint32_t sender_device = 0;     // 0: the sender's connection announced no device
    std::string message_id, payload;
    int64_t arrival = 0;            // Unix seconds on the queue's clock
};
// The caps of one recipient device's queue.
struct QueueCaps {
    size_t entries = 2000;
    size_t bytes = 32 * 1024 * 1024;  // of payload
};
enum class QueueStored { stored, full, gone };  // gone: the account was deleted meanwhile
// An entry its recipient acknowledged: deleted only when it is that recipient's.
struct QueueAck {
    int64_t recipient_id = 0;
    uint32_t device = 0;
    int64_t entry_id = 0;
};
// An entry deleted for its age, for telling its sender: who wrote it, to whom (the account's spelling), which.
struct QueueExpired {
    std::string sender, recipient, message_id;
};

// The schema this build writes (PRAGMA user_version); a database with a higher one is refused at start.
constexpr int DB_SCHEMA_VERSION = 2;

// One connection to the server's database, SQLite or PostgreSQL. Not thread-safe: each user holds
// its own (the web service's behind db_mutex, the relay thread's own). The db_* functions below that
// take a Store& forward to it, so callers read the same for either back end.
class Store {
public:
    virtual ~Store() = default;
    virtual std::string kind() const = 0;  // "sqlite" or "postgresql"
    // True when the database answers now (a lost PostgreSQL is reconnected here and on every call).
    virtual bool ping(std::string& error) = 0;
    virtual DbResult create_user(const std::string& name, const std::string& password_hash, std::string& error) = 0;
    virtual std::optional<UserRecord> find_user(const std::string& name, std::string& error) = 0;
    virtual bool skeleton_taken(const std::string& name, std::string& error) = 0;
    virtual std::optional<UserRecord> find_user_by_id(int64_t id, std::string& error) = 0;
    virtual DbResult delete_user(int64_t id, std::string& error) = 0;
    virtual DbResult set_password(int64_t id, const std::string& password_hash, std::string& error) = 0;
    virtual DbResult add_contact(int64_t owner, int64_t contact, std::string& error) = 0;
    virtual DbResult delete_contact(int64_t owner, int64_t contact, std::string& error) = 0;
    virtual bool list_contacts(int64_t owner, std::vector<ContactRecord>& out, std::string& error) = 0;
    virtual bool add_room_message(const std::string& room, const std::string& username, const std::string& message,
                                  const std::string& timestamp, int keep, std::string& error) = 0;
    virtual bool fetch_room(const std::string& room, int limit, std::vector<RoomMessage>& out,
                            std::string& error) = 0;
    virtual DbResult record_login(int64_t id, int64_t unix_seconds, std::string& error) = 0;
    virtual bool list_users(std::vector<UserSummary>& out, std::string& error) = 0;
    virtual bool count_rows(StoredCounts& out, std::string& error) = 0;
    // Replaces the hash only while `old_hash` is the one stored (a password changed meanwhile wins); the
    // token version stays, since the password is the same.
    virtual bool replace_password_hash(int64_t id, const std::string& old_hash, const std::string& new_hash,
                                       std::string& error) = 0;
    // Block lists (see server/blocks.h), kept by the blocked name's key. prepare_blocks makes the table when
    // it is missing.
    virtual bool prepare_blocks(std::string& error) = 0;
    virtual DbResult add_block(int64_t owner, const std::string& blocked_key, const std::string& blocked_name,
                               std::string& error) = 0;
    virtual DbResult delete_block(int64_t owner, const std::string& blocked_key, std::string& error) = 0;
    virtual bool list_blocks(int64_t owner, std::vector<BlockedName>& out, std::string& error) = 0;
    // Every block as (blocker's name, blocked key).
    virtual bool all_blocks(std::vector<std::pair<std::string, std::string>>& out, std::string& error) = 0;
    // Prekeys (see server/prekeys.h); prepare_prekeys makes the tables when they are missing.
    virtual bool prepare_prekeys(std::string& error) = 0;
    // One transaction: the device's signed and last-resort prekeys replaced and its one-time prekeys added
    // (ids already stored ignored, at most PREKEY_ONE_TIME_KEPT kept); a new identity key on the device drops
    // every prekey it had first. `now` (Unix seconds) marks the device as published. one_time_left gets
    // the one-time prekeys the device holds afterwards.
    virtual bool put_prekeys(int64_t user, const PrekeyUploadRecord& upload, int64_t now, size_t& one_time_left,
                             std::string& error) = 0;
    // not_found: the user published nothing for that device.
    virtual DbResult prekey_status(int64_t user, uint32_t device, PrekeyStatusRecord& out, std::string& error) = 0;
    // One transaction: a bundle per device of the user (by device id), each one-time prekey handed out
    // deleted. Empty when the user published nothing.
    virtual bool take_prekey_bundles(int64_t user, std::vector<PrekeyBundleRecord>& out, std::string& error) = 0;
    // Whether the user whose name folds to folded_user (fold_name) has published prekeys for the device.
    // False with `error` filled when the database could not be asked.
    virtual bool has_prekey_device(const std::string& folded_user, uint32_t device, std::string& error) = 0;
    // The queue (see server/queue.h). prepare_queue makes its table when it is missing.
    virtual bool prepare_queue(std::string& error) = 0;
    // One transaction: stores each entry (its id and arrival filled in) unless its recipient's queue would
    // pass the caps or the account is gone (outcomes[i]), then deletes each acknowledged entry. False, with
    // nothing stored or deleted, when the database fails.
    virtual bool queue_commit(std::vector<QueueEntry>& entries, std::vector<QueueStored>& outcomes,
                              const std::vector<QueueAck>& acks, const QueueCaps& caps, int64_t now,
                              std::string& error) = 0;
    // The recipient device's entries after entry `after` that arrived at `not_before` or later, oldest first:
    // at most max_entries, and no more once max_bytes of payload are in (at least one).
    virtual bool queue_fetch(int64_t recipient_id, uint32_t device, int64_t after, int64_t not_before,
                             size_t max_entries, size_t max_bytes, std::vector<QueueEntry>& out, std::string& error) = 0;
    // Deletes at most `max` entries that arrived before `arrived_before` and says which.
    virtual bool queue_expire(int64_t arrived_before, size_t max, std::vector<QueueExpired>& out, std::string& error) = 0;
};

// Where the database lives: "sqlite:PATH" (or a bare path) for the embedded file, "postgresql://..."
// (or "postgres://...") for a shared server. Anything else is refused with `error` filled.
struct DatabaseUrl {
    enum class Kind { sqlite, postgresql } kind = Kind::sqlite;
    std::string target;  // the file path, or the whole PostgreSQL URL
};
bool parse_database_url(const std::string& url, DatabaseUrl& out, std::string& error);
// A URL fit for logs and errors: any password in it replaced by "***".
std::string redact_database_url(const std::string& url);

// Opens the database the URL names, creating or migrating its schema (one transaction, with a version
// number). nullptr with `error` naming what could not be reached or read.
std::unique_ptr<Store> store_open(const std::string& url, std::string& error);
std::unique_ptr<Store> store_open_postgresql(const std::string& url, std::string& error);
// Wraps an open SQLite connection.
std::unique_ptr<Store> sqlite_store(std::unique_ptr<SQLite::Database> db);

// The web service's connection (all writes go through it), opened by db_open.
extern std::unique_ptr<Store> server_db;  // guarded by db_mutex; web worker threads
extern std::mutex db_mutex;

// Opens (creating if needed) the database at path in WAL mode with synchronous=FULL and makes the
// schema. Returns nullptr with `error` filled on failure.
std::unique_ptr<SQLite::Database> db_open_connection(const std::string& path, std::string& error);
bool db_open(const std::string& url, std::string& error);  // sets server_db; url as for store_open
void db_close();

// The one key of a name (NFC, Unicode case folding; server/names.cpp): names are unique by it, and
// every look-up, limiter and presence table uses it.
std::string fold_name(const std::string& name);

// All of the following expect the caller to hold the lock that guards `db`.
DbResult db_create_user(SQLite::Database& db, const std::string& name, const std::string& password_hash,
                        std::string& error);
std::optional<UserRecord> db_find_user(SQLite::Database& db, const std::string& name, std::string& error);
// True when an existing name has the same confusable skeleton as name (or on a database error, with
// `error` filled: refuse rather than risk a look-alike).
bool db_skeleton_taken(SQLite::Database& db, const std::string& name, std::string& error);
std::optional<UserRecord> db_find_user_by_id(SQLite::Database& db, int64_t id, std::string& error);
DbResult db_delete_user(SQLite::Database& db, int64_t id, std::string& error);
// Stores the new hash and bumps the token version, so every earlier token stops working.
DbResult db_set_password(SQLite::Database& db, int64_t id, const std::string& password_hash, std::string& error);

DbResult db_add_contact(SQLite::Database& db, int64_t owner, int64_t contact, std::string& error);
DbResult db_delete_contact(SQLite::Database& db, int64_t owner, int64_t contact, std::string& error);
bool db_list_contacts(SQLite::Database& db, int64_t owner, std::vector<ContactRecord>& out, std::string& error);

// Adds a message and, in the same transaction, drops the room's older ones beyond the newest `keep`
// (0 keeps everything).
bool db_add_room_message(SQLite::Database& db, const std::string& room, const std::string& username,
                         const std::string& message, const std::string& timestamp, int keep, std::string& error);
// The latest `limit` messages of the room, oldest first.
bool db_fetch_room(SQLite::Database& db, const std::string& room, int limit, std::vector<RoomMessage>& out,
                   std::string& error);

// Operator views (the admin command and the log-in route).
DbResult db_record_login(SQLite::Database& db, int64_t id, int64_t unix_seconds, std::string& error);
bool db_list_users(SQLite::Database& db, std::vector<UserSummary>& out, std::string& error);
bool db_count_rows(SQLite::Database& db, StoredCounts& out, std::string& error);

// The same operations on either back end (forwarding to Store).
inline DbResult db_create_user(Store& db, const std::string& name, const std::string& hash, std::string& error) {
    return db.create_user(name, hash, error);
}
inline std::optional<UserRecord> db_find_user(Store& db, const std::string& name, std::string& error) {
    return db.find_user(name, error);
}
inline bool db_skeleton_taken(Store& db, const std::string& name, std::string& error) {
    return db.skeleton_taken(name, error);
}
inline std::optional<UserRecord> db_find_user_by_id(Store& db, int64_t id, std::string& error) {
    return db.find_user_by_id(id, error);
}
inline DbResult db_delete_user(Store& db, int64_t id, std::string& error) { return db.delete_user(id, error); }
inline DbResult db_set_password(Store& db, int64_t id, const std::string& hash, std::string& error) {
    return db.set_password(id, hash, error);
}
inline DbResult db_add_contact(Store& db, int64_t owner, int64_t contact, std::string& error) {
    return db.add_contact(owner, contact, error);
}
inline DbResult db_delete_contact(Store& db, int64_t owner, int64_t contact, std::string& error) {
    return db.delete_contact(owner, contact, error);
}
inline bool db_list_contacts(Store& db, int64_t owner, std::vector<ContactRecord>& out, std::string& error) {
    return db.list_contacts(owner, out, error);
}
inline bool db_add_room_message(Store& db, const std::string& room, const std::string& username,
                                const std::string& message, const std::string& timestamp, int keep,
                                std::string& error) {
    return db.add_room_message(room, username, message, timestamp, keep, error);
}
inline bool db_fetch_room(Store& db, const std::string& room, int limit, std::vector<RoomMessage>& out,
                          std::string& error) {
    return db.fetch_room(room, limit, out, error);
}
inline DbResult db_record_login(Store& db, int64_t id, int64_t unix_seconds, std::string& error) {
    return db.record_login(id, unix_seconds, error);
}
inline bool db_list_users(Store& db, std::vector<UserSummary>& out, std::string& error) {
    return db.list_users(out, error);
}
inline bool db_count_rows(Store& db, StoredCounts& out, std::string& error) { return db.count_rows(out, error); }

}  // namespace brindle::server
