// relay/texts.h — every text the relay client shows or prints: its "[SYSTEM]: " lines, the identity
// panel's status texts, the waiting/undelivered marks, and its standard output and error lines.
//
// Code and tests both use these entries, so a text is written once; tests/unit/texts_test.cpp pins the
// exact bytes. "\xE2\x80\x94" is an em dash in UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace texts::relay {

// "1 message", "2 messages".
inline std::string messages(std::size_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

// [SECTION] Connecting and the receive loop

inline constexpr const char* SIGN_KEY_NOT_OPENED = "[SYSTEM]: relay_sign_pub.key could not be opened.";
inline std::string sign_key_short(long long bytes_read) {
    return "[SYSTEM]: relay_sign_pub.key read only " + std::to_string(bytes_read) + " bytes instead of 32.";
}
// Standard error, before the relay connection is made.
inline constexpr const char* SIGN_KEY_LOADED = "relay_sign_pub.key loaded successfully.";
// Standard output, before the hello goes; every such line begins connecting_to_host(host).
inline std::string connecting_to_host(const std::string& host) { return "Connecting to " + host + ":"; }
inline std::string connecting_to(const std::string& host, unsigned port, bool tls, const std::string& user) {
    return connecting_to_host(host) + std::to_string(port) + (tls ? " (TLS)" : "") + " as " + user;
}
inline std::string relay_tls_failed(const std::string& reason) { return "[SYSTEM]: Relay TLS failed: " + reason + "."; }
inline constexpr const char* FAILED_TO_CONNECT = "[SYSTEM]: Failed to connect.";
inline constexpr const char* DISCONNECTED_FROM_RELAY = "[SYSTEM]: Disconnected from relay.";
inline constexpr const char* UNKNOWN_MESSAGE_FORMAT = "[SYSTEM]: Unknown message format.";
inline constexpr const char* RECEIVER_DISCONNECTED = "[SYSTEM]: Receiver disconnected \xE2\x80\x94 file send aborted.";
inline constexpr const char* PLEASE_RECONNECT = "[SYSTEM]: Please reconnect to client.";
inline constexpr const char* PEER_HAS_DISCONNECTED = "[SYSTEM]: Peer has disconnected.";
inline std::string peer_disconnected(const std::string& peer) { return "[SYSTEM]: " + peer + " disconnected."; }
inline std::string resent_public_key(const std::string& peer) {
    return "[SYSTEM]: Re-sent public key to " + peer + " (peer reconnected).";
}
inline std::string failed_to_resend_key(const std::string& peer) {
    return "[SYSTEM]: Failed to re-send key exchange to " + peer + ".";
}

// Why a TLS handshake with the relay failed: the reason inside relay_tls_failed.
inline constexpr const char* TLS_RELAY_CLOSED = "the relay closed the connection";
inline constexpr const char* TLS_NO_HANDSHAKE = "the relay did not complete the TLS handshake";
inline constexpr const char* TLS_RELAY_STALLED = "the relay took nothing for too long";
inline std::string tls_unavailable(const std::string& why) { return "TLS is not available: " + why; }
inline std::string tls_session_failed(const std::string& why) { return "TLS session: " + why; }
inline std::string tls_authorities_unreadable(const std::string& ca_file) {
    return "the trusted certificate authorities (" + ca_file + ") could not be read";
}
inline std::string tls_certificate_refused(const std::string& why) {
    return "the relay's certificate was refused (" + why + ")";
}

// Standard error.
inline constexpr const char* CLIENT_ERROR = "[CLIENT ERROR] ";
inline constexpr const char* CLIENT_RECEIVE_ERROR = "[CLIENT RECEIVE ERROR] ";
inline std::string send_attempt_failed(int attempt, const std::string& error) {
    return "[CLIENT] Send attempt " + std::to_string(attempt) + " failed: " + error;
}
inline std::string refused_replaced_key(const std::string& peer) { return "[CLIENT] Refused a replaced key for " + peer; }

// [SECTION] Keys and sealing

inline std::string failed_to_send_key(const std::string& peer) {
    return "[SYSTEM]: Failed to send key exchange to " + peer + ".";
}
inline std::string sent_public_key(const std::string& peer) {
    return "[SYSTEM]: Sent my public key to " + peer +
           " (establishing secure session \xE2\x80\x94 your message will follow once it is ready).";
}
inline constexpr const char* SIGNED_KEY_UNDECODABLE = "[SYSTEM]: Failed to decode signed key exchange from relay.";
inline constexpr const char* INVALID_SIGNATURE = "[SYSTEM]: Invalid signature on key exchange.";
inline constexpr const char* UNEXPECTED_SIGNED_PAYLOAD = "[SYSTEM]: Unexpected payload in signed message.";
inline std::string invalid_public_key(const std::string& peer) { return "[SYSTEM]: Invalid public key from " + peer; }
inline std::string session_established(const std::string& peer) {
    return "[SYSTEM]: Encrypted session established with " + peer;
}
inline constexpr const char* DECRYPTION_BASE64_ERROR = "[SYSTEM]: Decryption failed: base64 error.";
inline constexpr const char* DECRYPTION_FAILED = "[SYSTEM]: Decryption failed.";
inline std::string no_key_for_peer(const std::string& peer) {
    return "[SYSTEM]: Cannot decrypt \xE2\x80\x94 no key for peer '" + peer + "'.";
}

// [SECTION] Sending

inline constexpr const char* NO_ACTIVE_PEER = "[SYSTEM]: No active chat peer selected \xE2\x80\x94 cannot send.";
inline constexpr const char* CANNOT_SEND_CLOSED = "[SYSTEM]: Cannot send \xE2\x80\x94 connection closed.";
inline constexpr const char* FAILED_TO_SEND_NOT_CONNECTED = "[SYSTEM]: Failed to send \xE2\x80\x94 not connected.";
inline std::string failed_control_message(const std::string& peer) {
    return "[SYSTEM]: Failed to send control message to " + peer + ".";
}
inline std::string encryption_not_ready(const std::string& peer) {
    return "[SYSTEM]: Cannot send message \xE2\x80\x94 encryption not ready for " + peer + ".";
}
inline std::string encryption_for(const std::string& peer) {
    return "[SYSTEM]: Could not encrypt the message for " + peer + "; it was not sent.";
}
inline constexpr const char* DELIVERY_FAILED = "[SYSTEM]: Failed to deliver message after 3 attempts.";

// [SECTION] Conversations: waiting, undelivered, renewed sessions

// Appended to an own line while it waits for a session, and when it could not be delivered.
inline constexpr const char* WAITING_MARK = " [waiting]";
inline constexpr const char* NOT_DELIVERED_MARK = " [NOT DELIVERED]";
// The states of a text sent through the server's queue, each replacing the one before on the sender's line.
inline constexpr const char* STORED_MARK = " [SENT]";
inline constexpr const char* DELIVERED_MARK = " [DELIVERED]";
inline constexpr const char* READ_MARK = " [READ]";

inline std::string waits_until_connected(const std::string& peer) {
    return "[SYSTEM]: Not connected to the relay \xE2\x80\x94 your message to " + peer + " waits until you connect again.";
}
// `count` lines to `peer` were given up for `reason` (which ends without a full stop).
inline std::string not_delivered(std::size_t count, const std::string& peer, const std::string& reason) {
    return "[SYSTEM]: " + messages(count) + " to " + peer + " not delivered: " + reason + ". Send again later.";
}
inline std::string reason_not_connected(const std::string& peer) { return peer + " is not connected"; }
inline std::string reason_no_session(const std::string& peer, long long seconds) {
    return "no secure session with " + peer + " within " + std::to_string(seconds) + " seconds";
}
inline std::string started_new_session(const std::string& peer) { return "[SYSTEM]: " + peer + " started a new session."; }
inline std::string asked_to_resend(const std::string& peer) {
    return "[SYSTEM]: Asked " + peer + " to send again what could not be read.";
}
inline std::string ask_peer_to_resend(const std::string& peer, std::size_t count) {
    return "[SYSTEM]: The secure session with " + peer + " is back; ask " + peer + " to send " + messages(count) +
           " again.";
}
inline std::string message_unreadable(const std::string& peer) {
    return "[SYSTEM]: A message from " + peer + " could not be read; setting up a new secure session.";
}
// A routed line without a sealed payload: the relay or someone on its path wrote it, never the peer.
inline std::string unsealed_dropped(const std::string& peer) {
    return "[SYSTEM]: A message that claimed to come from " + peer +
           " arrived unsealed and was not shown: only sealed messages can be from " + peer + ".";
}
inline std::string sent_again(std::size_t count, const std::string& peer) {
    return "[SYSTEM]: Sent " + messages(count) + " again that " + peer + " could not read.";
}

// [SECTION] Texts through the server's queue

// Why the server did not keep (or no longer keeps) a text: the reason inside not_delivered.
inline std::string reason_queue_full(const std::string& peer) {
    return "the server already holds as many messages for " + peer + " as it keeps";
}
inline std::string reason_queue_unknown(const std::string& peer) { return "the server knows no " + peer; }
inline constexpr const char* REASON_QUEUE_TOO_LARGE = "the message is too large for the server's queue";
inline constexpr const char* REASON_QUEUE_MALFORMED = "the server could not read it";
inline std::string reason_queue_expired(const std::string& peer) {
    return peer + " did not connect before the server's time to keep it ran out";
}
inline std::string reason_prekeys_limited(const std::string& peer) {
    return "too many requests for " + peer + "'s keys just now";
}
inline std::string reason_not_saved(const std::string& peer) {
    return "the secure session with " + peer + " could not be saved";
}
// A peer's published keys that cannot be trusted: nothing is sent with them.
inline std::string bundle_identity_changed(const std::string& peer) {
    return "[SYSTEM]: " + peer + "'s published keys carry another identity key than the one pinned for " + peer +
           ": nothing was sent. Verify the safety code before you trust this conversation.";
}
inline std::string bundle_signature_invalid(const std::string& peer) {
    return "[SYSTEM]: " + peer + "'s published keys are not signed by " + peer + "'s identity key: nothing was sent.";
}
// A queued message that is acknowledged (so the server lets it go) but not shown.
inline std::string queued_unreadable(const std::string& peer) {
    return "[SYSTEM]: A queued message from " + peer + " could not be opened and was dropped.";
}

// [SECTION] Replies, reactions, edits and deletes

inline constexpr const char* EDITED_MARK = " (edited)";
inline constexpr const char* MESSAGE_DELETED = "This message was deleted.";
// The quote above a reply: "> sender: start of the text", or a note when it is no longer known.
inline std::string reply_quote(const std::string& sender, const std::string& text) {
    return "  > " + sender + ": " + text;
}
inline constexpr const char* REPLY_QUOTE_GONE = "  > (a message no longer in memory)";
inline constexpr const char* QUOTED_MESSAGE_GONE = "[SYSTEM]: That message is no longer in memory.";
inline std::string actions_not_understood(const std::string& peer) {
    return "[SYSTEM]: " + peer + "'s client does not understand reactions, edits or deletes: nothing was sent.";
}
inline constexpr const char* TOO_LATE_TO_CHANGE =
    "[SYSTEM]: A message can be edited or deleted only within 24 hours of sending it.";
inline constexpr const char* NO_MESSAGE_ID =
    "This line has no message id (it took the older path): replies, reactions and edits need one.";

// [SECTION] Identity keys

inline std::string identity_changed_warning(const std::string& peer) {
    return peer + "'s identity key changed: verify the safety code before you trust this conversation";
}
inline std::string identity_proof_mismatch(const std::string& peer) {
    return peer + "'s identity proof does not match this session's keys: someone may be in the middle. "
                  "This conversation is unverified.";
}
inline std::string identity_pinned(const std::string& peer) {
    return "Pinned " + peer + "'s identity key. Compare the safety code with " + peer + " to verify it.";
}
inline std::string identity_proof_missing(const std::string& peer) {
    return peer + " sent no identity proof for this session, so it is unverified (a relay could have removed it).";
}
// The identity panel's status line.
inline std::string identity_status_none(const std::string& peer) {
    return "No identity key from " + peer + " in this session.";
}
inline std::string identity_status_before_session(const std::string& peer) {
    return "Identity key: checked when a secure session with " + peer + " starts.";
}
inline std::string identity_status_waiting(const std::string& peer) { return "Checking " + peer + "'s identity key..."; }
inline std::string identity_status_unverified(const std::string& peer) {
    return "Not verified: compare this code with " + peer + ".";
}
inline constexpr const char* IDENTITY_STATUS_VERIFIED = "Verified.";
inline std::string identity_status_missing(const std::string& peer) {
    return "Unverified: " + peer + " sent no identity proof for this session.";
}
inline std::string identity_status_invalid(const std::string& peer) {
    return "Unverified: " + peer + "'s identity proof does not match this session.";
}

}  // namespace texts::relay
