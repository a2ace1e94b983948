// tests/unit/relay_offline_state_test.cpp — offline delivery's records without a socket: sessions started
// from a bundle and carried on across a save and load of both profiles, the X3DH header repeated until
// the first reply, both sides starting at once, refused payloads that leave the record as it was, damaged
// files, and the sealed JSON and queue line forms.
#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/state_codec.h"
#include "relay/offline_state.h"

namespace {

// A fixed time passed both to make_prekey_state and to open_from_peer, so that when prekeys are
// made and when payloads are opened every call sees the same instant.
constexpr std::int64_t NOW = 1'800'000'000;

// One side of a conversation: its own device keys and the record it keeps about the other side.
// Each test pairs two of these and moves payloads between them by hand, with no socket.
struct Profile {
    OwnDevice own;
    PeerRecord record;  // what this profile holds for the other one

    // A random seed per construction gives every Profile a fresh identity, so two Profiles never
    // share keys. The device number is stamped into the prekey state that bundle() later
    // publishes.
    explicit Profile(std::uint32_t device) {
        Key32 seed{};
        randombytes_buf(seed.data(), seed.size());
        own.identity = identity_key_pair_from_seed(seed);
        own.prekeys = make_prekey_state(own.identity, device, NOW);
    }
    // Publishes the signed prekey together with one chosen one-time prekey. The .at() call throws
    // std::out_of_range when the index is past the one-time list, so callers must pick an index
    // that still exists.
    PrekeyBundle bundle(std::size_t one_time = 0) const {
        return bundle_for(own.prekeys, own.identity.public_key, &own.prekeys.one_time.at(one_time));
    }
    // A restart: both the record and the prekeys go through their stored forms.
    void restart() {
        // Both stored forms are reloaded and replace the live ones, so later calls work only from
        // what serialization kept. Because ASSERT_TRUE sits in a void helper, a failed load
        // returns from restart and leaves the old value in place.
        std::optional<PeerRecord> loaded = load_peer_record(serialize_peer_record(record));
        ASSERT_TRUE(loaded);
        record = std::move(*loaded);
        std::optional<PrekeyState> prekeys = load_prekeys(serialize_prekeys(own.prekeys));
        ASSERT_TRUE(prekeys);
        own.prekeys = std::move(*prekeys);
    }
    // Checks that exactly one session is held and seals on the first. On failure it returns an
    // empty string, so the test goes on to a failed open instead of crashing.
    std::string seal(const std::string& text) {
        EXPECT_EQ(record.sessions.size(), 1u);
        std::optional<std::string> payload = seal_for_device(record.sessions.at(0), text);
        EXPECT_TRUE(payload);
        return payload.value_or("");
    }
    // Passes the profile's own device keys as well as the record, so a payload carrying the
    // first-message header can use up a one-time prekey. Both the record and the prekeys are
    // changed in place.
    OpenedPayload open(std::uint32_t from_device, const std::string& payload) {
        return open_from_peer(own, record, from_device, payload, NOW);
    }
};

// Starts a session against the other side's bundle, keeps the new session in from's record and
// returns the payload for `to` to open. On failure nothing is stored and the empty string is
// returned. The one-time prekey on `to`'s side is only used up when `to` opens the payload.
std::string start(Profile& from, const Profile& to, const std::string& text, std::size_t one_time = 0) {
    auto started = start_device_session(from.own, to.bundle(one_time), text);
    EXPECT_TRUE(started);
    if (!started) return "";
    from.record.sessions.push_back(std::move(started->first));
    return started->second;
}

TEST(OfflineState, SessionFromBundleCarriesOnAcrossRestartsOfBothSides) {
    Profile alice(11), bob(22);
    OpenedPayload first = bob.open(11, start(alice, bob, "hello"));
    ASSERT_EQ(first.result, PayloadOpen::Opened);
    EXPECT_EQ(first.plaintext, "hello");
    EXPECT_TRUE(first.prekeys_changed);  // the one-time prekey is used up
    ASSERT_TRUE(first.presented_identity);  // for the caller to pin or compare
    EXPECT_EQ(*first.presented_identity, alice.own.identity.public_key);
    // One prekey from the batch was used, so the batch size minus one remain.
    EXPECT_EQ(bob.own.prekeys.one_time.size(), ONE_TIME_PREKEY_BATCH - 1);

    // Both sides reload before the first reply, so the reply is sealed and opened only from the
    // stored forms.
    alice.restart();
    bob.restart();
    OpenedPayload reply = alice.open(22, bob.seal("hi back"));
    ASSERT_EQ(reply.result, PayloadOpen::Opened);
    EXPECT_EQ(reply.plaintext, "hi back");
    EXPECT_FALSE(alice.record.sessions.at(0).awaiting_reply);  // answered: no more X3DH headers

    // Each round restarts both sides and then sends in both directions. This shows that session
    // state keeps advancing correctly through repeated save and load.
    for (int round = 0; round < 3; ++round) {
        alice.restart();
        bob.restart();
        const std::string text = "round " + std::to_string(round);
        EXPECT_EQ(bob.open(11, alice.seal(text)).plaintext, text);
        EXPECT_EQ(alice.open(22, bob.seal(text)).plaintext, text);
    }
}

TEST(OfflineState, EveryMessageCarriesTheHeaderUntilTheFirstReplySoALostFirstOneCostsNothingElse) {
    Profile alice(11), bob(22);
    start(alice, bob, "lost on the way");
    // Nothing has come back yet, so the session is still waiting for a reply and each of these
    // payloads carries the initial header again.
    const std::string second = alice.seal("second");
    const std::string third = alice.seal("third");
    // The second payload parses as an initial-message line, which is what lets bob open it without
    // ever having seen the first.
    ASSERT_TRUE(parse_initial_message_line(second));
    OpenedPayload opened = bob.open(11, second);
    ASSERT_EQ(opened.result, PayloadOpen::Opened);
    EXPECT_EQ(opened.plaintext, "second");
    EXPECT_EQ(bob.open(11, third).plaintext, "third");  // the same session, not a second start
    EXPECT_EQ(bob.record.sessions.size(), 1u);
    // Opening the same payload again is reported as a duplicate, not taken as a fresh start.
    EXPECT_EQ(bob.open(11, second).result, PayloadOpen::Duplicate);
}

TEST(OfflineState, BothSidesStartingAtOnceSettleOnOneSession) {
    Profile alice(11), bob(22);
    // Each side starts from the other's bundle before either has opened anything, so at this point
    // both hold a session they began themselves.
    const std::string from_alice = start(alice, bob, "a1");
    const std::string from_bob = start(bob, alice, "b1");
    // Opening the other side's start must leave one session per record. The size check inside
    // seal() confirms this in every round below.
    EXPECT_EQ(bob.open(11, from_alice).plaintext, "a1");
    EXPECT_EQ(alice.open(22, from_bob).plaintext, "b1");
    for (int round = 0; round < 3; ++round) {
        const std::string text = "after " + std::to_string(round);
        EXPECT_EQ(bob.open(11, alice.seal(text)).plaintext, text) << round;
        EXPECT_EQ(alice.open(22, bob.seal(text)).plaintext, text) << round;
    }
}

TEST(OfflineState, RefusedPayloadsLeaveTheRecordAsItWas) {
    Profile alice(11), bob(22);
    ASSERT_EQ(bob.open(11, start(alice, bob, "hello")).result, PayloadOpen::Opened);
    const std::string good = alice.seal("kept");
    std::string tampered = good;
    // Whatever character sits in the middle is replaced by 'A', or by 'B' if it already was 'A',
    // so the payload always changes.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    Profile stranger(33);
    // A snapshot of the stored form, so that each refusal can be compared byte for byte with the
    // record as it was.
    const std::string before = serialize_peer_record(bob.record);
    struct Case {
        const char* what;
        std::uint32_t device;
        std::string payload;
        PayloadOpen expected;
    };
    // The device-12 case sends a genuine payload under a device number other than 11, the device
    // whose session bob holds. The oversized case is one byte over MAX_QUEUED_PAYLOAD.
    const Case cases[] = {
        {"tampered", 11, tampered, PayloadOpen::Unreadable},
        {"truncated", 11, good.substr(0, good.size() - 8), PayloadOpen::Unreadable},
        {"not base64", 11, "%%%", PayloadOpen::Unreadable},
        {"empty", 11, "", PayloadOpen::Unreadable},
        {"another device of the sender", 12, good, PayloadOpen::Unreadable},
        {"oversized", 11, std::string(MAX_QUEUED_PAYLOAD + 1, 'A'), PayloadOpen::Unreadable},
    };
    // Each case checks both the result and that the serialized record is unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(bob.open(c.device, c.payload).result, c.expected) << c.what;
        EXPECT_EQ(serialize_peer_record(bob.record), before) << c.what;
    }
    // After all the refusals the genuine payload still opens, so no refused payload moved the
    // session on.
    EXPECT_EQ(bob.open(11, good).plaintext, "kept");
    EXPECT_EQ(bob.open(11, good).result, PayloadOpen::Duplicate);  // replayed
}

