// server/web.cpp — the HTTPS web service: accounts, contacts with presence, and the chat rooms.
//
// Routes (all answer one JSON value; every failure carries "error"):
//   POST /private/signup.php           {username, password}            -> {success}
//   POST /private/login.php            {username, password}            -> {success, token, username}
//   POST /private/delete_account.php   Bearer {username, password}     -> {success}
//   POST /private/change_password.php  {username, current_password, new_password} -> {success, token, username}
//   GET  /private/get_contacts.php     Bearer                          -> {contacts: [{username, status}]}
//   POST /private/add_contact.php      Bearer {contact_username}       -> {message}
//   POST /private/delete_contact.php   Bearer {contact_username}       -> {message}
//   POST /private/chatroom_send.php    Bearer {message, room}          -> {success}
//   GET  /private/chatroom_fetch.php?room=R  Bearer                    -> [{username, message, timestamp}]
//   POST /private/prekeys.php          Bearer {device, identity_key, signed_prekey, last_resort, one_time}
//                                                                      -> {success, one_time_left}
//   GET  /private/prekeys.php?device=N Bearer                          -> {success, one_time_left, signed_prekey_id}
//   GET  /private/bundle.php?user=NAME Bearer                          -> {success, username, devices: [...]}
//   GET  /health                                                       -> {ready} (503 when not ready)
#include "server/web.h"

#include "server/blocks.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol/texts.h"
#include "server/cluster.h"
#include "server/https_server.h"
#include "server/json_body.h"
#include "server/names.h"
#include "server/oplog.h"
#include "server/prekeys.h"
#include "server/relay.h"
#include "server/storage.h"

