// tests/integration/relay_fake_relay_test.cpp — the relay client against a hostile relay of the test's own
// on loopback: forged and replayed key exchanges, malformed and oversized lines, split and merged segments.
// The connection must stay up through all of it, and the own key must be answered exactly once.
#include <gtest/gtest.h>

#include <regex>

#include "app/chat_logic.h"
#include "relay/capabilities.h"
#include "relay/identity.h"
#include "relay/texts.h"
#include "fake_relay.h"
#include "relay_client_harness.h"
#include "server_fixture.h"
#include "store/texts.h"

namespace {

struct BoxKeys {
    unsigned char public_key[crypto_box_PUBLICKEYBYTES], secret_key[crypto_box_SECRETKEYBYTES];
    BoxKeys() { crypto_box_keypair(public_key, secret_key); }
    std::string public_base64() const { return to_base64(public_key, sizeof public_key); }
    std::string seal_for(const unsigned char* to, const std::string& text) const {
        unsigned char nonce[crypto_box_NONCEBYTES];
        randombytes_buf(nonce, sizeof nonce);
        std::vector<unsigned char> cipher(text.size() + crypto_box_MACBYTES);
        if (crypto_box_easy(cipher.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce, to,
                            secret_key) != 0)
            return "";
        return to_base64(nonce, sizeof nonce) + "::" + to_base64(cipher.data(), cipher.size());
    }
};

// A peer of today as the fake relay plays it: a session key, an identity key, and the lines its client
// would make reach alice (the relay's signed key with the announcement in front, a sealed identity proof).
struct FakePeer {
    BoxKeys session;
    IdentityKey identity_public{};
    unsigned char identity_secret[crypto_sign_SECRETKEYBYTES];
    FakePeer() { crypto_sign_keypair(identity_public.data(), identity_secret); }
    // The same user after a restart: the identity key is the profile's, the session key is new.
    FakePeer restarted() const {
        FakePeer again;
        again.identity_public = identity_public;
        std::copy(identity_secret, identity_secret + sizeof identity_secret, again.identity_secret);
        return again;
    }
    std::string announce(const Signer& relay, const std::string& name) const {
        return "KEYEX_CAPS:" + name + "|" + OWN_CAPABILITIES + "\n" + relay.key_line(name, session.public_base64()) + "\n";
    }
    std::string sealed(const std::string& name, const std::string& text) const {
        return "FROM:" + name + "|" + session.seal_for(own_public_key().data(), text) + "\n";
    }
    std::string proof(const std::string& name) const {
        SessionKey mine{};
        std::copy(session.public_key, session.public_key + 32, mine.begin());
        return sealed(name, make_identity_proof(identity_secret, identity_public, mine, own_public_key()));
    }
    // What a payload alice sealed for this peer's session key says ("" when it is not for this key).
    std::string open(const std::string& payload) const {
        const std::size_t sep = payload.find("::");
        if (sep == std::string::npos) return "";
        unsigned char nonce[crypto_box_NONCEBYTES];
        std::vector<unsigned char> cipher(payload.size());
        std::size_t nonce_length = 0, cipher_length = 0;
        if (!from_base64(payload.substr(0, sep), nonce, sizeof nonce, nonce_length) ||
            !from_base64(payload.substr(sep + 2), cipher.data(), cipher.size(), cipher_length) ||
            cipher_length < crypto_box_MACBYTES)
            return "";
        std::vector<unsigned char> plain(cipher_length - crypto_box_MACBYTES + 1);
        if (crypto_box_open_easy(plain.data(), cipher.data(), cipher_length, nonce, own_public_key().data(),
                                 session.secret_key) != 0)
            return "";
        return std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(cipher_length - crypto_box_MACBYTES));
    }
};

class FakeRelayTest : public ::testing::Test {
protected:
    FakeRelay relay;
    Signer signer;
    std::string key_file;
    std::unique_ptr<ClientHarness> alice;

