// transfer/panel_actions.cpp — the transfer panel's logic: progress line, offer answers, sending a picked file.
#include "transfer/panel_actions.h"

#include <cstdio>

#include "relay/connection.h"
#include "relay/outgoing.h"
#include "store/sessions.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"
#include "transfer/texts.h"

std::optional<TransferProgressLine> transfer_progress_line(const std::string& peer,
                                                           std::chrono::steady_clock::time_point now) {
    if (peer.empty()) return std::nullopt;
    if (std::optional<TransferStatus> up = get_outgoing_transfer_for(peer)) {
        if (up->total_bytes == 0) return std::nullopt;
        return TransferProgressLine{texts::transfer::sending_progress(up->file_name),
                                    static_cast<float>(up->bytes_sent) / static_cast<float>(up->total_bytes)};
    }
    if (std::optional<TransferStatus> down = get_incoming_transfer_for(peer)) {
        if (down->total_bytes == 0) return std::nullopt;
        return TransferProgressLine{texts::transfer::receiving_progress(down->file_name),
                                    static_cast<float>(down->bytes_received) / static_cast<float>(down->total_bytes)};
    }
    std::optional<FinishedTransfer> done = get_finished_transfer_for(peer);
    if (!done || now - done->finished_at >= FINISHED_TRANSFER_SHOWN) return std::nullopt;
    const std::string& name = done->status.file_name;
    return TransferProgressLine{done->outgoing ? texts::transfer::sending_progress(name) : texts::transfer::receiving_progress(name), 1.0f};
}

std::optional<PendingOffer> take_offer_to_announce(const std::string& peer) {
    MutexLock lock(pending_file_mutex);
    auto it = pending_offers.find(peer);
    if (it == pending_offers.end() || !it->second.show_popup) return std::nullopt;
    it->second.show_popup = false;
    return it->second;
}

std::optional<PendingOffer> pending_offer_for(const std::string& peer) {
    MutexLock lock(pending_file_mutex);
    auto it = pending_offers.find(peer);
    if (it == pending_offers.end()) return std::nullopt;
    return it->second;
}

std::string offer_dialog_text(const std::string& peer, const PendingOffer& offer) {
    char kilobytes[64];
    std::snprintf(kilobytes, sizeof kilobytes, "%.2f", static_cast<float>(offer.size) / 1024.0f);
    return texts::transfer::offer_dialog(peer, display_safe(offer.file_name), kilobytes, display_safe(offer.mime_type));
}

namespace {

// Removes and returns the peer's shown offer in one step (an older one waiting behind it is shown next):
// answering it takes a while (each answer is sealed and
// written), and a newer offer of the same name may arrive meanwhile; it must stay for its own dialog.
std::optional<PendingOffer> take_offer(const std::string& peer, bool accept) {
    MutexLock lock(pending_file_mutex);
    std::optional<PendingOffer> offer = take_shown_offer_locked(peer);
    if (!offer) return std::nullopt;
    const std::string key = make_file_key(peer, offer->file_name);
    if (accept) {
        accepted_files[key] = true;
        download_activity[key] = std::chrono::steady_clock::now();
    } else {
        pending_file_offers.erase(key);  // a declined file's size is of no further use
    }
    return offer;
}

}  // namespace

void accept_file_offer(const std::string& peer) {
    std::optional<PendingOffer> offer = take_offer(peer, true);
    if (!offer) return;
    send_message_to_peer("FILE_ACCEPT:" + offer->file_name, peer);
    accept_incoming_file(offer->file_name, offer->size);
    if (offer->size == 0) receive_empty_file(peer, offer->file_name);
}

void decline_file_offer(const std::string& peer) {
    std::optional<PendingOffer> offer = take_offer(peer, false);
    if (!offer) return;
    send_message_to_peer("FILE_DECLINED:" + offer->file_name, peer);
}

void send_picked_file(const std::string& path) {
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        if (active_session < 0 || active_session >= static_cast<int>(sessions.size())) {
            notify_user(texts::transfer::NO_ACTIVE_CHAT);
            return;
        }
        // The key exchange may have pointed active_chat_peer elsewhere: offer to the conversation shown.
        peer = sessions[static_cast<std::size_t>(active_session)].peer;
    }
    send_file_to(peer, path);
}
