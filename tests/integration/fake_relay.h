// tests/integration/fake_relay.h — a relay played by the test on loopback, and a relay signing key of the
// test's own, for tests of the relay client against hostile or scripted relays.
#pragma once
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <sodium.h>

#include "protocol/base64.h"
#include "relay_client_harness.h"
#include "server_fixture.h"

// A relay played by the test: one listening socket on a free loopback port, one accepted connection.
struct FakeRelay {
    int listener = -1;
    int port = 0;
    LineSocket conn;

    FakeRelay() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 4);
        socklen_t length = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~FakeRelay() {
        if (listener >= 0) ::close(listener);
    }
    bool accept_client(int timeout_ms = 5000) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        conn.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return conn.fd >= 0;
    }
};

// Signs key messages with a key of the test's own, whose public half the client trusts.
struct Signer {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
    Signer() { crypto_sign_keypair(public_key, secret_key); }
    std::string key_line(const std::string& sender, const std::string& key_base64) const {
        std::string message = "KEYEX_FROM:" + sender + "|" + key_base64;
        std::vector<unsigned char> signed_message(message.size() + crypto_sign_BYTES);
        unsigned long long length = 0;
        crypto_sign(signed_message.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                    message.size(), secret_key);
        return "KEYEX_SIG:" + to_base64(signed_message.data(), static_cast<std::size_t>(length));
    }
    // The public half in a temporary file, as relay_sign_pub.key holds it; "" when it cannot be written.
    std::string public_key_file() const {
        char tmpl[] = "/tmp/brindle-fake-relay-key-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return "";
        const bool written = ::write(fd, public_key, 32) == 32;
        ::close(fd);
        return written ? tmpl : "";
    }
};

