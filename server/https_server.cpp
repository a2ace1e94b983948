// server/https_server.cpp — the event-driven HTTPS front: accept, TLS, deadlines, limits, worker pools.
//
// [SECTION] index: State, Requests and answers, Connection, Accept, Start and stop.
// A connection lives on its own strand; its life is one chain of asynchronous steps:
//   handshake -> wait for a request (idle limit) -> headers -> [100 Continue] -> body -> worker pool
//   -> answer -> (keep-alive) wait again | shut down.
#include "server/https_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "server/proxy_header.h"
#include "server/tls_policy.h"

namespace brindle::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// [SECTION] State
struct HttpsState {
    // Copied from the caller in https_start, so routes, limits and hooks stay fixed while the
    // server runs. Every connection reads its limits from here through the global pointer.
    HttpsConfig config;
    net::io_context io;
    // Opened, bound and set listening only in https_start. accept_next keeps one accept pending on
    // it.
    tcp::acceptor acceptor{io};
    std::vector<std::thread> io_threads;
    // Declared after io: destroyed first, so a queued job's connection never outlives its io_context.
    std::unique_ptr<net::thread_pool> quick_pool, password_pool;
    // Password jobs wait in two lanes, [0] served before [1]; every job queued posts one runner to
    // password_pool, which takes the first job waiting, so no job is left behind.
    std::atomic<int> password_waiting[2] = {0, 0};
    std::mutex password_lanes_mutex;
    std::deque<std::function<void()>> password_lanes[2];  // guarded by password_lanes_mutex
    std::mutex tls_mutex;
    std::shared_ptr<ssl::context> tls;  // guarded by tls_mutex; new connections take the current one
    // Created only when config.tls_refresh is set; null otherwise.
    std::unique_ptr<net::steady_timer> refresh_timer;  // io threads
};
// Every handler reaches the state through this pointer. It must therefore be set before the first
// asynchronous step is queued, and cleared only after all io and pool threads are joined.
std::unique_ptr<HttpsState> https;  // set by https_start, cleared by https_stop (main thread)

std::mutex address_mutex;
// Holds one entry per client address that has at least one admitted connection. admit adds and
// counts entries; ~Connection subtracts and erases an entry at zero, so addresses with nothing
// open are not kept.
std::unordered_map<std::string, int> connections_by_address;  // guarded by address_mutex
int open_connections = 0;                                      // guarded by address_mutex

// Builds a fresh server context from the configured certificate and key files. Returns nullopt,
// with error filled by configure_server_tls, when they cannot be used. Used both at start and on
// every reload.
std::optional<std::shared_ptr<ssl::context>> make_tls_context(const HttpsConfig& config, std::string& error) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    if (!configure_server_tls(ctx->native_handle(), config.cert_file, config.key_file, error)) return std::nullopt;
    return ctx;
}

// [SECTION] Requests and answers
int hex_value(char c) {
    // Gives the value of one hexadecimal digit in either case, or -1 for anything else; url_decode
    // takes -1 as "not an escape".
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string url_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') out += ' ';
        else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    // Compares ASCII case-insensitively, as header names and the Expect value need. Strings of
    // different lengths never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

WebResponse error_answer(int status, const std::string& text) {
    // Failures the front detects go through the configured error_answer hook, so they look like
    // the service's own errors. Without the hook, or while https is unset, the answer is the
    // status with a plain-text body.
    WebResponse res;
    if (https && https->config.error_answer) https->config.error_answer(res, status, text);
    else {
        res.status = status;
        res.set_content(text, "text/plain");
    }
    return res;
}

}  // namespace

std::string WebRequest::get_header_value(const std::string& name) const {
    // Scans in arrival order, so with repeated headers the first one wins.
    for (const auto& h : headers)
        if (same_name(h.first, name)) return h.second;
    return "";
}

