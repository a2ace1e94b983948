// app/bidi_text.h — puts one drawn row of text into display order: right-to-left runs (Hebrew, Arabic)
// reversed and Arabic letters joined into their contextual forms, by GNU FriBidi. The GUI library draws
// glyphs strictly left to right, one code point each, so this is done per row, after wrapping (a wrapped
// message keeps its first words on its first row). Pure functions, any thread.
#pragma once
#include <string>
#include <vector>

// True when the UTF-8 text holds a right-to-left letter (Hebrew, Arabic, Syriac, Thaana, N'Ko, their
// presentation forms), i.e. when visual_order could change it.
bool has_right_to_left(const std::string& utf8);

// The row in display order. The paragraph direction comes from its first strong letter (a chat line
// starts with its Latin time stamp and name, so those stay on the left). Text without right-to-left
// letters, and text that is not valid UTF-8, comes back unchanged. Ligature place-holders and
// invisible direction marks are dropped from the result.
std::string visual_order(const std::string& utf8);

// One line of an edit box in display order, with where its caret is drawn.
struct VisualLine {
    std::string text;              // visual_order of the line
    std::vector<int> caret_column; // for each logical caret place 0..n (n code points), the code points of
                                   // `text` left of the drawn caret
};
// The caret stands at the edge of the character after it in logical order (its right edge when that
// letter is right-to-left), at the end of the line by the last character's far edge. Where directions
// meet, two logical places can share a column: the usual compromise of a single caret. Text without
// right-to-left letters, or not valid UTF-8, comes back as it is with columns 0..n.
VisualLine visual_line(const std::string& utf8);
