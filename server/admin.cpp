// server/admin.cpp — the operator command: accounts, figures, backup and restore of a data folder.
//
// [SECTION] Data folder and privileges
// [SECTION] Accounts
// [SECTION] Figures
// [SECTION] Backup and restore
// [SECTION] Entry point
#include "server/admin.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "server/accounts.h"
#include "server/config_file.h"
#include "server/control.h"
#include "server/storage.h"

namespace brindle::server {

const char* const ADMIN_USAGE =
    "usage: brindlewhisper-server admin [--data DIR | --config FILE] COMMAND\n"
    "\n"
    "  add-user NAME          add an account; the password is read from standard input\n"
    "  add-user --bulk        add one account per input line \"NAME PASSWORD\"\n"
    "  reset-password NAME    set a new password (from standard input); earlier log-ins are revoked\n"
    "  delete-user NAME       delete an account, its contacts, and close its relay connection\n"
    "  list-users             every account with its last log-in\n"
    "  counts                 users, room messages and, from the running server, live connections\n"
    "  backup DEST            write a consistent copy of the data folder to the new folder DEST\n"
    "                         (safe while the server runs; made by the data folder's owner)\n"
    "  restore SRC            copy a backup into the data folder of a stopped server\n"
    "\n"
    "Without --data or --config it reads /etc/brindlewhisper/server.conf. --database URL (or a database\n"
    "line in the configuration) names the accounts' database as for the server; backup and restore copy\n"
    "SQLite data folders only. Run as root, it acts as the owner of the data folder.\n";

namespace {

const char* const DB_FILE = "brindle.db";
// What a backup holds besides the database: without the keys, restored users could not log in with
// their tokens and clients would no longer trust the relay or the certificate.
const char* const KEY_FILES[] = {"relay_sign.key", "relay_sign_pub.key", "token.key",
                                 "ca.crt",         "ca.key",             "server.crt", "server.key"};
const char* const NAME_RULES =
    "a user name is 3 to 32 bytes of UTF-8 without blanks, control characters, | / \\ : or a leading dot";
const char* const PASSWORD_RULES = "a password is 8 to 128 bytes";

struct Admin {
    std::string data_dir;
    std::string database_url;  // "" for the data folder's SQLite file
    std::string sqlite_path;   // the SQLite file, when the database is one
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    std::unique_ptr<Store> db;
    bool embedded() const { return !sqlite_path.empty(); }

