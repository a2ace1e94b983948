// app/chat_screen.cpp — the "Chat" window: switches, conversation list, "Chat With:" box, message view,
// file-transfer panel, input box and its buttons. The buttons' work is in chat_logic.cpp.
//
// The message view draws only the rows in sight (a list clipper over an index of display rows), so a
// conversation of any length costs the same per frame; the index grows with the conversation.
#include <SDL_mixer.h>
#include <imgui.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/chat_logic.h"
#include "app/keys.h"
#include "app/lobby_logic.h"
#include "app/screens.h"
#include "app/shell.h"
#include "app/test_dump.h"
#include "app/transfer_panel.h"
#include "crt/audio.h"
#include "crt/styles.h"
#include "relay/outgoing.h"
#include "storage/settings.h"
#include "store/sessions.h"

namespace {

const ImVec4 kLineGreen(0.2f, 1.0f, 0.2f, 1.0f);

// [SECTION] Row index of the shown conversation

struct Row {
    uint32_t message;  // index into the conversation's lines
    uint32_t start;    // byte offset of the row in that line
    uint32_t length;   // bytes up to (not including) the row's line break
};

// Every display row of one conversation: a line with line breaks in it takes several rows, so each
// row has the same height and the clipper can place them without measuring.
struct RowIndex {
    std::string peer;
    std::string first_line;  // tells a conversation replaced by another of the same peer
    size_t lines_indexed = 0;
    std::vector<Row> rows;
};

RowIndex row_index;  // main thread

// Brings the index up to date with `session`. Caller holds chat_mutex.
const std::vector<Row>& UpdateRowIndex(const ChatSession& session) {
    const auto& lines = session.messages;
    if (session.peer != row_index.peer || lines.size() < row_index.lines_indexed ||
        (row_index.lines_indexed > 0 && lines[0] != row_index.first_line)) {
        row_index = RowIndex{};
        row_index.peer = session.peer;
    }
    for (size_t i = row_index.lines_indexed; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t start = 0;
        for (;;) {
            size_t end = line.find('\n', start);
            size_t stop = end == std::string::npos ? line.size() : end;
            row_index.rows.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(start),
                                      static_cast<uint32_t>(stop - start)});
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (!lines.empty()) row_index.first_line = lines[0];
    row_index.lines_indexed = lines.size();
    return row_index.rows;
}

// [SECTION] Window pieces

void DrawSwitchRow() {
    ImGui::Checkbox("Chat Notification", &message_beep_enabled);
    ImGui::SameLine();
    ImGui::Checkbox("Typing Sounds", &typing_sounds_enabled);
    ImGui::SameLine();
    ImGui::Checkbox("Screen Effects", &effects_enabled);
    ImGui::SameLine();
    ImGui::Checkbox("Skip Boot Animation", &settings.skip_boot);
}

void DrawConversationList() {
    ImGui::BeginChild("Sessions", ImVec2(140, 300), true);
    std::lock_guard<std::recursive_mutex> lock(chat_mutex);
    for (int i = 0; i < static_cast<int>(sessions.size()); ++i) {
        const std::string label = sessions[i].peer;
        ImGui::PushID(i);
        ImGui::PushStyleColor(ImGuiCol_Text, sessions[i].unread ? ImVec4(1.0f, 0.2f, 0.2f, 1.0f) : ImVec4(1, 1, 1, 1));
        if (ImGui::Selectable(label.c_str(), i == active_session)) select_conversation(i);
        ImGui::PopStyleColor();
        bool deleted = false;
        if (ImGui::BeginPopupContextItem("conversation_menu")) {
            if (ImGui::MenuItem("Delete conversation")) {
                delete_conversation(i);
                deleted = true;
            }
            ImGui::EndPopup();
        }
        ImGui::PopID();
        if (deleted) break;  // the rows after it moved up; they are drawn again next frame
    }
    ImGui::EndChild();
}

void DrawChatWithBox() {
    ImGui::BeginChild("ConnectBox", ImVec2(140, 120), true);
    ImGui::Text("Chat With:");
    ImGui::InputText("##newpeer", new_peer, NEW_PEER_SIZE);
    TestHookItem("newpeer", true);
    if (ImGui::Button("Add")) press_chat_with_add();
    TestHookItem("Add");
    ImGui::EndChild();
}

void DrawTypingIndicator(ChatSession& session, float dt) {
    if (session.typing_timer <= 0.0f) return;
    ImGui::TextColored(ImVec4(0.5f, 0.8f, 1.0f, 1.0f), "%s is typing...", session.peer.c_str());
    session.typing_timer -= dt;
    if (session.typing_timer <= 0.0f) {
        session.peer_typing = false;
        session.typing_timer = 0.0f;
    }
}

void DrawMessageView() {
    ImGui::BeginChild("ChatWindow", ImVec2(0, ImGui::GetContentRegionAvail().y - 200.0f), true,
                      ImGuiWindowFlags_AlwaysVerticalScrollbar);
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 5.0f;
    std::lock_guard<std::recursive_mutex> lock(chat_mutex);
    if (sessions.empty() || active_session < 0 || active_session >= static_cast<int>(sessions.size())) {
        ImGui::TextColored(ImVec4(1, 1, 0, 1), "No active conversation.");
        ImGui::EndChild();
        return;
    }
    ChatSession& session = sessions[active_session];
    const std::vector<Row>& rows = UpdateRowIndex(session);
    const float now = static_cast<float>(ImGui::GetTime());
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    std::string text;
    while (clipper.Step()) {
        for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
            const Row& row = rows[r];
            text.assign(session.messages[row.message], row.start, row.length);
            DrawGlitchText(text, now, kLineGreen);
        }
    }
    clipper.End();
    DrawTypingIndicator(session, ImGui::GetIO().DeltaTime);
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

void DrawInputBox() {
    const int lines = input_box_lines(chat_input);
    const ImVec2 size(-FLT_MIN, static_cast<float>(lines + 1) * (ImGui::GetTextLineHeight() + 2.0f));
    if (multiline_mode && !was_multiline) focus_next_frame = true;
    was_multiline = multiline_mode;
    if (focus_next_frame) {
        ImGui::SetKeyboardFocusHere();
        focus_next_frame = false;
    }
    if (multiline_mode) {
        ImGui::InputTextMultiline("##InputBox", chat_input, CHAT_INPUT_SIZE, size, ImGuiInputTextFlags_AllowTabInput);
    } else {
        ImGui::InputText("##InputBox", chat_input, CHAT_INPUT_SIZE, ImGuiInputTextFlags_EnterReturnsTrue);
    }
    TestHookItem("InputBox", true);
    const int len = static_cast<int>(std::strlen(chat_input));
    if (len > 999) ImGui::Text("%d / 2048 characters", len);

    const TypingActions typing = track_typing(len, std::chrono::steady_clock::now());
    if (typing.click && typing_sounds_enabled && click_sound) Mix_PlayChannel(-1, click_sound, 0);
    if (typing.signal) send_typing_signal();

    // Enter counts whichever widget has focus; a single-line box gives its focus up on Enter, so it is
    // handed back to the box (the last widget that can take focus) at once.
    if (EnterPressed(true) && press_enter(ImGui::GetIO().KeyShift) == SendOutcome::sent)
        ImGui::SetKeyboardFocusHere(-1);
}

void DrawSendAndDisconnect() {
    const bool send = ImGui::Button("Send");
    TestHookItem("Send");
    ImGui::SameLine();
    const bool disconnect = ImGui::Button("Disconnect");
    TestHookItem("Disconnect");
    if (send) press_send();
    if (disconnect) press_disconnect();
}

}  // namespace

void DrawChatScreen() {
    TestHookBeginFrame("chat");
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
    ImGui::Begin("Chat");
    DrawSwitchRow();
    ImGui::BeginChild("LeftColumn", ImVec2(180, ImGui::GetContentRegionAvail().y - 200.0f), false);
    DrawConversationList();
    ImGui::Spacing();
    DrawChatWithBox();
    ImGui::EndChild();
    ImGui::SameLine();
    DrawMessageView();
    DrawTransferProgress();
    DrawIncomingFileOfferPopup();
    if (ImGui::Button("Save Settings")) press_save_settings();
    if (just_entered_chat) {
        ImGui::SetKeyboardFocusHere();
        just_entered_chat = false;
    }
    DrawInputBox();
    DrawSendAndDisconnect();
    DrawSendFileButton();
    ImGui::End();
    TestHookEndFrame();
}
