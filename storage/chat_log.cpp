// storage/chat_log.cpp — the encrypted chat logs: key derivation, sealed appends per peer, replay.
//
// Index: [SECTION] State, [SECTION] File names, [SECTION] Records, [SECTION] Key, [SECTION] Writing,
// [SECTION] Writer thread, [SECTION] Replay.
//
// The key exists only in `master_key` below (never exported, stored or printed). It is read and changed
// only under g_log_mutex; readers of whole files (replays, pages, searches) copy it there and read the
// files without the lock, so everyone sees a whole key or none.
#include "storage/chat_log.h"
#include "storage/texts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "storage/settings.h"

// [SECTION] State

namespace {

// Everything the log writer and the key share, next to the lock that guards it.
struct ChatLogState {
    struct Data {
        unsigned char master_key[LOG_KEY_SIZE] = {};
        bool key_present = false;  // false until a real derivation succeeded
        // Per log file, where its last whole record ends as this process last wrote or checked it. While
        // the file's size still equals it, no walk over the records is needed before the next append.
        std::map<std::string, uint64_t> known_record_end;
        // A failed append was reported and none has succeeded since: the next failure is the same trouble
        // (the disk is still full) and is not reported again.
        bool write_failure_reported = false;
    };
    Mutex mutex;
    // The key's bytes stay at one address (they are locked out of swap there): reset() clears them in
    // place before it assigns a fresh Data, and lets the memory be swapped again.
    Data data GUARDED_BY(mutex);
    std::atomic<bool> key_ready{false};  // has_log_key: read without the lock by anyone about to log
    // Forgets the key (wipe_log_key): no key, nothing known of the files, no failure reported.
    void reset() EXCLUDES(mutex);
};

ChatLogState chat_log;

}  // namespace

Mutex& g_log_mutex = chat_log.mutex;
std::atomic<bool>& has_log_key = chat_log.key_ready;

namespace {

unsigned char (&master_key)[LOG_KEY_SIZE] GUARDED_BY(g_log_mutex) = chat_log.data.master_key;
bool& key_present GUARDED_BY(g_log_mutex) = chat_log.data.key_present;
std::map<std::string, uint64_t>& known_record_end GUARDED_BY(g_log_mutex) = chat_log.data.known_record_end;
bool& write_failure_reported GUARDED_BY(g_log_mutex) = chat_log.data.write_failure_reported;
std::atomic<ChatLogNoticeListener> notice_listener{nullptr};

constexpr std::size_t kLengthSize = 4;
constexpr std::size_t kRecordOverhead = LOG_NONCE_SIZE + kLengthSize;
constexpr std::size_t kHeaderSize = 21;
// NAME_MAX is 255; leave room for ".log".
constexpr std::size_t kMaxPlainNameBytes = 200;
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;  // 2
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;        // 64 MiB

void ensure_sodium() {
    // Idempotent and thread-safe; the process normally did it at start-up already.
    if (sodium_init() < 0) return;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The folder is private: the log files are sealed, but their names say who the user talks to.
void make_log_folder() { mkdir(log_folder, 0700); }

bool ends_with(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// [SECTION] File names

// A name that is safe as one file-name component inside logs/ and cannot be mistaken for a mapped one.
bool is_plain_file_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxPlainNameBytes || name == ".") return false;
    if (name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

// [SECTION] Records

enum class RecordRead { Ok, End, Damaged };

uint32_t get_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The offset in bytes[0..size) of the first record that opens under the key, or nullopt. Steps over a
// damaged record, whose length field can no longer be trusted: a candidate must end exactly at the end of
// the bytes or where another plausible record begins (a cheap test that rules out almost every offset)
// before it is opened, and only a record sealed under the key opens.
std::optional<std::size_t> find_record_that_opens(const unsigned char* bytes, std::size_t size, const unsigned char* key) {
    auto plausible_length = [&](std::size_t at) -> std::optional<std::size_t> {
        if (size - at < kRecordOverhead) return std::nullopt;
        const uint32_t length = get_le32(bytes + at + LOG_NONCE_SIZE);
        if (length < LOG_MAC_SIZE || length > size - at - kRecordOverhead) return std::nullopt;
        return length;
    };
    std::vector<unsigned char> text;
    for (std::size_t at = 0; at < size; ++at) {
        const std::optional<std::size_t> length = plausible_length(at);
        if (!length) continue;
        const std::size_t next = at + kRecordOverhead + *length;
        if (next != size && !plausible_length(next)) continue;
        text.resize(*length - LOG_MAC_SIZE);
        if (crypto_secretbox_open_easy(text.data(), bytes + at + kRecordOverhead, *length, bytes + at, key) == 0)
            return at;
    }
    return std::nullopt;
}

// How far past a damaged record a reader or an append looks for the next record that opens.
constexpr uint64_t kResyncWindow = 64u << 20;

// Reads and opens the record at the reader's position. `remaining` is the number of bytes of the file not
// yet consumed; lengths are checked against it before any memory is reserved. End means the file ended
// exactly at a record boundary.
struct RecordReader {
    std::FILE* file;
    uint64_t remaining;
    std::vector<unsigned char> sealed;
    std::string plaintext;
    uint64_t record_start = 0;  // file offset of the record next() read last
    bool skipped = false;       // a damaged record was stepped over

    // `max_length` bounds L beyond the file size (the header record has a known size).
    RecordRead next(const unsigned char* key, uint64_t max_length = UINT64_MAX) {
        if (remaining == 0) return RecordRead::End;
        record_start = static_cast<uint64_t>(std::ftell(file));
        unsigned char head[kRecordOverhead];
        if (remaining < kRecordOverhead || std::fread(head, 1, sizeof head, file) != sizeof head)
            return RecordRead::Damaged;
        remaining -= kRecordOverhead;
        const uint32_t length = get_le32(head + LOG_NONCE_SIZE);
        if (length < LOG_MAC_SIZE || length > remaining || length > max_length) return RecordRead::Damaged;
        sealed.resize(length);
        if (std::fread(sealed.data(), 1, length, file) != length) return RecordRead::Damaged;
        remaining -= length;
        plaintext.resize(length - LOG_MAC_SIZE);
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()), sealed.data(), length,
                                       head, key) != 0)
            return RecordRead::Damaged;
        return RecordRead::Ok;
    }

