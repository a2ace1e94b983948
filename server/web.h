// server/web.h — the HTTPS web service: accounts, contacts with presence, and the chat rooms.
// Served by the event-driven HTTPS front (server/https_server.h); handlers share the database under db_mutex.
#pragma once
#include <functional>
#include <string>

#include "server/accounts.h"

struct WebConfig {
    std::string bind_address = "127.0.0.1";
    int port = 443;  // 0: pick a free port
    std::string cert_file, key_file;
    TokenKey token_key{};
    int64_t token_ttl_seconds = 12 * 3600;
    // Called twice a day; true when the certificate files changed and new connections should use them.
    std::function<bool()> tls_refresh;
};

// Binds and starts serving on a thread of its own. On success bound_port holds the real port.
bool web_start(const WebConfig& config, int& bound_port, std::string& error);
// Stops accepting, lets running requests finish, joins. Safe to call when not started.
void web_stop();

// The six chat rooms the client offers.
bool known_room(const std::string& room);
