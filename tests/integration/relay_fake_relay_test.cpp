// tests/integration/relay_fake_relay_test.cpp — the relay client against a hostile relay of the test's own
// on loopback: forged and replayed key exchanges, malformed and oversized lines, split and merged segments.
// The connection must stay up through all of it, and the own key must be answered exactly once.
#include <gtest/gtest.h>

#include <regex>

#include "relay/capabilities.h"
#include "relay/texts.h"
#include "relay_client_harness.h"
#include "server_fixture.h"

namespace {

// A relay played by the test: one listening socket on a free loopback port, one accepted connection.
struct FakeRelay {
    int listener = -1;
    int port = 0;
    LineSocket conn;

    FakeRelay() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 4);
        socklen_t length = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~FakeRelay() {
        if (listener >= 0) ::close(listener);
    }
    bool accept_client(int timeout_ms = 5000) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        conn.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return conn.fd >= 0;
    }
};

// Signs key messages with a key of the test's own, whose public half the client trusts.
struct Signer {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
    Signer() { crypto_sign_keypair(public_key, secret_key); }
    std::string key_line(const std::string& sender, const std::string& key_base64) const {
        std::string message = "KEYEX_FROM:" + sender + "|" + key_base64;
        std::vector<unsigned char> signed_message(message.size() + crypto_sign_BYTES);
        unsigned long long length = 0;
        crypto_sign(signed_message.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                    message.size(), secret_key);
        return "KEYEX_SIG:" + to_base64(signed_message.data(), static_cast<std::size_t>(length));
    }
};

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

class FakeRelayTest : public ::testing::Test {
protected:
    FakeRelay relay;
    Signer signer;
    std::string key_file;
    std::unique_ptr<ClientHarness> alice;

    void SetUp() override {
        ASSERT_EQ(sodium_init() < 0, false);
        char tmpl[] = "/tmp/brindle-fake-relay-key-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, signer.public_key, 32), 32);
        ::close(fd);
        key_file = tmpl;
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

}  // namespace
