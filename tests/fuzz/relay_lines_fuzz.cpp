// tests/fuzz/relay_lines_fuzz.cpp — hostile relay bytes through the input buffer, the line dispatcher, the
// opener and the signed key-exchange parser. The first byte picks how the rest is delivered:
//   0: raw bytes from the relay (split into lines, each dispatched)
//   1: the rest as the plaintext of a correctly sealed message from a known peer
//   2: the rest as the message inside a correctly signed "KEYEX_SIG:" line
//   3: the rest as a sealed payload handed straight to the opener
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sodium.h>

#include "relay/connection.h"
#include "relay/keys.h"
#include "protocol/lines.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "tests/unit/relay_test_support.h"

namespace {

struct Fixture {
    unsigned char peer_public[crypto_box_PUBLICKEYBYTES], peer_secret[crypto_box_SECRETKEYBYTES];
    unsigned char sign_public[crypto_sign_PUBLICKEYBYTES], sign_secret[crypto_sign_SECRETKEYBYTES];
    Fixture() {
        if (sodium_init() < 0) __builtin_trap();
        message_beep_enabled = false;
        install_file_transfer_listener();  // file payloads reach the transfer code, as in the program
        crypto_box_keypair(peer_public, peer_secret);
        crypto_sign_keypair(sign_public, sign_secret);
    }
    // Every input starts from the same state: logged in, bob's session up, our key already sent to him.
    void reset() {
        relay_test::reset_client_parts();
        make_own_key_pair();
        MutexLock lock(key_tables_mutex);
        std::copy(sign_public, sign_public + 32, relay_public_sign_key);
        std::copy(peer_public, peer_public + 32, peer_public_keys["bob"].begin());
        encryption_ready_for["bob"] = true;
        key_sent_for["bob"] = true;
        shutdown_requested = false;
    }
    std::string sealed_from_bob(const std::string& text) const {
        unsigned char nonce[crypto_box_NONCEBYTES];
        randombytes_buf(nonce, sizeof nonce);
        std::vector<unsigned char> cipher(text.size() + crypto_box_MACBYTES);
        if (crypto_box_easy(cipher.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce,
                            own_public_key().data(), peer_secret) != 0)
            return "";
        return to_base64(nonce, sizeof nonce) + "::" + to_base64(cipher.data(), cipher.size());
    }
    std::string signed_line(const std::string& message) const {
        std::vector<unsigned char> signed_message(message.size() + crypto_sign_BYTES);
        unsigned long long length = 0;
        crypto_sign(signed_message.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                    message.size(), sign_secret);
        return "KEYEX_SIG:" + to_base64(signed_message.data(), static_cast<std::size_t>(length));
    }
};

void dispatch(const std::string& line) {
    std::string error;
    handle_relay_line(line, ReceiveContext{[](const std::string&) {}, nullptr, "alice"}, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    fixture.reset();
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            LineReader reader;
            reader.max_line = 4096;  // small, so oversized lines are exercised too
            std::vector<ReceivedLine> lines;
            feed_line_reader(reader, rest.data(), rest.size() / 2, lines);
            feed_line_reader(reader, rest.data() + rest.size() / 2, rest.size() - rest.size() / 2, lines);
            for (const ReceivedLine& line : lines)
                if (!line.overlong) dispatch(line.text);
            break;
        }
        case 1: dispatch("FROM:bob|" + fixture.sealed_from_bob(rest)); break;
        case 2: dispatch(fixture.signed_line(rest)); break;
        case 3: open_payload("bob", rest, nullptr); break;
    }
    return 0;
}
