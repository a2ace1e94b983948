// tests/unit/relay_dispatch_test.cpp — the receive loop's handling of each relay line, and the outgoing
// operations without a connection. No sockets: the key reply paths are covered by the integration tests.
#include <gtest/gtest.h>

#include <regex>

#include "relay/blocklist.h"
#include "relay/outgoing.h"
#include "relay/texts.h"
#include "relay_test_support.h"
#include "store/texts.h"

using namespace relay_test;

namespace {

class RelayDispatch : public ::testing::Test {
protected:
    Party alice;
    void SetUp() override { start_clean_client(); }
    void TearDown() override { relay_notice_observer = nullptr; }

    LineResult handle(const std::string& line) {
        std::string error;
        return handle_relay_line(line, capturing_context("bob"), error);
    }
    // alice's key stored and her session ready; our key already went to her.
    void establish_alice() {
        MutexLock lock(key_tables_mutex);
        std::copy(alice.public_key, alice.public_key + 32, peer_public_keys["alice"].begin());
        encryption_ready_for["alice"] = true;
        key_sent_for["alice"] = true;
    }
    std::string sealed_line(const std::string& text) { return "FROM:alice|" + seal_from(alice, own_public_key().data(), text); }
};

bool is_chat_line(const std::string& line, const std::string& sender, const std::string& text) {
    static const std::regex time_prefix(R"(^\[\d\d:\d\d:\d\d\] )");
    return std::regex_search(line, time_prefix) && line.substr(11) == "[" + sender + "]: " + text;
}

TEST_F(RelayDispatch, UnsealedFormsGiveTheirMessages) {
    struct Case { std::string line; std::vector<std::string> told; };
    const Case cases[] = {
        {std::string("\0\0TYPING:alice\r", 15), {texts::store::typing_marker("alice")}},
        {"TYPING:alice", {texts::store::typing_marker("alice")}},
        {"TO:alice|/typing", {texts::store::typing_marker("alice")}},
        {"TO:alice/typing", {texts::store::typing_marker("Unknown")}},
        {"FROM:alice|/typing", {texts::store::typing_marker("alice")}},
        {"TO:alice|ping", {}},
        {"\r", {}},
        {std::string("\0\0", 2), {}},
        {"", {}},
        {"KEYEX:" + Party().public_base64(), {}},
        {"KEYEX_FROM:alice|" + Party().public_base64(), {}},
        // The relay's notices are shown as system lines (so the notification raises them).
        {"SYSTEM: user carol is not online", {"[SYSTEM]: user carol is not online"}},
        {"SYSTEM: x\r", {"[SYSTEM]: x"}},
        {"SYSTEM:x", {"[SYSTEM]: x"}},
        {"KEYEX_CAPS:alice|resend", {}},
        {"KEYEX_NAME:nobody|Nobody", {}},
        {"FROM:alice", {texts::relay::UNKNOWN_MESSAGE_FORMAT}},
        {"garbage", {texts::relay::UNKNOWN_MESSAGE_FORMAT}},
    };
    for (const Case& c : cases) {
        captured().clear();
        EXPECT_EQ(handle(c.line), LineResult::Continue) << c.line;
        EXPECT_EQ(captured().all(), c.told) << c.line;
    }
    MutexLock lock(key_tables_mutex);
    EXPECT_TRUE(peer_public_keys.empty());  // unsigned keys have no effect at all
    EXPECT_FALSE(shutdown_requested);
}

// Lines of a blocked user that still arrive (in flight when the block was made, or an older relay) are
// dropped whole: no typing marker, no chat, no file offer, no capability list, no key taken.
TEST_F(RelayDispatch, EverythingFromABlockedUserIsIgnoredAndUnblockingRestoresIt) {
    establish_alice();
    TestRelaySigner relay;
    relay.install();
    note_blocked("Alice", true);  // blocked under another ASCII case: the relay's names match either
    const std::string lines[] = {
        "FROM:alice|/typing",
        "TYPING:alice",
        "TO:alice|/typing",
        sealed_line("hello while blocked"),
        sealed_line("FILE:offer.txt|12|text/plain"),
        "KEYEX_CAPS:alice|resend,identity",
        "FROM:alice|plain words",
    };
    for (const std::string& line : lines) EXPECT_EQ(handle(line), LineResult::Continue) << line;
    EXPECT_EQ(handle("KEYEX_SIG:" + relay.sign("KEYEX_FROM:alice|" + Party().public_base64())), LineResult::Continue);
    EXPECT_EQ(captured().all(), std::vector<std::string>{});
    EXPECT_EQ(messages_of("alice"), std::vector<std::string>{});
    ASSERT_TRUE(held_peer_key("alice").has_value());
    EXPECT_TRUE(std::equal(alice.public_key, alice.public_key + 32, held_peer_key("alice")->begin()));

    note_blocked("alice", false);
    handle(sealed_line("hello again"));
    ASSERT_EQ(messages_of("alice").size(), 1u);
    EXPECT_TRUE(is_chat_line(messages_of("alice")[0], "alice", "hello again")) << messages_of("alice")[0];
}

// The block list matches names the way the server routes them, in every script the sign-up accepts: a
// block made under one spelling holds against the others.
TEST(Blocklist, ABlockHoldsUnderEverySpellingTheServerFoldsAlike) {
    const struct { const char* blocked; const char* arriving; bool held; } cases[] = {
        {"Élodie", "ÉLODIE", true},      {"Дмитрий", "ДМИТРИЙ", true}, {"ΣΩΚΡΆΤΗΣ", "σωκράτης", true},
        {"Straße", "STRASSE", true},     {"Alice", "alice", true},     {"Élodie", "Elodie", false},
    };
    for (const auto& c : cases) {
        note_blocked(c.blocked, true);
        EXPECT_EQ(is_blocked_user(c.arriving), c.held) << c.blocked << " / " << c.arriving;
        note_blocked(c.arriving, false);
        note_blocked(c.blocked, false);
        EXPECT_FALSE(is_blocked_user(c.blocked)) << c.blocked;
    }
}

// Only a sealed payload can be a peer's words: a routed line without one was written by the relay or by
// someone on its path. It is dropped, and the conversation it claimed says so.
TEST_F(RelayDispatch, UnsealedTextIsDroppedWithANoteNeverFiledAsChat) {
    establish_alice();  // even in a session that is up
    struct Case { std::string line, claimed; };
    const Case cases[] = {
        {"FROM:alice|/typing ", "alice"},  // "/typing" with a blank is no typing notice
        {"FROM:alice|send the money to mallory", "alice"},
        {"carol|hello", "Unknown"},  // no "FROM:": from nobody named
    };
    for (const Case& c : cases) {
        captured().clear();
        const std::size_t before = messages_of(c.claimed).size();
        EXPECT_EQ(handle(c.line), LineResult::Continue) << c.line;
        EXPECT_EQ(messages_of(c.claimed).size(), before + 1) << c.line;
        EXPECT_EQ(messages_of(c.claimed).back(), texts::relay::unsealed_dropped(c.claimed)) << c.line;
        for (const std::string& told : captured().all()) EXPECT_FALSE(is_chat_line(told, c.claimed, c.line.substr(c.line.find('|') + 1))) << told;
    }
}

TEST_F(RelayDispatch, PeerDisconnectedErrorTakesPrecedenceAndRequestsShutdown) {
    establish_alice();
    for (const char* line : {"ERROR:PEER_DISCONNECTED", "x ERROR:PEER_DISCONNECTED y", "TYPING:ERROR:PEER_DISCONNECTED"}) {
        captured().clear();
        shutdown_requested = false;
        EXPECT_EQ(handle(line), LineResult::Continue);
        EXPECT_TRUE(shutdown_requested) << line;
        EXPECT_EQ(captured().all(), (std::vector<std::string>{texts::relay::RECEIVER_DISCONNECTED, texts::relay::PLEASE_RECONNECT}));
    }
    EXPECT_TRUE(messages_of("alice").empty());
    EXPECT_TRUE(is_encryption_ready("alice"));  // key tables are kept

    // Inside a peer's words it is only text: nothing ends.
    captured().clear();
    shutdown_requested = false;
    EXPECT_EQ(handle(sealed_line("ok ERROR:PEER_DISCONNECTED ok")), LineResult::Continue);
    EXPECT_FALSE(shutdown_requested);
    ASSERT_EQ(messages_of("alice").size(), 1u);
    EXPECT_TRUE(is_chat_line(messages_of("alice")[0], "alice", "ok ERROR:PEER_DISCONNECTED ok"));
}

TEST_F(RelayDispatch, BareDisconnectEndsTheLoop) {
    EXPECT_EQ(handle("/disconnect\r"), LineResult::EndLoop);
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::PEER_HAS_DISCONNECTED});
    EXPECT_FALSE(shutdown_requested);
}

