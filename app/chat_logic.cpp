// app/chat_logic.cpp — the chat screen's buttons, keys and typing clocks without a window
// (see chat_logic.h).
#include "app/chat_logic.h"
#include "app/texts.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/lobby_logic.h"
#include "app/shell.h"
#include "relay/identity.h"
#include "protocol/lines.h"
#include "relay/blocklist.h"
#include "relay/outgoing.h"
#include "relay/receipts.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "store/unread.h"
#include "transfer/panel_actions.h"

ChatScreen chat_screen;

char (&chat_input)[CHAT_INPUT_SIZE] = chat_screen.data.chat_input;
bool& multiline_mode = chat_screen.data.multiline_mode;
bool& was_multiline = chat_screen.data.was_multiline;
bool& focus_next_frame = chat_screen.data.focus_next_frame;
int& last_len = chat_screen.data.last_len;
SteadyTime& last_click_time = chat_screen.data.last_click_time;
bool& typing_sent_recently = chat_screen.data.typing_sent_recently;
SteadyTime& last_typing_time = chat_screen.data.last_typing_time;
char (&new_peer)[NEW_PEER_SIZE] = chat_screen.data.new_peer;

void ChatScreen::reset() { data = Data{}; }

namespace {

bool valid_index(int index) REQUIRES(chat_mutex) { return index >= 0 && index < static_cast<int>(sessions.size()); }

const PeerSender& sender_or_relay(const PeerSender& send) {
    static const PeerSender relay_sender = send_message_to_peer;
    return send ? send : relay_sender;
}

// Files the own line in the shown conversation and hands the text to the relay client; the line shows
// whether or not the message gets out (the relay client reports that itself).
void send_chat_input(const PeerSender& send) EXCLUDES(chat_mutex) {
    const std::string text = chat_input;
    const std::string line = make_chat_display_line(current_time(), username, text);
    append_message(line);
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        if (!valid_index(active_session)) return;
        add_kept_line(sessions[active_session], line);
        peer = sessions[active_session].peer;
        // Logged as shown, in the same hold of the lock, so the log keeps the conversation's order and a
        // replay shows the user's name as the live line did.
        if (save_logs_enabled && has_log_key) queue_chat_log_line(peer, line);
    }
    sender_or_relay(send)(text, peer);
    std::memset(chat_input, 0, CHAT_INPUT_SIZE);
    multiline_mode = false;
    typing_sent_recently = false;
}

// A blocked peer's answers never arrive, so a text to them would open a one-way conversation (and tell
// them the blocker is there): the user unblocks first. The text stays in the box for after that.
bool refuse_if_blocked() EXCLUDES(chat_mutex) {
    MutexLock lock(chat_mutex);
    if (!valid_index(active_session)) return false;
    ChatSession& session = sessions[active_session];
    if (!is_blocked_user(session.peer)) return false;
    // Said once, however often Enter is pressed.
    const std::string notice = texts::app::unblock_to_write(session.peer);
    if (session.messages.empty() || session.messages.back() != notice) add_kept_line(session, notice);
    return true;
}

SendOutcome refuse(const char* system_line) {
    append_message(system_line);
    chat_input[0] = '\0';
    return SendOutcome::refused;
}

}  // namespace

void open_chat_screen() {
    chat_open = true;
    just_entered_chat = true;
    connect_error = false;
    MutexLock lock(chat_mutex);
    conversation_on_screen = true;
    if (has_log_key && !peer_user.empty()) replay_log_once(peer_user, false);
    // After the replay, so a count kept from the last run finds its lines.
    open_conversation_unread_locked(active_session);
}

void press_back_to_lobby() { chat_open = false; }

void note_conversation_on_screen(bool on_screen) {
    MutexLock lock(chat_mutex);
    conversation_on_screen = on_screen;
}

bool has_valid_active_conversation() {
    MutexLock lock(chat_mutex);
    return !sessions.empty() && valid_index(active_session);
}

void select_conversation(int index) {
    MutexLock lock(chat_mutex);
    if (!valid_index(index)) return;
    active_session = index;
    active_chat_peer = sessions[index].peer;
    replay_log_once(sessions[index].peer, true);
    open_conversation_unread_locked(index);
}

void delete_conversation(int index) {
    MutexLock lock(chat_mutex);
    if (!valid_index(index)) return;
    logs_loaded_for.erase(sessions[index].peer);
    delete_session_locked(index);
}

void press_chat_with_add() {
    if (new_peer[0] == '\0') return;
    {
        MutexLock lock(chat_mutex);
        show_conversation_with(new_peer, true);
    }
    new_peer[0] = '\0';
}

