#!/usr/bin/python3
# tests/vectors/x3dh_ratchet.py — a second, independent implementation of the client's key agreement and
# ratchet (HKDF-SHA256, X3DH, the Double Ratchet, the wire forms), written from the published documents with
# Debian's python3-nacl and Python's hmac, to produce known answers the C++ code must reproduce.
#
#   x3dh_ratchet.py                 prints the vectors (fixed keys in, outputs out)
#   x3dh_ratchet.py --check FILE    exits 1 unless this script still prints exactly FILE's contents
#
# Every input is derived from a label with SHA-256, so the vectors need no randomness.
import hashlib
import hmac
import struct
import sys

from nacl import bindings as sodium

X3DH_INFO = b"Brindlewhisper X3DH v1"
RATCHET_INFO = b"Brindlewhisper ratchet v1"
KIND_X25519, KIND_ED25519 = 1, 2
VERSION, KIND_RATCHET, KIND_INITIAL, KIND_BUNDLE = 1, 1, 2, 3


def hkdf(salt, ikm, info, length):
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    okm, block, counter = b"", b"", 1
    while len(okm) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        okm += block
        counter += 1
    return okm[:length]


def fixed(label, size=32):
    return hashlib.sha256(b"brindlewhisper vector " + label.encode()).digest()[:size]


def encode_key(kind, key):
    return bytes([kind]) + key


def dh(secret, public):
    return sodium.crypto_scalarmult(secret, public)


class Identity:
    def __init__(self, seed):
        self.public, self.secret = sodium.crypto_sign_seed_keypair(seed)
        self.x_secret = sodium.crypto_sign_ed25519_sk_to_curve25519(self.secret)
        self.x_public = sodium.crypto_sign_ed25519_pk_to_curve25519(self.public)


class Pair:
    def __init__(self, secret):
        self.secret, self.public = secret, sodium.crypto_scalarmult_base(secret)


def x3dh_kdf(material):
    return hkdf(bytes(32), b"\xff" * 32 + material, X3DH_INFO, 32)


def x3dh_initiator(alice, ephemeral, bob_identity_public, spk, opk):
    bob_x = sodium.crypto_sign_ed25519_pk_to_curve25519(bob_identity_public)
    material = dh(alice.x_secret, spk) + dh(ephemeral.secret, bob_x) + dh(ephemeral.secret, spk)
    if opk is not None:
        material += dh(ephemeral.secret, opk)
    ad = encode_key(KIND_ED25519, alice.public) + encode_key(KIND_ED25519, bob_identity_public)
    return x3dh_kdf(material), ad


def x3dh_responder(bob, spk, opk, alice_identity_public, ephemeral_public):
    alice_x = sodium.crypto_sign_ed25519_pk_to_curve25519(alice_identity_public)
    material = dh(spk.secret, alice_x) + dh(bob.x_secret, ephemeral_public) + dh(spk.secret, ephemeral_public)
    if opk is not None:
        material += dh(opk.secret, ephemeral_public)
    ad = encode_key(KIND_ED25519, alice_identity_public) + encode_key(KIND_ED25519, bob.public)
    return x3dh_kdf(material), ad


def kdf_rk(rk, dh_out):
    out = hkdf(rk, dh_out, RATCHET_INFO, 64)
    return out[:32], out[32:]


def kdf_ck(ck):
    return hmac.new(ck, b"\x02", hashlib.sha256).digest(), hmac.new(ck, b"\x01", hashlib.sha256).digest()


def header_bytes(dh_public, pn, n):
    return bytes([VERSION, KIND_RATCHET]) + dh_public + struct.pack(">II", pn, n)


class Ratchet:
    """The Double Ratchet's state and its functions, named as the document names them."""

    def __init__(self, sk, ad):
        self.rk, self.ad = sk, ad
        self.dhs = self.dhr = self.cks = self.ckr = None
        self.ns = self.nr = self.pn = 0
        self.skipped = {}

    @classmethod
    def init_alice(cls, sk, ad, bob_public, pair):
        s = cls(sk, ad)
        s.dhs, s.dhr = pair, bob_public
        s.rk, s.cks = kdf_rk(s.rk, dh(pair.secret, bob_public))
        return s

    @classmethod
    def init_bob(cls, sk, ad, pair):
        s = cls(sk, ad)
        s.dhs = pair
        return s

    def encrypt(self, plaintext, nonce):
        self.cks, mk = kdf_ck(self.cks)
        header = header_bytes(self.dhs.public, self.pn, self.ns)
        self.ns += 1
        sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, self.ad + header, nonce, mk)
        return header + nonce + sealed

    def decrypt(self, message, next_pair):
        header, nonce, sealed = message[:42], message[42:66], message[66:]
        dh_public = header[2:34]
        pn, n = struct.unpack(">II", header[34:42])
        if (dh_public, n) in self.skipped:
            mk = self.skipped.pop((dh_public, n))
        else:
            if dh_public != self.dhr:
                self.skip(pn)
                self.dh_ratchet(dh_public, next_pair)
            self.skip(n)
            self.ckr, mk = kdf_ck(self.ckr)
            self.nr += 1
        return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, self.ad + header, nonce, mk)

    def skip(self, until):
        assert self.nr + 1000 >= until
        while self.ckr is not None and self.nr < until:
            self.ckr, mk = kdf_ck(self.ckr)
            self.skipped[(self.dhr, self.nr)] = mk
            self.nr += 1

    def dh_ratchet(self, dh_public, next_pair):
        self.pn, self.ns, self.nr, self.dhr = self.ns, 0, 0, dh_public
        self.rk, self.ckr = kdf_rk(self.rk, dh(self.dhs.secret, self.dhr))
        self.dhs = next_pair
        self.rk, self.cks = kdf_rk(self.rk, dh(self.dhs.secret, self.dhr))


