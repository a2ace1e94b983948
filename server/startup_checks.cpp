// server/startup_checks.cpp — the data folder's lock and the checks made before the server serves.
#include "server/startup_checks.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/storage.h"

namespace brindle::server {

namespace {

// Never closed: an flock lock lasts while this open file stays open, so closing the descriptor
// would hand the folder to a second server. O_CLOEXEC at the open keeps child processes from
// holding it too.
int lock_fd = -1;  // held open (and locked) until the process ends

bool file_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Returns -1 when stat fails, which check_data_folder keeps apart from 0 so that a missing
// database and an empty one get different messages.
long long file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Runs one single-value query on a read-only connection; "" and `error` filled on failure.
bool query_text(sqlite3* db, const char* sql, std::string& out, std::string& error) {
    // Only the first row is read. A query that yields no row leaves `out` untouched and still
    // succeeds. Success is read off `error` being empty, so callers must pass an empty string.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "";
    } else if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    return error.empty();
}

// The database is whole and readable by this build.
bool check_database(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    std::string why;
    // Read-write without create: a -wal left by a crash must be replayable, and the file must exist.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle. sqlite3_close below is called in both
        // branches, so that handle is released too.
        why = db ? sqlite3_errmsg(db) : "cannot open";
    } else {
        sqlite3_busy_timeout(db, 5000);
        std::string result, version, tables;
        // Each empty branch means query_text has already filled `why`. The chain stops at the
        // first failure, which keeps `why` empty for every later query it passes in.
        if (!query_text(db, "PRAGMA quick_check", result, why)) {
        } else if (result != "ok") {
            why = "integrity check failed (" + result + ")";
        } else if (!query_text(db, "PRAGMA user_version", version, why)) {
        } else if (std::atoi(version.c_str()) > DB_SCHEMA_VERSION) {
            why = "made by a newer version of the server (schema " + version + ", this build reads up to " +
                  std::to_string(DB_SCHEMA_VERSION) + ")";
        } else if (!query_text(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='users'", tables,
                               why)) {
        } else if (tables != "1") {
            why = "holds no accounts table";
        }
    }
    sqlite3_close(db);
    if (why.empty()) return true;
    error = path + " is damaged or unreadable: " + why +
            ". Restore it from a backup; the server will not start on it (accounts would be lost).";
    return false;
}

}  // namespace

bool lock_data_folder(const std::string& dir, std::string& error) {
    if (!file_exists(dir) && ::mkdir(dir.c_str(), 0700) != 0) {
        error = dir + ": cannot create the data folder: " + std::strerror(errno);
        return false;
    }
    std::string path = dir + "/server.lock";
    // O_NOFOLLOW refuses a symlink planted at server.lock, and 0600 keeps the file owner-only.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = path + ": cannot open the lock file: " + std::strerror(errno);
        return false;
    }
    // LOCK_NB fails at once instead of waiting, so a second server reports the holder's pid and
    // stops.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {0};
        ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : "";
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        error = "data folder " + dir + " is in use by another brindlewhisper-server" +
                (holder.empty() ? "" : " (pid " + holder + ")");
        ::close(fd);
        return false;
    }
    // The truncate comes first because a shorter pid written over a longer one would leave stale
    // digits. For example, "123\n" over "98765\n" would read "123\n5\n".
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The pid is only a hint for the operator; the lock itself holds.
    }
    lock_fd = fd;
    return true;
}

bool check_data_folder(const std::string& dir, bool own_tls, std::string& error, bool embedded_database) {
    std::string db_path = dir + "/brindle.db";
    // Keys on disk mean the folder has served before. This is what tells a lost database apart
    // from a fresh start.
    bool served = file_exists(dir + "/relay_sign.key") || file_exists(dir + "/token.key");
    if (!embedded_database) return true;  // nothing beside the keys to check them against
    long long db_size = file_size(db_path);
    // db_size is -1 when the file is missing and 0 when it is empty. Either is fine for a folder
    // that never served, and fatal for one that has.
    if (db_size <= 0) {
        if (!served) return true;  // a fresh folder: everything is made on this start
        error = db_path + (db_size == 0 ? " is empty" : " is missing") +
                ", but the keys beside it show this folder has served before. Restore the database from a "
                "backup, or move the whole folder away to start afresh.";
        return false;
    }
    // The database is checked before the key files, so a damaged database is reported first.
    if (!check_database(db_path, error)) return false;
    std::vector<std::string> needed = {"relay_sign.key", "token.key"};
    if (!own_tls) needed.insert(needed.end(), {"ca.crt", "ca.key", "server.crt", "server.key"});
    // Stops at the first missing file and names only that one.
    for (const auto& name : needed) {
        if (file_exists(dir + "/" + name)) continue;
        error = dir + "/" + name + " is missing beside an existing database. Clients already trust the old one, " +
                "so a new one would lock them out: restore it from a backup.";
        return false;
    }
    return true;
}

}  // namespace brindle::server
