// app/log_search_logic.cpp — the log search of the chat screen (see log_search_logic.h).
#include "app/log_search_logic.h"
#include "app/texts.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "app/lobby_logic.h"
#include "app/event_pump.h"
#include "storage/chat_log.h"
#include "store/sessions.h"
#include "store/unread.h"

// The one search screen; the references below alias its fields.
LogSearchScreen log_search_screen;

char (&log_search_query)[LOG_SEARCH_FIELD_SIZE] = log_search_screen.data.query_field;
LogSearchState& log_search = log_search_screen.data.search;
ScrollRequest& log_scroll_request = log_search_screen.data.scroll_request;

// The worker keeps its own shared pointer to the job, so dropping the screen's pointer here leaves
// the worker writing into a job that stays alive.
void LogSearchScreen::reset() { data = Data{}; }  // a worker still running fills a job nobody awaits

// Does nothing for an empty query or while the logs are locked. The worker fills the shared job
// under its mutex, and poll_log_search collects it. With run_here the search runs inline and the
// job is done on return.
void press_log_search(bool run_here) {
    const std::string query = log_search_query;
    if (query.empty() || !has_log_key) return;
    auto job = std::make_shared<LogSearchJob>();
    auto work = [job, query] {
        LogSearchResult result = search_chat_logs(query);
        MutexLock lock(job->mutex);
        job->result = std::move(result);
        job->done = true;
    };
    log_search_screen.data.running_job = job;
    log_search.running = true;
    log_search.shown = true;
    log_search.query = query;
    if (run_here) {
        work();
        return;
    }
    try {
        // Creating a thread can throw; the catch then drops the job and clears the running flag,
        // leaving the list shown with the old result.
        std::thread([work] {
            work();
            request_redraw();
        }).detach();
    } catch (...) {
        log_search_screen.data.running_job.reset();
        log_search.running = false;
    }
}

// Returns true only on the frame the finished result is moved in; it returns false while no job
// runs, including after close_log_search dropped one.
bool poll_log_search() {
    std::shared_ptr<LogSearchJob>& job = log_search_screen.data.running_job;
    if (!job) return false;
    {
        MutexLock lock(job->mutex);
        if (!job->done) return false;
        log_search.result = std::move(job->result);
    }
    job.reset();
    log_search.running = false;
    return true;
}

bool open_log_match(int index) {
    if (index < 0 || index >= static_cast<int>(log_search.result.matches.size())) return false;
    const LogMatch match = log_search.result.matches[static_cast<std::size_t>(index)];
    {
        MutexLock lock(chat_mutex);
        show_conversation_with(match.peer, false);  // made when missing, then shown
        replay_log_once(match.peer, true);
        // Opening the conversation clears its unread state; the unread marker's scroll is
        // cancelled so the search's scroll request decides what comes into view.
        open_conversation_unread_locked(active_session);
        unread_marker.scroll_pending = false;  // the matched line is what comes into sight
    }
    log_scroll_request = ScrollRequest{match.peer, match.line};
    log_search.shown = false;  // the conversation is what the user wants to see now; a new search lists again
    return true;
}

void close_log_search() {
    log_search.shown = false;
    log_search_screen.data.running_job.reset();
    log_search.running = false;
}

// With total 1 and listed 1: 1 match for "hi". With total 250 and listed 100: 250 matches for "hi"
// (the first 100 shown).
std::string log_search_header(std::size_t total, std::size_t listed, const std::string& query) {
    std::string text = std::to_string(total) + (total == 1 ? " match" : " matches") + " for \"" + query + "\"";
    if (total > listed) text += " (the first " + std::to_string(listed) + " shown)";
    return text;
}

std::string log_match_label(const LogMatch& match) {
    // A match without a time shows texts::app::NO_TIME in its place.
    return match.peer + "  " + (match.time.empty() ? texts::app::NO_TIME : match.time) + "  " + match.line;
}
