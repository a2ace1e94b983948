// app/chatroom_logic.cpp — rooms, posting and polling of the chat-room screen (see chatroom_logic.h).
#include "app/chatroom_logic.h"
#include "app/texts.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "app/event_pump.h"
#include "storage/settings.h"
#include "web/account_api.h"

// The single chat-room state; each reference below aliases one of its members, so code elsewhere
// can use the short names without reaching into the struct.
ChatroomState chatroom_state;

std::string& current_room = chatroom_state.data.current_room;
Mutex& chatroom_mutex = chatroom_state.mutex;
std::vector<ChatMessage>& chatroom_messages = chatroom_state.messages;
bool& scroll_to_bottom = chatroom_state.data.scroll_to_bottom;
double& lastFetch = chatroom_state.data.lastFetch;
std::atomic<bool>& fetching = chatroom_state.fetching;
char (&chatroom_input)[CHATROOM_INPUT_SIZE] = chatroom_state.data.chatroom_input;
WebTask& chatroom_post_task = chatroom_state.data.chatroom_post_task;
std::string& chatroom_post_text = chatroom_state.data.chatroom_post_text;
std::string& chatroom_status = chatroom_state.data.chatroom_status;

void ChatroomState::reset() {
    // The post in flight is cancelled before `data` is replaced, while `chatroom_post_task` still
    // holds it.
    cancel_web_task(data.chatroom_post_task);
    // This shows "general" with an empty field and status, and sets lastFetch to 0, so a poll is
    // due as soon as the clock passes 2 s.
    data = Data{};
    {
        // The poll worker may be writing `messages` at the same moment, so clearing them takes the
        // lock.
        MutexLock lock(mutex);
        messages.clear();
    }
    fetching.store(false);
}

void press_room(const std::string& room_id) {
    current_room = room_id;
    {
        MutexLock lock(chatroom_mutex);
        chatroom_messages.clear();
    }
    scroll_to_bottom = true;
    // Zero makes start_chatroom_poll_if_due fetch the new room at the next frame, unless a poll is
    // still in flight.
    lastFetch = 0.0;
}

namespace {

constexpr const char* kPostDelivered = "posted";

// Puts the text of a post that did not arrive back into the field, before whatever was typed since.
void restore_failed_post(const char* why) {
    // Example: an unsent "hi" with "yo" typed since becomes "hi\nyo".
    std::string field = chatroom_post_text;
    if (chatroom_input[0] != '\0') field += "\n" + std::string(chatroom_input);
    // The result is kept to 511 bytes, so it fits the 512-byte field with its terminator.
    if (field.size() >= CHATROOM_INPUT_SIZE) field.resize(CHATROOM_INPUT_SIZE - 1);
    std::snprintf(chatroom_input, CHATROOM_INPUT_SIZE, "%s", field.c_str());
    chatroom_status = texts::app::not_posted(why);
    chatroom_post_text.clear();
}

}  // namespace

bool post_chatroom_input(const RoomPoster& post) {
    if (chatroom_input[0] == '\0' || web_task_busy(chatroom_post_task)) return false;
    // Copies are taken on the frame thread, so the worker never reads globals that the frame
    // thread keeps changing.
    const std::string user = username, token = jwt_token, text = chatroom_input, room = current_room;
    auto request = [post, user, token, text, room]() {
        bool delivered = false;
        // `delivered` is read only after `post` returns, so only an on_done(true) made before then
        // counts as delivered.
        post(user, token, text, room, [&delivered](bool ok) { delivered = ok; });
        return std::string(delivered ? kPostDelivered : "");
    };
    const double now = web_clock();
    // If no worker starts, the field keeps its text and nothing else changes.
    if (!start_web_task(chatroom_post_task, request, now)) return false;
    // The text is kept here until the answer is known, so restore_failed_post can put it back.
    chatroom_post_text = text;
    chatroom_status.clear();
    chatroom_input[0] = '\0';
    scroll_to_bottom = true;
    // An answer that is already in is applied in this same frame.
    poll_chatroom_post(now);
    return true;
}

void poll_chatroom_post(double now) {
    std::string body;
    switch (poll_web_task(chatroom_post_task, now, body)) {
        case WebTaskState::answered:
            // Only the exact body "posted" counts; an empty or other body is treated as refused.
            if (body == kPostDelivered) {
                chatroom_post_text.clear();
                lastFetch = 0.0;  // show it without waiting for the next poll
            } else {
                restore_failed_post(texts::app::POST_REFUSED);
            }
            break;
        case WebTaskState::timed_out: restore_failed_post(texts::app::POST_TIMED_OUT); break;
        default: break;
    }
}

void store_polled_messages(const std::vector<ChatMessage>& messages) {
    {
        MutexLock lock(chatroom_mutex);
        chatroom_messages = messages;
    }
    fetching.store(false);
    request_redraw();
}

bool start_chatroom_poll_if_due(double now, const RoomFetcher& fetch) {
    // Example: with lastFetch at 10.0, a call at 11.5 waits (1.5 < 2), and a call at 12.0 starts a
    // poll.
    if (fetching.load() || now - lastFetch < CHATROOM_POLL_SECONDS) return false;
    // The flag is set before the thread exists, so a second call in the same frame returns false.
    fetching.store(true);
    lastFetch = now;
    try {
        // The token and room are copies, so the worker asks for the room that was shown when it
        // started.
        std::thread([fetch, token = jwt_token, room = current_room]() {
            bool stored = false;
            try {
                fetch(token, room, [&stored](const std::vector<ChatMessage>& list) {
                    store_polled_messages(list);
                    stored = true;
                });
            } catch (...) {
                // A fetch that fails in an unexpected way counts as an empty answer.
            }
            // Without a stored answer `fetching` would stay set and no poll would ever start again.
            if (!stored) fetching.store(false);
        }).detach();
    } catch (...) {
        fetching.store(false);  // no thread: try again at the next due time
        return false;
    }
    return true;
}
