// transfer/registry.cpp — the transfer tables, their locks, the panel's queries and the progress reset.
#include "transfer/registry.h"

#include <cctype>
#include <limits>

#include "relay/outgoing.h"
#include "store/sessions.h"

// [SECTION] Globals

std::map<std::string, TransferStatus> outgoing_transfers;
std::map<std::string, TransferStatus> incoming_transfers;
std::map<std::string, PendingOffer> pending_offers;
std::map<std::string, std::string> pending_file_offers;
std::map<std::string, bool> accepted_files;
std::map<std::string, std::string> prepared_file_data;
std::map<std::string, IncomingFile> file_buffer;
std::map<std::string, bool> peer_disconnected;
std::map<std::string, FinishedTransfer> finished_transfers;
std::set<std::string> uploads_in_progress;
std::map<std::string, AwaitedDelivery> awaited_deliveries;
std::map<std::string, std::chrono::steady_clock::time_point> download_activity;
std::mutex pending_file_mutex;
std::mutex transfer_mutex;

// [SECTION] Operations

std::string make_file_key(const std::string& peer, const std::string& file_name) {
    return peer + "||" + file_name;
}

void accept_incoming_file(const std::string& file_name, std::uint64_t /*size*/) {
    std::string peer;
    {
        std::lock_guard<std::recursive_mutex> lock(chat_mutex);
        peer = active_chat_peer;
    }
    send_message_to_peer("FILE_ACCEPTED:" + file_name, peer);
}

namespace {

std::optional<TransferStatus> find_record(const std::map<std::string, TransferStatus>& table, const std::string& peer) {
    std::lock_guard<std::mutex> lock(transfer_mutex);
    auto it = table.find(peer);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<TransferStatus> get_outgoing_transfer_for(const std::string& peer) {
    return find_record(outgoing_transfers, peer);
}

std::optional<TransferStatus> get_incoming_transfer_for(const std::string& peer) {
    return find_record(incoming_transfers, peer);
}

bool has_outgoing_transfer_for(const std::string& peer) { return get_outgoing_transfer_for(peer).has_value(); }

bool has_incoming_transfer_for(const std::string& peer) { return get_incoming_transfer_for(peer).has_value(); }

void record_finished_transfer(const std::string& peer, const TransferStatus& status, bool outgoing) {
    std::lock_guard<std::mutex> lock(transfer_mutex);
    finished_transfers[peer] = FinishedTransfer{status, outgoing, std::chrono::steady_clock::now()};
}

std::optional<FinishedTransfer> get_finished_transfer_for(const std::string& peer) {
    std::lock_guard<std::mutex> lock(transfer_mutex);
    auto it = finished_transfers.find(peer);
    if (it == finished_transfers.end()) return std::nullopt;
    return it->second;
}

void set_peer_disconnected(const std::string& peer, bool gone) {
    std::lock_guard<std::mutex> lock(transfer_mutex);
    peer_disconnected[peer] = gone;
}

bool is_peer_disconnected(const std::string& peer) {
    std::lock_guard<std::mutex> lock(transfer_mutex);
    auto it = peer_disconnected.find(peer);
    return it != peer_disconnected.end() && it->second;
}

// Only the progress records go: offers, acceptances, prepared bytes and partly received files outlive a
// connection, so the next connection of the same run can still answer or finish them.
void reset_file_transfer_state() {
    std::lock_guard<std::mutex> lock(transfer_mutex);
    outgoing_transfers.clear();
    incoming_transfers.clear();
    finished_transfers.clear();
}

void clear_file_transfer_tables() {
    std::lock_guard<std::mutex> pending_lock(pending_file_mutex);
    std::lock_guard<std::mutex> transfer_lock(transfer_mutex);
    outgoing_transfers.clear();
    incoming_transfers.clear();
    pending_offers.clear();
    pending_file_offers.clear();
    accepted_files.clear();
    prepared_file_data.clear();
    peer_disconnected.clear();
    finished_transfers.clear();
    uploads_in_progress.clear();
    awaited_deliveries.clear();
    download_activity.clear();
    file_buffer.clear();
}

// [SECTION] Helpers

std::uint64_t chunk_count_for(std::uint64_t size) {
    // Written without the "+ 8191" of the usual formula so sizes near 2^64 cannot wrap.
    return size / FILE_CHUNK_SIZE + (size % FILE_CHUNK_SIZE != 0 ? 1 : 0);
}

std::uint64_t chunk_length_for(std::uint64_t size, std::uint64_t index) {
    if (index >= chunk_count_for(size)) return 0;
    std::uint64_t rest = size - index * FILE_CHUNK_SIZE;
    return rest < FILE_CHUNK_SIZE ? rest : FILE_CHUNK_SIZE;
}

std::optional<std::uint64_t> parse_decimal_u64(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t first_digit = i;
    std::uint64_t value = 0;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == first_digit) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return value;
}

std::string display_safe(const std::string& text) {
    std::string shown = text;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
}
