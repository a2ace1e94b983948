// tests/unit/cluster_parsing_test.cpp — what a node reads before it joins a cluster: the balancer's PROXY
// header (the client address every per-address limit keys on), and the database and Redis URLs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cluster.h"
#include "server/proxy_header.h"
#include "server/storage.h"

using namespace brindle::server;

namespace {

// Builds a binary PROXY v2 header from a 12-byte signature, the version/command byte, the family
// byte, the address length as a big-endian 16-bit value, and the addresses. For example, 12
// address bytes give the length bytes 0x00 and 0x0C and a 28-byte header.
std::string v2(unsigned char ver_cmd, unsigned char fam, const std::string& addresses) {
    // The length 12 is passed explicitly because the signature contains a NUL byte, which would
    // otherwise end the C string early.
    std::string h = std::string("\r\n\r\n\0\r\nQUIT\n", 12);
    h += static_cast<char>(ver_cmd);
    h += static_cast<char>(fam);
    h += static_cast<char>(addresses.size() >> 8);
    h += static_cast<char>(addresses.size() & 0xFF);
    return h + addresses;
}

const std::string V4_ADDRESSES = std::string("\x7f\x00\x00\x02\x7f\x00\x00\x01\x9c\x40\x17\x70", 12);
// Built as 16 + 16 + 4 = 36 bytes; the test expects it to read as the address ::1.
const std::string V6_ADDRESSES = std::string(15, '\0') + "\x01" + std::string(16, '\0') + "\x9c\x40\x17\x70";

// address is checked only for ok, non-local results; local marks a header that carries no client
// address.
struct ProxyCase {
    const char* what;
    std::string bytes;
    ProxyParse expected;
    std::string address;  // when ok and not local
    bool local = false;
};

TEST(ProxyHeader, ReadsTheClientAddressAndRefusesEverythingElse) {
    const std::string tcp4 = v2(0x21, 0x11, V4_ADDRESSES);
    // The extension is counted in the length field, so the parser must accept bytes beyond the
    // addresses instead of requiring an exact size.
    std::string with_extension = v2(0x21, 0x11, V4_ADDRESSES + std::string("\x04\x00\x01\x00", 4));
    const std::vector<ProxyCase> cases = {
        {"IPv4 over TCP", tcp4, ProxyParse::ok, "127.0.0.2"},
        {"IPv4 with an extension after it", with_extension, ProxyParse::ok, "127.0.0.2"},
        {"IPv6 over TCP", v2(0x21, 0x21, V6_ADDRESSES), ProxyParse::ok, "::1"},
        {"LOCAL (the balancer's own health check)", v2(0x20, 0x00, ""), ProxyParse::ok, "", true},
        {"signature only so far", tcp4.substr(0, 7), ProxyParse::need_more, ""},
        {"addresses not all in yet", tcp4.substr(0, 20), ProxyParse::need_more, ""},
        {"a TLS hello instead", std::string("\x16\x03\x01\x02\x00\x01", 6), ProxyParse::bad, ""},
        {"the text form of version 1", "PROXY TCP4 127.0.0.2 127.0.0.1 40000 6000\r\n", ProxyParse::bad, ""},
        {"version 1 in the binary form", v2(0x11, 0x11, V4_ADDRESSES), ProxyParse::bad, ""},
        {"unknown command", v2(0x22, 0x11, V4_ADDRESSES), ProxyParse::bad, ""},
        {"UDP", v2(0x21, 0x12, V4_ADDRESSES), ProxyParse::bad, ""},
        {"IPv4 addresses cut short", v2(0x21, 0x11, V4_ADDRESSES.substr(0, 8)), ProxyParse::bad, ""},
        {"a unix socket", v2(0x21, 0x31, std::string(216, 'x')), ProxyParse::bad, ""},
        {"longer than any real header", v2(0x21, 0x11, std::string(PROXY_V2_MAX_EXTRA + 1, 'x')), ProxyParse::bad, ""},
    };
    for (const auto& c : cases) {
        ProxyHeader h;
        // The parser takes unsigned bytes, so the string's data is reinterpreted as unsigned char.
        ProxyParse r = parse_proxy_v2(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), h);
        EXPECT_EQ(r, c.expected) << c.what;
        if (r != ProxyParse::ok) continue;
        EXPECT_EQ(h.length, c.bytes.size()) << c.what << ": the client's own bytes start right after it";
        EXPECT_EQ(h.local, c.local) << c.what;
        EXPECT_EQ(h.client_address, c.address) << c.what;
    }
}

