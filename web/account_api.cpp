// web/account_api.cpp — sign-up, log-in, account and contact requests over cpp-httplib's TLS client.
//
// Each call builds a fresh client, makes one exchange (plus the redirects it follows) and destroys the
// client, so no connection, cookie or token survives between calls.
#include "web/account_api.h"
#include "web/responses.h"
#include "web/texts.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "platform/endpoints.h"
#include "platform/tls_names.h"

AccountSession account_session;
std::string& jwt_token = account_session.data.jwt_token;

void AccountSession::reset() {
    if (!data.jwt_token.empty()) sodium_memzero(&data.jwt_token[0], data.jwt_token.size());
    data = Data{};
}

namespace {

// As many hops as cpp-httplib's own redirect handling allows.
constexpr int MAX_REDIRECTS = 20;

// Every phase of an exchange is bounded, so a stalled service holds a worker thread for a short while
// only. The screens give up (and say so) after 15 seconds; this is a little longer so they see the stall
// as the time-out it is. Long enough for a password hash on a busy machine; Debian's cpp-httplib default
// of 5 seconds would report a refusal that never happened.
constexpr time_t TIMEOUT_SECONDS = 20;

struct WebRequest {
    std::string method;  // "GET" or "POST"
    std::string path;
    std::string body;    // sent as application/json when method is POST
    httplib::Headers headers;
};

// [SECTION] Redirects

bool same_host_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The path to request next for a Location header, or nullopt when the redirect leaves the service.
// Only redirects that stay on https and on the same host and port are followed: the request carries
// passwords and the bearer token, which must never go to another server or over plain HTTP.
std::optional<std::string> same_origin_path(std::string location) {
    location = location.substr(0, location.find('#'));  // a fragment is never sent
    if (!location.empty() && location[0] == '/' && (location.size() < 2 || location[1] != '/')) return location;
    const std::string scheme = "https://";
    if (location.size() <= scheme.size() || !same_host_name(location.substr(0, scheme.size()), scheme))
        return std::nullopt;
    size_t authority_end = location.find_first_of("/?#", scheme.size());
    std::string authority = location.substr(scheme.size(), authority_end - scheme.size());
    std::string path = authority_end == std::string::npos ? "/" : location.substr(authority_end);
    if (path[0] != '/') path = "/" + path;
    if (authority.find('@') != std::string::npos) return std::nullopt;
    std::string host = authority;
    int port = 443;
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        host = authority.substr(0, colon);
        std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        port = std::stoi(digits);
    }
    if (!same_host_name(host, web_host) || port != web_port) return std::nullopt;
    return path;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// [SECTION] One exchange

// Has OpenSSL itself check the certificate's names against web_host during the handshake. The HTTP
// library would also accept a certificate whose subject common name matches although its alternative
// names list other hosts only; OpenSSL's check follows the alternative names as browsers do.
void require_exact_host_name(httplib::SSLClient& client) {
    SSL_CTX* context = client.ssl_context();
    if (context) require_certificate_name(SSL_CTX_get0_param(context), web_host);
}

httplib::Result send_once(httplib::SSLClient& client, const WebRequest& request) {
    if (request.method == "POST")
        return client.Post(request.path.c_str(), request.headers, request.body, "application/json");
    return client.Get(request.path.c_str(), request.headers);
}

// Sends the request and follows same-origin redirects; returns the final answer, or status 0 with the body
// texts::web::HTTP_REQUEST_FAILED when none came.
WebAnswer exchange(WebRequest request) {
    const WebAnswer no_answer{0, texts::web::HTTP_REQUEST_FAILED};
    try {
        httplib::SSLClient client(web_host, web_port);
        client.set_ca_cert_path(ca_file, "");
        client.enable_server_certificate_verification(true);
        require_exact_host_name(client);
        // A request written in pieces would otherwise wait for the server's delayed ACK (~40 ms).
        client.set_tcp_nodelay(true);
        client.set_connection_timeout(TIMEOUT_SECONDS, 0);
        client.set_read_timeout(TIMEOUT_SECONDS, 0);
        client.set_write_timeout(TIMEOUT_SECONDS, 0);
        for (int hop = 0;; hop++) {
            httplib::Result result = send_once(client, request);
            if (!result) return no_answer;
            const httplib::Response& response = *result;
            if (!is_redirect_status(response.status) || !response.has_header("Location") || hop == MAX_REDIRECTS)
                return {response.status, response.body};
            std::optional<std::string> next = same_origin_path(response.get_header_value("Location"));
            if (!next) return {response.status, response.body};
            request.path = *next;
            if (response.status == 303 && request.method != "GET") {
                request.method = "GET";
                request.body.clear();
            }
        }
    } catch (const std::exception&) {
        // The library reports failures through its result; this only guards against allocation and
        // similar surprises so that nothing escapes to the screens.
        return no_answer;
    }
}

std::string perform(WebRequest request) { return exchange(std::move(request)).body; }

std::string post_json(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members,
                      httplib::Headers headers = {}) {
    std::optional<std::string> body = compact_json_object(members);
    if (!body) return texts::web::HTTP_REQUEST_FAILED;
    return perform({"POST", path, *body, std::move(headers)});
}

std::optional<httplib::Headers> bearer_headers(const std::string& token) {
    if (!is_header_safe_token(token)) return std::nullopt;
    return httplib::Headers{{"Authorization", "Bearer " + token}};
}

}  // namespace

