// crypto/state_codec.cpp — session and prekey state to and from bytes (see state_codec.h).
#include "crypto/state_codec.h"

#include <sodium.h>

#include "crypto/bytes.h"

namespace {

// Length of the BLAKE2b digest (libsodium's crypto_generichash) appended to every stored form.
constexpr std::size_t CHECKSUM_BYTES = 16;
// Cap on the associated data a loaded session may claim, checked before anything is copied.
constexpr std::size_t MAX_ASSOCIATED_DATA = 1024;

// Unkeyed hash of the body (null key, length 0), so it detects damaged bytes; it does not depend
// on any secret.
std::string checksum(const std::string& body) {
    unsigned char sum[CHECKSUM_BYTES];
    crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(body.data()), body.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

// The 32 key bytes are written even when the flag is 0, so each optional key always takes 33 bytes
// and later fields keep fixed offsets.
void write_optional_key(ByteWriter& w, bool present, const Key32& key) {
    w.u8(present ? 1 : 0);
    w.bytes(key);
}

// The key is read regardless of the flag, mirroring write_optional_key; skipping it would shift
// every following field.
void read_optional_key(ByteReader& r, bool& present, Key32& key) {
    present = r.flag();
    r.bytes(key);
}

void write_pair(ByteWriter& w, const DhKeyPair& pair) {
    w.bytes(pair.secret);
    w.bytes(pair.public_key);
}

void read_pair(ByteReader& r, DhKeyPair& pair) {
    r.bytes(pair.secret);
    r.bytes(pair.public_key);
}

// Writes the 5-byte header (4 magic bytes, then the version). open_state's minimum size and the
// loaders' `take(5)` depend on that length.
void write_header(ByteWriter& w, const char* magic) {
    w.raw(std::string(magic, 4));
    w.u8(STATE_VERSION);
}

}  // namespace

// Appends the checksum to `w.out` itself, so the writer afterwards holds the sealed form too.
std::string seal_state(ByteWriter& w) {
    w.raw(checksum(w.out));
    return w.out;
}

std::optional<std::string> open_state(const std::string& bytes, const char* magic) {
    // The 21-byte minimum (5 header + 16 checksum) ensures `body[4]` and the checksum slice below
    // exist.
    if (bytes.size() < 5 + CHECKSUM_BYTES || bytes.compare(0, 4, magic) != 0) return std::nullopt;
    const std::string body = bytes.substr(0, bytes.size() - CHECKSUM_BYTES);
    const std::string sum = checksum(body);
    // sodium_memcmp compares in constant time; any mismatch refuses the whole file.
    if (sodium_memcmp(sum.data(), bytes.data() + body.size(), CHECKSUM_BYTES) != 0) return std::nullopt;
    // The version is checked only after the checksum, so a damaged version byte fails as a
    // checksum mismatch first.
    if (static_cast<std::uint8_t>(body[4]) != STATE_VERSION) return std::nullopt;
    return body;
}

// The field order here must match load_session exactly; both sides read and write fixed sizes
// apart from the length-prefixed associated data and the counted skipped list.
std::string serialize_session(const RatchetSession& s) {
    ByteWriter w;
    write_header(w, "BWRS");
    w.u32(s.own_device);
    w.u32(s.peer_device);
    w.u32(static_cast<std::uint32_t>(s.associated_data.size()));
    w.raw(s.associated_data);
    w.bytes(s.root_key);
    write_pair(w, s.sending_pair);
    write_optional_key(w, s.has_remote_key, s.remote_key);
    write_optional_key(w, s.has_sending_chain, s.sending_chain);
    write_optional_key(w, s.has_receiving_chain, s.receiving_chain);
    w.u32(s.sent);
    w.u32(s.received);
    w.u32(s.previous_chain_length);
    // std::map iterates in key order, so the same session always produces the same bytes.
    w.u32(static_cast<std::uint32_t>(s.skipped.size()));
    for (const auto& [where, key] : s.skipped) {
        w.bytes(where.first);
        w.u32(where.second);
        w.bytes(key.message_key);
        // stored_at crosses as u64 and load_session casts it back, so negative times round-trip
        // unchanged.
        w.u64(static_cast<std::uint64_t>(key.stored_at));
    }
    return seal_state(w);
}

std::optional<RatchetSession> load_session(const std::string& bytes) {
    const std::optional<std::string> body = open_state(bytes, "BWRS");
    if (!body) return std::nullopt;
    ByteReader r(*body);
    // Skips the magic and version already checked by open_state.
    r.take(5);
    RatchetSession s;
    s.own_device = r.u32();
    s.peer_device = r.u32();
    const std::uint32_t ad_length = r.u32();
    // The length is checked against the cap and the bytes left before substr, so a forged length
    // cannot read past the body.
    if (ad_length > MAX_ASSOCIATED_DATA || ad_length > r.left()) return std::nullopt;
    s.associated_data = body->substr(r.pos, ad_length);
    r.take(ad_length);
    r.bytes(s.root_key);
    read_pair(r, s.sending_pair);
    read_optional_key(r, s.has_remote_key, s.remote_key);
    read_optional_key(r, s.has_sending_chain, s.sending_chain);
    read_optional_key(r, s.has_receiving_chain, s.receiving_chain);
    s.sent = r.u32();
    s.received = r.u32();
    s.previous_chain_length = r.u32();
    const std::uint32_t skipped = r.u32();
    // The count is capped before the loop, so a forged count cannot drive up to 2^32 iterations.
    if (skipped > MAX_SKIPPED_KEYS) return std::nullopt;
    // The loop stops once the reader fails; the final `r.ok` check then refuses the load.
    for (std::uint32_t i = 0; i < skipped && r.ok; ++i) {
        std::pair<Key32, std::uint32_t> where;
        SkippedKey key;
        r.bytes(where.first);
        where.second = r.u32();
        r.bytes(key.message_key);
        key.stored_at = static_cast<std::int64_t>(r.u64());
        // A repeated (ratchet key, number) overwrites the earlier entry, so the map can end up
        // smaller than the stored count.
        s.skipped[where] = key;
    }
    // Leftover bytes are refused as well as short ones, so only an exact encoding loads.
    if (!r.ok || r.left() != 0) return std::nullopt;
    return s;
}

// Field order mirrors load_prekeys. The last-resort prekey has no count because exactly one is
// always written.
std::string serialize_prekeys(const PrekeyState& state) {
    ByteWriter w;
    write_header(w, "BWPK");
    w.u32(state.device_id);
    w.u32(state.next_id);
    w.u32(static_cast<std::uint32_t>(state.signed_prekeys.size()));
    for (const SignedPrekey& p : state.signed_prekeys) {
        w.u32(p.id);
        write_pair(w, p.pair);
        w.bytes(p.signature);
        w.u64(static_cast<std::uint64_t>(p.created_at));
    }
    w.u32(state.last_resort.id);
    write_pair(w, state.last_resort.pair);
    w.u32(static_cast<std::uint32_t>(state.one_time.size()));
    for (const OneTimePrekey& p : state.one_time) {
        w.u32(p.id);
        write_pair(w, p.pair);
    }
    w.u32(static_cast<std::uint32_t>(state.seen_ephemerals.size()));
    for (const SeenEphemeral& seen : state.seen_ephemerals) {
        w.bytes(seen.key);
        w.u64(static_cast<std::uint64_t>(seen.seen_at));
    }
    return seal_state(w);
}

std::optional<PrekeyState> load_prekeys(const std::string& bytes) {
    const std::optional<std::string> body = open_state(bytes, "BWPK");
    if (!body) return std::nullopt;
    ByteReader r(*body);
    r.take(5);
    PrekeyState state;
    state.device_id = r.u32();
    state.next_id = r.u32();
    const std::uint32_t signed_count = r.u32();
    if (signed_count > MAX_STORED_SIGNED_PREKEYS) return std::nullopt;
    for (std::uint32_t i = 0; i < signed_count && r.ok; ++i) {
        SignedPrekey p;
        p.id = r.u32();
        read_pair(r, p.pair);
        r.bytes(p.signature);
        p.created_at = static_cast<std::int64_t>(r.u64());
        state.signed_prekeys.push_back(p);
    }
    state.last_resort.id = r.u32();
    read_pair(r, state.last_resort.pair);
    const std::uint32_t one_time_count = r.u32();
    // As with the other counts, the cap is checked before the loop allocates anything.
    if (one_time_count > MAX_STORED_ONE_TIME_PREKEYS) return std::nullopt;
    for (std::uint32_t i = 0; i < one_time_count && r.ok; ++i) {
        OneTimePrekey p;
        p.id = r.u32();
        read_pair(r, p.pair);
        state.one_time.push_back(p);
    }
    const std::uint32_t seen_count = r.u32();
    if (seen_count > MAX_SEEN_EPHEMERALS) return std::nullopt;
    for (std::uint32_t i = 0; i < seen_count && r.ok; ++i) {
        SeenEphemeral seen;
        r.bytes(seen.key);
        seen.seen_at = static_cast<std::int64_t>(r.u64());
        state.seen_ephemerals.push_back(seen);
    }
    // Any short read or trailing byte refuses the whole state rather than returning part of it.
    if (!r.ok || r.left() != 0) return std::nullopt;
    return state;
}
