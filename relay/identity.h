// relay/identity.h — long-term identity keys, pins of peers' identity keys, safety codes and the sealed
// identity proof that ties a session's keys to the person behind them.
//
// The relay vouches for session keys, so a relay that lies could sit in the middle of every conversation.
// Each user therefore keeps an Ed25519 identity key (per user name, in the working folder's identity.json,
// owner-only). Once a session is ready, each side seals to a peer that announced "identity" one line:
//   "IDENTITY_PROOF:" + base64(identity public key) + "|" + base64(signature)
// where the signature covers "brindlewhisper identity proof\n" + sender's session public key + receiver's
// session public key. A relay that swapped a session key cannot make the signature fit, and one that swaps
// the identity key too meets the pin taken at first contact. A pinned peer whose session brings no valid
// proof within IDENTITY_WAIT is shown as unverified (a relay could strip the line or the announcement).
//
// Threads: the receive thread handles proofs, the main thread draws and marks peers verified, a short timer
// thread checks the wait. identity_state's lock guards everything here and is never held while calling out.
#pragma once
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "crypto/x3dh.h"
#include "platform/thread_safety.h"

using IdentityKey = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;
using SessionKey = std::array<unsigned char, crypto_box_PUBLICKEYBYTES>;

constexpr const char* IDENTITY_CAPABILITY = "identity";
constexpr const char* IDENTITY_PROOF_PREFIX = "IDENTITY_PROOF:";
constexpr std::chrono::seconds IDENTITY_WAIT{5};
constexpr const char* IDENTITY_FILE = "identity.json";

// [SECTION] Pure functions

// 12 groups of 5 digits, separated by blanks, from SHA-512 over both keys in byte order: the same on both
// sides whoever computes it, and stable for as long as neither key changes.
std::string safety_code(const IdentityKey& a, const IdentityKey& b);

// The bytes the proof signs: a fixed label, the sender's session key, then the receiver's.
std::string identity_proof_message(const SessionKey& from_session, const SessionKey& to_session);

// The proof line's text (sealed by the caller): signs with the 64-byte Ed25519 secret key.
std::string make_identity_proof(const unsigned char* identity_secret, const IdentityKey& identity_public,
                                const SessionKey& own_session, const SessionKey& peer_session);

// Parses and checks a proof received from a peer whose session key is `peer_session`, for our `own_session`.
// The identity key when the signature fits those two session keys; nullopt otherwise (malformed included).
std::optional<IdentityKey> check_identity_proof(const std::string& text, const SessionKey& peer_session,
                                                const SessionKey& own_session);

// What a valid proof means against the pin held for the peer.
enum class PinDecision {
    First,    // nothing pinned: pin it (trust on first use)
    Same,     // the pinned key
    Changed,  // another key than the pinned one: warn, and keep the old pin until the user confirms
};
PinDecision decide_pin(const std::optional<IdentityKey>& pinned, const IdentityKey& presented);

// [SECTION] Per-peer state

enum class IdentityStatus {
    None,        // no proof this session and nothing pinned: a peer without the feature
    Waiting,     // a session started; a proof may still come
    Unverified,  // the proof fits the pin (or was pinned just now), not confirmed by the user
    Verified,    // the proof fits a pin the user confirmed
    Changed,     // the proof carries another key than the pin
    Missing,     // pinned, but the session brought no valid proof in time
    Invalid,     // a proof that does not fit this session's keys
};

// What the chat screen shows for a peer.
struct IdentityView {
    IdentityStatus status = IdentityStatus::None;
    std::string safety_code;  // "" when there is no key pair to derive it from
    std::string status_text;  // one line for the screen
    bool can_mark_verified = false;
    bool warning = false;     // draw it in the warning colour
};

// The loaded identity, the pins and each peer's session status, next to their lock. reset(): nothing
// loaded, no pins, no sessions, as at start-up (the secret key wiped).
struct IdentityState {
    struct Pin {
        IdentityKey key{};
        bool verified = false;
    };
    struct PeerSession {
        std::string spelling;  // the conversation's name for the peer when the session started
        IdentityStatus status = IdentityStatus::None;
        std::optional<IdentityKey> presented;  // the key a valid proof of this session carried
        std::chrono::steady_clock::time_point wait_until{};
    };
    struct Data {
        std::string own_user;  // whose identity and pins are loaded ("" before log-in)
        bool identity_loaded = false;
        IdentityKey own_public{};
        unsigned char own_secret[crypto_sign_SECRETKEYBYTES] = {};
        nlohmann::json identity_document = nlohmann::json::object();  // the file: keys of every user, pins per user
        // Both by the peer's folded name (protocol/names.h), as the conversation and its keys are merged
        // across spellings: a relay that re-spells a name must meet the same pin and the same wait.
        std::map<std::string, Pin> pins;                  // the loaded user's pins
        std::map<std::string, PeerSession> peer_sessions;
    };
    Mutex mutex;
    Data data GUARDED_BY(mutex);
    void reset() EXCLUDES(mutex);
};
extern IdentityState identity_state;

// [SECTION] Start and stop

// Log-in: loads the user's identity key from identity.json in the working directory, or makes and stores
// one; loads that user's pins. False (with `error`) when the file cannot be read or written: the client then
// sends no proof. Main thread (brindle-peer: its start-up).
bool load_own_identity(const std::string& user, std::string& error);
// The own identity public key; nullopt before load_own_identity succeeded.
std::optional<IdentityKey> own_identity_key();
// The own identity key pair, for starting sessions through prekeys; nullopt before load_own_identity succeeded.
std::optional<IdentityKeyPair> own_identity_pair();

// [SECTION] Session events (receive thread)

// A session with the peer became ready: its status starts over, the proof goes if the peer announced the
// feature, and a pinned peer is checked again after IDENTITY_WAIT.
void identity_on_session_ready(const std::string& peer);
// A sealed text from the peer that begins with IDENTITY_PROOF_PREFIX.
void handle_identity_proof(const std::string& peer, const std::string& text);
// Marks peers whose wait ended without a valid proof (called by the timer; `now` passed for tests).
void check_identity_waits(std::chrono::steady_clock::time_point now);

// [SECTION] Keys presented outside a session (a prekey bundle, the first queued message of a session)

// Pins the key when nothing is pinned (trust on first use, with the usual note in the conversation) and
// says how it compares; Same and First make it this conversation's presented key on the identity panel.
PinDecision present_identity(const std::string& peer, const IdentityKey& presented);

// [SECTION] Screen

IdentityView identity_view(const std::string& peer);
// "Mark as verified": pins the key this session presented and stores it as verified. False when the
// session presented no valid key (nothing to confirm).
bool mark_identity_verified(const std::string& peer);

// [SECTION] Texts kept for the peer

// False while the peer has a pinned identity key that this session has not proved (a proof of the pinned
// key, or one the user confirmed): until then nothing sent earlier is sealed again for its session key.
bool identity_allows_resend(const std::string& peer);
