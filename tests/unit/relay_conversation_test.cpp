// tests/unit/relay_conversation_test.cpp — the key-renewal rule, the queue of texts waiting for a session,
// relay notices and spellings, with the relay socket played by a loopback connection the test reads.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/texts.h"
#include "relay/capabilities.h"
#include "relay/connection.h"
#include "relay/conversation.h"
#include "relay/outgoing.h"
#include "relay/pending.h"
#include "relay/texts.h"
#include "relay_test_support.h"
#include "store/texts.h"

using namespace relay_test;

namespace {

// The far end of a loopback connection installed as the relay socket: what the client writes is read here.
struct LoopbackRelay {
    asio::io_context io;
    // Port 0 lets the system choose a free loopback port; the constructor reads it back through
    // local_endpoint() to connect the near end.
    asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    asio::ip::tcp::socket far{io};
    // Bytes read from the far end that do not yet end in a newline stay here between calls to
    // lines(), so a line split across reads is finished on a later call.
    std::string buffer;

    // The near end connects before the accept on this same thread; a listening socket completes
    // the handshake itself, so the connect does not wait for accept().
    LoopbackRelay() {
        auto near = std::make_shared<asio::ip::tcp::socket>(io);
        near->connect(acceptor.local_endpoint());
        acceptor.accept(far);
        // The near end is installed under g_socket_mutex as the client's relay socket, so the
        // client's sends reach `far`.
        MutexLock lock(g_socket_mutex);
        g_client_socket = near;
        // Lines go out through the connection's writer thread; the context is this object's own.
        g_relay_writer = start_relay_writer(std::shared_ptr<asio::io_context>(&io, [](asio::io_context*) {}), near);
    }
    // The installed socket is shut down and released under the lock, and only then does the
    // destructor wait up to 5 s for the relay workers. The writer was handed `io` through a
    // shared_ptr whose deleter does nothing, so `io` is still this object's member when the wait
    // ends.
    ~LoopbackRelay() {
        {
            MutexLock lock(g_socket_mutex);
            shut_down_and_release_locked(false);
        }
        wait_for_relay_workers(std::chrono::seconds(5));  // the writer lets go of the socket before `io` goes
    }
    // Every whole line written so far (the writer thread has had 20 ms to put them out).
    std::vector<std::string> lines() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asio::error_code ec;
        // available() gives 0 when nothing is pending, which ends the loop, so reading never
        // blocks. Bytes the writer puts out after the 20 ms turn up in a later call.
        while (std::size_t n = far.available(ec)) {
            std::string chunk(n, '\0');
            far.read_some(asio::buffer(chunk), ec);
            buffer += chunk;
        }
        std::vector<std::string> out;
        std::size_t lf;
        // Splits only on '\n'. For example, a buffer of "A\nB" yields {"A"} and keeps "B" for the
        // next call.
        while ((lf = buffer.find('\n')) != std::string::npos) {
            out.push_back(buffer.substr(0, lf));
            buffer.erase(0, lf + 1);
        }
        return out;
    }
};

// Our public key in base64, the form it takes after "KEYEX:" in the lines the client writes.
std::string own_key_text() { return own_public_key_base64(); }

// Copies the party's first 32 public-key bytes into a PublicKey, so it can be compared with what
// held_peer_key() returns.
PublicKey key_of(const Party& party) {
    PublicKey key;
    std::copy(party.public_key, party.public_key + 32, key.begin());
    return key;
}

// Each test starts with a clean client, the test relay signer installed, the user name "bob" and a
// fresh loopback socket. TearDown first drops the socket, which waits for the writer, and then
// resets the client parts.
class RelayConversation : public ::testing::Test {
protected:
    TestRelaySigner relay;
    std::unique_ptr<LoopbackRelay> socket;

