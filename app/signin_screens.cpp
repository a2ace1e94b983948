// app/signin_screens.cpp — the "Sign Up" and "Login" windows; the buttons' work is in signin_logic.cpp.
//
// While a request of these forms is in flight the buttons that would send another are disabled and a
// busy line says what the program waits for; the window keeps drawing meanwhile.
#include <cstring>
#include <string>

#include <imgui.h>

#include "app/keys.h"
#include "app/screens.h"
#include "app/signin_logic.h"
#include "app/test_dump.h"

namespace {

void DrawResult(const std::string& text) {
    if (text.empty()) return;
    ImGui::TextWrapped("%s", text.c_str());
    TestHookRect("result");
    TestHookNote(("result " + text).c_str());
}

void DrawBusyLine() {
    const std::string busy = signin_busy_text(web_clock());
    if (busy.empty()) return;
    ImGui::TextColored(ImVec4(1.0f, 0.85f, 0.3f, 1.0f), "%s", busy.c_str());
    TestHookNote("busy");
}

// A field whose Enter submits the form: true when Enter went down while it was being edited.
bool SubmittingField(const char* label, char* buffer, bool password) {
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (password) flags |= ImGuiInputTextFlags_Password;
    return ImGui::InputText(label, buffer, SIGNIN_FIELD_SIZE, flags);
}

void DrawDeleteConfirm() {
    ImGui::TextColored(ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "This action is permanent!");
    if (ImGui::Button("Confirm Deletion")) press_confirm_deletion();
    TestHookItem("Confirm Deletion");
    DrawResult(delete_result);
}

void DrawChangePasswordForm() {
    const bool entered = SubmittingField("New Password", new_password, true);
    TestHookItem("New Password", true);
    if (ImGui::Button("Confirm Change") || entered) press_confirm_change();
    TestHookItem("Confirm Change");
}

// A sign-in window fits the display across and its content down (a height of 0 fits it every frame),
// whatever size an older layout file remembers: no reason is cut off and no button hides below a scroll.
void PlaceSigninWindow(ImVec2 pos, float preferred_width) {
    ImGui::SetNextWindowPos(pos, ImGuiCond_Once);
    const float width = fitted_window_width(preferred_width, pos.x, ImGui::GetIO().DisplaySize.x);
    ImGui::SetNextWindowSize(ImVec2(width, 0.0f), ImGuiCond_Always);
}

}  // namespace

void DrawSignUpScreen() {
    TestHookBeginFrame("signup");
    PlaceSigninWindow(ImVec2(100, 100), 600.0f);
    ImGui::Begin("Sign Up");
    TestHookWindow("Sign Up");
    bool entered = SubmittingField("New Username", signup_username, false);
    TestHookItem("New Username", true);
    TestHookNote((std::string("signup name ") + signup_username).c_str());
    entered |= SubmittingField("New Password", signup_password, true);
    TestHookItem("New Password", true);
    TestHookNote(("signup password length " + std::to_string(std::strlen(signup_password))).c_str());
    const bool busy = signin_busy();
    ImGui::BeginDisabled(busy);
    if (ImGui::Button("Create Account") || (entered && !busy)) press_create_account();
    TestHookItem("Create Account");
    ImGui::EndDisabled();
    DrawBusyLine();
    DrawResult(sign_up_result);
    if (ImGui::Button("Proceed to Login")) press_proceed_to_login();
    TestHookItem("Proceed to Login");
    ImGui::End();
    TestHookEndFrame();
}

void DrawLoginScreen() {
    TestHookBeginFrame("login");
    PlaceSigninWindow(ImVec2(50, 150), 650.0f);
    ImGui::Begin("Login");
    TestHookWindow("Login");
    bool entered = SubmittingField("Username", login_username, false);
    TestHookItem("Username", true);
    TestHookNote((std::string("login name ") + login_username).c_str());
    entered |= SubmittingField("Password", login_password, true);
    TestHookItem("Password", true);
    TestHookNote(("password length " + std::to_string(std::strlen(login_password))).c_str());
    const bool busy = signin_busy();
    ImGui::BeginDisabled(busy);
    if (ImGui::Button("Log In") || (entered && !busy)) press_log_in();
    TestHookItem("Log In");
    ImGui::EndDisabled();
    DrawBusyLine();
    DrawResult(login_result);
    if (ImGui::Button("Back to Sign Up")) press_back_to_sign_up();
    TestHookItem("Back to Sign Up");
    ImGui::BeginDisabled(busy);
    if (ImGui::Button("Delete Account")) show_delete_confirm = !show_delete_confirm;
    TestHookItem("Delete Account");
    if (show_delete_confirm) DrawDeleteConfirm();
    if (ImGui::Button("Change Password")) show_change_password = !show_change_password;
    TestHookItem("Change Password");
    if (show_change_password) DrawChangePasswordForm();
    ImGui::EndDisabled();
    // The outcome of a change stays in sight after the form closes on success.
    DrawResult(change_result);
    ImGui::End();
    TestHookEndFrame();
}
