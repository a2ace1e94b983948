// tests/unit/chat_log_test.cpp — the encrypted chat logs: file layout, round trips under a re-derived key,
// refused wrong passwords, damaged and truncated files, the salt file, hostile peer names, the unlock
// prompt's logic and the "Save chats" switch. Each test runs in its own temporary working folder.
#include "storage/chat_log.h"
#include "storage/texts.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <sys/resource.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/log_unlock.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "tests/unit/address_space_cap.h"

namespace {

const char kPassword[] = "correct horse battery";
constexpr const char* kWrongNotice = texts::storage::WRONG_PASSWORD_OR_CORRUPTED;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string notification() {
    MutexLock lock(queue_mutex);
    return system_notification;
}

// Size of one stored record holding `plaintext_bytes`.
std::size_t record_size(std::size_t plaintext_bytes) { return 24 + 4 + 16 + plaintext_bytes; }

class ChatLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        char pattern[] = "/tmp/chat_log_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // One level down, so a name that climbs out of logs/ with "../.." is still caught inside root_.
        ASSERT_EQ(mkdir((root_ + "/work").c_str(), 0700), 0);
        ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
        fresh_process_state();
        settings_state.reset();
        save_logs_enabled = true;
        set_chat_log_notice_listener(append_message);  // as the program does at start-up
    }
    void TearDown() override {
        fresh_process_state();
        settings_state.reset();
        ASSERT_EQ(chdir(old_cwd_), 0);
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    // What a restart leaves: no key, no conversations, no replay marks, no notification.
    static void fresh_process_state() {
        wipe_log_key();
        chat_store.reset();
        notification_state.reset();
    }

    static LogKeyStatus unlock(const std::string& password) {
        std::string message;
        return init_log_key(password, message);
    }

    // Replays the peer's log the way the lobby's Connect does and returns the conversation's lines.
    static std::vector<std::string> replay(const std::string& peer) {
        MutexLock lock(chat_mutex);
        int index = -1;
        for (size_t i = 0; i < sessions.size(); ++i)
            if (sessions[i].peer == peer) index = static_cast<int>(i);
        if (index < 0) {
            ChatSession session;
            session.peer = peer;
            sessions.push_back(session);
            index = static_cast<int>(sessions.size()) - 1;
        }
        replaying_logs = true;
        load_chat_log_locked(peer);
        replaying_logs = false;
        return sessions[index].messages;
    }

    static std::vector<std::string> lines(const char* prefix, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(std::string("[10:00:0") + char('0' + i % 10) + "] " + prefix + std::to_string(i));
        return out;
    }

    std::string root_;
    char old_cwd_[4096] = {};
};

// [SECTION] Layout and round trip

TEST_F(ChatLogTest, FirstLineWritesHeaderAndLineAndLaterLinesOneRecordEach) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_TRUE(has_log_key);
    save_chat_log("alice", "0123456789");  // a 10-byte line: L = 26, 54 bytes on disk
    EXPECT_EQ(read_all("logs/alice.log").size(), record_size(21) + 54);
    save_chat_log("alice", "x");
    EXPECT_EQ(read_all("logs/alice.log").size(), record_size(21) + 54 + record_size(1));

    const std::string bytes = read_all("logs/alice.log");
    const uint32_t header_length = static_cast<unsigned char>(bytes[24]) | static_cast<unsigned char>(bytes[25]) << 8;
    EXPECT_EQ(header_length, 37u);
    EXPECT_EQ(bytes.find("0123456789"), std::string::npos) << "the line must not be stored in the clear";

    write_all("logs/bob.log", "");  // exists but empty: gets the header before its first line
    save_chat_log("bob", "0123456789");
    EXPECT_EQ(read_all("logs/bob.log").size(), record_size(21) + 54);
    EXPECT_EQ(replay("bob"), std::vector<std::string>{"0123456789"});
}

