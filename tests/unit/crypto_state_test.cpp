// tests/unit/crypto_state_test.cpp — session and prekey state survive the trip to bytes and back; damaged
// bytes are refused; the atomic writer leaves the old file or the new one, owner-only, never a third.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/session.h"
#include "crypto/state_codec.h"
#include "platform/file_io.h"
#include "tests/unit/crypto_test_support.h"
#include "tests/unit/temp_workdir.h"

namespace {

namespace fs = std::filesystem;

// A responder's session with skipped keys, and its prekeys, after a short conversation.
struct States {
    RatchetSession session;
    PrekeyState prekeys;
};

// Alice seals two messages that never reach Bob, then a third that does. When Bob opens it he
// stores keys for the two lost ones, which is why the tests here expect exactly two skipped keys.
States sample_states() {
    crypto_test::StartedSession started = crypto_test::started_session("hi", 1000);
    ratchet_seal(started.alice, "lost");
    ratchet_seal(started.alice, "lost too");
    EXPECT_EQ(ratchet_open(started.bob, *ratchet_seal(started.alice, "arrived"), 1000).result, OpenResult::Opened);
    return States{started.bob, started.bob_prekeys};
}

// Drops the trailing 16-byte checksum and appends a fresh unkeyed 16-byte libsodium generic hash
// of everything before it. An edited form then passes the checksum, and only the loader's content
// checks can refuse it. The input must be at least 16 bytes long.
std::string reseal(std::string bytes) {  // recomputes the checksum after an edit, as a forger would
    bytes.resize(bytes.size() - 16);
    unsigned char sum[16];
    crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
    return bytes + std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

TEST(CryptoState, SessionAndPrekeysComeBackWhole) {
    const States s = sample_states();
    ASSERT_EQ(s.session.skipped.size(), 2u);
    // Serializing the loaded session again must give the same bytes, so no field is lost or
    // reordered. The device numbers come from the sample: Bob's prekeys are made for device 7, and
    // Alice starts as device 1.
    const std::string session_bytes = serialize_session(s.session);
    std::optional<RatchetSession> session = load_session(session_bytes);
    ASSERT_TRUE(session);
    EXPECT_EQ(serialize_session(*session), session_bytes);
    EXPECT_EQ(session->own_device, 7u);
    EXPECT_EQ(session->peer_device, 1u);

    const std::string prekey_bytes = serialize_prekeys(s.prekeys);
    std::optional<PrekeyState> prekeys = load_prekeys(prekey_bytes);
    ASSERT_TRUE(prekeys);
    EXPECT_EQ(serialize_prekeys(*prekeys), prekey_bytes);
    // One key from the batch was spent when Bob accepted Alice's start, hence one fewer.
    EXPECT_EQ(prekeys->one_time.size(), ONE_TIME_PREKEY_BATCH - 1);
}

// The loaded session carries on the conversation: a restart loses no key.
TEST(CryptoState, LoadedSessionOpensWhatTheSavedOneWould) {
    ASSERT_GE(sodium_init(), 0);
    const IdentityKeyPair alice = identity_key_pair_from_seed(Key32{1});
    const IdentityKeyPair bob = identity_key_pair_from_seed(Key32{2});
    // The bundle is made with a null one-time prekey, and Alice's session seals two more messages
    // before either side is saved.
    PrekeyState prekeys = make_prekey_state(bob, 7, 0);
    std::optional<SessionStart> start = start_session(alice, 1, bundle_for(prekeys, bob.public_key, nullptr), "hi");
    std::optional<SessionAccept> accepted = accept_session(bob, prekeys, start->initial, 0);
    ASSERT_TRUE(accepted);
    // Only "next" is delivered before saving, so Bob's saved session must hold the key for "late"
    // as a skipped key.
    const RatchetMessage skipped = *ratchet_seal(start->session, "late");
    const RatchetMessage next = *ratchet_seal(start->session, "next");
    EXPECT_EQ(ratchet_open(accepted->session, next, 0).result, OpenResult::Opened);
    // Both sides go through bytes. Bob's restored copy must open the earlier message from its
    // stored skipped key, and Alice's restored copy must open Bob's reply, which carries the
    // ratchet forward across the restart.
    std::optional<RatchetSession> bob_restarted = load_session(serialize_session(accepted->session));
    std::optional<RatchetSession> alice_restarted = load_session(serialize_session(start->session));
    ASSERT_TRUE(bob_restarted && alice_restarted);
    EXPECT_EQ(ratchet_open(*bob_restarted, skipped, 0).plaintext, "late");
    EXPECT_EQ(ratchet_open(*alice_restarted, *ratchet_seal(*bob_restarted, "reply"), 0).plaintext, "reply");
}

TEST(CryptoState, TruncatedOrFlippedBytesAreRefused) {
    const States s = sample_states();
    const std::string forms[] = {serialize_session(s.session), serialize_prekeys(s.prekeys)};
    for (const std::string& bytes : forms) {
        // The session form starts with this four-byte magic; any other form here is the prekey
        // form, so it is given to the prekey loader.
        const bool session_form = bytes.compare(0, 4, "BWRS") == 0;
        auto loads = [&](const std::string& b) {
            return session_form ? load_session(b).has_value() : load_prekeys(b).has_value();
        };
        ASSERT_TRUE(loads(bytes));
        // Every proper prefix, down to the empty string, must be refused.
        for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(loads(bytes.substr(0, n))) << "cut to " << n;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::string flipped = bytes;
            // Flips one bit per trial, its position cycling with the index: byte 10 gets bit 2,
            // byte 15 gets bit 7.
            flipped[i] ^= static_cast<char>(1 << (i % 8));
            EXPECT_FALSE(loads(flipped)) << "bit flipped in byte " << i;
        }
        // A single trailing byte is refused too, so the loader demands the exact length rather
        // than reading a valid prefix.
        EXPECT_FALSE(loads(bytes + "x")) << "byte appended";
    }
}

// Forms with a valid checksum but contents no writer of this version makes.
TEST(CryptoState, ForgedStateWithAValidChecksumIsRefused) {
    const States s = sample_states();
    const std::string session = serialize_session(s.session);
    const std::string prekeys = serialize_prekeys(s.prekeys);
    auto with = [](std::string bytes, std::size_t at, char value) {
        bytes[at] = value;
        return reseal(bytes);
    };
    // Offset of the four-byte skipped-key count: the fixed-size fields before it plus the variable
    // associated data. The assertion that follows reads the count's last byte as 2, matching the
    // two skipped keys, so a layout change stops the test instead of editing the wrong byte.
    const std::size_t skipped_count_at = 5 + 4 + 4 + 4 + s.session.associated_data.size() + 32 + 64 + 3 * 33 + 12;
    ASSERT_EQ(static_cast<unsigned char>(session[skipped_count_at + 3]), 2u) << "the layout this test assumes changed";
    // Resealing unedited bytes must still load. This shows reseal reproduces the stored checksum,
    // so each refusal that follows is due to content alone.
    EXPECT_TRUE(load_session(reseal(session)));
    EXPECT_FALSE(load_session(with(session, 4, 2))) << "a later version";
    EXPECT_FALSE(load_prekeys(with(prekeys, 4, 2))) << "a later version";
    EXPECT_FALSE(load_session(with(session, 0, 'X'))) << "another magic";
    // The session form already starts with BWRS, so this is the resealed session itself offered to
    // the prekey loader, which must refuse it.
    EXPECT_FALSE(load_prekeys(reseal("BWRS" + session.substr(4)))) << "a session read as prekeys";
    // This byte lies in the four bytes just before the associated data. Setting it to 0x10 adds
    // 0x10 × 256 = 4096 to the stated length, far past the end of the form.
    EXPECT_FALSE(load_session(with(session, 5 + 4 + 4 + 2, 0x10))) << "associated data longer than the file";
    // Last byte 3: the count claims three entries where only two are stored.
    EXPECT_FALSE(load_session(with(session, skipped_count_at + 3, 3))) << "more skipped keys than present";
    // Third byte 0x10: the count becomes 0x10 × 256 + 2 = 4098 entries.
    EXPECT_FALSE(load_session(with(session, skipped_count_at + 2, 0x10))) << "more skipped keys than allowed";
    // Only the flag values the writer produces load; 2 is not one of them.
    EXPECT_FALSE(load_session(with(session, 5 + 4 + 4 + 4 + s.session.associated_data.size() + 32 + 64, 2)))
        << "flag 2";

    RatchetSession overfull = s.session;  // well-formed, but more skipped keys than a session ever keeps
    // Adds zero-keyed entries numbered from 100 until the map holds MAX_SKIPPED_KEYS + 1. Every
    // entry is present, so only the cap can refuse this form.
    for (std::uint32_t n = 100; overfull.skipped.size() <= MAX_SKIPPED_KEYS; ++n) overfull.skipped[{Key32{}, n}] = {};
    EXPECT_FALSE(load_session(serialize_session(overfull))) << "more skipped keys than allowed, every one present";
    // Removing one entry leaves exactly MAX_SKIPPED_KEYS, which must load: the cap is inclusive.
    overfull.skipped.erase(overfull.skipped.begin());
    EXPECT_TRUE(load_session(serialize_session(overfull))) << "exactly the cap";
}

class AtomicWrite : public ::testing::Test {
protected:
    // Each test runs inside its own working folder, so relative paths land there and the folder
    // listing sees only what the test made.
    void SetUp() override { ASSERT_TRUE(dir.enter("atomic_write")); }
    void TearDown() override { EXPECT_TRUE(dir.leave()); }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Counts the entries of the current folder without recursing; a leftover temporary file shows
    // up as one extra entry.
    static std::size_t entries() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator("."), fs::directory_iterator()));
    }
    TempWorkdir dir;
};

