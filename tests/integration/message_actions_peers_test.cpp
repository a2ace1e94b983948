// tests/integration/message_actions_peers_test.cpp — replies, reactions, edits and deletes between real
// brindle-peer processes through the real server on loopback: what each side sees, the checks a receiver
// makes on a hostile peer's actions, and an older peer that never announced them and sees nothing new.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "relay/message_actions.h"
#include "relay/texts.h"
#include "connected_peer.h"

namespace {

const std::string PASSWORD = "password123";
const std::string THUMBS_UP = "\xF0\x9F\x91\x8D";
const std::string PARTY = "\xF0\x9F\x8E\x89";
const std::string HEART = "\xE2\x9D\xA4";

class MessageActions : public ::testing::Test {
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

    // The id of the message with `text` in p's conversation with `conversation`, as "[MESSAGE]" printed it.
    static std::string message_id(PeerProcess& p, const std::string& conversation, const std::string& text) {
        const std::string head = "[MESSAGE] " + conversation + " ";
        const std::string line = p.wait_for([&](const std::string& l) {
            return l.compare(0, head.size(), head) == 0 && l.size() > head.size() + 32 &&
                   l.compare(l.size() - text.size() - 1, std::string::npos, " " + text) == 0;
        }, 15000);
        EXPECT_NE(line, "") << "no id for " << text << ":\n" << p.output();
        return line.empty() ? "" : line.substr(head.size(), 32);
    }

