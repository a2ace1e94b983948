// crt/audio.cpp — opens the mixer, loads every sound once, plays effects and switches the music stream.
// A file that fails to load leaves its handle null; playing a null handle is skipped, so a missing asset
// silences only itself.
#include "crt/audio.h"
#include "crt/texts.h"

#include <cstdio>

#include "storage/settings.h"

// Global that owns every audio handle; its mutex guards the effect chunks, which the receive
// thread reads through PlayMessageBeep while the main thread loads or frees them.
AudioState audio_state;

Mix_Chunk*& click_sound = audio_state.data.click_sound;
Mix_Chunk*& beep1 = audio_state.data.beep1;
// beep2 aliases message_beep, which sits outside Data, so reset frees and nulls it separately;
// clearing data alone would leave it dangling.
Mix_Chunk*& beep2 = audio_state.message_beep;
Mix_Chunk*& beep3 = audio_state.data.beep3;
Mix_Chunk*& glitch_sound = audio_state.data.glitch_sound;
Mix_Chunk*& eat_sound = audio_state.data.eat_sound;
Mix_Chunk*& paddle_hit_sound = audio_state.data.paddle_hit_sound;
Mix_Chunk*& score_sound = audio_state.data.score_sound;

Mix_Music*& crtHum = audio_state.data.crtHum;
Mix_Music*& theme_default = audio_state.data.theme_default;
Mix_Music*& theme_retro = audio_state.data.theme_retro;
Mix_Music*& theme_chip = audio_state.data.theme_chip;
Mix_Music*& theme_vhs = audio_state.data.theme_vhs;
Mix_Music*& current_theme_track = audio_state.data.current_theme_track;
bool& crtHumPlaying = audio_state.data.crtHumPlaying;

namespace {

// 44100 Hz stereo with a 2048-sample buffer and 16 mixing channels; music volume 15 is on
// SDL_mixer's 0 to 128 scale.
constexpr int kFrequency = 44100;
constexpr int kChannels = 2;
constexpr int kChunkSize = 2048;
constexpr int kMixingChannels = 16;
constexpr int kMusicVolume = 15;

void play_once(Mix_Chunk* chunk) {
    // Channel -1 takes the first free channel and 0 loops plays it once; with all 16 channels busy
    // the effect is dropped.
    if (chunk) Mix_PlayChannel(-1, chunk, 0);
}

Mix_Music* track_for(MusicTheme theme) {
    switch (theme) {
        case MusicTheme::Default: return theme_default;
        case MusicTheme::Retro: return theme_retro;
        case MusicTheme::Chiptune: return theme_chip;
        case MusicTheme::VHS: return theme_vhs;
        // None and any value outside the four themes yield null.
        default: return nullptr;
    }
}

void free_chunk(Mix_Chunk*& chunk) {
    if (chunk) Mix_FreeChunk(chunk);
    // Nulling after the free makes a second reset a no-op for this handle.
    chunk = nullptr;
}

void free_music(Mix_Music*& music) {
    if (music) Mix_FreeMusic(music);
    music = nullptr;
}

}  // namespace