    int refuse(const std::string& why) {
        err << "refused: " << why << "\n";
        return 1;
    }
    int failed(const std::string& why) {
        err << "failed: " << why << "\n";
        return 1;
    }
    std::string control_path() const { return data_dir + "/" + CONTROL_SOCKET_NAME; }
};

// [SECTION] Data folder and privileges

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The data folder named by --data, or by the data option of the configuration file; the database named
// by --database (or the configuration), "" for the folder's own.
bool find_data_dir(std::vector<std::string>& args, std::string& data_dir, std::string& database_url,
                   std::string& error) {
    bool explicit_source = false;
    for (const auto& a : args) explicit_source |= (a == "--data" || a == "--config");
    std::vector<std::string> expanded;
    std::vector<std::string> with_default = args;
    if (!explicit_source) with_default.insert(with_default.begin(), {"--config", DEFAULT_CONFIG_FILE});
    if (!expand_config_options(with_default, expanded, error)) return false;
    args.clear();
    for (size_t i = 0; i < expanded.size(); ++i) {
        bool option = expanded[i].size() > 2 && expanded[i].compare(0, 2, "--") == 0 && expanded[i] != "--bulk";
        if (!option) {
            args.push_back(expanded[i]);
            continue;
        }
        if (i + 1 >= expanded.size()) {
            error = expanded[i] + " needs a value";
            return false;
        }
        if (expanded[i] == "--data") data_dir = expanded[i + 1];
        if (expanded[i] == "--database") database_url = expanded[i + 1];
        ++i;  // other server options (ports, certificates) mean nothing here
    }
    if (data_dir.empty()) error = "no data folder: give --data DIR, or --config FILE with a data line";
    return !data_dir.empty();
}

// Root acting on the service's folder becomes its owner, so files SQLite or a restore creates
// (the -wal and -shm files, the restored database) stay readable by the service.
bool act_as_folder_owner(const std::string& data_dir, std::string& error) {
    struct stat st{};
    if (::geteuid() != 0 || ::stat(data_dir.c_str(), &st) != 0 || st.st_uid == 0) return true;
    if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
        error = std::string("cannot become the owner of ") + data_dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool open_db(Admin& a, std::string& error) {
    if (!a.embedded()) {  // a shared database: the schema is the servers' to make, so it must be there
        a.db = store_open(a.database_url, error);
        return a.db != nullptr;
    }
    if (!exists(a.sqlite_path) || (a.database_url.empty() && !is_directory(a.data_dir))) {
        error = (a.database_url.empty() ? a.data_dir + " holds no " + DB_FILE : a.sqlite_path + " does not exist") +
                " (has the server started there once?)";
        return false;
    }
    auto connection = db_open_connection(a.sqlite_path, error);
    if (connection) a.db = sqlite_store(std::move(connection));
    return a.db != nullptr;
}

// Asks the running server to close a user's relay connection; quiet when no server runs.
void kick_if_online(Admin& a, const std::string& name) {
    std::string answer, error;
    control_ask(a.control_path(), "kick " + name, answer, error);
}

// [SECTION] Accounts

// One line of standard input without its line end. On a terminal the typing is not echoed.
bool read_password(Admin& a, std::string& password) {
    bool terminal = &a.in == &std::cin && ::isatty(0);
    termios saved{};
    if (terminal) {
        a.err << "Password: " << std::flush;
        ::tcgetattr(0, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSAFLUSH, &quiet);
    }
    bool ok = static_cast<bool>(std::getline(a.in, password));
    if (terminal) {
        ::tcsetattr(0, TCSAFLUSH, &saved);
        a.err << "\n";
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return ok;
}

// The reason a new account cannot be made, or "" when it can. The rules are sign-up's.
std::string account_refusal(const std::string& name, const std::string& password) {
    if (!valid_user_name(name)) return NAME_RULES;
    if (!valid_password(password)) return PASSWORD_RULES;
    return "";
}

// Stores one account whose hash is made; the caller reports. Serialised: one connection, many hashers.
std::string store_account(Admin& a, std::mutex& db_lock, const std::string& name, const std::string& hash) {
    std::lock_guard<std::mutex> lock(db_lock);
    std::string error;
    DbResult r = db_create_user(*a.db, name, hash, error);
    if (r == DbResult::exists) return "user " + name + " exists";
    if (r != DbResult::ok) return "storage: " + error;
    return "";
}

int add_user(Admin& a, const std::string& name) {
    std::string password;
    if (!read_password(a, password)) return a.refuse("no password on standard input");
    std::string why = account_refusal(name, password);
    if (!why.empty()) return a.refuse(why);
    std::string error;
    if (db_find_user(*a.db, name, error)) return a.refuse("user " + name + " exists");
    std::string hash = hash_password(password);
    if (hash.empty()) return a.failed("password hashing failed");
    std::mutex db_lock;
    why = store_account(a, db_lock, name, hash);
    if (!why.empty()) return a.refuse(why);
    a.out << "added " << name << "\n";
    return 0;
}

// Bulk form: "NAME PASSWORD" per line (the name holds no blank, so the password is the rest of the
// line). Hashing is the cost, so several threads hash while one stores. Every line gets an answer.
int add_users_bulk(Admin& a) {
    struct Entry { std::string name, password, result; };
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(a.in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t blank = line.find_first_of(" \t");
        Entry e;
        e.name = line.substr(0, blank);
        if (blank != std::string::npos) e.password = line.substr(blank + 1);
        entries.push_back(std::move(e));
    }
    std::mutex db_lock;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < entries.size();) {
            Entry& e = entries[i];
            e.result = account_refusal(e.name, e.password);
            if (!e.result.empty()) continue;
            std::string hash = hash_password(e.password);
            e.result = hash.empty() ? "password hashing failed" : store_account(a, db_lock, e.name, hash);
            std::fill(e.password.begin(), e.password.end(), '\0');
        }
    };
    std::vector<std::thread> workers;
    unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) workers.emplace_back(work);
    for (auto& t : workers) t.join();
    int refused = 0;
    for (const Entry& e : entries) {
        if (e.result.empty()) a.out << "added " << e.name << "\n";
        else { a.err << "refused: " << e.name << ": " << e.result << "\n"; ++refused; }
    }
    a.out << "added " << entries.size() - refused << " of " << entries.size() << "\n";
    return refused ? 1 : 0;
}

int reset_password(Admin& a, const std::string& name) {
    std::string error;
    auto user = db_find_user(*a.db, name, error);
    if (!user) return error.empty() ? a.refuse("no user " + name) : a.failed("storage: " + error);
    std::string password;
    if (!read_password(a, password)) return a.refuse("no password on standard input");
    if (!valid_password(password)) return a.refuse(PASSWORD_RULES);
    std::string hash = hash_password(password);
    if (hash.empty()) return a.failed("password hashing failed");
    if (db_set_password(*a.db, user->id, hash, error) != DbResult::ok) return a.failed("storage: " + error);
    kick_if_online(a, user->name);
    a.out << "password of " << user->name << " reset; its earlier log-ins are revoked\n";
    return 0;
}

int delete_user(Admin& a, const std::string& name) {
    std::string error;
    auto user = db_find_user(*a.db, name, error);
    if (!user) return error.empty() ? a.refuse("no user " + name) : a.failed("storage: " + error);
    if (db_delete_user(*a.db, user->id, error) == DbResult::failed) return a.failed("storage: " + error);
    kick_if_online(a, user->name);
    a.out << "deleted " << user->name << "\n";
    return 0;
}

int list_users(Admin& a) {
    std::vector<UserSummary> users;
    std::string error;
    if (!db_list_users(*a.db, users, error)) return a.failed("storage: " + error);
    a.out << "NAME\tLAST LOG-IN (UTC)\n";
    for (const auto& u : users)
        a.out << u.name << "\t" << (u.last_login ? utc_timestamp(u.last_login) : std::string("never")) << "\n";
    return 0;
}

// [SECTION] Figures

int counts(Admin& a) {
    StoredCounts stored;
    std::string error;
    if (!db_count_rows(*a.db, stored, error)) return a.failed("storage: " + error);
    a.out << "users " << stored.users << "\n";
    a.out << "rooms with messages " << stored.room_messages.size() << "\n";
    for (const auto& [room, n] : stored.room_messages) a.out << "room " << room << " messages " << n << "\n";
    std::string live;
    if (control_ask(a.control_path(), "counts", live, error)) a.out << live;
    else a.out << "live figures unavailable: " << error << "\n";
    return 0;
}

// [SECTION] Backup and restore

// Copies a small file to a new name with the permission bits of `from` that `keep` allows, flushed to disk.
bool copy_file(const std::string& from, const std::string& to, std::string& error, mode_t keep = 0777) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st{};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = from + ": cannot be read";
        if (in >= 0) ::close(in);
        return false;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & keep);
    bool ok = out >= 0;
    char buf[65536];
    ssize_t n;
    while (ok && (n = ::read(in, buf, sizeof buf)) > 0) ok = ::write(out, buf, static_cast<size_t>(n)) == n;
    ok = ok && ::fsync(out) == 0;
    if (!ok) error = to + ": " + std::strerror(errno);
    ::close(in);
    if (out >= 0) ::close(out);
    if (!ok && out >= 0) ::unlink(to.c_str());
    return ok;
}