    // The next record that opens, stepping over damaged ones (and noting it in `skipped`): Ok or End.
    RecordRead next_readable(const unsigned char* key) {
        RecordRead result;
        while ((result = next(key)) == RecordRead::Damaged) {
            skipped = true;
            if (!move_past_damage(key)) return RecordRead::End;
        }
        return result;
    }

private:
    // Places the reader on the first record after record_start that opens; false when none does.
    bool move_past_damage(const unsigned char* key) {
        const uint64_t from = record_start + 1;
        const uint64_t end = static_cast<uint64_t>(std::ftell(file)) + remaining;
        if (from >= end || std::fseek(file, static_cast<long>(from), SEEK_SET) != 0) return false;
        std::vector<unsigned char> rest(static_cast<std::size_t>(std::min(end - from, kResyncWindow)));
        if (std::fread(rest.data(), 1, rest.size(), file) != rest.size()) return false;
        const std::optional<std::size_t> found = find_record_that_opens(rest.data(), rest.size(), key);
        if (!found || std::fseek(file, static_cast<long>(from + *found), SEEK_SET) != 0) return false;
        remaining = end - from - *found;
        return true;
    }
};

uint64_t file_size_of(std::FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// True when the file's first record opens under the key and holds the header text.
bool header_opens(int fd, const unsigned char* key) {
    unsigned char record[kRecordOverhead + LOG_MAC_SIZE + kHeaderSize];
    ssize_t got = pread(fd, record, sizeof record, 0);
    if (got != static_cast<ssize_t>(sizeof record)) return false;
    const uint32_t length = get_le32(record + LOG_NONCE_SIZE);
    if (length != LOG_MAC_SIZE + kHeaderSize) return false;
    unsigned char text[kHeaderSize];
    if (crypto_secretbox_open_easy(text, record + kRecordOverhead, length, record, key) != 0) return false;
    return std::memcmp(text, log_header, kHeaderSize) == 0;
}

// [SECTION] Key

// Reads the salt. Returns false when the file exists but gives fewer than 16 bytes; `exists` says
// whether there was a file at all.
bool read_salt(unsigned char salt[LOG_SALT_SIZE], bool& exists) {
    struct stat st {};
    exists = stat(log_salt_file, &st) == 0 || errno != ENOENT;
    if (!exists) return false;
    File f(std::fopen(log_salt_file, "rb"));
    return f && std::fread(salt, 1, LOG_SALT_SIZE, f.get()) == LOG_SALT_SIZE;
}

// Stores a fresh salt through a temporary file and a rename, so a crash never leaves a short one.
bool write_new_salt(unsigned char salt[LOG_SALT_SIZE]) {
    randombytes_buf(salt, LOG_SALT_SIZE);
    const std::string temp = std::string(log_salt_file) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, salt, LOG_SALT_SIZE) == static_cast<ssize_t>(LOG_SALT_SIZE);
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(temp.c_str(), log_salt_file) == 0) return true;
    unlink(temp.c_str());
    return false;
}

