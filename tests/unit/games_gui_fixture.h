// tests/unit/games_gui_fixture.h — fixtures for the game tests: a windowless Dear ImGui context with key
// state fed the way the SDL back end feeds it (by scancode), searches over what a frame put in a draw
// list, and a mixer on SDL's dummy audio driver to see which sounds a step started.
#pragma once
#include <imgui.h>

#include <SDL.h>
#include <SDL_mixer.h>
#include <SDL_scancode.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "headless_imgui.h"

// One context per test. Frame(keys, dt) starts a frame with exactly `keys` held; a key that was not
// held in the previous frame counts as pressed in this one.
struct HeadlessGui {
    HeadlessGui() {
        StartHeadlessImGui();
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
        io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
        io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
        io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
        io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
        io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
    }
    ~HeadlessGui() {
        if (in_frame) ImGui::Render();
        ImGui::DestroyContext();
    }

    ImDrawList* Frame(std::initializer_list<SDL_Scancode> keys = {}, float dt = 1.0f / 60.0f) {
        if (in_frame) ImGui::Render();
        ImGuiIO& io = ImGui::GetIO();
        for (bool& down : io.KeysDown) down = false;
        for (SDL_Scancode k : keys) io.KeysDown[k] = true;
        io.DeltaTime = dt;
        ImGui::NewFrame();
        in_frame = true;
        return ImGui::GetBackgroundDrawList();
    }

    bool in_frame = false;
};

// True when the list holds an axis-aligned filled rectangle from `min` to `max` in colour `col`
// (AddRectFilled without rounding writes its four corners in this order).
inline bool HasFilledRect(const ImDrawList* dl, ImVec2 min, ImVec2 max, ImU32 col) {
    const auto same = [](const ImDrawVert& v, float x, float y, ImU32 c) {
        return v.pos.x == x && v.pos.y == y && v.col == c;
    };
    for (int i = 0; i + 3 < dl->VtxBuffer.Size; ++i) {
        const ImDrawVert* v = &dl->VtxBuffer[i];
        if (same(v[0], min.x, min.y, col) && same(v[1], max.x, min.y, col) && same(v[2], max.x, max.y, col) &&
            same(v[3], min.x, max.y, col))
            return true;
    }
    return false;
}

// Every vertex of colour `col` inside the box [min, max].
inline std::vector<ImVec2> VerticesIn(const ImDrawList* dl, ImU32 col, ImVec2 min, ImVec2 max) {
    std::vector<ImVec2> out;
    for (const ImDrawVert& v : dl->VtxBuffer)
        if (v.col == col && v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y)
            out.push_back(v.pos);
    return out;
}

// An open mixer with no sound card, and a silent one-second chunk to hand to the game as any sound.
struct DummyMixer {
    DummyMixer() {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        open = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 && Mix_OpenAudio(44100, AUDIO_S16LSB, 2, 2048) == 0;
        if (open) chunk = Mix_QuickLoad_RAW(silence.data(), static_cast<Uint32>(silence.size()));
    }
    ~DummyMixer() {
        if (open) {
            Mix_HaltChannel(-1);
            if (chunk) Mix_FreeChunk(chunk);
            Mix_CloseAudio();
        }
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    // How many channels are playing `c` right now.
    static int Playing(Mix_Chunk* c) {
        int n = 0;
        for (int ch = 0; ch < Mix_AllocateChannels(-1); ++ch)
            if (Mix_Playing(ch) && Mix_GetChunk(ch) == c) ++n;
        return n;
    }

    std::vector<Uint8> silence = std::vector<Uint8>(44100 * 4, 0);
    bool open = false;
    Mix_Chunk* chunk = nullptr;
};
