// tests/unit/transfer_panel_test.cpp — the chat screen's transfer panel: its progress line, the offer
// dialog's text and answers, sending a picked file, and the dialog opening once per offer in a headless GUI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/transfer_panel.h"
#include "headless_imgui.h"
#include "relay_test_support.h"
#include "transfer/panel_actions.h"
#include "transfer/receiving.h"
#include "transfer/texts.h"

namespace {

using relay_test::captured;

// start_clean_client clears the client's state and the registry is emptied. Each test therefore
// builds its own records, sessions and offers.
class TransferPanel : public ::testing::Test {
protected:
    void SetUp() override {
        relay_test::start_clean_client();
        transfer_registry.reset();
    }
    void TearDown() override {
        // Cleared because some tests install an observer that writes shared state, and it must not
        // fire in later tests.
        relay_notice_observer = nullptr;
        transfer_registry.reset();
    }
    // Writes only the directions given; std::nullopt leaves an existing record in place. This lets
    // a later call add an upload beside a download set earlier.
    static void set_records(const std::string& peer, std::optional<TransferStatus> up, std::optional<TransferStatus> down) {
        MutexLock lock(transfer_mutex);
        if (up) outgoing_transfers[peer] = *up;
        if (down) incoming_transfers[peer] = *down;
    }
    // Appends a session, makes it the active one and sets active_chat_peer to match. Tests that
    // need the two to differ change active_chat_peer afterwards.
    static void show_conversation(const std::string& peer) {
        MutexLock lock(chat_mutex);
        ChatSession session;
        session.peer = peer;
        sessions.push_back(session);
        active_session = static_cast<int>(sessions.size()) - 1;
        active_chat_peer = peer;
    }
};

// The download's fraction reads its fourth field: 1000 of 4000 gives 0.25. The upload's fraction
// reads its third: 100 of 100 gives at least 1.
TEST_F(TransferPanel, ProgressLinePrefersTheUploadAndHidesUnknownSizes) {
    // An empty peer and a peer with no record both give no line.
    EXPECT_FALSE(transfer_progress_line(""));
    EXPECT_FALSE(transfer_progress_line("alice"));
    set_records("alice", std::nullopt, TransferStatus{"in.bin", 4000, 0, 1000});
    std::optional<TransferProgressLine> line = transfer_progress_line("alice");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, texts::transfer::receiving_progress("in.bin"));
    EXPECT_FLOAT_EQ(line->fraction, 0.25f);

    // alice now has both an upload and the earlier download. The line follows the upload.
    set_records("alice", TransferStatus{"out.bin", 100, 100, 0}, std::nullopt);
    line = transfer_progress_line("alice");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, texts::transfer::sending_progress("out.bin"));
    EXPECT_GE(line->fraction, 1.0f);  // drawn as "Complete" until the record goes

    // bob's download of 5 of 10 would show 0.5. Even so, the upload with total 0 hides the line
    // instead of falling back to the download.
    set_records("bob", TransferStatus{"x", 0, 0, 0}, TransferStatus{"y", 10, 0, 5});
    EXPECT_FALSE(transfer_progress_line("bob"));  // the upload of unknown size hides the line altogether
}

TEST_F(TransferPanel, ACompletedTransferShowsFullForAMoment) {
    // The last argument true marks the finished transfer as outgoing, which is why it is shown
    // with the sending text.
    record_finished_transfer("carol", TransferStatus{"done.bin", 50, 50, 0}, true);
    auto now = std::chrono::steady_clock::now();
    std::optional<TransferProgressLine> line = transfer_progress_line("carol", now);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, texts::transfer::sending_progress("done.bin"));
    EXPECT_FLOAT_EQ(line->fraction, 1.0f);
    // At exactly now plus FINISHED_TRANSFER_SHOWN the line is gone, so the display window excludes
    // its end point.
    EXPECT_FALSE(transfer_progress_line("carol", now + FINISHED_TRANSFER_SHOWN));
    set_records("carol", std::nullopt, TransferStatus{"next.bin", 100, 0, 10});
    // A live record beats a finished one for the same peer.
    EXPECT_EQ(transfer_progress_line("carol", now)->text, texts::transfer::receiving_progress("next.bin"));  // a live one comes first
    // Besides live records, the reset also clears the finished record.
    reset_file_transfer_state();
    EXPECT_FALSE(transfer_progress_line("carol", now));
}

TEST_F(TransferPanel, OfferDialogText) {
    // 2048 bytes is formatted as "2.00", so the size is divided by 1024 and shown with two
    // decimals. A size of 0 gives "0.00", and an empty type passes through as empty.
    EXPECT_EQ(offer_dialog_text("alice", PendingOffer{"a.png", 2048, "image/png", true}),
              texts::transfer::offer_dialog("alice", "a.png", "2.00", "image/png"));
    EXPECT_EQ(offer_dialog_text("alice", PendingOffer{"empty", 0, "", true}),
              texts::transfer::offer_dialog("alice", "empty", "0.00", ""));
}

TEST_F(TransferPanel, EachOfferIsAnnouncedOnceAndALaterOneReplacesIt) {
    handle_file_offer("FILE_OFFER:a.txt|10|text/plain", "alice");
    // Taking the offer consumes its announcement: the second take for alice gives nothing, and bob
    // never had one.
    ASSERT_TRUE(take_offer_to_announce("alice"));
    EXPECT_FALSE(take_offer_to_announce("alice"));
    EXPECT_FALSE(take_offer_to_announce("bob"));
    // A new offer from the same peer arms the announcement again, and the take returns the newer
    // file.
    handle_file_offer("FILE_OFFER:b.txt|20|text/plain", "alice");
    std::optional<PendingOffer> later = take_offer_to_announce("alice");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->file_name, "b.txt");
    reset_file_transfer_state();  // a connection ending leaves unanswered offers alone
    EXPECT_TRUE(pending_offer_for("alice"));
}

