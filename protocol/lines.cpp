// protocol/lines.cpp — builds and parses every relay line (see lines.h for the forms).
#include "protocol/lines.h"

#include <cstring>

#include "protocol/text.h"

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Text between a prefix of `skip` characters and the first "|", or `fallback` when there is no "|".
std::string name_before_bar(const std::string& line, std::size_t skip, const char* fallback) {
    std::size_t bar = line.find('|');
    if (bar == std::string::npos) return fallback;
    // A bar inside the skipped prefix gives an empty name rather than a substring with a wrapped
    // length.
    if (bar < skip) return std::string();
    return line.substr(skip, bar - skip);
}

RelayLine parse_routed(const std::string& line) {
    RelayLine out;
    std::size_t bar = line.find('|');
    // "FROM:alice|hi" gives name "alice" and payload "hi"; a line with a bar but no "FROM:" prefix
    // is still Routed, named "Unknown", with everything after the first bar as payload.
    if (bar == std::string::npos) return out;  // UnknownFormat
    out.kind = RelayLineKind::Routed;
    out.name = starts_with(line, "FROM:") ? line.substr(5, bar - 5) : "Unknown";
    out.payload = line.substr(bar + 1);
    return out;
}

// One row per form, in the order of matching: the first row whose test holds decides the line.
struct LineForm {
    RelayLineKind kind;
    bool (*matches)(const std::string& line);
};

// Order matters: the "KEYEX_SIG:", "KEYEX_CAPS:" and "KEYEX_NAME:" rows must come before the bare
// "KEYEX" row, which would otherwise take them all as unsigned keys.
const LineForm line_forms[] = {
    // Only the relay's own lines end the session: a "FROM:" line carries a peer's words, whatever they say.
    {RelayLineKind::PeerDisconnected,
     [](const std::string& l) { return !starts_with(l, "FROM:") && contains(l, "ERROR:PEER_DISCONNECTED"); }},
    {RelayLineKind::TypingTo, [](const std::string& l) { return starts_with(l, "TO:") && contains(l, "/typing"); }},
    {RelayLineKind::Ping, [](const std::string& l) { return starts_with(l, "TO:") && contains(l, "|ping"); }},
    {RelayLineKind::TypingFrom, [](const std::string& l) { return starts_with(l, "TYPING:"); }},
    {RelayLineKind::PeerLeft, [](const std::string& l) { return l == "/disconnect"; }},
    {RelayLineKind::SignedKey, [](const std::string& l) { return starts_with(l, "KEYEX_SIG:"); }},
    {RelayLineKind::Capabilities, [](const std::string& l) { return starts_with(l, "KEYEX_CAPS:"); }},
    {RelayLineKind::Spelling, [](const std::string& l) { return starts_with(l, "KEYEX_NAME:"); }},
    {RelayLineKind::UnsignedKey, [](const std::string& l) { return starts_with(l, "KEYEX"); }},
    {RelayLineKind::SystemNotice, [](const std::string& l) { return starts_with(l, "SYSTEM:"); }},
};

}  // namespace

// [SECTION] Lines the client writes

std::string make_hello_line(const std::string& own_name, const std::string& token) {
    // The first line of a session: own name and token separated by a bar.
    return own_name + "|" + token + "\n";
}

std::string make_key_offer_line(const std::string& peer, const std::string& public_key_base64) {
    return "TO:" + peer + "|KEYEX:" + public_key_base64 + "\n";
}

std::string make_typing_line(const std::string& peer) { return "TO:" + peer + "|/typing\n"; }

std::string make_routed_line(const std::string& peer, const std::string& payload) {
    return "TO:" + peer + "|" + payload + "\n";
}

std::string make_key_announce_line(const std::string& own_name, const std::string& public_key_base64) {
    return "KEYEX_FROM:" + own_name + "|" + public_key_base64 + "\n";
}

// [SECTION] Lines the relay writes

std::string clean_received_line(const std::string& line) {
    // Leading NUL bytes are dropped: "\0\0hi\r" becomes "hi", and a line of only NULs becomes
    // empty.
    std::size_t start = line.find_first_not_of('\0');
    if (start == std::string::npos) return std::string();
    std::size_t end = line.size();
    // Only one carriage return is removed, the one a CRLF ending leaves before the stripped line
    // feed.
    if (end > start && line[end - 1] == '\r') --end;
    return line.substr(start, end - start);
}