int input_box_lines(const char* text) {
    int lines = 1;
    for (const char* p = text; *p; ++p)
        if (*p == '\n') ++lines;
    return lines < 1 ? 1 : (lines > 8 ? 8 : lines);
}

TypingActions track_typing(int len, SteadyTime now) {
    TypingActions actions;
    if (len > last_len && now - last_click_time > std::chrono::milliseconds(5)) {
        actions.click = true;
        last_click_time = now;
    }
    const std::chrono::duration<double> since_signal = now - last_typing_time;
    if (len > last_len && (!typing_sent_recently || since_signal.count() >= TYPING_INTERVAL)) {
        actions.signal = has_valid_active_conversation();
        typing_sent_recently = true;
        last_typing_time = now;
    }
    last_len = len;
    return actions;
}

float chat_bottom_reserve(const ChatBottomLayout& l) {
    const float text_row = l.line_height + l.spacing, button_row = l.frame_height + l.spacing;
    // "Save Settings", the row of Send to Log Out, "Send File"; the input box as DrawInputBox sizes it.
    float needed = 3.0f * button_row + static_cast<float>(l.input_lines + 1) * (l.line_height + 2.0f) + l.spacing;
    if (l.counter_shown) needed += text_row;
    if (l.transfer_shown) needed += text_row + button_row;
    constexpr float kSlack = 24.0f;  // the window's bottom padding and a little air
    return std::max(200.0f, needed + kSlack);
}

SendOutcome press_enter(bool shift, const PeerSender& send) {
    if (shift) {
        multiline_mode = true;
        focus_next_frame = true;
        return SendOutcome::multiline;
    }
    if (!has_valid_active_conversation()) return refuse(texts::app::NO_ACTIVE_CONVERSATION);
    if (std::strlen(chat_input) > MESSAGE_MAX_BYTES) return refuse(texts::app::TOO_LONG_ON_ENTER);
    if (chat_input[0] == '\0') return SendOutcome::nothing;
    if (refuse_if_blocked()) return SendOutcome::blocked;
    send_chat_input(send);
    return SendOutcome::sent;
}

SendOutcome press_send(const PeerSender& send) {
    if (!has_valid_active_conversation()) return refuse(texts::app::NO_ACTIVE_CHAT);
    if (std::strlen(chat_input) > MESSAGE_MAX_BYTES) return refuse(texts::app::TOO_LONG_ON_SEND);
    if (chat_input[0] == '\0') return SendOutcome::nothing;
    if (refuse_if_blocked()) return SendOutcome::blocked;
    send_chat_input(send);
    focus_next_frame = true;
    return SendOutcome::sent;
}

void press_disconnect(const PeerSender& send) {
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        if (valid_index(active_session)) peer = sessions[active_session].peer;
    }
    if (!peer.empty() && is_connected.load()) sender_or_relay(send)("/disconnect", peer);
    press_back_to_lobby();
    append_message(peer.empty() ? texts::app::DISCONNECTED : texts::app::conversation_ended(peer));
}

void press_save_settings() {
    settings.typing_sounds = typing_sounds_enabled;
    settings.message_beep = message_beep_enabled;
    settings.message_previews = message_previews_enabled;
    settings.send_read_receipts = read_receipts_enabled();
    settings.screen_effects = effects_enabled;
    save_settings();
}

void press_read_receipts(bool on) {
    settings.send_read_receipts = on;
    set_read_receipts_enabled(on);
    save_read_receipts(on);
}

std::string conversation_being_read(bool chat_on_screen, bool window_focused, const std::string& shown_peer) {
    return chat_on_screen && window_focused ? shown_peer : std::string();
}

void mark_shown_conversation_read(bool chat_on_screen, bool window_focused, const ConversationMarker& mark) {
    if (!chat_on_screen || !window_focused) return;  // no need to look at the store
    std::string shown;
    {
        MutexLock lock(chat_mutex);
        if (valid_index(active_session)) shown = sessions[active_session].peer;
    }
    const std::string peer = conversation_being_read(chat_on_screen, window_focused, shown);
    if (peer.empty()) return;
    if (mark) mark(peer);
    else mark_conversation_read(peer);
}

bool press_mark_verified() {
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        peer = active_chat_peer;
    }
    return !peer.empty() && mark_identity_verified(peer);
}

void handle_dropped_files(bool on_chat_screen, const std::vector<std::string>& paths, const FileOfferer& offer) {
    if (paths.empty()) return;
    if (!on_chat_screen) {
        append_message(texts::app::DROP_FILES_ON_CHAT);
        return;
    }
    for (const std::string& path : paths) {
        if (offer) offer(path);
        else send_picked_file(path);
    }
}
