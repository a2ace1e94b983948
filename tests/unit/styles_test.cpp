// tests/unit/styles_test.cpp — colour themes, glitch text, the scan-line overlay and name colours, drawn in
// a headless ImGui context (default font built, display size set) and checked on the draw lists.
#include "crt/styles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "app/shell.h"
#include "headless_imgui.h"
#include "storage/settings.h"

namespace {

bool same(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

class StylesTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartHeadlessImGui();
        ImGui::GetStyle().AntiAliasedLines = false;  // one quad per line keeps the geometry readable
        ImGui::GetStyle().AntiAliasedFill = false;
        settings_state.reset();
        glitch_state.reset();
    }
    void TearDown() override {
        ImGui::DestroyContext();
        settings_state.reset();
        glitch_state.reset();
    }

    static void begin_frame() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(980, 720));
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
    }
    static void end_frame() {
        ImGui::End();
        ImGui::Render();
    }

    // Draws one glitch line and reports the vertices it added and the size of its layout item.
    struct Drawn {
        std::vector<ImDrawVert> vertices;
        ImVec2 item;
    };
    static Drawn draw_line(const std::string& text, const ImVec4& colour) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        DrawGlitchText(text, 1.25f, colour);
        Drawn d;
        d.vertices.assign(list->VtxBuffer.Data + before, list->VtxBuffer.Data + list->VtxBuffer.Size);
        d.item = ImGui::GetItemRectSize();
        return d;
    }
};

// [SECTION] Themes

// Regression: a theme chosen after another used to keep the earlier theme's title bars and fields.
TEST_F(StylesTest, EachThemeReplacesTheWholeLookOfThePreviousOne) {
    using Apply = void (*)();
    const Apply themes[] = {ApplyCRTStyle, ApplyAmberStyle, ApplyDOSBlueStyle};
    const ImGuiCol themed[] = {ImGuiCol_WindowBg,      ImGuiCol_ChildBg,  ImGuiCol_FrameBg,
                               ImGuiCol_TitleBg,  ImGuiCol_TitleBgActive, ImGuiCol_CheckMark, ImGuiCol_Button,
                               ImGuiCol_Header,   ImGuiCol_HeaderActive,  ImGuiCol_SliderGrabActive};
    for (Apply theme : themes) {
        ImGui::StyleColorsDark();
        theme();
        const ImGuiStyle alone = ImGui::GetStyle();
        for (Apply before : themes) {
            ImGui::StyleColorsDark();
            before();
            theme();
            for (int i = 0; i < ImGuiCol_COUNT; ++i) EXPECT_TRUE(same(ImGui::GetStyle().Colors[i], alone.Colors[i])) << i;
        }
        ImGui::StyleColorsDark();
        const ImGuiStyle dark = ImGui::GetStyle();
        int differing = 0;
        for (ImGuiCol slot : themed) differing += !same(alone.Colors[slot], dark.Colors[slot]);
        EXPECT_EQ(differing, static_cast<int>(sizeof themed / sizeof themed[0]));  // every listed slot is its own
    }
    ApplyAmberStyle();
    EXPECT_TRUE(same(ImGui::GetStyle().Colors[ImGuiCol_Text], ImVec4(1.0f, 0.6f, 0.2f, 1.0f)));
}

TEST_F(StylesTest, ThemeNumbers) {
    ImGui::StyleColorsDark();
    ImGuiStyle dark = ImGui::GetStyle();
    ApplyColorTheme(3);
    const ImVec4* c = ImGui::GetStyle().Colors;
    EXPECT_TRUE(same(c[ImGuiCol_Text], ImVec4(1, 1, 1, 1)));
    EXPECT_TRUE(same(c[ImGuiCol_WindowBg], ImVec4(0.0f, 0.0f, 0.3f, 1.0f)));
    EXPECT_TRUE(same(c[ImGuiCol_ButtonActive], ImVec4(0.3f, 0.3f, 0.9f, 1.0f)));

    ApplyColorTheme(7);  // unknown numbers apply nothing
    EXPECT_TRUE(same(c[ImGuiCol_Text], ImVec4(1, 1, 1, 1)));
    ApplyColorTheme(1);
    EXPECT_TRUE(same(c[ImGuiCol_Text], ImVec4(0.2f, 1.0f, 0.2f, 1.0f)));
    ApplyColorTheme(0);  // back to the dark set, every slot
    for (int i = 0; i < ImGuiCol_COUNT; ++i) EXPECT_TRUE(same(c[i], dark.Colors[i])) << i;
}

