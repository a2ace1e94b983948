// tests/unit/sessions_test.cpp — the conversation store: filing lines, unread marks, typing markers,
// notifications, deleting conversations and replay mode.
#include "store/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "storage/chat_log.h"

namespace {

// The conversation store is global: sessions, active_session, active_chat_peer, replaying_logs,
// the notification and the log-key flags. Every test shares it. Resetting chat_store and
// notification_state before and after each test is what lets the cases start with no conversations
// and no notification.
class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        chat_store.reset();
        notification_state.reset();
    }
    void TearDown() override {
        chat_store.reset();
        notification_state.reset();
    }


    // Appends bare conversations with no lines and no unread mark, leaving the shown selection
    // alone. It takes chat_mutex itself, so the caller must not hold it.
    static void make_sessions(std::initializer_list<const char*> peers) EXCLUDES(chat_mutex) {
        MutexLock lock(chat_mutex);
        for (const char* peer : peers) {
            ChatSession s;
            s.peer = peer;
            sessions.push_back(s);
        }
    }

    // Sets the index and the shown peer together, as the store keeps them paired. -1 shows nothing
    // and clears the peer to "".
    static void show(int index) EXCLUDES(chat_mutex) {
        MutexLock lock(chat_mutex);
        active_session = index;
        active_chat_peer = index >= 0 ? sessions[index].peer : "";
    }
};

// A conversation keeps its newest lines only: past MAX_KEPT_LINES lines or MAX_KEPT_LINE_BYTES bytes the
// oldest go, an eighth below the limit, and dropped_lines counts them; the newest line always stays.
// Live lines, replayed log lines and merged conversations are all held to it.
TEST_F(SessionsTest, ConversationsKeepOnlyTheirNewestLines) {
    // kept is the expected line count after trimming. For one line past MAX_KEPT_LINES, the oldest
    // go until an eighth below the limit remains.
    struct Case {
        const char* what;
        std::size_t line_bytes, lines;
        std::size_t kept;  // lines kept afterwards
    } cases[] = {
        {"up to the line limit", 40, MAX_KEPT_LINES, MAX_KEPT_LINES},
        {"one line past it", 40, MAX_KEPT_LINES + 1, MAX_KEPT_LINES - MAX_KEPT_LINES / 8},
        {"long lines, by bytes", 100000, 30, 18},  // 21 lines pass 2 MiB; 18 are within 1.75 MiB
        {"one line larger than the budget", 3 * 1024 * 1024, 3, 1},
    };
    for (const Case& c : cases) {
        // Both ways lines reach a conversation must trim the same.
        for (int path = 0; path < 2; ++path) {  // 0: live lines, 1: a log replay
            chat_store.reset();
            notification_state.reset();
            // bob must exist before the replay path: in replay mode lines for an unknown peer are
            // dropped.
            make_sessions({"bob"});
            {
                MutexLock lock(chat_mutex);
                replaying_logs = path == 1;
            }
            for (std::size_t i = 0; i < c.lines; ++i) {
                std::string line = "[10:00:00] [bob]: " + std::to_string(i) + " ";
                // Pads each line with 'x' to line_bytes but keeps its numbered prefix, so the
                // index of the first kept line can be read back.
                line.resize(std::max(line.size(), c.line_bytes), 'x');
                // Live lines go in directly. Replayed ones go through on_message_incoming while
                // replaying_logs is set.
                if (path == 0) add_message_to_session("bob", line);
                else on_message_incoming("bob", line);
            }
            MutexLock lock(chat_mutex);
            // Cleared at once, because the flag is global and would leave later tests in replay
            // mode.
            replaying_logs = false;
            const ChatSession& bob = sessions[0];
            ASSERT_EQ(bob.messages.size(), c.kept) << c.what << " path " << path;
            EXPECT_EQ(bob.dropped_lines, c.lines - c.kept) << c.what;
            // rfind(prefix, 0) == 0 tests "starts with". With MAX_KEPT_LINES + 1 lines and 7/8
            // kept, the first kept line is number MAX_KEPT_LINES / 8 + 1.
            EXPECT_EQ(bob.messages.front().rfind("[10:00:00] [bob]: " + std::to_string(c.lines - c.kept) + " ", 0), 0u)
                << c.what;  // the newest lines, in order
            std::size_t bytes = 0;
            for (const std::string& line : bob.messages) bytes += line.size();
            // kept_bytes must match the sum of the kept lines, so every add and every drop updates
            // it.
            EXPECT_EQ(bob.kept_bytes, bytes) << c.what;
            // A single line larger than the budget is still kept as the newest, so the byte bound
            // holds only when more than one line remains.
            if (c.kept > 1) EXPECT_LE(bytes, MAX_KEPT_LINE_BYTES) << c.what;
        }
    }

    // Two spellings of one user merged: the lines of both are held to the same limit.
    chat_store.reset();
    notification_state.reset();
    make_sessions({"Bob", "bob"});
    for (std::size_t i = 0; i < MAX_KEPT_LINES; ++i) {
        add_message_to_session("Bob", "a " + std::to_string(i));
        add_message_to_session("bob", "b " + std::to_string(i));
    }
    // Merging two full conversations holds twice the limit until trimmed. The typed spelling's
    // lines come after the account's, so bob's newest line ends the result.
    rename_session("bob", "Bob");
    MutexLock lock(chat_mutex);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_LE(sessions[0].messages.size(), MAX_KEPT_LINES);
    EXPECT_EQ(sessions[0].messages.back(), "b " + std::to_string(MAX_KEPT_LINES - 1));
}

