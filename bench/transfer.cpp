// bench/transfer.cpp — how fast a file moves: end to end through the real relay on loopback (brindle-peer
// to brindle-peer, from the Accept to the saved file), beside the raw cost on this machine of what both
// clients do to the same bytes (base64, seal, base64, then the reverse), which is the lower bound.
//
//   bench_transfer [--benchmark_filter=...]     figures in MB/s (bytes_per_second) and ms per file
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "relay/keys.h"
#include "relay/texts.h"
#include "store/texts.h"
#include "tests/integration/relay_peer_process.h"
#include "transfer/registry.h"
#include "transfer/texts.h"

namespace {

std::string random_bytes(std::size_t size) {
    std::string data(size, '\0');
    randombytes_buf(data.data(), data.size());
    return data;
}

// [SECTION] Raw cost: every chunk as the two clients treat it, with no socket in between.

struct KeyPair {
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    KeyPair() { crypto_box_keypair(pk, sk); }
};

// One chunk's round trip; `precomputed` uses a shared key made once per peer (crypto_box_beforenm).
std::size_t move_chunk(const unsigned char* bytes, std::size_t length, std::size_t index, std::size_t count,
                       const KeyPair& from, const KeyPair& to, const unsigned char* shared_send,
                       const unsigned char* shared_receive) {
    std::string plain = "FILE:bench.bin|" + std::to_string(index) + "|" + std::to_string(count) + "|" +
                        to_base64(bytes, length);
    unsigned char nonce[crypto_box_NONCEBYTES];
    randombytes_buf(nonce, sizeof nonce);
    std::vector<unsigned char> cipher(plain.size() + crypto_box_MACBYTES);
    const auto* message = reinterpret_cast<const unsigned char*>(plain.data());
    int sealed = shared_send ? crypto_box_easy_afternm(cipher.data(), message, plain.size(), nonce, shared_send)
                             : crypto_box_easy(cipher.data(), message, plain.size(), nonce, to.pk, from.sk);
    if (sealed != 0) return 0;
    std::string line = to_base64(nonce, sizeof nonce) + "::" + to_base64(cipher.data(), cipher.size());

    std::size_t sep = line.find("::");
    std::vector<unsigned char> got_cipher(MAX_CIPHERTEXT);
    unsigned char got_nonce[crypto_box_NONCEBYTES];
    std::size_t nonce_length = 0, cipher_length = 0;
    from_base64(line.substr(0, sep), got_nonce, sizeof got_nonce, nonce_length);
    from_base64(line.substr(sep + 2), got_cipher.data(), got_cipher.size(), cipher_length);
    std::vector<unsigned char> opened(cipher_length - crypto_box_MACBYTES);
    int opened_ok =
        shared_receive
            ? crypto_box_open_easy_afternm(opened.data(), got_cipher.data(), cipher_length, got_nonce, shared_receive)
            : crypto_box_open_easy(opened.data(), got_cipher.data(), cipher_length, got_nonce, from.pk, to.sk);
    if (opened_ok != 0) return 0;
    std::string text(opened.begin(), opened.end());
    std::string chunk_text = text.substr(text.rfind('|') + 1);
    std::vector<unsigned char> decoded(FILE_CHUNK_SIZE + 1);
    std::size_t written = 0;
    from_base64(chunk_text, decoded.data(), decoded.size(), written);
    return written;
}

void RawChunkRoundTrip(benchmark::State& state, bool precomputed) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    std::string data = random_bytes(static_cast<std::size_t>(state.range(0)));
    KeyPair sender, receiver;
    unsigned char shared_send[crypto_box_BEFORENMBYTES], shared_receive[crypto_box_BEFORENMBYTES];
    if (crypto_box_beforenm(shared_send, receiver.pk, sender.sk) != 0 ||
        crypto_box_beforenm(shared_receive, sender.pk, receiver.sk) != 0)
        state.SkipWithError("crypto_box_beforenm");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t count = chunk_count_for(data.size());
    for (auto _ : state) {
        std::size_t moved = 0;
        for (std::size_t i = 0; i < count; ++i)
            moved += move_chunk(bytes + i * FILE_CHUNK_SIZE, chunk_length_for(data.size(), i), i, count, sender,
                                receiver, precomputed ? shared_send : nullptr, precomputed ? shared_receive : nullptr);
        benchmark::DoNotOptimize(moved);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RawSealBase64Open(benchmark::State& state) { RawChunkRoundTrip(state, false); }
void BM_RawSealBase64OpenPrecomputedKey(benchmark::State& state) { RawChunkRoundTrip(state, true); }
BENCHMARK(BM_RawSealBase64Open)->Arg(1 << 20)->Arg(12582912)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSealBase64OpenPrecomputedKey)->Arg(1 << 20)->Arg(12582912)->Unit(benchmark::kMillisecond);

// [SECTION] End to end: the real server and two brindle-peer processes, started once.

struct Stage {
    TestServer server;
    PeerProcess alice, bob;
    bool ready = false;
    int files = 0;

