// tests/unit/relay_link_logic_test.cpp — the relay link of a logged-in user without a relay: the back-off
// schedule, when an attempt starts, what ends the retries, what the lobby says, and the program's link
// driven by a fake launcher (log-in, drops, Connect, log-out, a late attempt of the last user).
#include "app/relay_link_logic.h"
#include "app/texts.h"
#include "protocol/texts.h"
#include "relay/texts.h"
#include "store/texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/chat_logic.h"
#include "app/lobby_logic.h"
#include "app/shell.h"
#include "screens_test_support.h"
#include "storage/settings.h"
#include "web/account_api.h"

namespace {

std::string notice(const char* text) { return texts::store::system_line(text); }

// [SECTION] Decisions

TEST(RelayLinkDecisions, BackOffDoublesFromOneSecondUpToThirty) {
    const std::pair<int, double> cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {100, 30}};
    for (const auto& [failures, seconds] : cases) EXPECT_EQ(reconnect_delay(failures), seconds) << failures;
}

TEST(RelayLinkDecisions, FailuresWaitLongerEachTimeAndAStableLinkStartsAfresh) {
    LinkState s;
    double now = 100.0;
    for (double expected : {1.0, 2.0, 4.0, 8.0}) {
        ASSERT_TRUE(link_attempt_due(s, now));
        link_attempt_started(s);
        EXPECT_FALSE(link_attempt_due(s, now));  // one attempt at a time
        link_went_down(s, now);
        EXPECT_EQ(s.phase, LinkPhase::waiting);
        EXPECT_EQ(s.retry_at - now, expected);
        EXPECT_EQ(s.reason, texts::app::LINK_UNREACHABLE);
        EXPECT_FALSE(link_attempt_due(s, s.retry_at - 0.1));
        now = s.retry_at;
    }
    // A relay that takes the hello and closes at once does not reset the back-off...
    link_attempt_started(s);
    link_came_up(s, now);
    link_went_down(s, now + 1.0);
    EXPECT_EQ(s.failures, 5);
    EXPECT_EQ(s.retry_at - (now + 1.0), 16.0);
    EXPECT_EQ(s.reason, texts::app::LINK_LOST);
    // ...a link that held does.
    now = s.retry_at;
    link_attempt_started(s);
    link_came_up(s, now);
    EXPECT_EQ(s.phase, LinkPhase::up);
    EXPECT_TRUE(s.reason.empty());
    link_went_down(s, now + LINK_STABLE_SECONDS);
    EXPECT_EQ(s.failures, 1);
    EXPECT_EQ(s.retry_at - (now + LINK_STABLE_SECONDS), 1.0);
}

