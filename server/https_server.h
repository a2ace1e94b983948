// server/https_server.h — the event-driven HTTPS front of the web service (Boost.Beast over Boost.Asio).
//
// Connections cost memory, not threads: a few I/O threads run every TLS handshake, read and write.
// Route handlers run on one of two bounded worker pools — `quick` for database work, `password` for
// Argon2id — so a burst of log-ins never starves contact and room fetches, and no client can hold a
// worker by being slow. Limits (all in HttpsLimits):
//  - TLS handshake, and the headers plus body of each request, must each arrive within a deadline;
//    a kept-alive connection that sends nothing for the idle time is closed.
//  - A body whose declared length passes the limit is answered 413 before any of it is read; a chunked
//    body is cut off at the limit the same way.
//  - Connections are capped per client address and in total; the surplus is closed on accept.
//  - Password work waiting beyond its queue bound is answered 503 with Retry-After.
// Every answer carries HSTS and "Cache-Control: no-store"; nothing is ever compressed.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::server {

struct WebRequest {
    std::string method, path, query, body;
    std::string remote_addr;  // numeric client address
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name (any case), or "".
    std::string get_header_value(const std::string& name) const;
    // The query value of that name, decoded ("+" is a blank, %XX a byte), or "".
    std::string get_param_value(const std::string& name) const;
};

struct WebResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    void set_content(std::string text, const char* type) {
        body = std::move(text);
        content_type = type;
    }
    void set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
    std::string get_header_value(const std::string& name) const;
};

enum class WorkKind { quick, password };

struct HttpsRoute {
    std::string method, path;
    WorkKind kind = WorkKind::quick;
    std::function<void(const WebRequest&, WebResponse&)> handle;
    // Optional: how long (ms) to hold this request before it runs; costs a timer, not a thread.
    std::function<int64_t(const WebRequest&)> delay_ms;
    // Optional: answers on the I/O thread when it can without waiting for anything (a lock it cannot take
    // at once, the network); false leaves the request to `handle` on its pool, as if never tried.
    // Saves the two hand-overs between threads for answers kept in memory.
    std::function<bool(const WebRequest&, WebResponse&)> answer_at_once;
    // Optional, password work only: true puts the request in a lane of its own that the password pool
    // serves first, with its own password_queue_max places, so a flood of other requests neither delays
    // it nor turns it away. Runs on the I/O thread, so it only reads.
    std::function<bool(const WebRequest&)> goes_first;
};

struct HttpsLimits {
    size_t body_max = 64 * 1024;
    size_t header_max = 16 * 1024;
    std::chrono::milliseconds handshake_deadline{10000};
    std::chrono::milliseconds request_deadline{10000};  // headers and body of one request
    std::chrono::milliseconds idle_keep_alive{5000};    // between requests on one connection
    std::chrono::milliseconds write_deadline{10000};
    int max_per_address = 64;
    int max_connections = 8000;
    int io_threads = 2, quick_threads = 4, password_threads = 2;
    int password_queue_max = 64;
};

struct HttpsConfig {
    std::string bind_address = "127.0.0.1";
    int port = 443;  // 0: pick a free port
    std::string cert_file, key_file;
    HttpsLimits limits;
    std::vector<HttpsRoute> routes;
    // Fills an error answer (status and body) for failures the front itself detects.
    std::function<void(WebResponse&, int status, const std::string& error)> error_answer;
    // Optional: asked every tls_refresh_every (on a worker); true reloads the certificate files.
    std::function<bool()> tls_refresh;
    std::chrono::seconds tls_refresh_every{12 * 3600};
    // When not empty: connections come only from these balancer addresses and each begins with a PROXY
    // protocol v2 header, whose client address is the request's remote_addr (limits count real clients).
    std::vector<std::string> proxy_from;
};

// Binds (no port sharing: a port in use is an error) and starts serving. On success bound_port holds
// the real port. Returns false with `error` filled.
bool https_start(const HttpsConfig& config, int& bound_port, std::string& error);
// Stops at once: closes the listener and every connection, lets running handlers end, joins. Any thread.
void https_stop();
// Loads the certificate and key again for new connections (renewal); live ones keep theirs.
bool https_reload_tls(std::string& error);
// Connections open right now (for figures and tests).
int https_open_connections();

}  // namespace brindle::server
