// server/web.h — the HTTPS web service: accounts, contacts with presence, and the chat rooms.
// Served by the event-driven HTTPS front (server/https_server.h); handlers share the database under db_mutex.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "server/accounts.h"

namespace brindle::server {

struct WebConfig {
    std::string bind_address = "127.0.0.1";
    int port = 443;  // 0: pick a free port
    std::string cert_file, key_file;
    TokenKey token_key{};
    int64_t token_ttl_seconds = 12 * 3600;
    // Called twice a day; true when the certificate files changed and new connections should use them.
    std::function<bool()> tls_refresh;
    std::vector<std::string> proxy_from;  // balancers sending a PROXY v2 header (none: clients connect directly)
};

// Binds and starts serving on a thread of its own. On success bound_port holds the real port.
bool web_start(const WebConfig& config, int& bound_port, std::string& error);
// Stops accepting, lets running requests finish, joins. Safe to call when not started.
void web_stop();

// Chat rooms: each keeps its newest ROOM_HISTORY_KEEP posts; a fetch answers the newest
// ROOM_FETCH_LIMIT, oldest first, and never more than ROOM_ANSWER_MAX bytes (older posts are left out
// to fit). Posting allows a burst of ROOM_POST_BURST, then ROOM_POSTS_PER_SECOND per user (429 with
// Retry-After beyond that); posts of 1 to 2000 bytes without control characters.
constexpr int ROOM_HISTORY_KEEP = 1000;
constexpr int ROOM_FETCH_LIMIT = 100;
constexpr size_t ROOM_ANSWER_MAX = 256 * 1024;
constexpr double ROOM_POST_BURST = 10, ROOM_POSTS_PER_SECOND = 2;

struct RoomMessage;
// The fetch answer for messages (oldest first): a JSON array of {username, message, timestamp} holding
// the newest messages that fit in max_bytes.
std::string room_fetch_answer(const std::vector<RoomMessage>& messages, size_t max_bytes);
// A post's text: 1 to 2000 bytes, no C0/C1 control characters or DEL.
bool valid_room_message(const std::string& text);
// True when body (a room answer kept in the cluster's shared cache) is one room_fetch_answer could have made:
// at most ROOM_FETCH_LIMIT objects of exactly a valid user name, a valid post and a "YYYY-MM-DD HH:MM:SS"
// time, within ROOM_ANSWER_MAX bytes. Anything else is answered from the database instead.
bool room_answer_acceptable(const std::string& body);

// The six chat rooms the client offers.
bool known_room(const std::string& room);

}  // namespace brindle::server
