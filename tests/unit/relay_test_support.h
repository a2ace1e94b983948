// tests/unit/relay_test_support.h — shared set-up for the relay client tests: a clean client, a test-made
// relay signing key, a second party's key pair, and capture of what the user is told.
#pragma once
#include <sodium.h>

#include <mutex>
#include <string>
#include <vector>

#include "relay/connection.h"
#include "relay/capabilities.h"
#include "relay/conversation.h"
#include "relay/identity.h"
#include "relay/keys.h"
#include "relay/pending.h"
#include "protocol/lines.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "transfer/registry.h"

namespace relay_test {

// Lines passed to on_message and to the relay's append_message calls, in order.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

inline Captured& captured() {
    static Captured instance;
    return instance;
}

// Another party: a crypto_box key pair of its own.
struct Party {
    unsigned char public_key[crypto_box_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_box_SECRETKEYBYTES];
    Party() { crypto_box_keypair(public_key, secret_key); }
    std::string public_base64() const { return to_base64(public_key, sizeof public_key); }
};

// The relay's signing key as the test makes it; its public half is installed as relay_public_sign_key.
struct TestRelaySigner {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    TestRelaySigner() { crypto_sign_keypair(public_key, secret_key); }
    void install() const {
        MutexLock lock(key_tables_mutex);
        std::copy(public_key, public_key + sizeof public_key, relay_public_sign_key);
    }
    // base64 of the combined signed message, the text after "KEYEX_SIG:".
    std::string sign(const std::string& message) const {
        std::vector<unsigned char> signed_message(message.size() + crypto_sign_BYTES);
        unsigned long long length = 0;
        crypto_sign(signed_message.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                    message.size(), secret_key);
        return to_base64(signed_message.data(), static_cast<std::size_t>(length));
    }
};

// Seals text from `from` to the owner of `to_public` exactly as a peer client would.
inline std::string seal_from(const Party& from, const unsigned char* to_public, const std::string& text) {
    unsigned char nonce[crypto_box_NONCEBYTES];
    randombytes_buf(nonce, sizeof nonce);
    std::vector<unsigned char> cipher(text.size() + crypto_box_MACBYTES);
    if (crypto_box_easy(cipher.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce,
                        to_public, from.secret_key) != 0)
        return "";
    return to_base64(nonce, sizeof nonce) + "::" + to_base64(cipher.data(), cipher.size());
}

// Opens a payload sealed for `to` by the owner of `from_public`; empty on failure.
inline std::string open_as(const Party& to, const unsigned char* from_public, const std::string& payload) {
    std::string nonce_text, cipher_text;
    if (!split_sealed_payload(payload, nonce_text, cipher_text)) return "";
    unsigned char nonce[crypto_box_NONCEBYTES];
    std::vector<unsigned char> cipher(cipher_text.size());
    std::size_t nonce_length = 0, cipher_length = 0;
    if (!from_base64(nonce_text, nonce, sizeof nonce, nonce_length)) return "";
    if (!from_base64(cipher_text, cipher.data(), cipher.size(), cipher_length)) return "";
    if (cipher_length < crypto_box_MACBYTES) return "";
    std::vector<unsigned char> plain(cipher_length - crypto_box_MACBYTES + 1);
    if (crypto_box_open_easy(plain.data(), cipher.data(), cipher_length, nonce, from_public, to.secret_key) != 0)
        return "";
    return std::string(reinterpret_cast<const char*>(plain.data()), cipher_length - crypto_box_MACBYTES);
}

// Every part of the client the relay tests touch, as at start-up, through each part's own reset().
inline void reset_client_parts() {
    chat_store.reset();
    notification_state.reset();
    key_tables.reset();
    conversation_state.reset();
    pending_texts.reset();
    peer_capabilities.reset();
    identity_state.reset();
    relay_connection.reset();
    relay_options.reset();
}

// A clean client that logged in (a fresh own key pair, file transfers handled as in the program) and whose
// reports to the user are captured.
inline void start_clean_client() {
    if (sodium_init() < 0) abort();
    reset_client_parts();
    message_beep_enabled = false;
    install_file_transfer_listener();  // the receive loop hands file payloads on, as in the program
    make_own_key_pair();
    captured().clear();
    relay_notice_observer = [](const std::string& line) { captured().add(line); };
}

inline ReceiveContext capturing_context(const std::string& own_name = "bob") {
    return ReceiveContext{[](const std::string& line) { captured().add(line); }, nullptr, own_name};
}

inline std::vector<std::string> messages_of(const std::string& peer) {
    MutexLock lock(chat_mutex);
    for (const ChatSession& s : sessions)
        if (s.peer == peer) return s.messages;
    return {};
}

}  // namespace relay_test
