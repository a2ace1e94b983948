// tests/unit/lobby_logic_test.cpp — the lobby's buttons without a window: Connect, the unread
// conversations, the contact list (load, search, pages, add, delete) against tables of answers, the self-test lines,
// the theme choice and the game buttons.
#include "app/lobby_logic.h"
#include "app/texts.h"
#include "storage/texts.h"
#include "web/texts.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "app/block_logic.h"
#include "app/chat_logic.h"
#include "app/chatroom_logic.h"
#include "app/relay_link_logic.h"
#include "app/screens.h"
#include "app/shell.h"
#include "app/signin_logic.h"
#include "games/pong.h"
#include "games/snake.h"
#include "headless_imgui.h"
#include "relay/blocklist.h"
#include "screens_test_support.h"
#include "storage/settings.h"
#include "web/responses.h"

namespace {

// Fixture for every test below. The units under test keep their state in globals, so SetUp returns
// the chat store, notifications, lobby, contact list, shell and relay link to their start state,
// then signs in as "alice" with the token "tok". TearDown clears the chat store and notifications
// again and marks the link as down, so no later test starts connected.
class LobbyLogicTest : public ::testing::Test {
protected:
    // Resetting only puts units back in their start state. The Connect test calls SetUp again for
    // each of its cases, so calling it twice in one test must leave the same state as calling it
    // once.
    void SetUp() override {
        chat_store.reset();
        notification_state.reset();
        lobby_state.reset();
        contact_list.reset();
        shell_state.reset();
        relay_link_state.reset();
        // The recorded requests below are checked against this token: each contact call's first
        // argument must be "tok".
        std::snprintf(username, USERNAME_SIZE, "alice");
        jwt_token = "tok";
    }
    // Not every unit reset in SetUp is reset here; the next test's SetUp covers the rest.
    void TearDown() override {
        chat_store.reset();
        notification_state.reset();
        is_connected.store(false);
    }

