// relay/keys.h — the own key pair, the peer key tables, the relay-signed key exchange, sealing and opening
// of payloads (with protocol/base64.h, which every line builder uses).
//
// All cryptography is libsodium's (crypto_box: X25519 + XSalsa20-Poly1305; crypto_sign_open: Ed25519).
// libsodium must be initialised before any of this runs. Nothing here is ever written to disk or printed.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <vector>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <sodium.h>

#include "store/sessions.h"
#include "protocol/base64.h"  // to_base64, from_base64: every caller of the keys uses them

// The receive loop's message callback; an empty one means "skip every call".
using MessageCallback = std::function<void(const std::string&)>;

using PublicKey = std::array<unsigned char, crypto_box_PUBLICKEYBYTES>;

// [SECTION] Keys and tables

extern unsigned char my_public_key[crypto_box_PUBLICKEYBYTES];   // log-in (main thread) writes before any connection
extern unsigned char my_private_key[crypto_box_SECRETKEYBYTES];  // the secret half; wiped when replaced
extern unsigned char relay_public_sign_key[crypto_sign_PUBLICKEYBYTES];  // key_tables_mutex; start_client fills it

extern std::map<std::string, PublicKey> peer_public_keys;  // key_tables_mutex; written only by accept_peer_key
extern std::map<std::string, bool> encryption_ready_for;   // key_tables_mutex; missing = false
extern std::map<std::string, bool> key_sent_for;           // key_tables_mutex; never reset in a run
extern std::mutex key_tables_mutex;  // the one lock over the three tables (and the relay signing key)

// Makes a fresh own key pair (log-in). The previous secret key is wiped first, and every peer is marked not
// ready (they hold the old public key), so the next text to each offers the new one.
void make_own_key_pair();
// Wipes the own key pair, every peer key and every per-peer shared key (shutdown).
void wipe_key_material();

// Table queries and updates, each under key_tables_mutex.
bool is_encryption_ready(const std::string& peer);
void set_encryption_ready(const std::string& peer, bool ready);
bool was_key_sent(const std::string& peer);
void mark_key_sent(const std::string& peer);

// A key replaced for a peer in this run, never taken again for it (a replayed signed key).
bool has_peer_key(const std::string& peer);
std::optional<PublicKey> held_peer_key(const std::string& peer);

// Own key lines (offers, replies) are written at most once per KEY_LINE_GAP per peer unless a peer's key
// is renewed: two offers that cross, or an offer and its answer, end there instead of bouncing.
constexpr std::chrono::seconds KEY_LINE_GAP{3};
bool key_line_sent_recently(const std::string& peer);
void note_key_line_sent(const std::string& peer);
// The relay said the peer is not connected: no session, no key of ours with it, offer again at once.
void forget_session_with(const std::string& peer);
// The peer said goodbye: the next text to it offers the key at once.
void forget_key_line(const std::string& peer);
// Forgets the replaced keys and key-line times of every peer (a clean slate for tests).
void forget_key_history();
// Moves the peer's key entries to its account spelling (entries already under `to` win).
void rename_key_entries(const std::string& from, const std::string& to);

// [SECTION] Key renewal

// What a relay-signed key from a peer does, given what is held for it.
enum class KeyDecision {
    Take,      // no session with the peer: store it and start one
    Renew,     // a session is up with another key: the peer restarted or signed in again; replace it
    Same,      // the key of the session that is up: nothing changes
    Replayed,  // a key once replaced for this peer: refused for the rest of the run
};
KeyDecision decide_peer_key(bool ready, const std::optional<PublicKey>& held, const std::vector<PublicKey>& replaced,
                            const PublicKey& offered);

// [SECTION] Key exchange and sealing

// First contact: writes "TO:" + peer + "|KEYEX:" + own key and reports the outcome through append_message
// (unless `announce` is false: a repeated offer for texts still waiting says nothing again); on success
// marks key_sent_for[peer].
void offer_own_key(const std::string& peer, bool announce = true);

// Handles the text after "KEYEX_SIG:". Messages go to on_message (or append_message where the protocol
// says so). Returns false only when the reply with the own key could not be written; `write_error` then
// holds why, and the receive loop ends through its error path.
bool accept_peer_key(const std::string& signed_text, const MessageCallback& on_message, std::string& write_error) EXCLUDES(chat_mutex);

// Seals plaintext for a peer with a fresh nonce: base64(nonce) + "::" + base64(ciphertext), the same bytes
// crypto_box_easy gives; the per-peer key agreement is computed once and kept (wiped when either key changes).
// nullopt when the peer has no stored key or crypto_box_easy fails.
std::optional<std::string> seal_payload(const std::string& peer, const std::string& plaintext);

// Opens a payload from sender. On success marks the sender ready and returns the plaintext; on failure
// passes the reason to on_message and returns nullopt.
std::optional<std::string> open_payload(const std::string& sender, const std::string& payload,
                                        const MessageCallback& on_message);

// Limits of the receiving side.
constexpr std::size_t MAX_SIGNED_MESSAGE = 4096;   // decoded "KEYEX_SIG:" message, signature included
constexpr std::size_t MAX_CIPHERTEXT = 65536;      // decoded ciphertext of one sealed payload
