// app/signin_logic.cpp — the sign-up and log-in buttons: length checks, the account requests and the
// texts the forms show (see signin_logic.h).
#include "app/signin_logic.h"
#include "app/texts.h"
#include "relay/texts.h"
#include "web/texts.h"

#include <algorithm>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/shell.h"
#include "app/lobby_logic.h"
#include "relay/identity.h"
#include "relay/keys.h"
#include "relay/offline.h"
#include "relay/outgoing.h"
#include "storage/chat_log.h"
#include "store/sessions.h"
#include "storage/settings.h"
#include "web/prekey_hooks.h"
#include "web/responses.h"

// The single sign-in state. The references below bind to its members, and reset() assigns data in
// place, so they stay valid.
SigninState signin_state;

char (&login_username)[SIGNIN_FIELD_SIZE] = signin_state.data.login_username;
char (&signup_username)[SIGNIN_FIELD_SIZE] = signin_state.data.signup_username;
char (&signup_password)[SIGNIN_FIELD_SIZE] = signin_state.data.signup_password;
char (&login_password)[SIGNIN_FIELD_SIZE] = signin_state.data.login_password;
char (&new_password)[SIGNIN_FIELD_SIZE] = signin_state.data.new_password;
std::string& sign_up_result = signin_state.data.sign_up_result;
std::string& login_result = signin_state.data.login_result;
std::string& delete_result = signin_state.data.delete_result;
std::string& change_result = signin_state.data.change_result;
bool& show_delete_confirm = signin_state.data.show_delete_confirm;
bool& show_change_password = signin_state.data.show_change_password;
WebTask& signin_task = signin_state.data.signin_task;
SigninAction& signin_action = signin_state.data.signin_action;

