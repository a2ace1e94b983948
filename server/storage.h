// server/storage.h — the server's SQLite database: accounts, contacts and chat-room messages.
// Every statement is prepared with bound parameters. Functions report SQLite failures by returning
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

// The schema this build writes (PRAGMA user_version); a database with a higher one is refused at start.
constexpr int DB_SCHEMA_VERSION = 2;

// The web service's connection (all writes go through it), opened by db_open.
extern std::unique_ptr<SQLite::Database> server_db;  // guarded by db_mutex; web worker threads
extern std::mutex db_mutex;

// Opens (creating if needed) the database at path in WAL mode with synchronous=FULL and makes the
// schema. Returns nullptr with `error` filled on failure.
std::unique_ptr<SQLite::Database> db_open_connection(const std::string& path, std::string& error);
bool db_open(const std::string& path, std::string& error);  // sets server_db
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
