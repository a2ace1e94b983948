// web/chatroom_api.cpp — posting to and fetching the public chat rooms over libcurl.
//
// Each call owns its easy handle, header list and body text; the only shared state is libcurl's
// global set-up (init_web_clients) and the read-only addresses of platform/endpoints.h.
#include "web/chatroom_api.h"

#include <curl/curl.h>

#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/endpoints.h"
#include "web/account_api.h"
#include "web/responses.h"

namespace {

// The trust store libcurl uses when told nothing; a build naming another file trusts only that file.
constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// A whole exchange ends within this many seconds, like the account client's: a silent service holds a
// poll (and with it every later one) or a post only a little longer than the screens wait for it.
constexpr long TIMEOUT_SECONDS = 20;

std::once_flag curl_once;
bool curl_ready = false;

// The body sink: keeps every byte, so the sink never aborts a transfer.
size_t write_callback(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

void set_trust_and_transport(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty() && ca_file != SYSTEM_CA_BUNDLE) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    // Fetches run on worker threads: no signals for time-outs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, TIMEOUT_SECONDS);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, TIMEOUT_SECONDS);
}

// One exchange; the response body whatever the HTTP status, or empty text when the transfer failed.
std::string send_request(const std::string& method, const std::string& path, const std::string& body,
                         const std::vector<std::string>& header_lines) {
    if (!init_web_clients()) return "";
    CURL* handle = curl_easy_init();
    if (!handle) return "";
    std::string url = web_base_url() + path;
    std::string response;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
    set_trust_and_transport(handle);
    curl_slist* headers = nullptr;
    for (const std::string& line : header_lines) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown) {
            curl_slist_free_all(headers);
            curl_easy_cleanup(handle);
            return "";
        }
        headers = grown;
    }
    if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body.c_str())));
    }
    CURLcode result = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return result == CURLE_OK ? response : "";
}

}  // namespace

// [SECTION] Start-up

bool init_web_clients() {
    std::call_once(curl_once, [] {
        curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        // OpenSSL writes to the socket with write(): a service that closes the connection while a
        // request is being sent would otherwise end the whole process with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
    });
    return curl_ready;
}

// [SECTION] Operations

void ChatroomHTTP::send_message(const std::string& username, const std::string& token, const std::string& message,
                                const std::string& room, const std::function<void(bool)>& on_done) {
    std::optional<std::string> body = compact_json_object({{"message", message}, {"room", room}, {"username", username}});
    if (!body || !is_header_safe_token(token)) {
        on_done(false);
        return;
    }
    std::string reply = send_request("POST", "/private/chatroom_send.php", *body,
                                     {"Content-Type: application/json", "Authorization: Bearer " + token});
    on_done(!reply.empty() && read_post_reply(reply));
}

void ChatroomHTTP::fetch_messages(const std::string& token, const std::string& room,
                                  const std::function<void(const std::vector<ChatMessage>&)>& on_done) {
    if (!is_header_safe_token(token)) {
        on_done({});
        return;
    }
    std::string header = "Authorization: Bearer " + token;
    std::string path = "/private/chatroom_fetch.php?room=" + url_encode(room);
    std::string reply = send_request("GET", path, "", {header});
    on_done(reply.empty() ? std::vector<ChatMessage>{} : read_chatroom_messages(reply));
}

// [SECTION] Helpers

std::string url_encode(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (letter_or_digit || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0x0F];
        }
    }
    return encoded;
}

std::string format_timestamp(const std::string& text) {
    size_t last = text.rfind(':');
    if (last == std::string::npos || last == 0) return text;
    if (text.rfind(':', last - 1) == std::string::npos) return text;
    return text.substr(0, last);
}
