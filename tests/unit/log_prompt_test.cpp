// tests/unit/log_prompt_test.cpp — the lobby's log password prompt in a headless GUI: typing the password
// and pressing Enter unlocks the logs, and afterwards the text field's own edit buffers hold no copy of it.
#include "app/log_prompt.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "storage/chat_log.h"
#include "storage/log_unlock.h"
#include "storage/settings.h"
#include "tests/unit/headless_imgui.h"
#include "temp_workdir.h"

namespace {

constexpr int kEnterKey = 13;

class LogPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(workdir_.enter("log_prompt_test"));
        wipe_log_key();
        ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnterKey;
    }
    void TearDown() override {
        wipe_log_key();
        ASSERT_TRUE(workdir_.leave());
    }

    // One lobby frame with only the prompt in it; `focus` puts the keyboard into the password field.
    void frame(bool focus = false) {
        gui_.begin();
        ImGui::Begin("Connect");
        if (focus) ImGui::SetKeyboardFocusHere();
        DrawLogPasswordPrompt();
        ImGui::End();
        gui_.end();
    }

    HeadlessImGui gui_;
    TempWorkdir workdir_;
};

TEST_F(LogPromptTest, EnterUnlocksAndTheFieldKeepsNoCopyOfThePassword) {
    // Logs kept from an earlier run: the prompt asks for the password once (a new one is typed twice).
    char first[] = "prompt secret";
    char again[] = "prompt secret";
    ASSERT_TRUE(press_unlock_logs(first, sizeof first, again, sizeof again).unlocked);
    save_logs_enabled = true;
    save_chat_log("bob", "a line from an earlier run");
    save_logs_enabled = false;  // no writer outliving the test folder
    ASSERT_FALSE(log_password_is_new());
    wipe_log_key();
    frame(true);
    frame();
    ImGui::GetIO().AddInputCharactersUTF8("prompt secret");
    frame();
    const ImGuiInputTextState& state = GImGui->InputTextState;
    ASSERT_NE(state.ID, 0u) << "the password field should be the one being edited";
    EXPECT_EQ(state.CurLenA, 13);

    ImGui::GetIO().KeysDown[kEnterKey] = true;
    frame();
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    frame();
    EXPECT_TRUE(has_log_key);
    EXPECT_EQ(state.ID, 0u);
    EXPECT_EQ(state.TextW.Data, nullptr);
    EXPECT_EQ(state.TextA.Data, nullptr);
    EXPECT_EQ(state.InitialTextA.Data, nullptr);
    EXPECT_EQ(GImGui->ActiveId, 0u);
    frame();  // the unlocked prompt draws without the field
}

}  // namespace