// What the existing logs say about a candidate key: no logs at all, one opens, or none opens. A null key
// opens nothing, which only asks whether any log exists.
enum class LogsVerdict { NoLogs, Opens, NoneOpens };

LogsVerdict check_key_against_logs(const unsigned char* key) {
    DIR* dir = opendir(log_folder);
    if (!dir) return LogsVerdict::NoLogs;
    LogsVerdict verdict = LogsVerdict::NoLogs;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!ends_with(name, ".log")) continue;
        // Non-blocking: something other than a file under a ".log" name must not hang the prompt.
        int fd = open((std::string(log_folder) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
        const bool opens = regular && key && header_opens(fd, key);
        close(fd);
        if (opens) {
            verdict = LogsVerdict::Opens;
            break;
        }
        if (regular) verdict = LogsVerdict::NoneOpens;
    }
    closedir(dir);
    return verdict;
}

bool any_log_exists() { return check_key_against_logs(nullptr) != LogsVerdict::NoLogs; }

void publish_key(const unsigned char* key) EXCLUDES(g_log_mutex) {
    MutexLock log_lock(g_log_mutex);
    std::memcpy(master_key, key, LOG_KEY_SIZE);
    sodium_mlock(master_key, sizeof master_key);  // keep it out of swap where the system allows
    key_present = true;
    has_log_key = true;
}

// Derives the candidate key for `salt`. Caller wipes `key`.
LogKeyStatus derive_checked_key(const std::string& password, const unsigned char* salt,
                                unsigned char key[LOG_KEY_SIZE], std::string& message) {
    if (crypto_pwhash(key, LOG_KEY_SIZE, password.data(), password.size(), salt, kOpsLimit, kMemLimit,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        message = texts::storage::KEY_DERIVATION_FAILED;
        return LogKeyStatus::DerivationFailed;
    }
    if (check_key_against_logs(key) == LogsVerdict::NoneOpens) {
        message = texts::storage::WRONG_LOG_PASSWORD;
        return LogKeyStatus::WrongPassword;
    }
    message.clear();
    return LogKeyStatus::Ready;
}

// [SECTION] Writing

void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}


// Where the last whole record of the file ends, found by walking the length fields from the start. A file
// that ends inside a record (an append cut short by a full disk, a size limit or a crash) gives the start
// of that record. A length no append ever writes (below the authenticator) is damage, not a short write:
// nullopt, and the file is left alone.
std::optional<uint64_t> end_of_whole_records(int fd, uint64_t size) {
    uint64_t at = 0;
    while (at < size) {
        if (size - at < kRecordOverhead) return at;
        unsigned char head[kRecordOverhead];
        if (pread(fd, head, sizeof head, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof head))
            return std::nullopt;
        const uint32_t length = get_le32(head + LOG_NONCE_SIZE);
        if (length < LOG_MAC_SIZE) return std::nullopt;
        if (length > size - at - kRecordOverhead) return at;
        at += kRecordOverhead + length;
    }
    return at;
}

