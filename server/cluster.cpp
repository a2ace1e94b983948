// server/cluster.cpp — the node's link to the cluster state in Redis (hiredis): three connections, three
// threads.
//  - commands: one connection under a mutex for short look-ups and claims (relay and web threads); only the
//    keep-alive thread opens it again after a loss, so no caller ever waits on a connect;
//  - publisher: a thread that pipelines everything this node sends other nodes, in call order;
//  - subscriber: a thread on this node's channel and the moves channel, handing lines to the relay.
// Index: [SECTION] Redis calls, [SECTION] The node, [SECTION] Public functions.
#include "server/cluster.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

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
        Reply r = call(c.get(), {"AUTH", a.password});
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

// Messages between nodes: fields joined by line feeds (no field, and no relay line, holds one).
std::string join_fields(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\n';
        out += fields[i];
    }
    return out;
}
std::vector<std::string> split_fields(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t lf = text.find('\n', start);
        out.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
        if (lf == std::string::npos) return out;
        start = lf + 1;
    }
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
// Keeps a room answer only if no post came in since it was read.
const char* const ROOM_PUT_SCRIPT =
    "if (redis.call('GET', KEYS[2]) or '0') == ARGV[2] then redis.call('SET', KEYS[1], ARGV[1], 'EX', 3600) end "
    "return 0";

