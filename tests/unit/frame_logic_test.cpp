// tests/unit/frame_logic_test.cpp — glitch timers, glitch sound, screen selection, the CRT overlay and
// frame pacing, without a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/frame_logic.h"
#include "app/web_task.h"
#include "app/shell.h"
#include "crt/styles.h"
#include "headless_imgui.h"
#include "storage/settings.h"

namespace {

// The frame loop's state as at start-up, with screen effects on and no glitch burst under way.
void start_fresh() {
    shell_state.reset();
    settings_state.reset();
    glitch_state.reset();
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
    start_fresh();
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
        start_fresh();
        if (c == 0) effects_enabled = false; else effects_suspended = true;
        advance_glitch_burst(100.0f);
        EXPECT_FALSE(glitchBurstActive);
        EXPECT_EQ(glitchBurstTimer, 0.0f);
    }
}

TEST(GlitchSound, PlaysOncePerBurstAfterItsInterval) {
    start_fresh();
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
    start_fresh();
    glitchBurstActive = true;
    glitchSoundCooldown = 100.0f;
    EXPECT_FALSE(glitch_sound_due(0.1f, false));
    effects_enabled = false;
    EXPECT_FALSE(glitch_sound_due(0.1f, true));
    EXPECT_NEAR(glitchSoundCooldown, 100.2f, 1e-3);  // the cooldown always runs
}

TEST(ScreenDispatch, FirstMatchingFlagWins) {
    // The chat screen follows an open conversation, not the relay link: a user on the lobby stays linked,
    // and a chat stays on screen while the link reconnects.
    struct Case { bool boot, sign_up, login, chat, linked; Screen expected; };
    const Case cases[] = {
        {true, true, true, true, true, Screen::Boot},      {false, true, true, true, true, Screen::SignUp},
        {false, false, true, true, true, Screen::Login},   {false, false, false, false, false, Screen::Lobby},
        {false, false, false, false, true, Screen::Lobby}, {false, false, false, true, true, Screen::Chat},
        {false, false, false, true, false, Screen::Chat},
    };
    for (const Case& c : cases) {
        start_fresh();
        show_crt_boot = c.boot; show_sign_up = c.sign_up; show_login = c.login;
        chat_open = c.chat; is_connected = c.linked;
        EXPECT_EQ(select_screen(), c.expected);
    }
}

TEST(CRTScreenOverlay, ScanLinesEveryTwentyPixelsWhileEffectsOn) {
    start_fresh();
    HeadlessImGui gui(980, 720);
    ImGui::GetStyle().AntiAliasedLines = false;
    gui.begin();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    DrawCRTStaticOverlay(list, 980, 720);
    for (float y : {0.0f, 20.0f, 700.0f}) EXPECT_EQ(count_lines_at_y(list, y), 1) << "y=" << y;
    EXPECT_EQ(count_lines_at_y(list, 10.0f), 0);
    int scan_lines = 0;
    for (float y = 0; y < 720; y += 20) scan_lines += count_lines_at_y(list, y);
    EXPECT_EQ(scan_lines, 36);
    gui.end();
}

TEST(CRTScreenOverlay, NothingWithEffectsOffButTintDuringBurst) {
    start_fresh();
    HeadlessImGui gui(980, 720);
    effects_enabled = false;
    gui.begin();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    int before = list->VtxBuffer.Size;
    OverlayState flickering;
    flickering.flicker = true;
    DrawCRTStaticOverlay(list, 980, 720);
    DrawCRTMovingOverlay(list, flickering, 980, 720);
    EXPECT_EQ(list->VtxBuffer.Size, before);

    glitchBurstActive = true;
    DrawCRTStaticOverlay(list, 980, 720);
    DrawCRTMovingOverlay(list, flickering, 980, 720);
    ASSERT_EQ(list->VtxBuffer.Size, before + 4);
    EXPECT_EQ(list->VtxBuffer[before].col, OVERLAY_BURST_COLOUR);
    EXPECT_EQ(list->VtxBuffer[before + 2].pos.x, 980.0f);
    EXPECT_EQ(list->VtxBuffer[before + 2].pos.y, 720.0f);
    gui.end();
}

