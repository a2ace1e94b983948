// tests/integration/relay_offline_fake_relay_test.cpp — the client's queue path against a relay played by
// the test: the device line after the hello, prekeys published at log-in, a text sealed for a peer's bundle
// and its marks following the relay's answers and the peer's receipts, queued messages shown once and
// acknowledged, and what must be refused (a tampered or replayed payload, a bundle that does not fit the
// pin or its own signature) with a note and nothing sent. The peer bob is played with the client's own
// offline records, as a second profile would hold them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "fake_relay.h"
#include "relay/capabilities.h"
#include "relay/identity.h"
#include "relay/offline.h"
#include "relay/offline_state.h"
#include "relay/receipts.h"
#include "relay/texts.h"
#include "relay_client_harness.h"

namespace {

// A test fixture connects alice's client to a FakeRelay and reads each line the client writes. It
// plays bob with his own device and his own record of alice. The prekey server is replaced by
// hooks that share one PrekeyFake with the tests, so each test can change the bundles served and
// inspect what was published. Helpers open alice's QUEUE lines as bob and seal bob's replies for
// her. Each reply batch ends with a SYSTEM notice, and seeing that notice echoed proves alice has
// handled every line before it.
constexpr std::uint32_t BOB_DEVICE = 22;

// State shared by the hook lambdas and the tests, held through a shared_ptr that the lambdas
// capture. Every access, from the hooks or from the tests, takes the mutex.
struct PrekeyFake {
    std::mutex mutex;
    // Returned by every bundle lookup; Ok unless a test sets NotFound to stand for a peer with no
    // prekeys.
    PrekeyCall bundle_answer = PrekeyCall::Ok;
    std::vector<PrekeyBundle> bundles;
    std::vector<PrekeyState> published;  // what each publish carried
    // The first-index argument of each publish, in the same order as published; the log-in publish
    // is expected to pass 0.
    std::vector<std::uint32_t> published_from;
};

// Fixture state is rebuilt for each test, but username, the prekey hooks and the read-receipt
// setting are globals, so TearDown puts them back.
class OfflineFakeRelayTest : public ::testing::Test {
protected:
    FakeRelay relay;
    Signer signer;
    std::string key_file;
    std::unique_ptr<ClientHarness> alice;
    // Created with the fixture so hooks_of can capture it in SetUp before log-in publishes
    // anything.
    std::shared_ptr<PrekeyFake> fake = std::make_shared<PrekeyFake>();
    // bob's identity and prekeys, made from a random seed in SetUp; the first bundle the fake
    // serves is built from them.
    OwnDevice bob;
    PeerRecord bob_holds;  // bob's record of alice
    // Read after log-in and asserted nonzero; it appears in the DEVICE hello line and is passed
    // when bob opens alice's payloads.
    std::uint32_t alice_device = 0;
    // Pre-incremented by queued_from_bob, so the first queue entry number is 101.
    int next_entry = 100;

    // Order matters: the hooks are installed before offline_log_in, so the log-in publish is
    // recorded, and the device id is read after log-in, so the DEVICE hello line can be checked.
    void SetUp() override {
        key_file = signer.public_key_file();
        ASSERT_FALSE(key_file.empty());
        alice = std::make_unique<ClientHarness>(key_file);
        std::snprintf(username, USERNAME_SIZE, "%s", "alice");  // whose lines the marks go on
        Key32 seed{};
        randombytes_buf(seed.data(), seed.size());
        bob.identity = identity_key_pair_from_seed(seed);
        // Prekeys for BOB_DEVICE; the served bundle offers the first one-time key.
        bob.prekeys = make_prekey_state(bob.identity, BOB_DEVICE, std::time(nullptr));
        fake->bundles = {bundle_for(bob.prekeys, bob.identity.public_key, &bob.prekeys.one_time[0])};
        set_prekey_hooks(hooks_of(fake));
        std::string error;
        ASSERT_TRUE(load_own_identity("alice", error)) << error;
        ASSERT_TRUE(offline_log_in("alice", error)) << error;
        alice_device = own_device_id();
        ASSERT_NE(alice_device, 0u);
        // The relay must read the hello in this order: credentials, capabilities, then the device
        // line.
        alice->connect(relay.port, "alice", "token-of-alice");
        ASSERT_TRUE(relay.accept_client());
        ASSERT_EQ(relay.conn.read_line(), "alice|token-of-alice");
        ASSERT_EQ(relay.conn.read_line(), std::string("KEYEX_CAPS:") + OWN_CAPABILITIES);
        ASSERT_EQ(relay.conn.read_line(), "DEVICE:" + std::to_string(alice_device));  // in the hello's write
        // Each test starts only after the delivery worker has gone idle.
        ASSERT_TRUE(wait_for_delivery_worker(5000));
    }
    // alice is destroyed before log-out; the hooks and receipt setting are restored because other
    // tests change them.
    void TearDown() override {
        wait_for_delivery_worker(5000);
        alice.reset();
        offline_log_out();
        set_prekey_hooks({});
        set_read_receipts_enabled(true);
        std::remove(key_file.c_str());
    }

