// bench/relay_seal.cpp — what one sealed message costs: Google Benchmark figures for sealing, base64 and
// opening (the client's functions next to the raw libsodium calls), then an end-to-end run through the real
// relay on loopback: this process's client sends with send_message_to_peer, a raw socket receives and opens.
//
//   bench_relay_seal [--benchmark_filter=...] [--messages N]     (needs build/brindlewhisper-server)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "relay/connection.h"
#include "relay/keys.h"
#include "protocol/lines.h"
#include "relay/outgoing.h"
#include "store/sessions.h"
#include "tests/integration/server_fixture.h"

namespace {

// [SECTION] Local costs

struct Pair {
    unsigned char peer_public[32], peer_secret[32];
    Pair() {
        if (sodium_init() < 0) std::abort();
        make_own_key_pair();
        crypto_box_keypair(peer_public, peer_secret);
        MutexLock lock(key_tables_mutex);
        std::copy(peer_public, peer_public + 32, peer_public_keys["peer"].begin());
        encryption_ready_for["peer"] = true;
    }
};
Pair& pair() {
    static Pair p;
    return p;
}

// Baseline for the client's sealing: a fresh random nonce and the full crypto_box_easy, which
// redoes the key agreement between the peer's public key and this side's private key on every
// call, are both inside the timed loop.
void BM_RawCryptoBoxEasy(benchmark::State& state) {
    std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    // crypto_box_easy writes the plaintext plus a 16-byte authentication tag, so a 200-byte text
    // needs 216 bytes of output.
    std::vector<unsigned char> cipher(text.size() + 16);
    unsigned char nonce[24];
    for (auto _ : state) {
        randombytes_buf(nonce, sizeof nonce);
        benchmark::DoNotOptimize(crypto_box_easy(cipher.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 text.size(), nonce, pair().peer_public, my_private_key));
    }
    // Only plaintext bytes are counted, so the throughput figures of the raw, base64 and seal
    // benchmarks can be compared per byte of text.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawCryptoBoxAfternm(benchmark::State& state) {  // the key agreement done once, for comparison
    std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    std::vector<unsigned char> cipher(text.size() + 16);
    unsigned char nonce[24], shared[crypto_box_BEFORENMBYTES];
    // The shared key is computed once, outside the timed loop. If that fails the benchmark is
    // reported as an error instead of timing garbage.
    if (crypto_box_beforenm(shared, pair().peer_public, my_private_key) != 0) state.SkipWithError("beforenm");
    for (auto _ : state) {
        randombytes_buf(nonce, sizeof nonce);
        benchmark::DoNotOptimize(crypto_box_easy_afternm(
            cipher.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce, shared));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ToBase64(benchmark::State& state) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(to_base64(bytes.data(), bytes.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FromBase64(benchmark::State& state) {
    // The decoding target is sized to the original byte count, which is exactly what the encoded
    // text decodes to.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)), 0x5a), out(bytes.size());
    // Encoding happens once before the loop, so only decoding is timed.
    std::string text = to_base64(bytes.data(), bytes.size());
    std::size_t written = 0;
    for (auto _ : state) benchmark::DoNotOptimize(from_base64(text, out.data(), out.size(), written));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SealPayload(benchmark::State& state) {  // crypto_box_easy + nonce + two base64 encodings
    std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    // The one-time key setup runs here, before the timed loop, so it is not charged to the first
    // iterations.
    pair();
    for (auto _ : state) benchmark::DoNotOptimize(seal_payload("peer", text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenPayload(benchmark::State& state) {  // two base64 decodings + crypto_box_open_easy
    std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    pair();
    // sealed by the peer for us
    unsigned char nonce[24];
    randombytes_buf(nonce, sizeof nonce);
    std::vector<unsigned char> cipher(text.size() + 16);
    // Sealed with this side's public key and the peer's secret key, the reverse direction of
    // BM_SealPayload, so opening it as coming from "peer" checks out.
    if (crypto_box_easy(cipher.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce,
                        my_public_key, pair().peer_secret) != 0)
        state.SkipWithError("seal");
    // Base64 nonce and base64 ciphertext joined by "::", the same layout the end-to-end receiver
    // splits with split_sealed_payload.
    std::string payload = to_base64(nonce, 24) + "::" + to_base64(cipher.data(), cipher.size());
    for (auto _ : state) benchmark::DoNotOptimize(open_payload("peer", payload, nullptr));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ParseRelayLine(benchmark::State& state) {
    // A relay line shaped as "FROM:sender|nonce::cipher" with filler characters; only the parsing
    // cost is measured, nothing is decoded.
    std::string line = "FROM:alice|" + std::string(32, 'A') + "::" + std::string(300, 'B');
    for (auto _ : state) benchmark::DoNotOptimize(parse_relay_line(line));
}

BENCHMARK(BM_RawCryptoBoxEasy)->Arg(200)->Arg(8192);
BENCHMARK(BM_RawCryptoBoxAfternm)->Arg(200)->Arg(8192);
// 216 and 8208 are the ciphertext sizes of the 200- and 8192-byte texts (each plus the 16-byte
// tag), so these figures match what sealing actually encodes.
BENCHMARK(BM_ToBase64)->Arg(216)->Arg(8208);
BENCHMARK(BM_FromBase64)->Arg(216)->Arg(8208);
BENCHMARK(BM_SealPayload)->Arg(200)->Arg(8192);
BENCHMARK(BM_OpenPayload)->Arg(200)->Arg(8192);
BENCHMARK(BM_ParseRelayLine);

// [SECTION] End to end through the real relay

struct EndToEnd {
    double seconds = 0;
    // delivered counts every line bob reads; opened counts only those whose ciphertext also
    // authenticated and decrypted.
    long delivered = 0, opened = 0;
};

// alice (this process's client) sends `count` sealed texts of `size` bytes to bob (a raw socket that opens each).
EndToEnd run_end_to_end(const TestServer& server, LineSocket& bob, const unsigned char* bob_secret, long count,
                        std::size_t size) {
    EndToEnd result;
    std::string text(size, 'm');
    // The receiver runs while this thread sends, so sending and receiving overlap. It writes
    // result by reference, and result is read only after join.
    std::thread receiver([&] {
        std::vector<unsigned char> cipher(size + 64), plain(size + 64);
        unsigned char shared[crypto_box_BEFORENMBYTES];  // the receiver agrees once too, like the client
        // The key is agreed from alice's public key and bob's secret. If this fails the thread
        // returns at once and delivered stays 0.
        if (crypto_box_beforenm(shared, my_public_key, bob_secret) != 0) return;
        for (long i = 0; i < count; ++i) {
            std::string line = bob.read_line(10000);
            // An empty line, for example when nothing arrives within the 10000 wait, ends the loop
            // early, and fewer deliveries are reported.
            if (line.empty()) break;
            ++result.delivered;
            std::size_t bar = line.find('|');
            std::string nonce_text, cipher_text;
            unsigned char nonce[24];
            std::size_t nonce_length = 0, cipher_length = 0;
            // The sealed payload is everything after the first '|'. A malformed line still counts
            // as delivered but not as opened.
            if (bar == std::string::npos || !split_sealed_payload(line.substr(bar + 1), nonce_text, cipher_text)) continue;
            if (!from_base64(nonce_text, nonce, 24, nonce_length) ||
                !from_base64(cipher_text, cipher.data(), cipher.size(), cipher_length))
                continue;
            if (crypto_box_open_easy_afternm(plain.data(), cipher.data(), cipher_length, nonce, shared) == 0)
                ++result.opened;
        }
    });
    // The clock starts before the first send and stops after the receiver has joined, so the time
    // covers the whole path through the relay.
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) send_message_to_peer(text, "bob");
    receiver.join();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)server;
    return result;
}

void end_to_end(long count) {
    TestServer server;
    // Without a running server the end-to-end table is skipped, and the local benchmarks above
    // stand alone.
    if (!server.start()) {
        std::printf("end-to-end: brindlewhisper-server did not start (build it first)\n");
        return;
    }
    signup(server, "alice", "password123");
    signup(server, "bob", "password123");
    std::string alice_token = login(server, "alice", "password123"), bob_token = login(server, "bob", "password123");
    LineSocket bob;
    // bob is a plain line socket, not a client, so this process can read and decrypt his traffic
    // itself.
    if (!bob.sign_in(server.relay_port, "bob", bob_token)) return;

    auto previous = std::filesystem::current_path();
    std::string folder = std::filesystem::temp_directory_path() / "brindle-bench-relay";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(server.sign_pub_key_file, folder + "/relay_sign_pub.key",
                               std::filesystem::copy_options::overwrite_existing);
    // The copied relay_sign_pub.key lands in the temporary folder, and that folder becomes the
    // working directory before the client starts, so relative file paths resolve there.
    std::filesystem::current_path(folder);
    // alice gets a fresh key pair before the client connects as her.
    make_own_key_pair();
    start_client("127.0.0.1", static_cast<std::uint16_t>(server.relay_port), "alice", alice_token, nullptr, nullptr);

    // bob offers his key by hand; alice's client takes it from the relay's signed line and answers.
    unsigned char bob_public[32], bob_secret[32];
    crypto_box_keypair(bob_public, bob_secret);
    // The offer is resent up to 200 times, 20 ms apart (about 4 s), until alice's client marks bob
    // ready.
    for (int i = 0; i < 200 && !is_encryption_ready("bob"); ++i) {
        bob.send_line("TO:alice|KEYEX:" + to_base64(bob_public, 32));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string reply;
    // Skips lines until one begins with "KEYEX_SIG:" or a read returns empty.
    while ((reply = bob.read_line(1000)).find("KEYEX_SIG:") != 0 && !reply.empty()) {
    }
    if (!is_encryption_ready("bob")) {
        std::printf("end-to-end: no session\n");
        return;
    }
    // Reads are drained so the first line run_end_to_end reads is one of the sealed messages.
    while (!bob.read_line(200).empty()) {  // drain anything else the relay sent bob
    }

    std::printf("\nEnd to end through the relay on loopback (%ld messages each, one sender, one receiver)\n", count);
    std::printf("%-10s %12s %12s %14s %12s\n", "text", "delivered", "opened", "messages/s", "MB/s");
    for (std::size_t size : {std::size_t(200), std::size_t(8192)}) {
        EndToEnd r = run_end_to_end(server, bob, bob_secret, count, size);
        // Rates use delivered, not count. For example, 20000 delivered 200-byte texts in 2 s give
        // 10000 messages/s and 2.0 MB/s.
        std::printf("%-10zu %12ld %12ld %14.0f %12.1f\n", size, r.delivered, r.opened, r.delivered / r.seconds,
                    r.delivered * double(size) / r.seconds / 1e6);
    }
    // The client is closed before the working directory is restored and the temporary folder is
    // removed.
    close_client_connection();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    long messages = 20000;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // --messages and its value are taken out of the list handed to benchmark::Initialize.
        if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
            // atol yields 0 for a value that is not a number.
            messages = std::atol(argv[++i]);
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The end-to-end run follows the local benchmarks even when --benchmark_filter narrowed them.
    end_to_end(messages);
    return 0;
}
