// transfer/texts.h — every text file transfer shows: its "[SYSTEM]: " lines, the progress line and the
// offer dialog's text.
//
// Names and paths come in already made safe to show (display_safe); these entries only put them in place.
// Code and tests both use them, so a text is written once; tests/unit/texts_test.cpp pins the exact bytes.
// "\xE2\x80\x94" is an em dash in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace texts::transfer {

// [SECTION] Offering and sending

inline constexpr const char* NO_ACTIVE_PEER = "[SYSTEM]: No active chat peer selected \xE2\x80\x94 cannot send file.";
// Differs from NO_ACTIVE_PEER only in the word "chat". Both keep the three-byte UTF-8 em dash
// before "cannot send file.", so a byte-exact check must expect that sequence, not a hyphen.
inline constexpr const char* NO_ACTIVE_CHAT = "[SYSTEM]: No active chat selected \xE2\x80\x94 cannot send file.";
// The path is appended with no closing punctuation, so cannot_open("/tmp/a.txt") gives "[SYSTEM]:
// Failed to open file: /tmp/a.txt".
inline std::string cannot_open(const std::string& path) { return "[SYSTEM]: Failed to open file: " + path; }
inline std::string size_unknown(const std::string& path) { return "[SYSTEM]: Failed to determine file size for " + path; }
// The 12 MB figure is fixed text and also appears in offer_too_large, so a changed limit means
// editing both strings.
inline constexpr const char* TOO_LARGE = "[SYSTEM]: File too large. Max size is 12 MB.";
inline std::string read_failed(const std::string& path) { return "[SYSTEM]: Failed to read file: " + path; }
// The two adjacent literals join into one string with no line break in it.
inline constexpr const char* UNSENDABLE_NAME =
    "[SYSTEM]: Cannot send file \xE2\x80\x94 its name holds '|' or a control character.";
inline std::string still_sending(const std::string& name, const std::string& peer) {
    // Example: still_sending("a.txt", "bob") gives "[SYSTEM]: a.txt is still being sent to bob;
    // offer it again when that transfer is done."
    return "[SYSTEM]: " + name + " is still being sent to " + peer + "; offer it again when that transfer is done.";
}
inline std::string offer_sent(const std::string& name, std::uint64_t size, const std::string& type) {
    // std::to_string prints the size as plain decimal with no grouping or unit scaling. Example:
    // offer_sent("a.txt", 1048576, "text/plain") gives "[SYSTEM]: Sent file offer for a.txt
    // (1048576 bytes, type: text/plain)."
    return "[SYSTEM]: Sent file offer for " + name + " (" + std::to_string(size) + " bytes, type: " + type + ").";
}
inline std::string no_thread(const std::string& name) {
    return "[SYSTEM]: Cannot send file " + name + " \xE2\x80\x94 no thread could be started.";
}
inline std::string data_missing(const std::string& name) {
    return "[SYSTEM]: Cannot send file \xE2\x80\x94 data missing for " + name;
}
inline std::string no_outgoing_transfer(const std::string& peer) { return "[SYSTEM]: No outgoing transfer for " + peer; }
inline std::string peer_declined(const std::string& name) { return "[SYSTEM]: Peer declined file: " + name; }
// Takes peer first, then name, the reverse of still_sending and sent. Both are strings, so swapped
// arguments still compile; callers must keep this order.
inline std::string peer_refused_repeat(const std::string& peer, const std::string& name) {
    return "[SYSTEM]: " + peer + " refused the new offer of " + name +
           " while it is still arriving; the transfer in progress goes on.";
}

// Why an upload stopped before its next chunk.
inline std::string aborted_peer_gone(const std::string& peer) {
    return "[SYSTEM]: File send aborted \xE2\x80\x94 " + peer + " is not connected.";
}
// Names no peer, unlike the two aborted_* functions around it.
inline constexpr const char* ABORTED_CONNECTION_CLOSED = "[SYSTEM]: File send aborted \xE2\x80\x94 connection closed.";
inline std::string aborted_no_session(const std::string& peer) {
    return "[SYSTEM]: File send aborted \xE2\x80\x94 no secure session with " + peer + ".";
}

// The end of an upload, and what the receiver reported about it.
inline std::string sent(const std::string& name, const std::string& peer) {
    return "[SYSTEM]: File " + name + " sent to " + peer + ".";
}
inline std::string sent_waiting_for_save(const std::string& name, const std::string& peer) {
    // The peer is written twice, so the same name fills both places.
    return "[SYSTEM]: File " + name + " sent to " + peer + "; waiting for " + peer + " to save it.";
}
// Peer comes first here as well, and appears twice in the text.
inline std::string delivered(const std::string& peer, const std::string& name) {
    return "[SYSTEM]: File transfer to " + peer + " complete \xE2\x80\x94 " + name + " was saved by " + peer + ".";
}
inline std::string not_saved_by_peer(const std::string& name, const std::string& peer) {
    // Shares the prefix "was not delivered:" with peer_left_before_saving; only the reason after
    // the colon tells the two apart.
    return "[SYSTEM]: File " + name + " was not delivered: " + peer + " could not save it.";
}
inline std::string peer_left_before_saving(const std::string& name, const std::string& peer) {
    return "[SYSTEM]: File " + name + " was not delivered: " + peer + " left before saving it.";
}

// [SECTION] Offers received

