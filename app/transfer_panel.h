// app/transfer_panel.h — the chat screen's file-transfer panel, drawn in three places of the chat window.
#pragma once

void DrawTransferProgress();        // progress line and bar, under the message view
void DrawIncomingFileOfferPopup();  // the modal "Incoming File Offer" dialog
void DrawSendFileButton();          // "Send File" and its file picker, after "Send" and "Disconnect"
