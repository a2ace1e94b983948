// relay/outgoing.h — the user's traffic onto the relay connection: sealed messages, typing notices, and
// closing the session. Called from the main thread and from the upload on the receive thread; none of
// them throws or returns a result: what the user should know arrives as a "[SYSTEM]: " line.
#pragma once
#include <string>

// Seals text for peer and writes it (at most 3 attempts, 200 ms apart). Without a session the own key is
// offered instead and the text is dropped. "/disconnect" is written once and closes the socket.
// "/typing" goes unsealed; every other text is sealed. Holds g_socket_mutex through all attempts.
void send_message_to_peer(const std::string& text, const std::string& peer);

// Writes "TO:" + active_chat_peer + "|/typing" when a conversation is shown and a socket is open; errors ignored.
void send_typing_signal();

// Shuts down, closes and releases the relay socket, stops and releases the I/O context, and clears the
// transfer progress. The key tables stay as they are.
void close_client_connection();
