// tests/unit/message_menu_logic_test.cpp — the message menu without a window: what a line's menu offers,
// the reply being written and to whom it goes, and a click on a quote.
#include "app/message_menu_logic.h"

#include <gtest/gtest.h>

#include <ctime>

#include "app/log_search_logic.h"
#include "message_actions_test_support.h"
#include "relay/texts.h"
#include "storage/settings.h"

namespace {

// Bob's conversation holds three known messages: alice's fresh one (60 s old), bob's, and alice's
// older one, which is one second past the edit window.
class MessageMenuTest : public ::testing::Test {
protected:
    // Each test uses a fixed clock so the message ages are exact.
    const std::int64_t now = 1'800'000'000;
    // The ids are 32 characters of one letter each, so every message is told apart by its id.
    const std::string own_id = std::string(32, 'a'), bobs_id = std::string(32, 'b'), old_id = std::string(32, 'c');

    void SetUp() override {
        chat_store.reset();
        notification_state.reset();
        message_book.reset();
        cancel_reply();
        log_scroll_request = ScrollRequest{};
        // The user is named alice, so lines sent by [alice] count as the user's own.
        std::snprintf(username, USERNAME_SIZE, "alice");
        note_known_message("bob", test_message(own_id, true, "alice", "mine", now - 60));
        note_known_message("bob", test_message(bobs_id, false, "bob", "his", now - 60));
        // An age of EDIT_WINDOW_SECONDS + 1 puts this message just outside the window, so it can
        // no longer be changed.
        note_known_message("bob", test_message(old_id, true, "alice", "old", now - EDIT_WINDOW_SECONDS - 1));
    }
    void TearDown() override {
        chat_store.reset();
        notification_state.reset();
        message_book.reset();
        cancel_reply();
    }
};

TEST_F(MessageMenuTest, WhatTheMenuOffersForEachKindOfLine) {
    struct Case {
        const char* what;
        std::string line;
        bool has_id;
        bool can_change;
    };
    // A line is tied to a known message by its sender and body; a trailing delivery mark does not
    // stop the match. Lines with no known message, including system lines, get no message.
    const Case cases[] = {
        {"own, fresh", "[10:00:00] [alice]: mine", true, true},
        {"own, with its delivery mark", "[10:00:00] [alice]: mine" + std::string(texts::relay::READ_MARK), true, true},
        {"the peer's", "[10:00:00] [bob]: his", true, false},
        {"own, past 24 hours", "[10:00:00] [alice]: old", true, false},
        {"a line of the older path", "[10:00:00] [bob]: no id here", false, false},
        {"a system line", "[SYSTEM]: Encrypted session established with bob", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MessageMenu menu = open_message_menu("bob", c.line, now);
        EXPECT_EQ(menu.message.has_value(), c.has_id);
        EXPECT_EQ(menu.can_change, c.can_change);
        // The reason is empty exactly when a message was found, so bob's line, which cannot be
        // changed, still has no reason text.
        EXPECT_EQ(menu.reason.empty(), c.has_id);  // disabled items say why
    }
}

TEST_F(MessageMenuTest, AReplyGoesWithTheNextTextToThatConversationOnly) {
    press_reply(open_message_menu("bob", "[10:00:00] [bob]: his", now));
    // The draft quote is built from the sender and body of the line chosen.
    EXPECT_EQ(reply_draft.quote, texts::relay::reply_quote("bob", "his"));
    EXPECT_EQ(take_reply_for("carol"), "");  // another conversation's text does not use it up
    // The peer is compared without regard to case, and the id of the message replied to is handed
    // over.
    EXPECT_EQ(take_reply_for("BOB"), bobs_id);
    EXPECT_EQ(take_reply_for("bob"), "");  // used once
    // A line with no id sets up no reply, so the next take finds nothing.
    press_reply(open_message_menu("bob", "[10:00:00] [bob]: no id here", now));
    EXPECT_EQ(take_reply_for("bob"), "");
}

TEST_F(MessageMenuTest, AClickOnAQuoteScrollsToTheLineAsShownOrSaysItIsGone) {
    // The session holds alice's line with its delivered mark, and the quote click must find that
    // exact line, mark included.
    add_message_to_session("bob", "[10:00:00] [alice]: mine" + std::string(texts::relay::DELIVERED_MARK));
    EXPECT_TRUE(press_quote("bob", own_id));
    EXPECT_EQ(log_scroll_request.peer, "bob");
    EXPECT_EQ(log_scroll_request.line, "[10:00:00] [alice]: mine" + std::string(texts::relay::DELIVERED_MARK));

    log_scroll_request = ScrollRequest{};
    // bob's message is in the book, but no line in the session shows it, so the click fails just
    // as it does for the unknown id below.
    EXPECT_FALSE(press_quote("bob", bobs_id));  // known, but its line was let go of
    EXPECT_FALSE(press_quote("bob", std::string(32, 'f')));
    // A failed click leaves the scroll request empty.
    EXPECT_EQ(log_scroll_request.line, "");
    // The notice that the quoted message is gone is read under queue_mutex.
    MutexLock lock(queue_mutex);
    EXPECT_EQ(system_notification, texts::relay::QUOTED_MESSAGE_GONE);
}

}  // namespace
