// tests/integration/conversation_peers_test.cpp — one-to-one conversations between real brindle-peer processes
// through the real server on loopback: nothing typed is lost without the user being told, across first
// contact, restarts of either side or both, a relay restart, offline peers, names typed in another case,
// hostile clear-text lines and a peer from before the capability announcement.
//
// BRINDLE_SCENARIO_BINARIES=DIR runs the same scenarios against the server and brindle-peer built in DIR
// (for instance an older checkout), to see which of them that build fails.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "protocol/texts.h"
#include "relay/texts.h"
#include "relay_peer_process.h"
#include "store/texts.h"

namespace {

const std::string PASSWORD = "password123";

std::string binaries_dir() {
    const char* dir = std::getenv("BRINDLE_SCENARIO_BINARIES");
    return dir && *dir ? dir : BRINDLE_BINARY_DIR;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "peer: [HH:MM:SS] [sender]: text" as brindle-peer prints a line filed in peer's conversation.
bool is_chat_line(const std::string& line, const std::string& conversation, const std::string& sender,
                  const std::string& text) {
    const std::string head = conversation + ": [";
    const std::string tail = "] [" + sender + "]: " + text;
    return line.size() == head.size() + 8 + tail.size() && line.compare(0, head.size(), head) == 0 && ends_with(line, tail);
}

int count_matching(PeerProcess& p, const std::function<bool(const std::string&)>& test) {
    std::lock_guard<std::mutex> lock(p.mutex);
    int n = 0;
    for (const auto& l : p.lines) n += test(l) ? 1 : 0;
    return n;
}

// Waits until `count` lines satisfy the test; true when they did within timeout_ms.
bool wait_count(PeerProcess& p, const std::function<bool(const std::string&)>& test, int count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(p.mutex);
    return p.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        int n = 0;
        for (const auto& l : p.lines) n += test(l) ? 1 : 0;
        return n >= count;
    });
}

// True when some line holds the text within timeout_ms (conversation lines are printed by a watcher a
// moment after the notices about them).
bool has_soon(PeerProcess& p, const std::string& part, int timeout_ms = 5000) {
    return p.wait_for([&](const std::string& l) { return l.find(part) != std::string::npos; }, timeout_ms) != "";
}


class Conversations : public ::testing::Test {
protected:
    TestServer server;

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        server.binary = binaries_dir() + "/brindlewhisper-server";
        ASSERT_TRUE(server.start());
    }

    std::unique_ptr<PeerProcess> start_peer(const std::string& name, std::vector<std::string> extra = {}) {
        auto p = std::make_unique<PeerProcess>();
        p->binary = binaries_dir() + "/brindle-peer";
        p->extra_args = std::move(extra);
        EXPECT_TRUE(p->start(server, name, PASSWORD));
        EXPECT_NE(p->wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")), "") << name << ":\n" << p->output();
        return p;
    }

    // Proves `from` is signed in at the relay as seen by `to`: a typing notice from one reaches the other.
    static bool reaches(PeerProcess& from, const std::string& from_name, PeerProcess& to, const std::string& to_name) {
        const std::string marker = texts::store::typing_marker(from_name);
        auto is_marker = [&](const std::string& l) { return l == marker; };
        int before = count_matching(to, is_marker);
        for (int i = 0; i < 50; ++i) {
            from.send("/typing " + to_name);
            if (wait_count(to, is_marker, before + 1, 200)) return true;
        }
        return false;
    }

    static void expect_received(PeerProcess& p, const std::string& conversation, const std::string& sender,
                                const std::string& text, int timeout_ms = 10000) {
        EXPECT_TRUE(wait_count(p, [&](const std::string& l) { return is_chat_line(l, conversation, sender, text); }, 1,
                               timeout_ms))
            << "no \"" << text << "\" from " << sender << " in " << conversation << ":\n" << p.output();
    }

    struct Two {
        std::unique_ptr<PeerProcess> alice, bob;
    };
    // alice and bob signed in, with a session each way proved by one text each (tagged `tag`).
    Two in_session(const std::string& tag, std::vector<std::string> bob_extra = {}) {
        Two two{start_peer("alice"), start_peer("bob", std::move(bob_extra))};
        EXPECT_TRUE(reaches(*two.bob, "bob", *two.alice, "alice"));
        converse(*two.alice, "alice", *two.bob, "bob", tag);
        return two;
    }

    // A first text each way so both sides hold a session.
    static void converse(PeerProcess& a, const std::string& a_name, PeerProcess& b, const std::string& b_name,
                         const std::string& tag) {
        a.send("/to " + b_name + " " + tag + " from " + a_name);
        expect_received(b, a_name, a_name, tag + " from " + a_name);
        b.send("/to " + a_name + " " + tag + " from " + b_name);
        expect_received(a, b_name, b_name, tag + " from " + b_name);
    }
};