TEST_F(ChatLogTest, TwoPeersReplayIdenticallyUnderTheKeyDerivedAgain) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    const auto alice = lines("[alice]: hello ", 7);
    const auto bob = lines("[YOU]: sent ", 5);
    for (int i = 0; i < 7; ++i) {
        save_chat_log("alice", alice[i]);
        if (i < 5) save_chat_log("bob", bob[i]);
    }
    save_chat_log("alice", "");  // an empty line is a record too

    fresh_process_state();
    EXPECT_EQ(replay("alice"), std::vector<std::string>()) << "no key yet: nothing replays";
    fresh_process_state();
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    auto expected_alice = alice;
    expected_alice.push_back("");
    EXPECT_EQ(replay("alice"), expected_alice);
    EXPECT_EQ(replay("bob"), bob);
    EXPECT_EQ(notification(), "");
    MutexLock lock(chat_mutex);
    EXPECT_FALSE(loading_logs);
}

TEST_F(ChatLogTest, StoreReplaysOnFirstTouchAheadOfTheNewLine) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_chat_log("alice", "[09:00:00] [alice]: old");
    fresh_process_state();
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_logs_enabled = false;  // no writer threads outliving the test folder
    {
        MutexLock lock(chat_mutex);
        ChatSession session;  // the conversation the lobby's Connect opened, still without lines
        session.peer = "alice";
        sessions.push_back(session);
    }
    on_message_incoming("alice", "[09:30:00] [alice]: new");
    MutexLock lock(chat_mutex);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].messages,
              (std::vector<std::string>{"[09:00:00] [alice]: old", "[09:30:00] [alice]: new"}));
}

// Older lines are read from the log a page at a time: the lines before a given one, oldest first, and the
// log's length; without the key nothing is read.
TEST_F(ChatLogTest, PagesOfOlderLinesComeFromTheLog) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    for (int i = 0; i < 25; ++i) save_chat_log("alice", "line " + std::to_string(i));
    struct Case {
        uint64_t before;
        std::size_t count;
        uint64_t first;
        std::vector<std::string> lines;
    } cases[] = {
        {UINT64_MAX, 3, 22, {"line 22", "line 23", "line 24"}},
        {10, 3, 7, {"line 7", "line 8", "line 9"}},
        {2, 5, 0, {"line 0", "line 1"}},
        {0, 5, 0, {}},
        {UINT64_MAX, 0, 25, {}},
    };
    for (const Case& c : cases) {
        const ChatLogPage page = read_chat_log_page("alice", c.before, c.count);
        EXPECT_EQ(page.total, 25u) << c.before;
        EXPECT_EQ(page.first, c.first) << c.before;
        EXPECT_EQ(page.lines, c.lines) << c.before;
    }
    EXPECT_EQ(read_chat_log_page("bob", UINT64_MAX, 3).total, 0u);  // no log
    wipe_log_key();
    EXPECT_TRUE(read_chat_log_page("alice", UINT64_MAX, 3).lines.empty());
}

TEST_F(ChatLogTest, ConversationWithLinesOrNoDerivedKeyReadsNothing) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_chat_log("alice", "logged");
    {
        MutexLock lock(chat_mutex);
        ChatSession session;
        session.peer = "alice";
        session.messages.push_back("already here");
        sessions.push_back(session);
    }
    EXPECT_EQ(replay("alice"), std::vector<std::string>{"already here"});

    // A flag raised without a derived key must neither write (an all-zero key) nor replay.
    fresh_process_state();
    has_log_key = true;
    save_chat_log("carol", "line");
    EXPECT_FALSE(exists("logs/carol.log"));
    EXPECT_EQ(replay("alice"), std::vector<std::string>());
    has_log_key = false;
}

