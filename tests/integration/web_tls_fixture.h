// tests/integration/web_tls_fixture.h — throwaway certificates and a scriptable HTTPS service on loopback.
//
// For the answers the real web service never gives (redirects, HTML error pages, malformed JSON):
// make_test_pki writes a CA and a server certificate signed by it into a folder; LoopbackService
// serves them with cpp-httplib on a free 127.0.0.1 port and records every request it receives.
#pragma once
#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace web_test {

// [SECTION] Certificates

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for key, named common_name, signed by issuer_key (self-signed when issuer is null).
inline CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                                bool is_ca, const std::string& alt_names, long serial) {
    CertPtr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (is_ca) add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

inline void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

struct TestPki {
    std::string ca_path;    // the CA certificate to trust
    std::string cert_path;  // the server certificate, signed by the CA
    std::string key_path;   // the server's private key
};

// Writes ca.crt, server.crt and server.key into folder. The server certificate names alt_names
// (e.g. "DNS:localhost,IP:127.0.0.1").
inline TestPki make_test_pki(const std::string& folder, const std::string& alt_names = "DNS:localhost,IP:127.0.0.1") {
    std::filesystem::create_directories(folder);
    KeyPtr ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    KeyPtr server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    CertPtr ca = make_certificate(ca_key.get(), "Brindle Test CA", nullptr, nullptr, true, "", 1);
    CertPtr server = make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), false, alt_names, 2);
    TestPki pki{folder + "/ca.crt", folder + "/server.crt", folder + "/server.key"};
    write_pem(pki.ca_path, ca.get(), nullptr);
    write_pem(pki.cert_path, server.get(), nullptr);
    write_pem(pki.key_path, nullptr, server_key.get());
    return pki;
}

// A fresh folder under the build's temporary area, unique per process and name.
inline std::string scratch_folder(const std::string& name) {
    std::string folder = std::string(BRINDLE_BINARY_DIR) + "/tmp/" + name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// [SECTION] Loopback service

class LoopbackService {
public:
    LoopbackService(const TestPki& pki) : server_(pki.cert_path.c_str(), pki.key_path.c_str()) {
        server_.set_tcp_nodelay(true);
        server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(requests_mutex_);
            requests_.push_back(req);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("no free port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackService() {
        server_.stop();
        thread_.join();
    }
    httplib::SSLServer& server() { return server_; }
    int port() const { return port_; }
    std::vector<httplib::Request> requests() {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        return requests_;
    }
    void clear_requests() {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        requests_.clear();
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex requests_mutex_;
    std::vector<httplib::Request> requests_;
};

}  // namespace web_test
