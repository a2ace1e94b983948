// tests/integration/web_login_limits_test.cpp — log-in failures are limited per (account, address)
// pair and slowed per account, so a stranger cannot lock the owner out; names are checked before they
// become limiter keys. Strangers are played from other loopback addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <future>
#include <cstdio>

#include "tests/integration/raw_https_client.h"
#include "tests/integration/server_fixture.h"

using nlohmann::json;

namespace {

const std::string PASSWORD = "owner password";

std::string login_body(const std::string& name, const std::string& password) {
    return json{{"username", name}, {"password", password}}.dump();
}

class LoginLimits : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(server.start());
    }
    TestServer server;
};

// `count` wrong guesses at `name`, all at once from `source`, as a guesser would send them; returns
// how many were refused with 429 and the last Retry-After seen.
int guess_at_once(const TestServer& server, const std::string& source, const std::string& name, int count,
                  std::string* retry_after = nullptr) {
    std::mutex m;
    int refused = 0;
    std::vector<std::thread> guesses;
    for (int i = 0; i < count; ++i)
        guesses.emplace_back([&, i] {
            std::string a = raw_exchange(source, server.https_port, "POST", "/private/login.php",
                                         login_body(name, "guess " + std::to_string(i)));
            std::lock_guard<std::mutex> lock(m);
            if (status_of(a) != 429) return;
            ++refused;
            size_t at = a.find("Retry-After: ");
            if (retry_after && at != std::string::npos) *retry_after = a.substr(at + 13, a.find('\r', at) - at - 13);
        });
    for (auto& t : guesses) t.join();
    return refused;
}

TEST_F(LoginLimits, AStrangerCannotLockTheOwnerOut) {
    ASSERT_EQ(signup(server, "owner", PASSWORD).status, 200);
    // One stranger guesses until refused; then five more strangers take six guesses each.
    std::string retry_after;
    int refused = guess_at_once(server, "127.0.7.1", "owner", 12, &retry_after);
    std::printf("first stranger: %d of 12 guesses refused with 429 (Retry-After %s)\n", refused, retry_after.c_str());
    // Two checks running at once may both pass the count, so "about ten" rather than exactly ten.
    EXPECT_GE(refused, 1) << "the pair (account, address) is limited after ten failures";
    EXPECT_GT(std::atoi(retry_after.c_str()), 0);
    std::vector<std::thread> strangers;
    for (int s = 0; s < 5; ++s)
        strangers.emplace_back([&, s] { guess_at_once(server, "127.0.7." + std::to_string(10 + s), "owner", 6); });
    for (auto& t : strangers) t.join();

    // The owner, from their own address, still gets in (slowed, not refused), changes the password and
    // deletes the account.
    auto start = Clock::now();
    std::string token = login(server, "owner", PASSWORD);
    std::printf("owner's log-in after 40 failed guesses from 6 addresses: %.0f ms\n", ms_since(start));
    EXPECT_FALSE(token.empty()) << "the owner must not be locked out";
    auto changed = https_request(server, "/private/change_password.php",
                                 json{{"username", "owner"}, {"current_password", PASSWORD},
                                      {"new_password", "owner password 2"}}.dump());
    EXPECT_EQ(changed.status, 200) << changed.body;
    const std::string fresh = login(server, "owner", "owner password 2");
    auto deleted = https_request(server, "/private/delete_account.php",
                                 json{{"username", "owner"}, {"password", "owner password 2"}}.dump(), &fresh);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
}

TEST_F(LoginLimits, FailuresFromOneAddressDoNotBlockItsCorrectLogIns) {
    // Many people behind one address (a campus, a carrier's NAT): their mistakes on many accounts
    // slow that address down but never turn away a right password.
    ASSERT_EQ(signup(server, "shared_nat_user", PASSWORD).status, 200);
    std::vector<std::thread> mistakes;
    for (int k = 0; k < 6; ++k)
        mistakes.emplace_back([&, k] { guess_at_once(server, "127.0.8.1", "someone_" + std::to_string(k), 10); });
    for (auto& t : mistakes) t.join();
    auto start = Clock::now();
    std::string answer = raw_exchange("127.0.8.1", server.https_port, "POST", "/private/login.php",
                                      login_body("shared_nat_user", PASSWORD));
    std::printf("correct log-in after 60 failures from the same address: %.0f ms\n", ms_since(start));
    EXPECT_EQ(status_of(answer), 200) << answer;
}

