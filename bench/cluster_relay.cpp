// bench/cluster_relay.cpp — what the cross-node path costs: 1,000 relay clients in pairs, all on one node
// versus split over two nodes so that every line crosses from one node to the other through Redis.
//
// Starts a cluster with scripts/cluster (PostgreSQL, Redis, two nodes, HAProxy), makes the accounts straight
// in PostgreSQL with tokens signed by the cluster's key (no password hashing), and for each layout measures
//   - paced: 10,000 lines/s in total, sent at random moments (200-byte sealed-shaped lines): delivered
//     lines/s, p50/p99/max latency;
//   - closed loop: each client keeps 8 lines in flight: the most lines/s the layout delivers.
// Also prints the CPU the nodes and Redis spent per 1,000 paced lines (and Redis's share of it), which a busy
// machine disturbs far less than latency, and how many PUBLISH commands Redis took per paced line (lines
// batched per destination node: the fewer, the less every line pays for a Redis round trip and a wake-up).
// Each layout runs twice: with the clients connected straight to the nodes (each sending the PROXY header the
// balancer would), which is what the cross-node path itself costs, and through HAProxy's per-node ports, as a
// deployment on this one machine would run (HAProxy then shares the same cores and adds two hops to every line).
// Prints a table, with the machine's one-minute load average at the end of each run beside it (on a shared
// machine the figures mean little without it); asserts nothing. Run from the build folder:
// Last, the pairs chat paced on a third node whose Redis answers 50 ms late (a delaying proxy between them),
// alone and while one more user writes to names no node holds (each a look-up in Redis): the others' p99.
// ./bench_cluster_relay [seconds per run] [one|two|slow: only that layout, e.g. while profiling a node]
// [direct|haproxy: only that way in]; BRINDLE_SERVER=path runs another build's server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <pqxx/pqxx>
#include <set>
#include <thread>
#include <vector>

#include "bench/line_split.h"
#include "bench/proc_stat.h"
#include "server/accounts.h"
#include "tests/integration/delaying_proxy.h"
#include "tests/integration/server_fixture.h"

using namespace brindle::server;

using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLIENTS = 1000;
constexpr size_t LINE_BYTES = 200;
constexpr int PACED_RATE = 10000;
constexpr int CLOSED_LOOP_IN_FLIGHT = 8;

// PUBLISH commands Redis has run so far (-1 when it cannot be asked).
long long redis_publishes(const std::string& port) {
    std::string command = "redis-cli -h 127.0.0.1 -p " + port + " info commandstats 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return -1;
    long long calls = -1;
    char line[512];
    while (std::fgets(line, sizeof line, out))
        if (std::sscanf(line, "cmdstat_publish:calls=%lld", &calls) == 1) break;
    pclose(out);
    return calls < 0 ? 0 : calls;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::map<std::string, std::string> read_env(const std::string& path) {
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Accounts c0..c999 (and c1000, who writes to unknown names) in the cluster's database; their tokens, signed with the cluster's token key.
std::vector<std::string> make_accounts(const std::map<std::string, std::string>& env, const std::string& dir) {
    TokenKey key{};
    std::ifstream in(dir + "/node1/token.key", std::ios::binary);
    in.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()));
    setenv("PGPASSFILE", env.at("PGPASSFILE").c_str(), 1);
    pqxx::connection c(env.at("DATABASE_URL"));
    pqxx::work tx(c);
    std::vector<std::string> tokens;
    for (int i = 0; i <= CLIENTS; ++i) {
        std::string name = "c" + std::to_string(i);
        auto id = tx.exec_params1("INSERT INTO users(name, name_key, password_hash) VALUES ($1, $1, 'not-a-hash') RETURNING id", name)[0]
                      .as<int64_t>();
        tokens.push_back(make_token(key, TokenClaims{id, 0, unix_now() + 3600, name}));
    }
    tx.commit();
    return tokens;
}

// The PROXY v2 header HAProxy sends a node for a client of this machine: fd's own addresses, TCP over IPv4.
std::string proxy_header_for(int fd) {
    sockaddr_in local{}, remote{};
    socklen_t n = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
    n = sizeof remote;
    getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &n);
    std::string h("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
    h += '\x21';  // version 2, PROXY
    h += '\x11';  // TCP over IPv4
    h += std::string("\x00\x0C", 2);
    h.append(reinterpret_cast<const char*>(&local.sin_addr), 4);
    h.append(reinterpret_cast<const char*>(&remote.sin_addr), 4);
    h.append(reinterpret_cast<const char*>(&local.sin_port), 2);
    h.append(reinterpret_cast<const char*>(&remote.sin_port), 2);
    return h;
}

// [SECTION] The load generator: one thread, epoll, non-blocking sockets
struct Client {
    int fd = -1;
    int peer = 0;
    std::string prefix, in, out;
    int in_flight = 0;
    bool unsent = false;  // listed in Load::unsent_
};

