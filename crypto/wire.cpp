// crypto/wire.cpp — binary and base64 forms of ratchet messages, initial messages and bundles (see wire.h).
#include "crypto/wire.h"

#include <vector>

#include "protocol/base64.h"

namespace {

// Largest ratchet message accepted: header, 24-byte nonce, the largest sealable plaintext and the
// AEAD tag.
constexpr std::size_t RATCHET_MESSAGE_MAX = RATCHET_HEADER_BYTES + 24 + MAX_SEALED_PLAINTEXT + AEAD_TAG_BYTES;
// Bytes before the embedded ratchet message: 2 tag bytes, sender and recipient device (4 + 4),
// identity and ephemeral keys (32 + 32), signed prekey id (4), one-time flag (1) and id (4), 83 in
// all.
constexpr std::size_t INITIAL_PREFIX_BYTES = 2 + 4 + 4 + 32 + 32 + 4 + 1 + 4;
constexpr std::size_t INITIAL_MESSAGE_MAX = INITIAL_PREFIX_BYTES + RATCHET_MESSAGE_MAX;

// Every wire form starts with the version byte and then the kind byte, so one parser cannot accept
// another form's bytes.
void write_tag(ByteWriter& w, std::uint8_t kind) {
    w.u8(WIRE_VERSION);
    w.u8(kind);
}

// Both bytes are read before checking, and `r.ok` catches input shorter than two bytes.
bool read_tag(ByteReader& r, std::uint8_t kind) {
    const std::uint8_t version = r.u8();
    const std::uint8_t got = r.u8();
    return r.ok && version == WIRE_VERSION && got == kind;
}

// The one-time prekey's flag and id; an id without the flag is refused, so each message has one form.
void write_one_time_id(ByteWriter& w, bool present, std::uint32_t id) {
    w.u8(present ? 1 : 0);
    w.u32(present ? id : 0);
}

void read_one_time_id(ByteReader& r, bool& present, std::uint32_t& id) {
    present = r.flag();
    id = r.u32();
    // Clearing `r.ok` makes every caller's later ok check fail, so flag 0 with a nonzero id is
    // refused.
    if (!present && id != 0) r.ok = false;
}

std::string line_of(const std::string& bytes) {
    return to_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Decodes base64 of at most `max_bytes` bytes; nullopt for anything longer or malformed.
std::optional<std::string> bytes_of_line(const std::string& text, std::size_t max_bytes) {
    // Base64 of n bytes is at most ceil(n/3)*4 characters; for example, max_bytes 100 gives
    // 102/3*4 = 136. Longer text is refused before decoding, and the buffer holds only max_bytes.
    if (text.size() > (max_bytes + 2) / 3 * 4) return std::nullopt;
    std::vector<unsigned char> out(max_bytes);
    std::size_t written = 0;
    if (!from_base64(text, out.data(), out.size(), written)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.data()), written);
}

}  // namespace

// Layout: 2 tag bytes, the 32-byte ratchet key, then previous_chain_length and number as u32, 42
// bytes in all.
std::string encode_ratchet_header(const RatchetHeader& header) {
    ByteWriter w;
    write_tag(w, WIRE_KIND_RATCHET);
    w.bytes(header.ratchet_key);
    w.u32(header.previous_chain_length);
    w.u32(header.number);
    return w.out;
}

std::string encode_ratchet_message(const RatchetMessage& message) {
    ByteWriter w;
    w.raw(encode_ratchet_header(message.header));
    w.bytes(message.nonce);
    w.raw(message.ciphertext);
    return w.out;
}

std::optional<RatchetMessage> parse_ratchet_message(const std::string& bytes) {
    // The size cap comes first, so oversized input is refused without parsing.
    if (bytes.size() > RATCHET_MESSAGE_MAX) return std::nullopt;
    ByteReader r(bytes);
    if (!read_tag(r, WIRE_KIND_RATCHET)) return std::nullopt;
    RatchetMessage message;
    r.bytes(message.header.ratchet_key);
    message.header.previous_chain_length = r.u32();
    message.header.number = r.u32();
    r.bytes(message.nonce);
    message.ciphertext = r.rest();
    // The ciphertext is everything after the nonce and must hold at least the tag. An empty
    // plaintext therefore gives exactly AEAD_TAG_BYTES of ciphertext.
    if (!r.ok || message.ciphertext.size() < AEAD_TAG_BYTES) return std::nullopt;
    return message;
}

