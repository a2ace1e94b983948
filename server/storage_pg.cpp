// server/storage_pg.cpp — the PostgreSQL store: the same schema and rules as the SQLite file, shared by
// every node of a cluster.
//
// The schema is made and migrated by the server itself, in one transaction under an advisory lock (two
// nodes starting at once do not race), and records its version in schema_info. A database of a newer
// version than this build knows is refused. A lost connection fails the call in hand (nothing is
// acknowledged that was not committed) and is opened again on the next call.
#include <pqxx/pqxx>

#include "server/names.h"
#include "server/queue.h"
#include "server/prekeys.h"
#include "server/storage.h"

namespace brindle::server {

namespace {

// Any fixed number: the key of the advisory lock that serialises schema changes across nodes.
constexpr long long SCHEMA_LOCK_KEY = 0x6272696e646c65;

// Each step brings the schema from the version before it to its own. A fresh database runs them all.
const char* const MIGRATIONS[] = {
    // 1: accounts, contacts, chat rooms.
    R"SQL(
CREATE TABLE users (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  token_version BIGINT NOT NULL DEFAULT 0,
  last_login BIGINT
);
CREATE TABLE contacts (
  owner_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  contact_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (owner_id, contact_id)
);
CREATE INDEX contacts_by_contact ON contacts(contact_id);
CREATE TABLE room_messages (
  id BIGSERIAL PRIMARY KEY,
  room TEXT NOT NULL,
  username TEXT NOT NULL,
  message TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE INDEX room_messages_by_room ON room_messages(room, id);
)SQL",
    // 2: the confusable skeletons of every name (filled in by the code below for existing rows).
    R"SQL(
ALTER TABLE users ADD COLUMN skeleton TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN skeleton_folded TEXT NOT NULL DEFAULT '';
CREATE INDEX users_by_skeleton ON users(skeleton);
CREATE INDEX users_by_skeleton_folded ON users(skeleton_folded);
)SQL",
};
// The schema version is the number of migration steps, so adding a step to MIGRATIONS raises it;
// with the two steps shown it is 2, and the assertion below keeps it equal to the embedded store's
// DB_SCHEMA_VERSION.
constexpr int PG_SCHEMA_VERSION = static_cast<int>(sizeof MIGRATIONS / sizeof MIGRATIONS[0]);
static_assert(PG_SCHEMA_VERSION == DB_SCHEMA_VERSION, "both back ends hold the same schema version");

// Reads a row whose columns are, in order, id, name, password_hash, token_version; every users
// query that feeds this function selects exactly those four in that order.
UserRecord read_user(const pqxx::row& r) {
    UserRecord u;
    u.id = r[0].as<int64_t>();
    u.name = r[1].as<std::string>();
    u.password_hash = r[2].as<std::string>();
    u.token_version = r[3].as<int64_t>();
    return u;
}

// Runs in a single transaction: on any early return or exception the transaction is rolled back,
// so a refused or failed migration leaves the database as it was. A non-empty `refusal` tells the
// caller to stop; exceptions go up to the caller.
void migrate(pqxx::connection& conn, std::string& refusal) {
    pqxx::work tx(conn);
    // The transaction-scoped advisory lock is held until commit or rollback. A second node
    // starting at the same moment waits here, then reads the version the first node wrote and
    // returns at the equality check below without changing anything.
    tx.exec_params("SELECT pg_advisory_xact_lock($1)", SCHEMA_LOCK_KEY);
    tx.exec0("CREATE TABLE IF NOT EXISTS schema_info (version INTEGER NOT NULL)");
    pqxx::result r = tx.exec("SELECT version FROM schema_info");
    // No row in schema_info means a database this code has never touched, so it counts as version
    // 0 and every step runs.
    int version = r.empty() ? 0 : r[0][0].as<int>();
    if (version > PG_SCHEMA_VERSION) {
        refusal = "its schema version " + std::to_string(version) + " is newer than this build's " +
                  std::to_string(PG_SCHEMA_VERSION) + "; run a newer brindlewhisper-server";
        // Nothing has been committed, so even the schema_info table created above is rolled back.
        return;  // rolled back
    }
    // Already current: the transaction holds no changes worth keeping and is simply dropped,
    // releasing the lock.
    if (version == PG_SCHEMA_VERSION) return;
    // MIGRATIONS[v] moves the schema from version v to v+1. From version 1, for example, only
    // MIGRATIONS[1] runs, then the skeleton backfill.
    for (int v = version; v < PG_SCHEMA_VERSION; ++v) {
        tx.exec0(MIGRATIONS[v]);
        // Step 2 adds the skeleton columns with a default of '', so existing accounts would match
        // nothing in skeleton_taken until their real skeletons are computed here in the same
        // transaction.
        if (v + 1 == 2) {
            pqxx::result users = tx.exec("SELECT id, name FROM users");
            for (const auto& row : users) {
                NameSkeletons sk = name_skeletons(row[1].as<std::string>());
                tx.exec_params0("UPDATE users SET skeleton = $1, skeleton_folded = $2 WHERE id = $3", sk.as_typed,
                                sk.folded, row[0].as<int64_t>());
            }
        }
    }
    // The row is inserted only when schema_info was empty, which keeps the table at a single row
    // so the read above always finds one version.
    if (r.empty()) tx.exec_params0("INSERT INTO schema_info(version) VALUES ($1)", PG_SCHEMA_VERSION);
    else tx.exec_params0("UPDATE schema_info SET version = $1", PG_SCHEMA_VERSION);
    tx.commit();
}

// Implements Store over a single lazily reopened libpqxx connection. Each public method wraps its
// SQL in run(), which supplies the transaction and turns database errors into a false return plus
// a message. Methods that change rows call commit themselves; read-only ones let the transaction
// roll back when it goes out of scope.
class PgStore final : public Store {
public:
    // Only stores the URL; nothing connects until open() is called.
    explicit PgStore(std::string url) : url_(std::move(url)) {}