    void SetUp() override {
        start_clean_client();
        relay.install();
        // snprintf cuts "bob" to USERNAME_SIZE and always terminates it.
        std::snprintf(username, USERNAME_SIZE, "%s", "bob");
        socket = std::make_unique<LoopbackRelay>();
    }
    void TearDown() override {
        socket.reset();
        reset_client_parts();
        relay_notice_observer = nullptr;
    }

    // Signs "KEYEX_FROM:name|key" with the test relay's key, as the relay would, and returns
    // whatever accept_peer_key() returns.
    bool accept_from(const std::string& name, const Party& party) {
        std::string error;
        return accept_peer_key(relay.sign("KEYEX_FROM:" + name + "|" + party.public_base64()),
                               capturing_context().on_message, error);
    }
    bool handle(const std::string& line) {
        std::string error;
        // True only when the line leaves the receive loop running (LineResult::Continue).
        return handle_relay_line(line, capturing_context(), error) == LineResult::Continue;
    }
    std::optional<PublicKey> held(const std::string& peer) { return held_peer_key(peer); }
    // Types a text as the chat screen does: its line first, then the relay client.
    std::string type(const std::string& peer, const std::string& text) {
        // Returns the line it filed, so tests can compare stored messages against it, with or
        // without a mark appended.
        std::string line = "[12:00:00] [bob]: " + text;
        add_message_to_session(peer, line);
        send_message_to_peer(text, peer);
        return line;
    }
};

// [SECTION] Key renewal

TEST(KeyRenewalRule, DecidesFromWhatIsHeld) {
    Party a, b, c;
    const PublicKey old_key = key_of(a), current = key_of(b), fresh = key_of(c);
    // ready tells whether the session is up, held is the key now held, replaced lists the keys
    // replaced earlier, and offered is the key that arrives.
    struct Row {
        const char* what;
        bool ready;
        std::optional<PublicKey> held;
        std::vector<PublicKey> replaced;
        PublicKey offered;
        KeyDecision expected;
    } rows[] = {
        {"first key", false, std::nullopt, {}, fresh, KeyDecision::Take},
        {"same key, session up", true, current, {}, current, KeyDecision::Same},
        {"same key after the peer left", false, current, {}, current, KeyDecision::Take},
        {"new key, session up (peer restarted)", true, current, {old_key}, fresh, KeyDecision::Renew},
        {"new key after the peer left", false, current, {}, fresh, KeyDecision::Take},
        {"replayed old key, session up", true, current, {old_key}, old_key, KeyDecision::Replayed},
        {"replayed old key, no session", false, current, {old_key}, old_key, KeyDecision::Replayed},
    };
    // The rows show that an offered key found in replaced is Replayed whether or not the session
    // is up. The held key is Same only while the session is up. Any other key is Renew while the
    // session is up and Take otherwise.
    for (const Row& row : rows)
        EXPECT_EQ(decide_peer_key(row.ready, row.held, row.replaced, row.offered), row.expected) << row.what;
}

TEST_F(RelayConversation, KeyRenewalThroughTheSignedExchange) {
    Party first, second;
    note_key_line_sent("alice");
    ASSERT_TRUE(accept_from("alice", first));
    EXPECT_TRUE(socket->lines().empty()) << "our offer a moment ago: no answer needed";

    // Same key again: nothing written, nothing said, key kept.
    captured().clear();
    ASSERT_TRUE(accept_from("alice", first));
    EXPECT_TRUE(socket->lines().empty());
    EXPECT_TRUE(captured().all().empty());
    EXPECT_EQ(held("alice"), key_of(first));

    // New key while the session is up: alice restarted. Our key goes to her once; the conversation says so.
    ASSERT_TRUE(accept_from("alice", second));
    // Exactly one line goes out: our key, addressed to alice.
    EXPECT_EQ(socket->lines(), std::vector<std::string>{"TO:alice|KEYEX:" + own_key_text()});
    EXPECT_EQ(held("alice"), key_of(second));
    EXPECT_TRUE(is_encryption_ready("alice"));
    auto lines = messages_of("alice");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), texts::relay::started_new_session("alice"));

    // The replaced key, replayed: refused for the rest of the run.
    ASSERT_TRUE(accept_from("alice", first));
    EXPECT_EQ(held("alice"), key_of(second));
    EXPECT_TRUE(socket->lines().empty());
    // Even with alice's session marked offline, the replayed first key is refused: the held key
    // stays the second one and the session does not become ready again.
    set_peer_session_offline("alice");
    ASSERT_TRUE(accept_from("alice", first));
    EXPECT_EQ(held("alice"), key_of(second));
    EXPECT_FALSE(is_encryption_ready("alice"));
}

