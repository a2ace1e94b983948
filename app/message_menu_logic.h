// app/message_menu_logic.h — the chat screen's message menu without a window: what a right-click on a line
// offers (Reply, React, Edit, Delete), what each does, the reply being written, and a click on a quote.
//
// Main thread only. The relay calls are the real ones; the message book (relay/message_actions.h) says
// which lines carry an id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "relay/message_actions.h"
#include "relay/offline.h"
#include "store/sessions.h"

// What the menu of one line offers.
struct MessageMenu {
    std::string peer;
    std::string line;
    std::optional<KnownMessage> message;  // none: the line carries no id (the older path, a system line)
    bool can_change = false;              // Edit and Delete: an own message younger than 24 hours
    std::string reason;                   // why the items are disabled, "" when they are not
};

// The menu of the conversation's line as it stands at `now` (seconds).
MessageMenu open_message_menu(const std::string& peer, const std::string& line, std::int64_t now);

// The reply being written: set by "Reply", sent with the next text of that conversation, then cleared.
struct ReplyDraft {
    std::string peer;
    std::string id;
    std::string quote;  // the one-line quote shown above the input box
};
extern ReplyDraft reply_draft;  // main thread

void press_reply(const MessageMenu& menu);
void cancel_reply();
// The id the next text to peer answers ("" for none); the draft is used up.
std::string take_reply_for(const std::string& peer);
// Sends text to peer as the input box does, as a reply when one is being written to that peer.
void send_text_or_reply(const std::string& text, const std::string& peer);

// "React" with emoji: the same emoji again takes the own reaction away.
ActionSend press_react(const MessageMenu& menu, const std::string& emoji);
ActionSend press_edit(const MessageMenu& menu, const std::string& new_text);
ActionSend press_delete(const MessageMenu& menu);

// A click on the quote above a reply: the quoted line, as the conversation shows it now, is where the
// message view scrolls (log_scroll_request); without it in memory the user is told and false comes back.
bool press_quote(const std::string& peer, const std::string& quoted_id) EXCLUDES(chat_mutex);