// Given only the fixed part, the parser returns need_more but already sets length to the fixed
// part plus the declared 12 address bytes, which tells the caller how many bytes to wait for.
TEST(ProxyHeader, TheHeaderLengthIsKnownOnceTheFixedPartIsIn) {
    std::string bytes = v2(0x21, 0x11, V4_ADDRESSES) + "alice|token\n";
    ProxyHeader h;
    ASSERT_EQ(parse_proxy_v2(reinterpret_cast<const unsigned char*>(bytes.data()), PROXY_V2_FIXED, h),
              ProxyParse::need_more);
    EXPECT_EQ(h.length, PROXY_V2_FIXED + 12);
    ASSERT_EQ(parse_proxy_v2(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), h), ProxyParse::ok);
    // Everything after h.length belongs to the client's own first line.
    EXPECT_EQ(bytes.substr(h.length), "alice|token\n");
}

// Only comma-separated numeric addresses pass. A hostname, an empty list, a trailing comma,
// another separator and an out-of-range octet are all refused.
TEST(ProxyHeader, BalancerListsHoldOnlyNumericAddresses) {
    std::vector<std::string> list;
    ASSERT_TRUE(parse_address_list("127.0.0.1,::1", list));
    EXPECT_TRUE(address_listed(list, "::1"));
    EXPECT_FALSE(address_listed(list, "127.0.0.2"));
    for (const char* bad : {"", "localhost", "127.0.0.1,", "127.0.0.1;127.0.0.2", "127.0.0.256"})
        EXPECT_FALSE(parse_address_list(bad, list)) << bad;
}

// The scheme picks the back end. A bare path or a "sqlite:" prefix means sqlite, with the prefix
// stripped from the target. Postgres URLs are kept whole as the target. An empty path, an empty
// string or an unknown scheme fails with an error message.
TEST(ClusterUrls, DatabaseUrlsChooseTheBackEnd) {
    struct Case {
        const char* url;
        bool ok;
        DatabaseUrl::Kind kind;
        const char* target;
    };
    const Case cases[] = {
        {"sqlite:/var/lib/brindle/brindle.db", true, DatabaseUrl::Kind::sqlite, "/var/lib/brindle/brindle.db"},
        {"data/brindle.db", true, DatabaseUrl::Kind::sqlite, "data/brindle.db"},
        {"postgresql://brindle@db:5432/brindle", true, DatabaseUrl::Kind::postgresql, "postgresql://brindle@db:5432/brindle"},
        {"postgres://db/brindle", true, DatabaseUrl::Kind::postgresql, "postgres://db/brindle"},
        {"sqlite:", false, DatabaseUrl::Kind::sqlite, ""},
        {"", false, DatabaseUrl::Kind::sqlite, ""},
        {"mysql://db/brindle", false, DatabaseUrl::Kind::sqlite, ""},
    };
    for (const auto& c : cases) {
        DatabaseUrl out;
        std::string error;
        EXPECT_EQ(parse_database_url(c.url, out, error), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.url;
            continue;
        }
        EXPECT_EQ(out.kind, c.kind) << c.url;
        EXPECT_EQ(out.target, c.target) << c.url;
    }
}

// Redaction replaces only the password between ':' and '@' with "***", and a URL without a
// password comes back unchanged. The error text for a refused URL must not echo its password.
TEST(ClusterUrls, PasswordsNeverReachALogLine) {
    EXPECT_EQ(redact_database_url("postgresql://brindle:s3cret@db:5432/brindle"), "postgresql://brindle:***@db:5432/brindle");
    EXPECT_EQ(redact_database_url("postgresql://brindle@db:5432/brindle"), "postgresql://brindle@db:5432/brindle");
    std::string error;
    DatabaseUrl out;
    parse_database_url("mysql://root:s3cret@db/x", out, error);
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

// The port defaults to 6379 when absent. The password is read after ':' in the user part, with or
// without a user name. A non-redis scheme, a port above the 16-bit range, a non-numeric port or an
// empty host is refused.
TEST(ClusterUrls, RedisUrls) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* password;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, ""},
        {"redis://cache", true, "cache", 6379, ""},
        {"redis://:pw@127.0.0.1:7000/", true, "127.0.0.1", 7000, "pw"},
        {"redis://user:pw@cache:7000", true, "cache", 7000, "pw"},
        {"http://127.0.0.1:6379", false, "", 0, ""},
        {"redis://127.0.0.1:70000", false, "", 0, ""},
        {"redis://127.0.0.1:port", false, "", 0, ""},
        {"redis://:6379", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        RedisAddress out;
        std::string error;
        // ASSERT stops at the first wrong verdict, since the fields of a wrongly parsed URL mean
        // nothing.
        ASSERT_EQ(parse_redis_url(c.url, out, error), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(out.host, c.host) << c.url;
        EXPECT_EQ(out.port, c.port) << c.url;
        EXPECT_EQ(out.password, c.password) << c.url;
    }
}

}  // namespace
