// tests/integration/relay_tls_test.cpp — the relay link over TLS, from the real client code to the real
// server: a trusted certificate carries every line both ways; a certificate the client does not trust is
// refused with a clear notice and the client never tries plain TCP instead; the plain port still serves
// older clients, and the operator can close it.
#include <gtest/gtest.h>
#include <sodium.h>

#include "relay/texts.h"
#include "store/texts.h"
#include "tests/integration/relay_client_harness.h"
#include "tests/integration/relay_peer_process.h"
#include "tests/integration/server_fixture.h"
#include "tests/integration/web_tls_fixture.h"

namespace {

class RelayTls : public ::testing::Test {
protected:
    TestServer server;
    std::string alice_token, probe_token;

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(server.start());
        alice_token = direct_account_token(server, "alice");
        probe_token = direct_account_token(server, "probe");
    }

    RelayLink trusted_link() const { return RelayLink{true, server.ca_file, "localhost"}; }

    // A plain-port user that proves whether `name` is signed in at the relay.
    bool relay_knows(const std::string& name) {
        LineSocket probe;
        if (!probe.sign_in(server.relay_port, "probe", probe_token)) return false;
        probe.send_line("TO:" + name + "|/typing");
        probe.send_line("TO:" + name + "|" + sealed_like("anyone"));
        return probe.read_line(1000).rfind("SYSTEM: " + name + " is not connected.", 0) != 0;
    }
};

TEST_F(RelayTls, TheClientTalksThroughTheTlsPortBothWays) {
    LineSocket bob;  // an older client on the plain port
    ASSERT_TRUE(bob.sign_in(server.relay_port, "bob", direct_account_token(server, "bob")));
    ClientHarness alice(server.sign_pub_key_file);
    alice.connect(server.relay_tls_port, trusted_link(), "alice", alice_token);
    ASSERT_EQ(alice.connected_calls(), std::vector<bool>{true}) << alice.dump();

    // Out through the client's writer thread, in through its receive thread, while both run.
    ASSERT_TRUE(write_relay_line("TO:bob|" + sealed_like("overtls") + "\n"));
    EXPECT_EQ(bob.read_line(), "FROM:alice|" + sealed_like("overtls"));
    bob.send_line("TO:alice|/typing");
    EXPECT_TRUE(alice.wait_for_line(texts::store::typing_marker("bob"))) << alice.dump();
    // A burst larger than a TLS record and the socket buffers, both ways at once.
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += "TO:alice|" + sealed_like(std::to_string(i) + std::string(300, 'b')) + "\n";
    std::thread flood([&] { bob.send_raw(burst); });
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(write_relay_line("TO:bob|" + sealed_like(std::to_string(i) + "A") + "\n"));
    int got = 0;
    for (std::string line; got < 2000 && !(line = bob.read_line(5000)).empty();) {
        if (line.rfind("FROM:alice|", 0) != 0) continue;  // alice's client answering the flood with its key
        if (line != "FROM:alice|" + sealed_like(std::to_string(got) + "A")) break;
        ++got;
    }
    flood.join();
    EXPECT_EQ(got, 2000);
    EXPECT_TRUE(relay_knows("alice"));
}

