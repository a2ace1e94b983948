// storage/self_test.h — the local check that the cryptography the client relies on works on this machine.
#pragma once
#include <string>
#include <vector>

struct SelfTestResult {
    bool sodium_ok = false;     // libsodium initialised
    bool pwhash_ok = false;     // the password hash succeeded
    bool secretbox_ok = false;  // sealing and opening succeeded
    bool salt_ok = false;       // the salt file exists and its first 16 bytes were read
    std::vector<std::string> lines;  // one detail line per step that ran, in step order
};

// Runs every step (one Argon2id computation with 64 MiB included) on the calling thread.
SelfTestResult run_security_self_test(const std::string& salt_path);