// Whether a record that opens under the key starts after `damaged` (the start of a record whose length runs
// past the end): then the length field was damaged and the records after it must stay.
bool record_opens_after(int fd, uint64_t damaged, uint64_t size) REQUIRES(g_log_mutex) {
    const uint64_t from = damaged + 1;
    if (from >= size) return false;
    std::vector<unsigned char> rest(static_cast<std::size_t>(std::min(size - from, kResyncWindow)));
    if (pread(fd, rest.data(), rest.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(rest.size())) return true;
    return find_record_that_opens(rest.data(), rest.size(), master_key).has_value();
}

// The size the file should have: its size when it ends on a record boundary, else where its last whole
// record ends (the partial tail is cut away there and then).
uint64_t settle_tail_locked(int fd, const std::string& path, uint64_t size) REQUIRES(g_log_mutex) {
    auto known = known_record_end.find(path);
    if (known != known_record_end.end() && known->second == size) return size;
    std::optional<uint64_t> end = end_of_whole_records(fd, size);
    if (!end) return size;
    if (*end < size && record_opens_after(fd, *end, size)) return size;  // damage in the middle, not a cut tail
    if (*end < size && ftruncate(fd, static_cast<off_t>(*end)) != 0) return size;
    return *end;
}

// Appends under g_log_mutex (held by the caller). Returns "" on success or when the line is not for this
// file (another key's log), else why the append failed; the file is then cut back to its last whole
// record, so only this line is lost and every later one replays.
std::string append_line_locked(const std::string& peer, const std::string& line) REQUIRES(g_log_mutex) {
    make_log_folder();
    const std::string path = chat_log_path(peer);
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const std::string why = std::strerror(errno);
        close(fd);
        return why;
    }
    const uint64_t end = settle_tail_locked(fd, path, static_cast<uint64_t>(st.st_size));
    const bool needs_header = end == 0;
    // A file whose header does not open under this key was written under another password (or is
    // damaged): lines appended to it could never be replayed together with the older ones.
    if (!needs_header && !header_opens(fd, master_key)) {
        close(fd);
        return "";
    }
    std::string bytes;
    if (needs_header) bytes = seal_log_record(master_key, log_header);
    bytes += seal_log_record(master_key, line);
    errno = 0;
    std::string why;
    if (!write_all(fd, bytes)) why = errno != 0 ? std::strerror(errno) : "short write";
    if (why.empty()) {
        known_record_end[path] = end + bytes.size();
    } else if (ftruncate(fd, static_cast<off_t>(end)) == 0) {
        // Whatever part of the record reached the file would hide every later record from a replay.
        known_record_end[path] = end;
    } else {
        known_record_end.erase(path);  // the next append walks the records and cuts the tail then
    }
    if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
    return why;
}

// [SECTION] Writer thread
//
// One thread appends every queued line, in queue order: a thread per line would let the scheduler pick
// the order in which lines reach the file. The queue lives on the heap and is never destroyed, so the
// detached thread can still be waiting on it while the process exits.

// One line to append, or (with `replaced`) the last record holding *replaced to rewrite as `line` ("":
// removed). Both kinds go through one queue, so a change never overtakes the append of its line.
struct LogJob {
    std::string peer;
    std::string line;
    std::optional<std::string> replaced;
};

struct LogQueue {
    Mutex mutex;
    std::condition_variable changed;
    std::deque<LogJob> lines GUARDED_BY(mutex);
    bool writing GUARDED_BY(mutex) = false;         // the writer holds a line taken off the queue
    bool thread_started GUARDED_BY(mutex) = false;  // the writer thread runs (it never ends)
};

LogQueue& log_queue() {
    static LogQueue* queue = new LogQueue;
    return *queue;
}

void run_log_writer() {
    LogQueue& queue = log_queue();
    CondLock lock(queue.mutex);
    for (;;) {
        lock.wait(queue.changed, [&]() REQUIRES(queue.mutex) { return !queue.lines.empty(); });
        LogJob next = std::move(queue.lines.front());
        queue.lines.pop_front();
        queue.writing = true;
        lock.unlock();
        if (next.replaced) rewrite_chat_log_line(next.peer, *next.replaced, next.line);
        else save_chat_log(next.peer, next.line);
        lock.lock();
        queue.writing = false;
        queue.changed.notify_all();
    }
}

