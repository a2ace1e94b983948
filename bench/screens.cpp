// bench/screens.cpp — frame time of the chat screen as the shown conversation grows (1,000 / 10,000 /
// 100,000 lines) and of the chat-room screen with 100 messages, in a GUI context without a window.
// Prints microseconds per frame; the chat figures should stay flat, since only the rows in sight are drawn.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <mutex>
#include <string>

#include "app/chatroom_logic.h"
#include "app/screens.h"
#include "app/shell.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "tests/unit/headless_imgui.h"

namespace {

struct HeadlessGui {
    HeadlessGui() {
        StartHeadlessImGui();
    }
    ~HeadlessGui() { ImGui::DestroyContext(); }
};

void FillConversation(int lines) {
    MutexLock lock(chat_mutex);
    sessions.clear();
    ChatSession s;
    s.peer = "bob";
    s.messages.reserve(lines);
    for (int i = 0; i < lines; ++i)
        s.messages.push_back("[12:00:00] [bob]: message number " + std::to_string(i) + " of a long conversation");
    sessions.push_back(std::move(s));
    active_session = 0;
    active_chat_peer = "bob";
}

void BM_ChatScreenFrame(benchmark::State& state) {
    HeadlessGui gui;
    std::snprintf(username, USERNAME_SIZE, "alice");
    effects_enabled = false;
    FillConversation(static_cast<int>(state.range(0)));
    for (int warm = 0; warm < 3; ++warm) {  // the first frames lay the window out and index the rows
        ImGui::NewFrame();
        DrawChatScreen();
        ImGui::Render();
    }
    for (auto _ : state) {
        ImGui::NewFrame();
        DrawChatScreen();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
    state.counters["lines"] = static_cast<double>(state.range(0));
    FillConversation(0);
}
BENCHMARK(BM_ChatScreenFrame)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ChatroomScreenFrame(benchmark::State& state) {
    HeadlessGui gui;
    {
        MutexLock lock(chatroom_mutex);
        chatroom_messages.clear();
        for (int i = 0; i < state.range(0); ++i)
            chatroom_messages.push_back({"user" + std::to_string(i % 7), "a chat-room message that is long enough "
                                         "to wrap at least once in the window, number " + std::to_string(i),
                                         "2025-03-01 14:05"});
    }
    show_chatroom_screen = true;
    for (auto _ : state) {
        ImGui::NewFrame();
        DrawChatroomScreen();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
    state.counters["messages"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ChatroomScreenFrame)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