namespace brindle::server {

using nlohmann::json;
using Fields = std::map<std::string, std::string>;

namespace {

constexpr size_t BODY_MAX = 64 * 1024;
constexpr size_t ROOM_MESSAGE_MAX = 2000;
const char* const LOGIN_FAILED = "Invalid username or password";

WebConfig web_config;

// Password checks (log-in, delete, change) within 15 minutes, every client address counted by its
// address_bucket (an IPv4 address, an IPv6 /64):
//  - per (account, address) pair: after PAIR_FAILURES_MAX failures the pair is refused with 429, so a
//    stranger's guesses never lock out the owner, who comes from another address;
//  - per account, whatever the address: ACCOUNT_CHECK_BUDGET failures and checks under way together,
//    a check counting from before the password is hashed, so guesses sent side by side cannot all run.
//    Once the budget is spent, each address gets OVER_BUDGET_CHECKS more: the owner, from their own
//    address, still gets in, while a guesser needs a new address (or a new /64) for every few guesses.
//    A right password clears its pair;
//  - per account and per address: failures slow further checks down (growing_delay_ms), which costs a
//    guesser time without ever turning a right password away.
constexpr int PAIR_FAILURES_MAX = 10;
constexpr int ACCOUNT_CHECK_BUDGET = 20, OVER_BUDGET_CHECKS = 3;
constexpr int ACCOUNT_FREE_FAILURES = 5, ADDRESS_FREE_FAILURES = 20;
constexpr int64_t CHECK_DELAY_MAX_MS = 4000;
const std::chrono::seconds FAILURE_WINDOW(15 * 60);
FailureLimiter pair_failures{PAIR_FAILURES_MAX, FAILURE_WINDOW};
FailureLimiter pair_checks_over_budget{OVER_BUDGET_CHECKS, FAILURE_WINDOW};
// Password checks under way on this node, per account (folded name).
std::mutex checks_under_way_mutex;
std::unordered_map<std::string, int> checks_under_way;  // guarded by checks_under_way_mutex
// Addresses (address_bucket) that have logged in to each account (folded name), newest last: their
// password checks go first in the password queue, so the owner never waits behind strangers' guesses.
// In memory on this node and bounded; a forgotten address only waits its turn like any other.
constexpr size_t KNOWN_ADDRESSES_PER_ACCOUNT = 4, KNOWN_ACCOUNTS_MAX = 20000;
constexpr int KNOWN_ADDRESS_FAILURES_MAX = 3;  // a known address that keeps failing waits its turn again
std::mutex known_addresses_mutex;
std::unordered_map<std::string, std::vector<std::string>> known_addresses;  // guarded by known_addresses_mutex
FailureLimiter account_failures{1000, FAILURE_WINDOW};
FailureLimiter address_failures{1000, FAILURE_WINDOW};
FailureLimiter address_signups{100, FAILURE_WINDOW};
RateLimiter room_posts{ROOM_POST_BURST, ROOM_POSTS_PER_SECOND};
// Bundle requests: per requester and per (requester, target) within a minute, per target within an hour
// across all requesters, so nobody drains a user's one-time prekeys. Each is taken before the next is
// looked at, so a requester past its own limit spends nothing of its target's.
FailureLimiter bundle_requests{60, std::chrono::seconds(60)};
FailureLimiter bundle_pair_requests{10, std::chrono::seconds(60)};
FailureLimiter bundle_target_requests{200, std::chrono::seconds(3600)};
const char* const BUNDLE_LIMITED = "Too many prekey requests; try again later.";

// Every client polls its room every two seconds: keep each room's answer until the next post.
struct RoomCacheEntry {
    uint64_t version = 0;  // bumped by every post
    bool valid = false;
    std::string body;
};
std::mutex room_cache_mutex;
std::map<std::string, RoomCacheEntry> room_cache;  // guarded by room_cache_mutex

// [SECTION] Answers
void reply(WebResponse& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void fail(WebResponse& res, int status, const std::string& error) {
    reply(res, status, json{{"success", false}, {"error", error}});
}

void too_many(WebResponse& res, int64_t retry_after, const std::string& error) {
    res.set_header("Retry-After", std::to_string(retry_after));
    fail(res, 429, error);
}

// The body as an object of string members, or an error answer (false).
bool read_body(const WebRequest& req, WebResponse& res, Fields& fields) {
    if (req.body.size() > BODY_MAX) {
        fail(res, 413, "Request body too large");
        return false;
    }
    std::string error;
    auto parsed = parse_string_object(req.body, error);
    if (!parsed) {
        fail(res, 400, error);
        return false;
    }
    fields = std::move(*parsed);
    return true;
}

// Every named member must be present as a string.
bool require(const Fields& fields, std::initializer_list<const char*> names, WebResponse& res) {
    for (const char* n : names) {
        if (!fields.count(n)) {
            fail(res, 400, std::string("Missing \"") + n + "\"");
            return false;
        }
    }
    return true;
}

// [SECTION] Password checks
std::chrono::steady_clock::time_point now_steady() { return std::chrono::steady_clock::now(); }

// The key of an (account, client address) pair in the pair limiters.
std::string pair_key_of(const std::string& account_key, const std::string& address) { return account_key + "\n" + address; }

// A password check under way on an account; it stops counting when this goes (after any failure of it
// has been recorded).
struct CheckUnderWay {
    std::string account_key;
    explicit CheckUnderWay(std::string key) : account_key(std::move(key)) {}
    CheckUnderWay(CheckUnderWay&& other) noexcept : account_key(std::move(other.account_key)) { other.account_key.clear(); }
    CheckUnderWay(const CheckUnderWay&) = delete;
    CheckUnderWay& operator=(const CheckUnderWay&) = delete;
    ~CheckUnderWay() {
        if (account_key.empty()) return;
        std::lock_guard<std::mutex> lock(checks_under_way_mutex);
        auto it = checks_under_way.find(account_key);
        if (it != checks_under_way.end() && --it->second <= 0) checks_under_way.erase(it);
    }
};

// A place for one password check on the account: within its budget (failures and checks under way), or
// once that is spent, among the address's OVER_BUDGET_CHECKS; nullopt when neither is left.
std::optional<CheckUnderWay> begin_check(const std::string& account_key, const std::string& pair_key) {
    std::lock_guard<std::mutex> lock(checks_under_way_mutex);
    auto it = checks_under_way.find(account_key);
    const int under_way = it == checks_under_way.end() ? 0 : it->second;
    if (limiter_count(account_failures, account_key, now_steady()) + under_way >= ACCOUNT_CHECK_BUDGET &&
        !limiter_take(pair_checks_over_budget, pair_key, now_steady()))
        return std::nullopt;
    ++checks_under_way[account_key];
    return CheckUnderWay(account_key);
}

void remember_address(const std::string& account_key, const std::string& address) {
    std::lock_guard<std::mutex> lock(known_addresses_mutex);
    auto it = known_addresses.find(account_key);
    if (it == known_addresses.end()) {
        if (known_addresses.size() >= KNOWN_ACCOUNTS_MAX) known_addresses.erase(known_addresses.begin());
        it = known_addresses.emplace(account_key, std::vector<std::string>{}).first;
    }
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), address), list.end());
    if (list.size() >= KNOWN_ADDRESSES_PER_ACCOUNT) list.erase(list.begin());
    list.push_back(address);
}

bool known_address(const std::string& account_key, const std::string& address) {
    std::lock_guard<std::mutex> lock(known_addresses_mutex);
    auto it = known_addresses.find(account_key);
    return it != known_addresses.end() && std::find(it->second.begin(), it->second.end(), address) != it->second.end();
}