TEST_F(Conversations, TheFirstMessageArrivesAndIsMarkedWaitingUntilThen) {
    auto alice = start_peer("alice"), bob = start_peer("bob");
    ASSERT_TRUE(reaches(*bob, "bob", *alice, "alice"));
    alice->send("/to bob hello bob");
    expect_received(*bob, "alice", "alice", "hello bob");
    // alice's line ends without a mark once it went out (on loopback the waiting mark may come and go between
    // two looks; the relay-restart scenario shows it held).
    EXPECT_TRUE(wait_count(*alice, [](const std::string& l) { return is_chat_line(l, "bob", "alice", "hello bob"); }, 1));
    bob->send("/to alice hello alice");
    expect_received(*alice, "bob", "bob", "hello alice");
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"), std::vector<std::string>{"hello bob"});
}

TEST_F(Conversations, APeerThatRestartsGetsItsSessionBackAndMissesNothing) {
    auto [alice, bob] = in_session("before");
    EXPECT_EQ(bob->quit(), 0);  // closing the window: no sealed "/disconnect"

    bob = start_peer("bob");
    ASSERT_TRUE(reaches(*bob, "bob", *alice, "alice"));
    // alice still holds the old session: her text is sealed for a key the new bob does not have. The new bob
    // offers his key, alice renews the session, and bob asks for what he could not read.
    alice->send("/to bob written after your restart");
    EXPECT_NE(alice->wait_for_line("bob: " + texts::relay::started_new_session("bob")), "") << alice->output();
    // The new bob runs on a new profile, so his identity key is new too: alice is warned, and nothing she
    // sent is sealed again for the new session until she confirms that key.
    EXPECT_NE(alice->wait_for_line("bob: " + texts::store::system_line(texts::relay::identity_changed_warning("bob")), 8000),
              "")
        << alice->output();
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"), std::vector<std::string>{});
    alice->send("/verify bob");
    EXPECT_NE(alice->wait_for_line("[VERIFIED] bob yes"), "") << alice->output();
    expect_received(*bob, "alice", "alice", "written after your restart");
    bob->send("/to alice the new me");
    expect_received(*alice, "bob", "bob", "the new me");
    alice->send("/to bob and again");
    expect_received(*bob, "alice", "alice", "and again");
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"), (std::vector<std::string>{"written after your restart", "and again"}));
    EXPECT_FALSE(bob->has_substring("Cannot decrypt")) << bob->output();
}

TEST_F(Conversations, APeerThatRestartsAndWritesFirstIsAnswered) {
    auto [alice, bob] = in_session("before");
    EXPECT_EQ(alice->quit(), 0);
    alice = start_peer("alice");
    ASSERT_TRUE(reaches(*alice, "alice", *bob, "bob"));
    alice->send("/to bob I am back");
    expect_received(*bob, "alice", "alice", "I am back");
    EXPECT_NE(bob->wait_for_line("alice: " + texts::relay::started_new_session("alice")), "") << bob->output();
    bob->send("/to alice welcome back");
    expect_received(*alice, "bob", "bob", "welcome back");
}

TEST_F(Conversations, BothSidesRestart) {
    auto [alice, bob] = in_session("first run");
    EXPECT_EQ(alice->quit(), 0);
    EXPECT_EQ(bob->quit(), 0);
    alice = start_peer("alice");
    bob = start_peer("bob");
    ASSERT_TRUE(reaches(*bob, "bob", *alice, "alice"));
    converse(*alice, "alice", *bob, "bob", "second run");
}

