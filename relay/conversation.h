// relay/conversation.h — keeping a conversation going across first contact, restarts, offline peers and
// spellings: the waiting texts, what happens when a session becomes ready, the relay's notices, and texts
// a peer could not read.
//
// Called by send_message_to_peer (queueing), by the receive thread (sessions ready, notices, unreadable
// payloads, resend requests), by start_client (after a reconnect) and by a watchdog thread that marks
// texts that waited too long. None of it throws.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "platform/thread_safety.h"
#include "relay/keys.h"
#include "relay/outgoing.h"

// pending_limit (relay/options.h): how long a typed text waits for a session before it is marked as not
// delivered. Tools may shorten it.

// [SECTION] State

// What a conversation remembers besides its lines, next to its lock (never held while calling out).
// reset(): nothing remembered, as at start-up.
struct ConversationState {
    // A sealed text sent lately, with the peer key it was sealed for.
    struct SentText {
        std::string text;
        std::string shown_line;  // the own line in the conversation ("" when none)
        PublicKey key{};
        std::chrono::steady_clock::time_point when{};
    };
    struct Data {
        std::map<std::string, std::deque<SentText>> sent_lately;  // per peer, oldest first
        std::map<std::string, std::size_t> unreadable_from;       // per peer: payloads that could not be opened
        std::map<std::string, std::string> spellings;             // typed name -> the account's spelling
        std::map<std::string, std::size_t> resend_held;           // per peer: a request held for the identity proof
    };
    Mutex mutex;
    Data data GUARDED_BY(mutex);
    void reset() EXCLUDES(mutex);
};
extern ConversationState conversation_state;

// [SECTION] Waiting texts

// A chat text with no way out yet (no session, or no relay connection): kept in order, its line marked as
// waiting, and, when connected, the own key offered (at most once per KEY_LINE_GAP).
void queue_for_session(const std::string& text, const std::string& peer, bool connected);
// Seals and sends the peer's waiting texts in order (the session is ready); their marks go.
void deliver_pending(const std::string& peer) EXCLUDES(outgoing_order_mutex);
void deliver_pending_locked(const std::string& peer) REQUIRES(outgoing_order_mutex);
// Marks every waiting text of the peer as not delivered and says why in its conversation.
void fail_pending(const std::string& peer, const std::string& reason);
// After a new relay connection: sends what waits for ready peers, offers the key to the others.
void resume_pending_after_connect() EXCLUDES(outgoing_order_mutex);
// Marks the waiting texts older than pending_limit as not delivered. The watchdog calls it twice a second.
void expire_pending();
// Offers the own key again, without a word, to peers whose texts wait and whose last key line is older
// than KEY_LINE_GAP (an offer lost to a restart or a goodbye). The watchdog calls it twice a second.
void offer_again_for_pending();

// [SECTION] Sessions

// The receive thread has taken a peer's key: renewed is true when it replaced the key of a session that
// was up. Files the renewal line, asks the peer to resend what could not be read, delivers waiting texts.
void on_session_ready(const std::string& peer, bool renewed) EXCLUDES(outgoing_order_mutex);
// Every conversation, waiting text and key entry under another spelling that folds like `canonical`
// moves to `canonical` (the relay's spelling of the account).
void adopt_spelling(const std::string& typed, const std::string& canonical);
void adopt_spellings_of(const std::string& canonical);
// The account's spelling of a name, once the relay told it (the name itself until then). A conversation
// opened again under the typed spelling is joined to the account's one on the next text.
std::string account_spelling(const std::string& name);

// A sealed text went out to the peer: remembered for a while with the key it was sealed for, so a peer
// that restarted can ask for it again.
void note_sealed_sent(const std::string& peer, const std::string& text, const std::string& shown_line,
                      const PublicKey& sealed_for);
// A payload from sender could not be opened (no key, or a key that no longer fits): counted, the
// conversation says so, and the own key is offered so the sender renews the session.
void note_unreadable(const std::string& sender);
// The sealed "/resend " + count from a peer: seals again its last `count` texts sent under an older key.
// For a peer whose pinned identity this session has not proved yet (identity_allows_resend), the request
// is held instead: a relay that swapped the key would otherwise be handed everything sent lately.
void resend_to(const std::string& peer, std::size_t count) EXCLUDES(outgoing_order_mutex);
// The session's identity proof fitted the pin (or the user confirmed the key): a held request is answered.
void resend_held_for(const std::string& peer) EXCLUDES(outgoing_order_mutex);
constexpr std::size_t RESEND_MAX = 50;

// [SECTION] Relay notices

// A "SYSTEM:" line from the relay: shown as "[SYSTEM]: " + its text; a notice that a peer is not
// connected also lands in that peer's conversation and marks what could not reach it.
void handle_relay_notice(const std::string& line, const MessageCallback& on_message);
