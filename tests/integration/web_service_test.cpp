// tests/integration/web_service_test.cpp — the account, contact and chat-room clients against the real
// brindlewhisper-server over real TLS, read through the same reply readers the screens use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <optional>
#include <tuple>

#include "platform/endpoints.h"
#include "tests/integration/server_fixture.h"
#include "tests/integration/web_client_aim.h"
#include "tests/integration/web_tls_fixture.h"
#include "web/account_api.h"
#include "web/chatroom_api.h"
#include "web/responses.h"
#include "web/texts.h"

namespace {

// Suite-wide server: created once in SetUpTestSuite, shared by every test through SetUp, and
// deleted in TearDownTestSuite.
TestServer* server = nullptr;
const std::string PASSWORD = "correct horse";

// One TestServer serves the whole suite, while each test gets its own WebClientAim built from that
// server and dropped after the test.
class WebService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The web clients are initialised before the server starts, so every later call in the
        // suite finds them ready.
        init_web_clients();
        server = new TestServer();
        ASSERT_TRUE(server->start()) << "brindlewhisper-server did not start";
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // Stops a test early when the suite-wide server was never created.
        ASSERT_NE(server, nullptr);
        // Built fresh for each test from the shared server, so nothing a previous test held
        // carries over through it.
        aim_.emplace(*server);
    }
    // Reset here so the next test's SetUp emplaces into an empty optional.
    void TearDown() override { aim_.reset(); }

private:
    // Optional so it can be built only once the suite server exists and be destroyed at the end of
    // each test.
    std::optional<WebClientAim> aim_;
};

// Signs name up and logs in through the client; returns the token the log-in screen would store.
std::string make_user(const std::string& name, const std::string& password = PASSWORD) {
    // Sign-up must succeed, so each name may be used only once per server run unless the account
    // is deleted first; the name is added to any failure message.
    EXPECT_EQ(read_account_reply(sign_up(name, password)).outcome, ReplyOutcome::success) << name;
    AccountReply reply = read_account_reply(login(name, password));
    EXPECT_EQ(reply.outcome, ReplyOutcome::success) << name;
    // An empty string stands for "no token", which callers check with empty().
    return reply.token.value_or("");
}

// Expects a readable list that is not malformed; the returned vector is whatever the reader
// parsed.
std::vector<Contact> contacts_of(const std::string& token) {
    ContactsReply reply = read_contacts_reply(get_contacts(token));
    EXPECT_TRUE(reply.has_list);
    EXPECT_FALSE(reply.malformed);
    return reply.contacts;
}