// SQLite's online backup: one read transaction over the whole copy gives a snapshot of one moment,
// while the server (another process) keeps writing to its WAL.
bool backup_database(const std::string& from, const std::string& to, std::string& error) {
    // The copy holds password hashes: make the file owner-only before SQLite writes into it.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = to + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    sqlite3 *src = nullptr, *dst = nullptr;
    bool ok = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(src, 5000);
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
        int rc = b ? sqlite3_backup_step(b, -1) : SQLITE_ERROR;
        if (b) sqlite3_backup_finish(b);
        ok = rc == SQLITE_DONE;
        if (!ok) error = std::string("backup: ") + sqlite3_errmsg(dst);
    } else {
        error = std::string("backup: ") + sqlite3_errmsg(src ? src : dst);
    }
    sqlite3_close(src);
    sqlite3_close(dst);
    if (!ok) ::unlink(to.c_str());
    return ok;
}

int backup(Admin& a, const std::string& dest) {
    if (!a.embedded())
        return a.refuse("the accounts live in PostgreSQL, which backs up with its own tools (pg_dump); this "
                        "command copies a data folder's SQLite file and keys");
    if (exists(dest)) return a.refuse(dest + " exists; a backup goes to a new folder");
    if (::mkdir(dest.c_str(), 0700) != 0) return a.failed(dest + ": " + std::strerror(errno));
    std::string error;
    if (!backup_database(a.sqlite_path, dest + "/" + DB_FILE, error)) return a.failed(error);
    for (const char* f : KEY_FILES)
        if (exists(a.data_dir + "/" + f) && !copy_file(a.data_dir + "/" + f, dest + "/" + f, error))
            return a.failed(error);
    a.out << "backup written to " << dest << "\n";
    return 0;
}

