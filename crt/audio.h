// crt/audio.h — sound effects on SDL_mixer channels and the one music stream (CRT hum or a theme track).
// Assets come from the working directory: the effect WAVs and music/theme_1..4.wav. A missing file
// silences only its own sound. Loading, music changes and cleanup run on the main thread.
#pragma once
#include <SDL_mixer.h>

enum class MusicTheme : int { None = 0, Default = 1, Retro = 2, Chiptune = 3, VHS = 4 };

// Effect chunks, null when the file did not load. Set by init_audio, cleared by cleanup_audio.
extern Mix_Chunk* click_sound;       // "click.wav": typing click
extern Mix_Chunk* beep1;             // "Beep_1.wav": boot lines, PlayBeep
extern Mix_Chunk* beep2;             // "Beep_2.wav": PlayMessageBeep
extern Mix_Chunk* beep3;             // "Beep_3.wav": loaded and checked, never played
extern Mix_Chunk* glitch_sound;      // "soundeffect1.wav": glitch bursts
extern Mix_Chunk* eat_sound;         // "chomp.wav": Snake
extern Mix_Chunk* paddle_hit_sound;  // "pong_paddle.wav": Pong
extern Mix_Chunk* score_sound;       // "pong_score.wav": Pong

// Music, null when the file did not load.
extern Mix_Music* crtHum;         // "crt_hum.wav": looped while effects are on and no theme plays
extern Mix_Music* theme_default;  // "music/theme_1.wav"
extern Mix_Music* theme_retro;    // "music/theme_2.wav"
extern Mix_Music* theme_chip;     // "music/theme_3.wav"
extern Mix_Music* theme_vhs;      // "music/theme_4.wav"
extern Mix_Music* current_theme_track;  // main thread; the theme track last started, null for none
extern bool crtHumPlaying;              // main thread; the hum was started and not stopped

// Opens the device (44100 Hz, S16LE, stereo, 2048 samples, 16 channels) and loads every asset.
// False only when the device cannot be opened; missing files only print warnings.
bool init_audio();
// Plays Beep_1 once on a free channel.
void PlayBeep();
// Any thread. Plays Beep_2 once when message_beep_enabled is on and the sound loaded.
void PlayMessageBeep();
// Stops the music and starts the theme's track looping (None: the hum). Unknown values play nothing.
void PlayMusicTheme(MusicTheme theme);
// Frees every sound and closes the device.
void cleanup_audio();
