// server/keys.cpp — the data folder's keys and the local TLS authority (OpenSSL API, no shelled-out tools).
#include "server/keys.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace brindle::server {

namespace {

// Any successful stat counts, so a directory or other entry at path is treated as present.
bool file_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool read_exact(const std::string& path, unsigned char* out, size_t len, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    // One byte more than expected is requested so a longer file can be told apart from an exact
    // one: for len 64, a 65-byte file gives gcount 65 and fails, a 63-byte one fails too, and a
    // missing file gives 0.
    std::vector<char> buf(len + 1);
    in.read(buf.data(), static_cast<std::streamsize>(len + 1));
    if (static_cast<size_t>(in.gcount()) != len) {
        error = path + ": expected exactly " + std::to_string(len) + " bytes";
        return false;
    }
    std::copy(buf.begin(), buf.begin() + static_cast<long>(len), out);
    return true;
}

// Writes a new file (never over an existing one) with the given mode, fsynced.
bool write_new_file(const std::string& path, const void* data, size_t len, mode_t mode, std::string& error) {
    // O_EXCL makes open fail when path already exists, which is what keeps existing keys from
    // being overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = path + ": cannot create";
        return false;
    }
    const char* p = static_cast<const char*>(data);
    size_t left = len;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an error
    // or a zero return ends it with left still above zero.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The file counts as written only when every byte went out and fsync succeeded.
    bool ok = left == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) error = path + ": write failed";
    return ok;
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The key is written unencrypted: no cipher and no passphrase are passed.
std::string pem_of_key(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The memory BIO owns data, so it is copied into the string before BIO_free.
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pem_of_cert(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Naming both issuer and subject lets the hash setting derive the subject key identifier from
    // cert's public key and keyid:always copy the issuer's identifier; nodb means no configuration
    // database is consulted.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

X509Ptr make_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  long days) {
    X509Ptr cert(X509_new(), X509_free);
    // The version field is zero-based, so 2 means an X.509 v3 certificate, which the extensions
    // below need.
    X509_set_version(cert.get(), 2);
    // Random 127-bit serial: browsers and OpenSSL reject repeated serials from one authority.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER integer positive, which leaves 127 random bits.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // The start is set an hour in the past, so a client whose clock is slightly behind still
    // accepts a fresh certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // For example 397 days is 34,300,800 seconds from now.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Brindlewhisper"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Without an issuer the certificate is self-signed: its issuer name is its own subject name
    // and it refers to itself below.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : cert.get();
    // The subject key identifier is added first in both cases; a certificate later issued by this
    // one copies it through keyid:always.
    bool ok = add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
    if (issuer) {
        // Leaf profile: no authority rights, key usable for TLS server authentication, and valid
        // only for localhost and 127.0.0.1.
        ok = ok && add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always") &&
             add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    } else {
        // Authority profile: pathlen:0 lets it sign only end certificates, and its key may sign
        // certificates and revocation lists.
        ok = ok && add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Any failed extension or signature gives a null pointer, still carrying the X509_free
    // deleter, which callers test with !cert.
    if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return X509Ptr(nullptr, X509_free);
    return cert;
}

bool load_or_create_secret(const std::string& path, unsigned char* out, size_t len, std::string& error) {
    // An existing file must hold exactly len bytes; otherwise a fresh random secret is made and
    // stored owner-only, and if that write fails out is already filled but false is returned.
    if (file_exists(path)) return read_exact(path, out, len, error);
    randombytes_buf(out, len);
    return write_new_file(path, out, len, 0600, error);
}

X509Ptr read_cert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return X509Ptr(nullptr, X509_free);
    // Only the first PEM certificate in the file is read; the result is null when none parses.
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return X509Ptr(cert, X509_free);
}

PKeyPtr read_key(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return PKeyPtr(nullptr, EVP_PKEY_free);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return PKeyPtr(key, EVP_PKEY_free);
}

// Days from now until the certificate ends (negative once it has ended).
long days_until_end(X509* cert) {
    int days = 0, seconds = 0;
    // A null start time means now; the day and second parts come back with the same sign.
    ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert));
    // A partly elapsed negative day counts as a whole one: 0 days and -3600 seconds give -1, while
    // 10 days and 18000 seconds give 10.
    return days - (seconds < 0 ? 1 : 0);
}