TEST(OfflineState, DamagedRecordsAreRefused) {
    Profile alice(11), bob(22);
    bob.open(11, start(alice, bob, "hello"));
    take_message_id(bob.record, std::string(32, 'a'));
    const std::string bytes = serialize_peer_record(bob.record);
    ASSERT_TRUE(load_peer_record(bytes));
    std::string flipped = bytes;
    // XOR with 1 flips the lowest bit of the middle byte, a one-bit change.
    flipped[bytes.size() / 2] ^= 1;
    // Four bad forms: one byte short, one bit flipped, the four characters BWPR alone, and empty.
    // Each must load as nothing.
    for (const std::string& bad : {bytes.substr(0, bytes.size() - 1), flipped, std::string("BWPR"), std::string()})
        EXPECT_FALSE(load_peer_record(bad)) << bad.size();
    EXPECT_EQ(load_peer_record(bytes)->taken_ids.front(), std::string(32, 'a'));
}

TEST(OfflineState, TakenIdsDropDuplicatesAndStayBounded) {
    PeerRecord record;
    const std::string id = new_message_id();
    // The first sight of an id returns false; taking the same id again returns true, marking it as
    // a duplicate.
    EXPECT_FALSE(take_message_id(record, id));
    EXPECT_TRUE(take_message_id(record, id));
    // TAKEN_IDS_KEPT fresh ids are added after the first one. The list stays at that size, so the
    // first id is pushed out.
    for (std::size_t i = 0; i < TAKEN_IDS_KEPT; ++i) take_message_id(record, new_message_id());
    EXPECT_EQ(record.taken_ids.size(), TAKEN_IDS_KEPT);
    // The evicted id counts as new again, so it is reported as not seen.
    EXPECT_FALSE(take_message_id(record, id));  // the oldest went
}

