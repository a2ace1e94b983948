// tests/integration/reach_and_revoke_test.cpp — two promises of the account to its user, through the real
// server with brindle-peer processes and raw relay clients:
//  - every name the sign-up accepts can be reached: users named in Latin with accents, Cyrillic and Greek
//    get texts and key offers, whichever case the sender writes their name in;
//  - a password change cuts off a stolen token: the relay connection made with it closes, and the old
//    token is refused at the relay's hello and by the web service, while the token the change answers with
//    works.
#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>

#include "protocol/texts.h"
#include "relay_peer_process.h"
#include "store/texts.h"

namespace {

const std::string PASSWORD = "password123";

class ReachAndRevoke : public ::testing::Test {
protected:
    TestServer server;

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(server.start());
    }

    std::unique_ptr<PeerProcess> start_peer(const std::string& name, const std::string& password = PASSWORD) {
        auto p = std::make_unique<PeerProcess>();
        EXPECT_TRUE(p->start(server, name, password)) << name;
        return p;
    }
};

TEST_F(ReachAndRevoke, EveryNameTheSignUpAcceptsReceivesTextsAndKeysInAnyCase) {
    struct Case {
        const char* name;       // as the user signed up
        const char* addressed;  // as another sender writes it
    };
    // The Greek one ends in a capital sigma, whose lower case at the end of a word is "ς" and elsewhere "σ":
    // only full case folding makes the two spellings one name.
    const Case cases[] = {
        {"Élodie", "éLODIE"},
        {"Дмитрий", "ДМИТРИЙ"},
        {"ΣΩΚΡΆΤΗΣ", "Σωκράτης"},
    };
    auto bob = start_peer("bob");
    ASSERT_EQ(signup(server, "carl", PASSWORD).status, 200);
    const std::string carl_token = login(server, "carl", PASSWORD);
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(pk, sk);
    char key_text[64];
    sodium_bin2base64(key_text, sizeof key_text, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // As a user writes to her in the client: the key offer, then the sealed text.
            auto user = start_peer(c.name);
            ASSERT_NE(user->wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")), "") << user->output();
            EXPECT_TRUE(peer_reaches(*bob, "bob", *user, c.name)) << bob->output();
            bob->send(std::string("/to ") + c.name + " hello " + c.name);
            EXPECT_NE(user->wait_for([&](const std::string& l) {
                          return l.find(std::string("[bob]: hello ") + c.name) != std::string::npos;
                      }, 15000), "")
                << user->output() << "----\n" << bob->output();
            EXPECT_FALSE(bob->has_line(texts::store::system_line(texts::protocol::not_connected(c.name)))) << bob->output();
        }
        // Written in another case, on the relay itself: her key offer, texts and typing reach her, and the
        // sender learns the account's spelling.
        LineSocket user, carl;
        ASSERT_TRUE(user.sign_in(server.relay_port, c.name, login(server, c.name, PASSWORD)));
        ASSERT_TRUE(carl.sign_in(server.relay_port, "carl", carl_token));
        ASSERT_TRUE(user.send_line(std::string("TO:") + c.name + "|" + sealed_like("ready")));
        ASSERT_EQ(user.read_line(), std::string("FROM:") + c.name + "|" + sealed_like("ready"));
        carl.send_line(std::string("TO:") + c.addressed + "|KEYEX:" + key_text);
        EXPECT_EQ(user.read_line().rfind("KEYEX_SIG:", 0), 0u);
        carl.send_line(std::string("TO:") + c.addressed + "|" + sealed_like("sealed"));
        EXPECT_EQ(user.read_line(), "FROM:carl|" + sealed_like("sealed"));
        carl.send_line(std::string("TO:") + c.addressed + "|/typing");
        EXPECT_EQ(user.read_line(), "FROM:carl|/typing");
        EXPECT_EQ(carl.read_line(), std::string("KEYEX_NAME:") + c.addressed + "|" + c.name);
        EXPECT_EQ(carl.read_line(300), "") << "no \"not connected\" notice";
    }
}

TEST_F(ReachAndRevoke, APasswordChangeCutsOffAStolenTokenEverywhere) {
    ASSERT_EQ(signup(server, "alice", PASSWORD).status, 200);
    const std::string stolen = login(server, "alice", PASSWORD);
    ASSERT_FALSE(stolen.empty());
    auto bob = start_peer("bob");
    ASSERT_NE(bob->wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")), "") << bob->output();

    // The thief signs in as alice with her token and hears what is sent to her.
    LineSocket thief;
    ASSERT_TRUE(thief.sign_in(server.relay_port, "alice", stolen));
    auto thief_hears_bob = [&] {
        for (int i = 0; i < 10; ++i) {
            bob->send("/typing alice");
            bool eof = false;
            for (std::string line = thief.read_line(300, &eof); !line.empty(); line = thief.read_line(300, &eof))
                if (line == "FROM:bob|/typing") return true;
            if (eof) return false;
        }
        return false;
    };
    ASSERT_TRUE(thief_hears_bob());

    HttpAnswer changed = https_request(
        server, "/private/change_password.php",
        nlohmann::json{{"username", "alice"}, {"current_password", PASSWORD}, {"new_password", "a new password"}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_TRUE(thief.closed_by_peer(5000)) << "the stolen token's connection stayed up";
    EXPECT_FALSE(thief_hears_bob());

    // The old token is refused everywhere; the one the change answered with works for relay and web alike.
    LineSocket again;
    ASSERT_TRUE(again.sign_in(server.relay_port, "alice", stolen));
    EXPECT_EQ(again.read_line(), std::string(texts::protocol::NOTICE_PREFIX) + texts::protocol::AUTHENTICATION_FAILED);
    EXPECT_TRUE(again.closed_by_peer());
    EXPECT_EQ(https_request(server, "/private/get_contacts.php", "", &stolen).status, 401);
    EXPECT_EQ(https_request(server, "/private/chatroom_fetch.php?room=general", "", &stolen).status, 401);

    auto answer = changed.json();
    ASSERT_TRUE(answer.is_object() && answer.contains("token") && answer["token"].is_string()) << changed.body;
    const std::string fresh = answer["token"].get<std::string>();
    EXPECT_EQ(https_request(server, "/private/get_contacts.php", "", &fresh).status, 200);
    LineSocket owner;
    ASSERT_TRUE(owner.sign_in(server.relay_port, "alice", fresh));
    ASSERT_TRUE(owner.send_line("TO:alice|" + sealed_like("back")));
    EXPECT_EQ(owner.read_line(), "FROM:alice|" + sealed_like("back"));
    // A wrong current password changes nothing and cuts nobody off.
    HttpAnswer refused = https_request(
        server, "/private/change_password.php",
        nlohmann::json{{"username", "alice"}, {"current_password", PASSWORD}, {"new_password", "third password"}}.dump());
    EXPECT_EQ(refused.status, 401);
    EXPECT_FALSE(owner.closed_by_peer(1000));
    EXPECT_EQ(https_request(server, "/private/get_contacts.php", "", &fresh).status, 200);
}

}  // namespace
