// server/relay_lines.cpp — the relay's line forms: parsing what clients send, building what they receive.
#include "server/relay_lines.h"

#include <sodium.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <vector>

#include "protocol/base64.h"
#include "protocol/text.h"
#include "protocol/texts.h"

namespace brindle::server {

RelayLine parse_relay_line(std::string_view line) {
    RelayLine out;
    if (line.empty()) {
        out.kind = RelayLineKind::empty;
        return out;
    }
    bool to = starts_with(line, "TO:");  // nearly every line: asked first
    if (!to && starts_with(line, "KEYEX_CAPS:")) {
        out.kind = RelayLineKind::capabilities;
        out.payload = line.substr(11);
        return out;
    }
    if (!to && starts_with(line, "QUEUE")) {
        if (starts_with(line, "QUEUE:")) out.kind = RelayLineKind::queue, out.payload = line.substr(6);
        else if (starts_with(line, "QUEUE_ACK:")) out.kind = RelayLineKind::queue_ack, out.payload = line.substr(10);
        return out;
    }
    if (!to && starts_with(line, "DEVICE:")) {
        out.kind = RelayLineKind::device;
        out.payload = line.substr(7);
        return out;
    }
    bool reannounce = !to && starts_with(line, "KEYEX_FROM:");
    if (!to && !reannounce) return out;
    size_t head = to ? 3 : 11;
    size_t bar = line.find('|', head);
    if (bar == std::string_view::npos || bar == head) return out;  // no separator or empty name
    out.target = line.substr(head, bar - head);
    out.payload = line.substr(bar + 1);
    if (reannounce) {
        out.kind = RelayLineKind::reannounce;
    } else if (starts_with(out.payload, "KEYEX:")) {
        out.kind = RelayLineKind::key_offer;
        out.payload.remove_prefix(6);
    } else {
        out.kind = RelayLineKind::send;
    }
    return out;
}

namespace {
// 0 for the characters of standard base64 ("=" included), 1 for every other byte. Looked up without a
// branch per byte: this runs over every forwarded line, and a comparison chain per character was the
// largest single cost of routing one.
struct Base64Class {
    unsigned char bad[256];
    constexpr Base64Class() : bad() {
        for (int b = 0; b < 256; ++b) {
            bool good = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '+' ||
                        b == '/' || b == '=';
            bad[b] = good ? 0 : 1;
        }
    }
};
constexpr Base64Class BASE64_CLASS;

// True when every byte of [data, data + size) is a base64 character.
bool all_base64_bytes(const unsigned char* p, size_t size) {
    unsigned bad = 0;
    size_t i = 0;
    // Four independent accumulators per step keep the loads from waiting on each other.
    for (; i + 8 <= size; i += 8) {
        unsigned a = BASE64_CLASS.bad[p[i]] | BASE64_CLASS.bad[p[i + 1]];
        unsigned b = BASE64_CLASS.bad[p[i + 2]] | BASE64_CLASS.bad[p[i + 3]];
        unsigned c = BASE64_CLASS.bad[p[i + 4]] | BASE64_CLASS.bad[p[i + 5]];
        unsigned d = BASE64_CLASS.bad[p[i + 6]] | BASE64_CLASS.bad[p[i + 7]];
        bad |= a | b | c | d;
        if (bad) return false;
    }
    for (; i < size; ++i) bad |= BASE64_CLASS.bad[p[i]];
    return bad == 0;
}

#if defined(__SSE2__)
// All-ones in each byte of x that lies in [lo, hi] (as unsigned bytes): x - lo, saturated down by hi - lo,
// is zero exactly then.
inline __m128i bytes_in_range(__m128i x, unsigned char lo, unsigned char hi) {
    __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo)));
    __m128i over = _mm_subs_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo)));
    return _mm_cmpeq_epi8(over, _mm_setzero_si128());
}

// Sixteen bytes at a time: about a quarter of the table's cost per byte on a line of a few hundred bytes,
// and this runs over every forwarded line. Letters are checked in one range after setting bit 5 (which
// maps A-Z onto a-z and no other byte into a-z); '/' sits just below the digits, so '/'-'9' is one range.
bool all_base64(const char* data, size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    if (size >= 16) {
        const __m128i case_bit = _mm_set1_epi8(0x20);
        const __m128i plus = _mm_set1_epi8('+'), equals = _mm_set1_epi8('=');
        __m128i good_all = _mm_set1_epi8(-1);
        for (; i + 16 <= size; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            __m128i good = _mm_or_si128(bytes_in_range(_mm_or_si128(x, case_bit), 'a', 'z'),
                                        bytes_in_range(x, '/', '9'));
            good = _mm_or_si128(good, _mm_or_si128(_mm_cmpeq_epi8(x, plus), _mm_cmpeq_epi8(x, equals)));
            good_all = _mm_and_si128(good_all, good);
        }
        if (_mm_movemask_epi8(good_all) != 0xFFFF) return false;
    }
    return all_base64_bytes(p + i, size - i);
}
#else
bool all_base64(const char* data, size_t size) {
    return all_base64_bytes(reinterpret_cast<const unsigned char*>(data), size);
}
#endif
}  // namespace

bool forwardable_payload(std::string_view payload) {
    if (payload == "/typing") return true;
    constexpr size_t NONCE_TEXT = 32;  // base64 of 24 bytes
    if (payload.size() <= NONCE_TEXT + 2 || payload.compare(NONCE_TEXT, 2, "::") != 0) return false;
    return all_base64(payload.data(), NONCE_TEXT) &&
           all_base64(payload.data() + NONCE_TEXT + 2, payload.size() - NONCE_TEXT - 2);
}

