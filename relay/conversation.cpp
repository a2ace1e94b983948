// relay/conversation.cpp — waiting texts, sessions becoming ready, spellings, unreadable payloads, resend
// requests and relay notices (see conversation.h).
//
// Locks: conversation_state's lock guards the tables of this file only and is never held while calling
// out; pending_mutex likewise. Sending goes through send_message_to_peer's own path (outgoing.h).
#include "relay/conversation.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/texts.h"
#include "relay/capabilities.h"
#include "relay/connection.h"
#include "relay/identity.h"
#include "relay/offline.h"
#include "relay/outgoing.h"
#include "relay/pending.h"
#include "relay/texts.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "store/texts.h"

ConversationState conversation_state;

// Assigns a fresh Data in place instead of rebuilding the object, so the references bound to its
// tables below stay valid across a reset.
void ConversationState::reset() {
    MutexLock lock(mutex);
    data = Data{};
}

namespace {

using SentText = ConversationState::SentText;
Mutex& conversation_mutex = conversation_state.mutex;
// Each table is a reference into conversation_state.data, which is defined above in this file and
// so is constructed before these bindings. Every access must hold conversation_mutex.
std::map<std::string, std::deque<SentText>>& sent_lately GUARDED_BY(conversation_mutex) =
    conversation_state.data.sent_lately;
std::map<std::string, std::size_t>& unreadable_from GUARDED_BY(conversation_mutex) =
    conversation_state.data.unreadable_from;
std::map<std::string, std::string>& spellings GUARDED_BY(conversation_mutex) = conversation_state.data.spellings;
std::map<std::string, std::size_t>& resend_held GUARDED_BY(conversation_mutex) = conversation_state.data.resend_held;
// Keeping as many texts per peer as the largest resend request allows lets a full request be
// answered from this list.
constexpr std::size_t SENT_KEPT = RESEND_MAX;                  // per peer
constexpr std::chrono::seconds SENT_KEPT_FOR{120};
// Used by handle_relay_notice. A text sent 3 seconds before the "not connected" notice counts as
// missed; one sent 8 seconds before does not.
constexpr std::chrono::seconds NOT_CONNECTED_REACH{5};  // sent this recently when the relay says "not connected"


std::string own_name() { return username; }

// Swaps the waiting mark on each shown line for `mark`. Items without a shown line have nothing to
// update and are skipped.
void mark_lines(const std::vector<PendingMessage>& items, const char* mark) {
    for (const PendingMessage& m : items)
        if (!m.line.empty()) replace_session_line(m.peer, m.line + texts::relay::WAITING_MARK, m.line + mark);
}

// The lambda passed to call_once never throws, so the flag is set even when the thread cannot be
// created and no later call tries again. When it runs, the thread checks expiry and repeats key
// offers every half second for as long as the process lives.
void start_watchdog_once() {
    static std::once_flag started;
    std::call_once(started, [] {
        try {
            std::thread([] {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    expire_pending();
                    offer_again_for_pending();
                }
            }).detach();
        } catch (...) {
            // No thread: texts still leave the queue through delivery, notices and reconnects.
        }
    });
}

}  // namespace

// [SECTION] Waiting texts

void queue_for_session(const std::string& text, const std::string& peer, bool connected) {
    // The text's shown line, if it can be found, gets the waiting mark. deliver_pending or
    // fail_pending later replace that marked form.
    const std::string line = find_own_line(peer, own_name(), text);
    if (!line.empty()) replace_session_line(peer, line, line + texts::relay::WAITING_MARK);
    bool first_for_peer = false;
    {
        MutexLock lock(pending_mutex);
        // The check and the add happen under the same lock, so only one caller can see a peer as
        // new and send the "waits until connected" notice.
        first_for_peer = !pending_has(pending_messages, peer);
        pending_add(pending_messages, peer, text, line, PendingClock::now());
    }
    start_watchdog_once();
    // Without a connection no key is offered. The texts wait for resume_pending_after_connect or
    // for the watchdog's expiry.
    if (!connected) {
        if (first_for_peer)
            notify_user(texts::relay::waits_until_connected(peer));
        return;
    }
    // With a connection only a key offer goes out here. The texts themselves leave through
    // on_session_ready once the session is ready.
    if (!key_line_sent_recently(peer)) offer_own_key(peer);
}

