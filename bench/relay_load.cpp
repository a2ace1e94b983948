// bench/relay_load.cpp — load tool for the relay: routed lines per second, latency, memory per idle client.
//
// Starts a local brindlewhisper-server on a fresh data folder whose accounts and tokens are made
// beforehand with the server's own library (real signed tokens, no password hashing), then:
//   1. closed loop: N clients in a ring, each keeping 32 lines of 200 bytes in flight to its neighbour,
//      for N = 2, 100, 1000: delivered lines/s and p50/p99 latency;
//   2. paced: 100 clients sending 10,000 lines/s in total: p50/p99 latency;
//   3. a 12 MiB file in 11 KB chunk lines from one user to another: MB/s; then the paced run again
//      while that transfer repeats without pause (a flooding user must not slow the others);
//   4. idle: the server's resident memory with 1000, 10,000 and 15,000 signed-in idle connections, then
//      with 1000 and 5000 on the TLS port (a fresh server process for each table).
// Prints a table; asserts nothing. Run from the build folder: ./bench_relay_load [seconds per run]
// (./bench_relay_load --idle: only the idle table.)
//
// What others feel while someone attacks: ./bench_relay_load --attacks [seconds] [server binary]
// prints the paced run's p99 (50 pairs, 10,000 lines/s) alone and while, in turn, one user sends lines
// to 3,000 unknown names a second (30,000 in 10 s), and 1,000 connections from 250 addresses each stop
// half-way through a TLS handshake. A server binary from an older build gives the figures before.
//
// The offline queue under load: ./bench_relay_load --queue [seconds] [server binary] prints how many
// queued messages a second 100 senders get acknowledged (each QUEUE_OK comes only after its commit; every
// sender keeps 16 in flight, to 1,000 recipients who are not connected), and the paced run's p99 alone and
// while they queue.
//
// Side by side with IRC daemons (bench/compare-relays drives it), one run per call, several threads:
//   ./bench_relay_load --against ours|irc [--port P --pid PID] --clients N --seconds S [--threads T]
//                      [--paced LINES_PER_SECOND] [--in-flight LINES per client in the closed loop (32)]
//                      [--server PATH of another brindlewhisper-server build, for "ours"]
// "ours" starts its own server; "irc" speaks NICK/USER and PRIVMSG to the daemon on P whose CPU and
// memory are read from /proc/PID. Prints one line of name=value figures.
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/accounts.h"
#include "server/keys.h"
#include "server/storage.h"
#include "bench/proc_stat.h"
#include "tests/integration/published_device.h"
#include "tests/integration/server_fixture.h"

using namespace brindle::server;

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int MAX_USERS = 15000;
constexpr int IN_FLIGHT = 32;
constexpr size_t LINE_BYTES = 200;

