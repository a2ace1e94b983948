// tests/integration/block_peers_test.cpp — blocking a user, between two brindle-peer processes through the
// real server: nothing the blocked user sends (text, typing, key and file offers) reaches the blocker, the
// blocked sender is told no more than "not connected", the blocker looks offline in the sender's contacts,
// the block outlives a server restart, and unblocking restores the conversation.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <functional>
#include <memory>

#include "protocol/texts.h"
#include "relay_peer_process.h"
#include "store/texts.h"

namespace {

const std::string PASSWORD = "password123";

class Blocking : public ::testing::Test {
protected:
    TestServer server;

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(server.start());
    }

    std::unique_ptr<PeerProcess> start_peer(const std::string& name) {
        auto p = std::make_unique<PeerProcess>();
        EXPECT_TRUE(p->start(server, name, PASSWORD)) << name;
        return p;
    }

    static bool received(PeerProcess& p, const std::string& sender, const std::string& text, int timeout_ms = 10000) {
        return p.wait_for([&](const std::string& l) { return l.find("[" + sender + "]: " + text) != std::string::npos; },
                          timeout_ms) != "";
    }
    // Lines of `p` after position `from` that come from bob in any form.
    static std::vector<std::string> from_bob_since(PeerProcess& p, std::size_t from) {
        std::lock_guard<std::mutex> lock(p.mutex);
        std::vector<std::string> found;
        for (std::size_t i = from; i < p.lines.size(); ++i) {
            const std::string& l = p.lines[i];
            if (l.find("[bob]:") != std::string::npos || l.find("TYPING_SIGNAL:bob") != std::string::npos ||
                l.find("[FILE_OFFER] bob") != std::string::npos || l.find("Encrypted session established with bob") != std::string::npos ||
                l.find("bob started a new session") != std::string::npos)
                found.push_back(l);
        }
        return found;
    }
    static std::size_t line_count(PeerProcess& p) {
        std::lock_guard<std::mutex> lock(p.mutex);
        return p.lines.size();
    }
    // bob tries everything he can send to alice; true when bob was told alice is not connected.
    static bool bob_tries_everything(PeerProcess& bob, const std::string& tag) {
        const std::size_t before = line_count(bob);
        for (int i = 0; i < 3; ++i) bob.send("/typing alice");
        bob.send("/to alice " + tag);
        bob.send("/file alice offered.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::lock_guard<std::mutex> lock(bob.mutex);
        for (std::size_t i = before; i < bob.lines.size(); ++i)
            if (bob.lines[i] == texts::store::system_line(texts::protocol::not_connected("alice"))) return true;
        return false;
    }
    std::string contacts_status_seen_by_bob() {
        const std::string token = login(server, "bob", PASSWORD);
        HttpAnswer answer = https_request(server, "/private/get_contacts.php", "", &token);
        auto body = answer.json();
        if (!body.is_object() || !body["contacts"].is_array()) return "?";
        for (const auto& c : body["contacts"])
            if (c["username"] == "alice") return c["status"].get<std::string>();
        return "none";
    }
};

TEST_F(Blocking, NothingFromTheBlockedUserReachesTheBlockerAcrossARestartUntilUnblocked) {
    auto alice = start_peer("alice"), bob = start_peer("bob");
    {
        std::ofstream(bob->folder + "/offered.txt") << "a file alice must never be offered\n";
    }
    ASSERT_TRUE(peer_reaches(*bob, "bob", *alice, "alice"));
    bob->send("/to alice first words");
    ASSERT_TRUE(received(*alice, "bob", "first words")) << alice->output();
    const std::string bob_token = login(server, "bob", PASSWORD);
    ASSERT_EQ(https_request(server, "/private/add_contact.php", R"({"contact_username":"alice"})", &bob_token).status, 200);
    EXPECT_EQ(contacts_status_seen_by_bob(), "ONLINE");

    alice->send("/block bob");
    ASSERT_NE(alice->wait_for_line("[BLOCK] bob ok"), "") << alice->output();
    const std::string alice_token = login(server, "alice", PASSWORD);
    EXPECT_EQ(https_request(server, "/private/get_blocks.php", "", &alice_token).json()["blocked"],
              nlohmann::json::array({"bob"}));
    std::size_t mark = line_count(*alice);
    EXPECT_TRUE(bob_tries_everything(*bob, "meanwhile")) << bob->output();
    EXPECT_EQ(from_bob_since(*alice, mark), std::vector<std::string>{}) << alice->output();
    EXPECT_EQ(contacts_status_seen_by_bob(), "OFFLINE");
    // bob learns no more than that: nothing in his output names the block.
    EXPECT_FALSE(bob->has_substring("block")) << bob->output();

    // The server restarts on the same data: the block is still there.
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.start(true));
    alice->send("/connect");
    bob->send("/connect");
    ASSERT_TRUE(peer_reaches(*alice, "alice", *bob, "bob"));  // alice may still reach bob; only bob is blocked
    mark = line_count(*alice);
    EXPECT_TRUE(bob_tries_everything(*bob, "after the restart")) << bob->output();
    EXPECT_EQ(from_bob_since(*alice, mark), std::vector<std::string>{}) << alice->output();

