// storage/texts.h — every text local storage shows: the log unlock messages, the chat log's "[SYSTEM]: "
// lines and the security self-test's detail lines.
//
// Code and tests both use these entries, so a text is written once; tests/unit/texts_test.cpp pins them.
#pragma once

#include <cstddef>
#include <string>

namespace texts::storage {

// [SECTION] Unlocking the chat logs

inline constexpr const char* ENTER_LOG_PASSWORD = "Enter the log password first.";
inline constexpr const char* LOGS_UNLOCKED = "Chat logs unlocked.";
inline constexpr const char* NEW_LOG_PASSWORDS_DIFFER =
    "The two passwords differ: no chat log was created. Type the new log password twice.";
inline constexpr const char* KEY_DERIVATION_FAILED = "Key derivation failed";
inline constexpr const char* WRONG_LOG_PASSWORD = "Wrong log password: it does not open the existing chat logs.";
inline constexpr const char* SALT_DAMAGED =
    "Key derivation failed: logs/salt.bin is damaged (fewer than 16 bytes). Restore it from a backup; without it "
    "the existing logs cannot be read.";
inline constexpr const char* SALT_MISSING =
    "Key derivation failed: logs/salt.bin is missing, so no password can open the existing chat logs. Move them "
    "out of logs/ to start new ones.";
inline constexpr const char* SALT_NOT_WRITTEN = "Key derivation failed: logs/salt.bin could not be written.";

// [SECTION] Reading and writing the chat logs

inline constexpr const char* WRONG_PASSWORD_OR_CORRUPTED = "[SYSTEM]: Wrong password or corrupted log file.";
inline std::string line_not_saved(const std::string& peer, const std::string& why) {
    return "[SYSTEM]: A line could not be saved to the chat log with " + peer + " (" + why +
           "); the lines before it are kept.";
}
inline std::string log_damaged(const std::string& peer) {
    return "[SYSTEM]: Part of the chat log with " + peer + " is damaged; the lines in the damaged part could not be read.";
}

// [SECTION] Exporting a conversation

inline constexpr const char* EXPORT_NO_FOLDER = "Choose a folder to export to.";
inline std::string export_not_a_folder(const std::string& folder) { return folder + " is not a folder."; }
inline std::string export_no_log(const std::string& peer) { return "There is no chat log of " + peer + " to export."; }
inline std::string export_log_does_not_open(const std::string& peer) {
    return "The chat log of " + peer + " does not open with this password: nothing was exported.";
}
inline std::string export_not_written(const std::string& path, const std::string& why) {
    return "Could not write " + path + ": " + why;
}
inline std::string exported(const std::string& peer, const std::string& path, std::size_t lines) {
    return "Exported " + std::to_string(lines) + " lines with " + peer + " to " + path + ".";
}
// Said after `exported` when the first choice of name was taken: that file is kept as it was.
inline std::string export_name_taken(const std::string& name) { return " (" + name + " was already there and is kept.)"; }
inline constexpr const char* EXPORT_DAMAGED = " A damaged record of the log was left out.";

// [SECTION] Security self-test details

inline constexpr const char* SODIUM_OK = "libsodium OK.";
inline constexpr const char* SODIUM_FAILED = "libsodium initialization failed.";
inline constexpr const char* PWHASH_OK = "crypto_pwhash OK.";
inline constexpr const char* PWHASH_FAILED = "crypto_pwhash failed (resource constrained?).";
inline constexpr const char* SEAL_FAILED = "crypto_secretbox_easy failed.";
inline constexpr const char* OPEN_FAILED = "crypto_secretbox_open_easy failed.";
inline constexpr const char* SECRETBOX_OK = "crypto_secretbox encrypt/decrypt OK.";
inline constexpr const char* SALT_NOT_FOUND = "salt file not found.";
inline constexpr const char* SALT_UNREADABLE = "salt file exists but not readable (permission issue).";
inline constexpr const char* SALT_OK = "salt file OK.";
inline constexpr const char* SALT_SHORT = "salt file exists but could not be fully read.";

}  // namespace texts::storage
