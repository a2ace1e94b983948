// app/bidi_text.cpp — display order and Arabic joining of one row through GNU FriBidi (see bidi_text.h).
#include "app/bidi_text.h"

#include <fribidi.h>

#include <vector>

namespace {

// Judged by code-point blocks alone (Hebrew through Arabic, and their presentation forms), so
// everything inside them counts, digits and marks included, not only strong letters.
bool is_right_to_left_letter(FriBidiChar c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC);
}

// What FriBidi leaves in a visual string that no font should draw: the place-holder after a ligature,
// zero-width and direction marks.
bool is_invisible_mark(FriBidiChar c) {
    return c == 0xFEFF || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Decodes strict UTF-8; false for anything malformed (then the caller leaves the text alone).
bool decode_utf8(const std::string& text, std::vector<FriBidiChar>& out) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // Continuation bytes after the lead, read from its high bits: 110xxxxx one, 1110xxxx two,
        // 11110xxx three. The decode fails on a stray continuation byte, on 0xF8 and above, or on
        // a sequence running past the end.
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return false;
        FriBidiChar c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            // Six payload bits per continuation byte: D7 90 gives (0x17 << 6) | 0x10 = U+05D0.
            c = (c << 6) | (cont & 0x3F);
        }
        out.push_back(c);
        i += extra + 1;
    }
    return true;
}

void encode_utf8(FriBidiChar c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Every right-to-left letter is encoded with a lead byte of 0xD6 or more; most rows have none.
static bool may_hold_right_to_left(const std::string& utf8) {
    // A byte scan before any decoding; a hit only means the full check runs.
    for (char byte : utf8)
        if (static_cast<unsigned char>(byte) >= 0xD6) return true;
    return false;
}

bool has_right_to_left(const std::string& utf8) {
    if (!may_hold_right_to_left(utf8)) return false;
    std::vector<FriBidiChar> chars;
    // Malformed text counts as having none, since visual_order leaves it unchanged.
    if (!decode_utf8(utf8, chars)) return false;
    for (FriBidiChar c : chars)
        if (is_right_to_left_letter(c)) return true;
    return false;
}

// Unlike visual_order, fribidi_log2vis here also fills to_visual, the visual index of each logical
// code point, and levels, which are odd for right-to-left.
VisualLine visual_line(const std::string& utf8) {
    VisualLine line;
    std::vector<FriBidiChar> logical;
    const bool decoded = decode_utf8(utf8, logical);
    const int n = static_cast<int>(logical.size());
    bool any = false;
    for (FriBidiChar c : logical) any |= is_right_to_left_letter(c);
    std::vector<FriBidiChar> visual(logical.size());
    std::vector<FriBidiStrIndex> to_visual(logical.size());
    std::vector<FriBidiLevel> levels(logical.size());
    FriBidiParType direction = FRIBIDI_PAR_ON;
    if (!decoded || !any ||
        fribidi_log2vis(logical.data(), static_cast<FriBidiStrIndex>(n), &direction, visual.data(), to_visual.data(),
                        nullptr, levels.data()) == 0) {
        // Nothing to reorder: the caret columns are the logical places themselves, and text that
        // failed to decode keeps only column 0.
        line.text = utf8;
        if (!decoded) logical.clear();
        for (int i = 0; i <= static_cast<int>(logical.size()); ++i) line.caret_column.push_back(i);
        return line;
    }
    // Columns count only what is drawn: marks and ligature place-holders take no place.
    std::vector<int> drawn_before(visual.size() + 1, 0);
    for (size_t v = 0; v < visual.size(); ++v) {
        const bool drawn = !is_invisible_mark(visual[v]);
        drawn_before[v + 1] = drawn_before[v] + (drawn ? 1 : 0);
        if (drawn) encode_utf8(visual[v], line.text);
    }
    // left_edge is the column just left of logical character i as drawn, and right_edge the one
    // just right of it.
    auto left_edge = [&](int i) { return drawn_before[static_cast<size_t>(to_visual[static_cast<size_t>(i)])]; };
    auto right_edge = [&](int i) { return drawn_before[static_cast<size_t>(to_visual[static_cast<size_t>(i)]) + 1]; };
    auto rtl = [&](int i) { return (levels[static_cast<size_t>(i)] & 1) != 0; };
    // Two Hebrew letters: to_visual is 1, 0, so place 0 gets right_edge(0) = 2 and place 1 gets
    // right_edge(1) = 1.
    for (int i = 0; i < n; ++i) line.caret_column.push_back(rtl(i) ? right_edge(i) : left_edge(i));
    // The end sits at the far edge of the last logical character; in that example left_edge(1) =
    // 0, giving columns 2, 1, 0.
    if (n > 0) line.caret_column.push_back(rtl(n - 1) ? left_edge(n - 1) : right_edge(n - 1));
    else line.caret_column.push_back(0);
    return line;
}

// Gives the same text as visual_line, without the index maps, and returns early for empty rows or
// rows with no right-to-left letter.
std::string visual_order(const std::string& utf8) {
    if (!may_hold_right_to_left(utf8)) return utf8;
    std::vector<FriBidiChar> logical;
    if (!decode_utf8(utf8, logical) || logical.empty()) return utf8;
    bool any = false;
    for (FriBidiChar c : logical) any |= is_right_to_left_letter(c);
    if (!any) return utf8;
    std::vector<FriBidiChar> visual(logical.size());
    FriBidiParType direction = FRIBIDI_PAR_ON;  // from the first strong letter
    // Reorders, mirrors brackets and joins Arabic (presentation forms and lam-alef ligatures).
    if (fribidi_log2vis(logical.data(), static_cast<FriBidiStrIndex>(logical.size()), &direction, visual.data(),
                        nullptr, nullptr, nullptr) == 0)
        return utf8;
    // Only a starting guess: dropped marks shrink the result, and a joined form can take three
    // bytes where its letter took two.
    std::string out;
    out.reserve(utf8.size());
    for (FriBidiChar c : visual)
        if (!is_invisible_mark(c)) encode_utf8(c, out);
    return out;
}
