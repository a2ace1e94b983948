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

// Phase 13 (and 10): the screen the flags select, first match wins. The chat screen shows while a
// conversation is open (chat_open), whatever the relay link does; the lobby otherwise.
Screen select_screen();

// The flicker and the noise bar change at a fixed step rate of their own, whatever the frame rate: each
// step draws them anew (flicker 5 in 100, noise bar 2 in 100), and a frame is only presented when a step
// changed what they show. So a flash lasts one step, as it did at 60 frames a second.
constexpr int OVERLAY_STEPS_PER_SECOND = 60;

struct OverlayState {
    bool flicker = false;      // the whole display is tinted faintly green
    bool noise_bar = false;    // a bright bar crosses the display
    float noise_y = 0.0f;      // top of the bar
    float noise_height = 0.0f; // 2 to 5 pixels
    bool operator==(const OverlayState& o) const {
        return flicker == o.flicker && noise_bar == o.noise_bar && noise_y == o.noise_y &&
               noise_height == o.noise_height;
    }
    bool operator!=(const OverlayState& o) const { return !(*this == o); }
};

struct OverlayClock {
    double next_step = 0.0;  // loop clock time (seconds) of the next step
    OverlayState shown;      // what the last step drew
};

// When `now` has reached the clock's next step, takes one step (however many were missed: only the latest
// would have been seen) and schedules the next. Returns true when the step changed what the overlay shows.
bool step_overlay(OverlayClock& clock, double now, float height);

// Seconds from `now` to the clock's next step (0 when it is due).
double seconds_to_next_overlay_step(const OverlayClock& clock, double now);

// Phase 14, in two layers. The static one, the scan lines, while effects are on (and not suspended): it is
// painted with the GUI. The moving one on top: the stepped flicker and noise bar under the same condition,
// and the burst tint whenever a burst is active. Every layer is pure green, so painting the scan lines
// before the flicker and noise bar (not after) gives the same pixels. Both cover a W x H display.
void DrawCRTStaticOverlay(ImDrawList* draw_list, float width, float height);
void DrawCRTMovingOverlay(ImDrawList* draw_list, const OverlayState& overlay, float width, float height);

// Colour of the overlay's layers, in the GUI's packed form (alpha in the top byte, then blue, green, red).
constexpr unsigned int OVERLAY_FLICKER_COLOUR = 0x0F00FF00;
constexpr unsigned int OVERLAY_NOISE_COLOUR = 0x6400FF00;
constexpr unsigned int OVERLAY_SCANLINE_COLOUR = 0x0F00FF00;
constexpr unsigned int OVERLAY_BURST_COLOUR = 0x1E00FF00;

// Frame pacing. The loop draws at most `MAX_FRAMES_PER_SECOND`. A frame costs a full software render of the
// window, so the loop presents only frames in which something visible changed; while nothing moves by
// itself it waits for an event, or IDLE_WAKE_MS at most, so clocks and count-downs on screen still advance.
constexpr int MAX_FRAMES_PER_SECOND = 60;
constexpr int IDLE_WAKE_MS = 250;
constexpr double NO_SCHEDULED_CHANGE = 1e9;  // seconds: nothing on screen is due to change by itself

// Things on screen that change by themselves at their own rate, each as "seconds until it changes next".
// The text cursor of the field being typed in is shown while `cursor_anim` (the GUI's blink clock, which
// typing sets back to just below 0) is at most 0, or in the first 0.8 s of every 1.2 s.
double seconds_to_cursor_blink(float cursor_anim);
// The busy marker of a web request turns BUSY_SPINNER_STEPS_PER_SECOND times a second (busy_spinner).
constexpr int BUSY_SPINNER_STEPS_PER_SECOND = 8;
double seconds_to_spinner_turn(double now);

struct PacingInputs {
    bool effects_on = false;        // effects enabled and not suspended: the flicker and noise bar step
    bool burst_active = false;      // a glitch burst tints the screen and shakes text every frame
    bool game_active = false;       // a mini-game owns the frame
    bool boot_showing = false;      // the boot sequence shows: no overlay; it says itself when it changes next
    bool recent_input = false;      // input arrived within the last few frames (widgets settle)
    bool minimised = false;         // nothing is drawn at all
};

enum class Pace {
    Continuous,    // something moves every frame: draw every frame, at most MAX_FRAMES_PER_SECOND
    OverlaySteps,  // only the flicker and noise bar move: wake at each of their steps, draw when they change
    Idle,          // nothing moves by itself: wait for an event, or IDLE_WAKE_MS at most
};

Pace choose_pace(const PacingInputs& in);

// Milliseconds the loop may wait for an event before its next iteration: none while something moves, up
// to the next overlay step while the overlay steps, never past IDLE_WAKE_MS since the last present, and
// never past the next scheduled change (`seconds_to_scheduled_change`: a cursor blink, a busy marker's turn,
// the boot's next line or bar step).
int wait_budget_ms(Pace pace, double seconds_to_next_overlay_step, double seconds_since_present,
                   double seconds_to_scheduled_change = NO_SCHEDULED_CHANGE);

struct PresentInputs {
    Pace pace = Pace::Idle;
    Pace previous_pace = Pace::Idle; // the pace of the iteration before: the frame after movement stops
                                     // (a burst's end, a game's) is drawn, or its last look would linger
    bool minimised = false;
    bool events_arrived = false;     // an event that may change what is shown (input, a worker's wake-up)
    bool overlay_changed = false;    // an overlay step changed the flicker or noise bar
    bool scheduled_change_due = false; // a cursor blink, a busy marker's turn or a boot step is due
    double seconds_since_present = 0.0;
};

// Whether this iteration draws and presents a frame; when not, nothing on screen would differ.
bool frame_needs_presenting(const PresentInputs& in);