// Replaces path with data: a new file beside it, fsynced, then renamed over (never half-written).
bool replace_file(const std::string& path, const std::string& data, mode_t mode, std::string& error) {
    // A leftover .new from an interrupted replacement is removed first, since write_new_file
    // refuses to create over it.
    std::string temp = path + ".new";
    ::unlink(temp.c_str());
    if (!write_new_file(temp, data.data(), data.size(), mode, error)) return false;
    // rename swaps the file in one step within the directory, so readers see either the old
    // certificate or the new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": cannot replace";
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool check_certificate_dates(const std::string& cert_file, std::string& error) {
    X509Ptr cert = read_cert(cert_file);
    if (!cert) {
        error = cert_file + ": no readable PEM certificate";
        return false;
    }
    // X509_cmp_current_time gives -1 for a time before now, 1 for one after and 0 on error, so an
    // unreadable end date is refused here as well.
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
        error = cert_file + ": the certificate has expired; install a renewed one";
        return false;
    }
    // Likewise a start date at or after now, or an unreadable one, is refused.
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0) {
        error = cert_file + ": the certificate is not valid yet (check the clock)";
        return false;
    }
    return true;
}

bool renew_local_certificate_if_due(const std::string& dir, bool& renewed, std::string& error) {
    renewed = false;
    X509Ptr server = read_cert(dir + "/server.crt");
    if (!server) {
        error = dir + "/server.crt: no readable PEM certificate";
        return false;
    }
    // With 45 days left this returns true with renewed still false; with 29 left it goes on to
    // renew.
    if (days_until_end(server.get()) >= LOCAL_CERT_RENEW_DAYS) return true;
    X509Ptr ca = read_cert(dir + "/ca.crt");
    PKeyPtr ca_key = read_key(dir + "/ca.key"), server_key = read_key(dir + "/server.key");
    if (!ca || !ca_key || !server_key) {
        error = dir + ": ca.crt, ca.key or server.key cannot be read to renew server.crt";
        return false;
    }
    // The authority's own dates are checked before signing, so no renewal is issued under an
    // expired or not yet valid authority.
    if (!check_certificate_dates(dir + "/ca.crt", error)) return false;
    // The same key under the same authority: clients that trust ca.crt trust the renewal too.
    X509Ptr fresh = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), LOCAL_CERT_DAYS);
    if (!fresh) {
        error = "server certificate could not be renewed";
        return false;
    }
    // Only server.crt changes; server.key and the authority files stay as they are.
    if (!replace_file(dir + "/server.crt", pem_of_cert(fresh.get()), 0644, error)) return false;
    renewed = true;
    return true;
}

bool create_local_tls(const std::string& dir, std::string& error) {
    PKeyPtr ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    PKeyPtr server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!ca_key || !server_key) {
        error = "TLS key generation failed";
        return false;
    }
    // The authority has no issuer and is signed with its own key, lasting 3650 days.
    X509Ptr ca = make_cert(ca_key.get(), "Brindlewhisper local CA", nullptr, ca_key.get(), 3650);
    if (!ca) {
        error = "CA certificate could not be made";
        return false;
    }
    X509Ptr server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), LOCAL_CERT_DAYS);
    if (!server) {
        error = "server certificate could not be made";
        return false;
    }
    std::string ca_key_pem = pem_of_key(ca_key.get()), server_key_pem = pem_of_key(server_key.get());
    std::string ca_pem = pem_of_cert(ca.get()), server_pem = pem_of_cert(server.get());
    // Each write refuses to overwrite, so this fails if any of the four files exists; the chain
    // stops at the first failure, whose text is in error.
    return write_new_file(dir + "/ca.key", ca_key_pem.data(), ca_key_pem.size(), 0600, error) &&
           write_new_file(dir + "/server.key", server_key_pem.data(), server_key_pem.size(), 0600, error) &&
           write_new_file(dir + "/ca.crt", ca_pem.data(), ca_pem.size(), 0644, error) &&
           write_new_file(dir + "/server.crt", server_pem.data(), server_pem.size(), 0644, error);
}

