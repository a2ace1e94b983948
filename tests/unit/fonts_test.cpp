// tests/unit/fonts_test.cpp — the font table loads from the assets the build lays out, and Latin, Greek,
// Cyrillic, Hebrew, CJK, Arabic (joined forms too), symbol and emoji characters reach the atlas with visible
// glyphs; accents draw on their letter, and Arabic letters are as large as Latin ones.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <string>

#include "app/fonts.h"

namespace {

const std::string font_folder = std::string(BRINDLE_BINARY_DIR) + "/assets/fonts";

class FontTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ImGui::CreateContext();
        result = LoadFontTable(ImGui::GetIO().Fonts, font_folder);
    }
    static void TearDownTestSuite() { ImGui::DestroyContext(); }
    static FontLoadResult result;
};
FontLoadResult FontTable::result;

}  // namespace

TEST_F(FontTable, LoadsAndKeepsTheBigFont) {
    ASSERT_TRUE(result.ok) << result.error;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->Fonts.Size, 2);  // the 20 px font with three merged into it, and the 32 px one
    EXPECT_EQ(result.big_font, atlas->Fonts[1]);
    EXPECT_EQ(result.big_font->FontSize, 32.0f);
    EXPECT_EQ(atlas->Fonts[0]->FontSize, 20.0f);
}

TEST_F(FontTable, EveryScriptOfTheTableHasVisibleGlyphs) {
    ASSERT_TRUE(result.ok) << result.error;
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    struct Case { ImWchar code; const char* what; };
    const Case cases[] = {
        {0x4E2D, "CJK 中"}, {0x9F8D, "CJK 龍 (traditional)"}, {0x0628, "Arabic beh"},
        {0x0041, "Latin A"}, {0x00E9, "Latin-1 é"},
        {0x0416, "Cyrillic Ж"}, {0x03A9, "Greek Ω"}, {0x05E9, "Hebrew shin"}, {0x0151, "Latin Extended-A ő"},
        {0xFEDF, "Arabic lam, initial form"}, {0xFEFB, "Arabic lam-alef ligature"},
        {0xFFFD, "replacement symbol, drawn for characters no font has"},
        {0x1F600, "emoji 😀"}, {0x1F44D, "emoji 👍"}, {0x1F389, "emoji 🎉"}, {0x1F525, "emoji 🔥"},
        {0x1F1EB, "regional indicator F (flags)"}, {0x1F680, "emoji 🚀"}, {0x1F923, "emoji 🤣 (Unicode 9)"},
        {0x2764, "heavy black heart ❤"}, {0x2615, "hot beverage ☕"}, {0x2B50, "star ⭐"}, {0x231B, "hourglass ⌛"},
    };
    for (const Case& c : cases) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(c.code);
        ASSERT_NE(g, nullptr) << c.what;
        EXPECT_TRUE(g->Visible) << c.what;
        EXPECT_GT(g->X1 - g->X0, 0.0f) << c.what;
    }
}

TEST_F(FontTable, CombiningMarksDrawOverTheirLetterAndJoinersAreInvisible) {
    ASSERT_TRUE(result.ok) << result.error;
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    for (ImWchar mark : {0x0301, 0x0308, 0x0323}) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(mark);
        ASSERT_NE(g, nullptr) << std::hex << mark;
        EXPECT_EQ(g->AdvanceX, 0.0f) << std::hex << mark;
        EXPECT_LT(g->X0, 0.0f) << std::hex << mark << " must reach back over the letter before it";
    }
    // "é" as e + U+0301 is as wide as e alone.
    EXPECT_EQ(font->CalcTextSizeA(20.0f, FLT_MAX, 0.0f, "e\xCC\x81").x, font->CalcTextSizeA(20.0f, FLT_MAX, 0.0f, "e").x);
    // ❤️ (with the emoji style selector) and a joined sequence: no missing-glyph sign for the invisible parts.
    for (ImWchar invisible : {0x200D, 0xFE0F, 0xFE0E}) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(invisible);
        ASSERT_NE(g, nullptr) << std::hex << invisible;
        EXPECT_FALSE(g->Visible) << std::hex << invisible;
        EXPECT_EQ(g->AdvanceX, 0.0f) << std::hex << invisible;
    }
}

