// app/chatroom_logic.cpp — rooms, posting and polling of the chat-room screen (see chatroom_logic.h).
#include "app/chatroom_logic.h"

#include <cstring>
#include <thread>

#include "app/event_pump.h"
#include "storage/settings.h"
#include "web/account_api.h"

const ChatRoom chat_rooms[CHATROOM_COUNT] = {
    {"General", "general"}, {"Tech", "tech"},     {"Market", "market"},
    {"Stories", "stories"}, {"Coding", "coding"}, {"Purge", "purge"},
};

std::string current_room = "general";
std::vector<ChatMessage> chatroom_messages;
std::mutex chatroom_mutex;
bool scroll_to_bottom = false;
double lastFetch = 0.0;
std::atomic<bool> fetching{false};
char chatroom_input[CHATROOM_INPUT_SIZE] = {};

void press_room(const std::string& room_id) {
    current_room = room_id;
    {
        std::lock_guard<std::mutex> lock(chatroom_mutex);
        chatroom_messages.clear();
    }
    scroll_to_bottom = true;
    lastFetch = 0.0;
}

bool post_chatroom_input(const RoomPoster& post) {
    if (chatroom_input[0] == '\0') return false;
    // A failed post is not reported: the message simply never comes back with a poll.
    post(username, jwt_token, chatroom_input, current_room, [](bool) {});
    chatroom_input[0] = '\0';
    scroll_to_bottom = true;
    return true;
}

void store_polled_messages(const std::vector<ChatMessage>& messages) {
    {
        std::lock_guard<std::mutex> lock(chatroom_mutex);
        chatroom_messages = messages;
    }
    fetching.store(false);
    request_redraw();
}

bool start_chatroom_poll_if_due(double now, const RoomFetcher& fetch) {
    if (fetching.load() || now - lastFetch < CHATROOM_POLL_SECONDS) return false;
    fetching.store(true);
    lastFetch = now;
    try {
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
