// relay/outgoing.h — the user's traffic onto the relay connection: sealed messages, typing notices, and
// closing the session. Called from the main thread and from the upload on the receive thread; none of
// them throws or returns a result: what the user should know arrives as a "[SYSTEM]: " line.
#pragma once
#include <string>

// Seals text for peer and queues it for the connection's writer thread (relay/writer.h), which writes it
// with at most 3 attempts, 200 ms apart, and reports a failure itself. Never waits on the socket. Without a
// session the own key is offered instead and the text is dropped. "/disconnect" is the connection's last
// line: the connection is released after it. "/typing" goes unsealed; every other text is sealed.
void send_message_to_peer(const std::string& text, const std::string& peer);

// Writes "TO:" + active_chat_peer + "|/typing" when a conversation is shown and a socket is open; errors ignored.
void send_typing_signal();

// Shuts down, closes and releases the relay socket, stops and releases the I/O context, and clears the
// transfer progress. The key tables stay as they are.
void close_client_connection();
