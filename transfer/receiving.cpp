// transfer/receiving.cpp — handle_file_offer, handle_incoming_file_chunk and saving under Downloads/.
//
// Index: [SECTION] Names, [SECTION] Saving, [SECTION] Offers, [SECTION] Chunks
#include "transfer/receiving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file_io.h"
#include "relay/connection.h"
#include "relay/capabilities.h"
#include "relay/keys.h"
#include "relay/outgoing.h"
#include "transfer/registry.h"
#include "transfer/texts.h"

namespace {

constexpr std::size_t OFFER_PREFIX = 11;  // "FILE_OFFER:"
constexpr std::size_t CHUNK_PREFIX = 5;   // "FILE:"
constexpr std::size_t MAX_NAME_BYTES = 255;
constexpr unsigned MAX_NUMBERED_NAMES = 10000;
// base64 of one full chunk is 10,924 characters; its padded groups decode to at most 8193 bytes.
constexpr std::size_t MAX_CHUNK_TEXT = (FILE_CHUNK_SIZE + 2) / 3 * 4;

std::string in_quotes(const std::string& text) { return "\"" + display_safe(text) + "\""; }

}  // namespace

// [SECTION] Names

std::optional<std::string> received_file_base_name(const std::string& announced) {
    if (has_control_character(announced)) return std::nullopt;
    // Removed before the name is split, so no hidden character can make ".." or an empty name pass.
    const std::string visible = without_invisible_characters(announced);
    std::size_t separator = visible.find_last_of("/\\");
    std::string base = separator == std::string::npos ? visible : visible.substr(separator + 1);
    if (base.empty() || base == "." || base == ".." || base.size() > MAX_NAME_BYTES) return std::nullopt;
    return base;
}

std::string numbered_file_name(const std::string& base_name, unsigned n) {
    if (n == 0) return base_name;
    std::filesystem::path path(base_name);
    const std::string number = "(" + std::to_string(n) + ")";
    std::string stem = path.stem().string(), extension = path.extension().string();
    if (number.size() + extension.size() >= MAX_NAME_BYTES) {  // no room for a stem: the extension is cut too
        stem = base_name;
        extension.clear();
    }
    // The stem gives way so the copy still fits the file system's limit on a name.
    return utf8_prefix(stem, MAX_NAME_BYTES - number.size() - extension.size()) + number + extension;
}

// [SECTION] Saving

namespace {

// Creates the first free numbered name in the folder; O_EXCL makes "free" and "ours" one step, and
// O_NOFOLLOW refuses a planted link (which O_EXCL already treats as taken).
int create_free_file(int folder_fd, const std::string& base_name, std::string& name_used, std::string& error) {
    for (unsigned n = 0; n < MAX_NUMBERED_NAMES; ++n) {
        std::string candidate = numbered_file_name(base_name, n);
        int fd = ::openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            name_used = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return -1;
        }
    }
    error = texts::transfer::NO_FREE_NAME;
    return -1;
}

}  // namespace

bool save_received_file(const std::string& folder, const std::string& base_name, const std::vector<std::string>& parts,
                        std::string& saved_path, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    std::string name_used;
    int fd = create_free_file(folder_fd, base_name, name_used, error);
    if (fd < 0) {
        ::close(folder_fd);
        return false;
    }
    bool ok = true;
    for (const std::string& part : parts)
        if (!(ok = write_all(fd, part))) break;
    if (!ok) error = std::strerror(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = std::strerror(errno);
    }
    if (!ok) ::unlinkat(folder_fd, name_used.c_str(), 0);  // a cut-short file must not pass for the real one
    ::close(folder_fd);
    if (ok) saved_path = folder + "/" + name_used;
    return ok;
}

// [SECTION] Offers

DownloadState download_state(const std::string& file_key, std::chrono::steady_clock::time_point now) {
    MutexLock lock(pending_file_mutex);
    auto accepted = accepted_files.find(file_key);
    if (accepted == accepted_files.end() || !accepted->second) return DownloadState::None;
    auto active = download_activity.find(file_key);
    if (active != download_activity.end() && now - active->second >= DOWNLOAD_STALLED_AFTER) return DownloadState::Stalled;
    return DownloadState::Arriving;
}

namespace {

// The user hears which offer went, and its sender gets the decline it would get from the dialog (which
// frees the bytes it holds ready), while the drop budget lasts; a flood is announced once, then dropped
// quietly until the minute is over, so it cannot fill the conversation or our outgoing queue.
void tell_dropped_offer(const std::string& sender, const PendingOffer& offer, OfferDropTelling telling) {
    if (telling == OfferDropTelling::Quiet) return;
    if (telling == OfferDropTelling::FloodNotice) {
        notify_in_conversation(sender, texts::transfer::offer_flood(sender));
        return;
    }
    notify_in_conversation(sender, texts::transfer::offer_dropped(display_safe(offer.file_name), sender, MAX_PENDING_OFFERS_PER_PEER));
    send_message_to_peer("FILE_DECLINED:" + offer.file_name, sender);
}

}  // namespace

