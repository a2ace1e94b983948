// server/blocks.cpp — the block lists (see blocks.h).
#include "server/blocks.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <mutex>
#include <set>

namespace {

std::mutex blocks_mutex;
std::map<std::string, std::set<std::string>> blocked_by;  // blocks_mutex; blocker's name -> names it blocked

const char* const BLOCKS_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS blocks (
  owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  blocked_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (owner_id, blocked_id)
);
CREATE INDEX IF NOT EXISTS blocks_by_blocked ON blocks(blocked_id);
)";

}  // namespace

bool blocks_reload(SQLite::Database& db, std::string& error) {
    std::map<std::string, std::set<std::string>> fresh;
    try {
        SQLite::Statement q(db,
                            "SELECT o.name, b.name FROM blocks k JOIN users o ON o.id = k.owner_id "
                            "JOIN users b ON b.id = k.blocked_id");
        while (q.executeStep()) fresh[q.getColumn(0).getString()].insert(q.getColumn(1).getString());
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    std::lock_guard<std::mutex> lock(blocks_mutex);
    blocked_by.swap(fresh);
    return true;
}

bool blocks_open(SQLite::Database& db, std::string& error) {
    try {
        db.exec(BLOCKS_SCHEMA);
    } catch (const std::exception& e) {
        error = std::string("blocks table: ") + e.what();
        return false;
    }
    return blocks_reload(db, error);
}

DbResult db_add_block(SQLite::Database& db, const UserRecord& owner, const UserRecord& blocked, std::string& error) {
    try {
        SQLite::Statement q(db, "INSERT OR IGNORE INTO blocks(owner_id, blocked_id) VALUES (?, ?)");
        q.bind(1, owner.id);
        q.bind(2, blocked.id);
        const bool added = q.exec() > 0;
        std::lock_guard<std::mutex> lock(blocks_mutex);
        blocked_by[owner.name].insert(blocked.name);
        return added ? DbResult::ok : DbResult::exists;
    } catch (const std::exception& e) {
        error = e.what();
        return DbResult::failed;
    }
}

DbResult db_delete_block(SQLite::Database& db, const UserRecord& owner, const UserRecord& blocked, std::string& error) {
    try {
        SQLite::Statement q(db, "DELETE FROM blocks WHERE owner_id = ? AND blocked_id = ?");
        q.bind(1, owner.id);
        q.bind(2, blocked.id);
        const bool removed = q.exec() > 0;
        std::lock_guard<std::mutex> lock(blocks_mutex);
        auto it = blocked_by.find(owner.name);
        if (it != blocked_by.end()) {
            it->second.erase(blocked.name);
            if (it->second.empty()) blocked_by.erase(it);
        }
        return removed ? DbResult::ok : DbResult::not_found;
    } catch (const std::exception& e) {
        error = e.what();
        return DbResult::failed;
    }
}

bool db_list_blocks(SQLite::Database& db, int64_t owner, std::vector<std::string>& out, std::string& error) {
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

bool user_blocks(const std::string& blocker, const std::string& sender) {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    auto it = blocked_by.find(blocker);
    return it != blocked_by.end() && it->second.count(sender) > 0;
}
