// app/emoji.h — emoji for the input box without a window: the ":name:" table and its completion, the
// picker's grid, inserting at the caret, and the display form of text (accents composed onto their letters).
// Pure functions, any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

// The emoji (UTF-8) a ":name:" stands for, without the colons ("smile" → 😀); empty when the name is unknown.
std::string emoji_for_name(const std::string& name);

// A ":name:" the user just finished typing: the bytes [start, end) of the text are to become `emoji`.
struct EmojiCompletion {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string emoji;
};
// Looks at the text just before the byte offset `caret` (the caret of the input box): when it ends in
// ":name:" with a known name, says what to replace. Unknown names, a caret inside a UTF-8 sequence or past
// the end give nothing, so ordinary colons ("12:30:") are left alone.
std::optional<EmojiCompletion> emoji_completion(const std::string& text, std::size_t caret);

// The picker's grid: common emoji in the order shown, each one glyph (UTF-8).
extern const char* const picker_emoji[];
extern const std::size_t picker_emoji_count;

// Puts `insert` into the zero-terminated `buffer` of `capacity` bytes at byte offset `caret` (clamped to the
// text's end and moved back to the start of a UTF-8 sequence). Returns the offset just after the inserted
// text, or nothing when it would not fit (the buffer is then unchanged).
std::optional<std::size_t> insert_at_caret(char* buffer, std::size_t capacity, std::size_t caret,
                                           const std::string& insert);

// The text as it is drawn: composed (NFC), so an accent typed as a combining mark after its letter draws as
// the letter's accented form. ASCII text and text that is not valid UTF-8 come back unchanged; the bytes
// kept and sent are never changed, only what is drawn.
std::string display_form(const std::string& utf8);
