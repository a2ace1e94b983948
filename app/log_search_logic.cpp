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

char log_search_query[LOG_SEARCH_FIELD_SIZE] = {};
LogSearchState log_search;
ScrollRequest log_scroll_request;

namespace {

struct SearchJob {
    std::mutex job_mutex;
    bool done = false;        // job_mutex
    LogSearchResult result;   // job_mutex
};
std::shared_ptr<SearchJob> running_job;  // main thread; the search whose answer is awaited

}  // namespace

void press_log_search(bool run_here) {
    const std::string query = log_search_query;
    if (query.empty() || !has_log_key) return;
    auto job = std::make_shared<SearchJob>();
    auto work = [job, query] {
        LogSearchResult result = search_chat_logs(query);
        std::lock_guard<std::mutex> lock(job->job_mutex);
        job->result = std::move(result);
        job->done = true;
    };
    running_job = job;
    log_search.running = true;
    log_search.shown = true;
    log_search.query = query;
    if (run_here) {
        work();
        return;
    }
    try {
        std::thread([work] {
            work();
            request_redraw();
        }).detach();
    } catch (...) {
        running_job.reset();
        log_search.running = false;
    }
}

bool poll_log_search() {
    if (!running_job) return false;
    {
        std::lock_guard<std::mutex> lock(running_job->job_mutex);
        if (!running_job->done) return false;
        log_search.result = std::move(running_job->result);
    }
    running_job.reset();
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
        sessions[static_cast<std::size_t>(active_session)].unread = false;
    }
    log_scroll_request = ScrollRequest{match.peer, match.line};
    log_search.shown = false;  // the conversation is what the user wants to see now; a new search lists again
    return true;
}

void close_log_search() {
    log_search.shown = false;
    running_job.reset();
    log_search.running = false;
}

std::string log_match_label(const LogMatch& match) {
    return match.peer + "  " + (match.time.empty() ? texts::app::NO_TIME : match.time) + "  " + match.line;
}
