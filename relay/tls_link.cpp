// relay/tls_link.cpp — see tls_link.h.
#include "relay/tls_link.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <mutex>

#include "platform/endpoints.h"
#include "platform/tls_names.h"
#include "relay/texts.h"

// Shared between the receive and writer threads through a shared_ptr; the destructor frees the SSL
// object first, and SSL_free also frees the one BIO that SSL_set_bio handed to it.
struct RelayTlsSession {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    std::mutex lock;  // held for every call into ssl, never across a wait

    ~RelayTlsSession() {
        if (ssl) SSL_free(ssl);  // the descriptor stays open: it belongs to the connection's socket
        if (context) SSL_CTX_free(context);
    }
};

namespace {

// Takes the earliest queued OpenSSL error and clears the rest. With an empty queue it falls back
// to errno, which every caller zeroes before its call, so a nonzero errno comes from that same
// call; with neither set, the peer simply closed the socket.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return errno ? std::strerror(errno) : "connection closed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The outcome of one call into the session: > 0 bytes, 0 wait for wait_events, -1 failed.
long step(RelayTlsSession& session, int result, short& wait_events, std::string& error) {
    // A positive result is a byte count for read and write, or 1 for a finished SSL_connect.
    // Either direction can ask for the other event, so a write may wait for POLLIN; wait_events
    // reports which.
    if (result > 0) return result;
    int why = SSL_get_error(session.ssl, result);
    if (why == SSL_ERROR_WANT_READ) {
        wait_events = POLLIN;
        return 0;
    }
    if (why == SSL_ERROR_WANT_WRITE) {
        wait_events = POLLOUT;
        return 0;
    }
    // ZERO_RETURN means the relay sent a TLS close_notify; any other error takes its text from the
    // error queue or errno.
    error = why == SSL_ERROR_ZERO_RETURN ? texts::relay::TLS_RELAY_CLOSED : openssl_error_text();
    return -1;
}

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with write(), and a relay that went away
// would then end the whole program with SIGPIPE (the client does not ignore it) instead of failing the write.
int quiet_write(BIO* bio, const char* data, int size) {
    // The descriptor is stored as a pointer-sized integer in the BIO's data. Retry flags are
    // cleared first so a flag left from an earlier call cannot make a real failure look retryable;
    // EINTR is marked retryable, so the caller polls and calls again.
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int quiet_read(BIO* bio, char* data, int size) {
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    // A return of 0 is end of stream and sets no retry flag, so OpenSSL treats it as the
    // connection ending.
    ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int quiet_puts(BIO* bio, const char* text) { return quiet_write(bio, text, static_cast<int>(std::strlen(text))); }

// Only a flush succeeds: the handshake flushes its output and treats a non-positive result as
// failure. The socket has no buffer to flush, and every other command answers 0.
long quiet_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* quiet_socket_method() {
    // Built once in a thread-safe static; if BIO_meth_new fails, it stays null for the whole run
    // and every later quiet_socket_bio returns null.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
        if (!m) return m;
        BIO_meth_set_write(m, quiet_write);
        BIO_meth_set_read(m, quiet_read);
        BIO_meth_set_puts(m, quiet_puts);
        BIO_meth_set_ctrl(m, quiet_ctrl);
        return m;
    }();
    return method;
}

// The BIO over fd (the socket stays open when the BIO goes); null when none can be made.
BIO* quiet_socket_bio(int fd) {
    BIO_METHOD* method = quiet_socket_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // Without the init flag, BIO_read and BIO_write refuse the BIO.
    BIO_set_init(bio, 1);
    return bio;
}

// Waits until fd is ready for events or the time is up; false when it is up.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The time left is measured again on every pass, so EINTR retries never stretch the
        // deadline. The cast truncates: 0.9 ms left becomes 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, events, 0};
        int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        // A poll error other than EINTR also returns true, so the next SSL call reports it.
        if (n > 0 || (n < 0 && errno != EINTR)) return true;
    }
}

}  // namespace

RelayLink relay_link() {
    RelayLink link;
    link.tls = relay_over_tls;
    link.ca_file = ca_file;
    link.server_name = web_host;
    return link;
}

