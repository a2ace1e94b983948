// bench/chat_log.cpp — chat-log figures: replay of a 100,000-line log (lines per second), appending one
// line through save_chat_log, and the Argon2id key derivation of the log password.
//
// Runs in a private temporary folder; the log is written once before the replay benchmark.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_folder.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"

namespace {

constexpr int kReplayLines = 100000;

void unlock_once() {
    static bool done = [] {
        std::string message;
        return init_log_key("bench password", message) == LogKeyStatus::Ready;
    }();
    if (!done) std::abort();
}

void BM_KeyDerivation(benchmark::State& state) {
    for (auto _ : state) {
        wipe_log_key();
        std::string message;
        if (init_log_key("bench password", message) != LogKeyStatus::Ready) state.SkipWithError("derivation failed");
    }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AppendLine(benchmark::State& state) {
    unlock_once();
    save_logs_enabled = true;
    const std::string line = "[12:34:56] [alice]: an ordinary chat line of about sixty bytes or so";
    for (auto _ : state) save_chat_log("append", line);
    save_logs_enabled = false;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLine);

// The benchmark body runs several times; the log is written by the first run only.
void write_replay_log_once() {
    static bool written = [] {
        save_logs_enabled = true;
        for (int i = 0; i < kReplayLines; ++i)
            save_chat_log("replay", "[12:34:56] [alice]: line " + std::to_string(i) + " of the long conversation");
        save_logs_enabled = false;
        return true;
    }();
    (void)written;
}

void BM_Replay100kLines(benchmark::State& state) {
    unlock_once();
    write_replay_log_once();
    for (auto _ : state) {
        MutexLock lock(chat_mutex);
        sessions.clear();
        ChatSession session;
        session.peer = "replay";
        sessions.push_back(session);
        replaying_logs = true;
        load_chat_log("replay");
        replaying_logs = false;
        // The conversation keeps only its newest lines; the others are counted as let go.
        if (sessions[0].messages.size() + sessions[0].dropped_lines != kReplayLines)
            state.SkipWithError("replay lost lines");
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kReplayLines,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Replay100kLines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    BenchFolder folder("bench_chat_log");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wipe_log_key();
    return 0;
}
