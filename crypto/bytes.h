// crypto/bytes.h — fixed-size key types and the big-endian writer and reader behind the wire and state
// formats. A reader never reads past its input: a short read sets `ok` false and yields zeros.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using Key32 = std::array<unsigned char, 32>;
using Signature64 = std::array<unsigned char, 64>;
using Nonce24 = std::array<unsigned char, 24>;

// Values are appended big-endian. For example, u32(0x01020304) appends the bytes 01 02 03 04.
struct ByteWriter {
    std::string out;
    void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
    }
    void u64(std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
    }
    template <std::size_t N>
    void bytes(const std::array<unsigned char, N>& a) {
        out.append(reinterpret_cast<const char*>(a.data()), N);
    }
    void raw(const std::string& s) { out += s; }
};

// The reader keeps a reference to its input, so that string must outlive the reader.
struct ByteReader {
    explicit ByteReader(const std::string& input) : in(input) {}
    const std::string& in;
    std::size_t pos = 0;
    bool ok = true;

    // This never wraps, because `pos` only moves through take, which checks the remaining length
    // first, and through rest, which sets it to the end.
    std::size_t left() const { return in.size() - pos; }
    bool take(std::size_t n) {
        // Failure is sticky. Once `ok` is false every later take fails, and `pos` stays where the
        // first short read left it.
        if (!ok || left() < n) return ok = false;
        pos += n;
        return true;
    }
    std::uint8_t u8() { return take(1) ? static_cast<std::uint8_t>(in[pos - 1]) : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        // A short read anywhere in the four bytes returns 0, never a partly assembled value.
        for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
        return ok ? v : 0;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
        return ok ? v : 0;
    }
    template <std::size_t N>
    void bytes(std::array<unsigned char, N>& a) {
        // The array is zeroed first, so a failed read leaves zeros, as the other readers return.
        a.fill(0);
        if (take(N)) std::copy(in.begin() + static_cast<std::ptrdiff_t>(pos - N), in.begin() + static_cast<std::ptrdiff_t>(pos), a.begin());
    }
    // A flag byte that must be 0 or 1.
    bool flag() {
        const std::uint8_t v = u8();
        // A value above 1 marks the whole read as failed, and false is returned.
        if (v > 1) ok = false;
        return v == 1;
    }
    std::string rest() {
        // After a failure this yields an empty string, but it still moves to the end.
        std::string r = ok ? in.substr(pos) : std::string();
        pos = in.size();
        return r;
    }
};

// This copies the 32 key bytes into a string, the form the HMAC and HKDF functions take.
inline std::string key_bytes(const Key32& key) { return std::string(reinterpret_cast<const char*>(key.data()), key.size()); }
