// bench/web_load.cpp — load tool for the web service: HTTPS requests per second over keep-alive.
//
// Starts a local brindlewhisper-server, makes one account and fills the "general" room with 100
// messages, then runs C client threads, each with its own keep-alive TLS connection, for a few
// seconds per row: log-in (bounded by Argon2id: 19 MiB and two passes, at most 4 at once), chat-room
// fetch of 100 messages, and get_contacts. Prints requests/s and p50/p95/p99 latency; asserts nothing.
// The goals it shows: log-in p95 under 1.5 s with 20 at once; room fetch at least 10,000 requests/s
// over 50 keep-alive connections (the load runs in this process, on the same cores as the server).
// Last, a flood of wrong passwords from 250 addresses (127.0.x.y) at full speed, at that account and then at
// many, and the owner's log-ins while it runs (from an address it logged in from before, and from a new
// one): prints the log-ins' times and the flooders' answers.
// Run from the build folder: ./bench_web_load [seconds per row]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "tests/integration/raw_https_client.h"
#include "tests/integration/server_fixture.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string PASSWORD = "bench password";

struct Row {
    double requests_per_second = 0, p50_ms = 0, p95_ms = 0, p99_ms = 0;
    long failures = 0;
};

// `connections` threads, each with one keep-alive client, send the same request for `seconds`.
Row hammer(const TestServer& server, int connections, double seconds, const std::string& path,
           const std::string& body, const std::string& token) {
    std::mutex merge_mutex;
    std::vector<double> all_ms;
    std::atomic<long> failures{0};
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&] {
            httplib::SSLClient client("localhost", server.https_port);
            client.set_ca_cert_path(server.ca_file.c_str());
            client.enable_server_certificate_verification(true);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            client.set_read_timeout(30);
            httplib::Headers headers;
            if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
            std::vector<double> ms;
            while (Clock::now() < end) {
                auto start = Clock::now();
                auto res = body.empty() ? client.Get(path.c_str(), headers)
                                        : client.Post(path.c_str(), headers, body, "application/json");
                if (!res || res->status != 200) ++failures;
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            std::lock_guard<std::mutex> lock(merge_mutex);
            all_ms.insert(all_ms.end(), ms.begin(), ms.end());
        });
    }
    for (auto& t : threads) t.join();
    Row row;
    row.failures = failures;
    row.requests_per_second = static_cast<double>(all_ms.size()) / seconds;
    if (!all_ms.empty()) {
        std::sort(all_ms.begin(), all_ms.end());
        row.p50_ms = all_ms[all_ms.size() / 2];
        row.p95_ms = all_ms[all_ms.size() * 95 / 100];
        row.p99_ms = all_ms[all_ms.size() * 99 / 100];
    }
    return row;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