namespace {
// Decimal digits without a sign or leading zero, whose value is at most `max`.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 19 || text[0] == '0') return false;
    value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<uint64_t>(ch - '0');
    }
    return value <= max;
}

bool lower_hex(std::string_view text) {
    for (char ch : text)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
}
}  // namespace

bool parse_device_id(std::string_view text, uint32_t& device) {
    uint64_t value = 0;
    if (!parse_decimal(text, UINT32_MAX, value)) return false;
    device = static_cast<uint32_t>(value);
    return true;
}

bool parse_entry_id(std::string_view text, int64_t& entry) {
    uint64_t value = 0;
    if (!parse_decimal(text, INT64_MAX, value)) return false;
    entry = static_cast<int64_t>(value);
    return true;
}

QueueLine parse_queue_line(std::string_view fields) {
    QueueLine out;
    std::string_view* parts[] = {&out.peer, nullptr, &out.message_id};
    std::string_view device;
    parts[1] = &device;
    for (auto* part : parts) {
        size_t bar = fields.find('|');
        if (bar == std::string_view::npos) {
            *part = fields;
            return out;
        }
        *part = fields.substr(0, bar);
        fields.remove_prefix(bar + 1);
    }
    out.payload = fields;
    if (out.payload.size() > QUEUE_PAYLOAD_MAX) {
        out.verdict = QueueLine::Verdict::too_large;
        return out;
    }
    bool ok = !out.peer.empty() && out.peer.size() <= 64 && parse_device_id(device, out.device) &&
              out.message_id.size() == 32 && lower_hex(out.message_id) && !out.payload.empty() &&
              all_base64(out.payload.data(), out.payload.size());
    if (ok) out.verdict = QueueLine::Verdict::ok;
    return out;
}

bool valid_capability_list(std::string_view list) {
    if (list.empty() || list.size() > 256) return false;
    for (char ch : list)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' || ch == ','))
            return false;
    return true;
}

bool parse_hello(std::string_view line, std::string& name, std::string& token) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t bar = line.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 >= line.size()) return false;
    name.assign(line.substr(0, bar));
    token.assign(line.substr(bar + 1));
    return true;
}

bool valid_public_key_text(std::string_view text) {
    if (text.size() != 44) return false;
    unsigned char key[33];
    size_t written = 0;
    if (!from_base64(std::string(text), key, sizeof key, written) || written != 32) return false;
    // All-zero and other low-order points make every shared secret predictable: refuse them before the
    // relay signs anything. libsodium's scalar multiplication fails exactly for those (any clamped
    // scalar is a multiple of the cofactor, so a low-order point gives the all-zero result).
    static const unsigned char scalar[crypto_scalarmult_SCALARBYTES] = {9, 1, 2, 3, 4, 5, 6, 7};
    unsigned char shared[crypto_scalarmult_BYTES];
    return crypto_scalarmult(shared, scalar, key) == 0;
}

std::string signed_key_line(const unsigned char* sign_secret_key, std::string_view sender, std::string_view key_text) {
    std::string message;
    message.reserve(12 + sender.size() + key_text.size());
    message.append("KEYEX_FROM:").append(sender).append("|").append(key_text);
    std::vector<unsigned char> signed_message(message.size() + crypto_sign_BYTES);
    unsigned long long signed_len = 0;
    crypto_sign(signed_message.data(), &signed_len, reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), sign_secret_key);
    return "KEYEX_SIG:" + to_base64(signed_message.data(), static_cast<size_t>(signed_len));
}

bool remote_line_acceptable(std::string_view line, std::string_view sender, const unsigned char* sign_public_key) {
    auto after = [&](std::string_view prefix, std::string_view& rest) {
        if (line.size() < prefix.size() + sender.size() + 1 || line.compare(0, prefix.size(), prefix) != 0 ||
            line.compare(prefix.size(), sender.size(), sender) != 0 || line[prefix.size() + sender.size()] != '|')
            return false;
        rest = line.substr(prefix.size() + sender.size() + 1);
        return true;
    };
    if (sender.empty()) {
        const std::string_view expired = "QUEUE_EXPIRED:";
        if (line.compare(0, expired.size(), expired) != 0) return line.rfind(texts::protocol::NOTICE_PREFIX, 0) == 0;
        std::string_view rest = line.substr(expired.size());
        size_t bar = rest.find('|');
        return bar != std::string_view::npos && bar > 0 && bar <= 64 && rest.size() - bar - 1 == 32 &&
               lower_hex(rest.substr(bar + 1));
    }
    std::string_view rest;
    if (after("FROM:", rest)) return forwardable_payload(rest);
    if (after("KEYEX_CAPS:", rest)) return valid_capability_list(rest);
    const std::string_view sig = "KEYEX_SIG:";
    if (line.compare(0, sig.size(), sig) != 0 || line.size() > sig.size() + 1024) return false;
    unsigned char signed_message[1024], message[1024];
    size_t signed_len = 0;
    if (!from_base64(std::string(line.substr(sig.size())), signed_message, sizeof signed_message, signed_len))
        return false;
    unsigned long long message_len = 0;
    if (crypto_sign_open(message, &message_len, signed_message, signed_len, sign_public_key) != 0) return false;
    line = std::string_view(reinterpret_cast<const char*>(message), static_cast<size_t>(message_len));
    return after("KEYEX_FROM:", rest) && valid_public_key_text(rest);
}

}  // namespace brindle::server
