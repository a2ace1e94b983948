// app/chat_screen.cpp — the "Chat" window: switches, conversation list, "Chat With:" box, message view,
// file-transfer panel, input box and its buttons. The buttons' work is in chat_logic.cpp.
//
// The message view draws only the rows in sight (a list clipper over an index of display rows), so a
// conversation of any length costs the same per frame; the index grows with the conversation.
#include <SDL_mixer.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "app/block_logic.h"
#include "app/bidi_text.h"
#include "app/chat_logic.h"
#include "app/chat_rows.h"
#include "app/emoji.h"
#include "app/emoji_picker.h"
#include "app/export_dialog.h"
#include "app/export_logic.h"
#include "app/keys.h"
#include "app/lobby_logic.h"
#include "app/log_search_logic.h"
#include "app/message_menu_logic.h"
#include "app/screens.h"
#include "app/signin_logic.h"
#include "app/shell.h"
#include "app/test_dump.h"
#include "app/transfer_panel.h"
#include "crt/audio.h"
#include "crt/styles.h"
#include "relay/identity.h"
#include "relay/outgoing.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "store/unread.h"

namespace {

const ImVec4 kLineGreen(0.2f, 1.0f, 0.2f, 1.0f);
float chat_bottom_height = 200.0f;  // main thread; chat_bottom_reserve of this frame

// [SECTION] Row index of the shown conversation

// Every display row of one conversation: line breaks and wrapping split a line into rows of the same
// height, so the clipper can place them without measuring.
struct RowIndex {
    std::string peer;
    uint64_t dropped_lines = 0;        // the conversation's dropped_lines when the rows were last brought up to date
    std::vector<uint32_t> line_sizes;  // sizes of the lines indexed: tells a conversation replaced by another
    std::string first_line, last_line;
    const ImFont* font = nullptr;      // the rows were measured in this font, size and width
    float font_size = 0.0f;
    float wrap_width = 0.0f;
    uint64_t book_generation = 0;      // message_book_generation when the rows were made
    std::vector<ChatRow> rows;
    // The texts of the extra rows (a reply's quote, reactions); an extra row's `start` indexes them.
    struct Extra {
        std::string text;
        std::string quoted_id;  // a quote: the id of the message it quotes
    };
    std::vector<Extra> extras;
};

RowIndex row_index;  // main thread

// Whether the index still describes the first lines of `lines` (a conversation deleted and brought back
// by a log replay can have as many lines, and the same first one, with other contents).
bool RowIndexStillFits(const std::vector<std::string>& lines) {
    const size_t indexed = row_index.line_sizes.size();
    if (lines.size() < indexed) return false;
    if (indexed == 0) return true;
    if (lines[0] != row_index.first_line || lines[indexed - 1] != row_index.last_line) return false;
    for (size_t i = 0; i < indexed; ++i)
        if (lines[i].size() != row_index.line_sizes[i]) return false;
    return true;
}

// The conversation let go of lines at its front since the index was made: their rows go and the others
// are renumbered, so the lines that stay are not measured again. Returns the rows removed.
size_t FollowDroppedLines(const ChatSession& session) {
    if (session.peer != row_index.peer || session.dropped_lines <= row_index.dropped_lines) return 0;
    const uint64_t gone = session.dropped_lines - row_index.dropped_lines;
    row_index.dropped_lines = session.dropped_lines;
    if (gone >= row_index.line_sizes.size()) {
        row_index.line_sizes.clear();  // nothing indexed is left: index afresh
        return 0;
    }
    row_index.line_sizes.erase(row_index.line_sizes.begin(), row_index.line_sizes.begin() + static_cast<ptrdiff_t>(gone));
    if (!session.messages.empty()) row_index.first_line = session.messages[0];
    return DropLeadingLineRows(static_cast<uint32_t>(gone), row_index.rows);
}

// Adds the rows of the lines not indexed yet: each line's own rows, with a reply's quote above them and the
// reactions under them.
void AppendLineRows(const std::vector<std::string>& lines, const ImFont* font, float size, float wrap_width) {
    const std::vector<MessageExtras> extras = known_messages_with_extras(row_index.peer);
    auto extra_row = [](uint32_t line, uint8_t kind, std::string text, std::string quoted_id) {
        row_index.rows.push_back({line, static_cast<uint32_t>(row_index.extras.size()), 0, kind});
        row_index.extras.push_back(RowIndex::Extra{std::move(text), std::move(quoted_id)});
    };
    for (size_t i = row_index.line_sizes.size(); i < lines.size(); ++i) {
        const MessageExtras* found = nullptr;
        for (auto it = extras.rbegin(); it != extras.rend() && !found; ++it)
            if (line_shows_message(it->message, lines[i])) found = &*it;
        const uint32_t index = static_cast<uint32_t>(i);
        if (found && !found->quote.empty()) extra_row(index, CHAT_ROW_QUOTE, found->quote, found->message.reply_to);
        AppendWrappedRows(index, lines[i], font, size, wrap_width, row_index.rows);
        if (found && !found->reactions.empty()) extra_row(index, CHAT_ROW_REACTIONS, found->reactions, "");
        row_index.line_sizes.push_back(static_cast<uint32_t>(lines[i].size()));
    }
}

// Brings the index up to date with `session` for a view `wrap_width` pixels wide; `rows_removed` gets the
// number of rows that went with lines the conversation let go of. The session is one of `sessions`.
const std::vector<ChatRow>& UpdateRowIndex(const ChatSession& session, float wrap_width, size_t& rows_removed)
    REQUIRES(chat_mutex) {
    const auto& lines = session.messages;
    const ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const uint64_t generation = message_book_generation();
    rows_removed = FollowDroppedLines(session);
    if (session.peer != row_index.peer || font != row_index.font || size != row_index.font_size ||
        wrap_width != row_index.wrap_width || generation != row_index.book_generation || !RowIndexStillFits(lines)) {
        rows_removed = 0;
        row_index = RowIndex{};
        row_index.peer = session.peer;
        row_index.dropped_lines = session.dropped_lines;
        row_index.font = font;
        row_index.font_size = size;
        row_index.wrap_width = wrap_width;
        row_index.book_generation = generation;
    }
    if (row_index.line_sizes.size() < lines.size()) AppendLineRows(lines, font, size, wrap_width);
    if (!lines.empty()) {
        row_index.first_line = lines[0];
        row_index.last_line = lines.back();
    }
    return row_index.rows;
}

// [SECTION] Older lines, read from the chat log

constexpr size_t kOlderLinesPage = 200;

// The reader of a conversation's older lines (main thread): pages of the peer's chat log, newest first.
struct OlderLinesReader {
    bool open = false;
    std::string peer;
    uint64_t end = 0;  // lines of the log before the ones the conversation still holds
    ChatLogPage page;
};
OlderLinesReader older_lines;

// Opens the reader on the page just before the lines the conversation keeps (the log holds them too).
void OpenOlderLines(const ChatSession& session) {
    const uint64_t total = read_chat_log_page(session.peer, UINT64_MAX, 0).total;
    older_lines.open = true;
    older_lines.peer = session.peer;
    older_lines.end = total > session.messages.size() ? total - session.messages.size() : 0;
    older_lines.page = read_chat_log_page(session.peer, older_lines.end, kOlderLinesPage);
}

void DrawOlderLinesReader() {
    if (!older_lines.open) return;
    ImGui::SetNextWindowSize(ImVec2(760, 520), ImGuiCond_Appearing);
    const std::string title = "Older lines with " + older_lines.peer + "###OlderLines";
    if (!ImGui::Begin(title.c_str(), &older_lines.open)) {
        ImGui::End();
        return;
    }
    const ChatLogPage& page = older_lines.page;
    if (page.lines.empty()) {
        ImGui::TextUnformatted("The chat log holds no older lines of this conversation.");
        ImGui::End();
        return;
    }
    ImGui::Text("Lines %llu to %llu of the %llu in the chat log", static_cast<unsigned long long>(page.first + 1),
                static_cast<unsigned long long>(page.first + page.lines.size()),
                static_cast<unsigned long long>(older_lines.end));
    const uint64_t first = page.first;
    if (ImGui::Button("Older") && first > 0)
        older_lines.page = read_chat_log_page(older_lines.peer, first, kOlderLinesPage);
    ImGui::SameLine();
    if (ImGui::Button("Newer") && first + page.lines.size() < older_lines.end)
        older_lines.page = read_chat_log_page(
            older_lines.peer, std::min<uint64_t>(older_lines.end, first + page.lines.size() + kOlderLinesPage),
            kOlderLinesPage);
    ImGui::BeginChild("OlderLinesText", ImVec2(0, 0), true);
    for (const std::string& line : older_lines.page.lines) ImGui::TextWrapped("%s", line.c_str());
    ImGui::EndChild();
    ImGui::End();
}

// [SECTION] Window pieces

void DrawSwitchRow() {
    ImGui::Checkbox("Chat Notification", &message_beep_enabled);
    ImGui::SameLine();
    ImGui::Checkbox("Previews", &message_previews_enabled);
    TestHookItem("Previews");
    ImGui::SameLine();
    ImGui::Checkbox("Typing Sounds", &typing_sounds_enabled);
    ImGui::SameLine();
    ImGui::Checkbox("Screen Effects", &effects_enabled);
    ImGui::SameLine();
    ImGui::Checkbox("Skip Boot Animation", &settings.skip_boot);
    // On the same line while it fits the window, otherwise on the next one.
    const char* const read_receipts = "Send read receipts";
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
                                               ImGui::CalcTextSize(read_receipts).x)
        ImGui::NewLine();
    bool receipts_on = settings.send_read_receipts;
    if (ImGui::Checkbox(read_receipts, &receipts_on)) press_read_receipts(receipts_on);
    TestHookItem(read_receipts);
    TestHookNote(receipts_on ? "read receipts on" : "read receipts off");
}

