// crypto/prekeys.h — a device's own prekeys: signed prekeys (the newest is published, older ones are kept
// for messages still on their way), the last-resort prekey and the one-time prekeys, with the bundle the
// server hands out. Times are seconds since the epoch, passed in.
#pragma once
#include <cstdint>
#include <vector>

#include "crypto/x3dh.h"

constexpr std::size_t ONE_TIME_PREKEY_BATCH = 100;
constexpr std::size_t ONE_TIME_PREKEY_LOW = 10;
constexpr std::int64_t SIGNED_PREKEY_ROTATION = 7 * 24 * 3600;
constexpr std::int64_t SIGNED_PREKEY_KEPT = 30 * 24 * 3600;

struct SignedPrekey {
    std::uint32_t id = 0;
    DhKeyPair pair;
    Signature64 signature{};
    std::int64_t created_at = 0;
};

struct OneTimePrekey {
    std::uint32_t id = 0;
    DhKeyPair pair;
};

// An initial message that used no one-time prekey (the last-resort prekey, or none) could be sent again by
// anyone who saw it and would open a second session: its ephemeral key is remembered while the signed prekey it
// used can still be in use, and a repeat is refused.
struct SeenEphemeral {
    Key32 key{};
    std::int64_t seen_at = 0;
};
constexpr std::size_t MAX_SEEN_EPHEMERALS = 10000;

struct PrekeyState {
    std::uint32_t device_id = 0;
    std::vector<SignedPrekey> signed_prekeys;  // oldest first; the last one is published
    OneTimePrekey last_resort;
    std::vector<OneTimePrekey> one_time;
    std::uint32_t next_id = 1;  // ids are never reused within a device
    std::vector<SeenEphemeral> seen_ephemerals;  // oldest first
};

// A new device's prekeys: one signed prekey, the last-resort prekey and a batch of one-time prekeys.
PrekeyState make_prekey_state(const IdentityKeyPair& identity, std::uint32_t device_id, std::int64_t now);
// Back up to a full batch when fewer than ONE_TIME_PREKEY_LOW are left; true when keys were added.
bool top_up_one_time_prekeys(PrekeyState& state);
// A new signed prekey when the newest is a rotation period old; drops those older than SIGNED_PREKEY_KEPT
// (never the newest). True when the published key changed.
bool rotate_signed_prekey(PrekeyState& state, const IdentityKeyPair& identity, std::int64_t now);

// The bundle for the newest signed prekey and `one_time` (nullptr: none).
PrekeyBundle bundle_for(const PrekeyState& state, const Key32& identity_public, const OneTimePrekey* one_time);
const SignedPrekey* find_signed_prekey(const PrekeyState& state, std::uint32_t id);
// A one-time prekey by id, or the last-resort prekey when the id is its.
const OneTimePrekey* find_one_time_prekey(const PrekeyState& state, std::uint32_t id);
// True when an initial message without a one-time prekey already came with this ephemeral key.
bool ephemeral_seen(const PrekeyState& state, const Key32& ephemeral);
// Remembers it, forgetting those older than SIGNED_PREKEY_KEPT and the oldest past MAX_SEEN_EPHEMERALS.
void remember_ephemeral(PrekeyState& state, const Key32& ephemeral, std::int64_t now);
// Deletes a used one-time prekey; the last-resort prekey stays.
void consume_one_time_prekey(PrekeyState& state, std::uint32_t id);
