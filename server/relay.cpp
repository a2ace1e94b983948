// server/relay.cpp — the relay: one asio thread, one record per TCP connection, lines routed by name.
//
// Index: [SECTION] Records and state, [SECTION] Queues and writing, [SECTION] Closing,
//        [SECTION] Lines, [SECTION] Reading, [SECTION] Accept and sweep, [SECTION] Start and stop.
#include "server/relay.h"

#include "server/blocks.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol/text.h"
#include "protocol/texts.h"
#include "server/io_batch.h"
#include "server/oplog.h"
#include "server/proxy_header.h"
#include "server/relay_lines.h"
#include "server/storage.h"
#include "server/tls_policy.h"
#include "server/worker.h"

namespace brindle::server {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// [SECTION] Records and state
namespace {

constexpr size_t HELLO_LINE_MAX = 4 * 1024;
constexpr size_t SIGNED_IN_LINE_MAX = 64 * 1024;
// A "QUEUE:" line carries a payload of up to QUEUE_PAYLOAD_MAX; one a little larger is still read whole, to
// be refused as too-large rather than cut off.
constexpr size_t QUEUE_LINE_MAX = 128 * 1024;
// Bytes of QUEUE lines the worker has not answered yet: past these a connection is not read further (its
// line waits) until the worker answers, so a flood is paced by the commits instead of held in memory.
constexpr size_t QUEUE_WAITING_PER_SENDER = 1024 * 1024;
constexpr size_t QUEUE_WAITING_TOTAL = 64 * 1024 * 1024;
constexpr auto QUEUE_EXPIRY_EVERY = std::chrono::seconds(60);
// What another node sends to wake a reader here whose device has a new entry: never sent to a client.
constexpr std::string_view QUEUE_WAKE = "QUEUE_WAKE:";
constexpr size_t QUEUE_MAX = 1024 * 1024;
// A sender is paused before a line of its would take this connection's queue past QUEUE_HIGH, and resumed
// once the queue is below QUEUE_LOW. Only the relay's own lines (notices, pings) and lines from other
// nodes of a cluster (whose senders are paced by a window of QUEUE_HIGH bytes per node, see
// REMOTE_CREDIT_LAPSE) can take it further, up to the queue's maximum; a reader whose queue would pass
// that is dropped.
constexpr size_t CLUSTER_QUEUE_MAX = 32 * 1024 * 1024;
constexpr size_t QUEUE_HIGH = 256 * 1024;
constexpr size_t QUEUE_LOW = 64 * 1024;
constexpr size_t READ_CHUNK = 64 * 1024;   // at most this much per connection per turn: fairness
// Connections read together in one batch (each into its own READ_CHUNK of the arena), their lines
// handled, and what they queued for others sent together before the next batch.
constexpr size_t READ_BATCH = 32;
constexpr auto HELLO_TIMEOUT = std::chrono::seconds(10);
constexpr auto PING_INTERVAL = std::chrono::seconds(30);
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);
// A reader that acknowledges not one byte of what we sent for this long while senders wait behind its queue
// is dropped: pacing keeps its queue under QUEUE_HIGH, so without this a reader that never reads would hold
// them forever. With nobody waiting it is given PEER_SILENT_LIMIT (a peer that vanished without a word).
// Any progress restarts the clock, so a reader that keeps reading, however slowly, is never dropped.
// (The kernel's TCP_USER_TIMEOUT cannot do this: it also aborts readers that are slow but reading.)
constexpr auto WRITE_STALL_LIMIT = std::chrono::seconds(15);
constexpr auto PEER_SILENT_LIMIT = std::chrono::seconds(30);
constexpr auto OFFLINE_NOTICE_GAP = std::chrono::seconds(2);
// Signing costs ~15 us, so a flood of key offers could hold the relay thread for milliseconds per
// turn. A client offers its key once per peer; a burst of 20 and then 2 a second is ample.
// Pacing across nodes is a window: this node sends a reader on another node at most QUEUE_HIGH bytes of
// lines that node has not yet credited back, and senders wait past that. The reader's node credits what it
// received once its queue is below QUEUE_LOW (in steps of at least QUEUE_LOW, or all when the reader
// leaves). A window that hears nothing for REMOTE_CREDIT_LAPSE while senders wait (a credit lost with a
// node) is opened again.
constexpr auto REMOTE_CREDIT_LAPSE = std::chrono::seconds(20);
constexpr double KEY_OFFER_BURST = 20;
constexpr double KEY_OFFERS_PER_SECOND = 2;

// Sockets bound to the io_context's own executor: a polymorphic executor would cost every idle
// connection several dozen bytes more.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslContext = std::shared_ptr<SSL_CTX>;

struct RelayConnection;
using ConnPtr = std::shared_ptr<RelayConnection>;

// State only some connections ever need, allocated on first use to keep idle connections small.
struct RelayConnectionExtras {
    std::vector<std::weak_ptr<RelayConnection>> waiters;  // senders paused until our queue drains
    std::string last_offline_target;                      // throttles "is not connected" notices
    Clock::time_point last_offline_notice;
    double key_offer_budget = KEY_OFFER_BURST;            // refilled at KEY_OFFERS_PER_SECOND
    Clock::time_point key_offer_refilled = Clock::now();
    std::string capabilities;                             // what this user's client announced ("" = none)
    std::vector<std::string> spellings_told;              // names this user was already told the spelling of
    // Bytes read from this connection but not yet handled: the line at their front waits for its target's
    // queue to drain (the connection is paused meanwhile).
    std::string held;
    // The answer to this connection's look-up of a user on another node, which came while the line that
    // asked was held: used by that line when handled again, and dropped at the end of that turn.
    struct Located {
        std::string key, canonical;
        RemoteRoute::Where where = RemoteRoute::Where::nowhere;
        bool set = false;
    } located;
    // Who the lines in our queue came from, in queue order, so that if we are dropped with them the senders
    // can be told. `end` is queued_total just after the entry's last line; lines from one sender in a row
    // share an entry. Entries whose bytes have all been written are removed.
    struct QueuedFrom {
        std::string sender;
        uint64_t end = 0;
        size_t lines = 0;
    };
    std::vector<QueuedFrom> queued_from;  // (a vector: an empty deque still holds a block of its own)
    // Bytes of lines from each other node queued for us and not yet credited back to it.
    std::vector<std::pair<std::string, size_t>> remote_credit;
    std::string client_address;                           // from the balancer's PROXY header, when behind one
    uint32_t device = 0;         // from "DEVICE:" (0: none, an older client, which is sent no QUEUED lines)
    // Delivering this device's queue: entries are read after `after`, oldest first, while `wanted`; those
    // stored while a read is out are noted in `arrived` (the read may or may not have seen them).
    struct QueueFeed {
        int64_t after = 0;
        bool wanted = false, reading = false;
        std::vector<int64_t> arrived;
    };
    std::unique_ptr<QueueFeed> feed;  // set with the device
    size_t queue_waiting = 0;         // bytes of this connection's QUEUE lines the worker has not answered
    // This connection's last look-up (find_target): the user it found is held here, so a line handled
    // with it needs no reference of its own. A closed connection lets go of its look-up once the handler
    // running then is done (release_routes), and the sweep lets go of look-ups that are no longer current,
    // so a closed user is held for at most a second.
    struct Route {
        std::string typed;
        uint64_t epoch = ~uint64_t{0};
        std::shared_ptr<RelayConnection> user;
        uint64_t blocks_generation = ~uint64_t{0};  // when `blocked` was read
        bool blocked = false;                       // user blocks this connection's user
    } route;
};

// What a step of reading or writing waits for before it can go on (TLS may need to write to read on).
enum class Wait : unsigned char { read, write };

// Connections are watched by the relay's own epoll set, registered once, edge-triggered, for reading and
// writing at the same time: waiting for a connection then costs no system call at all. (Waiting through
// asio re-arms the descriptor with an epoll_ctl for every wait, which was one system call per line batch.)
// An edge only comes with new bytes or new room, so a connection counts as readable (writable) from an
// event until a read (write) finds nothing (no room) again.
struct RelayConnection {
    explicit RelayConnection(int descriptor) : fd(descriptor) {}
    ~RelayConnection() {
        if (fd >= 0) ::close(fd);
    }
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;
    int fd = -1;               // -1 once closed
    SslPtr ssl;                // set for a connection on the TLS port; every byte then goes through it
    size_t slot = 0;           // index in RelayState::connections
    std::string name;          // canonical user name once signed in
    std::string name_key;      // folded name, the routing key
    std::string partial;       // bytes after the last line feed
    std::string out_pending;   // queued lines not yet handed to the socket
    std::string out_inflight;  // lines of the write in progress
    size_t inflight_done = 0;  // bytes of out_inflight already taken by the socket
    uint64_t queued_total = 0, written_total = 0;  // bytes ever queued / taken by the socket
    std::string last_sender_key;  // who last sent this user a message: target of re-announcements
    std::unique_ptr<RelayConnectionExtras> extras;
    Clock::time_point deadline;   // hello deadline, then close deadline while closing
    Clock::time_point last_traffic;
    // While we have bytes out that the peer has not acknowledged (`outstanding`), when it last acknowledged
    // any, and how many bytes it had acknowledged then (counted as they left us: TLS records for TLS).
    Clock::time_point last_progress;
    uint64_t acked_total = 0;
    bool outstanding = false;
    Wait read_waits_for = Wait::read;
    Wait write_waits_for = Wait::write;
    bool can_read = true, can_write = true;  // no read found nothing / no write found no room since the last event
    bool read_armed = false;   // a read waits for the next readiness event (reading is set too)
    bool write_armed = false;  // the write in progress waits for the next readiness event
    bool authed = false, reading = false, writing = false, paused = false, in_dirty = false;
    bool closing = false, draining = false, closed = false;
    bool pre_hello = false;    // counted among the connections that have not signed in (RelayState)
    uint64_t address_hash = 0; // of the client address bucket it is counted under while pre_hello

