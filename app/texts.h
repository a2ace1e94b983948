// app/texts.h — the texts the screens' logic gives the user: sign-in results, the lobby's and chat screen's
// "[SYSTEM]: " lines, the chat-room status, the self-test summary and the desktop notices.
//
// Widget labels stay with the widgets that draw them. Code and tests both use these entries, so a text is
// written once; tests/unit/texts_test.cpp pins them.
#pragma once

#include <string>

namespace texts::app {

// [SECTION] Sign-up, log-in, account deletion, password change

inline constexpr const char* USERNAME_LENGTH = "Username must be 3 to 32 characters.";
inline constexpr const char* PASSWORD_LENGTH = "Password must be 8 to 128 characters.";
inline constexpr const char* NEW_PASSWORD_LENGTH = "New password must be 8 to 128 characters.";
inline constexpr const char* ACCOUNT_CREATED = "Account created successfully!";
inline constexpr const char* SIGNUP_FAILED = "Signup failed.";
inline std::string account_created_log_in(const std::string& user) {
    return "Account " + user + " created. Log in with its password.";
}
inline constexpr const char* LOGIN_FAILED = "Login failed";
inline constexpr const char* INVALID_RESPONSE = "Invalid response";
inline constexpr const char* ACCOUNT_DELETED = "Account deleted.";
inline constexpr const char* FAILED_TO_DELETE = "Failed to delete";
inline std::string account_deleted(const std::string& user) { return "Account " + user + " deleted."; }
inline constexpr const char* PASSWORD_UPDATED = "Password updated successfully.";
inline constexpr const char* UPDATE_FAILED = "Update failed.";
inline constexpr const char* LOGGED_OUT = "Logged out.";
// What the form says while its request is out: `what` is one of the four below.
inline constexpr const char* CREATING_ACCOUNT = "Creating account";
inline constexpr const char* LOGGING_IN = "Logging in";
inline constexpr const char* DELETING_ACCOUNT = "Deleting account";
inline constexpr const char* CHANGING_PASSWORD = "Changing password";
inline std::string waiting_for_server(const std::string& spinner, const std::string& what) {
    return spinner + " " + what + "... (waiting for the server)";
}

// [SECTION] Lobby

inline constexpr const char* NAMES_REQUIRED = "[SYSTEM]: Username and peer name are required.";
inline constexpr const char* CONTACTS_NOT_REFRESHED = "Failed to refresh contacts.";
inline constexpr const char* CONTACTS_NOT_REFRESHED_AFTER_DELETE = "Failed to refresh contacts after delete.";
inline std::string blocked(const std::string& user) {
    return "[SYSTEM]: Blocked " + user + ": nothing from " + user + " reaches you until you unblock.";
}
inline std::string unblocked(const std::string& user) { return "[SYSTEM]: Unblocked " + user + "."; }
inline std::string block_not_changed(bool block, const std::string& user, const std::string& why) {
    return "[SYSTEM]: Could not " + std::string(block ? "block " : "unblock ") + user + ": " + why;
}
inline constexpr const char* BLOCK_ANSWER_INVALID = "invalid response";
inline constexpr const char* BLOCK_LIST_NOT_LOADED = "[SYSTEM]: Could not load your block list.";
// The self-test's summary, one line per check: passed, failed.
inline constexpr const char* SODIUM_PASSED = "* Libsodium initialized OK";
inline constexpr const char* SODIUM_FAILED = "X Libsodium failed";
inline constexpr const char* PWHASH_PASSED = "* Password hash (Argon2) OK";
inline constexpr const char* PWHASH_FAILED = "X crypto_pwhash failed";
inline constexpr const char* SECRETBOX_PASSED = "* Encryption (secretbox) OK";
inline constexpr const char* SECRETBOX_FAILED = "X Encryption/decryption failed";
inline constexpr const char* SALT_PASSED = "* Salt file OK";
inline constexpr const char* SALT_FAILED = "X Salt file missing/corrupt";

// [SECTION] Chat screen

inline constexpr const char* NO_ACTIVE_CONVERSATION = "[SYSTEM]: No active conversation.";
inline constexpr const char* NO_ACTIVE_CHAT = "[SYSTEM]: No active chat selected.";
// The same limit (MESSAGE_MAX_BYTES), told in the words Enter and the Send button have always used.
inline constexpr const char* TOO_LONG_ON_ENTER = "[SYSTEM]: Message too long (2048 characters max).";
inline constexpr const char* TOO_LONG_ON_SEND = "[SYSTEM]: Message too long (2047 characters max).";
inline constexpr const char* DISCONNECTED = "[SYSTEM]: Disconnected.";
inline std::string unblock_to_write(const std::string& peer) {
    return "[SYSTEM]: You blocked " + peer + ": unblock " + peer + " to write to them. Your text is kept in the box.";
}
// Disconnect ends the conversation's session only; the relay link stays for everyone else.
inline std::string conversation_ended(const std::string& peer) {
    return "[SYSTEM]: Conversation with " + peer + " ended; still connected to the relay.";
}
// A file dropped onto the window anywhere but the chat screen.
inline constexpr const char* DROP_FILES_ON_CHAT =
    "[SYSTEM]: To send a file, open the conversation and drop the file onto the chat screen.";

// [SECTION] Relay link (the lobby's line)

inline constexpr const char* LINK_UP_TLS = "Relay link: connected over TLS";
inline constexpr const char* LINK_UP_PLAIN = "Relay link: connected over plain TCP";
inline constexpr const char* LINK_CONNECTING = "Relay link: connecting...";
inline std::string link_reconnecting(int seconds, const std::string& why) {
    return "Relay link: reconnecting in " + std::to_string(seconds) + " s (" + why + ")";
}
inline std::string link_not_connected(const std::string& why) { return "Relay link: not connected (" + why + ")"; }
inline constexpr const char* LINK_UNREACHABLE = "the relay could not be reached";
inline constexpr const char* LINK_LOST = "the connection to the relay was lost";
inline constexpr const char* LINK_NO_KEY = "relay_sign_pub.key is missing or short; Connect tries again";

// [SECTION] Chat rooms

inline std::string not_posted(const std::string& why) { return "Not posted: " + why + " Your text is back in the field."; }
inline constexpr const char* POST_REFUSED = "the server could not be reached or refused it.";
inline constexpr const char* POST_TIMED_OUT = "the server did not answer in time.";

// [SECTION] Desktop notices and the log search

inline std::string offers_a_file(const std::string& preview) { return "offers a file: " + preview; }
inline constexpr const char* OFFERS_A_FILE = "offers a file";
inline constexpr const char* SENT_A_MESSAGE = "sent a message";
inline constexpr const char* NO_TIME = "--:--:--";

}  // namespace texts::app
