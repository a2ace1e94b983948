// transfer/registry.cpp — the transfer tables, their locks, the panel's queries and the progress reset.
#include "transfer/registry.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "relay/outgoing.h"
#include "relay/transfer_hooks.h"
#include "store/sessions.h"

// [SECTION] Globals

std::map<std::string, TransferStatus> outgoing_transfers;
std::map<std::string, TransferStatus> incoming_transfers;
std::map<std::string, PendingOffer> pending_offers;
std::map<std::string, std::deque<PendingOffer>> waiting_offers;
std::map<std::string, OfferDropBudget> offer_drop_budgets;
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
    // The key joins the two parts with "||", so peer "alice" and file "photo.png" give
    // "alice||photo.png".
    return peer + "||" + file_name;
}

// The size argument is ignored. The peer is read from active_chat_peer under chat_mutex, and that
// lock is released before the message is sent.
void accept_incoming_file(const std::string& file_name, std::uint64_t /*size*/) {
    std::string peer;
    {
        std::lock_guard<std::recursive_mutex> lock(chat_mutex);
        peer = active_chat_peer;
    }
    send_message_to_peer("FILE_ACCEPTED:" + file_name, peer);
}

namespace {

// Returns a copy taken under transfer_mutex, so the caller can read it after the lock is released
// while the receive thread keeps updating the table.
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

// Builds a full copy only to test whether it exists; each call takes transfer_mutex once.
bool has_outgoing_transfer_for(const std::string& peer) { return get_outgoing_transfer_for(peer).has_value(); }

bool has_incoming_transfer_for(const std::string& peer) { return get_incoming_transfer_for(peer).has_value(); }

namespace {

// An announced size is kept while an offer of the file waits or the file is accepted; then it goes.
void forget_announced_size_locked(const std::string& peer, const std::string& file_name) {
    const std::string key = make_file_key(peer, file_name);
    auto accepted = accepted_files.find(key);
    // A missing acceptance entry counts the same as false, so the size goes unless the file is
    // accepted.
    if (accepted == accepted_files.end() || !accepted->second) pending_file_offers.erase(key);
}

}  // namespace

std::vector<PendingOffer> record_pending_offer_locked(const std::string& peer, const PendingOffer& offer) {
    // operator[] may create an empty deque here; the erase at the end removes it again if nothing
    // ends up waiting.
    std::deque<PendingOffer>& waiting = waiting_offers[peer];
    auto shown = pending_offers.find(peer);
    if (shown != pending_offers.end()) {
        // A new offer of the name already shown replaces it outright; only a different name moves
        // the shown offer to the back of the waiting queue.
        if (shown->second.file_name != offer.file_name) waiting.push_back(std::move(shown->second));
        pending_offers.erase(shown);
    }
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [&](const PendingOffer& older) { return older.file_name == offer.file_name; }),
                  waiting.end());
    pending_offers[peer] = offer;
    std::vector<PendingOffer> dropped;
    // The cap counts the shown offer plus the waiting ones. Shown A and waiting [B,C,D], then a
    // new E: A joins the queue, giving [B,C,D,A] plus E, which is 5 > 4, so B is dropped and
    // returned.
    while (waiting.size() + 1 > MAX_PENDING_OFFERS_PER_PEER) {
        dropped.push_back(std::move(waiting.front()));
        waiting.pop_front();
        forget_announced_size_locked(peer, dropped.back().file_name);
    }
    if (waiting.empty()) waiting_offers.erase(peer);
    return dropped;
}

std::optional<PendingOffer> take_shown_offer_locked(const std::string& peer) {
    auto shown = pending_offers.find(peer);
    if (shown == pending_offers.end()) return std::nullopt;
    PendingOffer taken = std::move(shown->second);
    pending_offers.erase(shown);
    auto waiting = waiting_offers.find(peer);
    if (waiting != waiting_offers.end()) {
        // The newest waiting offer (the back of the queue) is promoted, not the oldest.
        PendingOffer next = std::move(waiting->second.back());
        waiting->second.pop_back();
        if (waiting->second.empty()) waiting_offers.erase(waiting);
        next.show_popup = true;  // its dialog was replaced by a newer one's before it could be answered
        pending_offers[peer] = std::move(next);
    }
    return taken;
}

OfferDropTelling tell_offer_drop(OfferDropBudget& budget, std::chrono::steady_clock::time_point now) {
    // The window starts at the first drop (told 0) or once a minute has passed since it began; it
    // is not a sliding window.
    if (budget.told == 0 || now - budget.minute_began >= std::chrono::minutes(1)) {
        budget.minute_began = now;
        budget.told = 0;
    }
    budget.told += 1;
    // With a limit of 8: drops 1 to 8 are Told, the 9th is FloodNotice, and the 10th and later are
    // Quiet until the minute ends.
    if (budget.told <= OFFER_DROPS_TOLD_PER_MINUTE) return OfferDropTelling::Told;
    if (budget.told == OFFER_DROPS_TOLD_PER_MINUTE + 1) return OfferDropTelling::FloodNotice;
    // Pinning told at limit + 2 keeps it from growing without bound during a long flood, and keeps
    // the FloodNotice test from matching again.
    budget.told = OFFER_DROPS_TOLD_PER_MINUTE + 2;  // stays put however long the flood goes on
    return OfferDropTelling::Quiet;
}

void record_finished_transfer(const std::string& peer, const TransferStatus& status, bool outgoing) {
    std::lock_guard<std::mutex> lock(transfer_mutex);
    // Overwrites any earlier finished record of the peer; the time is taken from the steady clock,
    // so changes to the wall clock do not shift it.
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
    // A false entry is stored rather than erased; is_peer_disconnected reads a missing entry and
    // false the same way.
    peer_disconnected[peer] = gone;
}

