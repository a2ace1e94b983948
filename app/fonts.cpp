// app/fonts.cpp — the font table: which files, sizes and glyph ranges make up the atlas.
//
// Glyph codes are 16 bits wide in this GUI build, so characters above U+FFFF (most emoji) cannot be drawn;
// their ranges fold into U+FFFD.
#include "app/fonts.h"

#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// Arabic letters and the joined (presentation) forms the shaping step turns them into.
const ImWchar arabic_ranges[] = {0x0600, 0x06FF, 0xFB50, 0xFDFF, 0xFE70, 0xFEFF, 0};
// Hebrew letters and points, and the Hebrew presentation forms.
const ImWchar hebrew_ranges[] = {0x0590, 0x05FF, 0xFB1D, 0xFB4F, 0};
// What the Latin font itself carries beyond Latin-1: Latin Extended-A and -B, Greek and Cyrillic.
const ImWchar latin_ranges[] = {0x0020, 0x00FF, 0x0100, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F,
                                0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0};

const char* const emoji_sample = u8"😀 😃 😄 😁 😂 🤣 😊 😇 🙂 🙃 😉";

bool file_readable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in.good();
}

// Face indices inside the Noto CJK collection: 0 JP, 1 KR, 2 SC, 3 TC, 4 HK.
constexpr int NOTO_CJK_TC_FACE = 3;

// The built ranges must outlive the atlas build, so they live for the process.
ImVector<ImWchar> emoji_ranges;

const char* const LATIN_FILE = "/NotoSans-VariableFont_wdth,wght.ttf";
const char* const TABLE_FILES[] = {LATIN_FILE, "/NotoSansTC-VariableFont_wght.ttf",
                                   "/NotoNaskhArabic-VariableFont_wght.ttf", "/NotoEmoji-VariableFont_wght.ttf",
                                   "/NotoSansHebrew-Regular.ttf"};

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
        full_result = LoadFontTable(full_atlas, folder);
        if (full_result.ok) {
            unsigned char* pixels = nullptr;
            int width = 0, height = 0;
            full_atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
        }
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
    atlas->AddFontFromFileTTF(arabic.c_str(), 20.0f, &config, arabic_ranges);

    if (emoji_ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddText(emoji_sample);
        builder.AddRanges(atlas->GetGlyphRangesDefault());
        builder.AddRanges(atlas->GetGlyphRangesChineseFull());
        builder.BuildRanges(&emoji_ranges);
    }
    atlas->AddFontFromFileTTF(symbols.c_str(), 20.0f, &config, emoji_ranges.Data);

    result.big_font = atlas->AddFontFromFileTTF(latin.c_str(), 32.0f, nullptr, latin_ranges);
    if (!atlas->Build()) {
        result.error = "Font atlas could not be built";
        return result;
    }
    result.ok = true;
    return result;
}