    // Connects and brings the schema up to date; false with `error` naming the server.
    bool open(std::string& error) {
        // Both the connect and the migration can throw; either failure lands in the catch below
        // with the URL redacted before it is put in the message.
        try {
            conn_ = std::make_unique<pqxx::connection>(url_);
            std::string refusal;
            migrate(*conn_, refusal);
            if (!refusal.empty()) {
                error = "PostgreSQL database " + redact_database_url(url_) + " refused: " + refusal;
                return false;
            }
            return true;
        } catch (const std::exception& e) {
            error = "PostgreSQL at " + redact_database_url(url_) + " could not be reached: " + one_line(e.what());
            // Drops a half-made connection so that a later call through run() starts from a fresh
            // one.
            conn_.reset();
            return false;
        }
    }

    std::string kind() const override { return "postgresql"; }

    // exec1 throws unless exactly one row comes back, so a true return means the server answered a
    // real query.
    bool ping(std::string& error) override {
        return run(error, [](pqxx::work& tx) { tx.exec1("SELECT 1"); return true; });
    }

    // The result starts as failed and stays so if run() reports any error other than a duplicate.
    DbResult create_user(const std::string& name, const std::string& hash, std::string& error) override {
        DbResult result = DbResult::failed;
        try {
            // rethrow_unique is set so a clash on the unique name_key column escapes run() and is
            // caught below as "exists" rather than reported as a generic failure.
            run(error, [&](pqxx::work& tx) {
                NameSkeletons sk = name_skeletons(name);
                // name_key holds the folded name, which makes two spellings that fold alike
                // collide on the UNIQUE constraint.
                tx.exec_params0(
                    "INSERT INTO users(name, name_key, password_hash, skeleton, skeleton_folded) "
                    "VALUES ($1, $2, $3, $4, $5)",
                    name, fold_name(name), hash, sk.as_typed, sk.folded);
                tx.commit();
                result = DbResult::ok;
                return true;
            }, true);
        } catch (const pqxx::unique_violation&) {
            // The duplicate is an expected outcome, not an error, so any message is cleared.
            error.clear();
            result = DbResult::exists;
        }
        return result;
    }

    std::optional<UserRecord> find_user(const std::string& name, std::string& error) override {
        std::optional<UserRecord> out;
        run(error, [&](pqxx::work& tx) {
            // The exact spelling first, as in the SQLite store.
            pqxx::result r = tx.exec_params(
                "SELECT id, name, password_hash, token_version FROM users WHERE name_key = $1 OR name = $2 "
                "ORDER BY (name = $2) DESC LIMIT 1",
                fold_name(name), name);
            // The ORDER BY ranks the row whose stored name equals the argument exactly above one
            // that only matches by folded key, and LIMIT 1 keeps the winner.
            if (!r.empty()) out = read_user(r[0]);
            return true;
        });
        return out;
    }

    bool skeleton_taken(const std::string& name, std::string& error) override {
        // If run() fails, the lambda never sets `taken`, so the default stands.
        bool taken = true;  // on an error: refuse rather than risk a look-alike
        run(error, [&](pqxx::work& tx) {
            NameSkeletons sk = name_skeletons(name);
            // Both of the new name's skeletons are compared against both stored columns, so a name
            // clashes with an existing one whether the likeness shows as typed or only after
            // folding.
            pqxx::result r = tx.exec_params(
                "SELECT 1 FROM users WHERE skeleton IN ($1, $2) OR skeleton_folded IN ($1, $2) LIMIT 1",
                sk.as_typed, sk.folded);
            taken = !r.empty();
            return true;
        });
        return taken;
    }

