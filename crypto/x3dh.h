// crypto/x3dh.h — the X3DH key agreement: prekey bundles, their signatures, and the shared secret and
// associated data both sides derive.
//
// Identity keys are the Ed25519 identity keys the client already pins and shows safety codes for. X3DH's
// Diffie-Hellman steps need X25519 keys, so each side converts them (crypto_sign_ed25519_pk_to_curve25519 /
// _sk_to_curve25519); the published design signs with X25519 keys through XEdDSA instead, which libsodium
// does not offer, and the converted keys keep every pin and safety code valid. Signatures are Ed25519 over
// Encode(key); the associated data binds the Ed25519 identity keys themselves (the conversion maps two
// Ed25519 keys to one X25519 key, the pin is on the Ed25519 key).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.h"

// Encode(PK): one byte naming the key's kind, then the key's 32 bytes.
constexpr unsigned char KEY_KIND_X25519 = 0x01;
constexpr unsigned char KEY_KIND_ED25519 = 0x02;
// X3DH's info parameter: names this application and the version of its key agreement.
constexpr const char* X3DH_INFO = "Brindlewhisper X3DH v1";

struct DhKeyPair {
    Key32 secret{};
    Key32 public_key{};
};

// An Ed25519 identity: the 64-byte libsodium secret key (seed then public key) and the public key.
struct IdentityKeyPair {
    Signature64 secret{};
    Key32 public_key{};
};

// What the server hands out for one device of a user. The one-time slot holds a one-time prekey or, once
// they ran out, the last-resort prekey (either way named by its id).
struct PrekeyBundle {
    std::uint32_t device_id = 0;
    Key32 identity_key{};  // Ed25519
    std::uint32_t signed_prekey_id = 0;
    Key32 signed_prekey{};  // X25519
    Signature64 signed_prekey_signature{};
    bool has_one_time_prekey = false;
    std::uint32_t one_time_prekey_id = 0;
    Key32 one_time_prekey{};
};

// The 32-byte secret both sides share and the associated data Encode(IK_A) || Encode(IK_B).
struct X3dhSecret {
    Key32 shared_key{};
    std::string associated_data;
};

DhKeyPair generate_dh_key_pair();
DhKeyPair dh_key_pair_from_secret(const Key32& secret);
IdentityKeyPair identity_key_pair_from_seed(const Key32& seed);
// X25519; nullopt when the peer's key is of low order (the result would be all zeros).
std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public);
std::string encode_public_key(unsigned char kind, const Key32& key);

Signature64 sign_prekey(const IdentityKeyPair& identity, const Key32& prekey);
// True when the signed prekey's signature verifies under the bundle's identity key.
bool verify_bundle(const PrekeyBundle& bundle);

// The initiator's side with a fresh (or, in tests, a fixed) ephemeral key. Nullopt when the bundle's
// signature does not verify or a key is unusable.
std::optional<X3dhSecret> x3dh_initiate(const IdentityKeyPair& own, const PrekeyBundle& bundle,
                                        const DhKeyPair& ephemeral);
// The responder's mirror, from the initiator's identity and ephemeral keys and the responder's own signed
// prekey and (when the message named one) one-time or last-resort prekey.
std::optional<X3dhSecret> x3dh_respond(const IdentityKeyPair& own, const Key32& peer_identity,
                                       const Key32& peer_ephemeral, const DhKeyPair& signed_prekey,
                                       const DhKeyPair* one_time_prekey);
