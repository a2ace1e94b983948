// tests/unit/transfer_delivery_test.cpp — what the sender is told about a file after its last chunk (the
// receiver's saved report, the relay saying the receiver is gone), and when a new offer of a file still
// arriving is refused rather than taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/texts.h"
#include "relay/connection.h"
#include "transfer/receiving.h"
#include "transfer/registry.h"
#include "transfer/texts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each test starts from an empty transfer registry, chat store and notification state. Relay
// notices are routed into told, so what the sender is told can be compared as an ordered list.
class TransferDelivery : public ::testing::Test {
protected:
    // Every line given to relay_notice_observer, in arrival order.
    std::vector<std::string> told;

    void SetUp() override {
        transfer_registry.reset();
        chat_store.reset();
        notification_state.reset();
        relay_notice_observer = [this](const std::string& line) { told.push_back(line); };
    }
    void TearDown() override {
        // Cleared because the lambda captures this; a notice arriving after the fixture is
        // destroyed would otherwise write into a dead vector.
        relay_notice_observer = nullptr;
        transfer_registry.reset();
    }

    // An upload of name to peer whose delivery is awaited; `going` while its chunks still go out.
    static void awaiting(const std::string& peer, const std::string& name, bool going) {
        // Held so the awaited-delivery map and the in-progress set change together, as the code
        // under test reads them under the same mutex.
        MutexLock lock(transfer_mutex);
        awaited_deliveries[make_file_key(peer, name)] = AwaitedDelivery{};
        if (going) uploads_in_progress.insert(make_file_key(peer, name));
    }
    static bool still_awaited(const std::string& peer, const std::string& name) {
        MutexLock lock(transfer_mutex);
        return awaited_deliveries.count(make_file_key(peer, name)) != 0;
    }
};

// Each case gives whether a delivery is awaited, whether its upload is still sending, and what the
// receiver reported. It then lists what the sender must be told and whether the wait must remain.
TEST_F(TransferDelivery, TheReceiversReportDecidesWhatTheSenderIsTold) {
    struct Case {
        const char* name;
        bool awaited, going, saved;
        std::vector<std::string> told;
        bool still_awaited;
    };
    // In the second case the report arrives while chunks are still going out. Nothing is told and
    // the wait stays, so the upload's own end does the telling.
    const Case cases[] = {
        {"saved after the last chunk", true, false, true,
         {texts::transfer::delivered("bob", "a.bin")}, false},
        {"saved report overtakes the upload's own end: the upload says it", true, true, true, {}, true},
        {"not saved", true, false, false, {texts::transfer::not_saved_by_peer("a.bin", "bob")}, false},
        {"report for a file nobody waits for", false, false, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so one case's awaited entry cannot carry into the next.
        transfer_registry.reset();
        told.clear();
        if (c.awaited) awaiting("bob", "a.bin", c.going);
        handle_file_delivery_report("a.bin", "bob", c.saved);
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(still_awaited("bob", "a.bin"), c.still_awaited);
    }
}

TEST_F(TransferDelivery, TheRelaySayingTheReceiverIsGoneStopsUploadsAndEndsWaits) {
    awaiting("bob", "sent.bin", false);
    awaiting("bob", "going.bin", true);
    awaiting("bobby", "other.bin", false);  // a name that merely begins like bob's is someone else
    // A notice other than not-connected comes first. It must change nothing, so only the second
    // notice accounts for what follows.
    note_relay_notice(texts::protocol::notice_line(texts::protocol::UNKNOWN_LINE));
    note_relay_notice(texts::protocol::not_connected_notice("bob"));
    // Only the finished upload, sent.bin, gets a line. The ongoing one and the other peer's get
    // nothing here.
    EXPECT_EQ(told, std::vector<std::string>{texts::transfer::peer_left_before_saving("sent.bin", "bob")});
    EXPECT_TRUE(is_peer_disconnected("bob")) << "the upload still going stops before its next chunk";
    EXPECT_TRUE(still_awaited("bob", "going.bin")) << "the upload itself says how it ended";
    EXPECT_TRUE(still_awaited("bobby", "other.bin"));
    EXPECT_FALSE(is_peer_disconnected("bobby"));
}

// A download counts as Arriving only while accepted and heard from recently. At
// DOWNLOAD_STALLED_AFTER of quiet it becomes Stalled.
TEST_F(TransferDelivery, ANewOfferOfAFileStillArrivingIsRefusedUntilItStalls) {
    const std::string key = make_file_key("bob", "big.bin");
    const Clock::time_point now = Clock::now();
    struct Case {
        const char* name;
        bool accepted;
        Clock::duration quiet_for;
        DownloadState expected;
    };
    const Case cases[] = {
        {"never accepted", false, std::chrono::seconds(0), DownloadState::None},
        {"accepted a moment ago, no chunk yet", true, std::chrono::seconds(0), DownloadState::Arriving},
        {"last chunk just under the limit", true, DOWNLOAD_STALLED_AFTER - std::chrono::seconds(1), DownloadState::Arriving},
        {"quiet for the limit", true, DOWNLOAD_STALLED_AFTER, DownloadState::Stalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transfer_registry.reset();
        {
            MutexLock lock(pending_file_mutex);
            if (c.accepted) accepted_files[key] = true;
            // Activity is recorded even in the never-accepted case. Its expected None shows that
            // activity alone does not make a download Arriving.
            download_activity[key] = now - c.quiet_for;
        }
        EXPECT_EQ(download_state(key, now), c.expected);
        // The same file name from another peer is always None, because state is keyed by peer and
        // name together.
        EXPECT_EQ(download_state(make_file_key("carol", "big.bin"), now), DownloadState::None);
    }
}

}  // namespace
