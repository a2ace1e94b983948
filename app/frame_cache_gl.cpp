// app/frame_cache_gl.cpp — the GL side of ScreenPainter: one framebuffer object with a colour texture the
// size of the window; copied to the window with a framebuffer blit (a plain copy, no blending).
#include "app/frame_cache_gl.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

namespace {

// Framebuffer objects are GL 3.0; their entry points are looked up at run time like the back end's own.
struct FramebufferCalls {
    PFNGLGENFRAMEBUFFERSPROC gen = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC remove = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC attach = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC status = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blit = nullptr;
    // Resolves all six entry points through SDL and returns true only when each one is found. One
    // null is enough for ensure_target to mark the painter unsupported, and that mark is never
    // cleared.
    bool load() {
        gen = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glGenFramebuffers"));
        remove = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glDeleteFramebuffers"));
        bind = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBindFramebuffer"));
        attach = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(SDL_GL_GetProcAddress("glFramebufferTexture2D"));
        status = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(SDL_GL_GetProcAddress("glCheckFramebufferStatus"));
        blit = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBlitFramebuffer"));
        return gen && remove && bind && attach && status && blit;
    }
};

// One table for the whole process. It is filled again on every rebuild of the target. release()
// reaches `remove` only while framebuffer_ is nonzero, and that happens only after load()
// succeeded.
FramebufferCalls& calls() {
    static FramebufferCalls c;
    return c;
}

void clear_black() {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Wraps one draw list in a draw data the size of the window so the GL back end can paint it. A
// null or empty list paints nothing. The const_cast is needed because CmdLists holds non-const
// pointers. A scale of 1 maps list coordinates one to one onto window pixels.
void paint_list(const ImDrawList* list, int width, int height) {
    if (!list || list->IdxBuffer.Size == 0) return;
    ImDrawList* lists[] = {const_cast<ImDrawList*>(list)};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.TotalIdxCount = list->IdxBuffer.Size;
    data.TotalVtxCount = list->VtxBuffer.Size;
    data.DisplayPos = ImVec2(0.0f, 0.0f);
    data.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    data.FramebufferScale = ImVec2(1.0f, 1.0f);
    ImGui_ImplOpenGL3_RenderDrawData(&data);
}

}  // namespace

// Keeps the existing image when it exists at this exact size. Otherwise it frees the image and
// builds a new one. Once unsupported_ is set, every later call returns false at once, so paint
// takes its direct path from then on.
bool ScreenPainter::ensure_target(int width, int height) {
    if (unsupported_) return false;
    if (framebuffer_ != 0 && width == width_ && height == height_) return true;
    release();
    if (!calls().load()) {
        unsupported_ = true;
        return false;
    }
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // No pixel data is passed, so the texture's contents are undefined until the first Full paint
    // clears it.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    calls().gen(1, &framebuffer_);
    calls().bind(GL_FRAMEBUFFER, framebuffer_);
    calls().attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    const bool complete = calls().status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    // Unbound before any return, so later drawing goes to the window and not to the new image.
    calls().bind(GL_FRAMEBUFFER, 0);
    if (!complete) {
        release();
        unsupported_ = true;
        return false;
    }
    width_ = width;
    height_ = height;
    // A new image holds nothing painted yet, so a fresh state makes the next plan_frame choose
    // Full.
    state_ = FrameCacheState{};
    return true;
}

bool ScreenPainter::paint(const ImDrawData* gui, const ImDrawList* overlay, int width, int height) {
    glViewport(0, 0, width, height);
    // Fallback path: clears the window and paints the GUI and the overlay directly every time. It
    // always returns true so the caller swaps.
    if (!ensure_target(width, height)) {
        clear_black();
        ImGui_ImplOpenGL3_RenderDrawData(const_cast<ImDrawData*>(gui));
        paint_list(overlay, width, height);
        return true;
    }
    // plan_frame records its choice in state_ as done, so the painting below must carry out
    // exactly that choice.
    const FrameWork work = plan_frame(state_, draw_data_digest(gui), draw_list_digest(overlay));
    if (work == FrameWork::Nothing) return false;
    glDisable(GL_SCISSOR_TEST);  // a blit and a clear obey the scissor box
    if (work == FrameWork::Full) {
        calls().bind(GL_FRAMEBUFFER, framebuffer_);
        clear_black();
        ImGui_ImplOpenGL3_RenderDrawData(const_cast<ImDrawData*>(gui));
        calls().bind(GL_FRAMEBUFFER, 0);
        // Disabled again after the GUI paint, so the blit below copies the whole image and not
        // only the last scissor box.
        glDisable(GL_SCISSOR_TEST);
    }
    calls().bind(GL_READ_FRAMEBUFFER, framebuffer_);
    calls().bind(GL_DRAW_FRAMEBUFFER, 0);
    // A one-to-one copy of the same rectangle, with no scaling. width and height equal the image
    // size because ensure_target rebuilt it for them.
    calls().blit(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    calls().bind(GL_FRAMEBUFFER, 0);
    // The overlay goes only into the window's back buffer, after the copy. The image therefore
    // keeps the bare GUI for the next Overlay frame.
    paint_list(overlay, width, height);
    return true;
}

void ScreenPainter::release() {
    if (framebuffer_ != 0) calls().remove(1, &framebuffer_);
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    framebuffer_ = 0;
    texture_ = 0;
    width_ = height_ = 0;
    // With painted and on_screen both false, a later image starts from a Full paint.
    state_ = FrameCacheState{};
}
