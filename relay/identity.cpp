// relay/identity.cpp — identity keys, pins, safety codes and identity proofs (see identity.h).
//
// Index: [SECTION] Pure functions, [SECTION] The identity file, [SECTION] Session events, [SECTION] Screen
#include "relay/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "protocol/names.h"
#include "relay/capabilities.h"
#include "relay/connection.h"
#include "relay/conversation.h"
#include "relay/keys.h"
#include "relay/outgoing.h"
#include "relay/texts.h"
#include "store/sessions.h"
#include "store/texts.h"

using nlohmann::json;

// [SECTION] Pure functions

std::string safety_code(const IdentityKey& a, const IdentityKey& b) {
    // Both sides must order the two keys the same way, so the lexicographically smaller key goes
    // first whichever side computes the code; swapping a and b gives the same hash input.
    const bool a_first = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    const IdentityKey& first = a_first ? a : b;
    const IdentityKey& second = a_first ? b : a;
    unsigned char both[2 * crypto_sign_PUBLICKEYBYTES];
    std::copy(first.begin(), first.end(), both);
    std::copy(second.begin(), second.end(), both + first.size());
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(hash, both, sizeof both);
    std::string code;
    // Each of the 12 groups reads the next 5 hash bytes as one big-endian number and keeps its
    // last five decimal digits, so 60 of the 64 hash bytes are used. For example, bytes 00 00 01
    // 86 A0 give 100000, which shows as "00000".
    for (int group = 0; group < 12; ++group) {
        unsigned long long value = 0;
        for (int i = 0; i < 5; ++i) value = (value << 8) | hash[group * 5 + i];
        // Five digits plus the terminating zero fit in 8 bytes.
        char digits[8];
        std::snprintf(digits, sizeof digits, "%05llu", value % 100000);
        if (group > 0) code += ' ';
        code += digits;
    }
    return code;
}

// The sender's session key comes before the receiver's. A proof made for one direction therefore
// does not verify for the other, nor for any other pair of session keys.
std::string identity_proof_message(const SessionKey& from_session, const SessionKey& to_session) {
    std::string message = "brindlewhisper identity proof\n";
    message.append(reinterpret_cast<const char*>(from_session.data()), from_session.size());
    message.append(reinterpret_cast<const char*>(to_session.data()), to_session.size());
    return message;
}

// The result is the prefix, then the base64 identity public key, a bar, then the base64 detached
// signature over identity_proof_message(own, peer).
std::string make_identity_proof(const unsigned char* identity_secret, const IdentityKey& identity_public,
                                const SessionKey& own_session, const SessionKey& peer_session) {
    const std::string message = identity_proof_message(own_session, peer_session);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         identity_secret);
    return std::string(IDENTITY_PROOF_PREFIX) + to_base64(identity_public.data(), identity_public.size()) + "|" +
           to_base64(signature, sizeof signature);
}

std::optional<IdentityKey> check_identity_proof(const std::string& text, const SessionKey& peer_session,
                                                const SessionKey& own_session) {
    // Any text lacking the prefix, the bar, or a well-formed key and signature yields nullopt
    // before any signature check.
    const std::string prefix = IDENTITY_PROOF_PREFIX;
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::size_t bar = text.find('|', prefix.size());
    if (bar == std::string::npos) return std::nullopt;
    IdentityKey key{};
    // Each buffer holds one byte more than the expected size. Only an exact decoded length of a
    // public key or a signature passes the checks below.
    unsigned char decoded_key[crypto_sign_PUBLICKEYBYTES + 1];
    unsigned char signature[crypto_sign_BYTES + 1];
    std::size_t key_length = 0, signature_length = 0;
    if (!from_base64(text.substr(prefix.size(), bar - prefix.size()), decoded_key, sizeof decoded_key, key_length) ||
        key_length != key.size())
        return std::nullopt;
    if (!from_base64(text.substr(bar + 1), signature, sizeof signature, signature_length) ||
        signature_length != crypto_sign_BYTES)
        return std::nullopt;
    std::copy(decoded_key, decoded_key + key.size(), key.begin());
    // The sender signed (its session, our session). Seen from here that is (peer_session,
    // own_session), so the arguments appear swapped relative to make_identity_proof.
    const std::string message = identity_proof_message(peer_session, own_session);
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key.data()) != 0)
        return std::nullopt;
    return key;
}