TEST(RelayLinkDecisions, PartingNoticesGiveTheReasonAndRefusalsStopTheRetries) {
    struct Case {
        const char* text;
        LinkPhase after;
    } cases[] = {
        {texts::protocol::AUTHENTICATION_FAILED, LinkPhase::stopped},
        {texts::protocol::SIGNED_IN_ELSEWHERE, LinkPhase::stopped},
        {texts::protocol::EXPECTED_HELLO, LinkPhase::stopped},
        {texts::protocol::SERVER_SHUTTING_DOWN, LinkPhase::waiting},
        {texts::protocol::CLUSTER_UNREACHABLE, LinkPhase::waiting},
        {texts::protocol::NO_HELLO_IN_TIME, LinkPhase::waiting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LinkState s;
        link_attempt_started(s);
        link_came_up(s, 0.0);
        link_heard_line(s, notice(c.text));
        link_went_down(s, 1.0);
        EXPECT_EQ(s.phase, c.after);
        EXPECT_EQ(s.reason, c.text);
        EXPECT_FALSE(link_attempt_due(s, 1000.0) && c.after == LinkPhase::stopped);
    }
    // A peer's words are never taken for the relay's: they arrive as "[time] [name]: text".
    LinkState s;
    link_attempt_started(s);
    link_came_up(s, 0.0);
    link_heard_line(s, std::string("[12:00:00] [mallory]: ") + notice(texts::protocol::AUTHENTICATION_FAILED));
    link_heard_line(s, texts::relay::DISCONNECTED_FROM_RELAY);
    link_went_down(s, 1.0);
    EXPECT_EQ(s.phase, LinkPhase::waiting);
    // A refusal heard on one attempt does not stop the next one.
    link_attempt_started(s);
    EXPECT_FALSE(s.refused);
    EXPECT_TRUE(s.notice.empty());
}

TEST(RelayLinkDecisions, ConnectRetriesAtOnceAndAMissingKeyFileStops) {
    LinkState s;
    link_attempt_started(s);
    link_went_down(s, 0.0);
    link_attempt_started(s);
    link_went_down(s, 1.0);
    ASSERT_EQ(s.failures, 2);
    link_connect_now(s);
    EXPECT_TRUE(link_attempt_due(s, 1.0));
    EXPECT_EQ(s.failures, 0);

    link_attempt_started(s);
    link_connect_now(s);  // an attempt already runs: nothing changes
    EXPECT_EQ(s.phase, LinkPhase::connecting);
    link_attempt_gave_no_result(s);
    EXPECT_EQ(s.phase, LinkPhase::stopped);
    EXPECT_EQ(s.reason, texts::app::LINK_NO_KEY);
    EXPECT_FALSE(link_attempt_due(s, 1e9));
    link_connect_now(s);
    EXPECT_TRUE(link_attempt_due(s, 0.0));
    // Late news of a link already seen down changes nothing.
    link_attempt_started(s);
    link_came_up(s, 5.0);
    link_went_down(s, 6.0);
    const LinkState seen = s;
    link_went_down(s, 7.0);
    EXPECT_EQ(s.failures, seen.failures);
    EXPECT_EQ(s.retry_at, seen.retry_at);
    link_came_up(s, 7.0);
    EXPECT_EQ(s.phase, LinkPhase::waiting);
}

TEST(RelayLinkDecisions, TheLobbySaysHowTheLinkStands) {
    LinkState s;
    EXPECT_EQ(link_status_text(s, true, 0.0), texts::app::LINK_CONNECTING);
    link_attempt_started(s);
    EXPECT_EQ(link_status_text(s, true, 0.0), texts::app::LINK_CONNECTING);
    link_came_up(s, 0.0);
    EXPECT_EQ(link_status_text(s, true, 0.0), "Relay link: connected over TLS");
    EXPECT_EQ(link_status_text(s, false, 0.0), "Relay link: connected over plain TCP");
    link_heard_line(s, notice(texts::protocol::SERVER_SHUTTING_DOWN));
    link_went_down(s, 20.0);
    EXPECT_EQ(link_status_text(s, true, 20.0), "Relay link: reconnecting in 1 s (Server shutting down.)");
    s.retry_at = 24.0;
    EXPECT_EQ(link_status_text(s, true, 20.2), "Relay link: reconnecting in 4 s (Server shutting down.)");
    EXPECT_EQ(link_status_text(s, true, 30.0), "Relay link: reconnecting in 1 s (Server shutting down.)");
    link_attempt_started(s);
    link_came_up(s, 30.0);
    link_heard_line(s, notice(texts::protocol::AUTHENTICATION_FAILED));
    link_went_down(s, 31.0);
    EXPECT_EQ(link_status_text(s, true, 31.0),
              "Relay link: not connected (Authentication failed; please log in again.)");
}

// [SECTION] The program's link

struct Launches {
    struct Call {
        std::string user, token;
        unsigned epoch;
        bool quiet;
    };
    std::vector<Call> calls;
    void operator()(const std::string& u, const std::string& t, unsigned e, bool q) { calls.push_back({u, t, e, q}); }
};

class RelayLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        chat_store.reset();
        notification_state.reset();
        lobby_state.reset();
        shell_state.reset();
        relay_link_state.reset();
        std::snprintf(username, USERNAME_SIZE, "alice");
        jwt_token = "tok";
        show_crt_boot = show_sign_up = show_login = false;
    }
    void TearDown() override {
        chat_store.reset();
        notification_state.reset();
        relay_link_state.reset();
        jwt_token.clear();
        is_connected.store(false);
    }
    void tick(double now) {
        tick_relay_link(now, std::ref(launches), [this] { return connection_open; });
    }
    unsigned epoch() const { return signin_epoch.load(); }

    TempWorkingDir dir;
    Launches launches;
    bool connection_open = true;  // what the relay client says of its socket
};

TEST_F(RelayLinkTest, LogInConnectsAndADropReconnectsWithBackOffWithoutAWord) {
    show_login = true;
    tick(0.0);
    EXPECT_TRUE(launches.calls.empty());  // nobody logged in yet
    show_login = false;
    tick(0.0);
    ASSERT_EQ(launches.calls.size(), 1u);
    EXPECT_EQ(launches.calls[0].user, "alice");
    EXPECT_EQ(launches.calls[0].token, "tok");
    EXPECT_FALSE(launches.calls[0].quiet);
    tick(0.1);
    EXPECT_EQ(launches.calls.size(), 1u);  // it runs: no second one

    link_result_for(epoch())(false);
    EXPECT_FALSE(is_connected.load());
    tick(0.5);
    EXPECT_EQ(launches.calls.size(), 1u);  // waits its second
    tick(relay_link_snapshot().retry_at);
    ASSERT_EQ(launches.calls.size(), 2u);
    EXPECT_TRUE(launches.calls[1].quiet);  // retries keep the overlay quiet
    link_result_for(epoch())(true);
    EXPECT_TRUE(is_connected.load());
    EXPECT_FALSE(chat_open);  // the link alone never leaves the lobby

    // A quiet retry's progress lines stay off the overlay; the relay's own notices do not.
    link_messages_for(epoch(), true)(texts::relay::FAILED_TO_CONNECT);
    EXPECT_NE(notification(), texts::relay::FAILED_TO_CONNECT);
    link_messages_for(epoch(), true)(notice(texts::protocol::SERVER_SHUTTING_DOWN));
    EXPECT_EQ(notification(), notice(texts::protocol::SERVER_SHUTTING_DOWN));

    // The receive loop can end without a result (the relay's bare "/disconnect"): the tick sees the socket
    // gone and waits to reconnect, giving the relay's last notice as the reason.
    connection_open = false;
    tick(200.0);
    EXPECT_FALSE(is_connected.load());
    EXPECT_EQ(relay_link_snapshot().phase, LinkPhase::waiting);
    EXPECT_EQ(relay_link_snapshot().reason, texts::protocol::SERVER_SHUTTING_DOWN);
    connection_open = true;
    tick(relay_link_snapshot().retry_at);
    EXPECT_EQ(launches.calls.size(), 3u);
}

