// tests/integration/client_memory_bounds_test.cpp — a stranger floods a real client through the real relay:
// tens of thousands of file offers with distinct names, or a thousand of the longest lines the relay
// passes. The receiving client's memory (VmRSS and VmHWM of its process) is printed before and after, and
// must stay within a generous bound of where it started; the client goes on working.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "relay_peer_process.h"
#include "transfer/texts.h"

namespace {

// What a flood may add: the few offers kept, or a conversation's kept lines (twice: brindle-peer keeps a
// copy of what it printed), and allocator slack. Before the bounds, the offers added 17-20 MiB and the
// lines about 95 MiB.
constexpr long OFFER_FLOOD_BOUND_KIB = 8 * 1024;
constexpr long LINE_FLOOD_BOUND_KIB = 16 * 1024;

struct Memory {
    long rss_kib = -1, peak_kib = -1;
};

Memory memory_of(pid_t pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) memory.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) memory.peak_kib = std::atol(line.c_str() + 6);
    }
    return memory;
}

void print_memory(const std::string& what, const Memory& before, const Memory& after) {
    std::cout << what << ": VmRSS " << before.rss_kib << " -> " << after.rss_kib << " KiB (+"
              << (after.rss_kib - before.rss_kib) / 1024 << " MiB), VmHWM " << before.peak_kib << " -> "
              << after.peak_kib << " KiB (+" << (after.peak_kib - before.peak_kib) / 1024 << " MiB)\n";
}

bool contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

class ClientMemoryBounds : public ::testing::Test {
protected:
    TestServer server;
    PeerProcess alice, mallory;

    void SetUp() override {
        ASSERT_EQ(sodium_init() < 0, false);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(alice.start(server, "alice"));
        ASSERT_TRUE(mallory.start(server, "mallory"));
        // The key exchange is automatic: a stranger gets a session by typing.
        ASSERT_EQ(start_session_between(mallory, "mallory", alice, "alice", "hello"), "");
        ASSERT_NE(alice.wait_for([](const std::string& l) { return contains(l, "[mallory]: hello"); }), "");
    }

    // mallory floods, then types a marker; the relay keeps her order, so alice has handled the whole flood
    // once the marker is filed.
    void flood_and_wait(const std::string& count, const std::string& text, const std::string& marker) {
        mallory.send("/flood alice " + count + " " + text);
        mallory.send("/to alice " + marker);
        ASSERT_NE(alice.wait_for([&](const std::string& l) { return contains(l, "[mallory]: " + marker); }, 300000), "")
            << mallory.output().substr(0, 4000);
    }
};

TEST_F(ClientMemoryBounds, FiftyThousandFileOffersKeepOnlyTheNewestFew) {
    const std::string padding(230, 'x');  // long distinct names (within the 255 bytes a saved name may have)
    const Memory before = memory_of(alice.pid);
    flood_and_wait("50000", "FILE_OFFER:flood-{i}-" + padding + ".bin|1|application/octet-stream", "offers done");
    const Memory after = memory_of(alice.pid);
    print_memory("50,000 offers", before, after);
    EXPECT_LE(after.rss_kib - before.rss_kib, OFFER_FLOOD_BOUND_KIB);

    // The oldest offers went with a notice naming the file, and the sender heard a decline for them.
    EXPECT_NE(alice.wait_for([&](const std::string& l) {
        return contains(l, "mallory: ") && contains(l, "flood-0-" + padding + ".bin") && contains(l, "dropped");
    }), "");
    EXPECT_NE(mallory.wait_for_line(texts::transfer::peer_declined("flood-0-" + padding + ".bin")), "");
    // The newest offer is still there to answer.
    const std::string newest = "flood-49999-" + padding + ".bin";
    EXPECT_NE(alice.wait_for_line("[FILE_OFFER] mallory " + newest + " 1 application/octet-stream"), "");
    alice.send("/decline mallory " + newest);
    EXPECT_NE(mallory.wait_for_line(texts::transfer::peer_declined(newest)), "");
    EXPECT_EQ(alice.quit(), 0);
}

TEST_F(ClientMemoryBounds, AThousandOfTheLongestLinesKeepTheConversationsMemoryBounded) {
    // 47,000 characters seal to a line just under the relay's 64 KiB limit.
    const std::string text = "long line {i} " + std::string(47000, 'y');
    const Memory before = memory_of(alice.pid);
    flood_and_wait("1000", text, "lines done");
    const Memory after = memory_of(alice.pid);
    print_memory("1,000 long lines", before, after);
    EXPECT_LE(after.rss_kib - before.rss_kib, LINE_FLOOD_BOUND_KIB);
    EXPECT_NE(alice.wait_for([](const std::string& l) { return contains(l, "[mallory]: long line 999 yyy"); }), "");

    mallory.send("/to alice still talking");  // the conversation goes on
    EXPECT_NE(alice.wait_for([](const std::string& l) { return contains(l, "[mallory]: still talking"); }), "");
    EXPECT_EQ(alice.quit(), 0);
}

}  // namespace
