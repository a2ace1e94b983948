// app/message_menu_logic.cpp — the message menu's actions (see message_menu_logic.h).
#include "app/message_menu_logic.h"

#include "app/log_search_logic.h"
#include "relay/outgoing.h"
#include "relay/texts.h"
#include "storage/settings.h"

// The single reply draft: an empty id means no reply is being written; press_reply sets it, and
// cancel_reply or take_reply_for clears it.
ReplyDraft reply_draft;

MessageMenu open_message_menu(const std::string& peer, const std::string& line, std::int64_t now) {
    MessageMenu menu;
    menu.peer = peer;
    menu.line = line;
    menu.message = known_message_for_line(peer, line);
    // A line without a known message leaves can_change false and gives the menu a reason, so every
    // item shows as disabled.
    if (!menu.message) {
        menu.reason = texts::relay::NO_MESSAGE_ID;
        return menu;
    }
    // A deleted message cannot be edited or deleted, however young.
    menu.can_change = !menu.message->deleted && can_change_own_message(*menu.message, now);
    return menu;
}

void press_reply(const MessageMenu& menu) {
    if (!menu.message || menu.message->deleted) return;
    // Replaces any earlier draft, even one for another peer.
    reply_draft = ReplyDraft{menu.peer, menu.message->id, reply_quote_text(&*menu.message)};
}

void cancel_reply() { reply_draft = ReplyDraft{}; }

std::string take_reply_for(const std::string& peer) {
    // A draft for another peer is kept for later rather than used up.
    if (reply_draft.id.empty() || !same_user_name(reply_draft.peer, peer)) return "";
    const std::string id = reply_draft.id;
    // Cleared before returning, so a draft goes with one text only.
    cancel_reply();
    return id;
}

void send_text_or_reply(const std::string& text, const std::string& peer) {
    send_reply_to_peer(text, peer, take_reply_for(peer));
}

ActionSend press_react(const MessageMenu& menu, const std::string& emoji) {
    if (!menu.message) return ActionSend::Unavailable;
    // The own reaction is kept under the folded own name, as the peer keeps it.
    std::string own_reaction;
    for (const auto& [reactor, given] : menu.message->reactions)
        if (same_user_name(reactor, username)) own_reaction = given;
    // Sending the emoji already given sends "" instead, which takes the reaction away: with 👍
    // given, 👍 sends "" and ❤ sends ❤.
    MessageAction action{ActionKind::Reaction, menu.message->id, own_reaction == emoji ? "" : emoji, ""};
    return send_message_action(menu.peer, action);
}

ActionSend press_edit(const MessageMenu& menu, const std::string& new_text) {
    // Empty new text is refused without sending anything.
    if (!menu.message || new_text.empty()) return ActionSend::Refused;
    return send_message_action(menu.peer, MessageAction{ActionKind::Edit, menu.message->id, "", new_text});
}

ActionSend press_delete(const MessageMenu& menu) {
    if (!menu.message) return ActionSend::Refused;
    return send_message_action(menu.peer, MessageAction{ActionKind::Delete, menu.message->id, "", ""});
}

bool press_quote(const std::string& peer, const std::string& quoted_id) {
    const std::optional<KnownMessage> quoted = known_message(peer, quoted_id);
    std::string shown;
    if (quoted) {
        MutexLock lock(chat_mutex);
        for (const ChatSession& session : sessions) {
            if (!same_user_name(session.peer, peer)) continue;
            // Walks from the newest line back and stops at the first line showing the message.
            for (auto it = session.messages.rbegin(); it != session.messages.rend() && shown.empty(); ++it)
                if (line_shows_message(*quoted, *it)) shown = *it;
        }
    }
    if (shown.empty()) {
        append_message(texts::relay::QUOTED_MESSAGE_GONE);
        return false;
    }
    // The message view picks this up to scroll to the line, and clears it.
    log_scroll_request = ScrollRequest{peer, shown};
    return true;
}