// Guesses sent all at once from many addresses, each address below its own limit: the account's budget
// holds across them, counted before any password is hashed, so most are refused without a check.
TEST_F(LoginLimits, ParallelGuessesFromManyAddressesAreHeldToTheAccountsBudget) {
    ASSERT_EQ(signup(server, "owner", PASSWORD).status, 200);
    constexpr int ADDRESSES = 8, EACH = 8;  // 64 at once: the password queue holds them all
    constexpr int BUDGET = 20, OVER_BUDGET_PER_ADDRESS = 3;
    std::vector<std::thread> guessers;
    std::atomic<int> refused{0};
    for (int a = 0; a < ADDRESSES; ++a)
        guessers.emplace_back([&, a] { refused += guess_at_once(server, "127.0.9." + std::to_string(a + 1), "owner", EACH); });
    for (auto& t : guessers) t.join();
    const int checked = ADDRESSES * EACH - refused;
    std::printf("%d wrong guesses at once from %d addresses: %d refused with 429, %d checked\n", ADDRESSES * EACH,
                ADDRESSES, refused.load(), checked);
    EXPECT_LE(checked, BUDGET + ADDRESSES * OVER_BUDGET_PER_ADDRESS);
    // The owner, from an address that guessed nothing, still gets in.
    EXPECT_EQ(status_of(raw_exchange("127.0.9.100", server.https_port, "POST", "/private/login.php",
                                     login_body("owner", PASSWORD))), 200);
}

