// crypto/prekeys.cpp — a device's own prekeys (see prekeys.h).
#include "crypto/prekeys.h"

#include <algorithm>

namespace {

SignedPrekey new_signed_prekey(PrekeyState& state, const IdentityKeyPair& identity, std::int64_t now) {
    SignedPrekey prekey;
    // Every new key takes the next id, so ids stay unique within the device.
    prekey.id = state.next_id++;
    prekey.pair = generate_dh_key_pair();
    prekey.signature = sign_prekey(identity, prekey.pair.public_key);
    prekey.created_at = now;
    return prekey;
}

}  // namespace

PrekeyState make_prekey_state(const IdentityKeyPair& identity, std::uint32_t device_id, std::int64_t now) {
    PrekeyState state;
    state.device_id = device_id;
    // The order fixes the ids on a new device: the signed prekey gets 1, the last-resort prekey 2,
    // and the first batch of one-time prekeys 3 to 102.
    state.signed_prekeys.push_back(new_signed_prekey(state, identity, now));
    state.last_resort = OneTimePrekey{state.next_id++, generate_dh_key_pair()};
    top_up_one_time_prekeys(state);
    return state;
}

bool top_up_one_time_prekeys(PrekeyState& state) {
    // Nothing is added while 10 or more remain. For example, 9 left gains 91 new keys and an empty
    // list gains 100.
    if (state.one_time.size() >= ONE_TIME_PREKEY_LOW) return false;
    while (state.one_time.size() < ONE_TIME_PREKEY_BATCH)
        state.one_time.push_back(OneTimePrekey{state.next_id++, generate_dh_key_pair()});
    return true;
}

bool rotate_signed_prekey(PrekeyState& state, const IdentityKeyPair& identity, std::int64_t now) {
    const bool rotate =
        state.signed_prekeys.empty() || now - state.signed_prekeys.back().created_at >= SIGNED_PREKEY_ROTATION;
    if (rotate) state.signed_prekeys.push_back(new_signed_prekey(state, identity, now));
    // The range stops before the last element, so the newest signed prekey is never dropped. The
    // vector is never empty here, because an empty one was just given a key. A replaced key stays
    // until it is itself SIGNED_PREKEY_KEPT old.
    state.signed_prekeys.erase(std::remove_if(state.signed_prekeys.begin(), state.signed_prekeys.end() - 1,
                                              [&](const SignedPrekey& p) {
                                                  return now - p.created_at >= SIGNED_PREKEY_KEPT;
                                              }),
                               state.signed_prekeys.end() - 1);
    return rotate;
}

PrekeyBundle bundle_for(const PrekeyState& state, const Key32& identity_public, const OneTimePrekey* one_time) {
    PrekeyBundle bundle;
    bundle.device_id = state.device_id;
    bundle.identity_key = identity_public;
    // Without a signed prekey those bundle fields keep their default values.
    if (!state.signed_prekeys.empty()) {
        const SignedPrekey& newest = state.signed_prekeys.back();
        bundle.signed_prekey_id = newest.id;
        bundle.signed_prekey = newest.pair.public_key;
        bundle.signed_prekey_signature = newest.signature;
    }
    if (one_time) {
        bundle.has_one_time_prekey = true;
        bundle.one_time_prekey_id = one_time->id;
        bundle.one_time_prekey = one_time->pair.public_key;
    }
    return bundle;
}

const SignedPrekey* find_signed_prekey(const PrekeyState& state, std::uint32_t id) {
    for (const SignedPrekey& p : state.signed_prekeys)
        if (p.id == id) return &p;
    return nullptr;
}

const OneTimePrekey* find_one_time_prekey(const PrekeyState& state, std::uint32_t id) {
    // The last-resort id is checked first. It never appears in `one_time`, so the order cannot
    // hide a one-time key.
    if (state.last_resort.id == id) return &state.last_resort;
    for (const OneTimePrekey& p : state.one_time)
        if (p.id == id) return &p;
    return nullptr;
}

void consume_one_time_prekey(PrekeyState& state, std::uint32_t id) {
    // Only entries of `one_time` are removed, so using the last-resort id deletes nothing. An
    // unknown id is ignored.
    state.one_time.erase(std::remove_if(state.one_time.begin(), state.one_time.end(),
                                        [&](const OneTimePrekey& p) { return p.id == id; }),
                         state.one_time.end());
}

bool ephemeral_seen(const PrekeyState& state, const Key32& ephemeral) {
    for (const SeenEphemeral& seen : state.seen_ephemerals)
        if (seen.key == ephemeral) return true;
    return false;
}

void remember_ephemeral(PrekeyState& state, const Key32& ephemeral, std::int64_t now) {
    std::vector<SeenEphemeral>& seen = state.seen_ephemerals;
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [&](const SeenEphemeral& s) { return now - s.seen_at >= SIGNED_PREKEY_KEPT; }),
               seen.end());
    // When the list is full, enough of the oldest entries are removed to leave room for one. For
    // example, 10000 entries lose 1 and return to 10000 after the push. This relies on entries
    // being appended with non-decreasing times, so the front holds the oldest.
    if (seen.size() >= MAX_SEEN_EPHEMERALS) seen.erase(seen.begin(), seen.begin() + (seen.size() - MAX_SEEN_EPHEMERALS + 1));
    seen.push_back(SeenEphemeral{ephemeral, now});
}