bool is_peer_disconnected(const std::string& peer) {
    std::lock_guard<std::mutex> lock(transfer_mutex);
    auto it = peer_disconnected.find(peer);
    return it != peer_disconnected.end() && it->second;
}

void install_file_transfer_listener() {
    // Built once on the first call. The static lives for the rest of the program, so the pointer
    // handed to the relay stays valid, and later calls install the same object again.
    static const FileTransferListener listener = [] {
        FileTransferListener l;
        l.file_chunk = handle_incoming_file_chunk;
        l.file_offer = handle_file_offer;
        l.file_accept = handle_file_accept;
        l.delivery_report = handle_file_delivery_report;
        l.file_declined = handle_file_declined;
        l.relay_notice = note_relay_notice;
        // A closed or lost connection runs reset_file_transfer_state, which empties only the
        // progress tables.
        l.connection_ended = reset_file_transfer_state;
        return l;
    }();
    set_file_transfer_listener(&listener);
}

// Only the progress records go: offers, acceptances, prepared bytes and partly received files outlive a
// connection, so the next connection of the same run can still answer or finish them.
void reset_file_transfer_state() {
    // Only transfer_mutex is needed, because every table cleared here belongs to the progress
    // group.
    std::lock_guard<std::mutex> lock(transfer_mutex);
    outgoing_transfers.clear();
    incoming_transfers.clear();
    finished_transfers.clear();
}

void clear_file_transfer_tables() {
    // Takes both locks in the required order, pending_file_mutex before transfer_mutex, so it
    // cannot deadlock against code that holds the first and then waits for the second.
    std::lock_guard<std::mutex> pending_lock(pending_file_mutex);
    std::lock_guard<std::mutex> transfer_lock(transfer_mutex);
    outgoing_transfers.clear();
    incoming_transfers.clear();
    pending_offers.clear();
    waiting_offers.clear();
    offer_drop_budgets.clear();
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
    // An index past the end gives 0. This also keeps index * FILE_CHUNK_SIZE below size, so the
    // subtraction cannot wrap. For size 20000 there are 3 chunks, and index 2 gives 20000 - 16384
    // = 3616.
    if (index >= chunk_count_for(size)) return 0;
    std::uint64_t rest = size - index * FILE_CHUNK_SIZE;
    return rest < FILE_CHUNK_SIZE ? rest : FILE_CHUNK_SIZE;
}

std::optional<std::uint64_t> parse_decimal_u64(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // A sign is consumed once. Only "-" is remembered, so it can be refused later unless the value
    // is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t first_digit = i;
    std::uint64_t value = 0;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // value * 10 + digit fits exactly when value <= (max - digit) / 10; the floor division
        // keeps this test exact, so it rejects overflow before it happens.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // No digit after the optional blanks and sign ("", "+", "abc") is refused.
    if (i == first_digit) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return value;
}

std::string display_safe(const std::string& text) {
    std::string shown = without_invisible_characters(text);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
}

namespace {

// One code point read from UTF-8: its value and byte length, or invalid (length 1) for a stray byte.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = false;
};

CodePoint decode_utf8(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    // Leads 0x80 to 0xC1 (continuation bytes and overlong two-byte leads) and 0xF5 to 0xFF get
    // length 0 and are invalid; 0xC2 to 0xDF give 2, 0xE0 to 0xEF give 3, and 0xF0 to 0xF4 give 4.
    std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? (lead < 0xF0 ? 3 : 0) : lead >= 0xC2 ? 2 : 0;
    // A sequence cut short by the end of the text is invalid, and an invalid result advances by
    // one byte.
    if (length == 0 || at + length > text.size()) return {};
    // Keeps the payload bits of the lead: a mask of 0x1F, 0x0F or 0x07 for lengths 2, 3 or 4. For
    // C3 A9: 3 << 6 | 0x29 = 0xE9.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {};
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, which is below 0x800 and so is refused as overlong.
    if (value < least[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return {};
    return {value, length, true};
}

bool is_variation_selector(char32_t c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x180B && c <= 0x180D) ||
           c == 0x180F;
}

// Default-ignorable code points other than variation selectors, bidi controls included, and the line and
// paragraph separators, which would break a display line.
bool is_invisible(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static const Range ranges[] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
        {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF},
    };
    // A linear scan over the 17 ranges above.
    for (const Range& range : ranges)
        if (c >= range.first && c <= range.last) return true;
    return false;
}

}  // namespace

std::string without_invisible_characters(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    bool after_visible = false;  // the last character kept can carry a variation selector
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = decode_utf8(text, at);
        // Invalid bytes are never dropped; only decoded invisible characters, and selectors with
        // no visible character before them, are dropped.
        const bool drop = c.valid && (is_invisible(c.value) || (is_variation_selector(c.value) && !after_visible));
        if (!drop) kept.append(text, at, c.length);
        // A selector clears after_visible, so in "A" followed by two selectors the first stays and
        // the second is dropped. A control character or an invalid byte also leaves nothing for a
        // selector to attach to.
        after_visible = !drop && c.valid && !is_variation_selector(c.value) && c.value >= 0x20;
        at += c.length;
    }
    return kept;
}

bool has_control_character(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = decode_utf8(text, at);
        // A byte that does not decode counts as a space, so a lone 0x85 is not a control
        // character; C2 85 decodes to U+0085 and is one.
        const char32_t value = c.valid ? c.value : 0x20;
        if (value < 0x20 || (value >= 0x7F && value <= 0x9F)) return true;
        at += c.length;
    }
    return false;
}

std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}
