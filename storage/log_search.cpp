// storage/log_search.cpp — searching the chat logs (see log_search.h).
#include "storage/log_search.h"

#include <unicode/unistr.h>

#include "storage/chat_log.h"

std::string fold_case(const std::string& text) {
    std::string out;
    // ICU's full case folding maps, for example, "Straße" and "STRASSE" both to "strasse", so a
    // query matches in either spelling; invalid UTF-8 becomes U+FFFD on both sides.
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
    return out;
}

std::string time_of_line(const std::string& line) {
    // Needs at least the ten bytes "[HH:MM:SS]" with brackets at 0 and 9; the eight bytes between
    // are not checked.
    if (line.size() < 10 || line[0] != '[' || line[9] != ']') return "";
    return line.substr(1, 8);
}

LogSearchResult search_chat_logs(const std::string& query, std::size_t limit) {
    LogSearchResult result;
    const std::string needle = fold_case(query);
    // A query that folds to nothing returns with searched false, before any log is read.
    if (needle.empty()) return result;
    result.searched = read_all_chat_logs(
        [&](const std::string& peer, const std::string& line) {
            if (fold_case(line).find(needle) == std::string::npos) return;
            ++result.total;
            // total keeps counting past the limit, so the caller can tell how many matches were
            // left out.
            if (result.matches.size() < limit) result.matches.push_back(LogMatch{peer, time_of_line(line), line});
        },
        result.failed);
    return result;
}
