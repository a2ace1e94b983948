// storage/chat_log.h — the encrypted per-peer chat logs (logs/<peer>.log). Until the log password hook and
// the cipher land, no key is ever derived: has_log_key stays false and both operations do nothing.
#pragma once
#include <atomic>
#include <string>

extern std::atomic<bool> has_log_key;  // set once by the main thread when the log key is derived; any thread reads

// Replays the peer's log into the conversation store through on_message_incoming. Takes chat_mutex.
void load_chat_log(const std::string& peer);
// Appends one sealed line to the peer's log; called from detached writer threads, never reports.
void save_chat_log(const std::string& peer, const std::string& line);