    bool ready_for(Wait w) const { return w == Wait::read ? can_read : can_write; }
    size_t queued() const { return out_pending.size() + out_inflight.size() - inflight_done; }
    RelayConnectionExtras& more() {
        if (!extras) extras = std::make_unique<RelayConnectionExtras>();
        return *extras;
    }
};

struct RelayState {
    RelayConfig config;
    asio::io_context io{1};
    Acceptor acceptor{io.get_executor()};      // plain TCP; closed when the operator turned it off
    Acceptor tls_acceptor{io.get_executor()};
    SslContext tls;                            // relay thread; replaced by relay_reload_tls
    int epoll_fd = -1;                         // the connections' readiness set; owned by `events`
    asio::posix::stream_descriptor events{io}; // becomes readable when epoll_fd has events
    asio::steady_timer sweep_timer{io};
    size_t sweep_slice = 0;                    // the part of `connections` the next sweep visits
    asio::steady_timer accept_retry_timer{io};
    asio::steady_timer tls_accept_retry_timer{io};
    std::unique_ptr<Store> db;  // relay thread only
    std::vector<ConnPtr> connections;  // every open connection; each knows its slot
    std::vector<ConnPtr> dirty;                      // connections with fresh output this turn
    std::vector<ConnPtr> written;                    // writes completed, to be finished by one handler
    std::vector<std::pair<ConnPtr, uint32_t>> ready_scratch;  // on_events' list, kept for its capacity
    std::vector<ConnPtr> unrouted;                   // closed connections whose look-up release_routes lets go
    ConnPtr blocked_on;                              // the target whose full queue stopped this turn
    std::string blocked_on_remote;                   // or the key of a reader on another node whose window is full
    bool awaiting_locate = false;                    // or the cluster's answer about a user on another node
    // Readers on other nodes with lines of ours not yet credited, and the senders waiting for credit.
    struct RemoteWindow {
        size_t unacked = 0;
        Clock::time_point heard;
        std::vector<std::weak_ptr<RelayConnection>> waiters;
    };
    std::unordered_map<std::string, RemoteWindow> remote_windows;
    std::vector<char> read_buffer = std::vector<char>(READ_CHUNK);
    // READ_BATCH chunks for batched reads; left unset so pages are only touched once busy turns use them.
    std::unique_ptr<char[]> read_arena{new char[READ_BATCH * READ_CHUNK]};
    IoBatch batch;                                   // the turn's plain sends and receives, one system call
    std::vector<ConnPtr> flushing, reading;          // flush_dirty's and on_events' lists, kept for capacity
    bool in_batch = false;                           // reading a batch: its sends wait for the end of it
    size_t queue_max = QUEUE_MAX;  // raised while lines from other nodes are queued
    // Connections not signed in yet, in all and per client address bucket (by hash).
    size_t pre_hello_total = 0;
    std::unordered_map<uint64_t, size_t> pre_hello_by_address;
    // The accounts' spellings of names nobody here is signed in under (folded name -> spelling, "" for
    // no such account), as the look-up worker last found them. Relay thread only.
    struct Spelling {
        std::string canonical;
        Clock::time_point found;
    };
    std::unordered_map<std::string, Spelling> spellings;
    // The queue's work of this turn (stored messages and acknowledgements), handed to its worker at the
    // turn's end so that one commit takes them all; what the worker has not answered yet, in all; whether
    // the line in hand waits for it; and the senders paused meanwhile.
    std::vector<QueueJob> queue_jobs;
    size_t queue_waiting = 0;
    bool awaiting_queue = false;
    std::vector<std::weak_ptr<RelayConnection>> queue_waiters;
    Clock::time_point next_expiry = Clock::now() + QUEUE_EXPIRY_EVERY;
    std::thread thread;
    std::atomic<size_t> open_connections{0};  // mirrors connections.size() for relay_stop's wait
};

std::unique_ptr<RelayState> relay;  // created by relay_start, destroyed by relay_stop (main thread)

// Folded name -> signed-in connection. Written by the relay thread, read by it without the lock
// (it is the only writer) and by web threads (presence) under presence_mutex.
std::mutex presence_mutex;
std::unordered_map<std::string, ConnPtr> relay_users;
// Moves on with every change to relay_users (relay thread only), so a remembered look-up is known current.
uint64_t relay_users_epoch = 0;

void start_read(const ConnPtr& c);
void begin_close(const ConnPtr& c, const std::string& notice);
void close_now(const ConnPtr& c);
void release_routes();
void forget_pre_hello(RelayConnection& c);

// [SECTION] Queues and writing
void on_written(const ConnPtr& c, const asio::error_code& ec);
void drop_reader(const ConnPtr& c);

// One step of reading or writing, plain or through TLS: bytes moved, or what to wait for, or failure.
struct IoStep {
    size_t bytes = 0;
    Wait wait = Wait::read;
    bool failed = false;
};

IoStep tls_step(SSL* ssl, int result) {
    IoStep step;
    if (result > 0) {
        step.bytes = static_cast<size_t>(result);
        return step;
    }
    int why = SSL_get_error(ssl, result);
    if (why == SSL_ERROR_WANT_READ) step.wait = Wait::read;
    else if (why == SSL_ERROR_WANT_WRITE) step.wait = Wait::write;
    else step.failed = true;
    return step;
}

// A step that moved nothing found its side exhausted: wait for that side's next event.
void note_exhausted(const ConnPtr& c, const IoStep& step) {
    if (step.failed || step.bytes > 0) return;
    if (step.wait == Wait::write) {
        c->can_write = false;
        return;
    }
    // TLS asks for more bytes when a record is incomplete, which need not mean the socket is empty:
    // only wait for an edge when it is.
    char byte;
    ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) c->can_read = false;
}

// What a plain receive of `size` bytes that returned n (or -errno) means for c.
IoStep plain_read_step(const ConnPtr& c, ssize_t n, size_t size) {
    IoStep step;
    if (n > 0) {
        step.bytes = static_cast<size_t>(n);
        if (step.bytes < size) c->can_read = false;  // the kernel had no more: the next bytes bring an event
    } else if (n == -EAGAIN || n == -EWOULDBLOCK) {
        c->can_read = false;
    } else if (n != -EINTR) {
        step.failed = true;  // end of stream or an error
    }
    return step;
}

// What a plain send of `size` bytes that returned n (or -errno) means for c.
IoStep plain_write_step(const ConnPtr& c, ssize_t n, size_t size) {
    IoStep step;
    step.wait = Wait::write;
    if (n >= 0) {
        step.bytes = static_cast<size_t>(n);
        if (step.bytes < size) c->can_write = false;  // the socket is full: room brings an event
    } else if (n == -EAGAIN || n == -EWOULDBLOCK) {
        c->can_write = false;
    } else if (n != -EINTR) {
        step.failed = true;
    }
    return step;
}

IoStep transport_read(const ConnPtr& c, char* data, size_t size) {
    if (c->ssl) {
        ERR_clear_error();
        IoStep step = tls_step(c->ssl.get(), SSL_read(c->ssl.get(), data, static_cast<int>(size)));
        note_exhausted(c, step);
        return step;
    }
    ssize_t n = ::recv(c->fd, data, size, 0);
    return plain_read_step(c, n < 0 ? -errno : n, size);
}

IoStep transport_write(const ConnPtr& c, const char* data, size_t size) {
    if (c->ssl) {
        ERR_clear_error();
        IoStep step = tls_step(c->ssl.get(), SSL_write(c->ssl.get(), data, static_cast<int>(size)));
        note_exhausted(c, step);
        return step;
    }
    ssize_t n = ::send(c->fd, data, size, MSG_NOSIGNAL);
    return plain_write_step(c, n < 0 ? -errno : n, size);
}

void pump_write(const ConnPtr& c);
void read_queue(const ConnPtr& c);
void submit_queue_jobs();

// Takes one step of c's write; false when the write cannot go on now (it failed, or waits for room).
bool take_write_step(const ConnPtr& c, const IoStep& step) {
    if (step.failed) {
        on_written(c, asio::error::connection_reset);
        return false;
    }
    if (step.bytes == 0) {
        c->write_waits_for = step.wait;
        if (c->ready_for(step.wait)) asio::post(relay->io, [c] { if (!c->closed) pump_write(c); });  // interrupted
        else c->write_armed = true;  // the event loop goes on once the socket is ready
        return false;
    }
    c->inflight_done += step.bytes;
    c->written_total += step.bytes;
    return true;
}

void finish_write(const ConnPtr& c);

// Hands out_inflight to the socket as far as it takes it; waits for room and goes on, so every byte taken
// counts as progress for the stall clock.
void pump_write(const ConnPtr& c) {
    c->write_armed = false;
    while (c->inflight_done < c->out_inflight.size()) {
        if (c->closed) return;
        if (!c->ssl && !c->can_write) {  // full since the last event: a send would only say so
            c->write_waits_for = Wait::write;
            c->write_armed = true;
            return;
        }
        IoStep step = transport_write(c, c->out_inflight.data() + c->inflight_done,
                                      c->out_inflight.size() - c->inflight_done);
        if (!take_write_step(c, step)) return;
    }
    finish_write(c);
}

// Finished later, not here: callers in the middle of a turn must not see waiters resumed under them.
// One handler finishes every write completed in the meantime.
void finish_write(const ConnPtr& c) {
    relay->written.push_back(c);
    if (relay->written.size() == 1)
        asio::post(relay->io, [] {
            std::vector<ConnPtr> done;
            done.swap(relay->written);
            for (auto& w : done) on_written(w, {});
            done.clear();
            if (relay->written.empty()) relay->written.swap(done);  // keep the capacity
        });
}

// Makes c's queued lines the write in progress; false when there is none to start.
bool begin_write(const ConnPtr& c) {
    if (c->closed || c->writing || c->out_pending.empty()) return false;
    c->out_inflight.swap(c->out_pending);
    c->inflight_done = 0;
    c->writing = true;
    if (!c->outstanding) {  // the stall clock starts with the first byte out after everything was acknowledged
        c->outstanding = true;
        c->last_progress = Clock::now();
    }
    return true;
}

void start_write(const ConnPtr& c) {
    if (begin_write(c)) pump_write(c);
}

// Credits each other node with the bytes of its lines we took from the queue, once they reach `step`.
void credit_remote_senders(const ConnPtr& c, size_t step) {
    if (!c->extras || c->extras->remote_credit.empty() || !relay->config.remote) return;
    auto& owed = c->extras->remote_credit;
    for (auto it = owed.begin(); it != owed.end();) {
        if (it->second < std::max<size_t>(step, 1)) {
            ++it;
            continue;
        }
        relay->config.remote->credit(it->first, c->name_key, it->second);
        it = owed.erase(it);
    }
}

void resume_senders(std::vector<std::weak_ptr<RelayConnection>> waiters) {
    for (auto& w : waiters) {
        if (auto sender = w.lock()) {
            sender->paused = false;
            start_read(sender);
        }
    }
}

void resume_waiters(const ConnPtr& c) {
    if (!c->extras) return;
    credit_remote_senders(c, c->closing || c->closed ? 0 : QUEUE_LOW);
    if (c->extras->waiters.empty()) return;
    auto waiters = std::move(c->extras->waiters);
    c->extras->waiters.clear();
    resume_senders(std::move(waiters));
}

void on_written(const ConnPtr& c, const asio::error_code& ec) {
    c->writing = false;
    c->out_inflight.clear();
    c->inflight_done = 0;
    if (c->out_inflight.capacity() > QUEUE_LOW) std::string().swap(c->out_inflight);
    if (c->closed) return;
    if (ec) {
        close_now(c);
        return;
    }
    if (c->queued() < QUEUE_LOW) {
        resume_waiters(c);
        if (c->extras && c->extras->feed) read_queue(c);
    }
    if (!c->out_pending.empty()) {
        start_write(c);
    } else if (c->closing && !c->draining) {
        // Everything said: send FIN, then read until the peer closes so our last notice is not lost to a reset.
        c->draining = true;
        if (c->ssl) {
            ERR_clear_error();
            SSL_shutdown(c->ssl.get());  // close_notify, if the socket takes it now; nothing waits for it
        }
        ::shutdown(c->fd, SHUT_WR);
        start_read(c);
    }
}

