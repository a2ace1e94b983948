// app/lobby_screen.cpp — the lobby ("Connect" window) with its contact-list and self-test pop-ups; it also
// hosts the chat-room screen. The buttons' work is in lobby_logic.cpp.
#include <imgui.h>

#include <map>
#include <string>

#include "app/block_logic.h"
#include "platform/endpoints.h"
#include "app/lobby_logic.h"
#include "app/log_prompt.h"
#include "app/relay_link_logic.h"
#include "app/screens.h"
#include "app/signin_logic.h"
#include "app/web_task.h"
#include "app/shell.h"
#include "app/test_dump.h"
#include "storage/settings.h"
#include "store/unread.h"

namespace {

// The position of each name is the value handed to choose_music_theme and compared with
// settings.music_theme, so reordering the list changes what a saved setting selects.
const char* const kMusicThemes[] = {"None", "Default", "Retro", "Chiptune", "VHS"};
const char* const kColorThemes[] = {"None", "CRT", "Amber", "DOS Blue"};

// Indexed by presence_colour_index, so the order must stay green, red, grey: 0 ONLINE, 1 OFFLINE,
// 2 any other word.
const ImVec4 kPresenceColours[] = {
    ImVec4(0.0f, 1.0f, 0.0f, 1.0f),  // ONLINE
    ImVec4(1.0f, 0.0f, 0.0f, 1.0f),  // OFFLINE
    ImVec4(0.5f, 0.5f, 0.5f, 1.0f),  // any other word
};

// One row of the contact list: the presence word in its colour, then the name, delete and block
// buttons. `i` is the row's index in the filtered list and goes into every widget ID, because the
// labels repeat from row to row: rows 3 and 4 get "X##3" and "X##4".
void DrawContactRow(const Contact& c, int i) {
    ImGui::TextColored(kPresenceColours[presence_colour_index(c.status)], "%s", presence_label(c.status).c_str());
    ImGui::SameLine();
    // The part after "##" is hidden, so the button shows the bare user name while two rows with
    // the same name still have different IDs.
    const std::string select_id = c.username + "##select_contact" + std::to_string(i);
    if (ImGui::SmallButton(select_id.c_str())) {
        // Closing the pop-up after the copy leaves the chosen name in the Recipient Username
        // field, ready for Connect.
        select_contact(c.username);
        ImGui::CloseCurrentPopup();
    }
    TestHookItem(("contact " + c.username).c_str());
    TestHookNote(("contact " + c.username + " " + c.status).c_str());
    ImGui::SameLine();
    const std::string delete_id = "X##" + std::to_string(i);
    // The row's contact is copied: a reload after the delete replaces the list it came from.
    ImGui::BeginDisabled(web_task_busy(contact_change_task));
    if (ImGui::SmallButton(delete_id.c_str())) press_delete_contact(std::string(c.username));
    ImGui::EndDisabled();
    ImGui::SameLine();
    // Asked again every frame, so the button's label follows the block list; a press asks for the
    // opposite of the state shown.
    const bool blocked = user_is_blocked(c.username);
    const std::string block_id = std::string(blocked ? "Unblock" : "Block") + "##" + std::to_string(i);
    // Greyed out while a block or unblock request runs.
    ImGui::BeginDisabled(web_task_busy(block_task));
    if (ImGui::SmallButton(block_id.c_str())) press_block(std::string(c.username), !blocked);
    ImGui::EndDisabled();
    TestHookItem(((blocked ? "unblock " : "block ") + c.username).c_str());
}

const ImVec4 kSuccessGreen(0.3f, 1.0f, 0.3f, 1.0f);
const ImVec4 kErrorRed(1.0f, 0.3f, 0.3f, 1.0f);
const ImVec4 kBusyYellow(1.0f, 0.85f, 0.3f, 1.0f);

// Shows the busy line first (a first load wins over a pending change), then the message line under
// it; both can show in the same frame.
void DrawContactMessage() {
    if (contacts_loading) {
        ImGui::TextColored(kBusyYellow, "%s Loading contacts...", busy_spinner(web_clock()));
        TestHookNote("busy");
    } else if (web_task_busy(contact_change_task)) {
        ImGui::TextColored(kBusyYellow, "%s Waiting for the server...", busy_spinner(web_clock()));
        TestHookNote("busy");
    }
    if (contact_fetch_error.empty()) return;
    // contact_message_ok picks green for a success and red for a failure.
    ImGui::TextColored(contact_message_ok ? kSuccessGreen : kErrorRed, "%s", contact_fetch_error.c_str());
    TestHookNote((std::string(contact_message_ok ? "message ok " : "message error ") + contact_fetch_error).c_str());
}

// The contact list pop-up: search, one page of rows, paging, the message line and the Add field.
void DrawContactListPopup() {
    // The lobby logic refreshes presence while this is set.
    contact_list_open = ImGui::IsPopupOpen("Contact List");
    if (!ImGui::BeginPopupModal("Contact List", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::Text("Search:");
    ImGui::InputText("##SearchBar", contact_search, LOBBY_FIELD_SIZE);
    ImGui::Separator();
    ImGui::Text("Select a contact to connect:");
    // Filtered again every frame from the list as last loaded, so a refresh or a new search letter
    // shows at once.
    const std::vector<Contact> shown = filter_contacts(contacts, contact_search);
    // The page can move back here: with 23 contacts there are 3 pages and page 2 shows rows 20 to
    // 22; if the search leaves 5 rows there is 1 page, and current_page falls back to 0.
    const ContactPage page = contact_page(static_cast<int>(shown.size()), current_page);
    for (int i = page.first; i < page.end; ++i) DrawContactRow(shown[i], i);
    ImGui::Separator();
    if (ImGui::Button("Previous")) press_previous_page();
    ImGui::SameLine();
    // current_page is 0-based, so one is added for display.
    ImGui::Text("Page %d of %d", current_page + 1, page.pages);
    ImGui::SameLine();
    if (ImGui::Button("Next")) press_next_page(page.pages);
    DrawContactMessage();
    ImGui::InputText("Add Contact", new_contact, LOBBY_FIELD_SIZE);
    TestHookItem("Add Contact", true);
    // Greyed out while an add or delete is in flight.
    ImGui::BeginDisabled(web_task_busy(contact_change_task));
    if (ImGui::Button("Add")) press_add_contact();
    TestHookItem("Add");
    ImGui::EndDisabled();
    if (ImGui::Button("Close")) ImGui::CloseCurrentPopup();
    TestHookItem("Close");
    ImGui::EndPopup();
}

void DrawSelfTestPopup() {
    // The pop-up shows last_selftest, the result of the last "Run Self-Test" press.
    if (!ImGui::BeginPopupModal("Security Self-Test", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::Text("Brindlewhisper Security Self-Test Results:");
    ImGui::Separator();
    for (const std::string& line : self_test_check_lines(last_selftest)) {
        ImGui::TextUnformatted(line.c_str());
        TestHookNote(("selftest " + line).c_str());
    }
    const std::vector<std::string> details = self_test_detail_lines(last_selftest);
    // The separator appears only when there are detail lines to set apart.
    if (!details.empty()) ImGui::Separator();
    for (const std::string& line : details) {
        ImGui::TextWrapped("%s", line.c_str());
        TestHookNote(("selftest " + line).c_str());
    }
    if (ImGui::Button("Close")) ImGui::CloseCurrentPopup();
    TestHookItem("Close");
    ImGui::EndPopup();
}

// Exit asks first: a click meant for a button beside it must not end the program.
void DrawExitConfirmPopup() {
    if (!ImGui::BeginPopupModal("Exit Brindlewhisper?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::TextUnformatted("Quit Brindlewhisper now?");
    if (ImGui::Button("Quit")) press_exit();
    TestHookItem("Quit");
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) ImGui::CloseCurrentPopup();
    TestHookItem("Cancel");
    ImGui::EndPopup();
}

// The combo boxes edit local copies. The choose functions run only when the pick differs from the
// setting, so choosing the current item again neither applies nor saves anything.
void DrawThemeChoosers() {
    int music = settings.music_theme;
    if (ImGui::Combo("Music Theme", &music, kMusicThemes, IM_ARRAYSIZE(kMusicThemes)) && music != settings.music_theme)
        choose_music_theme(music);
    int theme = settings.theme;
    if (ImGui::Combo("Theme", &theme, kColorThemes, IM_ARRAYSIZE(kColorThemes)) && theme != settings.theme)
        choose_color_theme(theme);
}

// How the relay link stands: green while up, yellow while it connects or waits, red once it gave up.
void DrawRelayLinkLine() {
    // One snapshot, so the colour and the text come from the same state of the link.
    const LinkState link = relay_link_snapshot();
    const std::string text = link_status_text(link, relay_over_tls, web_clock());
    const ImVec4 colour = link.phase == LinkPhase::up        ? kSuccessGreen
                          : link.phase == LinkPhase::stopped ? kErrorRed
                                                             : kBusyYellow;
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextWrapped("%s", text.c_str());  // a reason can be longer than the window is wide
    ImGui::PopStyleColor();
    const std::string prefix = "Relay link: ";
    // rfind(prefix, 0) == 0 tests whether the text starts with the prefix. "Relay link: X" is
    // noted as "link X"; any other text is noted whole.
    TestHookNote(("link " + text.substr(text.rfind(prefix, 0) == 0 ? prefix.size() : 0)).c_str());
}

// Lines that came while the user was here: one button per conversation, which opens it.
void DrawUnreadConversations() {
    const std::vector<std::string> unread = unread_conversations();
    if (unread.empty()) return;
    // A peer missing from the counts is labelled with 0.
    const std::map<std::string, std::size_t> counts = unread_counts_snapshot();
    ImGui::TextColored(ImVec4(1.0f, 0.2f, 0.2f, 1.0f), "New messages from:");
    for (const std::string& peer : unread) {
        ImGui::SameLine();
        const auto count = counts.find(peer);
        const std::string label = conversation_label(peer, count == counts.end() ? 0 : count->second);
        // "###" keys the ID on the peer alone, so the button keeps its identity when the count in
        // its label changes.
        if (ImGui::SmallButton((label + "###unread" + peer).c_str())) press_open_conversation(peer);
        TestHookItem(("unread " + peer).c_str());
        TestHookNote(("unread " + peer).c_str());
        TestHookNote(("unread label " + label).c_str());
    }
}

}  // namespace

// Draws the lobby window each frame, then the chat-room screen while it is open. Each pop-up is
// drawn inside the Connect window, at the same ID level as the OpenPopup call for it, which the
// library needs so that both refer to the same pop-up.
void DrawLobbyScreen() {
    TestHookBeginFrame("lobby");
    // Only a first size: the library's own guess for a window of stretching fields cuts the labels off.
    // Moving and resizing stay free and are remembered in the layout file.
    ImGui::SetNextWindowSize(ImVec2(540, 650), ImGuiCond_FirstUseEver);
    ImGui::Begin("Connect");
    TestHookWindow("Connect");
    ImGui::Text("Logged in as: %s", username);
    TestHookNote((std::string("user ") + username).c_str());
    // On the first row, above every part whose height changes (the link line, the unread list, the log
    // controls), so neither button ever moves into the other's place.
    ImGui::SameLine();
    if (ImGui::Button("Log Out")) press_log_out();
    TestHookItem("Log Out");
    ImGui::SameLine();
    if (ImGui::Button("Exit")) ImGui::OpenPopup("Exit Brindlewhisper?");
    TestHookItem("Exit");
    DrawExitConfirmPopup();
    DrawRelayLinkLine();
    DrawUnreadConversations();
    ImGui::InputText("Recipient Username", peer_name, LOBBY_FIELD_SIZE);
    TestHookItem("Recipient Username", true);
    if (ImGui::Button("Connect")) press_connect();
    TestHookItem("Connect");

    if (ImGui::Button("Open Contact List")) {
        // Called before the pop-up opens, so it first shows an empty list with the loading line
        // rather than the previous list.
        open_contact_list();
        ImGui::OpenPopup("Contact List");
    }
    TestHookItem("Open Contact List");
    ImGui::SameLine();
    if (ImGui::Button("Run Self-Test")) {
        // Run before the pop-up opens, so the pop-up shows this press's result.
        press_run_self_test();
        ImGui::OpenPopup("Security Self-Test");
    }
    TestHookItem("Run Self-Test");
    DrawContactListPopup();
    DrawSelfTestPopup();
    DrawLogPasswordPrompt();

    ImGui::Spacing();
    // The flag stays set across frames; the chat-room screen is then drawn below on each of them.
    if (ImGui::Button("Global Chatroom", ImVec2(220, 40))) show_chatroom_screen = true;
    TestHookItem("Global Chatroom");
    ImGui::Spacing();
    DrawThemeChoosers();
    if (ImGui::Button("Play Snake")) press_play_snake();
    TestHookItem("Play Snake");
    if (ImGui::Button("Play Pong")) press_play_pong();
    TestHookItem("Play Pong");
    // press_connect sets this when a name is missing.
    if (connect_error) ImGui::TextColored(ImVec4(1, 0, 0, 1), "Username required.");
    ImGui::End();

    // Drawn after End, so the chat room is its own window and not part of the Connect window.
    if (show_chatroom_screen) {
        DrawChatroomScreen();
        PollChatroomIfDue();
    }
    TestHookEndFrame();
}
