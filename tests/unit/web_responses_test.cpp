// tests/unit/web_responses_test.cpp — the web clients' pure helpers: reply readers, bodies, encodings.
#include <gtest/gtest.h>

#include "web/account_api.h"
#include "web/chatroom_api.h"
#include "web/responses.h"
#include "web/texts.h"

namespace {

// [SECTION] Request bodies

TEST(CompactJsonObject, KeysInByteOrderNoBlanksRawUtf8) {
    EXPECT_EQ(compact_json_object({{"username", "alice"}, {"password", "pw"}}),
              R"({"password":"pw","username":"alice"})");
    EXPECT_EQ(compact_json_object({{"username", "u"}, {"new_password", "n"}, {"current_password", "c"}}),
              R"({"current_password":"c","new_password":"n","username":"u"})");
    // é stays two raw bytes instead of \u00e9; quotes and control bytes are escaped, not dropped.
    EXPECT_EQ(compact_json_object({{"username", "Jos\xC3\xA9"}}), "{\"username\":\"Jos\xC3\xA9\"}");
    EXPECT_EQ(compact_json_object({{"message", "say \"hi\"\n\x01"}}), R"({"message":"say \"hi\"\n\u0001"})");
}

TEST(CompactJsonObject, RefusesInvalidUtf8) {
    for (const char* bad : {"\xFF", "ab\xC3", "\xC0\x80", "\xED\xA0\x80"})
        EXPECT_EQ(compact_json_object({{"username", bad}}), std::nullopt) << bad;
    EXPECT_EQ(compact_json_object({{"\xFE", "ok"}}), std::nullopt);
}

TEST(HeaderSafeToken, RefusesLineBreaksAndControls) {
    EXPECT_TRUE(is_header_safe_token(""));
    EXPECT_TRUE(is_header_safe_token("eyJhbGciOi.eyJzdWIi.sig-_"));
    EXPECT_FALSE(is_header_safe_token("abc\r\nX-Evil: 1"));
    EXPECT_FALSE(is_header_safe_token("abc\n"));
    EXPECT_FALSE(is_header_safe_token(std::string("a\0b", 3)));
    EXPECT_FALSE(is_header_safe_token("a\x7f"));
}

// [SECTION] url_encode and format_timestamp

TEST(UrlEncode, Table) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"a b/c", "a+b%2Fc"},
        {"\xC3\xA9", "%C3%A9"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"", ""},
        {"general", "general"},
        {"a&b=c?d#e%", "a%26b%3Dc%3Fd%23e%25"},
        {"+", "%2B"},
        {std::string("\0\xFF", 2), "%00%FF"},
    };
    for (const Case& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

TEST(FormatTimestamp, Table) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"2025-03-01 14:05:09", "2025-03-01 14:05"},
        {"10:20:30", "10:20"},
        {"10:20", "10:20"},
        {"noon", "noon"},
        {"", ""},
        {"1:2:3:4", "1:2:3"},
        {":", ":"},
        {":05", ":05"},
        {"::", ":"},
        {"10:20:", "10:20"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_timestamp(c.in), c.out) << c.in;
}

// [SECTION] Account replies