void deliver_pending(const std::string& peer) {
    // Holding outgoing_order_mutex keeps these texts in order with other sends. Callers that
    // already hold it use deliver_pending_locked.
    MutexLock order(outgoing_order_mutex);
    deliver_pending_locked(peer);
}

void deliver_pending_locked(const std::string& peer) {
    // The take is repeated until it comes back empty, so texts queued while earlier ones were
    // being sent are delivered in the same call.
    for (;;) {
        std::vector<PendingMessage> items;
        {
            MutexLock lock(pending_mutex);
            items = pending_take_for(pending_messages, peer);
        }
        if (items.empty()) return;
        for (const PendingMessage& m : items) {
            // The send's result picks the new shown line: the plain line when sent, the
            // not-delivered mark when not.
            const bool sent = send_sealed_now(m.text, m.peer, m.line);
            if (!m.line.empty())
                replace_session_line(m.peer, m.line + texts::relay::WAITING_MARK, sent ? m.line : m.line + texts::relay::NOT_DELIVERED_MARK);
        }
    }
}

// Every waiting text for the peer is removed at once and covered by a single notice with their
// count.
void fail_pending(const std::string& peer, const std::string& reason) {
    std::vector<PendingMessage> items;
    {
        MutexLock lock(pending_mutex);
        items = pending_take_for(pending_messages, peer);
    }
    if (items.empty()) return;
    mark_lines(items, texts::relay::NOT_DELIVERED_MARK);
    notify_in_conversation(peer, texts::relay::not_delivered(items.size(), peer, reason));
}

void resume_pending_after_connect() {
    std::vector<std::string> peers;
    {
        MutexLock lock(pending_mutex);
        // Works on a snapshot of the peers, so texts queued during the loop wait for the next
        // delivery path.
        peers = pending_peers(pending_messages);
    }
    for (const std::string& peer : peers) {
        // Checked again for each peer. When offline delivery is active, each text loses its
        // waiting mark and goes through send_message_to_peer as if typed now.
        if (offline_delivery_active()) {
            // Typed while there was no connection: sent as if typed now, so a peer with prekeys gets them
            // through the queue (the others wait for a session again, as below).
            std::vector<PendingMessage> items;
            {
                MutexLock lock(pending_mutex);
                items = pending_take_for(pending_messages, peer);
            }
            for (const PendingMessage& m : items) {
                if (!m.line.empty()) replace_session_line(peer, m.line + texts::relay::WAITING_MARK, m.line);
                send_message_to_peer(m.text, peer);
            }
            continue;
        }
        // A peer with a ready session gets its texts now. Otherwise a key is offered, unless one
        // went out recently.
        if (is_encryption_ready(peer)) deliver_pending(peer);
        else if (!key_line_sent_recently(peer)) offer_own_key(peer);
    }
}

void offer_again_for_pending() {
    std::vector<std::string> peers;
    {
        MutexLock lock(pending_mutex);
        // Returns early when nothing waits, so the half-second watchdog costs almost nothing when
        // idle.
        if (pending_messages.items.empty()) return;
        peers = pending_peers(pending_messages);
    }
    for (const std::string& peer : peers) {
        if (is_encryption_ready(peer) || key_line_sent_recently(peer)) continue;
        // An offer may have crossed a goodbye or gone to a client that has since restarted: offer again, quietly.
        bool connected = false;
        {
            MutexLock lock(g_socket_mutex);
            // The same test relay_connection_open makes. The lock is released before offering,
            // since offer_own_key writes through the connection.
            connected = !shutdown_requested && g_client_socket && g_client_socket->is_open();
        }
        if (connected) offer_own_key(peer, false);
    }
}

void expire_pending() {
    std::vector<PendingMessage> expired;
    {
        MutexLock lock(pending_mutex);
        if (pending_messages.items.empty()) return;
        // Takes out only the texts older than pending_limit. The rest stay queued.
        expired = pending_take_expired(pending_messages, PendingClock::now(), pending_limit);
    }
    if (expired.empty()) return;
    mark_lines(expired, texts::relay::NOT_DELIVERED_MARK);
    std::map<std::string, std::size_t> per_peer;
    std::vector<std::string> order;
    for (const PendingMessage& m : expired)
        if (per_peer[m.peer]++ == 0) order.push_back(m.peer);
    for (const std::string& peer : order)
        notify_in_conversation(peer, texts::relay::not_delivered(per_peer[peer], peer,
                                                                 texts::relay::reason_no_session(peer, pending_limit.count())));
}