// [SECTION] Replay

// Opens a log for reading only when it is a regular file: a replay runs under the store's lock, and
// opening something else (a FIFO) could block every thread that files a line.
File open_regular_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return File();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return File();
    }
    File file(fdopen(fd, "rb"));
    if (!file) close(fd);
    return file;
}

// Bytes in the file now. Taken under g_log_mutex so a record a writer is appending at this moment is
// either wholly counted or not at all, and is never mistaken for damage.
uint64_t settled_size(std::FILE* f) EXCLUDES(g_log_mutex) {
    MutexLock lock(g_log_mutex);
    return file_size_of(f);
}

// Older versions logged own lines as "[" + time + "] [YOU]: " + text, while the live line showed the user's
// name; such lines come back with the name. In the log of a peer called YOU the marker cannot be told from
// that peer's lines, so they stay as they are.
std::string as_shown_live(const std::string& peer, const std::string& line) {
    static const char kOldOwnMarker[] = "] [YOU]: ";
    const std::string own_name = username;
    if (peer == "YOU" || own_name.empty() || line.empty() || line[0] != '[') return line;
    const std::size_t after_time = line.find("] [");
    if (after_time == std::string::npos || line.compare(after_time, sizeof kOldOwnMarker - 1, kOldOwnMarker) != 0)
        return line;
    return line.substr(0, after_time + 3) + own_name + line.substr(after_time + 6);
}

// A copy of the key taken under g_log_mutex, wiped when it goes; empty when no key is set.
struct KeyCopy {
    unsigned char bytes[LOG_KEY_SIZE];
    bool present = false;
    KeyCopy() EXCLUDES(g_log_mutex) {
        MutexLock lock(g_log_mutex);
        present = has_log_key && key_present;
        if (present) std::memcpy(bytes, master_key, sizeof bytes);
    }
    ~KeyCopy() { sodium_memzero(bytes, sizeof bytes); }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
};

// Opens the peer's log and reads its header under the key: a reader placed after the header, or none.
// `file` receives the open file, which must outlive the reader.
// A reader placed after the header of an open file `size` bytes long, or none when the header does not open.
std::optional<RecordReader> reader_after_header(std::FILE* file, uint64_t size, const unsigned char* key) {
    RecordReader reader{file, size, {}, {}};
    if (reader.next(key, LOG_MAC_SIZE + kHeaderSize) != RecordRead::Ok || reader.plaintext != log_header)
        return std::nullopt;
    return reader;
}

std::optional<RecordReader> open_log_after_header(const std::string& path, const unsigned char* key, File& file) {
    file = open_regular_file(path);
    if (!file) return std::nullopt;
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
    return reader_after_header(file.get(), settled_size(file.get()), key);
}

// Hands every record after the header that opens to file_line. Returns false when it stepped over a
// damaged record (or stopped filing).
bool feed_records(const std::string& peer, RecordReader& reader, const unsigned char* key,
                  const std::function<void(const std::string&)>& file_line) {
    try {
        while (reader.next_readable(key) == RecordRead::Ok) file_line(as_shown_live(peer, reader.plaintext));
    } catch (...) {
        // Out of memory while filing lines: what was filed stays, the rest is reported unread.
        return false;
    }
    return !reader.skipped;
}

}  // namespace

// [SECTION] Public operations

std::string chat_log_path(const std::string& peer) {
    if (is_plain_file_name(peer)) return std::string(log_folder) + "/" + peer + ".log";
    ensure_sodium();
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(peer.data()), peer.size(),
                       nullptr, 0);
    return std::string(log_folder) + "/peer.." + hex_of(digest, sizeof digest) + ".log";
}

std::string seal_log_record(const unsigned char key[LOG_KEY_SIZE], const std::string& plaintext) {
    ensure_sodium();
    std::string record(LOG_NONCE_SIZE, '\0');
    randombytes_buf(record.data(), LOG_NONCE_SIZE);
    put_le32(record, static_cast<uint32_t>(plaintext.size() + LOG_MAC_SIZE));
    record.resize(kRecordOverhead + LOG_MAC_SIZE + plaintext.size());
    auto* out = reinterpret_cast<unsigned char*>(record.data());
    crypto_secretbox_easy(out + kRecordOverhead, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          plaintext.size(), out, key);
    return record;
}