TEST_F(ChatLogTest, NothingIsWrittenWithoutKeyOrWithSavingOff) {
    save_chat_log("alice", "no key");
    EXPECT_FALSE(exists("logs")) << "no key: not even the folder is made";
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_logs_enabled = false;
    save_chat_log("alice", "saving off");
    EXPECT_FALSE(exists("logs/alice.log"));
}

// Something other than a file under a log's name (here a FIFO, which blocks a plain open) neither hangs
// the unlock nor the replay, and is not taken for an existing log.
TEST_F(ChatLogTest, NonFileUnderALogNameIsSkipped) {
    ASSERT_EQ(mkdir("logs", 0700), 0);
    ASSERT_EQ(mkfifo("logs/bob.log", 0600), 0);
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_EQ(replay("bob"), std::vector<std::string>());
    EXPECT_EQ(notification(), "");
}

// [SECTION] Passwords and salt

TEST_F(ChatLogTest, WrongPasswordIsRefusedAndLeavesTheLogsUntouched) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_chat_log("alice", "first key line");
    const std::string before = read_all("logs/alice.log");
    const std::string salt = read_all("logs/salt.bin");

    fresh_process_state();
    std::string message;
    EXPECT_EQ(init_log_key("correct horse batterY", message), LogKeyStatus::WrongPassword);
    EXPECT_NE(message.find(texts::storage::WRONG_LOG_PASSWORD), std::string::npos) << message;
    EXPECT_FALSE(has_log_key);
    save_chat_log("alice", "must not land under a second key");
    EXPECT_EQ(read_all("logs/alice.log"), before);
    EXPECT_EQ(read_all("logs/salt.bin"), salt);

    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_EQ(replay("alice"), std::vector<std::string>{"first key line"});
}

TEST_F(ChatLogTest, FileSealedUnderAnotherKeyIsNeitherReplayedNorExtended) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_chat_log("alice", "ours");  // so the password is accepted
    unsigned char other_key[LOG_KEY_SIZE];
    randombytes_buf(other_key, sizeof other_key);
    const std::string foreign = seal_log_record(other_key, log_header) + seal_log_record(other_key, "theirs");
    write_all("logs/bob.log", foreign);

    save_chat_log("bob", "would mix two keys");
    EXPECT_EQ(read_all("logs/bob.log"), foreign);
    EXPECT_EQ(replay("bob"), std::vector<std::string>());
    EXPECT_EQ(notification(), kWrongNotice);
}