TEST(CRTScreenOverlay, DrawsTheSteppedFlickerAndNoiseBar) {
    start_fresh();
    HeadlessImGui gui(980, 720);
    gui.begin();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    OverlayState overlay;
    overlay.flicker = true;
    overlay.noise_bar = true;
    overlay.noise_y = 300.0f;
    overlay.noise_height = 4.0f;
    const int before = list->VtxBuffer.Size;
    DrawCRTMovingOverlay(list, overlay, 980, 720);
    ASSERT_EQ(list->VtxBuffer.Size, before + 8);
    const ImDrawVert* flicker = &list->VtxBuffer[before];
    EXPECT_EQ(flicker[0].col, OVERLAY_FLICKER_COLOUR);
    EXPECT_EQ(flicker[2].pos.x, 980.0f);
    EXPECT_EQ(flicker[2].pos.y, 720.0f);
    const ImDrawVert* bar = &list->VtxBuffer[before + 4];
    EXPECT_EQ(bar[0].col, OVERLAY_NOISE_COLOUR);
    EXPECT_EQ(bar[0].pos.y, 300.0f);
    EXPECT_EQ(bar[2].pos.y, 304.0f);

    effects_suspended = true;  // minimised: the stepped layers pause with the rest
    const int suspended = list->VtxBuffer.Size;
    DrawCRTMovingOverlay(list, overlay, 980, 720);
    EXPECT_EQ(list->VtxBuffer.Size, suspended);
    gui.end();
}

// Over many steps the flicker and the noise bar keep the chances they had at one draw per frame, and
// only a minority of steps changes what is shown (that is what makes idle frames rare).
TEST(OverlaySteps, KeepTheirChancesAndChangeRarely) {
    std::srand(7);
    OverlayClock clock;
    const int steps = 60000;
    int flickers = 0, bars = 0, changes = 0;
    for (int i = 0; i < steps; ++i) {
        const double now = static_cast<double>(i) / OVERLAY_STEPS_PER_SECOND;
        if (step_overlay(clock, now, 720.0f)) ++changes;
        flickers += clock.shown.flicker;
        if (clock.shown.noise_bar) {
            ++bars;
            EXPECT_GE(clock.shown.noise_y, 0.0f);
            EXPECT_LT(clock.shown.noise_y, 720.0f);
            EXPECT_GE(clock.shown.noise_height, 2.0f);
            EXPECT_LE(clock.shown.noise_height, 5.0f);
        }
    }
    EXPECT_NEAR(flickers / double(steps), 0.05, 0.005);
    EXPECT_NEAR(bars / double(steps), 0.02, 0.003);
    // A change: the flicker turns on or off (2 x 0.05 x 0.95), or a bar appears or leaves (about 0.04).
    EXPECT_NEAR(changes / double(steps), 0.13, 0.015);
}

TEST(OverlaySteps, StepOnlyWhenDueAndResumeAfterAPause) {
    OverlayClock clock;
    const double period = 1.0 / OVERLAY_STEPS_PER_SECOND;
    step_overlay(clock, 10.0, 720.0f);
    EXPECT_NEAR(clock.next_step, 10.0 + period, 1e-9);
    EXPECT_NEAR(seconds_to_next_overlay_step(clock, 10.0), period, 1e-9);
    const OverlayState shown = clock.shown;
    EXPECT_FALSE(step_overlay(clock, 10.0 + period / 2, 720.0f));  // not due: nothing drawn, nothing changes
    EXPECT_TRUE(clock.shown == shown);
    step_overlay(clock, 10.0 + period * 1.5, 720.0f);  // a late wake keeps the rhythm
    EXPECT_NEAR(clock.next_step, 10.0 + 2 * period, 1e-9);
    step_overlay(clock, 20.0, 720.0f);  // after a long pause: one step, the rhythm restarts from now
    EXPECT_NEAR(clock.next_step, 20.0 + period, 1e-9);
    EXPECT_EQ(seconds_to_next_overlay_step(clock, 30.0), 0.0);
}

TEST(FramePacing, PaceFollowsWhatMovesByItself) {
    PacingInputs idle;
    EXPECT_EQ(choose_pace(idle), Pace::Idle);
    PacingInputs effects;
    effects.effects_on = true;
    EXPECT_EQ(choose_pace(effects), Pace::OverlaySteps);
    bool PacingInputs::*movers[] = {&PacingInputs::burst_active, &PacingInputs::game_active,
                                    &PacingInputs::recent_input};
    for (auto mover : movers) {
        PacingInputs in = effects;
        in.*mover = true;
        EXPECT_EQ(choose_pace(in), Pace::Continuous);
        in.minimised = true;
        EXPECT_EQ(choose_pace(in), Pace::Idle);
    }
    // The boot draws no overlay and schedules its own steps: it waits like an idle screen.
    PacingInputs boot = effects;
    boot.boot_showing = true;
    EXPECT_EQ(choose_pace(boot), Pace::Idle);
}

