// relay/keys.cpp — own key pair, peer key tables, relay-signed key exchange, sealing and opening.
//
// Lock discipline: key_tables_mutex is never held while taking chat_mutex or g_socket_mutex, so it
// can be taken under either of them.
#include "relay/keys.h"

#include <iostream>
#include <vector>

#include "relay/blocklist.h"
#include "relay/capabilities.h"
#include "relay/connection.h"
#include "relay/conversation.h"
#include "protocol/lines.h"
#include "protocol/text.h"
#include "relay/texts.h"
#include "store/sessions.h"

// [SECTION] Globals

KeyTables key_tables;
Mutex& key_tables_mutex = key_tables.mutex;
unsigned char (&my_public_key)[crypto_box_PUBLICKEYBYTES] = key_tables.data.my_public_key;
unsigned char (&my_private_key)[crypto_box_SECRETKEYBYTES] = key_tables.data.my_private_key;
unsigned char (&relay_public_sign_key)[crypto_sign_PUBLICKEYBYTES] = key_tables.data.relay_public_sign_key;
std::map<std::string, PublicKey>& peer_public_keys = key_tables.data.peer_public_keys;
std::map<std::string, bool>& encryption_ready_for = key_tables.data.encryption_ready_for;
std::map<std::string, bool>& key_sent_for = key_tables.data.key_sent_for;

namespace {

constexpr std::size_t KEYEX_FROM_LENGTH = 11;  // "KEYEX_FROM:"

std::map<std::string, std::vector<PublicKey>>& replaced_peer_keys GUARDED_BY(key_tables_mutex) =
    key_tables.data.replaced_peer_keys;
std::map<std::string, std::chrono::steady_clock::time_point>& last_key_line_for GUARDED_BY(key_tables_mutex) =
    key_tables.data.last_key_line_for;
// The X25519 agreement costs ~40 µs, sealing 200 bytes with it done ~1 µs, so each peer's shared key is
// computed once (crypto_box_beforenm; the ciphertext is the same as crypto_box_easy's).
std::map<std::string, KeyTables::SharedKey>& shared_keys GUARDED_BY(key_tables_mutex) = key_tables.data.shared_keys;

void wipe_shared_keys() REQUIRES(key_tables_mutex) {
    for (auto& entry : shared_keys) sodium_memzero(entry.second.key, sizeof entry.second.key);
    shared_keys.clear();
}

// Copies the shared key for the peer into `out` (the caller wipes it). False when the peer has no stored key
// or the agreement fails (a low-order peer key).
bool shared_key_for(const std::string& peer, unsigned char* out) REQUIRES(key_tables_mutex) {
    auto stored = peer_public_keys.find(peer);
    if (stored == peer_public_keys.end()) return false;
    PublicKey own;
    std::copy(std::begin(my_public_key), std::end(my_public_key), own.begin());
    KeyTables::SharedKey& cached = shared_keys[peer];
    if (cached.peer_key != stored->second || cached.own_key != own || sodium_is_zero(cached.key, sizeof cached.key)) {
        sodium_memzero(cached.key, sizeof cached.key);
        if (crypto_box_beforenm(cached.key, stored->second.data(), my_private_key) != 0) {
            shared_keys.erase(peer);
            return false;
        }
        cached.peer_key = stored->second;
        cached.own_key = own;
    }
    std::copy(cached.key, cached.key + sizeof cached.key, out);
    return true;
}

void emit(const MessageCallback& on_message, const std::string& line) {
    if (on_message) on_message(line);
}

bool flag_of(const std::map<std::string, bool>& table, const std::string& peer) {
    auto it = table.find(peer);
    return it != table.end() && it->second;
}

}  // namespace

// [SECTION] Keys and tables

void KeyTables::reset() {
    MutexLock lock(mutex);
    for (auto& entry : data.shared_keys) sodium_memzero(entry.second.key, sizeof entry.second.key);
    sodium_memzero(data.my_private_key, sizeof data.my_private_key);
    data = Data{};
}