    // Held for the whole test. The theme test reads config.json and the self-test expects
    // "logs/salt.bin" by relative paths, so those files resolve against whatever directory this
    // member leaves current.
    TempWorkingDir dir;
    // The contact tests check request counts and results as soon as a press returns, with no
    // polling. Tests that need requests to run in the background build a ThreadedWebTasks of their
    // own inside the test body.
    InlineWebTasks inline_tasks;
};

// [SECTION] Connect

TEST_F(LobbyLogicTest, ConnectRefusesEmptyNamesWithoutAskingForTheLink) {
    // Each case has at least one empty name. The user name from the case overwrites the "alice"
    // that SetUp wrote.
    struct Case {
        const char* user;
        const char* peer;
    } cases[] = {{"alice", ""}, {"", "bob"}, {"", ""}};
    for (const Case& c : cases) {
        // SetUp runs again for each case, so a flag set by an earlier case cannot make a later
        // case pass.
        SetUp();
        std::snprintf(username, USERNAME_SIZE, "%s", c.user);
        std::snprintf(peer_name, LOBBY_FIELD_SIZE, "%s", c.peer);
        // A refused Connect must return false, set connect_error, and leave the link request, the
        // chat screen and the sessions untouched.
        EXPECT_FALSE(press_connect());
        EXPECT_TRUE(connect_error);
        EXPECT_FALSE(relay_link_state.chat_requested);
        EXPECT_FALSE(chat_open);
        // sessions is read under chat_mutex, as it is everywhere in these tests.
        MutexLock lock(chat_mutex);
        EXPECT_TRUE(sessions.empty());
    }
}

// A first press on Connect makes one conversation at index 0. It is not online yet, it becomes the
// active one, and its logs are marked as loaded.
TEST_F(LobbyLogicTest, ConnectCreatesOrReusesTheConversationAndWaitsForTheLink) {
    // Set beforehand so the test proves that a successful press clears it.
    connect_error = true;
    std::snprintf(peer_name, LOBBY_FIELD_SIZE, "bob");
    ASSERT_TRUE(press_connect());
    EXPECT_FALSE(connect_error);
    EXPECT_TRUE(relay_link_state.chat_requested);  // the link is not up: the chat opens when it is
    EXPECT_FALSE(chat_open);
    {
        MutexLock lock(chat_mutex);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_FALSE(sessions[0].online);
        EXPECT_EQ(active_session, 0);
        EXPECT_EQ(active_chat_peer, "bob");
        EXPECT_EQ(peer_user, "bob");
        EXPECT_TRUE(logs_loaded_for["bob"]);
    }

    // Conversations made after bob's do not stop Connect from reusing his.
    add_conversation("carol");
    // carol and dave take indices 1 and 2, and the active session is then moved to dave.
    add_conversation("dave");
    {
        MutexLock lock(chat_mutex);
        active_session = 2;
    }
    // Pressing again must find bob at index 0 instead of appending him, so the count stays 3 and
    // the active session goes back to 0.
    ASSERT_TRUE(press_connect());
    MutexLock lock(chat_mutex);
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_EQ(active_session, 0);
    EXPECT_EQ(active_chat_peer, "bob");
}

// A line that comes while the user is on the lobby is unread, even in the conversation last shown, and the
// lobby opens it.
TEST_F(LobbyLogicTest, LinesThatCameOnTheLobbyAreUnreadAndOpenTheirConversation) {
    // false tells the store that the user is on the lobby. Every line that comes in now counts as
    // unread, bob's included, even though his conversation is the one shown.
    note_conversation_on_screen(false);
    add_message_to_session("bob", "[12:00:00] [bob]: first");  // bob's conversation is made and shown
    add_message_to_session("carol", "[12:00:01] [carol]: hi");
    EXPECT_EQ(unread_conversations(), (std::vector<std::string>{"bob", "carol"}));
    // Opening carol sets chat_open and just_entered_chat, makes her the active peer and takes her
    // off the unread list. bob stays unread.
    press_open_conversation("carol");
    EXPECT_TRUE(chat_open);
    EXPECT_TRUE(just_entered_chat);
    EXPECT_EQ(unread_conversations(), (std::vector<std::string>{"bob"}));
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(active_chat_peer, "carol");
    }
    // On the chat screen the shown conversation's lines are read as they come; back on the lobby they are not.
    note_conversation_on_screen(true);
    add_message_to_session("carol", "[12:00:02] [carol]: seen");
    EXPECT_EQ(unread_conversations(), (std::vector<std::string>{"bob"}));
    // Going back clears chat_open, but the test still tells the store separately that no
    // conversation is on screen.
    press_back_to_lobby();
    EXPECT_FALSE(chat_open);
    note_conversation_on_screen(false);
    add_message_to_session("carol", "[12:00:03] [carol]: not seen");
    EXPECT_EQ(unread_conversations(), (std::vector<std::string>{"bob", "carol"}));
}

// [SECTION] Contact list