TEST_F(SessionsTest, FreshSessionIsEmpty) {
    ChatSession s;
    EXPECT_TRUE(s.peer.empty());
    EXPECT_TRUE(s.messages.empty());
    EXPECT_FALSE(s.online);
    EXPECT_FALSE(s.peer_typing);
    EXPECT_FALSE(s.unread);
    EXPECT_EQ(s.typing_timer, 0.0f);
}

// The first conversation made by an incoming line is shown, online and not unread. A second one is
// unread and does not take the selection.
TEST_F(SessionsTest, FirstPeerBecomesShownAndSecondIsUnread) {
    on_message_incoming("alice", "[10:00:00] [alice]: hi");
    {
        MutexLock lock(chat_mutex);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].peer, "alice");
        EXPECT_TRUE(sessions[0].online);
        EXPECT_FALSE(sessions[0].unread);
        EXPECT_EQ(active_session, 0);
        EXPECT_EQ(active_chat_peer, "alice");
    }

    on_message_incoming("bob", "[10:00:01] [bob]: yo");
    {
        MutexLock lock(chat_mutex);
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_TRUE(sessions[1].unread);
        EXPECT_EQ(active_session, 0);
        EXPECT_EQ(active_chat_peer, "alice");
    }

    // More lines for the shown conversation never mark it unread; lines keep their order.
    add_message_to_session("alice", "[10:00:02] [alice]: again");
    MutexLock lock(chat_mutex);
    EXPECT_FALSE(sessions[0].unread);
    EXPECT_EQ(sessions[0].messages,
              (std::vector<std::string>{"[10:00:00] [alice]: hi", "[10:00:02] [alice]: again"}));
}

// Filing never folds case: "alice" and "Alice" get separate conversations. Only rename_session
// joins spellings.
TEST_F(SessionsTest, PeerNamesAreCaseSensitive) {
    add_message_to_session("alice", "a");
    add_message_to_session("Alice", "b");
    MutexLock lock(chat_mutex);
    EXPECT_EQ(sessions.size(), 2u);
}