void DrawConversationList() {
    // With the logs unlocked the box below also holds the log search, so the list gives it room.
    ImGui::BeginChild("Sessions", ImVec2(140, has_log_key ? 230.0f : 300.0f), true);
    // Clicks are acted on after the list is drawn: selecting and deleting take the store's lock themselves.
    int selected = -1;
    int deleted_index = -1;
    {
    MutexLock lock(chat_mutex);
    for (int i = 0; i < static_cast<int>(sessions.size()); ++i) {
        const std::string label = sessions[i].peer;
        ImGui::PushID(i);
        ImGui::PushStyleColor(ImGuiCol_Text, sessions[i].unread ? ImVec4(1.0f, 0.2f, 0.2f, 1.0f) : ImVec4(1, 1, 1, 1));
        const std::string shown = conversation_label(label, sessions[i].unread_count);
        if (ImGui::Selectable((shown + "###row").c_str(), i == active_session)) selected = i;
        TestHookItem(("conversation " + label).c_str());
        TestHookNote(("conversation " + shown).c_str());
        ImGui::PopStyleColor();
        bool deleted = false;
        if (ImGui::BeginPopupContextItem("conversation_menu")) {
            const bool blocked = user_is_blocked(label);
            if (ImGui::MenuItem(blocked ? "Unblock user" : "Block user", nullptr, false, !web_task_busy(block_task)))
                press_block(label, !blocked);
            if (ImGui::MenuItem("Export conversation")) open_export_dialog(label);
            TestHookItem("Export conversation");
            if (ImGui::MenuItem("Delete conversation")) {
                deleted_index = i;
                deleted = true;
            }
            ImGui::EndPopup();
        }
        ImGui::PopID();
        if (deleted) break;  // the rows after it move up; they are drawn again next frame
    }
    }
    ImGui::EndChild();
    if (selected >= 0) select_conversation(selected);
    if (deleted_index >= 0) delete_conversation(deleted_index);
}

