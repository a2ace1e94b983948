// app/shell.h — the application shell's flags and timers, shared by the frame loop, the screens and the
// presentation code. All of them are touched by the frame thread only, except `is_connected` (atomic),
// which the relay link writes (app/relay_link_logic.h).
#pragma once
#include <atomic>

#include "crt/styles.h"

struct ImFont;

constexpr float glitchBurstDuration = 0.5f;  // length of a glitch burst, in seconds

// The shell's state. Only the frame thread touches `data`; reset() gives the shell as at start-up
// (before init_glitch_intervals draws the intervals).
struct ShellState {
    struct Data {
        bool show_crt_boot = true;          // the boot sequence is showing
        bool show_sign_up = true;           // the sign-up screen is showing
        bool show_login = false;            // the log-in screen is showing
        bool show_chatroom_screen = false;  // the chat-room screen is showing over the lobby
        bool chat_open = false;             // a conversation is open: the chat screen shows instead of the lobby
        bool app_running = false;           // the frame loop runs while set; a quit event or the lobby's Exit clears it

        bool effects_suspended = false;     // set while the window is minimised: glitch timers and overlay pause
        // glitchBurstActive (a glitch burst is in progress) lives with the glitch text, in crt/styles.h.
        float glitchBurstTimer = 0.0f;      // seconds since the burst state last changed
        float glitchBurstInterval = 10.0f;  // pause before the next burst: 10 + rand() % 5, drawn at start
        float glitchSoundCooldown = 0.0f;   // seconds since the glitch sound last played
        float glitchSoundInterval = 30.0f;  // minimum gap between glitch sounds: 30 + rand() % 15, drawn at start
        bool glitchSoundPlayed = false;     // the glitch sound already played in the current burst
        ImFont* bigFont = nullptr;          // the 32-pixel font of the chat-room title; null until start-up loads it
        int last_music_theme = -1;          // the music theme last started by the frame loop; -1 for none yet
    };
    Data data;
    std::atomic<bool> is_connected{false};  // any thread; the relay link is up
    void reset();
};
extern ShellState shell_state;

// The names the code uses for the shell's parts.
extern bool& show_crt_boot;
extern bool& show_sign_up;
extern bool& show_login;
extern bool& show_chatroom_screen;
extern bool& chat_open;
extern std::atomic<bool>& is_connected;
extern bool& app_running;
extern bool& effects_suspended;
extern float& glitchBurstTimer;
extern float& glitchBurstInterval;
extern float& glitchSoundCooldown;
extern float& glitchSoundInterval;
extern bool& glitchSoundPlayed;
extern ImFont*& bigFont;
extern int& last_music_theme;

// Draws the two start-up random intervals in their fixed order (sound first, then burst).
void init_glitch_intervals();
