// server/cluster.cpp — the node's link to the cluster state in Redis (hiredis): three connections.
//  - commands: one connection under a mutex for short look-ups and claims (relay and web threads); only the
//    keep-alive thread opens it again after a loss, so no caller ever waits on a connect;
//  - publishing and subscription: two connections the keep-alive thread opens and hands to the relay's
//    thread, which runs them beside its own. What one turn of the relay sends other nodes leaves at the end
//    of that turn as one write, one PUBLISH per destination node, without waiting for the replies (they are
//    read, to see the link still lives, before the next write); what other nodes sent is read as it comes,
//    many messages a read, and handed to the relay on its own thread. No other thread wakes for a line.
// Index: [SECTION] Redis calls, [SECTION] The node, [SECTION] Public functions.
#include "server/cluster.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "protocol/texts.h"
#include "server/oplog.h"

namespace brindle::server {

using Clock = std::chrono::steady_clock;

bool parse_redis_url(const std::string& url, RedisAddress& out, std::string& error) {
    const std::string scheme = "redis://";
    out = RedisAddress{};
    if (url.rfind(scheme, 0) != 0) {
        error = "Redis URL " + url + " does not start with redis://";
        return false;
    }
    std::string rest = url.substr(scheme.size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = credentials.find(':');
        out.password = colon == std::string::npos ? credentials : credentials.substr(colon + 1);
        if (colon != std::string::npos) out.user = credentials.substr(0, colon);
    }
    size_t colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port) digits = digits && c >= '0' && c <= '9';
        if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
            error = "Redis URL redis://" + rest + " has a bad port";
            return false;
        }
        out.port = std::stoi(port);
    }
    if (host.empty()) {
        error = "Redis URL " + url + " names no host";
        return false;
    }
    out.host = host;
    return true;
}

bool read_redis_password_file(const std::string& path, std::string& password, std::string& error) {
    struct stat st{};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        error = "the Redis password file " + path + " cannot be read";
        return false;
    }
    password.clear();
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && password.size() < 4096) password.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "the Redis password file " + path + " may be read by others: make it owner-only (chmod 600)";
        return false;
    }
    if (n < 0 || password.empty() || password.find('\n') != std::string::npos) {
        error = "the Redis password file " + path + " holds no password on one line";
        return false;
    }
    return true;
}

