// app/export_logic.cpp — the "Export conversation" dialog's logic (see export_logic.h).
#include "app/export_logic.h"

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/log_prompt.h"
#include "storage/log_unlock.h"
#include "store/sessions.h"
#include "store/texts.h"

ExportDialog export_dialog;

// The password is zeroed first, then every field is reset, the folder included. The next
// open_export_dialog therefore falls back to the working folder.
void ExportDialog::reset() {
    sodium_memzero(data.password, sizeof data.password);
    data = Data{};
}

void open_export_dialog(const std::string& peer) {
    ExportDialog::Data& d = export_dialog.data;
    d.open = true;
    d.open_requested = true;
    d.peer = peer;
    d.message.clear();
    d.message_ok = false;
    sodium_memzero(d.password, sizeof d.password);
    // A folder from an earlier export is kept. If current_path fails, it yields an empty path and
    // the field stays empty.
    if (d.folder[0] == '\0') {
        std::error_code ec;
        std::snprintf(d.folder, sizeof d.folder, "%s", std::filesystem::current_path(ec).c_str());
    }
}

ExportOutcome press_export_conversation() {
    ExportDialog::Data& d = export_dialog.data;
    ExportOutcome outcome;
    // Always wiped, also when the export goes no further.
    const LogUnlockOutcome unlock = unlock_chat_logs(d.password, sizeof d.password);
    if (!unlock.unlocked) {
        outcome.message = unlock.message;
    } else {
        // 1 means HTML; any other value exports plain text.
        outcome = export_conversation(d.peer, d.folder, d.format == 1 ? ExportFormat::Html : ExportFormat::PlainText);
        // Only a written file adds a "[SYSTEM]: " line; a failure shows only in the dialog's
        // message.
        if (outcome.ok) append_message(texts::store::system_line(outcome.message));
    }
    d.message = outcome.message;
    d.message_ok = outcome.ok;
    return outcome;
}

void close_export_dialog() {
    ExportDialog::Data& d = export_dialog.data;
    sodium_memzero(d.password, sizeof d.password);
    d.open = false;
}
