// server/queue.cpp — the durable queue: the worker thread (group commit, reads, expiry) and the SQLite table.
//
// Index: [SECTION] The worker, [SECTION] Shared by both back ends, [SECTION] SQLite.
#include "server/queue.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <unordered_map>

#include "server/blocks.h"
#include "server/oplog.h"
#include "server/worker.h"

namespace brindle::server {

// [SECTION] The worker
namespace {

// A reader is sent at most this much of its queue per read; the relay asks for more as it drains.
constexpr size_t FETCH_ENTRIES = 64;
// The SQLite read stops after the entry that reaches this, so one read may pass it by up to one
// payload; fetch sets `more` once either cap is reached.
constexpr size_t FETCH_BYTES = 256 * 1024;
// Rows deleted per expiry transaction; expire repeats until a step returns fewer, so a large
// backlog is deleted in several short write transactions rather than one long one.
constexpr size_t EXPIRE_STEP = 1000;
// Jobs waiting at most (the relay also bounds what each connection may have waiting).
constexpr size_t JOBS_WAITING_MAX = 200000;

// All that run_batch needs, reached through `worker`; the connection is used by the batch steps
// below.
struct QueueWorker {
    std::unique_ptr<Store> db;  // the worker's own connection
    QueueLimits limits;
    std::function<void(std::vector<QueueJob>&)> done;
    JobThread<QueueJob> thread;
};
std::unique_ptr<QueueWorker> worker;  // created by queue_start, destroyed by queue_stop (the relay's starter)
// Added to the wall clock by queue_now; atomic, so it can be set from another thread while the
// worker reads it.
std::atomic<int64_t> clock_shift{0};

// The accounts a batch names, looked up once per batch: std::nullopt for none; `failed` when the database
// did not answer.
class Accounts {
public:
    explicit Accounts(Store& db) : db_(db) {}
    // Keeps one answer per name for the batch, a miss included, so jobs naming the same account
    // ask the database once.
    const std::optional<UserRecord>& find(const std::string& name, bool& failed) {
        auto it = found_.find(name);
        if (it == found_.end()) {
            std::string error;
            auto user = db_.find_user(name, error);
            // A database failure shows in a non-empty error, not in the optional, which is empty
            // both for no account and for a failure.
            if (!error.empty()) {
                std::cerr << "queue: account look-up failed: " << error << "\n";
                failed = true;
            }
            // References into an unordered_map stay valid when later inserts rehash, so a caller
            // may hold the returned reference while other names are looked up.
            it = found_.emplace(name, std::move(user)).first;
        }
        return it->second;
    }

private:
    Store& db_;
    std::unordered_map<std::string, std::optional<UserRecord>> found_;
};

// Who a store job is for, and whether it is kept at all: a block drops it as if kept, so the blocked
// sender hears what any sender hears.
void resolve_recipient(Store& db, Accounts& accounts, QueueJob& job) {
    bool failed = false;
    const auto& user = accounts.find(job.user, failed);
    std::string error;
    // A recipient is kept only when the account exists and has published prekeys for the named
    // device; otherwise the job is unknown, or failed when either look-up hit a database error.
    if (!user || !recipient_device_known(db, *user, job.entry.recipient_device, error)) {
        job.outcome = failed || !error.empty() ? QueueJob::Outcome::failed : QueueJob::Outcome::unknown;
        return;
    }
    job.recipient_key = fold_name(user->name);
    job.recipient_name = user->name;
    job.entry.recipient_id = user->id;
    // A blocked job keeps `blocked` and never joins the commit; the relay answers it exactly as it
    // answers a stored one.
    job.outcome = user_blocks(job.recipient_key, job.sender_key) ? QueueJob::Outcome::blocked : QueueJob::Outcome::stored;
}

// Stores the jobs' entries and deletes the acknowledged ones in one transaction; false when it failed
// (nothing then changed).
bool commit(Store& db, const QueueLimits& limits, const std::vector<QueueJob*>& stores, const std::vector<QueueAck>& acks) {
    std::vector<QueueEntry> entries;
    entries.reserve(stores.size());
    // The entries are moved out for the Store call (the SQLite side sets their arrival and ids)
    // and moved back per job below; outcomes[i] belongs to stores[i].
    for (QueueJob* job : stores) entries.push_back(std::move(job->entry));
    std::vector<QueueStored> outcomes;
    std::string error;
    bool ok = db.queue_commit(entries, outcomes, acks, limits.caps, queue_now(), error);
    if (!ok) log_event_throttled("queue commit", "queue: storing messages failed: " + error);
    for (size_t i = 0; i < stores.size(); ++i) {
        QueueJob& job = *stores[i];
        job.entry = std::move(entries[i]);
        // On failure the transaction was rolled back, so every entry of it is failed; outcomes is
        // not read then.
        if (!ok) job.outcome = QueueJob::Outcome::failed;
        else if (outcomes[i] == QueueStored::full) job.outcome = QueueJob::Outcome::full;
        else if (outcomes[i] == QueueStored::gone) job.outcome = QueueJob::Outcome::unknown;
        else job.outcome = QueueJob::Outcome::stored;
    }
    return ok;
}

// The batch's entries and acknowledgements, all in one transaction. Should it fail, each entry is tried
// on its own, so one that cannot be stored (its account deleted at that moment) costs the others nothing.
void store_all(Store& db, const QueueLimits& limits, Accounts& accounts, std::vector<QueueJob>& jobs) {
    std::vector<QueueJob*> stores;
    std::vector<QueueAck> acks;
    for (auto& job : jobs) {
        if (job.kind == QueueJob::Kind::store) {
            resolve_recipient(db, accounts, job);
            // Only jobs still marked stored after resolve_recipient join the commit; blocked,
            // unknown and failed ones already hold their answer.
            if (job.outcome == QueueJob::Outcome::stored) stores.push_back(&job);
        } else if (job.kind == QueueJob::Kind::ack) {
            bool failed = false;
            const auto& user = accounts.find(job.user, failed);
            // An acknowledgement whose account is not found is left out; the relay reads no
            // outcome for acknowledgements.
            if (user) acks.push_back({user->id, job.entry.recipient_device, job.entry.id});
        }
    }
    // Returns when there is nothing to write, when the joint commit succeeded, or when it held a
    // single item, which alone would fail the same way. Example: three stores and one
    // acknowledgement failing together become three one-entry commits, then one commit of the
    // acknowledgement.
    if ((stores.empty() && acks.empty()) || commit(db, limits, stores, acks) || stores.size() + acks.size() == 1) return;
    for (QueueJob* job : stores) commit(db, limits, {job}, {});
    // The acknowledgements are retried together; if they fail again, the failure is only logged.
    if (!acks.empty()) commit(db, limits, {}, acks);
}

void fetch(Store& db, const QueueLimits& limits, Accounts& accounts, QueueJob& job) {
    bool failed = false;
    const auto& user = accounts.find(job.user, failed);
    std::string error;
    if (!user) {
        job.outcome = failed ? QueueJob::Outcome::failed : QueueJob::Outcome::unknown;
        return;
    }
    // Reads the entries after entry.id (the last one delivered) that arrived within the time to
    // live, so expired rows that expiry has not yet deleted are never handed out.
    if (!db.queue_fetch(user->id, job.entry.recipient_device, job.entry.id, queue_now() - limits.ttl_seconds,
                        FETCH_ENTRIES, FETCH_BYTES, job.fetched, error)) {
        log_event_throttled("queue fetch", "queue: reading a queue failed: " + error);
        job.fetched.clear();
        job.outcome = QueueJob::Outcome::failed;
        return;
    }
    size_t bytes = 0;
    for (const auto& e : job.fetched) bytes += e.payload.size();
    // A guess: a read that exactly hits a cap sets it even when nothing is left, which costs one
    // empty read later.
    job.more = job.fetched.size() >= FETCH_ENTRIES || bytes >= FETCH_BYTES;
    // Here stored only marks a read that worked; the relay treats every outcome other than failed
    // alike for a fetch.
    job.outcome = QueueJob::Outcome::stored;
}

void expire(Store& db, const QueueLimits& limits, QueueJob& job) {
    // Fixed once for the whole loop, so rows arriving while it runs do not move the boundary.
    const int64_t before = queue_now() - limits.ttl_seconds;
    for (;;) {
        std::vector<QueueExpired> step;
        std::string error;
        // Each step is a transaction of its own; should a later one fail, what earlier steps
        // deleted is already in job.expired, so those senders are still told.
        if (!db.queue_expire(before, EXPIRE_STEP, step, error)) {
            log_event_throttled("queue expiry", "queue: deleting expired messages failed: " + error);
            return;
        }
        for (auto& e : step) job.expired.push_back(std::move(e));
        // A short step means no expired rows are left; a full one of 1000 may have more behind it.
        if (step.size() < EXPIRE_STEP) return;
    }
}

// The worker's thread: writes first (so a read in the same batch sees them), then reads, then expiry.
void run_batch(std::vector<QueueJob>& jobs) {
    Store& db = *worker->db;
    const QueueLimits& limits = worker->limits;
    // One Accounts per batch: a name is looked up once however many jobs of the batch name it, and
    // no answer outlives the batch.
    Accounts accounts(db);
    store_all(db, limits, accounts, jobs);
    for (auto& job : jobs) {
        if (job.kind == QueueJob::Kind::fetch) fetch(db, limits, accounts, job);
        else if (job.kind == QueueJob::Kind::expire) expire(db, limits, job);
    }
    // The whole batch goes back, acknowledgement and expiry jobs included; the relay's callback
    // posts it to the relay's own thread.
    worker->done(jobs);
}

}  // namespace

bool queue_start(const std::string& db_url, const QueueLimits& limits, std::function<void(std::vector<QueueJob>&)> done,
                 std::string& error) {
    auto w = std::make_unique<QueueWorker>();
    w->db = store_open(db_url, error);
    // On failure w is destroyed with its connection, and `worker` stays unset.
    if (!w->db) return false;
    if (!w->db->prepare_queue(error)) {
        error = "queue table: " + error;
        return false;
    }
    w->limits = limits;
    w->done = std::move(done);
    // Set before the thread starts, as run_batch reaches the connection and the limits only
    // through `worker`.
    worker = std::move(w);
    worker->thread.start(run_batch);
    return true;
}

void queue_stop() {
    if (!worker) return;
    // The thread is stopped before `worker` is reset, so run_batch never runs on a destroyed
    // worker.
    worker->thread.stop();
    worker.reset();
}

bool queue_submit(std::vector<QueueJob>& jobs) {
    // False while stopped, so callers in the relay fail their stores or ask for the read again
    // later.
    return worker && worker->thread.push(jobs, JOBS_WAITING_MAX);
}

// Arrival times and the time to live are both measured on this clock: a shift of the whole time to
// live makes every stored entry due at the next expiry job.
int64_t queue_now() { return static_cast<int64_t>(std::time(nullptr)) + clock_shift.load(); }
void queue_shift_clock(int64_t seconds) { clock_shift = seconds; }

bool recipient_device_known(Store& db, const UserRecord& recipient, uint32_t device, std::string& error) {
    // A database error shows only in `error`, which resolve_recipient checks to tell failed from
    // unknown.
    return db.has_prekey_device(fold_name(recipient.name), device, error);
}

// [SECTION] Shared by both back ends
void queue_store_entries(std::vector<QueueEntry>& entries, std::vector<QueueStored>& outcomes, const QueueCaps& caps,
                         const QueueWriteSteps& steps) {
    // Per-call caches of whether each account exists and of what each account and device queue
    // holds, updated as entries go in, so the caps count earlier entries of the same batch.
    std::map<int64_t, bool> accounts;
    std::map<std::pair<int64_t, uint32_t>, std::pair<size_t, size_t>> held;  // entries, bytes
    // gone by default: an entry skipped because its account no longer exists keeps it.
    outcomes.assign(entries.size(), QueueStored::gone);
    for (size_t i = 0; i < entries.size(); ++i) {
        QueueEntry& e = entries[i];
        auto account = accounts.find(e.recipient_id);
        if (account == accounts.end()) account = accounts.emplace(e.recipient_id, steps.account_exists(e.recipient_id)).first;
        if (!account->second) continue;
        auto key = std::make_pair(e.recipient_id, e.recipient_device);
        auto it = held.find(key);
        if (it == held.end()) {
            size_t n = 0, bytes = 0;
            steps.holds(e.recipient_id, e.recipient_device, n, bytes);
            it = held.emplace(key, std::make_pair(n, bytes)).first;
        }
        auto& [n, bytes] = it->second;
        // With caps.entries 100 and a device holding 99, the batch's first entry for it is stored
        // and the second is full; a payload larger than caps.bytes is full even on an empty queue,
        // and a refused entry does not stop smaller ones after it.
        if (n + 1 > caps.entries || bytes + e.payload.size() > caps.bytes) {
            outcomes[i] = QueueStored::full;
            continue;
        }
        e.id = steps.insert(e);
        ++n;
        bytes += e.payload.size();
        outcomes[i] = QueueStored::stored;
    }
}

// [SECTION] SQLite
namespace {

// AUTOINCREMENT: an id is never given twice, so "after entry N" stays meaningful once N is deleted.
const char* const QUEUE_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS queue_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  recipient_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  recipient_device INTEGER NOT NULL,
  sender TEXT NOT NULL,
  sender_device INTEGER NOT NULL,
  message_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  arrival INTEGER NOT NULL,
  size INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS queue_by_recipient ON queue_entries(recipient_id, recipient_device, id, size);
CREATE INDEX IF NOT EXISTS queue_by_arrival ON queue_entries(arrival);
)";

}  // namespace