TEST_F(ChatLogTest, SaltIsMadeOnceAndKeptAcrossUnlocks) {
    EXPECT_FALSE(exists("logs/salt.bin"));
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    const std::string salt = read_all("logs/salt.bin");
    EXPECT_EQ(salt.size(), LOG_SALT_SIZE);
    struct stat st {};
    ASSERT_EQ(stat("logs/salt.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "salt and logs are the user's own";
    fresh_process_state();
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_EQ(read_all("logs/salt.bin"), salt);
}

TEST_F(ChatLogTest, MissingOrShortSaltIsRefusedWithoutTouchingTheLogs) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_chat_log("alice", "kept");
    const std::string log = read_all("logs/alice.log");
    const std::string salt = read_all("logs/salt.bin");

    struct Case {
        const char* name;
        bool write_salt;
        std::string salt_bytes;
        LogKeyStatus expected;
    };
    const Case cases[] = {
        {"missing salt with logs present", false, "", LogKeyStatus::SaltMissing},
        {"salt of 10 bytes", true, salt.substr(0, 10), LogKeyStatus::SaltDamaged},
        {"empty salt", true, "", LogKeyStatus::SaltDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_process_state();
        unlink("logs/salt.bin");
        if (c.write_salt) write_all("logs/salt.bin", c.salt_bytes);
        std::string message;
        EXPECT_EQ(init_log_key(kPassword, message), c.expected);
        EXPECT_EQ(message.rfind(texts::storage::KEY_DERIVATION_FAILED, 0), 0u) << message;
        EXPECT_FALSE(has_log_key);
        EXPECT_EQ(exists("logs/salt.bin"), c.write_salt) << "a refused unlock never makes a new salt";
        if (c.write_salt) {
            EXPECT_EQ(read_all("logs/salt.bin"), c.salt_bytes);
        }
        EXPECT_EQ(read_all("logs/alice.log"), log);
    }

    // Putting the salt back brings everything back; a salt longer than 16 bytes uses its first 16.
    fresh_process_state();
    write_all("logs/salt.bin", salt + "trailing bytes");
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_EQ(replay("alice"), std::vector<std::string>{"kept"});
}

// The machine cannot provide Argon2id's 64 MiB: the failure is reported and no key is set. Runs in a child
// process whose address space is capped just above what it already uses.
TEST_F(ChatLogTest, DerivationFailureIsReportedWhenMemoryIsShort) {
    auto run = [] {
        cap_address_space_above_current();
        std::string message;
        const LogKeyStatus status = init_log_key(kPassword, message);
        std::_Exit(status == LogKeyStatus::DerivationFailed && message == texts::storage::KEY_DERIVATION_FAILED && !has_log_key
                       ? 0
                       : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// [SECTION] Damaged files

// A log of four lines and copies of it with the third record damaged in each way a disk or a crash
// damages one; `kept` lists the lines a reader must still see.
struct DamagedLog {
    const char* name;
    std::string bytes;
    std::vector<std::size_t> kept;
};

std::vector<DamagedLog> damaged_logs(const std::string& good, const std::vector<std::string>& all) {
    const std::size_t header = record_size(21);
    const std::size_t third = header + record_size(all[0].size()) + record_size(all[1].size());
    auto flipped = [&](std::size_t offset) {
        std::string b = good;
        b[offset] = static_cast<char>(b[offset] ^ 0x20);
        return b;
    };
    auto with_length = [&](std::size_t record, uint32_t length) {
        std::string b = good;
        for (int i = 0; i < 4; ++i) b[record + 24 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
        return b;
    };
    return {
        {"flipped sealed byte in the third record", flipped(third + 40), {0, 1, 3}},
        {"flipped nonce byte in the third record", flipped(third + 3), {0, 1, 3}},
        {"third record's length beyond the file", with_length(third, 0xffffffffu), {0, 1, 3}},
        {"third record's length just past the file", with_length(third, static_cast<uint32_t>(good.size())), {0, 1, 3}},
        {"third record's length below the authenticator", with_length(third, 15), {0, 1, 3}},
        {"third record's length short by one", with_length(third, static_cast<uint32_t>(16 + all[2].size() - 1)), {0, 1, 3}},
        {"last record cut in its sealed text", good.substr(0, good.size() - 5), {0, 1, 2}},
        {"last record cut in its nonce", good.substr(0, good.size() - record_size(all[3].size()) + 10), {0, 1, 2}},
    };
}

std::vector<std::string> pick(const std::vector<std::string>& all, const std::vector<std::size_t>& kept) {
    std::vector<std::string> out;
    for (std::size_t i : kept) out.push_back(all[i]);
    return out;
}

// Readers step over the damaged record alone, and say so. Regression: a damaged length field in the
// middle made the next append take everything after it for a cut-short tail and cut it away; only a
// cut-short last record may go.
TEST_F(ChatLogTest, DamagedRecordIsSkippedAloneByReadersAndByTheNextAppend) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    const auto all = lines("[alice]: line ", 4);
    for (const auto& line : all) save_chat_log("alice", line);
    const std::string good = read_all("logs/alice.log");
    for (const DamagedLog& c : damaged_logs(good, all)) {
        SCOPED_TRACE(c.name);
        fresh_process_state();
        ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
        write_all("logs/alice.log", c.bytes);
        EXPECT_EQ(replay("alice"), pick(all, c.kept));
        EXPECT_NE(notification().find(texts::storage::log_damaged("alice")), std::string::npos) << notification();
        EXPECT_EQ(read_chat_log_page("alice", UINT64_MAX, 10).lines, pick(all, c.kept));
        {
            MutexLock lock(chat_mutex);
            EXPECT_FALSE(loading_logs);
        }
        save_chat_log("alice", "[alice]: after the damage");
        fresh_process_state();
        ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
        std::vector<std::string> expected = pick(all, c.kept);
        expected.push_back("[alice]: after the damage");
        EXPECT_EQ(replay("alice"), expected);
    }
}

TEST_F(ChatLogTest, DamagedHeaderShowsTheWrongPasswordNoticeAndNoLines) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_chat_log("alice", "a line");
    save_chat_log("bob", "keeps the password acceptable");
    const std::string bytes = read_all("logs/alice.log");
    std::string flipped = bytes;
    flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
    std::string long_header = bytes;  // claims every byte of the file: refused before reading it
    const uint32_t whole = static_cast<uint32_t>(bytes.size() - 28);
    for (int i = 0; i < 4; ++i) long_header[24 + i] = static_cast<char>((whole >> (8 * i)) & 0xff);
    const std::string cases[] = {bytes.substr(0, 30), flipped, long_header,
                                 seal_log_record(reinterpret_cast<const unsigned char*>("0123456789abcdef0123456789abcdef"),
                                                 "not a header")};
    for (const std::string& damaged : cases) {
        fresh_process_state();
        ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
        write_all("logs/alice.log", damaged);
        EXPECT_EQ(replay("alice"), std::vector<std::string>());
        EXPECT_EQ(notification(), kWrongNotice);
    }
}

// [SECTION] Peer names

TEST_F(ChatLogTest, OrdinaryNamesKeepTheirFileName) {
    for (const std::string name : {"alice", "Bob Smith", "\xc3\xbcn\xc3\xaf" "code", ".hidden", "a.b", "x-y_z"})
        EXPECT_EQ(chat_log_path(name), "logs/" + name + ".log");
}

TEST_F(ChatLogTest, NamesThatCouldLeaveTheFolderAreMappedAndStillRoundTrip) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    const std::vector<std::string> hostile = {
        "../evil", "../../evil", "..", ".", "a/b", "/etc/passwd", "a\\b", "x..y", "bad\nname",
        std::string("nul\0byte", 8), "", std::string(300, 'n'), "tab\tname", "del\x7f"};
    std::vector<std::string> paths;
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        const std::string path = chat_log_path(name);
        ASSERT_EQ(path.rfind("logs/peer..", 0), 0u) << path;
        EXPECT_EQ(path.find('/', 5), std::string::npos) << path;
        EXPECT_LT(path.size(), 255u);
        EXPECT_EQ(chat_log_path(name), path) << "stable across calls";
        for (const auto& other : paths) EXPECT_NE(path, other);
        paths.push_back(path);
        save_chat_log(name, "to " + name);
        EXPECT_TRUE(exists(path));
    }
    EXPECT_FALSE(exists("evil.log"));
    EXPECT_FALSE(exists("../evil.log"));
    EXPECT_FALSE(exists("logs/../evil.log"));

    fresh_process_state();
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    for (const std::string& name : hostile) EXPECT_EQ(replay(name), std::vector<std::string>{"to " + name});
}

// [SECTION] Cut-short appends, order of a burst, own lines

// A disk that fills up mid-record: the append is cut short by a real file-size limit in a child process.
// The child then lifts the limit and goes on logging; the parent replays what is on disk. Only the line
// that was cut may be lost, the user is told once per run of failures, and the file ends on a record boundary.
TEST_F(ChatLogTest, AnAppendCutShortLosesOnlyThatLineAndLaterLinesReplay) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_chat_log("alice", "[10:00:00] [alice]: before the disk filled");
    const std::size_t before = read_all("logs/alice.log").size();
    auto child = [before] {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing us
        rlimit original{};
        getrlimit(RLIMIT_FSIZE, &original);
        rlimit tight{before + 10, original.rlim_max};  // room for 10 bytes of the next record
        if (setrlimit(RLIMIT_FSIZE, &tight) != 0) std::_Exit(3);
        save_chat_log("alice", "[10:00:01] [alice]: cut short");
        if (notification().find("could not be saved") == std::string::npos) std::_Exit(4);
        {
            MutexLock lock(queue_mutex);
            system_notification.clear();
        }
        save_chat_log("alice", "[10:00:02] [alice]: also refused");  // the same trouble: not told again
        if (!notification().empty()) std::_Exit(5);
        if (setrlimit(RLIMIT_FSIZE, &original) != 0) std::_Exit(6);
        save_chat_log("alice", "[10:00:03] [alice]: after space came back");
        save_chat_log("alice", "[10:00:04] [alice]: and one more");
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");

    fresh_process_state();
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_EQ(replay("alice"), (std::vector<std::string>{"[10:00:00] [alice]: before the disk filled",
                                                        "[10:00:03] [alice]: after space came back",
                                                        "[10:00:04] [alice]: and one more"}));
    EXPECT_EQ(notification(), "") << "a whole log replays without a damage notice";
}

// A crash in the middle of an append leaves a partial record at the end of the file; the next append
// cuts it away rather than burying every later line behind it.
TEST_F(ChatLogTest, APartialRecordLeftByACrashIsCutAwayByTheNextAppend) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    save_chat_log("alice", "[10:00:00] [alice]: whole");
    const std::string whole = read_all("logs/alice.log");
    unsigned char key_bytes[LOG_KEY_SIZE] = {};
    const std::string next = seal_log_record(key_bytes, "[10:00:01] [alice]: torn");
    for (std::size_t torn : {std::size_t{3}, std::size_t{27}, std::size_t{40}}) {
        SCOPED_TRACE("torn after " + std::to_string(torn) + " bytes");
        write_all("logs/alice.log", whole + next.substr(0, torn));
        save_chat_log("alice", "[10:00:02] [alice]: after the crash");
        fresh_process_state();
        ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
        EXPECT_EQ(replay("alice"), (std::vector<std::string>{"[10:00:00] [alice]: whole",
                                                            "[10:00:02] [alice]: after the crash"}));
    }
}

// Lines filed from several threads at once come back after a restart in the order the conversation
// showed them.
TEST_F(ChatLogTest, ABurstFromSeveralThreadsReplaysInTheOrderShown) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    constexpr int kThreads = 4, kPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i)
                on_message_incoming("alice", "[10:00:00] [alice]: thread " + std::to_string(t) + " line " +
                                                 std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    std::vector<std::string> shown;
    {
        MutexLock lock(chat_mutex);
        shown = sessions.at(0).messages;
    }
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::size_t expected_size = record_size(21);
    for (const auto& line : shown) expected_size += record_size(line.size());
    for (int waited = 0; waited < 2000 && read_all("logs/alice.log").size() < expected_size; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the log is written behind the screen
    ASSERT_EQ(read_all("logs/alice.log").size(), expected_size);

    fresh_process_state();
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_EQ(replay("alice"), shown);
}

// Own lines are logged as they were shown, with the user's name; logs written with the older "[YOU]"
// marker replay with the name too, except in the log of a peer whose name is YOU (whose lines look alike).
TEST_F(ChatLogTest, OwnLinesReplayWithTheUsersNameAsLiveLinesShowThem) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    std::snprintf(username, USERNAME_SIZE, "%s", "carol");
    save_chat_log("alice", "[10:00:00] [YOU]: written by an older version");
    save_chat_log("alice", "[10:00:01] [alice]: [YOU]: inside a peer's line stays");
    save_chat_log("YOU", "[10:00:02] [YOU]: the peer called YOU");
    fresh_process_state();
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_EQ(replay("alice"), (std::vector<std::string>{"[10:00:00] [carol]: written by an older version",
                                                        "[10:00:01] [alice]: [YOU]: inside a peer's line stays"}));
    EXPECT_EQ(replay("YOU"), std::vector<std::string>{"[10:00:02] [YOU]: the peer called YOU"});
    username[0] = '\0';
}

