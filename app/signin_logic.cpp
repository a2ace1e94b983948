// app/signin_logic.cpp — the sign-up and log-in buttons: length checks, the account requests and the
// texts the forms show (see signin_logic.h).
#include "app/signin_logic.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "app/shell.h"
#include "relay/keys.h"
#include "storage/settings.h"
#include "web/responses.h"

char login_username[LOGIN_FIELD_SIZE] = {};
char signup_username[SIGNIN_FIELD_SIZE] = {};
char signup_password[SIGNIN_FIELD_SIZE] = {};
char login_password[SIGNIN_FIELD_SIZE] = {};
char new_password[SIGNIN_FIELD_SIZE] = {};

std::string sign_up_result;
std::string login_result;
std::string delete_result;
std::string change_result;
bool show_delete_confirm = false;
bool show_change_password = false;

namespace {

constexpr std::size_t kMinUser = 3, kMaxUser = 32;
constexpr std::size_t kMinPassword = 8, kMaxPassword = 128;

bool password_length_ok(const std::string& password) {
    return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

// Passwords are secrets: wipe the whole buffer rather than only its first byte.
void wipe_field(char* field) { sodium_memzero(field, SIGNIN_FIELD_SIZE); }

}  // namespace

std::string credentials_length_error(const std::string& user, const std::string& password) {
    if (user.size() < kMinUser || user.size() > kMaxUser) return "Username must be 3 to 32 characters.";
    if (!password_length_ok(password)) return "Password must be 8 to 128 characters.";
    return "";
}

void press_create_account(const AccountRequest& request) {
    const std::string user = signup_username, password = signup_password;
    sign_up_result = credentials_length_error(user, password);
    if (!sign_up_result.empty()) return;
    AccountReply reply = read_account_reply(request(user, password));
    sign_up_result = account_result_text(reply, "Account created successfully!", "Signup failed.",
                                         "Invalid response from server.");
    if (reply.outcome == ReplyOutcome::success) {
        show_sign_up = false;
        show_login = true;
    }
}

void press_proceed_to_login() {
    sign_up_result.clear();
    show_sign_up = false;
    show_login = true;
}

void press_log_in(const AccountRequest& request) {
    const std::string user = login_username, password = login_password;
    login_result = credentials_length_error(user, password);
    if (!login_result.empty()) return;
    AccountReply reply = read_account_reply(request(user, password));
    if (reply.outcome != ReplyOutcome::success) {
        login_result = account_result_text(reply, "", "Login failed", "Invalid response");
        return;
    }
    std::snprintf(username, USERNAME_SIZE, "%s", user.c_str());
    save_username(username);
    make_own_key_pair();
    if (!reply.token) {
        login_result = "Invalid response";
        return;
    }
    jwt_token = *reply.token;
    show_login = false;
    login_result.clear();
    // The log-in form is never shown again in this run; its password need not stay in memory.
    wipe_field(login_password);
}

void press_back_to_sign_up() {
    show_login = false;
    show_sign_up = true;
}

void press_confirm_deletion(const AccountRequest& request) {
    AccountReply reply = read_account_reply(request(login_username, login_password));
    delete_result = account_result_text(reply, "Account deleted.", "Failed to delete", "Invalid response");
    if (reply.outcome != ReplyOutcome::success) return;
    wipe_field(login_username);
    wipe_field(login_password);
    show_delete_confirm = false;
    show_login = false;
    show_sign_up = true;
}

void press_confirm_change(const PasswordChangeRequest& request) {
    const std::string fresh = new_password;
    if (!password_length_ok(fresh)) {
        change_result = "New password must be 8 to 128 characters.";
        return;
    }
    AccountReply reply = read_account_reply(request(login_username, login_password, fresh));
    change_result = account_result_text(reply, "Password updated successfully.", "Update failed.",
                                        "Invalid response from server.");
    if (reply.outcome != ReplyOutcome::success) return;
    wipe_field(login_password);
    wipe_field(new_password);
    show_change_password = false;
}
