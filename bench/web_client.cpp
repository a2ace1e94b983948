// bench/web_client.cpp — wall time of one login, one get_contacts and one chat-room fetch against a
// local brindlewhisper-server, each call with its own fresh TLS connection as the clients make them.
//
// Run from the build folder: ./bench_web_client. Prints mean, median, p99 and stddev over 100 calls of
// each. A figure near 40 ms or above for get_contacts or the fetch would mean a request or answer
// waited on Nagle's algorithm and a delayed ACK; log-in time is mostly the server's password hash.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/endpoints.h"
#include "tests/integration/server_fixture.h"
#include "web/account_api.h"
#include "web/chatroom_api.h"
#include "web/responses.h"

namespace {

constexpr int CALLS = 100;
const std::string USER = "bench_user";
const std::string PASSWORD = "bench password";

TestServer* server = nullptr;
std::string token;

double percentile_99(const std::vector<double>& values) {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    size_t index = static_cast<size_t>(0.99 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

bool start_server() {
    server = new TestServer();
    if (!server->start()) return false;
    web_host = "localhost";
    web_port = server->https_port;
    ca_file = server->ca_file;
    init_web_clients();
    read_account_reply(sign_up(USER, PASSWORD));
    token = read_account_reply(login(USER, PASSWORD)).token.value_or("");
    if (token.empty()) return false;
    // A contact and a few room messages, so the answers carry real content.
    read_account_reply(sign_up("bench_friend", PASSWORD));
    add_contact(token, "bench_friend");
    for (int i = 0; i < 20; i++)
        ChatroomHTTP::send_message(USER, token, "bench message " + std::to_string(i), "general", [](bool) {});
    return true;
}

void BM_Login(benchmark::State& state) {
    for (auto _ : state) {
        AccountReply reply = read_account_reply(login(USER, PASSWORD));
        if (reply.outcome != ReplyOutcome::success) state.SkipWithError("log-in failed");
    }
}

void BM_GetContacts(benchmark::State& state) {
    for (auto _ : state) {
        ContactsReply reply = read_contacts_reply(get_contacts(token));
        if (reply.contacts.size() != 1) state.SkipWithError("contact list not read");
    }
}

void BM_ChatroomFetch(benchmark::State& state) {
    for (auto _ : state) {
        size_t count = 0;
        ChatroomHTTP::fetch_messages(token, "general", [&](const std::vector<ChatMessage>& m) { count = m.size(); });
        if (count == 0) state.SkipWithError("room not read");
    }
}

// One call per repetition, so the aggregates are taken over single calls.
void per_call(benchmark::internal::Benchmark* b) {
    b->Iterations(1)
        ->Repetitions(CALLS)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("p99", percentile_99);
}

BENCHMARK(BM_Login)->Apply(per_call);
BENCHMARK(BM_GetContacts)->Apply(per_call);
BENCHMARK(BM_ChatroomFetch)->Apply(per_call);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!start_server()) {
        std::fprintf(stderr, "bench_web_client: could not start and log in to brindlewhisper-server\n");
        delete server;
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete server;
    return 0;
}