// The log search: a field and a button while the logs are unlocked; the matches in a window of their own.
void DrawLogSearchBox() {
    if (!has_log_key) return;
    ImGui::SetNextItemWidth(110);
    // A click into the field selects the last query, so what is typed next is a new search rather than
    // letters dropped into the middle of the old one.
    const bool enter = ImGui::InputText("##logsearch", log_search_query, LOG_SEARCH_FIELD_SIZE,
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    TestHookItem("logsearch", true);
    if (ImGui::Button("Search logs") || enter) press_log_search();
    TestHookItem("Search logs");
}

// Whether `window` is drawn over `other` (the display order runs from back to front).
bool WindowInFrontOf(const ImGuiWindow* window, const ImGuiWindow* other) {
    const ImVector<ImGuiWindow*>& order = GImGui->Windows;
    int window_at = -1, other_at = -1;
    for (int i = 0; i < order.Size; ++i) {
        if (order[i] == window) window_at = i;
        if (order[i] == other) other_at = i;
    }
    return window_at > other_at;
}

void DrawLogSearchResults() {
    if (!log_search.shown) return;
    ImGui::SetNextWindowPos(ImVec2(200, 60), ImGuiCond_Appearing);
    ImGui::SetNextWindowSize(ImVec2(740, 300), ImGuiCond_Appearing);
    bool open = true;
    if (!ImGui::Begin("Log search", &open)) {
        ImGui::End();
        if (!open) close_log_search();
        return;
    }
    const LogSearchResult& r = log_search.result;
    if (log_search.running) ImGui::Text("Searching for \"%s\"...", log_search.query.c_str());
    else {
        const std::string header = log_search_header(r.total, r.matches.size(), log_search.query);
        ImGui::TextUnformatted(header.c_str());
        TestHookNote(("search header " + header).c_str());
    }
    TestHookNote(("search for " + log_search.query + ": " + std::to_string(r.total) + " matches").c_str());
    if (WindowInFrontOf(ImGui::GetCurrentWindow(), ImGui::FindWindowByName("Chat"))) TestHookNote("search list in front");
    for (const std::string& peer : r.failed)
        ImGui::TextColored(ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "The log of %s could not be read with this password.",
                           peer.c_str());
    for (int i = 0; !log_search.running && i < static_cast<int>(r.matches.size()); ++i) {
        ImGui::PushID(i);
        const std::string label = log_match_label(r.matches[static_cast<size_t>(i)]);
        if (ImGui::Selectable(label.c_str())) open_log_match(i);
        TestHookItem(("match " + std::to_string(i)).c_str());
        ImGui::PopID();
    }
    ImGui::End();
    if (!open) close_log_search();
}

void DrawChatWithBox() {
    ImGui::BeginChild("ConnectBox", ImVec2(140, has_log_key ? 190.0f : 120.0f), true);
    ImGui::Text("Chat With:");
    ImGui::InputText("##newpeer", new_peer, NEW_PEER_SIZE);
    TestHookItem("newpeer", true);
    if (ImGui::Button("Add")) press_chat_with_add();
    TestHookItem("Add");
    DrawLogSearchBox();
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

// The row of `rows` before which the unread marker goes in the shown conversation, or -1 for none.
int UnreadMarkerRow(const ChatSession& session, const std::vector<ChatRow>& rows) REQUIRES(chat_mutex) {
    if (unread_marker.peer != session.peer || unread_marker.line < session.dropped_lines) return -1;
    const uint64_t line = unread_marker.line - session.dropped_lines;
    for (size_t r = 0; r < rows.size(); ++r)
        if (rows[r].message == line) return static_cast<int>(r);
    return -1;
}

// "-------- new --------" across the view, in the colour of a notice.
void DrawUnreadMarkerRow() {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const char* const label = "new";
    const ImVec2 size = ImGui::CalcTextSize(label);
    const float y = at.y + ImGui::GetTextLineHeight() * 0.5f;
    const float left = at.x + (width - size.x) * 0.5f - 8.0f;
    const float right = at.x + (width + size.x) * 0.5f + 8.0f;
    const ImU32 colour = ImGui::GetColorU32(ImVec4(1.0f, 0.85f, 0.3f, 1.0f));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddLine(ImVec2(at.x, y), ImVec2(left, y), colour);
    draw->AddLine(ImVec2(right, y), ImVec2(at.x + width, y), colour);
    ImGui::SetCursorScreenPos(ImVec2(at.x + (width - size.x) * 0.5f, at.y));
    ImGui::TextColored(ImVec4(1.0f, 0.85f, 0.3f, 1.0f), "%s", label);
    TestHookNote("unread marker");
}

// [SECTION] The message menu (Reply, React, Edit, Delete) and the rows around a message

MessageMenu message_menu;  // the line whose menu is open (main thread)
MessageMenu edit_draft;    // the own message being edited in the input box (no message: none)
std::string action_note;   // what the last action came to, for the test hooks

void DrawExtraRow(const std::string& peer, const ChatRow& row, int shown) {
    if (row.start >= row_index.extras.size()) {
        ImGui::TextUnformatted("");
        return;
    }
    const RowIndex::Extra& extra = row_index.extras[row.start];
    if (row.extra == CHAT_ROW_REACTIONS) {
        ImGui::TextColored(ImVec4(1.0f, 0.85f, 0.3f, 1.0f), "%s", extra.text.c_str());
        TestHookNote(("reactions " + extra.text).c_str());
        return;
    }
    // A quote: dimmer than the lines, and a click brings the quoted line into sight.
    ImGui::PushID(shown);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.55f, 0.8f, 0.55f, 1.0f));
    if (ImGui::Selectable(extra.text.c_str())) press_quote(peer, extra.quoted_id);
    ImGui::PopStyleColor();
    ImGui::PopID();
    TestHookNote(("quote " + extra.text).c_str());
}

