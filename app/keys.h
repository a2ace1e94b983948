// app/keys.h — "was this key pressed" in one place.
//
// This GUI build has only the old keyboard API: named keys must go through the key map
// (ImGui::GetKeyIndex); ImGui::IsKeyPressed(ImGuiKey_Enter) would read an unrelated key.
#pragma once
#include <imgui.h>

// A named key (ImGuiKey_Escape, ImGuiKey_UpArrow, ...) went down this frame; `repeat` counts key repeat.
bool NamedKeyPressed(ImGuiKey key, bool repeat = true);

// Enter or keypad Enter went down this frame.
bool EnterPressed(bool repeat = true);
