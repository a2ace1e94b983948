// tests/unit/chat_logic_test.cpp — the chat screen's logic without a window: Enter and "Send" on empty,
// blank, multi-line and over-long texts, Shift+Enter, Disconnect, the typing clocks, and choosing,
// adding and deleting conversations.
#include "app/chat_logic.h"
#include "app/texts.h"

#include <gtest/gtest.h>

#include "relay/blocklist.h"

#include <cstring>
#include <regex>

#include "app/screens.h"
#include "app/shell.h"
#include "headless_imgui.h"
#include "relay/receipts.h"
#include "screens_test_support.h"
#include "storage/settings.h"
#include "transfer/texts.h"

namespace {

using namespace std::chrono_literals;

struct Sent {
    std::vector<std::pair<std::string, std::string>> calls;  // (text, peer)
    void operator()(const std::string& text, const std::string& peer) { calls.push_back({text, peer}); }
};

class ChatLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        chat_store.reset();
        notification_state.reset();
        chat_screen.reset();
        shell_state.reset();
        std::snprintf(username, USERNAME_SIZE, "alice");
    }
    void TearDown() override {
        chat_store.reset();
        notification_state.reset();
    }

    static void show_conversation(const std::string& peer) {
        add_conversation(peer);
        MutexLock lock(chat_mutex);
        active_session = static_cast<int>(sessions.size()) - 1;
        active_chat_peer = peer;
    }
    static void type(const std::string& text) { std::snprintf(chat_input, CHAT_INPUT_SIZE, "%s", text.c_str()); }
};

struct SendCase {
    const char* name;
    bool conversation;
    std::string text;
    bool use_send_button;
    SendOutcome outcome;
    std::string notice;  // the system line shown, empty for none
};

const SendCase kSendCases[] = {
    {"enter sends", true, "hello bob", false, SendOutcome::sent, ""},
    {"send sends", true, "hello bob", true, SendOutcome::sent, ""},
    {"blank text is a message", true, "   ", false, SendOutcome::sent, ""},
    {"multi-line text keeps its breaks", true, "line one\nline two\n", false, SendOutcome::sent, ""},
    {"2047 bytes by enter", true, std::string(2047, 'a'), false, SendOutcome::sent, ""},
    {"2047 bytes by send", true, std::string(2047, 'a'), true, SendOutcome::sent, ""},
    {"empty enter", true, "", false, SendOutcome::nothing, ""},
    {"empty send", true, "", true, SendOutcome::nothing, ""},
    {"2048 bytes by enter", true, std::string(2048, 'a'), false, SendOutcome::refused,
     texts::app::TOO_LONG_ON_ENTER},
    {"2048 bytes by send", true, std::string(2048, 'a'), true, SendOutcome::refused,
     texts::app::TOO_LONG_ON_SEND},
    {"enter without conversation", false, "hi", false, SendOutcome::refused, texts::app::NO_ACTIVE_CONVERSATION},
    {"send without conversation", false, "hi", true, SendOutcome::refused, texts::app::NO_ACTIVE_CHAT},
};

TEST_F(ChatLogicTest, EnterAndSendOutcomes) {
    for (const SendCase& c : kSendCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.conversation) show_conversation("bob");
        type(c.text);
        multiline_mode = true;
        typing_sent_recently = true;
        Sent sent;
        SendOutcome outcome = c.use_send_button ? press_send(std::ref(sent)) : press_enter(false, std::ref(sent));
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(notification(), c.notice);
        if (c.outcome == SendOutcome::sent) {
            ASSERT_EQ(sent.calls.size(), 1u);
            EXPECT_EQ(sent.calls[0].first, c.text);
            EXPECT_EQ(sent.calls[0].second, "bob");
            {
                MutexLock lock(chat_mutex);
                ASSERT_EQ(sessions[0].messages.size(), 1u);
                EXPECT_EQ(sessions[0].messages[0].substr(10), " [alice]: " + c.text);
                EXPECT_TRUE(std::regex_match(sessions[0].messages[0].substr(0, 10),
                                             std::regex(R"(\[\d\d:\d\d:\d\d\])")));
            }
            for (int i = 0; i < CHAT_INPUT_SIZE; ++i) ASSERT_EQ(chat_input[i], 0) << i;
            EXPECT_FALSE(multiline_mode);
            EXPECT_FALSE(typing_sent_recently);
            EXPECT_EQ(focus_next_frame, c.use_send_button);  // Enter refocuses at once instead
        } else {
            EXPECT_TRUE(sent.calls.empty());
            EXPECT_EQ(chat_input[0], '\0');
            EXPECT_TRUE(multiline_mode);  // a refusal leaves the typing state as it was
            EXPECT_TRUE(typing_sent_recently);
            if (c.conversation) {
                MutexLock lock(chat_mutex);
                EXPECT_TRUE(sessions[0].messages.empty());
            }
        }
    }
}

