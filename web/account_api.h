// web/account_api.h — the account and contact requests of the web service (one HTTPS exchange per call).
//
// Every function runs synchronously on the calling thread (the screens call them from workers, app/web_task.h),
// opens its own TLS connection to web_host:web_port (platform/endpoints.h), verifies the server against
// ca_file, and returns the raw response body whatever its status code, or texts::web::HTTP_REQUEST_FAILED when
// no response arrived. Interpreting the body is the caller's work (web/responses.h). Nothing throws.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One entry of the contact list as the web service reports it.
struct Contact {
    std::string username;  // the contact's user name
    std::string status;    // presence word: "ONLINE", "OFFLINE", "INVISIBLE" or any other word
};

// Who is logged in to the web service. Only the frame (main) thread touches it, so it has no lock; worker
// threads are handed copies. reset(): logged out, as at start-up (the token wiped).
struct AccountSession {
    struct Data {
        std::string jwt_token;  // the bearer token; empty until a successful log-in stores the service's "token"
    };
    Data data;
    void reset();
};
extern AccountSession account_session;

extern std::string& jwt_token;

std::string sign_up(const std::string& username, const std::string& password);
std::string login(const std::string& username, const std::string& password);
std::string delete_account(const std::string& username, const std::string& password);
std::string change_password(const std::string& username, const std::string& current_password,
                            const std::string& new_password);
std::string get_contacts(const std::string& token);
std::string add_contact(const std::string& token, const std::string& contact_username);
std::string delete_contact(const std::string& token, const std::string& contact_username);
// The block list: GET /private/get_blocks.php answers {"success": true, "blocked": [names]}; POST
// /private/block_user.php and /private/unblock_user.php take {"username": name}.
std::string get_blocks(const std::string& token);
std::string block_user(const std::string& token, const std::string& name);
std::string unblock_user(const std::string& token, const std::string& name);

// One exchange with a bearer token, for the requests whose answers depend on the status (web/prekey_api.h):
// method "GET" or "POST" (body sent as application/json), same-origin redirects followed as above. status 0
// with body texts::web::HTTP_REQUEST_FAILED when no answer came or the token cannot go into a header.
struct WebAnswer {
    int status = 0;
    std::string body;
};
WebAnswer authorized_exchange(const std::string& method, const std::string& path, const std::string& body,
                              const std::string& token);

// Builds the request body shared by both web clients: one JSON object of string members, written
// compactly with its keys in ascending byte order and non-ASCII text as raw UTF-8.
// Returns nullopt when a key or value is not valid UTF-8 (such text cannot be a JSON string).
std::optional<std::string> compact_json_object(const std::vector<std::pair<std::string, std::string>>& members);

// True when the token can be put into an "Authorization: Bearer " header line unchanged:
// no control characters, so it can never end the line early or add a header of its own.
bool is_header_safe_token(const std::string& token);
