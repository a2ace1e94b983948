// server/relay.cpp — the relay: one asio thread, one record per TCP connection, lines routed by name.
//
// Index: [SECTION] Records and state, [SECTION] Queues and writing, [SECTION] Closing,
//        [SECTION] Lines, [SECTION] Reading, [SECTION] Accept and sweep, [SECTION] Start and stop.
#include "server/relay.h"

#include "server/blocks.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/oplog.h"
#include "server/relay_lines.h"
#include "server/storage.h"

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// [SECTION] Records and state
namespace {

constexpr size_t HELLO_LINE_MAX = 4 * 1024;
constexpr size_t SIGNED_IN_LINE_MAX = 64 * 1024;
constexpr size_t QUEUE_MAX = 1024 * 1024;
constexpr size_t QUEUE_HIGH = 256 * 1024;  // pause senders into this connection above this
constexpr size_t QUEUE_LOW = 64 * 1024;    // and resume them below this
constexpr size_t READ_CHUNK = 64 * 1024;   // at most this much per connection per turn: fairness
constexpr auto HELLO_TIMEOUT = std::chrono::seconds(10);
constexpr auto PING_INTERVAL = std::chrono::seconds(30);
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);
// A reader whose socket takes none of a write for this long while senders wait behind its queue is dropped:
// pacing keeps its queue under QUEUE_MAX, so without this a reader that never reads would hold them forever.
constexpr auto WRITE_STALL_LIMIT = std::chrono::seconds(15);
constexpr auto OFFLINE_NOTICE_GAP = std::chrono::seconds(2);
// Signing costs ~15 us, so a flood of key offers could hold the relay thread for milliseconds per
// turn. A client offers its key once per peer; a burst of 20 and then 2 a second is ample.
constexpr double KEY_OFFER_BURST = 20;
constexpr double KEY_OFFERS_PER_SECOND = 2;

// Sockets bound to the io_context's own executor: a polymorphic executor would cost every idle
// connection several dozen bytes more.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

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
};

struct RelayConnection {
    explicit RelayConnection(Socket s) : socket(std::move(s)) {}
    Socket socket;
    size_t slot = 0;           // index in RelayState::connections
    std::string name;          // canonical user name once signed in
    std::string name_key;      // folded name, the routing key
    std::string partial;       // bytes after the last line feed
    std::string out_pending;   // queued lines not yet handed to the socket
    std::string out_inflight;  // lines of the write in progress
    std::string last_sender_key;  // who last sent this user a message: target of re-announcements
    std::unique_ptr<RelayConnectionExtras> extras;
    Clock::time_point deadline;   // hello deadline, then close deadline while closing
    Clock::time_point last_traffic;
    Clock::time_point write_started;  // when the write in progress was handed to the socket
    bool authed = false, reading = false, writing = false, paused = false, in_dirty = false;
    bool closing = false, draining = false, closed = false;

    size_t queued() const { return out_pending.size() + out_inflight.size(); }
    RelayConnectionExtras& more() {
        if (!extras) extras = std::make_unique<RelayConnectionExtras>();
        return *extras;
    }
};

struct RelayState {
    RelayConfig config;
    asio::io_context io{1};
    Acceptor acceptor{io.get_executor()};
    asio::steady_timer sweep_timer{io};
    asio::steady_timer accept_retry_timer{io};
    std::unique_ptr<SQLite::Database> db;  // relay thread only
    std::vector<ConnPtr> connections;  // every open connection; each knows its slot
    std::vector<ConnPtr> dirty;                      // connections with fresh output this turn
    ConnPtr backed_up;                               // a target that passed QUEUE_HIGH this turn
    std::vector<char> read_buffer = std::vector<char>(READ_CHUNK);
    std::thread thread;
    std::atomic<size_t> open_connections{0};  // mirrors connections.size() for relay_stop's wait
};

std::unique_ptr<RelayState> relay;  // created by relay_start, destroyed by relay_stop (main thread)

