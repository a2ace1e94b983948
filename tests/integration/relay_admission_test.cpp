// tests/integration/relay_admission_test.cpp — connections that never sign in: capped per client address
// and in all, and a TLS handshake left half-way stalls nobody else. Clients come from many loopback
// addresses (127.0.x.y) as different hosts would.
#include <gtest/gtest.h>
#include <sodium.h>

#include <csignal>
#include <memory>
#include <vector>

#include "tests/integration/raw_https_client.h"
#include "tests/integration/server_fixture.h"

namespace {

// A relay connection from `source` that says nothing; its descriptor, or -1.
int silent_connection(const std::string& source, int port) { return connect_from(source, port); }

// Signs `name` in from `source` and has a line to itself echoed: true when the relay serves it.
bool signs_in_from(LineSocket& s, const std::string& source, int port, const std::string& name, const std::string& token) {
    s.fd = connect_from(source, port);
    return s.fd >= 0 && s.send_line(name + "|" + token) && s.send_line("TO:" + name + "|" + sealed_like("hi")) &&
           s.read_line(5000) == "FROM:" + name + "|" + sealed_like("hi");
}

struct Held {
    std::vector<int> fds;
    ~Held() {
        for (int fd : fds) ::close(fd);
    }
};

TEST(RelayAdmission, ConnectionsNotSignedInAreCappedPerAddressAndInAll) {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_GE(sodium_init(), 0);
    TestServer server;
    server.extra_args = {"--relay-unsigned-per-address", "5", "--relay-unsigned-max", "8"};
    ASSERT_TRUE(server.start());
    const std::string ann = direct_account_token(server, "ann"), bob = direct_account_token(server, "bob");
    ASSERT_FALSE(ann.empty());
    Held held;
    for (int i = 0; i < 5; ++i) {
        held.fds.push_back(silent_connection("127.0.5.1", server.relay_port));
        ASSERT_GE(held.fds.back(), 0);
    }
    EXPECT_FALSE(closed_within(held.fds.front(), 300)) << "within the cap: kept";
    int sixth = silent_connection("127.0.5.1", server.relay_port);
    EXPECT_TRUE(closed_within(sixth, 3000)) << "a sixth from the same address is closed at once";
    ::close(sixth);

    LineSocket other;
    EXPECT_TRUE(signs_in_from(other, "127.0.5.2", server.relay_port, "ann", ann)) << "another address still gets in";

    // A held connection that signs in no longer counts: its address may open one more.
    LineSocket promoted;
    promoted.fd = held.fds.back();
    held.fds.pop_back();
    ASSERT_TRUE(promoted.send_line("bob|" + bob) && promoted.send_line("TO:bob|" + sealed_like("hi")));
    ASSERT_EQ(promoted.read_line(5000), "FROM:bob|" + sealed_like("hi"));
    held.fds.push_back(silent_connection("127.0.5.1", server.relay_port));
    EXPECT_FALSE(closed_within(held.fds.back(), 300));

    // Five from 127.0.5.1, three more from elsewhere: eight in all, and the ninth is closed, from anywhere.
    for (int i = 0; i < 3; ++i) held.fds.push_back(silent_connection("127.0.5." + std::to_string(10 + i), server.relay_port));
    for (int fd : held.fds) EXPECT_FALSE(closed_within(fd, 50));
    int ninth = silent_connection("127.0.5.20", server.relay_port);
    EXPECT_TRUE(closed_within(ninth, 3000)) << "past the cap in all";
    ::close(ninth);
}

// A TLS handshake that stops half-way (a ClientHello's first bytes, then silence) holds the relay thread
// for nothing: two users keep talking while a hundred of them hang.
TEST(RelayAdmission, StalledTlsHandshakesDoNotHoldUpOtherUsersLines) {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_GE(sodium_init(), 0);
    TestServer server;
    ASSERT_TRUE(server.start());
    const std::string ann = direct_account_token(server, "ann"), bob = direct_account_token(server, "bob");
    Held stalled;
    const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    for (int i = 0; i < 100; ++i) {
        int fd = connect_from(source_address(i), server.relay_tls_port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, half_hello.data(), half_hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half_hello.size()));
        stalled.fds.push_back(fd);
    }
    LineSocket a, b;
    ASSERT_TRUE(signs_in_from(a, "127.0.4.1", server.relay_port, "ann", ann));
    ASSERT_TRUE(signs_in_from(b, "127.0.4.2", server.relay_port, "bob", bob));
    for (int i = 0; i < 20; ++i) {
        const std::string body = sealed_like("line" + std::to_string(i));
        ASSERT_TRUE(a.send_line("TO:bob|" + body));
        ASSERT_EQ(b.read_line(2000), "FROM:ann|" + body) << i;
    }
    EXPECT_FALSE(closed_within(stalled.fds.front(), 50)) << "the stalled ones wait out their own deadline";
}

}  // namespace
