// crypto/ratchet.cpp — the Double Ratchet (see ratchet.h).
#include "crypto/ratchet.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/hkdf.h"

namespace {

// KDF_RK: the new root key and a chain key from the root key and a DH output.
void kdf_root(Key32& root_key, Key32& chain_key, const Key32& dh_output) {
    // The root key is the HKDF salt and the DH output is the input key, with 64 bytes asked for.
    // The first 32 bytes become the new root key and the last 32 the chain key. A length of 64 is
    // inside HKDF's limit, so `out` never comes back empty. It is wiped once copied.
    std::string out = hkdf_sha256(key_bytes(root_key), key_bytes(dh_output), RATCHET_INFO, 64);
    std::copy(out.begin(), out.begin() + 32, root_key.begin());
    std::copy(out.begin() + 32, out.end(), chain_key.begin());
    sodium_memzero(out.data(), out.size());
}

// KDF_CK: the message key (HMAC of 0x01 under the chain key), and the chain key moved on (HMAC of 0x02).
// Both HMACs start from one keyed state: every message pays for this, so the key is absorbed once.
Key32 kdf_chain(Key32& chain_key) {
    // `keyed` is initialised once. `state` is a copy of it that finishes into the message key, and
    // `keyed` itself then finishes into the next chain key. The message key therefore comes from
    // the old chain key before the chain key is overwritten in place.
    crypto_auth_hmacsha256_state keyed, state;
    crypto_auth_hmacsha256_init(&keyed, chain_key.data(), chain_key.size());
    const unsigned char message_input = 0x01, chain_input = 0x02;
    Key32 message_key{};
    state = keyed;
    crypto_auth_hmacsha256_update(&state, &message_input, 1);
    crypto_auth_hmacsha256_final(&state, message_key.data());
    crypto_auth_hmacsha256_update(&keyed, &chain_input, 1);
    crypto_auth_hmacsha256_final(&keyed, chain_key.data());
    sodium_memzero(&state, sizeof state);
    return message_key;
}

// The session's associated data comes first, then the encoded header, so the header is
// authenticated. A message whose ratchet key or number was altered fails to decrypt.
std::string aead_data(const RatchetSession& session, const RatchetHeader& header) {
    return session.associated_data + encode_ratchet_header(header);
}

bool decrypt(const Key32& message_key, const RatchetMessage& message, const std::string& ad, std::string& plaintext) {
    // Ciphertext shorter than the tag is refused here, before the subtraction below could wrap.
    if (message.ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return false;
    plaintext.resize(message.ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plaintext.data()), &length, nullptr,
        reinterpret_cast<const unsigned char*>(message.ciphertext.data()), message.ciphertext.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), message.nonce.data(), message_key.data());
    // On failure the output is cleared, so a caller never sees partly written plaintext.
    if (rc != 0) plaintext.clear();
    return rc == 0;
}

// This is a linear scan for the smallest `stored_at`. It is called only right after an insert
// pushed the map past MAX_SKIPPED_KEYS, so the map is never empty here.
void drop_oldest_skipped_key(RatchetSession& session) {
    auto oldest = std::min_element(session.skipped.begin(), session.skipped.end(), [](const auto& a, const auto& b) {
        return a.second.stored_at < b.second.stored_at;
    });
    session.skipped.erase(oldest);
}

// Stores the receiving chain's keys up to (not including) `until`; false when that is more than MAX_SKIP.
bool skip_message_keys(RatchetSession& session, std::uint32_t until, std::int64_t now) {
    // The sum is widened to 64 bits so `received + MAX_SKIP` cannot wrap. When `until` is at or
    // below `received`, nothing is stored.
    if (static_cast<std::uint64_t>(session.received) + MAX_SKIP < until) return false;
    // Before the first incoming message there is no receiving chain to derive keys from, so there
    // is nothing to store.
    if (!session.has_receiving_chain) return true;
    while (session.received < until) {
        const Key32 message_key = kdf_chain(session.receiving_chain);
        // Keys are stored under (remote ratchet key, number), so a late message from an older
        // chain still finds its key after later ratchets. For example, with received 2 and until
        // 5, keys 2, 3 and 4 are stored and received ends at 5.
        session.skipped[{session.remote_key, session.received}] = SkippedKey{message_key, now};
        if (session.skipped.size() > MAX_SKIPPED_KEYS) drop_oldest_skipped_key(session);
        ++session.received;
    }
    return true;
}

