// server/keys.h — the data folder's keys: relay signing key, token key, and the local TLS authority.
// Made on the first start with an empty folder, reused afterwards. Secret files are mode 0600.
#pragma once
#include <array>
#include <string>

#include "server/accounts.h"

namespace brindle::server {

struct ServerKeys {
    std::array<unsigned char, 64> relay_sign_secret{};  // Ed25519 secret key (libsodium layout)
    std::array<unsigned char, 32> relay_sign_public{};  // also written raw to relay_sign_pub.key
    TokenKey token_key{};
    std::string tls_cert_file;  // PEM certificate chain the web service presents
    std::string tls_key_file;   // its PEM private key
};

// Loads or creates relay_sign.key, relay_sign_pub.key and token.key in dir. When cert_file/key_file
// are empty it also loads or creates ca.crt, ca.key, server.crt and server.key (a certificate for
// "localhost" and 127.0.0.1 signed by the local authority). Returns false with `error` filled.
bool load_or_create_keys(const std::string& dir, const std::string& cert_file, const std::string& key_file,
                         ServerKeys& keys, std::string& error);

// Creates the local authority and a server certificate signed by it, as PEM files.
bool create_local_tls(const std::string& dir, std::string& error);

// The local server certificate lasts LOCAL_CERT_DAYS and is renewed (same key, same authority, so
// clients notice nothing) once fewer than LOCAL_CERT_RENEW_DAYS are left.
constexpr long LOCAL_CERT_DAYS = 397;
constexpr long LOCAL_CERT_RENEW_DAYS = 30;

// Renews dir's server.crt when it is due. `renewed` tells whether the file changed. False with
// `error` filled when the certificate or the authority cannot be read or the authority has expired.
bool renew_local_certificate_if_due(const std::string& dir, bool& renewed, std::string& error);

// The first certificate of a PEM file is readable and valid now (neither expired nor not yet valid).
bool check_certificate_dates(const std::string& cert_file, std::string& error);

}  // namespace brindle::server