std::string WebRequest::get_param_value(const std::string& name) const {
    // Splits pairs on '&' and decodes each key before an exact, case-sensitive comparison. For
    // query "a=1&b=x%20y&b=2", name "b" returns "x y", because the first match ends the search. A
    // matching key with no '=' gives "".
    std::string_view rest = query;
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        size_t eq = pair.find('=');
        if (url_decode(pair.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
    }
    return "";
}

std::string WebResponse::get_header_value(const std::string& name) const {
    for (const auto& h : headers)
        if (same_name(h.first, name)) return h.second;
    return "";
}

namespace {

// [SECTION] Connection
struct Connection : std::enable_shared_from_this<Connection> {
    // Declared before stream, so it is built first: the stream is constructed from *tls and is
    // destroyed before it.
    std::shared_ptr<ssl::context> tls;  // kept alive for this connection's stream
    beast::ssl_stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    // Emplaced afresh for each request in read_header, so neither limits nor parse state carry
    // over between keep-alive requests.
    std::optional<http::request_parser<http::string_body>> parser;
    // Kept here during the asynchronous write, which needs the message alive until its handler
    // runs; reset once written.
    std::unique_ptr<http::response<http::string_body>> answer;
    std::unique_ptr<http::response<http::empty_body>> go_on;
    net::steady_timer delay_timer;
    std::string address;
    // Scratch space for linger: bytes read into it are thrown away, and drained counts them
    // against the 1 MiB cap.
    std::array<char, 16384> drain{};
    size_t drained = 0;

    Connection(tcp::socket&& socket, std::shared_ptr<ssl::context> context, std::string addr)
        : tls(std::move(context)), stream(std::move(socket), *tls), delay_timer(stream.get_executor()),
          address(std::move(addr)) {}

    ~Connection() {
        // Undoes admit's counting; a Connection is built only after admit succeeds, so each is
        // counted once. This runs when the last handler holding shared_from_this lets go, so
        // returning without queuing another step is how a connection closes.
        std::lock_guard<std::mutex> lock(address_mutex);
        --open_connections;
        auto it = connections_by_address.find(address);
        if (it != connections_by_address.end() && --it->second <= 0) connections_by_address.erase(it);
    }

    const HttpsLimits& limits() const { return https->config.limits; }
    beast::tcp_stream& tcp_layer() { return stream.next_layer(); }

    void start() {
        // The tcp_stream deadline closes the socket if the handshake is not done in time. A failed
        // handshake simply returns, and the connection is destroyed.
        tcp_layer().expires_after(limits().handshake_deadline);
        stream.async_handshake(ssl::stream_base::server,
                               [self = shared_from_this()](beast::error_code ec) {
                                   if (!ec) self->wait_for_request();
                               });
    }

    // Between requests only the idle limit applies; the request deadline starts with its first byte.
    void wait_for_request() {
        // Bytes already buffered, such as a pipelined next request, mean a request has begun. Such
        // a request goes straight to the request deadline, skipping the idle wait.
        if (buffer.size() > 0) return read_header();
        tcp_layer().expires_after(limits().idle_keep_alive);
        stream.async_read_some(buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec) return;
            self->buffer.commit(n);
            self->read_header();
        });
    }

    void read_header() {
        // A fresh parser per request gets the header and body limits before any byte of that
        // request is parsed.
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(limits().header_max));
        parser->body_limit(limits().body_max);
        tcp_layer().expires_after(limits().request_deadline);
        http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->on_header(ec);
        });
    }

    void on_header(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuse(413, "Request body too large");
        // A timeout or a client that went away gets no answer: returning drops the last reference,
        // and the connection closes.
        if (ec == beast::error::timeout || ec == net::error::eof || ec == ssl::error::stream_truncated) return;
        if (ec) return refuse(400, "Bad request");
        // A request without a body is complete once its header is read.
        if (parser->is_done()) return dispatch();
        const auto& head = parser->get();
        // A client that sent "Expect: 100-continue" waits for this interim answer before sending
        // the body. go_on keeps that answer alive during the write.
        if (same_name(std::string(head[http::field::expect]), "100-continue")) {
            go_on = std::make_unique<http::response<http::empty_body>>(http::status::continue_, head.version());
            return http::async_write(stream, *go_on, [self = shared_from_this()](beast::error_code ec2, size_t) {
                if (!ec2) self->read_body();
            });
        }
        read_body();
    }

    // The deadline set before the headers still runs: headers and body share it.
    void read_body() {
        http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::body_limit) return self->refuse(413, "Request body too large");
            if (ec == beast::error::timeout || ec == net::error::eof) return;
            if (ec) return self->refuse(400, "Bad request");
            self->dispatch();
        });
    }

    void dispatch() {
        auto& msg = parser->get();
        auto req = std::make_shared<WebRequest>();
        req->method = std::string(msg.method_string());
        std::string_view target(msg.target().data(), msg.target().size());
        // Splits the target at the first '?': "/rooms?id=7" gives path "/rooms" and query "id=7".
        // Without a '?' the query stays empty.
        size_t q = target.find('?');
        req->path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
        req->body = std::move(msg.body());
        req->remote_addr = address;
        for (const auto& field : msg)
            req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const HttpsRoute* route = nullptr;
        bool path_known = false;
        // Routes match on exact path and method, and a later route with the same path and method
        // replaces an earlier one. A known path with no matching method answers 405; an unknown
        // path answers 404.
        for (const auto& r : https->config.routes) {
            if (r.path != req->path) continue;
            path_known = true;
            if (r.method == req->method) route = &r;
        }
        if (!route) return respond(error_answer(path_known ? 405 : 404, path_known ? "Method not allowed" : "Not found"));
        // The delay runs on the connection's own timer, so a held request uses no worker thread.
        // Zero or negative runs at once.
        int64_t delay = route->delay_ms ? route->delay_ms(*req) : 0;
        if (delay <= 0) return run(route, req);
        delay_timer.expires_after(std::chrono::milliseconds(delay));
        delay_timer.async_wait([self = shared_from_this(), route, req](beast::error_code ec) {
            if (!ec) self->run(route, req);
        });
    }

    void run(const HttpsRoute* route, std::shared_ptr<WebRequest> req) {
        // answer_at_once gets the first try on the I/O thread. If it throws, the error is logged
        // and the request goes on to the route's pool as if it had returned false.
        if (route->answer_at_once) {
            WebResponse res;
            bool answered = false;
            try {
                answered = route->answer_at_once(*req, res);
            } catch (const std::exception& e) {
                std::cerr << "web: " << e.what() << "\n";
            }
            if (answered) return respond(std::move(res));
        }
        if (route->kind == WorkKind::quick)
            return net::post(*https->quick_pool, [self = shared_from_this(), route, req] { self->handle(route, req); });
        // Lane 0 takes requests that goes_first approves. Each lane keeps its own count against
        // password_queue_max.
        const int lane = route->goes_first && route->goes_first(*req) ? 0 : 1;
        // fetch_add returns the old count. With password_queue_max 64 and 64 already counted, the
        // 65th request sees 64, takes its count back and gets a 503 with "Retry-After: 2".
        if (https->password_waiting[lane].fetch_add(1) >= limits().password_queue_max) {
            https->password_waiting[lane].fetch_sub(1);
            WebResponse busy = error_answer(503, "Server busy; try again shortly");
            busy.set_header("Retry-After", "2");
            return respond(std::move(busy));
        }
        {
            std::lock_guard<std::mutex> lock(https->password_lanes_mutex);
            https->password_lanes[lane].push_back([self = shared_from_this(), route, req, lane] {
                self->handle(route, req);
                // The count drops only after handle returns, so the bound covers running jobs as
                // well as queued ones.
                https->password_waiting[lane].fetch_sub(1);
            });
        }
        // The posted runner need not run this job: it takes whichever job is first, from lane 0
        // before lane 1. One runner is posted per job, so there are as many runners as queued
        // jobs.
        net::post(*https->password_pool, run_next_password_job);
    }

    // On a pool thread: the route's answer, handed back to the connection's strand.
    void handle(const HttpsRoute* route, const std::shared_ptr<WebRequest>& req) {
        WebResponse res;
        // A handler exception becomes a 500 from error_answer, so the client still gets an answer.
        try {
            route->handle(*req, res);
        } catch (const std::exception& e) {
            std::cerr << "web: " << e.what() << "\n";
            res = error_answer(500, "Internal error");
        }
        // The stream's executor is the strand the socket was accepted on. respond therefore runs
        // serialized with the connection's other steps, not on the pool thread.
        net::post(stream.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
            self->respond(std::move(res));
        });
    }

    static void run_next_password_job() {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(https->password_lanes_mutex);
            auto& lanes = https->password_lanes;
            auto& lane = lanes[0].empty() ? lanes[1] : lanes[0];
            // If both lanes are empty, a runner does nothing.
            if (lane.empty()) return;
            job = std::move(lane.front());
            lane.pop_front();
        }
        job();
    }

    std::unique_ptr<http::response<http::string_body>> build(WebResponse res, bool keep_alive, unsigned version) {
        // Casts the status number straight to the Beast status enum.
        auto out = std::make_unique<http::response<http::string_body>>(static_cast<http::status>(res.status), version);
        out->set(http::field::content_type, res.content_type);
        // Answers carry tokens: never cached, never compressed, and only ever over HTTPS.
        out->set(http::field::strict_transport_security, "max-age=31536000");
        out->set(http::field::cache_control, "no-store");
        out->set("X-Content-Type-Options", "nosniff");
        // Route headers are inserted rather than set, so a route may add repeated headers next to
        // the three fixed ones.
        for (auto& h : res.headers) out->insert(h.first, h.second);
        out->body() = std::move(res.body);
        out->keep_alive(keep_alive);
        // Sets Content-Length from the body.
        out->prepare_payload();
        return out;
    }

    void respond(WebResponse res) {
        // Keep-alive follows the request: on by default in HTTP/1.1, off in HTTP/1.0 unless asked
        // for. The answer uses the request's version.
        bool keep = parser->get().keep_alive();
        answer = build(std::move(res), keep, parser->get().version());
        // The write deadline replaces the request deadline, so a client that is slow to read is
        // cut off.
        tcp_layer().expires_after(limits().write_deadline);
        http::async_write(stream, *answer, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
            if (ec) return;
            self->answer.reset();
            if (keep) self->wait_for_request();
            else self->shut_down();
        });
    }

    // An answer before the request was read: send it, then stop listening to this client.
    void refuse(int status, const std::string& text) {
        // Before the header is parsed the version is unknown, so the answer goes out as HTTP/1.1
        // (11). A refusal never keeps the connection alive.
        unsigned version = parser && parser->is_header_done() ? parser->get().version() : 11;
        answer = build(error_answer(status, text), false, version);
        tcp_layer().expires_after(limits().write_deadline);
        http::async_write(stream, *answer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (!ec) self->linger();
        });
    }

    // The client may still be sending the body we refused: closing with unread bytes would reset the
    // connection and could destroy our answer in flight. Stop sending, discard what arrives for a
    // moment (bounded in time and bytes), then close.
    void linger() {
        beast::error_code ignored;
        // Half-closes the socket: the peer sees end of stream from us while we keep reading.
        tcp_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
        // With the cap in drain_some, draining ends after one second or 1 048 576 bytes, whichever
        // comes first. Any error or end of stream also stops it.
        tcp_layer().expires_after(std::chrono::seconds(1));
        drain_some();
    }

    void drain_some() {
        tcp_layer().async_read_some(net::buffer(drain), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->drained += n;
            if (!ec && self->drained < 1024 * 1024) self->drain_some();
        });
    }

    void shut_down() {
        // Sends the TLS close_notify with two seconds to finish. Whatever the result, the TCP
        // socket is then shut down both ways.
        tcp_layer().expires_after(std::chrono::seconds(2));
        stream.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            self->tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
    }
};

