// app/test_dump.cpp — test-build dumps of the widgets on screen and of the conversations and chat room,
// read by the end-to-end tests (see test_dump.h). Empty unless built with BRINDLE_TEST_HOOKS.
#include "app/test_dump.h"

#ifdef BRINDLE_TEST_HOOKS

#include <imgui.h>

#include <cstdio>
#include <mutex>
#include <functional>
#include <string>

#include "app/chatroom_logic.h"
#include "store/sessions.h"

namespace {

std::string frame_record;       // main thread; the record of the frame being drawn
std::string written_widgets;    // main thread; the last record written
size_t written_signature = ~size_t{0};  // main thread; the store's shape when last written

// Replaces the file in one step, so a reader never sees half of it.
void write_file(const char* name, const std::string& text) {
    const std::string temp = std::string(name) + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(temp.c_str(), name);
}

// Changes whenever a line is filed or changed (a mark on a sent line), a conversation comes or goes, or a
// poll brings another list. Only the test build pays for hashing every line each frame.
size_t store_signature() {
    size_t signature = 0;
    {
        MutexLock lock(chat_mutex);
        for (const ChatSession& s : sessions) {
            signature = signature * 31 + s.dropped_lines + s.messages.size() + 1;
            for (const std::string& line : s.messages) signature = signature * 31 + std::hash<std::string>{}(line);
        }
        signature = signature * 31 + sessions.size();
    }
    MutexLock lock(chatroom_mutex);
    signature = signature * 31 + chatroom_messages.size();
    for (char c : current_room) signature = signature * 31 + static_cast<unsigned char>(c);
    return signature;
}

std::string store_text() {
    std::string text;
    {
        MutexLock lock(chat_mutex);
        for (const ChatSession& s : sessions) {
            text += "conversation " + s.peer + "\n";
            for (const std::string& line : s.messages) text += "  " + line + "\n";
        }
    }
    MutexLock lock(chatroom_mutex);
    text += "chatroom " + current_room + "\n";
    for (const ChatMessage& m : chatroom_messages) text += "  " + m.username + ": " + m.message + "\n";
    return text;
}

}  // namespace

void TestHookBeginFrame(const char* screen) { frame_record = std::string("screen ") + screen + "\n"; }

void TestHookItem(const char* name, bool is_field) {
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const int x = static_cast<int>(is_field ? min.x + 12.0f : (min.x + max.x) * 0.5f);
    const int y = static_cast<int>((min.y + max.y) * 0.5f);
    frame_record += std::string("item ") + name + "|" + std::to_string(x) + " " + std::to_string(y) + "\n";
}

void TestHookWindow(const char* name) {
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    frame_record += std::string("display ") + std::to_string(static_cast<int>(display.x)) + " " +
                    std::to_string(static_cast<int>(display.y)) + "\n";
    frame_record += std::string("window ") + name + "|" + std::to_string(static_cast<int>(pos.x)) + " " +
                    std::to_string(static_cast<int>(pos.y)) + " " + std::to_string(static_cast<int>(size.x)) + " " +
                    std::to_string(static_cast<int>(size.y)) + "\n";
}

void TestHookRect(const char* name) {
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    frame_record += std::string("rect ") + name + "|" + std::to_string(static_cast<int>(min.x)) + " " +
                    std::to_string(static_cast<int>(min.y)) + " " + std::to_string(static_cast<int>(max.x)) + " " +
                    std::to_string(static_cast<int>(max.y)) + "\n";
}

void TestHookNote(const char* text) { frame_record += std::string("note ") + text + "\n"; }

void TestHookEndFrame() {
    {
        // The notification overlay is drawn after the screen: its line goes with the screen's record.
        MutexLock lock(queue_mutex);
        if (notification_timer > 0.0f) frame_record += "note notification " + system_notification + "\n";
    }
    if (frame_record != written_widgets) {
        write_file("test_widgets.txt", frame_record);
        written_widgets = frame_record;
    }
    const size_t signature = store_signature();
    if (signature != written_signature) {
        write_file("test_conversations.txt", store_text());
        written_signature = signature;
    }
}

#else

void TestHookBeginFrame(const char*) {}
void TestHookItem(const char*, bool) {}
void TestHookWindow(const char*) {}
void TestHookRect(const char*) {}
void TestHookNote(const char*) {}
void TestHookEndFrame() {}

#endif
