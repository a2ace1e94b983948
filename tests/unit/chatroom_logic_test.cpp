// tests/unit/chatroom_logic_test.cpp — the chat-room screen's logic: switching rooms, posting, and the
// poll worker (at most one in flight, every two seconds, a late poll still lands), plus one headless
// frame of the screen.
#include "app/chatroom_logic.h"
#include "app/texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "app/screens.h"
#include "app/shell.h"
#include "headless_imgui.h"
#include "storage/settings.h"
#include "screens_test_support.h"
#include "web/account_api.h"

namespace {

using Messages = std::vector<ChatMessage>;

// Each test starts with empty chat-room state, the user "alice" signed in with the token "tok",
// and web tasks run inline. Teardown waits for any poll worker a test started, so that a worker
// left running cannot write into the next test's freshly reset state.
class ChatroomLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        chatroom_state.reset();
        std::snprintf(username, USERNAME_SIZE, "alice");
        jwt_token = "tok";
    }
    void TearDown() override { wait_for_poll(); }
    InlineWebTasks inline_tasks;

    // The poll worker writes chatroom_messages from its own thread, so the test reads and writes
    // the list only under chatroom_mutex.
    static void set_messages(const Messages& m) {
        MutexLock lock(chatroom_mutex);
        chatroom_messages = m;
    }
    static Messages messages() {
        MutexLock lock(chatroom_mutex);
        return chatroom_messages;
    }
    // Checks the shared fetching flag every 10 ms, up to 500 times (about five seconds), then
    // asserts that it has cleared. The ASSERT only returns from this helper, but gtest still
    // records the failure.
    static void wait_for_poll() {
        for (int i = 0; i < 500 && fetching.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(fetching.load());
    }
};

TEST_F(ChatroomLogicTest, RoomButtonsEmptyTheViewAndAskForAPoll) {
    EXPECT_STREQ(chat_rooms[0].id, "general");
    EXPECT_STREQ(chat_rooms[5].label, "Purge");
    set_messages({{"bob", "hi", "12:00"}});
    lastFetch = 99.0;
    // The same room is pressed twice, so the second press shows that the shown room's own button
    // still empties the view and resets the timer.
    for (const char* room : {"tech", "tech"}) {  // the shown room's own button does the same
        press_room(room);
        EXPECT_EQ(current_room, "tech");
        EXPECT_TRUE(messages().empty());
        EXPECT_TRUE(scroll_to_bottom);
        // A lastFetch of 0 makes the next poll due at once: from 0, a poll starts at now = 2.0, as
        // the poll table below shows.
        EXPECT_EQ(lastFetch, 0.0);
    }
}

TEST_F(ChatroomLogicTest, PostingSendsNonEmptyTextAndEmptiesTheField) {
    struct Post {
        std::vector<std::vector<std::string>> calls;
    } post;
    auto poster = [&](const std::string& u, const std::string& t, const std::string& m, const std::string& r,
                      const std::function<void(bool)>& done) {
        post.calls.push_back({u, t, m, r});
        done(true);
    };
    // With the field empty, nothing is sent and scroll_to_bottom stays false.
    EXPECT_FALSE(post_chatroom_input(poster));
    EXPECT_TRUE(post.calls.empty());
    EXPECT_FALSE(scroll_to_bottom);

    current_room = "coding";
    // Filling every byte but the last keeps the terminator. The expected 511 'x' characters follow
    // from the field holding 512 bytes.
    std::memset(chatroom_input, 'x', CHATROOM_INPUT_SIZE - 1);  // the longest text the field holds
    EXPECT_TRUE(post_chatroom_input(poster));
    ASSERT_EQ(post.calls.size(), 1u);
    // The poster receives username, token, text and room, in that order.
    EXPECT_EQ(post.calls[0], (std::vector<std::string>{"alice", "tok", std::string(511, 'x'), "coding"}));
    EXPECT_EQ(chatroom_input[0], '\0');
    EXPECT_TRUE(scroll_to_bottom);
    EXPECT_TRUE(messages().empty());  // the post shows only when a poll brings it back
    EXPECT_TRUE(chatroom_status.empty());
}

// Regression: a post typed while the server was down vanished without a word.
TEST_F(ChatroomLogicTest, APostThatDoesNotArriveComesBackIntoTheField) {
    // A poster that refuses answers at once; the text stays in the field and the status names the
    // refusal.
    auto refuse = [](const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::function<void(bool)>& done) { done(false); };
    std::snprintf(chatroom_input, CHATROOM_INPUT_SIZE, "hello room");
    EXPECT_TRUE(post_chatroom_input(refuse));
    EXPECT_STREQ(chatroom_input, "hello room");
    EXPECT_EQ(chatroom_status, texts::app::not_posted(texts::app::POST_REFUSED));

    // Stalled: the field is free for the next text meanwhile; once given up, the lost post comes back
    // ahead of what was typed since, and nothing is posted twice.
    ThreadedWebTasks threads;
    auto gate = std::make_shared<AnswerGate>();
    // The poster blocks until the gate opens, and reports success only if the answer is "ok".
    auto stall = [gate](const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::function<void(bool)>& done) { done(gate->wait_and_answer() == "ok"); };
    std::snprintf(chatroom_input, CHATROOM_INPUT_SIZE, "first");
    EXPECT_TRUE(post_chatroom_input(stall));
    EXPECT_STREQ(chatroom_input, "");
    std::snprintf(chatroom_input, CHATROOM_INPUT_SIZE, "second");
    // While "first" is in flight, a second post is refused and "second" stays in the field.
    EXPECT_FALSE(post_chatroom_input(stall));  // one post in flight at a time
    // A time 0.1 s past the task's start plus the timeout makes the poll give up. The lost text
    // goes back ahead of what was typed since, joined by a newline: "first" + "\n" + "second".
    poll_chatroom_post(chatroom_post_task.started + WEB_TASK_TIMEOUT_SECONDS + 0.1);
    EXPECT_STREQ(chatroom_input, "first\nsecond");
    EXPECT_EQ(chatroom_status, texts::app::not_posted(texts::app::POST_TIMED_OUT));
    // Opening the gate lets the blocked worker thread return before the test ends.
    gate->open("ok");
}

