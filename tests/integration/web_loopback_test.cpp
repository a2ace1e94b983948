// tests/integration/web_loopback_test.cpp — both web clients against a scripted HTTPS service of our own:
// exact requests, redirects, error pages, odd answers, refused certificates and a service that is down.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include "platform/endpoints.h"
#include "tests/integration/web_tls_fixture.h"
#include "web/account_api.h"
#include "web/chatroom_api.h"
#include "web/responses.h"
#include "web/texts.h"

namespace {

using web_test::LoopbackService;
using web_test::TestPki;

// Points the clients at a loopback service and puts the old addresses back afterwards.
struct EndpointScope {
    // The member initializers run before the constructor body, so they save the endpoints in
    // effect beforehand. The destructor puts those back, which lets a scope made inside a test sit
    // on top of the fixture's own scope and unwind in reverse order.
    std::string host = web_host, ca = ca_file;
    int port = web_port;
    EndpointScope(const std::string& new_host, int new_port, const std::string& new_ca) {
        web_host = new_host;
        web_port = new_port;
        ca_file = new_ca;
    }
    ~EndpointScope() {
        web_host = host;
        web_port = port;
        ca_file = ca;
    }
};

// A loopback port with nothing listening on it: bound, then closed again.
int unused_port() {
    // The address is value-initialized, so sin_port is zero and bind asks the kernel for any free
    // loopback port; getsockname then reports which port was given. Once the socket is closed
    // nothing listens there, so a connection to it is refused instead of answered.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Every client call once, each reduced to a text: the account calls' results, "true"/"false" for a
// post and the number of messages for a fetch. Also checks each callback ran exactly once.
std::vector<std::string> call_everything(const std::string& token) {
    // A braced list is evaluated left to right, so the seven account results land at indexes 0 to
    // 6, ahead of the post's "true"/"false" at 7 and the fetch's message count at 8. ALL_FAILED
    // follows this layout.
    std::vector<std::string> results = {
        sign_up("alice", "password1"),       login("alice", "password1"),
        delete_account("alice", "password1"), change_password("alice", "password1", "password2"),
        get_contacts(token),                  add_contact(token, "bob"),
        delete_contact(token, "bob"),
    };
    // Both callbacks write to locals captured by reference, and the count is checked right after
    // the calls return. A count of 2 therefore also shows that each callback ran before its call
    // returned.
    int calls = 0;
    ChatroomHTTP::send_message("alice", token, "hi", "general", [&](bool ok) {
        calls++;
        results.push_back(ok ? "true" : "false");
    });
    ChatroomHTTP::fetch_messages(token, "general", [&](const std::vector<ChatMessage>& messages) {
        calls++;
        results.push_back(std::to_string(messages.size()));
    });
    EXPECT_EQ(calls, 2);
    return results;
}

// Expected result of call_everything when no call can reach a working service: the failure text
// for each of the seven account calls, a post that reports false and a fetch that yields no
// messages.
const std::vector<std::string> ALL_FAILED = {
    texts::web::HTTP_REQUEST_FAILED, texts::web::HTTP_REQUEST_FAILED, texts::web::HTTP_REQUEST_FAILED, texts::web::HTTP_REQUEST_FAILED,
    texts::web::HTTP_REQUEST_FAILED, texts::web::HTTP_REQUEST_FAILED, texts::web::HTTP_REQUEST_FAILED, "false", "0"};

class WebLoopback : public ::testing::Test {
protected:
    // Done once for the whole suite: the clients are initialized, and one scratch folder and one
    // "good" PKI are shared by every test. TearDownTestSuite deletes the folder.
    static void SetUpTestSuite() {
        init_web_clients();
        folder_ = web_test::scratch_folder("web_loopback");
        pki_ = web_test::make_test_pki(folder_ + "/good");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
    // Each test gets a fresh service with no handlers and no recorded requests. The scope points
    // the clients at its port and trusts the good CA.
    void SetUp() override {
        service_ = std::make_unique<LoopbackService>(pki_);
        scope_ = std::make_unique<EndpointScope>("localhost", service_->port(), pki_.ca_path);
    }
    void TearDown() override {
        // Tear-down runs in reverse of SetUp: the old endpoints come back first, then the service
        // is destroyed.
        scope_.reset();
        service_.reset();
    }
    httplib::SSLServer& server() { return service_->server(); }
    std::vector<httplib::Request> requests() { return service_->requests(); }

    static std::string folder_;
    static TestPki pki_;
    std::unique_ptr<LoopbackService> service_;
    std::unique_ptr<EndpointScope> scope_;
};
std::string WebLoopback::folder_;
TestPki WebLoopback::pki_;

// [SECTION] Request format

TEST_F(WebLoopback, AccountAndContactRequestsAreExact) {
    // Any status, any body: the client hands back exactly what came.
    server().Post(".*", [](const httplib::Request& req, httplib::Response& res) {
        // Every POST gets a 401 whose body echoes the request path. The expected results therefore
        // show that the client returns the body whatever the status was.
        res.status = 401;
        res.set_content("{\"echo\":\"" + req.path + "\"}", "application/json");
    });
    server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    struct Case {
        std::function<std::string()> call;
        std::string method, path, body, authorization;  // authorization "-" means no such header
    };
    // Each expected body lists its keys in alphabetical order. The login case checks that
    // non-ASCII UTF-8 bytes go into the JSON unescaped.
    const Case cases[] = {
        {[] { return sign_up("alice", "pw"); }, "POST", "/private/signup.php",
         R"({"password":"pw","username":"alice"})", "-"},
        {[] { return login("Jos\xC3\xA9", "p\xC3\xA4ss"); }, "POST", "/private/login.php",
         "{\"password\":\"p\xC3\xA4ss\",\"username\":\"Jos\xC3\xA9\"}", "-"},
        {[] { return change_password("alice", "old", "new"); }, "POST", "/private/change_password.php",
         R"({"current_password":"old","new_password":"new","username":"alice"})", "-"},
        {[] { return get_contacts("tok.en"); }, "GET", "/private/get_contacts.php", "", "Bearer tok.en"},
        {[] { return add_contact("tok.en", "bob"); }, "POST", "/private/add_contact.php",
         R"({"contact_username":"bob"})", "Bearer tok.en"},
        {[] { return delete_contact("tok.en", "bob"); }, "POST", "/private/delete_contact.php",
         R"({"contact_username":"bob"})", "Bearer tok.en"},
    };
    for (const Case& c : cases) {
        // Clearing first means each case sees only its own request. Exactly one recorded request
        // also shows that nothing was retried or sent ahead of the call.
        service_->clear_requests();
        std::string result = c.call();
        // The GET handler always answers "[]", and the POST handler answers with the echo of the
        // path.
        EXPECT_EQ(result, c.method == "GET" ? "[]" : "{\"echo\":\"" + c.path + "\"}") << c.path;
        std::vector<httplib::Request> seen = requests();
        ASSERT_EQ(seen.size(), 1u) << c.path;
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].path, c.path);
        EXPECT_EQ(seen[0].body, c.body);
        // A missing Authorization header is mapped to the "-" sentinel so that it can be compared
        // with the table.
        EXPECT_EQ(seen[0].has_header("Authorization") ? seen[0].get_header_value("Authorization") : "-",
                  c.authorization);
        if (c.method == "POST") {
            EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
        }
        // No request carries a cookie, so nothing about one call is carried over into the next.
        EXPECT_FALSE(seen[0].has_header("Cookie"));
    }
}

// Deletion needs a session of the account: the client logs in for one, then sends the same body as
// before with that token; a refused log-in is the answer and nothing is deleted.
TEST_F(WebLoopback, DeletionLogsInAndSendsTheSessionsToken) {
    server().Post("/private/login.php", [](const httplib::Request& req, httplib::Response& res) {
        // The login is accepted only when the serialized body holds exactly the password "pw";
        // every other password gets a 401.
        const bool right = req.body.find("\"password\":\"pw\"") != std::string::npos;
        res.status = right ? 200 : 401;
        res.set_content(right ? R"({"success":true,"token":"tok.en","username":"alice"})"
                              : R"({"success":false,"error":"Invalid username or password"})",
                        "application/json");
    });
    server().Post("/private/delete_account.php", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true,"message":"Account deleted"})", "application/json");
    });
    // One call makes two requests: a login, then the deletion. The deletion repeats the login's
    // body and adds the token from the login as a Bearer header.
    EXPECT_EQ(delete_account("alice", "pw"), R"({"success":true,"message":"Account deleted"})");
    std::vector<httplib::Request> seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/private/login.php");
    EXPECT_EQ(seen[1].path, "/private/delete_account.php");
    EXPECT_EQ(seen[1].body, R"({"password":"pw","username":"alice"})");
    EXPECT_EQ(seen[1].get_header_value("Authorization"), "Bearer tok.en");

    service_->clear_requests();
    // With the wrong password, the refused login's body comes back unchanged as delete_account's
    // own result.
    EXPECT_EQ(delete_account("alice", "wrong"), R"({"success":false,"error":"Invalid username or password"})");
    ASSERT_EQ(requests().size(), 1u) << "no deletion is asked for without a session";
}