PublicKey own_public_key() {
    MutexLock lock(key_tables_mutex);
    PublicKey key;
    std::copy(std::begin(my_public_key), std::end(my_public_key), key.begin());
    return key;
}

std::string own_public_key_base64() {
    const PublicKey key = own_public_key();
    return to_base64(key.data(), key.size());
}

void make_own_key_pair() {
    MutexLock lock(key_tables_mutex);
    wipe_shared_keys();
    sodium_memzero(my_private_key, sizeof my_private_key);
    crypto_box_keypair(my_public_key, my_private_key);
    // Peers hold the old public key: no session survives a new pair. The next text to each waits and
    // offers the new key, which the peer takes as a renewal.
    for (auto& entry : encryption_ready_for) entry.second = false;
    last_key_line_for.clear();
}

void wipe_key_material() {
    MutexLock lock(key_tables_mutex);
    wipe_shared_keys();
    sodium_memzero(my_private_key, sizeof my_private_key);
    sodium_memzero(my_public_key, sizeof my_public_key);
    for (auto& entry : peer_public_keys) sodium_memzero(entry.second.data(), entry.second.size());
}

bool is_encryption_ready(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    return flag_of(encryption_ready_for, peer);
}

void set_encryption_ready(const std::string& peer, bool ready) {
    MutexLock lock(key_tables_mutex);
    encryption_ready_for[peer] = ready;
}

bool was_key_sent(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    return flag_of(key_sent_for, peer);
}

void mark_key_sent(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    key_sent_for[peer] = true;
}

bool has_peer_key(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    return peer_public_keys.count(peer) > 0;
}

std::optional<PublicKey> held_peer_key(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    auto it = peer_public_keys.find(peer);
    if (it == peer_public_keys.end()) return std::nullopt;
    return it->second;
}

bool key_line_sent_recently(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    auto it = last_key_line_for.find(peer);
    return it != last_key_line_for.end() && std::chrono::steady_clock::now() - it->second < KEY_LINE_GAP;
}

void note_key_line_sent(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    last_key_line_for[peer] = std::chrono::steady_clock::now();
}

void forget_session_with(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    encryption_ready_for[peer] = false;
    key_sent_for[peer] = false;
    last_key_line_for.erase(peer);
}

void forget_key_line(const std::string& peer) {
    MutexLock lock(key_tables_mutex);
    last_key_line_for.erase(peer);
}

void rename_key_entries(const std::string& from, const std::string& to) {
    MutexLock lock(key_tables_mutex);
    auto move_entry = [&](auto& table) {
        auto it = table.find(from);
        if (it == table.end()) return;
        if (!table.count(to)) table.emplace(to, it->second);
        table.erase(it);
    };
    move_entry(peer_public_keys);
    move_entry(encryption_ready_for);
    move_entry(key_sent_for);
    move_entry(replaced_peer_keys);
    move_entry(last_key_line_for);
    auto shared = shared_keys.find(from);
    if (shared != shared_keys.end()) {
        sodium_memzero(shared->second.key, sizeof shared->second.key);
        shared_keys.erase(shared);
    }
}

KeyDecision decide_peer_key(bool ready, const std::optional<PublicKey>& held, const std::vector<PublicKey>& replaced,
                            const PublicKey& offered) {
    for (const PublicKey& old : replaced)
        if (sodium_memcmp(old.data(), offered.data(), offered.size()) == 0) return KeyDecision::Replayed;
    if (held && sodium_memcmp(held->data(), offered.data(), offered.size()) == 0)
        return ready ? KeyDecision::Same : KeyDecision::Take;
    return held && ready ? KeyDecision::Renew : KeyDecision::Take;
}

// [SECTION] Key exchange