// [SECTION] Prompt logic and the "Save chats" switch

TEST_F(ChatLogTest, UnlockPromptWipesTheFieldAndReportsEachOutcome) {
    char field[128] = {};
    LogUnlockOutcome empty = press_unlock_logs(field, sizeof field);
    EXPECT_FALSE(empty.unlocked);
    EXPECT_FALSE(empty.message.empty());
    EXPECT_FALSE(exists("logs/salt.bin")) << "an empty field derives nothing";

    std::snprintf(field, sizeof field, "%s", kPassword);
    LogUnlockOutcome ok = press_unlock_logs(field, sizeof field);
    EXPECT_TRUE(ok.unlocked);
    EXPECT_EQ(ok.message, texts::storage::LOGS_UNLOCKED);
    EXPECT_EQ(std::string(field, sizeof field), std::string(sizeof field, '\0'));
    save_chat_log("alice", "line");

    fresh_process_state();
    std::snprintf(field, sizeof field, "%s", "typo");
    LogUnlockOutcome wrong = press_unlock_logs(field, sizeof field);
    EXPECT_FALSE(wrong.unlocked);
    EXPECT_NE(wrong.message.find(texts::storage::WRONG_LOG_PASSWORD), std::string::npos);
    EXPECT_EQ(std::string(field, sizeof field), std::string(sizeof field, '\0'));
    EXPECT_FALSE(has_log_key);
}