// With no pin the result is First, whatever the key. Otherwise the pinned and presented keys are
// compared with libsodium's constant-time comparison.
PinDecision decide_pin(const std::optional<IdentityKey>& pinned, const IdentityKey& presented) {
    if (!pinned) return PinDecision::First;
    return sodium_memcmp(pinned->data(), presented.data(), presented.size()) == 0 ? PinDecision::Same
                                                                                    : PinDecision::Changed;
}

// [SECTION] State

IdentityState identity_state;

namespace {

using Pin = IdentityState::Pin;
using PeerSession = IdentityState::PeerSession;

// These references alias fields of identity_state.data, so the code below reads them like globals.
// The GUARDED_BY annotations let the thread-safety analysis demand identity_mutex on every access.
Mutex& identity_mutex = identity_state.mutex;
std::string& own_user GUARDED_BY(identity_mutex) = identity_state.data.own_user;
bool& identity_loaded GUARDED_BY(identity_mutex) = identity_state.data.identity_loaded;
IdentityKey& own_public GUARDED_BY(identity_mutex) = identity_state.data.own_public;
unsigned char (&own_secret)[crypto_sign_SECRETKEYBYTES] GUARDED_BY(identity_mutex) = identity_state.data.own_secret;
json& identity_document GUARDED_BY(identity_mutex) = identity_state.data.identity_document;
std::map<std::string, Pin>& pins GUARDED_BY(identity_mutex) = identity_state.data.pins;
std::map<std::string, PeerSession>& peer_sessions GUARDED_BY(identity_mutex) = identity_state.data.peer_sessions;

// [SECTION] The identity file
// { "keys": { user: base64(seed) }, "pins": { user: { peer: { "key": base64, "verified": bool } } } }

bool read_identity_file(json& out, std::string& error) {
    std::ifstream in(IDENTITY_FILE, std::ios::binary);
    // A file that cannot be opened counts as no file, and the caller starts from an empty
    // document.
    if (!in) {
        out = json::object();
        return true;  // a first log-in on this profile
    }
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions marks malformed JSON as discarded instead of throwing. A valid
    // document that is not an object is refused the same way.
    out = json::parse(text.str(), nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
        error = std::string(IDENTITY_FILE) + " is damaged";
        return false;
    }
    return true;
}

// Written whole to a temporary file and renamed over the old one, owner-only, so a crash never leaves half
// a file and nobody else can read the secret key.
bool write_identity_file_locked(std::string& error) REQUIRES(identity_mutex) {
    const std::string text = identity_document.dump(1);
    const std::string temporary = std::string(IDENTITY_FILE) + ".tmp";
    // O_CREAT applies the 0600 mode only when it creates the file, so fchmod below enforces
    // owner-only access on a leftover temporary too. O_NOFOLLOW refuses a symbolic link at the
    // temporary path.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = temporary + ": cannot be written";
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    // The loop retries short writes until the whole text is written. A zero or negative return
    // stops it and marks the attempt failed.
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // fsync and close run even after a failed write so the descriptor is always closed. The data
    // reaches disk before the rename replaces the old file.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary is removed and the old file stays as it was.
    if (!ok || std::rename(temporary.c_str(), IDENTITY_FILE) != 0) {
        ::unlink(temporary.c_str());
        error = std::string(IDENTITY_FILE) + ": cannot be written";
        return false;
    }
    return true;
}

bool decode_key(const json& value, unsigned char* out, std::size_t size) {
    if (!value.is_string()) return false;
    // Only a decode of exactly `size` bytes is accepted. The scratch buffer is wiped afterwards
    // because it may hold a secret seed.
    std::vector<unsigned char> buffer(size + 1);
    std::size_t length = 0;
    if (!from_base64(value.get<std::string>(), buffer.data(), buffer.size(), length) || length != size) return false;
    std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), out);
    sodium_memzero(buffer.data(), buffer.size());
    return true;
}

// Files written before pins followed the folded name may hold one peer under two spellings: the pin the
// user verified holds, else the first.
void load_pins_locked() REQUIRES(identity_mutex) {
    // Pins are rebuilt from the document for own_user alone, so another user's pins in the same
    // file are never loaded.
    pins.clear();
    const json& all = identity_document["pins"];
    if (!all.is_object() || !all.contains(own_user) || !all[own_user].is_object()) return;
    for (const auto& [peer, entry] : all[own_user].items()) {
        Pin pin;
        if (!entry.is_object() || !entry.contains("key") || !decode_key(entry["key"], pin.key.data(), pin.key.size()))
            continue;
        pin.verified = entry.value("verified", false);
        // Entries are keyed by folded name. When two spellings fold alike, emplace keeps the first
        // unless a later one is verified and the kept one is not. For example, an unverified "Ann"
        // followed by a verified entry folding to the same name ends with the verified one.
        auto [it, fresh] = pins.emplace(fold_user_name(peer), pin);
        if (!fresh && pin.verified && !it->second.verified) it->second = pin;
    }
}