// On every early return the shared_ptr drops the session, and its destructor frees whatever was
// already created.
std::shared_ptr<RelayTlsSession> relay_tls_handshake(int fd, const RelayLink& link, int limit_ms, std::string& error) {
    auto session = std::make_shared<RelayTlsSession>();
    session->fd = fd;
    ERR_clear_error();
    session->context = SSL_CTX_new(TLS_client_method());
    if (!session->context) {
        error = texts::relay::tls_unavailable(openssl_error_text());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(session->context, TLS1_2_VERSION);
    SSL_CTX_set_verify(session->context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(session->context, link.ca_file.c_str(), nullptr) != 1) {
        error = texts::relay::tls_authorities_unreadable(link.ca_file);
        ERR_clear_error();
        return nullptr;
    }
    session->ssl = SSL_new(session->context);
    BIO* bio = session->ssl ? quiet_socket_bio(fd) : nullptr;
    if (!bio) {
        error = texts::relay::tls_session_failed(openssl_error_text());
        return nullptr;
    }
    SSL_set_bio(session->ssl, bio, bio);  // one reference, now the session's
    // Partial writes let SSL_write return after part of the buffer, so callers can advance past
    // what was taken; a moving buffer lets the retry after a 0 pass the same bytes from another
    // address.
    SSL_set_mode(session->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    require_certificate_name(SSL_get0_param(session->ssl), link.server_name);
    // Server Name Indication may not carry an IP literal, so it is only set for names; the
    // certificate name check above applies either way.
    if (!is_numeric_host(link.server_name)) SSL_set_tlsext_host_name(session->ssl, link.server_name.c_str());
    // The socket is made non-blocking only now, after setup, and stays so for relay_tls_read and
    // the writes, which rely on it.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        short wait_events = 0;
        long done = step(*session, SSL_connect(session->ssl), wait_events, error);
        if (done > 0) return session;
        if (done < 0) {
            // When certificate verification caused the failure, its reason replaces the generic
            // error text.
            long verdict = SSL_get_verify_result(session->ssl);
            if (verdict != X509_V_OK)
                error = texts::relay::tls_certificate_refused(X509_verify_cert_error_string(verdict));
            return nullptr;
        }
        if (!wait_ready(fd, wait_events, deadline)) {
            error = texts::relay::TLS_NO_HANDSHAKE;
            return nullptr;
        }
    }
}

std::size_t relay_tls_read(RelayTlsSession& session, char* data, std::size_t size, std::string& error) {
    for (;;) {
        short wait_events = 0;
        long got;
        {
            // The lock covers only SSL_read; the unbounded poll below runs without it, so the
            // writer thread can write while the reader waits.
            std::lock_guard<std::mutex> hold(session.lock);
            ERR_clear_error();
            errno = 0;
            got = step(session, SSL_read(session.ssl, data, static_cast<int>(size)), wait_events, error);
        }
        if (got > 0) return static_cast<std::size_t>(got);
        // step has already set error.
        if (got < 0) return 0;
        pollfd ready{session.fd, wait_events, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return 0;
        }
    }
}

long relay_tls_write_some(RelayTlsSession& session, const char* data, std::size_t size, short& wait_events,
                          std::string& error) {
    std::lock_guard<std::mutex> hold(session.lock);
    ERR_clear_error();
    errno = 0;
    return step(session, SSL_write(session.ssl, data, static_cast<int>(size)), wait_events, error);
}

// limit_ms bounds the whole write, not each wait: with 5000 ms and two waits of 2 s each, a third
// wait has only 1 s left before TLS_RELAY_STALLED.
bool relay_tls_write_all(RelayTlsSession& session, const std::string& bytes, int limit_ms, std::string& error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        short wait_events = 0;
        long n = relay_tls_write_some(session, bytes.data() + done, bytes.size() - done, wait_events, error);
        if (n < 0) return false;
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (!wait_ready(session.fd, wait_events, deadline)) {
            error = texts::relay::TLS_RELAY_STALLED;
            return false;
        }
    }
    return true;
}
