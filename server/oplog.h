// server/oplog.h — the operator's log: one line per event on standard error (journald keeps it).
// Events only: starts, stops, addresses, refusals with their reason, limits tripped, storage errors.
// Never a message's contents, a token or a password — callers pass names and reasons, nothing else.
#pragma once
#include <string>

namespace brindle::server {

// Writes "brindlewhisper-server: " + text + "\n" in one write, so lines from several threads never mix.
// Control characters in text (a hostile user name, say) are written as '?' so one event stays one line.
void log_event(const std::string& text);

// As log_event, but at most once a minute per key (a user name, an address): a client that keeps
// hitting a limit leaves one line a minute, not one per attempt. Any thread.
void log_event_throttled(const std::string& key, const std::string& text);

}  // namespace brindle::server