// Appends one line (pieces joined, then "\n") to c's queue. A reader that lets its queue pass
// QUEUE_MAX is dropped. Returns false when c cannot take lines.
template <typename... Pieces>
bool queue_line(const ConnPtr& c, const Pieces&... pieces) {
    if (c->closed || c->draining) return false;
    size_t len = 1;
    ((len += std::string_view(pieces).size()), ...);
    if (c->queued() + len > relay->queue_max) {
        drop_reader(c);
        return false;
    }
    (c->out_pending.append(std::string_view(pieces)), ...);
    c->out_pending.push_back('\n');
    c->queued_total += len;
    if (!c->in_dirty) {
        c->in_dirty = true;
        relay->dirty.push_back(c);
    }
    return true;
}

// Notes that the line just queued for `target` came from `sender`.
void note_sender(const ConnPtr& target, std::string_view sender) {
    auto& from = target->more().queued_from;
    if (!from.empty() && from.back().sender == sender) {
        from.back().end = target->queued_total;
        ++from.back().lines;
        return;
    }
    from.push_back({std::string(sender), target->queued_total, 1});
}

// True (and the turn marked as stopped by target) when a line of `len` bytes would take target's queue past
// QUEUE_HIGH: its sender must wait. An empty queue takes any line, so every line can go eventually.
bool must_wait_for(const ConnPtr& target, size_t len) {
    if (target->queued() == 0 || target->queued() + len <= QUEUE_HIGH) return false;
    relay->blocked_on = target;
    return true;
}

// Starts the writes of every connection with fresh output: the plain ones' first sends go to the kernel
// together (TLS goes through OpenSSL, one connection at a time).
void flush_dirty() {
    if (!relay->queue_jobs.empty()) submit_queue_jobs();
    auto& list = relay->flushing;
    while (!relay->dirty.empty()) {  // a failed send closes a connection, which may queue notices
        list.swap(relay->dirty);
        for (size_t i = 0; i < list.size(); ++i) {
            const ConnPtr& c = list[i];
            c->in_dirty = false;
            if (c->ssl) {
                start_write(c);
            } else if (begin_write(c)) {
                if (c->can_write) relay->batch.add_send(c->fd, c->out_inflight.data(), c->out_inflight.size(), i);
                else pump_write(c);  // full since the last event: waits for room
            }
        }
        relay->batch.run([&list](size_t i, ssize_t n) {
            const ConnPtr& c = list[i];
            if (c->closed) return;
            // Taken whole: pump_write finishes it; in part: the socket is full and pump_write waits for room.
            if (take_write_step(c, plain_write_step(c, n, c->out_inflight.size()))) pump_write(c);
        });
        list.clear();
    }
}

// [SECTION] Closing
void forget_user(const ConnPtr& c) {
    if (!c->authed) return;
    auto it = relay_users.find(c->name_key);
    if (it == relay_users.end() || it->second != c) return;  // replaced by a newer connection
    {
        std::lock_guard<std::mutex> lock(presence_mutex);
        relay_users.erase(it);
        ++relay_users_epoch;
    }
    if (relay->config.remote) relay->config.remote->release(c->name_key);
}

// Says `notice` (when not empty), stops routing to c, and closes once the notice is out.
void begin_close(const ConnPtr& c, const std::string& notice) {
    if (c->closed || c->closing) return;
    if (c->ssl && !SSL_is_init_finished(c->ssl.get())) {  // nothing can be said before the handshake
        close_now(c);
        return;
    }
    if (!notice.empty()) queue_line(c, texts::protocol::NOTICE_PREFIX, notice);
    if (c->closed) return;
    c->closing = true;
    c->paused = false;
    c->deadline = Clock::now() + CLOSE_GRACE;
    forget_user(c);
    resume_waiters(c);
    c->partial.clear();
    if (!c->writing && c->out_pending.empty()) {
        close_now(c);
        return;
    }
    start_write(c);
}

void close_now(const ConnPtr& c) {
    if (c->closed) return;
    c->closed = true;
    forget_pre_hello(*c);
    ::close(c->fd);  // leaves the epoll set with it
    c->fd = -1;
    forget_user(c);
    resume_waiters(c);
    if (c->extras && c->extras->route.user) {
        relay->unrouted.push_back(c);
        if (relay->unrouted.size() == 1) asio::post(relay->io, [] { release_routes(); });
    }
    // Swap-remove from the connection list.
    auto& list = relay->connections;
    size_t slot = c->slot;
    if (slot < list.size() && list[slot] == c) {
        list[slot] = std::move(list.back());
        list[slot]->slot = slot;
        list.pop_back();
    }
    relay->open_connections = list.size();
}

void notice_offline(const ConnPtr& c, std::string_view target);
ConnPtr find_user(std::string_view name);

// Drops a reader that stopped reading (or whose queue would pass QUEUE_MAX) with everything queued for it,
// and tells every sender whose lines were still waiting how many were lost, then that the reader is gone.
void drop_reader(const ConnPtr& c) {
    if (c->closed) return;
    std::vector<std::pair<std::string, size_t>> lost;  // sender, lines, in the order they were queued
    if (c->extras)
        for (const auto& entry : c->extras->queued_from) {
            auto it = std::find_if(lost.begin(), lost.end(), [&](const auto& l) { return l.first == entry.sender; });
            if (it == lost.end()) lost.emplace_back(entry.sender, entry.lines);
            else it->second += entry.lines;
        }
    const std::string name = c->name;
    log_event_throttled("relay drop " + c->name_key, "relay: dropped " + (name.empty() ? std::string("a connection") : name) +
                                                         ": it stopped reading (" + std::to_string(c->queued()) + " bytes waiting)");
    auto dropped = [&](size_t lines) {
        return texts::protocol::notice_line(texts::protocol::lines_dropped(name, lines));
    };
    // Senders on other nodes hear it there; told before the resume notice closing sends them, so the
    // notice comes first there too.
    if (relay->config.remote)
        for (const auto& [sender, lines] : lost)
            if (!find_user(sender))
                relay->config.remote->deliver(fold_name(sender), "", "", "", false,
                                              {dropped(lines), texts::protocol::not_connected_notice(name)});
    close_now(c);
    for (const auto& [sender, lines] : lost) {
        ConnPtr s = find_user(sender);
        if (!s || s == c) continue;
        queue_line(s, dropped(lines));
        notice_offline(s, name);
    }
}

