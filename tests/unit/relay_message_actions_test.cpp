// tests/unit/relay_message_actions_test.cpp — the conversation model of replies, reactions, edits and
// deletes: which actions apply (a table of who acts on what, when) and what the screen draws for them.
#include <gtest/gtest.h>

#include "relay/message_actions.h"
#include "relay/texts.h"
#include "message_actions_test_support.h"

namespace {

// Two reaction values written as raw UTF-8 bytes; their byte order decides the summary order
// checked below.
const std::string THUMBS_UP = "\xF0\x9F\x91\x8D";
const std::string HEART = "\xE2\x9D\xA4";
// T0 is the send time of every test message, and each "now" below is an offset from it.
constexpr std::int64_t T0 = 1'800'000'000;

// An id is 32 copies of one letter, so each test message is named by a single char.
std::string id_of(char c) { return std::string(32, c); }

KnownMessage message(char id, bool own, const std::string& sender, const std::string& body, std::int64_t at = T0) {
    return test_message(id_of(id), own, sender, body, at);
}

// alice's book: her conversation with bob holds her 'a' and bob's 'b'; with carol, carol's 'c'.
MessageBook alices_book() {
    MessageBook book;
    // Conversations are keyed by the peer's name, so alice's own 'a' and bob's 'b' share the "bob"
    // conversation.
    remember_message(book, "bob", message('a', true, "alice", "from alice"));
    remember_message(book, "bob", message('b', false, "bob", "from bob"));
    remember_message(book, "carol", message('c', false, "carol", "from carol"));
    return book;
}

// The MessageAction fields are kind, target id, emoji and body. A react with an empty emoji takes
// the actor's reaction away.
MessageAction edit(char target, const std::string& body) { return {ActionKind::Edit, id_of(target), "", body}; }
MessageAction remove(char target) { return {ActionKind::Delete, id_of(target), "", ""}; }
MessageAction react(char target, const std::string& emoji) { return {ActionKind::Reaction, id_of(target), emoji, ""}; }

// The sender check ignores case ("BOB"), and a target is looked up only in the given conversation,
// so carol's 'c' is UnknownTarget from bob's. Edits and deletes pass up to T0 +
// EDIT_WINDOW_SECONDS inclusive and are TooLate a second later or when the clock is far behind.
// Reactions ignore both the window and the sender, and an identical body gives Unchanged.
TEST(MessageActions, WhoMayDoWhatToWhichMessage) {
    struct Case {
        const char* what;
        std::string conversation;
        MessageAction action;
        std::string actor;
        bool actor_is_own;
        std::int64_t now;
        ActionVerdict expected;
    };
    const std::int64_t day = EDIT_WINDOW_SECONDS;
    const Case cases[] = {
        {"bob edits his own", "bob", edit('b', "x"), "bob", false, T0 + 60, ActionVerdict::Applied},
        {"bob deletes his own", "bob", remove('b'), "bob", false, T0 + 60, ActionVerdict::Applied},
        {"spelled otherwise, still bob", "bob", edit('b', "x"), "BOB", false, T0, ActionVerdict::Applied},
        {"bob edits one of alice's", "bob", edit('a', "x"), "bob", false, T0, ActionVerdict::NotTheSender},
        {"bob deletes one of alice's", "bob", remove('a'), "bob", false, T0, ActionVerdict::NotTheSender},
        {"bob edits carol's, from his conversation", "bob", edit('c', "x"), "bob", false, T0, ActionVerdict::UnknownTarget},
        {"bob reacts to carol's", "bob", react('c', THUMBS_UP), "bob", false, T0, ActionVerdict::UnknownTarget},
        {"an id nobody sent", "bob", remove('z'), "bob", false, T0, ActionVerdict::UnknownTarget},
        {"bob edits at the end of the window", "bob", edit('b', "x"), "bob", false, T0 + day, ActionVerdict::Applied},
        {"bob edits a second too late", "bob", edit('b', "x"), "bob", false, T0 + day + 1, ActionVerdict::TooLate},
        {"bob deletes a day too late", "bob", remove('b'), "bob", false, T0 + 2 * day, ActionVerdict::TooLate},
        {"a clock far behind", "bob", edit('b', "x"), "bob", false, T0 - 2 * day, ActionVerdict::TooLate},
        {"the same text again", "bob", edit('b', "from bob"), "bob", false, T0, ActionVerdict::Unchanged},
        {"alice edits her own", "bob", edit('a', "x"), "alice", true, T0, ActionVerdict::Applied},
        {"alice edits bob's", "bob", edit('b', "x"), "alice", true, T0, ActionVerdict::NotTheSender},
        {"alice edits her own too late", "bob", edit('a', "x"), "alice", true, T0 + day + 1, ActionVerdict::TooLate},
        {"bob reacts to alice's", "bob", react('a', THUMBS_UP), "bob", false, T0 + 9 * day, ActionVerdict::Applied},
        {"bob reacts to his own", "bob", react('b', THUMBS_UP), "bob", false, T0, ActionVerdict::Applied},
        {"bob takes away a reaction he never gave", "bob", react('a', ""), "bob", false, T0, ActionVerdict::Unchanged},
    };
    // Each case starts from a fresh book, and a copy is kept to compare against after a refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageBook book = alices_book();
        const MessageBook before = book;
        LineChange change;
        EXPECT_EQ(apply_message_action(book, c.conversation, c.action, c.actor, c.actor_is_own, c.now, change),
                  c.expected);
        // Applied cases are meant to change the book, so only refused ones are checked for
        // untouched lines and reactions.
        if (c.expected == ActionVerdict::Applied) continue;
        // Refused: nothing changed anywhere.
        for (const char id : {'a', 'b'}) {
            EXPECT_EQ(find_message(book, "bob", id_of(id))->line(), find_message(before, "bob", id_of(id))->line());
            EXPECT_TRUE(find_message(book, "bob", id_of(id))->reactions.empty());
        }
        EXPECT_EQ(find_message(book, "carol", id_of('c'))->line(), "[10:00:00] [carol]: from carol");
    }
}