TEST_F(TransferPanel, AcceptAndDeclineAnswerTheShownPeersOffer) {
    handle_file_offer("FILE_OFFER:a.txt|10|text/plain", "alice");
    handle_file_offer("FILE_OFFER:a.txt|10|text/plain", "bob");
    // Accepting names only the peer; it acts on that peer's pending offer. bob's offer of the same
    // file name is a separate entry.
    accept_file_offer("alice");
    EXPECT_FALSE(pending_offer_for("alice"));
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_TRUE(accepted_files[make_file_key("alice", "a.txt")]);
        EXPECT_FALSE(accepted_files[make_file_key("bob", "a.txt")]);  // the same name from bob stays unaccepted
        // The announced size is stored as the string "10" under the peer-and-name key.
        EXPECT_EQ(pending_file_offers[make_file_key("alice", "a.txt")], "10");  // the size outlives the offer
    }

    decline_file_offer("bob");
    EXPECT_FALSE(pending_offer_for("bob"));
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_FALSE(accepted_files[make_file_key("bob", "a.txt")]);
    }
    accept_file_offer("carol");  // nothing offered: nothing happens
    {
        MutexLock lock(pending_file_mutex);
        // Uses count rather than operator[], so the check itself does not insert the entry it
        // looks for.
        EXPECT_TRUE(accepted_files.count(make_file_key("carol", "")) == 0);
    }
}

TEST_F(TransferPanel, SendingAPickedFileAddressesTheShownConversation) {
    // With no conversation shown, NO_ACTIVE_CHAT is reported for a path that does not exist, and
    // nothing is prepared.
    send_picked_file("/nonexistent");
    EXPECT_TRUE(captured().has(texts::transfer::NO_ACTIVE_CHAT));
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_TRUE(prepared_file_data.empty());
    }

    // mkdtemp replaces the Xs in place, so tmpl must be a writable array and not a string literal.
    char tmpl[] = "/tmp/brindle-panel-XXXXXX";
    std::string folder = mkdtemp(tmpl);
    std::ofstream(folder + "/a.txt") << "hello";
    show_conversation("bob");
    {
        MutexLock lock(chat_mutex);
        active_chat_peer = "carol";  // a key exchange pointed it elsewhere
    }
    // The prepared data is keyed by bob, the shown session's peer, not by carol in
    // active_chat_peer.
    send_picked_file(folder + "/a.txt");
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_EQ(prepared_file_data.count(make_file_key("bob", "a.txt")), 1u);
    }
    EXPECT_TRUE(has_outgoing_transfer_for("bob"));
    {
        MutexLock lock(chat_mutex);
        EXPECT_EQ(active_chat_peer, "carol");  // restored
    }
    std::filesystem::remove_all(folder);
}

// Sending never writes the shown peer, so what another thread writes there while a file is being offered
// stays. The observer of the offer's notice stands in for the receive thread, writing at that moment.
TEST_F(TransferPanel, SendingAPickedFileKeepsAPeerWrittenMeanwhile) {
    show_conversation("bob");
    {
        MutexLock lock(chat_mutex);
        active_chat_peer = "carol";
    }
    // Installed so the write happens while send_picked_file is running, at the moment it emits its
    // notice.
    relay_notice_observer = [](const std::string& line) {
        captured().add(line);
        MutexLock lock(chat_mutex);
        active_chat_peer = "dave";
    };
    send_picked_file("/nonexistent/a.txt");  // its "Failed to open file" notice is the moment of the write
    relay_notice_observer = nullptr;
    EXPECT_TRUE(captured().has(texts::transfer::cannot_open("/nonexistent/a.txt")));
    MutexLock lock(chat_mutex);
    EXPECT_EQ(active_chat_peer, "dave");
}

TEST_F(TransferPanel, TheDialogOpensOnceForTheShownPeerAndClosesWhenTheOfferGoes) {
    // Gives the draw functions a context to run in without a window.
    HeadlessImGui gui;
    // Draws the three panel widgets inside one "Chat" window. It returns whether the offer popup
    // is open after that frame.
    auto frame = [&] {
        gui.begin();
        ImGui::Begin("Chat");
        DrawTransferProgress();
        DrawIncomingFileOfferPopup();
        DrawSendFileButton();
        bool open = ImGui::IsPopupOpen("Incoming File Offer");
        ImGui::End();
        gui.end();
        return open;
    };
    show_conversation("alice");
    handle_file_offer("FILE_OFFER:b.bin|10|x", "bob");  // not the shown peer: it waits
    EXPECT_FALSE(frame());
    // bob's show_popup flag stays set, so his dialog can still open once his conversation is
    // shown.
    EXPECT_TRUE(pending_offer_for("bob")->show_popup);

    handle_file_offer("FILE_OFFER:a.bin|10|x", "alice");
    // The first frame opens the popup and clears the flag. The next frame keeps it open without
    // the flag.
    EXPECT_TRUE(frame());
    EXPECT_FALSE(pending_offer_for("alice")->show_popup);
    EXPECT_TRUE(frame());
    {
        MutexLock lock(pending_file_mutex);
        pending_offers.erase("alice");  // answered elsewhere
    }
    // The result of the first frame after the erase is not checked. Only by the second frame must
    // the popup be closed.
    frame();
    EXPECT_FALSE(frame());
}

}  // namespace