    alice->send("/unblock bob");
    ASSERT_NE(alice->wait_for_line("[UNBLOCK] bob ok"), "") << alice->output();
    EXPECT_EQ(contacts_status_seen_by_bob(), "ONLINE");
    bob->send("/to alice welcome back");
    EXPECT_TRUE(received(*alice, "bob", "welcome back", 15000)) << alice->output() << "----\n" << bob->output();
    EXPECT_FALSE(alice->has_substring("meanwhile") || alice->has_substring("after the restart"));
}

// The blocked account is deleted (by the operator, or by its owner on the web) and the same name signs up
// again: the block is on the name, so the new account gets no further than the old one.
TEST_F(Blocking, ABlockHoldsAgainstTheSameNameSigningUpAgainAfterADeletion) {
    struct Case {
        const char* how;
        std::function<bool(TestServer&)> delete_bob;
        std::string blocked_as, unblocked_as;  // in other cases each time, so each answer is a new line
    };
    const Case cases[] = {
        {"operator", [](TestServer& s) {
             return run_server_binary({"admin", "--data", s.data_dir, "delete-user", "bob"}).status == 0;
         }, "BOB", "bob"},
        {"web", [](TestServer& s) {
             return delete_account_as_owner(s, "bob", PASSWORD) == 200;
         }, "bOB", "boB"},
    };
    auto alice = start_peer("alice");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        auto bob = start_peer("bob");
        ASSERT_NE(bob->wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")), "") << bob->output();
        ASSERT_TRUE(peer_reaches(*bob, "bob", *alice, "alice"));
        alice->send("/block " + c.blocked_as);
        ASSERT_NE(alice->wait_for_line("[BLOCK] " + c.blocked_as + " ok"), "") << alice->output();
        ASSERT_TRUE(c.delete_bob(server));
        bob.reset();
        // The same name, in another case, comes back as a new account.
        bob = start_peer("Bob");
        ASSERT_NE(bob->wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")), "") << bob->output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::size_t mark = line_count(*alice);
        bool told_not_connected = false;
        for (int i = 0; i < 3 && !told_not_connected; ++i) told_not_connected = bob_tries_everything(*bob, "returned");
        EXPECT_TRUE(told_not_connected) << bob->output();
        std::vector<std::string> reached;
        {
            std::lock_guard<std::mutex> lock(alice->mutex);
            for (std::size_t i = mark; i < alice->lines.size(); ++i)
                if (alice->lines[i].find("returned") != std::string::npos ||
                    alice->lines[i].find("TYPING_SIGNAL:Bob") != std::string::npos)
                    reached.push_back(alice->lines[i]);
        }
        EXPECT_EQ(reached, std::vector<std::string>{}) << alice->output();
        const std::string alice_token = login(server, "alice", PASSWORD);
        EXPECT_EQ(https_request(server, "/private/get_blocks.php", "", &alice_token).json()["blocked"].size(), 1u);
        // Ready for the next case: the new account goes, and so does the block.
        alice->send("/unblock " + c.unblocked_as);
        ASSERT_NE(alice->wait_for_line("[UNBLOCK] " + c.unblocked_as + " ok"), "") << alice->output();
        ASSERT_EQ(delete_account_as_owner(server, "Bob", PASSWORD), 200);
    }
}

TEST_F(Blocking, TheServiceChecksWhoAsksAndWhatIsNamed) {
    ASSERT_EQ(signup(server, "alice", PASSWORD).status, 200);
    ASSERT_EQ(signup(server, "bob", PASSWORD).status, 200);
    const std::string alice = login(server, "alice", PASSWORD);
    const std::string bad = "not-a-token";
    struct Case {
        const char* what;
        std::string path, body;
        const std::string* token;
        int status;
    };
    const Case cases[] = {
        {"no token", "/private/block_user.php", R"({"username":"bob"})", nullptr, 401},
        {"forged token", "/private/block_user.php", R"({"username":"bob"})", &bad, 401},
        {"list without token", "/private/get_blocks.php", "", nullptr, 401},
        {"unknown user", "/private/block_user.php", R"({"username":"nobody"})", &alice, 404},
        {"oneself", "/private/block_user.php", R"({"username":"alice"})", &alice, 400},
        {"no name", "/private/block_user.php", R"({"user":"bob"})", &alice, 400},
        {"unblock of someone not blocked", "/private/unblock_user.php", R"({"username":"bob"})", &alice, 404},
        {"block", "/private/block_user.php", R"({"username":"BOB"})", &alice, 200},
        {"block again", "/private/block_user.php", R"({"username":"bob"})", &alice, 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(https_request(server, c.path, c.body, c.token).status, c.status) << c.what;
    // Named in another case, the account's own spelling is kept.
    EXPECT_EQ(https_request(server, "/private/get_blocks.php", "", &alice).json()["blocked"], nlohmann::json::array({"bob"}));
    // The block outlives bob's account, and can still be lifted by the name.
    ASSERT_EQ(delete_account_as_owner(server, "bob", "password123"), 200);
    EXPECT_EQ(https_request(server, "/private/get_blocks.php", "", &alice).json()["blocked"], nlohmann::json::array({"bob"}));
    EXPECT_EQ(https_request(server, "/private/unblock_user.php", R"({"username":"nobody"})", &alice).status, 404);
    EXPECT_EQ(https_request(server, "/private/unblock_user.php", R"({"username":"BOB"})", &alice).status, 200);
    EXPECT_EQ(https_request(server, "/private/get_blocks.php", "", &alice).json()["blocked"], nlohmann::json::array());
}

}  // namespace
