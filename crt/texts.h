// crt/texts.h — what the audio start-up prints: warnings about sounds that did not load (standard error)
// and the missing theme music (standard output). Each warning is followed by SDL_mixer's reason.
//
// Code and tests both use these entries, so a text is written once; tests/unit/texts_test.cpp pins them.
#pragma once

namespace texts::crt {

inline constexpr const char* CODECS_NOT_INITIALISED = "Warning: some SDL_mixer codecs failed to initialize. Initted flags=";
inline constexpr const char* AUDIO_NOT_OPENED = "SDL_mixer could not open audio: ";
inline constexpr const char* EFFECTS_NOT_LOADED = "Failed to load one or more sound effects: ";
inline constexpr const char* THEMES_NOT_LOADED = "Warning: one or more music themes failed to load: ";
inline constexpr const char* EAT_SOUND_NOT_LOADED = "Warning: eat sound failed to load: ";
inline constexpr const char* PONG_SOUNDS_NOT_LOADED = "Warning: pong sounds failed to load: ";
inline constexpr const char* THEME_MUSIC_NOT_LOADED = "Theme music not loaded!";

}  // namespace texts::crt
