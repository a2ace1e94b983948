// tests/unit/log_search_test.cpp — searching the encrypted chat logs: Unicode case folding in several
// scripts, matches across every peer's log with peer and time, nothing from a log that does not open under
// the key, nothing while the logs are locked, and opening a conversation at a match.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "app/log_search_logic.h"
#include "storage/chat_log.h"
#include "storage/log_search.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "temp_workdir.h"

namespace {

// Each case pairs the total found with the number listed. "match" stays singular only when the
// total is 1. The "(the first N shown)" tail appears only in the case where fewer are listed than
// found, as with 1200 found and 1000 listed.
TEST(LogSearchHeader, CountsInWords) {
    const struct {
        std::size_t total, listed;
        const char* expected;
    } cases[] = {
        {0, 0, "0 matches for \"kiwi\""},
        {1, 1, "1 match for \"kiwi\""},  // regression: "1 matches"
        {2, 2, "2 matches for \"kiwi\""},
        {1200, 1000, "1200 matches for \"kiwi\" (the first 1000 shown)"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_search_header(c.total, c.listed, "kiwi"), c.expected);
}

// A line matches when the folded query is a substring of the folded line. The cases cover a fold
// that changes length (ß to ss), Greek final and medial sigma, Cyrillic, and Hebrew and Chinese,
// which have no case and must match unchanged.
TEST(LogSearchFolding, MatchesIgnoreCaseInAnyScript) {
    struct Case {
        const char* line;
        const char* query;
        bool found;
    };
    const Case cases[] = {
        {"Hello World", "WORLD", true},
        {"Grüße aus Straße", "STRASSE", true},         // ß folds to ss
        {"ΣΊΣΥΦΟΣ κυλά", "σίσυφος", true},              // final and medial sigma fold alike
        {"Привет, МИР", "мир", true},
        {"שלום עולם", "עולם", true},                     // no case: found as it is
        {"你好世界", "世界", true},
        {"ÉCOLE", "école", true},
        {"Hello World", "worlds", false},
        {"Привет", "привед", false},
    };
    // Both sides go through fold_case, so the test checks the fold itself and not a
    // case-insensitive compare.
    for (const Case& c : cases)
        EXPECT_EQ(fold_case(c.line).find(fold_case(c.query)) != std::string::npos, c.found) << c.line << " / " << c.query;
    // time_of_line gives the stamp inside the first brackets without the brackets, and an empty
    // string for a line like "[SYSTEM]: note" that starts without a clock time.
    EXPECT_EQ(time_of_line("[12:34:56] [bob]: hi"), "12:34:56");
    EXPECT_EQ(time_of_line("[SYSTEM]: note"), "");
}

// Each test runs in a fresh temporary folder with the log key wiped, chat and notification state
// reset and log saving on. TearDown undoes all of it, the search screen included, so no shared
// state carries into the next test.
class LogSearch : public ::testing::Test {
protected:
    TempWorkdir dir;
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(dir.enter("brindle_log_search"));
        wipe_log_key();
        chat_store.reset();
        notification_state.reset();
        save_logs_enabled = true;
    }
    void TearDown() override {
        wipe_log_key();
        chat_store.reset();
        notification_state.reset();
        save_logs_enabled = false;
        log_search_screen.reset();
        EXPECT_TRUE(dir.leave());
    }
    // init_log_key with a password in the empty test folder must report Ready; on failure its
    // message is printed with the assertion.
    static void unlock() {
        std::string message;
        ASSERT_EQ(init_log_key("a log password", message), LogKeyStatus::Ready) << message;
    }
};

TEST_F(LogSearch, FindsLinesAcrossLogsAndNeverFromALogUnderAnotherKey) {
    // While locked, the search reports searched == false instead of an empty result, so the caller
    // can tell locked from no matches.
    EXPECT_FALSE(search_chat_logs("anything").searched);  // locked: nothing is read
    unlock();
    save_chat_log("bob", "[09:00:01] [bob]: The Meeting is at noon");
    save_chat_log("bob", "[09:00:02] [alice]: fine");
    save_chat_log("carol", "[10:15:00] [carol]: another MEETING tomorrow");
    save_chat_log("dave", "[11:00:00] [dave]: nothing here");
    // A log written under another key (another password's), in the same folder.
    unsigned char other_key[LOG_KEY_SIZE];
    randombytes_buf(other_key, sizeof other_key);
    {
        std::ofstream out("logs/eve.log", std::ios::binary);
        out << seal_log_record(other_key, log_header) << seal_log_record(other_key, "[12:00:00] [eve]: meeting secret");
    }

    // The query is lower case, yet bob's "Meeting" and carol's "MEETING" match; alice's "fine" in
    // bob's log and dave's line do not. Matches come in peer order, bob then carol.
    LogSearchResult r = search_chat_logs("meeting");
    ASSERT_TRUE(r.searched);
    ASSERT_EQ(r.matches.size(), 2u);
    EXPECT_EQ(r.total, 2u);
    EXPECT_EQ(r.matches[0].peer, "bob");
    EXPECT_EQ(r.matches[0].time, "09:00:01");
    EXPECT_EQ(r.matches[0].line, "[09:00:01] [bob]: The Meeting is at noon");
    EXPECT_EQ(r.matches[1].peer, "carol");
    EXPECT_EQ(r.failed, std::vector<std::string>{"eve"});
    for (const LogMatch& m : r.matches) EXPECT_EQ(m.line.find("secret"), std::string::npos);

    // The second argument caps the matches listed to 1, while total still counts both hits in the
    // logs.
    EXPECT_EQ(search_chat_logs("meeting", 1).matches.size(), 1u);
    EXPECT_EQ(search_chat_logs("meeting", 1).total, 2u);
    EXPECT_TRUE(search_chat_logs("absent words").matches.empty());
}

TEST_F(LogSearch, AMatchOpensItsConversationWithTheLogReplayed) {
    unlock();
    save_chat_log("carol", "[10:00:00] [carol]: first");
    save_chat_log("carol", "[10:00:01] [carol]: the Needle line");
    save_chat_log("carol", "[10:00:02] [carol]: last");
    // The query goes into the shared search field in upper case, so finding "the Needle line"
    // depends on case folding.
    std::snprintf(log_search_query, LOG_SEARCH_FIELD_SIZE, "%s", "NEEDLE");
    // The search is started and then polled; the test expects the poll to report a finished result
    // at once.
    press_log_search(true);
    ASSERT_TRUE(poll_log_search());
    ASSERT_EQ(log_search.result.matches.size(), 1u);
    // The label joins the peer, the time and the whole line, with two spaces between each.
    EXPECT_EQ(log_match_label(log_search.result.matches[0]), "carol  10:00:01  [10:00:01] [carol]: the Needle line");
    // Index 5 is past the single match, so nothing is opened.
    EXPECT_FALSE(open_log_match(5));
    ASSERT_TRUE(open_log_match(0));
    EXPECT_FALSE(log_search.shown);
    // chat_mutex is held while the active chat and the sessions are read.
    MutexLock lock(chat_mutex);
    EXPECT_EQ(active_chat_peer, "carol");
    ASSERT_GE(active_session, 0);
    // All three saved lines are replayed into carol's session, not only the matching one.
    EXPECT_EQ(sessions[static_cast<size_t>(active_session)].messages.size(), 3u);
    // The scroll request names the matched line so the view can bring it into sight.
    EXPECT_EQ(log_scroll_request.peer, "carol");
    EXPECT_EQ(log_scroll_request.line, "[10:00:01] [carol]: the Needle line");
}

}  // namespace
