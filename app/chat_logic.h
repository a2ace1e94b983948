// app/chat_logic.h — the chat screen's logic without a window: opening and leaving the screen, choosing,
// opening and deleting conversations, the typing click and signal, Enter, "Send", "Disconnect",
// "Back to lobby" and "Save Settings".
//
// Main thread only. The store is read and edited under chat_mutex; the lock is released before the
// relay client is called. The relay calls are passed in (the real ones by default) for tests.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "store/sessions.h"

constexpr int CHAT_INPUT_SIZE = 2049;      // the input box: zero-filled when the loop starts
constexpr int NEW_PEER_SIZE = 64;          // the "Chat With:" field: 63 bytes + terminator
constexpr double TYPING_INTERVAL = 2.0;    // seconds between typing signals
constexpr int MESSAGE_MAX_BYTES = 2047;    // longest text that may be sent

using SteadyTime = std::chrono::steady_clock::time_point;

// The chat screen's input box, its typing clocks and the "Chat With:" field. Only the frame thread touches
// them; reset() gives them as at start-up (both fields empty).
struct ChatScreen {
    struct Data {
        char chat_input[CHAT_INPUT_SIZE] = {};  // the input box: 2048 bytes + terminator
        bool multiline_mode = false;            // the input box is a multi-line box
        bool was_multiline = false;             // multiline_mode in the previous chat frame
        bool focus_next_frame = false;          // focus the input box when it is next drawn
        int last_len = 0;                       // input length in the previous chat frame
        SteadyTime last_click_time{};           // when the last typing click was considered
        bool typing_sent_recently = false;      // a typing signal went out and no send has reset the window since
        SteadyTime last_typing_time = std::chrono::steady_clock::now();  // when the last typing signal was considered sent
        char new_peer[NEW_PEER_SIZE] = {};      // the "Chat With:" field
    };
    Data data;
    void reset();
};
extern ChatScreen chat_screen;

// The names the code uses for the chat screen's parts.
extern char (&chat_input)[CHAT_INPUT_SIZE];
extern bool& multiline_mode;
extern bool& was_multiline;
extern bool& focus_next_frame;
extern int& last_len;
extern SteadyTime& last_click_time;
extern bool& typing_sent_recently;
extern SteadyTime& last_typing_time;
extern char (&new_peer)[NEW_PEER_SIZE];

using PeerSender = std::function<void(const std::string&, const std::string&)>;  // (text, peer)

// Opens the chat screen on the shown conversation: the input box takes the focus, the conversation is read,
// and its log is replayed once when the logs are unlocked.
void open_chat_screen() EXCLUDES(chat_mutex);
// "Back to lobby": the chat screen closes; the relay link and every conversation stay.
void press_back_to_lobby();
// Tells the store whether the shown conversation is on screen (the frame loop, each frame): while it is not,
// a line into it is unread like any other.
void note_conversation_on_screen(bool on_screen) EXCLUDES(chat_mutex);

// sessions is not empty and active_session indexes one of them. Takes chat_mutex.
bool has_valid_active_conversation() EXCLUDES(chat_mutex);

// A click on row i of the conversation list: shows it, clears its unread mark, replays its log once.
void select_conversation(int index) EXCLUDES(chat_mutex);
// "Delete conversation" of row i: forgets that its log was replayed and removes it.
void delete_conversation(int index) EXCLUDES(chat_mutex);
// "Add" of the "Chat With:" box: shows the named conversation (creating it online) and empties the field.
// Does nothing for an empty field.
void press_chat_with_add() EXCLUDES(chat_mutex);

// Rows of the input box: line breaks + 1, clamped to 1..8.
int input_box_lines(const char* text);

// What stands under the chat screen's message view, in the sizes of the current font and style.
struct ChatBottomLayout {
    float line_height = 0.0f;    // a text row
    float frame_height = 0.0f;   // a button or field row
    float spacing = 0.0f;        // between rows
    int input_lines = 1;         // input_box_lines of the text being typed
    bool counter_shown = false;  // the character count under a long text
    bool transfer_shown = false; // a transfer's line and bar
};
// The height kept free under the message view so everything below it stays inside the window: never less
// than the 200 pixels it always had, more when a transfer, a long text or a large font needs it.
float chat_bottom_reserve(const ChatBottomLayout& layout);

struct TypingActions {
    bool click = false;   // the typing click is due (play it when typing sounds are on)
    bool signal = false;  // a typing signal is due and a conversation is shown: send it
};
// Advances the click and typing-signal clocks for an input of `len` bytes at `now`; updates last_len.
TypingActions track_typing(int len, SteadyTime now);

enum class SendOutcome {
    nothing,     // empty text: nothing happened
    multiline,   // Shift+Enter: the box becomes multi-line
    refused,     // no conversation or too long: a system line says why and the text is emptied
    sent,        // the own line is shown and the text went to the relay client
    blocked,     // the shown peer is blocked: the conversation says to unblock first; the text stays
};
// Enter pressed this frame, with or without Shift held, on chat_input.
SendOutcome press_enter(bool shift, const PeerSender& send = nullptr);
// "Send" pressed, on chat_input.
SendOutcome press_send(const PeerSender& send = nullptr);
// "Disconnect": ends the shown conversation's session (a sealed goodbye while the link is up, after which
// both sides set up a new session for the next text) and goes back to the lobby. The relay link stays.
void press_disconnect(const PeerSender& send = nullptr) EXCLUDES(chat_mutex);
// "Mark as verified" under the safety code: the shown peer's identity key, as presented in this session,
// becomes a verified pin. False when there is nothing to confirm.
bool press_mark_verified() EXCLUDES(chat_mutex);
// "Save Settings": the switches into the settings record, then config.json.
void press_save_settings();
// The "Send read receipts" check box changed: the client library sends read receipts (and shows read marks)
// only while it is on; the choice is written to config.json at once, so it holds after a restart.
void press_read_receipts(bool on);

// The conversation the user is reading now: `shown_peer` while the chat screen is drawn and the window has
// the focus, otherwise "".
std::string conversation_being_read(bool chat_on_screen, bool window_focused, const std::string& shown_peer);
// Each frame: what arrived in the shown conversation counts as read while conversation_being_read names it
// (mark: relay/receipts.h's mark_conversation_read unless a test passes its own).
using ConversationMarker = std::function<void(const std::string&)>;
void mark_shown_conversation_read(bool chat_on_screen, bool window_focused, const ConversationMarker& mark = nullptr)
    EXCLUDES(chat_mutex);

// Files dropped onto the window. On the chat screen each is offered to the conversation shown exactly as
// "Send File" offers a picked file (transfer/panel_actions.h send_picked_file: the same checks and
// messages); on any other screen nothing is sent and the user is told where to drop it. `offer` is
// send_picked_file unless a test passes its own.
using FileOfferer = std::function<void(const std::string&)>;
void handle_dropped_files(bool on_chat_screen, const std::vector<std::string>& paths, const FileOfferer& offer = nullptr);
