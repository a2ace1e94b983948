// app/block_logic.cpp — blocking and unblocking users (see block_logic.h).
#include "app/block_logic.h"
#include "app/texts.h"
#include "web/texts.h"

#include "relay/blocklist.h"
#include "store/sessions.h"
#include "web/account_api.h"
#include "web/responses.h"

BlockRequests block_requests;

// These are references into block_requests.data. reset() assigns data in place rather than
// replacing the object, so these and the aliases below keep pointing at live members.
WebTask& block_task = block_requests.data.block_task;
WebTask& block_list_task = block_requests.data.block_list_task;

void BlockRequests::reset() {
    cancel_web_task(data.block_task);
    cancel_web_task(data.block_list_task);
    data = Data{};
}

namespace {

std::string& pending_name = block_requests.data.pending_name;
bool& pending_block = block_requests.data.pending_block;

// pending_name and pending_block still describe the change in flight when this runs.
void apply_block_answer(const std::string& body) {
    const AccountReply reply = read_account_reply(body);
    if (reply.outcome == ReplyOutcome::success) {
        append_message(pending_block ? texts::app::blocked(pending_name) : texts::app::unblocked(pending_name));
        return;
    }
    // The opposite flag undoes the local change press_block made.
    note_blocked(pending_name, !pending_block);  // the service did not take it: undo
    // When is_no_answer holds, the unreachable text is chosen (a timeout passes an empty body);
    // otherwise the reply's error or a generic one.
    const std::string why = is_no_answer(body) ? texts::web::SERVER_UNREACHABLE : reply.error.value_or(texts::app::BLOCK_ANSWER_INVALID);
    append_message(texts::app::block_not_changed(pending_block, pending_name, why));
}

}  // namespace

void press_block(const std::string& name, bool block, const BlockRequest& request, double now) {
    if (name.empty() || web_task_busy(block_task)) return;
    const BlockRequest chosen = request ? request : (block ? BlockRequest(block_user) : BlockRequest(unblock_user));
    // Token and name are copied into the closure, so the worker never reads the globals.
    const std::string token = jwt_token;
    if (!start_web_task(block_task, [chosen, token, name] { return chosen(token, name); }, now)) return;
    // Set only once the task has started; the busy check keeps a second press from overwriting
    // them mid-flight.
    pending_name = name;
    pending_block = block;
    note_blocked(name, block);
}

void load_block_list(const BlockListRequest& request, double now) {
    const BlockListRequest chosen = request ? request : BlockListRequest(get_blocks);
    const std::string token = jwt_token;
    start_web_task(block_list_task, [chosen, token] { return chosen(token); }, now);
}

void poll_block_requests(double now) {
    std::string body;
    switch (poll_web_task(block_task, now, body)) {
        case WebTaskState::answered: apply_block_answer(body); break;
        // A timeout is applied as an empty answer.
        case WebTaskState::timed_out: apply_block_answer(""); break;
        default: break;
    }
    // A list request that timed out or is still running leaves the current list alone.
    if (poll_web_task(block_list_task, now, body) != WebTaskState::answered) return;
    // An unreadable list keeps the client's own list and only says so.
    if (std::optional<std::vector<std::string>> names = read_block_list(body)) set_blocked_users(*names);
    else append_message(texts::app::BLOCK_LIST_NOT_LOADED);
}

bool user_is_blocked(const std::string& name) { return is_blocked_user(name); }
