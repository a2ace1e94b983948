// relay/connection.cpp — start_client, the receive thread and its dispatcher, socket writes.
//
// Index: [SECTION] Globals, [SECTION] Start, [SECTION] Receive loop, [SECTION] Line dispatch, [SECTION] Helpers
#include "relay/connection.h"

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "relay/blocklist.h"
#include "relay/capabilities.h"
#include "relay/conversation.h"
#include "relay/identity.h"
#include "relay/offline.h"
#include "protocol/lines.h"
#include "relay/texts.h"
#include "relay/transfer_hooks.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "store/texts.h"

// [SECTION] Globals

RelayConnection relay_connection;
Mutex& g_socket_mutex = relay_connection.mutex;
std::shared_ptr<asio::io_context>& g_io_context = relay_connection.data.io_context;
std::shared_ptr<asio::ip::tcp::socket>& g_client_socket = relay_connection.data.client_socket;
std::shared_ptr<RelayWriter>& g_relay_writer = relay_connection.data.relay_writer;
std::atomic<bool>& shutdown_requested = relay_connection.shutdown_requested;

RelayOptions relay_options;
MessageCallback& relay_notice_observer = relay_options.data.relay_notice_observer;
std::function<void(const std::string&, const std::string&, bool)>& incoming_message_listener =
    relay_options.data.incoming_message_listener;
std::function<void()>& message_beep_listener = relay_options.data.message_beep_listener;
bool& capability_announcement_enabled = relay_options.data.capability_announcement_enabled;
bool& message_actions_enabled = relay_options.data.message_actions_enabled;
std::chrono::seconds& pending_limit = relay_options.data.pending_limit;

void RelayConnection::reset() {
    MutexLock lock(mutex);
    stop_relay_writer(data.relay_writer, false);
    const unsigned long generation = data.generation;
    data = Data{};
    data.generation = generation;
    shutdown_requested = false;
}

void RelayOptions::reset() { data = Data{}; }

namespace {
std::atomic<const FileTransferListener*> g_file_transfer_listener{nullptr};
}  // namespace

void set_file_transfer_listener(const FileTransferListener* listener) { g_file_transfer_listener.store(listener); }

const FileTransferListener* file_transfer_listener() { return g_file_transfer_listener.load(); }

void notify_file_transfers_connection_ended() {
    const FileTransferListener* listener = file_transfer_listener();
    if (listener && listener->connection_ended) listener->connection_ended();
}

namespace {

unsigned long& connection_generation GUARDED_BY(g_socket_mutex) = relay_connection.data.generation;

const char* const RELAY_SIGN_KEY_FILE = "relay_sign_pub.key";

void emit(const MessageCallback& on_message, const std::string& line) {
    if (on_message) on_message(line);
}

bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Reads the relay's 32-byte signing key from the working directory; reports a missing or short file.
bool load_relay_sign_key() {
    std::ifstream file(RELAY_SIGN_KEY_FILE, std::ios::binary);
    if (!file) {
        notify_user(texts::relay::SIGN_KEY_NOT_OPENED);
        return false;
    }
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    file.read(reinterpret_cast<char*>(key), sizeof key);
    std::streamsize count = file.gcount();
    if (count < static_cast<std::streamsize>(sizeof key)) {
        notify_user(texts::relay::sign_key_short(count));
        return false;
    }
    MutexLock lock(key_tables_mutex);
    std::copy(key, key + sizeof key, relay_public_sign_key);
    return true;
}

// Ends and releases the global socket, but only while it is still `mine` (or any socket when mine is null).
void release_socket(const std::shared_ptr<asio::ip::tcp::socket>& mine) EXCLUDES(g_socket_mutex) {
    MutexLock lock(g_socket_mutex);
    if (!g_client_socket || (mine && g_client_socket != mine)) return;
    shut_down_and_release_locked();
}

void receive_loop(std::shared_ptr<asio::io_context> io, std::shared_ptr<asio::ip::tcp::socket> socket,
                  std::shared_ptr<RelayTlsSession> tls, ReceiveContext context, unsigned long generation);

constexpr int TLS_HANDSHAKE_LIMIT_MS = 15000;

}  // namespace

// [SECTION] Start

