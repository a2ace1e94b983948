// crypto/session.cpp — starting sessions with X3DH (see session.h).
#include "crypto/session.h"

#include <sodium.h>

namespace {

// The X3DH secret only seeds the ratchet: it is wiped on every way out of the function that derived it.
struct WipedOnExit {
    // The guard holds a reference, so the wipe acts on the X3DH result itself; declared after the
    // optional that owns it, it is destroyed first, so the key is zeroed before that storage goes
    // away.
    Key32& key;
    ~WipedOnExit() { sodium_memzero(key.data(), key.size()); }
};

}  // namespace

// Draws a random nonce, an ephemeral pair and a first ratchet pair, hands them to
// start_session_with_keys, and zeroes both local secrets whether or not the start succeeded.
std::optional<SessionStart> start_session(const IdentityKeyPair& own, std::uint32_t own_device,
                                          const PrekeyBundle& bundle, const std::string& first_plaintext) {
    Nonce24 nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    DhKeyPair ephemeral = generate_dh_key_pair();
    DhKeyPair ratchet_pair = generate_dh_key_pair();
    std::optional<SessionStart> start =
        start_session_with_keys(own, own_device, bundle, first_plaintext, ephemeral, ratchet_pair, nonce);
    // The session holds its own copy of the ratchet pair; the ephemeral secret must not outlive the agreement.
    sodium_memzero(ephemeral.secret.data(), ephemeral.secret.size());
    sodium_memzero(ratchet_pair.secret.data(), ratchet_pair.secret.size());
    return start;
}

std::optional<SessionStart> start_session_with_keys(const IdentityKeyPair& own, std::uint32_t own_device,
                                                    const PrekeyBundle& bundle, const std::string& first_plaintext,
                                                    const DhKeyPair& ephemeral, const DhKeyPair& ratchet_pair,
                                                    const Nonce24& nonce) {
    // A nullopt from x3dh_initiate ends the start before any session exists, so nothing else has
    // to be wiped.
    std::optional<X3dhSecret> secret = x3dh_initiate(own, bundle, ephemeral);
    if (!secret) return std::nullopt;
    // From here on, every return (a refused responder key, a failed seal or success) runs the
    // wipe.
    WipedOnExit wipe{secret->shared_key};
    std::optional<RatchetSession> session =
        ratchet_start_initiator(secret->shared_key, bundle.signed_prekey, ratchet_pair, secret->associated_data);
    if (!session) return std::nullopt;
    session->own_device = own_device;
    session->peer_device = bundle.device_id;
    // The first message is sealed before the session is moved into the result, so the stored
    // session already reflects this seal.
    std::optional<RatchetMessage> first = ratchet_seal_with_nonce(*session, first_plaintext, nonce);
    if (!first) return std::nullopt;
    // The session is moved out here, so `*session` must not be used after this line.
    SessionStart start{std::move(*session), InitialMessage{}};
    InitialMessage& initial = start.initial;
    initial.sender_device = own_device;
    initial.recipient_device = bundle.device_id;
    initial.identity_key = own.public_key;
    initial.ephemeral_key = ephemeral.public_key;
    initial.signed_prekey_id = bundle.signed_prekey_id;
    initial.has_one_time_prekey = bundle.has_one_time_prekey;
    // Without a one-time prekey the id goes out as 0, which the wire reader needs: it refuses a
    // nonzero id whose flag is clear.
    initial.one_time_prekey_id = bundle.has_one_time_prekey ? bundle.one_time_prekey_id : 0;
    initial.first = std::move(*first);
    return start;
}

std::optional<SessionAccept> accept_session(const IdentityKeyPair& own, PrekeyState& prekeys,
                                            const InitialMessage& message, std::int64_t now,
                                            const DhKeySource& next_pair) {
    // Messages for another device are refused before any prekey lookup or key agreement.
    if (message.recipient_device != prekeys.device_id) return std::nullopt;
    const SignedPrekey* signed_prekey = find_signed_prekey(prekeys, message.signed_prekey_id);
    const OneTimePrekey* one_time =
        message.has_one_time_prekey ? find_one_time_prekey(prekeys, message.one_time_prekey_id) : nullptr;
    // A named one-time prekey that is no longer stored (for example, already consumed by an
    // earlier accept) fails here, so a second copy of such an initial message is refused.
    if (!signed_prekey || (message.has_one_time_prekey && !one_time)) return std::nullopt;
    // Only a one-time prekey makes an initial message good for one session: without one, a repeat is refused.
    const bool single_use = one_time && one_time->id != prekeys.last_resort.id;
    // For keys that stay, the ephemeral key is the replay marker: a second initial message with an
    // already seen ephemeral key is refused.
    if (!single_use && ephemeral_seen(prekeys, message.ephemeral_key)) return std::nullopt;
    std::optional<X3dhSecret> secret = x3dh_respond(own, message.identity_key, message.ephemeral_key,
                                                    signed_prekey->pair, one_time ? &one_time->pair : nullptr);
    if (!secret) return std::nullopt;
    WipedOnExit wipe{secret->shared_key};
    SessionAccept accept{ratchet_start_responder(secret->shared_key, signed_prekey->pair, secret->associated_data), ""};
    accept.session.own_device = prekeys.device_id;
    accept.session.peer_device = message.sender_device;
    // Opening the first message proves the agreement. On failure this returns before `prekeys` is
    // written, which keeps the header's promise that nothing changes.
    OpenOutcome opened = ratchet_open(accept.session, message.first, now, next_pair);
    if (opened.result != OpenResult::Opened) return std::nullopt;
    accept.plaintext = std::move(opened.plaintext);
    // Prekey state changes only after a successful open. `one_time` still points into `prekeys`
    // because nothing has modified it since the lookup.
    if (single_use) consume_one_time_prekey(prekeys, one_time->id);
    else remember_ephemeral(prekeys, message.ephemeral_key, now);
    return accept;
}
