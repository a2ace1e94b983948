// crt/audio.h — sound effects on SDL_mixer channels and the one music stream (CRT hum or a theme track).
// Assets come from the working directory: the effect WAVs and music/theme_1..4.wav. A missing file
// silences only its own sound. Loading, music changes and cleanup run on the main thread.
#pragma once
#include <SDL_mixer.h>

#include "platform/thread_safety.h"

enum class MusicTheme : int { None = 0, Default = 1, Retro = 2, Chiptune = 3, VHS = 4 };

// Everything the mixer holds for the client: the loaded sounds, what the music stream plays, whether the
// device is open. The main thread loads, plays and frees it all. The one exception is the message beep,
// which the relay's receive thread plays: its chunk lives apart, under `mutex`, which loading and freeing
// hold while they set or free it. reset() frees every sound and closes an open device (cleanup_audio):
// the state at start-up.
struct AudioState {
    struct Data {  // main thread only; every handle null when its file did not load
        Mix_Chunk* click_sound = nullptr;       // "click.wav": typing click
        Mix_Chunk* beep1 = nullptr;             // "Beep_1.wav": boot lines, PlayBeep
        Mix_Chunk* beep3 = nullptr;             // "Beep_3.wav": loaded and checked, never played
        Mix_Chunk* glitch_sound = nullptr;      // "soundeffect1.wav": glitch bursts
        Mix_Chunk* eat_sound = nullptr;         // "chomp.wav": Snake
        Mix_Chunk* paddle_hit_sound = nullptr;  // "pong_paddle.wav": Pong
        Mix_Chunk* score_sound = nullptr;       // "pong_score.wav": Pong
        Mix_Music* crtHum = nullptr;            // "crt_hum.wav": looped while effects are on and no theme plays
        Mix_Music* theme_default = nullptr;     // "music/theme_1.wav"
        Mix_Music* theme_retro = nullptr;       // "music/theme_2.wav"
        Mix_Music* theme_chip = nullptr;        // "music/theme_3.wav"
        Mix_Music* theme_vhs = nullptr;         // "music/theme_4.wav"
        Mix_Music* current_theme_track = nullptr;  // the theme track last started, null for none
        bool crtHumPlaying = false;             // the hum was started and not stopped
        // The mixer crashes when asked to halt channels after it was closed, so freeing only touches an
        // open device; this makes cleanup_audio safe to call twice or after a failed start.
        bool device_open = false;
    };
    Mutex mutex;
    Mix_Chunk* message_beep GUARDED_BY(mutex) = nullptr;  // "Beep_2.wav": PlayMessageBeep
    Data data;
    void reset() EXCLUDES(mutex);
};
extern AudioState audio_state;

// The names the code uses for the sounds.
extern Mix_Chunk*& click_sound;
extern Mix_Chunk*& beep1;
extern Mix_Chunk*& beep2 GUARDED_BY(audio_state.mutex);
extern Mix_Chunk*& beep3;
extern Mix_Chunk*& glitch_sound;
extern Mix_Chunk*& eat_sound;
extern Mix_Chunk*& paddle_hit_sound;
extern Mix_Chunk*& score_sound;
extern Mix_Music*& crtHum;
extern Mix_Music*& theme_default;
extern Mix_Music*& theme_retro;
extern Mix_Music*& theme_chip;
extern Mix_Music*& theme_vhs;
extern Mix_Music*& current_theme_track;
extern bool& crtHumPlaying;

// Opens the device (44100 Hz, S16LE, stereo, 2048 samples, 16 channels) and loads every asset.
// False only when the device cannot be opened; missing files only print warnings.
bool init_audio() EXCLUDES(audio_state.mutex);
// Plays Beep_1 once on a free channel.
void PlayBeep();
// Any thread. Plays Beep_2 once when message_beep_enabled is on and the sound loaded.
void PlayMessageBeep() EXCLUDES(audio_state.mutex);
// Stops the music and starts the theme's track looping (None: the hum). Unknown values play nothing.
void PlayMusicTheme(MusicTheme theme);
// Frees every sound and closes the device (audio_state.reset()).
void cleanup_audio() EXCLUDES(audio_state.mutex);