// [SECTION] Receive threads in flight
// The receive thread is detached, but the process must not tear its globals down under it: shutdown waits
// for the count to reach zero (see wait_for_receive_threads).
namespace {
struct ReceiveThreads {
    Mutex mutex;
    std::condition_variable done;
    int running GUARDED_BY(mutex) = 0;
};
ReceiveThreads receive_threads;

void start_receive_thread(std::shared_ptr<asio::io_context> io, std::shared_ptr<asio::ip::tcp::socket> socket,
                          std::shared_ptr<RelayTlsSession> tls, ReceiveContext context, unsigned long generation) {
    {
        MutexLock lock(receive_threads.mutex);
        ++receive_threads.running;
    }
    try {
        std::thread([io, socket, tls, context, generation]() mutable {
            receive_loop(std::move(io), std::move(socket), std::move(tls), std::move(context), generation);
            MutexLock lock(receive_threads.mutex);
            --receive_threads.running;
            receive_threads.done.notify_all();
        }).detach();
    } catch (...) {
        MutexLock lock(receive_threads.mutex);
        --receive_threads.running;
        throw;
    }
}
}  // namespace

bool wait_for_receive_threads(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        CondLock lock(receive_threads.mutex);
        if (!lock.wait_for(receive_threads.done, deadline - std::chrono::steady_clock::now(),
                           [&]() REQUIRES(receive_threads.mutex) { return receive_threads.running == 0; }))
            return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return wait_for_relay_workers(left.count() > 0 ? left : std::chrono::milliseconds(0));
}

void start_client(const std::string& host, std::uint16_t port, const std::string& username,
                  const std::string& token, MessageCallback on_message, ConnectedCallback on_connected) {
    start_client(host, port, RelayLink{}, username, token, std::move(on_message), std::move(on_connected));
}

void start_client(const std::string& host, std::uint16_t port, const RelayLink& link, const std::string& username,
                  const std::string& token, MessageCallback on_message, ConnectedCallback on_connected) {
    unsigned long generation = 0;
    {
        MutexLock lock(g_socket_mutex);
        generation = ++connection_generation;
        shutdown_requested = false;
    }
    release_socket(nullptr);
    if (!load_relay_sign_key()) return;
    // A diagnostic: the user learns how the connection went from the link line, not from a file name.
    std::cerr << texts::relay::SIGN_KEY_LOADED << "\n";

    std::shared_ptr<asio::ip::tcp::socket> socket;
    try {
        auto io = std::make_shared<asio::io_context>();
        socket = std::make_shared<asio::ip::tcp::socket>(*io);
        {
            MutexLock lock(g_socket_mutex);
            g_io_context = io;
            g_client_socket = socket;
        }
        asio::ip::address address = asio::ip::make_address(host);
        socket->connect(asio::ip::tcp::endpoint(address, port));
        asio::error_code ignored;
        socket->set_option(asio::ip::tcp::no_delay(true), ignored);  // chat lines are small: don't wait for ACKs
        std::cout << texts::relay::connecting_to(host, port, link.tls, username) << std::endl;

        // The hello must stay one line: a line break in the name or token would forge further lines.
        if (has_line_break(username) || has_line_break(token))
            throw std::runtime_error("user name or token holds a line break");
        // The token goes only to a relay whose certificate checked out, never over plain TCP instead.
        std::shared_ptr<RelayTlsSession> tls;
        if (link.tls) {
            std::string error;
            tls = relay_tls_handshake(socket->native_handle(), link, TLS_HANDSHAKE_LIMIT_MS, error);
            if (!tls) {
                emit(on_message, texts::relay::relay_tls_failed(error));
                throw std::runtime_error("relay TLS: " + error);
            }
        }
        // The hello goes before the writer exists: nothing else can be queued on a connection not yet up.
        // The capability announcement rides in the same write: the relay knows it before any key goes.
        // So does the device line: queued messages are handed to this connection from the hello on.
        const std::string hello =
            make_hello_line(username, token) + make_capability_announcement_line() + make_own_device_line();
        if (tls) {
            std::string error;
            if (!relay_tls_write_all(*tls, hello, TLS_HANDSHAKE_LIMIT_MS, error)) throw std::runtime_error(error);
        } else {
            asio::write(*socket, asio::buffer(hello));
        }
        {
            MutexLock lock(g_socket_mutex);
            if (g_client_socket == socket) g_relay_writer = start_relay_writer(io, socket, tls);
        }
        if (on_connected) on_connected(true);
        start_receive_thread(io, socket, tls, ReceiveContext{on_message, on_connected, username}, generation);
        resume_queue_after_connect();
        resume_pending_after_connect();
    } catch (const std::exception& e) {
        std::cerr << texts::relay::CLIENT_ERROR << e.what() << "\n";
        release_socket(socket);  // a failed attempt leaves no half-open socket for writers to retry on
        emit(on_message, texts::relay::FAILED_TO_CONNECT);
        if (on_connected) on_connected(false);
    }
}

