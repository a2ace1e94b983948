// app/frame_logic.cpp — decisions of the frame loop that need no window (see frame_logic.h).
#include "app/frame_logic.h"

#include <imgui.h>

#include <cstdlib>

#include "app/shell.h"
#include "storage/settings.h"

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
    glitchSoundCooldown += dt;
    if (!effects_enabled || !on_screens) return false;
    if (glitchBurstActive) {
        if (glitchSoundPlayed || glitchSoundCooldown < glitchSoundInterval) return false;
        glitchSoundPlayed = true;
        glitchSoundCooldown = 0.0f;
        glitchSoundInterval = 30.0f + static_cast<float>(std::rand() % 15);
        return true;
    }
    glitchSoundPlayed = false;
    return false;
}

Screen select_screen() {
    if (show_crt_boot) return Screen::Boot;
    if (show_sign_up) return Screen::SignUp;
    if (show_login) return Screen::Login;
    if (!is_connected.load()) return Screen::Lobby;
    return Screen::Chat;
}

void DrawCRTScreenOverlay(ImDrawList* draw_list, float width, float height) {
    if (effects_enabled && !effects_suspended) {
        float flicker = (std::rand() % 100 <= 4) ? 0.06f : 0.0f;
        if (flicker > 0.0f) {
            draw_list->AddRectFilled(ImVec2(0, 0), ImVec2(width, height), OVERLAY_FLICKER_COLOUR);
        }
        if (std::rand() % 100 <= 1) {
            int h = static_cast<int>(height);
            float y = static_cast<float>(h > 0 ? std::rand() % h : 0);
            float bar = static_cast<float>(2 + std::rand() % 4);
            draw_list->AddRectFilled(ImVec2(0, y), ImVec2(width, y + bar), OVERLAY_NOISE_COLOUR);
        }
        for (float y = 0; y < height; y += 20.0f) {
            draw_list->AddLine(ImVec2(0, y), ImVec2(width, y), OVERLAY_SCANLINE_COLOUR, 5.0f);
        }
    }
    if (glitchBurstActive) {
        draw_list->AddRectFilled(ImVec2(0, 0), ImVec2(width, height), OVERLAY_BURST_COLOUR);
    }
}

bool frame_needs_animation(const PacingInputs& in) {
    if (in.minimised) return false;
    return in.effects_on || in.burst_active || in.game_active || in.boot_showing ||
           in.notification_showing || in.peer_typing || in.recent_input || in.request_waiting;
}