    std::optional<UserRecord> find_user_by_id(int64_t id, std::string& error) override {
        std::optional<UserRecord> out;
        run(error, [&](pqxx::work& tx) {
            pqxx::result r =
                tx.exec_params("SELECT id, name, password_hash, token_version FROM users WHERE id = $1", id);
            if (!r.empty()) out = read_user(r[0]);
            return true;
        });
        return out;
    }

    // Deleting a user cascades to their contacts, blocks, prekey devices and queue entries through
    // the ON DELETE CASCADE references; zero rows affected becomes not_found.
    DbResult delete_user(int64_t id, std::string& error) override {
        return write("DELETE FROM users WHERE id = $1", DbResult::not_found, error, id);
    }

    // Bumping token_version in the same statement as the hash change ties the password change to a
    // new token version.
    DbResult set_password(int64_t id, const std::string& hash, std::string& error) override {
        return write("UPDATE users SET password_hash = $1, token_version = token_version + 1 WHERE id = $2",
                     DbResult::not_found, error, hash, id);
    }

    // ON CONFLICT DO NOTHING makes a repeat add affect zero rows, which write() turns into
    // `exists` instead of an error.
    DbResult add_contact(int64_t owner, int64_t contact, std::string& error) override {
        return write("INSERT INTO contacts(owner_id, contact_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                     DbResult::exists, error, owner, contact);
    }

    DbResult delete_contact(int64_t owner, int64_t contact, std::string& error) override {
        return write("DELETE FROM contacts WHERE owner_id = $1 AND contact_id = $2", DbResult::not_found, error,
                     owner, contact);
    }

    // Rows are appended to `out`, which is not cleared first.
    bool list_contacts(int64_t owner, std::vector<ContactRecord>& out, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            // Byte order of the folded key, as SQLite sorts it, whatever the database's locale.
            pqxx::result r = tx.exec_params(
                "SELECT u.name FROM contacts c JOIN users u ON u.id = c.contact_id "
                "WHERE c.owner_id = $1 ORDER BY u.name_key COLLATE \"C\"",
                owner);
            for (const auto& row : r) out.push_back(ContactRecord{row[0].as<std::string>()});
            return true;
        });
    }

    bool add_room_message(const std::string& room, const std::string& username, const std::string& message,
                          const std::string& timestamp, int keep, std::string& error) override {
        // The insert and the pruning share one transaction, so a room never shows the new message
        // without its trim, or the reverse.
        return run(error, [&](pqxx::work& tx) {
            tx.exec_params0("INSERT INTO room_messages(room, username, message, created) VALUES ($1, $2, $3, $4)",
                            room, username, message, timestamp);
            // The subquery picks the id of the (keep+1)-th newest message in the room. With keep 3
            // and ids 1..5, OFFSET 3 yields id 2 and ids 1 and 2 are deleted, leaving 3, 4, 5.
            // With keep or fewer messages the subquery is NULL and nothing is deleted; keep of 0
            // or less turns pruning off.
            if (keep > 0)
                tx.exec_params0(
                    "DELETE FROM room_messages WHERE room = $1 AND id <= "
                    "(SELECT id FROM room_messages WHERE room = $1 ORDER BY id DESC LIMIT 1 OFFSET $2)",
                    room, keep);
            tx.commit();
            return true;
        });
    }

