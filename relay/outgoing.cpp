// relay/outgoing.cpp — send_message_to_peer, send_typing_signal, close_client_connection.
#include "relay/outgoing.h"

#include "relay/connection.h"
#include "relay/conversation.h"
#include "relay/identity.h"
#include "relay/keys.h"
#include "relay/offline.h"
#include "protocol/lines.h"
#include "protocol/text.h"
#include "relay/texts.h"
#include "relay/transfer_hooks.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"

namespace {

// Only the typing notice travels unsealed. Key offers are written by offer_own_key itself and never pass
// through here, so a text beginning "KEYEX" can only be something the user typed: it is sealed like any
// other chat text rather than sent to the relay in the clear.
bool is_control_text(const std::string& text) { return text == "/typing"; }

// File chunks may be overtaken by chat; offers, answers and "/disconnect" keep their place among them.
OutgoingKind kind_of_text(const std::string& text) {
    if (starts_with(text, "FILE:")) return OutgoingKind::FileChunk;
    if (starts_with(text, "FILE_") || text == "/disconnect" || text == "/disconnect\n") return OutgoingKind::Ordered;
    return OutgoingKind::Chat;
}

bool has_open_connection() EXCLUDES(g_socket_mutex) {
    MutexLock lock(g_socket_mutex);
    return g_client_socket && g_client_socket->is_open() && g_relay_writer;
}

}  // namespace

Mutex outgoing_order_mutex;

namespace {

// Texts the user typed into a conversation (as opposed to file messages and the leaving notice): these
// are never dropped for want of a session.
bool is_chat_text(const std::string& text) {
    return !is_control_text(text) && text != "/disconnect" && text != "/disconnect\n" && text.rfind("FILE:", 0) != 0 &&
           text.rfind("FILE_", 0) != 0 && text.rfind("/resend ", 0) != 0 &&
           text.rfind(IDENTITY_PROOF_PREFIX, 0) != 0;
}

// A file offer waits for a session too: its bytes are prepared and the user was told it is offered.
bool waits_for_session(const std::string& text) { return is_chat_text(text) || starts_with(text, "FILE_OFFER:"); }

bool relay_connected() EXCLUDES(g_socket_mutex) {
    if (shutdown_requested) return false;
    MutexLock lock(g_socket_mutex);
    return g_client_socket && g_client_socket->is_open();
}

}  // namespace

void send_message_to_peer(const std::string& text, const std::string& typed_peer) {
    send_reply_to_peer(text, typed_peer, "");
}

void send_reply_to_peer(const std::string& text, const std::string& typed_peer, const std::string& reply_to) {
    const std::string peer = account_spelling(typed_peer);
    if (peer != typed_peer) adopt_spelling(typed_peer, peer);
    if (peer.empty()) {
        notify_user(texts::relay::NO_ACTIVE_PEER);
        return;
    }
    // A chat text to a peer that published prekeys goes through the server's queue, sealed under the
    // ratchet, whether the peer is connected or not; files and typing keep the session path. Only the queue
    // path carries message ids: the older one sends a reply as a plain text.
    if (is_chat_text(text) && send_through_queue(text, peer, find_own_line(peer, username, text), reply_to)) return;
    send_without_queue(text, peer);
}

void send_without_queue(const std::string& text, const std::string& peer) {
    const bool leaving = text == "/disconnect" || text == "/disconnect\n";
    if (leaving && !is_encryption_ready(peer)) return;  // no session: nobody to tell, and no key to offer
    if (waits_for_session(text)) {
        MutexLock order(outgoing_order_mutex);
        const bool connected = relay_connected();
        if (!connected || !is_encryption_ready(peer)) {
            queue_for_session(text, peer, connected);
            return;
        }
        deliver_pending_locked(peer);  // anything still waiting for this peer goes first
        send_sealed_now(text, peer, find_own_line(peer, username, text));
        return;
    }
    if (!is_encryption_ready(peer)) {
        offer_own_key(peer);
        return;
    }
    MutexLock order(outgoing_order_mutex);
    send_sealed_now(text, peer, "");
}

bool send_sealed_now(const std::string& text, const std::string& peer, const std::string& shown_line) {
    if (shutdown_requested) {
        notify_user(texts::relay::CANNOT_SEND_CLOSED);
        return false;
    }
    if (!has_open_connection()) {
        notify_user(texts::relay::FAILED_TO_SEND_NOT_CONNECTED);
        return false;
    }
    if (is_control_text(text)) {
        if (queue_relay_line(make_routed_line(peer, text), OutgoingKind::Chat, peer)) return true;
        notify_user(texts::relay::failed_control_message(peer));
        return false;
    }
    if (!is_encryption_ready(peer)) {
        notify_user(texts::relay::encryption_not_ready(peer));
        return false;
    }
    // The key it is sealed for, taken before sealing: a renewal arriving on the receive thread meanwhile must
    // not make the text look sent under the new key (a later resend request would then skip it).
    std::optional<PublicKey> sealed_for = held_peer_key(peer);
    std::optional<std::string> payload = seal_payload(peer, text);
    if (!payload) {
        notify_user(texts::relay::encryption_for(peer));
        return false;
    }
    std::string line = make_routed_line(peer, *payload);
    if (text == "/disconnect" || text == "/disconnect\n") {
        // Ends this conversation's session on both sides; the relay link stays up for everyone else.
        const bool queued = queue_relay_line(std::move(line), OutgoingKind::Ordered, peer);
        set_peer_session_offline(peer);
        return queued;
    }
    // The writer thread writes it and reports a write that fails for good. The own line was logged when the
    // chat screen showed it.
    if (!queue_relay_line(std::move(line), kind_of_text(text), peer)) {
        notify_user(texts::relay::FAILED_TO_SEND_NOT_CONNECTED);
        return false;
    }
    if (is_chat_text(text) && sealed_for) note_sealed_sent(peer, text, shown_line, *sealed_for);
    return true;
}

void send_typing_signal() {
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        peer = active_chat_peer;
    }
    if (peer.empty()) return;
    queue_relay_line(make_typing_line(peer), OutgoingKind::Chat, peer);  // nothing to report when it cannot go
}

void close_client_connection() {
    {
        MutexLock lock(g_socket_mutex);
        if (g_client_socket && g_client_socket->is_open()) shutdown_requested = true;
        // Returns at once: the writer still puts out a "/disconnect" or chat line queued just before, for
        // up to a second, while this thread goes on. Errors (the relay already gone) change nothing.
        shut_down_and_release_locked(true);
        if (g_io_context) {
            g_io_context->stop();
            g_io_context.reset();
        }
    }
    notify_file_transfers_connection_ended();
}
