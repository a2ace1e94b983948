// store/sessions.cpp — the conversation store: files chat lines, lights typing indicators, raises
// notifications and triggers the lazy replay and the writing of the encrypted chat log.
#include "protocol/names.h"
#include "store/sessions.h"

#include <algorithm>
#include <ctime>

#include "platform/wake.h"
#include "protocol/text.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "storage/texts.h"
#include "store/texts.h"
#include "store/unread.h"

ChatStore chat_store;
Mutex& chat_mutex = chat_store.mutex;
std::vector<ChatSession>& sessions = chat_store.data.sessions;
int& active_session = chat_store.data.active_session;
std::string& active_chat_peer = chat_store.data.active_chat_peer;
std::map<std::string, bool>& logs_loaded_for = chat_store.data.logs_loaded_for;
bool& replaying_logs = chat_store.data.replaying_logs;
bool& loading_logs = chat_store.data.loading_logs;
bool& conversation_on_screen = chat_store.data.conversation_on_screen;
UnreadMarker& unread_marker = chat_store.data.unread_marker;

NotificationState notification_state;
Mutex& queue_mutex = notification_state.mutex;
std::string& system_notification = notification_state.data.system_notification;
float& notification_timer = notification_state.data.notification_timer;

void ChatStore::reset() {
    MutexLock lock(mutex);
    data = Data{};
}

void NotificationState::reset() {
    MutexLock lock(mutex);
    data = Data{};
}

namespace {

constexpr float kTypingSeconds = 3.0f;
constexpr float kNotificationSeconds = 5.0f;

// Index of the first conversation with this peer, or -1.
int find_session(const std::string& peer) REQUIRES(chat_mutex) {
    for (size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i].peer == peer) return static_cast<int>(i);
    return -1;
}

bool log_replay_due(const std::string& peer) REQUIRES(chat_mutex) {
    if (!has_log_key) return false;
    auto it = logs_loaded_for.find(peer);
    return it == logs_loaded_for.end() || !it->second;
}

// Feeds the peer's log back through on_message_incoming in replay mode. The caller holds chat_mutex
// throughout, so no other thread sees replay mode or a half-replayed conversation.
void replay_log(const std::string& peer) REQUIRES(chat_mutex) {
    replaying_logs = true;
    try {
        load_chat_log_locked(peer);
    } catch (...) {
        // A log that cannot be read yields no lines; the conversation is unaffected.
    }
    replaying_logs = false;
}

// Name between the first ':' and the first ']' of a typing marker (to the end when there is no ']').
std::string typing_marker_name(const std::string& line) {
    size_t colon = line.find(':');
    size_t close = line.find(']');
    size_t start = colon + 1;
    if (close == std::string::npos || close < start) close = line.size();
    return line.substr(start, close - start);
}

void handle_typing_marker(const std::string& line) EXCLUDES(chat_mutex) {
    const std::string name = typing_marker_name(line);
    MutexLock lock(chat_mutex);
    int index = find_session(name);
    if (index >= 0) {
        sessions[index].peer_typing = true;
        sessions[index].typing_timer = kTypingSeconds;
        request_redraw();
    }
    if (log_replay_due(name)) {
        logs_loaded_for[name] = true;
        replay_log(name);
    }
}

// on_message_incoming with chat_mutex held (log replays file their lines through it).
void file_incoming_locked(const std::string& peer, const std::string& line) REQUIRES(chat_mutex) {
    if (replaying_logs) {
        int index = find_session(peer);
        if (index >= 0) add_kept_line(sessions[index], line);
        return;
    }
    if (log_replay_due(peer)) {
        replay_log(peer);
        logs_loaded_for[peer] = true;
    }
    add_message_to_session_locked(peer, line);
    const bool write_log = !loading_logs && save_logs_enabled && has_log_key &&
                           !starts_with(line, texts::store::SYSTEM_MARKER) && !starts_with(line, texts::store::TYPING_PREFIX);
    // Queued while the lock that filed the line is still held, so the log keeps the order lines were shown.
    if (write_log) queue_chat_log_line(peer, line);
}

}  // namespace

void append_message(const std::string& line) {
    if (starts_with(line, texts::store::TYPING_PREFIX)) {
        handle_typing_marker(line);
        return;
    }
    if (line.find(texts::store::SYSTEM_MARKER) != std::string::npos) raise_system_notification(line);
}

void raise_system_notification(const std::string& line) {
    MutexLock lock(queue_mutex);
    system_notification = line;
    notification_timer = kNotificationSeconds;
    request_redraw();
}

void on_message_incoming(const std::string& peer, const std::string& line) {
    MutexLock lock(chat_mutex);
    file_incoming_locked(peer, line);
}

void load_chat_log(const std::string& peer) {
    MutexLock lock(chat_mutex);
    load_chat_log_locked(peer);
}

void load_chat_log_locked(const std::string& peer) {
    const int index = find_session(peer);
    // A conversation with lines already holds its history.
    if (index >= 0 && !sessions[index].messages.empty()) return;
    loading_logs = true;
    const ChatLogReplay result = replay_chat_log(
        peer, [&peer](const std::string& line) REQUIRES(chat_mutex) { file_incoming_locked(peer, line); });
    loading_logs = false;
    if (result == ChatLogReplay::WrongHeader) raise_system_notification(texts::storage::WRONG_PASSWORD_OR_CORRUPTED);
    if (result == ChatLogReplay::Damaged) raise_system_notification(texts::storage::log_damaged(peer));
}

void add_message_to_session(const std::string& peer, const std::string& line) {
    MutexLock lock(chat_mutex);
    add_message_to_session_locked(peer, line);
}

