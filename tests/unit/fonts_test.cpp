// tests/unit/fonts_test.cpp — the font table loads from the assets the build lays out, and Latin, Greek,
// Cyrillic, Hebrew, CJK, Arabic (joined forms too) and symbol characters reach the atlas with visible glyphs.
#include <gtest/gtest.h>
#include <imgui.h>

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
        {0xFFFD, "replacement symbol that stands in for emoji above U+FFFF"},
    };
    for (const Case& c : cases) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(c.code);
        ASSERT_NE(g, nullptr) << c.what;
        EXPECT_TRUE(g->Visible) << c.what;
        EXPECT_GT(g->X1 - g->X0, 0.0f) << c.what;
    }
}

TEST_F(FontTable, AtlasStaysWithinCommonTextureLimits) {
    ASSERT_TRUE(result.ok) << result.error;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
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