    void SetUp() override {
        ASSERT_EQ(sodium_init() < 0, false);
        key_file = signer.public_key_file();
        ASSERT_FALSE(key_file.empty());
        alice = std::make_unique<ClientHarness>(key_file);
        alice->connect(relay.port, "alice", "token-of-alice");
        ASSERT_TRUE(relay.accept_client());
        ASSERT_EQ(relay.conn.read_line(), "alice|token-of-alice");
        ASSERT_EQ(relay.conn.read_line(), std::string("KEYEX_CAPS:") + OWN_CAPABILITIES);  // follows the hello
    }
    void TearDown() override {
        alice.reset();
        std::remove(key_file.c_str());
    }
    // Sends lines and waits until the client has handled a marker line sent after them.
    void send_and_settle(const std::string& bytes) {
        static int marker = 0;
        std::string notice = "settled " + std::to_string(++marker);
        ASSERT_TRUE(relay.conn.send_raw(bytes + "SYSTEM: " + notice + "\n"));
        ASSERT_TRUE(alice->wait_for_line("[SYSTEM]: " + notice)) << alice->dump();  // shown as a system line
    }
    std::string own_key() { return own_public_key_base64(); }
    // Every line alice writes until she is quiet for `quiet_ms`.
    std::vector<std::string> lines_written(int quiet_ms = 300) {
        std::vector<std::string> out;
        for (std::string line; !(line = relay.conn.read_line(quiet_ms)).empty();) out.push_back(line);
        return out;
    }
    // What alice's lines to `to` say when opened with `peer`'s session key (lines it cannot open are left out).
    static std::vector<std::string> readable_by(const FakePeer& peer, const std::string& to,
                                                const std::vector<std::string>& lines) {
        std::vector<std::string> texts;
        for (const std::string& line : lines)
            if (line.rfind("TO:" + to + "|", 0) == 0)
                if (std::string text = peer.open(line.substr(4 + to.size())); !text.empty()) texts.push_back(text);
        return texts;
    }
    static bool any_says(const std::vector<std::string>& texts, const std::string& part) {
        for (const std::string& t : texts)
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    void load_alices_identity() {
        std::string error;
        ASSERT_TRUE(load_own_identity("alice", error)) << error;
    }
};

TEST_F(FakeRelayTest, ForgedKeyIsRefusedAndTheGenuineOneAnsweredExactlyOnce) {
    Signer impostor;
    BoxKeys bob;
    send_and_settle(impostor.key_line("bob", bob.public_base64()) + "\n");
    EXPECT_EQ(alice->count(texts::relay::INVALID_SIGNATURE), 1);
    EXPECT_FALSE(is_encryption_ready("bob"));
    {
        MutexLock lock(key_tables_mutex);
        EXPECT_TRUE(peer_public_keys.empty());
    }

    std::string genuine = signer.key_line("bob", bob.public_base64());
    send_and_settle(genuine + "\n");
    EXPECT_EQ(relay.conn.read_line(), "TO:bob|KEYEX:" + own_key());
    EXPECT_EQ(alice->count(texts::relay::session_established("bob")), 1);
    EXPECT_TRUE(is_encryption_ready("bob"));

    // replayed while the session is up: ignored; after bob's sealed "/disconnect" a new key (bob signed in
    // again) is stored and answered once, since bob's new session may not have ours
    BoxKeys bob_again;
    send_and_settle(genuine + "\n" + "FROM:bob|" + bob.seal_for(own_public_key().data(), "/disconnect") + "\n" +
                    signer.key_line("bob", bob_again.public_base64()) + "\n");
    EXPECT_EQ(alice->count(texts::relay::session_established("bob")), 2);
    EXPECT_EQ(relay.conn.read_line(), "TO:bob|KEYEX:" + own_key());
    send_and_settle(signer.key_line("bob", bob_again.public_base64()) + "\n");  // the same key again: nothing
    send_typing_signal();  // the next line on the wire must be this notice, not a second key reply
    EXPECT_EQ(relay.conn.read_line(), "TO:bob|/typing");
    MutexLock lock(key_tables_mutex);
    EXPECT_EQ(0, std::memcmp(peer_public_keys["bob"].data(), bob_again.public_key, 32));
}

TEST_F(FakeRelayTest, HostileLinesAreReportedAndTheConnectionStaysUp) {
    BoxKeys bob;
    mark_key_sent("bob");
    send_and_settle(signer.key_line("bob", bob.public_base64()) + "\n");
    ASSERT_TRUE(is_encryption_ready("bob"));

    std::vector<unsigned char> big_signed(5000, 1);
    std::string several_megabytes(3 << 20, 'A');
    struct Case { std::string line, told; };
    const Case cases[] = {
        {"FROM:bob|%%%%::AAAA", texts::relay::DECRYPTION_BASE64_ERROR},
        // ciphertext cut after whole base64 groups: decodes, but cannot open
        {"FROM:bob|" + bob.seal_for(own_public_key().data(), "a message long enough to cut").substr(0, 58),
         texts::relay::DECRYPTION_FAILED},
        {"FROM:bob|AAAAAAAA::" + bob.seal_for(own_public_key().data(), "x").substr(34), texts::relay::DECRYPTION_FAILED},
        {"KEYEX_SIG:" + to_base64(big_signed.data(), big_signed.size()),
         texts::relay::SIGNED_KEY_UNDECODABLE},
        {"KEYEX_SIG:@@@", texts::relay::SIGNED_KEY_UNDECODABLE},
        {"FROM:bob|" + several_megabytes + "::AAAA", texts::relay::UNKNOWN_MESSAGE_FORMAT},  // over the line bound
        {several_megabytes, texts::relay::UNKNOWN_MESSAGE_FORMAT},
        {"no bar at all", texts::relay::UNKNOWN_MESSAGE_FORMAT},
    };
    for (const Case& c : cases) {
        int before = alice->count(c.told);
        send_and_settle(c.line + "\n");
        EXPECT_EQ(alice->count(c.told), before + 1) << c.line.substr(0, 80);
    }
    EXPECT_EQ(alice->connected_calls(), std::vector<bool>{true});

    // still up: two lines in one segment, then one line split over three segments, all handled in order
    std::string first = "FROM:bob|" + bob.seal_for(own_public_key().data(), "one");
    std::string second = "FROM:bob|" + bob.seal_for(own_public_key().data(), "two");
    std::string third = std::string("\0\0", 2) + "FROM:bob|" + bob.seal_for(own_public_key().data(), "three") + "\r\n";
    ASSERT_TRUE(relay.conn.send_raw(first + "\n" + second + "\n" + third.substr(0, 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(relay.conn.send_raw(third.substr(10, 30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_and_settle(third.substr(40));
    auto lines = [] {
        MutexLock lock(chat_mutex);
        for (const ChatSession& s : sessions)
            if (s.peer == "bob") return s.messages;
        return std::vector<std::string>{};
    }();
    std::vector<std::string> texts;
    for (const std::string& l : lines)
        if (l.size() > 11 && l[0] == '[' && l.find("] [bob]: ") == 9) texts.push_back(l.substr(18));
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(FakeRelayTest, ReAnnouncesTheOwnKeyToAPeerThatReconnected) {
    // bob's key arrives while ours already went out in an earlier connection; a sealed message from him after
    // our key_sent_for was never set (fresh run) makes the client re-announce its key once.
    BoxKeys bob;
    send_and_settle(signer.key_line("bob", bob.public_base64()) + "\n");
    ASSERT_EQ(relay.conn.read_line(), "TO:bob|KEYEX:" + own_key());
    {
        MutexLock lock(key_tables_mutex);
        key_sent_for.clear();
    }
    send_and_settle("FROM:bob|" + bob.seal_for(own_public_key().data(), "hello again") + "\n");
    EXPECT_EQ(relay.conn.read_line(), "KEYEX_FROM:alice|" + own_key());
    EXPECT_EQ(alice->count(texts::relay::resent_public_key("bob")), 1);
    send_and_settle("FROM:bob|" + bob.seal_for(own_public_key().data(), "and again") + "\n");
    send_typing_signal();
    EXPECT_EQ(relay.conn.read_line(), "TO:bob|/typing");  // no second re-announcement
}

TEST_F(FakeRelayTest, SealedMessagesOnTheWireOpenForThePeer) {
    BoxKeys bob;
    mark_key_sent("bob");
    note_key_line_sent("bob");  // our key went out a moment ago: bob's is its answer, not answered again
    send_and_settle(signer.key_line("bob", bob.public_base64()) + "\n");
    send_message_to_peer("secret text", "bob");
    std::string line = relay.conn.read_line();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(TO:bob\|([A-Za-z0-9+/]{32})::([A-Za-z0-9+/=]+))"))) << line;
    unsigned char nonce[24], cipher[64], plain[64];
    std::size_t nonce_length = 0, cipher_length = 0;
    ASSERT_TRUE(from_base64(m[1], nonce, sizeof nonce, nonce_length));
    ASSERT_TRUE(from_base64(m[2], cipher, sizeof cipher, cipher_length));
    ASSERT_EQ(cipher_length, 11u + crypto_box_MACBYTES);
    ASSERT_EQ(crypto_box_open_easy(plain, cipher, cipher_length, nonce, own_public_key().data(), bob.secret_key), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 11), "secret text");

    send_message_to_peer("/typing", "bob");  // the control text goes unsealed once a session exists
    EXPECT_EQ(relay.conn.read_line(), "TO:bob|/typing");
    send_message_to_peer("KEYEX: typed by the user", "bob");  // user text is never sent in the clear
    line = relay.conn.read_line();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(TO:bob\|[A-Za-z0-9+/]{32}::[A-Za-z0-9+/=]+)"))) << line;
    send_message_to_peer("/disconnect", "bob");
    EXPECT_NE(relay.conn.read_line().find("::"), std::string::npos);
    bool eof = false;
    relay.conn.read_line(300, &eof);
    EXPECT_FALSE(eof);  // the sealed "/disconnect" ends the conversation with bob, not the relay connection
}

TEST_F(FakeRelayTest, StartWithShortKeyFileReleasesTheEarlierSocketAndCallsNoCallback) {
    {
        std::FILE* f = std::fopen("relay_sign_pub.key", "wb");  // the harness's working folder
        ASSERT_TRUE(f);
        std::fwrite(signer.public_key, 1, 31, f);
        std::fclose(f);
    }
    alice->connect(relay.port, "alice", "token-of-alice");
    EXPECT_EQ(alice->count(texts::relay::sign_key_short(31)), 1);
    EXPECT_TRUE(relay.conn.closed_by_peer());
    {
        MutexLock lock(g_socket_mutex);
        EXPECT_FALSE(g_client_socket);
    }
    // the old receive thread ends quietly: its connection was replaced, so no "Disconnected" and no callback
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(alice->count(texts::relay::DISCONNECTED_FROM_RELAY), 0);
    EXPECT_EQ(alice->connected_calls(), std::vector<bool>{true});
}

// The relay re-spells an account it already carries a pinned, verified conversation for, and hands on a
// key and an identity proof of its own under the new spelling: the pin of the account must meet them.
TEST_F(FakeRelayTest, ARespelledNameMeetsThePinOfTheAccountItRespells) {
    load_alices_identity();
    struct Case {
        const char* known;
        const char* respelled;
        bool name_line;  // the relay also sends its unsigned spelling line first
    };
    const Case cases[] = {{"Bob", "BOB", true}, {"carol", "CaRoL", false}, {"\xC3\xA9lodie", "\xC3\x89LODIE", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.respelled);
        FakePeer genuine, impostor;
        send_and_settle(genuine.announce(signer, c.known) + genuine.proof(c.known));
        ASSERT_EQ(identity_view(c.known).status, IdentityStatus::Unverified);
        ASSERT_TRUE(mark_identity_verified(c.known));

        send_and_settle((c.name_line ? std::string("KEYEX_NAME:") + c.known + "|" + c.respelled + "\n" : "") +
                        impostor.announce(signer, c.respelled) + impostor.proof(c.respelled));
        EXPECT_EQ(alice->count(texts::store::system_line(texts::relay::identity_changed_warning(c.respelled))), 1)
            << alice->dump();
        for (const char* name : {c.known, c.respelled}) {
            EXPECT_EQ(identity_view(name).status, IdentityStatus::Changed) << name;
            EXPECT_TRUE(identity_view(name).warning) << name;
        }
        // The verified mark stays with the genuine key: the impostor's safety code is not the verified one.
        IdentityKey own = *own_identity_key();
        EXPECT_EQ(identity_view(c.respelled).safety_code, safety_code(own, impostor.identity_public));
        lines_written(100);
    }
}

// A line that reaches alice unsealed claims to be bob's words; the relay (or anyone on its path) wrote it.
TEST_F(FakeRelayTest, UnsealedTextIsNeverShownAsAPeersWords) {
    BoxKeys bob;
    mark_key_sent("bob");
    note_key_line_sent("bob");
    send_and_settle(signer.key_line("bob", bob.public_base64()) + "\n");
    send_and_settle("FROM:bob|send the money to mallory\nFROM:bob|and again in the clear\n");
    const std::vector<std::string> lines = relay_test::messages_of("bob");
    for (const char* words : {"send the money", "in the clear"}) {
        for (const std::string& line : lines) EXPECT_EQ(line.find(words), std::string::npos) << line;
        EXPECT_EQ(alice->dump().find(words), std::string::npos) << alice->dump();
    }
    int notes = 0;
    for (const std::string& line : lines) notes += line == texts::relay::unsealed_dropped("bob");
    EXPECT_EQ(notes, 2) << ::testing::PrintToString(lines);
    // A sealed text from bob still reads as his.
    send_and_settle("FROM:bob|" + bob.seal_for(own_public_key().data(), "sealed words") + "\n");
    EXPECT_NE(relay_test::messages_of("bob").back().find("[bob]: sealed words"), std::string::npos);
}

// After a key swap the relay asks, under the swapped key, for everything sent lately. Nothing kept may be
// sealed for that key before its identity proof fits the pin; the genuine peer's next session gets it all.
TEST_F(FakeRelayTest, NothingIsSentAgainForANewKeyBeforeItsIdentityProofFits) {
    load_alices_identity();
    FakePeer bob, mallory;
    const FakePeer bob_again = bob.restarted();
    mark_key_sent("bob");
    note_key_line_sent("bob");
    send_and_settle(bob.announce(signer, "bob") + bob.proof("bob"));
    ASSERT_EQ(identity_view("bob").status, IdentityStatus::Unverified);
    send_message_to_peer("the vault code is 4711", "bob");
    ASSERT_TRUE(any_says(readable_by(bob, "bob", lines_written()), "4711"));

    // the swapped key asks at once; then with a proof of the relay's own identity key
    send_and_settle(mallory.announce(signer, "bob") + mallory.sealed("bob", "/resend 5"));
    EXPECT_FALSE(any_says(readable_by(mallory, "bob", lines_written()), "4711"));
    send_and_settle(mallory.proof("bob") + mallory.sealed("bob", "/resend 5"));
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::Changed);
    EXPECT_FALSE(any_says(readable_by(mallory, "bob", lines_written()), "4711"));

    // bob's own next session proves his pinned identity first, as his client does, and then asks
    send_and_settle(bob_again.announce(signer, "bob") + bob_again.proof("bob") + bob_again.sealed("bob", "/resend 5"));
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::Unverified);
    EXPECT_TRUE(any_says(readable_by(bob_again, "bob", lines_written()), "4711"));
}

// Alice reads bob's conversation when mallory's key arrives: the identity row's button, the typing notice
// and the shown conversation stay bob's.
TEST_F(FakeRelayTest, AKeyFromSomeoneElseLeavesTheShownConversationAndItsButtonsAlone) {
    load_alices_identity();
    FakePeer bob, mallory;
    send_and_settle(bob.announce(signer, "bob") + bob.proof("bob"));
    {
        MutexLock lock(chat_mutex);
        ASSERT_EQ(active_chat_peer, "bob");
    }
    send_and_settle(mallory.announce(signer, "mallory") + mallory.proof("mallory"));
    ASSERT_EQ(identity_view("mallory").status, IdentityStatus::Unverified);
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(active_chat_peer, "bob");
        ASSERT_GE(active_session, 0);
        EXPECT_EQ(sessions[static_cast<std::size_t>(active_session)].peer, "bob");
    }
    EXPECT_TRUE(press_mark_verified());
    EXPECT_EQ(identity_view("bob").status, IdentityStatus::Verified);
    EXPECT_EQ(identity_view("mallory").status, IdentityStatus::Unverified);
    lines_written();
    send_typing_signal();
    EXPECT_EQ(relay.conn.read_line(), "TO:bob|/typing");
}

}  // namespace
