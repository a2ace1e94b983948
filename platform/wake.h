// platform/wake.h — waking the frame loop from any thread, without knowing what the frame loop is.
//
// Worker threads (the relay's receive thread, web tasks, log searches) call request_redraw() after changing
// what is shown. The program's start-up installs the listener that actually wakes its loop (an SDL event);
// until then, and in tests that run no loop, a request does nothing.
#pragma once

using RedrawListener = void (*)();

// Installs the function request_redraw() calls (nullptr: requests do nothing). Safe from any thread.
void set_redraw_listener(RedrawListener listener);

// Wakes the frame loop: calls the installed listener, if any.
void request_redraw();