TEST(OfflineState, PathsHoldNoPartOfANameButHex) {
    // Every byte becomes two hex digits: '.' is 2e, '/' is 2f and 'x' is 78. No slash or dot
    // reaches the file name.
    EXPECT_EQ(hex_name("../x"), "2e2e2f78");
    // The first argument picks the folder, with case ignored. The second argument is written as
    // hex with a .peer suffix, so "../../etc" stays inside the folder.
    EXPECT_EQ(peer_record_path("Alice", "../../etc"), offline_folder("alice") + "/2e2e2f2e2e2f657463.peer");
    EXPECT_EQ(offline_folder("ALICE"), offline_folder("alice"));
}

TEST(OfflineState, SealedJson) {
    const std::string id = new_message_id(), other = new_message_id();
    EXPECT_TRUE(valid_message_id(id));
    // The body holds a quote, a newline and a pipe, and must come back unchanged after it is built
    // and parsed.
    std::optional<SealedMessage> text = parse_sealed(make_sealed_text(id, "hi \"there\"\n|x"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->kind, "text");
    EXPECT_EQ(text->body, "hi \"there\"\n|x");
    std::optional<SealedMessage> receipt = parse_sealed(make_sealed_receipt(id, "read", {other}));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->state, "read");
    EXPECT_EQ(receipt->ids, std::vector<std::string>{other});
    // Replies, reactions, edits and deletes, and the capability list texts and receipts carry.
    std::optional<SealedMessage> reply = parse_sealed(make_sealed_text(id, "yes", "ratchet,message-actions", other));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reply_to, other);
    EXPECT_EQ(reply->caps, "ratchet,message-actions");
    EXPECT_EQ(parse_sealed(make_sealed_receipt(id, "read", {other}, "ratchet"))->caps, "ratchet");
    // The reaction text is arbitrary non-ASCII bytes and must come back exactly as given.
    std::optional<SealedMessage> reaction = parse_sealed(make_sealed_reaction(id, other, "\xF0\x9F\x91\x8D"));
    ASSERT_TRUE(reaction);
    EXPECT_EQ(reaction->target, other);
    EXPECT_EQ(reaction->emoji, "\xF0\x9F\x91\x8D");
    EXPECT_EQ(parse_sealed(make_sealed_reaction(id, other, ""))->emoji, "");  // takes the reaction away
    std::optional<SealedMessage> edit = parse_sealed(make_sealed_edit(id, other, "new words"));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->body, "new words");
    EXPECT_EQ(parse_sealed(make_sealed_delete(id, other))->target, other);
    // A reply naming something that is not an id is still shown, as a text without a quote.
    std::optional<SealedMessage> odd_reply =
        parse_sealed(R"({"v":1,"id":")" + id + R"(","kind":"text","body":"x","reply_to":"../etc"})");
    ASSERT_TRUE(odd_reply);
    EXPECT_EQ(odd_reply->reply_to, "");
    // A kind a later version sends is passed on (and ignored by the caller).
    EXPECT_EQ(parse_sealed(R"({"v":1,"id":")" + id + R"(","kind":"poll"})")->kind, "poll");
    // Every entry must be refused. The cases are: a reaction target that is missing or not an id,
    // a missing or overlong reaction, an edit without a text body, a delete whose target is a
    // number, input that is not a JSON object, version 2, a malformed id, a text without a body,
    // and receipts with a bad state, empty ids or ids that are not valid.
    const std::string refused[] = {
        R"({"v":1,"id":")" + id + R"(","kind":"reaction","emoji":"x"})",  // no target
        R"({"v":1,"id":")" + id + R"(","kind":"reaction","target":"x","emoji":"x"})",
        R"({"v":1,"id":")" + id + R"(","kind":"reaction","target":")" + other + R"("})",  // no emoji
        R"({"v":1,"id":")" + id + R"(","kind":"reaction","target":")" + other + R"(","emoji":")" +
            std::string(MAX_REACTION_BYTES + 1, 'x') + R"("})",
        R"({"v":1,"id":")" + id + R"(","kind":"edit","target":")" + other + R"("})",  // no body
        R"({"v":1,"id":")" + id + R"(","kind":"edit","target":")" + other + R"(","body":7})",
        R"({"v":1,"id":")" + id + R"(","kind":"delete","target":7})",
        "not json", "[]", R"({"v":2,"id":")" + id + R"(","kind":"text","body":"x"})",
        R"({"v":1,"id":"ABC","kind":"text","body":"x"})", R"({"v":1,"id":")" + id + R"(","kind":"text"})",
        R"({"v":1,"id":")" + id + R"(","kind":"receipt","state":"seen","ids":[]})",
        R"({"v":1,"id":")" + id + R"(","kind":"receipt","state":"read","ids":["x"]})",
    };
    for (const std::string& bad : refused) EXPECT_FALSE(parse_sealed(bad)) << bad;
}

