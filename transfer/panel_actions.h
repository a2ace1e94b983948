// transfer/panel_actions.h — what the chat screen's file-transfer panel does, as plain functions the panel
// calls on the main thread and tests call without a window: the progress line, the offer dialog's text
// and answers, and sending the file chosen in the picker.
#pragma once
#include <optional>
#include <string>

#include "transfer/registry.h"
#include "store/sessions.h"

// The progress line of one peer: an upload is shown in preference to a download; a record of unknown
// size (total_bytes 0) is not shown. Without either, a transfer that completed less than
// FINISHED_TRANSFER_SHOWN before `now` is shown full.
struct TransferProgressLine {
    std::string text;       // "Sending file: " / "Receiving file: " + file name
    float fraction = 0.0f;  // done / total; 1.0 or more reads "Complete"
};
std::optional<TransferProgressLine> transfer_progress_line(
    const std::string& peer, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The peer's offer when its dialog has not been opened yet; marks it opened (each offer opens once).
std::optional<PendingOffer> take_offer_to_announce(const std::string& peer) EXCLUDES(pending_file_mutex);
// A copy of the peer's unanswered offer, if any.
std::optional<PendingOffer> pending_offer_for(const std::string& peer) EXCLUDES(pending_file_mutex);
// "Incoming file from " + peer + ":\n" + name + " (" + size in KB, two decimals + " KB)\nType: " + type.
std::string offer_dialog_text(const std::string& peer, const PendingOffer& offer);

// Accept: marks the offered file accepted, sends "FILE_ACCEPT:" + name (then accept_incoming_file's
// "FILE_ACCEPTED:") to peer and forgets the offer. Decline: sends "FILE_DECLINED:" + name and forgets it.
// Either does nothing when the peer has no offer. An older offer of the peer, waiting behind the one
// answered, is shown next. Accepting an empty file saves it at once (there are no chunks to wait for).
void accept_file_offer(const std::string& peer) EXCLUDES(pending_file_mutex, transfer_mutex);
void decline_file_offer(const std::string& peer) EXCLUDES(pending_file_mutex, transfer_mutex);

// The picker's confirmed path: offers it to the shown conversation's peer (which active_chat_peer may not
// name: a key exchange can point it elsewhere), or reports that no conversation is shown.
void send_picked_file(const std::string& path) EXCLUDES(chat_mutex);