TEST_F(WebLoopback, EmptyTokenStillSendsBearerHeader) {
    // The body comes back even with a text/plain content type, so the client does not check the
    // type.
    server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
    EXPECT_EQ(get_contacts(""), "{}");
    ASSERT_EQ(requests().size(), 1u);
    // The server side may trim the blank after "Bearer"; what matters is that the header went out.
    std::string value = requests()[0].get_header_value("Authorization");
    EXPECT_TRUE(value == "Bearer " || value == "Bearer") << value;
}

TEST_F(WebLoopback, ChatroomRequestsAreExact) {
    server().Post("/private/chatroom_send.php", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true})", "application/json");
    });
    server().Get("/private/chatroom_fetch.php", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    bool confirmed = false;
    // The callback has already set confirmed by the time the call returns. The answer
    // {"success":true} counts as a confirmation.
    ChatroomHTTP::send_message("Jos\xC3\xA9", "tok", "caf\xC3\xA9 \"ok\"", "a b/c", [&](bool ok) { confirmed = ok; });
    EXPECT_TRUE(confirmed);
    ChatroomHTTP::fetch_messages("tok", "a b/c~\xC3\xA9", [](const std::vector<ChatMessage>&) {});

    std::vector<httplib::Request> seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    // Quotes in the message are escaped as \", UTF-8 bytes pass through raw, and the keys come out
    // in alphabetical order.
    EXPECT_EQ(seen[0].body, "{\"message\":\"caf\xC3\xA9 \\\"ok\\\"\",\"room\":\"a b/c\",\"username\":\"Jos\xC3\xA9\"}");
    EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].get_header_value("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[1].method, "GET");
    // The room goes into the query form-encoded. Here "a b/c~é" becomes a+b%2Fc~%C3%A9: the space
    // turns into +, the slash is percent-encoded, the tilde stays, and each UTF-8 byte of é is
    // percent-encoded.
    EXPECT_EQ(seen[1].target, "/private/chatroom_fetch.php?room=a+b%2Fc~%C3%A9");
    EXPECT_EQ(seen[1].get_header_value("Authorization"), "Bearer tok");
    // A GET sends no body, so it also sends no Content-Type.
    EXPECT_FALSE(seen[1].has_header("Content-Type"));
}

