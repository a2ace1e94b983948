// relay/outgoing.cpp — send_message_to_peer, send_typing_signal, close_client_connection.
#include "relay/outgoing.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "relay/connection.h"
#include "relay/keys.h"
#include "relay/lines.h"
#include "relay/transfer_hooks.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"

namespace {

constexpr int SEND_ATTEMPTS = 3;
constexpr std::chrono::milliseconds SEND_RETRY_WAIT{200};

// Only the typing notice travels unsealed. Key offers are written by offer_own_key itself and never pass
// through here, so a text beginning "KEYEX" can only be something the user typed: it is sealed like any
// other chat text rather than sent to the relay in the clear.
bool is_control_text(const std::string& text) { return text == "/typing"; }

// Writes the sealed line with up to SEND_ATTEMPTS attempts; the caller holds g_socket_mutex.
bool write_with_retries(asio::ip::tcp::socket& socket, const std::string& line) {
    for (int attempt = 1; attempt <= SEND_ATTEMPTS; ++attempt) {
        std::string error;
        if (write_line_to_socket(socket, line, error)) return true;
        std::cerr << "[CLIENT] Send attempt " << attempt << " failed: " << error << "\n";
        std::this_thread::sleep_for(SEND_RETRY_WAIT);
    }
    return false;
}

}  // namespace

void send_message_to_peer(const std::string& text, const std::string& peer) {
    if (peer.empty()) {
        notify_user("[SYSTEM]: No active chat peer selected \xE2\x80\x94 cannot send.");
        return;
    }
    if (!is_encryption_ready(peer)) {
        offer_own_key(peer);
        return;
    }
    if (shutdown_requested) {
        notify_user("[SYSTEM]: Cannot send \xE2\x80\x94 connection closed.");
        return;
    }

    std::lock_guard<std::mutex> lock(g_socket_mutex);
    std::shared_ptr<asio::ip::tcp::socket> socket = g_client_socket;
    if (!socket || !socket->is_open()) {
        notify_user("[SYSTEM]: Failed to send \xE2\x80\x94 not connected.");
        return;
    }
    if (is_control_text(text)) {
        std::string error;
        if (!write_line_to_socket(*socket, make_routed_line(peer, text), error))
            notify_user("[SYSTEM]: Failed to send control message to " + peer + ".");
        return;
    }
    if (!is_encryption_ready(peer)) {
        notify_user("[SYSTEM]: Cannot send message \xE2\x80\x94 encryption not ready for " + peer + ".");
        return;
    }
    std::optional<std::string> payload = seal_payload(peer, text);
    if (!payload) {
        notify_user("[SYSTEM]: Encryption for " + peer + ".");
        return;
    }
    std::string line = make_routed_line(peer, *payload);

    if (text == "/disconnect" || text == "/disconnect\n") {
        // After it the socket is done with: a later send finds no open socket, exactly as with a closed one.
        std::string error;
        if (write_line_to_socket(*socket, line, error)) shut_down_and_release_locked();
        return;
    }
    if (write_with_retries(*socket, line)) return;  // the own line was logged when the chat screen showed it
    notify_user("[SYSTEM]: Failed to deliver message after 3 attempts.");
    shutdown_requested = true;
}

void send_typing_signal() {
    std::string peer;
    {
        std::lock_guard<std::recursive_mutex> lock(chat_mutex);
        peer = active_chat_peer;
    }
    if (peer.empty()) return;
    std::lock_guard<std::mutex> lock(g_socket_mutex);
    if (!g_client_socket || !g_client_socket->is_open()) return;
    std::string ignored;
    write_line_to_socket(*g_client_socket, make_typing_line(peer), ignored);
}

void close_client_connection() {
    {
        std::lock_guard<std::mutex> lock(g_socket_mutex);
        if (g_client_socket && g_client_socket->is_open()) shutdown_requested = true;
        shut_down_and_release_locked();  // errors (the relay already gone) change nothing
        if (g_io_context) {
            g_io_context->stop();
            g_io_context.reset();
        }
    }
    reset_file_transfer_state();
}