// The account when name and password match; otherwise an answer (401, 429 or 500) has been written.
// Unknown names and wrong passwords answer alike. A name that breaks the name rules cannot be an
// account: it is answered like one and never becomes a limiter key.
std::optional<UserRecord> check_password(const WebRequest& req, WebResponse& res,
                                         const std::string& name, const std::string& password) {
    const std::string address = address_bucket(req.remote_addr);
    if (!valid_user_name(name)) {
        limiter_record(address_failures, address, now_steady());
        fail(res, 401, LOGIN_FAILED);
        return std::nullopt;
    }
    std::string account_key = fold_name(name), pair_key = pair_key_of(account_key, address);
    int64_t wait = limiter_retry_after(pair_failures, pair_key, now_steady());
    std::optional<CheckUnderWay> place = wait <= 0 ? begin_check(account_key, pair_key) : std::nullopt;
    if (wait <= 0 && !place) {
        wait = std::max<int64_t>(1, limiter_retry_after(pair_checks_over_budget, pair_key, now_steady()));
        log_event_throttled(account_key, "web: log-in budget spent for user " + name + "; refusing " + address);
    }
    if (wait > 0) {
        too_many(res, wait, "Too many failed log-in attempts; try again later");
        return std::nullopt;
    }
    std::optional<UserRecord> user;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        user = db_find_user(*server_db, name, error);
    }
    if (!error.empty()) {
        std::cerr << "web: " << error << "\n";
        fail(res, 500, "Internal error");
        return std::nullopt;
    }
    bool ok = false;
    if (user) ok = verify_password(user->password_hash, password);
    else verify_password_dummy(password);
    if (!ok) {
        limiter_record(pair_failures, pair_key, now_steady());
        limiter_record(account_failures, account_key, now_steady());
        limiter_record(address_failures, address, now_steady());
        if (limiter_retry_after(pair_failures, pair_key, now_steady()) > 0) log_event_throttled(pair_key, "web: log-in limit tripped for user " + name + " from " + address);
        fail(res, 401, LOGIN_FAILED);
        return std::nullopt;
    }
    limiter_clear(pair_failures, pair_key);
    limiter_clear(pair_checks_over_budget, pair_key);
    remember_address(account_key, address);
    return user;
}

// The folded name a password request's body names, if it is a valid one.
std::optional<std::string> account_key_of(const WebRequest& req) {
    std::string error;
    auto fields = parse_string_object(req.body, error);
    if (!fields || !fields->count("username") || !valid_user_name(fields->at("username"))) return std::nullopt;
    return fold_name(fields->at("username"));
}

// Whether a password check goes ahead of the queue: its address has logged in to the account before
// and has not failed on it since more than a mistype or two. Runs on an I/O thread, so it only reads.
bool password_check_goes_first(const WebRequest& req) {
    auto account_key = account_key_of(req);
    if (!account_key) return false;
    const std::string address = address_bucket(req.remote_addr);
    return known_address(*account_key, address) &&
           limiter_count(pair_failures, pair_key_of(*account_key, address), now_steady()) < KNOWN_ADDRESS_FAILURES_MAX;
}

// How long a password check waits before it runs: grows with the failures from its address and, for an
// address that has failed on the account itself, with the account's failures. The owner, from an address
// that has not failed, is not slowed by strangers' guesses (the account's budget holds those). Runs on an
// I/O thread before the request is queued, so it only reads.
int64_t password_check_delay_ms(const WebRequest& req) {
    const std::string address = address_bucket(req.remote_addr);
    int64_t address_delay =
        growing_delay_ms(limiter_count(address_failures, address, now_steady()), ADDRESS_FREE_FAILURES, CHECK_DELAY_MAX_MS);
    auto account = account_key_of(req);
    if (!account) return address_delay;
    const std::string& account_key = *account;
    if (limiter_count(pair_failures, pair_key_of(account_key, address), now_steady()) == 0) return address_delay;
    int failures = limiter_count(account_failures, account_key, now_steady());
    return std::max(address_delay, growing_delay_ms(failures, ACCOUNT_FREE_FAILURES, CHECK_DELAY_MAX_MS));
}

// The token after "Bearer " in the Authorization header, if the request carries one.
std::optional<std::string> bearer_token(const WebRequest& req) {
    std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return header.substr(prefix.size());
}

// The account a token speaks for; the caller holds db_mutex. A database error counts as no account.
std::optional<UserRecord> token_user_locked(const std::string& token) {
    try {
        return user_for_token(*server_db, web_config.token_key, token, unix_now());
    } catch (const std::exception& e) {
        std::cerr << "web: " << e.what() << "\n";
        return std::nullopt;
    }
}

// The account the bearer token speaks for, or a 401 answer.
std::optional<UserRecord> authorize(const WebRequest& req, WebResponse& res) {
    std::optional<UserRecord> user;
    if (auto token = bearer_token(req)) {
        std::lock_guard<std::mutex> lock(db_mutex);
        user = token_user_locked(*token);
    }
    if (!user) fail(res, 401, "Invalid or expired token; please log in again");
    return user;
}

// [SECTION] Readiness
// Empty when the database answers and, in a cluster, so does Redis; otherwise what does not.
std::string unready_reason() {
    std::string error;
    bool db_ok;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        db_ok = server_db && server_db->ping(error);
    }
    if (!db_ok) return "database unavailable";
    if (cluster_enabled() && !cluster_healthy()) return "cluster state (Redis) unavailable";
    return "";
}

