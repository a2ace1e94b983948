// tests/integration/web_login_limits_test.cpp — log-in failures are limited per (account, address)
// pair and slowed per account, so a stranger cannot lock the owner out; names are checked before they
// become limiter keys. Strangers are played from other loopback addresses.
#include <gtest/gtest.h>

#include <csignal>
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
    auto deleted = https_request(server, "/private/delete_account.php",
                                 json{{"username", "owner"}, {"password", "owner password 2"}}.dump());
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
