// crypto/state_codec.h — session and prekey state as bytes for the profile, and loaders that refuse what
// they cannot trust. Each form: a 4-byte magic ("BWRS" session, "BWPK" prekeys), a version byte, the
// fields big-endian (the device ids first), then a 16-byte BLAKE2b checksum of everything before it, so a
// truncated, torn or bit-flipped file is refused rather than half-loaded. The bytes hold secret keys: the
// caller stores them owner-only (write_file_atomically in platform/file_io.h).
#pragma once
#include <optional>
#include <string>

#include "crypto/bytes.h"
#include "crypto/prekeys.h"
#include "crypto/ratchet.h"

constexpr std::uint8_t STATE_VERSION = 1;
constexpr std::size_t MAX_STORED_SIGNED_PREKEYS = 64;
constexpr std::size_t MAX_STORED_ONE_TIME_PREKEYS = 1000;

std::string serialize_session(const RatchetSession& session);
std::optional<RatchetSession> load_session(const std::string& bytes);

std::string serialize_prekeys(const PrekeyState& state);
std::optional<PrekeyState> load_prekeys(const std::string& bytes);

// The framing every stored form shares, for forms kept beside these (the client's per-peer records): the
// checksum appended to what `w` holds; and the body (checksum cut off) when the magic, the version byte
// STATE_VERSION and the checksum hold, nullopt otherwise.
std::string seal_state(ByteWriter& w);
std::optional<std::string> open_state(const std::string& bytes, const char* magic);