// [SECTION] Body helpers

std::optional<std::string> compact_json_object(const std::vector<std::pair<std::string, std::string>>& members) {
    try {
        nlohmann::json object = nlohmann::json::object();  // std::map underneath: keys in byte order
        for (const auto& [key, value] : members) object[key] = value;
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // invalid UTF-8 in a key or value
    }
}

bool is_header_safe_token(const std::string& token) {
    for (unsigned char c : token)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

WebAnswer authorized_exchange(const std::string& method, const std::string& path, const std::string& body,
                              const std::string& token) {
    std::optional<httplib::Headers> headers = bearer_headers(token);
    if (!headers) return {0, texts::web::HTTP_REQUEST_FAILED};
    return exchange({method, path, body, std::move(*headers)});
}

// [SECTION] Account requests

std::string sign_up(const std::string& username, const std::string& password) {
    return post_json("/private/signup.php", {{"username", username}, {"password", password}});
}

std::string login(const std::string& username, const std::string& password) {
    return post_json("/private/login.php", {{"username", username}, {"password", password}});
}

// The service deletes an account only for a session of that account: the deletion logs in for one first
// (the screen asks for no earlier log-in), and a refused log-in is the deletion's answer.
std::string delete_account(const std::string& username, const std::string& password) {
    const std::string answer = login(username, password);
    const AccountReply reply = read_account_reply(answer);
    const std::string token = reply.outcome == ReplyOutcome::success ? reply.token.value_or("") : "";
    std::optional<httplib::Headers> headers = bearer_headers(token);
    if (token.empty() || !headers) return answer;
    return post_json("/private/delete_account.php", {{"username", username}, {"password", password}}, std::move(*headers));
}

std::string change_password(const std::string& username, const std::string& current_password,
                            const std::string& new_password) {
    return post_json("/private/change_password.php",
                     {{"username", username}, {"current_password", current_password}, {"new_password", new_password}});
}

// [SECTION] Contact requests

std::string get_contacts(const std::string& token) {
    std::optional<httplib::Headers> headers = bearer_headers(token);
    if (!headers) return texts::web::HTTP_REQUEST_FAILED;
    return perform({"GET", "/private/get_contacts.php", "", std::move(*headers)});
}

std::string add_contact(const std::string& token, const std::string& contact_username) {
    std::optional<httplib::Headers> headers = bearer_headers(token);
    if (!headers) return texts::web::HTTP_REQUEST_FAILED;
    return post_json("/private/add_contact.php", {{"contact_username", contact_username}}, std::move(*headers));
}

std::string get_blocks(const std::string& token) {
    std::optional<httplib::Headers> headers = bearer_headers(token);
    if (!headers) return texts::web::HTTP_REQUEST_FAILED;
    return perform({"GET", "/private/get_blocks.php", "", std::move(*headers)});
}

std::string block_user(const std::string& token, const std::string& name) {
    std::optional<httplib::Headers> headers = bearer_headers(token);
    if (!headers) return texts::web::HTTP_REQUEST_FAILED;
    return post_json("/private/block_user.php", {{"username", name}}, std::move(*headers));
}

std::string unblock_user(const std::string& token, const std::string& name) {
    std::optional<httplib::Headers> headers = bearer_headers(token);
    if (!headers) return texts::web::HTTP_REQUEST_FAILED;
    return post_json("/private/unblock_user.php", {{"username", name}}, std::move(*headers));
}

std::string delete_contact(const std::string& token, const std::string& contact_username) {
    std::optional<httplib::Headers> headers = bearer_headers(token);
    if (!headers) return texts::web::HTTP_REQUEST_FAILED;
    return post_json("/private/delete_contact.php", {{"contact_username", contact_username}}, std::move(*headers));
}
