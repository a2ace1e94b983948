// relay/receipts.cpp — the read-receipt setting (see receipts.h); the window's "read" signal is in
// relay/offline.cpp, beside the received ids it names.
#include "relay/receipts.h"

#include <atomic>

namespace {
std::atomic<bool> read_receipts_on{true};
}

void set_read_receipts_enabled(bool enabled) { read_receipts_on = enabled; }
bool read_receipts_enabled() { return read_receipts_on; }