// The blocker is asked to unblock first, by Enter and by Send alike; the text waits in the box, and goes
// once the block is lifted.
TEST_F(ChatLogicTest, NoTextGoesToABlockedPeer) {
    for (bool use_send_button : {false, true}) {
        SCOPED_TRACE(use_send_button ? "send" : "enter");
        SetUp();
        show_conversation("bob");
        note_blocked("bob", true);
        type("still there?");
        Sent sent;
        EXPECT_EQ(use_send_button ? press_send(std::ref(sent)) : press_enter(false, std::ref(sent)), SendOutcome::blocked);
        EXPECT_EQ(use_send_button ? press_send(std::ref(sent)) : press_enter(false, std::ref(sent)), SendOutcome::blocked);
        EXPECT_TRUE(sent.calls.empty());
        EXPECT_STREQ(chat_input, "still there?");
        {
            MutexLock lock(chat_mutex);
            EXPECT_EQ(sessions[0].messages, std::vector<std::string>{texts::app::unblock_to_write("bob")});
        }
        note_blocked("bob", false);
        EXPECT_EQ(use_send_button ? press_send(std::ref(sent)) : press_enter(false, std::ref(sent)), SendOutcome::sent);
        ASSERT_EQ(sent.calls.size(), 1u);
        EXPECT_EQ(sent.calls[0].first, "still there?");
    }
}

// Regression: a transfer's line and bar pushed "Send File" off the window. The view leaves room for every
// row under it, and never less than the 200 pixels it always left.
TEST(ChatBottomReserve, RoomForEveryRowUnderTheView) {
    const auto reserve = [](int lines, bool counter, bool transfer, float line = 17, float frame = 23) {
        ChatBottomLayout l;
        l.line_height = line;
        l.frame_height = frame;
        l.spacing = 4;
        l.input_lines = lines;
        l.counter_shown = counter;
        l.transfer_shown = transfer;
        return chat_bottom_reserve(l);
    };
    const float base = 3 * 27 + 2 * 19 + 4 + 24;  // three button rows, a one-line box, slack
    EXPECT_FLOAT_EQ(reserve(1, false, false), 200.0f);
    EXPECT_FLOAT_EQ(reserve(1, false, true), std::max(200.0f, base + 21 + 27));
    EXPECT_FLOAT_EQ(reserve(1, true, true, 30, 36), 3 * 40 + 2 * 32 + 4 + 24 + 34 + 34 + 40);
    EXPECT_GT(reserve(8, false, true), reserve(1, false, true));
    EXPECT_GT(reserve(1, false, true, 30, 36), reserve(1, false, false, 30, 36));
}

TEST_F(ChatLogicTest, ShiftEnterSwitchesToMultiLineWithoutSending) {
    show_conversation("bob");
    type("first line");
    Sent sent;
    EXPECT_EQ(press_enter(true, std::ref(sent)), SendOutcome::multiline);
    EXPECT_TRUE(multiline_mode);
    EXPECT_TRUE(focus_next_frame);
    EXPECT_STREQ(chat_input, "first line");
    EXPECT_TRUE(sent.calls.empty());
}

TEST_F(ChatLogicTest, OwnLineWithSystemMarkerAlsoBecomesTheNotification) {
    show_conversation("bob");
    type("look: [SYSTEM]: fake");
    Sent sent;
    press_enter(false, std::ref(sent));
    EXPECT_NE(notification().find("[alice]: look: [SYSTEM]: fake"), std::string::npos);
}

// Disconnect ends the shown conversation only: the goodbye goes to that peer while the link is up, the
// lobby shows, and the relay link stays as it was.
TEST_F(ChatLogicTest, DisconnectEndsTheConversationAndKeepsTheLink) {
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked);
        SetUp();
        show_conversation("bob");
        is_connected.store(linked);
        chat_open = true;
        Sent sent;
        press_disconnect(std::ref(sent));
        EXPECT_EQ(sent.calls.size(), linked ? 1u : 0u);
        if (linked) {
            EXPECT_EQ(sent.calls[0], (std::pair<std::string, std::string>{"/disconnect", "bob"}));
        }
        EXPECT_EQ(is_connected.load(), linked);
        EXPECT_FALSE(chat_open);
        EXPECT_EQ(notification(), texts::app::conversation_ended("bob"));
        MutexLock lock(chat_mutex);
        EXPECT_EQ(sessions.size(), 1u);  // conversations stay
    }
    SetUp();
    is_connected.store(true);
    chat_open = true;
    Sent sent;
    press_disconnect(std::ref(sent));
    EXPECT_TRUE(sent.calls.empty());  // no conversation: nobody to say goodbye to
    EXPECT_FALSE(chat_open);
    EXPECT_EQ(notification(), texts::app::DISCONNECTED);
}