// [SECTION] Accept
bool admit(const std::string& address) {
    // Both counters are checked and raised under one lock, so concurrent accepts cannot pass
    // either limit.
    std::lock_guard<std::mutex> lock(address_mutex);
    const HttpsLimits& limits = https->config.limits;
    // operator[] inserts a zero entry for a new address. If that address is refused, the refusal
    // branch erases the entry, so refusals leave nothing behind.
    int& count = connections_by_address[address];
    if (open_connections >= limits.max_connections || count >= limits.max_per_address) {
        if (count == 0) connections_by_address.erase(address);
        return false;
    }
    ++count;
    ++open_connections;
    return true;
}

// Admits the socket under the client's address and starts its TLS handshake; refused sockets close here,
// as they go out of scope.
void open_connection(tcp::socket socket, const std::string& address) {
    if (!admit(address)) return;
    beast::error_code ignored;
    // Turns off Nagle's algorithm so small answers go out at once; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<ssl::context> tls;
    {
        // Takes the context current at accept time. A later reload swaps the shared pointer, but
        // this connection keeps its own.
        std::lock_guard<std::mutex> lock(https->tls_mutex);
        tls = https->tls;
    }
    std::make_shared<Connection>(std::move(socket), std::move(tls), address)->start();
}

// Behind a balancer: reads exactly the PROXY header (not a byte of TLS), within the handshake deadline,
// then opens the connection under the client's address. A LOCAL header (the balancer's health check)
// keeps the balancer's own address.
struct ProxyHeaderRead : std::enable_shared_from_this<ProxyHeaderRead> {
    tcp::socket socket;
    std::string balancer;
    net::steady_timer timer;
    // Sized for the fixed part plus the largest extra part, so read_until never writes past the
    // array.
    std::array<unsigned char, PROXY_V2_FIXED + PROXY_V2_MAX_EXTRA> buf{};
    size_t have = 0;