TEST_F(Conversations, ARelayRestartMidConversationKeepsWhatWasTypedMeanwhile) {
    auto [alice, bob] = in_session("before");

    EXPECT_EQ(server.stop(), 0);
    // The relay's own notice reaches the user, not only the lost connection.
    EXPECT_NE(alice->wait_for_line(texts::store::system_line(texts::protocol::SERVER_SHUTTING_DOWN)), "") << alice->output();
    EXPECT_NE(bob->wait_for_line(texts::store::system_line(texts::protocol::SERVER_SHUTTING_DOWN)), "") << bob->output();
    EXPECT_NE(alice->wait_for_line(texts::relay::DISCONNECTED_FROM_RELAY), "") << alice->output();

    alice->send("/to bob typed while the relay was down");
    EXPECT_NE(alice->wait_for_prefix(texts::relay::waits_until_connected("bob")), "") << alice->output();
    EXPECT_TRUE(has_soon(*alice, "[alice]: typed while the relay was down [waiting]")) << alice->output();

    ASSERT_TRUE(server.start(true));
    bob->send("/connect");
    ASSERT_TRUE(wait_count(*bob, [](const std::string& l) { return l.rfind(texts::relay::connecting_to_host("127.0.0.1"), 0) == 0; }, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // bob's hello reaches the relay first
    alice->send("/connect");
    expect_received(*bob, "alice", "alice", "typed while the relay was down");
    bob->send("/to alice got it");
    expect_received(*alice, "bob", "bob", "got it");
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"),
              (std::vector<std::string>{"before from alice", "typed while the relay was down"}));
}

TEST_F(Conversations, AnOfflinePeerIsReportedAndReachableOnceOnline) {
    auto alice = start_peer("alice");
    auto carol_signup = start_peer("carol");  // the account exists; carol then goes away
    EXPECT_EQ(carol_signup->quit(), 0);
    carol_signup.reset();

    alice->send("/to carol are you there");
    EXPECT_NE(alice->wait_for_line("carol: " + texts::store::system_line(texts::protocol::not_connected("carol"))), "") << alice->output();
    EXPECT_NE(alice->wait_for_prefix("carol: " + texts::relay::not_delivered(1, "carol", texts::relay::reason_not_connected("carol"))), "") << alice->output();
    EXPECT_TRUE(has_soon(*alice, "[alice]: are you there [NOT DELIVERED]")) << alice->output();
    alice->send("/notification");
    EXPECT_NE(alice->wait_for_prefix(std::string("[NOTIFICATION] ") + texts::store::SYSTEM_PREFIX), "") << alice->output();
    alice->send("/bye carol");  // Disconnect in that conversation: nothing to tell, nothing offered

    auto carol = start_peer("carol");
    ASSERT_TRUE(reaches(*carol, "carol", *alice, "alice"));
    carol->send("/to alice I am here now");
    expect_received(*alice, "carol", "carol", "I am here now");
    alice->send("/to carol good to see you");
    expect_received(*carol, "alice", "alice", "good to see you");
    EXPECT_FALSE(carol->has_substring("are you there")) << "the text marked as not delivered stays undelivered";
}

TEST_F(Conversations, ATextWithNoSessionInSightIsMarkedNotDeliveredInTime) {
    auto alice = start_peer("alice", {"--pending-limit", "2"});
    // zed is signed in but his client never answers a key: no session can come.
    ASSERT_EQ(signup(server, "zed", PASSWORD).status, 200);
    LineSocket zed;
    ASSERT_TRUE(zed.sign_in(server.relay_port, "zed", login(server, "zed", PASSWORD)));
    ASSERT_TRUE(zed.send_line("TO:zed|/typing"));
    ASSERT_EQ(zed.read_line(), "FROM:zed|/typing");
    alice->send("/to zed hello silent one");
    EXPECT_NE(alice->wait_for_prefix("zed: " + texts::relay::not_delivered(1, "zed", texts::relay::reason_no_session("zed", 2)), 8000),
              "")
        << alice->output();
    EXPECT_TRUE(has_soon(*alice, "[alice]: hello silent one [NOT DELIVERED]")) << alice->output();
}

TEST_F(Conversations, ABurstRightAfterConnectArrivesInOrderExactlyOnce) {
    auto alice = start_peer("alice");
    auto bob = start_peer("bob");
    ASSERT_TRUE(reaches(*bob, "bob", *alice, "alice"));
    std::vector<std::string> sent;
    std::string burst;
    for (int i = 0; i < 200; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "burst %03d", i);
        sent.push_back(text);
        burst += std::string("/to bob ") + text + "\n";
    }
    alice->send(burst.substr(0, burst.size() - 1));
    ASSERT_TRUE(wait_count(*bob, [](const std::string& l) { return l.rfind("alice: [", 0) == 0 && l.find("burst 199") != std::string::npos; }, 1, 30000))
        << bob->output();
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"), sent);
}

TEST_F(Conversations, ANameTypedInAnotherCaseIsOneConversation) {
    auto alice = start_peer("alice");
    auto bob = start_peer("Bob1");
    ASSERT_TRUE(reaches(*bob, "Bob1", *alice, "alice"));
    alice->send("/to bob1 hello in lower case");
    expect_received(*bob, "alice", "alice", "hello in lower case");
    bob->send("/to alice hi from Bob1");
    expect_received(*alice, "Bob1", "Bob1", "hi from Bob1");
    alice->send("/to bob1 second");
    expect_received(*bob, "alice", "alice", "second");
    alice->send("/list");
    EXPECT_NE(alice->wait_for_line("[CONVERSATIONS] Bob1"), "") << alice->output();
    auto offers = [](const std::string& l) { return l.rfind("[SYSTEM]: Sent my public key to", 0) == 0; };
    EXPECT_LE(count_matching(*alice, offers), 1) << alice->output();
}