void offer_own_key(const std::string& peer, bool announce) {
    if (!write_relay_line(make_key_offer_line(peer, own_public_key_base64()))) {
        if (announce) notify_user(texts::relay::failed_to_send_key(peer));
        return;
    }
    if (announce) notify_user(texts::relay::sent_public_key(peer));
    mark_key_sent(peer);
    note_key_line_sent(peer);
}

bool accept_peer_key(const std::string& signed_text, const MessageCallback& on_message, std::string& write_error) {
    std::vector<unsigned char> signed_message(MAX_SIGNED_MESSAGE);
    std::size_t signed_length = 0;
    if (!from_base64(signed_text, signed_message.data(), signed_message.size(), signed_length)) {
        emit(on_message, texts::relay::SIGNED_KEY_UNDECODABLE);
        return true;
    }

    unsigned char relay_key[crypto_sign_PUBLICKEYBYTES];
    {
        MutexLock lock(key_tables_mutex);
        std::copy(std::begin(relay_public_sign_key), std::end(relay_public_sign_key), relay_key);
    }
    std::vector<unsigned char> opened(MAX_SIGNED_MESSAGE);
    unsigned long long opened_length = 0;
    if (crypto_sign_open(opened.data(), &opened_length, signed_message.data(), signed_length, relay_key) != 0) {
        emit(on_message, texts::relay::INVALID_SIGNATURE);
        return true;
    }

    std::string message(reinterpret_cast<const char*>(opened.data()), static_cast<std::size_t>(opened_length));
    if (message.compare(0, KEYEX_FROM_LENGTH, "KEYEX_FROM:") != 0) {
        notify_user(texts::relay::UNEXPECTED_SIGNED_PAYLOAD);
        return true;
    }
    std::size_t bar = message.find('|');
    if (bar == std::string::npos || bar == KEYEX_FROM_LENGTH) return true;
    std::string sender = message.substr(KEYEX_FROM_LENGTH, bar - KEYEX_FROM_LENGTH);
    std::string key_text = message.substr(bar + 1);
    // A name that would break the line it is written into (a line feed, a NUL) is never taken from a signed message.
    if (has_control_byte(sender)) return true;
    if (is_blocked_user(sender)) return true;  // no session with a blocked user, whatever the relay passes on

    // The relay signs under the account's own spelling: a conversation opened under another one joins it.
    adopt_spellings_of(sender);

    PublicKey key{};
    std::size_t key_length = 0;
    unsigned char decoded[crypto_box_PUBLICKEYBYTES + 1];
    const bool key_ok = from_base64(key_text, decoded, sizeof decoded, key_length) && key_length == key.size();
    if (key_ok) std::copy(decoded, decoded + key.size(), key.begin());

    KeyDecision decision = KeyDecision::Take;
    bool reply_needed = false;
    {
        MutexLock lock(key_tables_mutex);
        auto held_it = peer_public_keys.find(sender);
        std::optional<PublicKey> held;
        if (held_it != peer_public_keys.end()) held = held_it->second;
        const bool ready = flag_of(encryption_ready_for, sender);
        if (!key_ok) {
            // A session that is up keeps its key; otherwise the peer stays not ready (reported below).
            if (ready) return true;
        } else {
            decision = decide_peer_key(ready, held, replaced_peer_keys[sender], key);
            if (decision == KeyDecision::Replayed) {
                std::cerr << texts::relay::refused_replaced_key(sender) << "\n";
                return true;
            }
        }
        if (key_ok && decision != KeyDecision::Same) {
            if (held && *held != key) replaced_peer_keys[sender].push_back(*held);
            peer_public_keys[sender] = key;
        }
        encryption_ready_for[sender] = key_ok;
        // Answer unless a key line of ours went to this peer a moment ago (then this key crossed it or
        // answers it); a renewed peer has lost ours, so it always gets it.
        auto last = last_key_line_for.find(sender);
        const bool recent =
            last != last_key_line_for.end() && std::chrono::steady_clock::now() - last->second < KEY_LINE_GAP;
        reply_needed = key_ok && (decision == KeyDecision::Renew || !recent);
    }
    settle_peer_capabilities(sender);
    if (!key_ok) {
        notify_user(texts::relay::invalid_public_key(sender));
        return true;
    }
    if (reply_needed) {
        if (!write_relay_line(make_key_offer_line(sender, own_public_key_base64()), &write_error)) return false;
        mark_key_sent(sender);
        note_key_line_sent(sender);
    }
    if (decision == KeyDecision::Same) return true;

    if (decision == KeyDecision::Take) {
        // The conversation keeps the news in its own words; the overlay shows it too.
        emit(on_message, texts::relay::session_established(sender));
        add_message_to_session(sender, texts::relay::session_established(sender));
    }
    on_session_ready(sender, decision == KeyDecision::Renew);
    return true;
}