bool relay_connection_open() {
    MutexLock lock(g_socket_mutex);
    return g_client_socket && g_client_socket->is_open();
}

void set_peer_session_offline(const std::string& peer) {
    {
        MutexLock lock(chat_mutex);
        for (ChatSession& session : sessions) {
            if (session.peer != peer) continue;
            session.online = false;
            break;
        }
    }
    set_encryption_ready(peer, false);
    forget_key_line(peer);
}

// [SECTION] Receive loop

namespace {

void end_through_error(const ReceiveContext& context, const std::string& error) {
    std::cerr << texts::relay::CLIENT_RECEIVE_ERROR << error << "\n";
    emit(context.on_message, texts::relay::DISCONNECTED_FROM_RELAY);
    if (context.on_connected) context.on_connected(false);
    notify_file_transfers_connection_ended();
}

void receive_loop(std::shared_ptr<asio::io_context> io, std::shared_ptr<asio::ip::tcp::socket> socket,
                  std::shared_ptr<RelayTlsSession> tls, ReceiveContext context, unsigned long generation) {
    LineReader reader;
    reader.max_line = MAX_RECEIVED_LINE;
    std::vector<char> chunk(64 * 1024);
    std::vector<ReceivedLine> ready;
    std::size_t next = 0;
    std::string error;
    bool failed = false;

    while (!shutdown_requested) {
        if (next == ready.size()) {
            // Everything read so far is handled: what the queue delivered is saved, shown and acknowledged
            // once per read, not once per message.
            flush_queue_batch(context.on_message);
            ready.clear();
            next = 0;
            std::size_t count = 0;
            if (tls) {
                count = relay_tls_read(*tls, chunk.data(), chunk.size(), error);
                if (count == 0) {
                    failed = true;
                    break;
                }
            } else {
                asio::error_code ec;
                count = socket->read_some(asio::buffer(chunk), ec);
                if (ec) {
                    failed = true;
                    error = ec.message();
                    break;
                }
            }
            feed_line_reader(reader, chunk.data(), count, ready);
            continue;
        }
        ReceivedLine line = std::move(ready[next++]);
        if (line.overlong) {
            emit(context.on_message, texts::relay::UNKNOWN_MESSAGE_FORMAT);
            continue;
        }
        LineResult result = LineResult::Continue;
        try {
            result = handle_relay_line(line.text, context, error);
        } catch (const std::exception& e) {
            result = LineResult::Failed;
            error = e.what();
        }
        if (result == LineResult::EndLoop) break;
        if (result == LineResult::Failed) {
            failed = true;
            break;
        }
    }

    // A thread whose connection was already replaced by a newer start_client must neither report nor end
    // the newer session; the test and the flag are made together under the lock start_client also takes.
    bool stale = false;
    {
        MutexLock lock(g_socket_mutex);
        stale = generation != connection_generation;
        if (failed && !stale) shutdown_requested = true;
    }
    if (failed && !stale) end_through_error(context, error);
    release_socket(socket);
    // The descriptor closes with the last reference, which may be the writer thread's: closing it here
    // could let a new descriptor take its number while the writer still sends on it. The socket goes
    // before its I/O context.
    tls.reset();
    socket.reset();
    io.reset();
}

// [SECTION] Line dispatch

void beep_if_enabled() {
    if (message_beep_enabled && message_beep_listener) message_beep_listener();
}

}  // namespace

std::string show_peer_text(const std::string& sender, const std::string& text, const MessageCallback& on_message) {
    std::string line = make_chat_display_line(current_time(), sender, text);
    {
        // Filed and queued for the log under one hold of the lock, so the log keeps the order lines were shown.
        MutexLock lock(chat_mutex);
        add_message_to_session_locked(sender, line);
        if (save_logs_enabled && has_log_key && !loading_logs) queue_chat_log_line(sender, line);
    }
    // A peer's words never become a notification, whatever they say: on_message raises any line holding
    // "[SYSTEM]:" as one, so such a line is only filed (and shown in the conversation, under its sender).
    if (line.find(texts::store::SYSTEM_MARKER) == std::string::npos) emit(on_message, line);
    beep_if_enabled();
    if (incoming_message_listener) incoming_message_listener(sender, text, false);
    return line;
}

