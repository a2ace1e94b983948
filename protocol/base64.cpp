// protocol/base64.cpp — to_base64 and from_base64 over libsodium's constant-time codec.
#include "protocol/base64.h"

#include <sodium.h>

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