inline std::string offer_flood(const std::string& peer) {
    // The minute is fixed text; no duration is passed in.
    return "[SYSTEM]: " + peer + " keeps offering files; older offers are dropped without notice for a minute.";
}
inline std::string offer_dropped(const std::string& name, const std::string& peer, std::size_t most_waiting) {
    // Example: offer_dropped("a.txt", "bob", 3) gives "... dropped: at most 3 offers from one user
    // wait for an answer."
    return "[SYSTEM]: File offer of " + name + " from " + peer + " dropped: at most " + std::to_string(most_waiting) +
           " offers from one user wait for an answer.";
}
// The text is appended as given, without the quotes that offer_missing_fields and offer_bad_size
// expect their callers to add.
inline std::string malformed_offer(const std::string& text) { return "[SYSTEM]: Malformed file offer: " + text; }
// `quoted` is the raw offer already in quotes.
inline std::string offer_missing_fields(const std::string& quoted) {
    return "[SYSTEM]: Malformed file offer: missing filename or size. Raw: " + quoted;
}
inline std::string offer_bad_size(const std::string& quoted) {
    return "[SYSTEM]: Invalid file size received in file offer: " + quoted;
}
inline std::string offer_unusable_name(const std::string& peer, const std::string& quoted) {
    return "[SYSTEM]: Refusing file offer from " + peer + " \xE2\x80\x94 unusable file name: " + quoted;
}
inline std::string offer_too_large(const std::string& peer, const std::string& name) {
    // Repeats the 12 MB figure of TOO_LARGE.
    return "[SYSTEM]: Refusing file offer from " + peer + " \xE2\x80\x94 " + name + " is larger than 12 MB.";
}
inline std::string repeat_offer_declined(const std::string& peer, const std::string& name) {
    // The receiving side's text. peer_refused_repeat is what the sender shows for the same event.
    return "[SYSTEM]: " + peer + " offered " + name +
           " again while it is still arriving; the new offer was declined and the transfer goes on.";
}
inline std::string stalled_offer_replaced(const std::string& name, const std::string& peer) {
    return "[SYSTEM]: The earlier transfer of " + name + " from " + peer + " had stopped; the new offer replaces it.";
}

// [SECTION] Chunks received and the saved file

inline std::string chunk_undecodable(const std::string& name) { return "[SYSTEM]: Failed to decode chunk for " + name; }
inline std::string chunk_wrong_size(std::uint64_t index, const std::string& name) {
    // The index is printed exactly as passed, with no offset added. Whether numbering starts at 0
    // or 1 is up to the caller: chunk_wrong_size(0, "a.txt") gives "Chunk 0 of a.txt does not
    // match the offered size."
    return "[SYSTEM]: Chunk " + std::to_string(index) + " of " + name + " does not match the offered size.";
}
// Like malformed_offer, the raw text goes in unquoted.
inline std::string malformed_chunk(const std::string& text) { return "[SYSTEM]: Malformed FILE message: " + text; }
inline std::string chunk_not_accepted(const std::string& name) {
    return "[SYSTEM]: Refusing chunk \xE2\x80\x94 file not accepted: " + name;
}
inline std::string chunk_bad_count(const std::string& name) { return "[SYSTEM]: Invalid chunk count for: " + name; }
inline std::string chunk_bad_index(const std::string& name) { return "[SYSTEM]: Invalid chunk index for: " + name; }
inline std::string chunk_duplicate(std::uint64_t index, const std::string& name) {
    // Example: chunk_duplicate(4, "a.txt") gives "[SYSTEM]: Duplicate chunk 4 refused for: a.txt".
    return "[SYSTEM]: Duplicate chunk " + std::to_string(index) + " refused for: " + name;
}
inline std::string arrived_damaged(const std::string& name, const std::string& peer) {
    return "[SYSTEM]: File " + name + " from " + peer + " arrived damaged \xE2\x80\x94 nothing was saved.";
}
inline std::string saved_as(const std::string& path) { return "[SYSTEM]: File received and saved as " + path; }
inline std::string not_saved(const std::string& name, const std::string& why) {
    // `why` follows ": " with no full stop after it. Example: not_saved("a.txt", UNUSABLE_NAME)
    // gives "[SYSTEM]: Could not save a.txt: unusable file name".
    return "[SYSTEM]: Could not save " + name + ": " + why;
}
// Why a received file could not be saved: the reason inside not_saved.
inline constexpr const char* UNUSABLE_NAME = "unusable file name";
// Lower case with no full stop, because it is placed after the colon in not_saved.
inline constexpr const char* NO_FREE_NAME = "no free name left";

// [SECTION] The transfer panel

inline std::string sending_progress(const std::string& name) { return "Sending file: " + name; }
// The progress texts carry no "[SYSTEM]: " prefix, unlike every chat line above.
inline std::string receiving_progress(const std::string& name) { return "Receiving file: " + name; }
// `kilobytes` with two decimals, as "%.2f" writes it.
inline std::string offer_dialog(const std::string& peer, const std::string& name, const std::string& kilobytes,
                                const std::string& type) {
    // No formatting is done here; kilobytes arrives as finished text. Example: offer_dialog("bob",
    // "a.txt", "1.50", "text/plain") gives three lines: "Incoming file from bob:", "a.txt (1.50
    // KB)" and "Type: text/plain".
    return "Incoming file from " + peer + ":\n" + name + " (" + kilobytes + " KB)\nType: " + type;
}

}  // namespace texts::transfer
