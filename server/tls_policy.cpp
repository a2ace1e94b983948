// server/tls_policy.cpp — the server's TLS settings, applied to an OpenSSL context.
#include "server/tls_policy.h"

#include <openssl/err.h>

namespace brindle::server {

// A colon-separated OpenSSL cipher string; SSL_CTX_set_cipher_list applies it to TLS 1.2 and
// below, while TLS 1.3 suites are configured separately.
const char* const TLS12_AEAD_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

namespace {
// Reports the oldest queued OpenSSL error, then empties the queue so a later failure does not
// report this one; code 0 means nothing was queued.
std::string openssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}
}  // namespace

bool configure_server_tls(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file,
                          std::string& error) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(ctx, TLS12_AEAD_SUITES) != 1) {
        error = "TLS suites: " + openssl_error();
        return false;
    }
    // The PEM file holds the leaf certificate first, followed by any intermediates, which are sent
    // to clients as the chain.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
        error = "TLS certificate " + cert_file + ": " + openssl_error();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "TLS key " + key_file + ": " + openssl_error();
        return false;
    }
    // This check only works after both the certificate and the key are loaded, so it must come
    // last.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = "TLS key " + key_file + " does not match the certificate " + cert_file;
        return false;
    }
    return true;
}

}  // namespace brindle::server
