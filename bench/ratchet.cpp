// bench/ratchet.cpp — what sealing and opening one 200-byte text costs under the Double Ratchet: a step on
// the symmetric chain (the common case: one side writes several lines in a row), a step that includes the
// Diffie-Hellman ratchet (every change of speaker), and beside them crypto_box as the client seals today
// (the shared key cached per peer, a random nonce) and with the key agreement done per message.
//
//   bench_ratchet [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/session.h"

namespace {

constexpr std::size_t TEXT_BYTES = 200;

struct Sessions {
    RatchetSession alice, bob;
};

Sessions started() {
    if (sodium_init() < 0) std::abort();
    const IdentityKeyPair alice = identity_key_pair_from_seed(Key32{1});
    const IdentityKeyPair bob = identity_key_pair_from_seed(Key32{2});
    PrekeyState prekeys = make_prekey_state(bob, 1, 0);
    std::optional<SessionStart> start =
        start_session(alice, 1, bundle_for(prekeys, bob.public_key, &prekeys.one_time.front()), "hello");
    std::optional<SessionAccept> accepted = start ? accept_session(bob, prekeys, start->initial, 0) : std::nullopt;
    if (!accepted) std::abort();
    return Sessions{start->session, accepted->session};
}

// Seals on one side and opens on the other; aborts the run if a message fails to open.
void seal_and_open(RatchetSession& from, RatchetSession& to, const std::string& text) {
    std::optional<RatchetMessage> message = ratchet_seal(from, text);
    if (!message || ratchet_open(to, *message, 0).result != OpenResult::Opened) std::abort();
}

void per_message(benchmark::State& state, double messages_per_iteration) {
    // Seconds per message (printed with its prefix: "8.1us"), in CPU time.
    state.counters["per_message"] = benchmark::Counter(messages_per_iteration,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_RatchetSymmetricStep(benchmark::State& state) {
    Sessions s = started();
    const std::string text(TEXT_BYTES, 'x');
    for (auto _ : state) seal_and_open(s.alice, s.bob, text);
    per_message(state, 1);
}

// Each message answers the last one, so every open steps the DH ratchet (and the next seal uses its keys).
void BM_RatchetDhStep(benchmark::State& state) {
    Sessions s = started();
    const std::string text(TEXT_BYTES, 'x');
    for (auto _ : state) {
        seal_and_open(s.bob, s.alice, text);
        seal_and_open(s.alice, s.bob, text);
    }
    per_message(state, 2);
}

void BM_CryptoBoxCachedKey(benchmark::State& state) {
    if (sodium_init() < 0) std::abort();
    unsigned char pk_a[32], sk_a[32], pk_b[32], sk_b[32], shared_a[32], shared_b[32], nonce[24];
    crypto_box_keypair(pk_a, sk_a);
    crypto_box_keypair(pk_b, sk_b);
    if (crypto_box_beforenm(shared_a, pk_b, sk_a) != 0 || crypto_box_beforenm(shared_b, pk_a, sk_b) != 0) std::abort();
    std::vector<unsigned char> text(TEXT_BYTES, 'x'), cipher(TEXT_BYTES + 16), plain(TEXT_BYTES);
    for (auto _ : state) {
        randombytes_buf(nonce, sizeof nonce);
        if (crypto_box_easy_afternm(cipher.data(), text.data(), text.size(), nonce, shared_a) != 0) std::abort();
        if (crypto_box_open_easy_afternm(plain.data(), cipher.data(), cipher.size(), nonce, shared_b) != 0) std::abort();
    }
    per_message(state, 1);
}

void BM_CryptoBoxKeyAgreementEachMessage(benchmark::State& state) {
    if (sodium_init() < 0) std::abort();
    unsigned char pk_a[32], sk_a[32], pk_b[32], sk_b[32], nonce[24];
    crypto_box_keypair(pk_a, sk_a);
    crypto_box_keypair(pk_b, sk_b);
    std::vector<unsigned char> text(TEXT_BYTES, 'x'), cipher(TEXT_BYTES + 16), plain(TEXT_BYTES);
    for (auto _ : state) {
        randombytes_buf(nonce, sizeof nonce);
        if (crypto_box_easy(cipher.data(), text.data(), text.size(), nonce, pk_b, sk_a) != 0) std::abort();
        if (crypto_box_open_easy(plain.data(), cipher.data(), cipher.size(), nonce, pk_a, sk_b) != 0) std::abort();
    }
    per_message(state, 1);
}

}  // namespace

BENCHMARK(BM_RatchetSymmetricStep);
BENCHMARK(BM_RatchetDhStep);
BENCHMARK(BM_CryptoBoxCachedKey);
BENCHMARK(BM_CryptoBoxKeyAgreementEachMessage);
BENCHMARK_MAIN();