// Log-ins and sign-ups need both: without them the answer is a clear 503, not a failure to log in.
bool refuse_unready(WebResponse& res) {
    std::string reason = unready_reason();
    if (reason.empty()) return false;
    res.set_header("Retry-After", "5");
    fail(res, 503, "Service temporarily unavailable (" + reason + "); try again shortly");
    return true;
}

// What a load balancer checks before it sends a node clients.
void handle_health(const WebRequest&, WebResponse& res) {
    std::string reason = unready_reason();
    if (reason.empty()) return reply(res, 200, json{{"ready", true}});
    reply(res, 503, json{{"ready", false}, {"error", reason}});
}

// [SECTION] Account routes
void handle_signup(const WebRequest& req, WebResponse& res) {
    Fields f;
    if (!read_body(req, res, f) || !require(f, {"username", "password"}, res)) return;
    const std::string name = nfc_name(f["username"]);
    std::string refusal = name_profile_error(name);
    if (!refusal.empty()) return fail(res, 400, refusal);
    if (!valid_password(f["password"])) return fail(res, 400, "Password must be 8 to 128 bytes");
    if (refuse_unready(res)) return;
    const std::string address = address_bucket(req.remote_addr);
    int64_t wait = limiter_retry_after(address_signups, address, now_steady());
    if (wait > 0) return too_many(res, wait, "Too many sign-ups; try again later");
    std::string error;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        if (db_find_user(*server_db, name, error)) return fail(res, 409, "Username already taken");
        if (db_skeleton_taken(*server_db, name, error))
            return fail(res, 409, "Username too similar to an existing one; choose another");
    }
    std::string hash = hash_password(f["password"]);
    if (hash.empty()) return fail(res, 500, "Internal error");
    limiter_record(address_signups, address, now_steady());
    if (limiter_retry_after(address_signups, address, now_steady()) > 0) log_event_throttled("signup " + address, "web: sign-up limit tripped for address " + address);
    DbResult r;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        r = db_create_user(*server_db, name, hash, error);
    }
    if (r == DbResult::exists) return fail(res, 409, "Username already taken");
    if (r != DbResult::ok) {
        std::cerr << "web: " << error << "\n";
        return fail(res, 500, "Internal error");
    }
    reply(res, 200, json{{"success", true}, {"message", texts::protocol::ACCOUNT_CREATED}});
}

void handle_login(const WebRequest& req, WebResponse& res) {
    Fields f;
    if (!read_body(req, res, f) || !require(f, {"username", "password"}, res)) return;
    if (refuse_unready(res)) return;
    auto user = check_password(req, res, f["username"], f["password"]);
    if (!user) return;
    // A hash made with older parameters is replaced now, while the password is at hand.
    if (password_hash_outdated(user->password_hash)) {
        std::string fresh = hash_password(f["password"]), error;
        std::lock_guard<std::mutex> lock(db_mutex);
        if (!fresh.empty() && !store_rehashed_password(*server_db, user->id, user->password_hash, fresh, error))
            log_event("storage error: " + error);
    }
    { std::lock_guard<std::mutex> lock(db_mutex); std::string error; if (db_record_login(*server_db, user->id, unix_now(), error) == DbResult::failed) log_event("storage error: " + error); }
    TokenClaims claims{user->id, user->token_version, unix_now() + web_config.token_ttl_seconds, user->name};
    reply(res, 200, json{{"success", true}, {"token", make_token(web_config.token_key, claims)},
                         {"username", user->name}});
}

void handle_delete_account(const WebRequest& req, WebResponse& res) {
    Fields f;
    if (!read_body(req, res, f) || !require(f, {"username", "password"}, res)) return;
    // A name and password alone would let whoever learned them end the account from anywhere: deletion
    // also needs a session of that very account, checked before any password is.
    auto session = authorize(req, res);
    if (!session) return;
    auto user = check_password(req, res, f["username"], f["password"]);
    if (!user) return;
    if (user->id != session->id) return fail(res, 403, "The token is not this account's; log in as it to delete it");
    std::string error;
    DbResult r;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        r = db_delete_user(*server_db, user->id, error);
        std::string reload_error;
        if (r == DbResult::ok && !blocks_reload(*server_db, reload_error)) log_event("storage error: " + reload_error);
    }
    if (r == DbResult::failed) return fail(res, 500, "Internal error");
    cluster_blocks_changed(user->name);  // its own list went with it, on every node
    relay_kick_user(user->name, "Account deleted; connection closed.");
    reply(res, 200, json{{"success", true}, {"message", "Account deleted"}});
}

