// tests/integration/raw_https_client.h — hand-made clients for tests that play hostile or many clients:
// TCP from a chosen loopback source address (127.0.x.y; the whole 127.0.0.0/8 answers on Linux, so one
// test can look like hundreds of clients), TLS over it without checking the certificate, and one
// HTTP exchange over that TLS.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A TCP connection to the server from a chosen loopback source address (127.0.x.y): the whole
// 127.0.0.0/8 answers on Linux, so one test can look like hundreds of clients.
inline int connect_from(const std::string& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 250 addresses, four connections each at most.
inline std::string source_address(int i) {
    i %= 250;
    return "127.0." + std::to_string(1 + i / 125) + "." + std::to_string(1 + i % 125);
}

// A thousand held connections need more descriptors than the usual soft limit.
inline void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// A client TLS connection (the certificate is not checked: these clients attack, they trust nothing).
struct TlsClient {
    SSL* ssl = nullptr;
    int fd = -1;
    ~TlsClient() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    bool open(SSL_CTX* ctx, const std::string& source, int port) {
        fd = connect_from(source, port);
        if (fd < 0) return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        return SSL_connect(ssl) == 1;
    }
    bool send(const std::string& bytes) {
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Whatever arrives within timeout_ms (until the server closes or goes quiet).
    std::string receive(int timeout_ms) {
        std::string out;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            if (SSL_pending(ssl) == 0) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
            }
            char buf[4096];
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            if (out.find("\r\n\r\n") != std::string::npos && out.find("Content-Length") != std::string::npos) {
                size_t head = out.find("\r\n\r\n") + 4;
                size_t cl = out.find("Content-Length: ");
                size_t want = std::strtoul(out.c_str() + cl + 16, nullptr, 10);
                if (out.size() >= head + want) break;
            }
        }
        return out;
    }
};

inline std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_context() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// True when the server closed the connection (reading sees the end or a reset) within timeout_ms.
inline bool closed_within(int fd, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
}

// One HTTP/1.1 request over a fresh TLS connection from `source`; the raw answer ("" when none came).
inline std::string raw_exchange(const std::string& source, int port, const std::string& method, const std::string& path,
                                const std::string& body, int timeout_ms = 20000) {
    auto ctx = client_context();
    TlsClient client;
    if (!client.open(ctx.get(), source, port)) return "";
    client.send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.receive(timeout_ms);
}

// The status code of a raw answer, or 0.
inline int status_of(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}