TEST(AccountReply, SuccessCountsOnlyForBooleanTrue) {
    struct Case { const char* body; ReplyOutcome outcome; };
    const Case cases[] = {
        {R"({"success":true})", ReplyOutcome::success},
        {R"({"success":false})", ReplyOutcome::failure},
        {R"({"success":1})", ReplyOutcome::failure},
        {R"({"success":"true"})", ReplyOutcome::failure},
        {R"({})", ReplyOutcome::failure},
        {R"({"success":false,"error":7})", ReplyOutcome::invalid},
        {texts::web::HTTP_REQUEST_FAILED, ReplyOutcome::invalid},
        {"", ReplyOutcome::invalid},
        {"<html><body>500 Internal Server Error</body></html>", ReplyOutcome::invalid},
        {R"({"success":true)", ReplyOutcome::invalid},
        {R"([{"success":true}])", ReplyOutcome::invalid},
        {"\"\xFF\"", ReplyOutcome::invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(read_account_reply(c.body).outcome, c.outcome) << c.body;
}

TEST(AccountReply, ErrorAndTokenMembers) {
    AccountReply refused = read_account_reply(R"({"success":false,"error":"Invalid credentials"})");
    EXPECT_EQ(refused.error, "Invalid credentials");
    EXPECT_EQ(account_result_text(refused, "ok", "Login failed", "Invalid response"), "Invalid credentials");
    EXPECT_EQ(account_result_text(read_account_reply(R"({"success":1})"), "ok", "Login failed", "Invalid response"),
              "Login failed");
    EXPECT_EQ(account_result_text(read_account_reply(texts::web::HTTP_REQUEST_FAILED), "ok", "Login failed", "Invalid response"),
              "Invalid response");

    EXPECT_EQ(read_account_reply(R"({"success":true,"token":"t.k.n"})").token, "t.k.n");
    AccountReply no_token = read_account_reply(R"({"success":true})");
    EXPECT_EQ(no_token.outcome, ReplyOutcome::success);
    EXPECT_EQ(no_token.token, std::nullopt);
    AccountReply number_token = read_account_reply(R"({"success":true,"token":5})");
    EXPECT_EQ(number_token.outcome, ReplyOutcome::success);
    EXPECT_EQ(number_token.token, std::nullopt);
    // A success is not spoiled by an odd "error" member, which is only read on failure.
    EXPECT_EQ(read_account_reply(R"({"success":true,"error":null})").outcome, ReplyOutcome::success);
}

// [SECTION] Contact replies

TEST(ContactsReply, MissingMembersTakeDefaults) {
    ContactsReply reply = read_contacts_reply(
        R"({"contacts":[{"username":"bob","status":"ONLINE"},{"username":"carol"},{},{"status":"INVISIBLE","x":1}]})");
    EXPECT_TRUE(reply.has_list);
    EXPECT_FALSE(reply.malformed);
    ASSERT_EQ(reply.contacts.size(), 4u);
    EXPECT_EQ(reply.contacts[0].username, "bob");
    EXPECT_EQ(reply.contacts[0].status, "ONLINE");
    EXPECT_EQ(reply.contacts[1].username, "carol");
    EXPECT_EQ(reply.contacts[1].status, "OFFLINE");
    EXPECT_EQ(reply.contacts[2].username, "");
    EXPECT_EQ(reply.contacts[2].status, "OFFLINE");
    EXPECT_EQ(reply.contacts[3].status, "INVISIBLE");
    EXPECT_EQ(contacts_load_text(reply), "");
}

TEST(ContactsReply, FaultKeepsEntriesBeforeIt) {
    ContactsReply reply =
        read_contacts_reply(R"({"contacts":[{"username":"bob"},{"username":3},{"username":"never"}]})");
    EXPECT_TRUE(reply.has_list);
    EXPECT_TRUE(reply.malformed);
    ASSERT_EQ(reply.contacts.size(), 1u);
    EXPECT_EQ(reply.contacts[0].username, "bob");
    EXPECT_EQ(contacts_load_text(reply), texts::web::CONTACTS_UNREADABLE);

    EXPECT_TRUE(read_contacts_reply(R"({"contacts":["bob"]})").malformed);
    EXPECT_TRUE(read_contacts_reply(R"({"contacts":[{"status":null}]})").malformed);
}

TEST(ContactsReply, NoListShowsTheServiceError) {
    struct Case { const char* body; bool has_list; bool malformed; std::string text; };
    const Case cases[] = {
        {R"({"error":"Invalid token"})", false, false, "Invalid token"},
        {R"({"contacts":"none","error":"Invalid token"})", false, false, "Invalid token"},
        {R"({"contacts":{}})", false, false, ""},
        {R"({"contacts":[]})", true, false, ""},
        {R"({"error":false})", false, true, texts::web::CONTACTS_UNREADABLE},
        {texts::web::HTTP_REQUEST_FAILED, false, true, texts::web::CONTACTS_UNREADABLE},
        {"", false, true, texts::web::CONTACTS_UNREADABLE},
    };
    for (const Case& c : cases) {
        ContactsReply reply = read_contacts_reply(c.body);
        EXPECT_EQ(reply.has_list, c.has_list) << c.body;
        EXPECT_EQ(reply.malformed, c.malformed) << c.body;
        EXPECT_EQ(contacts_load_text(reply), c.text) << c.body;
    }
}

TEST(MessageReply, AddAndDeleteTexts) {
    struct Case { const char* body; std::string add_text, delete_text; };
    const Case cases[] = {
        {R"({"message":"Contact added"})", "Contact added", "Contact added"},
        {R"({"message":"Removed","error":"ignored"})", "Removed", "Removed"},
        {R"({"error":"User not found"})", "User not found", "User not found"},
        {R"({"success":true})", "previous", texts::web::UNKNOWN_ERROR},
        {R"({"message":42})", texts::web::INVALID_RESPONSE_FROM_SERVER, texts::web::DELETE_UNREADABLE},
        {R"({"error":[]})", texts::web::INVALID_RESPONSE_FROM_SERVER, texts::web::DELETE_UNREADABLE},
        {texts::web::HTTP_REQUEST_FAILED, texts::web::INVALID_RESPONSE_FROM_SERVER, texts::web::DELETE_UNREADABLE},
        {"[]", texts::web::INVALID_RESPONSE_FROM_SERVER, texts::web::DELETE_UNREADABLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(add_contact_result_text(c.body, "previous"), c.add_text) << c.body;
        EXPECT_EQ(delete_contact_result_text(c.body), c.delete_text) << c.body;
    }
    EXPECT_TRUE(add_contact_reloads_list("Contact added"));
    EXPECT_TRUE(add_contact_reloads_list("Already in contacts"));
    EXPECT_FALSE(add_contact_reloads_list("contact added"));
    EXPECT_FALSE(add_contact_reloads_list("User not found"));
}

// [SECTION] Chat-room replies

TEST(PostReply, OnlyBooleanTrueConfirms) {
    EXPECT_TRUE(read_post_reply(R"({"success":true,"id":3})"));
    for (const char* body : {R"({"success":false})", R"({"success":"true"})", R"({"success":1})", "{}", "[true]",
                             "true", "", "<html>500</html>"})
        EXPECT_FALSE(read_post_reply(body)) << body;
}

TEST(ChatroomMessages, WalkStopsAtFirstBadElement) {
    struct Case { const char* body; std::vector<std::string> users; };
    const Case cases[] = {
        {R"([])", {}},
        {R"([{"username":"a","message":"hi","timestamp":"2025-03-01 14:05:09","extra":1},
            {"username":"b","message":"yo","timestamp":"14:06"}])", {"a", "b"}},
        {R"([{"username":"a","message":"1","timestamp":"t"},{"username":"b","message":"2"},
            {"username":"c","message":"3","timestamp":"t"}])", {"a"}},
        {R"([{"username":"a","message":"1","timestamp":"t"},{"username":"b","message":2,"timestamp":"t"}])", {"a"}},
        {R"([{"username":"a","message":"1","timestamp":"t"},"junk",{"username":"c","message":"3","timestamp":"t"}])",
         {"a"}},
        {R"({"error":"Invalid token"})", {}},
        {R"({"z":{"username":"z","message":"","timestamp":""},"a":{"username":"a","message":"","timestamp":""}})",
         {"a", "z"}},
        {"null", {}},
        {"42", {}},
        {R"("text")", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<ChatMessage> messages = read_chatroom_messages(c.body);
        std::vector<std::string> users;
        for (const ChatMessage& m : messages) users.push_back(m.username);
        EXPECT_EQ(users, c.users) << c.body;
    }
    std::vector<ChatMessage> one =
        read_chatroom_messages(R"([{"username":"a","message":"hi","timestamp":"2025-03-01 14:05:09"}])");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].message, "hi");
    EXPECT_EQ(one[0].timestamp, "2025-03-01 14:05");
}

}  // namespace