void handle_change_password(const WebRequest& req, WebResponse& res) {
    Fields f;
    if (!read_body(req, res, f) || !require(f, {"username", "current_password", "new_password"}, res)) return;
    if (!valid_password(f["new_password"])) return fail(res, 400, "Password must be 8 to 128 bytes");
    auto user = check_password(req, res, f["username"], f["current_password"]);
    if (!user) return;
    std::string hash = hash_password(f["new_password"]);
    if (hash.empty()) return fail(res, 500, "Internal error");
    std::string error;
    DbResult r;
    std::optional<UserRecord> changed;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        r = db_set_password(*server_db, user->id, hash, error);
        if (r == DbResult::ok) changed = db_find_user_by_id(*server_db, user->id, error);
    }
    if (r != DbResult::ok) return fail(res, r == DbResult::not_found ? 401 : 500, r == DbResult::not_found ? LOGIN_FAILED : "Internal error");
    // Every earlier token is void now (the token version moved on); a connection made with one, perhaps a
    // stolen one, goes too, on whichever node holds it. The client that asked gets a token to carry on with.
    relay_kick_user(user->name, "Password changed; connection closed.");
    json answer{{"success", true}, {"message", "Password changed"}};
    if (changed) {
        TokenClaims claims{changed->id, changed->token_version, unix_now() + web_config.token_ttl_seconds, changed->name};
        answer["token"] = make_token(web_config.token_key, claims);
        answer["username"] = changed->name;
    }
    reply(res, 200, answer);
}

// [SECTION] Contact routes
void handle_get_contacts(const WebRequest& req, WebResponse& res) {
    auto user = authorize(req, res);
    if (!user) return;
    std::vector<ContactRecord> list;
    std::string error;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        ok = db_list_contacts(*server_db, user->id, list, error);
    }
    if (!ok) return fail(res, 500, "Internal error");
    json contacts = json::array();
    const std::string own_key = fold_name(user->name);
    for (const auto& c : list)
        contacts.push_back(json{{"username", c.username},
                                {"status", relay_user_online(c.username) && !user_blocks(fold_name(c.username), own_key)
                                               ? "ONLINE" : "OFFLINE"}});  // a blocker looks offline to the blocked
    reply(res, 200, json{{"success", true}, {"contacts", contacts}});
}

// Shared by add and delete: the body's contact as an account, or an answer written.
std::optional<UserRecord> contact_of_body(const WebRequest& req, WebResponse& res, std::optional<UserRecord>& owner) {
    owner = authorize(req, res);
    if (!owner) return std::nullopt;
    Fields f;
    if (!read_body(req, res, f) || !require(f, {"contact_username"}, res)) return std::nullopt;
    std::string error;
    std::optional<UserRecord> contact;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        contact = db_find_user(*server_db, f["contact_username"], error);
    }
    if (!contact) fail(res, 404, "User not found");
    return contact;
}

void handle_add_contact(const WebRequest& req, WebResponse& res) {
    std::optional<UserRecord> owner;
    auto contact = contact_of_body(req, res, owner);
    if (!contact) return;
    if (contact->id == owner->id) return fail(res, 400, "You cannot add yourself");
    std::string error;
    DbResult r;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        r = db_add_contact(*server_db, owner->id, contact->id, error);
    }
    if (r == DbResult::failed) return fail(res, 500, "Internal error");
    reply(res, 200, json{{"success", true}, {"message", r == DbResult::ok ? texts::protocol::CONTACT_ADDED : texts::protocol::ALREADY_IN_CONTACTS}});
}

void handle_delete_contact(const WebRequest& req, WebResponse& res) {
    std::optional<UserRecord> owner;
    auto contact = contact_of_body(req, res, owner);
    if (!contact) return;
    std::string error;
    DbResult r;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        r = db_delete_contact(*server_db, owner->id, contact->id, error);
    }
    if (r == DbResult::failed) return fail(res, 500, "Internal error");
    if (r == DbResult::not_found) return fail(res, 404, "Not in your contacts");
    reply(res, 200, json{{"success", true}, {"message", texts::protocol::CONTACT_REMOVED}});
}

// [SECTION] Block routes
// The body names the user to block or unblock: {"username": name}. The token says whose list it is. Blocks
// are kept by name, so a name whose account is gone may still be unblocked (account_may_be_gone): it stands
// as written then.
std::optional<UserRecord> block_target_of_body(const WebRequest& req, WebResponse& res, std::optional<UserRecord>& owner,
                                               bool account_may_be_gone = false) {
    owner = authorize(req, res);
    if (!owner) return std::nullopt;
    Fields f;
    if (!read_body(req, res, f) || !require(f, {"username"}, res)) return std::nullopt;
    std::string error;
    std::optional<UserRecord> target;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        target = db_find_user(*server_db, f["username"], error);
    }
    if (!target && account_may_be_gone && error.empty() && valid_user_name(f["username"]))
        target = UserRecord{0, f["username"], "", 0};
    if (!target) fail(res, 404, "User not found");
    return target;
}

