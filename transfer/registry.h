// transfer/registry.h — the shared state of file transfers: offers waiting for an answer, accepted files,
// the bytes held ready for an upload, files being reassembled, and one progress record per peer and direction.
//
// Threads: the relay receive thread (offers, answers, chunks, the upload) and the main thread (the chat
// screen's panel, offering a file). Lock order: pending_file_mutex before transfer_mutex; neither is held
// while calling send_message_to_peer or the conversation store.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/thread_safety.h"
#include "store/sessions.h"

// [SECTION] Limits

constexpr std::uint64_t MAX_FILE_SIZE = 12582912;  // 12 MiB; a file of exactly this size is allowed
constexpr std::uint64_t FILE_CHUNK_SIZE = 8192;     // bytes of file data per "FILE:" message
constexpr std::uint64_t MAX_FILE_CHUNKS = (MAX_FILE_SIZE + FILE_CHUNK_SIZE - 1) / FILE_CHUNK_SIZE;  // 1536
// Unanswered offers kept per peer (the one its dialog shows and the older ones behind it). Anyone can
// offer files once the automatic key exchange is done, so more would let a stranger fill our memory.
constexpr std::size_t MAX_PENDING_OFFERS_PER_PEER = 4;
// Dropped offers the user is told about (and whose senders get a decline) per peer and minute; past that
// one notice says the peer keeps offering, and the rest of the minute's drops are silent.
constexpr unsigned OFFER_DROPS_TOLD_PER_MINUTE = 8;

// [SECTION] Records

// Progress of one transfer. A fresh record is empty with every number 0; total_bytes 0 means unknown.
struct TransferStatus {
    std::string file_name;            // base name of the file
    std::uint64_t total_bytes = 0;    // the file's size
    std::uint64_t bytes_sent = 0;     // outgoing: bytes handed to the relay so far
    std::uint64_t bytes_received = 0; // incoming: bytes of accepted chunks so far
};

// An offer from a peer that the user has not answered yet.
struct PendingOffer {
    std::string file_name;  // the name as the sender wrote it (its base name is what gets saved)
    std::uint64_t size = 0;
    std::string mime_type;  // may be empty
    bool show_popup = true; // true until the chat screen has opened its dialog for this offer
};

// The reassembly buffer of one incoming file. Chunks are checked and decoded as they arrive, so a damaged
// or oversized chunk is known at once and the buffer never holds more than the offered size.
struct IncomingFile {
    std::vector<std::string> chunks;      // one entry per chunk index: the decoded bytes, empty while missing
    std::uint64_t total_chunks = 0;       // the count every chunk of this file must carry
    std::uint64_t received_chunks = 0;    // distinct indexes that arrived (damaged ones included)
    std::uint64_t expected_size = 0;      // the size the user accepted
    std::uint64_t bytes_received = 0;     // decoded bytes held
    std::vector<bool> arrived;            // per index: a chunk came (a damaged one keeps no bytes)
    bool damaged = false;                 // some chunk failed to decode or did not fit the offered size
};

// A transfer that completed, kept a moment so the panel can show its bar at "Complete": the live record
// goes the instant the last chunk is handed over or saved, before any frame could draw it full.
struct FinishedTransfer {
    TransferStatus status;
    bool outgoing = false;
    std::chrono::steady_clock::time_point finished_at;
};
constexpr std::chrono::seconds FINISHED_TRANSFER_SHOWN{3};

// [SECTION] Tables
//
// File keys (make_file_key) name one file between this client and one peer. Acceptances and announced
// sizes are kept per file key, never per bare name, so accepting one peer's file admits no other peer's.

// Delivery of an upload to a peer that reports saved files ("file-saved"): from the upload's start until
// the peer's report (or the peer leaving). `saved` is set when the report overtakes the upload's own end.
struct AwaitedDelivery {
    bool saved = false;
};

// How many offers of one peer were dropped and told about in the current minute (pending_file_mutex).
struct OfferDropBudget {
    std::chrono::steady_clock::time_point minute_began{};
    unsigned told = 0;
};
constexpr std::chrono::seconds DOWNLOAD_STALLED_AFTER{30};