constexpr auto CACHE_TTL = std::chrono::seconds(2);
constexpr auto KEEP_ALIVE_EVERY = std::chrono::seconds(1);
const char* const DISPLACED = "Signed in from another connection; this one is closed.";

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
        publisher_ = std::thread([this] { publish_loop(); });
        subscriber_ = std::thread([this] { subscribe_loop(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(pub_mutex_);
            stopping_ = true;
        }
        pub_cv_.notify_all();
        stop_cv_.notify_all();
        {
            std::lock_guard<std::mutex> lock(sub_mutex_);
            if (sub_fd_ >= 0) ::shutdown(sub_fd_, SHUT_RDWR);
        }
        if (publisher_.joinable()) publisher_.join();
        if (subscriber_.joinable()) subscriber_.join();
        if (keeper_.joinable()) keeper_.join();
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

    void deliver(const std::string& key, const std::string& typed_target, const std::string& sender_key,
                 bool note_sender, std::vector<std::string> lines) override {
        std::string node, canonical;
        if (locate_node(key, node, canonical) != Where::remote) return;
        std::vector<std::string> fields = {"D", key, sender_key, config_.node_id, note_sender ? "1" : "0", typed_target};
        fields.insert(fields.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
        enqueue({"PUBLISH", "bw:node:" + node, join_fields(fields)});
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
        if (!previous_node.empty() && previous_node != config_.node_id)
            enqueue({"PUBLISH", "bw:node:" + previous_node, join_fields({"K", key})});
        enqueue({"PUBLISH", "bw:moves", join_fields({"M", key})});
        return true;
    }

    void release(const std::string& key) override {
        forget_cached(key);
        enqueue({"EVAL", RELEASE_SCRIPT, "1", "bw:user:" + key, config_.node_id + "\n"});
        enqueue({"PUBLISH", "bw:moves", join_fields({"M", key})});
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
    struct Cached {
        Where where = Where::nowhere;
        std::string node, canonical;
        Clock::time_point expires;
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
    }

    Where locate_node(const std::string& key, std::string& node, std::string& canonical) {
        if (!healthy_) return Where::unreachable;
        auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            auto it = cache_.find(key);
            if (it != cache_.end() && it->second.expires > now) {
                node = it->second.node;
                canonical = it->second.canonical;
                return it->second.where;
            }
        }
        Cached found;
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
                Reply lease = call(cmd_.get(), {"EXISTS", "bw:lease:" + value.substr(0, lf)});
                if (!lease) {
                    lost_link(&cmd_);
                    return Where::unreachable;
                }
                if (lease->type == REDIS_REPLY_INTEGER && lease->integer == 1) {
                    found.where = Where::remote;
                    found.node = value.substr(0, lf);
                    found.canonical = value.substr(lf + 1);
                }
            }
        }
        found.expires = now + CACHE_TTL;
        node = found.node;
        canonical = found.canonical;
        std::lock_guard<std::mutex> lock(cache_mutex_);
        if (cache_.size() > 100000) cache_.clear();
        cache_[key] = found;
        return found.where;
    }

    bool refresh_lease() {
        Reply r = call(cmd_.get(), {"SET", "bw:lease:" + config_.node_id, "1", "EX", std::to_string(CLUSTER_LEASE_SECONDS)});
        return r && r->type != REDIS_REPLY_ERROR;
    }

    void enqueue(std::vector<std::string> command) {
        {
            std::lock_guard<std::mutex> lock(pub_mutex_);
            pub_queue_.push_back(std::move(command));
        }
        pub_cv_.notify_one();
    }

    // Refreshes the lease each second; after a loss, reconnects and claims this node's users again.
    void keep_alive_loop() {
        while (!wait_stopping(KEEP_ALIVE_EVERY)) {
            bool reclaim = false;
            {
                std::lock_guard<std::mutex> lock(cmd_mutex_);
                if (!cmd_) {
                    std::string error;
                    cmd_ = open_redis(address_, 1000, error);
                    if (!cmd_) continue;
                    reclaim = true;
                }
                if (!refresh_lease()) {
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
                std::lock_guard<std::mutex> lock(cache_mutex_);
                cache_.clear();
            }
        }
    }

    // True once stopping; otherwise waits up to `period`.
    bool wait_stopping(std::chrono::milliseconds period) {
        std::unique_lock<std::mutex> lock(pub_mutex_);
        stop_cv_.wait_for(lock, period, [this] { return stopping_.load(); });
        return stopping_;
    }

    void publish_loop() {
        Context link;
        while (true) {
            std::deque<std::vector<std::string>> batch;
            {
                std::unique_lock<std::mutex> lock(pub_mutex_);
                pub_cv_.wait(lock, [this] { return stopping_.load() || !pub_queue_.empty(); });
                if (pub_queue_.empty() && stopping_) return;
                batch.swap(pub_queue_);
            }
            // A link that went stale while idle (Redis restarted) fails before Redis read anything: the
            // batch is sent once more on a fresh link. A failure after some replies is not retried, so
            // nothing is delivered twice.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (send_batch(link, batch)) break;
            }
        }
    }

    // True when the batch went out or cannot be retried; false to retry on a fresh link.
    bool send_batch(Context& link, const std::deque<std::vector<std::string>>& batch) {
        if (!link) {
            std::string error;
            link = open_redis(address_, 2000, error);
            if (!link) {
                log_event_throttled("cluster publish", "cluster: " + std::to_string(batch.size()) +
                                                           " messages for other nodes dropped: " + error);
                return true;
            }
        }
        {
            for (const auto& command : batch) {
                std::vector<const char*> argv;
                std::vector<size_t> lengths;
                for (const auto& a : command) {
                    argv.push_back(a.data());
                    lengths.push_back(a.size());
                }
                redisAppendCommandArgv(link.get(), static_cast<int>(argv.size()), argv.data(), lengths.data());
            }
            for (size_t i = 0; i < batch.size(); ++i) {
                void* reply = nullptr;
                if (redisGetReply(link.get(), &reply) != REDIS_OK) {
                    log_event_throttled("cluster publish", "cluster: sending to other nodes failed: " +
                                                               std::string(link->errstr));
                    link.reset();
                    return i > 0;
                }
                freeReplyObject(reply);
            }
        }
        return true;
    }

    void subscribe_loop() {
        while (!stopping_) {
            std::string error;
            Context link = open_redis(address_, 0, error);
            if (link) {
                Reply r = call(link.get(), {"SUBSCRIBE", "bw:node:" + config_.node_id, "bw:moves"});
                if (r) {
                    {
                        std::lock_guard<std::mutex> lock(sub_mutex_);
                        sub_fd_ = link->fd;
                    }
                    read_messages(link.get());
                    std::lock_guard<std::mutex> lock(sub_mutex_);
                    sub_fd_ = -1;
                }
            }
            if (!stopping_) {
                // Lines published while we were away are lost: start from a clean cache too.
                std::lock_guard<std::mutex> lock(cache_mutex_);
                cache_.clear();
            }
            wait_stopping(std::chrono::milliseconds(500));
        }
    }

    void read_messages(redisContext* link) {
        while (!stopping_) {
            void* raw = nullptr;
            if (redisGetReply(link, &raw) != REDIS_OK) return;
            Reply reply(static_cast<redisReply*>(raw));
            if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) continue;
            if (reply_string(reply->element[0]) != "message") continue;
            handle_message(split_fields(reply_string(reply->element[2])));
        }
    }

    void handle_message(std::vector<std::string> fields) {
        if (fields.size() == 2 && fields[0] == "M") return forget_cached(fields[1]);
        if (fields.size() == 2 && fields[0] == "K") {
            if (hooks_.kick) hooks_.kick(fields[1], DISPLACED);
            return;
        }
        if (fields.size() < 7 || fields[0] != "D" || !hooks_.deliver) return;
        std::string key = fields[1], sender_key = fields[2], origin = fields[3], typed = fields[5];
        bool note_sender = fields[4] == "1";
        std::vector<std::string> lines(std::make_move_iterator(fields.begin() + 6), std::make_move_iterator(fields.end()));
        hooks_.deliver(key, sender_key, note_sender, std::move(lines), [this, key, sender_key, origin, typed] {
            // The user left this node after the sender looked them up: tell the sender as on one node.
            forget_cached(key);
            if (sender_key.empty()) return;
            enqueue({"PUBLISH", "bw:node:" + origin,
                     join_fields({"D", sender_key, "", config_.node_id, "0", "", "SYSTEM: " + typed + " is not connected."})});
        });
    }

    ClusterConfig config_;
    RedisAddress address_;
    ClusterRelayHooks hooks_;
    std::atomic<bool> healthy_{false};

    std::mutex cmd_mutex_;
    Context cmd_;  // guarded by cmd_mutex_

    std::mutex pub_mutex_;
    std::condition_variable pub_cv_;   // the publisher waits for work
    std::condition_variable stop_cv_;  // the other threads wait out their pauses
    std::deque<std::vector<std::string>> pub_queue_;  // guarded by pub_mutex_
    std::atomic<bool> stopping_{false};  // set under pub_mutex_, so waiters on pub_cv_ see it

    std::mutex sub_mutex_;
    int sub_fd_ = -1;  // guarded by sub_mutex_

    std::mutex cache_mutex_;
    std::unordered_map<std::string, Cached> cache_;  // guarded by cache_mutex_

    std::thread keeper_, publisher_, subscriber_;
};

std::unique_ptr<Cluster> cluster;

}  // namespace

// [SECTION] Public functions
bool cluster_start(const ClusterConfig& config, const ClusterRelayHooks& hooks, std::string& error) {
    RedisAddress address;
    if (!parse_redis_url(config.redis_url, address, error)) return false;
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

bool cluster_room_get(const std::string& room, std::string& body, std::string& version) {
    return cluster && cluster->room_get(room, body, version);
}
void cluster_room_put(const std::string& room, const std::string& body, const std::string& version) {
    if (cluster) cluster->room_put(room, body, version);
}
void cluster_room_invalidate(const std::string& room) {
    if (cluster) cluster->room_invalidate(room);
}

}  // namespace brindle::server