TEST_F(RelayTls, AnUntrustedCertificateIsRefusedAndPlainTcpIsNeverTried) {
    std::string other_authority = web_test::scratch_folder("relay-tls-other-ca");
    web_test::make_test_pki(other_authority);
    struct Case {
        const char* why;
        RelayLink link;
    };
    const Case cases[] = {
        {"signed by an authority the client does not trust", RelayLink{true, other_authority + "/ca.crt", "localhost"}},
        {"for another name than the one required", RelayLink{true, server.ca_file, "relay.example.org"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ClientHarness alice(server.sign_pub_key_file);
        alice.connect(server.relay_tls_port, c.link, "alice", alice_token);
        EXPECT_EQ(alice.connected_calls(), std::vector<bool>{false});
        EXPECT_TRUE(alice.wait_for_line(texts::relay::FAILED_TO_CONNECT, 1000)) << alice.dump();
        std::string dump = alice.dump();
        // The verifier's own reason follows inside the brackets.
        const std::string refused = texts::relay::relay_tls_failed(texts::relay::tls_certificate_refused(""));
        EXPECT_NE(dump.find(refused.substr(0, refused.size() - 2)), std::string::npos) << dump;
        EXPECT_FALSE(relay_knows("alice")) << "the hello (and its token) must never have been sent";
    }
    std::filesystem::remove_all(other_authority);
}

TEST_F(RelayTls, ARelayThatVanishesMidWriteEndsTheSessionNotTheProgram) {
    LineSocket bob;
    ASSERT_TRUE(bob.sign_in(server.relay_port, "bob", direct_account_token(server, "bob")));
    ClientHarness alice(server.sign_pub_key_file);
    alice.state->hold_on = texts::store::typing_marker("bob");  // keeps alice's receive thread busy: only the writer acts
    alice.connect(server.relay_tls_port, trusted_link(), "alice", alice_token);
    ASSERT_EQ(alice.connected_calls(), std::vector<bool>{true}) << alice.dump();
    bob.send_line("TO:alice|/typing");
    ASSERT_TRUE(alice.wait_until([&] { return alice.state->holding; }));
    server.kill9();
    // Writes into a connection the other side has gone from (the first is answered with a reset): the
    // program, this test, must not be ended by SIGPIPE.
    for (int i = 0; i < 10; ++i) {
        write_relay_line("TO:bob|" + sealed_like(std::to_string(i)) + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    alice.release();
    EXPECT_TRUE(alice.wait_for_line(texts::relay::DISCONNECTED_FROM_RELAY)) << alice.dump();
}

// Real processes: a client of this version (TLS) and one from before it (plain TCP) talk to each other.
TEST_F(RelayTls, AnOlderPlainClientAndATlsClientConverse) {
    PeerProcess carol, dan;
    ASSERT_TRUE(carol.start(server, "carol"));
    dan.extra_args = {"--relay-plain", "1"};
    ASSERT_TRUE(dan.start(server, "dan"));
    EXPECT_NE(carol.wait_for_line(texts::relay::connecting_to("127.0.0.1", server.relay_tls_port, true, "carol")), "")
        << carol.output();
    EXPECT_NE(dan.wait_for_line(texts::relay::connecting_to("127.0.0.1", server.relay_port, false, "dan")), "")
        << dan.output();
    // Both are signed in once a typing notice from dan reaches carol.
    bool reached = false;
    for (int i = 0; i < 50 && !reached; ++i) {
        dan.send("/typing carol");
        reached = carol.wait_for_line(texts::store::typing_marker("dan"), 200) != "";
    }
    ASSERT_TRUE(reached) << carol.output() << dan.output();
    // The first text waits for the key exchange, which the relay signs across the two ports.
    carol.send("/to dan hello over tls");
    EXPECT_NE(dan.wait_for([](const std::string& l) { return l.find("[carol]: hello over tls") != std::string::npos; }), "")
        << dan.output();
    dan.send("/to carol hello over plain tcp");
    EXPECT_NE(carol.wait_for([](const std::string& l) { return l.find("[dan]: hello over plain tcp") != std::string::npos; }),
              "")
        << carol.output();
}

TEST(RelayTlsOperator, ThePlainPortCanBeTurnedOff) {
    // A port that was free a moment ago, asked for explicitly, so the test can see that nobody listens on it.
    int plain_port = 0;
    {
        LineSocket any;
        any.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(any.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(any.fd, reinterpret_cast<sockaddr*>(&addr), &len);
        plain_port = ntohs(addr.sin_port);
    }
    TestServer server;
    server.extra_args = {"--relay-port", std::to_string(plain_port), "--relay-plain", "no"};
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.relay_port, 0) << "no plain listener is announced";
    LineSocket old_client;
    EXPECT_FALSE(old_client.connect_to(plain_port)) << "nobody listens on the plain port";
    PeerProcess alice;
    ASSERT_TRUE(alice.start(server, "alice"));
    EXPECT_NE(alice.wait_for_prefix(texts::relay::connecting_to("127.0.0.1", server.relay_tls_port, true, "alice")), "")
        << alice.output();
    alice.send("/typing alice");  // routed back to its sender: the link carries lines both ways
    EXPECT_NE(alice.wait_for_line(texts::store::typing_marker("alice")), "") << alice.output();
}

}  // namespace