TEST_F(RelayDispatch, SealedChatIsOpenedFiledAndMarkedUnreadWhenAnotherIsShown) {
    establish_alice();
    add_message_to_session("carol", "[SYSTEM]: carol shown");  // carol's conversation is the shown one
    captured().clear();
    EXPECT_EQ(handle(sealed_line("hi bob")), LineResult::Continue);
    auto lines = messages_of("alice");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_chat_line(lines[0], "alice", "hi bob")) << lines[0];
    EXPECT_EQ(captured().all(), std::vector<std::string>{lines[0]});  // the same line reaches on_message
    MutexLock lock(chat_mutex);
    EXPECT_TRUE(sessions[1].unread);
    EXPECT_FALSE(sessions[0].unread);
}

// The acceptance notice an accepting client sends after "FILE_ACCEPT:" is a control text: no chat line, no log.
TEST_F(RelayDispatch, SealedFileAcceptedIsAControlTextNotChat) {
    establish_alice();
    handle(sealed_line("FILE_ACCEPTED:photo.png"));
    EXPECT_EQ(messages_of("alice"), std::vector<std::string>{});
    EXPECT_EQ(captured().all(), std::vector<std::string>{});
}

TEST_F(RelayDispatch, SealedFilePayloadsGoToTheTransferHooksNotTheChat) {
    establish_alice();
    for (const char* text : {"FILE:a.txt|0|1|QQ==", "FILE_OFFER:a.txt|1|text/plain", "FILE_ACCEPT:a.txt",
                             "FILE_DECLINED:a.txt"})
        EXPECT_EQ(handle(sealed_line(text)), LineResult::Continue) << text;
    // What the transfer hooks report lands in the conversation as a notice, never as alice's chat.
    for (const std::string& line : messages_of("alice"))
        EXPECT_EQ(line.rfind(texts::store::SYSTEM_PREFIX, 0), 0u) << line;
}