// [SECTION] Glitch text

TEST_F(StylesTest, PlainTextUnlessEffectsOnAndBurstActive) {
    const ImVec4 given(1.0f, 0.0f, 1.0f, 1.0f);
    struct Case {
        bool effects;
        bool burst;
    } cases[] = {{false, true}, {true, false}, {false, false}};
    for (const Case& c : cases) {
        effects_enabled = c.effects;
        glitchBurstActive = c.burst;
        begin_frame();
        const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
        Drawn d = draw_line("Hello", given);
        EXPECT_EQ(d.vertices.size(), 5u * 4u);  // one quad per glyph, as a plain text item
        for (const ImDrawVert& v : d.vertices) EXPECT_EQ(v.col, text_colour);
        EXPECT_EQ(d.item.y, ImGui::GetFontSize());
        end_frame();
    }
}

TEST_F(StylesTest, BurstDrawsEveryByteAndGlitchesAFewOfThem) {
    effects_enabled = true;
    glitchBurstActive = true;
    std::srand(1);
    const ImVec4 given(0.2f, 1.0f, 0.2f, 1.0f);
    std::string text;  // short enough that no glyph falls outside the window's clip rectangle
    for (int i = 0; i < 10; ++i) text += "abcdefghij";
    begin_frame();
    const ImU32 given_u32 = ImGui::ColorConvertFloat4ToU32(given);
    const std::set<ImU32> allowed = {given_u32, ImGui::ColorConvertFloat4ToU32(ImVec4(0.8f, 1.0f, 0.8f, 1.0f)),
                                     ImGui::ColorConvertFloat4ToU32(ImVec4(1, 0, 0, 1)),
                                     ImGui::ColorConvertFloat4ToU32(ImVec4(0, 0, 0, 1))};
    size_t glitched = 0;
    Drawn d;
    for (int line = 0; line < 20; ++line) {
        d = draw_line(text, given);
        size_t plain_vertices = 0;
        for (const ImDrawVert& v : d.vertices) {
            EXPECT_TRUE(allowed.count(v.col)) << std::hex << v.col;
            plain_vertices += v.col == given_u32;
        }
        glitched += text.size() - plain_vertices / 4;
    }
    EXPECT_GT(glitched, 50u);  // about 5 in 100 of 2000 bytes
    EXPECT_LT(glitched, 160u);
    EXPECT_NEAR(d.item.x, ImGui::CalcTextSize(text.c_str()).x, 1.0f);  // monospace: swaps keep the width
    EXPECT_FLOAT_EQ(d.item.y, ImGui::GetFontSize() + 4.0f);
    end_frame();
}

TEST_F(StylesTest, BurstEmptyLineDrawsNothingButTakesALine) {
    effects_enabled = true;
    glitchBurstActive = true;
    begin_frame();
    Drawn d = draw_line("", ImVec4(0.2f, 1, 0.2f, 1));
    EXPECT_TRUE(d.vertices.empty());
    EXPECT_EQ(d.item.x, 0.0f);
    EXPECT_EQ(d.item.y, ImGui::GetFontSize() + 4.0f);
    end_frame();
}