TEST_F(RelayLinkTest, ARefusedHelloStopsUntilTheUserAsksAndConnectThenTriesOnce) {
    tick(0.0);
    link_result_for(epoch())(true);
    link_messages_for(epoch(), false)(notice(texts::protocol::AUTHENTICATION_FAILED));
    link_result_for(epoch())(false);
    for (double t : {1.0, 10.0, 100.0}) tick(t);
    EXPECT_EQ(launches.calls.size(), 1u);
    EXPECT_EQ(relay_link_snapshot().phase, LinkPhase::stopped);

    std::snprintf(peer_name, LOBBY_FIELD_SIZE, "bob");
    ASSERT_TRUE(press_connect());
    EXPECT_FALSE(chat_open);  // the chat opens once the link is up
    tick(101.0);
    ASSERT_EQ(launches.calls.size(), 2u);
    link_result_for(epoch())(true);
    tick(101.5);
    EXPECT_TRUE(chat_open);
    EXPECT_TRUE(just_entered_chat);
}

TEST_F(RelayLinkTest, AFailedConnectKeepsTheLobbyAndAnUpLinkOpensTheChatAtOnce) {
    tick(0.0);
    std::snprintf(peer_name, LOBBY_FIELD_SIZE, "bob");
    ASSERT_TRUE(press_connect());
    link_result_for(epoch())(false);
    tick(0.2);
    EXPECT_FALSE(chat_open);
    tick(relay_link_snapshot().retry_at);
    link_result_for(epoch())(true);
    tick(5.0);
    EXPECT_FALSE(chat_open);  // that Connect is over: a later link does not open the chat by itself
    ASSERT_TRUE(press_connect());
    EXPECT_TRUE(chat_open);
    MutexLock lock(chat_mutex);
    EXPECT_EQ(active_chat_peer, "bob");
}

TEST_F(RelayLinkTest, AnAttemptOfTheLastUserIsClosedAndNeverCountsForTheNext) {
    tick(0.0);
    const unsigned before = epoch();
    signin_epoch.fetch_add(1);  // Log Out, then the next user logs in
    std::snprintf(username, USERNAME_SIZE, "carol");
    jwt_token = "tok-carol";
    link_result_for(before)(true);  // alice's attempt comes up late
    EXPECT_FALSE(is_connected.load());
    EXPECT_TRUE(lobby_state.orphan_connection_pending.load());
    tick(1.0);
    EXPECT_FALSE(lobby_state.orphan_connection_pending.load());  // closed
    ASSERT_EQ(launches.calls.size(), 2u);
    EXPECT_EQ(launches.calls[1].user, "carol");
    EXPECT_EQ(launches.calls[1].epoch, epoch());
    link_result_for(before)(false);  // the old attempt's end changes nothing
    link_result_for(epoch())(true);
    EXPECT_TRUE(is_connected.load());
}

// The real attempt, in a working folder without relay_sign_pub.key: the relay client says so and gives no
// result; the link stops with the reason instead of waiting on an attempt that never ends.
TEST_F(RelayLinkTest, WithoutTheRelayKeyFileTheLinkStopsAndSaysWhy) {
    tick_relay_link(0.0, launch_link_attempt, [] { return false; });
    for (int i = 0; i < 200 && relay_link_snapshot().phase == LinkPhase::connecting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 200 && relay_link_state.attempts_running.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const LinkState s = relay_link_snapshot();
    EXPECT_EQ(s.phase, LinkPhase::stopped);
    EXPECT_EQ(link_status_text(s, true, 0.0), texts::app::link_not_connected(texts::app::LINK_NO_KEY));
    EXPECT_NE(notification().find("relay_sign_pub.key"), std::string::npos);
    EXPECT_FALSE(is_connected.load());
}

}  // namespace
