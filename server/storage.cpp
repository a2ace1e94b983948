// server/storage.cpp — the embedded SQLite database (schema, accounts, contacts, chat rooms) and the
// choice between it and PostgreSQL.
#include "server/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/text.h"
#include "server/blocks.h"
#include "server/names.h"
#include "server/prekeys.h"
#include "server/queue.h"

namespace brindle::server {

// db_open and db_close replace server_db only while holding db_mutex.
std::unique_ptr<Store> server_db;
std::mutex db_mutex;

namespace {

// Every statement is IF NOT EXISTS, so the schema runs on each open. Existing tables are never
// altered here; add_missing_columns and migrate_to_v2 bring old ones up to date. The UNIQUE
// name_key is what makes a second account that folds alike fail with a constraint error.
const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  token_version INTEGER NOT NULL DEFAULT 0,
  last_login INTEGER,
  skeleton TEXT NOT NULL DEFAULT '',
  skeleton_folded TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS contacts (
  owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  contact_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (owner_id, contact_id)
);
CREATE INDEX IF NOT EXISTS contacts_by_contact ON contacts(contact_id);
-- A name is looked up by its key or its exact spelling (db_find_user): without this index the spelling
-- half read the whole table, for every queued message among others.
CREATE INDEX IF NOT EXISTS users_by_name ON users(name);
CREATE TABLE IF NOT EXISTS room_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room TEXT NOT NULL,
  username TEXT NOT NULL,
  message TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS room_messages_by_room ON room_messages(room, id);
)SQL";

// Column order must match the SELECT of id, name, password_hash, token_version that both find
// functions run.
UserRecord read_user(SQLite::Statement& q) {
    UserRecord u;
    u.id = q.getColumn(0).getInt64();
    u.name = q.getColumn(1).getString();
    u.password_hash = q.getColumn(2).getString();
    u.token_version = q.getColumn(3).getInt64();
    return u;
}

// Databases made before a column existed get it added; the column's default fills the old rows.
void add_missing_columns(SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT 1 FROM pragma_table_info('users') WHERE name = 'last_login'");
    if (!q.executeStep()) db.exec("ALTER TABLE users ADD COLUMN last_login INTEGER");
}

}  // namespace

// Version 2 keys names by full Unicode case folding (version 1 folded A-Z only) and keeps each name's
// confusable skeletons. Two old names that now fold alike both keep working: the later one keeps its old
// key, and look-ups prefer the exact spelling.
void migrate_to_v2(SQLite::Database& db) {
    // On a database just made from SCHEMA the skeleton columns already exist, so the ALTERs are
    // skipped. Column 1 of table_info is the column name.
    bool has_skeleton = false;
    {
        SQLite::Statement cols(db, "PRAGMA table_info(users)");
        while (cols.executeStep())
            if (cols.getColumn(1).getString() == "skeleton") has_skeleton = true;
    }
    // Everything below commits together. An exception before commit rolls the transaction back, so
    // user_version stays below 2 and the migration runs again on the next open.
    SQLite::Transaction tx(db);
    if (!has_skeleton) {
        db.exec("ALTER TABLE users ADD COLUMN skeleton TEXT NOT NULL DEFAULT ''");
        db.exec("ALTER TABLE users ADD COLUMN skeleton_folded TEXT NOT NULL DEFAULT ''");
    }
    // The ids and names are all read first, so the SELECT is finished before any UPDATE runs
    // against the same table.
    std::vector<std::pair<int64_t, std::string>> users;
    {
        SQLite::Statement all(db, "SELECT id, name FROM users ORDER BY id");
        while (all.executeStep()) users.emplace_back(all.getColumn(0).getInt64(), all.getColumn(1).getString());
    }
    for (const auto& [id, name] : users) {
        NameSkeletons sk = name_skeletons(name);
        // A failure in this UPDATE is not caught here. It aborts the whole migration.
        SQLite::Statement set(db, "UPDATE users SET skeleton = ?, skeleton_folded = ? WHERE id = ?");
        set.bind(1, sk.as_typed);
        set.bind(2, sk.folded);
        set.bind(3, id);
        set.exec();
        // In SQLite a UNIQUE violation undoes only the failing statement, and the transaction goes
        // on. Because ids are walked in ascending order, the older of two accounts that now fold
        // alike gets the new key.
        try {
            SQLite::Statement key(db, "UPDATE users SET name_key = ? WHERE id = ?");
            key.bind(1, fold_name(name));
            key.bind(2, id);
            key.exec();
        } catch (const SQLite::Exception&) {
            // Folds like an earlier account: keep the old key; the exact spelling still finds it.
        }
    }
    db.exec("PRAGMA user_version=2");
    tx.commit();
}

