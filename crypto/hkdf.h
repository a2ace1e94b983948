// crypto/hkdf.h — HMAC-SHA256 and HKDF-SHA256 (RFC 5869) on libsodium's crypto_auth_hmacsha256, which this
// libsodium (1.0.18) has while its own HKDF came later. Bytes travel as std::string.
#pragma once
#include <cstddef>
#include <string>

#include "crypto/bytes.h"

// HMAC-SHA256 of `data` under a key of any length.
Key32 hmac_sha256(const std::string& key, const std::string& data);

// HKDF-Extract then HKDF-Expand: `length` bytes of output keying material. An empty salt means 32 zero
// bytes, as RFC 5869 says. "" when `length` is 0 or above 255 × 32, which the RFC does not allow.
std::string hkdf_sha256(const std::string& salt, const std::string& input_key, const std::string& info,
                        std::size_t length);