void handle_get_blocks(const WebRequest& req, WebResponse& res) {
    auto user = authorize(req, res);
    if (!user) return;
    std::vector<std::string> names;
    std::string error;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        ok = db_list_blocks(*server_db, user->id, names, error);
    }
    if (!ok) return fail(res, 500, "Internal error");
    reply(res, 200, json{{"success", true}, {"blocked", names}});
}

void handle_block_user(const WebRequest& req, WebResponse& res) {
    std::optional<UserRecord> owner;
    auto target = block_target_of_body(req, res, owner);
    if (!target) return;
    if (target->id == owner->id) return fail(res, 400, "You cannot block yourself");
    std::string error;
    DbResult r;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        r = db_add_block(*server_db, *owner, *target, error);
    }
    if (r == DbResult::failed) return fail(res, 500, "Internal error");
    if (r == DbResult::ok) cluster_blocks_changed(owner->name);  // the other nodes read the list again
    reply(res, 200, json{{"success", true}, {"message", r == DbResult::ok ? "Blocked" : "Already blocked"},
                         {"username", target->name}});
}

void handle_unblock_user(const WebRequest& req, WebResponse& res) {
    std::optional<UserRecord> owner;
    auto target = block_target_of_body(req, res, owner, true);
    if (!target) return;
    std::string error;
    DbResult r;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        r = db_delete_block(*server_db, *owner, target->name, error);
    }
    if (r == DbResult::failed) return fail(res, 500, "Internal error");
    if (r == DbResult::ok) cluster_blocks_changed(owner->name);
    if (r == DbResult::not_found) return fail(res, 404, "Not blocked");
    reply(res, 200, json{{"success", true}, {"message", "Unblocked"}, {"username", target->name}});
}

// [SECTION] Prekey routes
void handle_publish_prekeys(const WebRequest& req, WebResponse& res) {
    auto user = authorize(req, res);
    if (!user) return;
    std::string error;
    auto upload = parse_prekey_upload(req.body, error);
    if (!upload) return fail(res, 400, error);
    if (!prekey_signature_valid(upload->device))
        return fail(res, 400, "The signed prekey's signature does not verify under the identity key");
    size_t left = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        ok = server_db->put_prekeys(user->id, *upload, unix_now(), left, error);
    }
    if (!ok) {
        log_event("storage error: " + error);
        return fail(res, 500, "Internal error");
    }
    reply(res, 200, json{{"success", true}, {"one_time_left", left}});
}

void handle_prekey_status(const WebRequest& req, WebResponse& res) {
    auto user = authorize(req, res);
    if (!user) return;
    auto device = parse_device_id(req.get_param_value("device"));
    if (!device) return fail(res, 400, "\"device\" must be a number from 1 to 4294967295");
    PrekeyStatusRecord status;
    std::string error;
    DbResult r;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        r = server_db->prekey_status(user->id, *device, status, error);
    }
    if (r == DbResult::failed) return fail(res, 500, "Internal error");
    if (r == DbResult::not_found) return fail(res, 404, "No prekeys for this device");
    reply(res, 200, json{{"success", true}, {"one_time_left", status.one_time_left},
                         {"signed_prekey_id", status.signed_prekey_id}});
}

// True when `key` is within `limiter`; otherwise a 429 answer has been written.
bool take_bundle_limit(FailureLimiter& limiter, const std::string& key, WebResponse& res) {
    if (limiter_take(limiter, key, now_steady())) return true;
    too_many(res, std::max<int64_t>(1, limiter_retry_after(limiter, key, now_steady())), BUNDLE_LIMITED);
    return false;
}

void handle_fetch_bundle(const WebRequest& req, WebResponse& res) {
    auto requester = authorize(req, res);
    if (!requester) return;
    const std::string requester_key = fold_name(requester->name), name = req.get_param_value("user");
    if (!take_bundle_limit(bundle_requests, requester_key, res)) return;
    // A name no account can have is answered like an unknown one, and never becomes a limiter key.
    if (!valid_user_name(name)) return fail(res, 404, "No prekeys for that user");
    const std::string target_key = fold_name(name);
    if (!take_bundle_limit(bundle_pair_requests, pair_key_of(requester_key, target_key), res) ||
        !take_bundle_limit(bundle_target_requests, target_key, res))
        return;
    std::string error;
    std::optional<UserRecord> target;
    std::vector<PrekeyBundleRecord> bundles;
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        target = db_find_user(*server_db, name, error);
        if (target) ok = server_db->take_prekey_bundles(target->id, bundles, error);
    }
    if (!error.empty() || !ok) {
        log_event("storage error: " + error);
        return fail(res, 500, "Internal error");
    }
    if (!target || bundles.empty()) return fail(res, 404, "No prekeys for " + name);
    res.status = 200;
    res.set_content(prekey_bundle_answer(target->name, bundles), "application/json");
}