// 250 addresses guess at `name` (or, with many_accounts, at a new name each guess) for `seconds` (fresh
// TLS connection per guess, 50 at a time) while the owner logs in five times from an address that logged
// in to the account before the flood, then five times from a brand-new address. Prints the owner's times
// and the flood's answers.
void flood_and_log_in(const TestServer& server, const std::string& name, const std::string& password, double seconds,
                      bool many_accounts) {
    const std::string body = json{{"username", name}, {"password", password}}.dump();
    const std::string known = many_accounts ? "127.0.3.2" : "127.0.3.1", fresh = many_accounts ? "127.0.3.4" : "127.0.3.3";
    status_of(raw_exchange(known, server.https_port, "POST", "/private/login.php", body));
    std::mutex m;
    std::map<int, long> codes;  // status -> answers (0: no answer)
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 50; ++t)
        flooders.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const std::string target = many_accounts ? "someone_" + std::to_string(t) + "_" + std::to_string(i) : name;
                const std::string guess = json{{"username", target}, {"password", "wrong " + std::to_string(i)}}.dump();
                int status = status_of(raw_exchange(source_address(t * 5 + i % 5), server.https_port, "POST",
                                                    "/private/login.php", guess, 10000));
                std::lock_guard<std::mutex> lock(m);
                ++codes[status];
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 500)));
    std::vector<std::pair<double, int>> owner[2];  // [0] known address, [1] brand-new one: (ms, status)
    for (int from = 0; from < 2; ++from)
        for (int i = 0; i < 5; ++i) {
            auto start = Clock::now();
            int status = status_of(raw_exchange(from == 0 ? known : fresh, server.https_port, "POST", "/private/login.php", body));
            owner[from].emplace_back(ms_since(start), status);
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 500)));
    stop = true;
    for (auto& t : flooders) t.join();
    std::printf("\nlog-in under a flood of wrong passwords at %s from 250 addresses (%.1f s):\n",
                many_accounts ? "many accounts" : "the same account", seconds);
    for (int from = 0; from < 2; ++from) {
        std::printf("  owner's log-ins from %s:", from == 0 ? "an address it logged in from before" : "a brand-new address");
        for (const auto& [ms, status] : owner[from]) std::printf(" %.0f ms (%d)", ms, status);
        std::printf("\n");
    }
    std::printf("  flooders' answers:");
    for (const auto& [status, count] : codes) std::printf(" %d x%ld", status, count);
    std::printf("\n");
}

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    TestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    if (signup(server, "bench_user", PASSWORD).status != 200) return 1;
    std::string token = login(server, "bench_user", PASSWORD);
    if (token.empty()) return 1;
    {
        httplib::SSLClient client("localhost", server.https_port);
        client.set_ca_cert_path(server.ca_file.c_str());
        client.set_keep_alive(true);
        httplib::Headers headers{{"Authorization", "Bearer " + token}};
        // Posting is limited per user (a burst, then a few a second): wait as the answer says.
        for (int i = 0; i < 100;) {
            auto res = client.Post("/private/chatroom_send.php", headers,
                                   json{{"message", "message number " + std::to_string(i) + std::string(60, '.')},
                                        {"room", "general"}}.dump(),
                                   "application/json");
            if (res && res->status == 429)
                std::this_thread::sleep_for(std::chrono::seconds(std::max(1, std::atoi(res->get_header_value("Retry-After").c_str()))));
            else ++i;
        }
    }
    const std::string login_body = json{{"username", "bench_user"}, {"password", PASSWORD}}.dump();
    struct Plan { const char* name; std::string path, body, token; int connections; };
    const Plan plans[] = {
        {"login", "/private/login.php", login_body, "", 4},
        {"login", "/private/login.php", login_body, "", 20},
        {"chatroom_fetch (100 msgs)", "/private/chatroom_fetch.php?room=general", "", token, 1},
        {"chatroom_fetch (100 msgs)", "/private/chatroom_fetch.php?room=general", "", token, 8},
        {"chatroom_fetch (100 msgs)", "/private/chatroom_fetch.php?room=general", "", token, 50},
        {"get_contacts", "/private/get_contacts.php", "", token, 8},
    };
    std::printf("web service over HTTPS keep-alive, %.1f s per row (event-driven front; at most 50 connections, under the 64 per address); load average %s\n\n", seconds,
                load_average().c_str());
    std::printf("%-28s %6s %12s %10s %10s %10s %9s\n", "request", "conns", "requests/s", "p50 ms", "p95 ms", "p99 ms",
                "failures");
    for (const auto& p : plans) {
        Row r = hammer(server, p.connections, seconds, p.path, p.body, p.token);
        std::printf("%-28s %6d %12.0f %10.2f %10.2f %10.2f %9ld\n", p.name, p.connections, r.requests_per_second,
                    r.p50_ms, r.p95_ms, r.p99_ms, r.failures);
        std::fflush(stdout);
    }
    std::printf("\nreference (issue): cpp-httplib defaults ~220 requests/s at 44 ms; tuned ~30,000 requests/s at ~1 ms.\n");
    flood_and_log_in(server, "bench_user", PASSWORD, std::max(4.0, seconds), false);
    flood_and_log_in(server, "bench_user", PASSWORD, std::max(4.0, seconds), true);
    return 0;
}
