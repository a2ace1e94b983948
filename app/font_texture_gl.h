// app/font_texture_gl.h — the font atlas as a one-channel texture.
//
// The GUI's back end uploads the atlas as RGBA, four bytes a pixel of which three are always white: with
// the full font table (CJK included) that texture is tens of megabytes, held by the software renderer for
// the whole run. An atlas with no colour glyphs goes up as one byte a pixel instead, read back as white
// with the coverage as alpha, which draws the same pixels.
#pragma once

struct ImFontAtlas;

// Uploads the atlas's coverage as a one-channel texture and sets it as the atlas's texture. False (and
// nothing changed) when the atlas has colour glyphs or the GL lacks texture swizzles: then the back end's
// RGBA upload is the way.
bool upload_alpha_font_texture(ImFontAtlas* atlas);

// Deletes the texture made above, if any (while the GL context is still current).
void release_alpha_font_texture();