std::string encode_initial_message(const InitialMessage& message) {
    ByteWriter w;
    write_tag(w, WIRE_KIND_INITIAL);
    w.u32(message.sender_device);
    w.u32(message.recipient_device);
    w.bytes(message.identity_key);
    w.bytes(message.ephemeral_key);
    w.u32(message.signed_prekey_id);
    write_one_time_id(w, message.has_one_time_prekey, message.one_time_prekey_id);
    w.raw(encode_ratchet_message(message.first));
    return w.out;
}

std::optional<InitialMessage> parse_initial_message(const std::string& bytes) {
    // Capped at the prefix plus the largest ratchet message before any field is read.
    if (bytes.size() > INITIAL_MESSAGE_MAX) return std::nullopt;
    ByteReader r(bytes);
    if (!read_tag(r, WIRE_KIND_INITIAL)) return std::nullopt;
    InitialMessage message;
    message.sender_device = r.u32();
    message.recipient_device = r.u32();
    r.bytes(message.identity_key);
    r.bytes(message.ephemeral_key);
    message.signed_prekey_id = r.u32();
    read_one_time_id(r, message.has_one_time_prekey, message.one_time_prekey_id);
    // The prefix must parse cleanly before the remainder is handed on; parse_ratchet_message
    // applies its own size and tag checks to it.
    if (!r.ok) return std::nullopt;
    std::optional<RatchetMessage> first = parse_ratchet_message(r.rest());
    if (!first) return std::nullopt;
    message.first = std::move(*first);
    return message;
}

std::string encode_prekey_bundle(const PrekeyBundle& bundle) {
    ByteWriter w;
    write_tag(w, WIRE_KIND_BUNDLE);
    w.u32(bundle.device_id);
    w.bytes(bundle.identity_key);
    w.u32(bundle.signed_prekey_id);
    w.bytes(bundle.signed_prekey);
    w.bytes(bundle.signed_prekey_signature);
    write_one_time_id(w, bundle.has_one_time_prekey, bundle.one_time_prekey_id);
    // When there is no one-time prekey, 32 zero bytes are written so the bundle keeps a fixed
    // length.
    w.bytes(bundle.has_one_time_prekey ? bundle.one_time_prekey : Key32{});
    return w.out;
}

// No size cap is needed here: every field is fixed-size, and the `left() != 0` check accepts only
// the exact length.
std::optional<PrekeyBundle> parse_prekey_bundle(const std::string& bytes) {
    ByteReader r(bytes);
    if (!read_tag(r, WIRE_KIND_BUNDLE)) return std::nullopt;
    PrekeyBundle bundle;
    bundle.device_id = r.u32();
    r.bytes(bundle.identity_key);
    bundle.signed_prekey_id = r.u32();
    r.bytes(bundle.signed_prekey);
    r.bytes(bundle.signed_prekey_signature);
    read_one_time_id(r, bundle.has_one_time_prekey, bundle.one_time_prekey_id);
    // The key is read even when the flag is clear, matching the 32 zero bytes encode_prekey_bundle
    // writes.
    r.bytes(bundle.one_time_prekey);
    if (!r.ok || r.left() != 0) return std::nullopt;
    return bundle;
}

// The base64 line forms wrap the binary encoders. On parse, the line parsers bound the decoded
// size before the binary parser runs.
std::string ratchet_message_line(const RatchetMessage& message) { return line_of(encode_ratchet_message(message)); }

std::string initial_message_line(const InitialMessage& message) { return line_of(encode_initial_message(message)); }

std::optional<RatchetMessage> parse_ratchet_message_line(const std::string& text) {
    const std::optional<std::string> bytes = bytes_of_line(text, RATCHET_MESSAGE_MAX);
    return bytes ? parse_ratchet_message(*bytes) : std::nullopt;
}

std::optional<InitialMessage> parse_initial_message_line(const std::string& text) {
    const std::optional<std::string> bytes = bytes_of_line(text, INITIAL_MESSAGE_MAX);
    return bytes ? parse_initial_message(*bytes) : std::nullopt;
}