LogKeyStatus init_log_key(const std::string& password, std::string& message) {
    ensure_sodium();
    make_log_folder();
    unsigned char salt[LOG_SALT_SIZE];
    bool salt_exists = false;
    if (!read_salt(salt, salt_exists)) {
        if (salt_exists) {
            message = texts::storage::SALT_DAMAGED;
            return LogKeyStatus::SaltDamaged;
        }
        if (any_log_exists()) {
            message = texts::storage::SALT_MISSING;
            return LogKeyStatus::SaltMissing;
        }
        if (!write_new_salt(salt)) {
            message = texts::storage::SALT_NOT_WRITTEN;
            return LogKeyStatus::SaltNotWritten;
        }
    }
    unsigned char key[LOG_KEY_SIZE];
    LogKeyStatus status = derive_checked_key(password, salt, key, message);
    if (status == LogKeyStatus::Ready) publish_key(key);
    sodium_memzero(key, sizeof key);
    return status;
}

bool log_password_is_new() { return !any_log_exists(); }

void ChatLogState::reset() {
    key_ready = false;
    MutexLock log_lock(mutex);
    sodium_memzero(data.master_key, sizeof data.master_key);
    if (data.key_present) sodium_munlock(data.master_key, sizeof data.master_key);
    data = Data{};
}

void wipe_log_key() { chat_log.reset(); }

void save_chat_log(const std::string& peer, const std::string& line) {
    if (!save_logs_enabled || !has_log_key) return;
    std::string notice;
    try {
        MutexLock lock(g_log_mutex);
        if (!key_present) return;
        const std::string why = append_line_locked(peer, line);
        if (why.empty()) {
            write_failure_reported = false;
        } else if (!write_failure_reported) {
            write_failure_reported = true;
            notice = texts::storage::line_not_saved(peer, why);
        }
    } catch (...) {
        // Out of memory building the record: the line is simply not logged.
    }
    // Told outside g_log_mutex: the listener takes the store's lock, which never nests inside the log lock.
    const ChatLogNoticeListener listener = notice_listener.load();
    if (!notice.empty() && listener) listener(notice);
}

void set_chat_log_notice_listener(ChatLogNoticeListener listener) { notice_listener.store(listener); }

