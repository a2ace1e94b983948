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

// Adds the six fonts (Latin 20 px default with Greek, Cyrillic, extended Latin and combining accents; Hebrew,
// CJK, Arabic with its joined forms (at the Latin em), and symbols and emoji merged into it; Latin 32 px) from
// `folder` (normally "fonts") and builds the atlas. Never aborts on a missing or unreadable file: the
// result names it, and the caller decides what to do.
FontLoadResult LoadFontTable(ImFontAtlas* atlas, const std::string& folder);

// Checks that every font file of the table is there and readable; on failure `error` names the file.
bool FontFilesPresent(const std::string& folder, std::string& error);

// The Latin part of the table only (20 px default and 32 px big font): enough for the boot sequence,
// built in a few milliseconds so the first frame need not wait for the large CJK atlas.
FontLoadResult LoadLatinFonts(ImFontAtlas* atlas, const std::string& folder);

// Builds the full table into a fresh atlas on a worker thread (its one-byte pixels ready), so the main thread
// only has to upload it. Poll with FullAtlasReady(); TakeFullAtlas() hands it over once (then null).
void StartFullAtlasBuild(const std::string& folder);
bool FullAtlasReady();
ImFontAtlas* TakeFullAtlas(FontLoadResult& result);
// Waits for a worker still building (a window closed within the first second) and frees its atlas.
void DiscardFullAtlas();

// The face index to use for the Chinese font: a font collection (.ttc) holds several faces, and the
// Traditional Chinese one is wanted; a single font file has just face 0.
int chinese_face_index(const std::string& path);

// The pixel height at which `other_font` has the same em as `reference_font` at `reference_size` (the atlas
// scales a font by its ascent minus descent, which differ widely between scripts). `reference_size` when
// either file cannot be read.
float em_matched_size(const std::string& reference_font, const std::string& other_font, float reference_size);

// After the atlas is built: combining marks take no room of their own (drawn over the letter before them),
// and the zero-width joiner and the emoji style selectors are invisible instead of drawn as missing.
void KeepMarksOnTheirLetter(ImFont* font);
