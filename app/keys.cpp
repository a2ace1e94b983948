// app/keys.cpp — key presses through the key map (see keys.h).
#include "app/keys.h"

bool NamedKeyPressed(ImGuiKey key, bool repeat) {
    int index = ImGui::GetKeyIndex(key);
    if (index < 0) return false;
    return ImGui::IsKeyPressed(index, repeat);
}

bool EnterPressed(bool repeat) {
    return NamedKeyPressed(ImGuiKey_Enter, repeat) || NamedKeyPressed(ImGuiKey_KeyPadEnter, repeat);
}