RelayLine parse_relay_line(const std::string& line) {
    for (const LineForm& form : line_forms) {
        if (!form.matches(line)) continue;
        RelayLine out;
        out.kind = form.kind;
        // "TO:bob|/typing" gives "bob"; without a bar the name is "Unknown".
        if (form.kind == RelayLineKind::TypingTo) out.name = name_before_bar(line, 3, "Unknown");
        // 7 is the length of "TYPING:"; the rest of the line, bars included, is the name.
        if (form.kind == RelayLineKind::TypingFrom) out.name = line.substr(7);
        if (form.kind == RelayLineKind::SignedKey) out.payload = line.substr(10);
        if (form.kind == RelayLineKind::Capabilities || form.kind == RelayLineKind::Spelling) {
            // Both are "KEYEX_XXXX:" + name + "|" + rest; without a name they are ignored like any unsigned key line.
            std::size_t bar = line.find('|');
            // 11 is the length of both "KEYEX_CAPS:" and "KEYEX_NAME:", so a bar at 11 or earlier
            // means an empty name; "KEYEX_CAPS:alice|x" gives name "alice" and payload "x".
            if (bar == std::string::npos || bar <= 11) {
                out.kind = RelayLineKind::UnsignedKey;
                return out;
            }
            out.name = line.substr(11, bar - 11);
            out.payload = line.substr(bar + 1);
        }
        return out;
    }
    // Lines no row matches go to parse_routed: Routed when they hold a bar, else the default kind.
    return parse_routed(line);
}

PayloadKind classify_payload(const std::string& payload) {
    if (payload == "/typing") return PayloadKind::Typing;
    // An exact "/typing" is tested first; after that any "::" anywhere marks the payload as
    // sealed.
    if (contains(payload, "::")) return PayloadKind::Sealed;
    return PayloadKind::PlainText;
}

bool split_sealed_payload(const std::string& payload, std::string& nonce_text, std::string& cipher_text) {
    // The first "::" splits: "n::c::d" gives nonce "n" and ciphertext "c::d".
    std::size_t sep = payload.find("::");
    if (sep == std::string::npos) return false;
    nonce_text = payload.substr(0, sep);
    cipher_text = payload.substr(sep + 2);
    return true;
}

Plaintext classify_plaintext(const std::string& plaintext) {
    Plaintext out;
    // "FILE:" cannot catch the longer prefixes, whose fifth character is '_' rather than ':';
    // likewise "FILE_ACCEPT:" does not match "FILE_ACCEPTED:".
    if (starts_with(plaintext, "FILE:")) {
        out.kind = PlaintextKind::FileChunk;
    } else if (starts_with(plaintext, "FILE_OFFER:")) {
        out.kind = PlaintextKind::FileOffer;
    } else if (starts_with(plaintext, "FILE_ACCEPT:")) {
        out.kind = PlaintextKind::FileAccept;
        // Each substr skips its prefix: 12, 14, 14, 11 and 15 characters; text matching no prefix
        // keeps Plaintext's default kind.
        out.file_name = plaintext.substr(12);
    } else if (starts_with(plaintext, "FILE_ACCEPTED:")) {
        out.kind = PlaintextKind::FileAccepted;
        out.file_name = plaintext.substr(14);
    } else if (starts_with(plaintext, "FILE_DECLINED:")) {
        out.kind = PlaintextKind::FileDeclined;
        out.file_name = plaintext.substr(14);
    } else if (starts_with(plaintext, "FILE_SAVED:")) {
        out.kind = PlaintextKind::FileSaved;
        out.file_name = plaintext.substr(11);
    } else if (starts_with(plaintext, "FILE_NOT_SAVED:")) {
        out.kind = PlaintextKind::FileNotSaved;
        out.file_name = plaintext.substr(15);
    } else if (plaintext == "/disconnect") {
        out.kind = PlaintextKind::Disconnect;
    }
    return out;
}

std::string make_chat_display_line(const std::string& time, const std::string& sender, const std::string& text) {
    // ("12:00", "bob", "hi") gives "[12:00] [bob]: hi".
    return "[" + time + "] [" + sender + "]: " + text;
}

// [SECTION] Input buffer

void feed_line_reader(LineReader& reader, const char* data, std::size_t size, std::vector<ReceivedLine>& out) {
    // Bytes after the last line feed stay in reader.pending, so one line may arrive over several
    // calls and is emitted only when its feed comes.
    std::size_t pos = 0;
    while (pos < size) {
        const char* feed = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
        std::size_t piece = feed ? static_cast<std::size_t>(feed - (data + pos)) : size - pos;
        if (!reader.discarding) {
            // With max_line 8, "abcde" then "fghij\n" reaches 10, so the partial text is dropped,
            // the rest of the line is skipped up to its feed, and shrink_to_fit releases the
            // buffer.
            if (reader.pending.size() + piece > reader.max_line) {
                reader.discarding = true;
                reader.pending.clear();
                reader.pending.shrink_to_fit();
            } else {
                reader.pending.append(data + pos, piece);
            }
        }
        pos += piece;
        if (!feed) break;
        ++pos;  // the line feed itself
        ReceivedLine line;
        // An overlong line is still emitted, with empty text and `overlong` set, so the caller
        // learns of it; the state below then resets for the next line.
        line.overlong = reader.discarding;
        if (!reader.discarding) line.text.swap(reader.pending);
        reader.pending.clear();
        reader.discarding = false;
        out.push_back(std::move(line));
    }
}
