// server/proxy_header.cpp — parsing the PROXY protocol version 2 header.
#include "server/proxy_header.h"

#include <arpa/inet.h>

#include <cstring>

namespace brindle::server {

namespace {
// The fixed 12-byte signature every version 2 header begins with; it is compared against however
// much of it has arrived so far.
const unsigned char SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
}  // namespace

ProxyParse parse_proxy_v2(const unsigned char* data, size_t n, ProxyHeader& out) {
    out = ProxyHeader{};
    // Comparing only the bytes present lets a connection that starts wrongly be refused as bad on
    // its first wrong byte, instead of waiting for all 12.
    size_t check = n < sizeof SIGNATURE ? n : sizeof SIGNATURE;
    if (std::memcmp(data, SIGNATURE, check) != 0) return ProxyParse::bad;
    if (n < PROXY_V2_FIXED) return ProxyParse::need_more;
    unsigned version = data[12] >> 4, command = data[12] & 0x0F;
    unsigned family = data[13] >> 4, protocol = data[13] & 0x0F;
    // Bytes 14 and 15 give the length of what follows the fixed part, high byte first.
    size_t extra = (size_t(data[14]) << 8) | data[15];
    if (version != 2 || command > 1 || extra > PROXY_V2_MAX_EXTRA) return ProxyParse::bad;
    // Set before the need_more below, so the caller knows how many bytes to wait for: extra 12
    // gives a length of 28.
    out.length = PROXY_V2_FIXED + extra;
    if (n < out.length) return ProxyParse::need_more;
    const unsigned char* a = data + PROXY_V2_FIXED;
    if (command == 0) {  // LOCAL: whatever follows is ignored
        out.local = true;
        return ProxyParse::ok;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // Only TCP over IPv4 (12 address bytes) or IPv6 (36) is taken; the source address comes first
    // in the block, so it is the one converted.
    if (family == 1 && protocol == 1 && extra >= 12) {
        inet_ntop(AF_INET, a, text, sizeof text);
    } else if (family == 2 && protocol == 1 && extra >= 36) {
        inet_ntop(AF_INET6, a, text, sizeof text);
    } else {
        return ProxyParse::bad;
    }
    out.client_address = text;
    return ProxyParse::ok;
}

bool parse_address_list(const std::string& text, std::vector<std::string>& out) {
    out.clear();
    size_t start = 0;
    // The <= lets an empty last item be read and refused, so "a," fails, and so does an empty
    // text.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned char buf[16];
        if (inet_pton(AF_INET, item.c_str(), buf) != 1 && inet_pton(AF_INET6, item.c_str(), buf) != 1) return false;
        out.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !out.empty();
}

// The texts are compared exactly, so an address matches only when spelled as it is listed.
bool address_listed(const std::vector<std::string>& list, const std::string& address) {
    for (const auto& a : list)
        if (a == address) return true;
    return false;
}

}  // namespace brindle::server