bool sqlite_prepare_queue(SQLite::Database& db, std::string& error) {
    try {
        // Every statement uses IF NOT EXISTS, so this can run at each start.
        db.exec(QUEUE_SCHEMA);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool sqlite_queue_commit(SQLite::Database& db, std::vector<QueueEntry>& entries, std::vector<QueueStored>& outcomes,
                         const std::vector<QueueAck>& acks, const QueueCaps& caps, int64_t now, std::string& error) {
    try {
        // IMMEDIATE: the write lock from the start, so the caps counted here hold until the commit.
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        // Each statement is prepared once per transaction and reset before every use inside the
        // steps below.
        SQLite::Statement exists(db, "SELECT 1 FROM users WHERE id = ?");
        SQLite::Statement holds(db,
            "SELECT count(*), coalesce(sum(size), 0) FROM queue_entries WHERE recipient_id = ? AND recipient_device = ?");
        SQLite::Statement insert(db,
            "INSERT INTO queue_entries(recipient_id, recipient_device, sender, sender_device, message_id, payload, "
            "arrival, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        QueueWriteSteps steps;
        steps.account_exists = [&](int64_t id) {
            exists.reset();
            exists.bind(1, id);
            return exists.executeStep();
        };
        steps.holds = [&](int64_t id, uint32_t device, size_t& n, size_t& bytes) {
            holds.reset();
            holds.bind(1, id);
            holds.bind(2, static_cast<int64_t>(device));
            // An aggregate without GROUP BY always yields one row, so the step's result needs no
            // check; coalesce turns an empty queue's NULL sum into 0.
            holds.executeStep();
            n = static_cast<size_t>(holds.getColumn(0).getInt64());
            bytes = static_cast<size_t>(holds.getColumn(1).getInt64());
        };
        steps.insert = [&](const QueueEntry& e) {
            insert.reset();
            insert.bind(1, e.recipient_id);
            insert.bind(2, static_cast<int64_t>(e.recipient_device));
            insert.bind(3, e.sender);
            insert.bind(4, static_cast<int64_t>(e.sender_device));
            insert.bind(5, e.message_id);
            insert.bind(6, e.payload);
            insert.bind(7, now);
            insert.bind(8, static_cast<int64_t>(e.payload.size()));
            insert.exec();
            return db.getLastInsertRowid();
        };
        // Every entry gets the arrival time, including those then refused.
        for (auto& e : entries) e.arrival = now;
        queue_store_entries(entries, outcomes, caps, steps);
        // Besides the id, the delete names the account and device, so an acknowledgement removes
        // only an entry of the asker's own device; an unknown id deletes nothing and raises no
        // error.
        SQLite::Statement remove(db, "DELETE FROM queue_entries WHERE id = ? AND recipient_id = ? AND recipient_device = ?");
        for (const auto& ack : acks) {
            remove.reset();
            remove.bind(1, ack.entry_id);
            remove.bind(2, ack.recipient_id);
            remove.bind(3, static_cast<int64_t>(ack.device));
            remove.exec();
        }
        // Any exception before this leaves tx to roll back when destroyed, so the entries and the
        // acknowledgements succeed or fail together.
        tx.commit();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool sqlite_queue_fetch(SQLite::Database& db, int64_t recipient_id, uint32_t device, int64_t after, int64_t not_before,
                        size_t max_entries, size_t max_bytes, std::vector<QueueEntry>& out, std::string& error) {
    try {
        SQLite::Statement q(db,
            "SELECT id, sender, sender_device, message_id, payload, arrival FROM queue_entries "
            "WHERE recipient_id = ? AND recipient_device = ? AND id > ? AND arrival >= ? ORDER BY id LIMIT ?");
        q.bind(1, recipient_id);
        q.bind(2, static_cast<int64_t>(device));
        q.bind(3, after);
        q.bind(4, not_before);
        q.bind(5, static_cast<int64_t>(max_entries));
        size_t bytes = 0;
        // The byte cap is checked before each row, so the entry that crosses it is still included:
        // with a cap of 256 KiB and payloads of 100 KiB, three entries come back.
        while (bytes < max_bytes && q.executeStep()) {
            QueueEntry e;
            e.id = q.getColumn(0).getInt64();
            // The recipient fields come from the arguments, not the row; entries are appended to
            // `out`.
            e.recipient_id = recipient_id;
            e.recipient_device = device;
            e.sender = q.getColumn(1).getString();
            e.sender_device = static_cast<uint32_t>(q.getColumn(2).getInt64());
            e.message_id = q.getColumn(3).getString();
            e.payload = q.getColumn(4).getString();
            e.arrival = q.getColumn(5).getInt64();
            bytes += e.payload.size();
            out.push_back(std::move(e));
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool sqlite_queue_expire(SQLite::Database& db, int64_t arrived_before, size_t max, std::vector<QueueExpired>& out,
                         std::string& error) {
    try {
        // IMMEDIATE: the rows are selected and deleted in one write transaction, so what is
        // reported is exactly what is deleted.
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement q(db,
            "SELECT q.id, q.sender, coalesce(u.name, ''), q.message_id FROM queue_entries q "
            "LEFT JOIN users u ON u.id = q.recipient_id WHERE q.arrival < ? ORDER BY q.id LIMIT ?");
        q.bind(1, arrived_before);
        q.bind(2, static_cast<int64_t>(max));
        std::vector<int64_t> ids;
        while (q.executeStep()) {
            ids.push_back(q.getColumn(0).getInt64());
            out.push_back({q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(3).getString()});
        }
        SQLite::Statement remove(db, "DELETE FROM queue_entries WHERE id = ?");
        for (int64_t id : ids) {
            remove.reset();
            remove.bind(1, id);
            remove.exec();
        }
        tx.commit();
        return true;
    } catch (const std::exception& e) {
        // The transaction rolled back and nothing was deleted, so nothing is reported.
        out.clear();
        error = e.what();
        return false;
    }
}

}  // namespace brindle::server