// An edit keeps the time and sender, swaps the body and appends EDITED_MARK. change.before and
// change.after carry the old and new line. A delete replaces the body with MESSAGE_DELETED and
// drops the reactions, and from then on every edit, delete or reaction returns Deleted.
TEST(MessageActions, EditsAndDeletesChangeTheLineAndADeletedMessageTakesNothingMore) {
    MessageBook book = alices_book();
    LineChange change;
    ASSERT_EQ(apply_message_action(book, "bob", edit('b', "new words"), "bob", false, T0, change), ActionVerdict::Applied);
    EXPECT_EQ(change.before, "[10:00:00] [bob]: from bob");
    EXPECT_EQ(change.after, "[10:00:00] [bob]: new words" + std::string(texts::relay::EDITED_MARK));
    ASSERT_EQ(apply_message_action(book, "bob", react('b', THUMBS_UP), "alice", true, T0, change), ActionVerdict::Applied);
    ASSERT_EQ(apply_message_action(book, "bob", remove('b'), "bob", false, T0, change), ActionVerdict::Applied);
    EXPECT_EQ(change.before, "[10:00:00] [bob]: new words" + std::string(texts::relay::EDITED_MARK));
    EXPECT_EQ(change.after, "[10:00:00] [bob]: " + std::string(texts::relay::MESSAGE_DELETED));
    EXPECT_TRUE(find_message(book, "bob", id_of('b'))->reactions.empty());  // they went with it
    for (const MessageAction& later : {edit('b', "back"), remove('b'), react('b', HEART)})
        EXPECT_EQ(apply_message_action(book, "bob", later, "bob", false, T0, change), ActionVerdict::Deleted);
}