    bool fetch_room(const std::string& room, int limit, std::vector<RoomMessage>& out, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            // The inner query keeps the newest `limit` messages and the outer one puts them back
            // in oldest-first order; results are appended to `out`.
            pqxx::result r = tx.exec_params(
                "SELECT username, message, created FROM "
                "(SELECT id, username, message, created FROM room_messages WHERE room = $1 ORDER BY id DESC "
                "LIMIT $2) newest ORDER BY id ASC",
                room, limit);
            for (const auto& row : r)
                out.push_back(RoomMessage{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>()});
            return true;
        });
    }

    DbResult record_login(int64_t id, int64_t unix_seconds, std::string& error) override {
        // Zero rows affected, because no user has that id, becomes not_found.
        return write("UPDATE users SET last_login = $1 WHERE id = $2", DbResult::not_found, error, unix_seconds, id);
    }

    bool list_users(std::vector<UserSummary>& out, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            // A NULL last_login means the account has never logged in and is reported as 0.
            pqxx::result r = tx.exec("SELECT name, last_login FROM users ORDER BY name_key COLLATE \"C\"");
            for (const auto& row : r)
                out.push_back(UserSummary{row[0].as<std::string>(), row[1].is_null() ? 0 : row[1].as<int64_t>()});
            return true;
        });
    }

    // The per-room counts are appended to out.room_messages in byte order of the room name.
    bool count_rows(StoredCounts& out, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            out.users = tx.exec1("SELECT count(*) FROM users")[0].as<int64_t>();
            pqxx::result r = tx.exec("SELECT room, count(*) FROM room_messages GROUP BY room ORDER BY room COLLATE \"C\"");
            for (const auto& row : r) out.room_messages.emplace_back(row[0].as<std::string>(), row[1].as<int64_t>());
            return true;
        });
    }

    bool replace_password_hash(int64_t id, const std::string& old_hash, const std::string& new_hash,
                               std::string& error) override {
        // A compare-and-set: the hash changes only if it is still `old_hash`. A lost race or a
        // missing user both count as success, since only a database failure returns false.
        return write("UPDATE users SET password_hash = $1 WHERE id = $2 AND password_hash = $3", DbResult::not_found,
                     error, new_hash, id, old_hash) != DbResult::failed;
    }

    // Blocks are kept by the blocked name's key (see server/blocks.h); those older builds kept by account
    // move over once.
    bool prepare_blocks(std::string& error) override {
        // Runs on every start. The table creation is idempotent, and the migration below only
        // fires while the old table still exists.
        return run(error, [](pqxx::work& tx) {
            // The same key as the schema migration, so this step also waits for any migration or
            // other prepare step running on another node.
            tx.exec_params("SELECT pg_advisory_xact_lock($1)", SCHEMA_LOCK_KEY);  // nodes starting together
            tx.exec0(
                "CREATE TABLE IF NOT EXISTS name_blocks ("
                " owner_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                " blocked_key TEXT NOT NULL,"
                " blocked_name TEXT NOT NULL,"
                " PRIMARY KEY (owner_id, blocked_key))");
            // to_regclass returns NULL when no relation of that name exists, so the branch runs
            // only while the older `blocks` table is present.
            if (!tx.exec1("SELECT to_regclass('blocks') IS NULL")[0].as<bool>()) {
                // Each old block by account id becomes a block by that account's current folded
                // key and spelling. ON CONFLICT drops duplicates, and dropping the old table
                // afterwards makes the move happen at most once.
                tx.exec0(
                    "INSERT INTO name_blocks(owner_id, blocked_key, blocked_name) "
                    "SELECT k.owner_id, u.name_key, u.name FROM blocks k JOIN users u ON u.id = k.blocked_id "
                    "ON CONFLICT DO NOTHING");
                tx.exec0("DROP TABLE blocks");
            }
            tx.commit();
            return true;
        });
    }

    // Blocks are stored by key whether or not an account currently has that key; a repeat add
    // affects no row and becomes `exists`.
    DbResult add_block(int64_t owner, const std::string& key, const std::string& name, std::string& error) override {
        return write("INSERT INTO name_blocks(owner_id, blocked_key, blocked_name) VALUES ($1, $2, $3) "
                     "ON CONFLICT DO NOTHING",
                     DbResult::exists, error, owner, key, name);
    }

    DbResult delete_block(int64_t owner, const std::string& key, std::string& error) override {
        return write("DELETE FROM name_blocks WHERE owner_id = $1 AND blocked_key = $2", DbResult::not_found, error,
                     owner, key);
    }

    // COALESCE shows the current spelling of the account that holds the key today, and falls back
    // to the spelling saved when the block was made if no account holds it.
    bool list_blocks(int64_t owner, std::vector<BlockedName>& out, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            pqxx::result r = tx.exec_params(
                "SELECT k.blocked_key, COALESCE(u.name, k.blocked_name) FROM name_blocks k "
                "LEFT JOIN users u ON u.name_key = k.blocked_key WHERE k.owner_id = $1 "
                "ORDER BY k.blocked_key COLLATE \"C\"",
                owner);
            for (const auto& row : r) out.push_back({row[0].as<std::string>(), row[1].as<std::string>()});
            return true;
        });
    }

    bool all_blocks(std::vector<std::pair<std::string, std::string>>& out, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            // Each pair is (owner's name, blocked key); rows are appended in no set order.
            pqxx::result r = tx.exec("SELECT o.name, k.blocked_key FROM name_blocks k JOIN users o ON o.id = k.owner_id");
            for (const auto& row : r) out.emplace_back(row[0].as<std::string>(), row[1].as<std::string>());
            return true;
        });
    }

    // The same tables and rules as the embedded database's (server/prekeys.cpp).
    bool prepare_prekeys(std::string& error) override {
        return run(error, [](pqxx::work& tx) {
            tx.exec_params("SELECT pg_advisory_xact_lock($1)", SCHEMA_LOCK_KEY);  // nodes starting together
            // Each user keeps at most one row per device, holding its identity key, signed prekey
            // and last-resort key.
            tx.exec0(
                "CREATE TABLE IF NOT EXISTS prekey_devices ("
                " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                " device BIGINT NOT NULL,"
                " identity_key TEXT NOT NULL,"
                " signed_prekey_id BIGINT NOT NULL,"
                " signed_prekey TEXT NOT NULL,"
                " signed_prekey_signature TEXT NOT NULL,"
                " last_resort_id BIGINT NOT NULL,"
                " last_resort_key TEXT NOT NULL,"
                " published_at BIGINT NOT NULL,"
                " PRIMARY KEY (user_id, device))");
            // One-time keys hang off their device row; the cascade removes them whenever the
            // device row is pruned or its user is deleted.
            tx.exec0(
                "CREATE TABLE IF NOT EXISTS prekey_one_time ("
                " user_id BIGINT NOT NULL,"
                " device BIGINT NOT NULL,"
                " key_id BIGINT NOT NULL,"
                " key TEXT NOT NULL,"
                " PRIMARY KEY (user_id, device, key_id),"
                " FOREIGN KEY (user_id, device) REFERENCES prekey_devices(user_id, device) ON DELETE CASCADE)");
            tx.commit();
            return true;
        });
    }

    bool put_prekeys(int64_t user, const PrekeyUploadRecord& upload, int64_t now, size_t& one_time_left,
                     std::string& error) override {
        // Everything below runs in one transaction, so an upload is stored whole or not at all.
        const PrekeyDeviceRecord& d = upload.device;
        const int64_t device = d.device;
        return run(error, [&](pqxx::work& tx) {
            // The device's row locked first: two uploads of one device take turns.
            tx.exec_params("SELECT 1 FROM prekey_devices WHERE user_id = $1 AND device = $2 FOR UPDATE", user, device);
            // When the uploaded identity key differs from the stored one, the device's old
            // one-time keys are dropped, since they were made under the earlier identity. A new
            // device or an unchanged identity deletes nothing.
            tx.exec_params0(
                "DELETE FROM prekey_one_time WHERE user_id = $1 AND device = $2 AND EXISTS (SELECT 1 FROM "
                "prekey_devices WHERE user_id = $1 AND device = $2 AND identity_key <> $3)",
                user, device, d.identity_key);
            // The upsert replaces every published field of an existing device and stamps
            // published_at with the server's `now`.
            tx.exec_params0(
                "INSERT INTO prekey_devices(user_id, device, identity_key, signed_prekey_id, signed_prekey, "
                "signed_prekey_signature, last_resort_id, last_resort_key, published_at) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (user_id, device) DO UPDATE SET "
                "identity_key = excluded.identity_key, signed_prekey_id = excluded.signed_prekey_id, "
                "signed_prekey = excluded.signed_prekey, signed_prekey_signature = excluded.signed_prekey_signature, "
                "last_resort_id = excluded.last_resort_id, last_resort_key = excluded.last_resort_key, "
                "published_at = excluded.published_at",
                user, device, d.identity_key, static_cast<int64_t>(d.signed_prekey_id), d.signed_prekey, d.signature,
                static_cast<int64_t>(d.last_resort.id), d.last_resort.key, now);
            // The count starts from the keys already on file, so the cap below applies to the
            // stored total, not just to this upload.
            int64_t count = tx.exec_params1("SELECT count(*) FROM prekey_one_time WHERE user_id = $1 AND device = $2",
                                            user, device)[0].as<int64_t>();
            for (const PrekeyPublic& k : upload.one_time) {
                // With PREKEY_ONE_TIME_KEPT at 100 and 98 keys stored, for example, only the first
                // two new keys are inserted and the rest are dropped.
                if (count >= static_cast<int64_t>(PREKEY_ONE_TIME_KEPT)) break;
                // A key id already on file affects zero rows and adds nothing to the count, so
                // duplicates never use up the cap.
                count += tx.exec_params("INSERT INTO prekey_one_time(user_id, device, key_id, key) VALUES ($1, $2, $3, $4) "
                                        "ON CONFLICT DO NOTHING",
                                        user, device, static_cast<int64_t>(k.id), k.key).affected_rows();
            }
            // Only the PREKEY_DEVICES_KEPT most recently published devices survive, with ties
            // broken by device number; older devices and, by cascade, their one-time keys are
            // removed. The device just uploaded carries the newest published_at.
            tx.exec_params0(
                "DELETE FROM prekey_devices WHERE user_id = $1 AND device NOT IN (SELECT device FROM prekey_devices "
                "WHERE user_id = $1 ORDER BY published_at DESC, device LIMIT $2)",
                user, static_cast<int64_t>(PREKEY_DEVICES_KEPT));
            tx.commit();
            // Set only after the commit succeeds, so the caller never sees a count for an upload
            // that was rolled back.
            one_time_left = static_cast<size_t>(count);
            return true;
        });
    }

    DbResult prekey_status(int64_t user, uint32_t device, PrekeyStatusRecord& out, std::string& error) override {
        // Stays `failed` if run() reports an error, and otherwise becomes ok or not_found
        // depending on whether the device row exists.
        DbResult result = DbResult::failed;
        run(error, [&](pqxx::work& tx) {
            pqxx::result r = tx.exec_params(
                "SELECT signed_prekey_id, (SELECT count(*) FROM prekey_one_time o WHERE o.user_id = d.user_id AND "
                "o.device = d.device) FROM prekey_devices d WHERE d.user_id = $1 AND d.device = $2",
                user, static_cast<int64_t>(device));
            result = r.empty() ? DbResult::not_found : DbResult::ok;
            if (!r.empty()) {
                out.signed_prekey_id = static_cast<uint32_t>(r[0][0].as<int64_t>());
                out.one_time_left = static_cast<size_t>(r[0][1].as<int64_t>());
            }
            return true;
        });
        return result;
    }

    bool take_prekey_bundles(int64_t user, std::vector<PrekeyBundleRecord>& out, std::string& error) override {
        // Results are gathered locally and moved into `out` only after the commit, so a failed
        // call leaves `out` untouched.
        return run(error, [&](pqxx::work& tx) {
            std::vector<PrekeyBundleRecord> bundles;
            pqxx::result devices = tx.exec_params(
                "SELECT device, identity_key, signed_prekey_id, signed_prekey, signed_prekey_signature, last_resort_id, "
                "last_resort_key FROM prekey_devices WHERE user_id = $1 ORDER BY device",
                user);
            // Each device yields one bundle, in device order; each bundle consumes at most one
            // one-time key, the lowest key id available to this transaction.
            for (const auto& row : devices) {
                PrekeyBundleRecord b;
                b.device.device = static_cast<uint32_t>(row[0].as<int64_t>());
                b.device.identity_key = row[1].as<std::string>();
                b.device.signed_prekey_id = static_cast<uint32_t>(row[2].as<int64_t>());
                b.device.signed_prekey = row[3].as<std::string>();
                b.device.signature = row[4].as<std::string>();
                b.device.last_resort = {static_cast<uint32_t>(row[5].as<int64_t>()), row[6].as<std::string>()};
                // SKIP LOCKED: a key another node is handing out right now is passed over, not waited for and
                // then found gone (which would hand out the last-resort key while one-time keys remain).
                pqxx::result taken = tx.exec_params(
                    "DELETE FROM prekey_one_time WHERE (user_id, device, key_id) IN (SELECT user_id, device, key_id "
                    "FROM prekey_one_time WHERE user_id = $1 AND device = $2 ORDER BY key_id LIMIT 1 FOR UPDATE "
                    "SKIP LOCKED) RETURNING key_id, key",
                    user, static_cast<int64_t>(b.device.device));
                // No free one-time key, either because none is left or because all are locked by
                // other transactions, means the bundle carries the device's last-resort key and is
                // marked as such.
                if (!taken.empty()) {
                    b.one_time = {static_cast<uint32_t>(taken[0][0].as<int64_t>()), taken[0][1].as<std::string>()};
                } else {
                    b.one_time = b.device.last_resort;
                    b.last_resort = true;
                }
                bundles.push_back(std::move(b));
            }
            tx.commit();
            out = std::move(bundles);
            return true;
        });
    }

    // The user is matched by folded name key, not by account id.
    bool has_prekey_device(const std::string& folded_user, uint32_t device, std::string& error) override {
        bool found = false;
        run(error, [&](pqxx::work& tx) {
            found = !tx.exec_params("SELECT 1 FROM prekey_devices d JOIN users u ON u.id = d.user_id "
                                    "WHERE u.name_key = $1 AND d.device = $2",
                                    folded_user, static_cast<int64_t>(device)).empty();
            return true;
        });
        return found;
    }

    // The queue (see server/queue.h), made like the blocks table: outside the numbered schema.
    bool prepare_queue(std::string& error) override {
        // Takes the same advisory lock as the other start-up steps; every statement is idempotent,
        // so running it again on each start changes nothing.
        return run(error, [](pqxx::work& tx) {
            tx.exec_params("SELECT pg_advisory_xact_lock($1)", SCHEMA_LOCK_KEY);  // nodes starting together
            tx.exec0(
                "CREATE TABLE IF NOT EXISTS queue_entries ("
                " id BIGSERIAL PRIMARY KEY,"
                " recipient_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                " recipient_device BIGINT NOT NULL,"
                " sender TEXT NOT NULL,"
                " sender_device BIGINT NOT NULL,"
                " message_id TEXT NOT NULL,"
                " payload TEXT NOT NULL,"
                " arrival BIGINT NOT NULL,"
                " size BIGINT NOT NULL)");
            // The index leads with recipient and device, then id, matching the per-device fetch
            // order and the count-and-size totals in queue_commit; size is carried in the index
            // too.
            tx.exec0("CREATE INDEX IF NOT EXISTS queue_by_recipient ON queue_entries(recipient_id, recipient_device, id, size)");
            tx.exec0("CREATE INDEX IF NOT EXISTS queue_by_arrival ON queue_entries(arrival)");
            // Each queued message looks its recipient up by name (find_user: by key or exact spelling).
            tx.exec0("CREATE INDEX IF NOT EXISTS users_by_name ON users(name)");
            tx.commit();
            return true;
        });
    }

    // Stores new entries and applies acks in a single transaction, so both commit together or
    // neither does.
    bool queue_commit(std::vector<QueueEntry>& entries, std::vector<QueueStored>& outcomes, const std::vector<QueueAck>& acks,
                      const QueueCaps& caps, int64_t now, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            QueueWriteSteps steps;
            // The recipient's row is locked for the rest of the transaction: two nodes storing for the same
            // recipient count its queue one after the other, and the account cannot go meanwhile.
            steps.account_exists = [&](int64_t id) {
                // FOR NO KEY UPDATE blocks a concurrent delete of the user row until this
                // transaction ends. An empty result means the account does not exist.
                return !tx.exec_params("SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE", id).empty();
            };
            // Reports how many entries and how many payload bytes the device already holds;
            // coalesce turns the sum over an empty queue into 0.
            steps.holds = [&](int64_t id, uint32_t device, size_t& n, size_t& bytes) {
                pqxx::row r = tx.exec_params1(
                    "SELECT count(*), coalesce(sum(size), 0) FROM queue_entries WHERE recipient_id = $1 AND recipient_device = $2",
                    id, static_cast<int64_t>(device));
                n = r[0].as<size_t>();
                bytes = r[1].as<size_t>();
            };
            // Stores the payload's byte length as `size` and returns the new row id.
            steps.insert = [&](const QueueEntry& e) {
                return tx.exec_params1(
                    "INSERT INTO queue_entries(recipient_id, recipient_device, sender, sender_device, message_id, payload, "
                    "arrival, size) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
                    e.recipient_id, static_cast<int64_t>(e.recipient_device), e.sender, static_cast<int64_t>(e.sender_device),
                    e.message_id, e.payload, now, static_cast<int64_t>(e.payload.size()))[0].as<int64_t>();
            };
            // All entries of one commit share the same arrival time, the one the insert step
            // writes.
            for (auto& e : entries) e.arrival = now;
            // Hands the entries, caps and database steps to the shared queue logic, which fills
            // `outcomes`.
            queue_store_entries(entries, outcomes, caps, steps);
            // An ack deletes its entry only when the recipient id and device also match, so an ack
            // cannot remove another recipient's entry; an ack for an entry already gone affects
            // nothing.
            for (const auto& ack : acks)
                tx.exec_params0("DELETE FROM queue_entries WHERE id = $1 AND recipient_id = $2 AND recipient_device = $3",
                                ack.entry_id, ack.recipient_id, static_cast<int64_t>(ack.device));
            tx.commit();
            return true;
        });
    }

    bool queue_fetch(int64_t recipient_id, uint32_t device, int64_t after, int64_t not_before, size_t max_entries,
                     size_t max_bytes, std::vector<QueueEntry>& out, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            // `after` acts as an id cursor and `not_before` as an arrival floor; LIMIT applies
            // max_entries in the database, while max_bytes is applied below.
            pqxx::result r = tx.exec_params(
                "SELECT id, sender, sender_device, message_id, payload, arrival FROM queue_entries "
                "WHERE recipient_id = $1 AND recipient_device = $2 AND id > $3 AND arrival >= $4 ORDER BY id LIMIT $5",
                recipient_id, static_cast<int64_t>(device), after, not_before, static_cast<int64_t>(max_entries));
            size_t bytes = 0;
            for (const auto& row : r) {
                // The check comes before each entry is added, so the total can pass max_bytes by
                // one entry. With max_bytes 100 and payloads of 60, 60 and 10, the first two are
                // taken (0 and 60 are below 100) and the third is not (120). At least one entry is
                // returned whenever any match and max_bytes is above 0.
                if (bytes >= max_bytes) break;
                QueueEntry e;
                e.id = row[0].as<int64_t>();
                e.recipient_id = recipient_id;
                e.recipient_device = device;
                e.sender = row[1].as<std::string>();
                e.sender_device = static_cast<uint32_t>(row[2].as<int64_t>());
                e.message_id = row[3].as<std::string>();
                e.payload = row[4].as<std::string>();
                e.arrival = row[5].as<int64_t>();
                bytes += e.payload.size();
                out.push_back(std::move(e));
            }
            return true;
        });
    }

    // Nodes expiring at the same moment skip each other's rows, so each entry's sender is told once.
    bool queue_expire(int64_t arrived_before, size_t max, std::vector<QueueExpired>& out, std::string& error) override {
        return run(error, [&](pqxx::work& tx) {
            // Unlike the other listing methods, this one clears `out` first.
            out.clear();
            // Up to `max` entries that arrived before the cutoff are deleted, oldest id first, and
            // the deleted rows come back with the recipient's current name; an empty name is
            // reported when no user row matches the recipient id.
            pqxx::result r = tx.exec_params(
                "WITH gone AS (DELETE FROM queue_entries WHERE id IN (SELECT id FROM queue_entries WHERE arrival < $1 "
                "ORDER BY id LIMIT $2 FOR UPDATE SKIP LOCKED) RETURNING recipient_id, sender, message_id) "
                "SELECT g.sender, coalesce(u.name, ''), g.message_id FROM gone g LEFT JOIN users u ON u.id = g.recipient_id",
                arrived_before, static_cast<int64_t>(max));
            for (const auto& row : r) out.push_back({row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>()});
            tx.commit();
            return true;
        });
    }