    ProxyHeaderRead(tcp::socket s, std::string from)
        : socket(std::move(s)), balancer(std::move(from)), timer(socket.get_executor()) {}

    void start() {
        // One timer bounds the whole PROXY read. When it expires it closes the socket, which
        // aborts the pending read; each completion path cancels it.
        timer.expires_after(https->config.limits.handshake_deadline);
        timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) {
                beast::error_code ignored;
                self->socket.close(ignored);
            }
        });
        read_until(PROXY_V2_FIXED);
    }

    void read_until(size_t want) {
        // Reads exactly want minus have more bytes, so no TLS byte after the header is consumed.
        net::async_read(socket, net::buffer(buf.data() + have, want - have),
                        [self = shared_from_this()](beast::error_code ec, size_t n) -> void {
                            self->have += n;
                            if (ec) {
                                self->timer.cancel();
                                return;
                            }
                            ProxyHeader header;
                            ProxyParse r = parse_proxy_v2(self->buf.data(), self->have, header);
                            // The first pass reads only the fixed part. When the parser reports
                            // need_more with a total length beyond what is held, a second read
                            // fetches exactly the rest; anything else ends here.
                            if (r == ProxyParse::need_more && header.length > self->have)
                                return self->read_until(header.length);
                            self->timer.cancel();
                            if (r != ProxyParse::ok) return;  // not from a balancer we speak to: closed
                            open_connection(std::move(self->socket),
                                            header.local ? self->balancer : header.client_address);
                        });
    }
};