// Every transfer table, each group next to its lock. Lock order: pending_file_mutex before transfer_mutex.
// reset() empties every table, as at start-up.
struct TransferRegistry {
    // Offers and acceptances, per file key unless said otherwise.
    struct Offers {
        std::map<std::string, PendingOffer> pending_offers;  // peer → latest unanswered offer
        // peer → the older unanswered offers behind the one shown, oldest first; when the shown offer is
        // answered, the newest of these takes its place and its dialog opens.
        std::map<std::string, std::deque<PendingOffer>> waiting_offers;
        std::map<std::string, std::string> pending_file_offers;  // announced size (decimal)
        std::map<std::string, bool> accepted_files;              // the user accepted it
        std::map<std::string, std::string> prepared_file_data;   // bytes offered, until answered
        // When the user accepted it or its last chunk came. An accepted download that has been quiet for
        // DOWNLOAD_STALLED_AFTER is taken as abandoned (its sender left mid-upload).
        std::map<std::string, std::chrono::steady_clock::time_point> download_activity;
        std::map<std::string, OfferDropBudget> offer_drop_budgets;  // peer → its budget
    };
    // Progress of the transfers under way.
    struct Progress {
        std::map<std::string, TransferStatus> outgoing_transfers;  // peer → upload
        std::map<std::string, TransferStatus> incoming_transfers;  // peer → download
        std::map<std::string, bool> peer_disconnected;             // peer → stop uploads to it; missing = false
        std::map<std::string, FinishedTransfer> finished_transfers;  // peer → its last completed transfer
        std::set<std::string> uploads_in_progress;                 // file keys accepted and still going out
        std::map<std::string, AwaitedDelivery> awaited_deliveries;  // file key → delivery
    };
    Mutex pending_file_mutex;
    Offers offers GUARDED_BY(pending_file_mutex);
    Mutex transfer_mutex;
    Progress progress GUARDED_BY(transfer_mutex);
    std::map<std::string, IncomingFile> file_buffer;  // receive thread only; file key → reassembly
    void reset() EXCLUDES(pending_file_mutex, transfer_mutex);
};
extern TransferRegistry transfer_registry;

// The names the code uses for the registry's parts.
extern Mutex& pending_file_mutex;
extern Mutex& transfer_mutex;
extern std::map<std::string, TransferStatus>& outgoing_transfers GUARDED_BY(transfer_mutex);
extern std::map<std::string, TransferStatus>& incoming_transfers GUARDED_BY(transfer_mutex);
extern std::map<std::string, PendingOffer>& pending_offers GUARDED_BY(pending_file_mutex);
extern std::map<std::string, std::deque<PendingOffer>>& waiting_offers GUARDED_BY(pending_file_mutex);
extern std::map<std::string, std::string>& pending_file_offers GUARDED_BY(pending_file_mutex);
extern std::map<std::string, bool>& accepted_files GUARDED_BY(pending_file_mutex);
extern std::map<std::string, std::string>& prepared_file_data GUARDED_BY(pending_file_mutex);
extern std::map<std::string, IncomingFile>& file_buffer;  // receive thread only
extern std::map<std::string, bool>& peer_disconnected GUARDED_BY(transfer_mutex);
extern std::map<std::string, FinishedTransfer>& finished_transfers GUARDED_BY(transfer_mutex);
extern std::set<std::string>& uploads_in_progress GUARDED_BY(transfer_mutex);
extern std::map<std::string, AwaitedDelivery>& awaited_deliveries GUARDED_BY(transfer_mutex);
extern std::map<std::string, std::chrono::steady_clock::time_point>& download_activity GUARDED_BY(pending_file_mutex);
extern std::map<std::string, OfferDropBudget>& offer_drop_budgets GUARDED_BY(pending_file_mutex);

// [SECTION] The receive loop's entry points (run on the relay receive thread)

// Hands the functions below to the relay's receive loop (relay/transfer_hooks.h). main installs it at
// start-up, before any connection; so do tools and tests that connect and expect file transfers to work.
void install_file_transfer_listener();

// A sealed "FILE:" chunk: the whole plaintext and its sender.
void handle_incoming_file_chunk(const std::string& plaintext, const std::string& sender)
    EXCLUDES(pending_file_mutex, transfer_mutex);
// A sealed "FILE_OFFER:": the whole plaintext and its sender.
void handle_file_offer(const std::string& plaintext, const std::string& sender)
    EXCLUDES(pending_file_mutex, transfer_mutex);
// A sealed "FILE_ACCEPT:" + name: runs the whole upload before the loop reads its next line.
void handle_file_accept(const std::string& file_name, const std::string& sender)
    EXCLUDES(pending_file_mutex, transfer_mutex);
// A sealed "FILE_SAVED:" (saved true) or "FILE_NOT_SAVED:" (false) + name: the receiver's report on a
// file we sent it.
void handle_file_delivery_report(const std::string& file_name, const std::string& sender, bool saved)
    EXCLUDES(pending_file_mutex, transfer_mutex);
// A sealed "FILE_DECLINED:" + name: drops the prepared file.
void handle_file_declined(const std::string& file_name, const std::string& sender)
    EXCLUDES(pending_file_mutex, transfer_mutex);
