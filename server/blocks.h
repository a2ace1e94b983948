// server/blocks.h — each account's list of blocked users: the table, the web service's reads and writes, and
// the in-memory copy the relay asks for every routed line.
//
// A user who blocks a name gets nothing from that account through the relay (lines, typing, key and file
// offers); to the blocked sender the blocker looks not connected. A block is kept under the blocked name's
// key (fold_name), not the account: deleting the blocked account and signing the same name up again, in any
// case, meets the same block. Deleting the blocker's account removes its list (foreign key), and the copy is
// read again (on every node of a cluster) after any deletion.
// Threads: web workers write (holding db_mutex for the database), the relay thread reads the copy;
// blocks_mutex guards the copy only.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/storage.h"

namespace SQLite { class Database; }

namespace brindle::server {

// Makes the table when missing and loads every block into the relay's copy. Start-up, after db_open.
bool blocks_open(Store& db, std::string& error);
// Reads every block again into the copy (after an account was deleted). Caller holds db_mutex.
bool blocks_reload(Store& db, std::string& error);

// Reads one account's list again into the copy (another node of a cluster changed it). A connection of the
// caller's own; no lock needed.
bool blocks_reload_user(Store& db, const std::string& name, std::string& error);

// Caller holds db_mutex. ok: added / removed; exists: already blocked; not_found: was not blocked.
DbResult db_add_block(Store& db, const UserRecord& owner, const UserRecord& blocked, std::string& error);
// `blocked_name` in any case; its account may be gone.
DbResult db_delete_block(Store& db, const UserRecord& owner, const std::string& blocked_name, std::string& error);
// The names the owner blocked (each as its account spells it now, or as it was blocked when it has none), in
// key order.
bool db_list_blocks(Store& db, int64_t owner, std::vector<std::string>& out, std::string& error);

// True when the user whose key (fold_name) is `blocker_key` blocked the name whose key is `sender_key`.
// Any thread.
bool user_blocks(const std::string& blocker_key, const std::string& sender_key);
// Moves on with every change to any block list, so an answer of user_blocks kept beside the generation it
// was read at is known current while this still returns that. Any thread.
uint64_t blocks_generation();

// The embedded database's side of Store's block reads and of making the table (and moving blocks kept by
// account, from older builds, to their names).
bool sqlite_prepare_blocks(SQLite::Database& db, std::string& error);
DbResult sqlite_add_block(SQLite::Database& db, int64_t owner, const std::string& key, const std::string& name,
                          std::string& error);
bool sqlite_list_blocks(SQLite::Database& db, int64_t owner, std::vector<BlockedName>& out, std::string& error);
bool sqlite_all_blocks(SQLite::Database& db, std::vector<std::pair<std::string, std::string>>& out,
                       std::string& error);

}  // namespace brindle::server