// Folded name -> signed-in connection. Written by the relay thread, read by it without the lock
// (it is the only writer) and by web threads (presence) under presence_mutex.
std::mutex presence_mutex;
std::unordered_map<std::string, ConnPtr> relay_users;

void start_read(const ConnPtr& c);
void begin_close(const ConnPtr& c, const std::string& notice);
void close_now(const ConnPtr& c);

// [SECTION] Queues and writing
void on_written(const ConnPtr& c, const asio::error_code& ec);

void start_write(const ConnPtr& c) {
    if (c->closed || c->writing || c->out_pending.empty()) return;
    c->out_inflight.swap(c->out_pending);
    c->writing = true;
    c->write_started = Clock::now();
    asio::async_write(c->socket, asio::buffer(c->out_inflight),
                      [c](const asio::error_code& ec, size_t) { on_written(c, ec); });
}

void resume_waiters(const ConnPtr& c) {
    if (!c->extras || c->extras->waiters.empty()) return;
    auto waiters = std::move(c->extras->waiters);
    c->extras->waiters.clear();
    for (auto& w : waiters) {
        if (auto sender = w.lock()) {
            sender->paused = false;
            start_read(sender);
        }
    }
}

void on_written(const ConnPtr& c, const asio::error_code& ec) {
    c->writing = false;
    c->out_inflight.clear();
    if (c->out_inflight.capacity() > QUEUE_LOW) std::string().swap(c->out_inflight);
    if (c->closed) return;
    if (ec) {
        close_now(c);
        return;
    }
    if (c->queued() < QUEUE_LOW) resume_waiters(c);
    if (!c->out_pending.empty()) {
        start_write(c);
    } else if (c->closing && !c->draining) {
        // Everything said: send FIN, then read until the peer closes so our last notice is not lost to a reset.
        c->draining = true;
        asio::error_code ignored;
        c->socket.shutdown(Socket::shutdown_send, ignored);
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
    if (c->queued() + len > QUEUE_MAX) {
        close_now(c);
        return false;
    }
    (c->out_pending.append(std::string_view(pieces)), ...);
    c->out_pending.push_back('\n');
    if (!c->in_dirty) {
        c->in_dirty = true;
        relay->dirty.push_back(c);
    }
    if (c->queued() >= QUEUE_HIGH) relay->backed_up = c;
    return true;
}

void flush_dirty() {
    for (auto& c : relay->dirty) {
        c->in_dirty = false;
        start_write(c);
    }
    relay->dirty.clear();
    relay->backed_up.reset();
}

// [SECTION] Closing
void forget_user(const ConnPtr& c) {
    if (!c->authed) return;
    auto it = relay_users.find(c->name_key);
    if (it == relay_users.end() || it->second != c) return;  // replaced by a newer connection
    std::lock_guard<std::mutex> lock(presence_mutex);
    relay_users.erase(it);
}

// Says `notice` (when not empty), stops routing to c, and closes once the notice is out.
void begin_close(const ConnPtr& c, const std::string& notice) {
    if (c->closed || c->closing) return;
    if (!notice.empty()) queue_line(c, "SYSTEM: ", notice);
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
    asio::error_code ignored;
    c->socket.close(ignored);
    forget_user(c);
    resume_waiters(c);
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

// [SECTION] Lines
ConnPtr find_user(std::string_view name) {
    // Folded into a reused buffer: this runs for every routed line.
    static std::string key;
    key.assign(name);
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    auto it = relay_users.find(key);
    return it == relay_users.end() ? nullptr : it->second;
}

// The connected user a line from `from` may reach: a user who blocked the sender is, to the sender, not
// connected (lines, typing, key and file offers alike).
ConnPtr find_reachable_user(const ConnPtr& from, std::string_view name) {
    ConnPtr target = find_user(name);
    return target && user_blocks(target->name, from->name) ? nullptr : target;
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

void notice_offline(const ConnPtr& c, std::string_view target) {
    auto now = Clock::now();
    auto& more = c->more();
    if (more.last_offline_target == target && now - more.last_offline_notice < OFFLINE_NOTICE_GAP) return;
    more.last_offline_target.assign(target);
    more.last_offline_notice = now;
    // The account's spelling comes from the database (throttled with the notice, so at most one look-up
    // per target every 2 s); the notice itself names the target as the sender wrote it, which its client
    // matches to the conversation.
    try {
        std::string error;
        if (auto user = db_find_user(*relay->db, std::string(target), error)) tell_spelling(c, target, user->name);
    } catch (const std::exception& e) {
        std::cerr << "relay: name look-up failed: " << e.what() << "\n";
    }
    queue_line(c, "SYSTEM: ", target, " is not connected.");
}

// The client's address for the operator's log ("?" once the socket is gone).
std::string peer_address(const ConnPtr& c) {
    asio::error_code ec;
    auto endpoint = c->socket.remote_endpoint(ec);
    return ec ? std::string("?") : endpoint.address().to_string();
}

void handle_hello(const ConnPtr& c, std::string_view line) {
    std::string name, token;
    if (!parse_hello(line, name, token)) {
        log_event_throttled("hello syntax " + peer_address(c), "relay: refused hello from " + peer_address(c) + ": not a hello line");
        begin_close(c, "Expected a hello line: name|token.");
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
        begin_close(c, "Authentication failed; please log in again.");
        return;
    }
    c->authed = true;
    c->name = user->name;
    c->name_key = fold_name(user->name);
    ConnPtr old;
    {
        std::lock_guard<std::mutex> lock(presence_mutex);
        ConnPtr& slot = relay_users[c->name_key];
        old = slot;
        slot = c;  // listed before the old one closes, so closing it leaves the new one listed
    }
    if (old && old != c) begin_close(old, "Signed in from another connection; this one is closed.");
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
        queue_line(c, "SYSTEM: Too many key exchanges; wait a moment and try again.");
        return false;
    }
    more.key_offer_budget -= 1;
    return true;
}

void handle_key_offer(const ConnPtr& c, const ConnPtr& target, std::string_view key) {
    if (!take_key_offer(c)) return;
    std::string line = signed_key_line(relay->config.sign_secret.data(), c->name, key);
    // The sender's capabilities travel just ahead of its key, so the receiver learns them with every session.
    if (c->extras && !c->extras->capabilities.empty())
        queue_line(target, "KEYEX_CAPS:", c->name, "|", c->extras->capabilities);
    if (queue_line(target, line) && target->last_sender_key != c->name_key) target->last_sender_key = c->name_key;
}

void handle_line(const ConnPtr& c, std::string_view line) {
    if (!c->authed) {
        handle_hello(c, line);
        return;
    }
    RelayLine parsed = parse_relay_line(line);
    switch (parsed.kind) {
    case RelayLineKind::empty:
        return;
    case RelayLineKind::malformed:
        queue_line(c, "SYSTEM: Unknown line; expected TO:name|message.");
        return;
    case RelayLineKind::capabilities:
        if (!valid_capability_list(parsed.payload)) {
            queue_line(c, "SYSTEM: Invalid capability list; ignored.");
            return;
        }
        c->more().capabilities.assign(parsed.payload);
        return;
    case RelayLineKind::reannounce: {
        if (!valid_public_key_text(parsed.payload)) return;
        auto it = relay_users.find(c->last_sender_key);
        if (it != relay_users.end() && !user_blocks(it->second->name, c->name)) handle_key_offer(c, it->second, parsed.payload);
        return;
    }
    case RelayLineKind::key_offer: {
        if (!valid_public_key_text(parsed.payload)) {
            queue_line(c, "SYSTEM: Invalid public key; not forwarded.");
            return;
        }
        ConnPtr target = find_reachable_user(c, parsed.target);
        if (!target) return notice_offline(c, parsed.target);
        tell_spelling(c, parsed.target, target->name);
        handle_key_offer(c, target, parsed.payload);
        return;
    }
    case RelayLineKind::send: {
        bool typing = parsed.payload == "/typing";
        if (!forwardable_payload(parsed.payload)) {
            queue_line(c, "SYSTEM: Only sealed messages are forwarded; your line to ", parsed.target,
                       " was not sent.");
            return;
        }
        ConnPtr target = find_reachable_user(c, parsed.target);
        if (!target) {
            if (!typing) notice_offline(c, parsed.target);
            return;
        }
        tell_spelling(c, parsed.target, target->name);
        if (queue_line(target, "FROM:", c->name, "|", parsed.payload) && !typing &&
            target->last_sender_key != c->name_key)
            target->last_sender_key = c->name_key;
        return;
    }
    }
}

// [SECTION] Reading
// Splits the bytes into lines; returns false once c is closing (the rest is dropped).
bool handle_bytes(const ConnPtr& c, const char* data, size_t n) {
    std::string_view rest(data, n);
    while (!rest.empty() && !c->closing) {
        size_t limit = c->authed ? SIGNED_IN_LINE_MAX : HELLO_LINE_MAX;
        size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            if (c->partial.size() + rest.size() > limit) break;
            c->partial.append(rest);
            return true;
        }
        if (c->partial.size() + lf > limit) {
            c->partial.clear();
            begin_close(c, "Line too long; connection closed.");
            return false;
        }
        if (c->partial.empty()) {
            handle_line(c, rest.substr(0, lf));
        } else {
            c->partial.append(rest.substr(0, lf));
            std::string line = std::move(c->partial);
            c->partial = std::string();
            handle_line(c, line);
        }
        rest.remove_prefix(lf + 1);
    }
    if (!rest.empty() && !c->closing) {
        c->partial.clear();
        begin_close(c, "Line too long; connection closed.");
    }
    return !c->closing;
}

// After a turn: a sender whose targets are backed up waits for them instead of being read further.
bool pause_if_targets_full(const ConnPtr& c) {
    ConnPtr t = relay->backed_up;
    if (!t || t == c || t->closed || t->closing || t->queued() < QUEUE_HIGH) return false;
    c->paused = true;
    t->more().waiters.push_back(c);
    return true;
}

void on_readable(const ConnPtr& c) {
    if (c->closed) return;
    asio::error_code ec;
    size_t n = c->socket.read_some(asio::buffer(relay->read_buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        start_read(c);
        return;
    }
    if (ec) {
        close_now(c);
        return;
    }
    c->last_traffic = Clock::now();
    if (c->draining) {  // discard until the peer closes
        start_read(c);
        return;
    }
    bool keep_reading = handle_bytes(c, relay->read_buffer.data(), n);
    bool paused = keep_reading && pause_if_targets_full(c);
    flush_dirty();
    if (keep_reading && !paused) start_read(c);
}

void start_read(const ConnPtr& c) {
    if (c->closed || c->reading || c->paused || (c->closing && !c->draining)) return;
    c->reading = true;
    // Waiting for readability instead of reading into a per-connection buffer keeps idle connections small.
    c->socket.async_wait(Socket::wait_read, [c](const asio::error_code& ec) {
        c->reading = false;
        if (ec) {
            if (!c->closed) close_now(c);
            return;
        }
        on_readable(c);
    });
}

// [SECTION] Accept and sweep
void start_accept();

void on_accepted(const asio::error_code& ec, Socket socket) {
    if (!relay->acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors or similar: back off instead of spinning on the same error.
        relay->accept_retry_timer.expires_after(std::chrono::milliseconds(100));
        relay->accept_retry_timer.async_wait([](const asio::error_code& e) { if (!e) start_accept(); });
        return;
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    int user_timeout_ms = 30000;  // a peer that stops acknowledging our data is dropped after 30 s
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    auto c = std::make_shared<RelayConnection>(std::move(socket));
    c->slot = relay->connections.size();
    c->deadline = Clock::now() + HELLO_TIMEOUT;
    c->last_traffic = Clock::now();
    relay->connections.push_back(c);
    relay->open_connections = relay->connections.size();
    start_read(c);
    start_accept();
}

void start_accept() {
    relay->acceptor.async_accept([](const asio::error_code& ec, Socket s) { on_accepted(ec, std::move(s)); });
}

void sweep() {
    auto now = Clock::now();
    std::vector<ConnPtr> expired, stalled;
    for (auto& c : relay->connections) {
        if ((c->closing || !c->authed) && now >= c->deadline) {
            expired.push_back(c);
        } else if (c->writing && c->queued() >= QUEUE_HIGH && now - c->write_started >= WRITE_STALL_LIMIT) {
            stalled.push_back(c);
        } else if (c->authed && !c->closing && now - c->last_traffic >= PING_INTERVAL && c->queued() == 0) {
            c->last_traffic = now;
            queue_line(c, "TO:", c->name, "|ping");
        }
    }
    for (auto& c : stalled) close_now(c);  // its queue is full: no notice could reach it anyway
    for (auto& c : expired) {
        if (c->closing) close_now(c);
        else begin_close(c, "No hello within 10 seconds; connection closed.");
    }
    flush_dirty();
    relay->sweep_timer.expires_after(std::chrono::seconds(1));
    relay->sweep_timer.async_wait([](const asio::error_code& ec) { if (!ec) sweep(); });
}

}  // namespace

// [SECTION] Start and stop
bool relay_start(const RelayConfig& config, int& bound_port, std::string& error) {
    relay = std::make_unique<RelayState>();
    relay->config = config;
    relay->db = db_open_connection(config.db_path, error);
    if (!relay->db) {
        relay.reset();
        return false;
    }
    try {
        tcp::endpoint endpoint(asio::ip::make_address(config.bind_address), static_cast<unsigned short>(config.port));
        relay->acceptor.open(endpoint.protocol());
        relay->acceptor.set_option(Acceptor::reuse_address(true));
        relay->acceptor.bind(endpoint);
        relay->acceptor.listen(asio::socket_base::max_listen_connections);
        bound_port = relay->acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        error = "relay " + config.bind_address + ":" + std::to_string(config.port) + ": " + e.what();
        relay.reset();
        return false;
    }
    start_accept();
    sweep();
    relay->thread = std::thread([] {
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
        auto list = relay->connections;  // closing edits the list
        for (auto& c : list) begin_close(c, c->authed ? "Server shutting down." : "");
        flush_dirty();
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (relay->open_connections > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    relay->io.stop();
    if (relay->thread.joinable()) relay->thread.join();
    for (auto& c : relay->connections) {
        asio::error_code ignored;
        c->socket.close(ignored);
        c->extras.reset();
    }
    relay->dirty.clear();
    relay->backed_up.reset();
    relay->connections.clear();
    {
        std::lock_guard<std::mutex> lock(presence_mutex);
        relay_users.clear();
    }
    relay.reset();
}

bool relay_user_online(const std::string& name) {
    std::lock_guard<std::mutex> lock(presence_mutex);
    return relay_users.count(fold_name(name)) > 0;
}

void relay_kick_user(const std::string& name, const std::string& notice) {
    if (!relay) return;
    asio::post(relay->io, [key = fold_name(name), notice] {
        auto it = relay_users.find(key);
        if (it == relay_users.end()) return;
        ConnPtr c = it->second;
        begin_close(c, notice);
        flush_dirty();
    });
}

RelayCounts relay_counts() {
    RelayCounts counts;
    if (relay) counts.connections = relay->open_connections.load();
    std::lock_guard<std::mutex> lock(presence_mutex);
    counts.signed_in = relay_users.size();
    return counts;
}