TEST_F(RelayConversation, AKeySignedUnderTheAccountsSpellingJoinsTheConversation) {
    // The conversation is opened under "ALICE". Accepting a key signed for "alice" joins it rather
    // than opening a second one, and the session takes the signed spelling.
    add_message_to_session("ALICE", "[12:00:00] [bob]: hi");
    Party alice;
    ASSERT_TRUE(accept_from("alice", alice));
    MutexLock lock(chat_mutex);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].peer, "alice");
    EXPECT_EQ(sessions[0].messages.front(), "[12:00:00] [bob]: hi");
    EXPECT_EQ(active_chat_peer, "alice");
}

TEST_F(RelayConversation, LinesInsideAPeersPayloadAreNeverTheRelays) {
    Party first, forged;
    note_key_line_sent("alice");
    ASSERT_TRUE(accept_from("alice", first));
    // This line carries a valid relay signature, but it arrives inside mallory's routed payload,
    // so it must not change alice's key.
    const std::string signed_forgery = relay.sign("KEYEX_FROM:alice|" + forged.public_base64());
    // What an older relay passed on as text: unsealed, so nobody's words; dropped with a note, acted on never.
    const std::string payloads[] = {"KEYEX_SIG:" + signed_forgery, "ERROR:PEER_DISCONNECTED", texts::protocol::not_connected_notice("alice"),
                                    "KEYEX_CAPS:alice|resend"};
    // For each payload the loop goes on, no shutdown is requested, alice's key and session are
    // unchanged, and mallory's conversation gets the drop note.
    for (const std::string& payload : payloads) {
        captured().clear();
        ASSERT_TRUE(handle("FROM:mallory|" + payload)) << payload;
        EXPECT_FALSE(shutdown_requested.load()) << payload;
        EXPECT_EQ(held("alice"), key_of(first)) << payload;
        EXPECT_TRUE(is_encryption_ready("alice")) << payload;
        auto filed = messages_of("mallory");
        ASSERT_FALSE(filed.empty());
        EXPECT_EQ(filed.back(), texts::relay::unsealed_dropped("mallory")) << payload;
    }
    EXPECT_FALSE(peer_supports("alice", "resend"));
}

// [SECTION] Pending queue

