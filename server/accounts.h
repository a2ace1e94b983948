// server/accounts.h — account rules, Argon2id password hashes, signed bearer tokens and log-in limits.
// Pure functions (the clock is passed in) so tests drive expiry and rate limits without sleeping.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/storage.h"

namespace brindle::server {

// [SECTION] Names and passwords
// 3..32 bytes of valid UTF-8; no control characters, blanks, "|", "/", "\\", ":" or leading ".".
bool valid_user_name(const std::string& name);
bool valid_password(const std::string& password);  // 8..128 bytes
bool valid_utf8(const std::string& text);

// Argon2id with OWASP's minimum profile: 19 MiB, two passes (about a quarter of the CPU of libsodium's
// interactive 64 MiB, so twenty log-ins at once fit in a second and a half on two cores). The parameters
// are written into each hash, so hashes made with other ones still verify. At most four hashes run at
// once, so a burst of log-ins waits rather than exhausting memory. hash_password returns "" on failure.
constexpr unsigned long long PASSWORD_HASH_PASSES = 2;
constexpr std::size_t PASSWORD_HASH_MEMORY = 19u * 1024u * 1024u;
std::string hash_password(const std::string& password);
bool verify_password(const std::string& hash, const std::string& password);
// True when the hash was made with other parameters than hash_password uses today (or is unreadable).
bool password_hash_outdated(const std::string& hash);
// Replaces a user's outdated hash after a successful log-in, unless the password changed meanwhile
// (`old_hash` no longer stored). Earlier tokens stay valid: the password is the same. The caller holds
// the lock that guards `db`. False with `error` set on a database error.
bool store_rehashed_password(Store& db, int64_t id, const std::string& old_hash,
                             const std::string& new_hash, std::string& error);
// Spends the same work as a real verification, so an unknown user answers as slowly as a wrong password.
void verify_password_dummy(const std::string& password);

// [SECTION] Tokens
// A token is base64url(user id ":" token version ":" expiry ":" name) "." base64url(HMAC-SHA-512-256).
// It holds no "|", blank or line feed, so it fits the relay hello line and an HTTP header as is.
using TokenKey = std::array<unsigned char, 32>;

struct TokenClaims {
    int64_t user_id = 0;
    int64_t version = 0;
    int64_t expires = 0;  // Unix seconds
    std::string name;
};

std::string make_token(const TokenKey& key, const TokenClaims& claims);
// The claims when the signature holds and `now` is before the expiry; the caller still checks the
// account (it may be deleted or its token version bumped).
std::optional<TokenClaims> read_token(const TokenKey& key, const std::string& token, int64_t now);

// The account a token speaks for: signature and expiry hold, the account still exists under the same
// id, and its token version has not moved on (password change). The caller holds db's lock.
std::optional<UserRecord> user_for_token(Store& db, const TokenKey& key, const std::string& token,
                                         int64_t now);

// [SECTION] Rate limits
// Counts events (failed log-ins) per key in a fixed window that starts with the key's first event.
// Keys are bounded (callers pass checked names and numeric addresses) and so is their number: past
// max_keys, expired keys are swept and, if that is not enough, arbitrary ones are dropped, so an
// attacker can at worst make the limiter forget, never grow.
struct FailureLimiter {
    int max_events = 10;
    std::chrono::seconds window{15 * 60};
    size_t max_keys = 50000;
    struct Entry {
        int count = 0;
        std::chrono::steady_clock::time_point first;
    };
    std::mutex limiter_mutex;
    std::unordered_map<std::string, Entry> events;  // guarded by limiter_mutex
    // When set and the node is in a cluster, the counts live in the cluster under this name, so the limit
    // holds across nodes; while the cluster cannot be asked, the node's own counts stand in.
    std::string shared_name;
};

// Seconds until `key` may try again, or 0 when it may try now.
int64_t limiter_retry_after(FailureLimiter& limiter, const std::string& key, std::chrono::steady_clock::time_point now);
// Events of `key` in its current window.
int limiter_count(FailureLimiter& limiter, const std::string& key, std::chrono::steady_clock::time_point now);
void limiter_record(FailureLimiter& limiter, const std::string& key, std::chrono::steady_clock::time_point now);
// Records one event for `key` and says whether it is still within max_events. Taken before the work it
// guards, so requests running side by side cannot all pass a count that none of them has raised yet.
bool limiter_take(FailureLimiter& limiter, const std::string& key, std::chrono::steady_clock::time_point now);
void limiter_clear(FailureLimiter& limiter, const std::string& key);
size_t limiter_size(FailureLimiter& limiter);

// The part of a client address that limits count: an IPv4 address whole, an IPv6 address by its /64
// (what one subscriber is given, so walking through it changes nothing). An IPv4 address mapped into
// IPv6 counts as IPv4; anything that does not parse is its own key.
std::string address_bucket(const std::string& address);

// A token bucket per key (a user id): `burst` events at once, refilled at `per_second`. Bounded like
// FailureLimiter (full buckets are forgotten first: they hold no information).
struct RateLimiter {
    double burst = 10, per_second = 2;
    size_t max_keys = 100000;
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex limiter_mutex;
    std::unordered_map<int64_t, Bucket> buckets;  // guarded by limiter_mutex
    // As for FailureLimiter: when set and in a cluster, the bucket lives in the cluster under this name.
    std::string shared_name;
};

// Takes one event for key: 0 when allowed, otherwise the whole seconds to wait before the next one.
int64_t rate_take(RateLimiter& limiter, int64_t key, std::chrono::steady_clock::time_point now);

// The delay (ms) before a password check, growing with the failures already counted: none for the
// first `free_failures`, then 250 ms doubling per failure up to `max_ms`.
int64_t growing_delay_ms(int failures, int free_failures, int64_t max_ms);

int64_t unix_now();
std::string utc_timestamp(int64_t unix_seconds);  // "YYYY-MM-DD HH:MM:SS"

}  // namespace brindle::server
