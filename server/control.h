// server/control.h — the running server's local control endpoint for the operator command.
//
// A Unix socket in the data folder (admin.sock, mode 0600): nothing off the machine can reach it, and
// on it only the server's own user (or root) is answered. One request line per connection:
//   "counts"      -> "connections N\nsigned-in N\nhttps-connections N\n" (relay, signed in, web)
//   "kick NAME"   -> "ok\n"   (the user's relay connection closes: account deleted or password reset)
//   "queue-clock SECONDS" -> "ok\n"  (the queue's clock runs SECONDS ahead, and its expired entries go now:
//                                     for tests of expiry; 0 puts it back)
// Anything else -> "error unknown request\n".
#pragma once
#include <functional>
#include <string>

namespace brindle::server {

constexpr const char* CONTROL_SOCKET_NAME = "admin.sock";

// Answers one request line (without its line feed) with the full answer text.
using ControlHandler = std::function<std::string(const std::string& request)>;

// Binds path (replacing a socket file left by an earlier run) and serves on a thread of its own.
bool control_start(const std::string& path, ControlHandler handler, std::string& error);
// Stops serving, joins, removes the socket file. Safe to call when not started.
void control_stop();

// The operator's side: sends one request and reads the whole answer. False with `error` when nothing
// listens there (the server is not running) or the exchange fails.
bool control_ask(const std::string& path, const std::string& request, std::string& answer, std::string& error);

}  // namespace brindle::server
