// storage/log_search.h — finding lines in the encrypted chat logs: case-insensitive in any script (Unicode
// case folding by ICU), across every peer's log, never showing a line of a log that failed to open.
//
// search_chat_logs reads and decrypts every log, so it runs on a worker (app/log_search_logic.h), never on
// the frame thread. Pure helpers are separate so tests can call them without logs.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// One line that matched.
struct LogMatch {
    std::string peer;  // whose log it is in
    std::string time;  // the line's "HH:MM:SS" ("" when the line has none)
    std::string line;  // the line as the conversation shows it
};

struct LogSearchResult {
    bool searched = false;             // false: no log key (logs locked) or an empty query
    std::vector<LogMatch> matches;     // in log order, peers in name order, at most the limit asked for
    std::size_t total = 0;             // matches found, also beyond the limit
    std::vector<std::string> failed;   // logs that did not open (or broke off) under the key
};

// Unicode full case folding of UTF-8 text (invalid bytes become U+FFFD); "" for "".
std::string fold_case(const std::string& text);
// The "HH:MM:SS" of a display line "[HH:MM:SS] ...", or "".
std::string time_of_line(const std::string& line);

// Every line of every log whose case-folded text holds the case-folded query.
LogSearchResult search_chat_logs(const std::string& query, std::size_t limit = 500);
