// platform/tls_names.h — the name a server's certificate must carry, checked by OpenSSL during the handshake.
// Shared by the web requests and the relay link, so both trust a server on exactly the same terms.
#pragma once
#include <openssl/ssl.h>

#include <string>

// Makes OpenSSL check the certificate's alternative names against `host`: an IP address (v4 or v6 text)
// must be listed as such, a host name as a DNS name (wildcards as browsers allow them).
void require_certificate_name(X509_VERIFY_PARAM* param, const std::string& host);

// True when `host` is a numeric IPv4 or IPv6 address (no server name indication is sent for those).
bool is_numeric_host(const std::string& host);
