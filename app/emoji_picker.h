// app/emoji_picker.h — the emoji button beside the chat input, its grid of common emoji, and the input box's
// emoji hooks (":name:" completion, the caret the picker inserts at). The logic is in app/emoji.h.
// Main thread only.
#pragma once
#include <cstddef>
#include <string>

struct ImGuiInputTextCallbackData;

// The input box's callback calls this for the edit and always events: a finished ":name:" becomes its emoji,
// and the caret is remembered (or set, after the picker inserted something) for the picker.
void InputBoxEmojiHooks(ImGuiInputTextCallbackData* data);

// Width the button takes beside the input box, spacing included.
float EmojiButtonWidth();

// Draws the button and, while open, the grid; a click on an emoji puts it into `buffer` (zero-terminated,
// `capacity` bytes) at the caret last seen in the box. Returns true when it did (the caller gives the box
// the focus again).
bool DrawEmojiPicker(char* buffer, std::size_t capacity);
