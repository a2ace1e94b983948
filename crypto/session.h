// crypto/session.h — starting a ratchet session with X3DH: the initiator from the peer's bundle (its first
// message travels in the initial message), the responder from that initial message and its own prekeys.
// The caller checks the peer's identity key against its pin before trusting the session.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/prekeys.h"
#include "crypto/ratchet.h"
#include "crypto/wire.h"

struct SessionStart {
    RatchetSession session;
    InitialMessage initial;
};

struct SessionAccept {
    RatchetSession session;
    std::string plaintext;
};

// Nullopt when the bundle's signature does not verify or its keys are unusable.
std::optional<SessionStart> start_session(const IdentityKeyPair& own, std::uint32_t own_device,
                                          const PrekeyBundle& bundle, const std::string& first_plaintext);
// The same with the ephemeral key, the first ratchet key pair and the nonce given (known-answer tests).
std::optional<SessionStart> start_session_with_keys(const IdentityKeyPair& own, std::uint32_t own_device,
                                                    const PrekeyBundle& bundle, const std::string& first_plaintext,
                                                    const DhKeyPair& ephemeral, const DhKeyPair& ratchet_pair,
                                                    const Nonce24& nonce);

// Opens an initial message addressed to this device: finds the prekeys it names, agrees on the secret and
// opens the first message. On success the one-time prekey it used is deleted (the last-resort prekey stays);
// on any failure (unknown prekey, another device, a message that does not open) nothing changes.
std::optional<SessionAccept> accept_session(const IdentityKeyPair& own, PrekeyState& prekeys,
                                            const InitialMessage& message, std::int64_t now,
                                            const DhKeySource& next_pair = generate_dh_key_pair);
