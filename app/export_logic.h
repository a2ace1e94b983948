// app/export_logic.h — the "Export conversation" dialog's logic without a window: which conversation, the
// folder and format chosen, and the press of "Export", which takes the log password first (the same unlock
// as the lobby's prompt) and then writes the conversation from its chat log (storage/conversation_export.h).
//
// Main thread only.
#pragma once
#include <cstddef>
#include <string>

#include "storage/conversation_export.h"

constexpr std::size_t EXPORT_FOLDER_FIELD_SIZE = 1024;
constexpr std::size_t EXPORT_PASSWORD_FIELD_SIZE = 128;

struct ExportDialog {
    struct Data {
        bool open = false;             // the dialog shows
        bool open_requested = false;   // it was just opened: it takes the focus in its next frame
        std::string peer;              // the conversation to export
        char folder[EXPORT_FOLDER_FIELD_SIZE] = {};
        int format = 0;                // 0 plain text, 1 HTML
        char password[EXPORT_PASSWORD_FIELD_SIZE] = {};  // wiped after every press
        std::string message;           // the last press's outcome
        bool message_ok = false;
    };
    Data data;
    void reset();  // wipes the password field too
};
extern ExportDialog export_dialog;

// "Export conversation" in a conversation's menu: the dialog opens for peer, starting in the folder chosen
// last (the working folder at first).
void open_export_dialog(const std::string& peer);
// "Export": checks the log password typed (it unlocks the logs when they are locked, and must fit the logs'
// key when they are open), wipes it, then exports the conversation to the folder in the chosen format. The
// outcome goes to the dialog's message line and, when a file was written, to a "[SYSTEM]: " line.
ExportOutcome press_export_conversation();
// "Close" (or the window's close box): the dialog goes and anything typed into the password field is wiped.
void close_export_dialog();
