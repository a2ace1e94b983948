// relay/outgoing.h — the user's traffic onto the relay connection: sealed messages, typing notices, and
// closing the session. Called from the main thread, the receive thread and upload threads; none of
// them throws or returns a result: what the user should know arrives as a "[SYSTEM]: " line.
#pragma once
#include <string>

#include "platform/thread_safety.h"
#include "store/sessions.h"

// Sealed texts leave in the order they were typed: held by whoever sends a chat text or empties the
// pending queue, so a text typed while the queue drains waits its turn. Taken before g_socket_mutex; never
// held across a socket write (sending only queues the line).
extern Mutex outgoing_order_mutex;

// Seals text for peer and queues it for the connection's writer thread (relay/writer.h), which writes it
// with at most 3 attempts, 200 ms apart, and reports a failure itself; never waits on the socket. A chat
// text with no session yet, or typed while the relay connection is down, waits in the pending queue
// (relay/pending.h) and goes once the session is ready; its own key is offered meanwhile. "/disconnect" ends
// the session with that peer on both sides (the next text sets up a new one); the relay connection stays
// (without a session there is nobody to tell, and nothing is written). Other texts without a session (file messages) offer the own key and are
// dropped. "/typing" goes unsealed; everything else is sealed.
void send_message_to_peer(const std::string& text, const std::string& peer) EXCLUDES(outgoing_order_mutex);
// send_message_to_peer for a text that answers the message with id reply_to (relay/message_actions.h): the
// id rides with the text on the queue path; the older path sends the text alone.
void send_reply_to_peer(const std::string& text, const std::string& peer, const std::string& reply_to)
    EXCLUDES(outgoing_order_mutex);

// send_message_to_peer without the queue path: for a peer that published no prekeys (an older client).
void send_without_queue(const std::string& text, const std::string& peer) EXCLUDES(outgoing_order_mutex);

// Seals and queues one text now (the session is ready): the sealing and queueing steps of
// send_message_to_peer, failures reported the same way. True when the line was queued. `shown_line` is the
// own line in the conversation (for marking it if the relay says the peer is gone); may be "".
bool send_sealed_now(const std::string& text, const std::string& peer, const std::string& shown_line);

// Writes "TO:" + active_chat_peer + "|/typing" when a conversation is shown and a socket is open; errors ignored.
void send_typing_signal() EXCLUDES(chat_mutex);

// Shuts down, closes and releases the relay socket, stops and releases the I/O context, and clears the
// transfer progress. The key tables stay as they are.
void close_client_connection();