def bundle_bytes(device, identity, spk_id, spk, signature, opk_id, opk):
    return (bytes([VERSION, KIND_BUNDLE]) + struct.pack(">I", device) + identity + struct.pack(">I", spk_id) + spk +
            signature + b"\x01" + struct.pack(">I", opk_id) + opk)


def initial_bytes(sender_device, recipient_device, identity, ephemeral, spk_id, opk_id, first):
    return (bytes([VERSION, KIND_INITIAL]) + struct.pack(">II", sender_device, recipient_device) + identity +
            ephemeral + struct.pack(">I", spk_id) + b"\x01" + struct.pack(">I", opk_id) + first)


def vectors():
    out = []

    def put(name, value):
        out.append(f"{name} {value.hex() if isinstance(value, bytes) else value}")

    alice, bob = Identity(fixed("alice identity seed")), Identity(fixed("bob identity seed"))
    spk, opk = Pair(fixed("bob signed prekey")), Pair(fixed("bob one-time prekey"))
    ephemeral = Pair(fixed("alice ephemeral"))
    ratchet_keys = {name: Pair(fixed(name)) for name in ("alice ratchet 1", "bob ratchet 1", "alice ratchet 2", "bob ratchet 2")}
    nonces = [fixed(f"nonce {i}", 24) for i in range(5)]
    texts = [f"message {i}: the green glow of an old terminal".encode() for i in range(5)]
    alice_device, bob_device, spk_id, opk_id = 1, 7, 3, 42

    for label, seed in (("alice_identity_seed", fixed("alice identity seed")), ("bob_identity_seed", fixed("bob identity seed"))):
        put(label, seed)
    put("bob_signed_prekey_secret", spk.secret)
    put("bob_one_time_prekey_secret", opk.secret)
    put("alice_ephemeral_secret", ephemeral.secret)
    for name, pair in ratchet_keys.items():
        put(name.replace(" ", "_") + "_secret", pair.secret)
    for i, nonce in enumerate(nonces):
        put(f"nonce_{i}", nonce)
    for i, text in enumerate(texts):
        put(f"text_{i}", text)
    put("alice_device", alice_device)
    put("bob_device", bob_device)
    put("signed_prekey_id", spk_id)
    put("one_time_prekey_id", opk_id)

    signature = sodium.crypto_sign(encode_key(KIND_X25519, spk.public), bob.secret)[:64]
    put("bundle", bundle_bytes(bob_device, bob.public, spk_id, spk.public, signature, opk_id, opk.public))
    sk, ad = x3dh_initiator(alice, ephemeral, bob.public, spk.public, opk.public)
    sk_bob, ad_bob = x3dh_responder(bob, spk, opk, alice.public, ephemeral.public)
    assert (sk, ad) == (sk_bob, ad_bob)
    put("x3dh_shared_key", sk)
    put("x3dh_associated_data", ad)
    put("x3dh_shared_key_without_one_time", x3dh_initiator(alice, ephemeral, bob.public, spk.public, None)[0])

    # Alice sends 0 and 1 on her first chain; Bob answers 2 and 3 after his DH ratchet step; Alice answers 4
    # after hers; Bob opens it with his second step.
    a = Ratchet.init_alice(sk, ad, spk.public, ratchet_keys["alice ratchet 1"])
    b = Ratchet.init_bob(sk_bob, ad_bob, spk)
    first = a.encrypt(texts[0], nonces[0])
    put("initial_message", initial_bytes(alice_device, bob_device, alice.public, ephemeral.public, spk_id, opk_id, first))
    messages = [first, a.encrypt(texts[1], nonces[1])]
    assert b.decrypt(messages[0], ratchet_keys["bob ratchet 1"]) == texts[0]
    assert b.decrypt(messages[1], None) == texts[1]
    messages += [b.encrypt(texts[2], nonces[2]), b.encrypt(texts[3], nonces[3])]
    assert a.decrypt(messages[2], ratchet_keys["alice ratchet 2"]) == texts[2]
    assert a.decrypt(messages[3], None) == texts[3]
    messages.append(a.encrypt(texts[4], nonces[4]))
    assert b.decrypt(messages[4], ratchet_keys["bob ratchet 2"]) == texts[4]
    for i, message in enumerate(messages):
        put(f"message_{i}", message)
    put("alice_root_key_after", a.rk)
    put("bob_root_key_after", b.rk)
    return "\n".join(out) + "\n"


def rfc5869_cases_hold():
    cases = [
        (bytes([0x0b] * 22), bytes(range(0x0d)), bytes(range(0xf0, 0xfa)), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"),
        (bytes(range(0x50)), bytes(range(0x60, 0xb0)), bytes(range(0xb0, 0x100)), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"),
        (bytes([0x0b] * 22), b"", b"", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"),
    ]
    return all(hkdf(salt, ikm, info, n).hex() == okm for ikm, salt, info, n, okm in cases)


def main():
    if not rfc5869_cases_hold():
        print("x3dh_ratchet.py: HKDF does not give RFC 5869's answers", file=sys.stderr)
        return 1
    produced = vectors()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != produced:
                print(f"x3dh_ratchet.py: {sys.argv[2]} differs from what this script computes", file=sys.stderr)
                return 1
        return 0
    sys.stdout.write(produced)
    return 0


if __name__ == "__main__":
    sys.exit(main())
