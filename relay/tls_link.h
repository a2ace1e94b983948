// relay/tls_link.h — the client's TLS session with the relay, over the connection's own TCP socket.
//
// The relay presents the web service's certificate, so the client trusts it on exactly the terms of its web
// requests: the same certificate authorities (ca_file) and the same name (the web service's host name).
// A refused certificate ends the attempt; the client never falls back to plain TCP by itself.
//
// Threads: the receive thread reads and the writer thread writes the same session; one SSL object must not
// be used by two threads at once, so every call into it holds the session's lock, and none of them blocks
// while holding it: the socket is non-blocking and waits happen in poll() outside the lock.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

// How the client reaches the relay.
struct RelayLink {
    bool tls = false;
    std::string ca_file;      // PEM bundle of trusted certificate authorities (relative: the working folder)
    std::string server_name;  // the name the relay's certificate must carry
};

// How this client reaches the relay (platform/endpoints.h): over TLS, trusting ca_file and requiring the web
// service's host name (the relay presents the web service's certificate); else plain TCP.
RelayLink relay_link();

struct RelayTlsSession;  // the SSL object, its context and its lock

// Runs the TLS handshake on a connected socket (blocking, at most `limit_ms`) and checks the relay's
// certificate. Leaves the socket non-blocking. Empty with `error` saying why on failure.
std::shared_ptr<RelayTlsSession> relay_tls_handshake(int fd, const RelayLink& link, int limit_ms, std::string& error);

// Reads some bytes into data, waiting as long as it takes. Returns the count, or 0 with `error` set when the
// relay closed the connection or it failed (including a shutdown of the socket's receive side).
std::size_t relay_tls_read(RelayTlsSession& session, char* data, std::size_t size, std::string& error);

// One write step without waiting: bytes taken (> 0); 0 when the socket must first become ready for
// `wait_events` (POLLIN or POLLOUT), then call again with the same bytes; -1 with `error` on failure.
long relay_tls_write_some(RelayTlsSession& session, const char* data, std::size_t size, short& wait_events,
                          std::string& error);

// Writes all bytes, waiting for the socket as needed (at most `limit_ms` in all). False with `error`.
bool relay_tls_write_all(RelayTlsSession& session, const std::string& bytes, int limit_ms, std::string& error);