// [SECTION] Sessions

void on_session_ready(const std::string& peer, bool renewed) {
    identity_on_session_ready(peer);
    if (renewed) notify_in_conversation(peer, texts::relay::started_new_session(peer));
    std::size_t unreadable = 0;
    {
        // The unreadable count is read and cleared under the lock. A second on_session_ready
        // therefore cannot ask again for the same texts.
        MutexLock lock(conversation_mutex);
        resend_held.erase(peer);  // asked under the previous key: this session asks for itself
        auto it = unreadable_from.find(peer);
        if (it != unreadable_from.end()) {
            unreadable = it->second;
            unreadable_from.erase(it);
        }
    }
    // Texts typed while waiting go first; the request for what could not be read follows.
    deliver_pending(peer);
    if (unreadable == 0) return;
    if (peer_supports(peer, "resend")) {
        // The request asks for min(unreadable, RESEND_MAX) texts, the most sent_lately keeps. The
        // empty shown line means no session line is marked for it.
        send_sealed_now("/resend " + std::to_string(std::min(unreadable, RESEND_MAX)), peer, "");
        add_message_to_session(peer, texts::relay::asked_to_resend(peer));
    } else {
        notify_in_conversation(peer, texts::relay::ask_peer_to_resend(peer, unreadable));
    }
}

void adopt_spelling(const std::string& typed, const std::string& canonical) {
    // Does nothing when the spellings are equal or name different users. Otherwise the session,
    // waiting texts, keys and capabilities all move to the canonical name.
    if (typed == canonical || !same_user_name(typed, canonical)) return;
    rename_session(typed, canonical);
    {
        MutexLock lock(pending_mutex);
        pending_rename(pending_messages, typed, canonical);
    }
    rename_key_entries(typed, canonical);
    rename_peer_capabilities(typed, canonical);
    // pending_mutex has been released by this point, so the two locks are never held together.
    MutexLock lock(conversation_mutex);
    spellings[typed] = canonical;
    for (auto* table : {&unreadable_from, &resend_held}) {
        auto it = table->find(typed);
        if (it == table->end()) continue;
        (*table)[canonical] += it->second;
        table->erase(it);
    }
    auto sent = sent_lately.find(typed);
    if (sent != sent_lately.end()) {
        auto& into = sent_lately[canonical];
        // The typed spelling's sent texts go in front of the canonical ones. The merged list can
        // exceed SENT_KEPT until the next note_sealed_sent trims it.
        into.insert(into.begin(), sent->second.begin(), sent->second.end());
        sent_lately.erase(typed);
    }
}

void adopt_spellings_of(const std::string& canonical) {
    // Also collects peers that only have waiting texts, not a session, so their queue is moved as
    // well.
    std::vector<std::string> others = sessions_spelled_otherwise(canonical);
    {
        MutexLock lock(pending_mutex);
        for (const std::string& peer : pending_peers(pending_messages))
            if (peer != canonical && same_user_name(peer, canonical)) others.push_back(peer);
    }
    for (const std::string& typed : others) adopt_spelling(typed, canonical);
}

std::string account_spelling(const std::string& name) {
    MutexLock lock(conversation_mutex);
    auto it = spellings.find(name);
    // Returns the name unchanged when no other spelling has been adopted for it.
    return it == spellings.end() ? name : it->second;
}

void note_sealed_sent(const std::string& peer, const std::string& text, const std::string& shown_line,
                      const PublicKey& sealed_for) {
    auto now = PendingClock::now();
    MutexLock lock(conversation_mutex);
    auto& list = sent_lately[peer];
    list.push_back(SentText{text, shown_line, sealed_for, now});
    while (list.size() > SENT_KEPT || (!list.empty() && now - list.front().when > SENT_KEPT_FOR)) list.pop_front();
}

