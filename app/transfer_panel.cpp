// app/transfer_panel.cpp — the chat screen's file-transfer panel: progress bar, "Incoming File Offer"
// dialog, and "Send File" with its picker. Draws only; the logic is in transfer/panel_actions.
#include "app/transfer_panel.h"

#include <imgui.h>

#include "app/file_picker.h"
#include "app/test_dump.h"
#include "store/sessions.h"
#include "transfer/panel_actions.h"

namespace {

const char* const OFFER_POPUP = "Incoming File Offer";
const char* const PICKER_KEY = "ChooseFileDlgKey";
const char* const PICKER_FILTERS = ".*,.txt,.png,.jpg,.jpeg,.bmp,.gif";

std::string ShownPeer() {
    MutexLock lock(chat_mutex);
    return active_chat_peer;
}

}  // namespace

bool TransferProgressShown() { return transfer_progress_line(ShownPeer()).has_value(); }

void DrawTransferProgress() {
    std::optional<TransferProgressLine> line = transfer_progress_line(ShownPeer());
    if (!line) return;
    ImGui::TextUnformatted(line->text.c_str());
    // The themes' bar fill (yellow in CRT) swallows their bright text; a dark green fill keeps the figure and
    // "Complete" readable in every theme.
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(0.0f, 0.35f, 0.0f, 1.0f));
    ImGui::ProgressBar(line->fraction, ImVec2(-1.0f, 0.0f), line->fraction >= 1.0f ? "Complete" : nullptr);
    ImGui::PopStyleColor();
    TestHookNote(("transfer " + line->text + " " + std::to_string(static_cast<int>(line->fraction * 100.0f)) + "%").c_str());
}

void DrawIncomingFileOfferPopup() {
    std::string peer = ShownPeer();
    if (!peer.empty() && take_offer_to_announce(peer)) ImGui::OpenPopup(OFFER_POPUP);
    if (!ImGui::BeginPopupModal(OFFER_POPUP, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    std::optional<PendingOffer> offer = pending_offer_for(peer);
    if (!offer) {  // answered, or the shown peer changed while the dialog was open
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
    ImGui::TextUnformatted(offer_dialog_text(peer, *offer).c_str());
    ImGui::PopTextWrapPos();
    bool accept = ImGui::Button("Accept");
    TestHookItem("Accept");
    if (accept) {
        accept_file_offer(peer);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    bool decline = ImGui::Button("Decline");
    TestHookItem("Decline");
    if (decline) {
        decline_file_offer(peer);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void DrawSendFileButton() {
    bool open_picker = ImGui::Button("Send File");
    TestHookItem("Send File");
    if (open_picker) OpenFilePicker(PICKER_KEY, "Choose File", PICKER_FILTERS);
    if (DisplayFilePicker(PICKER_KEY, ImGuiWindowFlags_NoCollapse, ImVec2(0.0f, 0.0f), ImVec2(0.0f, 0.0f))) {
        if (FilePickerConfirmed()) send_picked_file(FilePickerChosenPath());
        CloseFilePicker();
    }
}
