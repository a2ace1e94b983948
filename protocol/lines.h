// protocol/lines.h — builds and parses every line of the relay protocol (the client's side of the wire).
//
// Lines are text ending in one "\n"; "|" splits the routing header from the payload and "::" the nonce
// from the ciphertext of a sealed payload. Received lines are matched against a table of forms whose
// order is the order of matching (see parse_relay_line). Pure functions: no sockets, no globals.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// [SECTION] Lines the client writes (each ends in "\n")

// The hello: own name + "|" + bearer token; the first line of every connection.
std::string make_hello_line(const std::string& own_name, const std::string& token);
// "TO:" + peer + "|KEYEX:" + own public key in base64: offers the own key to a peer.
std::string make_key_offer_line(const std::string& peer, const std::string& public_key_base64);
// "TO:" + peer + "|/typing": the unsealed typing notice.
std::string make_typing_line(const std::string& peer);
// "TO:" + peer + "|" + payload: a sealed payload or an unsealed control text.
std::string make_routed_line(const std::string& peer, const std::string& payload);
// "KEYEX_FROM:" + own name + "|" + own public key in base64: the re-announcement after a peer reconnects.
// (The capability announcement line is made in relay/capabilities.h.)
std::string make_key_announce_line(const std::string& own_name, const std::string& public_key_base64);

// [SECTION] Lines the relay writes

// Removes every NUL byte at the start and then one carriage return at the end. An empty result is skipped.
std::string clean_received_line(const std::string& line);

// The forms of a received line, in the order they are matched.
enum class RelayLineKind {
    PeerDisconnected,  // contains "ERROR:PEER_DISCONNECTED", and is the relay's own (not a "FROM:" line)
    TypingTo,          // "TO:" ... "/typing": name = between "TO:" and the first "|" ("Unknown" without "|")
    Ping,              // "TO:" ... "|ping": a keep-alive, ignored
    TypingFrom,        // "TYPING:" + name
    PeerLeft,          // exactly "/disconnect"
    SignedKey,         // "KEYEX_SIG:" + base64 of a relay-signed key message (payload = after the prefix)
    Capabilities,      // "KEYEX_CAPS:" + peer + "|" + list: what the peer's client announced (name, payload)
    Spelling,          // "KEYEX_NAME:" + typed + "|" + the account's spelling (name = typed, payload = spelling)
    UnsignedKey,       // any other "KEYEX..." line: ignored, keys are taken only when signed
    SystemNotice,      // "SYSTEM:" ...: handed on unchanged
    Routed,            // holds a "|": name = sender ("Unknown" without "FROM:"), payload = after the first "|"
    UnknownFormat,     // anything else
};

struct RelayLine {
    RelayLineKind kind = RelayLineKind::UnknownFormat;
    std::string name;     // typing or routed: the peer named by the line
    std::string payload;  // routed: after the first "|"; signed key: after "KEYEX_SIG:"
};

// Classifies a cleaned, non-empty line by the first form that matches.
RelayLine parse_relay_line(const std::string& line);

// What a routed payload holds, tested in this order.
enum class PayloadKind {
    Typing,     // exactly "/typing"
    Sealed,     // holds "::": nonce before the first "::", ciphertext after it
    PlainText,  // anything else, shown as received
};
PayloadKind classify_payload(const std::string& payload);

// Splits a sealed payload at its first "::". False when there is none.
bool split_sealed_payload(const std::string& payload, std::string& nonce_text, std::string& cipher_text);

// What an opened plaintext holds, tested in this order ("/disconnect" must be the whole text).
// "FILE_SAVED:" / "FILE_NOT_SAVED:" + name are the receiver's report on a file it was sent; they go only to
// a peer that announced the "file-saved" capability, since an older client shows them as chat.
// "FILE_ACCEPTED:" + name is the notice an accepting client sends after "FILE_ACCEPT:": nothing to do, but
// never chat.
enum class PlaintextKind {
    FileChunk, FileOffer, FileAccept, FileAccepted, FileDeclined, FileSaved, FileNotSaved, Disconnect, Chat
};
struct Plaintext {
    PlaintextKind kind = PlaintextKind::Chat;
    std::string file_name;  // FileAccept(ed) / FileDeclined / FileSaved / FileNotSaved: the text after the prefix
};
Plaintext classify_plaintext(const std::string& plaintext);

// The chat display line "[" + time + "] [" + sender + "]: " + text.
std::string make_chat_display_line(const std::string& time, const std::string& sender, const std::string& text);

// [SECTION] Input buffer

// The receive loop's input buffer: bytes read past a line feed stay for the next line. A line longer than
// max_line bytes is not kept: its bytes are dropped up to its line feed and it is reported as overlong, so
// a hostile relay cannot make the client hold an unbounded line in memory.
struct LineReader {
    std::string pending;           // bytes of the line being read
    bool discarding = false;       // the current line overflowed: drop bytes until its line feed
    std::size_t max_line = 1 << 20;
};

struct ReceivedLine {
    bool overlong = false;  // true: the line exceeded max_line and its bytes were dropped
    std::string text;       // the line without its line feed (empty when overlong)
};

// Appends bytes and moves every completed line, in order, to `out`.
void feed_line_reader(LineReader& reader, const char* data, std::size_t size, std::vector<ReceivedLine>& out);

// Largest legitimate received line: a sealed payload of 65,536 ciphertext bytes in base64 plus headers
// is under 88 KB; the bound leaves ample room above that.
constexpr std::size_t MAX_RECEIVED_LINE = 1 << 20;
