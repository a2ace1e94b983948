// store/sessions.h — the one-to-one conversations held in memory, which one is shown, and the routing of
// every display line (chat lines, typing markers, system notifications).
//
// Display lines: "[" + time + "] [" + sender + "]: " + text for chat lines, anything containing
// "[SYSTEM]:" for system lines, "[TYPING_SIGNAL:" + peer + "]" for typing markers.
// Lock order: chat_mutex before queue_mutex; never take chat_mutex while holding queue_mutex.
#pragma once
#include <map>
#include <string>
#include <vector>

#include <cstddef>
#include <cstdint>

#include "platform/thread_safety.h"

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
    std::size_t unread_count = 0;       // the peer's chat lines among them (store/unread.h)
};

// The line before which the message view draws its "new" marker: the first line that was unread when the
// conversation was opened, as its absolute number (dropped_lines + index).
struct UnreadMarker {
    std::string peer;             // empty: no marker
    std::uint64_t line = 0;
    bool scroll_pending = false;  // the view brings the line into sight once
};

// The conversations and what the store knows about their logs, next to the lock that guards them (held
// through a whole log replay). reset() gives a store as at start-up.
struct ChatStore {
    struct Data {
        std::vector<ChatSession> sessions;  // all conversations in creation order
        int active_session = -1;            // index of the shown conversation, -1 for none
        std::string active_chat_peer;       // peer of the shown conversation, empty for none
        std::map<std::string, bool> logs_loaded_for;  // true once the peer's log was replayed
        bool replaying_logs = false;        // replay mode of on_message_incoming
        bool loading_logs = false;          // log records are being fed: don't write them back
        // The shown conversation is on screen. While the user is elsewhere (the lobby), a line into it is
        // unread like a line into any other.
        bool conversation_on_screen = true;
        UnreadMarker unread_marker;
    };
    Mutex mutex;
    Data data GUARDED_BY(mutex);
    void reset() EXCLUDES(mutex);
};
extern ChatStore chat_store;

// The names the code uses for the store's parts.
extern Mutex& chat_mutex;
extern std::vector<ChatSession>& sessions GUARDED_BY(chat_mutex);
extern int& active_session GUARDED_BY(chat_mutex);
extern std::string& active_chat_peer GUARDED_BY(chat_mutex);
extern std::map<std::string, bool>& logs_loaded_for GUARDED_BY(chat_mutex);
extern bool& replaying_logs GUARDED_BY(chat_mutex);
extern bool& loading_logs GUARDED_BY(chat_mutex);
extern bool& conversation_on_screen GUARDED_BY(chat_mutex);
extern UnreadMarker& unread_marker GUARDED_BY(chat_mutex);

// The system line the notification overlay shows, next to its lock. reset(): nothing to show.
struct NotificationState {
    struct Data {
        std::string system_notification;  // the last system line
        float notification_timer = 0.0f;  // seconds the notification overlay still shows it
    };
    Mutex mutex;
    Data data GUARDED_BY(mutex);
    void reset() EXCLUDES(mutex);
};
extern NotificationState notification_state;

extern Mutex& queue_mutex;
extern std::string& system_notification GUARDED_BY(queue_mutex);
extern float& notification_timer GUARDED_BY(queue_mutex);

// Any thread. A typing marker lights the named conversation's typing indicator; a line containing
// "[SYSTEM]:" becomes the notification for five seconds; anything else is ignored.
void append_message(const std::string& line) EXCLUDES(chat_mutex, queue_mutex);
// The notification part of append_message: the line becomes the notification for five seconds. Any
// thread, chat_mutex held or not (chat_mutex comes before queue_mutex).
void raise_system_notification(const std::string& line) EXCLUDES(queue_mutex);

// Relay receive thread and log replays. Files a received line under the peer's conversation (creating it)
// and starts a log writer for it when logging is on. In replay mode only appends to an existing conversation.
void on_message_incoming(const std::string& peer, const std::string& line) EXCLUDES(chat_mutex);

// Appends a line to the peer's conversation, creating it (online, shown if none is) when missing; marks it
// unread unless it is the shown one and on screen.
void add_message_to_session(const std::string& peer, const std::string& line) EXCLUDES(chat_mutex);
void add_message_to_session_locked(const std::string& peer, const std::string& line) REQUIRES(chat_mutex);

// Replays the peer's log into the conversation through on_message_incoming's filing (in replay mode when
// replaying_logs is set: only into an existing conversation), unless the conversation already has lines or
// no key is set. A header that does not open gives "[SYSTEM]: Wrong password or corrupted log file."; a
// damaged record later on is stepped over, keeping the lines on both sides of it, and the user is told.
// chat_mutex is held for the whole run.
void load_chat_log(const std::string& peer) EXCLUDES(chat_mutex);
void load_chat_log_locked(const std::string& peer) REQUIRES(chat_mutex);

// Appends a line to the conversation and lets go of the oldest lines when it passes MAX_KEPT_LINES or
// MAX_KEPT_LINE_BYTES, counting them in dropped_lines. Every path that files a line goes through it.
// The conversation is one of `sessions` (or not yet filed): call it under chat_mutex.
void add_kept_line(ChatSession& session, std::string line);
// Counts the conversation's bytes afresh and applies the limits (after lines were merged or changed).
// Under chat_mutex, like add_kept_line.
void keep_newest_lines(ChatSession& session);

// Main thread. Removes the conversation at index (a bad index changes nothing) and keeps
// active_session / active_chat_peer valid.
void delete_session(int index) EXCLUDES(chat_mutex);
void delete_session_locked(int index) REQUIRES(chat_mutex);

// Replaces the last line of the peer's conversation that equals `from` with `to`; false when there is none.
// Marks a typed line as waiting or not delivered.
bool replace_session_line(const std::string& peer, const std::string& from, const std::string& to)
    EXCLUDES(chat_mutex);

// The last line of the peer's conversation that shows own_name's text as typed, "[" + time + "] [" + own_name
// + "]: " + text, without any mark; "" when there is none.
std::string find_own_line(const std::string& peer, const std::string& own_name, const std::string& text)
    EXCLUDES(chat_mutex);

// One user, one conversation: the conversation filed under `typed` becomes the one of `canonical` (the
// account's spelling, which folds alike, protocol/names.h). When both exist, the lines of `typed` are added
// after those of `canonical` and `typed` goes. The shown conversation stays shown.
void rename_session(const std::string& typed, const std::string& canonical) EXCLUDES(chat_mutex);

// Names of conversations that fold like `name` but are spelled otherwise.
std::vector<std::string> sessions_spelled_otherwise(const std::string& name) EXCLUDES(chat_mutex);

// True when the two names fold alike (fold_user_name: the server's rule for user names).
bool same_user_name(const std::string& a, const std::string& b);

// Local wall-clock time as "HH:MM:SS"; safe from any thread.
std::string current_time();
