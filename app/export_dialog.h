// app/export_dialog.h — the "Export conversation" pop-up of the chat screen; the work is in export_logic.
#pragma once

void DrawExportDialog();