    // status always answers NotFound, so log-in treats the server as holding nothing for the
    // device. publish records every call. bundle hands back a copy of the current bundles with
    // bundle_answer.
    static PrekeyHooks hooks_of(std::shared_ptr<PrekeyFake> fake) {
        PrekeyHooks hooks;
        hooks.status = [](std::uint32_t, std::size_t&, std::uint32_t&) { return PrekeyCall::NotFound; };
        hooks.publish = [fake](const PrekeyState& state, const Key32&, std::uint32_t first) {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->published.push_back(state);
            fake->published_from.push_back(first);
            return PrekeyCall::Ok;
        };
        hooks.bundle = [fake](const std::string&, std::vector<PrekeyBundle>& devices) {
            std::lock_guard<std::mutex> lock(fake->mutex);
            devices = fake->bundles;
            return fake->bundle_answer;
        };
        return hooks;
    }

    // A fixed timestamp lets tests compare whole lines, with a mark appended, by equality.
    std::string own_line(const std::string& text) { return "[12:00:00] [alice]: " + text; }
    // The line is added before sending, so the marks the client later appends land on that exact
    // line.
    void type_to_bob(const std::string& text) {
        add_message_to_session("bob", own_line(text));
        send_message_to_peer(text, "bob");
    }
    // Matches whole lines under chat_mutex; a line that has since gained a mark no longer matches
    // its bare form.
    static bool conversation_has(const std::string& peer, const std::string& line) {
        MutexLock lock(chat_mutex);
        for (const ChatSession& s : sessions)
            if (s.peer == peer)
                for (const std::string& m : s.messages)
                    if (m == line) return true;
        return false;
    }
    // Adds each comparison's bool as 0 or 1. For example, tail "hello bob" plus READ_MARK counts
    // how many of bob's lines carry that read mark.
    static int lines_ending(const std::string& peer, const std::string& tail) {
        MutexLock lock(chat_mutex);
        int n = 0;
        for (const ChatSession& s : sessions)
            if (s.peer == peer)
                for (const std::string& m : s.messages)
                    n += m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
        return n;
    }
    // Reads alice's next QUEUE line to bob and opens it as bob: its id and the sealed JSON.
    std::pair<std::string, std::optional<SealedMessage>> bob_takes(const std::string& line) {
        std::optional<QueueLine> none;
        // With BOB_DEVICE 22 the prefix is "QUEUE:bob|22|", followed by a 32-character id, a '|',
        // then the payload.
        const std::string prefix = "QUEUE:bob|" + std::to_string(BOB_DEVICE) + "|";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        if (line.rfind(prefix, 0) != 0) return {"", std::nullopt};
        const std::string id = line.substr(prefix.size(), 32);
        // Skips the id and its separator: 32 + 1 = 33 characters past the prefix.
        const std::string payload = line.substr(prefix.size() + 33);
        // Opened as bob from alice's device with bob's record of her; a result other than Opened
        // fails the test.
        OpenedPayload opened = open_from_peer(bob, bob_holds, alice_device, payload, std::time(nullptr));
        EXPECT_EQ(opened.result, PayloadOpen::Opened);
        // nullopt when the plaintext does not parse as a sealed message.
        return {id, parse_sealed(opened.plaintext)};
    }
    // Builds one queue entry as the relay would deliver it, e.g.
    // "QUEUED:bob|22|101|<id>|<payload>".
    std::string queued_from_bob(const std::string& payload, const std::string& id) {
        return "QUEUED:bob|" + std::to_string(BOB_DEVICE) + "|" + std::to_string(++next_entry) + "|" + id + "|" +
               payload + "\n";
    }
    // Seals with bob's only session toward alice; an empty string comes back if sealing fails.
    std::string sealed_by_bob(const std::string& plaintext) {
        EXPECT_EQ(bob_holds.sessions.size(), 1u);
        return seal_for_device(bob_holds.sessions.at(0), plaintext).value_or("");
    }
    // Alice handles lines in order, so once the unique notice shows up, every line in bytes has
    // been processed. The static counter keeps notices distinct across tests.
    void send_and_settle(const std::string& bytes) {
        static int marker = 0;
        const std::string notice = "settled " + std::to_string(++marker);
        ASSERT_TRUE(relay.conn.send_raw(bytes + "SYSTEM: " + notice + "\n"));
        ASSERT_TRUE(alice->wait_for_line("[SYSTEM]: " + notice)) << alice->dump();
    }
    // Collects lines until a read yields nothing within quiet_ms, e.g. 400 ms of silence.
    std::vector<std::string> lines_written(int quiet_ms = 400) {
        std::vector<std::string> out;
        for (std::string line; !(line = relay.conn.read_line(quiet_ms)).empty();) out.push_back(line);
        return out;
    }
};

// Because status answered NotFound, a single publish carries the whole batch from index 0, and the
// prekey file is owner-only.
TEST_F(OfflineFakeRelayTest, PrekeysArePublishedAtLogInWithAFullBatch) {
    std::lock_guard<std::mutex> lock(fake->mutex);
    ASSERT_EQ(fake->published.size(), 1u);  // the server held no bundle for the device: everything goes
    EXPECT_EQ(fake->published_from[0], 0u);
    EXPECT_EQ(fake->published[0].one_time.size(), ONE_TIME_PREKEY_BATCH);
    EXPECT_EQ(fake->published[0].device_id, alice_device);
    struct stat info {};
    ASSERT_EQ(::stat((offline_folder("alice") + "/prekeys").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(OfflineFakeRelayTest, ATextGoesQueuedAndItsMarkFollowsTheAnswerAndTheReceipts) {
    type_to_bob("hello bob");
    // The first line alice writes after typing is the queue line for bob's device.
    auto [id, sealed] = bob_takes(relay.conn.read_line());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->kind, "text");
    EXPECT_EQ(sealed->body, "hello bob");
    EXPECT_EQ(sealed->id, id);
    struct stat info {};
    ASSERT_EQ(::stat(peer_record_path("alice", "bob").c_str(), &info), 0);  // saved before it left
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The relay's acceptance puts the stored mark on the line.
    send_and_settle("QUEUE_OK:bob|" + id + "\n");
    EXPECT_TRUE(conversation_has("bob", own_line("hello bob") + texts::relay::STORED_MARK));
    // A receipt names the ids it confirms; one for an id alice never sent changes nothing.
    const std::string r1 = new_message_id(), r2 = new_message_id(), r3 = new_message_id();
    // The receipt names alice's id plus a fresh one she never sent; only hers affects her line.
    send_and_settle(queued_from_bob(sealed_by_bob(make_sealed_receipt(r1, "delivered", {id, new_message_id()})), r1));
    EXPECT_TRUE(conversation_has("bob", own_line("hello bob") + texts::relay::DELIVERED_MARK)) << alice->dump();
    // The server's late confirmation never takes a later mark back.
    send_and_settle("QUEUE_OK:bob|" + id + "\n");
    EXPECT_TRUE(conversation_has("bob", own_line("hello bob") + texts::relay::DELIVERED_MARK));
    send_and_settle(queued_from_bob(sealed_by_bob(make_sealed_receipt(r2, "read", {id})), r2));
    EXPECT_TRUE(conversation_has("bob", own_line("hello bob") + texts::relay::READ_MARK));
    // The read mark replaces the earlier mark on the same line rather than adding a second line.
    EXPECT_EQ(lines_ending("bob", "hello bob" + std::string(texts::relay::READ_MARK)), 1);
    (void)r3;
}

TEST_F(OfflineFakeRelayTest, ReadMarksAreNotShownWithTheSettingOff) {
    set_read_receipts_enabled(false);
    type_to_bob("quiet");
    auto [id, sealed] = bob_takes(relay.conn.read_line());
    ASSERT_TRUE(sealed);
    const std::string r1 = new_message_id(), r2 = new_message_id();
    // Both receipts arrive in one batch; with the setting off, only the delivered mark may show.
    send_and_settle(queued_from_bob(sealed_by_bob(make_sealed_receipt(r1, "delivered", {id})), r1) +
                    queued_from_bob(sealed_by_bob(make_sealed_receipt(r2, "read", {id})), r2));
    EXPECT_TRUE(conversation_has("bob", own_line("quiet") + texts::relay::DELIVERED_MARK)) << alice->dump();
    EXPECT_EQ(lines_ending("bob", texts::relay::READ_MARK), 0);
}

TEST_F(OfflineFakeRelayTest, QueuedTextsAreShownOnceAcknowledgedAndConfirmedAndBadOnesRefusedWithANote) {
    // bob starts the session from the bundle alice published
    PrekeyState published;
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        // Copied under the lock, since the hooks share this state.
        published = fake->published.at(0);
    }
    Key32 alice_identity = *own_identity_key();
    // bob starts a session from alice's published bundle with her first one-time key; second is
    // the opening message, first the session bob keeps.
    auto started = start_device_session(bob, bundle_for(published, alice_identity, &published.one_time[0]), "");
    ASSERT_TRUE(started);
    bob_holds.sessions.push_back(started->first);
    const std::string id1 = new_message_id(), id2 = new_message_id();
    const std::string first = sealed_by_bob(make_sealed_text(id1, "first from bob"));
    std::string tampered = sealed_by_bob(make_sealed_text(id2, "second from bob"));
    // Changes a character near the end to 'A' or 'B', whichever differs, so the payload is always
    // altered.
    tampered[tampered.size() - 10] = tampered[tampered.size() - 10] == 'A' ? 'B' : 'A';

    // The session's opening message (empty plaintext: not JSON, dropped), the text, the text again (at
    // least once: the relay may hand it out twice), a tampered one, and a line that is not a queue line.
    send_and_settle(queued_from_bob(started->second, new_message_id()) + queued_from_bob(first, id1) +
                    queued_from_bob(first, id1) + queued_from_bob(tampered, id2) + "QUEUED:bob|x|y\n");
    // The duplicate entry with id1 is shown only once.
    EXPECT_EQ(lines_ending("bob", "[bob]: first from bob"), 1) << alice->dump();
    // The tampered entry yields one unreadable note and never shows its text.
    EXPECT_EQ(lines_ending("bob", texts::relay::queued_unreadable("bob")), 1);
    EXPECT_FALSE(alice->dump().find("second from bob") != std::string::npos);

    std::vector<std::string> written = lines_written();
    std::vector<std::string> acks, receipts;
    for (const std::string& line : written)
        if (line.rfind("QUEUE_ACK:", 0) == 0) acks.push_back(line);
        else if (line.rfind("QUEUE:bob|", 0) == 0) receipts.push_back(line);
    // Four acks cover the opening message, the text, its duplicate and the tampered entry; the
    // malformed last line gets none.
    EXPECT_EQ(acks.size(), 4u);  // every entry is let go, refused ones too
    // Only one delivered receipt goes out, and it names id1 alone, despite the duplicate.
    ASSERT_EQ(receipts.size(), 1u);
    auto [rid, receipt] = bob_takes(receipts[0]);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->kind, "receipt");
    EXPECT_EQ(receipt->state, "delivered");
    EXPECT_EQ(receipt->ids, std::vector<std::string>{id1});

    // The conversation is seen: one read receipt naming the text; seen again, nothing more.
    mark_conversation_read("bob");
    ASSERT_TRUE(wait_for_delivery_worker(5000));
    mark_conversation_read("bob");
    ASSERT_TRUE(wait_for_delivery_worker(5000));
    written = lines_written();
    ASSERT_EQ(written.size(), 1u);
    auto [read_id, read] = bob_takes(written[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, "read");
    EXPECT_EQ(read->ids, std::vector<std::string>{id1});
}

TEST_F(OfflineFakeRelayTest, ABundleThatDoesNotFitThePinOrItsSignatureIsRefusedAndNothingIsSent) {
    Key32 seed{};
    randombytes_buf(seed.data(), seed.size());
    const IdentityKeyPair impostor = identity_key_pair_from_seed(seed);
    PrekeyState impostor_keys = make_prekey_state(impostor, BOB_DEVICE, std::time(nullptr));
    PrekeyBundle bad_signature = fake->bundles[0];
    // Flipping one bit makes the signature check fail while the identity still matches the pin.
    bad_signature.signed_prekey_signature[0] ^= 1;
    struct Case {
        const char* what;
        PrekeyBundle bundle;
        std::string note;
    };
    const Case cases[] = {
        {"another identity than the pin", bundle_for(impostor_keys, impostor.public_key, &impostor_keys.one_time[0]),
         texts::relay::bundle_identity_changed("bob")},
        {"a signature that fails", bad_signature, texts::relay::bundle_signature_invalid("bob")},
    };
    // bob's real key is pinned first, so the impostor bundle contradicts an existing pin.
    ASSERT_EQ(present_identity("bob", bob.identity.public_key), PinDecision::First);
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->bundles = {c.bundle};
        }
        type_to_bob(c.what);
        ASSERT_TRUE(wait_for_delivery_worker(5000));
        EXPECT_TRUE(conversation_has("bob", c.note)) << c.what << "\n" << alice->dump();
        EXPECT_TRUE(conversation_has("bob", own_line(c.what) + texts::relay::NOT_DELIVERED_MARK)) << c.what;
        // A refused bundle must leave the relay with nothing to read.
        EXPECT_TRUE(lines_written().empty()) << c.what;
    }
}

