// app/boot_screen.cpp — the boot sequence and the system-notification overlay.
#include "app/boot_screen.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "app/shell.h"
#include "crt/audio.h"
#include "store/sessions.h"

namespace {

constexpr const char* boot_lines[BOOT_LINE_COUNT] = {
    ">> BRINDLEWHISPER v10.4.1",       ">> Initializing memory banks...", ">> Loading crypto modules...",
    ">> Establishing secure relay...", ">> Authenticating user...",       ">> Decrypting chat buffers...",
    ">> System ready.",                "",                                "Welcome.",
    "Press any key to continue...",
};

}  // namespace

BootScreen boot_screen;
float& boot_timer = boot_screen.data.boot_timer;
float& boot_wait_timer = boot_screen.data.boot_wait_timer;
int& last_line_count = boot_screen.data.last_line_count;

void BootScreen::reset() { data = Data{}; }

BootFrame advance_boot(float dt, bool key_or_click) {
    BootFrame f;
    boot_timer += dt;
    int visible = static_cast<int>(boot_timer / 0.5f);
    if (visible > last_line_count && visible < BOOT_LINE_COUNT) {
        f.beep = true;
        last_line_count = visible;
    }
    f.visible = visible > BOOT_LINE_COUNT ? BOOT_LINE_COUNT : visible;
    f.all_shown = f.visible == BOOT_LINE_COUNT;
    // Lines appear, and the cursor blinks, on the half seconds; the bar moves between them.
    f.next_change = 0.5f - std::fmod(boot_timer, 0.5f);
    if (!f.all_shown) return f;
    f.next_change = std::min(f.next_change, 1.0f / BOOT_BAR_STEPS_PER_SECOND);

    f.prompt = std::string("Press any key to continue") + (std::fmod(boot_timer, 1.0f) < 0.5f ? "_" : " ");
    // Only the time since the prompt showed counts, however long the frame that showed it was.
    boot_wait_timer += std::min(dt, boot_timer - BOOT_LINE_COUNT * 0.5f);
    if (boot_wait_timer >= 10.0f) f.finished = true;
    float t = std::fmod(boot_timer, 5.0f) / 5.0f;
    f.bar = t < 0.5f ? 2.0f * t : 2.0f * (1.0f - t);
    if (key_or_click) {
        f.finished = true;
    } else {
        f.sleep = true;
    }
    return f;
}

float DrawBootScreen(float dt, bool key_or_click) {
    BootFrame f = advance_boot(dt, key_or_click);
    if (f.beep && beep1) Mix_PlayChannel(-1, beep1, 0);

    ImGui::SetNextWindowPos(ImVec2(130, 100), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(700, 500), ImGuiCond_Always);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMouseInputs |
                                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoNavFocus;
    ImGui::Begin("CRT Boot", nullptr, flags);
    ImGui::BeginChild("CRTScroll", ImVec2(0, 0), false);
    for (int i = 0; i < f.visible; ++i) {
        if (i == BOOT_LINE_COUNT - 1 && f.all_shown) {
            ImGui::TextUnformatted(f.prompt.c_str());
        } else {
            ImGui::TextUnformatted(boot_lines[i]);
        }
    }
    if (f.all_shown) {
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(0.2f, 1.0f, 0.2f, 1.0f));
        ImGui::ProgressBar(f.bar, ImVec2(-1.0f, 0.0f), "Waiting...");
        ImGui::PopStyleColor();
    }
    ImGui::EndChild();
    ImGui::End();

    ImVec2 size = ImGui::GetIO().DisplaySize;
    ImGui::GetBackgroundDrawList()->AddRectFilledMultiColor(ImVec2(0, 0), size, 0x0500FF00, 0x0500FF00,
                                                             0x1400FF00, 0x1400FF00);
    if (f.finished) show_crt_boot = false;
    return f.finished ? 0.0f : f.next_change;
}

float notification_reading_seconds(const std::string& text) {
    // About three words a second on top of a short glance, for the long file and delivery notices.
    return 4.0f + static_cast<float>(text.size()) / 18.0f;
}

void DrawNotificationOverlay(float dt, float display_width) {
    static std::string last_text;  // main thread; the text the reading time was last set for
    std::string text;
    {
        MutexLock lock(queue_mutex);
        if (notification_timer <= 0.0f) return;
        if (system_notification != last_text) {
            last_text = system_notification;
            notification_timer = std::max(notification_timer, notification_reading_seconds(last_text));
        }
        text = system_notification;
        notification_timer -= dt;
    }
    // Drawn on the foreground list, not in a window of its own: a full-screen window that takes focus
    // (the chat screen, the chat room) would otherwise be drawn over it.
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float wrap = NOTIFICATION_WIDTH - 2.0f * NOTIFICATION_PADDING;
    const ImVec2 text_size = font->CalcTextSizeA(size, FLT_MAX, wrap, text.c_str());
    const ImVec2 top_left(display_width - NOTIFICATION_WIDTH - 10.0f, 20.0f);
    const ImVec2 bottom_right(top_left.x + NOTIFICATION_WIDTH, top_left.y + text_size.y + 2.0f * NOTIFICATION_PADDING);
    draw->AddRectFilled(top_left, bottom_right, IM_COL32(20, 20, 20, 240));
    draw->AddRect(top_left, bottom_right, NOTIFICATION_BORDER_COLOUR, 0.0f, 0, 3.0f);
    const ImVec2 text_pos(top_left.x + NOTIFICATION_PADDING, top_left.y + NOTIFICATION_PADDING);
    draw->AddText(font, size, text_pos, ImGui::GetColorU32(ImGuiCol_Text), text.c_str(), nullptr, wrap);
}
