// tests/unit/io_batch_test.cpp — the relay's batched sends and receives say exactly what plain recv() and
// send() would, never wait, and come back in order: through io_uring and without it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <liburing.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/io_batch.h"

using namespace brindle::server;

namespace {

// A connected pair of non-blocking stream sockets, closed at the end.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct Result {
    size_t tag;
    ssize_t value;
};

std::vector<Result> run(IoBatch& batch) {
    std::vector<Result> results;
    batch.run([&](size_t tag, ssize_t value) { results.push_back({tag, value}); });
    return results;
}

class IoBatchTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !batch.start()) GTEST_SKIP() << "io_uring is not available here";
        ASSERT_EQ(batch.uses_io_uring(), GetParam());
    }
    IoBatch batch;
};

TEST_P(IoBatchTest, ReceivesWhatIsWaitingAndNeverWaitsForMore) {
    Pair with_bytes, empty, ended;
    ASSERT_EQ(::send(with_bytes.b, "hello\n", 6, 0), 6);
    ::close(ended.b);
    ended.b = -1;
    char one[64], two[64], three[64];
    batch.add_recv(with_bytes.a, one, sizeof one, 7);
    batch.add_recv(empty.a, two, sizeof two, 8);
    batch.add_recv(ended.a, three, sizeof three, 9);
    auto results = run(batch);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].tag, 7u);
    EXPECT_EQ(results[0].value, 6);
    EXPECT_EQ(std::string(one, 6), "hello\n");
    EXPECT_EQ(results[1].tag, 8u);
    EXPECT_EQ(results[1].value, -EAGAIN);  // nothing there: said at once, not waited for
    EXPECT_EQ(results[2].tag, 9u);
    EXPECT_EQ(results[2].value, 0);  // the peer closed: end of stream
    EXPECT_EQ(batch.size(), 0u);
}

TEST_P(IoBatchTest, SendsAsFarAsTheSocketTakesAndNeverRaisesSigpipe) {
    Pair open, full, gone;
    const std::string line = "FROM:ann|sealed\n";
    const std::string big(1 << 20, 'x');  // more than a socket buffer holds
    ::close(gone.b);
    gone.b = -1;
    batch.add_send(open.a, line.data(), line.size(), 0);
    batch.add_send(full.a, big.data(), big.size(), 1);
    batch.add_send(gone.a, line.data(), line.size(), 2);
    auto results = run(batch);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].value, static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_all(open.b), line);
    EXPECT_GT(results[1].value, 0);
    EXPECT_LT(results[1].value, static_cast<ssize_t>(big.size()));  // part taken, the rest waits for room
    EXPECT_EQ(results[2].value, -EPIPE);  // and the test process is still alive

    batch.add_send(full.a, big.data(), big.size(), 3);  // still full: nothing taken, no waiting
    results = run(batch);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value, -EAGAIN);
}

TEST_P(IoBatchTest, MoreOperationsThanTheRingHoldsComeBackInOrder) {
    constexpr size_t PAIRS = 270;  // more than the ring's 256 entries
    std::vector<Pair> pairs(PAIRS);
    std::vector<std::string> lines(PAIRS);
    std::vector<std::vector<char>> in(PAIRS, std::vector<char>(64));
    for (size_t i = 0; i < PAIRS; ++i) {
        lines[i] = "line " + std::to_string(i) + "\n";
        batch.add_send(pairs[i].a, lines[i].data(), lines[i].size(), i);
    }
    auto sent = run(batch);
    ASSERT_EQ(sent.size(), PAIRS);
    for (size_t i = 0; i < PAIRS; ++i) {
        EXPECT_EQ(sent[i].tag, i);
        EXPECT_EQ(sent[i].value, static_cast<ssize_t>(lines[i].size()));
        batch.add_recv(pairs[i].b, in[i].data(), in[i].size(), PAIRS - i);
    }
    auto received = run(batch);
    ASSERT_EQ(received.size(), PAIRS);
    for (size_t i = 0; i < PAIRS; ++i) {
        EXPECT_EQ(received[i].tag, PAIRS - i);
        ASSERT_EQ(received[i].value, static_cast<ssize_t>(lines[i].size()));
        EXPECT_EQ(std::string(in[i].data(), lines[i].size()), lines[i]);
    }
}

// Kernels that cut submissions short: one takes only the first queued entry, `stingy_turns` times, then
// everything; the other takes the first entry and then refuses (busy) for good.
int stingy_turns = 0;
int take_first_only(io_uring* ring) {
    // Publish what is queued, as liburing does, but let the kernel consume one entry only.
    ring->sq.sqe_head = ring->sq.sqe_tail;
    io_uring_smp_store_release(ring->sq.ktail, ring->sq.sqe_tail);
    return io_uring_enter(ring->ring_fd, 1, 0, 0, nullptr);
}
int submit_stingily(io_uring* ring, unsigned wait_for) {
    if (stingy_turns == 0) return io_uring_submit_and_wait(ring, wait_for);
    --stingy_turns;
    return take_first_only(ring);
}
int submit_then_refuse(io_uring* ring, unsigned) {
    if (stingy_turns == 0) return -EBUSY;
    stingy_turns = 0;
    return take_first_only(ring);
}

// A submission the kernel cuts short must neither leave the rest unsent nor wait for completions that
// will never come: offered again while the kernel keeps taking some, done one call at a time otherwise.
TEST(IoBatchShortSubmission, EveryOperationFinishesWhenTheKernelTakesOnlyPartOfASubmission) {
    struct Case {
        const char* what;
        IoBatch::Submit submit;
        int stingy_turns;
        bool keeps_ring;
    } cases[] = {
        {"taken one at a time, then all", submit_stingily, 3, true},
        {"taken one at a time to the end", submit_stingily, 1000, true},
        {"one taken, then the kernel refuses", submit_then_refuse, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!IoBatch().start()) GTEST_SKIP() << "io_uring is not available here";
        constexpr size_t PAIRS = 6;
        std::vector<Pair> pairs(PAIRS);
        const std::string line = "hello\n";
        stingy_turns = c.stingy_turns;
        bool kept_ring = false;
        // The ring belongs to the thread that starts it, so the whole batch lives on the waiting thread.
        auto finished = std::async(std::launch::async, [&] {
            IoBatch batch;
            batch.start();
            batch.set_submit(c.submit);
            for (size_t i = 0; i < PAIRS; ++i) batch.add_send(pairs[i].a, line.data(), line.size(), i);
            auto results = run(batch);
            kept_ring = batch.uses_io_uring();
            return results;
        });
        if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            std::fprintf(stderr, "the batch waits for ever on a cut-short submission\n");
            std::_Exit(1);  // the waiting thread cannot be joined
        }
        auto results = finished.get();
        ASSERT_EQ(results.size(), PAIRS);
        for (size_t i = 0; i < PAIRS; ++i) {
            EXPECT_EQ(results[i].tag, i);
            EXPECT_EQ(results[i].value, static_cast<ssize_t>(line.size()));
            EXPECT_EQ(read_all(pairs[i].b), line);  // sent exactly once
        }
        EXPECT_EQ(kept_ring, c.keeps_ring);
        stingy_turns = 0;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, IoBatchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "io_uring" : "one_call_each"; });

}  // namespace
