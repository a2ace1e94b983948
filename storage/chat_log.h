// storage/chat_log.h — the encrypted per-peer chat logs: logs/salt.bin and one logs/<peer>.log per peer.
//
// A log file is a run of records, each a 24-byte nonce, a little-endian 32-bit length L and L bytes of
// crypto_secretbox under the log key (L = plaintext + 16). The first record of every file holds
// "BRINDLEWHISPER_LOG_V1" and proves the password; each later one holds one display line. The key is
// derived from the user's log password with Argon2id (salt in logs/salt.bin) and lives only in memory.
//
// Threads: init_log_key and wipe_log_key run on the main thread; lines to log are queued from any thread
// (queue_chat_log_line) and appended by one writer thread in queue order (serialised by g_log_mutex);
// replay_chat_log on whoever replays (the store, holding its own lock for the whole run).
// Storage knows nothing of the conversation store: replays hand their lines to the caller, and the notice
// of a failed append goes to the listener the program installs.
// Lock order: the store's chat_mutex before g_log_mutex; g_log_mutex is never held while calling out.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread_safety.h"

constexpr std::size_t LOG_KEY_SIZE = 32;
constexpr std::size_t LOG_SALT_SIZE = 16;
constexpr std::size_t LOG_NONCE_SIZE = 24;
constexpr std::size_t LOG_MAC_SIZE = 16;
inline constexpr const char* log_folder = "logs";
inline constexpr const char* log_salt_file = "logs/salt.bin";
inline constexpr const char* log_header = "BRINDLEWHISPER_LOG_V1";  // the plaintext of every file's first record

// The key and the writer's bookkeeping live in chat_log.cpp, next to this lock; wipe_log_key() resets them.
extern Mutex& g_log_mutex;  // every write to the log files, and every change of the key
// Set by init_log_key once the key is complete; cleared by wipe_log_key. Any thread reads. (Tests set it
// directly to drive the store's replay paths; without a derived key every header then fails to open.)
extern std::atomic<bool>& has_log_key;

// Outcome of init_log_key, for the screen that asks for the password.
enum class LogKeyStatus {
    Ready,             // key derived and accepted; logging and replays are on
    WrongPassword,     // the key opens none of the existing logs; refused so no log gets lines under two keys
    SaltMissing,       // logs exist but logs/salt.bin is gone: no password can open them any more
    SaltDamaged,       // logs/salt.bin exists but does not give 16 bytes
    SaltNotWritten,    // a new salt could not be stored, so the key would not survive a restart
    DerivationFailed,  // crypto_pwhash failed (typically: 64 MiB could not be had)
};

// Derives the log key from the password and the salt (made on first use), checks it against the header of
// the existing logs and, when it fits, keeps it in memory and sets has_log_key. On any failure the previous
// key (or none) stays as it was and `message` gets the text to show the user ("Key derivation failed"...).
// Main thread. The password is never stored or printed.
LogKeyStatus init_log_key(const std::string& password, std::string& message) EXCLUDES(g_log_mutex);

// True while no chat log exists yet, so whatever password unlocks now becomes the logs' password (the
// prompt then asks for it twice). Reads the log folder: call it on a press, not every frame.
bool log_password_is_new();

// Forgets the key: clears has_log_key and wipes the key bytes. Call at shutdown (and safe to call twice
// or when no key was ever derived).
void wipe_log_key() EXCLUDES(g_log_mutex);

// How a replay of a peer's log went.
enum class ChatLogReplay {
    NotRead,      // no key is set, or the peer has no log (or it is not a regular file): nothing to tell
    Complete,     // every line after the header was handed on
    WrongHeader,  // the header does not open under the key: no line was handed on
    Damaged,      // a damaged record was stepped over (every line that opens was handed on), or filing a line failed
};

// Reads the peer's log under the current key and hands every line after the header, oldest first, to
// `file_line` as it would have been shown live. An exception thrown by `file_line` (out of memory) ends the
// replay as Damaged. The key is copied under g_log_mutex; no other lock is taken, so the caller may hold
// its own for the whole run (the store does, so nobody sees a half-replayed conversation).
ChatLogReplay replay_chat_log(const std::string& peer, const std::function<void(const std::string&)>& file_line)
    EXCLUDES(g_log_mutex);

