// bench/log_search.cpp — searching the chat logs: 100,000 logged lines in 10 conversations, searched for a
// word in mixed case (a few matches), for a word on every line, and for a Cyrillic word; prints the time of
// one whole search (decrypting every record and case-folding every line). The goal is under 200 ms.
//
// Runs in a private temporary folder; the logs are written once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_folder.h"
#include "storage/chat_log.h"
#include "storage/log_search.h"
#include "storage/settings.h"

namespace {

constexpr int kConversations = 10;
constexpr int kLinesEach = 10000;

void write_logs_once() {
    static bool written = [] {
        std::string message;
        if (init_log_key("bench password", message) != LogKeyStatus::Ready) std::abort();
        save_logs_enabled = true;
        for (int c = 0; c < kConversations; ++c) {
            const std::string peer = "peer" + std::to_string(c);
            for (int i = 0; i < kLinesEach; ++i) {
                std::string text = "line " + std::to_string(i) + " of an ordinary conversation, Привет мир";
                if (i % 1000 == 7) text += " about the Lighthouse";
                save_chat_log(peer, "[12:34:56] [" + peer + "]: " + text);
            }
        }
        save_logs_enabled = false;
        return true;
    }();
    (void)written;
}

void BM_Search100kLines(benchmark::State& state, const char* query, std::size_t expected) {
    write_logs_once();
    for (auto _ : state) {
        LogSearchResult r = search_chat_logs(query);
        if (r.total != expected) state.SkipWithError("unexpected number of matches");
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kConversations * kLinesEach,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Search100kLines, rare_word, "LIGHTHOUSE", kConversations * kLinesEach / 1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search100kLines, every_line, "ordinary", kConversations * kLinesEach)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search100kLines, cyrillic, "ПРИВЕТ МИР", kConversations * kLinesEach)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    BenchFolder folder("bench_log_search");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wipe_log_key();
    return 0;
}
