// app/frame_logic.cpp — decisions of the frame loop that need no window (see frame_logic.h).
#include "app/frame_logic.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/shell.h"
#include "storage/settings.h"

// While effects are off or suspended, the burst clock stands still, and so does whether a burst is
// active. The timer restarts at 0 on each switch, so any overshoot is dropped. rand() % 5 gives 0
// to 4, so the next gap is 10 to 14 s.
void advance_glitch_burst(float dt) {
    if (!effects_enabled || effects_suspended) return;
    glitchBurstTimer += dt;
    if (glitchBurstActive && glitchBurstTimer >= glitchBurstDuration) {
        glitchBurstActive = false;
        glitchBurstTimer = 0.0f;
        glitchBurstInterval = 10.0f + static_cast<float>(std::rand() % 5);
    } else if (!glitchBurstActive && glitchBurstTimer >= glitchBurstInterval) {
        glitchBurstActive = true;
        glitchBurstTimer = 0.0f;
    }
}

bool glitch_sound_due(float dt, bool on_screens) {
    // The cooldown grows even off screens or with effects off, so the sound may be due the moment
    // they return.
    glitchSoundCooldown += dt;
    if (!effects_enabled || !on_screens) return false;
    if (glitchBurstActive) {
        // At most one sound per burst: glitchSoundPlayed is cleared only on a call without a
        // burst. The next gap is 30 to 44 s.
        if (glitchSoundPlayed || glitchSoundCooldown < glitchSoundInterval) return false;
        glitchSoundPlayed = true;
        glitchSoundCooldown = 0.0f;
        glitchSoundInterval = 30.0f + static_cast<float>(std::rand() % 15);
        return true;
    }
    glitchSoundPlayed = false;
    return false;
}

// The checks run in priority order. The boot beats sign-up, which beats log-in, whatever the other
// flags say.
Screen select_screen() {
    if (show_crt_boot) return Screen::Boot;
    if (show_sign_up) return Screen::SignUp;
    if (show_login) return Screen::Login;
    if (!chat_open) return Screen::Lobby;
    return Screen::Chat;
}

bool step_overlay(OverlayClock& clock, double now, float height) {
    if (now < clock.next_step) return false;
    const double period = 1.0 / OVERLAY_STEPS_PER_SECOND;
    // Steps keep their own rhythm; after a long pause (a busy machine, a minimised window) the rhythm
    // restarts from now instead of racing through the missed steps.
    clock.next_step = (now - clock.next_step < period) ? clock.next_step + period : now + period;
    OverlayState next;
    // `% 100 <= 4` holds for 0 to 4, so 5 in 100. The bar's test holds for 0 and 1, so 2 in 100.
    // The bar's top falls in 0 to h-1, or 0 when the height is below 1, and its height is 2 to 5.
    next.flicker = std::rand() % 100 <= 4;
    if (std::rand() % 100 <= 1) {
        const int h = static_cast<int>(height);
        next.noise_bar = true;
        next.noise_y = static_cast<float>(h > 0 ? std::rand() % h : 0);
        next.noise_height = static_cast<float>(2 + std::rand() % 4);
    }
    // Two quiet steps in a row compare equal, so most steps return false and no frame is
    // presented.
    const bool changed = next != clock.shown;
    clock.shown = next;
    return changed;
}

double seconds_to_next_overlay_step(const OverlayClock& clock, double now) {
    // Clamped at 0, so a step that is already due or overdue means no wait.
    return clock.next_step > now ? clock.next_step - now : 0.0;
}

void DrawCRTStaticOverlay(ImDrawList* draw_list, float width, float height) {
    if (!effects_enabled || effects_suspended) return;
    // One line every 20 px from y = 0, 5 px thick. A height of 600 gives 30 lines, at 0 to 580.
    for (float y = 0; y < height; y += 20.0f) {
        draw_list->AddLine(ImVec2(0, y), ImVec2(width, y), OVERLAY_SCANLINE_COLOUR, 5.0f);
    }
}