// One page of a peer's log, for reading lines a conversation no longer keeps in memory: the `count` lines
// before line `before` (lines numbered from 0 after the header; UINT64_MAX for the end), oldest first,
// and how many lines the log holds. At most `count` lines are held whatever the log's size. Empty (total
// 0) when no key is set or the log does not open under it; a damaged record is stepped over.
// Any thread; the key is copied under g_log_mutex.
struct ChatLogPage {
    std::vector<std::string> lines;
    uint64_t first = 0;  // number of lines[0]
    uint64_t total = 0;  // lines in the log
};
ChatLogPage read_chat_log_page(const std::string& peer, uint64_t before, std::size_t count) EXCLUDES(g_log_mutex);

// Appends one sealed line to the peer's log (a header record first when the file is new or empty). Does
// nothing unless save_logs_enabled and has_log_key are set, and never appends to a file whose header was
// sealed under another key. A partial record left at the end of the file (a crash mid-append) is cut away
// first; an append that fails or is cut short (disk full, size limit) is cut back to the last whole record,
// so only that line is lost, and the user is told once (through the notice listener) until an append
// succeeds again. Never throws. Called by the writer thread (and directly by tests and benchmarks).
void save_chat_log(const std::string& peer, const std::string& line) EXCLUDES(g_log_mutex);

// Where save_chat_log sends the "[SYSTEM]: " line that tells the user a line could not be saved: the
// program installs the store's append_message at start-up. Unset, nobody is told. Called outside
// g_log_mutex, from the writer thread.
using ChatLogNoticeListener = void (*)(const std::string& line);
void set_chat_log_notice_listener(ChatLogNoticeListener listener);

// Hands one line to the log writer thread, which appends lines one at a time in the order they were
// queued. Callers queue a line while holding the store's chat_mutex, in the step that shows it, so a log
// keeps the order in which its conversation showed the lines. Never blocks on the disk; never throws.
void queue_chat_log_line(const std::string& peer, const std::string& line);

// A line already logged changed (a message edited or deleted for everyone): the newest record holding
// `before` is rewritten to hold `after`, or removed when `after` is "". The record is sealed afresh and
// the file is replaced whole with write_file_atomically, so the old text is gone from the file (search and
// export read the result) and a crash leaves either the old log or the new one. Queued behind the lines
// queued before it (queue_chat_log_rewrite, any thread); rewrite_chat_log_line does it now (the writer
// thread, tests) and is false when no key is set, the log does not open or holds no such line.
void queue_chat_log_rewrite(const std::string& peer, const std::string& before, const std::string& after);
bool rewrite_chat_log_line(const std::string& peer, const std::string& before, const std::string& after)
    EXCLUDES(g_log_mutex);

// Waits until every queued line has been appended (or given up); false when `limit` passed first. The
// program calls it at shutdown, before the key is wiped.
bool flush_chat_log_queue(std::chrono::milliseconds limit);

// The file of a peer's log: "logs/" + peer + ".log" for ordinary names. A name that could leave logs/ or
// is not a plain file name (empty, ".", anything with "/", "\\", "..", a control byte, or too long) is
// replaced by "peer.." + a hash of the name — a form no ordinary name can take, since those never hold "..".
std::string chat_log_path(const std::string& peer);

// Reads every peer log in logs/ under the current key, for searching: calls visit(peer, line) for each line
// as a replay would show it (the peer is the file name without ".log"). A log whose header does not open
// under the key gives no line at all and its peer goes into `failed`; a record damaged later ends that log's
// lines there (the peer is added to `failed` too). False (and no call) when no key is set. Any thread: the
// key is copied under g_log_mutex and the files are read without holding any lock.
bool read_all_chat_logs(const std::function<void(const std::string&, const std::string&)>& visit,
                        std::vector<std::string>& failed) EXCLUDES(g_log_mutex);

// A small file of the program's own under logs/ (not a conversation's log, so no name of it ends in
// ".log"), sealed as one record under the log key and replaced whole (write_file_atomically). False when
// no key is set or the write failed. Any thread; the key is copied under g_log_mutex.
bool write_sealed_log_file(const std::string& path, const std::string& plaintext) EXCLUDES(g_log_mutex);
// Its plaintext; false when no key is set, the file is missing, or it does not open under the key.
bool read_sealed_log_file(const std::string& path, std::string& plaintext) EXCLUDES(g_log_mutex);

// One record as it is stored: nonce, length, sealed plaintext. For tests, fuzzing and benchmarks.
std::string seal_log_record(const unsigned char key[LOG_KEY_SIZE], const std::string& plaintext);