TEST_F(AtomicWrite, ReplacesTheFileOwnerOnlyAndLeavesNoTemporary) {
    // The first write runs with an empty umask and an absolute path, the second with the restored
    // mask and a relative path. After both, the file must be mode 0600 and alone in the folder.
    const mode_t old_mask = ::umask(0);
    std::string error;
    ASSERT_TRUE(write_file_atomically(dir.path + "/session.bin", "first", error)) << error;
    ::umask(old_mask);
    // Twelve bytes with an embedded NUL: the content must be written by its length, not as a C
    // string.
    ASSERT_TRUE(write_file_atomically("session.bin", std::string("second\0bytes", 12), error)) << error;
    EXPECT_EQ(read("session.bin"), std::string("second\0bytes", 12));
    struct stat st {};
    ASSERT_EQ(::stat("session.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
}

// A link planted at the path, or at the temporary name beside it, is never written through to what it
// points at: the one at the path is replaced, the temporary name is passed over.
TEST_F(AtomicWrite, LinksAreReplacedOrPassedOverNeverFollowed) {
    { std::ofstream("victim") << "keep me"; }
    ASSERT_EQ(::symlink("victim", "session.bin"), 0);
    // A link at the name this test expects the writer's first temporary file to take: the target
    // name, ".tmp.", the process id and ".0".
    ASSERT_EQ(::symlink("victim", ("session.bin.tmp." + std::to_string(::getpid()) + ".0").c_str()), 0);
    std::string error;
    ASSERT_TRUE(write_file_atomically("session.bin", "state", error)) << error;
    // The link target keeps its content, and session.bin becomes a regular file holding the new
    // bytes.
    EXPECT_EQ(read("victim"), "keep me");
    EXPECT_FALSE(fs::is_symlink("session.bin"));
    EXPECT_EQ(read("session.bin"), "state");
}

TEST_F(AtomicWrite, FailureSaysWhyAndKeepsTheOldFile) {
    std::string error;
    // The parent folder does not exist, so the write fails and the error must name the path.
    EXPECT_FALSE(write_file_atomically("missing/session.bin", "state", error));
    EXPECT_NE(error.find("missing/session.bin"), std::string::npos) << error;
    fs::create_directory("taken");
    { std::ofstream("taken/inside") << "x"; }
    error.clear();
    // A non-empty folder stands at the path, so the final rename cannot replace it. The folder
    // must survive, and the listing must show it alone, proving the temporary file was removed.
    EXPECT_FALSE(write_file_atomically("taken", "state", error)) << "renamed over a folder";
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory("taken"));
    EXPECT_EQ(entries(), 1u) << "the temporary file was not removed after the failure";
}

}  // namespace
