// server/relay_lines.cpp — the relay's line forms: parsing what clients send, building what they receive.
#include "server/relay_lines.h"

#include <sodium.h>

#include <vector>

#include "protocol/base64.h"
#include "protocol/text.h"

namespace brindle::server {

RelayLine parse_relay_line(std::string_view line) {
    RelayLine out;
    if (line.empty()) {
        out.kind = RelayLineKind::empty;
        return out;
    }
    if (starts_with(line, "KEYEX_CAPS:")) {
        out.kind = RelayLineKind::capabilities;
        out.payload = line.substr(11);
        return out;
    }
    bool to = starts_with(line, "TO:");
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
bool is_base64_char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
           ch == '/' || ch == '=';
}
}  // namespace

bool forwardable_payload(std::string_view payload) {
    if (payload == "/typing") return true;
    constexpr size_t NONCE_TEXT = 32;  // base64 of 24 bytes
    if (payload.size() <= NONCE_TEXT + 2 || payload.compare(NONCE_TEXT, 2, "::") != 0) return false;
    for (size_t i = 0; i < payload.size(); ++i) {
        if (i == NONCE_TEXT || i == NONCE_TEXT + 1) continue;
        if (!is_base64_char(payload[i])) return false;
    }
    return true;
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

}  // namespace brindle::server