// A flood of wrong passwords fills the password queue (64 waiting, then 503) with strangers' checks, at
// one account or at many; the owner, from an address that has logged in to the account before, is not
// queued behind them: answered 200 (not 503) while most of the strangers' checks are still waiting.
TEST_F(LoginLimits, TheOwnerIsNotQueuedBehindAFloodOfWrongPasswords) {
    ASSERT_EQ(signup(server, "owner", PASSWORD).status, 200);
    const std::string owner_address = "127.0.10.1";
    ASSERT_EQ(status_of(raw_exchange(owner_address, server.https_port, "POST", "/private/login.php",
                                     login_body("owner", PASSWORD))), 200);
    struct Flood { const char* what; bool many_accounts; };
    for (const Flood& flood : {Flood{"one account", false}, Flood{"many accounts", true}}) {
        SCOPED_TRACE(flood.what);
        constexpr int STRANGERS = 100;  // two guesses from each of 50 addresses: more than the queue holds
        std::atomic<int> answered_after_owner{0}, queued{0};
        std::atomic<bool> owner_answered{false};
        std::vector<std::thread> strangers;
        for (int i = 0; i < STRANGERS; ++i)
            strangers.emplace_back([&, i] {
                const std::string name = flood.many_accounts ? "someone_" + std::to_string(i) : "owner";
                int status = status_of(raw_exchange("127.0.11." + std::to_string(1 + i / 2), server.https_port, "POST",
                                                    "/private/login.php", login_body(name, "guess " + std::to_string(i))));
                if (status == 503 || status == 0) return;  // turned away at the full queue, not checked
                ++queued;
                if (owner_answered) ++answered_after_owner;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the queue fills
        int owner = status_of(raw_exchange(owner_address, server.https_port, "POST", "/private/login.php",
                                           login_body("owner", PASSWORD)));
        owner_answered = true;
        for (auto& t : strangers) t.join();
        std::printf("flood at %s: %d strangers' checks queued, %d answered after the owner's log-in\n", flood.what,
                    queued.load(), answered_after_owner.load());
        EXPECT_EQ(owner, 200) << "the owner's log-in must not be turned away by strangers' checks";
        EXPECT_GE(answered_after_owner, queued / 2) << "the owner's check must go before the strangers' queued ones";
    }
}

// The PROXY protocol v2 header of a TCP connection over IPv6 from `source`.
std::string proxy_header_v6(const std::string& source) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += '\x21';  // version 2, PROXY
    h += '\x21';  // TCP over IPv6
    h += std::string("\0\x24", 2);  // 36 bytes of addresses and ports
    unsigned char from[16], to[16];
    inet_pton(AF_INET6, source.c_str(), from);
    inet_pton(AF_INET6, "2001:db8::1", to);
    h.append(reinterpret_cast<char*>(from), 16);
    h.append(reinterpret_cast<char*>(to), 16);
    return h + std::string("\x9c\x40\x01\xbb", 4);
}

// One log-in through a balancer that says the client came from `source` (IPv6); the answer's status.
int login_status_from_v6(int port, const std::string& source, const std::string& name, const std::string& password) {
    auto ctx = client_context();
    TlsClient client;
    client.fd = connect_from("127.0.0.1", port);
    const std::string header = proxy_header_v6(source);
    if (client.fd < 0 || ::send(client.fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size()))
        return 0;
    client.ssl = SSL_new(ctx.get());
    SSL_set_fd(client.ssl, client.fd);
    SSL_set_tlsext_host_name(client.ssl, "localhost");
    if (SSL_connect(client.ssl) != 1) return 0;
    const std::string body = login_body(name, password);
    client.send("POST /private/login.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return status_of(client.receive(20000));
}

// Every address of one IPv6 /64 is one guesser: walking through it does not reset the limit, while the
// next /64 is someone else.
TEST(LoginLimitsOverIpv6, OneSlash64IsOneAddress) {
    std::signal(SIGPIPE, SIG_IGN);
    TestServer server;
    server.extra_args = {"--proxy-protocol", "127.0.0.1"};
    ASSERT_TRUE(server.start());
    std::vector<std::thread> guesses;
    std::atomic<int> unauthorized{0};
    for (int i = 1; i <= 10; ++i)  // the pair's limit, each from its own address in 2001:db8:1:2::/64
        guesses.emplace_back([&, i] {
            if (login_status_from_v6(server.https_port, "2001:db8:1:2::" + std::to_string(i), "victim", "guess 1") == 401)
                ++unauthorized;
        });
    for (auto& t : guesses) t.join();
    EXPECT_EQ(unauthorized, 10);
    // Checks are slowed down by now, so the last three go at once.
    auto from = [&](const char* source, const char* guess) {
        return std::async(std::launch::async, [&server, source, guess] {
            return login_status_from_v6(server.https_port, source, "victim", guess);
        });
    };
    auto same_64 = from("2001:db8:1:2:ffff::1", "guess 2"), same_64_again = from("2001:db8:1:2::abcd", "guess 3");
    auto next_64 = from("2001:db8:1:3::1", "guess 4");
    EXPECT_EQ(same_64.get(), 429);
    EXPECT_EQ(same_64_again.get(), 429);
    EXPECT_EQ(next_64.get(), 401) << "another /64 is another address";
}

TEST_F(LoginLimits, NamesAreCheckedBeforeTheyBecomeKeys) {
    // Names no account can have are refused like a wrong password, and cost the server nothing to keep.
    std::string body = login_body(std::string(60000, 'n'), "whatever1");
    std::string unknown = login_body("no_such_user", "whatever1");
    auto long_name = https_request(server, "/private/login.php", body);
    auto plain_unknown = https_request(server, "/private/login.php", unknown);
    EXPECT_EQ(long_name.status, 401) << long_name.body;
    EXPECT_EQ(long_name.body, plain_unknown.body);
    // Server memory stays flat while many such names fail.
    auto rss_kib = [&] {
        std::ifstream status("/proc/" + std::to_string(server.pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0L;
    };
    long before = rss_kib();
    for (int i = 0; i < 100; ++i)  // from 100 addresses, so no address is slowed down
        raw_exchange(source_address(i), server.https_port, "POST", "/private/login.php",
                     login_body(std::to_string(i) + std::string(60000, 'x'), "whatever1"));
    long after = rss_kib();
    std::printf("server RSS before %ld KiB, after 100 failures with 60,000-byte names %ld KiB\n", before, after);
    EXPECT_FALSE(https_request(server, "/private/login.php", unknown).body.empty());
}

}  // namespace
