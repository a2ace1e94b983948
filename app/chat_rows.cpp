// app/chat_rows.cpp — wrapping chat lines into view rows (see chat_rows.h).
#include "app/chat_rows.h"

#include <imgui.h>

#include "crt/styles.h"

namespace {

// Appends the rows for the bytes from begin to end of line, a piece with no line break in it,
// stepping `at` forward until the piece is used up.
void wrap_piece(uint32_t index, const std::string& line, std::size_t begin, std::size_t end, const ImFont* font,
                float font_size, float wrap_width, std::vector<ChatRow>& rows) {
    // An empty piece still yields one empty row, so a blank line keeps its place in the view.
    if (begin == end) {
        rows.push_back({index, static_cast<uint32_t>(begin), 0});
        return;
    }
    // The wrap position is measured at the font's own size times this scale; a 13-pixel font drawn
    // at 26 gives 2.
    const float scale = font_size / font->FontSize;
    std::size_t at = begin;
    while (at < end) {
        const char* from = line.data() + at;
        const char* cut = font->CalcWordWrapPositionA(scale, from, line.data() + end, wrap_width);
        std::size_t stop = static_cast<std::size_t>(cut - line.data());
        // Not even one character fits: take one whole character so the walk always advances.
        if (stop <= at) stop = at + utf8_sequence_length(line, at);
        // The font's word wrap may cut anywhere in a long word; keep whole UTF-8 sequences together.
        while (stop < end && (static_cast<unsigned char>(line[stop]) & 0xC0) == 0x80) ++stop;
        // The row's length leaves out blanks before the cut: "ab cd" cut after "ab " gives a row
        // of 2 bytes, and the next row starts at "cd".
        std::size_t shown_end = stop;
        while (shown_end > at && line[shown_end - 1] == ' ') --shown_end;
        rows.push_back({index, static_cast<uint32_t>(at), static_cast<uint32_t>(shown_end - at)});
        at = stop;
        while (at < end && line[at] == ' ') ++at;  // a wrapped row does not start with the blank it broke at
    }
}

}  // namespace

void AppendWrappedRows(uint32_t index, const std::string& line, const ImFont* font, float font_size,
                       float wrap_width, std::vector<ChatRow>& rows) {
    std::size_t start = 0;
    for (;;) {
        // Each '\n' ends a piece, so "a\n" gives a row at 0 of length 1 and an empty row at 2.
        const std::size_t end = line.find('\n', start);
        const std::size_t stop = end == std::string::npos ? line.size() : end;
        // Without a font or a positive width, each piece becomes one unwrapped row.
        if (font && wrap_width > 0.0f) {
            wrap_piece(index, line, start, stop, font, font_size, wrap_width, rows);
        } else {
            rows.push_back({index, static_cast<uint32_t>(start), static_cast<uint32_t>(stop - start)});
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

std::size_t DropLeadingLineRows(uint32_t count, std::vector<ChatRow>& rows) {
    std::size_t first_kept = 0;
    while (first_kept < rows.size() && rows[first_kept].message < count) ++first_kept;
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first_kept));
    for (ChatRow& row : rows) row.message -= count;
    return first_kept;
}

std::string OlderLinesNotice(uint64_t dropped_lines, bool logged) {
    // One gives "1 older line ... is"; any other count takes the plural, such as "3 older lines
    // ... are".
    const bool one = dropped_lines == 1;
    const std::string count = std::to_string(dropped_lines) + (one ? " older line" : " older lines");
    if (logged)
        return "-- " + count + " of this conversation " + (one ? "is" : "are") +
               " kept in its chat log, not in memory: click to read them --";
    return "-- " + count + " of this conversation " + (one ? "was" : "were") +
           " let go to save memory (chat logging keeps them) --";
}
