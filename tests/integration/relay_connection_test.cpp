// tests/integration/relay_connection_test.cpp — the relay client in this process against the real relay,
// with bob played by brindle-peer: the relay dying mid-session, while idle and while the receive thread is busy.
#include <gtest/gtest.h>

#include "relay/texts.h"
#include "relay_client_harness.h"
#include "relay_peer_process.h"
#include "store/texts.h"

namespace {

class RelayConnection : public ::testing::Test {
protected:
    TestServer server;
    PeerProcess bob;
    std::unique_ptr<ClientHarness> alice;

    void SetUp() override {
        ASSERT_TRUE(server.start());
        ASSERT_EQ(signup(server, "alice", "password123").status, 200);
        std::string token = login(server, "alice", "password123");
        ASSERT_FALSE(token.empty());
        ASSERT_TRUE(bob.start(server, "bob"));
        ASSERT_NE(bob.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")), "") << bob.output();

        alice = std::make_unique<ClientHarness>(server.sign_pub_key_file);
        alice->connect(server.relay_port, "alice", token);
        ASSERT_EQ(alice->connected_calls(), std::vector<bool>{true}) << alice->dump();
        {
            MutexLock lock(chat_mutex);
            active_chat_peer = "bob";
        }
        bool reached = false;
        for (int i = 0; i < 50 && !reached; ++i) {
            send_typing_signal();
            reached = bob.wait_for_line(texts::store::typing_marker("alice"), 200) != "";
        }
        ASSERT_TRUE(reached) << bob.output();
        send_message_to_peer("hello", "bob");  // the key offer
        ASSERT_TRUE(alice->wait_for_line(texts::relay::session_established("bob"))) << alice->dump();
    }
    void TearDown() override { alice.reset(); }
};

TEST_F(RelayConnection, RelayKilledWhileTheReceiveThreadIsBusyGivesThreeAttempts) {
    // Hold the receive thread inside its callback, as a running upload would, so it cannot see the end.
    {
        std::lock_guard<std::mutex> lock(alice->state->mutex);
        alice->state->hold_on = texts::store::typing_marker("bob");
    }
    bob.send("/typing alice");
    ASSERT_TRUE(alice->wait_until([&] { return alice->state->holding; })) << alice->dump();
    server.kill9();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const std::string failed = texts::relay::DELIVERY_FAILED;
    testing::internal::CaptureStderr();
    // The first write after the relay died may still be accepted by the kernel; the reset it draws fails the
    // next. Lines are written by the connection's writer thread, so its attempts are waited for.
    for (int i = 0; i < 3 && alice->count(failed) == 0; ++i) {
        send_message_to_peer("anyone there?", "bob");
        eventually([&] { return alice->count(failed) != 0; }, 2000);
    }
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(alice->count(failed), 1) << alice->dump();
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_NE(errors.find("[CLIENT] Send attempt " + std::to_string(attempt) + " failed: "), std::string::npos)
            << errors;
    EXPECT_EQ(errors.find("[CLIENT] Send attempt 4"), std::string::npos);
    EXPECT_TRUE(shutdown_requested);

    // the session has ended: the next text waits for a new connection, and says so
    send_message_to_peer("and now?", "bob");
    EXPECT_EQ(alice->count(texts::relay::waits_until_connected("bob")), 1);

    alice->release();  // the loop finds the session ended and releases the socket
    EXPECT_TRUE(eventually([] {
        MutexLock lock(g_socket_mutex);
        return !g_client_socket;
    }));
}

TEST_F(RelayConnection, RelayKilledWhileIdleEndsThroughTheErrorPath) {
    testing::internal::CaptureStderr();
    server.kill9();
    ASSERT_TRUE(alice->wait_for_line(texts::relay::DISCONNECTED_FROM_RELAY)) << alice->dump();
    ASSERT_TRUE(alice->wait_until([&] { return alice->state->connected_calls.size() == 2; }));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("[CLIENT RECEIVE ERROR] ", 0), 0u) << errors;
    EXPECT_EQ(alice->connected_calls(), (std::vector<bool>{true, false}));
    send_message_to_peer("hello?", "bob");
    EXPECT_EQ(alice->count(texts::relay::waits_until_connected("bob")), 1) << alice->dump();
    EXPECT_TRUE(is_encryption_ready("bob"));  // the key tables outlive the connection
}

TEST_F(RelayConnection, CloseAndReconnectKeepsTheKeyPairAndTheSession) {
    close_client_connection();  // the receive thread ends quietly or through its error path, as it happens to be
    {
        MutexLock lock(g_socket_mutex);
        EXPECT_FALSE(g_client_socket);
        EXPECT_FALSE(g_io_context);
    }
    std::string token = login(server, "alice", "password123");
    alice->connect(server.relay_port, "alice", token);
    EXPECT_FALSE(shutdown_requested);
    // bob still holds alice's key and alice bob's: the next message goes sealed at once
    bool delivered = false;
    for (int i = 0; i < 20 && !delivered; ++i) {
        send_message_to_peer("back again", "bob");
        delivered = bob.wait_for([](const std::string& l) { return l.find("[alice]: back again") != std::string::npos; },
                                 300) != "";
    }
    EXPECT_TRUE(delivered) << bob.output() << "---\n" << alice->dump();
}

}  // namespace
