// store/unread.h — how many of a peer's lines the user has not seen yet, per conversation and in all (the
// window title shows the total), where the first of them is when the conversation is opened, and keeping the
// counts across a restart next to the chat logs that keep the lines.
//
// A conversation's unread_count counts the peer's own chat lines ("[time] [peer]: ...") filed while another
// conversation was shown or the chat screen was not up; system lines and lines replayed from a log do not
// count. Opening a conversation takes its count to 0 and leaves an unread marker before its first unread
// line. Counts are guarded by chat_mutex like the rest of the store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/sessions.h"

// Where the counts are kept between runs: sealed under the log key, beside the logs.
inline constexpr const char* unread_counts_file = "logs/unread.state";

// True for a chat line the peer wrote: "[" + time + "] [" + peer + "]: " + text.
bool is_line_from_peer(const std::string& line, const std::string& peer);

// The index into `messages` of the first of the last `unread` lines written by peer; -1 when unread is 0
// and 0 when the conversation no longer holds that many of them.
int first_unread_index(const std::vector<std::string>& messages, const std::string& peer, std::size_t unread);

// "Brindlewhisper", or "(N) Brindlewhisper" while N lines are unread.
std::string window_title_for(std::size_t unread_total);
// "bob", or "bob (3)".
std::string conversation_label(const std::string& peer, std::size_t unread);

// The sum of every conversation's unread_count.
std::size_t total_unread_count() EXCLUDES(chat_mutex);

// The conversation at index is being opened: its first unread line (if any) becomes the unread marker,
// which asks the message view to scroll there once; its count and unread mark are cleared. A bad index
// changes nothing.
void open_conversation_unread_locked(int index) REQUIRES(chat_mutex);

// The counts of the conversations that have any, by peer.
std::map<std::string, std::size_t> unread_counts_snapshot() EXCLUDES(chat_mutex);
// Serialised form of the counts kept on disk (JSON object peer -> count); parse gives nothing on a fault.
std::string serialise_unread_counts(const std::map<std::string, std::size_t>& counts);
std::map<std::string, std::size_t> parse_unread_counts(const std::string& text);

// Main thread, each frame: writes the counts when they changed since the last write and logging is on
// (save_logs_enabled and the log key), since only then do the lines they count survive a restart.
void save_unread_counts_if_changed() EXCLUDES(chat_mutex);
// After the logs were unlocked: the counts kept from the last run come back, each peer's conversation made
// (without lines; its log is replayed when it is opened) and marked unread. Counts of lines that arrived in
// this run before the unlock are added to them.
void restore_unread_counts() EXCLUDES(chat_mutex);
