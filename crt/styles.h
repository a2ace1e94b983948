// crt/styles.h — the CRT look: three colour themes over ImGui's colour table, glitch text, the scan-line
// overlay of the chat rooms and stable per-name colours. Main thread only (they draw through ImGui).
#pragma once
#include <imgui.h>
#include <string>

// Each writes only its own colour slots into the current style and leaves the rest as it was.
void ApplyCRTStyle();
void ApplyAmberStyle();
void ApplyDOSBlueStyle();
// Theme number of the settings: 0 ImGui's dark colours, 1 CRT, 2 Amber, 3 DOS Blue, anything else nothing.
void ApplyColorTheme(int theme);

// Draws one chat line; during a glitch burst (with effects on) its bytes jitter, flash and swap for
// glitch glyphs. `time` is the GUI clock in seconds; `color` is used only during a burst.
void DrawGlitchText(const std::string& text, float time, const ImVec4& color);

namespace CRTEffects {
// Scan lines every 3 px and a green glow towards the bottom, from the screen origin over `size`.
void draw_overlay(ImDrawList* draw_list, const ImVec2& size);
}

namespace ChatroomColors {
// One of six palette colours, stable for a name (hash of its bytes read as signed chars).
ImVec4 get_color_for_name(const std::string& name);
}