TEST_F(WebLoopback, UnsendableArgumentsMakeNoRequest) {
    // A 0xFF byte never occurs in valid UTF-8, so a string holding it cannot be turned into JSON.
    // Each call below must fail on its own, without contacting the service.
    const std::string bad = "al\xFFice";
    EXPECT_EQ(sign_up(bad, "pw"), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(login("alice", bad), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(change_password("alice", "pw", bad), texts::web::HTTP_REQUEST_FAILED);
    EXPECT_EQ(add_contact("tok", bad), texts::web::HTTP_REQUEST_FAILED);
    // A token that would end the header line early must not smuggle in headers of its own.
    EXPECT_EQ(get_contacts("tok\r\nX-Injected: 1"), texts::web::HTTP_REQUEST_FAILED);
    int calls = 0;
    ChatroomHTTP::send_message("alice", "tok", bad, "general", [&](bool ok) {
        calls++;
        EXPECT_FALSE(ok);
    });
    // A newline in the token fails the fetch in the same way: its callback still runs once, with
    // an empty list.
    ChatroomHTTP::fetch_messages("tok\nX: y", "general", [&](const std::vector<ChatMessage>& m) {
        calls++;
        EXPECT_TRUE(m.empty());
    });
    EXPECT_EQ(calls, 2);
    // None of the calls above reached the service.
    EXPECT_TRUE(requests().empty());
}

// [SECTION] Answers the real service never gives

TEST_F(WebLoopback, SameServiceRedirectIsFollowed) {
    // This is an absolute URL for the same service, used for the 301 redirect below.
    const std::string self = "https://localhost:" + std::to_string(service_->port());
    server().Post("/private/login.php", [](const httplib::Request&, httplib::Response& res) {
        // The "got" field in the next handler echoes the body it received. The expected login
        // result therefore shows that the redirected POST kept its method and its body.
        res.set_redirect("/v2/login");  // 302: keeps the method and body
    });
    server().Post("/v2/login", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"success\":true,\"token\":\"t\",\"got\":" + req.body + "}", "application/json");
    });
    server().Get("/private/get_contacts.php", [self](const httplib::Request&, httplib::Response& res) {
        // This redirect has an absolute Location for the same scheme, host and port. The "auth"
        // echo shows that the Bearer header is still sent to the new path.
        res.set_redirect(self + "/v2/contacts", 301);
    });
    server().Get("/v2/contacts", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"contacts\":[],\"auth\":\"" + req.get_header_value("Authorization") + "\"}", "text/plain");
    });
    EXPECT_EQ(login("alice", "pw"), R"({"success":true,"token":"t","got":{"password":"pw","username":"alice"}})");
    EXPECT_EQ(get_contacts("tok"), R"({"contacts":[],"auth":"Bearer tok"})");
}