// Stored under the folded name; another spelling of the same peer left by an older file goes.
void store_pin_locked(const std::string& peer, const Pin& pin) REQUIRES(identity_mutex) {
    const std::string key = fold_user_name(peer);
    pins[key] = pin;
    // The pins object for own_user is created when it is missing or not an object, so the loop and
    // the assignment below work on an empty file too.
    json& mine = identity_document["pins"][own_user];
    if (!mine.is_object()) mine = json::object();
    for (auto it = mine.begin(); it != mine.end();)
        it = it.key() != key && fold_user_name(it.key()) == key ? mine.erase(it) : std::next(it);
    mine[key] = {{"key", to_base64(pin.key.data(), pin.key.size())}, {"verified", pin.verified}};
    std::string error;
    // A failed write is only reported. The pin still holds in memory for this run.
    if (!write_identity_file_locked(error)) std::cerr << texts::relay::CLIENT_ERROR << error << "\n";
}

std::optional<IdentityKey> pinned_locked(const std::string& peer) REQUIRES(identity_mutex) {
    auto it = pins.find(fold_user_name(peer));
    if (it == pins.end()) return std::nullopt;
    return it->second.key;
}

// The returned pointer points into peer_sessions and is valid only while identity_mutex is held.
PeerSession* find_session_locked(const std::string& peer) REQUIRES(identity_mutex) {
    auto it = peer_sessions.find(fold_user_name(peer));
    return it == peer_sessions.end() ? nullptr : &it->second;
}

void start_wait_timer() {
    try {
        std::thread([] {
            // The extra 100 ms makes sure wait_until has passed when the check runs. Without it, a
            // session started just before could be skipped as still waiting.
            std::this_thread::sleep_for(IDENTITY_WAIT + std::chrono::milliseconds(100));
            check_identity_waits(std::chrono::steady_clock::now());
        }).detach();
    } catch (...) {
        // No timer: the peer stays "checking" instead of being marked; nothing is shown as verified either.
    }
}

}  // namespace

// All per-user state is cleared first, so a failed load leaves no pins, no sessions and
// identity_loaded false.
bool load_own_identity(const std::string& user, std::string& error) {
    MutexLock lock(identity_mutex);
    identity_loaded = false;
    own_user = user;
    peer_sessions.clear();
    pins.clear();
    if (!read_identity_file(identity_document, error)) return false;
    if (!identity_document["keys"].is_object()) identity_document["keys"] = json::object();
    unsigned char seed[crypto_sign_SEEDBYTES];
    const json& keys = identity_document["keys"];
    // A missing or undecodable seed for this user is replaced by a new random one, and the file is
    // rewritten at once. If that write fails, the load fails and the seed is wiped.
    if (!keys.contains(user) || !decode_key(keys[user], seed, sizeof seed)) {
        randombytes_buf(seed, sizeof seed);
        identity_document["keys"][user] = to_base64(seed, sizeof seed);
        if (!write_identity_file_locked(error)) {
            sodium_memzero(seed, sizeof seed);
            return false;
        }
    }
    // Only the seed is stored. The key pair is derived from it on each load, and the seed is wiped
    // from the stack right after.
    crypto_sign_seed_keypair(own_public.data(), own_secret, seed);
    sodium_memzero(seed, sizeof seed);
    load_pins_locked();
    identity_loaded = true;
    return true;
}

std::optional<IdentityKey> own_identity_key() {
    MutexLock lock(identity_mutex);
    if (!identity_loaded) return std::nullopt;
    return own_public;
}

std::optional<IdentityKeyPair> own_identity_pair() {
    MutexLock lock(identity_mutex);
    if (!identity_loaded) return std::nullopt;
    IdentityKeyPair pair;
    std::copy(own_secret, own_secret + sizeof own_secret, pair.secret.begin());
    pair.public_key = own_public;
    return pair;
}

void IdentityState::reset() {
    MutexLock lock(mutex);
    // The secret key is wiped explicitly before the assignment resets every field to its default.
    sodium_memzero(data.own_secret, sizeof data.own_secret);
    data = Data{};
}

