// tests/unit/frame_logic_test.cpp — glitch timers, glitch sound, screen selection, the CRT overlay and
// frame pacing, without a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/frame_logic.h"
#include "app/shell.h"
#include "headless_imgui.h"
#include "storage/settings.h"

namespace {

void reset_shell() {
    effects_enabled = true;
    effects_suspended = false;
    glitchBurstActive = false;
    glitchBurstTimer = 0.0f;
    glitchBurstInterval = 10.0f;
    glitchSoundCooldown = 0.0f;
    glitchSoundInterval = 30.0f;
    glitchSoundPlayed = false;
    show_crt_boot = show_sign_up = show_login = false;
    is_connected = false;
}

int count_lines_at_y(const ImDrawList* list, float y) {
    // Without anti-aliasing a thick line is one quad: four vertices around its centre line.
    int hits = 0;
    for (int i = 0; i + 3 < list->VtxBuffer.Size; i += 4) {
        const ImDrawVert* v = &list->VtxBuffer[i];
        float top = std::min(v[0].pos.y, v[2].pos.y), bottom = std::max(v[0].pos.y, v[2].pos.y);
        if (v[0].col == OVERLAY_SCANLINE_COLOUR && top < y && bottom > y) ++hits;
    }
    return hits;
}

}  // namespace

TEST(GlitchBurst, StartsAfterIntervalAndEndsAfterHalfASecond) {
    reset_shell();
    advance_glitch_burst(9.9f);
    EXPECT_FALSE(glitchBurstActive);
    advance_glitch_burst(0.1f);
    EXPECT_TRUE(glitchBurstActive);
    EXPECT_EQ(glitchBurstTimer, 0.0f);
    advance_glitch_burst(0.49f);
    EXPECT_TRUE(glitchBurstActive);
    advance_glitch_burst(0.01f);
    EXPECT_FALSE(glitchBurstActive);
    EXPECT_GE(glitchBurstInterval, 10.0f);
    EXPECT_LE(glitchBurstInterval, 14.0f);
}

TEST(GlitchBurst, FrozenWhileEffectsOffOrMinimised) {
    for (int c = 0; c < 2; ++c) {
        reset_shell();
        if (c == 0) effects_enabled = false; else effects_suspended = true;
        advance_glitch_burst(100.0f);
        EXPECT_FALSE(glitchBurstActive);
        EXPECT_EQ(glitchBurstTimer, 0.0f);
    }
}

TEST(GlitchSound, PlaysOncePerBurstAfterItsInterval) {
    reset_shell();
    glitchBurstActive = true;
    EXPECT_FALSE(glitch_sound_due(29.0f, true));   // cooldown not reached
    EXPECT_TRUE(glitch_sound_due(1.0f, true));     // 30 s since the last one
    EXPECT_EQ(glitchSoundCooldown, 0.0f);
    glitchSoundCooldown = 100.0f;
    EXPECT_FALSE(glitch_sound_due(0.1f, true));    // already played in this burst
    glitchBurstActive = false;
    EXPECT_FALSE(glitch_sound_due(0.1f, true));    // burst over: the mark clears
    EXPECT_FALSE(glitchSoundPlayed);
}

TEST(GlitchSound, SilentOnSignInScreensAndWithEffectsOff) {
    reset_shell();
    glitchBurstActive = true;
    glitchSoundCooldown = 100.0f;
    EXPECT_FALSE(glitch_sound_due(0.1f, false));
    effects_enabled = false;
    EXPECT_FALSE(glitch_sound_due(0.1f, true));
    EXPECT_NEAR(glitchSoundCooldown, 100.2f, 1e-3);  // the cooldown always runs
}

TEST(ScreenDispatch, FirstMatchingFlagWins) {
    struct Case { bool boot, sign_up, login, connected; Screen expected; };
    const Case cases[] = {
        {true, true, true, true, Screen::Boot},     {false, true, true, true, Screen::SignUp},
        {false, false, true, true, Screen::Login},  {false, false, false, false, Screen::Lobby},
        {false, false, false, true, Screen::Chat},
    };
    for (const Case& c : cases) {
        reset_shell();
        show_crt_boot = c.boot; show_sign_up = c.sign_up; show_login = c.login; is_connected = c.connected;
        EXPECT_EQ(select_screen(), c.expected);
    }
}

TEST(CRTScreenOverlay, ScanLinesEveryTwentyPixelsWhileEffectsOn) {
    reset_shell();
    HeadlessImGui gui(980, 720);
    ImGui::GetStyle().AntiAliasedLines = false;
    gui.begin();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    DrawCRTScreenOverlay(list, 980, 720);
    for (float y : {0.0f, 20.0f, 700.0f}) EXPECT_EQ(count_lines_at_y(list, y), 1) << "y=" << y;
    EXPECT_EQ(count_lines_at_y(list, 10.0f), 0);
    int scan_lines = 0;
    for (float y = 0; y < 720; y += 20) scan_lines += count_lines_at_y(list, y);
    EXPECT_EQ(scan_lines, 36);
    gui.end();
}

TEST(CRTScreenOverlay, NothingWithEffectsOffButTintDuringBurst) {
    reset_shell();
    HeadlessImGui gui(980, 720);
    effects_enabled = false;
    gui.begin();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    int before = list->VtxBuffer.Size;
    DrawCRTScreenOverlay(list, 980, 720);
    EXPECT_EQ(list->VtxBuffer.Size, before);

    glitchBurstActive = true;
    DrawCRTScreenOverlay(list, 980, 720);
    ASSERT_EQ(list->VtxBuffer.Size, before + 4);
    EXPECT_EQ(list->VtxBuffer[before].col, OVERLAY_BURST_COLOUR);
    EXPECT_EQ(list->VtxBuffer[before + 2].pos.x, 980.0f);
    EXPECT_EQ(list->VtxBuffer[before + 2].pos.y, 720.0f);
    gui.end();
}

TEST(FramePacing, IdlesOnlyWhenNothingMoves) {
    PacingInputs idle;
    EXPECT_FALSE(frame_needs_animation(idle));
    bool PacingInputs::*movers[] = {&PacingInputs::effects_on, &PacingInputs::burst_active,
                                    &PacingInputs::game_active, &PacingInputs::boot_showing,
                                    &PacingInputs::notification_showing, &PacingInputs::peer_typing,
                                    &PacingInputs::recent_input};
    for (auto mover : movers) {
        PacingInputs in;
        in.*mover = true;
        EXPECT_TRUE(frame_needs_animation(in));
        in.minimised = true;
        EXPECT_FALSE(frame_needs_animation(in));
    }
}
