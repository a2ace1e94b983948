// relay/connection.h — the one TCP connection to the relay: start_client, the receive thread and its line
// dispatcher, the socket lock and the helpers every relay writer uses.
//
// Threads: start_client runs on the lobby's connect worker; one detached receive thread per connection
// reads and handles every relay line; every line written goes through the connection's outgoing queue and
// its writer thread (relay/writer.h). Nobody holds g_socket_mutex while a read or a write blocks.
#pragma once
#include <chrono>
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "relay/keys.h"
#include "relay/options.h"
#include "relay/tls_link.h"
#include "relay/writer.h"
#include "platform/thread_safety.h"
#include "store/sessions.h"

using ConnectedCallback = std::function<void(bool)>;

// [SECTION] Connection state

// The one relay connection, next to the socket lock (never held across I/O; taken before key_tables_mutex
// and a writer's own lock). reset(): no connection, as at start-up (a writer still running is stopped).
struct RelayConnection {
    struct Data {
        // Made by each start_client, stopped and released by close_client_connection. The receive thread
        // holds its own reference so the socket it reads never outlives its context.
        std::shared_ptr<asio::io_context> io_context;
        // The relay connection, empty when there is none. Shared with the receive thread so the object
        // stays valid while that thread may still be reading from it.
        std::shared_ptr<asio::ip::tcp::socket> client_socket;
        std::shared_ptr<RelayWriter> relay_writer;  // the writer of the current connection (relay/writer.h)
        // Counts start_client calls, so a receive thread can tell that its connection was replaced. Kept by
        // reset(): a receive thread still running must never take a later connection for its own.
        unsigned long generation = 0;
    };
    Mutex mutex;
    Data data GUARDED_BY(mutex);
    std::atomic<bool> shutdown_requested{false};  // any thread; once true the receive loop ends and sends are refused
    void reset() EXCLUDES(mutex);
};
extern RelayConnection relay_connection;

// The names the code uses for the connection's parts.
extern Mutex& g_socket_mutex;
extern std::shared_ptr<asio::io_context>& g_io_context GUARDED_BY(g_socket_mutex);
extern std::shared_ptr<asio::ip::tcp::socket>& g_client_socket GUARDED_BY(g_socket_mutex);
extern std::shared_ptr<RelayWriter>& g_relay_writer GUARDED_BY(g_socket_mutex);
extern std::atomic<bool>& shutdown_requested;

// [SECTION] Start and stop

// Opens the relay connection: loads relay_sign_pub.key from the working directory, connects to the numeric
// host and port, with link.tls runs the TLS handshake and checks the relay's certificate (a refusal ends the
// attempt with "[SYSTEM]: Relay TLS failed: ..." and never falls back to plain TCP), writes the hello line
// and starts the receive thread. Runs on the calling thread until the connection is up or has failed;
// reports through on_message / on_connected (either may be empty); never throws.
void start_client(const std::string& host, std::uint16_t port, const RelayLink& link, const std::string& username,
                  const std::string& token, MessageCallback on_message, ConnectedCallback on_connected);
// The same over plain TCP (an older relay's port, tests of the line protocol).
void start_client(const std::string& host, std::uint16_t port, const std::string& username,
                  const std::string& token, MessageCallback on_message, ConnectedCallback on_connected);

// Under chat_mutex clears `online` of the peer's conversation; then marks the peer not ready, so the next
// message to it becomes a key offer.
void set_peer_session_offline(const std::string& peer) EXCLUDES(chat_mutex);

// Whether a relay connection is open (a socket installed and not shut down). Any thread.
bool relay_connection_open() EXCLUDES(g_socket_mutex);

// Waits until no receive thread, writer thread or upload runs any more (after close_client_connection), at
// most `limit`; true when none is left. Shutdown calls it so no such thread outlives the globals it touches.
bool wait_for_receive_threads(std::chrono::milliseconds limit);

// [SECTION] Receive loop

// What the receive thread owns for one connection.
struct ReceiveContext {
    MessageCallback on_message;
    ConnectedCallback on_connected;
    std::string own_name;
};

enum class LineResult {
    Continue,  // read the next line (a PeerDisconnected line has set shutdown_requested instead)
    EndLoop,   // the relay said the peer left: end the loop without the error path
    Failed,    // a write the protocol does not guard failed: end through the error path (`error` says why)
};

// Handles one received line (NUL bytes in front and a carriage return at the end are removed first; an
// empty line is skipped). Called by the receive thread; tests call it directly.
LineResult handle_relay_line(const std::string& raw_line, const ReceiveContext& context, std::string& error);

// [SECTION] Writing

// Queues one whole line to the relay itself (a key line), keeping its place among everything queued. False
// when there is no open connection; `error` (optional) then says why.
bool write_relay_line(const std::string& line, std::string* error = nullptr) EXCLUDES(g_socket_mutex);
// Ends the relay connection from any thread, under g_socket_mutex. The receive side is shut down
// at once, which wakes the receive thread's pending read; the writer drops waiting file chunks and, with
// `flush`, still writes the other waiting lines (a "/disconnect", the last chat line) for up to a second
// before it shuts the socket down; without, the socket is shut down in both directions now. The globals are
// released. The descriptor is closed by whoever drops the last reference (normally the receive thread as it
// ends), never under a reader still using it, so a reused descriptor number can never be read by mistake.
void shut_down_and_release_locked(bool flush = false) REQUIRES(g_socket_mutex);

// A chat text a peer sent (over a session or through the queue): filed in its conversation and the chat
// log, shown through on_message, with the beep and the incoming-message listener. Returns the line filed.
std::string show_peer_text(const std::string& sender, const std::string& text, const MessageCallback& on_message);

// Reports a line to the user: append_message, then relay_notice_observer.
void notify_user(const std::string& line);

// A notice about one peer: written into that peer's conversation, so it can still be read after the
// notification has faded, and reported like notify_user.
void notify_in_conversation(const std::string& peer, const std::string& line);