void handle_file_offer(const std::string& plaintext, const std::string& sender) {
    std::string rest = plaintext.size() > OFFER_PREFIX ? plaintext.substr(OFFER_PREFIX) : "";
    std::size_t first = rest.find('|');
    std::size_t second = first == std::string::npos ? std::string::npos : rest.find('|', first + 1);
    if (second == std::string::npos) {
        notify_user(texts::transfer::malformed_offer(display_safe(plaintext)));
        return;
    }
    std::string name = rest.substr(0, first);
    std::string size_text = rest.substr(first + 1, second - first - 1);
    std::string type = rest.substr(second + 1);
    if (name.empty() || size_text.empty()) {
        notify_user(texts::transfer::offer_missing_fields(in_quotes(plaintext)));
        return;
    }
    std::optional<std::uint64_t> size = parse_decimal_u64(size_text);
    if (!size) {
        notify_user(texts::transfer::offer_bad_size(in_quotes(size_text)));
        return;
    }
    if (!received_file_base_name(name)) {
        notify_in_conversation(sender, texts::transfer::offer_unusable_name(sender, in_quotes(name)));
        return;
    }
    if (*size > MAX_FILE_SIZE) {
        // No client sends more; accepting it would only reserve memory for chunks that are then refused.
        notify_in_conversation(sender, texts::transfer::offer_too_large(sender, display_safe(name)));
        return;
    }
    std::string key = make_file_key(sender, name);
    const std::string shown = display_safe(name);
    switch (download_state(key, std::chrono::steady_clock::now())) {
        case DownloadState::Arriving:
            // Taking the new offer would throw away what has arrived and refuse every chunk still coming.
            notify_in_conversation(sender, texts::transfer::repeat_offer_declined(sender, shown));
            send_message_to_peer("FILE_DECLINED:" + name, sender);
            return;
        case DownloadState::Stalled:
            notify_user(texts::transfer::stalled_offer_replaced(shown, sender));
            break;
        case DownloadState::None: break;
    }
    // A new offer starts the file afresh: earlier chunks and an earlier acceptance of it no longer count.
    file_buffer.erase(key);
    std::vector<PendingOffer> dropped;
    OfferDropTelling telling = OfferDropTelling::Quiet;
    {
        MutexLock lock(pending_file_mutex);
        accepted_files.erase(key);
        download_activity.erase(key);
        pending_file_offers[key] = std::to_string(*size);
        dropped = record_pending_offer_locked(sender, PendingOffer{name, *size, type, true});
        if (!dropped.empty()) telling = tell_offer_drop(offer_drop_budgets[sender], std::chrono::steady_clock::now());
    }
    for (const PendingOffer& offer : dropped) tell_dropped_offer(sender, offer, telling);
}

// [SECTION] Chunks

namespace {

struct ChunkFields {
    std::string name, data;
    std::uint64_t index = 0, count = 0;
};

// "FILE:" + name + "|" + index + "|" + count + "|" + data; a trailing "|" adds no empty field.
bool parse_chunk(const std::string& plaintext, ChunkFields& chunk) {
    std::vector<std::string> fields;
    std::size_t start = CHUNK_PREFIX;
    while (start < plaintext.size() && fields.size() <= 4) {
        std::size_t bar = plaintext.find('|', start);
        if (bar == std::string::npos) bar = plaintext.size();
        fields.push_back(plaintext.substr(start, bar - start));
        start = bar + 1;
    }
    if (fields.size() != 4) return false;
    std::optional<std::uint64_t> index = parse_decimal_u64(fields[1]);
    std::optional<std::uint64_t> count = parse_decimal_u64(fields[2]);
    if (!index || !count) return false;
    chunk = ChunkFields{fields[0], fields[3], *index, *count};
    return true;
}

// The size the user accepted for this file, or nullopt when the file is not accepted.
std::optional<std::uint64_t> accepted_size(const std::string& sender, const std::string& name) {
    std::string key = make_file_key(sender, name);
    MutexLock lock(pending_file_mutex);
    auto accepted = accepted_files.find(key);
    if (accepted == accepted_files.end() || !accepted->second) return std::nullopt;
    download_activity[key] = std::chrono::steady_clock::now();
    auto offer = pending_offers.find(sender);
    if (offer != pending_offers.end() && offer->second.file_name == name) return offer->second.size;
    auto announced = pending_file_offers.find(key);
    if (announced == pending_file_offers.end()) return std::nullopt;
    return parse_decimal_u64(announced->second);
}

// Decodes one chunk into the buffer. False (and a message) when it is damaged or not the length the
// offered size gives its index; the chunk then counts as arrived but holds nothing.
bool take_chunk_bytes(IncomingFile& file, const ChunkFields& chunk) {
    std::uint64_t expected = chunk_length_for(file.expected_size, chunk.index);
    std::string bytes(FILE_CHUNK_SIZE + 1, '\0');
    std::size_t written = 0;
    // The table decoder: a file's bytes are no key, and this decoding was most of a chunk's cost, enough
    // that a fast sender's chunks piled up in front of the chat lines sent after them.
    if (chunk.data.size() <= MAX_CHUNK_TEXT &&
        !from_base64_fast(chunk.data, reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), written)) {
        notify_user(texts::transfer::chunk_undecodable(display_safe(chunk.name)));
        return false;
    }
    if (chunk.data.size() > MAX_CHUNK_TEXT || written != expected) {
        notify_user(texts::transfer::chunk_wrong_size(chunk.index, display_safe(chunk.name)));
        return false;
    }
    bytes.resize(written);
    file.chunks[chunk.index] = std::move(bytes);
    file.bytes_received += written;
    return true;
}

