// packaging/icon.cpp — draws the application icon: a green-on-black CRT screen in a beige bezel with a
// ">_" prompt and scan lines, written as PNG files (our own small encoder: stored deflate blocks, so
// no image library is needed).
//
//   brindle-icon OUT_DIR      writes OUT_DIR/brindlewhisper-SIZE.png for SIZE 48, 128 and 256
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// [SECTION] Shapes as signed distances (negative inside), in units of the icon's width

float rounded_box(float x, float y, float cx, float cy, float half_w, float half_h, float radius) {
    float qx = std::fabs(x - cx) - half_w + radius, qy = std::fabs(y - cy) - half_h + radius;
    float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

float segment(float x, float y, float ax, float ay, float bx, float by, float half_width) {
    float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    float t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - t * dx, py - t * dy) - half_width;
}

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

// Paints `top` over `under` (both straight alpha).
Rgba over(Rgba under, Rgba top) {
    float a = top.a + under.a * (1 - top.a);
    if (a <= 0) return {};
    auto mix = [&](float t, float u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
    return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

// The colour of one sample point; size is the icon's width in pixels (scan lines follow pixel rows).
Rgba sample(float x, float y, int size) {
    Rgba c;
    if (rounded_box(x, y, 0.5f, 0.5f, 0.46f, 0.42f, 0.09f) < 0) c = over(c, {0.80f, 0.76f, 0.64f, 1});  // bezel
    if (rounded_box(x, y, 0.5f, 0.5f, 0.46f, 0.42f, 0.09f) < 0 && y > 0.86f) c = over(c, {0.62f, 0.58f, 0.48f, 1});
    if (rounded_box(x, y, 0.5f, 0.47f, 0.37f, 0.32f, 0.07f) < 0) {                                    // screen
        float glow = std::max(0.0f, 1.0f - std::hypot(x - 0.5f, y - 0.47f) * 2.2f);
        c = over(c, {0.02f, 0.08f + 0.10f * glow, 0.03f, 1});
        float prompt = std::min(segment(x, y, 0.26f, 0.33f, 0.40f, 0.45f, 0.035f),
                                segment(x, y, 0.40f, 0.45f, 0.26f, 0.57f, 0.035f));
        float cursor = rounded_box(x, y, 0.60f, 0.57f, 0.11f, 0.03f, 0.01f);
        float ink = std::min(prompt, cursor);
        if (ink < 0.04f) c = over(c, {0.2f, 1.0f, 0.35f, 0.35f * (1 - std::max(ink, 0.0f) / 0.04f)});  // halo
        if (ink < 0) c = over(c, {0.45f, 1.0f, 0.55f, 1});
        int row = static_cast<int>(y * size);
        if (size >= 64 && row % 3 == 2) c = over(c, {0, 0, 0, 0.35f});  // scan lines where they can show
    }
    if (rounded_box(x, y, 0.5f, 0.89f, 0.04f, 0.012f, 0.006f) < 0) c = over(c, {0.3f, 0.9f, 0.3f, 1});  // power lamp
    return c;
}

std::vector<uint8_t> draw(int size) {
    const int grid = 4;  // 16 samples per pixel smooth the edges
    std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
    for (int py = 0; py < size; ++py)
        for (int px = 0; px < size; ++px) {
            float r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < grid; ++sy)
                for (int sx = 0; sx < grid; ++sx) {
                    Rgba s = sample((px + (sx + 0.5f) / grid) / size, (py + (sy + 0.5f) / grid) / size, size);
                    r += s.r * s.a; g += s.g * s.a; b += s.b * s.a; a += s.a;
                }
            uint8_t* out = &rgba[(static_cast<size_t>(py) * size + px) * 4];
            auto byte = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
            out[0] = a > 0 ? byte(r / a) : 0;
            out[1] = a > 0 ? byte(g / a) : 0;
            out[2] = a > 0 ? byte(b / a) : 0;
            out[3] = byte(a / (grid * grid));
        }
    return rgba;
}

// [SECTION] PNG

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& body) {
    put32(png, static_cast<uint32_t>(body.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    png.insert(png.end(), typed.begin(), typed.end());
    put32(png, crc32(typed.data(), typed.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks: valid for every decoder, and simple.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> z = {0x78, 0x01};
    for (size_t at = 0; at < raw.size() || at == 0;) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
        if (n == 0) break;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) { a = (a + v) % 65521; b = (b + a) % 65521; }
    put32(z, (b << 16) | a);
    return z;
}

std::vector<uint8_t> encode_png(const std::vector<uint8_t>& rgba, int size) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, static_cast<uint32_t>(size));
    put32(header, static_cast<uint32_t>(size));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
    chunk(png, "IHDR", header);
    std::vector<uint8_t> raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), rgba.begin() + static_cast<long>(y) * size * 4, rgba.begin() + static_cast<long>(y + 1) * size * 4);
    }
    chunk(png, "IDAT", zlib_stored(raw));
    chunk(png, "IEND", {});
    return png;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: brindle-icon OUT_DIR\n");
        return 2;
    }
    for (int size : {48, 128, 256}) {
        std::string path = std::string(argv[1]) + "/brindlewhisper-" + std::to_string(size) + ".png";
        std::vector<uint8_t> png = encode_png(draw(size), size);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "brindle-icon: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
