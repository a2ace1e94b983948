// app/frame_cache.h — presenting a screen frame without repainting what did not change.
//
// Under a software renderer a full repaint of the window costs milliseconds, and most idle frames differ
// from the one before only in the CRT flicker or noise bar. So the GUI (with the static scan lines) is
// painted into an off-screen image only when its draw data changed, and each presented frame copies that
// image and paints the moving overlay (flicker, noise bar, burst tint) on top. A frame in which neither
// changed is not presented at all. The decisions here need no window; app/frame_cache_gl.cpp does the GL.
#pragma once
#include <cstdint>

struct ImDrawData;
struct ImDrawList;

// A digest of everything the draw data would put on screen: vertices, indices, commands, display size.
// Equal digests mean the same pixels (the font texture is the only texture and its id is included).
std::uint64_t draw_data_digest(const ImDrawData* data);

// The same over one draw list (the moving overlay).
std::uint64_t draw_list_digest(const ImDrawList* list);

enum class FrameWork {
    Nothing,  // the screen already shows this frame: present nothing
    Overlay,  // copy the painted GUI, paint the moving overlay, present
    Full,     // paint the GUI into the off-screen image first
};

struct FrameCacheState {
    bool painted = false;             // the off-screen image holds a painted GUI of the current size
    bool on_screen = false;           // the window shows that image with `overlay_digest` on top
    std::uint64_t gui_digest = 0;     // of the GUI painted into the image
    std::uint64_t overlay_digest = 0; // of the overlay last presented over it
};

// What this frame needs, given its GUI and overlay digests; records the choice in `state` as done.
FrameWork plan_frame(FrameCacheState& state, std::uint64_t gui_digest, std::uint64_t overlay_digest);
