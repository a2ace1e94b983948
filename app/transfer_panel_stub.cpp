// app/transfer_panel_stub.cpp — nothing to draw until file transfer is built.
#include "app/transfer_panel.h"

void DrawTransferProgress() {}
void DrawIncomingFileOfferPopup() {}
void DrawSendFileButton() {}
