// app/frame_cache.cpp — digests of draw data and the choice of what a frame repaints (see frame_cache.h).
#include "app/frame_cache.h"

#include <imgui.h>

#include <cstring>

namespace {

// 64-bit FNV-1a over 8-byte words (a frame holds tens of thousands of vertices; bytewise would show).
struct Digest {
    // The FNV-1a start value; each word step adds an xor-shift, so high bits reach the low ones.
    std::uint64_t h = 14695981039346656037ull;
    void word(std::uint64_t w) {
        h ^= w;
        h *= 1099511628211ull;
        h ^= h >> 29;
    }
    void bytes(const void* data, std::size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        // Whole 8-byte words are read through memcpy, so unaligned buffers are fine.
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            word(w);
        }
        // The 0 to 7 leftover bytes are zero-padded, and the size goes into the top byte. A
        // 12-byte buffer hashes one word, then 4 bytes xor (12 << 56). An empty buffer still adds
        // one word.
        std::uint64_t tail = 0;
        if (size > i) std::memcpy(&tail, p + i, size - i);
        word(tail ^ (static_cast<std::uint64_t>(size) << 56));
    }
    // Bit patterns are hashed, not values, so 0.0 and -0.0 give different digests; two floats fill
    // one word.
    void floats(float a, float b) {
        std::uint32_t x, y;
        std::memcpy(&x, &a, 4);
        std::memcpy(&y, &b, 4);
        word((static_cast<std::uint64_t>(x) << 32) | y);
    }
};

// Covers vertices, indices and, per command, the clip rectangle, texture, offsets, element count
// and callback pointer.
void add_list(Digest& d, const ImDrawList* list) {
    d.bytes(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    d.bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
        d.floats(cmd.ClipRect.x, cmd.ClipRect.y);
        d.floats(cmd.ClipRect.z, cmd.ClipRect.w);
        d.word(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
        d.word((static_cast<std::uint64_t>(cmd.VtxOffset) << 32) | cmd.IdxOffset);
        d.word(cmd.ElemCount);
        d.word(reinterpret_cast<std::uintptr_t>(cmd.UserCallback));
    }
}

}  // namespace

std::uint64_t draw_data_digest(const ImDrawData* data) {
    Digest d;
    // Null or invalid draw data gives the bare start value, the same as an empty digest.
    if (!data || !data->Valid) return d.h;
    // Display size and position are hashed too, so a resize changes the digest even when every
    // list is identical.
    d.floats(data->DisplaySize.x, data->DisplaySize.y);
    d.floats(data->DisplayPos.x, data->DisplayPos.y);
    for (int i = 0; i < data->CmdListsCount; ++i) add_list(d, data->CmdLists[i]);
    return d.h;
}

std::uint64_t draw_list_digest(const ImDrawList* list) {
    Digest d;
    if (list) add_list(d, list);
    return d.h;
}

// Full when nothing was painted yet or the GUI digest changed. Overlay when only the overlay
// digest changed, or when on_screen was cleared. Otherwise Nothing. Clearing painted forces Full.
FrameWork plan_frame(FrameCacheState& state, std::uint64_t gui_digest, std::uint64_t overlay_digest) {
    FrameWork work = FrameWork::Nothing;
    if (!state.painted || gui_digest != state.gui_digest) {
        work = FrameWork::Full;
    } else if (!state.on_screen || overlay_digest != state.overlay_digest) {
        work = FrameWork::Overlay;
    }
    // The digests are stored whatever the result, so the next call compares against this frame.
    state.painted = true;
    state.on_screen = true;
    state.gui_digest = gui_digest;
    state.overlay_digest = overlay_digest;
    return work;
}
