// crt/styles.cpp — colour themes, glitch text, the chat-room scan-line overlay and per-name colours.
// Everything here draws through ImGui and runs on the main thread.
#include "crt/styles.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "app/shell.h"
#include "storage/settings.h"

namespace {

const char kGlitchGlyphs[] = "#$%@!*?";
constexpr int kGlitchGlyphCount = 7;

const ImVec4 kNamePalette[6] = {
    ImVec4(0.0f, 1.0f, 0.0f, 1.0f),  // green
    ImVec4(0.0f, 0.8f, 1.0f, 1.0f),  // cyan
    ImVec4(1.0f, 0.8f, 0.0f, 1.0f),  // amber
    ImVec4(1.0f, 0.4f, 0.4f, 1.0f),  // light red
    ImVec4(0.6f, 1.0f, 0.6f, 1.0f),  // light green
    ImVec4(0.5f, 0.9f, 1.0f, 1.0f),  // light blue
};

float char_width(ImFont* font, float size, const char* ch) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, ch, ch + 1).x;
}

}  // namespace

// [SECTION] Colour themes

void ApplyCRTStyle() {
    ImVec4* c = ImGui::GetStyle().Colors;
    c[ImGuiCol_Text] = ImVec4(0.2f, 1.0f, 0.2f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(0.0f, 0.05f, 0.0f, 1.0f);
    c[ImGuiCol_ChildBg] = ImVec4(0.0f, 0.1f, 0.0f, 1.0f);
    c[ImGuiCol_FrameBg] = ImVec4(0.0f, 0.15f, 0.0f, 1.0f);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.0f, 0.25f, 0.0f, 1.0f);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.0f, 0.4f, 0.0f, 1.0f);
    c[ImGuiCol_TitleBg] = ImVec4(0.0f, 0.2f, 0.0f, 1.0f);
    c[ImGuiCol_TitleBgActive] = ImVec4(0.0f, 0.4f, 0.0f, 1.0f);
    c[ImGuiCol_CheckMark] = ImVec4(0.2f, 1.0f, 0.2f, 1.0f);
    c[ImGuiCol_SliderGrab] = ImVec4(0.4f, 1.0f, 0.4f, 1.0f);
    c[ImGuiCol_SliderGrabActive] = ImVec4(0.6f, 1.0f, 0.6f, 1.0f);
    c[ImGuiCol_Button] = ImVec4(0.0f, 0.4f, 0.0f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.0f, 0.6f, 0.0f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.0f, 0.8f, 0.0f, 1.0f);
    c[ImGuiCol_Header] = ImVec4(0.0f, 0.5f, 0.0f, 1.0f);
    c[ImGuiCol_HeaderHovered] = ImVec4(0.0f, 0.6f, 0.0f, 1.0f);
    c[ImGuiCol_HeaderActive] = ImVec4(0.0f, 0.8f, 0.0f, 1.0f);
}

void ApplyAmberStyle() {
    ImVec4* c = ImGui::GetStyle().Colors;
    c[ImGuiCol_Text] = ImVec4(1.0f, 0.6f, 0.2f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(0.05f, 0.02f, 0.0f, 1.0f);
    c[ImGuiCol_Button] = ImVec4(0.5f, 0.2f, 0.0f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.7f, 0.3f, 0.0f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(1.0f, 0.4f, 0.0f, 1.0f);
}

void ApplyDOSBlueStyle() {
    ImVec4* c = ImGui::GetStyle().Colors;
    c[ImGuiCol_Text] = ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(0.0f, 0.0f, 0.3f, 1.0f);
    c[ImGuiCol_Button] = ImVec4(0.1f, 0.1f, 0.5f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.2f, 0.2f, 0.7f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.3f, 0.3f, 0.9f, 1.0f);
}

void ApplyColorTheme(int theme) {
    switch (theme) {
        case 0: ImGui::StyleColorsDark(); break;
        case 1: ApplyCRTStyle(); break;
        case 2: ApplyAmberStyle(); break;
        case 3: ApplyDOSBlueStyle(); break;
        default: break;
    }
}

// [SECTION] Glitch text

// Outside a burst this is one plain text item. During a burst each byte is drawn on its own, and about
// one byte in twenty is shaken, recoloured, maybe blocked out and maybe swapped for a glitch glyph.
// The random draws come from rand() in a fixed order per glitched byte.
void DrawGlitchText(const std::string& text, float time, const ImVec4& color) {
    if (!effects_enabled || !glitchBurstActive) {
        ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
        return;
    }
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    float x = origin.x;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        ImVec4 c = color;
        float dy = 0.0f;
        float dx = 0.0f;
        if (std::rand() % 100 <= 4) {
            dy = 2.0f * std::sin(time * 10.0f + static_cast<float>(i) * 0.5f);
            dx = static_cast<float>(std::rand() % 3 - 1);
            c = (std::rand() % 2 == 1) ? ImVec4(0.8f, 1.0f, 0.8f, 1.0f) : ImVec4(1.0f, 0.0f, 0.0f, 1.0f);
            if (std::rand() % 2 == 0) {
                const float w = char_width(font, size, &ch);
                draw_list->AddRectFilled(ImVec2(x, origin.y + dy), ImVec2(x + w, origin.y + dy + size),
                                         ImGui::ColorConvertFloat4ToU32(c), 0.0f, ImDrawFlags_None);
                c = ImVec4(0.0f, 0.0f, 0.0f, 1.0f);
            }
            if (std::rand() % 4 == 0) ch = kGlitchGlyphs[std::rand() % kGlitchGlyphCount];
        }
        draw_list->AddText(font, size, ImVec2(x + dx, origin.y + dy), ImGui::ColorConvertFloat4ToU32(c), &ch,
                           &ch + 1);
        x += char_width(font, size, &ch);
    }
    ImGui::Dummy(ImVec2(x - origin.x, size + 4.0f));
}

// [SECTION] Overlay and name colours

void CRTEffects::draw_overlay(ImDrawList* draw_list, const ImVec2& size) {
    if (!draw_list) return;
    const ImU32 scan_line = IM_COL32(0, 255, 0, 25);
    for (int y = 0; static_cast<float>(y) < size.y; y += 3)
        draw_list->AddLine(ImVec2(0.0f, static_cast<float>(y)), ImVec2(size.x, static_cast<float>(y)), scan_line,
                           1.0f);
    const ImU32 top = IM_COL32(0, 255, 0, 0);
    const ImU32 bottom = IM_COL32(0, 255, 0, 90);
    draw_list->AddRectFilledMultiColor(ImVec2(0.0f, 0.0f), size, top, top, bottom, bottom);
}

ImVec4 ChatroomColors::get_color_for_name(const std::string& name) {
    uint32_t h = 0;
    for (char byte : name) h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
    return kNamePalette[h % 6];
}
