// tests/integration/web_tls_policy_test.cpp — the TLS the web service offers, listed through OpenSSL:
// every TLS 1.2 suite the library knows is tried one at a time, and any accepted suite that is not AEAD
// with forward secrecy fails the test. Also: old protocol versions refused, the server's suite order
// wins, no compression, HSTS and no-store on answers that carry tokens.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>

#include "tests/integration/raw_https_client.h"
#include "tests/integration/server_fixture.h"

namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A client context limited to one protocol version and (for TLS 1.2) the given suites.
CtxPtr client_for(int version, const std::string& suites) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_security_level(ctx.get(), 0);  // let the client offer anything, weak included
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    if (!suites.empty()) SSL_CTX_set_cipher_list(ctx.get(), suites.c_str());
    return ctx;
}

// The suite the server chose, or "" when the handshake failed.
std::string handshake(const TestServer& server, SSL_CTX* ctx) {
    TlsClient c;
    if (!c.open(ctx, "127.0.0.1", server.https_port)) return "";
    return SSL_CIPHER_get_name(SSL_get_current_cipher(c.ssl));
}

TEST(WebTls, OnlyAeadSuitesWithForwardSecrecyAreOfferedInTls12) {
    std::signal(SIGPIPE, SIG_IGN);
    TestServer server;
    ASSERT_TRUE(server.start());
    // Every TLS 1.2 suite this OpenSSL knows.
    CtxPtr all = client_for(TLS1_2_VERSION, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
    SSL* probe = SSL_new(all.get());
    STACK_OF(SSL_CIPHER)* known = SSL_get1_supported_ciphers(probe);
    std::vector<std::string> accepted;
    int tried = 0;
    for (int i = 0; known && i < sk_SSL_CIPHER_num(known); ++i) {
        const SSL_CIPHER* suite = sk_SSL_CIPHER_value(known, i);
        if (std::string(SSL_CIPHER_get_version(suite)) == "TLSv1.3") continue;  // not chosen this way
        ++tried;
        std::string name = SSL_CIPHER_get_name(suite);
        CtxPtr one = client_for(TLS1_2_VERSION, name + ":@SECLEVEL=0");
        if (handshake(server, one.get()) != name) continue;
        accepted.push_back(name);
        int kx = SSL_CIPHER_get_kx_nid(suite);
        EXPECT_TRUE(SSL_CIPHER_is_aead(suite)) << name << " is not AEAD";
        EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_dhe) << name << " has no forward secrecy";
    }
    sk_SSL_CIPHER_free(known);
    SSL_free(probe);
    std::printf("TLS 1.2: %zu of %d suites accepted:", accepted.size(), tried);
    for (const auto& a : accepted) std::printf(" %s", a.c_str());
    std::printf("\n");
    EXPECT_FALSE(accepted.empty());

    for (int old : {TLS1_VERSION, TLS1_1_VERSION}) {
        CtxPtr ctx = client_for(old, "ALL:@SECLEVEL=0");
        EXPECT_EQ(handshake(server, ctx.get()), "") << "protocol " << std::hex << old << " accepted";
    }
    CtxPtr tls13 = client_for(TLS1_3_VERSION, "");
    EXPECT_NE(handshake(server, tls13.get()), "") << "TLS 1.3 as the library has it";

    // The client lists its weaker preference first; the server's order decides.
    CtxPtr ordered = client_for(TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384");
    EXPECT_EQ(handshake(server, ordered.get()), "ECDHE-ECDSA-AES256-GCM-SHA384");

    // No TLS compression, and answers are neither compressed nor cacheable, and pin HTTPS.
    CtxPtr plain = client_for(TLS1_2_VERSION, "");
    TlsClient c;
    ASSERT_TRUE(c.open(plain.get(), "127.0.0.1", server.https_port));
    EXPECT_EQ(SSL_get_current_compression(c.ssl), nullptr);
    c.send("POST /private/login.php HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip, deflate, br\r\n"
           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    std::string answer = c.receive(5000);
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_NE(head.find("Strict-Transport-Security: max-age="), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
}

}  // namespace
