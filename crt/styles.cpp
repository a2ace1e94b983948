// crt/styles.cpp — colour themes, glitch text, the chat-room scan-line overlay and per-name colours.
// Everything here draws through ImGui and runs on the main thread.
#include "crt/styles.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "storage/settings.h"

GlitchState glitch_state;
// This is a reference bound to the field inside glitch_state, so the frame loop and DrawGlitchText
// both read and write that one flag.
bool& glitchBurstActive = glitch_state.data.burst_active;

// Assigning a fresh Data clears the burst. The glitchBurstActive reference stays bound to the same
// field and sees false.
void GlitchState::reset() { data = Data{}; }

namespace {

const char kGlitchGlyphs[] = "#$%@!*?";
// This must equal the number of characters before the terminating null: `rand() % 7` then picks an
// index from 0 to 6 and never the null.
constexpr int kGlitchGlyphCount = 7;

// There are six entries because get_color_for_name reduces its hash modulo 6. Both numbers must
// change together.
const ImVec4 kNamePalette[6] = {
    ImVec4(0.0f, 1.0f, 0.0f, 1.0f),  // green
    ImVec4(0.0f, 0.8f, 1.0f, 1.0f),  // cyan
    ImVec4(1.0f, 0.8f, 0.0f, 1.0f),  // amber
    ImVec4(1.0f, 0.4f, 0.4f, 1.0f),  // light red
    ImVec4(0.6f, 1.0f, 0.6f, 1.0f),  // light green
    ImVec4(0.5f, 0.9f, 1.0f, 1.0f),  // light blue
};

float text_width(ImFont* font, float size, const char* begin, const char* end) {
    // With no width limit and no wrap width the text stays on one line. Only the horizontal extent
    // is used.
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, begin, end).x;
}

}  // namespace

// [SECTION] Colour themes

namespace {

// The slots every theme sets, from one dark, one mid and one bright tone of its colour, over ImGui's
// dark set: a theme chosen after another leaves nothing of the one before (title bars, fields, headers).
struct ThemeTones {
    ImVec4 text, window, child, frame, frame_hovered, frame_active, title, title_active;
    ImVec4 accent, accent_bright, button, button_hovered, button_active;
};

// Several slots share a tone: popups use the window colour, collapsed titles the title colour, and
// headers, scrollbar and resize grips the button tones. The separator and selected text use
// frame_active.
void apply_tones(const ThemeTones& t) {
    ImGui::StyleColorsDark();
    ImVec4* c = ImGui::GetStyle().Colors;
    c[ImGuiCol_Text] = t.text;
    c[ImGuiCol_WindowBg] = t.window;
    c[ImGuiCol_ChildBg] = t.child;
    c[ImGuiCol_PopupBg] = t.window;
    c[ImGuiCol_FrameBg] = t.frame;
    c[ImGuiCol_FrameBgHovered] = t.frame_hovered;
    c[ImGuiCol_FrameBgActive] = t.frame_active;
    c[ImGuiCol_TitleBg] = t.title;
    c[ImGuiCol_TitleBgActive] = t.title_active;
    c[ImGuiCol_TitleBgCollapsed] = t.title;
    c[ImGuiCol_CheckMark] = t.accent;
    c[ImGuiCol_SliderGrab] = t.accent;
    c[ImGuiCol_SliderGrabActive] = t.accent_bright;
    c[ImGuiCol_Button] = t.button;
    c[ImGuiCol_ButtonHovered] = t.button_hovered;
    c[ImGuiCol_ButtonActive] = t.button_active;
    c[ImGuiCol_Header] = t.button;
    c[ImGuiCol_HeaderHovered] = t.button_hovered;
    c[ImGuiCol_HeaderActive] = t.button_active;
    c[ImGuiCol_ScrollbarGrab] = t.button;
    c[ImGuiCol_ScrollbarGrabHovered] = t.button_hovered;
    c[ImGuiCol_ScrollbarGrabActive] = t.button_active;
    c[ImGuiCol_ResizeGrip] = t.button;
    c[ImGuiCol_ResizeGripHovered] = t.button_hovered;
    c[ImGuiCol_ResizeGripActive] = t.button_active;
    c[ImGuiCol_Separator] = t.frame_active;
    c[ImGuiCol_TextSelectedBg] = t.frame_active;
}

}  // namespace