bool dh_ratchet(RatchetSession& session, const RatchetHeader& header, const DhKeySource& next_pair) {
    // The length of the sending chain being closed goes into every later header, so the peer knows
    // how many keys to store for it.
    session.previous_chain_length = session.sent;
    session.sent = 0;
    session.received = 0;
    session.remote_key = header.ratchet_key;
    session.has_remote_key = true;
    // The receiving chain comes from the old sending pair and the new remote key, mirroring the
    // peer's sending step. Then a fresh pair from `next_pair` gives the new sending chain. A
    // failure leaves the session half-changed, but open_on runs on a working copy that is
    // discarded.
    const std::optional<Key32> receiving = x25519(session.sending_pair.secret, session.remote_key);
    if (!receiving) return false;
    kdf_root(session.root_key, session.receiving_chain, *receiving);
    session.has_receiving_chain = true;
    session.sending_pair = next_pair();
    const std::optional<Key32> sending = x25519(session.sending_pair.secret, session.remote_key);
    if (!sending) return false;
    kdf_root(session.root_key, session.sending_chain, *sending);
    session.has_sending_chain = true;
    return true;
}

// The document's RatchetDecrypt on a working copy; the caller keeps the copy only when it opened.
OpenResult open_on(RatchetSession& s, const RatchetMessage& message, std::int64_t now, const DhKeySource& next_pair,
                   std::string& plaintext) {
    const RatchetHeader& header = message.header;
    const std::string ad = aead_data(s, header);
    auto stored = s.skipped.find({header.ratchet_key, header.number});
    if (stored != s.skipped.end()) {
        // The stored key is kept on failure, so the genuine message can still open later.
        if (!decrypt(stored->second.message_key, message, ad, plaintext)) return OpenResult::Undecryptable;
        s.skipped.erase(stored);
        return OpenResult::Opened;
    }
    const bool same_chain = s.has_remote_key && header.ratchet_key == s.remote_key;
    // On the same chain, a number below `received` with no stored key means that key was already
    // used.
    if (same_chain && header.number < s.received) return OpenResult::Duplicate;
    if (!same_chain) {
        // Before ratcheting, keys for the rest of the old receiving chain are stored, up to the
        // sender's previous_chain_length.
        if (!skip_message_keys(s, header.previous_chain_length, now)) return OpenResult::TooManySkipped;
        if (!dh_ratchet(s, header, next_pair)) return OpenResult::Undecryptable;
    }
    // For example, with received 2 and number 5, keys 2 to 4 are stored, key 5 opens the message
    // and received becomes 6.
    if (!skip_message_keys(s, header.number, now)) return OpenResult::TooManySkipped;
    const Key32 message_key = kdf_chain(s.receiving_chain);
    ++s.received;
    return decrypt(message_key, message, ad, plaintext) ? OpenResult::Opened : OpenResult::Undecryptable;
}

// The common case, the next message of the current receiving chain with no skipped keys held, needs no
// working copy of the session: only the chain key and the count move, and only once the message opened.
bool is_next_in_chain(const RatchetSession& s, const RatchetHeader& header) {
    // `skipped` must be empty because this path skips drop_expired_skipped_keys. With no stored
    // keys there is nothing that could expire.
    return s.skipped.empty() && s.has_receiving_chain && s.has_remote_key && header.ratchet_key == s.remote_key &&
           header.number == s.received;
}

OpenResult open_next_in_chain(RatchetSession& s, const RatchetMessage& message, std::string& plaintext) {
    // A copy of the chain key is moved on here, so a message that fails to open leaves the session
    // untouched.
    Key32 chain_key = s.receiving_chain;
    const Key32 message_key = kdf_chain(chain_key);
    if (!decrypt(message_key, message, aead_data(s, message.header), plaintext)) return OpenResult::Undecryptable;
    s.receiving_chain = chain_key;
    ++s.received;
    return OpenResult::Opened;
}

}  // namespace

