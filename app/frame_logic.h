// app/frame_logic.h — the frame loop's decisions as plain functions: glitch timers, glitch sound,
// which screen shows, the CRT overlay, and how fast the loop needs to run.
#pragma once

struct ImDrawList;

// Phase 1: advances the burst timer by dt while effects are on and the window is not minimised, and
// starts or ends bursts. Reads effects_enabled and effects_suspended.
void advance_glitch_burst(float dt);

// Phase 3: adds dt to the glitch sound cooldown and returns true when the glitch sound should play now
// (then marks it played, resets the cooldown and draws the next interval). `on_screens` is true when
// none of the boot, sign-up and log-in screens shows and a relay session is up.
bool glitch_sound_due(float dt, bool on_screens);

enum class Screen { Boot, SignUp, Login, Lobby, Chat };

// Phase 13 (and 10): the screen the flags select, first match wins.
Screen select_screen();

// Phase 14: flicker, noise bar and scan lines while effects are on (and not suspended); the burst tint
// whenever a burst is active. Draws on `draw_list`, which covers a W x H display.
void DrawCRTScreenOverlay(ImDrawList* draw_list, float width, float height);

// Colour of the overlay's layers, in the GUI's packed form (alpha in the top byte, then blue, green, red).
constexpr unsigned int OVERLAY_FLICKER_COLOUR = 0x0F00FF00;
constexpr unsigned int OVERLAY_NOISE_COLOUR = 0x6400FF00;
constexpr unsigned int OVERLAY_SCANLINE_COLOUR = 0x0F00FF00;
constexpr unsigned int OVERLAY_BURST_COLOUR = 0x1E00FF00;

// Frame pacing. The loop draws at most `MAX_FRAMES_PER_SECOND`; when nothing on screen moves by itself it
// waits for an event (or IDLE_WAKE_MS at most, so clocks on screen still advance).
constexpr int MAX_FRAMES_PER_SECOND = 60;
constexpr int IDLE_WAKE_MS = 250;

struct PacingInputs {
    bool effects_on = false;        // effects enabled and not suspended: flicker and scan lines animate
    bool burst_active = false;      // a glitch burst tints the screen
    bool game_active = false;       // a mini-game owns the frame
    bool boot_showing = false;      // the boot sequence types its lines
    bool notification_showing = false;  // the notification overlay counts down
    bool peer_typing = false;       // a typing indicator counts down
    bool recent_input = false;      // input arrived within the last few frames (widgets settle, cursors blink)
    bool request_waiting = false;   // a web request is in flight: its busy line turns
    bool minimised = false;         // nothing is drawn at all
};

// True when the loop must draw continuously (capped at MAX_FRAMES_PER_SECOND); false when it may wait
// for events.
bool frame_needs_animation(const PacingInputs& in);
