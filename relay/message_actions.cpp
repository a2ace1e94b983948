// relay/message_actions.cpp — the messages with ids of each conversation and the actions on them (see
// message_actions.h).
#include "relay/message_actions.h"

#include <algorithm>

#include "protocol/names.h"
#include "relay/capabilities.h"
#include "relay/texts.h"

namespace {

// Keeps, for each conversation keyed by the folded peer name, a bounded list of messages with ids,
// and applies reactions, edits and deletions to them under rules on who may change what and when.
// The free functions work on a MessageBook passed in; the wrappers after the section mark take
// message_book's mutex and call them on the one program-wide book. The generation counter rises
// whenever a new reply or an applied action changes how lines draw, so a reader that saved it can
// tell when to redraw. The announced table records whether a peer's sealed capability list named
// the actions capability.
constexpr std::size_t QUOTE_BYTES = 60;  // of the quoted text, cut at a character boundary

// Names are folded before lookup, so spellings that fold_user_name treats as one share a
// conversation; null when none exists, and unlike remember_message no entry is created.
ConversationMessages* conversation_of(MessageBook& book, const std::string& peer) {
    auto it = book.conversations.find(fold_user_name(peer));
    return it == book.conversations.end() ? nullptr : &it->second;
}

// Searches from the newest message back, so the newest copy of an id wins; null for a null
// conversation or an unknown id.
KnownMessage* find_in(ConversationMessages* conversation, const std::string& id) {
    if (!conversation) return nullptr;
    for (auto it = conversation->messages.rbegin(); it != conversation->messages.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

// The first `limit` bytes of text, not cutting a UTF-8 sequence, with "..." when cut; line breaks become
// spaces so the quote stays one line.
std::string one_line_start(const std::string& text, std::size_t limit) {
    std::string out = text.substr(0, std::min(limit, text.size()));
    if (out.size() < text.size()) {
        while (!out.empty() && (static_cast<unsigned char>(text[out.size()]) & 0xC0) == 0x80) out.pop_back();
        out += "...";
    }
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

}  // namespace

std::string KnownMessage::line() const {
    // A deleted message shows only its head and the deleted text, with no body or edit mark.
    if (deleted) return head + texts::relay::MESSAGE_DELETED;
    return head + body + (edited ? texts::relay::EDITED_MARK : "");
}

void remember_message(MessageBook& book, const std::string& peer, KnownMessage message) {
    ConversationMessages& conversation = book.conversations[fold_user_name(peer)];
    // A repeated id is ignored and the first copy kept; the oldest messages are then dropped so a
    // conversation holds at most MESSAGES_REMEMBERED.
    if (find_in(&conversation, message.id)) return;
    conversation.messages.push_back(std::move(message));
    while (conversation.messages.size() > MESSAGES_REMEMBERED) conversation.messages.pop_front();
}

const KnownMessage* find_message(const MessageBook& book, const std::string& peer, const std::string& id) {
    // The const_cast only lets the lookup be shared; find_in writes nothing.
    return find_in(conversation_of(const_cast<MessageBook&>(book), peer), id);
}

bool line_shows_message(const KnownMessage& message, const std::string& line) {
    const std::string shown = message.line();
    // The line must begin with the message's current rendering; it matches when equal, or, for an
    // own message only, when exactly one delivery mark follows.
    if (line.compare(0, shown.size(), shown) != 0) return false;
    if (line.size() == shown.size()) return true;
    // An own line may carry a delivery mark after the text.
    const std::string rest = line.substr(shown.size());
    for (const char* mark : {texts::relay::STORED_MARK, texts::relay::DELIVERED_MARK, texts::relay::READ_MARK,
                             texts::relay::NOT_DELIVERED_MARK, texts::relay::WAITING_MARK})
        if (message.own && rest == mark) return true;
    return false;
}

const KnownMessage* find_message_by_line(const MessageBook& book, const std::string& peer, const std::string& line) {
    const ConversationMessages* conversation = conversation_of(const_cast<MessageBook&>(book), peer);
    if (!conversation) return nullptr;
    // Newest first, so when two messages draw the same line the newer one is returned.
    for (auto it = conversation->messages.rbegin(); it != conversation->messages.rend(); ++it)
        if (line_shows_message(*it, line)) return &*it;
    return nullptr;
}

bool can_change_own_message(const KnownMessage& message, std::int64_t now) {
    // The window is inclusive: a message sent at 1000 can be changed at 1000 + EDIT_WINDOW_SECONDS
    // but not one second later.
    return message.own && !message.deleted && now - message.sent_at <= EDIT_WINDOW_SECONDS;
}

ActionVerdict apply_message_action(MessageBook& book, const std::string& peer, const MessageAction& action,
                                   const std::string& actor, bool actor_is_own, std::int64_t now, LineChange& change) {
    KnownMessage* message = find_in(conversation_of(book, peer), action.target);
    if (!message) return ActionVerdict::UnknownTarget;
    if (message->deleted) return ActionVerdict::Deleted;
    // Reactions skip the sender and time checks: any actor may react, one emoji per folded actor
    // name, and an empty emoji removes the actor's reaction.
    if (action.kind == ActionKind::Reaction) {
        const std::string reactor = fold_user_name(actor);
        auto it = message->reactions.find(reactor);
        const std::string before = it == message->reactions.end() ? "" : it->second;
        if (before == action.emoji) return ActionVerdict::Unchanged;
        // An empty emoji reaches here only when `before` was not empty, so `it` points at an
        // existing entry.
        if (action.emoji.empty()) message->reactions.erase(it);
        else message->reactions[reactor] = action.emoji;
        return ActionVerdict::Applied;
    }
    // Only the sender changes a message: the peer's own, never one of ours (and the reverse for us).
    if (message->own != actor_is_own || (!actor_is_own && fold_user_name(message->sender) != fold_user_name(actor)))
        return ActionVerdict::NotTheSender;
    // Also refuses when the message's sent_at lies more than the window after `now`.
    if (now - message->sent_at > EDIT_WINDOW_SECONDS || now < message->sent_at - EDIT_WINDOW_SECONDS)
        return ActionVerdict::TooLate;
    // An edit to the same body changes nothing, so `change` is left untouched and the generation
    // does not rise.
    if (action.kind == ActionKind::Edit && action.body == message->body) return ActionVerdict::Unchanged;
    // The old rendering is taken before any change so the caller can find the drawn line and
    // replace it with change.after.
    change.before = message->line();
    if (action.kind == ActionKind::Edit) {
        message->body = action.body;
        message->edited = true;
    } else {
        // Later actions on a deleted message return Deleted, reactions included.
        message->deleted = true;
        message->body.clear();
        message->reactions.clear();
    }
    change.after = message->line();
    return ActionVerdict::Applied;
}

std::string reply_quote_text(const KnownMessage* quoted) {
    if (!quoted) return texts::relay::REPLY_QUOTE_GONE;
    return texts::relay::reply_quote(quoted->sender,
                                     quoted->deleted ? texts::relay::MESSAGE_DELETED : one_line_start(quoted->body, QUOTE_BYTES));
}

// Counts by emoji in the map's byte order; the first entry is led by four spaces, the rest by two.
// Example: reactions {ann "+", bob "+", cy "!"} give "    ! 1  + 2"; an empty map gives "".
std::string reaction_summary(const std::map<std::string, std::string>& reactions) {
    std::map<std::string, int> counts;
    for (const auto& [reactor, emoji] : reactions) ++counts[emoji];
    std::string out;
    for (const auto& [emoji, count] : counts) out += (out.empty() ? "    " : "  ") + emoji + " " + std::to_string(count);
    return out;
}

// [SECTION] The program's book

MessageBookState message_book;

void MessageBookState::reset() {
    MutexLock lock(mutex);
    // Raising the generation here marks anything drawn before the reset as stale.
    book = MessageBook{};
    announced.clear();
    ++generation;
}

std::uint64_t message_book_generation() {
    MutexLock lock(message_book.mutex);
    return message_book.generation;
}

void note_known_message(const std::string& peer, KnownMessage message) {
    MutexLock lock(message_book.mutex);
    // A reply changes how its line is drawn (its quote); other new messages draw as plain lines.
    if (!message.reply_to.empty()) ++message_book.generation;
    remember_message(message_book.book, peer, std::move(message));
}

std::vector<MessageExtras> known_messages_with_extras(const std::string& peer) {
    MutexLock lock(message_book.mutex);
    std::vector<MessageExtras> out;
    auto it = message_book.book.conversations.find(fold_user_name(peer));
    if (it == message_book.book.conversations.end()) return out;
    for (const KnownMessage& m : it->second.messages) {
        // Only messages with a quote or reactions are returned; plain ones draw from their line
        // alone.
        if (m.reply_to.empty() && m.reactions.empty()) continue;
        // The quote is drawn from the quoted message as it is now.
        const std::string quote = m.reply_to.empty() ? "" : reply_quote_text(find_message(message_book.book, peer, m.reply_to));
        out.push_back(MessageExtras{m, quote, reaction_summary(m.reactions)});
    }
    return out;
}

std::optional<KnownMessage> known_message(const std::string& peer, const std::string& id) {
    MutexLock lock(message_book.mutex);
    const KnownMessage* found = find_message(message_book.book, peer, id);
    // A copy is returned so the caller keeps nothing pointing into the book after the lock is
    // released.
    return found ? std::optional<KnownMessage>(*found) : std::nullopt;
}

std::optional<KnownMessage> known_message_for_line(const std::string& peer, const std::string& line) {
    MutexLock lock(message_book.mutex);
    const KnownMessage* found = find_message_by_line(message_book.book, peer, line);
    return found ? std::optional<KnownMessage>(*found) : std::nullopt;
}

void note_sealed_capabilities(const std::string& peer, const std::string& list) {
    MutexLock lock(message_book.mutex);
    message_book.announced[fold_user_name(peer)] = capability_list_has(list, MESSAGE_ACTIONS_CAPABILITY);
}

bool peer_understands_actions(const std::string& peer) {
    // The capability check runs first, outside message_book.mutex; only when it fails is the
    // sealed announcement consulted.
    if (peer_supports(peer, MESSAGE_ACTIONS_CAPABILITY)) return true;
    MutexLock lock(message_book.mutex);
    auto it = message_book.announced.find(fold_user_name(peer));
    return it != message_book.announced.end() && it->second;
}

ActionVerdict apply_known_action(const std::string& peer, const MessageAction& action, const std::string& actor,
                                 bool actor_is_own, std::int64_t now, LineChange& change) {
    MutexLock lock(message_book.mutex);
    const ActionVerdict verdict = apply_message_action(message_book.book, peer, action, actor, actor_is_own, now, change);
    // Only an applied action raises the generation; every other verdict leaves the drawn lines as
    // they are.
    if (verdict == ActionVerdict::Applied) ++message_book.generation;
    return verdict;
}

const char* action_verdict_name(ActionVerdict verdict) {
    switch (verdict) {
        case ActionVerdict::Applied: return "applied";
        case ActionVerdict::UnknownTarget: return "no such message in this conversation";
        case ActionVerdict::NotTheSender: return "not a message of the sender";
        case ActionVerdict::TooLate: return "past the 24-hour window";
        case ActionVerdict::Deleted: return "the message was deleted";
        case ActionVerdict::Unchanged: return "nothing changes";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}
