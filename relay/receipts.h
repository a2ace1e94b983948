// relay/receipts.h — what the window tells the client library about reading, and the user's choice on read
// receipts. Delivered receipts are always sent; read receipts only while the setting is on, and with it off
// no read mark is shown either.
#pragma once
#include <string>

// The "Send read receipts" setting (config.json `send_read_receipts`, on by default); set at start and on change.
void set_read_receipts_enabled(bool enabled);
bool read_receipts_enabled();

// The conversation with peer is on screen: everything received in it so far counts as read.
void mark_conversation_read(const std::string& peer);
