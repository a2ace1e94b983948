// tests/unit/bidi_text_test.cpp — display order of drawn rows: Hebrew and Arabic runs reversed, Arabic
// letters joined into their contextual forms, everything else untouched; and a wrapped Hebrew message
// keeps its first words on its first row (reordering happens per row, after wrapping).
#include "app/bidi_text.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "app/chat_rows.h"
#include "headless_imgui.h"

namespace {

TEST(BidiText, DisplayOrderTable) {
    struct Case {
        const char* what;
        std::string logical, visual;
        bool right_to_left;
    } cases[] = {
        {"Latin stays", "[10:00] [bob]: hello", "[10:00] [bob]: hello", false},
        {"Cyrillic and Greek stay", "Привет Ωμέγα", "Привет Ωμέγα", false},
        {"empty", "", "", false},
        {"Hebrew word reversed", "שלום", "םולש", true},
        {"Hebrew run inside a Latin chat line keeps its words in reading order",
         "[10:00] [bob]: שלום עולם", "[10:00] [bob]: םלוע םולש", true},
        {"brackets around Hebrew stay around it", "x (שלום) y", "x (םולש) y", true},
        // س ل ا م: seen initial, lam-alef final ligature, meem isolated — shown right to left.
        {"Arabic joined with a lam-alef ligature", "سلام", "\uFEE1\uFEFC\uFEB3", true},
        // ب ي ت: beh initial, yeh medial, teh final.
        {"Arabic joined letters", "بيت", "\uFE96\uFEF4\uFE91", true},
        {"lam-alef alone", "لا", "\uFEFB", true},
        {"invalid UTF-8 is left alone", "\xD7 \xA9\xD7", "\xD7 \xA9\xD7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(visual_order(c.logical), c.visual);
        EXPECT_EQ(has_right_to_left(c.logical), c.right_to_left);
    }
}

// What the input box draws while Hebrew or Arabic is typed: the line in reading order, and the column of
// the caret for each place in the logical text (the edit buffer keeps logical order).
TEST(BidiText, EditLineCaretColumns) {
    struct Case {
        const char* what;
        std::string logical, visual;
        std::vector<int> columns;
    } cases[] = {
        {"Latin: columns as typed", "abc", "abc", {0, 1, 2, 3}},
        {"empty", "", "", {0}},
        // Before ש (first typed) the caret is at its right edge; after the last letter, at the left end.
        {"Hebrew word", "שלום", "םולש", {4, 3, 2, 1, 0}},
        // The next Hebrew letter typed at the end lands left of ם: the caret waits there.
        {"Latin then Hebrew", "hi שלום", "hi םולש", {0, 1, 2, 7, 6, 5, 4, 3}},
        // A right-to-left line with a number: the digits read left to right, at the left, and the caret
        // after them stays at their right for the next digit.
        {"Hebrew then a number", "אב 12", "12 בא", {5, 4, 3, 0, 1, 2}},
        // The lam-alef ligature is one glyph for two letters: the place between them shares a column.
        {"Arabic with a ligature", "سلام", "\uFEE1\uFEFC\uFEB3", {3, 2, 2, 1, 0}},
        {"invalid UTF-8: left alone", "\xD7 x", "\xD7 x", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VisualLine line = visual_line(c.logical);
        EXPECT_EQ(line.text, c.visual);
        EXPECT_EQ(line.caret_column, c.columns);
    }
}

TEST(BidiText, AWrappedHebrewMessageKeepsItsFirstWordsOnTheFirstRow) {
    HeadlessImGui gui;
    gui.begin();
    const float ch = ImGui::CalcTextSize("x").x;  // monospaced; Hebrew letters measure as the fallback glyph
    const std::string line = "[12:00] [bob]: אחת שתיים שלוש ארבע";
    std::vector<ChatRow> rows;
    AppendWrappedRows(0, line, ImGui::GetFont(), ImGui::GetFontSize(), 25 * ch + 0.5f, rows);
    ASSERT_EQ(rows.size(), 2u);
    std::vector<std::string> shown;
    for (const ChatRow& r : rows) shown.push_back(visual_order(line.substr(r.start, r.length)));
    EXPECT_EQ(shown[0], "[12:00] [bob]: םייתש תחא");  // "one two", read right to left
    EXPECT_EQ(shown[1], "עברא שולש");                // "three four" on the second row
    gui.end();
}

}  // namespace