void update_download_record(const std::string& sender, const std::string& name, const IncomingFile& file) {
    MutexLock pending_lock(pending_file_mutex);
    MutexLock transfer_lock(transfer_mutex);
    incoming_transfers[sender] = TransferStatus{name, file.expected_size, 0, file.bytes_received};
}

// Everything of one finished (or failed) download goes; the name must be accepted again for another copy.
void forget_download(const std::string& sender, const std::string& name) {
    std::string key = make_file_key(sender, name);
    file_buffer.erase(key);
    MutexLock pending_lock(pending_file_mutex);
    {
        MutexLock transfer_lock(transfer_mutex);
        incoming_transfers.erase(sender);
    }
    pending_file_offers.erase(key);
    accepted_files.erase(key);
    download_activity.erase(key);
    auto offer = pending_offers.find(sender);
    if (offer != pending_offers.end() && offer->second.file_name == name) take_shown_offer_locked(sender);
}

// Tells the sender whether the file was saved, when its client understands the report (an older one
// would show it as chat).
void report_to_sender(const std::string& sender, const std::string& name, bool saved) {
    if (!peer_supports(sender, FILE_SAVED_CAPABILITY)) return;
    send_message_to_peer((saved ? "FILE_SAVED:" : "FILE_NOT_SAVED:") + name, sender);
}

void finish_download(const std::string& sender, const std::string& name, const IncomingFile& file) {
    std::string shown = display_safe(name);
    if (file.damaged) {
        // Saving what did decode would hand the user a corrupted file under the real name.
        notify_in_conversation(sender, texts::transfer::arrived_damaged(shown, sender));
        report_to_sender(sender, name, false);
        return;
    }
    std::optional<std::string> base_name = received_file_base_name(name);
    std::string saved_path, error = texts::transfer::UNUSABLE_NAME;
    if (base_name && save_received_file(DOWNLOAD_FOLDER, *base_name, file.chunks, saved_path, error)) {
        record_finished_transfer(sender, TransferStatus{name, file.expected_size, 0, file.expected_size}, false);
        notify_in_conversation(sender, texts::transfer::saved_as(saved_path));
        report_to_sender(sender, name, true);
    } else {
        notify_in_conversation(sender, texts::transfer::not_saved(shown, error));
        report_to_sender(sender, name, false);
    }
}

}  // namespace

void receive_empty_file(const std::string& sender, const std::string& file_name) {
    IncomingFile empty;  // every one of its 0 chunks has arrived
    forget_download(sender, file_name);
    finish_download(sender, file_name, empty);
}

void handle_incoming_file_chunk(const std::string& plaintext, const std::string& sender) {
    ChunkFields chunk;
    if (!parse_chunk(plaintext, chunk)) {
        notify_user(texts::transfer::malformed_chunk(display_safe(plaintext)));
        return;
    }
    std::string shown = display_safe(chunk.name);
    std::optional<std::uint64_t> size = accepted_size(sender, chunk.name);
    if (!size) {
        notify_user(texts::transfer::chunk_not_accepted(shown));
        return;
    }
    // The count sizes the buffer, so it must be the one the accepted size gives (at most MAX_FILE_CHUNKS).
    if (chunk.count != chunk_count_for(*size) || chunk.count > MAX_FILE_CHUNKS) {
        notify_user(texts::transfer::chunk_bad_count(shown));
        return;
    }
    if (chunk.index >= chunk.count) {
        notify_user(texts::transfer::chunk_bad_index(shown));
        return;
    }
    std::string key = make_file_key(sender, chunk.name);
    IncomingFile& file = file_buffer[key];
    if (file.chunks.empty() || file.expected_size != *size) {
        file = IncomingFile{};
        file.chunks.resize(static_cast<std::size_t>(chunk.count));
        file.arrived.resize(static_cast<std::size_t>(chunk.count), false);
        file.total_chunks = chunk.count;
        file.expected_size = *size;
    }
    if (file.arrived[chunk.index]) {
        notify_user(texts::transfer::chunk_duplicate(chunk.index, shown));
        return;
    }
    file.arrived[chunk.index] = true;
    file.received_chunks += 1;
    if (!take_chunk_bytes(file, chunk)) file.damaged = true;
    update_download_record(sender, chunk.name, file);
    if (file.received_chunks < file.total_chunks) return;

    IncomingFile done = std::move(file);
    forget_download(sender, chunk.name);
    finish_download(sender, chunk.name, done);
}
