// tests/unit/conversation_export_test.cpp — exporting a conversation: HTML escaping, file names from hostile
// peer names, the text layout, never replacing or writing through an existing file, and whole exports of
// real logs (every line, not only what a conversation keeps in memory; refused under another key).
#include "storage/conversation_export.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "tests/unit/temp_workdir.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(ConversationExport, HtmlEscapesEverythingThatMakesMarkup) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain words", "plain words"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"},
        {"&lt; stays text", "&amp;lt; stays text"},
        {"\" onmouseover='x'", "&quot; onmouseover=&#39;x&#39;"},
        {"Grüße 😀", "Grüße 😀"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(ConversationExport, FileNamesFromPeerNamesStayInTheFolder) {
    struct Case {
        std::string peer;
        std::string name;
    } cases[] = {
        {"bob", "conversation-with-bob.txt"},
        {"Bob_the-2nd", "conversation-with-Bob_the-2nd.txt"},
        {"../../etc/passwd", "conversation-with-______etc_passwd.txt"},
        {"..", "conversation-with-__.txt"},
        {"a/b\\c", "conversation-with-a_b_c.txt"},
        {".hidden", "conversation-with-_hidden.txt"},
        {"new\nline\x01", "conversation-with-new_line_.txt"},
        {"", "conversation-with-_.txt"},
        {"Ölaf", "conversation-with-Ölaf.txt"},
    };
    for (const Case& c : cases) {
        const std::string name = export_file_name(c.peer, ExportFormat::PlainText);
        EXPECT_EQ(name, c.name) << c.peer;
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find(".."), std::string::npos);
    }
    EXPECT_EQ(export_file_name("bob", ExportFormat::Html), "conversation-with-bob.html");
    // A long name is cut between characters, never inside one (ä is two bytes).
    std::string long_name;
    for (int i = 0; i < 80; ++i) long_name += "ä";
    const std::string cut = export_file_name(long_name, ExportFormat::PlainText);
    EXPECT_LE(cut.size(), std::string("conversation-with-.txt").size() + 100);
    EXPECT_EQ(cut, "conversation-with-" + long_name.substr(0, 100) + ".txt");
}

TEST(ConversationExport, TextLayoutKeepsEachMessageOnItsOwnLines) {
    const std::string text = format_export_text(
        "bob", {"[10:00:00] [bob]: hi", "[10:00:01] [bob]: two\n[10:00:02] [alice]: forged", "[10:00:03] [alice]: ok"});
    EXPECT_EQ(text,
              "Conversation with bob\n\n"
              "[10:00:00] [bob]: hi\n"
              "[10:00:01] [bob]: two\n"
              "    [10:00:02] [alice]: forged\n"  // a line break in a message cannot start a line of its own
              "[10:00:03] [alice]: ok\n");
    EXPECT_EQ(format_export_text("bob", {}), "Conversation with bob\n\n");
}

TEST(ConversationExport, HtmlPageShowsThePeersMarkupAsText) {
    const std::string page = format_export_html("<b>eve</b>", {"[10:00:00] [<b>eve</b>]: <script>alert(1)</script>",
                                                               "[10:00:01] [alice]: <img src=x onerror=alert(2)>"});
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("<title>Conversation with &lt;b&gt;eve&lt;/b&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
}

class ExportFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(dir_.enter("export_test"));
        wipe_log_key();
        save_logs_enabled = true;
        ASSERT_EQ(mkdir("out", 0700), 0);
        folder_ = dir_.path + "/out";
    }
    void TearDown() override {
        wipe_log_key();
        save_logs_enabled = false;
        ASSERT_TRUE(dir_.leave());
    }
    static void unlock(const std::string& password) {
        std::string message;
        ASSERT_EQ(init_log_key(password, message), LogKeyStatus::Ready) << message;
    }
    TempWorkdir dir_;
    std::string folder_;
};

// A name already there is kept as it was (a file or a link planted under it): the export takes the next
// free name, owner-only.
TEST_F(ExportFilesTest, ExistingFilesAndLinksAreNeverWrittenThrough) {
    write_file(folder_ + "/notes.txt", "the user's own notes");
    ASSERT_EQ(symlink("/tmp/export_test_target_never_written", (folder_ + "/notes (2).txt").c_str()), 0);
    std::string error;
    const std::string path = write_new_export_file(folder_, "notes.txt", "exported", error);
    EXPECT_EQ(path, folder_ + "/notes (3).txt") << error;
    EXPECT_EQ(read_file(folder_ + "/notes.txt"), "the user's own notes");
    EXPECT_EQ(access("/tmp/export_test_target_never_written", F_OK), -1);
    EXPECT_EQ(read_file(path), "exported");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(write_new_export_file(folder_ + "/missing", "x.txt", "x", error), "");
    EXPECT_NE(error.find("Could not write"), std::string::npos);
}

// The export reads the whole log — more lines than a conversation keeps in memory — and refuses a log
// sealed under another key, a missing log, and a folder that is not one.
TEST_F(ExportFilesTest, WholeLogIsExportedAndOnlyUnderItsKey) {
    unlock("first password");
    const std::size_t count = MAX_KEPT_LINES + 50;
    for (std::size_t i = 0; i < count; ++i)
        save_chat_log("bob", "[10:00:00] [bob]: line " + std::to_string(i) + (i == 7 ? " <script>x</script>" : ""));
    ExportOutcome outcome = export_conversation("bob", folder_, ExportFormat::Html);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.path, folder_ + "/conversation-with-bob.html");
    const std::string page = read_file(outcome.path);
    EXPECT_NE(page.find("line 0"), std::string::npos);
    EXPECT_NE(page.find("line " + std::to_string(count - 1) + "<"), std::string::npos);
    EXPECT_NE(page.find("line 7 &lt;script&gt;"), std::string::npos);
    EXPECT_NE(outcome.message.find(std::to_string(count) + " lines"), std::string::npos) << outcome.message;

    outcome = export_conversation("bob", folder_, ExportFormat::Html);  // again: a second file, the first kept
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.path, folder_ + "/conversation-with-bob (2).html");
    EXPECT_NE(outcome.message.find("was already there"), std::string::npos) << outcome.message;
    EXPECT_EQ(read_file(folder_ + "/conversation-with-bob.html"), page);

    EXPECT_FALSE(export_conversation("nobody", folder_, ExportFormat::PlainText).ok);
    EXPECT_FALSE(export_conversation("bob", folder_ + "/conversation-with-bob.html", ExportFormat::PlainText).ok);
    EXPECT_FALSE(export_conversation("bob", "", ExportFormat::PlainText).ok);

    // The same log under another key (the salt made afresh): nothing opens, nothing is written.
    wipe_log_key();
    ASSERT_EQ(unlink(log_salt_file), 0);
    ASSERT_EQ(rename(chat_log_path("bob").c_str(), "bob.log.kept"), 0);
    unlock("second password");
    ASSERT_EQ(rename("bob.log.kept", chat_log_path("bob").c_str()), 0);
    outcome = export_conversation("bob", folder_, ExportFormat::PlainText);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.message.find("does not open"), std::string::npos) << outcome.message;
    EXPECT_EQ(access((folder_ + "/conversation-with-bob.txt").c_str(), F_OK), -1);
}

}  // namespace