// A new log password is typed twice: a slip between the two creates nothing, since every line saved under
// a mistyped password would be lost to its owner. Once logs exist the one field is the check.
TEST_F(ChatLogTest, ANewLogPasswordMustBeTypedTheSameTwice) {
    char field[128] = {}, again[128] = {};
    EXPECT_TRUE(log_password_is_new());
    std::snprintf(field, sizeof field, "%s", kPassword);
    std::snprintf(again, sizeof again, "%s", "horse staple batterx");
    LogUnlockOutcome differ = press_unlock_logs(field, sizeof field, again, sizeof again);
    EXPECT_FALSE(differ.unlocked);
    EXPECT_EQ(differ.message, texts::storage::NEW_LOG_PASSWORDS_DIFFER);
    EXPECT_FALSE(exists("logs/salt.bin")) << "a mismatch created the salt";
    EXPECT_FALSE(has_log_key);
    EXPECT_EQ(std::string(again, sizeof again), std::string(sizeof again, '\0'));
    EXPECT_EQ(std::string(field, sizeof field), std::string(sizeof field, '\0'));

    std::snprintf(field, sizeof field, "%s", kPassword);
    std::snprintf(again, sizeof again, "%s", kPassword);
    EXPECT_TRUE(press_unlock_logs(field, sizeof field, again, sizeof again).unlocked);
    save_chat_log("alice", "line");
    EXPECT_FALSE(log_password_is_new());

    fresh_process_state();
    std::snprintf(field, sizeof field, "%s", kPassword);
    EXPECT_TRUE(press_unlock_logs(field, sizeof field, again, sizeof again).unlocked) << "no second field once logs exist";
}

