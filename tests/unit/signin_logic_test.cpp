// tests/unit/signin_logic_test.cpp — the sign-up and log-in buttons against tables of answers: success,
// each refusal, and bodies that are not the service's JSON.
#include "app/signin_logic.h"
#include "app/texts.h"
#include "web/texts.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>


#include "app/shell.h"
#include "headless_imgui.h"
#include "relay/keys.h"
#include "screens_test_support.h"
#include "storage/settings.h"
#include "web/responses.h"

namespace {

// SetUp runs again inside each table loop to reset the shared globals per case; jwt_token is set
// to "old-token" so a test can tell whether a press replaced it.
class SigninLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sodium must be initialised before a successful log-in generates fresh keys.
        ASSERT_GE(sodium_init(), 0);
        signin_state.reset();
        shell_state.reset();
        std::memset(username, 0, USERNAME_SIZE);
        jwt_token = "old-token";
    }

    static void fill(char* field, const std::string& text) {
        // snprintf bounded by SIGNIN_FIELD_SIZE cuts text that is too long and always ends the
        // field with a terminating zero.
        std::snprintf(field, SIGNIN_FIELD_SIZE, "%s", text.c_str());
    }
    // Every byte is checked, not only the first, so a field that was really wiped can be told
    // apart from one whose first byte was merely cleared.
    static bool all_zero(const char* field) {
        for (int i = 0; i < SIGNIN_FIELD_SIZE; ++i)
            if (field[i] != 0) return false;
        return true;
    }

    TempWorkingDir dir;
    // With the fixture's task runner, each press has applied its answer by the time it returns;
    // the table tests read their results right after pressing.
    InlineWebTasks inline_tasks;
};

// request_sent is false for cases the form refuses before calling the service, and succeeds tells
// which form must show afterwards.
struct FormCase {
    const char* name;
    std::string user, password, body;
    std::string expected_text;
    bool request_sent;
    bool succeeds;
};

// 32 bytes is the longest accepted user name and 33 the first refused.
const std::string k32(32, 'u'), k33(33, 'u');

// Only a JSON true means success, so 1 counts as failure; a body that is the HTTP_REQUEST_FAILED
// text is reported as SERVER_UNREACHABLE, and an error that is not text is an invalid response.
const FormCase kSignUpCases[] = {
    {"success", "alice", "password1", R"({"success": true, "message": "Account created"})",
     texts::app::ACCOUNT_CREATED, true, true},
    {"service error", "alice", "password1", R"({"success": false, "error": "Username taken"})", "Username taken",
     true, false},
    {"failure without error", "alice", "password1", R"({"success": false})", texts::app::SIGNUP_FAILED, true, false},
    {"success as number is failure", "alice", "password1", R"({"success": 1})", texts::app::SIGNUP_FAILED, true, false},
    {"no response", "alice", "password1", texts::web::HTTP_REQUEST_FAILED, texts::web::SERVER_UNREACHABLE, true, false},
    {"html page", "alice", "password1", "<html><body>502</body></html>", texts::web::INVALID_RESPONSE_FROM_SERVER, true,
     false},
    {"error not text", "alice", "password1", R"({"success": false, "error": 42})", texts::web::INVALID_RESPONSE_FROM_SERVER,
     true, false},
    {"user of 2 bytes", "ab", "password1", "", texts::app::USERNAME_LENGTH, false, false},
    {"user of 33 bytes", k33, "password1", "", texts::app::USERNAME_LENGTH, false, false},
    {"user of 3 bytes", "abc", "password1", R"({"success": true})", texts::app::ACCOUNT_CREATED, true, true},
    {"user of 32 bytes", k32, "password1", R"({"success": true})", texts::app::ACCOUNT_CREATED, true, true},
    {"password of 7 bytes", "alice", "passwor", "", texts::app::PASSWORD_LENGTH, false, false},
    {"password of 63 bytes", "alice", std::string(63, 'p'), R"({"success": true})", texts::app::ACCOUNT_CREATED,
     true, true},
};

