// app/fonts.cpp — the font table: which files, sizes and glyph ranges make up the atlas.
//
// Glyph codes are 16 bits wide in this GUI build, so characters above U+FFFF (most emoji) cannot be drawn;
// their ranges fold into U+FFFD.
#include "app/fonts.h"

#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

const ImWchar arabic_ranges[] = {0x0600, 0x06FF, 0};

const char* const emoji_sample = u8"😀 😃 😄 😁 😂 🤣 😊 😇 🙂 🙃 😉";

bool file_readable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in.good();
}

// Face indices inside the Noto CJK collection: 0 JP, 1 KR, 2 SC, 3 TC, 4 HK.
constexpr int NOTO_CJK_TC_FACE = 3;

// The built ranges must outlive the atlas build, so they live for the process.
ImVector<ImWchar> emoji_ranges;

}  // namespace

int chinese_face_index(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char tag[4] = {};
    if (!in.read(tag, 4) || std::memcmp(tag, "ttcf", 4) != 0) return 0;
    // A collection: the Traditional Chinese face when it has one, else the first face.
    unsigned char header[8] = {};
    if (!in.read(reinterpret_cast<char*>(header), 8)) return 0;
    unsigned faces = (header[4] << 24) | (header[5] << 16) | (header[6] << 8) | header[7];
    return faces > NOTO_CJK_TC_FACE ? NOTO_CJK_TC_FACE : 0;
}

FontLoadResult LoadFontTable(ImFontAtlas* atlas, const std::string& folder) {
    FontLoadResult result;
    const std::string latin = folder + "/NotoSans-VariableFont_wdth,wght.ttf";
    const std::string chinese = folder + "/NotoSansTC-VariableFont_wght.ttf";
    const std::string arabic = folder + "/NotoNaskhArabic-VariableFont_wght.ttf";
    const std::string symbols = folder + "/NotoEmoji-VariableFont_wght.ttf";
    for (const std::string& path : {latin, chinese, arabic, symbols}) {
        if (!file_readable(path)) {
            result.error = "Font file missing: " + path;
            return result;
        }
    }

    // The full Chinese ranges at 2x2 oversampling need ~18 million texels; a 4096-wide atlas without the
    // power-of-two height rounding holds them in ~4096 x 4400 instead of 4096 x 8192.
    atlas->TexDesiredWidth = 4096;
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;

    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 2;
    config.PixelSnapH = false;
    config.MergeMode = false;
    atlas->AddFontFromFileTTF(latin.c_str(), 20.0f, &config, atlas->GetGlyphRangesDefault());

    config.MergeMode = true;
    ImFontConfig chinese_config = config;
    chinese_config.FontNo = chinese_face_index(chinese);
    atlas->AddFontFromFileTTF(chinese.c_str(), 20.0f, &chinese_config, atlas->GetGlyphRangesChineseFull());
    atlas->AddFontFromFileTTF(arabic.c_str(), 20.0f, &config, arabic_ranges);

    if (emoji_ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddText(emoji_sample);
        builder.AddRanges(atlas->GetGlyphRangesDefault());
        builder.AddRanges(atlas->GetGlyphRangesChineseFull());
        builder.BuildRanges(&emoji_ranges);
    }
    atlas->AddFontFromFileTTF(symbols.c_str(), 20.0f, &config, emoji_ranges.Data);

    result.big_font = atlas->AddFontFromFileTTF(latin.c_str(), 32.0f);
    if (!atlas->Build()) {
        result.error = "Font atlas could not be built";
        return result;
    }
    result.ok = true;
    return result;
}