TEST(PendingQueueTable, OrderExpiryAndNeverTwice) {
    PendingQueue queue;
    auto t0 = PendingClock::now();
    pending_add(queue, "alice", "a1", "line a1", t0);
    pending_add(queue, "carol", "c1", "", t0 + std::chrono::seconds(1));
    pending_add(queue, "alice", "a2", "line a2", t0 + std::chrono::seconds(2));
    // "ALICE" is listed as a peer of its own next to "alice" until the rename, and pending_peers()
    // lists peers in the order they were first added.
    pending_add(queue, "ALICE", "a3", "", t0 + std::chrono::seconds(3));
    EXPECT_EQ(pending_peers(queue), (std::vector<std::string>{"alice", "carol", "ALICE"}));

    // After the rename, a3 is queued under "alice" behind a2.
    pending_rename(queue, "ALICE", "alice");
    struct Row {
        const char* what;
        std::function<std::vector<PendingMessage>()> take;
        std::vector<std::string> texts;
    } rows[] = {
        {"nothing has waited 10 s", [&] { return pending_take_expired(queue, t0 + std::chrono::seconds(9), std::chrono::seconds(10)); }, {}},
        {"texts 10 s old or older expire, oldest first", [&] { return pending_take_expired(queue, t0 + std::chrono::seconds(11), std::chrono::seconds(10)); }, {"a1", "c1"}},
        {"alice's other texts, in order, renamed one included", [&] { return pending_take_for(queue, "alice"); }, {"a2", "a3"}},
        {"taken texts are gone", [&] { return pending_take_for(queue, "alice"); }, {}},
        {"and never expire later", [&] { return pending_take_expired(queue, t0 + std::chrono::hours(1), std::chrono::seconds(10)); }, {}},
    };
    // The rows run in order, each on the queue the earlier rows left.
    for (const Row& row : rows) {
        std::vector<std::string> texts;
        for (const PendingMessage& m : row.take()) texts.push_back(m.text);
        EXPECT_EQ(texts, row.texts) << row.what;
    }
    EXPECT_FALSE(pending_has(queue, "alice"));
}

TEST_F(RelayConversation, TextsBeforeTheSessionWaitMarkedAndGoInOrderOnce) {
    Party alice;
    const std::string l1 = type("alice", "first"), l2 = type("alice", "second");
    // One key offer for both; both lines marked as waiting.
    EXPECT_EQ(socket->lines(), std::vector<std::string>{"TO:alice|KEYEX:" + own_key_text()});
    EXPECT_EQ(messages_of("alice"), (std::vector<std::string>{l1 + texts::relay::WAITING_MARK, l2 + texts::relay::WAITING_MARK}));

    ASSERT_TRUE(accept_from("alice", alice));
    std::vector<std::string> sent = socket->lines();
    ASSERT_EQ(sent.size(), 2u) << "the answer to an offer of ours needs no reply; then the two texts";
    std::vector<std::string> opened;
    for (const std::string& line : sent) {
        // Each line must begin with "TO:alice|". substr(9) drops those 9 characters and leaves the
        // sealed payload.
        ASSERT_EQ(line.rfind("TO:alice|", 0), 0u) << line;
        // Opened with alice's keys and our public key, each payload must read back as the text
        // that was typed, in the order it was typed.
        opened.push_back(open_as(alice, own_public_key().data(), line.substr(9)));
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"first", "second"}));
    auto lines = messages_of("alice");
    // Once a text has been sent, its filed line loses the waiting mark.
    EXPECT_EQ(lines[0], l1);
    EXPECT_EQ(lines[1], l2);

    // A repeat of the same key delivers nothing again; a new text goes straight out.
    ASSERT_TRUE(accept_from("alice", alice));
    EXPECT_TRUE(socket->lines().empty());
    type("alice", "third");
    sent = socket->lines();
    // With the session up, the third text is sealed and sent at once, with no new key offer.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(open_as(alice, own_public_key().data(), sent[0].substr(9)), "third");
}

TEST_F(RelayConversation, APeerNotConnectedFailsWhatWaitsAndLetsItsKeyBeAnsweredLater) {
    const std::string line = type("carol", "anyone?");
    // The only line written is our key offer; carol has offered nothing yet.
    EXPECT_EQ(socket->lines().size(), 1u);  // the key offer
    ASSERT_TRUE(handle(texts::protocol::not_connected_notice("carol")));
    const std::string shown = texts::store::system_line(texts::protocol::not_connected("carol"));
    EXPECT_TRUE(captured().has(shown));
    auto lines = messages_of("carol");
    // The waiting text is marked not delivered. It is followed by the relay's notice as a system
    // line and a summary that counts 1 failed text.
    EXPECT_EQ(lines[0], line + texts::relay::NOT_DELIVERED_MARK);
    EXPECT_EQ(lines[1], shown);
    EXPECT_EQ(lines[2], texts::relay::not_delivered(1, "carol", texts::relay::reason_not_connected("carol")));
    // The record of our offer is cleared, so carol's later key is not taken as an answer to it and
    // gets ours in reply.
    EXPECT_FALSE(was_key_sent("carol"));

    // carol comes online and offers her key: ours goes back even though we offered once.
    Party carol;
    ASSERT_TRUE(accept_from("carol", carol));
    EXPECT_EQ(socket->lines(), std::vector<std::string>{"TO:carol|KEYEX:" + own_key_text()});
    // Accepting carol's key adds one line to the three before, and only the key reply is written.
    EXPECT_EQ(messages_of("carol").size(), 4u) << "the failed text is not sent behind the user's back";
}

