// protocol/base64.h — base64 as every relay line carries it: RFC 4648's standard alphabet, "=" padding, no
// line breaks. Keys, nonces, ciphertexts and signed key messages travel in it.
#pragma once
#include <cstddef>
#include <string>

std::string to_base64(const unsigned char* data, std::size_t length);
// Decodes the whole text; false on any character outside the alphabet (blanks and line feeds included),
// wrong padding, a truncated group, or more than `capacity` bytes. `written` gets the decoded length.
bool from_base64(const std::string& text, unsigned char* out, std::size_t capacity, std::size_t& written);

// The same decoding, accepting and refusing exactly what from_base64 does, through a lookup table: several
// times faster, but its memory accesses follow the text, so it is only for bulk bytes that are no key: a
// sealed payload's nonce and ciphertext (which cross the relay as they are) and a received file's chunks
// (which are written to disk as they are). Keys and every other plaintext keep the constant-time codec.
bool from_base64_fast(const std::string& text, unsigned char* out, std::size_t capacity, std::size_t& written);