namespace {

void handle_sealed_chat(const std::string& sender, const std::string& text, const ReceiveContext& context) {
    if (!was_key_sent(sender)) {
        std::string announce = make_key_announce_line(context.own_name, own_public_key_base64());
        if (write_relay_line(announce)) {
            notify_user(texts::relay::resent_public_key(sender));
            mark_key_sent(sender);
        } else {
            notify_user(texts::relay::failed_to_resend_key(sender));
        }
    }
    show_peer_text(sender, text, context.on_message);
}

// The sealed "/resend " + count, from a peer that could not read what was sent under its previous key.
bool parse_resend_request(const std::string& plaintext, std::size_t& count) {
    static const std::string prefix = "/resend ";
    if (plaintext.compare(0, prefix.size(), prefix) != 0 || plaintext.size() == prefix.size() ||
        plaintext.size() > prefix.size() + 3)
        return false;
    count = 0;
    for (std::size_t i = prefix.size(); i < plaintext.size(); ++i) {
        if (plaintext[i] < '0' || plaintext[i] > '9') return false;
        count = count * 10 + static_cast<std::size_t>(plaintext[i] - '0');
    }
    return count > 0;
}

void handle_plaintext(const std::string& sender, const std::string& plaintext, const ReceiveContext& context) {
    Plaintext parsed = classify_plaintext(plaintext);
    const FileTransferListener* transfers = file_transfer_listener();
    switch (parsed.kind) {
        case PlaintextKind::FileChunk:
            if (transfers && transfers->file_chunk) transfers->file_chunk(plaintext, sender);
            return;
        case PlaintextKind::FileOffer: {
            if (transfers && transfers->file_offer) transfers->file_offer(plaintext, sender);
            const std::size_t bar = plaintext.find('|');  // "FILE_OFFER:" + name + "|" + size + "|" + type
            if (incoming_message_listener)
                incoming_message_listener(sender, plaintext.substr(11, bar == std::string::npos ? bar : bar - 11), true);
            return;
        }
        case PlaintextKind::FileAccept:
            if (transfers && transfers->file_accept) transfers->file_accept(parsed.file_name, sender);
            return;
        case PlaintextKind::FileDeclined:
            if (transfers && transfers->file_declined) transfers->file_declined(parsed.file_name, sender);
            return;
        case PlaintextKind::FileAccepted: return;  // follows "FILE_ACCEPT:", which started the upload
        case PlaintextKind::FileSaved:
        case PlaintextKind::FileNotSaved:
            // A client from before the announcement knows no such text and shows it as chat.
            if (!capability_announcement_enabled) return handle_sealed_chat(sender, plaintext, context);
            if (transfers && transfers->delivery_report)
                transfers->delivery_report(parsed.file_name, sender, parsed.kind == PlaintextKind::FileSaved);
            return;
        case PlaintextKind::Disconnect:
            // The session goes before the notice shows: a text typed the moment it shows must offer a new key,
            // not go sealed under the key the peer has just dropped.
            set_peer_session_offline(sender);
            add_message_to_session(sender, texts::relay::peer_disconnected(sender));
            return;
        case PlaintextKind::Chat: {
            std::size_t count = 0;
            if (capability_announcement_enabled && plaintext.rfind(IDENTITY_PROOF_PREFIX, 0) == 0) {
                handle_identity_proof(sender, plaintext);
                return;
            }
            if (capability_announcement_enabled && parse_resend_request(plaintext, count)) {
                resend_to(sender, std::min(count, RESEND_MAX));
                return;
            }
            handle_sealed_chat(sender, plaintext, context);
            return;
        }
    }
}

void handle_routed(const std::string& sender, const std::string& payload, const ReceiveContext& context) {
    switch (classify_payload(payload)) {
        case PayloadKind::Typing: emit(context.on_message, texts::store::typing_marker(sender)); return;
        case PayloadKind::PlainText:
            // Only a sealed payload can come from the peer: words in the clear were written by the relay or
            // by someone on its path, so they are never shown or logged as the peer's.
            add_message_to_session(sender, texts::relay::unsealed_dropped(sender));
            return;
        case PayloadKind::Sealed: {
            if (!has_peer_key(sender)) {
                // This client restarted (or never had a session): the sender sealed for a key we no longer
                // hold. Offering ours makes the sender renew the session; the count lets it send again.
                note_unreadable(sender);
                return;
            }
            bool key_mismatch = false;
            std::optional<std::string> plaintext = open_payload(sender, payload, [&](const std::string& why) {
                key_mismatch = why == texts::relay::DECRYPTION_FAILED;
                emit(context.on_message, why);
            });
            if (plaintext) handle_plaintext(sender, *plaintext, context);
            else if (key_mismatch) note_unreadable(sender);  // well-formed, but sealed for another key of ours
            return;
        }
    }
}

// A line a blocked user sent that still came (in flight when the block was made, or an older relay): typing,
// routed payloads (chat, file offers) and capability lists are dropped here; signed keys in accept_peer_key.
bool from_blocked_user(const RelayLine& parsed) {
    switch (parsed.kind) {
        case RelayLineKind::TypingTo:
        case RelayLineKind::TypingFrom:
        case RelayLineKind::Capabilities:
        case RelayLineKind::Routed: return is_blocked_user(parsed.name);
        default: return false;
    }
}

}  // namespace