// Polls the contact list until name shows status (presence follows the relay a moment later).
bool wait_for_status(const std::string& token, const std::string& name, const std::string& status) {
    // 100 polls with a 50 ms pause give presence about five seconds, plus request time, to change.
    for (int i = 0; i < 100; i++) {
        for (const Contact& c : contacts_of(token))
            if (c.username == name && c.status == status) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// [SECTION] Accounts

TEST_F(WebService, SignUpLogInAndRefusals) {
    // Cleared first, so the assignment below is the only way jwt_token can end up equal to the
    // token.
    jwt_token.clear();
    const std::string name = "Jos\xC3\xA9_web";  // accented names travel as raw UTF-8
    std::string token = make_user(name);
    EXPECT_FALSE(token.empty());
    jwt_token = token;  // what the log-in screen does with a successful answer
    EXPECT_EQ(jwt_token, token);

    // The same name a second time is refused, and the reply carries an error text.
    AccountReply again = read_account_reply(sign_up(name, PASSWORD));
    EXPECT_EQ(again.outcome, ReplyOutcome::failure);
    EXPECT_TRUE(again.error.has_value());

    AccountReply wrong = read_account_reply(login(name, "wrong password"));
    EXPECT_EQ(wrong.outcome, ReplyOutcome::failure);
    ASSERT_TRUE(wrong.error.has_value());
    // For a failed reply, account_result_text is expected to give back the service's own error,
    // not the "Login failed" fallback.
    EXPECT_EQ(account_result_text(wrong, "", "Login failed", "Invalid response"), *wrong.error);
    EXPECT_FALSE(wrong.token.has_value());

    EXPECT_EQ(read_account_reply(login("nobody_here", PASSWORD)).outcome, ReplyOutcome::failure);
    // "ab" is a two-character name, which the service refuses at sign-up.
    AccountReply short_name = read_account_reply(sign_up("ab", PASSWORD));
    EXPECT_EQ(short_name.outcome, ReplyOutcome::failure);
    EXPECT_TRUE(short_name.error.has_value());
}

TEST_F(WebService, PasswordChangeThenAccountDeletion) {
    const std::string name = "web_changer";
    const std::string new_password = "battery staple";
    make_user(name);

    // Order matters: the wrong current password is refused first, then the real change, after
    // which only the new password logs in.
    EXPECT_EQ(read_account_reply(change_password(name, "not the password", new_password)).outcome,
              ReplyOutcome::failure);
    EXPECT_EQ(read_account_reply(change_password(name, PASSWORD, new_password)).outcome, ReplyOutcome::success);
    EXPECT_EQ(read_account_reply(login(name, PASSWORD)).outcome, ReplyOutcome::failure);
    EXPECT_EQ(read_account_reply(login(name, new_password)).outcome, ReplyOutcome::success);

    // After the change, the old password can no longer delete the account.
    EXPECT_EQ(read_account_reply(delete_account(name, PASSWORD)).outcome, ReplyOutcome::failure);
    EXPECT_EQ(read_account_reply(delete_account(name, new_password)).outcome, ReplyOutcome::success);
    EXPECT_EQ(read_account_reply(login(name, new_password)).outcome, ReplyOutcome::failure);
    // The name is free again.
    EXPECT_EQ(read_account_reply(sign_up(name, PASSWORD)).outcome, ReplyOutcome::success);
}

// [SECTION] Contacts

TEST_F(WebService, ContactsAddListDeleteWithPresence) {
    std::string alice = make_user("web_alice");
    std::string bob = make_user("web_bob");
    // A freshly signed-up user starts with an empty contact list.
    EXPECT_TRUE(contacts_of(alice).empty());

    std::string added = add_contact_result_text(add_contact(alice, "web_bob"), "");
    EXPECT_EQ(added, "Contact added");
    // Both "Contact added" and "Already in contacts" ask the screen to reload the list.
    EXPECT_TRUE(add_contact_reloads_list(added));
    std::string twice = add_contact_result_text(add_contact(alice, "web_bob"), "");
    EXPECT_EQ(twice, "Already in contacts");
    EXPECT_TRUE(add_contact_reloads_list(twice));
    // "previous" stands for the text shown before; an unknown name must replace it with a readable
    // refusal that does not trigger a reload.
    std::string unknown = add_contact_result_text(add_contact(alice, "web_nobody"), "previous");
    EXPECT_FALSE(unknown.empty());
    EXPECT_FALSE(add_contact_reloads_list(unknown));
    EXPECT_NE(unknown, texts::web::INVALID_RESPONSE_FROM_SERVER);

    std::vector<Contact> list = contacts_of(alice);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].username, "web_bob");
    // Bob has no relay connection yet, so the list shows him OFFLINE.
    EXPECT_EQ(list[0].status, "OFFLINE");

    {
        // Bob's relay connection lives only inside this block; leaving it closes the socket, which
        // should bring his status back to OFFLINE.
        LineSocket relay;
        ASSERT_TRUE(relay.sign_in(server->relay_port, "web_bob", bob));
        EXPECT_TRUE(wait_for_status(alice, "web_bob", "ONLINE"));
    }
    EXPECT_TRUE(wait_for_status(alice, "web_bob", "OFFLINE"));

    // Deleting gives a readable answer, neither the "unreadable" nor the "unknown error" text.
    std::string removed = delete_contact_result_text(delete_contact(alice, "web_bob"));
    EXPECT_FALSE(removed.empty());
    EXPECT_NE(removed, texts::web::DELETE_UNREADABLE);
    EXPECT_NE(removed, texts::web::UNKNOWN_ERROR);
    EXPECT_TRUE(contacts_of(alice).empty());
    // A second delete of the same contact still has to be readable.
    std::string gone = delete_contact_result_text(delete_contact(alice, "web_bob"));
    EXPECT_NE(gone, texts::web::DELETE_UNREADABLE);
}

TEST_F(WebService, ContactCallsWithoutValidTokenShowTheServiceError) {
    // Both an empty token and a well-formed-looking but unsigned one are tried.
    for (const std::string& token : {std::string(""), std::string("not.a.token")}) {
        ContactsReply reply = read_contacts_reply(get_contacts(token));
        EXPECT_FALSE(reply.has_list) << token;
        EXPECT_FALSE(reply.malformed) << token;
        EXPECT_FALSE(contacts_load_text(reply).empty()) << token;
        // "previous" must be replaced by the service's refusal, not kept and not reported as an
        // invalid response.
        std::string add = add_contact_result_text(add_contact(token, "web_alice"), "previous");
        EXPECT_NE(add, "previous");
        EXPECT_NE(add, texts::web::INVALID_RESPONSE_FROM_SERVER);
    }
}

// [SECTION] Chat rooms