TEST_F(SigninLogicTest, CreateAccountAnswers) {
    for (const FormCase& c : kSignUpCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fill(signup_username, c.user);
        fill(signup_password, c.password);
        // The recorder answers with the case's body and records the arguments of each call;
        // std::ref passes the recorder itself, so its calls list can still be read after the
        // press.
        RequestRecorder request{c.body, {}};
        press_create_account(std::ref(request));
        EXPECT_EQ(sign_up_result, c.expected_text);
        // ASSERT stops the case before calls[0] is read when no call was made.
        ASSERT_EQ(request.calls.size(), c.request_sent ? 1u : 0u);
        if (c.request_sent) {
            // The request carries the fields exactly as typed.
            EXPECT_EQ(request.calls[0], (std::vector<std::string>{c.user, c.password}));
        }
        EXPECT_EQ(show_login, c.succeeds);
        EXPECT_EQ(show_sign_up, !c.succeeds);
        // The fields keep what the user typed whatever the outcome.
        EXPECT_EQ(std::string(signup_username), c.user);
        EXPECT_EQ(std::string(signup_password), c.password);
    }
}

// Regression: Sign Up was 1,100 pixels wide in a 980-pixel window, so a long reason was cut off.
TEST(SigninWindows, FitTheDisplayAcross) {
    const struct {
        float preferred, left, display, width;
    } cases[] = {
        {600, 100, 980, 600},   // fits as it is
        {1100, 100, 980, 860},  // narrowed to end 20 pixels inside the display
        {650, 50, 640, 570},
        {650, 50, 300, 320},    // never narrower than a form can be read
    };
    // The width is the display minus the left edge minus a 20-pixel margin when the preferred
    // width does not fit: 980-100-20 gives 860 and 640-50-20 gives 570; for 300-50-20 = 230 the
    // floor of 320 applies.
    for (const auto& c : cases) EXPECT_FLOAT_EQ(fitted_window_width(c.preferred, c.left, c.display), c.width);
}

TEST_F(SigninLogicTest, ProceedToLoginAndBack) {
    sign_up_result = "Username taken";
    press_proceed_to_login();
    // Leaving Sign Up clears its old result, so an error is not still shown when the user comes
    // back.
    EXPECT_TRUE(sign_up_result.empty());
    EXPECT_FALSE(show_sign_up);
    EXPECT_TRUE(show_login);
    press_back_to_sign_up();
    EXPECT_TRUE(show_sign_up);
    EXPECT_FALSE(show_login);
}

TEST_F(SigninLogicTest, LogInSuccessStoresNameTokenAndFreshKeys) {
    show_sign_up = false;
    show_login = true;
    login_result = texts::app::LOGIN_FAILED;
    fill(login_username, "alice");
    fill(login_password, "password1");
    unsigned char before[crypto_box_PUBLICKEYBYTES];
    // The key is copied before the press, so the comparison below can show that the log-in
    // generated new keys.
    std::memcpy(before, own_public_key().data(), sizeof before);
    RequestRecorder request{R"({"success": true, "token": "tok-123"})", {}};
    press_log_in(std::ref(request));

    EXPECT_EQ(request.calls.size(), 1u);
    EXPECT_STREQ(username, "alice");
    // Only the first five bytes are compared, so the test does not depend on what may follow the
    // name in the file.
    EXPECT_EQ(read_file("last_user.txt").substr(0, 5), "alice");
    EXPECT_EQ(jwt_token, "tok-123");
    EXPECT_FALSE(show_login);
    EXPECT_TRUE(login_result.empty());
    EXPECT_NE(std::memcmp(before, own_public_key().data(), sizeof before), 0);
    // After a log-in the password field is wiped and the user name field is kept.
    EXPECT_TRUE(all_zero(login_password));
    EXPECT_STREQ(login_username, "alice");
}

