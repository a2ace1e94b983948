// server/accounts.cpp — account rules, Argon2id password hashes, signed bearer tokens and log-in limits.
#include "server/accounts.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <vector>

#include "server/cluster.h"

namespace brindle::server {

namespace {

// [SECTION] UTF-8
// Decodes one code point at text[i]; returns its length, or 0 when the bytes are no valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
size_t decode_utf8(const std::string& text, size_t i, uint32_t& cp) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    unsigned char c = s[i];
    if (c < 0x80) { cp = c; return 1; }
    size_t len;
    uint32_t min;
    // The lead byte fixes the sequence length and the smallest code point that length may encode;
    // for example 0xC0 0x80 decodes to 0, which is below min 0x80, so the final check refuses this
    // overlong form.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is refused rather than read past the end.
    if (i + len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
        // Each continuation byte must be 10xxxxxx and adds six bits; for example 0xC3 0xA9 gives
        // (0x03 << 6) | 0x29 = 0xE9.
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Used for user names: any code point that returns true here makes valid_user_name refuse the
// whole name.
bool is_blank_or_control(uint32_t cp) {
    if (cp < 0x20 || cp == 0x20 || cp == 0x7F) return true;
    if (cp >= 0x80 && cp <= 0xA0) return true;  // C1 controls and no-break space
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
        return true;  // Unicode spaces, zero-width and direction marks, line separators
    return false;
}

// [SECTION] Hash slots
std::mutex hash_slots_mutex;
std::condition_variable hash_slots_cv;
// Four slots bound how many Argon2id hashes and verifications run at once; at 19 MiB each, that
// keeps them near 76 MiB in total.
int hash_slots_free = 4;

// Works as a counting semaphore held for a scope: hash_password and verify_password each hold one
// for their whole libsodium call.
struct HashSlot {
    HashSlot() {
        std::unique_lock<std::mutex> lock(hash_slots_mutex);
        // Blocks with no timeout, so a fifth concurrent hash waits until one of the four running
        // ones finishes.
        hash_slots_cv.wait(lock, [] { return hash_slots_free > 0; });
        --hash_slots_free;
    }
    ~HashSlot() {
        { std::lock_guard<std::mutex> lock(hash_slots_mutex); ++hash_slots_free; }
        // Notifies after the lock is released, so the woken waiter can take it at once; each freed
        // slot wakes one waiter.
        hash_slots_cv.notify_one();
    }
};

std::string b64url(const unsigned char* data, size_t len) {
    // libsodium's encoded length counts a terminating null, so the buffer ends in one and the
    // string constructor stops there.
    std::vector<char> out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return std::string(out.data());
}

bool from_b64url(const std::string& text, std::string& out) {
    // An empty part decodes to nothing; libsodium must not be handed the null data of an empty buffer.
    if (text.empty()) {
        out.clear();
        return true;
    }
    // Decoding never yields more bytes than it reads, so the input size is enough room.
    std::vector<unsigned char> buf(text.size());
    size_t written = 0;
    // With no ignore set and no end pointer, any character outside the URL-safe alphabet, or
    // padding, fails the whole part.
    if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &written, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return false;
    out.assign(reinterpret_cast<const char*>(buf.data()), written);
    return true;
}

bool parse_int64(const std::string& text, int64_t& out) {
    // At most 18 digits keeps v below 10^18, so the loop cannot overflow int64; signs and empty
    // text are refused.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

// [SECTION] Names and passwords
bool valid_utf8(const std::string& text) {
    uint32_t cp;
    for (size_t i = 0; i < text.size();) {
        size_t len = decode_utf8(text, i, cp);
        if (!len) return false;
        i += len;
    }
    return true;
}

bool valid_user_name(const std::string& name) {
    // Lengths count bytes, not characters, so eleven three-byte characters (33 bytes) are too
    // long.
    if (name.size() < 3 || name.size() > 32 || name[0] == '.') return false;
    uint32_t cp;
    for (size_t i = 0; i < name.size();) {
        size_t len = decode_utf8(name, i, cp);
        if (!len || is_blank_or_control(cp)) return false;
        // Refusing ':' here keeps the name field of a token free of the separator that read_token
        // splits on.
        if (cp == '|' || cp == '/' || cp == '\\' || cp == ':') return false;
        i += len;
    }
    return true;
}

bool valid_password(const std::string& password) {
    return password.size() >= 8 && password.size() <= 128;
}

std::string hash_password(const std::string& password) {
    // The slot is held for the whole hash and released on return, on the failure path too.
    HashSlot slot;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), PASSWORD_HASH_PASSES, PASSWORD_HASH_MEMORY,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return "";
    // The string crypto_pwhash_str_alg writes is null-terminated and records the algorithm and
    // parameters used.
    return out;
}

bool password_hash_outdated(const std::string& hash) {
    // libsodium returns 1 for other parameters and -1 for a string it cannot parse; both count as
    // outdated here.
    return crypto_pwhash_str_needs_rehash(hash.c_str(), PASSWORD_HASH_PASSES, PASSWORD_HASH_MEMORY) != 0;
}

bool store_rehashed_password(Store& db, int64_t id, const std::string& old_hash, const std::string& new_hash,
                             std::string& error) {
    // old_hash goes to the database call, which is given the hash expected to be stored now.
    return db.replace_password_hash(id, old_hash, new_hash, error);
}

bool verify_password(const std::string& hash, const std::string& password) {
    HashSlot slot;
    // Cost and memory are read from the stored string, so hashes made with other parameters still
    // verify.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void verify_password_dummy(const std::string& password) {
    // Made once with the same parameters as real hashes; it matches no password anyone can know.
    static const std::string dummy = [] {
        unsigned char random[32];
        randombytes_buf(random, sizeof random);
        return hash_password(std::string(reinterpret_cast<char*>(random), sizeof random));
    }();
    // The result is ignored; only the time and the slot it spends matter.
    verify_password(dummy, password);
}

// [SECTION] Tokens
std::string make_token(const TokenKey& key, const TokenClaims& claims) {
    // Example: user 7, version 2, expiry 900 and name "ab1" give the body "7:2:900:ab1".
    std::string body = std::to_string(claims.user_id) + ":" + std::to_string(claims.version) + ":" +
                       std::to_string(claims.expires) + ":" + claims.name;
    unsigned char mac[crypto_auth_BYTES];
    // The MAC covers the plain body, before encoding, under the 32-byte key.
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(body.data()), body.size(), key.data());
    // The base64url alphabet holds no '.', so read_token can split on the first dot.
    return b64url(reinterpret_cast<const unsigned char*>(body.data()), body.size()) + "." +
           b64url(mac, sizeof mac);
}

std::optional<TokenClaims> read_token(const TokenKey& key, const std::string& token, int64_t now) {
    // Oversized tokens are refused before any decoding or MAC work.
    if (token.size() > 512) return std::nullopt;
    size_t dot = token.find('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string body, mac;
    if (!from_b64url(token.substr(0, dot), body) || !from_b64url(token.substr(dot + 1), mac)) return std::nullopt;
    if (mac.size() != crypto_auth_BYTES) return std::nullopt;
    // The MAC is checked before any field is parsed, so a body that fails it never reaches the
    // parser.
    if (crypto_auth_verify(reinterpret_cast<const unsigned char*>(mac.data()),
                           reinterpret_cast<const unsigned char*>(body.data()), body.size(), key.data()) != 0)
        return std::nullopt;
    // Fields: id, version, expiry, then the name (which holds no ':').
    TokenClaims claims;
    // Only the first three colons split the body; everything after the third is the name.
    size_t a = body.find(':'), b = body.find(':', a + 1), c = body.find(':', b + 1);
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return std::nullopt;
    if (!parse_int64(body.substr(0, a), claims.user_id) || !parse_int64(body.substr(a + 1, b - a - 1), claims.version) ||
        !parse_int64(body.substr(b + 1, c - b - 1), claims.expires))
        return std::nullopt;
    claims.name = body.substr(c + 1);
    // Expiry is exclusive: a token with expires 900 already fails at now = 900.
    if (now >= claims.expires) return std::nullopt;
    return claims;
}

std::optional<UserRecord> user_for_token(Store& db, const TokenKey& key, const std::string& token,
                                         int64_t now) {
    auto claims = read_token(key, token, now);
    if (!claims) return std::nullopt;
    std::string error;
    // A lookup error and a missing account both give no user; the error text is dropped.
    auto user = db_find_user_by_id(db, claims->user_id, error);
    // Once the stored token version changes, every token signed with the old version fails here.
    if (!user || user->token_version != claims->version) return std::nullopt;
    return user;
}

// [SECTION] Rate limits
namespace {
bool expired(const FailureLimiter& limiter, const FailureLimiter::Entry& e, std::chrono::steady_clock::time_point now) {
    // A window runs from the key's first event, not its latest: with 15 minutes, an entry begun at
    // t is expired at t + 15 min however many events followed.
    return now - e.first >= limiter.window;
}
}  // namespace

namespace {
// The key's entry while its window runs (an expired one is dropped); the caller holds the lock.
const FailureLimiter::Entry* live_entry(FailureLimiter& limiter, const std::string& key,
                                        std::chrono::steady_clock::time_point now) {
    auto it = limiter.events.find(key);
    if (it == limiter.events.end()) return nullptr;
    // Expired entries are removed lazily, when their key is next read.
    if (expired(limiter, it->second, now)) {
        limiter.events.erase(it);
        return nullptr;
    }
    return &it->second;
}
}  // namespace

namespace {
// Cluster counts are used only with a shared name and clustering on; when a cluster call returns
// false, the callers below use the local map instead.
bool shared(const FailureLimiter& limiter) { return !limiter.shared_name.empty() && cluster_enabled(); }
std::string shared_key(const FailureLimiter& limiter, const std::string& key) { return limiter.shared_name + ":" + key; }
}  // namespace

int limiter_count(FailureLimiter& limiter, const std::string& key, std::chrono::steady_clock::time_point now) {
    int count = 0;
    int64_t left = 0;
    if (shared(limiter) && cluster_counter_get(shared_key(limiter, key), count, left)) return count;
    std::lock_guard<std::mutex> lock(limiter.limiter_mutex);
    const FailureLimiter::Entry* entry = live_entry(limiter, key, now);
    return entry ? entry->count : 0;
}

int64_t limiter_retry_after(FailureLimiter& limiter, const std::string& key, std::chrono::steady_clock::time_point now) {
    int count = 0;
    int64_t left = 0;
    if (shared(limiter) && cluster_counter_get(shared_key(limiter, key), count, left))
        return count < limiter.max_events ? 0 : std::max<int64_t>(left, 1);
    std::lock_guard<std::mutex> lock(limiter.limiter_mutex);
    const FailureLimiter::Entry* entry = live_entry(limiter, key, now);
    if (!entry || entry->count < limiter.max_events) return 0;
    // duration_cast truncates, so 1.8 s left gives 1; under one second still reports 1, so a
    // blocked key never reads 0.
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(entry->first + limiter.window - now).count();
    return wait < 1 ? 1 : wait;
}

void limiter_record(FailureLimiter& limiter, const std::string& key, std::chrono::steady_clock::time_point now) {
    // limiter_take's verdict is discarded; the event is still counted.
    limiter_take(limiter, key, now);
}

bool limiter_take(FailureLimiter& limiter, const std::string& key, std::chrono::steady_clock::time_point now) {
    int count = 0;
    if (shared(limiter) && cluster_counter_add(shared_key(limiter, key), limiter.window, count))
        return count <= limiter.max_events;
    std::lock_guard<std::mutex> lock(limiter.limiter_mutex);
    auto it = limiter.events.find(key);
    // Only a new key starts the sweep; keys already present are updated even when the map is full.
    if (it == limiter.events.end() && limiter.events.size() >= limiter.max_keys) {
        // erase returns the following iterator, so removing while walking stays valid.
        for (auto e = limiter.events.begin(); e != limiter.events.end();)
            e = expired(limiter, e->second, now) ? limiter.events.erase(e) : std::next(e);
        // Still full of live keys: forget some rather than grow.
        while (limiter.events.size() >= limiter.max_keys) limiter.events.erase(limiter.events.begin());
    }
    // operator[] creates a missing entry with count 0 and a default time point, which the next
    // line replaces.
    FailureLimiter::Entry& entry = limiter.events[key];
    if (entry.count == 0 || expired(limiter, entry, now)) entry = FailureLimiter::Entry{0, now};
    // The count stops at four times the limit, so it stays bounded however many events come; with
    // max_events 10 the 11th take returns false.
    if (entry.count < limiter.max_events * 4) ++entry.count;
    return entry.count <= limiter.max_events;
}

std::string address_bucket(const std::string& address) {
    in6_addr v6{};
    // Text that does not parse as IPv6, plain IPv4 included, comes back unchanged and is its own
    // key.
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : address;
    }
    // Zeroing the low 64 bits leaves the /64 prefix, so every address in one /64 gives the same
    // key.
    std::memset(v6.s6_addr + 8, 0, 8);
    if (!inet_ntop(AF_INET6, &v6, text, sizeof text)) return address;
    return std::string(text) + "/64";
}

void limiter_clear(FailureLimiter& limiter, const std::string& key) {
    // Both places are cleared, since counts may have been kept locally while the cluster could not
    // be asked.
    if (shared(limiter)) cluster_counter_clear(shared_key(limiter, key));
    std::lock_guard<std::mutex> lock(limiter.limiter_mutex);
    limiter.events.erase(key);
}

size_t limiter_size(FailureLimiter& limiter) {
    std::lock_guard<std::mutex> lock(limiter.limiter_mutex);
    return limiter.events.size();
}

int64_t rate_take(RateLimiter& limiter, int64_t key, std::chrono::steady_clock::time_point now) {
    int64_t shared_wait = 0;
    if (!limiter.shared_name.empty() && cluster_enabled() &&
        cluster_rate_take(limiter.shared_name + ":" + std::to_string(key), limiter.burst, limiter.per_second, shared_wait))
        return shared_wait;
    std::lock_guard<std::mutex> lock(limiter.limiter_mutex);
    // Refill adds elapsed seconds times per_second, capped at burst; e.g. 0.5 tokens after 1.5 s
    // at 2 per second gives 3.5.
    auto refill = [&](RateLimiter::Bucket& b) {
        double elapsed = std::chrono::duration<double>(now - b.at).count();
        b.tokens = std::min(limiter.burst, b.tokens + elapsed * limiter.per_second);
        b.at = now;
    };
    auto it = limiter.buckets.find(key);
    if (it == limiter.buckets.end()) {
        // Only a new key starts the sweep, as in limiter_take.
        if (limiter.buckets.size() >= limiter.max_keys) {
            for (auto b = limiter.buckets.begin(); b != limiter.buckets.end();) {
                refill(b->second);
                // A bucket that refills to burst holds no state, so these are dropped first.
                b = b->second.tokens >= limiter.burst ? limiter.buckets.erase(b) : std::next(b);
            }
            while (limiter.buckets.size() >= limiter.max_keys) limiter.buckets.erase(limiter.buckets.begin());
        }
        // A new key starts full, so its first burst events pass at once.
        it = limiter.buckets.emplace(key, RateLimiter::Bucket{limiter.burst, now}).first;
    }
    refill(it->second);
    if (it->second.tokens >= 1) {
        it->second.tokens -= 1;
        return 0;
    }
    // Example: 0.3 tokens at 2 per second gives (1 - 0.3) / 2 = 0.35 s, rounded up to 1 second.
    double wait = (1 - it->second.tokens) / limiter.per_second;
    return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait)));
}

int64_t growing_delay_ms(int failures, int free_failures, int64_t max_ms) {
    if (failures <= free_failures) return 0;
    // At most 20 doublings keeps 250 << doublings within int64 before max_ms caps it; e.g.
    // free_failures 3 and failures 5 give 250 << 1 = 500 ms.
    int doublings = std::min(failures - free_failures - 1, 20);
    return std::min<int64_t>(max_ms, int64_t{250} << doublings);
}

int64_t unix_now() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string utc_timestamp(int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // gmtime_r writes into the caller's tm, so concurrent calls share no buffer.
    gmtime_r(&t, &tm);
    char buf[32];
    // The format yields 19 characters for a four-digit year, well within 32.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace brindle::server
