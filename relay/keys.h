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
#include <optional>
#include <string>

#include <sodium.h>

#include "platform/thread_safety.h"
#include "relay/options.h"  // MessageCallback
#include "store/sessions.h"
#include "protocol/base64.h"  // to_base64, from_base64: every caller of the keys uses them

using PublicKey = std::array<unsigned char, crypto_box_PUBLICKEYBYTES>;

// [SECTION] Keys and tables

// The own key pair, the relay's signing key and what is known of every peer's key, next to the one lock
// over them. Lock order: the lock is never held while taking chat_mutex or g_socket_mutex, so it can be
// taken under either. reset() wipes the secrets and leaves every table as at start-up (no key pair: log-in
// makes one).
struct KeyTables {
    // One peer's shared key (crypto_box_beforenm), kept with the two public keys it was made from, so a new
    // peer key or a new own key pair is never sealed with a stale one. Secret: wiped when replaced or dropped.
    struct SharedKey {
        PublicKey peer_key{};
        PublicKey own_key{};
        unsigned char key[crypto_box_BEFORENMBYTES] = {};
    };
    struct Data {
        unsigned char my_public_key[crypto_box_PUBLICKEYBYTES] = {};   // log-in makes the pair
        unsigned char my_private_key[crypto_box_SECRETKEYBYTES] = {};  // the secret half; wiped when replaced
        unsigned char relay_public_sign_key[crypto_sign_PUBLICKEYBYTES] = {};  // start_client fills it
        std::map<std::string, PublicKey> peer_public_keys;  // written only by accept_peer_key
        std::map<std::string, bool> encryption_ready_for;   // missing = false
        std::map<std::string, bool> key_sent_for;           // never reset in a run
        std::map<std::string, std::vector<PublicKey>> replaced_peer_keys;  // refused if offered again
        std::map<std::string, std::chrono::steady_clock::time_point> last_key_line_for;
        std::map<std::string, SharedKey> shared_keys;
    };
    Mutex mutex;
    Data data GUARDED_BY(mutex);
    void reset() EXCLUDES(mutex);
};
extern KeyTables key_tables;

// The names the code uses for the tables' parts.
extern Mutex& key_tables_mutex;
extern unsigned char (&my_public_key)[crypto_box_PUBLICKEYBYTES] GUARDED_BY(key_tables_mutex);
extern unsigned char (&my_private_key)[crypto_box_SECRETKEYBYTES] GUARDED_BY(key_tables_mutex);
extern unsigned char (&relay_public_sign_key)[crypto_sign_PUBLICKEYBYTES] GUARDED_BY(key_tables_mutex);
extern std::map<std::string, PublicKey>& peer_public_keys GUARDED_BY(key_tables_mutex);
extern std::map<std::string, bool>& encryption_ready_for GUARDED_BY(key_tables_mutex);
extern std::map<std::string, bool>& key_sent_for GUARDED_BY(key_tables_mutex);

// A copy of the own public key, and the same as base64 (what key lines carry).
PublicKey own_public_key() EXCLUDES(key_tables_mutex);
std::string own_public_key_base64() EXCLUDES(key_tables_mutex);

// Makes a fresh own key pair (log-in). The previous secret key is wiped first, and every peer is marked not
// ready (they hold the old public key), so the next text to each offers the new one.
void make_own_key_pair() EXCLUDES(key_tables_mutex);
// Wipes the own key pair, every peer key and every per-peer shared key (shutdown).
void wipe_key_material() EXCLUDES(key_tables_mutex);

// Table queries and updates, each taking key_tables_mutex.
bool is_encryption_ready(const std::string& peer) EXCLUDES(key_tables_mutex);
void set_encryption_ready(const std::string& peer, bool ready) EXCLUDES(key_tables_mutex);
bool was_key_sent(const std::string& peer) EXCLUDES(key_tables_mutex);
void mark_key_sent(const std::string& peer) EXCLUDES(key_tables_mutex);

// A key replaced for a peer in this run, never taken again for it (a replayed signed key).
bool has_peer_key(const std::string& peer) EXCLUDES(key_tables_mutex);
std::optional<PublicKey> held_peer_key(const std::string& peer) EXCLUDES(key_tables_mutex);

// Own key lines (offers, replies) are written at most once per KEY_LINE_GAP per peer unless a peer's key
// is renewed: two offers that cross, or an offer and its answer, end there instead of bouncing.
constexpr std::chrono::seconds KEY_LINE_GAP{3};
bool key_line_sent_recently(const std::string& peer) EXCLUDES(key_tables_mutex);
void note_key_line_sent(const std::string& peer) EXCLUDES(key_tables_mutex);
// The relay said the peer is not connected: no session, no key of ours with it, offer again at once.
void forget_session_with(const std::string& peer) EXCLUDES(key_tables_mutex);
// The peer said goodbye: the next text to it offers the key at once.
void forget_key_line(const std::string& peer) EXCLUDES(key_tables_mutex);
// Moves the peer's key entries to its account spelling (entries already under `to` win).
void rename_key_entries(const std::string& from, const std::string& to) EXCLUDES(key_tables_mutex);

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
bool accept_peer_key(const std::string& signed_text, const MessageCallback& on_message, std::string& write_error)
    EXCLUDES(chat_mutex, key_tables_mutex);

// Seals plaintext for a peer with a fresh nonce: base64(nonce) + "::" + base64(ciphertext), the same bytes
// crypto_box_easy gives; the per-peer key agreement is computed once and kept (wiped when either key changes).
// nullopt when the peer has no stored key or crypto_box_easy fails.
std::optional<std::string> seal_payload(const std::string& peer, const std::string& plaintext)
    EXCLUDES(key_tables_mutex);

// Opens a payload from sender. On success marks the sender ready and returns the plaintext; on failure
// passes the reason to on_message and returns nullopt.
std::optional<std::string> open_payload(const std::string& sender, const std::string& payload,
                                        const MessageCallback& on_message) EXCLUDES(key_tables_mutex);

// Limits of the receiving side.
constexpr std::size_t MAX_SIGNED_MESSAGE = 4096;   // decoded "KEYEX_SIG:" message, signature included
constexpr std::size_t MAX_CIPHERTEXT = 65536;      // decoded ciphertext of one sealed payload