void accept_next() {
    // Each accepted socket gets its own strand, which becomes the executor for its Connection's
    // handlers.
    https->acceptor.async_accept(net::make_strand(https->io), [](beast::error_code ec, tcp::socket socket) {
        // Cancellation or a closed acceptor ends the accept loop. Every other outcome queues the
        // next accept.
        if (ec == net::error::operation_aborted || !https->acceptor.is_open()) return;
        if (!ec) {
            beast::error_code addr_ec;
            auto endpoint = socket.remote_endpoint(addr_ec);
            std::string address = addr_ec ? "" : endpoint.address().to_string();
            const auto& balancers = https->config.proxy_from;
            // Without proxy_from, every peer is served directly. With it, only listed balancer
            // addresses go on to a PROXY read. Any other peer, or one whose address cannot be
            // read, is dropped when the socket goes out of scope.
            if (!addr_ec && balancers.empty()) open_connection(std::move(socket), address);
            else if (!addr_ec && address_listed(balancers, address))
                std::make_shared<ProxyHeaderRead>(std::move(socket), address)->start();
        } else if (ec == net::error::no_descriptors) {
            // Out of descriptors: pause briefly rather than spin on the same error.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        accept_next();
    });
}

void schedule_tls_refresh() {
    // The timer's handler re-arms it, so it fires every tls_refresh_every until it is cancelled or
    // the io_context stops.
    https->refresh_timer->expires_after(https->config.tls_refresh_every);
    https->refresh_timer->async_wait([](beast::error_code ec) {
        if (ec) return;
        // The hook and the file reading run on the quick pool, keeping the I/O threads free. A
        // failed reload is logged, and the current context stays.
        net::post(*https->quick_pool, [] {
            std::string error;
            if (https->config.tls_refresh() && !https_reload_tls(error)) std::cerr << "web: " << error << "\n";
        });
        schedule_tls_refresh();
    });
}

}  // namespace

