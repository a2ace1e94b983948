// crypto/hkdf.cpp — HMAC-SHA256 and HKDF-SHA256 (see hkdf.h).
#include "crypto/hkdf.h"

#include <sodium.h>

Key32 hmac_sha256(const std::string& key, const std::string& data) {
    crypto_auth_hmacsha256_state state;
    // The HMAC state holds material derived from the key, so it is wiped before returning.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    Key32 mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    sodium_memzero(&state, sizeof state);
    return mac;
}

std::string hkdf_sha256(const std::string& salt, const std::string& input_key, const std::string& info,
                        std::size_t length) {
    constexpr std::size_t hash_length = crypto_auth_hmacsha256_BYTES;
    if (length == 0 || length > 255 * hash_length) return "";
    // The extract step: the pseudorandom key is HMAC(salt, input key).
    const Key32 prk = hmac_sha256(salt.empty() ? std::string(hash_length, '\0') : salt, input_key);
    const std::string prk_bytes = key_bytes(prk);
    std::string output, block;
    // T(n) is HMAC(PRK, T(n−1) + info + n), with T(0) empty. For example, a length of 40 takes two
    // blocks, 64 bytes, cut to 40. The length cap keeps the counter at 255 or less, so it fits in
    // one byte.
    for (unsigned counter = 1; output.size() < length; ++counter) {
        const Key32 t = hmac_sha256(prk_bytes, block + info + static_cast<char>(counter));
        block = key_bytes(t);
        output += block;
    }
    output.resize(length);
    return output;
}
