// server/admin.h — `brindlewhisper-server admin …`: the operator's command against a data folder.
//
//   admin [--data DIR | --config FILE] SUB-COMMAND ...
//     add-user NAME          password: the first line of standard input
//     add-user --bulk        lines "NAME PASSWORD" on standard input (load tests, migrations)
//     reset-password NAME    password from standard input; every earlier token stops working
//     delete-user NAME
//     list-users             names and last log-in
//     counts                 users and room messages stored; live connections from the running server
//     backup DEST            a consistent copy (database and keys) while the server serves
//     restore SRC            into a stopped server's data folder
//
// It works beside a running server: SQLite in WAL mode lets both write, and what only the running
// server can do (close a removed user's relay connection, count live connections) goes over its local
// control socket. Run as root against a folder owned by the service user, it becomes that user first,
// so nothing it writes ends up owned by root. It prints names and figures, never a password, hash or key.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace brindle::server {

// Where the packaged service keeps its configuration; admin reads it when given neither --data nor --config.
constexpr const char* DEFAULT_CONFIG_FILE = "/etc/brindlewhisper/server.conf";

// Runs one sub-command (args: everything after "admin"). Returns the exit status: 0 done, 1 refused
// or failed (the reason on err), 2 bad usage.
int admin_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

extern const char* const ADMIN_USAGE;

}  // namespace brindle::server