// [SECTION] Start and stop
bool https_start(const HttpsConfig& config, int& bound_port, std::string& error) {
    // One server per process, because the state lives in the global pointer.
    if (https) {
        error = "the web service is already running";
        return false;
    }
    auto state = std::make_unique<HttpsState>();
    state->config = config;
    // The certificate is checked before binding, so bad files fail the start without opening the
    // port.
    auto tls = make_tls_context(config, error);
    if (!tls) return false;
    state->tls = *tls;
    try {
        tcp::endpoint endpoint(net::ip::make_address(config.bind_address), static_cast<unsigned short>(config.port));
        state->acceptor.open(endpoint.protocol());
        // Address reuse only lets us bind over connections in TIME_WAIT; unlike port sharing it never
        // lets two servers listen on one port.
        state->acceptor.set_option(tcp::acceptor::reuse_address(true));
        state->acceptor.bind(endpoint);
        state->acceptor.listen(net::socket_base::max_listen_connections);
        // With port 0 the system picks the port, which is read back from the bound socket.
        bound_port = state->acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        error = "https " + config.bind_address + ":" + std::to_string(config.port) + ": " + e.what();
        return false;
    }
    // The pools are made before the state is published. https must be set before accept_next,
    // whose handlers reach the state through the global.
    state->quick_pool = std::make_unique<net::thread_pool>(config.limits.quick_threads);
    state->password_pool = std::make_unique<net::thread_pool>(config.limits.password_threads);
    https = std::move(state);
    accept_next();
    if (https->config.tls_refresh) {
        https->refresh_timer = std::make_unique<net::steady_timer>(https->io);
        schedule_tls_refresh();
    }
    for (int i = 0; i < config.limits.io_threads; ++i)
        https->io_threads.emplace_back([] {
            for (;;) {
                try {
                    https->io.run();
                    return;
                } catch (const std::exception& e) {
                    std::cerr << "web: " << e.what() << "\n";
                }
            }
        });
    return true;
}

void https_stop() {
    if (!https) return;
    // Stopping the io_context ends every pending accept, read and timer. After the joins, no I/O
    // thread touches the state.
    https->io.stop();
    for (auto& t : https->io_threads) t.join();
    // Running handlers end (a password check takes a fraction of a second); queued ones are dropped.
    https->password_pool->stop();
    https->quick_pool->stop();
    https->password_pool->join();
    https->quick_pool->join();
    // The state is destroyed only after every io and pool thread is joined, because their handlers
    // read it through the global pointer.
    https.reset();
}

bool https_reload_tls(std::string& error) {
    // When the server is not running, returns false with error left as it was.
    if (!https) return false;
    auto tls = make_tls_context(https->config, error);
    if (!tls) return false;
    // The new context is built outside the lock and only the pointer swap is guarded, so
    // open_connection waits at most for the swap.
    std::lock_guard<std::mutex> lock(https->tls_mutex);
    https->tls = *tls;
    return true;
}

int https_open_connections() {
    std::lock_guard<std::mutex> lock(address_mutex);
    // Read under the same lock that admit and ~Connection use.
    return open_connections;
}

}  // namespace brindle::server
