// transfer/sending.cpp — send_file, the answers to an offer, and the chunked upload.
#include "transfer/sending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/text.h"
#include "protocol/texts.h"
#include "relay/capabilities.h"
#include "relay/connection.h"
#include "relay/keys.h"
#include "relay/outgoing.h"
#include "store/sessions.h"
#include "transfer/registry.h"
#include "transfer/texts.h"

namespace {

// [SECTION] Media types: first matching row wins; extensions are lower case without the dot.
struct MediaTypeRow {
    const char* extension;
    const char* type;
};

const MediaTypeRow MEDIA_TYPES[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"rar", "application/vnd.rar"},
    {"7z", "application/x-7z-compressed"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"exe", "application/exe"},
    {"doc", "application/doc"},
    {"docx", "application/docx"},
    {"xls", "application/excel"},
    {"xlsx", "application/excel"},
    {"ppt", "application/powerpoint"},
    {"pptx", "application/presentational powerpoint"},
    {"mp3", "audio/mp3 "},  // the trailing blank is what peers have always received
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"wmv", "video/Windows Media"},
    {"avi", "video/avi"},
    {"mov", "video/mov"},
    {"webm", "video/webm"},
};

std::string shown_peer() {
    MutexLock lock(chat_mutex);
    return active_chat_peer;
}

enum class ReadOutcome { Ok, CannotOpen, SizeUnknown, TooLarge, ReadFailed };

// Reads a whole regular file of at most MAX_FILE_SIZE bytes; the size is checked before anything is read.
ReadOutcome read_whole_file(const std::string& path, std::string& data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadOutcome::CannotOpen;
    struct stat info {};
    ReadOutcome outcome = ReadOutcome::Ok;
    if (::fstat(fd, &info) != 0) outcome = ReadOutcome::SizeUnknown;
    else if (!S_ISREG(info.st_mode)) outcome = ReadOutcome::CannotOpen;  // a folder or device is no file to send
    else if (static_cast<std::uint64_t>(info.st_size) > MAX_FILE_SIZE) outcome = ReadOutcome::TooLarge;
    if (outcome == ReadOutcome::Ok) {
        data.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::read(fd, &data[done], data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done != data.size()) outcome = ReadOutcome::ReadFailed;  // it shrank under us or the disk failed
    }
    ::close(fd);
    return outcome;
}

// The peer's progress record as one upload sees it. There is one record per peer, and the main thread may
// put a new offer's record in its place at any moment (the user offers the next file while this one still
// goes out), so an upload touches the record only while it is still the one the upload set up.
struct UploadRecord {
    std::string peer;
    TransferStatus mine;
    std::optional<TransferStatus> displaced;  // the record of an unanswered offer this upload stands in for
};

bool is_mine(const UploadRecord& upload, const TransferStatus& current) {
    return current.file_name == upload.mine.file_name && current.total_bytes == upload.mine.total_bytes &&
           current.bytes_sent == upload.mine.bytes_sent;
}

// Takes over the peer's record to show this file; false when there is none (the connection ended since).
bool begin_upload_record(UploadRecord& upload) {
    MutexLock lock(transfer_mutex);
    auto it = outgoing_transfers.find(upload.peer);
    if (it == outgoing_transfers.end()) return false;
    if (it->second.file_name != upload.mine.file_name) upload.displaced = it->second;
    it->second = upload.mine;
    return true;
}

void advance_upload_record(UploadRecord& upload, std::uint64_t length) {
    MutexLock lock(transfer_mutex);
    auto it = outgoing_transfers.find(upload.peer);
    if (it != outgoing_transfers.end() && is_mine(upload, it->second)) it->second.bytes_sent += length;
    upload.mine.bytes_sent += length;
}

// Removes the record (or gives the displaced offer its record back) unless a newer offer has replaced it.
void end_upload_record(const UploadRecord& upload) {
    MutexLock lock(transfer_mutex);
    auto it = outgoing_transfers.find(upload.peer);
    if (it == outgoing_transfers.end() || !is_mine(upload, it->second)) return;
    if (upload.displaced)
        it->second = *upload.displaced;
    else
        outgoing_transfers.erase(it);
}