// Malformed JSON here gives the app's INVALID_RESPONSE, while sign-up reports an HTML page with
// the web text.
const FormCase kLogInRefusals[] = {
    {"service error", "alice", "password1", R"({"success": false, "error": "Wrong password"})", "Wrong password",
     true, false},
    {"failure without error", "alice", "password1", R"({"success": false})", texts::app::LOGIN_FAILED, true, false},
    {"no response", "alice", "password1", texts::web::HTTP_REQUEST_FAILED, texts::web::SERVER_UNREACHABLE, true, false},
    {"malformed json", "alice", "password1", R"({"success": tru)", texts::app::INVALID_RESPONSE, true, false},
    {"user of 2 bytes", "al", "password1", "", texts::app::USERNAME_LENGTH, false, false},
    {"password of 7 bytes", "alice", "passwor", "", texts::app::PASSWORD_LENGTH, false, false},
};

TEST_F(SigninLogicTest, LogInRefusalsKeepTheFormAndToken) {
    for (const FormCase& c : kLogInRefusals) {
        SCOPED_TRACE(c.name);
        SetUp();
        show_sign_up = false;
        show_login = true;
        fill(login_username, c.user);
        fill(login_password, c.password);
        RequestRecorder request{c.body, {}};
        press_log_in(std::ref(request));
        EXPECT_EQ(login_result, c.expected_text);
        EXPECT_EQ(request.calls.size(), c.request_sent ? 1u : 0u);
        EXPECT_TRUE(show_login);
        // On any refusal the token from SetUp stays, no user name is stored, and the typed
        // password is kept for a retry.
        EXPECT_EQ(jwt_token, "old-token");
        EXPECT_STREQ(username, "");
        EXPECT_EQ(std::string(login_password), c.password);
    }
}

TEST_F(SigninLogicTest, LogInSuccessWithoutTextTokenIsInvalid) {
    // A success without a token, or with a number as token, is invalid.
    for (const char* body : {R"({"success": true})", R"({"success": true, "token": 17})"}) {
        SCOPED_TRACE(body);
        SetUp();
        show_sign_up = false;
        show_login = true;
        fill(login_username, "alice");
        fill(login_password, "password1");
        RequestRecorder request{body, {}};
        press_log_in(std::ref(request));
        EXPECT_EQ(login_result, texts::app::INVALID_RESPONSE);
        EXPECT_TRUE(show_login);
        EXPECT_EQ(jwt_token, "old-token");
        // The steps before the token have run: the name is stored.
        EXPECT_STREQ(username, "alice");
    }
}