struct Figures {
    double lines_per_second = 0, p50_ms = 0, p99_ms = 0, max_ms = 0;
};

class Load {
public:
    // proxy_header: connect straight to the nodes, saying what the balancer would.
    Load(const std::vector<std::string>& tokens, const std::vector<int>& ports, bool proxy_header) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        clients_.resize(CLIENTS);
        for (int i = 0; i < CLIENTS; ++i) {
            Client& c = clients_[i];
            c.peer = (i + CLIENTS / 2) % CLIENTS;
            c.prefix = "TO:c" + std::to_string(c.peer) + "|";
            LineSocket s;
            if (!s.connect_to(port_for(ports, i))) {
                std::fprintf(stderr, "connect %d failed\n", i);
                ok_ = false;
                return;
            }
            c.fd = s.fd;
            s.fd = -1;
            fcntl(c.fd, F_SETFL, O_NONBLOCK);
            epoll_event ev{EPOLLIN, {}};
            ev.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
            c.out = (proxy_header ? proxy_header_for(c.fd) : "") + "c" + std::to_string(i) + "|" + tokens[i] + "\n";
            flush(i);
        }
        // Everyone is signed in once a line to each reaches it.
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (ready_ < CLIENTS && Clock::now() < deadline) {
            for (int i = 0; i < CLIENTS; ++i)
                if (!ready_flags_.count(i)) send(clients_[i].peer, "ready");  // i is ready once its peer reaches it
            poll_for(std::chrono::milliseconds(500));
        }
        ok_ = ready_ == CLIENTS;
        if (!ok_) std::fprintf(stderr, "only %d of %d clients came up\n", ready_, CLIENTS);
    }
    ~Load() {
        for (auto& c : clients_)
            if (c.fd >= 0) ::close(c.fd);
        ::close(epoll_);
    }
    bool ok() const { return ok_; }

    Figures paced(int rate, double seconds) {
        reset();
        const auto start = Clock::now();
        int next = 0;
        measuring_ = true;
        // Lines leave as many users typing on their own would send them: at random moments, `rate` a second
        // on average (exponential gaps, a fixed seed so runs compare), each at its own time rather than in
        // bursts on a timer's tick, which would make later lines of a burst wait behind earlier ones.
        std::mt19937 random(20261213);
        std::exponential_distribution<double> gap(rate);
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto due = start;
        while (due < end) {
            for (auto now = Clock::now(); due <= now && due < end; next = (next + 1) % CLIENTS) {
                send(next, "t");
                due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(random)));
            }
            poll_until(due);
        }
        measuring_ = false;
        drain();
        return summarize(seconds);
    }

    Figures closed_loop(double seconds) {
        reset();
        closed_loop_ = true;
        for (int i = 0; i < CLIENTS; ++i)
            for (int k = 0; k < CLOSED_LOOP_IN_FLIGHT; ++k) send(i, "t");
        poll_for(std::chrono::milliseconds(500));  // warm-up
        delivered_ = 0;
        latencies_.clear();
        measuring_ = true;
        auto start = Clock::now();
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) poll_for(std::chrono::milliseconds(5));
        measuring_ = false;
        closed_loop_ = false;
        drain();
        return summarize(seconds);
    }