TEST_F(ChatLogTest, SaveChatsSwitchWritesConfigAndKeepsOtherSettings) {
    settings.theme = 3;
    settings.music_theme = 2;
    set_save_chats(false);
    EXPECT_FALSE(save_logs_enabled);
    set_save_chats(true);
    EXPECT_TRUE(save_logs_enabled);
    Settings reread;
    ASSERT_TRUE(read_settings_text(read_all("config.json"), reread));
    EXPECT_EQ(reread.save_chats, 1);
    EXPECT_EQ(reread.theme, 3);
    EXPECT_EQ(reread.music_theme, 2);
    set_save_chats(false);
    ASSERT_TRUE(read_settings_text(read_all("config.json"), reread));
    EXPECT_EQ(reread.save_chats, 0);
}

}  // namespace

// [SECTION] Lines changed after they were logged (edited or deleted for everyone)

TEST_F(ChatLogTest, AnEditedLineIsRewrittenAndADeletedOneIsGoneFromTheFile) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    const std::vector<std::string> all = {"[10:00:00] [bob]: first", "[10:00:01] [bob]: secret plans",
                                          "[10:00:02] [alice]: third", "[10:00:01] [bob]: secret plans"};
    for (const auto& line : all) save_chat_log("bob", line);
    // The newest record holding the line is the one that changes.
    EXPECT_TRUE(rewrite_chat_log_line("bob", all[3], "[10:00:01] [bob]: new plans (edited)"));
    EXPECT_EQ(replay("bob"), (std::vector<std::string>{all[0], all[1], all[2], "[10:00:01] [bob]: new plans (edited)"}));
    fresh_process_state();
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    EXPECT_TRUE(rewrite_chat_log_line("bob", all[1], ""));
    EXPECT_FALSE(rewrite_chat_log_line("bob", "[10:00:09] [bob]: never logged", ""));
    EXPECT_FALSE(rewrite_chat_log_line("nobody", all[0], ""));
    const std::vector<std::string> left = {all[0], all[2], "[10:00:01] [bob]: new plans (edited)"};
    EXPECT_EQ(replay("bob"), left);
    // Search and export read the file: the old words are gone from it, and later lines append as before.
    std::vector<std::string> seen, failed;
    ASSERT_TRUE(read_all_chat_logs([&](const std::string&, const std::string& line) { seen.push_back(line); }, failed));
    EXPECT_EQ(seen, left);
    EXPECT_TRUE(failed.empty());
    struct stat st {};
    ASSERT_EQ(stat("logs/bob.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_all("logs/bob.log").size(),
              record_size(21) + record_size(all[0].size()) + record_size(all[2].size()) + record_size(left[2].size()));
    save_chat_log("bob", "[10:00:03] [bob]: after");
    EXPECT_EQ(read_chat_log_page("bob", UINT64_MAX, 10).lines.back(), "[10:00:03] [bob]: after");
}