// Regression: a burst drew byte by byte, so every non-ASCII character became replacement marks.
TEST_F(StylesTest, BurstKeepsMultiByteCharactersWhole) {
    effects_enabled = true;
    glitchBurstActive = true;
    const std::string texts[] = {
        "\xC3\xA9",                          // é, two bytes
        "\xE2\x80\x94 dash",                 // three bytes
        "caf\xC3\xA9 \xD0\x96 \xCE\xA9",     // Latin-1, Cyrillic, Greek
        "cut \xC3",                          // a sequence cut off at the end: one stray byte
    };
    std::srand(3);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        begin_frame();
        for (int round = 0; round < 20; ++round) {
            Drawn d = draw_line(text, ImVec4(0.2f, 1, 0.2f, 1));
            // Same width as the plain text whichever characters were swapped for (equally wide) glyphs:
            // nothing was measured or drawn in pieces.
            EXPECT_NEAR(d.item.x, ImGui::CalcTextSize(text.c_str()).x, 0.01f);
        }
        end_frame();
    }
    const struct {
        std::string text;
        size_t at, length;
    } lengths[] = {{"a", 0, 1}, {"\xC3\xA9", 0, 2}, {"\xE2\x80\x94", 0, 3}, {"\xF0\x9F\x98\x80", 0, 4},
                   {"\xC3", 0, 1}, {"\xE2\x80", 0, 1}, {"\xA9", 0, 1}, {"\xC3\x41", 0, 1}, {"ab", 2, 0}};
    for (const auto& c : lengths) EXPECT_EQ(utf8_sequence_length(c.text, c.at), c.length) << c.text;
}

// [SECTION] Overlay

TEST_F(StylesTest, OverlayScanLinesEveryThreePixelsAndGlow) {
    struct Case {
        float height;
        std::vector<float> lines;
    } cases[] = {{10.0f, {0, 3, 6, 9}}, {9.0f, {0, 3, 6}}, {0.0f, {}}};
    const ImU32 scan = IM_COL32(0, 255, 0, 25);
    for (const Case& c : cases) {
        begin_frame();
        ImDrawList* list = ImGui::GetForegroundDrawList();
        const int before = list->VtxBuffer.Size;
        CRTEffects::draw_overlay(list, ImVec2(300.0f, c.height));
        std::vector<float> ys;
        std::vector<ImDrawVert> glow;
        for (int i = before; i < list->VtxBuffer.Size; i += 4) {
            const ImDrawVert* q = &list->VtxBuffer[i];
            if (q[0].col == scan) {
                float y = 0, min_x = q[0].pos.x, max_x = q[0].pos.x;
                for (int k = 0; k < 4; ++k) {
                    y += q[k].pos.y / 4;
                    min_x = std::min(min_x, q[k].pos.x);
                    max_x = std::max(max_x, q[k].pos.x);
                }
                ys.push_back(y - 0.5f);  // ImGui centres 1-px lines on the pixel
                EXPECT_LE(min_x, 0.5f);
                EXPECT_GE(max_x, 300.0f);
            } else {
                glow.assign(q, q + 4);
            }
        }
        EXPECT_EQ(ys, c.lines) << c.height;
        if (c.height > 0) {
            ASSERT_EQ(glow.size(), 4u);
            for (const ImDrawVert& v : glow) {
                EXPECT_EQ(v.col & ~IM_COL32_A_MASK, IM_COL32(0, 255, 0, 0));
                EXPECT_EQ(v.col >> IM_COL32_A_SHIFT, v.pos.y == 0.0f ? 0u : 90u);
            }
        }
        end_frame();
    }
}

// [SECTION] Name colours

TEST(NameColours, HashOfSignedBytesPicksThePalette) {
    struct Case {
        std::string name;
        ImVec4 want;
    } cases[] = {
        {"", ImVec4(0, 1, 0, 1)},                   // h = 0
        {"a", ImVec4(0, 0.8f, 1, 1)},               // h = 97
        {"\xC3\xA9", ImVec4(1, 0.8f, 0, 1)},        // signed bytes; unsigned would give index 4
        {"ab", ImVec4(0, 0.8f, 1, 1)},              // 97 * 131 + 98 = 12805
    };
    for (const Case& c : cases) EXPECT_TRUE(same(ChatroomColors::get_color_for_name(c.name), c.want)) << c.name;
    EXPECT_TRUE(same(ChatroomColors::get_color_for_name("a very long user name that wraps the hash"),
                     ChatroomColors::get_color_for_name("a very long user name that wraps the hash")));
}

}  // namespace