    // With prekeys the chat texts take the ratchet and the server's queue; without, the older session path.
    // File chunks take the session path either way.
    explicit Stage(bool prekeys = false) {
        alice.prekeys = bob.prekeys = prekeys;
        if (!server.start() || !alice.start(server, "alice") || !bob.start(server, "bob")) return;
        if (alice.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")).empty() || bob.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")).empty())
            return;
        bool reached = false;
        for (int i = 0; i < 50 && !reached; ++i) {
            bob.send("/typing alice");
            reached = !alice.wait_for_line(texts::store::typing_marker("bob"), 200).empty();
        }
        bob.send("/to alice hello");
        // A queued text needs no session; the first file offer sets one up.
        ready = reached && (prekeys ? !alice.wait_for([](const std::string& l) {
                                           return l.find("[bob]: hello") != std::string::npos;
                                       }, 10000).empty()
                                    : !bob.wait_for_line(texts::relay::session_established("alice")).empty());
    }

    // Offers a file of size bytes from bob and returns the seconds from alice's Accept to her saved file
    // (negative on failure).
    double move_file(std::size_t size) {
        std::string name = "f" + std::to_string(files++) + ".bin";
        std::string data = random_bytes(size);
        std::ofstream(bob.folder + "/" + name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        bob.send("/file alice " + name);
        if (alice.wait_for_line("[FILE_OFFER] bob " + name + " " + std::to_string(size) + " application/octet-stream")
                .empty())
            return -1;
        auto start = std::chrono::steady_clock::now();
        alice.send("/accept bob " + name);
        if (alice.wait_for_line(texts::transfer::saved_as("Downloads/" + name), 60000).empty()) return -1;
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::filesystem::remove(alice.folder + "/Downloads/" + name);  // keep the temp folder small
        return seconds;
    }

    // Both offer a file of size bytes to each other and both accept at once; seconds from the two Accepts
    // until both files are saved (negative on failure).
    double move_files_both_ways(std::size_t size) {
        const std::string tag = std::to_string(files++);
        const std::string to_alice = "b" + tag + ".bin", to_bob = "a" + tag + ".bin";
        std::string data = random_bytes(size);
        std::ofstream(bob.folder + "/" + to_alice, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        std::ofstream(alice.folder + "/" + to_bob, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        bob.send("/file alice " + to_alice);
        alice.send("/file bob " + to_bob);
        const std::string size_text = " " + std::to_string(size) + " application/octet-stream";
        if (alice.wait_for_line("[FILE_OFFER] bob " + to_alice + size_text).empty() ||
            bob.wait_for_line("[FILE_OFFER] alice " + to_bob + size_text).empty())
            return -1;
        auto start = std::chrono::steady_clock::now();
        alice.send("/accept bob " + to_alice);
        bob.send("/accept alice " + to_bob);
        if (alice.wait_for_line(texts::transfer::saved_as("Downloads/" + to_alice), 60000).empty() ||
            bob.wait_for_line(texts::transfer::saved_as("Downloads/" + to_bob), 60000).empty())
            return -1;
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::filesystem::remove(alice.folder + "/Downloads/" + to_alice);
        std::filesystem::remove(bob.folder + "/Downloads/" + to_bob);
        return seconds;
    }

    // While bob uploads a file of size bytes to alice, bob sends chat lines 10 ms apart; returns each line's
    // time from bob's command to alice printing it (empty on failure). Includes both processes' pipes. Size 0:
    // 30 lines with no upload, the floor to compare with.
    std::vector<double> chat_latencies_during_upload(std::size_t size) {
        std::string name = "c" + std::to_string(files++) + ".bin";
        const std::string saved = texts::transfer::saved_as("Downloads/" + name);
        std::vector<double> latencies;
        auto ping = [&](int i) {
            const std::string text = "ping " + name + " " + std::to_string(i);
            auto sent = std::chrono::steady_clock::now();
            bob.send("/to alice " + text);
            bool came = !alice.wait_for([&](const std::string& l) {
                                  return l.size() > text.size() && l.find("[bob]: ") != std::string::npos &&
                                         l.compare(l.size() - text.size(), text.size(), text) == 0;
                              }, 5000).empty();
            latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return came;
        };
        if (size == 0) {
            for (int i = 0; i < 30; ++i)
                if (!ping(i)) return {};
            return latencies;
        }
        std::string data = random_bytes(size);
        std::ofstream(bob.folder + "/" + name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        bob.send("/file alice " + name);
        if (alice.wait_for_line("[FILE_OFFER] bob " + name + " " + std::to_string(size) + " application/octet-stream")
                .empty())
            return {};
        alice.send("/accept bob " + name);
        for (int i = 0; !alice.has_line(saved) && i < 200; ++i)
            if (!ping(i)) return {};
        if (alice.wait_for_line(saved, 60000).empty()) return {};
        std::filesystem::remove(alice.folder + "/Downloads/" + name);
        return latencies;
    }
};

Stage& stage() {
    static Stage instance;
    return instance;
}

Stage& ratchet_stage() {
    static Stage instance(true);
    return instance;
}

// Times one move per iteration (seconds from the Accept to the saved files); `directions` files of the
// argument's size move each time.
template <typename Move>
void TimeMoves(benchmark::State& state, int directions, Move move) {
    if (sodium_init() < 0 || !stage().ready) {
        state.SkipWithError("server or peers did not start");
        return;
    }
    for (auto _ : state) {
        double seconds = move(static_cast<std::size_t>(state.range(0)));
        if (seconds < 0) {
            state.SkipWithError("a file did not arrive");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * directions);
}

void BM_EndToEndThroughRelay(benchmark::State& state) {
    TimeMoves(state, 1, [](std::size_t size) { return stage().move_file(size); });
}
BENCHMARK(BM_EndToEndThroughRelay)->Arg(1 << 20)->Arg(12582912)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BothWaysAtOnceThroughRelay(benchmark::State& state) {
    TimeMoves(state, 2, [](std::size_t size) { return stage().move_files_both_ways(size); });
}
BENCHMARK(BM_BothWaysAtOnceThroughRelay)->Arg(12582912)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Chat lines typed while the same user's upload runs: their latency, p50 and p99 over every line of all
// iterations, as counters (milliseconds). Argument 0 sends the lines with no upload running.
void ChatLatencyDuringUpload(benchmark::State& state, Stage& on) {
    if (sodium_init() < 0 || !on.ready) {
        state.SkipWithError("server or peers did not start");
        return;
    }
    std::vector<double> all;
    for (auto _ : state) {
        std::vector<double> some = on.chat_latencies_during_upload(static_cast<std::size_t>(state.range(0)));
        if (some.empty()) {
            state.SkipWithError("a chat line or the file did not arrive");
            return;
        }
        all.insert(all.end(), some.begin(), some.end());
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * (all.size() - 1) + 0.5))]; };
    state.counters["lines"] = static_cast<double>(all.size());
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = all.back();
}
void BM_ChatLatencyDuringUpload(benchmark::State& state) { ChatLatencyDuringUpload(state, stage()); }
BENCHMARK(BM_ChatLatencyDuringUpload)->Arg(0)->Arg(12582912)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same with peers that published prekeys: the chat lines go through the ratchet and the queue.
void BM_ChatLatencyDuringUploadRatchet(benchmark::State& state) { ChatLatencyDuringUpload(state, ratchet_stage()); }
BENCHMARK(BM_ChatLatencyDuringUploadRatchet)->Arg(0)->Arg(12582912)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
