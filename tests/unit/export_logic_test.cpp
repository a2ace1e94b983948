// tests/unit/export_logic_test.cpp — the "Export conversation" dialog's press: the log password first (a
// wrong one exports nothing, and the field is wiped either way), then the file and a "[SYSTEM]: " line.
#include "app/export_logic.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "store/unread.h"
#include "tests/unit/temp_workdir.h"

namespace {

std::string notification() {
    MutexLock lock(queue_mutex);
    return system_notification;
}

void type_password(const char* password) {
    std::snprintf(export_dialog.data.password, EXPORT_PASSWORD_FIELD_SIZE, "%s", password);
}

class ExportLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(dir_.enter("export_logic_test"));
        wipe_log_key();
        chat_store.reset();
        notification_state.reset();
        export_dialog.reset();
        save_logs_enabled = true;
        std::string message;
        ASSERT_EQ(init_log_key("the log password", message), LogKeyStatus::Ready);
        save_chat_log("bob", "[10:00:00] [bob]: <b>hi</b>");
        ASSERT_EQ(mkdir("out", 0700), 0);
    }
    void TearDown() override {
        wipe_log_key();
        export_dialog.reset();
        save_logs_enabled = false;
        ASSERT_TRUE(dir_.leave());
    }
    TempWorkdir dir_;
};

TEST_F(ExportLogicTest, ThePasswordComesFirstAndIsWipedWhateverHappens) {
    open_export_dialog("bob");
    EXPECT_TRUE(export_dialog.data.open);
    EXPECT_EQ(std::string(export_dialog.data.folder), dir_.path);  // starts in the working folder
    std::snprintf(export_dialog.data.folder, EXPORT_FOLDER_FIELD_SIZE, "%s/out", dir_.path.c_str());
    export_dialog.data.format = 1;

    type_password("not the password");
    ExportOutcome outcome = press_export_conversation();
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(export_dialog.data.message_ok);
    EXPECT_EQ(export_dialog.data.password[0], '\0');
    EXPECT_EQ(access("out/conversation-with-bob.html", F_OK), -1);
    EXPECT_TRUE(has_log_key);  // the open logs keep their key

    type_password("the log password");
    outcome = press_export_conversation();
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.path, dir_.path + "/out/conversation-with-bob.html");
    EXPECT_EQ(export_dialog.data.password[0], '\0');
    EXPECT_EQ(notification(), "[SYSTEM]: " + outcome.message);

    // With the logs locked, the dialog's password unlocks them (as the lobby's prompt would) and exports.
    wipe_log_key();
    type_password("the log password");
    outcome = press_export_conversation();
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_TRUE(has_log_key);

    type_password("typed, then closed");
    close_export_dialog();
    EXPECT_FALSE(export_dialog.data.open);
    EXPECT_EQ(export_dialog.data.password[0], '\0');
}

}  // namespace
