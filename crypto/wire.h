// crypto/wire.h — the binary forms of a ratchet message, an X3DH initial message and a prekey bundle, and
// their base64 lines. Every form starts with a version byte and a kind byte; integers are big-endian.
//
//   ratchet message  01 01 | ratchet key (32) | previous chain length (u32) | number (u32) | nonce (24) | ciphertext
//   initial message  01 02 | sender device (u32) | recipient device (u32) | identity key (32, Ed25519)
//                          | ephemeral key (32) | signed prekey id (u32) | has one-time (0/1) | one-time id (u32)
//                          | the first ratchet message, whole
//   prekey bundle    01 03 | device (u32) | identity key (32) | signed prekey id (u32) | signed prekey (32)
//                          | signature (64) | has one-time (0/1) | one-time id (u32) | one-time prekey (32)
//
// The ratchet message's first 42 bytes are its header, which the AEAD authenticates with the session's
// associated data. Parsers refuse a wrong version or kind, a short or oversized input and trailing bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.h"
#include "crypto/x3dh.h"

constexpr std::uint8_t WIRE_VERSION = 1;
constexpr std::uint8_t WIRE_KIND_RATCHET = 1;
constexpr std::uint8_t WIRE_KIND_INITIAL = 2;
constexpr std::uint8_t WIRE_KIND_BUNDLE = 3;
constexpr std::size_t RATCHET_HEADER_BYTES = 2 + 32 + 4 + 4;
constexpr std::size_t AEAD_TAG_BYTES = 16;
// The largest plaintext one ratchet message carries (a text line, a receipt, a small control payload).
constexpr std::size_t MAX_SEALED_PLAINTEXT = 64 * 1024;

struct RatchetHeader {
    Key32 ratchet_key{};          // the sender's current ratchet public key
    std::uint32_t previous_chain_length = 0;  // PN
    std::uint32_t number = 0;                 // N
};

struct RatchetMessage {
    RatchetHeader header;
    Nonce24 nonce{};
    std::string ciphertext;  // plaintext + 16-byte tag
};

struct InitialMessage {
    std::uint32_t sender_device = 0;
    std::uint32_t recipient_device = 0;
    Key32 identity_key{};   // the initiator's Ed25519 identity key
    Key32 ephemeral_key{};  // EK_A
    std::uint32_t signed_prekey_id = 0;
    bool has_one_time_prekey = false;
    std::uint32_t one_time_prekey_id = 0;
    RatchetMessage first;
};

std::string encode_ratchet_header(const RatchetHeader& header);
std::string encode_ratchet_message(const RatchetMessage& message);
std::string encode_initial_message(const InitialMessage& message);
std::string encode_prekey_bundle(const PrekeyBundle& bundle);

std::optional<RatchetMessage> parse_ratchet_message(const std::string& bytes);
std::optional<InitialMessage> parse_initial_message(const std::string& bytes);
std::optional<PrekeyBundle> parse_prekey_bundle(const std::string& bytes);

// The same forms as base64 text for a relay line; the parsers refuse text longer than the largest form
// could encode to before decoding anything.
std::string ratchet_message_line(const RatchetMessage& message);
std::string initial_message_line(const InitialMessage& message);
std::optional<RatchetMessage> parse_ratchet_message_line(const std::string& text);
std::optional<InitialMessage> parse_initial_message_line(const std::string& text);