// [SECTION] Session events

void identity_on_session_ready(const std::string& peer) {
    // The held peer key and the own key are read before taking identity_mutex, since the lock is
    // never held while calling out.
    std::optional<PublicKey> peer_session = held_peer_key(peer);
    const SessionKey own = own_public_key();
    std::string proof;
    {
        MutexLock lock(identity_mutex);
        PeerSession& session = peer_sessions[fold_user_name(peer)];
        // Every new session starts over in Waiting. A status or presented key from an earlier
        // session of this peer does not carry over.
        session = PeerSession{};
        session.spelling = peer;
        session.status = IdentityStatus::Waiting;
        session.wait_until = std::chrono::steady_clock::now() + IDENTITY_WAIT;
        // A proof is made only when the identity loaded, the peer's session key is known and the
        // peer announced the identity capability. Otherwise the proof stays empty and nothing is
        // sent.
        if (identity_loaded && peer_session && peer_supports(peer, IDENTITY_CAPABILITY)) {
            proof = make_identity_proof(own_secret, own_public, own, *peer_session);
        }
    }
    // The timer starts even when no proof was sent, because the check concerns the proof expected
    // from the peer.
    start_wait_timer();
    // Sending happens after the lock is released.
    if (!proof.empty()) send_sealed_now(proof, peer, "");
}

void handle_identity_proof(const std::string& peer, const std::string& text) {
    std::optional<PublicKey> peer_session = held_peer_key(peer);
    const SessionKey own = own_public_key();
    std::optional<IdentityKey> key;
    // Without a held session key for the peer, key stays empty and the proof is treated as
    // invalid.
    if (peer_session) key = check_identity_proof(text, *peer_session, own);
    std::string warning, note;
    bool proved = false;
    {
        MutexLock lock(identity_mutex);
        if (!identity_loaded) return;  // no profile identity (its file failed): nothing to pin under or compare with
        PeerSession& session = peer_sessions[fold_user_name(peer)];
        if (session.spelling.empty()) session.spelling = peer;
        if (!key) {
            session.status = IdentityStatus::Invalid;
            // The presented key is cleared so that mark_identity_verified has nothing to confirm
            // after an invalid proof.
            session.presented.reset();
            warning = texts::relay::identity_proof_mismatch(peer);
        } else {
            // The new key is recorded even when it differs from the pin. This lets the user
            // confirm it later while the stored pin stays unchanged.
            session.presented = key;
            switch (decide_pin(pinned_locked(peer), *key)) {
                case PinDecision::First:
                    store_pin_locked(peer, Pin{*key, false});
                    session.status = IdentityStatus::Unverified;
                    note = texts::relay::identity_pinned(peer);
                    break;
                case PinDecision::Same:
                    session.status =
                        pins[fold_user_name(peer)].verified ? IdentityStatus::Verified : IdentityStatus::Unverified;
                    // Only a proof of the already pinned key releases a held resend request here.
                    // A first pin or a changed key does not.
                    proved = true;
                    break;
                case PinDecision::Changed:
                    session.status = IdentityStatus::Changed;
                    warning = texts::relay::identity_changed_warning(peer);
                    break;
            }
        }
    }
    // Messages go out after the lock is released, built from strings gathered while it was held.
    if (!warning.empty()) notify_in_conversation(peer, texts::store::system_line(warning));
    if (!note.empty()) add_message_to_session(peer, texts::store::system_line(note));
    if (proved) resend_held_for(peer);
}

void check_identity_waits(std::chrono::steady_clock::time_point now) {
    std::vector<std::string> missing;
    {
        MutexLock lock(identity_mutex);
        for (auto& [folded, session] : peer_sessions) {
            // Only sessions still Waiting whose deadline has passed change. A proof that arrived
            // in time has already moved the status on.
            if (session.status != IdentityStatus::Waiting || now < session.wait_until) continue;
            // An unpinned peer becomes None silently, as a peer without the feature. Only a pinned
            // peer is marked Missing and told about in its conversation.
            if (pins.count(folded)) {
                session.status = IdentityStatus::Missing;
                missing.push_back(session.spelling);
            } else {
                session.status = IdentityStatus::None;
            }
        }
    }
    for (const std::string& peer : missing)
        notify_in_conversation(peer, texts::store::system_line(texts::relay::identity_proof_missing(peer)));
}

// [SECTION] Keys presented outside a session