// [SECTION] Redis calls
namespace {

struct ReplyFree {
    void operator()(redisReply* r) const {
        if (r) freeReplyObject(r);
    }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;
struct ContextFree {
    void operator()(redisContext* c) const {
        if (c) redisFree(c);
    }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReaderFree {
    void operator()(redisReader* r) const {
        if (r) redisReaderFree(r);
    }
};
using Reader = std::unique_ptr<redisReader, ReaderFree>;

std::string address_text(const RedisAddress& a) { return a.host + ":" + std::to_string(a.port); }

// Sends one command and waits for its reply: nullptr when the link failed (drop the context then).
Reply call(redisContext* c, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    return Reply(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

// timeout_ms 0: reads block (the subscriber waits for messages indefinitely).
Context open_redis(const RedisAddress& a, int timeout_ms, std::string& error) {
    timeval connect_timeout{2, 0};
    Context c(redisConnectWithTimeout(a.host.c_str(), a.port, connect_timeout));
    if (!c || c->err) {
        error = "Redis at " + address_text(a) + " could not be reached: " + (c ? c->errstr : "out of memory");
        return nullptr;
    }
    if (timeout_ms > 0) {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        redisSetTimeout(c.get(), tv);
    }
    if (!a.password.empty()) {
        Reply r = a.user.empty() ? call(c.get(), {"AUTH", a.password}) : call(c.get(), {"AUTH", a.user, a.password});
        if (!r || r->type == REDIS_REPLY_ERROR) {
            error = "Redis at " + address_text(a) + " refused the password";
            return nullptr;
        }
    }
    Reply pong = call(c.get(), {"PING"});
    if (!pong || pong->type == REDIS_REPLY_ERROR) {
        error = "Redis at " + address_text(a) + " does not answer: " + (pong ? pong->str : c->errstr);
        return nullptr;
    }
    return c;
}

std::string reply_string(const redisReply* r) {
    return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string(r->str, r->len) : "";
}

// Messages between nodes: records of fields joined by line feeds (no field, and no relay line, holds one),
// and records joined the same way, so one message can carry many:
//   D key sender_key sender_name origin note(0|1) typed COUNT line...   lines for a user
//   K key notice                                                      close the user's connection here
//   C reader_key bytes                                                the reader took that much of ours
//   M key                       (moves channel) the user came or went
//   B origin name               (moves channel) the account's block list changed
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : text_(text), done_(text.empty()) {}
    bool next(std::string_view& out) {
        if (done_) return false;
        size_t lf = text_.find('\n', pos_);
        if (lf == std::string_view::npos) {
            out = text_.substr(pos_);
            done_ = true;
        } else {
            out = text_.substr(pos_, lf - pos_);
            pos_ = lf + 1;
        }
        return true;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    bool done_;
};

template <typename... Fields>
void append_record(std::string& out, const Fields&... fields) {
    bool first = out.empty();
    ((out.append(first ? "" : "\n"), out.append(std::string_view(fields)), first = false), ...);
}

// Deletes a user's record only while it still names this node (a newer sign-in elsewhere keeps its own).
const char* const RELEASE_SCRIPT =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and string.sub(v, 1, #ARGV[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) return 1 end return 0";
// After Redis came back: claims the user unless a live node holds them.
const char* const RECLAIM_SCRIPT =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and string.sub(v, 1, #ARGV[2]) ~= ARGV[2] and "
    "redis.call('EXISTS', 'bw:lease:' .. string.match(v, '^[^\\n]*')) == 1 then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[1]) return 1";
// Takes one token from a bucket (burst ARGV[1], refilled at ARGV[2] a second): 0, or the seconds to wait.
const char* const RATE_TAKE_SCRIPT =
    "local burst, rate = tonumber(ARGV[1]), tonumber(ARGV[2]) "
    "local t = redis.call('TIME') local now = tonumber(t[1]) + tonumber(t[2]) / 1000000 "
    "local v = redis.call('HMGET', KEYS[1], 'tokens', 'at') "
    "local tokens = math.min(burst, (tonumber(v[1]) or burst) + (now - (tonumber(v[2]) or now)) * rate) "
    "local wait = 0 "
    "if tokens >= 1 then tokens = tokens - 1 else wait = math.max(1, math.ceil((1 - tokens) / rate)) end "
    "redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', tostring(now)) "
    "redis.call('EXPIRE', KEYS[1], math.ceil(burst / rate) + 1) "
    "return wait";
// Keeps a room answer only if no post came in since it was read.
const char* const ROOM_PUT_SCRIPT =
    "if (redis.call('GET', KEYS[2]) or '0') == ARGV[2] then redis.call('SET', KEYS[1], ARGV[1], 'EX', 3600) end "
    "return 0";

constexpr auto KEEP_ALIVE_EVERY = std::chrono::seconds(1);
constexpr size_t CACHE_MAX = 200000;
const char* const DISPLACED = texts::protocol::SIGNED_IN_ELSEWHERE;

// [SECTION] The node
class Cluster final : public RemoteRoute {
public:
    Cluster(ClusterConfig config, RedisAddress address, ClusterRelayHooks hooks)
        : config_(std::move(config)), address_(std::move(address)), hooks_(std::move(hooks)) {}

    bool start(std::string& error) {
        cmd_ = open_redis(address_, 1000, error);
        if (!cmd_) return false;
        if (!refresh_lease()) {
            error = "Redis at " + address_text(address_) + " refused the node's lease";
            return false;
        }
        healthy_ = true;
        keeper_ = std::thread([this] { keep_alive_loop(); });
        asker_ = std::thread([this] { ask_loop(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(pub_mutex_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        {
            std::lock_guard<std::mutex> lock(ask_mutex_);
            asks_stopping_ = true;
        }
        ask_cv_.notify_all();
        if (keeper_.joinable()) keeper_.join();
        if (asker_.joinable()) asker_.join();
        detach();  // when the relay never ran
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        if (cmd_) call(cmd_.get(), {"DEL", "bw:lease:" + config_.node_id});  // our users are gone at once
        cmd_.reset();
    }

    bool healthy() const { return healthy_; }

    // [SECTION] The relay's route
    Where locate(const std::string& key, std::string& canonical) override {
        std::string node;
        return locate_node(key, node, canonical);
    }

    bool locate_now(const std::string& key, std::string& canonical, Where& where) override {
        std::string node;
        return cached_where(key, node, canonical, where);
    }

    void locate_later(const std::string& key, std::function<void(Where, std::string)> done) override {
        ask([this, key, done = std::move(done)] {
            std::string node, canonical;
            Where where = locate_node(key, node, canonical);
            done(where, std::move(canonical));
        });
    }

    // From the relay's thread, which must not wait on Redis: a user not in the cache (a move notice came
    // since the relay looked them up) is looked up on the asking thread, and every delivery after it goes
    // that way too until it is done, so deliveries keep their order.
    void deliver(const std::string& key, std::string_view typed_target, std::string_view sender_key,
                 std::string_view sender_name, bool note_sender, std::vector<std::string> lines) override {
        std::string node, canonical;
        Where where;
        if (deliveries_asking_ == 0 && cached_where(key, node, canonical, where)) {
            if (where == Where::remote)
                send_delivery(node, key, typed_target, sender_key, sender_name, note_sender, lines);
            return;
        }
        ++deliveries_asking_;
        ask([this, key, typed = std::string(typed_target), sender_key = std::string(sender_key),
             sender_name = std::string(sender_name), note_sender, lines = std::move(lines)] {
            std::string node, canonical;
            if (locate_node(key, node, canonical) == Where::remote)
                send_delivery(node, key, typed, sender_key, sender_name, note_sender, lines);
            --deliveries_asking_;
        });
    }

    void undeliverable(const RemoteDelivery& d, bool absent) override {
        // The user left this node after the sender looked them up: drop what we knew of them.
        if (absent) forget_cached(std::string(d.key));
        if (!d.note_sender || d.sender_key.empty() || d.origin.empty()) return;
        std::lock_guard<std::mutex> lock(pub_mutex_);
        std::string& out = batch_for("bw:node:" + std::string(d.origin));
        std::string notice = texts::protocol::not_connected_notice(d.typed);
        append_record(out, "D", d.sender_key, "", "", config_.node_id, "0", "", "1", notice);
        schedule_flush();
    }

    void credit(std::string_view origin, const std::string& reader_key, size_t bytes) override {
        std::lock_guard<std::mutex> lock(pub_mutex_);
        append_record(batch_for("bw:node:" + std::string(origin)), "C", reader_key, std::to_string(bytes));
        schedule_flush();
    }

    bool claim(const std::string& key, const std::string& name) override {
        if (!healthy_) return false;
        forget_cached(key);
        std::string previous;
        {
            std::lock_guard<std::mutex> lock(cmd_mutex_);
            if (!cmd_) return false;
            Reply r = call(cmd_.get(), {"SET", "bw:user:" + key, config_.node_id + "\n" + name, "GET"});
            if (!r) return lost_link(&cmd_);
            if (r->type == REDIS_REPLY_ERROR) return false;
            previous = reply_string(r.get());
        }
        std::string previous_node = previous.substr(0, previous.find('\n'));
        std::lock_guard<std::mutex> lock(pub_mutex_);
        if (!previous_node.empty() && previous_node != config_.node_id)
            append_record(batch_for("bw:node:" + previous_node), "K", key, DISPLACED);
        enqueue_locked({"PUBLISH", "bw:moves", "M\n" + key});
        return true;
    }

    // Asked for from the relay's thread: the look-up runs on the asking thread.
    void kick(const std::string& key, const std::string& notice) override {
        ask([this, key, notice] {
            std::string node, canonical;
            if (locate_node(key, node, canonical) != Where::remote) return;
            std::lock_guard<std::mutex> lock(pub_mutex_);
            append_record(batch_for("bw:node:" + node), "K", key, notice);
            schedule_flush();
        });
    }

    void release(const std::string& key) override {
        forget_cached(key);
        std::lock_guard<std::mutex> lock(pub_mutex_);
        enqueue_locked({"EVAL", RELEASE_SCRIPT, "1", "bw:user:" + key, config_.node_id + "\n"});
        enqueue_locked({"PUBLISH", "bw:moves", "M\n" + key});
    }

    void blocks_changed(const std::string& name) {
        std::lock_guard<std::mutex> lock(pub_mutex_);
        enqueue_locked({"PUBLISH", "bw:moves", "B\n" + config_.node_id + "\n" + name});
    }

    // [SECTION] Shared counters and caches
    bool counter_add(const std::string& key, std::chrono::seconds window, int& count_after) {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        if (!cmd_ || !healthy_) return false;
        Reply r = call(cmd_.get(), {"INCR", "bw:limit:" + key});
        if (!r) return lost_link(&cmd_);
        if (r->type != REDIS_REPLY_INTEGER) return false;
        count_after = static_cast<int>(r->integer);
        if (count_after == 1) call(cmd_.get(), {"EXPIRE", "bw:limit:" + key, std::to_string(window.count())});
        return true;
    }

    bool counter_get(const std::string& key, int& count, int64_t& seconds_left) {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        if (!cmd_ || !healthy_) return false;
        Reply r = call(cmd_.get(), {"GET", "bw:limit:" + key});
        if (!r) return lost_link(&cmd_);
        count = r->type == REDIS_REPLY_STRING ? std::atoi(r->str) : 0;
        Reply ttl = call(cmd_.get(), {"TTL", "bw:limit:" + key});
        if (!ttl) return lost_link(&cmd_);
        seconds_left = ttl->type == REDIS_REPLY_INTEGER && ttl->integer > 0 ? ttl->integer : 0;
        return true;
    }

    bool counter_clear(const std::string& key) {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        if (!cmd_ || !healthy_) return false;
        Reply r = call(cmd_.get(), {"DEL", "bw:limit:" + key});
        return r ? true : lost_link(&cmd_);
    }

    bool rate_take(const std::string& key, double burst, double per_second, int64_t& wait) {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        if (!cmd_ || !healthy_) return false;
        Reply r = call(cmd_.get(), {"EVAL", RATE_TAKE_SCRIPT, "1", "bw:rate:" + key, std::to_string(burst),
                                    std::to_string(per_second)});
        if (!r) return lost_link(&cmd_);
        if (r->type != REDIS_REPLY_INTEGER) return false;
        wait = r->integer;
        return true;
    }

    bool room_get(const std::string& room, std::string& body, std::string& version) {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        if (!cmd_ || !healthy_) return false;
        Reply r = call(cmd_.get(), {"MGET", "bw:room:" + room, "bw:roomver:" + room});
        if (!r) return lost_link(&cmd_);
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) return false;
        version = r->element[1]->type == REDIS_REPLY_STRING ? reply_string(r->element[1]) : "0";
        if (r->element[0]->type != REDIS_REPLY_STRING) return false;
        body = reply_string(r->element[0]);
        return true;
    }

    void room_put(const std::string& room, const std::string& body, const std::string& version) {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        if (!cmd_ || !healthy_) return;
        if (!call(cmd_.get(), {"EVAL", ROOM_PUT_SCRIPT, "2", "bw:room:" + room, "bw:roomver:" + room, body, version}))
            lost_link(&cmd_);
    }

    void room_invalidate(const std::string& room) {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        if (!cmd_ || !healthy_) return;
        if (!call(cmd_.get(), {"INCR", "bw:roomver:" + room}) || !call(cmd_.get(), {"DEL", "bw:room:" + room}))
            lost_link(&cmd_);
    }

private:
    // Where a user was found. Kept until a move notice names them (or the subscription, which carries
    // those notices, was lost); an entry naming another node counts only while that node's lease lives.
    struct Cached {
        Where where = Where::nowhere;
        std::string node, canonical;
    };
    // Something for the publisher: a command, or (batch) a PUBLISH that more records may still join.
    struct Outgoing {
        std::vector<std::string> argv;
        bool batch = false;
    };

    // The commands link failed: drop it (the keep-alive thread opens it again) and say so. Always false.
    bool lost_link(Context* link) {
        link->reset();
        if (healthy_.exchange(false)) log_event("cluster: lost Redis at " + address_text(address_));
        return false;
    }

    void forget_cached(const std::string& key) {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        cache_.erase(key);
        ++moves_seen_;
    }

    void forget_all_cached() {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        forget_all_cached_locked();
    }

    // Caller holds cache_mutex_. A look-up under way when this runs does not cache its answer.
    void forget_all_cached_locked() {
        cache_.clear();
        ++moves_seen_;
    }

    // Caller holds cache_mutex_. A node not asked about yet counts as alive until the keeper asks.
    bool node_alive(const std::string& node) const {
        auto it = live_nodes_.find(node);
        return it == live_nodes_.end() || it->second;
    }

    // The answer known without asking Redis (from the cache, or unreachable while Redis is lost); false
    // when Redis must be asked.
    bool cached_where(const std::string& key, std::string& node, std::string& canonical, Where& where) {
        if (!healthy_) {
            where = Where::unreachable;
            return true;
        }
        std::lock_guard<std::mutex> lock(cache_mutex_);
        auto it = cache_.find(key);
        if (it == cache_.end()) return false;
        if (it->second.where == Where::remote && !node_alive(it->second.node)) {
            where = Where::nowhere;
            return true;
        }
        node = it->second.node;
        canonical = it->second.canonical;
        where = it->second.where;
        return true;
    }

    Where locate_node(const std::string& key, std::string& node, std::string& canonical) {
        uint64_t moves_before;
        {
            Where where;
            if (cached_where(key, node, canonical, where)) return where;
            std::lock_guard<std::mutex> lock(cache_mutex_);
            moves_before = moves_seen_;
        }
        Cached found;
        bool ask_lease = false;
        {
            std::lock_guard<std::mutex> lock(cmd_mutex_);
            if (!cmd_) return Where::unreachable;
            Reply r = call(cmd_.get(), {"GET", "bw:user:" + key});
            if (!r) {
                lost_link(&cmd_);
                return Where::unreachable;
            }
            std::string value = reply_string(r.get());
            size_t lf = value.find('\n');
            if (lf != std::string::npos && value.compare(0, lf, config_.node_id) != 0) {
                found.where = Where::remote;
                found.node = value.substr(0, lf);
                found.canonical = value.substr(lf + 1);
                std::lock_guard<std::mutex> cache_lock(cache_mutex_);
                ask_lease = live_nodes_.count(found.node) == 0;
            }
            if (ask_lease) {  // a node first heard of: ask now; the keeper asks again every second
                Reply lease = call(cmd_.get(), {"EXISTS", "bw:lease:" + found.node});
                if (!lease) {
                    lost_link(&cmd_);
                    return Where::unreachable;
                }
                std::lock_guard<std::mutex> cache_lock(cache_mutex_);
                live_nodes_[found.node] = lease->type == REDIS_REPLY_INTEGER && lease->integer == 1;
            }
        }
        node = found.node;
        canonical = found.canonical;
        std::lock_guard<std::mutex> lock(cache_mutex_);
        Where where = found.where == Where::remote && !node_alive(found.node) ? Where::nowhere : found.where;
        // Kept only if no move notice came in while we asked (it might have been about this user) and the
        // subscription that brings them is up.
        if (moves_seen_ == moves_before && subscribed_) {
            if (cache_.size() >= CACHE_MAX) cache_.clear();
            cache_[key] = std::move(found);
        }
        return where;
    }

    void send_delivery(const std::string& node, const std::string& key, std::string_view typed_target,
                       std::string_view sender_key, std::string_view sender_name, bool note_sender,
                       const std::vector<std::string>& lines) {
        std::lock_guard<std::mutex> lock(pub_mutex_);
        std::string& out = batch_for("bw:node:" + node);
        append_record(out, "D", key, sender_key, sender_name, config_.node_id, note_sender ? "1" : "0",
                      typed_target, std::to_string(lines.size()));
        for (const auto& line : lines) append_record(out, line);
        schedule_flush();
    }

    // [SECTION] The asking thread
    // Look-ups the relay's thread must not wait for run here, one at a time, in the order asked.
    void ask(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(ask_mutex_);
            if (asks_stopping_) return;
            asks_.push_back(std::move(job));
        }
        ask_cv_.notify_one();
    }

    void ask_loop() {
        std::unique_lock<std::mutex> lock(ask_mutex_);
        for (;;) {
            ask_cv_.wait(lock, [this] { return asks_stopping_ || !asks_.empty(); });
            if (asks_stopping_) return;
            auto job = std::move(asks_.front());
            asks_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    bool refresh_lease() {
        Reply r = call(cmd_.get(), {"SET", "bw:lease:" + config_.node_id, "1", "EX", std::to_string(CLUSTER_LEASE_SECONDS)});
        return r && r->type != REDIS_REPLY_ERROR;
    }

    // Asks whether each node we know of still holds its lease (caller holds cmd_mutex_). False when the
    // link failed.
    bool refresh_live_nodes() {
        std::vector<std::string> nodes;
        {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            for (const auto& [node, alive] : live_nodes_) nodes.push_back(node);
        }
        std::unordered_map<std::string, bool> fresh;
        for (const auto& node : nodes) {
            Reply lease = call(cmd_.get(), {"EXISTS", "bw:lease:" + node});
            if (!lease) return false;
            fresh[node] = lease->type == REDIS_REPLY_INTEGER && lease->integer == 1;
        }
        std::lock_guard<std::mutex> lock(cache_mutex_);
        for (auto& [node, alive] : fresh) live_nodes_[node] = alive;
        return true;
    }

    // Caller holds pub_mutex_. The open batch for the channel (a fresh one when none is open).
    std::string& batch_for(const std::string& channel) {
        auto it = open_batches_.find(channel);
        if (it != open_batches_.end()) return pub_queue_[it->second].argv[2];
        open_batches_[channel] = pub_queue_.size();
        pub_queue_.push_back({{"PUBLISH", channel, std::string()}, true});
        return pub_queue_.back().argv[2];
    }

    // Caller holds pub_mutex_. A PUBLISH to a channel closes that channel's batch, so what comes later on
    // it stays later.
    void enqueue_locked(std::vector<std::string> command) {
        if (command.size() > 1 && command[0] == "PUBLISH") open_batches_.erase(command[1]);
        pub_queue_.push_back({std::move(command), false});
        schedule_flush();
    }

    void enqueue(std::vector<std::string> command) {
        std::lock_guard<std::mutex> lock(pub_mutex_);
        enqueue_locked(std::move(command));
    }

    // Sends what is queued at the end of the relay's current turn (once, however many records join).
    void schedule_flush() {
        if (flush_posted_.exchange(true)) return;
        std::lock_guard<std::mutex> lock(io_mutex_);
        if (!io_) {
            flush_posted_ = false;  // attach sends it
            return;
        }
        asio::post(*io_, [this] { flush(); });
    }

    // The keep-alive thread opens the links the relay's thread lacks, at once.
    void want_links() {
        {
            std::lock_guard<std::mutex> lock(pub_mutex_);
            links_wanted_ = true;
        }
        stop_cv_.notify_all();
    }

    // Refreshes the lease each second; after a loss, reconnects and claims this node's users again.
    void keep_alive_loop() {
        while (!wait_stopping(KEEP_ALIVE_EVERY)) {
            open_links();
            bool reclaim = false;
            {
                std::lock_guard<std::mutex> lock(cmd_mutex_);
                if (!cmd_) {
                    std::string error;
                    cmd_ = open_redis(address_, 1000, error);
                    if (!cmd_) continue;
                    reclaim = true;
                }
                if (!refresh_lease() || !refresh_live_nodes()) {
                    lost_link(&cmd_);
                    continue;
                }
            }
            if (!healthy_.exchange(true)) {
                log_event("cluster: Redis at " + address_text(address_) + " answers again");
                reclaim = true;
            }
            if (reclaim && hooks_.signed_in) {
                auto users = hooks_.signed_in();
                {
                    std::lock_guard<std::mutex> lock(cmd_mutex_);
                    for (const auto& [key, name] : users) {
                        if (!cmd_) break;
                        if (!call(cmd_.get(), {"EVAL", RECLAIM_SCRIPT, "1", "bw:user:" + key,
                                               config_.node_id + "\n" + name, config_.node_id + "\n"}))
                            lost_link(&cmd_);
                    }
                }
                if (!users.empty()) log_event("cluster: claimed " + std::to_string(users.size()) + " signed-in users again");
                forget_all_cached();
                // Other nodes may have cached these users as nowhere while Redis was empty: they forget.
                std::lock_guard<std::mutex> lock(pub_mutex_);
                for (const auto& user : users) append_record(batch_for("bw:moves"), "M", user.first);
                if (!users.empty()) schedule_flush();
            }
        }
    }

    // True once stopping; otherwise waits up to `period`, or until a link is wanted.
    bool wait_stopping(std::chrono::milliseconds period) {
        std::unique_lock<std::mutex> lock(pub_mutex_);
        stop_cv_.wait_for(lock, period, [this] { return stopping_.load() || links_wanted_; });
        links_wanted_ = false;
        return stopping_;
    }

    // [SECTION] The links on the relay's thread
public:
    void attach(asio::io_context& io) override {
        {
            std::lock_guard<std::mutex> lock(io_mutex_);
            io_ = &io;
        }
        schedule_flush();  // what was sent before
        want_links();
    }

    // The relay's thread has stopped: its loop's sockets go now, while the loop still exists.
    void detach() override {
        std::lock_guard<std::mutex> lock(io_mutex_);
        if (!io_) return;
        io_ = nullptr;
        ++pub_generation_;
        ++sub_generation_;
        pub_.reset();
        sub_.reset();
        sub_reader_.reset();
        pub_up_ = sub_up_ = false;
        flush_posted_ = false;
        std::lock_guard<std::mutex> cache_lock(cache_mutex_);
        subscribed_ = false;
    }

private:
    // Keep-alive thread: opens the publishing and subscription links the relay's thread lacks (blocking,
    // here, so the relay never waits on a connect) and hands them over. Without Redis, what waits to be
    // published is dropped, as it can reach nobody.
    void open_links() {
        {
            std::lock_guard<std::mutex> lock(io_mutex_);
            if (!io_) return;
        }
        if (!pub_up_) {
            std::string error;
            Context link = open_redis(address_, 2000, error);
            if (link) {
                hand_over_link(redisFreeKeepFd(link.release()), true);
            } else {
                size_t dropped;
                {
                    std::lock_guard<std::mutex> lock(pub_mutex_);
                    dropped = pub_queue_.size();
                    pub_queue_.clear();
                    open_batches_.clear();
                }
                if (dropped > 0)
                    log_event_throttled("cluster publish", "cluster: " + std::to_string(dropped) +
                                                               " messages for other nodes dropped: " + error);
            }
        }
        if (!sub_up_) {
            std::string error;
            Context link = open_redis(address_, 2000, error);
            if (!link) return;
            // The confirmations are read on the relay's thread, with the messages after them.
            std::string channel = "bw:node:" + config_.node_id;
            const char* argv[] = {"SUBSCRIBE", channel.c_str(), "bw:moves"};
            redisAppendCommandArgv(link.get(), 3, argv, nullptr);
            int done = 0;
            while (!done)
                if (redisBufferWrite(link.get(), &done) != REDIS_OK) return;
            hand_over_link(redisFreeKeepFd(link.release()), false);
        }
    }

    void hand_over_link(int fd, bool publishing) {
        std::lock_guard<std::mutex> lock(io_mutex_);
        if (!io_) {
            ::close(fd);
            return;
        }
        (publishing ? pub_up_ : sub_up_) = true;
        asio::post(*io_, [this, fd, publishing] { adopt(fd, publishing); });
    }

    // Relay's thread from here on.
    void adopt(int fd, bool publishing) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        auto protocol = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6
                            ? asio::ip::tcp::v6()
                            : asio::ip::tcp::v4();
        auto socket = std::make_unique<asio::ip::tcp::socket>(*io_);
        asio::error_code ec;
        socket->assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            (publishing ? pub_up_ : sub_up_) = false;
            return want_links();
        }
        socket->set_option(asio::ip::tcp::no_delay(true), ec);  // small batches leave at once
        if (publishing) {
            ++pub_generation_;
            pub_ = std::move(socket);
            flush();
            return;
        }
        ++sub_generation_;
        sub_ = std::move(socket);
        sub_reader_.reset(redisReaderCreate());
        sub_confirmed_ = 0;
        sub_buffer_.resize(64 * 1024);
        read_subscription();
    }

    // The end of a turn: everything queued goes out in one write.
    void flush() {
        flush_posted_ = false;
        if (!pub_) return;  // the keep-alive thread is opening one; what waits goes there
        // A link that went stale while idle (Redis restarted) shows it here, before it took anything: what
        // waits goes out on a fresh link instead. Busy, the replies are read at most once a millisecond.
        auto now = Clock::now();
        if (now - replies_read_ >= std::chrono::milliseconds(1)) {
            replies_read_ = now;
            if (!publisher_link_alive()) return publisher_lost("the link to Redis closed");
        }
        std::deque<Outgoing> batch;
        {
            std::lock_guard<std::mutex> lock(pub_mutex_);
            batch.swap(pub_queue_);
            open_batches_.clear();
        }
        for (const auto& item : batch) append_command(pub_out_, item.argv);
        write_published();
    }

    // Reads the replies that came so far (nothing waits for them): false once Redis closed the link.
    bool publisher_link_alive() {
        char scratch[4096];
        for (;;) {
            ssize_t n = ::recv(pub_->native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n == 0) return false;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
    }

    static void append_command(std::string& out, const std::vector<std::string>& argv) {
        out += '*';
        out += std::to_string(argv.size());
        out += "\r\n";
        for (const auto& a : argv) {
            out += '$';
            out += std::to_string(a.size());
            out += "\r\n";
            out += a;
            out += "\r\n";
        }
    }

    void write_published() {
        if (pub_writing_now_ || pub_out_.empty() || !pub_) return;
        pub_writing_now_ = true;
        pub_writing_.swap(pub_out_);
        pub_out_.clear();
        uint64_t generation = pub_generation_;
        asio::async_write(*pub_, asio::buffer(pub_writing_), [this, generation](const asio::error_code& ec, size_t) {
            if (generation != pub_generation_) return;  // a link since dropped
            pub_writing_now_ = false;
            pub_writing_.clear();
            if (ec) return publisher_lost("sending to other nodes failed: " + ec.message());
            write_published();
        });
    }

    // What was being written may have reached Redis in part: it is not sent again, so nothing arrives twice.
    void publisher_lost(const std::string& why) {
        ++pub_generation_;
        pub_.reset();
        pub_writing_now_ = false;
        pub_writing_ = std::string();
        pub_out_ = std::string();
        log_event_throttled("cluster publish", "cluster: " + why);
        pub_up_ = false;
        want_links();
    }

    void read_subscription() {
        uint64_t generation = sub_generation_;
        sub_->async_read_some(asio::buffer(sub_buffer_), [this, generation](const asio::error_code& ec, size_t n) {
            if (generation != sub_generation_) return;
            if (ec) return subscription_lost();
            if (redisReaderFeed(sub_reader_.get(), sub_buffer_.data(), n) != REDIS_OK || !take_messages())
                return subscription_lost();
            read_subscription();
        });
    }

    // Every message the read completed, handed to the relay together: the views point into the replies.
    // False when the stream cannot be read.
    bool take_messages() {
        auto replies = std::make_shared<std::vector<Reply>>();
        RemoteBatch batch;
        void* raw = nullptr;
        int status;
        while ((status = redisReaderGetReply(sub_reader_.get(), &raw)) == REDIS_OK && raw) {
            Reply reply(static_cast<redisReply*>(raw));
            raw = nullptr;
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) continue;
            const redisReply* kind = reply->element[0];
            const redisReply* payload = reply->element[2];
            if (kind->type != REDIS_REPLY_STRING) continue;
            std::string_view what(kind->str, kind->len);
            if (what == "subscribe") {
                if (++sub_confirmed_ == 2) subscribed();
                continue;
            }
            if (what != "message" || payload->type != REDIS_REPLY_STRING) continue;
            std::string_view text(payload->str, payload->len);
            replies->push_back(std::move(reply));
            handle_message(text, batch, replies);
        }
        hand_over(batch, replies);
        return status == REDIS_OK;
    }

    void subscribed() {
        // Notices sent while we were away are lost: start from a clean cache.
        std::lock_guard<std::mutex> lock(cache_mutex_);
        forget_all_cached_locked();
        subscribed_ = true;
    }

    void subscription_lost() {
        ++sub_generation_;
        sub_.reset();
        sub_reader_.reset();
        {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            forget_all_cached_locked();
            subscribed_ = false;
        }
        // A credit may have been among what we missed: no sender stays paused for it.
        if (!stopping_ && hooks_.notices_lost) hooks_.notices_lost();
        sub_up_ = false;
        want_links();
    }

    void hand_over(RemoteBatch& batch, const std::shared_ptr<void>& holder) {
        if (batch.deliveries.empty()) return;
        batch.holder = holder;
        if (hooks_.deliver) hooks_.deliver(std::move(batch));
        batch = RemoteBatch{};
    }

    // Adds the message's deliveries to batch; anything else is acted on in its place among them.
    void handle_message(std::string_view text, RemoteBatch& batch, const std::shared_ptr<void>& holder) {
        FieldReader fields(text);
        std::string_view kind;
        while (fields.next(kind)) {
            if (kind == "D") {
                RemoteDelivery d;
                std::string_view note, count;
                if (!fields.next(d.key) || !fields.next(d.sender_key) || !fields.next(d.sender_name) ||
                    !fields.next(d.origin) || !fields.next(note) || !fields.next(d.typed) || !fields.next(count))
                    break;
                d.note_sender = note == "1";
                size_t n = 0;
                for (char ch : count) n = n * 10 + static_cast<size_t>(ch - '0');
                d.first_line = batch.lines.size();
                std::string_view line;
                for (size_t i = 0; i < n && fields.next(line); ++i) batch.lines.push_back(line);
                d.line_count = batch.lines.size() - d.first_line;
                batch.deliveries.push_back(d);
                continue;
            }
            // Anything else is acted on in its place among the deliveries.
            hand_over(batch, holder);
            std::string_view a, b;
            if (!fields.next(a)) break;
            if (kind == "M") {
                forget_cached(std::string(a));
            } else if (kind == "K") {
                if (!fields.next(b)) break;
                if (hooks_.kick) hooks_.kick(std::string(a), std::string(b));
            } else if (kind == "C") {
                if (!fields.next(b)) break;
                size_t bytes = 0;
                for (char ch : b) bytes = bytes * 10 + static_cast<size_t>(ch - '0');
                if (hooks_.credit) hooks_.credit(std::string(a), bytes);
            } else if (kind == "B") {
                if (!fields.next(b)) break;
                if (a != config_.node_id && hooks_.blocks_changed) hooks_.blocks_changed(std::string(b));
            } else {
                break;  // from a newer node: nothing after it can be read
            }
        }
    }

    ClusterConfig config_;
    RedisAddress address_;
    ClusterRelayHooks hooks_;
    std::atomic<bool> healthy_{false};

    std::mutex cmd_mutex_;
    Context cmd_;  // guarded by cmd_mutex_

    std::mutex pub_mutex_;
    std::condition_variable stop_cv_;  // the keep-alive thread waits out its pauses
    std::deque<Outgoing> pub_queue_;                        // guarded by pub_mutex_
    std::unordered_map<std::string, size_t> open_batches_;  // guarded by pub_mutex_: channel -> queue index
    bool links_wanted_ = false;                             // guarded by pub_mutex_
    std::atomic<bool> stopping_{false};  // set under pub_mutex_, so the keeper's wait sees it

    std::mutex io_mutex_;
    asio::io_context* io_ = nullptr;  // the relay's loop; set and cleared under io_mutex_ while it does not run
    std::atomic<bool> flush_posted_{false};
    std::atomic<bool> pub_up_{false}, sub_up_{false};  // the link is open, or on its way to the relay's thread
    // The relay's thread only (and detach, once it stopped):
    std::unique_ptr<asio::ip::tcp::socket> pub_, sub_;
    uint64_t pub_generation_ = 0, sub_generation_ = 0;  // a completion for an older link is ignored
    std::string pub_out_, pub_writing_;
    bool pub_writing_now_ = false;
    Clock::time_point replies_read_{};
    Reader sub_reader_;
    std::vector<char> sub_buffer_;
    int sub_confirmed_ = 0;

    std::mutex cache_mutex_;
    std::unordered_map<std::string, Cached> cache_;     // guarded by cache_mutex_
    std::unordered_map<std::string, bool> live_nodes_;  // guarded by cache_mutex_: node -> holds its lease
    uint64_t moves_seen_ = 0;                           // guarded by cache_mutex_
    bool subscribed_ = false;                           // guarded by cache_mutex_

    std::thread keeper_;

    std::mutex ask_mutex_;
    std::condition_variable ask_cv_;
    std::deque<std::function<void()>> asks_;  // guarded by ask_mutex_
    bool asks_stopping_ = false;              // guarded by ask_mutex_
    std::atomic<int> deliveries_asking_{0};   // deliveries waiting on the asking thread
    std::thread asker_;
};

std::unique_ptr<Cluster> cluster;

}  // namespace

// [SECTION] Public functions
bool cluster_start(const ClusterConfig& config, const ClusterRelayHooks& hooks, std::string& error) {
    RedisAddress address;
    if (!parse_redis_url(config.redis_url, address, error)) return false;
    if (!config.redis_user.empty() || !config.redis_password_file.empty()) {
        if (config.redis_user.empty() || config.redis_password_file.empty()) {
            error = "Redis credentials need both redis-user and redis-password-file";
            return false;
        }
        if (!read_redis_password_file(config.redis_password_file, address.password, error)) return false;
        address.user = config.redis_user;
    }
    auto node = std::make_unique<Cluster>(config, address, hooks);
    if (!node->start(error)) return false;
    cluster = std::move(node);
    return true;
}

void cluster_stop() {
    if (!cluster) return;
    cluster->stop();
    cluster.reset();
}

bool cluster_enabled() { return cluster != nullptr; }
bool cluster_healthy() { return cluster && cluster->healthy(); }
RemoteRoute* cluster_route() { return cluster.get(); }

bool cluster_counter_add(const std::string& key, std::chrono::seconds window, int& count_after) {
    return cluster && cluster->counter_add(key, window, count_after);
}
bool cluster_counter_get(const std::string& key, int& count, int64_t& seconds_left) {
    return cluster && cluster->counter_get(key, count, seconds_left);
}
bool cluster_counter_clear(const std::string& key) { return cluster && cluster->counter_clear(key); }
bool cluster_rate_take(const std::string& key, double burst, double per_second, int64_t& wait) {
    return cluster && cluster->rate_take(key, burst, per_second, wait);
}

bool cluster_room_get(const std::string& room, std::string& body, std::string& version) {
    return cluster && cluster->room_get(room, body, version);
}
void cluster_room_put(const std::string& room, const std::string& body, const std::string& version) {
    if (cluster) cluster->room_put(room, body, version);
}
void cluster_room_invalidate(const std::string& room) {
    if (cluster) cluster->room_invalidate(room);
}
void cluster_blocks_changed(const std::string& name) {
    if (cluster) cluster->blocks_changed(name);
}

}  // namespace brindle::server
