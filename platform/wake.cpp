// platform/wake.cpp — the frame loop's wake-up listener (see wake.h).
#include "platform/wake.h"

#include <atomic>

namespace {
std::atomic<RedrawListener> g_redraw_listener{nullptr};
}  // namespace

void set_redraw_listener(RedrawListener listener) { g_redraw_listener.store(listener); }

void request_redraw() {
    RedrawListener listener = g_redraw_listener.load();
    if (listener) listener();
}