TEST_F(OfflineFakeRelayTest, APeerWithoutPrekeysIsOfferedTheSessionKeyAsBefore) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        // NotFound with no bundles stands for a peer that never published prekeys.
        fake->bundle_answer = PrekeyCall::NotFound;
        fake->bundles.clear();
    }
    type_to_bob("old way");
    ASSERT_TRUE(wait_for_delivery_worker(5000));
    // Without a bundle, alice offers her public key to bob directly and the text waits.
    EXPECT_EQ(relay.conn.read_line(), "TO:bob|KEYEX:" + own_public_key_base64());
    EXPECT_TRUE(conversation_has("bob", own_line("old way") + texts::relay::WAITING_MARK));
}

TEST_F(OfflineFakeRelayTest, RefusedAndExpiredTextsAreMarkedAndSayWhy) {
    struct Case {
        std::string answer;  // after the id
        std::string reason;
    };
    const Case cases[] = {
        {"QUEUE_REFUSED:bob|{id}|full", texts::relay::reason_queue_full("bob")},
        {"QUEUE_REFUSED:bob|{id}|too-large", texts::relay::REASON_QUEUE_TOO_LARGE},
        {"QUEUE_EXPIRED:bob|{id}", texts::relay::reason_queue_expired("bob")},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string text = "refused " + std::to_string(++n);
        type_to_bob(text);
        auto [id, sealed] = bob_takes(relay.conn.read_line());
        std::string answer = c.answer;
        // Puts the real id in place of the four-character "{id}" placeholder.
        answer.replace(answer.find("{id}"), 4, id);
        // The refusal follows an acceptance, and the line still ends up marked not delivered.
        send_and_settle("QUEUE_OK:bob|" + id + "\n" + answer + "\n");
        EXPECT_TRUE(conversation_has("bob", own_line(text) + texts::relay::NOT_DELIVERED_MARK)) << c.answer;
        // The note counts one undelivered text and gives the case's reason.
        EXPECT_TRUE(conversation_has("bob", texts::relay::not_delivered(1, "bob", c.reason))) << c.answer;
    }
    // An answer naming another peer for one of alice's ids changes nothing.
    type_to_bob("mine");
    auto [id, sealed] = bob_takes(relay.conn.read_line());
    // The refusal names carol, not bob, so alice's line for bob keeps no mark.
    send_and_settle("QUEUE_REFUSED:carol|" + id + "|full\n");
    EXPECT_TRUE(conversation_has("bob", own_line("mine")));
}