// [SECTION] Chat-room routes
void handle_chatroom_send(const WebRequest& req, WebResponse& res) {
    auto user = authorize(req, res);
    if (!user) return;
    Fields f;
    if (!read_body(req, res, f) || !require(f, {"message", "room"}, res)) return;
    if (!known_room(f["room"])) return fail(res, 400, "Unknown room");
    const std::string& text = f["message"];
    if (text.empty() || text.size() > ROOM_MESSAGE_MAX) return fail(res, 400, "Message must be 1 to 2000 bytes");
    if (!valid_room_message(text)) return fail(res, 400, "Message must not contain control characters");
    int64_t wait = rate_take(room_posts, user->id, now_steady());
    if (wait > 0) log_event_throttled("posts " + user->name, "web: posting limit tripped by " + user->name);
    if (wait > 0) return too_many(res, wait, "You are posting too fast; wait a moment");
    // Stored under the token's user: the body's "username" is not trusted.
    std::string error;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        ok = db_add_room_message(*server_db, f["room"], user->name, text, utc_timestamp(unix_now()),
                                 ROOM_HISTORY_KEEP, error);
    }
    if (!ok) return fail(res, 500, "Internal error");
    cluster_room_invalidate(f["room"]);
    {
        std::lock_guard<std::mutex> lock(room_cache_mutex);
        RoomCacheEntry& entry = room_cache[f["room"]];
        ++entry.version;
        entry.valid = false;
        entry.body.clear();
    }
    reply(res, 200, json{{"success", true}});
}

// Answers the room from the database; false (with a 500 answer) when it cannot be read.
bool answer_room_from_database(const std::string& room, WebResponse& res) {
    std::vector<RoomMessage> list;
    std::string error;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        ok = db_fetch_room(*server_db, room, ROOM_FETCH_LIMIT, list, error);
    }
    if (!ok) {
        fail(res, 500, "Internal error");
        return false;
    }
    res.status = 200;
    res.set_content(room_fetch_answer(list, ROOM_ANSWER_MAX), "application/json");
    return true;
}

// In a cluster the answer cache is shared (a post on any node invalidates it everywhere). What it holds is
// checked like any outside input: a body no node could have made is answered from the database instead,
// which also puts a good one back.
void fetch_room_clustered(const std::string& room, WebResponse& res) {
    std::string body, version;
    if (cluster_room_get(room, body, version)) {
        if (room_answer_acceptable(body)) return res.set_content(body, "application/json");
        log_event_throttled("room cache " + room, "web: the cluster's cached answer of room " + room + " was malformed; read again");
    }
    if (answer_room_from_database(room, res) && !version.empty()) cluster_room_put(room, res.body, version);
}

void handle_chatroom_fetch(const WebRequest& req, WebResponse& res) {
    auto user = authorize(req, res);
    if (!user) return;
    std::string room = req.get_param_value("room");
    if (!known_room(room)) return fail(res, 400, "Unknown room");
    if (cluster_enabled()) return fetch_room_clustered(room, res);
    uint64_t version;
    {
        std::lock_guard<std::mutex> lock(room_cache_mutex);
        const RoomCacheEntry& entry = room_cache[room];
        if (entry.valid) return res.set_content(entry.body, "application/json");
        version = entry.version;
    }
    if (!answer_room_from_database(room, res)) return;
    std::lock_guard<std::mutex> lock(room_cache_mutex);
    RoomCacheEntry& entry = room_cache[room];
    if (entry.version == version) {  // no post slipped in while we read: the answer is current
        entry.valid = true;
        entry.body = res.body;
    }
}