// The marker lights only the conversation whose name matches exactly ("alice", not "alice2"). It
// starts a 3-second typing_timer and adds no line and no notification. The locks are taken
// chat_mutex first, then queue_mutex, in every test.
TEST_F(SessionsTest, TypingMarkerLightsOnlyTheNamedConversation) {
    make_sessions({"bob", "alice", "alice2"});
    append_message("[TYPING_SIGNAL:alice]");
    {
        MutexLock lock(chat_mutex);
        MutexLock notification_lock(queue_mutex);
        EXPECT_TRUE(sessions[1].peer_typing);
        EXPECT_FLOAT_EQ(sessions[1].typing_timer, 3.0f);
        EXPECT_FALSE(sessions[0].peer_typing);
        EXPECT_FALSE(sessions[2].peer_typing);
        EXPECT_TRUE(system_notification.empty());
        EXPECT_TRUE(sessions[1].messages.empty());
    }

    // No conversation is created for an unknown name, and nothing else changes.
    append_message("[TYPING_SIGNAL:carol]");
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(sessions.size(), 3u);
    }

    // Without a closing bracket the name runs to the end of the line.
    append_message("[TYPING_SIGNAL:alice2");
    MutexLock lock(chat_mutex);
    EXPECT_TRUE(sessions[2].peer_typing);
}

// The typing check comes before the system check, so a marker line that mentions [SYSTEM]: is not
// shown as a notification.
TEST_F(SessionsTest, TypingMarkerMentioningSystemIsNotANotification) {
    make_sessions({"alice"});
    append_message("[TYPING_SIGNAL:alice] [SYSTEM]: x");
    MutexLock lock(chat_mutex);
    MutexLock notification_lock(queue_mutex);
    EXPECT_TRUE(sessions[0].peer_typing);
    EXPECT_TRUE(system_notification.empty());
}

// A line containing "[SYSTEM]:" anywhere becomes the notification with a 5-second timer. It
// creates no conversation; without the colon it is not a system line.
TEST_F(SessionsTest, AppendMessageRoutesSystemLines) {
    struct Case {
        const char* line;
        bool becomes_notification;
    } cases[] = {
        {"[SYSTEM]: Connected", true},
        {"[12:00:00] [bob]: see [SYSTEM]: inside", true},  // anywhere in the line
        {"[SYSTEM] no colon", false},
        {"[12:00:00] [bob]: plain", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // SetUp is called by hand so that each case in the table starts from an empty store.
        SetUp();
        append_message(c.line);
        MutexLock lock(chat_mutex);
        MutexLock notification_lock(queue_mutex);
        EXPECT_EQ(system_notification, c.becomes_notification ? c.line : "") << c.line;
        EXPECT_FLOAT_EQ(notification_timer, c.becomes_notification ? 5.0f : 0.0f) << c.line;
        EXPECT_TRUE(sessions.empty()) << c.line;
    }
}

TEST_F(SessionsTest, NewerSystemLineReplacesAndRestartsTimer) {
    append_message("[SYSTEM]: first");
    {
        MutexLock lock(queue_mutex);
        // Counted partly down, so the check below shows that the newer line restarts the timer at
        // 5.
        notification_timer = 1.0f;
    }
    append_message("[SYSTEM]: second");
    MutexLock lock(queue_mutex);
    EXPECT_EQ(system_notification, "[SYSTEM]: second");
    EXPECT_FLOAT_EQ(notification_timer, 5.0f);
}

// Removing an earlier conversation keeps the shown index, so the next one moves in: showing 2
// ("C") and removing 0 leaves B, C, D with index 2 on "D". If the shown last one goes, or none is
// shown, the new last is shown. An index outside 0..size-1 changes nothing.
TEST_F(SessionsTest, DeleteSession) {
    struct Case {
        const char* name;
        int shown;
        int remove;
        int want_shown;
        const char* want_peer;
        size_t want_size;
    } cases[] = {
        {"earlier one: index stays, next conversation moves in", 2, 0, 2, "D", 3},
        {"the shown last one: moves to the new last", 3, 3, 2, "C", 3},
        {"a later one: shown unchanged", 1, 3, 1, "B", 3},
        {"none shown: the last becomes shown", -1, 1, 2, "D", 3},
        {"index -1: nothing changes", 2, -1, 2, "C", 4},
        {"index == size: nothing changes", 2, 4, 2, "C", 4},
    };
    for (const Case& c : cases) {
        SetUp();
        make_sessions({"A", "B", "C", "D"});
        show(c.shown);
        delete_session(c.remove);
        MutexLock lock(chat_mutex);
        EXPECT_EQ(sessions.size(), c.want_size) << c.name;
        EXPECT_EQ(active_session, c.want_shown) << c.name;
        EXPECT_EQ(active_chat_peer, c.want_peer) << c.name;
    }
}

// A stale selection on an empty list is cleared to -1 and "", as is the selection after removing
// the only conversation.
TEST_F(SessionsTest, DeleteOnEmptyOrLastConversationClearsSelection) {
    {
        MutexLock lock(chat_mutex);
        active_session = 3;
        active_chat_peer = "ghost";
    }
    delete_session(0);
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(active_session, -1);
        EXPECT_EQ(active_chat_peer, "");
    }

    make_sessions({"solo"});
    show(0);
    delete_session(0);
    MutexLock lock(chat_mutex);
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(active_session, -1);
    EXPECT_EQ(active_chat_peer, "");
}

