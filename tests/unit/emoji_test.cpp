// tests/unit/emoji_test.cpp — app/emoji.cpp: the ":name:" table, completion before the caret, inserting at
// the caret, and the composed display form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/emoji.h"

TEST(EmojiNames, TableGivesTheEmojiOfEachName) {
    struct Case { const char* name; const char* emoji; };
    const Case cases[] = {
        {"smile", u8"😀"}, {"grinning", u8"😀"}, {"joy", u8"😂"}, {"thumbsup", u8"👍"}, {"+1", u8"👍"},
        {"-1", u8"👎"}, {"tada", u8"🎉"}, {"heart", u8"❤"}, {"fire", u8"🔥"}, {"100", u8"💯"},
        {"coffee", u8"☕"}, {"rocket", u8"🚀"},
        // Unknown, wrong case, with the colons, empty: nothing.
        {"smiles", ""}, {"Smile", ""}, {":smile:", ""}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(emoji_for_name(c.name), c.emoji) << c.name;
}

TEST(EmojiNames, EveryPickerEmojiIsOneCharacterAboveAscii) {
    ASSERT_GT(picker_emoji_count, 20u);
    for (std::size_t i = 0; i < picker_emoji_count; ++i) {
        const std::string e = picker_emoji[i];
        EXPECT_GE(e.size(), 3u) << i;
        EXPECT_LE(e.size(), 4u) << i;
    }
}

TEST(EmojiCompletion, FinishedNameBeforeTheCaretIsReplaced) {
    struct Case { const char* text; std::size_t caret; bool found; std::size_t start, end; const char* emoji; };
    const Case cases[] = {
        {":smile:", 7, true, 0, 7, u8"😀"},
        {"hi :tada:", 9, true, 3, 9, u8"🎉"},
        {"a :+1: b", 6, true, 2, 6, u8"👍"},            // caret just after the name, text goes on
        {"a :+1: b", 8, false, 0, 0, ""},               // caret elsewhere: typed earlier, left alone
        {"12:30:", 6, false, 0, 0, ""},                 // a time, not a name
        {"::", 2, false, 0, 0, ""},                     // no name between the colons
        {"smile:", 6, false, 0, 0, ""},                 // no opening colon
        {":Smile:", 7, false, 0, 0, ""},                // names are lower case
        {":smi le:", 8, false, 0, 0, ""},               // a space ends a name
        {":smile:", 8, false, 0, 0, ""},                // caret past the end
        {"", 0, false, 0, 0, ""},
        {":joy::joy:", 10, true, 5, 10, u8"😂"},        // the second one, the first was already there
    };
    for (const Case& c : cases) {
        auto done = emoji_completion(c.text, c.caret);
        ASSERT_EQ(done.has_value(), c.found) << c.text << " @" << c.caret;
        if (!done) continue;
        EXPECT_EQ(done->start, c.start) << c.text;
        EXPECT_EQ(done->end, c.end) << c.text;
        EXPECT_EQ(done->emoji, c.emoji) << c.text;
    }
}

TEST(EmojiInsert, GoesAtTheCaretAndNeverSplitsACharacter) {
    struct Case { const char* before; std::size_t caret; const char* after; std::size_t new_caret; };
    const Case cases[] = {
        {"", 0, u8"😀", 4},
        {"ab", 1, u8"a😀b", 5},
        {"ab", 99, u8"ab😀", 6},                         // past the end: at the end
        {u8"é", 1, u8"😀é", 4},                          // inside é's two bytes: before it, not between them
        {u8"x😀", 3, u8"x😀😀", 5},                      // inside an emoji: before it
    };
    for (const Case& c : cases) {
        char buffer[16] = {};
        std::strcpy(buffer, c.before);
        auto caret = insert_at_caret(buffer, sizeof(buffer), c.caret, u8"😀");
        ASSERT_TRUE(caret.has_value()) << c.before;
        EXPECT_STREQ(buffer, c.after) << c.before;
        EXPECT_EQ(*caret, c.new_caret) << c.before;
    }
}

TEST(EmojiInsert, TooLongForTheBufferLeavesItAsItWas) {
    char buffer[8] = "abcd";  // 4 bytes + a 4-byte emoji + terminator = 9 > 8
    EXPECT_FALSE(insert_at_caret(buffer, sizeof(buffer), 2, u8"😀").has_value());
    EXPECT_STREQ(buffer, "abcd");
    char exact[9] = "abcd";   // exactly fits
    ASSERT_TRUE(insert_at_caret(exact, sizeof(exact), 4, u8"😀").has_value());
    EXPECT_STREQ(exact, u8"abcd😀");
}

TEST(EmojiDisplayForm, AccentsComposeOnlyForDrawing) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"cafe\xCC\x81", u8"café"},                              // e + U+0301 → é
        {"A\xCC\x8A", u8"Å"},                                    // A + ring above
        {u8"😀 ok", u8"😀 ok"},                                  // already composed: unchanged
        {"q\xCC\x81", "q\xCC\x81"},                              // no composed form: the mark stays
        {"bad \xF0\x9F\x98", "bad \xF0\x9F\x98"},               // cut UTF-8: unchanged, not replaced
        {"\xC3\x28", "\xC3\x28"},                                // ill-formed: unchanged
    };
    for (const Case& c : cases) EXPECT_EQ(display_form(c.in), c.out) << c.in;
}