void NoteAction(const char* what, ActionSend outcome) {
    static const char* const words[] = {"sent", "not-understood", "refused", "unavailable"};
    action_note = std::string(what) + " " + words[static_cast<int>(outcome)];
}

void DrawMessageMenu() {
    if (ImGui::BeginPopup("message_menu")) {
        const bool has_id = message_menu.message.has_value() && !message_menu.message->deleted;
        if (!message_menu.reason.empty()) ImGui::TextDisabled("%s", message_menu.reason.c_str());
        if (ImGui::MenuItem("Reply", nullptr, false, has_id)) press_reply(message_menu);
        TestHookItem("Reply");
        const bool react_open = ImGui::BeginMenu("React", has_id);
        TestHookItem("React");
        if (react_open) {
            for (size_t i = 0; i < QUICK_REACTIONS.size(); ++i) {
                if (ImGui::MenuItem(QUICK_REACTIONS[i].c_str())) NoteAction("react", press_react(message_menu, QUICK_REACTIONS[i]));
                TestHookItem(("react " + std::to_string(i + 1)).c_str());
            }
            ImGui::EndMenu();
        }
        // Edit takes the text into the input box, where Enter saves it.
        if (ImGui::MenuItem("Edit", nullptr, false, message_menu.can_change)) {
            edit_draft = message_menu;
            std::snprintf(chat_input, CHAT_INPUT_SIZE, "%s", message_menu.message->body.c_str());
            cancel_reply();
            focus_next_frame = true;
        }
        TestHookItem("Edit");
        if (ImGui::MenuItem("Delete for everyone", nullptr, false, message_menu.can_change))
            NoteAction("delete", press_delete(message_menu));
        TestHookItem("Delete for everyone");
        ImGui::EndPopup();
    }
    if (!action_note.empty()) TestHookNote(("action " + action_note).c_str());
}

