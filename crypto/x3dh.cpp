// crypto/x3dh.cpp — X3DH key agreement (see x3dh.h).
#include "crypto/x3dh.h"

#include <sodium.h>

#include "crypto/hkdf.h"

namespace {

// KDF(KM): HKDF over F || KM, F being 32 0xFF bytes (X25519), with a zero salt and X3DH_INFO.
Key32 x3dh_kdf(std::string key_material) {
    // The 32 0xFF bytes go in front of the DH outputs, so the HKDF input is 128 bytes with three
    // steps (32 + 3 × 32) and 160 with four.
    const std::string input = std::string(32, '\xff') + key_material;
    const std::string out = hkdf_sha256(std::string(32, '\0'), input, X3DH_INFO, 32);
    // key_material is taken by value and moved in by finish, so this wipes the concatenated DH
    // outputs once HKDF has consumed them.
    sodium_memzero(key_material.data(), key_material.size());
    Key32 key{};
    std::copy(out.begin(), out.end(), key.begin());
    return key;
}

std::optional<Key32> identity_public_to_x25519(const Key32& identity) {
    Key32 out{};
    // A nonzero return means libsodium could not convert this Ed25519 key, and both agreement
    // functions then return nullopt.
    if (crypto_sign_ed25519_pk_to_curve25519(out.data(), identity.data()) != 0) return std::nullopt;
    return out;
}

Key32 identity_secret_to_x25519(const IdentityKeyPair& identity) {
    Key32 out{};
    // The converted X25519 secret is sensitive; x3dh_initiate and x3dh_respond wipe their copy
    // with sodium_memzero after the DH steps.
    crypto_sign_ed25519_sk_to_curve25519(out.data(), identity.secret.data());
    return out;
}

// DH1 || DH2 || DH3 [|| DH4], each pair given as (secret, public); nullopt when any step fails.
std::optional<std::string> concat_dh(const std::pair<const Key32*, const Key32*> (&steps)[4], int count) {
    std::string material;
    for (int i = 0; i < count; ++i) {
        // Steps run in array order, so outputs are concatenated as DH1..DH4; both sides must fill
        // their arrays in this order. One failed step aborts the whole agreement.
        const std::optional<Key32> shared = x25519(*steps[i].first, *steps[i].second);
        if (!shared) return std::nullopt;
        material += key_bytes(*shared);
    }
    return material;
}

X3dhSecret finish(std::string material, const Key32& initiator_identity, const Key32& responder_identity) {
    X3dhSecret secret;
    secret.shared_key = x3dh_kdf(std::move(material));
    // The initiator's key always comes first, whichever side calls finish, so both sides build the
    // same 66 bytes (33 + 33).
    secret.associated_data = encode_public_key(KEY_KIND_ED25519, initiator_identity) +
                             encode_public_key(KEY_KIND_ED25519, responder_identity);
    return secret;
}

}  // namespace

DhKeyPair generate_dh_key_pair() {
    Key32 secret{};
    // crypto_scalarmult_base clamps the scalar itself, so any 32 random bytes serve as a secret.
    randombytes_buf(secret.data(), secret.size());
    return dh_key_pair_from_secret(secret);
}

DhKeyPair dh_key_pair_from_secret(const Key32& secret) {
    DhKeyPair pair;
    pair.secret = secret;
    crypto_scalarmult_base(pair.public_key.data(), secret.data());
    return pair;
}

IdentityKeyPair identity_key_pair_from_seed(const Key32& seed) {
    IdentityKeyPair pair;
    crypto_sign_seed_keypair(pair.public_key.data(), pair.secret.data(), seed.data());
    return pair;
}

std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public) {
    Key32 out{};
    if (crypto_scalarmult(out.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
    return out;
}

std::string encode_public_key(unsigned char kind, const Key32& key) {
    // Encode(PK) is 33 bytes: the kind byte, then the key.
    return std::string(1, static_cast<char>(kind)) + key_bytes(key);
}

Signature64 sign_prekey(const IdentityKeyPair& identity, const Key32& prekey) {
    // The signed message is the 33-byte encoding, kind byte included, so verify_bundle must
    // rebuild it with KEY_KIND_X25519 too.
    const std::string message = encode_public_key(KEY_KIND_X25519, prekey);
    Signature64 signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), identity.secret.data());
    return signature;
}

bool verify_bundle(const PrekeyBundle& bundle) {
    const std::string message = encode_public_key(KEY_KIND_X25519, bundle.signed_prekey);
    return crypto_sign_verify_detached(bundle.signed_prekey_signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       bundle.identity_key.data()) == 0;
}

std::optional<X3dhSecret> x3dh_initiate(const IdentityKeyPair& own, const PrekeyBundle& bundle,
                                        const DhKeyPair& ephemeral) {
    // The signature is checked before any DH step, so an unsigned prekey never enters the key
    // material.
    if (!verify_bundle(bundle)) return std::nullopt;
    const std::optional<Key32> peer_identity = identity_public_to_x25519(bundle.identity_key);
    if (!peer_identity) return std::nullopt;
    Key32 own_identity = identity_secret_to_x25519(own);
    // Each pair mirrors one in x3dh_respond with the roles swapped; the two sides get equal
    // outputs only if the k-th entries match.
    const std::pair<const Key32*, const Key32*> steps[4] = {
        {&own_identity, &bundle.signed_prekey},        // DH1 = DH(IK_A, SPK_B)
        {&ephemeral.secret, &*peer_identity},          // DH2 = DH(EK_A, IK_B)
        {&ephemeral.secret, &bundle.signed_prekey},    // DH3 = DH(EK_A, SPK_B)
        {&ephemeral.secret, &bundle.one_time_prekey},  // DH4 = DH(EK_A, OPK_B)
    };
    // Without a one-time prekey the count is 3 and the fourth entry is never read.
    std::optional<std::string> material = concat_dh(steps, bundle.has_one_time_prekey ? 4 : 3);
    // The wipe comes before the failure check, so the converted secret is cleared on both paths.
    sodium_memzero(own_identity.data(), own_identity.size());
    if (!material) return std::nullopt;
    return finish(std::move(*material), own.public_key, bundle.identity_key);
}

std::optional<X3dhSecret> x3dh_respond(const IdentityKeyPair& own, const Key32& peer_identity,
                                       const Key32& peer_ephemeral, const DhKeyPair& signed_prekey,
                                       const DhKeyPair* one_time_prekey) {
    const std::optional<Key32> peer_identity_x25519 = identity_public_to_x25519(peer_identity);
    if (!peer_identity_x25519) return std::nullopt;
    Key32 own_identity = identity_secret_to_x25519(own);
    // This placeholder only fills the fourth slot when no one-time prekey was given; the count of
    // 3 then keeps it from being read.
    const Key32 none{};
    const std::pair<const Key32*, const Key32*> steps[4] = {
        {&signed_prekey.secret, &*peer_identity_x25519},                  // DH1
        {&own_identity, &peer_ephemeral},                                 // DH2
        {&signed_prekey.secret, &peer_ephemeral},                         // DH3
        {one_time_prekey ? &one_time_prekey->secret : &none, &peer_ephemeral},  // DH4
    };
    // The count must match the initiator's: the caller passes a one-time prekey only when the
    // message named one, so both sides concatenate the same number of outputs.
    std::optional<std::string> material = concat_dh(steps, one_time_prekey ? 4 : 3);
    sodium_memzero(own_identity.data(), own_identity.size());
    if (!material) return std::nullopt;
    // The peer is the initiator here, so its key goes first and the associated data equals the
    // initiator's.
    return finish(std::move(*material), peer_identity, own.public_key);
}
