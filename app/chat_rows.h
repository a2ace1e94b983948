// app/chat_rows.h — splits the chat view's display lines into the rows it draws: at line breaks, then
// wherever the text no longer fits the view. Pure functions over a font, so tests measure them headless.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ImFont;

struct ChatRow {
    uint32_t message;  // index into the conversation's lines
    uint32_t start;    // byte offset of the row in that line (an extra row: the index of its text)
    uint32_t length;   // bytes of the row (no line break, no blanks it was wrapped at)
    uint8_t extra = 0;  // 0: a piece of the line; CHAT_ROW_QUOTE above it, CHAT_ROW_REACTIONS under it
};
constexpr uint8_t CHAT_ROW_QUOTE = 1;      // the one-line quote above a reply
constexpr uint8_t CHAT_ROW_REACTIONS = 2;  // the reactions under a message

// Appends the rows of `line` (number `index` of its conversation) to `rows`: one row per line break, and
// each piece is wrapped at a word boundary to at most `wrap_width` pixels in `font` at `font_size`
// (a word longer than a row is cut between characters, never inside a UTF-8 sequence). An empty line
// or piece is one empty row.
void AppendWrappedRows(uint32_t index, const std::string& line, const ImFont* font, float font_size,
                       float wrap_width, std::vector<ChatRow>& rows);

// The conversation let go of its first `count` lines: removes their rows and renumbers the rest so row
// `message` fields index the lines that are left. Returns the number of rows removed.
std::size_t DropLeadingLineRows(uint32_t count, std::vector<ChatRow>& rows);

// The row shown above a conversation's kept lines once older ones were let go: where those lines are.
std::string OlderLinesNotice(uint64_t dropped_lines, bool logged);