private:
    static int port_for(const std::vector<int>& ports, int i) {
        // The first half of the clients on the first port, the second half on the last one: with two
        // nodes every pair (i, i + 500) is split across them.
        return i < CLIENTS / 2 ? ports.front() : ports.back();
    }

    void reset() {
        delivered_ = 0;
        latencies_.clear();
        latencies_.reserve(2000000);
    }

    void drain() { poll_for(std::chrono::milliseconds(1000)); }

    Figures summarize(double seconds) {
        Figures f;
        f.lines_per_second = static_cast<double>(delivered_) / seconds;
        if (!latencies_.empty()) {
            std::sort(latencies_.begin(), latencies_.end());
            f.p50_ms = latencies_[latencies_.size() / 2] / 1e6;
            f.p99_ms = latencies_[latencies_.size() * 99 / 100] / 1e6;
            f.max_ms = latencies_.back() / 1e6;
        }
        return f;
    }

    // A sealed-shaped line to i's peer whose payload carries the send time.
    void send(int i, const char* tag) {
        Client& c = clients_[i];
        std::string line = c.prefix + sealed_like(std::string(tag) + std::to_string(now_ns()) + "x");
        line.resize(LINE_BYTES - 1, 'x');
        c.out += line;
        c.out += '\n';
        ++c.in_flight;
        flush(i);
    }

    void flush(int i) {
        Client& c = clients_[i];
        while (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0) {  // the kernel's buffer is full: the rest goes with the next poll
                if (!c.unsent) unsent_.push_back(i);
                c.unsent = true;
                return;
            }
            c.out.erase(0, static_cast<size_t>(n));
        }
    }

    void poll_for(std::chrono::milliseconds d) { poll_until(Clock::now() + d); }

    // Reads what arrives until `until` (or the first batch of it), then sends what the kernel did not take.
    void poll_until(Clock::time_point until) {
        epoll_event events[256];
        auto left = std::max(Clock::duration::zero(), until - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        int n = epoll_pwait2(epoll_, events, 256, &timeout, nullptr);
        for (int k = 0; k < n; ++k) read_from(static_cast<int>(events[k].data.u32));
        std::vector<int> waiting;
        waiting.swap(unsent_);
        for (int i : waiting) {
            clients_[i].unsent = false;
            flush(i);
        }
    }

    void read_from(int i) {
        Client& c = clients_[i];
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            c.in.append(buf, static_cast<size_t>(n));
        }
        take_lines(c.in, [&](std::string_view line) { on_line(i, line); });
    }

    void on_line(int i, std::string_view line) {
        if (line.rfind("FROM:c", 0) != 0) return;
        size_t bar = line.find('|');
        std::string_view payload = line.substr(bar + 1 + 34);  // after the 32-character nonce and "::"
        if (payload.rfind("ready", 0) == 0) {
            if (ready_flags_.insert(i).second) ++ready_;
            return;
        }
        int64_t sent = std::atoll(std::string(payload.substr(1, 20)).c_str());
        if (measuring_) {
            ++delivered_;
            latencies_.push_back(now_ns() - sent);
        }
        int sender = clients_[i].peer;  // pairs: i's peer is the sender
        --clients_[sender].in_flight;
        if (closed_loop_) send(sender, "t");
    }

    int epoll_ = -1;
    std::vector<Client> clients_;
    std::set<int> ready_flags_;
    int ready_ = 0;
    bool ok_ = true, measuring_ = false, closed_loop_ = false;
    uint64_t delivered_ = 0;
    std::vector<int64_t> latencies_;
    std::vector<int> unsent_;  // clients with bytes the kernel has not taken yet
};