std::optional<RatchetSession> ratchet_start_initiator(const Key32& shared_key, const Key32& responder_key,
                                                      const DhKeyPair& own_pair, std::string associated_data) {
    // The initiator's first sending chain comes from the shared key and DH(own pair, responder
    // key). It gets a receiving chain only when a reply arrives with a new ratchet key.
    RatchetSession s;
    s.associated_data = std::move(associated_data);
    s.sending_pair = own_pair;
    s.remote_key = responder_key;
    s.has_remote_key = true;
    s.root_key = shared_key;
    const std::optional<Key32> dh = x25519(own_pair.secret, responder_key);
    if (!dh) return std::nullopt;
    kdf_root(s.root_key, s.sending_chain, *dh);
    s.has_sending_chain = true;
    return s;
}

RatchetSession ratchet_start_responder(const Key32& shared_key, const DhKeyPair& signed_prekey,
                                       std::string associated_data) {
    // With no sending chain and no remote key, sealing fails until the first message opens. That
    // message then takes the dh_ratchet path, whose DH of the signed prekey with the initiator's
    // ratchet key matches the initiator's first step.
    RatchetSession s;
    s.associated_data = std::move(associated_data);
    s.sending_pair = signed_prekey;
    s.root_key = shared_key;
    return s;
}

std::optional<RatchetMessage> ratchet_seal(RatchetSession& session, const std::string& plaintext) {
    Nonce24 nonce{};
    // A fresh random nonce is drawn for each message.
    randombytes_buf(nonce.data(), nonce.size());
    return ratchet_seal_with_nonce(session, plaintext, nonce);
}

std::optional<RatchetMessage> ratchet_seal_with_nonce(RatchetSession& session, const std::string& plaintext,
                                                      const Nonce24& nonce) {
    // This fails with no sending chain (a responder that has not yet received) or when the
    // plaintext exceeds MAX_SEALED_PLAINTEXT.
    if (!session.has_sending_chain || plaintext.size() > MAX_SEALED_PLAINTEXT) return std::nullopt;
    RatchetMessage message;
    // The number is the count before the increment: the first message of each chain carries 0.
    message.header = RatchetHeader{session.sending_pair.public_key, session.previous_chain_length, session.sent};
    message.nonce = nonce;
    const Key32 message_key = kdf_chain(session.sending_chain);
    ++session.sent;
    const std::string ad = aead_data(session, message.header);
    // The ciphertext is the plaintext length plus the Poly1305 tag.
    message.ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(message.ciphertext.data()), &length,
        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce.data(), message_key.data());
    return message;
}

OpenOutcome ratchet_open(RatchetSession& session, const RatchetMessage& message, std::int64_t now,
                         const DhKeySource& next_pair) {
    OpenOutcome outcome;
    if (is_next_in_chain(session, message.header)) {
        outcome.result = open_next_in_chain(session, message, outcome.plaintext);
        return outcome;
    }
    // Every other case runs on a copy, which replaces the session only when it opened. A
    // Duplicate, TooManySkipped or Undecryptable result leaves the session exactly as it was,
    // including the expiry of old stored keys.
    RatchetSession working = session;
    drop_expired_skipped_keys(working, now);
    outcome.result = open_on(working, message, now, next_pair, outcome.plaintext);
    if (outcome.result == OpenResult::Opened) session = std::move(working);
    return outcome;
}

void drop_expired_skipped_keys(RatchetSession& session, std::int64_t now) {
    for (auto it = session.skipped.begin(); it != session.skipped.end();) {
        // A key whose age reaches SKIPPED_KEY_LIFETIME is erased. erase returns the following
        // iterator, so the loop advances without skipping an entry.
        if (now - it->second.stored_at >= SKIPPED_KEY_LIFETIME)
            it = session.skipped.erase(it);
        else
            ++it;
    }
}