bool EditingShownConversation(const std::string& peer) {
    return edit_draft.message.has_value() && same_user_name(edit_draft.peer, peer);
}

// Enter or Send while an own message is being edited: the input box's text replaces it. False when no edit
// is under way in the shown conversation (the text is sent as usual).
bool SaveEditFromInput() {
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        peer = active_chat_peer;
    }
    if (!EditingShownConversation(peer)) return false;
    if (chat_input[0] != '\0') NoteAction("edit", press_edit(edit_draft, chat_input));
    chat_input[0] = '\0';
    edit_draft = MessageMenu{};
    return true;
}

// The reply being written (or the message being edited), above the input box, with a way out of it.
void DrawReplyDraft() {
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        peer = active_chat_peer;
    }
    if (EditingShownConversation(peer)) {
        ImGui::TextColored(ImVec4(0.55f, 0.8f, 0.55f, 1.0f), "Editing your message: Enter saves it.");
        ImGui::SameLine();
        if (ImGui::SmallButton("Cancel edit")) {
            edit_draft = MessageMenu{};
            chat_input[0] = '\0';
        }
        TestHookItem("Cancel edit");
        return;
    }
    if (reply_draft.id.empty() || !same_user_name(reply_draft.peer, peer)) return;
    ImGui::TextColored(ImVec4(0.55f, 0.8f, 0.55f, 1.0f), "Replying to:%s", reply_draft.quote.c_str());
    ImGui::SameLine();
    if (ImGui::SmallButton("Cancel reply")) cancel_reply();
    TestHookItem("Cancel reply");
}

void DrawMessageView() {
    ImGui::BeginChild("ChatWindow", ImVec2(0, ImGui::GetContentRegionAvail().y - chat_bottom_height), true,
                      ImGuiWindowFlags_AlwaysVerticalScrollbar);
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 5.0f;
    MutexLock lock(chat_mutex);
    if (sessions.empty() || active_session < 0 || active_session >= static_cast<int>(sessions.size())) {
        ImGui::TextColored(ImVec4(1, 1, 0, 1), "No active conversation.");
        ImGui::EndChild();
        return;
    }
    ChatSession& session = sessions[active_session];
    const float wrap_width = ImGui::GetContentRegionAvail().x;
    size_t rows_removed = 0;
    const std::vector<ChatRow>& rows = UpdateRowIndex(session, wrap_width, rows_removed);
    TestHookNote(("view " + std::to_string(rows.size()) + " rows of " + std::to_string(session.messages.size()) +
                  " lines").c_str());
    // Lines let go at the top move what is read further up the view: scroll with them so it stays put.
    const float row_height = ImGui::GetTextLineHeightWithSpacing();
    if (rows_removed > 0 && !at_bottom)
        ImGui::SetScrollY(std::max(0.0f, ImGui::GetScrollY() - static_cast<float>(rows_removed) * row_height));
    // Once older lines were let go, the first row says where they are.
    const int notice_rows = session.dropped_lines > 0 ? 1 : 0;
    const float now = static_cast<float>(ImGui::GetTime());
    bool scrolled_to_match = false;
    if (!log_scroll_request.peer.empty() && log_scroll_request.peer == session.peer) {
        // The matched line's first row comes into sight, once (the last line equal to it, as replayed).
        for (size_t i = session.messages.size(); i-- > 0;) {
            if (session.messages[i] != log_scroll_request.line) continue;
            for (size_t r = 0; r < rows.size(); ++r)
                if (rows[r].message == i) {
                    ImGui::SetScrollY(static_cast<float>(r) * ImGui::GetTextLineHeightWithSpacing());
                    scrolled_to_match = true;
                    break;
                }
            break;
        }
        log_scroll_request = ScrollRequest{};
    }
    // The unread marker takes a row of its own before the first row of the line that was first unread.
    const int marker_row = UnreadMarkerRow(session, rows);
    if (marker_row >= 0 && unread_marker.scroll_pending && !scrolled_to_match) {
        ImGui::SetScrollY(static_cast<float>(notice_rows + marker_row) * row_height);
        scrolled_to_match = true;
    }
    if (marker_row >= 0 || unread_marker.peer == session.peer) unread_marker.scroll_pending = false;
    if (marker_row >= 0)
        TestHookNote(("unread marker before " + session.messages[rows[static_cast<size_t>(marker_row)].message]).c_str());
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()) + notice_rows + (marker_row >= 0 ? 1 : 0));
    std::string text;
    while (clipper.Step()) {
        for (int shown = clipper.DisplayStart; shown < clipper.DisplayEnd; ++shown) {
            if (marker_row >= 0 && shown - notice_rows == marker_row) {
                DrawUnreadMarkerRow();
                continue;
            }
            if (shown < notice_rows) {
                // With a log to read them from, the notice opens the reader of the older lines.
                const bool logged = save_logs_enabled && has_log_key;
                ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 0, 1));
                if (ImGui::Selectable(OlderLinesNotice(session.dropped_lines, logged).c_str()) && logged)
                    OpenOlderLines(session);
                ImGui::PopStyleColor();
                continue;
            }
            const int row_at = shown - notice_rows - (marker_row >= 0 && shown - notice_rows > marker_row ? 1 : 0);
            const ChatRow& row = rows[static_cast<size_t>(row_at)];
            if (row.extra != 0) {
                DrawExtraRow(session.peer, row, shown);
                continue;
            }
            // The index is checked against the lines above; this only keeps a fault from reading past them.
            if (row.message >= session.messages.size() ||
                size_t(row.start) + row.length > session.messages[row.message].size()) {
                ImGui::TextUnformatted("");
                continue;
            }
            text.assign(session.messages[row.message], row.start, row.length);
            // Accents typed as combining marks draw composed on their letter; right-to-left runs are put in
            // display order per row, after wrapping.
            text = display_form(text);
            if (has_right_to_left(text)) text = visual_order(text);
            const ImVec2 row_origin = ImGui::GetCursorScreenPos();
            DrawGlitchText(text, now, kLineGreen);
            TestHookItem(("row " + text).c_str());
            // A right-click anywhere on a line's rows opens its menu.
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Right) && ImGui::IsWindowHovered() &&
                ImGui::IsMouseHoveringRect(row_origin, ImVec2(row_origin.x + wrap_width, row_origin.y + row_height))) {
                message_menu = open_message_menu(session.peer, session.messages[row.message],
                                                 static_cast<int64_t>(std::time(nullptr)));
                ImGui::OpenPopup("message_menu");
            }
        }
    }
    clipper.End();
    DrawMessageMenu();
    DrawTypingIndicator(session, ImGui::GetIO().DeltaTime);
    if (at_bottom && !scrolled_to_match) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