PinDecision present_identity(const std::string& peer, const IdentityKey& presented) {
    PinDecision decision = PinDecision::Changed;
    {
        MutexLock lock(identity_mutex);
        // With no loaded identity the key is reported as Same, so callers go ahead as if it
        // matched and nothing is pinned.
        if (!identity_loaded) return PinDecision::Same;  // no profile identity: nothing to pin under
        decision = decide_pin(pinned_locked(peer), presented);
        if (decision == PinDecision::First) store_pin_locked(peer, Pin{presented, false});
        // The identity panel shows the key presented; a changed one can be confirmed there ("Mark as
        // verified"), after which it is the pin and its bundle is taken.
        PeerSession& session = peer_sessions[fold_user_name(peer)];
        if (session.spelling.empty()) session.spelling = peer;
        session.presented = presented;
        // A Changed key never replaces the pin here. First and Same take Verified or Unverified
        // from the stored pin's flag.
        if (decision == PinDecision::Changed) session.status = IdentityStatus::Changed;
        else session.status = pins[fold_user_name(peer)].verified ? IdentityStatus::Verified : IdentityStatus::Unverified;
    }
    if (decision == PinDecision::First)
        add_message_to_session(peer, texts::store::system_line(texts::relay::identity_pinned(peer)));
    return decision;
}

// [SECTION] Screen

IdentityView identity_view(const std::string& peer) {
    MutexLock lock(identity_mutex);
    IdentityView view;
    const PeerSession* session = find_session_locked(peer);
    if (session) view.status = session->status;
    // The key this session presented is preferred over the pin. With a Changed status the safety
    // code is therefore derived from the new key the user would confirm.
    std::optional<IdentityKey> shown = session ? session->presented : std::nullopt;
    if (!shown) shown = pinned_locked(peer);
    if (identity_loaded && shown) view.safety_code = safety_code(own_public, *shown);
    switch (view.status) {
        // Before any session with the peer nothing could have brought a key: saying none came would
        // read as a fault. Once a session ran without one, the peer lacks the feature, and that is said.
        case IdentityStatus::None:
            // None means something different depending on whether a session ever started with this
            // peer.
            view.status_text = session ? texts::relay::identity_status_none(peer)
                                       : texts::relay::identity_status_before_session(peer);
            break;
        case IdentityStatus::Waiting: view.status_text = texts::relay::identity_status_waiting(peer); break;
        case IdentityStatus::Unverified:
            view.status_text = texts::relay::identity_status_unverified(peer);
            view.can_mark_verified = true;
            break;
        case IdentityStatus::Verified: view.status_text = texts::relay::IDENTITY_STATUS_VERIFIED; break;
        case IdentityStatus::Changed:
            view.status_text = texts::relay::identity_changed_warning(peer);
            view.can_mark_verified = true;
            view.warning = true;
            break;
        case IdentityStatus::Missing:
            view.status_text = texts::relay::identity_status_missing(peer);
            view.warning = true;
            break;
        case IdentityStatus::Invalid:
            view.status_text = texts::relay::identity_status_invalid(peer);
            view.warning = true;
            break;
    }
    return view;
}

bool mark_identity_verified(const std::string& peer) {
    {
        MutexLock lock(identity_mutex);
        PeerSession* session = find_session_locked(peer);
        // Confirmation needs a loaded identity, a session entry and a key that a valid proof or a
        // bundle presented.
        if (!identity_loaded || !session || !session->presented) return false;
        // Only Unverified and Changed can be confirmed. Waiting, Missing and Invalid sessions are
        // refused even when they hold a key.
        if (session->status != IdentityStatus::Unverified && session->status != IdentityStatus::Changed) return false;
        store_pin_locked(peer, Pin{*session->presented, true});
        session->status = IdentityStatus::Verified;
    }
    // This call is made after identity_mutex is released, since resend_held_for is called outside
    // the lock.
    resend_held_for(peer);  // the user confirmed this session's key: what it asked for may go now
    return true;
}

// [SECTION] Texts kept for the peer

bool identity_allows_resend(const std::string& peer) {
    MutexLock lock(identity_mutex);
    // Without a loaded identity or a pin for the peer there is nothing to prove, and a resend goes
    // ahead.
    if (!identity_loaded || !pinned_locked(peer)) return true;
    const PeerSession* session = find_session_locked(peer);
    // With a pin, only a session that proved the pinned key or was confirmed passes. Waiting,
    // Changed, Missing, Invalid, None and no session at all return false.
    return session && (session->status == IdentityStatus::Unverified || session->status == IdentityStatus::Verified);
}