// The pairs on a node whose Redis answers 50 ms late: paced, alone and while c1000 writes to a new unknown
// name every millisecond (on a thread of its own; its writes block while the relay holds it back).
void slow_redis_rows(const std::map<std::string, std::string>& env, const std::string& dir,
                     const std::vector<std::string>& tokens, double seconds) {
    SlowRedisNode node3;
    // Everyone signs in at full speed (a sign-in still waits for Redis), then Redis slows down.
    if (!node3.start(env, dir, std::chrono::milliseconds(0))) {
        std::fprintf(stderr, "the node behind the slow Redis did not start:\n%s\n", read_whole_file(node3.data + "/server.log").c_str());
        return;
    }
    Load load(tokens, {node3.relay_port}, false);
    if (!load.ok()) return;
    LineSocket flooder;
    if (!flooder.sign_in(node3.relay_port, "c" + std::to_string(CLIENTS), tokens[CLIENTS])) return;
    node3.proxy->set_delay(std::chrono::milliseconds(50));
    auto row = [&](const char* run, const Figures& f) {
        std::printf("%-44s %-20s %9.0f %9.3f %9.3f %9.3f %6.2f\n", "one node, Redis answers 50 ms late", run,
                    f.lines_per_second, f.p50_ms, f.p99_ms, f.max_ms, load_average());
        std::fflush(stdout);
    };
    row("paced 10,000/s", load.paced(PACED_RATE, seconds));
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread writer([&] {
        for (long i = 0; !stop && flooder.send_line("TO:nobody" + std::to_string(i) + "|" + sealed_like("x")); ++i) {
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Figures others = load.paced(PACED_RATE, seconds);
    stop = true;
    ::shutdown(flooder.fd, SHUT_RDWR);
    writer.join();
    row("paced, + unknown names", others);
    std::printf("(the writer to unknown names put %ld lines into its socket in %.0f s; each new name waits for Redis)\n", sent.load(),
                seconds);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    std::string only = argc > 2 ? argv[2] : "", way = argc > 3 ? argv[3] : "";
    if (sodium_init() < 0) return 1;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    char tmpl[] = "/tmp/brindle-cluster-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl, dir = root + "/cluster";
    chmod(root.c_str(), 0711);
    // BRINDLE_SERVER picks another build's server (to compare two builds on the same machine state).
    const char* other_server = std::getenv("BRINDLE_SERVER");
    std::string server = other_server && *other_server ? other_server : BRINDLE_BINARY_DIR "/brindlewhisper-server";
    std::string start = "BRINDLE_SERVER=" + server + " " BRINDLE_SOURCE_DIR "/scripts/cluster start " + dir + " >" + root +
                        "/start.log 2>&1";
    if (std::system(start.c_str()) != 0) {
        std::fprintf(stderr, "scripts/cluster start failed:\n%s\n", read_whole_file(root + "/start.log").c_str());
        return 1;
    }
    auto env = read_env(dir + "/cluster.env");
    const int node1 = std::atoi(env["NODE1_RELAY_PORT"].c_str()), node2 = std::atoi(env["NODE2_RELAY_PORT"].c_str());
    const int own1 = std::atoi(env["NODE1_OWN_RELAY_PORT"].c_str()), own2 = std::atoi(env["NODE2_OWN_RELAY_PORT"].c_str());
    std::vector<std::string> tokens;
    try {
        tokens = make_accounts(env, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "accounts: %s\n", e.what());
    }

    std::printf("%d clients in pairs, %zu-byte lines, %.0f s per run\n\n", CLIENTS, LINE_BYTES, seconds);
    std::printf("%-44s %-20s %9s %9s %9s %9s %6s %12s %9s %9s\n", "layout", "run", "lines/s", "p50 ms", "p99 ms", "max ms",
                "load", "CPU ms/1000", "of Redis", "PUB/line");
    pid_t redis = std::atoi(read_whole_file(dir + "/redis/redis.pid").c_str());
    std::vector<pid_t> servers = {std::atoi(env["NODE1_PID"].c_str()), std::atoi(env["NODE2_PID"].c_str()), redis};
    std::printf("(node pids %d %d, Redis pid %d)\n", servers[0], servers[1], redis);
    std::fflush(stdout);
    auto cpu_used = [&] {
        double total = 0;
        for (pid_t p : servers)
            if (p > 0) total += cpu_seconds(p);
        return total;
    };
    struct Layout {
        const char* name;
        const char* key;
        const char* way;
        std::vector<int> ports;
    };
    const Layout layouts[] = {{"one node, direct", "one", "direct", {own1}},
                              {"two nodes (every line crosses), direct", "two", "direct", {own1, own2}},
                              {"one node, via HAProxy", "one", "haproxy", {node1}},
                              {"two nodes (every line crosses), via HAProxy", "two", "haproxy", {node1, node2}}};
    std::map<std::string, std::vector<double>> paced_p99;  // way -> p99 of one node, then of two
    for (const auto& layout : layouts) {
        if (tokens.empty()) break;
        if ((!only.empty() && only != layout.key) || (!way.empty() && way != layout.way)) continue;
        Load load(tokens, layout.ports, std::string(layout.way) == "direct");
        if (!load.ok()) continue;
        double cpu_before = cpu_used(), redis_before = redis > 0 ? cpu_seconds(redis) : 0;
        long long publishes_before = redis_publishes(env["REDIS_PORT"]);
        Figures paced = load.paced(PACED_RATE, seconds);
        double thousands = std::max(1.0, paced.lines_per_second * seconds / 1000);
        double cpu_ms = (cpu_used() - cpu_before) * 1e3 / thousands;
        double redis_ms = redis > 0 ? (cpu_seconds(redis) - redis_before) * 1e3 / thousands : 0;
        double per_line = static_cast<double>(redis_publishes(env["REDIS_PORT"]) - publishes_before) / (thousands * 1000);
        std::printf("%-44s %-20s %9.0f %9.3f %9.3f %9.3f %6.2f %12.1f %9.1f %9.3f\n", layout.name, "paced 10,000/s",
                    paced.lines_per_second, paced.p50_ms, paced.p99_ms, paced.max_ms, load_average(), cpu_ms, redis_ms,
                    per_line);
        std::fflush(stdout);
        paced_p99[layout.way].push_back(paced.p99_ms);
        Figures most = load.closed_loop(seconds);
        std::printf("%-44s %-20s %9.0f %9.3f %9.3f %9.3f %6.2f\n", layout.name, "closed loop, 8 each", most.lines_per_second,
                    most.p50_ms, most.p99_ms, most.max_ms, load_average());
        std::fflush(stdout);
    }
    if (!tokens.empty() && (only.empty() || only == "slow")) slow_redis_rows(env, dir, tokens, seconds);
    std::printf("\n");
    for (const auto& [how, p99] : paced_p99)
        if (p99.size() == 2)
            std::printf("the cross-node path adds %.3f ms to p99 at 10,000 lines/s, clients %s (%ld cores)\n",
                        p99[1] - p99[0], how == "direct" ? "straight to the nodes" : "through HAProxy",
                        sysconf(_SC_NPROCESSORS_ONLN));
    std::string stop = BRINDLE_SOURCE_DIR "/scripts/cluster stop " + dir + " >/dev/null 2>&1";
    if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "scripts/cluster stop failed\n");
    std::filesystem::remove_all(root);
    return 0;
}