// The shown peer's safety code and identity state, with "Mark as verified" while there is a key to confirm.
void DrawIdentityRow() {
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        peer = active_chat_peer;
    }
    if (peer.empty()) return;
    TestHookNote(("shown " + peer).c_str());
    const IdentityView view = identity_view(peer);
    if (!view.safety_code.empty()) ImGui::Text("Safety code: %s", view.safety_code.c_str());
    else ImGui::TextUnformatted("Safety code: (none yet)");
    const ImVec4 colour = view.warning ? ImVec4(1.0f, 0.25f, 0.25f, 1.0f)
                          : view.status == IdentityStatus::Verified ? kLineGreen
                                                                     : ImVec4(1.0f, 1.0f, 0.4f, 1.0f);
    ImGui::TextColored(colour, "%s", view.status_text.c_str());
    TestHookNote(("identity " + view.status_text).c_str());
    if (view.can_mark_verified) {
        ImGui::SameLine();
        if (ImGui::SmallButton("Mark as verified")) press_mark_verified();
        TestHookItem("Mark as verified");
    }
    ImGui::SameLine();
    const bool blocked = user_is_blocked(peer);
    ImGui::BeginDisabled(web_task_busy(block_task));
    if (ImGui::SmallButton(blocked ? "Unblock" : "Block")) press_block(peer, !blocked);
    ImGui::EndDisabled();
    TestHookItem(blocked ? "Unblock" : "Block");
}

// The shown peer's presence as the contact list last had it; the list keeps refreshing while it shows.
void DrawPeerPresence() {
    std::string peer;
    {
        MutexLock lock(chat_mutex);
        peer = active_chat_peer;
    }
    if (peer.empty()) return;
    want_peer_presence();
    const std::string status = peer_presence(contacts, peer);
    if (status.empty()) {
        ImGui::TextDisabled("%s: presence unknown (not in your contacts)", peer.c_str());
        TestHookNote(("presence " + peer + " unknown").c_str());
        return;
    }
    const std::string label = presence_label(status);
    const ImVec4 colour = label == "ONLINE" ? kLineGreen : label == "OFFLINE" ? ImVec4(1.0f, 0.3f, 0.3f, 1.0f)
                                                                              : ImVec4(0.6f, 0.6f, 0.6f, 1.0f);
    ImGui::TextColored(colour, "%s: %s", peer.c_str(), label.c_str());
    TestHookNote(("presence " + peer + " " + label).c_str());
}