namespace {
// Decides where the certificate comes from and checks what already exists, before anything is made,
// so a start refused for its certificate leaves a fresh folder fresh.
bool check_tls_files(const std::string& dir, const std::string& cert_file, const std::string& key_file,
                     ServerKeys& keys, int& local_present, std::string& error) {
    // Either file given means an operator certificate: only its dates are checked here, and
    // local_present keeps the value the caller set.
    if (!cert_file.empty() || !key_file.empty()) {
        if (cert_file.empty() || key_file.empty()) {
            error = "--tls-cert and --tls-key go together";
            return false;
        }
        keys.tls_cert_file = cert_file;
        keys.tls_key_file = key_file;
        return check_certificate_dates(cert_file, error);
    }
    keys.tls_cert_file = dir + "/server.crt";
    keys.tls_key_file = dir + "/server.key";
    local_present = 0;
    // file_exists gives a bool, so the count runs from 0 to 4.
    for (const char* f : {"/ca.crt", "/ca.key", "/server.crt", "/server.key"}) local_present += file_exists(dir + f);
    if (local_present != 0 && local_present < 4) {
        // Never replace part of the set: clients trust ca.crt, and a new authority would lock them out.
        error = dir + ": ca.crt, ca.key, server.crt and server.key must all be present (or all absent)";
        return false;
    }
    return true;
}
}  // namespace

bool load_or_create_keys(const std::string& dir, const std::string& cert_file, const std::string& key_file,
                         ServerKeys& keys, std::string& error) {
    // A missing data folder is created owner-only; an existing path is used as it is.
    if (!file_exists(dir) && ::mkdir(dir.c_str(), 0700) != 0) {
        error = dir + ": cannot create the data folder";
        return false;
    }
    int local_present = -1;  // stays -1 with an operator certificate
    if (!check_tls_files(dir, cert_file, key_file, keys, local_present, error)) return false;
    std::string sign_path = dir + "/relay_sign.key", pub_path = dir + "/relay_sign_pub.key";
    if (file_exists(sign_path)) {
        // The 64-byte libsodium secret already holds the public half, which sk_to_pk recovers, so
        // only the secret file is needed.
        if (!read_exact(sign_path, keys.relay_sign_secret.data(), 64, error)) return false;
        crypto_sign_ed25519_sk_to_pk(keys.relay_sign_public.data(), keys.relay_sign_secret.data());
    } else {
        // A first start makes a new pair and stores only the secret; the public file is written
        // below.
        crypto_sign_keypair(keys.relay_sign_public.data(), keys.relay_sign_secret.data());
        if (!write_new_file(sign_path, keys.relay_sign_secret.data(), 64, 0600, error)) return false;
    }
    // The public half is derived from the secret one, so a lost or stale copy is simply rewritten.
    std::array<unsigned char, 32> on_disk{};
    // A failed or short read of the public file only means it gets rewritten, so its error text is
    // kept out of error.
    std::string ignored;
    // The old file is unlinked before writing because write_new_file never replaces an existing
    // one.
    if (!file_exists(pub_path) || !read_exact(pub_path, on_disk.data(), 32, ignored) ||
        on_disk != keys.relay_sign_public) {
        ::unlink(pub_path.c_str());
        if (!write_new_file(pub_path, keys.relay_sign_public.data(), 32, 0644, error)) return false;
    }
    if (!load_or_create_secret(dir + "/token.key", keys.token_key.data(), keys.token_key.size(), error)) return false;
    // -1 means an operator certificate, already checked; 0 means no local files, so the whole set
    // is made; otherwise all four exist.
    if (local_present < 0) return true;
    if (local_present == 0) return create_local_tls(dir, error);
    bool renewed = false;
    // After a possible renewal, both the authority and the server certificate must be valid now.
    return renew_local_certificate_if_due(dir, renewed, error) && check_certificate_dates(dir + "/ca.crt", error) &&
           check_certificate_dates(keys.tls_cert_file, error);
}

}  // namespace brindle::server