// A mark whose font gives it a width of its own is moved back over the letter (a fixture glyph: the
// table's fonts all give marks no width).
TEST(FontMarks, MarkWithAWidthMovesBackOverItsLetter) {
    ImGui::CreateContext();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* font = atlas->AddFontDefault();
    atlas->Build();
    font->AddGlyph(nullptr, 0x0301, 1.0f, 0.0f, 6.0f, 4.0f, 0, 0, 0, 0, 7.0f);
    font->AddGlyph(nullptr, 0x0041 + 0x10000, 0.0f, 0.0f, 5.0f, 5.0f, 0, 0, 0, 0, 7.0f);  // not a mark
    KeepMarksOnTheirLetter(font);
    const ImFontGlyph* mark = font->FindGlyphNoFallback(0x0301);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->AdvanceX, 0.0f);
    EXPECT_EQ(mark->X0, -6.0f);
    EXPECT_EQ(mark->X1, -1.0f);
    EXPECT_EQ(font->FindGlyphNoFallback(0x0041 + 0x10000)->AdvanceX, 7.0f);
    ImGui::DestroyContext();
}

// Arabic at the Latin em: an alef stands about as tall as a Latin l, a beh is as wide as a Latin n.
// (At the same pixel height as Latin the Arabic font's letters came out about two thirds as large.)
TEST_F(FontTable, ArabicLettersAreAsLargeAsLatinOnes) {
    ASSERT_TRUE(result.ok) << result.error;
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    auto height = [&](ImWchar c) { const ImFontGlyph* g = font->FindGlyphNoFallback(c); return g ? g->Y1 - g->Y0 : 0.0f; };
    auto advance = [&](ImWchar c) { const ImFontGlyph* g = font->FindGlyphNoFallback(c); return g ? g->AdvanceX : 0.0f; };
    const std::string fonts = font_folder;
    const float arabic_size = em_matched_size(fonts + "/NotoSans-VariableFont_wdth,wght.ttf",
                                              fonts + "/NotoNaskhArabic-VariableFont_wght.ttf", 20.0f);
    std::printf("Arabic at %.1f px: alef %.1f px tall, l %.1f; beh (isolated) %.1f px wide, n %.1f\n", arabic_size,
                height(0x0627), height('l'), advance(0xFE8F), advance('n'));
    EXPECT_GT(height(0x0627), 0.8f * height('l'));
    EXPECT_LT(height(0x0627), 1.25f * height('l'));
    EXPECT_GT(advance(0xFE8F), 0.8f * advance('n'));
    EXPECT_GT(arabic_size, 20.0f);
    EXPECT_EQ(em_matched_size(fonts + "/NotoSans-VariableFont_wdth,wght.ttf", "/nonexistent.ttf", 20.0f), 20.0f);
}

TEST_F(FontTable, AtlasStaysWithinCommonTextureLimits) {
    ASSERT_TRUE(result.ok) << result.error;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::printf("atlas %d x %d (%.1f MiB as RGBA), %d glyphs in the 20 px font\n", atlas->TexWidth, atlas->TexHeight,
                atlas->TexWidth * static_cast<double>(atlas->TexHeight) * 4 / (1024 * 1024), atlas->Fonts[0]->Glyphs.Size);
    EXPECT_LE(atlas->TexWidth, 4096);
    EXPECT_LE(atlas->TexHeight, 8192);
    // The glyphs of the full Chinese ranges at 2x2 oversampling need ~18 M texels; no power-of-two
    // rounding of the height beyond that.
    EXPECT_LT(static_cast<long>(atlas->TexWidth) * atlas->TexHeight, 24L * 1024 * 1024);
}

TEST(FontTableErrors, MissingFileIsReportedNotFatal) {
    ImGui::CreateContext();
    FontLoadResult r = LoadFontTable(ImGui::GetIO().Fonts, "/nonexistent-folder");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("NotoSans-VariableFont_wdth,wght.ttf"), std::string::npos);
    ImGui::DestroyContext();
}

TEST(FontTableErrors, CollectionFacePicksTraditionalChinese) {
    EXPECT_EQ(chinese_face_index(font_folder + "/NotoSansTC-VariableFont_wght.ttf"), 3);
    EXPECT_EQ(chinese_face_index(font_folder + "/NotoSans-VariableFont_wdth,wght.ttf"), 0);
    EXPECT_EQ(chinese_face_index("/nonexistent"), 0);
}
