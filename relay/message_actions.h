// relay/message_actions.h — replies, reactions, edits and deletes of messages that carry an id (the ones
// sealed under the ratchet): what each conversation knows of its messages, the checks a peer's action must
// pass, and the texts the chat screen draws for them.
//
// The plain part (MessageBook and the functions on it) has no globals and no lock: tests drive it with a
// clock they choose. The program's book (`message_book`) is filled by relay/offline.cpp when a text is sent
// or taken, changed by the actions it receives or the user makes, and read by the chat screen each frame
// it rebuilds its rows (message_book_generation tells it when). Its lock is never held while calling out.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread_safety.h"
#include "relay/capabilities.h"

// Peers that understand reactions, edits and deletes announce this; nothing of the kind goes to others.
constexpr const char* MESSAGE_ACTIONS_CAPABILITY = MESSAGE_ACTIONS_FEATURE;
// A message may be edited or deleted for everyone this long after it was sent (or, on the receiving side,
// taken): later changes are refused by the sender's screen and ignored by the receiver.
constexpr std::int64_t EDIT_WINDOW_SECONDS = 24 * 60 * 60;
// Messages a conversation remembers (as many as it keeps lines in memory); older ones are "no longer in
// memory" for quotes, and actions on them are ignored.
constexpr std::size_t MESSAGES_REMEMBERED = 1000;
// The reactions offered by the message menu.
inline const std::vector<std::string> QUICK_REACTIONS = {"\xF0\x9F\x91\x8D", "\xE2\x9D\xA4", "\xF0\x9F\x98\x82",
                                                         "\xF0\x9F\x98\xAE", "\xF0\x9F\x98\xA2", "\xF0\x9F\x8E\x89"};

// [SECTION] Records

struct KnownMessage {
    std::string id;
    bool own = false;          // sent by this user
    std::string sender;        // the name on the line
    std::int64_t sent_at = 0;  // seconds: when it was sent (own) or taken (the peer's)
    std::string head;          // "[" + time + "] [" + sender + "]: ", the line before the text
    std::string body;          // the text as shown now (after edits)
    std::string reply_to;      // the id it answers, "" for none
    std::map<std::string, std::string> reactions;  // folded reactor name -> emoji, one each
    bool edited = false;
    bool deleted = false;
    std::string line() const;  // the display line as the conversation shows it (without a delivery mark)
};

// One conversation's messages with ids, oldest first.
struct ConversationMessages {
    std::deque<KnownMessage> messages;
};

// Every conversation's, by folded peer name.
struct MessageBook {
    std::map<std::string, ConversationMessages> conversations;
};

enum class ActionKind { Reaction, Edit, Delete };

struct MessageAction {
    ActionKind kind = ActionKind::Reaction;
    std::string target;  // the id it changes
    std::string emoji;   // reaction ("" removes)
    std::string body;    // edit
};

enum class ActionVerdict {
    Applied,
    UnknownTarget,  // no such message in this conversation (or no longer in memory)
    NotTheSender,   // an edit or delete of a message the actor did not send
    TooLate,        // an edit or delete past EDIT_WINDOW_SECONDS
    Deleted,        // the message was deleted already
    Unchanged,      // nothing to do (the same reaction again, an edit to the same text)
};

// What an applied edit or delete did to the conversation's line: the old line and the new one.
struct LineChange {
    std::string before;
    std::string after;
};

// [SECTION] The plain functions

// Remembers a message of the conversation with peer (the oldest goes past MESSAGES_REMEMBERED). An id
// already known is left as it was.
void remember_message(MessageBook& book, const std::string& peer, KnownMessage message);
const KnownMessage* find_message(const MessageBook& book, const std::string& peer, const std::string& id);
// Whether `line` is the message's line as shown: the same, or (an own line) followed by a delivery mark.
bool line_shows_message(const KnownMessage& message, const std::string& line);
// The message whose line (or line plus a delivery mark) is `line`, the newest such; nullptr for none.
const KnownMessage* find_message_by_line(const MessageBook& book, const std::string& peer, const std::string& line);

// Applies an action in the conversation with peer, made by `actor` (actor_is_own: this user) at `now`.
// A reaction needs the message in this conversation; an edit or delete needs the message to be the
// actor's own and younger than EDIT_WINDOW_SECONDS. `change` gets the line before and after an edit or
// delete. Nothing changes unless Applied.
ActionVerdict apply_message_action(MessageBook& book, const std::string& peer, const MessageAction& action,
                                   const std::string& actor, bool actor_is_own, std::int64_t now, LineChange& change);
// Whether this user may still edit or delete the message at `now` (the menu's rule).
bool can_change_own_message(const KnownMessage& message, std::int64_t now);

// [SECTION] What the chat screen draws

// The one-line quote above a reply: the quoted message's sender and the start of its text, or a note that
// it is no longer in memory (nullptr).
std::string reply_quote_text(const KnownMessage* quoted);
// The line under a message with reactions: each emoji with its count, in a fixed order; "" for none.
std::string reaction_summary(const std::map<std::string, std::string>& reactions);

// [SECTION] The program's book

struct MessageBookState {
    Mutex mutex;
    MessageBook book GUARDED_BY(mutex);
    std::uint64_t generation GUARDED_BY(mutex) = 0;  // grows with every change to how lines are drawn
    // Peers whose sealed messages carried a list with MESSAGE_ACTIONS_CAPABILITY (folded names).
    std::map<std::string, bool> announced GUARDED_BY(mutex);
    void reset() EXCLUDES(mutex);
};
extern MessageBookState message_book;

std::uint64_t message_book_generation() EXCLUDES(message_book.mutex);
void note_known_message(const std::string& peer, KnownMessage message) EXCLUDES(message_book.mutex);
std::optional<KnownMessage> known_message(const std::string& peer, const std::string& id) EXCLUDES(message_book.mutex);
// The conversation's messages drawn with more than their line, oldest first: a reply's quote (of the quoted
// message as it is now) above, the reactions below.
struct MessageExtras {
    KnownMessage message;
    std::string quote;      // "" for none
    std::string reactions;  // reaction_summary, "" for none
};
std::vector<MessageExtras> known_messages_with_extras(const std::string& peer) EXCLUDES(message_book.mutex);
std::optional<KnownMessage> known_message_for_line(const std::string& peer, const std::string& line)
    EXCLUDES(message_book.mutex);
// A sealed list from peer: remembers whether it holds MESSAGE_ACTIONS_CAPABILITY.
void note_sealed_capabilities(const std::string& peer, const std::string& list) EXCLUDES(message_book.mutex);
// The peer announced the capability, in the relay's key exchange or inside a sealed message.
bool peer_understands_actions(const std::string& peer) EXCLUDES(message_book.mutex);
ActionVerdict apply_known_action(const std::string& peer, const MessageAction& action, const std::string& actor,
                                 bool actor_is_own, std::int64_t now, LineChange& change) EXCLUDES(message_book.mutex);
const char* action_verdict_name(ActionVerdict verdict);