// Why an upload must stop before its next chunk, or "" to go on.
std::string upload_stop_reason(const std::string& peer) {
    if (is_peer_disconnected(peer)) return texts::transfer::aborted_peer_gone(peer);
    // Without these checks every remaining chunk would report its own refusal (or become a key offer).
    if (shutdown_requested) return texts::transfer::ABORTED_CONNECTION_CLOSED;
    if (!is_encryption_ready(peer)) return texts::transfer::aborted_no_session(peer);
    return "";
}

}  // namespace

// [SECTION] Offering

bool is_sendable_file_name(const std::string& file_name) {
    return !file_name.empty() && file_name.find('|') == std::string::npos && !has_control_byte(file_name);
}

std::string media_type_for(const std::string& file_name) {
    std::string extension = std::filesystem::path(file_name).filename().extension().string();
    if (extension.size() < 2) return "application/octet-stream";  // none, or a bare trailing dot
    extension.erase(0, 1);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const MediaTypeRow& row : MEDIA_TYPES)
        if (extension == row.extension) return row.type;
    return "application/octet-stream";
}

void send_file(const std::string& path) { send_file_to(shown_peer(), path); }

void send_file_to(const std::string& peer, const std::string& path) {
    if (peer.empty()) {
        notify_user(texts::transfer::NO_ACTIVE_PEER);
        return;
    }
    std::string data;
    switch (read_whole_file(path, data)) {
        case ReadOutcome::Ok: break;
        case ReadOutcome::CannotOpen: notify_user(texts::transfer::cannot_open(path)); return;
        case ReadOutcome::SizeUnknown: notify_user(texts::transfer::size_unknown(path)); return;
        case ReadOutcome::TooLarge: notify_in_conversation(peer, texts::transfer::TOO_LARGE); return;
        case ReadOutcome::ReadFailed: notify_user(texts::transfer::read_failed(path)); return;
    }
    std::string name = std::filesystem::path(path).filename().string();
    if (!is_sendable_file_name(name)) {
        // "|" splits the offer's fields and a line break would end the peer's display line: such a name
        // cannot travel, so it is refused here rather than arriving as a malformed offer.
        notify_user(texts::transfer::UNSENDABLE_NAME);
        return;
    }
    if (is_upload_in_progress(peer, name)) {
        // A second offer of the same name would make the peer drop the copy that is arriving.
        notify_user(texts::transfer::still_sending(name, peer));
        return;
    }
    std::uint64_t size = data.size();
    {
        MutexLock lock(pending_file_mutex);
        prepared_file_data[make_file_key(peer, name)] = std::move(data);
    }
    {
        MutexLock lock(transfer_mutex);
        outgoing_transfers[peer] = TransferStatus{name, size, 0, 0};
        peer_disconnected.erase(peer);
    }
    std::string type = media_type_for(name);
    send_message_to_peer("FILE_OFFER:" + name + "|" + std::to_string(size) + "|" + type, peer);
    notify_user(texts::transfer::offer_sent(name, size, type));
}

// [SECTION] Answers (receive thread)

bool is_upload_in_progress(const std::string& peer, const std::string& file_name) {
    MutexLock lock(transfer_mutex);
    return uploads_in_progress.count(make_file_key(peer, file_name)) != 0;
}