TEST_F(WebLoopback, RedirectLeavingTheServiceIsNotFollowed) {
    // Passwords and the bearer token must not follow a redirect to another host or to plain HTTP.
    const std::string port = std::to_string(service_->port());
    // Each target differs from the service in one way: another host on the same port, plain HTTP,
    // another port, or a scheme-relative URL naming another host.
    const std::vector<std::string> targets = {"https://127.0.0.2:" + port + "/stolen",
                                              "http://localhost:" + port + "/stolen", "https://localhost:1/stolen",
                                              "//evil.test/stolen"};
    for (const std::string& target : targets) {
        service_->clear_requests();
        server().Post("/private/login.php", [target](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(target);
            res.set_content("moved", "text/plain");
        });
        // A redirect that is not followed gives back the body of the 3xx response itself, and only
        // the first request is recorded.
        EXPECT_EQ(login("alice", "pw"), "moved") << target;
        EXPECT_EQ(requests().size(), 1u) << target;
    }
}

TEST_F(WebLoopback, ErrorPagesAndOddAnswersReachTheReaders) {
    const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
    // Both handlers read answer through a reference, so each case sets the reply by assigning to
    // answer rather than registering handlers again.
    std::string answer;
    server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        // Every POST answers 500, yet the first case below still counts as a success. The readers
        // and the post confirmation therefore judge the body alone, not the status.
        res.status = 500;
        res.set_content(answer, "text/html");
    });
    server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "application/json");
    });
    answer = html;
    EXPECT_EQ(sign_up("alice", "password1"), html);
    // A body that is not JSON is read as invalid, not as failure.
    EXPECT_EQ(read_account_reply(html).outcome, ReplyOutcome::invalid);

    // Only a JSON boolean true in "success" counts. The number 1 and the string "true" are read as
    // failure. Truncated, empty or HTML bodies are invalid, and a post is confirmed only in the
    // first case.
    struct Case { std::string answer; ReplyOutcome login; bool post; };
    const Case cases[] = {
        {R"({"success":true,"token":"t"})", ReplyOutcome::success, true},
        {R"({"success":1,"token":"t"})", ReplyOutcome::failure, false},
        {R"({"success":"true","token":"t"})", ReplyOutcome::failure, false},
        {R"({"success":tru)", ReplyOutcome::invalid, false},
        {"", ReplyOutcome::invalid, false},
        {html, ReplyOutcome::invalid, false},
    };
    for (const Case& c : cases) {
        answer = c.answer;
        EXPECT_EQ(read_account_reply(login("alice", "pw")).outcome, c.login) << c.answer;
        // posted starts as the opposite of the expected value, so a callback that never ran makes
        // the check fail.
        bool posted = !c.post;
        ChatroomHTTP::send_message("alice", "tok", "hi", "general", [&](bool ok) { posted = ok; });
        EXPECT_EQ(posted, c.post) << c.answer;
    }

    answer = R"({"contacts":[{"username":"bob"},{"username":"carol","status":"ONLINE"}]})";
    ContactsReply contacts = read_contacts_reply(get_contacts("tok"));
    ASSERT_EQ(contacts.contacts.size(), 2u);
    // A contact without a status field is given "OFFLINE".
    EXPECT_EQ(contacts.contacts[0].status, "OFFLINE");
    EXPECT_EQ(contacts.contacts[1].status, "ONLINE");

    // Of the three messages, the fetch keeps only the one whose timestamp has both date and time.
    // The other two are dropped, the first lacking a timestamp and the second having only a time,
    // and the kept timestamp loses its seconds.
    answer = R"([{"username":"a","message":"first","timestamp":"2025-03-01 14:05:09"},
                 {"username":"b","message":"second"},
                 {"username":"c","message":"third","timestamp":"14:07:00"}])";
    std::vector<ChatMessage> got;
    ChatroomHTTP::fetch_messages("tok", "general", [&](const std::vector<ChatMessage>& m) { got = m; });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "first");
    EXPECT_EQ(got[0].timestamp, "2025-03-01 14:05");

    for (const std::string& empty_list : {std::string("{not json"), std::string(R"({"error":"Invalid token"})")}) {
        answer = empty_list;
        // got is filled with one element beforehand, so an empty result proves that the callback
        // ran and replaced it.
        got = {ChatMessage{}};
        ChatroomHTTP::fetch_messages("tok", "general", [&](const std::vector<ChatMessage>& m) { got = m; });
        EXPECT_TRUE(got.empty()) << empty_list;
    }
}

