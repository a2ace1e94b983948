// tests/integration/relay_session_test.cpp — two brindle-peer users on the real relay: the key offer of a
// first message (which then follows), the established session, sealed chat, typing notices and the sealed
// "/disconnect".
#include <gtest/gtest.h>

#include <regex>

#include "protocol/texts.h"
#include "relay/texts.h"
#include "relay_peer_process.h"
#include "store/texts.h"

namespace {

class RelaySession : public ::testing::Test {
protected:
    TestServer server;
    PeerProcess alice, bob;

    void SetUp() override {
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(alice.start(server, "alice"));
        ASSERT_TRUE(bob.start(server, "bob"));
        ASSERT_NE(alice.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")), "") << alice.output();
        ASSERT_NE(bob.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")), "") << bob.output();
        // The relay may see one hello before the other: type until bob's indicator lights.
        bool reached = false;
        for (int i = 0; i < 50 && !reached; ++i) {
            alice.send("/typing bob");
            reached = bob.wait_for_line(texts::store::typing_marker("alice"), 200) != "";
        }
        ASSERT_TRUE(reached) << bob.output();
    }

    void establish() {
        alice.send("/to bob hello");
        ASSERT_NE(alice.wait_for_line(texts::relay::sent_public_key("bob")), "")
            << alice.output();
        ASSERT_NE(bob.wait_for_line(texts::relay::session_established("alice")), "") << bob.output();
        ASSERT_NE(alice.wait_for_line(texts::relay::session_established("bob")), "") << alice.output();
    }
};

bool is_chat_from(const std::string& line, const std::string& filed_prefix, const std::string& sender,
                  const std::string& text) {
    static const std::regex time_part(R"(\[\d\d:\d\d:\d\d\] )");
    if (line.rfind(filed_prefix, 0) != 0) return false;
    std::string rest = line.substr(filed_prefix.size());
    return rest.size() > 11 && std::regex_match(rest.substr(0, 11), time_part) &&
           rest.substr(11) == "[" + sender + "]: " + text;
}

TEST_F(RelaySession, FirstMessageOffersTheKeyAndFollowsSealedWithTheSecond) {
    establish();
    // filed into alice's conversation in words, not as an internal token
    EXPECT_NE(bob.wait_for_line(std::string("alice: ") + texts::relay::session_established("alice")), "");
    // the first text waited for the session and then went, sealed
    EXPECT_NE(bob.wait_for([&](const std::string& l) { return is_chat_from(l, "alice: ", "alice", "hello"); }), "")
        << bob.output();

    alice.send("/to bob second message | with :: separators");
    std::string text = "second message | with :: separators";
    EXPECT_NE(bob.wait_for([&](const std::string& l) { return is_chat_from(l, "", "alice", text); }), "")
        << bob.output();
    EXPECT_NE(bob.wait_for([&](const std::string& l) { return is_chat_from(l, "alice: ", "alice", text); }), "");

    bob.send("/to alice hi back");  // bob's side is established too: sealed at once
    EXPECT_NE(alice.wait_for([&](const std::string& l) { return is_chat_from(l, "bob: ", "bob", "hi back"); }), "")
        << alice.output();
    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(bob.quit(), 0);
}

// "/disconnect" ends the conversation's session on both sides, not alice's relay link: the next text either
// way offers the key again, a new session comes up, and both texts arrive.
TEST_F(RelaySession, SealedDisconnectEndsTheSessionOnBothSidesAndTheNextMessagesSetUpANewOne) {
    establish();
    // Each side proves its identity over the new session; a proof still on its way when the goodbye goes would
    // open under the old key and make that session usable again, which is not what this test is about.
    const auto pinned = [](const std::string& peer) {
        return [peer](const std::string& l) { return l.find(texts::relay::identity_pinned(peer)) != std::string::npos; };
    };
    ASSERT_NE(bob.wait_for(pinned("alice")), "") << bob.output();
    ASSERT_NE(alice.wait_for(pinned("bob")), "") << alice.output();
    alice.send("/bye bob");
    ASSERT_NE(bob.wait_for_line("alice: " + texts::relay::peer_disconnected("alice")), "") << bob.output();

    bob.send("/to alice still there?");
    EXPECT_NE(bob.wait_for_line(texts::relay::sent_public_key("alice")), "")
        << bob.output();
    EXPECT_NE(alice.wait_for([&](const std::string& l) { return is_chat_from(l, "bob: ", "bob", "still there?"); }), "")
        << alice.output();
    alice.send("/to bob anyone?");
    EXPECT_NE(bob.wait_for([&](const std::string& l) { return is_chat_from(l, "alice: ", "alice", "anyone?"); }), "")
        << bob.output();
}

TEST_F(RelaySession, UnknownPeerGetsTheRelaysNoticeAndTypingNeedsNoSession) {
    alice.send("/to nobody hi");
    // the relay's notice, shown as a system line and filed in that conversation
    EXPECT_NE(alice.wait_for_line(texts::store::system_line(texts::protocol::not_connected("nobody"))), "") << alice.output();
    EXPECT_NE(alice.wait_for_line("nobody: " + texts::store::system_line(texts::protocol::not_connected("nobody"))), "") << alice.output();
    bob.send("/typing alice");  // no session between them in this direction yet
    EXPECT_NE(alice.wait_for_line(texts::store::typing_marker("bob")), "") << alice.output();
}

}  // namespace