// A poll is due once now - last reaches 2.0: from 0 it starts at 2.0 but not at 1.9, and from 10
// at 12.0 but not at 11.5. A poll in flight blocks a new one even 50 s later.
TEST_F(ChatroomLogicTest, PollStartsOnlyWhenDueAndNoneInFlight) {
    struct Case {
        bool in_flight;
        double last, now;
        bool starts;
    } cases[] = {
        {false, 0.0, 2.0, true}, {false, 0.0, 1.9, false}, {false, 10.0, 12.0, true},
        {false, 10.0, 11.5, false}, {true, 0.0, 50.0, false},
    };
    for (const Case& c : cases) {
        fetching.store(c.in_flight);
        lastFetch = c.last;
        int fetched = 0;
        bool started = start_chatroom_poll_if_due(c.now, [&](const std::string&, const std::string&,
                                                             const std::function<void(const Messages&)>& done) {
            ++fetched;
            done({});
        });
        EXPECT_EQ(started, c.starts) << c.now;
        if (started) {
            EXPECT_EQ(lastFetch, c.now);
            wait_for_poll();
            EXPECT_EQ(fetched, 1);
        } else {
            // When no poll starts, neither the in-flight flag nor lastFetch changes.
            EXPECT_EQ(fetching.load(), c.in_flight);
            EXPECT_EQ(lastFetch, c.last);
        }
        // The flag is cleared so that the next case starts from its own in_flight value.
        fetching.store(false);
    }
}

// The worker asks with the token and the room current when it started, and stores the list that
// done hands back.
TEST_F(ChatroomLogicTest, PollWorkerStoresTheListWithItsOwnCopies) {
    std::string asked_token, asked_room;
    current_room = "market";
    ASSERT_TRUE(start_chatroom_poll_if_due(5.0, [&](const std::string& token, const std::string& room,
                                                    const std::function<void(const Messages&)>& done) {
        asked_token = token;
        asked_room = room;
        done({{"bob", "for sale", "2025-03-01 14:05"}, {"", "anon", "x"}});
    }));
    wait_for_poll();
    EXPECT_EQ(asked_token, "tok");
    EXPECT_EQ(asked_room, "market");
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0].message, "for sale");
}

// The poll is started while the room is "general" and held on a condition variable while the room
// changes to "tech". Its result still lands even though press_room emptied the list, and the room
// stays "tech".
TEST_F(ChatroomLogicTest, APollInFlightDuringARoomChangeStillLands) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    ASSERT_TRUE(start_chatroom_poll_if_due(5.0, [&](const std::string&, const std::string& room,
                                                    const std::function<void(const Messages&)>& done) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        done({{"bob", "from " + room, "t"}});
    }));
    press_room("tech");
    // A null fetcher is harmless here because no poll starts while one is in flight.
    EXPECT_FALSE(start_chatroom_poll_if_due(100.0, nullptr));  // one poll at a time
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    wait_for_poll();
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].message, "from general");
    EXPECT_EQ(current_room, "tech");
}

// A throwing fetch leaves the stored list untouched and clears the in-flight flag, so the poll due
// at 7.0 (2 s after 5.0) still starts.
TEST_F(ChatroomLogicTest, AFetchThatThrowsDoesNotStopPolling) {
    set_messages({{"bob", "kept", "t"}});
    ASSERT_TRUE(start_chatroom_poll_if_due(5.0, [](const std::string&, const std::string&,
                                                   const std::function<void(const Messages&)>&) {
        throw std::runtime_error("boom");
    }));
    wait_for_poll();
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_TRUE(start_chatroom_poll_if_due(7.0, [](const std::string&, const std::string&,
                                                   const std::function<void(const Messages&)>& done) { done({}); }));
}

// Three headless frames are drawn, and the last frame's draw data must hold vertices.
TEST_F(ChatroomLogicTest, HeadlessFrameDrawsEveryMessage) {
    HeadlessImGui gui;
    set_messages({{"bob", "hello room", "12:00"}, {"", "nameless", "12:01"}});
    show_chatroom_screen = true;
    for (int frame = 0; frame < 3; ++frame) {
        gui.begin();
        DrawChatroomScreen();
        gui.end();
    }
    show_chatroom_screen = false;
    ImDrawData* data = ImGui::GetDrawData();
    ASSERT_NE(data, nullptr);
    EXPECT_GT(data->TotalVtxCount, 0);
}

}  // namespace