// [SECTION] Trust and reachability

TEST_F(WebLoopback, ServiceThatIsDownFailsEveryCall) {
    // This scope sits on top of the fixture's scope and points at a closed port. It is destroyed
    // at the end of the test body, before TearDown restores the fixture's own endpoints.
    EndpointScope nowhere("localhost", unused_port(), pki_.ca_path);
    EXPECT_EQ(call_everything("tok"), ALL_FAILED);
    // Running the same calls a second time gives the same failures.
    EXPECT_EQ(call_everything("tok"), ALL_FAILED);  // and again: nothing is cached or retried
}

TEST_F(WebLoopback, CertificateFromAnotherAuthorityIsRefused) {
    server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true})", "application/json");
    });
    server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "text/plain"); });
    // A second PKI has its own CA. The clients now trust only that CA while the service still
    // presents its good certificate, so the handshake fails before any handler runs.
    TestPki stranger = web_test::make_test_pki(folder_ + "/stranger");
    EndpointScope other_ca("localhost", service_->port(), stranger.ca_path);
    EXPECT_EQ(call_everything("tok"), ALL_FAILED);
    EXPECT_TRUE(requests().empty());
}

TEST_F(WebLoopback, CertificateForAnotherNameIsRefused) {
    // Its common name says localhost, but its alternative names, which are what counts, do not.
    TestPki elsewhere = web_test::make_test_pki(folder_ + "/elsewhere", "DNS:elsewhere.test");
    // This second service runs next to the fixture's service, and only its own recorded requests
    // are checked.
    LoopbackService misnamed(elsewhere);
    misnamed.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true})", "application/json");
    });
    EndpointScope scope("localhost", misnamed.port(), elsewhere.ca_path);
    EXPECT_EQ(call_everything("tok"), ALL_FAILED);
    EXPECT_TRUE(misnamed.requests().empty());
}

}  // namespace
