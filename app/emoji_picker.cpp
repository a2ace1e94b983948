// app/emoji_picker.cpp — the emoji button and grid beside the chat input, and the input box's emoji hooks.
#include "app/emoji_picker.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/emoji.h"
#include "app/test_dump.h"

namespace {

// With the current grid of 40 emoji this gives 4 rows.
constexpr int kGridColumns = 10;
// Side of a grid cell in pixels, and also the emoji button's width.
constexpr float kCellSize = 34.0f;

int input_caret = -1;    // byte offset of the box's caret when it was last active; -1: never active
int pending_caret = -1;  // where the caret goes when the box is next active (after an insert); -1: nowhere

}  // namespace

// For an edit, the text up to BufTextLen is checked at the box's byte caret. A finished ":name:"
// is deleted and the emoji is inserted at its start. Dear ImGui moves CursorPos on both calls, so
// the caret ends just after the emoji.
void InputBoxEmojiHooks(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
        const std::string text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
        if (auto done = emoji_completion(text, static_cast<std::size_t>(data->CursorPos))) {
            data->DeleteChars(static_cast<int>(done->start), static_cast<int>(done->end - done->start));
            data->InsertChars(static_cast<int>(done->start), done->emoji.c_str());
        }
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
        // Set by DrawEmojiPicker after an insert. The value is clamped in case the text got
        // shorter, and the selection is collapsed so the next keystroke does not replace selected
        // text. It is cleared so it is applied only once.
        if (pending_caret >= 0) {
            data->CursorPos = std::min(pending_caret, data->BufTextLen);
            data->SelectionStart = data->SelectionEnd = data->CursorPos;
            pending_caret = -1;
        }
        // The always event comes every frame while the box is active. The last value therefore
        // survives the click on the emoji button, which takes the focus away from the box.
        input_caret = data->CursorPos;
    }
}

float EmojiButtonWidth() { return kCellSize + ImGui::GetStyle().ItemSpacing.x; }

bool DrawEmojiPicker(char* buffer, std::size_t capacity) {
    // "##Emoji" gives the button an ID separate from its glyph label.
    if (ImGui::Button(u8"😀##Emoji", ImVec2(kCellSize, 0))) ImGui::OpenPopup("emoji_picker");
    TestHookItem("Emoji");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Emoji (or type :name:, e.g. :smile:)");
    if (!ImGui::BeginPopup("emoji_picker")) return false;
    bool inserted = false;
    for (std::size_t i = 0; i < picker_emoji_count; ++i) {
        if (i % kGridColumns != 0) ImGui::SameLine();
        // The ID comes from the index, so each grid button has its own ID whatever its glyph.
        ImGui::PushID(static_cast<int>(i));
        const bool clicked = ImGui::Button(picker_emoji[i], ImVec2(kCellSize, kCellSize));
        TestHookItem((std::string("emoji ") + picker_emoji[i]).c_str());
        ImGui::PopID();
        if (!clicked) continue;
        // If the box was never active, the emoji goes at the end of the text.
        const std::size_t caret = input_caret >= 0 ? static_cast<std::size_t>(input_caret) : strnlen(buffer, capacity);
        // When the emoji does not fit, the buffer stays as it was and nothing is reported, but the
        // grid still closes.
        if (auto after = insert_at_caret(buffer, capacity, caret, picker_emoji[i])) {
            pending_caret = static_cast<int>(*after);
            inserted = true;
        }
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    return inserted;
}