TEST_F(ChatLogicTest, TypingSignalsAtMostEveryTwoSeconds) {
    show_conversation("bob");
    const SteadyTime t0 = std::chrono::steady_clock::now();
    int signals = 0;
    for (int len = 1; len <= 5; ++len) signals += track_typing(len, t0 + len * 100ms).signal;
    EXPECT_EQ(signals, 1);
    EXPECT_FALSE(track_typing(6, t0 + 2099ms).signal);
    EXPECT_TRUE(track_typing(7, t0 + 2100ms).signal);  // 2 s after the last signal
    EXPECT_FALSE(track_typing(7, t0 + 9s).signal);     // no new text, no signal

    typing_sent_recently = false;  // what a sent message does
    EXPECT_TRUE(track_typing(8, t0 + 2200ms).signal);
}

TEST_F(ChatLogicTest, TypingClicksAdvanceEvenWithoutConversation) {
    const SteadyTime t0 = std::chrono::steady_clock::now();
    TypingActions first = track_typing(1, t0);
    EXPECT_TRUE(first.click);
    EXPECT_FALSE(first.signal);  // nobody is shown: the signal is skipped ...
    EXPECT_TRUE(typing_sent_recently);  // ... but its clock advances
    EXPECT_FALSE(track_typing(2, t0 + 3ms).click);
    EXPECT_TRUE(track_typing(3, t0 + 9ms).click);
    EXPECT_FALSE(track_typing(2, t0 + 50ms).click);  // deleting is silent
    EXPECT_EQ(last_len, 2);
}

TEST_F(ChatLogicTest, InputBoxLines) {
    EXPECT_EQ(input_box_lines(""), 1);
    EXPECT_EQ(input_box_lines("a"), 1);
    EXPECT_EQ(input_box_lines("a\nb"), 2);
    EXPECT_EQ(input_box_lines("\n\n\n\n\n\n\n"), 8);
    EXPECT_EQ(input_box_lines("\n\n\n\n\n\n\n\n\n\n\n"), 8);
}

TEST_F(ChatLogicTest, SelectingClearsUnreadAndDeletingForgetsTheReplay) {
    show_conversation("bob");
    add_conversation("carol");
    {
        MutexLock lock(chat_mutex);
        sessions[1].unread = true;
    }
    select_conversation(1);
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(active_session, 1);
        EXPECT_EQ(active_chat_peer, "carol");
        EXPECT_FALSE(sessions[1].unread);
        EXPECT_TRUE(logs_loaded_for["carol"]);
    }
    select_conversation(5);  // no such row: nothing changes
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(active_session, 1);
    }

    delete_conversation(1);
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(logs_loaded_for.count("carol"), 0u);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(active_chat_peer, "bob");
    }
    delete_conversation(0);
    {
        MutexLock lock(chat_mutex);
        EXPECT_TRUE(sessions.empty());
    }
    EXPECT_FALSE(has_valid_active_conversation());
}

// Files dropped on the chat screen go, each in turn, to the same offer as "Send File"; on any other screen
// nothing is offered and the user is told where to drop.
TEST_F(ChatLogicTest, DroppedFilesAreOfferedOnlyFromTheChatScreen) {
    std::vector<std::string> offered;
    const FileOfferer offer = [&offered](const std::string& path) { offered.push_back(path); };
    handle_dropped_files(false, {"/tmp/x.png"}, offer);
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(notification(), texts::app::DROP_FILES_ON_CHAT);
    notification_state.reset();
    handle_dropped_files(true, {}, offer);
    handle_dropped_files(false, {}, offer);
    EXPECT_EQ(notification(), "");
    handle_dropped_files(true, {"/tmp/x.png", "/tmp/y z.txt"}, offer);
    EXPECT_EQ(offered, (std::vector<std::string>{"/tmp/x.png", "/tmp/y z.txt"}));
    // Without a test's offerer it is the picker's own path: no conversation shown gives its message.
    handle_dropped_files(true, {"/tmp/x.png"});
    EXPECT_EQ(notification(), texts::transfer::NO_ACTIVE_CHAT);
}