TEST_F(RelayConversation, ANewOwnKeyPairEndsEverySessionAndTheNextTextOffersIt) {
    Party alice;
    note_key_line_sent("alice");
    ASSERT_TRUE(accept_from("alice", alice));
    ASSERT_TRUE(is_encryption_ready("alice"));
    // A new own key pair makes alice's session not ready, so the next text must offer the new key
    // first.
    make_own_key_pair();  // logged in again: alice still holds the old public key
    EXPECT_FALSE(is_encryption_ready("alice"));
    const std::string line = type("alice", "after a new log-in");
    EXPECT_EQ(socket->lines(), std::vector<std::string>{"TO:alice|KEYEX:" + own_key_text()});
    EXPECT_EQ(messages_of("alice").back(), line + texts::relay::WAITING_MARK);
}

TEST_F(RelayConversation, RelayNoticesAndSpellingLines) {
    ASSERT_TRUE(handle(texts::protocol::notice_line(texts::protocol::SERVER_SHUTTING_DOWN)));
    EXPECT_TRUE(captured().has(texts::store::system_line(texts::protocol::SERVER_SHUTTING_DOWN)));

    type("bob1", "hello");
    // Reads and discards the key offer to bob1, so the later lines() call sees only what follows.
    socket->lines();
    // "Bob1" folds like "bob1", so the conversation takes that spelling; "Mallory" does not fold
    // like "carol" and changes nothing.
    ASSERT_TRUE(handle("KEYEX_NAME:bob1|Bob1"));
    ASSERT_TRUE(handle("KEYEX_NAME:carol|Mallory"));  // not a spelling of the same name: ignored
    {
        MutexLock lock(chat_mutex);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].peer, "Bob1");
    }
    Party bob1;
    // Capabilities are recorded before the key is taken. "later-feature" does not count as
    // "later", because items match only whole.
    ASSERT_TRUE(handle("KEYEX_CAPS:Bob1|resend,later-feature"));
    ASSERT_TRUE(accept_from("Bob1", bob1));
    EXPECT_TRUE(peer_supports("Bob1", "resend"));
    EXPECT_FALSE(peer_supports("Bob1", "later"));
    std::vector<std::string> sent = socket->lines();
    ASSERT_FALSE(sent.empty());
    // The last line written is the waiting "hello", now sealed to Bob1 and addressed under the new
    // spelling. Its payload starts after the first '|'.
    EXPECT_EQ(open_as(bob1, own_public_key().data(), sent.back().substr(sent.back().find('|') + 1)), "hello");
    EXPECT_EQ(sent.back().rfind("TO:Bob1|", 0), 0u);
}

TEST(CapabilityList, WholeItemsOnly) {
    struct Row {
        const char* list;
        const char* feature;
        bool has;
    } rows[] = {{"resend", "resend", true},      {"a,resend,b", "resend", true}, {"resend2", "resend", false},
                {"pre-resend", "resend", false}, {"", "resend", false}};
    // Items are separated by commas and must match the feature exactly, so an empty list holds
    // nothing.
    for (const Row& row : rows) EXPECT_EQ(capability_list_has(row.list, row.feature), row.has) << row.list;
}

}  // namespace