LineResult handle_relay_line(const std::string& raw_line, const ReceiveContext& context, std::string& error) {
    std::string line = clean_received_line(raw_line);
    if (line.empty()) return LineResult::Continue;
    if (handle_queue_relay_line(line)) return LineResult::Continue;
    flush_queue_batch(context.on_message);  // what the queue delivered shows before what came after it
    RelayLine parsed = parse_relay_line(line);
    if (from_blocked_user(parsed)) return LineResult::Continue;
    switch (parsed.kind) {
        case RelayLineKind::PeerDisconnected:
            shutdown_requested = true;
            notify_user(texts::relay::RECEIVER_DISCONNECTED);
            notify_user(texts::relay::PLEASE_RECONNECT);
            return LineResult::Continue;
        case RelayLineKind::TypingTo:
        case RelayLineKind::TypingFrom: emit(context.on_message, texts::store::typing_marker(parsed.name)); break;
        case RelayLineKind::Ping:
        case RelayLineKind::UnsignedKey: break;
        case RelayLineKind::PeerLeft:
            emit(context.on_message, texts::relay::PEER_HAS_DISCONNECTED);
            return LineResult::EndLoop;
        case RelayLineKind::SignedKey:
            if (!accept_peer_key(parsed.payload, context.on_message, error)) return LineResult::Failed;
            break;
        case RelayLineKind::SystemNotice:
            handle_relay_notice(line, context.on_message);
            if (const FileTransferListener* transfers = file_transfer_listener(); transfers && transfers->relay_notice)
                transfers->relay_notice(line);
            break;
        case RelayLineKind::Capabilities:
            if (capability_announcement_enabled) hold_peer_capabilities(parsed.name, parsed.payload);
            break;
        case RelayLineKind::Spelling:
            if (capability_announcement_enabled) adopt_spelling(parsed.name, parsed.payload);
            break;
        case RelayLineKind::Routed: handle_routed(parsed.name, parsed.payload, context); break;
        case RelayLineKind::UnknownFormat: emit(context.on_message, texts::relay::UNKNOWN_MESSAGE_FORMAT); break;
    }
    return LineResult::Continue;
}

// [SECTION] Helpers

void shut_down_and_release_locked(bool flush) {
    const bool writer_flushes = flush && g_relay_writer;
    stop_relay_writer(g_relay_writer, flush);
    g_relay_writer.reset();
    if (!g_client_socket) return;
    asio::error_code ignored;
    if (g_client_socket->is_open())
        g_client_socket->shutdown(writer_flushes ? asio::ip::tcp::socket::shutdown_receive
                                                 : asio::ip::tcp::socket::shutdown_both,
                                  ignored);
    g_client_socket.reset();
}

bool write_relay_line(const std::string& line, std::string* error) {
    if (queue_relay_line(line, OutgoingKind::Ordered)) return true;
    if (error) *error = "not connected";
    return false;
}

void notify_user(const std::string& line) {
    append_message(line);
    if (relay_notice_observer) relay_notice_observer(line);
}

void notify_in_conversation(const std::string& peer, const std::string& line) {
    add_message_to_session(peer, line);
    notify_user(line);
}