TEST_F(ChatLogTest, ARewriteKeepsADamagedRecordItCannotReadAndGoesThroughTheWriterInOrder) {
    ASSERT_EQ(unlock(kPassword), LogKeyStatus::Ready);
    const auto all = lines("[alice]: line ", 4);
    for (const auto& line : all) save_chat_log("alice", line);
    const std::string good = read_all("logs/alice.log");
    const DamagedLog damaged = damaged_logs(good, all)[0];  // the third record does not open
    write_all("logs/alice.log", damaged.bytes);
    EXPECT_TRUE(rewrite_chat_log_line("alice", all[3], ""));
    const std::string after = read_all("logs/alice.log");
    EXPECT_EQ(after, damaged.bytes.substr(0, damaged.bytes.size() - record_size(all[3].size())));

    // Queued: the line and its change go in the order they were queued.
    queue_chat_log_line("carol", "[10:00:00] [carol]: typo");
    queue_chat_log_rewrite("carol", "[10:00:00] [carol]: typo", "[10:00:00] [carol]: fixed (edited)");
    queue_chat_log_line("carol", "[10:00:01] [carol]: next");
    ASSERT_TRUE(flush_chat_log_queue(std::chrono::seconds(10)));
    EXPECT_EQ(replay("carol"), (std::vector<std::string>{"[10:00:00] [carol]: fixed (edited)", "[10:00:01] [carol]: next"}));
}