namespace {

// Inclusive bounds on std::string::size(), so they count bytes, not characters. A 32-byte name
// passes and a 33-byte one fails; a password may be 8 to 128 bytes.
constexpr std::size_t kMinUser = 3, kMaxUser = 32;
constexpr std::size_t kMinPassword = 8, kMaxPassword = 128;

bool password_length_ok(const std::string& password) {
    return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

// Passwords are secrets: wipe the whole buffer rather than only its first byte.
void wipe_field(char* field) { sodium_memzero(field, SIGNIN_FIELD_SIZE); }

}  // namespace

// Example: preferred 500, left 100, display 480 gives min(500, 360) = 360, then max(320, 360) =
// 360. On a 400-pixel display min gives 280, and the floor lifts it to 320 even though the window
// then overruns the margin.
float fitted_window_width(float preferred, float left, float display_width) {
    constexpr float kMargin = 20.0f, kNarrowest = 320.0f;
    return std::max(kNarrowest, std::min(preferred, display_width - left - kMargin));
}

// The name is checked first, so when both are out of range only the user-name text shows. The
// empty string means the pair may be sent.
std::string credentials_length_error(const std::string& user, const std::string& password) {
    if (user.size() < kMinUser || user.size() > kMaxUser) return texts::app::USERNAME_LENGTH;
    if (!password_length_ok(password)) return texts::app::PASSWORD_LENGTH;
    return "";
}

// [SECTION] Requests in flight

namespace {

SigninPending& signin_pending = signin_state.data.signin_pending;

// Zeroes the bytes of each non-empty secret in place before the assignment drops the strings.
// Resetting signin_action to none is what makes signin_busy_text return an empty line afterwards.
void forget_pending() {
    for (std::string* s : {&signin_pending.user, &signin_pending.password, &signin_pending.fresh_password})
        if (!s->empty()) sodium_memzero(&(*s)[0], s->size());
    signin_pending = SigninPending{};
    signin_action = SigninAction::none;
}

}  // namespace

// The task is cancelled before the pending data is forgotten, so no late answer is applied to a
// cleared request. The fields are zeroed before Data{} overwrites them.
void SigninState::reset() {
    cancel_web_task(data.signin_task);
    forget_pending();
    for (char* field : {data.login_username, data.signup_username, data.signup_password, data.login_password,
                        data.new_password})
        wipe_field(field);
    data = Data{};
}

namespace {

// Returns null only for none. Its callers dereference the result, so they must pass an action that
// started a request.
std::string* result_text_of(SigninAction action) {
    switch (action) {
        case SigninAction::sign_up: return &sign_up_result;
        case SigninAction::log_in: return &login_result;
        case SigninAction::delete_account: return &delete_result;
        case SigninAction::change_password: return &change_result;
        case SigninAction::none: break;
    }
    return nullptr;
}

// Starts the request and applies its answer at once when the launcher already ran it (tests).
void begin_request(SigninAction action, SigninPending pending, std::function<std::string()> request) {
    // When start_web_task declines, the call returns early and the action, the pending data and
    // the shown result keep their previous values. Otherwise the result text is cleared and the
    // task is polled at once, so an answer that is already there is applied within this call.
    const double now = web_clock();
    if (!start_web_task(signin_task, std::move(request), now)) return;
    signin_action = action;
    signin_pending = std::move(pending);
    *result_text_of(action) = "";
    poll_signin_request(now);
}

// On failure the sign-up form stays up with the outcome text. On success snprintf copies the new
// name into the log-in field, cutting it to 63 bytes plus the terminator.
void apply_sign_up(const std::string& body) {
    AccountReply reply = read_account_reply(body);
    sign_up_result = account_result_text(reply, texts::app::ACCOUNT_CREATED, texts::app::SIGNUP_FAILED,
                                         texts::web::INVALID_RESPONSE_FROM_SERVER);
    if (reply.outcome != ReplyOutcome::success) return;
    // The log-in form is for the account just made, not whoever used it before.
    std::snprintf(login_username, LOGIN_FIELD_SIZE, "%s", signin_pending.user.c_str());
    wipe_field(login_password);
    login_result = texts::app::account_created_log_in(signin_pending.user);
    show_sign_up = false;
    show_login = true;
}

// The name is saved and the key pair and identity are set up before the token is checked. So a
// success reply without a token still stores the user name but leaves the log-in form up with
// INVALID_RESPONSE. Identity and prekey errors go only to stderr and do not stop the log-in.
void apply_log_in(const std::string& body) {
    AccountReply reply = read_account_reply(body);
    if (reply.outcome != ReplyOutcome::success) {
        login_result = account_result_text(reply, "", texts::app::LOGIN_FAILED, texts::app::INVALID_RESPONSE);
        return;
    }
    std::snprintf(username, USERNAME_SIZE, "%s", signin_pending.user.c_str());
    save_username(username);
    make_own_key_pair();
    std::string identity_error;
    if (!load_own_identity(username, identity_error))
        std::cerr << texts::relay::CLIENT_ERROR << "identity key: " << identity_error << "\n";
    if (!reply.token) {
        login_result = texts::app::INVALID_RESPONSE;
        return;
    }
    jwt_token = *reply.token;
    // The prekeys of this user on this profile, published under the new token.
    set_prekey_hooks(web_prekey_hooks(jwt_token));
    std::string offline_error;
    if (!offline_log_in(username, offline_error))
        std::cerr << texts::relay::CLIENT_ERROR << "prekeys: " << offline_error << "\n";
    show_login = false;
    login_result.clear();
    // The password need not stay in memory; a log-out brings the form back with the name only.
    wipe_field(login_password);
}

void apply_deletion(const std::string& body) {
    AccountReply reply = read_account_reply(body);
    delete_result = account_result_text(reply, texts::app::ACCOUNT_DELETED, texts::app::FAILED_TO_DELETE, texts::app::INVALID_RESPONSE);
    if (reply.outcome != ReplyOutcome::success) return;
    const std::string deleted = signin_pending.user;
    // Only when the deleted account is the remembered user is the name cleared, both in memory and
    // in the saved file. All four form fields are wiped in every successful case.
    if (deleted == username) {
        // A returning user must not be offered the log-in of an account that is gone.
        username[0] = '\0';
        save_username("");
    }
    wipe_field(login_username);
    wipe_field(login_password);
    wipe_field(signup_username);
    wipe_field(signup_password);
    sign_up_result = texts::app::account_deleted(deleted);
    show_delete_confirm = false;
    show_login = false;
    show_sign_up = true;
}

// On failure both password fields keep their contents, so the user can correct and retry. A
// success wipes them and closes the form.
void apply_password_change(const std::string& body) {
    AccountReply reply = read_account_reply(body);
    change_result = account_result_text(reply, texts::app::PASSWORD_UPDATED, texts::app::UPDATE_FAILED,
                                        texts::web::INVALID_RESPONSE_FROM_SERVER);
    if (reply.outcome != ReplyOutcome::success) return;
    wipe_field(login_password);
    wipe_field(new_password);
    show_change_password = false;
}

// A body that is_no_answer flags shows the unreachable text for any action, and nothing is parsed.
void apply_answer(SigninAction action, const std::string& body) {
    if (is_no_answer(body)) {
        *result_text_of(action) = texts::web::SERVER_UNREACHABLE;
        return;
    }
    switch (action) {
        case SigninAction::sign_up: apply_sign_up(body); break;
        case SigninAction::log_in: apply_log_in(body); break;
        case SigninAction::delete_account: apply_deletion(body); break;
        case SigninAction::change_password: apply_password_change(body); break;
        case SigninAction::none: break;
    }
}

}  // namespace

bool signin_busy() { return web_task_busy(signin_task); }

// Idle (none) gives an empty line. Otherwise the spinner frame for now is paired with the text of
// the action in flight.
std::string signin_busy_text(double now) {
    const char* what = "";
    switch (signin_action) {
        case SigninAction::sign_up: what = texts::app::CREATING_ACCOUNT; break;
        case SigninAction::log_in: what = texts::app::LOGGING_IN; break;
        case SigninAction::delete_account: what = texts::app::DELETING_ACCOUNT; break;
        case SigninAction::change_password: what = texts::app::CHANGING_PASSWORD; break;
        case SigninAction::none: return "";
    }
    return texts::app::waiting_for_server(busy_spinner(now), what);
}

// Only an answer or a time-out ends the request. Any other state returns and leaves the pending
// data for a later frame. The action is read before forget_pending resets it, and the secrets are
// wiped after either outcome.
void poll_signin_request(double now) {
    std::string body;
    const WebTaskState state = poll_web_task(signin_task, now, body);
    if (state != WebTaskState::answered && state != WebTaskState::timed_out) return;
    const SigninAction action = signin_action;
    if (state == WebTaskState::timed_out) {
        *result_text_of(action) = texts::web::SERVER_TIMEOUT;
    } else {
        apply_answer(action, body);
    }
    forget_pending();
}

void choose_first_signin_screen() {
    // An empty username, the first byte being the terminator, means nobody to return to, so the
    // sign-up form shows.
    const bool returning = username[0] != '\0';
    show_sign_up = !returning;
    show_login = returning;
    if (returning) std::snprintf(login_username, LOGIN_FIELD_SIZE, "%s", username);
}

// [SECTION] Buttons

void press_create_account(const AccountRequest& request) {
    // While a request runs, a press does nothing, not even the length check. The fields are copied
    // into strings, and the lambda captures copies, so the worker sends what was typed at the
    // press even if the fields change later.
    if (signin_busy()) return;
    const std::string user = signup_username, password = signup_password;
    sign_up_result = credentials_length_error(user, password);
    if (!sign_up_result.empty()) return;
    begin_request(SigninAction::sign_up, {user, password, ""},
                  [request, user, password] { return request(user, password); });
}

void press_proceed_to_login() {
    sign_up_result.clear();
    show_sign_up = false;
    show_login = true;
}

void press_log_in(const AccountRequest& request) {
    if (signin_busy()) return;
    const std::string user = login_username, password = login_password;
    login_result = credentials_length_error(user, password);
    if (!login_result.empty()) return;
    begin_request(SigninAction::log_in, {user, password, ""},
                  [request, user, password] { return request(user, password); });
}

void press_back_to_sign_up() {
    // The log-in form told of the new account already; back on Sign Up it would read as this visit's outcome.
    if (sign_up_result == texts::app::ACCOUNT_CREATED) sign_up_result.clear();
    show_login = false;
    show_sign_up = true;
}

void press_confirm_deletion(const AccountRequest& request) {
    if (signin_busy()) return;
    // Sends the log-in fields as they stand; unlike the other presses, no length check runs first.
    const std::string user = login_username, password = login_password;
    begin_request(SigninAction::delete_account, {user, password, ""},
                  [request, user, password] { return request(user, password); });
}

void press_confirm_change(const PasswordChangeRequest& request) {
    if (signin_busy()) return;
    const std::string fresh = new_password;
    // Only the new password is length-checked. The name and current password go as typed.
    if (!password_length_ok(fresh)) {
        change_result = texts::app::NEW_PASSWORD_LENGTH;
        return;
    }
    const std::string user = login_username, password = login_password;
    begin_request(SigninAction::change_password, {user, password, fresh},
                  [request, user, password, fresh] { return request(user, password, fresh); });
}

void press_log_out(const std::function<void()>& close_connection) {
    // A caller-supplied close replaces the relay client's own close.
    if (close_connection) {
        close_connection();
    } else {
        close_client_connection();
    }
    signin_epoch.fetch_add(1);  // a Connect still under way ends up closed, not shown to the next user
    is_connected.store(false);
    // The token's bytes are zeroed before clear() so the old value does not linger in the buffer.
    if (!jwt_token.empty()) sodium_memzero(&jwt_token[0], jwt_token.size());
    jwt_token.clear();
    wipe_log_key();
    {
        MutexLock lock(chat_mutex);
        while (!sessions.empty()) delete_session_locked(0);
        logs_loaded_for.clear();
        peer_user.clear();
    }
    contact_list.reset();
    show_chatroom_screen = false;
    chat_open = false;
    // username is not cleared by a log-out, so the form comes back with the last name and an empty
    // password.
    std::snprintf(login_username, LOGIN_FIELD_SIZE, "%s", username);
    wipe_field(login_password);
    login_result = texts::app::LOGGED_OUT;
    show_sign_up = false;
    show_login = true;
}
