// server/blocks.cpp — the block lists (see blocks.h).
#include "server/blocks.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace brindle::server {

namespace {

std::mutex blocks_mutex;
std::map<std::string, std::set<std::string>> blocked_by;  // blocks_mutex; blocker's name -> names it blocked
std::atomic<uint64_t> blocks_version{0};                 // moves on (under blocks_mutex) with every change

const char* const BLOCKS_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS blocks (
  owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  blocked_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (owner_id, blocked_id)
);
CREATE INDEX IF NOT EXISTS blocks_by_blocked ON blocks(blocked_id);
)";

}  // namespace

bool blocks_reload(Store& db, std::string& error) {
    std::vector<std::pair<std::string, std::string>> rows;
    if (!db.all_blocks(rows, error)) return false;
    std::map<std::string, std::set<std::string>> fresh;
    for (auto& [owner, blocked] : rows) fresh[owner].insert(std::move(blocked));
    std::lock_guard<std::mutex> lock(blocks_mutex);
    blocked_by.swap(fresh);
    blocks_version.fetch_add(1, std::memory_order_release);
    return true;
}

bool blocks_reload_user(Store& db, const std::string& name, std::string& error) {
    auto owner = db.find_user(name, error);
    if (!owner && !error.empty()) return false;
    std::set<std::string> fresh;
    if (owner) {
        std::vector<std::string> names;
        if (!db.list_blocks(owner->id, names, error)) return false;
        fresh.insert(names.begin(), names.end());
    }
    std::lock_guard<std::mutex> lock(blocks_mutex);
    const std::string& key = owner ? owner->name : name;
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

DbResult db_add_block(Store& db, const UserRecord& owner, const UserRecord& blocked, std::string& error) {
    DbResult r = db.add_block(owner.id, blocked.id, error);
    if (r != DbResult::failed) {
        std::lock_guard<std::mutex> lock(blocks_mutex);
        blocked_by[owner.name].insert(blocked.name);
        blocks_version.fetch_add(1, std::memory_order_release);
    }
    return r;
}

DbResult db_delete_block(Store& db, const UserRecord& owner, const UserRecord& blocked, std::string& error) {
    DbResult r = db.delete_block(owner.id, blocked.id, error);
    if (r != DbResult::failed) {
        std::lock_guard<std::mutex> lock(blocks_mutex);
        auto it = blocked_by.find(owner.name);
        if (it != blocked_by.end()) {
            it->second.erase(blocked.name);
            if (it->second.empty()) blocked_by.erase(it);
        }
        blocks_version.fetch_add(1, std::memory_order_release);
    }
    return r;
}

bool db_list_blocks(Store& db, int64_t owner, std::vector<std::string>& out, std::string& error) {
    return db.list_blocks(owner, out, error);
}

uint64_t blocks_generation() { return blocks_version.load(std::memory_order_acquire); }

bool user_blocks(const std::string& blocker, const std::string& sender) {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    auto it = blocked_by.find(blocker);
    return it != blocked_by.end() && it->second.count(sender) > 0;
}

// [SECTION] The embedded database
bool sqlite_prepare_blocks(SQLite::Database& db, std::string& error) {
    try {
        db.exec(BLOCKS_SCHEMA);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool sqlite_list_blocks(SQLite::Database& db, int64_t owner, std::vector<std::string>& out, std::string& error) {
    try {
        SQLite::Statement q(db,
                            "SELECT u.name FROM blocks k JOIN users u ON u.id = k.blocked_id "
                            "WHERE k.owner_id = ? ORDER BY u.name_key");
        q.bind(1, owner);
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool sqlite_all_blocks(SQLite::Database& db, std::vector<std::pair<std::string, std::string>>& out,
                       std::string& error) {
    try {
        SQLite::Statement q(db,
                            "SELECT o.name, b.name FROM blocks k JOIN users o ON o.id = k.owner_id "
                            "JOIN users b ON b.id = k.blocked_id");
        while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace brindle::server
