// relay/blocklist.h — the users this client's user blocked, as this client knows them.
//
// The server keeps the list and its relay already drops what a blocked user sends; the client ignores
// anything from them that still arrives (a line in flight when the block was made, an older relay):
// chat, typing, key offers and file offers. Any thread; blocklist_mutex inside.
#pragma once
#include <string>
#include <vector>

// Replaces the whole list (the service's answer after log-in).
void set_blocked_users(const std::vector<std::string>& names);
// One name blocked (true) or unblocked (false).
void note_blocked(const std::string& name, bool blocked);
// True when the name (any ASCII case, as the relay matches names) is blocked.
bool is_blocked_user(const std::string& name);
