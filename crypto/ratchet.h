// crypto/ratchet.h — the Double Ratchet (with a plain header) that seals every message of a session.
//
// KDF_RK is HKDF-SHA256 (salt: the root key, input: the DH output, info RATCHET_INFO, 64 bytes out: the new
// root key then the chain key); KDF_CK is HMAC-SHA256 under the chain key of 0x01 (the message key) and 0x02
// (the next chain key). ENCRYPT is XChaCha20-Poly1305 under the message key with a random 24-byte nonce sent
// with the message: a nonce that large may be drawn at random, so even a session restored from an older copy
// of its state, which derives the same message key again, never seals twice under one key and nonce. The
// AEAD authenticates the session's associated data followed by the encoded header.
//
// Skipped message keys: at most MAX_SKIP per skip, MAX_SKIPPED_KEYS in all (the oldest go first), each
// dropped SKIPPED_KEY_LIFETIME after it was stored. Times are seconds since the epoch, passed in.
// Opening works on a copy of the session and keeps it only when the message opened, so a refused message
// (tampered, replayed, claiming a huge skip) leaves the session as it was. Not thread-safe: one owner.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "crypto/wire.h"
#include "crypto/x3dh.h"

constexpr const char* RATCHET_INFO = "Brindlewhisper ratchet v1";
constexpr std::uint32_t MAX_SKIP = 1000;
constexpr std::size_t MAX_SKIPPED_KEYS = 2000;
constexpr std::int64_t SKIPPED_KEY_LIFETIME = 30 * 24 * 3600;

struct SkippedKey {
    Key32 message_key{};
    std::int64_t stored_at = 0;
};

struct RatchetSession {
    std::uint32_t own_device = 0;
    std::uint32_t peer_device = 0;
    std::string associated_data;  // from X3DH: Encode(IK_A) || Encode(IK_B)
    Key32 root_key{};
    DhKeyPair sending_pair;       // DHs
    bool has_remote_key = false;  // DHr
    Key32 remote_key{};
    bool has_sending_chain = false;  // CKs
    Key32 sending_chain{};
    bool has_receiving_chain = false;  // CKr
    Key32 receiving_chain{};
    std::uint32_t sent = 0;                // Ns
    std::uint32_t received = 0;            // Nr
    std::uint32_t previous_chain_length = 0;  // PN
    std::map<std::pair<Key32, std::uint32_t>, SkippedKey> skipped;  // by (ratchet key, number)
};

enum class OpenResult {
    Opened,
    Duplicate,       // the current receiving chain's message with that number was opened already (or its
                     // skipped key expired)
    TooManySkipped,  // the header claims more than MAX_SKIP missing messages
    Undecryptable,   // tampered, truncated, for another session, or from an earlier chain whose key is gone
                     // (a replay of an older chain's message lands here)
};

struct OpenOutcome {
    OpenResult result = OpenResult::Undecryptable;
    std::string plaintext;
};

using DhKeySource = std::function<DhKeyPair()>;

// The initiator starts with the shared key, the responder's signed prekey as its first ratchet key and a
// fresh ratchet key pair of its own. Nullopt when the responder's key is unusable.
std::optional<RatchetSession> ratchet_start_initiator(const Key32& shared_key, const Key32& responder_key,
                                                      const DhKeyPair& own_pair, std::string associated_data);
// The responder starts from its signed prekey pair; it can send once the first message opened.
RatchetSession ratchet_start_responder(const Key32& shared_key, const DhKeyPair& signed_prekey,
                                       std::string associated_data);

// Seals under the next sending message key with a random nonce (the second form takes the nonce, for
// known-answer tests). Nullopt before the session can send (a responder that has opened nothing yet).
std::optional<RatchetMessage> ratchet_seal(RatchetSession& session, const std::string& plaintext);
std::optional<RatchetMessage> ratchet_seal_with_nonce(RatchetSession& session, const std::string& plaintext,
                                                      const Nonce24& nonce);

// Opens a message, stepping the ratchet as needed; `next_pair` gives the key pair a DH ratchet step takes
// (fresh random keys unless a test fixes them). The session changes only when the result is Opened.
OpenOutcome ratchet_open(RatchetSession& session, const RatchetMessage& message, std::int64_t now,
                         const DhKeySource& next_pair = generate_dh_key_pair);

// Drops skipped keys stored SKIPPED_KEY_LIFETIME or longer before `now`.
void drop_expired_skipped_keys(RatchetSession& session, std::int64_t now);