// The room's kept answer, on the I/O thread: only when the room's answer is kept and the database is free
// this instant; anything else (no token, a bad one, an unknown room, a cluster) goes to
// handle_chatroom_fetch on the pool, which answers it as always.
bool fetch_room_at_once(const WebRequest& req, WebResponse& res) {
    if (cluster_enabled()) return false;
    std::string room = req.get_param_value("room");
    if (!known_room(room)) return false;
    {
        std::lock_guard<std::mutex> lock(room_cache_mutex);
        auto it = room_cache.find(room);
        if (it == room_cache.end() || !it->second.valid) return false;
    }
    auto token = bearer_token(req);
    if (!token) return false;
    std::optional<UserRecord> user;
    {
        std::unique_lock<std::mutex> lock(db_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        user = token_user_locked(*token);
    }
    if (!user) return false;
    std::lock_guard<std::mutex> lock(room_cache_mutex);
    const RoomCacheEntry& entry = room_cache[room];
    if (!entry.valid) return false;
    res.set_content(entry.body, "application/json");
    return true;
}

std::vector<HttpsRoute> web_routes() {
    const WorkKind quick = WorkKind::quick, password = WorkKind::password;
    return {
        {"POST", "/private/signup.php", password, handle_signup, nullptr, nullptr, nullptr},
        {"POST", "/private/login.php", password, handle_login, password_check_delay_ms, nullptr, password_check_goes_first},
        {"POST", "/private/delete_account.php", password, handle_delete_account, password_check_delay_ms, nullptr, password_check_goes_first},
        {"POST", "/private/change_password.php", password, handle_change_password, password_check_delay_ms, nullptr, password_check_goes_first},
        {"GET", "/private/get_contacts.php", quick, handle_get_contacts, nullptr, nullptr, nullptr},
        {"POST", "/private/add_contact.php", quick, handle_add_contact, nullptr, nullptr, nullptr},
        {"POST", "/private/delete_contact.php", quick, handle_delete_contact, nullptr, nullptr, nullptr},
        {"GET", "/private/get_blocks.php", quick, handle_get_blocks, nullptr, nullptr, nullptr},
        {"POST", "/private/block_user.php", quick, handle_block_user, nullptr, nullptr, nullptr},
        {"POST", "/private/unblock_user.php", quick, handle_unblock_user, nullptr, nullptr, nullptr},
        {"POST", "/private/chatroom_send.php", quick, handle_chatroom_send, nullptr, nullptr, nullptr},
        {"GET", "/private/chatroom_fetch.php", quick, handle_chatroom_fetch, nullptr, fetch_room_at_once, nullptr},
        {"POST", "/private/prekeys.php", quick, handle_publish_prekeys, nullptr, nullptr, nullptr},
        {"GET", "/private/prekeys.php", quick, handle_prekey_status, nullptr, nullptr, nullptr},
        {"GET", "/private/bundle.php", quick, handle_fetch_bundle, nullptr, nullptr, nullptr},
        {"GET", "/health", quick, handle_health, nullptr, nullptr, nullptr},
    };
}

}  // namespace

std::string room_fetch_answer(const std::vector<RoomMessage>& messages, size_t max_bytes) {
    // Newest first until the budget is spent, then written oldest first.
    std::vector<std::string> items;
    size_t total = 2;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        std::string item = json{{"username", it->username}, {"message", it->message}, {"timestamp", it->timestamp}}
                               .dump(-1, ' ', false, json::error_handler_t::replace);
        if (total + item.size() + 1 > max_bytes) break;
        total += item.size() + 1;
        items.push_back(std::move(item));
    }
    std::string out = "[";
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (out.size() > 1) out += ',';
        out += *it;
    }
    return out + "]";
}

bool valid_room_message(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    }
    return true;
}

bool room_answer_acceptable(const std::string& body) {
    if (body.size() > ROOM_ANSWER_MAX) return false;
    json list = json::parse(body, nullptr, false);
    if (!list.is_array() || list.size() > static_cast<size_t>(ROOM_FETCH_LIMIT)) return false;
    auto text_of = [](const json& item, const char* key) -> const std::string* {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    for (const json& item : list) {
        if (!item.is_object() || item.size() != 3) return false;
        const std::string *name = text_of(item, "username"), *message = text_of(item, "message"),
                          *time = text_of(item, "timestamp");
        if (!name || !message || !time || !valid_user_name(*name) || message->empty() ||
            message->size() > ROOM_MESSAGE_MAX || !valid_room_message(*message) || time->size() != 19)
            return false;
        for (size_t i = 0; i < time->size(); ++i) {
            char ch = (*time)[i], want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
            if (want == '0' ? ch < '0' || ch > '9' : ch != want) return false;
        }
    }
    return true;
}

bool known_room(const std::string& room) {
    static const char* const rooms[] = {"general", "tech", "market", "stories", "coding", "purge"};
    for (const char* r : rooms)
        if (room == r) return true;
    return false;
}

bool web_start(const WebConfig& config, int& bound_port, std::string& error) {
    web_config = config;
    // In a cluster these limits hold per cluster, whichever node a request reaches.
    pair_failures.shared_name = "login-pair";
    account_failures.shared_name = "login-account";
    pair_checks_over_budget.shared_name = "login-pair-over-budget";
    address_failures.shared_name = "login-address";
    address_signups.shared_name = "signup-address";
    room_posts.shared_name = "room-post";
    bundle_requests.shared_name = "bundle-requester";
    bundle_pair_requests.shared_name = "bundle-pair";
    bundle_target_requests.shared_name = "bundle-target";
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        if (!server_db || !blocks_open(*server_db, error)) {
            if (error.empty()) error = "web: no database";
            return false;
        }
    }
    HttpsConfig https;
    https.bind_address = config.bind_address;
    https.port = config.port;
    https.cert_file = config.cert_file;
    https.key_file = config.key_file;
    https.limits.body_max = BODY_MAX;
    https.routes = web_routes();
    https.tls_refresh = config.tls_refresh;
    https.proxy_from = config.proxy_from;
    https.error_answer = [](WebResponse& res, int status, const std::string& text) { fail(res, status, text); };
    return https_start(https, bound_port, error);
}

void web_stop() {
    https_stop();
}

}  // namespace brindle::server
