// app/log_search_logic.h — the chat screen's log search without a window: the field, the search on a
// worker, the result list, and opening a conversation at a match.
//
// Frame thread only, except the worker, which fills its own shared record. A search started while another
// runs replaces it (the older answer is dropped when it comes).
#pragma once
#include <memory>
#include <string>

#include "platform/thread_safety.h"
#include "storage/log_search.h"
#include "store/sessions.h"

constexpr int LOG_SEARCH_FIELD_SIZE = 128;

struct LogSearchState {
    bool running = false;         // a search is on its worker
    bool shown = false;           // the result list is open
    std::string query;            // what the shown (or running) search looks for
    LogSearchResult result;       // the last answer
};

// The line the message view should bring into sight once (peer and line text); cleared by the view.
struct ScrollRequest {
    std::string peer;
    std::string line;
};

// One search on its worker; the worker fills it, the frame thread takes the answer.
struct LogSearchJob {
    Mutex mutex;
    bool done GUARDED_BY(mutex) = false;
    LogSearchResult result GUARDED_BY(mutex);
};

// The log search of the chat screen. Only the frame thread touches `data` (a worker fills only its own
// job); reset(): an empty field, no list, nothing awaited.
struct LogSearchScreen {
    struct Data {
        char query_field[LOG_SEARCH_FIELD_SIZE] = {};  // the search field
        LogSearchState search;                         // the running or shown search
        ScrollRequest scroll_request;                  // where the message view is to scroll
        std::shared_ptr<LogSearchJob> running_job;     // the search whose answer is awaited
    };
    Data data;
    void reset();
};
extern LogSearchScreen log_search_screen;

// The names the code uses for the log search's parts.
extern char (&log_search_query)[LOG_SEARCH_FIELD_SIZE];
extern LogSearchState& log_search;
extern ScrollRequest& log_scroll_request;

// "Search": starts a search for log_search_query on a worker (nothing for an empty field or locked logs).
// `run_here` runs it on the calling thread instead (tests).
void press_log_search(bool run_here = false);
// Every frame: takes a finished answer. True when one arrived.
bool poll_log_search();
// A click on match i: shows that peer's conversation (replaying its log once) and asks the view to scroll
// to the matched line; the result list closes. False for a bad index.
bool open_log_match(int index) EXCLUDES(chat_mutex);
// The closing of the result list.
void close_log_search();
// The line a result row shows: "peer  HH:MM:SS  line".
std::string log_match_label(const LogMatch& match);
// The head of the result list: "1 match for "x"", "3 matches for "x"", with " (the first N shown)" when
// the list holds fewer than were found.
std::string log_search_header(std::size_t total, std::size_t listed, const std::string& query);