// [SECTION] Lines
// The key a name is signed in under, as written by a sender: the account's own folding (fold_name), so every
// name the sign-up accepts is found in any case. Most names are ASCII, whose folding is lower-casing.
void routing_key(std::string_view name, std::string& key) {
    bool ascii = std::all_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (!ascii) {
        key = fold_name(std::string(name));
        return;
    }
    key.assign(name);
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

ConnPtr find_user(std::string_view name) {
    // Folded into a reused buffer: this runs for every routed line.
    static std::string key;
    routing_key(name, key);
    auto it = relay_users.find(key);
    return it == relay_users.end() ? nullptr : it->second;
}

// find_user for a line from c: a sender mostly writes to the same user line after line, so the last
// answer is kept with c for as long as nobody signed in or out. The answer is held by c's route until
// c's next look-up, so it stays valid (if perhaps closed) while c's line is handled.
const ConnPtr& find_target(const ConnPtr& c, std::string_view name) {
    auto& route = c->more().route;
    if (route.epoch != relay_users_epoch || route.typed != name) {
        auto it = relay_users.end();
        if (!name.empty()) {
            static std::string key;
            routing_key(name, key);
            it = relay_users.find(key);
        }
        route.typed.assign(name);
        route.epoch = relay_users_epoch;
        if (it == relay_users.end()) route.user.reset();
        else route.user = it->second;
        route.blocks_generation = ~uint64_t{0};
    }
    return route.user;
}

// True when the user find_target last found for c blocks c's user. Asked for every routed line, so the
// answer is kept with the look-up until any block list changes.
bool target_blocks_sender(const ConnPtr& c) {
    auto& route = c->extras->route;
    if (!route.user) return false;
    uint64_t generation = blocks_generation();  // read before the lists: a change after it is seen next time
    if (route.blocks_generation != generation) {
        route.blocked = user_blocks(route.user->name_key, c->name_key);
        route.blocks_generation = generation;
    }
    return route.blocked;
}

// Lets closed connections' look-ups go, from a handler of its own: the line being handled when one
// closed may still use the user its look-up holds.
void release_routes() {
    std::vector<ConnPtr> closed;
    closed.swap(relay->unrouted);
    for (auto& c : closed)
        if (c->extras) c->extras->route.user.reset();
}


constexpr size_t SPELLINGS_TOLD_MAX = 64;

// Tells c the account's own spelling of a name it addressed in another ASCII case, once per spelling, so
// its client keeps one conversation per user: "KEYEX_NAME:" typed "|" canonical. Clients that predate the
// line ignore it, as they ignore every unsigned line beginning "KEYEX".
void tell_spelling(const ConnPtr& c, std::string_view typed, const std::string& canonical) {
    if (typed == canonical || typed.empty()) return;
    auto& told = c->more().spellings_told;
    if (std::find(told.begin(), told.end(), typed) != told.end()) return;
    if (told.size() >= SPELLINGS_TOLD_MAX) told.erase(told.begin());
    told.emplace_back(typed);
    queue_line(c, "KEYEX_NAME:", typed, "|", canonical);
}

// [SECTION] Spelling look-ups
// "is not connected" goes with the account's own spelling when the sender spelled the name otherwise.
// The spelling is in the database, which may take milliseconds to answer (PostgreSQL across a network,
// SQLite behind a writer): a worker thread with a connection of its own asks, and the notice goes out
// from the relay thread when the answer comes. Answers are kept for SPELLING_KEEP, so a flood of lines to
// unknown names asks once per name; while LOOKUPS_WAITING_MAX look-ups wait, notices go without one.
constexpr auto SPELLING_KEEP = std::chrono::seconds(30);
constexpr size_t SPELLINGS_KEPT_MAX = 16384;  // past it every kept answer is forgotten
constexpr size_t LOOKUPS_WAITING_MAX = 1024;

using SpellingLookup = std::pair<std::weak_ptr<RelayConnection>, std::string>;  // who asked, the name
struct SpellingWorker {
    std::unique_ptr<Store> db;  // the worker's own connection
    JobThread<SpellingLookup> thread;
};
std::unique_ptr<SpellingWorker> spelling_worker;  // created by relay_start, stopped by relay_stop

void queue_not_connected(const ConnPtr& c, std::string_view target, const std::string& canonical) {
    if (!canonical.empty()) tell_spelling(c, target, canonical);
    queue_line(c, texts::protocol::NOTICE_PREFIX, target, texts::protocol::NOT_CONNECTED_SUFFIX);
}

// Relay thread: a look-up's answer ("" when there is no such account; `keep` false when the database
// failed, so the next line asks again).
void spelling_found(const std::weak_ptr<RelayConnection>& weak, const std::string& target,
                    const std::string& canonical, bool keep) {
    if (keep) {
        if (relay->spellings.size() >= SPELLINGS_KEPT_MAX) relay->spellings.clear();
        relay->spellings[fold_name(target)] = RelayState::Spelling{canonical, Clock::now()};
    }
    ConnPtr c = weak.lock();
    if (!c || c->closed || c->closing) return;
    queue_not_connected(c, target, canonical);
    flush_dirty();
}

// The worker's thread: each look-up's answer goes back to the relay's loop as it comes.
void look_up_spellings(std::vector<SpellingLookup>& lookups) {
    for (auto& [weak, target] : lookups) {
        std::string canonical, error;
        try {
            if (auto user = db_find_user(*spelling_worker->db, target, error)) canonical = user->name;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty()) std::cerr << "relay: name look-up failed: " << error << "\n";
        asio::post(relay->io, [weak = std::move(weak), target = std::move(target), canonical, keep = error.empty()] {
            spelling_found(weak, target, canonical, keep);
        });
    }
}

void stop_spelling_worker() {
    if (!spelling_worker) return;
    spelling_worker->thread.stop();
    spelling_worker.reset();
}

// Tells c that `target` is not connected: at once when the spelling is known (or cannot be asked for
// now), else once the worker has found it.
void notice_offline(const ConnPtr& c, std::string_view target) {
    auto now = Clock::now();
    auto& more = c->more();
    if (more.last_offline_target == target && now - more.last_offline_notice < OFFLINE_NOTICE_GAP) return;
    more.last_offline_target.assign(target);
    more.last_offline_notice = now;
    auto known = relay->spellings.find(fold_name(std::string(target)));
    if (known != relay->spellings.end() && now - known->second.found < SPELLING_KEEP)
        return queue_not_connected(c, target, known->second.canonical);
    if (spelling_worker && spelling_worker->thread.push(SpellingLookup(c, std::string(target)), LOOKUPS_WAITING_MAX)) return;
    queue_not_connected(c, target, "");
}

// The client's address for the operator's log ("?" once the socket is gone).
std::string peer_address(const ConnPtr& c) {
    if (c->extras && !c->extras->client_address.empty()) return c->extras->client_address;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (c->fd < 0 || ::getpeername(c->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    tcp::endpoint endpoint;
    if (length > endpoint.capacity()) return "?";
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
    return endpoint.address().to_string();
}

void handle_hello(const ConnPtr& c, std::string_view line) {
    std::string name, token;
    if (!parse_hello(line, name, token)) {
        log_event_throttled("hello syntax " + peer_address(c), "relay: refused hello from " + peer_address(c) + ": not a hello line");
        begin_close(c, texts::protocol::EXPECTED_HELLO);
        return;
    }
    std::optional<UserRecord> user;
    try {
        user = user_for_token(*relay->db, relay->config.token_key, token, unix_now());
    } catch (const std::exception& e) {
        std::cerr << "relay: token check failed: " << e.what() << "\n";
    }
    if (!user || fold_name(user->name) != fold_name(name)) {
        log_event_throttled("hello token " + peer_address(c), "relay: refused hello from " + peer_address(c) + " as " + name.substr(0, 64) + ": " + (user ? "token of another user" : "token invalid, expired or revoked"));
        begin_close(c, texts::protocol::AUTHENTICATION_FAILED);
        return;
    }
    // In a cluster the user's connection on any other node is closed first; without the cluster state the
    // sign-in is refused rather than risk two connections for one user.
    if (relay->config.remote && !relay->config.remote->claim(fold_name(user->name), user->name)) {
        log_event_throttled("hello cluster", "relay: refused hello as " + user->name + ": cluster state unreachable");
        begin_close(c, texts::protocol::CLUSTER_UNREACHABLE);
        return;
    }
    c->authed = true;
    forget_pre_hello(*c);
    c->name = user->name;
    c->name_key = fold_name(user->name);
    ConnPtr old;
    {
        std::lock_guard<std::mutex> lock(presence_mutex);
        ConnPtr& slot = relay_users[c->name_key];
        old = slot;
        slot = c;  // listed before the old one closes, so closing it leaves the new one listed
        ++relay_users_epoch;
    }
    if (old && old != c) begin_close(old, texts::protocol::SIGNED_IN_ELSEWHERE);
}

// Spends one key offer from c's budget; false (with a notice) when it is used up.
bool take_key_offer(const ConnPtr& c) {
    auto& more = c->more();
    auto now = Clock::now();
    double refill = std::chrono::duration<double>(now - more.key_offer_refilled).count() * KEY_OFFERS_PER_SECOND;
    more.key_offer_budget = std::min(KEY_OFFER_BURST, more.key_offer_budget + refill);
    more.key_offer_refilled = now;
    if (more.key_offer_budget < 1) {
        log_event_throttled("key offers " + c->name_key, "relay: key-offer limit tripped by " + c->name);
        queue_line(c, texts::protocol::NOTICE_PREFIX, texts::protocol::TOO_MANY_KEY_EXCHANGES);
        return false;
    }
    more.key_offer_budget -= 1;
    return true;
}

// Room a signed key line and the capabilities ahead of it take at most (the key text is checked first).
constexpr size_t KEY_OFFER_ROOM = 1024;

// False when the target's queue is too full for the offer: the sender waits, and no offer is spent.
bool handle_key_offer(const ConnPtr& c, const ConnPtr& target, std::string_view key) {
    if (must_wait_for(target, KEY_OFFER_ROOM + c->name.size() * 2)) return false;
    if (!take_key_offer(c)) return true;
    std::string line = signed_key_line(relay->config.sign_secret.data(), c->name, key);
    // The sender's capabilities travel just ahead of its key, so the receiver learns them with every session.
    if (c->extras && !c->extras->capabilities.empty())
        queue_line(target, "KEYEX_CAPS:", c->name, "|", c->extras->capabilities);
    if (queue_line(target, line)) {
        note_sender(target, c->name);
        if (target->last_sender_key != c->name_key) target->last_sender_key = c->name_key;
    }
    return true;
}

// [SECTION] Users on other nodes
// The cluster's answers come on its own thread; they reach the relay's loop through here, which
// relay_stop closes before the loop goes.
struct LocateMailbox {
    std::mutex mutex;
    asio::io_context* io = nullptr;  // guarded by mutex
};
std::shared_ptr<LocateMailbox> locate_mailbox;

// Relay thread: the cluster's answer for the line c holds; c handles it again.
void located(const std::weak_ptr<RelayConnection>& weak, std::string key, RemoteRoute::Where where, std::string canonical) {
    ConnPtr c = weak.lock();
    if (!c || c->closed || c->closing) return;
    c->more().located = {std::move(key), std::move(canonical), where, true};
    c->paused = false;
    start_read(c);
}

// Asks the cluster where the user with this key is, without waiting: the line that asked is held (c
// pauses at the end of its turn, so its later lines stay behind it) until the answer comes.
void locate_later(const ConnPtr& c, const std::string& key) {
    relay->awaiting_locate = true;
    relay->config.remote->locate_later(
        key, [mailbox = locate_mailbox, weak = std::weak_ptr<RelayConnection>(c), key](RemoteRoute::Where where, std::string canonical) {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            if (!mailbox->io) return;
            asio::post(*mailbox->io, [weak, key, where, canonical = std::move(canonical)]() mutable {
                located(weak, std::move(key), where, std::move(canonical));
            });
        });
}

// Where a target that is not connected here is. `unreachable` (the cluster state cannot be asked) has
// already earned the sender a notice unless quiet (typing notices). False when the cluster must be asked
// first: the line waits (handle_line returns false) and is handled again with the answer.
bool locate_elsewhere(const ConnPtr& c, std::string_view typed, bool quiet, std::string& key,
                      std::string& canonical, RemoteRoute::Where& where) {
    where = RemoteRoute::Where::nowhere;
    if (!relay->config.remote) return true;
    routing_key(typed, key);
    auto* answer = c->extras && c->extras->located.set && c->extras->located.key == key ? &c->extras->located : nullptr;
    if (answer) {
        where = answer->where;
        canonical = answer->canonical;
        answer->set = false;
    } else if (!relay->config.remote->locate_now(key, canonical, where)) {
        locate_later(c, key);
        return false;
    }
    if (where == RemoteRoute::Where::unreachable && !quiet) {
        auto now = Clock::now();
        auto& more = c->more();
        if (more.last_offline_target != typed || now - more.last_offline_notice >= OFFLINE_NOTICE_GAP) {
            more.last_offline_target.assign(typed);
            more.last_offline_notice = now;
            queue_line(c, texts::protocol::notice_line(texts::protocol::cannot_be_reached(typed)));
        }
    }
    return true;
}

// A key offer to a user on another node: signed here (every node holds the same key), sent there.
void offer_remote(const ConnPtr& c, const std::string& key, std::string_view typed, std::string_view public_key) {
    if (!take_key_offer(c)) return;
    std::vector<std::string> lines;
    if (c->extras && !c->extras->capabilities.empty())
        lines.push_back("KEYEX_CAPS:" + c->name + "|" + c->extras->capabilities);
    lines.push_back(signed_key_line(relay->config.sign_secret.data(), c->name, public_key));
    relay->config.remote->deliver(key, typed, c->name_key, c->name, true, std::move(lines));
}

// [SECTION] The queue
// Stored messages and acknowledgements wait in relay->queue_jobs until the turn ends (flush_dirty), so one
// commit takes a whole turn's; reads of a connection's queue go to the worker at once. The worker's answers
// come back in queue_answered, on this thread.

// What a QUEUE line counts against the bytes the worker may hold for a connection and in all.
size_t queue_cost(const QueueJob& job) { return job.entry.payload.size() + job.user.size() + 64; }

std::string queued_line_of(const QueueEntry& e) {
    return "QUEUED:" + e.sender + "|" + std::to_string(e.sender_device) + "|" + std::to_string(e.id) + "|" +
           e.message_id + "|" + e.payload;
}

// Asks the worker for c's next entries when some may wait and c's queue has room for them.
void read_queue(const ConnPtr& c) {
    auto* feed = c->extras ? c->extras->feed.get() : nullptr;
    if (!feed || !feed->wanted || feed->reading || c->closing || c->closed || c->queued() >= QUEUE_LOW) return;
    QueueJob job;
    job.kind = QueueJob::Kind::fetch;
    job.from = c;
    job.user = c->name;
    job.entry.recipient_device = c->extras->device;
    job.entry.id = feed->after;
    std::vector<QueueJob> jobs;
    jobs.push_back(std::move(job));
    if (!queue_submit(jobs)) return;  // the worker is swamped: the next arrival or drain asks again
    feed->wanted = false;
    feed->reading = true;
}

// An entry was stored for r's device (entry: its contents, when this node has them). Sent at once when r
// is caught up and has room; otherwise read with the rest, from before it.
void queue_arrived(const ConnPtr& r, uint32_t device, int64_t id, const QueueEntry* entry) {
    if (r->closing || !r->extras || !r->extras->feed || r->extras->device != device) return;
    auto& feed = *r->extras->feed;
    if (feed.reading) {
        feed.arrived.push_back(id);
        return;
    }
    if (entry && !feed.wanted && r->queued() + entry->payload.size() + 256 <= QUEUE_HIGH) {
        queue_line(r, queued_line_of(*entry));
        feed.after = std::max(feed.after, id);
        return;
    }
    feed.wanted = true;
    feed.after = std::min(feed.after, id - 1);
    read_queue(r);
}

// The worker's read for r: its entries go out in order; an entry stored meanwhile that the read did not
// see, though older than the last it saw (on a shared database ids are taken before commits), is read again.
void queue_fetched(QueueJob& job) {
    ConnPtr r = std::static_pointer_cast<RelayConnection>(job.from.lock());
    if (!r || r->closed || !r->extras || !r->extras->feed) return;
    auto& feed = *r->extras->feed;
    feed.reading = false;
    int64_t last = feed.after;
    for (const auto& e : job.fetched) {
        queue_line(r, queued_line_of(e));
        last = std::max(last, e.id);
    }
    int64_t next = last;
    for (int64_t id : feed.arrived) {
        bool seen = std::any_of(job.fetched.begin(), job.fetched.end(), [id](const QueueEntry& e) { return e.id == id; });
        if (seen) continue;
        feed.wanted = true;
        if (id <= last) next = std::min(next, id - 1);
    }
    feed.arrived.clear();
    feed.after = next;
    if (job.more) feed.wanted = true;
    if (job.outcome != QueueJob::Outcome::failed) read_queue(r);
}

// Tells the user whose key this is, on whichever node holds them, `line` from the relay itself.
void tell_user(const std::string& key, const std::string& line) {
    auto it = relay_users.find(key);
    if (it != relay_users.end()) queue_line(it->second, line);
    else if (relay->config.remote) relay->config.remote->deliver(key, "", "", "", false, {line});
}

// A stored message reaches its recipient's connection at once, here or on the node that holds it.
void deliver_stored(const QueueJob& job) {
    auto it = relay_users.find(job.recipient_key);
    if (it != relay_users.end()) return queue_arrived(it->second, job.entry.recipient_device, job.entry.id, &job.entry);
    if (relay->config.remote)
        relay->config.remote->deliver(job.recipient_key, "", "", "", false,
                                      {std::string(QUEUE_WAKE) + std::to_string(job.entry.recipient_device) + "|" +
                                       std::to_string(job.entry.id)});
}

void queue_answer_store(const QueueJob& job) {
    ConnPtr c = std::static_pointer_cast<RelayConnection>(job.from.lock());
    size_t cost = queue_cost(job);
    relay->queue_waiting -= std::min(cost, relay->queue_waiting);
    if (c && c->extras) c->extras->queue_waiting -= std::min(cost, c->extras->queue_waiting);
    const std::string& mid = job.entry.message_id;
    switch (job.outcome) {
    case QueueJob::Outcome::stored:
        if (c) queue_line(c, "QUEUE_OK:", job.user, "|", mid);
        deliver_stored(job);
        break;
    case QueueJob::Outcome::blocked:  // as if stored: a block is not revealed
        if (c) queue_line(c, "QUEUE_OK:", job.user, "|", mid);
        break;
    case QueueJob::Outcome::unknown:
        if (c) queue_line(c, "QUEUE_REFUSED:", job.user, "|", mid, "|unknown");
        break;
    case QueueJob::Outcome::full:
        if (c) queue_line(c, "QUEUE_REFUSED:", job.user, "|", mid, "|full");
        break;
    case QueueJob::Outcome::failed:
        if (c) queue_line(c, texts::protocol::notice_line(texts::protocol::not_stored(job.user)));
        break;
    }
}

// Relay thread: a batch the worker finished.
void queue_answered(std::vector<QueueJob>& jobs) {
    for (auto& job : jobs) {
        if (job.kind == QueueJob::Kind::store) queue_answer_store(job);
        else if (job.kind == QueueJob::Kind::fetch) queue_fetched(job);
        for (const auto& e : job.expired)
            tell_user(fold_name(e.sender), "QUEUE_EXPIRED:" + e.recipient + "|" + e.message_id);
    }
    auto waiters = std::move(relay->queue_waiters);
    relay->queue_waiters.clear();
    resume_senders(std::move(waiters));
}

// The end of a turn: its stored messages and acknowledgements go to the worker together.
void submit_queue_jobs() {
    if (queue_submit(relay->queue_jobs)) return;
    // The worker is swamped (or stopping): nothing was stored, and the senders hear so.
    for (auto& job : relay->queue_jobs) job.outcome = QueueJob::Outcome::failed;
    std::vector<QueueJob> jobs = std::move(relay->queue_jobs);
    relay->queue_jobs.clear();
    queue_answered(jobs);
}

bool handle_device(const ConnPtr& c, std::string_view text) {
    uint32_t device = 0;
    if (!parse_device_id(text, device)) {
        queue_line(c, texts::protocol::NOTICE_PREFIX, texts::protocol::UNKNOWN_LINE);
        return true;
    }
    auto& more = c->more();
    if (more.device != 0) return true;  // a connection is one device, named once
    more.device = device;
    more.feed = std::make_unique<RelayConnectionExtras::QueueFeed>();
    more.feed->wanted = true;
    read_queue(c);
    return true;
}

// False when the line must wait for the worker to answer this connection's earlier QUEUE lines.
bool handle_queue(const ConnPtr& c, std::string_view fields) {
    QueueLine q = parse_queue_line(fields);
    if (q.verdict != QueueLine::Verdict::ok) {
        queue_line(c, "QUEUE_REFUSED:", q.peer, "|", q.message_id, "|",
                   q.verdict == QueueLine::Verdict::too_large ? "too-large" : "malformed");
        return true;
    }
    auto& more = c->more();
    QueueJob job;
    job.from = c;
    job.user.assign(q.peer);
    job.sender_key = c->name_key;
    job.entry.recipient_device = q.device;
    job.entry.sender = c->name;
    job.entry.sender_device = more.device;
    job.entry.message_id.assign(q.message_id);
    job.entry.payload.assign(q.payload);
    size_t cost = queue_cost(job);
    if (more.queue_waiting > 0 &&
        (more.queue_waiting + cost > QUEUE_WAITING_PER_SENDER || relay->queue_waiting + cost > QUEUE_WAITING_TOTAL)) {
        relay->awaiting_queue = true;
        return false;
    }
    more.queue_waiting += cost;
    relay->queue_waiting += cost;
    relay->queue_jobs.push_back(std::move(job));
    return true;
}

bool handle_queue_ack(const ConnPtr& c, std::string_view text) {
    QueueJob job;
    if (!parse_entry_id(text, job.entry.id)) {
        queue_line(c, texts::protocol::NOTICE_PREFIX, texts::protocol::UNKNOWN_LINE);
        return true;
    }
    if (!c->extras || c->extras->device == 0) return true;  // only a device's own entries can be acknowledged
    job.kind = QueueJob::Kind::ack;
    job.from = c;
    job.user = c->name;
    job.entry.recipient_device = c->extras->device;
    relay->queue_jobs.push_back(std::move(job));
    return true;
}

// Handles one line. False when the line must wait for its target's queue to drain (relay->blocked_on
// names the target); it is then handed in again once the sender resumes.
bool handle_line(const ConnPtr& c, std::string_view line) {
    if (!c->authed) {
        handle_hello(c, line);
        return true;
    }
    RelayLine parsed = parse_relay_line(line);
    switch (parsed.kind) {
    case RelayLineKind::empty:
        return true;
    case RelayLineKind::malformed:
        queue_line(c, texts::protocol::NOTICE_PREFIX, texts::protocol::UNKNOWN_LINE);
        return true;
    case RelayLineKind::device:
        return handle_device(c, parsed.payload);
    case RelayLineKind::queue:
        return handle_queue(c, parsed.payload);
    case RelayLineKind::queue_ack:
        return handle_queue_ack(c, parsed.payload);
    case RelayLineKind::capabilities:
        if (!valid_capability_list(parsed.payload)) {
            queue_line(c, texts::protocol::NOTICE_PREFIX, texts::protocol::INVALID_CAPABILITY_LIST);
            return true;
        }
        c->more().capabilities.assign(parsed.payload);
        return true;
    case RelayLineKind::reannounce: {
        if (!valid_public_key_text(parsed.payload)) return true;
        auto it = relay_users.find(c->last_sender_key);
        std::string key, canonical;
        if (it != relay_users.end()) {
            if (!user_blocks(it->second->name_key, c->name_key)) return handle_key_offer(c, it->second, parsed.payload);
            return true;
        }
        RemoteRoute::Where where;
        if (c->last_sender_key.empty()) return true;
        if (!locate_elsewhere(c, c->last_sender_key, true, key, canonical, where)) return false;
        if (where == RemoteRoute::Where::remote && !user_blocks(key, c->name_key))
            offer_remote(c, key, canonical, parsed.payload);
        return true;
    }
    case RelayLineKind::key_offer: {
        if (!valid_public_key_text(parsed.payload)) {
            queue_line(c, texts::protocol::NOTICE_PREFIX, texts::protocol::INVALID_PUBLIC_KEY);
            return true;
        }
        const ConnPtr& target = find_target(c, parsed.target);
        // A user who blocked the sender is, to the sender, not connected (key and file offers, lines, typing).
        if (target && target_blocks_sender(c)) {
            notice_offline(c, parsed.target);
            return true;
        }
        if (!target) {
            std::string key, canonical;
            RemoteRoute::Where where;
            if (!locate_elsewhere(c, parsed.target, false, key, canonical, where)) return false;
            if (where == RemoteRoute::Where::nowhere || (where == RemoteRoute::Where::remote && user_blocks(key, c->name_key)))
                notice_offline(c, parsed.target);
            if (where != RemoteRoute::Where::remote || user_blocks(key, c->name_key)) return true;
            tell_spelling(c, parsed.target, canonical);
            offer_remote(c, key, parsed.target, parsed.payload);
            return true;
        }
        tell_spelling(c, parsed.target, target->name);
        return handle_key_offer(c, target, parsed.payload);
    }
    case RelayLineKind::send: {
        bool typing = parsed.payload == "/typing";
        if (!forwardable_payload(parsed.payload)) {
            queue_line(c, texts::protocol::notice_line(texts::protocol::only_sealed_forwarded(parsed.target)));
            return true;
        }
        const ConnPtr& target = find_target(c, parsed.target);
        if (target && target_blocks_sender(c)) {
            if (!typing) notice_offline(c, parsed.target);
            return true;
        }
        if (!target) {
            std::string key, canonical;
            RemoteRoute::Where where;
            if (!locate_elsewhere(c, parsed.target, typing, key, canonical, where)) return false;
            if (where == RemoteRoute::Where::remote && user_blocks(key, c->name_key)) {
                if (!typing) notice_offline(c, parsed.target);
            } else if (where == RemoteRoute::Where::remote) {
                // A reader on another node whose queue is full: this sender waits like one for a reader here.
                std::string forwarded = "FROM:" + c->name + "|";
                forwarded.append(parsed.payload);
                if (!typing) {
                    auto& window = relay->remote_windows[key];
                    if (window.unacked > 0 && window.unacked + forwarded.size() + 1 > QUEUE_HIGH) {
                        if (window.waiters.empty()) window.heard = Clock::now();
                        relay->blocked_on_remote = key;
                        return false;
                    }
                    window.unacked += forwarded.size() + 1;
                }
                tell_spelling(c, parsed.target, canonical);
                relay->config.remote->deliver(key, parsed.target, c->name_key, c->name, !typing, {std::move(forwarded)});
            } else if (where == RemoteRoute::Where::nowhere && !typing) {
                notice_offline(c, parsed.target);
            }
            return true;
        }
        if (must_wait_for(target, 7 + c->name.size() + parsed.payload.size())) return false;
        tell_spelling(c, parsed.target, target->name);
        if (queue_line(target, "FROM:", c->name, "|", parsed.payload) && !typing) {
            note_sender(target, c->name);
            if (target->last_sender_key != c->name_key) target->last_sender_key = c->name_key;
        }
        return true;
    }
    }
    return true;
}

// [SECTION] Reading
// True when the line that starts with c's partial bytes and then `rest` may be `size` bytes long although
// that is past SIGNED_IN_LINE_MAX: a "QUEUE:" line up to QUEUE_LINE_MAX. Asked only for such long lines.
bool long_line_allowed(const ConnPtr& c, std::string_view rest, size_t size) {
    constexpr std::string_view prefix = "QUEUE:";
    if (!c->authed || size > QUEUE_LINE_MAX) return false;
    std::string head = c->partial.substr(0, prefix.size());
    head.append(rest.substr(0, prefix.size() - head.size()));
    return head == prefix;
}

// Splits the bytes into lines; returns false once c is closing (the rest is dropped). A line that must wait
// for its target is kept, with everything after it, in c's held bytes.
bool handle_bytes(const ConnPtr& c, const char* data, size_t n) {
    std::string_view rest(data, n);
    while (!rest.empty() && !c->closing) {
        size_t limit = c->authed ? SIGNED_IN_LINE_MAX : HELLO_LINE_MAX;
        size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            size_t size = c->partial.size() + rest.size();
            if (size > limit && !long_line_allowed(c, rest, size)) break;
            c->partial.append(rest);
            return true;
        }
        if (c->partial.size() + lf > limit && !long_line_allowed(c, rest, c->partial.size() + lf)) {
            c->partial.clear();
            begin_close(c, texts::protocol::LINE_TOO_LONG);
            return false;
        }
        bool handled;
        if (c->partial.empty()) {
            handled = handle_line(c, rest.substr(0, lf));
        } else {
            c->partial.append(rest.substr(0, lf));
            std::string line = std::move(c->partial);
            c->partial = std::string();
            handled = handle_line(c, line);
            if (!handled) {  // the joined line is no longer in `rest`: keep it whole
                std::string& held = c->more().held;
                held = std::move(line);
                held.push_back('\n');
                held.append(rest.substr(lf + 1));
                return true;
            }
        }
        if (!handled) {
            c->more().held.assign(rest);
            return true;
        }
        rest.remove_prefix(lf + 1);
    }
    if (!rest.empty() && !c->closing) {
        c->partial.clear();
        begin_close(c, texts::protocol::LINE_TOO_LONG);
    }
    return !c->closing;
}

bool has_held_bytes(const ConnPtr& c) { return c->extras && !c->extras->held.empty(); }

// Ends a turn of c: a sender whose line waits for a full target is paused until that target drains.
void finish_turn(const ConnPtr& c, bool keep_reading) {
    ConnPtr target = std::move(relay->blocked_on);
    relay->blocked_on.reset();
    std::string remote_target = std::move(relay->blocked_on_remote);
    relay->blocked_on_remote.clear();
    bool paused = false;
    if (keep_reading && target && !target->closed && !target->closing && has_held_bytes(c)) {
        c->paused = paused = true;
        target->more().waiters.push_back(c);
    }
    auto full = remote_target.empty() ? relay->remote_windows.end() : relay->remote_windows.find(remote_target);
    if (keep_reading && full != relay->remote_windows.end() && has_held_bytes(c)) {
        c->paused = paused = true;
        full->second.waiters.push_back(c);
    }
    // Waiting for the cluster's answer: `located` resumes c. An answer this turn had is spent.
    if (std::exchange(relay->awaiting_locate, false) && keep_reading && has_held_bytes(c)) c->paused = paused = true;
    // Waiting for the queue's worker: queue_answered resumes c.
    if (std::exchange(relay->awaiting_queue, false) && keep_reading && has_held_bytes(c)) {
        c->paused = paused = true;
        relay->queue_waiters.push_back(c);
    }
    if (c->extras) c->extras->located.set = false;
    if (!relay->in_batch) flush_dirty();  // a batch sends everything its connections queued at its end
    if (keep_reading && !paused) start_read(c);
}

void take_read(const ConnPtr& c, const IoStep& step, const char* data);

void on_readable(const ConnPtr& c) {
    if (c->closed) return;
    if (has_held_bytes(c) && !c->draining) {
        std::string bytes = std::move(c->extras->held);
        c->extras->held = std::string();
        finish_turn(c, handle_bytes(c, bytes.data(), bytes.size()));
        return;
    }
    take_read(c, transport_read(c, relay->read_buffer.data(), relay->read_buffer.size()), relay->read_buffer.data());
}

// Handles what one read of c brought: its lines, the end of the stream, or nothing yet.
void take_read(const ConnPtr& c, const IoStep& step, const char* data) {
    if (step.failed) {
        if (c->ssl && !c->authed && !SSL_is_init_finished(c->ssl.get()))
            log_event_throttled("tls handshake " + peer_address(c),
                                "relay: TLS handshake from " + peer_address(c) + " failed");
        close_now(c);
        return;
    }
    if (step.bytes == 0) {
        c->read_waits_for = step.wait;
        start_read(c);
        return;
    }
    c->read_waits_for = Wait::read;
    c->last_traffic = Clock::now();
    if (c->draining) {  // discard until the peer closes
        start_read(c);
        return;
    }
    finish_turn(c, handle_bytes(c, data, step.bytes));
}

// Reads the plain connections on_events found readable, READ_BATCH at a time with one system call, each
// into its own part of the arena; handles their lines in order, then sends what they queued together.
void read_batched() {
    auto& list = relay->reading;
    relay->in_batch = true;
    char* arena = relay->read_arena.get();
    for (size_t first = 0; first < list.size(); first += READ_BATCH) {
        const size_t count = std::min(READ_BATCH, list.size() - first);
        for (size_t k = 0; k < count; ++k) {
            const ConnPtr& c = list[first + k];
            if (!c->closed) relay->batch.add_recv(c->fd, arena + k * READ_CHUNK, READ_CHUNK, k);
        }
        relay->batch.run([&list, arena, first](size_t k, ssize_t n) {
            const ConnPtr& c = list[first + k];
            if (!c->closed) take_read(c, plain_read_step(c, n, READ_CHUNK), arena + k * READ_CHUNK);
        });
        flush_dirty();
    }
    relay->in_batch = false;
    list.clear();
}

void start_read(const ConnPtr& c) {
    if (c->closed || c->reading || c->paused || (c->closing && !c->draining)) return;
    c->reading = true;
    // Bytes already here (held back, decrypted by TLS ahead of what we took, or not read yet since the
    // last event) wake no socket wait: read them in a later turn, after the connections already waiting.
    if (has_held_bytes(c) || (c->ssl && SSL_has_pending(c->ssl.get())) || c->ready_for(c->read_waits_for)) {
        asio::post(relay->io, [c] {
            c->reading = false;
            on_readable(c);
        });
        return;
    }
    // Waiting for readability instead of reading into a per-connection buffer keeps idle connections small.
    c->read_armed = true;
}

// Runs the connections the epoll set reports ready, then waits for the set again.
void watch_events();
void on_events() {
    constexpr int BATCH = 256;
    epoll_event events[BATCH];
    int n = ::epoll_wait(relay->epoll_fd, events, BATCH, 0);
    // Every reported connection is open (closing a descriptor takes it out of the set), so its slot is
    // current; hold them all before any runs, as running one may close another.
    std::vector<std::pair<ConnPtr, uint32_t>> ready;
    ready.swap(relay->ready_scratch);  // kept between turns: no allocation per turn
    for (int i = 0; i < n; ++i) {
        auto* raw = static_cast<RelayConnection*>(events[i].data.ptr);
        auto& list = relay->connections;
        if (raw->slot < list.size() && list[raw->slot].get() == raw) ready.emplace_back(list[raw->slot], uint32_t{events[i].events});
    }
    for (auto& [c, what] : ready) {
        if (c->closed) continue;
        if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->can_read = true;
        if (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->can_write = true;
        if (c->write_armed && c->ready_for(c->write_waits_for)) pump_write(c);
        if (!c->closed && c->read_armed && c->ready_for(c->read_waits_for)) {
            c->read_armed = c->reading = false;
            if (c->ssl || has_held_bytes(c)) on_readable(c);  // TLS reads through OpenSSL, held bytes need none
            else relay->reading.push_back(c);
        }
    }
    read_batched();
    ready.clear();
    relay->ready_scratch.swap(ready);
    // A full batch leaves more ready: look again once the handlers queued meanwhile have run, instead of
    // waiting through asio, whose every wait on the set costs an epoll_ctl besides the epoll_wait. (Looking
    // again after any busy turn was worse: turns came sooner and found fewer connections each.)
    if (n == BATCH) asio::post(relay->io, [] { on_events(); });
    else watch_events();
}

void watch_events() {
    relay->events.async_wait(asio::posix::descriptor_base::wait_read, [](const asio::error_code& ec) {
        if (!ec) on_events();
    });
}

// [SECTION] Accept and sweep
void start_accept(bool tls);
void admit_connection(Socket socket, bool tls, const std::string& client_address);
void read_proxy_header(Socket socket, bool tls);

void on_accepted(bool tls, const asio::error_code& ec, Socket socket) {
    Acceptor& acceptor = tls ? relay->tls_acceptor : relay->acceptor;
    if (!acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors or similar: back off instead of spinning on the same error.
        auto& timer = tls ? relay->tls_accept_retry_timer : relay->accept_retry_timer;
        timer.expires_after(std::chrono::milliseconds(100));
        timer.async_wait([tls](const asio::error_code& e) { if (!e) start_accept(tls); });
        return;
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    if (!relay->config.proxy_from.empty()) read_proxy_header(std::move(socket), tls);
    else admit_connection(std::move(socket), tls, "");
    start_accept(tls);
}

// Connections that have not signed in cost a descriptor, memory and, on the TLS port, a handshake, and
// anyone can open them: past the caps (in all, and per client address, an IPv6 /64 counting as one) a
// new one is closed as it is accepted. False when `c` must be closed.
bool count_pre_hello(RelayConnection& c, const std::string& address) {
    const RelayConfig& config = relay->config;
    const uint64_t hash = std::hash<std::string>{}(address_bucket(address));
    auto it = relay->pre_hello_by_address.find(hash);
    const size_t from_address = it == relay->pre_hello_by_address.end() ? 0 : it->second;
    if (relay->pre_hello_total >= config.pre_hello_max || from_address >= config.pre_hello_per_address) {
        log_event_throttled("relay pre-hello " + address_bucket(address),
                            "relay: refused a connection from " + address + ": too many connections not signed in " +
                                (from_address >= config.pre_hello_per_address ? "from there" : "in all"));
        return false;
    }
    ++relay->pre_hello_by_address[hash];
    ++relay->pre_hello_total;
    c.pre_hello = true;
    c.address_hash = hash;
    return true;
}

// c signed in or closed: it no longer counts against the caps above.
void forget_pre_hello(RelayConnection& c) {
    if (!c.pre_hello) return;
    c.pre_hello = false;
    --relay->pre_hello_total;
    auto it = relay->pre_hello_by_address.find(c.address_hash);
    if (it != relay->pre_hello_by_address.end() && --it->second == 0) relay->pre_hello_by_address.erase(it);
}

void admit_connection(Socket socket, bool tls, const std::string& client_address) {
    asio::error_code ec;
    std::string address = client_address;
    if (address.empty()) {
        auto endpoint = socket.remote_endpoint(ec);
        if (ec) return;
        address = endpoint.address().to_string();
    }
    int fd = socket.release(ec);  // from here on the relay's own epoll set watches it
    if (ec || fd < 0) return;
    auto c = std::make_shared<RelayConnection>(fd);
    if (!count_pre_hello(*c, address)) return;  // closed with c
    if (tls) {
        // The handshake runs inside the first reads; the hello deadline covers it.
        c->ssl.reset(SSL_new(relay->tls.get()));
        if (!c->ssl || SSL_set_fd(c->ssl.get(), c->fd) != 1) {
            ERR_clear_error();
            forget_pre_hello(*c);
            return;
        }
        SSL_set_mode(c->ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                       SSL_MODE_RELEASE_BUFFERS);
        SSL_set_accept_state(c->ssl.get());
    }
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    watch.data.ptr = c.get();
    if (::epoll_ctl(relay->epoll_fd, EPOLL_CTL_ADD, c->fd, &watch) != 0) {
        forget_pre_hello(*c);
        return;
    }
    if (!client_address.empty()) c->more().client_address = client_address;
    c->slot = relay->connections.size();
    c->deadline = Clock::now() + HELLO_TIMEOUT;
    c->last_traffic = Clock::now();
    relay->connections.push_back(c);
    relay->open_connections = relay->connections.size();
    start_read(c);
}

// Behind a balancer: exactly the PROXY header is read (not a byte of the client's), within the hello
// time, from an address on the balancer list; anything else is closed.
struct ProxyHeaderRead {
    explicit ProxyHeaderRead(Socket s) : socket(std::move(s)), timer(relay->io) {}
    Socket socket;
    asio::steady_timer timer;
    std::string balancer;
    std::array<unsigned char, PROXY_V2_FIXED + PROXY_V2_MAX_EXTRA> buf{};
    size_t have = 0;
};

void read_proxy_header_until(const std::shared_ptr<ProxyHeaderRead>& p, size_t want, bool tls) {
    asio::async_read(p->socket, asio::buffer(p->buf.data() + p->have, want - p->have),
                     [p, tls](const asio::error_code& ec, size_t n) -> void {
                         p->have += n;
                         if (ec) {
                             p->timer.cancel();
                             return;
                         }
                         ProxyHeader header;
                         ProxyParse r = parse_proxy_v2(p->buf.data(), p->have, header);
                         if (r == ProxyParse::need_more && header.length > p->have)
                             return read_proxy_header_until(p, header.length, tls);
                         p->timer.cancel();
                         if (r == ProxyParse::ok)
                             admit_connection(std::move(p->socket), tls, header.local ? p->balancer : header.client_address);
                     });
}

void read_proxy_header(Socket socket, bool tls) {
    asio::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec || !address_listed(relay->config.proxy_from, endpoint.address().to_string())) return;  // closed here
    auto p = std::make_shared<ProxyHeaderRead>(std::move(socket));
    p->balancer = endpoint.address().to_string();
    p->timer.expires_after(HELLO_TIMEOUT);
    p->timer.async_wait([p](const asio::error_code& e) {
        asio::error_code ignored;
        if (!e) p->socket.close(ignored);
    });
    read_proxy_header_until(p, PROXY_V2_FIXED, tls);
}

void start_accept(bool tls) {
    Acceptor& acceptor = tls ? relay->tls_acceptor : relay->acceptor;
    acceptor.async_accept([tls](const asio::error_code& ec, Socket s) { on_accepted(tls, ec, std::move(s)); });
}

bool has_waiters(const ConnPtr& c) {
    return c->extras && (!c->extras->waiters.empty() || !c->extras->remote_credit.empty());
}

// Asks the kernel how much of what c was sent is still unacknowledged; moves c's stall clock on when the peer
// acknowledged more since the last look, and forgets the senders of lines that are through. True when c has
// made no progress for its limit.
bool check_progress(const ConnPtr& c, Clock::time_point now) {
    int unacked = 0;
    if (::ioctl(c->fd, SIOCOUTQ, &unacked) != 0) unacked = 0;
    uint64_t sent = c->ssl ? BIO_number_written(SSL_get_wbio(c->ssl.get())) : c->written_total;
    uint64_t acked = sent > static_cast<uint64_t>(unacked) ? sent - static_cast<uint64_t>(unacked) : 0;
    if (acked > c->acked_total) {
        c->acked_total = acked;
        c->last_progress = now;
    }
    if (c->extras) {
        // TLS adds a little per record, so for TLS this errs towards keeping a sender listed.
        uint64_t through = c->written_total > static_cast<uint64_t>(unacked) ? c->written_total - unacked : 0;
        auto& from = c->extras->queued_from;
        auto first_due = std::find_if(from.begin(), from.end(), [through](const auto& e) { return e.end > through; });
        from.erase(from.begin(), first_due);
        if (from.empty()) std::vector<RelayConnectionExtras::QueuedFrom>().swap(from);
    }
    if (!c->writing && unacked == 0) {
        c->outstanding = false;
        return false;
    }
    return now - c->last_progress >= (has_waiters(c) ? WRITE_STALL_LIMIT : PEER_SILENT_LIMIT);
}

// True when c's extras hold nothing that would differ from a fresh set: no capabilities, spellings told,
// client address, waiters, held bytes or senders of queued lines; a full key-offer budget; no notice
// throttle running. Only a remembered look-up, which is redone on demand.
bool extras_disposable(const RelayConnectionExtras& x, Clock::time_point now) {
    double refill = std::chrono::duration<double>(now - x.key_offer_refilled).count() * KEY_OFFERS_PER_SECOND;
    return x.capabilities.empty() && x.spellings_told.empty() && x.client_address.empty() && x.waiters.empty() &&
           x.device == 0 && x.queue_waiting == 0 &&
           x.held.empty() && x.queued_from.empty() && x.remote_credit.empty() && x.key_offer_budget + refill >= KEY_OFFER_BURST &&
           (x.last_offline_target.empty() || now - x.last_offline_notice >= OFFLINE_NOTICE_GAP);
}

// An idle connection gives back its write buffers (they kept the capacity of the largest batch it was
// sent) and extras that hold nothing lasting, so thousands of idle connections stay small.
void release_idle_memory(const ConnPtr& c, Clock::time_point now) {
    if (c->writing || !c->out_pending.empty() || c->paused || c->in_dirty) return;
    if (c->out_pending.capacity() > 0) std::string().swap(c->out_pending);
    if (c->out_inflight.capacity() > 0) std::string().swap(c->out_inflight);
    if (c->partial.empty() && c->partial.capacity() > 0) std::string().swap(c->partial);
    if (c->extras && extras_disposable(*c->extras, now)) c->extras.reset();
}

// Every connection is visited once a second, a slice at a time: with thousands of connections a whole pass
// (a system call for each one with bytes out) held every line arriving meanwhile for milliseconds.
constexpr size_t SWEEP_SLICES = 8;

void sweep() {
    auto now = Clock::now();
    std::vector<ConnPtr> expired, stalled;
    const size_t slice = relay->sweep_slice, count = relay->connections.size();
    relay->sweep_slice = (slice + 1) % SWEEP_SLICES;
    // (Closing swaps connections into other places; one missed now is visited on a later pass.)
    for (size_t i = count * slice / SWEEP_SLICES; i < count * (slice + 1) / SWEEP_SLICES; ++i) {
        const ConnPtr& c = relay->connections[i];
        // A look-up from before someone signed in or out is redone on use anyway; holding its user longer
        // would keep a closed connection's memory.
        if (c->extras && c->extras->route.user && c->extras->route.epoch != relay_users_epoch) c->extras->route.user.reset();
        if (!c->closing) release_idle_memory(c, now);
        if ((c->closing || !c->authed) && now >= c->deadline) {
            expired.push_back(c);
        } else if (c->outstanding && !c->closing && check_progress(c, now)) {
            stalled.push_back(c);
        } else if (c->authed && !c->closing && now - c->last_traffic >= PING_INTERVAL && c->queued() == 0) {
            c->last_traffic = now;
            queue_line(c, "TO:", c->name, "|ping");
        }
    }
    for (auto& c : stalled) drop_reader(c);  // its queue is full: no notice could reach it anyway
    if (now >= relay->next_expiry) {
        relay->next_expiry = now + QUEUE_EXPIRY_EVERY;
        relay_queue_expire();
    }
    for (auto it = relay->remote_windows.begin(); it != relay->remote_windows.end();) {
        if (it->second.waiters.empty() || now - it->second.heard < REMOTE_CREDIT_LAPSE) {
            ++it;
            continue;
        }
        auto waiters = std::move(it->second.waiters);
        it = relay->remote_windows.erase(it);
        resume_senders(std::move(waiters));
    }
    for (auto& c : expired) {
        if (c->closing) close_now(c);
        else begin_close(c, texts::protocol::NO_HELLO_IN_TIME);
    }
    flush_dirty();
    relay->sweep_timer.expires_after(std::chrono::milliseconds(1000 / SWEEP_SLICES));
    relay->sweep_timer.async_wait([](const asio::error_code& ec) { if (!ec) sweep(); });
}

// A server TLS context under the shared policy, with the certificate and key; empty (error set) when the
// files cannot be used.
SslContext make_tls_context(const RelayConfig& config, std::string& error) {
    SslContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) {
        error = "relay TLS: no context";
        return nullptr;
    }
    if (!configure_server_tls(ctx.get(), config.cert_file, config.key_file, error)) return nullptr;
    return ctx;
}

void listen_on(Acceptor& acceptor, const std::string& address, int port, int& bound_port) {
    tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    // Address reuse only lets us bind over connections in TIME_WAIT; it never lets two servers share a port.
    acceptor.set_option(Acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    bound_port = acceptor.local_endpoint().port();
}

}  // namespace

// [SECTION] Start and stop
bool relay_start(const RelayConfig& config, RelayPorts& bound, std::string& error) {
    relay = std::make_unique<RelayState>();
    relay->config = config;
    relay->db = store_open(config.db_url, error);
    if (!relay->db) {
        relay.reset();
        return false;
    }
    bool tls = config.tls_port >= 0;
    if (tls && !(relay->tls = make_tls_context(config, error))) {
        relay.reset();
        return false;
    }
    bound = RelayPorts{};
    int port = 0;
    try {
        if (config.plain) {
            port = config.port;
            listen_on(relay->acceptor, config.bind_address, config.port, bound.plain);
        }
        if (tls) {
            port = config.tls_port;
            listen_on(relay->tls_acceptor, config.bind_address, config.tls_port, bound.tls);
        }
    } catch (const std::exception& e) {
        error = "relay " + config.bind_address + ":" + std::to_string(port) + ": " + e.what();
        relay.reset();
        return false;
    }
    // The worker's answers come back to the relay's loop; relay_stop stops the worker before the loop goes.
    bool queue_started = queue_start(config.db_url, config.queue, [](std::vector<QueueJob>& jobs) {
        asio::post(relay->io, [jobs = std::move(jobs)]() mutable {
            queue_answered(jobs);
            flush_dirty();
        });
    }, error);
    if (!queue_started) {
        relay.reset();
        return false;
    }
    relay->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (relay->epoll_fd < 0) {
        error = std::string("relay: epoll: ") + std::strerror(errno);
        queue_stop();
        relay.reset();
        return false;
    }
    relay->events.assign(relay->epoll_fd);
    watch_events();
    if (config.plain) start_accept(false);
    if (tls) start_accept(true);
    sweep();
    if (config.remote) config.remote->attach(relay->io);
    locate_mailbox = std::make_shared<LocateMailbox>();
    locate_mailbox->io = &relay->io;
    spelling_worker = std::make_unique<SpellingWorker>();
    spelling_worker->db = store_open(config.db_url, error);
    if (spelling_worker->db) {
        spelling_worker->thread.start(look_up_spellings);
    } else {
        std::cerr << "relay: no connection for name look-ups (" << error << "); notices go without spellings\n";
        error.clear();
        spelling_worker.reset();
    }
    relay->thread = std::thread([] {
        // Made on the thread that submits to it, which lets the kernel skip work for shared rings.
        if (!relay->batch.start())
            std::cerr << "relay: io_uring is turned off or not available here; one system call per send and receive\n";
        try {
            relay->io.run();
        } catch (const std::exception& e) {
            std::cerr << "relay: " << e.what() << "\n";
        }
    });
    return true;
}

void relay_stop() {
    if (!relay) return;
    // Tell signed-in users why the connection ends, and give the notices up to half a second to leave.
    asio::post(relay->io, [] {
        asio::error_code ignored;
        relay->acceptor.close(ignored);
        relay->tls_acceptor.close(ignored);
        auto list = relay->connections;  // closing edits the list
        for (auto& c : list) begin_close(c, c->authed ? texts::protocol::SERVER_SHUTTING_DOWN : "");
        flush_dirty();
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (relay->open_connections > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    relay->io.stop();
    if (relay->thread.joinable()) relay->thread.join();
    queue_stop();
    stop_spelling_worker();
    {
        std::lock_guard<std::mutex> lock(locate_mailbox->mutex);
        locate_mailbox->io = nullptr;  // answers still coming are dropped with the loop
    }
    if (relay->config.remote) relay->config.remote->detach();  // its sockets live on relay->io
    for (auto& c : relay->connections) {
        ::close(c->fd);
        c->fd = -1;
        c->extras.reset();
    }
    release_routes();  // (a handler for it may not have run)
    relay->dirty.clear();
    relay->written.clear();
    relay->blocked_on.reset();
    relay->connections.clear();
    {
        std::lock_guard<std::mutex> lock(presence_mutex);
        relay_users.clear();
        ++relay_users_epoch;
    }
    relay.reset();
}

bool relay_user_online(const std::string& name) {
    std::string key = fold_name(name);
    {
        std::lock_guard<std::mutex> lock(presence_mutex);
        if (relay_users.count(key) > 0) return true;
    }
    RemoteRoute* remote = relay ? relay->config.remote : nullptr;
    std::string canonical;
    return remote && remote->locate(key, canonical) == RemoteRoute::Where::remote;
}

namespace {

// Another node stored an entry for c's device (device "|" entry id): c reads it from the shared database.
void wake_queue(const ConnPtr& c, std::string_view text) {
    size_t bar = text.find('|');
    uint32_t device = 0;
    int64_t id = 0;
    if (bar == std::string_view::npos || !parse_device_id(text.substr(0, bar), device) ||
        !parse_entry_id(text.substr(bar + 1), id))
        return;
    queue_arrived(c, device, id, nullptr);
}

// One delivery from another node, on the relay thread.
void deliver_remote(const RemoteBatch& batch, const RemoteDelivery& d) {
    RemoteRoute* remote = relay->config.remote;
    static std::string key;
    key.assign(d.key);
    auto it = relay_users.find(key);
    size_t bytes = 0;
    for (size_t i = 0; i < d.line_count; ++i) bytes += batch.lines[d.first_line + i].size() + 1;
    bool counted = d.note_sender && !d.sender_key.empty();
    auto refuse = [&](bool absent) {
        if (!remote) return;
        remote->undeliverable(d, absent);
        if (counted && !d.origin.empty()) remote->credit(d.origin, key, bytes);  // nothing of it stays here
    };
    if (it == relay_users.end() || it->second->closing) return refuse(true);
    ConnPtr c = it->second;
    // What comes through the cluster's channel is checked as a client's line is: the sender's key is the
    // one of the name it names, that name is not blocked by the reader (asked here too, so a block made
    // here holds at once whatever the other node knew), and every line is one this relay would have sent.
    static std::string sender_key;
    routing_key(d.sender_name, sender_key);
    if (sender_key != d.sender_key) {
        log_event_throttled("cluster forged", "relay: dropped lines from the cluster whose sender does not match");
        return;
    }
    if (!d.sender_name.empty() && user_blocks(c->name_key, sender_key)) return refuse(false);
    const unsigned char* sign_public_key = relay->config.sign_secret.data() + 32;  // Ed25519: seed, then public key
    relay->queue_max = CLUSTER_QUEUE_MAX;
    for (size_t i = 0; i < d.line_count; ++i) {
        std::string_view line = batch.lines[d.first_line + i];
        if (d.sender_name.empty() && starts_with(line, QUEUE_WAKE)) {
            wake_queue(c, line.substr(QUEUE_WAKE.size()));
            continue;
        }
        if (!remote_line_acceptable(line, d.sender_name, sign_public_key)) {
            log_event_throttled("cluster forged", "relay: dropped a line from the cluster that no relay sends");
            continue;
        }
        if (queue_line(c, line) && counted) note_sender(c, sender_key);
    }
    relay->queue_max = QUEUE_MAX;
    if (c->closed) return;
    if (counted && c->last_sender_key != sender_key) c->last_sender_key.assign(sender_key);
    // What came from the sender's node is owed back as credit once the reader has taken it.
    if (counted && remote && !d.origin.empty()) {
        auto& owed = c->more().remote_credit;
        auto it = std::find_if(owed.begin(), owed.end(), [&](const auto& o) { return o.first == d.origin; });
        if (it == owed.end()) owed.emplace_back(std::string(d.origin), bytes);
        else it->second += bytes;
    }
}

}  // namespace

void relay_queue_expire() {
    QueueJob job;
    job.kind = QueueJob::Kind::expire;
    std::vector<QueueJob> jobs;
    jobs.push_back(std::move(job));
    queue_submit(jobs);
}

void relay_deliver(RemoteBatch batch) {
    if (!relay) return;
    asio::post(relay->io, [batch = std::move(batch)] {
        for (const auto& d : batch.deliveries) deliver_remote(batch, d);
        flush_dirty();
    });
}

void relay_remote_credit(const std::string& reader_key, size_t bytes) {
    if (!relay) return;
    asio::post(relay->io, [reader_key, bytes] {
        auto it = relay->remote_windows.find(reader_key);
        if (it == relay->remote_windows.end()) return;
        auto& window = it->second;
        window.unacked -= std::min(bytes, window.unacked);
        window.heard = Clock::now();
        if (window.unacked > 0 && window.unacked >= QUEUE_HIGH - QUEUE_LOW) return;
        auto waiters = std::move(window.waiters);
        if (window.unacked == 0) relay->remote_windows.erase(it);
        else window.waiters.clear();
        resume_senders(std::move(waiters));
    });
}

void relay_remote_resume_all() {
    if (!relay) return;
    asio::post(relay->io, [] {
        auto windows = std::move(relay->remote_windows);
        relay->remote_windows.clear();
        for (auto& [key, window] : windows) resume_senders(std::move(window.waiters));
    });
}

void relay_blocks_changed(const std::string& name) {
    if (!relay) return;
    // Read on the relay thread, with the relay's own database connection, so it holds for the next line.
    asio::post(relay->io, [name] {
        std::string error;
        if (!blocks_reload_user(*relay->db, name, error)) log_event("relay: block list of " + name + " not read again: " + error);
    });
}

std::vector<std::pair<std::string, std::string>> relay_signed_in_users() {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard<std::mutex> lock(presence_mutex);
    for (const auto& [key, c] : relay_users) out.emplace_back(key, c->name);
    return out;
}

namespace {

void kick(const std::string& name, const std::string& notice, bool anywhere) {
    if (!relay) return;
    asio::post(relay->io, [key = fold_name(name), notice, anywhere] {
        auto it = relay_users.find(key);
        if (it == relay_users.end()) {
            if (anywhere && relay->config.remote) relay->config.remote->kick(key, notice);
            return;
        }
        ConnPtr c = it->second;
        begin_close(c, notice);
        flush_dirty();
    });
}

}  // namespace

void relay_kick_user(const std::string& name, const std::string& notice) { kick(name, notice, true); }
void relay_kick_local(const std::string& key, const std::string& notice) { kick(key, notice, false); }

bool relay_reload_tls(std::string& error) {
    if (!relay || !relay->tls) return false;
    SslContext fresh = make_tls_context(relay->config, error);
    if (!fresh) return false;
    // Connections keep the context they were made with (each SSL holds a reference); new ones get this,
    // from the moment this returns.
    auto swapped = std::make_shared<std::promise<void>>();
    asio::post(relay->io, [fresh, swapped] {
        relay->tls = fresh;
        swapped->set_value();
    });
    swapped->get_future().wait_for(std::chrono::seconds(2));
    return true;
}

RelayCounts relay_counts() {
    RelayCounts counts;
    if (relay) counts.connections = relay->open_connections.load();
    std::lock_guard<std::mutex> lock(presence_mutex);
    counts.signed_in = relay_users.size();
    return counts;
}

}  // namespace brindle::server