TEST_F(LobbyLogicTest, OpenContactListAnswers) {
    // Each case gives a reply body, the number of contacts expected after it, and the error line
    // expected. An entry whose username is a number is dropped while bob is kept (count 1), and
    // the list is still reported as unreadable. When the request returns the HTTP_REQUEST_FAILED
    // text itself, the line must say the server cannot be reached.
    struct Case {
        const char* body;
        size_t count;
        const char* text;
    } cases[] = {
        {R"({"contacts": [{"username": "bob", "status": "ONLINE"}, {"username": "carol"}]})", 2, ""},
        {R"({"contacts": []})", 0, ""},
        {R"({"error": "Unauthorized"})", 0, "Unauthorized"},
        {R"({"contacts": [{"username": "bob"}, {"username": 5}]})", 1, texts::web::CONTACTS_UNREADABLE},
        {R"({"error": 3})", 0, texts::web::CONTACTS_UNREADABLE},
        {texts::web::HTTP_REQUEST_FAILED, 0, texts::web::SERVER_UNREACHABLE},
        {"<html>404</html>", 0, texts::web::CONTACTS_UNREADABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Stale contents on both sides, so each case proves that the list and the error line are
        // replaced, not appended to or kept.
        contacts = {{"stale", "ONLINE"}};
        contact_fetch_error = "stale";
        // The recorder answers with c.body and keeps each call's arguments. It is passed through
        // std::ref so those calls land in this object and not in a copy.
        RequestRecorder request{c.body, {}};
        open_contact_list(std::ref(request));
        ASSERT_EQ(request.calls.size(), 1u);
        EXPECT_EQ(request.calls[0][0], "tok");
        EXPECT_EQ(contacts.size(), c.count);
        EXPECT_EQ(contact_fetch_error, c.text);
    }
    // A contact whose entry has no status field reads as OFFLINE.
    open_contact_list([](const std::string&) { return R"({"contacts": [{"username": "carol"}]})"; });
    EXPECT_EQ(contacts[0].status, "OFFLINE");
}

// filter_contacts keeps the list's order and matches substrings with ASCII case folded. "BoB"
// matches bob, Bobby and ÉBOB but not alice, and an empty search keeps every contact.
TEST_F(LobbyLogicTest, SearchIgnoresCaseOfAsciiLetters) {
    const std::vector<Contact> list = {{"bob", "ONLINE"}, {"alice", "OFFLINE"}, {"Bobby", "X"}, {"ÉBOB", "X"}};
    auto names = [&](const std::string& search) {
        std::vector<std::string> out;
        for (const Contact& c : filter_contacts(list, search)) out.push_back(c.username);
        return out;
    };
    EXPECT_EQ(names("BoB"), (std::vector<std::string>{"bob", "Bobby", "ÉBOB"}));
    EXPECT_EQ(names(""), (std::vector<std::string>{"bob", "alice", "Bobby", "ÉBOB"}));
    EXPECT_EQ(names("zz"), std::vector<std::string>{});
    EXPECT_EQ(names("é"), std::vector<std::string>{});  // only ASCII letters change case
}

// contact_page shows ten per page and counts at least one page even for no contacts. It clamps the
// page it is given to the last one that exists and returns the range [first, end). Example: 25
// contacts asked at page 5 give 3 pages, the page becomes 2, and the range is 20 to 25.
TEST_F(LobbyLogicTest, PagesOfTen) {
    struct Case {
        int count, page_in, pages, page_out, first, end;
    } cases[] = {
        {0, 0, 1, 0, 0, 0}, {10, 0, 1, 0, 0, 10}, {11, 0, 2, 0, 0, 10}, {11, 1, 2, 1, 10, 11},
        {25, 5, 3, 2, 20, 25},  // a narrowed search moves back to the last page that exists
        {3, 2, 1, 0, 0, 3},
    };
    for (const Case& c : cases) {
        int page = c.page_in;
        ContactPage p = contact_page(c.count, page);
        EXPECT_EQ(p.pages, c.pages) << c.count;
        EXPECT_EQ(page, c.page_out) << c.count;
        EXPECT_EQ(p.first, c.first) << c.count;
        EXPECT_EQ(p.end, c.end) << c.count;
    }
    // The page buttons stop at both ends: previous stays at 0, and next with 2 pages stops at
    // index 1.
    current_page = 0;
    press_previous_page();
    EXPECT_EQ(current_page, 0);
    press_next_page(2);
    EXPECT_EQ(current_page, 1);
    press_next_page(2);
    EXPECT_EQ(current_page, 1);
}

// Each case gives the add reply, the reload reply, the line shown beforehand, the line expected,
// whether a reload happens and how many contacts end up in the list. In these cases a reload
// follows only the messages "Contact added" and "Already in contacts", with or without a success
// field. "Added!" does not reload, and a success with no message leaves the earlier line as it
// was.
TEST_F(LobbyLogicTest, AddContactAnswers) {
    const std::string list = R"({"contacts": [{"username": "bob", "status": "ONLINE"}]})";
    struct Case {
        std::string add_body, reload_body, previous, expected;
        bool reloaded;
        size_t count;
    } cases[] = {
        {R"({"success": true, "message": "Contact added"})", list, "", "Contact added", true, 1},
        {R"({"success": true, "message": "Already in contacts"})", list, "", "Already in contacts", true, 1},
        {R"({"success": false, "error": "User not found"})", list, "", "User not found", false, 0},
        {R"({"success": true, "message": "Added!"})", list, "", "Added!", false, 0},
        {R"({"success": true})", list, "earlier text", "earlier text", false, 0},
        {texts::web::HTTP_REQUEST_FAILED, list, "", texts::web::SERVER_UNREACHABLE, false, 0},
        {R"({"message": 7})", list, "", texts::web::INVALID_RESPONSE_FROM_SERVER, false, 0},
        {R"({"message": "Contact added"})", "oops", "", texts::app::CONTACTS_NOT_REFRESHED, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.add_body);
        // Emptied so that the count afterwards comes only from the reload.
        contacts.clear();
        contact_fetch_error = c.previous;
        std::snprintf(new_contact, LOBBY_FIELD_SIZE, "bob");
        RequestRecorder add{c.add_body, {}}, reload{c.reload_body, {}};
        press_add_contact(std::ref(add), std::ref(reload));
        ASSERT_EQ(add.calls.size(), 1u);
        EXPECT_EQ(add.calls[0], (std::vector<std::string>{"tok", "bob"}));
        EXPECT_EQ(contact_fetch_error, c.expected);
        EXPECT_EQ(reload.calls.size(), c.reloaded ? 1u : 0u);
        EXPECT_EQ(contacts.size(), c.count);
        EXPECT_STREQ(new_contact, "bob");  // the field is not cleared
    }
}

// The reload is made once in every case, whatever the delete reply said. A success with no message
// reads as UNKNOWN_ERROR, and a reload that fails keeps bob and carol both in the list.
TEST_F(LobbyLogicTest, DeleteContactAnswers) {
    const std::string list = R"({"contacts": [{"username": "carol", "status": "OFFLINE"}]})";
    struct Case {
        std::string delete_body, reload_body, expected;
        std::vector<std::string> names_after;
    } cases[] = {
        {R"({"success": true, "message": "Contact removed"})", list, "Contact removed", {"carol"}},
        {R"({"success": false, "error": "Not a contact"})", list, "Not a contact", {"carol"}},
        {R"({"success": true})", list, texts::web::UNKNOWN_ERROR, {"carol"}},
        {"<html>", list, texts::web::DELETE_UNREADABLE, {"carol"}},
        // A reload without a list keeps the list as it was.
        {R"({"message": "Contact removed"})", R"({"error": "busy"})", "Contact removed", {"bob", "carol"}},
        {R"({"message": "Contact removed"})", texts::web::HTTP_REQUEST_FAILED, texts::app::CONTACTS_NOT_REFRESHED_AFTER_DELETE,
         {"bob", "carol"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delete_body + " / " + c.reload_body);
        // A successful reload replaces this list with carol alone. bob's removal therefore shows
        // only through the reload, never through the delete reply.
        contacts = {{"bob", "ONLINE"}, {"carol", "OFFLINE"}};
        RequestRecorder remove{c.delete_body, {}}, reload{c.reload_body, {}};
        press_delete_contact("bob", std::ref(remove), std::ref(reload));
        ASSERT_EQ(remove.calls.size(), 1u);
        EXPECT_EQ(remove.calls[0], (std::vector<std::string>{"tok", "bob"}));
        EXPECT_EQ(reload.calls.size(), 1u);
        EXPECT_EQ(contact_fetch_error, c.expected);
        std::vector<std::string> names;
        for (const Contact& k : contacts) names.push_back(k.username);
        EXPECT_EQ(names, c.names_after);
    }
}

// Success and failure of a change are told apart (the screen draws them in different colours).
TEST_F(LobbyLogicTest, ContactMessagesSaySuccessOrFailure) {
    const std::string list = R"({"contacts": []})";
    struct Case {
        bool add;
        std::string body;
        bool ok;
    } cases[] = {
        {true, R"({"success": true, "message": "Contact added"})", true},
        {true, R"({"success": true, "message": "Already in contacts"})", true},
        {true, R"({"success": false, "error": "User not found"})", false},
        {true, texts::web::HTTP_REQUEST_FAILED, false},
        {false, R"({"success": true, "message": "Contact removed"})", true},
        {false, R"({"success": true})", false},  // texts::web::UNKNOWN_ERROR
        {false, R"({"success": false, "error": "Not a contact"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Preset to the opposite of the expected value, so each case must write the flag for the
        // check to pass.
        contact_message_ok = !c.ok;
        RequestRecorder change{c.body, {}}, reload{list, {}};
        if (c.add) {
            std::snprintf(new_contact, LOBBY_FIELD_SIZE, "bob");
            press_add_contact(std::ref(change), std::ref(reload));
        } else {
            press_delete_contact("bob", std::ref(change), std::ref(reload));
        }
        EXPECT_EQ(contact_message_ok, c.ok) << contact_fetch_error;
    }
}

// ThreadedWebTasks makes the first load run in the background, and the gate holds its answer back.
// The gate is shared so it stays alive while the request thread waits on it.
TEST_F(LobbyLogicTest, TheListLoadsInTheBackgroundAndPresenceRefreshesWhileItIsOpen) {
    ThreadedWebTasks threads;
    auto gate = std::make_shared<AnswerGate>();
    open_contact_list([gate](const std::string&) { return gate->wait_and_answer(); });
    EXPECT_TRUE(contacts_loading);
    EXPECT_TRUE(contacts.empty());
    gate->open(R"({"contacts": [{"username": "bob", "status": "OFFLINE"}]})");
    // Polls until loading ends. ASSERT stops the test if it never does.
    ASSERT_TRUE(poll_until([](double now) { poll_lobby_requests(now, nullptr); }, [] { return !contacts_loading; }));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].status, "OFFLINE");

    // bob comes online: the open list shows it within one refresh period, without any click.
    int refreshes = 0;
    ContactsRequest refresh = [&refreshes](const std::string& token) {
        ++refreshes;
        EXPECT_EQ(token, "tok");
        return std::string(R"({"contacts": [{"username": "bob", "status": "ONLINE"}]})");
    };
    // From here requests run inside the poll calls, so the count can be checked right after each
    // poll.
    InlineWebTasks inline_now;
    // Refreshes fall due CONTACTS_REFRESH_SECONDS after the previous one. Times here are measured
    // from the start of the first load: t0 + 1 is early, t0 + period + 0.1 refreshes, and t0 +
    // period + 0.2 waits a full period from that refresh.
    const double t0 = contacts_task.started;
    contact_list_open = false;
    poll_lobby_requests(t0 + CONTACTS_REFRESH_SECONDS + 1, refresh);
    EXPECT_EQ(refreshes, 0);  // closed: no traffic
    contact_list_open = true;
    poll_lobby_requests(t0 + 1.0, refresh);
    EXPECT_EQ(refreshes, 0);  // not yet due
    poll_lobby_requests(t0 + CONTACTS_REFRESH_SECONDS + 0.1, refresh);
    EXPECT_EQ(refreshes, 1);
    poll_lobby_requests(t0 + CONTACTS_REFRESH_SECONDS + 0.2, refresh);
    EXPECT_EQ(refreshes, 1);  // the next one waits another period
    EXPECT_EQ(contacts[0].status, "ONLINE");

    // The server goes away: the list stays, the line says the server cannot be reached, and clears
    // once it answers again.
    poll_lobby_requests(t0 + 2 * CONTACTS_REFRESH_SECONDS + 0.2, [](const std::string&) { return std::string(texts::web::HTTP_REQUEST_FAILED); });
    EXPECT_EQ(contact_fetch_error, texts::web::SERVER_UNREACHABLE);
    EXPECT_FALSE(contact_message_ok);
    EXPECT_EQ(contacts.size(), 1u);
    // A period after the failed refresh at t0 + 2 × period + 0.2, a good answer clears the line.
    poll_lobby_requests(t0 + 3 * CONTACTS_REFRESH_SECONDS + 0.3, refresh);
    EXPECT_TRUE(contact_fetch_error.empty());
    contact_list_open = false;
}

// The chat screen shows the shown peer's presence: while it asks for it the list refreshes as if open, and
// stops a second after it stops asking.
TEST_F(LobbyLogicTest, TheChatScreenKeepsThePeersPresenceCurrent) {
    // want_peer_presence records when the chat screen last asked. At t0 the poll refreshes at
    // once, even with the list closed. At t0 + 3 × period the last ask was long past, so nothing
    // is sent.
    jwt_token = "tok";
    int refreshes = 0;
    std::string status = "OFFLINE";
    ContactsRequest refresh = [&](const std::string&) {
        ++refreshes;
        return R"({"contacts": [{"username": "bob", "status": ")" + status + R"("}]})";
    };
    InlineWebTasks inline_now;
    const double t0 = 1000.0;
    contact_list_open = false;
    want_peer_presence(t0);
    poll_lobby_requests(t0, refresh);
    EXPECT_EQ(refreshes, 1);
    // Presence is read from the contact list; a name that is not a contact gives an empty string.
    EXPECT_EQ(peer_presence(contacts, "bob"), "OFFLINE");
    EXPECT_EQ(peer_presence(contacts, "carol"), "") << "no contact, no presence";
    status = "ONLINE";
    want_peer_presence(t0 + CONTACTS_REFRESH_SECONDS);
    poll_lobby_requests(t0 + CONTACTS_REFRESH_SECONDS + 0.1, refresh);
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(peer_presence(contacts, "bob"), "ONLINE");
    poll_lobby_requests(t0 + 3 * CONTACTS_REFRESH_SECONDS, refresh);
    EXPECT_EQ(refreshes, 2) << "the chat screen went away: no more traffic";
}

// The gate is never opened until the end, so both requests stall. Polling past
// WEB_TASK_TIMEOUT_SECONDS gives each one up: the busy or loading flag clears and the line reads
// SERVER_TIMEOUT.
TEST_F(LobbyLogicTest, AStalledContactRequestIsGivenUpAndReportedAsSuch) {
    ThreadedWebTasks threads;
    auto gate = std::make_shared<AnswerGate>();
    open_contact_list([gate](const std::string&) { return gate->wait_and_answer(); });
    const double started = contacts_task.started;
    poll_lobby_requests(started + WEB_TASK_TIMEOUT_SECONDS + 0.1, nullptr);
    EXPECT_FALSE(contacts_loading);
    EXPECT_EQ(contact_fetch_error, texts::web::SERVER_TIMEOUT);

    std::snprintf(new_contact, LOBBY_FIELD_SIZE, "bob");
    press_add_contact([gate](const std::string&, const std::string&) { return gate->wait_and_answer(); },
                      [](const std::string&) { return std::string(); });
    EXPECT_TRUE(web_task_busy(contact_change_task));
    int second = 0;
    // While the first change is in flight, a second press must not call its request at all.
    press_add_contact([&second](const std::string&, const std::string&) { ++second; return std::string(); },
                      [](const std::string&) { return std::string(); });
    EXPECT_EQ(second, 0);  // one change at a time
    poll_lobby_requests(contact_change_task.started + WEB_TASK_TIMEOUT_SECONDS + 0.1, nullptr);
    EXPECT_FALSE(web_task_busy(contact_change_task));
    EXPECT_EQ(contact_fetch_error, texts::web::SERVER_TIMEOUT);
    // Lets the two waiting request threads return, after their tasks have already been given up.
    gate->open("{}");
    contact_list.reset();
    EXPECT_FALSE(any_web_task_busy());
}

// Log-out and the tests start a unit afresh through its reset(). A request the unit had in flight must
// stop counting as in flight, or the frame loop would keep drawing for an answer nobody waits for.
TEST_F(LobbyLogicTest, ResettingAUnitLetsGoOfTheRequestsItHadInFlight) {
    // Each case names a unit, starts a request that blocks on the gate, and resets that unit.
    // stalled is a generic lambda so one value fits every request signature; stalled_post waits
    // and then reports failure through done(false).
    ThreadedWebTasks threads;
    auto gate = std::make_shared<AnswerGate>();
    auto stalled = [gate](const auto&...) { return gate->wait_and_answer(); };
    auto stalled_post = [gate](const std::string&, const std::string&, const std::string&, const std::string&,
                               const std::function<void(bool)>& done) { gate->wait_and_answer(); done(false); };
    struct Case {
        const char* unit;
        std::function<void()> start, reset;
    };
    const Case cases[] = {
        {"contact list", [&] { open_contact_list(stalled); }, [] { contact_list.reset(); }},
        {"sign-in forms",
         [&] {
             std::snprintf(login_username, SIGNIN_FIELD_SIZE, "alice");
             std::snprintf(login_password, SIGNIN_FIELD_SIZE, "password1");
             press_log_in(stalled);
         },
         [] { signin_state.reset(); }},
        {"block requests", [&] { press_block("mallory", true, stalled); }, [] { block_requests.reset(); }},
        {"chat-room post",
         [&] {
             std::snprintf(chatroom_input, CHATROOM_INPUT_SIZE, "hello room");
             post_chatroom_input(stalled_post);
         },
         [] { chatroom_state.reset(); }},
    };
    // Nothing may be busy before a case, and after the reset nothing may count as in flight even
    // though the thread is still blocked.
    for (const Case& c : cases) {
        ASSERT_FALSE(any_web_task_busy()) << c.unit;
        c.start();
        EXPECT_TRUE(any_web_task_busy()) << c.unit;
        c.reset();
        EXPECT_FALSE(any_web_task_busy()) << c.unit;
    }
    // Checked after the loop, whose sign-in case typed "password1".
    EXPECT_STREQ(login_password, "");  // the forms' reset leaves no password behind
    gate->open("{}");
    note_blocked("mallory", false);
}

TEST_F(LobbyLogicTest, SelectContactAndPresenceMarkers) {
    // The chosen name is copied into peer_name. An 80-character name is cut to 63 characters.
    select_contact("bob");
    EXPECT_STREQ(peer_name, "bob");
    select_contact(std::string(80, 'x'));
    EXPECT_EQ(std::strlen(peer_name), 63u);

    // Only the exact upper-case words get their own index: ONLINE 0, OFFLINE 1. Anything else,
    // lower case and empty included, shares index 2.
    EXPECT_EQ(presence_colour_index("ONLINE"), 0);
    EXPECT_EQ(presence_colour_index("OFFLINE"), 1);
    EXPECT_EQ(presence_colour_index("INVISIBLE"), 2);
    EXPECT_EQ(presence_colour_index("online"), 2);
    EXPECT_EQ(presence_colour_index(""), 2);
    // Shown as a word, not a lone coloured letter.
    const std::pair<const char*, const char*> labels[] = {
        {"ONLINE", "ONLINE"}, {"OFFLINE", "OFFLINE"}, {"away", "AWAY"},
        {"", "UNKNOWN"}, {"\x1b[31m", "M"}, {"<b>!!", "B"}, {"INVISIBLEFOREVER", "INVISIBLEFOR"},
    };
    // presence_label upper-cases the status and turns an empty one into UNKNOWN. It keeps only
    // letters, so "<b>!!" becomes "B", and cuts the result to twelve characters:
    // "INVISIBLEFOREVER" becomes "INVISIBLEFOR".
    for (const auto& [status, label] : labels) EXPECT_EQ(presence_label(status), label) << status;
}

// [SECTION] Self-test, themes, games

TEST_F(LobbyLogicTest, SelfTestRunsOnTheSaltFileAndNamesEachCheck) {
    // The checker is handed in as a function, so no real checks run. The press asks it about
    // "logs/salt.bin" and stores its result in last_selftest.
    std::string asked;
    press_run_self_test([&](const std::string& path) {
        asked = path;
        SelfTestResult r;
        r.sodium_ok = r.secretbox_ok = true;
        r.lines = {"detail"};
        return r;
    });
    EXPECT_EQ(asked, "logs/salt.bin");
    EXPECT_EQ(last_selftest.lines, std::vector<std::string>{"detail"});
    // The check lines come one per check in the order sodium, pwhash, secretbox, salt. A flag left
    // at its default reads as failed, which is why pwhash and salt fail here.
    EXPECT_EQ(self_test_check_lines(last_selftest),
              (std::vector<std::string>{texts::app::SODIUM_PASSED, texts::app::PWHASH_FAILED,
                                        texts::app::SECRETBOX_PASSED, texts::app::SALT_FAILED}));
    SelfTestResult passed;
    passed.pwhash_ok = passed.salt_ok = true;
    EXPECT_EQ(self_test_check_lines(passed)[1], texts::app::PWHASH_PASSED);
    EXPECT_EQ(self_test_check_lines(passed)[3], texts::app::SALT_PASSED);
    EXPECT_EQ(self_test_check_lines(passed)[0], texts::app::SODIUM_FAILED);
    EXPECT_EQ(self_test_check_lines(passed)[2], texts::app::SECRETBOX_FAILED);

    // Regression: every result was listed twice, as a check line and again as its "OK" detail. Only a
    // detail that says why a step failed is added.
    SelfTestResult mixed;
    // The detail lines drop each check's OK text and keep the rest in order, such as a missing
    // salt file or a failed open.
    mixed.lines = {texts::storage::SODIUM_OK, texts::storage::PWHASH_OK, texts::storage::SECRETBOX_OK,
                   texts::storage::SALT_NOT_FOUND};
    EXPECT_EQ(self_test_detail_lines(mixed), std::vector<std::string>{texts::storage::SALT_NOT_FOUND});
    mixed.lines = {texts::storage::SODIUM_OK, texts::storage::PWHASH_FAILED, texts::storage::OPEN_FAILED,
                   texts::storage::SALT_OK};
    EXPECT_EQ(self_test_detail_lines(mixed),
              (std::vector<std::string>{texts::storage::PWHASH_FAILED, texts::storage::OPEN_FAILED}));
}

TEST_F(LobbyLogicTest, ColourThemeAppliesAtOnceAndIsSaved) {
    // GetStyle needs a context. The dark colours are applied first so the window background has a
    // known starting value.
    HeadlessImGui gui;
    const Settings saved = settings;
    ImGui::StyleColorsDark();
    const ImVec4 dark = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    // Theme 3 must change the window background at once and write "theme": 3 to config.json.
    choose_color_theme(3);
    EXPECT_EQ(settings.theme, 3);
    const ImVec4 blue = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_FALSE(blue.x == dark.x && blue.y == dark.y && blue.z == dark.z);
    EXPECT_NE(read_file("config.json").find("\"theme\": 3"), std::string::npos);

    // The music choice is stored both in settings and in last_music_theme, and saved to the same
    // file.
    choose_music_theme(2);
    EXPECT_EQ(settings.music_theme, 2);
    EXPECT_EQ(last_music_theme, 2);
    EXPECT_NE(read_file("config.json").find("\"music_theme\": 2"), std::string::npos);
    // settings is global, so it is put back for the tests that follow.
    settings = saved;
}

TEST_F(LobbyLogicTest, OneGameAtATime) {
    // Starting either game stops the other, and TogglePongGame stops a running pong.
    press_play_pong();
    EXPECT_TRUE(IsPongActive());
    press_play_snake();
    EXPECT_TRUE(IsSnakeGameActive());
    EXPECT_FALSE(IsPongActive());
    press_play_pong();
    EXPECT_TRUE(IsPongActive());
    EXPECT_FALSE(IsSnakeGameActive());
    TogglePongGame();
    EXPECT_FALSE(IsPongActive());

    // Set first, so the test proves press_exit clears it.
    app_running = true;
    press_exit();
    EXPECT_FALSE(app_running);
}

TEST_F(LobbyLogicTest, LobbyDrawsWithTheChatRoomInFront) {
    HeadlessImGui gui;
    connect_error = true;
    show_chatroom_screen = true;
    // Three frames with an error showing and the chat room drawn in front, to check that the lobby
    // draws at all in that state.
    for (int frame = 0; frame < 3; ++frame) {
        gui.begin();
        DrawLobbyScreen();
        gui.end();
    }
    // Cleared before the check so no later test draws the chat room; GetDrawData still refers to
    // the last Render.
    show_chatroom_screen = false;
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
}

}  // namespace