namespace {

// Hands a job to the writer thread (started on the first one). False when no memory or no thread could be
// had: the job is dropped.
bool push_log_job(LogJob job) {
    LogQueue& queue = log_queue();
    try {
        MutexLock lock(queue.mutex);
        if (!queue.thread_started) {
            std::thread(run_log_writer).detach();
            queue.thread_started = true;
        }
        queue.lines.push_back(std::move(job));
        queue.changed.notify_all();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

void queue_chat_log_line(const std::string& peer, const std::string& line) {
    push_log_job(LogJob{peer, line, std::nullopt});  // dropped: the line is shown but not logged
}

void queue_chat_log_rewrite(const std::string& peer, const std::string& before, const std::string& after) {
    push_log_job(LogJob{peer, after, before});  // dropped: the log keeps the old line
}

bool rewrite_chat_log_line(const std::string& peer, const std::string& before, const std::string& after) {
    if (!has_log_key) return false;
    try {
        MutexLock lock(g_log_mutex);
        if (!key_present) return false;
        const std::string path = chat_log_path(peer);
        uint64_t start = 0, end = 0;
        {
            // g_log_mutex is held, so no append runs: the size is settled without settled_size.
            File file = open_regular_file(path);
            if (!file) return false;
            std::optional<RecordReader> reader = reader_after_header(file.get(), file_size_of(file.get()), master_key);
            if (!reader) return false;
            bool found = false;
            while (reader->next_readable(master_key) == RecordRead::Ok)
                if (reader->plaintext == before) {
                    start = reader->record_start;
                    end = static_cast<uint64_t>(std::ftell(file.get()));
                    found = true;
                }
            if (!found) return false;
        }
        std::string bytes, error;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (end > bytes.size()) return false;
        const std::string replacement = after.empty() ? std::string() : seal_log_record(master_key, after);
        bytes.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start), replacement);
        // Every other record keeps its bytes (a damaged one included); the file is replaced whole, so a crash
        // leaves the old log or the new one, never half of each.
        known_record_end.erase(path);
        if (!write_file_atomically(path, bytes, error)) {
            std::cerr << "chat log: " << error << "\n";
            return false;
        }
        return true;
    } catch (...) {
        return false;  // out of memory: the log keeps the old line
    }
}

bool flush_chat_log_queue(std::chrono::milliseconds limit) {
    LogQueue& queue = log_queue();
    CondLock lock(queue.mutex);
    return lock.wait_for(queue.changed, limit,
                         [&]() REQUIRES(queue.mutex) { return queue.lines.empty() && !queue.writing; });
}

ChatLogReplay replay_chat_log(const std::string& peer, const std::function<void(const std::string&)>& file_line) {
    const KeyCopy key;
    if (!key.present) return ChatLogReplay::NotRead;
    File file;
    const std::string path = chat_log_path(peer);
    std::optional<RecordReader> reader = open_log_after_header(path, key.bytes, file);
    if (!reader) return file ? ChatLogReplay::WrongHeader : ChatLogReplay::NotRead;
    return feed_records(peer, *reader, key.bytes, file_line) ? ChatLogReplay::Complete : ChatLogReplay::Damaged;
}

ChatLogPage read_chat_log_page(const std::string& peer, uint64_t before, std::size_t count) {
    ChatLogPage page;
    const KeyCopy key;
    if (!key.present) return page;
    File file;
    std::optional<RecordReader> reader = open_log_after_header(chat_log_path(peer), key.bytes, file);
    if (!reader) return page;
    std::deque<std::string> window;  // the newest `count` lines before `before` seen so far
    uint64_t index = 0;
    for (; reader->next_readable(key.bytes) == RecordRead::Ok; ++index) {
        if (index >= before || count == 0) continue;
        window.push_back(as_shown_live(peer, reader->plaintext));
        if (window.size() > count) window.pop_front();
    }
    page.total = index;
    page.first = std::min(before, index) - window.size();
    page.lines.assign(std::make_move_iterator(window.begin()), std::make_move_iterator(window.end()));
    return page;
}

bool read_all_chat_logs(const std::function<void(const std::string&, const std::string&)>& visit,
                        std::vector<std::string>& failed) {
    const KeyCopy key;
    if (!key.present) return false;
    std::error_code ec;
    std::vector<std::string> peers;
    for (const auto& entry : std::filesystem::directory_iterator(log_folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) peers.push_back(name.substr(0, name.size() - 4));
    }
    std::sort(peers.begin(), peers.end());
    for (const std::string& peer : peers) {
        File file;
        // Lines are handed on only after the header proved the key: a log under another key shows nothing.
        std::optional<RecordReader> reader =
            open_log_after_header(std::string(log_folder) + "/" + peer + ".log", key.bytes, file);
        if (!reader) {
            failed.push_back(peer);
            continue;
        }
        while (reader->next_readable(key.bytes) == RecordRead::Ok) visit(peer, as_shown_live(peer, reader->plaintext));
        if (reader->skipped) failed.push_back(peer);
    }
    return true;
}

bool write_sealed_log_file(const std::string& path, const std::string& plaintext) {
    const KeyCopy key;
    if (!key.present) return false;
    make_log_folder();
    std::string error;
    return write_file_atomically(path, seal_log_record(key.bytes, plaintext), error);
}

bool read_sealed_log_file(const std::string& path, std::string& plaintext) {
    const KeyCopy key;
    if (!key.present) return false;
    File file = open_regular_file(path);
    if (!file) return false;
    RecordReader reader{file.get(), file_size_of(file.get()), {}, {}};
    if (reader.next(key.bytes) != RecordRead::Ok) return false;
    plaintext = std::move(reader.plaintext);
    return true;
}