// [SECTION] Sealing and opening

std::optional<std::string> seal_payload(const std::string& peer, const std::string& plaintext) {
    unsigned char shared[crypto_box_BEFORENMBYTES];
    {
        MutexLock lock(key_tables_mutex);
        if (!shared_key_for(peer, shared)) return std::nullopt;
    }
    unsigned char nonce[crypto_box_NONCEBYTES];
    randombytes_buf(nonce, sizeof nonce);
    std::vector<unsigned char> cipher(plaintext.size() + crypto_box_MACBYTES);
    const auto* message = reinterpret_cast<const unsigned char*>(plaintext.data());
    int rc = crypto_box_easy_afternm(cipher.data(), message, plaintext.size(), nonce, shared);
    sodium_memzero(shared, sizeof shared);
    if (rc != 0) return std::nullopt;
    return to_base64(nonce, sizeof nonce) + "::" + to_base64(cipher.data(), cipher.size());
}

std::optional<std::string> open_payload(const std::string& sender, const std::string& payload,
                                        const MessageCallback& on_message) {
    std::string nonce_text, cipher_text;
    if (!split_sealed_payload(payload, nonce_text, cipher_text)) {
        emit(on_message, texts::relay::DECRYPTION_BASE64_ERROR);
        return std::nullopt;
    }
    unsigned char nonce[crypto_box_NONCEBYTES] = {};
    std::vector<unsigned char> cipher(MAX_CIPHERTEXT);
    std::size_t nonce_length = 0, cipher_length = 0;
    // Both cross the relay in the clear, so the table decoder may read them; a file's chunks spent half
    // their receiving time here with the constant-time one.
    if (!from_base64_fast(nonce_text, nonce, sizeof nonce, nonce_length) ||
        !from_base64_fast(cipher_text, cipher.data(), cipher.size(), cipher_length)) {
        emit(on_message, texts::relay::DECRYPTION_BASE64_ERROR);
        return std::nullopt;
    }

    unsigned char shared[crypto_box_BEFORENMBYTES];
    bool has_key = false, agreed = false;
    {
        MutexLock lock(key_tables_mutex);
        has_key = peer_public_keys.count(sender) > 0;
        agreed = has_key && shared_key_for(sender, shared);
    }
    if (!has_key) {
        emit(on_message, texts::relay::no_key_for_peer(sender));
        return std::nullopt;
    }

    // A short nonce or a ciphertext without room for its tag can never open.
    std::size_t plain_length = cipher_length >= crypto_box_MACBYTES ? cipher_length - crypto_box_MACBYTES : 0;
    std::vector<unsigned char> plain(plain_length + 1);
    bool opened = agreed && nonce_length == sizeof nonce && cipher_length >= crypto_box_MACBYTES &&
                  crypto_box_open_easy_afternm(plain.data(), cipher.data(), cipher_length, nonce, shared) == 0;
    sodium_memzero(shared, sizeof shared);
    if (!opened) {
        emit(on_message, texts::relay::DECRYPTION_FAILED);
        return std::nullopt;
    }
    set_encryption_ready(sender, true);
    return std::string(reinterpret_cast<const char*>(plain.data()), plain_length);
}
