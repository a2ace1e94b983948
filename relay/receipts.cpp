// relay/receipts.cpp — the read-receipt setting and the window's "read" signal (see receipts.h).
#include "relay/receipts.h"

#include <atomic>

namespace {
std::atomic<bool> read_receipts_on{true};
}

void set_read_receipts_enabled(bool enabled) { read_receipts_on = enabled; }
bool read_receipts_enabled() { return read_receipts_on; }
void mark_conversation_read(const std::string&) {}
