// app/shell.h — the application shell's flags and timers, shared by the frame loop, the screens and the
// presentation code. All of them are touched by the main thread only, except `is_connected` (atomic),
// which the connect thread's callback and the chat screen's Disconnect write.
#pragma once
#include <atomic>

#include "crt/styles.h"

struct ImFont;

extern bool show_crt_boot;         // the boot sequence is showing (starts true)
extern bool show_sign_up;          // the sign-up screen is showing (starts true)
extern bool show_login;            // the log-in screen is showing
extern bool show_chatroom_screen;  // the chat-room screen is showing over the lobby
extern std::atomic<bool> is_connected;  // a relay session is up
extern bool app_running;           // the frame loop runs while set; a quit event or the lobby's Exit clears it

extern bool effects_suspended;     // set while the window is minimised: glitch timers and overlay pause
// glitchBurstActive (a glitch burst is in progress) lives with the glitch text, in crt/styles.h.
extern float glitchBurstTimer;     // seconds since the burst state last changed
extern const float glitchBurstDuration;  // length of a burst, 0.5 s
extern float glitchBurstInterval;  // pause before the next burst: 10 + rand() % 5, drawn at start
extern float glitchSoundCooldown;  // seconds since the glitch sound last played
extern float glitchSoundInterval;  // minimum gap between glitch sounds: 30 + rand() % 15, drawn at start
extern bool glitchSoundPlayed;     // the glitch sound already played in the current burst
extern ImFont* bigFont;            // the 32-pixel font of the chat-room title; null until start-up loads it
extern int last_music_theme;       // the music theme last started by the frame loop; -1 for none yet

// The chat screen's input buffer: 2049 bytes, zero-filled when the loop starts.
constexpr int CHAT_INPUT_SIZE = 2049;
extern char chat_input[CHAT_INPUT_SIZE];

// Draws the two start-up random intervals in their fixed order (sound first, then burst).
void init_glitch_intervals();
