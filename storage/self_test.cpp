// storage/self_test.cpp — the lobby's security self-test: libsodium, Argon2id, secretbox and the log salt.
//
// Runs on the main thread and shares nothing with the rest of the program: its keys, salt and buffers are
// its own and are wiped before it returns. Each failing step is recorded and the next one still runs,
// except when libsodium itself cannot start.
#include "storage/self_test.h"
#include "storage/texts.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

const char kTestPassword[] = "drillrun-openbolt";
const char kTestPlaintext[] = "selftest";
constexpr std::size_t kSaltBytes = 16;

// The same Argon2id work the log key costs, on a throwaway salt.
void check_password_hash(SelfTestResult& result) {
    unsigned char salt[kSaltBytes];
    unsigned char out[32];
    randombytes_buf(salt, sizeof salt);
    const bool ok = crypto_pwhash(out, sizeof out, kTestPassword, std::strlen(kTestPassword), salt,
                                  crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                                  crypto_pwhash_ALG_ARGON2ID13) == 0;
    sodium_memzero(out, sizeof out);
    result.pwhash_ok = ok;
    result.lines.push_back(ok ? texts::storage::PWHASH_OK : texts::storage::PWHASH_FAILED);
}

// Seal and open under a fresh key; the authenticated opening is the check.
void check_secretbox(SelfTestResult& result) {
    const std::size_t length = std::strlen(kTestPlaintext);
    unsigned char key[crypto_secretbox_KEYBYTES];
    unsigned char nonce[crypto_secretbox_NONCEBYTES];
    unsigned char sealed[crypto_secretbox_MACBYTES + sizeof kTestPlaintext];
    unsigned char opened[sizeof kTestPlaintext];
    randombytes_buf(key, sizeof key);
    randombytes_buf(nonce, sizeof nonce);
    if (crypto_secretbox_easy(sealed, reinterpret_cast<const unsigned char*>(kTestPlaintext), length, nonce,
                              key) != 0) {
        result.lines.push_back(texts::storage::SEAL_FAILED);
    } else if (crypto_secretbox_open_easy(opened, sealed, crypto_secretbox_MACBYTES + length, nonce, key) != 0) {
        result.lines.push_back(texts::storage::OPEN_FAILED);
    } else {
        result.secretbox_ok = true;
        result.lines.push_back(texts::storage::SECRETBOX_OK);
    }
    sodium_memzero(key, sizeof key);
}

// Only presence and length are judged, never the content. A path that cannot even be examined (a parent
// folder without search permission) counts as present but unreadable.
void check_salt_file(const std::string& salt_path, SelfTestResult& result) {
    struct stat st {};
    if (stat(salt_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        result.lines.push_back(texts::storage::SALT_NOT_FOUND);
        return;
    }
    std::ifstream in(salt_path, std::ios::binary);
    if (!in.good()) {
        result.lines.push_back(texts::storage::SALT_UNREADABLE);
        return;
    }
    char salt[kSaltBytes];
    in.read(salt, sizeof salt);
    const bool full = in.gcount() == static_cast<std::streamsize>(sizeof salt);
    sodium_memzero(salt, sizeof salt);
    result.salt_ok = full;
    result.lines.push_back(full ? texts::storage::SALT_OK : texts::storage::SALT_SHORT);
}

}  // namespace

SelfTestResult run_security_self_test(const std::string& salt_path) {
    SelfTestResult result;
    if (sodium_init() < 0) {
        result.lines.push_back(texts::storage::SODIUM_FAILED);
        return result;
    }
    result.sodium_ok = true;
    result.lines.push_back(texts::storage::SODIUM_OK);
    check_password_hash(result);
    check_secretbox(result);
    check_salt_file(salt_path, result);
    return result;
}
