// app/log_prompt.cpp — the lobby's chat-log controls: the masked log password field with its "Unlock Logs"
// button, the result of the last attempt, and the "Save chats" switch. The work is done by
// storage/log_unlock; this file only draws and dispatches.
#include "app/log_prompt.h"
#include "storage/texts.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <sodium.h>

#include <string>

#include "app/test_dump.h"
#include "storage/chat_log.h"
#include "storage/log_unlock.h"
#include "storage/settings.h"
#include "store/unread.h"

namespace {

constexpr int kPasswordFieldSize = 128;
char log_password[kPasswordFieldSize] = {};  // main thread; wiped after every attempt
char log_password_again[kPasswordFieldSize] = {};  // main thread; the new password typed again; wiped likewise
LogUnlockOutcome last_unlock;                // main thread; what the last attempt said
int logs_are_new = -1;                       // main thread; log_password_is_new() as last read, -1 to read again

}  // namespace

// The text field keeps its own copies of what was typed (edit buffers and undo history) while it is the
// active widget. Wipe them and let go of the field, so the password lives nowhere after the attempt.
void ForgetPasswordEdits(ImGuiID field_id) {
    ImGuiContext& g = *GImGui;
    ImGuiInputTextState& state = g.InputTextState;
    if (state.ID == field_id) {
        if (state.TextW.Data) sodium_memzero(state.TextW.Data, state.TextW.Capacity * sizeof(ImWchar));
        if (state.TextA.Data) sodium_memzero(state.TextA.Data, state.TextA.Capacity);
        if (state.InitialTextA.Data) sodium_memzero(state.InitialTextA.Data, state.InitialTextA.Capacity);
        sodium_memzero(&state.Stb.undostate, sizeof state.Stb.undostate);
        state.ClearFreeMemory();
        state.CurLenW = state.CurLenA = 0;
        state.ID = 0;  // the next activation starts a fresh edit state
    }
    if (g.ActiveId == field_id) ImGui::ClearActiveID();
}

namespace {

// While no log exists the password is being chosen: a second field catches a typing slip that would
// otherwise lock the user out of every line saved under it.
void DrawUnlockRow() {
    if (logs_are_new < 0) logs_are_new = log_password_is_new() ? 1 : 0;
    ImGui::TextUnformatted(logs_are_new ? "New chat log password (twice):" : "Chat log password:");
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue;
    bool entered = ImGui::InputText("##LogPassword", log_password, sizeof log_password, flags);
    if (logs_are_new) entered = false;  // Enter in the first of two fields is not yet a choice
    const ImGuiID field_id = ImGui::GetItemID();
    TestHookItem("Log Password", true);
    ImGuiID again_id = 0;
    if (logs_are_new) {
        entered = ImGui::InputText("##LogPasswordAgain", log_password_again, sizeof log_password_again, flags);
        again_id = ImGui::GetItemID();
        TestHookItem("Log Password Again", true);
    }
    ImGui::SameLine();
    const bool pressed = ImGui::Button("Unlock Logs");
    TestHookItem("Unlock Logs");
    if (pressed || entered) {
        ForgetPasswordEdits(field_id);
        if (again_id) ForgetPasswordEdits(again_id);
        last_unlock = logs_are_new ? unlock_chat_logs(log_password, sizeof log_password, log_password_again,
                                                      sizeof log_password_again)
                                   : unlock_chat_logs(log_password, sizeof log_password);
        logs_are_new = -1;
    }
}

}  // namespace

LogUnlockOutcome unlock_chat_logs(char* field, std::size_t field_size, char* confirm, std::size_t confirm_size) {
    const bool was_unlocked = has_log_key;
    LogUnlockOutcome outcome = press_unlock_logs(field, field_size, confirm, confirm_size);
    if (outcome.unlocked && !was_unlocked) restore_unread_counts();
    return outcome;
}

void DrawLogPasswordPrompt() {
    if (has_log_key) {
        ImGui::TextUnformatted(texts::storage::LOGS_UNLOCKED);
        TestHookNote("logs unlocked");
    } else {
        DrawUnlockRow();
    }
    if (!last_unlock.message.empty() && !last_unlock.unlocked) {
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", last_unlock.message.c_str());
        TestHookNote(("log unlock: " + last_unlock.message).c_str());
    }
    bool save = settings.save_chats != 0;
    if (ImGui::Checkbox("Save chats", &save)) set_save_chats(save);
    TestHookItem("Save chats");
    if (save && !has_log_key) {
        ImGui::SameLine();
        ImGui::TextDisabled("(from when the logs are unlocked)");
    }
}
