// web/chatroom_api.h — the public chat-room client: posting to and fetching a room over libcurl.
//
// Both operations make one HTTPS exchange with web_base_url() (platform/endpoints.h), verifying the server
// against ca_file, and report through a callback called exactly once, on the calling thread, before
// they return. They share no mutable state, so any thread may call them once init_web_clients() ran.
#pragma once
#include <functional>
#include <string>
#include <vector>

// One chat-room message as the service sent it; the time stamp is already shortened by format_timestamp.
struct ChatMessage {
    std::string username;
    std::string message;
    std::string timestamp;
};

// Initialises libcurl's process-wide state. Start-up calls it once on the main thread before any
// thread can make a web request (libcurl's global set-up is not thread-safe). Later calls do nothing.
// Returns false when libcurl could not be initialised; requests then fail like a service that is down.
bool init_web_clients();

namespace ChatroomHTTP {

// Posts message to room as username. on_done(true) only when the service answers with "success": true;
// on_done(false) for every other answer, for no answer, and for text that is not valid UTF-8 (then no
// request is made).
void send_message(const std::string& username, const std::string& token, const std::string& message,
                  const std::string& room, const std::function<void(bool)>& on_done);

// Fetches the messages of room. on_done receives the messages read, in the service's order; it is
// empty when no answer came or the answer was not a list of messages (see read_chatroom_messages).
void fetch_messages(const std::string& token, const std::string& room,
                    const std::function<void(const std::vector<ChatMessage>&)>& on_done);

}  // namespace ChatroomHTTP

// Percent-encodes text for a query value: letters, digits and -_.~ stay, a blank becomes "+", every
// other byte becomes "%" and two upper-case hex digits. "a b/c" -> "a+b%2Fc".
std::string url_encode(const std::string& text);

// Drops the seconds of a time stamp: everything from the last ":" on, but only when another ":" comes
// before it. "2025-03-01 14:05:09" -> "2025-03-01 14:05"; "14:05" and "noon" stay as they are.
std::string format_timestamp(const std::string& text);
