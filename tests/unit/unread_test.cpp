// tests/unit/unread_test.cpp — unread counts: which lines count, the first unread line and the marker, the
// title and labels, and the counts kept sealed beside the logs across a restart.
#include "store/unread.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/chat_log.h"
#include "storage/settings.h"
#include "tests/unit/temp_workdir.h"

namespace {

std::string line_from(const std::string& sender, const std::string& text) { return "[10:00:00] [" + sender + "]: " + text; }

void note_on_screen(bool on_screen) EXCLUDES(chat_mutex) {
    MutexLock lock(chat_mutex);
    conversation_on_screen = on_screen;
}

ChatSession session_of(const std::string& peer) EXCLUDES(chat_mutex) {
    MutexLock lock(chat_mutex);
    for (const ChatSession& s : sessions)
        if (s.peer == peer) return s;
    return ChatSession{};
}

class UnreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        chat_store.reset();
        notification_state.reset();
    }
    void TearDown() override {
        chat_store.reset();
        notification_state.reset();
    }
    static void show(const std::string& peer) EXCLUDES(chat_mutex) {
        MutexLock lock(chat_mutex);
        for (std::size_t i = 0; i < sessions.size(); ++i)
            if (sessions[i].peer == peer) {
                active_session = static_cast<int>(i);
                active_chat_peer = peer;
            }
    }
};

