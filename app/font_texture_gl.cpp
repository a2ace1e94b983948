// app/font_texture_gl.cpp — the one-channel font texture (see font_texture_gl.h).
#include "app/font_texture_gl.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>

#include <cstdint>

namespace {

// The one texture this file made; 0 means none, and it is swapped only after a new upload has
// succeeded.
GLuint g_font_texture = 0;

// Swizzles are GL 3.3, or an extension before it.
bool has_texture_swizzle() {
    // Both start at 0: a context that does not know these queries leaves them unchanged, and then
    // only the extension check decides.
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    return major > 3 || (major == 3 && minor >= 3) || SDL_GL_ExtensionSupported("GL_ARB_texture_swizzle");
}

}  // namespace

bool upload_alpha_font_texture(ImFontAtlas* atlas) {
    // Colour glyphs need real RGB. Without swizzles, a one-channel texture would sample as red
    // with alpha 1.
    if (atlas->TexPixelsUseColors || !has_texture_swizzle()) return false;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
    if (!pixels) return false;
    // Drains errors left by earlier calls, so the check after the upload reports only this
    // upload's calls.
    while (glGetError() != GL_NO_ERROR) {
    }
    // The caller's binding is restored afterwards, so the back end's GL state is untouched.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // As the back end sets up its own font texture.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Alpha rows are width bytes long, not a multiple of four; for example, a width of 1023 would
    // skew every row under the default 4-byte alignment.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    // Sampling then yields (1, 1, 1, coverage), the same colour the back end's white RGBA texture
    // gives.
    const GLint white_with_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
    const bool ok = glGetError() == GL_NO_ERROR;
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    // On failure only the new texture is deleted: the previous one and the atlas's ID stay as they
    // were.
    if (!ok) {
        glDeleteTextures(1, &texture);
        return false;
    }
    release_alpha_font_texture();
    g_font_texture = texture;
    atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture)));
    return true;
}

void release_alpha_font_texture() {
    // Does nothing when no texture is held, so repeated calls only delete once.
    if (g_font_texture == 0) return;
    glDeleteTextures(1, &g_font_texture);
    g_font_texture = 0;
}