// Enter in the input box sends; Shift+Enter puts a line break where the caret is. The box is always a
// multi-line one (switching widget kinds mid-edit would lose the caret and scramble the text); a plain
// Enter's line break is caught before it lands and turned into a send. Edits and the caret go to the emoji
// hooks.
int InputBoxCallback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag != ImGuiInputTextFlags_CallbackCharFilter) {
        InputBoxEmojiHooks(data);
        return 0;
    }
    if (data->EventChar != '\n' || ImGui::GetIO().KeyShift) return 0;
    *static_cast<bool*>(data->UserData) = true;
    return 1;
}

// The input's bytes in hexadecimal, for the test build's record: a key lost by a busy test machine shows
// there before the text is sent.
std::string InputBytesNote(const char* text) {
    static const char digits[] = "0123456789abcdef";
    std::string note = "input ";
    for (const char* c = text; *c; ++c) {
        note += digits[static_cast<unsigned char>(*c) >> 4];
        note += digits[static_cast<unsigned char>(*c) & 0xF];
    }
    return note;
}

// [SECTION] Right-to-left text in the input box
//
// The box edits the text in logical order (the order it is typed and sent in) and draws glyphs strictly left
// to right. While the text holds Hebrew or Arabic, the box's own glyphs are drawn transparent and each line
// is drawn again over them in reading order, with the caret where that order puts it. The compromise: a
// selection is still highlighted over the logical positions, and clicks place the caret by them too.

// Code points of `line` before byte `end`.
int CodePointsBefore(const std::string& line, size_t end) {
    int count = 0;
    for (size_t i = 0; i < end && i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++count;
    return count;
}

// Bytes of the first `columns` code points of `text`.
size_t BytesOfCodePoints(const std::string& text, int columns) {
    size_t i = 0;
    for (int seen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == columns) break;
    }
    return i;
}

// Draws the box's lines in reading order over the box just drawn, and its caret while it is being edited.
void DrawInputBoxInReadingOrder(ImGuiID box_id, const char* label) {
    ImGuiWindow* parent = ImGui::GetCurrentWindow();
    char child_name[256];
    std::snprintf(child_name, sizeof child_name, "%s/%s_%08X", parent->Name, label, box_id);
    const ImGuiWindow* child = ImGui::FindWindowByName(child_name);
    const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 scroll = child ? child->Scroll : ImVec2(0.0f, 0.0f);
    const float line_height = ImGui::GetTextLineHeight();
    const ImGuiInputTextState* state = ImGui::GetInputTextState(box_id);
    const int caret = state ? state->Stb.cursor : -1;  // in code points of the whole text
    const bool caret_on = state && (!ImGui::GetIO().ConfigInputTextCursorBlink || state->CursorAnim <= 0.0f ||
                                    std::fmod(state->CursorAnim, 1.20f) <= 0.80f);
    // Into the box's own window, which is drawn over the frame the parent drew for it.
    ImDrawList* draw = child ? child->DrawList : ImGui::GetWindowDrawList();
    draw->PushClipRect(box.Min, box.Max, true);
    const std::string text = chat_input;
    int line_start_cp = 0;
    size_t start = 0;
    for (int row = 0; start <= text.size(); ++row) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string logical = text.substr(start, end - start);
        const VisualLine line = visual_line(logical);
        const ImVec2 origin(box.Min.x + padding.x - scroll.x,
                            box.Min.y + padding.y - scroll.y + static_cast<float>(row) * line_height);
        draw->AddText(origin, ImGui::GetColorU32(ImGuiCol_Text), line.text.c_str());
        TestHookNote(("input shows " + line.text).c_str());
        const int line_cps = CodePointsBefore(logical, logical.size());
        if (caret_on && caret >= line_start_cp && caret <= line_start_cp + line_cps) {
            const int place = std::min(caret - line_start_cp, static_cast<int>(line.caret_column.size()) - 1);
            const size_t bytes = BytesOfCodePoints(line.text, line.caret_column[static_cast<size_t>(place)]);
            const float x = origin.x + ImGui::CalcTextSize(line.text.c_str(), line.text.c_str() + bytes).x;
            draw->AddLine(ImVec2(x, origin.y - 0.5f), ImVec2(x, origin.y + line_height - 1.5f),
                          ImGui::GetColorU32(ImGuiCol_Text));
        }
        line_start_cp += line_cps + 1;  // the line break is one code point of the edit buffer
        start = end + 1;
    }
    draw->PopClipRect();
}

