// app/boot_screen.h — the CRT boot sequence that types ten terminal lines, and the notification overlay.
#pragma once
#include <string>

constexpr int BOOT_LINE_COUNT = 10;

// The boot sequence's clocks. Only the frame thread touches them; reset() starts the sequence afresh.
struct BootScreen {
    struct Data {
        float boot_timer = 0.0f;       // seconds the boot screen has shown
        float boot_wait_timer = 0.0f;  // seconds spent waiting after all lines show
        int last_line_count = 0;       // lines already announced with a beep
    };
    Data data;
    void reset();
};
extern BootScreen boot_screen;

extern float& boot_timer;
extern float& boot_wait_timer;
extern int& last_line_count;

// What one boot frame shows, decided without a window.
struct BootFrame {
    int visible = 0;          // lines to draw, 0..10
    bool beep = false;        // play one beep this frame
    bool all_shown = false;   // the prompt and the "Waiting..." bar show
    std::string prompt;       // "Press any key to continue" + "_" or " " (blinking cursor)
    float bar = 0.0f;         // the triangle-wave value of the waiting bar
    bool finished = false;    // the boot ends after this frame
    bool sleep = false;       // all lines show and no input came
    float next_change = 0.0f; // seconds until what the boot shows changes by itself (a line, the cursor, the bar)
};

// The waiting bar is redrawn this many times a second; the lines and the cursor change every half second.
constexpr int BOOT_BAR_STEPS_PER_SECOND = 6;

// Advances the boot timers by dt and decides the frame; `key_or_click` tells whether a key-down or
// mouse-button-down arrived this frame. Updates boot_timer, boot_wait_timer and last_line_count.
BootFrame advance_boot(float dt, bool key_or_click);

// Draws the boot screen for this frame and clears show_crt_boot when it ends. Returns the frame's
// next_change: the frame loop may wait that long (or for an event) before drawing the boot again.
float DrawBootScreen(float dt, bool key_or_click);

// Shows the latest system line over every screen and every window (not the boot screen or a game), for
// at least notification_reading_seconds of its text. Its frame is NOTIFICATION_BORDER_COLOUR.
void DrawNotificationOverlay(float dt, float display_width);
float notification_reading_seconds(const std::string& text);

constexpr float NOTIFICATION_WIDTH = 320.0f;
constexpr float NOTIFICATION_PADDING = 10.0f;
constexpr unsigned int NOTIFICATION_BORDER_COLOUR = 0xFF00C8FF;  // packed ABGR: orange-yellow (255, 200, 0)
