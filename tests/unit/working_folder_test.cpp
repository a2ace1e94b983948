// tests/unit/working_folder_test.cpp — the installed client's per-user folder: where it is, and seeding.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "storage/working_folder.h"
#include "tests/unit/temp_workdir.h"

namespace {

TEST(WorkingFolder, UserFolderFollowsXdgThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string folder;
    } cases[] = {
        {"/data/xdg", "/home/ann", "/data/xdg/brindlewhisper"},
        {nullptr, "/home/ann", "/home/ann/.local/share/brindlewhisper"},
        {"", "/home/ann", "/home/ann/.local/share/brindlewhisper"},
        {"relative/xdg", "/home/ann", "/home/ann/.local/share/brindlewhisper"},  // relative XDG paths are invalid
        {nullptr, nullptr, ""},
        {nullptr, "not/absolute", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(user_data_folder(c.xdg, c.home), c.folder) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

TEST(WorkingFolder, InstalledOnlyBesideItsShareFolder) {
    TempWorkdir work;
    ASSERT_TRUE(work.enter("brindle_folder_test"));
    ASSERT_EQ(mkdir("usr", 0700), 0);
    ASSERT_EQ(mkdir("usr/bin", 0700), 0);
    EXPECT_EQ(installed_share_folder(work.path + "/usr/bin/brindlewhisper"), "") << "no share folder yet";
    ASSERT_EQ(mkdir("usr/share", 0700), 0);
    ASSERT_EQ(mkdir("usr/share/brindlewhisper", 0700), 0);
    EXPECT_EQ(installed_share_folder(work.path + "/usr/bin/brindlewhisper"), work.path + "/usr/share/brindlewhisper");
    EXPECT_EQ(installed_share_folder(work.path + "/usr/brindlewhisper"), "") << "a build tree is no bin folder";
    EXPECT_EQ(installed_share_folder("brindlewhisper"), "");
    EXPECT_TRUE(work.leave());
}

TEST(WorkingFolder, SeedingLinksWhatIsMissingAndKeepsTheUsersOwnFiles) {
    TempWorkdir work;
    ASSERT_TRUE(work.enter("brindle_seed_test"));
    const std::string share = work.path + "/share", folder = work.path + "/home/.local/share/brindlewhisper";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((share + "/music").c_str(), 0755), 0);
    std::ofstream(share + "/click.wav") << "packaged click";
    std::ofstream(share + "/relay_sign_pub.key") << "packaged key";
    std::string error;
    ASSERT_TRUE(seed_working_folder(share, folder, error)) << error;
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "chat logs and settings live here";
    std::stringstream click;
    click << std::ifstream(folder + "/click.wav").rdbuf();
    EXPECT_EQ(click.str(), "packaged click");
    EXPECT_EQ(stat((folder + "/music").c_str(), &st), 0);

    // The user's own key replaces the link; a later start (after a package upgrade added a file) keeps it.
    ASSERT_EQ(unlink((folder + "/relay_sign_pub.key").c_str()), 0);
    std::ofstream(folder + "/relay_sign_pub.key") << "my key";
    std::ofstream(share + "/new_sound.wav") << "new";
    ASSERT_TRUE(seed_working_folder(share, folder, error)) << error;
    std::stringstream key;
    key << std::ifstream(folder + "/relay_sign_pub.key").rdbuf();
    EXPECT_EQ(key.str(), "my key");
    EXPECT_EQ(lstat((folder + "/new_sound.wav").c_str(), &st), 0);

    EXPECT_FALSE(seed_working_folder(work.path + "/no-share", folder, error));
    EXPECT_NE(error.find("no-share"), std::string::npos);
    EXPECT_TRUE(work.leave());
}

}  // namespace
