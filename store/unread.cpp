// store/unread.cpp — unread counts per conversation, the window title's total, the first unread line, and
// the counts kept sealed beside the chat logs (see unread.h).
#include "store/unread.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "storage/chat_log.h"
#include "storage/settings.h"

namespace {

std::map<std::string, std::size_t> last_saved_counts;  // main thread: what the file holds as far as we know

int find_session_locked(const std::string& peer) REQUIRES(chat_mutex) {
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i].peer == peer) return static_cast<int>(i);
    return -1;
}

}  // namespace

bool is_line_from_peer(const std::string& line, const std::string& peer) {
    // "[" + eight characters of time + "] [" + peer + "]: "
    const std::string tag = "] [" + peer + "]: ";
    return !peer.empty() && line.size() >= 9 + tag.size() && line[0] == '[' && line.compare(9, tag.size(), tag) == 0;
}

int first_unread_index(const std::vector<std::string>& messages, const std::string& peer, std::size_t unread) {
    if (unread == 0) return -1;
    std::size_t seen = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (!is_line_from_peer(messages[i], peer)) continue;
        if (++seen == unread) return static_cast<int>(i);
    }
    return 0;  // some of them were let go (or never logged): the oldest line held is the nearest
}

std::string window_title_for(std::size_t unread_total) {
    if (unread_total == 0) return "Brindlewhisper";
    return "(" + std::to_string(unread_total) + ") Brindlewhisper";
}

std::string conversation_label(const std::string& peer, std::size_t unread) {
    if (unread == 0) return peer;
    return peer + " (" + std::to_string(unread) + ")";
}

std::size_t total_unread_count() {
    MutexLock lock(chat_mutex);
    std::size_t total = 0;
    for (const ChatSession& session : sessions) total += session.unread_count;
    return total;
}

void open_conversation_unread_locked(int index) {
    if (index < 0 || index >= static_cast<int>(sessions.size())) return;
    ChatSession& session = sessions[static_cast<std::size_t>(index)];
    const int first = first_unread_index(session.messages, session.peer, session.unread_count);
    if (first >= 0) unread_marker = UnreadMarker{session.peer, session.dropped_lines + static_cast<std::uint64_t>(first), true};
    else if (unread_marker.peer != session.peer) unread_marker = UnreadMarker{};
    session.unread = false;
    session.unread_count = 0;
}

std::map<std::string, std::size_t> unread_counts_snapshot() {
    std::map<std::string, std::size_t> counts;
    MutexLock lock(chat_mutex);
    for (const ChatSession& session : sessions)
        if (session.unread_count > 0) counts[session.peer] += session.unread_count;
    return counts;
}

std::string serialise_unread_counts(const std::map<std::string, std::size_t>& counts) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [peer, count] : counts) object[peer] = count;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::map<std::string, std::size_t> parse_unread_counts(const std::string& text) {
    std::map<std::string, std::size_t> counts;
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return counts;
    for (const auto& [peer, count] : object.items())
        if (!peer.empty() && count.is_number_unsigned() && count.get<std::uint64_t>() > 0)
            counts[peer] = static_cast<std::size_t>(count.get<std::uint64_t>());
    return counts;
}

void save_unread_counts_if_changed() {
    if (!save_logs_enabled || !has_log_key) return;
    std::map<std::string, std::size_t> counts = unread_counts_snapshot();
    if (counts == last_saved_counts) return;
    if (write_sealed_log_file(unread_counts_file, serialise_unread_counts(counts))) last_saved_counts = std::move(counts);
}

void restore_unread_counts() {
    std::string text;
    if (!read_sealed_log_file(unread_counts_file, text)) return;
    const std::map<std::string, std::size_t> kept = parse_unread_counts(text);
    {
        MutexLock lock(chat_mutex);
        for (const auto& [peer, count] : kept) {
            int index = find_session_locked(peer);
            if (index < 0) {
                ChatSession session;
                session.peer = peer;
                sessions.push_back(std::move(session));
                index = static_cast<int>(sessions.size()) - 1;
            }
            ChatSession& session = sessions[static_cast<std::size_t>(index)];
            session.unread = true;
            session.unread_count += count;
        }
    }
    last_saved_counts = kept;
}