TEST(OfflineState, QueueLines) {
    const std::string id = std::string(32, 'c');
    // Outgoing queue lines are the tag, then peer, device, message id and payload joined by pipes,
    // ending in a newline.
    EXPECT_EQ(make_queue_line("bob", 7, id, "PAY"), "QUEUE:bob|7|" + id + "|PAY\n");
    EXPECT_EQ(make_queue_ack_line("42"), "QUEUE_ACK:42\n");
    EXPECT_EQ(make_device_line(9), "DEVICE:9\n");
    // An incoming QUEUED line carries the peer, the sender device, the relay's entry id, the
    // message id and the payload, in that order. The peer keeps its case.
    std::optional<QueueLine> queued = parse_queue_line("QUEUED:Bob|7|42|" + id + "|PAY");
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->kind, QueueLineKind::Queued);
    EXPECT_EQ(queued->peer, "Bob");
    EXPECT_EQ(queued->sender_device, 7u);
    EXPECT_EQ(queued->entry_id, "42");
    EXPECT_EQ(queued->payload, "PAY");
    // A refusal carries its reason as the field after the message id.
    EXPECT_EQ(parse_queue_line("QUEUE_REFUSED:bob|" + id + "|full")->reason, "full");
    EXPECT_EQ(parse_queue_line("QUEUE_OK:bob|" + id)->kind, QueueLineKind::Stored);
    EXPECT_EQ(parse_queue_line("QUEUE_EXPIRED:bob|" + id)->kind, QueueLineKind::Expired);
    // Every entry must be refused. These cover missing fields, devices that are not numbers or
    // exceed 32 bits, a newline inside a field, an empty sender, a message id that is short or
    // missing, and a tag this parser does not handle.
    const std::string refused[] = {
        "QUEUED:bob|7|42|" + id,                 // no payload field
        "QUEUED:bob|x|42|" + id + "|P",          // device not a number
        "QUEUED:bob|4294967296|42|" + id + "|P",  // device past 32 bits
        "QUEUED:bob|7|4\n2|" + id + "|P",        // an entry id that would forge a second line
        "QUEUED:|7|42|" + id + "|P",             // no sender
        "QUEUE_OK:bob|short",
        "QUEUE_OK:bob",
        "QUEUE_REFUSED:bob|" + id,
        "TO:bob|x",
    };
    for (const std::string& bad : refused) EXPECT_FALSE(parse_queue_line(bad)) << bad;
}

}  // namespace
