// tests/integration/web_hostile_clients_test.cpp — the web service against slow, idle and oversized
// clients: held connections from many loopback addresses must not keep a normal user out, bodies over
// the limit are refused from their declared length, and SIGTERM ends the server whatever clients do.
// Figures are printed; the tests assert only that the normal requests were answered.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "tests/integration/raw_https_client.h"
#include "tests/integration/server_fixture.h"

using nlohmann::json;

namespace {

const std::string PASSWORD = "correct horse";

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        raise_descriptor_limit();
        std::signal(SIGPIPE, SIG_IGN);  // writes to connections the server cut off must not end the test
        ASSERT_TRUE(server.start()) << "brindlewhisper-server did not start";
        ASSERT_EQ(signup(server, "steady_user", PASSWORD).status, 200);
    }
    TestServer server;
};

TEST_F(HostileClients, HeldConnectionsFromManyAddressesDoNotKeepAUserOut) {
    // 1,000 connections from 250 addresses: 600 silent TCP, 300 trickling a TLS hello one byte a
    // second, 100 inside TLS trickling request headers one byte a second.
    const int silent = 600, trickling_tcp = 300, trickling_tls = 100;
    auto ctx = client_context();
    std::vector<int> held;
    std::vector<std::unique_ptr<TlsClient>> tls;
    for (int i = 0; i < silent + trickling_tcp; ++i) {
        int fd = connect_from(source_address(i), server.https_port);
        if (fd >= 0) held.push_back(fd);
    }
    for (int i = 0; i < trickling_tls; ++i) {
        auto c = std::make_unique<TlsClient>();
        if (c->open(ctx.get(), source_address(silent + trickling_tcp + i), server.https_port)) tls.push_back(std::move(c));
    }
    std::printf("held: %zu TCP (%d silent, %d trickling), %zu TLS trickling headers, from 250 addresses\n",
                held.size(), silent, trickling_tcp, tls.size());
    const std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    const std::string headers = "POST /private/login.php HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    std::atomic<bool> trickle{true};
    std::thread trickler([&] {
        for (size_t k = 0; trickle; ++k) {
            for (size_t i = silent; i < held.size(); ++i) ::send(held[i], &hello[k % hello.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (auto& c : tls) c->send(std::string(1, k == 0 ? 'P' : headers[k % headers.size()]));
            for (int s = 0; s < 10 && trickle; ++s) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // A normal user logs in and fetches contacts three times while the connections are held.
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(round == 0 ? 1 : 5));
        auto start = Clock::now();
        std::string token = login(server, "steady_user", PASSWORD);
        double login_ms = ms_since(start);
        start = Clock::now();
        auto contacts = https_request(server, "/private/get_contacts.php", "", &token);
        double contacts_ms = ms_since(start);
        std::printf("round %d: fresh log-in %.0f ms, contacts fetch %.0f ms\n", round + 1, login_ms, contacts_ms);
        EXPECT_FALSE(token.empty()) << "log-in not answered while connections are held (round " << round + 1 << ")";
        EXPECT_EQ(contacts.status, 200) << "contacts not answered (round " << round + 1 << ")";
    }

    // Trickling clients are cut off by the whole-request deadline, however steadily they send.
    int cut = 0;
    for (size_t i = silent; i < held.size(); ++i) cut += closed_within(held[i], 10);
    std::printf("after 11 s of trickling: %d of %zu TCP tricklers closed by the server\n", cut, held.size() - silent);

    auto stop_start = Clock::now();
    int status = server.stop();
    std::printf("SIGTERM with %zu connections held: exited %d after %.0f ms\n", held.size() + tls.size(), status,
                ms_since(stop_start));
    EXPECT_EQ(status, 0) << "the server must end on SIGTERM by itself (not be killed)";
    trickle = false;
    trickler.join();
    for (int fd : held) ::close(fd);
}

TEST_F(HostileClients, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
    auto ctx = client_context();
    struct Case { const char* what; std::string head; std::string body; };
    const Case cases[] = {
        // The declared length alone earns the refusal: no body is ever sent.
        {"100 MiB declared", "Content-Length: 104857600\r\n", ""},
        {"64 KiB + 1 declared", "Content-Length: 65537\r\n", ""},
        // An endless chunked body is refused once it passes the limit.
        {"endless chunks", "Transfer-Encoding: chunked\r\n", "endless"},
    };
    for (const auto& c : cases) {
        TlsClient client;
        ASSERT_TRUE(client.open(ctx.get(), "127.0.0.1", server.https_port)) << c.what;
        auto start = Clock::now();
        client.send("POST /private/login.php HTTP/1.1\r\nHost: localhost\r\n" + c.head + "\r\n");
        std::string answer;
        if (c.body == "endless") {
            std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
            for (int i = 0; i < 64 && client.send(chunk); ++i) {}
        }
        answer = client.receive(5000);
        std::printf("%s: answered in %.0f ms: %s\n", c.what, ms_since(start), answer.substr(0, answer.find('\r')).c_str());
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << c.what << ": " << answer;
        EXPECT_NE(answer.find("\"error\""), std::string::npos) << c.what << ": " << answer;
    }
    EXPECT_FALSE(login(server, "steady_user", PASSWORD).empty());
}

TEST_F(HostileClients, ConnectionsPerAddressAreCapped) {
    // One address opens far more connections than a browser or a client ever would; the surplus is
    // closed at once, while another address is served as usual.
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        int fd = connect_from("127.0.9.9", server.https_port);
        if (fd >= 0) fds.push_back(fd);
    }
    int refused = 0;
    for (int fd : fds) refused += closed_within(fd, 20);
    std::printf("200 connections from one address: %d closed at once\n", refused);
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 200);
    EXPECT_FALSE(login(server, "steady_user", PASSWORD).empty());
    for (int fd : fds) ::close(fd);
}

}  // namespace
