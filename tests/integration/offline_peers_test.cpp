// tests/integration/offline_peers_test.cpp — texts to people who are not connected, between real brindle-peer
// processes through the real server on loopback: kept by the server across a kill -9 and delivered at the
// next log-in, sessions that outlive restarts of both clients without a word to the user, 200 texts in
// order and once, delivered and read marks (and none read with the setting off), and a peer from before
// prekeys still reached the older way.
#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>

#include "relay/texts.h"
#include "connected_peer.h"

namespace {

const std::string PASSWORD = "password123";

// "conversation: [HH:MM:SS] [sender]: text" + mark, as brindle-peer prints a filed line.
std::function<bool(const std::string&)> chat_line(const std::string& conversation, const std::string& sender,
                                                  const std::string& text, const std::string& mark = "") {
    const std::string head = conversation + ": [", tail = "] [" + sender + "]: " + text + mark;
    return [=](const std::string& l) {
        return l.size() == head.size() + 8 + tail.size() && l.compare(0, head.size(), head) == 0 &&
               l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    };
}

class OfflineDelivery : public ::testing::Test {
protected:
    TestServer server;

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(server.start());
    }

    std::unique_ptr<PeerProcess> start_peer(const std::string& name, std::vector<std::string> extra = {},
                                            bool prekeys = true) {
        return start_connected_peer(server, name, PASSWORD, std::move(extra), prekeys);
    }
    static void expect_connected(PeerProcess& p, const std::string& name) {
        EXPECT_NE(p.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1"), 20000), "") << name << ":\n"
                                                                                               << p.output();
    }
    static void expect_line(PeerProcess& p, const std::function<bool(const std::string&)>& test, const std::string& what,
                            int timeout_ms = 15000) {
        EXPECT_NE(p.wait_for(test, timeout_ms), "") << what << ":\n" << p.output();
    }
};

TEST_F(OfflineDelivery, ATextToAnOfflineUserArrivesWhenTheyLogInEvenAfterTheServerWasKilled) {
    auto bob = start_peer("bob");
    ASSERT_EQ(bob->quit(), 0);  // bob published his prekeys and is gone
    auto alice = start_peer("alice");
    alice->send("/to bob while you were away");
    expect_line(*alice, chat_line("bob", "alice", "while you were away", texts::relay::STORED_MARK), "no [SENT] mark");

    server.kill9();
    ASSERT_TRUE(server.start(true));
    ASSERT_TRUE(bob->restart(server, "bob", PASSWORD));
    expect_connected(*bob, "bob");
    expect_line(*bob, chat_line("alice", "alice", "while you were away"), "bob never got the text");
    alice->send("/connect");  // her connection went with the server
    expect_line(*alice, chat_line("bob", "alice", "while you were away", texts::relay::DELIVERED_MARK),
                "no [DELIVERED] mark");
    bob->send("/list");
    EXPECT_NE(bob->wait_for_prefix("[CONVERSATIONS]"), "");
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"), std::vector<std::string>{"while you were away"});
    EXPECT_FALSE(alice->has_substring(texts::relay::NOT_DELIVERED_MARK)) << alice->output();
}

TEST_F(OfflineDelivery, BothClientsRestartMidConversationAndCarryOnWithoutANotice) {
    auto alice = start_peer("alice"), bob = start_peer("bob");
    alice->send("/to bob one");
    expect_line(*bob, chat_line("alice", "alice", "one"), "one");
    bob->send("/to alice two");
    expect_line(*alice, chat_line("bob", "bob", "two"), "two");
    ASSERT_TRUE(alice->restart(server, "alice", PASSWORD));
    ASSERT_TRUE(bob->restart(server, "bob", PASSWORD));
    expect_connected(*alice, "alice");
    expect_connected(*bob, "bob");
    alice->send("/to bob three");
    expect_line(*bob, chat_line("alice", "alice", "three"), "three");
    bob->send("/to alice four");
    expect_line(*alice, chat_line("bob", "bob", "four"), "four");
    for (PeerProcess* p : {alice.get(), bob.get()}) {
        for (const std::string& notice : {texts::relay::started_new_session("alice"), texts::relay::started_new_session("bob"),
                                          texts::relay::message_unreadable("alice"), texts::relay::message_unreadable("bob"),
                                          texts::relay::queued_unreadable("alice"), texts::relay::queued_unreadable("bob"),
                                          texts::relay::identity_changed_warning("alice"),
                                          texts::relay::identity_changed_warning("bob")})
            EXPECT_FALSE(p->has_substring(notice)) << p->output();
        EXPECT_FALSE(p->has_substring("KEYEX")) << p->output();
    }
}

TEST_F(OfflineDelivery, TwoHundredTextsTypedWhileThePeerIsOfflineArriveInOrderOnce) {
    auto bob = start_peer("bob");
    ASSERT_EQ(bob->quit(), 0);
    auto alice = start_peer("alice");
    alice->send("/flood bob 200 n{i}");
    EXPECT_NE(alice->wait_for_line("[FLOODED] 200"), "");
    alice->send("/to bob last");
    // Texts leave in the order typed, so the last one stored means all were.
    expect_line(*alice, chat_line("bob", "alice", "last", texts::relay::STORED_MARK), "the last text was not stored", 60000);
    ASSERT_TRUE(bob->restart(server, "bob", PASSWORD));
    expect_line(*bob, chat_line("alice", "alice", "last"), "bob never got the last text", 60000);
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) expected.push_back("n" + std::to_string(i));
    expected.push_back("last");
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"), expected);
}

TEST_F(OfflineDelivery, DeliveredAndReadMarksAndNoReadMarkFromSomeoneWhoTurnedThemOff) {
    auto alice = start_peer("alice"), bob = start_peer("bob", {"--no-read-receipts", "1"}), carol = start_peer("carol");
    alice->send("/to carol hi carol");
    expect_line(*alice, chat_line("carol", "alice", "hi carol", texts::relay::DELIVERED_MARK), "carol: delivered");
    carol->send("/read alice");
    expect_line(*alice, chat_line("carol", "alice", "hi carol", texts::relay::READ_MARK), "carol: read");

    alice->send("/to bob hi bob");
    expect_line(*alice, chat_line("bob", "alice", "hi bob", texts::relay::DELIVERED_MARK), "bob: delivered");
    bob->send("/read alice");
    // A marker text sent after the read: once it arrived, a read receipt bob had sent would have too.
    bob->send("/to alice after reading");
    expect_line(*alice, chat_line("bob", "bob", "after reading"), "bob's marker text");
    EXPECT_FALSE(alice->has_substring("hi bob" + std::string(texts::relay::READ_MARK))) << alice->output();
}

TEST_F(OfflineDelivery, APeerWithoutPrekeysIsStillReachedTheOlderWay) {
    auto alice = start_peer("alice"), bob = start_peer("bob", {}, false);
    ASSERT_TRUE(peer_reaches(*alice, "alice", *bob, "bob"));
    alice->send("/to bob the old way");
    expect_line(*bob, chat_line("alice", "alice", "the old way"), "bob never got the text");
    EXPECT_NE(alice->wait_for_line(texts::relay::session_established("bob")), "") << alice->output();
    bob->send("/to alice and back");
    expect_line(*alice, chat_line("bob", "bob", "and back"), "alice never got the answer");
    ASSERT_EQ(bob->quit(), 0);
    // Offline and without prekeys: as before, the text is marked as not delivered.
    alice->send("/to bob are you there");
    expect_line(*alice, chat_line("bob", "alice", "are you there", texts::relay::NOT_DELIVERED_MARK), "no mark", 40000);
}

}  // namespace
