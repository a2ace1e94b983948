// app/signin_logic.h — what the sign-up and log-in screens do when a button is pressed, without a window.
//
// Frame thread only. The web requests are passed in (the real ones by default) so tests can answer
// with any body, late, or never. Each press validates and starts its request on a worker (app/web_task.h);
// poll_signin_request, called every frame, reads the answer and sets the text the form shows. One
// request of the sign-in screens is in flight at a time: the forms' buttons are disabled meanwhile.
#pragma once
#include <functional>
#include <string>

#include "app/screens.h"
#include "app/web_task.h"
#include "web/account_api.h"
#include "store/sessions.h"

constexpr int SIGNIN_FIELD_SIZE = LOGIN_FIELD_SIZE;  // every sign-in field: 63 bytes + terminator

// The sign-in screens' request in flight, and which button started it.
enum class SigninAction { none, sign_up, log_in, delete_account, change_password };

// What the request in flight was sent with; its secrets are wiped once it is over.
struct SigninPending {
    std::string user, password, fresh_password;
};

// The sign-up and log-in forms and their request. Only the frame thread touches them; reset() wipes the
// fields and forgets the request in flight, as at start-up.
struct SigninState {
    struct Data {
        char login_username[SIGNIN_FIELD_SIZE] = {};   // "Username" of the log-in form
        char signup_username[SIGNIN_FIELD_SIZE] = {};  // "New Username" of the sign-up form
        char signup_password[SIGNIN_FIELD_SIZE] = {};  // "New Password" of the sign-up form (masked)
        char login_password[SIGNIN_FIELD_SIZE] = {};   // "Password" of the log-in form (masked)
        char new_password[SIGNIN_FIELD_SIZE] = {};     // "New Password" of the password-change form (masked)

        std::string sign_up_result;        // shown under the sign-up form when not empty
        std::string login_result;          // shown under the log-in form when not empty
        std::string delete_result;         // shown under the deletion confirmation
        std::string change_result;         // shown under the password-change form
        bool show_delete_confirm = false;  // the deletion confirmation is open
        bool show_change_password = false; // the password-change form is open

        WebTask signin_task;                            // the request in flight
        SigninAction signin_action = SigninAction::none;  // the button that started it; none while idle
        SigninPending signin_pending;                   // what it was sent with
    };
    Data data;
    void reset();
};
extern SigninState signin_state;

// The names the code uses for the forms' parts.
extern char (&login_username)[SIGNIN_FIELD_SIZE];
extern char (&signup_username)[SIGNIN_FIELD_SIZE];
extern char (&signup_password)[SIGNIN_FIELD_SIZE];
extern char (&login_password)[SIGNIN_FIELD_SIZE];
extern char (&new_password)[SIGNIN_FIELD_SIZE];
extern std::string& sign_up_result;
extern std::string& login_result;
extern std::string& delete_result;
extern std::string& change_result;
extern bool& show_delete_confirm;
extern bool& show_change_password;
extern WebTask& signin_task;
extern SigninAction& signin_action;

// (username, password) -> response body; sign_up, login and delete_account have this shape.
using AccountRequest = std::function<std::string(const std::string&, const std::string&)>;
// (username, current password, new password) -> response body.
using PasswordChangeRequest = std::function<std::string(const std::string&, const std::string&, const std::string&)>;

// True while a sign-in request is in flight; the busy line to show under the forms, empty when idle.
bool signin_busy();
std::string signin_busy_text(double now);

// Every frame: applies an answer that arrived, or gives up on a request older than the time-out.
void poll_signin_request(double now = web_clock());

// At start-up: a returning user (a name in last_user.txt, already loaded into username) starts on the
// log-in form with that name filled in; anyone else on the sign-up form.
void choose_first_signin_screen();

// "Log Out" (lobby and chat screens): closes the relay connection, forgets the token, the conversations
// and the log key, and returns to the log-in form with the user's name filled in.
void press_log_out(const std::function<void()>& close_connection = nullptr) EXCLUDES(chat_mutex);

// The width of a sign-in window whose left edge is at `left`: `preferred`, narrowed so the window ends a
// small margin inside a display `display_width` pixels wide, but never narrower than a form can be read.
float fitted_window_width(float preferred, float left, float display_width);

// The length rules shared by both forms: empty when the pair may be sent, otherwise the text to show.
std::string credentials_length_error(const std::string& user, const std::string& password);

// "Create Account": sign_up_result gets the outcome; a success moves to the log-in screen with the new
// name filled in.
void press_create_account(const AccountRequest& request = sign_up);
// "Proceed to Login": clears sign_up_result and moves to the log-in screen.
void press_proceed_to_login();

// "Log In": on success stores the user name (and last_user.txt), a fresh key pair and the token, and
// leaves the sign-in screens; otherwise login_result says why.
void press_log_in(const AccountRequest& request = login);
// "Back to Sign Up".
void press_back_to_sign_up();

// "Confirm Deletion": deletes the account named in the log-in fields; a success empties both forms,
// forgets the name as last user when it was the deleted one, and returns to the sign-up screen, which
// says which account was deleted.
void press_confirm_deletion(const AccountRequest& request = delete_account);
// "Confirm Change": changes the password of the account in the log-in fields to new_password.
void press_confirm_change(const PasswordChangeRequest& request = change_password);
