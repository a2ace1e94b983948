// server/relay_lines.h — the relay's line forms: parsing what clients send, building what they receive.
// Pure functions over one line (without its line feed); the relay's network code is in relay.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindle::server {

// Rows in matching order:
//   "TO:" peer "|KEYEX:" key     -> key_offer  (target = peer, payload = key text)
//   "TO:" peer "|" payload       -> send       (payload forwarded unchanged)
//   "KEYEX_FROM:" name "|" key   -> reannounce (target = claimed own name, payload = key text)
//   "KEYEX_CAPS:" list           -> capabilities (payload = the list the sender announces for itself)
//   "QUEUE:" fields              -> queue      (payload = the fields; parse_queue_line takes them apart)
//   "QUEUE_ACK:" entry id        -> queue_ack  (payload = the id)
//   "DEVICE:" device id          -> device     (payload = the id)
//   ""                           -> empty      (ignored)
//   anything else                -> malformed
enum class RelayLineKind { empty, send, key_offer, reannounce, capabilities, queue, queue_ack, device, malformed };

struct RelayLine {
    RelayLineKind kind = RelayLineKind::malformed;
    std::string_view target;
    std::string_view payload;
};

RelayLine parse_relay_line(std::string_view line);

// The payload of a queued message is a crypto wire line: base64, at most this long.
constexpr size_t QUEUE_PAYLOAD_MAX = 96 * 1024;

// The fields of "QUEUE:" peer "|" recipient device "|" message id "|" payload. `verdict` is ok only when
// the peer is 1 to 64 bytes, the device a decimal u32 other than 0, the message id 32 lower-case hex
// characters and the payload 1 to QUEUE_PAYLOAD_MAX base64 characters (too_large past that); the views
// hold what could be split off either way, for the answer.
struct QueueLine {
    enum class Verdict { ok, malformed, too_large };
    Verdict verdict = Verdict::malformed;
    std::string_view peer, message_id, payload;
    uint32_t device = 0;
};
QueueLine parse_queue_line(std::string_view fields);

// A device id: decimal, 1 to 4294967295, no sign or leading zero.
bool parse_device_id(std::string_view text, uint32_t& device);
// An entry id: decimal, 1 to 2^63 - 1, no sign or leading zero.
bool parse_entry_id(std::string_view text, int64_t& entry);

// What a client may send a peer through "TO:": the typing notice "/typing", or a sealed payload
// (32 base64 characters of nonce, "::", a non-empty base64 ciphertext). Everything else would reach the
// peer in the clear, where it could pass for a line of the relay's own, so the relay refuses it.
bool forwardable_payload(std::string_view payload);

// A capability list: 1 to 256 characters of lower-case letters, digits, "-", "_", "." and ",".
bool valid_capability_list(std::string_view list);

// The hello line: name "|" token, both non-empty; one trailing carriage return is tolerated.
bool parse_hello(std::string_view line, std::string& name, std::string& token);

// True when text is the standard base64 of exactly 32 bytes (a public key, 44 characters) that is not
// all-zero or another low-order point.
bool valid_public_key_text(std::string_view text);

// "KEYEX_SIG:" + base64 of crypto_sign over "KEYEX_FROM:" + sender + "|" + key_text (no line feed).
std::string signed_key_line(const unsigned char* sign_secret_key, std::string_view sender, std::string_view key_text);

// True when a line another node of a cluster hands one of our users is one this relay would have queued
// itself: from a sender, "FROM:" sender "|" a forwardable payload, "KEYEX_CAPS:" sender "|" a capability
// list, or a key line for that sender signed with the relay's key (sign_public_key, 32 bytes); from nobody
// (sender empty), one of the relay's notices or a "QUEUE_EXPIRED:" name "|" message id line. The cluster's
// channel is no more trusted than a client.
bool remote_line_acceptable(std::string_view line, std::string_view sender, const unsigned char* sign_public_key);

}  // namespace brindle::server
