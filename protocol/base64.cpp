// protocol/base64.cpp — to_base64 and from_base64 over libsodium's constant-time codec.
#include "protocol/base64.h"

#include <sodium.h>

#include <array>

std::string to_base64(const unsigned char* data, std::size_t length) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(length, variant), '\0');
    sodium_bin2base64(&out[0], out.size(), data, length, variant);
    out.resize(out.size() - 1);  // the encoder's terminating NUL
    return out;
}

bool from_base64(const std::string& text, unsigned char* out, std::size_t capacity, std::size_t& written) {
    std::size_t length = 0;
    // No ignored characters and no end pointer: the whole text must be valid base64.
    int rc = sodium_base642bin(out, capacity, text.data(), text.size(), nullptr, &length, nullptr,
                               sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0) return false;
    written = length;
    return true;
}

namespace {

constexpr unsigned char NOT_BASE64 = 0xFF;

constexpr std::array<unsigned char, 256> decoding_table() {
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) entry = NOT_BASE64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr std::array<unsigned char, 256> DECODING = decoding_table();

}  // namespace

bool from_base64_fast(const std::string& text, unsigned char* out, std::size_t capacity, std::size_t& written) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = text.size();
    // Padded groups only: "=" may close the last group (one or two of them) and nothing else.
    if (length % 4 != 0) return false;
    std::size_t padding = 0;
    if (length > 0 && in[length - 1] == '=') padding = (length > 1 && in[length - 2] == '=') ? 2 : 1;
    const std::size_t decoded = length / 4 * 3 - padding;
    if (decoded > capacity) return false;
    const std::size_t full_groups = padding ? length / 4 - 1 : length / 4;
    std::size_t at = 0;
    for (std::size_t g = 0; g < full_groups; ++g, in += 4) {
        const unsigned a = DECODING[in[0]], b = DECODING[in[1]], c = DECODING[in[2]], d = DECODING[in[3]];
        if (((a | b | c | d) & 0xC0) != 0) return false;  // NOT_BASE64 has these bits, every digit lacks them
        const unsigned bits = a << 18 | b << 12 | c << 6 | d;
        out[at++] = static_cast<unsigned char>(bits >> 16);
        out[at++] = static_cast<unsigned char>(bits >> 8);
        out[at++] = static_cast<unsigned char>(bits);
    }
    if (padding) {
        const unsigned a = DECODING[in[0]], b = DECODING[in[1]];
        const unsigned c = padding == 1 ? DECODING[in[2]] : 0;
        if (((a | b | c) & 0xC0) != 0) return false;
        // The bits past the last whole byte must be zero, or two texts would decode to the same bytes.
        if (padding == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return false;
        const unsigned bits = a << 18 | b << 12 | c << 6;
        out[at++] = static_cast<unsigned char>(bits >> 16);
        if (padding == 1) out[at++] = static_cast<unsigned char>(bits >> 8);
    }
    written = at;
    return true;
}