TEST(UnreadLines, OnlyThePeersOwnChatLinesCount) {
    struct Case {
        std::string line;
        bool counts;
    } cases[] = {
        {line_from("bob", "hi"), true},
        {line_from("bob", ""), true},
        {line_from("alice", "hi"), false},                      // the user's own line
        {line_from("bobby", "hi"), false},                      // another name that starts alike
        {"[SYSTEM]: bob started a new session.", false},
        {"[10:00:00] [SYSTEM]: [bob]: hi", false},
        {"[10:00:00] [bob]:hi", false},                         // not the display form
        {"[1:00:00] [bob]: hi", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_line_from_peer(c.line, "bob"), c.counts) << c.line;
    EXPECT_FALSE(is_line_from_peer(line_from("", "x"), ""));
}

TEST(UnreadLines, FirstUnreadIsTheOldestOfTheLastNLinesFromThePeer) {
    const std::vector<std::string> lines = {line_from("bob", "old"), line_from("alice", "mine"), line_from("bob", "one"),
                                            "[SYSTEM]: a notice", line_from("bob", "two"), line_from("alice", "reply"),
                                            line_from("bob", "three")};
    struct Case {
        std::size_t unread;
        int index;
    } cases[] = {{0, -1}, {1, 6}, {2, 4}, {3, 2}, {4, 0}, {9, 0}};  // 9: more than held, the oldest line
    for (const Case& c : cases) EXPECT_EQ(first_unread_index(lines, "bob", c.unread), c.index) << c.unread;
    EXPECT_EQ(first_unread_index({}, "bob", 2), 0);
}

TEST(UnreadLines, TitleAndLabels) {
    EXPECT_EQ(window_title_for(0), "Brindlewhisper");
    EXPECT_EQ(window_title_for(3), "(3) Brindlewhisper");
    EXPECT_EQ(window_title_for(1200), "(1200) Brindlewhisper");
    EXPECT_EQ(conversation_label("bob", 0), "bob");
    EXPECT_EQ(conversation_label("bob", 12), "bob (12)");
}

// Lines into a conversation that is not on screen count; system lines, the shown conversation's lines and
// lines a log replay brings back do not; the total adds every conversation.
TEST_F(UnreadTest, CountsFollowWhatTheUserHasNotSeen) {
    add_message_to_session("bob", line_from("bob", "first"));  // bob becomes the shown conversation
    add_message_to_session("carol", line_from("carol", "c1"));
    add_message_to_session("carol", "[SYSTEM]: carol started a new session.");
    add_message_to_session("carol", line_from("carol", "c2"));
    add_message_to_session("bob", line_from("bob", "on screen"));
    EXPECT_EQ(session_of("bob").unread_count, 0u);
    EXPECT_EQ(session_of("carol").unread_count, 2u);
    EXPECT_TRUE(session_of("carol").unread);

    note_on_screen(false);  // the lobby: the shown conversation counts too
    add_message_to_session("bob", line_from("bob", "while in the lobby"));
    EXPECT_EQ(session_of("bob").unread_count, 1u);
    {
        MutexLock lock(chat_mutex);
        loading_logs = true;  // a replay of the log files the lines it held
        add_message_to_session_locked("carol", line_from("carol", "from the log"));
        loading_logs = false;
    }
    EXPECT_EQ(session_of("carol").unread_count, 2u);
    EXPECT_EQ(total_unread_count(), 3u);
}

// Opening a conversation clears its count and places the marker before its first unread line (by absolute
// number, so lines let go at the front later do not move it); opening one with nothing unread clears an old
// marker of another conversation and keeps its own.
TEST_F(UnreadTest, OpeningPlacesTheMarkerAndClearsTheCount) {
    add_message_to_session("alice-shown", line_from("alice-shown", "x"));
    for (const char* text : {"one", "two", "three"}) add_message_to_session("bob", line_from("bob", text));
    {
        MutexLock lock(chat_mutex);
        sessions[1].dropped_lines = 40;
        open_conversation_unread_locked(1);
        EXPECT_EQ(unread_marker.peer, "bob");
        EXPECT_EQ(unread_marker.line, 40u);
        EXPECT_TRUE(unread_marker.scroll_pending);
        EXPECT_EQ(sessions[1].unread_count, 0u);
        EXPECT_FALSE(sessions[1].unread);
        open_conversation_unread_locked(1);  // again, with nothing unread: the marker stays
        EXPECT_EQ(unread_marker.peer, "bob");
        open_conversation_unread_locked(0);  // another conversation with nothing unread
        EXPECT_EQ(unread_marker.peer, "");
        open_conversation_unread_locked(7);  // no such row: nothing happens
    }
    EXPECT_EQ(total_unread_count(), 0u);
}

TEST(UnreadCounts, SerialisedFormRoundTripsAndRefusesJunk) {
    const std::map<std::string, std::size_t> counts = {{"bob", 3}, {"Ölaf", 12}, {"quote\"d", 1}};
    EXPECT_EQ(parse_unread_counts(serialise_unread_counts(counts)), counts);
    EXPECT_TRUE(parse_unread_counts(serialise_unread_counts({})).empty());
    for (const char* junk : {"", "[]", "{", "{\"bob\": -1}", "{\"bob\": \"3\"}", "{\"bob\": 0}", "{\"\": 4}", "null"})
        EXPECT_TRUE(parse_unread_counts(junk).empty()) << junk;
    EXPECT_EQ(parse_unread_counts("{\"bob\": 2, \"eve\": \"x\"}"), (std::map<std::string, std::size_t>{{"bob", 2}}));
}

// The counts go to a sealed file only while logging is on; a restart (no conversations) gets them back after
// the unlock, adding to lines that came in this run, and nothing of them is in the clear.
TEST_F(UnreadTest, CountsSurviveARestartUnderTheLogKey) {
    ASSERT_GE(sodium_init(), 0);
    TempWorkdir dir;
    ASSERT_TRUE(dir.enter("unread_test"));
    wipe_log_key();
    save_logs_enabled = true;
    std::string message;
    ASSERT_EQ(init_log_key("log password", message), LogKeyStatus::Ready) << message;
    note_on_screen(false);
    for (const char* text : {"one", "two"}) add_message_to_session("bob", line_from("bob", text));
    add_message_to_session("carol", line_from("carol", "hi"));
    save_unread_counts_if_changed();
    std::ifstream in(unread_counts_file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    ASSERT_FALSE(bytes.str().empty());
    EXPECT_EQ(bytes.str().find("bob"), std::string::npos) << "the kept counts name a peer in the clear";

    chat_store.reset();  // a restart: the lines come back from the logs only when a conversation is opened
    note_on_screen(false);
    add_message_to_session("carol", line_from("carol", "new in this run"));
    restore_unread_counts();
    EXPECT_EQ(session_of("bob").unread_count, 2u);
    EXPECT_TRUE(session_of("bob").unread);
    EXPECT_TRUE(session_of("bob").messages.empty());
    EXPECT_EQ(session_of("carol").unread_count, 2u);

    wipe_log_key();  // without the key nothing is read or written
    chat_store.reset();
    restore_unread_counts();
    EXPECT_EQ(total_unread_count(), 0u);
    save_logs_enabled = false;
    ASSERT_TRUE(dir.leave());
}

}  // namespace