void DrawCRTMovingOverlay(ImDrawList* draw_list, const OverlayState& overlay, float width, float height) {
    if (effects_enabled && !effects_suspended) {
        if (overlay.flicker) draw_list->AddRectFilled(ImVec2(0, 0), ImVec2(width, height), OVERLAY_FLICKER_COLOUR);
        if (overlay.noise_bar) {
            draw_list->AddRectFilled(ImVec2(0, overlay.noise_y), ImVec2(width, overlay.noise_y + overlay.noise_height),
                                     OVERLAY_NOISE_COLOUR);
        }
    }
    // The burst tint does not check effects_enabled or effects_suspended. It follows
    // glitchBurstActive alone.
    if (glitchBurstActive) {
        draw_list->AddRectFilled(ImVec2(0, 0), ImVec2(width, height), OVERLAY_BURST_COLOUR);
    }
}

Pace choose_pace(const PacingInputs& in) {
    // Minimised wins over everything, even a running burst or game.
    if (in.minimised) return Pace::Idle;
    if (in.burst_active || in.game_active || in.recent_input) return Pace::Continuous;
    // The boot draws no overlay: only its own steps (the frame loop's scheduled change) move it.
    if (in.boot_showing) return Pace::Idle;
    return in.effects_on ? Pace::OverlaySteps : Pace::Idle;
}

double seconds_to_cursor_blink(float cursor_anim) {
    // Examples: at -0.1 the cursor stays shown for 0.9 s. At 0.5, into is 0.5, so it hides in 0.3
    // s. At 1.0, into is 1.0, so it shows again in 0.2 s.
    if (cursor_anim <= 0.0f) return 0.8 - cursor_anim;  // shown from now until 0.8 s into the blink clock
    const double into = std::fmod(static_cast<double>(cursor_anim), 1.2);
    return into <= 0.8 ? 0.8 - into : 1.2 - into;
}

double seconds_to_spinner_turn(double now) {
    const double step = 1.0 / BUSY_SPINNER_STEPS_PER_SECOND;
    // With 8 steps a second, step is 0.125. At now = 1.3, fmod gives 0.05, so the next turn is
    // 0.075 s away. A negative now counts as 0 and waits a full step.
    return step - std::fmod(std::max(now, 0.0), step);
}

int wait_budget_ms(Pace pace, double seconds_to_next_overlay_step, double seconds_since_present,
                   double seconds_to_scheduled_change) {
    if (pace == Pace::Continuous) return 0;
    // Rounded up: waking a little late keeps a rhythm, waking early only spins once more.
    auto ms = [](double seconds) {
        // Clamped to 0 to 3600 s. Subtracting 1e-6 before ceil keeps an exact 0.25 s at 250 ms
        // even when floating error lands just above it.
        return static_cast<int>(std::ceil(std::clamp(seconds, 0.0, 3600.0) * 1000.0 - 1e-6));
    };
    // Example: 0.1 s since the last present gives 150 ms. A blink due in 0.0301 s gives 31 ms, so
    // 31 wins. NO_SCHEDULED_CHANGE clamps to 3,600,000 ms and never wins.
    const int idle = std::min(ms(IDLE_WAKE_MS / 1000.0 - seconds_since_present), ms(seconds_to_scheduled_change));
    if (pace == Pace::Idle) return idle;
    return std::min(idle, ms(seconds_to_next_overlay_step));
}

bool frame_needs_presenting(const PresentInputs& in) {
    if (in.minimised) return false;
    // The checks run in order. Any of these forces a present regardless of the overlay or the idle
    // clock.
    if (in.pace == Pace::Continuous || in.previous_pace == Pace::Continuous || in.events_arrived) return true;
    if (in.scheduled_change_due) return true;
    if (in.pace == Pace::OverlaySteps && in.overlay_changed) return true;
    // Small tolerance: the wait is counted in whole milliseconds.
    return in.seconds_since_present * 1000.0 >= IDLE_WAKE_MS - 0.5;
}
