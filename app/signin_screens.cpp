// app/signin_screens.cpp — the "Sign Up" and "Login" windows; the buttons' work is in signin_logic.cpp.
#include <imgui.h>

#include "app/screens.h"
#include "app/signin_logic.h"
#include "app/test_dump.h"

namespace {

void DrawResult(const std::string& text) {
    if (!text.empty()) ImGui::TextWrapped("%s", text.c_str());
}

void DrawDeleteConfirm() {
    ImGui::TextColored(ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "This action is permanent!");
    if (ImGui::Button("Confirm Deletion")) press_confirm_deletion();
    TestHookItem("Confirm Deletion");
    DrawResult(delete_result);
}

void DrawChangePasswordForm() {
    ImGui::InputText("New Password", new_password, SIGNIN_FIELD_SIZE, ImGuiInputTextFlags_Password);
    TestHookItem("New Password", true);
    if (ImGui::Button("Confirm Change")) press_confirm_change();
    TestHookItem("Confirm Change");
    DrawResult(change_result);
}

}  // namespace

void DrawSignUpScreen() {
    TestHookBeginFrame("signup");
    ImGui::SetNextWindowSize(ImVec2(1100, 600), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowPos(ImVec2(100, 100), ImGuiCond_Once);
    ImGui::Begin("Sign Up");
    ImGui::InputText("New Username", signup_username, SIGNIN_FIELD_SIZE);
    TestHookItem("New Username", true);
    ImGui::InputText("New Password", signup_password, SIGNIN_FIELD_SIZE, ImGuiInputTextFlags_Password);
    TestHookItem("New Password", true);
    if (ImGui::Button("Create Account")) press_create_account();
    TestHookItem("Create Account");
    DrawResult(sign_up_result);
    if (ImGui::Button("Proceed to Login")) press_proceed_to_login();
    TestHookItem("Proceed to Login");
    ImGui::End();
    TestHookEndFrame();
}

void DrawLoginScreen() {
    TestHookBeginFrame("login");
    ImGui::SetNextWindowSize(ImVec2(650, 200), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowPos(ImVec2(50, 150), ImGuiCond_Once);
    ImGui::Begin("Login");
    ImGui::InputText("Username", login_username, LOGIN_FIELD_SIZE);
    TestHookItem("Username", true);
    ImGui::InputText("Password", login_password, SIGNIN_FIELD_SIZE, ImGuiInputTextFlags_Password);
    TestHookItem("Password", true);
    if (ImGui::Button("Log In")) press_log_in();
    TestHookItem("Log In");
    DrawResult(login_result);
    if (ImGui::Button("Back to Sign Up")) press_back_to_sign_up();
    TestHookItem("Back to Sign Up");
    if (ImGui::Button("Delete Account")) show_delete_confirm = !show_delete_confirm;
    TestHookItem("Delete Account");
    if (show_delete_confirm) DrawDeleteConfirm();
    if (ImGui::Button("Change Password")) show_change_password = !show_change_password;
    TestHookItem("Change Password");
    if (show_change_password) DrawChangePasswordForm();
    ImGui::End();
    TestHookEndFrame();
}