TEST_F(SigninLogicTest, DeleteAccountAnswers) {
    struct Case {
        std::string body, expected;
        bool succeeds;
    } cases[] = {
        {R"({"success": true})", texts::app::ACCOUNT_DELETED, true},
        {R"({"success": false, "error": "Invalid credentials"})", "Invalid credentials", false},
        {R"({"success": false})", texts::app::FAILED_TO_DELETE, false},
        {texts::web::HTTP_REQUEST_FAILED, texts::web::SERVER_UNREACHABLE, false},
        {R"({"success": false, "error": null})", texts::app::INVALID_RESPONSE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SetUp();
        show_sign_up = false;
        show_login = true;
        show_delete_confirm = true;
        fill(login_username, "alice");
        fill(login_password, "password1");
        RequestRecorder request{c.body, {}};
        press_confirm_deletion(std::ref(request));
        EXPECT_EQ(delete_result, c.expected);
        ASSERT_EQ(request.calls.size(), 1u);
        EXPECT_EQ(request.calls[0], (std::vector<std::string>{"alice", "password1"}));
        EXPECT_EQ(show_sign_up, c.succeeds);
        EXPECT_EQ(show_login, !c.succeeds);
        EXPECT_EQ(show_delete_confirm, !c.succeeds);
        // Both log-in fields are wiped only when the deletion succeeds.
        EXPECT_EQ(all_zero(login_username) && all_zero(login_password), c.succeeds);
        // Deleting never touches the session token.
        EXPECT_EQ(jwt_token, "old-token");
    }
}

TEST_F(SigninLogicTest, ChangePasswordAnswers) {
    struct Case {
        std::string fresh, body, expected;
        bool sent, succeeds;
    } cases[] = {
        {"newpassword", R"({"success": true})", texts::app::PASSWORD_UPDATED, true, true},
        {"newpassword", R"({"success": false, "error": "Invalid credentials"})", "Invalid credentials", true, false},
        {"newpassword", R"({"success": false})", texts::app::UPDATE_FAILED, true, false},
        {"newpassword", "", texts::web::INVALID_RESPONSE_FROM_SERVER, true, false},
        {"newpassword", texts::web::HTTP_REQUEST_FAILED, texts::web::SERVER_UNREACHABLE, true, false},
        {"short", "", texts::app::NEW_PASSWORD_LENGTH, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        SetUp();
        show_change_password = true;
        fill(login_username, "alice");
        fill(login_password, "password1");
        fill(new_password, c.fresh);
        RequestRecorder request{c.body, {}};
        press_confirm_change(std::ref(request));
        EXPECT_EQ(change_result, c.expected);
        ASSERT_EQ(request.calls.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(request.calls[0], (std::vector<std::string>{"alice", "password1", c.fresh}));
        }
        EXPECT_EQ(show_change_password, !c.succeeds);
        // Both passwords are wiped only on success; a failure keeps them for another try.
        EXPECT_EQ(all_zero(login_password) && all_zero(new_password), c.succeeds);
        EXPECT_STREQ(login_username, "alice");
    }
}

// [SECTION] Waiting for the server

// Every form's request runs off the frame: while it waits the form says so and a second press sends
// nothing; the answer is applied by the frame that sees it.
TEST_F(SigninLogicTest, AFormWaitsForALateAnswerWithoutBlockingAndIgnoresRepeats) {
    // Requests run on threads for this test only, so a press returns while its request is still
    // waiting.
    ThreadedWebTasks threads;
    struct Case {
        const char* name;
        std::function<void(const AccountRequest&)> press;
        std::function<void(const PasswordChangeRequest&)> press_change;
        const std::string* result;
        const char* answer;
        const char* expected;
    } cases[] = {
        {"log in", [](const AccountRequest& r) { press_log_in(r); }, nullptr, &login_result,
         R"({"success": false, "error": "Wrong password"})", "Wrong password"},
        {"sign up", [](const AccountRequest& r) { press_create_account(r); }, nullptr, &sign_up_result,
         R"({"success": false, "error": "Username taken"})", "Username taken"},
        {"delete", [](const AccountRequest& r) { press_confirm_deletion(r); }, nullptr, &delete_result,
         R"({"success": false})", texts::app::FAILED_TO_DELETE},
        {"change", nullptr, [](const PasswordChangeRequest& r) { press_confirm_change(r); }, &change_result,
         R"({"success": false})", texts::app::UPDATE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fill(signup_username, "alice");
        fill(signup_password, "password1");
        fill(login_username, "alice");
        fill(login_password, "password1");
        fill(new_password, "password2");
        // The gate is shared with the request callables, so it stays alive while a worker waits on
        // it.
        auto gate = std::make_shared<AnswerGate>();
        AccountRequest request = [gate](const std::string&, const std::string&) { return gate->wait_and_answer(); };
        PasswordChangeRequest change = [gate](const std::string&, const std::string&, const std::string&) {
            return gate->wait_and_answer();
        };
        // Three presses, but the gate must see only one call, since presses made while busy send
        // nothing.
        for (int press = 0; press < 3; ++press) c.press ? c.press(request) : c.press_change(change);
        EXPECT_TRUE(signin_busy());
        EXPECT_NE(signin_busy_text(web_clock()).find("waiting for the server"), std::string::npos);
        // A poll before the answer arrives must not set a result.
        poll_signin_request(web_clock());
        EXPECT_TRUE(c.result->empty());  // nothing to show yet
        gate->open(c.answer);
        // Polls with the current time until the form is idle; the ASSERT ends the case if that
        // never happens instead of reading an unfinished result.
        ASSERT_TRUE(poll_until([](double now) { poll_signin_request(now); }, [] { return !signin_busy(); }));
        EXPECT_EQ(*c.result, c.expected);
        EXPECT_EQ(gate->calls, 1);
        // Once idle, there is no waiting text left.
        EXPECT_TRUE(signin_busy_text(web_clock()).empty());
    }
}

TEST_F(SigninLogicTest, ASilentServerIsGivenUpAfterTheTimeOutAndItsLateAnswerIsDropped) {
    ThreadedWebTasks threads;
    show_sign_up = false;
    show_login = true;
    fill(login_username, "alice");
    fill(login_password, "password1");
    auto gate = std::make_shared<AnswerGate>();
    press_log_in([gate](const std::string&, const std::string&) { return gate->wait_and_answer(); });
    const double started = signin_task.started;
    // Half a second before the time-out the form is still waiting; half a second after it, it
    // gives up with SERVER_TIMEOUT.
    poll_signin_request(started + WEB_TASK_TIMEOUT_SECONDS - 0.5);
    EXPECT_TRUE(signin_busy());
    poll_signin_request(started + WEB_TASK_TIMEOUT_SECONDS + 0.5);
    EXPECT_FALSE(signin_busy());
    EXPECT_EQ(login_result, texts::web::SERVER_TIMEOUT);
    EXPECT_FALSE(any_web_task_busy());

    // The answer that comes after all logs nobody in, and the form can be used again at once.
    gate->open(R"({"success": true, "token": "late"})");
    // The pause gives the worker time to return its late answer before the next poll, which must
    // discard it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poll_signin_request(web_clock());
    EXPECT_EQ(jwt_token, "old-token");
    EXPECT_TRUE(show_login);
    RequestRecorder again{R"({"success": true, "token": "tok-2"})", {}};
    {
        // Inline tasks in this scope let the new press finish before the token is read.
        InlineWebTasks inline_again;
        press_log_in(std::ref(again));
    }
    EXPECT_EQ(jwt_token, "tok-2");
}

// [SECTION] Which user the forms hold

TEST_F(SigninLogicTest, FormsFollowTheAccountJustMadeOrDeleted) {
    // A returning user starts on the log-in form with the name filled in; a new one on sign-up.
    std::snprintf(username, USERNAME_SIZE, "carol");
    // A stored user name opens the log-in form with that name filled in; an empty one opens
    // sign-up.
    choose_first_signin_screen();
    EXPECT_TRUE(show_login);
    EXPECT_FALSE(show_sign_up);
    EXPECT_STREQ(login_username, "carol");
    username[0] = '\0';
    choose_first_signin_screen();
    EXPECT_TRUE(show_sign_up);
    EXPECT_FALSE(show_login);

    // After a sign-up the log-in form holds the new account, not whoever used the form before.
    fill(login_username, "carol");
    fill(login_password, "carols-password");
    fill(signup_username, "dave");
    fill(signup_password, "password1");
    RequestRecorder made{R"({"success": true})", {}};
    press_create_account(std::ref(made));
    EXPECT_STREQ(login_username, "dave");
    EXPECT_TRUE(all_zero(login_password));
    // The log-in result names the new account.
    EXPECT_NE(login_result.find("dave"), std::string::npos);
    // Back on Sign Up the form is ready for another account, not still reporting this one as new.
    press_back_to_sign_up();
    EXPECT_EQ(sign_up_result, "");

    // A deleted account leaves no trace on either form, is no longer the returning user, and the
    // sign-up form says which account went instead of a stale "created".
    std::snprintf(username, USERNAME_SIZE, "dave");
    // Saving the name makes "dave" the returning user in last_user.txt before the deletion.
    save_username(username);
    fill(login_password, "password1");
    // A stale "created" message that the deletion must replace.
    sign_up_result = texts::app::ACCOUNT_CREATED;
    RequestRecorder deleted{R"({"success": true})", {}};
    press_confirm_deletion(std::ref(deleted));
    EXPECT_TRUE(show_sign_up);
    EXPECT_EQ(sign_up_result, texts::app::account_deleted("dave"));
    for (const char* field : {signup_username, signup_password, login_username, login_password})
        EXPECT_TRUE(all_zero(field));
    EXPECT_STREQ(username, "");
    // The deleted account is cleared from last_user.txt as well as from memory.
    EXPECT_EQ(read_file("last_user.txt"), "");
}

// Regression: the result of a change was drawn inside the form, which a success closes.
TEST_F(SigninLogicTest, ASuccessfulPasswordChangeStaysInSightAfterTheFormCloses) {
    HeadlessImGui gui;
    show_sign_up = false;
    show_login = true;
    show_change_password = true;
    fill(login_username, "alice");
    fill(login_password, "password1");
    fill(new_password, "password2");
    RequestRecorder request{R"({"success": true})", {}};
    press_confirm_change(std::ref(request));
    EXPECT_FALSE(show_change_password);
    EXPECT_EQ(change_result, texts::app::PASSWORD_UPDATED);
    // Draws two frames and counts only the last one's vertices.
    auto login_vertices = [&gui] {
        int count = 0;
        for (int frame = 0; frame < 2; ++frame) {
            gui.begin();
            DrawLoginScreen();
            gui.end();
            count = ImGui::GetDrawData()->TotalVtxCount;
        }
        return count;
    };
    const int with_result = login_vertices();
    const std::string kept = change_result;
    change_result.clear();
    const int without = login_vertices();
    change_result = kept;
    // Each drawn letter is a quad of four vertices, so 80 more vertices means at least 20 letters
    // of the result are drawn outside the closed form.
    EXPECT_GT(with_result, without + 4 * 20);  // at least the result's letters
}

TEST_F(SigninLogicTest, LogOutEndsTheSessionAndReturnsToTheLogInFormForTheSameUser) {
    chat_store.reset();
    notification_state.reset();
    std::snprintf(username, USERNAME_SIZE, "alice");
    jwt_token = "tok-live";
    show_sign_up = show_login = false;
    is_connected.store(true);
    add_conversation("bob");
    int closed = 0;
    // The callback counts how often the connection closer is called; logging out must call it
    // exactly once.
    press_log_out([&closed] { ++closed; });
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(is_connected.load());
    EXPECT_TRUE(jwt_token.empty());
    EXPECT_TRUE(show_login);
    EXPECT_FALSE(show_sign_up);
    EXPECT_STREQ(login_username, "alice");
    EXPECT_EQ(login_result, texts::app::LOGGED_OUT);
    // sessions is read under chat_mutex.
    MutexLock lock(chat_mutex);
    EXPECT_TRUE(sessions.empty());  // the next user sees none of this user's conversations
}

// Every result text is set and the confirm and change parts are open, so all branches of both
// forms are drawn over three frames.
TEST_F(SigninLogicTest, FormsDrawWithEveryPartOpen) {
    HeadlessImGui gui;
    sign_up_result = "Username taken";
    login_result = texts::app::LOGIN_FAILED;
    delete_result = texts::app::FAILED_TO_DELETE;
    change_result = texts::app::UPDATE_FAILED;
    show_delete_confirm = show_change_password = true;
    for (int frame = 0; frame < 3; ++frame) {
        gui.begin();
        DrawSignUpScreen();
        DrawLoginScreen();
        gui.end();
    }
    // The forms must actually draw something.
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
}

}  // namespace