TEST_F(RelayDispatch, SealedChatWithoutOurKeySentTriesToReAnnounce) {
    establish_alice();
    {
        MutexLock lock(key_tables_mutex);
        key_sent_for.clear();
    }
    handle(sealed_line("back again"));
    EXPECT_TRUE(captured().has(texts::relay::failed_to_resend_key("alice")));
    EXPECT_FALSE(was_key_sent("alice"));
    EXPECT_EQ(messages_of("alice").size(), 1u);  // the message itself is still shown
}

TEST_F(RelayDispatch, SealedDisconnectMarksThePeerOfflineAndTheNextSendOffersTheKey) {
    establish_alice();
    add_message_to_session("alice", "[SYSTEM]: earlier");
    handle(sealed_line("/disconnect"));
    EXPECT_EQ(messages_of("alice").back(), texts::relay::peer_disconnected("alice"));
    {
        MutexLock lock(chat_mutex);
        EXPECT_FALSE(sessions[0].online);
    }
    EXPECT_FALSE(is_encryption_ready("alice"));
    captured().clear();
    send_message_to_peer("are you there?", "alice");  // waits for a session (no socket here: for a connection)
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::waits_until_connected("alice")});
}

TEST_F(RelayDispatch, BadSealedPayloadsReportAndKeepGoing) {
    establish_alice();
    struct Case { std::string line, told; };
    const Case cases[] = {
        {"FROM:alice|%%%::AAAA", texts::relay::DECRYPTION_BASE64_ERROR},
        // Well-formed but not for our key: the key is offered so the sender can renew (no socket here: it fails).
        {"FROM:alice|" + std::string(32, 'A') + "::AAAA", texts::relay::DECRYPTION_FAILED},
        {"FROM:dave|" + seal_from(alice, own_public_key().data(), "x"), ""},
        {"FROM:alice|" + std::string(3 << 20, 'A') + "::" + std::string(8, 'A'), texts::relay::DECRYPTION_BASE64_ERROR},
    };
    for (const Case& c : cases) {
        captured().clear();
        EXPECT_EQ(handle(c.line), LineResult::Continue);
        std::vector<std::string> told = captured().all();
        ASSERT_FALSE(told.empty()) << c.line.substr(0, 60);
        if (!c.told.empty()) EXPECT_EQ(told.front(), c.told) << c.line.substr(0, 60);
    }
    // A payload that decodes but does not open says so in the sender's conversation, once.
    EXPECT_EQ(messages_of("alice"),
              std::vector<std::string>{texts::relay::message_unreadable("alice")});
    // dave's payload could not be read: his conversation says so, in words.
    ASSERT_FALSE(messages_of("dave").empty());
    EXPECT_EQ(messages_of("dave")[0].rfind(texts::relay::message_unreadable("dave"), 0), 0u);
}

