// app/chatroom_logic.h — the chat-room screen's logic without a window: the six rooms, switching rooms,
// posting, and the poll worker that fetches the shown room every two seconds.
//
// Frame thread, except the poll worker: it owns copies of the token and the room, replaces
// chatroom_messages under chatroom_mutex and clears `fetching`.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/web_task.h"
#include "platform/thread_safety.h"
#include "web/chatroom_api.h"

constexpr int CHATROOM_INPUT_SIZE = 512;  // the post field: 511 bytes + terminator
constexpr double CHATROOM_POLL_SECONDS = 2.0;

struct ChatRoom {
    const char* label;  // button text
    const char* id;     // the service's room id
};
constexpr int CHATROOM_COUNT = 6;
inline constexpr ChatRoom chat_rooms[CHATROOM_COUNT] = {  // in the order of their buttons
    {"General", "general"}, {"Tech", "tech"},     {"Market", "market"},
    {"Stories", "stories"}, {"Coding", "coding"}, {"Purge", "purge"},
};

// The chat-room screen's state. Only the frame thread touches `data`; the poll worker replaces `messages`
// under `mutex` and clears `fetching`. reset() shows the general room, empty, with nothing in flight.
struct ChatroomState {
    struct Data {
        std::string current_room = "general";           // the room shown, polled and posted to
        bool scroll_to_bottom = false;                  // scroll the view to its end next frame
        double lastFetch = 0.0;                         // GUI clock (s) when the last poll started
        char chatroom_input[CHATROOM_INPUT_SIZE] = {};  // the post field
        WebTask chatroom_post_task;                     // the post in flight
        std::string chatroom_post_text;                 // its text, until it is known to have arrived
        std::string chatroom_status;                    // the line under the field, empty when all is well
    };
    Data data;
    Mutex mutex;
    std::vector<ChatMessage> messages GUARDED_BY(mutex);  // the room's messages from the latest poll
    std::atomic<bool> fetching{false};                    // any thread; a poll is in flight
    void reset() EXCLUDES(mutex);
};
extern ChatroomState chatroom_state;

// The names the code uses for the chat-room screen's parts.
extern std::string& current_room;
extern Mutex& chatroom_mutex;
extern std::vector<ChatMessage>& chatroom_messages GUARDED_BY(chatroom_mutex);
extern bool& scroll_to_bottom;
extern double& lastFetch;
extern std::atomic<bool>& fetching;
extern char (&chatroom_input)[CHATROOM_INPUT_SIZE];
extern WebTask& chatroom_post_task;
extern std::string& chatroom_post_text;
extern std::string& chatroom_status;

// A room button: shows that room, empties the view and asks for a poll as soon as none is in flight.
void press_room(const std::string& room_id) EXCLUDES(chatroom_mutex);

// (username, token, message, room, on_done) -> posts one message.
using RoomPoster = std::function<void(const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::function<void(bool)>&)>;
// Enter in the field or "Send": starts posting a non-empty field to the shown room on a worker, then
// empties the field and scrolls to the end. Returns false (nothing posted) for an empty field or while
// the previous post is still in flight. A post that fails or times out is not lost: its text comes back
// into the field (ahead of anything typed since) and chatroom_status says so.
bool post_chatroom_input(const RoomPoster& post = ChatroomHTTP::send_message);

// Every frame: applies the answer of a post in flight, or gives up on it after the time-out.
void poll_chatroom_post(double now = web_clock());

// (token, room, on_done) -> fetches one room.
using RoomFetcher = std::function<void(const std::string&, const std::string&,
                                       const std::function<void(const std::vector<ChatMessage>&)>&)>;
// Starts a poll worker when none is in flight and `now` (GUI clock, s) is at least 2 s past lastFetch.
// Returns true when one was started.
bool start_chatroom_poll_if_due(double now, const RoomFetcher& fetch = ChatroomHTTP::fetch_messages);

// A finished poll: replaces the shown messages and clears `fetching`.
void store_polled_messages(const std::vector<ChatMessage>& messages) EXCLUDES(chatroom_mutex);
