// app/fonts.cpp — the font table: which files, sizes and glyph ranges make up the atlas.
//
// Glyph codes are 32 bits wide in this GUI build, so emoji above U+FFFF are drawn, in monochrome outlines
// from the symbol font, tinted like the text around them.
#include "app/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Arabic letters and the joined (presentation) forms the shaping step turns them into.
const ImWchar arabic_ranges[] = {0x0600, 0x06FF, 0xFB50, 0xFDFF, 0xFE70, 0xFEFF, 0};
// Hebrew letters and points, and the Hebrew presentation forms.
const ImWchar hebrew_ranges[] = {0x0590, 0x05FF, 0xFB1D, 0xFB4F, 0};
// What the Latin font itself carries beyond Latin-1: Latin Extended-A and -B, Greek and Cyrillic.
// The combining accents (U+0300 to U+036F) come too: an accent with no composed form is drawn on its letter.
const ImWchar latin_ranges[] = {0x0020, 0x00FF, 0x0100, 0x024F, 0x0300, 0x036F, 0x0370, 0x03FF, 0x0400, 0x052F,
                                0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0};
// Emoji and the symbols people type as emoji: arrows, technical signs (⌛ ⏰), geometric shapes, the
// miscellaneous symbols and dingbats (☀ ☕ ✅ ❤), stars and arrows (⭐), and the whole emoji plane block
// U+1F000 to U+1FAFF (regional indicators for flags, pictographs, faces, transport, supplemental symbols).
const ImWchar emoji_ranges_table[] = {0x2190, 0x21FF, 0x2300, 0x23FF, 0x25A0, 0x27BF, 0x2900, 0x297F,
                                      0x2B00, 0x2BFF, 0x1F000, 0x1FAFF, 0};
// Joiners and emoji/text style selectors: drawn as nothing rather than as the missing-glyph sign.
const ImWchar invisible_joiners[] = {0x200D, 0xFE0E, 0xFE0F};
// Combining marks that must not move the pen: diacritical marks and their extensions and supplement, marks
// for symbols, half marks.
const ImWchar combining_ranges[] = {0x0300, 0x036F, 0x1AB0, 0x1AFF, 0x1DC0, 0x1DFF, 0x20D0, 0x20FF,
                                    0xFE20, 0xFE2F, 0};

bool file_readable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in.good();
}

// Face indices inside the Noto CJK collection: 0 JP, 1 KR, 2 SC, 3 TC, 4 HK.
constexpr int NOTO_CJK_TC_FACE = 3;

// The built ranges must outlive the atlas build, so they live for the process.
ImVector<ImWchar> symbol_ranges;

const char* const LATIN_FILE = "/NotoSans-VariableFont_wdth,wght.ttf";
const char* const TABLE_FILES[] = {LATIN_FILE, "/NotoSansTC-VariableFont_wght.ttf",
                                   "/NotoNaskhArabic-VariableFont_wght.ttf", "/NotoEmoji-VariableFont_wght.ttf",
                                   "/NotoSansHebrew-Regular.ttf"};

// Height of the em box over the height stb_truetype scales a font by (ascent minus descent, from the
// font's horizontal header), as FreeType reads them; 0 when the file cannot be read.
double em_share_of_height(const std::string& path, int face_index) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return 0.0;
    double share = 0.0;
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), face_index, &face) == 0) {
        const double height = static_cast<double>(face->ascender) - static_cast<double>(face->descender);
        if (height > 0 && face->units_per_EM > 0) share = face->units_per_EM / height;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return share;
}

ImFontConfig table_config() {
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 2;
    config.PixelSnapH = false;
    config.MergeMode = false;
    return config;
}

// The worker's atlas: written by the worker until `full_ready` is set, then only by the main thread.
ImFontAtlas* full_atlas = nullptr;
FontLoadResult full_result;
std::atomic<bool> full_ready{false};
std::thread full_worker;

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

bool FontFilesPresent(const std::string& folder, std::string& error) {
    for (const char* name : TABLE_FILES) {
        if (!file_readable(folder + name)) {
            error = "Font file missing: " + folder + name;
            return false;
        }
    }
    return true;
}

FontLoadResult LoadLatinFonts(ImFontAtlas* atlas, const std::string& folder) {
    FontLoadResult result;
    const std::string latin = folder + LATIN_FILE;
    if (!file_readable(latin)) {
        result.error = "Font file missing: " + latin;
        return result;
    }
    ImFontConfig config = table_config();
    atlas->AddFontFromFileTTF(latin.c_str(), 20.0f, &config, latin_ranges);
    result.big_font = atlas->AddFontFromFileTTF(latin.c_str(), 32.0f, nullptr, latin_ranges);
    result.ok = atlas->Build();
    if (!result.ok) result.error = "Font atlas could not be built";
    return result;
}

