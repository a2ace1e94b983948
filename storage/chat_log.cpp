// storage/chat_log.cpp — placeholder chat-log hooks: no key is ever derived yet, so nothing is logged
// or replayed. The encrypted log replaces these bodies.
#include "storage/chat_log.h"

std::atomic<bool> has_log_key{false};

void load_chat_log(const std::string& peer) { (void)peer; }

void save_chat_log(const std::string& peer, const std::string& line) {
    (void)peer;
    (void)line;
}
