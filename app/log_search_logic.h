// app/log_search_logic.h — the chat screen's log search without a window: the field, the search on a
// worker, the result list, and opening a conversation at a match.
//
// Main thread only, except the worker, which fills its own shared record. A search started while another
// runs replaces it (the older answer is dropped when it comes).
#pragma once
#include <memory>
#include <string>

#include "storage/log_search.h"
#include "store/sessions.h"

constexpr int LOG_SEARCH_FIELD_SIZE = 128;
extern char log_search_query[LOG_SEARCH_FIELD_SIZE];  // main thread; the search field

struct LogSearchState {
    bool running = false;         // a search is on its worker
    bool shown = false;           // the result list is open
    std::string query;            // what the shown (or running) search looks for
    LogSearchResult result;       // the last answer
};
extern LogSearchState log_search;  // main thread

// "Search": starts a search for log_search_query on a worker (nothing for an empty field or locked logs).
// `run_here` runs it on the calling thread instead (tests).
void press_log_search(bool run_here = false);
// Every frame: takes a finished answer. True when one arrived.
bool poll_log_search();
// A click on match i: shows that peer's conversation (replaying its log once) and asks the view to scroll
// to the matched line; the result list closes. False for a bad index.
bool open_log_match(int index) EXCLUDES(chat_mutex);
// The line the message view should bring into sight once (peer and line text); cleared by the view.
struct ScrollRequest {
    std::string peer;
    std::string line;
};
extern ScrollRequest log_scroll_request;  // main thread
// The closing of the result list.
void close_log_search();
// The line a result row shows: "peer  HH:MM:SS  line".
std::string log_match_label(const LogMatch& match);