void ApplyCRTStyle() {
    apply_tones({ImVec4(0.2f, 1.0f, 0.2f, 1.0f), ImVec4(0.0f, 0.05f, 0.0f, 1.0f), ImVec4(0.0f, 0.1f, 0.0f, 1.0f),
                 ImVec4(0.0f, 0.15f, 0.0f, 1.0f), ImVec4(0.0f, 0.25f, 0.0f, 1.0f), ImVec4(0.0f, 0.4f, 0.0f, 1.0f),
                 ImVec4(0.0f, 0.2f, 0.0f, 1.0f), ImVec4(0.0f, 0.4f, 0.0f, 1.0f), ImVec4(0.2f, 1.0f, 0.2f, 1.0f),
                 ImVec4(0.6f, 1.0f, 0.6f, 1.0f), ImVec4(0.0f, 0.4f, 0.0f, 1.0f), ImVec4(0.0f, 0.6f, 0.0f, 1.0f),
                 ImVec4(0.0f, 0.8f, 0.0f, 1.0f)});
    // These overrides must come after apply_tones, which writes both slots. They make the slider
    // grab and header brighter than the shared tones.
    ImVec4* c = ImGui::GetStyle().Colors;
    c[ImGuiCol_SliderGrab] = ImVec4(0.4f, 1.0f, 0.4f, 1.0f);
    c[ImGuiCol_Header] = ImVec4(0.0f, 0.5f, 0.0f, 1.0f);
}

void ApplyAmberStyle() {
    apply_tones({ImVec4(1.0f, 0.6f, 0.2f, 1.0f), ImVec4(0.05f, 0.02f, 0.0f, 1.0f), ImVec4(0.08f, 0.04f, 0.0f, 1.0f),
                 ImVec4(0.15f, 0.07f, 0.0f, 1.0f), ImVec4(0.25f, 0.12f, 0.0f, 1.0f), ImVec4(0.4f, 0.18f, 0.0f, 1.0f),
                 ImVec4(0.2f, 0.09f, 0.0f, 1.0f), ImVec4(0.4f, 0.18f, 0.0f, 1.0f), ImVec4(1.0f, 0.6f, 0.2f, 1.0f),
                 ImVec4(1.0f, 0.8f, 0.5f, 1.0f), ImVec4(0.5f, 0.2f, 0.0f, 1.0f), ImVec4(0.7f, 0.3f, 0.0f, 1.0f),
                 ImVec4(1.0f, 0.4f, 0.0f, 1.0f)});
}

void ApplyDOSBlueStyle() {
    apply_tones({ImVec4(1.0f, 1.0f, 1.0f, 1.0f), ImVec4(0.0f, 0.0f, 0.3f, 1.0f), ImVec4(0.0f, 0.0f, 0.35f, 1.0f),
                 ImVec4(0.0f, 0.0f, 0.45f, 1.0f), ImVec4(0.05f, 0.05f, 0.6f, 1.0f), ImVec4(0.1f, 0.1f, 0.7f, 1.0f),
                 ImVec4(0.0f, 0.0f, 0.5f, 1.0f), ImVec4(0.0f, 0.5f, 0.6f, 1.0f), ImVec4(1.0f, 1.0f, 0.3f, 1.0f),
                 ImVec4(1.0f, 1.0f, 0.6f, 1.0f), ImVec4(0.1f, 0.1f, 0.5f, 1.0f), ImVec4(0.2f, 0.2f, 0.7f, 1.0f),
                 ImVec4(0.3f, 0.3f, 0.9f, 1.0f)});
}

void ApplyColorTheme(int theme) {
    switch (theme) {
        // Theme 0 only restores ImGui's dark colours. An unknown number leaves the current colours
        // untouched.
        case 0: ImGui::StyleColorsDark(); break;
        case 1: ApplyCRTStyle(); break;
        case 2: ApplyAmberStyle(); break;
        case 3: ApplyDOSBlueStyle(); break;
        default: break;
    }
}

// [SECTION] Glitch text

std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    // DrawGlitchText never calls this at or past the end, so a 0 would only stop another caller's
    // loop.
    if (i >= text.size()) return 0;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte is classified as 0xxxxxxx giving 1, 110xxxxx giving 2, 1110xxxx giving 3 and
    // 11110xxx giving 4. A continuation byte or any other lead counts as 1. For example, "é" is C3
    // A9, and C3 shifted right by 5 is 6, giving 2.
    const std::size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, so that byte is drawn alone
    // and the loop still advances.
    if (i + want > text.size()) return 1;
    // Every following byte must match 10xxxxxx. On a mismatch only the lead byte is consumed, and
    // the next byte is examined as a lead of its own.
    for (std::size_t k = 1; k < want; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    return want;
}

