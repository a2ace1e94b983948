// crt/styles.h — the CRT look: three colour themes over ImGui's colour table, glitch text, the scan-line
// overlay of the chat rooms and stable per-name colours. Main thread only (they draw through ImGui).
#pragma once
#include <imgui.h>
#include <cstddef>
#include <string>

// The glitch effect's state. Only the frame thread touches it, so it has no lock. reset(): no burst.
struct GlitchState {
    struct Data {
        bool burst_active = false;  // a glitch burst is in progress: the frame loop starts and ends bursts
    };
    Data data;
    void reset();
};
extern GlitchState glitch_state;

// The name the code uses: glitch text reads it, the frame loop sets it.
extern bool& glitchBurstActive;

// Each starts from ImGui's dark colours and sets the whole look of its theme, so one chosen after another
// leaves nothing of the previous one.
void ApplyCRTStyle();
void ApplyAmberStyle();
void ApplyDOSBlueStyle();
// Theme number of the settings: 0 ImGui's dark colours, 1 CRT, 2 Amber, 3 DOS Blue, anything else nothing.
void ApplyColorTheme(int theme);

// Bytes of the UTF-8 sequence starting at text[i]: 1 to 4, or 1 for a stray or cut-off byte; 0 at or past
// the end. Never reaches past the end of the text.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i);

// Draws one chat line; during a glitch burst (with effects on) its characters (whole UTF-8 sequences,
// never single bytes of one) jitter, flash and swap for glitch glyphs. `time` is the GUI clock in seconds; `color` is used only during a burst.
void DrawGlitchText(const std::string& text, float time, const ImVec4& color);

namespace CRTEffects {
// Scan lines every 3 px and a green glow towards the bottom, from the screen origin over `size`.
void draw_overlay(ImDrawList* draw_list, const ImVec2& size);
}

namespace ChatroomColors {
// One of six palette colours, stable for a name (hash of its bytes read as signed chars).
ImVec4 get_color_for_name(const std::string& name);
}
