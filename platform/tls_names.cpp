// platform/tls_names.cpp — see tls_names.h.
#include "platform/tls_names.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

bool is_numeric_host(const std::string& host) {
    // 16 bytes holds an IPv6 address, the larger of the two forms inet_pton writes.
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void require_certificate_name(X509_VERIFY_PARAM* param, const std::string& host) {
    // Without a parameter set there is nothing to configure, so no name check is added.
    if (!param) return;
    if (is_numeric_host(host))
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
}
