// app/shell_state.cpp — storage for the shell's flags and timers (see shell.h).
#include "app/shell.h"

#include <cstdlib>

// The single shell instance. Each reference below binds to one of its members, and reset() assigns
// in place, so every alias stays valid for the program's whole run.
ShellState shell_state;

bool& show_crt_boot = shell_state.data.show_crt_boot;
bool& show_sign_up = shell_state.data.show_sign_up;
bool& show_login = shell_state.data.show_login;
bool& show_chatroom_screen = shell_state.data.show_chatroom_screen;
bool& chat_open = shell_state.data.chat_open;
std::atomic<bool>& is_connected = shell_state.is_connected;
bool& app_running = shell_state.data.app_running;
bool& effects_suspended = shell_state.data.effects_suspended;
float& glitchBurstTimer = shell_state.data.glitchBurstTimer;
float& glitchBurstInterval = shell_state.data.glitchBurstInterval;
float& glitchSoundCooldown = shell_state.data.glitchSoundCooldown;
float& glitchSoundInterval = shell_state.data.glitchSoundInterval;
bool& glitchSoundPlayed = shell_state.data.glitchSoundPlayed;
ImFont*& bigFont = shell_state.data.bigFont;
int& last_music_theme = shell_state.data.last_music_theme;

// Assigns a fresh Data into the same storage, so the aliases stay bound. is_connected sits outside
// Data and is cleared on its own with an atomic store, because other threads may read it.
void ShellState::reset() {
    data = Data{};
    is_connected.store(false);
}

// The two rand() calls run in a fixed order, so a given seed always gives the same pair. rand() %
// 15 is 0..14, which puts the sound gap in 30..44; rand() % 5 puts the burst pause in 10..14.
void init_glitch_intervals() {
    glitchSoundInterval = 30.0f + static_cast<float>(std::rand() % 15);
    glitchBurstInterval = 10.0f + static_cast<float>(std::rand() % 5);
}
