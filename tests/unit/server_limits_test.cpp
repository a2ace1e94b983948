// tests/unit/server_limits_test.cpp — the web service's bounds without a network: limiter memory and
// arithmetic (clock passed in), room history pruning, the fetch answer's size cap, post text rules.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/accounts.h"
#include "server/storage.h"
#include "server/web.h"

using namespace brindle::server;

namespace {

using std::chrono::seconds;
const auto T0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);

TEST(ServerLimits, FailureLimiterRefusesAfterMaxThenForgetsAfterTheWindow) {
    FailureLimiter limiter{3, seconds(60)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter_retry_after(limiter, "k", T0 + seconds(i)), 0) << i;
        limiter_record(limiter, "k", T0 + seconds(i));
    }
    EXPECT_EQ(limiter_retry_after(limiter, "k", T0 + seconds(10)), 50);
    EXPECT_EQ(limiter_retry_after(limiter, "other", T0 + seconds(10)), 0);
    EXPECT_EQ(limiter_retry_after(limiter, "k", T0 + seconds(60)), 0) << "the window has passed";
    EXPECT_EQ(limiter_count(limiter, "k", T0 + seconds(61)), 0);
}

// Taking counts the event before the caller's work, and says whether it was still within the limit.
TEST(ServerLimits, TakingCountsFirstAndSaysWhetherWithinTheLimit) {
    FailureLimiter limiter{2, seconds(60)};
    EXPECT_TRUE(limiter_take(limiter, "k", T0));
    EXPECT_TRUE(limiter_take(limiter, "k", T0));
    EXPECT_FALSE(limiter_take(limiter, "k", T0)) << "the third of two";
    EXPECT_EQ(limiter_count(limiter, "k", T0), 3);
    EXPECT_TRUE(limiter_take(limiter, "k", T0 + seconds(60))) << "a new window";
}

// Limits count an IPv4 address whole and an IPv6 address by its /64, whichever way it is written.
TEST(ServerLimits, AddressBucketsAreIpv4AddressesAndIpv6Slash64s) {
    const struct {
        const char* address;
        const char* bucket;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:0000:0000:0000:0009", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(address_bucket(c.address), c.bucket) << c.address;
}

TEST(ServerLimits, LimitersHoldAtMostTheirKeyBudget) {
    FailureLimiter failures{10, seconds(900)};
    failures.max_keys = 100;
    RateLimiter posts{10, 2};
    posts.max_keys = 100;
    for (int i = 0; i < 5000; ++i) {
        limiter_record(failures, "name_" + std::to_string(i), T0 + seconds(i % 5));
        rate_take(posts, i, T0);
    }
    EXPECT_LE(limiter_size(failures), 100u);
    EXPECT_LE(posts.buckets.size(), 100u);
    // Counts saturate, so a key hammered forever stays one small entry.
    for (int i = 0; i < 100000; ++i) limiter_record(failures, "hammered", T0);
    EXPECT_LE(limiter_count(failures, "hammered", T0), 40);
}

TEST(ServerLimits, PostingBurstThenAFewASecond) {
    RateLimiter posts{10, 2};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rate_take(posts, 7, T0), 0) << i;
    EXPECT_EQ(rate_take(posts, 7, T0), 1) << "the eleventh waits a second (half a token short)";
    EXPECT_EQ(rate_take(posts, 8, T0), 0) << "per user";
    EXPECT_EQ(rate_take(posts, 7, T0 + std::chrono::milliseconds(500)), 0) << "one token back after 0.5 s";
    EXPECT_GT(rate_take(posts, 7, T0 + std::chrono::milliseconds(500)), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rate_take(posts, 7, T0 + seconds(60)), 0) << "refilled to the burst, no more";
    EXPECT_GT(rate_take(posts, 7, T0 + seconds(60)), 0);
}

TEST(ServerLimits, GrowingDelay) {
    struct Case { int failures; int64_t ms; };
    const Case cases[] = {{0, 0}, {5, 0}, {6, 250}, {7, 500}, {9, 2000}, {10, 4000}, {11, 4000}, {1000, 4000}};
    for (const auto& c : cases) EXPECT_EQ(growing_delay_ms(c.failures, 5, 4000), c.ms) << c.failures;
}

TEST(ServerLimits, RoomsKeepTheirNewestPostsOnly) {
    std::string path = std::filesystem::temp_directory_path() / ("brindle-rooms-" + std::to_string(getpid()) + ".db");
    std::filesystem::remove(path);
    std::string error;
    auto db = db_open_connection(path, error);
    ASSERT_TRUE(db) << error;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(db_add_room_message(*db, "tech", "u", "t" + std::to_string(i), "ts", 5, error));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_add_room_message(*db, "market", "u", "m" + std::to_string(i), "ts", 5, error));
    std::vector<RoomMessage> tech, market;
    ASSERT_TRUE(db_fetch_room(*db, "tech", 100, tech, error));
    ASSERT_TRUE(db_fetch_room(*db, "market", 100, market, error));
    ASSERT_EQ(tech.size(), 5u);
    EXPECT_EQ(tech.front().message, "t3");
    EXPECT_EQ(tech.back().message, "t7");
    EXPECT_EQ(market.size(), 3u) << "pruning one room leaves the others alone";
    db.reset();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
}

