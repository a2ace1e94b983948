// tests/unit/self_test_test.cpp — the security self-test's four results and detail lines: salt file
// missing, short, long enough, unreadable or unreachable, and Argon2id without its 64 MiB.
#include "storage/self_test.h"
#include "storage/texts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/address_space_cap.h"

namespace {

// Each test gets its own fresh temporary folder, which is removed afterwards.
class SelfTestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX part of the buffer itself, so after a successful call the
        // buffer holds the new path.
        char pattern[] = "/tmp/self_test_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Permissions are restored before removal, because the permission test sets a file and a
        // subfolder to mode 0. Without this, an ordinary user's rm -rf could not enter or delete
        // them.
        chmod(dir_.c_str(), 0700);
        std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str());
    }
    // Writes `bytes` copies of 'k' and returns the path. With zero bytes this still creates an
    // empty file.
    std::string make_file(const std::string& name, std::size_t bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'k');
        return path;
    }
    std::string dir_;
};

// The three lines expected whenever libsodium, the password hash and the box all pass. The salt
// line always follows them.
const std::vector<std::string> kFirstThree = {texts::storage::SODIUM_OK, texts::storage::PWHASH_OK,
                                              texts::storage::SECRETBOX_OK};

std::vector<std::string> with(const std::string& salt_line) {
    auto lines = kFirstThree;
    lines.push_back(salt_line);
    return lines;
}

TEST_F(SelfTestTest, SaltFileCases) {
    struct Case {
        const char* name;
        std::string path;
        bool salt_ok;
        const char* line;
    };
    // A path below a regular file is reported as not found, not as unreadable. Files of 10 and 0
    // bytes are short, while 16 and 40 bytes pass, so 16 is the smallest size accepted here.
    const Case cases[] = {
        {"no salt file", dir_ + "/logs/salt.bin", false, texts::storage::SALT_NOT_FOUND},
        {"parent is a file", make_file("plain", 4) + "/salt.bin", false, texts::storage::SALT_NOT_FOUND},
        {"salt of 10 bytes", make_file("short.bin", 10), false, texts::storage::SALT_SHORT},
        {"empty salt", make_file("empty.bin", 0), false, texts::storage::SALT_SHORT},
        {"salt of 16 bytes", make_file("exact.bin", 16), true, texts::storage::SALT_OK},
        {"salt of 40 bytes", make_file("long.bin", 40), true, texts::storage::SALT_OK},
    };
    for (const Case& c : cases) {
        // Attaches the case name to any failure inside the loop.
        SCOPED_TRACE(c.name);
        const SelfTestResult r = run_security_self_test(c.path);
        EXPECT_TRUE(r.sodium_ok);
        EXPECT_TRUE(r.pwhash_ok);
        EXPECT_TRUE(r.secretbox_ok);
        EXPECT_EQ(r.salt_ok, c.salt_ok);
        EXPECT_EQ(r.lines, with(c.line));
    }
}

// Permission bits do not stop root, so these cases only mean something for an ordinary user.
TEST_F(SelfTestTest, UnreadableSaltIsAPermissionIssue) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const std::string path = make_file("locked.bin", 16);
    // Mode 0 on the file itself: it exists and has 16 bytes, but cannot be opened.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    SelfTestResult r = run_security_self_test(path);
    EXPECT_FALSE(r.salt_ok);
    EXPECT_EQ(r.lines.back(), texts::storage::SALT_UNREADABLE);

    // A folder that cannot be searched: the program keeps going and reports a permission problem.
    ASSERT_EQ(mkdir((dir_ + "/closed").c_str(), 0700), 0);
    const std::string hidden = make_file("closed/salt.bin", 16);
    // Mode 0 on the parent folder, so the file inside cannot be reached, yet this is still
    // reported as unreadable rather than missing.
    ASSERT_EQ(chmod((dir_ + "/closed").c_str(), 0), 0);
    r = run_security_self_test(hidden);
    EXPECT_FALSE(r.salt_ok);
    EXPECT_EQ(r.lines.back(), texts::storage::SALT_UNREADABLE);
}

// Argon2id cannot get its 64 MiB: only that step fails, and the box and salt steps still report.
TEST_F(SelfTestTest, PasswordHashWithoutMemoryFailsAlone) {
    const std::string salt = make_file("salt.bin", 16);
    // EXPECT_EXIT runs this lambda in a child process, so the address-space cap never reaches the
    // test runner. _Exit hands back the combined verdict as the exit code without running
    // destructors or exit handlers.
    auto run = [&salt] {
        cap_address_space_above_current();
        const SelfTestResult r = run_security_self_test(salt);
        const std::vector<std::string> expected = {texts::storage::SODIUM_OK, texts::storage::PWHASH_FAILED,
                                                   texts::storage::SECRETBOX_OK, texts::storage::SALT_OK};
        std::_Exit(r.sodium_ok && !r.pwhash_ok && r.secretbox_ok && r.salt_ok && r.lines == expected ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
