// app/transfer_panel.h — the chat screen's file-transfer panel, drawn in three places of the chat window.
#pragma once

void DrawTransferProgress();        // progress line and bar, under the message view
bool TransferProgressShown();       // whether DrawTransferProgress draws anything this frame
void DrawIncomingFileOfferPopup();  // the modal "Incoming File Offer" dialog
void DrawSendFileButton();          // "Send File" and its file picker, after "Send" and "Disconnect"