// During replay a line joins an existing conversation without marking it unread, changing the
// selection or raising a notification. A line for an unknown peer ("carol") is dropped.
TEST_F(SessionsTest, ReplayModeOnlyAppendsToExistingConversations) {
    make_sessions({"alice", "bob"});
    show(0);
    {
        MutexLock lock(chat_mutex);
        replaying_logs = true;
    }
    on_message_incoming("bob", "[09:00:00] [bob]: old line");
    on_message_incoming("carol", "[09:00:00] [carol]: lost");
    MutexLock lock(chat_mutex);
    MutexLock notification_lock(queue_mutex);
    replaying_logs = false;
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].messages, std::vector<std::string>{"[09:00:00] [bob]: old line"});
    EXPECT_FALSE(sessions[1].unread);
    EXPECT_EQ(active_session, 0);
    EXPECT_TRUE(system_notification.empty());
}

// With a log key, an incoming line or a typing marker marks that peer's log as loaded, even for a
// peer with no conversation. has_log_key is cleared at once because it is global.
TEST_F(SessionsTest, LogReplayIsMarkedOncePerPeerWhenAKeyExists) {
    has_log_key = true;
    on_message_incoming("alice", "[10:00:00] [alice]: hi");
    append_message("[TYPING_SIGNAL:bob]");
    has_log_key = false;
    {
        MutexLock lock(chat_mutex);
        EXPECT_TRUE(logs_loaded_for["alice"]);
        EXPECT_TRUE(logs_loaded_for["bob"]);  // marked even though bob has no conversation
        EXPECT_EQ(sessions.size(), 1u);

        logs_loaded_for.clear();
    }
    on_message_incoming("alice", "[10:00:01] [alice]: no key, no replay");
    MutexLock lock(chat_mutex);
    EXPECT_TRUE(logs_loaded_for.empty());
}

// Eight threads call current_time at once, and each result must be HH:MM:SS with hours 00 to 23.
TEST_F(SessionsTest, CurrentTimeIsEightCharacterClock) {
    const std::regex clock("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$");
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&results, i] { results[i] = current_time(); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(std::regex_match(r, clock)) << r;
}

// 4 threads × 200 lines spread over 5 peers must file exactly 800 lines into 5 conversations.
// Typing and system lines add no lines, and the notification ends as the one text all threads
// wrote.
TEST_F(SessionsTest, ConcurrentLinesAreAllFiled) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                on_message_incoming("peer" + std::to_string(i % 5), "line " + std::to_string(t));
                append_message("[TYPING_SIGNAL:peer" + std::to_string(i % 5) + "]");
                append_message("[SYSTEM]: note");
            }
        });
    for (auto& t : threads) t.join();
    MutexLock lock(chat_mutex);
    MutexLock notification_lock(queue_mutex);
    ASSERT_EQ(sessions.size(), 5u);
    size_t total = 0;
    for (const auto& s : sessions) total += s.messages.size();
    EXPECT_EQ(total, 800u);
    EXPECT_EQ(system_notification, "[SYSTEM]: note");
}

}  // namespace