std::vector<std::string> tokens;  // token of user "load<i>"

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// Accounts load0..loadN-1 straight into the database, with tokens signed by the server's key.
bool prepare_accounts(const std::string& dir, int users = MAX_USERS) {
    ServerKeys keys;
    std::string error;
    if (!load_or_create_keys(dir, "", "", keys, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    auto db = db_open_connection(dir + "/brindle.db", error);
    if (!db) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    db->exec("BEGIN");
    for (int i = 0; i < users; ++i) {
        std::string name = "load" + std::to_string(i);
        db_create_user(*db, name, "not-a-hash", error);
        TokenClaims claims{db->getLastInsertRowid(), 0, unix_now() + 3600, name};
        tokens.push_back(make_token(keys.token_key, claims));
    }
    db->exec("COMMIT");
    return true;
}

void raise_descriptor_limit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// [SECTION] The asynchronous load generator
struct LoadClient {
    explicit LoadClient(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    int index = 0, target = 0;
    std::string prefix;  // "TO:load<target>|"
    std::vector<char> in = std::vector<char>(16 * 1024);
    std::string partial, out_pending, out_inflight;
    bool writing = false, ready = false;
    int in_flight = 0;
};

struct Run {
    asio::io_context io{1};
    std::vector<std::unique_ptr<LoadClient>> clients;
    int ready = 0;
    bool sending = false, measuring = false;
    uint64_t delivered = 0;
    std::vector<int64_t> latencies_ns;
    std::vector<LoadClient*> dirty;
    std::function<void(LoadClient&, std::string_view)> other_line;  // lines that are not FROM:load...
    uint64_t queued = 0;                                             // QUEUE lines sent
};

void flush(Run& run, LoadClient& c);

void queue_line(Run& run, LoadClient& c, const std::string& line) {
    c.out_pending += line;
    c.out_pending += '\n';
    run.dirty.push_back(&c);
}

void send_one(Run& run, LoadClient& c) {
    // Shaped like a sealed payload (the relay forwards nothing else): the send time follows the "::".
    std::string line = c.prefix + sealed_like(std::to_string(now_ns()) + "x");
    line.resize(LINE_BYTES - 1, 'x');
    queue_line(run, c, line);
    ++c.in_flight;
}

void flush(Run& run, LoadClient& c) {
    if (c.writing || c.out_pending.empty()) return;
    c.out_inflight.swap(c.out_pending);
    c.writing = true;
    asio::async_write(c.socket, asio::buffer(c.out_inflight), [&run, &c](const asio::error_code& ec, size_t) {
        c.writing = false;
        c.out_inflight.clear();
        if (!ec) flush(run, c);
    });
}

void flush_dirty(Run& run) {
    for (LoadClient* c : run.dirty) flush(run, *c);
    run.dirty.clear();
}

void on_line(Run& run, LoadClient& c, std::string_view line, bool closed_loop) {
    if (line.rfind("FROM:load", 0) != 0) {
        if (run.other_line) run.other_line(c, line);
        return;
    }
    size_t bar = line.find('|');
    int sender = std::atoi(std::string(line.substr(9, bar - 9)).c_str());
    if (!c.ready) {  // the echo of our own "ready" line
        c.ready = true;
        ++run.ready;
        return;
    }
    int64_t sent = std::atoll(std::string(line.substr(bar + 1 + 34, 20)).c_str());
    if (run.measuring) {
        ++run.delivered;
        run.latencies_ns.push_back(now_ns() - sent);
    }
    LoadClient& s = *run.clients[sender];
    --s.in_flight;
    if (closed_loop && run.sending) send_one(run, s);
}

void start_read(Run& run, LoadClient& c, bool closed_loop) {
    c.socket.async_read_some(asio::buffer(c.in), [&run, &c, closed_loop](const asio::error_code& ec, size_t n) {
        if (ec) return;
        std::string_view data(c.in.data(), n);
        size_t lf;
        while ((lf = data.find('\n')) != std::string_view::npos) {
            if (c.partial.empty()) {
                on_line(run, c, data.substr(0, lf), closed_loop);
            } else {
                c.partial.append(data.substr(0, lf));
                on_line(run, c, c.partial, closed_loop);
                c.partial.clear();
            }
            data.remove_prefix(lf + 1);
        }
        c.partial.append(data);
        flush_dirty(run);
        start_read(run, c, closed_loop);
    });
}

// Connects from one of 250 loopback addresses (127.0.x.y, picked by the client's number), as clients of
// many users would: a relay caps the connections one address may hold before they sign in.
void connect_from_loopback(tcp::socket& socket, const tcp::endpoint& to, int i, asio::error_code& ec) {
    socket.open(tcp::v4(), ec);
    if (ec) return;
    const std::string from = "127.0." + std::to_string(1 + (i % 250) / 125) + "." + std::to_string(1 + i % 125);
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (!ec) socket.connect(to, ec);
}

// Connects n clients (users load<first>...) in a ring and waits until the relay knows them all.
bool connect_ring(Run& run, int port, int n, bool closed_loop, int first = 0) {
    tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<LoadClient>(run.io);
        c->index = i;
        c->target = (i + 1) % n;
        c->prefix = "TO:load" + std::to_string(first + c->target) + "|";
        asio::error_code ec;
        connect_from_loopback(c->socket, relay, first + i, ec);
        if (ec) {
            std::fprintf(stderr, "connect %d: %s\n", i, ec.message().c_str());
            return false;
        }
        c->socket.set_option(tcp::no_delay(true));
        std::string me = "load" + std::to_string(first + i);
        queue_line(run, *c, me + "|" + tokens[first + i]);
        queue_line(run, *c, "TO:" + me + "|" + sealed_like("ready"));
        run.clients.push_back(std::move(c));
    }
    flush_dirty(run);
    for (auto& c : run.clients) start_read(run, *c, closed_loop);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (run.ready < n && Clock::now() < deadline) run.io.run_for(std::chrono::milliseconds(10));
    return run.ready == n;
}

void run_for(Run& run, std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (Clock::now() < end) run.io.run_for(end - Clock::now());
}

struct Figures {
    double lines_per_second = 0, p50_us = 0, p99_us = 0;
};

Figures summarize(Run& run, double seconds) {
    Figures f;
    f.lines_per_second = static_cast<double>(run.delivered) / seconds;
    auto& l = run.latencies_ns;
    if (!l.empty()) {
        std::sort(l.begin(), l.end());
        f.p50_us = static_cast<double>(l[l.size() / 2]) / 1000.0;
        f.p99_us = static_cast<double>(l[l.size() * 99 / 100]) / 1000.0;
    }
    return f;
}

Figures closed_loop(int port, int n, double seconds) {
    Run run;
    if (!connect_ring(run, port, n, true)) return {};
    run.sending = true;
    for (auto& c : run.clients)
        for (int k = 0; k < IN_FLIGHT; ++k) send_one(run, *c);
    flush_dirty(run);
    run_for(run, std::chrono::milliseconds(500));  // warm-up
    run.measuring = true;
    run.latencies_ns.reserve(4000000);
    run_for(run, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    run.measuring = false;
    run.sending = false;
    run_for(run, std::chrono::milliseconds(300));  // drain
    return summarize(run, seconds);
}

Figures paced(int port, int n, int lines_per_second, double seconds) {
    Run run;
    if (!connect_ring(run, port, n, false)) return {};
    asio::steady_timer timer(run.io);
    auto start = Clock::now();
    uint64_t sent = 0;
    int next = 0;
    std::function<void()> tick = [&] {
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        auto due = static_cast<uint64_t>(elapsed * lines_per_second);
        for (; sent < due; ++sent) {
            send_one(run, *run.clients[next]);
            next = (next + 1) % n;
        }
        flush_dirty(run);
        timer.expires_after(std::chrono::microseconds(100));
        timer.async_wait([&](const asio::error_code& ec) { if (!ec) tick(); });
    };
    tick();
    run_for(run, std::chrono::milliseconds(500));
    run.measuring = true;
    run_for(run, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    run.measuring = false;
    timer.cancel();
    run_for(run, std::chrono::milliseconds(200));
    return summarize(run, seconds);
}

// [SECTION] The offline queue
constexpr int QUEUE_SENDERS = 100, QUEUE_WINDOW = 16, QUEUE_FIRST_SENDER = 10000, QUEUE_FIRST_RECIPIENT = 11000;

// One QUEUE line from c, to one of its ten recipients in turn (1,000 in all, none connected).
void send_queued(Run& run, LoadClient& c) {
    char id[40];
    std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(++run.queued));
    const int recipient = QUEUE_FIRST_RECIPIENT + (c.index * 10 + static_cast<int>(run.queued % 10)) % 1000;
    queue_line(run, c, "QUEUE:load" + std::to_string(recipient) + "|1|" + id + "|" + std::string(LINE_BYTES, 'A'));
}

struct QueueRate {
    double acknowledged_per_second = 0;
    uint64_t refused = 0;
};

// QUEUE_SENDERS senders, each sending its next line when one of its QUEUE_WINDOW in flight is answered.
QueueRate queue_load(int port, double seconds) {
    Run run;
    QueueRate rate;
    run.other_line = [&](LoadClient& c, std::string_view line) {
        if (line.rfind("QUEUE_OK:", 0) == 0) run.delivered += run.measuring ? 1 : 0;
        else if (line.rfind("QUEUE_REFUSED:", 0) == 0) ++rate.refused;
        else return;
        if (run.sending) send_queued(run, c);
    };
    if (!connect_ring(run, port, QUEUE_SENDERS, false, QUEUE_FIRST_SENDER)) return rate;
    run.sending = true;
    for (auto& c : run.clients)
        for (int k = 0; k < QUEUE_WINDOW; ++k) send_queued(run, *c);
    flush_dirty(run);
    run_for(run, std::chrono::milliseconds(500));
    run.measuring = true;
    run_for(run, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    run.measuring = false;
    run.sending = false;
    run_for(run, std::chrono::milliseconds(300));
    rate.acknowledged_per_second = static_cast<double>(run.delivered) / seconds;
    return rate;
}

int queue_main(TestServer& server, double seconds) {
    std::printf("offline queue: %d senders, %d QUEUE lines of %zu bytes in flight each, to 1,000 recipients not\n"
                "connected; paced run: 100 clients at 10,000 lines/s; %.1f s per run, %s\n",
                QUEUE_SENDERS, QUEUE_WINDOW, LINE_BYTES, seconds, server.binary.c_str());
    Figures alone = paced(server.relay_port, 100, 10000, seconds);
    std::printf("paced alone:              p50 %8.1f us  p99 %8.1f us\n", alone.p50_us, alone.p99_us);
    std::fflush(stdout);
    QueueRate queued;
    std::thread senders([&] { queued = queue_load(server.relay_port, seconds + 1.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the senders sign in and warm up
    Figures during = paced(server.relay_port, 100, 10000, seconds);
    senders.join();
    std::printf("paced while they queue:   p50 %8.1f us  p99 %8.1f us\n", during.p50_us, during.p99_us);
    std::printf("queued messages acknowledged after their commit: %.0f/s (%llu refused)\n",
                queued.acknowledged_per_second, static_cast<unsigned long long>(queued.refused));
    return 0;
}

// [SECTION] Bulk transfer
// One user sends `bytes` in file-chunk-sized lines to another, both with blocking sockets.
// Returns MB/s, or 0 on failure. With `forever`, repeats until *stop is set.
double bulk_transfer(int port, size_t bytes, const std::atomic<bool>* stop = nullptr) {
    LineSocket sender, reader;
    const std::string from = "load14998", to = "load14999";
    // Each waits for the echo of a line to itself: then the relay surely knows both.
    auto sign_in = [port](LineSocket& s, const std::string& me, const std::string& token) {
        return s.sign_in(port, me, token) && s.send_line("TO:" + me + "|" + sealed_like("ready")) &&
               s.read_line(10000) == "FROM:" + me + "|" + sealed_like("ready");
    };
    if (!sign_in(sender, from, tokens[14998]) || !sign_in(reader, to, tokens[14999])) {
        std::fprintf(stderr, "bulk: could not sign in\n");
        return 0;
    }
    const std::string line = "TO:" + to + "|" + std::string(32, 'n') + "::" + std::string(10924, 'c') + "\n";
    const size_t lines = bytes / 8192;
    double best = 0;
    do {
        auto start = Clock::now();
        std::thread writer([&] {
            std::string batch;
            for (int i = 0; i < 16; ++i) batch += line;
            for (size_t sent = 0; sent < lines; sent += 16)
                if (!sender.send_raw(batch)) return;
        });
        size_t got = 0, want = (lines + 15) / 16 * 16;
        char chunk[65536];
        while (got < want) {
            ssize_t n = ::recv(reader.fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(std::count(chunk, chunk + n, '\n'));
        }
        writer.join();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (got < want) {
            std::fprintf(stderr, "bulk: %zu of %zu lines arrived\n", got, want);
            return 0;
        }
        best = std::max(best, static_cast<double>(lines * 8192) / secs / 1e6);
    } while (stop && !stop->load());
    return best;
}

// [SECTION] Idle connections
// Signs in clients one after another (each confirmed by an echo) until `held` has n of them.
bool hold_idle(TestServer& server, int n, std::vector<std::unique_ptr<LineSocket>>& held) {
    for (int i = static_cast<int>(held.size()); i < n; ++i) {
        auto s = std::make_unique<LineSocket>();
        std::string me = "load" + std::to_string(i);
        if (!s->sign_in(server.relay_port, me, tokens[i]) || !s->send_line("TO:" + me + "|" + sealed_like("ready")) ||
            s->read_line(10000) != "FROM:" + me + "|" + sealed_like("ready")) {
            std::fprintf(stderr, "idle client %d was not accepted\n", i);
            return false;
        }
        held.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
}

// One signed-in client on the relay's TLS port (the server's own CA is trusted), idle after its echo.
struct TlsIdle {
    int fd = -1;
    SSL* ssl = nullptr;
    TlsIdle() = default;
    TlsIdle(const TlsIdle&) = delete;
    TlsIdle& operator=(const TlsIdle&) = delete;
    ~TlsIdle() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

std::unique_ptr<TlsIdle> tls_sign_in(SSL_CTX* ctx, int port, const std::string& me, const std::string& token) {
    auto c = std::make_unique<TlsIdle>();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c->fd < 0 || ::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    c->ssl = SSL_new(ctx);
    if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1 || SSL_connect(c->ssl) != 1) return nullptr;
    const std::string ready = "FROM:" + me + "|" + sealed_like("ready") + "\n";
    const std::string out = me + "|" + token + "\nTO:" + me + "|" + sealed_like("ready") + "\n";
    if (SSL_write(c->ssl, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) return nullptr;
    std::string in;
    char chunk[512];
    while (in.find('\n') == std::string::npos) {
        int n = SSL_read(c->ssl, chunk, sizeof chunk);
        if (n <= 0) return nullptr;
        in.append(chunk, static_cast<size_t>(n));
    }
    return in == ready ? std::move(c) : nullptr;
}

// [SECTION] Attacks
// One signed-in user sending `per_second` lines to names nobody has, each new, until *stop; the
// notices are read and dropped. Returns the lines sent.
long unknown_names(int port, int per_second, const std::atomic<bool>& stop) {
    LineSocket s;
    const std::string me = "load14990";
    if (!s.sign_in(port, me, tokens[14990])) return 0;
    std::atomic<bool> reading{true};
    std::thread drain([&] {
        char chunk[65536];
        while (reading) {
            pollfd p{s.fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && ::recv(s.fd, chunk, sizeof chunk, 0) <= 0) return;
        }
    });
    long sent = 0;
    auto start = Clock::now();
    while (!stop) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::string batch;
        for (; sent < static_cast<long>(elapsed * per_second); ++sent)
            batch += "TO:ghost" + std::to_string(sent) + "|" + sealed_like("x") + "\n";
        if (!batch.empty() && !s.send_raw(batch)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reading = false;
    drain.join();
    return sent;
}

// `count` connections to the TLS port from 250 addresses, each sending the first bytes of a ClientHello
// and nothing more.
std::vector<int> stalled_handshakes(int tls_port, int count) {
    const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000000u | (static_cast<uint32_t>(1 + (i % 250) / 125) << 8) | (1 + i % 125));
        to.sin_port = htons(static_cast<uint16_t>(tls_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        ::send(fd, half_hello.data(), half_hello.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    return fds;
}

int attacks_main(TestServer& server, double seconds) {
    constexpr int PAIRS_CLIENTS = 100, RATE = 10000;
    std::printf("others' latency under attack: %d clients (50 pairs) paced at %d lines/s, %.1f s per run, %s\n",
                PAIRS_CLIENTS, RATE, seconds, server.binary.c_str());
    std::printf("%-52s %10s %10s\n", "while", "p50 us", "p99 us");
    auto row = [&](const char* what, const Figures& f) {
        if (f.lines_per_second == 0) std::printf("%-52s  the clients could not all sign in within 30 s\n", what);
        else std::printf("%-52s %10.1f %10.1f\n", what, f.p50_us, f.p99_us);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    };
    row("nothing else", paced(server.relay_port, PAIRS_CLIENTS, RATE, seconds));
    {
        std::atomic<bool> stop{false};
        long sent = 0;
        std::thread flood([&] { sent = unknown_names(server.relay_port, 3000, stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Figures f = paced(server.relay_port, PAIRS_CLIENTS, RATE, seconds);
        stop = true;
        flood.join();
        row(("lines to unknown names, 3,000/s (" + std::to_string(sent) + " sent)").c_str(), f);
    }
    {
        std::vector<int> fds = stalled_handshakes(server.relay_tls_port, 1000);
        Figures f = paced(server.relay_port, PAIRS_CLIENTS, RATE, seconds);
        row(("TLS handshakes stopped half-way (" + std::to_string(fds.size()) + " held)").c_str(), f);
        for (int fd : fds) ::close(fd);
    }
    return 0;
}

// [SECTION] Side by side: one multi-threaded run against our relay or an IRC daemon
// Each thread runs its own event loop with its own ring of clients (a client sends to the next one in its
// ring), so the generator scales with threads and no state is shared but the counters.
struct Side {
    bool irc = false;
    int port = 0;
};

struct SideClient {
    explicit SideClient(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string name, target_prefix;
    SideClient* from = nullptr;  // the client that sends to this one
    std::vector<char> in = std::vector<char>(16 * 1024);
    std::string partial, out_pending, out_inflight;
    bool writing = false, ready = false;
};

struct SideShared {
    std::atomic<bool> sending{false}, measuring{false}, stop{false};
    std::atomic<int> ready{0};
    std::mutex merge_mutex;
    uint64_t delivered = 0;
    std::vector<int64_t> latencies_ns;
};

struct SideThread {
    asio::io_context io{1};
    std::vector<std::unique_ptr<SideClient>> clients;
    std::vector<SideClient*> dirty;
    uint64_t delivered = 0;
    std::vector<int64_t> latencies_ns;
};

void side_flush(SideClient& c) {
    if (c.writing || c.out_pending.empty()) return;
    c.out_inflight.swap(c.out_pending);
    c.writing = true;
    asio::async_write(c.socket, asio::buffer(c.out_inflight), [&c](const asio::error_code& ec, size_t) {
        c.writing = false;
        c.out_inflight.clear();
        if (!ec) side_flush(c);
    });
}

void side_queue(SideThread& t, SideClient& c, const std::string& line, bool irc) {
    c.out_pending += line;
    c.out_pending += irc ? "\r\n" : "\n";
    t.dirty.push_back(&c);
}

// A line of LINE_BYTES whose text starts with the send time in nanoseconds.
void side_send(SideThread& t, SideClient& c, bool irc) {
    std::string stamp = std::to_string(now_ns()) + "x";
    std::string line = irc ? c.target_prefix + stamp : c.target_prefix + sealed_like(stamp);
    line.resize(LINE_BYTES - (irc ? 2 : 1), 'x');
    side_queue(t, c, line, irc);
}

void side_line(SideThread& t, SideShared& shared, SideClient& c, std::string_view line, const Side& side,
               bool closed_loop) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view text;
    std::string_view sender;
    if (side.irc) {
        if (line.rfind("PING", 0) == 0) {
            side_queue(t, c, "PONG" + std::string(line.substr(4)), true);
            return;
        }
        // Registered (001): a line to ourselves; its echo shows the daemon routes our lines (ngIRCd holds
        // a new client's commands back for a few seconds).
        size_t sp = line.find(' ');
        if (!c.ready && sp != std::string_view::npos && line.compare(sp + 1, 4, "001 ") == 0) {
            side_queue(t, c, "PRIVMSG " + c.name + " :ready", true);
            return;
        }
        size_t cmd = line.find(" PRIVMSG ");
        if (line.empty() || line[0] != ':' || cmd == std::string_view::npos) return;
        size_t colon = line.find(" :", cmd + 9);
        if (colon == std::string_view::npos) return;
        sender = line.substr(1, line.find('!') - 1);
        text = line.substr(colon + 2);
        if (!c.ready) {
            if (sender == c.name && text == "ready") {
                c.ready = true;
                ++shared.ready;
            }
            return;
        }
    } else {
        if (line.rfind("FROM:", 0) != 0) return;
        size_t bar = line.find('|');
        if (bar == std::string_view::npos) return;
        sender = line.substr(5, bar - 5);
        if (!c.ready) {  // the echo of our own "ready" line
            c.ready = true;
            ++shared.ready;
            return;
        }
        if (line.size() < bar + 1 + 34) return;
        text = line.substr(bar + 1 + 34);
    }
    const int64_t sent = std::atoll(std::string(text.substr(0, 20)).c_str());
    if (shared.measuring.load(std::memory_order_relaxed)) {
        ++t.delivered;
        t.latencies_ns.push_back(now_ns() - sent);
    }
    if (closed_loop && shared.sending.load(std::memory_order_relaxed)) {
        // The sender is the one before this client in its ring; it sends its next line.
        (void)sender;
        side_send(t, *c.from, side.irc);
    }
}

void side_read(SideThread& t, SideShared& shared, SideClient& c, const Side& side, bool closed_loop) {
    c.socket.async_read_some(asio::buffer(c.in), [&t, &shared, &c, &side, closed_loop](const asio::error_code& ec,
                                                                                         size_t n) {
        if (ec) return;
        std::string_view data(c.in.data(), n);
        size_t lf;
        while ((lf = data.find('\n')) != std::string_view::npos) {
            if (c.partial.empty()) {
                side_line(t, shared, c, data.substr(0, lf), side, closed_loop);
            } else {
                c.partial.append(data.substr(0, lf));
                side_line(t, shared, c, c.partial, side, closed_loop);
                c.partial.clear();
            }
            data.remove_prefix(lf + 1);
        }
        c.partial.append(data);
        for (SideClient* d : t.dirty) side_flush(*d);
        t.dirty.clear();
        side_read(t, shared, c, side, closed_loop);
    });
}

int compare_main(int argc, char** argv) {
    Side side;
    int clients = 100, threads = 4, pid = 0, paced_rate = 0, in_flight = IN_FLIGHT;
    double seconds = 2.0;
    std::string server_binary;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--against") side.irc = value == "irc";
        else if (key == "--port") side.port = std::atoi(value.c_str());
        else if (key == "--pid") pid = std::atoi(value.c_str());
        else if (key == "--clients") clients = std::atoi(value.c_str());
        else if (key == "--seconds") seconds = std::atof(value.c_str());
        else if (key == "--threads") threads = std::atoi(value.c_str());
        else if (key == "--paced") paced_rate = std::atoi(value.c_str());
        else if (key == "--in-flight") in_flight = std::atoi(value.c_str());
        else if (key == "--server") server_binary = value;
    }
    threads = std::max(1, std::min(threads, clients / 2));
    raise_descriptor_limit();
    std::unique_ptr<TestServer> ours;
    std::string root;
    if (!side.irc) {
        if (sodium_init() < 0) return 1;
        char tmpl[] = "/tmp/brindle-relay-compare-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        root = tmpl;
        if (!prepare_accounts(root + "/data", clients)) return 1;
        ours = std::make_unique<TestServer>();
        ours->data_dir = root + "/data";
        ours->token_ttl = 3600;
        if (!server_binary.empty()) ours->binary = server_binary;
        if (!ours->start()) {
            std::fprintf(stderr, "server did not start\n");
            return 1;
        }
        side.port = ours->relay_port;
        pid = ours->pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_before = rss_kib(pid);
    SideShared shared;
    std::vector<std::unique_ptr<SideThread>> loops;
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(side.port));
    for (int t = 0; t < threads; ++t) {
        auto loop = std::make_unique<SideThread>();
        const int first = clients * t / threads, last = clients * (t + 1) / threads, ring = last - first;
        for (int i = first; i < last; ++i) {
            auto c = std::make_unique<SideClient>(loop->io);
            c->name = "load" + std::to_string(i);
            const std::string target = "load" + std::to_string(first + (i - first + 1) % ring);
            c->target_prefix = side.irc ? "PRIVMSG " + target + " :" : "TO:" + target + "|";
            asio::error_code ec;
            connect_from_loopback(c->socket, server, i, ec);
            if (ec) {
                std::fprintf(stderr, "connect %d: %s\n", i, ec.message().c_str());
                return 1;
            }
            c->socket.set_option(tcp::no_delay(true));
            if (side.irc) {
                side_queue(*loop, *c, "NICK " + c->name, true);
                side_queue(*loop, *c, "USER " + c->name + " 0 * :load", true);
            } else {
                side_queue(*loop, *c, c->name + "|" + tokens[static_cast<size_t>(i)], false);
                side_queue(*loop, *c, "TO:" + c->name + "|" + sealed_like("ready"), false);
            }
            loop->clients.push_back(std::move(c));
        }
        for (int k = 0; k < ring; ++k) loop->clients[(k + 1) % ring]->from = loop->clients[k].get();
        loops.push_back(std::move(loop));
    }
    std::vector<std::thread> workers;
    for (auto& loop : loops) {
        workers.emplace_back([&shared, &side, paced_rate, threads, in_flight, loop = loop.get()] {
            SideThread& t = *loop;
            for (SideClient* d : t.dirty) side_flush(*d);
            t.dirty.clear();
            for (auto& c : t.clients) side_read(t, shared, *c, side, paced_rate == 0);
            asio::steady_timer timer(t.io);
            auto start = Clock::now();
            uint64_t sent = 0;
            size_t next = 0;
            bool started = false;
            std::function<void()> tick = [&] {
                if (shared.stop) return;
                if (shared.sending && !started) {
                    started = true;
                    start = Clock::now();
                    if (paced_rate == 0)
                        for (auto& c : t.clients)
                            for (int k = 0; k < in_flight; ++k) side_send(t, *c, side.irc);
                }
                if (started && paced_rate > 0 && shared.sending) {
                    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                    auto due = static_cast<uint64_t>(elapsed * paced_rate / threads);
                    for (; sent < due; ++sent) {
                        side_send(t, *t.clients[next], side.irc);
                        next = (next + 1) % t.clients.size();
                    }
                }
                for (SideClient* d : t.dirty) side_flush(*d);
                t.dirty.clear();
                timer.expires_after(std::chrono::microseconds(100));
                timer.async_wait([&](const asio::error_code& ec) { if (!ec) tick(); });
            };
            tick();
            while (!shared.stop) t.io.run_for(std::chrono::milliseconds(50));
            timer.cancel();
            std::lock_guard<std::mutex> lock(shared.merge_mutex);
            shared.delivered += t.delivered;
            shared.latencies_ns.insert(shared.latencies_ns.end(), t.latencies_ns.begin(), t.latencies_ns.end());
        });
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (shared.ready < clients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int ready = shared.ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_idle = rss_kib(pid);
    shared.sending = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
    const double cpu_before = cpu_seconds(pid);
    shared.measuring = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    shared.measuring = false;
    const double cpu_used = cpu_seconds(pid) - cpu_before;
    shared.sending = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shared.stop = true;
    for (auto& w : workers) w.join();
    auto& l = shared.latencies_ns;
    std::sort(l.begin(), l.end());
    const double lines = static_cast<double>(shared.delivered);
    std::printf("ready=%d lines_per_s=%.0f cpu_pct=%.1f cpu_us_per_line=%.3f p50_us=%.1f p99_us=%.1f "
                "rss_per_idle_b=%.0f\n",
                ready, lines / seconds, 100.0 * cpu_used / seconds, lines > 0 ? cpu_used * 1e6 / lines : 0.0,
                l.empty() ? 0.0 : l[l.size() / 2] / 1000.0, l.empty() ? 0.0 : l[l.size() * 99 / 100] / 1000.0,
                (rss_idle - rss_before) * 1024.0 / std::max(1, clients));
    std::fflush(stdout);
    for (auto& loop : loops) loop->clients.clear();
    if (ours) ours->stop();
    if (!root.empty()) std::filesystem::remove_all(root);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--against") return compare_main(argc, argv);
    const bool idle_only = argc > 1 && std::string(argv[1]) == "--idle";
    double seconds = argc > 1 && !idle_only ? std::atof(argv[1]) : 3.0;
    if (sodium_init() < 0) return 1;
    raise_descriptor_limit();
    char tmpl[] = "/tmp/brindle-relay-load-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl, data = root + "/data";
    if (!prepare_accounts(data)) return 1;
    if (argc > 1 && (std::string(argv[1]) == "--attacks" || std::string(argv[1]) == "--queue")) {
        TestServer server;
        server.data_dir = data;
        server.token_ttl = 3600;
        if (argc > 3) server.binary = argv[3];
        const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
        const bool queue = std::string(argv[1]) == "--queue";
        int status = 1;
        for (int i = 0; queue && i < 1000; ++i)  // the queue keeps messages only for published devices
            if (!publish_device_directly("sqlite:" + data + "/brindle.db", "load" + std::to_string(QUEUE_FIRST_RECIPIENT + i), 1))
                std::fprintf(stderr, "could not publish a device of load%d\n", QUEUE_FIRST_RECIPIENT + i);
        if (!server.start()) std::fprintf(stderr, "server did not start\n");
        else status = queue ? queue_main(server, seconds) : attacks_main(server, seconds);
        server.stop();
        std::filesystem::remove_all(root);
        return status;
    }
    {
        TestServer server;
        server.data_dir = data;
        server.token_ttl = 3600;
        if (!server.start()) {
            std::fprintf(stderr, "server did not start\n");
            return 1;
        }
        if (!idle_only) {
            std::printf("relay load, %zu-byte lines, %.1f s per run, server pid %d\n\n", LINE_BYTES, seconds, server.pid);
            std::printf("closed loop (%d lines in flight per sender)\n", IN_FLIGHT);
            std::printf("%8s %14s %10s %10s\n", "clients", "lines/s", "p50 us", "p99 us");
            for (int n : {2, 100, 1000}) {
                Figures f = closed_loop(server.relay_port, n, seconds);
                std::printf("%8d %14.0f %10.1f %10.1f\n", n, f.lines_per_second, f.p50_us, f.p99_us);
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::printf("\npaced\n%8s %14s %10s %10s\n", "clients", "lines/s", "p50 us", "p99 us");
        Figures p = paced(server.relay_port, 100, 10000, seconds);
        std::printf("%8d %14.0f %10.1f %10.1f\n", 100, p.lines_per_second, p.p50_us, p.p99_us);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        std::printf("\n12 MiB file in 8 KiB chunks (sealed base64 lines of ~11 KB)\n");
        std::printf("%8s %14.0f MB/s of file data\n", "alone", bulk_transfer(server.relay_port, 12u << 20));
        std::atomic<bool> stop{false};
        double flood_rate = 0;
        std::thread flood([&] { flood_rate = bulk_transfer(server.relay_port, 12u << 20, &stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Figures during = paced(server.relay_port, 100, 10000, seconds);
        stop = true;
        flood.join();
        std::printf("paced 10k lines/s for 100 clients while it repeats: p50 %.1f us, p99 %.1f us (file %.0f MB/s)\n",
                    during.p50_us, during.p99_us, flood_rate);
        std::fflush(stdout);
        }

        // A fresh process, so memory freed by the runs above does not hide what idle clients cost.
        server.stop();
        if (!server.start(true)) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long baseline = rss_kib(server.pid);
        std::printf("\nidle signed-in connections (server RSS %ld KiB with none)\n", baseline);
        std::printf("%8s %14s %14s\n", "clients", "RSS growth KiB", "bytes/client");
        std::vector<std::unique_ptr<LineSocket>> held;
        for (int n : {1000, 10000, 15000}) {
            if (!hold_idle(server, n, held)) break;
            long grown = rss_kib(server.pid) - baseline;
            std::printf("%8d %14ld %14.0f\n", n, grown, grown * 1024.0 / n);
            std::fflush(stdout);
        }
        held.clear();

        // The same on the TLS port, in a fresh process again (no target; each holds its TLS state).
        server.stop();
        if (!server.start(true)) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long tls_baseline = rss_kib(server.pid);
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), server.ca_file.c_str(), nullptr) != 1) return 1;
        std::printf("\nidle signed-in TLS connections (server RSS %ld KiB with none)\n", tls_baseline);
        std::printf("%8s %14s %14s\n", "clients", "RSS growth KiB", "bytes/client");
        std::vector<std::unique_ptr<TlsIdle>> tls_held;
        for (int n : {1000, 5000}) {
            for (int i = static_cast<int>(tls_held.size()); i < n; ++i) {
                auto c = tls_sign_in(ctx.get(), server.relay_tls_port, "load" + std::to_string(i), tokens[i]);
                if (!c) {
                    std::fprintf(stderr, "TLS idle client %d was not accepted\n", i);
                    break;
                }
                tls_held.push_back(std::move(c));
            }
            if (static_cast<int>(tls_held.size()) < n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            long grown = rss_kib(server.pid) - tls_baseline;
            std::printf("%8d %14ld %14.0f\n", n, grown, grown * 1024.0 / n);
            std::fflush(stdout);
        }
        tls_held.clear();
        std::printf("\nreference (issue): IRC servers 480k-760k lines/s at 100 clients, 220k-490k at 1000;\n"
                    "paced 10k lines/s p99 0.2 ms (IRC) / 0.08 ms (bare forwarder); idle 2.0-2.8 KB (IRC), 0.4 KB.\n");
    }
    std::filesystem::remove_all(root);
    return 0;
}
