// tests/unit/chat_rows_test.cpp — the chat view's rows: wrapping at word boundaries and line breaks, never
// inside a UTF-8 character; and the chat screen drawing a conversation that was deleted and came back
// with other contents (it used to read past the end of a line and end the program).
#include "app/chat_rows.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "app/screens.h"
#include "headless_imgui.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"

namespace {

// The rows' texts, cut out of the line.
std::vector<std::string> row_texts(const std::string& line, float width) {
    std::vector<ChatRow> rows;
    AppendWrappedRows(4, line, ImGui::GetFont(), ImGui::GetFontSize(), width, rows);
    std::vector<std::string> texts;
    for (const ChatRow& r : rows) {
        EXPECT_EQ(r.message, 4u);
        EXPECT_LE(r.start + r.length, line.size());
        texts.push_back(line.substr(r.start, r.length));
    }
    return texts;
}

using Rows = std::vector<std::string>;

TEST(ChatRows, WrapsAtWordsLineBreaksAndWholeCharacters) {
    HeadlessImGui gui;
    gui.begin();
    const float ch = ImGui::CalcTextSize("x").x;  // the default font is monospaced
    struct Case {
        const char* what;
        std::string line;
        float columns;
        Rows rows;
    } cases[] = {
        {"fits", "[12:00] [bob]: hi", 40, {"[12:00] [bob]: hi"}},
        {"empty line is one row", "", 40, {""}},
        {"line breaks", "one\ntwo\n\nfour", 40, {"one", "two", "", "four"}},
        {"wraps between words, drops the blank", "alpha beta gamma delta", 11, {"alpha beta", "gamma delta"}},
        {"a word wider than the row is cut", "abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
        {"wrapping inside a line break piece", "aa bb cc\ndd", 5, {"aa bb", "cc", "dd"}},
        {"two-byte letters stay whole", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2,
         {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
        {"no width: only line breaks", "a b c\nd", 0, {"a b c", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(row_texts(c.line, c.columns > 0 ? c.columns * ch + 0.5f : 0.0f), c.rows);
    }
    gui.end();
}

// Lines let go at the front of a conversation take their rows with them; the other rows keep their place
// in their lines and are renumbered to the lines that are left.
TEST(ChatRows, RowsOfDroppedLinesGoAndTheRestAreRenumbered) {
    std::vector<ChatRow> rows = {{0, 0, 5}, {0, 6, 4}, {1, 0, 3}, {2, 0, 7}, {2, 8, 2}, {3, 0, 1}};
    EXPECT_EQ(DropLeadingLineRows(2, rows), 3u);
    const std::vector<ChatRow> expected = {{0, 0, 7}, {0, 8, 2}, {1, 0, 1}};
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].message, expected[i].message) << i;
        EXPECT_EQ(rows[i].start, expected[i].start) << i;
        EXPECT_EQ(rows[i].length, expected[i].length) << i;
    }
    EXPECT_EQ(DropLeadingLineRows(5, rows), 3u);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(OlderLinesNotice(1, false),
              "-- 1 older line of this conversation was let go to save memory (chat logging keeps them) --");
    EXPECT_EQ(OlderLinesNotice(126, true), "-- 126 older lines of this conversation are kept in its chat log, not in memory: click to read them --");
}

// A conversation flooded while it is shown: the view follows the lines let go at the top, frame after frame,
// without reading past the lines that are left.
TEST(ChatScreenView, AConversationLettingGoOfLinesIsDrawnFromWhatIsLeft) {
    HeadlessImGui gui;
    chat_store.reset();
    notification_state.reset();
    for (int round = 0; round < 6; ++round) {
        for (std::size_t i = 0; i < MAX_KEPT_LINES / 3; ++i)
            add_message_to_session("bob", "[10:00:00] [bob]: line " + std::to_string(round) + "." + std::to_string(i) +
                                              (i % 7 == 0 ? "\nwith a second row" : ""));
        gui.begin();
        EXPECT_NO_THROW(DrawChatScreen());
        gui.end();
    }
    {
        MutexLock lock(chat_mutex);
        EXPECT_GT(sessions[0].dropped_lines, 0u);
    }
    chat_store.reset();
    notification_state.reset();
}

// With chat logging on, clicking the notice above the kept lines opens the reader of the older lines.
TEST(ChatScreenView, TheOlderLinesNoticeOpensTheLogReader) {
    HeadlessImGui gui;
    chat_store.reset();
    notification_state.reset();
    for (std::size_t i = 0; i < MAX_KEPT_LINES + 1; ++i) add_message_to_session("bob", "[10:00:00] [bob]: " + std::to_string(i));
    const bool saved_logs = save_logs_enabled;
    save_logs_enabled = true;
    has_log_key = true;  // no key bytes: the reader opens and finds the log unreadable, which is enough here
    const auto reader_shown = [] {
        for (ImGuiWindow* window : GImGui->Windows)
            if (std::string(window->Name).find("###OlderLines") != std::string::npos && window->Active) return true;
        return false;
    };
    ImVec2 notice;
    for (int frame = 0; frame < 6; ++frame) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = notice;
        io.MouseDown[0] = frame == 3;  // pressed on one frame, released on the next: a click
        gui.begin();
        DrawChatScreen();
        gui.end();
        for (ImGuiWindow* window : GImGui->Windows)
            if (std::string(window->Name).find("/ChatWindow") != std::string::npos) {
                if (frame == 0) ImGui::SetScrollY(window, 0.0f);  // the user scrolls up to the oldest kept line
                notice = ImVec2(window->Pos.x + 40.0f, window->Pos.y + window->WindowPadding.y + 4.0f);
            }
        EXPECT_EQ(reader_shown(), frame >= 4) << frame;
    }
    has_log_key = false;
    save_logs_enabled = saved_logs;
    chat_store.reset();
    notification_state.reset();
}

// Regression: a conversation deleted and brought back by a log replay, with the same first line and other
// contents, made the view cut rows out of lines that were now shorter (std::out_of_range out of the frame).
TEST(ChatScreenView, AReplacedConversationIsReindexedNotReadPastItsLines) {
    HeadlessImGui gui;
    chat_store.reset();
    notification_state.reset();
    auto show = [](const std::vector<std::string>& lines) {
        MutexLock lock(chat_mutex);
        sessions.clear();
        ChatSession s;
        s.peer = "bob";
        s.messages = lines;
        sessions.push_back(s);
        active_session = 0;
        active_chat_peer = "bob";
    };
    const std::string first = "[10:00:00] [bob]: hello";
    // Lines with line breaks: their later rows start deep inside the line.
    show({first, "[10:00:01] [bob]: a rather long second line\nof the first conversation\nin three rows",
          "[10:00:02] [bob]: and a third one,\nlong as well, to have rows to cut"});
    for (int frame = 0; frame < 2; ++frame) {
        gui.begin();
        DrawChatScreen();
        gui.end();
    }
    show({first, "[10:05:00] [bob]: short", "[10:05:01] [bob]: tiny", "[10:05:02] [bob]: x"});
    for (int frame = 0; frame < 2; ++frame) {
        gui.begin();
        EXPECT_NO_THROW(DrawChatScreen());
        gui.end();
    }
    chat_store.reset();
    notification_state.reset();
}

}  // namespace
