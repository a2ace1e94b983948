// server/blocks.cpp — the block lists (see blocks.h).
#include "server/blocks.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace brindle::server {

namespace {

// Guards blocked_by and makes each version bump happen together with the map change it announces.
std::mutex blocks_mutex;
// Keyed by fold_name of the blocker's account name; each set holds blocked keys as stored. Both
// delete paths erase a set once it is empty, so a present key never maps to an empty set.
std::map<std::string, std::set<std::string>> blocked_by;  // blocks_mutex; blocker's key -> keys it blocked
// Readers compare two blocks_generation() values to learn that some block changed. The release
// increment pairs with the acquire load there.
std::atomic<uint64_t> blocks_version{0};                 // moves on (under blocks_mutex) with every change

// Blocks are kept by the blocked name's key, so they outlive the blocked account. Older builds kept them by
// account in `blocks`; those move here once (the accounts they name still exist then) and the old table goes.
const char* const BLOCKS_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS name_blocks (
  owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  blocked_key TEXT NOT NULL,
  blocked_name TEXT NOT NULL,
  PRIMARY KEY (owner_id, blocked_key)
);
)";
// Runs inside the transaction of sqlite_prepare_blocks, so the copy and the DROP commit together
// or not at all. OR IGNORE lets pairs already in name_blocks pass.
const char* const BLOCKS_FROM_ACCOUNTS = R"(
INSERT OR IGNORE INTO name_blocks(owner_id, blocked_key, blocked_name)
  SELECT k.owner_id, u.name_key, u.name FROM blocks k JOIN users u ON u.id = k.blocked_id;
DROP TABLE blocks;
)";

}  // namespace

// The new map is built before the lock is taken and then swapped in whole, so user_blocks sees the
// old map or the new one, never a mix. On a storage error the old map stays.
bool blocks_reload(Store& db, std::string& error) {
    std::vector<std::pair<std::string, std::string>> rows;
    if (!db.all_blocks(rows, error)) return false;
    std::map<std::string, std::set<std::string>> fresh;
    for (auto& [owner, blocked] : rows) fresh[fold_name(owner)].insert(std::move(blocked));
    std::lock_guard<std::mutex> lock(blocks_mutex);
    blocked_by.swap(fresh);
    blocks_version.fetch_add(1, std::memory_order_release);
    return true;
}

// A user who is not found with an empty error (for example, a deleted account) leaves fresh empty.
// Its entry, under the folded given name, is then dropped.
bool blocks_reload_user(Store& db, const std::string& name, std::string& error) {
    auto owner = db.find_user(name, error);
    if (!owner && !error.empty()) return false;
    std::set<std::string> fresh;
    if (owner) {
        std::vector<BlockedName> names;
        if (!db.list_blocks(owner->id, names, error)) return false;
        for (auto& b : names) fresh.insert(std::move(b.key));
    }
    std::lock_guard<std::mutex> lock(blocks_mutex);
    // The stored name is preferred when the account exists, so the key matches what blocks_reload
    // would fold.
    const std::string key = fold_name(owner ? owner->name : name);
    if (fresh.empty()) blocked_by.erase(key);
    else blocked_by[key].swap(fresh);
    blocks_version.fetch_add(1, std::memory_order_release);
    return true;
}

bool blocks_open(Store& db, std::string& error) {
    if (!db.prepare_blocks(error)) {
        error = "blocks table: " + error;
        return false;
    }
    return blocks_reload(db, error);
}

// The map is updated on any result but failed. A duplicate (exists) still means the row is stored,
// so mirroring it is harmless because set insertion ignores repeats.
DbResult db_add_block(Store& db, const UserRecord& owner, const UserRecord& blocked, std::string& error) {
    const std::string key = fold_name(blocked.name);
    DbResult r = db.add_block(owner.id, key, blocked.name, error);
    if (r != DbResult::failed) {
        std::lock_guard<std::mutex> lock(blocks_mutex);
        blocked_by[fold_name(owner.name)].insert(key);
        blocks_version.fetch_add(1, std::memory_order_release);
    }
    return r;
}