namespace {

// One user, one conversation: a conversation under another spelling joins the account's, and the shown
// one stays shown wherever the removal moves it.
TEST_F(SessionsTest, RenamingToTheAccountsSpellingMergesAndKeepsTheShownConversation) {
    // shown is the index before the rename. shown_after is the peer that must stay shown, wherever
    // the removal moves it.
    struct Row {
        const char* what;
        std::vector<const char*> peers;
        int shown;
        std::vector<std::string> after;
        const char* shown_after;
    } rows[] = {
        {"only the typed spelling: renamed in place", {"carol", "bob1"}, 1, {"carol", "Bob1"}, "Bob1"},
        {"both, typed one shown: the account's is shown", {"bob1", "carol", "Bob1"}, 0, {"carol", "Bob1"}, "Bob1"},
        {"both, another shown after them", {"Bob1", "bob1", "carol"}, 2, {"Bob1", "carol"}, "carol"},
        {"neither: nothing changes", {"carol"}, 0, {"carol"}, "carol"},
    };
    // Example: bob1, carol, Bob1 with bob1 shown. bob1 merges into Bob1 and is removed, which
    // leaves carol, Bob1 with index 1 shown.
    for (const Row& row : rows) {
        chat_store.reset();
        notification_state.reset();
        make_sessions({});
        {
            MutexLock lock(chat_mutex);
            for (const char* peer : row.peers) {
                ChatSession s;
                s.peer = peer;
                s.messages.push_back(std::string("line of ") + peer);
                sessions.push_back(s);
            }
        }
        show(row.shown);
        // Only the conversation whose name matches "bob1" exactly is renamed or merged.
        rename_session("bob1", "Bob1");
        MutexLock lock(chat_mutex);
        std::vector<std::string> names;
        for (const ChatSession& s : sessions) names.push_back(s.peer);
        EXPECT_EQ(names, row.after) << row.what;
        ASSERT_GE(active_session, 0) << row.what;
        EXPECT_EQ(sessions[active_session].peer, row.shown_after) << row.what;
        EXPECT_EQ(active_chat_peer, row.shown_after) << row.what;
    }
    // Merged lines: the account's first, then the typed spelling's.
    {
        MutexLock lock(chat_mutex);
        for (const ChatSession& s : sessions)
            if (s.peer == "Bob1") {
                EXPECT_EQ(s.messages, (std::vector<std::string>{"line of Bob1", "line of bob1"}));
            }
    }
    rename_session("carol", "Mallory");  // not a spelling of the same name: nothing
    MutexLock lock(chat_mutex);
    EXPECT_EQ(sessions.back().peer, "carol");
}

// find_own_line searches from the newest line for one by the given author whose text equals the
// given text exactly, so "o" finds nothing. An unknown conversation gives "".
TEST_F(SessionsTest, OwnLinesAreFoundAndMarkedFromTheEnd) {
    add_message_to_session("bob", "[12:00:00] [alice]: ok");
    add_message_to_session("bob", "[12:00:01] [bob]: ok");
    add_message_to_session("bob", "[12:00:02] [alice]: ok");
    EXPECT_EQ(find_own_line("bob", "alice", "ok"), "[12:00:02] [alice]: ok");
    EXPECT_EQ(find_own_line("bob", "alice", "o"), "");
    EXPECT_EQ(find_own_line("nobody", "alice", "ok"), "");
    // After the line is replaced with a marked form it no longer matches, so the next search falls
    // back to the older line. Replacing a line that is not there returns false.
    EXPECT_TRUE(replace_session_line("bob", "[12:00:02] [alice]: ok", "[12:00:02] [alice]: ok [waiting]"));
    EXPECT_EQ(find_own_line("bob", "alice", "ok"), "[12:00:00] [alice]: ok") << "a marked line is not found again";
    EXPECT_FALSE(replace_session_line("bob", "missing", "x"));
}

}  // namespace