TEST_F(OfflineFakeRelayTest, ATextTypedWithoutAConnectionGoesQueuedOnceConnectedAgain) {
    close_client_connection();
    // Waits until the client reports the connection closed before typing.
    ASSERT_TRUE(eventually([] { return !relay_connection_open(); }));
    type_to_bob("typed offline");
    // With no connection, the text is kept and marked waiting.
    EXPECT_TRUE(conversation_has("bob", own_line("typed offline") + texts::relay::WAITING_MARK));
    // Drops the old socket and its unread bytes so the next reads begin at the new hello.
    relay.conn.close_now();
    relay.conn.buffer.clear();
    alice->connect(relay.port, "alice", "token-of-alice");
    ASSERT_TRUE(relay.accept_client());
    ASSERT_EQ(relay.conn.read_line(), "alice|token-of-alice");
    ASSERT_EQ(relay.conn.read_line(), std::string("KEYEX_CAPS:") + OWN_CAPABILITIES);
    ASSERT_EQ(relay.conn.read_line(), "DEVICE:" + std::to_string(alice_device));
    // The waiting text goes out right after the hello, sealed for bob's device.
    auto [id, sealed] = bob_takes(relay.conn.read_line());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->body, "typed offline");
    send_and_settle("QUEUE_OK:bob|" + id + "\n");
    EXPECT_TRUE(conversation_has("bob", own_line("typed offline") + texts::relay::STORED_MARK)) << alice->dump();
}

}  // namespace
