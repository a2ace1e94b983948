// tests/unit/relay_lines_test.cpp — the relay line builders, the received-line table and the input buffer.
#include <gtest/gtest.h>

#include "protocol/lines.h"

namespace {

// Each builder ends its relay line with exactly one "\n". The chat display line is the only form
// here without a line feed, and it puts the time and the name in brackets ahead of the text.
TEST(RelayLines, BuiltLinesEndInOneLineFeed) {
    EXPECT_EQ(make_hello_line("alice", "tok.en"), "alice|tok.en\n");
    EXPECT_EQ(make_key_offer_line("bob", "KEY="), "TO:bob|KEYEX:KEY=\n");
    EXPECT_EQ(make_typing_line("bob"), "TO:bob|/typing\n");
    EXPECT_EQ(make_routed_line("bob", "NONCE::CIPHER"), "TO:bob|NONCE::CIPHER\n");
    EXPECT_EQ(make_key_announce_line("alice", "KEY="), "KEYEX_FROM:alice|KEY=\n");
    EXPECT_EQ(make_chat_display_line("09:05:07", "alice", "hi"), "[09:05:07] [alice]: hi");
}

// clean_received_line strips every leading NUL and at most one trailing carriage return, and keeps
// NULs inside the line. In "\0\r" the leading NUL goes first, then the lone "\r" counts as the
// trailing one, which leaves "".
TEST(RelayLines, CleaningRemovesLeadingNulsAndOneTrailingCarriageReturn) {
    struct Case { std::string raw, clean; };
    // Strings holding NULs are built with an explicit length, because a literal would end at the
    // first NUL. "\0\0FROM:a|hi\r" is 12 bytes: 2 NULs, 9 bytes of text and 1 carriage return.
    const Case cases[] = {
        {std::string("\0\0FROM:a|hi\r", 12), "FROM:a|hi"},
        {"FROM:a|hi\r\r", "FROM:a|hi\r"},             // only one carriage return goes
        {std::string("FROM:a|h\0i", 10), std::string("FROM:a|h\0i", 10)},  // NULs inside stay
        {"\r", ""},
        {std::string("\0\0\0", 3), ""},
        {std::string("\0\r", 2), ""},
        {"", ""},
    };
    // The raw line is streamed into the failure message so a mismatch names its case.
    for (const Case& c : cases) EXPECT_EQ(clean_received_line(c.raw), c.clean) << c.raw;
}

// One row of the parse table: the input line, then the expected kind, name and payload. Fields a
// form does not fill are expected to be empty.
struct LineCase {
    std::string line;
    RelayLineKind kind;
    std::string name;
    std::string payload;
};

// The row order records the precedence. "ERROR:PEER_DISCONNECTED" anywhere in a line beats every
// form except a "FROM:" line, typing is tested before ping, and "/disconnect" must be the whole
// line. KEYEX_CAPS or KEYEX_NAME without a name and "|" fall back to UnsignedKey. Any other line
// with a "|" is Routed from "Unknown", and a "TO:" typing line with no "|" also names "Unknown".
TEST(RelayLines, EveryFormMatchesInTableOrder) {
    using K = RelayLineKind;
    const LineCase cases[] = {
        {"ERROR:PEER_DISCONNECTED", K::PeerDisconnected, "", ""},
        {"x ERROR:PEER_DISCONNECTED y", K::PeerDisconnected, "", ""},
        // precedence over every other form of the relay's own lines, but a routed line is a peer's words
        {"FROM:alice|see ERROR:PEER_DISCONNECTED here", K::Routed, "alice", "see ERROR:PEER_DISCONNECTED here"},
        {"TO:bob|ERROR:PEER_DISCONNECTED /typing", K::PeerDisconnected, "", ""},
        {"TO:alice|/typing", K::TypingTo, "alice", ""},
        {"TO:alice/typing", K::TypingTo, "Unknown", ""},  // no "|": the name is unknown
        {"TO:|/typing", K::TypingTo, "", ""},
        {"TO:alice|ping", K::Ping, "", ""},
        {"TO:alice|ping /typing", K::TypingTo, "alice", ""},  // typing is tested before ping
        {"TYPING:alice", K::TypingFrom, "alice", ""},
        {"TYPING:", K::TypingFrom, "", ""},
        {"/disconnect", K::PeerLeft, "", ""},
        {"/disconnect ", K::UnknownFormat, "", ""},  // must be the whole line
        {"KEYEX_SIG:abc", K::SignedKey, "", "abc"},
        {"KEYEX_SIG:", K::SignedKey, "", ""},
        {"KEYEX:abc", K::UnsignedKey, "", ""},
        {"KEYEX_FROM:alice|key", K::UnsignedKey, "", ""},
        {"KEYEX", K::UnsignedKey, "", ""},
        {"KEYEX_CAPS:alice|resend,x", K::Capabilities, "alice", "resend,x"},
        {"KEYEX_CAPS:|resend", K::UnsignedKey, "", ""},  // no name: ignored like any unsigned key line
        {"KEYEX_CAPS:resend", K::UnsignedKey, "", ""},
        {"KEYEX_NAME:bob1|Bob1", K::Spelling, "bob1", "Bob1"},
        {"KEYEX_NAME:bob1", K::UnsignedKey, "", ""},
        {"SYSTEM: user bob is not online", K::SystemNotice, "", ""},
        {"SYSTEM:a|b", K::SystemNotice, "", ""},
        {"FROM:alice|hello there", K::Routed, "alice", "hello there"},
        {"FROM:alice|a|b", K::Routed, "alice", "a|b"},  // the first "|" separates
        {"FROM:|x", K::Routed, "", "x"},
        {"alice|hello", K::Routed, "Unknown", "hello"},  // no "FROM:": the sender is unknown
        {"FROM:alice", K::UnknownFormat, "", ""},       // "FROM:" without "|"
        {"hello", K::UnknownFormat, "", ""},
        {"from:alice|x", K::Routed, "Unknown", "x"},    // prefixes are case-sensitive
    };
    // Every row is checked on all three fields, with the line as the trace.
    for (const LineCase& c : cases) {
        RelayLine parsed = parse_relay_line(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_EQ(parsed.name, c.name) << c.line;
        EXPECT_EQ(parsed.payload, c.payload) << c.line;
    }
}

// classify_payload gives Typing only for exactly "/typing" and Sealed for any "::", even "::"
// alone; everything else is PlainText. split_sealed_payload splits at the first "::", so "N::C::D"
// gives nonce "N" and cipher "C::D", and it fails when no "::" exists.
TEST(RelayLines, PayloadAndPlaintextForms) {
    EXPECT_EQ(classify_payload("/typing"), PayloadKind::Typing);
    EXPECT_EQ(classify_payload("/typing "), PayloadKind::PlainText);  // with a blank it is chat text
    EXPECT_EQ(classify_payload("a::b"), PayloadKind::Sealed);
    EXPECT_EQ(classify_payload("::"), PayloadKind::Sealed);
    EXPECT_EQ(classify_payload("a:b"), PayloadKind::PlainText);

    std::string nonce, cipher;
    ASSERT_TRUE(split_sealed_payload("N::C::D", nonce, cipher));
    EXPECT_EQ(nonce, "N");
    EXPECT_EQ(cipher, "C::D");
    EXPECT_FALSE(split_sealed_payload("N:C", nonce, cipher));

    // A FILE_ form needs its ":", so a bare "FILE_SAVED" is chat. file_name is expected only for
    // the accept, accepted, declined, saved and not-saved forms, and stays empty for FILE and
    // FILE_OFFER. "/disconnect" counts only as the whole text, and empty text is chat.
    struct Case { std::string text; PlaintextKind kind; std::string name; };
    const Case cases[] = {
        {"FILE:a.txt|0|1|QQ==", PlaintextKind::FileChunk, ""},
        {"FILE_OFFER:a.txt|5|text/plain", PlaintextKind::FileOffer, ""},
        {"FILE_ACCEPT:a.txt", PlaintextKind::FileAccept, "a.txt"},
        {"FILE_ACCEPTED:a.txt", PlaintextKind::FileAccepted, "a.txt"},  // the notice after the acceptance
        {"FILE_DECLINED:a.txt", PlaintextKind::FileDeclined, "a.txt"},
        {"FILE_SAVED:a.txt", PlaintextKind::FileSaved, "a.txt"},
        {"FILE_NOT_SAVED:a.txt", PlaintextKind::FileNotSaved, "a.txt"},
        {"FILE_SAVED", PlaintextKind::Chat, ""},
        {"/disconnect", PlaintextKind::Disconnect, ""},
        {"/disconnect now", PlaintextKind::Chat, ""},
        {"hello", PlaintextKind::Chat, ""},
        {"", PlaintextKind::Chat, ""},
    };
    for (const Case& c : cases) {
        Plaintext p = classify_plaintext(c.text);
        EXPECT_EQ(p.kind, c.kind) << c.text;
        EXPECT_EQ(p.file_name, c.name) << c.text;
    }
}

// All segments go in order through one reader, and every completed line is collected. A line cut
// across segments therefore comes out once, when its "\n" arrives.
std::vector<ReceivedLine> feed_all(LineReader& reader, const std::vector<std::string>& segments) {
    std::vector<ReceivedLine> out;
    for (const std::string& s : segments) feed_line_reader(reader, s.data(), s.size(), out);
    return out;
}

// Trace: the first segment yields two lines and leaves "FRO" pending. "M:a|th" extends it, "ree\n"
// completes "FROM:a|three", and the lone "\n" yields an empty line, so nothing is left pending.
TEST(RelayLines, InputBufferSplitsAndJoinsSegments) {
    LineReader reader;
    auto lines = feed_all(reader, {"FROM:a|one\nFROM:a|two\nFRO", "M:a|th", "ree\n", "\n"});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "FROM:a|one");
    EXPECT_EQ(lines[1].text, "FROM:a|two");
    EXPECT_EQ(lines[2].text, "FROM:a|three");  // split over three segments, handled once, whole
    EXPECT_EQ(lines[3].text, "");
    EXPECT_TRUE(reader.pending.empty());
}

// With max_line 16, the 40-byte line arrives in two 20-byte segments. It comes out as one entry
// flagged overlong with empty text, and the reader picks up again after its "\n", so "FROM:a|next"
// comes through intact.
TEST(RelayLines, OverlongLineIsDroppedAndTheNextLineSurvives) {
    LineReader reader;
    reader.max_line = 16;
    std::string big(40, 'x');
    auto lines = feed_all(reader, {"FROM:a|ok\n", big.substr(0, 20), big.substr(20) + "\nFROM:a|next\n"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[0].overlong);
    EXPECT_TRUE(lines[1].overlong);
    EXPECT_TRUE(lines[1].text.empty());
    EXPECT_FALSE(lines[2].overlong);
    EXPECT_EQ(lines[2].text, "FROM:a|next");
    // exactly at the bound is still a line
    auto exact = feed_all(reader, {std::string(16, 'y') + "\n"});
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_FALSE(exact[0].overlong);
}

}  // namespace
