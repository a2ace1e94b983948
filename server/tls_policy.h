// server/tls_policy.h — how the server speaks TLS: TLS 1.2 with AEAD suites in the server's order,
// TLS 1.3 as the library has it, no compression, no renegotiation. Plain OpenSSL, so any listener
// (web service, relay) can apply it to its own context.
#pragma once
#include <openssl/ssl.h>

#include <string>

namespace brindle::server {

// The TLS 1.2 suites offered, strongest first: ECDHE key agreement (forward secrecy) with AES-GCM or
// ChaCha20-Poly1305. No CBC suite (LUCKY13), no RSA key transport.
extern const char* const TLS12_AEAD_SUITES;

// Applies the policy to ctx and loads the PEM certificate chain and its private key. Returns false
// with `error` filled when the files cannot be used (missing, unreadable, or the key does not match).
bool configure_server_tls(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file,
                          std::string& error);

}  // namespace brindle::server