TEST(ServerLimits, FetchAnswerKeepsTheNewestThatFit) {
    auto answer_of = [](const std::vector<RoomMessage>& list, size_t max) {
        return nlohmann::json::parse(room_fetch_answer(list, max));
    };
    EXPECT_EQ(room_fetch_answer({}, ROOM_ANSWER_MAX), "[]");
    std::vector<RoomMessage> small = {{"a", "one", "t1"}, {"b", "two", "t2"}};
    auto j = answer_of(small, ROOM_ANSWER_MAX);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["message"], "one");
    EXPECT_EQ(j[1]["username"], "b");
    // The worst stored case: a hundred posts of 2000 characters that each escape to two or six bytes.
    for (const std::string fill : {std::string(2000, '"'), std::string(2000, '\x01')}) {
        std::vector<RoomMessage> big;
        for (int i = 0; i < 100; ++i) big.push_back({"user", std::to_string(i) + fill, "ts"});
        std::string text = room_fetch_answer(big, ROOM_ANSWER_MAX);
        EXPECT_LE(text.size(), ROOM_ANSWER_MAX);
        auto list = nlohmann::json::parse(text);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back()["message"], "99" + fill) << "the newest is always kept";
        EXPECT_LT(list.size(), 100u);
    }
}

// In a cluster room answers are cached in Redis; one is served only when a node could have made it.
TEST(ServerLimits, CachedRoomAnswersAreServedOnlyWhenANodeCouldHaveMadeThem) {
    std::vector<RoomMessage> posts = {{"alice", "hello \"there\"", "2026-12-13 20:00:00"},
                                      {"\xC3\x89lodie", "caf\xC3\xA9", "2026-12-13 20:00:01"}};
    EXPECT_TRUE(room_answer_acceptable(room_fetch_answer(posts, ROOM_ANSWER_MAX)));
    EXPECT_TRUE(room_answer_acceptable("[]"));
    std::vector<RoomMessage> many(ROOM_FETCH_LIMIT, RoomMessage{"bob", "x", "2026-12-13 20:00:00"});
    EXPECT_TRUE(room_answer_acceptable(room_fetch_answer(many, ROOM_ANSWER_MAX)));
    const std::string good_item = R"({"message":"m","timestamp":"2026-12-13 20:00:00","username":"bob"})";
    std::string too_many = "[";
    for (int i = 0; i <= ROOM_FETCH_LIMIT; ++i) too_many += (i ? "," : "") + good_item;
    too_many += "]";
    const std::pair<const char*, std::string> forged[] = {
        {"not JSON", "<html>"},
        {"an object", R"({"username":"bob"})"},
        {"more posts than a fetch answers", too_many},
        {"a control character", R"([{"message":"[2J","timestamp":"2026-12-13 20:00:00","username":"bob"}])"},
        {"a member more", R"([{"message":"m","role":"op","timestamp":"2026-12-13 20:00:00","username":"bob"}])"},
        {"a member missing", R"([{"message":"m","username":"bob"}])"},
        {"a number for a text", R"([{"message":1,"timestamp":"2026-12-13 20:00:00","username":"bob"}])"},
        {"a name no account has", R"([{"message":"m","timestamp":"2026-12-13 20:00:00","username":"a|b"}])"},
        {"an empty post", R"([{"message":"","timestamp":"2026-12-13 20:00:00","username":"bob"}])"},
        {"a post too long", "[{\"message\":\"" + std::string(2001, 'x') + R"(","timestamp":"2026-12-13 20:00:00","username":"bob"}])"},
        {"a time of another form", R"([{"message":"m","timestamp":"2026-12-13T20:00:00","username":"bob"}])"},
        {"larger than any answer", "[" + std::string(ROOM_ANSWER_MAX, ' ') + "]"},
    };
    for (const auto& [what, body] : forged) EXPECT_FALSE(room_answer_acceptable(body)) << what;
}

TEST(ServerLimits, RoomPostTextRules) {
    struct Case { std::string text; bool ok; };
    const Case cases[] = {
        {"plain text", true},  {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", true}, {"quote \" and \\", true},
        {"tab\there", false},  {"new\nline", false}, {"bell\x07", false}, {"del\x7F", false},
        {"c1 \xC2\x85", false}, {"nbsp \xC2\xA0 ok", true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_room_message(c.text), c.ok) << c.text;
}

}  // namespace
