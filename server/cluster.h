// server/cluster.h — a node's share of the cluster state in Redis: who holds which user, routing lines to
// users held by other nodes, and the limits and caches every node must agree on.
//
// Keys and channels (NODE is the node's name, KEY a user's routing key):
//   bw:lease:NODE      "1", expires LEASE_SECONDS after the node's last keep-alive: a node whose lease is
//                      gone holds nobody, so a crashed node's users go offline within the lease.
//   bw:user:KEY        NODE "\n" account spelling: where the user's one relay connection is.
//   bw:node:NODE       pub/sub channel of the lines and notices for that node's users, in publish order;
//                      lines for one node are batched, many records to a message.
//   bw:moves           pub/sub channel: a user came or went (every node drops what it cached about them),
//                      or an account's block list changed (every node reads it again).
//   bw:limit:NAME:KEY  shared failure counters (INCR, expiring with their window).
//   bw:rate:NAME:KEY   shared token buckets (tokens and the time they were counted, on Redis's clock).
//   bw:room:ROOM, bw:roomver:ROOM   the rooms' shared answer cache and its version.
// Lost Redis: local users keep chatting, lines to other nodes earn a notice, sign-ins and log-ins are
// refused until it answers again; the node reconnects by itself and claims its users again.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/relay_route.h"

namespace brindle::server {

constexpr int CLUSTER_LEASE_SECONDS = 15;

struct RedisAddress {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string user;  // an ACL user ("" authenticates as Redis's default user, when a password is set)
    std::string password;
};
// "redis://HOST:PORT", "redis://:PASSWORD@HOST:PORT" or "redis://USER:PASSWORD@HOST:PORT" (port defaults
// to 6379).
bool parse_redis_url(const std::string& url, RedisAddress& out, std::string& error);

// Whoever reaches Redis can route lines and kick users, so a node can be told to authenticate: as
// redis_user, with the password in redis_password_file (one line, owner-only, like the node's keys). When
// either is set both must be, and the node does not start without them.
struct ClusterConfig {
    std::string redis_url;
    std::string node_id;
    std::string redis_user, redis_password_file;
};
// The password in an owner-only file (a trailing line feed dropped); false with `error` when the file
// cannot be read, is empty, or others may read or write it.
bool read_redis_password_file(const std::string& path, std::string& password, std::string& error);

// What the relay gives the cluster: delivering what came from another node, closing a user's connection,
// listing its signed-in users (key, name) to claim again after Redis came back, crediting its senders'
// window to a reader on another node, opening every such window when credits may have been lost, and
// reading a user's block list again after a node changed it.
struct ClusterRelayHooks {
    std::function<void(RemoteBatch)> deliver;
    std::function<void(const std::string& key, const std::string& notice)> kick;
    std::function<std::vector<std::pair<std::string, std::string>>()> signed_in;
    std::function<void(const std::string& reader_key, size_t bytes)> credit;
    std::function<void()> notices_lost;
    std::function<void(const std::string& name)> blocks_changed;
};

// Connects (false with an error naming the Redis address when it does not answer) and starts the
// node's threads. Call before the relay starts; the hooks are used once relay_start returned.
bool cluster_start(const ClusterConfig& config, const ClusterRelayHooks& hooks, std::string& error);
void cluster_stop();
bool cluster_enabled();
// True while Redis answers (the health endpoint and log-ins ask).
bool cluster_healthy();
// The relay's route to other nodes, or nullptr when not in a cluster.
RemoteRoute* cluster_route();

// Shared failure counters: false when Redis cannot be asked (the caller falls back to its own count).
bool cluster_counter_add(const std::string& key, std::chrono::seconds window, int& count_after);
bool cluster_counter_get(const std::string& key, int& count, int64_t& seconds_left);
bool cluster_counter_clear(const std::string& key);
// A shared token bucket (burst, refilled at per_second, on Redis's clock): wait gets 0 when the event is
// allowed, else the whole seconds until the next one. False when Redis cannot be asked.
bool cluster_rate_take(const std::string& key, double burst, double per_second, int64_t& wait);

// The rooms' shared answer cache. get: true with body filled on a hit; version gets the room's version
// either way. put stores body only if no post bumped the version since.
bool cluster_room_get(const std::string& room, std::string& body, std::string& version);
void cluster_room_put(const std::string& room, const std::string& body, const std::string& version);
void cluster_room_invalidate(const std::string& room);
// Tells every other node that this account's block list changed (they read it again).
void cluster_blocks_changed(const std::string& name);

}  // namespace brindle::server
