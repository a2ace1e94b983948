// app/frame_cache_gl.h — paints screen frames through an off-screen image (the plan is app/frame_cache.h).
// Main thread only, with the window's GL context current and the GUI's OpenGL back end initialised.
#pragma once
#include "app/frame_cache.h"

struct ImDrawData;
struct ImDrawList;

class ScreenPainter {
public:
    ScreenPainter() = default;
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;
    ~ScreenPainter() { release(); }

    // Paints the GUI's draw data with the moving overlay on top into the window's back buffer, repainting
    // the GUI only when it changed. Returns false when the window already shows exactly this, so there is
    // nothing to swap. Without off-screen images (an old GL) it paints everything every time.
    bool paint(const ImDrawData* gui, const ImDrawList* overlay, int width, int height);

    // Something else was presented (the boot screen, a game): the next frame repaints the window.
    void forget_screen() { state_.on_screen = false; }

    // Frees the off-screen image; call before the GL context goes.
    void release();

private:
    bool ensure_target(int width, int height);

    FrameCacheState state_;
    unsigned framebuffer_ = 0;
    unsigned texture_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool unsupported_ = false;
};
