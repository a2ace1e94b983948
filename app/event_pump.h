// app/event_pump.h — orders one frame's window events so that no key press is lost.
//
// The GUI library of this build samples key state once per frame, so a key pressed and released
// within one frame (fast typists, scripted input) never reads as pressed. The pump lets each key change
// state at most once per frame and holds the rest of that key's events back to the next frames.
#pragma once
#include <SDL.h>

#include <string>
#include <vector>

#include "platform/wake.h"

struct EventPumpState {
    std::vector<SDL_Event> held_back;  // events kept for the next frame, in arrival order
};

struct FrameEvents {
    std::vector<SDL_Event> events;  // to hand to the platform back end this frame, in order
    bool quit = false;              // a quit event arrived
    bool minimised = false;         // the window was minimised this frame
    bool restored = false;          // the window was restored this frame
    bool exposed = false;           // the window must be painted again (uncovered, shown, resized, restored)
    bool any_key_or_click = false;  // a key-down or mouse-button-down arrived this frame
    bool any_event = false;         // anything arrived that may change what is shown
    std::vector<std::string> dropped_files;  // paths dropped onto the window this frame, in order
};

// Merges the held-back events with `arrived` (this frame's events, in order) and decides which run now.
// A dropped file's path moves into dropped_files (SDL's copy is freed, so each drop event is taken once).
FrameEvents order_frame_events(EventPumpState& state, const std::vector<SDL_Event>& arrived);

// Pushes the redraw event that wakes the frame loop, from any thread (nothing before SDL starts). main
// installs it as the redraw listener, so request_redraw() (platform/wake.h) from any layer lands here.
void push_redraw_event();

// The SDL event type push_redraw_event() pushes (registered on first use; 0 before SDL starts).
Uint32 redraw_event_type();
