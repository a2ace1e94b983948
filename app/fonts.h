// app/fonts.h — loads the program's font table into the GUI's font atlas.
#pragma once
#include <string>

struct ImFontAtlas;
struct ImFont;

struct FontLoadResult {
    bool ok = false;
    std::string error;          // "what: why" when ok is false
    ImFont* big_font = nullptr; // the 32-pixel font kept for titles
};

// Adds the five fonts (Latin 20 px default, CJK/Arabic/symbols merged into it, Latin 32 px) from
// `folder` (normally "fonts") and builds the atlas. Never aborts on a missing or unreadable file: the
// result names it, and the caller decides what to do.
FontLoadResult LoadFontTable(ImFontAtlas* atlas, const std::string& folder);

// The face index to use for the Chinese font: a font collection (.ttc) holds several faces, and the
// Traditional Chinese one is wanted; a single font file has just face 0.
int chinese_face_index(const std::string& path);