// "ok" when SQLite finds the file whole; otherwise its complaint.
std::string check_database(const std::string& path) {
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        std::string verdict = db.execAndGet("PRAGMA integrity_check").getString();
        db.execAndGet("SELECT count(*) FROM users");
        return verdict;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The permission bits a restored file may have. A backup copied about loosely (cp, an archive, a share)
// may have lost its modes: the database (password hashes) and the private keys go back owner-only, the
// public key and the certificates readable by all but writable by the owner alone.
mode_t restored_mode_bits(const std::string& name) {
    for (const char* secret : {DB_FILE, "relay_sign.key", "token.key", "ca.key", "server.key"})
        if (name == secret) return 0600;
    return 0644;
}

// Puts one file in place through a temporary name, so a crash leaves the old file or the new, not half.
bool install_file(const std::string& from, const std::string& dir, const std::string& name, std::string& error) {
    std::string temp = dir + "/." + name + ".restoring";
    ::unlink(temp.c_str());
    if (!copy_file(from, temp, error, restored_mode_bits(name))) return false;
    if (::rename(temp.c_str(), (dir + "/" + name).c_str()) != 0) {
        error = dir + "/" + name + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Takes the lock a starting server takes (server.lock), so no server starts on a half-restored
// folder. The descriptor to close when done, or -1 when a server holds the folder.
int lock_folder_for_restore(const std::string& dir) {
    int fd = ::open((dir + "/server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::close(fd);
    return -1;
}

int restore(Admin& a, const std::string& src) {
    if (!a.embedded())
        return a.refuse("the accounts live in PostgreSQL, which restores with its own tools (pg_restore); this "
                        "command restores a data folder's SQLite file and keys");
    std::string answer, error;
    if (control_ask(a.control_path(), "counts", answer, error))
        return a.refuse("the server is running on " + a.data_dir + "; stop it first");
    std::string verdict = check_database(src + "/" + DB_FILE);
    if (verdict != "ok") return a.refuse(src + " holds no usable backup: " + verdict);
    if (!is_directory(a.data_dir) && ::mkdir(a.data_dir.c_str(), 0700) != 0)
        return a.failed(a.data_dir + ": " + std::strerror(errno));
    int lock = lock_folder_for_restore(a.data_dir);
    if (lock < 0) return a.refuse("the server is running on " + a.data_dir + "; stop it first");
    // A log left by the old database would be replayed onto the restored one: remove it first.
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((a.data_dir + "/" + DB_FILE + suffix).c_str());
    bool ok = install_file(src + "/" + DB_FILE, a.data_dir, DB_FILE, error);
    for (const char* f : KEY_FILES)
        ok = ok && (!exists(src + "/" + f) || install_file(src + "/" + f, a.data_dir, f, error));
    ::close(lock);
    if (!ok) return a.failed(error);
    a.out << "restored " << src << " into " << a.data_dir << "\n";
    return 0;
}

// [SECTION] Entry point

// Sub-command name, whether it needs one argument, whether it opens the database.
struct SubCommand {
    const char* name;
    bool takes_argument;
    bool opens_database;
};
const SubCommand SUB_COMMANDS[] = {
    {"add-user", true, true},   {"reset-password", true, true}, {"delete-user", true, true},
    {"list-users", false, true}, {"counts", false, true},         {"backup", true, true},
    {"restore", true, false},
};

int run(Admin& a, const std::string& command, const std::string& argument) {
    if (command == "add-user") return argument == "--bulk" ? add_users_bulk(a) : add_user(a, argument);
    if (command == "reset-password") return reset_password(a, argument);
    if (command == "delete-user") return delete_user(a, argument);
    if (command == "list-users") return list_users(a);
    if (command == "counts") return counts(a);
    if (command == "backup") return backup(a, argument);
    return restore(a, argument);
}

}  // namespace

int admin_main(const std::vector<std::string>& raw_args, std::istream& in, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args = raw_args;
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        (args.empty() ? err : out) << ADMIN_USAGE;
        return args.empty() ? 2 : 0;
    }
    Admin a{"", "", "", in, out, err, nullptr};
    std::string error;
    DatabaseUrl database;
    if (!find_data_dir(args, a.data_dir, a.database_url, error) ||
        !parse_database_url(a.database_url.empty() ? "sqlite:" + a.data_dir + "/" + DB_FILE : a.database_url,
                            database, error)) {
        err << "brindlewhisper-server admin: " << error << "\n";
        return 2;
    }
    if (database.kind == DatabaseUrl::Kind::sqlite) a.sqlite_path = database.target;
    const SubCommand* sub = nullptr;
    for (const auto& s : SUB_COMMANDS)
        if (!args.empty() && args[0] == s.name) sub = &s;
    if (!sub || args.size() != (sub->takes_argument ? 2u : 1u)) {
        err << "brindlewhisper-server admin: " << (args.empty() ? "no command" : "bad command: " + args[0]) << "\n"
            << ADMIN_USAGE;
        return 2;
    }
    if (!act_as_folder_owner(a.data_dir, error)) return a.failed(error);
    if (sub->opens_database && !open_db(a, error)) return a.failed(error);
    return run(a, args[0], sub->takes_argument ? args[1] : "");
}

}  // namespace brindle::server
