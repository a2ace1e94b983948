// tests/unit/headless_imgui.h — a GUI context without a window for drawing tests: default font built,
// display size and frame time set; frames are begun and ended by the test.
#pragma once
#include <imgui.h>

// Creates the current GUI context with the default font built, no settings file, the window's display
// size and a 60 frames/s frame time. Pair with ImGui::DestroyContext().
inline void StartHeadlessImGui(float width = 980.0f, float height = 720.0f) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
}

struct HeadlessImGui {
    explicit HeadlessImGui(float width = 980.0f, float height = 720.0f) { StartHeadlessImGui(width, height); }
    ~HeadlessImGui() { ImGui::DestroyContext(); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    void begin() { ImGui::NewFrame(); }
    void end() { ImGui::Render(); }
};
