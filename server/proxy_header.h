// server/proxy_header.h — the PROXY protocol (version 2) header a TCP load balancer puts before a
// client's bytes, so a node behind it sees the client's address instead of the balancer's.
//
// A listener configured for it accepts connections only from the balancer's own addresses, and every
// connection must begin with the header: otherwise anyone could claim any address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brindle::server {

// The fixed part: 12 bytes of signature, version/command, family/protocol, 2 bytes of length.
constexpr size_t PROXY_V2_FIXED = 16;
// Longer headers (addresses plus extensions) are refused.
constexpr size_t PROXY_V2_MAX_EXTRA = 1024;

enum class ProxyParse { need_more, bad, ok };

struct ProxyHeader {
    size_t length = 0;         // whole header, fixed part included (once the fixed part is in)
    bool local = false;        // the balancer speaking for itself (health checks): no client address
    std::string client_address;  // numeric, for a PROXY command over TCP on IPv4 or IPv6
};

// Reads a header from the start of data. need_more when fewer than PROXY_V2_FIXED bytes are there, or
// fewer than the header's length (out.length then says how many); bad for anything that is not a
// version 2 header of a local or TCP connection.
ProxyParse parse_proxy_v2(const unsigned char* data, size_t n, ProxyHeader& out);

// "127.0.0.1,::1" -> the list; false for an entry that is not a numeric address.
bool parse_address_list(const std::string& text, std::vector<std::string>& out);
bool address_listed(const std::vector<std::string>& list, const std::string& address);

}  // namespace brindle::server