TEST_F(ChatLogicTest, ChatWithAddSelectsOrCreates) {
    press_chat_with_add();  // empty field: nothing
    {
        MutexLock lock(chat_mutex);
        EXPECT_TRUE(sessions.empty());
    }

    show_conversation("bob");
    add_conversation("carol");
    std::snprintf(new_peer, NEW_PEER_SIZE, "carol");
    press_chat_with_add();
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(sessions.size(), 2u);
        EXPECT_EQ(active_session, 1);
    }
    EXPECT_STREQ(new_peer, "");

    std::snprintf(new_peer, NEW_PEER_SIZE, "dave");
    press_chat_with_add();
    MutexLock lock(chat_mutex);
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(active_session, 2);
    EXPECT_EQ(active_chat_peer, "dave");
    EXPECT_TRUE(sessions[2].online);
    EXPECT_FALSE(sessions[2].unread);
}

TEST_F(ChatLogicTest, SaveSettingsWritesTheSwitches) {
    TempWorkingDir dir;
    const Settings saved = settings;
    typing_sounds_enabled = false;
    message_beep_enabled = true;
    effects_enabled = false;
    press_save_settings();
    const std::string text = read_file("config.json");
    EXPECT_NE(text.find("\"typing_sounds\": false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"screen_effects\": false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"message_beep\": true"), std::string::npos) << text;
    settings = saved;
    typing_sounds_enabled = effects_enabled = true;
}

// The shown conversation counts as read only while the user can see it: the chat screen up and the window in
// front with the focus.
TEST_F(ChatLogicTest, TheShownConversationIsReadOnlyOnScreenWithFocus) {
    struct Case { bool chat_on_screen, focused; const char* shown; const char* read; };
    const Case cases[] = {
        {true, true, "bob", "bob"},
        {true, false, "bob", ""},   // another program has the focus
        {false, true, "bob", ""},   // the lobby (or a game) is drawn instead
        {false, false, "bob", ""},
        {true, true, "", ""},       // no conversation is shown
    };
    for (const Case& c : cases)
        EXPECT_EQ(conversation_being_read(c.chat_on_screen, c.focused, c.shown), c.read)
            << c.chat_on_screen << c.focused << c.shown;

    std::vector<std::string> marked;
    auto mark = [&](const std::string& peer) { marked.push_back(peer); };
    mark_shown_conversation_read(true, true, mark);
    EXPECT_TRUE(marked.empty()) << "no conversation yet";
    show_conversation("bob");
    mark_shown_conversation_read(true, false, mark);
    mark_shown_conversation_read(true, true, mark);
    EXPECT_EQ(marked, std::vector<std::string>{"bob"});
}

// The toggle acts on the client library at once and is kept in config.json at once.
TEST_F(ChatLogicTest, TheReadReceiptsToggleActsAndIsKept) {
    TempWorkingDir dir;
    press_read_receipts(false);
    EXPECT_FALSE(settings.send_read_receipts);
    EXPECT_FALSE(read_receipts_enabled());
    EXPECT_NE(read_file("config.json").find("\"send_read_receipts\": false"), std::string::npos);
    press_read_receipts(true);
    EXPECT_TRUE(read_receipts_enabled());
    EXPECT_NE(read_file("config.json").find("\"send_read_receipts\": true"), std::string::npos);
}

// Draws a few chat frames headless and returns the vertices of the last one.
int ChatFrameVertices(HeadlessImGui& gui) {
    int vertices = 0;
    for (int frame = 0; frame < 3; ++frame) {
        gui.begin();
        DrawChatScreen();
        gui.end();
        vertices = ImGui::GetDrawData()->TotalVtxCount;
    }
    return vertices;
}

TEST_F(ChatLogicTest, MessageViewDrawsOnlyTheRowsInSight) {
    HeadlessImGui gui;
    EXPECT_GT(ChatFrameVertices(gui), 0);  // no conversation: the yellow notice

    show_conversation("bob");
    auto fill = [](int lines) {
        MutexLock lock(chat_mutex);
        sessions[0].messages.clear();
        for (int i = 0; i < lines; ++i)
            sessions[0].messages.push_back(i % 7 == 0 ? "[12:00:00] [bob]: two\nrows" : "[12:00:00] [bob]: one row");
    };
    fill(20);
    const int few = ChatFrameVertices(gui);
    fill(20000);
    const int many = ChatFrameVertices(gui);
    EXPECT_LT(many, few * 3) << "a long conversation must not draw every line";
    fill(3);  // shorter than before (a replaced conversation): the row index starts again
    EXPECT_GT(ChatFrameVertices(gui), 0);
}

}  // namespace
