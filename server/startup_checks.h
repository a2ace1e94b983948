// server/startup_checks.h — what the server checks before it serves: that no other server holds the
// data folder, that the folder's database is whole and of a schema this build knows, and that the keys
// and certificates that clients already trust are all there. A failed check is a clear error and
// exit status 1; nothing in the folder is created or replaced after a failed check.
#pragma once
#include <string>

namespace brindle::server {

// Takes the folder's lock file (server.lock, holding our pid) for the life of the process. Creates the
// folder (owner-only) when it does not exist. False with `error` filled when another server holds it.
bool lock_data_folder(const std::string& dir, std::string& error);

// Checks the folder before keys are loaded or made:
//  - A folder whose keys show it has served (relay_sign.key or token.key present) must hold a
//    non-empty brindle.db; a fresh folder holds neither.
//  - An existing database passes SQLite's quick integrity check, and its schema version is one this
//    build can read.
//  - Beside an existing database, relay_sign.key, token.key and (when own_tls is false) the local
//    authority and certificate files must all be present: made again, every client would refuse them.
// With embedded_database false (the accounts live in PostgreSQL) the folder holds no database and only the
// keys and certificates are checked.
bool check_data_folder(const std::string& dir, bool own_tls, std::string& error, bool embedded_database = true);

}  // namespace brindle::server