bool init_audio() {
    const int wanted = MIX_INIT_MP3 | MIX_INIT_OGG;
    // Mix_Init returns the flags it managed; a missing codec only warns, since every file loaded
    // here is a WAV.
    const int initted = Mix_Init(wanted);
    if ((initted & wanted) != wanted)
        std::fprintf(stderr, "%s0x%X\n", texts::crt::CODECS_NOT_INITIALISED, static_cast<unsigned>(initted));

    if (Mix_OpenAudio(kFrequency, AUDIO_S16LSB, kChannels, kChunkSize) < 0) {
        std::fprintf(stderr, "%s%s\n", texts::crt::AUDIO_NOT_OPENED, Mix_GetError());
        // Returning before device_open is set keeps PlayMusicTheme and reset away from a mixer
        // that never opened.
        return false;
    }
    audio_state.data.device_open = true;
    Mix_AllocateChannels(kMixingChannels);

    bool effects_loaded = false;
    {
        // Loads run under the lock because the receive thread may already read beep2.
        MutexLock lock(audio_state.mutex);
        click_sound = Mix_LoadWAV("click.wav");
        beep1 = Mix_LoadWAV("Beep_1.wav");
        beep2 = Mix_LoadWAV("Beep_2.wav");
        beep3 = Mix_LoadWAV("Beep_3.wav");
        glitch_sound = Mix_LoadWAV("soundeffect1.wav");
        eat_sound = Mix_LoadWAV("chomp.wav");
        paddle_hit_sound = Mix_LoadWAV("pong_paddle.wav");
        score_sound = Mix_LoadWAV("pong_score.wav");
        // Only these five decide this warning; the eat and pong sounds are reported on their own
        // below.
        effects_loaded = click_sound && beep1 && beep2 && beep3 && glitch_sound;
    }
    if (!effects_loaded)
        std::fprintf(stderr, "%s%s\n", texts::crt::EFFECTS_NOT_LOADED, Mix_GetError());

    crtHum = Mix_LoadMUS("crt_hum.wav");
    // Mix_VolumeMusic applies to every music stream, so this level carries over to the themes too.
    if (crtHum) Mix_VolumeMusic(kMusicVolume);

    theme_default = Mix_LoadMUS("music/theme_1.wav");
    theme_retro = Mix_LoadMUS("music/theme_2.wav");
    theme_chip = Mix_LoadMUS("music/theme_3.wav");
    theme_vhs = Mix_LoadMUS("music/theme_4.wav");
    if (!theme_default || !theme_retro || !theme_chip || !theme_vhs)
        std::fprintf(stderr, "%s%s\n", texts::crt::THEMES_NOT_LOADED, Mix_GetError());

    if (!eat_sound) std::fprintf(stderr, "%s%s\n", texts::crt::EAT_SOUND_NOT_LOADED, Mix_GetError());
    if (!paddle_hit_sound || !score_sound)
        std::fprintf(stderr, "%s%s\n", texts::crt::PONG_SOUNDS_NOT_LOADED, Mix_GetError());
    // Missing assets still return true: each null handle just stays silent.
    return true;
}

void PlayBeep() { play_once(beep1); }

void PlayMessageBeep() {
    MutexLock lock(audio_state.mutex);
    // The setting and the chunk are checked under the lock, so reset cannot free beep2 between the
    // check and the play.
    if (message_beep_enabled && beep2) play_once(beep2);
}

void PlayMusicTheme(MusicTheme theme) {
    if (!audio_state.data.device_open) return;
    // Whatever was playing stops first, and the flags are cleared so they never describe a halted
    // stream.
    Mix_HaltMusic();
    crtHumPlaying = false;
    current_theme_track = nullptr;
    if (theme == MusicTheme::None) {
        if (crtHum) {
            // -1 loops the hum forever; without a hum, None leaves silence.
            Mix_PlayMusic(crtHum, -1);
            crtHumPlaying = true;
        }
        return;
    }
    const int value = static_cast<int>(theme);
    // A value outside 1 to 4 leaves the music stopped with no current track.
    if (value < 1 || value > 4) return;
    current_theme_track = track_for(theme);
    if (current_theme_track) {
        Mix_PlayMusic(current_theme_track, -1);
    } else {
        std::fprintf(stderr, "%s\n", texts::crt::THEME_MUSIC_NOT_LOADED);  // a diagnostic, like the load warnings
    }
}

// The receive thread may be playing the message beep while the main thread tears audio down: its chunk
// is halted and freed under the lock, so the beep never touches a freed chunk.
void AudioState::reset() {
    if (data.device_open) {
        {
            MutexLock lock(mutex);
            // Halting every channel before freeing means no chunk is freed while the mixer still
            // plays it.
            Mix_HaltChannel(-1);
            free_chunk(message_beep);
            free_chunk(data.click_sound);
            free_chunk(data.beep1);
            free_chunk(data.beep3);
            free_chunk(data.glitch_sound);
            free_chunk(data.eat_sound);
            free_chunk(data.paddle_hit_sound);
            free_chunk(data.score_sound);
        }
        Mix_HaltMusic();
        free_music(data.crtHum);
        free_music(data.theme_default);
        free_music(data.theme_retro);
        free_music(data.theme_chip);
        free_music(data.theme_vhs);
        Mix_CloseAudio();
        Mix_Quit();
    }
    // Runs even when the device never opened, so the state always ends empty and a later init
    // starts from nulls.
    MutexLock lock(mutex);
    message_beep = nullptr;
    data = Data{};
}

void cleanup_audio() { audio_state.reset(); }