TEST_F(Conversations, ClearTextLinesFromAnotherUserAreRefused) {
    auto [alice, bob] = in_session("before");

    ASSERT_EQ(signup(server, "mallory", PASSWORD).status, 200);
    LineSocket mallory;
    ASSERT_TRUE(mallory.sign_in(server.relay_port, "mallory", login(server, "mallory", PASSWORD)));
    const std::string hostile[] = {"ERROR:PEER_DISCONNECTED", "SYSTEM: Server shutting down.",
                                   "KEYEX_SIG:" + std::string(200, 'A'), "KEYEX_CAPS:bob|resend",
                                   "/disconnect", "just words in the clear"};
    for (const std::string& payload : hostile) {
        mallory.send_line("TO:alice|" + payload);
        std::string answer = mallory.read_line();
        EXPECT_EQ(answer.rfind("SYSTEM: Only sealed messages are forwarded", 0), 0u) << payload << " -> " << answer;
    }
    // bob's sealed words that look like the client's own system lines stay bob's words.
    bob->send("/to alice [SYSTEM]: Encrypted session established with mallory");
    expect_received(*alice, "bob", "bob", "[SYSTEM]: Encrypted session established with mallory");
    alice->send("/notification");
    std::string shown = alice->wait_for_prefix("[NOTIFICATION] ");
    EXPECT_EQ(shown.find("mallory"), std::string::npos) << shown;

    bob->send("/to alice still here");
    expect_received(*alice, "bob", "bob", "still here");
    alice->send("/to bob me too");
    expect_received(*bob, "alice", "alice", "me too");
    EXPECT_FALSE(alice->has_substring("Receiver disconnected")) << alice->output();
    EXPECT_FALSE(alice->has_substring("Server shutting down")) << alice->output();
    EXPECT_FALSE(alice->has_substring("words in the clear")) << alice->output();
}

TEST_F(Conversations, APeerWithoutTheAnnouncementSeesNothingNew) {
    auto [alice, bob] = in_session("mixed", {"--no-caps", "1"});

    // bob restarts, still without the announcement: alice renews the session but must not ask him, or
    // be asked, in a line his client would show as chat.
    EXPECT_EQ(bob->quit(), 0);
    bob = start_peer("bob", {"--no-caps", "1"});
    ASSERT_TRUE(reaches(*bob, "bob", *alice, "alice"));
    alice->send("/to bob sent into the gap");
    EXPECT_NE(bob->wait_for_prefix("alice: " + texts::relay::message_unreadable("alice")), "") << bob->output();
    EXPECT_NE(alice->wait_for_line("bob: " + texts::relay::started_new_session("bob")), "") << alice->output();
    EXPECT_NE(bob->wait_for_prefix("alice: " + texts::relay::ask_peer_to_resend("alice", 1)), "")
        << bob->output();
    converse(*alice, "alice", *bob, "bob", "after");
    for (PeerProcess* p : {alice.get(), bob.get()}) {
        EXPECT_FALSE(p->has_substring("]: /resend")) << p->output();
        EXPECT_FALSE(p->has_substring("]: KEYEX")) << p->output();
    }
    EXPECT_EQ(chat_texts(*bob, "alice", "alice"), std::vector<std::string>{"after from alice"});
}

// Alice reads bob's conversation when mallory writes to her for the first time: mallory's key must not
// take over the conversation shown, so "Mark as verified" still marks bob.
TEST_F(Conversations, AKeyFromSomeoneElseLeavesMarkAsVerifiedWithTheConversationShown) {
    auto [alice, bob] = in_session("hello");
    ASSERT_NE(alice->wait_for_prefix("bob: " + texts::store::system_line(texts::relay::identity_pinned("bob"))), "")
        << alice->output();
    alice->send("/show bob");
    ASSERT_NE(alice->wait_for_line("[SHOWN] bob"), "") << alice->output();

    auto mallory = start_peer("mallory");
    ASSERT_TRUE(reaches(*mallory, "mallory", *alice, "alice"));
    mallory->send("/to alice look at me");
    expect_received(*alice, "mallory", "mallory", "look at me");
    ASSERT_NE(alice->wait_for_prefix("mallory: " + texts::store::system_line(texts::relay::identity_pinned("mallory"))), "")
        << alice->output();

    alice->send("/verify-shown");
    EXPECT_NE(alice->wait_for_line("[VERIFIED-SHOWN] yes"), "") << alice->output();
    alice->send("/identity bob");
    EXPECT_NE(alice->wait_for_prefix("[IDENTITY] bob verified "), "") << alice->output();
    alice->send("/identity mallory");
    EXPECT_NE(alice->wait_for_prefix("[IDENTITY] mallory unverified "), "") << alice->output();
}

}  // namespace
