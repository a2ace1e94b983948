// tests/integration/server_relay_keys_test.cpp — the relay signs only public keys that can make a secret:
// all-zero and other low-order points (canonical or not) are refused before signing, and the peer hears
// nothing of them.
#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/integration/server_fixture.h"

namespace {

std::string key_text_of_hex(const std::string& hex) {
    unsigned char bin[32];
    size_t len = 0;
    sodium_hex2bin(bin, sizeof bin, hex.c_str(), hex.size(), nullptr, &len, nullptr);
    char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, bin, 32, sodium_base64_VARIANT_ORIGINAL);
    return b64;
}

TEST(RelayKeys, LowOrderKeysAreRefusedBeforeSigning) {
    ASSERT_GE(sodium_init(), 0);
    TestServer server;
    ASSERT_TRUE(server.start());
    std::string ivy = direct_account_token(server, "ivy"), jon = direct_account_token(server, "jon");
    LineSocket i, j;
    ASSERT_TRUE(i.sign_in(server.relay_port, "ivy", ivy));
    ASSERT_TRUE(j.sign_in(server.relay_port, "jon", jon));
    const char* low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // zero
        "0100000000000000000000000000000000000000000000000000000000000000",  // one
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (zero, not canonical)
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
    };
    for (const char* hex : low_order) {
        i.send_line("TO:jon|KEYEX:" + key_text_of_hex(hex));
        EXPECT_EQ(i.read_line(), "SYSTEM: Invalid public key; not forwarded.") << hex;
    }
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(pk, sk);
    char good[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(good, sizeof good, pk, 32, sodium_base64_VARIANT_ORIGINAL);
    i.send_line(std::string("TO:jon|KEYEX:") + good);
    // The first line jon sees is the good key's: none of the bad ones reached him.
    EXPECT_EQ(j.read_line().rfind("KEYEX_SIG:", 0), 0u);
    EXPECT_EQ(j.read_line(300), "") << "exactly one signed offer";
}

}  // namespace