void add_message_to_session_locked(const std::string& peer, const std::string& line) {
    int index = find_session(peer);
    if (index < 0) {
        ChatSession session;
        session.peer = peer;
        session.online = true;
        sessions.push_back(std::move(session));
        index = static_cast<int>(sessions.size()) - 1;
        if (active_session == -1) {
            active_session = index;
            active_chat_peer = peer;
        }
    }
    if (log_replay_due(peer)) {
        replay_log(peer);
        logs_loaded_for[peer] = true;
    }
    add_kept_line(sessions[index], line);
    if (index != active_session || !conversation_on_screen) {
        sessions[index].unread = true;
        // Lines a log replay brings back were counted (and kept) when they first came.
        if (!loading_logs && is_line_from_peer(line, peer)) ++sessions[index].unread_count;
    }
    // Lines arrive on worker threads while the frame loop may be idle: wake it to show them.
    request_redraw();
}

namespace {

// Lets go of the oldest lines, if the conversation is past a limit, until it is an eighth below it.
void trim_kept_lines(ChatSession& session) {
    std::vector<std::string>& lines = session.messages;
    if (lines.size() <= MAX_KEPT_LINES && session.kept_bytes <= MAX_KEPT_LINE_BYTES) return;
    const std::size_t line_goal = MAX_KEPT_LINES - MAX_KEPT_LINES / 8;
    const std::size_t byte_goal = MAX_KEPT_LINE_BYTES - MAX_KEPT_LINE_BYTES / 8;
    std::size_t drop = 0;
    while (drop + 1 < lines.size() && (lines.size() - drop > line_goal || session.kept_bytes > byte_goal)) {
        session.kept_bytes -= std::min(session.kept_bytes, lines[drop].size());
        ++drop;
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
    session.dropped_lines += drop;
}

}  // namespace

void add_kept_line(ChatSession& session, std::string line) {
    session.kept_bytes += line.size();
    session.messages.push_back(std::move(line));
    trim_kept_lines(session);
}

void keep_newest_lines(ChatSession& session) {
    session.kept_bytes = 0;
    for (const std::string& line : session.messages) session.kept_bytes += line.size();
    trim_kept_lines(session);
}

void delete_session(int index) {
    MutexLock lock(chat_mutex);
    delete_session_locked(index);
}

void delete_session_locked(int index) {
    if (sessions.empty()) {
        active_session = -1;
        active_chat_peer.clear();
        return;
    }
    if (index < 0 || index >= static_cast<int>(sessions.size())) return;
    sessions.erase(sessions.begin() + index);
    if (sessions.empty()) {
        active_session = -1;
        active_chat_peer.clear();
        return;
    }
    // The shown index keeps its number, so the conversation that moved into that place is shown next.
    if (active_session == -1 || active_session >= static_cast<int>(sessions.size()))
        active_session = static_cast<int>(sessions.size()) - 1;
    active_chat_peer = sessions[active_session].peer;
}

bool replace_session_line(const std::string& peer, const std::string& from, const std::string& to) {
    MutexLock lock(chat_mutex);
    int index = find_session(peer);
    if (index < 0) return false;
    auto& lines = sessions[index].messages;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (*it != from) continue;
        *it = to;
        ChatSession& session = sessions[index];
        session.kept_bytes = session.kept_bytes - std::min(session.kept_bytes, from.size()) + to.size();
        request_redraw();
        return true;
    }
    return false;
}

std::string find_own_line(const std::string& peer, const std::string& own_name, const std::string& text) {
    const std::string tail = "] [" + own_name + "]: " + text;
    MutexLock lock(chat_mutex);
    int index = find_session(peer);
    if (index < 0) return std::string();
    const auto& lines = sessions[index].messages;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        // "[" + eight characters of time + tail
        if (it->size() == 9 + tail.size() && (*it)[0] == '[' && it->compare(9, tail.size(), tail) == 0) return *it;
    }
    return std::string();
}

bool same_user_name(const std::string& a, const std::string& b) {
    return a == b || fold_user_name(a) == fold_user_name(b);
}

std::vector<std::string> sessions_spelled_otherwise(const std::string& name) {
    std::vector<std::string> names;
    MutexLock lock(chat_mutex);
    for (const ChatSession& session : sessions)
        if (session.peer != name && same_user_name(session.peer, name)) names.push_back(session.peer);
    return names;
}

void rename_session(const std::string& typed, const std::string& canonical) {
    if (typed == canonical || !same_user_name(typed, canonical)) return;
    MutexLock lock(chat_mutex);
    int from = find_session(typed);
    if (from >= 0) {
        int to = find_session(canonical);
        if (to < 0) {
            sessions[from].peer = canonical;
        } else {
            ChatSession& target = sessions[to];
            ChatSession& source = sessions[from];
            target.messages.insert(target.messages.end(), source.messages.begin(), source.messages.end());
            target.dropped_lines += source.dropped_lines;
            keep_newest_lines(target);
            target.unread = target.unread || source.unread;
            target.unread_count += source.unread_count;
            target.online = target.online || source.online;
            const bool shown = active_session == from;
            sessions.erase(sessions.begin() + from);
            if (active_session > from) --active_session;
            if (shown) active_session = to > from ? to - 1 : to;
        }
    }
    if (active_chat_peer == typed) active_chat_peer = canonical;
    auto loaded = logs_loaded_for.find(typed);
    if (loaded != logs_loaded_for.end()) {
        if (loaded->second) logs_loaded_for[canonical] = true;
        logs_loaded_for.erase(typed);
    }
    request_redraw();
}

std::string current_time() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}
