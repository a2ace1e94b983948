// tests/integration/relay_pacing_test.cpp — the relay between fast senders and slow or stalled readers, on
// the real server: a slow reader is paced, never dropped; many senders into one reader lose nothing; a
// reader that takes nothing is dropped and the senders whose lines went with it are told.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "tests/integration/server_suite.h"

namespace {

class RelayPacing : public ServerSuite {};

// A reader whose kernel buffer is small, so what it does not read piles up in the relay, not on loopback.
bool sign_in_small_buffer(LineSocket& s, const std::string& name) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 8 * 1024;
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(suite_server->relay_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return s.send_line(name + "|" + direct_account_token(*suite_server, name));
}

void sign_in(LineSocket& s, const std::string& name) {
    ASSERT_TRUE(s.sign_in(suite_server->relay_port, name, direct_account_token(*suite_server, name)));
    ASSERT_TRUE(s.send_line("TO:" + name + "|" + sealed_like("ready")));
    ASSERT_EQ(s.read_line(), "FROM:" + name + "|" + sealed_like("ready"));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(RelayPacing, AReaderTakingTwentyKilobytesASecondGetsAMebibyteWithoutBeingDropped) {
    LineSocket sender, reader;
    ASSERT_TRUE(sign_in_small_buffer(reader, "slowpoke"));
    sign_in(sender, "hasty");
    // 1 MiB in 4 KiB lines, sent as fast as the relay takes them; at 20 KB/s it takes ~50 s to read,
    // several times the relay's limit for a reader that makes no progress.
    const int lines = 256;
    const std::string body(4 * 1024, 's');
    std::atomic<bool> sent{false};
    std::thread t([&] {
        bool ok = true;
        for (int i = 0; i < lines && ok; ++i) ok = sender.send_line("TO:slowpoke|" + sealed_like(std::to_string(i) + body));
        sent = ok;
    });
    auto start = std::chrono::steady_clock::now();
    int received = 0;
    std::string wrong;
    char chunk[2048];
    while (received < lines && seconds_since(start) < 150) {
        // 2 KiB every 100 ms: a reader that keeps reading, slowly.
        ssize_t n = ::recv(reader.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) reader.buffer.append(chunk, static_cast<size_t>(n));
        size_t lf;
        while ((lf = reader.buffer.find('\n')) != std::string::npos) {
            std::string line = reader.buffer.substr(0, lf);
            reader.buffer.erase(0, lf + 1);
            if (line == "TO:slowpoke|ping") continue;  // the relay's keep-alive to a reader that sent nothing
            if (line != "FROM:hasty|" + sealed_like(std::to_string(received) + body)) {
                wrong = line.substr(0, 80);
                break;
            }
            ++received;
        }
        if (!wrong.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    t.join();
    std::printf("slow reader: %d of %d lines in %.1f s\n", received, lines, seconds_since(start));
    EXPECT_TRUE(sent);
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(received, lines) << "the slow reader was dropped or lost lines";
}

TEST_F(RelayPacing, ManySendersIntoOneReaderLoseNothing) {
    for (int senders : {1, 2, 13, 20, 50}) {
        SCOPED_TRACE(std::to_string(senders) + " senders");
        const std::string target = "many" + std::to_string(senders);
        LineSocket reader;
        sign_in(reader, target);
        std::vector<std::unique_ptr<LineSocket>> from(senders);
        for (int i = 0; i < senders; ++i) {
            from[i] = std::make_unique<LineSocket>();
            sign_in(*from[i], target + "s" + std::to_string(i));
        }
        // Each sender pushes 512 KiB in 4 KiB lines in one go, all at once.
        const int per_sender = 128;
        const std::string body(4 * 1024, 'm');
        std::vector<std::thread> threads;
        std::atomic<int> finished{0};
        for (int i = 0; i < senders; ++i)
            threads.emplace_back([&, i] {
                std::string batch;
                for (int k = 0; k < per_sender; ++k)
                    batch += "TO:" + target + "|" + sealed_like(std::to_string(k) + "A" + body) + "\n";
                if (from[i]->send_raw(batch)) ++finished;
            });
        std::map<std::string, int> next;  // sender -> next line number expected, in order
        int received = 0, out_of_order = 0, other = 0;
        const int total = senders * per_sender;
        auto start = std::chrono::steady_clock::now();
        while (received + out_of_order + other < total) {
            bool eof = false;
            std::string line = reader.read_line(15000, &eof);
            if (line.empty()) break;  // closed, or nothing for 15 s
            size_t bar = line.find('|');
            if (line.rfind("FROM:", 0) != 0 || bar == std::string::npos) {
                ++other;
                continue;
            }
            std::string who = line.substr(5, bar - 5);
            if (line != "FROM:" + who + "|" + sealed_like(std::to_string(next[who]) + "A" + body)) {
                ++out_of_order;
                continue;
            }
            ++next[who];
            ++received;
        }
        for (auto& t : threads) t.join();
        std::printf("%2d senders: %d of %d lines in %.2f s\n", senders, received, total, seconds_since(start));
        EXPECT_EQ(finished, senders);
        EXPECT_EQ(received, total);
        EXPECT_EQ(out_of_order, 0);
        EXPECT_EQ(other, 0);
        // Nobody was told of a loss.
        for (int i = 0; i < senders; ++i) EXPECT_EQ(from[i]->read_line(50), "") << "sender " << i;
    }
}

TEST_F(RelayPacing, SendersAreToldWhenAStalledReaderIsDroppedWithTheirLines) {
    LineSocket sink;
    ASSERT_TRUE(sign_in_small_buffer(sink, "stalled"));
    const int senders = 3;
    std::vector<std::unique_ptr<LineSocket>> from(senders);
    for (int i = 0; i < senders; ++i) {
        from[i] = std::make_unique<LineSocket>();
        sign_in(*from[i], "feeder" + std::to_string(i));
    }
    // Each sender sends more than the relay keeps for one reader, on a thread of its own (the sends block
    // while the relay holds them back), and then reads what the relay tells it.
    std::vector<std::thread> threads;
    std::vector<std::string> notices(senders);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < senders; ++i)
        threads.emplace_back([&, i] {
            std::string batch;
            for (int k = 0; k < 40; ++k) batch += "TO:stalled|" + sealed_like(std::string(8 * 1024, 'z')) + "\n";
            from[i]->send_raw(batch);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
            while (notices[i].find("is not connected.") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                bool eof = false;
                std::string line = from[i]->read_line(1000, &eof);
                if (eof) break;
                if (line.rfind("SYSTEM:", 0) == 0) notices[i] += line + "\n";
            }
        });
    for (auto& t : threads) t.join();
    std::printf("stalled reader dropped after %.1f s\n", seconds_since(start));
    int told = 0;
    for (int i = 0; i < senders; ++i) {
        SCOPED_TRACE(notices[i]);
        if (notices[i].find("SYSTEM: stalled stopped reading; ") != std::string::npos) ++told;
        EXPECT_NE(notices[i].find("SYSTEM: stalled is not connected."), std::string::npos);
    }
    // Whoever had lines waiting in the relay for the reader when it went hears how many were lost; a
    // sender held back before its line was taken hears only that the reader is gone.
    EXPECT_GE(told, 1);
}

}  // namespace