// A "SYSTEM:" notice from the relay (after it went to on_message); an upload to a peer the relay reports
// not connected stops.
void note_relay_notice(const std::string& line) EXCLUDES(pending_file_mutex, transfer_mutex);
// Clears the progress records of every transfer (connection closed or lost).
void reset_file_transfer_state() EXCLUDES(transfer_mutex);

// [SECTION] Operations

// peer + "||" + file name.
std::string make_file_key(const std::string& peer, const std::string& file_name);

// Sends "FILE_ACCEPTED:" + file name to active_chat_peer (after the Accept button's "FILE_ACCEPT:").
void accept_incoming_file(const std::string& file_name, std::uint64_t size) EXCLUDES(chat_mutex);

// Copies and tests of the progress records, each taking transfer_mutex.
std::optional<TransferStatus> get_outgoing_transfer_for(const std::string& peer) EXCLUDES(transfer_mutex);
std::optional<TransferStatus> get_incoming_transfer_for(const std::string& peer) EXCLUDES(transfer_mutex);
bool has_outgoing_transfer_for(const std::string& peer) EXCLUDES(transfer_mutex);
bool has_incoming_transfer_for(const std::string& peer) EXCLUDES(transfer_mutex);

// Makes `offer` the peer's shown offer; the one shown before waits behind it, and an unanswered offer of
// the same name is replaced. Returns the offers pushed out because the peer then has more than
// MAX_PENDING_OFFERS_PER_PEER, oldest first; their announced sizes are forgotten unless the file is
// accepted.
std::vector<PendingOffer> record_pending_offer_locked(const std::string& peer, const PendingOffer& offer)
    REQUIRES(pending_file_mutex);

// Removes and returns the peer's shown offer; the newest waiting one takes its place, its dialog to open.
std::optional<PendingOffer> take_shown_offer_locked(const std::string& peer) REQUIRES(pending_file_mutex);

// Whether a dropped offer of the peer is told about now. Told: the user sees a notice naming the file and
// its sender gets a decline. FloodNotice: the budget just ran out, the user is told once that the peer
// keeps offering. Quiet: dropped without a word until the minute is over.
enum class OfferDropTelling { Told, FloodNotice, Quiet };
OfferDropTelling tell_offer_drop(OfferDropBudget& budget, std::chrono::steady_clock::time_point now);

// Remembers a completed transfer of a peer for the panel (taking transfer_mutex).
void record_finished_transfer(const std::string& peer, const TransferStatus& status, bool outgoing)
    EXCLUDES(transfer_mutex);
std::optional<FinishedTransfer> get_finished_transfer_for(const std::string& peer) EXCLUDES(transfer_mutex);

// Marks (or clears) a peer as gone, so an upload to it stops before its next chunk.
void set_peer_disconnected(const std::string& peer, bool gone) EXCLUDES(transfer_mutex);
bool is_peer_disconnected(const std::string& peer) EXCLUDES(transfer_mutex);

// [SECTION] Helpers

// Number of FILE_CHUNK_SIZE chunks a file of `size` bytes goes in: 0 for 0 bytes, 1 for 8192, 2 for 8193.
std::uint64_t chunk_count_for(std::uint64_t size);

// Bytes of chunk `index` of a file of `size` bytes: FILE_CHUNK_SIZE except for the last, which holds the rest.
std::uint64_t chunk_length_for(std::uint64_t size, std::uint64_t index);

// Reads a decimal number the way strtoull does in base 10: leading blanks and a "+" are skipped and reading
// stops at the first non-digit, so "12abc" is 12. Refused (nullopt): no digit, a value above 2^64-1, and a
// "-" in front of anything but zero (strtoull would wrap it to a huge value).
std::optional<std::uint64_t> parse_decimal_u64(const std::string& text);

// The text with every control byte replaced by "?" and the characters that show nothing or reorder what
// follows removed (see without_invisible_characters), for names from a peer shown in a "[SYSTEM]: " line.
std::string display_safe(const std::string& text);

// The UTF-8 text without the characters a reader cannot see but that change what is shown: bidirectional
// controls (U+202A-202E, U+2066-2069, U+200E, U+200F, U+061C), the other default-ignorable characters
// (zero-width space and joiners, soft hyphen, word joiner, byte order mark, Hangul fillers, tag
// characters, ...), line and paragraph separators, and variation selectors that follow no visible
// character. A variation selector right after a visible character stays (it picks that character's
// look). Bytes that are not valid UTF-8 are kept as they are.
std::string without_invisible_characters(const std::string& text);

// True for a control character: a C0 byte, DEL, or a C1 control (U+0080-U+009F) in UTF-8.
bool has_control_character(const std::string& text);

// The longest prefix of text of at most max_bytes bytes that does not split a UTF-8 sequence.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes);