private:
    // Trims trailing newlines and spaces, then turns inner newlines into spaces, so "a\nb\n "
    // becomes "a b" and a message fits on one log line.
    static std::string one_line(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        for (char& c : text)
            if (c == '\n') c = ' ';
        return text;
    }

    // Runs body in a transaction on a live connection (opened again if it was lost). Database errors
    // come back as false with `error` filled; with rethrow_unique, a unique violation is thrown on so
    // the caller can tell "exists" from a failure. A connection found broken (the server restarted since
    // the last call) is replaced and the body run once more: a broken connection means the transaction
    // never committed. A commit whose outcome is unknown (in_doubt_error) is never run again.
    template <typename Body>
    bool run(std::string& error, Body&& body, bool rethrow_unique = false) {
        // The loop runs at most twice: only a broken connection on the first attempt leads to a
        // second pass.
        for (int attempt = 0;; ++attempt) {
            try {
                // A connection that is missing after an earlier failure, or closed, is replaced
                // before the transaction starts; a connect failure here is caught by the handlers
                // below.
                if (!conn_ || !conn_->is_open()) {
                    conn_.reset();
                    conn_ = std::make_unique<pqxx::connection>(url_);
                }
                pqxx::work tx(*conn_);
                // The body's return value is passed through. If the body throws, `tx` is destroyed
                // without a commit and its work is rolled back.
                return body(tx);
            } catch (const pqxx::unique_violation&) {
                if (rethrow_unique) throw;
                error = "PostgreSQL: duplicate key";
                return false;
            } catch (const pqxx::broken_connection& e) {
                conn_.reset();
                // On the retry the connection is null, so the top of the loop opens a new one.
                if (attempt == 0) continue;
                error = "PostgreSQL connection lost: " + one_line(e.what());
                return false;
            } catch (const std::exception& e) {
                error = "PostgreSQL: " + one_line(e.what());
                return false;
            }
        }
    }

    // Runs one parameterised statement and commits it. It maps one or more affected rows to ok,
    // zero rows to the caller's `unchanged` value (for example, `exists` for an insert that hits
    // ON CONFLICT DO NOTHING, or `not_found` for an update matching no row), and any error to
    // failed.
    template <typename... Args>
    DbResult write(const char* sql, DbResult unchanged, std::string& error, const Args&... args) {
        DbResult result = DbResult::failed;
        run(error, [&](pqxx::work& tx) {
            pqxx::result r = tx.exec_params(sql, args...);
            tx.commit();
            result = r.affected_rows() > 0 ? DbResult::ok : unchanged;
            return true;
        });
        return result;
    }

    // Kept for the whole life of the store because run() reconnects from it after a lost
    // connection.
    std::string url_;
    // Null after a connection failure until the next call through run() opens a new one.
    std::unique_ptr<pqxx::connection> conn_;
};

}  // namespace

// Returns nullptr, with `error` filled by open(), when the server cannot be reached or the schema
// is refused.
std::unique_ptr<Store> store_open_postgresql(const std::string& url, std::string& error) {
    auto store = std::make_unique<PgStore>(url);
    if (!store->open(error)) return nullptr;
    return store;
}

}  // namespace brindle::server
