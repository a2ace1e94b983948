// tests/integration/server_web_test.cpp — the web service over real TLS: accounts, tokens, contacts, rooms.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sodium.h>

#include <regex>

#include "tests/integration/server_suite.h"

using nlohmann::json;

namespace {

TestServer*& server = suite_server;
const std::string PASSWORD = "correct horse";

class WebService : public ServerSuite {};

std::string make_user(const std::string& name) { return signed_up_token(name, PASSWORD); }

HttpAnswer post(const std::string& path, const json& body, const std::string* token = nullptr) {
    return https_request(*server, path, body.dump(), token);
}

// Every failure is a JSON object with an "error" text.
void expect_error(const HttpAnswer& a, int status, const std::string& what) {
    EXPECT_EQ(a.status, status) << what << ": " << a.body;
    auto j = a.json();
    ASSERT_TRUE(j.is_object()) << what << ": " << a.body;
    EXPECT_TRUE(j.contains("error") && j["error"].is_string()) << what << ": " << a.body;
    if (j.contains("success")) {
        EXPECT_NE(j["success"], true) << what;
    }
}

TEST_F(WebService, SignUpEnforcesNameAndPasswordRules) {
    struct Case { std::string name, password; int status; };
    const Case cases[] = {
        {"valid_user", PASSWORD, 200},
        {"Valid_User", PASSWORD, 409},        // taken regardless of ASCII case
        {"José", PASSWORD, 200},              // UTF-8 letters are fine
        {"ab", PASSWORD, 400},                // too short
        {std::string(33, 'x'), PASSWORD, 400},
        {std::string(32, 'y'), PASSWORD, 200},
        {"has blank", PASSWORD, 400},
        {"pipe|name", PASSWORD, 400},
        {"slash/name", PASSWORD, 400},
        {"back\\slash", PASSWORD, 400},
        {"colon:name", PASSWORD, 400},
        {".hidden", PASSWORD, 400},
        {"tab\tname", PASSWORD, 400},
        {"nbsp\xc2\xa0name", PASSWORD, 400},
        {"shortpw", "1234567", 400},
        {"longpw", std::string(129, 'p'), 400},
        {"exactpw", std::string(128, 'p'), 200},
    };
    for (const auto& c : cases) {
        auto a = signup(*server, c.name, c.password);
        if (c.status == 200) {
            EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
            EXPECT_EQ(a.json().value("success", false), true) << c.name;
        } else {
            expect_error(a, c.status, c.name);
        }
    }
}

TEST_F(WebService, MalformedBodiesAreRefusedAndTheServerStaysUp) {
    expect_error(https_request(*server, "/private/signup.php", "not json"), 400, "not json");
    expect_error(https_request(*server, "/private/signup.php", "[1,2]"), 400, "array body");
    expect_error(post("/private/signup.php", json{{"username", "nopass"}}), 400, "missing password");
    expect_error(post("/private/signup.php", json{{"username", 5}, {"password", PASSWORD}}), 400, "number name");
    // Invalid UTF-8 cannot be a JSON string.
    expect_error(https_request(*server, "/private/signup.php", "{\"username\":\"ab\xff\",\"password\":\"12345678\"}"),
                 400, "invalid UTF-8");
    // A body of nothing but "[" is refused before it is built into a value.
    expect_error(https_request(*server, "/private/login.php", std::string(60000, '[')), 400, "deep nesting");
    expect_error(https_request(*server, "/private/login.php", std::string(33, '[') + std::string(33, ']')), 400,
                 "33 levels");
    expect_error(https_request(*server, "/private/login.php", std::string(70 * 1024, ' ')), 413, "oversize body");
    expect_error(https_request(*server, "/private/nothing.php"), 404, "unknown path");
    // Still serving.
    EXPECT_EQ(signup(*server, "still_up", PASSWORD).status, 200);
}

TEST_F(WebService, LoginAnswersUnknownUserAndWrongPasswordAlike) {
    make_user("login_user");
    auto good = post("/private/login.php", json{{"username", "LOGIN_USER"}, {"password", PASSWORD}});
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(good.json()["success"], true);
    EXPECT_EQ(good.json()["username"], "login_user");  // the stored spelling
    auto wrong = post("/private/login.php", json{{"username", "login_user"}, {"password", "wrong password"}});
    auto unknown = post("/private/login.php", json{{"username", "no_such_user"}, {"password", "wrong password"}});
    expect_error(wrong, 401, "wrong password");
    EXPECT_EQ(wrong.status, unknown.status);
    EXPECT_EQ(wrong.body, unknown.body);
}

TEST_F(WebService, LoginFailuresAreLimitedPerAccount) {
    make_user("victim");
    make_user("bystander");
    for (int i = 0; i < 10; ++i)
        expect_error(post("/private/login.php", json{{"username", "victim"}, {"password", "guess " + std::to_string(i)}}),
                     401, "failure " + std::to_string(i));
    // Even the right password waits now; the answer says for how long.
    auto limited = post("/private/login.php", json{{"username", "victim"}, {"password", PASSWORD}});
    expect_error(limited, 429, "limited");
    EXPECT_GT(std::atoi(limited.retry_after.c_str()), 0) << limited.retry_after;
    EXPECT_FALSE(login(*server, "bystander", PASSWORD).empty()) << "another account must be unaffected";
}

TEST_F(WebService, SqlMetacharactersInNamesAreStoredVerbatim) {
    // Such a name no longer passes the sign-up rules; accounts from before them (made here through the
    // operator's path) still reach every query.
    const std::string name = "o'neil\";DROP_TABLE_users;--";
    ASSERT_FALSE(direct_account_token(*server, name).empty());
    std::string other = make_user("plain_friend");
    auto added = post("/private/add_contact.php", json{{"contact_username", name}}, &other);
    EXPECT_EQ(added.json()["message"], "Contact added") << added.body;
    auto list = https_request(*server, "/private/get_contacts.php", "", &other).json();
    ASSERT_EQ(list["contacts"].size(), 1u);
    EXPECT_EQ(list["contacts"][0]["username"], name);
    EXPECT_EQ(signup(*server, "after_injection", PASSWORD).status, 200) << "users table must survive";
}

TEST_F(WebService, TokensAreCheckedOnEveryEndpoint) {
    std::string token = make_user("token_user");
    const std::string garbage = "not.a-token", empty;
    std::string tampered = token;
    tampered[tampered.size() / 3] = tampered[tampered.size() / 3] == 'A' ? 'B' : 'A';
    // The room's answer is kept in memory from now on: a kept answer still needs a good token.
    ASSERT_EQ(https_request(*server, "/private/chatroom_fetch.php?room=general", "", &token).status, 200);
    for (const std::string* t : std::vector<const std::string*>{&garbage, &empty, &tampered}) {
        expect_error(https_request(*server, "/private/get_contacts.php", "", t), 401, "contacts " + *t);
        expect_error(post("/private/add_contact.php", json{{"contact_username", "token_user"}}, t), 401, "add");
        expect_error(post("/private/delete_contact.php", json{{"contact_username", "token_user"}}, t), 401, "delete");
        expect_error(post("/private/chatroom_send.php", json{{"message", "hi"}, {"room", "general"}, {"username", "x"}}, t),
                     401, "send");
        expect_error(https_request(*server, "/private/chatroom_fetch.php?room=general", "", t), 401, "fetch");
    }
    expect_error(https_request(*server, "/private/get_contacts.php"), 401, "no header");
    EXPECT_EQ(https_request(*server, "/private/get_contacts.php", "", &token).status, 200);
}

TEST_F(WebService, PasswordChangeAndDeletionRevokeTokens) {
    std::string old_token = make_user("changer");
    ASSERT_EQ(https_request(*server, "/private/chatroom_fetch.php?room=market", "", &old_token).status, 200);
    auto bad = post("/private/change_password.php",
                    json{{"username", "changer"}, {"current_password", "wrong pass"}, {"new_password", "new password 1"}});
    expect_error(bad, 401, "wrong current password");
    auto weak = post("/private/change_password.php",
                     json{{"username", "changer"}, {"current_password", PASSWORD}, {"new_password", "short"}});
    expect_error(weak, 400, "short new password");
    auto changed = post("/private/change_password.php",
                        json{{"username", "changer"}, {"current_password", PASSWORD}, {"new_password", "new password 1"}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json()["success"], true);
    expect_error(https_request(*server, "/private/get_contacts.php", "", &old_token), 401, "token before change");
    expect_error(https_request(*server, "/private/chatroom_fetch.php?room=market", "", &old_token), 401,
                 "kept room answer, token before change");
    EXPECT_TRUE(login(*server, "changer", PASSWORD).empty());
    std::string new_token = login(*server, "changer", "new password 1");
    ASSERT_FALSE(new_token.empty());

    expect_error(post("/private/delete_account.php", json{{"username", "changer"}, {"password", PASSWORD}}, &new_token),
                 401, "delete with old password");
    expect_error(post("/private/delete_account.php", json{{"username", "changer"}, {"password", "new password 1"}}),
                 401, "delete without the session's token");
    auto deleted = post("/private/delete_account.php", json{{"username", "changer"}, {"password", "new password 1"}},
                        &new_token);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.json()["success"], true);
    expect_error(https_request(*server, "/private/get_contacts.php", "", &new_token), 401, "token after deletion");
    // A new account under the same name does not revive the old token.
    make_user("changer");
    expect_error(https_request(*server, "/private/get_contacts.php", "", &new_token), 401, "token of the old account");
}

std::string stored_hash(const std::string& name) {
    SQLite::Database db(server->data_dir + "/brindle.db", SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT password_hash FROM users WHERE name = ?");
    q.bind(1, name);
    return q.executeStep() ? q.getColumn(0).getString() : "";
}

void store_hash(const std::string& name, const std::string& hash) {
    SQLite::Database db(server->data_dir + "/brindle.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "UPDATE users SET password_hash = ? WHERE name = ?");
    q.bind(1, hash);
    q.bind(2, name);
    ASSERT_EQ(q.exec(), 1);
}

// Accounts made when hashes cost 64 MiB still log in; their hash is replaced at the next successful log-in
// (not at a failed one), and their earlier tokens keep working.
TEST_F(WebService, OlderPasswordHashesVerifyAndAreReplacedAtLogIn) {
    const std::string current = "$argon2id$v=19$m=19456,t=2,p=1$";
    std::string token = make_user("old_hash_user");
    EXPECT_EQ(stored_hash("old_hash_user").rfind(current, 0), 0u) << stored_hash("old_hash_user");

    char old_hash[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str(old_hash, PASSWORD.data(), PASSWORD.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                crypto_pwhash_MEMLIMIT_INTERACTIVE), 0);
    ASSERT_EQ(std::string(old_hash).rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u);
    store_hash("old_hash_user", old_hash);

    EXPECT_TRUE(login(*server, "old_hash_user", "wrong password").empty());
    EXPECT_EQ(stored_hash("old_hash_user"), old_hash) << "a failed log-in must not touch the hash";

    EXPECT_FALSE(login(*server, "old_hash_user", PASSWORD).empty());
    const std::string fresh = stored_hash("old_hash_user");
    EXPECT_EQ(fresh.rfind(current, 0), 0u) << fresh;
    EXPECT_EQ(crypto_pwhash_str_verify(fresh.c_str(), PASSWORD.data(), PASSWORD.size()), 0);
    EXPECT_EQ(https_request(*server, "/private/get_contacts.php", "", &token).status, 200) << "earlier token";
    EXPECT_FALSE(login(*server, "old_hash_user", PASSWORD).empty());
    EXPECT_EQ(stored_hash("old_hash_user"), fresh) << "a current hash stays as it is";
}

TEST_F(WebService, ContactsActForTheTokensUserOnly) {
    std::string carol = make_user("carol");
    std::string dave = make_user("dave");
    auto add = [&](const std::string& who, const std::string& token) {
        return post("/private/add_contact.php", json{{"contact_username", who}}, &token);
    };
    expect_error(add("nobody_here", carol), 404, "unknown user");
    expect_error(add("CAROL", carol), 400, "self");
    EXPECT_EQ(add("dave", carol).json()["message"], "Contact added");
    EXPECT_EQ(add("DAVE", carol).json()["message"], "Already in contacts");

    auto list = https_request(*server, "/private/get_contacts.php", "", &carol).json();
    ASSERT_EQ(list["contacts"].size(), 1u) << list.dump();
    EXPECT_EQ(list["contacts"][0]["username"], "dave");
    EXPECT_EQ(list["contacts"][0]["status"], "OFFLINE");
    EXPECT_TRUE(https_request(*server, "/private/get_contacts.php", "", &dave).json()["contacts"].empty());

    auto removed = post("/private/delete_contact.php", json{{"contact_username", "dave"}}, &carol);
    EXPECT_EQ(removed.json()["message"], "Contact removed") << removed.body;
    expect_error(post("/private/delete_contact.php", json{{"contact_username", "dave"}}, &carol), 404, "removed twice");
    EXPECT_TRUE(https_request(*server, "/private/get_contacts.php", "", &carol).json()["contacts"].empty());
}

TEST_F(WebService, PresenceFollowsTheRelayConnection) {
    std::string erin = make_user("erin");
    std::string frank = make_user("frank");
    post("/private/add_contact.php", json{{"contact_username", "frank"}}, &erin);
    auto status = [&] {
        return https_request(*server, "/private/get_contacts.php", "", &erin).json()["contacts"][0]["status"];
    };
    auto wait_for = [&](const std::string& want) {
        for (int i = 0; i < 100 && status() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return status() == want;
    };
    EXPECT_EQ(status(), "OFFLINE");
    {
        LineSocket relay;
        ASSERT_TRUE(relay.sign_in(server->relay_port, "frank", frank));
        EXPECT_TRUE(wait_for("ONLINE"));
    }
    EXPECT_TRUE(wait_for("OFFLINE"));
}

TEST_F(WebService, ChatRoomsStorePostsUnderTheTokensUser) {
    std::string grace = make_user("grace");
    auto send = [&](const std::string& text, const std::string& room, const std::string& claimed = "grace") {
        return post("/private/chatroom_send.php", json{{"message", text}, {"room", room}, {"username", claimed}}, &grace);
    };
    auto sent = send("hello tech", "tech", "mallory");
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.json()["success"], true);
    expect_error(send("hi", "no-such-room"), 400, "unknown room");
    expect_error(send("", "tech"), 400, "empty message");
    expect_error(send(std::string(2001, 'm'), "tech"), 400, "2001 bytes");
    EXPECT_EQ(send(std::string(2000, 'm'), "tech").status, 200);

    auto fetched = https_request(*server, "/private/chatroom_fetch.php?room=tech", "", &grace);
    ASSERT_EQ(fetched.status, 200);
    auto list = fetched.json();
    ASSERT_TRUE(list.is_array()) << fetched.body;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["username"], "grace") << "stored under the token's user, not the body's claim";
    EXPECT_EQ(list[0]["message"], "hello tech");
    EXPECT_TRUE(std::regex_match(list[0]["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << list[0]["timestamp"];
    // A post after a fetch shows in the next fetch (answers are kept per room until a post).
    ASSERT_EQ(send("third", "tech").status, 200);
    auto again = https_request(*server, "/private/chatroom_fetch.php?room=tech", "", &grace).json();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[2]["message"], "third");
    expect_error(https_request(*server, "/private/chatroom_fetch.php?room=nowhere", "", &grace), 400, "fetch unknown");
    EXPECT_TRUE(https_request(*server, "/private/chatroom_fetch.php?room=purge", "", &grace).json().empty());
}

TEST_F(WebService, ChatRoomFetchReturnsTheLatestHundredOldestFirst) {
    // Eleven posters, each within the posting burst, so the room fills without waiting.
    std::vector<std::string> henrys;
    for (int u = 0; u < 11; ++u) henrys.push_back(make_user("henry_" + std::to_string(u)));
    for (int i = 0; i < 105; ++i)
        ASSERT_EQ(post("/private/chatroom_send.php", json{{"message", "m" + std::to_string(i)}, {"room", "coding"}},
                       &henrys[i / 10])
                      .status,
                  200);
    const std::string& henry = henrys[0];
    auto list = https_request(*server, "/private/chatroom_fetch.php?room=coding", "", &henry).json();
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front()["message"], "m5");
    EXPECT_EQ(list.back()["message"], "m104");
}

}  // namespace