// Each person holds one reaction, matched without case, so "Bob" replaces bob's. The summary
// starts with four spaces and lists each emoji with its count, two spaces apart, in byte order. An
// empty emoji removes the person's reaction, and no reactions give "".
TEST(MessageActions, OneReactionPerPersonTheLatestWinsAndCountsAreShown) {
    MessageBook book = alices_book();
    LineChange change;
    const auto summary = [&] { return reaction_summary(find_message(book, "bob", id_of('a'))->reactions); };
    EXPECT_EQ(summary(), "");
    apply_message_action(book, "bob", react('a', THUMBS_UP), "bob", false, T0, change);
    apply_message_action(book, "bob", react('a', THUMBS_UP), "alice", true, T0, change);
    EXPECT_EQ(summary(), "    " + THUMBS_UP + " 2");
    apply_message_action(book, "bob", react('a', HEART), "Bob", false, T0, change);  // bob changes his mind
    EXPECT_EQ(summary(), "    " + HEART + " 1  " + THUMBS_UP + " 1");  // in the order of their bytes
    apply_message_action(book, "bob", react('a', ""), "bob", false, T0, change);
    EXPECT_EQ(summary(), "    " + THUMBS_UP + " 1");
}

// A null message quotes as REPLY_QUOTE_GONE. With 59 'x' followed by a two-byte character, the cut
// keeps the 59 'x' and adds "..." instead of splitting the character, and a line break becomes a
// space.
TEST(MessageActions, QuotesAndLinesAsTheScreenFindsThem) {
    MessageBook book = alices_book();
    const KnownMessage* bobs = find_message(book, "bob", id_of('b'));
    EXPECT_EQ(reply_quote_text(bobs), texts::relay::reply_quote("bob", "from bob"));
    EXPECT_EQ(reply_quote_text(nullptr), texts::relay::REPLY_QUOTE_GONE);
    // A long text is cut at a character boundary, and a line break does not make the quote two lines.
    KnownMessage long_one = message('l', false, "bob", std::string(59, 'x') + "\xC3\xA9" + "rest\nmore");
    EXPECT_EQ(reply_quote_text(&long_one), texts::relay::reply_quote("bob", std::string(59, 'x') + "..."));
    KnownMessage two_lines = message('t', false, "bob", "one\ntwo");
    EXPECT_EQ(reply_quote_text(&two_lines), texts::relay::reply_quote("bob", "one two"));

    // The screen finds an own message by its line, with or without a delivery mark; a peer's only exactly.
    const std::string alices = "[10:00:00] [alice]: from alice";
    // An own line still matches with READ_MARK appended, but not with other trailing text. A
    // peer's line must match exactly, and the lookup stays inside the named conversation.
    EXPECT_EQ(find_message_by_line(book, "bob", alices)->id, id_of('a'));
    EXPECT_EQ(find_message_by_line(book, "bob", alices + texts::relay::READ_MARK)->id, id_of('a'));
    EXPECT_EQ(find_message_by_line(book, "bob", alices + " and more"), nullptr);
    EXPECT_EQ(find_message_by_line(book, "bob", "[10:00:00] [bob]: from bob [READ]"), nullptr);
    EXPECT_EQ(find_message_by_line(book, "carol", alices), nullptr);

    // The own-message rule of the menu.
    EXPECT_TRUE(can_change_own_message(*find_message(book, "bob", id_of('a')), T0 + EDIT_WINDOW_SECONDS));
    EXPECT_FALSE(can_change_own_message(*find_message(book, "bob", id_of('a')), T0 + EDIT_WINDOW_SECONDS + 1));
    EXPECT_FALSE(can_change_own_message(*bobs, T0));
}

// MESSAGES_REMEMBERED + 5 distinct ids are stored, so the oldest are dropped and the count stays
// at the cap. Remembering id "1000010" again, here under "BOB", leaves its stored body "10".
TEST(MessageActions, AConversationRemembersABoundedNumberOfMessagesOnceEach) {
    MessageBook book;
    for (std::size_t i = 0; i < MESSAGES_REMEMBERED + 5; ++i) {
        KnownMessage m = message('x', false, "bob", std::to_string(i));
        m.id = std::to_string(1000000 + i);
        remember_message(book, "bob", m);
    }
    EXPECT_EQ(book.conversations["bob"].messages.size(), MESSAGES_REMEMBERED);
    EXPECT_EQ(find_message(book, "bob", "1000000"), nullptr);  // the oldest went
    KnownMessage again = message('x', false, "bob", "replaced?");
    again.id = "1000010";
    remember_message(book, "BOB", again);  // a duplicate id changes nothing
    EXPECT_EQ(find_message(book, "bob", "1000010")->body, "10");
}

}  // namespace