namespace {

// Marks the upload going (and, with a peer that reports saved files, its delivery awaited) or done.
void set_upload_in_progress(const std::string& peer, const std::string& file_name, bool going) {
    const std::string key = make_file_key(peer, file_name);
    const bool reports = going && peer_supports(peer, FILE_SAVED_CAPABILITY);
    MutexLock lock(transfer_mutex);
    if (!going) {
        uploads_in_progress.erase(key);
        return;
    }
    uploads_in_progress.insert(key);
    if (reports) awaited_deliveries[key] = AwaitedDelivery{};
    else awaited_deliveries.erase(key);
}

std::string delivered_line(const std::string& peer, const std::string& file_name) {
    return texts::transfer::delivered(peer, display_safe(file_name));
}

// What the user is told when the last chunk is written: "sent", and only with a peer that reports saved
// files, what happens next; or the delivery itself when the peer's report came first. The upload stops
// counting as in progress in the same step, so a report arriving from now on is told by its own handler
// (otherwise one landing between this answer and the upload's end would be told by nobody).
std::string sent_line(const std::string& peer, const std::string& file_name) {
    const std::string key = make_file_key(peer, file_name);
    MutexLock lock(transfer_mutex);
    uploads_in_progress.erase(key);
    auto awaited = awaited_deliveries.find(key);
    if (awaited == awaited_deliveries.end()) return texts::transfer::sent(display_safe(file_name), peer);
    if (awaited->second.saved) {
        awaited_deliveries.erase(awaited);
        return delivered_line(peer, file_name);
    }
    return texts::transfer::sent_waiting_for_save(display_safe(file_name), peer);
}

void forget_awaited_delivery(const std::string& peer, const std::string& file_name) {
    MutexLock lock(transfer_mutex);
    awaited_deliveries.erase(make_file_key(peer, file_name));
}

// The upload runs on a thread of its own: the receive thread must keep reading (the peer may be sending
// us a file at the same moment, and its chunks, answers and chat must not wait for ours).
void start_upload(const std::string& peer, const std::string& file_name, std::string data) {
    auto bytes = std::make_shared<const std::string>(std::move(data));
    set_upload_in_progress(peer, file_name, true);
    relay_worker_started();
    try {
        std::thread([peer, file_name, bytes] {
            send_file_chunks(peer, file_name, *bytes);
            set_upload_in_progress(peer, file_name, false);
            relay_worker_ended();
        }).detach();
    } catch (const std::system_error&) {
        relay_worker_ended();
        set_upload_in_progress(peer, file_name, false);
        notify_user(texts::transfer::no_thread(display_safe(file_name)));
    }
}

}  // namespace

// The acceptance is not written into accepted_files: that table admits incoming chunks, and an
// acceptance of our own upload must not let the peer push a file of the same name to us.
void handle_file_accept(const std::string& file_name, const std::string& sender) {
    std::string data;
    bool found = false;
    {
        MutexLock lock(pending_file_mutex);
        auto it = prepared_file_data.find(make_file_key(sender, file_name));
        if (it != prepared_file_data.end()) {
            data = std::move(it->second);
            prepared_file_data.erase(it);
            found = true;
        }
    }
    if (!found) {
        notify_user(texts::transfer::data_missing(display_safe(file_name)));
        return;
    }
    // An empty file goes as no chunk at all (the receiver saves it when its user accepts); the upload still
    // runs, so the user hears it was sent and, from a peer that reports it, that it was saved.
    start_upload(sender, file_name, std::move(data));
}

// Only the upload's own state goes; the tables of incoming files are left to the receiving side. A decline
// of a name that is going out right now answers a second offer of it (the peer keeps the first copy
// coming): the upload and its progress record stay.
void handle_file_declined(const std::string& file_name, const std::string& sender) {
    const std::string shown = display_safe(file_name);
    if (is_upload_in_progress(sender, file_name)) {
        notify_in_conversation(sender, texts::transfer::peer_refused_repeat(sender, shown));
        return;
    }
    notify_in_conversation(sender, texts::transfer::peer_declined(shown));
    MutexLock pending_lock(pending_file_mutex);
    prepared_file_data.erase(make_file_key(sender, file_name));
    MutexLock transfer_lock(transfer_mutex);
    auto it = outgoing_transfers.find(sender);
    if (it != outgoing_transfers.end() && it->second.file_name == file_name) outgoing_transfers.erase(it);
}

void handle_file_delivery_report(const std::string& file_name, const std::string& sender, bool saved) {
    const std::string key = make_file_key(sender, file_name);
    std::string told;
    {
        MutexLock lock(transfer_mutex);
        auto awaited = awaited_deliveries.find(key);
        if (awaited == awaited_deliveries.end()) return;  // no upload of ours waits for it: nothing to say
        if (saved && uploads_in_progress.count(key) != 0) {
            awaited->second.saved = true;  // the upload says so itself when its own end comes
            return;
        }
        awaited_deliveries.erase(awaited);
        told = saved ? delivered_line(sender, file_name)
                     : texts::transfer::not_saved_by_peer(display_safe(file_name), sender);
    }
    notify_in_conversation(sender, told);
}