// Outside a burst this is one plain text item. During a burst each character is drawn on its own, and
// about one in twenty is shaken, recoloured, maybe blocked out and maybe swapped for a glitch glyph.
// A character is a whole UTF-8 sequence: drawing its bytes apart would show replacement marks.
// The random draws come from rand() in a fixed order per glitched character.
void DrawGlitchText(const std::string& text, float time, const ImVec4& color) {
    // Outside a burst the text is drawn in the style's text colour, so `color` has no effect.
    if (!effects_enabled || !glitchBurstActive) {
        ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
        return;
    }
    // During a burst, characters go straight onto the window's draw list from the cursor position.
    // The Dummy at the end then reserves their space in the layout.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    float x = origin.x;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence_length(text, i);
        const char* begin = text.data() + i;
        const char* end = begin + n;
        char glyph = 0;
        ImVec4 c = color;
        float dy = 0.0f;
        float dx = 0.0f;
        // `rand() % 100` is at or below 4 for the values 0 to 4, which is 5 chances in 100.
        if (std::rand() % 100 <= 4) {
            // The vertical shake is at most 2 px and varies with time and byte index. The
            // horizontal shift is -1, 0 or 1 px.
            dy = 2.0f * std::sin(time * 10.0f + static_cast<float>(i) * 0.5f);
            dx = static_cast<float>(std::rand() % 3 - 1);
            c = (std::rand() % 2 == 1) ? ImVec4(0.8f, 1.0f, 0.8f, 1.0f) : ImVec4(1.0f, 0.0f, 0.0f, 1.0f);
            // Half of the glitched characters get a box filled in the flash colour, and the
            // character is then drawn in black on top of it.
            if (std::rand() % 2 == 0) {
                const float w = text_width(font, size, begin, end);
                draw_list->AddRectFilled(ImVec2(x, origin.y + dy), ImVec2(x + w, origin.y + dy + size),
                                         ImGui::ColorConvertFloat4ToU32(c), 0.0f, ImDrawFlags_None);
                c = ImVec4(0.0f, 0.0f, 0.0f, 1.0f);
            }
            // One glitched character in four is replaced by a glitch glyph. The order of the
            // rand() calls fixes which draw decides what.
            if (std::rand() % 4 == 0) glyph = kGlitchGlyphs[std::rand() % kGlitchGlyphCount];
        }
        // A single glyph byte stands in for the whole sequence. Its width, not the original's, is
        // measured below, so `x` advances by exactly what was drawn.
        if (glyph) {
            begin = &glyph;
            end = &glyph + 1;
        }
        draw_list->AddText(font, size, ImVec2(x + dx, origin.y + dy), ImGui::ColorConvertFloat4ToU32(c), begin, end);
        // The advance leaves out `dx`, so the horizontal jitter does not accumulate along the
        // line.
        x += text_width(font, size, begin, end);
        i += n;
    }
    // The reserved item is as wide as the total advance and 4 px taller than the font size.
    ImGui::Dummy(ImVec2(x - origin.x, size + 4.0f));
}

// [SECTION] Overlay and name colours

void CRTEffects::draw_overlay(ImDrawList* draw_list, const ImVec2& size) {
    // With no draw list nothing is drawn.
    if (!draw_list) return;
    const ImU32 scan_line = IM_COL32(0, 255, 0, 25);
    // Lines fall at y = 0, 3, 6 and so on while below `size.y`. For example, a height of 10 gives
    // lines at 0, 3, 6 and 9.
    for (int y = 0; static_cast<float>(y) < size.y; y += 3)
        draw_list->AddLine(ImVec2(0.0f, static_cast<float>(y)), ImVec2(size.x, static_cast<float>(y)), scan_line,
                           1.0f);
    const ImU32 top = IM_COL32(0, 255, 0, 0);
    const ImU32 bottom = IM_COL32(0, 255, 0, 90);
    // ImGui takes the corner colours as upper-left, upper-right, bottom-right, bottom-left. The
    // glow therefore fades from alpha 0 at the top to 90 at the bottom.
    draw_list->AddRectFilledMultiColor(ImVec2(0.0f, 0.0f), size, top, top, bottom, bottom);
}

ImVec4 ChatroomColors::get_color_for_name(const std::string& name) {
    uint32_t h = 0;
    // Each byte is sign-extended, so 0xE9 adds 2^32 − 23. Unsigned arithmetic wraps modulo 2^32,
    // so every name hashes to a defined value. For example, "A" gives 65, and 65 % 6 = 5 selects
    // light blue. An empty name gives 0, which selects green.
    for (char byte : name) h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
    return kNamePalette[h % 6];
}