// What blinks or turns by itself is drawn when it changes, not every frame: the text cursor's blink
// (shown 0.8 s of every 1.2 s, and at once after a key) and a web request's busy marker (8 turns a second).
TEST(FramePacing, CursorBlinkAndBusyMarkerSayWhenTheyChange) {
    struct Case { float anim; double expected; };
    const Case blinks[] = {
        {-0.3f, 1.1},   // just typed: shown until the clock reaches 0.8
        {0.0f, 0.8},
        {0.5f, 0.3},    // shown, hides at 0.8
        {0.9f, 0.3},    // hidden, shows again at 1.2
        {1.3f, 0.7},    // the second blink: shown, hides at 2.0
        {12.9f, 0.3},   // hidden, long after the last key
    };
    for (const Case& c : blinks) EXPECT_NEAR(seconds_to_cursor_blink(c.anim), c.expected, 1e-5) << c.anim;
    const double step = 1.0 / BUSY_SPINNER_STEPS_PER_SECOND;
    EXPECT_NEAR(seconds_to_spinner_turn(10.0), step, 1e-9);
    EXPECT_NEAR(seconds_to_spinner_turn(10.0 + step / 4), step * 3 / 4, 1e-9);
    // Waking when told always finds the marker turned.
    for (double now = 3.0; now < 4.0; now += 0.0137) {
        const double wake = now + seconds_to_spinner_turn(now);
        EXPECT_NE(busy_spinner(now), busy_spinner(wake + 1e-6)) << now;
    }
}

TEST(FramePacing, WaitBudget) {
    struct Case { Pace pace; double to_step, since_present; int expected_ms; double to_scheduled = NO_SCHEDULED_CHANGE; };
    const Case cases[] = {
        {Pace::Idle, 0.0, 0.0, 84, 0.0834},           // a cursor blink or the boot's next step comes first
        {Pace::Idle, 0.0, 0.2, IDLE_WAKE_MS - 200, 0.1},
        {Pace::OverlaySteps, 0.010, 0.0, 5, 0.0045},
        {Pace::Idle, 0.0, 0.0, 0, -1.0},              // overdue
        {Pace::Continuous, 0.0, 0.0, 0, 0.5},
        {Pace::Continuous, 0.010, 0.0, 0},
        {Pace::Idle, 0.010, 0.0, IDLE_WAKE_MS},       // the overlay clock is no reason to wake
        {Pace::Idle, 0.0, 0.2, IDLE_WAKE_MS - 200},   // the idle wake counts from the last present
        {Pace::Idle, 0.0, 1.0, 0},
        {Pace::OverlaySteps, 0.0101, 0.0, 11},        // rounded up, never early
        {Pace::OverlaySteps, 0.0, 0.0, 0},
        {Pace::OverlaySteps, 0.020, 0.240, 10},       // the idle wake comes first
    };
    for (const Case& c : cases)
        EXPECT_EQ(wait_budget_ms(c.pace, c.to_step, c.since_present, c.to_scheduled), c.expected_ms)
            << static_cast<int>(c.pace) << " " << c.to_step << " " << c.since_present << " " << c.to_scheduled;
}

TEST(FramePacing, PresentOnlyWhatChanged) {
    struct Case { Pace pace, previous; bool minimised, events, overlay_changed; double since; bool present; bool scheduled_due = false; };
    const Case cases[] = {
        {Pace::Continuous, Pace::Continuous, false, false, false, 0.0, true},
        {Pace::OverlaySteps, Pace::OverlaySteps, false, false, false, 0.1, false},  // flicker as it was
        {Pace::OverlaySteps, Pace::OverlaySteps, false, false, true, 0.0, true},    // flicker on or off
        {Pace::Idle, Pace::Idle, false, false, true, 0.0, false},                   // effects off: no overlay
        {Pace::Idle, Pace::Idle, false, true, false, 0.0, true},                    // a key, a click, a wake-up
        {Pace::OverlaySteps, Pace::OverlaySteps, false, true, false, 0.0, true},
        {Pace::Idle, Pace::Idle, false, false, false, 0.1, false},
        {Pace::Idle, Pace::Idle, false, false, false, 0.25, true},                  // clocks and count-downs
        {Pace::OverlaySteps, Pace::OverlaySteps, false, false, false, 0.3, true},
        {Pace::OverlaySteps, Pace::Continuous, false, false, false, 0.0, true},     // a burst just ended
        {Pace::Idle, Pace::Continuous, false, false, false, 0.0, true},             // a game just ended
        {Pace::Continuous, Pace::Continuous, true, true, true, 1.0, false},         // minimised
        {Pace::Idle, Pace::Idle, false, false, false, 0.05, true, true},             // the cursor blinks
        {Pace::OverlaySteps, Pace::OverlaySteps, false, false, false, 0.05, true, true},
        {Pace::Idle, Pace::Idle, true, false, false, 0.05, false, true},             // minimised
    };
    for (const Case& c : cases) {
        PresentInputs in;
        in.pace = c.pace;
        in.previous_pace = c.previous;
        in.minimised = c.minimised;
        in.events_arrived = c.events;
        in.overlay_changed = c.overlay_changed;
        in.seconds_since_present = c.since;
        in.scheduled_change_due = c.scheduled_due;
        EXPECT_EQ(frame_needs_presenting(in), c.present)
            << static_cast<int>(c.pace) << "/" << static_cast<int>(c.previous) << " events " << c.events
            << " overlay " << c.overlay_changed << " since " << c.since;
    }
}