// [SECTION] Outgoing operations without a connection

TEST_F(RelayDispatch, SendRefusalsWithoutConnection) {
    send_message_to_peer("hi", "");
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::NO_ACTIVE_PEER});

    // Before a session: "/typing" only offers the key; "/disconnect" has nobody to tell and does nothing;
    // a chat text waits (here for a connection).
    struct Case { const char* text; std::vector<std::string> told; };
    const Case cases[] = {
        {"/typing", {texts::relay::failed_to_send_key("alice")}},
        {"/disconnect", {}},
        {"hello", {texts::relay::waits_until_connected("alice")}},
    };
    for (const Case& c : cases) {
        captured().clear();
        send_message_to_peer(c.text, "alice");
        EXPECT_EQ(captured().all(), c.told) << c.text;
    }
    conversation_state.reset();
    pending_texts.reset();

    // With a session but no connection, a file message is refused as before (a chat text would wait).
    establish_alice();
    captured().clear();
    send_message_to_peer("FILE_DECLINED:x.txt", "alice");
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::FAILED_TO_SEND_NOT_CONNECTED});

    shutdown_requested = true;
    captured().clear();
    send_message_to_peer("FILE_DECLINED:x.txt", "alice");
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::CANNOT_SEND_CLOSED});
}

TEST_F(RelayDispatch, TypingAndCloseWithoutConnectionDoNothing) {
    send_typing_signal();  // no conversation shown
    add_message_to_session("alice", "[SYSTEM]: x");
    send_typing_signal();  // shown, but no socket
    EXPECT_TRUE(captured().all().empty());
    {
        MutexLock lock(g_socket_mutex);
        g_io_context = std::make_shared<asio::io_context>();  // left over from an earlier connection
    }
    close_client_connection();
    MutexLock lock(g_socket_mutex);
    EXPECT_FALSE(g_io_context);
    EXPECT_FALSE(g_client_socket);
    EXPECT_FALSE(shutdown_requested);
}

TEST_F(RelayDispatch, StartClientWithoutOrWithShortKeyFileCallsNoCallback) {
    char folder[] = "/tmp/relay_dispatch_XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    char previous[4096];
    ASSERT_TRUE(getcwd(previous, sizeof previous));
    ASSERT_EQ(chdir(folder), 0);
    int connected_calls = 0;
    auto on_connected = [&](bool) { ++connected_calls; };
    auto on_message = [](const std::string& line) { captured().add(line); };
    start_client("127.0.0.1", 1, "bob", "token", on_message, on_connected);
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::SIGN_KEY_NOT_OPENED});

    FILE* f = fopen("relay_sign_pub.key", "wb");
    fwrite(std::string(31, 'k').data(), 1, 31, f);
    fclose(f);
    captured().clear();
    start_client("127.0.0.1", 1, "bob", "token", on_message, on_connected);
    EXPECT_EQ(captured().all(), std::vector<std::string>{texts::relay::sign_key_short(31)});
    EXPECT_EQ(connected_calls, 0);

    f = fopen("relay_sign_pub.key", "wb");
    fwrite(std::string(40, 'k').data(), 1, 40, f);  // bytes after the 32nd are not looked at
    fclose(f);
    captured().clear();
    testing::internal::CaptureStderr();
    start_client("relay.example", 1, "bob", "token", on_message, on_connected);  // a name, not an address
    std::string err = testing::internal::GetCapturedStderr();
    // The key file's name is a diagnostic for standard error, not a line the user is shown.
    EXPECT_EQ(err.rfind(std::string(texts::relay::SIGN_KEY_LOADED) + "\n" + texts::relay::CLIENT_ERROR, 0), 0u) << err;
    EXPECT_EQ(captured().all(), (std::vector<std::string>{texts::relay::FAILED_TO_CONNECT}));
    EXPECT_EQ(connected_calls, 1);
    {
        MutexLock lock(g_socket_mutex);
        EXPECT_FALSE(g_client_socket);
    }
    unlink("relay_sign_pub.key");
    ASSERT_EQ(chdir(previous), 0);
    rmdir(folder);
}

}  // namespace
