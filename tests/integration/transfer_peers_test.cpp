// tests/integration/transfer_peers_test.cpp — files between two brindle-peer users through the real relay:
// the largest file arrives byte-identical, a repeated name gets a new one, a decline drops the prepared
// bytes, and a peer that leaves mid-transfer leaves no complete-looking file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "relay_peer_process.h"
#include "transfer/texts.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string write_random_file(const std::string& path, std::size_t size) {
    std::string data(size, '\0');
    randombytes_buf(data.data(), data.size());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

std::vector<std::string> downloads_of(const PeerProcess& peer) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(peer.folder + "/Downloads", ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class TransferPeers : public ::testing::Test {
protected:
    TestServer server;
    PeerProcess alice, bob;

    void SetUp() override {
        ASSERT_EQ(sodium_init() < 0, false);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(alice.start(server, "alice"));
        ASSERT_TRUE(bob.start(server, "bob"));
        ASSERT_EQ(start_session_between(bob, "bob", alice, "alice", "hello"), "");  // first contact: the key exchange
    }

    // bob offers the file in his folder; alice sees the offer.
    void offer(const std::string& name, std::size_t size, const std::string& type = "application/octet-stream") {
        offer_between(bob, "bob", alice, "alice", name, size, type);
    }
    void offer_between(PeerProcess& from, const std::string& from_name, PeerProcess& to, const std::string& to_name,
                       const std::string& name, std::size_t size, const std::string& type = "application/octet-stream") {
        from.send("/file " + to_name + " " + name);
        ASSERT_NE(to.wait_for_line("[FILE_OFFER] " + from_name + " " + name + " " + std::to_string(size) + " " + type),
                  "")
            << to.output() << from.output();
    }
};

bool contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST_F(TransferPeers, TheLargestFileArrivesByteIdentical) {
    std::string data = write_random_file(bob.folder + "/big.bin", 12582912);
    offer("big.bin", data.size());
    alice.send("/accept bob big.bin");
    ASSERT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/big.bin"), 120000), "")
        << alice.output();
    EXPECT_EQ(sha256_hex(read_file(alice.folder + "/Downloads/big.bin")), sha256_hex(data));
    // alice's client reports the saved file, so bob hears that it was delivered, and only then
    EXPECT_NE(bob.wait_for_line(texts::transfer::delivered("alice", "big.bin")),
              "")
        << bob.output();
    // alice's "FILE_ACCEPTED:" notice went out before the first chunk: a control text, never a chat line of hers
    EXPECT_FALSE(bob.has_substring("FILE_ACCEPTED")) << bob.output();
    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(bob.quit(), 0);
}

TEST_F(TransferPeers, ASecondFileOfTheSameNameGetsANewName) {
    std::string first = write_random_file(bob.folder + "/same.txt", 20000);
    offer("same.txt", first.size(), "text/plain");
    alice.send("/accept bob same.txt");
    ASSERT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/same.txt")), "") << alice.output();
    // bob may offer the name again once he hears the first one was delivered (before that he is told to wait)
    ASSERT_NE(bob.wait_for_line(texts::transfer::delivered("alice", "same.txt")), "") << bob.output();

    std::string second = write_random_file(bob.folder + "/same.txt", 9000);
    bob.send("/file alice same.txt");
    ASSERT_NE(alice.wait_for_line("[FILE_OFFER] bob same.txt 9000 text/plain", 30000), "")
        << alice.output() << "--- bob:\n" << bob.output();
    alice.send("/accept bob same.txt");
    ASSERT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/same(1).txt")), "")
        << alice.output() << "--- bob:\n" << bob.output();
    EXPECT_EQ(read_file(alice.folder + "/Downloads/same.txt"), first);
    EXPECT_EQ(read_file(alice.folder + "/Downloads/same(1).txt"), second);
}

// An empty file goes through like any other: saved empty, and the sender hears it was sent and saved.
TEST_F(TransferPeers, AnEmptyFileArrives) {
    write_random_file(bob.folder + "/empty.txt", 0);
    offer("empty.txt", 0, "text/plain");
    alice.send("/accept bob empty.txt");
    ASSERT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/empty.txt")), "") << alice.output();
    EXPECT_EQ(downloads_of(alice), std::vector<std::string>{"empty.txt"});
    EXPECT_EQ(fs::file_size(alice.folder + "/Downloads/empty.txt"), 0u);
    EXPECT_NE(bob.wait_for_line(texts::transfer::delivered("alice", "empty.txt")), "")
        << bob.output();
    EXPECT_FALSE(bob.has_substring("data missing")) << bob.output();
    EXPECT_FALSE(alice.has_substring("Malformed")) << alice.output();
    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(bob.quit(), 0);
}

// Names built to mislead: a right-to-left override that shows "\u202Etxt.exe" as "exe.txt" arrives under
// the name it really has, and a second copy of a 255-byte name is shortened to fit, extension kept.
TEST_F(TransferPeers, MisleadingAndLongNamesAreSavedUnderSafeNames) {
    const std::string rlo = "\xE2\x80\xAE";  // U+202E
    write_random_file(bob.folder + "/" + rlo + "gpj.exe", 100);
    offer(rlo + "gpj.exe", 100, "application/exe");
    alice.send("/accept bob " + rlo + "gpj.exe");
    ASSERT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/gpj.exe")), "") << alice.output();

    const std::string long_name = std::string(251, 'n') + ".txt";  // 255 bytes
    for (const char* saved : {"", "(1)"}) {
        const std::size_t size = *saved ? 301 : 300;  // another size: the offer line is told from the first
        std::string data = write_random_file(bob.folder + "/" + long_name, size);
        offer(long_name, size, "text/plain");
        alice.send("/accept bob " + long_name);
        const std::string expected = *saved ? std::string(248, 'n') + saved + ".txt" : long_name;
        ASSERT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/" + expected)), "")
            << alice.output().substr(0, 4000);
        EXPECT_EQ(read_file(alice.folder + "/Downloads/" + expected), data);
        // bob offers the name again only once his upload of it is over (until then he refuses to).
        ASSERT_NE(bob.wait_for_line(texts::transfer::delivered("alice", long_name)), "");
    }
    EXPECT_EQ(alice.quit(), 0);
}

TEST_F(TransferPeers, ADeclineDropsThePreparedBytes) {
    write_random_file(bob.folder + "/x.bin", 5000);
    offer("x.bin", 5000);
    alice.send("/decline bob x.bin");
    ASSERT_NE(bob.wait_for_line(texts::transfer::peer_declined("x.bin")), "") << bob.output();
    // An acceptance arriving after the decline finds nothing left to send.
    alice.send("/to bob FILE_ACCEPT:x.bin");
    EXPECT_NE(bob.wait_for_line(texts::transfer::data_missing("x.bin")), "") << bob.output();
    EXPECT_TRUE(downloads_of(alice).empty());
}

TEST_F(TransferPeers, ASenderLeavingMidTransferLeavesNoCompleteLookingFile) {
    std::string data = write_random_file(bob.folder + "/big.bin", 12582912);
    offer("big.bin", data.size());
    alice.send("/accept bob big.bin");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the upload has begun, far from its end
    ::kill(bob.pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Either nothing was saved, or (on a machine fast enough to finish in 40 ms) the whole file was.
    std::vector<std::string> saved = downloads_of(alice);
    if (!saved.empty()) {
        ASSERT_EQ(saved, std::vector<std::string>{"big.bin"});
        EXPECT_EQ(sha256_hex(read_file(alice.folder + "/Downloads/big.bin")), sha256_hex(data));
    } else {
        EXPECT_FALSE(alice.has_substring("File received"));
    }
    EXPECT_EQ(alice.quit(), 0);  // the receiving client carries on
}

// The receiver quits right after accepting: the sender is told the file did not get there, and never
// that the transfer completed.
TEST_F(TransferPeers, AReceiverLeavingAfterAcceptingIsNeverReportedAsDelivered) {
    write_random_file(bob.folder + "/big.bin", 12582912);
    offer("big.bin", 12582912);
    alice.send("/accept bob big.bin");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ::kill(alice.pid, SIGKILL);
    const std::string told = bob.wait_for(
        [](const std::string& l) {
            // The notice can overtake the upload's start, which then finds the session already gone.
            return l == texts::transfer::aborted_peer_gone("alice") ||
                   l == texts::transfer::aborted_no_session("alice") ||
                   contains(l, "was not delivered");
        },
        60000);
    EXPECT_NE(told, "") << bob.output();
    EXPECT_FALSE(bob.has_substring("complete")) << bob.output();
    EXPECT_FALSE(bob.has_substring("delivered to")) << bob.output();
    std::vector<std::string> saved = downloads_of(alice);
    if (!saved.empty()) {
        EXPECT_EQ(fs::file_size(alice.folder + "/Downloads/" + saved[0]), 12582912u);
    }
    bob.send("/typing alice");  // still connected and answering commands
    EXPECT_EQ(bob.quit(), 0);
}

// alice plays a client from before the capability announcement. bob's client never sends her the saved
// report (hers would show it as chat) and, sending to her, says "sent" and never that the file was delivered.
class TransferWithOlderPeer : public TransferPeers {
protected:
    TransferWithOlderPeer() { alice.extra_args = {"--no-caps", "1"}; }
};

TEST_F(TransferWithOlderPeer, TheSenderSaysSentAndTheOlderClientSeesNoReport) {
    std::string to_alice = write_random_file(bob.folder + "/to_alice.bin", 20000);
    offer_between(bob, "bob", alice, "alice", "to_alice.bin", to_alice.size());
    alice.send("/accept bob to_alice.bin");
    ASSERT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/to_alice.bin")), "") << alice.output();
    EXPECT_NE(bob.wait_for_line(texts::transfer::sent("to_alice.bin", "alice")), "") << bob.output();

    std::string to_bob = write_random_file(alice.folder + "/to_bob.bin", 20000);
    offer_between(alice, "alice", bob, "bob", "to_bob.bin", to_bob.size());
    bob.send("/accept alice to_bob.bin");
    ASSERT_NE(bob.wait_for_line(texts::transfer::saved_as("Downloads/to_bob.bin")), "") << bob.output();
    EXPECT_EQ(read_file(bob.folder + "/Downloads/to_bob.bin"), to_bob);
    bob.send("/to alice a chat line after the file");  // anything sent before it has arrived by now
    ASSERT_NE(alice.wait_for([](const std::string& l) { return contains(l, "a chat line after the file"); }), "")
        << alice.output();
    EXPECT_FALSE(alice.has_substring("FILE_SAVED")) << alice.output();
    EXPECT_FALSE(bob.has_substring("complete")) << bob.output();
    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(bob.quit(), 0);
}

// Both users send each other the largest file at once. Neither side stops reading while it uploads, so
// both files arrive whole; a chat line typed during the uploads overtakes the file chunks still queued.
TEST_F(TransferPeers, BothSendTheLargestFileAtOnceAndChatStaysLive) {
    std::string from_bob = write_random_file(bob.folder + "/from_bob.bin", 12582912);
    std::string from_alice = write_random_file(alice.folder + "/from_alice.bin", 12582912);
    offer_between(bob, "bob", alice, "alice", "from_bob.bin", from_bob.size());
    offer_between(alice, "alice", bob, "bob", "from_alice.bin", from_alice.size());
    alice.send("/accept bob from_bob.bin");
    bob.send("/accept alice from_alice.bin");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // both uploads under way
    alice.send("/to bob still here while we both upload");
    const bool upload_still_running = !alice.has_substring("from_alice.bin sent") &&
                                      !alice.has_substring("File transfer to bob complete");

    const std::string saved_by_alice = texts::transfer::saved_as("Downloads/from_bob.bin");
    const std::string saved_by_bob = texts::transfer::saved_as("Downloads/from_alice.bin");
    ASSERT_NE(alice.wait_for_line(saved_by_alice, 120000), "") << alice.output();
    ASSERT_NE(bob.wait_for_line(saved_by_bob, 120000), "") << bob.output();
    EXPECT_EQ(sha256_hex(read_file(alice.folder + "/Downloads/from_bob.bin")), sha256_hex(from_bob));
    EXPECT_EQ(sha256_hex(read_file(bob.folder + "/Downloads/from_alice.bin")), sha256_hex(from_alice));

    const long chat_at = bob.index_of([](const std::string& l) { return contains(l, "[alice]: still here while"); });
    ASSERT_GE(chat_at, 0) << bob.output() << "--- alice:\n" << alice.output();
    if (upload_still_running) {
        EXPECT_LT(chat_at, bob.index_of([&](const std::string& l) { return l == saved_by_bob; }))
            << "the chat line waited for the whole upload\n" << bob.output();
    } else {
        std::cout << "note: alice's upload ended before her chat line went; its place was not checked\n";
    }
    EXPECT_FALSE(alice.has_substring("Refusing chunk")) << alice.output();
    EXPECT_FALSE(bob.has_substring("Refusing chunk")) << bob.output();
    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(bob.quit(), 0);
}

// A new offer of the file that is still arriving, from our own client or one that offers it anyway, is
// refused and both users are told; the transfer in progress completes intact.
TEST_F(TransferPeers, AReofferDuringTheUploadNeverDestroysIt) {
    std::string data = write_random_file(bob.folder + "/big.bin", 12582912);
    offer("big.bin", data.size());
    alice.send("/accept bob big.bin");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    bob.send("/file alice big.bin");                                          // the same client again
    bob.send("/to alice FILE_OFFER:big.bin|12582912|application/octet-stream"); // a client without the check

    ASSERT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/big.bin"), 120000), "")
        << alice.output();
    EXPECT_EQ(sha256_hex(read_file(alice.folder + "/Downloads/big.bin")), sha256_hex(data));
    EXPECT_EQ(downloads_of(alice), std::vector<std::string>{"big.bin"});
    EXPECT_FALSE(alice.has_substring("Refusing chunk")) << alice.output();
    EXPECT_NE(alice.wait_for([](const std::string& l) { return contains(l, "offered big.bin again"); }), "")
        << alice.output();
    EXPECT_NE(bob.wait_for([](const std::string& l) { return contains(l, "big.bin is still being sent to alice"); }),
              "")
        << bob.output();
    EXPECT_NE(bob.wait_for([](const std::string& l) { return contains(l, "refused the new offer of big.bin"); }), "")
        << bob.output();
    EXPECT_FALSE(bob.has_substring("Peer declined file")) << bob.output();
    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(bob.quit(), 0);
}

// "Send File" pressed at once after connecting, before any session with the peer: the offer waits for the
// session like a typed text and then reaches the peer.
TEST(TransferBeforeSession, AFileOfferedBeforeASessionExistsReachesThePeer) {
    ASSERT_EQ(sodium_init() < 0, false);
    TestServer server;
    ASSERT_TRUE(server.start());
    PeerProcess alice, bob;
    ASSERT_TRUE(alice.start(server, "alice"));
    ASSERT_TRUE(bob.start(server, "bob"));
    ASSERT_TRUE(peer_reaches(bob, "bob", alice, "alice"));
    write_random_file(bob.folder + "/early.bin", 300);
    bob.send("/file alice early.bin");
    EXPECT_NE(alice.wait_for_line("[FILE_OFFER] bob early.bin 300 application/octet-stream"), "")
        << alice.output() << "----\n" << bob.output();
    alice.send("/accept bob early.bin");
    EXPECT_NE(alice.wait_for_line(texts::transfer::saved_as("Downloads/early.bin")), "") << alice.output();
}

}  // namespace

// Chat lines typed while a file uploads, on the older session path and on the ratchet path (peers that
// published prekeys: the texts go through the server's queue while the chunks keep the session path).
// Every line reaches the peer once and in order, before the file is saved, and the file arrives whole.
class ChatDuringUpload : public ::testing::TestWithParam<bool> {};

TEST_P(ChatDuringUpload, LinesArriveInOrderBeforeTheFileAndTheFileIsWhole) {
    ASSERT_EQ(sodium_init() < 0, false);
    TestServer server;
    ASSERT_TRUE(server.start());
    PeerProcess alice, bob;
    alice.prekeys = bob.prekeys = GetParam();
    ASSERT_TRUE(alice.start(server, "alice"));
    ASSERT_TRUE(bob.start(server, "bob"));
    ASSERT_FALSE(bob.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")).empty()) << bob.output();
    ASSERT_FALSE(alice.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")).empty()) << alice.output();
    ASSERT_TRUE(peer_reaches(bob, "bob", alice, "alice")) << alice.output();
    bob.send("/to alice hello");
    ASSERT_NE(alice.wait_for([](const std::string& l) { return contains(l, "[bob]: hello"); }), "") << alice.output();

    const std::string data = write_random_file(bob.folder + "/big.bin", 12582912);
    bob.send("/file alice big.bin");
    ASSERT_NE(alice.wait_for_line("[FILE_OFFER] bob big.bin 12582912 application/octet-stream", 30000), "")
        << alice.output() << "--- bob:\n" << bob.output();
    alice.send("/accept bob big.bin");
    const std::string saved = texts::transfer::saved_as("Downloads/big.bin");
    const int lines = 5;
    int typed_while_uploading = 0;
    for (int i = 0; i < lines; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        if (!alice.has_line(saved)) ++typed_while_uploading;
        bob.send("/to alice during the upload " + std::to_string(i));
    }
    ASSERT_NE(alice.wait_for_line(saved, 120000), "") << alice.output();
    EXPECT_EQ(sha256_hex(read_file(alice.folder + "/Downloads/big.bin")), sha256_hex(data));

    std::vector<long> at;
    for (int i = 0; i < lines; ++i) {
        const std::string text = "[bob]: during the upload " + std::to_string(i);
        ASSERT_NE(alice.wait_for([&](const std::string& l) { return contains(l, text); }, 20000), "")
            << alice.output();
        at.push_back(alice.index_of([&](const std::string& l) { return contains(l, text); }));
        if (i > 0) {
            EXPECT_GT(at[i], at[i - 1]) << "out of order\n" << alice.output();
        }
    }
    // A line typed while the upload still ran is shown before the file's last chunk is saved, not after it.
    const long saved_at = alice.index_of([&](const std::string& l) { return l == saved; });
    for (int i = 0; i < typed_while_uploading; ++i)
        EXPECT_LT(at[i], saved_at) << "line " << i << " waited for the whole file\n" << alice.output();
    if (typed_while_uploading == 0) std::cout << "note: the upload ended before the first line; order not checked\n";
    EXPECT_FALSE(alice.has_substring("Refusing chunk")) << alice.output();
    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(bob.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, ChatDuringUpload, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Ratchet" : "Session"; });
