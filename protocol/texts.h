// protocol/texts.h — the notices the relay server writes and the client reads and shows, and the web
// service's answers the client recognises.
//
// A notice is one line: NOTICE_PREFIX + text. The client shows it as "[SYSTEM]: " + text, and reads one
// notice back: "<name> is not connected." (a line it sent went nowhere). Peers on either side of the wire
// rely on these bytes, so each text is written here once and pinned by tests/unit/texts_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace texts::protocol {

// [SECTION] Notices the relay sends

inline constexpr const char* NOTICE_PREFIX = "SYSTEM: ";

// One notice line as written on the wire, without its line feed.
inline std::string notice_line(std::string_view text) { return NOTICE_PREFIX + std::string(text); }

inline constexpr const char* NOT_CONNECTED_SUFFIX = " is not connected.";
// A line to `name` went nowhere: nobody by that name is connected.
inline std::string not_connected(std::string_view name) { return std::string(name) + NOT_CONNECTED_SUFFIX; }
inline std::string not_connected_notice(std::string_view name) { return notice_line(not_connected(name)); }

// The peer a not-connected text names ("" never counts), or nothing for any other text.
inline std::optional<std::string> not_connected_peer(std::string_view text) {
    const std::string_view suffix = NOT_CONNECTED_SUFFIX;
    if (text.size() <= suffix.size() || text.substr(text.size() - suffix.size()) != suffix) return std::nullopt;
    return std::string(text.substr(0, text.size() - suffix.size()));
}

// `name` stopped reading and was dropped; `lines` of the reader's lines to it were lost with it.
inline std::string lines_dropped(std::string_view name, std::size_t lines) {
    return std::string(name) + " stopped reading; " + std::to_string(lines) + " of your lines to " + std::string(name) +
           " were dropped.";
}

// `name` lives on a cluster node this one cannot reach at the moment.
inline std::string cannot_be_reached(std::string_view name) {
    return std::string(name) + " cannot be reached right now; try again shortly.";
}

// An unsealed line other than the typing notice to `target` was refused.
inline std::string only_sealed_forwarded(std::string_view target) {
    return "Only sealed messages are forwarded; your line to " + std::string(target) + " was not sent.";
}

// A queued message to `target` could not be stored (the database failed); the sender had no QUEUE_OK for it.
inline std::string not_stored(std::string_view target) {
    return "Your message to " + std::string(target) + " could not be stored on the server; send it again.";
}

inline constexpr const char* TOO_MANY_KEY_EXCHANGES = "Too many key exchanges; wait a moment and try again.";
inline constexpr const char* UNKNOWN_LINE = "Unknown line; expected TO:name|message.";
inline constexpr const char* INVALID_CAPABILITY_LIST = "Invalid capability list; ignored.";
inline constexpr const char* INVALID_PUBLIC_KEY = "Invalid public key; not forwarded.";

// [SECTION] Notices that close the connection after them

inline constexpr const char* EXPECTED_HELLO = "Expected a hello line: name|token.";
inline constexpr const char* AUTHENTICATION_FAILED = "Authentication failed; please log in again.";
inline constexpr const char* CLUSTER_UNREACHABLE = "The server cannot reach the rest of its cluster; please try again shortly.";
inline constexpr const char* SIGNED_IN_ELSEWHERE = "Signed in from another connection; this one is closed.";
inline constexpr const char* LINE_TOO_LONG = "Line too long; connection closed.";
inline constexpr const char* NO_HELLO_IN_TIME = "No hello within 10 seconds; connection closed.";
inline constexpr const char* SERVER_SHUTTING_DOWN = "Server shutting down.";

// [SECTION] Web service answers
// The "message" of a successful account or contact answer. The client reloads its contact list after the
// two answers to adding a contact.

inline constexpr const char* ACCOUNT_CREATED = "Account created";
inline constexpr const char* CONTACT_ADDED = "Contact added";
inline constexpr const char* ALREADY_IN_CONTACTS = "Already in contacts";
inline constexpr const char* CONTACT_REMOVED = "Contact removed";

}  // namespace texts::protocol