void StartFullAtlasBuild(const std::string& folder) {
    full_atlas = IM_NEW(ImFontAtlas)();
    full_worker = std::thread([folder]() {
        // Build() leaves one byte a pixel, which is what the window uploads; an RGBA copy (four times the
        // size, about 78 MiB for the full table) is made only by a renderer that cannot take that.
        full_result = LoadFontTable(full_atlas, folder);
        full_ready = true;
    });
}

bool FullAtlasReady() { return full_ready.load(); }

ImFontAtlas* TakeFullAtlas(FontLoadResult& result) {
    if (!full_ready.load() || !full_atlas) return nullptr;
    full_worker.join();
    result = full_result;
    ImFontAtlas* atlas = full_atlas;
    full_atlas = nullptr;
    return atlas;
}

void DiscardFullAtlas() {
    if (full_worker.joinable()) full_worker.join();
    if (full_atlas) IM_DELETE(full_atlas);
    full_atlas = nullptr;
}

FontLoadResult LoadFontTable(ImFontAtlas* atlas, const std::string& folder) {
    FontLoadResult result;
    if (!FontFilesPresent(folder, result.error)) return result;
    const std::string latin = folder + TABLE_FILES[0];
    const std::string chinese = folder + TABLE_FILES[1];
    const std::string arabic = folder + TABLE_FILES[2];
    const std::string symbols = folder + TABLE_FILES[3];
    const std::string hebrew = folder + TABLE_FILES[4];

    // The full Chinese ranges at 2x2 oversampling need ~18 million texels; a 4096-wide atlas without the
    // power-of-two height rounding holds them in ~4096 x 4400 instead of 4096 x 8192.
    atlas->TexDesiredWidth = 4096;
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;

    ImFontConfig config = table_config();
    atlas->AddFontFromFileTTF(latin.c_str(), 20.0f, &config, latin_ranges);

    config.MergeMode = true;
    atlas->AddFontFromFileTTF(hebrew.c_str(), 20.0f, &config, hebrew_ranges);
    ImFontConfig chinese_config = config;
    chinese_config.FontNo = chinese_face_index(chinese);
    atlas->AddFontFromFileTTF(chinese.c_str(), 20.0f, &chinese_config, atlas->GetGlyphRangesChineseFull());
    // The Arabic font gives most of its height to marks above and below the letters: at the Latin pixel
    // height its letters came out far smaller than Latin ones. Sized so both have the same em.
    atlas->AddFontFromFileTTF(arabic.c_str(), em_matched_size(latin, arabic, 20.0f), &config, arabic_ranges);

    if (symbol_ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(emoji_ranges_table);
        builder.AddRanges(atlas->GetGlyphRangesDefault());
        builder.AddRanges(atlas->GetGlyphRangesChineseFull());
        builder.BuildRanges(&symbol_ranges);
    }
    // Some three thousand symbols: without oversampling they take a quarter of the atlas room, and a symbol
    // needs no sub-pixel placement.
    ImFontConfig symbol_config = config;
    symbol_config.OversampleH = 1;
    symbol_config.OversampleV = 1;
    symbol_config.PixelSnapH = true;
    atlas->AddFontFromFileTTF(symbols.c_str(), 20.0f, &symbol_config, symbol_ranges.Data);

    result.big_font = atlas->AddFontFromFileTTF(latin.c_str(), 32.0f, nullptr, latin_ranges);
    if (!atlas->Build()) {
        result.error = "Font atlas could not be built";
        return result;
    }
    for (ImFont* font : atlas->Fonts) KeepMarksOnTheirLetter(font);
    result.ok = true;
    return result;
}

float em_matched_size(const std::string& reference_font, const std::string& other_font, float reference_size) {
    const double reference = em_share_of_height(reference_font, 0);
    const double other = em_share_of_height(other_font, 0);
    if (reference <= 0.0 || other <= 0.0) return reference_size;
    return static_cast<float>(reference_size * reference / other);
}

void KeepMarksOnTheirLetter(ImFont* font) {
    for (ImFontGlyph& glyph : font->Glyphs) {
        // The symbol font draws joiners and selectors as visible boxes (for showing them in text about them).
        if (std::find(std::begin(invisible_joiners), std::end(invisible_joiners), glyph.Codepoint) !=
            std::end(invisible_joiners)) {
            glyph.Visible = 0;
            glyph.X1 = glyph.X0;
            glyph.AdvanceX = 0.0f;
            continue;
        }
        bool mark = false;
        for (int i = 0; combining_ranges[i]; i += 2)
            mark = mark || (glyph.Codepoint >= combining_ranges[i] && glyph.Codepoint <= combining_ranges[i + 1]);
        if (!mark || glyph.AdvanceX == 0.0f) continue;
        // A mark drawn where the pen is would sit after its letter: it moves back over it instead.
        glyph.X0 -= glyph.AdvanceX;
        glyph.X1 -= glyph.AdvanceX;
        glyph.AdvanceX = 0.0f;
    }
    for (ImWchar c : invisible_joiners)
        if (!font->FindGlyphNoFallback(c)) font->AddGlyph(nullptr, c, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f);
    font->BuildLookupTable();
}
