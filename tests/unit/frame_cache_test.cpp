// tests/unit/frame_cache_test.cpp — a screen frame is repainted only when its draw data changed, and not
// presented at all when the window already shows it.
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/frame_cache.h"
#include "headless_imgui.h"

namespace {

// One GUI frame with a window holding `text`; returns the digest of its draw data.
std::uint64_t frame_digest(const char* text, float x = 50.0f) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(x, 50.0f));
    ImGui::Begin("Connect", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted(text);
    ImGui::End();
    ImGui::Render();
    return draw_data_digest(ImGui::GetDrawData());
}

}  // namespace

TEST(FrameDigest, EqualFramesMatchAndAnyVisibleChangeDiffers) {
    HeadlessImGui gui;
    frame_digest("hello");  // the first frames lay the window out
    frame_digest("hello");
    const std::uint64_t hello = frame_digest("hello");
    EXPECT_EQ(frame_digest("hello"), hello);
    EXPECT_NE(frame_digest("hellp"), hello);       // one glyph
    EXPECT_NE(frame_digest("hello", 51.0f), hello);  // one pixel to the right
    EXPECT_EQ(frame_digest("hello"), hello);

    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    const std::uint64_t empty = draw_list_digest(&list);
    list.AddRectFilled(ImVec2(0, 0), ImVec2(980, 720), 0x0F00FF00);
    const std::uint64_t flicker = draw_list_digest(&list);
    EXPECT_NE(flicker, empty);
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.AddRectFilled(ImVec2(0, 0), ImVec2(980, 720), 0x1E00FF00);  // same shape, other colour
    EXPECT_NE(draw_list_digest(&list), flicker);
}

TEST(FramePlan, RepaintsOnlyWhatChanged) {
    struct Step { std::uint64_t gui, overlay; bool forget; FrameWork expected; const char* why; };
    const Step steps[] = {
        {1, 10, false, FrameWork::Full, "nothing painted yet"},
        {1, 10, false, FrameWork::Nothing, "the window shows this already"},
        {1, 11, false, FrameWork::Overlay, "the flicker came on"},
        {1, 10, false, FrameWork::Overlay, "and went off"},
        {2, 10, false, FrameWork::Full, "a key was typed"},
        {2, 10, true, FrameWork::Overlay, "a game or the boot screen was shown in between, or the window uncovered"},
        {2, 10, false, FrameWork::Nothing, "idle"},
    };
    FrameCacheState state;
    for (const Step& s : steps) {
        if (s.forget) state.on_screen = false;
        EXPECT_EQ(plan_frame(state, s.gui, s.overlay), s.expected) << s.why;
    }
}