// The relay answers a line for a user who is not connected with "SYSTEM: " + name + " is not connected.":
// an upload to that user stops before its next chunk, and a file sent but not yet reported saved by that
// user never will be.
void note_relay_notice(const std::string& line) {
    const std::string_view prefix = texts::protocol::NOTICE_PREFIX;
    if (line.compare(0, prefix.size(), prefix) != 0) return;
    const std::optional<std::string> gone = texts::protocol::not_connected_peer(std::string_view(line).substr(prefix.size()));
    if (!gone) return;
    const std::string& peer = *gone;
    const std::string key_prefix = peer + "||";
    std::vector<std::string> lost;
    {
        MutexLock lock(transfer_mutex);
        auto going = uploads_in_progress.lower_bound(key_prefix);
        if (going != uploads_in_progress.end() && going->compare(0, key_prefix.size(), key_prefix) == 0)
            peer_disconnected[peer] = true;
        for (auto it = awaited_deliveries.lower_bound(key_prefix);
             it != awaited_deliveries.end() && it->first.compare(0, key_prefix.size(), key_prefix) == 0;) {
            if (uploads_in_progress.count(it->first) != 0) {
                ++it;  // the upload itself stops and says so
                continue;
            }
            lost.push_back(it->first.substr(key_prefix.size()));
            it = awaited_deliveries.erase(it);
        }
    }
    for (const std::string& name : lost)
        notify_in_conversation(peer, texts::transfer::peer_left_before_saving(display_safe(name), peer));
}

// [SECTION] Upload (its own thread)

namespace {

constexpr std::chrono::milliseconds UPLOAD_WAIT_SLICE{250};

// Stops the upload with the reason the user sees; the progress record goes unless the peer is merely
// gone (then it stays, as the bar shows how far the file got).
void abort_upload(UploadRecord& upload, const std::string& reason) {
    forget_awaited_delivery(upload.peer, upload.mine.file_name);
    notify_in_conversation(upload.peer, reason);
    if (!is_peer_disconnected(upload.peer)) end_upload_record(upload);
}

// Waits, in short slices, for what the writer reports; "" when it came, else why the upload must stop.
template <typename Wait>
std::string wait_for_writer(const std::string& peer, Wait wait) {
    for (;;) {
        QueueWait result = wait(UPLOAD_WAIT_SLICE);
        if (result == QueueWait::Ready) return "";
        std::string stop = upload_stop_reason(peer);
        if (!stop.empty()) return stop;
        if (result == QueueWait::Closed) return texts::transfer::ABORTED_CONNECTION_CLOSED;
    }
}

}  // namespace

void send_file_chunks(const std::string& peer, const std::string& file_name, const std::string& data) {
    UploadRecord upload{peer, TransferStatus{file_name, data.size(), 0, 0}, std::nullopt};
    if (!begin_upload_record(upload)) {
        notify_user(texts::transfer::no_outgoing_transfer(peer));
        return;
    }
    const std::uint64_t count = chunk_count_for(data.size());
    const std::string prefix = "FILE:" + file_name + "|";
    const std::string count_text = "|" + std::to_string(count) + "|";
    std::string message;
    for (std::uint64_t index = 0, offset = 0; offset < data.size(); ++index) {
        std::string stop = upload_stop_reason(peer);
        if (stop.empty()) stop = wait_for_writer(peer, wait_for_chunk_room);
        if (!stop.empty()) return abort_upload(upload, stop);
        std::size_t length = static_cast<std::size_t>(chunk_length_for(data.size(), index));
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data()) + offset;
        message.assign(prefix).append(std::to_string(index)).append(count_text).append(to_base64(bytes, length));
        send_message_to_peer(message, peer);
        advance_upload_record(upload, length);
        offset += length;
    }
    // "Sent" only once the last chunk has left this machine; whether the peer saved it is not known here.
    std::string stop =
        wait_for_writer(peer, [&](std::chrono::milliseconds limit) { return wait_for_chunks_written(peer, limit); });
    if (!stop.empty()) return abort_upload(upload, stop);
    notify_in_conversation(peer, sent_line(peer, file_name));
    record_finished_transfer(peer, upload.mine, true);
    end_upload_record(upload);
}