    // Waits for a filed line of `conversation` ending in `tail`.
    static void expect_filed(PeerProcess& p, const std::string& conversation, const std::string& tail,
                             const std::string& what) {
        const std::string head = conversation + ": [";
        EXPECT_NE(p.wait_for([&](const std::string& l) {
            return l.compare(0, head.size(), head) == 0 && l.size() >= tail.size() &&
                   l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        }, 15000), "") << what << ":\n" << p.output();
    }
};

TEST_F(MessageActions, ReplyReactEditAndDeleteAreSeenOnBothSides) {
    auto alice = start_peer("alice"), bob = start_peer("bob");
    alice->send("/to bob hello bob");
    const std::string hello = message_id(*bob, "alice", "hello bob");
    ASSERT_EQ(message_id(*alice, "bob", "hello bob"), hello);  // both sides know it by the same id

    // A reply carries a one-line quote of what it answers.
    bob->send("/reply alice " + hello + " hi alice");
    const std::string reply = message_id(*alice, "bob", "hi alice");
    EXPECT_NE(alice->wait_for_line("[QUOTE] bob " + reply + " " + texts::relay::reply_quote("alice", "hello bob")), "")
        << alice->output();
    EXPECT_NE(bob->wait_for_line("[QUOTE] alice " + reply + " " + texts::relay::reply_quote("alice", "hello bob")), "")
        << bob->output();

    // Reactions: one per person, the latest wins, and "-" takes one away.
    bob->send("/react alice " + hello + " " + THUMBS_UP);
    EXPECT_NE(alice->wait_for_line("[REACTIONS] bob " + hello + " " + reaction_summary({{"bob", THUMBS_UP}})), "")
        << alice->output();
    alice->send("/react bob " + hello + " " + THUMBS_UP);
    const std::string both = reaction_summary({{"alice", THUMBS_UP}, {"bob", THUMBS_UP}});
    EXPECT_NE(alice->wait_for_line("[REACTIONS] bob " + hello + " " + both), "") << alice->output();
    EXPECT_NE(bob->wait_for_line("[REACTIONS] alice " + hello + " " + both), "") << bob->output();
    bob->send("/react alice " + hello + " " + HEART);
    const std::string changed = reaction_summary({{"alice", THUMBS_UP}, {"bob", HEART}});
    EXPECT_NE(alice->wait_for_line("[REACTIONS] bob " + hello + " " + changed), "") << alice->output();
    bob->send("/react alice " + hello + " -");
    const std::string taken_back = reaction_summary({{"alice", THUMBS_UP}});
    EXPECT_NE(alice->wait_for_line("[REACTIONS] bob " + hello + " " + taken_back), "") << alice->output();

    // Edits change the peer's copy; the sender's line keeps its delivery mark.
    alice->send("/edit bob " + hello + " hello there bob");
    EXPECT_NE(alice->wait_for_line("[ACTION] edit " + hello + " sent"), "") << alice->output();
    expect_filed(*bob, "alice", "] [alice]: hello there bob" + std::string(texts::relay::EDITED_MARK), "bob's copy");
    expect_filed(*alice, "bob", "] [alice]: hello there bob" + std::string(texts::relay::EDITED_MARK) +
                                    texts::relay::DELIVERED_MARK, "alice's copy");

    // A delete replaces both copies; bob can neither edit nor delete alice's message.
    bob->send("/edit alice " + hello + " bob was here");
    EXPECT_NE(bob->wait_for_line("[ACTION] edit " + hello + " refused"), "") << bob->output();
    alice->send("/delete bob " + hello);
    expect_filed(*bob, "alice", "] [alice]: " + std::string(texts::relay::MESSAGE_DELETED), "bob's copy deleted");
    expect_filed(*alice, "bob", "] [alice]: " + std::string(texts::relay::MESSAGE_DELETED) + texts::relay::DELIVERED_MARK,
                 "alice's copy deleted");
    EXPECT_FALSE(alice->has_substring("bob was here")) << alice->output();
}

TEST_F(MessageActions, AReceiverIgnoresActionsOnMessagesTheSenderDidNotSendOrThatAreElsewhere) {
    auto alice = start_peer("alice"), bob = start_peer("bob"), carol = start_peer("carol");
    alice->send("/to bob from alice");
    const std::string alices = message_id(*bob, "alice", "from alice");
    bob->send("/to carol from bob");
    const std::string bobs = message_id(*carol, "bob", "from bob");
    carol->send("/to bob from carol");
    const std::string carols = message_id(*bob, "carol", "from carol");

    // carol's client is hostile: it seals actions on messages that are not hers, or not in her conversation.
    carol->send("/forge bob edit " + alices + " carol rewrote alice");
    carol->send("/forge bob delete " + alices);
    carol->send("/forge bob delete " + bobs);        // bob's own message, in his conversation with carol
    carol->send("/forge bob edit " + bobs + " carol rewrote bob");
    carol->send("/forge bob react " + alices);      // a reaction in another conversation
    // A marker: once carol's own (allowed) edit arrived, the forged actions before it had too.
    carol->send("/edit bob " + carols + " carol edited her own");
    expect_filed(*bob, "carol", "] [carol]: carol edited her own" + std::string(texts::relay::EDITED_MARK), "marker");

    EXPECT_FALSE(bob->has_substring("rewrote")) << bob->output();
    EXPECT_FALSE(bob->has_substring(texts::relay::MESSAGE_DELETED)) << bob->output();
    EXPECT_FALSE(bob->has_substring("[REACTIONS] alice " + alices)) << bob->output();
    EXPECT_FALSE(bob->has_substring("[REACTIONS] carol " + alices)) << bob->output();
}

TEST_F(MessageActions, AnOlderPeerGetsRepliesAsPlainTextsAndNothingElse) {
    auto alice = start_peer("alice"), bob = start_peer("bob", {"--no-message-actions", "1"});
    bob->send("/to alice hi from an older client");
    const std::string his = message_id(*alice, "bob", "hi from an older client");
    alice->send("/reply bob " + his + " a reply");
    expect_filed(*bob, "alice", "] [alice]: a reply", "bob never got the reply");

    alice->send("/react bob " + his + " " + THUMBS_UP);
    EXPECT_NE(alice->wait_for_line("[ACTION] react " + his + " not-understood"), "") << alice->output();
    expect_filed(*alice, "bob", texts::relay::actions_not_understood("bob"), "alice was not told");
    const std::string mine = message_id(*alice, "bob", "a reply");
    alice->send("/edit bob " + mine + " edited");
    EXPECT_NE(alice->wait_for_line("[ACTION] edit " + mine + " not-understood"), "") << alice->output();
    alice->send("/delete bob " + mine);
    EXPECT_NE(alice->wait_for_line("[ACTION] delete " + mine + " not-understood"), "") << alice->output();

    // Even a peer that sends them anyway shows bob nothing strange: his client ignores the kinds it lacks.
    alice->send("/forge bob edit " + mine + " forged edit");
    alice->send("/to bob last");
    expect_filed(*bob, "alice", "] [alice]: last", "bob never got the last text");
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"), (std::vector<std::string>{"a reply", "last"})) << bob->output();
    // From the reply on, bob saw alice's texts and nothing else: no notice, no quote, no sealed JSON.
    std::vector<std::string> since_reply;
    {
        std::lock_guard<std::mutex> lock(bob->mutex);
        auto reply_at = std::find_if(bob->lines.begin(), bob->lines.end(),
                                     [](const std::string& l) { return l.find("[alice]: a reply") != std::string::npos; });
        since_reply.assign(reply_at, bob->lines.end());
    }
    for (const std::string& line : since_reply)
        for (const char* strange : {"[SYSTEM]", "[QUOTE]", "[REACTIONS]", "{", "edited", texts::relay::MESSAGE_DELETED})
            EXPECT_EQ(line.find(strange), std::string::npos) << line;
}

TEST_F(MessageActions, APeerOnTheOlderSessionPathGetsARepliedTextAsPlainText) {
    auto alice = start_peer("alice"), bob = start_peer("bob", {}, false);
    ASSERT_TRUE(peer_reaches(*alice, "alice", *bob, "bob"));
    alice->send("/to bob first");
    expect_filed(*bob, "alice", "] [alice]: first", "first");
    // No message ids on this path: a reply names an id bob's side never had, and goes as the text alone.
    alice->send("/reply bob 0123456789abcdef0123456789abcdef answered");
    expect_filed(*bob, "alice", "] [alice]: answered", "bob never got the reply");
    EXPECT_FALSE(bob->has_substring("{")) << bob->output();
    EXPECT_FALSE(alice->has_substring("[MESSAGE] bob")) << alice->output();
}

}  // namespace