void DrawInputBox() {
    const int lines = input_box_lines(chat_input);
    const ImVec2 size(-EmojiButtonWidth(), static_cast<float>(lines + 1) * (ImGui::GetTextLineHeight() + 2.0f));
    if (focus_next_frame) {
        ImGui::SetKeyboardFocusHere();
        focus_next_frame = false;
    }
    bool enter_in_box = false;
    const bool right_to_left = has_right_to_left(chat_input);
    if (right_to_left) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::InputTextMultiline("##InputBox", chat_input, CHAT_INPUT_SIZE, size,
                              ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_CallbackEdit |
                                  ImGuiInputTextFlags_CallbackAlways,
                              InputBoxCallback, &enter_in_box);
    if (right_to_left) {
        ImGui::PopStyleColor();
        DrawInputBoxInReadingOrder(ImGui::GetItemID(), "##InputBox");
    }
    TestHookItem("InputBox", true);
    TestHookNote(InputBytesNote(chat_input).c_str());
    const bool box_active = ImGui::IsItemActive();
    ImGui::SameLine();
    if (DrawEmojiPicker(chat_input, CHAT_INPUT_SIZE)) focus_next_frame = true;
    const int len = static_cast<int>(std::strlen(chat_input));
    if (len > 999) ImGui::Text("%d / 2048 characters", len);

    const TypingActions typing = track_typing(len, std::chrono::steady_clock::now());
    if (typing.click && typing_sounds_enabled && click_sound) Mix_PlayChannel(-1, click_sound, 0);
    if (typing.signal) send_typing_signal();

    // Enter sends from the box, and from anywhere else in the window that does not use Enter itself.
    const bool enter_elsewhere = !box_active && EnterPressed(true) && !ImGui::GetIO().KeyShift;
    if (!enter_in_box && !enter_elsewhere) return;
    const SendOutcome sent = SaveEditFromInput() ? SendOutcome::sent : press_enter(false, send_text_or_reply);
    if (box_active && sent != SendOutcome::nothing && sent != SendOutcome::blocked) {
        // An active box keeps its own copy of the text and would write it back: let go of it, and take
        // the focus again next frame with the emptied buffer.
        ImGui::ClearActiveID();
        focus_next_frame = true;
    }
}

void DrawSendAndDisconnect() {
    const bool send = ImGui::Button("Send");
    TestHookItem("Send");
    ImGui::SameLine();
    const bool disconnect = ImGui::Button("Disconnect");
    TestHookItem("Disconnect");
    ImGui::SameLine();
    const bool back = ImGui::Button("Back to lobby");
    TestHookItem("Back to lobby");
    ImGui::SameLine();
    const bool log_out = ImGui::Button("Log Out");
    TestHookItem("Log Out");
    if (send && !SaveEditFromInput()) press_send(send_text_or_reply);
    if (disconnect) press_disconnect();
    if (back) press_back_to_lobby();
    if (log_out) {
        press_disconnect();  // the peer is told this session ends, as with "Disconnect"
        press_log_out();
    }
}

}  // namespace

void DrawChatScreen() {
    TestHookBeginFrame("chat");
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
    // The chat fills the display behind everything: a click into it (the log search field) must not raise
    // it over the windows it opened (the log search's list, the older lines).
    ImGui::Begin("Chat", nullptr, ImGuiWindowFlags_NoBringToFrontOnFocus);
    TestHookWindow("Chat");
    DrawSwitchRow();
    ChatBottomLayout bottom;
    bottom.line_height = ImGui::GetTextLineHeight();
    bottom.frame_height = ImGui::GetFrameHeight();
    bottom.spacing = ImGui::GetStyle().ItemSpacing.y;
    bottom.input_lines = input_box_lines(chat_input);
    bottom.counter_shown = std::strlen(chat_input) > 999;
    bottom.transfer_shown = TransferProgressShown();
    chat_bottom_height = chat_bottom_reserve(bottom);
    ImGui::BeginChild("LeftColumn", ImVec2(180, ImGui::GetContentRegionAvail().y - chat_bottom_height), false);
    DrawConversationList();
    ImGui::Spacing();
    DrawChatWithBox();
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginGroup();
    DrawPeerPresence();
    DrawIdentityRow();
    DrawMessageView();
    ImGui::EndGroup();
    DrawTransferProgress();
    DrawIncomingFileOfferPopup();
    DrawOlderLinesReader();
    DrawLogSearchResults();
    DrawExportDialog();
    if (ImGui::Button("Save Settings")) press_save_settings();
    if (just_entered_chat) {
        ImGui::SetKeyboardFocusHere();
        just_entered_chat = false;
    }
    DrawReplyDraft();
    DrawInputBox();
    DrawSendAndDisconnect();
    DrawSendFileButton();
    ImGui::End();
    TestHookEndFrame();
}
