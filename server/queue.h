// server/queue.h — the durable queue of sealed messages for users who are not connected: the table's
// SQLite side (PostgreSQL's is in storage_pg.cpp, behind the same Store calls), and the worker thread that
// stores, reads and expires entries for the relay, whose thread never waits on the database.
//
// The relay hands the worker the queue work of each of its turns (QueueJob); the worker stores every entry
// of what it takes in one transaction (one commit, one fsync, for many messages), then reads what it was
// asked to read, and hands the jobs back, filled in, to the relay's loop through `done`. A sender hears
// "QUEUE_OK:" only from there, so only after the commit.
// Entries live per recipient account and device, at most QueueCaps of them; an account's queue goes with
// the account (a name signed up again never receives its predecessor's mail). Entries older than the time
// to live are deleted by an expiry job the relay asks for every minute.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/storage.h"

namespace SQLite { class Database; }

namespace brindle::server {

struct QueueLimits {
    QueueCaps caps;
    int64_t ttl_seconds = 14 * 24 * 3600;
};

// One piece of queue work from the relay, filled in by the worker.
struct QueueJob {
    enum class Kind { store, ack, fetch, expire };
    enum class Outcome { stored, blocked, unknown, full, failed };
    Kind kind = Kind::store;
    std::weak_ptr<void> from;    // the connection that asked (the relay's own record)
    std::string user;            // store: the recipient as the sender typed it; ack, fetch: the asker's account
    std::string sender_key;      // store: the sender's routing key (for the recipient's block list)
    QueueEntry entry;            // store: what to keep; ack: entry.id and recipient_device; fetch: entry.id
                                 // is the last entry already delivered, recipient_device the asker's device
    // Filled in by the worker:
    Outcome outcome = Outcome::failed;
    std::string recipient_key, recipient_name;  // store: the recipient account's key and spelling
    std::vector<QueueEntry> fetched;            // fetch: the next entries, oldest first
    bool more = false;                          // fetch: more may follow the last of them
    std::vector<QueueExpired> expired;          // expire
};

// Starts the worker with a database connection of its own; `done` runs on the worker's thread with each
// batch of jobs, finished. False with `error` when the database cannot be opened or prepared.
bool queue_start(const std::string& db_url, const QueueLimits& limits,
                 std::function<void(std::vector<QueueJob>&)> done, std::string& error);
// Finishes the batch in hand (whatever it stored is committed) and drops the jobs still waiting. Safe to
// call when not started.
void queue_stop();
// Hands jobs to the worker (moved from). False when it is not running or already holds too many jobs:
// nothing was queued then. Any thread.
bool queue_submit(std::vector<QueueJob>& jobs);

// The queue's clock: Unix seconds, plus a shift the operator's control endpoint sets for tests of expiry.
int64_t queue_now();
void queue_shift_clock(int64_t seconds);

// Whether the account has published prekeys for this device (server/prekeys.h): only those get queues.
bool recipient_device_known(Store& db, const UserRecord& recipient, uint32_t device, std::string& error);

// What both back ends share inside queue_commit: the caps, counted from what the recipient device holds.
struct QueueWriteSteps {
    std::function<bool(int64_t recipient_id)> account_exists;
    std::function<void(int64_t recipient_id, uint32_t device, size_t& entries, size_t& bytes)> holds;
    std::function<int64_t(const QueueEntry& entry)> insert;  // the new entry's id
};
void queue_store_entries(std::vector<QueueEntry>& entries, std::vector<QueueStored>& outcomes, const QueueCaps& caps,
                         const QueueWriteSteps& steps);

// The embedded database's side of Store's queue calls.
bool sqlite_prepare_queue(SQLite::Database& db, std::string& error);
bool sqlite_queue_commit(SQLite::Database& db, std::vector<QueueEntry>& entries, std::vector<QueueStored>& outcomes,
                         const std::vector<QueueAck>& acks, const QueueCaps& caps, int64_t now, std::string& error);
bool sqlite_queue_fetch(SQLite::Database& db, int64_t recipient_id, uint32_t device, int64_t after, int64_t not_before,
                        size_t max_entries, size_t max_bytes, std::vector<QueueEntry>& out, std::string& error);
bool sqlite_queue_expire(SQLite::Database& db, int64_t arrived_before, size_t max, std::vector<QueueExpired>& out,
                         std::string& error);

}  // namespace brindle::server