TEST_F(WebService, ChatroomPostAndFetch) {
    std::string carol = make_user("web_carol");
    const std::string text = "hello from the web test \xC3\xA9 \"quoted\"";
    // Counts callback runs; checking it right after each call shows that the callbacks run before
    // send_message and fetch_messages return, once each.
    int calls = 0;
    bool posted = false;
    ChatroomHTTP::send_message("web_carol", carol, text, "general", [&](bool ok) {
        calls++;
        posted = ok;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(posted);

    std::vector<ChatMessage> messages;
    ChatroomHTTP::fetch_messages(carol, "general", [&](const std::vector<ChatMessage>& m) {
        calls++;
        messages = m;
    });
    EXPECT_EQ(calls, 2);
    ASSERT_FALSE(messages.empty());
    // The post just made is expected to be the newest message in the room.
    const ChatMessage& last = messages.back();
    EXPECT_EQ(last.username, "web_carol");
    EXPECT_EQ(last.message, text);
    // The service stamps "YYYY-MM-DD HH:MM:SS"; the client shows it without seconds.
    EXPECT_EQ(last.timestamp.size(), 16u) << last.timestamp;
    EXPECT_EQ(std::count(last.timestamp.begin(), last.timestamp.end(), ':'), 1) << last.timestamp;
}

TEST_F(WebService, RoomWithBlankAndSlashIsAskedForAndRefused) {
    // The service holds six fixed rooms, so "a b/c" reaches it intact (encoded as a+b%2Fc) and is
    // refused: the post reports false and the fetch an empty list, each exactly once.
    std::string dave = make_user("web_dave");
    int calls = 0;
    ChatroomHTTP::send_message("web_dave", dave, "hi", "a b/c", [&](bool ok) {
        calls++;
        EXPECT_FALSE(ok);
    });
    ChatroomHTTP::fetch_messages(dave, "a b/c", [&](const std::vector<ChatMessage>& m) {
        calls++;
        EXPECT_TRUE(m.empty());
    });
    EXPECT_EQ(calls, 2);
    // And a bad token is refused too.
    ChatroomHTTP::send_message("web_dave", "forged", "hi", "general", [&](bool ok) {
        calls++;
        EXPECT_FALSE(ok);
    });
    EXPECT_EQ(calls, 3);
}

// [SECTION] Trust and reachability

TEST_F(WebService, NumericHostIsVerifiedAgainstTheCertificateAddress) {
    // Every call after this one, log-in included, goes to the numeric address.
    web_host = "127.0.0.1";  // the local certificate names 127.0.0.1 as well as localhost
    std::string erin = make_user("web_erin");
    EXPECT_FALSE(erin.empty());
    bool posted = false;
    ChatroomHTTP::send_message("web_erin", erin, "numeric", "tech", [&](bool ok) { posted = ok; });
    EXPECT_TRUE(posted);
}

TEST_F(WebService, ServerNotSignedByConfiguredAuthorityIsRefused) {
    const std::string folder = web_test::scratch_folder("web_service_stranger");
    web_test::TestPki stranger = web_test::make_test_pki(folder);
    // The server's certificate was not signed by this new CA, so the raw calls return the
    // HTTP_REQUEST_FAILED text instead of a reply.
    ca_file = stranger.ca_path;
    EXPECT_EQ(sign_up("web_frank", PASSWORD), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(login("web_frank", PASSWORD), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(get_contacts("tok"), texts::web::HTTP_REQUEST_FAILED);
    // Starts true, so only a false delivered by the callback makes the check below pass.
    bool posted = true;
    ChatroomHTTP::send_message("web_frank", "tok", "hi", "general", [&](bool ok) { posted = ok; });
    EXPECT_FALSE(posted);
    // Prefilled with one element, so only a callback that delivers an empty list makes the check
    // below pass.
    std::vector<ChatMessage> messages = {ChatMessage{}};
    ChatroomHTTP::fetch_messages("tok", "general", [&](const std::vector<ChatMessage>& m) { messages = m; });
    EXPECT_TRUE(messages.empty());
    std::filesystem::remove_all(folder);
}

TEST_F(WebService, StoppedServiceFailsEveryCall) {
    // A second server with its own port and CA, so stopping it leaves the suite server running.
    TestServer short_lived;
    ASSERT_TRUE(short_lived.start());
    web_port = short_lived.https_port;
    ca_file = short_lived.ca_file;
    std::string token = make_user("web_gone");
    EXPECT_FALSE(token.empty());
    // Once stopped, every call below fails at the transport layer.
    short_lived.stop();

    EXPECT_EQ(login("web_gone", PASSWORD), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(delete_account("web_gone", PASSWORD), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(change_password("web_gone", PASSWORD, "another one"), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(get_contacts(token), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(add_contact(token, "web_alice"), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(delete_contact(token, "web_alice"), texts::web::HTTP_REQUEST_FAILED);
    // Read through the account reader, the transport failure text is classed as invalid rather
    // than as a failure.
    EXPECT_EQ(read_account_reply(login("web_gone", PASSWORD)).outcome, ReplyOutcome::invalid);
    bool posted = true;
    ChatroomHTTP::send_message("web_gone", token, "hi", "general", [&](bool ok) { posted = ok; });
    EXPECT_FALSE(posted);
    std::vector<ChatMessage> messages = {ChatMessage{}};
    ChatroomHTTP::fetch_messages(token, "general", [&](const std::vector<ChatMessage>& m) { messages = m; });
    EXPECT_TRUE(messages.empty());
}

}  // namespace
