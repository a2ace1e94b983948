// app/shell_state.cpp — storage for the shell's flags and timers (see shell.h).
#include "app/shell.h"

#include <cstdlib>

bool show_crt_boot = true;
bool show_sign_up = true;
bool show_login = false;
bool show_chatroom_screen = false;
std::atomic<bool> is_connected{false};
bool app_running = false;

bool effects_suspended = false;
float glitchBurstTimer = 0.0f;
const float glitchBurstDuration = 0.5f;
float glitchBurstInterval = 10.0f;
float glitchSoundCooldown = 0.0f;
float glitchSoundInterval = 30.0f;
bool glitchSoundPlayed = false;
ImFont* bigFont = nullptr;
int last_music_theme = -1;

char chat_input[CHAT_INPUT_SIZE] = {};

void init_glitch_intervals() {
    glitchSoundInterval = 30.0f + static_cast<float>(std::rand() % 15);
    glitchBurstInterval = 10.0f + static_cast<float>(std::rand() % 5);
}