std::unique_ptr<SQLite::Database> db_open_connection(const std::string& path, std::string& error) {
    // Password hashes live here: create the file owner-only (SQLite gives -wal and -shm the same mode).
    // Only when it does not exist yet: closing any descriptor of a file drops every POSIX lock this
    // process holds on it, which would pull the rug from under SQLite connections already open.
    struct stat st{};
    // The file is pre-created owner-only only when stat finds nothing. If another process creates
    // it in between, O_EXCL fails and the descriptor is never opened, which is ignored.
    if (::stat(path.c_str(), &st) != 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    try {
        // OPEN_CREATE still creates the file if the owner-only pre-create did not run.
        auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db->setBusyTimeout(5000);
        db->exec("PRAGMA journal_mode=WAL");
        // FULL: an acknowledged write survives kill -9 and power loss, not only a crash of this process.
        db->exec("PRAGMA synchronous=FULL");
        // Set per connection and needed for ON DELETE CASCADE. Without it, db_delete_user would
        // leave that user's contacts rows behind.
        db->exec("PRAGMA foreign_keys=ON");
        db->exec(SCHEMA);
        // A nullable column older builds never read: added in place.
        add_missing_columns(*db);
        // Databases from before versioning hold version 0 and the version 1 schema. The skeleton columns must
        // exist before their indexes are made.
        if (db->execAndGet("PRAGMA user_version").getInt() < 2) migrate_to_v2(*db);
        // These indexes come after the migration because databases from before version 2 only gain
        // the skeleton columns inside migrate_to_v2.
        db->exec("CREATE INDEX IF NOT EXISTS users_by_skeleton ON users(skeleton)");
        db->exec("CREATE INDEX IF NOT EXISTS users_by_skeleton_folded ON users(skeleton_folded)");
        return db;
    } catch (const std::exception& e) {
        error = std::string("database ") + path + ": " + e.what();
        return nullptr;
    }
}

bool db_open(const std::string& url, std::string& error) {
    auto db = store_open(url, error);
    // The prekey tables exist before the relay or the web service asks for them.
    if (!db || !prekeys_prepare(*db, error)) return false;
    std::lock_guard<std::mutex> lock(db_mutex);
    // The previous store, if any, is destroyed here, still under the lock.
    server_db = std::move(db);
    return true;
}

void db_close() {
    std::lock_guard<std::mutex> lock(db_mutex);
    server_db.reset();
}

// The UNIQUE name_key raises SQLITE_CONSTRAINT when the folded name is already used, which is
// reported as exists rather than failed.
DbResult db_create_user(SQLite::Database& db, const std::string& name, const std::string& password_hash,
                        std::string& error) {
    try {
        NameSkeletons sk = name_skeletons(name);
        SQLite::Statement q(db,
            "INSERT INTO users(name, name_key, password_hash, skeleton, skeleton_folded) VALUES (?, ?, ?, ?, ?)");
        q.bind(1, name);
        q.bind(2, fold_name(name));
        q.bind(3, password_hash);
        q.bind(4, sk.as_typed);
        q.bind(5, sk.folded);
        q.exec();
        return DbResult::ok;
    } catch (const SQLite::Exception& e) {
        if (e.getErrorCode() == SQLITE_CONSTRAINT) return DbResult::exists;
        error = e.what();
        return DbResult::failed;
    }
}

// No row returns nullopt with `error` left empty. Callers tell "no such user" from a failed query
// by `error`.
std::optional<UserRecord> db_find_user(SQLite::Database& db, const std::string& name, std::string& error) {
    try {
        // The exact spelling first: two old accounts may fold alike (see migrate_to_v2).
        SQLite::Statement q(db,
            "SELECT id, name, password_hash, token_version FROM users WHERE name_key = ? OR name = ? "
            "ORDER BY (name = ?) DESC LIMIT 1");
        q.bind(1, fold_name(name));
        q.bind(2, name);
        q.bind(3, name);
        if (q.executeStep()) return read_user(q);
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

std::optional<UserRecord> db_find_user_by_id(SQLite::Database& db, int64_t id, std::string& error) {
    try {
        SQLite::Statement q(db, "SELECT id, name, password_hash, token_version FROM users WHERE id = ?");
        q.bind(1, id);
        if (q.executeStep()) return read_user(q);
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

// Each of the new name's two skeletons is checked against both skeleton columns. A failed query
// returns true, so the name counts as taken.
bool db_skeleton_taken(SQLite::Database& db, const std::string& name, std::string& error) {
    try {
        NameSkeletons sk = name_skeletons(name);
        SQLite::Statement q(db,
            "SELECT 1 FROM users WHERE skeleton IN (?1, ?2) OR skeleton_folded IN (?1, ?2) LIMIT 1");
        q.bind(1, sk.as_typed);
        q.bind(2, sk.folded);
        return q.executeStep();
    } catch (const std::exception& e) {
        error = e.what();
        return true;
    }
}

DbResult db_delete_user(SQLite::Database& db, int64_t id, std::string& error) {
    try {
        SQLite::Statement q(db, "DELETE FROM users WHERE id = ?");
        q.bind(1, id);
        // exec returns the number of changed rows. A missing id therefore gives not_found, and
        // with foreign_keys on the cascade also removes that user's contacts rows.
        return q.exec() > 0 ? DbResult::ok : DbResult::not_found;
    } catch (const std::exception& e) {
        error = e.what();
        return DbResult::failed;
    }
}

namespace {
// Runs one write of two bound values: ok when it changed a row, `unchanged` when it changed none.
template <typename A, typename B>
DbResult exec_write(SQLite::Database& db, const char* sql, const A& first, const B& second, DbResult unchanged,
                    std::string& error) {
    // A failure to prepare, bind or run gives failed with `error` set. Zero changed rows is
    // reported as the caller's `unchanged` result.
    try {
        SQLite::Statement q(db, sql);
        q.bind(1, first);
        q.bind(2, second);
        return q.exec() > 0 ? DbResult::ok : unchanged;
    } catch (const std::exception& e) {
        error = e.what();
        return DbResult::failed;
    }
}
}  // namespace

DbResult db_set_password(SQLite::Database& db, int64_t id, const std::string& password_hash, std::string& error) {
    // The token_version increment is in the same UPDATE, so the hash and the counter never change
    // apart.
    return exec_write(db, "UPDATE users SET password_hash = ?, token_version = token_version + 1 WHERE id = ?",
                      password_hash, id, DbResult::not_found, error);
}

DbResult db_add_contact(SQLite::Database& db, int64_t owner, int64_t contact, std::string& error) {
    // OR IGNORE makes an already-present pair change no row, which exec_write reports as exists.
    return exec_write(db, "INSERT OR IGNORE INTO contacts(owner_id, contact_id) VALUES (?, ?)", owner, contact,
                      DbResult::exists, error);
}

DbResult db_delete_contact(SQLite::Database& db, int64_t owner, int64_t contact, std::string& error) {
    return exec_write(db, "DELETE FROM contacts WHERE owner_id = ? AND contact_id = ?", owner, contact,
                      DbResult::not_found, error);
}

// Rows are appended to `out`, not replacing it, sorted by folded name rather than spelling.
bool db_list_contacts(SQLite::Database& db, int64_t owner, std::vector<ContactRecord>& out, std::string& error) {
    try {
        SQLite::Statement q(db,
            "SELECT u.name FROM contacts c JOIN users u ON u.id = c.contact_id "
            "WHERE c.owner_id = ? ORDER BY u.name_key");
        q.bind(1, owner);
        while (q.executeStep()) out.push_back(ContactRecord{q.getColumn(0).getString()});
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool db_add_room_message(SQLite::Database& db, const std::string& room, const std::string& username,
                         const std::string& message, const std::string& timestamp, int keep, std::string& error) {
    try {
        // The insert and the prune commit together, so a room is never seen longer than `keep`
        // after a write.
        SQLite::Transaction tx(db);
        SQLite::Statement q(db, "INSERT INTO room_messages(room, username, message, created) VALUES (?, ?, ?, ?)");
        q.bind(1, room);
        q.bind(2, username);
        q.bind(3, message);
        q.bind(4, timestamp);
        q.exec();
        if (keep > 0) {
            // The subquery picks the id of the (keep+1)-th newest row, and that row and all older
            // ones are deleted. With keep 3 and ids 1 to 5, DESC gives 5,4,3,2,1, OFFSET 3 picks
            // 2, and ids 1 and 2 go. With keep or fewer rows the subquery is NULL and nothing is
            // deleted.
            SQLite::Statement prune(db,
                "DELETE FROM room_messages WHERE room = ? AND id <= "
                "(SELECT id FROM room_messages WHERE room = ? ORDER BY id DESC LIMIT 1 OFFSET ?)");
            prune.bind(1, room);
            prune.bind(2, room);
            prune.bind(3, keep);
            prune.exec();
        }
        tx.commit();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool db_fetch_room(SQLite::Database& db, const std::string& room, int limit, std::vector<RoomMessage>& out,
                   std::string& error) {
    try {
        // The inner query takes the newest `limit` rows and the outer one reverses them, so `out`
        // gets oldest first. With limit 2 and ids 1 to 5 the result is 4 then 5.
        SQLite::Statement q(db,
            "SELECT username, message, created FROM "
            "(SELECT id, username, message, created FROM room_messages WHERE room = ? ORDER BY id DESC LIMIT ?) "
            "ORDER BY id ASC");
        q.bind(1, room);
        q.bind(2, limit);
        while (q.executeStep())
            out.push_back(RoomMessage{q.getColumn(0).getString(), q.getColumn(1).getString(),
                                      q.getColumn(2).getString()});
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// [SECTION] Operator views
DbResult db_record_login(SQLite::Database& db, int64_t id, int64_t unix_seconds, std::string& error) {
    // Returns not_found when the id matches no user.
    return exec_write(db, "UPDATE users SET last_login = ? WHERE id = ?", unix_seconds, id, DbResult::not_found,
                      error);
}

// A NULL last_login, from an account that never signed in or a row older than the column, is
// reported as 0.
bool db_list_users(SQLite::Database& db, std::vector<UserSummary>& out, std::string& error) {
    try {
        SQLite::Statement q(db, "SELECT name, last_login FROM users ORDER BY name_key");
        while (q.executeStep())
            out.push_back(UserSummary{q.getColumn(0).getString(),
                                      q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64()});
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool db_count_rows(SQLite::Database& db, StoredCounts& out, std::string& error) {
    try {
        // The user total comes first, then one (room, rows) pair per room in room order, appended
        // to `out`.
        out.users = db.execAndGet("SELECT count(*) FROM users").getInt64();
        SQLite::Statement q(db, "SELECT room, count(*) FROM room_messages GROUP BY room ORDER BY room");
        while (q.executeStep()) out.room_messages.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt64());
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// [SECTION] The SQLite store and the choice of back end
namespace {

// Owns one SQLite connection and forwards each Store call to the matching function with it.
// Nothing here locks, so any serialising is up to the caller.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
    std::string kind() const override { return "sqlite"; }
    bool ping(std::string&) override { return true; }  // a local file: there is no link to lose
    DbResult create_user(const std::string& name, const std::string& hash, std::string& error) override {
        return db_create_user(*db_, name, hash, error);
    }
    std::optional<UserRecord> find_user(const std::string& name, std::string& error) override {
        return db_find_user(*db_, name, error);
    }
    bool skeleton_taken(const std::string& name, std::string& error) override {
        return db_skeleton_taken(*db_, name, error);
    }
    std::optional<UserRecord> find_user_by_id(int64_t id, std::string& error) override {
        return db_find_user_by_id(*db_, id, error);
    }
    DbResult delete_user(int64_t id, std::string& error) override { return db_delete_user(*db_, id, error); }
    DbResult set_password(int64_t id, const std::string& hash, std::string& error) override {
        return db_set_password(*db_, id, hash, error);
    }
    DbResult add_contact(int64_t owner, int64_t contact, std::string& error) override {
        return db_add_contact(*db_, owner, contact, error);
    }
    DbResult delete_contact(int64_t owner, int64_t contact, std::string& error) override {
        return db_delete_contact(*db_, owner, contact, error);
    }
    bool list_contacts(int64_t owner, std::vector<ContactRecord>& out, std::string& error) override {
        return db_list_contacts(*db_, owner, out, error);
    }
    bool add_room_message(const std::string& room, const std::string& username, const std::string& message,
                          const std::string& timestamp, int keep, std::string& error) override {
        return db_add_room_message(*db_, room, username, message, timestamp, keep, error);
    }
    bool fetch_room(const std::string& room, int limit, std::vector<RoomMessage>& out, std::string& error) override {
        return db_fetch_room(*db_, room, limit, out, error);
    }
    DbResult record_login(int64_t id, int64_t unix_seconds, std::string& error) override {
        return db_record_login(*db_, id, unix_seconds, error);
    }
    bool list_users(std::vector<UserSummary>& out, std::string& error) override {
        return db_list_users(*db_, out, error);
    }
    bool count_rows(StoredCounts& out, std::string& error) override { return db_count_rows(*db_, out, error); }
    // Changes the hash only while it still equals old_hash, and leaves token_version alone, unlike
    // set_password. It returns true whether or not a row matched.
    bool replace_password_hash(int64_t id, const std::string& old_hash, const std::string& new_hash,
                               std::string& error) override {
        try {
            SQLite::Statement q(*db_, "UPDATE users SET password_hash = ? WHERE id = ? AND password_hash = ?");
            q.bind(1, new_hash);
            q.bind(2, id);
            q.bind(3, old_hash);
            q.exec();
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }
    bool prepare_blocks(std::string& error) override { return sqlite_prepare_blocks(*db_, error); }
    DbResult add_block(int64_t owner, const std::string& key, const std::string& name, std::string& error) override {
        return sqlite_add_block(*db_, owner, key, name, error);
    }
    DbResult delete_block(int64_t owner, const std::string& key, std::string& error) override {
        // Returns ok when a block row was removed and not_found when the owner had no block under
        // that key.
        return exec_write(*db_, "DELETE FROM name_blocks WHERE owner_id = ? AND blocked_key = ?", owner, key,
                          DbResult::not_found, error);
    }
    bool list_blocks(int64_t owner, std::vector<BlockedName>& out, std::string& error) override {
        return sqlite_list_blocks(*db_, owner, out, error);
    }
    bool all_blocks(std::vector<std::pair<std::string, std::string>>& out, std::string& error) override {
        return sqlite_all_blocks(*db_, out, error);
    }
    bool prepare_prekeys(std::string& error) override { return sqlite_prepare_prekeys(*db_, error); }
    bool put_prekeys(int64_t user, const PrekeyUploadRecord& upload, int64_t now, size_t& one_time_left,
                     std::string& error) override {
        return sqlite_put_prekeys(*db_, user, upload, now, one_time_left, error);
    }
    DbResult prekey_status(int64_t user, uint32_t device, PrekeyStatusRecord& out, std::string& error) override {
        return sqlite_prekey_status(*db_, user, device, out, error);
    }
    bool take_prekey_bundles(int64_t user, std::vector<PrekeyBundleRecord>& out, std::string& error) override {
        return sqlite_take_prekey_bundles(*db_, user, out, error);
    }
    bool has_prekey_device(const std::string& folded_user, uint32_t device, std::string& error) override {
        return sqlite_has_prekey_device(*db_, folded_user, device, error);
    }

    bool prepare_queue(std::string& error) override { return sqlite_prepare_queue(*db_, error); }
    bool queue_commit(std::vector<QueueEntry>& entries, std::vector<QueueStored>& outcomes,
                      const std::vector<QueueAck>& acks, const QueueCaps& caps, int64_t now,
                      std::string& error) override {
        return sqlite_queue_commit(*db_, entries, outcomes, acks, caps, now, error);
    }
    bool queue_fetch(int64_t recipient_id, uint32_t device, int64_t after, int64_t not_before, size_t max_entries,
                     size_t max_bytes, std::vector<QueueEntry>& out, std::string& error) override {
        return sqlite_queue_fetch(*db_, recipient_id, device, after, not_before, max_entries, max_bytes, out, error);
    }
    bool queue_expire(int64_t arrived_before, size_t max, std::vector<QueueExpired>& out, std::string& error) override {
        return sqlite_queue_expire(*db_, arrived_before, max, out, error);
    }

private:
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace

std::unique_ptr<Store> sqlite_store(std::unique_ptr<SQLite::Database> db) {
    return std::make_unique<SqliteStore>(std::move(db));
}

bool parse_database_url(const std::string& url, DatabaseUrl& out, std::string& error) {
    // Either PostgreSQL scheme is passed on whole as the target.
    if (starts_with(url, "postgresql://") || starts_with(url, "postgres://")) {
        out = {DatabaseUrl::Kind::postgresql, url};
        return true;
    }
    // "sqlite:/data/x.db" becomes "/data/x.db" and a bare path is taken as is. "sqlite:" alone, or
    // anything else containing "://", is refused.
    std::string path = starts_with(url, "sqlite:") ? url.substr(7) : url;
    if (path.empty() || url.find("://") != std::string::npos) {
        // The URL is redacted first, so a password in it never reaches the error text.
        error = "database URL " + redact_database_url(url) + " is neither sqlite:PATH nor postgresql://...";
        return false;
    }
    out = {DatabaseUrl::Kind::sqlite, path};
    return true;
}

std::string redact_database_url(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t at = url.find('@', scheme + 3), colon = url.find(':', scheme + 3);
    if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::unique_ptr<Store> store_open(const std::string& url, std::string& error) {
    DatabaseUrl parsed;
    if (!parse_database_url(url, parsed, error)) return nullptr;
    // For PostgreSQL, opening is left to store_open_postgresql with the whole URL. SQLite goes
    // through db_open_connection with the stripped path.
    if (parsed.kind == DatabaseUrl::Kind::postgresql) return store_open_postgresql(parsed.target, error);
    auto db = db_open_connection(parsed.target, error);
    return db ? sqlite_store(std::move(db)) : nullptr;
}

}  // namespace brindle::server