// Mirrors the store on any result but failed, so the in-memory map follows the table even when no
// row was removed.
DbResult db_delete_block(Store& db, const UserRecord& owner, const std::string& blocked_name, std::string& error) {
    const std::string key = fold_name(blocked_name);
    DbResult r = db.delete_block(owner.id, key, error);
    if (r != DbResult::failed) {
        std::lock_guard<std::mutex> lock(blocks_mutex);
        auto it = blocked_by.find(fold_name(owner.name));
        if (it != blocked_by.end()) {
            it->second.erase(key);
            if (it->second.empty()) blocked_by.erase(it);
        }
        blocks_version.fetch_add(1, std::memory_order_release);
    }
    return r;
}

// Appends to out without clearing it. The names come from list_blocks, which gives an account's
// current spelling when one still holds the key.
bool db_list_blocks(Store& db, int64_t owner, std::vector<std::string>& out, std::string& error) {
    std::vector<BlockedName> names;
    if (!db.list_blocks(owner, names, error)) return false;
    for (auto& b : names) out.push_back(std::move(b.name));
    return true;
}

// Takes no lock; only suitable for spotting change, not for reading the map.
uint64_t blocks_generation() { return blocks_version.load(std::memory_order_acquire); }

// Both arguments must already be folded keys; unlike the other functions here, nothing is folded.
bool user_blocks(const std::string& blocker_key, const std::string& sender_key) {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    auto it = blocked_by.find(blocker_key);
    return it != blocked_by.end() && it->second.count(sender_key) > 0;
}

// [SECTION] The embedded database
bool sqlite_prepare_blocks(SQLite::Database& db, std::string& error) {
    try {
        // If commit is never reached because of an exception, the transaction object rolls back.
        // This leaves neither a half-made schema nor a half-done migration.
        SQLite::Transaction tx(db);
        db.exec(BLOCKS_SCHEMA);
        if (db.tableExists("blocks")) db.exec(BLOCKS_FROM_ACCOUNTS);
        tx.commit();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

DbResult sqlite_add_block(SQLite::Database& db, int64_t owner, const std::string& key, const std::string& name,
                          std::string& error) {
    try {
        SQLite::Statement q(db, "INSERT OR IGNORE INTO name_blocks(owner_id, blocked_key, blocked_name) VALUES (?, ?, ?)");
        q.bind(1, owner);
        q.bind(2, key);
        q.bind(3, name);
        // OR IGNORE changes zero rows when the (owner, key) pair already exists, which is reported
        // as exists rather than failed.
        return q.exec() > 0 ? DbResult::ok : DbResult::exists;
    } catch (const std::exception& e) {
        error = e.what();
        return DbResult::failed;
    }
}

bool sqlite_list_blocks(SQLite::Database& db, int64_t owner, std::vector<BlockedName>& out, std::string& error) {
    try {
        // The LEFT JOIN keeps blocks whose account is gone, falling back to the name stored when
        // the block was made.
        SQLite::Statement q(db,
                            "SELECT k.blocked_key, COALESCE(u.name, k.blocked_name) FROM name_blocks k "
                            "LEFT JOIN users u ON u.name_key = k.blocked_key WHERE k.owner_id = ? ORDER BY k.blocked_key");
        q.bind(1, owner);
        while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool sqlite_all_blocks(SQLite::Database& db, std::vector<std::pair<std::string, std::string>>& out,
                       std::string& error) {
    try {
        // Owner names come back unfolded; blocks_reload folds them before using them as map keys.
        SQLite::Statement q(db, "SELECT o.name, k.blocked_key FROM name_blocks k JOIN users o ON o.id = k.owner_id");
        while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace brindle::server
