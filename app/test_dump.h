// app/test_dump.h — what the end-to-end tests read from a running client built for tests: where the
// buttons and fields of the current frame are, and what the conversations and the chat room hold.
//
// Only builds with BRINDLE_TEST_HOOKS write anything (files in the working folder, chat lines included,
// in the clear: never enable it in a build for real use); elsewhere every call is empty and costs
// nothing. Main thread only.
#pragma once

// Starts the record of one screen frame: `screen` names the screen ("signup", "login", "lobby", "chat").
void TestHookBeginFrame(const char* screen);
// Records the last drawn item under `name`; fields are clicked near their left edge, buttons in the middle.
void TestHookItem(const char* name, bool is_field = false);
// Records where the current window lies ("window NAME x y w h") and the display's size once per frame.
void TestHookWindow(const char* name);
// Records the last drawn item's whole rectangle ("rect NAME x0 y0 x1 y1"): for texts that must fit.
void TestHookRect(const char* name);
// Records a free line of text (e.g. a contact and its presence) for the current frame.
void TestHookNote(const char* text);
// Ends the frame record: rewrites test_widgets.txt when it changed, and test_conversations.txt when a
// conversation or the chat room changed.
void TestHookEndFrame();
