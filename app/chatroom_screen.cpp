// app/chatroom_screen.cpp — the "Global Chatroom" window over the lobby; rooms, posting and polling
// are in chatroom_logic.cpp.
#include <imgui.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/bidi_text.h"
#include "app/chat_rows.h"
#include "app/chatroom_logic.h"
#include "app/screens.h"
#include "app/shell.h"
#include "app/test_dump.h"
#include "crt/styles.h"

namespace {

// The shown room's button is drawn pressed, so the user always sees where a post goes.
void DrawRoomButtons() {
    for (int i = 0; i < CHATROOM_COUNT; ++i) {
        if (i > 0) ImGui::SameLine();
        const bool shown = current_room == chat_rooms[i].id;
        if (shown) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        if (ImGui::Button(chat_rooms[i].label)) press_room(chat_rooms[i].id);
        if (shown) ImGui::PopStyleColor();
        TestHookItem(chat_rooms[i].label);
    }
    ImGui::SameLine();
    ImGui::Text("  Room: %s", current_room.c_str());
}

// A message wrapped to the view; right-to-left rows are put in display order one by one after wrapping.
void DrawMessageText(const std::string& message) {
    if (!has_right_to_left(message)) {
        ImGui::TextWrapped("%s\n", message.c_str());
        return;
    }
    std::vector<ChatRow> rows;
    AppendWrappedRows(0, message, ImGui::GetFont(), ImGui::GetFontSize(), ImGui::GetContentRegionAvail().x, rows);
    for (const ChatRow& row : rows) ImGui::TextUnformatted(visual_order(message.substr(row.start, row.length)).c_str());
    ImGui::TextUnformatted("");
}

void DrawRoomMessages() {
    ImGui::BeginChild("chatroom_scroll", ImVec2(0, ImGui::GetContentRegionAvail().y - 140.0f), true);
    {
        MutexLock lock(chatroom_mutex);
        for (const ChatMessage& m : chatroom_messages) {
            ImGui::TextColored(ChatroomColors::get_color_for_name(m.username), "%s  (%s)", m.username.c_str(),
                               m.timestamp.c_str());
            DrawMessageText(m.message);
        }
    }
    if (scroll_to_bottom || ImGui::GetScrollMaxY() - ImGui::GetScrollY() < 50.0f) {
        ImGui::SetScrollHereY(1.0f);
        scroll_to_bottom = false;
    }
    ImGui::EndChild();
}

void DrawPostLine() {
    const bool entered = ImGui::InputText("##chatroom_input", chatroom_input, CHATROOM_INPUT_SIZE,
                                          ImGuiInputTextFlags_EnterReturnsTrue);
    TestHookItem("chatroom_input", true);
    // Enter only counts in the field itself; Shift+Enter posts nothing. The field gives its focus up on
    // Enter, so it is taken back at once: the next post can be typed straight away.
    if (entered && !ImGui::GetIO().KeyShift) post_chatroom_input();
    if (entered) ImGui::SetKeyboardFocusHere(-1);
    ImGui::SameLine();
    const bool posting = web_task_busy(chatroom_post_task);
    ImGui::BeginDisabled(posting);
    if (ImGui::Button("Send")) post_chatroom_input();
    TestHookItem("Send");
    ImGui::EndDisabled();
    if (posting) ImGui::TextColored(ImVec4(1.0f, 0.85f, 0.3f, 1.0f), "%s Posting...", busy_spinner(web_clock()));
    if (!chatroom_status.empty()) {
        ImGui::TextColored(ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "%s", chatroom_status.c_str());
        TestHookNote(("chatroom status " + chatroom_status).c_str());
    }
}

}  // namespace

void DrawChatroomScreen() {
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
    ImGui::Begin("Global Chatroom", nullptr, flags);
    CRTEffects::draw_overlay(ImGui::GetWindowDrawList(), ImGui::GetWindowSize());
    if (bigFont) ImGui::PushFont(bigFont);
    ImGui::TextColored(ImVec4(0.1f, 1.0f, 0.4f, 1.0f), "GLOBAL CHATROOM");
    if (bigFont) ImGui::PopFont();
    DrawRoomButtons();
    ImGui::Separator();
    DrawRoomMessages();
    DrawPostLine();
    ImGui::Spacing();
    if (ImGui::Button("Back")) show_chatroom_screen = false;
    TestHookItem("Back");
    ImGui::End();
}

void PollChatroomIfDue() {
    if (show_chatroom_screen) start_chatroom_poll_if_due(ImGui::GetTime());
}