void note_unreadable(const std::string& sender) {
    std::size_t count = 0;
    {
        MutexLock lock(conversation_mutex);
        count = ++unreadable_from[sender];
    }
    // Only the first unreadable text from a sender adds a note to the conversation. A key offer is
    // tried for each one unless a key line went out recently.
    if (count == 1)
        add_message_to_session(sender, texts::relay::message_unreadable(sender));
    if (!key_line_sent_recently(sender)) offer_own_key(sender);
}

void resend_to(const std::string& peer, std::size_t count) {
    std::optional<PublicKey> current = held_peer_key(peer);
    if (!current || count == 0) return;
    // While identity blocks resending, the largest requested count is kept for resend_held_for,
    // and nothing is sent.
    if (!identity_allows_resend(peer)) {
        MutexLock lock(conversation_mutex);
        resend_held[peer] = std::max(resend_held[peer], count);
        return;
    }
    std::vector<SentText> again;
    {
        MutexLock lock(conversation_mutex);
        auto it = sent_lately.find(peer);
        if (it == sent_lately.end()) return;
        for (const SentText& s : it->second)
            if (s.key != *current) again.push_back(s);
        // Keeps the newest `count` texts sealed under another key. For keys old, old, old, current
        // and count 2, the last two old texts are resent, and the list keeps only the current one.
        if (again.size() > count) again.erase(again.begin(), again.end() - static_cast<std::ptrdiff_t>(count));
        // Sent again under the new key below; a second request must not send them a third time.
        auto& list = it->second;
        for (auto s = list.begin(); s != list.end();)
            s = s->key != *current ? list.erase(s) : s + 1;
    }
    if (again.empty()) return;
    // Sending under outgoing_order_mutex keeps the resent texts in their original order, with no
    // other send between them.
    MutexLock order(outgoing_order_mutex);
    for (const SentText& s : again) send_sealed_now(s.text, peer, s.shown_line);
    add_message_to_session(peer, texts::relay::sent_again(again.size(), peer));
}

void resend_held_for(const std::string& peer) {
    std::size_t count = 0;
    {
        MutexLock lock(conversation_mutex);
        auto it = resend_held.find(peer);
        // The held count is removed before resend_to runs. If resending is still not allowed,
        // resend_to holds it again.
        if (it == resend_held.end()) return;
        count = it->second;
        resend_held.erase(it);
    }
    resend_to(peer, count);
}

// [SECTION] Relay notices

void handle_relay_notice(const std::string& line, const MessageCallback& on_message) {
    std::string text = line.substr(7);  // after "SYSTEM:"
    // Drops at most one space after the prefix before the text is shown.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    const std::string shown = texts::store::system_line(text);
    if (on_message) on_message(shown);
    const std::optional<std::string> gone = texts::protocol::not_connected_peer(text);
    // Only a "not connected" notice that names a peer changes any state. Every other notice is
    // just shown.
    if (!gone) return;
    const std::string& peer = *gone;
    // The key we offered went nowhere and a session we held is gone: start afresh when the peer is back.
    forget_session_with(peer);
    add_message_to_session(peer, shown);
    std::vector<SentText> missed;
    {
        auto now = PendingClock::now();
        MutexLock lock(conversation_mutex);
        auto it = sent_lately.find(peer);
        if (it != sent_lately.end()) {
            for (const SentText& s : it->second)
                if (now - s.when <= NOT_CONNECTED_REACH) missed.push_back(s);
            auto& list = it->second;
            // Recent texts are taken out of sent_lately, so a later resend request cannot send
            // them again.
            for (auto s = list.begin(); s != list.end();) s = now - s->when <= NOT_CONNECTED_REACH ? list.erase(s) : s + 1;
        }
    }
    for (const SentText& s : missed)
        if (!s.shown_line.empty()) replace_session_line(peer, s.shown_line, s.shown_line + texts::relay::NOT_DELIVERED_MARK);
    if (!missed.empty())
        add_message_to_session(peer, texts::relay::not_delivered(missed.size(), peer, texts::relay::reason_not_connected(peer)));
    // Texts still waiting for a session fail with the same reason as the missed ones.
    fail_pending(peer, texts::relay::reason_not_connected(peer));
}
