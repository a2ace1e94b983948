// store/sessions.h — the one-to-one conversations held in memory, which one is shown, and the routing of
// every display line (chat lines, typing markers, system notifications).
//
// Display lines: "[" + time + "] [" + sender + "]: " + text for chat lines, anything containing
// "[SYSTEM]:" for system lines, "[TYPING_SIGNAL:" + peer + "]" for typing markers.
// Lock order: chat_mutex before queue_mutex; never take chat_mutex while holding queue_mutex.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cstddef>
#include <cstdint>

// Lines a conversation keeps in memory: at most the newest MAX_KEPT_LINES, holding at most
// MAX_KEPT_LINE_BYTES (the newest line is always kept). Anyone can open a conversation with us, so without
// a bound a stranger's flood would take all memory. Older lines stay in the chat log on disk when logging
// is on. Past a limit the oldest lines go until the conversation is an eighth below it, so the lines are
// not shifted for every new one.
constexpr std::size_t MAX_KEPT_LINES = 1000;
constexpr std::size_t MAX_KEPT_LINE_BYTES = 2 * 1024 * 1024;

// One conversation with one peer. A fresh record has no name, no lines, every flag false.
struct ChatSession {
    std::string peer;                   // the other user's name; the key of the conversation
    std::vector<std::string> messages;  // display lines kept in memory, oldest first
    std::uint64_t dropped_lines = 0;    // lines let go from the front so far (line n of messages is line
                                        // dropped_lines + n of the conversation)
    std::size_t kept_bytes = 0;         // bytes of the lines in messages, as add_kept_line counted them
    bool online = false;                // created by the store or the "Chat With:" box; cleared on disconnect
    bool peer_typing = false;           // the peer is typing
    float typing_timer = 0.0f;          // seconds the typing indicator still shows (3.0 after each marker)
    bool unread = false;                // a line arrived while another conversation was shown
};

extern std::vector<ChatSession> sessions;  // chat_mutex; all conversations in creation order
extern int active_session;                 // chat_mutex; index of the shown conversation, -1 for none
extern std::string active_chat_peer;       // chat_mutex; peer of the shown conversation, empty for none
extern std::map<std::string, bool> logs_loaded_for;  // chat_mutex; true once the peer's log was replayed
extern bool replaying_logs;                // chat_mutex; replay mode of on_message_incoming
extern bool loading_logs;                  // chat_mutex; log records are being fed: don't write them back
extern std::recursive_mutex chat_mutex;    // guards everything above; held through a whole log replay

extern std::string system_notification;    // queue_mutex; the last system line
extern float notification_timer;           // queue_mutex; seconds the notification overlay still shows it
extern std::mutex queue_mutex;             // guards the notification pair

// Any thread. A typing marker lights the named conversation's typing indicator; a line containing
// "[SYSTEM]:" becomes the notification for five seconds; anything else is ignored.
void append_message(const std::string& line);

// Relay receive thread and log replays. Files a received line under the peer's conversation (creating it)
// and starts a log writer for it when logging is on. In replay mode only appends to an existing conversation.
void on_message_incoming(const std::string& peer, const std::string& line);

// Appends a line to the peer's conversation, creating it (online, shown if none is) when missing; marks it
// unread unless it is the shown one. Takes chat_mutex.
void add_message_to_session(const std::string& peer, const std::string& line);

// Appends a line to the conversation and lets go of the oldest lines when it passes MAX_KEPT_LINES or
// MAX_KEPT_LINE_BYTES, counting them in dropped_lines. Every path that files a line goes through it.
// Caller holds chat_mutex.
void add_kept_line(ChatSession& session, std::string line);
// Counts the conversation's bytes afresh and applies the limits (after lines were merged or changed).
// Caller holds chat_mutex.
void keep_newest_lines(ChatSession& session);

// Main thread. Removes the conversation at index (a bad index changes nothing) and keeps
// active_session / active_chat_peer valid. Takes chat_mutex.
void delete_session(int index);

// Replaces the last line of the peer's conversation that equals `from` with `to`; false when there is none.
// Marks a typed line as waiting or not delivered. Takes chat_mutex.
bool replace_session_line(const std::string& peer, const std::string& from, const std::string& to);

// The last line of the peer's conversation that shows own_name's text as typed, "[" + time + "] [" + own_name
// + "]: " + text, without any mark; "" when there is none. Takes chat_mutex.
std::string find_own_line(const std::string& peer, const std::string& own_name, const std::string& text);

// One user, one conversation: the conversation filed under `typed` becomes the one of `canonical` (the
// account's spelling, which differs only in ASCII case). When both exist, the lines of `typed` are added
// after those of `canonical` and `typed` goes. The shown conversation stays shown. Takes chat_mutex.
void rename_session(const std::string& typed, const std::string& canonical);

// Names of conversations equal to `name` in ASCII case but spelled otherwise. Takes chat_mutex.
std::vector<std::string> sessions_spelled_otherwise(const std::string& name);

// True when the two names are equal ignoring ASCII case (the relay's rule for user names).
bool same_user_name(const std::string& a, const std::string& b);

// Local wall-clock time as "HH:MM:SS"; safe from any thread.
std::string current_time();
